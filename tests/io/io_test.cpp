// io_test.cpp - the I/O manager and the user-mode layer, driven through our own test drivers:
// user requests down a stack of two device objects over a lower one, completion routines and
// pending marks, threaded requests with time-out, abort and cancellation and their end at final
// completion, the verifier's checks, named devices of another driver through the Zw routines, and
// device interfaces.
#include <wdm.h>
#include <windows.h>
#include <winioctl.h>
#include <setupapi.h>

#include "iostack.h"
#include "kernel/io.h"
#include "kernel/ki.h"
#include "machine_test.h"

#include <cstring>
#include <string>

using namespace iotest;

namespace {

// Used with both signs: added to InterruptTime() it names a moment one second ahead, and negated
// it is a relative time-out, as kernel waits read a negative value.
constexpr int64_t OneSecond = 10000000;     // 100 ns units

// The fixture puts the function driver's device on top of the lower driver's device and reaches
// the pair from user mode through a device interface. A test steers the drivers by writing into
// the two behaviour records before a request and reads back from the same records what the drivers
// saw. SetUp leaves the interface enabled, so a test can open the stack at once.
class IoStackTest : public MachineTest {
protected:
    // The stack is built from the bottom up, because AddFunctionDevice needs the lower device to
    // stand on. A fatal assertion here leaves fdo or link as it was set so far, and TearDown still
    // runs, which is why TearDown tests the pointers.
    void SetUp() override
    {
        MachineTest::SetUp();
        lowerDriver = LoadLowerDriver(M());
        functionDriver = LoadFunctionDriver(M());
        pdo = CreateLowerPdo(lowerDriver, &lower, u"IOTEST\\DEV_0001\\1&2B3C&0&1");
        fdo = AddFunctionDevice(functionDriver, pdo, &function, &link);
        ASSERT_NE(fdo, nullptr);
        ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // Completions that run on other threads work with the lower record and with requests on
        // this stack, so they are joined before any device goes.
        JoinCompleters(&lower);
        // Taken down from the top: the interface is disabled first so that nothing new opens the
        // stack, then the function device goes, and the lower device last. fdo is null when SetUp
        // stopped early.
        if (fdo) {
            IoSetDeviceInterfaceState(&link, FALSE);
            RemoveFunctionDevice(fdo, &link);
        }
        if (pdo)
            DeleteLowerPdo(pdo);
        MachineTest::TearDown();
    }

    // Returns an empty string when no interface is enabled, so callers that need the stack must
    // run while the link is on.
    std::string Path()
    {
        std::vector<std::string> paths = InterfacePaths();
        return paths.empty() ? std::string() : paths[0];
    }

    // Collects the paths in two steps per interface: one call that asks for the size, then one
    // that fills a buffer of that size. DIGCF_PRESENT limits the set to enabled interfaces, so a
    // disabled link gives an empty list rather than an error.
    static std::vector<std::string> InterfacePaths()
    {
        std::vector<std::string> paths;
        HDEVINFO set = SetupDiGetClassDevsA(&GUID_IOTEST_INTERFACE, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            return paths;
        // cbSize tells the library which layout the caller was built with and must be set before
        // the first enumeration call; a wrong value is refused with ERROR_INVALID_USER_BUFFER, as
        // the enumeration test below shows.
        SP_DEVICE_INTERFACE_DATA data = {};
        data.cbSize = sizeof data;
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, NULL, &GUID_IOTEST_INTERFACE, i, &data); i++) {
            DWORD required = 0;
            // Expected to fail: with no buffer it just reports the bytes needed, so its result is
            // ignored and required is what counts.
            SetupDiGetDeviceInterfaceDetailA(set, &data, NULL, 0, &required, NULL);
            std::vector<char> buffer(required);
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
            // This is the size of the fixed structure, not of the buffer, which is longer by the
            // path. Passing required here would be refused.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, NULL, NULL))
                paths.push_back(detail->DevicePath);
        }
        SetupDiDestroyDeviceInfoList(set);
        return paths;
    }

