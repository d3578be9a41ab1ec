// ex_list.cpp - the interlocked list routines: a doubly linked list guarded by the caller's spin
// lock, usable at any IRQL.
#include "kernel/ke_spin.h"

using namespace standin;

namespace {

// The routine's hold of its lock, the calling thread looked up once for the take and the drop.
struct InterlockedScope {
    explicit InterlockedScope(PKSPIN_LOCK lock) : cpu_(KiHere()), lock_(lock), old_(KiAcquireInterlocked(cpu_, lock)) {}
    ~InterlockedScope() { KiReleaseInterlocked(cpu_, lock_, old_); }
    KiCpu cpu_;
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
