// Host fibers over getcontext/makecontext/swapcontext. Stacks come from the
// heap and are never guarded or grown; the minimum size keeps the runtime's
// own frames (interpreter, dispatch, exception delivery) comfortably inside.
// Under the address sanitizer every switch is announced to it, because it
// otherwise takes the foreign stack for a corrupted one.
#include "runtime/core/fibers.h"

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define CORVALITH_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVALITH_FIBER_ASAN 1
#endif
#endif
#if defined(CORVALITH_FIBER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" {

PsxFiber* s_current = nullptr;

} // extern "C"

namespace {

// The fiber that made the latest switch; the sanitizer reports the bounds of
// the stack it left, which is how the host thread's stack becomes known.
PsxFiber* s_switch_source = nullptr;

#if defined(CORVALITH_FIBER_ASAN)
// Set by an escape onto the host stack: the sanitizer still waits for the
// end of that switch, which the next switch made from the host stack ends.
bool s_escape_unfinished = false;

void sanitizer_finish_escape()
{
    if (!s_escape_unfinished) return;
    s_escape_unfinished = false;
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
}

void sanitizer_arrived(void* fake_stack)
{
    PsxFiber* from = s_switch_source;
    const void* bottom = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
    if (from != nullptr && from->stack == nullptr) {
        from->sanitizer_stack_bottom = bottom;
        from->sanitizer_stack_size = size;
    }
}
#endif

// getcontext returns twice as far as the compiler knows; kept in its own
// frame so that no caller's locals are at risk.
__attribute__((noinline)) int context_capture(ucontext_t* context)
{
    return getcontext(context);
}

} // namespace

extern "C" {

void psx_fiber_trampoline(uint32_t record_high, uint32_t record_low)
{
#if defined(CORVALITH_FIBER_ASAN)
    sanitizer_arrived(nullptr);
#endif
    auto* fiber = reinterpret_cast<PsxFiber*>(((uintptr_t)record_high << 32) | (uintptr_t)record_low);
    fiber->entry(fiber->argument);
    std::abort();
}

PsxFiber* psx_fiber_create(size_t stack_size, PsxFiberEntry entry, void* argument)
{
    if (entry == nullptr) return nullptr;
    size_t size = stack_size < kPsxFiberMinStack ? kPsxFiberMinStack : stack_size;
    auto* fiber = static_cast<PsxFiber*>(std::calloc(1, sizeof(PsxFiber)));
    if (fiber == nullptr) return nullptr;
    fiber->stack = std::malloc(size);
    if (fiber->stack == nullptr || context_capture(&fiber->context) != 0) {
        std::free(fiber->stack);
        std::free(fiber);
        return nullptr;
    }
    fiber->stack_size = size;
    fiber->entry = entry;
    fiber->argument = argument;
    fiber->sanitizer_stack_bottom = fiber->stack;
    fiber->sanitizer_stack_size = size;
    fiber->context.uc_stack.ss_sp = fiber->stack;
    fiber->context.uc_stack.ss_size = size;
    fiber->context.uc_link = nullptr;
    uintptr_t address = reinterpret_cast<uintptr_t>(fiber);
    makecontext(&fiber->context, reinterpret_cast<void (*)()>(psx_fiber_trampoline), 2,
                (uint32_t)(address >> 32), (uint32_t)address);
    return fiber;
}

void psx_fiber_switch(PsxFiber* to)
{
    if (to == nullptr || to == s_current) return;
    PsxFiber* from = s_current;
    s_current = to;
    s_switch_source = from;
#if defined(CORVALITH_FIBER_ASAN)
    sanitizer_finish_escape();
    void* fake_stack = nullptr;
    __sanitizer_start_switch_fiber(&fake_stack, to->sanitizer_stack_bottom, to->sanitizer_stack_size);
    swapcontext(&from->context, &to->context);
    sanitizer_arrived(fake_stack);
#else
    swapcontext(&from->context, &to->context);
#endif
}

void psx_fiber_escape_to(PsxFiber* host)
{
    if (host == nullptr || host == s_current) return;
    s_current = host;
#if defined(CORVALITH_FIBER_ASAN)
    if (host->sanitizer_stack_bottom == nullptr || s_escape_unfinished) return;
    // The fiber's fake frames die with its real ones.
    __sanitizer_start_switch_fiber(nullptr, host->sanitizer_stack_bottom, host->sanitizer_stack_size);
    s_escape_unfinished = true;
    __asan_unpoison_memory_region(host->sanitizer_stack_bottom, host->sanitizer_stack_size);
#endif
}

void psx_fiber_destroy(PsxFiber* fiber)
{
    if (fiber == nullptr) return;
    std::free(fiber->stack);
    std::free(fiber);
}

} // extern "C"
