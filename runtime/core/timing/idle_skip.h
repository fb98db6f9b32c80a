// Idle-loop skipping: a guest loop that polls for the next interrupt is
// recognised at the interrupt check point (same address, same cycle distance,
// no store and no device-register access in between, registers unchanged or
// one counting down by one) and the clock is moved forward in one step to the
// first iteration at or after the next interrupt the guest can take. Off
// unless the host enables it or PSX_IDLE_SKIP starts with "1".
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

enum : uint32_t {
    kIdleQuantumMax = 32768u,    // cycles per iteration of a recognised loop, at most
    kIdleSkipMax = 1200000u,     // cycles one skip moves the clock, at most
    kIdleStreakToSkip = 3u,      // identical observations before the next one skips
};

// 1 on, 0 off, -1 undecided (the host sets it; else PSX_IDLE_SKIP at first use).
extern int g_idle_skip_enabled;
extern uint64_t g_idle_skip_count;
extern uint64_t g_idle_skip_cycles;
extern uint32_t g_idle_skip_last_pc;
extern uint32_t g_idle_skip_last_quantum;

// The detector (exported for inspection).
extern uint32_t s_idle_pc;          // loop address under observation, 0 = none
extern uint8_t s_idle_have_snap;
extern uint32_t s_idle_quantum;     // cycles per iteration, 0 = none
extern int s_idle_progress_reg;     // -1 none changes, 1-31 counts down, -2 no pattern
extern uint32_t s_idle_streak;
extern uint64_t s_idle_last_cycle;

// One observation at the check point; pc is where the check was reached.
// Called by psx_check_interrupts when no interrupt is pending.
void psx_idle_note_check(CPUState* ctx, uint32_t pc);
// After a state load: no loop, streak 0, no snapshot, anchored at the clock.
void psx_idle_detector_reset(void);

} // extern "C"
