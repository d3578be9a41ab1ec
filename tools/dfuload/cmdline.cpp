/*
 * cmdline.cpp - parsing the loader's command line, and its --help.
 */
#include "cmdline.h"

#include <stdlib.h>
#include <string.h>

namespace dfuload {

namespace {

struct CommandWord {
    Command command;
    const char* word;
    bool needsFile;
};

const CommandWord Commands[] = {
    { Command::List, "list", false },
    { Command::Info, "info", false },
    { Command::Download, "download", true },
    { Command::Upload, "upload", true },
    { Command::Status, "status", false },
    { Command::Clear, "clear", false },
    { Command::Abort, "abort", false },
    { Command::Detach, "detach", false },
    { Command::Reset, "reset", false },
    { Command::Suffix, "suffix", true },
};

/* The driver's request time-out is one byte of tenths of a second. */
constexpr unsigned MaxTimeoutTenths = 255;

const CommandWord* FindCommand(const std::string& word)
{
    for (const CommandWord& c : Commands)
        if (word == c.word)
            return &c;
    return nullptr;
}

/* 1 to 4 hexadecimal digits, with or without 0x. */
bool ParseHex16(const std::string& text, uint16_t* value)
{
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    if (digits.empty() || digits.size() > 4)
        return false;
    unsigned v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * 16 + (unsigned)d;
    }
    *value = (uint16_t)v;
    return true;
}

/* A decimal number (or 0x-hexadecimal) from min to max. */
bool ParseNumber(const std::string& text, unsigned long min, unsigned long max, unsigned long* value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    char* end = nullptr;
    unsigned long v = strtoul(text.c_str(), &end, 0);
    if (*end != '\0' || v < min || v > max)
        return false;
    *value = v;
    return true;
}

bool ParseVidPid(const std::string& text, uint16_t* vid, uint16_t* pid)
{
    size_t colon = text.find(':');
    return colon != std::string::npos && ParseHex16(text.substr(0, colon), vid) &&
           ParseHex16(text.substr(colon + 1), pid);
}

enum class Opt {
    Device, Path, Serial, All, Transfer, Verify, Timeout, Json, Sim, Trace, Debugger, Capture,
    Realtime, Driver, Add, Remove, Vid, Pid, BcdDevice, Help, Version,
};

struct OptionEntry {
    Opt opt;
    char shortName;                 /* 0 when there is none */
    const char* longName;           /* nullptr when there is none */
    bool takesValue;
};

const OptionEntry Options[] = {
    { Opt::Device, 'd', nullptr, true },
    { Opt::Path, 0, "path", true },
    { Opt::Serial, 0, "serial", true },
    { Opt::All, 0, "all", false },
    { Opt::Transfer, 't', "transfer-size", true },
    { Opt::Verify, 0, "verify", false },
    { Opt::Timeout, 0, "timeout", true },
    { Opt::Json, 0, "json", false },
    { Opt::Sim, 0, "sim", true },
    { Opt::Trace, 0, "trace", true },
    { Opt::Debugger, 0, "debugger", true },
    { Opt::Capture, 0, "capture", true },
    { Opt::Realtime, 0, "realtime", false },
    { Opt::Driver, 0, "driver", true },
    { Opt::Add, 0, "add", false },
    { Opt::Remove, 0, "remove", false },
    { Opt::Vid, 0, "vid", true },
    { Opt::Pid, 0, "pid", true },
    { Opt::BcdDevice, 0, "device", true },
    { Opt::Help, 'h', "help", false },
    { Opt::Version, 0, "version", false },
};

const OptionEntry* FindLong(const std::string& name)
{
    for (const OptionEntry& o : Options)
        if (o.longName && name == o.longName)
            return &o;
    return nullptr;
}

const OptionEntry* FindShort(char name)
{
    for (const OptionEntry& o : Options)
        if (o.shortName == name)
            return &o;
    return nullptr;
}

/* Applies one option with its value; false with a message for a bad value. */
bool ApplyOption(const OptionEntry& option, const std::string& shown, const std::string& value,
                 LoaderOptions* o, std::string* error)
{
    unsigned long n = 0;
    uint16_t id = 0;
    if (option.takesValue && value.empty()) {
        *error = "option " + shown + " needs a value";
        return false;
    }
    switch (option.opt) {
    case Opt::Device:
        if (!ParseVidPid(value, &o->idVendor, &o->idProduct)) {
            *error = shown + " wants VID:PID in hexadecimal, for example 6666:ffff; got '" + value + "'";
            return false;
        }
        o->haveId = true;
        return true;
    case Opt::Path: o->path = value; break;
    case Opt::Serial: o->serial = value; return true;
    case Opt::All: o->all = true; return true;
    case Opt::Transfer:
        if (!ParseNumber(value, 1, MaxTransferSize, &n)) {
            *error = shown + ": the transfer size is 1 to " + std::to_string(MaxTransferSize) +
                     " bytes; got '" + value + "'";
            return false;
        }
        o->transferSize = (unsigned)n;
        return true;
    case Opt::Verify: o->verify = true; return true;
    case Opt::Timeout:
        if (!ParseNumber(value, 1, MaxTimeoutTenths, &n)) {
            *error = shown + ": the time-out is 1 to " + std::to_string(MaxTimeoutTenths) +
                     " tenths of a second; got '" + value + "'";
            return false;
        }
        o->timeoutTenths = (int)n;
        return true;
    case Opt::Json: o->json = true; return true;
    case Opt::Sim: o->sims.push_back(value); break;
    case Opt::Trace: o->traceFile = value; break;
    case Opt::Debugger: o->debuggerFile = value; break;
    case Opt::Capture: o->captureFile = value; break;
    case Opt::Realtime: o->realtime = true; return true;
    case Opt::Driver: o->driverFile = value; break;
    case Opt::Add: o->suffixAdd = true; return true;
    case Opt::Remove: o->suffixRemove = true; return true;
    case Opt::Vid:
    case Opt::Pid:
    case Opt::BcdDevice:
        if (!ParseHex16(value, &id)) {
            *error = shown + " wants a 16-bit hexadecimal value, for example 6666; got '" + value + "'";
            return false;
        }
        (option.opt == Opt::Vid ? o->suffixVendor : option.opt == Opt::Pid ? o->suffixProduct
                                                                        : o->suffixDevice) = id;
        return true;
    case Opt::Help: o->help = true; return true;
    case Opt::Version: o->version = true; return true;
    }
    return true;
}

/* Options that make sense only with some commands: a mistake there is a usage error. */
bool CheckCombination(const LoaderOptions& o, bool suffixFieldGiven, std::string* error)
{
    const bool download = o.command == Command::Download;
    const bool suffix = o.command == Command::Suffix;
    if (o.verify && !download)
        *error = "--verify goes with download";
    else if (o.all && !download)
        *error = "--all goes with download";
    else if (o.transferSize && !download)
        *error = "-t goes with download (uploads come in the device's own transfer size)";
    else if ((o.suffixAdd || o.suffixRemove) && !suffix)
        *error = "--add and --remove go with suffix FILE";
    else if (o.suffixAdd && o.suffixRemove)
        *error = "--add and --remove exclude each other";
    else if (suffixFieldGiven && !o.suffixAdd)
        *error = "--vid, --pid and --device go with suffix FILE --add";
    else
        return true;
    return false;
}

} // namespace

