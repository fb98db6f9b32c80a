// Sequences of GP0 commands through each hardware backend whose batches must
// end up as the software rasteriser draws them, at scales 1 and 2: texture
// windows, 15-bit direct texels with bit 15, semi-transparency under the
// mask bits, a CLUT changed between batched sprites by an upload, a fill, a
// copy and a primitive, VRAM copies out of, into and over what batches draw,
// and drawing areas changed between batches.
#include <functional>

#include "tests/runtime/gpu/gl_vk_fixture.h"

namespace hwtest {
namespace {

const HwTarget* const kTargets[] = {&kGlTarget, &kVkTarget};

constexpr uint32_t kPage4 = 8;              // x 512, 4-bit
constexpr uint32_t kPage8 = 9 | 1u << 7;    // x 576, 8-bit
constexpr uint32_t kPage15 = 10 | 2u << 7;  // x 640, 15-bit
constexpr int kClutY = 480;

uint32_t clut_word(int x, int y) { return uint32_t(y) << 6 | uint32_t(x / 16); }

class HwParity : public HwBackend {
protected:
    // Textures every case draws from: a 4-bit and an 8-bit page over one
    // CLUT row (entry 0 transparent, every fourth entry flagged), a 15-bit
    // page of noise with transparent, flagged and flagged-black texels, and
    // a background whose pixels carry the mask bit in stripes.
    void textures()
    {
        std::vector<uint16_t> clut(256);
        for (int i = 0; i < 256; ++i) clut[i] = uint16_t((i * 5 & 31) | (31 - (i & 31)) << 5 | (i * 3 & 31) << 10);
        for (int i = 0; i < 256; i += 4) clut[i] |= 0x8000;
        clut[0] = 0;
        clut[1] = 0x8000;
        upload(0, kClutY, 256, 1, clut);
        upload(512, 0, 64, 256, noise(64 * 256, 41));
        upload(576, 0, 64, 256, noise(64 * 256, 42));
        std::vector<uint16_t> direct = noise(64 * 256, 43);
        for (size_t i = 0; i < direct.size(); i += 7) direct[i] = 0;
        for (size_t i = 3; i < direct.size(); i += 11) direct[i] = 0x8000;
        upload(640, 0, 64, 256, direct);
        std::vector<uint16_t> bg = noise(256 * 256, 44);
        for (size_t i = 0; i < bg.size(); ++i) bg[i] = uint16_t((bg[i] & 0x7FFF) | ((i / 3) % 2 ? 0x8000 : 0));
        upload(0, 0, 256, 256, bg);
    }

