// ob_object.cpp - kernel objects with reference counts, the handle table, and the Ob/Zw routines
// on them.  Every object carries a header in front of its body (as the platform's objects do), so
// that ObfReferenceObject and ObfDereferenceObject work on the body pointer alone.
#include "kernel/ke_internal.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>

namespace standin {

// Keeps reference-counted objects and the handle table of one machine. CreateObject puts a header
// in front of each zeroed body and links it into the machine's registry; handles and references
// then raise the counts in that header. Dereference is the way down: at zero it lets the type keep
// the object or passes it to Destroy, which unlinks it, runs the type's callback and parks the
// memory with a dead mark. ObjectManager::lock guards the registry, the handle table and the queue
// of dead objects, while the counts are atomic. ObKiShutdown comes last and reports whatever is
// still open or alive.
struct ObjectHeader {
    // Tells a live object from a dead one; Destroy changes it only after the type's Delete
    // callback has run.
    uint32_t          magic;
    POBJECT_TYPE      type;
    std::atomic<LONG> references;
    // An open handle counts here and once more in references, so closing the last handle need not
    // end the object.
    std::atomic<LONG> handles;
    ObjectHeader*     prev;         // the machine's registry, guarded by ObjectManager::lock
    ObjectHeader*     next;
    // Lets Destroy and CreateHandle reach the right object manager from the body alone.
    Impl*             machine;
    size_t            bytes;
    uint32_t          pad[2];       // keeps the body 8-byte aligned
};
// The body starts right behind the header, so a header size that is no multiple of 8 would
// misalign it.
static_assert(sizeof(ObjectHeader) % 8 == 0, "object bodies are 8-byte aligned");

namespace {

constexpr uint32_t kLiveMagic = 0x6A624F6B;     // "kObj"
constexpr uint32_t kDeadMagic = 0x64616544;     // "Dead"
constexpr uintptr_t kHandleBase = 0x80000000;   // kernel handles have the high bit set
constexpr unsigned  kHandleStep = 4;

ObjectHeader* HeaderOf(PVOID body) { return (ObjectHeader*)((char*)body - sizeof(ObjectHeader)); }
PVOID BodyOf(ObjectHeader* h) { return (char*)h + sizeof(ObjectHeader); }

// Index 0 becomes 0x80000004 and index 1 becomes 0x80000008; the added 1 keeps the bare base from
// being a handle.
HANDLE HandleOf(uint32_t index) { return (HANDLE)(kHandleBase + (uintptr_t)(index + 1) * kHandleStep); }
// Undoes HandleOf: 0x80000008 gives 8 / 4 - 1 = 1, while 0x80000006 fails on the remainder. It
// checks the form only, so callers must still compare the index with the table's size; on failure
// *index stays unset.
bool IndexOf(HANDLE handle, uint32_t* index)
{
    uintptr_t v = (uintptr_t)handle;
    if (v <= kHandleBase || (v - kHandleBase) % kHandleStep != 0)
        return false;
    *index = (uint32_t)((v - kHandleBase) / kHandleStep - 1);
    return true;
}

// Clears the thread record's pointer to its object under the dispatcher lock, the lock
// WaitForThreads holds while it reads that pointer. The record must still exist when its object is
// deleted.
void ThreadObjectDeleted(PVOID object)
{
    auto* thread = (PKTHREAD)object;
    Impl& m = *thread->Ki->machine;
    std::lock_guard lock(m.dispatcher);
    thread->Ki->object = nullptr;
}

const _OBJECT_TYPE kThreadType = { "Thread", nullptr, ThreadObjectDeleted, nullptr };

// An object without a predecessor is the head of the list, so om.first moves on instead. The links
// of h itself are left stale.
void Unregister(ObjectHeader* h)
{
    ObjectManager& om = h->machine->objects;
    std::lock_guard lock(om.lock);
    if (h->prev) h->prev->next = h->next; else om.first = h->next;
    if (h->next) h->next->prev = h->prev;
}

// How many objects that are gone keep their memory: a pointer to one that a driver still uses
// (a second IoDeleteDevice, a reference released once too often, a request completed late on a
// deleted device) meets its dead header, not the memory of whatever came next.
constexpr size_t kDeadKept = 256;

// Needs an object nobody will reference again. ObKiShutdown passes false for runDelete to leave
// out the type's callback.
void Destroy(ObjectHeader* h, bool runDelete)
{
    // Unlinked first, so a walk of the registry no longer meets an object whose callback is
    // running. The lock is free again by the time the callback is called.
    Unregister(h);
    if (runDelete && h->type->Delete)
        h->type->Delete(BodyOf(h));
    h->magic = kDeadMagic;
    ObjectManager& om = h->machine->objects;
    ObjectHeader* released = nullptr;
    {
        std::lock_guard lock(om.lock);
        om.dead.push_back(h);
        // The queue is first in, first out: the 257th dead object pushes out the oldest, whose
        // memory is then freed outside the lock. Otherwise released stays null, and deleting null
        // does nothing.
        if (om.dead.size() > kDeadKept) {
            released = om.dead.front();
            om.dead.pop_front();
        }
    }
    ::operator delete(released);
}

// Reads the memory in front of the pointer, so the answer holds only while the dead object is
// still in the queue. Null counts as not dead.
bool IsDead(PVOID object) { return object && HeaderOf(object)->magic == kDeadMagic; }

std::string DescribeObject(PVOID body)
{
    ObjectHeader* h = HeaderOf(body);
    char text[160];
    // Only a live thread object is asked for its name, as that goes through Ki; a dead one is
    // described by its type and address.
    if (h->type == ThreadObjectType && h->magic == kLiveMagic)
        snprintf(text, sizeof text, "Thread object '%s' at %p", ((PKTHREAD)body)->Ki->name.c_str(), body);
    else
        snprintf(text, sizeof text, "%s object at %p", h->type->Name, body);
    return text;
}

}  // namespace

// The cast only fits the const table to the pointer type; the table is a const object, so nothing
// may write through this pointer.
POBJECT_TYPE const ThreadObjectType = const_cast<POBJECT_TYPE>(&kThreadType);

// The caller owns the single reference the object starts with. The header is filled and the body
// zeroed before the object enters the registry, so others find it complete. Running out of memory
// throws from operator new instead of returning null.
PVOID CreateObject(POBJECT_TYPE type, size_t bytes)
{
    Impl& m = KiMachine();
    void* memory = ::operator new(sizeof(ObjectHeader) + bytes);
    auto* h = new (memory) ObjectHeader{};
    h->magic = kLiveMagic;
    h->type = type;
    h->references = 1;
    h->handles = 0;
    h->machine = &m;
    h->bytes = bytes;
    memset(BodyOf(h), 0, bytes);
    ObjectManager& om = m.objects;
    std::lock_guard lock(om.lock);
    h->prev = nullptr;
    h->next = om.first;
    if (om.first) om.first->prev = h;
    om.first = h;
    return BodyOf(h);
}

bool IsObject(PVOID object) { return object && HeaderOf(object)->magic == kLiveMagic; }
bool IsDeadObject(PVOID object) { return IsDead(object); }
POBJECT_TYPE ObjectTypeOf(PVOID object) { return HeaderOf(object)->type; }
LONG ObjectReferences(PVOID object) { return HeaderOf(object)->references; }
LONG ObjectHandles(PVOID object) { return HeaderOf(object)->handles; }

PKTHREAD KiCreateThreadObject(KiThread* t)
{
    auto* thread = (PKTHREAD)CreateObject(ThreadObjectType, sizeof(KTHREAD));
    thread->Header.Type = KiThreadObject;
    // The size is counted in LONGs, not bytes.
    thread->Header.Size = sizeof(KTHREAD) / sizeof(LONG);
    thread->Header.SignalState = 0;
    // A zeroed list head is not an empty list: it must point to itself before anything is inserted
    // or tested.
    InitializeListHead(&thread->Header.WaitListHead);
    InitializeListHead(&thread->IrpList);
    thread->Ki = t;
    return thread;
}

// The handle takes a reference of its own, and the caller keeps the one it had. Both counts rise
// before the entry is in the table, so a close of the new handle cannot take them below their true
// value.
HANDLE CreateHandle(PVOID object, ACCESS_MASK grantedAccess)
{
    ObjectHeader* h = HeaderOf(object);
    ObjectManager& om = h->machine->objects;
    h->references++;
    h->handles++;
    std::lock_guard lock(om.lock);
    uint32_t index;
    if (!om.freeHandles.empty()) {
        // The slot freed last is used first, so a closed handle's value can soon stand for another
        // object.
        index = om.freeHandles.back();
        om.freeHandles.pop_back();
    } else {
        index = (uint32_t)om.handles.size();
        om.handles.emplace_back();
    }
    om.handles[index] = HandleEntry{ object, grantedAccess };
    return HandleOf(index);
}

// On success the caller owns a new reference and must release it. A null type accepts an object of
// whatever type; on failure neither output is written.
NTSTATUS ReferenceHandle(HANDLE handle, POBJECT_TYPE type, PVOID* object, ACCESS_MASK* granted)
{
    ObjectManager& om = KiMachine().objects;
    uint32_t index;
    std::lock_guard lock(om.lock);
    if (!IndexOf(handle, &index) || index >= om.handles.size() || !om.handles[index].object)
        return STATUS_INVALID_HANDLE;
    HandleEntry& e = om.handles[index];
    if (type && HeaderOf(e.object)->type != type)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // Taken under the lock that CloseHandle needs to empty the slot, so the handle's own reference
    // still holds the object here.
    HeaderOf(e.object)->references++;
    *object = e.object;
    if (granted)
        *granted = e.access;
    return STATUS_SUCCESS;
}

// The slot is emptied under the lock, but callback and release run after it is dropped, because
// the release can reach Destroy, which takes the same lock.
NTSTATUS CloseHandle(HANDLE handle)
{
    ObjectManager& om = KiMachine().objects;
    uint32_t index;
    PVOID object;
    {
        std::lock_guard lock(om.lock);
        if (!IndexOf(handle, &index) || index >= om.handles.size() || !om.handles[index].object)
            return STATUS_INVALID_HANDLE;
        object = om.handles[index].object;
        om.handles[index] = HandleEntry{};
        om.freeHandles.push_back(index);
    }
    ObjectHeader* h = HeaderOf(object);
    // Runs before the handle's reference is released, so the callback still has a live object.
    if (--h->handles == 0 && h->type->LastHandleClosed)
        h->type->LastHandleClosed(object);
    ObfDereferenceObject(object);
    return STATUS_SUCCESS;
}

// With release false the memory stays in place for abandoned threads, and leaks are only reported.
void ObKiShutdown(Impl& m, bool release)
{
    ObjectManager& om = m.objects;
    std::vector<std::pair<HANDLE, PVOID>> open;
    {
        std::lock_guard lock(om.lock);
        for (uint32_t i = 0; i < om.handles.size(); i++)
            if (om.handles[i].object)
                open.emplace_back(HandleOf(i), om.handles[i].object);
        // Clearing the table does not drop the references its handles held; the count below allows
        // for them.
        om.handles.clear();
        om.freeHandles.clear();
    }
    for (auto& [handle, object] : open) {
        char text[64];
        snprintf(text, sizeof text, "handle %p to ", handle);
        KiReportFinding(m, "handle-leak", text + DescribeObject(object) + " was never closed");
    }

    // What is left now is leaked: report it, then release it without its type's callbacks (the
    // parts that own those types are gone).
    std::vector<ObjectHeader*> left;
    {
        std::lock_guard lock(om.lock);
        // Copied first, because Destroy unlinks objects and takes the lock while the loop below
        // runs.
        for (ObjectHeader* h = om.first; h; h = h->next)
            left.push_back(h);
    }
    for (ObjectHeader* h : left) {
        if (h->type == ThreadObjectType && ((PKTHREAD)BodyOf(h))->Ki->state != ThreadState::Ended)
            continue;   // an abandoned thread's own object (reported as a thread left running)
        // An object with its first reference and two leaked handles has 3 references; 3 - 2 leaves
        // 1 to report.
        LONG references = h->references - (LONG)std::count_if(open.begin(), open.end(),
                                              [&](auto& o) { return o.second == BodyOf(h); });
        KiReportFinding(m, "object-leak", DescribeObject(BodyOf(h)) + " still has " +
                        std::to_string(references) + " reference(s) not counting leaked handles");
        if (release)
            Destroy(h, false);
    }
    if (release) {
        // Destroy has just queued the leaked objects here too, so this frees them along with those
        // that died earlier.
        std::lock_guard lock(om.lock);
        for (ObjectHeader* h : om.dead)
            ::operator delete(h);
        om.dead.clear();
    }
}

}  // namespace standin

