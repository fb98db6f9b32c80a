// The GPU's control side: the GP1 port (resets, display control, GPU
// information), GPUSTAT with its optional vertical-blank pulse for guests
// that poll it in a tight loop, GPUREAD streaming a VRAM-to-CPU transfer, and
// the description of the displayed picture (its geometry and the colour of
// one displayed pixel, for thumbnails). Drawing and the GP0 state machine are
// the GP0 files'; the presenter is gpu_vblank.cpp's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/diag/crash_report.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/timing/irq.h"
#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/gpu_front_links.h"

extern "C" {

int hres1 = 0, hres2 = 0, vres = 0, video_mode = 0, display_depth = 0, vertical_interlace = 0, reverse_flag = 0;
int display_disabled = 0, irq1_flag = 0, dma_direction = 0;
int display_area_x = 0, display_area_y = 0;
int h_display_x1 = 0, h_display_x2 = 0, v_display_y1 = 0, v_display_y2 = 0;
int lcf = 0, interlace_field = 0;
uint32_t gpuread_latch = 0;
uint32_t gpustat_poll_count = 0;
uint64_t g_pollhack_vblank_count = 0;
uint32_t ws_fb_base[4];
int ws_fb_n = 0;
int s_d24_upload_x1 = 0, s_d24_present_hold = 0, s_d24_prev_disp_h = 0;

} // extern "C"

