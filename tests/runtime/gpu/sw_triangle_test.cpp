// Triangle rasterisation: the fill rules (top-left, shared edges drawn once,
// bottom row and right edge out), clipping, Gouraud and texture-coordinate
// interpolation with perspective, shaded texturing, the hi-res pass with
// precise vertices, and the one-shot triangle data.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "runtime/gpu/wide_surface.h"

#include "tests/runtime/gpu/sw_fixture.h"

namespace {

using SwTriangle = SwRaster;
using Picture = std::vector<std::string>;

TEST_F(SwTriangle, fill_rules_give_the_hand_computed_coverage) {
    struct Case {
        const char* name;
        std::array<int, 6> v;
        Picture expect; // 6 x 6 window at (0, 0)
    };
    const Case cases[] = {
        {"right angle top-left", {0, 0, 4, 0, 0, 4},
         {"####..", "###...", "##....", "#.....", "......", "......"}},
        {"right angle top-right", {0, 0, 4, 0, 4, 4},
         {"####..", ".###..", "..##..", "...#..", "......", "......"}},
        {"right angle bottom-left", {0, 0, 0, 4, 4, 4},
         {"......", "#.....", "##....", "###...", "......", "......"}},
        {"edge between pixel corners", {0, 0, 5, 3, 0, 3},
         {"......", "##....", "####..", "......", "......", "......"}},
        {"left edge between pixel corners", {5, 0, 5, 3, 0, 3},
         {"......", "....#.", "..###.", "......", "......", "......"}},
        {"flat row", {0, 2, 5, 2, 3, 2}, {"......", "......", "......", "......", "......", "......"}},
        {"diagonal line", {0, 0, 2, 2, 4, 4},
         {"......", "......", "......", "......", "......", "......"}},
        {"right vertex on a row", {0, 0, 6, 2, 0, 4},
         {"......", "###...", "######", "###...", "......", "......"}},
    };
    for (const Case& c : cases) {
        memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
        sw_draw_flat_triangle(c.v[0], c.v[1], c.v[2], c.v[3], c.v[4], c.v[5], 0x7FFF);
        EXPECT_EQ(coverage(0, 0, 6, 6), c.expect) << c.name;
    }
}

TEST_F(SwTriangle, coverage_does_not_depend_on_vertex_order) {
    const std::array<std::array<int, 2>, 3> tri = {{{3, 1}, {17, 6}, {6, 14}}};
    std::array<int, 3> order = {0, 1, 2};
    sw_draw_flat_triangle(3, 1, 17, 6, 6, 14, 0x7FFF);
    const Picture reference = coverage(0, 0, 20, 16);
    while (std::next_permutation(order.begin(), order.end())) {
        memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
        sw_draw_flat_triangle(tri[order[0]][0], tri[order[0]][1], tri[order[1]][0],
                              tri[order[1]][1], tri[order[2]][0], tri[order[2]][1], 0x7FFF);
        EXPECT_EQ(coverage(0, 0, 20, 16), reference);
    }
}

// Additive blending of red 1 counts how often each pixel is drawn.
int draws_at(int x, int y) { return gpu_vram()[y * kVramWidth + x] & 0x1F; }

TEST_F(SwTriangle, triangles_sharing_edges_draw_each_pixel_once_and_leave_no_holes) {
    sw_set_semi_transparency(1, 1);
    // A fan of eight triangles around (20, 20): shared edges in every direction.
    const int cx = 20, cy = 20;
    const std::array<std::array<int, 2>, 8> rim = {
        {{20, 3}, {33, 7}, {37, 20}, {32, 34}, {20, 37}, {6, 31}, {3, 20}, {8, 6}}};
    for (int i = 0; i < 8; ++i) {
        const auto& a = rim[i];
        const auto& b = rim[(i + 1) % 8];
        sw_draw_flat_triangle(cx, cy, a[0], a[1], b[0], b[1], 1);
    }
    // A quad split along its diagonal.
    sw_draw_flat_triangle(50, 2, 61, 4, 48, 14, 1);
    sw_draw_flat_triangle(48, 14, 61, 4, 59, 17, 1);
    int covered = 0;
    for (int y = 0; y < 40; ++y) {
        int first = -1, last = -1, count = 0;
        for (int x = 0; x < 70; ++x) {
            const int n = draws_at(x, y);
            ASSERT_LE(n, 1) << "pixel (" << x << "," << y << ") drawn twice";
            if (n == 1 && x < 45) {
                if (first < 0) first = x;
                last = x;
                ++count;
            }
        }
        // The fan is convex, so every row it touches is one unbroken run.
        if (first >= 0) {
            EXPECT_EQ(count, last - first + 1) << "hole in row " << y;
        }
        covered += count;
    }
    for (int y = 5; y < 35; ++y) EXPECT_EQ(draws_at(20, y), 1) << "centre column row " << y;
    // Top-left coverage matches the octagon's area (875.5) up to its rim.
    EXPECT_NEAR(covered, 875.5, 30.0);
    // The quad's halves also meet without a hole on every row they share.
    for (int y = 4; y < 14; ++y) {
        int first = -1, last = -1, count = 0;
        for (int x = 45; x < 70; ++x)
            if (draws_at(x, y)) {
                if (first < 0) first = x;
                last = x;
                ++count;
            }
        EXPECT_EQ(count, last - first + 1) << "quad row " << y;
    }
}

TEST_F(SwTriangle, only_the_part_inside_vram_and_the_drawing_area_is_drawn) {
    sw_draw_flat_triangle(-2, 0, 2, 0, -2, 4, 0x7FFF);
    EXPECT_EQ(coverage(0, 0, 3, 4), (Picture{"##.", "#..", "...", "..."}));

    memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
    sw_set_draw_area(1, 1, 2, 10);
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x7FFF);
    EXPECT_EQ(coverage(0, 0, 4, 4), (Picture{"....", ".##.", ".#..", "...."}));

    memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
    sw_set_draw_area(0, 0, 1023, 511);
    sw_draw_flat_triangle(1020, 508, 1030, 508, 1020, 518, 0x7FFF);
    EXPECT_EQ(coverage(1020, 508, 4, 4), (Picture{"####", "####", "####", "####"}));
    EXPECT_EQ(px(0, 508), 0) << "no wrap to the left edge";
    EXPECT_EQ(px(1020, 0), 0) << "no wrap to the top";
}

TEST_F(SwTriangle, gouraud_colours_are_the_plane_of_the_corners_cut_to_whole_steps) {
    // Red 0 at the left edge, 16 at (4, 0) fading to 0 at (0, 4).
    sw_draw_gouraud_triangle(0, 0, rgb15(0, 5, 0), 4, 0, rgb15(16, 5, 0), 0, 4, rgb15(0, 5, 0));
    const int red[4][4] = {{0, 4, 8, 12}, {0, 4, 8, -1}, {0, 4, -1, -1}, {0, -1, -1, -1}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(px(x, y), red[y][x] < 0 ? 0 : rgb15(red[y][x], 5, 0)) << x << "," << y;

    // Falling values are cut too: int(31 - 10.33) = 20.
    memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
    sw_draw_gouraud_triangle(0, 0, rgb15(31, 0, 0), 3, 0, rgb15(0, 0, 0), 0, 3, rgb15(31, 0, 0));
    EXPECT_EQ(px(0, 0) & 0x1F, 31);
    EXPECT_EQ(px(1, 0) & 0x1F, 20);
    EXPECT_EQ(px(2, 0) & 0x1F, 10);

    memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
    const uint16_t c = rgb15(7, 19, 28);
    sw_draw_gouraud_triangle(2, 1, c, 30, 9, c, 9, 25, c);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 32; ++x) ASSERT_TRUE(px(x, y) == 0 || px(x, y) == c);
}

// Quads shaded one step a pixel, red across and green down (or falling),
// split along either diagonal: every pixel shows the plane's colour, whole
// at every pixel, wherever the diagonal crosses a row between pixels.
TEST_F(SwTriangle, gouraud_quads_ramped_a_step_a_pixel_show_the_ramp_at_every_pixel) {
    struct Case {
        int w, h;
        int r0, step; // red r0 + step * (x - x0)
        bool other_diagonal;
    };
    const Case cases[] = {{13, 7, 2, 1, false}, {13, 7, 2, 1, true},   {13, 7, 28, -1, false},
                          {13, 7, 28, -1, true}, {7, 13, 1, 1, false}, {7, 13, 20, -1, true}};
    for (const Case& c : cases) {
        memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
        const int x0 = 10, y0 = 10;
        const int xs[4] = {x0, x0 + c.w, x0, x0 + c.w}, ys[4] = {y0, y0, y0 + c.h, y0 + c.h};
        const auto ramp = [&](int x, int y) { return rgb15(c.r0 + c.step * (x - x0), 3 + (y - y0), 1); };
        const int halves[2][2][3] = {{{0, 1, 2}, {1, 2, 3}}, {{0, 1, 3}, {0, 3, 2}}};
        for (const auto& t : halves[c.other_diagonal])
            sw_draw_gouraud_triangle(xs[t[0]], ys[t[0]], ramp(xs[t[0]], ys[t[0]]), xs[t[1]], ys[t[1]],
                                     ramp(xs[t[1]], ys[t[1]]), xs[t[2]], ys[t[2]], ramp(xs[t[2]], ys[t[2]]));
        int wrong = 0;
        for (int y = y0; y < y0 + c.h; ++y)
            for (int x = x0; x < x0 + c.w; ++x)
                if (px(x, y) != ramp(x, y) && wrong++ == 0)
                    ADD_FAILURE() << c.w << " x " << c.h << (c.other_diagonal ? ", other diagonal" : "") << ", step "
                                  << c.step << ": first at (" << x << "," << y << "): " << std::hex << px(x, y)
                                  << " for " << ramp(x, y);
        EXPECT_EQ(wrong, 0) << c.w << " x " << c.h << (c.other_diagonal ? ", other diagonal" : "") << ", step "
                            << c.step;
    }
}

