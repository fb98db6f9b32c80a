// Wait states, the load-delay interlock, and the multiply/divide, GTE and
// instruction-cache latency models. Every load form is built from two steps:
// the interlock step (absorb or charge this instruction's cycle, end the
// credits of the registers it reads, install the previous load's credit) and
// the region access (charge the wait states, leave this load's credit pending).
// The interpreter's fast forms inline the same arithmetic for RAM so that a
// RAM load stays a few byte operations and one batched charge; the two must
// agree byte for byte, which the tests check on random sequences. The GTE's
// per-command latencies and the interpreter's own cycle charge are not here.
#include "runtime/core/timing/timing.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/pst_cursor.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/core/timing/timing_fast.h"
#include "runtime/devices/devices.h"

extern "C" {

int g_psx_load_delay = -1;
int g_psx_icache_active = -1;
int g_psx_poll_proof = -1;
uint32_t g_psx_icache_tv[kPsxIcacheWords];

// 0-11 leading zeros: 14 cycles, 12-20: 10, 21-23: 7. Operands are ORed with
// 0x400 before counting, so entries 22-31 are never reached.
const uint8_t PSX_MULT_TAB24[32] = {
    14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, // 0-11
    10, 10, 10, 10, 10, 10, 10, 10, 10,             // 12-20
    7,  7,  7,                                      // 21-23
    0,  0,  0,  0,  0,  0,  0,  0,                  // 24-31
};

} // extern "C"

static_assert(sizeof(PSX_MULT_TAB24) == 32);

// ---- switches ----

// Switches are read once; -1 means not read yet.
static int s_mmio_wait = -1;
static int s_icache_env = -1;

// PSX_LOAD_DELAY, PSX_MMIO_WAIT and PSX_ICACHE default on.
static int load_delay_on(void)
{
    return psx_load_delay_on();
}

static int mmio_wait_on(void)
{
    return psx_env_switch(&s_mmio_wait, "PSX_MMIO_WAIT", 1, 1);
}

static uint32_t poll_proof_cycles(void)
{
    if (g_psx_poll_proof < 0) {
        const int n = static_cast<int>(psx_env_number("PSX_POLL_PROOF", 0));
        g_psx_poll_proof = n > 0 ? n : 0;
    }
    return static_cast<uint32_t>(g_psx_poll_proof);
}

static int icache_on(void)
{
    if (g_psx_icache_active < 0) g_psx_icache_active = psx_env_switch(&s_icache_env, "PSX_ICACHE", 1, 1);
    return g_psx_icache_active > 0;
}

// ---- wait states ----

struct WaitRange {
    uint32_t lo, hi; // inclusive physical range
    uint8_t word, half, byte;
};

// Device registers by physical address; the first match wins. The CD-ROM
// charges 6 per byte of the access, the SPU a flat 16 below a word.
static constexpr WaitRange kDeviceWaits[] = {
    {0x1F801C00u, 0x1F801FFFu, 36, 16, 16}, // SPU
    {0x1F801800u, 0x1F80180Fu, 24, 12, 6},  // CD-ROM
    {0x1F801000u, 0x1F801023u, 1, 1, 1},    // memory control
    {0x1F801040u, 0x1F80105Fu, 1, 1, 1},    // serial ports
    {0x1F801070u, 0x1F801077u, 1, 1, 1},    // interrupt controller
    {0x1F801080u, 0x1F8010FFu, 1, 1, 1},    // DMA
    {0x1F801100u, 0x1F80113Fu, 1, 1, 1},    // root counters
    {0x1F801810u, 0x1F801817u, 1, 1, 1},    // GPU
    {0x1F801820u, 0x1F801827u, 1, 1, 1},    // MDEC
};

enum : uint32_t {
    kRamWait = kPsxRamWait,
    kNoLoadBit = kPsxNoLoadBit,
    kNotALoad = 0xFFFFFFFFu, // interlock step of a non-load: no target to compare
};

extern "C" uint32_t psx_cyc_wait_states(uint32_t paddr, uint32_t size)
{
    if (paddr <= 0x007FFFFFu) return kRamWait;
    if (paddr < 0x1F801000u || paddr > 0x1F802FFFu) return 0; // BIOS, expansion, above
    if (!mmio_wait_on()) return 0;
    for (const WaitRange& r : kDeviceWaits) {
        if (paddr >= r.lo && paddr <= r.hi) return size >= 4 ? r.word : size == 2 ? r.half : r.byte;
    }
    return 0;
}

// ---- interlock ----

// Steps 1 and 2: this instruction's cycle overlaps a pending credit or is
// charged; every register it reads ends its own credit.
static inline void interlock_absorb_and_read(CPUState* ctx, uint32_t src_mask)
{
    uint8_t& credit = ctx->interlock_countdown[ctx->interlock_reg];
    if (credit != 0) {
        --credit;
    } else {
        psx_cyc_charge(1);
    }
    psx_interlock_end_credits(ctx, src_mask);
}

