// ex_page_guard_pool.cpp - the special pool: an arena of slots of two pages, a driver's block at the
// end of the first, the second never accessible.  A freed block's page is made inaccessible and
// its slot waits behind at least kFreedKept other freed ones before it is used again, so a late
// touch faults for that long.  The fault handler asks SpecialPoolFault whether an address is the
// arena's; the touch is reported once and its page opened, so the access runs on in memory that
// is still the pool's, and the page is closed again when its slot next changes hands.
//
// One machine runs at a time in a process: the arena is the process's, mapped at the first
// special allocation and unmapped at its machine's shutdown.
#include "kernel/ex_pool_checks.h"
#include "kernel/ldr.h"

#include <sys/mman.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>

namespace standin {
namespace {

constexpr size_t kSlots = 4096;                     // 32 MiB of addresses, at most 16 MiB touched
// Freed slots wait at least this long (that many more frees) before they are used again; fresh
// slots are taken only while fewer wait, so that a machine touches few new pages.
constexpr size_t kFreedKept = 1024;
constexpr size_t kSlotBytes = 2 * kSpecialPage;

struct Slot {
    uintptr_t block = 0;            // the block it holds or held last, 0 while never used
    bool      opened = false;       // a reported touch opened one of its pages
};

// Guards everything below but `base`, which the fault handler reads first.  Nothing done under
// it touches a block's memory, so the handler may take it for any fault in the arena.
std::mutex g_lock;
std::atomic<uint8_t*> g_base{nullptr};
Impl*    g_arenaMachine = nullptr;
Slot     g_slots[kSlots];
uint32_t g_fresh = 0;               // slots never used: [g_fresh, kSlots)
uint32_t g_freed[kSlots];           // freed slots, a ring from the oldest
uint32_t g_first = 0, g_count = 0;

uint8_t* SlotAt(uint32_t slot) { return g_base.load(std::memory_order_relaxed) + slot * kSlotBytes; }

bool Map(Impl& m)
{
    void* arena = mmap(nullptr, kSlots * kSlotBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (arena == MAP_FAILED)
        return false;
    g_arenaMachine = &m;
    g_fresh = g_first = g_count = 0;
    for (Slot& s : g_slots)
        s = Slot{};
    ldr::InstallFaultHandler();
    g_base.store((uint8_t*)arena);
    return true;
}

// A slot for a new block: the oldest freed one, its old record forgotten, once enough wait, else
// a fresh one.
bool TakeSlot(Impl& m, uint32_t* slot)
{
    if (g_fresh < kSlots && g_count < kFreedKept) {
        *slot = g_fresh++;
    } else if (g_count > 0) {
        *slot = g_freed[g_first];
        g_first = (g_first + 1) % kSlots;
        g_count--;
    } else {
        return false;
    }
    Slot& s = g_slots[*slot];
    if (s.opened)
        mprotect(SlotAt(*slot) + kSpecialPage, kSpecialPage, PROT_NONE);
    if (s.block)
        ExKiForgetBlock(m, s.block);
    s = Slot{};
    return true;
}

// The slot of a block (a block of 0 bytes starts where its slot's page ends).
uint32_t SlotOf(uintptr_t block)
{
    return uint32_t((block - 1 - uintptr_t(g_base.load(std::memory_order_relaxed))) / kSlotBytes);
}

std::string TouchText(const PoolRecord& r, uintptr_t address, bool write)
{
    char text[96];
    intptr_t offset = intptr_t(address - r.address);
    snprintf(text, sizeof text, "a %s at offset %" PRIdPTR " ", write ? "write" : "read", offset);
    std::string s = PoolDescribe(r) + ": " + text;
    if (r.freed)
        return s + "after " + (r.freedBy ? "driver '" + r.freedBy->name + "'" : std::string("the stand-in")) +
               " freed it; " + DescribeCaller();
    return s + "(" + std::to_string(size_t(offset) - r.size + 1) + " byte(s) past its end); " + DescribeCaller();
}

}  // namespace

void* SpecialPoolAllocate(Impl& m, size_t bytes)
{
    std::lock_guard lock(g_lock);
    if (g_base.load(std::memory_order_relaxed) && g_arenaMachine != &m)
        g_base.store(nullptr);          // a machine shut down with threads left: its arena stays theirs
    if (!g_base.load(std::memory_order_relaxed) && !Map(m))
        return nullptr;
    uint32_t slot;
    if (!TakeSlot(m, &slot))
        return nullptr;
    uint8_t* page = SlotAt(slot);
    if (mprotect(page, kSpecialPage, PROT_READ | PROT_WRITE) != 0)
        return nullptr;
    size_t room = (bytes + kPoolAlignment - 1) & ~(kPoolAlignment - 1);
    uint8_t* memory = page + kSpecialPage - room;
    g_slots[slot].block = uintptr_t(memory);
    memset(memory - kGuardBytes, kGuardFill, kGuardBytes);
    memset(memory + bytes, kGuardFill, room - bytes);
    return memory;
}

void SpecialPoolFree(const PoolRecord& record)
{
    std::lock_guard lock(g_lock);
    uint32_t slot = SlotOf(record.address);
    mprotect(SlotAt(slot), g_slots[slot].opened ? kSlotBytes : kSpecialPage, PROT_NONE);
    g_slots[slot].opened = false;
    g_freed[(g_first + g_count++) % kSlots] = slot;
}

void SpecialPoolRelease(Impl& m)
{
    std::lock_guard lock(g_lock);
    uint8_t* base = g_base.load(std::memory_order_relaxed);
    if (!base || g_arenaMachine != &m)
        return;
    g_base.store(nullptr);
    munmap(base, kSlots * kSlotBytes);
    g_arenaMachine = nullptr;
}

bool SpecialPoolFault(const void* address, bool write)
{
    uint8_t* base = g_base.load();
    if (!base || (const uint8_t*)address < base || (const uint8_t*)address >= base + kSlots * kSlotBytes)
        return false;
    std::string text;
    const char* check = nullptr;
    {
        std::lock_guard lock(g_lock);
        uint32_t slot = uint32_t(((const uint8_t*)address - base) / kSlotBytes);
        Slot& s = g_slots[slot];
        if (s.block)
            ExKiWithBlock(*g_arenaMachine, s.block, [&](const PoolRecord* r) {
                if (!r)
                    return;
                check = r->freed ? "pool-use-after-free" : "pool-overrun";
                text = TouchText(*r, uintptr_t(address), write);
            });
        if (text.empty()) {
            char wild[96];
            snprintf(wild, sizeof wild, "a %s of special pool at %p, which no block ever held; ",
                     write ? "write" : "read", address);
            check = "pool-bad-access";
            text = wild + DescribeCaller();
        }
        uintptr_t page = uintptr_t(address) & ~(kSpecialPage - 1);
        mprotect((void*)page, kSpecialPage, PROT_READ | PROT_WRITE);
        s.opened = true;
    }
    ReportFinding(check, std::move(text));
    return true;
}

}  // namespace standin