const char* CommandName(Command command)
{
    for (const CommandWord& c : Commands)
        if (c.command == command)
            return c.word;
    return "none";
}

bool ParseCommandLine(int argc, const char* const* argv, LoaderOptions* options, std::string* error)
{
    LoaderOptions o;
    std::vector<std::string> words;
    bool suffixFieldGiven = false;
    bool optionsEnded = false;

    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionEntry* option;
        std::string shown, value;
        bool haveValue = false;
        if (arg[1] == '-') {
            size_t eq = arg.find('=');
            shown = arg.substr(0, eq);
            option = FindLong(shown.substr(2));
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                haveValue = true;
            }
        } else {
            shown = arg.substr(0, 2);
            option = FindShort(arg[1]);
            if (arg.size() > 2) {
                value = arg.substr(2);
                haveValue = true;
            }
        }
        if (!option) {
            *error = "unknown option '" + shown + "'";
            return false;
        }
        if (option->takesValue && !haveValue) {
            if (i + 1 >= argc) {
                *error = "option " + shown + " needs a value";
                return false;
            }
            value = argv[++i];
        } else if (!option->takesValue && haveValue) {
            *error = "option " + shown + " takes no value";
            return false;
        }
        if (option->opt == Opt::Vid || option->opt == Opt::Pid || option->opt == Opt::BcdDevice)
            suffixFieldGiven = true;
        if (!ApplyOption(*option, shown, value, &o, error))
            return false;
    }

    if (o.help || o.version) {
        *options = o;
        return true;
    }
    if (words.empty()) {
        *error = "no command given";
        return false;
    }
    const CommandWord* command = FindCommand(words[0]);
    if (!command) {
        *error = "unknown command '" + words[0] + "'";
        return false;
    }
    o.command = command->command;
    size_t expected = command->needsFile ? 2 : 1;
    if (words.size() < expected) {
        *error = std::string(command->word) + " needs a FILE";
        return false;
    }
    if (words.size() > expected) {
        *error = "unexpected argument '" + words[expected] + "' after " + command->word;
        return false;
    }
    if (command->needsFile)
        o.file = words[1];
    if (!CheckCombination(o, suffixFieldGiven, error))
        return false;
    *options = o;
    return true;
}

const char* LoaderVersion()
{
    return "1.0.0";
}

