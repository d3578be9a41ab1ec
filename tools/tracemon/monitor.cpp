// monitor.cpp - the trace monitor.
//
// FILE is a trace mirror file: frames of a 4-byte little-endian length and one record as the
// trace driver received it, an empty frame between one run and the next (tracerecord.h).  Each
// record is printed decoded on one line, "YYYY-MM-DD HH:MM:SS.mmm NAME: TEXT", and each separator
// as a line of its own that no record's line can be.  With -f the monitor waits for FILE to
// appear, keeps reading as it grows, and starts over when it is truncated; it ends on Ctrl-C.
#include "tracemon/monitor.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "tracerecord.h"

namespace tracemon {

namespace {

constexpr auto FollowPollInterval = std::chrono::milliseconds(200);
constexpr size_t ReadChunk = 64 * 1024;
constexpr size_t HeadKept = 64;      // the file's first bytes, to tell what a damaged file holds

const char Usage[] = "usage: tracemon FILE [-f|--follow] [--grep TEXT]\n"
                     "       tracemon -h|--help | -V|--version\n";

const char Help[] =
    "\n"
    "Prints the trace records in FILE, a trace mirror file, one line each:\n"
    "  YYYY-MM-DD HH:MM:SS.mmm NAME: TEXT\n"
    "the record's time stamp (the machine's clock, UTC), the name the driver gives itself on the\n"
    "trace channel, and the message.\n"
    "\n"
    "A run writes a mirror file as it goes when DFU_TRACE_MIRROR names one:\n"
    "  DFU_TRACE_MIRROR=trace.bin dfuload download fw.dfu\n"
    "Every run appends to the file; a line \"---- run N ----\" shows where the N-th run in it\n"
    "begins.  The text that 'dfuload --trace FILE' writes is already decoded: read it as it is.\n"
    "\n"
    "Options:\n"
    "  -f, --follow     wait for FILE to appear, print each record as it is written, and read the\n"
    "                   file again from the start when it is truncated; ends on Ctrl-C\n"
    "  --grep TEXT      print only the records whose line contains TEXT\n"
    "  -h, --help       this help\n"
    "  -V, --version    the monitor's version\n"
    "\n"
    "Exit status: 0 the file was read; 1 it cannot be read, is damaged, or is no mirror file;\n"
    "2 a usage error.\n";

struct Options {
    std::string path;
    bool        follow = false;
    bool        grep = false;
    std::string pattern;
};

// -1: done (help or version printed); 0: go on; otherwise the exit status.
int ParseArguments(int argc, char** argv, Options* options, std::FILE* out, std::FILE* err)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fprintf(out, "%s%s", Usage, Help);
            return -1;
        } else if (arg == "-V" || arg == "--version") {
            std::fprintf(out, "tracemon %s\n", Version());
            return -1;
        } else if (arg == "-f" || arg == "--follow") {
            options->follow = true;
        } else if (arg == "--grep") {
            if (i + 1 == argc) {
                std::fprintf(err, "tracemon: --grep needs a TEXT\n%s", Usage);
                return ExitUsage;
            }
            options->grep = true;
            options->pattern = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(err, "tracemon: unknown option '%s'\n%s", arg.c_str(), Usage);
            return ExitUsage;
        } else if (options->path.empty()) {
            options->path = arg;
        } else {
            std::fprintf(err, "tracemon: unexpected argument '%s'\n%s", arg.c_str(), Usage);
            return ExitUsage;
        }
    }
    if (options->path.empty()) {
        std::fprintf(err, "tracemon: no FILE given\n%s", Usage);
        return ExitUsage;
    }
    return 0;
}

// What a file that is no mirror file holds, when it is text; "" otherwise.  Any text of four
// characters or more fails as a mirror file at once: its first four bytes read as a frame
// length larger than any record.
std::string DescribeText(const std::vector<uint8_t>& head)
{
    if (head.empty())
        return "";
    // Control characters and bytes that UTF-8 never uses are not text.
    for (uint8_t c : head)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F || c == 0xC0 || c == 0xC1 || c >= 0xF5)
            return "";
    static const std::regex TraceLine("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ");
    std::string text(head.begin(), head.end());
    if (std::regex_search(text, TraceLine))
        return "decoded trace lines, as 'dfuload --trace FILE' writes them, which read as they are "
               "(cat, less, grep)";
    return "text";
}

class Monitor {
public:
    Monitor(const Options& options, std::FILE* out, std::FILE* err) : options_(options), out_(out), err_(err) {}

