// GP0 command execution: turns one complete command in gp0_cmd_buf into
// calls on the renderer backend `g_b` and into changes of the drawing
// environment. It decodes vertices, colours and texture attributes, drops
// primitives the hardware would not draw (too large) or that miss the drawing
// area, splits quads into triangles (or draws axis-aligned ones as
// rectangles), starts VRAM transfers and completes CPU-to-VRAM uploads with
// the translation patches. The widescreen transforms are called where they
// apply, and only while their settings can change something. A flat-textured
// triangle, most of a 3D game's frame, has a plain road of its own while the
// machine allows it. Collecting the words is gp0.cpp's; a polygon writes its
// inspection records inline (gp0_records.h), the rest of them are
// gp0_inspect.cpp's.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/diag/crash_report.h"
#include "runtime/core/game_host.h"
#include "runtime/core/timing/irq.h"
#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/gp0_records.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/gpu_front_links.h"

// The names of other areas that the flat-textured road reads or writes for
// every triangle, declared again as what they are: linked into the program
// itself and never looked up by a loaded module (as gpu_front.h's names).
// Position-independent code then reaches them directly instead of through
// the global offset table.
#pragma GCC visibility push(hidden)
extern "C" {
extern int ws_mode, g_ls_mode, s_texture_correction_enabled, g_psx_vram_dirty_tracking;
extern uint32_t g_ds_recording, g_debug_last_store_pc, g_debug_current_func_addr;
extern uint64_t s_frame_count;
extern uint8_t scratchpad[kPsxScratchpadSize];
extern CPUState* debug_cpu_ptr;
extern const GPUBackend* g_b;
extern const GPUBackend SW_BACKEND;
extern uint16_t* g_wide_cur;
extern int g_semi_trans_enabled, g_semi_trans_mode, g_raw_texture;
extern uint8_t g_mod_r, g_mod_g, g_mod_b;
extern int g_precise_valid, g_precise_x16[3], g_precise_y16[3];
extern int g_perspective_valid;
extern float g_perspective_q[3];
extern QueuedTexturedTriangle g_gpu_draw_queue[kGpuDrawQueueCapacity];
extern int g_gpu_draw_queued, g_gpu_draw_run;
} // extern "C"
namespace Corvalith::GTE {
extern int s_geom_enabled;
} // namespace Corvalith::GTE
#pragma GCC visibility pop

extern "C" {

int texpage_x = 0, texpage_y = 0, semi_transparency = 0, texpage_colors = 0;
int dither_enabled = 0, draw_to_display = 0, texture_disable = 0;
int texrect_flip_x = 0, texrect_flip_y = 0;
int set_mask_bit = 0, check_mask_bit = 0;
uint32_t texture_window_value = 0;
int draw_area_left = 0, draw_area_top = 0, draw_area_right = 0, draw_area_bottom = 0;
int draw_offset_x = 0, draw_offset_y = 0;
uint16_t vram_read_x = 0, vram_read_y = 0, vram_read_w = 0, vram_read_h = 0;
uint16_t vram_read_col = 0, vram_read_row = 0;
int vram_read_active = 0;
uint16_t vram_write_pixels[kVramWidth * kVramHeight];

uint32_t gp0_opcode_count[256];
uint64_t gp0_nop_count = 0, gp0_fill_count = 0, gp0_draw_count = 0, gp0_copy_count = 0, gp0_env_count = 0;
int32_t g_doff_min_this = 2147483647, g_doff_max_this = -2147483647;
uint32_t g_doff_cnt_this = 0;

uint32_t s_bg_phase_frame = 0xFFFFFFFFu;
bool s_bg_phase_over = false;
int ws_last_3d_stamp = -1000;
int ws_ovh_frame = -1, ws_ovh_count = 0, ws_ovh_prev = 0;
int ws_last_ovh_stamp = -1000, ws_sust_ovh_stamp = -1000;

} // extern "C"

namespace {

char s_exec_fatal_msg[96];

// Host-only: a cache of what the display registers it names give, checked
// against them at every use.
struct DisplayWidthMemo {
    int hres1, hres2, x1, x2;
    int width;
    bool valid;
};
DisplayWidthMemo s_display_width_memo;

// ---- decoding ----

// The extent of three or four vertex coordinates, as conditional moves: to a
// branch predictor the comparisons of a game's vertices are coin tosses.
[[gnu::always_inline]] inline int lowest(int a, int b, int c) { return std::min(a, std::min(b, c)); }
[[gnu::always_inline]] inline int highest(int a, int b, int c) { return std::max(a, std::max(b, c)); }
[[gnu::always_inline]] inline int lowest(int a, int b, int c, int d) { return std::min(std::min(a, b), std::min(c, d)); }
[[gnu::always_inline]] inline int highest(int a, int b, int c, int d) { return std::max(std::max(a, b), std::max(c, d)); }

// A quad command's fields. Only what its shape draws with is filled in: the
// four vertices, the 24-bit colours of shaded textured quads, the 15-bit
// colours of shaded ones (the first alone for flat ones) and the texture
// fields of textured ones. Triangles are decoded where they are drawn
// (execute_triangle).
struct Polygon {
    int idx[4]; // index in gp0_cmd_buf of each vertex word
    int x[4], y[4];
    uint32_t c24[4];
    uint16_t c15[4];
    int u[4], v[4];
    uint16_t clut_x, clut_y, tp;
    int x_lo, x_hi, y_lo, y_hi; // bounds of the raw vertices
};

// One decoder per quad shape, so that the word positions are constants.
template <bool Shaded, bool Textured>
Polygon decode_quad()
{
    constexpr int kStride = 1 + int(Shaded) + int(Textured);
    Polygon p;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const int pos = 1 + k * kStride;
        const uint32_t vertex = gp0_cmd_buf[pos];
        p.idx[k] = pos;
        p.x[k] = gpu_vertex_x(vertex);
        p.y[k] = gpu_vertex_y(vertex);
        if constexpr (Shaded) {
            const uint32_t colour = k > 0 ? gp0_cmd_buf[pos - 1] : gp0_cmd_buf[0];
            if constexpr (Textured) {
                p.c24[k] = colour & 0xFFFFFFu;
            } else {
                p.c15[k] = gpu_colour15(colour);
            }
        }
        if constexpr (Textured) {
            p.u[k] = int(gp0_cmd_buf[pos + 1] & 0xFFu);
            p.v[k] = int((gp0_cmd_buf[pos + 1] >> 8) & 0xFFu);
        }
    }
    if constexpr (!Shaded && !Textured) p.c15[0] = gpu_colour15(gp0_cmd_buf[0]);
    p.x_lo = lowest(p.x[0], p.x[1], p.x[2], p.x[3]);
    p.x_hi = highest(p.x[0], p.x[1], p.x[2], p.x[3]);
    p.y_lo = lowest(p.y[0], p.y[1], p.y[2], p.y[3]);
    p.y_hi = highest(p.y[0], p.y[1], p.y[2], p.y[3]);
    if constexpr (Textured) {
        const uint32_t clut = gp0_cmd_buf[p.idx[0] + 1];
        p.clut_x = static_cast<uint16_t>((clut >> 12) & 0x3F0u);
        p.clut_y = static_cast<uint16_t>((clut >> 22) & 0x1FFu);
        p.tp = static_cast<uint16_t>((gp0_cmd_buf[p.idx[1] + 1] >> 16) & 0x1FFu);
    }
    return p;
}