// The register whose credit this step installs: the pending load's, except
// that a load into the same register puts it in slot 0, where it is lost.
static inline uint32_t interlock_install_target(const CPUState* ctx, uint32_t dst)
{
    const uint32_t t = ctx->pending_load_reg;
    return t == dst ? 0u : t;
}

static void interlock_step(CPUState* ctx, uint32_t dst, uint32_t src_mask)
{
    interlock_absorb_and_read(ctx, src_mask);
    const uint32_t t = interlock_install_target(ctx, dst);
    ctx->interlock_countdown[t] = static_cast<uint8_t>(ctx->pending_load_cycles);
    ctx->interlock_last = static_cast<uint8_t>(t);
    ctx->interlock_reg |= static_cast<uint8_t>(t & 0x1F);
    ctx->pending_load_reg = kPsxNoRegister;
}

extern "C" void psx_cyc_interlock_step(CPUState* ctx, uint32_t src_mask)
{
    interlock_step(ctx, kNotALoad, src_mask);
}

static inline uint32_t after_non_load_extra(const CPUState* ctx)
{
    return (ctx->interlock_last & kNoLoadBit) ? 2u : 0u;
}

extern "C" void psx_cyc_readmem(CPUState* ctx, uint32_t paddr, uint32_t size, uint32_t extra, uint32_t dst)
{
    // A new load ends any overlap still running.
    ctx->interlock_countdown[ctx->interlock_reg] = 0;
    ctx->interlock_reg = 0;

    if ((paddr & 0xFFFFFC00u) == 0x1F800000u) { // scratchpad: no wait, no credit
        ctx->pending_load_cycles = 0;
        ctx->pending_load_reg = static_cast<uint8_t>(dst);
        return;
    }
    const uint32_t wait = psx_cyc_wait_states(paddr, size) + extra;
    ctx->pending_load_cycles = wait;
    psx_advance_cycles(wait + after_non_load_extra(ctx));
    ctx->pending_load_reg = static_cast<uint8_t>(dst);

    if (paddr > 0x007FFFFFu || g_ls_replay_active) return;
    const uint32_t n = poll_proof_cycles();
    if (n == 0) return;
    const uint64_t after = psx_cycle_count + n;
    if (!g_event_step_conservative && g_psx_cycle_fast_limit != 0 && after >= psx_cycle_count &&
        after <= g_psx_cycle_fast_limit) {
        psx_cycle_count = after;
    } else {
        psx_advance_cycles(n);
    }
}

extern "C" void psx_cyc_load_timing(CPUState* ctx, uint32_t address, uint32_t size, uint32_t dst, uint32_t src_mask)
{
    if (!load_delay_on()) return;
    interlock_step(ctx, dst, src_mask);
    psx_cyc_readmem(ctx, address & 0x1FFFFFFFu, size, 2, dst);
}

// ---- load forms ----

// RAM may be read directly only when no trace, recorder, watch or DMA needs
// to see the access, and the address lies in RAM or its mirrors below KSEG2.
static inline int ram_direct_ok(uint32_t address)
{
    return !g_ls_replay_active && g_ls_mode == 0 && (address & 0x1F800000u) == 0 && address <= 0xBFFFFFFFu &&
           g_ds_recording == 0 && g_ram_read_watch_active == 0 && g_dma_exec_depth <= 0;
}

extern "C" uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t address, uint32_t dst, uint32_t src_mask)
{
    psx_cyc_load_timing(ctx, address, 4, dst, src_mask);
    return psx_read_word(address);
}

extern "C" uint16_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t address, uint32_t dst, uint32_t src_mask)
{
    psx_cyc_load_timing(ctx, address, 2, dst, src_mask);
    return psx_read_half(address);
}

extern "C" uint8_t psx_cyc_load_byte(CPUState* ctx, uint32_t address, uint32_t dst, uint32_t src_mask)
{
    psx_cyc_load_timing(ctx, address, 1, dst, src_mask);
    if (ram_direct_ok(address)) return ram[address & (kPsxRamSize - 1)];
    return psx_read_byte(address);
}

extern "C" uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t address)
{
    psx_cyc_readmem(ctx, address & 0x1FFFFFFFu, 4, 1, kPsxNoRegister);
    const uint32_t off = address & (kPsxRamSize - 1);
    if (ram_direct_ok(address) && off <= kPsxRamSize - 4) {
        uint32_t v;
        std::memcpy(&v, ram + off, 4);
        return v;
    }
    return psx_read_word(address);
}

// The slow form's interlock step and RAM access folded together: the same
// bytes and the same cycles, charged through the batch.
static inline void fast_ram_load_timing(CPUState* ctx, uint32_t dst, uint32_t src_mask)
{
    PsxGlobalClock clock;
    psx_interlock_absorb_cycle(clock, ctx);
    psx_interlock_end_credits(ctx, src_mask);
    psx_ram_load_finish<true>(clock, ctx, dst);
}

