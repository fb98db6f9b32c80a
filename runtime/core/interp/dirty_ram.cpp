// Dirty-RAM dispatch: the entry by which compiled code and the overlay loader
// hand over a guest address whose static compiled code is not valid. A shard
// runs when one covers the address; otherwise the interpreter runs from there
// until control reaches compiled code, the caller's return address or the
// instruction guard, with interrupt checks where compiled code would make
// them. Also here: the per-address statistics and counters the crash report
// prints, the fixed-site counters, the boundary probe of calls from shards
// into the compiled program, and the no-op hooks of the debug server this
// runtime does not have.
//
// Interrupt checks and the exception sentinel may leave these frames by long
// jumps (a handler's RFE, a thread switch to the run loop), so nothing here
// has a destructor, and the saved mode and phase are restored by whoever
// catches the jump.
#include "runtime/core/interp/dirty_ram.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/core/bus.h"
#include "runtime/core/interp/call_contract.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fibers.h"
#include "runtime/core/game_host.h"
#include "runtime/core/interp/interpreter.h"
#include "runtime/core/timing/irq.h"

#include "runtime/core/overlay/overlay.h"
#include "runtime/core/diag/trace.h"

// ---- constants ----

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kRamMask = 0x1FFFFCu;
constexpr uint32_t kKernelEnd = 0x10000u;
constexpr uint32_t kSiteDd264 = 0x00046264u; // physical entry addresses of the fixed sites
constexpr uint32_t kSiteDd954 = 0x0001A954u;
constexpr uint32_t kNoFrame = 0xFFFFFFFFu;
constexpr uint32_t kSrIecIm2 = kSrIEc | kSrIm2;
constexpr int kRecursionLimitDefault = 256;
constexpr int kRecursionLimitFloor = 32; // anything below 33 means this
constexpr uint32_t kEntryPollCadenceMask = 63u;
constexpr uint32_t kDebugPollCadence = 4096u;
// The lease's poll mask is the cadence less one.
static_assert((kDebugPollCadence & (kDebugPollCadence - 1)) == 0, "the debugger poll cadence is a power of two");

// Pump sites, as the interrupt check records them.
enum : uint32_t {
    kPumpTransfer = 1,
    kPumpReturn = 2,
    kPumpCleanCode = 3,
    kPumpGuard = 4,
    kPumpExit = 6,
};

constexpr char kRecursionMessage[] =
    "dispatch recursion guard tripped \xE2\x80\x94 runaway self-call (see dispatch_depth + dirty_block cycle for "
    "the recursing PC)";
constexpr char kXprobeTripMessage[] =
    "xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed threshold \xE2\x80\x94 "
    "see xprobe rings)";

// Instruction shapes the recompiled program can contain: primary opcodes,
// SPECIAL functions and REGIMM rt values.
constexpr uint64_t bits64(std::initializer_list<int> on)
{
    uint64_t m = 0;
    for (int b : on) m |= uint64_t{1} << b;
    return m;
}
constexpr uint64_t kDecodablePrimary = bits64({0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                                               0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x12, 0x20, 0x21, 0x22, 0x23,
                                               0x24, 0x25, 0x26, 0x28, 0x29, 0x2A, 0x2B, 0x2E, 0x30, 0x32,
                                               0x38, 0x3A});
constexpr uint64_t kDecodableSpecial = bits64({0, 2, 3, 4, 6, 7, 8, 9, 12, 13, 16, 17, 18, 19, 24, 25, 26, 27,
                                               32, 33, 34, 35, 36, 37, 38, 39, 42, 43});
constexpr uint64_t kDecodableRegimm = bits64({0, 1, 16, 17});

} // namespace

// ---- exported state ----

extern "C" {

int g_psx_dispatch_depth = 0;
int g_dirty_interp_active = 0;
uint32_t g_cosim_dirty_pump_site = 0;
uint32_t g_dirty_interp_chain_target = 0;
uint32_t g_dirty_ram_dispatch_pc_bitmap[16384];
DirtyPcStat g_dirty_ram_pc_table[kDirtyPcTableSize];

uint64_t g_dirty_ram_blocks_run = 0;
uint64_t g_dirty_window_dispatches = 0;
uint64_t g_dirty_ram_native_handoffs = 0;
uint64_t g_dirty_ram_guard_yields = 0;
uint64_t g_dirty_ram_unsupported_midblock = 0;
uint64_t g_sentinel_reach_dirty = 0;
uint64_t g_sentinel_reach_traps = 0;
uint32_t g_sentinel_reach_async = 0;
uint64_t g_pczero_count = 0;
uint64_t g_dirty_pump_count = 0;
uint64_t g_dirty_pump_max_gap_insns = 0;
uint64_t s_last_dirty_irq_pump_insns = 0;
uint32_t s_interp_entry_poll = 0;

uint32_t g_dirty_ram_last_unsupported_entry = 0;
uint32_t g_dirty_ram_last_unsupported_entry_ra = 0;
uint32_t g_dirty_ram_last_unsupported_entry_sp = 0;
uint32_t g_dirty_ram_last_unsupported_insns = 0;
uint32_t g_dirty_ram_last_unsupported_pc = 0;
uint32_t g_dirty_ram_last_unsupported_insn = 0;
const char* g_dirty_ram_last_unsupported_reason = nullptr;
const char kDirtyGuardReason[] = "instruction guard";

uint8_t g_pczero_latched = 0;
uint32_t g_pczero_addr = 0;
uint32_t g_pczero_ra = 0;
uint32_t g_pczero_in_exc = 0;
uint32_t g_pczero_async_rfe = 0;
uint32_t g_pczero_dirty_safe = 0;

uint64_t g_dirty_ram_block_log_seq = 0;
DirtyBlockLogEntry g_dirty_ram_block_log;

uint32_t g_insn_freeze_addr = 0;
uint32_t g_insn_freeze_nth = 0;
uint32_t g_insn_freeze_count = 0;
uint8_t g_insn_log_frozen = 0;

int kbless_enabled = 0;
uint32_t s_kb_lo = 0;
uint32_t s_kb_span = 0;
uint8_t kbless_state[4096];
uint64_t kbless_invalidations = 0;

DirtySiteCounter g_site_dd264 = {{}, 0, 0, kNoFrame, 0};
DirtySiteCounter g_site_dd954 = {{}, 0, 0, kNoFrame, 0};
DirtySiteCounter g_site_reentry954 = {{}, 0, 0, kNoFrame, 0};

XprobeSummary g_xsum[kXprobeSummaries];
uint64_t g_xsum_seq = 0;
XprobeDetail g_xdet[kXprobeDetails];
uint64_t g_xdet_seq = 0;

} // extern "C"