namespace {

constexpr int kCycLut[4] = {10, 8, 5, 4};      // video clocks per pixel, by hres1
constexpr int kHresLut[4] = {256, 320, 512, 640};
constexpr uint32_t kPollPulseReads = 1000;

char s_gp1_fatal_msg[96];
// Host-only: environment switches read once, and the screen colour table
// chosen once per process.
int s_pollhack = -1;
int s_screen_lut_chosen = 0;
uint8_t* s_screen_lut = nullptr;

// Screen kinds as PSX_SCREEN names them.
struct ScreenKindName {
    const char* name;
    int kind;
};
constexpr ScreenKindName kScreenKinds[] = {{"raw", 0}, {"crt", 1}, {"composite", 2}, {"trinitron", 3}};
// The kind used when PSX_SCREEN is unset or not one of the names above.
constexpr int kDefaultScreenKind = 0;

void choose_screen_lut()
{
    s_screen_lut_chosen = 1;
    int kind = kDefaultScreenKind;
    if (const char* env = psx_env_text("PSX_SCREEN")) {
        for (const ScreenKindName& k : kScreenKinds) {
            if (strcmp(env, k.name) == 0) kind = k.kind;
        }
    }
    if (kind == 0) return;
    const ScreenLutSettings settings{kind, -1.0, 0};
    s_screen_lut = color_lut_create(&settings);
    if (s_screen_lut && s_screen_lut[kScreenLutFlagOffset]) {
        free(s_screen_lut); // the plain expansion needs no table
        s_screen_lut = nullptr;
    }
}

void remember_display_base(uint32_t x)
{
    for (int i = 0; i < ws_fb_n; ++i) {
        if (ws_fb_base[i] == x) return;
    }
    if (ws_fb_n < 4) {
        ws_fb_base[ws_fb_n++] = x;
        return;
    }
    std::memmove(ws_fb_base, ws_fb_base + 1, 3 * sizeof ws_fb_base[0]);
    ws_fb_base[3] = x;
}

void set_display_enable(uint32_t word)
{
    const int disabled = int(word & 1u);
    if (!display_disabled && disabled && ws_clear_reveal && ws_mode == 2 && ws_fb_n > 0 && g_b->wide_clear_margins) {
        for (int i = 0; i < ws_fb_n && i < 4; ++i) g_b->wide_clear_margins(int(ws_fb_base[i]), 0, 512, 0, 3);
    }
    display_disabled = disabled;
}

void set_vertical_range(uint32_t word)
{
    const int y1 = int(word & 0x3FFu);
    const int y2 = int((word >> 10) & 0x3FFu);
    const int h = y2 > y1 ? y2 - y1 : 0;
    // A 24-bit movie that changes its height holds the presenter for a few
    // frames while the new picture is uploaded.
    if (display_depth && s_d24_prev_disp_h > 0 && h != s_d24_prev_disp_h) {
        s_d24_upload_x1 = 0;
        s_d24_present_hold = 3;
    }
    v_display_y1 = y1;
    v_display_y2 = y2;
    if (y2 > y1) s_d24_prev_disp_h = h;
}

void set_display_mode(uint32_t word)
{
    hres1 = int(word & 3u);
    vres = int((word >> 2) & 1u);
    video_mode = int((word >> 3) & 1u);
    const int depth = int((word >> 4) & 1u);
    if (depth != display_depth) s_d24_upload_x1 = 0;
    display_depth = depth;
    vertical_interlace = int((word >> 5) & 1u);
    if (!vertical_interlace) interlace_field = 0;
    hres2 = int((word >> 6) & 1u);
    reverse_flag = int((word >> 7) & 1u);
}

void gpu_information(uint32_t word)
{
    switch (word & 0xFu) {
    case 2: gpuread_latch = texture_window_value; break;
    case 3: gpuread_latch = uint32_t(draw_area_top) << 10 | uint32_t(draw_area_left); break;
    case 4: gpuread_latch = uint32_t(draw_area_bottom) << 10 | uint32_t(draw_area_right); break;
    case 5:
        gpuread_latch = ((uint32_t(draw_offset_y) << 11) & 0x3FF800u) | (uint32_t(draw_offset_x) & 0x7FFu);
        break;
    case 7: gpuread_latch = 2; break; // GPU version
    case 8: gpuread_latch = 0; break;
    default: break; // the latch keeps its value
    }
}

// Reads the next pixel of the VRAM-to-CPU rectangle; true when it was the last.
bool read_pixel(uint16_t* pixel)
{
    const int x = (vram_read_x + vram_read_col) & (kVramWidth - 1);
    const int y = (vram_read_y + vram_read_row) & (kVramHeight - 1);
    *pixel = g_b->vram_read(x, y);
    if (++vram_read_col >= vram_read_w) {
        vram_read_col = 0;
        if (++vram_read_row >= vram_read_h) return true;
    }
    return false;
}

void poll_pulse()
{
    if (!psx_env_switch(&s_pollhack, "PSX_POLLHACK_VBLANK", 0, 0)) return;
    ++g_pollhack_vblank_count;
    lcf ^= 1;
    i_stat |= 1u << kIrqVblank;
    psx_irq_cause_update();
    event_ring_record_aux(kEventDeviceFired, kEventSourceVblank, 0xFFFFFFFFu);
}

} // namespace

