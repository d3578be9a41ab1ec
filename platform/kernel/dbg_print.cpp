// dbg_print.cpp - the kernel debugger: DbgPrint with the platform's conversions into the capture
// that tests read, assertions, and the break-in.
#include "kernel/ke_internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace standin {
namespace {

// The platform hands the debugger at most this much of one DbgPrint call.
constexpr size_t kDbgPrintLimit = 512;

struct Field {
    bool left = false, zero = false, plus = false, space = false, alternate = false;
    int  width = 0;
    int  precision = -1;
    enum Size { Default, Short, Long, LongLong, Wide } size = Default;
};

// The text of one call in the caller's buffer, cut where the buffer ends: what would go past it
// is dropped, so that the text is the whole one's first bytes, without a host allocation.
struct Text {
    char*  bytes;
    size_t capacity;
    size_t size = 0;

    void Append(const char* from, size_t count)
    {
        count = std::min(count, capacity - size);
        memcpy(bytes + size, from, count);
        size += count;
    }
    void Append(std::string_view from) { Append(from.data(), from.size()); }
    void Append(size_t count, char c)
    {
        count = std::min(count, capacity - size);
        memset(bytes + size, c, count);
        size += count;
    }
};

void Pad(Text& out, size_t used, const Field& field, char fill = ' ')
{
    if (field.width > 0 && (size_t)field.width > used)
        out.Append((size_t)field.width - used, fill);
}

void PutText(Text& out, std::string_view text, const Field& field)
{
    if (field.precision >= 0 && text.size() > (size_t)field.precision)
        text = text.substr(0, (size_t)field.precision);
    if (!field.left) Pad(out, text.size(), field);
    out.Append(text);
    if (field.left) Pad(out, text.size(), field);
}

std::string Narrow(const WCHAR* s, size_t count, bool counted)
{
    std::string text;
    for (size_t i = 0; counted ? i < count : s[i] != 0; i++)
        text += s[i] < 0x80 ? (char)s[i] : '?';
    return text;
}

// Digits of magnitude in base, with the sign, precision, '#' and padding of field.
void PutNumber(Text& out, uint64_t magnitude, bool negative, unsigned base, bool upper, const Field& field)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[24];                      // the digits, written from the end: 22 at most (base 8)
    char* end = text + sizeof text;
    char* first = end;
    if (magnitude != 0 || field.precision != 0) {
        while (magnitude > UINT32_MAX) { *--first = digits[magnitude % base]; magnitude /= base; }
        uint32_t low = (uint32_t)magnitude;     // the common case, without 64-bit divisions
        do { *--first = digits[low % base]; low /= base; } while (low);
    }
    size_t count = (size_t)(end - first);
    size_t zeros = field.precision > 0 && count < (size_t)field.precision ? (size_t)field.precision - count : 0;
    char lead = zeros ? '0' : count ? *first : '\0';
    if (field.alternate && base == 8 && lead != '0')
        zeros++;                        // octal's '#': a leading zero
    size_t body = zeros + count;
    char prefix[4];
    size_t fix = 0;
    if (negative) prefix[fix++] = '-';
    else if (field.plus) prefix[fix++] = '+';
    else if (field.space) prefix[fix++] = ' ';
    if (field.alternate && base == 16 && body != 0 && !(body == 1 && lead == '0')) {
        prefix[fix++] = '0';
        prefix[fix++] = upper ? 'X' : 'x';
    }
    auto putBody = [&] {
        out.Append(zeros, '0');
        out.Append(first, count);
    };
    size_t used = fix + body;
    if (field.left) {
        out.Append(prefix, fix);
        putBody();
        Pad(out, used, field);
    } else if (field.zero && field.precision < 0) {
        out.Append(prefix, fix);
        Pad(out, used, field, '0');
        putBody();
    } else {
        Pad(out, used, field);
        out.Append(prefix, fix);
        putBody();
    }
}

// The caller's arguments, walked by the steps of one format.  A record, so that each step can take
// it by reference whatever va_list is on the compiler at hand.
struct Arguments {
    va_list list;
};

const char* ParseFlags(const char* p, Field& field)
{
    for (;; p++) {
        if (*p == '-') field.left = true;
        else if (*p == '0') field.zero = true;
        else if (*p == '+') field.plus = true;
        else if (*p == ' ') field.space = true;
        else if (*p == '#') field.alternate = true;
        else return p;
    }
}

const char* ParseNumber(const char* p, int& value)
{
    while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
    return p;
}

