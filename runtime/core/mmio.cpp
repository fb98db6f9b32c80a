// The device register dispatch. The register map is the table kMmioMap: one
// row per device window with a handler per access width; a null handler is
// open bus (reads 0 and are counted, writes are dropped and counted). There is
// no half-word store path: half-word stores reach memory through the game
// host's write16 callback.
#include "runtime/core/mmio.h"

#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/timing/timers.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/sio.h"
#include "runtime/gpu/gpu_front.h"

extern "C" {

uint32_t mem_ctrl[16];
uint32_t ram_size_reg = 0;
uint64_t g_mmio_access_count = 0;
uint64_t g_shadow_mmio_hits = 0;
int g_shadow_mmio_watch = 0;
uint64_t g_io_openbus_reads = 0;
uint64_t g_io_openbus_writes = 0;
uint64_t g_vblank_ack_count = 0;
ImaskTraceRecord imask_trace[kImaskTraceSize];
uint32_t imask_trace_idx = 0;
uint32_t imask_trace_count = 0;
uint32_t imask_bit7_set_count = 0;
uint32_t imask_bit7_clear_count = 0;

} // extern "C"

// A read or write that reaches no register. Reads give 0.
static uint32_t open_read(void)
{
    ++g_io_openbus_reads;
    return 0;
}

static void open_write(void)
{
    ++g_io_openbus_writes;
}

// Byte lane of an 8-bit access and half-word lane of a 16-bit one, in bits.
static inline uint32_t lane8(uint32_t a)
{
    return (a & 3u) * 8u;
}

static inline uint32_t lane16(uint32_t a)
{
    return (a & 2u) * 8u;
}

static inline uint32_t merge_byte(uint32_t word, uint32_t a, uint32_t byte)
{
    const uint32_t sh = lane8(a);
    return (word & ~(0xFFu << sh)) | ((byte & 0xFFu) << sh);
}

// ---- memory control and RAM size: stored and read back, no effect ----

static uint32_t& mem_ctrl_word(uint32_t a)
{
    return mem_ctrl[((a - 0x1F801000u) >> 2) & 15u];
}

static uint32_t memctl_r32(uint32_t a)
{
    return a <= 0x1F80103Cu ? mem_ctrl_word(a) : open_read();
}
static uint32_t memctl_r16(uint32_t a) { return (mem_ctrl_word(a) >> lane16(a)) & 0xFFFFu; }
static uint32_t memctl_r8(uint32_t a) { return (mem_ctrl_word(a) >> lane8(a)) & 0xFFu; }
static void memctl_w32(uint32_t a, uint32_t v) { mem_ctrl_word(a) = v; }
static void memctl_w8(uint32_t a, uint32_t v) { mem_ctrl_word(a) = merge_byte(mem_ctrl_word(a), a, v); }

static uint32_t ramsize_r32(uint32_t) { return ram_size_reg; }
static uint32_t ramsize_r16(uint32_t a) { return (ram_size_reg >> lane16(a)) & 0xFFFFu; }
static uint32_t ramsize_r8(uint32_t a) { return (ram_size_reg >> lane8(a)) & 0xFFu; }
static void ramsize_w32(uint32_t, uint32_t v) { ram_size_reg = v; }
static void ramsize_w8(uint32_t a, uint32_t v) { ram_size_reg = merge_byte(ram_size_reg, a, v); }

// ---- serial ports ----

static uint32_t sio_r32(uint32_t a) { return sio_read(a); }
static uint32_t sio_r16(uint32_t a) { return sio_read(a) & 0xFFFFu; }
// A byte reaches the register that holds it, on its lane: DATA and STAT are
// words, MODE, CTRL and BAUD half-words. Every byte of DATA is the received
// byte (reading it pops it, as a read of the register does).
static uint32_t sio_byte_register(uint32_t a)
{
    const uint32_t offset = a - 0x1F801040u;
    return offset < 4 ? 0x1F801040u : offset < 8 ? a & ~3u : a & ~1u;
}
static uint32_t sio_byte_shift(uint32_t a)
{
    return a < 0x1F801044u ? 0 : (a - sio_byte_register(a)) * 8u;
}
static uint32_t sio_r8(uint32_t a)
{
    // Only the first port answers byte reads.
    if (a > 0x1F80104Fu) return open_read();
    return (sio_read(sio_byte_register(a)) >> sio_byte_shift(a)) & 0xFFu;
}
static void sio_w32(uint32_t a, uint32_t v) { sio_write(a, v); }
static void sio_w8(uint32_t a, uint32_t v) { sio_write(sio_byte_register(a), (v & 0xFFu) << sio_byte_shift(a)); }