uint16_t current_texpage()
{
    return static_cast<uint16_t>(texpage_colors << 7 | semi_transparency << 5 | texpage_y << 4 | texpage_x);
}

void apply_texpage_attribute(uint16_t tp)
{
    texpage_x = tp & 0xF;
    texpage_y = (tp >> 4) & 1;
    semi_transparency = (tp >> 5) & 3;
    texpage_colors = (tp >> 7) & 3;
}

int semi_bit() { return int((gp0_cmd_buf[0] >> 25) & 1u); }

inline void set_modulation_from_command()
{
    const uint32_t c = gp0_cmd_buf[0];
    backend_set_color_modulation(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF), int((c >> 24) & 1));
}

// ---- widescreen gates ----

// The widescreen transforms change nothing while their mode is off, and most
// need native-wide; asking them only when the mode allows spares every
// polygon a few calls.
bool prim_tagged() { return ws_mode != 0 && psx_ws_prim_is_tagged() != 0; }

int hud_shift(int x, int w) { return ws_mode == 2 ? ws_nw_hud_shift(x, w) : 0; }

void backdrop_stretch_quad(int* xs, const int* ys)
{
    if (ws_mode == 2) ws_nw_backdrop_stretch_quad(xs, ys);
}

void auto_ui_transform_quad(int* xs, const int* ys)
{
    if (ws_auto_ui_squash && ws_xnum != ws_xden) ws_auto_ui_transform_quad(xs, ys);
}

// ---- geometry rules ----

void bounds(const int* v, int n, int* lo, int* hi)
{
    *lo = *hi = v[0];
    for (int k = 1; k < n; ++k) {
        *lo = std::min(*lo, v[k]);
        *hi = std::max(*hi, v[k]);
    }
}

bool triangle_fits(const int* xs, const int* ys, int a, int b, int c)
{
    const int x_lo = lowest(xs[a], xs[b], xs[c]), x_hi = highest(xs[a], xs[b], xs[c]);
    const int y_lo = lowest(ys[a], ys[b], ys[c]), y_hi = highest(ys[a], ys[b], ys[c]);
    return x_hi - x_lo <= 1023 && y_hi - y_lo <= 511;
}

void host_bounds(int* left, int* right)
{
    *left = draw_area_left;
    *right = draw_area_right;
    if (ws_mode == 2) draw_area_host_x_bounds(left, right);
}

bool box_visible(const int* xs, const int* ys, int n)
{
    int left, right, x_lo, x_hi, y_lo, y_hi;
    host_bounds(&left, &right);
    bounds(xs, n, &x_lo, &x_hi);
    bounds(ys, n, &y_lo, &y_hi);
    return x_hi >= left && x_lo <= right && y_hi >= draw_area_top && y_lo <= draw_area_bottom;
}

bool rect_visible(int x, int y, int w, int h)
{
    int left, right;
    host_bounds(&left, &right);
    return x + w > left && x <= right && y + h > draw_area_top && y <= draw_area_bottom;
}

// Native-wide HUD shift of a polygon or line, on its raw vertices.
void hud_shift_vertices(int* xs, int n)
{
    if (ws_anchor_addr != 0) return;
    int lo, hi;
    bounds(xs, n, &lo, &hi);
    const int shift = hud_shift(lo, hi - lo);
    for (int k = 0; k < n; ++k) xs[k] += shift;
}

void add_offset(int* xs, int* ys, int n)
{
    for (int k = 0; k < n; ++k) {
        xs[k] += draw_offset_x;
        ys[k] += draw_offset_y;
    }
}

// Squash about p, rounding half away from zero.
int squash_about(int x, int p)
{
    const int d = x - p;
    return (ws_xden / (d >= 0 ? 2 : -2) + d * ws_xnum) / ws_xden + p;
}

// ---- polygons ----

// One triangle through the backend, its precise and perspective slots set
// already. Corner k is drawn at tx[k], ty[k]; the accessors give a corner's
// texture coordinates and colours, and only those the shape draws with are
// asked. A flat triangle takes the command word's colour.
template <bool Shaded, bool Textured, class U, class V, class C24, class C15>
[[gnu::always_inline]] inline void draw_prepared_triangle(const int (&tx)[3], const int (&ty)[3], U u, V v, C24 c24,
                                                          C15 c15, uint16_t clut_x, uint16_t clut_y, uint16_t tp)
{
    if constexpr (Textured && Shaded) {
        g_b->draw_shaded_textured_triangle(tx[0], ty[0], u(0), v(0), c24(0), tx[1], ty[1], u(1), v(1), c24(1), tx[2],
                                           ty[2], u(2), v(2), c24(2), clut_x, clut_y, tp,
                                           int((gp0_cmd_buf[0] >> 24) & 1u));
    } else if constexpr (Textured) {
        if (gpu_draw_queue_takes()) [[likely]] {
            gpu_queue_textured_triangle(tx[0], ty[0], u(0), v(0), tx[1], ty[1], u(1), v(1), tx[2], ty[2], u(2), v(2),
                                        clut_x, clut_y, tp);
        } else {
            gpu_draws_settle(); // another table, or a wide pass: in order, now
            g_b->draw_textured_triangle(tx[0], ty[0], u(0), v(0), tx[1], ty[1], u(1), v(1), tx[2], ty[2], u(2),
                                        v(2), clut_x, clut_y, tp);
        }
    } else if constexpr (Shaded) {
        g_b->draw_gouraud_triangle(tx[0], ty[0], c15(0), tx[1], ty[1], c15(1), tx[2], ty[2], c15(2));
    } else {
        g_b->draw_flat_triangle(tx[0], ty[0], tx[1], ty[1], tx[2], ty[2], gpu_colour15(gp0_cmd_buf[0]));
    }
}

// The same after its precise and perspective slots; corner k is vertex word
// idx[k] of gp0_cmd_buf.
template <bool Shaded, bool Textured, class U, class V, class C24, class C15>
[[gnu::always_inline]] inline void draw_triangle_corners(const int (&idx)[3], const int (&tx)[3], const int (&ty)[3],
                                                         U u, V v, C24 c24, C15 c15, uint16_t clut_x,
                                                         uint16_t clut_y, uint16_t tp)
{
    prepare_triangle_slots<Textured>(idx[0], idx[1], idx[2], tx, ty);
    draw_prepared_triangle<Shaded, Textured>(tx, ty, u, v, c24, c15, clut_x, clut_y, tp);
}

