// The timing steps the interpreter runs for almost every instruction, inline:
// the cycle charge through the batch, the RAM load forms and the
// multiply/divide unit's bookkeeping. timing.cpp builds its exported forms
// from the same functions, so that there is one definition of each; each
// takes its common case here and leaves everything else (conservative or
// replayed time, a compiled block's accumulator, a service falling due, the
// environment switches not read yet) to the out-of-line functions of
// clock.cpp and timing.cpp. Internal to the execution core.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/timing.h"

extern "C" {
// PSX_POLL_PROOF's cycles once read; -1 until then.
extern int g_psx_poll_proof;
}

enum : uint32_t {
    kPsxRamWait = 3,
    kPsxRamLoadCost = kPsxRamWait + 2, // wait plus the slow path's extra 2
    kPsxNoLoadBit = 0x20,              // interlock_last bit 5: the preceding step installed no load
};

// psx_cyc_charge in the usual case: time running normally, no device service
// under way, no compiled block's accumulator or deferral, no overflow.
static inline void psx_cyc_charge_inline(uint32_t n)
{
    if ((g_event_step_conservative | g_ls_replay_active | psx_in_device_service) != 0 || g_psx_cyc_local_acc ||
        g_psx_cyc_bb_defer >= 1) [[unlikely]] {
        psx_cyc_charge(n);
        return;
    }
    const uint32_t b = g_psx_cyc_batch;
    const uint32_t s = b + n;
    if (s < b) [[unlikely]] {
        psx_cyc_charge(n);
        return;
    }
    if (b == 0) {
        // The limit keeps a batch from ever passing the service point.
        const uint64_t clock = psx_cycle_count, next = psx_next_service_cycle;
        const uint32_t limit = next > clock ? (next - clock < 64 ? static_cast<uint32_t>(next - clock) : 64u) : 1u;
        g_psx_cyc_batch_limit = limit;
        if (s < limit) {
            g_psx_cyc_batch = s;
        } else {
            psx_cycles_add_and_service(n);
        }
        return;
    }
    if (s < g_psx_cyc_batch_limit) {
        g_psx_cyc_batch = s;
    } else {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_cycles_add_and_service(s);
    }
}

// PSX_LOAD_DELAY as the load forms test it (read on first use).
static inline bool psx_load_delay_on(void)
{
    const int v = g_psx_load_delay;
    return v >= 0 ? v != 0 : psx_env_switch_read(&g_psx_load_delay, "PSX_LOAD_DELAY", 1, 1) != 0;
}

// Interlock steps 1 and 2 for one instruction: its cycle overlaps a pending
// credit or is charged through the batch.
static inline void psx_interlock_absorb_cycle(CPUState* ctx)
{
    uint8_t& credit = ctx->interlock_countdown[ctx->interlock_reg];
    if (credit != 0) {
        --credit;
    } else {
        psx_cyc_charge_inline(1);
    }
}

// Every register the instruction reads ends its own credit; r0 never
// carries a load.
static inline void psx_interlock_end_credits(CPUState* ctx, uint32_t src_mask)
{
    src_mask &= ~1u;
    while (src_mask) {
        ctx->interlock_countdown[__builtin_ctz(src_mask)] = 0;
        src_mask &= src_mask - 1;
    }
}

// A RAM load after its instruction's own cycle: the previous load's credit
// is installed (in slot 0 when both load the same register, where it is
// lost) and this load's overlap ends it at once; the load's wait is charged
// and its own credit left pending. `Batched` charges the wait through the
// batch (the fast forms); otherwise with the advance rule, as the region
// access of the slow forms does.
template <bool Batched>
static inline void psx_ram_load_finish(CPUState* ctx, uint32_t dst)
{
    const uint32_t pending = ctx->pending_load_reg;
    const uint32_t t = pending == dst ? 0u : pending;
    ctx->interlock_countdown[t] = static_cast<uint8_t>(ctx->pending_load_cycles);
    ctx->interlock_last = static_cast<uint8_t>(t);
    ctx->interlock_countdown[(t & 0x1F) | ctx->interlock_reg] = 0;
    ctx->interlock_reg = 0;
    ctx->pending_load_cycles = kPsxRamLoadCost;
    const uint32_t cost = kPsxRamLoadCost + ((t & kPsxNoLoadBit) ? 2u : 0u);
    if constexpr (Batched) {
        psx_cyc_charge_inline(cost);
    } else {
        ctx->pending_load_reg = kPsxNoRegister; // as the slow form leaves it while it charges
        psx_advance_cycles(cost);
    }
    ctx->pending_load_reg = static_cast<uint8_t>(dst);
}

// Where the fast load forms read RAM directly: no load/store trace, no
// data-shard recorder, and an address in RAM or its mirrors below KSEG2.
static inline bool psx_fast_load_applies(uint32_t address)
{
    return g_ls_mode == 0 && (address & 0x1F800000u) == 0 && address < 0xC0000000u && g_ds_recording == 0;
}

static inline uint32_t psx_ram_word_at(uint32_t address)
{
    uint32_t v;
    std::memcpy(&v, g_psx_ram + (address & (kPsxRamSize - 1) & ~3u), 4);
    return v;
}

static inline uint16_t psx_ram_half_at(uint32_t address)
{
    uint16_t v;
    std::memcpy(&v, g_psx_ram + (address & (kPsxRamSize - 1) & ~1u), 2);
    return v;
}

// ---- multiply/divide ----

static inline uint32_t psx_mult_latency_signed(int32_t operand)
{
    const uint32_t magnitude = static_cast<uint32_t>(operand) ^ static_cast<uint32_t>(operand >> 31);
    return PSX_MULT_TAB24[__builtin_clz(magnitude | 0x400u)];
}

static inline uint32_t psx_mult_latency_unsigned(uint32_t operand)
{
    return PSX_MULT_TAB24[__builtin_clz(operand | 0x400u)];
}

static inline void psx_muldiv_busy_for(CPUState* ctx, uint32_t latency)
{
    ctx->muldiv_busy_until = psx_cycle_count + latency;
}
