// io_file.cpp - the object namespace and files: opening a device by name (IRP_MJ_CREATE),
// synchronous reads, writes and device controls on a file, cleanup and close as the handles and
// references of the file go, the Zw routines drivers call, and requests sent by a manager.
//
// Every request here is the I/O manager's own (IrpKind::Synchronous): the sending thread waits
// for its completion, copies buffered output back and releases it.  Reads, writes and device
// controls wait for completion whether or not the file was opened for synchronous I/O, so the
// caller's buffer is never touched after the call returns; a completion reaches a caller who was
// told STATUS_PENDING only through the pending mark at the top of the stack (SyncPhase).
#include "kernel/io_private.h"
#include "kernel/verifier.h"
#include "kernel/ke_internal.h"
#include "kernel/verifier.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace standin::io {

namespace {

constexpr ULONG FoSynchronousIo = 0x00000002;       // FILE_OBJECT.Flags
constexpr ULONG_PTR FileOpened = 1;                 // IO_STATUS_BLOCK.Information of a create
// Characters of the longest name a UNICODE_STRING holds: its Length is a USHORT count of bytes.
constexpr size_t kLongestName = 0xFFFF / sizeof(WCHAR);

std::string HexStatus(NTSTATUS s)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", (unsigned long)s);
    return text;
}

bool StartsWith(std::u16string_view s, std::u16string_view prefix, bool caseInsensitive)
{
    if (s.size() < prefix.size())
        return false;
    std::u16string_view head = s.substr(0, prefix.size());
    return caseInsensitive ? Upper(head) == Upper(prefix) : head == prefix;
}

// The name leads to `prefix` when it is the whole name or is followed by a backslash.
bool LeadsTo(std::u16string_view path, std::u16string_view prefix, bool caseInsensitive)
{
    return StartsWith(path, prefix, caseInsensitive) && (path.size() == prefix.size() || path[prefix.size()] == u'\\');
}

// Finds the device a name leads to and the rest of the path; the device is referenced.
NTSTATUS Resolve(std::u16string_view path, bool caseInsensitive, PDEVICE_OBJECT* device, std::u16string* rest)
{
    IoState& io = Io();
    std::lock_guard<std::mutex> guard(io.lock);
    PDEVICE_OBJECT found = nullptr;
    size_t used = 0;
    auto consider = [&](PDEVICE_OBJECT d, std::u16string_view name) {
        if (name.size() > used && LeadsTo(path, name, caseInsensitive)) {
            found = d;
            used = name.size();
        }
    };
    std::u16string_view dos;
    for (std::u16string_view prefix : {std::u16string_view(u"\\??\\"), std::u16string_view(u"\\DosDevices\\")})
        if (StartsWith(path, prefix, true))
            dos = path.substr(prefix.size());
    if (!dos.empty()) {
        path = dos;
        for (const InterfaceRecord& i : io.interfaces)
            if (i.enabled && i.pdo)
                consider(i.pdo, std::u16string_view(i.linkName).substr(4));
        // \??\X stands for the device \Device\X (the stand-in keeps no symbolic links of its own).
        if (!found) {
            std::u16string_view first = dos.substr(0, dos.find(u'\\'));
            if (PDEVICE_OBJECT d = FindNamedDeviceLocked(u"\\Device\\" + std::u16string(first), caseInsensitive)) {
                found = d;
                used = first.size();
            }
        }
    } else {
        for (DriverRecord* driver : io.drivers)
            for (PDEVICE_OBJECT d = driver->body->object.DeviceObject; d; d = d->NextDevice)
                if (!DeviceRecord(d)->name.empty())
                    consider(d, DeviceRecord(d)->name);
    }
    if (!found)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    PDEVOBJ_EXTENSION rec = DeviceRecord(found);
    if (rec->deleted)
        return STATUS_DELETE_PENDING;
    if (found->Flags & DO_DEVICE_INITIALIZING)
        return STATUS_NO_SUCH_DEVICE;
    if ((found->Flags & DO_EXCLUSIVE) && rec->openFiles > 0)
        return STATUS_ACCESS_DENIED;
    rec->openFiles++;
    ObfReferenceObject(found);
    *device = found;
    *rest = std::u16string(path.substr(used));
    return STATUS_SUCCESS;
}

