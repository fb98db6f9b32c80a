// Shadow comparison of a compiled shard function against the interpreter
// (PSX_OVERLAY_DIFF): the dispatcher hands a verified candidate here instead
// of calling it; the interpreter runs it first (its result is what the guest
// sees) while the bus records every load and store, then the shard runs on a
// private copy of the CPU context with the clock rewound and every load and
// store replayed from that record, so memory and devices are touched once.
// The two end states are compared field by field: a difference excludes the
// candidate from native calls for good, 32 agreements make it trusted. Every
// way out, normal or a non-local jump, puts back the switches the run changed
// (native calls, interrupt suppression, the clock, the GTE sandbox, the
// instruction-cache model). Nothing in the system reads the divergence table;
// it is kept for inspection.
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/interp/call_contract.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/mmio.h"
#include "runtime/core/overlay/overlay_internal.h"
#include "runtime/core/timing/timing.h"
#include "runtime/core/diag/trace.h"
#include "runtime/gpu/gte.h"

// ---- state ----

int s_shadow_saved_supp = 0;
int s_shadow_saved_native_exec = 1;
uint64_t s_shadow_calls = 0;
uint64_t s_shadow_skipped_dev = 0;
uint64_t s_shadow_divs = 0;
uint64_t s_shadow_escapes = 0;
uint64_t s_shadow_escapes_native = 0;
uint8_t s_detail_captured = 0;
uint32_t s_detail_addr = 0;
uint32_t s_detail_nat_gpr[32];
uint32_t s_detail_int_gpr[32];
uint32_t s_detail_nat_hi = 0, s_detail_int_hi = 0, s_detail_nat_lo = 0, s_detail_int_lo = 0;
ShadowDivergenceRecord s_sdiv[kOvlShadowDivCap];
int s_sdiv_n = 0;


extern "C" {
uint8_t s_in_shadow = 0;
uint64_t s_shadow_epoch = 0;
void* s_shadow_cand = nullptr;
uint8_t s_shadow_scheduler_bail = 0;
int s_cycle_replay_active = 0;
int s_icache_shadow_state = 0;
}

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;

// Saved at entry; the abandoned-run cleanup restores all of them.
int s_shadow_saved_mmio_watch = 0;
int s_shadow_saved_exec_phase = 0;
int s_shadow_saved_call_bail = 0;
uint32_t s_shadow_saved_debug_func = 0;
uint32_t s_shadow_saved_irq_calls = 0;
uint64_t s_shadow_saved_irq_supp = 0;
// The clock the native half's rewound clock replaced.
uint64_t s_rewound_clock = 0;
uint32_t s_rewound_batch = 0;

uint32_t s_icache_shadow_entry[kPsxIcacheWords];
uint32_t s_icache_shadow_live[kPsxIcacheWords];

// The native half's context and the interpreted end state (host-only).
CPUState s_native_ctx;
CPUState s_interp_end;

void icache_restore_live(void)
{
    if (s_icache_shadow_state == 2) std::memcpy(g_psx_icache_tv, s_icache_shadow_live, sizeof g_psx_icache_tv);
    s_icache_shadow_state = 0;
}

void clock_put_back(void)
{
    if (!s_cycle_replay_active) return;
    psx_cycle_count = s_rewound_clock;
    g_psx_cyc_batch = s_rewound_batch;
    s_cycle_replay_active = 0;
}

struct Difference {
    uint32_t kind = 0;
    uint32_t index = 0xFFFFFFFFu;
    uint32_t native_value = 0;
    uint32_t interp_value = 0;
};

template <typename T>
bool differs_in(const T* nat, const T* itp, uint32_t n, uint32_t kind, Difference& d)
{
    for (uint32_t i = 0; i < n; ++i) {
        if (nat[i] != itp[i]) {
            d = Difference{kind, i, uint32_t(nat[i]), uint32_t(itp[i])};
            return true;
        }
    }
    return false;
}

template <typename T>
bool differs(T nat, T itp, uint32_t kind, Difference& d)
{
    if (nat == itp) return false;
    d = Difference{kind, 0xFFFFFFFFu, uint32_t(nat), uint32_t(itp)};
    return true;
}

