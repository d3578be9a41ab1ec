// ke_testhooks.cpp - hooks for tests of error paths and races: routines told to fail as they do
// for want of resources, and a look at every text the kernel debugger receives, where a test may
// stop the writing thread.  Pool faults live with the pool (ex_pool.cpp); this is the rest.
//
// The hooks belong to the machine that set them (by its generation): a machine booted later
// starts without any.
#include "kernel/ke_internal.h"

#include <mutex>

namespace standin {
namespace {

struct RoutineFault {
    RoutineFaultPlan plan;
    uint64_t         calls = 0;        // calls of the routine counted since the plan was set
};

struct TestHooks {
    std::mutex                lock;
    uint64_t                  generation = 0;
    std::vector<RoutineFault> faults;
    std::function<void(std::string_view)> onDebuggerText;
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
        h.faults.clear();
        h.onDebuggerText = nullptr;
    }
    return h;
}

}  // namespace

bool KiFailRoutine(const char* routine)
{
    TestHooks& hooks = Hooks();
    std::lock_guard lock(hooks.lock);
    for (RoutineFault& f : CurrentLocked().faults) {
        if (f.plan.routine != routine)
            continue;
        const uint64_t n = ++f.calls;
        return n >= f.plan.failNth && n - f.plan.failNth < f.plan.times;
    }
    return false;
}

void KiDebuggerTextHook(std::string_view text)
{
    std::function<void(std::string_view)> handler;
    {
        TestHooks& hooks = Hooks();
        std::lock_guard lock(hooks.lock);
        handler = CurrentLocked().onDebuggerText;
    }
    if (handler)
        handler(text);
}

void Machine::AddRoutineFault(const RoutineFaultPlan& plan)
{
    TestHooks& hooks = Hooks();
    std::lock_guard lock(hooks.lock);
    std::vector<RoutineFault>& faults = CurrentLocked().faults;
    std::erase_if(faults, [&](const RoutineFault& f) { return f.plan.routine == plan.routine; });
    faults.push_back({plan, 0});
}

void Machine::ClearRoutineFaults()
{
    TestHooks& hooks = Hooks();
    std::lock_guard lock(hooks.lock);
    CurrentLocked().faults.clear();
}

void Machine::OnDebuggerText(std::function<void(std::string_view)> handler)
{
    TestHooks& hooks = Hooks();
    std::lock_guard lock(hooks.lock);
    CurrentLocked().onDebuggerText = std::move(handler);
}

}  // namespace standin
