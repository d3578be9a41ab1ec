// iostack.cpp - the I/O tests' drivers (see iostack.h).
#include "iostack.h"

#include "kernel/io.h"
#include "kernel/ki.h"

#include <cstring>

namespace iotest {

namespace {

// The status goes into the request before IoCompleteRequest, because the request may be freed once
// that call returns. Returning the same status lets a dispatch routine end with `return
// Complete(...)`, so its return value and the status block agree.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---- lower driver

struct LowerExtension {
    // Not owned: the test's record must outlive the device and any completer thread started for
    // it.
    LowerBehaviour* behaviour;
};

// A request completed later is shared between its completer and the cancel routine; whoever
// finds it unclaimed under the cancel spin lock completes it.  The claim outlives the request.
struct Claim {
    // Read and written under the cancel spin lock. The completer thread frees the claim, whichever
    // side won.
    bool cancelled = false;
};

// Entered with the cancel spin lock held, which this routine must release at the IRQL saved in the
// request. It serves both Completion::Later, where DriverContext[0] holds a claim, and
// Completion::WhenCancelled, where it is null.
VOID NTAPI LowerCancel(PDEVICE_OBJECT device, PIRP irp)
{
    // The claim is marked before the lock is dropped: once the completer gets the lock it reads
    // the claim and deletes it, so the claim must not be touched after the release.
    if (auto* claim = static_cast<Claim*>(irp->Tail.Overlay.DriverContext[0]))
        claim->cancelled = true;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    static_cast<LowerExtension*>(device->DeviceExtension)->behaviour->cancelled++;
    Complete(irp, STATUS_CANCELLED, 0);
}

// Completes the request at b->laterAt from a thread of its own at DISPATCH_LEVEL, unless the
// cancel routine has claimed it (withCancel) first.
void CompleteLater(LowerBehaviour* b, PIRP irp, bool withCancel)
{
    // Copied now, so a test may change the behaviour for its next request while this one is still
    // waiting for its time.
    NTSTATUS status = b->status;
    ULONG_PTR information = b->information;
    int64_t at = b->laterAt;
    Claim* claim = withCancel ? new Claim : nullptr;
    // Stored before the cancel routine is set, since LowerCancel may run as soon as it is and
    // looks here for the claim.
    irp->Tail.Overlay.DriverContext[0] = claim;
    if (withCancel)
        IoSetCancelRoutine(irp, LowerCancel);
    standin::Thread t = standin::Machine::Current().StartThread("completer", [=] {
        standin::SleepUntil(at);
        bool ours = true;
        if (claim) {
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            ours = !claim->cancelled;
            // With the routine removed under the lock, a later IoCancelIrp finds nothing to call,
            // so the claim can be deleted and the request completed without LowerCancel touching
            // either.
            if (ours)
                IoSetCancelRoutine(irp, nullptr);
            IoReleaseCancelSpinLock(irql);
            delete claim;
        }
        // LowerCancel completes the request in this case, so it may already be gone. Neither
        // completedLater nor laterDone changes.
        if (!ours)
            return;
        // Completion routines above then run at DISPATCH_LEVEL, where they may not block; a real
        // device's completions commonly arrive that way.
        standin::IrqlScope dispatch(DISPATCH_LEVEL);
        b->completedLater++;
        Complete(irp, status, information);
        // Set after Complete returns, so a test that waits for it knows the completion routines
        // called by that completion have run.
        KeSetEvent(&b->laterDone, IO_NO_INCREMENT, FALSE);
    });
    // The thread is kept for JoinCompleters. The lock is needed because several requests may be
    // started at once.
    std::lock_guard<std::mutex> guard(b->lock);
    b->completers.push_back(std::move(t));
}

// Plays the configured misbehaviour if there is one, otherwise the configured way of completing.
// Each misbehaviour breaks one rule of the driver model on purpose, for the tests to observe.
NTSTATUS Behave(LowerBehaviour* b, PIRP irp, ULONG bufferLength)
{
    // The fill is cut to the buffer: with information 100 and a 64-byte buffer 64 bytes are
    // written, with information 16 just 16. The status block still reports the uncut value.
    if (irp->AssociatedIrp.SystemBuffer)
        memset(irp->AssociatedIrp.SystemBuffer, b->fill, b->information < bufferLength ? b->information : bufferLength);
    switch (b->misbehaviour) {
    case Misbehaviour::CompleteTwice:
        Complete(irp, b->status, b->information);
        return Complete(irp, b->status, b->information);
    // The request is marked pending, yet the dispatch routine returns its final status instead of
    // STATUS_PENDING.
    case Misbehaviour::MarkWithoutPending:
        IoMarkIrpPending(irp);
        return Complete(irp, b->status, b->information);
    // Returns to the caller still at APC_LEVEL; `old` is deliberately not restored.
    case Misbehaviour::RaiseIrql: {
        KIRQL old;
        KeRaiseIrql(APC_LEVEL, &old);
        return Complete(irp, b->status, b->information);
    }
    // The reverse mismatch: STATUS_PENDING is returned for a request never marked pending. It gets
    // no cancel routine, so it completes at laterAt even if cancelled.
    case Misbehaviour::PendingWithoutMark:
        CompleteLater(b, irp, false);
        return STATUS_PENDING;
    case Misbehaviour::None:
        break;
    }
    switch (b->completion) {
    case Completion::Now:
        return Complete(irp, b->status, b->information);
    case Completion::Later:
        // Marked before the completer starts, because that thread may complete the request before
        // this routine returns.
        IoMarkIrpPending(irp);
        CompleteLater(b, irp, true);
        return STATUS_PENDING;
    // Legal though it looks odd: once marked pending, a request may be completed before
    // STATUS_PENDING is returned. The caller must therefore not touch it after IoCallDriver unless
    // it has kept hold of it.
    case Completion::BeforeReturn:
        IoMarkIrpPending(irp);
        Complete(irp, b->status, b->information);
        return STATUS_PENDING;
    case Completion::WhenCancelled:
        IoMarkIrpPending(irp);
        // No completer shares this request, so LowerCancel must find no claim; the field could
        // otherwise hold a leftover value.
        irp->Tail.Overlay.DriverContext[0] = nullptr;
        IoSetCancelRoutine(irp, LowerCancel);
        // Covers a cancel that came before the routine was set. Getting the routine back means
        // LowerCancel will not run, so the request is completed here; getting null means
        // LowerCancel has been taken and completes it. Either way it is completed once.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
            b->cancelled++;
            Complete(irp, STATUS_CANCELLED, 0);
        }
        return STATUS_PENDING;
    }
    return STATUS_INTERNAL_ERROR;
}

NTSTATUS NTAPI LowerDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    LowerBehaviour* b = static_cast<LowerExtension*>(device->DeviceExtension)->behaviour;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    {
        // Held just for the record: Behave may reach CompleteLater, which takes the same
        // non-recursive mutex and would deadlock if it were still held.
        std::lock_guard<std::mutex> guard(b->lock);
        b->majors.push_back(sp->MajorFunction);
    }
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE: {
        std::u16string name = standin::ToU16(&sp->FileObject->FileName);
        {
            std::lock_guard<std::mutex> guard(b->lock);
            b->fileName = name;
        }
        // Opening "\deny" below the device fails with STATUS_ACCESS_DENIED, which gives tests a
        // failing create; other names succeed.
        return Complete(irp, name == u"\\deny" ? STATUS_ACCESS_DENIED : STATUS_SUCCESS, 0);
    }
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_WRITE: {
        auto* data = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        std::lock_guard<std::mutex> guard(b->lock);
        // Replaces the previous write's bytes, so the record holds the latest write alone.
        b->written.assign(data, data + sp->Parameters.Write.Length);
        return Complete(irp, STATUS_SUCCESS, sp->Parameters.Write.Length);
    }
    case IRP_MJ_READ:
        return Behave(b, irp, sp->Parameters.Read.Length);
    case IRP_MJ_DEVICE_CONTROL: {
        ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
        ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
        {
            std::lock_guard<std::mutex> guard(b->lock);
            b->inputLength = in;
            b->outputLength = out;
            auto* data = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
            // The input is copied before Behave, because buffered I/O uses one system buffer for
            // both directions and the fill overwrites it. A null buffer gives an empty record.
            b->input.assign(data, data + (data ? in : 0));
        }
        // The shared system buffer is as long as the larger of the two lengths: input 8 and output
        // 64 give 64 bytes to fill.
        return Behave(b, irp, in > out ? in : out);
    }
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return Behave(b, irp, 0);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS NTAPI LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE,
                        IRP_MJ_DEVICE_CONTROL, IRP_MJ_INTERNAL_DEVICE_CONTROL})
        driver->MajorFunction[major] = LowerDispatch;
    return STATUS_SUCCESS;
}

