// GP0 inspection records for a developer with a debugger: a trace ring of
// every command with the guest context that sent it, a census of drawing
// commands with their horizontal extent, and short histories of the first
// CPU-to-VRAM and VRAM-to-CPU transfers. Nothing in the system reads them
// back, so the rings cost as little as a write can: a record goes into its
// slot as a few whole-quadword stores, the trace ring's lines fetched a few
// records ahead. A ring's address range is taken at its first record, but
// memory comes only with the records written into it.
// The record writers are inline in gp0_records.h, where a polygon writes
// both of its records without a call. An allocation failure turns that
// record kind off instead of stopping the machine.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "runtime/core/bus.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/game_host.h"
#include "runtime/gpu/gp0_records.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/gpu_front_links.h"

extern "C" {

Gp0RingRecord* gp0_ring = nullptr;
uint32_t gp0_ring_head = 0;
uint64_t gp0_ring_seq = 0;
int16_t gp0_ot_rank = -1;
Gp0CensusRecord* ws_census = nullptr;
int ws_census_on = 1;
uint64_t ws_census_seq = 0;
Gp0A0History a0_history[kGp0A0HistoryRecords];
int a0_history_count = 0;
int a0_capture_slot = -1;
Gp0C0History c0_history_fwd[kGp0C0HistoryRecords];
int c0_history_count_fwd = 0;
int c0_capture_slot_fwd = -1;

} // extern "C"

namespace {

// Host-only: a failed allocation is not retried for every command.
int s_ring_failed = 0;

constexpr uint32_t kRetLo = 0x80010000u, kRetHi = 0x8011FFFFu;
constexpr int kRetCandidates = 6;
constexpr int kStackScanWords = 256;

uint32_t ram_word(uint32_t address)
{
    const uint32_t off = address & (kPsxRamSize - 4u);
    return uint32_t(ram[off]) | uint32_t(ram[off + 1]) << 8 | uint32_t(ram[off + 2]) << 16 |
           uint32_t(ram[off + 3]) << 24;
}

bool is_call(uint32_t insn) { return (insn >> 26) == 3u || (insn & 0xFC00003Fu) == 9u; }

// Return addresses on the stack of the code that issued a VRAM copy: values
// in the game's code range whose preceding instruction pair is a call.
void scan_return_candidates(Gp0RingRecord* r)
{
    const uint32_t sp = debug_cpu_ptr ? debug_cpu_ptr->gpr[29] : 0;
    r->sp = sp;
    if (sp & 0x1F800000u) return;
    for (int pass = 0; pass < 2; ++pass) {
        int found = 0;
        for (int i = 0; i < kStackScanWords && found < kRetCandidates; ++i) {
            const uint32_t v = ram_word(sp + 4u * uint32_t(i));
            if ((v & 3u) || v < kRetLo || v > kRetHi) continue;
            if (pass == 0 && !is_call(ram_word(v - 8u))) continue;
            r->ret_candidates[found++] = v;
        }
        if (found > 0) return; // else take the first plain values in range
    }
}

// One data word of a transfer into its history slot: the first four are kept.
// The last upload slot stays open for good and counts every later upload's
// words, so the count stops at its limit instead of wrapping negative.
void count_transfer_word(uint32_t (&first_words)[4], int32_t& words, uint32_t word)
{
    if (words < 4) first_words[words] = word;
    if (words < INT32_MAX) ++words;
}

uint32_t guest_reg(int n) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[n] : 0; }

constexpr size_t kHugePageBytes = size_t{2} << 20;

// Zeroed memory for a ring; null on failure. The rings live as long as the
// process. Where the system allows, the ring is an address range that takes
// memory as its records reach it, in huge pages where it can: one page fault
// per 2 MiB of records during the first pass, and nothing held for the
// records a process never writes.
void* ring_memory(size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    void* map = mmap(nullptr, bytes + kHugePageBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    void* ring =
        reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(map) + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
    (void)madvise(ring, bytes, MADV_HUGEPAGE);
    return ring;
#else
    return calloc(1, bytes);
#endif
}

// Appends a trace record of the words, of which sixteen can be read.
void append_trace_record(const uint32_t* words, int count)
{
    Gp0RingRecord* r = gp0_trace_slot();
    if (!r) return;
    gp0_trace_fill(r, words, count);
    if ((words[0] >> 24) == 0x80) scan_return_candidates(r);
    gp0_trace_advance();
}

} // namespace

