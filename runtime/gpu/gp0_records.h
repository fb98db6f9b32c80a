// The writers of the GP0 trace and census records, inline so that a drawing
// command writes its two records without a call, beside the decoding that
// already holds their fields in registers. The rings themselves, their
// allocation on first use and the other inspection records are
// gp0_inspect.cpp's. Internal to the GPU area.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/core/bus.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/game_host.h"
#include "runtime/gpu/gpu_front.h"

// The rings on first use (gp0_inspect.cpp): the slot of the next record, or
// null when the ring cannot be had (that record kind is then off for good).
Gp0RingRecord* gp0_trace_first_slot();
Gp0CensusRecord* gp0_census_first_slot();

// The slot of the next trace record; null when the ring is off.
[[gnu::always_inline]] inline Gp0RingRecord* gp0_trace_slot()
{
    if (gp0_ring) [[likely]]
        return &gp0_ring[gp0_ring_head];
    return gp0_trace_first_slot();
}

[[gnu::always_inline]] inline void gp0_trace_advance()
{
    gp0_ring_head = (gp0_ring_head + 1) & (kGp0RingRecords - 1);
    ++gp0_ring_seq;
}

// Fills a trace record of the words, of which sixteen can be read; count
// is clamped to 1..255 and the words past it are stored as zero, as are the
// return candidates and the stack pointer (a VRAM copy fills them in after).
[[gnu::always_inline]] inline void gp0_trace_fill(Gp0RingRecord* r, const uint32_t* words, int count)
{
    const int n = count < 1 ? 1 : count > 255 ? 255 : count;
    const uint32_t opcode = words[0] >> 24;
    const uint32_t ra = debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0;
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
                     _mm_setr_epi32(int(g_debug_current_func_addr), int(ra), int(packed), int(words[0])));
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
    rec.ra = ra;
    rec.opcode = uint8_t(opcode);
    rec.words = uint8_t(n);
    rec.ot_rank = gp0_ot_rank;
    for (int i = 0; i < 12; ++i) rec.cmd[i] = words[i] & (i < n ? 0xFFFFFFFFu : 0u);
    *r = rec;
#endif
}

// A scratchpad halfword as a guest load reads it. While neither the
// load/store trace nor the data-shard recorder watches the bus, the load has
// no effect besides its value, which is the scratchpad's own bytes; otherwise
// it goes through the bus, which records or replays it.
[[gnu::always_inline]] inline uint16_t gp0_census_scratchpad_half(uint32_t address)
{
    if (g_ls_mode != 0 || g_ds_recording != 0) return psx_read_half(address);
    const uint32_t off = address & (kPsxScratchpadSize - 2u);
    return uint16_t(scratchpad[off] | scratchpad[off + 1] << 8);
}

// Appends a census record of the drawing command in gp0_cmd_buf; tagged:
// whether the widescreen sprite tags claim it.
[[gnu::always_inline]] inline void gp0_census_append(int opcode, int x0, int y0, int min_x, int max_x, bool tagged)
{
    if (!ws_census_on) return;
    Gp0CensusRecord* slot = ws_census ? &ws_census[ws_census_seq & (kGp0CensusRecords - 1)] : gp0_census_first_slot();
    if (!slot) return;
    Gp0CensusRecord r;
    r.frame = uint32_t(s_frame_count);
    r.source_addr = gp0_cmd_source_addr;
    r.scratch_176 = gp0_census_scratchpad_half(0x1F800176u);
    r.scratch_186 = gp0_census_scratchpad_half(0x1F800186u);
    r.x0 = int16_t(x0);
    r.y0 = int16_t(y0);
    r.min_x = int16_t(min_x);
    r.max_x = int16_t(max_x);
    r.draw_left = int16_t(draw_area_left);
    r.opcode = uint8_t(opcode);
    r.tagged = uint8_t(tagged);
    *slot = r;
    ++ws_census_seq;
}
