// Guest exception delivery. Compiled code has no interrupt lines: it calls the
// check point wherever an interrupt may be taken, and the check point delivers
// a pending interrupt the way the R3000A would (SR mode stack pushed, CAUSE and
// EPC set, the BIOS vector run) by calling the compiled BIOS handler behind a
// saved jump buffer. The handler leaves by returning or by one of three long
// jumps; afterwards the interrupted context is put back when it must be, a
// short cooldown keeps the next delivery from starving the guest, and a thread
// switch made by the handler is handed to the run loop.
//
// Every frame here can be skipped by a long jump (the escapes land in the
// delivery frame, a thread switch lands in the game host's run loop), so no
// object with a destructor lives in any of them, and locals changed after the
// setjmp are volatile. The scheduler's context save, the presenter, idle-loop
// skipping and the shadow comparison are their owners'; defaults for those not
// in the tree yet sit at the end of this file.
#include "runtime/core/exceptions.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/diag/crash_report.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/game_host.h"
#include "runtime/core/hle_bios.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/state_services.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/sio.h"
#include "runtime/gpu/gpu_front.h"

// ---- constants ----

// SR bits 0 (IEc) and 10 (IM2) must both be set for a hardware interrupt.
constexpr uint32_t kSrHwEnable = kSrIEc | kSrIm2;
// Entry clears the exception code and sets the branch-delay bit from the
// interrupted instruction: a check point lies between instructions, never in
// a delay slot, so the bit is clear (one left by an earlier exception would
// send the handler back to the wrong instruction). The rest of CAUSE stays.
constexpr uint32_t kCauseKeepOnEntry = ~(kCauseExcCodeMask | kCauseBranchDelay);
constexpr uint32_t kBevVector = 0xBFC00180u;
constexpr uint32_t kRamVectorLui = 0x80000080u;   // LUI of the RAM exception vector
constexpr uint32_t kRamVectorAddiu = 0x80000084u; // its ADDIU
constexpr uint32_t kIrqCtxProbeWord = 0x80079D44u;
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kIrqCardBit = 1u << kIrqSio;
constexpr uint32_t kZorUnstickCadence = 256u;

// Resume addresses where the game waits for the frame in netplay: a vblank
// alone there is left to the frame pacing instead of being delivered.
constexpr uint32_t kNetplayVblankWaitSites[] = {0x8006CD54u, 0x800768C8u};

// DMA registers the IRQ-context record reads (channel 3 is the CD-ROM's).
constexpr uint32_t kDmaCdromChcr = 0x1F8010B8u;
constexpr uint32_t kDmaDpcr = 0x1F8010F0u;
constexpr uint32_t kDpcrCdromEnable = 1u << 15;
constexpr uint32_t kChcrStart = 1u << 24;
constexpr uint32_t kChcrFromRam = 1u << 0;

// ---- delivery state ----

extern "C" {

uint8_t in_exception = 0;
int exception_nest_depth = 0;
uint64_t post_exception_cooldown_until = 0;
jmp_buf exception_jmpbuf;
uint64_t g_exc_setjmp_epoch = 0;
int g_exc_escape_reason = kExcEscapeNone;
int g_rfe_escape_pending = 0;
int g_pending_exception_longjmp = 0;
PsxFiber* g_exception_owner_fiber = nullptr;
uint32_t g_exception_real_epc = 0;
uint32_t s_compiled_interrupt_resume_pc = 0;
uint32_t g_dirty_safe_resume_pc = 0;
uint32_t s_last_interrupt_check_pc = 0;
uint64_t s_last_interrupt_check_cycle = UINT64_MAX;
int g_ls_suppress_record = 0;

uint64_t total_checks = 0;
uint32_t s_fast_maintenance = 0;
uint64_t s_irq_path_entry = 0;
uint64_t s_irq_path_fast_none = 0;
uint64_t exception_entries_total = 0;
uint64_t exception_reentry_blocks = 0;
uint64_t g_irq_deliver_count = 0;
uint64_t g_vblank_deliver_count = 0;
uint64_t g_cdrom_deliver_count = 0;
uint64_t g_nestgate_depth = 0;
uint64_t g_nestgate_rfepend = 0;
uint64_t g_nestgate_escreason = 0;
uint64_t g_nestgate_iec = 0;
uint64_t g_psx_bail_anomaly = 0;
PsxIrqCtxRecord g_irqctx_ring[kPsxIrqCtxRingSize];
uint64_t g_irqctx_seq = 0;

} // extern "C"

