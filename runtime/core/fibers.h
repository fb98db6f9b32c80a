// Host fibers: cooperative execution contexts on the emulation thread, one
// per guest thread that the host-fiber scheduler runs, switched with the
// POSIX ucontext calls. The scheduler that decides when to switch, and the
// host thread's own record (the main fiber), belong to the BIOS thread calls;
// this file only creates, switches and destroys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ucontext.h>

extern "C" {

typedef void (*PsxFiberEntry)(void* argument);

// Zeroed at creation. The host thread's own record has the same shape with
// no stack; swapcontext fills its context when the host thread is switched
// away.
struct PsxFiber {
    ucontext_t context;
    void* stack;
    PsxFiberEntry entry;
    void* argument;
    size_t stack_size;
    // Bounds of the stack as the address sanitizer sees it: the allocation
    // for created fibers, learned at the first switch away for the host
    // thread's record. Unused in other builds.
    const void* sanitizer_stack_bottom;
    size_t sanitizer_stack_size;
};

enum : size_t {
    kPsxFiberMinStack = 131072, // smaller requests are raised to this
};

// The running fiber; null until the scheduler adopts the host thread.
extern PsxFiber* s_current;

// A fiber that will run entry(argument) on a stack of
// max(stack_size, kPsxFiberMinStack) bytes when first switched to; null when
// an allocation or getcontext fails (nothing is left allocated).
PsxFiber* psx_fiber_create(size_t stack_size, PsxFiberEntry entry, void* argument);

// Suspends the running fiber (s_current, which must be set) and resumes to;
// returns when something switches back. Nothing when to is null or running.
void psx_fiber_switch(PsxFiber* to);

// Makes host (the host thread's own record) the running fiber for a longjmp
// that is about to leave the running fiber's frames for a jump buffer on the
// host thread's stack, abandoning them. Under the address sanitizer the jump
// is announced as a switch and the host stack is cleared of the frames it
// had when it was switched away, as a longjmp within one stack would be;
// otherwise their stale poison meets later frames.
void psx_fiber_escape_to(PsxFiber* host);

// Frees the stack and the record; null is ignored. The running fiber must
// not be destroyed (callers check).
void psx_fiber_destroy(PsxFiber* fiber);

// The start routine of every fiber: the record's address comes split into
// two 32-bit halves. An entry that returns ends the process by abort, since
// a fiber has nowhere to return to.
void psx_fiber_trampoline(uint32_t record_high, uint32_t record_low);

} // extern "C"
