// The GPU's control side: GP1 commands and the GPUSTAT bits they show, the
// GPU information latch, GPUREAD streaming a VRAM-to-CPU transfer, the
// remembered display bases, the display geometry and the colour of a
// displayed pixel.
#include "tests/runtime/gpu/gpu_front_fixture.h"

#include <cstdlib>

#include "runtime/core/timing/irq.h"

using namespace gpu_front_test;

namespace {

// Checks the control side by writing GP1 words, with GP0 words first where a state has to be
// prepared, and reading the result back through GPUSTAT, GPUREAD, the display information or the
// GPU's own variables. Tests that compare many settings keep them in tables and call SetUp before
// each row, so that no row inherits state. GPUREAD answers from a latch unless a VRAM-to-CPU
// transfer is running, and several tests depend on that latch keeping its last value. Cases that
// halt or need a changed environment run apart from the others.
struct StatusCase {
    const char* name;
    std::vector<uint32_t> gp0_words;
    std::vector<uint32_t> gp1_words;
    uint32_t mask;  // GPUSTAT bits looked at
    uint32_t value; // their expected value
};

TEST_F(GpuFront, gpustat_shows_the_state_each_command_sets)
{
    // In the display mode row, the low seven bits of 7Fh fill status bits 16-22 and bit 7 is
    // clear, so bit 14 must read 0. The last row has mask 0 and compares nothing here; its result
    // is the port state checked after the loop, so it has to stay last.
    const StatusCase cases[] = {
        {"after reset: display off, field bit 13 set, ready for commands and DMA", {}, {}, 0xFFFFFFFFu, 0x14802000u},
        {"without interlacing bit 13 reads 1", {}, {0x08000000u}, 1u << 13, 1u << 13},
        {"interlaced, bit 13 is the field (0 after reset)", {}, {0x08000020u}, 1u << 13, 0},
        {"draw mode bits 0-10", {0xE10007FFu}, {}, 0x7FFu, 0x7FFu},
        {"texture disable is bit 15", {0xE1000800u}, {}, 1u << 15, 1u << 15},
        {"mask set and check are bits 11-12", {0xE6000003u}, {}, 3u << 11, 3u << 11},
        {"display mode fields", {}, {0x0800007Fu}, 0x7F0000u | (1u << 14), 0x7F0000u},
        {"reverse flag is bit 14", {}, {0x08000080u}, 1u << 14, 1u << 14},
        {"display enable clears bit 23", {}, {0x03000000u}, 1u << 23, 0},
        {"DMA direction 2 shows in bits 25 and 29-30", {}, {0x04000002u}, 0x62000000u, 0x42000000u},
        {"DMA direction 0 clears bit 25", {}, {0x04000000u}, 0x62000000u, 0},
        {"DMA direction 1: bit 25 says the FIFO has room", {}, {0x04000001u}, 0x62000000u, 0x22000000u},
        {"DMA direction 3 without a transfer: bit 25 is bit 27, clear", {}, {0x04000003u}, 0x6A000000u, 0x60000000u},
        {"DMA direction 3 during a transfer: bit 25 is bit 27, set", {0xC0000000u, 0, 0x00010001u}, {0x04000003u},
         0x6A000000u, 0x6A000000u},
        {"a VRAM-to-CPU transfer sets bit 27", {0xC0000000u, 0, 0x00010001u}, {}, 1u << 27, 1u << 27},
        {"command buffer reset leaves the port idle", {0x20000000u, 0}, {0x01000000u}, 0, 0},
    };
    for (const StatusCase& c : cases) {
        SetUp();
        // GP0 words go first: a transfer must be running before the DMA direction is set, and the
        // triangle must be half collected before the reset drops it.
        for (uint32_t w : c.gp0_words) gp0(w);
        for (uint32_t w : c.gp1_words) gpu_write_gp1(w);
        EXPECT_EQ(gpu_read_gpustat() & c.mask, c.value) << c.name;
    }
    // The last case: the half-collected triangle was dropped.
    EXPECT_EQ(gp0_state, kGp0Idle);
}

TEST_F(GpuFront, gp1_commands_repeat_every_64_codes)
{
    // Sets draw mode bits first, so that the reset has something visible to clear.
    gp0(0xE10000FFu);
    gpu_write_gp1(0x40000000u); // reset, like 00h
    EXPECT_EQ(gpu_read_gpustat() & 0x1FFu, 0u);
    EXPECT_EQ(gpu_read_gpustat() & (1u << 23), 1u << 23);
    // Only the low six bits of the top byte choose the command: 0xC4 & 0x3F = 4, just as 0x40 &
    // 0x3F = 0 above.
    gpu_write_gp1(0xC4000001u); // DMA direction, like 04h
    EXPECT_EQ(dma_direction, 1);
}

TEST_F(GpuFront, reset_restores_the_display_range_and_keeps_the_display_bases)
{
    // Each range is moved away from its default, so the values checked after the reset can only
    // come from the reset.
    gpu_write_gp1(0x05000000u | 320u);
    gpu_write_gp1(0x06000000u | (100u << 12) | 50u);
    gpu_write_gp1(0x07000000u | (30u << 10) | 20u);
    gpu_write_gp1(0x00000000u);
    EXPECT_EQ(h_display_x1, 512);
    EXPECT_EQ(h_display_x2, 3072);
    EXPECT_EQ(v_display_y1, 16);
    EXPECT_EQ(v_display_y2, 256);
    EXPECT_EQ(display_area_x, 0);
    EXPECT_EQ(gp0_next_source_addr, 0xFFFFFFFFu);
    // Must stop the test when the list is empty, as the next line would then read index -1.
    ASSERT_GE(ws_fb_n, 1);
    // The display start itself is back at 0, yet 320 is still the newest remembered base: the
    // reset neither empties the list nor adds its own 0.
    EXPECT_EQ(ws_fb_base[ws_fb_n - 1], 320u);
}

TEST(Gp1Fatal, an_unknown_gp1_command_halts_with_its_six_bit_code)
{
    // The second word shows the masking: 0x6F & 0x3F = 0x2F is the code reported, while the
    // message still quotes the whole word.
    for (uint32_t word : {0x0A000000u, 0x6F000123u}) {
        const std::string reason = fatal_reason_of([word] {
            mini_host_reset();
            gpu_write_gp1(word);
            std::exit(0);
        });
        char expect[96];
        snprintf(expect, sizeof expect, "\"GPU GP1 unknown command 0x%02X (word 0x%08X)\",", (word >> 24) & 0x3F, word);
        EXPECT_EQ(reason, expect);
    }
}

TEST_F(GpuFront, gp1_09h_is_a_valid_command_that_changes_nothing_shown)
{
    // Texture disable, status bit 15, is set beforehand, so a 09h that cleared it would change the
    // status word. 49h is the same command by its low six bits.
    gp0(0xE1000800u);
    const uint32_t before = gpu_read_gpustat();
    for (uint32_t word : {0x09000000u, 0x09000001u, 0x49000001u}) {
        gpu_write_gp1(word);
        EXPECT_EQ(gpu_read_gpustat(), before) << std::hex << word;
    }
}

TEST_F(GpuFront, after_a_reset_the_drawing_area_is_the_single_pixel_at_the_origin)
{
    gpu_write_gp1(0x00000000u);
    // The area's corners are inclusive, so an area from (0, 0) to (0, 0) still lets one pixel
    // through, and the triangle's first corner covers it.
    gp0({0x200000F8u, vertex(0, 0), vertex(100, 0), vertex(0, 100)});
    int drawn = 0;
    for (int y = 0; y <= 100; ++y) {
        for (int x = 0; x <= 100; ++x) drawn += px(x, y) != 0;
    }
    EXPECT_EQ(drawn, 1);
    EXPECT_EQ(px(0, 0), 0x1F);
}

TEST_F(GpuFront, gpu_information_answers_through_the_gpuread_latch)
{
    gp0(0xE20ABCDEu);
    gp0(0xE3000000u | (5u << 10) | 7u);
    gp0(0xE4000000u | (200u << 10) | 300u);
    // Sets the Y offset's eleven bits and an X offset of 3; index 5 must return these raw bits,
    // 0x3FF803, with no sign extension.
    gp0(0xE5000000u | 0x3FF800u | 3u);
    const struct {
        uint32_t index;
        uint32_t answer;
    } cases[] = {
        {2, 0x0ABCDEu}, {3, (5u << 10) | 7u}, {4, (200u << 10) | 300u}, {5, 0x3FF803u}, {7, 2u}, {8, 0u},
    };
    for (const auto& c : cases) {
        gpu_write_gp1(0x10000000u | c.index);
        EXPECT_EQ(gpu_read_gpuread(), c.answer) << "index " << c.index;
    }
    // Loads the latch with 2, because the loop above ended on index 8 and left 0, which an index
    // that wrongly answers 0 could not be told from.
    gpu_write_gp1(0x10000007u);
    for (uint32_t unchanged : {0u, 1u, 6u, 9u, 15u}) {
        gpu_write_gp1(0x10000000u | unchanged);
        EXPECT_EQ(gpu_read_gpuread(), 2u) << "index " << unchanged << " leaves the latch";
    }
}

TEST_F(GpuFront, gpuread_streams_two_pixels_per_word_then_repeats_the_last)
{
    gpu_vram()[3 * kVramWidth + 1020] = 0x1111;
    gpu_vram()[3 * kVramWidth + 1021] = 0x2222;
    gpu_vram()[3 * kVramWidth + 1022] = 0x3333;
    // Three pixels in one row make two words: 0x1111 and 0x2222 share the first, low half first,
    // and 0x3333 is alone in the second.
    gp0({0xC0000000u, vertex(1020, 3), 0x00010003u});
    EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 1u << 27);
    EXPECT_EQ(gpu_read_gpuread(), 0x22221111u);
    EXPECT_EQ(gpu_read_gpuread(), 0x00003333u) << "the second word has a zero high half";
    EXPECT_EQ(gpu_read_gpustat() & (1u << 27), 0u);
    // The transfer is over and bit 27 is clear, so this read gets the latch, which still holds the
    // last word.
    EXPECT_EQ(gpu_read_gpuread(), 0x00003333u);
}

