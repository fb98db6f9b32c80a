// Rectangles, lines, fills and VRAM-to-VRAM copies for the software backend.
// Fills and copies work on raw VRAM coordinates with wrap-around and ignore
// the drawing area (the copy honours the mask bits); rectangles and lines
// follow the pixel rules of every other primitive and are drawn into VRAM
// and, when one exists, the hi-res shadow and the selected wide surface.
#include <algorithm>
#include <cstdlib>

#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/sw_raster.h"
#include "runtime/gpu/wide_surface.h"

namespace {

uint16_t* pixel_at(const RasterTarget& t, int x, int y) {
    return t.pixels + size_t(y) * size_t(t.width) + size_t(x);
}

// Visible rows and columns of a w x h block at (x, y) in one target; false
// when nothing of it is visible.
struct Clipped {
    int x1, y1, x2, y2;
};
bool clip_block(const RasterTarget& t, int64_t x, int64_t y, int64_t w, int64_t h, Clipped& c) {
    const sw::Span2D b = sw::target_bounds(t);
    const int64_t x1 = std::max<int64_t>(x, b.x1), x2 = std::min<int64_t>(x + w - 1, b.x2);
    const int64_t y1 = std::max<int64_t>(y, b.y1), y2 = std::min<int64_t>(y + h - 1, b.y2);
    if (x1 > x2 || y1 > y2) return false;
    c = Clipped{int(x1), int(y1), int(x2), int(y2)};
    return true;
}

void raster_flat_rect(const RasterTarget& t, int64_t x, int64_t y, int64_t w, int64_t h,
                      uint16_t colour) {
    Clipped c;
    if (h < 1 || w < 1 || !clip_block(t, x, y, w, h, c)) return;
    const bool semi = g_semi_trans_enabled != 0;
    const bool plain = !semi && !g_mask_check_bit;
    const uint16_t fast = g_mask_set_bit ? uint16_t(colour | 0x8000) : colour;
    for (int row = c.y1; row <= c.y2; ++row) {
        uint16_t* p = pixel_at(t, 0, row);
        bool wrote = plain;
        if (plain)
            std::fill(p + c.x1, p + c.x2 + 1, fast);
        else
            for (int col = c.x1; col <= c.x2; ++col) wrote |= sw::write_pixel(p + col, colour, semi);
        if (wrote && sw::is_vram(t)) sw::mark_row(row);
    }
}

// Writes the textured pixel of every visible column of one row; texel_for
// gives the texel of block column j.
template <class TexelFor>
void textured_row(const RasterTarget& t, const Clipped& c, int row, int64_t x, TexelFor texel_for) {
    uint16_t* p = pixel_at(t, 0, row);
    const int mr = g_mod_r, mg = g_mod_g, mb = g_mod_b;
    const bool raw = g_raw_texture != 0 || (mr == 16 && mg == 16 && mb == 16);
    bool wrote = false;
    for (int col = c.x1; col <= c.x2; ++col) {
        const uint16_t texel = texel_for(int(col - x));
        if (texel == 0) continue;
        wrote |= sw::write_texel(p + col, texel, mr, mg, mb, raw);
    }
    if (wrote && sw::is_vram(t)) sw::mark_row(row);
}

// One row of a 1:1 textured rectangle with nearest fetch, for one depth.
template <int Depth>
bool textured_rect_row(uint16_t* p, const Clipped& c, int64_t x, int u, int tv, int ts,
                       const sw::TexSampler& s) {
    const int mr = g_mod_r, mg = g_mod_g, mb = g_mod_b;
    // Neutral modulation leaves texels as they are, exactly like raw texturing.
    const bool raw = g_raw_texture != 0 || (mr == 16 && mg == 16 && mb == 16);
    bool wrote = false;
    for (int col = c.x1; col <= c.x2; ++col) {
        const int j = int(col - x);
        const uint16_t texel = s.fetch_depth<Depth>((u + (ts == 1 ? j : j / ts)) & 0xFF, tv);
        if (texel == 0) continue;
        wrote |= sw::write_texel(p + col, texel, mr, mg, mb, raw);
    }
    return wrote;
}

void raster_textured_rect(const RasterTarget& t, int64_t x, int64_t y, int64_t w, int64_t h, int u,
                          int v, const sw::TexSampler& s) {
    Clipped c;
    if (w < 1 || h < 1 || !clip_block(t, x, y, w, h, c)) return;
    const int ts = t.scale > 0 ? t.scale : 1;
    const float o = sw::bilinear_offset(t.scale);
    for (int row = c.y1; row <= c.y2; ++row) {
        const int i = int(row - y);
        if (g_texture_filter) {
            const float fv = float(v) + float(i) / float(ts) + o;
            textured_row(t, c, row, x, [&](int j) {
                return sw::fetch_bilinear(s, float(u) + float(j) / float(ts) + o, fv);
            });
            continue;
        }
        const int tv = (v + i / ts) & 0xFF;
        uint16_t* p = pixel_at(t, 0, row);
        bool wrote;
        switch (s.depth) {
        case 0: wrote = textured_rect_row<0>(p, c, x, u, tv, ts, s); break;
        case 1: wrote = textured_rect_row<1>(p, c, x, u, tv, ts, s); break;
        default: wrote = textured_rect_row<2>(p, c, x, u, tv, ts, s); break;
        }
        if (wrote && sw::is_vram(t)) sw::mark_row(row);
    }
}

// k * span / n rounded down (n > 0): where a polygon's plane puts pixel k of
// n. Truncation would round the steps of a mirrored source up and show its
// first texel twice.
int64_t floor_step(int64_t k, int64_t span, int64_t n) {
    const int64_t p = k * span;
    return p >= 0 ? p / n : -((n - 1 - p) / n);
}

void raster_textured_rect_scaled(const RasterTarget& t, int64_t x, int64_t y, int64_t w, int64_t h,
                                 int u0, int v0, int u1, int v1, const sw::TexSampler& s) {
    Clipped c;
    if (w < 1 || h < 1 || !clip_block(t, x, y, w, h, c)) return;
    const float o = sw::bilinear_offset(t.scale);
    for (int row = c.y1; row <= c.y2; ++row) {
        const int64_t i = row - y;
        if (g_texture_filter) {
            const float fv = float(v0) + float(i) * float(v1 - v0) / float(h) + o;
            textured_row(t, c, row, x, [&](int j) {
                return sw::fetch_bilinear(s, float(u0) + float(j) * float(u1 - u0) / float(w) + o,
                                          fv);
            });
        } else {
            const int tv = int((v0 + floor_step(i, v1 - v0, h)) & 0xFF);
            textured_row(t, c, row, x, [&](int j) {
                return s.fetch(int((u0 + floor_step(j, u1 - u0, w)) & 0xFF), tv);
            });
        }
    }
}

// The limits of a rectangle's texel range: the far end on each axis is one
// past the last texel read.
void rect_uv_limits(int u_lo, int u_hi, bool u_forward, int v_lo, int v_hi, bool v_forward) {
    if (u_forward && u_hi > u_lo) u_hi -= 1;
    if (!u_forward && u_hi > u_lo) u_lo += 1;
    if (v_forward && v_hi > v_lo) v_hi -= 1;
    if (!v_forward && v_hi > v_lo) v_lo += 1;
    sw::set_uv_limits(u_lo, u_hi, v_lo, v_hi);
}

// One point of a line into the hi-res shadow: its s x s block, kept inside
// the shadow and the scaled drawing area.
void hr_put_block_opaque(int x, int y, uint16_t colour) {
    const int s = g_scale;
    const int cx1 = std::max(s * g_clip_x1, 0), cx2 = std::min(s * g_clip_x2 + s - 1, g_hr_w - 1);
    const int cy1 = std::max(s * g_clip_y1, 0), cy2 = std::min(s * g_clip_y2 + s - 1, g_hr_h - 1);
    const bool semi = g_semi_trans_enabled != 0;
    for (int64_t by = int64_t(y) * s; by < int64_t(y) * s + s; ++by) {
        if (by < cy1 || by > cy2) continue;
        for (int64_t bx = int64_t(x) * s; bx < int64_t(x) * s + s; ++bx) {
            if (bx < cx1 || bx > cx2) continue;
            sw::write_pixel(g_hr + by * g_hr_w + bx, colour, semi);
        }
    }
}

template <class ColourAt>
void walk_line(int x0, int y0, int x1, int y1, ColourAt colour_at) {
    const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int err = dx - dy;
    int x = x0, y = y0;
    const RasterTarget vram_target{g_vram,    kVramWidth, kVramHeight, 1,
                                   g_clip_x1, g_clip_y1,  g_clip_x2,   g_clip_y2};
    for (int k = 0;; ++k) {
        const uint16_t c = colour_at(k);
        sw::plot(vram_target, x, y, c);
        // The shadow gets every point, also where VRAM clipped it away.
        if (g_hr) hr_put_block_opaque(x, y, c);
        if (g_wide_cur) sw::wide_put_block(x, y, c);
        if (x == x1 && y == y1) break;
        const int e2 = 2 * err;
        if (e2 >= -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y += sy;
        }
    }
}

// Lines longer than this are never sent; the walk refuses them rather than
// spin for billions of steps on a garbage coordinate.
constexpr int kLineLimit = 1 << 16;

bool line_in_range(int x0, int y0, int x1, int y1) {
    auto ok = [](int v) { return v > -kLineLimit && v < kLineLimit; };
    return ok(x0) && ok(y0) && ok(x1) && ok(y1);
}

} // namespace

