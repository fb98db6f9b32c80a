// Triangle rasterisation for the software backend: flat, Gouraud, textured
// and shaded textured triangles, each drawn into VRAM and, when one exists,
// into the hi-res shadow and the selected wide surface. Coverage follows the top-left rule in 32.32 fixed
// point (left edge in, right edge and bottom row out), so the two halves of a
// quad never share or miss a pixel. Colours, texture coordinates and
// perspective weights are each the plane through the three corners, taken
// at the pixel's own position on the target's grid: a quad mapped one texel
// to a pixel shows the texels the textured rectangle shows, and a hi-res
// pass samples the same texels more densely. No dithering.
// Affine textured triangles with nearest texels, the common case, have a
// loop of their own (sw_affine_rows.h, built for SSE2 and for AVX2): the
// attributes' row values in one vector, spans a group of pixels at a time
// in vector registers, all with the scalar formulas' exact operations;
// a span that may draw over its own texture page or CLUT runs pixel by
// pixel, so that every texel is read after the writes before it. Everything
// a textured triangle needs beyond its vertices is set up once, whatever
// number of targets it is drawn into, and what the drawing environment
// alone decides once for a run of queued triangles.
#include <algorithm>
#include <cstddef>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/sw_raster.h"
#include "runtime/gpu/wide_surface.h"

// The dirty-row switch is reached directly, as the drawing environment is
// (sw_raster.h): it is read on every queued triangle.
#pragma GCC visibility push(hidden)
extern "C" int g_psx_vram_dirty_tracking;
#pragma GCC visibility pop

namespace {

bool cpu_has_wide_fetch() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

} // namespace

int g_sw_wide_fetch = cpu_has_wide_fetch();