// 15-bit texture page at x = 512: texel u of row v has value (v << 5) | u + 1.
constexpr uint16_t kDirectPage = 0x108;
void paint_direct_page() {
    for (int v = 0; v < 32; ++v)
        for (int u = 0; u < 32; ++u) gpu_vram()[v * kVramWidth + 512 + u] = uint16_t((v << 5) | (u + 1));
}

TEST_F(SwTriangle, texture_coordinates_run_from_the_left_value_up_to_the_right_one) {
    paint_direct_page();
    sw_draw_textured_triangle(0, 100, 0, 0, 16, 100, 16, 0, 0, 116, 0, 16, 0, 0, kDirectPage);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(px(x, 100), x + 1) << "texel " << x;
    EXPECT_EQ(px(16, 100), 0) << "u = 16 is never sampled";
    // Row 8: v = 8, u from 0 to 8 over 8 pixels.
    for (int x = 0; x < 8; ++x) EXPECT_EQ(px(x, 108), (8 << 5) | (x + 1));
    EXPECT_EQ(px(8, 108), 0);
}

TEST_F(SwTriangle, perspective_weights_divide_the_interpolated_coordinates) {
    paint_direct_page();
    sw_set_perspective_triangle(1, 1.0f, 3.0f, 1.0f);
    sw_draw_textured_triangle(0, 100, 0, 0, 16, 100, 16, 0, 0, 116, 0, 16, 0, 0, kDirectPage);
    // u = 48 s / (1 + 2 s) with s = x / 16.
    struct Px {
        int x, u;
    };
    for (const Px& p : {Px{0, 0}, Px{2, 4}, Px{4, 8}, Px{8, 12}, Px{12, 14}, Px{15, 15}})
        EXPECT_EQ(px(p.x, 100), p.u + 1) << "x " << p.x;

    // Equal weights give the affine picture (a power of two keeps the
    // float arithmetic exact, so the pictures match pixel for pixel).
    memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
    paint_direct_page();
    sw_draw_textured_triangle(3, 200, 0, 0, 40, 210, 31, 5, 10, 240, 7, 31, 0, 0, kDirectPage);
    std::vector<uint16_t> affine_px(gpu_vram() + 200 * kVramWidth, gpu_vram() + 250 * kVramWidth);
    memset(gpu_vram() + 200 * kVramWidth, 0, 50 * kVramWidth * 2);
    sw_set_perspective_triangle(1, 0.5f, 0.5f, 0.5f);
    sw_draw_textured_triangle(3, 200, 0, 0, 40, 210, 31, 5, 10, 240, 7, 31, 0, 0, kDirectPage);
    EXPECT_TRUE(std::equal(affine_px.begin(), affine_px.end(), gpu_vram() + 200 * kVramWidth));
}

TEST_F(SwTriangle, textured_triangles_modulate_their_texels_and_keep_their_flags) {
    // Texels (20, 10, 31), every odd one flagged semi-transparent.
    for (int u = 0; u < 8; ++u) gpu_vram()[512 + u] = uint16_t(rgb15(20, 10, 31) | (u & 1) << 15);
    struct Case {
        const char* name;
        int r, g, b; // command colour
        int semi;
        uint16_t even, odd;
    };
    // Modulation (64, 128, 255) is (8, 16, 31): red 20 * 8 >> 4 = 10, green
    // unchanged, blue 31 * 31 >> 4 = 60 saturates at 31. Blended (mode 1)
    // onto (1, 1, 1): red 11, green 11, blue 31.
    const Case cases[] = {
        {"neutral", 128, 128, 128, 0, rgb15(20, 10, 31), rgb15(20, 10, 31) | 0x8000},
        {"modulated", 64, 128, 255, 0, rgb15(10, 10, 31), rgb15(10, 10, 31) | 0x8000},
        {"modulated, semi-transparent", 64, 128, 255, 1, rgb15(10, 10, 31), rgb15(11, 11, 31) | 0x8000},
    };
    for (const Case& c : cases) {
        for (int x = 0; x < 10; ++x) set_px(x, 100, rgb15(1, 1, 1));
        sw_set_color_modulation(c.r, c.g, c.b, 0);
        sw_set_semi_transparency(c.semi, 1);
        sw_draw_textured_triangle(0, 100, 0, 0, 8, 100, 8, 0, 0, 108, 0, 8, 0, 0, kDirectPage);
        for (int x = 0; x < 8; ++x) EXPECT_EQ(px(x, 100), x & 1 ? c.odd : c.even) << c.name << " x " << x;
        EXPECT_EQ(px(8, 100), rgb15(1, 1, 1)) << c.name;
    }
}