extern "C" {

void sw_fill_rect(int x, int y, int w, int h, uint16_t colour) {
    gpu_draws_settle();
    if (w <= 0 || h <= 0) return;
    const int bx = x & 0x3FF, by = y & 0x1FF;
    // A fill wider or taller than VRAM only repeats itself.
    const int cols = std::min(w, int(kVramWidth)), rows = std::min(h, int(kVramHeight));
    for (int i = 0; i < rows; ++i) {
        uint16_t* row = g_vram + size_t((by + i) & 0x1FF) * kVramWidth;
        if (bx + cols <= kVramWidth) {
            std::fill(row + bx, row + bx + cols, colour);
        } else {
            std::fill(row + bx, row + kVramWidth, colour);
            std::fill(row, row + (bx + cols - kVramWidth), colour);
        }
    }
    if (g_psx_vram_dirty_tracking) {
        if (h >= kVramHeight) {
            for (uint64_t& m : s_mask) m = ~uint64_t{0};
            s_all = false;
        } else {
            for (int i = 0; i < h; ++i) sw::mark_row((by + i) & 0x1FF);
        }
    }
    if (g_hr) {
        const int s = g_scale;
        const int64_t hr_cols = std::min<int64_t>(int64_t(w) * s, g_hr_w);
        const int64_t hr_rows = std::min<int64_t>(int64_t(h) * s, g_hr_h);
        // Every row's columns start at the same place and wrap round the
        // row's end at most once: two runs, not a division per pixel.
        const int64_t first = (int64_t(bx) * s) % g_hr_w;
        const int64_t to_end = std::min<int64_t>(hr_cols, g_hr_w - first);
        for (int64_t i = 0; i < hr_rows; ++i) {
            uint16_t* row = g_hr + ((int64_t(by) * s + i) % g_hr_h) * g_hr_w;
            std::fill(row + first, row + first + to_end, colour);
            std::fill(row, row + (hr_cols - to_end), colour);
        }
    }
}

void sw_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h) {
    gpu_draws_settle();
    if (h <= 0) return;
    // Positions only matter modulo the VRAM size; reducing them first keeps
    // the sums below from overflowing.
    src_x &= 0x3FF;
    dst_x &= 0x3FF;
    src_y &= 0x1FF;
    dst_y &= 0x1FF;
    if (w <= 0) {
        for (int i = 0; i < h && i < kVramHeight; ++i) sw::mark_row((dst_y + i) & 0x1FF);
        return;
    }
    // Column j and j + 1024 read and write the same pixels, so a copy wider
    // than VRAM is the same copy at 1024 (and fits the row buffer).
    if (w > kVramWidth) w = kVramWidth;
    const int s = g_scale;
    uint16_t* scratch = nullptr;
    if (g_hr) scratch = static_cast<uint16_t*>(malloc(size_t(s) * size_t(w) * size_t(s) * 2));
    uint16_t line[kVramWidth];
    for (int i = 0; i < h; ++i) {
        const int sy = (src_y + i) & 0x1FF, dy = (dst_y + i) & 0x1FF;
        // The whole source row is read before any of it is written, so an
        // overlapping copy inside one row moves every pixel once.
        const uint16_t* src_row = g_vram + size_t(sy) * kVramWidth;
        for (int j = 0; j < w; ++j) line[j] = src_row[(src_x + j) & 0x3FF];
        // The shadow is the scale times VRAM's size each way: a pixel's
        // block lies inside it.
        if (scratch) {
            for (int j = 0; j < w; ++j) {
                const size_t sc = size_t((src_x + j) & 0x3FF) * s;
                for (int k = 0; k < s; ++k) {
                    const uint16_t* block = g_hr + (size_t(sy) * s + k) * g_hr_w + sc;
                    for (int l = 0; l < s; ++l) scratch[(size_t(j) * s + k) * s + l] = block[l];
                }
            }
        }
        uint16_t* dst_row = g_vram + size_t(dy) * kVramWidth;
        const uint16_t set_bit = g_mask_set_bit ? 0x8000 : 0;
        for (int j = 0; j < w; ++j) {
            const int dx = (dst_x + j) & 0x3FF;
            if (g_mask_check_bit && (dst_row[dx] & 0x8000)) continue;
            dst_row[dx] = uint16_t(line[j] | set_bit);
            if (!scratch) continue;
            for (int k = 0; k < s; ++k) {
                uint16_t* block = g_hr + (size_t(dy) * s + k) * g_hr_w + size_t(dx) * s;
                for (int l = 0; l < s; ++l) block[l] = uint16_t(scratch[(size_t(j) * s + k) * s + l] | set_bit);
            }
        }
        sw::mark_row(dy);
    }
    free(scratch);
}

