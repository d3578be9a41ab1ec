// ex_pool_checks.h - what the pool (ex_pool.cpp), its checks (ex_pool_checks.cpp, at the
// verifier's points of verifier.h) and the special pool (ex_page_guard_pool.cpp) share: what a
// block records, the guards around it, the fault plans' decision, and the special pool, whose
// fault handler reports a touch past a block's end or of a freed block as it happens.
#pragma once

#include "kernel/ke_internal.h"
#include "kernel/verifier.h"

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct alignas(64) PoolRecord {     // a line of its own: a free elsewhere moves only it
    uintptr_t   address;
    size_t      size;
    ULONG       tag;
    POOL_TYPE   type;
    const char* file;
    unsigned    line;
    const DriverIdentity* driver;
    uint64_t    sequence;
    bool        freed;
    bool        special;            // in the special pool: its end is a page's end
    const DriverIdentity* freedBy;  // whose code freed it (null: the stand-in), named in reports
};

constexpr size_t  kGuardBytes = 16;
constexpr uint8_t kGuardFill = 0xFD;
constexpr uint8_t kFreedFill = 0xDF;

constexpr uintptr_t kSpecialPage = 4096;    // the page of the 32-bit x86 platform and host

// The guard bytes behind a block: its own, or a special block's slack up to its page's end.
inline size_t RearGuardBytes(const PoolRecord& r)
{
    return r.special ? size_t(-(r.address + r.size) & (kSpecialPage - 1)) : kGuardBytes;
}

// Both guards as they were filled: compared a word at a time, inline (the common case of a free).
[[gnu::always_inline]] inline bool GuardsIntact(const PoolRecord& r)
{
    static_assert(kGuardBytes == 16, "four words a guard");
    constexpr uint32_t kWord = kGuardFill * 0x01010101u;
    auto word = [](uintptr_t at) {
        uint32_t w;
        memcpy(&w, (const void*)at, sizeof w);
        return w ^ kWord;
    };
    uintptr_t front = r.address - kGuardBytes, behind = r.address + r.size;
    uint32_t damage = word(front) | word(front + 4) | word(front + 8) | word(front + 12);
    if (!r.special)
        damage |= word(behind) | word(behind + 4) | word(behind + 8) | word(behind + 12);
    else
        for (size_t i = 0; i < RearGuardBytes(r); i++)
            damage |= ((const uint8_t*)behind)[i] ^ kGuardFill;
    return damage == 0;
}

std::string PoolDescribe(const PoolRecord& r);

// ---- fault injection

// A fault plan's decision for one allocation; exactTag: only a plan that names this tag counts it.
bool PoolInjectFailure(Pool& pool, ULONG tag, const char* file, unsigned line, bool exactTag = false);

// The pool the platform takes for a driver's call (IoAllocateIrp's request, tag "Irp "): whether
// the pool's fault plan fails it, counted as the driver's allocation at the call's site.
constexpr ULONG IrpPoolTag = 0x20707249;
bool PoolPlanFailsForDriver(ULONG tag, const CallSite& site);

// What a free is asked to do, for its checks.
struct PoolFree {
    PVOID       block;
    bool        checkTag;
    ULONG       tag;
    const char* routine;
};

// ---- the special pool (ex_page_guard_pool.cpp)
//
// A driver's block of up to kSpecialLargest bytes lies at the end of a page of its own, its
// front guard before it and an inaccessible page behind it; its end is aligned to 8 bytes, as
// the platform aligns every block, and the slack up to the page's end is a guard checked at the
// free (a block whose size is a multiple of 8 has none); its page is made inaccessible when it is
// freed and stays so while at least 1024 other freed blocks wait before it.  So a touch one byte
// past the end, or of the block after its free, faults, and the fault handler (ldr_image.cpp's)
// reports it at the touch, naming the driver, the tag, the block and the offset.

constexpr size_t kPoolAlignment = 8;       // the platform's pool blocks start on 8 bytes
constexpr size_t kSpecialLargest = kSpecialPage - kGuardBytes - kPoolAlignment;
// Memory for a block of `bytes` in the special pool, its guards filled; null when the arena is
// full (the caller takes ordinary pool, as the platform does).  The slot it takes may be a freed
// block's, whose record it hands to ExKiForgetBlock.
void* SpecialPoolAllocate(Impl& m, size_t bytes);
// A freed special block: its page made inaccessible.
void  SpecialPoolFree(const PoolRecord& record);
// At the shutdown of machine m: its arena unmapped.
void  SpecialPoolRelease(Impl& m);
// From the fault handler: true when the address is the special pool's (the touch is then
// reported and allowed from here on), false when it is not.
bool  SpecialPoolFault(const void* address, bool write);

// The special pool's calls into the pool's records (ex_pool.cpp): a block's record out of its
// stripe, and a look at the record of the block at an address (null: there is none), both
// under its stripe's lock.
void  ExKiForgetBlock(Impl& m, uintptr_t address);
void  ExKiWithBlock(Impl& m, uintptr_t address, const std::function<void(const PoolRecord*)>& look);

}  // namespace standin
