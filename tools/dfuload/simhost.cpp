/*
 * simhost.cpp - the loader's back end on the stand-in machine.
 *
 * A run boots a machine, assembles it (the trace driver, the Plug and Play manager with the DFU
 * driver, the USB bus) and plugs one simulated DFU device per --sim.  After the command the
 * devices are unplugged (the manager then removes their stacks and unloads the driver) and the
 * machine is torn down, which checks for device objects and pool left behind.  The trace and the
 * kernel-debugger lines go where the user asked as they come, so that a long run keeps none of
 * them in memory.  A capture of the bus runs from before the first arrival to after the last
 * removal.
 */
#include "host.h"
#include "simhost.h"

#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dfufile.h"
#include "dfumachine.h"

namespace dfuload {

namespace {

/* The machine of the run under way.  One machine runs at a time in a process, and one loader
 * run at a time with it: HostStart fills this, HostStop empties it. */
struct SimMachine {
    bool up = false;
    HostSettings settings;
    standin::Machine* machine = nullptr;
    std::unique_ptr<standin::DfuMachine> parts;             /* devices in the order of --sim */
};

SimMachine Sim;

/* A hub's ports: a port number is one byte, and 0 stands for the hub itself. */
constexpr size_t MaxSimDevices = 127;
SimObserver Observer;

/* The N-th device gets serial SIM000N unless its --sim names one: devices that look alike
 * would otherwise be one device to the loader, which tells them apart by serial. */
std::string DefaultSerial(size_t index)
{
    char text[16];
    snprintf(text, sizeof text, "SIM%04u", (unsigned)(index + 1));
    return text;
}

bool ParseSims(const std::vector<std::string>& texts, std::vector<hw::DfuDeviceConfig>* configs,
               Report& report, Failure* failure)
{
    std::vector<std::string> all = texts;
    if (all.empty())
        all.push_back("");      /* one device with the simulated device's defaults */
    if (all.size() > MaxSimDevices)
        return failure->Set(ExitUsage, std::to_string(all.size()) + " --sim devices, but the machine's hub has " +
                                           std::to_string(MaxSimDevices) + " ports: give at most " +
                                           std::to_string(MaxSimDevices));
    for (const std::string& text : all) {
        hw::DfuDeviceConfig config;
        config.serial = DefaultSerial(configs->size());
        std::string problem = hw::ParseDfuDeviceConfig(text, &config);
        if (problem.empty())
            problem = hw::ValidateDfuDeviceConfig(config);
        if (!problem.empty())
            return failure->Set(ExitUsage, "--sim '" + text + "': " + problem);
        for (size_t other = 0; other < configs->size(); other++)
            if ((*configs)[other].serial == config.serial)
                report.Warning("--sim " + std::to_string(other + 1) + " and --sim " + std::to_string(configs->size() + 1) +
                               " have the same serial " + config.serial + ": the loader tells devices apart by "
                               "serial, so after a re-enumeration they look like one device");
        configs->push_back(config);
    }
    return true;
}

/* A device with state=FILE arrives as the file keeps it; without the file, as a new device. */
bool RestoreKept(hw::DfuDevice& device, Failure* failure)
{
    const std::string& file = device.Config().stateFile;
    if (file.empty() || !PathExists(file))
        return true;
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadWholeFile(file, &bytes, &error))
        return failure->Set(ExitUsage, "--sim state=" + file + ": " + error);
    hw::DfuKeptState kept;
    error = hw::DecodeKeptState(bytes, device.Config().flashSize, &kept);
    if (!error.empty())
        return failure->Set(ExitUsage, "--sim state=" + file + ": " + error);
    device.Restore(kept);
    return true;
}

/* The devices with state=FILE are written to their files as they are at the end of the run. */
bool SaveKept(Report& report)
{
    bool all = true;
    for (const auto& device : Sim.parts->Devices()) {
        const std::string& file = device->Config().stateFile;
        std::string error;
        if (!file.empty() && !WriteWholeFile(file, hw::EncodeKeptState(device->Kept()), &error)) {
            report.Error("--sim state=" + file + ": " + error);
            all = false;
        }
    }
    return all;
}

} // namespace

void HostFlushCapture()
{
    if (Sim.parts)
        Sim.parts->Bus().FlushCapture();
}

bool HostFreshDevices()
{
    for (const auto& device : Sim.parts->Devices())
        if (device->Config().stateFile.empty())
            return true;
    return false;
}

void SetSimObserver(SimObserver observer)
{
    Observer = std::move(observer);
}

