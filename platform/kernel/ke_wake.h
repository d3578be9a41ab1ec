// ke_wake.h - the signal that wakes one host thread of the machine: posted by any thread, taken
// by its owner only.
#pragma once

#include <atomic>
#include <chrono>

namespace standin {

// A binary signal with one taker, on the host's futex.  A post to a taker that is not asleep is
// one atomic exchange, without a system call, and a taker that finds nothing posted goes to
// sleep at once (the standard semaphores spin through a few yields of the CPU first and wake
// every sleeper at every post, both system calls).  Posts do not add up: the taker looks at
// what it waits for once it has taken one.
class WakeSignal {
public:
    void Post()
    {
        if (word_.exchange(kPosted, std::memory_order_release) == kSleeping)
            WakeSleeper();
    }
    void Take() { (void)TakeUntil(std::chrono::steady_clock::time_point::max()); }
    // False if the host's clock passed the deadline with nothing posted.
    bool TakeUntil(std::chrono::steady_clock::time_point deadline);

private:
    static constexpr int kIdle = 0, kPosted = 1, kSleeping = 2;
    bool TryTake()
    {
        int posted = kPosted;
        return word_.compare_exchange_strong(posted, kIdle, std::memory_order_acquire);
    }
    void WakeSleeper();
    std::atomic<int> word_{kIdle};
};

}  // namespace standin