TEST_F(GpuFront, gpuread_wraps_around_the_vram_edges)
{
    gpu_vram()[511 * kVramWidth + 1023] = 0x0AAA;
    gpu_vram()[0 * kVramWidth + 0] = 0x0BBB;
    gp0({0xC0000000u, vertex(1023, 511), 0x00020002u});
    // The first word holds (1023, 511) and (0, 511), since the column wraps within the row; only
    // its low half was prepared.
    EXPECT_EQ(gpu_read_gpuread() & 0xFFFFu, 0x0AAAu);
    // The second word is the wrapped row 0, with (1023, 0) in the low half and (0, 0) in the high
    // half.
    EXPECT_EQ(gpu_read_gpuread() >> 16, 0x0BBBu);
}

TEST_F(GpuFront, display_starts_remember_the_last_four_distinct_bases)
{
    ws_fb_n = 0;
    // The second 0 is already known and keeps its old place. When 256 arrives as the fifth
    // distinct base, that 0 is the oldest and drops out, leaving 320, 640, 128, 256. The bases
    // hold only x, not the 12 lines of y.
    for (uint32_t x : {0u, 320u, 0u, 640u, 128u, 256u}) gpu_write_gp1(0x05000000u | (12u << 10) | x);
    EXPECT_EQ(display_area_x, 256);
    EXPECT_EQ(display_area_y, 12);
    ASSERT_EQ(ws_fb_n, 4);
    EXPECT_EQ(std::vector<uint32_t>(ws_fb_base, ws_fb_base + 4), (std::vector<uint32_t>{320, 640, 128, 256}));
}

