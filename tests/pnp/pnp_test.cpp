// The driver's Plug and Play, power and resource handling, driven by the stand-in's Plug and Play
// manager and power manager over a device of the tests' bus: the device states and the requests
// that move them, the drain of requests in progress, the resources of a start, the capabilities
// and device-text queries, power and WMI pass-through, surprise removal with handles open, and
// the driver's unload after its last device.
#include "pnptest.h"

#include "dfudrv.h"

#include "testbus.h"

using standin::PnpDeviceState;
using standin::PnpResources;
using standin::PnpStep;
using namespace pnptest;

namespace {

constexpr const char16_t* kHardwareId = u"ROOT\\DFUTEST";
// A read longer than the longest transfer the driver carries out (32 KiB).
constexpr size_t kLongerThanAnyTransfer = 0x8000 + 1;

class DevicePnp : public PnpMachineTest {
protected:
    void SetUp() override
    {
        PnpMachineTest::SetUp();
        Pnp().AddDriver(kHardwareId, standin::kDfuDriverName, standin::DfuDriverEntry());
        bus_ = std::make_unique<testbus::Bus>(M());
    }

    // A device arrives on the bus; the manager builds and starts its stack.
    testbus::Pdo& Plug()
    {
        testbus::Pdo& pdo = bus_->Add(kHardwareId);
        bus_->Report();
        Pnp().WaitIdle();
        return pdo;
    }

    void Unplug(testbus::Pdo& pdo)
    {
        bus_->Unplug(pdo);
        Pnp().WaitIdle();
        EXPECT_FALSE(Pnp().Device(pdo.device)) << "the node is still there";
    }

    PDEVICE_OBJECT Fdo(testbus::Pdo& pdo)
    {
        auto info = Pnp().Device(pdo.device);
        return info ? info->fdo : nullptr;
    }

    PDFU_DEVICE_EXTENSION Dx(testbus::Pdo& pdo)
    {
        PDEVICE_OBJECT fdo = Fdo(pdo);
        return fdo != nullptr ? static_cast<PDFU_DEVICE_EXTENSION>(fdo->DeviceExtension) : nullptr;
    }

    // Whether the device takes new I/O, as a program sees it: a control code on the open handle
    // (without one, a new open) and a read the driver refuses for its length alone, before the
    // bus sees it.  A device that does not is not connected for the open and the control code and
    // refuses the read as delete-pending.
    bool AcceptsIo(testbus::Pdo& pdo, HANDLE open)
    {
        HANDLE handle = open != INVALID_HANDLE_VALUE ? open : Open(pdo.device);
        if (handle == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_DEVICE_NOT_CONNECTED));
            return false;
        }
        const bool control = SetTimeout(handle);
        const DWORD controlError = GetLastError();
        std::vector<UCHAR> buffer(kLongerThanAnyTransfer);
        DWORD read = 0;
        EXPECT_FALSE(ReadFile(handle, buffer.data(), DWORD(buffer.size()), &read, nullptr));
        const DWORD readError = GetLastError();
        if (open == INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(handle));
        }
        if (control) {
            EXPECT_EQ(readError, DWORD(ERROR_INVALID_PARAMETER));
            return true;
        }
        EXPECT_EQ(controlError, DWORD(ERROR_DEVICE_NOT_CONNECTED));
        EXPECT_EQ(readError, DWORD(ERROR_ACCESS_DENIED));
        return false;
    }

    NTSTATUS Step(testbus::Pdo& pdo, PnpStep step) { return Pnp().Request(pdo.device, step).Status; }

    // A system-control (WMI) request, as the WMI service sends one to the top of the stack.
    IO_STATUS_BLOCK SendWmi(testbus::Pdo& pdo, UCHAR minor)
    {
        return standin::io::SendSynchronousRequest(pdo.device, STATUS_NOT_SUPPORTED, [&](PIO_STACK_LOCATION s) {
            s->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
            s->MinorFunction = minor;
        });
    }

    bool Saw(const testbus::Pdo& pdo, UCHAR minor) const
    {
        return std::find(pdo.pnpSeen.begin(), pdo.pnpSeen.end(), minor) != pdo.pnpSeen.end();
    }

    std::unique_ptr<testbus::Bus> bus_;
};

