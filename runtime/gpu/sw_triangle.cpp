// Triangle rasterisation for the software backend: flat, Gouraud, textured
// and shaded textured triangles, each drawn into VRAM and, when one exists,
// into the hi-res shadow and the selected wide surface. Coverage follows the top-left rule in 32.32 fixed
// point (left edge in, right edge and bottom row out), so the two halves of a
// quad never share or miss a pixel. Colours, texture coordinates and
// perspective weights are interpolated from the same formulas in every pass,
// so a hi-res pass samples the same texels more densely. No dithering.
// Affine textured spans run four pixels at a time in SSE2 registers with the
// scalar formulas' exact operations; a span that may draw over its own
// texture page or CLUT runs pixel by pixel, so that every texel is read after
// the writes before it.
#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/gpu/sw_raster.h"
#include "runtime/gpu/wide_surface.h"

namespace {

enum class Kind { Flat, Gouraud, Textured, ShadedTextured };

constexpr bool is_textured(Kind k) { return k == Kind::Textured || k == Kind::ShadedTextured; }

// Per-vertex input; the colour channels are 5-bit values (whole numbers for
// Gouraud, which truncates at the edges).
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

struct TriParams {
    uint16_t colour; // flat
    sw::TexSampler sampler;
    int mod_r, mod_g, mod_b;
    bool raw;
    bool perspective;
    bool bilinear;
};

// x of an edge from vertex a on row a.y + n is (base + n * step) >> 32: the
// exact edge position plus 1 - 2^-21, floored. The fraction puts an edge
// through a pixel's left corner inside that pixel.
struct Edge {
    int64_t base = 0;
    int64_t step = 0;
};

Edge make_edge(const Vert& a, const Vert& b) {
    Edge e;
    e.base = int64_t(a.x) * (int64_t{1} << 32) + int64_t{0xFFFFF800};
    const int64_t dy = int64_t(b.y) - a.y;
    const int64_t dx = int64_t(b.x) - a.x;
    if (dy > 0) {
        // The slope is rounded away from zero.
        const int64_t bias = dx < 0 ? -(dy - 1) : dx > 0 ? dy - 1 : 0;
        e.step = (dx * (int64_t{1} << 32) + bias) / dy;
    }
    return e;
}

// An edge's attributes at its first vertex, their change to its last one and
// its height: the per-row value needs only the division by the height.
struct EdgeAttrs {
    Attr base, delta;
    float h;
};

template <Kind K, bool Persp>
EdgeAttrs edge_attrs(const Vert& a, const Vert& b, float h) {
    EdgeAttrs e{};
    e.h = h;
    if constexpr (K == Kind::Gouraud || K == Kind::ShadedTextured) {
        for (int i = 0; i < 3; ++i) {
            e.base.c[i] = a.c[i];
            e.delta.c[i] = b.c[i] - a.c[i];
        }
    }
    if constexpr (is_textured(K)) {
        e.base.u = a.u;
        e.base.v = a.v;
        e.delta.u = b.u - a.u;
        e.delta.v = b.v - a.v;
        if constexpr (Persp) {
            e.base.q = a.q;
            e.base.uq = a.uq;
            e.base.vq = a.vq;
            e.delta.q = b.q - a.q;
            e.delta.uq = b.uq - a.uq;
            e.delta.vq = b.vq - a.vq;
        }
    }
    return e;
}

// The attributes n rows below the edge's first vertex.
template <Kind K, bool Persp>
Attr edge_value(const EdgeAttrs& e, int n) {
    const float t = float(n) / e.h;
    Attr r;
    if constexpr (K == Kind::Gouraud) {
        for (int i = 0; i < 3; ++i) r.c[i] = e.base.c[i] + float(int(t * e.delta.c[i]));
    } else if constexpr (K == Kind::ShadedTextured) {
        for (int i = 0; i < 3; ++i) r.c[i] = e.base.c[i] + t * e.delta.c[i];
    }
    if constexpr (is_textured(K)) {
        r.u = e.base.u + t * e.delta.u;
        r.v = e.base.v + t * e.delta.v;
        if constexpr (Persp) {
            r.q = e.base.q + t * e.delta.q;
            r.uq = e.base.uq + t * e.delta.uq;
            r.vq = e.base.vq + t * e.delta.vq;
        }
    }
    return r;
}

inline int clamp31(int c) { return c < 0 ? 0 : c > 31 ? 31 : c; }

// Spans are drawn in groups of eight pixels: first the per-pixel arithmetic
// for all eight lanes (the fraction s = (x - xl) / (xr - xl) and what follows
// from it, branch-free so the compiler vectorises it; lanes past the span's
// end are computed and ignored), then the texel fetches and writes.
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

bool gouraud_span(uint16_t* row, int xa, int xb, int xl, int xr, const Attr& al, const Attr& ar) {
    const bool semi = g_semi_trans_enabled != 0;
    const bool plain = !semi && !g_mask_check_bit;
    const uint16_t set_bit = g_mask_set_bit ? 0x8000 : 0;
    const float den = float(xr - xl);
    // Edge values are whole numbers; the span truncates s * (right - left).
    const int cl0 = int(al.c[0]), cl1 = int(al.c[1]), cl2 = int(al.c[2]);
    const float d0 = float(int(ar.c[0]) - cl0), d1 = float(int(ar.c[1]) - cl1),
                d2 = float(int(ar.c[2]) - cl2);
    uint16_t colour[kLanes];
    bool wrote = false;
    for (int x0 = xa; x0 <= xb; x0 += kLanes) {
        const int n = std::min(kLanes, xb - x0 + 1);
        const int first = x0 - xl;
        for (int k = 0; k < kLanes; ++k) {
            const float f = float(first + k) / den;
            const int r = clamp31(cl0 + int(f * d0));
            const int g = clamp31(cl1 + int(f * d1));
            const int b = clamp31(cl2 + int(f * d2));
            colour[k] = uint16_t(r | (g << 5) | (b << 10));
        }
        uint16_t* out = row + x0;
        if (plain) {
            for (int k = 0; k < n; ++k) out[k] = uint16_t(colour[k] | set_bit);
            wrote = true;
        } else {
            for (int k = 0; k < n; ++k) wrote |= sw::write_pixel(out + k, colour[k], semi);
        }
    }
    return wrote;
}

// What a textured span needs that stays the same for the whole triangle.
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
    bool vram_target;
    int page_cols, clut_cols, clut_y;
    int width; // of the target's rows
    bool may_alias; // rows_may_alias for the triangle's rows
#if defined(__SSE2__)
    // The same values in every lane, for textured_span_x4.
    __m128i v_and_u, v_or_u, v_and_v, v_or_v, v_page_x, v_page_row, v_mod[3], v_set_bit;
#endif
};

