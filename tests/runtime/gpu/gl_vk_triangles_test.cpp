// Random triangles through each hardware backend against the software
// backend, the reference: flat, Gouraud, textured (4-, 8- and 15-bit pages,
// raw and modulated) and shaded textured triangles from a fixed seed, some
// with precise vertices and textured ones with perspective weights, with
// nearest and bilinear texels, at scales 1 and 2. Each triangle has a cell of
// its own, and every triangle sets the mask bit, so coverage is the mask bit
// in the software image and the stencil on the card. The card must cover the
// same pixels, with flat colours and texels equal and Gouraud colours within
// one 5-bit step.
#include <algorithm>
#include <cstdio>

#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/sw_raster.h"
#include "tests/runtime/gpu/gl_vk_fixture.h"

namespace hwtest {
namespace {

constexpr int kCell = 64;
constexpr int kCellsX = 12, kCellsY = 8; // columns 768 on hold the textures
constexpr int kAreaW = kCell * kCellsX, kAreaH = kCell * kCellsY;
constexpr uint16_t kPage15 = 12 | 2 << 7;       // x 768, 15-bit
constexpr uint16_t kPage4 = 12 | 0x10;          // x 768, y 256, 4-bit
constexpr uint16_t kPage8 = 14 | 0x10 | 1 << 7; // x 896, y 256, 8-bit
constexpr uint16_t kClutX = 768, kClutY = 511;

enum Kind { kFlat, kGouraud, kRaw15, kModulated4, kModulated8, kShaded15, kKinds };
const char* const kKindNames[kKinds] = {"flat", "Gouraud", "raw 15-bit", "modulated 4-bit", "modulated 8-bit",
                                        "shaded 15-bit"};

struct Triangle {
    Kind kind;
    int x[3], y[3], u[3], v[3];
    uint32_t colour[3]; // 24-bit
    bool precise;
    int x16[3], y16[3]; // precise vertices: within half a pixel of x, y
    bool perspective;
    float q[3];
};

// One triangle per cell, its corners a pixel clear of the cell's edges so
// that precise ones stay inside it at scale 2. Half of the textured ones map
// about one texel to a pixel, the rest stretch or squeeze the texture freely.
std::vector<Triangle> random_triangles(uint32_t seed)
{
    std::mt19937 rng(seed);
    auto pick = [&rng](int n) { return int(rng() % uint32_t(n)); };
    std::vector<Triangle> out;
    for (int cy = 0; cy < kCellsY; ++cy) {
        for (int cx = 0; cx < kCellsX; ++cx) {
            Triangle t{};
            t.kind = Kind(pick(kKinds));
            const bool one_to_one = pick(2) == 0;
            t.precise = pick(3) == 0;
            t.perspective = t.kind >= kRaw15 && pick(3) == 0;
            const int u0 = pick(192), v0 = pick(192);
            for (int k = 0; k < 3; ++k) {
                const int dx = 1 + pick(kCell - 2), dy = 1 + pick(kCell - 2);
                t.x[k] = cx * kCell + dx;
                t.y[k] = cy * kCell + dy;
                t.x16[k] = t.x[k] * 65536 + pick(65535) - 32767;
                t.y16[k] = t.y[k] * 65536 + pick(65535) - 32767;
                t.u[k] = one_to_one ? std::min(255, u0 + dx) : pick(256);
                t.v[k] = one_to_one ? std::min(255, v0 + dy) : pick(256);
                t.colour[k] = rng() & 0xFFFFFFu;
                t.q[k] = 0.25f + float(pick(1000)) / 250.0f;
            }
            out.push_back(t);
        }
    }
    return out;
}

uint16_t colour15(uint32_t c) { return uint16_t((c >> 3 & 0x1F) | (c >> 11 & 0x1F) << 5 | (c >> 19 & 0x1F) << 10); }

// Through the backend's table, as the front end hands triangles over.
void draw(const Triangle& t)
{
    const GPUBackend& b = *g_b;
    if (t.precise) b.set_precise_triangle(1, t.x16[0], t.y16[0], t.x16[1], t.y16[1], t.x16[2], t.y16[2]);
    if (t.perspective) b.set_perspective_triangle(1, t.q[0], t.q[1], t.q[2]);
    const uint32_t* c = t.colour;
    switch (t.kind) {
    case kFlat: b.draw_flat_triangle(t.x[0], t.y[0], t.x[1], t.y[1], t.x[2], t.y[2], colour15(c[0])); break;
    case kGouraud:
        b.draw_gouraud_triangle(t.x[0], t.y[0], colour15(c[0]), t.x[1], t.y[1], colour15(c[1]), t.x[2], t.y[2],
                                colour15(c[2]));
        break;
    case kRaw15:
    case kModulated4:
    case kModulated8:
        b.set_color_modulation(int(c[0] & 0xFF), int(c[0] >> 8 & 0xFF), int(c[0] >> 16 & 0xFF), t.kind == kRaw15);
        b.draw_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], t.x[1], t.y[1], t.u[1], t.v[1], t.x[2], t.y[2],
                                 t.u[2], t.v[2], kClutX, kClutY,
                                 t.kind == kRaw15 ? kPage15 : t.kind == kModulated4 ? kPage4 : kPage8);
        break;
    case kShaded15:
        b.draw_shaded_textured_triangle(t.x[0], t.y[0], t.u[0], t.v[0], c[0], t.x[1], t.y[1], t.u[1], t.v[1], c[1],
                                        t.x[2], t.y[2], t.u[2], t.v[2], c[2], kClutX, kClutY, kPage15, 0);
        break;
    case kKinds: break;
    }
}