// ---- function driver

struct UpperExtension {
    // IoCreateDevice zeroes the extension, so this stays false for the function device without
    // being set.
    bool               filter;
    PDEVICE_OBJECT     lower;           // where requests go: the filter's is the function device
    FunctionBehaviour* behaviour;       // function device only
    KEVENT             abort;
    PDEVICE_OBJECT     filterDevice;
    UNICODE_STRING     linkName;
};

UpperExtension* Upper(PDEVICE_OBJECT device) { return static_cast<UpperExtension*>(device->DeviceExtension); }

// The request goes on completing after this routine. Forward has returned the lower driver's
// STATUS_PENDING, so this driver's own stack location must be marked pending as well;
// propagatesPending lets a test leave that out.
NTSTATUS NTAPI RecordingRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* b = static_cast<FunctionBehaviour*>(context);
    b->routineCalls++;
    if (irp->PendingReturned) {
        b->sawPendingReturned++;
        if (b->propagatesPending)
            IoMarkIrpPending(irp);
    }
    return STATUS_SUCCESS;
}

// STATUS_MORE_PROCESSING_REQUIRED stops the completion here, and the request belongs to this
// driver again until it calls IoCompleteRequest. The event must be alive when the lower device
// completes.
NTSTATUS NTAPI SignalRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS Forward(UpperExtension* e, PIRP irp)
{
    FunctionBehaviour* b = e->behaviour;
    switch (b->forwarding) {
    case Forwarding::Skip:
        // The lower driver reuses this stack location, so no completion routine can be set on this
        // path.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(e->lower, irp);
    case Forwarding::Routine:
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, RecordingRoutine, b, b->onSuccess, b->onError, b->onCancel);
        return IoCallDriver(e->lower, irp);
    case Forwarding::ForwardAndWait: {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, SignalRoutine, &done, TRUE, TRUE, TRUE);
        NTSTATUS status = IoCallDriver(e->lower, irp);
        if (status == STATUS_PENDING) {
            // Waits without a time-out because `done` lives on this stack and SignalRoutine will
            // write to it.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = irp->IoStatus.Status;
        }
        // SignalRoutine has no access to the behaviour, so its call is counted here.
        b->routineCalls++;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
    return STATUS_INTERNAL_ERROR;
}

