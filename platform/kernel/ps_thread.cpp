// ps_thread.cpp - system threads: creation, priority, the current thread and termination.
#include "kernel/ke_internal.h"

#include <cstdio>

using namespace standin;

namespace {

// The platform allocates a thread's object from pool with this tag ("Thre"); a fault plan that names
// the tag makes PsCreateSystemThread fail as it would for want of memory.
constexpr ULONG kThreadTag = 0x65726854;

std::string SystemThreadName(const DriverIdentity* driver, PKSTART_ROUTINE start)
{
    // The text is cut to 95 characters, so a very long driver name pushes the start address off
    // the end.
    char text[96];
    snprintf(text, sizeof text, "%s system thread %p", driver ? driver->name.c_str() : "kernel", (void*)start);
    return text;
}

}  // namespace

extern "C" PKTHREAD NTAPI KeGetCurrentThread(VOID)
{
    return KiRequireThread("KeGetCurrentThread").object;
}

extern "C" KPRIORITY NTAPI KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetPriorityThread");
    if (!Thread || !IsObject(Thread) || ObjectTypeOf(Thread) != ThreadObjectType)
        Fatal("object-reference", "KeSetPriorityThread was given something that is not a thread object; " + DescribeCaller());
    // Priority 0 is refused as well as anything above 31. A refused call changes nothing and
    // returns the current priority, which looks the same to the caller as an ordinary answer.
    if (Priority < LOW_PRIORITY + 1 || Priority > HIGH_PRIORITY) {
        ReportFinding("thread-priority", "KeSetPriorityThread to " + std::to_string(Priority) +
                      " (the range is 1 to 31); " + DescribeCaller());
        return Thread->Ki->priority;
    }
    // The exchange stores the new priority and fetches the old one in a single step, so two
    // callers racing here each get back the value they replaced.
    return Thread->Ki->priority.exchange(Priority);
}

// The checks run in a fixed order: injected fault, IRQL, target process, parameters, pool fault.
// The thread record is made after the last of them, so an early return has nothing to undo.
extern "C" NTSTATUS NTAPI (PsCreateSystemThread)(PHANDLE ThreadHandle, ULONG DesiredAccess,
    POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle, PCLIENT_ID ClientId,
    PKSTART_ROUTINE StartRoutine, PVOID StartContext)
{
    (void)ObjectAttributes;
    if (InjectFault("PsCreateSystemThread", TakeCallSite(__builtin_return_address(0))))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!RequireIrqlExactly(PASSIVE_LEVEL, "PsCreateSystemThread"))
        return STATUS_INVALID_DEVICE_STATE;
    if (ProcessHandle != nullptr) {
        ReportFinding("not-implemented", "PsCreateSystemThread in a process other than the system process; " + DescribeCaller());
        return STATUS_NOT_IMPLEMENTED;
    }
    if (!ThreadHandle || !StartRoutine)
        return STATUS_INVALID_PARAMETER;
    Impl& m = KiMachine();
    if (ExKiInjectFailure(m, kThreadTag))
        return STATUS_INSUFFICIENT_RESOURCES;
    DriverIdentity* driver = CurrentDriver();
    // Preparing and launching are separate steps so that the handle is already in *ThreadHandle
    // when StartRoutine begins to run.
    auto t = KiPrepareThread(m, SystemThreadName(driver, StartRoutine), ThreadKind::System, driver);
    *ThreadHandle = CreateHandle(t->object, DesiredAccess);
    KiLaunchThread(t, [t = t.get(), StartRoutine, StartContext] {
        StartRoutine(StartContext);
        // Reached when StartRoutine returns by itself. PsTerminateSystemThread jumps out of the
        // routine and does not come back here.
        ReportFinding("thread-return", "the start routine of '" + t->name +
                      "' returned; a system thread ends with PsTerminateSystemThread");
    });
    if (ClientId) {
        ClientId->UniqueProcess = (HANDLE)4;
        ClientId->UniqueThread = (HANDLE)(ULONG_PTR)t->id;
    }
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    (void)ExitStatus;
    KiThread& t = KiRequireThread("PsTerminateSystemThread");
    if (t.kind != ThreadKind::System && t.kind != ThreadKind::Kernel)
        Fatal("thread", "PsTerminateSystemThread on '" + t.name + "', which is not a system thread");
    RequireIrqlExactly(PASSIVE_LEVEL, "PsTerminateSystemThread");
    // Control goes back to the point saved in exitJump and this function does not return. The
    // frames in between are dropped, so they must hold no C++ object that still needs its
    // destructor.
    std::longjmp(t.exitJump, 1);
}
