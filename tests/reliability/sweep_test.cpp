// sweep_test.cpp - every failure point of the driver, one at a time, in each main scenario.
//
// A scenario runs once without faults: the verifier notes every site from which the driver
// called a routine that may fail (pool, device objects, threaded requests, system threads,
// object references, the trace file's creation), and the bus notes every request the driver sent down.  Then, for
// each site and each request in turn, the scenario runs again on a fresh stack with exactly that
// call failed (by site, so that a failing row replays), and once more without faults.  Checks:
// the faulted run ends as the fault-free run did or with the error the failure stands for
// (resources: ERROR_NO_SYSTEM_RESOURCES, a failed bus request: ERROR_GEN_FAILURE; the loader: a
// device failure), never with wrong data; the verifier finds nothing (a finding fails the test,
// a block left at the driver's unload after each run among them, and a hang is a deadlock); and
// the fault-free run after it succeeds.  Each row reports the sites it reached of the sites in
// the driver; every site is reached by some row.
#include "dfu_rig.h"
#include "reliability.h"

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>

namespace dfutest {
namespace {

// How a scenario ended: success, or the Win32 error / loader exit code / NTSTATUS it reported.
struct Outcome {
    bool     ok = true;
    uint32_t error = 0;
    bool operator==(const Outcome&) const = default;
};
Outcome Ok() { return {}; }
Outcome Failed(uint32_t error) { return {false, error}; }
Outcome Win32(bool ok) { return ok ? Ok() : Failed(GetLastError()); }

// What a bus request failed by the sweep returns.
constexpr NTSTATUS kBusFailure = STATUS_UNSUCCESSFUL;
constexpr uint32_t kLostData = 0xDA7A;     // an outcome no fault may lead to: data that came back wrong

class SweepTest;

struct Scenario {
    const char* label;
    hw::DfuMode mode = hw::DfuMode::Dfu;
    void    (*prepare)(SweepTest&) = nullptr;   // before the faults are armed (not swept)
    Outcome (*run)(SweepTest&);                 // swept
    // Errors the scenario may end with under a fault besides the fault's own (loader exit
    // codes, Plug and Play statuses).
    std::vector<uint32_t> documented = {};
};
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.label; }

// Whether the line calls a routine the verifier can fail: its name, not inside a longer name,
// then an opening parenthesis.
bool CallsFailingRoutine(const std::string& line)
{
    static const char* const kRoutines[] = {"ExAllocatePoolWithTag", "IoAllocateIrp", "IoBuildDeviceIoControlRequest",
                                            "IoCreateDevice", "PsCreateSystemThread", "ObReferenceObjectByHandle",
                                            "ZwCreateFile"};
    const auto word = [](char c) { return std::isalnum((unsigned char)c) || c == '_'; };
    for (const std::string_view name : kRoutines) {
        for (size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + 1)) {
            size_t end = at + name.size();
            if ((at > 0 && word(line[at - 1])) || (end < line.size() && word(line[end])))
                continue;
            while (end < line.size() && std::isspace((unsigned char)line[end]))
                end++;
            if (end < line.size() && line[end] == '(')
                return true;
        }
    }
    return false;
}

// The driver's sites: every call of a routine the verifier can fail, by "file:line".  The sources
// do not change while the program runs: they are read once.
const std::set<std::string>& DriverSites()
{
    static const std::set<std::string> sites = [] {
        const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(root / "driver")) {
            if (entry.path().extension() != ".cpp")
                continue;
            std::ifstream file(entry.path());
            std::string line;
            for (unsigned n = 1; std::getline(file, line); n++)
                if (CallsFailingRoutine(line))
                    found.insert("driver/" + entry.path().filename().string() + ":" + std::to_string(n));
        }
        return found;
    }();
    return sites;
}

std::set<std::string>& SitesReachedByAll()
{
    static std::set<std::string> reached;
    return reached;
}

class SweepTest : public DfuDriverTest, public ::testing::WithParamInterface<Scenario> {
public:
    SweepTest()
    {
        config.startMode = GetParam().mode;
        config.bulk = true;
        config.bulkEmptyReadZeroLength = true;
        config.transferSize = 1024;
        config.programMs = 1;
        config.eraseMs = 1;
        config.manifestMs = 1;
        options.specialPool = true;
    }

    // ---- what the scenarios use
    using DfuDriverTest::bus;
    using DfuDriverTest::config;
    using DfuDriverTest::device;
    using DfuDriverTest::DevicePath;
    using DfuDriverTest::Open;
    using DfuDriverTest::Pdo;
    using DfuDriverTest::pnp;
    using DfuDriverTest::port;
    File handle, in, out;
    Bytes configuration;

