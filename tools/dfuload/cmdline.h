/*
 * cmdline.h - the loader's command line: `dfuload [options] COMMAND [FILE]`.
 *
 * Options may stand before or after the command; the short options of the usual DFU host tools
 * (-l, -D FILE, -U FILE, -e, ...) work as aliases.  Parsing only reads the words; it neither
 * opens files nor looks for devices, so every usage error is found before anything else is done.
 *
 * Two builds share this table: the simulated one, which boots a stand-in machine, and the one for
 * real Windows, which refuses the options of the stand-in machine (exit code 2).  Both tables
 * can be built in either build, so that the Windows one is tested on Linux.
 */
#ifndef DFULOAD_CMDLINE_H
#define DFULOAD_CMDLINE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace dfuload {

/* Which program the command line is for. */
enum class Build { Simulated, Windows };
#ifdef _WIN32
constexpr Build ThisBuild = Build::Windows;
#else
constexpr Build ThisBuild = Build::Simulated;
#endif

enum class Command { None, List, Info, Download, Upload, Status, Clear, Abort, Detach, Reset, Suffix };

/* The command's word on the command line ("download"). */
const char* CommandName(Command command);

/* Largest block of a DFU download or upload: the driver sends at most 4096 bytes per request. */
constexpr unsigned MaxTransferSize = 4096;

struct LoaderOptions {
    Command command = Command::None;
    std::string file;                   /* download, upload, suffix */

    /* Which device: any combination narrows the choice. */
    bool haveId = false;
    uint16_t idVendor = 0, idProduct = 0;   /* -d VID:PID */
    std::string path;                   /* --path: the device interface path */
    std::string serial;                 /* --serial: the serial number string */
    bool all = false;                   /* --all: download to every matching device */

    bool force = false;                 /* --force: upload may replace an existing FILE */
    bool raw = false;                   /* --raw: download FILE as it is, suffix or not */
    bool resetAfter = false;            /* -R: cycle the port once the command is done */
    unsigned verbose = 0;               /* -v, once or more: more output */

    unsigned transferSize = 0;          /* -t: bytes per download block; 0 = the device's own */
    bool verify = false;                /* --verify */
    int timeoutTenths = -1;             /* --timeout: driver request time-out; -1 = leave it */
    unsigned pollLimitSeconds = 60;     /* --poll-limit: the longest bwPollTimeout waited for */
    bool json = false;                  /* --json: machine-readable output on stdout */

    /* The stand-in machine. */
    std::vector<std::string> sims;      /* --sim, once per device to plug; empty = one default */
    std::string traceFile;              /* --trace: decoded trace records; "-" = stderr */
    std::string debuggerFile;           /* --debugger: kernel-debugger lines; "-" = stderr */
    std::string captureFile;            /* --capture: the USB traffic, pcap */
    bool realtime = false;              /* --realtime: the machine's clock follows the host's */
    std::string driverFile;             /* --driver: the driver's .sys file; "" = the built-in one */

    /* suffix FILE. */
    bool suffixAdd = false, suffixRemove = false;
    uint16_t suffixVendor = 0xFFFF, suffixProduct = 0xFFFF, suffixDevice = 0xFFFF;

    bool help = false;                  /* --help: print the usage and stop */
    bool version = false;               /* --version */
};

/* Parses argv[1..argc-1] with the option table of build.  false with a one-line message for a
 * usage error (exit code 2). */
bool ParseCommandLine(int argc, const char* const* argv, LoaderOptions* options, std::string* error,
                      Build build = ThisBuild);

/* The text of --help: what the build does, its options and its exit codes. */
std::string UsageText(Build build = ThisBuild);

/* The loader's version, for --version. */
const char* LoaderVersion();

} // namespace dfuload

#endif
