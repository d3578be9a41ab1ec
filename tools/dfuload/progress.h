/*
 * progress.h - what a person or a script sees of a run: the progress bar, the one-line summary,
 * messages and errors, and the same as JSON lines for --json.
 *
 * Nothing here reads a clock: callers pass the time in milliseconds (the loader takes it from
 * GetTickCount), so formatting is the same on every platform and testable as it is.
 */
#ifndef DFULOAD_PROGRESS_H
#define DFULOAD_PROGRESS_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace dfuload {

/* Columns of the console the progress line must fit when it cannot be measured: the target
 * system's default window is 80 wide, and a line of 80 characters already wraps there. */
constexpr unsigned ConsoleColumns = 80;
/* A terminal narrower than this gets milestone lines instead of a bar. */
constexpr unsigned MinTerminalColumns = 40;

/* "512 B", "26.5 KiB", "1.50 MiB". */
std::string FormatSize(uint64_t bytes);
/* Bytes per second from a count and a time; "--" when no time has passed. */
std::string FormatRate(uint64_t bytes, uint32_t elapsedMs);
/* "0.42 s", "12.3 s", "1:05". */
std::string FormatDuration(uint32_t ms);

/*
 * One progress line, barWidth cells in the bar:
 *   "download [#########           ]  45%  12.0/26.5 KiB  63.1 KiB/s  0:01 left"
 * With barWidth 0 there is no bar.  With total 0 (an upload, whose end only the device knows)
 * there is no bar and no time left:
 *   "upload   12.0 KiB  63.1 KiB/s"
 */
std::string FormatProgressLine(const char* operation, uint64_t done, uint64_t total,
                               uint32_t elapsedMs, unsigned barWidth);

/* How a terminal shows a transfer: the bar's cells, and which fields follow the percentage. */
struct BarShape {
    enum Fields { Percent, Sizes, Everything };     /* Sizes: "12.0/26.5 KiB"; Everything: rate, time left */
    unsigned width = 0;     /* 0: no bar fits; milestone lines instead */
    Fields fields = Everything;
};

/* The line a terminal redraws: as FormatProgressLine, with every field at its widest, so that
 * the line keeps one width from the start of the transfer to its end. */
std::string FormatBarLine(const char* operation, uint64_t done, uint64_t total, uint32_t elapsedMs,
                          const BarShape& shape);

/* The widest bar (at most 30, at least 10) and the most fields with which every line of a
 * transfer of total bytes stays shorter than columns; width 0 on a terminal narrower than
 * MinTerminalColumns. */
BarShape BarShapeFor(const char* operation, uint64_t total, unsigned columns);

/* "Downloaded 27136 bytes in 7 blocks in 0.42 s (63.1 KiB/s)". */
std::string FormatSummary(const char* pastTense, uint64_t bytes, uint32_t blocks, uint32_t elapsedMs);

/* One JSON object built field by field, in that order, printed as one line.  Text that is not
 * UTF-8 (a device's string) is printed with replacement characters rather than refused.  The
 * library's header is included by progress.cpp alone: it costs every file that includes it
 * seconds of compile time. */
class JsonObject {
public:
    JsonObject();
    JsonObject(const JsonObject& other);
    JsonObject& operator=(const JsonObject& other);
    ~JsonObject();

    JsonObject& Add(const char* key, const std::string& value);
    JsonObject& Add(const char* key, const char* value) { return Add(key, std::string(value)); }
    JsonObject& Add(const char* key, uint64_t value);
    JsonObject& Add(const char* key, unsigned value) { return Add(key, (uint64_t)value); }
    JsonObject& Add(const char* key, int value);
    JsonObject& Add(const char* key, bool value);
    std::string Text() const;

private:
    std::unique_ptr<nlohmann::ordered_json> object_;
};

/* A DFU status and state, by number and by name, as every event that carries them has them. */
void AddDfuStatusJson(JsonObject& object, uint8_t status, uint8_t state);

/*
 * The run's output.  People: messages on stdout, warnings and errors on stderr, the bar on stderr
 * when it is a terminal (elsewhere a few milestone lines there), the summary on stdout.  Scripts
 * (--json): every event one JSON object on stdout; stderr stays silent.
 *
 * Every line is written with one call, so that the reports of devices served at the same time
 * (ForDevice) never mix within a line.
 */
class Report {
public:
    /* columns: the terminal's width, when terminal; 0 when it is not known. */
    Report(FILE* out, FILE* err, bool terminal, bool json, unsigned verbose = 0,
           unsigned columns = ConsoleColumns);

    /* A report for one of several devices served at once: each line starts with "[label] " (in
     * JSON a "device" field), and the bar gives way to milestone lines. */
    Report ForDevice(const std::string& label) const;

    bool Json() const { return json_; }
    FILE* Out() const { return out_; }

    void Message(const std::string& text);
    /* A message shown only with -v. */
    void Detail(const std::string& text);
    void Warning(const std::string& text);
    /* An error; dfuStatus and dfuState when the device reported them (-1 when not). */
    void Error(const std::string& text, int dfuStatus = -1, int dfuState = -1);
    /* An object of its own for --json (a listed device, a status); ignored otherwise. */
    void Emit(JsonObject object);

    /* A transfer: total 0 when the end is not known before.  Times in ms on any one clock. */
    void BeginTransfer(const char* operation, const std::string& device, uint64_t total, uint32_t nowMs);
    void Advance(uint64_t done, uint32_t blocks, uint32_t nowMs);
    /* Ends the bar and prints the summary with the given past tense ("Downloaded"). */
    void EndTransfer(const char* pastTense, uint32_t nowMs);
    /* Ends the bar after a failure, without a summary. */
    void AbandonTransfer();

    /* The text of the last error reported, for a summary. */
    const std::string& LastError() const { return lastError_; }

    /* --json: the closing object with the exit code. */
    void Result(const char* command, int exitCode);

private:
    void DrawBar(bool final);
    void Milestone();
    void Write(FILE* stream, const std::string& line);

    FILE* out_;
    FILE* err_;
    bool terminal_;
    bool json_;
    unsigned verbose_;
    unsigned columns_;
    std::string label_;         /* ForDevice: the device's label; "" for the whole run */
    std::string lastError_;

    /* The transfer under way. */
    bool active_ = false;
    std::string operation_;
    std::string device_;
    uint64_t total_ = 0;
    uint64_t done_ = 0;
    uint32_t blocks_ = 0;
    uint32_t startMs_ = 0;
    uint32_t nowMs_ = 0;
    uint32_t lastDrawMs_ = 0;
    bool drawn_ = false;
    size_t drawnWidth_ = 0;     // characters of the bar line on the terminal now
    BarShape bar_;              // how this transfer is drawn
    bool drawing_ = false;      // this transfer is drawn as a bar (else milestone lines)
    unsigned milestone_ = 0;    // quarters of the total reported so far, without a terminal
};

} // namespace dfuload

#endif
