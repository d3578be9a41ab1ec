// The kernel debugger: DbgPrint's conversions, the capture, assertions.
#include "machine_test.h"

#include <wdm.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Checks what the machine makes of a driver's debug output. The tests print through DbgPrint or
// raise assertions, then read the result back from the running machine as raw text, as split lines
// or as recorded assertions. Three limits are covered: the bytes one call may hand over, the bytes
// the capture keeps, and the newline that completes a line. Fixtures that need other capture
// settings change the options in their constructors, which GoogleTest runs before SetUp.
class Debugger : public MachineTest {};

TEST_F(Debugger, DbgPrintConversions)
{
    // Static, so that the lambdas without a capture list can still name it.
    static const WCHAR wide[] = u"wide";
    static const WCHAR counted[] = u"abcdef";
    // Length is in bytes, not characters: 6 bytes are three 16-bit characters, so %wZ must stop at
    // "abc" although the buffer goes on to "abcdef".
    UNICODE_STRING unicode = { 6, sizeof counted, (PWSTR)counted };
    UNICODE_STRING noBuffer = { 0, 0, nullptr };
    // Here a character is one byte, so a Length of 3 gives "xyz"; the count ends the text, not the
    // terminator.
    ANSI_STRING ansi = { 3, 7, (PCHAR)"xyzzy" };
    struct Case { const char* label; std::function<void()> print; const char* expected; };
    const Case cases[] = {
        { "%d negative",        [] { DbgPrint("%d", -2147483647 - 1); },      "-2147483648" },
        { "%i",                 [] { DbgPrint("%i", 42); },                   "42" },
        { "%u",                 [] { DbgPrint("%u", 4294967295u); },          "4294967295" },
        { "%x",                 [] { DbgPrint("%x", 0x1A5); },                "1a5" },
        { "%X",                 [] { DbgPrint("%X", 0x1a5); },                "1A5" },
        { "%08X",               [] { DbgPrint("%08X", 0x1A5); },              "000001A5" },
        { "%-6x|",              [] { DbgPrint("%-6x|", 0x1A5); },             "1a5   |" },
        { "%6d",                [] { DbgPrint("%6d", -42); },                 "   -42" },
        { "%06d",               [] { DbgPrint("%06d", -42); },                "-00042" },
        { "%*d",                [] { DbgPrint("%*d", 4, 7); },                "   7" },
        { "%o",                 [] { DbgPrint("%o", 8); },                    "10" },
        { "%#x",                [] { DbgPrint("%#x", 255); },                 "0xff" },
        { "%lx is 32 bits",     [] { DbgPrint("%lx %d", 0xFFFFFFFFul, 1); },  "ffffffff 1" },
        { "%I64x",              [] { DbgPrint("%I64x", 0x123456789ABCDEF0ull); }, "123456789abcdef0" },
        { "%I64d",              [] { DbgPrint("%I64d", -1ll); },              "-1" },
        { "%llu",               [] { DbgPrint("%llu", 18446744073709551615ull); }, "18446744073709551615" },
        { "%p",                 [] { DbgPrint("%p", (void*)0x1234); },        "00001234" },
        { "%c",                 [] { DbgPrint("%c%c", 'o', 'k'); },           "ok" },
        { "%C",                 [] { DbgPrint("%C", (int)u'W'); },            "W" },
        { "%s",                 [] { DbgPrint("<%s>", "abc"); },              "<abc>" },
        { "%.2s",               [] { DbgPrint("%.2s", "abc"); },              "ab" },
        { "%.*s",               [] { DbgPrint("%.*s|", 2, "abc"); },          "ab|" },
        { "%5s",                [] { DbgPrint("%5s", "abc"); },               "  abc" },
        { "%-5s|",              [] { DbgPrint("%-5s|", "abc"); },             "abc  |" },
        { "%s of NULL",         [] { DbgPrint("%s", (char*)nullptr); },       "(null)" },
        { "%ws",                [] { DbgPrint("%ws", wide); },                "wide" },
        { "%S",                 [] { DbgPrint("%S", wide); },                 "wide" },
        { "%ws of NULL",        [] { DbgPrint("%ws", (WCHAR*)nullptr); },     "(null)" },
        { "%wZ counts",         [&] { DbgPrint("%wZ", &unicode); },           "abc" },
        { "%wZ without buffer", [&] { DbgPrint("%wZ", &noBuffer); },          "(null)" },
        { "%wZ of NULL",        [] { DbgPrint("%wZ", (UNICODE_STRING*)nullptr); }, "(null)" },
        { "%Z",                 [&] { DbgPrint("%Z", &ansi); },               "xyz" },
        { "%%",                 [] { DbgPrint("100%%"); },                    "100%" },
        { "not a conversion",   [] { DbgPrint("%q"); },                       "%q" },
        { "ends inside one",    [] { DbgPrint("ok%-5"); },                    "ok" },
        { "mixed",              [] { DbgPrint("\nFDO is %x, %s %d", 0x80001000, "n", 3); }, "\nFDO is 80001000, n 3" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty capture, so the comparison sees the output of its own
        // call alone.
        M().ClearDebugger();
        c.print();
        EXPECT_EQ(M().DebuggerText(), c.expected);
    }
}

// The cut falls wherever the 512th byte does: inside a string, the format's own text, a number's
// digits or its padding; what follows it is dropped, and the call still succeeds.
TEST_F(Debugger, OneCallHandsTheDebuggerAtMost512Bytes)
{
    // The lengths place the cut. After 510 bytes two of the five digits of 12345 still fit, which
    // leaves "12". After 508 bytes four of the seven spaces that pad 1 to eight columns fit, and
    // neither the digit nor the bar is reached.
    const std::string x600(600, 'x'), x510(510, 'x'), x508(508, 'x');
    const std::string plain510 = x510 + "%d";
    const std::string padded508 = x508 + "%8d|";
    struct Case { const char* label; std::function<ULONG()> print; std::string expected; };
    const Case cases[] = {
        { "a string",        [&] { return DbgPrint("%s", x600.c_str()); },          std::string(512, 'x') },
        { "the format",      [&] { return DbgPrint(x600.c_str()); },                std::string(512, 'x') },
        { "a number",        [&] { return DbgPrint(plain510.c_str(), 12345); },     x510 + "12" },
        { "padding",         [&] { return DbgPrint(padded508.c_str(), 1); },        x508 + "    " },
        { "after the limit", [&] { return DbgPrint("%s%d", x600.c_str(), 7); },     std::string(512, 'x') },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        M().ClearDebugger();
        // NTSTATUS is signed and DbgPrint returns a ULONG; the cast keeps the comparison between
        // like types.
        EXPECT_EQ(c.print(), (ULONG)STATUS_SUCCESS);
        EXPECT_EQ(M().DebuggerText(), c.expected);
    }
}

TEST_F(Debugger, LinesAreSplitAtNewlinesWithoutEmptyOnes)
{
    // A leading newline ends whatever line was open before it. Here nothing was, and the empty
    // line is dropped.
    DbgPrint("\nAddDevice");
    DbgPrint("\nFDO is %x", 0x10);
    // This continues the line of the call before, since only a newline ends a line, not the end of
    // a call. The first newline completes it and the second makes an empty line, which is left
    // out.
    DbgPrint(" and more\n\n");
    EXPECT_EQ(M().DebuggerLines(), (std::vector<std::string>{ "AddDevice", "FDO is 10 and more" }));
    // A part of the line is enough to find it, and the whole line comes back.
    EXPECT_EQ(FindDebuggerLine("FDO is"), "FDO is 10 and more");
    EXPECT_EQ(FindDebuggerLine("missing"), std::nullopt);
}

// A long run's capture stays bounded: the oldest whole lines go, the latest are kept.
class BoundedDebugger : public MachineTest {
protected:
    BoundedDebugger() { options.debuggerKeepBytes = 64; }
};

TEST_F(BoundedDebugger, TheCaptureKeepsTheLatestWholeLines)
{
    // Each line takes 9 bytes with its newline, 900 in all, so the 64-byte bound is passed many
    // times over.
    for (int i = 0; i < 100; i++)
        DbgPrint("line %03d\n", i);
    std::vector<std::string> lines = M().DebuggerLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "line 099");
    // The capture may grow to twice the configured size, here 128 bytes or 14 whole lines, so the
    // bound is not an exact one.
    EXPECT_LE(M().DebuggerText().size(), 2 * 64u);
    for (size_t i = 0; i < lines.size(); i++) {
        char expected[16];
        snprintf(expected, sizeof expected, "line %03zu", 100 - lines.size() + i);
        EXPECT_EQ(lines[i], expected) << "a cut line or a gap";
    }
}

