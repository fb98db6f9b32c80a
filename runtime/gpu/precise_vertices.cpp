// Precise vertices and perspective weights for the triangles the GP0 front
// end draws: before each triangle the backend gets the sub-pixel positions
// the precise-value tracker knows for its three vertex words (moved by the
// same displacement the integer vertices received), and, for a textured
// triangle, 1/z weights for perspective-correct texturing. Both first reset
// the backend's per-triangle state, so no triangle inherits another's; that
// reset, and all there is to do while precise geometry and texture
// correction are off, is inline in gpu_front_links.h.
#include <algorithm>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/gpu_front_links.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/pgxp.h"

namespace {

uint32_t vertex_source(int index)
{
    return gp0_cmd_source_addr == 0xFFFFFFFFu ? 0xFFFFFFFFu : gp0_cmd_source_addr + 4u * uint32_t(index);
}

} // namespace

extern "C" {

void prepare_precise_triangle_tracked(int i0, int i1, int i2, const int xs[3], const int ys[3])
{
    const int index[3] = {i0, i1, i2};
    int px[3], py[3];
    bool found = false;
    for (int k = 0; k < 3; ++k) {
        const uint32_t word = gp0_cmd_buf[index[k]];
        const int rx = gpu_vertex_x(word), ry = gpu_vertex_y(word);
        int depth;
        found |= pgxp_get_precise_vertex(vertex_source(index[k]), word, rx, ry, &px[k], &py[k], &depth) != 0;
        // The integer vertex has moved by the drawing offset and any
        // widescreen transform since it was decoded; the precise one moves
        // by as much.
        px[k] += int(uint32_t(xs[k] - rx) << 16);
        py[k] += int(uint32_t(ys[k] - ry) << 16);
    }
    if (!g_b->set_precise_triangle) return;
    if (!found) {
        g_b->set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
        return;
    }
    g_b->set_precise_triangle(1, px[0], py[0], px[1], py[1], px[2], py[2]);
}

void prepare_texture_triangle_corrected(int i0, int i1, int i2)
{
    if (gp0_cmd_source_addr == 0xFFFFFFFFu ||
        Corvalith::GTE::s_speculative_depth != 0 || !Corvalith::PGXP::s_enabled || !s_ram) {
        return;
    }
    const int index[3] = {i0, i1, i2};
    float q[3];
    for (int k = 0; k < 3; ++k) {
        const PGXPValue& r = s_ram[((gp0_cmd_source_addr >> 2) + uint32_t(index[k])) & 0x7FFFFu];
        const uint16_t z = uint16_t(r.z);
        if (!Corvalith::PGXP::pgxp_current(r) || r.tag != gp0_cmd_buf[index[k]] ||
            (r.flags & kPgxpValidXYZ) != kPgxpValidXYZ || z == 0) {
            return;
        }
        q[k] = 1.0f / float(z);
    }
    const float m = std::max({q[0], q[1], q[2]});
    if (m <= 0.0f) return;
    g_b->set_perspective_triangle(1, q[0] / m, q[1] / m, q[2] / m);
}

} // extern "C"