// Whether a triangle on VRAM rows y0..y1 may draw over a texel or CLUT entry
// it reads at all; when it may not, no span needs the test below.
bool rows_may_alias(const SpanEnv& e, int y0, int y1) {
    if (!e.vram_target) return false;
    const bool page_rows = ((y0 - e.page_row) & 0x1FF) < 256 || ((e.page_row - y0) & 0x1FF) <= y1 - y0;
    return page_rows || (e.clut_cols > 0 && e.clut_y >= y0 && e.clut_y <= y1);
}

// Whether writing pixels xa..xb of VRAM row y may change a texel or CLUT
// entry the triangle reads: such a span reads each texel after the writes
// before it, pixel by pixel.
bool span_reads_own_writes(const SpanEnv& e, int y, int xa, int xb) {
    if (!e.vram_target) return false;
    const auto meets = [xa, xb](int start, int count) {
        return ((xa - start) & 0x3FF) < count || ((start - xa) & 0x3FF) <= xb - xa;
    };
    if (((y - e.page_row) & 0x1FF) < 256 && meets(e.page_x, e.page_cols)) return true;
    return e.clut_cols > 0 && y == e.clut_y && meets(e.clut_x, e.clut_cols);
}

SpanEnv span_env(const RasterTarget& t, const TriParams& p) {
    const sw::TexSampler& s = p.sampler;
    SpanEnv e;
    e.vram_target = sw::is_vram(t);
    e.width = t.width;
    e.may_alias = e.vram_target;
    e.page_cols = 64 << s.depth;
    e.clut_cols = s.depth == 0 ? 16 : s.depth == 1 ? 256 : 0;
    e.clut_y = int((s.clut_row - s.vram) / kVramWidth);
    e.vram = s.vram;
    e.clut_row = s.clut_row;
    e.page_x = s.page_x;
    e.page_row = s.page_row;
    e.clut_x = s.clut_x;
    e.and_u = s.and_u;
    e.or_u = s.or_u;
    e.and_v = s.and_v;
    e.or_v = s.or_v;
    e.mod_r = p.mod_r;
    e.mod_g = p.mod_g;
    e.mod_b = p.mod_b;
    // Shaded textured triangles leave the flat modulation 0: only raw makes
    // them neutral.
    e.neutral = p.raw || (p.mod_r == 16 && p.mod_g == 16 && p.mod_b == 16);
    e.plain = !g_mask_check_bit && !g_semi_trans_enabled;
    e.set_bit = g_mask_set_bit ? 0x8000 : 0;
#if defined(__SSE2__)
    e.v_and_u = _mm_set1_epi32(e.and_u);
    e.v_or_u = _mm_set1_epi32(e.or_u);
    e.v_and_v = _mm_set1_epi32(e.and_v);
    e.v_or_v = _mm_set1_epi32(e.or_v);
    e.v_page_x = _mm_set1_epi32(e.page_x);
    e.v_page_row = _mm_set1_epi32(e.page_row);
    e.v_mod[0] = _mm_set1_epi16(int16_t(e.mod_r));
    e.v_mod[1] = _mm_set1_epi16(int16_t(e.mod_g));
    e.v_mod[2] = _mm_set1_epi16(int16_t(e.mod_b));
    e.v_set_bit = _mm_set1_epi16(int16_t(e.set_bit));
#endif
    return e;
}