// Only KUSEG, KSEG0 and KSEG1 mirror RAM; KSEG2 takes the bus, which reads
// open bus there.
extern "C" uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t address, uint32_t dst, uint32_t src_mask)
{
    if (!psx_fast_load_applies(address)) return psx_cyc_load_word_slow(ctx, address, dst, src_mask);
    if (load_delay_on()) fast_ram_load_timing(ctx, dst, src_mask);
    return psx_ram_word_at(address);
}

extern "C" uint16_t psx_cyc_load_half(CPUState* ctx, uint32_t address, uint32_t dst, uint32_t src_mask)
{
    if (!psx_fast_load_applies(address)) return psx_cyc_load_half_slow(ctx, address, dst, src_mask);
    if (load_delay_on()) fast_ram_load_timing(ctx, dst, src_mask);
    return psx_ram_half_at(address);
}

// ---- multiply/divide and GTE ----

extern "C" uint32_t psx_mult_latency_s(int32_t operand)
{
    return psx_mult_latency_signed(operand); // ones' complement of negatives
}

extern "C" uint32_t psx_mult_latency_u(uint32_t operand)
{
    return psx_mult_latency_unsigned(operand);
}

extern "C" void psx_muldiv_set(CPUState* ctx, uint32_t latency)
{
    ctx->muldiv_busy_until = psx_cycle_count + latency;
}

extern "C" void psx_muldiv_stall(CPUState* ctx)
{
    PsxGlobalClock clock;
    psx_view_muldiv_stall(clock, ctx);
}

extern "C" void psx_gte_stall(CPUState* ctx)
{
    if (ctx->gte_busy_until > psx_cycle_count) {
        psx_advance_cycles(static_cast<uint32_t>(ctx->gte_busy_until - psx_cycle_count));
    }
}

extern "C" void psx_gte_read(CPUState* ctx, uint32_t target_register)
{
    if (ctx->gte_busy_until > psx_cycle_count) {
        const uint32_t wait = static_cast<uint32_t>(ctx->gte_busy_until - psx_cycle_count);
        ctx->pending_load_cycles = wait;
        psx_advance_cycles(wait);
    } else {
        ctx->pending_load_cycles = 0;
    }
    // The moved register behaves as a load's target in the interlock model.
    ctx->pending_load_reg = static_cast<uint8_t>(target_register);
}

extern "C" void psx_gte_set(CPUState* ctx, uint32_t latency)
{
    psx_gte_stall(ctx);
    ctx->gte_busy_until = psx_cycle_count + latency;
}

// ---- instruction cache ----

enum : uint32_t {
    kIcacheUnfilled = 2,
    kIcacheUncachedFrom = 0xA0000000u, // KSEG1 and above bypass the cache
    kIcacheUncachedCost = 4,
    kIcacheLineFillCost = 7, // at the first word of a line; one less per word in
};

extern "C" void psx_icache_fetch_miss(CPUState* ctx, uint32_t pc)
{
    if (g_ls_replay_active && s_icache_shadow_state != 2) return;
    if (!icache_on()) return;
    if (g_psx_icache_tv[(pc & 0xFFCu) >> 2] == pc) return;

    ctx->interlock_countdown[ctx->interlock_reg] = 0; // a fetch ends a load's overlap
    ctx->interlock_reg = 0;
    if (pc >= kIcacheUncachedFrom) {
        psx_advance_cycles(kIcacheUncachedCost);
        return;
    }
    // Fill from the fetched word to the end of the line; the words before it
    // stay unfilled and miss on their own.
    const uint32_t line = (pc >> 4) & 0xFFu;
    const uint32_t w = (pc >> 2) & 3u;
    uint32_t* tags = &g_psx_icache_tv[line * 4];
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t tag = (pc & 0xFFFFFFF0u) + 4 * i;
        tags[i] = i >= w ? tag : (tag | kIcacheUnfilled);
    }
    psx_advance_cycles(kIcacheLineFillCost - w);
}

extern "C" void psx_icache_fetch_fn(CPUState* ctx, uint32_t pc)
{
    psx_icache_fetch_miss(ctx, pc);
}

extern "C" void psx_icache_snapshot_write(uint8_t* out)
{
    if (!out) return;
    pst_cursor c{out, out + kPsxIcacheSectionBytes, 0};
    pst_w_words(&c, g_psx_icache_tv, kPsxIcacheWords);
}

extern "C" int psx_icache_snapshot_read(const uint8_t* data, size_t length)
{
    if (!data || length != kPsxIcacheSectionBytes) return 0;
    pst_reader r{data, data + length};
    return pst_r_words(&r, g_psx_icache_tv, kPsxIcacheWords);
}