// The quad's corners a, b, c as one triangle (xs, ys: the corners as drawn).
template <bool Shaded, bool Textured>
[[gnu::always_inline]] inline void draw_triangle(const Polygon& p, int a, int b, int c, const int* xs, const int* ys)
{
    const int corner[3] = {a, b, c};
    const int idx[3] = {p.idx[a], p.idx[b], p.idx[c]};
    const int tx[3] = {xs[a], xs[b], xs[c]};
    const int ty[3] = {ys[a], ys[b], ys[c]};
    draw_triangle_corners<Shaded, Textured>(
        idx, tx, ty, [&](int k) { return p.u[corner[k]]; }, [&](int k) { return p.v[corner[k]]; },
        [&](int k) { return p.c24[corner[k]]; }, [&](int k) { return p.c15[corner[k]]; },
        Textured ? p.clut_x : uint16_t(0), Textured ? p.clut_y : uint16_t(0), Textured ? p.tp : uint16_t(0));
}

bool mono_quad_covers_display(const Polygon& p)
{
    return p.y[0] == p.y[1] && p.x[0] == p.x[2] && p.x[1] == p.x[3] && p.y[2] == p.y[3] && p.x[1] > p.x[0] &&
           p.y[2] > p.y[0] && p.x[0] <= 0 && p.y[0] <= 0 && p.x[1] >= ws_disp_w() && p.y[2] >= ws_disp_h();
}

// A textured quad whose corners and texture corners line up is one sprite;
// returns false when it is not one.
bool draw_quad_as_sprite(const Polygon& p, const int* xs, const int* ys)
{
    if (!(ys[0] == ys[1] && ys[2] == ys[3] && xs[0] == xs[2] && xs[1] == xs[3])) return false;
    if (!(p.v[0] == p.v[1] && p.v[2] == p.v[3] && p.u[0] == p.u[2] && p.u[1] == p.u[3])) return false;
    if (xs[0] == xs[1] || ys[0] == ys[2]) return false;
    const bool left_is_0 = xs[0] < xs[1];
    const bool top_is_0 = ys[0] < ys[2];
    const int u_left = left_is_0 ? p.u[0] : p.u[1], u_right = left_is_0 ? p.u[1] : p.u[0];
    const int v_top = top_is_0 ? p.v[0] : p.v[2], v_bottom = top_is_0 ? p.v[2] : p.v[0];
    const int w = std::abs(xs[1] - xs[0]), h = std::abs(ys[2] - ys[0]);
    const int x = std::min(xs[0], xs[1]), y = std::min(ys[0], ys[2]);
    if (u_right - u_left == w && v_bottom - v_top == h) {
        g_b->draw_textured_rect(x, y, w, h, u_left, v_top, p.clut_x, p.clut_y, p.tp);
    } else {
        g_b->draw_textured_rect_scaled(x, y, w, h, u_left, v_top, u_right, v_bottom, p.clut_x, p.clut_y, p.tp);
    }
    return true;
}

template <bool Shaded, bool Textured>
void exec_quad(const Polygon& p)
{
    // The page attribute takes effect even when the quad is then dropped.
    if constexpr (Textured) apply_texpage_attribute(p.tp);
    const bool first_half = triangle_fits(p.x, p.y, 0, 1, 2);
    const bool second_half = triangle_fits(p.x, p.y, 2, 1, 3);
    if (!first_half && !second_half) return;

    int xs[4], ys[4];
    std::copy(p.x, p.x + 4, xs);
    std::copy(p.y, p.y + 4, ys);
    if constexpr (!Shaded && !Textured) {
        if (mono_quad_covers_display(p)) {
            int x = p.x[0], w = p.x[1] - p.x[0];
            const int h = p.y[2] - p.y[0];
            ws_expand_fullscreen_rect(&x, p.y[0], &w, h);
            backend_set_semi_transparency(semi_bit(), semi_transparency);
            g_b->draw_flat_rect(x + draw_offset_x, p.y[0] + draw_offset_y, w, h, p.c15[0]);
            return;
        }
        backdrop_stretch_quad(xs, ys);
    } else if constexpr (!Textured) {
        backdrop_stretch_quad(xs, ys);
    } else if constexpr (!Shaded) {
        int anchor = 0;
        if (ws_xnum != ws_xden && ws_tagged_anchor(&anchor)) {
            for (int k = 0; k < 4; ++k) xs[k] = squash_about(xs[k], anchor);
        }
        auto_ui_transform_quad(xs, ys);
        backdrop_stretch_quad(xs, ys);
    } else {
        auto_ui_transform_quad(xs, ys);
    }
    // The bounds move with the HUD shift and the drawing offset, which every
    // vertex takes alike; the quad transforms may have moved the vertices.
    int x_lo, x_hi, y_lo, y_hi;
    bounds(xs, 4, &x_lo, &x_hi);
    bounds(ys, 4, &y_lo, &y_hi);
    const int dx = (ws_anchor_addr != 0 ? 0 : hud_shift(x_lo, x_hi - x_lo)) + draw_offset_x;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        xs[k] += dx;
        ys[k] += draw_offset_y;
    }
    int left, right;
    host_bounds(&left, &right);
    if (!(x_hi + dx >= left && x_lo + dx <= right && y_hi + draw_offset_y >= draw_area_top &&
          y_lo + draw_offset_y <= draw_area_bottom))
        return;

    if constexpr (Textured && !Shaded) set_modulation_from_command();
    backend_set_semi_transparency(semi_bit(), semi_transparency);
    if constexpr (!Shaded && !Textured) {
        if (semi_bit() && ws_axis_aligned_quad(xs, ys)) {
            int x_lo, x_hi, y_lo, y_hi;
            bounds(xs, 4, &x_lo, &x_hi);
            bounds(ys, 4, &y_lo, &y_hi);
            if (x_hi > x_lo && y_hi > y_lo) {
                g_b->draw_flat_rect(x_lo, y_lo, x_hi - x_lo, y_hi - y_lo, p.c15[0]);
                return;
            }
        }
    }
    if constexpr (Textured && !Shaded) {
        if (draw_quad_as_sprite(p, xs, ys)) return;
    }
    if (first_half) draw_triangle<Shaded, Textured>(p, 0, 1, 2, xs, ys);
    if (second_half) draw_triangle<Shaded, Textured>(p, 2, 1, 3, xs, ys);
}

// ---- lines ----

