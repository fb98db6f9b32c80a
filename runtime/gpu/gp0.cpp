// The GP0 port's intake: one state machine that every GP0 word enters, from
// CPU stores and from DMA alike. It recognises command words, collects their
// parameters, streams CPU-to-VRAM pixels straight into `vram` and draws
// polylines vertex by vertex until their end marker. A parameter word that
// only joins the command buffer is taken inline by gp0_write_word
// (gpu_front.h); everything else comes here. The port's exported function,
// gpu_write_gp0, is defined here too. Executing a complete command is
// gp0_exec.cpp's; the GP1 resets of this state are gp1.cpp's.

// This file defines the port, so gpu_front.h declares it plainly here.
#define CORVALITH_GP0_PORT_DEFINITION 1

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/diag/crash_report.h"
#include "runtime/core/exceptions.h"
#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/gpu_front_links.h"

namespace {

// Words per command, by opcode ranges; -1 = polyline (variable), 0 = unknown.
struct Gp0WordCount {
    uint8_t first, last;
    int8_t words;
};
constexpr Gp0WordCount kGp0WordCounts[] = {
    {0x00, 0x01, 1},  {0x02, 0x02, 3},  {0x03, 0x1F, 1},  {0x20, 0x23, 4},  {0x24, 0x27, 7},
    {0x28, 0x2B, 5},  {0x2C, 0x2F, 9},  {0x30, 0x33, 6},  {0x34, 0x37, 9},  {0x38, 0x3B, 8},
    {0x3C, 0x3F, 12}, {0x40, 0x47, 3},  {0x48, 0x4F, -1}, {0x50, 0x57, 4},  {0x58, 0x5F, -1},
    {0x60, 0x63, 3},  {0x64, 0x67, 4},  {0x68, 0x6B, 2},  {0x6C, 0x6F, 3},  {0x70, 0x73, 2},
    {0x74, 0x77, 3},  {0x78, 0x7B, 2},  {0x7C, 0x7F, 3},  {0x80, 0x9F, 4},  {0xA0, 0xBF, 3},
    {0xC0, 0xDF, 3},  {0xE0, 0xEF, 1},  {0xF0, 0xFE, 0},  {0xFF, 0xFF, 1},
};

// The ranges spread over all 256 opcodes, for one lookup per command word.
struct Gp0WordsByOpcode {
    int8_t words[256];
};
constexpr Gp0WordsByOpcode make_words_by_opcode()
{
    Gp0WordsByOpcode t{};
    for (const Gp0WordCount& e : kGp0WordCounts) {
        for (int op = e.first; op <= e.last; ++op) t.words[op] = e.words;
    }
    return t;
}
constexpr Gp0WordsByOpcode kGp0WordsByOpcode = make_words_by_opcode();

constexpr uint32_t kPolylineEndMask = 0xF000F000u;
constexpr uint32_t kPolylineEnd = 0x50005000u;

char s_gp0_fatal_msg[96];

// The flat-modulated textured polygons (opcodes 24h-27h, 2Ch-2Fh): the
// commands whose triangles may wait in the software backend's queue. Every
// other command drains it before it runs.
constexpr bool gp0_opcode_queues(uint32_t opcode) { return (opcode & 0xF4u) == 0x24u; }

// In 64 bits: the previous vertex comes from a state record and may lie
// anywhere in the int range.
bool segment_short_enough(int x0, int y0, int x1, int y1)
{
    return std::llabs(int64_t{x0} - x1) <= 1023 && std::llabs(int64_t{y0} - y1) <= 511;
}

// Starts a polyline from its command word; the vertices follow as words.
void polyline_start(uint32_t word)
{
    const uint32_t opcode = word >> 24;
    polyline_semi_trans = (word >> 25) & 1;
    polyline_color = polyline_prev_c = gpu_colour15(word);
    polyline_has_prev = 0;
    backend_set_semi_transparency(polyline_semi_trans, semi_transparency);
    gp0_state = (word & (1u << 28)) ? kGp0ShadedPolyline : kGp0MonoPolyline;
    ++gp0_draw_count;
    ++gp0_opcode_count[opcode];
    gp0_ring_record(&word, 1);
}

void command_word(uint32_t word)
{
    const uint32_t opcode = word >> 24;
    const int n = gp0_command_word_count(opcode);
    if (n == 0) {
        snprintf(s_gp0_fatal_msg, sizeof s_gp0_fatal_msg, kGp0UnknownCommandFormat, opcode, word);
        psx_fatal_halt(s_gp0_fatal_msg);
    }
    if (n < 0) {
        polyline_start(word);
        return;
    }
    gp0_cmd_buf[0] = word;
    gp0_cmd_source_addr = gp0_next_source_addr;
    if (n == 1) {
        gp0_words_collected = gp0_words_needed = 1;
        gp0_execute_command();
        return;
    }
    gp0_state = kGp0Params;
    gp0_words_collected = 1;
    gp0_words_needed = n;
    gp0_params_base = uint32_t(gp0_write_count);
}

// Stores one pixel of the stream; returns true when it completed the block.
bool stream_pixel(uint16_t pixel)
{
    const int x = (vram_write_x + vram_write_col) & (kVramWidth - 1);
    const int y = (vram_write_y + vram_write_row) & (kVramHeight - 1);
    if (!check_mask_bit || !(g_b->vram_read(x, y) & 0x8000u)) {
        vram[y * kVramWidth + x] = set_mask_bit ? static_cast<uint16_t>(pixel | 0x8000u) : pixel;
        if (g_psx_vram_dirty_tracking) s_mask[y >> 6] |= uint64_t{1} << (y & 63);
    }
    if (++vram_write_col >= vram_write_w) {
        vram_write_col = 0;
        if (++vram_write_row >= vram_write_h) return true;
    }
    return false;
}

void stream_word(uint32_t word)
{
    gp0_inspect_a0_word(word);
    if (stream_pixel(static_cast<uint16_t>(word)) || stream_pixel(static_cast<uint16_t>(word >> 16))) {
        gp0_commit_cpu_to_vram(); // the rest of the word is ignored
        return;
    }
    if (vram_write_remaining == 0 || --vram_write_remaining == 0) gp0_commit_cpu_to_vram();
}

void polyline_word(uint32_t word)
{
    if ((word & kPolylineEndMask) == kPolylineEnd) {
        gp0_state = kGp0Idle;
        return;
    }
    if (gp0_state == kGp0ShadedPolyline && polyline_has_prev == 1) {
        polyline_color = gpu_colour15(word);
        polyline_has_prev = 2;
        return;
    }
    const int x = gpu_vertex_x(word) + draw_offset_x;
    const int y = gpu_vertex_y(word) + draw_offset_y;
    if (polyline_has_prev != 0 && segment_short_enough(polyline_prev_x, polyline_prev_y, x, y)) {
        if (gp0_state == kGp0MonoPolyline) {
            g_b->draw_line(polyline_prev_x, polyline_prev_y, x, y, polyline_color);
        } else {
            g_b->draw_shaded_line(polyline_prev_x, polyline_prev_y, polyline_prev_c, x, y, polyline_color);
        }
    }
    polyline_prev_x = x;
    polyline_prev_y = y;
    polyline_prev_c = polyline_color;
    polyline_has_prev = 1;
}

// The phase code is 4 while a word does anything beyond joining the
// command buffer.
[[gnu::noinline]] void execute_collected_command()
{
    const int saved_phase = g_exec_phase;
    g_exec_phase = 4;
    const uint32_t opcode = gp0_cmd_buf[0] >> 24;
    if ((opcode & 0xFCu) == 0x24u) [[likely]] {
        gp0_execute_textured_triangle(opcode); // a queued kind: nothing to settle
    } else {
        if (!gp0_opcode_queues(opcode)) gpu_draws_settle();
        kGp0CommandExecutors[opcode](opcode);
    }
    g_exec_phase = saved_phase;
}

[[gnu::noinline]] void other_word(uint32_t word)
{
    gpu_draws_settle(); // no word taken here draws a queued kind
    const int saved_phase = g_exec_phase;
    g_exec_phase = 4;
    switch (gp0_state) {
    case kGp0CpuToVram: stream_word(word); break;
    case kGp0MonoPolyline:
    case kGp0ShadedPolyline: polyline_word(word); break;
    default: command_word(word); break;
    }
    g_exec_phase = saved_phase;
}

} // namespace

