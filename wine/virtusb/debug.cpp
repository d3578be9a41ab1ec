// debug.cpp - what drivers print to the debugger, kept for the test program.
//
// Wine writes each DbgPrint call to its debug log (channel debugstr, as a warning) as a line of
// its own, whatever line ends the text held, so a driver's lines cannot be told from its calls
// there.  The bus therefore takes DbgPrint over for the process: each call's text is formatted
// here, kept byte for byte, and passed on to Wine's log as before.
#include "bus.h"
#include "busioctl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace virtusb {

NTSTATUS Redirect(const wchar_t* name, const void* replacement);

namespace {

using PrintWithPrefix = ULONG(NTAPI*)(PCSTR prefix, ULONG componentId, ULONG level, PCSTR format, va_list args);

constexpr size_t kLongestPrint = 512;       // bytes of one call's text, as the platform cuts it
constexpr ULONG  kDefaultComponent = 0;     // what DbgPrint passes on: every component,
constexpr ULONG  kDefaultLevel = 1;         // ... the level that is always shown

std::mutex* g_lock;
std::string* g_text;                        // since the last take, at most BUS_DEBUG_BUFFER_SIZE bytes
PrintWithPrefix g_winePrint;

void AppendWide(std::string& out, const wchar_t* text, size_t length)
{
    for (size_t i = 0; i < length && text[i] != 0; i++)
        out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
}

// One conversion's flags, width and precision as written, and its size.
struct Directive {
    std::string text = "%";
    bool wide = false;
    bool longLong = false;
};

// Reads a directive from P (just past its '%') up to its conversion character, which it
// returns P at; a '*' width or precision takes its argument.
const char* ParseDirective(const char* p, Directive& d, va_list* args)
{
    for (; *p != 0 && std::strchr("-+ #0", *p) != nullptr; p++)
        d.text.push_back(*p);
    for (; (*p >= '0' && *p <= '9') || *p == '.' || *p == '*'; p++) {
        if (*p == '*')
            d.text += std::to_string(va_arg(*args, int));
        else
            d.text.push_back(*p);
    }
    if (*p == 'w') {
        d.wide = true;
        p++;
    } else if (std::strncmp(p, "I64", 3) == 0 || std::strncmp(p, "ll", 2) == 0) {
        d.longLong = true;
        p += *p == 'I' ? 3 : 2;
    } else if (*p == 'l' || *p == 'h') {
        d.wide = *p == 'l';
        p++;
    }
    return p;
}

void AppendNumber(std::string& out, Directive& d, char conversion, va_list* args)
{
    char piece[128];
    d.text += d.longLong ? "ll" : "";
    d.text.push_back(conversion);
    if (d.longLong)
        std::snprintf(piece, sizeof piece, d.text.c_str(), va_arg(*args, long long));
    else
        std::snprintf(piece, sizeof piece, d.text.c_str(), va_arg(*args, int));
    out += piece;
}

// The text conversions: %s (narrow, or wide with l or w), %S, %Z and %wZ.
void AppendText(std::string& out, const Directive& d, char conversion, va_list* args)
{
    if (conversion == 'S' || (conversion == 's' && d.wide)) {
        const wchar_t* text = va_arg(*args, const wchar_t*);
        AppendWide(out, text != nullptr ? text : L"(null)", SIZE_MAX);
    } else if (conversion == 's') {
        const char* text = va_arg(*args, const char*);
        out += text != nullptr ? text : "(null)";
    } else if (d.wide) {
        auto* s = va_arg(*args, PCUNICODE_STRING);
        if (s != nullptr && s->Buffer != nullptr)
            AppendWide(out, s->Buffer, s->Length / sizeof(WCHAR));
    } else {
        auto* s = va_arg(*args, PCANSI_STRING);
        if (s != nullptr && s->Buffer != nullptr)
            out.append(s->Buffer, s->Length);
    }
}

// The conversions drivers use, as the platform's DbgPrint formats them: the C ones, %ws / %S
// (wide text), %wZ (a UNICODE_STRING), %Z (an ANSI_STRING), with the h, l, ll and I64 sizes.
std::string Format(const char* format, va_list args)
{
    std::string out;
    va_list rest;
    va_copy(rest, args);
    for (const char* p = format; *p != 0; p++) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        Directive d;
        p = ParseDirective(p + 1, d, &rest);
        const char conversion = *p;
        if (conversion == 0)
            break;
        if (std::strchr("diuxXo", conversion) != nullptr) {
            AppendNumber(out, d, conversion, &rest);
        } else if (conversion == 'p') {
            char piece[16];
            std::snprintf(piece, sizeof piece, "%08lX",
                          static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(va_arg(rest, void*))));
            out += piece;
        } else if (conversion == 'c') {
            out.push_back(static_cast<char>(va_arg(rest, int)));
        } else if (std::strchr("sSZ", conversion) != nullptr) {
            AppendText(out, d, conversion, &rest);
        } else if (conversion == '%') {
            out.push_back('%');
        } else {
            out += d.text;
            out.push_back(conversion);
        }
    }
    va_end(rest);
    return out;
}

extern "C" ULONG __cdecl CapturedDbgPrint(PCSTR format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = Format(format, args);
    va_end(args);
    if (text.size() > kLongestPrint)
        text.resize(kLongestPrint);
    {
        std::lock_guard<std::mutex> guard(*g_lock);
        *g_text += text;
        if (g_text->size() > BUS_DEBUG_BUFFER_SIZE)
            g_text->erase(0, g_text->size() - BUS_DEBUG_BUFFER_SIZE);
    }
    if (g_winePrint != nullptr) {
        const char* pieces[] = {text.c_str()};
        g_winePrint("", kDefaultComponent, kDefaultLevel, "%s", reinterpret_cast<va_list>(pieces));
    }
    return STATUS_SUCCESS;
}

}  // namespace

void StartDebugCapture()
{
    g_lock = new std::mutex;
    g_text = new std::string;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"vDbgPrintExWithPrefix");
    g_winePrint = reinterpret_cast<PrintWithPrefix>(MmGetSystemRoutineAddress(&name));
    NTSTATUS status = Redirect(L"DbgPrint", reinterpret_cast<const void*>(CapturedDbgPrint));
    if (!NT_SUCCESS(status))
        DbgPrint("virtusb: DbgPrint is not captured (%08lx)\n", status);
}

NTSTATUS TakeDebugOutput(PIRP irp)
{
    const ULONG outLength = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    std::string taken;
    {
        std::lock_guard<std::mutex> guard(*g_lock);
        const size_t n = std::min<size_t>(g_text->size(), outLength);
        taken = g_text->substr(0, n);
        g_text->erase(0, n);
    }
    memcpy(irp->AssociatedIrp.SystemBuffer, taken.data(), taken.size());
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = taken.size();
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

}  // namespace virtusb