struct GeometryCase {
    const char* name;
    uint32_t mode;         // GP1(08h) bits
    // Horizontal limits are in video clocks, which the mode's divider turns into pixels; vertical
    // limits are in lines.
    int x1, x2, y1, y2;
    int width, height;
};

TEST_F(GpuFront, display_geometry_follows_the_ranges_and_the_resolution)
{
    // Width is the horizontal range over the divider: (3168 - 608) / 8 = 320, and 2576 / 7 = 368.
    // Height is the range after clamping: PAL turns 0..400 into 20..308, which is 288 lines, while
    // a range that is empty once clamped falls back to 240.
    const GeometryCase cases[] = {
        {"320 wide from 608..3168", 1, 608, 3168, 16, 256, 320, 240},
        {"an empty horizontal range gives the table width", 1, 3000, 3000, 16, 256, 320, 240},
        {"368 mode divides by 7", 0x40, 0, 2576, 16, 256, 368, 240},
        {"512 mode divides by 5, rounding down", 2, 0, 2583, 16, 256, 516, 240},
        {"640 mode divides by 4, rounding down", 3, 0, 2303, 16, 256, 576, 240},
        {"256 mode divides by 10, rounding down", 0, 100, 2679, 16, 256, 256, 240},
        {"width is at most 640", 3, 0, 4000, 16, 256, 640, 240},
        {"an empty vertical range gives 240", 0, 512, 3072, 0, 0, 256, 240},
        {"480 lines interlaced doubles the height", 0x24, 512, 3072, 16, 256, 256, 480},
        // The 480-line bit counts only with interlacing on.
        {"480 lines without interlacing stays 240", 4, 512, 3072, 16, 256, 256, 240},
        {"PAL clamps to lines 20..308", 8, 512, 3072, 0, 400, 256, 288},
        {"a range above the top clamps", 0, 512, 3072, 300, 400, 256, 240},
    };
    for (const GeometryCase& c : cases) {
        // The ranges and the mode persist from command to command, so each case starts again from
        // the fixture's state.
        SetUp();
        gpu_write_gp1(0x08000000u | c.mode);
        gpu_write_gp1(0x06000000u | uint32_t(c.x2) << 12 | uint32_t(c.x1));
        gpu_write_gp1(0x07000000u | uint32_t(c.y2) << 10 | uint32_t(c.y1));
        gpu_write_gp1(0x05000000u | (7u << 10) | 64u);
        gpu_write_gp1(0x03000000u);
        GPUDisplayInfo info{};
        gpu_get_display_info(&info);
        EXPECT_EQ(info.width, c.width) << c.name;
        EXPECT_EQ(info.height, c.height) << c.name;
        EXPECT_EQ(info.x, 64) << c.name;
        EXPECT_EQ(info.y, 7) << c.name;
        EXPECT_EQ(info.disabled, 0) << c.name;
        EXPECT_EQ(info.is_24bit, 0) << c.name;
    }
}

