// Texel addressing and the textured pixel rule: 4-, 8- and 15-bit pages with
// CLUTs, the texture window, transparent and semi-transparent texels,
// modulation and raw texturing, the bilinear filter and its texel limits.
#include "tests/runtime/gpu/sw_fixture.h"

namespace {

using SwTexel = SwRaster;

constexpr uint16_t page_attr(int page_x, int page_y, int depth) {
    return uint16_t(page_x | (page_y << 4) | (depth << 7));
}

TEST_F(SwTexel, texels_are_found_through_page_depth_and_clut) {
    // 4-bit page 5 (column 320), row 3: u = 7 is nibble 3 of column 321.
    set_px(321, 3, 0xA000);
    set_px(100 + 0xA, 40, rgb15(1, 2, 3));
    // 8-bit page 2, page y 1 (row 256 + v): u = 5 is the high byte of column 130.
    set_px(130, 256 + 9, 0x3700);
    set_px(200 + 0x37, 41, rgb15(4, 5, 6));
    // 15-bit page 15: u = 200 wraps past column 1023 to column 136.
    set_px(136, 2, rgb15(7, 8, 9));
    // CLUT columns wrap too: clut_x 1020 + index 6.
    set_px(322, 4, 0x0006);
    set_px(2, 42, rgb15(10, 11, 12));
    struct Case {
        int u, v;
        uint16_t texpage, clut_x, clut_y, expect;
    };
    const Case cases[] = {
        {7, 3, page_attr(5, 0, 0), 100, 40, rgb15(1, 2, 3)},
        {5, 9, page_attr(2, 1, 1), 200, 41, rgb15(4, 5, 6)},
        {200, 2, page_attr(15, 0, 2), 0, 0, rgb15(7, 8, 9)},
        {200, 2, page_attr(15, 0, 3), 0, 0, rgb15(7, 8, 9)},
        {8, 4, page_attr(5, 0, 0), 1020, 42, rgb15(10, 11, 12)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(texel_fetch(c.u, c.v, c.texpage, c.clut_x, c.clut_y), c.expect)
            << "u " << c.u << " page " << std::hex << c.texpage;
}

TEST_F(SwTexel, the_texture_window_folds_coordinates_into_its_tile) {
    for (int u = 0; u < 256; ++u) set_px(512 + u, 0, uint16_t(u + 1));
    const uint16_t page = page_attr(8, 0, 2);
    sw_set_texture_window(0x7C1F); // mask 0x1F, offset 0x1F on u
    for (int u : {0, 7, 100, 255}) EXPECT_EQ(texel_fetch(u, 0, page, 0, 0), 248 + (u & 7) + 1);
    sw_set_texture_window(0x0003 | (0x01u << 10)); // mask 3 (24 texels), offset 1
    struct Case {
        int u, expect;
    };
    for (const Case& c : {Case{0, 8}, Case{31, 15}, Case{40, 40}, Case{100, 108}})
        EXPECT_EQ(texel_fetch(c.u, 0, page, 0, 0), c.expect + 1) << "u " << c.u;
    sw_set_texture_window(0);
    EXPECT_EQ(texel_fetch(100, 0, page, 0, 0), 101);
}

// A 4 x 1 textured rectangle at (0, 10) over texels in row 0 of page 8.
void draw_texels(uint16_t t0, uint16_t t1 = 0, uint16_t t2 = 0, uint16_t t3 = 0) {
    gpu_vram()[512] = t0;
    gpu_vram()[513] = t1;
    gpu_vram()[514] = t2;
    gpu_vram()[515] = t3;
    sw_draw_textured_rect(0, 10, 4, 1, 0, 0, 0, 0, page_attr(8, 0, 2));
}

TEST_F(SwTexel, the_textured_pixel_rule_skips_transparent_texels_and_blends_only_flagged_ones) {
    set_px(0, 10, rgb15(3, 3, 3));
    set_px(1, 10, rgb15(3, 3, 3));
    set_px(2, 10, rgb15(10, 10, 10));
    set_px(3, 10, rgb15(10, 10, 10));
    sw_set_semi_transparency(1, 1);
    draw_texels(0x0000, 0x8000, rgb15(4, 4, 4), rgb15(4, 4, 4) | 0x8000);
    EXPECT_EQ(px(0, 10), rgb15(3, 3, 3)) << "0x0000 is never drawn";
    EXPECT_EQ(px(1, 10), rgb15(3, 3, 3) | 0x8000) << "0x8000 is black, added to the background";
    EXPECT_EQ(px(2, 10), rgb15(4, 4, 4)) << "texels without bit 15 stay opaque";
    EXPECT_EQ(px(3, 10), rgb15(14, 14, 14) | 0x8000) << "flagged texels blend and keep their flag";

    sw_set_semi_transparency(0, 0);
    draw_texels(0x0000, 0x8000);
    EXPECT_EQ(px(1, 10), 0x8000) << "0x8000 draws opaque black and keeps its bit 15";
}

TEST_F(SwTexel, modulation_scales_texels_and_raw_texturing_ignores_it) {
    struct Case {
        int r, g, b, raw, set_mask;
        uint16_t texel, expect;
    };
    // A texel's bit 15 goes into the pixel as the console writes it (0x801F
    // stays 0x801F with mask-set off); mask-set adds bit 15 to every texel.
    const Case cases[] = {
        {128, 128, 128, 0, 0, rgb15(31, 17, 1) | 0x8000, rgb15(31, 17, 1) | 0x8000},
        {128, 128, 128, 0, 0, 0x801F, 0x801F},
        {255, 255, 255, 0, 0, rgb15(31, 10, 1), rgb15(31, 19, 1)}, // 31 nearly doubles
        {0, 64, 255, 0, 0, rgb15(31, 31, 31), rgb15(0, 15, 31)},
        {0, 0, 0, 1, 0, rgb15(5, 6, 7) | 0x8000, rgb15(5, 6, 7) | 0x8000},
        {0, 0, 0, 1, 1, rgb15(5, 6, 7), rgb15(5, 6, 7) | 0x8000},
    };
    for (const Case& c : cases) {
        sw_set_color_modulation(c.r, c.g, c.b, c.raw);
        sw_set_mask_bits(c.set_mask, 0);
        draw_texels(c.texel);
        EXPECT_EQ(px(0, 10), c.expect) << c.r << "," << c.g << "," << c.b << " raw " << c.raw;
    }
}

TEST_F(SwTexel, bilinear_weights_neighbours_and_ignores_transparent_ones) {
    const uint16_t page = page_attr(8, 0, 2);
    set_px(512, 0, rgb15(0, 0, 0) | 0x8000);
    set_px(513, 0, rgb15(20, 8, 31));
    set_px(514, 0, 0x0000);
    set_px(512, 1, rgb15(0, 0, 0) | 0x8000);
    set_px(513, 1, rgb15(20, 8, 31));
    struct Case {
        float u, v;
        uint16_t expect;
    };
    const Case cases[] = {
        {1.5f, 0.5f, rgb15(20, 8, 31)},         // a texel's centre returns it unchanged
        {1.0f, 0.5f, rgb15(10, 4, 15) | 0x8000}, // on the border: half of each
        {1.25f, 0.5f, rgb15(15, 6, 23)},         // a quarter of the black one
        {1.75f, 0.5f, rgb15(20, 8, 31)},         // the right neighbour is transparent
        {2.5f, 0.5f, 0x0000},                    // a transparent main texel
    };
    for (const Case& c : cases)
        EXPECT_EQ(texel_fetch_bilinear(page, 0, 0, c.u, c.v), c.expect) << c.u << "," << c.v;
}

TEST_F(SwTexel, bilinear_reads_stay_inside_the_primitive_texel_range) {
    const uint16_t page = page_attr(8, 0, 2);
    for (int u = 0; u < 32; ++u) set_px(512 + u, 0, rgb15(u + 1, 0, 0));
    set_px(512 + 255, 0, rgb15(31, 0, 0));
    struct Case {
        int u, w;
        int lo, hi;
    };
    for (const Case& c : {Case{0, 16, 0, 15}, Case{250, 16, 0, 255}, Case{4, 1, 4, 4}}) {
        sw_set_texture_filter(1);
        sw_draw_textured_rect(0, 20, c.w, 1, c.u, 0, 0, 0, page);
        EXPECT_EQ(g_uv_lim[0], c.lo) << "u " << c.u << " w " << c.w;
        EXPECT_EQ(g_uv_lim[2], c.hi) << "u " << c.u << " w " << c.w;
    }
    // On the left border of texel 0 the filter blends in texel 255 (red 31)
    // half and half; inside limits 0..15 that neighbour is clamped to 15.
    sw_draw_textured_rect(0, 30, 16, 1, 250, 0, 0, 0, page);
    EXPECT_EQ(texel_fetch_bilinear(page, 0, 0, 0.0f, 0.5f), rgb15(16, 0, 0)) << "limits 0..255";
    sw_draw_textured_rect(0, 30, 16, 1, 0, 0, 0, 0, page);
    EXPECT_EQ(texel_fetch_bilinear(page, 0, 0, 0.0f, 0.5f), rgb15(8, 0, 0)) << "limits 0..15";
    // A texture window turns the clamp off.
    sw_set_texture_window(0x0020);
    EXPECT_EQ(texel_fetch_bilinear(page, 0, 0, 0.0f, 0.5f), rgb15(16, 0, 0)) << "window";
    sw_set_texture_window(0);

    // A mirrored sprite's range moves its far end inwards from the u1 side.
    sw_draw_textured_rect_scaled(0, 40, 8, 1, 20, 0, 4, 1, 0, 0, page);
    EXPECT_EQ(g_uv_lim[0], 5);
    EXPECT_EQ(g_uv_lim[2], 20);

    // Triangles: u changes along x only, so the far end (u = 16) is excluded.
    const int xs[3] = {0, 16, 0}, ys[3] = {0, 0, 16};
    const int us[3] = {0, 16, 0}, vs[3] = {0, 0, 16};
    sw_tri_uv_limits(xs, ys, us, vs);
    EXPECT_EQ((std::vector<int>{g_uv_lim[0], g_uv_lim[1], g_uv_lim[2], g_uv_lim[3]}),
              (std::vector<int>{0, 0, 15, 15}));
    // A rotated mapping changes u along both axes: no end is excluded.
    const int us2[3] = {0, 10, 10};
    sw_tri_uv_limits(xs, ys, us2, vs);
    EXPECT_EQ(g_uv_lim[2], 10);
}

TEST_F(SwTexel, a_textured_triangle_reads_4_bit_texels_through_its_clut) {
    // Texels 0..7 of a 4-bit row: indices 1, 2, 3, ... 8 packed four per pixel.
    set_px(320, 0, 0x4321);
    set_px(321, 0, 0x8765);
    for (int i = 1; i <= 8; ++i) set_px(16 * 3 + i, 480, rgb15(i, 0, 31));
    sw_draw_textured_triangle(0, 100, 0, 0, 8, 100, 8, 0, 0, 108, 0, 8, 48, 480,
                              page_attr(5, 0, 0));
    for (int x = 0; x < 8; ++x) EXPECT_EQ(px(x, 100), rgb15(x + 1, 0, 31)) << "x " << x;
}

TEST_F(SwTexel, every_colour_depth_reads_texels_of_its_own_size_in_triangles_and_rectangles) {
    // One VRAM word read as two 8-bit, four 4-bit or one 15-bit texel.
    set_px(320, 0, 0x4321);
    set_px(321, 0, 0x0777);
    for (int i = 0; i < 256; ++i) set_px(i, 480, uint16_t(0x1000 + i));
    struct Case {
        const char* name;
        int depth;
        uint16_t first, second; // pixels of texels u = 0 and u = 1
    };
    const Case cases[] = {
        {"4-bit: nibbles 1 and 2", 0, 0x1001, 0x1002},
        {"8-bit: bytes 0x21 and 0x43", 1, 0x1021, 0x1043},
        {"15-bit: the words themselves", 2, 0x4321, 0x0777},
    };
    for (const Case& c : cases) {
        const uint16_t page = page_attr(5, 0, c.depth);
        memset(gpu_vram() + 100 * kVramWidth, 0, 20 * kVramWidth * 2);
        sw_draw_textured_triangle(0, 100, 0, 0, 8, 100, 8, 0, 0, 108, 0, 8, 0, 480, page);
        sw_draw_textured_rect(0, 110, 2, 1, 0, 0, 0, 480, page);
        for (int y : {100, 110}) {
            EXPECT_EQ(px(0, y), c.first) << c.name << (y == 100 ? " triangle" : " rectangle");
            EXPECT_EQ(px(1, y), c.second) << c.name << (y == 100 ? " triangle" : " rectangle");
        }
    }
}

} // namespace
