// The writers of the GP0 trace and census records, inline so that a drawing
// command writes its two records without a call, beside the decoding that
// already holds their fields in registers. The rings themselves, their
// allocation on first use and the other inspection records are
// gp0_inspect.cpp's. Internal to the GPU area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/core/bus.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/game_host.h"
#include "runtime/gpu/gpu_front.h"

// The rings on first use (gp0_inspect.cpp): the slot of the next record, or
// null when the ring cannot be had (that record kind is then off for good).
Gp0RingRecord* gp0_trace_first_slot();
Gp0CensusRecord* gp0_census_first_slot();

// The slot of the next trace record; null when the ring is off.
[[gnu::always_inline]] inline Gp0RingRecord* gp0_trace_slot()
{
    if (gp0_ring) [[likely]] {
        // Every record lands on lines nobody has read for a million
        // commands: the lines of the record four slots on are fetched now,
        // so that its stores do not wait for them. Near the end of the ring
        // that is past it, which a prefetch may touch: it never faults.
        Gp0RingRecord* slot = &gp0_ring[gp0_ring_head];
        const char* ahead = reinterpret_cast<const char*>(slot + 4);
        __builtin_prefetch(ahead, 1);
        __builtin_prefetch(ahead + 64, 1);
        return slot;
    }
    return gp0_trace_first_slot();
}

[[gnu::always_inline]] inline void gp0_trace_advance()
{
    gp0_ring_head = (gp0_ring_head + 1) & (kGp0RingRecords - 1);
    ++gp0_ring_seq;
}

// One quadword of a ring record. (Streaming stores past the caches were as
// fast as stores into lines fetched ahead, but stalled whole runs where the
// ring's memory was slow to take them.)
[[gnu::always_inline]] inline void gp0_record_store(void* record, int quadword, uint64_t value)
{
    std::memcpy(static_cast<uint64_t*>(record) + quadword, &value, sizeof value);
}

// Fills a trace record of the words, of which sixteen can be read; count
// is clamped to 1..255 and the words past it are stored as zero, as are the
// return candidates and the stack pointer (a VRAM copy fills them in after).
// The record is thirteen little-endian quadwords; where the count is a
// constant, so are the masks of the command words.
[[gnu::always_inline]] inline void gp0_trace_fill(Gp0RingRecord* r, const uint32_t* words, int count)
{
    static_assert(sizeof(Gp0RingRecord) == 13 * 8 && offsetof(Gp0RingRecord, cmd) == 28);
    const int n = count < 1 ? 1 : count > 255 ? 255 : count;
    const int stored = n < 12 ? n : 12;
    const uint32_t opcode = words[0] >> 24;
    const uint32_t ra = debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0;
    const auto pair = [](uint32_t lo, uint32_t hi) { return uint64_t(lo) | uint64_t(hi) << 32; };
    // Command words i and i + 1 (word 12 is the first return candidate).
    const auto words_at = [&](int i) {
        uint64_t v;
        std::memcpy(&v, words + i, sizeof v);
        return v & ((i < stored ? 0xFFFFFFFFull : 0) | (i + 1 < stored ? 0xFFFFFFFF00000000ull : 0));
    };
    const uint32_t packed = opcode | uint32_t(n) << 8 | uint32_t(uint16_t(gp0_ot_rank)) << 16;
    gp0_record_store(r, 0, pair(uint32_t(s_frame_count), uint32_t(gp0_ring_seq)));
    gp0_record_store(r, 1, pair(gp0_cmd_source_addr, g_debug_last_store_pc));
    gp0_record_store(r, 2, pair(g_debug_current_func_addr, ra));
    gp0_record_store(r, 3, pair(packed, words[0]));
#pragma GCC unroll 6
    for (int k = 4; k < 10; ++k) gp0_record_store(r, k, words_at(2 * k - 7));
#pragma GCC unroll 3
    for (int k = 10; k < 13; ++k) gp0_record_store(r, k, 0);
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

// A census record is three quadwords, so each line serves two or three
// records and the ring, like the trace's, runs over lines nobody has read
// for a million commands: the line sixteen records on is fetched now, so
// that the stores that open it do not wait for it. Near the end of the ring
// that is past it, which a prefetch may touch: it never faults.
[[gnu::always_inline]] inline void gp0_census_prefetch(const Gp0CensusRecord* slot)
{
    __builtin_prefetch(slot + 16, 1);
}

// Appends a census record of the drawing command in gp0_cmd_buf; tagged:
// whether the widescreen sprite tags claim it.
[[gnu::always_inline]] inline void gp0_census_append(int opcode, int x0, int y0, int min_x, int max_x, bool tagged)
{
    if (!ws_census_on) return;
    Gp0CensusRecord* slot = ws_census ? &ws_census[ws_census_seq & (kGp0CensusRecords - 1)] : gp0_census_first_slot();
    if (!slot) return;
    gp0_census_prefetch(slot);
    // The two guest loads in the order the fields have them.
    const uint64_t scratch_176 = gp0_census_scratchpad_half(0x1F800176u);
    const uint64_t scratch_186 = gp0_census_scratchpad_half(0x1F800186u);
    // The record as three little-endian quadwords, in its field order.
    const auto half = [](int v) { return uint64_t(uint16_t(v)); };
    const uint64_t q[3] = {
        uint64_t(uint32_t(s_frame_count)) | uint64_t(gp0_cmd_source_addr) << 32,
        scratch_176 | scratch_186 << 16 | half(x0) << 32 | half(y0) << 48,
        half(min_x) | half(max_x) << 16 | half(draw_area_left) << 32 | uint64_t(uint8_t(opcode)) << 48 |
            uint64_t(tagged) << 56,
    };
    static_assert(sizeof q == sizeof(Gp0CensusRecord));
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) gp0_record_store(slot, k, q[k]);
    ++ws_census_seq;
}
