// Guest exception delivery: the interrupt check point that compiled code, the
// interpreter, dirty-RAM dispatch and the shard loader call, the delivery of a
// pending interrupt as an R3000A exception into the compiled BIOS handler
// behind a saved jump buffer, the three ways out of a running handler (RFE
// reaching the return sentinel, a state load, a guest thread restore), the
// cooldown before the next delivery and the hand-off of a thread switch to the
// game host's run loop. It also owns the reset of this state after a state
// load. The scheduler's own context save and thread records, the presenter,
// dirty-RAM dispatch, idle-loop skipping and the shadow comparison belong to
// their areas; what delivery uses of them that no other header declares is
// declared at the end.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/fibers.h"
#include "runtime/core/timing/idle_skip.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/core/diag/trace.h"

extern "C" {

enum : uint32_t {
    kPsxExceptionSentinel = 0x80000048u, // "return from the running handler"
    kPsxBiosCurrentThreadWord = 0x108u,  // address of the word naming the current TCB
    kPsxTcbStatusInUse = 0x4000u,
    kPsxIrqCtxRingSize = 4096u,
    kPsxCooldownSameIstat = 8192u,   // the handler left the same I_STAT pending
    kPsxCooldownDefault = 128u,
    kPsxPollCadence = 16384u,        // polls on the common paths run every this many calls
};

// Ways the running handler is being left (g_exc_escape_reason).
enum : int {
    kExcEscapeNone = 0,
    kExcEscapeRfe = 1,
    kExcEscapeThreadRestored = 2,
    kExcEscapeSentinelEpc = 3, // no valid resume address existed at delivery
};

// Outcomes of an evaluation, as the event ring records them (kind 2 source).
enum : uint16_t {
    kIrqOutcomeNothing = 0,
    kIrqOutcomeNested = 1,
    kIrqOutcomeCooldown = 2,
    kIrqOutcomeIecClear = 3,
    kIrqOutcomeNotDeliverable = 4,
    kIrqOutcomeDelivered = 0x100,
};

// One delivery, as the crash report and the netplay digests read it back.
struct PsxIrqCtxRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t i_stat;
    uint32_t i_mask;
    uint32_t sr;
    uint32_t word_79d44;      // guest word at 0x80079D44
    uint32_t cd_dma_active;   // CD-ROM-to-RAM DMA running
    uint32_t vblank_pending;
    uint32_t dma_exec_depth;
    uint32_t resume_pc;
    uint32_t epc;
    uint32_t pc_after;
    uint32_t escape_reason;
    uint32_t restored_by_rule;
    uint32_t restored;
    uint32_t r2_after, r2_before;
    uint32_t r3_after, r3_before;
    uint32_t r31_after, r31_before;
    uint32_t restore_count;   // state loads inside the handler
    uint32_t r29;
    uint32_t pump_site;       // g_cosim_dirty_pump_site at delivery
};

// ---- delivery state ----
extern uint8_t in_exception;                      // 1 while a delivered handler runs
extern int exception_nest_depth;                  // handlers running
extern uint64_t post_exception_cooldown_until;    // no delivery before this time; 0 = none
extern jmp_buf exception_jmpbuf;                  // target of the escapes
extern uint64_t g_exc_setjmp_epoch;               // advanced at each delivery
extern int g_exc_escape_reason;
extern int g_rfe_escape_pending;                  // the running handler executed RFE
extern int g_pending_exception_longjmp;           // 1 or 2: the owner fiber must jump
extern PsxFiber* g_exception_owner_fiber;         // the fiber that made the delivery
extern uint32_t g_exception_real_epc;
extern uint32_t s_compiled_interrupt_resume_pc;   // where compiled code continues after this check
extern uint32_t g_dirty_safe_resume_pc;           // the same for dirty-RAM dispatch; preferred
extern uint32_t s_last_interrupt_check_pc;        // resume address of the last latched check
extern uint64_t s_last_interrupt_check_cycle;     // its time (UINT64_MAX: none since a load)
extern int g_ls_suppress_record;                  // load/store trace suppression depth