    void OpenDevice()
    {
        handle = Open();
        ASSERT_TRUE(handle.Valid());
        Reply c = Ioctl(handle.Get(), IOCTL_GET_CONFIGURATION_DESCRIPTORS, {}, 1024);
        ASSERT_TRUE(c.ok);
        configuration = c.data;
    }
    void OpenPipes()
    {
        OpenDevice();
        in = Open("IN");
        out = Open("OUT");
        ASSERT_TRUE(in.Valid() && out.Valid());
    }

    // A fresh stack on a fresh device: what one run of the scenario starts from.  The driver is
    // unloaded between two (its last device went), which checks the pool it left.
    void Fresh(bool plug = true)
    {
        handle.Close();
        in.Close();
        out.Close();
        if (bus->Device(port))
            bus->Unplug(port);
        pnp->WaitIdle();
        if (plug) {
            device = std::make_shared<hw::DfuDevice>(config);
            device->SetLogEnabled(false);
            port = bus->Plug(device, port);
            pnp->WaitIdle();
        }
    }

    enum class Fault { None, Site, BusRequest };
    struct Armed {
        Fault kind = Fault::None;
        standin::FaultSite site;
        ULONG code = 0;             // BusRequest: the control code of the request to fail
        uint32_t skip = 0;          // BusRequest: requests of that code let through before it
    };

    // One run of the scenario with the fault armed around its swept part.
    Outcome Pass(const Armed& fault)
    {
        const Scenario& s = GetParam();
        Fresh(s.prepare != nullptr || s.run != ArriveAndStart);
        if (s.prepare)
            s.prepare(*this);
        switch (fault.kind) {
        case Fault::None:
            M().SetFaults({});          // counts the sites, fails nothing
            break;
        case Fault::Site:
            M().SetFaults({.failSites = {fault.site}});
            break;
        case Fault::BusRequest:
            bus->AddRequestFault(port, {.ioControlCode = fault.code, .urbFunction = std::nullopt, .skip = fault.skip, .status = kBusFailure});
            break;
        }
        sweeping_ = true;
        Outcome o = s.run(*this);
        sweeping_ = false;
        sites_ = M().FaultSites();
        M().ClearFaults();
        bus->ClearRequestFaults(port);
        return o;
    }

    static Outcome ArriveAndStart(SweepTest& t);

protected:
    void SetUp() override
    {
        DfuDriverTest::SetUp();
        log.Detach();
    }

    void TearDown() override
    {
        handle.Close();
        in.Close();
        out.Close();
        DfuDriverTest::TearDown();
    }

    std::vector<standin::FaultSite> sites_;     // of the last run
    std::atomic<bool> sweeping_{false};         // the swept part of a run is under way
};

// ---- the scenarios

Outcome SweepTest::ArriveAndStart(SweepTest& t)
{
    t.device = std::make_shared<hw::DfuDevice>(t.config);
    t.port = t.bus->Plug(t.device, t.port);
    t.pnp->WaitIdle();
    return t.DevicePath().empty() ? Failed(0) : Ok();
}

Outcome DeviceOpen(SweepTest& t)
{
    t.handle = t.Open();
    return Win32(t.handle.Valid());
}

Outcome DownloadWithVerify(SweepTest& t)
{
    dfuload::FirmwareImage image;
    image.name = "sweep image";
    image.payload.resize(2500);
    for (size_t i = 0; i < image.payload.size(); i++)
        image.payload[i] = uint8_t(i * 7 + i / 256);
    std::string message;
    const int exit = LoaderDownloadWithVerify(t.DevicePath(), image, &message);
    if (exit != dfuload::ExitOk)
        return Failed(uint32_t(exit));
    const Bytes memory = t.device->Memory();
    return std::equal(image.payload.begin(), image.payload.end(), memory.begin()) ? Ok() : Failed(kLostData);
}

Outcome BulkWriteAndRead(SweepTest& t)
{
    Bytes data(1500);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = uint8_t(i * 13);
    Reply w = Write(t.out.Get(), data);
    if (!w.ok)
        return Failed(w.error);
    Reply r = Read(t.in.Get(), DWORD(data.size()));
    if (!r.ok)
        return Failed(r.error);
    return r.data == data ? Ok() : Failed(kLostData);
}

Outcome StopAndRestart(SweepTest& t)
{
    NTSTATUS status = t.pnp->Rebalance(t.Pdo());
    if (!NT_SUCCESS(status))
        return Failed(uint32_t(status));
    File again = t.Open();
    return Win32(again.Valid());
}

Outcome Removal(SweepTest& t)
{
    NTSTATUS status = t.pnp->Remove(t.Pdo());
    t.pnp->WaitIdle();
    return NT_SUCCESS(status) && t.DevicePath().empty() ? Ok() : Failed(uint32_t(status));
}

