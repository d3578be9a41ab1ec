// System threads, thread objects, kernel objects and the handle table.
#include "machine_test.h"

#include <wdm.h>

#include "kernel/ki.h"

#include <atomic>

namespace {

// Checks the life of threads and of the reference-counted objects behind handles. The thread tests
// start routines on the machine, wait on the thread's own object for the end, and then look at its
// priority, its pool blocks and the findings reported. The object tests use a type of their own
// whose callbacks count in a global, which shows when the last handle and the last reference go. A
// test that provokes a finding allows it first, then takes it by its check name or reads it from
// the list the shutdown returns.
constexpr ULONG kTag = 0x74736554;   // "Test"

// Shared by a test and its Worker thread. It lives in the test's frame, so the test must wait for
// the thread to end before it returns, and must initialize the event before it creates the thread.
// The initial -1 and null show whether the thread got as far as writing them.
struct WorkerContext {
    KEVENT   start;
    KPRIORITY priorityBefore = -1;
    bool     ranPastTerminate = false;
    PVOID    block = nullptr;
};

VOID NTAPI Worker(PVOID context)
{
    auto* c = (WorkerContext*)context;
    // The call returns the priority the thread had until now, which the first test expects to be
    // 8.
    c->priorityBefore = KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY);
    // Holds the thread here until the test lets it go, so that its references can be counted while
    // it is surely alive.
    KeWaitForSingleObject(&c->start, Executive, KernelMode, FALSE, nullptr);
    c->block = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    LARGE_INTEGER second;
    // Negative means relative, in units of 100 ns: 10,000,000 of them are one second.
    second.QuadPart = -10000000;
    KeDelayExecutionThread(KernelMode, FALSE, &second);
    PsTerminateSystemThread(STATUS_SUCCESS);
    // Reached only if the terminating call returned, which it must not do; the test checks that
    // the flag is still false.
    c->ranPastTerminate = true;
}

// Ends by a plain return, the case that is reported. It also serves as the start routine of a
// creation that fails, where it never runs.
VOID NTAPI ReturnsWithoutTerminating(PVOID) {}

class SystemThreads : public MachineTest {};

TEST_F(SystemThreads, RunTerminateAndSignalTheirObject)
{
    standin::DriverIdentity* driver = standin::CreateDriverIdentity(nullptr, "owner");
    WorkerContext c;
    KeInitializeEvent(&c.start, NotificationEvent, FALSE);
    HANDLE handle = nullptr;
    CLIENT_ID id{};
    {
        standin::DriverScope scope(driver);     // the thread runs on behalf of its creator's driver
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, &id, Worker, &c), STATUS_SUCCESS);
    }
    EXPECT_NE(id.UniqueThread, nullptr);
    PVOID object = nullptr;
    // Taken before the handle is closed, so the object stays valid for the wait and for the checks
    // after the thread has ended.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    auto* thread = (PKTHREAD)object;
    EXPECT_EQ(standin::ObjectReferences(thread), 2) << "ours and the running thread's";

    KeSetEvent(&c.start, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    // The worker's delay of one second is the only timed wait here, and the virtual clock steps
    // over exactly that.
    EXPECT_EQ(M().UptimeMs(), 1000u);
    EXPECT_EQ(c.priorityBefore, 8);
    // The object still answers for the ended thread because the test holds a reference to it.
    EXPECT_EQ(standin::ThreadPriority(thread), LOW_REALTIME_PRIORITY);
    EXPECT_FALSE(c.ranPastTerminate);

    // The worker allocated after the scope above had closed and on another thread, so finding its
    // block here shows that the thread took over its creator's driver. The count of one also shows
    // that creating the thread charged nothing to the driver.
    auto blocks = standin::PoolBlocksOf(driver);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].driver, "owner");
    // The block outlives the thread that allocated it, so the test has to free it.
    ExFreePool(c.block);

    // The object is signalled before the ending thread drops its own reference, so ours may not be
    // the last; the tear-down's object check sees that both went.
    ObfDereferenceObject(thread);
}

TEST_F(SystemThreads, AStartRoutineThatReturnsIsAFinding)
{
    AllowFinding("thread-return");
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReturnsWithoutTerminating,
                                   nullptr), STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    ZwClose(handle);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(thread);
    EXPECT_TRUE(TookFinding("thread-return", "PsTerminateSystemThread"));
}

