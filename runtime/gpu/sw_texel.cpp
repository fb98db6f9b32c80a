// Texel addressing for the software backend: the nearest fetch through the
// texture page, colour depth, CLUT and texture window; the bilinear filter
// with its texel limits; and the textured pixel rule. Texels always come from
// the 1x VRAM, whatever target the pixel goes to.
#include <cmath>

#include "runtime/gpu/sw_raster.h"

namespace sw {

namespace {

struct Axis {
    int main, neighbour; // texel coordinates, & 0xFF
    int dist;            // weight of the neighbour in 1/256, 0..128
};

Axis split_axis(float c) {
    const float fl = std::floor(c);
    const int f = trunc_to_int((c - fl) * 256.0f);
    const int base = trunc_to_int(fl);
    Axis a;
    a.main = base & 0xFF;
    if (f < 128) {
        a.dist = 128 - f;
        a.neighbour = (base - 1) & 0xFF;
    } else {
        a.dist = f - 128;
        a.neighbour = (base + 1) & 0xFF;
    }
    return a;
}

int clamp_limit(int c, int lo, int hi) { return c < lo ? lo : (c < hi ? c : hi); }

// The limits of one axis from the primitive's texel range: a range that
// leaves its 256-texel block gives no useful bound.
void set_axis_limits(int axis, int lo, int hi) {
    if ((hi ^ lo) >= 256) {
        g_uv_lim[axis] = 0;
        g_uv_lim[axis + 2] = 255;
    } else {
        g_uv_lim[axis] = lo & 0xFF;
        g_uv_lim[axis + 2] = hi & 0xFF;
    }
}

} // namespace

uint16_t fetch_bilinear(const TexSampler& s, float u, float v) {
    Axis au = split_axis(u);
    Axis av = split_axis(v);
    if (!g_tw_mask_x && !g_tw_mask_y) {
        au.main = clamp_limit(au.main, g_uv_lim[0], g_uv_lim[2]);
        au.neighbour = clamp_limit(au.neighbour, g_uv_lim[0], g_uv_lim[2]);
        av.main = clamp_limit(av.main, g_uv_lim[1], g_uv_lim[3]);
        av.neighbour = clamp_limit(av.neighbour, g_uv_lim[1], g_uv_lim[3]);
    }
    const uint16_t t00 = s.fetch(au.main, av.main);
    if (t00 == 0) return 0;
    const uint16_t ta = s.fetch(au.neighbour, av.main);
    const uint16_t tb = s.fetch(au.main, av.neighbour);
    const uint16_t tc = s.fetch(au.neighbour, av.neighbour);
    const int du = au.dist, dv = av.dist;
    const int w00 = (256 - du) * (256 - dv);
    // Transparent neighbours do not bleed into the sample.
    const int wa = ta ? du * (256 - dv) : 0;
    const int wb = tb ? (256 - du) * dv : 0;
    const int wc = tc ? du * dv : 0;
    const int n = w00 + wa + wb + wc;
    int out = 0;
    for (int shift = 0; shift < 15; shift += 5) {
        const int sum = w00 * ((t00 >> shift) & 0x1F) + wa * ((ta >> shift) & 0x1F) +
                        wb * ((tb >> shift) & 0x1F) + wc * ((tc >> shift) & 0x1F);
        out |= (sum / n) << shift;
    }
    const int semi = (t00 & 0x8000 ? w00 : 0) + (ta & 0x8000 ? wa : 0) + (tb & 0x8000 ? wb : 0) +
                     (tc & 0x8000 ? wc : 0);
    if (2 * semi >= n) out |= 0x8000;
    return uint16_t(out);
}

void set_uv_limits(int u_lo, int u_hi, int v_lo, int v_hi) {
    set_axis_limits(0, u_lo, u_hi);
    set_axis_limits(1, v_lo, v_hi);
}

} // namespace sw

extern "C" {

uint16_t texel_fetch(int u, int v, uint16_t texpage, uint16_t clut_x, uint16_t clut_y) {
    return sw::make_sampler(texpage, clut_x, clut_y).fetch(u & 0xFF, v & 0xFF);
}

uint16_t texel_fetch_bilinear(uint16_t texpage, uint16_t clut_x, uint16_t clut_y, float u,
                              float v) {
    return sw::fetch_bilinear(sw::make_sampler(texpage, clut_x, clut_y), u, v);
}

void put_textured(const RasterTarget* t, int x, int y, uint16_t texel, int mod_r, int mod_g,
                  int mod_b, int raw) {
    if (!t || texel == 0) return;
    if (x < 0 || x >= t->width || y < 0 || y >= t->height) return;
    if (x < t->clip_x1 || x > t->clip_x2 || y < t->clip_y1 || y > t->clip_y2) return;
    uint16_t* p = t->pixels + size_t(y) * size_t(t->width) + size_t(x);
    if (sw::write_texel(p, texel, mod_r, mod_g, mod_b, raw != 0) && sw::is_vram(*t))
        sw::mark_row(y);
}

void sw_tri_uv_limits(const int xs[3], const int ys[3], const int us[3], const int vs[3]) {
    const int64_t area = (int64_t(xs[1]) - xs[0]) * (int64_t(ys[2]) - ys[0]) -
                         (int64_t(xs[2]) - xs[0]) * (int64_t(ys[1]) - ys[0]);
    int lo[2], hi[2];
    for (int axis = 0; axis < 2; ++axis) {
        const int* c = axis == 0 ? us : vs;
        // g is the gradient's sign when the coordinate changes along exactly
        // one screen axis; the far end of such a range is never sampled.
        int64_t g = 0;
        if (area != 0) {
            const int64_t gx = int64_t(c[0]) * (int64_t(ys[1]) - ys[2]) +
                               int64_t(c[1]) * (int64_t(ys[2]) - ys[0]) +
                               int64_t(c[2]) * (int64_t(ys[0]) - ys[1]);
            const int64_t gy = int64_t(c[0]) * (int64_t(xs[2]) - xs[1]) +
                               int64_t(c[1]) * (int64_t(xs[0]) - xs[2]) +
                               int64_t(c[2]) * (int64_t(xs[1]) - xs[0]);
            if (gx == 0)
                g = gy;
            else if (gy == 0)
                g = gx;
            if (area < 0) g = -g;
        }
        int l = c[0], h = c[0];
        for (int i = 1; i < 3; ++i) {
            if (c[i] < l) l = c[i];
            if (c[i] > h) h = c[i];
        }
        if (g > 0 && h > l) h -= 1;
        if (g < 0 && h > l) l += 1;
        lo[axis] = l;
        hi[axis] = h;
    }
    sw::set_uv_limits(lo[0], hi[0], lo[1], hi[1]);
}

} // extern "C"