// ---- switches (read once; -1 = not read yet) ----

static int s_recursion_limit = -1;
static int s_fp_log = -1;
static int s_entry_poll = -1;
static uint8_t s_recursion_tripped = 0;

static int recursion_limit(void)
{
    if (s_recursion_limit < 0) {
        const char* v = psx_env_text("PSX_RECURSION_LIMIT");
        if (!v) {
            s_recursion_limit = kRecursionLimitDefault;
        } else {
            char* end = nullptr;
            const long n = std::strtol(v, &end, 10);
            const bool parsed = end != v && *end == '\0';
            s_recursion_limit = (parsed && n > kRecursionLimitFloor && n <= 0x7FFFFFFF) ? static_cast<int>(n)
                                                                                       : kRecursionLimitFloor;
        }
    }
    return s_recursion_limit;
}

static int fp_log_on(void)
{
    return psx_env_switch(&s_fp_log, "PSX_OVERLAY_FP_LOG", 0, 1); // any set value but an off word
}

static int entry_poll_on(void)
{
    return psx_env_switch(&s_entry_poll, "PSX_DIRTY_ENTRY_POLL", 1, 1);
}

// ---- small helpers ----

static inline bool loader_exact_entry(uint32_t phys)
{
    return s_active == 1 && phys < kPsxRamSize && (phys & 3u) == 0 &&
           ((s_exact_entry_bitmap[phys >> 7] >> ((phys >> 2) & 31)) & 1u);
}

// Below the kernel end, in the overlay region, or dirty: the addresses a shard
// may cover and the window dispatches counter counts.
static inline bool in_dispatch_window(uint32_t phys)
{
    return phys < kKernelEnd || phys >= g_overlay_region_floor || dirty_ram_is_dirty(phys);
}

static inline void note_pump(void)
{
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
}

// The interrupt check compiled code would make at resume, as pump site site:
// the pending load lands first, and the resume address tells delivery where
// the interrupted code continues.
static void check_at(CPUState* ctx, uint32_t resume, uint32_t site)
{
    const uint32_t saved_resume = g_dirty_safe_resume_pc;
    const uint32_t saved_site = g_cosim_dirty_pump_site;
    psx_interp_pending_load_land(ctx);
    note_pump();
    g_dirty_safe_resume_pc = resume;
    g_cosim_dirty_pump_site = site;
    psx_check_interrupts(ctx);
    g_dirty_safe_resume_pc = saved_resume;
    g_cosim_dirty_pump_site = saved_site;
}

// check_at where the check takes its quiet route, which reads neither the
// resume address nor the site: true when that check is made, false when
// check_at must make the full one (the landing and the pump mark repeat
// harmlessly there).
static inline bool quiet_check_at(CPUState* ctx)
{
    psx_interp_pending_load_land(ctx);
    note_pump();
    return psx_check_interrupts_quiet(ctx);
}

static inline bool checked_here(uint32_t pc)
{
    return psx_interrupts_checked_here(pc);
}

static void count_fixed_site(DirtySiteCounter* c)
{
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    if (c->cur_frame == frame) {
        ++c->cur_count;
        return;
    }
    if (c->cur_frame != kNoFrame) {
        DirtySiteFrame& h = c->history[c->history_seq % kDirtySiteHistory];
        h.frame = c->cur_frame;
        h.count = c->cur_count;
        h.cycle = psx_current_time();
        ++c->history_seq;
        if (c->cur_count > c->max_per_frame) c->max_per_frame = c->cur_count;
    }
    c->cur_frame = frame;
    c->cur_count = 1;
}

static void snapshot_registers(const CPUState* ctx, uint32_t* out)
{
    std::memcpy(out, ctx->gpr, sizeof ctx->gpr);
    out[32] = ctx->hi;
    out[33] = ctx->lo;
}

