// ke_irql.cpp - the per-thread IRQL, spin locks, the paged-code check and the bug check.
//
// One processor's worth of IRQL per thread: raising it to DISPATCH_LEVEL does not stop other
// threads (they stand for other processors), so spin locks really spin.
#include "kernel/ke_internal.h"
#include "kernel/ke_spin.h"
#include "kernel/ldr.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace standin {

// The IRQL and lock count of a host thread without a KiThread record. Once t_thread is set, the
// record's own fields are used instead.
constinit thread_local std::atomic<KIRQL> t_hostIrql{PASSIVE_LEVEL};
constinit thread_local std::atomic<unsigned> t_hostSpinLocks{0};

namespace {

std::atomic<KIRQL>& Irql() { return KiIrqlSlot(); }
std::atomic<unsigned>& HeldLocks() { return t_thread ? t_thread->spinLocks : t_hostSpinLocks; }

// Sets the level without checking direction; RaiseIrql and LowerIrql do that before they call it.
void SetIrql(KIRQL level)
{
    std::atomic<KIRQL>& irql = Irql();
    KiSetIrqlOf(irql, irql.load(std::memory_order_relaxed), level);
}

std::string LockText(PKSPIN_LOCK lock)
{
    char text[48];
    snprintf(text, sizeof text, "spin lock %p", (void*)lock);
    return text;
}

// The spin locks the calling thread holds, in the order taken (an interlocked routine's aside).
thread_local std::vector<PKSPIN_LOCK> t_held;

// Pairs (held, taken) this thread has already recorded in the machine's lock order, so that taking
// the same locks in the same order again costs no look-up under the machine's lock.  A pair
// recorded once can only come out as "seen before" again: skipping it changes no finding.
struct KnownPair {
    // A later boot may place different locks at the same addresses, so a pair counts only for the
    // boot that recorded it.
    uint64_t  generation = 0;           // the machine's boot; 0: empty
    uintptr_t held = 0, taken = 0;
};
// A new pair simply overwrites the one in its slot. Losing a pair costs one more look-up under
// lockOrderLock, not a finding.
constexpr size_t kKnownPairs = 64;
thread_local KnownPair t_knownPairs[kKnownPairs];

// The two multipliers differ so that the order of the pair matters: held 0x1000 with taken 0x2000
// lands in slot 23, the reverse in slot 53. The low two address bits are dropped before hashing.
KnownPair& KnownSlot(uintptr_t held, uintptr_t taken)
{
    uint32_t h = (uint32_t)(held >> 2) * 2654435761u ^ (uint32_t)(taken >> 2) * 40503u;
    return t_knownPairs[(h >> 16) % kKnownPairs];
}

// Different pairs can share a slot, so the whole key is compared and not just the slot.
bool Known(const Impl& m, uintptr_t held, uintptr_t taken)
{
    const KnownPair& k = KnownSlot(held, taken);
    return k.generation == m.generation && k.held == held && k.taken == taken;
}

// The lock joins t_held only after KiTake returns, so the list names locks already owned and not
// the one still being waited for.
void Spin(KiCpu& cpu, PKSPIN_LOCK lock, const char* routine)
{
    KiTake(cpu, lock, routine);
    t_held.push_back(lock);
}

void Unspin(KiCpu& cpu, PKSPIN_LOCK lock, const char* routine)
{
    // A refused release leaves t_held as it was.
    if (!KiDrop(cpu, lock, routine))
        return;
    if (!t_held.empty() && t_held.back() == lock) {
        t_held.pop_back();              // the common case: the lock taken last
    } else {
        // Locks may be released out of order: with A and B held, releasing A erases index 0 and
        // leaves B. The search runs from the newest entry, and the order of the rest is kept
        // because it is the order taken.
        for (size_t i = t_held.size(); i-- > 0;)
            if (t_held[i] == lock) {
                t_held.erase(t_held.begin() + i);
                break;
            }
    }
}

const char* BugCheckName(ULONG code)
{
    switch (code) {
    case 0x0000000A: return "IRQL_NOT_LESS_OR_EQUAL";
    case 0x0000000C: return "MAXIMUM_WAIT_OBJECTS_EXCEEDED";
    case 0x0000001E: return "KMODE_EXCEPTION_NOT_HANDLED";
    case 0x00000044: return "MULTIPLE_IRP_COMPLETE_REQUESTS";
    case 0x000000C2: return "BAD_POOL_CALLER";
    case 0x000000C4: return "DRIVER_VERIFIER_DETECTED_VIOLATION";
    case 0x000000CE: return "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS";
    case 0x000000D1: return "DRIVER_IRQL_NOT_LESS_OR_EQUAL";
    }
    return "";
}

}  // namespace

std::string KiIrqlName(KIRQL irql)
{
    switch (irql) {
    case PASSIVE_LEVEL:  return "PASSIVE_LEVEL";
    case APC_LEVEL:      return "APC_LEVEL";
    case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
    case HIGH_LEVEL:     return "HIGH_LEVEL";
    }
    // to_string takes the level as an integer, so level 5 reads "IRQL 5" and not a control
    // character.
    return "IRQL " + std::to_string(irql);
}

