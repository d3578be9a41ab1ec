/*
 * The trace monitor, run on mirror files made here: what it prints of records and separators,
 * what it says of a file that is no mirror file, and its command line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "tracemon/monitor.h"
#include "tracerecord.h"

namespace {

struct Outcome {
    int         status;
    std::string out;
    std::string err;
};

std::string ReadAll(std::FILE* f)
{
    std::string text;
    std::rewind(f);
    char chunk[512];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        text.append(chunk, got);
    std::fclose(f);
    return text;
}

Outcome Monitor(std::vector<std::string> args)
{
    args.insert(args.begin(), "tracemon");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int status = tracemon::Run((int)argv.size(), argv.data(), out, err);
    return { status, ReadAll(out), ReadAll(err) };
}

// A file of the test's own, one per process: the two builds' tests run at the same time.
class MonitorFile : public ::testing::Test {
protected:
    void TearDown() override { std::remove(path_.c_str()); }

    const std::string& Write(const std::string& bytes)
    {
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path_;
    }

    static std::string Frame(const std::string& text)
    {
        tracedrv::Record record{ { 2026, 12, 20, 12, 36, 45, 472, 0 }, "Usb checked", text };
        std::vector<uint8_t> bytes = tracedrv::Encode(record), frame;
        tracedrv::AppendFrame(&frame, bytes.data(), bytes.size());
        return std::string(frame.begin(), frame.end());
    }

    static std::string Separator() { return std::string(4, '\0'); }

    std::string path_ = ::testing::TempDir() + "tracemon_test-" + std::to_string(getpid()) + ".bin";
};

} // namespace

// Two runs appended to one file: the second begins at the separator's line, which no record's
// line can be; --grep filters records, never the separators.
TEST_F(MonitorFile, PrintsRecordsAndWhereEachRunBegins)
{
    const std::string& path = Write(Frame("first run") + Separator() + Frame("second run") + Separator() +
                                    Frame("third run"));
    Outcome all = Monitor({ path });
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "2026-12-20 12:36:45.472 Usb checked: first run\n"
                       "---- run 2 ----\n"
                       "2026-12-20 12:36:45.472 Usb checked: second run\n"
                       "---- run 3 ----\n"
                       "2026-12-20 12:36:45.472 Usb checked: third run\n");
    EXPECT_EQ(all.err, "");

    Outcome some = Monitor({ path, "--grep", "second" });
    EXPECT_EQ(some.out, "---- run 2 ----\n"
                        "2026-12-20 12:36:45.472 Usb checked: second run\n"
                        "---- run 3 ----\n");
}

// What is no mirror file is named for what it is, and the message says what to give instead;
// damage after good records is reported by the record's number.
TEST_F(MonitorFile, NamesWhatAFileThatIsNoMirrorFileHolds)
{
    struct Case {
        const char* label;
        std::string bytes;
        const char* says;           // a piece of the message
        int         status;
    };
    const Case cases[] = {
        { "decoded trace", "2026-12-20 12:36:45.472 Usb checked: DeviceIoControl: 18 bytes written\n",
          "holds decoded trace lines, as 'dfuload --trace FILE' writes them", 1 },
        { "other text", "hello, world\n", "is no trace mirror file: it holds text.", 1 },
        { "binary", std::string("\xFF\xFF\xFF\x7F", 4), "record 1: frame length 2147483647 is larger than any record", 1 },
        { "damage after a record", Frame("kept") + "2026-12-20 text", "record 2: frame length", 1 },
        { "text of three bytes", "hi\n", "ends inside a record (3 bytes of it)", 0 },
    };
    for (const Case& c : cases) {
        Outcome o = Monitor({ Write(c.bytes) });
        EXPECT_EQ(o.status, c.status) << c.label;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.label << ": " << o.err;
    }
    Outcome text = Monitor({ Write(cases[0].bytes) });
    EXPECT_NE(text.err.find("DFU_TRACE_MIRROR=trace.bin"), std::string::npos) << "says what to give instead";
}

TEST(Tracemon, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int         status;
        const char* out;            // a piece of stdout, or "" for none
        const char* err;            // a piece of stderr, or "" for none
    };
    const Case cases[] = {
        { { "--help" }, 0, "  --grep TEXT      print only the records", "" },
        { { "-h" }, 0, "DFU_TRACE_MIRROR=trace.bin", "" },
        { { "-V" }, 0, "tracemon 1.0.0\n", "" },
        { { "--version" }, 0, "tracemon 1.0.0\n", "" },
        { {}, 2, "", "tracemon: no FILE given\nusage: tracemon FILE" },
        { { "f", "--grep" }, 2, "", "--grep needs a TEXT" },
        { { "f", "-x" }, 2, "", "unknown option '-x'" },
        { { "f", "g" }, 2, "", "unexpected argument 'g'" },
        { { "/nonexistent/trace.bin" }, 1, "", "cannot open /nonexistent/trace.bin" },
    };
    for (const Case& c : cases) {
        Outcome o = Monitor(c.args);
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(o.status, c.status) << label;
        if (*c.out)
            EXPECT_NE(o.out.find(c.out), std::string::npos) << label << ": " << o.out;
        else
            EXPECT_EQ(o.out, "") << label;
        if (*c.err)
            EXPECT_NE(o.err.find(c.err), std::string::npos) << label << ": " << o.err;
        else
            EXPECT_EQ(o.err, "") << label;
    }
}