// Nearest-fetch textured span for one colour depth, pixel by pixel: each
// texel is read after the writes before it, which matters when a triangle
// draws over its own texture page or CLUT. Shaded textured spans take their
// modulation from the interpolated colour and never see perspective
// correction; plain ones use the triangle's modulation.
template <Kind K, bool Persp, int Depth, bool Neutral, bool Plain>
inline bool textured_span(uint16_t* row, int xa, int xb, int xl, int xr, const Attr& al,
                          const Attr& ar, const SpanEnv& e) {
    constexpr bool kShaded = K == Kind::ShadedTextured;
    const float den = float(xr - xl);
    const float du = ar.u - al.u, dv = ar.v - al.v;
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
        const float f = float(x - xl) / den;
        float u = al.u + f * du;
        float v = al.v + f * dv;
        int iu, iv;
        if constexpr (Persp) {
            const float q = al.q + f * (ar.q - al.q);
            if (q > 1e-12f) {
                u = (al.uq + f * (ar.uq - al.uq)) / q;
                v = (al.vq + f * (ar.vq - al.vq)) / q;
            }
            iu = sw::trunc_to_int(u) & 0xFF;
            iv = sw::trunc_to_int(v) & 0xFF;
        } else {
            iu = int(u) & 0xFF;
            iv = int(v) & 0xFF;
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
            c = sw::modulate_rows(t, sw::kModulated.v[clamp31(int(al.c[0] + f * (ar.c[0] - al.c[0])))],
                                  sw::kModulated.v[clamp31(int(al.c[1] + f * (ar.c[1] - al.c[1])))],
                                  sw::kModulated.v[clamp31(int(al.c[2] + f * (ar.c[2] - al.c[2])))]);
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

#if defined(__SSE2__)
// The same span four pixels at a time (affine texturing only): the texture
// coordinates, texel addresses and modulations of four lanes in SSE2
// registers with the scalar code's exact operations (no fused multiply-add,
// the same division), the texel reads one by one, then the modulation and
// the writes. A lane past the span's end is computed and never used. Only
// for spans that cannot overwrite their own texels: all four texels are read
// before any of the four pixels is written.
template <Kind K, int Depth, bool Neutral, bool Plain>
inline bool textured_span_x4(uint16_t* row, int xa, int xb, int xl, int xr, const Attr& al,
                             const Attr& ar, const SpanEnv& e) {
    constexpr bool kShaded = K == Kind::ShadedTextured;
    const __m128 den = _mm_set1_ps(float(xr - xl));
    const __m128 u0 = _mm_set1_ps(al.u), du = _mm_set1_ps(ar.u - al.u);
    const __m128 v0 = _mm_set1_ps(al.v), dv = _mm_set1_ps(ar.v - al.v);
    __m128 c0[3], dc[3];
    for (int i = 0; i < 3; ++i) {
        c0[i] = _mm_set1_ps(al.c[i]);
        dc[i] = _mm_set1_ps(ar.c[i] - al.c[i]);
    }
    const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i lanes16 = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    const __m128i byte = _mm_set1_epi32(0xFF);
    const __m128i and_u = e.v_and_u, or_u = e.v_or_u, and_v = e.v_and_v, or_v = e.v_or_v;
    const __m128i page_x = e.v_page_x, page_row = e.v_page_row;
    const __m128i row_mask = _mm_set1_epi32(0x1FF), col_mask = _mm_set1_epi32(0x3FF);
    const __m128i five = _mm_set1_epi16(0x1F), top = _mm_set1_epi16(int16_t(0x8000u));
    const __m128i set_bit = e.v_set_bit;
    const __m128i zero = _mm_setzero_si128();
    __m128i mod[3] = {e.v_mod[0], e.v_mod[1], e.v_mod[2]};
    alignas(16) int32_t addr[4], shift[4];
    alignas(16) uint16_t texel[8] = {}, colour[8];
    const uint16_t* const vram_words = e.vram;
    const uint16_t* const clut = e.clut_row;
    const int clut_x = e.clut_x;
    bool wrote = false;
    for (int x0 = xa; x0 <= xb; x0 += 4) {
        const int n = std::min(4, xb - x0 + 1);
        const __m128 f = _mm_div_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x0 - xl), lanes)), den);
        __m128i iu = _mm_and_si128(_mm_cvttps_epi32(_mm_add_ps(u0, _mm_mul_ps(f, du))), byte);
        __m128i iv = _mm_and_si128(_mm_cvttps_epi32(_mm_add_ps(v0, _mm_mul_ps(f, dv))), byte);
        iu = _mm_or_si128(_mm_and_si128(iu, and_u), or_u);
        iv = _mm_or_si128(_mm_and_si128(iv, and_v), or_v);
        const __m128i row_base = _mm_slli_epi32(_mm_and_si128(_mm_add_epi32(page_row, iv), row_mask), 10);
        if constexpr (Depth == 2) {
            _mm_store_si128(reinterpret_cast<__m128i*>(addr),
                            _mm_add_epi32(row_base, _mm_and_si128(_mm_add_epi32(page_x, iu), col_mask)));
        } else {
            constexpr int kPerWord = Depth == 1 ? 1 : 2; // log2 of texels per VRAM word
            const __m128i col = _mm_and_si128(_mm_add_epi32(page_x, _mm_srli_epi32(iu, kPerWord)), col_mask);
            _mm_store_si128(reinterpret_cast<__m128i*>(addr), _mm_add_epi32(row_base, col));
            const __m128i sub = _mm_and_si128(iu, _mm_set1_epi32((1 << kPerWord) - 1));
            _mm_store_si128(reinterpret_cast<__m128i*>(shift), _mm_slli_epi32(sub, 4 - kPerWord));
        }
        // All four lanes are read: their addresses lie inside VRAM whether
        // or not the span covers them.
        const auto fetch = [&](int k) -> int16_t {
            const uint16_t w = vram_words[addr[k]];
            if constexpr (Depth == 2) {
                return int16_t(w);
            } else {
                const int index = (w >> shift[k]) & (Depth == 1 ? 0xFF : 0xF);
                return int16_t(clut[(clut_x + index) & 0x3FF]);
            }
        };
        const __m128i t = _mm_setr_epi16(fetch(0), fetch(1), fetch(2), fetch(3), 0, 0, 0, 0);
        __m128i c;
        if constexpr (Neutral) {
            c = _mm_or_si128(t, set_bit);
        } else {
            if constexpr (kShaded) {
                // int(c0 + f * dc), clamped to 0..31, in 16-bit lanes.
                for (int i = 0; i < 3; ++i) {
                    const __m128i m = _mm_cvttps_epi32(_mm_add_ps(c0[i], _mm_mul_ps(f, dc[i])));
                    mod[i] = _mm_max_epi16(_mm_min_epi16(_mm_packs_epi32(m, m), five), zero);
                }
            }
            const __m128i r = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(t, five), mod[0]), 4), five);
            const __m128i g = _mm_min_epi16(
                _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(t, 5), five), mod[1]), 4), five);
            const __m128i b = _mm_min_epi16(
                _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(t, 10), five), mod[2]), 4), five);
            c = _mm_or_si128(_mm_or_si128(r, _mm_slli_epi16(g, 5)), _mm_slli_epi16(b, 10));
            if constexpr (Plain) c = _mm_or_si128(c, _mm_or_si128(_mm_and_si128(t, top), set_bit));
        }
        uint16_t* out = row + x0;
        // Lanes the span covers whose texel is not transparent.
        const __m128i drawn = _mm_andnot_si128(_mm_cmpeq_epi16(t, zero), _mm_cmplt_epi16(lanes16, _mm_set1_epi16(int16_t(n))));
        const int drawn_bits = _mm_movemask_epi8(drawn) & 0xFF;
        if (drawn_bits == 0) continue;
        if constexpr (Plain) {
            wrote = true;
            if (x0 + 4 <= e.width) {
                // Lanes not drawn get their own pixels back.
                const __m128i old = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(out));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                                 _mm_or_si128(_mm_and_si128(drawn, c), _mm_andnot_si128(drawn, old)));
                continue;
            }
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(colour), c);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(texel), t);
        for (int k = 0; k < n; ++k) {
            if (texel[k] == 0) continue;
            if constexpr (Plain) {
                out[k] = colour[k];
            } else {
                // A pixel the mask check keeps is not a write.
                wrote |= sw::write_texel_colour(out + k, uint16_t(colour[k] & 0x7FFF), texel[k]);
            }
        }
    }
    return wrote;
}
#endif