KIRQL CurrentIrql() { return Irql(); }
unsigned SpinLocksHeld() { return HeldLocks(); }

// Raising to the current level is allowed. A lower level is reported and ignored: from
// DISPATCH_LEVEL, a raise to APC_LEVEL leaves the thread at DISPATCH_LEVEL and returns that level.
KIRQL RaiseIrql(KIRQL level)
{
    KIRQL old = Irql();
    if (level < old) {
        ReportFinding("irql", "KfRaiseIrql to " + KiIrqlName(level) + " from the higher " + KiIrqlName(old) +
                      "; " + DescribeCaller());
        return old;
    }
    SetIrql(level);
    return old;
}

// The mirror of RaiseIrql: an equal level passes, while a higher one is reported and leaves the
// IRQL unchanged.
void LowerIrql(KIRQL level)
{
    KIRQL old = Irql();
    if (level > old) {
        ReportFinding("irql", "KfLowerIrql to " + KiIrqlName(level) + " from the lower " + KiIrqlName(old) +
                      "; " + DescribeCaller());
        return;
    }
    SetIrql(level);
}

// Only reports and returns false; the caller decides whether to go on. KfAcquireSpinLock, for one,
// ignores the result and still takes the lock.
bool RequireIrqlAtMost(KIRQL level, const char* what)
{
    KIRQL now = Irql();
    if (now <= level)
        return true;
    ReportFinding("irql", std::string(what) + " called at " + KiIrqlName(now) + " (allowed up to " +
                  KiIrqlName(level) + "); " + DescribeCaller());
    return false;
}

bool RequireIrqlExactly(KIRQL level, const char* what)
{
    KIRQL now = Irql();
    if (now == level)
        return true;
    ReportFinding("irql", std::string(what) + " called at " + KiIrqlName(now) + " (it needs " +
                  KiIrqlName(level) + "); " + DescribeCaller());
    return false;
}

// Records that `lock` is taken while the thread holds others; a pair seen in both orders is a
// deadlock waiting for two processors to meet, reported once per pair.
void KiNoteLockOrder(PKSPIN_LOCK lock)
{
    Impl* m = KiMachineOrNull();
    if (!m)
        return;
    uintptr_t taken = (uintptr_t)lock;
    // Stays true when no lock is held, so a thread's first lock returns below without touching
    // lockOrderLock.
    bool allKnown = true;
    for (PKSPIN_LOCK held : t_held)
        allKnown = allKnown && Known(*m, (uintptr_t)held, taken);
    if (allKnown)
        return;
    // Reversed pairs are collected first and reported after the guard's scope ends, so
    // lockOrderLock is not held while findings are built and delivered.
    std::vector<PKSPIN_LOCK> reversed;
    {
        std::lock_guard guard(m->lockOrderLock);
        for (PKSPIN_LOCK held : t_held) {
            // Only a newly inserted pair is checked against its reverse. If A then B was recorded,
            // the first B then A finds it and is reported; later repeats are not fresh and stay
            // quiet. `lock` must not be in t_held yet, or the pair (lock, lock) would match itself
            // as its own reverse.
            bool fresh = m->lockOrder.insert({ (uintptr_t)held, taken }).second;
            if (fresh && m->lockOrder.count({ taken, (uintptr_t)held }))
                reversed.push_back(held);
            // Cached even when another thread inserted the pair first, so this thread can take the
            // short way next time.
            KnownSlot((uintptr_t)held, taken) = { m->generation, (uintptr_t)held, taken };
        }
    }
    for (PKSPIN_LOCK held : reversed)
        ReportFinding("lock-order", LockText(lock) + " taken while holding " + LockText(held) +
                      ", and elsewhere the two in the other order; " + DescribeCaller());
}

[[noreturn]] void KiSpinTakenAgain(PKSPIN_LOCK lock, const char* routine)
{
    Fatal("spin-lock", std::string(routine) + ": " + LockText(lock) +
          " acquired again by the thread that holds it (a deadlock on the platform); " + DescribeCaller());
}

