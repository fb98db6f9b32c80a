// The GPU state section (section 7 of the machine state file, 288 bytes at
// fixed offsets, no header) and the VRAM dirty-row queries the in-memory
// states use. A state can be taken between any two GP0 words, so the record
// holds the GP0 state machine with its parameters, the polyline and both
// transfer cursors besides the drawing and display environment. The VRAM
// pixels are a section of their own, moved by the state subsystem through
// the backend. A record from disk or from a peer is checked whole before any
// field is applied: a value outside its range would index past the command
// buffer or make the transfer cursors run away.
#include <cstdlib>
#include <cstring>

#include "runtime/core/env_switch.h"
#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/gpu_front_links.h"

extern "C" {
int s_verify = -1;
}

namespace {

// Field offsets of the record.
enum : uint32_t {
    kOffGp0State = 140,
    kOffCmdBuf = 144,
    kOffCollected = 208,
    kOffNeeded = 212,
    kOffNextSource = 216,
    kOffCmdSource = 220,
    kOffPolyColor = 224,
    kOffPolyPrevX = 226,
    kOffPolyPrevY = 230,
    kOffPolyPrevC = 234,
    kOffPolySemi = 236,
    kOffPolyHasPrev = 240,
    kOffWriteX = 244,
    kOffWriteRemaining = 256,
    kOffReadActive = 260,
    kOffReadX = 264,
    kOffD24UploadX1 = 276,
};

// The i32 fields at offsets 0-132 in record order; texture_window_value and
// gpuread_latch (offsets 28 and 136) are u32 and handled beside them. The
// field at offset 24 holds draw-mode bits 11-13: texture_disable and above it
// the two rectangle flips, which have no field of their own (records written
// before the flips were kept hold texture_disable alone there).
int* const kEnvFields[] = {
    &texpage_x,      &texpage_y,        &semi_transparency, &texpage_colors,    &dither_enabled,
    &draw_to_display, &texture_disable, nullptr /* 28 */,   &set_mask_bit,      &check_mask_bit,
    &interlace_field, &reverse_flag,    &draw_area_left,    &draw_area_top,     &draw_area_right,
    &draw_area_bottom, &draw_offset_x,  &draw_offset_y,     &hres1,             &hres2,
    &vres,           &video_mode,       &display_depth,     &vertical_interlace, &display_disabled,
    &irq1_flag,      &dma_direction,    &lcf,               &display_area_x,    &display_area_y,
    &h_display_x1,   &h_display_x2,     &v_display_y1,      &v_display_y2,
};
constexpr int kEnvFieldCount = int(sizeof kEnvFields / sizeof kEnvFields[0]);

// The range each of those fields can take when set by the commands.
struct Range {
    int lo, hi;
};
constexpr Range kEnvRanges[] = {
    {0, 15},     {0, 1},     {0, 3},    {0, 3},    {0, 1},    {0, 1},    {0, 7},    {0, 0}, {0, 1},
    {0, 1},      {0, 1},     {0, 1},    {0, 1023}, {0, 1023}, {0, 1023}, {0, 1023}, {-1024, 1023},
    {-1024, 1023}, {0, 3},   {0, 1},    {0, 1},    {0, 1},    {0, 1},    {0, 1},    {0, 1}, {0, 1},
    {0, 3},      {0, 1},     {0, 1023}, {0, 511},  {0, 4095}, {0, 4095}, {0, 1023}, {0, 1023},
};
static_assert(sizeof kEnvRanges / sizeof kEnvRanges[0] == kEnvFieldCount, "one range per field");

int32_t rd_i32(const uint8_t* p, uint32_t off)
{
    return int32_t(uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 |
                   uint32_t(p[off + 3]) << 24);
}
uint32_t rd_u32(const uint8_t* p, uint32_t off) { return uint32_t(rd_i32(p, off)); }
uint16_t rd_u16(const uint8_t* p, uint32_t off) { return uint16_t(p[off] | p[off + 1] << 8); }

bool in_range(int32_t v, int lo, int hi) { return v >= lo && v <= hi; }

bool env_fields_valid(const uint8_t* p)
{
    for (int i = 0; i < kEnvFieldCount; ++i) {
        if (kEnvFields[i] && !in_range(rd_i32(p, uint32_t(i) * 4), kEnvRanges[i].lo, kEnvRanges[i].hi)) return false;
    }
    return rd_u32(p, 28) <= 0xFFFFFu; // texture window: the 20 bits E2h keeps
}

bool gp0_machine_valid(const uint8_t* p)
{
    const int32_t state = rd_i32(p, kOffGp0State);
    const int32_t collected = rd_i32(p, kOffCollected);
    const int32_t needed = rd_i32(p, kOffNeeded);
    if (!in_range(state, kGp0Idle, kGp0ShadedPolyline)) return false;
    if (!in_range(collected, 0, int(kGp0CmdBufWords)) || !in_range(needed, 0, int(kGp0CmdBufWords))) return false;
    if (state == kGp0Params) {
        if (!(collected >= 1 && collected < needed)) return false;
        // The words still to come complete the command in element 0; any
        // other opcode would be executed with the wrong words (or halt).
        if (gp0_command_word_count(rd_u32(p, kOffCmdBuf) >> 24) != needed) return false;
    }
    if (!in_range(rd_i32(p, kOffPolySemi), 0, 1) || !in_range(rd_i32(p, kOffPolyHasPrev), 0, 2)) return false;
    if (state == kGp0CpuToVram) {
        const int x = rd_u16(p, kOffWriteX), y = rd_u16(p, kOffWriteX + 2);
        const int w = rd_u16(p, kOffWriteX + 4), h = rd_u16(p, kOffWriteX + 6);
        const int col = rd_u16(p, kOffWriteX + 8), row = rd_u16(p, kOffWriteX + 10);
        if (x > 1023 || y > 511 || !in_range(w, 1, 1024) || !in_range(h, 1, 512) || col >= w || row >= h) return false;
        if (rd_u32(p, kOffWriteRemaining) > (uint32_t(w) * uint32_t(h) + 1u) / 2u) return false;
    }
    const int32_t active = rd_i32(p, kOffReadActive);
    if (!in_range(active, 0, 1)) return false;
    if (active) {
        const int x = rd_u16(p, kOffReadX), y = rd_u16(p, kOffReadX + 2);
        const int w = rd_u16(p, kOffReadX + 4), h = rd_u16(p, kOffReadX + 6);
        const int col = rd_u16(p, kOffReadX + 8), row = rd_u16(p, kOffReadX + 10);
        if (x > 1023 || y > 511 || !in_range(w, 1, 1024) || !in_range(h, 1, 512) || col >= w || row >= h) return false;
    }
    return true;
}

constexpr int kDrawModeHighField = 6; // texture_disable and the flips

uint32_t env_field_value(int i)
{
    if (!kEnvFields[i]) return texture_window_value;
    if (i == kDrawModeHighField) return uint32_t(texture_disable | texrect_flip_x << 1 | texrect_flip_y << 2);
    return uint32_t(*kEnvFields[i]);
}

void set_env_field(int i, uint32_t v)
{
    if (!kEnvFields[i]) {
        texture_window_value = v;
    } else if (i == kDrawModeHighField) {
        texture_disable = int(v & 1u);
        texrect_flip_x = int((v >> 1) & 1u);
        texrect_flip_y = int((v >> 2) & 1u);
    } else {
        *kEnvFields[i] = int32_t(v);
    }
}

uint16_t* const kWriteCursor[] = {&vram_write_x, &vram_write_y, &vram_write_w, &vram_write_h, &vram_write_col,
                                  &vram_write_row};
uint16_t* const kReadCursor[] = {&vram_read_x, &vram_read_y, &vram_read_w, &vram_read_h, &vram_read_col,
                                 &vram_read_row};

} // namespace

