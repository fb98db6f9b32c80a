// Wide surfaces of the software backend, for native-wide widescreen: the
// game still draws a 4:3 frame into VRAM, and every primitive is drawn a
// third time into a surface wider than the display by a margin on each side,
// where geometry beyond the 4:3 edges survives and full-screen backdrops can
// be stretched to the whole width. Each display buffer (by its base x in
// VRAM) has its own surface, four at most, created on first use and freed
// only all together. Surface column s * (X - base + margin) shows VRAM
// column X of that buffer; rows are VRAM rows times s. Fills, copies and
// transfers have no wide pass; texels always come from VRAM. Which surface
// is selected is the widescreen code's decision (ws_nw_sync_target).
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/wide_surface.h"
#include "runtime/gpu/ws.h"

namespace {

void free_all(void)
{
    for (int i = 0; i < kWideSurfaces; ++i) {
        free(g_wide_surf[i]);
        g_wide_surf[i] = nullptr;
        g_wide_base[i] = -1;
    }
    g_wide_cur = nullptr;
}

// Surface width and height in pixels at the current scale.
int64_t surface_w(void) { return int64_t(g_scale) * g_wide_w; }
int64_t surface_h(void) { return int64_t(g_scale) * kVramHeight; }

// An existing surface of base_x, or null; never creates one.
uint16_t* existing_surface(int base_x)
{
    if (g_wide_w <= 0) return nullptr;
    for (int i = 0; i < kWideSurfaces; ++i) {
        if (g_wide_base[i] == base_x) return g_wide_surf[i];
    }
    return nullptr;
}

// Rows [y * s, (y + h) * s) of the surface, clamped to it.
bool surface_rows(int y, int h, int64_t* first, int64_t* end)
{
    *first = std::max<int64_t>(0, int64_t(y) * g_scale);
    *end = std::min<int64_t>((int64_t(y) + h) * g_scale, surface_h());
    return *first < *end;
}

void fill_columns(uint16_t* surface, int64_t first_row, int64_t end_row, int64_t x0, int64_t x1, uint16_t colour)
{
    const int64_t w = surface_w();
    for (int64_t r = first_row; r < end_row; ++r) std::fill(surface + r * w + x0, surface + r * w + x1, colour);
}

// The backdrop stretch of the current primitive: whether it applies, and
// the factor and centre of the mapping.
struct Stretch {
    bool on;
    float k, c;
};

Stretch backdrop_stretch(void)
{
    const int frame_w = g_wide_w - 2 * g_wide_off;
    if (!g_ws_bd_stretch_on || g_wide_w <= 0 || !psx_ws_prim_in_backdrop() || frame_w <= 0)
        return Stretch{false, 1.0f, 0.0f};
    const float k = g_ws_bd_stretch_pct > 0 ? float(g_ws_bd_stretch_pct) / 100.0f : float(g_wide_w) / float(frame_w);
    return Stretch{true, k, float(g_wide_cur_base) + 0.5f * float(frame_w)};
}

// x' = (x - c) * k + c, rounded to the nearest integer, halves away from zero.
int64_t stretched_x(const Stretch& st, int x)
{
    const float v = (float(x) - st.c) * st.k + st.c;
    return int64_t(std::round(v));
}

} // namespace