// A tool that wants every line takes them as they come, the same lines DebuggerLines splits; the
// last one, without its newline, comes at the shutdown.
class DebuggerLineSink : public MachineTest {
protected:
    DebuggerLineSink()
    {
        // Shorter than the lines printed in the loop below, so they reach the sink even though the
        // capture cannot hold them all.
        options.debuggerKeepBytes = 16;
        // The view is copied into a string of the fixture's own, so the list does not depend on
        // how long the viewed text lives.
        options.debuggerLine = [this](std::string_view line) { seen.emplace_back(line); };
    }
    std::vector<std::string> seen;
};

TEST_F(DebuggerLineSink, EveryLineComesAsItIsCompleted)
{
    DbgPrint("\nAddDevice");
    // Nothing has come yet: the newline stood before the text, so "AddDevice" is still open until
    // the next call's newline completes it.
    EXPECT_TRUE(seen.empty());
    DbgPrint("\nFDO is %x", 0x10);
    DbgPrint(" and more\n\n");
    for (int i = 0; i < 10; i++)
        DbgPrint("long enough to pass the capture's bound %d\n", i);
    DbgPrint("last");
    // Two lines from the first three calls and ten from the loop; "last" is still waiting for its
    // newline.
    EXPECT_EQ(seen.size(), 12u);
    EXPECT_EQ(seen[0], "AddDevice");
    EXPECT_EQ(seen[1], "FDO is 10 and more");
    EXPECT_EQ(seen[11], "long enough to pass the capture's bound 9");
    ShutdownNow();
    EXPECT_EQ(seen.back(), "last");
}

