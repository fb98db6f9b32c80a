// Internals of the software rasteriser shared by its source files (and read by
// its tests): the drawing environment the front end hands the backend, the
// drawing-target record, the pixel write rule and the texel fetch. The public
// operations are in gpu.h. Wide surfaces for native widescreen are not drawn
// here yet: every primitive has a VRAM pass and, with a hi-res shadow, a
// second pass into it.
#pragma once

#include <cstdint>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/sw_setters.h"

extern "C" {

// ---- drawing environment ----
// (blend, modulation and the one-shot triangle data: sw_setters.h)
// Linked into the program itself and never looked up by a loaded module, so
// position-independent code reaches it directly instead of through the
// global offset table, on every primitive.
#pragma GCC visibility push(hidden)

extern uint16_t* g_vram; // bound to the front end's vram from load on
extern uint64_t s_mask[8]; // the dirty-row mask behind gpu_vram_dirty_rows()
extern int g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2; // inclusive
extern int g_mask_set_bit;
extern int g_mask_check_bit;
extern uint8_t g_tw_mask_x, g_tw_mask_y, g_tw_off_x, g_tw_off_y; // 8-texel units
extern int g_texture_filter; // 0 nearest, 1 bilinear
extern int g_scale;          // 1-4
extern int g_hr_w, g_hr_h;
extern uint16_t* g_hr; // hi-res shadow of the whole VRAM, or null
// Bilinear texel clamp: u min, v min, u max, v max.
extern int g_uv_lim[4];
// Whether affine textured triangles take the AVX2 build of their rows: set
// at start-up where the processor has AVX2; a test clears it to run the
// baseline build, which draws the same pixels.
extern int g_sw_wide_fetch;

#pragma GCC visibility pop

// One image a primitive is drawn into.
struct RasterTarget {
    uint16_t* pixels; // row y starts at pixels + y * width
    int width, height;
    int scale; // 1 for VRAM
    int clip_x1, clip_y1, clip_x2, clip_y2; // inclusive, in the image's own pixels
};

uint16_t blend_pixels(uint16_t existing, uint16_t incoming, int mode);
uint16_t texel_fetch(int u, int v, uint16_t texpage, uint16_t clut_x, uint16_t clut_y);
uint16_t texel_fetch_bilinear(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, float u,
                              float v);
void put_textured(const RasterTarget* target, int x, int y, uint16_t texel, int mod_r, int mod_g,
                  int mod_b, int raw);
void sw_tri_uv_limits(const int xs[3], const int ys[3], const int us[3], const int vs[3]);

} // extern "C"