// ---- statistics ----
extern uint64_t total_checks;
extern uint32_t s_fast_maintenance; // fast-path checks counted towards the poll cadence
extern uint64_t s_irq_path_entry;    // checks entered (diagnostics)
extern uint64_t s_irq_path_fast_none; // of them, quiet ones that found nothing pending (diagnostics)
extern uint64_t exception_entries_total;
extern uint64_t exception_reentry_blocks;
extern uint64_t g_irq_deliver_count;
extern uint64_t g_vblank_deliver_count;
extern uint64_t g_cdrom_deliver_count;
extern uint64_t g_nestgate_depth;
extern uint64_t g_nestgate_rfepend;
extern uint64_t g_nestgate_escreason;
extern uint64_t g_nestgate_iec;
extern uint64_t g_psx_bail_anomaly;               // a native-call bail found pending at delivery
extern PsxIrqCtxRecord g_irqctx_ring[kPsxIrqCtxRingSize];
extern uint64_t g_irqctx_seq;

// ---- entry points ----
// The check point: folds pending cycles, runs the state polls on their
// cadence, and delivers a pending, enabled interrupt. May not return when the
// handler switched guest threads (long jump to the run loop).
void psx_check_interrupts(CPUState* ctx);
// The check when it would take its quiet route (nothing to fold, deliver,
// poll or present): its effects made, true. False, with nothing done, when
// the caller must make the full check.
bool psx_check_interrupts_quiet(CPUState* ctx);
// The shard wrappers' cheap pre-test: would a check deliver (or run a
// deferred thread switch) now?
bool psx_interrupt_delivery_needed(CPUState* ctx);
// True while the cooldown after a handler's return holds off the next
// delivery: a check point would refuse whatever is pending.
bool psx_interrupt_cooldown_active(void);
// True when the last latched check ran at the current time and at pc (low
// 29 bits compared).
bool psx_interrupts_checked_at_current_cycle(uint32_t pc);
// Sets the compiled resume address and the latch to a nonzero aligned pc;
// returns whether pc was 0.
bool psx_irq_arm_compiled_resume_pc(uint32_t pc);
// Compiled code executed RFE inside a handler.
void psx_rfe_mark_escape(void);
// Leaves the running handler through the return sentinel. Returns only when
// no handler runs (there is no delivery to return to).
void psx_exception_longjmp(void);
// Leaves the running handler after a state load; the delivery reruns the
// handler at the restored pc. Nothing when no handler runs.
void psx_restore_state_escape(void);
// After a state load: no handler runs, no cooldown, no deferred switch, no
// check latched, the card hold re-anchored, no present pending.
void interrupts_resync_after_restore(void);

// ---- what delivery uses of other areas (each owner defines these) ----

// The scheduler hand-off the game host's run loop honours after a long jump
// to g_scheduler_jmpbuf: request 1 runs the guest thread whose TCB is named,
// request 2 resumes at pc.
struct PsxSchedEscape {
    uint32_t request;
    uint32_t thread;
    uint32_t pc;
};
extern PsxSchedEscape g_sched_escape;
extern int g_sched_top_level_resume; // the scheduler resumed at top level

// The execution core's phase code (3 while the compiled program runs a call
// or the guest interrupt handler); every writer restores it.
extern int g_exec_phase;

// The unit depth of the interpreter's call path, idle-loop skipping, the
// load/store shadow and the shadow comparison are declared by their owners
// (overlay.h, idle_skip.h, trace.h), included above.

} // extern "C"

// psx_interrupts_checked_at_current_cycle without the call, for the
// interpreter's loop, which asks at every transfer.
static inline bool psx_interrupts_checked_here(uint32_t pc)
{
    return ((s_last_interrupt_check_pc ^ pc) & 0x1FFFFFFFu) == 0 && s_last_interrupt_check_cycle == psx_current_time();
}

// The quiet route's effects once more, for a caller that made a check which
// took that route and knows that nothing it tested can have changed since
// (nothing ran out of line: no fold, no delivery, no device, no COP0 write).
// False, with nothing done, at the check that polls on its cadence, which is
// psx_check_interrupts' to make.
[[gnu::always_inline]] static inline bool psx_check_interrupts_quiet_again(void)
{
    if (((s_fast_maintenance + 1) % kPsxPollCadence) == 0) return false;
    ++s_irq_path_entry;
    ++s_irq_path_fast_none;
    ++s_fast_maintenance;
    if (g_ls_suppress_record > 0) --g_ls_suppress_record;
    return true;
}
