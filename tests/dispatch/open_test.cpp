// open_test.cpp - opening the device and its pipes as a firmware loader does, and what the open
// handles mean to a removal.
#include "dfu_rig.h"

#include "debugger_pause.h"

namespace dfutest {
namespace {

constexpr uint8_t kIn = hw::kDfuBulkInEndpoint;     // pipe 0 of the first interface
constexpr uint8_t kOut = hw::kDfuBulkOutEndpoint;   // pipe 1

class OpenTest : public DfuDriverTest {
protected:
    OpenTest()
    {
        config.bulk = true;
        config.bulkEmptyReadZeroLength = true;
    }

    // The endpoint the bus saw the last bulk transfer on.
    std::optional<uint8_t> LastBulkEndpoint()
    {
        auto sent = log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
        if (sent.empty())
            return std::nullopt;
        return sent.back().endpoint;
    }
};

TEST_F(OpenTest, TwoPipeOpensBindPipeZeroAndOneWhateverTheirNamesTheThirdIsRefused)
{
    File device = Open();
    ASSERT_TRUE(device.Valid()) << GetLastError();
    File first = Open("SAME");
    File second = Open("SAME");
    ASSERT_TRUE(first.Valid()) << GetLastError();
    ASSERT_TRUE(second.Valid()) << GetLastError();

    log.Clear();
    EXPECT_TRUE(Read(first.Get(), 8).ok);
    EXPECT_EQ(LastBulkEndpoint(), kIn);
    EXPECT_TRUE(Write(second.Get(), Bytes{1, 2, 3}).ok);
    EXPECT_EQ(LastBulkEndpoint(), kOut);

    M().ClearDebugger();
    File third = Open("OTHER");
    EXPECT_FALSE(third.Valid());
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    const auto lines = M().DebuggerLines();
    const std::vector<std::string> refusal = {"No Pipe Info Found()", "Exit Usb_PipeWithName() pipeInfo = 0x0 ",
                                              " PipeInfo is NULL goto done"};
    auto at = std::search(lines.begin(), lines.end(), refusal.begin(), refusal.end());
    EXPECT_NE(at, lines.end()) << "the refusal's trace lines, in order";

    // Slots are never given back.
    first.Close();
    second.Close();
    File again = Open("PIPE0");
    EXPECT_FALSE(again.Valid());
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// Pipe opens at once from several threads: whatever their order, the two slots go to two of them,
// one pipe each, and the others are refused.
TEST_F(OpenTest, PipeOpensAtOnceShareOutTheTwoSlots)
{
    File device = Open();
    ASSERT_TRUE(device.Valid()) << GetLastError();
    M().ClearDebugger();
    constexpr int kOpeners = 4;
    File opened[kOpeners];
    DWORD errors[kOpeners] = {};
    std::vector<standin::Thread> openers;
    for (int i = 0; i < kOpeners; i++)
        openers.push_back(M().StartThread("opener", [&, i] {
            opened[i] = Open("PIPE");
            errors[i] = opened[i].Valid() ? ERROR_SUCCESS : GetLastError();
        }));
    for (auto& t : openers)
        t.Join();

    int valid = 0;
    for (int i = 0; i < kOpeners; i++) {
        valid += opened[i].Valid();
        if (!opened[i].Valid()) {
            EXPECT_EQ(errors[i], (DWORD)ERROR_INVALID_PARAMETER);
        }
    }
    EXPECT_EQ(valid, 2);
    EXPECT_EQ(CountDebuggerLines("open pipe 0"), 1u);
    EXPECT_EQ(CountDebuggerLines("open pipe 1"), 1u);
    EXPECT_EQ(CountDebuggerLines("No Pipe Info Found()"), size_t(kOpeners - 2));
}

// A pipe open before any configuration was selected: a handle without a pipe, and no slot used.
TEST_F(OpenTest, PipeOpenBeforeAnyConfigurationGivesAHandleWithoutAPipe)
{
    File early = Open("EARLY");
    ASSERT_TRUE(early.Valid()) << GetLastError();
    EXPECT_TRUE(FindDebuggerLine(" interface is NULL"));
    Reply read = Read(early.Get(), 8);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, (DWORD)ERROR_INVALID_HANDLE);

    File device = Open();
    File pipe0 = Open("A");
    File pipe1 = Open("B");
    EXPECT_TRUE(pipe0.Valid() && pipe1.Valid());
}

TEST_F(OpenTest, DeviceOpenTracesTheBusInterfaceVersion)
{
    File device = Open();
    ASSERT_TRUE(device.Valid());
    const auto texts = TraceTexts();
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [](const std::string& t) { return t.rfind("USBDI version ", 0) == 0; }),
              texts.end());
    device.Close();
    const auto after = TraceTexts();
    EXPECT_NE(std::find(after.begin(), after.end(), "Close"), after.end());
}

// Interfaces with fewer pipes than slots: a slot without its pipe is refused for lack of
// resources, and it is used up all the same.
struct FewPipesRow {
    const char* label;
    hw::DfuMode mode;
    bool        endpointBeforeFunctional;
    bool        bulk;
    DWORD       errors[3];      // of the first, second and third pipe open; ERROR_SUCCESS: bound
};
// Test names and failure reports show the row by its label.
void PrintTo(const FewPipesRow& row, std::ostream* os) { *os << row.label; }