    // The suffix follows the interface path and becomes the file name the drivers see, such as
    // \PIPE0. FILE_FLAG_OVERLAPPED is not given, so requests on the handle block until they
    // complete.
    HANDLE Open(const std::string& suffix = "")
    {
        return CreateFileA((Path() + suffix).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    }

    // One control request on a fresh handle, with the function driver's forwarding as set.
    BOOL Control(ULONG code, DWORD* returned, DWORD* error, void* out = nullptr, DWORD outLength = 0)
    {
        HANDLE h = Open();
        // An expectation rather than an assertion, since a fatal gtest assertion needs a function
        // returning void; after a failed open the request below still runs, on the invalid handle.
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        // The last error is picked up directly after the request, before CloseHandle gets a chance
        // to change it.
        BOOL ok = DeviceIoControl(h, code, NULL, 0, out, outLength, returned, NULL);
        *error = GetLastError();
        CloseHandle(h);
        return ok;
    }

    // Both records are shared with the drivers, which were given their addresses in SetUp. They
    // must therefore outlive the devices, and as members they do: TearDown deletes the devices
    // before the fixture is destroyed.
    LowerBehaviour lower;
    FunctionBehaviour function;
    PDRIVER_OBJECT lowerDriver = nullptr, functionDriver = nullptr;
    PDEVICE_OBJECT pdo = nullptr, fdo = nullptr;
    // The interface's symbolic link name, filled in by AddFunctionDevice. The same name switches
    // the interface on and off.
    UNICODE_STRING link{};
};

// ---- user requests

TEST_F(IoStackTest, OpenReadWriteCloseFromUserModeReachTheBottomOfTheStackInOrder)
{
    HANDLE h = Open("\\PIPE0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(lower.fileName, u"\\PIPE0");

    uint8_t data[5] = {1, 2, 3, 4, 5};
    DWORD count = 0;
    ASSERT_TRUE(WriteFile(h, data, sizeof data, &count, NULL));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(lower.written, std::vector<uint8_t>(data, data + 5));

    // The read offers 8 bytes but the driver reports 3, so in[0] to in[2] hold 0x5A and in[3]
    // keeps its initial 0. A copy of the whole system buffer would overwrite in[3].
    lower.information = 3;
    lower.fill = 0x5A;
    uint8_t in[8] = {};
    ASSERT_TRUE(ReadFile(h, in, sizeof in, &count, NULL));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(in[2], 0x5A);
    EXPECT_EQ(in[3], 0) << "only Information bytes come back";

    ASSERT_TRUE(CloseHandle(h));
    // One CloseHandle accounts for the last two entries: cleanup when the last handle goes, then
    // close when the file object itself goes.
    std::vector<UCHAR> expected = {IRP_MJ_CREATE, IRP_MJ_WRITE, IRP_MJ_READ, IRP_MJ_CLEANUP, IRP_MJ_CLOSE};
    EXPECT_EQ(lower.majors, expected);
    // The handle value is stale by now, and a second close must fail without sending anything to
    // the drivers.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// Copying back is decided by the status severity, and the return value by success alone. A warning
// such as STATUS_BUFFER_OVERFLOW therefore makes the call fail with ERROR_MORE_DATA and still
// delivers its 4 bytes, while an error with the same Information delivers none.
TEST_F(IoStackTest, BufferedDeviceControlCopiesInformationBytesBackForSuccessAndWarningsOnly)
{
    // The first half of a row is what the lower driver answers, the second half what the caller
    // must see; copied is the number of leading output bytes that change.
    struct Case {
        const char* label;
        NTSTATUS status;
        ULONG_PTR information;
        BOOL ok;
        DWORD returned;
        DWORD error;
        int copied;
    } cases[] = {
        {"success", STATUS_SUCCESS, 3, TRUE, 3, ERROR_SUCCESS, 3},
        {"success, nothing", STATUS_SUCCESS, 0, TRUE, 0, ERROR_SUCCESS, 0},
        {"warning", STATUS_BUFFER_OVERFLOW, 4, FALSE, 4, ERROR_MORE_DATA, 4},
        {"error", STATUS_INVALID_PARAMETER, 4, FALSE, 0, ERROR_INVALID_PARAMETER, 0},
        {"unmapped error", STATUS_DEVICE_CONFIGURATION_ERROR, 0, FALSE, 0, ERROR_MR_MID_NOT_FOUND, 0},
    };
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        lower.status = c.status;
        lower.information = c.information;
        uint8_t in[6] = {9, 8, 7, 6, 5, 4};
        uint8_t out[4] = {};
        // A value no row expects, so the check on returned also proves that the call wrote it,
        // including the 0 of the error rows.
        DWORD returned = 77;
        BOOL ok = DeviceIoControl(h, IOCTL_IOTEST_DATA, in, sizeof in, out, sizeof out, &returned, NULL);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(GetLastError(), c.error);
        // With Information 3 the output must read A5 A5 A5 00: the bytes up to copied carry the
        // driver's fill, and the rest keep the zero they started with.
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(out[i], i < c.copied ? 0xA5 : 0) << "byte " << i;
        // One system buffer of max(in, out) bytes carried the input.
        EXPECT_EQ(lower.inputLength, 6u);
        EXPECT_EQ(lower.outputLength, 4u);
        EXPECT_EQ(lower.input, std::vector<uint8_t>(in, in + 6));
    }
    CloseHandle(h);
}

// A refused create leaves no open file, so neither cleanup nor close may follow it; the single
// IRP_MJ_CREATE in the list proves both.
TEST_F(IoStackTest, FailedCreateLeavesNoHandleAndSendsNoClose)
{
    HANDLE h = Open("\\deny");
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(lower.majors, std::vector<UCHAR>{IRP_MJ_CREATE});
}

TEST_F(MachineTest, EveryThreadStartsWithoutALastError)
{
    // Host threads are reused from one machine thread to the next: the error must not be.
    for (int i = 0; i < 3; i++) {
        // Starts at a nonzero value, so the check fails as well if the thread's body did not run.
        DWORD seen = 1;
        M().StartThread("user", [&seen] {
               seen = GetLastError();
               // Leaves an error behind for the next round to find, should the last error belong
               // to the host thread and not to the machine's thread.
               SetLastError(ERROR_ACCESS_DENIED);
           }).Join();
        EXPECT_EQ(seen, DWORD(ERROR_SUCCESS)) << "thread " << i;
    }
}

// Two failures that must stay distinct: a device that exists but whose driver handles no create
// gives ERROR_INVALID_FUNCTION, while a name without a device gives ERROR_FILE_NOT_FOUND.
TEST_F(MachineTest, DefaultDispatchRefusesWhatADriverLeavesAlone)
{
    PDEVICE_OBJECT device = nullptr;
    LoadPlainDriver(M(), &device);
    HANDLE h = CreateFileA("\\\\.\\IoPlain", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(CreateFileA("\\\\.\\NoSuchDevice", GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    IoDeleteDevice(device);
}

// ---- forwarding, completion routines, pending marks

TEST_F(IoStackTest, CompletionRoutinesRunByTheirInvokeFlags)
{
    // The success flag follows NT_SUCCESS, which asks whether the status is zero or positive.
    // STATUS_BUFFER_OVERFLOW is 0x80000005, negative as a signed value, so it takes the error flag
    // even though its bytes reach the caller.
    struct Case {
        const char* label;
        NTSTATUS status;
        bool onSuccess, onError;
        int calls;
    } cases[] = {
        {"success, on success", STATUS_SUCCESS, true, false, 1},
        {"a warning is not a success", STATUS_BUFFER_OVERFLOW, false, true, 1},
        {"success, on error only", STATUS_SUCCESS, false, true, 0},
        {"error, on error", STATUS_UNSUCCESSFUL, false, true, 1},
        {"error, on success only", STATUS_UNSUCCESSFUL, true, false, 0},
    };
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    function.forwarding = Forwarding::Routine;
    // The cancel flag is off, so that any call counted below comes from the success or error flag.
    function.onCancel = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        function.onSuccess = c.onSuccess;
        function.onError = c.onError;
        function.routineCalls = 0;
        lower.status = c.status;
        DWORD returned;
        DeviceIoControl(h, IOCTL_IOTEST_DATA, NULL, 0, NULL, 0, &returned, NULL);
        EXPECT_EQ(function.routineCalls, c.calls);
        // The third row succeeds directly after one that failed, so this also requires a
        // successful request to leave no stale error from the row before.
        EXPECT_EQ(GetLastError(), standin::io::NtStatusToWin32Error(c.status));
    }
    function.forwarding = Forwarding::Skip;
    CloseHandle(h);
}

// STATUS_CANCELLED is an error status, so the error flag is off together with the success flag;
// what remains to decide whether the routine runs is the cancel flag and the request having been
// cancelled.
TEST_F(IoStackTest, CancelledRequestRunsRoutinesThatAskForCancel)
{
    function.forwarding = Forwarding::Routine;
    function.onSuccess = function.onError = false;
    lower.completion = Completion::WhenCancelled;
    // The request must enter at the top of the stack. Sent to pdo directly it would pass the
    // function driver by, and its routine could not run in either round.
    PDEVICE_OBJECT top = standin::io::TopOfStack(pdo);
    for (bool onCancel : {false, true}) {
        SCOPED_TRACE(onCancel ? "on cancel" : "not on cancel");
        function.onCancel = onCancel;
        function.routineCalls = 0;
        KEVENT done;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // The built request is a threaded one: at final completion the I/O manager fills iosb,
        // signals done and frees the request. The test must not touch irp after the cancel, and it
        // may not leave the loop body, where done and iosb live, before the wait has ended.
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_IOTEST_DATA, top, nullptr, 0, nullptr, 0, FALSE, &done, &iosb);
        ASSERT_EQ(IoCallDriver(top, irp), STATUS_PENDING);
        // TRUE means that a cancel routine was in place and was called, so the lower driver really
        // held the request at this moment.
        EXPECT_TRUE(IoCancelIrp(irp));
        EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
        EXPECT_EQ(function.routineCalls, onCancel ? 1 : 0);
    }
}

// A skipped level has no routine of its own, so the mark made below must reach the caller without
// help. A level with a routine sees PendingReturned once and has to pass it on. In both rounds the
// caller must still get its 2 bytes.
TEST_F(IoStackTest, PendingMarkTravelsUpThroughSkippedAndRoutineLevels)
{
    for (Forwarding f : {Forwarding::Skip, Forwarding::Routine}) {
        function.forwarding = f;
        function.sawPendingReturned = 0;
        lower.completion = Completion::Later;
        lower.laterAt = standin::InterruptTime() + OneSecond;
        lower.information = 2;
        uint8_t out[2] = {};
        DWORD returned = 0, error;
        EXPECT_TRUE(Control(IOCTL_IOTEST_DATA, &returned, &error, out, sizeof out));
        EXPECT_EQ(returned, 2u);
        EXPECT_EQ(out[1], 0xA5);
        EXPECT_EQ(function.sawPendingReturned, f == Forwarding::Routine ? 1 : 0);
    }
}

// A request its driver returned STATUS_PENDING for is waited for until its completion, which the
// pending mark at the top of the stack delivers to the caller.
TEST_F(IoStackTest, CallerOfAPendedRequestReturnsWithItsCompletion)
{
    struct Case {
        const char* label;
        Completion completion;
        int64_t after;              // kernel time the call takes
    } cases[] = {
        {"completed later from another thread", Completion::Later, OneSecond},
        {"completed before its dispatch routine returned", Completion::BeforeReturn, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        lower.completion = c.completion;
        // Set for both rows though the second one completes at once; the 0 it expects shows that
        // this moment did not hold the call up.
        lower.laterAt = standin::InterruptTime() + OneSecond;
        lower.information = 2;
        uint8_t out[2] = {};
        DWORD returned = 0, error;
        int64_t start = standin::InterruptTime();
        EXPECT_TRUE(Control(IOCTL_IOTEST_DATA, &returned, &error, out, sizeof out));
        // An exact comparison on the machine's clock: the first row must take 10,000,000 units and
        // the second none. A caller that returned on STATUS_PENDING without waiting would show 0
        // in the first row as well.
        EXPECT_EQ(standin::InterruptTime() - start, c.after);
        EXPECT_EQ(returned, 2u);
        EXPECT_EQ(out[1], 0xA5);
    }
}

// A driver that returns STATUS_PENDING for a user request and lets the pending mark get lost on
// the way up leaves its caller waiting for good, as on the platform: the I/O manager leaves a
// completion without the mark to the caller, who was told to wait.  The run stops and says why.
class LostPendingDeathTest : public IoStackTest {
protected:
    // Set in the constructor, which gtest runs before SetUp and thus before this fixture loads its
    // drivers.
    LostPendingDeathTest() { options.echoDebugger = true; }     // the findings reach the report
};

TEST_F(LostPendingDeathTest, CallerWaitsForGoodAndTheRunSaysWhy)
{
    // The mark is lost at a different level in each row. In the first the lower driver returns
    // STATUS_PENDING without marking, so the routine above has nothing to pass on. In the second
    // the lower driver marks properly, and the function driver's routine fails to repeat the mark
    // for its own level.
    struct Case {
        const char* label;
        Misbehaviour lower;
        bool routinePropagates;
        const char* finding;
    } cases[] = {
        {"the lower driver pends without the mark", Misbehaviour::PendingWithoutMark, true, "pending-not-marked"},
        {"a completion routine drops the mark", Misbehaviour::None, false, "pending-not-propagated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AllowFinding(c.finding);
        AllowFinding("pending-lost");
        lower.misbehaviour = c.lower;
        lower.completion = Completion::Later;
        lower.laterAt = standin::InterruptTime() + OneSecond;
        function.forwarding = Forwarding::Routine;
        function.propagatesPending = c.routinePropagates;
        DWORD returned, error;
        // The request runs in the death test's child process. The parent never sends it, so it
        // does not hang, and its stack is unused and ready for the next row. The pattern wants the
        // protocol finding first, then the lost request, then the deadlock report naming the
        // waiting thread.
        EXPECT_DEATH(Control(IOCTL_IOTEST_DATA, &returned, &error),
                     std::string(c.finding) + ".*pending-lost.*waits for it for good.*deadlock.*thread 'main'");
    }
}

// The completion routine stops the completion from going further up, so the dispatch routine owns
// the request again and must complete it a second time. With Now the lower driver is finished
// before the call returns; with Later the dispatcher really waits. The caller must see the same
// byte and count either way.
TEST_F(IoStackTest, RoutineThatSignalsAndKeepsTheRequestLetsTheDispatcherCompleteItAnew)
{
    function.forwarding = Forwarding::ForwardAndWait;
    for (Completion c : {Completion::Now, Completion::Later}) {
        lower.completion = c;
        lower.laterAt = standin::InterruptTime() + OneSecond;
        lower.status = STATUS_SUCCESS;
        lower.information = 1;
        uint8_t out[1] = {};
        DWORD returned = 0, error;
        EXPECT_TRUE(Control(IOCTL_IOTEST_DATA, &returned, &error, out, sizeof out));
        EXPECT_EQ(returned, 1u);
        EXPECT_EQ(out[0], 0xA5);
    }
}

// ---- threaded requests: time-out, cancellation, abort, the end of the thread

TEST_F(IoStackTest, TimeOutAndCompletionAtTheSameMomentNeverCompleteTwiceOrTouchAFreedRequest)
{
    // One round proves little, since either side may win a tie; the rounds are repeated so that
    // both orders get their chance, and the sums below accept any split.
    constexpr int Rounds = 200;
    lower.completion = Completion::Later;
    // Relative, while laterAt is an absolute moment. Both come due one second after the round
    // starts, which produces the tie.
    function.timeout100ns = -OneSecond;
    int succeeded = 0;
    for (int i = 0; i < Rounds; i++) {
        lower.laterAt = standin::InterruptTime() + OneSecond;
        DWORD returned, error;
        succeeded += Control(IOCTL_IOTEST_CALL_LOWER, &returned, &error);
    }
    // The last completer may still be running when the last call returns, so the counters are read
    // after it has ended.
    JoinCompleters(&lower);
    EXPECT_EQ(lower.completedLater + lower.cancelled, Rounds) << "each request completed exactly once";
    // Each caller sees exactly one outcome. A split of 120 successes and 80 time-outs adds up to
    // 200; a smaller sum would mean a call that failed for another reason, and a larger one a call
    // counted on both sides.
    EXPECT_EQ(function.timeouts + succeeded, Rounds);
}

// The lower device completes the request at the very moment the caller's wait times out, and the
// driver is held between the end of its wait and its cancel until that completion has returned:
// the interleaving in which the platform has freed a threaded request before the cancel.
TEST_F(IoStackTest, CancelAfterATimedOutWaitFindsTheRequestFreedUnlessTheCallerKeptIt)
{
    struct Case {
        const char* label;
        bool keepRequest;
        size_t findings;
    } cases[] = {
        {"naive: cancels a request it does not keep", false, 1},
        {"kept by a completion routine until the driver is done with it", true, 0},
    };
    AllowFinding("irp-freed");
    lower.completion = Completion::Later;
    function.timeout100ns = -OneSecond;
    // The function driver waits for this event after its time-out and before its cancel, which
    // turns a rare interleaving into one that happens in each row.
    function.beforeCancel = &lower.laterDone;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        function.keepRequest = c.keepRequest;
        // The counters and the event still carry the previous row's results. Left signalled,
        // laterDone would let the cancel go ahead of this row's completion.
        function.timeouts = 0;
        lower.completedLater = 0;
        KeResetEvent(&lower.laterDone);
        lower.laterAt = standin::InterruptTime() + OneSecond;
        DWORD returned, error;
        EXPECT_FALSE(Control(IOCTL_IOTEST_CALL_LOWER, &returned, &error)) << "the wait timed out";
        JoinCompleters(&lower);
        EXPECT_EQ(function.timeouts, 1);
        EXPECT_EQ(lower.completedLater, 1);
        // Both zeros hold for both rows: the request was complete before the cancel, so no cancel
        // routine ran and IoCancelIrp reported FALSE. What differs is whether the request's memory
        // still belonged to the driver at the time.
        EXPECT_EQ(lower.cancelled, 0);
        EXPECT_EQ(function.cancelsTaken, 0);
        EXPECT_EQ(CountFindings("irp-freed"), c.findings);
        if (c.findings) {
            // TookFinding also removes the finding it matches, so the next row counts from zero
            // again.
            EXPECT_TRUE(TookFinding("irp-freed", "IoCancelIrp (in driver 'ioupper'"));
        }
    }
}

// Freed at its final completion, a threaded request is no longer the caller's: every later cancel,
// send or completion of it is reported and refused, even after many other requests were freed.
TEST_F(IoStackTest, EveryRoutineRefusesAThreadedRequestAfterItsFinalCompletion)
{
    enum class Touch { Cancel, Send, Complete };
    struct Case {
        const char* label;
        Touch touch;
        const char* routine;
        int freedBetween;       // other requests freed between the completion and the touch
    } cases[] = {
        {"cancel", Touch::Cancel, "IoCancelIrp", 0},
        {"send", Touch::Send, "IofCallDriver", 0},
        {"complete", Touch::Complete, "IofCompleteRequest", 0},
        {"cancel after many other requests", Touch::Cancel, "IoCancelIrp", 600},
    };
    AllowFinding("irp-freed");
    // This handle serves the last row, which sends its 600 other requests through it; the request
    // under test is built and sent without a handle.
    HANDLE file = Open();
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KEVENT done;
        IO_STATUS_BLOCK iosb{};
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        // Sent to pdo directly and completed inside IoCallDriver. From the assertion below onward
        // irp points to a request that the I/O manager has freed, and is used as a bare pointer
        // value.
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_IOTEST_INTERNAL, pdo, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
        ASSERT_EQ(IoCallDriver(pdo, irp), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(&done), 1);
        for (int i = 0; i < c.freedBetween; i++) {
            DWORD returned;
            EXPECT_TRUE(DeviceIoControl(file, IOCTL_IOTEST_DATA, NULL, 0, NULL, 0, &returned, NULL));
        }
        // Cleared so that the final check can tell: a second final completion would signal the
        // event again.
        KeResetEvent(&done);
        // Taken after the requests in between, which add entries of their own, so that the
        // comparison below covers the touch alone.
        size_t seen = lower.majors.size();
        switch (c.touch) {
        case Touch::Cancel:
            EXPECT_FALSE(IoCancelIrp(irp));
            break;
        case Touch::Send:
            EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_INVALID_DEVICE_REQUEST);
            break;
        case Touch::Complete:
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            break;
        }
        // The report names the exported routines. The Send and Complete rows therefore expect the
        // Iof names, which the IoCallDriver and IoCompleteRequest macros stand for.
        EXPECT_TRUE(TookFinding("irp-freed", std::string(c.routine) + " (thread 'main'"));
        EXPECT_EQ(lower.majors.size(), seen) << "nothing reached the lower device";
        EXPECT_EQ(KeReadStateEvent(&done), 0) << "no second final completion";
    }
    CloseHandle(file);
}

TEST_F(IoStackTest, AbortEventEndsTheWaitOnTwoObjects)
{
    lower.completion = Completion::WhenCancelled;
    // An hour, relative. It is far longer than the aborter's 200 ms, so the elapsed time at the
    // end tells which of the two ended the wait.
    function.timeout100ns = -3600 * OneSecond;
    uint64_t start = standin::NowMs();
    standin::Thread aborter = M().StartThread("aborter", [&] {
        Sleep(200);
        // The abort needs a handle of its own, as the main thread is blocked in a request on
        // another one.
        HANDLE h = Open();
        DWORD returned;
        DeviceIoControl(h, IOCTL_IOTEST_ABORT, NULL, 0, NULL, 0, &returned, NULL);
        CloseHandle(h);
    });
    DWORD returned, error;
    EXPECT_FALSE(Control(IOCTL_IOTEST_CALL_LOWER, &returned, &error));
    // The aborter still closes its handle after the abort has gone through, and it holds
    // references to this test's locals, so it is joined before the checks.
    aborter.Join();
    EXPECT_EQ(function.aborts, 1);
    // The abort must not just end the wait: the function driver also has to cancel the request it
    // sent down, which otherwise would stay with the lower driver.
    EXPECT_EQ(lower.cancelled, 1);
    EXPECT_EQ(standin::NowMs() - start, 200u) << "ended by the abort, not the hour-long time-out";
}

TEST_F(IoStackTest, ThreadedRequestStillPendingWhenItsThreadEndsIsCancelled)
{
    lower.completion = Completion::WhenCancelled;
    // Both live outside the thread's body, because the completion writes them after that body has
    // returned.
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    standin::Thread t = M().StartThread("issuer", [&] {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_IOTEST_INTERNAL, pdo, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
        EXPECT_EQ(IoCallDriver(pdo, irp), STATUS_PENDING);
    });
    // The lower driver completes the request on cancellation and in no other way, so an ended
    // thread with a filled status block means that the thread's end itself cancelled it.
    t.Join();
    EXPECT_EQ(lower.cancelled, 1);
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
}

// ---- the verifier

TEST_F(IoStackTest, VerifierCatchesDriversBreakingTheRequestProtocol)
{
    // Each row breaks one rule and names the check that must report it. In the last row the driver
    // behaves, but claims 9 bytes for a 4-byte output.
    struct Case {
        const char* label;
        Misbehaviour misbehaviour;
        ULONG_PTR information;
        const char* check;
    } cases[] = {
        {"completed twice", Misbehaviour::CompleteTwice, 0, "double-completion"},
        {"marked, not pending", Misbehaviour::MarkWithoutPending, 0, "pending-marked-not-returned"},
        {"IRQL changed", Misbehaviour::RaiseIrql, 0, "irql-changed"},
        {"Information beyond the output", Misbehaviour::None, 9, "information-overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AllowFinding(c.check);
        lower.misbehaviour = c.misbehaviour;
        lower.information = c.information;
        lower.laterAt = standin::InterruptTime() + OneSecond;
        uint8_t out[4] = {};
        DWORD returned, error;
        HANDLE h = Open();
        DeviceIoControl(h, IOCTL_IOTEST_DATA, NULL, 0, out, sizeof out, &returned, NULL);
        EXPECT_LE(returned, sizeof out);    // never told of more bytes than its buffer holds
        // In this row the lower driver leaves the thread at a raised IRQL. It has to come back
        // down before CloseHandle, which sends further requests and belongs at PASSIVE_LEVEL.
        if (c.misbehaviour == Misbehaviour::RaiseIrql)
            KeLowerIrql(PASSIVE_LEVEL);
        CloseHandle(h);
        JoinCompleters(&lower);
        EXPECT_TRUE(TookFinding(c.check));
        (void)error;
    }
}

// A request from IoBuildDeviceIoControlRequest belongs to the I/O manager, which frees it at final
// completion; IoFreeIrp is for requests a driver allocated itself. The finding must name this
// mistake specifically, even though the request is already complete.
TEST_F(IoStackTest, DriverMustNotFreeAThreadedRequest)
{
    AllowFinding("irp-free-threaded");
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_IOTEST_INTERNAL, pdo, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
    ASSERT_EQ(IoCallDriver(pdo, irp), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    IoFreeIrp(irp);
    EXPECT_TRUE(TookFinding("irp-free-threaded"));
}

TEST_F(MachineTest, DeviceDeletedWhileAttachedOrTwiceIsAFinding)
{
    AllowFinding("device-deleted-attached");
    AllowFinding("device-deleted-twice");
    AllowFinding("device-attach");
    LowerBehaviour behaviour;
    PDRIVER_OBJECT driver = LoadLowerDriver(M());
    PDEVICE_OBJECT bottom = CreateLowerPdo(driver, &behaviour, u"IOTEST\\BOTTOM\\1");
    PDEVICE_OBJECT top = CreateLowerPdo(driver, &behaviour, u"IOTEST\\TOP\\1");
    PDEVICE_OBJECT late = CreateLowerPdo(driver, &behaviour, u"IOTEST\\LATE\\1");
    // The return value is the device directly below the new one. The stack size follows from it:
    // the bottom device's 1 plus 1 for the new level gives 2.
    ASSERT_EQ(IoAttachDeviceToDeviceStack(top, bottom), bottom);
    EXPECT_EQ(top->StackSize, 2);
    IoDeleteDevice(top);
    EXPECT_TRUE(TookFinding("device-deleted-attached"));
    // The finding is not the end of it: the deleted device must also be out of the stack, or later
    // requests to the bottom would be sent to it.
    EXPECT_EQ(standin::io::TopOfStack(bottom), bottom);

    // Referenced, a deleted device object stays, delete-pending: nothing attaches to it.
    ObfReferenceObject(bottom);
    IoDeleteDevice(bottom);
    EXPECT_TRUE(standin::io::IsDeletePending(bottom));
    EXPECT_EQ(IoAttachDeviceToDeviceStack(late, bottom), nullptr);
    EXPECT_TRUE(TookFinding("device-attach", "being deleted"));
    IoDeleteDevice(bottom);
    EXPECT_TRUE(TookFinding("device-deleted-twice"));
    // Drops the reference that kept the deleted device in memory, so bottom is not used after this
    // line. The third device was refused as an attachment and is deleted like any free-standing
    // one.
    ObfDereferenceObject(bottom);
    IoDeleteDevice(late);
}

// Makes the two mistakes the test is after: it returns with DO_DEVICE_INITIALIZING still set, and
// it drops the pointer, so that nobody can delete the device later.
NTSTATUS NTAPI ForgetfulAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT)
{
    PDEVICE_OBJECT fdo;
    return IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
}

NTSTATUS NTAPI ForgetfulEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->DriverExtension->AddDevice = ForgetfulAddDevice;
    return STATUS_SUCCESS;
}

// The findings come at different moments: the flag is checked when AddDevice returns, the leftover
// device when its driver is unloaded.
TEST_F(MachineTest, DeviceInitializingAfterAddDeviceAndDevicesLeftAtUnloadAreFindings)
{
    AllowFinding("device-initializing");
    AllowFinding("device-leak");
    AllowFinding("dispatch-entry-missing");     // it forgets those too
    LowerBehaviour behaviour;
    PDRIVER_OBJECT lowerDriver = LoadLowerDriver(M());
    PDEVICE_OBJECT pdo = CreateLowerPdo(lowerDriver, &behaviour, u"IOTEST\\LEFT\\1");
    PDRIVER_OBJECT forgetful = M().LoadDriver(u"forgetful", ForgetfulEntry);
    EXPECT_EQ(standin::io::CallAddDevice(forgetful, pdo), STATUS_SUCCESS);
    EXPECT_TRUE(TookFinding("device-initializing"));
    M().UnloadDriver(forgetful);
    EXPECT_TRUE(TookFinding("device-leak", "forgetful"));
    IoDeleteDevice(pdo);
}

// ---- a named device of another driver, from kernel mode

TEST_F(MachineTest, ZwRoutinesOpenWriteAndCloseANamedDeviceOfAnotherDriver)
{
    SinkRecord sink;
    PDEVICE_OBJECT device = nullptr;
    LoadSinkDriver(M(), &sink, &device);

    UNICODE_STRING name;
    // The case-insensitive lookup matches the lower-case spelling to the device, and the part left
    // over, \channel, arrives at the driver as the file name.
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(u"\\device\\iosink\\channel"));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    HANDLE handle = nullptr;
    ASSERT_EQ(ZwCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, nullptr, 0),
              STATUS_SUCCESS);
    EXPECT_EQ(sink.fileName, u"\\channel");
    HANDLE other = nullptr;
    attributes.Attributes = 0;      // case-sensitive: the lower-case name matches no device
    EXPECT_EQ(ZwCreateFile(&other, GENERIC_WRITE, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // Still 1: a name that matches no device fails in the lookup, before a create request is sent.
    EXPECT_EQ(sink.creates, 1);

    // The device goes while the file is open: its memory and extension stay for the close.
    IoDeleteDevice(device);
    {
        std::vector<uint8_t> record = {'h', 'i', 0};
        ASSERT_EQ(ZwWriteFile(handle, nullptr, nullptr, nullptr, &iosb, record.data(), ULONG(record.size()), nullptr,
                              nullptr),
                  STATUS_SUCCESS);
        record.assign(3, 0xEE);     // the caller reuses its buffer at once
    }
    // Information counts the terminating zero byte too. The driver's record must hold the original
    // three bytes although the caller's buffer reads 0xEE by now.
    EXPECT_EQ(iosb.Information, 3u);
    EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{'h', 'i', 0}));
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(sink.cleanups, 1);
    EXPECT_EQ(sink.closes, 1);

}

