// Pixel access, block transfers in and out with wrap-around, the hi-res
// shadow they keep in step, the dirty rows they mark, and the display
// read-out as 0xAARRGGBB.
#include <numeric>

#include "tests/runtime/gpu/sw_fixture.h"

namespace {

using SwTransfer = SwRaster;

TEST_F(SwTransfer, single_pixels_wrap_and_write_through_to_the_shadow) {
    sw_vram_write(1030, 515, 0x8123);
    EXPECT_EQ(px(6, 3), 0x8123) << "written unchanged, mask bit included";
    EXPECT_EQ(sw_vram_read(6 + 1024, 3 - 512), 0x8123);

    sw_renderer_set_scale(3);
    sw_set_mask_bits(1, 1); // pixel access ignores the mask rules
    sw_vram_write(6, 3, 0x0042);
    EXPECT_EQ(sw_vram_read(6, 3), 0x0042);
    for (int y = 9; y < 12; ++y)
        for (int x = 18; x < 21; ++x) EXPECT_EQ(hr(x, y), 0x0042);
    EXPECT_EQ(hr(21, 9), 0);
}

TEST_F(SwTransfer, blocks_wrap_at_the_right_and_bottom_edges) {
    const uint16_t block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    sw_vram_transfer_in(1020, 511, 8, 2, block);
    for (int k = 0; k < 8; ++k) {
        const int x = (1020 + k) & 0x3FF;
        EXPECT_EQ(px(x, 511), block[k]) << "row 511, k " << k;
        EXPECT_EQ(px(x, 0), block[8 + k]) << "row 0, k " << k;
    }
    uint16_t back[16] = {};
    sw_vram_transfer_out(1020 + 1024, -1, 8, 2, back);
    EXPECT_TRUE(std::equal(block, block + 16, back));

    uint16_t inner[6] = {};
    set_px(40, 7, 0x55);
    sw_vram_transfer_out(39, 6, 3, 2, inner);
    EXPECT_EQ(inner[4], 0x55);
}

// Transfers that wrap round VRAM's right or bottom edge, or are wider than
// VRAM (the row's first pixels written twice, the last write standing), leave
// every shadow pixel the magnified VRAM pixel under it, at every scale.
TEST_F(SwTransfer, transfers_keep_the_whole_shadow_the_magnified_vram) {
    struct Case {
        int x, y, w, h;
    };
    for (int scale : {2, 3, 4}) {
        sw_renderer_set_scale(scale);
        for (const Case& c : {Case{1020, 5, 8, 2}, Case{3, 510, 5, 4}, Case{1000, 20, 1030, 2}, Case{7, 30, 1, 1}}) {
            std::vector<uint16_t> block(size_t(c.w) * c.h);
            for (size_t i = 0; i < block.size(); ++i) block[i] = uint16_t(0x100 + i * 37);
            sw_vram_transfer_in(c.x, c.y, c.w, c.h, block.data());
        }
        EXPECT_EQ(px((1000 + 1029) & 0x3FF, 20), uint16_t(0x100 + 1029 * 37)) << "the last write of a pixel stands";
        int wrong = 0;
        for (int y = 0; y < g_hr_h; ++y)
            for (int x = 0; x < g_hr_w; ++x) wrong += hr(x, y) != px(x / scale, y / scale);
        EXPECT_EQ(wrong, 0) << "scale " << scale;
    }
}

TEST_F(SwTransfer, transfers_ignore_the_mask_bits) {
    set_px(0, 0, 0x8000);
    sw_set_mask_bits(1, 1);
    const uint16_t block[2] = {0x0001, 0x0002};
    sw_vram_transfer_in(0, 0, 2, 1, block);
    EXPECT_EQ(px(0, 0), 0x0001);
    EXPECT_EQ(px(1, 0), 0x0002);
}

TEST_F(SwTransfer, a_whole_vram_transfer_rebuilds_the_shadow) {
    std::vector<uint16_t> image(size_t(kVramWidth) * kVramHeight);
    std::iota(image.begin(), image.end(), uint16_t{0});
    sw_renderer_set_scale(2);
    sw_vram_transfer_in(0, 0, kVramWidth, kVramHeight, image.data());
    bool same = true;
    for (int y = 0; y < kVramHeight && same; y += 7)
        for (int x = 0; x < kVramWidth && same; x += 5)
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b) same &= hr(2 * x + a, 2 * y + b) == px(x, y);
    EXPECT_TRUE(same);
    EXPECT_EQ(hr(2047, 1023), px(1023, 511));
    std::vector<uint16_t> out(image.size());
    sw_vram_transfer_out(0, 0, kVramWidth, kVramHeight, out.data());
    EXPECT_EQ(out, image);

    // A partial block reaches the shadow too.
    const uint16_t block[2] = {0x7001, 0x7002};
    sw_vram_transfer_in(100, 50, 2, 1, block);
    EXPECT_EQ(hr(201, 101), 0x7001);
    EXPECT_EQ(hr(202, 100), 0x7002);
}

