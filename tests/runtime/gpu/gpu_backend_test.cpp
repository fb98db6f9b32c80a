// The renderer backend table and the software backend's drawing environment:
// slot order, the name, the setters' stored values, the hi-res shadow, the
// blend modes and mask bits across every primitive, dirty rows, and VRAM
// being usable before the first GPU reset.
#include <cmath>
#include <cstddef>
#include <functional>

#include "tests/runtime/gpu/sw_fixture.h"

namespace {

// Each offset is compared with its index times the pointer size, so a sampled slot also pins the
// total size of what comes before it. With 8-byte pointers, fill_rect at index 12 must start at
// byte 96. Inserting or removing a slot ahead of it shifts that offset and fails the check.
TEST(GpuBackendTable, slots_keep_their_fixed_order_and_the_table_ends_with_null) {
    struct Slot {
        size_t offset;
        size_t index;
    };
    const Slot slots[] = {
        {offsetof(GPUBackend, name), 0},
        {offsetof(GPUBackend, init), 1},
        {offsetof(GPUBackend, set_perspective_triangle), 11},
        {offsetof(GPUBackend, fill_rect), 12},
        {offsetof(GPUBackend, draw_flat_triangle), 14},
        {offsetof(GPUBackend, draw_line), 21},
        {offsetof(GPUBackend, render_display), 23},
        {offsetof(GPUBackend, vram_transfer_out), 28},
        {offsetof(GPUBackend, set_draw_offset), 31},
        {offsetof(GPUBackend, wide_configure), 32},
        {offsetof(GPUBackend, wide_dump_full), 38},
        {offsetof(GPUBackend, terminator), 39},
    };
    for (const Slot& s : slots) EXPECT_EQ(s.offset, s.index * sizeof(void*)) << "slot " << s.index;
    // The terminator has index 39, so a size of 40 pointers means nothing follows it and there is
    // no padding at the end.
    EXPECT_EQ(sizeof(GPUBackend), 40 * sizeof(void*));
    EXPECT_EQ(SW_BACKEND.terminator, nullptr);
}

TEST(GpuBackendTable, the_active_backend_is_the_software_table_named_software) {
    EXPECT_EQ(g_b, &SW_BACKEND);
    EXPECT_STREQ(g_b->name, "software");
    // Every slot a caller may call without testing must be present.
    const void* required[] = {
        (void*)g_b->init,          (void*)g_b->set_scale,
        (void*)g_b->scale,         (void*)g_b->set_texture_filter,
        (void*)g_b->texture_filter, (void*)g_b->set_semi_transparency,
        (void*)g_b->set_mask_bits, (void*)g_b->set_texture_window,
        (void*)g_b->set_color_modulation, (void*)g_b->fill_rect,
        (void*)g_b->copy_rect,     (void*)g_b->draw_flat_triangle,
        (void*)g_b->draw_gouraud_triangle, (void*)g_b->draw_textured_triangle,
        (void*)g_b->draw_shaded_textured_triangle, (void*)g_b->draw_flat_rect,
        (void*)g_b->draw_textured_rect, (void*)g_b->draw_textured_rect_scaled,
        (void*)g_b->draw_line,     (void*)g_b->draw_shaded_line,
        (void*)g_b->render_display, (void*)g_b->render_display_hires,
        (void*)g_b->vram_write,    (void*)g_b->vram_read,
        (void*)g_b->vram_transfer_in, (void*)g_b->vram_transfer_out,
        (void*)g_b->set_draw_area, (void*)g_b->get_draw_area,
        (void*)g_b->set_draw_offset,
    };
    // The number in a failure message is the position in this array, not the slot number in the
    // struct: fill_rect is entry 9 here but slot 12 there.
    for (size_t i = 0; i < sizeof(required) / sizeof(required[0]); ++i)
        EXPECT_NE(required[i], nullptr) << "required slot " << i;
    // These two are checked apart from the list above, which holds the slots that callers use
    // without testing. The software table has to fill them as well.
    EXPECT_NE((void*)g_b->set_precise_triangle, nullptr);
    EXPECT_NE((void*)g_b->set_perspective_triangle, nullptr);
}

// Runs in a fresh process, so no GPU reset (init) has happened yet.
TEST(GpuBackendBeforeReset, vram_is_drawn_read_and_restored_before_the_first_gpu_reset) {
    // The threadsafe style runs the test binary again for the child, so its globals start fresh.
    // The fast style would only fork and inherit whatever GPU state earlier tests had left.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed expectation inside the child would not reach the parent's results, so the checks
    // are gathered in ok and handed over as the exit status, 0 or 3. The pixel at (2, 1) is read
    // twice: first it holds the rectangle's 0x001F, then 0, because the full-size image has
    // replaced it. The last check expects the blue pixel 0x7C00 to come out as 0xFF0000FF, with 31
    // widened to 0xFF.
    EXPECT_EXIT(
        {
            bool ok = true;
            g_b->draw_flat_rect(1, 1, 2, 1, 0x001F);
            ok &= g_b->vram_read(2, 1) == 0x001F;
            g_b->fill_rect(0, 5, 4, 1, 0x03E0);
            ok &= gpu_vram()[5 * kVramWidth + 3] == 0x03E0;
            // A state load hands the whole VRAM back through the table.
            static uint16_t image[kVramWidth * kVramHeight];
            image[7 * kVramWidth + 9] = 0x7C00;
            g_b->vram_transfer_in(0, 0, kVramWidth, kVramHeight, image);
            ok &= g_b->vram_read(9, 7) == 0x7C00 && g_b->vram_read(2, 1) == 0;
            uint32_t out = 0;
            ok &= g_b->render_display(&out, 4, 9, 7, 1, 1) == 1 && out == 0xFF0000FFu;
            std::exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

using SwBackend = SwRaster;

// Reading back through gpu_vram() shows that a null argument does not detach the rasteriser from
// the shared array.
TEST_F(SwBackend, init_with_a_null_array_keeps_drawing_into_vram) {
    sw_renderer_init(nullptr);
    sw_draw_flat_rect(4, 4, 1, 1, 0x1234);
    EXPECT_EQ(px(4, 4), 0x1234);
}

TEST_F(SwBackend, setters_store_the_values_the_rasteriser_uses) {
    // Modulation is stored in five bits, the input divided by 8: 128 becomes 16 and 255 becomes
    // 31.
    sw_set_color_modulation(128, 255, 0, 1);
    EXPECT_EQ(g_mod_r, 16);
    EXPECT_EQ(g_mod_g, 31);
    EXPECT_EQ(g_mod_b, 0);
    EXPECT_EQ(g_raw_texture, 1);

    // Each edge is limited to VRAM on its own, x to 0..1023 and y to 0..511. The edges are not
    // sorted against each other, so this area ends with its top at 511 and its bottom at 0.
    sw_set_draw_area(-5, 600, 2000, -1);
    int l, t, r, b;
    sw_get_draw_area(&l, &t, &r, &b);
    EXPECT_EQ((std::vector<int>{l, t, r, b}), (std::vector<int>{0, 511, 1023, 0}));

    // The word packs four 5-bit fields from bit 0 up: mask x, mask y, offset x, offset y. 0x7C1F
    // fills the first and third with 0x1F, and the shifts by 5 and 15 put 3 and 2 into the others.
    sw_set_texture_window(0x7C1F | (3u << 5) | (2u << 15));
    EXPECT_EQ(g_tw_mask_x, 0x1F);
    EXPECT_EQ(g_tw_mask_y, 3);
    EXPECT_EQ(g_tw_off_x, 0x1F);
    EXPECT_EQ(g_tw_off_y, 2);

    // A filter value above 1 is stored as 1, and the setter returns the stored value. The blend
    // mode below instead keeps its low two bits, so 6 becomes 2, where a clamp would have given 3.
    EXPECT_EQ(sw_set_texture_filter(5), 1);
    EXPECT_EQ(sw_texture_filter(), 1);
    sw_set_semi_transparency(1, 6);
    EXPECT_EQ(g_semi_trans_mode, 2);
}

TEST_F(SwBackend, perspective_weights_are_valid_only_when_all_are_positive) {
    struct Case {
        int valid;
        float q0, q1, q2;
        int expect;
    };
    // A zero weight is rejected just like a negative one, and so is NaN, for which a
    // greater-than-zero comparison is false. The third case has good weights but a zero valid
    // flag, which is enough to turn the correction off.
    const Case cases[] = {
        {1, 1.0f, 0.0f, 0.5f, 0}, {1, 1.0f, 0.5f, 0.25f, 1}, {0, 1.0f, 1.0f, 1.0f, 0},
        {1, NAN, 1.0f, 1.0f, 0},  {1, 1.0f, -1.0f, 1.0f, 0},
    };
    for (const Case& c : cases) {
        // The counter runs on across the cases, so only its change is compared: it goes up by one
        // for an accepted triangle and stays put for a rejected one.
        const int before = g_perspective_triangles;
        sw_set_perspective_triangle(c.valid, c.q0, c.q1, c.q2);
        EXPECT_EQ(g_perspective_valid, c.expect) << c.q0 << "," << c.q1 << "," << c.q2;
        EXPECT_EQ(g_perspective_triangles - before, c.expect);
    }
}

// Each setting is first moved away from its default, so a field that init failed to reset would
// show up in the comparison. The scale of 2 is set first and must outlive the reset together with
// its shadow buffer.
TEST_F(SwBackend, init_resets_the_environment_but_keeps_the_scale_and_shadow) {
    sw_renderer_set_scale(2);
    sw_set_draw_area(10, 10, 20, 20);
    sw_set_semi_transparency(1, 3);
    sw_set_mask_bits(1, 1);
    sw_set_texture_window(0xFFFFF);
    sw_set_color_modulation(0, 0, 0, 1);
    sw_set_texture_filter(1);
    sw_renderer_init(gpu_vram());
    // The expected defaults are the whole of VRAM as clip area, blending, masks, texture window
    // and filter off, and modulation at 16, which is what the neutral input 128 is stored as.
    EXPECT_EQ((std::vector<int>{g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2, g_semi_trans_enabled,
                                g_semi_trans_mode, g_mask_set_bit, g_mask_check_bit, g_tw_mask_x,
                                g_tw_off_y, g_mod_r, g_mod_g, g_mod_b, g_raw_texture,
                                g_texture_filter}),
              (std::vector<int>{0, 0, 1023, 511, 0, 0, 0, 0, 0, 0, 16, 16, 16, 0, 0}));
    EXPECT_EQ(sw_renderer_scale(), 2);
    EXPECT_NE(g_hr, nullptr);
}

TEST_F(SwBackend, set_scale_clamps_and_allocates_a_black_shadow) {
    struct Case {
        int requested, scale, w, h;
        bool shadow;
    };
    // Requests are limited to 1..4, so 9 gives 4 and a 4096x2048 buffer. The order matters: scale
    // 3 is followed by 0, and 4 by 1, so both drops to scale 1 must also leave g_hr null after a
    // buffer existed.
    const Case cases[] = {{3, 3, 3072, 1536, true}, {0, 1, 1024, 512, false},
                          {-7, 1, 1024, 512, false}, {9, 4, 4096, 2048, true},
                          {1, 1, 1024, 512, false}};
    for (const Case& c : cases) {
        sw_renderer_set_scale(c.requested);
        EXPECT_EQ(sw_renderer_scale(), c.scale) << c.requested;
        EXPECT_EQ(g_hr_w, c.w);
        EXPECT_EQ(g_hr_h, c.h);
        EXPECT_EQ(g_hr != nullptr, c.shadow);
        if (g_hr) {
            bool black = true;
            // Checking one pixel in 997 keeps the scan of millions of pixels short. Since 997 is
            // prime and divides neither width, the samples move through different columns instead
            // of running down one.
            for (size_t i = 0; i < size_t(g_hr_w) * g_hr_h; i += 997) black &= g_hr[i] == 0;
            EXPECT_TRUE(black);
        }
    }
}

TEST_F(SwBackend, semi_transparent_pixels_blend_channelwise_in_four_modes) {
    struct Case {
        int mode;
        uint16_t back, front, expect;
    };
    // Mode 0 averages, 1 adds, 2 subtracts front from back and 3 adds a quarter of the front, each
    // channel held within 0..31. In mode 3, red 10 + 20/4 gives 15, green 20 + 1/4 stays 20
    // because the quarter is rounded down, and blue 31 + 7 stops at 31.
    const Case cases[] = {
        {0, rgb15(10, 20, 31), rgb15(20, 1, 31), rgb15(15, 10, 31)},
        {1, rgb15(10, 20, 31), rgb15(20, 1, 31), rgb15(30, 21, 31)},
        {1, rgb15(20, 0, 0), rgb15(20, 0, 0), rgb15(31, 0, 0)},
        {2, rgb15(10, 20, 31), rgb15(20, 1, 31), rgb15(0, 19, 0)},
        {3, rgb15(10, 20, 31), rgb15(20, 1, 31), rgb15(15, 20, 31)},
        {3, rgb15(0, 30, 0), rgb15(31, 31, 0), rgb15(7, 31, 0)},
    };
    for (const Case& c : cases) {
        set_px(0, 0, c.back);
        set_px(1, 0, c.back | 0x8000); // the back pixel's mask bit does not blend
        sw_set_semi_transparency(1, c.mode);
        sw_draw_flat_rect(0, 0, 2, 1, c.front);
        EXPECT_EQ(px(0, 0), c.expect) << "mode " << c.mode;
        EXPECT_EQ(px(1, 0), c.expect) << "mode " << c.mode;
        // The helper is also called directly, so the rectangle path and blend_pixels have to agree
        // on the same result.
        EXPECT_EQ(blend_pixels(c.back, c.front, c.mode), c.expect);
    }
}

// Every primitive at (0..7, 0..7); the pixel (2, 2) lies inside all of them.
const std::pair<const char*, std::function<void()>> kPrimitives[] = {
    {"flat triangle", [] { sw_draw_flat_triangle(0, 0, 8, 0, 0, 8, 0x7FFF); }},
    {"gouraud triangle", [] { sw_draw_gouraud_triangle(0, 0, 0x7FFF, 8, 0, 0x001F, 0, 8, 0x03E0); }},
    {"textured triangle",
     [] { sw_draw_textured_triangle(0, 0, 0, 0, 8, 0, 8, 0, 0, 8, 0, 8, 0, 0, 0x108); }},
    {"shaded textured triangle",
     [] {
         sw_draw_shaded_textured_triangle(0, 0, 0, 0, 0x808080, 8, 0, 8, 0, 0x808080, 0, 8, 0, 8,
                                          0x808080, 0, 0, 0x108, 0);
     }},
    {"flat rect", [] { sw_draw_flat_rect(0, 0, 8, 8, 0x7FFF); }},
    {"textured rect", [] { sw_draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 0, 0x108); }},
    {"scaled rect", [] { sw_draw_textured_rect_scaled(0, 0, 8, 8, 0, 0, 4, 4, 0, 0, 0x108); }},
    {"line", [] { sw_draw_line(0, 0, 7, 7, 0x7FFF); }},
    {"shaded line", [] { sw_draw_shaded_line(0, 0, 0x7FFF, 7, 7, 0x001F); }},
    {"copy", [] { sw_copy_rect(512, 0, 0, 0, 8, 8); }},
};

// Column 2 has bit 15 clear and column 3 has it set. The copy primitive reads this same block as
// its source, so the mask-set test learns something at (2, 2), where the copied texel does not
// bring the bit along. The block lies in VRAM, so it must be painted again after each clear.
void paint_texture_page() {
    // 15-bit texels at page x = 512 (texpage 0x108), all opaque and bright,
    // half of them flagged semi-transparent.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) gpu_vram()[y * kVramWidth + 512 + x] = uint16_t(0x7FFF | (x & 1) << 15);
}

TEST_F(SwBackend, a_pixel_with_bit15_survives_every_primitive_under_mask_check) {
    for (int semi = 0; semi < 2; ++semi) {
        for (const auto& [name, draw] : kPrimitives) {
            // Without this clear, pixels left by the previous primitive could satisfy the check at
            // (3, 3) even if the current one drew nothing.
            memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
            paint_texture_page();
            // 0x8421 is bit 15 plus 1 in each channel, a dark value that a bright overwrite or an
            // additive blend would visibly change.
            set_px(2, 2, 0x8421);
            sw_set_mask_bits(0, 1);
            sw_set_semi_transparency(semi, 1);
            draw();
            EXPECT_EQ(px(2, 2), 0x8421) << name;
            EXPECT_NE(px(3, 3) & 0x7FFF, 0) << name << ": the unprotected pixel is drawn";
        }
    }
}

TEST_F(SwBackend, mask_set_forces_bit15_on_every_written_pixel) {
    for (const auto& [name, draw] : kPrimitives) {
        memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
        paint_texture_page();
        // Setting is on and checking is off, so no pixel is skipped and the bit on the result has
        // to come from the write itself.
        sw_set_mask_bits(1, 0);
        draw();
        EXPECT_EQ(px(2, 2) & 0x8000, 0x8000) << name;
        EXPECT_EQ(px(3, 3) & 0x8000, 0x8000) << name;
    }
}

TEST_F(SwBackend, drawing_marks_exactly_the_rows_it_writes_while_tracking_is_on) {
    g_psx_vram_dirty_tracking = 1;
    sw_draw_flat_rect(5, 10, 3, 3, 0x7FFF);
    EXPECT_EQ(dirty_rows(), 3);
    // One 64-bit word covers 64 rows, so rows 10, 11 and 12 are bits 10 to 12 of word 0, which is
    // 7 shifted left by 10.
    EXPECT_EQ(gpu_vram_dirty_rows()[0], uint64_t{7} << 10);
    // Rows where every pixel is protected are not written, so not marked.
    for (int x = 0; x < 4; ++x) set_px(x, 100, 0x8000);
    sw_set_mask_bits(0, 1);
    sw_draw_flat_rect(0, 100, 4, 1, 0x7FFF);
    // Marks add up until they are cleared, so a count still at 3 means row 100 added nothing.
    EXPECT_EQ(dirty_rows(), 3);
    // The hi-res pass never marks rows.
    sw_set_mask_bits(0, 0);
    sw_renderer_set_scale(2);
    // The three earlier marks must go, or they would be counted with the triangle. It covers rows
    // 0 to 3 in VRAM, hence 4, while its copy at scale 2 is twice as tall and would raise the
    // count if it marked rows too.
    memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
    sw_draw_flat_triangle(0, 0, 4, 0, 0, 4, 0x7FFF);
    EXPECT_EQ(dirty_rows(), 4);
    g_psx_vram_dirty_tracking = 0;
    // Rows 200 to 203 are unmarked so far, so any mark made with tracking off would push the count
    // past 4.
    sw_draw_flat_rect(0, 200, 4, 4, 0x7FFF);
    EXPECT_EQ(dirty_rows(), 4);
}

} // namespace