void ForgetOpen(PDEVICE_OBJECT device)
{
    std::lock_guard<std::mutex> guard(Io().lock);
    if (PDEVOBJ_EXTENSION rec = DeviceRecord(device))
        rec->openFiles--;
}

// The top of a device's stack, referenced while a request is sent to it.  For a request on a
// file the caller holds, the file's own references keep its device and the object its create went
// to: the top takes one of its own only when a device was attached above them since.
struct TargetRef {
    bool referenced = true;     // before `device`, whose initialiser sets it
    PDEVICE_OBJECT device;
    explicit TargetRef(PDEVICE_OBJECT bottom) : device(ReferenceTopOfStack(bottom)) {}
    explicit TargetRef(PFILE_OBJECT heldFile)
        : device(ReferenceTopOfStack(heldFile->DeviceObject, reinterpret_cast<FileBody*>(heldFile)->record.createTarget,
                                     &referenced))
    {
    }
    ~TargetRef()
    {
        if (referenced)
            DereferenceObject(device);
    }
    TargetRef(const TargetRef&) = delete;
    TargetRef& operator=(const TargetRef&) = delete;
};

// The cleanup or the close of a file whose create succeeded, to the top of the device's stack.
void SendFileEnd(FileBody* body, UCHAR major)
{
    TargetRef target(body->object.DeviceObject);
    SyncRequest r;
    r.target = target.device;
    r.file = &body->object;
    r.first.MajorFunction = major;
    SendAndWait(r);
}

// The file's last handle was closed: IRP_MJ_CLEANUP.
void FileLastHandleClosed(PVOID object)
{
    auto* body = static_cast<FileBody*>(object);
    if (body->record.opened)
        SendFileEnd(body, IRP_MJ_CLEANUP);
}

// The file's last reference went: IRP_MJ_CLOSE (only for a file whose create succeeded), then the
// file's reference on its device object goes.
void FileDelete(PVOID object)
{
    auto* body = static_cast<FileBody*>(object);
    PDEVICE_OBJECT device = body->object.DeviceObject;
    PDEVICE_OBJECT createTarget = body->record.createTarget;
    if (body->record.opened) {
        RequireIrqlExactly(PASSIVE_LEVEL, "the last dereference of a file object (its close)");
        SendFileEnd(body, IRP_MJ_CLOSE);
    }
    if (createTarget)
        ObfDereferenceObject(createTarget);
    body->record.~FileRecord();
    if (device) {
        InterlockedDecrement(&device->ReferenceCount);
        ForgetOpen(device);
        ObfDereferenceObject(device);
    }
}

const _OBJECT_TYPE FileType = {"File", FileLastHandleClosed, FileDelete, nullptr};

// The file behind a handle, referenced; released by the guard.
struct FileRef {
    PFILE_OBJECT file = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    explicit FileRef(HANDLE handle)
    {
        PVOID object = nullptr;
        status = ReferenceHandle(handle, FileObjectType, &object);
        if (NT_SUCCESS(status))
            file = static_cast<PFILE_OBJECT>(object);
    }
    ~FileRef()
    {
        if (file)
            DereferenceObject(file);
    }
};

NTSTATUS Finish(const IO_STATUS_BLOCK& result, PIO_STATUS_BLOCK iosb)
{
    if (iosb)
        *iosb = result;
    return result.Status;
}

NTSTATUS Refuse(NTSTATUS status, PIO_STATUS_BLOCK iosb)
{
    IO_STATUS_BLOCK result{};
    result.Status = status;
    return Finish(result, iosb);
}

// A request on the file behind a handle, sent to the top of its device's stack and waited for.
// prepare(r) fills the request (its major function, parameters and buffers) for r.target and
// r.file; a status it returns other than STATUS_SUCCESS refuses the request unsent.
template <class Prepare>
NTSTATUS SendOnFile(HANDLE handle, KPROCESSOR_MODE mode, PIO_STATUS_BLOCK iosb, Prepare prepare)
{
    FileRef ref(handle);
    if (!ref.file)
        return Refuse(ref.status, iosb);
    TargetRef target(ref.file);
    SyncRequest r;
    r.target = target.device;
    r.file = ref.file;
    r.mode = mode;
    NTSTATUS status = prepare(r);
    if (status != STATUS_SUCCESS)
        return Refuse(status, iosb);
    return Finish(SendAndWait(r), iosb);
}