TEST_F(SwTransfer, transfers_mark_dirty_rows_and_a_whole_vram_resets_the_baseline) {
    g_psx_vram_dirty_tracking = 1;
    std::vector<uint16_t> image(size_t(kVramWidth) * kVramHeight);
    sw_vram_transfer_in(0, 0, kVramWidth, 511, image.data());
    EXPECT_EQ(dirty_rows(), 511);
    EXPECT_TRUE(s_all);
    sw_vram_transfer_in(0, 0, kVramWidth, kVramHeight, image.data());
    EXPECT_EQ(dirty_rows(), 512);
    EXPECT_FALSE(s_all);

    memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
    const uint16_t block[4] = {};
    sw_vram_transfer_in(0, 511, 2, 2, block);
    EXPECT_EQ(gpu_vram_dirty_rows()[0], 1u);
    EXPECT_EQ(gpu_vram_dirty_rows()[7], uint64_t{1} << 63);
    sw_vram_write(5, 200, 1);
    EXPECT_EQ(dirty_rows(), 3);
}

TEST_F(SwTransfer, display_read_out_expands_channels_to_argb) {
    struct Case {
        uint16_t pixel;
        uint32_t argb;
    };
    const Case cases[] = {
        {0x7FFF, 0xFFFFFFFF}, {0x001F, 0xFFFF0000}, {0x03E0, 0xFF00FF00}, {0x7C00, 0xFF0000FF},
        {0x8000, 0xFF000000}, {0x0010, 0xFF840000}, {0x0421, 0xFF080808},
    };
    const int n = int(sizeof(cases) / sizeof(cases[0]));
    // Laid out across the right edge, so the row wraps after three pixels.
    for (int i = 0; i < n; ++i) set_px((1021 + i) & 0x3FF, 9, cases[i].pixel);
    uint32_t out[2][10];
    memset(out, 0xAB, sizeof(out));
    EXPECT_EQ(sw_render_display(out[0], sizeof(out[0]), 1021, 9, n, 1), n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(out[0][i], cases[i].argb) << std::hex << cases[i].pixel;
    EXPECT_EQ(out[0][n], 0xABABABABu) << "nothing written past the width";
    // Bytes in memory: blue, green, red, alpha.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&out[0][1]);
    EXPECT_EQ((std::vector<int>{bytes[0], bytes[1], bytes[2], bytes[3]}),
              (std::vector<int>{0x00, 0x00, 0xFF, 0xFF}));

    // The pitch separates rows; the rows wrap at the bottom of VRAM.
    set_px(0, 511, 0x001F);
    set_px(0, 0, 0x7C00);
    EXPECT_EQ(sw_render_display(out[0], sizeof(out[0]), 0, 511, 1, 2), 2);
    EXPECT_EQ(out[0][0], 0xFFFF0000u);
    EXPECT_EQ(out[1][0], 0xFF0000FFu);
    EXPECT_EQ(sw_render_display(out[0], sizeof(out[0]), 0, 0, 0, 2), 0);
}

TEST_F(SwTransfer, hi_res_read_out_magnifies_the_shadow) {
    set_px(4, 4, 0x001F);
    uint32_t plain[4], out[4][4];
    EXPECT_EQ(sw_render_display_hires(plain, 8, 4, 4, 2, 2), 4) << "no shadow: like render_display";
    uint32_t expect[4];
    sw_render_display(expect, 8, 4, 4, 2, 2);
    EXPECT_TRUE(std::equal(plain, plain + 4, expect));

    sw_renderer_set_scale(2);
    sw_vram_write(4, 4, 0x001F);
    sw_vram_write(5, 5, 0x7C00);
    EXPECT_EQ(sw_render_display_hires(out[0], sizeof(out[0]), 4, 4, 2, 2), 16);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const uint32_t want = (x < 2 && y < 2)   ? 0xFFFF0000u
                                  : (x >= 2 && y >= 2) ? 0xFF0000FFu
                                                       : 0xFF000000u;
            EXPECT_EQ(out[y][x], want) << x << "," << y;
        }
}

// A read-out that runs past VRAM's right or bottom edge, or starts left of
// it, shows the shadow's blocks of the wrapped pixels: each output pixel
// matches the read-out of its own VRAM pixel alone.
TEST_F(SwTransfer, hi_res_read_out_wraps_round_the_shadow) {
    sw_renderer_set_scale(2);
    for (int r = 0; r < g_hr_h; ++r)
        for (int c = 0; c < g_hr_w; ++c) g_hr[size_t(r) * g_hr_w + c] = uint16_t((r * 31 + c * 7) & 0x7FFF);
    struct Case {
        int x, y, w, h;
    };
    for (const Case& c : {Case{1022, 3, 4, 2}, Case{-1, 510, 3, 3}, Case{5, 7, 1030, 1}}) {
        std::vector<uint32_t> out(size_t(c.w) * 2 * c.h * 2);
        ASSERT_EQ(sw_render_display_hires(out.data(), c.w * 2 * 4, c.x, c.y, c.w, c.h), c.w * c.h * 4);
        int wrong = 0;
        for (int i = 0; i < c.h * 2; ++i) {
            for (int j = 0; j < c.w * 2; ++j) {
                uint32_t alone[2][2];
                sw_render_display_hires(alone[0], sizeof(alone[0]), (c.x + j / 2) & 0x3FF, (c.y + i / 2) & 0x1FF, 1, 1);
                wrong += out[size_t(i) * c.w * 2 + j] != alone[i % 2][j % 2];
            }
        }
        EXPECT_EQ(wrong, 0) << "at " << c.x << "," << c.y << " size " << c.w << "x" << c.h;
    }
}

} // namespace
