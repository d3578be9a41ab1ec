// ke_processwide.h - the stand-in's objects that outlive every machine: each owns host threads
// that idle between machines.
#pragma once

#include <pthread.h>

namespace standin {

// The one T of the process, made at its first use and never destroyed (its host threads still
// wait when the process ends).  fork() finds it consistent: T's lock (T::ForkLock()) is held
// across the fork, and the child, which has none of the parent's threads, has T forget them
// (T::ForgetThreadsInChild(), the lock held) before it runs on.
template <class T>
T& ProcessWide()
{
    static T* const object = [] {
        auto* made = new T;
        pthread_atfork([] { ProcessWide<T>().ForkLock().lock(); }, [] { ProcessWide<T>().ForkLock().unlock(); },
                       [] {
                           T& child = ProcessWide<T>();
                           child.ForgetThreadsInChild();
                           child.ForkLock().unlock();
                       });
        return made;
    }();
    return *object;
}

}  // namespace standin
