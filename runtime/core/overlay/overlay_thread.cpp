// The threading layer over std::thread, std::mutex and
// std::condition_variable_any; thread names and priorities through the
// POSIX calls the standard library leaves out.
#include "runtime/core/overlay/overlay_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// Gives callers heap-allocated locks, condition variables and threads, each owned by the caller
// until the matching destroy or join call frees it. Creation reports failure as null, and the
// lock, wait and broadcast calls dereference their pointers unchecked.
struct OvlMutex {
    std::mutex m;
};
struct OvlCond {
    std::condition_variable_any c;
};
struct OvlThread {
    std::thread t;
};

OvlMutex* ovl_mutex_create(void)
{
    return new (std::nothrow) OvlMutex;
}

void ovl_mutex_destroy(OvlMutex* m)
{
    delete m;
}

void ovl_mutex_lock(OvlMutex* m)
{
    m->m.lock();
}

void ovl_mutex_unlock(OvlMutex* m)
{
    m->m.unlock();
}

OvlCond* ovl_cond_create(void)
{
    return new (std::nothrow) OvlCond;
}

void ovl_cond_destroy(OvlCond* c)
{
    delete c;
}

void ovl_cond_wait(OvlCond* c, OvlMutex* m)
{
    // Can wake without a broadcast, so callers must recheck their condition in a loop.
    c->c.wait(m->m);
}

void ovl_cond_broadcast(OvlCond* c)
{
    c->c.notify_all();
}

OvlThread* ovl_thread_create(const char* name, void (*body)(void*), void* arg, bool low_priority)
{
    auto* t = new (std::nothrow) OvlThread;
    if (!t) return nullptr;
    // Fifteen characters plus the terminator; pthread_setname_np rejects longer names.
    char short_name[16];
    std::snprintf(short_name, sizeof short_name, "%s", name ? name : "");
    try {
        // Copies the whole short_name array, since this frame may be gone when the thread runs;
        // arg's target must outlive body.
        t->t = std::thread([=] {
            pthread_setname_np(pthread_self(), short_name);
            // A nice value set on the thread's own id lowers this thread only.
            if (low_priority) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
            body(arg);
        });
    } catch (...) {
        delete t;
        return nullptr;
    }
    return t;
}

void ovl_thread_join(OvlThread* t)
{
    if (!t) return;
    // Deleting a still joinable std::thread would call std::terminate.
    if (t->t.joinable()) t->t.join();
    delete t;
}

void ovl_sleep_ms(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