// Each row starts from a device that arrived and started, brings it into the row's state, sends
// the row's request and looks at the device after it as the manager and a program see it (the
// device object of a removal is kept readable by a reference of the test).
TEST_F(DevicePnp, StateTable)
{
    enum class Before { Started, QueryStopped, Stopped, QueryRemoved, HandleOpen };
    enum class Fault { None, LowerFailsStart, TwoPorts };
    enum class Iface { Enabled, Disabled };
    struct Row {
        const char* label;
        Before before;
        Fault fault = Fault::None;
        UCHAR minor;
        NTSTATUS status = STATUS_SUCCESS;
        bool accepts = false;   // the device takes new I/O after the request
        Iface iface = Iface::Enabled;
        bool passedDown = true; // the PDO saw the request
        bool deleted = false;   // the device object is gone
        bool drained = false;   // "All pending I/O completed" written
    };
    const UCHAR kOther = IRP_MN_QUERY_PNP_DEVICE_STATE;
    const Row rows[] = {
        {.label = "start after a stop", .before = Before::Stopped, .minor = IRP_MN_START_DEVICE, .accepts = true},
        {.label = "start the lower drivers fail", .before = Before::Stopped, .fault = Fault::LowerFailsStart,
         .minor = IRP_MN_START_DEVICE, .status = STATUS_DEVICE_NOT_READY},
        {.label = "start StartDevice fails", .before = Before::Stopped, .fault = Fault::TwoPorts,
         .minor = IRP_MN_START_DEVICE, .status = STATUS_DEVICE_CONFIGURATION_ERROR},
        {.label = "query-stop", .before = Before::Started, .minor = IRP_MN_QUERY_STOP_DEVICE},
        {.label = "query-stop with a handle open", .before = Before::HandleOpen, .minor = IRP_MN_QUERY_STOP_DEVICE},
        {.label = "cancel-stop", .before = Before::QueryStopped, .minor = IRP_MN_CANCEL_STOP_DEVICE, .accepts = true},
        {.label = "stop of a started device", .before = Before::QueryStopped, .minor = IRP_MN_STOP_DEVICE,
         .drained = true},
        {.label = "stop of a device not started", .before = Before::Stopped, .minor = IRP_MN_STOP_DEVICE},
        {.label = "query-remove with a handle open", .before = Before::HandleOpen, .minor = IRP_MN_QUERY_REMOVE_DEVICE,
         .status = STATUS_UNSUCCESSFUL, .accepts = true, .passedDown = false},
        {.label = "query-remove", .before = Before::Started, .minor = IRP_MN_QUERY_REMOVE_DEVICE},
        {.label = "cancel-remove", .before = Before::QueryRemoved, .minor = IRP_MN_CANCEL_REMOVE_DEVICE,
         .accepts = true},
        {.label = "remove of a started device", .before = Before::QueryRemoved, .minor = IRP_MN_REMOVE_DEVICE,
         .iface = Iface::Disabled, .deleted = true, .drained = true},
        {.label = "remove of a stopped device", .before = Before::Stopped, .minor = IRP_MN_REMOVE_DEVICE,
         .iface = Iface::Disabled, .deleted = true},
        {.label = "surprise removal", .before = Before::Started, .minor = IRP_MN_SURPRISE_REMOVAL,
         .iface = Iface::Disabled, .deleted = true, .drained = true},
        {.label = "another minor function", .before = Before::Started, .minor = kOther, .accepts = true},
    };
    auto stepOf = [](UCHAR minor) {
        switch (minor) {
        case IRP_MN_START_DEVICE: return PnpStep::Start;
        case IRP_MN_QUERY_STOP_DEVICE: return PnpStep::QueryStop;
        case IRP_MN_CANCEL_STOP_DEVICE: return PnpStep::CancelStop;
        case IRP_MN_STOP_DEVICE: return PnpStep::Stop;
        case IRP_MN_QUERY_REMOVE_DEVICE: return PnpStep::QueryRemove;
        case IRP_MN_CANCEL_REMOVE_DEVICE: return PnpStep::CancelRemove;
        case IRP_MN_REMOVE_DEVICE: return PnpStep::Remove;
        default: return PnpStep::SurpriseRemoval;
        }
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        testbus::Pdo& pdo = Plug();
        ASSERT_EQ(Pnp().Device(pdo.device)->state, PnpDeviceState::Started);
        HANDLE handle = INVALID_HANDLE_VALUE;
        switch (row.before) {
        case Before::Started: break;
        case Before::HandleOpen:
            handle = Open(pdo.device);
            ASSERT_NE(handle, INVALID_HANDLE_VALUE);
            break;
        case Before::QueryStopped: ASSERT_EQ(Step(pdo, PnpStep::QueryStop), STATUS_SUCCESS); break;
        case Before::QueryRemoved: ASSERT_EQ(Step(pdo, PnpStep::QueryRemove), STATUS_SUCCESS); break;
        case Before::Stopped:
            ASSERT_EQ(Step(pdo, PnpStep::QueryStop), STATUS_SUCCESS);
            ASSERT_EQ(Step(pdo, PnpStep::Stop), STATUS_SUCCESS);
            break;
        }
        if (row.fault == Fault::LowerFailsStart)
            pdo.answers.start = STATUS_DEVICE_NOT_READY;
        if (row.fault == Fault::TwoPorts)
            Pnp().SetResources(pdo.device, PnpResources::Of({standin::PortResource(0x300, 8), standin::PortResource(0x400, 8)}));

        PDEVICE_OBJECT fdo = Fdo(pdo);
        ObfReferenceObject(fdo);
        pdo.pnpSeen.clear();
        const size_t drains = DebuggerLinesWith("PnpStopDevice: All pending I/O completed");
        const size_t starts = DebuggerLinesWith("Start Process"), ends = DebuggerLinesWith("End Process");

        NTSTATUS status;
        if (row.minor == kOther)
            status = Pnp().Send(pdo.device, [&](PIO_STACK_LOCATION s) { s->MinorFunction = row.minor; }).Status;
        else
            status = Step(pdo, stepOf(row.minor));

        EXPECT_EQ(status, row.status);
        EXPECT_EQ(InterfaceOf(pdo.device)->enabled, row.iface == Iface::Enabled);
        EXPECT_EQ(Saw(pdo, row.minor), row.passedDown);
        EXPECT_EQ(standin::io::IsDeletePending(fdo), row.deleted);
        EXPECT_EQ(pdo.device->AttachedDevice == nullptr, row.deleted);
        EXPECT_EQ(DebuggerLinesWith("PnpStopDevice: All pending I/O completed") - drains, row.drained ? 1u : 0u);
        // No closing line for a request after which the device object is gone.
        EXPECT_EQ(DebuggerLinesWith("Start Process") - starts - (DebuggerLinesWith("End Process") - ends),
                  row.deleted ? 1u : 0u);
        ObfDereferenceObject(fdo);
        // Last, so that the lines counted above are the request's own.  The references the
        // request took are given back: the row's unplug would wait for them for ever.
        if (!row.deleted) {
            EXPECT_EQ(AcceptsIo(pdo, handle), row.accepts);
        }

        if (handle != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(handle));
        }
        Unplug(pdo);
    }
    EXPECT_EQ(M().FindDriver(u"dfudrv"), nullptr);
}

