/*
 * The trace channel's formatter: every conversion, widths, truncation at the buffer's end, and the
 * %I decoding of requests.  DebugPrintFormatBuffer is a pure function of its buffer, size, format
 * and arguments, so these tests need no machine; the arguments travel through a real variable
 * argument list, as the driver's callers pass them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include <wdm.h>

#include "debugprint.h"

namespace {

constexpr int GuardBytes = 8;
// The filler is not zero, so a stray terminator written past the end would change a guard byte and
// be noticed.
constexpr char GuardByte = '\x7E';

// Formats into a buffer of exactly Size bytes followed by guard bytes, checks that the guard is
// untouched and that the text is NUL-terminated inside the buffer, and returns the text.
std::string Format(int size, const char* format, ...)
{
    // The whole buffer starts as filler, not just the guard. A NUL found at size - 1 afterwards
    // must therefore have been written by the formatter.
    std::string storage(size + GuardBytes, GuardByte);
    va_list arguments;
    va_start(arguments, format);
    char* result = DebugPrintFormatBuffer(&storage[0], size, format, arguments);
    va_end(arguments);

    EXPECT_EQ(result, &storage[0]) << format;
    EXPECT_EQ(storage.substr(size), std::string(GuardBytes, GuardByte)) << "wrote past the buffer: " << format;
    // The last byte must be NUL even when the text is much shorter than the buffer, so size has to
    // be at least 1 for every caller.
    EXPECT_EQ(storage[size - 1], '\0') << format;
    // Reading through c_str() stops at the first NUL, so a row with an embedded NUL sees just the
    // part before it. ExpectSameAsEmitters compares the bytes behind it.
    return std::string(storage.c_str());
}

// Builds a counted string whose length is in bytes, two per character: u"abcdef" with 6 stands for
// "abc". The text is not copied, so it must outlive the result. A length shorter than the literal
// shows that the formatter stops at Length and not at the literal's own NUL.
UNICODE_STRING Counted(const char16_t* text, USHORT lengthBytes)
{
    UNICODE_STRING s;
    s.Length = lengthBytes;
    s.MaximumLength = lengthBytes;
    s.Buffer = const_cast<PWSTR>(text);
    return s;
}

// One expectation. The actual text is already formatted when the row is built, so a table runs its
// Format calls, guard checks included, before CheckRows compares anything.
struct Row {
    const char* label;
    std::string actual;
    std::string expected;
};

void CheckRows(const Row* rows, size_t count)
{
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it; the label tells
    // which row failed.
    for (size_t i = 0; i < count; i++)
        EXPECT_EQ(rows[i].actual, rows[i].expected) << rows[i].label;
}

} // namespace

TEST(TraceFormatter, ConversionsWidthsAndTruncation)
{
    // With 95 characters in a 100-byte buffer, 99 of which can hold text, four places are left for
    // a number. 1234567 must then come out as "1234", its leading digits and not its last ones.
    const std::string ninetyFive(95, 'n');
    const std::string hundredFifty(150, 'm');
    UNICODE_STRING abcdef = Counted(u"abcdef", 6);
    UNICODE_STRING empty = Counted(u"abcdef", 0);
    // Ten bytes are five characters, with a NUL as the third. The expected "ab" shows that %T ends
    // at a NUL even when Length reaches further.
    UNICODE_STRING innerNul = Counted(u"ab\0cd", 10);
    // Five bytes hold two whole characters and half of a third; the half is dropped, giving "ab".
    UNICODE_STRING oddLength = Counted(u"abcdef", 5);
    UNICODE_STRING noBuffer = Counted(nullptr, 0);

    // A width means different things per conversion. For hex it picks the low digits, so %7x of
    // FEDCBA98 loses the leading F, and more than eight digits are not produced for 32 bits. For
    // strings it is an upper limit, and for decimals and %T it is read but has no effect. A
    // leading 0 is not a width: in "%0x" the 0 is itself an unknown conversion, printed as is, and
    // the x is plain text. Rows that end in %d check that the conversion before it took the right
    // number of arguments.
    const Row rows[] = {
        { "empty format", Format(100, ""), "" },
        { "plain text", Format(100, "DriverEntry completed"), "DriverEntry completed" },
        { "%% is a percent sign", Format(100, "100%%"), "100%" },
        { "%q is the letter, no argument", Format(100, "%q%d", 7), "q7" },
        { "%X and %p are no conversions", Format(100, "%X%p%d", 7), "Xp7" },
        { "lone % at the end", Format(100, "ab%"), "ab" },
        { "width then end of format", Format(100, "ab%12"), "ab" },
        { "star then end of format", Format(100, "ab%*", 4), "ab" },

        { "%x eight digits", Format(100, "%x", 0x1A5), "000001A5" },
        { "%2x low digits", Format(100, "%2x", 0x1A5), "A5" },
        { "%7x", Format(100, "%7x", 0xFEDCBA98u), "EDCBA98" },
        { "%10x eight digits", Format(100, "%10x", 0x1A5), "000001A5" },
        { "%*x width 3", Format(100, "%*x", 3, 0x1A5), "1A5" },
        { "%*x width -3", Format(100, "%*x", -3, 0x1A5), "000001A5" },
        { "%0x is 0 then x, no argument", Format(100, "%0x%d", 5), "0x5" },
        { "%x upper case", Format(100, "%x", 0xDEADBEEFu), "DEADBEEF" },
        { "huge width saturates", Format(100, "%99999999999s", "abc"), "abc" },

        { "%d smallest", Format(100, "%d", INT_MIN), "-2147483648" },
        { "%d width not used", Format(100, "%5d", 42), "42" },
        { "%i", Format(100, "%i", -5), "-5" },
        { "%u zero", Format(100, "%u", 0u), "0" },
        { "%u largest", Format(100, "%u", 4294967295u), "4294967295" },
        { "%D minus one", Format(100, "%D", -1LL), "-1" },
        { "%D smallest", Format(100, "%D", LLONG_MIN), "-9223372036854775808" },
        { "%D takes two slots", Format(100, "%D %d", 12345678901LL, 3), "12345678901 3" },

        { "%L sixteen digits", Format(100, "%L", 0x12345678LL), "0000000012345678" },
        { "%12L", Format(100, "%12L", 0x123456789ABCDEF0LL), "56789ABCDEF0" },
        { "%4L low half only", Format(100, "%4L", 0x123456789ABCDEF0LL), "DEF0" },
        { "%8L low half", Format(100, "%8L", 0x123456789ABCDEF0LL), "9ABCDEF0" },
        { "%20L", Format(100, "%20L", 0x123456789ABCDEF0LL), "123456789ABCDEF0" },
        { "%l is %L", Format(100, "%l", 0x123456789ABCDEF0LL), "123456789ABCDEF0" },
        { "%L takes two slots", Format(100, "%L %d", 0x1122334455667788LL, 9), "1122334455667788 9" },

        { "%s", Format(100, "<%s>", "abc"), "<abc>" },
        { "%3s", Format(100, "%3s", "abcdef"), "abc" },
        { "%s empty", Format(100, "<%s>", ""), "<>" },
        { "%*s", Format(100, "%*s", 2, "abcdef"), "ab" },
        { "%S low 8 bits", Format(100, "%S", u"w\u0141d"), "wAd" },
        { "%2S", Format(100, "%2S", u"wide"), "wi" },
        { "%T Length 6", Format(100, "%T", &abcdef), "abc" },
        { "%T Length 0", Format(100, "<%T>", &empty), "<>" },
        { "%T NUL inside", Format(100, "%T", &innerNul), "ab" },
        { "%T odd Length", Format(100, "%T", &oddLength), "ab" },
        { "%T width not used", Format(100, "%2T", &abcdef), "abc" },
        { "%T without buffer", Format(100, "<%T>", &noBuffer), "<>" },
        { "%c", Format(100, "%c%c", 'o', 'k'), "ok" },
        { "%C low 8 bits", Format(100, "%C", 0x263A), ":" },
        { "%c of 0 ends the text", Format(100, "a%cb", 0), "a" },
        { "star width stays taken", Format(100, "%*q%d", 4, 7), "q7" },

        { "size 1", Format(1, "abc"), "" },
        { "cut to size - 1", Format(4, "abcdef"), "abc" },
        { "150 characters cut to 99", Format(DEBUGPRINT_FORMAT_BUFFER_SIZE, hundredFifty.c_str()),
          std::string(99, 'm') },
        { "decimal crossing the end keeps leading digits",
          Format(100, "%s%u", ninetyFive.c_str(), 1234567u), ninetyFive + "1234" },
        { "decimal past the end, then text", Format(6, "%u%s", 1234567u, "zz"), "12345" },
        { "decimal exactly filling", Format(4, "%u", 123u), "123" },
        { "zero with no room", Format(3, "ab%u", 0u), "ab" },
        { "minus sign with no room", Format(3, "ab%d", -5), "ab" },
        { "64-bit decimal crossing", Format(5, "%D", -123456LL), "-123" },
        { "hex cut", Format(5, "%x", 0x12345678), "1234" },
        { "%L cut in the high half", Format(5, "%L", 0x123456789ABCDEF0LL), "1234" },
        { "string cut", Format(5, "ab%s", "cdefgh"), "abcd" },
    };
    CheckRows(rows, sizeof rows / sizeof rows[0]);
}

namespace {

// A request as the emitter sees it: an IRP whose current stack location carries the codes and
// parameters.
struct Request {
    IRP irp;
    IO_STACK_LOCATION stack;

    Request(UCHAR major, UCHAR minor)
    {
        // Clears both structures, so a parameter that a row does not set reads as zero. This works
        // only while the members stay plain data without constructors of their own.
        std::memset(this, 0, sizeof *this);
        stack.MajorFunction = major;
        stack.MinorFunction = minor;
        // The pointer refers to this object's own stack member, and copying a Request does not
        // redirect it. Passing the result of Power or Relations to Decode makes such a copy, whose
        // IRP still points into the temporary. That temporary lives until the end of the full
        // expression, so the call can use it, but a copy must not be kept longer than its source.
        irp.Tail.Overlay.CurrentStackLocation = &stack;
    }
    Request& Power(POWER_STATE_TYPE type, LONG state)
    {
        stack.Parameters.Power.Type = type;
        // Copying the raw bytes lets a row store values that the enumerations do not have, such as
        // 7 or -1, without converting them to an enumeration type first.
        std::memcpy(&stack.Parameters.Power.State, &state, sizeof state);
        return *this;
    }
    // Writes the same Parameters union as Power, so a request should use one of the two. Type 5 is
    // past the last named relation and is expected to add nothing to the text.
    Request& Relations(LONG type)
    {
        std::memcpy(&stack.Parameters.QueryDeviceRelations.Type, &type, sizeof type);
        return *this;
    }
};

std::string Decode(Request request, int size = DEBUGPRINT_FORMAT_BUFFER_SIZE)
{
    // Going through Format applies the guard and terminator checks to each decoded request as
    // well, including those with a small size.
    return Format(size, "%I", &request.irp);
}

} // namespace

TEST(TraceFormatter, RequestNames)
{
    // The expected text is the major name, then a colon and the minor name where there is one.
    // Unknown minors differ by major: power and WMI drop the colon too, while PnP prints the code
    // as eight hex digits, so 0x19 gives "00000019". A power state or relation without a name is
    // left out together with the space before it. In the last row, size 45 leaves 44 characters,
    // which ends the text after "Powe".
    const Row rows[] = {
        { "create, any minor", Decode(Request(IRP_MJ_CREATE, 0x42)), "IRP_MJ_CREATE" },
        { "device control", Decode(Request(IRP_MJ_DEVICE_CONTROL, 0)), "IRP_MJ_DEVICE_CONTROL" },
        { "last major", Decode(Request(IRP_MJ_SET_QUOTA, 0)), "IRP_MJ_SET_QUOTA" },
        { "major 0x1C", Decode(Request(0x1C, 0)), "" },
        { "major 0xFF", Decode(Request(0xFF, 0)), "" },

        { "set power, system state 2",
          Decode(Request(IRP_MJ_POWER, IRP_MN_SET_POWER).Power(SystemPowerState, 2)),
          "IRP_MJ_POWER:IRP_MN_SET_POWER Set Power PowerSystemSleeping1" },
        { "set power, system state 6",
          Decode(Request(IRP_MJ_POWER, IRP_MN_SET_POWER).Power(SystemPowerState, 6)),
          "IRP_MJ_POWER:IRP_MN_SET_POWER Set Power PowerSystemShutdown" },
        { "set power, system state 7 has no name",
          Decode(Request(IRP_MJ_POWER, IRP_MN_SET_POWER).Power(SystemPowerState, 7)),
          "IRP_MJ_POWER:IRP_MN_SET_POWER Set Power" },
        { "query power, device state 4",
          Decode(Request(IRP_MJ_POWER, IRP_MN_QUERY_POWER).Power(DevicePowerState, 4)),
          "IRP_MJ_POWER:IRP_MN_QUERY_POWER Query Power PowerDeviceD3" },
        { "set power, device state 5",
          Decode(Request(IRP_MJ_POWER, IRP_MN_SET_POWER).Power(DevicePowerState, 5)),
          "IRP_MJ_POWER:IRP_MN_SET_POWER Set Power" },
        { "set power, negative state",
          Decode(Request(IRP_MJ_POWER, IRP_MN_SET_POWER).Power(DevicePowerState, -1)),
          "IRP_MJ_POWER:IRP_MN_SET_POWER Set Power" },
        { "set power, unknown type uses device names",
          Decode(Request(IRP_MJ_POWER, IRP_MN_SET_POWER).Power((POWER_STATE_TYPE)9, 1)),
          "IRP_MJ_POWER:IRP_MN_SET_POWER Set Power PowerDeviceD0" },
        { "wait wake, parameters ignored",
          Decode(Request(IRP_MJ_POWER, IRP_MN_WAIT_WAKE).Power(SystemPowerState, 1)),
          "IRP_MJ_POWER:IRP_MN_WAIT_WAKE" },
        { "power sequence", Decode(Request(IRP_MJ_POWER, IRP_MN_POWER_SEQUENCE)),
          "IRP_MJ_POWER:IRP_MN_POWER_SEQUENCE" },
        { "power minor 0x04", Decode(Request(IRP_MJ_POWER, 0x04)), "IRP_MJ_POWER" },

        { "WMI first", Decode(Request(IRP_MJ_SYSTEM_CONTROL, 0x00)),
          "IRP_MJ_SYSTEM_CONTROL:IRP_MN_QUERY_ALL_DATA" },
        { "WMI 0x09", Decode(Request(IRP_MJ_SYSTEM_CONTROL, 0x09)),
          "IRP_MJ_SYSTEM_CONTROL:IRP_MN_EXECUTE_METHOD" },
        { "WMI 0x0A", Decode(Request(IRP_MJ_SYSTEM_CONTROL, 0x0A)), "IRP_MJ_SYSTEM_CONTROL" },
        { "WMI 0x0B", Decode(Request(IRP_MJ_SYSTEM_CONTROL, 0x0B)), "IRP_MJ_SYSTEM_CONTROL" },

        { "PnP start", Decode(Request(IRP_MJ_PNP, IRP_MN_START_DEVICE)), "IRP_MJ_PNP:IRP_MN_START_DEVICE" },
        { "PnP 0x0D", Decode(Request(IRP_MJ_PNP, 0x0D)), "IRP_MJ_PNP:IRP_MN_FILTER_RESOURCE_REQUIREMENTS" },
        { "PnP 0x0E", Decode(Request(IRP_MJ_PNP, 0x0E)), "IRP_MJ_PNP:Nowt" },
        { "PnP 0x0F", Decode(Request(IRP_MJ_PNP, 0x0F)), "IRP_MJ_PNP:IRP_MN_READ_CONFIG" },
        { "PnP surprise removal", Decode(Request(IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL)),
          "IRP_MJ_PNP:IRP_MN_SURPRISE_REMOVAL" },
        { "PnP 0x18", Decode(Request(IRP_MJ_PNP, 0x18)), "IRP_MJ_PNP:IRP_MN_QUERY_LEGACY_BUS_INFORMATION" },
        { "PnP 0x19", Decode(Request(IRP_MJ_PNP, 0x19)), "IRP_MJ_PNP:00000019" },
        { "PnP 0xFF", Decode(Request(IRP_MJ_PNP, 0xFF)), "IRP_MJ_PNP:000000FF" },
        { "relations 0",
          Decode(Request(IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS).Relations(BusRelations)),
          "IRP_MJ_PNP:IRP_MN_QUERY_DEVICE_RELATIONS BusRelations" },
        { "relations 3",
          Decode(Request(IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS).Relations(RemovalRelations)),
          "IRP_MJ_PNP:IRP_MN_QUERY_DEVICE_RELATIONS RemovalRelations" },
        { "relations 4",
          Decode(Request(IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS).Relations(TargetDeviceRelation)),
          "IRP_MJ_PNP:IRP_MN_QUERY_DEVICE_RELATIONS TargetDeviceRelation" },
        { "relations 5", Decode(Request(IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS).Relations(5)),
          "IRP_MJ_PNP:IRP_MN_QUERY_DEVICE_RELATIONS" },
        { "relations type on another minor",
          Decode(Request(IRP_MJ_PNP, IRP_MN_QUERY_ID).Relations(RemovalRelations)),
          "IRP_MJ_PNP:IRP_MN_QUERY_ID" },

        { "cut inside the major name", Decode(Request(IRP_MJ_PNP, IRP_MN_START_DEVICE), 10), "IRP_MJ_PN" },
        { "cut inside the minor name", Decode(Request(IRP_MJ_PNP, IRP_MN_START_DEVICE), 16), "IRP_MJ_PNP:IRP_" },
        { "cut inside the hex code", Decode(Request(IRP_MJ_PNP, 0x19), 15), "IRP_MJ_PNP:000" },
        { "cut inside the state",
          Decode(Request(IRP_MJ_POWER, IRP_MN_SET_POWER).Power(SystemPowerState, 1), 45),
          "IRP_MJ_POWER:IRP_MN_SET_POWER Set Power Powe" },
    };
    CheckRows(rows, sizeof rows / sizeof rows[0]);

    // A full emitter ends the message: nothing after the request is written.
    Request start(IRP_MJ_PNP, IRP_MN_START_DEVICE);
    // "IRP_MJ_PNP:" is 11 characters and fills a 12-byte buffer up to its terminator, so the minor
    // name, the "!" and the number are all lost.
    EXPECT_EQ(Format(12, "%I!%d", &start.irp, 5), "IRP_MJ_PNP:");
    EXPECT_EQ(Format(100, "<%I> %d", &start.irp, 5), "<IRP_MJ_PNP:IRP_MN_START_DEVICE> 5");
}

namespace {

// The formatter as a plain composition of the emitters, one character at a time: what the
// formatter's own direct writes must match byte for byte, cuts included.
BOOLEAN ReferenceHex64(char* buffer, int size, int* position, ULONGLONG value, int width)
{
    // No width means all sixteen digits, split into two 32-bit halves because DebugPrintPutHex
    // takes a ULONG.
    if (width == 0)
        width = 16;
    // The high half gets the digits beyond eight. For width 12 and 123456789ABCDEF0 that is four
    // digits, "5678", followed by the low half "9ABCDEF0". If the buffer fills here, the low half
    // must not be tried.
    if (width > 8 && DebugPrintPutHex(buffer, size, position, (ULONG)(value >> 32), width - 8))
        return TRUE;
    // A width of 8 or less needs the low half alone: width 4 gives "DEF0". A larger width is
    // passed on unchanged, which relies on DebugPrintPutHex stopping at eight digits.
    return DebugPrintPutHex(buffer, size, position, (ULONG)value, width);
}

// Writes one conversion and returns TRUE once the buffer is full, which ends the caller's loop.
// The list comes by pointer so that each va_arg here also moves the caller's list to the next
// argument. The type read must match what was passed: one wrong size would shift the arguments
// that follow.
BOOLEAN ReferenceConvert(char* buffer, int size, int* position, char conversion, int width, va_list* arguments)
{
    switch (conversion) {
    case 'c':
    // A char passed through a variable argument list is promoted to int, so it has to be read as
    // int and cut to its low 8 bits: 0x263A becomes 0x3A, a colon.
    case 'C': return DebugPrintPutChar(buffer, size, position, (char)(va_arg(*arguments, int) & 0xFF));
    case 'd':
    case 'i': return DebugPrintPutSigned(buffer, size, position, va_arg(*arguments, LONG));
    case 'u': return DebugPrintPutUnsigned(buffer, size, position, va_arg(*arguments, ULONG));
    case 'x': return DebugPrintPutHex(buffer, size, position, va_arg(*arguments, ULONG), width);
    case 'l':
    case 'L': return ReferenceHex64(buffer, size, position, va_arg(*arguments, ULONGLONG), width);
    case 'D': return DebugPrintPutSigned64(buffer, size, position, va_arg(*arguments, LONGLONG));
    case 's': return DebugPrintPutString(buffer, size, position, va_arg(*arguments, const char*), width);
    case 'S': {
        // The wide emitter is not callable from here (the driver's wide character type differs
        // from the test's): the same loop over DebugPrintPutChar.
        PCWSTR value = va_arg(*arguments, PCWSTR);
        // A null pointer writes nothing, and a width of 0 means no limit. Each character keeps its
        // low 8 bits, so U+0141 comes out as 0x41, "A".
        for (int i = 0; value != nullptr && value[i] != 0 && (width <= 0 || i < width); i++)
            if (DebugPrintPutChar(buffer, size, position, (char)(value[i] & 0xFF)))
                return TRUE;
        return FALSE;
    }
    case 'T': return DebugPrintPutUnicodeString(buffer, size, position, va_arg(*arguments, PCUNICODE_STRING));
    case 'I': return DebugPrintPutRequest(buffer, size, position, va_arg(*arguments, PIRP));
    // An unknown letter is written as itself and takes no argument. "%%" needs no case of its own,
    // since it lands here and writes one percent sign.
    default:  return DebugPrintPutChar(buffer, size, position, conversion);
    }
}

void ReferenceFormat(char* buffer, int size, const char* format, va_list arguments)
{
    int position = 0;
    BOOLEAN full = FALSE;
    while (!full) {
        char c = *format++;
        if (c == '\0')
            break;
        if (c != '%') {
            full = DebugPrintPutChar(buffer, size, &position, c);
            continue;
        }
        // A lone % at the end of the format is dropped. Leaving here also keeps the loop from
        // reading past the format's NUL.
        if ((c = *format++) == '\0')
            break;
        int width = 0;
        if (c == '*') {
            // The star's argument is taken before the conversion is known, so "%*q%d" with 4 and 7
            // uses up the 4 and prints "q7". A negative width counts as none.
            width = va_arg(arguments, int);
            width = width < 0 ? 0 : width;
            c = *format++;
        } else if (c >= '1' && c <= '9') {
            width = c - '0';
            // The loop ends with the first character that is not a digit in c, which is the
            // conversion. Digits are still skipped once the width exceeds 0x7FFFFFF, but no longer
            // added, so the multiplication cannot overflow an int: 99999999999 stops growing at
            // 999999999.
            while ((c = *format++) >= '0' && c <= '9')
                if (width <= 0x7FFFFFF)
                    width = width * 10 + (c - '0');
        }
        if (c == '\0')
            break;
        full = ReferenceConvert(buffer, size, &position, c, width, &arguments);
    }
    // Ends the text right behind its last character. When the buffer is already full there is no
    // place for this NUL, and the line below supplies the terminator.
    if (!full)
        DebugPrintPutChar(buffer, size, &position, '\0');
    // Set for short text too, which leaves the filler between the text's end and the last byte.
    // The comparison in ExpectSameAsEmitters therefore expects the formatter to write this byte as
    // well.
    buffer[size - 1] = '\0';
}

// Formats with both into buffers of every size from 1 to 100 bytes (and one larger), each
// prefilled alike and followed by guard bytes, and compares every byte: those after the text's
// end, and the guards, which neither may touch.
void ExpectSameAsEmitters(const char* label, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    for (int size = 1; size <= 101; size++) {
        std::string expected(size + GuardBytes, GuardByte);
        std::string actual(size + GuardBytes, GuardByte);
        va_list copy;
        // Formatting uses up a list, so each of the two calls gets a fresh copy and the original
        // stays at the first argument for the next size.
        va_copy(copy, arguments);
        ReferenceFormat(&expected[0], size, format, copy);
        va_end(copy);
        va_copy(copy, arguments);
        DebugPrintFormatBuffer(&actual[0], size, format, copy);
        va_end(copy);
        // Comparing std::string objects covers their full length, so differences behind an
        // embedded NUL count too. The message prints up to the first NUL, so both texts in it can
        // look the same.
        if (actual != expected) {
            ADD_FAILURE() << label << ", size " << size << ": \"" << actual.c_str() << "\", expected \""
                          << expected.c_str() << "\"";
            // One report per format is enough, and since sizes go up it names the smallest buffer
            // that shows the difference.
            break;
        }
    }
    va_end(arguments);
}

} // namespace

TEST(TraceFormatter, DirectWritesMatchTheEmittersAtEverySize)
{
    Request start(IRP_MJ_PNP, IRP_MN_START_DEVICE);
    // 17 characters, hence 34 bytes.
    UNICODE_STRING path = Counted(u"\\REGISTRY\\MACHINE", 34);
    const std::string long40(40, 'p');

    ExpectSameAsEmitters("status line", "status %x URB status %x", 0xC0000001u, 0x80000300u);
    // The two starred widths cover a normal one and a negative one: 5 gives "12345", while -2
    // gives all eight digits, "00000077".
    ExpectSameAsEmitters("hex widths", "%1x|%3x|%7x|%8x|%12x|%*x|%*x", 0xFEDCBA98u, 0x1A5u, 0xFEDCBA98u,
                         0x1Fu, 0xABCDEFu, 5, 0x12345u, -2, 0x77u);
    ExpectSameAsEmitters("decimal extremes", "%d %i %u %u %d", INT_MIN, -1, 4294967295u, 0u, INT_MAX);
    ExpectSameAsEmitters("decimals back to back", "%u%d%u%i", 1234567890u, -987654321, 7u, 0);
    // The text is 40 + 10 + 40 + 11 = 101 characters, so the end falls inside the first number for
    // sizes 42 to 50 and inside the second for sizes 92 to 101. Even the largest buffer loses the
    // last digit.
    ExpectSameAsEmitters("decimal after a long run", "%s%u%s%d", long40.c_str(), 3000000000u, long40.c_str(),
                         -2000000000);
    ExpectSameAsEmitters("64-bit", "%L %8L %12L %D %D", 0x123456789ABCDEF0LL, 0x1122334455667788LL,
                         0xFEDCBA9876543210ULL, LLONG_MIN, 42LL);
    ExpectSameAsEmitters("strings", "<%s|%3s|%*s|%S|%2S|%T>", "abcdef", "abcdef", 2, "xyz", u"wide",
                         u"wide", &path);
    // The %c of 0 puts a NUL in the middle of the text, and the bytes written after it are
    // compared as well. 0x141 keeps its low 8 bits and becomes "A".
    ExpectSameAsEmitters("characters and NULs", "a%cb%Cc%c%d", 0, 0x141, 'z', 12345);
    // Only %5d takes the argument here. The format ends in a lone %, which must add nothing.
    ExpectSameAsEmitters("not conversions", "100%% %q%X %0x%5d%", 77);
    ExpectSameAsEmitters("request then number", "<%I> %d, status %x", &start.irp, -5, 0xC000000Du);
}