static uint8_t s_defer_switch_pending = 0;
static uint32_t s_defer_switch_target = 0;
static uint32_t s_defer_switch_from = 0;
static uint32_t s_last_istat = 0;
static uint16_t s_last_outcome = kIrqOutcomeNothing;

// Path and classification counters (diagnostics only).
static uint64_t s_irq_path_fast_sr = 0;
static uint64_t s_irq_path_eval = 0;
static uint64_t s_need_defer = 0;
static uint64_t s_skip_none = 0;
static uint64_t s_skip_sr = 0;
static uint64_t s_skip_cooldown = 0;
static uint64_t s_skip_nested = 0;
static uint64_t s_need_irq = 0;

// Switches, read once (-1: not read yet).
static int s_clear_resume_latch = -1;
static int s_same_thread_restore = -1; // 0-3, or 4 for automatic
static int s_defer_switch_enabled = -1;

// ---- switches ----

static int clear_resume_latch_on(void)
{
    if (s_clear_resume_latch < 0) {
        s_clear_resume_latch = static_cast<int>(psx_env_number("PSX_EXC_CLEAR_RESUME_LATCH", 1)) != 0; // an integer
    }
    return s_clear_resume_latch;
}

// The restore rule of the return steps; automatic picks the strict rule 3
// while peers or the self-check compare states, because there a restore on a
// loose match would make the runs diverge.
static int same_thread_restore_rule(void)
{
    if (s_same_thread_restore < 0) {
        const char* v = psx_env_text("PSX_SAME_THREAD_RESTORE");
        char* end = nullptr;
        const long n = v ? std::strtol(v, &end, 10) : -1;
        s_same_thread_restore = (v && end && *end == '\0' && n >= 0 && n <= 3) ? static_cast<int>(n) : 4;
    }
    if (s_same_thread_restore <= 3) return s_same_thread_restore;
    return (psx_netplay_session_live() || psx_selfcheck_phase() != 0) ? 3 : 1;
}

static int defer_switch_enabled(void)
{
    return psx_env_switch(&s_defer_switch_enabled, "PSX_DEFER_SWITCH", 1, 1);
}

// ---- small helpers ----

static inline uint32_t pending_irqs(void)
{
    return i_stat & i_mask & kIrqLiveBits;
}

static inline uint32_t software_irqs(const CPUState* ctx)
{
    return ctx->cop0[kCop0Cause] & ctx->cop0[kCop0Sr] & kSrSwMask;
}

static inline uint32_t resume_address(void)
{
    return g_dirty_safe_resume_pc ? g_dirty_safe_resume_pc : s_compiled_interrupt_resume_pc;
}

static inline bool cooldown_active(void)
{
    return post_exception_cooldown_until != 0 && psx_current_time() < post_exception_cooldown_until;
}

static inline bool shadow_run_with_candidate(void)
{
    return s_in_shadow == 1 && s_shadow_cand != nullptr;
}

static inline bool aligned_resume(uint32_t pc)
{
    return pc != 0 && (pc & 3u) == 0 && pc != kPsxExceptionSentinel;
}

static uint32_t guest_read32(const CPUState* ctx, uint32_t address)
{
    return ctx->read32 ? ctx->read32(address) : psx_read_word(address);
}

static void guest_write32(const CPUState* ctx, uint32_t address, uint32_t value)
{
    if (ctx->write32) {
        ctx->write32(address, value);
    } else {
        psx_write_word(address, value);
    }
}

// The BIOS's current thread as delivery compares it: the TCB named by the
// process control word, or 0 when there is none.
static uint32_t bios_current_thread(void)
{
    const uint32_t pcw = psx_read_word(kPsxBiosCurrentThreadWord);
    return pcw ? psx_read_word(pcw & kPhysMask) : 0;
}

static void latch(void)
{
    s_last_interrupt_check_pc = resume_address();
    s_last_interrupt_check_cycle = psx_current_time();
}

// A refusal is written to the event ring only when the outcome changes, so a
// handler that keeps interrupts masked leaves one record, not thousands.
static void record_outcome(uint16_t outcome)
{
    const bool changed = outcome != s_last_outcome;
    s_last_outcome = outcome;
    if (changed && outcome >= kIrqOutcomeNested && outcome <= kIrqOutcomeNotDeliverable) {
        event_ring_record_aux(kEventIrqRefused, outcome, 0);
    }
}

