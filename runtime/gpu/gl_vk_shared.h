// Rules the OpenGL and Vulkan backends share: the queue of inclusive VRAM
// rectangles waiting for upload (merging, collapsing while not ready), the
// two conversions of VRAM pixels into RGBA8 bytes, the sizing of an upload's
// staging, the 24-bit scan-out band, and the vertex records both backends
// batch. Each backend keeps its own queue, band and batches; only the rules
// live here. Internal to the GPU area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gpu/gpu.h"

namespace hw {

// ---- upload queue ----

struct Rect {
    int x1, y1, x2, y2; // inclusive
};

// Adds (x1, y1, x2, y2) to a queue of entries with members x1, y1, x2, y2 and
// flag. The rectangle is clamped to VRAM on every side (a negative corner
// would otherwise make the conversion read before the VRAM copy); an empty
// one is ignored. Against each entry in order: a rectangle inside it is
// dropped, an entry inside the rectangle is replaced, equal rows with x ranges
// that overlap or touch extend the entry's x range, equal columns with
// touching y ranges its y range. A full queue collapses into one bounding
// rectangle while the backend is not ready; otherwise flush() empties it
// first (and when a flush keeps its rectangles, they collapse after all).
template <typename Entry, int N>
void queue_add(Entry (&rects)[N], int& n, int x1, int y1, int x2, int y2, bool ready,
               void (*flush)(void))
{
    if (x1 < 0) x1 = 0;
    if (y1 < 0) y1 = 0;
    if (x2 > kVramWidth - 1) x2 = kVramWidth - 1;
    if (y2 > kVramHeight - 1) y2 = kVramHeight - 1;
    if (x2 < x1 || y2 < y1) return;
    for (int i = 0; i < n; ++i) {
        Entry& e = rects[i];
        if (x1 >= e.x1 && y1 >= e.y1 && x2 <= e.x2 && y2 <= e.y2) return;
        if (e.x1 >= x1 && e.y1 >= y1 && e.x2 <= x2 && e.y2 <= y2) {
            e.x1 = x1, e.y1 = y1, e.x2 = x2, e.y2 = y2;
            return;
        }
        if (e.y1 == y1 && e.y2 == y2 && !(x2 + 1 < e.x1) && !(e.x2 + 1 < x1)) {
            e.x1 = e.x1 < x1 ? e.x1 : x1;
            e.x2 = e.x2 > x2 ? e.x2 : x2;
            return;
        }
        if (e.x1 == x1 && e.x2 == x2 && !(y2 + 1 < e.y1) && !(e.y2 + 1 < y1)) {
            e.y1 = e.y1 < y1 ? e.y1 : y1;
            e.y2 = e.y2 > y2 ? e.y2 : y2;
            return;
        }
    }
    if (n == N && ready) flush();
    if (n == N) {
        // Not ready, or a flush that could not upload and kept its
        // rectangles: one bounding rectangle keeps every change.
        for (int i = 0; i < n; ++i) {
            const Entry& e = rects[i];
            x1 = e.x1 < x1 ? e.x1 : x1;
            y1 = e.y1 < y1 ? e.y1 : y1;
            x2 = e.x2 > x2 ? e.x2 : x2;
            y2 = e.y2 > y2 ? e.y2 : y2;
        }
        rects[0].x1 = x1, rects[0].y1 = y1, rects[0].x2 = x2, rects[0].y2 = y2;
        rects[0].flag = 1;
        n = 1;
        return;
    }
    rects[n].x1 = x1, rects[n].y1 = y1, rects[n].x2 = x2, rects[n].y2 = y2;
    rects[n].flag = 1;
    ++n;
}

// ---- conversion of VRAM pixels into RGBA8 (bytes R, G, B, A in memory) ----

// The OpenGL formula: each channel's five bits moved to the top of its byte;
// alpha 0xFF for the mask bit.
inline uint32_t rgba_gl(uint16_t p)
{
    const uint32_t r = uint32_t(p & 0x1F) << 3, g = uint32_t((p >> 5) & 0x1F) << 3;
    const uint32_t b = uint32_t((p >> 10) & 0x1F) << 3, a = (p & 0x8000) ? 0xFFu : 0u;
    return r | g << 8 | b << 16 | a << 24;
}

// The Vulkan formula: the same bytes, taken by shifting the whole pixel.
inline uint32_t rgba_vk(uint16_t p)
{
    const uint32_t r = (uint32_t(p) << 3) & 0xF8, g = (uint32_t(p) >> 2) & 0xF8;
    const uint32_t b = (uint32_t(p) >> 7) & 0xF8, a = (p & 0x8000) ? 0xFFu : 0u;
    return r | g << 8 | b << 16 | a << 24;
}

// n pixels, eight per step (the compiler vectorises the inner loop).
inline void convert_row_gl(const uint16_t* src, uint32_t* dst, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) dst[i + k] = rgba_gl(src[i + k]);
    for (; i < n; ++i) dst[i] = rgba_gl(src[i]);
}

