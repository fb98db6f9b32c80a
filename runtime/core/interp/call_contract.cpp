// The native call contract and its bail ledger, the call into the compiled
// program for callees that no shard covers, the resumption at the return
// address with the interrupt check compiled code makes there, and the
// call/return trace of JALR calls. The interrupt check may leave by a long
// jump (a thread switch to the run loop), so the frames here hold nothing with
// a destructor.
#include "runtime/core/interp/call_contract.h"

#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/game_host.h"
#include "runtime/core/interp/interpreter.h"

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kPumpSiteReturn = 5; // the interrupt check at a call's return address

inline bool same_address(uint32_t a, uint32_t b)
{
    return (a & kPhysMask) == (b & kPhysMask);
}

} // namespace

extern "C" {

int g_psx_call_bail = 0;
uint64_t g_psx_bail_first = 0;
uint64_t g_psx_bail_resolved = 0;
int g_nl_exit_code = 0;
uint64_t g_async_rfe_fire_count = 0;
uint32_t g_async_rfe_resume_pc = 0;
uint64_t g_dispatch_static_hits = 0;

PsxBailLedgerSlot s_bail_ledger[kPsxBailLedgerSlots];
uint32_t s_bail_unique = 0;
uint8_t s_bail_first_latched = 0;

PsxCallretEntry g_callret_ring[kPsxCallretRingSize];
uint64_t g_callret_seq = 0;
uint32_t g_callret_lo = 0;
uint32_t g_callret_hi = 0;

// ---- the contract ----

int psx_call_contract(CPUState* ctx, uint32_t return_pc, uint32_t sp_before)
{
    if (!ctx) return 1;
    const uint32_t sp = ctx->gpr[29];
    if (g_psx_call_bail) {
        // A deeper frame broke its contract: this is the frame it unwinds to
        // when the callee's real return address and stack are ours.
        if (same_address(ctx->pc, return_pc) && same_address(sp, sp_before)) {
            ++g_psx_bail_resolved;
            g_psx_call_bail = 0;
            ctx->pc = 0;
            return 0;
        }
        return 1;
    }
    const uint32_t r31 = ctx->gpr[31];
    if (!same_address(sp, sp_before) || !same_address(r31, return_pc)) {
        g_psx_call_bail = 1;
        ++g_psx_bail_first;
        psx_bail_record(return_pc, sp_before, r31, sp);
        ctx->pc = r31; // continue where the callee really returned to
        return 1;
    }
    return 0;
}

void psx_bail_record(uint32_t return_pc, uint32_t sp_before, uint32_t r31_now, uint32_t sp_now)
{
    const uint32_t home = (return_pc * 433u) ^ (r31_now * 567u);
    s_bail_first_latched = 1;
    for (uint32_t k = 0; k < kPsxBailLedgerProbes; ++k) {
        PsxBailLedgerSlot& s = s_bail_ledger[(home + k) & (kPsxBailLedgerSlots - 1)];
        if (s.used && s.return_pc == return_pc && s.r31 == r31_now) {
            ++s.count;
            return;
        }
        if (!s.used) {
            s.used = 1;
            s.return_pc = return_pc;
            s.r31 = r31_now;
            s.sp_before = sp_before;
            s.sp_after = sp_now;
            s.count = 1;
            s.first_frame = static_cast<uint32_t>(s_frame_count);
            ++s_bail_unique;
            return;
        }
    }
    // Every probed slot holds another pair: the home slot absorbs the count.
    ++s_bail_ledger[home & (kPsxBailLedgerSlots - 1)].count;
}

} // extern "C"

// ---- resumption at the return address ----

// Steps 2-5 of the resumption, with the pc field at return_pc: the interrupt
// check unless it already ran here, then the bail and redirect tests.
// Returns 1 when the caller must follow the pc field.
static int resume_checked(CPUState* ctx, uint32_t return_pc)
{
    if (!psx_interrupts_checked_at_current_cycle(return_pc)) {
        const uint32_t saved_resume = g_dirty_safe_resume_pc;
        const uint32_t saved_site = g_cosim_dirty_pump_site;
        g_dirty_safe_resume_pc = return_pc;
        g_cosim_dirty_pump_site = kPumpSiteReturn;
        psx_interp_pending_load_land(ctx);
        psx_check_interrupts(ctx);
        g_dirty_safe_resume_pc = saved_resume;
        g_cosim_dirty_pump_site = saved_site;
    }
    if (g_psx_call_bail) return 1;
    if (ctx->pc == 0 && return_pc != 0) {
        // The check took an interrupt whose handler returned through the
        // sentinel: the interrupted code still continues here.
        ctx->pc = return_pc;
        ++g_async_rfe_fire_count;
    }
    return ctx->pc != return_pc ? 1 : 0;
}