// Kinds 1-15 in comparison order; the first difference wins.
Difference compare_states(const CPUState& n, const CPUState& i, uint64_t native_cycles, uint64_t interp_cycles)
{
    Difference d;
    if (differs(n.pc, i.pc, kShadowDiffPc, d)) return d;
    if (differs_in(n.gpr, i.gpr, 32, kShadowDiffGpr, d)) return d;
    if (differs(n.hi, i.hi, kShadowDiffHi, d)) return d;
    if (differs(n.lo, i.lo, kShadowDiffLo, d)) return d;
    if (differs_in(n.cop0, i.cop0, 32, kShadowDiffCop0, d)) return d;
    if (differs_in(n.cop2_data, i.cop2_data, 32, kShadowDiffGteData, d)) return d;
    if (differs_in(n.cop2_ctrl, i.cop2_ctrl, 32, kShadowDiffGteCtrl, d)) return d;
    if (differs(n.muldiv_busy_until, i.muldiv_busy_until, kShadowDiffMuldivBusy, d)) return d;
    if (differs(n.gte_busy_until, i.gte_busy_until, kShadowDiffGteBusy, d)) return d;
    if (differs_in(n.interlock_countdown, i.interlock_countdown, 33, kShadowDiffLoadDelay, d)) return d;
    if (differs(n.interlock_reg, i.interlock_reg, kShadowDiffInterlockReg, d)) return d;
    if (differs(n.interlock_last, i.interlock_last, kShadowDiffInterlockLast, d)) return d;
    if (differs(n.pending_load_reg, i.pending_load_reg, kShadowDiffPendingLoadReg, d)) return d;
    if (differs(n.pending_load_cycles, i.pending_load_cycles, kShadowDiffLastWord, d)) return d;
    if (differs(native_cycles, interp_cycles, kShadowDiffCycles, d)) return d;
    return d;
}

void record_divergence(int c, const Difference& d, uint64_t native_cycles, uint64_t interp_cycles, uint32_t trace_len,
                       uint32_t trace_pos)
{
    const uint32_t entry = s_cand[c].entry;
    if (s_sdiv_n >= int(kOvlShadowDivCap)) return;
    int same_entry = 0;
    for (int k = 0; k < s_sdiv_n; ++k) same_entry += s_sdiv[k].entry == entry;
    if (same_entry >= int(kOvlShadowDivPerEntry)) return;
    ShadowDivergenceRecord& r = s_sdiv[s_sdiv_n++];
    r = ShadowDivergenceRecord{};
    r.run = s_shadow_calls;
    r.entry = entry;
    r.kind = d.kind;
    r.index = d.index;
    r.native_cycles = native_cycles;
    r.interp_cycles = interp_cycles;
    r.trace_len = trace_len;
    r.trace_pos = trace_pos;
    r.replay_kind = uint32_t(s_ls_m_kind);
    r.replay_pc = s_ls_m_pc;
    r.replay_addr = s_ls_m_addr;
    r.replay_exp = s_ls_m_exp;
    r.replay_act = s_ls_m_act;
    r.index2 = 0xFFFFFFFFu;
    r.native_value = d.native_value;
    r.interp_value = d.interp_value;
    r.hi_differs = s_native_ctx.hi != s_interp_end.hi;
    r.lo_differs = s_native_ctx.lo != s_interp_end.lo;
    r.reserved0 = UINT64_MAX;
    r.reserved1 = 0;
}