inline void convert_row_vk(const uint16_t* src, uint32_t* dst, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) dst[i + k] = rgba_vk(src[i + k]);
    for (; i < n; ++i) dst[i] = rgba_vk(src[i]);
}

// A pixel of the card's RGBA8 image as read-out pixel 0xAARRGGBB: each
// channel back to its five bits, then expanded as the software read-out
// expands VRAM.
inline uint32_t card_to_argb(uint32_t rgba)
{
    const uint32_t r = (rgba & 0xFF) >> 3, g = ((rgba >> 8) & 0xFF) >> 3, b = ((rgba >> 16) & 0xFF) >> 3;
    return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
}

// Pixels of staging an upload takes: each rectangle's w * h rounded up to
// even, so every rectangle's raw halfwords start 4-byte aligned. offsets[i]
// (when given) receives rectangle i's first pixel. Rectangles are clamped to
// VRAM as the queue holds them.
template <typename Entry>
size_t staging_pixels(const Entry* rects, int n, size_t* offsets)
{
    size_t total = 0;
    for (int i = 0; i < n; ++i) {
        if (offsets) offsets[i] = total;
        const size_t w = size_t(rects[i].x2 - rects[i].x1 + 1);
        const size_t h = size_t(rects[i].y2 - rects[i].y1 + 1);
        total += (w * h + 1) & ~size_t{1};
    }
    return total;
}

// ---- 24-bit scan-out band ----

// The displayed band of a 24-bit display: from display x over (3w + 1) / 2
// halfwords (at least 8) and from display y over h lines (at least 1), both
// ending inside VRAM. False when it is empty or the display is 15-bit.
bool depth24_band(Rect* out);

// Grows a skip rectangle {valid, x1, y1, x2, y2} to contain the band.
template <typename Skip>
void depth24_mark(Skip& skip)
{
    Rect b;
    if (!depth24_band(&b)) return;
    if (!skip.valid) {
        skip.x1 = b.x1, skip.y1 = b.y1, skip.x2 = b.x2, skip.y2 = b.y2;
        skip.valid = 1;
        return;
    }
    skip.x1 = skip.x1 < b.x1 ? skip.x1 : b.x1;
    skip.y1 = skip.y1 < b.y1 ? skip.y1 : b.y1;
    skip.x2 = skip.x2 > b.x2 ? skip.x2 : b.x2;
    skip.y2 = skip.y2 > b.y2 ? skip.y2 : b.y2;
}

// ---- batched vertices ----

// A triangle as every one of its vertices carries it, so that each fragment
// can work out its colour and texture coordinates as the software rasteriser
// does: rows between whole-pixel edges, each edge's values where it crosses
// the row, truncated in the rasteriser's places. Corners are on the target's
// pixel grid (VRAM pixels times the scale).
struct Corners {
    uint32_t xy[3];  // x | y << 16, each 16-bit two's complement
    uint32_t uvc[3]; // u | v << 8 | r << 16 | g << 21 | b << 26 (5-bit colour)
};

// A flat or shaded vertex: VRAM position, colour 0..1 (a 5-bit channel c is
// c * 8 / 255, so the card's 8-bit image holds c << 3), alpha the mask bit;
// for a Gouraud triangle (gouraud 1) its corners, whose colours the
// fragments use instead.
struct FlatVertex {
    float x, y, r, g, b, a;
    Corners tri;
    uint32_t gouraud;
};
static_assert(sizeof(FlatVertex) == 52);

// A textured vertex: position, u * q and v * q, modulation in 5-bit units
// with the raw flag, CLUT column and row, the page's first column and row,
// colour depth (0 4-bit, 1 8-bit, 2 15-bit), kind (below), the bilinear
// texel limits and the perspective weight q (1 without perspective).
// Rectangles take their texture coordinates from the interpolated u * q and
// v * q; triangles from their corners and the corners' weights, and shaded
// ones their modulation from the corners' colours.
struct TexVertex {
    float x, y, uq, vq;
    float r, g, b, raw;
    float clut_x, clut_y, page_x, page_y;
    float depth, kind;
    float lim[4];
    float q;
    Corners tri;
    float tri_q[3];
};
static_assert(sizeof(TexVertex) == 112);

// TexVertex::kind: 0 for a rectangle, else a triangle with these bits.
constexpr int kTexTriangle = 1;
constexpr int kTexPerspective = 2;
constexpr int kTexShaded = 4;

// What a textured batch shares: one key flushes the batch when it changes.
struct TexKey {
    int semi;        // negative opaque, else the blend mode 0-3
    int mask_set;
    int mask_check;
    uint32_t twin;   // texture window word
    int filter;
    int gate;        // backdrop classification: 0 none, 1 backdrop, 2 textured edge
};

struct FlatKey {
    int semi;
    int mask_set;
    int mask_check;
};

} // namespace hw