void exec_line(uint32_t opcode)
{
    const bool shaded = (opcode & 0x10u) != 0;
    const uint32_t w0 = gp0_cmd_buf[1];
    const uint32_t w1 = gp0_cmd_buf[shaded ? 3 : 2];
    int xs[2] = {gpu_vertex_x(w0), gpu_vertex_x(w1)};
    int ys[2] = {gpu_vertex_y(w0), gpu_vertex_y(w1)};
    if (std::abs(xs[1] - xs[0]) >= 1024 || std::abs(ys[1] - ys[0]) >= 512) return;
    hud_shift_vertices(xs, 2);
    add_offset(xs, ys, 2);
    if (!box_visible(xs, ys, 2)) return;
    backend_set_semi_transparency(semi_bit(), semi_transparency);
    if (shaded) {
        g_b->draw_shaded_line(xs[0], ys[0], gpu_colour15(gp0_cmd_buf[0]), xs[1], ys[1], gpu_colour15(gp0_cmd_buf[2]));
    } else {
        g_b->draw_line(xs[0], ys[0], xs[1], ys[1], gpu_colour15(gp0_cmd_buf[0]));
    }
}

// ---- rectangles ----

// A textured rectangle of w x h texels from (u, v) in the current page,
// drawn dw pixels wide (dw differs from w only when widescreen squashed it).
// The flip bits of the draw mode run the texture backwards from (u, v).
void draw_texture_rect(int x, int y, int dw, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y)
{
    const uint16_t tp = current_texpage();
    if (dw == w && !texrect_flip_x && !texrect_flip_y) {
        g_b->draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, tp);
        return;
    }
    const int u_end = texrect_flip_x ? u - w : u + w;
    const int v_end = texrect_flip_y ? v - h : v + h;
    g_b->draw_textured_rect_scaled(x, y, dw, h, u, v, u_end, v_end, clut_x, clut_y, tp);
}

void exec_mono_variable_rect()
{
    const uint32_t size = gp0_cmd_buf[2];
    int x = gpu_vertex_x(gp0_cmd_buf[1]);
    int y = gpu_vertex_y(gp0_cmd_buf[1]);
    // Sizes keep the bits the console reads: 0x400 wide is 0 wide.
    int w = int(size & 0x3FFu);
    const int h = int((size >> 16) & 0x1FFu);
    if (ws_mode == 2) ws_expand_fullscreen_rect(&x, y, &w, h);
    if (h == 0 || w <= 0) return;
    x += hud_shift(x, w) + draw_offset_x;
    y += draw_offset_y;
    if (!rect_visible(x, y, w, h)) return;
    backend_set_semi_transparency(semi_bit(), semi_transparency);
    g_b->draw_flat_rect(x, y, w, h, gpu_colour15(gp0_cmd_buf[0]));
}

void exec_textured_variable_rect()
{
    const uint32_t uv = gp0_cmd_buf[2];
    const uint32_t size = gp0_cmd_buf[3];
    int x = gpu_vertex_x(gp0_cmd_buf[1]);
    int y = gpu_vertex_y(gp0_cmd_buf[1]);
    const int w = int(size & 0x3FFu);
    const int h = int((size >> 16) & 0x1FFu);
    int dw = 0;
    if (ws_xnum != ws_xden && w > 0 && gpu_ws_present_native_43() == 0) {
        int anchor = 0;
        if (ws_tagged_anchor(&anchor)) {
            x = squash_about(x, anchor);
            dw = std::max(1, (ws_xden / 2 + ws_xnum * w) / ws_xden);
        } else {
            int tw = w;
            if (ws_auto_ui_transform_rect(&x, y, &tw, h)) {
                dw = tw;
            } else if (ws_hud_sprt) {
                x = squash_about(x, ws_hud_pivot(x, w));
                dw = std::max(1, (ws_xden / 2 + ws_xnum * w) / ws_xden);
            }
        }
    }
    x += hud_shift(x, w) + draw_offset_x;
    y += draw_offset_y;
    const int drawn_w = dw != 0 ? dw : w;
    if (h == 0 || drawn_w < 1 || !rect_visible(x, y, drawn_w, h)) return;
    set_modulation_from_command();
    backend_set_semi_transparency(semi_bit(), semi_transparency);
    const int u = int(uv & 0xFFu), v = int((uv >> 8) & 0xFFu);
    const uint16_t clut_x = static_cast<uint16_t>((uv >> 12) & 0x3F0u);
    const uint16_t clut_y = static_cast<uint16_t>((uv >> 22) & 0x1FFu);
    draw_texture_rect(x, y, dw != 0 ? dw : w, w, h, u, v, clut_x, clut_y);
}

// Fixed-size rectangles: 68h-7Fh (1x1, 8x8, 16x16, mono or textured).
void exec_fixed_rect(uint32_t opcode)
{
    static constexpr int kSizes[4] = {0, 1, 8, 16};
    const int size = kSizes[(opcode >> 3) & 3];
    const bool textured = (opcode & 0x04u) != 0;
    int x = gpu_vertex_x(gp0_cmd_buf[1]);
    int y = gpu_vertex_y(gp0_cmd_buf[1]);
    const uint16_t colour = gpu_colour15(gp0_cmd_buf[0]);
    if (!textured) {
        if (size != 16) x += hud_shift(x, size);
        x += draw_offset_x;
        y += draw_offset_y;
        // The 16x16 block is drawn without the visibility test; the dot is
        // tested as a point.
        if (size == 1 && !rect_visible(x, y, 1, 1)) return;
        if (size == 8 && !rect_visible(x, y, 8, 8)) return;
        backend_set_semi_transparency(semi_bit(), semi_transparency);
        g_b->draw_flat_rect(x, y, size, size, colour);
        return;
    }
    const uint32_t uv = gp0_cmd_buf[2];
    const int u = int(uv & 0xFFu), v = int((uv >> 8) & 0xFFu);
    const uint16_t clut_x = static_cast<uint16_t>((uv >> 12) & 0x3F0u);
    const uint16_t clut_y = static_cast<uint16_t>((uv >> 22) & 0x1FFu);
    if (size == 1) {
        if (ws_xnum != ws_xden) (void)ws_sprt_fixed_transform(&x, y, 1);
        set_modulation_from_command();
        backend_set_semi_transparency(semi_bit(), semi_transparency);
        draw_texture_rect(x + draw_offset_x, y + draw_offset_y, 1, 1, 1, u, v, clut_x, clut_y);
        return;
    }
    const int r = ws_xnum != ws_xden ? ws_sprt_fixed_transform(&x, y, size) : 0;
    x += hud_shift(x, size);
    const int dw = (r == 0 || r == size) ? size : r;
    if (dw <= 0) return;
    x += draw_offset_x;
    y += draw_offset_y;
    if (!rect_visible(x, y, dw, size)) return;
    set_modulation_from_command();
    backend_set_semi_transparency(semi_bit(), semi_transparency);
    draw_texture_rect(x, y, dw, size, size, u, v, clut_x, clut_y);
}