namespace sw {

// The targets of one primitive, in drawing order: VRAM, then the hi-res
// shadow when one exists. Returns how many were filled in.
inline int primitive_targets(RasterTarget out[2]) {
    out[0] = RasterTarget{g_vram,    kVramWidth, kVramHeight, 1,
                          g_clip_x1, g_clip_y1,  g_clip_x2,   g_clip_y2};
    if (!g_hr) return 1;
    const int s = g_scale;
    out[1] = RasterTarget{g_hr,          g_hr_w,        g_hr_h,
                          s,             s * g_clip_x1, s * g_clip_y1,
                          s * g_clip_x2 + s - 1, s * g_clip_y2 + s - 1};
    return 2;
}

inline bool is_vram(const RasterTarget& t) { return t.pixels == g_vram; }

inline void mark_row(int y) {
    if (g_psx_vram_dirty_tracking)
        s_mask[(y >> 6) & 7] |= uint64_t{1} << (y & 63);
}

// A 15-bit pixel read out as 0xAARRGGBB; each 5-bit channel c becomes
// (c << 3) | (c >> 2), so 0 stays 0 and 31 becomes 255.
inline uint32_t to_argb(uint16_t p) {
    auto expand5 = [](uint32_t c) { return (c << 3) | (c >> 2); };
    return 0xFF000000u | (expand5(p & 0x1F) << 16) | (expand5((p >> 5) & 0x1Fu) << 8) |
           expand5((p >> 10) & 0x1Fu);
}

// The clip rectangle of a target, also bounded by the image itself.
struct Span2D {
    int x1, y1, x2, y2;
};
inline Span2D target_bounds(const RasterTarget& t) {
    Span2D b{t.clip_x1, t.clip_y1, t.clip_x2, t.clip_y2};
    if (b.x1 < 0) b.x1 = 0;
    if (b.y1 < 0) b.y1 = 0;
    if (b.x2 > t.width - 1) b.x2 = t.width - 1;
    if (b.y2 > t.height - 1) b.y2 = t.height - 1;
    return b;
}

// The pixel write rule after clipping: mask check, blend, mask bit. Returns
// whether the pixel was written.
inline bool write_pixel(uint16_t* p, uint16_t c, bool semi) {
    if (g_mask_check_bit && (*p & 0x8000)) return false;
    if (semi) c = blend_pixels(*p, c, g_semi_trans_mode);
    *p = g_mask_set_bit ? uint16_t(c | 0x8000) : c;
    return true;
}

// The whole pixel write rule for an untextured pixel of colour c.
inline void plot(const RasterTarget& t, int x, int y, uint16_t c) {
    if (x < 0 || x >= t.width || y < 0 || y >= t.height) return;
    if (x < t.clip_x1 || x > t.clip_x2 || y < t.clip_y1 || y > t.clip_y2) return;
    if (write_pixel(t.pixels + size_t(y) * size_t(t.width) + size_t(x), c,
                    g_semi_trans_enabled != 0) &&
        is_vram(t))
        mark_row(y);
}

// A 5-bit channel c times a 5-bit modulation m: min((c * m) >> 4, 31), as
// kModulated[m][c], for the rasterisers' inner loops.
struct ModulationTable {
    uint8_t v[32][32];
};
constexpr ModulationTable make_modulation_table() {
    ModulationTable t{};
    for (int m = 0; m < 32; ++m)
        for (int c = 0; c < 32; ++c) t.v[m][c] = uint8_t((c * m) >> 4 > 31 ? 31 : (c * m) >> 4);
    return t;
}
inline constexpr ModulationTable kModulated = make_modulation_table();

// modulate() through the table: the channels' rows are looked up once.
inline uint16_t modulate_rows(uint16_t t, const uint8_t* r, const uint8_t* g, const uint8_t* b) {
    return uint16_t(r[t & 0x1F] | g[(t >> 5) & 0x1F] << 5 | b[(t >> 10) & 0x1F] << 10);
}

// Texel colour after modulation (16 leaves a channel unchanged), bit 15 clear.
inline uint16_t modulate(uint16_t t, int mr, int mg, int mb) {
    int r = ((t & 0x1F) * mr) >> 4;
    int g = (((t >> 5) & 0x1F) * mg) >> 4;
    int b = (((t >> 10) & 0x1F) * mb) >> 4;
    if (r > 31) r = 31;
    if (g > 31) g = 31;
    if (b > 31) b = 31;
    return uint16_t(r | (g << 5) | (b << 10));
}

// The textured pixel rule after clipping and the transparent-texel test, for
// texel t whose colour after modulation is c (bit 15 clear).
inline bool write_texel_colour(uint16_t* p, uint16_t c, uint16_t t) {
    if (g_mask_check_bit && (*p & 0x8000)) return false;
    // Only texels flagged semi-transparent blend; the rest stay opaque.
    if ((t & 0x8000) && g_semi_trans_enabled) c = blend_pixels(*p, c, g_semi_trans_mode);
    // The texel's bit 15 goes on into the pixel, as the console writes it;
    // the mask-set bit only adds to it.
    *p = uint16_t(c | (t & 0x8000) | (g_mask_set_bit ? 0x8000 : 0));
    return true;
}

inline bool write_texel(uint16_t* p, uint16_t t, int mr, int mg, int mb, bool raw) {
    return write_texel_colour(p, raw ? uint16_t(t & 0x7FFF) : modulate(t, mr, mg, mb), t);
}

// Texture addressing of one primitive, resolved once: the page, the colour
// depth, the CLUT row and the texture window. fetch() is texel_fetch.
struct TexSampler {
    const uint16_t* vram;
    const uint16_t* clut_row;
    int page_x;   // first VRAM column of the page
    int page_row; // VRAM row of v = 0
    int clut_x;
    int depth; // 0 4-bit, 1 8-bit, 2 15-bit
    int and_u, or_u, and_v, or_v; // texture window