TEST_F(SwTriangle, bilinear_triangles_blend_each_sample_with_its_nearest_neighbour) {
    // Sixteen identical rows: texels 0-7 (0, 10, 0), texels 8-15 (31, 10, 0).
    for (int v = 0; v < 16; ++v)
        for (int u = 0; u < 16; ++u) gpu_vram()[v * kVramWidth + 512 + u] = rgb15(u < 8 ? 0 : 31, 10, 0);
    // Row 100 maps x to u = x / 2; samples sit at u + 0.484375. Pixel 15
    // samples 7.984375: texel 7 with texel 8 at weight 124/256, red
    // 31 * 124 / 256 = 15. Pixel 16 samples 8.484375: texel 8 with texel 7
    // at weight 4/256, red 31 * 252 / 256 = 30. Nearest would give 0 and 31.
    sw_set_texture_filter(1);
    sw_draw_textured_triangle(0, 100, 0, 0, 32, 100, 16, 0, 0, 132, 0, 16, 0, 0, kDirectPage);
    const int red[] = {0, 0, 15, 30, 31, 31};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(px(13 + i, 100), rgb15(red[i], 10, 0)) << "x " << 13 + i;
    EXPECT_EQ((std::vector<int>{g_uv_lim[0], g_uv_lim[2], g_uv_lim[1], g_uv_lim[3]}),
              (std::vector<int>{0, 15, 0, 15}));
    sw_set_texture_filter(0);
}

// The builds of the affine rows this processor can run: the baseline one,
// and the AVX2 one where it is taken. Runs body under each, with the switch
// put back after.
template <typename Body>
void for_each_row_build(Body body) {
    const int taken = g_sw_wide_fetch;
    struct Restore {
        int value;
        ~Restore() { g_sw_wide_fetch = value; }
    } restore{taken};
    for (const int wide : {0, 1}) {
        if (wide && !taken) continue;
        g_sw_wide_fetch = wide;
        body(wide ? "AVX2 rows" : "baseline rows");
    }
}

TEST_F(SwTriangle, a_triangle_drawing_over_its_own_clut_reads_each_entry_after_the_writes_before_it) {
    for_each_row_build([&](const char* build) {
        memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
        // Every texel of the 4-bit page at x = 640 is index 0; the CLUT's
        // entry 0 is pixel (16, 100), the first pixel the triangle draws on
        // that row.
        set_px(16, 100, rgb15(16, 16, 16));
        sw_set_color_modulation(64, 64, 64, 0); // halves every channel
        sw_draw_textured_triangle(16, 100, 0, 0, 24, 100, 8, 0, 16, 108, 0, 8, 16, 100, 10);
        // Pixel 16 halves the entry; every later pixel, on this row and the
        // rows below, halves what pixel 16 wrote.
        EXPECT_EQ(px(16, 100), rgb15(8, 8, 8)) << build;
        for (int x = 17; x < 24; ++x) EXPECT_EQ(px(x, 100), rgb15(4, 4, 4)) << build << " x " << x;
        for (int y = 101; y < 108; ++y)
            for (int x = 16; x < 24 - (y - 100); ++x)
                EXPECT_EQ(px(x, y), rgb15(4, 4, 4)) << build << " x " << x << " y " << y;
    });
}