static void maintenance_polls(CPUState* ctx, uint32_t pc)
{
    psx_state_polls_run(ctx, pc);
    debug_server_poll();
}

// The common ending of a check: the deferred present is flushed unless the
// present flag says a delivery is coming or a thread switch waits, and the
// trace suppression taken by a latching path is given back.
static void finish(bool present)
{
    if (!present && !s_defer_switch_pending) gpu_vblank_flush_present();
    if (g_ls_suppress_record > 0) --g_ls_suppress_record;
}

[[noreturn]] static void switch_to_thread(uint32_t target)
{
    s_compiled_interrupt_resume_pc = 0;
    g_dirty_interp_active = 0;
    g_sched_escape = PsxSchedEscape{1, target, 0};
    longjmp(g_scheduler_jmpbuf, 1);
}

// ---- deferred thread switch ----

// Runs a thread switch that a handler requested while native code was on the
// host stack. Returns false when the check must finish at once.
static bool run_deferred_switch(CPUState* ctx)
{
    if (!psx_hle_scheduler_enabled()) return true; // kept until the scheduler runs
    const uint32_t source = s_defer_switch_from;
    const uint32_t target = s_defer_switch_target;
    if (target == 0 || source == 0) {
        s_defer_switch_pending = 0;
        return true;
    }
    const uint32_t pcw = guest_read32(ctx, kPsxBiosCurrentThreadWord);
    const uint32_t current = pcw ? guest_read32(ctx, pcw) : 0;
    if (current != source) {
        s_defer_switch_pending = 0; // the guest moved on by itself
        return true;
    }
    if (g_cosim_dirty_pump_site != 0 || !aligned_resume(s_last_interrupt_check_pc)) return true;
    if (shadow_run_with_candidate()) {
        s_shadow_scheduler_bail = 1;
        g_psx_call_bail = 1;
        return false;
    }
    s_defer_switch_pending = 0;
    psx_sched_save_context(ctx, source, s_last_interrupt_check_pc);
    psx_sched_set_current_tcb(ctx, target);
    switch_to_thread(target);
}

// ---- delivery ----

// What the return steps need to know of the delivery they close.
struct DeliveryFacts {
    uint32_t gpr[32];
    uint32_t hi, lo;
    uint32_t sr_before;
    uint32_t istat_at_delivery;
    uint32_t epc;
    uint32_t thread; // the BIOS's current thread at delivery
    uint8_t outer_in_exception;
    PsxIrqCtxRecord* record;
};

static void return_from_handler(CPUState* ctx, const DeliveryFacts& d, bool present);

