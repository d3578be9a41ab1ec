// bus_test.cpp - the hub as the Plug and Play manager and a client see it: enumeration, the PDO's
// own answers (IDs, capabilities, texts), port status, reset and cycle, departures and the
// re-enumeration of a DFU device, and the faults a test can put on a port.
#include "usbtest.h"

#include "kernel/io.h"
#include "dfuproto.h"

#include <malloc.h>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// Devices are plugged into a simulated hub, and the stacks, port states and requests that follow
// are checked from both sides. Plug brings up a device on a port and the Plug and Play manager
// builds a stack on its PDO; queries then go to the PDO through the manager's Send, while URBs and
// port requests enter at the top of the stack. Outcomes are read back from the device's own
// request log, the hub's port state and the manager's node for the PDO. Departures and arrivals
// take kernel time, so a test waits for them, then for the manager to be idle, before it looks.
extern "C" size_t __sanitizer_get_current_allocated_bytes();    // the sanitizer's allocator
#endif

namespace {

using namespace usbtest;
using standin::PnpDeviceState;

// The strings of a MULTI_SZ, or the one string of a plain answer.
std::vector<std::u16string> Strings(const WCHAR* text, bool multi)
{
    std::vector<std::u16string> strings;
    // A null answer gives an empty list. In a MULTI_SZ the test for a leading NUL is also what
    // ends the list: "A", NUL, "B", NUL, NUL gives A and B, and the second NUL in a row stops the
    // loop.
    while (text != nullptr && *text != 0) {
        std::u16string s;
        while (*text != 0) s.push_back(char16_t(*text++));
        strings.push_back(s);
        // A plain string has one terminator and nothing defined after it, so the walk must stop
        // here; stepping on would read past the answer.
        if (!multi) break;
        ++text;
    }
    return strings;
}

// A Plug and Play query whose answer is a string or a MULTI_SZ from pool.
std::vector<std::u16string> QueryStrings(standin::PnpManager& pnp, PDEVICE_OBJECT pdo, UCHAR minor,
                                         int type, NTSTATUS* status = nullptr)
{
    // The two query kinds keep their selector in different members of the same Parameters union,
    // so just the one that belongs to the minor code is set. That is also why the selector arrives
    // as a plain int and is cast here.
    IO_STATUS_BLOCK iosb = pnp.Send(pdo, [&](PIO_STACK_LOCATION s) {
        s->MinorFunction = minor;
        if (minor == IRP_MN_QUERY_ID) s->Parameters.QueryId.IdType = BUS_QUERY_ID_TYPE(type);
        else s->Parameters.QueryDeviceText.DeviceTextType = DEVICE_TEXT_TYPE(type);
    });
    if (status != nullptr) *status = iosb.Status;
    auto* text = reinterpret_cast<WCHAR*>(iosb.Information);
    bool multi = minor == IRP_MN_QUERY_ID && (type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs);
    std::vector<std::u16string> strings = Strings(text, multi);
    // The answer's pool block belongs to whoever asked, so it is freed here, after Strings has
    // copied the text out. Callers get ordinary strings and have nothing to release.
    if (text != nullptr) ExFreePool(text);
    return strings;
}

DEVICE_CAPABILITIES QueryCapabilities(standin::PnpManager& pnp, PDEVICE_OBJECT pdo, NTSTATUS* status)
{
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof caps;
    caps.Version = 1;
    // Both fields start as all ones, the value that means "unknown" in a capabilities query. An
    // untouched record can therefore be told from an answered one, which the failed query in
    // CapabilitiesFollowTheShapedRecord relies on.
    caps.Address = caps.UINumber = 0xFFFFFFFF;
    *status = pnp.Send(pdo, [&](PIO_STACK_LOCATION s) {
        s->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
        s->Parameters.DeviceCapabilities.Capabilities = &caps;
    }).Status;
    return caps;
}

TEST_F(UsbBusTest, ArrivalEnumeratesAndStartsAStack)
{
    unsigned port = Plug();
    PDEVICE_OBJECT pdo = bus->Pdo(port);
    ASSERT_NE(pdo, nullptr);
    EXPECT_EQ(bus->PortOf(pdo), port);
    EXPECT_EQ(bus->Arrivals(port), 1u);
    auto node = pnp->Device(pdo);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->state, PnpDeviceState::Started);
    // The path is the device ID followed by the instance ID, here the serial number SIM0001.
    // PdoAnswersIdentityQueries asks for the two halves separately, so a change to either must be
    // made in both tests.
    EXPECT_EQ(node->instancePath, u"USB\\VID_6666&PID_D0F0\\SIM0001");
    EXPECT_EQ(standin::io::DeviceInstancePath(pdo), node->instancePath);
    EXPECT_NE(Device(port).Address(), 0);