TEST_F(SwTriangle, spans_drawn_a_group_at_a_time_match_spans_drawn_pixel_by_pixel) {
    // The same texture in both row bands: rows 0-63 and their copy in rows
    // 256-319. Drawn on rows 100-139 from the upper band, whose columns it
    // draws into, a triangle runs pixel by pixel; from the lower band it runs
    // a group of pixels at a time, in each build of the rows. It reads
    // neither the rows it draws on nor the CLUT row 400, so both must give
    // the same picture.
    uint32_t seed = 7;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, uint16_t(seed >> 11); };
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 1024; ++x) {
            const uint16_t t = (x + y) % 13 == 0 ? 0 : next(); // some transparent, some flagged
            gpu_vram()[y * kVramWidth + x] = gpu_vram()[(256 + y) * kVramWidth + x] = t;
        }
    for (int x = 0; x < 1024; ++x) gpu_vram()[400 * kVramWidth + x] = next();
    struct Case {
        const char* name;
        int page, depth;          // page 0-15; depth 0 4-bit, 1 8-bit, 2 15-bit
        int left;                 // x of the triangle's left corner
        bool shaded;
        int r, g, b, raw;         // command colour (modulation) and raw flag
        int semi, mode;           // semi-transparency
        int set_mask, check_mask;
        uint32_t window;          // E2h texture window word
        uint16_t clut_x;
    };
    const Case cases[] = {
        {"4-bit, modulated", 0, 0, 10, false, 100, 60, 200, 0, 0, 0, 0, 0, 0, 0},
        {"4-bit, neutral", 0, 0, 10, false, 128, 128, 128, 0, 0, 0, 0, 0, 0, 48},
        {"15-bit, neutral, mask set", 0, 2, 10, false, 128, 128, 128, 0, 0, 0, 1, 0, 0, 0},
        {"8-bit, neutral, blended", 0, 1, 10, false, 128, 128, 128, 0, 1, 0, 0, 0, 0, 752},
        {"15-bit, raw, masked", 0, 2, 10, false, 40, 40, 40, 1, 0, 0, 1, 1, 0, 0},
        {"4-bit, shaded, subtracting", 0, 0, 3, true, 0, 0, 0, 0, 1, 2, 0, 0, 0, 1008},
        {"4-bit, adding, mask checked", 0, 0, 10, false, 200, 90, 60, 0, 1, 1, 0, 1, 0, 32},
        {"8-bit, shaded, averaging, mask set and checked", 0, 1, 6, true, 0, 0, 0, 0, 1, 0, 1, 1, 0, 512},
        {"8-bit, shaded, windowed", 0, 1, 10, true, 0, 0, 0, 0, 0, 0, 0, 0, 0x0108E7u, 16},
        {"15-bit page wrapping round the row", 15, 2, 20, false, 255, 30, 129, 0, 1, 3, 1, 0, 0, 0},
        {"8-bit page wrapping round the row", 15, 1, 30, true, 0, 0, 0, 0, 0, 0, 0, 0, 0, 256},
    };
    const auto backdrop = [](int x, int y) { return uint16_t((x * 7 + y * 3) % 5 == 0 ? 0x8000 | x : x * 97 + y); };
    for_each_row_build([&](const char* build) {
        for (const Case& c : cases) {
            const auto draw = [&](int band) {
                for (int y = 100; y < 140; ++y)
                    for (int x = 0; x < 80; ++x) set_px(x, y, backdrop(x, y));
                sw_set_texture_window(c.window);
                sw_set_semi_transparency(c.semi, c.mode);
                sw_set_mask_bits(c.set_mask, c.check_mask);
                const uint16_t tp = uint16_t(c.page | band << 4 | c.depth << 7);
                const int x0 = c.left, x1 = c.left + 37, x2 = c.left + 9;
                if (c.shaded) {
                    sw_draw_shaded_textured_triangle(x0, 100, 3, 5, 0x30A0F0, x1, 113, 222, 41, 0x80FF10,
                                                     x2, 139, 97, 60, 0x10C080, c.clut_x, 400, tp, c.raw);
                } else {
                    sw_set_color_modulation(c.r, c.g, c.b, c.raw);
                    sw_draw_textured_triangle(x0, 100, 3, 5, x1, 113, 222, 41, x2, 139, 97, 60, c.clut_x, 400, tp);
                }
                std::vector<uint16_t> out;
                for (int y = 100; y < 140; ++y)
                    for (int x = 0; x < 80; ++x) out.push_back(px(x, y));
                return out;
            };
            const std::vector<uint16_t> by_pixel = draw(0);
            const std::vector<uint16_t> by_group = draw(1);
            EXPECT_EQ(by_group, by_pixel) << build << ", " << c.name;
            int drawn = 0;
            for (int y = 100, i = 0; y < 140; ++y)
                for (int x = 0; x < 80; ++x, ++i) drawn += by_pixel[i] != backdrop(x, y);
            EXPECT_GT(drawn, 200) << build << ", " << c.name;
        }
    });
    sw_set_texture_window(0);
    sw_set_semi_transparency(0, 0);
    sw_set_mask_bits(0, 0);
}

// 15-bit page at x = 512 whose texels all differ: texel (u, v), both below
// 128, is 0x8000 | v << 7 | u, never transparent.
constexpr uint16_t kDistinctPage = 0x108;
uint16_t distinct_texel(int u, int v) { return uint16_t(0x8000 | (v & 127) << 7 | (u & 127)); }
void paint_distinct_page() {
    for (int v = 0; v < 128; ++v)
        for (int u = 0; u < 128; ++u) gpu_vram()[v * kVramWidth + 512 + u] = distinct_texel(u, v);
}

// Copies and clears the part of each image the mapping tests draw in: VRAM
// columns 0-127 of rows 0-255 (left of the texture), the same part of the
// hi-res shadow, and of the wide surface when one is selected.
std::vector<uint16_t> take_drawn() {
    std::vector<uint16_t> out;
    const auto take = [&out](uint16_t* pixels, int pitch, int w, int h) {
        for (int y = 0; y < h; ++y) {
            uint16_t* row = pixels + size_t(y) * size_t(pitch);
            out.insert(out.end(), row, row + w);
            std::fill(row, row + w, uint16_t(0));
        }
    };
    take(gpu_vram(), kVramWidth, 128, 256);
    if (g_hr) take(g_hr, g_hr_w, 128 * g_scale, 256 * g_scale);
    if (g_wide_cur) take(g_wide_cur, g_scale * g_wide_w, (128 + 48) * g_scale, 256 * g_scale);
    return out;
}

// Where two pictures from take_drawn differ: how many pixels, and the first.
std::string differences(const std::vector<uint16_t>& want, const std::vector<uint16_t>& got) {
    size_t n = 0, first = 0;
    for (size_t i = 0; i < want.size(); ++i)
        if (want[i] != got[i] && n++ == 0) first = i;
    if (n == 0) return "";
    char msg[160];
    std::snprintf(msg, sizeof msg, "%zu pixels differ, first at index %zu: want %04x (u %d, v %d), got %04x (u %d, v %d)",
                  n, first, want[first], want[first] & 127, (want[first] >> 7) & 127, got[first], got[first] & 127,
                  (got[first] >> 7) & 127);
    return msg;
}

