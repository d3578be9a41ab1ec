// ex_pool_checks.cpp - the verifier's checks of the pool (verifier.h) and its fault plans: the
// findings of an allocation, a free and shutdown, and the reports of a block.
#include "kernel/ex_pool_checks.h"

#include <cstdio>

namespace standin {
namespace {

// Caps only the individual leak findings at shutdown; the rest are folded into one count, while
// guard damage is still looked for in every leaked block.
constexpr size_t kLeaksReportedOneByOne = 32;

bool Paged(POOL_TYPE type) { return type == PagedPool || type == PagedPoolCacheAligned; }

// Bytes written past the end of the block (the furthest damaged guard byte), and before its start.
struct Damage {
    size_t after = 0, before = 0;
    // Lets a caller declare a Damage inside an if and enter the branch only when either side was
    // hit.
    explicit operator bool() const { return after || before; }
};

// GuardsIntact settles the common case with word compares; only a damaged block is scanned byte by
// byte. Each loop keeps the last mismatch, so the result is the furthest distance, not a count of
// bad bytes: rear bytes 0 and 5 changed give after = 6. The guards must still be readable when
// this runs.
Damage GuardDamage(const PoolRecord& r)
{
    const uint8_t* behind = (const uint8_t*)r.address + r.size;
    const uint8_t* front = (const uint8_t*)r.address - kGuardBytes;
    Damage d;
    if (GuardsIntact(r))
        return d;
    for (size_t i = 0; i < RearGuardBytes(r); i++)
        if (behind[i] != kGuardFill)
            d.after = i + 1;
    // Walks backwards from the byte just before the block, so i + 1 is the distance from its
    // start: front[15] gives 1, front[0] gives 16.
    for (size_t i = 0; i < kGuardBytes; i++)
        if (front[kGuardBytes - 1 - i] != kGuardFill)
            d.before = i + 1;
    return d;
}

std::string DamageText(const PoolRecord& r, Damage d, const char* when)
{
    std::string text = PoolDescribe(r) + " was written";
    if (d.after)
        text += " up to " + std::to_string(d.after) + " byte(s) past its end";
    if (d.after && d.before)
        text += " and";
    if (d.before)
        text += " up to " + std::to_string(d.before) + " byte(s) before its start";
    return text + " (found " + when + ")";
}

// Hashes the seed and the count into [0, 1) and keeps no generator state, so the same plan seed
// and allocation number always draw the same value.
double Uniform(uint32_t seed, uint64_t n)
{
    uint64_t z = ((uint64_t)seed << 32) ^ (n * 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // 53 bits are what a double holds exactly, so the quotient stays below 1.
    return (double)(z >> 11) / (double)(1ull << 53);
}

}  // namespace

std::string PoolDescribe(const PoolRecord& r)
{
    char text[120];
    // The site is appended outside the fixed buffer, so a long file path is not cut off.
    snprintf(text, sizeof text, "pool block %p of %zu bytes, tag '%s', allocated at ", (void*)r.address, r.size,
             TagText(r.tag).c_str());
    std::string s = text + KiSourceSite(r.file, r.line);
    s += r.driver ? " by driver '" + r.driver->name + "'" : std::string(" by the stand-in");
    return s;
}

bool PoolInjectFailure(Pool& pool, ULONG tag, const char* file, unsigned line, bool exactTag)
{
    std::lock_guard lock(pool.faultLock);
    const PoolFaultPlan& plan = pool.plan;
    if ((plan.tag || exactTag) && plan.tag != tag)
        return false;
    if (!plan.failSite.empty() && !KiSameSite(KiSourceSite(file, line), plan.failSite))
        return false;
    // Counted only after the tag and site filters, so the numbers below refer to matching
    // allocations, starting at 1. With failNth = 3 only the third fails; with failEveryNth = 3 the
    // third, sixth and ninth do. Zero turns either off, and also keeps the modulo from dividing by
    // zero.
    uint64_t n = ++pool.counted;
    if (plan.failNth && n == plan.failNth)
        return true;
    if (plan.failEveryNth && n % plan.failEveryNth == 0)
        return true;
    return plan.failRandomPercent > 0 && Uniform(plan.seed, n) * 100.0 < plan.failRandomPercent;
}

bool PoolPlanFailsForDriver(ULONG tag, const CallSite& site)
{
    Impl* m = KiMachineOrNull();
    // The relaxed flag is a cheap early exit without the lock; the plan itself is read under
    // faultLock. Calls with no current driver are neither failed nor counted.
    return m && m->pool.faultsOn.load(std::memory_order_relaxed) && CurrentDriver() &&
           PoolInjectFailure(m->pool, tag, site.file, site.line);
}

void verifier::OnAllocatePool(SIZE_T bytes, ULONG tag, const char* file, unsigned line)
{
    if (bytes == 0)
        ReportFinding("pool-zero-size", "ExAllocatePoolWithTag of 0 bytes, tag '" + TagText(tag) + "', at " +
                      KiSourceSite(file, line) + "; " + DescribeCaller());
    if (tag == 0)
        ReportFinding("pool-zero-tag", "ExAllocatePoolWithTag of " + std::to_string(bytes) + " bytes with tag 0 at " +
                      KiSourceSite(file, line) + "; " + DescribeCaller());
}

// Findings are gathered in the caller's list. An unknown or already freed block ends the checks at
// once; a live one can collect an IRQL, a tag and an overrun finding from the same free.
void verifier::OnFreePool(const PoolFree& call, const PoolRecord* found, PoolFindings& findings)
{
    std::string routine = call.routine;
    if (!found) {
        char text[96];
        snprintf(text, sizeof text, "%s of %p, which is not the start of an allocated pool block; ", call.routine,
                 call.block);
        findings.emplace_back("pool-bad-free", text + DescribeCaller());
        return;
    }
    if (found->freed) {
        findings.emplace_back("pool-double-free", routine + " of " + PoolDescribe(*found) + ", which " +
                              (found->freedBy ? "driver '" + found->freedBy->name + "'" : "the stand-in") +
                              " had freed already; now " + DescribeCaller());
        return;
    }
    if (Paged(found->type) && KiCurrentIrql() > APC_LEVEL)
        findings.emplace_back("irql", routine + " of paged pool at " + KiIrqlName(CurrentIrql()) + "; " +
                              DescribeCaller());
    // Bit 31 is ignored on both sides, so 0x80000041 matches 0x41.
    if (call.checkTag && (call.tag & 0x7FFFFFFF) != (found->tag & 0x7FFFFFFF))
        findings.emplace_back("pool-tag-mismatch", routine + " with tag '" + TagText(call.tag) + "' of " +
                              PoolDescribe(*found) + "; " + DescribeCaller());
    if (Damage d = GuardDamage(*found))
        findings.emplace_back("pool-overrun", DamageText(*found, d, "when freed"));
}

void verifier::OnPoolShutdown(const std::vector<PoolRecord*>& leaked, PoolFindings& findings)
{
    // These blocks never reached OnFreePool's guard check, so this is where their damage is found.
    for (PoolRecord* r : leaked)
        if (Damage d = GuardDamage(*r))
            findings.emplace_back("pool-overrun", DamageText(*r, d, "at shutdown"));
    for (size_t i = 0; i < leaked.size() && i < kLeaksReportedOneByOne; i++)
        findings.emplace_back("pool-leak", PoolDescribe(*leaked[i]) + ", was never freed");
    // With 40 leaks, 32 are described and this adds "and 8 more".
    if (leaked.size() > kLeaksReportedOneByOne)
        findings.emplace_back("pool-leak", "and " + std::to_string(leaked.size() - kLeaksReportedOneByOne) +
                              " more pool blocks were never freed");
}

}  // namespace standin