template <Kind K, bool Persp, int Depth>
bool textured_span_for(uint16_t* row, int y, int xa, int xb, int xl, int xr, const Attr& al,
                       const Attr& ar, const SpanEnv& e) {
#if defined(__SSE2__)
    if (!Persp && !(e.may_alias && span_reads_own_writes(e, y, xa, xb))) {
        if (e.plain) {
            return e.neutral ? textured_span_x4<K, Depth, true, true>(row, xa, xb, xl, xr, al, ar, e)
                             : textured_span_x4<K, Depth, false, true>(row, xa, xb, xl, xr, al, ar, e);
        }
        return e.neutral ? textured_span_x4<K, Depth, true, false>(row, xa, xb, xl, xr, al, ar, e)
                         : textured_span_x4<K, Depth, false, false>(row, xa, xb, xl, xr, al, ar, e);
    }
#else
    (void)y;
#endif
    if (e.plain) {
        return e.neutral ? textured_span<K, Persp, Depth, true, true>(row, xa, xb, xl, xr, al, ar, e)
                         : textured_span<K, Persp, Depth, false, true>(row, xa, xb, xl, xr, al, ar, e);
    }
    return e.neutral ? textured_span<K, Persp, Depth, true, false>(row, xa, xb, xl, xr, al, ar, e)
                     : textured_span<K, Persp, Depth, false, false>(row, xa, xb, xl, xr, al, ar, e);
}