// An orderly removal asks first: refused while a handle is open (the lower drivers never see the
// query; the cancel follows), carried out once it is closed.
TEST_F(DevicePnp, OrderlyRemovalWaitsForTheLastHandle)
{
    testbus::Pdo& pdo = Plug();
    HANDLE handle = Open(pdo.device);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);

    pdo.pnpSeen.clear();
    EXPECT_EQ(Pnp().Remove(pdo.device), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(pdo.pnpSeen, std::vector<UCHAR>{IRP_MN_CANCEL_REMOVE_DEVICE});
    EXPECT_TRUE(FindDebuggerLine("PnpQueryRemoveDeviceHandler: 1 handles still open"));
    EXPECT_EQ(Pnp().Device(pdo.device)->state, PnpDeviceState::Started);
    EXPECT_TRUE(SetTimeout(handle)) << "the refused removal left the device usable";

    EXPECT_TRUE(CloseHandle(handle));
    pdo.pnpSeen.clear();
    EXPECT_EQ(Pnp().Remove(pdo.device), STATUS_SUCCESS);
    EXPECT_EQ(pdo.pnpSeen, (std::vector<UCHAR>{IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}));
    auto info = Pnp().Device(pdo.device);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, PnpDeviceState::Removed);
    EXPECT_EQ(info->fdo, nullptr);
    EXPECT_FALSE(InterfaceOf(pdo.device)->enabled);
    EXPECT_EQ(M().FindDriver(u"dfudrv"), nullptr) << "unloaded with its last device";
    EXPECT_EQ(DriverPoolBlocks(), 0u);
    Unplug(pdo);
    EXPECT_TRUE(pdo.deleted);
}

// A stop drains: it waits for a control request that holds an I/O reference while the bus keeps
// it, and only for that one.  Power and WMI requests meanwhile pass straight down; new I/O is
// refused.
TEST_F(DevicePnp, StopWaitsForTheRequestInProgressButNotForPowerOrWmiRequests)
{
    testbus::Pdo& pdo = Plug();
    HANDLE handle = Open(pdo.device);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);

    pdo.answers.holdInternal = true;
    standin::Thread control = M().StartThread("user", [&] { GetDeviceDescriptor(handle); });
    KeWaitForSingleObject(&pdo.heldEvent, Executive, KernelMode, FALSE, nullptr);

    ASSERT_EQ(Step(pdo, PnpStep::QueryStop), STATUS_SUCCESS);
    bool stopped = false;
    NTSTATUS stopStatus = STATUS_PENDING;
    standin::Thread stop = M().StartThread("stop", [&] {
        stopStatus = Step(pdo, PnpStep::Stop);
        stopped = true;
    });
    M().Sleep(1);       // every other thread runs until it waits: the stop is in its drain
    EXPECT_FALSE(stopped);

    EXPECT_EQ(Pnp().SetPower(pdo.device, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(pdo.powerSeen.size(), 1u);
    EXPECT_EQ(SendWmi(pdo, IRP_MN_REGINFO).Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(pdo.wmiSeen, std::vector<UCHAR>{IRP_MN_REGINFO});
    // The drain refuses new requests in the I/O lock, before their state is judged.
    EXPECT_FALSE(SetTimeout(handle));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);     // STATUS_DELETE_PENDING
    EXPECT_TRUE(FindDebuggerLine("!!! STATUS_DELETE_PENDING !!!"));
    M().Sleep(1);
    EXPECT_FALSE(stopped) << "the drain ended without the held request";

    bus_->Release(pdo, STATUS_UNSUCCESSFUL);
    control.Join();
    stop.Join();
    EXPECT_EQ(stopStatus, STATUS_SUCCESS);
    std::vector<std::string> lines = M().DebuggerLines();
    auto unlock = std::find(lines.begin(), lines.end(), "UnlockDevice: setting StoppingEvent flag");
    ASSERT_NE(unlock, lines.end());
    EXPECT_NE(std::find(unlock, lines.end(), "PnpStopDevice: All pending I/O completed"), lines.end());
    EXPECT_FALSE(AcceptsIo(pdo, handle)) << "stopped";
    // The drain gave back every reference and ended: started again, the device takes I/O.
    ASSERT_EQ(Step(pdo, PnpStep::Start), STATUS_SUCCESS);
    EXPECT_TRUE(AcceptsIo(pdo, handle));

    EXPECT_TRUE(CloseHandle(handle));
    Unplug(pdo);
}

// A second drain, after a stop and a start, waits as the first did: the removal of a restarted
// device with a control request at work waits for it and deletes the device only after it.
TEST_F(DevicePnp, RemovalAfterARestartWaitsForTheRequestInProgress)
{
    testbus::Pdo& pdo = Plug();
    ASSERT_EQ(Pnp().Rebalance(pdo.device), STATUS_SUCCESS);
    HANDLE handle = Open(pdo.device);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);

    pdo.answers.holdInternal = true;
    BOOL answered = TRUE;
    standin::Thread control = M().StartThread("user", [&] { answered = GetDeviceDescriptor(handle); });
    KeWaitForSingleObject(&pdo.heldEvent, Executive, KernelMode, FALSE, nullptr);

    bool removed = false;
    standin::Thread removal = M().StartThread("removal", [&] {
        EXPECT_EQ(Step(pdo, PnpStep::SurpriseRemoval), STATUS_SUCCESS);
        removed = true;
    });
    M().Sleep(1);       // every other thread runs until it waits: the removal is in its drain
    EXPECT_FALSE(removed) << "the drain ended with a request at work";
    EXPECT_NE(pdo.device->AttachedDevice, nullptr) << "the device object went under the request";

    bus_->Release(pdo, STATUS_UNSUCCESSFUL);
    control.Join();
    removal.Join();
    EXPECT_FALSE(answered);
    EXPECT_TRUE(removed);
    EXPECT_EQ(pdo.device->AttachedDevice, nullptr);
    EXPECT_TRUE(CloseHandle(handle));
    Unplug(pdo);
}