static void freeze_probe(uint32_t pc)
{
    if (g_insn_freeze_addr == 0 || pc != g_insn_freeze_addr) return;
    if (++g_insn_freeze_count == g_insn_freeze_nth) g_insn_log_frozen = 1;
}

// An address taken in for interpretation (or written by DMA) is dirty from
// now on; kernel bodies blessed over the same word are withdrawn.
extern "C" void dirty_ram_mark_written_word(uint32_t phys)
{
    if (kbless_enabled > 0 && phys < s_kb_lo + s_kb_span && phys + 4 > s_kb_lo && psx_bios_kernel_body_count >= 1 &&
        psx_bios_kernel_body_count <= 4096) {
        for (uint32_t i = 0; i < psx_bios_kernel_body_count; ++i) {
            if (kbless_state[i]) {
                kbless_state[i] = 0;
                ++kbless_invalidations;
            }
        }
    }
    const uint32_t first = phys >> 12;
    const uint32_t last = phys >= 0x1FFFFCu ? kPsxRamPages - 1 : (phys + 3) >> 12;
    for (uint32_t p = first; p <= last; ++p) dirty_ram_bitmap[p >> 5] |= 1u << (p & 31);
    ++g_dirty_ram_code_gen;
}

// Step 7: whether the interpreter may take phys. Clean kernel code and clean
// static text never are; neither are words that cannot be instructions.
static bool admit(uint32_t phys)
{
    if (dirty_ram_is_dirty(phys)) return true;
    if (phys > 0x1FFFFFu) return false;
    if (phys < g_overlay_region_floor && (phys < kKernelEnd || phys >= g_text_image_lo)) return false;
    if (!dirty_ram_word_looks_decodable(fetch_word(phys))) return false;
    dirty_ram_mark_written_word(phys);
    return true;
}

static DirtyPcStat* count_entry(uint32_t pc, uint32_t phys)
{
    const uint32_t h = pc * 227761u;
    DirtyPcStat* stat = nullptr;
    for (uint32_t k = 0; k < kDirtyPcTableProbes; ++k) {
        DirtyPcStat& e = g_dirty_ram_pc_table[(h + k) & (kDirtyPcTableSize - 1)];
        if (e.phys == phys || e.phys == 0) {
            e.phys = phys;
            ++e.dispatches;
            if (pc != g_dirty_interp_chain_target) ++e.unchained;
            stat = &e;
            break;
        }
    }
    g_dirty_ram_dispatch_pc_bitmap[phys >> 7] |= 1u << ((phys >> 2) & 31);
    g_dirty_interp_chain_target = 0;
    return stat;
}

// Step 9: a pending enabled interrupt is checked at once, others every 64th
// entry. Returns true when the check moved control elsewhere (dispatch ends).
static bool entry_poll(CPUState* ctx, uint32_t pc)
{
    const bool urgent =
        (i_stat & i_mask) != 0 && in_exception == 0 && (ctx->cop0[kCop0Sr] & kSrIecIm2) == kSrIecIm2;
    if (!urgent && ((++s_interp_entry_poll) & kEntryPollCadenceMask) != 0) return false;
    ctx->pc = pc;
    // The resume address is the entry itself: without it a delivery here
    // would return to whatever compiled site armed the check last.
    check_at(ctx, pc, g_cosim_dirty_pump_site);
    if (ctx->pc == 0) ctx->pc = pc;
    if (ctx->pc == pc) {
        ctx->pc = 0;
        return false;
    }
    ++g_dirty_ram_blocks_run;
    g_dirty_interp_chain_target = ctx->pc;
    psx_interp_pending_load_land(ctx);
    return true;
}

static inline bool is_mtc0_sr_or_cause(uint32_t insn)
{
    const uint32_t rd = (insn >> 11) & 31;
    return (insn >> 26) == 0x10 && ((insn >> 21) & 31) == 4 && (rd == kCop0Sr || rd == kCop0Cause);
}

// Where the interpretation loop stands.
struct InterpretLoop {
    uint32_t entry_phys;
    uint32_t return_pc;
    uint64_t i;           // the current instruction's index in this dispatch
    uint64_t run_first;   // the index of the current run's first instruction
    uint64_t insns_added; // what leaving the loop adds to the entry's count
    uint32_t cur;         // where the next run starts
    uint32_t page;        // cur's page, and whether it is known dirty
    bool page_dirty;
};

// How the interrupt check at a transfer's target went.
enum class TargetCheck : uint8_t {
    kMade,    // the full check ran
    kLatched, // a check was already made there at this time: none ran
    kQuiet,   // it took its quiet route, which ran nothing out of line
};