// ---- fill, copy, transfers ----

bool is_remembered_display_base(int x)
{
    for (int i = 0; i < ws_fb_n && i < 4; ++i) {
        if (ws_fb_base[i] == uint32_t(x)) return true;
    }
    return false;
}

void native_wide_clear(int x, int y, int h, uint16_t colour)
{
    if (ws_mode != 2 || gpu_ws_present_native_43() != 0 || !g_b->wide_clear) return;
    if (is_remembered_display_base(x)) {
        g_b->wide_clear(x, y, h, colour);
        return;
    }
    int vx = 0, vw = 0;
    if (!ws_local_viewport_layout(&vx, &vw, nullptr, nullptr) || vw <= 0 || x != vx) return;
    const int disp_h = gpu_display_height();
    if (draw_area_right >= vx && draw_area_left < vx + vw && draw_area_bottom >= display_area_y &&
        draw_area_top < display_area_y + disp_h) {
        g_b->wide_clear(x, y, h, colour);
    }
}

void exec_fill()
{
    const uint16_t colour = gpu_colour15(gp0_cmd_buf[0]);
    const int x = int(gp0_cmd_buf[1] & 0x3F0u);
    const int y = int((gp0_cmd_buf[1] >> 16) & 0x1FFu);
    const int w = int(((gp0_cmd_buf[2] & 0x3FFu) + 15u) & ~15u);
    const int h = int((gp0_cmd_buf[2] >> 16) & 0x1FFu);
    g_b->fill_rect(x, y, w, h, colour);
    native_wide_clear(x, y, h, colour);
}

int transfer_width(uint32_t size) { return (size & 0x3FFu) ? int(size & 0x3FFu) : 1024; }
int transfer_height(uint32_t size) { return ((size >> 16) & 0x1FFu) ? int((size >> 16) & 0x1FFu) : 512; }

void exec_copy()
{
    const uint32_t src = gp0_cmd_buf[1], dst = gp0_cmd_buf[2], size = gp0_cmd_buf[3];
    g_b->copy_rect(int(src & 0x3FFu), int((src >> 16) & 0x1FFu), int(dst & 0x3FFu), int((dst >> 16) & 0x1FFu),
                   transfer_width(size), transfer_height(size));
}

void exec_cpu_to_vram()
{
    vram_write_x = static_cast<uint16_t>(gp0_cmd_buf[1] & 0x3FFu);
    vram_write_y = static_cast<uint16_t>((gp0_cmd_buf[1] >> 16) & 0x1FFu);
    vram_write_w = static_cast<uint16_t>(transfer_width(gp0_cmd_buf[2]));
    vram_write_h = static_cast<uint16_t>(transfer_height(gp0_cmd_buf[2]));
    vram_write_col = vram_write_row = 0;
    vram_write_remaining = (uint32_t(vram_write_w) * vram_write_h + 1u) / 2u;
    gp0_state = kGp0CpuToVram;
    gp0_inspect_a0_open();
}

void exec_vram_to_cpu()
{
    vram_read_x = static_cast<uint16_t>(gp0_cmd_buf[1] & 0x3FFu);
    vram_read_y = static_cast<uint16_t>((gp0_cmd_buf[1] >> 16) & 0x1FFu);
    vram_read_w = static_cast<uint16_t>(transfer_width(gp0_cmd_buf[2]));
    vram_read_h = static_cast<uint16_t>(transfer_height(gp0_cmd_buf[2]));
    vram_read_col = vram_read_row = 0;
    vram_read_active = 1;
    gp0_inspect_c0_open();
}

// ---- preamble ----

// shaded_polygon: the command is one of 30h-3Fh.
void note_frame_phase(bool shaded_polygon)
{
    const uint32_t frame = static_cast<uint32_t>(s_frame_count);
    if (frame != s_bg_phase_frame) {
        s_bg_phase_frame = frame;
        s_bg_phase_over = false;
    }
    if (shaded_polygon) {
        s_bg_phase_over = true;
        ws_last_3d_stamp = int(s_frame_count);
    }
}

// The display width, computed again only when the registers it comes from
// change; every polygon asks.
[[gnu::always_inline]] inline int display_width()
{
    if (hres1 != s_display_width_memo.hres1 || hres2 != s_display_width_memo.hres2 ||
        h_display_x1 != s_display_width_memo.x1 || h_display_x2 != s_display_width_memo.x2 ||
        !s_display_width_memo.valid) [[unlikely]] {
        s_display_width_memo = {hres1, hres2, h_display_x1, h_display_x2, gpu_display_width(), true};
    }
    return s_display_width_memo.width;
}

// Two consecutive frames with at least four polygons reaching past the 4:3
// edges mark sustained overhang, which keeps a widened view alive.
[[gnu::noinline]] void count_overhang()
{
    const int frame = int(s_frame_count);
    if (ws_ovh_frame != frame) {
        ws_ovh_prev = ws_ovh_frame == frame - 1 ? ws_ovh_count : 0;
        ws_ovh_frame = frame;
        ws_ovh_count = 1;
    } else {
        ++ws_ovh_count;
    }
    if (ws_ovh_count >= 4 && ws_last_ovh_stamp != frame) {
        if (ws_last_ovh_stamp == frame - 1) ws_sust_ovh_stamp = frame;
        ws_last_ovh_stamp = frame;
    }
}

[[gnu::always_inline]] inline void note_overhang(int min_x, int max_x)
{
    int vw = 0;
    const int w = ws_mode == 2 && ws_local_viewport_layout(nullptr, &vw, nullptr, nullptr) ? vw : display_width();
    if (min_x < -24 || max_x > w + 24) count_overhang();
}

// A drawing command other than a polygon: its first vertex is its extent.
void note_drawing_command(uint32_t opcode)
{
    const int x = gpu_vertex_x(gp0_cmd_buf[1]);
    gp0_inspect_census(int(opcode), x, x);
}

// The preamble of a polygon command after its opcode count and frame phase:
// its trace and census records (neither reads what those set), the
// overhang count and the drawing count.
template <int kWords>
[[gnu::always_inline]] inline void note_polygon(uint32_t opcode, int x0, int y0, int x_lo, int x_hi)
{
    if (Gp0RingRecord* r = gp0_trace_slot()) {
        // The intake always collects the shape's own count; with it known
        // here the record's word masks are constants.
        if (gp0_words_needed == kWords) [[likely]] {
            gp0_trace_fill(r, gp0_cmd_buf, kWords);
        } else {
            gp0_trace_fill(r, gp0_cmd_buf, gp0_words_needed);
        }
        gp0_trace_advance();
    }
    const bool tagged = prim_tagged();
    gp0_census_append(int(opcode), x0, y0, x_lo, x_hi, tagged);
    if (!tagged) note_overhang(x_lo, x_hi);
    ++gp0_draw_count;
}