// ---- interrupt controller ----

// Writing zeros acknowledges; bits 11-31 are never cleared by a write.
static void istat_ack(uint32_t v)
{
    const uint32_t old = i_stat;
    i_stat = old & (v | 0xFFFFF800u);
    if ((old & 1u) && !(i_stat & 1u)) ++g_vblank_ack_count;
    psx_irq_cause_update();
}

// Reading I_STAT lets the serial port present an interrupt it counts in
// register accesses.
static uint32_t istat_r32(uint32_t)
{
    sio_tick(0);
    return i_stat;
}
static uint32_t istat_r16(uint32_t a)
{
    sio_tick(0);
    return (i_stat >> lane16(a)) & 0xFFFFu;
}
static uint32_t istat_r8(uint32_t a)
{
    sio_tick(0);
    return (i_stat >> lane8(a)) & 0xFFu;
}
static void istat_w32(uint32_t, uint32_t v) { istat_ack(v); }
static void istat_w8(uint32_t a, uint32_t v)
{
    // The other lanes write ones: they acknowledge nothing.
    const uint32_t sh = lane8(a);
    istat_ack(((v & 0xFFu) << sh) | ~(0xFFu << sh));
}

static uint32_t imask_r32(uint32_t) { return i_mask; }
static uint32_t imask_r16(uint32_t a) { return (i_mask >> lane16(a)) & 0xFFFFu; }
static uint32_t imask_r8(uint32_t a) { return (i_mask >> lane8(a)) & 0xFFu; }
static void imask_w32(uint32_t, uint32_t v) { interrupt_write_mask_masked(v, 0xFFFFFFFFu, 32); }
static void imask_w8(uint32_t a, uint32_t v)
{
    interrupt_write_mask_masked((v & 0xFFu) << lane8(a), 0xFFu << lane8(a), 8);
}

extern "C" void interrupt_write_mask_masked(uint32_t value, uint32_t lane_mask, uint32_t width_bits)
{
    const uint32_t old = i_mask;
    const uint32_t merged = (value & lane_mask) | (old & ~lane_mask);
    uint32_t now = merged & 0x7FFu;
    if ((old & 0x80u) && !(merged & 0x80u) && sio_card_should_hold_imask_bit7()) {
        // The card port still owes the guest an acknowledge: keep the line
        // enabled and make the interrupt visible so the BIOS finishes it.
        now |= 0x80u;
        i_stat |= 0x80u;
    }
    i_mask = now;

    ImaskTraceRecord& r = imask_trace[imask_trace_idx];
    r.old_mask = old;
    r.new_mask = now;
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.width_bits = static_cast<uint8_t>(width_bits);
    r.bit7_on = !(old & 0x80u) && (now & 0x80u);
    r.bit7_off = (old & 0x80u) && !(now & 0x80u);
    r.in_exception = in_exception;
    imask_bit7_set_count += r.bit7_on;
    imask_bit7_clear_count += r.bit7_off;
    ++imask_trace_count;
    imask_trace_idx = (imask_trace_idx + 1) % kImaskTraceSize;

    sio_card_handoff_on_imask(old, now);
    psx_irq_cause_update();
}

// ---- DMA ----