extern "C" {

int g_wide_w = 0;
int g_wide_off = 0;
uint16_t* g_wide_surf[kWideSurfaces] = {nullptr, nullptr, nullptr, nullptr};
int g_wide_base[kWideSurfaces] = {-1, -1, -1, -1};
uint16_t* g_wide_cur = nullptr;
int g_wide_cur_base = 0;
int g_ws_bd_stretch_on = 1;
int g_ws_bd_stretch_pct = 0;

uint16_t* wide_surf_for(int base_x)
{
    if (g_wide_w <= 0) return nullptr;
    if (uint16_t* s = existing_surface(base_x)) return s;
    for (int i = 0; i < kWideSurfaces; ++i) {
        if (g_wide_base[i] != -1) continue;
        auto* s = static_cast<uint16_t*>(calloc(size_t(surface_w()) * size_t(surface_h()), sizeof(uint16_t)));
        if (!s) return nullptr; // the slot stays free
        g_wide_surf[i] = s;
        g_wide_base[i] = base_x;
        return s;
    }
    return nullptr;
}

void sw_wide_release_surfaces(void)
{
    gpu_draws_settle();
    free_all();
}

void sw_wide_configure(int width, int offset)
{
    gpu_draws_settle();
    if (width < 1) {
        free_all();
        g_wide_w = g_wide_off = 0;
        return;
    }
    if (width != g_wide_w) free_all();
    g_wide_w = width;
    g_wide_off = offset;
}

uint16_t* sw_wide_set_target(int base_x)
{
    gpu_draws_settle();
    uint16_t* s = wide_surf_for(base_x);
    g_wide_cur = s;
    if (s) g_wide_cur_base = base_x;
    return s;
}

void sw_wide_disable_target(void)
{
    gpu_draws_settle();
    g_wide_cur = nullptr;
}

void sw_wide_clear(int base_x, int y, int h, uint16_t colour)
{
    gpu_draws_settle();
    int64_t first, end;
    if (!surface_rows(y, h, &first, &end)) return;
    if (uint16_t* s = wide_surf_for(base_x)) fill_columns(s, first, end, 0, surface_w(), colour);
}

void sw_wide_clear_margins(int base_x, int y, int h, uint16_t colour, int sides)
{
    gpu_draws_settle();
    const int64_t m = int64_t(g_scale) * g_wide_off, W = surface_w();
    int64_t first, end;
    if (m <= 0 || 2 * m >= W || !surface_rows(y, h, &first, &end)) return;
    uint16_t* s = wide_surf_for(base_x);
    if (!s) return;
    if (sides & 1) fill_columns(s, first, end, 0, m, colour);
    if (sides & 2) fill_columns(s, first, end, W - m, W, colour);
}

int sw_render_wide_display(uint32_t* out, int pitch_bytes, int base_x, int y, int h)
{
    gpu_draws_settle();
    const uint16_t* s = existing_surface(base_x);
    if (!out || !s || h <= 0) return 0;
    const int64_t W = surface_w(), rows = int64_t(h) * g_scale, last = surface_h() - 1;
    auto* line = reinterpret_cast<uint8_t*>(out);
    for (int64_t i = 0; i < rows; ++i, line += pitch_bytes) {
        const uint16_t* src = s + std::clamp<int64_t>(int64_t(y) * g_scale + i, 0, last) * W;
        auto* o = reinterpret_cast<uint32_t*>(line);
        for (int64_t j = 0; j < W; ++j) o[j] = sw::to_argb(src[j]);
    }
    return int(int64_t(h) * g_wide_w * g_scale * g_scale);
}

int sw_wide_dump_full(uint32_t* out, int capacity_pixels, uint32_t* out_w, uint32_t* out_h, int base_x)
{
    gpu_draws_settle();
    const uint16_t* s = existing_surface(base_x);
    const int64_t pixels = surface_w() * surface_h();
    if (!out || !s || capacity_pixels < pixels) return 0;
    for (int64_t i = 0; i < pixels; ++i) out[i] = sw::to_argb(s[i]);
    if (out_w) *out_w = uint32_t(surface_w());
    if (out_h) *out_h = uint32_t(surface_h());
    return int(pixels);
}

} // extern "C"

namespace sw {

bool wide_target(RasterTarget* t)
{
    if (!g_wide_cur || g_wide_w <= 0) return false;
    const int s = g_scale;
    *t = RasterTarget{g_wide_cur, s * g_wide_w, s * kVramHeight, s, 0, s * g_clip_y1, s * g_wide_w - 1,
                      s * g_clip_y2 + s - 1};
    return true;
}

bool wide_triangle(const int xs[3], const int ys[3], int out_x[3], int out_y[3])
{
    const int s = g_scale;
    const int64_t d = int64_t(g_wide_off) - g_wide_cur_base;
    const Stretch st = g_precise_valid ? Stretch{false, 1.0f, 0.0f} : backdrop_stretch();
    for (int i = 0; i < 3; ++i) {
        int64_t x, y;
        if (g_precise_valid) {
            x = scale_precise(s, g_precise_x16[i]) + s * d;
            y = scale_precise(s, g_precise_y16[i]);
        } else {
            x = s * ((st.on ? stretched_x(st, xs[i]) : xs[i]) + d);
            y = int64_t(s) * ys[i];
        }
        if (x <= -kCoordLimit || x >= kCoordLimit || y <= -kCoordLimit || y >= kCoordLimit) return false;
        out_x[i] = int(x);
        out_y[i] = int(y);
    }
    return true;
}

WideSpan wide_rect(int x, int w, bool mono)
{
    const int64_t s = g_scale;
    const int64_t d = int64_t(g_wide_off) - g_wide_cur_base;
    const int frame_w = g_wide_w - 2 * g_wide_off;
    const Stretch st = backdrop_stretch();
    if (mono && frame_w > 0 && x <= g_wide_cur_base && int64_t(x) + w - g_wide_cur_base >= frame_w)
        return WideSpan{0, s * g_wide_w, st.on};
    if (st.on) {
        const int64_t left = stretched_x(st, x), right = stretched_x(st, x + w);
        return WideSpan{s * (left + d), s * (right - left), true};
    }
    return WideSpan{s * (x + d), s * w, false};
}

void wide_put_block(int x, int y, uint16_t colour)
{
    RasterTarget t;
    if (!wide_target(&t)) return;
    const int64_t s = t.scale;
    const int64_t bx0 = s * (int64_t(x) + g_wide_off - g_wide_cur_base), by0 = s * int64_t(y);
    const Span2D b = target_bounds(t);
    const bool semi = g_semi_trans_enabled != 0;
    for (int64_t by = std::max<int64_t>(by0, b.y1); by < by0 + s && by <= b.y2; ++by) {
        for (int64_t bx = std::max<int64_t>(bx0, b.x1); bx < bx0 + s && bx <= b.x2; ++bx)
            write_pixel(t.pixels + by * t.width + bx, colour, semi);
    }
}

} // namespace sw
