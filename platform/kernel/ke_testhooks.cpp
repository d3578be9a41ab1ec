// ke_testhooks.cpp - a hook for tests of races: a look at every text the kernel debugger
// receives, where a test may stop the writing thread.  Faults a driver must expect live with the
// verifier (ke_verifier.cpp) and the pool (ex_pool.cpp).
//
// The hook belongs to the machine that set it (by its generation): a machine booted later starts
// without one.
#include "kernel/ke_internal.h"

#include <atomic>
#include <mutex>

namespace standin {
namespace {

struct TestHooks {
    std::mutex                lock;
    uint64_t                  generation = 0;
    std::function<void(std::string_view)> onDebuggerText;
    // The generation of the machine whose test set a handler, 0 when none did: every text of
    // the debugger looks at it, and only a match takes the lock.
    std::atomic<uint64_t>     handled{0};
};

TestHooks& Hooks()
{
    static TestHooks hooks;
    return hooks;
}

// The hooks, emptied first when they were set by an earlier machine; call with the lock held.
TestHooks& CurrentLocked()
{
    TestHooks& h = Hooks();
    const uint64_t generation = g_generation.load();
    if (h.generation != generation) {
        h.generation = generation;
        h.onDebuggerText = nullptr;
    }
    return h;
}

}  // namespace

void KiDebuggerTextHook(std::string_view text)
{
    TestHooks& hooks = Hooks();
    if (hooks.handled.load(std::memory_order_acquire) != g_generation.load(std::memory_order_relaxed))
        return;
    std::function<void(std::string_view)> handler;
    {
        std::lock_guard lock(hooks.lock);
        handler = CurrentLocked().onDebuggerText;
    }
    if (handler)
        handler(text);
}

void Machine::OnDebuggerText(std::function<void(std::string_view)> handler)
{
    TestHooks& hooks = Hooks();
    std::lock_guard lock(hooks.lock);
    TestHooks& current = CurrentLocked();
    current.onDebuggerText = std::move(handler);
    current.handled.store(current.onDebuggerText ? current.generation : 0, std::memory_order_release);
}

}  // namespace standin