// Word reads of the DMA window, as the controller answers them; offsets
// without a register (0x1F8010F8-0x1F8010FF) are open bus here.
static uint32_t dma_word(uint32_t aligned)
{
    return aligned >= 0x1F8010F8u ? open_read() : dma_read(aligned);
}
static uint32_t dma_r32(uint32_t a)
{
    if (a < 0x1F8010F0u && (a & 3u)) return open_read();
    return dma_word(a & ~3u);
}
static uint32_t dma_r16(uint32_t a) { return (dma_read(a & 0x1F8010FCu) >> lane16(a)) & 0xFFFFu; }
static uint32_t dma_r8(uint32_t a)
{
    if (a >= 0x1F8010F8u) return open_read();
    return (dma_word(a & ~3u) >> lane8(a)) & 0xFFu;
}
static void dma_w32(uint32_t a, uint32_t v) { dma_write_masked(a, v, 0xFFFFFFFFu); }
static void dma_w8(uint32_t a, uint32_t v)
{
    dma_write_masked(a & 0x1F8010FCu, (v & 0xFFu) << lane8(a), 0xFFu << lane8(a));
}

// ---- root counters ----

static uint32_t tmr_r32(uint32_t a) { return timers_read(a); }
static uint32_t tmr_r16(uint32_t a) { return timers_read(a) & 0xFFFFu; }
static void tmr_w32(uint32_t a, uint32_t v) { timers_write(a, v); }
static void tmr_w8(uint32_t a, uint32_t v)
{
    const uint32_t reg = a & 0x1F80113Cu;
    timers_write(reg, merge_byte(timers_read(reg), a, v));
}

// ---- CD-ROM ----

static constexpr uint32_t kCdDataPort = 0x1F801802u;

static uint32_t cd_r32(uint32_t a) { return cdrom_read(a); }
// The data FIFO answers half-word reads with its next two bytes, the first in
// the low byte, so sector loops using half-word loads see the data; the other
// CD-ROM registers stay byte-wide.
static uint32_t cd_r16(uint32_t a)
{
    if (a != kCdDataPort) return open_read();
    const uint32_t lo = cdrom_read(a);
    return lo | (uint32_t(cdrom_read(a)) << 8);
}
static uint32_t cd_r8(uint32_t a) { return cdrom_read(a); }
static void cd_w32(uint32_t a, uint32_t v) { cdrom_write(a, static_cast<uint8_t>(v)); }
static void cd_w8(uint32_t a, uint32_t v) { cdrom_write(a, static_cast<uint8_t>(v)); }

// ---- GPU ----

static uint32_t gp0_r32(uint32_t) { return gpu_read_gpuread(); }
static void gp0_w32(uint32_t, uint32_t v)
{
    // The BIOS copy loop at this pc stores words it reads through a0: name
    // the RAM word as the source so display lists can be traced back.
    if (g_debug_last_store_pc == 0xBFC38B1Cu && debug_cpu_ptr) {
        gp0_next_source_addr = (debug_cpu_ptr->gpr[4] - 4u) & 0x1FFFFCu;
    } else {
        gp0_next_source_addr = 0x1F801810u;
    }
    gpu_write_gp0(v);
}
static uint32_t gp1_r32(uint32_t) { return gpu_read_gpustat(); }
static void gp1_w32(uint32_t, uint32_t v) { gpu_write_gp1(v); }

// ---- MDEC ----

static uint32_t mdec_r32(uint32_t a)
{
    return (a == 0x1F801820u || a == 0x1F801824u) ? mdec_read(a) : open_read();
}
static uint32_t mdec_r16(uint32_t a) { return (mdec_read(a & 0x1F801824u) >> lane16(a)) & 0xFFFFu; }
static uint32_t mdec_r8(uint32_t a) { return (mdec_read(a & 0x1F801824u) >> lane8(a)) & 0xFFu; }
static void mdec_w32(uint32_t a, uint32_t v)
{
    if (a == 0x1F801820u || a == 0x1F801824u) {
        mdec_write(a, v);
    } else {
        open_write();
    }
}
static void mdec_w8(uint32_t a, uint32_t v)
{
    const uint32_t reg = a & 0x1F801824u;
    mdec_write(reg, merge_byte(mdec_read(reg), a, v));
}

// ---- SPU ----

// The sound processor sits on a 16-bit bus: a word access is two half-word
// accesses, the low half at the address first, then the high half two bytes
// on (a word store to the key-on pair keys the upper voices too).
static uint32_t spu_r32(uint32_t a)
{
    const uint32_t low = spu_read(a);
    return low | uint32_t(spu_read(a + 2)) << 16;
}
static uint32_t spu_r16(uint32_t a) { return spu_read(a); }
static void spu_w32(uint32_t a, uint32_t v)
{
    spu_write(a, static_cast<uint16_t>(v));
    spu_write(a + 2, static_cast<uint16_t>(v >> 16));
}

