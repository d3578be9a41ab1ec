// ex_pool.cpp - pool with the verifier's checks: every block recorded with its tag, size, call site
// and driver; guard bytes before and behind each block; new blocks filled with a pattern that varies
// from block to block, so that nothing depends on what a block held before; freed blocks poisoned
// (and, in the sanitizer build, poisoned for the sanitizer) and held in quarantine so that a second
// free is recognised; injected allocation failures; and the leak report.
//
// The hot path takes no machine-wide lock: blocks are recorded in stripes chosen by address, freed
// blocks wait in a quarantine (the freeing thread's own for small blocks, their size class's for
// the others), and the counters are atomic.  A block out of quarantine keeps its memory, poisoned,
// for the next allocation of its class, so the host's heap is not asked on every call and the
// memory the pool touches stays in the host's caches.  The fault plan's lock is taken only while
// a plan is set.
#include "kernel/ex_pool_checks.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POOL_POISON(p, n)   ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n)   ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace standin {

namespace {

constexpr uint8_t kNewFill = 0xC1;              // fresh pool is not zeroed on the platform either;
                                                // each block gets its own odd byte from here on
constexpr size_t  kLargestBlock = 256u << 20;   // larger requests fail as on a machine of the era
constexpr size_t  kQuarantineBytes = 256u << 10; // per size class, beside its count of blocks
constexpr size_t  kReusableBlocks = 4096;       // per size class, and as many bytes as this:
constexpr size_t  kReusableBytes = 1u << 20;    // more go back to the host's heap
constexpr size_t  kLargeClass = kPoolClasses - 1;
constexpr size_t  kSmallestRoom = 16;           // the room of class 0; each class doubles it

// The small classes' freed blocks wait in a quarantine of the thread that freed them, then among
// that thread's reusable blocks, which its next allocations of the class take first: a block that
// one thread allocates and frees again and again (a call's scratch buffer) comes back to it warm,
// and no class lock is taken.  The thread's reusable blocks go to their class's, and come from
// there, a batch at a time.  A block stays in quarantine at least as long as in its class's: until
// its thread has freed kThreadQuarantine more of the class.
constexpr size_t kThreadClasses = 6;            // rooms of 16 to 512 bytes
constexpr size_t kThreadQuarantine = 64;
constexpr size_t kThreadReusable = 32;
constexpr size_t kThreadBatch = kThreadReusable / 2;

struct ThreadClass {
    PoolRecord* quarantine[kThreadQuarantine];  // a ring: count blocks from the oldest, first
    uint32_t    first, count;
    PoolRecord* reusable[kThreadReusable];      // the latest out of quarantine last
    uint32_t    reusableCount;
};

// The blocks are those of the machine of `generation`: a thread that calls into a later machine
// drops them (they were released with their machine).
struct ThreadPool {
    uint64_t    generation;
    ThreadClass classes[kThreadClasses];
};
thread_local constinit ThreadPool t_pool{};

[[gnu::always_inline]] inline ThreadClass& ThreadClassOf(const Impl& m, size_t c)
{
    if (t_pool.generation != m.generation) [[unlikely]] {
        t_pool = ThreadPool{};
        t_pool.generation = m.generation;
    }
    return t_pool.classes[c];
}

[[gnu::always_inline]] inline PoolStripe& StripeOfHash(Pool& pool, uint32_t hash) { return pool.stripes[hash >> 26]; }

[[gnu::always_inline]] inline PoolStripe& StripeOf(Pool& pool, uintptr_t address)
{
    return StripeOfHash(pool, PoolHash(address));
}
static_assert(kPoolStripes == 64, "StripeOf takes the top 6 bits");

// A block of `driver` in stripe s counted in (allocated) or out (freed).  Stripe lock held.
[[gnu::always_inline]] inline void CountBlock(Pool& pool, PoolStripe& s, const DriverIdentity* driver, bool in)
{
    uint32_t step = in ? 1 : UINT32_MAX;
    s.live += step;
    if (!driver) {
        s.standInBlocks += step;
        return;
    }
    for (PoolStripe::DriverBlocks& slot : s.drivers)
        if (slot.driver == driver && (in || slot.blocks)) {
            slot.blocks += step;
            return;
        }
    if (in)
        for (PoolStripe::DriverBlocks& slot : s.drivers)
            if (slot.blocks == 0) {
                slot = { driver, 1 };
                return;
            }
    driver->poolBlocks[&s - pool.stripes] += step;
}

// The blocks not freed of `driver` (null: the stand-in's) in stripe s.  Stripe lock held.
uint32_t BlocksOf(const Pool& pool, const PoolStripe& s, const DriverIdentity* driver)
{
    if (!driver)
        return s.standInBlocks;
    uint32_t n = driver->poolBlocks[&s - pool.stripes];
    for (const PoolStripe::DriverBlocks& slot : s.drivers)
        if (slot.driver == driver)
            n += slot.blocks;
    return n;
}

// The size class of a request: the smallest whose room holds it, or kLargeClass.
[[gnu::always_inline]] inline size_t ClassOf(size_t bytes)
{
    if (bytes <= kSmallestRoom)
        return 0;
    size_t c = (size_t)(32 - __builtin_clz((uint32_t)(bytes - 1))) - 4;
    return c < kLargeClass ? c : kLargeClass;
}

// The bytes between a block's guards in the host's heap: its class's room, or its size when large.
size_t RoomOf(size_t bytes)
{
    size_t c = ClassOf(bytes);
    return c == kLargeClass ? bytes : kSmallestRoom << c;
}

// A block's memory back to the host's heap; start is its front guard.
void ReturnToHost(uint8_t* start, size_t bytes)
{
    POOL_UNPOISON(start, kGuardBytes + RoomOf(bytes) + kGuardBytes);
    free(start);
}

// The watchdog only looks whether the machine's count moves: one step in 64 of a thread's frees
// is counted, so that a free does not pay a 64-bit atomic step.
[[gnu::always_inline]] inline void Progress(Impl& m)
{
    thread_local uint32_t steps = 0;
    if (++steps % 64 == 0)
        m.progress.fetch_add(1, std::memory_order_relaxed);
}

// The allocation's place in the order of all allocations (the leak report's order); one in 64
// allocations counts as the machine's progress.  Right at a wrap of the 32-bit count, a racing
// allocation may still see the old number of wraps: at worst two reports swap places, once in
// 2^32 allocations.
[[gnu::always_inline]] inline uint64_t NextSequence(Impl& m)
{
    Pool& pool = m.pool;
    uint32_t low = pool.sequence.fetch_add(1, std::memory_order_relaxed);
    uint64_t wraps = pool.sequenceWraps.load(std::memory_order_relaxed);
    if (low % 64 == 0) [[unlikely]]
        m.progress.fetch_add(1, std::memory_order_relaxed);
    if (low == UINT32_MAX)
        pool.sequenceWraps.fetch_add(1, std::memory_order_relaxed);
    return wraps << 32 | low;
}

bool Paged(POOL_TYPE type) { return type == PagedPool || type == PagedPoolCacheAligned; }

const char* SourceRoot()
{
    // This file is <root>/platform/kernel/ex_pool.cpp.
    static const std::string root = [] {
        std::string self = __FILE__;
        size_t at = self.rfind("platform/kernel/ex_pool.cpp");
        return at == std::string::npos ? std::string() : self.substr(0, at);
    }();
    return root.c_str();
}

void ReleaseToHost(PoolRecord* r)
{
    if (!r->special)                    // the special pool's pages go with its arena
        ReturnToHost((uint8_t*)r->address - kGuardBytes, r->size);
    delete r;
}

// A record of the stripe's spares, or a new one.  Stripe lock held.
PoolRecord* TakeRecord(PoolStripe& s)
{
    if (s.spare.empty())
        return new PoolRecord;
    PoolRecord* r = s.spare.back();
    s.spare.pop_back();
    return r;
}

// Whether class c keeps one more block out of quarantine for its next allocations.  Class lock held.
bool KeepsForReuse(const PoolClass& k, size_t c)
{
    return c != kLargeClass && k.reusable.size() < kReusableBlocks &&
           (kSmallestRoom << c) * k.reusable.size() < kReusableBytes;
}

// Blocks that leave their class's quarantine and find no room among its reusable blocks: their
// records go to the stripes' spares, their memory back to the host's heap.  No lock held.
void ReturnAll(Pool& pool, const PoolClass::Quarantined* leaving, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const PoolClass::Quarantined& old = leaving[i];
        PoolStripe& s = StripeOf(pool, old.address);
        {
            std::lock_guard lock(s.lock);
            s.blocks.erase(old.address);
            s.spare.push_back(old.record);
        }
        ReturnToHost((uint8_t*)old.address - kGuardBytes, old.size);
    }
}