    // fetch for a depth known at compile time; u and v are 0..255.
    template <int Depth>
    uint16_t fetch_depth(int u, int v) const {
        u = (u & and_u) | or_u;
        v = (v & and_v) | or_v;
        const uint16_t* row = vram + size_t((page_row + v) & 0x1FF) * kVramWidth;
        if constexpr (Depth == 2) {
            return row[(page_x + u) & 0x3FF];
        } else if constexpr (Depth == 1) {
            const int index = (row[(page_x + (u >> 1)) & 0x3FF] >> ((u & 1) * 8)) & 0xFF;
            return clut_row[(clut_x + index) & 0x3FF];
        } else {
            const int index = (row[(page_x + (u >> 2)) & 0x3FF] >> ((u & 3) * 4)) & 0xF;
            return clut_row[(clut_x + index) & 0x3FF];
        }
    }

    uint16_t fetch(int u, int v) const {
        if (depth == 2) return fetch_depth<2>(u, v);
        if (depth == 1) return fetch_depth<1>(u, v);
        return fetch_depth<0>(u, v);
    }
};

inline TexSampler make_sampler(uint16_t texpage, uint16_t clut_x, uint16_t clut_y) {
    TexSampler s;
    s.vram = g_vram;
    s.clut_row = g_vram + size_t(clut_y & 0x1FF) * kVramWidth;
    s.clut_x = clut_x;
    s.page_x = (texpage & 0xF) * 64;
    s.page_row = (texpage & 0x10) * 16;
    const int depth = (texpage >> 7) & 3;
    s.depth = depth >= 2 ? 2 : depth;
    // A zero mask leaves the coordinate unchanged, so the window can be
    // applied unconditionally.
    s.and_u = ~(g_tw_mask_x * 8);
    s.or_u = (g_tw_off_x & g_tw_mask_x) * 8;
    s.and_v = ~(g_tw_mask_y * 8);
    s.or_v = (g_tw_off_y & g_tw_mask_y) * 8;
    return s;
}

// Bilinear fetch through a prepared sampler (texel_fetch_bilinear).
uint16_t fetch_bilinear(const TexSampler& s, float u, float v);

// Sets g_uv_lim from a primitive's texel range on each axis (inclusive).
void set_uv_limits(int u_lo, int u_hi, int v_lo, int v_hi);

// Where a bilinear sample sits inside a texel at a target's scale.
inline float bilinear_offset(int scale) {
    return scale > 0 ? 0.5f / float(scale) - 0.015625f : 0.484375f;
}

// Rounds s * p / 65536 to the nearest integer, halves away from zero: a
// precise 16.16 coordinate at scale s.
inline int64_t scale_precise(int s, int p16) {
    const int64_t v = int64_t(s) * p16;
    return v >= 0 ? (v + 0x8000) >> 16 : -((0x8000 - v) >> 16);
}

// Triangle coordinates far beyond anything the front end sends are refused,
// so that the 32.32 edge arithmetic cannot overflow.
constexpr int64_t kCoordLimit = int64_t{1} << 24;

// float -> int, truncating toward zero, with values outside the int range
// (only reachable through degenerate perspective weights) pinned to 0.
inline int trunc_to_int(float f) {
    return (f > -2147483520.0f && f < 2147483520.0f) ? int(f) : 0;
}

} // namespace sw