static void deliver(CPUState* ctx, bool present)
{
    const uint32_t resume = resume_address();
    const uint32_t pend = pending_irqs();

    // 1. Outcome and counters.
    s_last_outcome = kIrqOutcomeDelivered;
    event_ring_record_aux(kEventIrqDelivered, 0, resume);
    ++g_irq_deliver_count;
    if (pend & (1u << kIrqVblank)) ++g_vblank_deliver_count;
    if (pend & (1u << kIrqCdrom)) ++g_cdrom_deliver_count;

    // 2. The IRQ-context record.
    DeliveryFacts d;
    d.record = &g_irqctx_ring[g_irqctx_seq % kPsxIrqCtxRingSize];
    PsxIrqCtxRecord* rec = d.record;
    std::memset(rec, 0, sizeof(*rec));
    rec->seq = g_irqctx_seq;
    rec->cycle = psx_current_time();
    rec->frame = static_cast<uint32_t>(s_frame_count);
    rec->i_stat = i_stat;
    rec->i_mask = i_mask;
    rec->sr = ctx->cop0[kCop0Sr];
    rec->word_79d44 = guest_read32(ctx, kIrqCtxProbeWord);
    const uint32_t chcr = dma_read(kDmaCdromChcr);
    rec->cd_dma_active = (dma_read(kDmaDpcr) & kDpcrCdromEnable) && (chcr & kChcrStart) && !(chcr & kChcrFromRam);
    rec->vblank_pending = pend & 1u;
    rec->dma_exec_depth = static_cast<uint32_t>(g_dma_exec_depth);
    rec->r29 = ctx->gpr[29];
    rec->pump_site = g_cosim_dirty_pump_site;
    ++g_irqctx_seq;
    if (s_ls_shadow_owner == 1) s_ls_shadow_saw_exception = 1;

    // 3. Nesting.
    ++exception_nest_depth;
    ++exception_entries_total;
    d.outer_in_exception = in_exception;
    in_exception = 1;

    // 4. CAUSE and the SR mode stack.
    d.istat_at_delivery = i_stat;
    const uint32_t sr = ctx->cop0[kCop0Sr];
    d.sr_before = sr;
    uint32_t cause = ctx->cop0[kCop0Cause] & kCauseKeepOnEntry;
    cause = pend ? (cause | kCauseIp2) : (cause & ~kCauseIp2);
    ctx->cop0[kCop0Cause] = cause;
    ctx->cop0[kCop0Sr] = (sr & ~kSrKuIeStack) | ((sr & 0xFu) << 2);
    g_rfe_escape_pending = 0;

    // 5. EPC: the resume address when it is guest code the handler can
    // return to; otherwise the sentinel, whose word is zeroed so that a
    // handler jumping there executes a NOP and is caught by the dispatchers.
    uint32_t z = resume;
    if (z == 0 && g_sched_top_level_resume == 1 && ctx->pc != 0 && (ctx->pc & 3u) == 0) z = ctx->pc;
    const bool valid = z != 0 && (z & 3u) == 0 &&
                       ((z & 0x1FE00000u) == 0 || (z & 0x1FF80000u) == 0x1FC00000u);
    if (valid) {
        d.epc = z;
        g_exc_escape_reason = kExcEscapeNone;
    } else {
        guest_write32(ctx, kPsxExceptionSentinel, 0);
        d.epc = kPsxExceptionSentinel;
        g_exc_escape_reason = kExcEscapeSentinelEpc;
    }
    ctx->cop0[kCop0Epc] = d.epc;
    g_exception_real_epc = d.epc;
    rec->resume_pc = resume;
    rec->epc = d.epc;

    // 6. The interrupted registers and thread.
    std::memcpy(d.gpr, ctx->gpr, sizeof(d.gpr));
    d.hi = ctx->hi;
    d.lo = ctx->lo;
    d.thread = bios_current_thread();

    // 7. The handler: the boot vector, or the address the RAM vector's LUI
    // and ADDIU build (the register they load gets it, as if they ran).
    uint32_t handler = kBevVector;
    if (!(sr & kSrBev)) {
        const uint32_t lui = guest_read32(ctx, kRamVectorLui);
        const uint32_t addiu = guest_read32(ctx, kRamVectorAddiu);
        handler = (lui << 16) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(addiu & 0xFFFFu)));
        const uint32_t reg = (addiu >> 16) & 0x1Fu;
        if (reg != 0) ctx->gpr[reg] = handler;
    }

    // 8. Save what the handler's code may change and the escapes restore.
    PsxFiber* const saved_owner = g_exception_owner_fiber;
    const int saved_pending_jump = g_pending_exception_longjmp;
    g_exception_owner_fiber = s_current;
    g_pending_exception_longjmp = 0;
    if (g_psx_call_bail) {
        ++g_psx_bail_anomaly;
        g_psx_call_bail = 0;
    }
    const int saved_interp_active = g_dirty_interp_active;
    g_dirty_interp_active = 0;
    const bool clear_latch = clear_resume_latch_on() != 0;
    const uint32_t saved_dirty_resume = g_dirty_safe_resume_pc;
    if (clear_latch) g_dirty_safe_resume_pc = 0;
    const int saved_phase = g_exec_phase;
    g_exec_phase = 3;
    const int saved_dispatch_depth = g_psx_dispatch_depth;
    g_psx_dispatch_depth = 0;
    // A handler left by a jump to its delivery frame abandons the native shard
    // calls it made: they must not stay counted as running.
    const OverlayNativeMark native_mark = overlay_loader_native_mark();

    // 9. Run the handler behind the jump buffer; the outer delivery's buffer
    // is kept aside so nested deliveries unwind one frame at a time.
    jmp_buf saved_jmpbuf;
    std::memcpy(saved_jmpbuf, exception_jmpbuf, sizeof(jmp_buf));
    ++g_exc_setjmp_epoch;
    volatile uint32_t run_at = handler;
    volatile uint32_t restores = 0;
    for (;;) {
        switch (setjmp(exception_jmpbuf)) {
        case 0:
            if (psx_bios_active && psx_bios_active->run) psx_bios_active->run(ctx, run_at);
            break;
        case 2: // a state was loaded inside the handler: run it again where the state says
            restores = restores + 1;
            g_psx_dispatch_depth = 0;
            overlay_loader_unwind_native_calls_to(&native_mark);
            run_at = ctx->pc;
            continue;
        default: // left through the sentinel or a thread restore
            break;
        }
        break;
    }
    rec->restore_count = restores;

    // 10. Put back what step 8 saved.
    g_exception_owner_fiber = saved_owner;
    g_pending_exception_longjmp = saved_pending_jump;
    g_dirty_interp_active = saved_interp_active;
    std::memcpy(exception_jmpbuf, saved_jmpbuf, sizeof(jmp_buf));
    if (clear_latch) g_dirty_safe_resume_pc = saved_dirty_resume;
    g_exec_phase = saved_phase;
    g_psx_dispatch_depth = saved_dispatch_depth;
    overlay_loader_unwind_native_calls_to(&native_mark);

    return_from_handler(ctx, d, present);
}

