// Stand-ins for the neighbours the GPU front end and the GTE call that are
// not built yet: the widescreen configuration, activation stamps and
// display-list transforms and the mod runtime's per-frame hook. Each is weak,
// so its owner's definition replaces it at link time; delete a stand-in when
// its owner lands. Together they make the front end draw exactly what a 4:3
// machine without mods draws: transforms leave coordinates alone and shifts
// are 0. The two geometric questions the 4:3 path itself asks (display size,
// axis-aligned quad) get real answers.
#include <algorithm>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/gpu_front_links.h"

extern "C" {

// ---- widescreen configuration (stand-ins) ----
[[gnu::weak]] int ws_xnum = 1;              // stand-in: widescreen configuration
[[gnu::weak]] int ws_xden = 1;              // stand-in: widescreen configuration
[[gnu::weak]] uint32_t ws_anchor_addr = 0;  // stand-in: widescreen configuration
[[gnu::weak]] int ws_hud_sprt = 0;          // stand-in: widescreen configuration
[[gnu::weak]] int ws_clear_reveal = 0;      // stand-in: widescreen configuration
[[gnu::weak]] uint8_t split_recent_left_age = 255;   // stand-in: widescreen configuration
[[gnu::weak]] uint8_t split_recent_right_age = 255;  // stand-in: widescreen configuration
[[gnu::weak]] WsSplitTrace split_trace_this = {0, 0, 0, 0}; // stand-in: widescreen configuration
[[gnu::weak]] uint16_t split_recent_display_w = 0;   // stand-in: widescreen configuration
[[gnu::weak]] uint16_t split_recent_display_h = 0;   // stand-in: widescreen configuration
[[gnu::weak]] int64_t s_ws_fmv_frame_cache = -1;     // stand-in: widescreen configuration
[[gnu::weak]] int s_ws_fmv_cached = 0;               // stand-in: widescreen configuration
[[gnu::weak]] int ws_precise_nclip_cfg = 0;          // stand-in: widescreen configuration
[[gnu::weak]] int ws_gte_game_mode_cfg = 0;          // stand-in: widescreen configuration
// The GTE's activity stamps (frames; -1000 reads as long ago).
[[gnu::weak]] int ws_gte_frame = -1;                 // stand-in: widescreen activation
[[gnu::weak]] int ws_gte_count = 0;                  // stand-in: widescreen activation
[[gnu::weak]] int ws_gte_prev_verts = 0;             // stand-in: widescreen activation
[[gnu::weak]] int ws_last_gte_stamp = -1000;         // stand-in: widescreen activation
[[gnu::weak]] int ws_last_world3d_stamp = -1000;     // stand-in: widescreen activation
[[gnu::weak]] int ws_sust_world3d_stamp = -1000;     // stand-in: widescreen activation

[[gnu::weak]] int ws_local_viewport_layout(int*, int*, int*, int*) { return 0; } // stand-in: no split screen
[[gnu::weak]] void split_trace_note_draw_area(void) {} // stand-in: widescreen configuration
[[gnu::weak]] void ws_nw_sync_target(void) {}         // stand-in: widescreen configuration

// The display width (0 read as 320) and height as a 4:3 machine shows them.
[[gnu::weak]] int ws_disp_w(void) // stand-in: widescreen configuration
{
    const int w = gpu_display_width();
    return w == 0 ? 320 : w;
}
[[gnu::weak]] int ws_disp_h(void) { return gpu_display_height(); } // stand-in: widescreen configuration

// ---- widescreen display-list transforms (stand-ins) ----
[[gnu::weak]] int psx_ws_prim_is_tagged(void) { return 0; }                  // stand-in: no sprite tags
[[gnu::weak]] int ws_tagged_anchor(int*) { return 0; }                      // stand-in: no anchor
[[gnu::weak]] void ws_auto_ui_transform_quad(int*, const int*) {}           // stand-in: identity
[[gnu::weak]] int ws_auto_ui_transform_rect(int*, int, int*, int) { return 0; } // stand-in: declines
[[gnu::weak]] int ws_sprt_fixed_transform(int*, int, int) { return 0; }     // stand-in: unchanged
[[gnu::weak]] int ws_hud_pivot(int x, int) { return x; }                    // stand-in: widescreen transforms
[[gnu::weak]] int ws_nw_hud_shift(int, int) { return 0; }                   // stand-in: no shift
[[gnu::weak]] void ws_expand_fullscreen_rect(int*, int, int*, int) {}       // stand-in: identity
[[gnu::weak]] void ws_nw_backdrop_stretch_quad(int*, const int*) {}         // stand-in: identity
[[gnu::weak]] int draw_area_host_x_bounds(int* left, int* right)            // stand-in: the drawing area
{
    if (left) *left = draw_area_left;
    if (right) *right = draw_area_right;
    return draw_area_right;
}

// 1 when the four vertices are exactly the four corners of their bounding box.
[[gnu::weak]] int ws_axis_aligned_quad(const int* xs, const int* ys) // stand-in: widescreen transforms
{
    const int x_lo = *std::min_element(xs, xs + 4), x_hi = *std::max_element(xs, xs + 4);
    const int y_lo = *std::min_element(ys, ys + 4), y_hi = *std::max_element(ys, ys + 4);
    int corners = 0;
    for (int k = 0; k < 4; ++k) {
        if ((xs[k] != x_lo && xs[k] != x_hi) || (ys[k] != y_lo && ys[k] != y_hi)) return 0;
        corners |= 1 << ((xs[k] == x_hi) | (ys[k] == y_hi) << 1);
    }
    return corners == 0xF;
}

// ---- mod runtime (stand-in) ----
[[gnu::weak]] void mod_runtime_on_vblank(void) {} // stand-in: mod runtime, no plan applied

} // extern "C"