// A quad mapped one texel to a pixel, as 2D games draw menus, text and
// sprites, must show what the textured rectangle shows, whichever diagonal
// it is split along: in VRAM, in the hi-res shadow and on the wide surface,
// with nearest and bilinear texels, flat, shaded and perspective textured.
TEST_F(SwTriangle, one_to_one_quads_sample_the_texels_of_the_rectangle_in_every_pass) {
    struct Case {
        const char* name;
        int x, y, w, h, u, v;
        bool other_diagonal; // split from the top-left corner, not the top-right one
        int clip[4];         // drawing area left, top, right, bottom; all 0: the whole of VRAM
    };
    const Case cases[] = {
        {"16 x 16", 40, 200, 16, 16, 8, 8, false, {}},
        {"16 x 16, other diagonal", 40, 200, 16, 16, 8, 8, true, {}},
        {"13 x 7", 41, 203, 13, 7, 3, 50, false, {}},
        {"5 x 17, other diagonal", 41, 203, 5, 17, 90, 1, true, {}},
        {"61 x 9", 7, 180, 61, 9, 60, 100, false, {}},
        {"3 x 40, other diagonal", 70, 150, 3, 40, 0, 0, true, {}},
        {"past VRAM's top left corner", -7, -5, 20, 14, 30, 30, false, {}},
        {"past VRAM's top left corner, other diagonal", -9, -4, 21, 15, 30, 30, true, {}},
        {"cut by the drawing area", 40, 200, 30, 20, 10, 10, false, {45, 204, 63, 215}},
        {"cut by the drawing area, other diagonal", 40, 200, 30, 21, 10, 10, true, {43, 205, 60, 213}},
    };
    enum Kind { Textured, Shaded, Perspective };
    const char* const kind_names[] = {"textured", "shaded", "perspective"};
    struct Restore {
        ~Restore() {
            sw_wide_configure(0, 0);
            sw_set_texture_filter(0);
            sw_set_draw_area(0, 0, 1023, 511);
        }
    } restore;
    for_each_row_build([&](const char* build) {
        for (const int scale : {1, 2}) {
            sw_renderer_set_scale(scale);
            sw_wide_configure(416, 48);
            ASSERT_NE(sw_wide_set_target(0), nullptr);
            paint_distinct_page();
            for (const int filter : {0, 1}) {
                sw_set_texture_filter(filter);
                for (const Kind kind : {Textured, Shaded, Perspective}) {
                    for (const Case& c : cases) {
                        if (c.clip[2] > 0)
                            sw_set_draw_area(c.clip[0], c.clip[1], c.clip[2], c.clip[3]);
                        else
                            sw_set_draw_area(0, 0, 1023, 511);
                        take_drawn();
                        sw_draw_textured_rect(c.x, c.y, c.w, c.h, c.u, c.v, 0, 0, kDistinctPage);
                        const std::vector<uint16_t> rect = take_drawn();
                        // The corners as the front end splits a quad: 0 1 2 and 1 2 3, or
                        // along the other diagonal 0 1 3 and 0 3 2.
                        const int xs[4] = {c.x, c.x + c.w, c.x, c.x + c.w};
                        const int ys[4] = {c.y, c.y, c.y + c.h, c.y + c.h};
                        const int us[4] = {c.u, c.u + c.w, c.u, c.u + c.w};
                        const int vs[4] = {c.v, c.v, c.v + c.h, c.v + c.h};
                        const int halves[2][2][3] = {{{0, 1, 2}, {1, 2, 3}}, {{0, 1, 3}, {0, 3, 2}}};
                        for (const auto& t : halves[c.other_diagonal]) {
                            const int a = t[0], b = t[1], d = t[2];
                            if (kind == Shaded) {
                                sw_draw_shaded_textured_triangle(xs[a], ys[a], us[a], vs[a], 0x808080, xs[b], ys[b],
                                                                 us[b], vs[b], 0x808080, xs[d], ys[d], us[d], vs[d],
                                                                 0x808080, 0, 0, kDistinctPage, 0);
                            } else {
                                if (kind == Perspective) sw_set_perspective_triangle(1, 0.5f, 0.5f, 0.5f);
                                sw_draw_textured_triangle(xs[a], ys[a], us[a], vs[a], xs[b], ys[b], us[b], vs[b],
                                                          xs[d], ys[d], us[d], vs[d], 0, 0, kDistinctPage);
                            }
                        }
                        const std::vector<uint16_t> quad = take_drawn();
                        EXPECT_EQ(differences(rect, quad), "")
                            << build << ", scale " << scale << (filter ? ", bilinear, " : ", nearest, ")
                            << kind_names[kind] << ": " << c.name;
                    }
                }
            }
            sw_wide_configure(0, 0);
        }
    });
}