bool HostStart(const HostSettings& settings, Report& report, Failure* failure)
{
    std::vector<hw::DfuDeviceConfig> configs;
    if (!ParseSims(settings.sims, &configs, report, failure))
        return false;
    if (!settings.driverFile.empty()) {
        std::string problem = standin::DfuDriverFileProblem(settings.driverFile);
        if (!problem.empty())
            return failure->Set(ExitUsage, "--driver " + settings.driverFile + ": the file cannot be loaded: " + problem);
    }

    standin::MachineOptions options;
    options.clock = settings.realtime ? standin::ClockMode::Realtime : standin::ClockMode::Virtual;
    if (settings.realtime) {
        // A person watching: the machine boots at the host's time, so the trace's time stamps
        // read as the wall clock (UTC).  Virtual runs keep the fixed boot time, for repeatable
        // records.
        constexpr int64_t kUnixEpochIn100ns = 116444736000000000LL;    // 1970-01-01 since 1601
        auto sinceUnixEpoch = std::chrono::system_clock::now().time_since_epoch();
        options.bootTime = kUnixEpochIn100ns +
            std::chrono::duration_cast<std::chrono::microseconds>(sinceUnixEpoch).count() * 10;
    }
    Sim = SimMachine();
    Sim.settings = settings;
    if (settings.debuggerOut)
        options.debuggerLine = [](std::string_view line) {
            fprintf(Sim.settings.debuggerOut, "%.*s\n", (int)line.size(), line.data());
        };
    Sim.machine = &standin::Machine::Boot(options);
    Sim.up = true;

    unsigned ports = std::max<unsigned>(standin::UsbBus::kDefaultPorts, (unsigned)configs.size());
    Sim.parts = std::make_unique<standin::DfuMachine>(*Sim.machine, ports, settings.driverFile);
    Sim.parts->Trace().WriteLinesTo(settings.traceOut);
    if (!settings.captureFile.empty() && !Sim.parts->Bus().StartCapture(settings.captureFile)) {
        std::string problem = strerror(errno);
        HostStop(report);
        return failure->Set(ExitUsage, "cannot create the capture file " + settings.captureFile +
                                           ": " + problem);
    }
    for (const hw::DfuDeviceConfig& c : configs) {
        auto device = std::make_shared<hw::DfuDevice>(c);
        if (!RestoreKept(*device, failure)) {
            HostStop(report);
            return false;
        }
        unsigned port = Sim.parts->Plug(device);
        if (c.wireFailAt != 0) {
            /* A device that stops answering: the host controller tries the transaction three
             * times, gets no handshake, and fails the request as not responding. */
            standin::UsbRequestFault fault;
            fault.urbFunction = URB_FUNCTION_CLASS_INTERFACE;
            fault.skip = c.wireFailAt - 1;
            fault.status = STATUS_UNSUCCESSFUL;
            fault.usbdStatus = USBD_STATUS_DEV_NOT_RESPONDING;
            Sim.parts->Bus().AddRequestFault(port, fault);
        }
    }
    /* The devices' stacks are built and started, and their interfaces enabled. */
    Sim.parts->WaitIdle();
    return true;
}

namespace {

/* Sets the CPUs of every host thread of the process; false if one could not be set (a thread
 * that ended meanwhile is not one). */
bool SetProcessCpus(const cpu_set_t& cpus)
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool all = true;
    while (dirent* entry = readdir(tasks)) {
        pid_t tid = (pid_t)atoi(entry->d_name);
        if (tid > 0 && sched_setaffinity(tid, sizeof cpus, &cpus) != 0 && errno != ESRCH)
            all = false;
    }
    closedir(tasks);
    return all;
}

/* On the virtual clock the machine's threads run in step: the clock moves only when every one
 * of them waits, so while the devices are flashed they take turns rather than run side by side,
 * and nearly every completion wakes a thread that waits for it.  A wake-up that crosses to
 * another (idle) CPU costs the waker and the woken many times what a switch on one CPU does, so
 * for the run every host thread stays on the CPU the caller runs on; the threads that the run
 * starts inherit it.  The CPUs the process had are restored afterwards. */
class OneCpu {
public:
    OneCpu()
    {
        int cpu = sched_getcpu();
        if (cpu < 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pinned_ = true;
        if (!SetProcessCpus(one)) {
            SetProcessCpus(saved_);
            pinned_ = false;
        }
    }
    ~OneCpu()
    {
        if (pinned_)
            SetProcessCpus(saved_);
    }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

} // namespace

void HostRunConcurrently(const std::vector<std::function<void()>>& bodies)
{
    std::optional<OneCpu> oneCpu;
    if (!Sim.settings.realtime)
        oneCpu.emplace();
    std::vector<standin::Thread> threads;
    for (size_t i = 0; i < bodies.size(); i++)
        threads.push_back(Sim.machine->StartThread("dfuload " + std::to_string(i + 1), bodies[i]));
    for (standin::Thread& t : threads)
        t.Join();
}

int HostStop(Report& report, int* captureError)
{
    if (!Sim.up)
        return ExitOk;
    if (Observer) {
        std::vector<const hw::DfuDevice*> devices;
        for (const auto& d : Sim.parts->Devices())
            devices.push_back(d.get());
        Observer(devices);
    }

    bool saved = SaveKept(report);

    /* The manager removes the stacks and unloads the driver with its last device object; the
     * driver's last trace records (and the trace file's last lines) are written as it unloads. */
    Sim.parts->UnplugAll();

    errno = 0;
    bool captured = Sim.parts->Bus().StopCapture();
    if (captureError)
        *captureError = captured ? 0 : errno ? errno : EIO;

    std::vector<standin::Finding> findings = Sim.machine->Shutdown();
    Sim.parts.reset();
    Sim = SimMachine();

    for (const standin::Finding& f : findings)
        report.Error("the stand-in platform found a fault: " + f.check + ": " + f.text);
    return !findings.empty() ? ExitPlatformFault : saved ? ExitOk : ExitDeviceFailed;
}

} // namespace dfuload