// Puts a freed block in its class's quarantine.  The oldest one leaves when the quarantine is
// full by count or by bytes (a few at a time: a large block may push out several): to the
// class's reusable blocks while they have room, else back to the host's heap.  No lock held.
[[gnu::noinline]] void Quarantine(Pool& pool, uintptr_t address, size_t size, PoolRecord* r)
{
    size_t c = ClassOf(size);
    PoolClass& k = pool.classes[c];
    constexpr size_t kRing = PoolClass::kQuarantineBlocks;
    PoolClass::Quarantined leaving[4];
    size_t returned = 0;
    {
        std::lock_guard lock(k.lock);
        auto pop = [&] {
            PoolClass::Quarantined old = k.quarantine[k.first];
            k.first = (k.first + 1) % kRing;
            k.count--;
            k.quarantineBytes -= old.size;
            if (KeepsForReuse(k, c))
                k.reusable.push_back(old.record);
            else
                leaving[returned++] = old;
        };
        if (k.count == kRing)
            pop();
        k.quarantine[(k.first + k.count++) % kRing] = { address, size, r };
        k.quarantineBytes += size;
        while (returned < 4 && k.quarantineBytes > kQuarantineBytes && k.count > 1)
            pop();
    }
    ReturnAll(pool, leaving, returned);
}