namespace {

enum class Kind { Flat, Gouraud, Textured, ShadedTextured };

constexpr bool is_textured(Kind k) { return k == Kind::Textured || k == Kind::ShadedTextured; }

// Per-vertex input; the colour channels are 5-bit values, whole numbers.
struct Vert {
    int x, y;
    float c[3];
    float u, v, q, uq, vq;
};

// Only the fields a triangle's kind uses are ever set or read.
struct Attr {
    float c[3];
    float u, v, q, uq, vq;
};

// What a textured span needs that stays the same for the whole triangle,
// whatever target it is drawn into.
struct SpanEnv {
    const uint16_t* vram;
    const uint16_t* clut_row;
    int page_x, page_row, clut_x;
    int and_u, or_u, and_v, or_v; // texture window
    int mod_r, mod_g, mod_b;      // flat modulation (textured triangles)
    bool neutral;                 // raw texels, or a modulation that leaves them unchanged
    bool plain;                   // no mask check, no blending
    uint16_t set_bit;
    // What of VRAM the triangle reads, for spans drawn into VRAM itself: the
    // page's columns (from page_x) in rows page_row .. page_row + 255, and
    // the CLUT's columns (from clut_x) in row clut_y.
    int page_cols, clut_cols, clut_y;
#if defined(__SSE2__)
    // For affine_rows: texel words counted from texel_base (the page's first
    // row, and for 4-bit pages its first column, which no 4-bit page passes
    // on its way to the right), CLUT entries from clut_base (the CLUT's
    // first entry, when the CLUT does not wrap round the VRAM row), and the
    // window, page column and modulation in every lane. The modulation is
    // pre-shifted for pmulhuw: red << 1, green << 7, blue << 2.
    const uint16_t* texel_base;
    const uint16_t* clut_base;
    __m128i v_and_u, v_or_u, v_and_v, v_or_v, v_page_x, v_mul[3], v_set_bit;
#endif
};

// A triangle's vertices in row order and the rows it covers in a target.
struct TriangleRows {
    const Vert* T; // top
    const Vert* M; // middle
    const Vert* B; // bottom
    sw::Span2D b;  // the target's bounds
    int y_first, y_last;
};

struct TriParams;
using RasterFn = void (*)(const RasterTarget&, const Vert*, const TriParams&);
// affine_rows for one colour depth, modulation and pixel rule.
using AffineRowsFn = void (*)(const RasterTarget&, const TriangleRows&, const SpanEnv&);
// Those of one kind of triangle by colour depth, neutral and plain.
template <Kind K>
struct AffineTable {
    AffineRowsFn fn[3][2][2];
};

struct TriParams {
    uint16_t colour; // flat
    sw::TexSampler sampler;
    SpanEnv env; // textured, nearest texels
    int mod_r, mod_g, mod_b;
    bool raw;
    bool perspective;
    bool bilinear;
    AffineRowsFn affine; // textured: the triangle's rows, when affine_rows can draw them; else null
};

// x of an edge from vertex a on row a.y + n is (base + n * step) >> 32: the
// exact edge position plus 1 - 2^-21, floored. The fraction puts an edge
// through a pixel's left corner inside that pixel.
struct Edge {
    int64_t base = 0;
    int64_t step = 0;
};

// floor((2^64 - 1) / h) for the heights h of most edges, and 0 for h = 0.
constexpr int kEdgeHeights = 1024;
struct EdgeReciprocals {
    uint64_t k[kEdgeHeights];
};
constexpr EdgeReciprocals make_edge_reciprocals() {
    EdgeReciprocals t{};
    for (int h = 1; h < kEdgeHeights; ++h) t.k[h] = ~uint64_t{0} / uint64_t(h);
    return t;
}
constexpr EdgeReciprocals kEdgeReciprocals = make_edge_reciprocals();

Edge make_edge(const Vert& a, const Vert& b) {
    Edge e;
    e.base = int64_t(a.x) * (int64_t{1} << 32) + int64_t{0xFFFFF800};
    const int64_t dy = int64_t(b.y) - a.y;
    const int64_t dx = int64_t(b.x) - a.x;
    // The slope is rounded away from zero: its size is ceil(|dx| * 2^32 / dy).
    const int64_t sign = dx >> 63;
    const uint64_t size = uint64_t((dx ^ sign) - sign);
#if defined(__SIZEOF_INT128__)
    // Heights up to 1023 and widths below 2^22, both in one comparison.
    static_assert(kEdgeHeights == 1024);
    if ((uint64_t(dy) | (size >> 12)) < uint64_t(kEdgeHeights)) [[likely]] {
        // The quotient |dx| * 2^32 / dy is a multiple of 1 / dy; |dx| *
        // k[dy] / 2^32 falls short of it by less than |dx| / 2^32, which is
        // below 1 / dy (and below 1): both round up to the same whole number.
        __extension__ typedef unsigned __int128 u128;
        const u128 product = u128(size) * kEdgeReciprocals.k[dy];
        const int64_t q = int64_t((product + 0xFFFFFFFFu) >> 32);
        e.step = (q ^ sign) - sign;
        return e;
    }
#endif
    if (dy > 0) e.step = (dx * (int64_t{1} << 32) + (((dy - 1) ^ sign) - sign)) / dy;
    return e;
}

// The planes of a triangle's attributes (colours, texture coordinates,
// perspective weights) on a target's grid: an attribute's value at pixel
// (x, y) is (ref + dy * float(y - y0)) + dx *
// float(x - x0), in that order of operations wherever it is worked out
// (plane_row, then the span), where (x0, y0) is the corner with the least y
// and then the least x, so that the values do not depend on the order the
// corners come in. A mapping of one texel, or a power of two of texels, to a
// pixel has gradients that floats hold exactly: its pixels sample exactly
// the plane's texels.
struct Planes {
    int x0, y0;
    Attr ref, dx, dy;
};

template <Kind K, bool Persp>
Planes make_planes(const Vert& T, const Vert& M, const Vert& B) {
    Planes p{};
    const Vert& R = M.y == T.y && M.x < T.x ? M : T;
    p.x0 = R.x;
    p.y0 = R.y;
    // Twice the signed area and the gradients' numerators: whole numbers,
    // exact in float for whole-number attributes and the coordinates of any
    // triangle a game can send, at any scale; then one division each, which
    // is correctly rounded.
    const float x1 = float(M.x - T.x), y1 = float(M.y - T.y);
    const float x2 = float(B.x - T.x), y2 = float(B.y - T.y);
    const float area = x1 * y2 - x2 * y1;
    const auto plane = [&](float at, float am, float ab, float ar, float& ref, float& dx, float& dy) {
        ref = ar;
        if (area == 0.0f) {
            dx = dy = 0.0f;
            return;
        }
        const float d1 = am - at, d2 = ab - at;
        dx = (d1 * y2 - d2 * y1) / area;
        dy = (d2 * x1 - d1 * x2) / area;
    };
    if constexpr (K == Kind::Gouraud || K == Kind::ShadedTextured) {
        for (int i = 0; i < 3; ++i) plane(T.c[i], M.c[i], B.c[i], R.c[i], p.ref.c[i], p.dx.c[i], p.dy.c[i]);
    }
    if constexpr (is_textured(K)) {
        plane(T.u, M.u, B.u, R.u, p.ref.u, p.dx.u, p.dy.u);
        plane(T.v, M.v, B.v, R.v, p.ref.v, p.dx.v, p.dy.v);
        if constexpr (Persp) {
            plane(T.q, M.q, B.q, R.q, p.ref.q, p.dx.q, p.dy.q);
            plane(T.uq, M.uq, B.uq, R.uq, p.ref.uq, p.dx.uq, p.dy.uq);
            plane(T.vq, M.vq, B.vq, R.vq, p.ref.vq, p.dx.vq, p.dy.vq);
        }
    }
    return p;
}

// The attributes at (p.x0, y): a row's values before its pixels' steps.
template <Kind K, bool Persp>
Attr plane_row(const Planes& p, int y) {
    const float n = float(y - p.y0);
    Attr r;
    if constexpr (K == Kind::Gouraud || K == Kind::ShadedTextured) {
        for (int i = 0; i < 3; ++i) r.c[i] = p.ref.c[i] + p.dy.c[i] * n;
    }
    if constexpr (is_textured(K)) {
        r.u = p.ref.u + p.dy.u * n;
        r.v = p.ref.v + p.dy.v * n;
        if constexpr (Persp) {
            r.q = p.ref.q + p.dy.q * n;
            r.uq = p.ref.uq + p.dy.uq * n;
            r.vq = p.ref.vq + p.dy.vq * n;
        }
    }
    return r;
}

// float -> int as the vector conversion does it: toward zero, and INT_MIN
// for what lies outside the int range, where a plane taken past a thin
// triangle's corner may reach.
inline int trunc_lane(float f) {
#if defined(__SSE2__)
    return _mm_cvttss_si32(_mm_set_ss(f));
#else
    return f >= -2147483648.0f && f < 2147483648.0f ? int(f) : INT32_MIN;
#endif
}

inline int clamp31(int c) { return c < 0 ? 0 : c > 31 ? 31 : c; }

// Gouraud spans are drawn in groups of eight pixels: first the colours of
// all eight lanes, branch-free so the compiler vectorises it (lanes past the
// span's end are computed and ignored), then the writes.
constexpr int kLanes = 8;

bool flat_span(uint16_t* row, int xa, int xb, uint16_t colour) {
    const bool semi = g_semi_trans_enabled != 0;
    if (!semi && !g_mask_check_bit) {
        std::fill(row + xa, row + xb + 1, g_mask_set_bit ? uint16_t(colour | 0x8000) : colour);
        return true;
    }
    bool wrote = false;
    for (int x = xa; x <= xb; ++x) wrote |= sw::write_pixel(row + x, colour, semi);
    return wrote;
}

// A channel's plane value cut to 0..31, as clamp31(trunc_lane(c)) gives it:
// held to -1..32 first, so that int() never sees a value past its range.
inline int channel(float c) { return clamp31(int(std::min(std::max(c, -1.0f), 32.0f))); }

// at and d as for textured_span (their colours).
bool gouraud_span(uint16_t* row, int xa, int xb, int x0, const Attr& at, const Attr& d) {
    const bool semi = g_semi_trans_enabled != 0;
    const bool plain = !semi && !g_mask_check_bit;
    const uint16_t set_bit = g_mask_set_bit ? 0x8000 : 0;
    uint16_t colour[kLanes];
    bool wrote = false;
    for (int xg = xa; xg <= xb; xg += kLanes) {
        const int n = std::min(kLanes, xb - xg + 1);
        const int first = xg - x0;
        for (int k = 0; k < kLanes; ++k) {
            const float f = float(first + k);
            const int r = channel(at.c[0] + f * d.c[0]);
            const int g = channel(at.c[1] + f * d.c[1]);
            const int b = channel(at.c[2] + f * d.c[2]);
            colour[k] = uint16_t(r | (g << 5) | (b << 10));
        }
        uint16_t* out = row + xg;
        if (plain) {
            for (int k = 0; k < n; ++k) out[k] = uint16_t(colour[k] | set_bit);
            wrote = true;
        } else {
            for (int k = 0; k < n; ++k) wrote |= sw::write_pixel(out + k, colour[k], semi);
        }
    }
    return wrote;
}

// The part of a textured triangle's SpanEnv that only the drawing
// environment sets: VRAM, the texture window and the mask-set bit.
void fill_run_env(SpanEnv& e) {
    e.vram = g_vram;
    // A zero mask leaves the coordinate unchanged, so the window can be
    // applied unconditionally (as make_sampler does).
    e.and_u = ~(g_tw_mask_x * 8);
    e.or_u = (g_tw_off_x & g_tw_mask_x) * 8;
    e.and_v = ~(g_tw_mask_y * 8);
    e.or_v = (g_tw_off_y & g_tw_mask_y) * 8;
    e.set_bit = g_mask_set_bit ? 0x8000 : 0;
#if defined(__SSE2__)
    // Coordinates keep to 0..255 through the window, so the byte mask joins it.
    e.v_and_u = _mm_set1_epi32(e.and_u & 0xFF);
    e.v_or_u = _mm_set1_epi32(e.or_u);
    e.v_and_v = _mm_set1_epi32(e.and_v & 0xFF);
    e.v_or_v = _mm_set1_epi32(e.or_v);
    e.v_set_bit = _mm_set1_epi16(int16_t(e.set_bit));
#endif
}

// The rest of it, for one triangle's page, CLUT and modulation (the
// semi-transparency and mask check as set now); returns the page's colour
// depth (0 4-bit, 1 8-bit, 2 15-bit), as make_sampler has it.
[[gnu::always_inline]] inline int fill_triangle_env(SpanEnv& e, uint16_t texpage, uint16_t clut_x, uint16_t clut_y,
                                                   int mod_r, int mod_g, int mod_b, bool raw) {
    const int depth_bits = (texpage >> 7) & 3;
    const int depth = depth_bits >= 2 ? 2 : depth_bits;
    e.page_x = (texpage & 0xF) * 64;
    e.page_row = (texpage & 0x10) * 16;
    e.clut_x = clut_x;
    e.clut_y = clut_y & 0x1FF;
    e.clut_row = e.vram + size_t(e.clut_y) * kVramWidth;
    e.page_cols = 64 << depth;
    // 16, 256 and no CLUT entries by depth, taken without a branch: the
    // depth changes from triangle to triangle past any guess.
    e.clut_cols = int((uint64_t{0x01000010} >> (16 * depth)) & 0xFFFF);
    e.mod_r = mod_r;
    e.mod_g = mod_g;
    e.mod_b = mod_b;
    // Shaded textured triangles leave the flat modulation 0: only raw makes
    // them neutral.
    e.neutral = raw || (mod_r == 16 && mod_g == 16 && mod_b == 16);
    e.plain = !g_mask_check_bit && !g_semi_trans_enabled;
#if defined(__SSE2__)
    e.texel_base = e.vram + size_t(e.page_row) * kVramWidth + (e.page_x & -int(depth == 0));
    e.clut_base = e.clut_row + (clut_x & 0x3FF);
    e.v_page_x = _mm_set1_epi32(e.page_x);
    e.v_mul[0] = _mm_set1_epi16(int16_t(mod_r << 1));
    e.v_mul[1] = _mm_set1_epi16(int16_t(mod_g << 7));
    e.v_mul[2] = _mm_set1_epi16(int16_t(mod_b << 2));
#endif
    return depth;
}

// Nearest-fetch textured span for one colour depth, pixel by pixel: each
// texel is read after the writes before it, which matters when a triangle
// draws over its own texture page or CLUT. at is the attributes at (x0, y)
// (plane_row), d their steps from pixel to pixel. Shaded textured spans take
// their modulation from the interpolated colour and never see perspective
// correction; plain ones use the triangle's modulation.
template <Kind K, bool Persp, int Depth, bool Neutral, bool Plain>
inline bool textured_span(uint16_t* row, int xa, int xb, int x0, const Attr& at, const Attr& d,
                          const SpanEnv& e) {
    constexpr bool kShaded = K == Kind::ShadedTextured;
    const uint16_t* const vram_words = e.vram;
    const uint16_t* const clut = e.clut_row;
    const int page_x = e.page_x, page_row = e.page_row, clut_x = e.clut_x;
    const int and_u = e.and_u, or_u = e.or_u, and_v = e.and_v, or_v = e.or_v;
    const uint16_t set_bit = e.set_bit;
    const uint8_t* const mod_r = sw::kModulated.v[e.mod_r & 0x1F];
    const uint8_t* const mod_g = sw::kModulated.v[e.mod_g & 0x1F];
    const uint8_t* const mod_b = sw::kModulated.v[e.mod_b & 0x1F];
    bool wrote = false;
    for (int x = xa; x <= xb; ++x) {
        const float k = float(x - x0);
        float u = at.u + k * d.u;
        float v = at.v + k * d.v;
        int iu, iv;
        if constexpr (Persp) {
            const float q = at.q + k * d.q;
            if (q > 1e-12f) {
                u = (at.uq + k * d.uq) / q;
                v = (at.vq + k * d.vq) / q;
            }
            iu = sw::trunc_to_int(u) & 0xFF;
            iv = sw::trunc_to_int(v) & 0xFF;
        } else {
            iu = trunc_lane(u) & 0xFF;
            iv = trunc_lane(v) & 0xFF;
        }
        // texel_fetch's addressing.
        iu = (iu & and_u) | or_u;
        iv = (iv & and_v) | or_v;
        const uint16_t* texel_row = vram_words + ((page_row + iv) & 0x1FF) * kVramWidth;
        uint16_t t;
        if constexpr (Depth == 2) {
            t = texel_row[(page_x + iu) & 0x3FF];
        } else if constexpr (Depth == 1) {
            const int index = (texel_row[(page_x + (iu >> 1)) & 0x3FF] >> ((iu & 1) * 8)) & 0xFF;
            t = clut[(clut_x + index) & 0x3FF];
        } else {
            const int index = (texel_row[(page_x + (iu >> 2)) & 0x3FF] >> ((iu & 3) * 4)) & 0xF;
            t = clut[(clut_x + index) & 0x3FF];
        }
        if (t == 0) continue;
        uint16_t c;
        if constexpr (Neutral) {
            c = uint16_t(t & 0x7FFF);
        } else if constexpr (kShaded) {
            c = sw::modulate_rows(t, sw::kModulated.v[clamp31(trunc_lane(at.c[0] + k * d.c[0]))],
                                  sw::kModulated.v[clamp31(trunc_lane(at.c[1] + k * d.c[1]))],
                                  sw::kModulated.v[clamp31(trunc_lane(at.c[2] + k * d.c[2]))]);
        } else {
            c = sw::modulate_rows(t, mod_r, mod_g, mod_b);
        }
        uint16_t* out = row + x;
        if constexpr (Plain) {
            *out = uint16_t(c | (t & 0x8000) | set_bit);
            wrote = true;
        } else {
            wrote |= sw::write_texel_colour(out, c, t);
        }
    }
    return wrote;
}

// A textured span pixel by pixel, for the triangle's environment.
template <Kind K, bool Persp, int Depth>
bool textured_span_for(uint16_t* row, int xa, int xb, int x0, const Attr& at, const Attr& d, const SpanEnv& e) {
    if (e.plain) {
        return e.neutral ? textured_span<K, Persp, Depth, true, true>(row, xa, xb, x0, at, d, e)
                         : textured_span<K, Persp, Depth, false, true>(row, xa, xb, x0, at, d, e);
    }
    return e.neutral ? textured_span<K, Persp, Depth, true, false>(row, xa, xb, x0, at, d, e)
                     : textured_span<K, Persp, Depth, false, false>(row, xa, xb, x0, at, d, e);
}

// Sorts by y, carrying the attributes along; equal rows may land in either
// order without changing coverage or values. False when no row within the
// bounds (a target's, as target_bounds gives them) is covered.
[[gnu::always_inline]] inline bool triangle_rows(const sw::Span2D& bounds, const Vert in[3], TriangleRows& r) {
    const Vert* v[3] = {&in[0], &in[1], &in[2]};
#if defined(__x86_64__)
    // Each exchange by conditional moves: triangles at every angle take the
    // branches of a sort either way, past any guess.
    int y[3] = {in[0].y, in[1].y, in[2].y};
    const auto order = [&](int i, int j) __attribute__((always_inline)) {
        const Vert* lo = v[i];
        const Vert* hi = v[j];
        int y_lo = y[i], y_hi = y[j];
        asm("cmpl %[yi], %[yj]\n\t"
            "cmovl %[vj], %[lo]\n\t"
            "cmovl %[yj], %[y_lo]\n\t"
            "cmovl %[vi], %[hi]\n\t"
            "cmovl %[yi], %[y_hi]"
            : [lo] "+&r"(lo), [y_lo] "+&r"(y_lo), [hi] "+&r"(hi), [y_hi] "+&r"(y_hi)
            : [vi] "r"(v[i]), [vj] "r"(v[j]), [yi] "r"(y[i]), [yj] "r"(y[j])
            : "cc");
        v[i] = lo;
        y[i] = y_lo;
        v[j] = hi;
        y[j] = y_hi;
    };
    order(0, 1);
    order(1, 2);
    order(0, 1);
#else
    if (v[1]->y < v[0]->y) std::swap(v[0], v[1]);
    if (v[2]->y < v[1]->y) std::swap(v[1], v[2]);
    if (v[1]->y < v[0]->y) std::swap(v[0], v[1]);
#endif
    r.T = v[0];
    r.M = v[1];
    r.B = v[2];
    if (r.B->y - r.T->y <= 0) return false;
    r.b = bounds;
    r.y_first = std::max(r.T->y, r.b.y1);
    r.y_last = std::min(r.B->y - 1, r.b.y2);
    return r.y_first <= r.y_last && r.b.x1 <= r.b.x2;
}
// The same within a target's bounds.
[[gnu::always_inline]] inline bool triangle_rows(const RasterTarget& t, const Vert in[3], TriangleRows& r) {
    return triangle_rows(sw::target_bounds(t), in, r);
}

#if defined(__SSE2__)
// The vector constants of affine_rows, which reads them from here through a
// pointer the compiler cannot see through: each is then read where it is
// used, instead of held in a register across the rows or built anew for
// every triangle.
struct RowConstants {
    alignas(32) uint32_t col_mask[8] = {0x3FF, 0x3FF, 0x3FF, 0x3FF, 0x3FF, 0x3FF, 0x3FF, 0x3FF};
    alignas(32) uint32_t byte_col_mask[8] = {0x7FF, 0x7FF, 0x7FF, 0x7FF, 0x7FF, 0x7FF, 0x7FF, 0x7FF};
    alignas(32) uint32_t low2[8] = {3, 3, 3, 3, 3, 3, 3, 3};
    alignas(32) uint32_t nibble[8] = {0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF, 0xF};
    alignas(16) uint16_t channel[8] = {0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F};
    alignas(16) uint16_t top_bit[8] = {0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000};
    alignas(16) uint16_t green[8] = {0x3E0, 0x3E0, 0x3E0, 0x3E0, 0x3E0, 0x3E0, 0x3E0, 0x3E0};
    alignas(16) uint16_t blue[8] = {0x7C00, 0x7C00, 0x7C00, 0x7C00, 0x7C00, 0x7C00, 0x7C00, 0x7C00};
    alignas(16) uint16_t low_byte[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    alignas(16) uint16_t high_byte_off[8] = {0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000};
    alignas(16) uint16_t low_byte_off[8] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
};
const RowConstants kRowConstants;

// The first n of a group's eight 16-bit lanes set, for n = 0 .. 8.
struct FirstLanes {
    alignas(16) uint16_t v[9][8];
};
constexpr FirstLanes make_first_lanes() {
    FirstLanes t{};
    for (int n = 0; n <= 8; ++n)
        for (int k = 0; k < n; ++k) t.v[n][k] = 0xFFFF;
    return t;
}
constexpr FirstLanes kFirstLanes = make_first_lanes();

// Whether VRAM columns xa..xb (0 <= xa <= xb < 1024) meet the count columns
// from start, round the row.
inline bool columns_meet(int xa, int xb, int start, int count) {
    return ((xa - start) & 0x3FF) < count || ((start - xa) & 0x3FF) <= xb - xa;
}

// Whether a triangle whose spans lie in VRAM rows y0..y1 and columns x0..x1,
// clipped to clip_left..clip_end - 1, may draw over a texel or CLUT entry it
// reads at all; when it may not, no span needs the test below. Other targets
// never hold texels. A game's pages mostly share rows with its picture
// beside it, not columns; the columns are only looked at for rows that meet.
[[gnu::always_inline]] inline bool triangle_may_alias(const SpanEnv& e, int y0, int y1, int x0, int x1, int clip_left,
                                                      int clip_end) {
    const bool page_rows = ((y0 - e.page_row) & 0x1FF) < 256 || ((e.page_row - y0) & 0x1FF) <= y1 - y0;
    const bool clut_row = e.clut_cols > 0 && e.clut_y >= y0 && e.clut_y <= y1;
    if (!page_rows && !clut_row) [[likely]] return false;
    const int xa = std::max(x0, clip_left), xb = std::min(x1, clip_end - 1);
    if (xa > xb) return false;
    return (page_rows && columns_meet(xa, xb, e.page_x, e.page_cols)) ||
           (clut_row && columns_meet(xa, xb, e.clut_x, e.clut_cols));
}

// Whether writing pixels xa..xb of VRAM row y may change a texel or CLUT
// entry the triangle reads: such a span reads each texel after the writes
// before it, pixel by pixel.
bool span_reads_own_writes(const SpanEnv& e, int y, int xa, int xb) {
    if (((y - e.page_row) & 0x1FF) < 256 && columns_meet(xa, xb, e.page_x, e.page_cols)) return true;
    return e.clut_cols > 0 && y == e.clut_y && columns_meet(xa, xb, e.clut_x, e.clut_cols);
}

namespace baseline {
#include "runtime/gpu/sw_affine_rows.h"
} // namespace baseline

#if defined(__x86_64__)
// The same rows compiled for AVX2, taken where the processor has it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define CORVALITH_SW_WIDE_FETCH 1
namespace wide {
#include "runtime/gpu/sw_affine_rows.h"
} // namespace wide
#undef CORVALITH_SW_WIDE_FETCH
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

// The table of the rows g_sw_wide_fetch chooses.
template <Kind K>
const AffineTable<K>& affine_table() {
#if defined(__x86_64__)
    if (g_sw_wide_fetch) return wide::kAffineTable<K>;
#endif
    return baseline::kAffineTable<K>;
}
#endif

// Bilinear textured span (at, d and x0 as for textured_span): the filtered
// fetch dominates, so no staging.
template <Kind K, bool Persp>
bool bilinear_span(const RasterTarget& t, uint16_t* row, int xa, int xb, int x0, const Attr& at, const Attr& d,
                   const TriParams& p) {
    const float o = sw::bilinear_offset(t.scale);
    int mr = p.mod_r, mg = p.mod_g, mb = p.mod_b;
    bool wrote = false;
    for (int x = xa; x <= xb; ++x) {
        const float k = float(x - x0);
        float u = at.u + k * d.u;
        float v = at.v + k * d.v;
        if constexpr (Persp) {
            const float q = at.q + k * d.q;
            if (q > 1e-12f) {
                u = (at.uq + k * d.uq) / q;
                v = (at.vq + k * d.vq) / q;
            }
        }
        const uint16_t texel = sw::fetch_bilinear(p.sampler, u + o, v + o);
        if (texel == 0) continue;
        if constexpr (K == Kind::ShadedTextured) {
            mr = clamp31(trunc_lane(at.c[0] + k * d.c[0]));
            mg = clamp31(trunc_lane(at.c[1] + k * d.c[1]));
            mb = clamp31(trunc_lane(at.c[2] + k * d.c[2]));
        }
        wrote |= sw::write_texel(row + x, texel, mr, mg, mb, p.raw);
    }
    return wrote;
}

template <Kind K, bool Persp, int Depth>
void raster_rows(const RasterTarget& t, const Vert in[3], const TriParams& p) {
    TriangleRows tr;
    if (!triangle_rows(t, in, tr)) return;
    const Vert& T = *tr.T;
    const Vert& M = *tr.M;
    const Vert& B = *tr.B;
    const sw::Span2D& b = tr.b;
    const int y_first = tr.y_first, y_last = tr.y_last;

    const Edge e_long = make_edge(T, B);
    const Edge e_top = make_edge(T, M);
    const Edge e_bottom = make_edge(M, B);
    const bool track_rows = sw::is_vram(t) && g_psx_vram_dirty_tracking;
    const SpanEnv& env = p.env;
    const Planes planes = make_planes<K, Persp>(T, M, B);

    // Calls span(y, row, xa, xb) for every row the triangle covers. The rows
    // above M.y run between the long edge and T->M, the rest between the
    // long edge and M->B. Edge positions advance by whole fixed-point steps,
    // which gives exactly base + step * rows for each row.
    const auto for_each_span = [&](auto&& span) {
        const auto rows = [&](int y_begin, int y_end, const Edge& e_short, int short_top) {
            // An empty part may begin far past its short edge, where that
            // edge's position does not fit 64 bits.
            if (y_begin >= y_end) return;
            int64_t fx_long = e_long.base + e_long.step * int64_t(y_begin - T.y);
            int64_t fx_short = e_short.base + e_short.step * int64_t(y_begin - short_top);
            for (int y = y_begin; y < y_end; ++y, fx_long += e_long.step, fx_short += e_short.step) {
                const int x_long = int(fx_long >> 32);
                const int x_short = int(fx_short >> 32);
                // When both edges meet, the long edge counts as the left one.
                const bool short_left = x_short < x_long;
                const int xl = short_left ? x_short : x_long;
                const int xr = short_left ? x_long : x_short;
                const int xa = std::max(xl, b.x1);
                const int xb = std::min(xr, b.x2 + 1) - 1;
                if (xa > xb) continue;
                span(y, t.pixels + size_t(y) * size_t(t.width), xa, xb);
            }
        };
        rows(y_first, std::min(M.y, y_last + 1), e_top, T.y);
        rows(std::max(M.y, y_first), y_last + 1, e_bottom, M.y);
    };

    for_each_span([&](int y, uint16_t* row, int xa, int xb) {
        bool wrote;
        if constexpr (K == Kind::Flat)
            wrote = flat_span(row, xa, xb, p.colour);
        else if constexpr (K == Kind::Gouraud)
            wrote = gouraud_span(row, xa, xb, planes.x0, plane_row<K, false>(planes, y), planes.dx);
        else if (p.bilinear)
            wrote = bilinear_span<K, Persp>(t, row, xa, xb, planes.x0, plane_row<K, Persp>(planes, y), planes.dx, p);
        else
            wrote = textured_span_for<K, Persp, Depth>(row, xa, xb, planes.x0, plane_row<K, Persp>(planes, y),
                                                       planes.dx, env);
        if (wrote && track_rows) sw::mark_row(y);
    });
}

template <Kind K, bool Persp>
void raster_depth(const RasterTarget& t, const Vert v[3], const TriParams& p) {
    switch (p.sampler.depth) {
    case 0: raster_rows<K, Persp, 0>(t, v, p); break;
    case 1: raster_rows<K, Persp, 1>(t, v, p); break;
    default: raster_rows<K, Persp, 2>(t, v, p); break;
    }
}

template <Kind K>
void raster_triangle(const RasterTarget& t, const Vert v[3], const TriParams& p) {
    if constexpr (!is_textured(K))
        raster_rows<K, false, 0>(t, v, p);
    else if (p.affine) {
        TriangleRows tr;
        if (triangle_rows(t, v, tr)) p.affine(t, tr, p.env);
    }
    else if (p.perspective)
        raster_depth<K, true>(t, v, p);
    else
        raster_depth<K, false>(t, v, p);
}

void raster_flat_triangle(const RasterTarget& t, const Vert v[3], const TriParams& p) {
    raster_triangle<Kind::Flat>(t, v, p);
}
void raster_gouraud_triangle(const RasterTarget& t, const Vert v[3], const TriParams& p) {
    raster_triangle<Kind::Gouraud>(t, v, p);
}
void raster_textured_triangle(const RasterTarget& t, const Vert v[3], const TriParams& p) {
    raster_triangle<Kind::Textured>(t, v, p);
}
void raster_shaded_textured_triangle(const RasterTarget& t, const Vert v[3], const TriParams& p) {
    raster_triangle<Kind::ShadedTextured>(t, v, p);
}

using sw::kCoordLimit;
using sw::scale_precise;

bool map_to_target(const RasterTarget& t, const Vert in[3], Vert out[3]) {
    for (int i = 0; i < 3; ++i) {
        out[i] = in[i];
        int64_t x = in[i].x, y = in[i].y;
        if (t.scale > 1) {
            if (g_precise_valid) {
                x = scale_precise(t.scale, g_precise_x16[i]);
                y = scale_precise(t.scale, g_precise_y16[i]);
            } else {
                x *= t.scale;
                y *= t.scale;
            }
        }
        if (x <= -kCoordLimit || x >= kCoordLimit || y <= -kCoordLimit || y >= kCoordLimit)
            return false;
        out[i].x = int(x);
        out[i].y = int(y);
    }
    return true;
}

bool within_limits(const Vert v[3]) {
    for (int i = 0; i < 3; ++i) {
        if (v[i].x <= -kCoordLimit || v[i].x >= kCoordLimit || v[i].y <= -kCoordLimit || v[i].y >= kCoordLimit)
            return false;
    }
    return true;
}

void draw_triangle(RasterFn raster, const Vert v[3], const TriParams& p) {
    RasterTarget targets[2];
    const int n = sw::primitive_targets(targets);
    // The VRAM target (scale 1) takes the vertices as they are.
    if (within_limits(v)) raster(targets[0], v, p);
    for (int i = 1; i < n; ++i) {
        Vert mapped[3];
        if (map_to_target(targets[i], v, mapped)) raster(targets[i], mapped, p);
    }
    RasterTarget wide;
    if (!sw::wide_target(&wide)) return;
    const int xs[3] = {v[0].x, v[1].x, v[2].x}, ys[3] = {v[0].y, v[1].y, v[2].y};
    int wx[3], wy[3];
    if (!sw::wide_triangle(xs, ys, wx, wy)) return;
    Vert mapped[3] = {v[0], v[1], v[2]};
    for (int i = 0; i < 3; ++i) {
        mapped[i].x = wx[i];
        mapped[i].y = wy[i];
    }
    raster(wide, mapped, p);
}

bool collinear(const Vert v[3]) {
    return (int64_t(v[1].x) - v[0].x) * (int64_t(v[2].y) - v[0].y) ==
           (int64_t(v[2].x) - v[0].x) * (int64_t(v[1].y) - v[0].y);
}

void end_triangle() {
    // Precise vertices and perspective weights describe one triangle only.
    g_precise_valid = 0;
    g_perspective_valid = 0;
}

Vert plain_vertex(int x, int y) {
    Vert v{};
    v.x = x;
    v.y = y;
    return v;
}

Vert colour_vertex(int x, int y, uint16_t c) {
    Vert v = plain_vertex(x, y);
    v.c[0] = float(c & 0x1F);
    v.c[1] = float((c >> 5) & 0x1F);
    v.c[2] = float((c >> 10) & 0x1F);
    return v;
}

// The table of the rows affine_table chooses, or null in a build without
// SSE2, which has no affine rows.
template <Kind K>
const AffineTable<K>* affine_rows_table() {
#if defined(__SSE2__)
    return &affine_table<K>();
#else
    return nullptr;
#endif
}

// The affine rows of a nearest-texel triangle whose env is filled in for
// this colour depth, from a table affine_rows_table gave, or null where
// affine_rows cannot draw it: a CLUT that wraps round its VRAM row
// (affine_rows reads it from clut_base), or a build without SSE2.
template <Kind K>
AffineRowsFn affine_rows_for(const SpanEnv& e, int depth, const AffineTable<K>* table) {
#if defined(__SSE2__)
    if ((e.clut_x & 0x3FF) + e.clut_cols - 1 > 0x3FF) return nullptr;
    return table->fn[depth][e.neutral][e.plain];
#else
    (void)e;
    (void)depth;
    (void)table;
    return nullptr;
#endif
}
template <Kind K>
AffineRowsFn affine_rows_for(const SpanEnv& e, int depth) {
    return affine_rows_for<K>(e, depth, affine_rows_table<K>());
}

// Fills in the texture side of a textured triangle's vertices and parameters
// (the modulation and the raw flag are set already).
template <Kind K>
void prepare_textured(Vert v[3], const int us[3], const int vs[3], TriParams& p, uint16_t clut_x,
                      uint16_t clut_y, uint16_t texpage) {
    p.perspective = g_perspective_valid != 0;
    p.bilinear = g_texture_filter != 0;
    p.sampler = sw::make_sampler(texpage, clut_x, clut_y);
    fill_run_env(p.env);
    const int depth = fill_triangle_env(p.env, texpage, clut_x, clut_y, p.mod_r, p.mod_g, p.mod_b, p.raw);
    p.affine = p.perspective || p.bilinear ? nullptr : affine_rows_for<K>(p.env, depth);
    for (int i = 0; i < 3; ++i) {
        v[i].u = float(us[i]);
        v[i].v = float(vs[i]);
        // Only perspective-correct spans read the weights.
        if (p.perspective) {
            v[i].q = g_perspective_q[i];
            v[i].uq = v[i].u * v[i].q;
            v[i].vq = v[i].v * v[i].q;
        }
    }
    if (p.bilinear) {
        const int xs[3] = {v[0].x, v[1].x, v[2].x};
        const int ys[3] = {v[0].y, v[1].y, v[2].y};
        sw_tri_uv_limits(xs, ys, us, vs);
    }
}

// What flat-textured triangles share while only the per-triangle state
// changes between them (a queue's run, or one triangle): the drawing
// environment's part of the span env, the VRAM target, and whether that is
// the only target and texels are nearest, so that a triangle can go straight
// to affine_rows.
struct TexturedRun {
    SpanEnv env;
    RasterTarget vram;
    sw::Span2D bounds; // of vram
    bool direct;
    const AffineTable<Kind::Textured>* rows; // affine_rows_table's
};

void begin_textured_run(TexturedRun& r) {
    fill_run_env(r.env);
    r.rows = affine_rows_table<Kind::Textured>();
    RasterTarget targets[2];
    const int n = sw::primitive_targets(targets);
    r.vram = targets[0];
    r.bounds = sw::target_bounds(r.vram);
    RasterTarget wide;
    r.direct = n == 1 && !g_texture_filter && !sw::wide_target(&wide);
}

// A flat-textured triangle the general way, through draw_triangle: out of
// line, so that the direct way below keeps its registers.
[[gnu::noinline]] void draw_flat_textured_generally(const int xs[3], const int ys[3], const int us[3],
                                                    const int vs[3], uint16_t clut_x, uint16_t clut_y,
                                                    uint16_t texpage) {
    Vert v[3] = {plain_vertex(xs[0], ys[0]), plain_vertex(xs[1], ys[1]), plain_vertex(xs[2], ys[2])};
    TriParams p; // every field a textured triangle reads is set here or in prepare_textured
    p.mod_r = g_mod_r;
    p.mod_g = g_mod_g;
    p.mod_b = g_mod_b;
    p.raw = g_raw_texture != 0;
    prepare_textured<Kind::Textured>(v, us, vs, p, clut_x, clut_y, texpage);
    draw_triangle(raster_textured_triangle, v, p);
}

// One flat-textured triangle with the per-triangle state as set now: what
// draw_triangle does for it, straight to affine_rows where the run allows.
// Queued: a triangle of the queue's run, which has no perspective weights.
template <bool Queued>
[[gnu::always_inline]] inline void draw_flat_textured(TexturedRun& r, const int xs[3], const int ys[3],
                                                      const int us[3], const int vs[3], uint16_t clut_x,
                                                      uint16_t clut_y, uint16_t texpage) {
    // Only what affine_rows reads of a flat-textured triangle's corners.
    Vert v[3];
    for (int i = 0; i < 3; ++i) {
        v[i].x = xs[i];
        v[i].y = ys[i];
    }
    if (collinear(v)) return;
    if (r.direct && (Queued || !g_perspective_valid)) {
        const int depth =
            fill_triangle_env(r.env, texpage, clut_x, clut_y, g_mod_r, g_mod_g, g_mod_b, g_raw_texture != 0);
        if (const AffineRowsFn rows = affine_rows_for<Kind::Textured>(r.env, depth, r.rows)) {
            for (int i = 0; i < 3; ++i) {
                v[i].u = float(us[i]);
                v[i].v = float(vs[i]);
            }
            TriangleRows tr;
            if (within_limits(v) && triangle_rows(r.bounds, v, tr)) rows(r.vram, tr, r.env);
            return;
        }
    }
    draw_flat_textured_generally(xs, ys, us, vs, clut_x, clut_y, texpage);
}

} // namespace

extern "C" {

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour) {
    gpu_draws_settle();
    const Vert v[3] = {plain_vertex(x0, y0), plain_vertex(x1, y1), plain_vertex(x2, y2)};
    TriParams p{};
    p.colour = uint16_t(colour & 0x7FFF);
    draw_triangle(raster_flat_triangle, v, p);
    end_triangle();
}

void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                              int y2, uint16_t c2) {
    gpu_draws_settle();
    const Vert v[3] = {colour_vertex(x0, y0, c0), colour_vertex(x1, y1, c1),
                       colour_vertex(x2, y2, c2)};
    TriParams p{};
    draw_triangle(raster_gouraud_triangle, v, p);
    end_triangle();
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                               uint16_t texpage) {
    gpu_draws_settle();
    TexturedRun run;
    begin_textured_run(run);
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    draw_flat_textured<false>(run, xs, ys, us, vs, clut_x, clut_y, texpage);
    end_triangle();
}

