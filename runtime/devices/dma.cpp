// The DMA controller: seven channels between RAM and the devices (0 MDEC in,
// 1 MDEC out, 2 GPU, 3 CD-ROM, 4 SPU, 5 none, 6 ordering-table clear), their
// registers, DPCR and DICR with the completion interrupt, and their timing.
// Channels 2 and 4 move all their words when they start and complete after a
// delay; 5 and 6 complete at once; 0, 1 and 3 are paced by elapsed cycles in
// dma_advance and complete when their count runs out. Every RAM word goes
// through the bus, so stores leave their ordinary marks; the MDEC input is the
// exception, handed over in runs straight from RAM. The diagnostic trace
// ring, the CD-ROM transfer history and the Setloc-keyed transfer log are
// left out: nothing reads them.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/diag/crash_report.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/mmio.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/cdrom_internal.h"
#include "runtime/devices/devices_internal.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/ws.h"

// ---- register offsets ----
namespace {

enum : uint32_t {
    kDmaBase = 0x1F801080u,
    kDmaChannelEnd = 0x1F8010F0u,
    kDpcrAddr = 0x1F8010F0u,
    kDicrAddr = 0x1F8010F4u,
    kRegMadr = 0u,
    kRegBcr = 4u,
    kRegChcr = 8u,
};

// ---- register bit layouts ----
enum : uint32_t {
    kChcrToDevice = 1u << 0, // direction: 1 RAM to device, 0 device to RAM
    kChcrStepBack = 1u << 1, // the address decreases by 4 per word
    kChcrModeShift = 9u,
    kChcrStart = 1u << 24,
    kChcrTrigger = 1u << 28,
    kDicrForce = 1u << 15,
    kDicrMasterEnable = 1u << 23,
    kDicrEnableShift = 16u,
    kDicrFlagShift = 24u,
    kDicrFlags = 0x7F000000u,
    kDicrWritable = 0x00FF807Fu, // plain bits 0-6 and 15, enables 16-22, master 23
    kRamAddrMask = 0x1FFFFCu,
    kMadrBits = 0x00FFFFFFu, // the register holds 24 bits; the rest reads 0
    kListEnd = 0xFFFFFFu,
    kListEndBit = 1u << 23,
    kModGpuWindow = 0xF00000u,
};

enum : uint32_t { kModeBurst = 0, kModeBlock = 1, kModeList = 2 };
enum : int { kChMdecIn = 0, kChMdecOut = 1, kChGpu = 2, kChCdrom = 3, kChSpu = 4, kChNone = 5, kChOtc = 6 };

// ---- host-only state (not saved) ----
// Environment switches, read once.
int s_nd_flap_last = -1; // GPU list packet skip; -1 = not yet read
int s_cd_dma_trace = -1; // PSX_CD_DMA_TRACE; -1 = not yet read

} // namespace

// The transfer in progress and the pc each channel's stores are attributed
// to: they only describe the transfer running now, so a load leaves them.
extern "C" {
int g_dma_exec_depth = 0;
int g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;
uint32_t g_dma_initiator_pc = 0;
uint32_t s_dma_ch_initiator_pc[kDmaChannels];
}

namespace {

// ---- saved state (section 12) ----
struct DmaChannelRegs {
    uint32_t madr;
    uint32_t bcr;
    uint32_t chcr;
};
struct DmaAsyncTransfer {
    uint8_t active;
    uint8_t flag; // 1 for an MDEC transfer started by its channel; only saved
    uint32_t total_words;
    uint32_t remaining_words;
    uint32_t cycle_budget; // elapsed cycles not yet spent on words
    uint32_t start_addr;   // RAM offset a CD-ROM transfer began at
};
struct DmaDelayedCompletion {
    uint8_t pending;
    uint32_t words; // informational
    uint32_t cycles_left;
};
struct DmaState {
    DmaChannelRegs channels[kDmaChannels];
    uint32_t dpcr; // channel n enabled by bit 4n+3; the rest stored as written
    uint32_t dicr; // bit 31 is computed on reads, never stored by writes
    DmaAsyncTransfer mdec_async[2];
    DmaAsyncTransfer cdrom_async;
    DmaDelayedCompletion delayed_complete[kDmaChannels];
};

// The one list of the section's fields, for the writer and the reader.
template <class Io, class State>
void dma_fields(Io& io, State& s)
{
    for (auto& ch : s.channels) {
        io.field(ch.madr);
        io.field(ch.bcr);
        io.field(ch.chcr);
    }
    io.field(s.dpcr);
    io.field(s.dicr);
    for (auto* a : {&s.mdec_async[0], &s.mdec_async[1], &s.cdrom_async}) {
        io.field(a->active);
        io.field(a->flag);
        io.field(a->total_words);
        io.field(a->remaining_words);
        io.field(a->cycle_budget);
        io.field(a->start_addr);
    }
    for (auto& d : s.delayed_complete) {
        io.field(d.pending);
        io.field(d.words);
        io.field(d.cycles_left);
    }
}

DmaState s_dma;

} // namespace

