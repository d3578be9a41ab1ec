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

/* The bar line a terminal shows at each redraw of a transfer. */
std::vector<std::string> Draws(const std::string& screen)
{
    std::vector<std::string> draws;
    for (size_t at = screen.find('\r'); at != std::string::npos;) {
        size_t next = screen.find_first_of("\r\n", at + 1);
        draws.push_back(screen.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
        at = next == std::string::npos || screen[next] == '\n' ? std::string::npos : next;
    }
    return draws;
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
              "{\"event\":\"progress\",\"operation\":\"download\",\"device\":\"dev\\\\0\",\"bytes\":8192,\"total\":8192,\"blocks\":2,\"elapsed_ms\":60}\n"
              "{\"event\":\"done\",\"operation\":\"download\",\"device\":\"dev\\\\0\",\"bytes\":8192,\"blocks\":2,\"elapsed_ms\":100,\"bytes_per_second\":81920}\n"
              "{\"event\":\"error\",\"text\":\"DFU_DNLOAD \\\"refused\\\"\",\"dfu_status\":15,\"dfu_status_name\":\"errSTALLEDPKT\",\"dfu_state\":10,"
              "\"dfu_state_name\":\"dfuERROR\"}\n"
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
    std::vector<std::string> draws = Draws(screen);
    ASSERT_GE(draws.size(), 2u);
    const std::string& slow = draws[draws.size() - 2];
    const std::string& last = draws.back();
    EXPECT_NE(slow.find("left"), std::string::npos);
    EXPECT_NE(last.find("done"), std::string::npos);
    EXPECT_GE(last.size(), slow.size());
}

/* On a terminal of any width from 40 columns, every line of a transfer (any size, rate and time
 * left, from the start to "done") has one width, shorter than the terminal, with a bar; the
 * fields give way before the bar does.  Narrower, or of unknown width: milestone lines. */
TEST(DfuloadProgress, BarKeepsOneWidthThatFitsTheTerminal)
{
    struct Case {
        const char* label;
        uint64_t total;
        unsigned columns;
        const char* field;          /* a field the line still shows; "" for milestone lines */
    };
    const Case cases[] = {
        { .label = "80 columns, KiB", .total = 27136, .columns = 80, .field = "/s" },
        { .label = "80 columns, MiB", .total = 900u << 20, .columns = 80, .field = "/s" },
        { .label = "80 columns, bytes", .total = 1000, .columns = 80, .field = "/s" },
        { .label = "wide", .total = 27136, .columns = 200, .field = "/s" },
        { .label = "60 columns", .total = 27136, .columns = 60, .field = "KiB" },
        { .label = "40 columns", .total = 900u << 20, .columns = 40, .field = "%" },
        { .label = "39 columns", .total = 27136, .columns = 39, .field = "" },
        { .label = "width unknown", .total = 27136, .columns = 0, .field = "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string screen = Captured([&](FILE* err) {
            Report report(stdout, err, true, false, 0, c.columns);
            report.BeginTransfer("download", "dev", c.total, 0);
            /* Slow at first (hours left), then fast, then done. */
            report.Advance(100, 1, 60000);
            report.Advance(c.total / 3, 2, 60200);
            report.Advance(c.total / 2, 3, 60400);
            report.Advance(c.total, 4, 60600);
            report.EndTransfer("Downloaded", 60600);
        });
        std::vector<std::string> draws = Draws(screen);
        if (!*c.field) {
            EXPECT_TRUE(draws.empty()) << screen;
            EXPECT_NE(screen.find("download  33%"), std::string::npos) << screen;
            continue;
        }
        ASSERT_GE(draws.size(), 5u) << screen;
        for (const std::string& line : draws) {
            EXPECT_EQ(line.size(), draws[0].size()) << line;
            EXPECT_LT(line.size(), c.columns) << line;
            EXPECT_NE(line.find("["), std::string::npos) << line;
        }
        EXPECT_NE(draws[2].find(c.field), std::string::npos) << draws[2];
    }
    EXPECT_EQ(FormatBarLine("download", 13568, 27136, 1000, BarShape{ 5, BarShape::Everything }),
              "download [##   ]  50%  13.2/26.5 KiB    13.2 KiB/s     0:01 left");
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