// What the loop does after an instruction that transferred control to the
// address in the pc field. True when interpretation goes on there; check
// tells how the interrupt check at the target went.
[[gnu::always_inline]] static inline bool transfer(InterpretLoop& l, CPUState* ctx, TargetCheck& check)
{
    check = TargetCheck::kMade;
    if (g_psx_call_bail) {
        ++g_dirty_ram_blocks_run;
        l.insns_added = l.i + 1;
        return false;
    }
    if (g_rfe_escape_pending && in_exception == 1 && ctx->pc != kPsxExceptionSentinel &&
        s_current == g_exception_owner_fiber) {
        // The running handler executed RFE in interpreted code: leave it the
        // way compiled code would.
        g_rfe_escape_pending = 0;
        if (g_exc_escape_reason == kExcEscapeSentinelEpc) g_exc_escape_reason = kExcEscapeRfe;
        psx_interp_pending_load_land(ctx);
        overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
        longjmp(exception_jmpbuf, 1);
    }
    const uint32_t target = ctx->pc;
    l.insns_added = l.i + 1;
    if (target == 0) return false;
    if (checked_here(target)) {
        check = TargetCheck::kLatched;
    } else if (quiet_check_at(ctx)) {
        check = TargetCheck::kQuiet;
    } else {
        check_at(ctx, target, kPumpTransfer);
        if (g_psx_call_bail) return false;
        if (ctx->pc == 0) {
            ctx->pc = target;
            ++g_async_rfe_fire_count;
        }
        if (ctx->pc != target) return false;
    }
    const uint32_t tphys = target & kPhysMask;
    // A page once found dirty stays so for the dispatch: only the test of
    // another page is made.
    const bool dirty = ((tphys >> 12) == l.page && l.page_dirty) || dirty_ram_is_dirty(tphys);
    if (l.entry_phys < kKernelEnd || target == l.return_pc || tphys < kKernelEnd || !dirty) return false;
    if (loader_exact_entry(tphys) && overlay_loader_dispatch(ctx, target)) {
        ++g_dirty_ram_native_handoffs;
        return false;
    }
    ctx->pc = 0;
    l.cur = target;
    l.page = tphys >> 12;
    l.page_dirty = true;
    if ((l.i + 1) % kDebugPollCadence == 0) debug_server_poll();
    return true;
}

// Whether the run may go on by itself at later transfers into l.page, after
// one whose check took the quiet route: what the transfer tests stays as it
// found it until something runs out of line, but an entry the loader takes
// over exactly is the gate's to see.
static bool lease_page(const InterpretLoop& l)
{
    if (l.page >= kPsxRamPages) return false;
    if (s_active == 1) {
        const uint32_t* bits = &s_exact_entry_bitmap[l.page << 5];
        for (uint32_t k = 0; k < 32; ++k) {
            if (bits[k] != 0) return false;
        }
    }
    g_psx_gate_lease.page = l.page;
    g_psx_gate_lease.latched = s_last_interrupt_check_pc & kPhysMask;
    g_psx_gate_lease.poll_base = l.run_first;
    g_psx_gate_lease.poll_mask = kDebugPollCadence - 1;
    g_psx_gate_lease.insns_mark = &s_last_dirty_irq_pump_insns;
    return true;
}

// The loop's work at a control transfer inside a run (exec_run_gated), steps
// being the run's steps up to the transfer. A run goes on only when nothing
// ran but an interrupt check that delivered nothing and polled nothing: no
// guest code, no state or debugger poll, so no tag, mark or switch changed.
static uint32_t transfer_in_run(void* arg, CPUState* ctx, uint32_t, uint64_t steps)
{
    static_assert((kDebugPollCadence & (kDebugPollCadence - 1)) == 0, "the lease masks the step count");
    InterpretLoop& l = *static_cast<InterpretLoop*>(arg);
    l.i = l.run_first + steps - 1;
    const uint64_t epoch = g_exc_setjmp_epoch, checks = total_checks;
    const uint32_t fast = s_fast_maintenance;
    TargetCheck check;
    if (!transfer(l, ctx, check)) return kPsxGateLeave;
    // A quiet check folds nothing and changes no switch: the run's clock stands.
    if (check != TargetCheck::kMade) {
        if ((l.i + 1) % kDebugPollCadence == 0) return kPsxGateNewRun;
        return check == TargetCheck::kQuiet && lease_page(l) ? kPsxGateGoOnLeased : kPsxGateGoOnUntouched;
    }
    const bool quiet = epoch == g_exc_setjmp_epoch && checks == total_checks &&
                       (fast == s_fast_maintenance || s_fast_maintenance % kPsxPollCadence != 0) &&
                       (l.i + 1) % kDebugPollCadence != 0;
    return quiet ? kPsxGateGoOn : kPsxGateNewRun;
}