// One threaded request to the lower device, waited for at most the time-out, or until the abort,
// and cancelled after either.  Kept (b->keepRequest), the request stops on its way up in
// SignalRoutine and stays the driver's, so the cancel reaches a live request whenever the lower
// device completed it; the driver hands it back to the I/O manager at the end and waits until the
// status block and event on this stack are written.  Naive, the cancel may come after the final
// completion, when the I/O manager frees the request.
NTSTATUS CallLower(UpperExtension* e, PIRP irp)
{
    FunctionBehaviour* b = e->behaviour;
    KEVENT finished;                    // the I/O manager's: final completion
    KEVENT returned;                    // SignalRoutine's: the lower device is done with it
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&finished, NotificationEvent, FALSE);
    KeInitializeEvent(&returned, NotificationEvent, FALSE);
    // Forgets an abort sent earlier; one sent from here on ends the wait below.
    KeResetEvent(&e->abort);
    PIRP request = IoBuildDeviceIoControlRequest(IOCTL_IOTEST_INTERNAL, e->lower, nullptr, 0, nullptr, 0, TRUE,
                                                 &finished, &iosb);
    if (!request)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    // The event that shows the lower device has finished: SignalRoutine's for a kept request, the
    // I/O manager's for a naive one.
    PKEVENT back = b->keepRequest ? &returned : &finished;
    if (b->keepRequest)
        IoSetCompletionRoutine(request, SignalRoutine, &returned, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(e->lower, request);
    if (status == STATUS_PENDING) {
        // `back` comes first because WaitAny reports the lowest signalled index: if completion and
        // abort are both signalled, the completion wins.
        PVOID objects[2] = {back, &e->abort};
        LARGE_INTEGER timeout;
        timeout.QuadPart = b->timeout100ns;
        NTSTATUS wait = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
        if (wait == STATUS_WAIT_0) {
            // A kept request was stopped before final completion, so iosb is not yet written and
            // the status must come from the request. A naive one may already be freed, so iosb is
            // read instead.
            status = b->keepRequest ? request->IoStatus.Status : iosb.Status;
        } else {
            (wait == STATUS_TIMEOUT ? b->timeouts : b->aborts)++;
            // Lets a test hold this thread between the end of the wait and the cancel, for
            // instance until the lower device has completed the request.
            if (b->beforeCancel)
                KeWaitForSingleObject(b->beforeCancel, Executive, KernelMode, FALSE, nullptr);
            // True when a cancel routine was set and called. A request already completed, or one
            // without a routine, is not counted.
            if (IoCancelIrp(request))
                b->cancelsTaken++;
            // A cancel is just a wish, so the lower device must still be waited for. The caller
            // gets STATUS_UNSUCCESSFUL even if the request succeeded in the meantime.
            KeWaitForSingleObject(back, Executive, KernelMode, FALSE, nullptr);
            status = STATUS_UNSUCCESSFUL;
        }
    }
    // Needed after an immediate completion too, since SignalRoutine stopped that one as well. The
    // second wait keeps iosb and finished alive until the I/O manager has written them.
    if (b->keepRequest) {
        IoCompleteRequest(request, IO_NO_INCREMENT);
        KeWaitForSingleObject(&finished, Executive, KernelMode, FALSE, nullptr);
    }
    return Complete(irp, status, 0);
}