// Bilinear textured span: the filtered fetch dominates, so no staging.
template <Kind K, bool Persp>
bool bilinear_span(const RasterTarget& t, uint16_t* row, int xa, int xb, int xl, int xr,
                   const Attr& al, const Attr& ar, const TriParams& p) {
    const float o = sw::bilinear_offset(t.scale);
    const float den = float(xr - xl);
    int mr = p.mod_r, mg = p.mod_g, mb = p.mod_b;
    bool wrote = false;
    for (int x = xa; x <= xb; ++x) {
        const float f = float(x - xl) / den;
        float u = al.u + f * (ar.u - al.u);
        float v = al.v + f * (ar.v - al.v);
        if constexpr (Persp) {
            const float q = al.q + f * (ar.q - al.q);
            if (q > 1e-12f) {
                u = (al.uq + f * (ar.uq - al.uq)) / q;
                v = (al.vq + f * (ar.vq - al.vq)) / q;
            }
        }
        const uint16_t texel = sw::fetch_bilinear(p.sampler, u + o, v + o);
        if (texel == 0) continue;
        if constexpr (K == Kind::ShadedTextured) {
            mr = clamp31(int(al.c[0] + f * (ar.c[0] - al.c[0])));
            mg = clamp31(int(al.c[1] + f * (ar.c[1] - al.c[1])));
            mb = clamp31(int(al.c[2] + f * (ar.c[2] - al.c[2])));
        }
        wrote |= sw::write_texel(row + x, texel, mr, mg, mb, p.raw);
    }
    return wrote;
}