// Step 10, the interpretation loop. Returns false when the first instruction
// was refused (nothing ran); otherwise the pc field holds where the caller
// continues.
static bool interpret(CPUState* ctx, uint32_t entry, uint32_t return_pc, DirtyPcStat* stat)
{
    const uint32_t entry_ra = ctx->gpr[31];
    const uint32_t entry_sp = ctx->gpr[29];
    InterpretLoop l;
    l.entry_phys = entry & kPhysMask;
    l.return_pc = return_pc;
    l.insns_added = 0;
    l.cur = entry;
    l.page = l.entry_phys >> 12;
    l.page_dirty = dirty_ram_is_dirty(l.entry_phys) != 0;
    uint64_t& i = l.i;

    for (i = 0;; ++i) {
        const uint32_t cur = l.cur;
        if (i == kDirtyInsnGuard) {
            // A loop that never leaves dirty RAM yields to the caller, which
            // re-enters at the next instruction.
            g_dirty_ram_last_unsupported_pc = cur;
            g_dirty_ram_last_unsupported_insn = fetch_word(cur & kRamMask);
            g_dirty_ram_last_unsupported_reason = kDirtyGuardReason;
            ++g_dirty_ram_guard_yields;
            ++g_dirty_ram_blocks_run;
            ctx->pc = cur;
            l.insns_added = kDirtyInsnGuard;
            if (g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns > kDirtyPumpGap) {
                check_at(ctx, cur, kPumpGuard);
                if (ctx->pc == 0) ctx->pc = cur;
            }
            break;
        }

        // Straight-line code runs in one go, up to the guard; the last step
        // of the run is handled here as a single step would be. On a page
        // known dirty the run goes on through branches, handing each
        // transfer to the loop's work there; a page that is not dirty has
        // its next address checked after every step.
        g_unsupported_seen = 0;
        PsxInterpRun run;
        l.run_first = i;
        const uint32_t result = l.page_dirty ? exec_run_gated(ctx, cur, return_pc, kDirtyInsnGuard - i, &run,
                                                              transfer_in_run, &l)
                                             : exec_run(ctx, cur, return_pc, 1, &run);
        i = l.run_first + run.steps - 1;
        if (run.gate == kPsxGateLeave) break;
        if (run.gate == kPsxGateNewRun) continue;
        const uint32_t insn = run.insn;
        const uint32_t next = run.next;
        if (g_unsupported_seen) {
            if (i == 0) return false;
            g_dirty_ram_last_unsupported_entry = entry;
            g_dirty_ram_last_unsupported_entry_ra = entry_ra;
            g_dirty_ram_last_unsupported_entry_sp = entry_sp;
            g_dirty_ram_last_unsupported_insns = static_cast<uint32_t>(i);
            g_dirty_ram_last_unsupported_pc = g_unsupported_pc;
            g_dirty_ram_last_unsupported_insn = g_unsupported_insn;
            g_dirty_ram_last_unsupported_reason = g_unsupported_reason;
            ++g_dirty_ram_unsupported_midblock;
            ctx->pc = 0;
            l.insns_added = i + 1;
            break;
        }

        if (result == 0 && is_mtc0_sr_or_cause(insn) &&
            (ctx->cop0[kCop0Sr] & kSrIEc) && (ctx->cop0[kCop0Sr] & ctx->cop0[kCop0Cause] & kSrSwMask) &&
            !checked_here(next)) {
            // A software interrupt just became deliverable.
            ctx->pc = next;
            check_at(ctx, next, g_cosim_dirty_pump_site);
            if (ctx->pc != 0 && ctx->pc != next) {
                ++g_dirty_ram_blocks_run;
                l.insns_added = i + 1;
                break;
            }
            ctx->pc = 0;
        }

        if (result != 0) {
            TargetCheck check;
            if (!transfer(l, ctx, check)) break;
            continue;
        }

        if (return_pc != 0 && next == return_pc) {
            ctx->pc = return_pc;
            if (!checked_here(return_pc)) check_at(ctx, return_pc, kPumpReturn);
            if (!g_psx_call_bail && ctx->pc == 0) {
                ctx->pc = return_pc;
                ++g_async_rfe_fire_count;
            }
            l.insns_added = i + 1;
            break;
        }
        const uint32_t nphys = next & kPhysMask;
        if (((nphys >> 12) == l.page && l.page_dirty) || dirty_ram_is_dirty(nphys)) {
            if ((nphys >> 12) != l.page) {
                l.page = nphys >> 12;
                l.page_dirty = true;
            }
            l.cur = next;
            continue;
        }
        // The next instruction is clean code: compiled code continues there.
        ctx->pc = next;
        if (!checked_here(next)) check_at(ctx, next, kPumpCleanCode);
        if (!g_psx_call_bail && ctx->pc == 0) {
            ctx->pc = next;
            ++g_async_rfe_fire_count;
        }
        ++g_dirty_ram_blocks_run;
        l.insns_added = i + 1;
        break;
    }

    psx_interp_pending_load_land(ctx);
    if (stat) stat->insns += l.insns_added;
    g_dirty_interp_chain_target = ctx->pc;
    return true;
}

// Steps 5-11. Returns 0 when the address is not handled (nothing ran).
static int dispatch_body(CPUState* ctx, uint32_t pc, uint32_t return_pc)
{
    const uint32_t phys = pc & kPhysMask;

    if (pc == kPsxExceptionSentinel) {
        ++g_sentinel_reach_dirty;
        g_sentinel_reach_async = g_async_rfe_resume_pc;
        if (in_exception == 1) {
            ctx->pc = 0;
            psx_exception_longjmp(); // returns only when no handler frame exists
            return 1;
        }
        ++g_sentinel_reach_traps;
        ctx->pc = g_async_rfe_resume_pc;
        if (ctx->pc) ++g_async_rfe_fire_count;
        return 1;
    }

    uint32_t snapshot[34];
    const bool fp_log = fp_log_on() && in_dispatch_window(phys) && loader_exact_entry(phys);
    if (fp_log) {
        snapshot_registers(ctx, snapshot);
        freeze_probe(pc);
        if (overlay_loader_dispatch(ctx, pc)) {
            overlay_fp_log(pc, snapshot, ctx, 1);
            return 1;
        }
    } else if (overlay_loader_dispatch(ctx, pc)) {
        return 1;
    }

    // The interpreter fetches aligned words of RAM only.
    if ((pc & 3u) != 0 || !admit(phys)) return 0;

    if (in_dispatch_window(phys)) ++g_dirty_window_dispatches;
    g_unsupported_seen = 0;
    DirtyPcStat* stat = count_entry(pc, phys);

    if (entry_poll_on() && entry_poll(ctx, pc)) return 1;

    if (!interpret(ctx, pc, return_pc, stat)) return 0;
    if (fp_log) overlay_fp_log(pc, snapshot, ctx, 0);
    return 1;
}