// The sender's side of the meeting with the final completion (SyncPhase).  pended: the target
// returned STATUS_PENDING.  The request's event is set up only for a wait: the completion sets
// it only when it finds the sender waiting.
void AwaitCompletion(IrpHeader* h, bool pended)
{
    auto finished = [pended](uint8_t phase) {
        return phase == SyncDelivered || (phase == SyncLeftToSender && !pended);
    };
    uint8_t phase = h->syncPhase.load();
    if (finished(phase))
        return;
    KeInitializeEvent(&h->done, NotificationEvent, FALSE);
    if (phase == SyncSending && !h->syncPhase.compare_exchange_strong(phase, pended ? SyncWaitPended : SyncWaitAny) &&
        finished(phase))
        return;
    // A request returned STATUS_PENDING whose completion was left to the sender is never
    // delivered: this wait lasts until the machine stops the run.
    if (phase == SyncLeftToSender)
        verifier::OnCompletionLost(h);
    KeWaitForSingleObject(&h->done, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace

POBJECT_TYPE const FileObjectType = const_cast<POBJECT_TYPE>(&FileType);

FileRecord* FileRecordOf(PFILE_OBJECT file)
{
    return file && ObjectTypeOf(file) == FileObjectType ? &reinterpret_cast<FileBody*>(file)->record : nullptr;
}

IO_STATUS_BLOCK SendAndWait(const SyncRequest& r)
{
    bool unseen = OnlyMachineSees(r.target);
    IrpHeader* h = AllocateIrp(r.target->StackSize, IrpKind::Synchronous, nullptr, unseen);
    PIRP irp = &h->irp;
    irp->RequestorMode = r.mode;
    h->syncSender = CurrentThread();
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(h->syncSender);
    irp->Tail.Overlay.OriginalFileObject = r.file;
    irp->UserBuffer = r.userBuffer;
    irp->IoStatus.Status = r.initialStatus;
    if (r.systemBufferLength) {
        h->systemBuffer = PoolAllocate(NonPagedPool, r.systemBufferLength, SystemBufferTag, __FILE__, __LINE__, nullptr);
        if (!h->systemBuffer) {
            // Larger than the pool can give: the request fails before any driver sees it.
            ReleaseIrp(h);
            IO_STATUS_BLOCK refused{};
            refused.Status = STATUS_INSUFFICIENT_RESOURCES;
            return refused;
        }
        if (r.input && r.inputLength)
            memcpy(h->systemBuffer, r.input, r.inputLength);
        auto* bytes = static_cast<uint8_t*>(h->systemBuffer);
        for (ULONG i = r.input ? r.inputLength : 0; i < r.systemBufferLength; i++)
            bytes[i] = UnwrittenFill[i % 4];
        irp->AssociatedIrp.SystemBuffer = h->systemBuffer;
        h->userOutput = r.output;
        h->outputLength = r.outputLength;
        h->copyBack = r.output && r.outputLength;
        h->unwrittenFrom = r.input ? r.inputLength : 0;
    }
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    *sp = r.first;
    sp->FileObject = r.file;

    AwaitCompletion(h, CallDriverForManager(h, r.target) == STATUS_PENDING);
    CopyBack(h);
    IO_STATUS_BLOCK result = irp->IoStatus;     // after the copy, which may cut Information down
    if (unseen)
        ReleaseUnseenIrp(h);
    else
        ReleaseIrp(h);
    return result;
}

IO_STATUS_BLOCK SendSynchronousRequest(PDEVICE_OBJECT device, NTSTATUS initialStatus,
                                       const std::function<void(PIO_STACK_LOCATION)>& prepare)
{
    RequireIrqlExactly(PASSIVE_LEVEL, "SendSynchronousRequest");
    TargetRef target(device);
    SyncRequest r;
    r.target = target.device;
    r.initialStatus = initialStatus;
    prepare(&r.first);
    return SendAndWait(r);
}

namespace {

// A new file object on the device, its FileName the rest of the path; the device counts it.
FileBody* NewFile(PDEVICE_OBJECT device, std::u16string rest, ACCESS_MASK access, ULONG shareAccess,
                  ULONG createOptions)
{
    auto* body = static_cast<FileBody*>(CreateObject(FileObjectType, sizeof(FileBody)));
    new (&body->record) FileRecord();
    PFILE_OBJECT file = &body->object;
    body->record.fileName = std::move(rest);
    file->Type = IoTypeFile;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    file->FileName.Buffer = reinterpret_cast<PWSTR>(body->record.fileName.data());
    file->FileName.Length = USHORT(body->record.fileName.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = file->FileName.Length;
    file->Flags = (createOptions & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) ? FoSynchronousIo : 0;
    file->ReadAccess = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    file->WriteAccess = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) != 0;
    file->SharedRead = (shareAccess & FILE_SHARE_READ) != 0;
    file->SharedWrite = (shareAccess & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (shareAccess & FILE_SHARE_DELETE) != 0;
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    InterlockedIncrement(&device->ReferenceCount);
    return body;
}

// IRP_MJ_CREATE of the new file.  The object the create goes to stays referenced for the whole
// create, and by the file until its close, as the object manager keeps it on the platform.
IO_STATUS_BLOCK SendCreate(FileBody* body, ACCESS_MASK access, ULONG shareAccess, ULONG disposition,
                           ULONG createOptions, KPROCESSOR_MODE mode)
{
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = access;
    security.FullCreateOptions = createOptions;
    body->record.createTarget = ReferenceTopOfStack(body->object.DeviceObject);
    SyncRequest r;
    r.target = body->record.createTarget;
    r.file = &body->object;
    r.mode = mode;
    r.first.MajorFunction = IRP_MJ_CREATE;
    r.first.Parameters.Create.SecurityContext = &security;
    r.first.Parameters.Create.Options = (disposition << 24) | (createOptions & 0x00FFFFFF);
    r.first.Parameters.Create.FileAttributes = USHORT(FILE_ATTRIBUTE_NORMAL);
    r.first.Parameters.Create.ShareAccess = USHORT(shareAccess);
    return SendAndWait(r);
}

}  // namespace

NTSTATUS OpenFile(std::u16string_view path, bool caseInsensitive, ACCESS_MASK access, ULONG shareAccess,
                  ULONG disposition, ULONG createOptions, KPROCESSOR_MODE mode, HANDLE* handle,
                  PIO_STATUS_BLOCK iosb)
{
    RequireIrqlExactly(PASSIVE_LEVEL, "opening a file");
    // The object manager takes the name as a UNICODE_STRING: a longer one is no name at all
    // (its byte count would wrap), and the file's FileName is cut from it.
    if (path.size() > kLongestName)
        return Refuse(STATUS_OBJECT_NAME_INVALID, iosb);
    PDEVICE_OBJECT device = nullptr;
    std::u16string rest;
    NTSTATUS status = Resolve(path, caseInsensitive, &device, &rest);
    if (!NT_SUCCESS(status))
        return Refuse(status, iosb);
    FileBody* body = NewFile(device, std::move(rest), access, shareAccess, createOptions);
    PFILE_OBJECT file = &body->object;
    IO_STATUS_BLOCK result = SendCreate(body, access, shareAccess, disposition, createOptions, mode);
    if (!NT_SUCCESS(result.Status)) {
        // A failed create leaves no handle, and no cleanup or close follows it.
        ObfDereferenceObject(file);
        return Refuse(result.Status, iosb);
    }
    body->record.opened = true;
    *handle = CreateHandle(file, access);
    ObfDereferenceObject(file);
    result.Information = FileOpened;
    return Finish(result, iosb);
}

namespace {

// A read or a write: the same request but for the direction of its buffer.  Read.Length and
// Read.ByteOffset lie where Write.Length and Write.ByteOffset do.
NTSTATUS ReadOrWrite(UCHAR major, HANDLE handle, void* buffer, ULONG length, KPROCESSOR_MODE mode,
                     PIO_STATUS_BLOCK iosb)
{
    static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.Length) ==
                  offsetof(IO_STACK_LOCATION, Parameters.Write.Length));
    static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.ByteOffset) ==
                  offsetof(IO_STACK_LOCATION, Parameters.Write.ByteOffset));
    bool read = major == IRP_MJ_READ;
    return SendOnFile(handle, mode, iosb, [&](SyncRequest& r) {
        r.first.MajorFunction = major;
        r.userBuffer = buffer;
        if (r.target->Flags & DO_DIRECT_IO) {
            ReportFinding("not-implemented", std::string(read ? "read" : "write") +
                                                 " on a direct-I/O device (an MDL) of driver '" +
                                                 DriverName(r.target->DriverObject) + "'");
            return STATUS_NOT_IMPLEMENTED;
        }
        if (r.target->Flags & DO_BUFFERED_IO) {
            r.systemBufferLength = length;
            if (read) {
                r.output = buffer;
                r.outputLength = length;
            } else {
                r.input = buffer;
                r.inputLength = length;
            }
        }
        r.first.Parameters.Read.Length = length;
        r.first.Parameters.Read.ByteOffset = r.file->CurrentByteOffset;
        return STATUS_SUCCESS;
    });
}

}  // namespace