extern "C" {

void gpu_front_reset_state(void)
{
    gp0_state = kGp0Idle;
    gp0_words_collected = gp0_words_needed = 0;
    std::memset(gp0_cmd_buf, 0, sizeof gp0_cmd_buf);
    gp0_next_source_addr = gp0_cmd_source_addr = 0xFFFFFFFFu;
    polyline_color = polyline_prev_c = 0;
    polyline_prev_x = polyline_prev_y = 0;
    polyline_has_prev = polyline_semi_trans = 0;
    vram_write_x = vram_write_y = vram_write_w = vram_write_h = 0;
    vram_write_col = vram_write_row = 0;
    vram_write_remaining = 0;
    vram_read_x = vram_read_y = vram_read_w = vram_read_h = 0;
    vram_read_col = vram_read_row = 0;
    vram_read_active = 0;
    texpage_x = texpage_y = semi_transparency = texpage_colors = 0;
    dither_enabled = draw_to_display = texture_disable = 0;
    texrect_flip_x = texrect_flip_y = 0;
    set_mask_bit = check_mask_bit = 0;
    interlace_field = reverse_flag = 0;
    draw_area_left = draw_area_top = draw_area_right = draw_area_bottom = 0;
    draw_offset_x = draw_offset_y = 0;
    texture_window_value = 0;
    hres1 = hres2 = vres = video_mode = display_depth = vertical_interlace = 0;
    irq1_flag = dma_direction = lcf = 0;
    display_area_x = display_area_y = 0;
    display_disabled = 1;
    h_display_x1 = 512;
    h_display_x2 = 3072;
    v_display_y1 = 16;
    v_display_y2 = 256;
    gpuread_latch = 0;
    gpustat_poll_count = 0;
    s_d24_upload_x1 = s_d24_present_hold = s_d24_prev_disp_h = 0;
    split_recent_left_age = split_recent_right_age = 0xFF;
    split_trace_this = WsSplitTrace{};
    split_recent_display_w = split_recent_display_h = 0;
    s_ws_fmv_frame_cache = -1;
    s_ws_fmv_cached = 0;
}

void gpu_write_gp1(uint32_t word)
{
    gpu_draws_settle();
    const uint32_t command = (word >> 24) & 0x3Fu;
    if (command >= 0x10 && command <= 0x1F) {
        gpu_information(word);
        return;
    }
    switch (command) {
    case 0x00:
        gp0_cut_cpu_to_vram();
        g_b->init(vram);
        gpu_front_reset_state(); // the remembered display bases stay
        // init clips to the whole of VRAM; the reset drawing area is the
        // single pixel (0, 0).
        gpu_resend_drawing_state();
        break;
    case 0x01:
        gp0_cut_cpu_to_vram();
        gp0_state = kGp0Idle;
        gp0_words_collected = gp0_words_needed = 0;
        vram_write_remaining = 0;
        break;
    case 0x02: irq1_flag = 0; break;
    case 0x03: set_display_enable(word); break;
    case 0x04: dma_direction = int(word & 3u); break;
    case 0x05:
        display_area_x = int(word & 0x3FFu);
        display_area_y = int((word >> 10) & 0x1FFu);
        remember_display_base(uint32_t(display_area_x));
        break;
    case 0x06:
        h_display_x1 = int(word & 0xFFFu);
        h_display_x2 = int((word >> 12) & 0xFFFu);
        break;
    case 0x07: set_vertical_range(word); break;
    case 0x08: set_display_mode(word); break;
    // The texture-disable permission of development units: a valid command
    // that changes nothing this front end draws.
    case 0x09: break;
    default:
        snprintf(s_gp1_fatal_msg, sizeof s_gp1_fatal_msg, kGp1UnknownCommandFormat, command, word);
        psx_fatal_halt(s_gp1_fatal_msg);
    }
}

uint32_t gpu_read_gpustat(void)
{
    if (++gpustat_poll_count >= kPollPulseReads) {
        gpustat_poll_count = 0;
        poll_pulse();
    }
    uint32_t s = uint32_t(texpage_x & 0xF);
    s |= uint32_t(texpage_y & 1) << 4;
    s |= uint32_t(semi_transparency & 3) << 5;
    s |= uint32_t(texpage_colors & 3) << 7;
    s |= uint32_t(dither_enabled & 1) << 9;
    s |= uint32_t(draw_to_display & 1) << 10;
    s |= uint32_t(set_mask_bit & 1) << 11;
    s |= uint32_t(check_mask_bit & 1) << 12;
    // Without interlacing the field bit reads 1.
    s |= uint32_t(vertical_interlace ? (interlace_field & 1) : 1) << 13;
    s |= uint32_t(reverse_flag & 1) << 14;
    s |= uint32_t(texture_disable & 1) << 15;
    s |= uint32_t(hres2 & 1) << 16;
    s |= uint32_t(hres1 & 3) << 17;
    s |= uint32_t(vres & 1) << 19;
    s |= uint32_t(video_mode & 1) << 20;
    s |= uint32_t(display_depth & 1) << 21;
    s |= uint32_t(vertical_interlace & 1) << 22;
    s |= uint32_t(display_disabled & 1) << 23;
    s |= uint32_t(irq1_flag & 1) << 24;
    const uint32_t ready_to_send = uint32_t(vram_read_active & 1);
    const uint32_t ready_for_dma = 1;
    // The data request follows the DMA direction: never for 0, the FIFO's
    // room for 1 (it never fills), bit 28 for 2 and bit 27 for 3.
    const uint32_t data_request[4] = {0, 1, ready_for_dma, ready_to_send};
    s |= data_request[dma_direction & 3] << 25;
    s |= 1u << 26; // ready for a command
    s |= ready_to_send << 27;
    s |= ready_for_dma << 28;
    s |= uint32_t(dma_direction & 3) << 29;
    s |= uint32_t(lcf & 1) << 31;
    return s;
}

uint32_t gpu_read_gpuread(void)
{
    gpu_draws_settle();
    if (!vram_read_active) return gpuread_latch;
    uint16_t lo = 0, hi = 0;
    bool done = read_pixel(&lo);
    if (!done) done = read_pixel(&hi);
    if (done) vram_read_active = 0;
    const uint32_t result = uint32_t(hi) << 16 | lo;
    gp0_inspect_c0_word(result, done);
    gpuread_latch = result;
    return result;
}

// The span divided by the clocks per pixel, which are one of five values:
// constant divisors compile to multiplications, and every polygon asks.
static int divide_by_clocks(int span, int divider)
{
    switch (divider) {
    case 4: return span / 4;
    case 5: return span / 5;
    case 7: return span / 7;
    case 8: return span / 8;
    case 10: return span / 10;
    default: return span / divider;
    }
}

int gpu_display_width(void)
{
    int divider = 7, width = 368;
    if (!hres2) {
        divider = kCycLut[hres1 & 3];
        width = kHresLut[hres1 & 3];
    }
    if (h_display_x2 > h_display_x1 && divider != 0) {
        width = (divide_by_clocks(h_display_x2 - h_display_x1, divider) + 2) & ~3;
        if (width == 0) width = 4;
    }
    return std::min(width, 640);
}

int gpu_display_height(void)
{
    const int lo = video_mode ? 20 : 16;
    const int hi = video_mode ? 308 : 256;
    const int a = std::max(v_display_y1, lo);
    const int b = std::min(std::max(v_display_y2, lo), hi);
    int height = a < b ? b - a : 240;
    // The 480-line bit takes effect only with interlacing on; without it the
    // console shows each line once.
    if (vres && vertical_interlace) height *= 2;
    return std::min(height, 512);
}

void gpu_get_display_info(GPUDisplayInfo* out)
{
    if (!out) return;
    out->x = display_area_x;
    out->y = display_area_y;
    out->width = gpu_display_width();
    out->height = gpu_display_height();
    out->is_24bit = display_depth;
    out->disabled = display_disabled;
}

void gpu_display_pixel_rgb(const GPUDisplayInfo* info, int x, int y, uint8_t* r, uint8_t* g, uint8_t* b)
{
    if (!info || !r || !g || !b) return;
    const uint16_t* row = &gpu_vram()[((y + info->y) & (kVramHeight - 1)) * kVramWidth];
    if (info->is_24bit) {
        const int e = 3 * x + 2 * (info->x & 0x3FF);
        if (e < 0 || e + 2 >= 2048) {
            *r = *g = *b = 0;
            return;
        }
        const auto byte_at = [row](int i) { return uint8_t(row[i >> 1] >> ((i & 1) * 8)); };
        *r = byte_at(e);
        *g = byte_at(e + 1);
        *b = byte_at(e + 2);
        return;
    }
    const uint16_t p = row[(info->x + x) & (kVramWidth - 1)];
    if (!s_screen_lut_chosen) choose_screen_lut();
    if (s_screen_lut) {
        const uint8_t* t = &s_screen_lut[3 * (p & 0x7FFFu)];
        *r = t[0];
        *g = t[1];
        *b = t[2];
        return;
    }
    *r = uint8_t((p << 3) & 0xF8);
    *g = uint8_t((p >> 2) & 0xF8);
    *b = uint8_t((p >> 7) & 0xF8);
}

} // extern "C"