const char* ParseWidthAndPrecision(const char* p, Field& field, Arguments& args)
{
    if (*p == '*') {
        field.width = va_arg(args.list, int);
        if (field.width < 0) { field.left = true; field.width = -field.width; }
        p++;
    } else {
        p = ParseNumber(p, field.width);
    }
    if (*p != '.')
        return p;
    p++;
    field.precision = 0;
    if (*p != '*')
        return ParseNumber(p, field.precision);
    field.precision = va_arg(args.list, int);
    return p + 1;
}

const char* ParseSize(const char* p, Field& field)
{
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') { field.size = Field::LongLong; return p + 3; }
    if (p[0] == 'I' && p[1] == '3' && p[2] == '2') { field.size = Field::Long; return p + 3; }
    if (p[0] == 'l' && p[1] == 'l') { field.size = Field::LongLong; return p + 2; }
    if (*p == 'l') { field.size = Field::Long; return p + 1; }
    if (*p == 'h') { field.size = Field::Short; return p + 1; }
    if (*p == 'w') { field.size = Field::Wide; return p + 1; }
    if (*p == 'I') { field.size = Field::Long; return p + 1; }     // pointer-sized: 32 bits here
    return p;
}

// The flags, width, precision and size of one conversion, from just after its '%'; returns the
// conversion character's position.
const char* ParseField(const char* p, Field& field, Arguments& args)
{
    p = ParseFlags(p, field);
    p = ParseWidthAndPrecision(p, field, args);
    return ParseSize(p, field);
}

// Whether a character or string conversion takes wide characters: the upper-case conversions
// unless 'h' narrows them, the lower-case ones when 'l' or 'w' widens them.
bool IsWide(char conversion, const Field& field)
{
    bool upper = conversion == 'C' || conversion == 'S';
    return upper ? field.size != Field::Short : (field.size == Field::Long || field.size == Field::Wide);
}

void PutSigned(Text& out, const Field& field, Arguments& args)
{
    int64_t v = field.size == Field::LongLong ? va_arg(args.list, long long) : (int64_t)va_arg(args.list, int);
    if (field.size == Field::Short) v = (short)v;
    PutNumber(out, v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v, v < 0, 10, false, field);
}

void PutUnsigned(Text& out, char conversion, const Field& field, Arguments& args)
{
    uint64_t v = field.size == Field::LongLong ? va_arg(args.list, unsigned long long)
                                               : (uint64_t)va_arg(args.list, unsigned);
    if (field.size == Field::Short) v = (unsigned short)v;
    unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
    Field unsignedField = field;
    unsignedField.plus = unsignedField.space = false;
    PutNumber(out, v, false, base, conversion == 'X', unsignedField);
}

void PutPointer(Text& out, const Field& field, Arguments& args)
{
    // The platform prints a pointer as all of its hexadecimal digits, upper case.
    Field pointer = field;
    if (pointer.precision < 0) pointer.precision = 8;
    PutNumber(out, (uintptr_t)va_arg(args.list, void*), false, 16, true, pointer);
}

void PutCharacter(Text& out, char conversion, const Field& field, Arguments& args)
{
    int v = va_arg(args.list, int);
    char c = IsWide(conversion, field) ? ((unsigned)(WCHAR)v < 0x80 ? (char)v : '?') : (char)v;
    PutText(out, std::string_view(&c, 1), field);
}

void PutString(Text& out, char conversion, const Field& field, Arguments& args)
{
    if (IsWide(conversion, field)) {
        const WCHAR* s = va_arg(args.list, const WCHAR*);
        PutText(out, s ? Narrow(s, 0, false) : std::string("(null)"), field);
    } else {
        const char* s = va_arg(args.list, const char*);
        PutText(out, s ? s : "(null)", field);
    }
}

// %Z: a counted string, UNICODE_STRING with 'w', ANSI_STRING without.
void PutCountedString(Text& out, const Field& field, Arguments& args)
{
    if (field.size == Field::Wide) {
        auto* s = va_arg(args.list, const UNICODE_STRING*);
        PutText(out, s && s->Buffer ? Narrow(s->Buffer, s->Length / sizeof(WCHAR), true) : std::string("(null)"), field);
    } else {
        auto* s = va_arg(args.list, const ANSI_STRING*);
        PutText(out, s && s->Buffer ? std::string_view(s->Buffer, s->Length) : std::string_view("(null)"), field);
    }
}

// The floating conversions go to the host's formatter as written, from '%' to the conversion.
void PutFloating(Text& out, std::string_view directive, Arguments& args)
{
    double v = va_arg(args.list, double);
    std::string one(directive);
    char text[128];
    snprintf(text, sizeof text, one.c_str(), v);
    out.Append(text, strlen(text));
}

