/*
 * progress.cpp - progress bar, summary and JSON output.
 */
#include "progress.h"

#include <algorithm>

#include <inttypes.h>
#include <stdarg.h>

#include <nlohmann/json.hpp>

#include "dfunames.h"
#include "files.h"

namespace dfuload {

namespace {

constexpr uint32_t RedrawIntervalMs = 100;      /* at most ten updates a second */
constexpr unsigned TerminalBarWidth = 30;

// The format attribute makes the compiler check each call's arguments against its format string,
// as it does for printf itself.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Printf(const char* format, ...)
{
    // vsnprintf never writes past the buffer: a text of 256 characters or more is cut to 255, so
    // callers keep to short lines.
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

uint64_t BytesPerSecond(uint64_t bytes, uint32_t elapsedMs)
{
    // Multiplies before dividing, so that short times keep their precision: 27136 bytes in 420 ms
    // give 64609. A time of 0 gives 0, which callers take as "no rate yet".
    return elapsedMs ? bytes * 1000 / elapsedMs : 0;
}

} // namespace

std::string FormatSize(uint64_t bytes)
{
    if (bytes < 1024)
        return Printf("%" PRIu64 " B", bytes);
    if (bytes < 1024 * 1024)
        return Printf("%.1f KiB", bytes / 1024.0);
    return Printf("%.2f MiB", bytes / (1024.0 * 1024.0));
}

std::string FormatRate(uint64_t bytes, uint32_t elapsedMs)
{
    if (elapsedMs == 0)
        return "--";
    return FormatSize(BytesPerSecond(bytes, elapsedMs)) + "/s";
}

std::string FormatDuration(uint32_t ms)
{
    // The precision falls as the time grows: 420 ms is "0.42 s", 12300 ms is "12.3 s". From a
    // minute on the fraction of a second is dropped, so 65900 ms is "1:05".
    if (ms < 10000)
        return Printf("%.2f s", ms / 1000.0);
    if (ms < 60000)
        return Printf("%.1f s", ms / 1000.0);
    uint32_t seconds = ms / 1000;
    return Printf("%u:%02u", seconds / 60, seconds % 60);
}

namespace {

/* The fields of a progress line that change as the transfer goes. */
struct ProgressFields {
    unsigned percent = 0;
    std::string ofTotal, rate, left;
};

std::string TimeLeft(uint64_t done, uint64_t total, uint32_t elapsedMs)
{
    uint64_t perSecond = BytesPerSecond(done, elapsedMs);
    if (done >= total)
        return "done";
    if (perSecond == 0)
        return "--:-- left";
    uint64_t seconds = ((total - done) + perSecond - 1) / perSecond;
    if (seconds < 3600)
        return Printf("%" PRIu64 ":%02" PRIu64 " left", seconds / 60, seconds % 60);
    if (seconds < 10 * 3600)
        return Printf("%" PRIu64 ":%02" PRIu64 ":%02" PRIu64 " left", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return ">10 h left";
}

/* Both counts in the unit of the total, so that they line up as the bar moves; with pad, the
 * count done as wide as the total. */
std::string OfTotal(uint64_t done, uint64_t total, bool pad)
{
    if (total < 1024)
        return Printf("%*" PRIu64 "/%" PRIu64 " B", pad ? (int)Printf("%" PRIu64, total).size() : 0, done, total);
    const bool kib = total < 1024 * 1024;
    const double unit = kib ? 1024.0 : 1048576.0;
    const int decimals = kib ? 1 : 2;
    int width = pad ? (int)Printf("%.*f", decimals, total / unit).size() : 0;
    return Printf("%*.*f/%.*f %s", width, decimals, done / unit, decimals, total / unit, kib ? "KiB" : "MiB");
}

ProgressFields Fields(uint64_t done, uint64_t total, uint32_t elapsedMs, bool pad)
{
    ProgressFields f;
    done = std::min(done, total);
    f.percent = (unsigned)(done * 100 / total);
    f.ofTotal = OfTotal(done, total, pad);
    f.rate = FormatRate(done, elapsedMs);
    f.left = TimeLeft(done, total, elapsedMs);
    return f;
}

/* The widest a rate ("1023.9 KiB/s") and a time left ("9:59:59 left") are. */
constexpr int RateWidth = 12;
constexpr int LeftWidth = 12;
constexpr unsigned BarFrame = 3;           /* "[" "] " */
constexpr unsigned MinBarWidth = 10 + BarFrame;

std::string Bar(uint64_t done, uint64_t total, unsigned width)
{
    unsigned filled = (unsigned)(std::min(done, total) * width / total);
    return width ? "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "] " : "";
}

} // namespace

std::string FormatProgressLine(const char* operation, uint64_t done, uint64_t total,
                               uint32_t elapsedMs, unsigned barWidth)
{
    std::string rate = FormatRate(done, elapsedMs);
    if (total == 0)
        return Printf("%-8s %s  %s", operation, FormatSize(done).c_str(), rate.c_str());
    ProgressFields f = Fields(done, total, elapsedMs, false);
    std::string shownBar = barWidth ? Bar(done, total, barWidth) : "";
    return Printf("%-8s %s%3u%%  %s  %s  %s", operation, shownBar.c_str(), f.percent, f.ofTotal.c_str(),
                  f.rate.c_str(), f.left.c_str());
}

std::string FormatBarLine(const char* operation, uint64_t done, uint64_t total, uint32_t elapsedMs,
                          const BarShape& shape)
{
    if (total == 0)
        return Printf("%-8s %10s  %*s", operation, FormatSize(done).c_str(), RateWidth,
                      FormatRate(done, elapsedMs).c_str());
    ProgressFields f = Fields(done, total, elapsedMs, true);
    std::string line = Printf("%-8s %s%3u%%", operation, Bar(done, total, shape.width).c_str(), f.percent);
    if (shape.fields != BarShape::Percent)
        line += "  " + f.ofTotal;
    if (shape.fields == BarShape::Everything)
        line += Printf("  %*s  %*s", RateWidth, f.rate.c_str(), LeftWidth, f.left.c_str());
    return line;
}

BarShape BarShapeFor(const char* operation, uint64_t total, unsigned columns)
{
    if (columns < MinTerminalColumns)
        return BarShape{};
    if (total == 0)
        return BarShape{ MinBarWidth, BarShape::Everything };     /* no bar, but the line fits */
    /* Every line of the transfer is as long as the first, bar aside, and must stay shorter than
     * the terminal, which wraps a line as wide as itself.  The bar keeps a useful width, and the
     * fields give way to it from the end. */
    for (BarShape::Fields fields : { BarShape::Everything, BarShape::Sizes, BarShape::Percent }) {
        size_t text = FormatBarLine(operation, 0, total, 0, BarShape{ 0, fields }).size();
        if (text + MinBarWidth < columns)
            return BarShape{ (unsigned)std::min<size_t>(TerminalBarWidth, columns - 1 - text - BarFrame), fields };
    }
    return BarShape{};
}

std::string FormatSummary(const char* pastTense, uint64_t bytes, uint32_t blocks, uint32_t elapsedMs)
{
    return Printf("%s %" PRIu64 " bytes in %u block%s in %s (%s)", pastTense, bytes, blocks,
                  blocks == 1 ? "" : "s", FormatDuration(elapsedMs).c_str(),
                  FormatRate(bytes, elapsedMs).c_str());
}

// Starts as an empty object rather than a null value, so that an object without fields prints as
// "{}".
JsonObject::JsonObject() : object_(std::make_unique<nlohmann::ordered_json>(nlohmann::ordered_json::object())) {}

// Copies the JSON value itself, since a unique_ptr cannot be copied. Report::Emit relies on this:
// it takes its object by value, often from a chain of Add calls that return a reference.
JsonObject::JsonObject(const JsonObject& other) : object_(std::make_unique<nlohmann::ordered_json>(*other.object_)) {}

JsonObject& JsonObject::operator=(const JsonObject& other)
{
    *object_ = *other.object_;
    return *this;
}

// Defined here, where the JSON type is complete: the header only declares it forward, and
// unique_ptr cannot delete an incomplete type.
JsonObject::~JsonObject() = default;

JsonObject& JsonObject::Add(const char* key, const std::string& value)
{
    (*object_)[key] = value;
    return *this;
}

JsonObject& JsonObject::Add(const char* key, uint64_t value)
{
    (*object_)[key] = value;
    return *this;
}

JsonObject& JsonObject::Add(const char* key, int value)
{
    (*object_)[key] = value;
    return *this;
}

JsonObject& JsonObject::Add(const char* key, bool value)
{
    (*object_)[key] = value;
    return *this;
}

void AddDfuStatusJson(JsonObject& object, uint8_t status, uint8_t state)
{
    object.Add("dfu_status", (unsigned)status).Add("dfu_status_name", DfuStatusName(status))
        .Add("dfu_state", (unsigned)state).Add("dfu_state_name", DfuStateName(state));
}

std::string JsonObject::Text() const
{
    // The indent of -1 puts everything on one line, which output of one object per line needs. The
    // replace handler matters because the default one throws on text that is not UTF-8.
    return object_->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Report::Report(FILE* out, FILE* err, bool terminal, bool json, unsigned verbose, unsigned columns)
    : out_(out), err_(err), terminal_(terminal), json_(json), verbose_(verbose), columns_(columns)
{
}

Report Report::ForDevice(const std::string& label) const
{
    Report report(out_, err_, false, json_, verbose_, columns_);
    report.label_ = label;
    return report;
}

void Report::Write(FILE* stream, const std::string& line)
{
    std::string text = (label_.empty() ? "" : "[" + label_ + "] ") + line + "\n";
    WriteText(stream, text);
    fflush(stream);
}

void Report::Emit(JsonObject object)
{
    if (!json_)
        return;
    if (!label_.empty())
        object.Add("device_name", label_);
    fputs((object.Text() + "\n").c_str(), out_);
    fflush(out_);
}

/* Leaves the bar's line before another line is written under it. */
void Report::Message(const std::string& text)
{
    if (json_) {
        Emit(JsonObject().Add("event", "message").Add("text", text));
        return;
    }
    if (active_ && drawn_ && terminal_)
        fputc('\n', err_);
    // The transfer stays active, and with drawn_ cleared the next redraw starts a fresh bar below
    // this line without padding for the old one.
    Write(out_, text);
    drawn_ = false;
}

void Report::Detail(const std::string& text)
{
    if (verbose_)
        Message(text);
}

void Report::Warning(const std::string& text)
{
    if (json_) {
        Emit(JsonObject().Add("event", "warning").Add("text", text));
        return;
    }
    if (active_ && drawn_ && terminal_)
        fputc('\n', err_);
    Write(err_, "dfuload: warning: " + text);
    drawn_ = false;
}

void Report::Error(const std::string& text, int dfuStatus, int dfuState)
{
    lastError_ = text;
    if (json_) {
        JsonObject o;
        o.Add("event", "error").Add("text", text);
        if (dfuStatus >= 0 && dfuState >= 0)
            AddDfuStatusJson(o, (uint8_t)dfuStatus, (uint8_t)dfuState);
        Emit(o);
        return;
    }
    AbandonTransfer();
    Write(err_, "dfuload: " + text);
}

void Report::BeginTransfer(const char* operation, const std::string& device, uint64_t total,
                           uint32_t nowMs)
{
    active_ = true;
    operation_ = operation;
    device_ = device;
    total_ = total;
    done_ = 0;
    blocks_ = 0;
    startMs_ = nowMs_ = lastDrawMs_ = nowMs;
    bar_ = terminal_ ? BarShapeFor(operation, total, columns_) : BarShape{};
    drawing_ = bar_.width > 0;
    drawn_ = false;
    milestone_ = 0;
    if (json_)
        Emit(JsonObject().Add("event", "start").Add("operation", operation_).Add("device", device_)
                 .Add("total", total_));
    else
        DrawBar(false);
}

void Report::Advance(uint64_t done, uint32_t blocks, uint32_t nowMs)
{
    done_ = done;
    blocks_ = blocks;
    nowMs_ = nowMs;
    if (!json_ && !drawing_) {
        Milestone();
        return;
    }
    if (nowMs - lastDrawMs_ < RedrawIntervalMs && !(total_ && done == total_))
        return;
    lastDrawMs_ = nowMs;
    if (json_)
        Emit(JsonObject().Add("event", "progress").Add("operation", operation_).Add("device", device_)
                 .Add("bytes", done_).Add("total", total_).Add("blocks", blocks_)
                 .Add("elapsed_ms", (uint64_t)(nowMs_ - startMs_)));
    else
        DrawBar(false);
}

/* Without a terminal, a line at each quarter of a known total: a log keeps a few lines of a
 * transfer, not one per redraw. */
void Report::Milestone()
{
    constexpr unsigned Quarters = 4;
    if (total_ == 0)
        return;
    // For 12288 of 27136 bytes this is 1. A step from the first quarter past the third writes one
    // line, not two, since only the highest quarter reached is kept.
    unsigned reached = (unsigned)(std::min(done_, total_) * Quarters / total_);
    if (reached <= milestone_)
        return;
    milestone_ = reached;
    Write(err_, FormatProgressLine(operation_.c_str(), done_, total_, nowMs_ - startMs_, 0));
}

void Report::DrawBar(bool final)
{
    if (!drawing_ || json_)
        return;
    std::string line = FormatBarLine(operation_.c_str(), done_, total_, nowMs_ - startMs_, bar_);
    /* Pad so that a shorter line covers the one before it (no escape sequences: consoles of the
     * older Windows releases print them as text). */
    size_t width = drawn_ ? std::max(drawnWidth_, line.size()) : line.size();
    std::string text = "\r" + line + std::string(width - line.size(), ' ') + (final ? "\n" : "");
    fputs(text.c_str(), err_);
    fflush(err_);
    drawn_ = !final;
    drawnWidth_ = line.size();
}

void Report::EndTransfer(const char* pastTense, uint32_t nowMs)
{
    nowMs_ = nowMs;
    uint32_t elapsed = nowMs_ - startMs_;
    if (json_) {
        Emit(JsonObject().Add("event", "done").Add("operation", operation_).Add("device", device_)
                 .Add("bytes", done_).Add("blocks", blocks_).Add("elapsed_ms", (uint64_t)elapsed)
                 .Add("bytes_per_second", elapsed ? done_ * 1000 / elapsed : (uint64_t)0));
    } else {
        // Draws once more whatever the redraw interval, so the last counts show even if Advance
        // skipped them, as it may when the total is unknown.
        DrawBar(true);
        Write(out_, FormatSummary(pastTense, done_, blocks_, elapsed));
    }
    active_ = false;
    drawn_ = false;
}

void Report::AbandonTransfer()
{
    // Only a bar still on the screen needs its line ended. The flags cleared below make a second
    // call do nothing, so a caller may abandon a transfer that Error has already ended.
    if (active_ && drawn_ && terminal_ && !json_)
        fputc('\n', err_);
    active_ = false;
    drawn_ = false;
}

void Report::Result(const char* command, int exitCode)
{
    if (json_)
        Emit(JsonObject().Add("event", "result").Add("command", command).Add("ok", exitCode == 0)
                 .Add("exit_code", exitCode));
}

} // namespace dfuload
