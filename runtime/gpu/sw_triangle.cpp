// Triangle rasterisation for the software backend: flat, Gouraud, textured
// and shaded textured triangles, each drawn into VRAM and, when one exists,
// into the hi-res shadow. Coverage follows the top-left rule in 32.32 fixed
// point (left edge in, right edge and bottom row out), so the two halves of a
// quad never share or miss a pixel. Colours, texture coordinates and
// perspective weights are interpolated from the same formulas in every pass,
// so a hi-res pass samples the same texels more densely. No dithering.
#include <algorithm>

#include "runtime/gpu/sw_raster.h"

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
    sw::TexSampler sampler;
    bool neutral; // modulation leaves texels unchanged
    bool plain;   // no mask check, no blending
    uint16_t set_bit;
};

SpanEnv span_env(const TriParams& p) {
    SpanEnv e;
    e.sampler = p.sampler;
    e.neutral = p.raw || (p.mod_r == 16 && p.mod_g == 16 && p.mod_b == 16);
    e.plain = !g_mask_check_bit && !g_semi_trans_enabled;
    e.set_bit = g_mask_set_bit ? 0x8000 : 0;
    return e;
}

// Nearest-fetch textured span for one colour depth. Shaded textured spans
// take their modulation from the interpolated colour and never see
// perspective correction; plain ones use the global modulation.
template <Kind K, bool Persp, int Depth>
inline bool textured_span(uint16_t* row, int xa, int xb, int xl, int xr, const Attr& al,
                          const Attr& ar, const TriParams& p, const SpanEnv& e) {
    constexpr bool kShaded = K == Kind::ShadedTextured;
    int iu[kLanes], iv[kLanes];
    int mr[kLanes], mg[kLanes], mb[kLanes];
    const float den = float(xr - xl);
    const float du = ar.u - al.u, dv = ar.v - al.v;
    // Local copies stay in registers across the pixel writes.
    const sw::TexSampler sampler = e.sampler;
    const bool neutral = e.neutral, plain = e.plain;
    const uint16_t set_bit = e.set_bit;
    bool wrote = false;
    for (int x0 = xa; x0 <= xb; x0 += kLanes) {
        const int n = std::min(kLanes, xb - x0 + 1);
        const int first = x0 - xl;
        for (int k = 0; k < kLanes; ++k) {
            const float f = float(first + k) / den;
            float u = al.u + f * du;
            float v = al.v + f * dv;
            if constexpr (Persp) {
                const float q = al.q + f * (ar.q - al.q);
                if (q > 1e-12f) {
                    u = (al.uq + f * (ar.uq - al.uq)) / q;
                    v = (al.vq + f * (ar.vq - al.vq)) / q;
                }
                iu[k] = sw::trunc_to_int(u) & 0xFF;
                iv[k] = sw::trunc_to_int(v) & 0xFF;
            } else {
                iu[k] = int(u) & 0xFF;
                iv[k] = int(v) & 0xFF;
            }
            if constexpr (kShaded) {
                mr[k] = clamp31(int(al.c[0] + f * (ar.c[0] - al.c[0])));
                mg[k] = clamp31(int(al.c[1] + f * (ar.c[1] - al.c[1])));
                mb[k] = clamp31(int(al.c[2] + f * (ar.c[2] - al.c[2])));
            }
        }
        uint16_t* out = row + x0;
        if (!kShaded && plain && neutral) {
            // The common case: texels land unchanged.
            for (int k = 0; k < n; ++k) {
                const uint16_t texel = sampler.fetch_depth<Depth>(iu[k], iv[k]);
                if (texel == 0) continue;
                out[k] = uint16_t(texel | set_bit);
                wrote = true;
            }
            continue;
        }
        for (int k = 0; k < n; ++k) {
            const uint16_t texel = sampler.fetch_depth<Depth>(iu[k], iv[k]);
            if (texel == 0) continue;
            if constexpr (kShaded) {
                wrote |= sw::write_texel(out + k, texel, mr[k], mg[k], mb[k], p.raw);
            } else if (plain) {
                const uint16_t c = neutral ? texel
                                           : sw::modulate(texel, p.mod_r, p.mod_g, p.mod_b);
                out[k] = uint16_t(c | (texel & 0x8000) | set_bit);
                wrote = true;
            } else {
                wrote |= sw::write_texel(out + k, texel, p.mod_r, p.mod_g, p.mod_b, neutral);
            }
        }
    }
    return wrote;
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
    const SpanEnv env = span_env(p);
    const EdgeAttrs a_long_edge = edge_attrs<K, Persp>(T, B, float(H));
    const EdgeAttrs a_top_edge = edge_attrs<K, Persp>(T, M, float(M.y - T.y));
    const EdgeAttrs a_bottom_edge = edge_attrs<K, Persp>(M, B, float(std::max(B.y - M.y, 1)));

    // Edge positions advance by whole fixed-point steps, which gives exactly
    // base + step * rows for each row.
    int64_t fx_long = e_long.base + e_long.step * int64_t(y_first - T.y);
    int64_t fx_short = y_first < M.y ? e_top.base + e_top.step * int64_t(y_first - T.y)
                                     : e_bottom.base + e_bottom.step * int64_t(y_first - M.y);
    for (int y = y_first; y <= y_last; ++y, fx_long += e_long.step) {
        const bool upper = y < M.y;
        if (y == M.y) fx_short = e_bottom.base;
        const int x_long = int(fx_long >> 32);
        const int x_short = int(fx_short >> 32);
        fx_short += upper ? e_top.step : e_bottom.step;
        // When both edges meet, the long edge counts as the left one.
        const bool short_left = x_short < x_long;
        const int xl = short_left ? x_short : x_long;
        const int xr = short_left ? x_long : x_short;
        const int xa = std::max(xl, b.x1);
        const int xb = std::min(xr, b.x2 + 1) - 1;
        if (xa > xb) continue;

        uint16_t* row = t.pixels + size_t(y) * size_t(t.width);
        bool wrote;
        if constexpr (K == Kind::Flat) {
            wrote = flat_span(row, xa, xb, p.colour);
        } else {
            const Attr a_long = edge_value<K, Persp>(a_long_edge, y - T.y);
            const Attr a_short = upper ? edge_value<K, Persp>(a_top_edge, y - T.y)
                                       : edge_value<K, Persp>(a_bottom_edge, y - M.y);
            const Attr& al = short_left ? a_short : a_long;
            const Attr& ar = short_left ? a_long : a_short;
            if constexpr (K == Kind::Gouraud)
                wrote = gouraud_span(row, xa, xb, xl, xr, al, ar);
            else if (p.bilinear)
                wrote = bilinear_span<K, Persp>(t, row, xa, xb, xl, xr, al, ar, p);
            else
                wrote = textured_span<K, Persp, Depth>(row, xa, xb, xl, xr, al, ar, p, env);
        }
        if (wrote && track_rows) sw::mark_row(y);
    }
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

// Rounds s * p / 65536 to the nearest integer, halves away from zero.
int64_t scale_precise(int s, int p16) {
    const int64_t v = int64_t(s) * p16;
    return v >= 0 ? (v + 0x8000) >> 16 : -((0x8000 - v) >> 16);
}

// Coordinates far beyond anything the front end sends are refused, so that
// the 32.32 edge arithmetic cannot overflow.
constexpr int64_t kCoordLimit = int64_t{1} << 24;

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