// The older half of a thread's reusable blocks to their class's (or the host's heap).
[[gnu::noinline]] void SpillToClass(Impl& m, size_t c, ThreadClass& t)
{
    PoolClass::Quarantined back[kThreadBatch];
    size_t returned = 0;
    {
        PoolClass& k = m.pool.classes[c];
        std::lock_guard lock(k.lock);
        for (size_t i = 0; i < kThreadBatch; i++) {
            PoolRecord* old = t.reusable[i];
            if (KeepsForReuse(k, c))
                k.reusable.push_back(old);
            else
                back[returned++] = { old->address, old->size, old };
        }
    }
    ReturnAll(m.pool, back, returned);
    std::copy(t.reusable + kThreadBatch, t.reusable + kThreadReusable, t.reusable);
    t.reusableCount -= kThreadBatch;
}

// A batch of class c's reusable blocks to the thread's; none when the class has none.
[[gnu::noinline]] void RefillFromClass(Impl& m, size_t c, ThreadClass& t)
{
    PoolClass& k = m.pool.classes[c];
    std::lock_guard lock(k.lock);
    while (t.reusableCount < kThreadBatch && !k.reusable.empty()) {
        t.reusable[t.reusableCount++] = k.reusable.back();
        k.reusable.pop_back();
    }
}

// A freed small block into the calling thread's quarantine; the oldest one there leaves to the
// thread's reusable blocks, and when those are full, the older half of them to the class's.
[[gnu::always_inline]] inline void QuarantineOnThread(Impl& m, size_t c, PoolRecord* r)
{
    ThreadClass& t = ThreadClassOf(m, c);
    PoolRecord* leaving = nullptr;
    if (t.count == kThreadQuarantine) {
        leaving = t.quarantine[t.first];
        t.first = (t.first + 1) % kThreadQuarantine;
        t.count--;
    }
    t.quarantine[(t.first + t.count++) % kThreadQuarantine] = r;
    if (!leaving)
        return;
    if (t.reusableCount == kThreadReusable)
        SpillToClass(m, c, t);
    t.reusable[t.reusableCount++] = leaving;
}