    // The hub's enumeration as the device saw it, and as the observers saw it (no IRP).
    const hw::SetupPacket expected[] = {
        {0x00, 5, Device(port).Address(), 0, 0},
        {0x80, 6, 0x0100, 0, 18},
        {0x80, 6, 0x0200, 0, 9},
        {0x80, 6, 0x0200, 0, static_cast<uint16_t>(Device(port).Tables().configuration.size())},
        {0x80, 6, 0x0300 | hw::kStringProduct, 0x0409, 255},
    };
    auto log = Device(port).Log();
    // The sizes must match before the loop, which indexes the expected packets with the log's
    // index. A further request by the hub during enumeration fails here rather than reading past
    // the table.
    ASSERT_EQ(log.size(), std::size(expected));
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].setup.bmRequestType, expected[i].bmRequestType) << i;
        EXPECT_EQ(log[i].setup.bRequest, expected[i].bRequest) << i;
        EXPECT_EQ(log[i].setup.wValue, expected[i].wValue) << i;
        EXPECT_EQ(log[i].setup.wIndex, expected[i].wIndex) << i;
        EXPECT_EQ(log[i].setup.wLength, expected[i].wLength) << i;
    }
    EXPECT_EQ(Device(port).BusResetCount(), 1u);
    size_t hubOwn = 0;
    // Requests that the hub makes for itself carry no IRP, so counting null IRPs separates them
    // from a driver's. The observers see two events for each such request: five packets above make
    // ten events.
    for (const SeenEvent& e : Events()) hubOwn += e.event.irp == nullptr;
    EXPECT_EQ(hubOwn, 2 * std::size(expected));
}