// Each row: the device arrived with a port and an interrupt, was stopped, and starts again with
// the row's list.  The resources are read at every start after a stop; what the driver records
// of them is only traced, so the trace is what is compared.
TEST_F(DevicePnp, ResourcesOfAStart)
{
    using standin::InterruptResource;
    using standin::MemoryResource;
    using standin::PortResource;
    const PnpResources arrival = PnpResources::Of({PortResource(0x300, 8), InterruptResource(5, 0x35, 1)});
    struct Row {
        const char* label;
        PnpResources resources;
        NTSTATUS status;
        std::vector<std::string> texts;
    };
    const std::string none = "RetrieveResources: No allocated translated resources";
    const Row rows[] = {
        {"no list", PnpResources::None(), STATUS_SUCCESS, {none}},
        {"a list without full descriptors", PnpResources::Empty(), STATUS_SUCCESS, {none}},
        {"one full descriptor without resources", PnpResources::Of({}), STATUS_SUCCESS,
         {"RetrieveResources: 1 resource lists 0 resources"}},
        {"port and level-sensitive interrupt", PnpResources::Of({PortResource(0x3F8, 8), InterruptResource(0x104, 0x41, 3, 0)}),
         STATUS_SUCCESS,
         {"RetrieveResources: 1 resource lists 2 resources", "RetrieveResources: Port 00000000000003F8 Length 8 NeedsMapping 0",
          "RetrieveResources: Interrupt vector 00000041 IRQL 4 Affinity 3 Mode 0"}},
        {"memory", PnpResources::Of({MemoryResource(0xFE000000LL, 0x1000)}), STATUS_SUCCESS,
         {"RetrieveResources: 1 resource lists 1 resources", "RetrieveResources: Memory 00000000FE000000 Length 4096"}},
        {"port in memory space", PnpResources::Of({PortResource(0x1000, 16, CM_RESOURCE_PORT_MEMORY)}), STATUS_SUCCESS,
         {"RetrieveResources: 1 resource lists 1 resources", "RetrieveResources: Port 0000000000001000 Length 16 NeedsMapping 1"}},
        {"two interrupts: the second's values remain", PnpResources::Of({InterruptResource(7, 0x37, 1), InterruptResource(9, 0x39, 2, 0)}),
         STATUS_SUCCESS,
         {"RetrieveResources: 1 resource lists 2 resources", "RetrieveResources: Interrupt vector 00000037 IRQL 7 Affinity 1 Mode 1",
          "RetrieveResources: Interrupt vector 00000039 IRQL 9 Affinity 2 Mode 0"}},
        {"an interrupt whose flags are more than latched counts as level-sensitive",
         PnpResources::Of({InterruptResource(6, 0x36, 1, CM_RESOURCE_INTERRUPT_LATCHED | 0x2)}), STATUS_SUCCESS,
         {"RetrieveResources: 1 resource lists 1 resources", "RetrieveResources: Interrupt vector 00000036 IRQL 6 Affinity 1 Mode 0"}},
        {"two ports", PnpResources::Of({PortResource(0x300, 8), PortResource(0x400, 4)}), STATUS_DEVICE_CONFIGURATION_ERROR,
         {"RetrieveResources: 1 resource lists 2 resources", "RetrieveResources: Port 0000000000000300 Length 8 NeedsMapping 0"}},
        {"port and memory", PnpResources::Of({PortResource(0x310, 8), MemoryResource(0xFE000000LL, 0x1000)}),
         STATUS_DEVICE_CONFIGURATION_ERROR,
         {"RetrieveResources: 1 resource lists 2 resources", "RetrieveResources: Port 0000000000000310 Length 8 NeedsMapping 0"}},
        {"an unknown type, then good descriptors",
         PnpResources::Of({standin::DevicePrivateResource(1), PortResource(0x2F8, 8), InterruptResource(3, 0x33, 1)}),
         STATUS_DEVICE_CONFIGURATION_ERROR,
         {"RetrieveResources: 1 resource lists 3 resources", "RetrieveResources: Unrecognised resource type 129",
          "RetrieveResources: Port 00000000000002F8 Length 8 NeedsMapping 0",
          "RetrieveResources: Interrupt vector 00000033 IRQL 3 Affinity 1 Mode 1"}},
    };
    Pnp().SetResources(kHardwareId, arrival);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        testbus::Pdo& pdo = Plug();
        ASSERT_EQ(Step(pdo, PnpStep::QueryStop), STATUS_SUCCESS);
        ASSERT_EQ(Step(pdo, PnpStep::Stop), STATUS_SUCCESS);
        Pnp().SetResources(pdo.device, row.resources);
        const size_t from = TraceMark();

        EXPECT_EQ(Step(pdo, PnpStep::Start), row.status);
        EXPECT_EQ(TraceTextsSince(from), row.texts);
        EXPECT_EQ(AcceptsIo(pdo, INVALID_HANDLE_VALUE), NT_SUCCESS(row.status));
        Unplug(pdo);
    }
}