void sw_draw_flat_rect(int x, int y, int w, int h, uint16_t colour) {
    gpu_draws_settle();
    colour &= 0x7FFF;
    RasterTarget targets[2];
    const int n = sw::primitive_targets(targets);
    for (int i = 0; i < n; ++i) {
        const int64_t s = targets[i].scale;
        raster_flat_rect(targets[i], x * s, y * s, w * s, h * s, colour);
    }
    RasterTarget wide;
    if (!sw::wide_target(&wide)) return;
    const sw::WideSpan span = sw::wide_rect(x, w, true);
    raster_flat_rect(wide, span.x, int64_t(y) * wide.scale, span.w, int64_t(h) * wide.scale, colour);
}

void sw_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x,
                           uint16_t clut_y, uint16_t texpage) {
    gpu_draws_settle();
    if (g_texture_filter) rect_uv_limits(u, u + w, true, v, v + h, true);
    const sw::TexSampler sampler = sw::make_sampler(texpage, clut_x, clut_y);
    RasterTarget targets[2];
    const int n = sw::primitive_targets(targets);
    for (int i = 0; i < n; ++i) {
        const int64_t s = targets[i].scale;
        raster_textured_rect(targets[i], x * s, y * s, w * s, h * s, u, v, sampler);
    }
    RasterTarget wide;
    if (!sw::wide_target(&wide)) return;
    const sw::WideSpan span = sw::wide_rect(x, w, false);
    const int64_t wy = int64_t(y) * wide.scale, wh = int64_t(h) * wide.scale;
    if (span.stretched)
        raster_textured_rect_scaled(wide, span.x, wy, span.w, wh, u, v, u + w, v + h, sampler);
    else
        raster_textured_rect(wide, span.x, wy, span.w, wh, u, v, sampler);
}