// Step 12.
static void dispatch_exit(CPUState* ctx, uint32_t entry)
{
    if (ctx->pc == 0) {
        ++g_pczero_count;
        if (!g_pczero_latched) {
            g_pczero_latched = 1;
            g_pczero_addr = entry;
            g_pczero_ra = ctx->gpr[31];
            g_pczero_in_exc = in_exception;
            g_pczero_async_rfe = g_async_rfe_resume_pc;
            g_pczero_dirty_safe = g_dirty_safe_resume_pc;
        }
    }
    const uint64_t gap = g_dirty_ram_insns_run - s_last_dirty_irq_pump_insns;
    if (gap > g_dirty_pump_max_gap_insns) g_dirty_pump_max_gap_insns = gap;
    // A bail still unwinding must reach its frame first: a delivery now
    // would clear it as an anomaly.
    if (gap > kDirtyPumpGap && !g_psx_call_bail) {
        ++g_dirty_pump_count;
        const uint32_t resume = ctx->pc;
        check_at(ctx, resume, kPumpExit);
        if (ctx->pc == 0) ctx->pc = resume;
    }
}

// ---- entry points ----

extern "C" int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t return_pc)
{
    if (!ctx) return 0;
    if (g_psx_dispatch_depth > recursion_limit() && !s_recursion_tripped) {
        s_recursion_tripped = 1;
        psx_fatal_halt(kRecursionMessage);
    }
    fntrace_maybe_mark_game_started(ctx, pc);
    const uint32_t phys = pc & kPhysMask;
    if (phys == kSiteDd264) count_fixed_site(&g_site_dd264);
    if (phys == kSiteDd954) count_fixed_site(&g_site_dd954);

    const int saved_active = g_dirty_interp_active;
    const int saved_phase = g_exec_phase;
    g_dirty_interp_active = 1;
    g_exec_phase = 1;
    const int handled = dispatch_body(ctx, pc, return_pc);
    if (handled) dispatch_exit(ctx, pc);
    g_dirty_interp_active = saved_active;
    g_exec_phase = saved_phase;
    return handled;
}

extern "C" int dirty_ram_word_looks_decodable(uint32_t word)
{
    if (word == 0xFFFFFFFFu || word == 0xFFFFFFFDu) return 0;
    const uint32_t op = word >> 26;
    if (op == 0x00) return static_cast<int>((kDecodableSpecial >> (word & 0x3F)) & 1u);
    if (op == 0x01) return static_cast<int>((kDecodableRegimm >> ((word >> 16) & 31)) & 1u);
    return static_cast<int>((kDecodablePrimary >> op) & 1u);
}

extern "C" void dirty_ram_dispatch_pump_reanchor(void)
{
    note_pump();
    s_interp_entry_poll = 0;
}

// ---- report text ----

namespace {

// Appends formatted text to a fixed buffer without allocating (the crash
// report calls in from signal handlers); the text stays NUL-terminated.
struct TextOut {
    char* buf;
    size_t size;
    size_t used;

    size_t remaining() const { return size - used; }
    bool fmt(const char* f, ...) __attribute__((format(printf, 2, 3)))
    {
        if (used + 1 >= size) return false;
        va_list ap;
        va_start(ap, f);
        const int n = psx_report_vformat(buf + used, size - used, f, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= size - used) {
            buf[used] = '\0'; // never leave half an item
            return false;
        }
        used += static_cast<size_t>(n);
        return true;
    }
};

} // namespace

extern "C" int site_json(char* buf, int size, const char* name, const DirtySiteCounter* c)
{
    if (!buf || size <= 0) return 0;
    buf[0] = '\0';
    if (!name || !c) return 0;
    TextOut out{buf, static_cast<size_t>(size), 0};
    if (!out.fmt("  \"%s\": {\"max_per_frame\":%u,\"cur_frame\":%u,\"cur_count\":%u,\"history\":[", name,
                 c->max_per_frame, c->cur_frame, c->cur_count)) {
        buf[0] = '\0';
        return 0;
    }
    const uint64_t n = c->history_seq < kDirtySiteHistory ? c->history_seq : uint64_t{kDirtySiteHistory};
    for (uint64_t j = 0; j < n && out.remaining() > 96; ++j) {
        const DirtySiteFrame& h = c->history[(c->history_seq - n + j) % kDirtySiteHistory];
        out.fmt("%s{\"f\":%u,\"n\":%u,\"cyc\":%llu}", j ? "," : "", h.frame, h.count,
                static_cast<unsigned long long>(h.cycle));
    }
    if (!out.fmt("]},\n")) {
        buf[0] = '\0';
        return 0;
    }
    return static_cast<int>(out.used);
}