TEST_F(SystemThreads, CreationFailsForWantOfMemoryUnderAPlanNamingTheThreadTag)
{
    standin::PoolFaultPlan plan;
    plan.tag = 0x65726854;      // "Thre"
    // The first allocation with the thread tag fails, which is the one that creating a thread
    // needs.
    plan.failNth = 1;
    M().SetPoolFaults(plan);
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReturnsWithoutTerminating,
                                   nullptr), STATUS_INSUFFICIENT_RESOURCES);
    // A failed creation must not hand out a handle; the variable is still the null it started
    // with.
    EXPECT_EQ(handle, nullptr);
    plan.tag = 0;               // a plan for any tag counts only the drivers' own allocations
    M().SetPoolFaults(plan);
    WorkerContext c;
    // Signalled from the start, so Worker goes straight through its wait to the allocation.
    KeInitializeEvent(&c.start, NotificationEvent, TRUE);
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Worker, &c), STATUS_SUCCESS);
    PVOID thread;
    ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, KernelMode, &thread, nullptr);
    ZwClose(handle);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObfDereferenceObject(thread);
    EXPECT_EQ(c.block, nullptr) << "the worker's allocation was the plan's first";
}

TEST_F(SystemThreads, AThreadStillRunningAtShutdownIsReportedAndAbandoned)
{
    AllowFinding("thread-left-running");
    static KEVENT never;    // the abandoned thread keeps waiting on it after the test
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    PKTHREAD thread = standin::StartKernelThread("stuck", [] {
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
    });
    // Gives up the reference that came with the start; the test has no more use for the thread.
    ObfDereferenceObject(thread);
    auto findings = ShutdownNow();
    // Just one finding: the abandoned thread's object is not reported a second time as a leak.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].text.find("thread 'stuck'"), std::string::npos) << findings[0].text;
}

// A thread of the machine that ends at raised IRQL, and the booting thread that shuts the machine
// down so, are reported by the one end of a thread, each named as what it is.
TEST_F(SystemThreads, EndingAtRaisedIrqlIsAFindingForEveryKindOfThread)
{
    AllowFinding("thread-exit-state");
    // The routine returns without lowering the IRQL again, and that is the state the finding
    // describes.
    M().StartThread("raiser", [] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    }).Join();
    EXPECT_TRUE(TookFinding("thread-exit-state", "thread 'raiser' ended at DISPATCH_LEVEL holding 0 spin lock(s)"));
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    std::vector<standin::Finding> findings = ShutdownNow();
    // Only the booting thread's own finding is in the list; the one for 'raiser' was taken above.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].text.find("the booting thread shut the machine down at APC_LEVEL"), std::string::npos)
        << findings[0].text;
}

TEST_F(SystemThreads, AnExceptionLeavingAUserThreadIsAFinding)
{
    AllowFinding("thread-exception");
    // The exception does not come out of Join; it ends the thread, and its text goes into the
    // finding.
    M().StartThread("thrower", [] { throw std::runtime_error("boom"); }).Join();
    EXPECT_TRUE(TookFinding("thread-exception", "boom"));
}

// ---- objects and handles

struct Counts {
    std::atomic<int> lastHandle{0}, deleted{0};
};
Counts g_counts;
// The first callback runs when the last handle closes, the second when the last reference goes.
// They are plain function pointers and cannot capture anything, which is why the counts are
// global.
const _OBJECT_TYPE kWidgetType = {
    "Widget",
    [](PVOID) { g_counts.lastHandle++; },
    [](PVOID) { g_counts.deleted++; },
    nullptr,
};
// The object functions take a pointer to a non-const type. The type itself is const, so nothing
// may write through this pointer.
POBJECT_TYPE const WidgetType = const_cast<POBJECT_TYPE>(&kWidgetType);

class Objects : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // The counts are global and would otherwise carry over from one test to the next in the
        // same process.
        g_counts.lastHandle = g_counts.deleted = 0;
    }
};

