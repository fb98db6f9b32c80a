// The controller panels. The dashboard's controller panel: how many cards in
// how many columns, the gamepads each player may choose (remembered ones
// marked disconnected, a pad another player holds not choosable), the
// source shown in the closed list, and choosing a pad. The settings page's
// hotkeys (which, in how many columns) and multitap switch. Under an X
// server, the cards drawn on the dashboard with their connection state, and
// a hotkey captured from its button into config.ini, and Play completing the
// profile of a pad connected at the hand-over. Without a display the window
// tests skip.
#include <SDL.h>

#include <string>

#include "launcher/pages/controller/controller_ui.h"
#include "launcher/binds/launcher_binds.h"
#include "launcher/widgets/launcher_ui.h"
#include "tests/launcher/pad_records.h"
#include "tests/launcher/virtual_pads.h"
#include "tests/launcher/window_test_support.h"

namespace launcher_test {
namespace {

class ControllerPanel : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        init();
        launcher_binds_load(&m(), nullptr, nullptr);
    }
};

TEST_F(ControllerPanel, cards_fill_columns_of_at_least_300_pixels)
{
    const struct {
        float width;
        int players;
        int columns;
    } cases[] = {{616, 2, 2}, {615, 2, 1}, {616, 1, 1}, {2000, 3, 3}, {0, 4, 1}, {932, 4, 3}};
    for (const auto& c : cases)
        EXPECT_EQ(controller_card_columns(c.width, 16.0f, c.players), c.columns) << c.width << " " << c.players;

    const struct {
        int count;
        int multitap;
        int cards;
    } players[] = {{4, 0, 2}, {4, 1, 4}, {9, 1, 8}, {0, 0, 1}, {2, 0, 2}};
    for (const auto& p : players) {
        m().player_count = p.count;
        m().settings.multitap = p.multitap;
        EXPECT_EQ(controller_panel_players(&m()), p.cards) << p.count << " " << p.multitap;
    }
    m().profile = &kSystemProfileSnes;
    m().player_count = 4;
    m().settings.multitap = 0;
    EXPECT_EQ(controller_panel_players(&m()), 4) << "multitap is the PlayStation's";
}

TEST_F(ControllerPanel, the_gamepad_list_marks_gone_pads_and_pads_of_other_players)
{
    m().player_count = 2;
    launcher_model_set_source(&m(), 1, 2, 9, "Pad B", kGuidB);
    launcher_model_set_source(&m(), 0, 2, 0, "Pad A", kGuidA);
    launcher_binds_save_psx_gamepad(&m(), 1); // remembered, not connected now
    const LauncherPadInfo pads[] = {pad_record(9, "Gamepad", kGuidB), pad_record(4, "Third", "0300c")};
    const std::vector<ControllerSourceEntry> entries = controller_source_entries(&m(), 0, pads, 2);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].guid, kGuidA);
    EXPECT_EQ(controller_entry_label(entries[0]), "Pad A (disconnected)");
    EXPECT_EQ(entries[0].device_id, 0);
    EXPECT_EQ(controller_entry_label(entries[1]), "Controller") << "SDL gave no name";
    EXPECT_EQ(entries[1].device_id, 9);
    EXPECT_EQ(controller_entry_label(entries[2]), "Third");
    EXPECT_FALSE(controller_pad_taken(&m(), 0, entries[0], pads, 2));
    EXPECT_TRUE(controller_pad_taken(&m(), 0, entries[1], pads, 2)) << "player 2 plays with it";
    EXPECT_FALSE(controller_pad_taken(&m(), 1, entries[1], pads, 2));
    EXPECT_TRUE(controller_entry_is_players(&m(), 0, entries[0], pads, 2));
    EXPECT_TRUE(controller_entry_is_players(&m(), 1, entries[1], pads, 2));

    // Choosing the remembered pad for player 2 takes its profile.
    m().settings.deadzone[0] = 40;
    launcher_binds_save_psx_gamepad(&m(), 1);
    controller_choose_pad(&m(), 1, entries[0]);
    EXPECT_EQ(m().settings.input_source[1], 2);
    EXPECT_EQ(m().pad_device_id[1], 0);
    EXPECT_STREQ(m().pad_display_name[1], "Pad A");
    EXPECT_EQ(m().settings.deadzone[1], 40);

    EXPECT_TRUE(controller_source_entries(&m(), 0, nullptr, 0).size() == 1u) << "only the remembered pad";
}