// A write reaches only the machine's own drivers, or a driver under test too: only the first may
// have its request reused at once.  A driver under test that keeps a request past its completion
// and completes it again during the next write must find it freed, wherever it sits in the stack.
namespace keeper {

// One extension type serves both roles, so the same dispatch code can play a keeping or an honest
// driver at any level of the stack.
struct Extension {
    PDEVICE_OBJECT lower;       // passes writes down to it, or completes them
    bool           keeps;       // the driver under test: keeps each write, completes it again later
};

// The request of the previous write, held past its completion. It is a global because both devices
// of a row share the same dispatch code, and each row must reset it.
PIRP g_kept = nullptr;

NTSTATUS NTAPI Write(PDEVICE_OBJECT device, PIRP irp)
{
    auto* e = static_cast<Extension*>(device->DeviceExtension);
    if (e->keeps) {
        // Completes the earlier request before storing the current one. This happens while the
        // current write is in flight, so if the I/O manager had reused the memory for it, g_kept
        // would equal irp and the current request would be completed here instead.
        if (g_kept)
            IoCompleteRequest(g_kept, IO_NO_INCREMENT);
        g_kept = irp;
    }
    if (e->lower) {
        // This level adds no completion routine, so it gives its stack location to the driver
        // below and returns that driver's status unchanged. After the call the request may be gone
        // and must not be touched.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(e->lower, irp);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI Pass(PDEVICE_OBJECT device, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = Pass;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Pass;
    driver->MajorFunction[IRP_MJ_CLOSE] = Pass;
    driver->MajorFunction[IRP_MJ_WRITE] = Write;
    return STATUS_SUCCESS;
}

// A null name creates an unnamed device, used for the one that is attached above and reached
// through the named one.
PDEVICE_OBJECT Create(PDRIVER_OBJECT driver, const char16_t* name, bool keeps)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, reinterpret_cast<PCWSTR>(name));
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, sizeof(Extension), name ? &u : nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_SUCCESS);
    *static_cast<Extension*>(device->DeviceExtension) = { nullptr, keeps };
    // The I/O manager clears this flag itself for devices made in DriverEntry; this one is created
    // afterwards, so it has to be cleared by hand before the device is used.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