// The filter passes requests through untouched. The function device answers two control codes
// itself and forwards the rest. The abort has to come from another thread, as the one in CallLower
// is blocked.
NTSTATUS NTAPI UpperDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    UpperExtension* e = Upper(device);
    if (e->filter) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(e->lower, irp);
    }
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
        if (code == IOCTL_IOTEST_CALL_LOWER)
            return CallLower(e, irp);
        if (code == IOCTL_IOTEST_ABORT) {
            KeSetEvent(&e->abort, IO_NO_INCREMENT, FALSE);
            return Complete(irp, STATUS_SUCCESS, 0);
        }
    }
    return Forward(e, irp);
}

// Builds the stack from the bottom up: pdo, function device, filter. The behaviour pointer is
// still null afterwards; AddFunctionDevice sets it, so no request may be forwarded before that.
NTSTATUS NTAPI UpperAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr, filter = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(UpperExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    UpperExtension* e = Upper(fdo);
    KeInitializeEvent(&e->abort, NotificationEvent, FALSE);
    status = IoRegisterDeviceInterface(pdo, &GUID_IOTEST_INTERFACE, nullptr, &e->linkName);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(fdo);
        return status;
    }
    e->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // The I/O manager looks at the top device's flags to choose the buffering, so each layer
    // carries the same flag as the lower device, whose code reads SystemBuffer.
    fdo->Flags |= DO_BUFFERED_IO;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;

    status = IoCreateDevice(driver, sizeof(UpperExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter);
    if (!NT_SUCCESS(status))
        return status;
    Upper(filter)->filter = true;
    Upper(filter)->lower = IoAttachDeviceToDeviceStack(filter, fdo);
    e->filterDevice = filter;
    filter->Flags |= DO_BUFFERED_IO;
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI UpperEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE,
                        IRP_MJ_DEVICE_CONTROL, IRP_MJ_PNP, IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL})
        driver->MajorFunction[major] = UpperDispatch;
    driver->DriverExtension->AddDevice = UpperAddDevice;
    return STATUS_SUCCESS;
}

// ---- sink driver

NTSTATUS NTAPI SinkDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // The extension holds just a pointer to the test's record, hence the double indirection.
    auto* r = *static_cast<SinkRecord**>(device->DeviceExtension);
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    switch (sp->MajorFunction) {
    case IRP_MJ_CREATE: {
        r->creates++;
        std::lock_guard<std::mutex> guard(r->lock);
        r->fileName = standin::ToU16(&sp->FileObject->FileName);
        break;
    }
    case IRP_MJ_WRITE: {
        // Neither I/O: the caller's buffer itself, taken before the request completes.
        auto* data = static_cast<uint8_t*>(irp->UserBuffer);
        std::lock_guard<std::mutex> guard(r->lock);
        // Appended, so the record holds the bytes of successive writes joined together.
        r->bytes.insert(r->bytes.end(), data, data + sp->Parameters.Write.Length);
        return Complete(irp, STATUS_SUCCESS, sp->Parameters.Write.Length);
    }
    case IRP_MJ_CLEANUP:
        r->cleanups++;
        break;
    case IRP_MJ_CLOSE:
        r->closes++;
        break;
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI SinkEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_WRITE})
        driver->MajorFunction[major] = SinkDispatch;
    return STATUS_SUCCESS;
}