// ---- helpers ----
namespace {

inline DmaChannelRegs& chan(int ch)
{
    return s_dma.channels[ch];
}

inline bool channel_enabled(int ch)
{
    return (s_dma.dpcr >> (4 * ch + 3)) & 1u;
}

inline bool channel_started(int ch)
{
    return (chan(ch).chcr & kChcrStart) && channel_enabled(ch);
}

inline uint32_t sync_mode(int ch)
{
    return (chan(ch).chcr >> kChcrModeShift) & 3u;
}

inline bool to_device(int ch)
{
    return chan(ch).chcr & kChcrToDevice;
}

inline uint32_t step_of(int ch)
{
    return (chan(ch).chcr & kChcrStepBack) ? uint32_t(-4) : 4u;
}

inline uint32_t block_size(int ch)
{
    const uint32_t bs = chan(ch).bcr & 0xFFFFu;
    return bs ? bs : 0x10000u;
}

// BS (0 = 0x10000), times BA in block mode when BA is set.
uint32_t common_word_count(int ch)
{
    const uint32_t bcr = chan(ch).bcr;
    if (sync_mode(ch) == kModeBlock && bcr >= 0x10000u) return block_size(ch) * (bcr >> 16);
    return block_size(ch);
}

// Only a flag whose channel enable is still set counts: a flag left behind
// by a channel whose enable was cleared afterwards must not hold the master
// flag up, or no later completion could interrupt again.
bool master_flag(uint32_t dicr)
{
    const uint32_t live = (dicr >> kDicrFlagShift) & (dicr >> kDicrEnableShift) & 0x7Fu;
    return (dicr & kDicrForce) || ((dicr & kDicrMasterEnable) && live);
}

// Interrupt 3 is raised on the master flag's rising edge only: while it stays
// set the guest has not acknowledged and no further completion interrupts.
void dicr_changed(uint32_t before, uint32_t after)
{
    if (!master_flag(before) && master_flag(after)) psx_irq_raise(kIrqDma, after);
}

// A completion sets its channel's flag whenever the channel's enable bit
// is set; the master enable only decides whether the flags interrupt, so a
// flag set while it was off raises interrupt 3 as soon as it is turned on.
void complete_transfer(int ch)
{
    chan(ch).chcr &= ~(kChcrStart | kChcrTrigger);
    const uint32_t d = s_dma.dicr;
    if ((d >> (kDicrEnableShift + ch)) & 1u) {
        s_dma.dicr = d | (1u << (kDicrFlagShift + ch));
        dicr_changed(d, s_dma.dicr);
    }
    event_ring_record_aux(kEventDmaCompleted, uint32_t(ch), chan(ch).chcr);
    event_ring_record_aux(kEventDeviceFired, uint32_t(ch) + 1u, chan(ch).chcr);
}

void clear_async(DmaAsyncTransfer& a)
{
    const uint32_t start = a.start_addr;
    a = DmaAsyncTransfer{};
    a.start_addr = start;
}

void cancel_async_transfer(int ch)
{
    if (ch == kChMdecIn || ch == kChMdecOut) clear_async(s_dma.mdec_async[ch]);
    if (ch == kChCdrom) clear_async(s_dma.cdrom_async);
    s_dma.delayed_complete[ch] = DmaDelayedCompletion{};
}

// A start or an enable may bring the controller's next event nearer than the
// service the clock planned before the write: plan again at the next charge,
// or the completion waits for that service (and comes on time only after a
// load, which plans afresh).
void replan_service(void)
{
    psx_next_service_cycle = 0;
}

void arm_delayed(int ch, uint32_t words, uint64_t cycles)
{
    s_dma.delayed_complete[ch] = {1, words, uint32_t(std::min<uint64_t>(cycles, 0xFFFFFFFFu))};
}

// ---- the CD-ROM sector ring ----

CdSectorSlot& cd_slot(void)
{
    return s_sector_ring[uint32_t(s_ring_read) % kCdSectorRingSlots];
}

// A word can move once the slot holds a sector: its next 4 bytes, or past
// its end what an empty data port gives (zeros). A transfer longer than the
// sector so completes instead of waiting, and never takes bytes of a newer
// sector the guest has not been told of. An empty slot (no sector yet) waits.
bool cd_slot_has_word(void)
{
    const CdSectorSlot& s = cd_slot();
    return s.count > 0 && s.read_index >= 0;
}

uint32_t cd_slot_take_word(void)
{
    CdSectorSlot& s = cd_slot();
    const int32_t end = std::min<int32_t>(s.count, int32_t(kCdSectorSlotBytes));
    uint32_t word = 0;
    for (int32_t i = 0; i < 4 && s.read_index < end; ++i, ++s.read_index)
        word |= uint32_t(s.data[s.read_index]) << (8 * i);
    return word;
}

// A slot read dry while the drive has already written a newer one: the
// consumer is too slow for the stream.
void cd_note_starvation(void)
{
    const CdSectorSlot& s = cd_slot();
    if ((s.count <= 0 || s.read_index >= s.count) && s_ring_read != s_ring_write) ++s_ring_starved;
}

// Word count of a CD-ROM start with BS = 0: the current sector.
uint32_t cd_sector_words(void)
{
    const int32_t bytes = cd_slot().count;
    const uint32_t b = bytes > 0 ? uint32_t(bytes) : ((mode_reg & 0x20u) ? 2340u : 2048u);
    return (b + 3u) / 4u;
}

uint32_t cd_start_count(int ch)
{
    if ((chan(ch).bcr & 0xFFFFu) == 0) return cd_sector_words();
    return common_word_count(ch);
}

// ---- GPU linked list ----

// List addresses in the mods' GPU window stay there while the window holds
// the word; everything else wraps within RAM.
bool in_mod_window(uint32_t a)
{
    const uint32_t w = a & 0xFFFFFCu;
    return w >= kModGpuWindow && mod_gpu_dma_memory_used >= w - kModGpuWindow + 4u;
}

uint32_t list_addr(uint32_t a)
{
    return in_mod_window(a) ? a & 0xFFFFFCu : a & kRamAddrMask;
}

// The older name decides only while the newer one is unset; any set value
// but an off word turns the skip on.
void read_flap_switch(void)
{
    if (s_nd_flap_last >= 0) return;
    const char* v = psx_env_text("PSX_ND_SIB_FLAP_LAST");
    if (!v) v = psx_env_text("PSX_ND_OT_OPAQUE_LAST");
    s_nd_flap_last = psx_env_switch_value(v, 0, 1);
    if (s_nd_flap_last) std::printf("corvalith: PSX_ND_SIB_FLAP_LAST enabled\n");
}

int sext11(uint32_t v)
{
    return int32_t(v << 21) >> 21;
}

// The game-specific skip: a shaded textured triangle deep in the ordering
// table that lies at or right of x = 280.
bool flap_skip(uint32_t node, uint32_t n, uint32_t empties_before)
{
    if (!s_nd_flap_last || n < 6 || empties_before < 1600u || empties_before > 2099u) return false;
    if ((psx_read_word(list_addr(node + 4u)) >> 24) != 0x36u) return false;
    int largest = -2048;
    for (uint32_t i : {1u, 3u, 5u}) largest = std::max(largest, sext11(psx_read_word(list_addr(node + 4u + 4u * i))));
    return largest >= 280;
}

// Whether a node's n words from RAM offset first can be handed to GP0 as
// they lie in RAM: bus reads of them would have no effect besides their
// values (no load/store trace, recorder or read watch) and they neither wrap
// nor reach the mods' window.
bool node_reads_plain(uint32_t first, uint32_t n)
{
    return g_ls_mode == 0 && g_ds_recording == 0 && g_ram_read_watch_active == 0 && first < kPsxRamSize &&
           n <= (kPsxRamSize - first) / 4u;
}

// Walks the list from MADR into GP0; returns the words counted.
uint32_t gpu_walk_list(void)
{
    read_flap_switch();
    gp0_ot_rank = -1;
    uint32_t node = list_addr(chan(kChGpu).madr);
    gpu_ws_prepass_linked_list(node);
    uint32_t counted = 0, empties = 0;
    for (uint32_t visited = 0; visited < kDmaListNodeLimit; ++visited) {
        g_dma_cur_madr = node;
        const uint32_t header = psx_read_word(node);
        const uint32_t n = header >> 24;
        if (n == 0) {
            ++empties;
            ++gp0_ot_rank;
            counted += 1;
        } else if (!flap_skip(node, n, empties == 0 ? uint32_t(-1) : empties - 1u)) {
            const uint32_t first = list_addr(node + 4u);
            if (node_reads_plain(first, n)) {
                gpu_write_gp0_block(ram + first, n, first);
            } else {
                for (uint32_t i = 0; i < n; ++i) {
                    const uint32_t a = list_addr(node + 4u + 4u * i);
                    gp0_next_source_addr = a;
                    gpu_write_gp0(psx_read_word(a));
                }
            }
            counted += n + 1u;
        }
        const uint32_t next = header & 0xFFFFFFu;
        if (dma_gpu_list_ends_at(next)) {
            node = next; // MADR keeps the end marker
            break;
        }
        node = list_addr(next);
    }
    chan(kChGpu).madr = node;
    gp0_ot_rank = -1;
    return counted;
}

// ---- channel starts ----

void start_mdec(int ch)
{
    DmaAsyncTransfer& a = s_dma.mdec_async[ch];
    if (a.active) return; // the running transfer goes on
    const uint32_t n = common_word_count(ch);
    a = DmaAsyncTransfer{1, 1, n, n, 0, 0};
}

void start_gpu(void)
{
    DmaChannelRegs& r = chan(kChGpu);
    const uint32_t mode = sync_mode(kChGpu);
    const uint32_t bs = r.bcr & 0xFFFFu, ba = r.bcr >> 16;
    uint32_t addr = r.madr & kRamAddrMask;
    const uint32_t step = step_of(kChGpu);
    uint32_t words = 0;
    if (!to_device(kChGpu)) {
        if (mode == kModeBlock) {
            words = bs * ba;
            for (uint32_t i = 0; i < words; ++i, addr = (addr + step) & kRamAddrMask) {
                g_dma_cur_madr = addr;
                psx_write_word(addr, gpu_read_gpuread());
            }
            r.madr = addr;
        }
    } else if (mode == kModeList) {
        words = gpu_walk_list();
    } else {
        words = mode == kModeBlock ? bs * ba : block_size(kChGpu);
        for (uint32_t i = 0; i < words; ++i, addr = (addr + step) & kRamAddrMask) {
            g_dma_cur_madr = addr;
            gp0_next_source_addr = addr;
            gpu_write_gp0(psx_read_word(addr));
        }
        r.madr = addr;
    }
    if (words == 0) {
        complete_transfer(kChGpu);
        return;
    }
    arm_delayed(kChGpu, words, words); // one cycle per word
    event_ring_record_aux(kEventDmaDelayedArmed, kChGpu, r.chcr);
}

void start_cdrom(void)
{
    DmaChannelRegs& r = chan(kChCdrom);
    if (to_device(kChCdrom)) {
        // The drive takes no data: the start is dropped without completing.
        r.chcr &= ~(kChcrStart | kChcrTrigger);
        return;
    }
    DmaAsyncTransfer& a = s_dma.cdrom_async;
    if (a.active) return;
    const uint32_t n = cd_start_count(kChCdrom);
    a = DmaAsyncTransfer{1, 0, n, n, 0, r.madr & kRamAddrMask};
    if (n == 0) {
        clear_async(a);
        s_dma.delayed_complete[kChCdrom] = DmaDelayedCompletion{};
        complete_transfer(kChCdrom);
    }
}

void start_spu(void)
{
    DmaChannelRegs& r = chan(kChSpu);
    const uint32_t words = common_word_count(kChSpu);
    const uint32_t step = step_of(kChSpu);
    const uint32_t start = r.madr & kRamAddrMask;
    uint32_t addr = start;
    const bool in = to_device(kChSpu);
    for (uint32_t i = 0; i < words; ++i, addr = (addr + step) & kRamAddrMask) {
        g_dma_cur_madr = addr;
        if (in) {
            spu_dma_write(psx_read_word(addr));
        } else {
            psx_write_word(addr, spu_dma_read());
        }
    }
    spu_event_append(in ? kSpuEventDmaIn : kSpuEventDmaOut, words, start);
    r.madr = addr;
    arm_delayed(kChSpu, words, uint64_t(words) * kDmaSpuCyclesPerWord);
    event_ring_record_aux(kEventDmaDelayedArmed, kChSpu, r.chcr);
}

void start_none(void)
{
    DmaChannelRegs& r = chan(kChNone);
    const uint32_t words = common_word_count(kChNone);
    const uint32_t step = step_of(kChNone);
    uint32_t addr = r.madr & kRamAddrMask;
    for (uint32_t i = 0; i < words; ++i, addr = (addr + step) & kRamAddrMask) {
        g_dma_cur_madr = addr;
        if (to_device(kChNone)) {
            (void)psx_read_word(addr);
        } else {
            psx_write_word(addr, 0);
        }
    }
    r.madr = addr;
    complete_transfer(kChNone);
}

// Ordering-table clear: a backwards chain of empty nodes, the lowest one
// ending the list. MADR is left where it was.
void start_otc(void)
{
    const uint32_t n = block_size(kChOtc);
    uint32_t a = chan(kChOtc).madr;
    for (uint32_t i = 0; i < n; ++i, a -= 4u) {
        g_dma_cur_madr = a & kRamAddrMask;
        psx_write_word(a & kRamAddrMask, i == n - 1 ? kListEnd : (a - 4u) & 0xFFFFFCu);
    }
    complete_transfer(kChOtc);
}

[[noreturn]] void insane_length(int ch, uint32_t words)
{
    char message[160];
    const DmaChannelRegs& r = chan(ch);
    std::snprintf(message, sizeof message, kDmaInsaneLengthFormat, ch, words, r.madr, r.bcr, r.chcr & ~kChcrTrigger);
    psx_fatal_halt(message);
}

void try_execute(int ch)
{
    DmaChannelRegs& r = chan(ch);
    // A start while the channel is disabled stays pending in CHCR; enabling
    // the channel later does not start it.
    if (!(r.chcr & kChcrStart) || !channel_enabled(ch)) return;
    r.chcr &= ~kChcrTrigger;
    const bool cd_sector = ch == kChCdrom && (r.bcr & 0xFFFFu) == 0;
    const uint32_t count = cd_sector ? cd_sector_words() : common_word_count(ch);
    event_ring_record_aux(kEventDmaStarted, uint32_t(ch), r.chcr);
    event_ring_record_aux(kEventDeviceScheduled, uint32_t(ch) + 1u, count);
    const bool gpu_list = ch == kChGpu && sync_mode(ch) == kModeList;
    if (!gpu_list && (cd_sector || sync_mode(ch) == kModeBlock) && count > kDmaMaxTransferWords) {
        insane_length(ch, count);
    }

    ++g_dma_exec_depth;
    s_dma_ch_initiator_pc[ch] = g_debug_last_store_pc;
    g_dma_initiator_pc = g_debug_last_store_pc;
    g_dma_cur_ch = ch;
    g_dma_cur_madr = r.madr;
    g_dma_cur_bcr = r.bcr;
    switch (ch) {
    case kChMdecIn:
    case kChMdecOut: start_mdec(ch); break;
    case kChGpu: start_gpu(); break;
    case kChCdrom: start_cdrom(); break;
    case kChSpu: start_spu(); break;
    case kChNone: start_none(); break;
    case kChOtc: start_otc(); break;
    default: break;
    }
    g_dma_cur_ch = -1;
    --g_dma_exec_depth;
}

// ---- paced channels ----

void finish_async(int ch, DmaAsyncTransfer& a)
{
    if (ch == kChMdecIn) mdec.stat_dma_in_words += a.total_words;
    clear_async(a);
    s_dma.delayed_complete[ch] = DmaDelayedCompletion{};
    complete_transfer(ch);
}

// MDEC input has nowhere to go while output waits or a command is full.
bool mdec_in_waits(void)
{
    return mdec_output_pending() || mdec_input_full();
}

void add_budget(DmaAsyncTransfer& a, uint32_t cycles)
{
    const uint32_t b = a.cycle_budget + cycles;
    a.cycle_budget = b < a.cycle_budget ? 0xFFFFFFFFu : b;
}

uint32_t mdec_in_move(uint32_t allowed)
{
    DmaChannelRegs& r = chan(kChMdecIn);
    DmaAsyncTransfer& a = s_dma.mdec_async[kChMdecIn];
    uint32_t addr = r.madr & kRamAddrMask;
    uint32_t moved = 0;
    if (!(r.chcr & kChcrStepBack)) {
        // Runs straight from RAM, bounded by its end.
        while (a.remaining_words > 0 && moved < allowed && !mdec_in_waits()) {
            const uint32_t run = std::min({a.remaining_words, allowed - moved, (kPsxRamSize - addr) / 4u});
            const uint32_t took = mdec_dma_write_words(reinterpret_cast<const uint32_t*>(ram + addr), run);
            if (took == 0) break;
            moved += took;
            a.remaining_words -= took;
            addr = (addr + 4u * took) & kRamAddrMask;
        }
    } else {
        while (a.remaining_words > 0 && moved < allowed && !mdec_in_waits()) {
            write_data(psx_read_word(addr));
            ++moved;
            --a.remaining_words;
            addr = (addr - 4u) & kRamAddrMask;
        }
    }
    if (moved) r.madr = addr;
    return moved;
}

uint32_t mdec_out_move(uint32_t allowed)
{
    DmaChannelRegs& r = chan(kChMdecOut);
    DmaAsyncTransfer& a = s_dma.mdec_async[kChMdecOut];
    ++g_dma_exec_depth;
    g_dma_cur_ch = kChMdecOut;
    g_dma_cur_bcr = r.bcr;
    g_dma_initiator_pc = s_dma_ch_initiator_pc[kChMdecOut];
    const uint32_t step = step_of(kChMdecOut);
    uint32_t addr = r.madr & kRamAddrMask;
    uint32_t moved = 0;
    while (mdec_output_pending() && a.remaining_words > 0 && moved < allowed) {
        g_dma_cur_madr = addr;
        psx_write_word(addr, mdec_take_output_word());
        addr = (addr + step) & kRamAddrMask;
        ++moved;
        --a.remaining_words;
    }
    if (moved) r.madr = addr;
    --g_dma_exec_depth;
    return moved;
}

void advance_mdec(int ch, uint32_t cycles)
{
    DmaAsyncTransfer& a = s_dma.mdec_async[ch];
    if (!a.active || !channel_started(ch)) return;
    const bool input = ch == kChMdecIn;
    if (input != to_device(ch)) {
        finish_async(ch, a); // wrong direction: nothing to move
        return;
    }
    if (input ? mdec_in_waits() : !mdec_output_pending()) return; // no cycles banked
    const uint32_t w = input ? 1u : kDmaMdecOutCyclesPerWord;
    add_budget(a, cycles);
    if (a.cycle_budget >= w && a.remaining_words > 0) {
        const uint32_t allowed = input ? a.cycle_budget : a.cycle_budget / kDmaMdecOutCyclesPerWord;
        const uint32_t moved = input ? mdec_in_move(allowed) : mdec_out_move(allowed);
        a.cycle_budget -= moved * w;
    }
    if (a.remaining_words == 0) finish_async(ch, a);
}

void advance_cdrom(uint32_t cycles)
{
    DmaAsyncTransfer& a = s_dma.cdrom_async;
    DmaChannelRegs& r = chan(kChCdrom);
    if (!a.active) return;
    cd_note_starvation();
    if (!(r.chcr & kChcrStart) || to_device(kChCdrom) || !channel_enabled(kChCdrom) || !(request_reg & 0x80u) ||
        !cd_slot_has_word()) {
        return;
    }
    add_budget(a, cycles);
    g_dma_cur_ch = kChCdrom;
    g_dma_cur_bcr = r.bcr;
    g_dma_initiator_pc = s_dma_ch_initiator_pc[kChCdrom];
    uint32_t addr = r.madr & kRamAddrMask;
    if (a.remaining_words == a.total_words && addr < 0x1C0000u) {
        overlay_capture_before_dma(addr, uint32_t(std::min<uint64_t>(uint64_t(a.total_words) * 4u, kPsxRamSize - addr)));
    }
    const int trace = psx_env_switch(&s_cd_dma_trace, "PSX_CD_DMA_TRACE", 0, 1);
    const uint32_t step = step_of(kChCdrom);
    uint32_t moved = 0;
    while (moved < a.cycle_budget && a.remaining_words > 0 && (request_reg & 0x80u) && cd_slot_has_word()) {
        const uint32_t word = cd_slot_take_word();
        if (trace) trace_cdrom(0x44, 0, word, 4);
        g_dma_cur_madr = addr;
        psx_write_word(addr, word);
        // Sector data may be code the game is about to run: the page is no
        // longer what any compiled code was made from.
        dirty_ram_mark_written_word(addr);
        addr = (addr + step) & kRamAddrMask;
        ++moved;
        --a.remaining_words;
    }
    if (moved) {
        a.cycle_budget -= moved;
        r.madr = addr;
    }
    cd_note_starvation();
    if (a.remaining_words == 0) {
        if (cd_slot().count != 0 && step == 4u && a.start_addr < 0x1C0000u) {
            const uint32_t len = uint32_t(std::min<uint64_t>(uint64_t(a.total_words) * 4u, kPsxRamSize - a.start_addr));
            overlay_capture_on_dma(a.start_addr, len, ram + a.start_addr);
        }
        clear_async(a);
        s_dma.delayed_complete[kChCdrom] = DmaDelayedCompletion{};
        complete_transfer(kChCdrom);
    }
}

// ---- cycle queries ----

bool async_running(const DmaAsyncTransfer& a, int ch)
{
    return a.active && a.remaining_words > 0 && channel_started(ch);
}

uint32_t delayed_min(uint32_t r, bool deliverable_only)
{
    for (int ch = 0; ch < int(kDmaChannels); ++ch) {
        const DmaDelayedCompletion& d = s_dma.delayed_complete[ch];
        if (!d.pending) continue;
        if (deliverable_only && !(((s_dma.dicr >> (kDicrEnableShift + ch)) & 1u) && (s_dma.dicr & kDicrMasterEnable)))
            continue;
        r = std::min(r, d.cycles_left);
    }
    return r;
}

// Paced transfers finish no sooner than their remaining words allow; one in
// the wrong direction finishes at the next step.
uint32_t cycles_to_completion(bool deliverable_only)
{
    uint32_t r = 0xFFFFFFFFu;
    const DmaAsyncTransfer* recs[3] = {&s_dma.mdec_async[0], &s_dma.mdec_async[1], &s_dma.cdrom_async};
    const int chs[3] = {kChMdecIn, kChMdecOut, kChCdrom};
    for (int i = 0; i < 3; ++i) {
        const DmaAsyncTransfer& a = *recs[i];
        const int ch = chs[i];
        if (!a.active || a.remaining_words == 0) continue;
        if (deliverable_only && !(((s_dma.dicr >> (kDicrEnableShift + ch)) & 1u) && (s_dma.dicr & kDicrMasterEnable)))
            continue;
        const bool wrong_way = ch != kChCdrom && (ch == kChMdecIn) != to_device(ch);
        if (wrong_way) {
            r = std::min(r, 1u);
            continue;
        }
        r = std::min(r, a.remaining_words > a.cycle_budget ? a.remaining_words - a.cycle_budget : 0u);
    }
    return delayed_min(r, deliverable_only);
}

// Takes a state record apart into `next` and checks it whole. A paced
// transfer's counts drive its loops: a record no start could have made is
// refused.
bool dma_parse(const void* data, uint32_t length, DmaState& next)
{
    if (!data || length != kDmaSnapshotBytes) return false;
    SectionReader rd(static_cast<const uint8_t*>(data), length);
    next = DmaState{};
    dma_fields(rd, next);
    if (!rd.ok()) return false;
    for (const DmaAsyncTransfer* a : {&next.mdec_async[0], &next.mdec_async[1], &next.cdrom_async}) {
        if (a->active > 1 || a->flag > 1 || a->total_words > kDmaMaxTransferWords ||
            a->remaining_words > a->total_words || (a->start_addr & ~kRamAddrMask)) {
            return false;
        }
    }
    for (const DmaDelayedCompletion& d : next.delayed_complete) {
        if (d.pending > 1) return false;
    }
    return true;
}

} // namespace