static void return_from_handler(CPUState* ctx, const DeliveryFacts& d, bool present)
{
    const int reason = g_exc_escape_reason;
    const bool escaped = reason == kExcEscapeRfe || reason == kExcEscapeThreadRestored;
    const uint32_t q = d.thread;
    const uint32_t target = bios_current_thread();
    const bool same_thread = q != 0 && q == target;
    const bool epc_is_pc = (d.epc & kPhysMask) == (ctx->pc & kPhysMask);

    // 1. May the interrupted registers come back?
    bool by_rule = false;
    switch (same_thread_restore_rule()) {
    case 3:
        by_rule = same_thread && escaped;
        break;
    case 2:
        by_rule = reason != kExcEscapeSentinelEpc && d.epc != 0 && same_thread && epc_is_pc;
        break;
    case 1:
        by_rule = reason != kExcEscapeSentinelEpc && d.epc != 0 && epc_is_pc;
        break;
    default:
        break;
    }
    bool restore = by_rule;

    // 2. An escape through the sentinel on the same thread resumes where the
    // check was made (at top level) or where the caller continues anyway.
    if (escaped && d.epc == kPsxExceptionSentinel && same_thread) {
        if (g_sched_top_level_resume == 1) {
            const uint32_t at = s_compiled_interrupt_resume_pc ? s_compiled_interrupt_resume_pc
                                                                : s_last_interrupt_check_pc;
            if (at) ctx->pc = at;
        } else {
            ctx->pc = 0;
        }
        restore = true;
    }

    // 3. The record's return fields.
    PsxIrqCtxRecord* rec = d.record;
    rec->pc_after = ctx->pc;
    rec->escape_reason = static_cast<uint32_t>(reason);
    rec->restored_by_rule = by_rule;
    rec->restored = reason == kExcEscapeSentinelEpc || restore;
    rec->r2_after = ctx->gpr[2];
    rec->r2_before = d.gpr[2];
    rec->r3_after = ctx->gpr[3];
    rec->r3_before = d.gpr[3];
    rec->r31_after = ctx->gpr[31];
    rec->r31_before = d.gpr[31];

    // 4. Put the registers back.
    if (reason == kExcEscapeSentinelEpc || restore) {
        std::memcpy(ctx->gpr, d.gpr, sizeof(d.gpr));
        ctx->hi = d.hi;
        ctx->lo = d.lo;
    }

    // 5. Leave the handler state; a handler that did not execute RFE still
    // has the pushed mode stack, which is popped here as RFE pops it: the
    // two younger pairs move down and the oldest pair (bits 4-5) stays. A
    // thread restore installed that thread's SR already popped; IEc clear
    // there is the thread's own state, not a stack left pushed.
    g_rfe_escape_pending = 0;
    g_exc_escape_reason = kExcEscapeNone;
    uint32_t& sr = ctx->cop0[kCop0Sr];
    if (!(sr & kSrIEc) && reason != kExcEscapeThreadRestored) sr = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
    in_exception = d.outer_in_exception;
    if (exception_nest_depth > 0) --exception_nest_depth;

    // 6. Cooldown: a handler that left the same interrupt pending gets a long
    // pause before it is called again; the card port's interrupt gets none,
    // because its byte timing depends on the acknowledge being seen at once.
    const uint32_t now_pending = pending_irqs();
    const bool card_acked = (d.istat_at_delivery & kIrqCardBit) && !(i_stat & kIrqCardBit);
    if (now_pending && i_stat == d.istat_at_delivery) {
        post_exception_cooldown_until = psx_current_time() + kPsxCooldownSameIstat;
    } else if ((now_pending & kIrqCardBit) || card_acked) {
        post_exception_cooldown_until = 0;
    } else {
        post_exception_cooldown_until = psx_current_time() + kPsxCooldownDefault;
    }

    // 7.
    if (g_ls_suppress_record > 0) --g_ls_suppress_record;

    // 8. The handler switched guest threads.
    if (!d.outer_in_exception && psx_hle_scheduler_enabled() && q != 0 && target != 0 && q != target &&
        psx_read_word(target & kPhysMask) == kPsxTcbStatusInUse) {
        if (shadow_run_with_candidate()) {
            s_shadow_scheduler_bail = 1;
            g_psx_call_bail = 1;
            finish(present);
            return;
        }
        const uint32_t epc = d.epc;
        if (defer_switch_enabled() && (epc & 0x1FFF0000u) != 0 && (g_call_unit_depth || g_psx_dispatch_depth) &&
            aligned_resume(epc)) {
            // Native code is still on the host stack: jumping to the run loop
            // now would abandon it. Finish the interrupted code on the old
            // thread and switch at the next safe check.
            std::memcpy(ctx->gpr, d.gpr, sizeof(d.gpr));
            ctx->hi = d.hi;
            ctx->lo = d.lo;
            ctx->cop0[kCop0Sr] = d.sr_before;
            ctx->pc = epc;
            const uint32_t pcw = guest_read32(ctx, kPsxBiosCurrentThreadWord);
            if (pcw) guest_write32(ctx, pcw, q);
            s_defer_switch_from = q;
            s_defer_switch_target = target;
            s_defer_switch_pending = 1;
            s_compiled_interrupt_resume_pc = 0;
            return;
        }
        switch_to_thread(target);
    }

    // 9.
    if (!present && !s_defer_switch_pending) gpu_vblank_flush_present();
}