// The manager's rebalance: query-stop, stop, start, and the resources read once more.
TEST_F(DevicePnp, RebalanceStopsAndStartsAgain)
{
    Pnp().SetResources(kHardwareId, PnpResources::Of({standin::PortResource(0x300, 8)}));
    testbus::Pdo& pdo = Plug();
    HANDLE handle = Open(pdo.device);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    const size_t from = TraceMark();
    pdo.pnpSeen.clear();

    EXPECT_EQ(Pnp().Rebalance(pdo.device), STATUS_SUCCESS);
    EXPECT_EQ(pdo.pnpSeen, (std::vector<UCHAR>{IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE, IRP_MN_START_DEVICE,
                                               IRP_MN_QUERY_CAPABILITIES}));
    EXPECT_EQ(TraceTextsSince(from),
              (std::vector<std::string>{"StopDevice", "RetrieveResources: 1 resource lists 1 resources",
                                        "RetrieveResources: Port 0000000000000300 Length 8 NeedsMapping 0"}));
    EXPECT_EQ(Pnp().Device(pdo.device)->state, PnpDeviceState::Started);
    EXPECT_TRUE(InterfaceOf(pdo.device)->enabled);
    EXPECT_TRUE(SetTimeout(handle)) << "the open handle works again after the restart";
    EXPECT_TRUE(CloseHandle(handle));
    Unplug(pdo);
}

// The queries the driver completes itself after the lower drivers: the device text as they left
// it, status and information.
TEST_F(DevicePnp, DeviceTextComesBackAsTheLowerDriversLeftIt)
{
    testbus::Pdo& pdo = Plug();
    struct Row {
        const char* label;
        DEVICE_TEXT_TYPE type;
        NTSTATUS status;
        const char16_t* text;
    };
    const Row rows[] = {
        {"description", DeviceTextDescription, STATUS_SUCCESS, u"Test device"},
        {"location the bus does not answer", DeviceTextLocationInformation, STATUS_NOT_SUPPORTED, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        IO_STATUS_BLOCK result = Pnp().Send(pdo.device, [&](PIO_STACK_LOCATION s) {
            s->MinorFunction = IRP_MN_QUERY_DEVICE_TEXT;
            s->Parameters.QueryDeviceText.DeviceTextType = row.type;
        });
        EXPECT_EQ(result.Status, row.status);
        auto* text = reinterpret_cast<PWCHAR>(result.Information);
        if (row.text == nullptr) {
            EXPECT_EQ(text, nullptr);
        } else {
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text)), row.text);
            ExFreePool(text);
        }
    }
    EXPECT_TRUE(FindDebuggerLine(" WIRP_MN_QUERY_DEVICE_TEXT "));
    Unplug(pdo);
}