// Host-only, like the rings: a failed allocation is not retried for every
// command. A failed census switches its kind off instead.
Gp0RingRecord* gp0_trace_first_slot()
{
    if (s_ring_failed) return nullptr;
    gp0_ring = static_cast<Gp0RingRecord*>(ring_memory(kGp0RingRecords * sizeof(Gp0RingRecord)));
    if (!gp0_ring) {
        s_ring_failed = 1;
        return nullptr;
    }
    return &gp0_ring[gp0_ring_head];
}

Gp0CensusRecord* gp0_census_first_slot()
{
    ws_census = static_cast<Gp0CensusRecord*>(ring_memory(kGp0CensusRecords * sizeof(Gp0CensusRecord)));
    if (!ws_census) {
        ws_census_on = 0;
        return nullptr;
    }
    return &ws_census[ws_census_seq & (kGp0CensusRecords - 1)];
}

extern "C" {

void gp0_ring_record(const uint32_t* words, int count)
{
    if (words == gp0_cmd_buf) {
        append_trace_record(words, count);
        return;
    }
    if (!words) return;
    // Other words are copied into sixteen first.
    uint32_t local[kGp0CmdBufWords] = {};
    const int n = count < 1 ? 1 : count;
    for (int i = 0; i < n && i < 12; ++i) local[i] = words[i];
    append_trace_record(local, count);
}

void gp0_inspect_census(int opcode, int min_x, int max_x)
{
    gp0_census_append(opcode, gpu_vertex_x(gp0_cmd_buf[1]), gpu_vertex_y(gp0_cmd_buf[1]), min_x, max_x,
                      psx_ws_prim_is_tagged() != 0);
}

void gp0_inspect_a0_open(void)
{
    if (a0_history_count >= int(kGp0A0HistoryRecords)) return; // later words count into the last slot
    Gp0A0History* h = &a0_history[a0_history_count];
    std::memset(h, 0, sizeof *h);
    h->x = vram_write_x;
    h->y = vram_write_y;
    h->w = vram_write_w;
    h->h = vram_write_h;
    h->func = g_debug_current_func_addr;
    h->frame = uint32_t(s_frame_count);
    if (debug_cpu_ptr) {
        h->sp = guest_reg(29);
        h->ra = guest_reg(31);
        h->s1 = guest_reg(17);
        h->s2 = guest_reg(18);
        h->a0 = guest_reg(4);
        h->a1 = guest_reg(5);
        const uint32_t sp = h->sp & 0x1FFFFFu;
        if (sp <= 0x1FFFFCu) {
            const uint32_t fit = (kPsxRamSize - sp) / 4u;
            for (uint32_t i = 0; i < 10 && i < fit; ++i) h->stack[i] = ram_word(sp + 4u * i);
        }
    }
    a0_capture_slot = a0_history_count++;
}

void gp0_inspect_a0_word(uint32_t word)
{
    if (a0_capture_slot < 0) return;
    Gp0A0History* h = &a0_history[a0_capture_slot];
    count_transfer_word(h->first_words, h->words, word);
}

void gp0_inspect_c0_open(void)
{
    if (c0_history_count_fwd >= int(kGp0C0HistoryRecords)) return;
    Gp0C0History* h = &c0_history_fwd[c0_history_count_fwd];
    std::memset(h, 0, sizeof *h);
    h->x = vram_read_x;
    h->y = vram_read_y;
    h->w = vram_read_w;
    h->h = vram_read_h;
    h->func = g_debug_current_func_addr;
    h->sp = guest_reg(29);
    h->s1 = guest_reg(17);
    c0_capture_slot_fwd = c0_history_count_fwd++;
}

void gp0_inspect_c0_word(uint32_t word, int transfer_done)
{
    if (c0_capture_slot_fwd < 0) return;
    Gp0C0History* h = &c0_history_fwd[c0_capture_slot_fwd];
    count_transfer_word(h->first_words, h->words, word);
    if (transfer_done) c0_capture_slot_fwd = -1;
}

} // extern "C"