// ---- the check point ----

namespace {
enum class CheckPath { Finish, Full, Evaluate };
}

// Steps before the full path: the handler-running entry, the netplay frame
// wait, the SR-masked and nothing-pending fast paths and the quick path.
static CheckPath classify_entry(CPUState* ctx, bool np)
{
    if (in_exception) {
        ++s_irq_path_entry;
        return (ctx->cop0[kCop0Sr] & kSrIEc) ? CheckPath::Full : CheckPath::Finish;
    }
    if (np && pending_irqs() == (1u << kIrqVblank)) {
        for (uint32_t site : kNetplayVblankWaitSites) {
            if (s_last_interrupt_check_pc == site) return CheckPath::Finish;
        }
    }
    ++s_irq_path_entry;
    if (s_defer_switch_pending) return CheckPath::Full;
    const uint32_t sr = ctx->cop0[kCop0Sr];
    if (pending_irqs() && (sr & kSrHwEnable) != kSrHwEnable) {
        ++s_irq_path_fast_sr;
        if (++s_fast_maintenance % kPsxPollCadence == 0) maintenance_polls(ctx, s_compiled_interrupt_resume_pc);
        return CheckPath::Finish;
    }
    if (g_idle_skip_enabled < 0 && !np && psx_selfcheck_phase() == 0) {
        psx_env_switch(&g_idle_skip_enabled, "PSX_IDLE_SKIP", 0, 0);
    }
    if (!pending_irqs() && !software_irqs(ctx)) {
        if (g_idle_skip_enabled > 0) {
            latch();
            psx_idle_note_check(ctx, s_last_interrupt_check_pc);
        }
        if (!pending_irqs() && !software_irqs(ctx)) {
            ++s_irq_path_fast_none;
            if (++s_fast_maintenance % kPsxPollCadence == 0) maintenance_polls(ctx, s_compiled_interrupt_resume_pc);
            return CheckPath::Finish;
        }
    }
    if (pending_irqs()) {
        latch();
        ++g_ls_suppress_record;
        if (++total_checks % kPsxPollCadence == 0) maintenance_polls(ctx, s_last_interrupt_check_pc);
        return CheckPath::Evaluate;
    }
    return CheckPath::Full; // only a software interrupt
}