// Triangles of any shape mapped one texel to a pixel, or two pixels to a
// texel, or two texels to a pixel, in any orientation: every pixel a flat
// triangle covers shows the texel of the mapping's plane at that pixel, the
// whole part of it (all values are positive), and no other pixel is drawn.
// In VRAM and at scale 2 in the shadow, where each pixel is half as wide.
TEST_F(SwTriangle, mapped_triangles_sample_the_plane_of_their_mapping_at_every_pixel) {
    struct Case {
        const char* name;
        int x[3], y[3];
        int mux, muy, mvx, mvy, den; // u = u0 + (mux dx + muy dy) / den, v likewise
        int u0, v0;
    };
    const Case cases[] = {
        {"1:1, long edge on the left", {10, 37, 14}, {200, 205, 226}, 1, 0, 0, 1, 1, 5, 5},
        {"1:1, long edge on the right", {60, 45, 81}, {200, 231, 219}, 1, 0, 0, 1, 1, 20, 2},
        {"1:1, flat top", {10, 60, 33}, {150, 150, 171}, 1, 0, 0, 1, 1, 0, 0},
        {"1:1, flat bottom", {30, 3, 77}, {100, 131, 131}, 1, 0, 0, 1, 1, 40, 60},
        {"1:1, thin", {5, 90, 6}, {20, 27, 31}, 1, 0, 0, 1, 1, 10, 40},
        {"1:1, mirrored", {10, 37, 14}, {200, 205, 226}, -1, 0, 0, 1, 1, 100, 5},
        {"1:1, turned a quarter", {60, 45, 81}, {200, 231, 219}, 0, 1, 1, 0, 1, 10, 30},
        {"1:1, upside down", {30, 3, 77}, {100, 131, 131}, 1, 0, 0, -1, 1, 40, 100},
        {"two pixels a texel", {10, 42, 16}, {200, 204, 236}, 1, 0, 0, 1, 2, 5, 5},
        {"two texels a pixel", {10, 40, 14}, {60, 66, 90}, 2, 0, 0, 2, 1, 1, 3},
        {"two pixels a texel, sheared", {20, 60, 30}, {30, 50, 70}, 1, 1, 0, 1, 2, 2, 2},
    };
    struct Restore {
        ~Restore() { sw_renderer_set_scale(1); }
    } restore;
    // The texel coordinate of the mapping at offset (dx, dy) from the first
    // corner, in 1 / den_scale steps: floor, as the values stay positive.
    const auto coord = [](int c0, int mx, int my, int den, int dx, int dy) {
        const int num = mx * dx + my * dy;
        return c0 + (num >= 0 ? num / den : -((-num + den - 1) / den));
    };
    for_each_row_build([&](const char* build) {
        for (const int scale : {1, 2}) {
            sw_renderer_set_scale(scale);
            paint_distinct_page();
            for (const Case& c : cases) {
                int us[3], vs[3];
                for (int k = 0; k < 3; ++k) {
                    const int dx = c.x[k] - c.x[0], dy = c.y[k] - c.y[0];
                    ASSERT_EQ((c.mux * dx + c.muy * dy) % c.den, 0) << c.name;
                    ASSERT_EQ((c.mvx * dx + c.mvy * dy) % c.den, 0) << c.name;
                    us[k] = coord(c.u0, c.mux, c.muy, c.den, dx, dy);
                    vs[k] = coord(c.v0, c.mvx, c.mvy, c.den, dx, dy);
                    ASSERT_TRUE(us[k] >= 0 && us[k] < 128 && vs[k] >= 0 && vs[k] < 128) << c.name;
                }
                take_drawn();
                sw_draw_flat_triangle(c.x[0], c.y[0], c.x[1], c.y[1], c.x[2], c.y[2], 0x7FFF);
                const std::vector<uint16_t> flat = take_drawn();
                sw_draw_textured_triangle(c.x[0], c.y[0], us[0], vs[0], c.x[1], c.y[1], us[1], vs[1], c.x[2],
                                          c.y[2], us[2], vs[2], 0, 0, kDistinctPage);
                const std::vector<uint16_t> textured = take_drawn();
                // The expected picture: the plane's texel wherever the flat
                // triangle drew, in VRAM (first 128 x 256) and the shadow.
                std::vector<uint16_t> want(flat.size(), 0);
                size_t i = 0;
                for (int pass = 0; pass < (scale > 1 ? 2 : 1); ++pass) {
                    const int s = pass == 0 ? 1 : scale;
                    for (int y = 0; y < 256 * s; ++y)
                        for (int x = 0; x < 128 * s; ++x, ++i) {
                            if (flat[i] == 0) continue;
                            const int dx = x - s * c.x[0], dy = y - s * c.y[0];
                            want[i] = distinct_texel(coord(c.u0, c.mux, c.muy, c.den * s, dx, dy),
                                                     coord(c.v0, c.mvx, c.mvy, c.den * s, dx, dy));
                        }
                }
                EXPECT_EQ(differences(want, textured), "") << build << ", scale " << scale << ": " << c.name;
            }
        }
    });
}

TEST_F(SwTriangle, collinear_textured_triangles_draw_nothing) {
    paint_direct_page();
    sw_draw_textured_triangle(0, 100, 0, 0, 5, 105, 5, 5, 10, 110, 10, 10, 0, 0, kDirectPage);
    sw_draw_shaded_textured_triangle(0, 120, 0, 0, 0x808080, 5, 125, 5, 5, 0x808080, 10, 130, 10,
                                     10, 0x808080, 0, 0, kDirectPage, 0);
    EXPECT_EQ(coverage(0, 100, 12, 32), Picture(32, std::string(12, '.')));
}