void sw_draw_queued_textured_triangles(const QueuedTexturedTriangle* queue, int count) {
    // The queue is empty while it is drawn, and nothing but the per-triangle
    // state changes between its triangles.
    TexturedRun run;
    begin_textured_run(run);
    for (int i = 0; i < count; ++i) {
        const QueuedTexturedTriangle& e = queue[i];
        g_mod_r = e.mod_r;
        g_mod_g = e.mod_g;
        g_mod_b = e.mod_b;
        g_raw_texture = e.raw_texture;
        g_semi_trans_enabled = e.semi_enabled;
        g_semi_trans_mode = e.semi_mode;
        g_psx_vram_dirty_tracking = e.dirty_tracking;
        draw_flat_textured<true>(run, e.x, e.y, e.u, e.v, e.clut_x, e.clut_y, e.texpage);
    }
    // No queued triangle has precise vertices or perspective weights: both
    // are clear from before the run to its end.
    end_triangle();
}

void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                      int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                      uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                      uint16_t texpage, int raw_texture) {
    gpu_draws_settle();
    Vert v[3] = {plain_vertex(x0, y0), plain_vertex(x1, y1), plain_vertex(x2, y2)};
    if (!collinear(v)) {
        const uint32_t cs[3] = {c0, c1, c2};
        for (int i = 0; i < 3; ++i) {
            v[i].c[0] = float((cs[i] >> 3) & 0x1F);
            v[i].c[1] = float((cs[i] >> 11) & 0x1F);
            v[i].c[2] = float((cs[i] >> 19) & 0x1F);
        }
        const int us[3] = {u0, u1, u2};
        const int vs[3] = {v0, v1, v2};
        TriParams p; // every field a textured triangle reads is set here or in prepare_textured
        // The colour modulates these per pixel; the flat modulation stays 0.
        p.mod_r = p.mod_g = p.mod_b = 0;
        p.raw = raw_texture != 0;
        prepare_textured<Kind::ShadedTextured>(v, us, vs, p, clut_x, clut_y, texpage);
        draw_triangle(raster_shaded_textured_triangle, v, p);
    }
    end_triangle();
}

} // extern "C"