Outcome SurpriseRemovalWithHandlesOpen(SweepTest& t)
{
    t.bus->Unplug(t.port);
    t.pnp->WaitIdle();
    Reply r = Read(t.in.Get(), 64);         // the handles still work: they fail
    t.handle.Close();
    t.in.Close();
    t.out.Close();
    t.pnp->WaitIdle();
    return r.ok ? Failed(kLostData) : Ok();
}

void PrepareDevice(SweepTest& t) { t.OpenDevice(); }
// A device in dfuERROR: a zero-length download in dfuIDLE is refused.
void PrepareDeviceInError(SweepTest& t)
{
    t.OpenDevice();
    EXPECT_FALSE(Ioctl(t.handle.Get(), IOCTL_DFU_DNLOAD, DfuInput(t.configuration, 0), 0).ok);
}
void PreparePipes(SweepTest& t) { t.OpenPipes(); }

// One control code on an open device, with the input a loader gives it.
template <DWORD Code, int Input, DWORD OutputLength>
Outcome ControlCode(SweepTest& t)
{
    enum { None = 0, Timeout, Descriptor, Configuration, Block, Download };
    Bytes input;
    switch (Input) {
    case Timeout: input = {30}; break;
    case Descriptor: {
        DFU_DESCRIPTOR_REQUEST r{.DescriptorType = USB_STRING_DESCRIPTOR_TYPE, .Unused = {}, .Length = 255,
                                 .Index = 2, .LanguageId = 0x0409};
        input.assign((const uint8_t*)&r, (const uint8_t*)&r + sizeof r);
        break;
    }
    case Configuration: input = t.configuration; break;
    case Block: input = DfuInput(t.configuration, 0); break;
    case Download: input = DfuInput(t.configuration, 0, Bytes(64, 0x5A)); break;
    }
    Reply r = Ioctl(t.handle.Get(), Code, input, OutputLength);
    return r.ok ? Ok() : Failed(r.error);
}

#define CODE_ROW(name, code, input, out) \
    Scenario{.label = name, .prepare = PrepareDevice, .run = ControlCode<code, input, out>}
#define CODE_ROW_IN(name, mode_, prepare_, code, input, out) \
    Scenario{.label = name, .mode = mode_, .prepare = prepare_, .run = ControlCode<code, input, out>}

const Scenario kScenarios[] = {
    // Failed(0): the device did not start (AddDevice failed, or the start), its node stays without a stack.
    {.label = "arrival_and_start", .run = SweepTest::ArriveAndStart, .documented = {0}},
    {.label = "device_open", .run = DeviceOpen},
    CODE_ROW("set_read_timeout", IOCTL_SET_READ_TIMEOUT, 1, 0),
    CODE_ROW("get_device_descriptor", IOCTL_GET_DEVICE_DESCRIPTOR, 0, 18),
    CODE_ROW("get_configuration_descriptors", IOCTL_GET_CONFIGURATION_DESCRIPTORS, 0, 1024),
    CODE_ROW("get_specified_descriptor", IOCTL_GET_SPECIFIED_DESCRIPTOR, 2, 255),
    CODE_ROW("get_statuses", IOCTL_GET_STATUSES, 0, 6),
    CODE_ROW("get_frame_info", IOCTL_GET_FRAME_INFO, 0, 12),
    CODE_ROW("reset_port", IOCTL_RESET_PORT, 0, 0),
    CODE_ROW("reset_device", IOCTL_RESET_DEVICE, 0, 0),
    CODE_ROW("get_functional_descriptor", IOCTL_GETFUNCTIONNALDESCRIPTOR, 3, 10),
    CODE_ROW("get_set_configuration", IOCTL_GET_SET_CONFIGURATION, 3, 0),
    CODE_ROW_IN("dfu_detach", hw::DfuMode::Runtime, PrepareDevice, IOCTL_DFU_DETACH, 3, 0),
    CODE_ROW("dfu_dnload", IOCTL_DFU_DNLOAD, 5, 0),
    CODE_ROW("dfu_upload", IOCTL_DFU_UPLOAD, 4, 1024),
    CODE_ROW("dfu_getstatus", IOCTL_DFU_GETSTATUS, 3, 6),
    CODE_ROW_IN("dfu_clrstatus", hw::DfuMode::Dfu, PrepareDeviceInError, IOCTL_DFU_CLRSTATUS, 3, 0),
    CODE_ROW("dfu_getstate", IOCTL_DFU_GETSTATE, 3, 1),
    CODE_ROW("dfu_abort", IOCTL_DFU_ABORT, 3, 0),
    CODE_ROW("abort_com", IOCTL_ABORT_COM, 0, 0),
    {.label = "download_with_verify", .mode = hw::DfuMode::Runtime, .run = DownloadWithVerify,
     .documented = {dfuload::ExitDeviceFailed, dfuload::ExitNoDevice}},
    {.label = "bulk_write_and_read", .prepare = PreparePipes, .run = BulkWriteAndRead},
    {.label = "stop_and_restart", .prepare = PrepareDevice, .run = StopAndRestart,
     .documented = {uint32_t(STATUS_INSUFFICIENT_RESOURCES), uint32_t(STATUS_UNSUCCESSFUL), ERROR_DEVICE_NOT_CONNECTED}},
    {.label = "removal", .prepare = nullptr, .run = Removal},
    {.label = "surprise_removal_with_handles_open", .prepare = PreparePipes, .run = SurpriseRemovalWithHandlesOpen},
};