// ---- debug server hooks ----

extern "C" void debug_server_poll(void) {}

extern "C" void debug_server_trace_ram_read_watch(uint32_t, uint32_t) {}

extern "C" void debug_server_freeze_dump_dirty_block_json(FILE* stream, int limit)
{
    if (!stream) return;
    std::fputs("[", stream);
    if (g_dirty_ram_block_log_seq != 0 && limit > 0) {
        const DirtyBlockLogEntry& b = g_dirty_ram_block_log;
        std::fprintf(stream,
                     "%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                     "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"sp\":\"0x%08X\","
                     "\"frame\":%u}",
                     "", static_cast<unsigned long long>(g_dirty_ram_block_log_seq), b.target, b.ra, b.a0, b.a1, b.a2,
                     b.a3, b.t0, b.t1, b.sp, b.frame);
    }
    std::fputs("]", stream);
}

// ---- boundary probe ----

namespace {

constexpr uint8_t kXprobeOpResume = 6;
constexpr uint8_t kXprobeSiteBase = 20;
constexpr uint32_t kXprobeDetailTail = 24;
constexpr size_t kXprobeReserve = 64; // room kept for the closing text
constexpr const char* kXprobeOpNames[] = {"JAL", "JALR", "JR", "J", "DD", "BR", "RES"};
constexpr uint32_t kXprobeDetailOpNames = 6; // the detail list knows codes 0-5 only

int s_xp_settings_read = 0;
int s_xp_frame_trip = 0;
int s_xp_stk_kb = 0;
int s_xp_warmup = 0;
int s_xp_watch_read = 0;
uint32_t s_xp_watch[kXprobeWatchMax];
uint32_t s_xp_watch_n = 0;
uint8_t s_xp_started = 0;
uint8_t s_xp_tripped = 0;
uint32_t s_xp_frame = 0;
uint32_t s_xp_crossings = 0;
uint32_t s_xp_crossings_a954 = 0;
uint64_t s_xp_frame_cycle0 = 0;

int env_int(const char* name)
{
    return static_cast<int>(psx_env_number(name, 0));
}

void xp_read_settings(void)
{
    if (s_xp_settings_read) return;
    s_xp_settings_read = 1;
    s_xp_frame_trip = env_int("PSX_XPROBE_FRAME_TRIP");
    s_xp_stk_kb = env_int("PSX_XPROBE_STK_KB");
    s_xp_warmup = env_int("PSX_XPROBE_WARMUP");
}

void xp_read_watch(void)
{
    if (s_xp_watch_read) return;
    s_xp_watch_read = 1;
    const char* p = psx_env_text("PSX_XPROBE_WATCH");
    if (!p) return;
    while (*p && s_xp_watch_n < kXprobeWatchMax) {
        if (std::strchr(" \t,;", *p)) {
            ++p;
            continue;
        }
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 0);
        if (end == p) {
            while (*p && !std::strchr(" \t,;", *p)) ++p; // not a number: skip the token
            continue;
        }
        s_xp_watch[s_xp_watch_n++] = static_cast<uint32_t>(v) & kPhysMask;
        p = end;
    }
}

void xp_close_frame(void)
{
    if (!s_xp_started) return;
    XprobeSummary& s = g_xsum[g_xsum_seq % kXprobeSummaries];
    s = XprobeSummary{};
    s.frame = s_xp_frame;
    s.crossings = s_xp_crossings;
    s.crossings_a954 = s_xp_crossings_a954;
    s.cycles = psx_current_time() - s_xp_frame_cycle0;
    ++g_xsum_seq;
    s_xp_crossings = 0;
    s_xp_crossings_a954 = 0;
    s_xp_frame_cycle0 = psx_current_time();
}

void xp_enter_frame(uint32_t frame)
{
    if (s_xp_started && frame == s_xp_frame) return;
    xp_close_frame();
    s_xp_started = 1;
    s_xp_frame = frame;
    s_xp_crossings = 0;
    s_xp_crossings_a954 = 0;
    s_xp_frame_cycle0 = psx_current_time();
}

const char* op_name(uint32_t op, uint32_t known)
{
    return op < known ? kXprobeOpNames[op] : "?";
}

} // namespace

extern "C" int g_xprobe_watch(uint32_t address)
{
    xp_read_watch();
    const uint32_t phys = address & kPhysMask;
    for (uint32_t i = 0; i < s_xp_watch_n; ++i) {
        if (s_xp_watch[i] == phys) return 1;
    }
    return 0;
}

extern "C" void dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t return_pc, int phase)
{
    if (!ctx || !g_xprobe_watch(target)) return;
    xp_read_settings();
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    xp_enter_frame(frame);
    if (phase == 0) {
        ++s_xp_crossings;
        if ((target & kPhysMask) == kSiteDd954) ++s_xp_crossings_a954;
    }
    XprobeDetail& d = g_xdet[g_xdet_seq % kXprobeDetails];
    d = XprobeDetail{};
    d.frame = frame;
    d.cycle = psx_current_time();
    d.return_pc = return_pc;
    d.target = target;
    d.value = phase == 0 ? ctx->gpr[4] : ctx->gpr[2];
    d.sp = ctx->gpr[29];
    d.ra = ctx->gpr[31];
    d.i_stat = i_stat;
    d.i_mask = i_mask;
    d.op = kXprobeOpResume;
    d.site = static_cast<uint8_t>(kXprobeSiteBase + (phase ? 1 : 0));
    ++g_xdet_seq;
    if (!s_xp_tripped && static_cast<int64_t>(frame) >= s_xp_warmup && s_xp_frame_trip > 0 &&
        s_xp_crossings > static_cast<uint32_t>(s_xp_frame_trip)) {
        s_xp_tripped = 1;
        psx_fatal_halt(kXprobeTripMessage);
    }
}