// A whole quad command (28h-2Fh, 38h-3Fh): the preamble of every command,
// then the drawing, with the word positions and branches of its shape
// resolved at compile time.
template <bool Shaded, bool Textured>
void execute_quad(uint32_t opcode)
{
    ++gp0_opcode_count[opcode];
    note_frame_phase(Shaded);
    const Polygon quad = decode_quad<Shaded, Textured>();
    note_polygon<1 + 4 * (1 + int(Shaded) + int(Textured))>(opcode, quad.x[0], quad.y[0], quad.x_lo, quad.x_hi);
    exec_quad<Shaded, Textured>(quad);
}

// The triangle command in gp0_cmd_buf drawn with its corners at (x0, y0),
// (x1, y1), (x2, y2); SetSlots: its precise and perspective slots are set
// here first, else they are set already.
template <bool Shaded, bool Textured, bool SetSlots>
[[gnu::always_inline]] inline void draw_command_triangle(int x0, int y0, int x1, int y1, int x2, int y2)
{
    constexpr int kStride = 1 + int(Shaded) + int(Textured);
    static constexpr int idx[3] = {1, 1 + kStride, 1 + 2 * kStride}; // vertex words
    const uint32_t* w = gp0_cmd_buf;
    const int tx[3] = {x0, x1, x2};
    const int ty[3] = {y0, y1, y2};
    const uint32_t clut = w[idx[0] + 1];
    const auto u = [w](int k) { return int(w[idx[k] + 1] & 0xFFu); };
    const auto v = [w](int k) { return int((w[idx[k] + 1] >> 8) & 0xFFu); };
    const auto c24 = [w](int k) { return w[idx[k] - 1] & 0xFFFFFFu; };
    const auto c15 = [w](int k) { return gpu_colour15(w[idx[k] - 1]); };
    const auto clut_x = static_cast<uint16_t>((clut >> 12) & 0x3F0u);
    const auto clut_y = static_cast<uint16_t>((clut >> 22) & 0x1FFu);
    const auto tp = static_cast<uint16_t>((w[idx[1] + 1] >> 16) & 0x1FFu);
    if constexpr (SetSlots) {
        draw_triangle_corners<Shaded, Textured>(idx, tx, ty, u, v, c24, c15, clut_x, clut_y, tp);
    } else {
        draw_prepared_triangle<Shaded, Textured>(tx, ty, u, v, c24, c15, clut_x, clut_y, tp);
    }
}

// Out of line, so that the calls of the slots keep nothing of the common
// case from registers.
template <bool Shaded, bool Textured>
[[gnu::noinline]] void draw_command_triangle_after_slots(int x0, int y0, int x1, int y1, int x2, int y2)
{
    draw_command_triangle<Shaded, Textured, true>(x0, y0, x1, y1, x2, y2);
}

// A whole triangle command (20h-27h, 30h-37h): what execute_quad does for a
// quad, less the quad transforms, with the three vertices in registers.
// Most of what a 3D game draws comes this way.
template <bool Shaded, bool Textured>
void execute_triangle(uint32_t opcode)
{
    constexpr int kStride = 1 + int(Shaded) + int(Textured);
    constexpr int kI0 = 1, kI1 = 1 + kStride, kI2 = 1 + 2 * kStride; // vertex words
    ++gp0_opcode_count[opcode];
    note_frame_phase(Shaded);
    const uint32_t* w = gp0_cmd_buf;
    const int x0 = gpu_vertex_x(w[kI0]), y0 = gpu_vertex_y(w[kI0]);
    const int x1 = gpu_vertex_x(w[kI1]), y1 = gpu_vertex_y(w[kI1]);
    const int x2 = gpu_vertex_x(w[kI2]), y2 = gpu_vertex_y(w[kI2]);
    const int x_lo = lowest(x0, x1, x2), x_hi = highest(x0, x1, x2);
    const int y_lo = lowest(y0, y1, y2), y_hi = highest(y0, y1, y2);
    note_polygon<1 + 3 * kStride>(opcode, x0, y0, x_lo, x_hi);

    // The page attribute takes effect even when the triangle is then dropped.
    if constexpr (Textured) apply_texpage_attribute(uint16_t((w[kI1 + 1] >> 16) & 0x1FFu));
    if (!(x_hi - x_lo <= 1023 && y_hi - y_lo <= 511)) return;
    const int dx = (ws_anchor_addr != 0 ? 0 : hud_shift(x_lo, x_hi - x_lo)) + draw_offset_x;
    const int dy = draw_offset_y;
    int left, right;
    host_bounds(&left, &right);
    if (!(x_hi + dx >= left && x_lo + dx <= right && y_hi + dy >= draw_area_top && y_lo + dy <= draw_area_bottom))
        return;

    if constexpr (Textured && !Shaded) set_modulation_from_command();
    backend_set_semi_transparency(semi_bit(), semi_transparency);
    if (triangle_slots_reset_in_place<Textured>()) [[likely]] {
        // No call before the draw, so the corners stay in registers.
        reset_triangle_slots_in_place();
        draw_command_triangle<Shaded, Textured, false>(x0 + dx, y0 + dy, x1 + dx, y1 + dy, x2 + dx, y2 + dy);
    } else {
        draw_command_triangle_after_slots<Shaded, Textured>(x0 + dx, y0 + dy, x1 + dx, y1 + dy, x2 + dx, y2 + dy);
    }
}

// Whether a flat-textured triangle can take execute_textured_triangle's
// road: widescreen off, both record rings in place with their scratchpad
// reads plain loads, the command collected at its own length, and the
// software backend's table taking its triangles into the queue with the
// precise and perspective slots only told "none".
[[gnu::always_inline]] inline bool textured_triangle_road_open()
{
    return (ws_mode | g_ls_mode | int(g_ds_recording) | Corvalith::GTE::s_geom_enabled |
            s_texture_correction_enabled) == 0 &&
           gp0_words_needed == 7 && gp0_ring != nullptr && ws_census != nullptr && ws_census_on != 0 &&
           g_b == &SW_BACKEND && g_wide_cur == nullptr;
}

// The general road of a flat-textured triangle, out of line so that the
// plain one below keeps its registers to itself.
[[gnu::noinline]] void execute_textured_triangle_generally(uint32_t opcode) { execute_triangle<false, true>(opcode); }

} // namespace