// A handle for writing, or null.
HANDLE Open(const char16_t* path)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(path));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    // Stays null when the open fails, which is how the caller learns of it, since the status is
    // dropped.
    HANDLE handle = nullptr;
    ZwCreateFile(&handle, GENERIC_WRITE, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0);
    return handle;
}

}  // namespace keeper

TEST_F(MachineTest, RequestsSeenByADriverUnderTestAreNeverReusedAtOnce)
{
    enum class Who { Nobody, DriverUnderTest, Machine };
    struct Case {
        const char* label;
        Who named;          // the driver of the named device
        Who above;          // the driver of a device attached above it
    } cases[] = {
        { .label = "the driver under test alone", .named = Who::DriverUnderTest, .above = Who::Nobody },
        { .label = "a driver under test above the machine's device", .named = Who::Machine,
          .above = Who::DriverUnderTest },
        { .label = "a driver under test below the machine's device", .named = Who::DriverUnderTest,
          .above = Who::Machine },
    };
    AllowFinding("irp-freed");
    PDRIVER_OBJECT tested = M().LoadDriver(u"iokeeper", keeper::Entry);
    PDRIVER_OBJECT machines = M().LoadDriver(u"iomachine", keeper::Entry);
    standin::io::MarkMachineDriver(machines);
    // Derives both the owner and the behaviour from one argument: a device of the driver under
    // test keeps its requests, and a device of the machine's driver does not.
    auto create = [&](Who who, const char16_t* name) {
        return keeper::Create(who == Who::Machine ? machines : tested, name, who == Who::DriverUnderTest);
    };
    for (const Case& c : cases) {
        // Without this the first write would complete the previous row's last request again and
        // add a third finding.
        keeper::g_kept = nullptr;
        PDEVICE_OBJECT named = create(c.named, u"\\Device\\IoKeeper");
        PDEVICE_OBJECT above = c.above == Who::Nobody ? nullptr : create(c.above, nullptr);
        if (above) {
            ASSERT_EQ(IoAttachDeviceToDeviceStack(above, named), named);
            // Attaching tells the I/O manager about the order; the dispatch code needs its own
            // link to pass writes down. Without it the upper device would complete them itself and
            // the lower driver would not see them.
            static_cast<keeper::Extension*>(above->DeviceExtension)->lower = named;
        }

        HANDLE handle = keeper::Open(u"\\Device\\IoKeeper");
        ASSERT_NE(handle, nullptr) << c.label;
        IO_STATUS_BLOCK iosb{};
        char record[] = "x";
        // Write one is kept. Write two completes it again, the first finding, and is kept in turn.
        // Write three does the same to write two, the second finding. The third request is kept
        // but not completed again, so three writes give two findings.
        for (int write = 0; write < 3; write++)
            EXPECT_EQ(ZwWriteFile(handle, nullptr, nullptr, nullptr, &iosb, record, sizeof record, nullptr, nullptr),
                      STATUS_SUCCESS) << c.label;
        // The second and third writes each find the one before them freed.
        EXPECT_EQ(CountFindings("irp-freed"), 2u) << c.label;
        for (int late = 0; late < 2; late++)
            EXPECT_TRUE(TookFinding("irp-freed", "IofCompleteRequest")) << c.label;
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        if (above) {
            // Takes the lower device as its argument and detaches the one above it. It comes
            // before the deletions because deleting an attached device is a finding of its own.
            IoDetachDevice(named);
            IoDeleteDevice(above);
        }
        IoDeleteDevice(named);
    }
}

