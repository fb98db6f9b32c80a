// The thin threading layer of the overlay capture writer: a mutex, a
// condition variable and a named thread, over the standard library. The
// machine's globals stay trivially constructible: each object is created on
// first use and handed around by pointer.
#pragma once

#include <cstdint>

struct OvlMutex;
struct OvlCond;
struct OvlThread;

// Null when the object cannot be created.
OvlMutex* ovl_mutex_create(void);
void ovl_mutex_destroy(OvlMutex* m);
void ovl_mutex_lock(OvlMutex* m);
void ovl_mutex_unlock(OvlMutex* m);

OvlCond* ovl_cond_create(void);
void ovl_cond_destroy(OvlCond* c);
// Waits with m locked; m is locked again when it returns.
void ovl_cond_wait(OvlCond* c, OvlMutex* m);
void ovl_cond_broadcast(OvlCond* c);

// Starts body(arg) on a new thread with this name (the system shows its
// first 15 characters); low_priority lowers its scheduling priority. Null
// when no thread could be started.
OvlThread* ovl_thread_create(const char* name, void (*body)(void* arg), void* arg, bool low_priority);
// Waits for the thread to end and releases it.
void ovl_thread_join(OvlThread* t);

void ovl_sleep_ms(uint32_t ms);