// Step 4: the native half on the copy, against the replayed trace. Returns
// the cycles it used; *sched_bail tells whether it asked for a thread switch.
uint64_t native_half(int c, uint64_t start, uint32_t ra, uint8_t* sched_bail)
{
    std::memcpy(s_icache_shadow_live, g_psx_icache_tv, sizeof g_psx_icache_tv);
    std::memcpy(g_psx_icache_tv, s_icache_shadow_entry, sizeof g_psx_icache_tv);
    s_icache_shadow_state = 2;

    // Rewind so that the native half starts at the time the interpreted one did.
    s_rewound_clock = psx_cycle_count;
    s_rewound_batch = g_psx_cyc_batch;
    const uint64_t acc = g_psx_cyc_local_acc ? *g_psx_cyc_local_acc : 0u;
    g_psx_cyc_batch = 0;
    psx_cycle_count = start - acc;
    s_cycle_replay_active = 1;

    s_gte_replay_sandbox = 1;
    s_shadow_cand = &s_cand[c];
    ovl_call_shard_fn(c, &s_native_ctx);
    for (uint32_t n = 0; n < kOvlShadowRedirectMax; ++n) {
        const uint32_t target = s_native_ctx.pc;
        if (target == 0 || g_psx_call_bail || (target & kPhysMask) == (ra & kPhysMask)) break;
        s_native_ctx.pc = 0;
        const int outer_phase = g_exec_phase;
        g_exec_phase = 3;
        if (psx_bios_active && psx_bios_active->call) psx_bios_active->call(&s_native_ctx, target, ra);
        g_exec_phase = outer_phase;
    }
    s_shadow_cand = nullptr;
    *sched_bail = s_shadow_scheduler_bail;
    s_gte_replay_sandbox = 0;
    const uint64_t end = psx_current_time();
    clock_put_back();
    return end - start;
}

} // namespace

int shadow_run(CPUState* ctx, int c, uint32_t pc)
{
    OverlayCandidate& cand = s_cand[c];

    // 1. Enter.
    s_in_shadow = 1;
    s_shadow_epoch = g_exc_setjmp_epoch;
    s_shadow_saved_supp = s_suppress_irq;
    s_shadow_saved_native_exec = s_native_exec;
    s_shadow_saved_mmio_watch = g_shadow_mmio_watch;
    s_shadow_saved_exec_phase = g_exec_phase;
    s_shadow_saved_call_bail = g_psx_call_bail;
    s_shadow_saved_debug_func = g_debug_current_func_addr;
    s_shadow_saved_irq_calls = s_irq_callcount;
    s_shadow_saved_irq_supp = s_irq_suppressed;
    s_suppress_irq = 1;
    s_native_exec = 0;
    s_shadow_scheduler_bail = 0;
    std::memcpy(&s_native_ctx, ctx, sizeof s_native_ctx);
    const uint32_t ra = ctx->gpr[31];
    const uint64_t start = psx_current_time();

    // 2. Snapshot the instruction cache and start recording.
    bool recording = false;
    if (s_icache_shadow_state == 0) {
        std::memcpy(s_icache_shadow_entry, g_psx_icache_tv, sizeof g_psx_icache_tv);
        s_icache_shadow_state = 1;
        recording = ls_shadow_record_begin() == 1;
    }

    // 3. The interpreted half: its result is what the guest sees.
    const bool interpreted = dirty_ram_dispatch(ctx, pc, ra) != 0;
    const bool own_recording = recording && s_ls_shadow_owner == 1;
    const uint32_t trace_len = s_ls_trace_n;
    const bool overflow = s_ls_overflow != 0;
    const bool saw_exception = s_ls_shadow_saw_exception != 0;
    if (own_recording) ls_shadow_record_end();
    if (!interpreted) {
        // The interpreter did not take the code (clean kernel or static
        // text, an undecodable word): nothing ran and there is nothing to
        // compare. The caller runs it as it would without a shard.
        ++s_shadow_skipped_dev;
        icache_restore_live();
        s_native_exec = s_shadow_saved_native_exec;
        s_suppress_irq = s_shadow_saved_supp;
        s_in_shadow = 0;
        return 0;
    }
    ++s_shadow_calls;
    std::memcpy(&s_interp_end, ctx, sizeof s_interp_end);
    const uint64_t interp_cycles = psx_current_time() - start;
    if (!own_recording || overflow || saw_exception) {
        ++s_shadow_skipped_dev;
        icache_restore_live();
    } else {
        // 4. The native half.
        const uint32_t debug_func = g_debug_current_func_addr;
        const uint32_t irq_calls = s_irq_callcount;
        const uint64_t irq_supp = s_irq_suppressed;
        const int call_bail = g_psx_call_bail;
        bool native_ran = false;
        uint8_t sched_bail = 0;
        uint64_t native_cycles = 0;
        if (ls_shadow_replay_begin() == 1 && s_icache_shadow_state == 1 && g_ls_replay_active &&
            !s_cycle_replay_active && !s_gte_replay_sandbox) {
            native_cycles = native_half(c, start, ra, &sched_bail);
            native_ran = true;
        }
        g_debug_current_func_addr = debug_func;
        s_irq_callcount = irq_calls;
        s_irq_suppressed = irq_supp;
        g_psx_call_bail = call_bail;
        icache_restore_live();
        const bool replay_own = s_ls_shadow_owner == 2;
        const bool replay_past_end = s_ls_replay_done != 0;
        const bool replay_mismatch = s_ls_mismatch != 0;
        const uint32_t trace_pos = s_ls_trace_idx;
        ls_shadow_replay_end();

        // 5. Compare.
        Difference d;
        if (!native_ran || !replay_own || replay_mismatch || replay_past_end || trace_pos != trace_len) {
            d.kind = kShadowDiffReplay;
        } else {
            d = compare_states(s_native_ctx, s_interp_end, native_cycles, interp_cycles);
        }
        if (d.kind == 0 && sched_bail) d.kind = kShadowDiffSchedulerSwitch;

        // 6. Outcome.
        if (d.kind == 0) {
            if (cand.shadow_passes < int(kOverlayShadowPassLimit)) ++cand.shadow_passes;
        } else {
            cand.shadow_passes = 0;
            cand.no_native = 1;
            ++s_shadow_divs;
            if (sched_bail && cand.state != kOvlBlacklisted) {
                if (cand.state == kOvlValid && s_valid_count > 0) --s_valid_count;
                cand.state = kOvlBlacklisted;
                loader_log("blacklist shadow scheduler divergence 0x%08X", cand.entry);
            }
            if (!s_detail_captured) {
                s_detail_captured = 1;
                s_detail_addr = cand.entry;
                std::memcpy(s_detail_nat_gpr, s_native_ctx.gpr, sizeof s_detail_nat_gpr);
                std::memcpy(s_detail_int_gpr, s_interp_end.gpr, sizeof s_detail_int_gpr);
                s_detail_nat_hi = s_native_ctx.hi;
                s_detail_int_hi = s_interp_end.hi;
                s_detail_nat_lo = s_native_ctx.lo;
                s_detail_int_lo = s_interp_end.lo;
            }
            record_divergence(c, d, native_cycles, interp_cycles, trace_len, trace_pos);
        }
    }

    // 7. Leave.
    s_native_exec = s_shadow_saved_native_exec;
    s_suppress_irq = s_shadow_saved_supp;
    s_in_shadow = 0;
    return 1;
}

