// ke_wake.cpp - the wake-up signal of a host thread (ke_wake.h).
#include "kernel/ke_wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace standin {
namespace {

// The futex call of this target takes the C library's timespec as it is.
static_assert(sizeof(timespec::tv_sec) == sizeof(long), "SYS_futex takes a timespec of longs");

}  // namespace

void WakeSignal::WakeSleeper()
{
    // The word already holds kPosted here, so an owner just about to sleep will not.
    syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool WakeSignal::TakeUntil(std::chrono::steady_clock::time_point deadline)
{
    using clock = std::chrono::steady_clock;
    for (;;) {
        int seen = kIdle;
        // A wake without a post leaves seen at kSleeping, and the pass goes on to wait again.
        if (!word_.compare_exchange_strong(seen, kSleeping, std::memory_order_relaxed) && seen == kPosted) {
            if (TryTake())
                return true;
            continue;
        }
        timespec left{};
        timespec* timeout = nullptr;
        if (deadline != clock::time_point::max()) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now()).count();
            if (ns <= 0) {
                int sleeping = kSleeping;
                // Fails if a post came first; the next pass then takes it rather than losing it to
                // the time-out.
                if (word_.compare_exchange_strong(sleeping, kIdle, std::memory_order_relaxed))
                    return false;
                continue;       // posted meanwhile
            }
            // The futex wait is relative, so each pass recomputes it: 2500000000 ns left gives 2 s
            // and 500000000 ns.
            left.tv_sec = (time_t)(ns / 1000000000);
            left.tv_nsec = (long)(ns % 1000000000);
            timeout = &left;
        }
        // Sleeps only if the word is still kSleeping, so a post after the mark is not missed.
        syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, kSleeping, timeout, nullptr, 0);
        if (TryTake())
            return true;
    }
}

}  // namespace standin