    int Run()
    {
        std::FILE* file = Open();
        if (file == nullptr)
            return ExitBadFile;
        int status = Read(file);
        std::fclose(file);
        return status;
    }

private:
    std::FILE* Open()
    {
        for (;;) {
            if (std::FILE* file = std::fopen(options_.path.c_str(), "rb"))
                return file;
            if (!options_.follow) {
                std::fprintf(err_, "tracemon: cannot open %s: %s\n", options_.path.c_str(), std::strerror(errno));
                return nullptr;
            }
            std::this_thread::sleep_for(FollowPollInterval);
        }
    }

    int Read(std::FILE* file)
    {
        std::vector<uint8_t> chunk(ReadChunk);
        for (;;) {
            size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
            if (got > 0) {
                if (head_.size() < HeadKept)
                    head_.insert(head_.end(), chunk.begin(), chunk.begin() + std::min(got, HeadKept - head_.size()));
                offset_ += got;
                reader_.Feed(chunk.data(), got);
                if (!PrintFrames())
                    return ExitBadFile;
                continue;
            }
            if (std::ferror(file)) {
                std::fprintf(err_, "tracemon: reading %s: %s\n", options_.path.c_str(), std::strerror(errno));
                return ExitBadFile;
            }
            if (!options_.follow)
                break;
            std::fflush(out_);
            std::this_thread::sleep_for(FollowPollInterval);
            std::clearerr(file);
            if (Truncated(file)) {
                std::fprintf(err_, "tracemon: %s was truncated; reading it from the start\n", options_.path.c_str());
                std::rewind(file);
                offset_ = 0;
                records_ = 0;
                runs_ = 1;
                head_.clear();
                reader_.Reset();
            }
        }
        if (reader_.Buffered() != 0)
            std::fprintf(err_, "tracemon: %s ends inside a record (%zu bytes of it)\n", options_.path.c_str(),
                         reader_.Buffered());
        return ExitOk;
    }

    bool Truncated(std::FILE* file) const
    {
        struct stat info;
        return fstat(fileno(file), &info) == 0 && (uint64_t)info.st_size < offset_;
    }

    // False when the file is damaged beyond the next frame.
    bool PrintFrames()
    {
        std::vector<uint8_t> frame;
        std::string error;
        for (;;) {
            switch (reader_.Next(&frame, &error)) {
            case tracedrv::FrameReader::Result::NeedMore:
                return true;
            case tracedrv::FrameReader::Result::Corrupt:
                ReportDamage(error);
                return false;
            case tracedrv::FrameReader::Result::Frame:
                if (tracedrv::IsRunSeparator(frame)) {
                    std::fprintf(out_, "---- run %llu ----\n", (unsigned long long)++runs_);
                } else {
                    records_++;
                    Print(frame);
                }
                break;
            }
        }
    }

    void ReportDamage(const std::string& error)
    {
        std::string text = records_ == 0 && runs_ == 1 ? DescribeText(head_) : "";
        if (!text.empty()) {
            std::fprintf(err_,
                         "tracemon: %s is no trace mirror file: it holds %s.\n"
                         "tracemon reads the file a run mirrors its records to when DFU_TRACE_MIRROR names it:\n"
                         "  DFU_TRACE_MIRROR=trace.bin dfuload ...   then   tracemon trace.bin\n",
                         options_.path.c_str(), text.c_str());
            return;
        }
        std::fprintf(err_, "tracemon: %s: record %llu: %s\n", options_.path.c_str(),
                     (unsigned long long)records_ + 1, error.c_str());
    }

    void Print(const std::vector<uint8_t>& frame)
    {
        tracedrv::Record record;
        std::string error;
        if (!tracedrv::Decode(frame.data(), frame.size(), &record, &error)) {
            std::fprintf(err_, "tracemon: record %llu: %s\n", (unsigned long long)records_, error.c_str());
            return;
        }
        std::string line = tracedrv::Format(record);
        if (options_.grep && line.find(options_.pattern) == std::string::npos)
            return;
        std::fputs(line.c_str(), out_);
        std::fputc('\n', out_);
    }

    const Options&        options_;
    std::FILE*            out_;
    std::FILE*            err_;
    tracedrv::FrameReader reader_;
    std::vector<uint8_t>  head_;            // the file's first HeadKept bytes
    uint64_t              offset_ = 0;      // bytes of the file read so far
    uint64_t              records_ = 0;
    uint64_t              runs_ = 1;        // the run whose records are being read
};

}  // namespace

const char* Version()
{
    return "1.0.0";
}

int Run(int argc, char** argv, std::FILE* out, std::FILE* err)
{
    Options options;
    int status = ParseArguments(argc, argv, &options, out, err);
    if (status != 0)
        return status < 0 ? ExitOk : status;
    return Monitor(options, out, err).Run();
}

}  // namespace tracemon