TEST_F(UsbBusTest, PdoAnswersIdentityQueries)
{
    unsigned runtime = Plug();
    hw::DfuDeviceConfig dfu;
    dfu.startMode = hw::DfuMode::Dfu;
    dfu.serial = "";
    // The second device lands on port 2, and the expected texts PORT_0002 and Port_#0002 depend on
    // that. Plugging another device before this one would change both.
    unsigned dfuMode = Plug(dfu);
    struct Case {
        const char* label;
        unsigned    port;
        UCHAR       minor;
        int         type;
        std::vector<std::u16string> expected;
    };
    const Case cases[] = {
        {"device ID", runtime, IRP_MN_QUERY_ID, BusQueryDeviceID, {u"USB\\VID_6666&PID_D0F0"}},
        {"hardware IDs", runtime, IRP_MN_QUERY_ID, BusQueryHardwareIDs,
         {u"USB\\VID_6666&PID_D0F0&REV_0100", u"USB\\VID_6666&PID_D0F0"}},
        {"two interfaces: a composite device", runtime, IRP_MN_QUERY_ID, BusQueryCompatibleIDs,
         {u"USB\\DevClass_00&SubClass_00&Prot_00", u"USB\\DevClass_00&SubClass_00", u"USB\\DevClass_00",
          u"USB\\COMPOSITE"}},
        {"one interface: its class triple", dfuMode, IRP_MN_QUERY_ID, BusQueryCompatibleIDs,
         {u"USB\\Class_FE&SubClass_01&Prot_02", u"USB\\Class_FE&SubClass_01", u"USB\\Class_FE"}},
        {"instance ID from the serial number", runtime, IRP_MN_QUERY_ID, BusQueryInstanceID, {u"SIM0001"}},
        {"instance ID from the port without one", dfuMode, IRP_MN_QUERY_ID, BusQueryInstanceID, {u"PORT_0002"}},
        {"description: the product string", runtime, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextDescription,
         {u"Simulated DFU device"}},
        {"location", dfuMode, IRP_MN_QUERY_DEVICE_TEXT, DeviceTextLocationInformation, {u"Port_#0002.Hub_#0001"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NTSTATUS status;
        EXPECT_EQ(QueryStrings(*pnp, bus->Pdo(c.port), c.minor, c.type, &status), c.expected);
        EXPECT_EQ(status, STATUS_SUCCESS);
    }
    NTSTATUS status;
    EXPECT_TRUE(QueryStrings(*pnp, bus->Pdo(runtime), IRP_MN_QUERY_ID, BusQueryDeviceSerialNumber, &status).empty());
    EXPECT_EQ(status, STATUS_NOT_SUPPORTED) << "left as the manager sent it";

    IO_STATUS_BLOCK iosb = pnp->Send(bus->Pdo(runtime), [](PIO_STACK_LOCATION s) {
        s->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
        s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    });
    ASSERT_EQ(iosb.Status, STATUS_SUCCESS);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(iosb.Information);
    ASSERT_EQ(relations->Count, 1u);
    EXPECT_EQ(relations->Objects[0], bus->Pdo(runtime));
    // The answer to a TargetDeviceRelation query carries a reference on the device object as well
    // as the pool block that holds the list. Both pass to the asker; without the dereference the
    // PDO could not go away after its removal.
    ObDereferenceObject(relations->Objects[0]);
    ExFreePool(relations);
}

// A pool fault plan is for the drivers under test: the bus's own answers are never what fails.
TEST_F(UsbBusTest, PoolFaultPlanLeavesTheBusAnswersAlone)
{
    unsigned port = Plug();
    standin::PoolFaultPlan everyAllocation;
    everyAllocation.failEveryNth = 1;
    // The plan is set once the device has been plugged in, so enumeration and the start of the
    // stack run without it. With failEveryNth at 1, no allocation that the plan covers can
    // succeed.
    M().SetPoolFaults(everyAllocation);
    NTSTATUS status;
    EXPECT_EQ(QueryStrings(*pnp, bus->Pdo(port), IRP_MN_QUERY_ID, BusQueryDeviceID, &status),
              std::vector<std::u16string>{u"USB\\VID_6666&PID_D0F0"});
    EXPECT_EQ(status, STATUS_SUCCESS);
    IO_STATUS_BLOCK iosb = pnp->Send(bus->Pdo(port), [](PIO_STACK_LOCATION s) {
        s->MinorFunction = IRP_MN_QUERY_DEVICE_RELATIONS;
        s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation;
    });
    // Faults are cleared before the ASSERT below, which returns from the test when it fails and
    // would otherwise leave the plan in force during tear-down.
    M().ClearPoolFaults();
    ASSERT_EQ(iosb.Status, STATUS_SUCCESS);
    auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(iosb.Information);
    ObDereferenceObject(relations->Objects[0]);
    ExFreePool(relations);
}

TEST_F(UsbBusTest, CapabilitiesFollowTheShapedRecord)
{
    unsigned port = Plug();
    PDEVICE_OBJECT pdo = bus->Pdo(port);
    NTSTATUS status;
    DEVICE_CAPABILITIES caps = QueryCapabilities(*pnp, pdo, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(caps.Removable);
    EXPECT_FALSE(caps.SurpriseRemovalOK) << "a hub leaves it clear";
    EXPECT_TRUE(caps.UniqueID);
    EXPECT_EQ(caps.Address, port);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], PowerDeviceD3);

    // This is a copy of the port's record: edits to it show in a query after SetCapabilities has
    // put it back. The PDO stays the same, so the new answer comes from the same device without
    // another arrival.
    standin::UsbPortCapabilities shaped = bus->Capabilities(port);
    shaped.record.SurpriseRemovalOK = 1;
    shaped.record.UINumber = 7;
    bus->SetCapabilities(port, shaped);
    caps = QueryCapabilities(*pnp, pdo, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(caps.SurpriseRemovalOK);
    EXPECT_EQ(caps.UINumber, 7u);
    EXPECT_EQ(caps.Size, sizeof caps);

    // The shaped record still holds UINumber 7 at this point. Reading back 0xFFFFFFFF below
    // therefore proves that a failing status keeps the record from being copied at all.
    shaped.status = STATUS_UNSUCCESSFUL;
    bus->SetCapabilities(port, shaped);
    caps = QueryCapabilities(*pnp, pdo, &status);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(caps.UINumber, 0xFFFFFFFFu) << "a failed query fills nothing";
}

TEST_F(UsbBusTest, PortStatusAndReset)
{
    unsigned port = Plug();
    SelectConfiguration(port);
    auto status = [&] {
        // The start value is none of the expected answers, so a request that succeeds without
        // writing the bits is caught by the comparison in the caller.
        ULONG bits = 0xFFFF;
        EXPECT_EQ(Call(port, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits).status, STATUS_SUCCESS);
        return bits;
    };
    EXPECT_EQ(status(), ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));

    // A port a test disabled: a reset enables it again and restores address and configuration.
    bus->ForcePortStatus(port, USBD_PORT_CONNECTED);
    EXPECT_EQ(status(), ULONG(USBD_PORT_CONNECTED));
    // Emptying the log drops the enumeration and the configuration selected above, so what it
    // holds afterwards is the reset's own traffic: SET_ADDRESS, then SET_CONFIGURATION with value
    // 1. The second appears because a configuration had been selected first.
    Device(port).ClearLog();
    uint64_t before = M().UptimeMs();
    CallResult reset = Call(port, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
    EXPECT_EQ(reset.returned, STATUS_PENDING);
    EXPECT_EQ(reset.status, STATUS_SUCCESS);
    EXPECT_GE(M().UptimeMs() - before, 20u) << "reset signalling and recovery";
    EXPECT_EQ(status(), ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    // One reset came with the arrival and one with the request above.
    EXPECT_EQ(Device(port).BusResetCount(), 2u);
    EXPECT_EQ(Device(port).Configuration(), 1);
    auto log = Device(port).Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].setup.bRequest, hw::kSetAddress);
    EXPECT_EQ(log[1].setup.bRequest, hw::kSetConfiguration);
    EXPECT_EQ(log[1].setup.wValue, 1);

    // Bits forced for good survive the reset.
    bus->ForcePortStatus(port, USBD_PORT_CONNECTED, true);
    EXPECT_EQ(Call(port, IOCTL_INTERNAL_USB_RESET_PORT, nullptr).status, STATUS_SUCCESS);
    EXPECT_EQ(status(), ULONG(USBD_PORT_CONNECTED));
    EXPECT_EQ(bus->Pdo(port), pnp->Device(bus->Pdo(port))->pdo) << "the same arrival throughout";
}

TEST_F(UsbBusTest, CycleMakesANewArrival)
{
    unsigned port = Plug();
    // The old PDO has to be remembered before the cycle, because afterwards the port may have no
    // PDO or already the new one. The test first waits for this object to go, then for its
    // successor.
    PDEVICE_OBJECT old = bus->Pdo(port);
    EXPECT_EQ(Call(port, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr).status, STATUS_SUCCESS);
    ASSERT_TRUE(pnp->WaitForGone(old, 10000));
    ASSERT_TRUE(bus->WaitForArrival(port, 1, 10000));
    pnp->WaitIdle();
    EXPECT_EQ(bus->Arrivals(port), 2u);
    EXPECT_EQ(pnp->Device(bus->Pdo(port))->state, PnpDeviceState::Started);
    EXPECT_EQ(Device(port).BusResetCount(), 2u) << "the hub resets every arrival";
}

// DFU 1.1, 5.1: a DETACH, then a reset within the detach time-out, brings the DFU personality; the
// bus sees another device arrive.
TEST_F(UsbBusTest, ResetAfterDetachBringsTheDfuPersonality)
{
    unsigned port = Plug();
    // The value 1000 is the detach time-out in milliseconds. The port reset below follows at once,
    // well inside that window, and it is the reset that makes the device change personality.
    URB detach = ClassRequest(false, DFU_DETACH, 1000, hw::kRuntimeDfuInterfaceNumber, nullptr, 0);
    ASSERT_EQ(Submit(port, detach).status, STATUS_SUCCESS);
    EXPECT_EQ(Call(port, IOCTL_INTERNAL_USB_RESET_PORT, nullptr).status, STATUS_SUCCESS);
    ASSERT_TRUE(bus->WaitForArrival(port, 1, 10000));
    pnp->WaitIdle();
    EXPECT_EQ(Device(port).Mode(), hw::DfuMode::Dfu);
    EXPECT_FALSE(pnp->DeviceWithHardwareId(u"USB\\VID_6666&PID_D0F0").has_value()) << "the runtime stack is gone";
    auto node = pnp->Device(bus->Pdo(port));
    ASSERT_TRUE(node.has_value());
    // Entry 0 is the ID with the revision, entry 1 the one without it. The product ID has changed
    // from D0F0 to D0F1, which is why the manager sees a different device.
    EXPECT_EQ(node->hardwareIds.at(1), u"USB\\VID_6666&PID_D0F1");
    EXPECT_EQ(node->state, PnpDeviceState::Started);
}

// A WillDetach device leaves by itself once the DETACH has completed and comes back after its
// reattach time.
TEST_F(UsbBusTest, WillDetachDeviceComesBackByItself)
{
    hw::DfuDeviceConfig config;
    config.attributes |= DFU_ATTR_WILL_DETACH;
    config.reattachMs = 150;
    unsigned port = Plug(config);
    PDEVICE_OBJECT runtime = bus->Pdo(port);
    URB detach = ClassRequest(false, DFU_DETACH, 1000, hw::kRuntimeDfuInterfaceNumber, nullptr, 0);
    ASSERT_EQ(Submit(port, detach).status, STATUS_SUCCESS);
    // The clock is read after the DETACH has completed, and the device leaves later than that. The
    // time up to the new arrival therefore contains the whole 150 ms reattach time, and no port
    // reset is sent here.
    uint64_t left = M().UptimeMs();
    ASSERT_TRUE(pnp->WaitForGone(runtime, 10000));
    ASSERT_TRUE(bus->WaitForArrival(port, 1, 10000));
    EXPECT_GE(M().UptimeMs() - left, 150u);
    pnp->WaitIdle();
    EXPECT_EQ(Device(port).Mode(), hw::DfuMode::Dfu);
    EXPECT_EQ(pnp->Device(bus->Pdo(port))->state, PnpDeviceState::Started);
}

// The bytes the process has taken from its heap and not given back.
size_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer replaces malloc with its own allocator, which the C library's statistics know
    // nothing of, so each build has to ask the allocator it really uses.
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// What a departed device leaves (its PDO's attachment, its stack) goes once it is removed: a
// run that plugs a device again and again stays flat.  The first rounds fill what is kept for a
// while on purpose (the objects that are gone, the quarantines) and the containers' capacity.
TEST_F(UsbBusTest, ReenumerationsLeaveNothingBehind)
{
    auto replug = [this](unsigned port) {
        PDEVICE_OBJECT pdo = bus->Pdo(port);
        bus->Unplug(port);
        // A failed ASSERT leaves this lambda and not the test, so the loops below would carry on
        // with their next round after a failure.
        ASSERT_TRUE(pnp->WaitForGone(pdo, 10000));
        pnp->WaitIdle();
        M().Sleep(10);      // the hub looks again for the stack's end a millisecond on
        ClearEvents();      // the fixture keeps what the bus reported
        Plug({}, port);
    };
    unsigned port = Plug();
    for (int i = 0; i < 300; i++)
        replug(port);
    constexpr int Rounds = 300;
    size_t before = HeapInUse();
    for (int i = 0; i < Rounds; i++)
        replug(port);
    size_t after = HeapInUse();
    // The allowance is 64 bytes a round, 300 * 64 = 19200 bytes in all, so one lost block of
    // ordinary size per round goes over it while small one-time growth does not. The subtraction
    // in the message cannot wrap, since it is evaluated just when the check fails and after is
    // then the larger.
    EXPECT_LT(after, before + Rounds * 64) << "grew " << (after - before) / Rounds << " bytes a round";
}

TEST_F(UsbBusTest, UnplugFailsWhatIsInFlight)
{
    unsigned port = Plug();
    PDEVICE_OBJECT pdo = bus->Pdo(port);
    // The fault must be in place before the request is sent: with no answer from the device, the
    // URB stays pending until the unplug ends it.
    Device(port).AddFault({hw::FaultSelector::ClassRequest(DFU_GETSTATUS), 1, 1, hw::FaultAction::NoAnswer, 0});
    UCHAR answer[6] = {};
    // The URB and its answer buffer are declared outside the block below, so they outlive the
    // pending request that points to them and the URB status can still be read once it has
    // completed.
    URB hung = ClassRequest(true, DFU_GETSTATUS, 0, 1, answer, sizeof answer);
    {
        Pending request(Top(port), IOCTL_INTERNAL_USB_SUBMIT_URB, &hung);
        ASSERT_EQ(request.Returned(), STATUS_PENDING);
        bus->Unplug(port);
        EXPECT_EQ(request.Wait(), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(hung.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    }
    EXPECT_TRUE(pnp->WaitForGone(pdo, 10000)) << "surprise removal, then removal, then the PDO is deleted";
    EXPECT_EQ(bus->Pdo(port), nullptr);
    EXPECT_EQ(bus->Device(port), nullptr);
    EXPECT_EQ(bus->PortStatus(port), 0u);
}

TEST_F(UsbBusTest, RequestFaultsFailWithoutTheDevice)
{
    unsigned port = Plug();
    standin::UsbRequestFault frameLength;
    frameLength.urbFunction = URB_FUNCTION_GET_FRAME_LENGTH;
    frameLength.status = STATUS_UNSUCCESSFUL;
    frameLength.usbdStatus = USBD_STATUS_REQUEST_FAILED;
    bus->AddRequestFault(port, frameLength);
    standin::UsbRequestFault secondStatus;
    secondStatus.ioControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
    // One matching request passes before the fault strikes, so of the three port status calls
    // below the first succeeds, the second fails and the third succeeds again.
    secondStatus.skip = 1;
    secondStatus.status = STATUS_DEVICE_NOT_CONNECTED;
    bus->AddRequestFault(port, secondStatus);

    // The fault is matched by URB function, so a different frame request goes through and leaves
    // the fault waiting for the one it names.
    URB number = FrameRequest(URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
    EXPECT_EQ(Submit(port, number).status, STATUS_SUCCESS);
    URB length = FrameRequest(URB_FUNCTION_GET_FRAME_LENGTH);
    CallResult failed = Submit(port, length);
    EXPECT_EQ(failed.returned, STATUS_PENDING) << "a fault completes as the port does";
    EXPECT_EQ(failed.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(length.UrbHeader.Status, USBD_STATUS_REQUEST_FAILED);
    URB again = FrameRequest(URB_FUNCTION_GET_FRAME_LENGTH);
    EXPECT_EQ(Submit(port, again).status, STATUS_SUCCESS) << "one time only";

    ULONG bits = 0;
    EXPECT_EQ(Call(port, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits).status, STATUS_SUCCESS);
    EXPECT_EQ(Call(port, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits).status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Call(port, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits).status, STATUS_SUCCESS);
}

TEST_F(UsbBusTest, PortRequestsAboveDispatchOrPassiveAreFound)
{
    AllowFinding("irql");
    unsigned port = Plug();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PDEVICE_OBJECT top = Top(port);
    // The IRP is built before the IRQL is raised, because IoBuildDeviceIoControlRequest may be
    // called at PASSIVE_LEVEL only. The call to the stack alone runs at DISPATCH_LEVEL.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_RESET_PORT, top, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    NTSTATUS returned;
    {
        standin::IrqlScope dispatch(DISPATCH_LEVEL);
        returned = IoCallDriver(top, irp);
    }
    // The refusal comes back from the call itself and not as STATUS_PENDING, so the test has no
    // need to wait on the event.
    EXPECT_EQ(returned, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(TookFinding("irql", "RESET_PORT"));
    EXPECT_EQ(Device(port).BusResetCount(), 1u) << "no reset happened";
}

}  // namespace