class HwTriangles : public HwBackend {
protected:
    // VRAM cleared, the texture columns filled with texels that are neither
    // transparent nor flagged, the whole drawing area and the mask-set bit.
    void prepare(uint32_t seed, int filter)
    {
        std::vector<uint16_t> clear(size_t(kVramWidth) * kVramHeight, 0);
        g_b->vram_transfer_in(0, 0, kVramWidth, kVramHeight, clear.data());
        std::vector<uint16_t> texels = noise(size_t(kVramWidth - kAreaW) * kVramHeight, seed);
        for (uint16_t& p : texels) p = uint16_t(p & 0x7FFF ? p & 0x7FFF : 1);
        g_b->vram_transfer_in(kAreaW, 0, kVramWidth - kAreaW, kVramHeight, texels.data());
        gp0(0xE3000000u);
        gp0(0xE4000000u | (511u << 10) | 1023u);
        gp0(0xE5000000u);
        gp0(0xE6000001u);
        g_b->set_texture_filter(filter);
    }

    // The software backend's image of the cells at `scale`: VRAM at 1x, its
    // hi-res shadow above.
    std::vector<uint16_t> software_image(const std::vector<Triangle>& tris, int scale, uint32_t seed, int filter)
    {
        EXPECT_EQ(gpu_select_renderer("software"), 1);
        gpu_write_gp1(0x00000000u);
        g_b->set_scale(scale);
        prepare(seed, filter);
        for (const Triangle& t : tris) draw(t);
        gpu_draws_settle();
        std::vector<uint16_t> out(size_t(kAreaW) * scale * kAreaH * scale);
        const uint16_t* src = scale == 1 ? gpu_vram() : g_hr;
        const int pitch = scale == 1 ? kVramWidth : g_hr_w;
        for (int j = 0; j < kAreaH * scale; ++j)
            std::memcpy(&out[size_t(j) * kAreaW * scale], src + size_t(j) * pitch, sizeof(uint16_t) * kAreaW * scale);
        // Back to the card under test, VRAM and card level again.
        EXPECT_EQ(gpu_select_renderer(t().name), 1);
        gpu_write_gp1(0x00000000u);
        g_b->set_scale(scale);
        t().reset();
        return out;
    }
};