extern "C" {

int gp0_state = kGp0Idle;
uint32_t gp0_cmd_buf[kGp0CmdBufWords];
int gp0_words_collected = 0;
int gp0_words_needed = 0;
uint32_t gp0_next_source_addr = 0xFFFFFFFFu;
uint32_t gp0_cmd_source_addr = 0xFFFFFFFFu;
uint16_t polyline_color = 0;
uint16_t polyline_prev_c = 0;
int polyline_prev_x = 0, polyline_prev_y = 0;
int polyline_has_prev = 0;
int polyline_semi_trans = 0;
uint16_t vram_write_x = 0, vram_write_y = 0, vram_write_w = 0, vram_write_h = 0;
uint16_t vram_write_col = 0, vram_write_row = 0;
uint32_t vram_write_remaining = 0;
uint64_t gp0_write_count = 0;
uint32_t gp0_params_base = 0;

int gp0_command_word_count(uint32_t opcode)
{
    return opcode < 256 ? kGp0WordsByOpcode.words[opcode] : 0;
}

int gp0_params_resync(uint64_t count)
{
    gp0_params_base = uint32_t(count) - uint32_t(gp0_words_collected);
    return gp0_words_collected;
}

void gp0_run_collected_command(void)
{
    gp0_state = kGp0Idle;
    execute_collected_command();
}

void gp0_take_word(uint32_t word)
{
    // Command words of several words are most of the rest of the traffic:
    // they only start collecting, without the phase code.
    if (gp0_state == kGp0Idle) {
        const int n = kGp0WordsByOpcode.words[word >> 24];
        if (n > 1) {
            gp0_cmd_buf[0] = word;
            gp0_cmd_source_addr = gp0_next_source_addr;
            gp0_state = kGp0Params;
            gp0_words_collected = 1;
            gp0_words_needed = n;
            gp0_params_base = uint32_t(gp0_write_count);
            return;
        }
    }
    other_word(word);
}

void gpu_write_gp0(uint32_t word) { gp0_write_word(word); }

void gpu_write_gp0_block(const void* words, uint32_t count, uint32_t first_addr)
{
    const auto* bytes = static_cast<const uint8_t*>(words);
    uint32_t i = 0;
    while (i < count) {
        if (gp0_state != kGp0Params) {
            uint32_t word;
            std::memcpy(&word, bytes + 4 * i, 4);
            gp0_next_source_addr = first_addr + 4 * i;
            gp0_write_word(word);
            ++i;
            continue;
        }
        // A restored state is checked, so collected < needed <= 16 holds here.
        const uint32_t wanted = uint32_t(gp0_words_needed - gp0_words_collected);
        const uint32_t taken = std::min(wanted, count - i);
        std::memcpy(gp0_cmd_buf + gp0_words_collected, bytes + 4 * i, 4 * taken);
        gp0_words_collected += int(taken);
        gp0_write_count += taken;
        i += taken;
        gp0_next_source_addr = first_addr + 4 * (i - 1);
        if (taken < wanted) return;
        gp0_state = kGp0Idle;
        execute_collected_command();
    }
}

} // extern "C"
