// The machine's life: subsystems at tear-down, and many boots in one process.
#include "machine_test.h"

#include <wdm.h>

#include <string>
#include <vector>

namespace {

struct Part : standin::Subsystem {
    Part(std::string name, std::vector<std::string>* log) : name(std::move(name)), log(log)
    {
        standin::Machine::Current().AddSubsystem(this);
    }
    ~Part() override
    {
        if (standin::Machine::Running())
            standin::Machine::Current().RemoveSubsystem(this);
    }
    void Shutdown() override { log->push_back(name); }
    std::string name;
    std::vector<std::string>* log;
};
struct OtherPart : Part {
    using Part::Part;
};

class MachineLife : public MachineTest {};

TEST_F(MachineLife, SubsystemsShutDownInReverseOrderOfRegistration)
{
    std::vector<std::string> log;
    Part first("first", &log);
    OtherPart second("second", &log);
    {
        Part gone("gone", &log);
    }
    EXPECT_EQ(M().Find<OtherPart>(), &second);
    EXPECT_EQ(M().Find<Part>(), &first);
    ShutdownNow();
    EXPECT_EQ(log, (std::vector<std::string>{ "second", "first" }));
    EXPECT_FALSE(standin::Machine::Running());
}

VOID NTAPI Brief(PVOID context)
{
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// A thread of the machine that still holds a request when the tear-down begins and lets it go
// before it ends (a completion's last steps, after its routine let the sender go on) leaves
// nothing behind: the requests are counted once the threads have ended.
VOID NTAPI HoldsARequestAMoment(PVOID context)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    KeSetEvent((PKEVENT)context, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER moment;
    moment.QuadPart = -10000;       // 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &moment);
    IoFreeIrp(irp);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(MachineLife, RequestsAreCountedOnceTheThreadsHaveEnded)
{
    KEVENT holding;
    KeInitializeEvent(&holding, NotificationEvent, FALSE);
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, HoldsARequestAMoment,
                                   &holding), STATUS_SUCCESS);
    ZwClose(handle);
    KeWaitForSingleObject(&holding, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(ShutdownNow().empty());     // an irp-leak would have failed the test as it came
}

TEST_F(MachineLife, ManyBootsInOneProcessEachStartClean)
{
    ShutdownNow();
    for (int boot = 0; boot < 50; boot++) {
        SCOPED_TRACE("boot " + std::to_string(boot));
        standin::Machine& m = standin::Machine::Boot(options);
        EXPECT_EQ(m.UptimeMs(), 0u);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        HANDLE handle;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Brief, &done), STATUS_SUCCESS);
        ZwClose(handle);
        standin::Thread user = m.StartThread("user", [&] { m.Sleep(10); });
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        DbgPrint("boot %d", boot);
        user.Join();
        EXPECT_EQ(m.UptimeMs(), 10u);
        EXPECT_EQ(m.DebuggerText(), "boot " + std::to_string(boot));
        auto findings = m.Shutdown();
        EXPECT_TRUE(findings.empty()) << findings.front().check << ": " << findings.front().text;
    }
}

}  // namespace