// Two pads of one model share a GUID: each is listed, the second numbered,
// and the one another player holds is the one that cannot be chosen.
TEST_F(ControllerPanel, two_pads_of_one_model_are_listed_apart_and_each_can_be_chosen)
{
    m().player_count = 3;
    m().settings.multitap = 1;
    const LauncherPadInfo pads[] = {pad_record(3, "Pad A", kGuidA), pad_record(4, "Pad A", kGuidA),
                                    pad_record(6, "Pad B", kGuidB)};
    launcher_model_set_source(&m(), 0, 1, 0, nullptr, nullptr);
    launcher_model_set_source(&m(), 1, 2, 4, "Pad A", kGuidA);
    launcher_binds_save_psx_gamepad(&m(), 2); // the model is remembered too

    std::vector<ControllerSourceEntry> entries = controller_source_entries(&m(), 0, pads, 3);
    ASSERT_EQ(entries.size(), 3u);
    const struct {
        const char* label;
        int32_t device_id;
        bool taken;
    } expected[] = {{"Pad A", 3, false}, {"Pad A (2)", 4, true}, {"Pad B", 6, false}};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].guid, i < 2 ? kGuidA : kGuidB) << i;
        EXPECT_TRUE(entries[i].connected) << i;
        EXPECT_EQ(controller_entry_label(entries[i]), expected[i].label) << i;
        EXPECT_EQ(entries[i].device_id, expected[i].device_id) << i;
        EXPECT_EQ(controller_pad_taken(&m(), 0, entries[i], pads, 3), expected[i].taken) << expected[i].label;
        EXPECT_FALSE(controller_entry_is_players(&m(), 0, entries[i], pads, 3)) << "player 1 plays on the keyboard";
        EXPECT_EQ(controller_entry_is_players(&m(), 1, entries[i], pads, 3), i == 1) << expected[i].label;
    }

    controller_choose_pad(&m(), 0, entries[0]);
    EXPECT_EQ(m().pad_device_id[0], 3);
    EXPECT_EQ(m().settings.device_name[0], std::string(kGuidA)) << "the settings keep the model's GUID";
    EXPECT_TRUE(controller_entry_is_players(&m(), 0, entries[0], pads, 3));
    EXPECT_TRUE(controller_pad_taken(&m(), 2, entries[0], pads, 3)) << "player 3 sees both taken";
    EXPECT_TRUE(controller_pad_taken(&m(), 2, entries[1], pads, 3));
    EXPECT_FALSE(controller_pad_taken(&m(), 2, entries[2], pads, 3));
    EXPECT_EQ(controller_player_link(&m(), 0, pads, 3), ControllerLink::kConnected);

    // Unplugged, the model is listed once, as the remembered pad.
    entries = controller_source_entries(&m(), 0, nullptr, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(controller_entry_label(entries[0]), "Pad A (disconnected)");
    EXPECT_TRUE(controller_pad_taken(&m(), 2, entries[0], nullptr, 0)) << "players 1 and 2 hold the model";
}

TEST_F(ControllerPanel, a_card_says_connected_only_while_its_gamepad_is_there)
{
    const LauncherPadInfo pads[] = {pad_record(9, "Pad B", kGuidB), pad_record(4, "Pad without GUID", "")};
    const struct {
        const char* what;
        int source;
        int32_t device_id;
        const char* guid;
        int pad_count;
        ControllerLink link;
    } cases[] = {
        {"nobody", 0, 0, nullptr, 2, ControllerLink::kNotAssigned},
        {"the keyboard", 1, 0, nullptr, 0, ControllerLink::kConnected},
        {"its pad connected", 2, 9, kGuidB, 2, ControllerLink::kConnected},
        {"its pad connected under another id", 2, 0, kGuidB, 2, ControllerLink::kConnected},
        {"its pad unplugged, another one there", 2, 0, kGuidA, 2, ControllerLink::kDisconnected},
        {"its pad unplugged, an old id left", 2, 9, kGuidA, 2, ControllerLink::kDisconnected},
        {"no pad at all", 2, 0, kGuidA, 0, ControllerLink::kDisconnected},
        {"a pad known by id only", 2, 4, nullptr, 2, ControllerLink::kConnected},
        {"a pad known by id only, unplugged", 2, 5, nullptr, 2, ControllerLink::kDisconnected},
        {"no pad given yet, one there", 2, 0, nullptr, 2, ControllerLink::kConnected},
        {"no pad given yet, none there", 2, 0, nullptr, 0, ControllerLink::kDisconnected},
    };
    for (const auto& c : cases) {
        launcher_model_set_source(&m(), 1, c.source, c.device_id, "Pad", c.guid);
        EXPECT_EQ(controller_player_link(&m(), 1, pads, c.pad_count), c.link) << c.what;
    }
}