// Power requests reach the bus unchanged and come back with the bus's answer.
TEST_F(DevicePnp, PowerRequestsPassDownUnchanged)
{
    testbus::Pdo& pdo = Plug();
    struct Row {
        const char* label;
        UCHAR minor;
        POWER_STATE_TYPE type;
        int state;
        POWER_ACTION action;
        NTSTATUS answer;
    };
    const Row rows[] = {
        {"system sleep", IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3, PowerActionSleep, STATUS_SUCCESS},
        {"query hibernation, refused", IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemHibernate, PowerActionHibernate,
         STATUS_UNSUCCESSFUL},
        {"device D3", IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3, PowerActionNone, STATUS_SUCCESS},
        {"query device D2", IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD2, PowerActionNone, STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        pdo.powerSeen.clear();
        pdo.answers.power = row.answer;
        POWER_STATE state;
        if (row.type == SystemPowerState)
            state.SystemState = SYSTEM_POWER_STATE(row.state);
        else
            state.DeviceState = DEVICE_POWER_STATE(row.state);
        EXPECT_EQ(Pnp().SendPower(pdo.device, row.minor, row.type, state, row.action).Status, row.answer);
        ASSERT_EQ(pdo.powerSeen.size(), 1u);
        const testbus::PowerSeen& seen = pdo.powerSeen[0];
        EXPECT_EQ(seen.minor, row.minor);
        EXPECT_EQ(seen.type, row.type);
        EXPECT_EQ(row.type == SystemPowerState ? int(seen.state.SystemState) : int(seen.state.DeviceState), row.state);
        EXPECT_EQ(seen.action, row.action);
    }
    EXPECT_EQ(Dx(pdo)->IoUsageCount, 1);
    Unplug(pdo);
}

// The driver provides no WMI data: every system-control request reaches the bus as it came,
// whatever its minor function, and comes back with the bus's answer; no I/O reference is taken.
TEST_F(DevicePnp, WmiRequestsPassDownUnchanged)
{
    testbus::Pdo& pdo = Plug();
    struct Row {
        const char* label;
        UCHAR minor;
        std::optional<NTSTATUS> answer;     // none: the bus leaves the status as it came
        NTSTATUS status;
    };
    const Row rows[] = {
        {"registration info, answered", IRP_MN_REGINFO, STATUS_SUCCESS, STATUS_SUCCESS},
        {"query all data, refused", IRP_MN_QUERY_ALL_DATA, STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_DEVICE_REQUEST},
        {"execute method, not answered", IRP_MN_EXECUTE_METHOD, std::nullopt, STATUS_NOT_SUPPORTED},
        {"a minor function without a name", 0x0B, std::nullopt, STATUS_NOT_SUPPORTED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        pdo.wmiSeen.clear();
        pdo.answers.wmi = row.answer;
        M().ClearDebugger();
        EXPECT_EQ(SendWmi(pdo, row.minor).Status, row.status);
        EXPECT_EQ(pdo.wmiSeen, std::vector<UCHAR>{row.minor});
        EXPECT_TRUE(FindDebuggerLine("SystemControl"));
    }
    EXPECT_TRUE(M().Assertions().empty());
    EXPECT_EQ(Dx(pdo)->IoUsageCount, 1);
    Unplug(pdo);
}

// The device leaves while a handle is open: the device object goes at the surprise removal, so
// what the handle sends from then on reaches the bus's PDO, not the driver; the handle still
// closes, and only then does the remove reach what is left of the stack.
TEST_F(DevicePnp, SurpriseRemovalWithAHandleOpen)
{
    testbus::Pdo& pdo = Plug();
    HANDLE handle = Open(pdo.device);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    PDEVICE_OBJECT fdo = Fdo(pdo);

    bus_->Unplug(pdo);
    Pnp().WaitIdle();
    auto info = Pnp().Device(pdo.device);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, PnpDeviceState::SurpriseRemoved);
    EXPECT_EQ(pdo.pnpSeen.back(), IRP_MN_SURPRISE_REMOVAL);
    EXPECT_TRUE(standin::io::IsDeletePending(fdo));
    EXPECT_EQ(pdo.device->AttachedDevice, nullptr);
    EXPECT_FALSE(InterfaceOf(pdo.device)->enabled);
    EXPECT_TRUE(FindDebuggerLine("PnpSurpriseRemovalHandler"));
    M().ClearDebugger();
    EXPECT_FALSE(SetTimeout(handle));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(FindDebuggerLine("IOCTL_SET_READ_TIMEOUT"));
    EXPECT_NE(M().FindDriver(u"dfudrv"), nullptr) << "unloaded while its device object is still open";

    EXPECT_TRUE(CloseHandle(handle));
    Pnp().WaitIdle();
    EXPECT_EQ(pdo.pnpSeen.back(), IRP_MN_REMOVE_DEVICE);
    EXPECT_TRUE(pdo.deleted);
    EXPECT_FALSE(Pnp().Device(pdo.device));
    EXPECT_EQ(M().FindDriver(u"dfudrv"), nullptr);
}

// The driver stays while any of its devices is there, goes with the last, and comes back with
// the next arrival.
TEST_F(DevicePnp, DriverUnloadsAfterItsLastDevice)
{
    testbus::Pdo& first = Plug();
    testbus::Pdo& second = Plug();
    PDRIVER_OBJECT driver = M().FindDriver(u"dfudrv");
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(Pnp().Device(second.device)->driver, driver);

    Unplug(first);
    EXPECT_EQ(M().FindDriver(u"dfudrv"), driver);
    const size_t from = TraceMark();
    Unplug(second);
    EXPECT_EQ(M().FindDriver(u"dfudrv"), nullptr);
    EXPECT_EQ(DriverPoolBlocks(), 0u);
    std::vector<std::string> texts = TraceTextsSince(from);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "UsbUnload"), texts.end());

    testbus::Pdo& third = Plug();
    EXPECT_EQ(Pnp().Device(third.device)->state, PnpDeviceState::Started);
    EXPECT_NE(M().FindDriver(u"dfudrv"), nullptr);
    Unplug(third);
}

