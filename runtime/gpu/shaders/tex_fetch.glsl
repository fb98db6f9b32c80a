// Texel addressing shared by the OpenGL and Vulkan textured draws; the same
// rules as the software rasteriser's texel_fetch and texel_fetch_bilinear.
// Needs VRAM_TEX (a usampler2D over the raw halfwords), TWIN (the texture
// window: mask x, mask y, offset x, offset y in 8-texel units) and
// tri_raster.glsl before it.

uint vram_at(int x, int y) { return texelFetch(VRAM_TEX, ivec2(x & 1023, y & 511), 0).r; }

// page: first VRAM column and row of the page; clut: CLUT column and row;
// depth 0 4-bit, 1 8-bit, 2 15-bit.
uint texel_at(int u, int v, ivec2 page, ivec2 clut, int depth)
{
    u &= 255;
    v &= 255;
    if (TWIN.x != 0 || TWIN.y != 0) {
        u = (u & ~(TWIN.x * 8)) | ((TWIN.z & TWIN.x) * 8);
        v = (v & ~(TWIN.y * 8)) | ((TWIN.w & TWIN.y) * 8);
    }
    int row = (page.y + v) & 511;
    if (depth >= 2) return vram_at(page.x + u, row);
    uint index;
    if (depth == 1) {
        index = (vram_at(page.x + (u >> 1), row) >> uint((u & 1) * 8)) & 0xFFu;
    } else {
        index = (vram_at(page.x + (u >> 2), row) >> uint((u & 3) * 4)) & 0xFu;
    }
    return vram_at(clut.x + int(index), clut.y);
}

int clamp_lim(int c, int lo, int hi) { return c < lo ? lo : min(c, hi); }

// Weights in 1/256 texel; transparent neighbours weigh nothing; lim is the
// primitive's texel range (u min, v min, u max, v max), used without a window.
uint texel_bilinear(float u, float v, ivec2 page, ivec2 clut, int depth, ivec4 lim)
{
    float flu = floor(u), flv = floor(v);
    int fu = int((u - flu) * 256.0), fv = int((v - flv) * 256.0);
    int du = fu < 128 ? 128 - fu : fu - 128;
    int dv = fv < 128 ? 128 - fv : fv - 128;
    int iu = int(flu), iv = int(flv);
    int u0 = iu & 255, v0 = iv & 255;
    int u1 = (fu < 128 ? iu - 1 : iu + 1) & 255;
    int v1 = (fv < 128 ? iv - 1 : iv + 1) & 255;
    if (TWIN.x == 0 && TWIN.y == 0) {
        u0 = clamp_lim(u0, lim.x, lim.z);
        u1 = clamp_lim(u1, lim.x, lim.z);
        v0 = clamp_lim(v0, lim.y, lim.w);
        v1 = clamp_lim(v1, lim.y, lim.w);
    }
    uint t00 = texel_at(u0, v0, page, clut, depth);
    if (t00 == 0u) return 0u;
    uint ta = texel_at(u1, v0, page, clut, depth);
    uint tb = texel_at(u0, v1, page, clut, depth);
    uint tc = texel_at(u1, v1, page, clut, depth);
    int w00 = (256 - du) * (256 - dv);
    int wa = ta == 0u ? 0 : du * (256 - dv);
    int wb = tb == 0u ? 0 : (256 - du) * dv;
    int wc = tc == 0u ? 0 : du * dv;
    int n = w00 + wa + wb + wc;
    uint outv = 0u;
    for (int shift = 0; shift < 15; shift += 5) {
        int c = w00 * int((t00 >> uint(shift)) & 31u) + wa * int((ta >> uint(shift)) & 31u) +
                wb * int((tb >> uint(shift)) & 31u) + wc * int((tc >> uint(shift)) & 31u);
        outv |= uint(c / n) << uint(shift);
    }
    int semi = ((t00 & 0x8000u) != 0u ? w00 : 0) + ((ta & 0x8000u) != 0u ? wa : 0) +
               ((tb & 0x8000u) != 0u ? wb : 0) + ((tc & 0x8000u) != 0u ? wc : 0);
    if (2 * semi >= n) outv |= 0x8000u;
    return outv;
}

