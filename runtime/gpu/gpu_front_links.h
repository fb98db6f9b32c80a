// Names of neighbours that the GPU front end and the GTE call or read: the
// widescreen transforms and their configuration, the precise-vertex hand-off,
// the mod runtime's per-frame hook and the state subsystem's last safe resume
// pc (the text translation patches come through a hook table, see
// gpu_front.h). Each owner defines its names; ws_pending.cpp holds plain
// stand-ins for those not built yet, so the front end draws exactly what a
// 4:3 machine would. Also the front end's own helpers shared between its
// files. Internal to the GPU area.
#pragma once

#include <cstdint>

extern "C" {

// ---- widescreen configuration and activation ----
extern int ws_mode;          // 0 off, 1 squash, 2 native-wide
extern int ws_xnum, ws_xden; // squash factor; equal = no squash
extern uint32_t ws_anchor_addr;
extern int ws_hud_sprt;
extern int ws_clear_reveal;
int gpu_ws_present_native_43(void);
int ws_local_viewport_layout(int* left, int* width, int* surface_width, int* pad);
int ws_disp_w(void);
int ws_disp_h(void);
void split_trace_note_draw_area(void);
void ws_nw_sync_target(void);
// Read and stamped by the GTE: NCLIP on precise vertices, and the vertices
// projected per frame that tell gameplay from menus.
extern int ws_precise_nclip_cfg;
extern int ws_gte_game_mode_cfg;
extern int ws_gte_frame, ws_gte_count, ws_gte_prev_verts;
extern int ws_last_gte_stamp, ws_last_world3d_stamp, ws_sust_world3d_stamp;

// Split-screen detection that the vertical-blank tick ages and GP1(00h)
// clears, and the cached per-frame movie decision GP1(00h) forgets.
struct WsSplitTrace {
    uint8_t left_seen;
    uint8_t right_seen;
    uint16_t display_w;
    uint16_t display_h;
};
extern uint8_t split_recent_left_age;
extern uint8_t split_recent_right_age;
extern WsSplitTrace split_trace_this;
extern uint16_t split_recent_display_w;
extern uint16_t split_recent_display_h;
extern int64_t s_ws_fmv_frame_cache;
extern int s_ws_fmv_cached;

// ---- widescreen display-list transforms ----
int psx_ws_prim_is_tagged(void);
int ws_tagged_anchor(int* anchor);
void ws_auto_ui_transform_quad(int* xs, const int* ys);
int ws_auto_ui_transform_rect(int* x, int y, int* w, int h);
int ws_sprt_fixed_transform(int* x, int y, int size);
int ws_hud_pivot(int x, int w);
int ws_axis_aligned_quad(const int* xs, const int* ys);
int ws_nw_hud_shift(int x, int w);
void ws_expand_fullscreen_rect(int* x, int y, int* w, int h);
void ws_nw_backdrop_stretch_quad(int* xs, const int* ys);
int draw_area_host_x_bounds(int* left, int* right);

// ---- precise vertices ----
void prepare_precise_triangle(int i0, int i1, int i2, const int xs[3], const int ys[3]);
void prepare_texture_triangle(int i0, int i1, int i2);

// ---- mod runtime and state subsystem ----
void mod_runtime_on_vblank(void);
extern uint32_t g_last_good_bb_pc;

// ---- the front end's own shared helpers ----
// Inspection hooks of the transfers and the census (gp0_inspect.cpp).
void gp0_inspect_census(int opcode, int min_x, int max_x);
// A drawing command in gp0_cmd_buf: its trace record, then its census record
// (x0, y0: its first vertex).
void gp0_inspect_drawing(int opcode, int x0, int y0, int min_x, int max_x);
void gp0_inspect_a0_open(void);
void gp0_inspect_a0_word(uint32_t word);
void gp0_inspect_c0_open(void);
void gp0_inspect_c0_word(uint32_t word, int transfer_done);
// Clears the front end's command and display state as GP1(00h) does.
void gpu_front_reset_state(void);

} // extern "C"

// The decodings shared by every command.
inline int gpu_sext11(uint32_t v) { return static_cast<int32_t>(v << 21) >> 21; }
inline int gpu_vertex_x(uint32_t w) { return gpu_sext11(w & 0x7FFu); }
inline int gpu_vertex_y(uint32_t w) { return gpu_sext11((w >> 16) & 0x7FFu); }
inline uint16_t gpu_colour15(uint32_t w)
{
    return static_cast<uint16_t>(((w >> 3) & 0x1Fu) | ((w >> 6) & 0x3E0u) | ((w >> 9) & 0x7C00u));
}
