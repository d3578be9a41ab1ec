/*
 * What a person sees of a transfer: the progress line and the one-line summary; and the JSON
 * lines a script reads.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "dfuload/progress.h"

using namespace dfuload;

namespace {

/* What write puts into a stream. */
std::string Captured(const std::function<void(FILE*)>& write)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&text, &size);
    if (!stream)
        return "(no stream)";
    write(stream);
    fclose(stream);
    std::string captured(text, size);
    free(text);
    return captured;
}

} // namespace

TEST(DfuloadProgress, LineShowsBarPercentRateAndTimeLeft)
{
    /* 13.25 KiB of 26.5 KiB after 1 s: half done, 13.2 KiB/s, one second to go. */
    std::string line = FormatProgressLine("download", 13568, 27136, 1000, 10);
    EXPECT_EQ(line, "download [#####     ]  50%  13.2/26.5 KiB  13.2 KiB/s  0:01 left");

    EXPECT_EQ(FormatProgressLine("download", 27136, 27136, 2000, 10),
              "download [##########] 100%  26.5/26.5 KiB  13.2 KiB/s  done");
    /* No time has passed yet: neither a rate nor a time left can be told. */
    EXPECT_EQ(FormatProgressLine("download", 0, 100, 0, 4), "download [    ]   0%  0/100 B  --  --:-- left");
    /* An upload does not know its end: no bar. */
    EXPECT_EQ(FormatProgressLine("upload", 2048, 0, 500, 10), "upload   2.0 KiB  4.0 KiB/s");
    /* Minutes left are carried over correctly. */
    EXPECT_NE(FormatProgressLine("download", 1000, 1000000, 1000, 10).find("16:39 left"), std::string::npos);
}

TEST(DfuloadProgress, SummaryTable)
{
    struct Case {
        uint64_t bytes;
        uint32_t blocks, ms;
        const char* text;
    };
    const Case cases[] = {
        { 27136, 7, 420, "Downloaded 27136 bytes in 7 blocks in 0.42 s (63.1 KiB/s)" },
        { 1, 1, 2, "Downloaded 1 bytes in 1 block in 0.00 s (500 B/s)" },
        { 4 << 20, 1024, 65000, "Downloaded 4194304 bytes in 1024 blocks in 1:05 (63.0 KiB/s)" },
        { 100, 1, 0, "Downloaded 100 bytes in 1 block in 0.00 s (--)" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatSummary("Downloaded", c.bytes, c.blocks, c.ms), c.text);
}

TEST(DfuloadProgress, JsonLinesForScripts)
{
    std::string lines = Captured([](FILE* out) {
        Report report(out, stderr, true, true);
        report.BeginTransfer("download", "dev\\0", 8192, 1000);
        report.Advance(4096, 1, 1050);      /* within the redraw interval: not shown */
        report.Advance(8192, 2, 1060);      /* the end is always shown */
        report.EndTransfer("Downloaded", 1100);
        report.Error("DFU_DNLOAD \"refused\"", 15, 10);
        report.Result("download", 1);
    });
    EXPECT_EQ(lines,
              "{\"event\":\"start\",\"operation\":\"download\",\"device\":\"dev\\\\0\",\"total\":8192}\n"
              "{\"event\":\"progress\",\"operation\":\"download\",\"bytes\":8192,\"total\":8192,\"blocks\":2,\"elapsed_ms\":60}\n"
              "{\"event\":\"done\",\"operation\":\"download\",\"device\":\"dev\\\\0\",\"bytes\":8192,\"blocks\":2,\"elapsed_ms\":100,\"bytes_per_second\":81920}\n"
              "{\"event\":\"error\",\"text\":\"DFU_DNLOAD \\\"refused\\\"\",\"dfu_status\":15,\"dfu_state\":10}\n"
              "{\"event\":\"result\",\"command\":\"download\",\"ok\":false,\"exit_code\":1}\n");
}

// On a terminal each redraw returns to the start of the line; a line shorter than the one before
// it ("done" after "0:01 left") must cover it, or the old line's tail stays on the screen.
TEST(DfuloadProgress, RedrawCoversTheLongerLineBefore)
{
    std::string screen = Captured([](FILE* err) {
        Report report(stdout, err, true, false);
        report.BeginTransfer("download", "dev", 1 << 20, 0);
        report.Advance(1 << 10, 1, 1000);       /* slow: a long time left */
        report.Advance(1 << 20, 1024, 2000);    /* the end: "done" */
    });
    std::vector<std::string> draws;
    for (size_t at = screen.find('\r'); at != std::string::npos;) {
        size_t next = screen.find_first_of("\r\n", at + 1);
        draws.push_back(screen.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next == std::string::npos || screen[next] == '\n' ? std::string::npos : next;
    }
    ASSERT_GE(draws.size(), 2u);
    const std::string& slow = draws[draws.size() - 2];
    const std::string& last = draws.back();
    EXPECT_NE(slow.find("left"), std::string::npos);
    EXPECT_NE(last.find("done"), std::string::npos);
    EXPECT_GE(last.size(), slow.size());
}

/* The target system's console is 80 columns wide and wraps a line of 80: every line, at any
 * size, rate and time left, stays shorter, and the bar shrinks before anything else does. */
TEST(DfuloadProgress, LineFitsTheConsole)
{
    struct Case {
        const char* label;
        uint64_t done, total;
        uint32_t ms;
    };
    const Case cases[] = {
        { .label = "bytes", .done = 10, .total = 1000, .ms = 1 },
        { .label = "slow, hours left", .done = 1, .total = 900 * 1024, .ms = 60000 },
        { .label = "MiB at speed", .done = 999u << 20, .total = 1000u << 20, .ms = 1 },
        { .label = "done", .done = 27136, .total = 27136, .ms = 2000 },
        { .label = "upload, no total", .done = 5u << 20, .total = 0, .ms = 10 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string line = FitProgressLine("download", c.done, c.total, c.ms);
        EXPECT_LT(line.size(), (size_t)ConsoleColumns) << line;
        if (c.total) {
            EXPECT_NE(line.find("["), std::string::npos) << "the bar fits too: " << line;
        }
    }
    EXPECT_EQ(FitProgressLine("download", 13568, 27136, 1000, 60),
              "download [##   ]  50%  13.2/26.5 KiB  13.2 KiB/s  0:01 left");
}

/* Elsewhere than on a terminal (a log, a pipe) a transfer leaves a few milestone lines, not a
 * redraw per block. */
TEST(DfuloadProgress, MilestonesWithoutATerminal)
{
    std::string lines = Captured([](FILE* err) {
        Report report(stdout, err, false, false);
        report.BeginTransfer("download", "dev", 100 * 1024, 0);
        for (uint32_t block = 1; block <= 100; block++)
            report.Advance(block * 1024, block, block * 1000);
        report.AbandonTransfer();
    });
    EXPECT_EQ(lines.find('\r'), std::string::npos);
    EXPECT_EQ(lines,
              "download  25%  25.0/100.0 KiB  1.0 KiB/s  1:15 left\n"
              "download  50%  50.0/100.0 KiB  1.0 KiB/s  0:50 left\n"
              "download  75%  75.0/100.0 KiB  1.0 KiB/s  0:25 left\n"
              "download 100%  100.0/100.0 KiB  1.0 KiB/s  done\n");
}
