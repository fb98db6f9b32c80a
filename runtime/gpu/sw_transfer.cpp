// Pixel access, block transfers and display read-out for the software
// backend. Transfers write pixels unchanged (no mask rules) and keep VRAM, the
// hi-res shadow and the dirty rows consistent; a whole-VRAM transfer in is how
// a state load restores the shadow. Read-out turns a VRAM rectangle into
// 0xAARRGGBB pixels; there is no 24-bit display mode here.
#include <algorithm>
#include <cstring>

#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/sw_raster.h"

namespace {

constexpr size_t kVramPixels = size_t(kVramWidth) * kVramHeight;

using sw::to_argb;

void mark_all_rows() {
    if (!g_psx_vram_dirty_tracking) return;
    for (uint64_t& m : s_mask) m = ~uint64_t{0};
    s_all = false;
}

// The shadow's blocks of VRAM row y's columns [c0, c1), from the VRAM
// pixels they magnify: the blocks' first row pixel by pixel (the scale a
// constant, so that the loop becomes vector code), the others copied from it.
// The shadow is the scale times VRAM's size each way.
template <int S>
void magnify_columns(int y, int c0, int c1) {
    const uint16_t* src = g_vram + size_t(y) * kVramWidth;
    uint16_t* first = g_hr + size_t(y) * S * g_hr_w;
    for (int x = c0; x < c1; ++x)
        for (int k = 0; k < S; ++k) first[size_t(x) * S + k] = src[x];
    for (int k = 1; k < S; ++k)
        memcpy(first + size_t(k) * g_hr_w + size_t(c0) * S, first + size_t(c0) * S,
               size_t(c1 - c0) * S * sizeof(uint16_t));
}

void magnify_columns(int y, int c0, int c1) {
    switch (g_scale) {
    case 2: magnify_columns<2>(y, c0, c1); break;
    case 3: magnify_columns<3>(y, c0, c1); break;
    case 4: magnify_columns<4>(y, c0, c1); break;
    default: break; // scale 1 has no shadow
    }
}

// Every shadow pixel from the VRAM pixel it magnifies.
void rebuild_shadow() {
    for (int y = 0; y < kVramHeight; ++y) magnify_columns(y, 0, kVramWidth);
}

// Positions only matter modulo the VRAM size; reducing them first keeps the
// per-pixel sums from overflowing.
void wrap_position(int& x, int& y) {
    x &= 0x3FF;
    y &= 0x1FF;
}

uint32_t* row_out(uint32_t* out, int pitch_bytes, int64_t i) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + i * pitch_bytes);
}

} // namespace

extern "C" {

void sw_vram_write(int x, int y, uint16_t pixel) {
    gpu_draws_settle();
    x &= 0x3FF;
    y &= 0x1FF;
    g_vram[size_t(y) * kVramWidth + x] = pixel;
    sw::mark_row(y);
    if (g_hr) {
        const int s = g_scale;
        for (int k = 0; k < s; ++k)
            for (int l = 0; l < s; ++l)
                g_hr[(size_t(y) * s + k) * g_hr_w + size_t(x) * s + l] = pixel;
    }
}

uint16_t sw_vram_read(int x, int y) {
    gpu_draws_settle();
    return g_vram[size_t(y & 0x1FF) * kVramWidth + (x & 0x3FF)];
}

void sw_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src) {
    gpu_draws_settle();
    if (h <= 0 || w <= 0 || !src) return;
    wrap_position(x, y);
    if (x == 0 && y == 0 && w == kVramWidth && h == kVramHeight) {
        memcpy(g_vram, src, kVramPixels * sizeof(uint16_t));
        mark_all_rows();
        if (g_hr && g_scale >= 2) rebuild_shadow();
        return;
    }
    const int bx = x & 0x3FF, by = y & 0x1FF;
    if (!g_hr && by + h <= kVramHeight && bx + w <= kVramWidth) {
        for (int j = 0; j < h; ++j)
            memcpy(g_vram + size_t(by + j) * kVramWidth + bx, src + size_t(j) * w,
                   size_t(w) * sizeof(uint16_t));
        if (h >= kVramHeight)
            mark_all_rows();
        else
            for (int j = 0; j < h; ++j) sw::mark_row((y + j) & 0x1FF);
        return;
    }
    for (int j = 0; j < h; ++j) {
        const int vy = (y + j) & 0x1FF;
        const uint16_t* line = src + size_t(j) * w;
        uint16_t* row = g_vram + size_t(vy) * kVramWidth;
        for (int k = 0; k < w; ++k) row[(x + k) & 0x3FF] = line[k];
        // The shadow takes the row as it now stands (where a transfer wider
        // than VRAM wrote a pixel twice, the last write), in at most two
        // runs of columns.
        if (g_hr) {
            if (w >= kVramWidth) {
                magnify_columns(vy, 0, kVramWidth);
            } else if (x + w <= kVramWidth) {
                magnify_columns(vy, x, x + w);
            } else {
                magnify_columns(vy, x, kVramWidth);
                magnify_columns(vy, 0, x + w - kVramWidth);
            }
        }
        sw::mark_row(vy);
    }
}

