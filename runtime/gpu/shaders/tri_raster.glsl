// Triangles as the software rasteriser draws them, worked out per fragment
// from the corners every vertex of a triangle carries (hw::Corners): a row
// runs between the whole-pixel x where the long and the short edge cross it,
// each edge's values are taken where it crosses the row, and a pixel's values
// lie between the two in proportion to its place in the span. The float
// operations are the rasteriser's, one for one and never fused (EXACT is
// `precise` where the language has it), so that values landing on whole
// numbers truncate alike. Corners are on the target's pixel grid; pix is the
// fragment's pixel on it.

ivec2 corner_xy(uint w) { return ivec2(int(w << 16u) >> 16, int(w) >> 16); }

float corner_field(uint w, int shift, uint bits) { return float((w >> uint(shift)) & bits); }

// x where the edge from a to b crosses row a.y + n: the rasteriser's 32.32
// step, started 2^-21 short of the next whole pixel, comes to the exact
// crossing rounded up.
int edge_x(ivec2 a, ivec2 b, int n)
{
    int dy = b.y - a.y;
    if (dy <= 0) return a.x;
    int dx = b.x - a.x;
    int num = n * abs(dx);
    int q = num / dy;
    if (dx > 0 && q * dy != num) q += 1;
    return dx < 0 ? a.x - q : a.x + q;
}

// A pixel's place in its triangle: the corners (indices into the triangle's
// three) of the edge on its left and of the one on its right, where each
// crosses the pixel's row (0 at the edge's first corner, 1 at its last), and
// where the pixel lies between them.
struct TriPlace {
    ivec2 left, right;
    float tl, tr;
    float f;
};

// False when the rasteriser leaves the pixel out (left edge in, right edge
// and bottom row out).
bool tri_place(ivec2 pix, uvec3 xy, out TriPlace t)
{
    ivec2 p[3] = ivec2[3](corner_xy(xy.x), corner_xy(xy.y), corner_xy(xy.z));
    // The rasteriser's sort by row, ties and all.
    int i0 = 0, i1 = 1, i2 = 2, k;
    if (p[i1].y < p[i0].y) { k = i0; i0 = i1; i1 = k; }
    if (p[i2].y < p[i1].y) { k = i1; i1 = i2; i2 = k; }
    if (p[i1].y < p[i0].y) { k = i0; i0 = i1; i1 = k; }
    ivec2 T = p[i0], M = p[i1], B = p[i2];
    t.left = t.right = ivec2(0);
    t.tl = t.tr = t.f = 0.0;
    if (pix.y < T.y || pix.y >= B.y) return false;
    // Rows above M run between the long edge and T->M, the rest between the
    // long edge and M->B; where both edges meet, the long one is the left.
    bool upper = pix.y < M.y;
    ivec2 s0 = upper ? T : M, s1 = upper ? M : B;
    int n_long = pix.y - T.y, n_short = pix.y - s0.y;
    int x_long = edge_x(T, B, n_long), x_short = edge_x(s0, s1, n_short);
    bool short_left = x_short < x_long;
    int xl = short_left ? x_short : x_long, xr = short_left ? x_long : x_short;
    if (pix.x < xl || pix.x >= xr) return false;
    EXACT float t_long = float(n_long) / float(B.y - T.y);
    EXACT float t_short = float(n_short) / float(upper ? M.y - T.y : max(B.y - M.y, 1));
    ivec2 e_long = ivec2(i0, i2), e_short = upper ? ivec2(i0, i1) : ivec2(i1, i2);
    t.left = short_left ? e_short : e_long;
    t.right = short_left ? e_long : e_short;
    t.tl = short_left ? t_short : t_long;
    t.tr = short_left ? t_long : t_short;
    EXACT float f = float(pix.x - xl) / float(xr - xl);
    t.f = f;
    return true;
}

// a + t * (b - a): an edge's value where it crosses the row, and a span's
// value at a pixel.
float lerp_exact(float a, float b, float t)
{
    EXACT float d = b - a;
    EXACT float r = a + t * d;
    return r;
}

// One field of the corners' words (hw::Corners::uvc) along the pixel's two
// edges: x on the left edge, y on the right.
vec2 edge_fields(TriPlace t, uvec3 uvc, int shift, uint bits)
{
    float c[3] = float[3](corner_field(uvc.x, shift, bits), corner_field(uvc.y, shift, bits),
                          corner_field(uvc.z, shift, bits));
    return vec2(lerp_exact(c[t.left.x], c[t.left.y], t.tl), lerp_exact(c[t.right.x], c[t.right.y], t.tr));
}