void sw_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1,
                                  uint16_t clut_x, uint16_t clut_y, uint16_t texpage) {
    gpu_draws_settle();
    if (g_texture_filter)
        rect_uv_limits(std::min(u0, u1), std::max(u0, u1), u1 > u0, std::min(v0, v1),
                       std::max(v0, v1), v1 > v0);
    const sw::TexSampler sampler = sw::make_sampler(texpage, clut_x, clut_y);
    RasterTarget targets[2];
    const int n = sw::primitive_targets(targets);
    for (int i = 0; i < n; ++i) {
        const int64_t s = targets[i].scale;
        raster_textured_rect_scaled(targets[i], x * s, y * s, w * s, h * s, u0, v0, u1, v1,
                                    sampler);
    }
    RasterTarget wide;
    if (!sw::wide_target(&wide)) return;
    const sw::WideSpan span = sw::wide_rect(x, w, false);
    raster_textured_rect_scaled(wide, span.x, int64_t(y) * wide.scale, span.w, int64_t(h) * wide.scale, u0,
                                v0, u1, v1, sampler);
}

void sw_draw_line(int x0, int y0, int x1, int y1, uint16_t colour) {
    gpu_draws_settle();
    if (!line_in_range(x0, y0, x1, y1)) return;
    colour &= 0x7FFF;
    walk_line(x0, y0, x1, y1, [colour](int) { return colour; });
}

void sw_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1) {
    gpu_draws_settle();
    if (!line_in_range(x0, y0, x1, y1)) return;
    const int n = std::max({std::abs(x1 - x0), std::abs(y1 - y0), 1});
    walk_line(x0, y0, x1, y1, [=](int k) {
        int out = 0;
        for (int shift = 0; shift < 15; shift += 5) {
            const int a = (c0 >> shift) & 0x1F, b = (c1 >> shift) & 0x1F;
            out |= (a + (k * (b - a)) / n) << shift;
        }
        return uint16_t(out);
    });
}

} // extern "C"