// ---- expansion region 2: answers 0 without counting ----

static uint32_t exp2_r(uint32_t) { return 0; }
static void exp2_w(uint32_t, uint32_t) {}

// ---- the register map ----

struct MmioRange {
    uint32_t lo, hi;
    uint32_t (*r32)(uint32_t);
    uint32_t (*r16)(uint32_t);
    uint32_t (*r8)(uint32_t);
    void (*w32)(uint32_t, uint32_t);
    void (*w8)(uint32_t, uint32_t);
};

static constexpr MmioRange kMmioMap[] = {
    {0x1F801000u, 0x1F80103Fu, memctl_r32, memctl_r16, memctl_r8, memctl_w32, memctl_w8},
    {0x1F801040u, 0x1F80105Fu, sio_r32, sio_r16, sio_r8, sio_w32, sio_w8},
    {0x1F801060u, 0x1F801063u, ramsize_r32, ramsize_r16, ramsize_r8, ramsize_w32, ramsize_w8},
    {0x1F801070u, 0x1F801073u, istat_r32, istat_r16, istat_r8, istat_w32, istat_w8},
    {0x1F801074u, 0x1F801077u, imask_r32, imask_r16, imask_r8, imask_w32, imask_w8},
    {0x1F801080u, 0x1F8010FFu, dma_r32, dma_r16, dma_r8, dma_w32, dma_w8},
    {0x1F801100u, 0x1F80112Fu, tmr_r32, tmr_r16, nullptr, tmr_w32, tmr_w8},
    {0x1F801800u, 0x1F801803u, cd_r32, cd_r16, cd_r8, cd_w32, cd_w8},
    {0x1F801810u, 0x1F801810u, gp0_r32, nullptr, nullptr, gp0_w32, nullptr},
    {0x1F801814u, 0x1F801814u, gp1_r32, nullptr, nullptr, gp1_w32, nullptr},
    {0x1F801820u, 0x1F801827u, mdec_r32, mdec_r16, mdec_r8, mdec_w32, mdec_w8},
    {0x1F801C00u, 0x1F801FFFu, spu_r32, spu_r16, nullptr, spu_w32, nullptr},
    {0x1F802000u, 0x1F802FFFu, exp2_r, nullptr, exp2_r, exp2_w, exp2_w},
};

static const MmioRange* mmio_find(uint32_t a)
{
    for (const MmioRange& r : kMmioMap) {
        if (a >= r.lo && a <= r.hi) return &r;
    }
    return nullptr;
}

// Every access: devices first reach the current cycle, so a register never
// shows the guest an older state than the clock.
static const MmioRange* mmio_enter(uint32_t a)
{
    psx_devices_mmio_sync();
    ++g_mmio_access_count;
    g_shadow_mmio_hits += static_cast<uint64_t>(g_shadow_mmio_watch);
    return mmio_find(a);
}

extern "C" uint32_t mmio_read32(uint32_t phys)
{
    const MmioRange* r = mmio_enter(phys);
    return r && r->r32 ? r->r32(phys) : open_read();
}

extern "C" uint16_t mmio_read16(uint32_t phys)
{
    const MmioRange* r = mmio_enter(phys);
    return static_cast<uint16_t>(r && r->r16 ? r->r16(phys) : open_read());
}

extern "C" uint8_t mmio_read8(uint32_t phys)
{
    const MmioRange* r = mmio_enter(phys);
    return static_cast<uint8_t>(r && r->r8 ? r->r8(phys) : open_read());
}

extern "C" void mmio_write32(uint32_t phys, uint32_t value)
{
    const MmioRange* r = mmio_enter(phys);
    if (r && r->w32) {
        r->w32(phys, value);
    } else {
        open_write();
    }
}

extern "C" void mmio_write8(uint32_t phys, uint8_t value)
{
    const MmioRange* r = mmio_enter(phys);
    if (r && r->w8) {
        r->w8(phys, value);
    } else {
        open_write();
    }
}