const char* UsageText()
{
    return
"Usage: dfuload [options] COMMAND [FILE]\n"
"\n"
"Flashes, reads and inspects USB DFU devices through the DFU driver.\n"
"\n"
"Commands:\n"
"  list              each DFU interface: path, VID:PID, runtime or DFU mode, transfer size,\n"
"                    attributes\n"
"  info              device and DFU functional descriptors, DFU state and status\n"
"  download FILE     write FILE into the device (a raw image, or one with a DFU suffix)\n"
"  upload FILE       read the device's firmware into FILE, up to the first short block\n"
"  status            DFU state and status (DFU_GETSTATUS)\n"
"  clear             clear an error status (DFU_CLRSTATUS)\n"
"  abort             return to dfuIDLE (DFU_ABORT)\n"
"  detach            switch a device in runtime mode to DFU mode and wait for it\n"
"  reset             cycle the device's port (the device re-enumerates)\n"
"  suffix FILE       show and check FILE's DFU suffix\n"
"  suffix FILE --add [--vid V] [--pid P] [--device D]\n"
"                    append a DFU 1.1 suffix (each field 0xFFFF, matching any device,\n"
"                    unless given; bcdDFU 0x0100)\n"
"  suffix FILE --remove\n"
"                    strip the suffix\n"
"\n"
"Choosing the device (when several are attached; given together they narrow the choice):\n"
"  -d VID:PID        vendor and product ID, hexadecimal (e.g. -d 6666:ffff)\n"
"  --path PATH       the device interface path that 'list' shows\n"
"  --serial SERIAL   the serial number string\n"
"  --all             download: flash each matching device in turn\n"
"\n"
"Transfer:\n"
"  -t, --transfer-size SIZE\n"
"                    download block size in bytes, 1 to 4096 (default: the device's\n"
"                    wTransferSize, at most 4096); uploads always use the device's size\n"
"  --verify          after a download, upload the firmware and compare it byte for byte\n"
"  --timeout TENTHS  the driver's time-out of each request to the device, in tenths of a\n"
"                    second, 1 to 255 (the driver's default: 50); a request that hangs\n"
"                    ends after TENTHS + 1 tenths\n"
"\n"
"Output:\n"
"  --json            machine-readable output on stdout, one JSON object per line: progress\n"
"                    events while transferring, then a result object with the exit code\n"
"  -h, --help        this text\n"
"  --version         the loader's version\n"
"\n"
"The stand-in machine (each run boots it, loads the trace driver and the DFU driver, plugs\n"
"the simulated devices, does the job, unplugs them, unloads and checks the pool):\n"
"  --sim KEY=VALUE,...\n"
"                    the simulated DFU device to plug; given more than once, it plugs\n"
"                    several.  Keys: vid, pid (hexadecimal), flash (memory size, K suffix\n"
"                    allowed), transfer (wTransferSize), attrs (bmAttributes), poll\n"
"                    (bwPollTimeout in ms), mode (runtime|dfu), serial, and the faults\n"
"                    stall-at=N (stall the N-th DFU request) and hang-at=N (never answer\n"
"                    it).  Also: dfupid (the product ID in DFU mode), detach\n"
"                    (wDetachTimeOut, ms), image (bytes of firmware already in memory),\n"
"                    firmware=valid|invalid, speed=full|high, short-at=N:K, delay-at=N:MS.\n"
"                    Default: one device with the simulated device's defaults (6666:D0F0,\n"
"                    runtime mode, 64K of flash, 1024-byte transfers).\n"
"  --trace FILE      write the trace driver's records, decoded, one per line as\n"
"                    'YYYY-MM-DD HH:MM:SS.mmm NAME: TEXT' ('-' for stderr)\n"
"  --debugger FILE   write the kernel-debugger lines ('-' for stderr)\n"
"  --capture FILE    write the USB traffic of the run as a pcap file that Wireshark and\n"
"                    tshark decode (every request to the bus, at submit and completion)\n"
"  --realtime        run the machine's clock in step with the host's clock, so that a\n"
"                    person sees the transfer as it goes (default: virtual time, in which\n"
"                    the machine's waits take no time on the host; times and rates shown\n"
"                    are the machine's)\n"
"  --driver FILE     load the driver from FILE, a .sys built for the real platform (as\n"
"                    ./run windows builds it), instead of the driver built into dfuload\n"
"\n"
"Files: a DFU suffix, when present, is checked before anything is sent: its CRC-32, its\n"
"version, and its vendor and product IDs against the device's (0xFFFF matches any).\n"
"\n"
"Exit codes:\n"
"  0  success\n"
"  1  the device refused a request or failed (the message names its DFU status and state)\n"
"  2  usage error or bad input (a missing, empty or damaged file, a file for another device)\n"
"  3  no device, or none that matches\n"
"  4  the stand-in platform found a fault (a verifier check, pool left after unload)\n";
}

} // namespace dfuload