TEST_F(Objects, HandlesAndReferencesKeepAnObjectUntilTheLastGoes)
{
    PVOID widget = standin::CreateObject(WidgetType, 16);
    HANDLE first = standin::CreateHandle(widget, GENERIC_READ);
    HANDLE second = standin::CreateHandle(widget, GENERIC_READ);
    EXPECT_NE(first, second);
    ObfDereferenceObject(widget);           // the creator's reference; the handles hold theirs
    // Three references were held, the creator's and one for each handle; with the creator's gone,
    // two are left.
    EXPECT_EQ(standin::ObjectReferences(widget), 2);

    EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
    EXPECT_EQ(g_counts.lastHandle, 0);
    PVOID referenced;
    ASSERT_EQ(ObReferenceObjectByHandle(second, 0, WidgetType, KernelMode, &referenced, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    EXPECT_EQ(g_counts.lastHandle, 1) << "cleanup when the last handle closes";
    EXPECT_EQ(g_counts.deleted, 0) << "while a reference remains";
    // The return value is the number of references left, and reaching 0 deletes the object.
    EXPECT_EQ(ObfDereferenceObject(referenced), 0);
    EXPECT_EQ(g_counts.deleted, 1);
}

TEST_F(Objects, ReferenceByHandleChecksTheHandleTheTypeAndUserAccess)
{
    AllowFinding("handle-invalid");
    PVOID widget = standin::CreateObject(WidgetType, 4);
    // Granted read access only, so a request for write access tells the two modes apart: user mode
    // is refused, kernel mode is not checked against the grant.
    HANDLE handle = standin::CreateHandle(widget, FILE_READ_DATA);
    ObfDereferenceObject(widget);
    PVOID object = nullptr;
    struct Case { const char* label; HANDLE handle; POBJECT_TYPE type; ACCESS_MASK access; KPROCESSOR_MODE mode; NTSTATUS expected; };
    const Case cases[] = {
        { "any type",                handle,            nullptr,                  FILE_READ_DATA,  UserMode,   STATUS_SUCCESS },
        { "its type",                handle,            WidgetType,               0,               KernelMode, STATUS_SUCCESS },
        { "another type",            handle,            standin::ThreadObjectType, 0,              KernelMode, STATUS_OBJECT_TYPE_MISMATCH },
        { "user mode, not granted",  handle,            nullptr,                  FILE_WRITE_DATA, UserMode,   STATUS_ACCESS_DENIED },
        { "kernel mode is trusted",  handle,            nullptr,                  FILE_WRITE_DATA, KernelMode, STATUS_SUCCESS },
        { "not a handle",            (HANDLE)0x1234,    nullptr,                  0,               KernelMode, STATUS_INVALID_HANDLE },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NTSTATUS status = ObReferenceObjectByHandle(c.handle, c.access, c.type, c.mode, &object, nullptr);
        EXPECT_EQ(status, c.expected);
        // A successful call adds a reference. Each must be given back, or the object would outlive
        // the closing of its handle and the deletion count at the end would still be 0.
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(object, widget);
            ObfDereferenceObject(object);
        }
    }
    EXPECT_TRUE(TookFinding("handle-invalid", "not an open handle")) << "a kernel-mode caller's bad handle";
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(g_counts.deleted, 1);
}

TEST_F(Objects, ClosingAHandleTwiceIsAFinding)
{
    AllowFinding("handle-invalid");
    PVOID widget = standin::CreateObject(WidgetType, 4);
    HANDLE handle = standin::CreateHandle(widget, 0);
    ObfDereferenceObject(widget);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(TookFinding("handle-invalid"));
    EXPECT_EQ(standin::CloseHandle(handle), STATUS_INVALID_HANDLE) << "the internal close reports nothing";
    // Zero shows two things: the finding of the second close was taken above, and the internal
    // close added none.
    EXPECT_EQ(CountFindings("handle-invalid"), 0u);
}

TEST_F(Objects, HandlesAndObjectsLeftAtShutdownAreFindings)
{
    AllowFinding("handle-leak");
    AllowFinding("object-leak");
    PVOID widget = standin::CreateObject(WidgetType, 4);
    // The handle is dropped on purpose. Once the creator's reference is gone, it alone keeps the
    // widget alive.
    standin::CreateHandle(widget, 0);
    ObfDereferenceObject(widget);
    PVOID orphan = standin::CreateObject(WidgetType, 4);
    (void)orphan;
    auto findings = ShutdownNow();
    // The open handle, the widget it keeps alive, and the orphan whose creator's reference was
    // never given back. The handle is reported ahead of the objects.
    ASSERT_EQ(findings.size(), 3u);
    EXPECT_EQ(findings[0].check, "handle-leak");
    EXPECT_EQ(findings[1].check, "object-leak");
    EXPECT_EQ(findings[2].check, "object-leak");
    EXPECT_EQ(g_counts.deleted, 0) << "leaked objects are released without their type's callbacks";
}

}  // namespace
