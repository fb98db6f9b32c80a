// Idle-loop skipping at the interrupt check point. The detector watches one
// address at a time; a skip charges the skipped cycles through the advance
// rule, which services the devices and so raises the interrupt the loop
// waits for. A counting loop's register is lowered by the iterations skipped
// but never to 0, so the loop still ends on its own. Nothing is skipped while
// a replay, a netplay session or the determinism self-check runs.
#include "runtime/core/timing/idle_skip.h"

#include <algorithm>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/interp/call_contract.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/mmio.h"
#include "runtime/core/state_services.h"
#include "runtime/core/timing/timers.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/sio.h"

extern "C" {
int g_idle_skip_enabled = -1;
uint64_t g_idle_skip_count = 0;
uint64_t g_idle_skip_cycles = 0;
uint32_t g_idle_skip_last_pc = 0;
uint32_t g_idle_skip_last_quantum = 0;
uint32_t s_idle_pc = 0;
uint8_t s_idle_have_snap = 0;
uint32_t s_idle_quantum = 0;
int s_idle_progress_reg = -2;
uint32_t s_idle_streak = 0;
uint64_t s_idle_last_cycle = 0;
}

namespace {

constexpr int kNoPattern = -2;
constexpr int kNoRegister = -1;
constexpr uint32_t kStreakCap = 999999u;

uint32_t s_idle_gpr[32];
uint32_t s_idle_hi = 0, s_idle_lo = 0;
uint64_t s_idle_last_stores = 0;
uint64_t s_idle_last_mmio = 0;
int s_idle_progress_delta = 0;

void forget(void)
{
    s_idle_pc = 0;
    s_idle_streak = 0;
    s_idle_have_snap = 0;
}

void take_snapshot(const CPUState* ctx)
{
    std::memcpy(s_idle_gpr, ctx->gpr, sizeof s_idle_gpr);
    s_idle_hi = ctx->hi;
    s_idle_lo = ctx->lo;
    s_idle_have_snap = 1;
}

void note_observation(void)
{
    s_idle_last_cycle = psx_cycle_count;
    s_idle_last_stores = g_guest_store_count;
    s_idle_last_mmio = g_mmio_access_count;
}

void clear_pattern(void)
{
    s_idle_streak = 0;
    s_idle_quantum = 0;
    s_idle_progress_reg = kNoPattern;
    s_idle_progress_delta = 0;
}

bool feature_on(void)
{
    // Undecided at the first use: only a "1..." value turns it on.
    if (g_idle_skip_enabled < 0) g_idle_skip_enabled = psx_env_word(psx_env_text("PSX_IDLE_SKIP")) == kPsxEnvOn ? 1 : 0;
    return g_idle_skip_enabled > 0;
}

// Iteration class: -1 nothing changed, r register r went down by one, -2 else.
int classify(const CPUState* ctx, int* delta)
{
    *delta = 0;
    if (ctx->hi != s_idle_hi || ctx->lo != s_idle_lo) return kNoPattern;
    int changed = kNoRegister;
    for (int r = 1; r < 32; ++r) {
        if (ctx->gpr[r] == s_idle_gpr[r]) continue;
        if (changed != kNoRegister) return kNoPattern;
        changed = r;
    }
    if (changed == kNoRegister) return kNoRegister;
    if (ctx->gpr[changed] - s_idle_gpr[changed] != 0xFFFFFFFFu) return kNoPattern;
    *delta = -1;
    return changed;
}

// Cycles to the next interrupt the guest can take, at least 1: every source
// against I_MASK, the vertical blank too.
uint32_t interrupt_horizon(void)
{
    const uint32_t m = i_mask;
    uint32_t h = UINT32_MAX;
    if (m & 1u) h = cycles_since_vblank >= kPsxCyclesPerFrame ? 0 : kPsxCyclesPerFrame - cycles_since_vblank;
    h = std::min(h, timers_cycles_to_irq(m));
    h = std::min(h, cdrom_cycles_to_irq(m));
    h = std::min(h, dma_cycles_to_deliverable_irq(m));
    h = std::min(h, sio_cycles_to_irq(m));
    return std::max(h, 1u);
}

} // namespace

extern "C" void psx_idle_note_check(CPUState* ctx, uint32_t pc)
{
    // 1.
    if (g_ls_replay_active || psx_netplay_session_live() || psx_selfcheck_phase() != 0 || !feature_on() ||
        g_idle_note_suppress) {
        return;
    }
    // 2.
    if (pc == 0 || in_exception || g_psx_call_bail || g_precise_mode || g_ls_mode != 0) {
        forget();
        return;
    }
    // 3.
    const uint64_t now = psx_cycle_count;
    const bool counts_match = g_guest_store_count == s_idle_last_stores && g_mmio_access_count == s_idle_last_mmio;
    if (!(pc == s_idle_pc && s_idle_have_snap && counts_match)) {
        if (pc == s_idle_pc && counts_match && !s_idle_have_snap) {
            take_snapshot(ctx);
        } else {
            s_idle_pc = pc;
            s_idle_have_snap = 0;
        }
        clear_pattern();
        note_observation();
        return;
    }
    // 4-5.
    int delta = 0;
    const int reg = classify(ctx, &delta);
    const uint32_t quantum = static_cast<uint32_t>(now - s_idle_last_cycle);
    bool skip = false;
    if (reg == kNoPattern || quantum < 1 || quantum > kIdleQuantumMax) {
        clear_pattern();
    } else if (quantum == s_idle_quantum && reg == s_idle_progress_reg && delta == s_idle_progress_delta) {
        if (s_idle_streak > kStreakCap) {
            skip = true;
        } else {
            skip = s_idle_streak++ >= kIdleStreakToSkip;
        }
    } else {
        s_idle_quantum = quantum;
        s_idle_progress_reg = reg;
        s_idle_progress_delta = delta;
        s_idle_streak = 1;
    }
    // 6-7.
    take_snapshot(ctx);
    note_observation();
    if (!skip) return;
    // 8-10. The devices' horizons are only as fresh as their last service
    // step, up to 16,384 cycles old: bring them to now, or the skip could
    // run past the interrupt it waits for.
    psx_devices_service_to_now();
    const uint32_t h = interrupt_horizon();
    if (h <= quantum) return;
    const uint64_t n = (uint64_t(h) + quantum - 1) / quantum;
    uint64_t cycles;
    if (reg >= 1) {
        const uint32_t v = ctx->gpr[reg];
        const uint64_t available = v ? v - 1u : 0u;
        const uint64_t m = std::min(n, available);
        if (m == 0) return;
        cycles = uint64_t(quantum) * m;
        if (cycles > kIdleSkipMax) return;
        ctx->gpr[reg] = v - static_cast<uint32_t>(m);
    } else {
        cycles = uint64_t(quantum) * n;
        if (cycles > kIdleSkipMax) return;
    }
    // 11-12.
    ++g_idle_skip_count;
    g_idle_skip_cycles += cycles;
    g_idle_skip_last_pc = pc;
    g_idle_skip_last_quantum = quantum;
    psx_advance_cycles(static_cast<uint32_t>(cycles));
    s_idle_streak = 0;
    take_snapshot(ctx);
    note_observation();
}

extern "C" void psx_idle_detector_reset(void)
{
    forget();
    clear_pattern();
    s_idle_last_cycle = psx_cycle_count;
}
