/*
 * commands.cpp - the loader's commands, and RunLoader, which parses the command line, brings the
 * host up, runs the command and takes the host down.
 */
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "cmdline.h"
#include "dfufile.h"
#include "dfuhost.h"
#include "dfunames.h"
#include "enumerate.h"
#include "files.h"
#include "interrupt.h"
#include "host.h"
#include "loader.h"
#include "progress.h"
#include "transfer.h"

namespace dfuload {

namespace {

// The digit count is a minimum with zero padding: Hex(0x1A) gives "0x001A" and Hex(0x1A, 2) gives
// "0x1A", while a wider value is printed whole. The longest text asked for here, eight digits for
// a CRC, takes 11 bytes with prefix and terminator, so it fits the buffer.
std::string Hex(unsigned value, int digits = 4)
{
    char text[16];
    snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// Four upper-case digits without a prefix, the form in which VID:PID is written: 0x483 becomes
// "0483". Sixteen bits cannot need more than four digits, so the text fits in five bytes.
std::string Id(uint16_t value)
{
    char text[8];
    snprintf(text, sizeof text, "%04X", value);
    return text;
}

// Reports the failure together with the DFU status and state it carries, and hands back its exit
// code, so that a command can end with a single return statement.
int Fail(Report& report, const Failure& failure)
{
    report.Error(failure.message, failure.dfuStatus, failure.dfuState);
    return failure.exitCode;
}

DeviceFilter FilterFrom(const LoaderOptions& o)
{
    DeviceFilter f;
    f.haveId = o.haveId;
    f.idVendor = o.idVendor;
    f.idProduct = o.idProduct;
    f.path = o.path;
    f.serial = o.serial;
    return f;
}

TransferSettings SettingsFrom(const LoaderOptions& o)
{
    TransferSettings s;
    s.blockSize = o.transferSize;
    s.verify = o.verify;
    s.timeoutTenths = o.timeoutTenths;
    s.pollLimitMs = o.pollLimitSeconds * 1000;
    return s;
}

const char* ModeName(const DfuTarget& d) { return d.DfuMode() ? "dfu" : "runtime"; }

// list and info both build on this object, so their events start with the same keys and a change
// here shows in both. Only the event name tells them apart.
JsonObject DeviceJson(const char* event, const DfuTarget& d)
{
    JsonObject o;
    o.Add("event", event).Add("path", d.path).Add("vid", Id(d.idVendor)).Add("pid", Id(d.idProduct))
        .Add("serial", d.serial).Add("mode", ModeName(d))
        .Add("transfer_size", (unsigned)d.functional.wTransferSize)
        .Add("attributes", (unsigned)d.functional.bmAttributes)
        .Add("attribute_names", DfuAttributeNames(d.functional.bmAttributes));
    return o;
}

void AddStatusJson(JsonObject& o, const DfuStatusReport& s)
{
    AddDfuStatusJson(o, s.status, s.state);
    o.Add("poll_timeout_ms", (unsigned)s.pollTimeoutMs);
}

std::string StatusLine(const DfuStatusReport& s)
{
    return DescribeStatus(s) + ", bwPollTimeout " + std::to_string(s.pollTimeoutMs) + " ms";
}

/* list opens each device it shows: its mode, transfer size and attributes are in descriptors
 * that only the driver reads. */
int ListCommand(const DeviceFilter& filter, Report& report)
{
    std::vector<ListedDevice> devices;
    Failure failure;
    if (!SelectDevices(filter, &devices, &failure))
        return Fail(report, failure);
    int result = ExitOk;
    for (const ListedDevice& listed : devices) {
        DfuTarget d;
        if (!OpenTarget(listed.path, &d, &failure)) {
            result = ExitDeviceFailed;
            if (report.Json())
                report.Emit(JsonObject().Add("event", "device").Add("path", listed.path).Add("error", failure.message));
            else
                report.Message(listed.path + "  (cannot be read: " + failure.message + ")");
            continue;
        }
        CloseTarget(&d);
        if (report.Json()) {
            report.Emit(DeviceJson("device", d));
            continue;
        }
        char line[512];
        snprintf(line, sizeof line, "%s  %04X:%04X  %-7s  transfer %u  attrs 0x%02X %s%s%s",
                 d.path.c_str(), d.idVendor, d.idProduct, ModeName(d), d.functional.wTransferSize,
                 d.functional.bmAttributes, DfuAttributeNames(d.functional.bmAttributes).c_str(),
                 d.serial.empty() ? "" : "  serial ", d.serial.c_str());
        report.Message(line);
    }
    return result;
}

int InfoCommand(DfuTarget& d, Report& report)
{
    DfuStatusReport s;
    Failure statusFailure;
    // A device that does not answer the status request does not fail the command, because the rest
    // of the output comes from d. The text then says "not reported" with the reason, and the JSON
    // object lacks the state and status keys.
    bool haveStatus = GetStatus(d, &s, &statusFailure);
    const DFU_FUNCTIONAL_DESCRIPTOR& f = d.functional;
    if (report.Json()) {
        JsonObject o = DeviceJson("info", d);
        o.Add("bcd_device", Hex(d.bcdDevice)).Add("bcd_usb", Hex(d.bcdUSB))
            .Add("manufacturer", d.manufacturer).Add("product", d.product)
            .Add("interface", (unsigned)d.interfaceNumber).Add("alternate_setting", (unsigned)d.alternateSetting)
            .Add("interface_protocol", (unsigned)d.interfaceProtocol).Add("interface_name", d.interfaceName)
            .Add("detach_timeout_ms", (unsigned)f.wDetachTimeOut).Add("bcd_dfu", Hex(f.bcdDFUVersion));
        if (haveStatus)
            AddStatusJson(o, s);
        report.Emit(o);
        return ExitOk;
    }
    // Pads the name to 15 columns so that the values line up, and cuts a line at 511 characters.
    auto line = [&](const char* name, const std::string& value) {
        char text[512];
        snprintf(text, sizeof text, "  %-15s %s", name, value.c_str());
        report.Message(text);
    };
    report.Message(d.path);
    line("Device", Id(d.idVendor) + ":" + Id(d.idProduct) + ", release " + Hex(d.bcdDevice) +
                       ", USB " + Hex(d.bcdUSB));
    if (!d.manufacturer.empty())
        line("Manufacturer", d.manufacturer);
    if (!d.product.empty())
        line("Product", d.product);
    if (!d.serial.empty())
        line("Serial", d.serial);
    line("DFU interface", std::to_string(d.interfaceNumber) + " (alternate " +
                              std::to_string(d.alternateSetting) + "), " +
                              (d.DfuMode() ? "DFU mode" : "runtime mode") + " (protocol " +
                              std::to_string(d.interfaceProtocol) + ")" +
                              (d.interfaceName.empty() ? "" : " \"" + d.interfaceName + "\""));
    line("Attributes", Hex(f.bmAttributes, 2) + " " + DfuAttributeNames(f.bmAttributes));
    line("wDetachTimeOut", std::to_string(f.wDetachTimeOut) + " ms");
    line("wTransferSize", std::to_string(f.wTransferSize) + " bytes");
    line("bcdDFUVersion", Hex(f.bcdDFUVersion));
    line("State", haveStatus ? StatusLine(s) : "not reported (" + statusFailure.message + ")");
    return ExitOk;
}

/* status, clear, abort: the request (none for status), then the status it leaves. */
int StatusCommand(DfuTarget& d, Command command, Report& report)
{
    Failure failure;
    DfuStatusReport s;
    // Even clear and abort ask for the status first: the state decides below whether their request
    // may be sent at all.
    if (!GetStatus(d, &s, &failure))
        return Fail(report, failure);
    /* Either request is invalid where it has nothing to do, and the device would answer it with
     * a stall and dfuERROR: the loader does not send it there. */
    if (command != Command::Status && !d.DfuMode()) {
        failure.Set(ExitUsage, d.Label() + " is in runtime mode (" + DfuStateName(s.state) + "): " +
                                          CommandName(command) + " applies in DFU mode ('dfuload detach' switches it)");
        return Fail(report, failure);
    }
    // Clear is sent only in dfuERROR and abort only outside it. In dfuIDLE, for example, clear
    // sends nothing and abort is sent; in dfuERROR it is the other way round. For status, send
    // stays false.
    bool send = (command == Command::Clear && s.state == DFU_STATE_ERROR) ||
                (command == Command::Abort && s.state != DFU_STATE_ERROR);
    if (command != Command::Status && !send) {
        // Having nothing to do counts as success, so a script may issue clear without asking for
        // the state first.
        report.Message(d.Label() + ": nothing to " + CommandName(command) + " (" + StatusLine(s) + ")");
        return ExitOk;
    }
    if (send) {
        bool ok = command == Command::Clear ? ClearStatus(d, &failure) : AbortRequest(d, &failure);
        // The second GetStatus overwrites s, so the output below shows the state the request left,
        // not the one before it. If either step fails, ExplainAndRecover gets the failure before
        // it is reported and can still change it.
        if (!ok || !GetStatus(d, &s, &failure)) {
            ExplainAndRecover(d, &failure);
            return Fail(report, failure);
        }
    }
    if (report.Json()) {
        JsonObject o;
        o.Add("event", "status").Add("path", d.path);
        AddStatusJson(o, s);
        report.Emit(o);
    } else {
        report.Message(d.Label() + ": " + StatusLine(s));
    }
    return ExitOk;
}

int ResetCommand(DfuTarget& d, const TransferSettings& settings, Report& report)
{
    Failure failure;
    std::string before = d.Label();
    /* A device in DFU mode is asked for its status first: one that has just enumerated may take
     * a reset before any DFU request for the end of its enumeration, and stay where it is. */
    DfuStatusReport s;
    if (d.DfuMode())
        (void)GetStatus(d, &s, &failure);
    if (!CyclePort(d, &failure) || !FollowReenumeration(&d, false, settings, &failure))
        return Fail(report, failure);
    report.Message("Cycled the port of " + before + ": " + BackAs(d));
    return ExitOk;
}

/* The end of a command that leaves the device in DFU mode: -R resets it; without -R the user
 * hears that the device waits there and how to leave. */
int LeaveDfuMode(DfuTarget& d, const LoaderOptions& o, const TransferSettings& settings, Report& report)
{
    if (!d.Opened() || !StillConnected(d) || !d.DfuMode())
        return ExitOk;
    if (o.resetAfter)
        return ResetCommand(d, settings, report);
    report.Message(d.Label() + " stays in DFU mode; 'dfuload reset' (or -R with the command) starts its firmware");
    return ExitOk;
}

// Being in DFU mode already is success, not an error, and -R cycles the port in that case too.
int DetachCommand(DfuTarget& d, const LoaderOptions& o, const TransferSettings& settings, Report& report)
{
    Failure failure;
    if (d.DfuMode())
        report.Message(d.Label() + " is already in DFU mode");
    else if (!EnterDfuMode(&d, settings, report, &failure))
        return Fail(report, failure);
    return o.resetAfter ? ResetCommand(d, settings, report) : ExitOk;
}

int UploadCommand(DfuTarget& d, const LoaderOptions& o, ReplacementFile& output,
                  const TransferSettings& settings, Report& report)
{
    Failure failure;
    std::vector<uint8_t> data;
    if (!EnterDfuMode(&d, settings, report, &failure) || !PrepareIdle(d, report, &failure) ||
        !UploadImage(d, 0, "upload", "Uploaded", &data, report, &failure)) {
        if (failure.exitCode == ExitInterrupted)
            failure.message += "; nothing was written to " + o.file;
        return Fail(report, failure);
    }
    std::string error;
    if (!output.Commit(data, &error))
        return Fail(report, Failure{ ExitDeviceFailed, error });
    if (data.empty())
        report.Warning(d.Label() + " holds no firmware: its first upload block was empty" +
                       (HostFreshDevices() ? std::string("; each run starts a fresh simulated device, so a download "
                                                         "of an earlier run is not in it (--sim ...,state=FILE keeps "
                                                         "its memory between runs)") : ""));
    report.Message("Wrote " + std::to_string(data.size()) + " bytes to " + o.file);
    return LeaveDfuMode(d, o, settings, report);
}

int DownloadCommand(DfuTarget& d, const LoaderOptions& o, const FirmwareImage& image,
                    const TransferSettings& settings, Report& report)
{
    Failure failure;
    /* The product ID may differ between the modes, and the suffix is judged against the mode
     * the firmware is flashed in, whether the device is detached now or was before.  The vendor
     * is the same in both: a file for another vendor is refused before the detach. */
    std::string problem = ImageDeviceProblem(image, d.idVendor, d.idProduct, d.DfuMode(),
                                             d.DfuMode() ? "DFU mode" : "runtime mode");
    if (!problem.empty())
        return Fail(report, Failure{ ExitUsage, problem });
    // Must be read before EnterDfuMode, which changes the mode d reports. Read later it would
    // always be false, and the message below would lose the hint on how to leave DFU mode.
    const bool detached = !d.DfuMode();
    if (!EnterDfuMode(&d, settings, report, &failure))
        return Fail(report, failure);
    // Now judged with the IDs d holds after the switch. No block has been sent yet, so a refusal
    // here leaves the firmware as it was.
    problem = ImageDeviceProblem(image, d.idVendor, d.idProduct, true, "DFU mode");
    if (!problem.empty())
        return Fail(report, Failure{ ExitUsage, problem + (detached ? "; the device stays in DFU mode "
                                                                     "('dfuload reset' leaves it)" : "") });
    // --raw is tested first, so its message appears whether or not the file ends in a suffix; the
    // other note is for a file that simply has none.
    if (image.raw)
        report.Message("Sending " + image.name + " as it is (--raw): " + std::to_string(image.payload.size()) +
                       " bytes");
    else if (!image.hasSuffix)
        report.Message(image.name + " has no DFU suffix: sending it as a raw image");
    // DownloadImage gets d by pointer and may change it, which is why LeaveDfuMode checks the
    // connection and the mode again instead of assuming DFU mode.
    if (!PrepareIdle(d, report, &failure) || !DownloadImage(&d, image, settings, report, &failure))
        return Fail(report, failure);
    return LeaveDfuMode(d, o, settings, report);
}

/* What a command works with besides the device: the image to flash, the file to upload into. */
struct Job {
    // A Job owns nothing. It refers to locals of Run and RunLoader, which outlive DeviceCommand,
    // and with --all the concurrent devices share one Job, so whatever they reach through it must
    // bear that.
    const LoaderOptions& options;
    const FirmwareImage& image;
    ReplacementFile& output;
};

int OneDevice(DfuTarget& d, const Job& job, Report& report)
{
    const LoaderOptions& o = job.options;
    TransferSettings settings = SettingsFrom(o);
    switch (o.command) {
    case Command::Info: return InfoCommand(d, report);
    case Command::Status:
    case Command::Clear:
    case Command::Abort: return StatusCommand(d, o.command, report);
    case Command::Detach: return DetachCommand(d, o, settings, report);
    case Command::Reset: return ResetCommand(d, settings, report);
    case Command::Upload: return UploadCommand(d, o, job.output, settings, report);
    case Command::Download: return DownloadCommand(d, o, job.image, settings, report);
    // List and Suffix are dealt with before a single device is opened for a command, so they do
    // not arrive here.
    default: return ExitUsage;
    }
}

// Each entry starts with its own line break, so the list can be appended directly to a message
// that ends in a colon.
std::string Candidates(const std::vector<ListedDevice>& devices)
{
    std::string text;
    for (const ListedDevice& d : devices)
        text += "\n  " + d.path + "  " + d.Label();
    return text;
}

/* Opens the one device chosen and runs the command on it. */
int RunOnDevice(const ListedDevice& listed, const Job& job, Report& report)
{
    DfuTarget d;
    Failure failure;
    if (const char* why = Interruption())
        return Fail(report, Failure{ ExitInterrupted, std::string("interrupted (") + why + ") before " +
                                                          listed.Label() + " was opened: nothing was sent to it" });
    report.Detail("Opening " + listed.path + " (" + listed.Label() + ")");
    int code = OpenWithSettings(listed.path, SettingsFrom(job.options), &d, &failure)
                   ? OneDevice(d, job, report) : Fail(report, failure);
    CloseTarget(&d);
    return code;
}

/* Devices told apart by their serial numbers can be followed through their re-enumerations at
 * the same time; others only one after another (each is then the one new interface). */
bool DistinctSerials(const std::vector<ListedDevice>& devices)
{
    // Compares each serial number with those before it: for A, B, A the match is found at i = 2, j
    // = 0. A single empty serial number is enough for false, even if the others differ.
    for (size_t i = 0; i < devices.size(); i++) {
        if (devices[i].serial.empty())
            return false;
        for (size_t j = 0; j < i; j++)
            if (SameSerial(devices[j].serial, devices[i].serial))
                return false;
    }
    return true;
}

/* --all: every chosen device at once, one thread and one handle each, each device's lines
 * prefixed with its name; then a result line per device and a total.  The exit code is the
 * highest of the devices'. */
int AllDevices(const std::vector<ListedDevice>& devices, const Job& job, Report& report)
{
    struct Outcome {
        std::string name;
        int code = ExitOk;
        std::string error;
    };
    std::vector<Outcome> outcomes(devices.size());
    std::vector<std::function<void()>> bodies;
    for (size_t i = 0; i < devices.size(); i++) {
        outcomes[i].name = devices[i].serial.empty() ? "device " + std::to_string(i + 1) : devices[i].serial;
        bodies.push_back([&, i] {
            Report own = report.ForDevice(outcomes[i].name);
            outcomes[i].code = RunOnDevice(devices[i], job, own);
            outcomes[i].error = own.LastError();
        });
    }
    if (DistinctSerials(devices)) {
        HostRunConcurrently(bodies);
    } else {
        report.Warning("the devices have no serial numbers, or the same one: they cannot be told apart "
                       "while they re-enumerate, so they are flashed one after another");
        for (const auto& body : bodies)
            body();
    }
    int worst = ExitOk;
    unsigned failed = 0;
    for (size_t i = 0; i < devices.size(); i++) {
        const Outcome& o = outcomes[i];
        worst = std::max(worst, o.code);
        failed += o.code != ExitOk;
        std::string line = o.name + " (" + devices[i].Label() + "): " +
                           (o.code == ExitOk ? "flashed" : "failed, exit code " + std::to_string(o.code) +
                                                               (o.error.empty() ? "" : ": " + o.error));
        if (report.Json()) {
            JsonObject result;
            result.Add("event", "device_result").Add("device_name", o.name).Add("path", devices[i].path)
                .Add("ok", o.code == ExitOk).Add("exit_code", o.code);
            if (o.code != ExitOk)
                result.Add("error", o.error);
            report.Emit(result);
        } else
            report.Message(line);
    }
    report.Message(std::to_string(devices.size()) + " device" + (devices.size() == 1 ? "" : "s") + ": " +
                   std::to_string(devices.size() - failed) + " flashed, " + std::to_string(failed) + " failed");
    return worst;
}

int DeviceCommand(const Job& job, Report& report)
{
    const LoaderOptions& o = job.options;
    DeviceFilter filter = FilterFrom(o);
    if (o.command == Command::List)
        return ListCommand(filter, report);

    std::vector<ListedDevice> chosen;
    Failure failure;
    if (!SelectDevices(filter, &chosen, &failure))
        return Fail(report, failure);
    // Tested before the check for several matches, since --all is itself the choice; it takes this
    // path for a single match too.
    if (o.all)
        return AllDevices(chosen, job, report);
    /* Looking at several devices is harmless; changing one of several needs a choice. */
    bool each = o.command == Command::Info || o.command == Command::Status;
    if (chosen.size() > 1 && !each) {
        failure.Set(ExitUsage, std::to_string(chosen.size()) + " DFU devices match; choose one with -d VID:PID, "
                               "--path or --serial" + std::string(o.command == Command::Download ?
                               ", or flash each with --all" : "") + ":" + Candidates(chosen));
        return Fail(report, failure);
    }
    // Keeps the first failure but still visits the remaining devices: ExitOk, 2, 3 gives 2.
    // AllDevices differs, as it returns the highest code.
    int result = ExitOk;
    for (const ListedDevice& listed : chosen) {
        int code = RunOnDevice(listed, job, report);
        if (result == ExitOk)
            result = code;
    }
    return result;
}

/* suffix FILE: the suffix's fields, for a person or as one event. */
void ShowSuffix(const LoaderOptions& o, const std::vector<uint8_t>& file, const SuffixInspection& inspection,
                const std::string& problem, Report& report)
{
    const DfuSuffix& f = inspection.suffix;
    if (report.Json()) {
        JsonObject shown;
        shown.Add("event", "suffix").Add("file", o.file).Add("valid", inspection.verdict == SuffixVerdict::Valid)
            .Add("vid", Id(f.idVendor)).Add("pid", Id(f.idProduct)).Add("bcd_device", Hex(f.bcdDevice))
            .Add("bcd_dfu", Hex(f.bcdDFU)).Add("length", (unsigned)f.bLength).Add("crc", Hex(f.dwCRC, 8))
            .Add("firmware_bytes", (uint64_t)(file.size() - DFU_SUFFIX_LENGTH));
        if (!problem.empty())
            shown.Add("error", problem);
        report.Emit(shown);
        return;
    }
    report.Message(o.file + ": " + std::to_string(file.size() - DFU_SUFFIX_LENGTH) + " bytes of firmware and a DFU suffix");
    report.Message("  idVendor  " + Hex(f.idVendor) + (f.idVendor == DFU_SUFFIX_ANY_ID ? " (any)" : ""));
    report.Message("  idProduct " + Hex(f.idProduct) + (f.idProduct == DFU_SUFFIX_ANY_ID ? " (any)" : ""));
    report.Message("  bcdDevice " + Hex(f.bcdDevice) + (f.bcdDevice == DFU_SUFFIX_ANY_ID ? " (any)" : ""));
    report.Message("  bcdDFU    " + Hex(f.bcdDFU));
    report.Message("  dwCRC     " + Hex(f.dwCRC, 8) + (inspection.verdict == SuffixVerdict::BadCrc ? "" : " (correct)"));
}

/* suffix FILE --add */
int AddSuffix(const LoaderOptions& o, const std::vector<uint8_t>& file, const SuffixInspection& inspection,
              Report& report)
{
    if (file.empty())
        return Fail(report, Failure{ ExitUsage, o.file + " is empty: there is no firmware to add a suffix to" });
    if (inspection.verdict != SuffixVerdict::Absent)
        return Fail(report, Failure{ ExitUsage, o.file + " already ends in a DFU suffix (--remove strips it)" });
    std::vector<uint8_t> with = WithSuffix(file, o.suffixVendor, o.suffixProduct, o.suffixDevice);
    std::string error;
    if (!WriteWholeFile(o.file, with, &error))
        return Fail(report, Failure{ ExitDeviceFailed, error });
    SuffixInspection added = InspectSuffix(with);
    report.Message("Added a DFU suffix to " + o.file + ": idVendor " + Hex(o.suffixVendor) + ", idProduct " +
                   Hex(o.suffixProduct) + ", bcdDevice " + Hex(o.suffixDevice) + ", CRC " + Hex(added.suffix.dwCRC, 8));
    return ExitOk;
}

int SuffixCommand(const LoaderOptions& o, Report& report)
{
    std::vector<uint8_t> file;
    std::string error;
    if (!ReadWholeFile(o.file, &file, &error))
        return Fail(report, Failure{ ExitUsage, error });
    SuffixInspection inspection = InspectSuffix(file);
    if (o.suffixAdd)
        return AddSuffix(o, file, inspection, report);
    if (inspection.verdict == SuffixVerdict::Absent)
        return Fail(report, Failure{ ExitUsage, o.file + " has no DFU suffix" });
    std::string problem = SuffixProblem(inspection);
    if (o.suffixRemove) {
        /* A suffix whose CRC no longer fits is still 16 bytes of suffix; one of another length or
         * version is not known to be 16 bytes long, and stays. */
        if (inspection.verdict != SuffixVerdict::Valid && inspection.verdict != SuffixVerdict::BadCrc)
            return Fail(report, Failure{ ExitUsage, o.file + ": " + problem + "; not removed" });
        if (!problem.empty())
            report.Warning(o.file + ": " + problem);
        file.resize(file.size() - DFU_SUFFIX_LENGTH);
        if (!WriteWholeFile(o.file, file, &error))
            return Fail(report, Failure{ ExitDeviceFailed, error });
        report.Message("Removed the DFU suffix of " + o.file + " (" + std::to_string(file.size()) +
                       " bytes of firmware left)");
        return ExitOk;
    }
    ShowSuffix(o, file, inspection, problem, report);
    if (!problem.empty())
        return Fail(report, Failure{ ExitUsage, o.file + ": " + problem });
    return ExitOk;
}

/* A file the run writes besides the upload: the trace, the kernel-debugger lines, the capture.
 * "-" is stderr (the trace and debugger lines). */
struct RunFile {
    const char* option;
    const std::string& name;
    ReplacementFile file;

    bool Stderr() const { return name == "-"; }
    FILE* Stream() const { return name.empty() ? nullptr : Stderr() ? stderr : file.Stream(); }
};

/* An existing file is kept unless --force is given; a folder that takes no file is found out
 * before the run.  A temporary file beside it that an ended run left behind is named. */
bool CreateOutput(const std::string& name, const char* option, bool force, ReplacementFile* file,
                  Report& report, Failure* failure)
{
    struct stat info;
    if (!force && FileStatus(name, &info) && S_ISREG(info.st_mode))
        return failure->Set(ExitUsage, name + " exists: nothing was " + (*option ? "done" : "read") +
                                           " (--force replaces it)");
    for (const std::string& orphan : OrphanedTemporaryFiles(name))
        report.Warning(orphan + " was left behind by a dfuload run that ended before it could finish " + name +
                       "; nothing uses it (remove it)");
    std::string error;
    return file->Create(name, &error) || failure->Set(ExitUsage, (*option ? std::string(option) + ": " : "") + error);
}

/* The files of the run under way, for an abnormal end. */
std::vector<RunFile*>* FilesOfTheRun = nullptr;

/* The process is about to end (the machine stopped): the files go where they were asked to, as
 * far as they were written, so that the trace and capture of the fault are there to read. */
void EndFilesAbnormally()
{
    HostFlushCapture();
    std::string ignored;
    if (FilesOfTheRun)
        for (RunFile* f : *FilesOfTheRun)
            if (!f->name.empty() && !f->Stderr())
                f->file.Finish(0, &ignored);
}

/* Ends the run's files once the machine is down: each complete, or an error. */
int FinishRunFiles(std::vector<RunFile*> files, int captureError, Report& report)
{
    int result = ExitOk;
    for (RunFile* f : files) {
        if (f->name.empty() || f->Stderr())
            continue;
        std::string error;
        if (!f->file.Finish(f == files.back() ? captureError : 0, &error)) {
            report.Error(std::string(f->option) + ": " + error);
            result = ExitDeviceFailed;
        }
    }
    return result;
}

int Run(const LoaderOptions& o, Report& report)
{
    if (o.command == Command::Suffix)
        return SuffixCommand(o, report);

    /* The files are judged before the machine comes up, and so before anything touches a
     * device: bad input costs nothing, and an upload and the run's files have somewhere to go. */
    FirmwareImage image;
    ReplacementFile output;
    std::string error;
    Failure failure;
    if (o.command == Command::Download && !LoadFirmware(o.file, o.raw, &image, &error))
        return Fail(report, Failure{ ExitUsage, error });
    if (o.command == Command::Upload && !CreateOutput(o.file, "", o.force, &output, report, &failure))
        return Fail(report, failure);
    RunFile trace{ "--trace", o.traceFile, {} }, debugger{ "--debugger", o.debuggerFile, {} },
        capture{ "--capture", o.captureFile, {} };
    std::vector<RunFile*> files = { &trace, &debugger, &capture };     /* the capture last */
    for (RunFile* f : files)
        if (!f->name.empty() && !f->Stderr() && !CreateOutput(f->name, f->option, o.force, &f->file, report, &failure))
            return Fail(report, failure);
    capture.file.Release();
    FilesOfTheRun = &files;
    OnAbnormalEnd(EndFilesAbnormally);

    HostSettings host;
    host.sims = o.sims;
    host.traceOut = trace.Stream();
    host.debuggerOut = debugger.Stream();
    host.captureFile = o.captureFile.empty() ? "" : capture.file.WritePath();
    host.realtime = o.realtime;
    host.driverFile = o.driverFile;
    bool up = HostStart(host, report, &failure);
    int result = up ? DeviceCommand(Job{ o, image, output }, report) : ExitOk;
    int captureError = 0;
    int platform = up ? HostStop(report, &captureError) : ExitOk;
    OnAbnormalEnd(nullptr);
    FilesOfTheRun = nullptr;
    if (!up)
        return Fail(report, failure);
    int written = FinishRunFiles(files, captureError, report);
    /* A fault of the platform outranks what the command saw: it means the driver misbehaved. */
    return platform != ExitOk ? platform : result != ExitOk ? result : written;
}

} // namespace

int RunLoader(int argc, const char* const* argv, FILE* out, FILE* err, bool terminal, unsigned columns)
{
#ifdef SIGXFSZ
    /* A file-size limit makes a write fail (EFBIG), which the loader reports, instead of
     * killing it halfway through a file. */
    signal(SIGXFSZ, SIG_IGN);
#endif
    LoaderOptions options;
    std::string error;
    bool parsed = ParseCommandLine(argc, argv, &options, &error);
    bool json = options.json;
    for (int i = 1; !parsed && i < argc; i++)
        json = json || std::string(argv[i]) == "--json";
    Report report(out, err, terminal, json, options.verbose, columns);
    if (!parsed) {
        report.Error(error + (json ? "" : "\nTry 'dfuload --help'."));
        report.Result("none", ExitUsage);
        return ExitUsage;
    }
    if (options.help) {
        fputs(UsageText().c_str(), out);
        return ExitOk;
    }
    if (options.version) {
        fprintf(out, "dfuload %s\n", LoaderVersion());
        return ExitOk;
    }
    InterruptGuard interruptions;
    int result = Run(options, report);
    report.Result(CommandName(options.command), result);
    return result;
}

} // namespace dfuload
