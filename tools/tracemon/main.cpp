// tracemon - the trace monitor.
//
//   tracemon FILE [-f|--follow] [--grep TEXT]
//
// FILE is a trace mirror file: frames of a 4-byte little-endian length and one record as the
// trace driver received it (see tracerecord.h).  Each record is printed decoded on one line,
// "YYYY-MM-DD HH:MM:SS.mmm NAME: TEXT".  With -f the monitor waits for FILE to appear, keeps
// reading as it grows, and starts over when it is truncated (a new run); it ends on Ctrl-C.
// --grep prints only the lines that contain TEXT.
//
// Exit status: 0 when the file was read, 1 when it could not be read or is damaged, 2 for a usage
// error.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "tracerecord.h"

namespace {

constexpr auto FollowPollInterval = std::chrono::milliseconds(200);
constexpr size_t ReadChunk = 64 * 1024;

const char Usage[] = "usage: tracemon FILE [-f|--follow] [--grep TEXT]\n";

struct Options {
    std::string path;
    bool        follow = false;
    bool        grep = false;
    std::string pattern;
};

// 0: go on; otherwise the exit status.
int ParseArguments(int argc, char** argv, Options* options)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            return -1;
        } else if (arg == "-f" || arg == "--follow") {
            options->follow = true;
        } else if (arg == "--grep") {
            if (i + 1 == argc) {
                std::fprintf(stderr, "tracemon: --grep needs a TEXT\n%s", Usage);
                return 2;
            }
            options->grep = true;
            options->pattern = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "tracemon: unknown option '%s'\n%s", arg.c_str(), Usage);
            return 2;
        } else if (options->path.empty()) {
            options->path = arg;
        } else {
            std::fprintf(stderr, "tracemon: unexpected argument '%s'\n%s", arg.c_str(), Usage);
            return 2;
        }
    }
    if (options->path.empty()) {
        std::fprintf(stderr, "tracemon: no FILE given\n%s", Usage);
        return 2;
    }
    return 0;
}

class Monitor {
public:
    explicit Monitor(const Options& options) : options_(options) {}

    int Run()
    {
        std::FILE* file = Open();
        if (file == nullptr)
            return 1;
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
                std::fprintf(stderr, "tracemon: cannot open %s: %s\n", options_.path.c_str(), std::strerror(errno));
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
                offset_ += got;
                reader_.Feed(chunk.data(), got);
                if (!PrintFrames())
                    return 1;
                continue;
            }
            if (std::ferror(file)) {
                std::fprintf(stderr, "tracemon: reading %s: %s\n", options_.path.c_str(), std::strerror(errno));
                return 1;
            }
            if (!options_.follow)
                break;
            std::fflush(stdout);
            std::this_thread::sleep_for(FollowPollInterval);
            std::clearerr(file);
            if (Truncated(file)) {
                std::fprintf(stderr, "tracemon: %s was truncated; reading it from the start\n", options_.path.c_str());
                std::rewind(file);
                offset_ = 0;
                reader_.Reset();
            }
        }
        if (reader_.Buffered() != 0)
            std::fprintf(stderr, "tracemon: %s ends inside a record (%zu bytes of it)\n", options_.path.c_str(),
                         reader_.Buffered());
        return 0;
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
                std::fprintf(stderr, "tracemon: %s: record %llu: %s\n", options_.path.c_str(),
                             (unsigned long long)records_ + 1, error.c_str());
                return false;
            case tracedrv::FrameReader::Result::Frame:
                records_++;
                Print(frame);
                break;
            }
        }
    }

    void Print(const std::vector<uint8_t>& frame)
    {
        tracedrv::Record record;
        std::string error;
        if (!tracedrv::Decode(frame.data(), frame.size(), &record, &error)) {
            std::fprintf(stderr, "tracemon: record %llu: %s\n", (unsigned long long)records_, error.c_str());
            return;
        }
        std::string line = tracedrv::Format(record);
        if (options_.grep && line.find(options_.pattern) == std::string::npos)
            return;
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    }

    const Options&        options_;
    tracedrv::FrameReader reader_;
    uint64_t              offset_ = 0;      // bytes of the file read so far
    uint64_t              records_ = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    int status = ParseArguments(argc, argv, &options);
    if (status != 0)
        return status < 0 ? 0 : status;
    return Monitor(options).Run();
}