// The texel of a rectangle's fragment: uv at the pixel's corner, as the
// rasteriser samples it; nearest or bilinear with the rasteriser's offset for
// scale. corner is the interpolated uv moved back by half a pixel.
uint rect_texel(vec2 corner, float scale, int filter_mode, ivec2 page, ivec2 clut, int depth, ivec4 lim)
{
    if (filter_mode != 0) {
        float o = scale > 0.0 ? 0.5 / scale - 0.015625 : 0.484375;
        return texel_bilinear(corner.x + o, corner.y + o, page, clut, depth, lim);
    }
    // The rasteriser rounds each step down to a texel edge, forwards and
    // backwards alike (flipped and mirrored sprites), as a polygon samples.
    // A hair beyond the corner lands exact edges on their own texel.
    const float hair = 0.00390625;
    return texel_at(int(floor(corner.x + hair)), int(floor(corner.y + hair)), page, clut, depth);
}

// float to int toward zero, with values beyond the int range (degenerate
// perspective weights) taken as 0, as the rasteriser takes them.
int trunc_int(float f) { return (f > -2147483520.0 && f < 2147483520.0) ? int(f) : 0; }

// The texel at a triangle pixel's texture coordinates (tri_uv), fetched as
// the rasteriser fetches it: nearest cuts them toward zero, bilinear adds
// the offset for scale.
uint triangle_texel(vec2 uv, float scale, int filter_mode, ivec2 page, ivec2 clut, int depth, ivec4 lim)
{
    if (filter_mode != 0) {
        float o = scale > 0.0 ? 0.5 / scale - 0.015625 : 0.484375;
        EXACT float u = uv.x + o;
        EXACT float v = uv.y + o;
        return texel_bilinear(u, v, page, clut, depth, lim);
    }
    return texel_at(trunc_int(uv.x), trunc_int(uv.y), page, clut, depth);
}

// The texel of a textured fragment and, for a shaded triangle, its
// modulation; false when the rasteriser leaves a triangle's pixel out. uv is
// the interpolated one (rectangles), pix the fragment's place on the target's
// pixel grid and kind, xy, uvc and q the triangle's (hw::TexVertex).
bool fragment_texel(vec2 uv, vec2 pix, int kind, uvec3 xy, uvec3 uvc, vec3 q, float scale, int filter_mode,
                    ivec2 page, ivec2 clut, int depth, ivec4 lim, inout vec3 modulation, out uint texel)
{
    vec2 du = dFdx(uv), dv = dFdy(uv);
    vec2 corner = uv - 0.5 * (du + dv);
    texel = 0u;
    if (kind == 0) {
        // A rectangle's u runs along its rows and v down its columns.
        texel = rect_texel(corner, scale, filter_mode, page, clut, depth, lim);
        return true;
    }
    TriPlace p;
    if (!tri_place(ivec2(floor(pix)), xy, p)) return false;
    texel = triangle_texel(tri_uv(p, uvc, q, (kind & 2) != 0), scale, filter_mode, page, clut, depth, lim);
    if ((kind & 4) != 0) modulation = vec3(shaded_modulation(p, uvc));
    return true;
}

// Colour of a texel after modulation (16 leaves a channel alone), in 5-bit
// units; raw texels keep their colour.
vec3 texel_colour(uint t, vec3 modulation, bool raw)
{
    vec3 c = vec3(float(t & 31u), float((t >> 5u) & 31u), float((t >> 10u) & 31u));
    if (raw) return c;
    // Shaded textured primitives interpolate the modulation; the rasteriser
    // truncates it to whole 5-bit steps before use.
    vec3 m = floor(modulation + 0.001);
    return min(floor(c * m / 16.0), vec3(31.0));
}
