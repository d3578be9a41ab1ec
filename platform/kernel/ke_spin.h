// ke_spin.h - the spin locks' common path, inline for the interlocked list routines: the calling
// thread's IRQL, count of held locks and owner token, and the take and drop of a lock with every
// check.  What is rare (a lock taken twice, contention, the lock order while other locks are held,
// a release by a thread that does not hold the lock) stays out of line in ke_irql.cpp.
#pragma once

#include "kernel/ke_internal.h"
#include "kernel/ldr.h"

namespace standin {

extern constinit thread_local std::atomic<unsigned> t_hostSpinLocks;

// The calling thread's IRQL, count of held locks and owner token, looked up once per call.
struct KiCpu {
    std::atomic<KIRQL>&    irql;
    std::atomic<unsigned>& spinLocks;
    ULONG_PTR              token;       // what a held spin lock contains: unique to the thread, never 0
};

inline KiCpu KiHere()
{
    if (KiThread* t = t_thread)
        return KiCpu{ t->irql, t->spinLocks, (ULONG_PTR)t };
    return KiCpu{ t_hostIrql, t_hostSpinLocks, (ULONG_PTR)&t_hostIrql };
}

// Only the thread itself changes its IRQL (others read it for reports): a plain store.  The image
// loader follows every crossing of DISPATCH_LEVEL.
inline void KiSetIrqlOf(std::atomic<KIRQL>& irql, KIRQL old, KIRQL level)
{
    irql.store(level, std::memory_order_relaxed);
    if ((old >= DISPATCH_LEVEL) != (level >= DISPATCH_LEVEL))
        ldr::RaisedIrqlChanged(level >= DISPATCH_LEVEL);
}

// Only the thread itself changes its count of held locks (others read it for reports): a plain
// store, no locked step.
inline void KiAddHeldLocks(KiCpu& cpu, int n)
{
    cpu.spinLocks.store(cpu.spinLocks.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

[[noreturn]] void KiSpinTakenAgain(PKSPIN_LOCK lock, const char* routine);
void KiSpinUntilFree(KiCpu& cpu, PKSPIN_LOCK lock);
void KiNoteLockOrder(PKSPIN_LOCK lock);
void KiSpinNotHeld(PKSPIN_LOCK lock, ULONG_PTR holder, const char* routine);

// Takes the lock, spinning while another thread holds it, and records it in the lock order when
// the thread holds others already.
inline void KiTake(KiCpu& cpu, PKSPIN_LOCK lock, const char* routine)
{
    ULONG_PTR expected = 0;
    if (!__atomic_compare_exchange_n(lock, &expected, cpu.token, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        [[unlikely]] {
        if (expected == cpu.token)
            KiSpinTakenAgain(lock, routine);
        KiSpinUntilFree(cpu, lock);
    }
    if (cpu.spinLocks.load(std::memory_order_relaxed) != 0) [[unlikely]]    // the order matters only then
        KiNoteLockOrder(lock);
    KiAddHeldLocks(cpu, 1);
}

// Releases the caller's hold; false, with a finding and the lock left alone, when the caller does
// not hold it.
inline bool KiDrop(KiCpu& cpu, PKSPIN_LOCK lock, const char* routine)
{
    ULONG_PTR holder = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (holder != cpu.token) [[unlikely]] {
        KiSpinNotHeld(lock, holder, routine);
        return false;
    }
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    KiAddHeldLocks(cpu, -1);
    return true;
}

// The interlocked list routines take their lock with interrupt-safe semantics: at any IRQL.  They
// hold it only inside the routine, which takes no other lock meanwhile: it joins the lock order
// like any other, but is not listed among the locks the thread holds.
inline constexpr const char* kInterlockedRoutine = "ExInterlocked list routine";

inline KIRQL KiAcquireInterlocked(KiCpu& cpu, PKSPIN_LOCK lock)
{
    KIRQL old = cpu.irql.load(std::memory_order_relaxed);
    if (old < DISPATCH_LEVEL)
        KiSetIrqlOf(cpu.irql, old, DISPATCH_LEVEL);
    KiTake(cpu, lock, kInterlockedRoutine);
    return old;
}

inline void KiReleaseInterlocked(KiCpu& cpu, PKSPIN_LOCK lock, KIRQL old)
{
    KiDrop(cpu, lock, kInterlockedRoutine);
    KiSetIrqlOf(cpu.irql, cpu.irql.load(std::memory_order_relaxed), old);
}

}  // namespace standin