// Sets no dispatch routines, so its device has nothing but the system's defaults.
NTSTATUS NTAPI PlainEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

// `extension` is the size of the device extension in bytes. Returns null if the device could not
// be created.
PDEVICE_OBJECT CreateNamed(PDRIVER_OBJECT driver, const char16_t* name, ULONG extension)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, reinterpret_cast<PCWSTR>(name));
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(driver, extension, &u, FILE_DEVICE_UNKNOWN, 0, FALSE, &device)))
        return nullptr;
    // The system clears this flag for devices made inside the driver's entry routine; this one is
    // made after loading, so it must be cleared by hand or opens are refused.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return device;
}

}  // namespace

PDRIVER_OBJECT LoadLowerDriver(standin::Machine& m) { return m.LoadDriver(u"iolower", LowerEntry); }

PDEVICE_OBJECT CreateLowerPdo(PDRIVER_OBJECT lower, LowerBehaviour* behaviour, const std::u16string& instancePath)
{
    PDEVICE_OBJECT pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(lower, sizeof(LowerExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo)))
        return nullptr;
    static_cast<LowerExtension*>(pdo->DeviceExtension)->behaviour = behaviour;
    standin::io::SetDeviceInstancePath(pdo, instancePath);
    pdo->Flags |= DO_BUFFERED_IO;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return pdo;
}

void DeleteLowerPdo(PDEVICE_OBJECT pdo) { IoDeleteDevice(pdo); }

// Call it before the behaviour is destroyed, as the completers use it. Even a cancelled request's
// thread sleeps until its laterAt, so this can block that long. The list is swapped out so that
// the lock is not held while joining.
void JoinCompleters(LowerBehaviour* behaviour)
{
    std::vector<standin::Thread> threads;
    {
        std::lock_guard<std::mutex> guard(behaviour->lock);
        threads.swap(behaviour->completers);
    }
    for (standin::Thread& t : threads)
        t.Join();
}

PDRIVER_OBJECT LoadFunctionDriver(standin::Machine& m) { return m.LoadDriver(u"ioupper", UpperEntry); }

// Finds the function device through the filter, which AddDevice left on top of the stack. The
// copied link name shares its buffer with the extension's, so it must be freed once, by
// RemoveFunctionDevice.
PDEVICE_OBJECT AddFunctionDevice(PDRIVER_OBJECT function, PDEVICE_OBJECT pdo, FunctionBehaviour* behaviour,
                                 UNICODE_STRING* linkName)
{
    if (!NT_SUCCESS(standin::io::CallAddDevice(function, pdo)))
        return nullptr;
    PDEVICE_OBJECT filter = standin::io::TopOfStack(pdo);
    PDEVICE_OBJECT fdo = Upper(filter)->lower;
    Upper(fdo)->behaviour = behaviour;
    *linkName = Upper(fdo)->linkName;
    return fdo;
}

// Takes the stack apart from the top. IoDetachDevice takes the lower device of a pair, so the
// first call frees the filter from fdo and the second frees fdo from the pdo. fdo is deleted last
// because `e` lives in its extension; the pdo is left for DeleteLowerPdo.
void RemoveFunctionDevice(PDEVICE_OBJECT fdo, UNICODE_STRING* linkName)
{
    UpperExtension* e = Upper(fdo);
    PDEVICE_OBJECT filter = e->filterDevice;
    IoDetachDevice(fdo);
    IoDeleteDevice(filter);
    IoDetachDevice(e->lower);
    RtlFreeUnicodeString(linkName);
    IoDeleteDevice(fdo);
}

// The record stays the caller's and must outlive the device, which writes to it on each open,
// write, cleanup and close.
PDRIVER_OBJECT LoadSinkDriver(standin::Machine& m, SinkRecord* record, PDEVICE_OBJECT* device)
{
    PDRIVER_OBJECT driver = m.LoadDriver(u"iosink", SinkEntry);
    *device = CreateNamed(driver, u"\\Device\\IoSink", sizeof(SinkRecord*));
    *static_cast<SinkRecord**>((*device)->DeviceExtension) = record;
    return driver;
}

PDRIVER_OBJECT LoadPlainDriver(standin::Machine& m, PDEVICE_OBJECT* device)
{
    PDRIVER_OBJECT driver = m.LoadDriver(u"ioplain", PlainEntry);
    *device = CreateNamed(driver, u"\\Device\\IoPlain", 0);
    return driver;
}

}  // namespace iotest