TEST_F(SwTriangle, shaded_textured_triangles_modulate_by_the_interpolated_colour) {
    for (int x = 0; x < 16; ++x) gpu_vram()[512 + x] = rgb15(20, 10, 31);
    struct Case {
        uint32_t colour;
        int raw;
        uint16_t expect;
    };
    const Case cases[] = {
        {0x808080, 0, rgb15(20, 10, 31)}, // 16 per channel: unchanged
        {0x404040, 0, rgb15(10, 5, 15)},
        {0xFF0000, 0, rgb15(0, 0, 31)}, // red 0, green 0, blue saturates
        {0x000000, 1, rgb15(20, 10, 31)}, // raw: colour ignored
    };
    for (const Case& c : cases) {
        memset(gpu_vram() + 100 * kVramWidth, 0, 20 * kVramWidth * 2);
        sw_draw_shaded_textured_triangle(0, 100, 0, 0, c.colour, 8, 100, 8, 0, c.colour, 0, 108,
                                         0, 0, c.colour, 0, 0, kDirectPage, c.raw);
        EXPECT_EQ(px(0, 100), c.expect) << std::hex << c.colour;
        EXPECT_EQ(px(5, 100), c.expect) << std::hex << c.colour;
    }
    // A colour ramp: red modulation from 0 (left) to 31 over 8 pixels.
    memset(gpu_vram() + 100 * kVramWidth, 0, 20 * kVramWidth * 2);
    sw_draw_shaded_textured_triangle(0, 100, 0, 0, 0x000000, 8, 100, 8, 0, 0x0000F8, 0, 108, 0, 0,
                                     0x000000, 0, 0, kDirectPage, 0);
    // mod = int(31 * x / 8); red = min(20 * mod >> 4, 31)
    for (int x = 0; x < 8; ++x) {
        const int mod = int(31.0f * (float(x) / 8.0f));
        EXPECT_EQ(px(x, 100) & 0x1F, std::min((20 * mod) >> 4, 31)) << "x " << x;
    }
}

TEST_F(SwTriangle, the_hi_res_pass_draws_the_scaled_triangle_into_the_shadow) {
    sw_renderer_set_scale(2);
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x7FFF);
    EXPECT_EQ(coverage(0, 0, 6, 6),
              (Picture{"####..", "###...", "##....", "#.....", "......", "......"}));
    EXPECT_EQ(coverage(0, 0, 9, 9, hr),
              (Picture{"########.", "#######..", "######...", "#####....", "####.....",
                       "###......", "##.......", "#........", "........."}));

    // Precise vertices move only the hi-res pass: 2 * 0.75 rounds to 2,
    // 2 * 4.25 to 9.
    memset(g_hr, 0, size_t(g_hr_w) * g_hr_h * 2);
    memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
    sw_set_precise_triangle(1, 0xC000, 0, 0x44000, 0, 0xC000, 0x40000);
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x7FFF);
    EXPECT_EQ(coverage(0, 0, 10, 1, hr), (Picture{"..#######."}));
    EXPECT_EQ(coverage(0, 0, 6, 1), (Picture{"####.."}));
}

// Far outside anything the front end sends; the 32.32 edge arithmetic would
// overflow on them (the sanitizer build catches that).
TEST_F(SwTriangle, triangles_with_garbage_coordinates_are_refused) {
    sw_renderer_set_scale(4);
    sw_draw_flat_triangle(-2000000000, 0, 2000000000, 0, 0, 2000000000, 0x7FFF);
    sw_draw_gouraud_triangle(0, -2147483647, 1, 2147483647, 5, 2, 0, 5, 3);
    EXPECT_EQ(coverage(0, 0, 8, 8), Picture(8, std::string(8, '.')));
}

// Inside the accepted range, with its upper part (a steep one-row edge)
// millions of rows above the picture: the rows drawn start far below that
// edge, whose position there would overflow (the sanitizer build catches it).
TEST_F(SwTriangle, a_triangle_whose_upper_part_lies_far_above_the_picture_draws_the_rest) {
    sw_draw_flat_triangle(0, -(1 << 23), 1 << 23, -(1 << 23) + 1, 0, 100, 0x7FFF);
    for (int y = 0; y <= 100; ++y) {
        int count = 0;
        for (int x = 0; x < 128; ++x) count += px(x, y) != 0;
        EXPECT_EQ(count, std::max(100 - y, 0)) << "row " << y;
        EXPECT_EQ(px(0, y) != 0, y < 100) << "row " << y;
    }
}

TEST_F(SwTriangle, precise_and_perspective_data_last_for_one_triangle_only) {
    sw_set_precise_triangle(1, 0, 0, 0, 0, 0, 0);
    sw_set_perspective_triangle(1, 1.0f, 1.0f, 1.0f);
    sw_draw_flat_triangle(2000, 2000, 2010, 2000, 2000, 2010, 0x7FFF); // wholly outside
    EXPECT_EQ(g_precise_valid, 0);
    EXPECT_EQ(g_perspective_valid, 0);

    sw_set_perspective_triangle(1, 1.0f, 1.0f, 1.0f);
    sw_draw_textured_triangle(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, kDirectPage); // collinear
    EXPECT_EQ(g_perspective_valid, 0);
}

} // namespace