// A reusable small block for the calling thread, from its own or, a batch at a time, from the
// class's; null when there is none.
[[gnu::always_inline]] inline PoolRecord* TakeOnThread(Impl& m, size_t c)
{
    ThreadClass& t = ThreadClassOf(m, c);
    if (t.reusableCount == 0) {
        RefillFromClass(m, c, t);
        if (t.reusableCount == 0)
            return nullptr;
    }
    return t.reusable[--t.reusableCount];
}

// The calling thread's machine, IRQL and driver, from its record looked up once.
struct Caller {
    KiThread* thread = t_thread;

    Impl& Machine() const
    {
        Impl* m = thread ? thread->machine : KiMachineOrNull();
        if (!m) [[unlikely]]
            KiNoMachine();
        return *m;
    }
    KIRQL Irql() const { return (thread ? thread->irql : t_hostIrql).load(std::memory_order_relaxed); }
    DriverIdentity* Driver() const { return thread ? thread->driver.load() : t_hostDriver; }
};

// The freed block to its quarantine: the calling thread's for the small classes; a special
// block's page is closed instead.
[[gnu::always_inline]] inline void QuarantineFreed(Impl& m, PoolRecord* r, size_t size)
{
    size_t c = ClassOf(size);
    if (r->special) [[unlikely]]
        SpecialPoolFree(*r);
    else if (c < kThreadClasses)
        QuarantineOnThread(m, c, r);
    else
        Quarantine(m.pool, r->address, size, r);
}

// Marks r freed and poisons it; its stripe's lock held.
[[gnu::always_inline]] inline void MarkFreed(Pool& pool, PoolStripe& s, PoolRecord* r, const DriverIdentity* freedBy)
{
    memset((void*)r->address, kFreedFill, r->size);
    if (!r->special)                    // the page's protection catches a late touch, in both builds
        POOL_POISON((void*)r->address, r->size);
    r->freed = true;
    r->freedBy = freedBy;
    CountBlock(pool, s, r->driver, false);
}

// A free with something to report (or a pointer that is no block): the checks' findings,
// reported once the locks are dropped; a block with findings is freed all the same.
[[gnu::noinline, gnu::cold]] void FreeReporting(const PoolFree& call)
{
    Impl& m = KiMachine();
    if (!call.block) {
        ReportFinding("pool-bad-free", std::string(call.routine) + "(NULL); " + DescribeCaller());
        return;
    }
    KiRequireIrqlAtMost(DISPATCH_LEVEL, call.routine);
    uintptr_t address = (uintptr_t)call.block;
    PoolStripe& s = StripeOf(m.pool, address);
    PoolFindings findings;
    PoolRecord* freed = nullptr;
    size_t size = 0;
    {
        std::lock_guard lock(s.lock);
        PoolRecord* found = s.blocks.find(address);
        verifier::OnFreePool(call, found, findings);
        if (found && !found->freed) {
            MarkFreed(m.pool, s, found, KiCurrentDriver());
            freed = found;
            size = found->size;
        }
    }
    if (freed)
        QuarantineFreed(m, freed, size);
    Progress(m);
    for (auto& [check, text] : findings)
        ReportFinding(check, std::move(text));
}

