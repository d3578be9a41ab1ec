// dbg_print.cpp - the kernel debugger: DbgPrint with the platform's conversions into the capture
// that tests read, assertions, and the break-in.
#include "kernel/ke_internal.h"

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

void Pad(std::string& out, size_t used, const Field& field, char fill = ' ')
{
    if (field.width > 0 && (size_t)field.width > used)
        out.append((size_t)field.width - used, fill);
}

void PutText(std::string& out, std::string_view text, const Field& field)
{
    if (field.precision >= 0 && text.size() > (size_t)field.precision)
        text = text.substr(0, (size_t)field.precision);
    if (!field.left) Pad(out, text.size(), field);
    out += text;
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
void PutNumber(std::string& out, uint64_t magnitude, bool negative, unsigned base, bool upper, const Field& field)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string body;
    if (magnitude == 0 && field.precision == 0)
        body = "";
    else
        do { body.insert(body.begin(), digits[magnitude % base]); magnitude /= base; } while (magnitude);
    if (field.precision > 0 && body.size() < (size_t)field.precision)
        body.insert(0, (size_t)field.precision - body.size(), '0');
    std::string prefix;
    if (negative) prefix = "-";
    else if (field.plus) prefix = "+";
    else if (field.space) prefix = " ";
    if (field.alternate && base == 16 && !body.empty() && body != "0") prefix += upper ? "0X" : "0x";
    if (field.alternate && base == 8 && body[0] != '0') body.insert(body.begin(), '0');
    size_t used = prefix.size() + body.size();
    if (field.left) {
        out += prefix + body;
        Pad(out, used, field);
    } else if (field.zero && field.precision < 0) {
        out += prefix;
        Pad(out, used, field, '0');
        out += body;
    } else {
        Pad(out, used, field);
        out += prefix + body;
    }
}

}  // namespace

std::string DbgKiFormat(const char* format, va_list args)
{
    std::string out;
    for (const char* p = format; *p; p++) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        const char* start = p++;
        Field field;
        for (;; p++) {
            if (*p == '-') field.left = true;
            else if (*p == '0') field.zero = true;
            else if (*p == '+') field.plus = true;
            else if (*p == ' ') field.space = true;
            else if (*p == '#') field.alternate = true;
            else break;
        }
        if (*p == '*') {
            field.width = va_arg(args, int);
            if (field.width < 0) { field.left = true; field.width = -field.width; }
            p++;
        } else {
            while (*p >= '0' && *p <= '9') field.width = field.width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            p++;
            field.precision = 0;
            if (*p == '*') {
                field.precision = va_arg(args, int);
                p++;
            } else {
                while (*p >= '0' && *p <= '9') field.precision = field.precision * 10 + (*p++ - '0');
            }
        }
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') { field.size = Field::LongLong; p += 3; }
        else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') { field.size = Field::Long; p += 3; }
        else if (p[0] == 'l' && p[1] == 'l') { field.size = Field::LongLong; p += 2; }
        else if (*p == 'l') { field.size = Field::Long; p++; }
        else if (*p == 'h') { field.size = Field::Short; p++; }
        else if (*p == 'w') { field.size = Field::Wide; p++; }
        else if (*p == 'I') { field.size = Field::Long; p++; }      // pointer-sized: 32 bits here

        char conversion = *p;
        switch (conversion) {
        case 'd': case 'i': {
            int64_t v = field.size == Field::LongLong ? va_arg(args, long long) : (int64_t)va_arg(args, int);
            if (field.size == Field::Short) v = (short)v;
            PutNumber(out, v < 0 ? (uint64_t)0 - (uint64_t)v : (uint64_t)v, v < 0, 10, false, field);
            break;
        }
        case 'u': case 'x': case 'X': case 'o': {
            uint64_t v = field.size == Field::LongLong ? va_arg(args, unsigned long long) : (uint64_t)va_arg(args, unsigned);
            if (field.size == Field::Short) v = (unsigned short)v;
            unsigned base = conversion == 'u' ? 10 : conversion == 'o' ? 8 : 16;
            Field unsignedField = field;
            unsignedField.plus = unsignedField.space = false;
            PutNumber(out, v, false, base, conversion == 'X', unsignedField);
            break;
        }
        case 'p': {
            // The platform prints a pointer as all of its hexadecimal digits, upper case.
            Field pointer = field;
            if (pointer.precision < 0) pointer.precision = 8;
            PutNumber(out, (uintptr_t)va_arg(args, void*), false, 16, true, pointer);
            break;
        }
        case 'c': case 'C': {
            int v = va_arg(args, int);
            bool wide = conversion == 'C' ? field.size != Field::Short : (field.size == Field::Long || field.size == Field::Wide);
            char c = wide ? ((unsigned)(WCHAR)v < 0x80 ? (char)v : '?') : (char)v;
            PutText(out, std::string_view(&c, 1), field);
            break;
        }
        case 's': case 'S': {
            bool wide = conversion == 'S' ? field.size != Field::Short : (field.size == Field::Long || field.size == Field::Wide);
            if (wide) {
                const WCHAR* s = va_arg(args, const WCHAR*);
                PutText(out, s ? Narrow(s, 0, false) : std::string("(null)"), field);
            } else {
                const char* s = va_arg(args, const char*);
                PutText(out, s ? s : "(null)", field);
            }
            break;
        }
        case 'Z': {
            if (field.size == Field::Wide) {
                auto* s = va_arg(args, const UNICODE_STRING*);
                PutText(out, s && s->Buffer ? Narrow(s->Buffer, s->Length / sizeof(WCHAR), true) : std::string("(null)"), field);
            } else {
                auto* s = va_arg(args, const ANSI_STRING*);
                PutText(out, s && s->Buffer ? std::string_view(s->Buffer, s->Length) : std::string_view("(null)"), field);
            }
            break;
        }
        case '%':
            out += '%';
            break;
        case 'e': case 'E': case 'f': case 'g': case 'G': {
            double v = va_arg(args, double);
            std::string one(start, p + 1);
            char text[128];
            snprintf(text, sizeof text, one.c_str(), v);
            out += text;
            break;
        }
        case 'n':
            (void)va_arg(args, void*);
            ReportFinding("not-implemented", "DbgPrint's %n conversion is not supported; " + DescribeCaller());
            break;
        case '\0':
            return out;
        default:
            out.append(start, p + 1);   // not a conversion: printed as written
            break;
        }
    }
    return out;
}

void DebuggerWrite(std::string_view text)
{
    Impl& m = KiMachine();
    {
        std::lock_guard lock(m.debuggerLock);
        m.debugger.append(text);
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
    va_list args;
    va_start(args, Format);
    std::string text = DbgKiFormat(Format, args);
    va_end(args);
    if (text.size() > kDbgPrintLimit)
        text.resize(kDbgPrintLimit);
    DebuggerWrite(text);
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