extern "C" void shadow_escape_cleanup(void)
{
    if (s_shadow_cand) {
        auto* cand = static_cast<OverlayCandidate*>(s_shadow_cand);
        cand->shadow_passes = 0;
        cand->no_native = 1;
        ++s_shadow_escapes_native;
    }
    s_gte_replay_sandbox = 0;
    clock_put_back();
    icache_restore_live();
    ls_shadow_abandon();
    s_suppress_irq = s_shadow_saved_supp;
    s_native_exec = s_shadow_saved_native_exec;
    g_shadow_mmio_watch = s_shadow_saved_mmio_watch;
    g_exec_phase = s_shadow_saved_exec_phase;
    g_psx_call_bail = s_shadow_saved_call_bail;
    g_debug_current_func_addr = s_shadow_saved_debug_func;
    s_irq_callcount = s_shadow_saved_irq_calls;
    s_irq_suppressed = s_shadow_saved_irq_supp;
    s_shadow_cand = nullptr;
    ++s_shadow_escapes;
    s_in_shadow = 0;
}

void ovl_shadow_reset(void)
{
    s_in_shadow = 0;
    s_shadow_epoch = 0;
    s_shadow_cand = nullptr;
    s_shadow_scheduler_bail = 0;
    s_cycle_replay_active = 0;
    s_icache_shadow_state = 0;
    s_shadow_calls = s_shadow_skipped_dev = s_shadow_divs = s_shadow_escapes = s_shadow_escapes_native = 0;
    s_detail_captured = 0;
    s_detail_addr = 0;
    s_sdiv_n = 0;
    g_shadow_mmio_watch = 0;
}