// A free: when every check passes (the block is live, its tag and guards intact, the IRQL
// allowed), inline and without building a report; else FreeReporting looks at the block afresh.
[[gnu::always_inline]] inline void Free(PVOID block, bool checkTag, ULONG tag, const char* routine)
{
    Caller caller;
    KIRQL irql = caller.Irql();
    if (!block || irql > DISPATCH_LEVEL) [[unlikely]]
        return FreeReporting(PoolFree{ block, checkTag, tag, routine });
    Impl& m = caller.Machine();
    uintptr_t address = (uintptr_t)block;
    uint32_t hash = PoolHash(address);
    PoolStripe& s = StripeOfHash(m.pool, hash);
    PoolRecord* r;
    size_t size;
    {
        std::lock_guard lock(s.lock);
        r = s.blocks.find(address, hash);
        if (!r || r->freed || (Paged(r->type) && irql > APC_LEVEL) ||
            (checkTag && ((tag ^ r->tag) & 0x7FFFFFFF) != 0) || !GuardsIntact(*r)) [[unlikely]]
            r = nullptr;
        else
            MarkFreed(m.pool, s, r, caller.Driver());
        size = r ? r->size : 0;
    }
    if (!r) [[unlikely]]
        return FreeReporting(PoolFree{ block, checkTag, tag, routine });
    QuarantineFreed(m, r, size);
    Progress(m);
}

// A driver's allocation with something to report, or any while a fault plan is set: its checks,
// then whether a plan fails it.
[[gnu::noinline]] bool Refused(Impl& m, SIZE_T bytes, ULONG tag, const char* file, unsigned line,
                               const DriverIdentity* driver)
{
    if (driver)
        verifier::OnAllocatePool(bytes, tag, file, line);
    if (m.pool.faultsOn.load(std::memory_order_relaxed) && PoolInjectFailure(m.pool, tag, file, line))
        return true;
    return KiInjectFault(m, "ExAllocatePoolWithTag", CallSite{ file, line, nullptr });
}

// The memory of a new block of ordinary pool, its guards filled; reused: the record of a freed
// block whose memory it is, else null.  Null when the host's heap has none.
[[gnu::always_inline]] inline uint8_t* TakeMemory(Impl& m, size_t bytes, PoolRecord** reused)
{
    size_t c = ClassOf(bytes);
    size_t room = c == kLargeClass ? bytes : kSmallestRoom << c;
    *reused = nullptr;
    if (c < kThreadClasses) {
        *reused = TakeOnThread(m, c);
    } else if (c != kLargeClass) {
        PoolClass& k = m.pool.classes[c];
        std::lock_guard lock(k.lock);
        if (!k.reusable.empty()) {
            *reused = k.reusable.back();
            k.reusable.pop_back();
        }
    }
    uint8_t* start;
    if (*reused) {
        start = (uint8_t*)(*reused)->address - kGuardBytes;    // the record stays the block's
        POOL_UNPOISON(start, kGuardBytes + room + kGuardBytes);
    } else if (!(start = (uint8_t*)malloc(kGuardBytes + room + kGuardBytes))) {
        return nullptr;
    }
    uint8_t* memory = start + kGuardBytes;
    memset(start, kGuardFill, kGuardBytes);
    memset(memory + bytes, kGuardFill, kGuardBytes);
    if (room > bytes)
        POOL_POISON(memory + bytes + kGuardBytes, room - bytes);   // the room beyond the guard
    return memory;
}

// Whether a block goes to the special pool: a driver's own allocation, small enough, while the
// machine keeps one.
[[gnu::always_inline]] inline bool Special(const Impl& m, size_t bytes, const DriverIdentity* driver, bool injectFaults)
{
    return driver && injectFaults && bytes <= kSpecialLargest && m.options.specialPool;
}

// What a new block's record holds, apart from its address.
struct NewBlock {
    size_t      size;
    ULONG       tag;
    POOL_TYPE   type;
    const char* file;
    unsigned    line;
    const DriverIdentity* driver;
    uint64_t    sequence;
    bool        special;
};

