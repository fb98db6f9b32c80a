// Precise block slicing. Compiled code charges a whole basic block's cycles
// at once, so an interrupt that falls due inside the block would be taken
// late. With slicing on, compiled code asks before a block; when a device
// event falls inside the block's budget (or an interrupt is already
// deliverable), the block is interpreted instruction by instruction with an
// interrupt check before and after each one, and compiled code continues at
// the address the slice reports. Blocks outside RAM are never sliced: the
// interpreter fetches from RAM only. The interrupt check may leave by a long
// jump, so nothing here has a destructor.
#include <cstdlib>

#include "runtime/core/bus.h"
#include "runtime/core/interp/call_contract.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interp/interpreter.h"
#include "runtime/core/timing/irq.h"

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kRamMask = 0x1FFFFCu;
constexpr uint32_t kPumpSlice = 7;

int s_precise_always = -1;
int64_t s_precise_margin = -1;

bool precise_always(void)
{
    return psx_env_switch(&s_precise_always, "PSX_PRECISE_ALWAYS", 0, 0) != 0;
}

uint32_t precise_margin(void)
{
    if (s_precise_margin < 0) {
        const char* v = psx_env_text("PSX_PRECISE_MARGIN");
        const long long n = v ? std::strtoll(v, nullptr, 10) : 0;
        s_precise_margin = n > 0 ? (n > 0xFFFFFFFFll ? 0xFFFFFFFFll : n) : 0;
    }
    return static_cast<uint32_t>(s_precise_margin);
}

bool slicing_on(void)
{
    return psx_env_switch(&g_psx_precise_slice, "PSX_PRECISE_SLICE", 0, 0) > 0;
}

// Deliverable means the check point would deliver now. During the cooldown
// after a handler it refuses, so counting the interrupt as deliverable then
// would end every slice at its first address with nothing run and no time
// added, and a caller that asks again would never leave the cooldown.
bool irq_deliverable(const CPUState* ctx)
{
    const uint32_t sr = ctx->cop0[kCop0Sr];
    const uint32_t sw = sr & ctx->cop0[kCop0Cause] & kSrSwMask;
    return ((i_stat & i_mask) | sw) != 0 && (sr & kSrIEc) && in_exception == 0 && ((sr & kSrIm2) | sw) != 0 &&
           !psx_interrupt_cooldown_active();
}

// Takes the deliverable interrupt with at as the interrupted address and
// returns where the slice exits: the pc field, or at when it stayed 0.
uint32_t take_interrupt(CPUState* ctx, uint32_t at)
{
    g_slice_last_committed = at;
    g_slice_last_istat = i_stat;
    g_slice_last_imask = i_mask;
    g_slice_last_sr = ctx->cop0[kCop0Sr];
    const uint32_t saved_resume = g_dirty_safe_resume_pc;
    const uint32_t saved_site = g_cosim_dirty_pump_site;
    ctx->pc = at;
    g_dirty_safe_resume_pc = at;
    g_cosim_dirty_pump_site = kPumpSlice;
    s_last_dirty_irq_pump_insns = g_dirty_ram_insns_run;
    psx_interp_pending_load_land(ctx);
    psx_check_interrupts(ctx);
    g_dirty_safe_resume_pc = saved_resume;
    g_cosim_dirty_pump_site = saved_site;
    if (ctx->pc == 0) {
        ctx->pc = at;
        ++g_async_rfe_fire_count;
    }
    ++g_slice_irq_taken;
    return ctx->pc;
}

} // namespace