TEST_F(ControllerPanel, the_closed_list_shows_the_players_source)
{
    m().offer_mouse = 1;
    m().settings.keyboard_mouse = 1;
    launcher_model_set_source(&m(), 0, 1, 0, nullptr, nullptr);
    launcher_model_set_source(&m(), 1, 1, 0, nullptr, nullptr);
    EXPECT_EQ(controller_source_preview(&m(), 0), "Keyboard + Mouse");
    EXPECT_EQ(controller_source_preview(&m(), 1), "Keyboard");
    launcher_model_set_source(&m(), 1, 2, 3, "Gamepad", kGuidB);
    EXPECT_EQ(controller_source_preview(&m(), 1), kGuidB);
    launcher_model_set_source(&m(), 1, 2, 3, "Arcade Stick", kGuidB);
    EXPECT_EQ(controller_source_preview(&m(), 1), "Arcade Stick");
    launcher_model_set_source(&m(), 1, 0, 0, nullptr, nullptr);
    EXPECT_EQ(controller_source_preview(&m(), 1), "None");
}

TEST_F(ControllerPanel, hotkeys_offered_and_their_columns)
{
    const struct {
        float width;
        int columns;
    } widths[] = {{550, 1}, {559, 1}, {560, 2}, {600, 2}, {899, 3}, {900, 3}, {2000, 3}};
    for (const auto& w : widths) EXPECT_EQ(launcher_hotkey_columns(w.width), w.columns) << w.width;

    EXPECT_EQ(launcher_hotkey_mask(&m()), 0xC391u);
    m().offer_solar = 1;
    EXPECT_EQ(launcher_hotkey_mask(&m()), 0xFB91u);
    m().profile = nullptr;
    m().offer_solar = 0;
    EXPECT_EQ(launcher_hotkey_mask(&m()), 0x7FFu);
    m().profile = &kSystemProfileN64;
    EXPECT_EQ(launcher_hotkey_mask(&m()), 0u);
}

TEST_F(ControllerPanel, switching_multitap_keeps_the_shown_player_among_the_seats)
{
    m().player_count = 6;
    m().config_player = 3;
    launcher_multitap_switched(&m(), true); // switched off
    EXPECT_EQ(m().config_player, 1);
    m().config_player = 3;
    launcher_multitap_switched(&m(), false); // switched on
    EXPECT_EQ(m().config_player, 3);
    m().player_count = 12;
    m().config_player = 7;
    launcher_multitap_switched(&m(), false);
    EXPECT_EQ(m().config_player, 7);
}

class ControllerWindow : public WindowSandbox {
protected:
    void SetUp() override
    {
        WindowSandbox::SetUp();
        host_.setup_flow = 0;
    }
    // Pixels showing the theme's ok colour in the row of the cards' connection
    // state (below the pad pictures, whose buttons are coloured too).
    static int colour_pixels(const Picture& p, int x0, int x1, const ImVec4& colour)
    {
        const int r = static_cast<int>(colour.x * 255 + 0.5f), g = static_cast<int>(colour.y * 255 + 0.5f),
                  b = static_cast<int>(colour.z * 255 + 0.5f);
        int count = 0;
        for (int y = 375; y < 425; ++y)
            for (int x = x0; x < x1; ++x) count += p.distance(x, y, r, g, b) <= 12 ? 1 : 0;
        return count;
    }
    static int ok_pixels(const Picture& p, int x0, int x1)
    {
        return colour_pixels(p, x0, x1, launcher_theme(kThemePsx).ok);
    }
};