// Pixels of one kind of triangle that the card covers and the software
// backend does not, or the other way round, and covered ones whose colours
// are further apart than the kind allows; with the first of them.
struct Tally {
    int pixels = 0, coverage = 0, colour = 0;
    std::string first;
};

void count(Tally& t, const Triangle& tri, int x, int y, uint16_t want, uint32_t card, uint8_t stencil)
{
    const bool covered = (want & 0x8000) != 0, card_covered = (stencil & 1) != 0;
    int steps = 0;
    for (int ch = 0; ch < 3; ++ch)
        steps = std::max(steps, std::abs(int((want >> (5 * ch)) & 0x1F) - int((card >> (8 * ch + 3)) & 0x1F)));
    const bool bad_cover = covered != card_covered, bad_colour = covered && steps > (tri.kind == kGouraud ? 1 : 0);
    t.pixels += covered;
    t.coverage += bad_cover;
    t.colour += bad_colour;
    if ((bad_cover || bad_colour) && t.first.empty()) {
        char msg[256];
        std::snprintf(msg, sizeof msg,
                      "first at (%d,%d): software %04x, card %06x stencil %d; triangle (%d,%d) (%d,%d) (%d,%d), "
                      "uv (%d,%d) (%d,%d) (%d,%d)%s%s",
                      x, y, want, card & 0xFFFFFF, stencil & 1, tri.x[0], tri.y[0], tri.x[1], tri.y[1], tri.x[2],
                      tri.y[2], tri.u[0], tri.v[0], tri.u[1], tri.v[1], tri.u[2], tri.v[2],
                      tri.precise ? ", precise" : "", tri.perspective ? ", perspective" : "");
        t.first = msg;
    }
}

TEST_P(HwTriangles, random_triangles_cover_what_the_software_backend_covers_in_its_colours)
{
    for (int scale : {1, 2}) {
        for (uint32_t round = 0; round < 3; ++round) {
            const uint32_t seed = 100u * uint32_t(scale) + round;
            const int filter = round == 2 ? 1 : 0;
            SCOPED_TRACE("scale " + std::to_string(scale) + ", seed " + std::to_string(seed) +
                         (filter ? ", bilinear" : ", nearest"));
            const std::vector<Triangle> tris = random_triangles(seed);
            const std::vector<uint16_t> want = software_image(tris, scale, seed, filter);
            prepare(seed, filter);
            for (const Triangle& tri : tris) draw(tri);
            const int w = kAreaW * scale, h = kAreaH * scale;
            std::vector<uint32_t> rgba(size_t(w) * h);
            std::vector<uint8_t> stencil(rgba.size());
            t().read(0, 0, kAreaW, kAreaH, rgba.data(), stencil.data());
            Tally tally[kKinds];
            for (int j = 0; j < h; ++j) {
                for (int i = 0; i < w; ++i) {
                    const Triangle& tri = tris[size_t(j / scale / kCell) * kCellsX + size_t(i / scale / kCell)];
                    const size_t at = size_t(j) * w + i;
                    count(tally[tri.kind], tri, i, j, want[at], rgba[at], stencil[at]);
                }
            }
            for (int k = 0; k < kKinds; ++k) {
                const Tally& t = tally[k];
                EXPECT_EQ(t.coverage, 0) << kKindNames[k] << " pixels covered by one side only (of " << t.pixels
                                         << " the software backend covers); " << t.first;
                EXPECT_EQ(t.colour, 0) << kKindNames[k] << " pixels whose colours differ (of " << t.pixels << "); "
                                       << t.first;
            }
        }
    }
}

const HwTarget* const kTargets[] = {&kGlTarget, &kVkTarget};
INSTANTIATE_TEST_SUITE_P(Backends, HwTriangles, ::testing::ValuesIn(kTargets), target_name);

} // namespace
} // namespace hwtest