TEST_F(Debugger, AFailedAssertionIsRecordedAndExecutionContinues)
{
    PVOID next = nullptr;
    bool continued = false;
    // The condition is false, so this records the first assertion; reaching the next statement
    // shows that it does not stop the thread.
    ASSERT(next != NULL);
    continued = true;
    // Called directly, so that the file and line are known values that can be compared exactly.
    // The macro above passes the path of this source file, which depends on the build, so only the
    // file name is searched for in it.
    RtlAssert((PVOID)"NextIrpStack != NULL", (PVOID)"usb", 120, nullptr);
    EXPECT_TRUE(continued);
    auto assertions = M().Assertions();
    ASSERT_EQ(assertions.size(), 2u);
    EXPECT_EQ(assertions[0].expression, "next != NULL");
    EXPECT_NE(assertions[0].file.find("debugger_test.cpp"), std::string::npos);
    EXPECT_EQ(assertions[1].expression, "NextIrpStack != NULL");
    EXPECT_EQ(assertions[1].file, "usb");
    EXPECT_EQ(assertions[1].line, 120u);
    // A failed assertion also goes to the debugger's text, not just to the recorded list.
    EXPECT_TRUE(FindDebuggerLine("Assertion failed: NextIrpStack != NULL"));
}

}  // namespace