// One conversion: directive runs from its '%' to its conversion character, the last.
void PutConversion(Text& out, std::string_view directive, const Field& field, Arguments& args)
{
    char conversion = directive.back();
    switch (conversion) {
    case 'd': case 'i':
        PutSigned(out, field, args);
        break;
    case 'u': case 'x': case 'X': case 'o':
        PutUnsigned(out, conversion, field, args);
        break;
    case 'p':
        PutPointer(out, field, args);
        break;
    case 'c': case 'C':
        PutCharacter(out, conversion, field, args);
        break;
    case 's': case 'S':
        PutString(out, conversion, field, args);
        break;
    case 'Z':
        PutCountedString(out, field, args);
        break;
    case '%':
        out.Append(1, '%');
        break;
    case 'e': case 'E': case 'f': case 'g': case 'G':
        PutFloating(out, directive, args);
        break;
    case 'n':
        (void)va_arg(args.list, void*);
        ReportFinding("not-implemented", "DbgPrint's %n conversion is not supported; " + DescribeCaller());
        break;
    default:
        out.Append(directive);    // not a conversion: printed as written
        break;
    }
}

}  // namespace

size_t DbgKiFormat(char* buffer, size_t capacity, const char* format, va_list list)
{
    Arguments args;
    va_copy(args.list, list);
    Text out{ buffer, capacity };
    for (const char* p = format; *p; p++) {
        if (*p != '%') {
            const char* run = p;    // the plain characters up to the next conversion, at once
            p = strchrnul(p, '%');
            out.Append(run, size_t(p - run));
            if (*p == '\0')
                break;
        }
        const char* start = p;
        Field field;
        p = ParseField(p + 1, field, args);
        if (*p == '\0')
            break;      // a format that ends inside a conversion prints nothing of it
        PutConversion(out, std::string_view(start, size_t(p - start) + 1), field, args);
    }
    va_end(args.list);
    return out.size;
}

namespace {

// Keeps the capture between debuggerKeepBytes and twice that: the older half goes at once, cut at
// a line's start, so that a long run costs one move per debuggerKeepBytes of text.
void AppendBoundedLocked(Impl& m, std::string_view text)
{
    m.debugger.append(text);
    size_t keep = m.options.debuggerKeepBytes;
    if (m.debugger.size() <= 2 * keep)
        return;
    size_t cut = m.debugger.find('\n', m.debugger.size() - keep);
    m.debugger.erase(0, cut == std::string::npos ? m.debugger.size() - keep : cut + 1);
}

void PassLinesLocked(Impl& m, std::string_view text)
{
    for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
        m.debuggerLine.append(text.substr(0, end));
        if (!m.debuggerLine.empty())
            m.options.debuggerLine(m.debuggerLine);
        m.debuggerLine.clear();
    }
    m.debuggerLine.append(text);
}

}  // namespace

void DbgKiFlushLine(Impl& m)
{
    std::lock_guard lock(m.debuggerLock);
    if (m.options.debuggerLine && !m.debuggerLine.empty())
        m.options.debuggerLine(m.debuggerLine);
    m.debuggerLine.clear();
}

void DebuggerWrite(std::string_view text)
{
    Impl& m = KiMachine();
    {
        std::lock_guard lock(m.debuggerLock);
        AppendBoundedLocked(m, text);
        if (m.options.debuggerLine)
            PassLinesLocked(m, text);
    }
    if (m.options.echoDebugger) {
        fwrite(text.data(), 1, text.size(), stderr);
        fflush(stderr);
    }
    KiDebuggerTextHook(text);
}

}  // namespace standin

using namespace standin;

extern "C" ULONG __cdecl DbgPrint(PCSTR Format, ...)
{
    char text[kDbgPrintLimit];
    va_list args;
    va_start(args, Format);
    size_t size = DbgKiFormat(text, sizeof text, Format, args);
    va_end(args);
    DebuggerWrite(std::string_view(text, size));
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI DbgBreakPoint(VOID)
{
    ReportFinding("breakpoint", "DbgBreakPoint with no kernel debugger attached; " + DescribeCaller());
}

extern "C" VOID NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber, PSTR Message)
{
    Assertion a;
    a.expression = FailedAssertion ? (const char*)FailedAssertion : "";
    a.file = FileName ? (const char*)FileName : "";
    a.line = LineNumber;
    a.message = Message ? Message : "";
    DebuggerWrite("\n*** Assertion failed: " + a.message + a.expression + "\n***   Source File: " + a.file +
                  ", line " + std::to_string(a.line) + "\n\n");
    Impl& m = KiMachine();
    std::lock_guard lock(m.debuggerLock);
    m.assertions.push_back(std::move(a));
}