using namespace standin;

namespace standin {

namespace {

// The caller must already hold a reference, directly or through a handle.
LONG Reference(PVOID object)
{
    if (!IsObject(object))
        Fatal("object-reference", "ObfReferenceObject on a pointer that is not a live object; " + DescribeCaller());
    ObjectHeader* h = HeaderOf(object);
    LONG now = ++h->references;
    // A result of 1 means the count stood at 0, as it does while the Delete callback runs and the
    // mark still says live.
    if (now <= 1)
        Fatal("object-reference", "ObfReferenceObject on " + DescribeObject(object) +
              ", whose references were already gone; " + DescribeCaller());
    return now;
}

// Returns the new count, or 0 after a finding about a bad pointer or a release too many.
LONG Dereference(PVOID object)
{
    // Tested before the live check, since a dead header still names the object's type for the
    // finding.
    if (IsDead(object)) {
        ReportFinding("object-reference", "ObfDereferenceObject on " + DescribeObject(object) +
                      ", whose last reference was already released; " + DescribeCaller());
        return 0;
    }
    if (!IsObject(object)) {
        ReportFinding("object-reference", "ObfDereferenceObject on a pointer that is not a live object "
                      "(released too often?); " + DescribeCaller());
        return 0;
    }
    ObjectHeader* h = HeaderOf(object);
    LONG now = --h->references;
    if (now < 0) {
        ReportFinding("object-reference", "ObfDereferenceObject on " + DescribeObject(object) +
                      " below zero references; " + DescribeCaller());
        return 0;
    }
    // The type may keep its object at the last reference; the count goes back from 0 to 1 and
    // Destroy is not called.
    if (now == 0 && h->type->KeptAtLastReference && h->type->KeptAtLastReference(object)) {
        h->references++;
        return 1;
    }
    if (now == 0)
        Destroy(h, true);
    return now;
}

}  // namespace

// For callers that need neither the IRQL check of the Obf routines nor the resulting count.
void ReferenceObject(PVOID object) { Reference(object); }
void DereferenceObject(PVOID object) { Dereference(object); }

}  // namespace standin