// The full path; false when the check must finish here.
static bool full_path(CPUState* ctx)
{
    latch();
    ++g_ls_suppress_record;
    ++total_checks;
    if (total_checks % kPsxPollCadence == 0) debug_server_poll();
    if (total_checks % kZorUnstickCadence == 0 && s_zor_unstick_pending == 1) zor_card_unstick_maybe();
    interrupts_service_scheduled_events();
    if (!pending_irqs()) psx_idle_note_check(ctx, s_last_interrupt_check_pc);
    if (!in_exception) {
        psx_state_polls_run(ctx, s_last_interrupt_check_pc);
        if (s_defer_switch_pending && !run_deferred_switch(ctx)) return false;
        ++dispatch_count;
    }
    if (i_stat != s_last_istat) {
        s_last_istat = i_stat;
        event_ring_record_aux(kEventIstatChanged, 0, 0);
    }
    return true;
}

// The evaluation; true when the interrupt is to be delivered now.
static bool evaluate(CPUState* ctx)
{
    ++s_irq_path_eval;
    const uint32_t pend = pending_irqs();
    const uint32_t sw = software_irqs(ctx);
    const uint32_t sr = ctx->cop0[kCop0Sr];
    if (!pend && !sw) {
        record_outcome(kIrqOutcomeNothing);
        return false;
    }
    if (in_exception == 1) {
        uint64_t* gate = nullptr;
        if (exception_nest_depth >= 2) {
            gate = &g_nestgate_depth;
        } else if (g_rfe_escape_pending) {
            gate = &g_nestgate_rfepend;
        } else if (g_exc_escape_reason) {
            gate = &g_nestgate_escreason;
        } else if (!(sr & kSrIEc)) {
            gate = &g_nestgate_iec;
        }
        if (gate) {
            ++*gate;
            ++exception_reentry_blocks;
            record_outcome(kIrqOutcomeNested);
            return false;
        }
    }
    if (post_exception_cooldown_until != 0) {
        if (psx_current_time() < post_exception_cooldown_until) {
            record_outcome(kIrqOutcomeCooldown);
            return false;
        }
        post_exception_cooldown_until = 0;
    }
    if (!(sr & kSrIEc)) {
        record_outcome(kIrqOutcomeIecClear);
        return false;
    }
    if (!((pend && (sr & kSrIm2)) || sw)) {
        record_outcome(kIrqOutcomeNotDeliverable);
        return false;
    }
    return true;
}

// The check as the full paths make it when no handler runs, no switch waits,
// idle skipping is off and nothing is pending or raised in software: the
// counters, the polls on their cadence and finish(true), nothing else. Most
// checks take it, at every transfer of interpreted code.
static inline bool quiet_check(CPUState* ctx)
{
    if (in_exception || s_defer_switch_pending || g_idle_skip_enabled != 0 || pending_irqs() || software_irqs(ctx)) {
        return false;
    }
    ++s_irq_path_entry;
    ++s_irq_path_fast_none;
    if (++s_fast_maintenance % kPsxPollCadence == 0) maintenance_polls(ctx, s_compiled_interrupt_resume_pc);
    if (g_ls_suppress_record > 0) --g_ls_suppress_record;
    return true;
}

extern "C" void psx_check_interrupts(CPUState* ctx)
{
    if (!ctx) return;
    // Nothing to fold is the usual case; the fold itself is out of line.
    if (g_psx_cyc_batch != 0 || g_psx_cyc_local_acc != nullptr) psx_cycles_fold_pending();

    // In netplay the present waits for the check: a frame is shown only when
    // no delivery is about to change it.
    const bool np = psx_netplay_session_live() != 0;
    if (!np && quiet_check(ctx)) return;
    bool present = true;
    if (np) {
        if (const uint32_t r = resume_address()) s_last_interrupt_check_pc = r;
        if (!in_exception && !s_defer_switch_pending) {
            gpu_vblank_flush_present();
            present = !psx_interrupt_delivery_needed(ctx);
        }
    }

    CheckPath path = classify_entry(ctx, np);
    if (path == CheckPath::Full) path = full_path(ctx) ? CheckPath::Evaluate : CheckPath::Finish;
    if (path == CheckPath::Evaluate && evaluate(ctx)) {
        deliver(ctx, present);
        return;
    }
    finish(present);
}