// The verifier's side of the managers: a stack may not fail what tells it of a change already
// made, and every driver a power request reaches calls PoStartNextPowerIrp once for it.
TEST_F(DevicePnp, VerifierChecksOfTheManagers)
{
    testbus::Pdo& pdo = Plug();
    AllowFinding("pnp-must-succeed");
    pdo.answers.failMinor = IRP_MN_CANCEL_STOP_DEVICE;
    ASSERT_EQ(Step(pdo, PnpStep::QueryStop), STATUS_SUCCESS);
    EXPECT_EQ(Step(pdo, PnpStep::CancelStop), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(TookFinding("pnp-must-succeed", "IRP_MN_CANCEL_STOP_DEVICE failed with status 0xC0000001"));
    pdo.answers.failMinor = 0xFF;

    AllowFinding("power-start-next");
    // The driver above calls it once; a bus that forgets it, or calls it again, is caught.
    bus_->SetPowerStartNextCalls(0);
    EXPECT_EQ(Pnp().SetPower(pdo.device, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_TRUE(TookFinding("power-start-next", "PoStartNextPowerIrp was called 1 time(s)"));
    bus_->SetPowerStartNextCalls(2);
    EXPECT_EQ(Pnp().SetPower(pdo.device, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_TRUE(TookFinding("power-start-next", "more often"));
    bus_->SetPowerStartNextCalls(1);
    EXPECT_EQ(Pnp().SetPower(pdo.device, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(CountFindings("power-start-next"), 0u);
    Unplug(pdo);
}

// Capabilities: the driver sets SurpriseRemovalOK before and again after the lower drivers (which
// clear it), changes nothing else, and completes the query itself, on both platform versions
// (Windows 2000 goes through ForwardIrpSynchronous).
class Capabilities : public DevicePnp, public ::testing::WithParamInterface<standin::OsVersion> {
protected:
    void SetUp() override
    {
        options.os = GetParam();
        DevicePnp::SetUp();
    }
};

TEST_P(Capabilities, SurpriseRemovalOkSetAgainAfterTheLowerDrivers)
{
    const bool xp = GetParam() == standin::OsVersion::WindowsXP;
    struct Row {
        const char* label;
        NTSTATUS lower;
        bool later;
    };
    const Row rows[] = {
        {"lower drivers succeed at once", STATUS_SUCCESS, false},
        {"lower drivers succeed later", STATUS_SUCCESS, true},
        {"lower drivers fail", STATUS_UNSUCCESSFUL, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        testbus::Pdo& pdo = Plug();
        ASSERT_TRUE(Pnp().Device(pdo.device)->capabilities);
        EXPECT_EQ(Pnp().Device(pdo.device)->capabilities->SurpriseRemovalOK, 1u) << "as the manager saw them";

        pdo.answers.capabilitiesStatus = row.lower;
        pdo.answers.completeLater = row.later;
        pdo.answers.capabilities.UINumber = 7;
        M().ClearDebugger();
        DEVICE_CAPABILITIES caps{};
        caps.Size = sizeof caps;
        caps.Version = 1;
        caps.D1Latency = 11;
        IO_STATUS_BLOCK result = Pnp().Send(pdo.device, [&](PIO_STACK_LOCATION s) {
            s->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
            s->Parameters.DeviceCapabilities.Capabilities = &caps;
        });
        pdo.answers.completeLater = false;

        EXPECT_EQ(result.Status, row.lower);
        EXPECT_EQ(caps.SurpriseRemovalOK, 1u);
        const bool copied = NT_SUCCESS(row.lower);
        EXPECT_EQ(caps.Removable, copied ? 1u : 0u);
        EXPECT_EQ(caps.UINumber, copied ? 7u : 0u);
        EXPECT_EQ(caps.D1Latency, copied ? 0u : 11u);
        EXPECT_EQ(bool(FindDebuggerLine("WDM version is 2.0 or newer")), xp);
        EXPECT_EQ(bool(FindDebuggerLine("bug in Windows 2000 USB hub driver")), !xp);
        EXPECT_EQ(bool(FindDebuggerLine("ForwardedIrpCompletionRoutine")), xp);
        EXPECT_EQ(bool(FindDebuggerLine("DispatchPnpComplete")), !xp);
        EXPECT_EQ(bool(FindDebuggerLine("ForwardIrpAndWait: waiting for completion")), xp && row.later);
        Unplug(pdo);
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms, Capabilities,
                         ::testing::Values(standin::OsVersion::Windows2000, standin::OsVersion::WindowsXP),
                         [](const ::testing::TestParamInfo<standin::OsVersion>& info) {
                             return info.param == standin::OsVersion::WindowsXP ? "WindowsXP" : "Windows2000";
                         });

}  // namespace

namespace {

// Error paths of the driver, one row each: the row's faults are set before the device arrives
// (and the driver loads), then the row acts on the started device with a handle open.
class ErrorPaths : public DevicePnp {
protected:
    // Acts while an orderly stop drains a device control held at the bus.
    void DuringADrain(testbus::Pdo& pdo, HANDLE handle, const std::function<void()>& act)
    {
        pdo.answers.holdInternal = true;
        standin::Thread control = M().StartThread("user", [&] { GetDeviceDescriptor(handle); });
        KeWaitForSingleObject(&pdo.heldEvent, Executive, KernelMode, FALSE, nullptr);
        ASSERT_EQ(Step(pdo, PnpStep::QueryStop), STATUS_SUCCESS);
        std::atomic<bool> stopped{false};
        standin::Thread stop = M().StartThread("stop", [&] {
            EXPECT_EQ(Step(pdo, PnpStep::Stop), STATUS_SUCCESS);
            stopped = true;
        });
        M().Sleep(1);       // every other thread runs until it waits: the stop is in its drain
        EXPECT_FALSE(stopped);
        act();
        bus_->Release(pdo, STATUS_UNSUCCESSFUL);
        control.Join();
        stop.Join();
        ASSERT_EQ(Step(pdo, PnpStep::Start), STATUS_SUCCESS);
    }
};

struct ErrorPathRow {
    const char* label;
    std::function<void(standin::Machine&)> faults;          // before the device arrives; may be empty
    std::function<void(testbus::Pdo&, HANDLE)> act;
    const char* line;                                       // a debugger line the path writes, or nullptr
};

TEST_F(ErrorPaths, EachPathEndsAsItShould)
{
    const ErrorPathRow rows[] = {
        {.label = "a Plug and Play request during a drain",
         .faults = nullptr,
         .act = [this](testbus::Pdo& pdo, HANDLE handle) {
             DuringADrain(pdo, handle, [&] {
                 IO_STATUS_BLOCK r = standin::io::SendSynchronousRequest(pdo.device, STATUS_NOT_SUPPORTED,
                     [](PIO_STACK_LOCATION s) {
                         s->MajorFunction = IRP_MJ_PNP;
                         s->MinorFunction = IRP_MN_QUERY_PNP_DEVICE_STATE;
                     });
                 EXPECT_EQ(r.Status, STATUS_DELETE_PENDING);
             });
         },
         .line = "UsbPnp Device is stopping"},
        {.label = "a device control during a drain",
         .faults = nullptr,
         .act = [this](testbus::Pdo& pdo, HANDLE handle) {
             DuringADrain(pdo, handle, [&] {
                 EXPECT_FALSE(SetTimeout(handle));
                 EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
             });
         },
         .line = "!!! STATUS_DELETE_PENDING !!!"},
        {.label = "a read during a drain: refused by the I/O lock",
         .faults = nullptr,
         .act = [this](testbus::Pdo& pdo, HANDLE handle) {
             DuringADrain(pdo, handle, [&] {
                 UCHAR buffer[8];
                 DWORD read = 0;
                 EXPECT_FALSE(ReadFile(handle, buffer, sizeof buffer, &read, nullptr));
                 EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
             });
             EXPECT_FALSE(FindDebuggerLine("Usb_StagedReadWrite Length"));
         },
         .line = "Enter Usb_StagedReadWrite()"},
        {.label = "the bus request cannot be built",
         .faults = nullptr,
         .act = [this](testbus::Pdo&, HANDLE handle) {
             // A port cycle hands UsbCallUsbd's own status back.
             M().SetFaults({.routines = {"IoBuildDeviceIoControlRequest"}, .failNth = 1});
             DWORD returned = 0;
             EXPECT_FALSE(DeviceIoControl(handle, IOCTL_RESET_PORT, nullptr, 0, nullptr, 0, &returned, nullptr));
             EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
         },
         .line = nullptr},
        {.label = "ForwardIrpSynchronous called above APC_LEVEL",
         .faults = nullptr,
         .act = [this](testbus::Pdo& pdo, HANDLE) {
             PIRP irp = IoAllocateIrp(CCHAR(pdo.device->StackSize + 1), FALSE);
             IoSetNextIrpStackLocation(irp);
             PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
             s->MajorFunction = IRP_MJ_PNP;
             s->MinorFunction = IRP_MN_QUERY_PNP_DEVICE_STATE;
             irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
             // The driver reports the IRQL and goes on; the verifier flags the forward itself.
             AllowFinding("pnp-irql");
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             NTSTATUS status = ForwardIrpSynchronous(pdo.device, irp);
             KeLowerIrql(old);
             EXPECT_TRUE(TookFinding("pnp-irql", "IRP_MJ_PNP"));
             IoFreeIrp(irp);
             EXPECT_EQ(status, STATUS_SUCCESS);
             const auto assertions = M().Assertions();
             ASSERT_EQ(assertions.size(), 1u);
             EXPECT_EQ(assertions[0].file, "pnp");
         },
         .line = "EX: Pageable code called at IRQL 2"},
        {.label = "the device object cannot be created",
         // Only a driver's calls are counted: the bus's PDO is the stand-in's own.
         .faults = [](standin::Machine& m) { m.SetFaults({.routines = {"IoCreateDevice"}, .failNth = 1}); },
         .act = nullptr,
         .line = nullptr},
        {.label = "the trace thread cannot be created",
         .faults = [](standin::Machine& m) { m.SetFaults({.routines = {"PsCreateSystemThread"}, .failNth = 1}); },
         .act = [](testbus::Pdo&, HANDLE handle) {
             EXPECT_TRUE(SetTimeout(handle)) << "the driver works without its trace channel";
         },
         .line = nullptr},
        {.label = "the trace thread cannot be referenced: it is stopped and waited for",
         .faults = [](standin::Machine& m) { m.SetFaults({.routines = {"ObReferenceObjectByHandle"}, .failNth = 1}); },
         .act = [](testbus::Pdo&, HANDLE handle) {
             EXPECT_TRUE(SetTimeout(handle)) << "the driver works without its trace channel";
         },
         .line = nullptr},
    };
    for (const ErrorPathRow& row : rows) {
        SCOPED_TRACE(row.label);
        const size_t traced = Trace().Texts().size();
        if (row.faults)
            row.faults(M());
        testbus::Pdo& pdo = Plug();
        M().ClearFaults();
        if (!row.act) {
            // Without its device object the stack is not built: no driver above the PDO.
            ASSERT_TRUE(Pnp().Device(pdo.device));
            EXPECT_EQ(Pnp().Device(pdo.device)->state, PnpDeviceState::NoDriver);
            EXPECT_EQ(Fdo(pdo), nullptr);
        } else {
            HANDLE handle = Open(pdo.device);
            ASSERT_NE(handle, INVALID_HANDLE_VALUE);
            M().ClearDebugger();
            row.act(pdo, handle);
            EXPECT_TRUE(CloseHandle(handle));
        }
        if (row.line) {
            EXPECT_TRUE(FindDebuggerLine(row.line)) << row.line;
        }
        Unplug(pdo);
        M().ClearDebugger();
        // A channel that never started wrote nothing, not even its start.
        const std::vector<std::string> texts = Trace().Texts();
        const bool started = std::find(texts.begin() + traced, texts.end(), "DebugPrint logging started") != texts.end();
        EXPECT_EQ(started, std::string(row.label).rfind("the trace thread", 0) != 0);
    }
}

}  // namespace