NTSTATUS ReadFile(HANDLE handle, void* buffer, ULONG length, KPROCESSOR_MODE mode, PIO_STATUS_BLOCK iosb)
{
    return ReadOrWrite(IRP_MJ_READ, handle, buffer, length, mode, iosb);
}

NTSTATUS WriteFile(HANDLE handle, const void* buffer, ULONG length, KPROCESSOR_MODE mode, PIO_STATUS_BLOCK iosb)
{
    return ReadOrWrite(IRP_MJ_WRITE, handle, const_cast<void*>(buffer), length, mode, iosb);
}

NTSTATUS DeviceControl(HANDLE handle, ULONG code, const void* input, ULONG inputLength, void* output,
                       ULONG outputLength, KPROCESSOR_MODE mode, PIO_STATUS_BLOCK iosb)
{
    return SendOnFile(handle, mode, iosb, [&](SyncRequest& r) {
        r.first.MajorFunction = IRP_MJ_DEVICE_CONTROL;
        r.first.Parameters.DeviceIoControl.IoControlCode = code;
        r.first.Parameters.DeviceIoControl.InputBufferLength = inputLength;
        r.first.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        r.userBuffer = output;
        ULONG method = METHOD_FROM_CTL_CODE(code);
        if ((method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) && output && outputLength) {
            ReportFinding("not-implemented", "device control with a direct-I/O buffer (an MDL), code " +
                                                 HexStatus(NTSTATUS(code)));
            return STATUS_NOT_IMPLEMENTED;
        }
        if (method != METHOD_NEITHER) {
            r.systemBufferLength = inputLength > outputLength ? inputLength : outputLength;
            r.input = input;
            r.inputLength = inputLength;
            r.output = output;
            r.outputLength = outputLength;
        } else {
            r.first.Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS CloseHandle(HANDLE handle)
{
    return ::standin::CloseHandle(handle);
}

}  // namespace standin::io

using namespace standin;
using namespace standin::io;

extern "C" {

NTSTATUS NTAPI (ZwCreateFile)(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
    PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER AllocationSize, ULONG FileAttributes, ULONG ShareAccess,
    ULONG CreateDisposition, ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength)
{
    if (InjectFault("ZwCreateFile", TakeCallSite(__builtin_return_address(0))))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!ObjectAttributes || !ObjectAttributes->ObjectName || !FileHandle)
        return STATUS_INVALID_PARAMETER;
    if (ObjectAttributes->RootDirectory || EaBuffer) {
        ReportFinding("not-implemented", "ZwCreateFile relative to a directory or with extended attributes, from " +
                                             DescribeCaller());
        return STATUS_NOT_IMPLEMENTED;
    }
    if (!verifier::OnCreateFileName(ObjectAttributes->ObjectName))
        return STATUS_OBJECT_NAME_INVALID;
    std::u16string path = ToU16(ObjectAttributes->ObjectName);
    return OpenFile(path, (ObjectAttributes->Attributes & OBJ_CASE_INSENSITIVE) != 0, DesiredAccess, ShareAccess,
                    CreateDisposition, CreateOptions, KernelMode, FileHandle, IoStatusBlock);
}

NTSTATUS NTAPI ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
    PIO_STATUS_BLOCK IoStatusBlock, PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG Key)
{
    if (KiCurrentIrql() != PASSIVE_LEVEL) [[unlikely]]
        RequireIrqlExactly(PASSIVE_LEVEL, "ZwWriteFile");
    if (Event || ApcRoutine) {
        ReportFinding("not-implemented", "ZwWriteFile with an event or an APC routine, from " + DescribeCaller());
        return STATUS_NOT_IMPLEMENTED;
    }
    return WriteFile(FileHandle, Buffer, Length, KernelMode, IoStatusBlock);
}

}  // extern "C"