// The check's quiet route alone, for the interpreter's transfers: true when
// the full check would have taken it (its effects are made), false when the
// caller must make the full check (a fold, a poll on its cadence, netplay, or
// anything pending). Cheaper than the full entry at every guest branch.
extern "C" bool psx_check_interrupts_quiet(CPUState* ctx)
{
    if (g_psx_cyc_batch != 0 || g_psx_cyc_local_acc != nullptr) return false;
    if ((s_fast_maintenance + 1) % kPsxPollCadence == 0) return false;
    if (psx_netplay_session_live() != 0) return false;
    return quiet_check(ctx);
}

extern "C" bool psx_interrupt_delivery_needed(CPUState* ctx)
{
    if (s_defer_switch_pending) {
        ++s_need_defer;
        return true;
    }
    if (!pending_irqs()) {
        ++s_skip_none;
        return false;
    }
    if (!ctx || (ctx->cop0[kCop0Sr] & kSrHwEnable) != kSrHwEnable) {
        ++s_skip_sr;
        return false;
    }
    if (cooldown_active()) {
        ++s_skip_cooldown;
        return false;
    }
    if (in_exception && (exception_nest_depth > 1 || g_rfe_escape_pending || g_exc_escape_reason)) {
        ++s_skip_nested;
        return false;
    }
    ++s_need_irq;
    return true;
}

extern "C" bool psx_interrupt_cooldown_active(void)
{
    return cooldown_active();
}

extern "C" bool psx_interrupts_checked_at_current_cycle(uint32_t pc)
{
    return psx_interrupts_checked_here(pc);
}

extern "C" bool psx_irq_arm_compiled_resume_pc(uint32_t pc)
{
    if (pc != 0 && (pc & 3u) == 0) {
        s_compiled_interrupt_resume_pc = pc;
        s_last_interrupt_check_pc = pc;
    }
    return pc == 0;
}

// ---- escapes ----

extern "C" void psx_rfe_mark_escape(void)
{
    if (in_exception != 1) return;
    g_rfe_escape_pending = 1;
    if (g_exc_escape_reason != kExcEscapeSentinelEpc) g_exc_escape_reason = kExcEscapeRfe;
}

// An escape made on another guest fiber first goes back to the fiber whose
// stack holds the delivery frame; that fiber performs the jump.
static void hand_escape_to_owner(int value)
{
    if (g_exception_owner_fiber && g_exception_owner_fiber != s_current) {
        g_pending_exception_longjmp = value;
        psx_fiber_switch(g_exception_owner_fiber);
    }
}

extern "C" void psx_exception_longjmp(void)
{
    // Without a delivery frame the jump buffer is stale: jumping would land
    // in a frame that no longer exists.
    if (exception_nest_depth <= 0) return;
    const uint64_t epoch = g_exc_setjmp_epoch;
    if (void (*flush)(void) = g_overlay_flush_pending_cycles) {
        flush();
        g_overlay_flush_pending_cycles = nullptr;
    }
    if (s_in_shadow == 1 && s_shadow_epoch >= epoch) shadow_escape_cleanup();
    hand_escape_to_owner(1);
    longjmp(exception_jmpbuf, 1);
}

extern "C" void psx_restore_state_escape(void)
{
    if (in_exception != 1 || exception_nest_depth <= 0) return;
    overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
    hand_escape_to_owner(2);
    longjmp(exception_jmpbuf, 2);
}

// ---- state load ----

extern "C" void interrupts_resync_after_restore(void)
{
    post_exception_cooldown_until = 0;
    dispatch_count = 0;
    in_exception = 0;
    exception_nest_depth = 0;
    s_defer_switch_pending = 0;
    s_defer_switch_target = 0;
    s_defer_switch_from = 0;
    g_exception_real_epc = 0;
    g_exc_escape_reason = kExcEscapeNone;
    g_rfe_escape_pending = 0;
    g_pending_exception_longjmp = 0;
    s_compiled_interrupt_resume_pc = 0;
    s_last_interrupt_check_pc = 0;
    s_fast_maintenance = 0;
    total_checks = 0;
    g_dirty_safe_resume_pc = 0;
    g_ls_suppress_record = 0;
    s_last_interrupt_check_cycle = UINT64_MAX;
    // The card-hold timer is not restarted: it came with the port's record, so
    // a stalled card transfer holds the vblank as long as it did unloaded.
    s_present_pending = false;
    s_flushing_present = false;
}
