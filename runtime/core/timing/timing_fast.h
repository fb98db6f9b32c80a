// The timing steps the interpreter runs for almost every instruction, inline:
// the cycle charges (the batched charge and the advance rule), the RAM load
// forms and the multiply/divide unit's bookkeeping. timing.cpp builds its
// exported forms from the same functions, so that there is one definition of
// each. Every step takes its common case here, with time running plainly (no
// conservative stepping, replay, device service under way, compiled block's
// accumulator or deferral); anything else goes to the out-of-line functions
// of clock.cpp and timing.cpp, which stay the reference.
//
// The charges are written against a clock view: PsxGlobalClock reads and
// writes the clock's globals, while the interpreter's straight-line runs keep
// a copy of them in locals (RunState in interpreter.cpp) and put it back
// before anything outside the interpreter runs. A view offers clock(),
// batch(), limit(), next_service() and their setters, plain() (the common
// case above holds), service() (the device service step, run once the clock
// holds every charged cycle) and out_of_line(f), which runs f on the globals.
// Internal to the execution core.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/timing/timing.h"

enum : uint32_t {
    kPsxRamWait = 3,
    kPsxRamLoadCost = kPsxRamWait + 2, // wait plus the slow path's extra 2
    kPsxNoLoadBit = 0x20,              // interlock_last bit 5: the preceding step installed no load
    kPsxBatchLimitMax = 64,
};

// Time runs plainly: the inline charges apply.
static inline bool psx_time_is_plain(void)
{
    return (g_event_step_conservative | g_ls_replay_active | psx_in_device_service) == 0 && !g_psx_cyc_local_acc &&
           g_psx_cyc_bb_defer < 1;
}

struct PsxGlobalClock {
    static bool plain() { return psx_time_is_plain(); }
    static uint64_t clock() { return psx_cycle_count; }
    static void set_clock(uint64_t v) { psx_cycle_count = v; }
    static uint32_t batch() { return g_psx_cyc_batch; }
    static void set_batch(uint32_t v) { g_psx_cyc_batch = v; }
    static uint32_t limit() { return g_psx_cyc_batch_limit; }
    static void set_limit(uint32_t v) { g_psx_cyc_batch_limit = v; }
    static uint64_t next_service() { return psx_next_service_cycle; }
    static void service() { psx_devices_service_to_now(); }
    template <typename F> static void out_of_line(F&& f) { f(); }
};

// Adds n to the clock and services the devices when the service point is
// due (plain time).
template <class C>
[[gnu::always_inline]] static inline void psx_view_add_and_service(C& c, uint32_t n)
{
    c.set_clock(c.clock() + n);
    const uint64_t next = c.next_service();
    if (next == 0 || c.clock() >= next) c.service();
}

// The advance rule (psx_advance_cycles): fold the batch and add n at once.
template <class C>
[[gnu::always_inline]] static inline void psx_view_advance(C& c, uint32_t n)
{
    if (!c.plain()) [[unlikely]] {
        c.out_of_line([n] { psx_advance_cycles(n); });
        return;
    }
    const uint32_t b = c.batch();
    if (b != 0) {
        c.set_batch(0);
        c.set_limit(0);
        const uint32_t sum = b + n;
        if (sum < b) [[unlikely]] {
            psx_view_add_and_service(c, b);
            if (!c.plain()) {
                c.out_of_line([n] { psx_advance_cycles(n); });
                return;
            }
        } else {
            n = sum;
        }
    } else if (n == 0) {
        return;
    }
    psx_view_add_and_service(c, n);
}

// The batched charge (psx_cyc_charge): small charges collect in the batch
// below a limit that keeps it from passing the service point.
template <class C>
[[gnu::always_inline]] static inline void psx_view_charge(C& c, uint32_t n)
{
    const uint32_t b = c.batch();
    const uint32_t s = b + n;
    if (!c.plain() || s < b) [[unlikely]] {
        c.out_of_line([n] { psx_cyc_charge(n); });
        return;
    }
    if (b == 0) {
        const uint64_t clock = c.clock(), next = c.next_service();
        const uint32_t limit =
            next > clock ? (next - clock < kPsxBatchLimitMax ? static_cast<uint32_t>(next - clock) : kPsxBatchLimitMax)
                         : 1u;
        c.set_limit(limit);
        if (s < limit) {
            c.set_batch(s);
        } else {
            psx_view_add_and_service(c, n);
        }
        return;
    }
    if (s < c.limit()) {
        c.set_batch(s);
    } else {
        c.set_batch(0);
        c.set_limit(0);
        psx_view_add_and_service(c, s);
    }
}

// PSX_LOAD_DELAY as the load forms test it (read on first use).
static inline bool psx_load_delay_on(void)
{
    const int v = g_psx_load_delay;
    return v >= 0 ? v != 0 : psx_env_switch_read(&g_psx_load_delay, "PSX_LOAD_DELAY", 1, 1) != 0;
}

// Interlock steps 1 and 2 for a load: its own cycle overlaps a pending credit
// or is charged through the batch.
template <class C>
[[gnu::always_inline]] static inline void psx_interlock_absorb_cycle(C& c, CPUState* ctx)
{
    uint8_t& credit = ctx->interlock_countdown[ctx->interlock_reg];
    if (credit != 0) {
        --credit;
    } else {
        psx_view_charge(c, 1);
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
template <bool Batched, class C>
[[gnu::always_inline]] static inline void psx_ram_load_finish(C& c, CPUState* ctx, uint32_t dst)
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
        psx_view_charge(c, cost);
    } else {
        ctx->pending_load_reg = kPsxNoRegister; // as the slow form leaves it while it charges
        psx_view_advance(c, cost);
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

// Before MFHI or MFLO: the rest of the unit's latency, less a one-cycle wait
// that hides in the issue slot; the wait also uses up the running load
// credit.
template <class C>
[[gnu::always_inline]] static inline void psx_view_muldiv_stall(C& c, CPUState* ctx)
{
    const uint64_t busy = ctx->muldiv_busy_until, now = c.clock();
    if (busy <= now) return;
    if (busy == now + 1) {
        ctx->muldiv_busy_until = busy - 1;
        return;
    }
    const uint64_t wait = busy - now;
    uint8_t& credit = ctx->interlock_countdown[ctx->interlock_reg];
    credit = wait >= credit ? 0 : static_cast<uint8_t>(credit - wait);
    psx_view_advance(c, static_cast<uint32_t>(wait));
}

static inline uint32_t psx_mult_latency_signed(int32_t operand)
{
    const uint32_t magnitude = static_cast<uint32_t>(operand) ^ static_cast<uint32_t>(operand >> 31);
    return PSX_MULT_TAB24[__builtin_clz(magnitude | 0x400u)];
}

static inline uint32_t psx_mult_latency_unsigned(uint32_t operand)
{
    return PSX_MULT_TAB24[__builtin_clz(operand | 0x400u)];
}