extern "C" {

int g_psx_precise_slice = -1;
int g_precise_mode = 0;
uint64_t g_slice_fired = 0;
uint64_t g_slice_irq_taken = 0;
uint32_t g_slice_entry_deliverable = 0;
uint32_t g_slice_last_block = 0;
uint32_t g_slice_last_first_pc = 0;
uint32_t g_slice_last_first_insn = 0;
uint32_t g_slice_last_committed = 0;
uint32_t g_slice_last_istat = 0;
uint32_t g_slice_last_imask = 0;
uint32_t g_slice_last_sr = 0;
uint32_t g_slice_exit_pc = 0;
uint32_t g_slice_exit_reason = kSliceExitNone;
uint32_t g_slice_exit_iter = 0;
uint32_t g_slice_exit_dispatchable = 0;
uint32_t g_slice_exit_dirty = 0;
uint32_t g_slice_exit_in_text = 0;
uint32_t g_slice_exit_want = 0;

void psx_slice_switches_reset(void)
{
    s_precise_always = -1;
    s_precise_margin = -1;
}

int psx_slice_block_impl(CPUState* ctx, uint32_t block_pc, uint32_t budget, int force)
{
    if (!ctx || !slicing_on() || g_precise_mode || in_exception) return 0;
    const uint32_t block_phys = block_pc & kPhysMask;
    if (block_phys >= kPsxRamSize || (block_pc & 3u) != 0) return 0;

    const bool deliverable = irq_deliverable(ctx);
    if (!deliverable && !precise_always() && !force) {
        const uint64_t limit = static_cast<uint64_t>(budget) + precise_margin();
        const uint32_t window = limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(limit);
        if (cycles_to_next_event() > window) return 0; // no event falls inside the block
    }

    g_slice_entry_deliverable = deliverable ? 1 : 0;
    ++g_slice_fired;
    ctx->pc = block_pc;
    const int saved_precise = g_precise_mode;
    const int saved_active = g_dirty_interp_active;
    const int saved_phase = g_exec_phase;
    g_precise_mode = 1;
    g_dirty_interp_active = 1;
    g_exec_phase = 1;
    g_slice_last_block = block_pc;
    g_slice_last_first_pc = block_pc;
    g_slice_last_first_insn = fetch_word(block_phys & kRamMask);
    g_slice_exit_pc = 0;
    g_slice_exit_reason = kSliceExitNone;
    g_slice_exit_iter = 0;
    g_slice_exit_dispatchable = 0;
    g_slice_exit_dirty = dirty_ram_is_dirty(block_phys) ? 1 : 0;
    g_slice_exit_in_text = 0;
    g_slice_exit_want = 0;

    uint32_t cur = block_pc;
    uint32_t exit_pc = block_pc;
    uint32_t reason = kSliceExitNone;
    uint32_t want = 0;
    uint32_t iter = 0;
    for (; iter < kSliceStepLimit; ++iter) {
        if (irq_deliverable(ctx)) {
            exit_pc = take_interrupt(ctx, cur);
            reason = kSliceExitLeft;
            want = 1;
            break;
        }
        g_unsupported_seen = 0;
        uint32_t next = 0;
        const uint32_t result = exec_one_fetched(ctx, cur, fetch_word(cur & kRamMask), &next);
        ++g_dirty_ram_insns_run;
        if (g_unsupported_seen) {
            // The pc field still holds the refused instruction (or, for a
            // refused delay slot, the branch's target).
            exit_pc = ctx->pc;
            reason = kSliceExitRefused;
            break;
        }
        const uint32_t after = result ? ctx->pc : next;
        if (irq_deliverable(ctx)) {
            exit_pc = take_interrupt(ctx, after);
            reason = kSliceExitLeft;
            want = 1;
            break;
        }
        ctx->pc = after;
        if (g_psx_call_bail) {
            exit_pc = after;
            reason = kSliceExitBail;
            break;
        }
        if (result) {
            exit_pc = after;
            reason = kSliceExitLeft;
            want = 1;
            break;
        }
        cur = after;
    }
    if (reason == kSliceExitNone) {
        exit_pc = cur;
        reason = kSliceExitStepLimit;
    }

    psx_interp_pending_load_land(ctx);
    ctx->pc = exit_pc;
    g_slice_exit_pc = exit_pc;
    g_slice_exit_reason = reason;
    g_slice_exit_iter = iter;
    g_slice_exit_dispatchable = 1;
    g_slice_exit_dirty = dirty_ram_is_dirty(exit_pc & kPhysMask) ? 1 : 0;
    g_slice_exit_want = want;
    g_precise_mode = saved_precise;
    g_dirty_interp_active = saved_active;
    g_exec_phase = saved_phase;
    return 1;
}

} // extern "C"