// A flat-textured triangle command (24h-27h), most of what a 3D game sends:
// what execute_triangle does for it, with the backend's per-triangle state
// and the queue entry written from registers, and the two records last,
// after everything their stores could otherwise make the compiler read
// again (nothing the triangle does changes what they record). Any other
// case takes execute_triangle itself.
extern "C" void gp0_execute_textured_triangle(uint32_t opcode)
{
    if (!textured_triangle_road_open()) [[unlikely]] {
        execute_textured_triangle_generally(opcode);
        return;
    }
    const uint32_t* w = gp0_cmd_buf;
    const uint32_t w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3], w4 = w[4], w5 = w[5], w6 = w[6];
    const int x0 = gpu_vertex_x(w1), y0 = gpu_vertex_y(w1);
    const int x1 = gpu_vertex_x(w3), y1 = gpu_vertex_y(w3);
    const int x2 = gpu_vertex_x(w5), y2 = gpu_vertex_y(w5);
    const int x_lo = lowest(x0, x1, x2), x_hi = highest(x0, x1, x2);
    const int y_lo = lowest(y0, y1, y2), y_hi = highest(y0, y1, y2);

    ++gp0_opcode_count[opcode];
    note_frame_phase(false);
    note_overhang(x_lo, x_hi);
    ++gp0_draw_count;
    // The page attribute takes effect even when the triangle is then dropped.
    const uint32_t tp = (w4 >> 16) & 0x1FFu;
    apply_texpage_attribute(uint16_t(tp));
    const int dx = draw_offset_x, dy = draw_offset_y;
    if (x_hi - x_lo <= 1023 && y_hi - y_lo <= 511 && x_hi + dx >= draw_area_left && x_lo + dx <= draw_area_right &&
        y_hi + dy >= draw_area_top && y_lo + dy <= draw_area_bottom) {
        sw_color_modulation_body(int(w0 & 0xFF), int((w0 >> 8) & 0xFF), int((w0 >> 16) & 0xFF),
                                 int((w0 >> 24) & 1));
        sw_semi_transparency_body(int((w0 >> 25) & 1u), int(tp >> 5));
        reset_triangle_slots_in_place();
        gpu_queue_textured_triangle(x0 + dx, y0 + dy, int(w2 & 0xFFu), int((w2 >> 8) & 0xFFu), x1 + dx, y1 + dy,
                                    int(w4 & 0xFFu), int((w4 >> 8) & 0xFFu), x2 + dx, y2 + dy, int(w6 & 0xFFu),
                                    int((w6 >> 8) & 0xFFu), uint16_t((w2 >> 12) & 0x3F0u),
                                    uint16_t((w2 >> 22) & 0x1FFu), uint16_t(tp));
    }

    // The records, as gp0_trace_fill and gp0_census_append write them.
    const uint32_t* c = gp0_cmd_buf;
    const uint32_t head = gp0_ring_head;
    const uint64_t seq = gp0_ring_seq;
    const uint64_t census_seq = ws_census_seq;
    Gp0RingRecord* const trace = &gp0_ring[head];
    Gp0CensusRecord* const census = &ws_census[census_seq & (kGp0CensusRecords - 1)];
    gp0_ring_head = (head + 1) & (kGp0RingRecords - 1);
    gp0_ring_seq = seq + 1;
    ws_census_seq = census_seq + 1;
    const uint32_t frame = uint32_t(s_frame_count);
    const uint32_t source = gp0_cmd_source_addr;
    const uint32_t ra = debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0;
    const uint64_t scratch_176 = uint16_t(scratchpad[0x176] | scratchpad[0x177] << 8);
    const uint64_t scratch_186 = uint16_t(scratchpad[0x186] | scratchpad[0x187] << 8);
    const char* ahead = reinterpret_cast<const char*>(trace + 4);
    __builtin_prefetch(ahead, 1);
    __builtin_prefetch(ahead + 64, 1);
    gp0_census_prefetch(census);
    const auto pair = [](uint32_t lo, uint32_t hi) { return uint64_t(lo) | uint64_t(hi) << 32; };
    const auto half = [](int v) { return uint64_t(uint16_t(v)); };
    const uint64_t q[13] = {
        pair(frame, uint32_t(seq)),
        pair(source, g_debug_last_store_pc),
        pair(g_debug_current_func_addr, ra),
        pair(opcode | 7u << 8 | uint32_t(uint16_t(gp0_ot_rank)) << 16, c[0]),
        pair(c[1], c[2]),
        pair(c[3], c[4]),
        pair(c[5], c[6]),
    };
    const uint64_t k[3] = {
        pair(frame, source),
        scratch_176 | scratch_186 << 16 | half(x0) << 32 | half(y0) << 48,
        half(x_lo) | half(x_hi) << 16 | half(draw_area_left) << 32 | uint64_t(uint8_t(opcode)) << 48,
    };
#pragma GCC unroll 13
    for (int i = 0; i < 13; ++i) gp0_record_store(trace, i, q[i]);
#pragma GCC unroll 3
    for (int i = 0; i < 3; ++i) gp0_record_store(census, i, k[i]);
}

namespace {

void count_command(uint32_t opcode)
{
    if (opcode <= 0x01) {
        ++gp0_nop_count;
    } else if (opcode == 0x02) {
        ++gp0_fill_count;
    } else if (opcode >= 0x20 && opcode <= 0x7F) {
        ++gp0_draw_count;
    } else if (opcode >= 0x80 && opcode <= 0xDF) {
        ++gp0_copy_count;
    } else if (opcode >= 0xE1 && opcode <= 0xE6) {
        ++gp0_env_count;
    }
}

// GP0(1Fh): the GPU interrupt. GPUSTAT bit 24 stays set until GP1(02h)
// acknowledges it; the controller sees only its rising edge.
void request_gpu_interrupt()
{
    if (irq1_flag) return;
    irq1_flag = 1;
    psx_irq_raise(kIrqGpu, 0);
}

[[noreturn]] void halt_unimplemented(uint32_t opcode)
{
    snprintf(s_exec_fatal_msg, sizeof s_exec_fatal_msg, kGp0UnimplementedCommandFormat, opcode, gp0_cmd_buf[0]);
    psx_fatal_halt(s_exec_fatal_msg);
}

// Every command but the polygons.
[[gnu::noinline]] void execute_other_command(uint32_t opcode)
{
    const uint32_t word = gp0_cmd_buf[0];
    ++gp0_opcode_count[opcode];
    gp0_ring_record(gp0_cmd_buf, gp0_words_needed);
    note_frame_phase(false); // the shaded polygons are all executed above
    if (opcode >= 0x20 && opcode <= 0x7F) note_drawing_command(opcode);
    count_command(opcode);

    if (opcode == 0x02) {
        exec_fill();
    } else if (opcode == 0x1F) {
        request_gpu_interrupt();
    } else if (opcode >= 0xF0 && opcode <= 0xFE) {
        halt_unimplemented(opcode); // the intake refuses these first
    } else if (opcode < 0x20) {
        // no-ops, cache clear and unassigned low codes
    } else if (opcode < 0x60) {
        exec_line(opcode); // polylines never get here: the intake draws them
    } else if (opcode < 0x64) {
        exec_mono_variable_rect();
    } else if (opcode < 0x68) {
        exec_textured_variable_rect();
    } else if (opcode < 0x80) {
        exec_fixed_rect(opcode);
    } else if (opcode < 0xA0) {
        exec_copy();
    } else if (opcode < 0xC0) {
        exec_cpu_to_vram();
    } else if (opcode < 0xE0) {
        exec_vram_to_cpu();
    } else {
        switch (opcode) {
        case 0xE1: gp0_exec_draw_mode(); break;
        case 0xE2:
            texture_window_value = word & 0xFFFFFu;
            g_b->set_texture_window(texture_window_value);
            break;
        case 0xE3: gp0_exec_draw_area_tl(); break;
        case 0xE4: gp0_exec_draw_area_br(); break;
        case 0xE5: gp0_exec_draw_offset(); break;
        case 0xE6:
            set_mask_bit = int(word & 1u);
            check_mask_bit = int((word >> 1) & 1u);
            g_b->set_mask_bits(set_mask_bit, check_mask_bit);
            break;
        default: break; // E0h, E7h-EFh and FFh do nothing
        }
    }
}

// By opcode bits 2-4: textured, quad, shaded.
constexpr Gp0CommandExecutor kPolygonExecutors[8] = {
    execute_triangle<false, false>, execute_triangle<false, true>, execute_quad<false, false>,
    execute_quad<false, true>,      execute_triangle<true, false>, execute_triangle<true, true>,
    execute_quad<true, false>,      execute_quad<true, true>,
};

constexpr std::array<Gp0CommandExecutor, 256> make_command_executors()
{
    std::array<Gp0CommandExecutor, 256> t{};
    for (uint32_t op = 0; op < 256; ++op) {
        t[op] = (op >> 5) == 1 ? kPolygonExecutors[(op >> 2) & 7] : execute_other_command;
        if ((op & 0xFCu) == 0x24u) t[op] = gp0_execute_textured_triangle;
    }
    return t;
}

} // namespace