class FewPipesTest : public DfuDriverTest, public ::testing::WithParamInterface<FewPipesRow> {
protected:
    FewPipesTest()
    {
        config.startMode = GetParam().mode;
        config.layout.endpointBeforeFunctional = GetParam().endpointBeforeFunctional;
        config.bulk = GetParam().bulk;
    }
};

TEST_P(FewPipesTest, PipeOpensFollowTheSlots)
{
    File device = Open();
    ASSERT_TRUE(device.Valid());
    std::vector<File> pipes;
    for (DWORD expected : GetParam().errors) {
        File pipe = Open("PIPE");
        EXPECT_EQ(pipe.Valid(), expected == ERROR_SUCCESS);
        if (!pipe.Valid()) {
            EXPECT_EQ(GetLastError(), expected);
        }
        pipes.push_back(std::move(pipe));
    }
}

INSTANTIATE_TEST_SUITE_P(Interfaces, FewPipesTest, ::testing::Values(
    // In DFU mode the first interface is the DFU interface; this layout gives it one endpoint.
    FewPipesRow{"single_pipe", hw::DfuMode::Dfu, true, false,
                {ERROR_SUCCESS, ERROR_NO_SYSTEM_RESOURCES, ERROR_INVALID_PARAMETER}},
    FewPipesRow{"no_pipe", hw::DfuMode::Runtime, false, false,
                {ERROR_NO_SYSTEM_RESOURCES, ERROR_NO_SYSTEM_RESOURCES, ERROR_INVALID_PARAMETER}},
    FewPipesRow{"two_pipes", hw::DfuMode::Runtime, false, true,
                {ERROR_SUCCESS, ERROR_SUCCESS, ERROR_INVALID_PARAMETER}}),
    [](const auto& info) { return std::string(info.param.label); });

// Only opens that succeed are counted: after a refused pipe open and the close of every handle,
// nothing holds the device, and a query-remove goes through.
TEST_F(OpenTest, RefusedOpenLeavesNoHandleCounted)
{
    {
        File device = Open();
        File a = Open("A");
        File b = Open("B");
        File refused = Open("C");
        ASSERT_FALSE(refused.Valid());
    }
    EXPECT_EQ(pnp->Remove(Pdo()), STATUS_SUCCESS);
    EXPECT_FALSE(FindDebuggerLine("handles still open"));
}

TEST_F(OpenTest, OpenHandleMakesAQueryRemoveFail)
{
    File a = Open();
    File b = Open();
    b.Close();
    EXPECT_EQ(pnp->Remove(Pdo()), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(FindDebuggerLine("PnpQueryRemoveDeviceHandler: 1 handles still open"));
    a.Close();
    EXPECT_EQ(pnp->Remove(Pdo()), STATUS_SUCCESS);
}

// While the device is not connected (between a query-stop and its cancellation), every open is
// refused and counts for nothing.
TEST_F(OpenTest, OpensAreRefusedWhileNotConnected)
{
    ASSERT_TRUE(NT_SUCCESS(pnp->Request(Pdo(), standin::PnpStep::QueryStop).Status));
    for (const char* name : {"", "PIPE"}) {
        File f = Open(name);
        EXPECT_FALSE(f.Valid()) << name;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_DEVICE_NOT_CONNECTED);
    }
    ASSERT_TRUE(NT_SUCCESS(pnp->Request(Pdo(), standin::PnpStep::CancelStop).Status));
    EXPECT_EQ(pnp->Remove(Pdo()), STATUS_SUCCESS);
}

// A device open while pipe handles are open selects the configuration anew, which ends the bus
// driver's pipes of the earlier selection: reads and writes on the older handles are refused
// without reaching the bus, and nothing they point to has been released.
TEST_F(OpenTest, PipeHandlesOfAnEarlierSelectionAreRefused)
{
    File device = Open();
    File in = Open("IN");
    File out = Open("OUT");
    ASSERT_TRUE(Write(out.Get(), Bytes{9, 8, 7}).ok);

    File again = Open();
    ASSERT_TRUE(again.Valid());
    log.Clear();
    Reply write = Write(out.Get(), Bytes{1, 2});
    Reply read = Read(in.Get(), 8);
    EXPECT_FALSE(write.ok);
    EXPECT_EQ(write.error, (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.error, (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_TRUE(log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).empty());
    EXPECT_TRUE(FindDebuggerLine("of an earlier configuration"));
}

}  // namespace
}  // namespace dfutest