// ---- the I/O manager's own limits and references

// A request larger than the system buffer can hold fails before any driver sees it, from user
// mode (reads, writes, device controls) and from a driver building one.
TEST_F(IoStackTest, RequestLargerThanTheSystemBufferCanHoldFailsBeforeAnyDriver)
{
    // 256 MB plus one, or 268,435,457 bytes. The 16-byte buffers passed with this length are far
    // too short for it, so the calls below depend on being refused by size before any data is
    // copied.
    constexpr DWORD kTooLarge = (256u << 20) + 1;      // one byte beyond the largest pool block
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Forgets the create from Open, so that an empty list afterwards means that no request got
    // through.
    lower.majors.clear();
    uint8_t small[16] = {};
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(h, small, kTooLarge, &count, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_IOTEST_DATA, NULL, 0, small, kTooLarge, &count, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_TRUE(lower.majors.empty());
    CloseHandle(h);

    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(IoBuildDeviceIoControlRequest(IOCTL_IOTEST_DATA, pdo, NULL, 0, small, kTooLarge, FALSE, &event, &iosb),
              nullptr);
}

// The object manager takes a name as a UNICODE_STRING, whose byte count is 16 bits: a name of
// 32768 characters or more is refused, not cut to a wrapped length (which would open the device
// itself instead of the named file).
TEST_F(IoStackTest, NameLongerThanAUnicodeStringHoldsIsRefused)
{
    const std::string base = Path();
    // 65535 / 2 gives 32767 characters, or 65534 bytes, the largest even count that fits in 16
    // bits.
    const size_t longest = 0xFFFF / sizeof(WCHAR);
    struct Row {
        const char* label;
        size_t      length;     // of the whole path, characters
        // The last row adds 0x8000 characters to the path, which is 65536 bytes. A 16-bit count
        // would drop exactly that much and leave the length of the bare path, which opens. Just a
        // check of the full length catches it.
        bool        opens;
    } rows[] = {
        {.label = "the longest name", .length = longest, .opens = true},
        {.label = "one character more", .length = longest + 1, .opens = false},
        {.label = "a byte count that wraps to 0", .length = base.size() + 0x8000, .opens = false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        lower.majors.clear();
        // The backslash counts as well: path, 1 and the run of n add up to row.length, and the
        // driver sees everything after the path, backslash included.
        HANDLE h = Open("\\" + std::string(row.length - base.size() - 1, 'n'));
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, row.opens);
        if (row.opens) {
            EXPECT_EQ(lower.fileName.size(), row.length - base.size());
            CloseHandle(h);
        } else {
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
            EXPECT_TRUE(lower.majors.empty());
        }
    }
}

// The top of a stack, deleted (as a removal on another thread would) by the very create or
// close sent to it: the object manager's reference keeps its memory until the request is done.
struct VanishingRecord {
    PDEVICE_OBJECT below = nullptr;
    UCHAR          vanishOn = IRP_MJ_CREATE;
    bool           aliveAfterDelete = false;
};
// The dispatch routine has no other way to its record; the test points this at a local of the
// current row and clears it before that local ends.
VanishingRecord* g_vanishing = nullptr;

NTSTATUS NTAPI VanishingDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // Read first, because the stack location is no longer the driver's once the request is
    // completed.
    const UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    NTSTATUS status = STATUS_SUCCESS;
    if (major == g_vanishing->vanishOn) {
        // Detached first, as a device may not be deleted while attached. The check that follows
        // comes before the completion, while the request is still under way and its reference must
        // hold the object.
        IoDetachDevice(g_vanishing->below);
        IoDeleteDevice(device);
        g_vanishing->aliveAfterDelete = standin::IsObject(device);
        // Failing the create spares the test a handle to a device that is gone. A close has no
        // such choice and succeeds.
        if (major == IRP_MJ_CREATE)
            status = STATUS_UNSUCCESSFUL;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS NTAPI VanishingEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE})
        driver->MajorFunction[major] = VanishingDispatch;
    return STATUS_SUCCESS;
}