extern "C" LONG_PTR FASTCALL ObfReferenceObject(PVOID Object)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "ObfReferenceObject");
    return Reference(Object);
}

extern "C" LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "ObfDereferenceObject");
    return Dereference(Object);
}

// The parentheses around the name stop a function-like macro of that name from expanding here.
extern "C" NTSTATUS NTAPI (ObReferenceObjectByHandle)(HANDLE Handle, ACCESS_MASK DesiredAccess,
    POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode, PVOID* Object,
    POBJECT_HANDLE_INFORMATION HandleInformation)
{
    // Comes before a reference is taken, so an injected failure leaves nothing to undo and *Object
    // untouched.
    if (InjectFault("ObReferenceObjectByHandle", TakeCallSite(__builtin_return_address(0))))
        return STATUS_INSUFFICIENT_RESOURCES;
    RequireIrqlExactly(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
    ACCESS_MASK granted = 0;
    PVOID object = nullptr;
    NTSTATUS status = ReferenceHandle(Handle, ObjectType, &object, &granted);
    // A kernel-mode caller passes handles it holds: one that is closed (or never was) is a fault
    // of the caller's, where a user-mode one is the program's.
    if (status == STATUS_INVALID_HANDLE && AccessMode == KernelMode) {
        char text[96];
        snprintf(text, sizeof text, "ObReferenceObjectByHandle of %p, which is not an open handle; ", Handle);
        ReportFinding("handle-invalid", text + DescribeCaller());
    }
    // A type mismatch returns here without a finding.
    if (!NT_SUCCESS(status))
        return status;
    // Kernel-mode callers are trusted with any access, as on the platform.
    if (AccessMode == UserMode && (DesiredAccess & ~granted) != 0) {
        // Gives back the reference ReferenceHandle took. Wanting 0x3 with 0x1 granted leaves 0x2,
        // so access is denied.
        ObfDereferenceObject(object);
        return STATUS_ACCESS_DENIED;
    }
    *Object = object;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    return STATUS_SUCCESS;
}

// A wait on the object behind a handle; the handle's object stays referenced for the wait.
extern "C" NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    RequireIrqlExactly(PASSIVE_LEVEL, "ZwWaitForSingleObject");
    PVOID object = nullptr;
    NTSTATUS status = ReferenceHandle(Handle, nullptr, &object);
    // With a null type no mismatch can occur, so failure here means an invalid handle.
    if (!NT_SUCCESS(status)) {
        char text[80];
        snprintf(text, sizeof text, "ZwWaitForSingleObject on %p, which is not an open handle; ", Handle);
        ReportFinding("handle-invalid", text + DescribeCaller());
        return status;
    }
    // A close of the handle during the wait cannot delete the object, as the reference taken above
    // outlasts it. The wait's own status, a timeout included, goes back to the caller.
    status = KeWaitForSingleObject(object, Executive, KernelMode, Alertable, Timeout);
    ObfDereferenceObject(object);
    return status;
}

// A second close of the same handle finds an empty slot and is reported, unless the slot has been
// given out again.
extern "C" NTSTATUS NTAPI ZwClose(HANDLE Handle)
{
    RequireIrqlExactly(PASSIVE_LEVEL, "ZwClose");
    NTSTATUS status = standin::CloseHandle(Handle);
    if (status == STATUS_INVALID_HANDLE) {
        char text[64];
        snprintf(text, sizeof text, "ZwClose of %p, which is not an open handle; ", Handle);
        ReportFinding("handle-invalid", text + DescribeCaller());
    }
    return status;
}
