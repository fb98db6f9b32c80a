// Widescreen configuration and activation: the margin every hook widens by,
// the native-wide offset and surface, the decision that a frame is plain 4:3
// (no gameplay, no sustained overhang, a movie), the split-screen layout and
// its detection, and which wide surface the backend draws into.
#include "tests/runtime/gpu/ws_fixture.h"

#include <cstdlib>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"

namespace {

using namespace ws_test;

class WsConfig : public WsTest {};

TEST_F(WsConfig, the_margin_follows_mode_squash_guard_and_override)
{
    struct Case {
        const char* name;
        int mode, xnum, xden, num, den, guard, activation_guard, override_margin;
        int margin, activation;
    } cases[] = {
        {"defaults", 0, 1, 1, 4, 3, 0, 0, -1, 0, 0},
        {"mode 1 at 3/4", 1, 3, 4, 4, 3, 0, 0, -1, 53, 53},
        {"mode 1 at 3/4 with 8 guard pixels", 1, 3, 4, 4, 3, 8, 0, -1, 61, 61},
        {"activation guard adds on top", 1, 3, 4, 4, 3, 8, 5, -1, 61, 66},
        {"an override of 0 widens nothing", 1, 3, 4, 4, 3, 8, 5, 0, 0, 0},
        {"an override replaces the margin without guard", 1, 3, 4, 4, 3, 8, 0, 20, 20, 20},
        {"mode 2 at 16:9 on 320 pixels", 2, 1, 1, 16, 9, 0, 0, -1, 53, 53},
        {"mode 2 at 16:9 with guard", 2, 1, 1, 16, 9, 4, 0, -1, 57, 57},
        {"mode 2 at 4:3 has no margin", 2, 1, 1, 4, 3, 0, 0, -1, 0, 0},
        {"a squash factor of 0 has no margin", 1, 0, 4, 4, 3, 0, 0, -1, 0, 0},
        {"a display aspect over 0 has no offset", 2, 1, 1, 16, 0, 0, 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ws_reset();
        ws_full_2d = 1;
        ws_mode = c.mode;
        ws_xnum = c.xnum;
        ws_xden = c.xden;
        ws_cfg_num = c.num;
        ws_cfg_den = c.den;
        ws_cull_guard_pixels = c.guard;
        ws_activation_guard_pixels = c.activation_guard;
        ws_margin_override = c.override_margin;
        EXPECT_EQ(psx_ws_x_margin(), c.margin);
        EXPECT_EQ(psx_ws_activation_margin(), c.activation);
        // The compare hooks widen by exactly the margin.
        EXPECT_EQ(psx_ws_cull_slti(320 + c.margin - 1, 320), 1);
        EXPECT_EQ(psx_ws_cull_slti(320 + c.margin, 320), 0);
    }
}

TEST_F(WsConfig, a_16_9_display_gets_offset_53_and_a_426_pixel_surface_on_the_displayed_buffer)
{
    native_wide_16_9();
    EXPECT_EQ(ws_nw_configured_offset(), 53);
    draw_area(0, 0, 319, 239);
    EXPECT_EQ(g_wide_w, 426);
    EXPECT_EQ(g_wide_off, 53);
    ASSERT_NE(g_wide_cur, nullptr);
    EXPECT_EQ(g_wide_cur_base, 0);
    EXPECT_EQ(g_wide_base[0], 0);

    // A 368-pixel display (dot clock 7, range 512..3080): (36 + 12 * 368) / 72.
    gpu_write_gp1(0x08000040u);
    gpu_write_gp1(0x06000000u | 512u | 3080u << 12);
    EXPECT_EQ(ws_disp_w(), 368);
    EXPECT_EQ(ws_nw_configured_offset(), 61);
}

TEST_F(WsConfig, the_wide_target_follows_the_drawing_area)
{
    native_wide_16_9();
    gpu_write_gp1(0x05000000u | 320u); // the second buffer shown once: remembered
    gpu_write_gp1(0x05000000u);        // back to the first
    struct Case {
        const char* name;
        int left, right;
        bool selected;
        int base;
    } cases[] = {
        {"drawing into the displayed buffer", 0, 319, true, 0},
        {"drawing into a remembered buffer", 320, 639, true, 320},
        {"drawing off screen", 700, 799, false, 0},
        {"back on the displayed buffer", 0, 319, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        draw_area(c.left, 0, c.right, 239);
        EXPECT_EQ(g_wide_cur != nullptr, c.selected);
        if (c.selected) {
            EXPECT_EQ(g_wide_cur_base, c.base);
        }
    }
    // A plain 4:3 frame (no gameplay any more) draws no wide pass.
    ws_full_2d = 0;
    draw_area(0, 0, 319, 239);
    EXPECT_EQ(g_wide_cur, nullptr);
}

// Four overhanging polygons in each of two consecutive frames sustain the
// widened view; it ends with the 7th frame after the last such frame.
TEST_F(WsConfig, without_a_gameplay_signal_a_frame_turns_plain_4_3_seven_frames_after_sustained_overhang)
{
    squash_3_4();
    ws_full_2d = 0;
    ws_anchor_addr = 0;
    // The gameplay word says "in game" and stays so.
    ws_gameplay_state_addr = 0x80001000u;
    ws_gameplay_state_values[0] = 7;
    ws_gameplay_state_value_count = 1;
    psx_write_word(0x80001000u, 7);
    auto overhang_frame = [] {
        for (int k = 0; k < 4; ++k)
            for (uint32_t w : {0x20FFFFFFu, vertex(-60, 10 * k), vertex(100, 10 * k), vertex(0, 10 * k + 8)})
                gpu_write_gp0(w);
    };
    EXPECT_EQ(gpu_ws_present_native_43(), 1) << "no overhang yet";
    overhang_frame();
    next_frame();
    overhang_frame();
    const uint64_t last = s_frame_count;
    for (uint64_t f = last; f <= last + 6; ++f) {
        s_frame_count = f;
        EXPECT_EQ(gpu_ws_present_native_43(), 0) << "frame +" << f - last;
        EXPECT_EQ(psx_ws_x_margin(), 53);
    }
    s_frame_count = last + 7;
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    EXPECT_EQ(psx_ws_x_margin(), 0);
}

TEST_F(WsConfig, the_gameplay_word_is_read_through_the_bus_on_every_call)
{
    squash_3_4();
    ws_gameplay_state_addr = 0x80001000u;
    ws_gameplay_state_values[0] = 3;
    ws_gameplay_state_values[1] = 9;
    ws_gameplay_state_value_count = 2;
    psx_write_word(0x80001000u, 9);
    EXPECT_EQ(ws_game_mode(), 1);
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    psx_write_word(0x80001000u, 4); // same frame: not cached
    EXPECT_EQ(ws_game_mode(), 0);
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    EXPECT_EQ(psx_ws_x_margin(), 0);
}

TEST_F(WsConfig, movies_are_plain_4_3)
{
    squash_3_4();
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    struct Case {
        const char* name;
        int64_t since_decode; // cycles since the MDEC's last colour decode
        bool depth24;
        int plain;
    } cases[] = {
        {"long after a decode", 20000000, false, 0},
        {"right at a decode", 0, false, 1},
        {"the last cycle of the movie window", 10329984, false, 1},
        {"just past the movie window", 10329985, false, 0},
        {"a 24-bit display", 20000000, true, 1},
    };
    psx_cycle_count = 50000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        next_frame(); // the answer is kept per frame
        mdec_last_color_decode_cycle = int64_t(psx_cycle_count) - c.since_decode;
        gpu_write_gp1(0x08000001u | (c.depth24 ? 0x10u : 0u));
        EXPECT_EQ(gpu_ws_present_native_43(), c.plain);
        mdec_last_color_decode_cycle = -100000000;
        EXPECT_EQ(gpu_ws_present_native_43(), c.plain) << "the same frame keeps its answer";
    }
}

TEST_F(WsConfig, the_game_mode_comes_from_gte_activity_tags_or_the_2d_switch)
{
    squash_3_4();
    ws_full_2d = 0;
    EXPECT_EQ(ws_game_mode(), 0);
    ws_last_tag_stamp = int(kFrame) - 2;
    EXPECT_EQ(ws_game_mode(), 1) << "a sprite tag two frames ago";
    ws_last_tag_stamp = int(kFrame) - 3;
    EXPECT_EQ(ws_game_mode(), 0);
    ws_gte_game_mode_cfg = 1;
    ws_last_gte_stamp = int(kFrame) - 45;
    EXPECT_EQ(ws_game_mode(), 1) << "vertices projected 45 frames ago";
    ws_last_gte_stamp = int(kFrame) - 46;
    EXPECT_EQ(ws_game_mode(), 0);
    ws_gte_game_mode_cfg = 0;

    setenv("PSX_WS_FORCE_2D", "1", 1);
    ws_reset(); // forgets the cached switch
    squash_3_4();
    ws_full_2d = 0;
    EXPECT_EQ(ws_game_mode(), 1);
    EXPECT_EQ(gpu_ws_present_native_43(), 0) << "forced 2D needs no overhang either";
    unsetenv("PSX_WS_FORCE_2D");
    ws_reset();
}

TEST_F(WsConfig, a_vertical_split_gives_each_player_a_widened_half)
{
    native_wide_16_9();
    ws_local_viewport_cfg = 1;
    int left = -1, width = -1, surface = -1, pad = -1;
    EXPECT_EQ(ws_local_viewport_layout(&left, &width, &surface, &pad), 0) << "no split seen yet";

    // The game draws the left half, then the right half, of a 320 x 240 display.
    draw_area(0, 0, 159, 239);
    EXPECT_EQ(split_trace_this.left_seen, 1);
    draw_area(160, 0, 319, 239);
    EXPECT_EQ(split_trace_this.right_seen, 1);
    split_recent_left_age = split_recent_right_age = 0;

    // Height 240 at 16:9 wants 427 pixels: each half widens by 267.
    ASSERT_EQ(ws_local_viewport_layout(&left, &width, &surface, &pad), 1);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(width, 160);
    EXPECT_EQ(surface, 426);
    EXPECT_EQ(pad, 133);
    EXPECT_EQ(ws_disp_w(), 160);
    EXPECT_EQ(ws_nw_configured_offset(), 133);
    ws_local_viewport_slot = 1;
    ASSERT_EQ(ws_local_viewport_layout(&left, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(left, 160);

    // The local half gets the wide pass; drawing the other half gets none.
    draw_area(160, 0, 319, 239);
    ASSERT_NE(g_wide_cur, nullptr);
    EXPECT_EQ(g_wide_cur_base, 160);
    EXPECT_EQ(g_wide_w, 426);
    split_recent_left_age = split_recent_right_age = 0;
    draw_area(400, 0, 500, 239);
    EXPECT_EQ(g_wide_cur, nullptr);

    split_recent_left_age = 9;
    EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 0) << "a half not seen for 9 frames";
}

} // namespace