TEST_F(MachineTest, DeviceDeletedWhileACreateOrCloseIsSentToItStaysUntilTheRequestIsDone)
{
    SinkRecord sink;
    PDEVICE_OBJECT bottom = nullptr;
    LoadSinkDriver(M(), &sink, &bottom);
    for (UCHAR vanishOn : {IRP_MJ_CREATE, IRP_MJ_CLOSE}) {
        SCOPED_TRACE(vanishOn == IRP_MJ_CREATE ? "create" : "close");
        VanishingRecord record;
        record.below = bottom;
        record.vanishOn = vanishOn;
        g_vanishing = &record;
        PDRIVER_OBJECT driver = M().LoadDriver(u"vanishing", VanishingEntry);
        PDEVICE_OBJECT top = nullptr;
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &top), STATUS_SUCCESS);
        ASSERT_EQ(IoAttachDeviceToDeviceStack(top, bottom), bottom);
        top->Flags &= ~DO_DEVICE_INITIALIZING;

        UNICODE_STRING name;
        // The name belongs to the bottom device, but the open goes to the top of its stack, which
        // is the vanishing device.
        RtlInitUnicodeString(&name, reinterpret_cast<PCWSTR>(u"\\Device\\IoSink"));
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE handle = nullptr;
        NTSTATUS opened = ZwCreateFile(&handle, GENERIC_READ, &attributes, &iosb, nullptr, 0, 0, FILE_OPEN, 0,
                                       nullptr, 0);
        if (vanishOn == IRP_MJ_CREATE) {
            EXPECT_EQ(opened, STATUS_UNSUCCESSFUL);
        } else {
            ASSERT_EQ(opened, STATUS_SUCCESS);
            EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        }
        EXPECT_TRUE(record.aliveAfterDelete);
        // By now the request is done and the last reference gone, so the driver leaves no device
        // behind and can be loaded afresh for the next row.
        M().UnloadDriver(driver);
        g_vanishing = nullptr;
    }
    EXPECT_EQ(sink.creates, 0) << "every request went to the top of the stack";
    IoDeleteDevice(bottom);
}

