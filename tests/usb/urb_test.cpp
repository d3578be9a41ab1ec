// urb_test.cpp - what a PDO of the hub does with the URBs a client sends: setup packets as the
// device sees them, short answers and stalls, requests never answered and their cancellation,
// frame numbers and bus time on the kernel clock, bulk transfers on selected pipes, and the
// refusal of malformed requests.
#include "usbtest.h"

#include "dfuproto.h"

#include <cstring>
#include <functional>
#include <thread>

namespace {

using namespace usbtest;
using standin::UsbCompletion;

// A device that starts in DFU mode, where a download is taken instead of stalled as in appIDLE.
// The transfer size of 4096 admits the whole block that the timing cases send.
hw::DfuDeviceConfig DfuMode(hw::UsbSpeed speed = hw::UsbSpeed::Full)
{
    hw::DfuDeviceConfig config;
    config.startMode = hw::DfuMode::Dfu;
    config.transferSize = 4096;
    config.speed = speed;
    return config;
}

// Compares field by field, so padding bytes in the structure could not affect the result.
bool SameSetup(const hw::SetupPacket& a, const hw::SetupPacket& b)
{
    return a.bmRequestType == b.bmRequestType && a.bRequest == b.bRequest && a.wValue == b.wValue &&
           a.wIndex == b.wIndex && a.wLength == b.wLength;
}

// ---- control requests: the setup packet the device saw, in both completion modes

class ControlRequests : public UsbBusTest, public ::testing::WithParamInterface<UsbCompletion> {};

// One request and what must come of it: the packet on the wire, the bytes moved and the status in
// the URB.
struct ControlCase {
    const char*     label;
    // Takes the buffer as an argument because the URB points into it, and each case runs with a
    // fresh, zeroed one.
    std::function<URB(UCHAR* buffer)> build;
    // For descriptors wValue holds the type in the high byte and the index in the low one, so
    // string 2 is 0x0302.
    hw::SetupPacket setup;
    // The length the URB reports afterwards, which may be less than was asked for; 0 when the
    // device stalls.
    ULONG           moved;
    USBD_STATUS     usbd;
};

// Sends each case to one device, once per completion mode, and compares three views of it: the
// finished URB, the device's log and the events the observers got.
TEST_P(ControlRequests, ReachTheDeviceAsSetupPackets)
{
    unsigned port = Plug();
    SelectConfiguration(port);      // interfaces exist in the Configured state only
    bus->SetCompletion(port, GetParam());
    // The real size of the configuration, needed for the case that asks for 255 bytes and gets
    // only as many as exist.
    const USHORT total = static_cast<USHORT>(ReadConfiguration(port).size());
    // The cases share the device and run in order. DFU_DETACH comes last because it takes the
    // device out of appIDLE, the state the download case needs. The product string's length is a
    // 2-byte header plus 20 characters of 2 bytes, 42 in all.
    const ControlCase cases[] = {
        {"device descriptor", [](UCHAR* b) { return DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, b, 18); },
         {0x80, 6, 0x0100, 0, 18}, 18, USBD_STATUS_SUCCESS},
        {"configuration, more asked than it has",
         [](UCHAR* b) { return DescriptorRequest(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, b, 255); },
         {0x80, 6, 0x0200, 0, 255}, total, USBD_STATUS_SUCCESS},
        {"product string in US English",
         [](UCHAR* b) { return DescriptorRequest(USB_STRING_DESCRIPTOR_TYPE, hw::kStringProduct, 0x0409, b, 255); },
         {0x80, 6, 0x0302, 0x0409, 255}, 2 + 2 * 20, USBD_STATUS_SUCCESS},
        {"status of the device", [](UCHAR* b) { return StatusRequest(URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, b); },
         {0x80, 0, 0, 0, 2}, 2, USBD_STATUS_SUCCESS},
        {"status of interface 1", [](UCHAR* b) { return StatusRequest(URB_FUNCTION_GET_STATUS_FROM_INTERFACE, 1, b); },
         {0x81, 0, 0, 1, 2}, 2, USBD_STATUS_SUCCESS},
        {"status of endpoint 0", [](UCHAR* b) { return StatusRequest(URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, 0, b); },
         {0x82, 0, 0, 0, 2}, 2, USBD_STATUS_SUCCESS},
        {"DFU GETSTATE", [](UCHAR* b) { return ClassRequest(true, DFU_GETSTATE, 0, 1, b, 1); },
         {0xA1, DFU_GETSTATE, 0, 1, 1}, 1, USBD_STATUS_SUCCESS},
        {"DFU GETSTATUS", [](UCHAR* b) { return ClassRequest(true, DFU_GETSTATUS, 0, 1, b, 6); },
         {0xA1, DFU_GETSTATUS, 0, 1, 6}, 6, USBD_STATUS_SUCCESS},
        {"DFU DNLOAD in appIDLE stalls", [](UCHAR* b) { return ClassRequest(false, DFU_DNLOAD, 0, 1, b, 16); },
         {0x21, DFU_DNLOAD, 0, 1, 16}, 0, USBD_STATUS_STALL_PID},
        {"vendor request with reserved type bits",
         [](UCHAR*) {
             URB u = ClassRequest(false, 0x55, 0x1234, 0x5678, nullptr, 0, URB_FUNCTION_VENDOR_DEVICE);
             // The reserved bits are merged into bmRequestType: 0x40 for a vendor request to the
             // device, with 0x04 added, gives the expected 0x44.
             u.UrbControlVendorClassRequest.RequestTypeReservedBits = 0x04;
             return u;
         },
         {0x44, 0x55, 0x1234, 0x5678, 0}, 0, USBD_STATUS_STALL_PID},
        // The device's configuration does not offer remote wake-up, so it stalls both.
        {"set remote wake-up", [](UCHAR*) { return FeatureRequest(URB_FUNCTION_SET_FEATURE_TO_DEVICE, 1, 0); },
         {0x00, 3, 1, 0, 0}, 0, USBD_STATUS_STALL_PID},
        {"clear remote wake-up", [](UCHAR*) { return FeatureRequest(URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, 1, 0); },
         {0x00, 1, 1, 0, 0}, 0, USBD_STATUS_STALL_PID},
        {"raw GET_CONFIGURATION on the default pipe",
         [](UCHAR* b) {
             URB u{};
             u.UrbHeader.Function = URB_FUNCTION_CONTROL_TRANSFER;
             u.UrbHeader.Length = sizeof(struct _URB_CONTROL_TRANSFER);
             // With the default pipe flag set the request needs no pipe handle, so the zero left
             // by the initializer will do.
             u.UrbControlTransfer.TransferFlags = USBD_DEFAULT_PIPE_TRANSFER | USBD_TRANSFER_DIRECTION_IN;
             u.UrbControlTransfer.TransferBuffer = b;
             u.UrbControlTransfer.TransferBufferLength = 1;
             const UCHAR setup[8] = {0x80, 8, 0, 0, 0, 0, 1, 0};
             std::memcpy(u.UrbControlTransfer.SetupPacket, setup, 8);
             return u;
         },
         {0x80, 8, 0, 0, 1}, 1, USBD_STATUS_SUCCESS},
        {"DFU DETACH", [](UCHAR*) { return ClassRequest(false, DFU_DETACH, 1000, 1, nullptr, 0); },
         {0x21, DFU_DETACH, 1000, 1, 0}, 0, USBD_STATUS_SUCCESS},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Large enough for the longest request among the cases, 255 bytes.
        UCHAR buffer[256] = {};
        URB urb = c.build(buffer);
        // Both logs are emptied before each case, because the checks below expect exactly one
        // packet and two events.
        Device(port).ClearLog();
        ClearEvents();
        CallResult result = Submit(port, urb);
        // Compares the value returned by the dispatch with the mode: pending when completion is
        // deferred, the final status when it comes at once.
        EXPECT_EQ(result.returned == STATUS_PENDING, GetParam() == UsbCompletion::Deferred);
        EXPECT_EQ(result.status, c.usbd == USBD_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        EXPECT_EQ(urb.UrbHeader.Status, c.usbd);
        // Feature requests have no data stage and no length field to check. The other layouts are
        // read through UrbControlTransfer, which relies on their TransferBufferLength lying at the
        // same place in the union.
        if (urb.UrbHeader.Function != URB_FUNCTION_SET_FEATURE_TO_DEVICE &&
            urb.UrbHeader.Function != URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE) {
            EXPECT_EQ(urb.UrbControlTransfer.TransferBufferLength, c.moved);
        }
        auto log = Device(port).Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_TRUE(SameSetup(log[0].setup, c.setup));
        // The observers saw the same packet, and a deferred completion came at DISPATCH_LEVEL.
        auto events = Events();
        // The first event is the submit and the second the completion, which is why the packet is
        // checked in one and the moved length in the other.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_TRUE(events[0].event.hasSetup && SameSetup(events[0].event.setup, c.setup));
        EXPECT_EQ(events[1].event.length, c.moved);
        if (GetParam() == UsbCompletion::Deferred) {
            EXPECT_EQ(events[1].irql, DISPATCH_LEVEL);
        }
    }
}

// The name function gives the two instances readable suffixes in place of the numbers 0 and 1.
INSTANTIATE_TEST_SUITE_P(Modes, ControlRequests, ::testing::Values(UsbCompletion::Deferred, UsbCompletion::AtOnce),
                         [](const auto& info) { return info.param == UsbCompletion::Deferred ? "Deferred" : "AtOnce"; });

// ---- what the device's faults look like to the client

TEST_F(UsbBusTest, DeviceFaultsShowAsTheBusReportsThem)
{
    unsigned port = Plug();
    // The two numbers after the selector say which matching request the fault begins with and how
    // many it hits. The first GETSTATUS stalls here, and the next fault makes the second one
    // answer with 2 bytes of the 6 asked for.
    Device(port).AddFault({hw::FaultSelector::ClassRequest(DFU_GETSTATUS), 1, 1, hw::FaultAction::Stall, 0});
    Device(port).AddFault({hw::FaultSelector::ClassRequest(DFU_GETSTATUS), 2, 1, hw::FaultAction::Short, 2});
    UCHAR answer[6] = {};
    URB stalled = ClassRequest(true, DFU_GETSTATUS, 0, 1, answer, sizeof answer);
    EXPECT_EQ(Submit(port, stalled).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled.UrbHeader.Status, USBD_STATUS_STALL_PID);
    // A stall must bring the length down to 0 from the 6 the URB went in with.
    EXPECT_EQ(stalled.UrbControlVendorClassRequest.TransferBufferLength, 0u);
    // A short answer on the control pipe is a success with the bytes that came, without
    // USBD_SHORT_TRANSFER_OK.
    URB shortAnswer = ClassRequest(true, DFU_GETSTATUS, 0, 1, answer, sizeof answer);
    EXPECT_EQ(Submit(port, shortAnswer).status, STATUS_SUCCESS);
    EXPECT_EQ(shortAnswer.UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(shortAnswer.UrbControlVendorClassRequest.TransferBufferLength, 2u);
}

// ---- never answered: pends, holds its endpoint, and ends only by IoCancelIrp

class NeverAnswered : public UsbBusTest, public ::testing::WithParamInterface<UsbCompletion> {};

// Puts a second transfer behind a hung one on the control endpoint, then checks that the cancel
// ends only the first and lets the second through.
TEST_P(NeverAnswered, PendsUntilCancelled)
{
    unsigned port = Plug();
    bus->SetCompletion(port, GetParam());
    Device(port).AddFault({hw::FaultSelector::ClassRequest(DFU_GETSTATUS), 1, 1, hw::FaultAction::NoAnswer, 0});
    UCHAR answer[6] = {};
    URB hung = ClassRequest(true, DFU_GETSTATUS, 0, 1, answer, sizeof answer);
    UCHAR descriptor[18] = {};
    // Goes to the same control endpoint but matches no fault, so the request ahead is the only
    // thing that can hold it up.
    URB behind = DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, sizeof descriptor);
    {
        Pending first(Top(port), IOCTL_INTERNAL_USB_SUBMIT_URB, &hung);
        Pending second(Top(port), IOCTL_INTERNAL_USB_SUBMIT_URB, &behind);
        EXPECT_EQ(first.Returned(), STATUS_PENDING);
        EXPECT_EQ(second.Returned(), STATUS_PENDING);
        // A full minute of kernel time, to show that the bus has no timeout of its own for either
        // request.
        M().Sleep(60 * 1000);
        EXPECT_FALSE(first.Done());
        EXPECT_FALSE(second.Done()) << "a control transfer waits for the one ahead of it";
        EXPECT_TRUE(first.Cancel());
        EXPECT_FALSE(first.Done()) << "the controller gives a cancelled transfer back in its own time";
        // Read after Cancel returned and before Wait, so the difference is only the time the
        // controller takes to give the transfer back.
        uint64_t cancelledAt = M().UptimeMs();
        EXPECT_EQ(first.Wait(), STATUS_CANCELLED);
        EXPECT_EQ(M().UptimeMs() - cancelledAt, 1u) << "at the next frame";
        EXPECT_EQ(first.Information(), 0u);
        EXPECT_EQ(hung.UrbHeader.Status, USBD_STATUS_CANCELED);
        // Nothing cancels this one: it goes through as soon as the endpoint is free, with its full
        // 18 bytes.
        EXPECT_EQ(second.Wait(), STATUS_SUCCESS);
        EXPECT_EQ(behind.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    }
}

// A caller that takes the return of IoCancelIrp for the end of its request, and frees or
// completes it then, touches a request the bus still holds: refused, with the finding.
TEST_P(NeverAnswered, CancelledTransferIsTheBussUntilItCompletes)
{
    struct Case {
        const char* label;
        const char* check;
        // A plain function pointer is enough, as the lambdas capture nothing and get the IRP as
        // their argument.
        void (*misuse)(PIRP irp);
    } cases[] = {
        {"freed at once", "irp-free-in-use", [](PIRP irp) { IoFreeIrp(irp); }},
        {"completed at once", "irp-not-owner", [](PIRP irp) {
             irp->IoStatus.Status = STATUS_CANCELLED;
             IoCompleteRequest(irp, IO_NO_INCREMENT);
         }},
    };
    unsigned port = Plug();
    bus->SetCompletion(port, GetParam());
    // Two matches from the first on, one for each case, since both cases use this one device.
    Device(port).AddFault({hw::FaultSelector::ClassRequest(DFU_GETSTATUS), 1, 2, hw::FaultAction::NoAnswer, 0});
    // An identity for the misuse to run under, so that the call is made as a client driver and not
    // as the owner of the request.
    standin::DriverIdentity* client = standin::CreateDriverIdentity(nullptr, "hasty");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AllowFinding(c.check);
        UCHAR answer[6] = {};
        URB hung = ClassRequest(true, DFU_GETSTATUS, 0, 1, answer, sizeof answer);
        Pending request(Top(port), IOCTL_INTERNAL_USB_SUBMIT_URB, &hung);
        // Ten frames, far longer than an answered request of this size needs, so the cancel meets
        // a transfer that is really hanging.
        M().Sleep(10);
        EXPECT_TRUE(request.Cancel());
        {
            // The scope covers the misuse alone. Cancel before it and Wait after it run under the
            // test's own identity.
            standin::DriverScope asAClient(client);
            c.misuse(request.Irp());
        }
        EXPECT_TRUE(TookFinding(c.check));
        EXPECT_EQ(request.Wait(), STATUS_CANCELLED) << "the bus completes it all the same";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, NeverAnswered, ::testing::Values(UsbCompletion::Deferred, UsbCompletion::AtOnce),
                         [](const auto& info) { return info.param == UsbCompletion::Deferred ? "Deferred" : "AtOnce"; });

// A request cancelled before the bus saw it (and not answered inside the dispatch routine) ends
// cancelled without holding its endpoint: the next transfer on it completes.
TEST_F(UsbBusTest, CancelledBeforeSubmit)
{
    unsigned port = Plug();
    // Set explicitly because in the AtOnce mode the request would be answered inside the dispatch
    // routine, before its cancellation could count.
    bus->SetCompletion(port, UsbCompletion::Deferred);
    UCHAR status[2] = {};
    URB cancelled = StatusRequest(URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, status);
    {
        // The last argument has the request cancelled before it is sent.
        Pending request(Top(port), IOCTL_INTERNAL_USB_SUBMIT_URB, &cancelled, true);
        // Even a request that arrives cancelled is returned as pending first; its final status
        // comes through the completion.
        EXPECT_EQ(request.Returned(), STATUS_PENDING);
        EXPECT_EQ(request.Wait(), STATUS_CANCELLED);
        EXPECT_EQ(cancelled.UrbHeader.Status, USBD_STATUS_CANCELED);
    }
    // Would never complete if the cancelled request still occupied the control endpoint.
    URB next = StatusRequest(URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, status);
    EXPECT_EQ(Submit(port, next).status, STATUS_SUCCESS);
}

// Cancellation racing the completion, at the very kernel time the transfer ends: whichever wins,
// the request completes once, with a consistent outcome.
TEST_F(UsbBusTest, CancelRacesCompletion)
{
    // Each round aims a cancel at the moment the transfer is due. Both outcomes are accepted, but
    // IRP status and URB status must agree on the same one.
    unsigned port = Plug();
    constexpr int kRounds = 100;
    int cancelled = 0;
    for (int round = 0; round < kRounds; ++round) {
        UCHAR status[2] = {};
        URB urb = StatusRequest(URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, status);
        // InterruptTime counts 100 ns units, so 10000 make a frame of 1 ms. At 123456 the division
        // gives 12, and the result is 13 * 10000 = 130000, the next frame boundary, where a
        // transfer this short completes.
        int64_t due = (standin::InterruptTime() / 10000 + 1) * 10000;   // the end of this frame
        Pending request(Top(port), IOCTL_INTERNAL_USB_SUBMIT_URB, &urb);
        // The thread holds references to due and request, both local to the round, so it must be
        // joined before the round ends.
        standin::Thread canceller = M().StartThread("canceller", [&] {
            standin::SleepUntil(due);
            request.Cancel();
        });
        NTSTATUS final = request.Wait();
        canceller.Join();
        if (final == STATUS_CANCELLED) {
            ++cancelled;
            EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
        } else {
            EXPECT_EQ(final, STATUS_SUCCESS);
            EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
            EXPECT_EQ(urb.UrbControlGetStatusRequest.TransferBufferLength, 2u);
        }
    }
    // The count is recorded and not asserted: how the rounds split depends on how the threads are
    // scheduled.
    RecordProperty("cancelled", cancelled);
}

// ---- the kernel clock: frames and bus time

TEST_F(UsbBusTest, FramesFollowTheKernelClock)
{
    unsigned port = Plug();
    URB first = FrameRequest(URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
    CallResult r = Submit(port, first);
    EXPECT_EQ(r.returned, STATUS_SUCCESS) << "frame requests complete without pending";
    // One frame passes per millisecond, so the frame number is the uptime in milliseconds, cut to
    // 32 bits.
    EXPECT_EQ(first.UrbGetCurrentFrameNumber.FrameNumber, ULONG(M().UptimeMs()));
    M().Sleep(25);
    URB later = FrameRequest(URB_FUNCTION_GET_CURRENT_FRAME_NUMBER);
    EXPECT_EQ(Submit(port, later).status, STATUS_SUCCESS);
    EXPECT_EQ(later.UrbGetCurrentFrameNumber.FrameNumber - first.UrbGetCurrentFrameNumber.FrameNumber, 25u);
    URB length = FrameRequest(URB_FUNCTION_GET_FRAME_LENGTH);
    EXPECT_EQ(Submit(port, length).status, STATUS_SUCCESS);
    // Counted in bit times: 12 Mbit/s over a frame of 1 ms makes 12000 bits.
    EXPECT_EQ(length.UrbGetFrameLength.FrameLength, 12000u);
    // No sleep lies between the two requests, so the 1 is not elapsed time: the frame length
    // request reports the frame after the current one.
    EXPECT_EQ(length.UrbGetFrameLength.FrameNumber, later.UrbGetCurrentFrameNumber.FrameNumber + 1);
}

// One transfer and the time it should take, as a number of bus frames of a given length.
struct TimingCase {
    const char*  label;
    hw::UsbSpeed speed;
    UCHAR        request;
    ULONG        length;
    uint32_t     delayMs;
    // 10000 is a full-speed frame of 1 ms, 1250 a high-speed microframe of 125 microseconds.
    int64_t      frame;         // 100 ns
    // Whole frames, rounded up from the transactions: 66 at 13 per frame need 6 frames, and 66 at
    // 31 per microframe need 3. The device's own delay is not included.
    int64_t      frames;        // what the bus needs
};

// Compares the completion time stamped by the bus with one computed from the submit time, using
// the machine's clock and no real waiting time.
TEST_F(UsbBusTest, TransferTimeFollowsTheBus)
{
    const TimingCase cases[] = {
        // 4096 bytes in 64-byte packets plus setup and status: 66 transactions.
        {"full speed download of 4096 bytes: 13 per frame", hw::UsbSpeed::Full, DFU_DNLOAD, 4096, 0, 10000, 6},
        {"high speed download of 4096 bytes: 31 per microframe", hw::UsbSpeed::High, DFU_DNLOAD, 4096, 0, 1250, 3},
        {"no data stage: one frame", hw::UsbSpeed::Full, DFU_ABORT, 0, 0, 10000, 1},
        {"the device's delay comes on top", hw::UsbSpeed::Full, DFU_ABORT, 0, 7, 10000, 1},
    };
    for (const TimingCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Plugged anew for each case, because speed belongs to the device's configuration and a
        // download leaves the DFU state changed for whatever follows.
        unsigned port = Plug(DfuMode(c.speed));
        if (c.delayMs != 0)
            Device(port).AddFault({hw::FaultSelector::ClassRequest(c.request), 1, 1, hw::FaultAction::Delay, c.delayMs});
        std::vector<UCHAR> block(c.length, 0x5A);
        // Addressed to interface 0, while the tests on a device in run-time mode use interface 1.
        URB urb = ClassRequest(false, c.request, 0, 0, block.data(), c.length);
        ClearEvents();
        ASSERT_EQ(Submit(port, urb).status, STATUS_SUCCESS);
        auto events = Events();
        ASSERT_EQ(events.size(), 2u);
        int64_t submit = int64_t(events[1].event.submitTime);
        // Rounds the submit time down to its frame and adds the frames needed. A full-speed submit
        // at 123456 with 6 frames gives (12 + 6) * 10000 = 180000; a delay of 7 ms would add
        // 70000.
        int64_t expected = (submit / c.frame + c.frames) * c.frame + int64_t(c.delayMs) * 10000;
        EXPECT_EQ(int64_t(events[1].event.completeTime), expected);
        bus->Unplug(port);
        // Lets the removal finish before the next case plugs in its device.
        pnp->WaitIdle();
    }
}

// ---- bulk transfers on the pipes of a selected configuration

TEST_F(UsbBusTest, BulkLoopbackThroughSelectedPipes)
{
    hw::DfuDeviceConfig config;
    config.bulk = true;
    unsigned port = Plug(config);
    USBD_CONFIGURATION_HANDLE handle = nullptr;
    std::vector<UCHAR> copy = SelectConfiguration(port, &handle);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(Device(port).Configuration(), 1);
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(copy.data());
    ASSERT_EQ(info->NumberOfPipes, 2u);
    EXPECT_NE(info->InterfaceHandle, nullptr);
    USBD_PIPE_HANDLE in = nullptr, out = nullptr;
    for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
        const USBD_PIPE_INFORMATION& p = info->Pipes[i];
        EXPECT_EQ(p.PipeType, UsbdPipeTypeBulk);
        EXPECT_EQ(p.MaximumPacketSize, 64);
        EXPECT_EQ(p.MaximumTransferSize, ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
        (p.EndpointAddress == hw::kDfuBulkInEndpoint ? in : out) = p.PipeHandle;
    }
    // Fatal on purpose, as each transfer below uses one of these handles.
    ASSERT_TRUE(in != nullptr && out != nullptr && in != out);

    std::vector<UCHAR> sent(100);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = UCHAR(i * 7);
    URB write = BulkRequest(out, sent.data(), ULONG(sent.size()), USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(Submit(port, write).status, STATUS_SUCCESS);
    EXPECT_EQ(write.UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);

    std::vector<UCHAR> received(256);
    // Asks for 256 bytes although 100 are waiting. The URB's length goes in as the buffer size and
    // comes back as the bytes received.
    URB read = BulkRequest(in, received.data(), 256, USBD_SHORT_TRANSFER_OK | USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(Submit(port, read).status, STATUS_SUCCESS);
    ASSERT_EQ(read.UrbBulkOrInterruptTransfer.TransferBufferLength, 100u);
    // Only the 100 bytes sent are compared; the assertion on the length before it makes sure that
    // many arrived.
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), received.begin()));

    // Without USBD_SHORT_TRANSFER_OK a short bulk read is an error, with the bytes that came.
    URB again = BulkRequest(out, sent.data(), 10, 0);
    EXPECT_EQ(Submit(port, again).status, STATUS_SUCCESS);
    // The 10 bytes just written give this read something to return, so that it fails for being
    // short and not for lack of data.
    URB strict = BulkRequest(in, received.data(), 256, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(Submit(port, strict).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(strict.UrbHeader.Status, USBD_STATUS_ERROR_SHORT_TRANSFER);
    EXPECT_EQ(strict.UrbBulkOrInterruptTransfer.TransferBufferLength, 10u);

    // A stall halts the pipe until RESET_PIPE, which clears the halt on the device too.
    Device(port).AddFault({hw::FaultSelector::Endpoint(hw::kDfuBulkOutEndpoint), 1, 1, hw::FaultAction::Stall, 0});
    URB stalled = BulkRequest(out, sent.data(), 10, 0);
    EXPECT_EQ(Submit(port, stalled).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(stalled.UrbHeader.Status, USBD_STATUS_STALL_PID);
    // No fault is left for this transfer. It fails because the pipe is halted, and the status
    // differs from the stall that caused it.
    URB halted = BulkRequest(out, sent.data(), 10, 0);
    EXPECT_EQ(Submit(port, halted).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(halted.UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    URB reset{};
    reset.UrbHeader.Function = URB_FUNCTION_RESET_PIPE;
    reset.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
    reset.UrbPipeRequest.PipeHandle = out;
    // Emptied so that the packet sent by the reset is the only one in the log.
    Device(port).ClearLog();
    EXPECT_EQ(Submit(port, reset).status, STATUS_SUCCESS);
    ASSERT_EQ(Device(port).Log().size(), 1u);
    // This is CLEAR_FEATURE for ENDPOINT_HALT, addressed to the OUT endpoint.
    EXPECT_TRUE(SameSetup(Device(port).Log()[0].setup, {0x02, 1, 0, hw::kDfuBulkOutEndpoint, 0}));
    URB resumed = BulkRequest(out, sent.data(), 10, 0);
    EXPECT_EQ(Submit(port, resumed).status, STATUS_SUCCESS);

    // Unconfiguring makes every pipe handle stale.
    URB unconfigure{};
    // The zeroed URB leaves the configuration descriptor null, which is how a client asks for the
    // unconfigured state.
    unconfigure.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    unconfigure.UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
    EXPECT_EQ(Submit(port, unconfigure).status, STATUS_SUCCESS);
    EXPECT_EQ(Device(port).Configuration(), 0);
    // Uses the old value of the handle on purpose; the bus has to recognise it as no longer valid.
    URB stale = BulkRequest(out, sent.data(), 10, 0);
    EXPECT_EQ(Submit(port, stale).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

// ---- malformed requests: refused as the bus driver refuses them, and a driver's mistakes found

struct MalformedCase {
    const char* label;
    std::function<void(URB&)> spoil;
    NTSTATUS    status;
    USBD_STATUS usbd;
    const char* finding;    // nullptr: none
};

TEST_F(UsbBusTest, MalformedRequestsAreRefused)
{
    AllowFinding("usb-urb");
    AllowFinding("not-implemented");
    unsigned port = Plug();
    static UCHAR buffer[64];
    const MalformedCase cases[] = {
        {"Hdr.Length below the layout", [](URB& u) { u.UrbHeader.Length = 79; },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, "Hdr.Length 79"},
        {"no buffer with a length", [](URB& u) { u.UrbControlDescriptorRequest.TransferBuffer = nullptr; },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, "TransferBuffer NULL"},
        {"a function that does not exist", [](URB& u) { u.UrbHeader.Function = 0x7F; },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION, nullptr},
        {"a function the stand-in lacks", [](URB& u) { u.UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE; },
         STATUS_NOT_IMPLEMENTED, USBD_STATUS_INVALID_URB_FUNCTION, "function 0x0001"},
        {"a bulk transfer without a pipe",
         [](URB& u) { u = BulkRequest(nullptr, buffer, 8, 0); },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE, nullptr},
        {"a selection naming an interface the descriptor lacks",
         [](URB& u) {
             static const UCHAR config[] = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFE, 1, 2, 0};
             u = URB{};
             u.UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
             u.UrbHeader.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
             u.UrbSelectConfiguration.ConfigurationDescriptor = (PUSB_CONFIGURATION_DESCRIPTOR)config;
             u.UrbSelectConfiguration.Interface.Length = GET_USBD_INTERFACE_SIZE(0);
             u.UrbSelectConfiguration.Interface.InterfaceNumber = 3;
         },
         STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER, nullptr},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.label);
        URB urb = DescriptorRequest(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, buffer, 18);
        c.spoil(urb);
        Device(port).ClearLog();
        CallResult r = Submit(port, urb);
        EXPECT_EQ(r.returned, c.status) << "refused at once";
        EXPECT_EQ(urb.UrbHeader.Status, c.usbd);
        EXPECT_TRUE(Device(port).Log().empty());
        if (c.finding != nullptr) {
            EXPECT_TRUE(TookFinding(c.finding[0] == 'f' ? "not-implemented" : "usb-urb", c.finding));
        }
    }
    EXPECT_EQ(CountFindings("usb-urb") + CountFindings("not-implemented"), 0u);

    ULONG* none = nullptr;
    EXPECT_EQ(Call(port, IOCTL_INTERNAL_USB_GET_PORT_STATUS, none).status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(TookFinding("usb-urb", "GET_PORT_STATUS"));
}

}  // namespace