TEST_F(ControllerWindow, cards_show_which_players_are_connected)
{
    SKIP_WITHOUT_DISPLAY();
    settings_.input_source[0] = 1;
    settings_.input_source[1] = 0;
    EXPECT_EQ(run(park_pointer() + "wait:4;" + shot_arg("one.png") + ";quit", &settings_,
                  make_disc("game.cue").c_str()),
              kLauncherClosed);
    // Nobody plays with a device that is there: player 2's gamepad is
    // remembered but not plugged in.
    settings_.input_source[0] = 0;
    settings_.input_source[1] = 2;
    std::snprintf(settings_.device_name[1], sizeof settings_.device_name[1], "%s", kGuidA);
    EXPECT_EQ(run(park_pointer() + "wait:4;" + shot_arg("none.png") + ";quit", &settings_,
                  make_disc("game.cue").c_str()),
              kLauncherClosed);
    const Picture one = read_png(shot("one.png"));
    const Picture none = read_png(shot("none.png"));
    ASSERT_EQ(one.width, 1100);
    ASSERT_EQ(none.width, 1100);
    // Two cards side by side: player 1's from 440 to 750, player 2's from 766.
    EXPECT_GT(ok_pixels(one, 440, 750), 60) << "player 1's dot and \"connected\"";
    EXPECT_EQ(ok_pixels(one, 766, 1076), 0) << "player 2 is not assigned";
    EXPECT_EQ(ok_pixels(none, 440, 1076), 0) << "nobody connected";
    const ImVec4 warn = launcher_theme(kThemePsx).warn;
    EXPECT_EQ(colour_pixels(none, 440, 750, warn), 0) << "player 1 is not assigned";
    EXPECT_GT(colour_pixels(none, 766, 1076, warn), 30) << "player 2's pad reads \"disconnected\"";
}

TEST_F(ControllerWindow, a_hotkey_button_captures_the_next_key_combination)
{
    SKIP_WITHOUT_DISPLAY();
    // The settings page's hotkeys panel stacks under the audio panel (no
    // system panel without a BIOS to choose); its first button (Fullscreen)
    // is at 707..837 x 508..538.
    host_.offer_bios = 0;
    const std::string script = park_pointer() + "view:settings;wait:3;" + shot_arg("before.png") +
                               ";caphk:0;wait:2;" + shot_arg("capturing.png") + ";key:F5;wait:2;" +
                               shot_arg("after.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    EXPECT_EQ(read_file(root_ / "work" / "config.ini"), "[KeyMap]\nFullscreen = F5\n");
    const ImVec4 accent = launcher_theme(kThemePsx).accent;
    const int r = static_cast<int>(accent.x * 255 + 0.5f), g = static_cast<int>(accent.y * 255 + 0.5f),
              b = static_cast<int>(accent.z * 255 + 0.5f);
    const char* shots[] = {"before.png", "capturing.png", "after.png"};
    for (int i = 0; i < 3; ++i) {
        const Picture p = read_png(shot(shots[i]));
        ASSERT_EQ(p.width, 1100);
        EXPECT_EQ(p.distance(715, 514, r, g, b) <= 6, i == 1) << shots[i] << ": the button shows the capture";
    }
}

TEST_F(ControllerWindow, play_completes_gamepad_players_with_the_pads_connected_at_the_hand_over)
{
    SKIP_WITHOUT_DISPLAY();
    // The run must leave SDL up: the virtual pad lives in this process's SDL.
    s_quit_sdl = 0;
    VirtualPads pads;
    pads.start();
    const int pad = pads.attach("Hand-over Pad");
    char guid[40];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(SDL_JoystickFromInstanceID(pads.instance(pad))), guid, sizeof guid);

    // Player 3 chose a gamepad but sits outside the two seats the frames keep
    // in step; only the hand-over gives it a pad.
    settings_.input_source[0] = 1;
    settings_.input_source[1] = 1;
    settings_.input_source[2] = 2;
    settings_.deadzone[2] = 35;
    const std::string play = click(971, 817);
    EXPECT_EQ(run(park_pointer() + "wait:2;" + play + ";wait:3", &settings_, make_disc("game.cue").c_str()),
              kLauncherPlay);
    pads.stop();
    SDL_Quit();

    EXPECT_STREQ(settings_.device_name[2], guid);
    const std::string input = read_file(root_ / "work" / "input.ini").value_or("");
    EXPECT_NE(input.find(std::string("[mapping.") + guid + "]\ndeadzone  = 35\n"), std::string::npos) << input;
    EXPECT_NE(input.find("Hand-over Pad"), std::string::npos) << input;
}

} // namespace
} // namespace launcher_test