// ---- device interfaces

TEST_F(IoStackTest, InterfacesAreEnumeratedFromUserModeWhileEnabled)
{
    std::vector<std::string> paths = InterfacePaths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], "\\\\?\\iotest#dev_0001#1&2b3c&0&1#{6b1f0c2e-3d4a-4e5f-9081-726354453627}");
    EXPECT_EQ(standin::ToU16(&link), u"\\??\\IOTEST#DEV_0001#1&2B3C&0&1#{6b1f0c2e-3d4a-4e5f-9081-726354453627}");
    // The buffer has room for a terminating null character that Length does not count.
    EXPECT_EQ(link.MaximumLength, link.Length + sizeof(WCHAR));

    // The size protocol and cbSize checks of the detail call.
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_IOTEST_INTERFACE, NULL, NULL, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data = {};
    data.cbSize = sizeof data - 1;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, NULL, &GUID_IOTEST_INTERFACE, 0, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, NULL, &GUID_IOTEST_INTERFACE, 0, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, NULL, &GUID_IOTEST_INTERFACE, 1, &data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
    DWORD required = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, NULL, 0, &required, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    // 4 bytes for cbSize, then the path, then its terminating zero.
    EXPECT_EQ(required, 4 + paths[0].size() + 1);
    std::vector<char> buffer(required);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    detail->cbSize = 8;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, NULL, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
    // The accepted size is 5, the 4-byte cbSize and one character of the path. With that right, a
    // buffer one byte short must now fail for its length and no longer for its cbSize.
    detail->cbSize = 5;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required - 1, NULL, NULL));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, NULL, NULL));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // The set was released by the line above, and a second release must be refused.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));

    // Disabled: gone from the list, and its path no longer opens.
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_TRUE(InterfacePaths().empty());
    EXPECT_EQ(CreateFileA(paths[0].c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(IoStackTest, ArrivalWaitEndsAtTheEnablingOrAtItsTimeOut)
{
    DWORD arrivals = 0;
    // The third argument is an arrival count the caller already knows. SetUp's enabling was the
    // first arrival, so a caller that knows of 0 returns at once, even with a time-out of 0.
    EXPECT_TRUE(StandinWaitForDeviceInterface(&GUID_IOTEST_INTERFACE, 0, 0, &arrivals));
    EXPECT_EQ(arrivals, 1u);

    ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    uint64_t start = standin::NowMs();
    // The caller now knows of 1 arrival and waits for another. Disabling the interface is not an
    // arrival, so the wait runs its full 5000 ms.
    EXPECT_FALSE(StandinWaitForDeviceInterface(&GUID_IOTEST_INTERFACE, arrivals, 5000, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_TIMEOUT));
    EXPECT_EQ(standin::NowMs() - start, 5000u);

    standin::Thread enabler = M().StartThread("enabler", [&] {
        Sleep(300);
        IoSetDeviceInterfaceState(&link, TRUE);
    });
    start = standin::NowMs();
    EXPECT_TRUE(StandinWaitForDeviceInterface(&GUID_IOTEST_INTERFACE, arrivals, 5000, &arrivals));
    EXPECT_EQ(arrivals, 2u);
    // The wait must end at the moment of enabling, 300 ms in, and not at its time-out.
    EXPECT_EQ(standin::NowMs() - start, 300u);
    enabler.Join();
}

// ---- platform queries

class Windows2000Test : public MachineTest {
protected:
    // Chosen in the constructor, so the setting is in place before gtest calls SetUp.
    Windows2000Test() { options.os = standin::OsVersion::Windows2000; }
};

// A version is available when it is not above the platform's own 1.20. The last check shows that
// the major number decides first: 2.0 is refused in spite of its smaller minor number.
TEST_F(MachineTest, WdmVersionOfWindowsXpIs120)
{
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x10));
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x20));
    EXPECT_FALSE(IoIsWdmVersionAvailable(1, 0x30));
    EXPECT_FALSE(IoIsWdmVersionAvailable(2, 0));
}