template <Kind K, bool Persp, int Depth>
void raster_rows(const RasterTarget& t, const Vert in[3], const TriParams& p) {
    // Sort by y, carrying the attributes along; equal rows may land in either
    // order without changing coverage or values.
    const Vert* v[3] = {&in[0], &in[1], &in[2]};
    if (v[1]->y < v[0]->y) std::swap(v[0], v[1]);
    if (v[2]->y < v[1]->y) std::swap(v[1], v[2]);
    if (v[1]->y < v[0]->y) std::swap(v[0], v[1]);
    const Vert& T = *v[0];
    const Vert& M = *v[1];
    const Vert& B = *v[2];
    const int H = B.y - T.y;
    if (H <= 0) return;

    const sw::Span2D b = sw::target_bounds(t);
    const int y_first = std::max(T.y, b.y1);
    const int y_last = std::min(B.y - 1, b.y2);
    if (y_first > y_last || b.x1 > b.x2) return;

    const Edge e_long = make_edge(T, B);
    const Edge e_top = make_edge(T, M);
    const Edge e_bottom = make_edge(M, B);
    const bool track_rows = sw::is_vram(t) && g_psx_vram_dirty_tracking;
    SpanEnv env = span_env(t, p);
    const EdgeAttrs a_long_edge = edge_attrs<K, Persp>(T, B, float(H));
    const EdgeAttrs a_top_edge = edge_attrs<K, Persp>(T, M, float(M.y - T.y));
    const EdgeAttrs a_bottom_edge = edge_attrs<K, Persp>(M, B, float(std::max(B.y - M.y, 1)));

    if constexpr (is_textured(K)) env.may_alias = rows_may_alias(env, y_first, y_last);

    // Calls span(y, row, xa, xb, xl, xr, al, ar) for every row the triangle
    // covers. The rows above M.y run between the long edge and T->M, the
    // rest between the long edge and M->B. Edge positions advance by whole
    // fixed-point steps, which gives exactly base + step * rows for each row.
    const auto for_each_span = [&](auto&& span) {
        const auto rows = [&](int y_begin, int y_end, const Edge& e_short, const EdgeAttrs& a_short_edge,
                              int short_top) {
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
                uint16_t* row = t.pixels + size_t(y) * size_t(t.width);
                if constexpr (K == Kind::Flat) {
                    span(y, row, xa, xb, xl, xr, Attr{}, Attr{});
                } else {
                    const Attr a_long = edge_value<K, Persp>(a_long_edge, y - T.y);
                    const Attr a_short = edge_value<K, Persp>(a_short_edge, y - short_top);
                    span(y, row, xa, xb, xl, xr, short_left ? a_short : a_long, short_left ? a_long : a_short);
                }
            }
        };
        rows(y_first, std::min(M.y, y_last + 1), e_top, a_top_edge, T.y);
        rows(std::max(M.y, y_first), y_last + 1, e_bottom, a_bottom_edge, M.y);
    };

    for_each_span([&](int y, uint16_t* row, int xa, int xb, int xl, int xr, const Attr& al, const Attr& ar) {
        bool wrote;
        if constexpr (K == Kind::Flat)
            wrote = flat_span(row, xa, xb, p.colour);
        else if constexpr (K == Kind::Gouraud)
            wrote = gouraud_span(row, xa, xb, xl, xr, al, ar);
        else if (p.bilinear)
            wrote = bilinear_span<K, Persp>(t, row, xa, xb, xl, xr, al, ar, p);
        else
            wrote = textured_span_for<K, Persp, Depth>(row, y, xa, xb, xl, xr, al, ar, env);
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

using RasterFn = void (*)(const RasterTarget&, const Vert[3], const TriParams&);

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

void draw_triangle(RasterFn raster, const Vert v[3], const TriParams& p) {
    RasterTarget targets[2];
    const int n = sw::primitive_targets(targets);
    for (int i = 0; i < n; ++i) {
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

// Fills in the texture side of a textured triangle's vertices and parameters.
void prepare_textured(Vert v[3], const int us[3], const int vs[3], TriParams& p, uint16_t clut_x,
                      uint16_t clut_y, uint16_t texpage) {
    p.perspective = g_perspective_valid != 0;
    p.bilinear = g_texture_filter != 0;
    p.sampler = sw::make_sampler(texpage, clut_x, clut_y);
    for (int i = 0; i < 3; ++i) {
        v[i].u = float(us[i]);
        v[i].v = float(vs[i]);
        v[i].q = p.perspective ? g_perspective_q[i] : 1.0f;
        v[i].uq = v[i].u * v[i].q;
        v[i].vq = v[i].v * v[i].q;
    }
    if (p.bilinear) {
        const int xs[3] = {v[0].x, v[1].x, v[2].x};
        const int ys[3] = {v[0].y, v[1].y, v[2].y};
        sw_tri_uv_limits(xs, ys, us, vs);
    }
}

} // namespace

extern "C" {

void sw_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour) {
    const Vert v[3] = {plain_vertex(x0, y0), plain_vertex(x1, y1), plain_vertex(x2, y2)};
    TriParams p{};
    p.colour = uint16_t(colour & 0x7FFF);
    draw_triangle(raster_flat_triangle, v, p);
    end_triangle();
}

void sw_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2,
                              int y2, uint16_t c2) {
    const Vert v[3] = {colour_vertex(x0, y0, c0), colour_vertex(x1, y1, c1),
                       colour_vertex(x2, y2, c2)};
    TriParams p{};
    draw_triangle(raster_gouraud_triangle, v, p);
    end_triangle();
}

void sw_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1,
                               int x2, int y2, int u2, int v2, uint16_t clut_x, uint16_t clut_y,
                               uint16_t texpage) {
    Vert v[3] = {plain_vertex(x0, y0), plain_vertex(x1, y1), plain_vertex(x2, y2)};
    if (!collinear(v)) {
        const int us[3] = {u0, u1, u2};
        const int vs[3] = {v0, v1, v2};
        TriParams p{};
        prepare_textured(v, us, vs, p, clut_x, clut_y, texpage);
        p.mod_r = g_mod_r;
        p.mod_g = g_mod_g;
        p.mod_b = g_mod_b;
        p.raw = g_raw_texture != 0;
        draw_triangle(raster_textured_triangle, v, p);
    }
    end_triangle();
}

void sw_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1,
                                      int u1, int v1, uint32_t c1, int x2, int y2, int u2, int v2,
                                      uint32_t c2, uint16_t clut_x, uint16_t clut_y,
                                      uint16_t texpage, int raw_texture) {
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
        TriParams p{};
        prepare_textured(v, us, vs, p, clut_x, clut_y, texpage);
        p.raw = raw_texture != 0;
        draw_triangle(raster_shaded_textured_triangle, v, p);
    }
    end_triangle();
}

} // extern "C"
