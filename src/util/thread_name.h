#pragma once

#include <pthread.h>

namespace tarvex {

// Names the calling thread as `top -H`, perf and debuggers show it (at most 15 characters on
// Linux). Pool threads are otherwise all "Thread (pooled)"; a pool of one may also replace its
// thread after a while idle, so the work names its thread each time it runs, once per thread.
inline void nameThisThread(const char *name)
{
    thread_local const char *named = nullptr;
    if (named == name)
        return;
    named = name;
#ifdef __APPLE__
    pthread_setname_np(name);
#else
    pthread_setname_np(pthread_self(), name);
#endif
}

} // namespace tarvex