// The 5-bit colour of a Gouraud triangle's pixel: each edge's value cut to
// whole steps, then the span's step cut.
ivec3 gouraud_colour(TriPlace t, uvec3 uvc)
{
    ivec3 rgb;
    for (int ch = 0; ch < 3; ++ch) {
        int shift = 16 + 5 * ch;
        float c[3] = float[3](corner_field(uvc.x, shift, 31u), corner_field(uvc.y, shift, 31u),
                              corner_field(uvc.z, shift, 31u));
        EXACT float dl = c[t.left.y] - c[t.left.x];
        EXACT float sl = t.tl * dl;
        EXACT float dr = c[t.right.y] - c[t.right.x];
        EXACT float sr = t.tr * dr;
        int cl = int(c[t.left.x]) + int(sl), cr = int(c[t.right.x]) + int(sr);
        EXACT float d = float(cr - cl);
        EXACT float s = t.f * d;
        rgb[ch] = clamp(cl + int(s), 0, 31);
    }
    return rgb;
}

// The modulation of a shaded textured triangle's pixel: the colours in
// float along the edges and the span, cut once.
ivec3 shaded_modulation(TriPlace t, uvec3 uvc)
{
    ivec3 m;
    for (int ch = 0; ch < 3; ++ch) {
        vec2 e = edge_fields(t, uvc, 16 + 5 * ch, 31u);
        m[ch] = clamp(int(lerp_exact(e.x, e.y, t.f)), 0, 31);
    }
    return m;
}

// The texture coordinates of a pixel before the fetch cuts them; with
// perspective weights q, u * q and v * q over q where q is positive.
vec2 tri_uv(TriPlace t, uvec3 uvc, vec3 q, bool perspective)
{
    vec2 eu = edge_fields(t, uvc, 0, 255u), ev = edge_fields(t, uvc, 8, 255u);
    vec2 uv = vec2(lerp_exact(eu.x, eu.y, t.f), lerp_exact(ev.x, ev.y, t.f));
    if (!perspective) return uv;
    float w[3] = float[3](q.x, q.y, q.z);
    float u[3] = float[3](corner_field(uvc.x, 0, 255u), corner_field(uvc.y, 0, 255u), corner_field(uvc.z, 0, 255u));
    float v[3] = float[3](corner_field(uvc.x, 8, 255u), corner_field(uvc.y, 8, 255u), corner_field(uvc.z, 8, 255u));
    EXACT float uq[3] = float[3](u[0] * w[0], u[1] * w[1], u[2] * w[2]);
    EXACT float vq[3] = float[3](v[0] * w[0], v[1] * w[1], v[2] * w[2]);
    float ql = lerp_exact(w[t.left.x], w[t.left.y], t.tl), qr = lerp_exact(w[t.right.x], w[t.right.y], t.tr);
    float qq = lerp_exact(ql, qr, t.f);
    if (!(qq > 1e-12)) return uv;
    float uql = lerp_exact(uq[t.left.x], uq[t.left.y], t.tl), uqr = lerp_exact(uq[t.right.x], uq[t.right.y], t.tr);
    float vql = lerp_exact(vq[t.left.x], vq[t.left.y], t.tl), vqr = lerp_exact(vq[t.right.x], vq[t.right.y], t.tr);
    EXACT float pu = lerp_exact(uql, uqr, t.f) / qq;
    EXACT float pv = lerp_exact(vql, vqr, t.f) / qq;
    return vec2(pu, pv);
}

// A flat or shaded fragment's colour: a Gouraud triangle's (gouraud not 0)
// worked out from its corners, else the interpolated one as it is; false
// when the rasteriser leaves a Gouraud triangle's pixel out.
bool geo_colour(vec2 pix, uint gouraud, uvec3 xy, uvec3 uvc, inout vec4 colour)
{
    if (gouraud == 0u) return true;
    TriPlace p;
    if (!tri_place(ivec2(floor(pix)), xy, p)) return false;
    colour.rgb = vec3(gouraud_colour(p, uvc)) * (8.0 / 255.0);
    return true;
}