    void expect_level(const char* what, int x, int y, int w, int h, int slack = 0)
    {
        std::string first;
        EXPECT_EQ(mismatches(x, y, w, h, slack, &first), 0) << what << ": " << first;
    }
};

struct Case {
    const char* what;
    std::function<void()> draw;
};

void gp0w(uint32_t w) { gpu_write_gp0(w); }
void gp0l(std::initializer_list<uint32_t> ws)
{
    for (uint32_t w : ws) gpu_write_gp0(w);
}
void sprite(uint32_t op, int x, int y, int u, int v, int clut_x, int w, int h)
{
    gp0l({op, vertex(x, y), clut_word(clut_x, kClutY) << 16 | uint32_t(v) << 8 | uint32_t(u),
          uint32_t(h) << 16 | uint32_t(w)});
}

TEST_P(HwParity, sprites_under_windows_mask_bits_and_blend_modes_agree_with_the_software_backend)
{
    for (int scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        g_b->set_scale(scale);
        textures();
        const Case cases[] = {
            {"texture window on a 4-bit and a 15-bit sprite",
             [] {
                 gp0w(0xE2000000u | 3u | 2u << 5 | 1u << 10 | 1u << 15);
                 gp0w(0xE1000000u | kPage4);
                 sprite(0x65808080u, 0, 0, 5, 9, 0, 64, 32);
                 gp0w(0xE2000000u | 0x1Fu | 7u << 10);
                 gp0w(0xE1000000u | kPage15);
                 sprite(0x65808080u, 64, 0, 0, 0, 0, 64, 32);
                 gp0w(0xE2000000u);
             }},
            {"15-bit texels with bit 15, semi-transparent modes 0-3",
             [] {
                 for (uint32_t m = 0; m < 4; ++m) {
                     gp0w(0xE1000000u | kPage15 | m << 5);
                     sprite(0x66808080u, int(m) * 32, 0, int(m) * 13, 20, 0, 32, 32);
                 }
             }},
            {"mask set and check with semi-transparent 4-bit and 8-bit sprites",
             [] {
                 for (uint32_t m = 0; m < 4; ++m) {
                     gp0w(0xE6000000u | (m & 1 ? 1u : 0u) | 2u);
                     gp0w(0xE1000000u | (m & 2 ? kPage8 : kPage4) | m << 5);
                     sprite(0x66808080u, int(m) * 32, 0, int(m) * 11, 3, 0, 32, 32);
                 }
                 gp0w(0xE6000000u);
             }},
            {"mask set, no check, semi-transparent and opaque 15-bit sprites",
             [] {
                 gp0w(0xE6000001u);
                 for (uint32_t m = 0; m < 4; ++m) {
                     gp0w(0xE1000000u | kPage15 | m << 5);
                     sprite(0x66808080u, int(m) * 32, 0, int(m) * 7, 40, 0, 32, 32);
                 }
                 sprite(0x64406080u, 0, 32, 3, 3, 0, 64, 16);
                 gp0w(0xE6000000u);
             }},
            {"mask check with flat semi-transparent rectangles, lines and triangles",
             [scale] {
                 gp0w(0xE6000002u);
                 for (uint32_t m = 0; m < 4; ++m) {
                     gp0w(0xE1000000u | m << 5);
                     gp0l({0x62000000u | 0x80F040u, vertex(int(m) * 32, 0), (16u << 16) | 32u});
                     gp0l({0x42F0F0F0u, vertex(int(m) * 32, 20), vertex(int(m) * 32 + 30, 28)});
                     // Above 1x a triangle's edges are finer than VRAM's pixels.
                     if (scale == 1)
                         gp0l({0x3200F000u, vertex(int(m) * 32, 30), 0x0000F0u, vertex(int(m) * 32 + 31, 30),
                               0xF00000u, vertex(int(m) * 32, 62)});
                 }
                 gp0w(0xE6000000u);
             }},
            {"a CLUT uploaded, filled, copied and drawn on between batched sprites",
             [] {
                 gp0w(0xE1000000u | kPage4);
                 sprite(0x65808080u, 0, 0, 0, 0, 0, 32, 16);
                 std::vector<uint16_t> other(16);
                 for (int i = 0; i < 16; ++i) other[i] = uint16_t(0x7C00 | i);
                 upload(0, kClutY, 16, 1, other);
                 sprite(0x65808080u, 32, 0, 0, 0, 0, 32, 16);
                 gp0l({0x020000F8u, vertex(0, kClutY), (1u << 16) | 16u}); // fill over it
                 sprite(0x65808080u, 64, 0, 0, 0, 0, 32, 16);
                 gp0l({0x80000000u, vertex(16, kClutY), vertex(0, kClutY), (1u << 16) | 16u}); // copy over it
                 sprite(0x65808080u, 96, 0, 0, 0, 0, 32, 16);
                 gp0l({0x6000F800u, vertex(0, kClutY), (1u << 16) | 8u}); // drawn over half of it
                 sprite(0x65808080u, 128, 0, 0, 0, 0, 32, 16);
             }},
            {"copies out of, into and over what batches draw",
             [] {
                 gp0l({0x6000F800u, vertex(0, 0), (16u << 16) | 16u});
                 gp0l({0x80000000u, vertex(4, 4), vertex(40, 0), (16u << 16) | 16u}); // out of a waiting rect
                 gp0w(0xE1000000u | kPage15);
                 sprite(0x65808080u, 0, 20, 0, 0, 0, 16, 16);
                 gp0l({0x80000000u, vertex(0, 40), vertex(640, 0), (16u << 16) | 16u}); // into a waiting page
                 sprite(0x65808080u, 16, 20, 0, 0, 0, 16, 16);
                 gp0l({0x80000000u, vertex(0, 20), vertex(8, 24), (16u << 16) | 32u}); // overlapping itself
                 gp0l({0x80000000u, vertex(10, 24), vertex(2, 20), (16u << 16) | 32u});
             }},
            {"drawing areas changed between batched sprites and rectangles",
             [] {
                 gp0w(0xE1000000u | kPage15);
                 gp0w(0xE3000000u | 4u << 10 | 4u);
                 gp0w(0xE4000000u | 20u << 10 | 40u);
                 sprite(0x65808080u, 0, 0, 0, 0, 0, 64, 32);
                 gp0w(0xE3000000u | 8u << 10 | 50u);
                 gp0w(0xE4000000u | 30u << 10 | 100u);
                 sprite(0x65808080u, 30, 0, 9, 9, 0, 64, 32);
                 gp0l({0x6000F800u, vertex(0, 0), (64u << 16) | 128u});
                 gp0w(0xE3000000u);
                 gp0w(0xE4000000u | (511u << 10) | 1023u);
             }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            textures();
            c.draw();
            expect_level(c.what, 0, 0, 256, 128);
            expect_level("textures", 0, kClutY, 256, 1);
            expect_level("pages", 512, 0, 192, 256);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, HwParity, ::testing::ValuesIn(kTargets), target_name);

} // namespace
} // namespace hwtest