TEST_P(SweepTest, EveryFailurePointOnceInTurn)
{
    const Scenario& s = GetParam();
    std::vector<uint32_t> documented = s.documented;
    documented.push_back(ERROR_NO_SYSTEM_RESOURCES);
    documented.push_back(ERROR_GEN_FAILURE);

    // The fault-free run: what it reaches, and the bus requests it sends.
    std::vector<ULONG> requests;
    const uint64_t cookie = bus->AddObserver([&](const standin::UsbRequestEvent& e) {
        if (e.irp && e.phase == standin::UsbRequestEvent::Phase::Submit && sweeping_)
            requests.push_back(e.ioControlCode);
    });
    const Outcome clean = Pass({});
    bus->RemoveObserver(cookie);
    ASSERT_TRUE(clean.ok) << "the scenario fails without faults: " << clean.error;
    std::vector<standin::FaultSite> sites;
    for (const auto& site : sites_)
        if (site.driver == "dfudrv")
            sites.push_back(site);

    std::vector<Armed> faults;
    for (const auto& site : sites)
        faults.push_back({.kind = Fault::Site, .site = site});
    std::map<ULONG, uint32_t> seen;
    for (ULONG code : requests)
        faults.push_back({.kind = Fault::BusRequest, .site = {}, .code = code, .skip = seen[code]++});

    unsigned reported = 0;          // runs that ended with the fault's error rather than as without it
    for (const Armed& fault : faults) {
        const std::string what = fault.kind == Fault::Site ? fault.site.routine + " at " + fault.site.site
                                                           : "bus request " + std::to_string(fault.skip + 1) +
                                                                 " of code " + std::to_string(fault.code);
        SCOPED_TRACE(std::string(s.label) + ", failing " + what);
        const Outcome o = Pass(fault);
        reported += !(o == clean);
        if (!(o == clean)) {
            EXPECT_TRUE(!o.ok && std::find(documented.begin(), documented.end(), o.error) != documented.end())
                << "ended with " << (o.ok ? "success" : "error " + std::to_string(o.error))
                << " instead of " << (clean.ok ? "success" : std::to_string(clean.error)) << " or a documented error";
        }
        const Outcome again = Pass({});
        EXPECT_EQ(again, clean) << "the fault-free run after it";
        if (HasFailure())
            break;
    }

    const std::set<std::string>& all = DriverSites();
    std::set<std::string> reached;
    size_t library = 0;             // sites in the USBD library, which allocates for the driver
    for (const auto& site : sites) {
        if (site.site.rfind("driver/", 0) != 0) {
            library++;
            continue;
        }
        reached.insert(site.site);
        EXPECT_TRUE(all.count(site.site)) << site.site << " is not a call the driver's sources show";
    }
    SitesReachedByAll().insert(reached.begin(), reached.end());
    RecordProperty("sites_reached", int(reached.size()));
    RecordProperty("sites_in_driver", int(all.size()));
    RecordProperty("bus_requests", int(requests.size()));
    RecordProperty("faults_reported", int(reported));
    printf("[ sweep    ] %-36s sites %2zu/%zu (+%zu of the library), bus requests %2zu, faults %2zu, reported %2u\n",
           s.label, reached.size(), all.size(), library, requests.size(), faults.size(), reported);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SweepTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.label); });

// Every site of the driver is reached by some scenario (checked when all of them ran).
class EverySiteReached : public ::testing::Environment {
    void TearDown() override
    {
        const ::testing::TestSuite* suite = nullptr;
        for (int i = 0; i < ::testing::UnitTest::GetInstance()->total_test_suite_count(); i++) {
            const auto* s = ::testing::UnitTest::GetInstance()->GetTestSuite(i);
            if (std::string(s->name()) == "Scenarios/SweepTest")
                suite = s;
        }
        if (!suite || suite->test_to_run_count() != int(std::size(kScenarios)))
            return;
        const std::set<std::string>& all = DriverSites();
        for (const std::string& site : all)
            EXPECT_TRUE(SitesReachedByAll().count(site)) << site << " is reached by no scenario";
        printf("[ sweep    ] every scenario together: sites %zu/%zu\n", SitesReachedByAll().size(), all.size());
    }
};
const auto* const kEverySiteReached = ::testing::AddGlobalTestEnvironment(new EverySiteReached);

}  // namespace
}  // namespace dfutest