TEST_F(Windows2000Test, WdmVersionOfWindows2000Is110AndRelationsNeedAPlugAndPlayManager)
{
    EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x10));
    EXPECT_FALSE(IoIsWdmVersionAvailable(1, 0x20));

    AllowFinding("not-implemented");
    LowerBehaviour behaviour;
    PDEVICE_OBJECT pdo = CreateLowerPdo(LoadLowerDriver(M()), &behaviour, u"IOTEST\\REL\\1");
    // With no hook installed nobody handles the call, and that has to show as a finding rather
    // than pass in silence.
    IoInvalidateDeviceRelations(pdo, BusRelations);
    EXPECT_TRUE(TookFinding("not-implemented", "IoInvalidateDeviceRelations"));
    int calls = 0;
    // Counts a call when both the device and the relation type match, so a hook called with other
    // arguments leaves the count at 0.
    standin::io::SetInvalidateRelationsHook([&](PDEVICE_OBJECT d, DEVICE_RELATION_TYPE t) { calls += d == pdo && t == BusRelations; });
    IoInvalidateDeviceRelations(pdo, BusRelations);
    EXPECT_EQ(calls, 1);
    // The hook refers to locals of this test and must be gone before they are.
    standin::io::SetInvalidateRelationsHook(nullptr);
    IoDeleteDevice(pdo);
}

}  // namespace