void sw_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) {
    gpu_draws_settle();
    if (h <= 0 || w <= 0 || !dst) return;
    wrap_position(x, y);
    if (x == 0 && y == 0 && w == kVramWidth && h == kVramHeight) {
        memcpy(dst, g_vram, kVramPixels * sizeof(uint16_t));
        return;
    }
    const int bx = x & 0x3FF, by = y & 0x1FF;
    if (by + h <= kVramHeight && bx + w <= kVramWidth) {
        for (int j = 0; j < h; ++j)
            memcpy(dst + size_t(j) * w, g_vram + size_t(by + j) * kVramWidth + bx,
                   size_t(w) * sizeof(uint16_t));
        return;
    }
    for (int j = 0; j < h; ++j) {
        const uint16_t* row = g_vram + size_t((y + j) & 0x1FF) * kVramWidth;
        for (int k = 0; k < w; ++k) dst[size_t(j) * w + k] = row[(x + k) & 0x3FF];
    }
}

int sw_render_display(uint32_t* out, int pitch_bytes, int x, int y, int w, int h) {
    gpu_draws_settle();
    if (h < 1 || w < 1 || !out) return 0;
    wrap_position(x, y);
    const int bx = x;
    for (int i = 0; i < h; ++i) {
        const uint16_t* row = g_vram + size_t((y + i) & 0x1FF) * kVramWidth;
        uint32_t* o = row_out(out, pitch_bytes, i);
        if (bx + w <= kVramWidth) {
            const uint16_t* p = row + bx;
            for (int j = 0; j < w; ++j) o[j] = to_argb(p[j]);
        } else {
            for (int j = 0; j < w; ++j) o[j] = to_argb(row[(x + j) & 0x3FF]);
        }
    }
    return w * h;
}

int sw_render_display_hires(uint32_t* out, int pitch_bytes, int x, int y, int w, int h) {
    gpu_draws_settle();
    const int s = g_scale;
    if (!g_hr || s <= 1) return sw_render_display(out, pitch_bytes, x, y, w, h);
    const int64_t ow = int64_t(w) * s, oh = int64_t(h) * s;
    if (ow <= 0 || oh <= 0 || !out) return 0;
    // Each row is read in runs up to the shadow's right edge, from which the
    // columns wrap round to its left: no division per pixel.
    const int64_t hr_w = g_hr_w, hr_h = g_hr_h;
    const int64_t first_col = (int64_t(x) * s % hr_w + hr_w) % hr_w;
    for (int64_t i = 0; i < oh; ++i) {
        const uint16_t* row = g_hr + ((int64_t(y) * s + i) % hr_h + hr_h) % hr_h * hr_w;
        uint32_t* o = row_out(out, pitch_bytes, i);
        for (int64_t j = 0, col = first_col; j < ow; col = 0) {
            const int64_t n = std::min(ow - j, hr_w - col);
            for (int64_t k = 0; k < n; ++k) o[j + k] = to_argb(row[col + k]);
            j += n;
        }
    }
    return int(ow * oh);
}

} // extern "C"
