// machinepart.h - what a part of the machine built on the kernel (the trace driver and its record
// store) needs besides machine.h: a lock for the short sections on the path of every request,
// the mark that tells the I/O manager a driver is the machine's own, and the one that lets the
// clock move on while the trace writer runs.
#pragma once

#include <wdm.h>

#include <atomic>
#include <thread>

namespace standin {

// A lock held for a few instructions at a time on the path of every request (the handle table,
// the I/O manager's lists of requests and its stack links): cheaper than a mutex when nobody else
// holds it, which is nearly always; a waiter yields its CPU.  Nothing that waits runs under it.
class ShortLock {
public:
    void lock()
    {
        while (held_.exchange(true, std::memory_order_acquire))
            while (held_.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

// The calling system thread runs in the background from now on: the virtual clock no longer
// waits for it while it runs, only while it waits for nothing; Machine::AwaitBackground waits
// until every such thread waits.  For the trace channel's writer: its drain is no one's work but
// its own, and the threads whose records it writes must not wait for it to run dry.  Any other
// thread is left as it is.
void RunInBackground();

namespace io {

// The driver is a part of the machine (the trace driver), not a driver under test: it completes
// what it is sent and keeps no request afterwards.  The I/O manager's own requests that only it
// sees are reused at once, without the quarantine that catches a late touch.
void MarkMachineDriver(PDRIVER_OBJECT driver);

}  // namespace io
}  // namespace standin
