// Triangles as the software rasteriser draws them, worked out per fragment
// from the corners every vertex of a triangle carries (hw::Corners): a row
// runs between the whole-pixel x where the long and the short edge cross it,
// and a pixel's values are the planes through the corners' values taken at
// the pixel. The float operations are the rasteriser's, one for one and
// never fused (EXACT is `precise` where the language has it), so that values
// landing on whole numbers truncate alike. Corners are on the target's pixel
// grid; pix is the fragment's pixel on it.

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

// A pixel in its triangle: the corners in the rasteriser's row order (T, M,
// B, and their indices into the triangle's three) and the pixel.
struct TriPlace {
    ivec2 T, M, B;
    ivec3 order;
    ivec2 pix;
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
    t.T = T;
    t.M = M;
    t.B = B;
    t.order = ivec3(i0, i1, i2);
    t.pix = pix;
    if (pix.y < T.y || pix.y >= B.y) return false;
    // Rows above M run between the long edge and T->M, the rest between the
    // long edge and M->B; where both edges meet, the long one is the left.
    bool upper = pix.y < M.y;
    ivec2 s0 = upper ? T : M, s1 = upper ? M : B;
    int x_long = edge_x(T, B, pix.y - T.y), x_short = edge_x(s0, s1, pix.y - s0.y);
    int xl = min(x_short, x_long), xr = max(x_short, x_long);
    return pix.x >= xl && pix.x < xr;
}

// The plane through the corners' values c (in the triangle's order) at the
// pixel, as the rasteriser's make_planes and plane_row give it: from the
// corner with the least y and then the least x, the gradients' numerators
// over twice the signed area.
float plane_at(TriPlace t, float c[3])
{
    float ct = c[t.order.x], cm = c[t.order.y], cb = c[t.order.z];
    bool m_ref = t.M.y == t.T.y && t.M.x < t.T.x;
    ivec2 r = m_ref ? t.M : t.T;
    float cr = m_ref ? cm : ct;
    EXACT float x1 = float(t.M.x - t.T.x);
    EXACT float y1 = float(t.M.y - t.T.y);
    EXACT float x2 = float(t.B.x - t.T.x);
    EXACT float y2 = float(t.B.y - t.T.y);
    EXACT float area = x1 * y2 - x2 * y1;
    if (area == 0.0) return cr;
    EXACT float d1 = cm - ct;
    EXACT float d2 = cb - ct;
    EXACT float gx = (d1 * y2 - d2 * y1) / area;
    EXACT float gy = (d2 * x1 - d1 * x2) / area;
    EXACT float row = cr + gy * float(t.pix.y - r.y);
    EXACT float value = row + gx * float(t.pix.x - r.x);
    return value;
}

// One field of the corners' words (hw::Corners::uvc) at the pixel.
float field_at(TriPlace t, uvec3 uvc, int shift, uint bits)
{
    float c[3] = float[3](corner_field(uvc.x, shift, bits), corner_field(uvc.y, shift, bits),
                          corner_field(uvc.z, shift, bits));
    return plane_at(t, c);
}

// A colour plane cut to a whole 5-bit step, held to -1..32 before the cut as
// the rasteriser holds it.
int colour_step(float c) { return clamp(int(clamp(c, -1.0, 32.0)), 0, 31); }

// The 5-bit colour of a Gouraud triangle's pixel.
ivec3 gouraud_colour(TriPlace t, uvec3 uvc)
{
    ivec3 rgb;
    for (int ch = 0; ch < 3; ++ch) rgb[ch] = colour_step(field_at(t, uvc, 16 + 5 * ch, 31u));
    return rgb;
}

// The modulation of a shaded textured triangle's pixel.
ivec3 shaded_modulation(TriPlace t, uvec3 uvc)
{
    ivec3 m;
    for (int ch = 0; ch < 3; ++ch) m[ch] = colour_step(field_at(t, uvc, 16 + 5 * ch, 31u));
    return m;
}

// The texture coordinates of a pixel before the fetch cuts them; with
// perspective weights q, u * q and v * q over q where q is positive.
vec2 tri_uv(TriPlace t, uvec3 uvc, vec3 q, bool perspective)
{
    vec2 uv = vec2(field_at(t, uvc, 0, 255u), field_at(t, uvc, 8, 255u));
    if (!perspective) return uv;
    float w[3] = float[3](q.x, q.y, q.z);
    float u[3] = float[3](corner_field(uvc.x, 0, 255u), corner_field(uvc.y, 0, 255u), corner_field(uvc.z, 0, 255u));
    float v[3] = float[3](corner_field(uvc.x, 8, 255u), corner_field(uvc.y, 8, 255u), corner_field(uvc.z, 8, 255u));
    EXACT float uq[3] = float[3](u[0] * w[0], u[1] * w[1], u[2] * w[2]);
    EXACT float vq[3] = float[3](v[0] * w[0], v[1] * w[1], v[2] * w[2]);
    float qq = plane_at(t, w);
    if (!(qq > 1e-12)) return uv;
    EXACT float pu = plane_at(t, uq) / qq;
    EXACT float pv = plane_at(t, vq) / qq;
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