TEST_F(GpuFront, a_24_bit_height_change_holds_the_presenter_and_forgets_the_upload_edge)
{
    gpu_write_gp1(0x08000010u);
    gpu_write_gp1(0x07000000u | (256u << 10) | 16u); // first height: remembered only
    EXPECT_EQ(s_d24_present_hold, 0);
    // A planted value, so that the 0 checked below must come from the height change.
    s_d24_upload_x1 = 640;
    // The height goes from 256 - 16 = 240 to 240 - 16 = 224, and it is this difference that starts
    // the hold.
    gpu_write_gp1(0x07000000u | (240u << 10) | 16u);
    EXPECT_EQ(s_d24_present_hold, 3);
    EXPECT_EQ(s_d24_upload_x1, 0);
    EXPECT_EQ(s_d24_prev_disp_h, 224);
}

TEST_F(GpuFront, displayed_pixels_read_as_rgb_in_both_depths)
{
    GPUDisplayInfo info{16, 4, 320, 240, 0, 0};
    // Each five-bit channel is shifted up by three, so 31 reads as 0xF8; bit 15 must not leak into
    // any colour.
    gpu_vram()[(4 + 2) * kVramWidth + 16 + 3] = 0x7C1F | 0x8000; // red 31, blue 31, mask bit
    uint8_t r = 0, g = 0, b = 0;
    gpu_display_pixel_rgb(&info, 3, 2, &r, &g, &b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{0xF8, 0, 0xF8}));

    // 24-bit: pixel x of the row starts at byte 3x + 2 * display x.
    info.is_24bit = 1;
    info.x = 2;
    uint16_t* row = &gpu_vram()[(4 + 1) * kVramWidth];
    // Bytes lie low half first: from byte 10 on they are 0x11, 0x22 and 0x33, read as red, green
    // and blue. The pixel therefore straddles two VRAM words.
    row[5] = 0x2211; // bytes 10, 11
    row[6] = 0x4433; // bytes 12, 13
    gpu_display_pixel_rgb(&info, 2, 1, &r, &g, &b); // e = 6 + 4 = 10
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{0x11, 0x22, 0x33}));
    row[1022] = 0xFF00; // byte 2045
    // Filled with ones, so that black for the pixel at byte 2046 can only come from the row limit:
    // its third byte would be 2048, past the 2048 bytes of a row.
    row[1023] = 0xFFFF; // bytes 2046, 2047
    info.x = 0;
    gpu_display_pixel_rgb(&info, 681, 1, &r, &g, &b); // e = 2043: its last byte is 2045
    EXPECT_EQ(r, 0);
    EXPECT_EQ((std::vector<int>{g, b}), (std::vector<int>{0, 0xFF}));
    gpu_display_pixel_rgb(&info, 682, 1, &r, &g, &b); // e = 2046 reads as black
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{0, 0, 0}));
}

TEST(GpustatPollPulse, every_thousandth_status_read_toggles_the_line_flag_when_switched_on)
{
    // This style starts the test program anew for the child, so the read counter and the
    // environment switch begin untouched by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code alone, so the checks are gathered in ok: 999 reads
    // with bit 31 clear and no interrupt bit, then the 1000th with both set, give 0, and anything
    // else gives 3.
    EXPECT_EXIT(
        {
            setenv("PSX_POLLHACK_VBLANK", "1", 1);
            mini_host_reset();
            gpu_write_gp1(0);
            bool ok = true;
            for (int i = 0; i < 999; ++i) ok &= (gpu_read_gpustat() >> 31) == 0;
            ok &= (i_stat & 1u) == 0;
            ok &= (gpu_read_gpustat() >> 31) == 1; // the 1000th read pulses first
            ok &= (i_stat & 1u) == 1 && g_pollhack_vblank_count == 1;
            std::exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(GpuFront, without_the_switch_status_reads_never_pulse)
{
    // Enough reads for two pulses. Two toggles would bring bit 31 back to 0, so the interrupt bit
    // is checked as well.
    for (int i = 0; i < 2500; ++i) gpu_read_gpustat();
    EXPECT_EQ(i_stat & 1u, 0u);
    EXPECT_EQ(gpu_read_gpustat() >> 31, 0u);
}

} // namespace