extern "C" int dirty_ram_xprobe_json(char* buf, int size)
{
    if (!buf || size <= 0) return 0;
    buf[0] = '\0';
    if (static_cast<size_t>(size) <= 2 * kXprobeReserve) return 0;
    xp_read_settings();
    xp_close_frame();
    // The item loops stop early enough that every closing text still fits.
    TextOut out{buf, static_cast<size_t>(size) - kXprobeReserve, 0};
    out.fmt("{\n    \"tripped\": %d, \"trip_frame\": %u, \"mixed_depth_now\": %d,\n"
            "    \"first_depth_frame\": %u, \"first_depth_cycle\": %llu,\n"
            "    \"frame_trip\": %d, \"stk_kb_trip\": %d, \"warmup\": %d,\n",
            s_xp_tripped, s_xp_frame, 0, kNoFrame, 0ull, s_xp_frame_trip, s_xp_stk_kb, s_xp_warmup);

    const uint64_t dn = g_xdet_seq < kXprobeDetails ? g_xdet_seq : uint64_t{kXprobeDetails};
    const uint64_t d0 = g_xdet_seq - dn;
    out.fmt("    \"watched\": [");
    bool first = true;
    for (uint64_t s = d0; s < g_xdet_seq && out.remaining() > 240; ++s) {
        const XprobeDetail& d = g_xdet[s % kXprobeDetails];
        if (d.op != kXprobeOpResume && !g_xprobe_watch(d.target)) continue;
        out.fmt("%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\","
                "\"ds\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u}",
                first ? "" : ",", d.frame, static_cast<unsigned long long>(d.cycle), op_name(d.op, 7), d.site,
                d.return_pc, d.target, d.value, d.sp, d.ra, d.depth, d.host_stack);
        first = false;
    }
    out.fmt("],\n    \"summary\": [");
    const uint64_t sn = g_xsum_seq < kXprobeSummaries ? g_xsum_seq : uint64_t{kXprobeSummaries};
    for (uint64_t s = g_xsum_seq - sn; s < g_xsum_seq && out.remaining() > 160; ++s) {
        const XprobeSummary& m = g_xsum[s % kXprobeSummaries];
        out.fmt("%s{\"f\":%u,\"cr\":%u,\"a954\":%u,\"dmax\":%d,\"stk\":%u,\"cyc\":%llu}",
                s == g_xsum_seq - sn ? "" : ",", m.frame, m.crossings, m.crossings_a954, m.max_depth, m.host_stack,
                static_cast<unsigned long long>(m.cycles));
    }
    out.fmt("],\n    \"detail\": [");
    uint64_t start = g_xdet_seq > kXprobeDetailTail ? g_xdet_seq - kXprobeDetailTail : 0;
    for (uint64_t s = d0; s < g_xdet_seq; ++s) {
        if (g_xdet[s % kXprobeDetails].frame == s_xp_frame) {
            start = s > kXprobeDetailTail ? s - kXprobeDetailTail : 0;
            break;
        }
    }
    if (start < d0) start = d0;
    for (uint64_t s = start; s < g_xdet_seq && out.remaining() > 240; ++s) {
        const XprobeDetail& d = g_xdet[s % kXprobeDetails];
        out.fmt("%s{\"f\":%u,\"cyc\":%llu,\"op\":\"%s\",\"site\":%u,\"src\":\"0x%08X\",\"tgt\":\"0x%08X\","
                "\"ds\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"d\":%u,\"stk\":%u,\"ist\":\"0x%X\","
                "\"imk\":\"0x%X\"}",
                s == start ? "" : ",", d.frame, static_cast<unsigned long long>(d.cycle),
                op_name(d.op, kXprobeDetailOpNames), d.site, d.return_pc, d.target, d.value, d.sp, d.ra, d.depth,
                d.host_stack, d.i_stat, d.i_mask);
    }
    out.size += kXprobeReserve;
    out.fmt("]\n  }");
    return static_cast<int>(out.used);
}

extern "C" void dirty_ram_xprobe_reset(void)
{
    s_xp_started = 0;
    s_xp_tripped = 0;
    s_xp_frame = 0;
    s_xp_crossings = 0;
    s_xp_crossings_a954 = 0;
    s_xp_frame_cycle0 = 0;
    g_xsum_seq = 0;
    g_xdet_seq = 0;
}

extern "C" void dirty_ram_switches_reset(void)
{
    s_recursion_limit = -1;
    s_fp_log = -1;
    s_entry_poll = -1;
    s_xp_settings_read = 0;
    s_xp_watch_read = 0;
    s_xp_watch_n = 0;
}