constexpr std::array<Gp0CommandExecutor, 256> kGp0CommandExecutors = make_command_executors();

extern "C" {

void gp0_exec_draw_mode(void)
{
    const uint32_t w = gp0_cmd_buf[0];
    texpage_x = int(w & 0xFu);
    texpage_y = int((w >> 4) & 1u);
    semi_transparency = int((w >> 5) & 3u);
    texpage_colors = int((w >> 7) & 3u);
    dither_enabled = int((w >> 9) & 1u);
    draw_to_display = int((w >> 10) & 1u);
    texture_disable = int((w >> 11) & 1u);
    texrect_flip_x = int((w >> 12) & 1u);
    texrect_flip_y = int((w >> 13) & 1u);
}

static void drawing_area_changed(void)
{
    split_trace_note_draw_area();
    g_b->set_draw_area(draw_area_left, draw_area_top, draw_area_right, draw_area_bottom);
    ws_nw_sync_target();
}

void gp0_exec_draw_area_tl(void)
{
    draw_area_left = int(gp0_cmd_buf[0] & 0x3FFu);
    draw_area_top = int((gp0_cmd_buf[0] >> 10) & 0x3FFu);
    drawing_area_changed();
}

void gp0_exec_draw_area_br(void)
{
    draw_area_right = int(gp0_cmd_buf[0] & 0x3FFu);
    draw_area_bottom = int((gp0_cmd_buf[0] >> 10) & 0x3FFu);
    drawing_area_changed();
}

void gpu_resend_drawing_state(void)
{
    g_b->set_draw_area(draw_area_left, draw_area_top, draw_area_right, draw_area_bottom);
    g_b->set_draw_offset(draw_offset_x, draw_offset_y);
    g_b->set_mask_bits(set_mask_bit, check_mask_bit);
    g_b->set_texture_window(texture_window_value);
    // A polyline draws its segments with the blend it set at its start;
    // every other primitive sets its own before it draws.
    const bool in_polyline = gp0_state == kGp0MonoPolyline || gp0_state == kGp0ShadedPolyline;
    backend_set_semi_transparency(in_polyline ? polyline_semi_trans : 0, semi_transparency);
}

void gp0_exec_draw_offset(void)
{
    draw_offset_x = gpu_sext11(gp0_cmd_buf[0] & 0x7FFu);
    draw_offset_y = gpu_sext11((gp0_cmd_buf[0] >> 11) & 0x7FFu);
    g_doff_min_this = std::min(g_doff_min_this, draw_offset_y);
    g_doff_max_this = std::max(g_doff_max_this, draw_offset_y);
    ++g_doff_cnt_this;
    g_b->set_draw_offset(draw_offset_x, draw_offset_y);
}

} // extern "C"

std::atomic<const GpuVramPatchHook*> g_gpu_vram_patch_hook{nullptr};

namespace {

// The upload stream stores into vram itself; the backend gets a block of it
// as the stream left it.
void hand_backend_uploaded_block(int x, int y, int w, int h)
{
    for (int row = 0; row < h; ++row) {
        const uint16_t* src = &vram[((y + row) & (kVramHeight - 1)) * kVramWidth];
        uint16_t* dst = &vram_write_pixels[row * w];
        for (int col = 0; col < w; ++col) dst[col] = src[(x + col) & (kVramWidth - 1)];
    }
    g_b->vram_transfer_in(x, y, w, h, vram_write_pixels);
}

} // namespace

extern "C" {

void gp0_commit_cpu_to_vram(void)
{
    gpu_draws_settle();
    const int x = vram_write_x, y = vram_write_y, w = vram_write_w, h = vram_write_h;
    hand_backend_uploaded_block(x, y, w, h);
    if (w >= 256 && display_depth && s_d24_present_hold <= 0) {
        s_d24_upload_x1 = std::max(s_d24_upload_x1, std::min(x + w, int(kVramWidth)));
    }
    gp0_state = kGp0Idle;
    vram_write_remaining = 0;
    const GpuVramPatchHook* xlate = g_gpu_vram_patch_hook.load(std::memory_order_acquire);
    if (xlate && xlate->patch_count->load(std::memory_order_relaxed) > 0 && xlate->armed->load()) {
        xlate->lock();
        (void)xlate->apply_locked(x, y, w, h, false);
        xlate->unlock();
    }
}

void gp0_cut_cpu_to_vram(void)
{
    if (gp0_state != kGp0CpuToVram) return;
    gpu_draws_settle();
    const int x = vram_write_x, y = vram_write_y, w = vram_write_w;
    const int rows = vram_write_row, cols = vram_write_col;
    if (rows > 0) hand_backend_uploaded_block(x, y, w, rows);
    if (cols > 0) hand_backend_uploaded_block(x, (y + rows) & (kVramHeight - 1), cols, 1);
}

void gp0_execute_command(void)
{
    const uint32_t opcode = gp0_cmd_buf[0] >> 24;
    kGp0CommandExecutors[opcode](opcode);
}

} // extern "C"