// A new block's record filled in and counted; reused: the record it keeps.
[[gnu::always_inline]] inline void RecordBlock(Impl& m, PoolRecord* reused, uint8_t* memory, const NewBlock& block)
{
    PoolStripe& s = StripeOf(m.pool, (uintptr_t)memory);
    std::lock_guard lock(s.lock);
    PoolRecord* r = reused ? reused : TakeRecord(s);
    // Field by field: a whole record built aside would be a line-aligned temporary on the stack.
    r->address = (uintptr_t)memory;
    r->size = block.size;
    r->tag = block.tag;
    r->type = block.type;
    r->file = block.file;
    r->line = block.line;
    r->driver = block.driver;
    r->sequence = block.sequence;
    r->freed = false;
    r->special = block.special;
    r->freedBy = nullptr;
    if (!reused)
        s.blocks.insert(r->address, r);
    CountBlock(m.pool, s, block.driver, true);
}

// An allocation, inline in each of the exported routines (their arguments fold in).
[[gnu::always_inline]] inline PVOID Allocate(const Caller& caller, POOL_TYPE type, SIZE_T bytes, ULONG tag,
                                             const char* file, unsigned line, const DriverIdentity* driver,
                                             bool injectFaults)
{
    Impl& m = caller.Machine();
    KIRQL limit = Paged(type) ? APC_LEVEL : DISPATCH_LEVEL;
    if (caller.Irql() > limit) [[unlikely]]
        RequireIrqlAtMost(limit, "ExAllocatePoolWithTag");
    if (bytes > kLargestBlock)
        return nullptr;
    if (injectFaults && (bytes == 0 || (tag == 0 && driver) || m.pool.faultsOn.load(std::memory_order_relaxed) ||
                         m.faults.on.load(std::memory_order_relaxed)) &&
        Refused(m, bytes, tag, file, line, driver)) [[unlikely]]
        return nullptr;
    PoolRecord* reused = nullptr;
    uint8_t* memory = nullptr;
    bool special = Special(m, bytes, driver, injectFaults);
    if (special) [[unlikely]]
        special = (memory = (uint8_t*)SpecialPoolAllocate(m, bytes)) != nullptr;
    if (!special && !(memory = TakeMemory(m, bytes, &reused)))
        return nullptr;
    uint64_t sequence = NextSequence(m);
    memset(memory, uint8_t(kNewFill + 2 * sequence), bytes);
    RecordBlock(m, reused, memory, NewBlock{ .size = bytes, .tag = tag, .type = type, .file = file, .line = line,
                                             .driver = driver, .sequence = sequence, .special = special });
    return memory;
}

}  // namespace

std::string KiSourceSite(const char* file, unsigned line)
{
    if (!file)
        return "an unknown site";
    const char* root = SourceRoot();
    size_t n = strlen(root);
    if (n && strncmp(file, root, n) == 0)
        file += n;
    if (line == 0)
        return file;                    // a site without source lines: a driver image's offset
    return std::string(file) + ":" + std::to_string(line);
}

std::string TagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; i++) {
        char c = (char)((tag >> (8 * i)) & (i == 3 ? 0x7F : 0xFF));
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

bool ExKiInjectFailure(Impl& m, ULONG tag)
{
    return m.pool.faultsOn.load(std::memory_order_relaxed) && PoolInjectFailure(m.pool, tag, nullptr, 0, true);
}

PVOID ExKiAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const char* file, unsigned line,
                   const DriverIdentity* driver, bool injectFaults)
{
    return Allocate(Caller{}, type, bytes, tag, file, line, driver, injectFaults);
}

std::vector<PoolBlock> ExKiOutstanding(Impl& m, const DriverIdentity* only, bool all)
{
    std::vector<std::pair<uint64_t, PoolBlock>> found;
    for (PoolStripe& s : m.pool.stripes) {
        std::lock_guard lock(s.lock);
        if ((all ? s.live : BlocksOf(m.pool, s, only)) == 0)
            continue;                   // the common case: nothing to list, no walk
        s.blocks.forEach([&](uintptr_t, PoolRecord* r) {
            if (!r->freed && (all || r->driver == only))
                found.push_back({ r->sequence, PoolBlock{ r->tag, r->size, KiSourceSite(r->file, r->line), r->driver ? r->driver->name : "" } });
        });
    }
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<PoolBlock> blocks;
    for (auto& f : found)
        blocks.push_back(std::move(f.second));
    return blocks;
}

