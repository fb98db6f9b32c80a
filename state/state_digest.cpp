// The state digests: CRC-32 over named parts of the machine (CPU, clock,
// root counters, RAM, dirty-code pages, GPU with VRAM, SPU, MDEC, CD-ROM,
// scratchpad, DMA, serial port), compared by the rollback engine and the
// self-check instead of whole states. Device records are emitted into scratch
// buffers that grow once and are reused; the big memories are hashed in
// place. Also the pad-record to input-history row conversion and the record
// of the last good resume pc. Comparing digests is the callers' business.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <zlib.h>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/psx_hash.h"
#include "runtime/core/timing/timers.h"
#include "runtime/core/timing/timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "state/state.h"
#include "state/state_links.h"
#include "state/state_modules.h"
#include "state/state_sections.h"

namespace {

// A scratch buffer that keeps its largest size for the life of the process
// (host-only: holds nothing between calls).
struct Scratch {
    uint8_t* buf;
    uint64_t cap;
};

Scratch s_cdrom_scratch;
Scratch s_gpu_scratch;
Scratch s_sio_scratch;
Scratch s_sio_parts_scratch;
Scratch s_module_scratch; // SPU, MDEC and DMA records

// SPU digests skip sound RAM (PSX_RB_SPU_DIG_REGS_ONLY exactly "1"); -1 until read.
int s_spu_regs_only = -1;

// The RAM digest is taken every simulation tick. Where the CRC folds 512
// bits at a time, hashing all of RAM in one run is quicker than comparing it
// with a copy. Otherwise most of RAM being the same from one tick to the next
// pays: each 4 KiB page keeps its CRC beside a copy of the bytes it was taken
// over, only pages whose bytes differ from their copy are hashed again, and
// the page CRCs are joined into the CRC of all of RAM (the same value as
// hashing it in one run). Host-only; the copy is taken on first use.
int s_ram_by_pages = -1; // -1 until decided from the CPU
constexpr uint64_t kPageBytes = 4096;
constexpr uint32_t kRamPages = uint32_t(sizeof ram / kPageBytes);
uint8_t* s_ram_copy = nullptr;
uint32_t s_page_crc[kRamPages];
bool s_page_crc_valid = false;
uLong s_page_join = 0; // zlib's operator that appends one page

uint32_t ram_digest(void)
{
    if (s_ram_by_pages < 0) s_ram_by_pages = psx_crc32_fold_width() < 2;
    if (!s_ram_by_pages) return netplay_digest_bytes(ram, sizeof ram);
    if (!s_ram_copy) s_ram_copy = static_cast<uint8_t*>(std::malloc(sizeof ram));
    if (!s_ram_copy) return netplay_digest_bytes(ram, sizeof ram);
    if (!s_page_join) s_page_join = crc32_combine_gen(z_off_t(kPageBytes));
    uLong all = 0;
    for (uint32_t p = 0; p < kRamPages; ++p) {
        const uint8_t* live = ram + p * kPageBytes;
        uint8_t* copy = s_ram_copy + p * kPageBytes;
        if (!s_page_crc_valid || std::memcmp(live, copy, kPageBytes) != 0) {
            std::memcpy(copy, live, kPageBytes);
            s_page_crc[p] = netplay_digest_bytes(copy, kPageBytes);
        }
        all = p ? crc32_combine_op(all, s_page_crc[p], s_page_join) : s_page_crc[p];
    }
    s_page_crc_valid = true;
    return uint32_t(all);
}

uint8_t* grow(Scratch& s, uint64_t n)
{
    if (n > s.cap || !s.buf) {
        auto* p = static_cast<uint8_t*>(std::realloc(s.buf, n ? n : 1));
        if (!p) return nullptr;
        s.buf = p;
        s.cap = n ? n : 1;
    }
    return s.buf;
}

// Emits a two-pass record into the scratch buffer; its size, 0 when empty or
// when the buffer cannot grow.
uint64_t emit_into(Scratch& s, void (*emit)(pst_cursor*))
{
    pst_cursor measure{nullptr, nullptr, 0};
    emit(&measure);
    if (measure.count == 0) return 0;
    uint8_t* p = grow(s, measure.count);
    if (!p) return 0;
    pst_cursor c{p, p + measure.count, 0};
    emit(&c);
    return measure.count;
}

struct Crc {
    uint32_t reg = 0xFFFFFFFFu;
    void bytes(const void* p, uint64_t n) { reg = crc32_update(reg, p, n); }
    void u32(uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        bytes(b, 4);
    }
    void u64(uint64_t v)
    {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    uint32_t done() const { return ~reg; }
};

int spu_regs_only(void)
{
    if (s_spu_regs_only < 0) {
        // Only exactly "1": this switch does not take the usual on words.
        const char* v = psx_env_text("PSX_RB_SPU_DIG_REGS_ONLY");
        s_spu_regs_only = v && std::strcmp(v, "1") == 0;
        if (s_spu_regs_only)
            std::fprintf(stderr, "corvalith: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 \xe2\x80\x94 skip SPU "
                                 "RAM in spu/aux)\n");
    }
    return s_spu_regs_only;
}

uint32_t mdec_digest(void)
{
    const uint64_t n = state_mdec_record_bytes();
    if (n == 0) return 0;
    uint8_t* p = grow(s_module_scratch, n);
    if (!p) return 0;
    mdec_snapshot_write(p);
    return netplay_digest_bytes(p, n);
}

} // namespace

// Every digest is of the machine at the clock's present, as an image holds
// it: the devices, which follow the clock lazily, are brought there first, so
// that where their last service fell (a save on one peer only) never shows.
extern "C" {

uint32_t g_last_good_bb_pc = 0;

uint32_t netplay_digest_bytes(const void* data, uint64_t len)
{
    Crc c;
    c.bytes(data, len);
    return c.done();
}

void netplay_core_digest_parts(const CPUState* cpu, CoreDigestParts* out)
{
    state_core_digest_parts(cpu, nullptr, out);
}

uint32_t netplay_cdrom_digest(void)
{
    psx_devices_sync_for_image();
    const uint64_t n = emit_into(s_cdrom_scratch, cdrom_snap_emit);
    return n ? netplay_digest_bytes(s_cdrom_scratch.buf, n) : 0;
}

uint32_t netplay_master_digest(const CPUState* cpu)
{
    if (!cpu) return 0;
    CoreDigestParts parts;
    netplay_core_digest_parts(cpu, &parts);
    Crc c;
    c.u32(parts.core);
    c.u32(netplay_cdrom_digest());
    return c.done();
}

uint32_t netplay_av_digest(void)
{
    psx_devices_sync_for_image();
    pst_cursor measure{nullptr, nullptr, 0};
    gpu_snap_emit(&measure);
    Crc c;
    if (measure.count) {
        uint8_t* p = grow(s_gpu_scratch, measure.count);
        if (!p) return 0;
        pst_cursor w{p, p + measure.count, 0};
        gpu_snap_emit(&w);
        c.bytes(p, measure.count);
    }
    c.bytes(gpu_vram(), sizeof(uint16_t) * kVramWidth * kVramHeight);
    return c.done();
}

uint32_t netplay_spu_digest(void)
{
    psx_devices_sync_for_image();
    uint8_t* p = grow(s_module_scratch, kSpuRecordBytes);
    uint32_t r = 0;
    if (p) {
        spu_snapshot_write(p);
        r = netplay_digest_bytes(p, kSpuRecordBytes);
    }
    Crc c;
    c.u32(r);
    if (!spu_regs_only()) c.bytes(spu_ram, sizeof spu_ram);
    return c.done();
}

uint32_t netplay_aux_digest(void)
{
    psx_devices_sync_for_image();
    Crc c;
    c.u32(netplay_spu_digest());
    c.u32(mdec_digest());
    return c.done();
}

uint32_t netplay_dma_digest(void)
{
    psx_devices_sync_for_image();
    uint8_t* p = grow(s_module_scratch, kDmaRecordBytes);
    if (!p) return 0;
    dma_snapshot_write(p);
    return netplay_digest_bytes(p, kDmaRecordBytes);
}

// Up to the end of the pacing part when the record's part ends agree with
// what was emitted; the whole record otherwise.
uint32_t netplay_sio_digest(void)
{
    psx_devices_sync_for_image();
    const uint64_t n = emit_into(s_sio_scratch, sio_snap_emit);
    if (n == 0) return 0;
    uint32_t ends[5] = {0, 0, 0, 0, 0};
    sio_snapshot_section_ends(ends);
    const uint64_t upto = (ends[4] == n && ends[3] <= n) ? ends[3] : n;
    return netplay_digest_bytes(s_sio_scratch.buf, upto);
}

void netplay_sio_digest_parts(SioDigestParts* out)
{
    psx_devices_sync_for_image();
    if (!out) return;
    *out = SioDigestParts{};
    const uint64_t n = emit_into(s_sio_parts_scratch, sio_snap_emit);
    if (n == 0) return;
    uint32_t ends[5] = {0, 0, 0, 0, 0};
    sio_snapshot_section_ends(ends);
    if (ends[4] != n) return;
    for (int i = 0; i < 4; ++i) {
        if (ends[i] > ends[i + 1]) return;
    }
    const uint8_t* p = s_sio_parts_scratch.buf;
    uint32_t* fields[5] = {&out->regs, &out->pads, &out->mc, &out->fsm_pace, &out->fsm_meta};
    uint32_t from = 0;
    for (int i = 0; i < 5; ++i) {
        *fields[i] = netplay_digest_bytes(p + from, ends[i] - from);
        from = ends[i];
    }
}

uint32_t netplay_baseline_ext_digest(void)
{
    psx_devices_sync_for_image();
    Crc c;
    c.u32(netplay_aux_digest());
    c.u32(netplay_cdrom_digest());
    c.u32(netplay_digest_bytes(scratchpad, sizeof scratchpad));
    c.u32(netplay_dma_digest());
    c.u32(netplay_sio_digest());
    return c.done();
}

void netplay_ih_pad_to_frame(const uint64_t* pad, uint32_t tick, uint8_t flag, NetplayIhFrame* out)
{
    if (!out) return;
    *out = NetplayIhFrame{};
    out->tick = tick;
    out->flag = flag ? 1 : 0;
    out->present = 1;
    if (!pad) {
        out->buttons = 0xFFFF;
        return;
    }
    uint8_t b[8];
    std::memcpy(b, pad, sizeof b);
    out->buttons = uint16_t(b[0] | b[1] << 8);
    if (!b[6]) return;
    out->analog = 1;
    // The stick's rest position wanders a little: a dead zone around centre
    // keeps that noise out of the input comparison.
    const auto axis = [](uint8_t v) -> int8_t { return (v >= 105 && v <= 151) ? 0 : int8_t(int(v) - 128); };
    out->axis_x = axis(b[2]);
    out->axis_y = axis(b[3]);
}

int psx_resume_pc_safe(uint32_t pc)
{
    return pc != 0 && (pc & 3u) == 0 && pc != 0x80000000u && pc != 0x80000080u && pc != 0xBFC00180u &&
           pc != 0x80000048u;
}

int psx_resume_pc_good(uint32_t pc)
{
    if (!psx_resume_pc_safe(pc)) return 0;
    if ((pc & 0xFFF00000u) == 0xBFC00000u) return 1;
    const uint32_t phys = pc & 0x1FFFF000u;
    return phys >= 0x1000u && phys <= 0x1FF000u;
}

// Two pcs inside the game's code are not where their blocks can be entered;
// a resume goes to the block's entry instead.
void note_good_bb_pc(uint32_t pc)
{
    if (!psx_resume_pc_good(pc)) return;
    g_last_good_bb_pc = psx_resume_pc_alias(pc);
}

} // extern "C"

void state_core_digest_parts(const CPUState* cpu, uint32_t (*ram_crc)(void), CoreDigestParts* out)
{
    psx_devices_sync_for_image();
    CoreDigestParts parts{};
    if (cpu) {
        // The GTE's registers in the form a load leaves them, as the CPU
        // section stores them: a loaded machine digests as the one saved.
        CPUState gte = *cpu;
        gte_cpu_canonicalize_backing(&gte);
        const auto* words = reinterpret_cast<const uint32_t*>(&gte);
        Crc c;
        c.bytes(cpu->gpr, sizeof cpu->gpr);
        c.u32(cpu->pc);
        c.u32(cpu->hi);
        c.u32(cpu->lo);
        c.u32(cpu->cop0[kCop0Sr]);
        c.u32(cpu->cop0[kCop0Cause]);
        c.u32(cpu->cop0[kCop0Epc]);
        c.bytes(words + 67, 64 * 4); // GTE data and control registers
        parts.cpu = c.done();

        Crc k;
        k.u64(psx_cycle_count);
        k.u32(i_stat);
        k.u32(i_mask);
        k.u32(cycles_since_vblank);
        k.bytes(g_psx_icache_tv, sizeof g_psx_icache_tv);
        parts.clk = k.done();

        uint8_t tim[kTimersSectionBytes];
        timers_snapshot_write(tim);
        parts.tim = netplay_digest_bytes(tim, sizeof tim);
        parts.ram = ram_crc ? ram_crc() : ram_digest();
        parts.dirty = netplay_digest_bytes(dirty_ram_bitmap, sizeof dirty_ram_bitmap);

        Crc all;
        for (uint32_t v : {parts.cpu, parts.clk, parts.tim, parts.ram, parts.dirty}) all.u32(v);
        parts.core = all.done();
    }
    if (out) *out = parts;
}

void state_digest_reset(void)
{
    s_spu_regs_only = -1;
    s_ram_by_pages = -1;
    s_page_crc_valid = false;
}

void state_digest_ram_by_pages(int by_pages)
{
    s_ram_by_pages = by_pages < 0 ? -1 : by_pages != 0;
    s_page_crc_valid = false;
}