extern "C" {

void gpu_snap_emit(pst_cursor* c)
{
    if (!c) return;
    // Stops at the first field that does not fit.
    for (int i = 0; i < kEnvFieldCount; ++i) {
        if (!pst_w_i32(c, env_field_value(i))) return;
    }
    if (!pst_w_i32(c, gpuread_latch) || !pst_w_i32(c, uint32_t(gp0_state))) return;
    for (uint32_t w : gp0_cmd_buf) {
        if (!pst_w_i32(c, w)) return;
    }
    if (!pst_w_i32(c, uint32_t(gp0_words_collected)) || !pst_w_i32(c, uint32_t(gp0_words_needed)) ||
        !pst_w_i32(c, gp0_next_source_addr) || !pst_w_i32(c, gp0_cmd_source_addr) ||
        !pst_w_u16(c, polyline_color) || !pst_w_i32(c, uint32_t(polyline_prev_x)) ||
        !pst_w_i32(c, uint32_t(polyline_prev_y)) || !pst_w_u16(c, polyline_prev_c) ||
        !pst_w_i32(c, uint32_t(polyline_semi_trans)) || !pst_w_i32(c, uint32_t(polyline_has_prev)))
        return;
    for (uint16_t* f : kWriteCursor) {
        if (!pst_w_u16(c, *f)) return;
    }
    if (!pst_w_i32(c, vram_write_remaining) || !pst_w_i32(c, uint32_t(vram_read_active))) return;
    for (uint16_t* f : kReadCursor) {
        if (!pst_w_u16(c, *f)) return;
    }
    if (!pst_w_i32(c, uint32_t(s_d24_upload_x1)) || !pst_w_i32(c, uint32_t(s_d24_present_hold))) return;
    (void)pst_w_i32(c, uint32_t(s_d24_prev_disp_h));
}

void gpu_snapshot_write(void* buf)
{
    gpu_draws_settle(); // a state is taken between commands, all drawn
    pst_cursor measure{nullptr, nullptr, 0};
    gpu_snap_emit(&measure);
    uint8_t* out = static_cast<uint8_t*>(buf);
    pst_cursor c{out, out ? out + measure.count : nullptr, 0};
    gpu_snap_emit(&c);
}

int gpu_snapshot_check(const void* buf, uint32_t len)
{
    pst_cursor measure{nullptr, nullptr, 0};
    gpu_snap_emit(&measure);
    if (!buf || len != measure.count) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    return env_fields_valid(p) && gp0_machine_valid(p) ? 1 : 0;
}

int gpu_snapshot_read(const void* buf, uint32_t len)
{
    if (!gpu_snapshot_check(buf, len)) return 0;
    gpu_draws_settle(); // what was sent before the load is drawn before it
    const uint8_t* p = static_cast<const uint8_t*>(buf);

    for (int i = 0; i < kEnvFieldCount; ++i) set_env_field(i, rd_u32(p, uint32_t(i) * 4));
    gpuread_latch = rd_u32(p, 136);
    gp0_state = rd_i32(p, kOffGp0State);
    for (uint32_t i = 0; i < kGp0CmdBufWords; ++i) gp0_cmd_buf[i] = rd_u32(p, kOffCmdBuf + 4 * i);
    gp0_words_collected = rd_i32(p, kOffCollected);
    gp0_words_needed = rd_i32(p, kOffNeeded);
    gp0_next_source_addr = rd_u32(p, kOffNextSource);
    gp0_cmd_source_addr = rd_u32(p, kOffCmdSource);
    polyline_color = rd_u16(p, kOffPolyColor);
    polyline_prev_x = rd_i32(p, kOffPolyPrevX);
    polyline_prev_y = rd_i32(p, kOffPolyPrevY);
    polyline_prev_c = rd_u16(p, kOffPolyPrevC);
    polyline_semi_trans = rd_i32(p, kOffPolySemi);
    polyline_has_prev = rd_i32(p, kOffPolyHasPrev);
    for (uint32_t i = 0; i < 6; ++i) *kWriteCursor[i] = rd_u16(p, kOffWriteX + 2 * i);
    vram_write_remaining = rd_u32(p, kOffWriteRemaining);
    vram_read_active = rd_i32(p, kOffReadActive);
    for (uint32_t i = 0; i < 6; ++i) *kReadCursor[i] = rd_u16(p, kOffReadX + 2 * i);
    s_d24_upload_x1 = rd_i32(p, kOffD24UploadX1);
    s_d24_present_hold = rd_i32(p, kOffD24UploadX1 + 4);
    s_d24_prev_disp_h = rd_i32(p, kOffD24UploadX1 + 8);

    // The backend keeps its own copy of what the environment commands sent
    // it; without this a loaded state would draw with the old area, mask,
    // texture window or polyline blend (and rollback peers would diverge).
    gpu_resend_drawing_state();
    ws_nw_sync_target();
    return 1;
}

int gpu_vram_dirty_row_count(void)
{
    gpu_draws_settle();
    if (!g_psx_vram_dirty_tracking || !s_all) return kVramHeight;
    int n = 0;
    for (uint64_t m : s_mask) n += __builtin_popcountll(m);
    return n;
}

int gpu_vram_dirty_verify_enabled(void)
{
    return psx_env_switch(&s_verify, "PSX_NET_VRAM_DIRTY_VERIFY", 0, 1);
}

} // extern "C"
