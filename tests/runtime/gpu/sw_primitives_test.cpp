// Fills, VRAM-to-VRAM copies (overlapping, wrapping, masked, with a shadow),
// mono and textured rectangles (sprites, scaled and mirrored), and mono and
// shaded lines with polyline joints.
#include "tests/runtime/gpu/sw_fixture.h"

namespace {

using SwPrimitives = SwRaster;
using Picture = std::vector<std::string>;

TEST_F(SwPrimitives, fill_wraps_and_ignores_drawing_area_and_mask) {
    sw_set_draw_area(100, 100, 200, 200);
    sw_set_mask_bits(1, 1);
    set_px(1020, 511, 0x8000);
    sw_fill_rect(1016, 510, 16, 4, 0x1234);
    // From column 1016, 16 pixels cover 1016 to 1023 and then 0 to 7; from row 510, 4 rows cover
    // 510, 511, 0 and 1. The probes sit at the ends of those runs. An exact 0x1234 also rules out
    // the forced mask bit, which would have given 0x9234.
    for (int y : {510, 511, 0, 1})
        for (int x : {1016, 1023, 0, 7}) EXPECT_EQ(px(x, y), 0x1234) << x << "," << y;
    EXPECT_EQ(px(8, 0), 0);
    EXPECT_EQ(px(1015, 510), 0);
    EXPECT_EQ(px(0, 2), 0);
    EXPECT_EQ(px(0, 509), 0);
}

TEST_F(SwPrimitives, fill_of_full_height_resets_the_dirty_baseline) {
    g_psx_vram_dirty_tracking = 1;
    // Rows 510, 511 and 0 to 508 are marked, so row 509 is missing and s_all must stay true. The
    // next fill has all 512 rows and clears it, although it is just 8 pixels wide.
    sw_fill_rect(0, 510, 8, 511, 0x1);
    EXPECT_EQ(dirty_rows(), 511);
    EXPECT_TRUE(s_all);
    sw_fill_rect(0, 0, 8, 512, 0x1);
    EXPECT_EQ(dirty_rows(), 512);
    EXPECT_FALSE(s_all);
}

TEST_F(SwPrimitives, fill_covers_the_scaled_block_of_the_shadow) {
    sw_renderer_set_scale(2);
    sw_fill_rect(1023, 3, 2, 1, 0x0055);
    // At scale 2, VRAM column 1023 is shadow columns 2046 and 2047. The second pixel wraps to
    // column 0, shadow columns 0 and 1, and row 3 becomes shadow rows 6 and 7.
    for (int x : {2046, 2047, 0, 1})
        for (int y : {6, 7}) EXPECT_EQ(hr(x, y), 0x0055) << x << "," << y;
    EXPECT_EQ(hr(2, 6), 0);
    EXPECT_EQ(hr(0, 8), 0);
}

// Every shadow pixel of the scaled block is filled and no other, whether the
// block wraps round the row's end, ends at it, or spans the whole row from
// its middle.
TEST_F(SwPrimitives, fill_covers_exactly_the_scaled_block_of_the_shadow_wherever_it_wraps) {
    struct Case {
        int scale, x, y, w, h;
    };
    // In order: wrapping past the row's end, ending exactly at it while the rows wrap from 511 to
    // 0, a width beyond 1024 starting in mid-row, and a single unwrapped pixel.
    for (const Case& c : {Case{2, 1023, 3, 2, 1}, Case{2, 1020, 510, 4, 3}, Case{3, 512, 7, 2000, 2},
                          Case{4, 0, 0, 1, 1}}) {
        // VRAM keeps the fills of earlier cases, so the 0 expected outside the block depends on
        // this call leaving an empty shadow, even when the scale stays at 2 between the first two
        // cases.
        sw_renderer_set_scale(c.scale);
        sw_fill_rect(c.x, c.y, c.w, c.h, 0x0055);
        int wrong = 0;
        for (int y = 0; y < g_hr_h; ++y) {
            for (int x = 0; x < g_hr_w; ++x) {
                // Dividing by the scale gives the VRAM column, and the masked difference is its
                // distance rightwards from c.x round the row. With c.x 1023 and width 2, column 0
                // is at distance 1 and inside, column 1 at distance 2 and outside.
                const bool inside = ((x / c.scale - c.x) & 0x3FF) < std::min(c.w, 1024) &&
                                    ((y / c.scale - c.y) & 0x1FF) < std::min(c.h, 512);
                wrong += hr(x, y) != (inside ? 0x0055 : 0);
            }
        }
        EXPECT_EQ(wrong, 0) << "scale " << c.scale << " at " << c.x << "," << c.y << " size " << c.w << "x" << c.h;
    }
}

TEST_F(SwPrimitives, copy_reads_each_row_before_writing_it) {
    for (int x = 0; x < 8; ++x) set_px(x, 0, uint16_t(x + 1));
    // Source and destination overlap by seven pixels. Copying pixel by pixel from the left without
    // buffering the row would smear the first value, 1, across the whole destination.
    sw_copy_rect(0, 0, 1, 0, 8, 1);
    for (int x = 0; x < 9; ++x) EXPECT_EQ(px(x, 0), x == 0 ? 1 : x) << "x " << x;

    // Copying down by one row: each row reads what the row above it just got.
    for (int y = 10; y < 14; ++y) set_px(0, y, uint16_t(y));
    // The buffer holds one row, not the block: row 11 becomes 10 before it is read for row 12, so
    // 10 spreads down. Buffering the whole block would leave 10, 10, 11, 12.
    sw_copy_rect(0, 10, 0, 11, 1, 3);
    for (int y = 10; y < 14; ++y) EXPECT_EQ(px(0, y), 10) << "row " << y;
}

TEST_F(SwPrimitives, copy_wraps_and_honours_the_mask_bits) {
    set_px(1022, 511, 0x0011);
    set_px(1023, 511, 0x0022);
    set_px(0, 511, 0x0033);
    set_px(1, 0, 0x8000); // protected destination
    sw_set_mask_bits(1, 1);
    // The source wraps within row 511, reading columns 1022, 1023 and 0. Written pixels gain bit
    // 15, so 0x0011 arrives as 0x8011, while the destination that already has bit 15 keeps its
    // value.
    sw_copy_rect(1022, 511, 0, 0, 3, 1);
    EXPECT_EQ(px(0, 0), 0x8011);
    EXPECT_EQ(px(1, 0), 0x8000);
    EXPECT_EQ(px(2, 0), 0x8033);

    g_psx_vram_dirty_tracking = 1;
    sw_copy_rect(0, 0, 0, 300, 0, 2); // width 0: only the rows are marked
    // Each mask word covers 64 rows, so word 4 starts at row 256. Rows 300 and 301 are its bits 44
    // and 45.
    EXPECT_EQ(gpu_vram_dirty_rows()[4], uint64_t{3} << 44);
}

TEST_F(SwPrimitives, copy_moves_shadow_blocks_and_skips_protected_ones) {
    sw_renderer_set_scale(2);
    sw_vram_write(10, 10, 0x0101);
    sw_vram_write(11, 10, 0x0202);
    g_hr[size_t(21) * g_hr_w + 21] = 0x0303; // a shadow-only detail
    sw_vram_write(41, 10, 0x8000);
    // Checking is on but forcing is off, so the copied colours keep bit 15 clear while column 41
    // stays protected.
    sw_set_mask_bits(0, 1);
    sw_copy_rect(10, 10, 40, 10, 2, 1);
    EXPECT_EQ(px(40, 10), 0x0101);
    EXPECT_EQ(px(41, 10), 0x8000);
    // The detail at shadow (21, 21) is the lower right corner of pixel (10, 10)'s block and must
    // land at (81, 21). Rebuilding the block from the VRAM pixel would give 0x0101 there.
    EXPECT_EQ((std::vector<int>{hr(80, 20), hr(81, 20), hr(80, 21), hr(81, 21)}),
              (std::vector<int>{0x0101, 0x0101, 0x0101, 0x0303}));
    EXPECT_EQ(hr(82, 20), 0x8000) << "the protected pixel's block is untouched";
    EXPECT_EQ(hr(83, 21), 0x8000);
}

TEST_F(SwPrimitives, a_copy_wider_than_vram_is_the_same_as_a_full_row_copy) {
    for (int x = 0; x < kVramWidth; ++x) set_px(x, 20, uint16_t(x + 1));
    sw_copy_rect(3, 20, 0, 21, 3000, 1); // wider than the 1024-pixel row buffer
    // Column x comes from source column x + 3 modulo 1024, so column 1021 holds 1. Going round the
    // row again rewrites the same values, because source and destination are different rows.
    for (int x = 0; x < kVramWidth; ++x)
        ASSERT_EQ(px(x, 21), ((x + 3) & 0x3FF) + 1) << "x " << x;
}

TEST_F(SwPrimitives, lines_with_garbage_coordinates_are_refused) {
    // The end points lie 4,000,000,000 apart, more than a 32-bit int can hold. The shaded line
    // below has the same span vertically.
    sw_draw_line(-2000000000, 0, 2000000000, 5, 0x7FFF);
    sw_draw_shaded_line(0, -2000000000, 1, 7, 2000000000, 2);
    EXPECT_EQ(coverage(0, 0, 8, 8), Picture(8, std::string(8, '.')));
}

TEST_F(SwPrimitives, mono_rectangles_clip_to_the_drawing_area) {
    sw_set_draw_area(2, 2, 5, 3);
    // Both corners of the drawing area are inclusive: columns 2 to 5 and rows 2 to 3 leave a 4 by
    // 2 block.
    sw_draw_flat_rect(0, 0, 8, 8, 0x7FFF);
    EXPECT_EQ(coverage(0, 0, 7, 5),
              (Picture{".......", ".......", "..####.", "..####.", "......."}));
    memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
    // A zero width must draw nothing; any pixel from it would show in column 3 of the next
    // picture.
    sw_draw_flat_rect(3, 0, 0, 8, 0x7FFF);
    sw_draw_flat_rect(3, 3, 2, 1, 0x7FFF); // one row at the area's bottom line
    EXPECT_EQ(coverage(0, 0, 7, 5),
              (Picture{".......", ".......", ".......", "...##..", "......."}));
}

// Texel u of row v in the 15-bit page at x = 512 is (v << 5) | (u + 1).
void paint_page() {
    // Adding 1 to u keeps every painted texel non-zero, so it differs from cleared VRAM. With u
    // below 16 the sum stays under 32 and does not run into v's bits.
    for (int v = 0; v < 16; ++v)
        for (int u = 0; u < 16; ++u) gpu_vram()[v * kVramWidth + 512 + u] = uint16_t((v << 5) | (u + 1));
}
constexpr uint16_t kPage = 0x108;
// Must match the formula in paint_page, since the sprite tests compare drawn pixels with it.
uint16_t texel(int u, int v) { return uint16_t((v << 5) | (u + 1)); }

TEST_F(SwPrimitives, sprites_copy_texels_one_to_one) {
    paint_page();
    sw_draw_textured_rect(100, 100, 4, 2, 3, 5, 0, 0, kPage);
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(px(100 + i, 100 + j), texel(3 + i, 5 + j));
    EXPECT_EQ(px(104, 100), 0);
}

TEST_F(SwPrimitives, scaled_sprites_stretch_and_mirror_their_source) {
    paint_page();
    struct Case {
        int w, h, u0, v0, u1, v1;
        std::vector<int> row0_u; // texel u of each pixel of row 0
        int row1_v;
    };
    // The end coordinates are exclusive, and pixel i samples u0 + i * (u1 - u0) / w, rounded down
    // in the growing case: u 2 to 4 over 4 pixels gives 2, 2.5, 3, 3.5, hence 2, 2, 3, 3.
    // Mirroring from 4 to 0 starts at texel 4 and stops at 1.
    const Case cases[] = {
        {4, 2, 0, 0, 8, 4, {0, 2, 4, 6}, 2},      // shrink by two
        {4, 2, 2, 0, 4, 1, {2, 2, 3, 3}, 0},      // grow by two
        {4, 2, 4, 0, 0, 2, {4, 3, 2, 1}, 1},      // mirrored horizontally
        {3, 2, 0, 6, 3, 2, {0, 1, 2}, 4},         // mirrored vertically: v 6, then 4
    };
    for (const Case& c : cases) {
        // Clears four rows from row 100, at two bytes a pixel, so that a case cannot pass on
        // pixels left by the previous one.
        memset(gpu_vram() + 100 * kVramWidth, 0, 4 * kVramWidth * 2);
        sw_draw_textured_rect_scaled(100, 100, c.w, c.h, c.u0, c.v0, c.u1, c.v1, 0, 0, kPage);
        for (int i = 0; i < c.w; ++i)
            EXPECT_EQ(px(100 + i, 100), texel(c.row0_u[i], c.v0)) << "u0 " << c.u0 << " px " << i;
        EXPECT_EQ(px(100, 101), texel(c.row0_u[0], c.row1_v)) << "u0 " << c.u0;
    }
}

TEST_F(SwPrimitives, sprites_in_a_scale_2_shadow_repeat_each_texel_over_a_block) {
    paint_page();
    sw_renderer_set_scale(2);
    sw_draw_textured_rect(10, 10, 2, 1, 4, 0, 0, 0, kPage);
    EXPECT_EQ((std::vector<int>{hr(20, 20), hr(21, 20), hr(20, 21), hr(21, 21), hr(22, 20)}),
              (std::vector<int>{texel(4, 0), texel(4, 0), texel(4, 0), texel(4, 0), texel(5, 0)}));
    EXPECT_EQ(hr(20, 22), 0);
}

TEST_F(SwPrimitives, lines_plot_both_ends_with_bresenham_steps) {
    struct Case {
        int x0, y0, x1, y1;
        Picture expect; // 5 x 4 at (0, 0)
    };
    // The first two cases swap the end points and must give the same picture. The others are a
    // single point, a steep line that steps along y, and a level line drawn right to left.
    const Case cases[] = {
        {0, 0, 3, 1, {"##...", "..##.", ".....", "....."}},
        {3, 1, 0, 0, {"##...", "..##.", ".....", "....."}},
        {2, 2, 2, 2, {".....", ".....", "..#..", "....."}},
        {1, 0, 2, 3, {".#...", ".#...", "..#..", "..#.."}},
        {4, 0, 0, 0, {"#####", ".....", ".....", "....."}},
    };
    for (const Case& c : cases) {
        memset(gpu_vram(), 0, 8 * kVramWidth * 2);
        sw_draw_line(c.x0, c.y0, c.x1, c.y1, 0x7FFF);
        EXPECT_EQ(coverage(0, 0, 5, 4), c.expect)
            << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
    }
}

TEST_F(SwPrimitives, lines_are_clipped_pointwise_and_polyline_joints_are_drawn_twice) {
    sw_set_draw_area(0, 0, 2, 511);
    // The start lies outside the area, yet columns 0 to 2 are still drawn: points outside are
    // skipped one by one rather than the line being rejected.
    sw_draw_line(-2, 0, 4, 0, 0x7FFF);
    EXPECT_EQ(coverage(0, 0, 5, 1), (Picture{"###.."}));
    sw_set_draw_area(0, 0, 1023, 511);
    // A polyline is a chain of segments; the joint belongs to both.
    sw_set_semi_transparency(1, 1);
    // Blending here adds the colour to what is already there, so a pixel drawn once over black
    // holds 1, and the joint at (3, 10), drawn by both segments, holds 2.
    sw_draw_line(0, 10, 3, 10, 1);
    sw_draw_line(3, 10, 3, 12, 1);
    EXPECT_EQ((std::vector<int>{px(2, 10), px(3, 10), px(3, 11), px(3, 12)}),
              (std::vector<int>{1, 2, 1, 1}));
}

TEST_F(SwPrimitives, shaded_lines_step_from_the_first_colour_to_exactly_the_last) {
    sw_draw_shaded_line(0, 0, rgb15(0, 31, 3), 10, 0, rgb15(31, 0, 3));
    // The change from the first colour is cut to a whole number. At k = 5 it is 31 * 5 / 10 = 15,
    // so red is 15 and green is 31 - 15 = 16; at k = 10 it is the full 31.
    const int red[] = {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 31};
    const int green[] = {31, 28, 25, 22, 19, 16, 13, 10, 7, 4, 0};
    for (int k = 0; k <= 10; ++k) EXPECT_EQ(px(k, 0), rgb15(red[k], green[k], 3)) << "k " << k;
    // A line of zero length has no steps to divide the colour change by; it plots one pixel in the
    // first colour.
    sw_draw_shaded_line(5, 5, rgb15(9, 9, 9), 5, 5, rgb15(1, 1, 1));
    EXPECT_EQ(px(5, 5), rgb15(9, 9, 9));
}

TEST_F(SwPrimitives, lines_in_the_shadow_plot_scaled_blocks) {
    sw_renderer_set_scale(2);
    sw_draw_line(1, 1, 2, 1, 0x7FFF);
    // Passing hr makes the picture read the shadow: pixels (1, 1) and (2, 1) become columns 2 to 5
    // of rows 2 and 3.
    EXPECT_EQ(coverage(0, 0, 7, 5, hr),
              (Picture{".......", ".......", "..####.", "..####.", "......."}));
}

} // namespace