// ---- lifecycle ----
extern "C" {

void dma_reset(void)
{
    s_dma = DmaState{};
    g_dma_exec_depth = 0;
    g_dma_cur_ch = -1;
    g_dma_cur_madr = g_dma_cur_bcr = g_dma_initiator_pc = 0;
    std::memset(s_dma_ch_initiator_pc, 0, sizeof s_dma_ch_initiator_pc);
    s_nd_flap_last = -1;
    s_cd_dma_trace = -1;
}

uint32_t dma_read(uint32_t address)
{
    if (address == kDicrAddr) {
        const uint32_t d = s_dma.dicr & 0x7FFFFFFFu;
        return d | (master_flag(s_dma.dicr) ? 0x80000000u : 0u);
    }
    if (address == kDpcrAddr) return s_dma.dpcr;
    if (address >= kDmaBase && address < kDmaChannelEnd && (address & 3u) == 0) {
        const DmaChannelRegs& r = chan(int((address - kDmaBase) >> 4));
        switch (address & 0xCu) {
        case kRegMadr: return r.madr;
        case kRegBcr: return r.bcr;
        case kRegChcr: return r.chcr;
        default: return 0;
        }
    }
    ++g_io_openbus_reads;
    return 0;
}

void dma_write_masked(uint32_t address, uint32_t value, uint32_t mask)
{
    auto merge = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
    if (address == kDicrAddr) {
        const uint32_t old = s_dma.dicr;
        const uint32_t m = mask & kDicrWritable;
        uint32_t now = (old & ~m) | (value & m);
        now &= ~(value & mask & kDicrFlags); // writing 1 acknowledges a flag
        s_dma.dicr = now;
        dicr_changed(old, now);
        return;
    }
    if (address == kDpcrAddr) {
        s_dma.dpcr = merge(s_dma.dpcr); // enabling a channel never starts it
        replan_service();                // it may resume or halt a paced transfer
        return;
    }
    if (address < kDmaBase || address >= kDmaChannelEnd || (address & 3u) || (address & 0xCu) == 0xCu) {
        ++g_io_openbus_writes;
        return;
    }
    const int ch = int((address - kDmaBase) >> 4);
    DmaChannelRegs& r = chan(ch);
    switch (address & 0xCu) {
    case kRegMadr: r.madr = merge(r.madr) & kMadrBits; break;
    case kRegBcr: r.bcr = merge(r.bcr); break;
    default:
        r.chcr = merge(r.chcr);
        // Only a write whose lanes reach bit 24 starts or cancels.
        if (!(mask & kChcrStart)) break;
        if (!(value & kChcrStart)) {
            cancel_async_transfer(ch);
        } else {
            try_execute(ch);
        }
        replan_service();
        break;
    }
}

void dma_advance(uint32_t cycles)
{
    if (cycles == 0) return;
    ++g_dma_exec_depth;
    advance_mdec(kChMdecIn, cycles);
    advance_mdec(kChMdecOut, cycles);
    advance_cdrom(cycles);
    for (int ch = 0; ch < int(kDmaChannels); ++ch) {
        DmaDelayedCompletion& d = s_dma.delayed_complete[ch];
        if (!d.pending) continue;
        if (d.cycles_left > cycles) {
            d.cycles_left -= cycles;
        } else {
            d = DmaDelayedCompletion{};
            complete_transfer(ch);
        }
    }
    g_dma_cur_ch = -1;
    --g_dma_exec_depth;
}

uint32_t dma_cycles_to_internal_event(void)
{
    uint32_t r = 0xFFFFFFFFu;
    const DmaAsyncTransfer& in = s_dma.mdec_async[kChMdecIn];
    if (async_running(in, kChMdecIn)) {
        if (!to_device(kChMdecIn)) return 1;
        if (!mdec_in_waits()) r = 1;
    }
    const DmaAsyncTransfer& out = s_dma.mdec_async[kChMdecOut];
    if (async_running(out, kChMdecOut)) {
        if (to_device(kChMdecOut)) return 1;
        if (mdec_output_pending()) {
            r = std::min(r, out.cycle_budget < kDmaMdecOutCyclesPerWord ? kDmaMdecOutCyclesPerWord - out.cycle_budget : 1u);
        }
    }
    const DmaAsyncTransfer& cd = s_dma.cdrom_async;
    if (cd.active) cd_note_starvation();
    if (async_running(cd, kChCdrom)) {
        if (to_device(kChCdrom)) return 1;
        if ((request_reg & 0x80u) && cd_slot_has_word()) r = 1;
    }
    return delayed_min(r, false);
}

int dma_cdrom_taking_sector(void)
{
    const DmaAsyncTransfer& cd = s_dma.cdrom_async;
    return async_running(cd, kChCdrom) && !to_device(kChCdrom) && (request_reg & 0x80u) && cd_slot_has_word();
}

uint32_t dma_cycles_to_irq(uint32_t i_mask_value)
{
    if (!(i_mask_value & (1u << kIrqDma))) return 0xFFFFFFFFu;
    return cycles_to_completion(false);
}

uint32_t dma_cycles_to_deliverable_irq(uint32_t i_mask_value)
{
    if (!(i_mask_value & (1u << kIrqDma))) return 0xFFFFFFFFu;
    return cycles_to_completion(true);
}

void dma_snapshot_write(void* out)
{
    if (!out) return;
    SectionWriter w(static_cast<uint8_t*>(out), kDmaSnapshotBytes);
    dma_fields(w, s_dma);
}

int dma_snapshot_check(const void* data, uint32_t length)
{
    DmaState next;
    return dma_parse(data, length, next);
}

int dma_snapshot_read(const void* data, uint32_t length)
{
    DmaState next;
    if (!dma_parse(data, length, next)) return 0;
    s_dma = next;
    return 1;
}

// The console ends a list at any next address with bit 23 set, 0xFFFFFF
// being only the usual one; the mods' window up there is followed while it
// holds the node.
bool dma_gpu_list_ends_at(uint32_t next)
{
    return next == kListEnd || ((next & kListEndBit) && !in_mod_window(next));
}

} // extern "C"