// Another thread holds the lock: spins until it is free and taken.
void KiSpinUntilFree(KiCpu& cpu, PKSPIN_LOCK lock)
{
    for (unsigned spins = 0;; spins++) {
        // Pauses for 63 rounds and yields on the 64th, so that a holder whose host thread was
        // descheduled gets a chance to run and release the lock.
        if (spins % 64 == 63)
            std::this_thread::yield();
        else
            __builtin_ia32_pause();
        // Must be reset on each round: a failed exchange writes the holder's token here, and
        // comparing with that token next time would take the lock away from its holder.
        ULONG_PTR expected = 0;
        // Acquire ordering on success makes what the previous holder wrote before a
        // release-ordered unlock visible here. The stored token marks this thread as the holder.
        if (__atomic_compare_exchange_n(lock, &expected, cpu.token, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return;
    }
}

void KiSpinNotHeld(PKSPIN_LOCK lock, ULONG_PTR holder, const char* routine)
{
    ReportFinding("spin-lock", std::string(routine) + ": " + LockText(lock) +
                  (holder == 0 ? " released but not held" : " released by a thread that does not hold it") +
                  "; " + DescribeCaller());
}

// Works on the slot it is given rather than looking up the calling thread's, and checks no
// direction.
void KiSetIrql(std::atomic<KIRQL>& irql, KIRQL level) { KiSetIrqlOf(irql, irql.load(std::memory_order_relaxed), level); }

}  // namespace standin

using namespace standin;

extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID) { return CurrentIrql(); }
extern "C" KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql) { return RaiseIrql(NewIrql); }
extern "C" VOID FASTCALL KfLowerIrql(KIRQL NewIrql) { LowerIrql(NewIrql); }

// Zero is the free state that KiSpinUntilFree waits for, so calling this on a held lock would free
// it under its holder.
extern "C" VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

extern "C" KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock)
{
    KiCpu cpu = KiHere();
    KIRQL old = cpu.irql.load(std::memory_order_relaxed);
    // A level above DISPATCH_LEVEL is reported, but the lock is still taken and the IRQL is not
    // brought down.
    if (old > DISPATCH_LEVEL)
        RequireIrqlAtMost(DISPATCH_LEVEL, "KfAcquireSpinLock");
    // The IRQL goes up before the wait, so the thread is already at DISPATCH_LEVEL when it gets
    // the lock. The old level is returned for the caller to hand to KfReleaseSpinLock.
    if (old < DISPATCH_LEVEL)
        KiSetIrqlOf(cpu.irql, old, DISPATCH_LEVEL);
    Spin(cpu, SpinLock, "KfAcquireSpinLock");
    return old;
}

extern "C" VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    KiCpu cpu = KiHere();
    KIRQL now = cpu.irql.load(std::memory_order_relaxed);
    if (now != DISPATCH_LEVEL)
        ReportFinding("spin-lock", "KfReleaseSpinLock of " + LockText(SpinLock) + " at " + KiIrqlName(now) +
                      " (spin locks are released at DISPATCH_LEVEL); " + DescribeCaller());
    // The lock is dropped before the IRQL goes down, so the thread does not hold it below
    // DISPATCH_LEVEL. A wrong level was only reported above, and the release goes on. LowerIrql
    // then checks NewIrql, and refuses one above the current level.
    Unspin(cpu, SpinLock, "KfReleaseSpinLock");
    LowerIrql(NewIrql);
}

// Leaves the IRQL alone, saving the raise for callers already at DISPATCH_LEVEL. A lower level is
// reported, yet the lock is taken anyway. Pair it with the FromDpcLevel release, which does not
// lower the IRQL either.
extern "C" VOID FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    KiCpu cpu = KiHere();
    KIRQL now = cpu.irql.load(std::memory_order_relaxed);
    if (now < DISPATCH_LEVEL)
        ReportFinding("spin-lock", "KeAcquireSpinLockAtDpcLevel of " + LockText(SpinLock) + " at " +
                      KiIrqlName(now) + "; " + DescribeCaller());
    Spin(cpu, SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

extern "C" VOID FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    KiCpu cpu = KiHere();
    KIRQL now = cpu.irql.load(std::memory_order_relaxed);
    if (now < DISPATCH_LEVEL)
        ReportFinding("spin-lock", "KeReleaseSpinLockFromDpcLevel of " + LockText(SpinLock) + " at " +
                      KiIrqlName(now) + "; " + DescribeCaller());
    Unspin(cpu, SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

extern "C" VOID NTAPI VfCheckPagedCode(PCSTR File, ULONG Line)
{
    KIRQL now = Irql();
    // Paged code may run at PASSIVE_LEVEL and APC_LEVEL; from DISPATCH_LEVEL up a page fault could
    // not be served on the platform. The finding names the PAGED_CODE() site as well as the
    // caller.
    if (now > APC_LEVEL)
        ReportFinding("paged-code", "paged code (PAGED_CODE() at " + KiSourceSite(File, Line) + ") ran at " +
                      KiIrqlName(now) + "; " + DescribeCaller());
}

// Ends in Fatal, so a driver's bug check stops the run with the code, its four parameters and, for
// the codes listed in BugCheckName, the symbolic name.
extern "C" VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    char text[200];
    snprintf(text, sizeof text, "*** STOP: 0x%08lX (0x%08lX, 0x%08lX, 0x%08lX, 0x%08lX) %s", BugCheckCode, P1, P2,
             P3, P4, BugCheckName(BugCheckCode));
    Fatal("bug-check", text + std::string("; ") + DescribeCaller());
}

extern "C" VOID NTAPI KeBugCheck(ULONG BugCheckCode)
{
    KeBugCheckEx(BugCheckCode, 0, 0, 0, 0);
}
