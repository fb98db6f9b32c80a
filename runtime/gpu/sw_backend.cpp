// The software backend's table and its drawing environment: the state the
// front end hands over (drawing area, semi-transparency, mask bits, texture
// window, modulation, filter, one-shot triangle data), the hi-res shadow, the
// targets of a primitive and the blend rule. The primitives themselves are in
// sw_triangle.cpp, sw_primitives.cpp and sw_transfer.cpp; texel addressing in
// sw_texel.cpp; the wide surfaces in wide_surface.cpp.
#include <cstdlib>

#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/sw_raster.h"
#include "runtime/gpu/wide_surface.h"

extern "C" {

// Bound to the front end's array at load, so drawing, GPUREAD and state loads
// that come before the first GPU reset command find a VRAM to work on.
uint16_t* g_vram = vram;
int g_clip_x1 = 0, g_clip_y1 = 0, g_clip_x2 = kVramWidth - 1, g_clip_y2 = kVramHeight - 1;
int g_semi_trans_enabled = 0;
int g_semi_trans_mode = 0;
int g_mask_set_bit = 0;
int g_mask_check_bit = 0;
uint8_t g_tw_mask_x = 0, g_tw_mask_y = 0, g_tw_off_x = 0, g_tw_off_y = 0;
uint8_t g_mod_r = 16, g_mod_g = 16, g_mod_b = 16;
int g_raw_texture = 0;
int g_texture_filter = 0;
int g_scale = 1;
int g_hr_w = kVramWidth, g_hr_h = kVramHeight;
uint16_t* g_hr = nullptr;
int g_precise_valid = 0;
int g_precise_x16[3], g_precise_y16[3];
int g_perspective_valid = 0;
float g_perspective_q[3];
int g_perspective_triangles = 0;
int g_uv_lim[4] = {0, 0, 255, 255};

void sw_renderer_init(uint16_t* vram_array) {
    gpu_draws_settle();
    // A null array would leave every later draw without a VRAM; keep the one
    // bound at load instead.
    if (vram_array) g_vram = vram_array;
    g_clip_x1 = 0;
    g_clip_y1 = 0;
    g_clip_x2 = kVramWidth - 1;
    g_clip_y2 = kVramHeight - 1;
    g_semi_trans_enabled = 0;
    g_semi_trans_mode = 0;
    g_mask_set_bit = 0;
    g_mask_check_bit = 0;
    g_tw_mask_x = g_tw_mask_y = g_tw_off_x = g_tw_off_y = 0;
    g_mod_r = g_mod_g = g_mod_b = 16;
    g_raw_texture = 0;
    g_texture_filter = 0;
}

void sw_renderer_set_scale(int scale) {
    gpu_draws_settle();
    // Wide surfaces are made again at the new scale when next selected.
    sw_wide_release_surfaces();
    free(g_hr);
    g_hr = nullptr;
    g_scale = scale < 1 ? 1 : scale > 4 ? 4 : scale;
    g_hr_w = kVramWidth;
    g_hr_h = kVramHeight;
    if (g_scale > 1) {
        g_hr = static_cast<uint16_t*>(
            calloc(size_t(g_scale) * kVramWidth * size_t(g_scale) * kVramHeight, sizeof(uint16_t)));
        if (g_hr) {
            g_hr_w = g_scale * kVramWidth;
            g_hr_h = g_scale * kVramHeight;
        } else {
            g_scale = 1; // drawing goes on at 1x without a shadow
        }
    }
}

int sw_renderer_scale(void) { return g_scale; }

int sw_set_texture_filter(int mode) {
    gpu_draws_settle();
    g_texture_filter = mode != 0;
    return g_texture_filter;
}

int sw_texture_filter(void) { return g_texture_filter; }

void sw_set_semi_transparency(int enabled, int mode) { sw_semi_transparency_body(enabled, mode); }

void sw_set_mask_bits(int set_bit15, int check_bit15) {
    gpu_draws_settle();
    g_mask_set_bit = set_bit15;
    g_mask_check_bit = check_bit15;
}

void sw_set_texture_window(uint32_t word) {
    gpu_draws_settle();
    g_tw_mask_x = uint8_t(word & 0x1F);
    g_tw_mask_y = uint8_t((word >> 5) & 0x1F);
    g_tw_off_x = uint8_t((word >> 10) & 0x1F);
    g_tw_off_y = uint8_t((word >> 15) & 0x1F);
}

void sw_set_color_modulation(int r, int g, int b, int raw_texture) {
    sw_color_modulation_body(r, g, b, raw_texture);
}

void sw_set_precise_triangle(int valid, int x0, int y0, int x1, int y1, int x2, int y2) {
    sw_precise_triangle_body(valid, x0, y0, x1, y1, x2, y2);
}

void sw_set_perspective_triangle(int valid, float q0, float q1, float q2) {
    sw_perspective_triangle_body(valid, q0, q1, q2);
}

static int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

void sw_set_draw_area(int left, int top, int right, int bottom) {
    gpu_draws_settle();
    g_clip_x1 = clamp_int(left, 0, kVramWidth - 1);
    g_clip_y1 = clamp_int(top, 0, kVramHeight - 1);
    g_clip_x2 = clamp_int(right, 0, kVramWidth - 1);
    g_clip_y2 = clamp_int(bottom, 0, kVramHeight - 1);
}

void sw_get_draw_area(int* left, int* top, int* right, int* bottom) {
    if (left) *left = g_clip_x1;
    if (top) *top = g_clip_y1;
    if (right) *right = g_clip_x2;
    if (bottom) *bottom = g_clip_y2;
}

// The front end applies the drawing offset to every coordinate itself.
void sw_set_draw_offset(int, int) {}

uint16_t blend_pixels(uint16_t existing, uint16_t incoming, int mode) {
    int out = 0;
    for (int shift = 0; shift < 15; shift += 5) {
        int b = (existing >> shift) & 0x1F;
        int f = (incoming >> shift) & 0x1F;
        int c;
        switch (mode & 3) {
        case 0: c = (b + f) >> 1; break;
        case 1: c = b + f > 31 ? 31 : b + f; break;
        case 2: c = b - f < 0 ? 0 : b - f; break;
        default: c = b + (f >> 2) > 31 ? 31 : b + (f >> 2); break;
        }
        out |= c << shift;
    }
    return uint16_t(out);
}

const GPUBackend SW_BACKEND = {
    "software",
    sw_renderer_init,
    sw_renderer_set_scale,
    sw_renderer_scale,
    sw_set_texture_filter,
    sw_texture_filter,
    sw_set_semi_transparency,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_set_precise_triangle,
    sw_set_perspective_triangle,
    sw_fill_rect,
    sw_copy_rect,
    sw_draw_flat_triangle,
    sw_draw_gouraud_triangle,
    sw_draw_textured_triangle,
    sw_draw_shaded_textured_triangle,
    sw_draw_flat_rect,
    sw_draw_textured_rect,
    sw_draw_textured_rect_scaled,
    sw_draw_line,
    sw_draw_shaded_line,
    sw_render_display,
    sw_render_display_hires,
    sw_vram_write,
    sw_vram_read,
    sw_vram_transfer_in,
    sw_vram_transfer_out,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    sw_wide_configure,
    sw_wide_set_target,
    sw_wide_disable_target,
    sw_wide_clear,
    sw_wide_clear_margins,
    sw_render_wide_display,
    sw_wide_dump_full,
    nullptr,
};

} // extern "C"