void ExKiSetFaults(Impl& m, const PoolFaultPlan* plan)
{
    std::lock_guard lock(m.pool.faultLock);
    m.pool.plan = plan ? *plan : PoolFaultPlan{};
    m.pool.counted = 0;
    m.pool.faultsOn = plan != nullptr;
}

void ExKiShutdown(Impl& m, bool release)
{
    std::vector<PoolRecord*> leaked, all;
    for (PoolStripe& s : m.pool.stripes) {
        std::lock_guard lock(s.lock);
        s.blocks.forEach([&](uintptr_t, PoolRecord* r) {
            all.push_back(r);
            if (!r->freed)
                leaked.push_back(r);
        });
        if (release) {
            s.blocks.clear();
            s.live = s.standInBlocks = 0;
            for (PoolStripe::DriverBlocks& slot : s.drivers)
                slot = {};
            for (PoolRecord* r : s.spare)
                delete r;
            s.spare.clear();
        }
    }
    if (release)
        for (PoolClass& k : m.pool.classes) {
            std::lock_guard lock(k.lock);
            k.first = k.count = 0;      // their records are among the stripes' blocks,
            k.quarantineBytes = 0;      // released with them
            k.reusable.clear();
        }
    if (release)
        t_pool = ThreadPool{};          // the other threads' go when they meet a later machine
    std::sort(leaked.begin(), leaked.end(), [](auto* a, auto* b) { return a->sequence < b->sequence; });
    PoolFindings findings;
    verifier::OnPoolShutdown(leaked, findings);
    for (auto& [check, text] : findings)
        KiReportFinding(m, check, std::move(text));
    if (release) {
        for (PoolRecord* r : all)
            ReleaseToHost(r);
        SpecialPoolRelease(m);
    }
}

void ExKiForgetBlock(Impl& m, uintptr_t address)
{
    PoolStripe& s = StripeOf(m.pool, address);
    std::lock_guard lock(s.lock);
    if (PoolRecord* r = s.blocks.find(address)) {
        s.blocks.erase(address);
        s.spare.push_back(r);
    }
}

void ExKiWithBlock(Impl& m, uintptr_t address, const std::function<void(const PoolRecord*)>& look)
{
    PoolStripe& s = StripeOf(m.pool, address);
    std::lock_guard lock(s.lock);
    look(s.blocks.find(address));
}

std::vector<PoolBlock> PoolBlocksOf(const DriverIdentity* driver)
{
    return ExKiOutstanding(KiMachine(), driver, false);
}

PVOID PoolAllocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const char* file, unsigned line,
                   const DriverIdentity* attribution)
{
    return Allocate(Caller{}, type, bytes, tag, file, line, attribution, false);
}

}  // namespace standin

using namespace standin;

extern "C" PVOID NTAPI VfAllocatePoolWithTagAt(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
    PCSTR File, ULONG Line)
{
    Caller caller;
    return Allocate(caller, PoolType, NumberOfBytes, Tag, File, Line, caller.Driver(), true);
}

// The exported routines, for callers that do not go through the header's macros.
extern "C" PVOID NTAPI (ExAllocatePoolWithTag)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    Caller caller;
    return Allocate(caller, PoolType, NumberOfBytes, Tag, nullptr, 0, caller.Driver(), true);
}

extern "C" PVOID NTAPI (ExAllocatePool)(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    constexpr ULONG kNoTag = 0x656E6F4E;    // "None", as the platform tags untagged blocks
    Caller caller;
    return Allocate(caller, PoolType, NumberOfBytes, kNoTag, nullptr, 0, caller.Driver(), true);
}

extern "C" VOID NTAPI ExFreePool(PVOID P)
{
    Free(P, false, 0, "ExFreePool");
}

extern "C" VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    Free(P, true, Tag, "ExFreePoolWithTag");
}