extern "C" int dirty_ram_finish_call_return(CPUState* ctx, uint32_t return_pc, uint32_t* next_pc_out)
{
    if (!ctx || !next_pc_out) return 1;
    const uint32_t saved_pc = ctx->pc;
    ctx->pc = return_pc;
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    if (resume_checked(ctx, return_pc)) return 1;
    ctx->pc = saved_pc;
    *next_pc_out = return_pc;
    return 0;
}

extern "C" int dispatch_nonlocal_call(CPUState* ctx, uint32_t target, uint32_t return_pc, uint32_t* next_pc_out)
{
    if (!ctx || !next_pc_out) return 1;
    ctx->pc = 0;
    const int saved_phase = g_exec_phase;
    g_exec_phase = 3;
    if (psx_bios_active && psx_bios_active->call) psx_bios_active->call(ctx, target, return_pc);
    g_exec_phase = saved_phase;

    if (g_psx_call_bail) {
        g_nl_exit_code = kNlExitBail;
        return 1;
    }
    if (ctx->pc != 0) {
        g_nl_exit_code = kNlExitRedirect;
        return 1;
    }
    g_nl_exit_code = kNlExitReturned;
    ctx->pc = return_pc;
    if (resume_checked(ctx, return_pc)) return 1;
    ctx->pc = 0;
    *next_pc_out = return_pc;
    return 0;
}

// ---- call/return trace ----

extern "C" int callret_begin(CPUState* ctx, uint32_t pc, uint32_t target)
{
    if (!ctx || !(g_callret_lo <= pc && pc < g_callret_hi)) return -1;
    const int index = static_cast<int>(g_callret_seq % kPsxCallretRingSize);
    ++g_callret_seq;
    PsxCallretEntry& e = g_callret_ring[index];
    e = PsxCallretEntry{};
    e.cycle = psx_current_time();
    e.frame = static_cast<uint32_t>(s_frame_count);
    e.jalr_pc = pc;
    e.target = target;
    e.sp = ctx->gpr[29];
    e.r31 = ctx->gpr[31];
    e.r16 = ctx->gpr[16];
    e.r19 = ctx->gpr[19];
    e.static_hits = static_cast<uint32_t>(g_dispatch_static_hits);
    e.blocks_run = static_cast<uint32_t>(g_dirty_ram_blocks_run);
    e.exception_entries = static_cast<uint32_t>(exception_entries_total);
    return index;
}

extern "C" void callret_end(int index, CPUState* ctx, uint32_t exit_code)
{
    if (index < 0 || index >= static_cast<int>(kPsxCallretRingSize) || !ctx) return;
    PsxCallretEntry& e = g_callret_ring[index];
    e.exit_code = exit_code;
    e.after_pc = ctx->pc;
    e.after_r31 = ctx->gpr[31];
    e.after_sp = ctx->gpr[29];
    e.after_r16 = ctx->gpr[16];
    e.after_r19 = ctx->gpr[19];
    e.after_r2 = ctx->gpr[2];
    e.after_bail = static_cast<uint32_t>(g_psx_call_bail);
    e.after_rfe_pending = static_cast<uint32_t>(g_rfe_escape_pending);
    e.after_escape_reason = static_cast<uint32_t>(g_exc_escape_reason);
    e.after_in_exception = in_exception;
    e.static_hits = static_cast<uint32_t>(g_dispatch_static_hits) - e.static_hits;
    e.blocks_run = static_cast<uint32_t>(g_dirty_ram_blocks_run) - e.blocks_run;
    e.exception_entries = static_cast<uint32_t>(exception_entries_total) - e.exception_entries;
    e.current_func = g_debug_current_func_addr;
}
