// GP0 inspection records for a developer with a debugger: a trace ring of
// every command with the guest context that sent it, a census of drawing
// commands with their horizontal extent, and short histories of the first
// CPU-to-VRAM and VRAM-to-CPU transfers. Nothing in the system reads them
// back, so the rings cost as little as a write can: a trace record goes into
// its slot as a few whole-vector stores, a census record as one copy, into
// rings allocated zeroed and made resident on first use; a drawing command's
// two records come from one call. An allocation failure turns that record
// kind off instead of stopping the machine.
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/core/bus.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/game_host.h"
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

uint32_t guest_reg(int n) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[n] : 0; }

// A scratchpad halfword as a guest load reads it. While neither the
// load/store trace nor the data-shard recorder watches the bus, the load has
// no effect besides its value, which is the scratchpad's own bytes; otherwise
// it goes through the bus, which records or replays it.
uint16_t scratchpad_half(uint32_t address)
{
    if (g_ls_mode != 0 || g_ds_recording != 0) return psx_read_half(address);
    const uint32_t off = address & (kPsxScratchpadSize - 2u);
    return uint16_t(scratchpad[off] | scratchpad[off + 1] << 8);
}

constexpr size_t kHugePageBytes = size_t{2} << 20;

// Zeroed memory for a ring; null on failure. The rings live as long as the
// process. Where the system allows, the ring is made resident here, in huge
// pages, so that its first pass during play takes no page faults (the first
// record comes at start-up, from the BIOS's first GPU commands).
void* ring_memory(size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    void* map = mmap(nullptr, bytes + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    void* ring =
        reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(map) + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
    (void)madvise(ring, bytes, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
    (void)madvise(ring, bytes, MADV_POPULATE_WRITE);
#endif
    return ring;
#else
    return calloc(1, bytes);
#endif
}

// The rings on first use; false (and the ring's kind switched off) when the
// memory cannot be had.
[[gnu::noinline]] bool allocate_trace_ring()
{
    gp0_ring = static_cast<Gp0RingRecord*>(ring_memory(kGp0RingRecords * sizeof(Gp0RingRecord)));
    if (!gp0_ring) s_ring_failed = 1;
    return gp0_ring != nullptr;
}

[[gnu::noinline]] bool allocate_census()
{
    ws_census = static_cast<Gp0CensusRecord*>(ring_memory(kGp0CensusRecords * sizeof(Gp0CensusRecord)));
    if (!ws_census) ws_census_on = 0;
    return ws_census != nullptr;
}

// Appends a trace record of the words, of which sixteen can be read.
[[gnu::always_inline]] inline void append_trace_record(const uint32_t* words, int count)
{
    if (s_ring_failed) return;
    if (!gp0_ring && !allocate_trace_ring()) return;
    const int n = count < 1 ? 1 : count > 255 ? 255 : count;
    const uint32_t opcode = words[0] >> 24;
    Gp0RingRecord* r = &gp0_ring[gp0_ring_head];
#if defined(__SSE2__)
    // Opcode, word count and rank as the little-endian word at offset 24.
    const uint32_t packed = opcode | uint32_t(n) << 8 | uint32_t(uint16_t(gp0_ot_rank)) << 16;
    // The record as seven stores: the header, the twelve words (those past
    // the count zero) and the empty tail.
    const __m128i count_lanes = _mm_set1_epi32(n < 12 ? n : 12);
    const auto words_from = [&](int first) {
        const __m128i lane = _mm_setr_epi32(first, first + 1, first + 2, first + 3);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + first));
        return _mm_and_si128(v, _mm_cmpgt_epi32(count_lanes, lane));
    };
    char* out = reinterpret_cast<char*>(r);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_setr_epi32(int(s_frame_count), int(gp0_ring_seq), int(gp0_cmd_source_addr),
                                    int(g_debug_last_store_pc)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                     _mm_setr_epi32(int(g_debug_current_func_addr), int(guest_reg(31)), int(packed), int(words[0])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), words_from(1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), words_from(5));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 64), words_from(9)); // word 12 is masked off: ret 0
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 80), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 96), _mm_setzero_si128());
#else
    Gp0RingRecord rec{};
    rec.frame = uint32_t(s_frame_count);
    rec.seq = uint32_t(gp0_ring_seq);
    rec.source_addr = gp0_cmd_source_addr;
    rec.store_pc = g_debug_last_store_pc;
    rec.func = g_debug_current_func_addr;
    rec.ra = guest_reg(31);
    rec.opcode = uint8_t(opcode);
    rec.words = uint8_t(n);
    rec.ot_rank = gp0_ot_rank;
    for (int i = 0; i < 12; ++i) rec.cmd[i] = words[i] & (i < n ? 0xFFFFFFFFu : 0u);
    *r = rec;
#endif
    if (opcode == 0x80) scan_return_candidates(r);
    gp0_ring_head = (gp0_ring_head + 1) & (kGp0RingRecords - 1);
    ++gp0_ring_seq;
}

// Appends a census record of the drawing command in gp0_cmd_buf.
[[gnu::always_inline]] inline void append_census_record(int opcode, int x0, int y0, int min_x, int max_x)
{
    if (!ws_census_on) return;
    if (!ws_census && !allocate_census()) return;
    Gp0CensusRecord r;
    r.frame = uint32_t(s_frame_count);
    r.source_addr = gp0_cmd_source_addr;
    r.scratch_176 = scratchpad_half(0x1F800176u);
    r.scratch_186 = scratchpad_half(0x1F800186u);
    r.x0 = int16_t(x0);
    r.y0 = int16_t(y0);
    r.min_x = int16_t(min_x);
    r.max_x = int16_t(max_x);
    r.draw_left = int16_t(draw_area_left);
    r.opcode = uint8_t(opcode);
    r.tagged = uint8_t(psx_ws_prim_is_tagged() != 0);
    ws_census[ws_census_seq & (kGp0CensusRecords - 1)] = r;
    ++ws_census_seq;
}

} // namespace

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

void gp0_inspect_drawing(int opcode, int x0, int y0, int min_x, int max_x)
{
    append_trace_record(gp0_cmd_buf, gp0_words_needed);
    append_census_record(opcode, x0, y0, min_x, max_x);
}

void gp0_inspect_census(int opcode, int min_x, int max_x)
{
    append_census_record(opcode, gpu_vertex_x(gp0_cmd_buf[1]), gpu_vertex_y(gp0_cmd_buf[1]), min_x, max_x);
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
    if (h->words < 4) h->first_words[h->words] = word;
    ++h->words;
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
    if (h->words < 4) h->first_words[h->words] = word;
    ++h->words;
    if (transfer_done) c0_capture_slot_fwd = -1;
}

} // extern "C"
