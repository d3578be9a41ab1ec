// ex_list.cpp - the interlocked list routines: a doubly linked list guarded by the caller's spin
// lock, usable at any IRQL.
#include "kernel/ke_internal.h"

using namespace standin;

namespace {

struct InterlockedScope {
    explicit InterlockedScope(PKSPIN_LOCK lock) : lock_(lock), old_(KiAcquireInterlocked(lock)) {}
    ~InterlockedScope() { KiReleaseInterlocked(lock_, old_); }
    PKSPIN_LOCK lock_;
    KIRQL old_;
};

// What the insertions return: the entry that was first (head) or last (tail) before, or NULL when
// the list was empty.
PLIST_ENTRY FirstOrNull(PLIST_ENTRY head) { return IsListEmpty(head) ? nullptr : head->Flink; }
PLIST_ENTRY LastOrNull(PLIST_ENTRY head) { return IsListEmpty(head) ? nullptr : head->Blink; }

}  // namespace

extern "C" PLIST_ENTRY FASTCALL ExfInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    InterlockedScope scope(Lock);
    PLIST_ENTRY first = FirstOrNull(ListHead);
    InsertHeadList(ListHead, ListEntry);
    return first;
}

extern "C" PLIST_ENTRY FASTCALL ExfInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    InterlockedScope scope(Lock);
    PLIST_ENTRY last = LastOrNull(ListHead);
    InsertTailList(ListHead, ListEntry);
    return last;
}

extern "C" PLIST_ENTRY FASTCALL ExfInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    InterlockedScope scope(Lock);
    if (IsListEmpty(ListHead))
        return nullptr;
    return RemoveHeadList(ListHead);
}