namespace dfutest {
namespace {

// Every device open selects anew; the interface copies that no pipe handle is bound to go, so the
// driver's pool stays the same whatever the number of opens.
TEST_F(OpenTest, PoolPerDeviceStaysBoundedWhateverTheNumberOfOpens)
{
    SKIP_ON_DRIVER_IMAGE("it finds the driver's blocks by their source file; the file's blocks are named by their offset in it");
    File device = Open();
    File in = Open("IN");
    File out = Open("OUT");
    ASSERT_TRUE(device.Valid() && in.Valid() && out.Valid());
    File again = Open();
    const size_t blocks = DriverBlocks();
    for (int i = 0; i < 100; i++)
        ASSERT_TRUE(Open().Valid()) << i;
    EXPECT_EQ(DriverBlocks(), blocks);
    in.Close();
    out.Close();
    EXPECT_LT(DriverBlocks(), blocks) << "the copies the pipe handles held went with them";
}

// IOCTL_GET_SET_CONFIGURATION selects at the bus like a device open: the pipe handles of the
// earlier selection are stale from then on, and refused without reaching the bus.
TEST_F(OpenTest, SetConfigurationMakesEarlierPipeHandlesStale)
{
    File device = Open();
    File in = Open("IN");
    File out = Open("OUT");
    ASSERT_TRUE(Write(out.Get(), Bytes{1, 2, 3}).ok);
    Reply set = Ioctl(device.Get(), IOCTL_GET_SET_CONFIGURATION, DfuInput(Configuration()), 0);
    ASSERT_TRUE(set.ok) << set.error;
    log.Clear();
    Reply write = Write(out.Get(), Bytes{4});
    Reply read = Read(in.Get(), 8);
    EXPECT_EQ(write.error, (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(read.error, (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_TRUE(log.Submitted(IOCTL_INTERNAL_USB_SUBMIT_URB, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).empty());
}

// A query-remove that arrives while a device open is still selecting the configuration fails:
// the open is counted before its work, and the removal does not go ahead under an open handle.
TEST_F(OpenTest, QueryRemoveDuringADeviceOpenFails)
{
    constexpr uint32_t kLateMs = 200;
    device->AddFault(hw::FaultRule{hw::FaultSelector::AllControl(), 1, 1, hw::FaultAction::Delay, kLateMs});
    File opened;
    standin::Thread opener = M().StartThread("opener", [&] { opened = Open(); });
    Sleep(kLateMs / 2);
    EXPECT_EQ(pnp->Remove(Pdo()), STATUS_UNSUCCESSFUL);
    opener.Join();
    ASSERT_TRUE(opened.Valid());
    EXPECT_TRUE(Ioctl(opened.Get(), IOCTL_SET_READ_TIMEOUT, Bytes{30}, 0).ok) << "the device stayed usable";
    opened.Close();
    EXPECT_EQ(pnp->Remove(Pdo()), STATUS_SUCCESS);
}

// Two device opens at once: the first is held after its selection reached the bus and before it
// published its interface copy, the second selects meanwhile.  Selecting and publishing are one
// step, so the copy in force is that of the bus's last selection and its pipes work.
TEST_F(OpenTest, TwoDeviceOpensAtOncePublishInTheBusOrder)
{
    File first, second;
    {
        DebuggerPause pause(M(), "NumberOfPipes 0x");
        standin::Thread a = M().StartThread("first", [&] { first = Open(); });
        ASSERT_TRUE(pause.WaitHeld());
        standin::Thread b = M().StartThread("second", [&] { second = Open(); });
        Sleep(100);
        pause.Release();
        a.Join();
        b.Join();
    }
    ASSERT_TRUE(first.Valid() && second.Valid());
    File in = Open("IN");
    File out = Open("OUT");
    Reply write = Write(out.Get(), Bytes{5, 6, 7});
    EXPECT_TRUE(write.ok) << write.error;
    Reply read = Read(in.Get(), 8);
    EXPECT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.data, (Bytes{5, 6, 7}));
}

}  // namespace
}  // namespace dfutest

namespace dfutest {
namespace {

// Allocation failures anywhere in a write, a re-selection by a device open and a read: whatever
// fails, no pipe handle is left pointing into a freed copy (the sanitizer build sees every read
// of one), a later transfer on the older handles either works or is refused as stale, and the
// pool holds only what the open handles keep.
TEST_F(OpenTest, AllocationFailuresAroundAReselectionLeaveNoHandleOnFreedMemory)
{
    constexpr uint64_t kAllocations = 40;      // more than the sequence makes
    for (uint64_t n = 1; n <= kAllocations; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        {
            File device = Open();
            File in = Open("IN");
            File out = Open("OUT");
            ASSERT_TRUE(device.Valid() && in.Valid() && out.Valid());
            standin::PoolFaultPlan plan;
            plan.tag = DFU_POOL_TAG;
            plan.failNth = n;
            M().SetPoolFaults(plan);
            (void)Write(out.Get(), Bytes{1, 2, 3});
            File again = Open();
            (void)Read(in.Get(), 8);
            M().ClearPoolFaults();
            for (const Reply& r : {Write(out.Get(), Bytes{4}), Read(in.Get(), 8)}) {
                EXPECT_TRUE(r.ok || r.error == ERROR_INVALID_HANDLE) << r.error;
            }
        }
        // A new stack for the next round: its two pipe slots are there again.
        bus->Unplug(port);
        pnp->WaitIdle();
        EXPECT_EQ(DriverBlocks(), 0u);
        port = bus->Plug(device, port);
        pnp->WaitIdle();
    }
}

}  // namespace
}  // namespace dfutest
