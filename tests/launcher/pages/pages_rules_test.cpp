// The dashboard's and the settings page's rules checked without a window:
// the start-up note heading the dashboard, which panels show and where (at
// chosen widths), the game panel's art, the display and sound rows with their
// click cycles, the save panel's tiles, cards and battery save with its
// ".bak" copy, and the shell's confirmations. Models come from the test
// host; a few tests swap in a profile of their own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "launcher/model/launcher_tools.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/main/pages_ui.h"
#include "launcher/model/settings_rows.h"
#include "config/user_settings.h"
#include "launcher/pages/main/pages_texts.h"
#include "launcher/pages/setup/setup_texts.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/widgets/launcher_pickers.h"
#include "tests/launcher/fake_tools.h"
#include "tests/launcher/imgui_test_support.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

using Names = std::vector<std::string>;

// Turns the pointers into strings so that comparisons look at the text and not at addresses. The
// list must hold no null, so the end mark of a panel list does not belong in it.
Names names(const std::vector<const char*>& ids) { return Names(ids.begin(), ids.end()); }

// A profile of the test's own, built on the PlayStation's or a cartridge's.
LauncherSystemProfile custom_profile(const LauncherSystemProfile& base, const char* const* dashboard,
                                     const char* const* settings)
{
    // A null list keeps the one of the base profile. Only the pointer to a given list is stored,
    // so the list must live as long as the profile; the tests use static arrays for that.
    LauncherSystemProfile p = base;
    if (dashboard) p.dashboard_panels = dashboard;
    if (settings) p.settings_panels = settings;
    return p;
}

class PagesRules : public LauncherSandbox {};

// ---- dashboard ----

TEST_F(PagesRules, the_dashboard_stacks_below_820_pixels_and_shapes_its_columns_by_the_panels_present)
{
    // Panel lists end with a null pointer. "bogus" in the last list is no registered panel, and
    // the plan must pass over it without changing anything else.
    static const char* const kGameControllerSave[] = {"game", "controller", "save", nullptr};
    static const char* const kWithTpak[] = {"game", "controller", "save", "tpak", "identity", nullptr};
    static const char* const kNoGame[] = {"controller", "save", "bogus", nullptr};
    struct Case {
        const char* what;
        const LauncherSystemProfile* base;
        const char* const* list; // null: the profile's own
        int players, multitap, tpak_slots, identity;
        bool battery_save;
        float width;
        // Filled by position in the table below, so it follows the field order of DashboardPlan. A
        // field added in the middle there would shift the values after it.
        DashboardPlan expected;
    };
    // Stacking starts below 820 pixels: 819 stacks, 820 does not. The PlayStation shows four
    // players only with the multitap on, otherwise two, while the N64 row shows four without it.
    // The last number is 3 in the rows with a save panel, 2 with the Transfer Pak but no save, and
    // 1 with neither.
    const Case cases[] = {
        {"PlayStation, 819 px", &kSystemProfilePsx, nullptr, 2, 0, 0, 0, false, 819.0f,
         {true, true, true, false, true, false, 2, 3}},
        {"PlayStation, 820 px", &kSystemProfilePsx, nullptr, 2, 0, 0, 0, false, 820.0f,
         {false, true, true, false, true, false, 2, 3}},
        {"four players, multitap off", &kSystemProfilePsx, nullptr, 4, 0, 0, 0, false, 1100.0f,
         {false, true, true, false, true, false, 2, 3}},
        {"four players, multitap on", &kSystemProfilePsx, nullptr, 4, 1, 0, 0, false, 1100.0f,
         {false, true, true, false, true, false, 4, 3}},
        {"a battery save the host did not give", &kSystemProfileSnes, kGameControllerSave, 2, 0, 0, 0, false, 1100.0f,
         {false, true, true, false, false, false, 2, 1}},
        {"the same with a battery save", &kSystemProfileSnes, kGameControllerSave, 2, 0, 0, 0, true, 1100.0f,
         {false, true, true, false, true, false, 2, 3}},
        {"Transfer Pak without a save", &kSystemProfileN64, kWithTpak, 4, 0, 2, 1, false, 1100.0f,
         {false, true, true, true, false, true, 4, 2}},
        {"no game panel and an unknown id", &kSystemProfilePsx, kNoGame, 1, 0, 0, 0, false, 1100.0f,
         {false, false, true, false, true, false, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The host and the multitap setting are filled before init(), which builds the model from
        // them. The profile, the battery save and the player count are written over afterwards, so
        // that the case's values hold whatever init() made of them.
        host_.player_count = c.players;
        host_.tpak_slots = c.tpak_slots;
        host_.offer_identity = c.identity;
        settings_.multitap = c.multitap;
        init();
        // The model only points at this profile, so it must stay alive until the plan below is
        // made.
        const LauncherSystemProfile profile = custom_profile(*c.base, c.list, nullptr);
        m().profile = &profile;
        m().has_battery_save = c.battery_save;
        m().player_count = c.players;
        const DashboardPlan plan = dashboard_plan(&m(), c.width);
        // The fields are compared one at a time, so a failure names the part of the plan that is
        // wrong.
        EXPECT_EQ(plan.stacked, c.expected.stacked);
        EXPECT_EQ(plan.game, c.expected.game);
        EXPECT_EQ(plan.controller, c.expected.controller);
        EXPECT_EQ(plan.identity, c.expected.identity);
        EXPECT_EQ(plan.save, c.expected.save);
        EXPECT_EQ(plan.tpak, c.expected.tpak);
        EXPECT_EQ(plan.players, c.expected.players);
        EXPECT_EQ(plan.wide_case, c.expected.wide_case);
    }
}

// ---- settings page ----

// What went wrong while the host started heads the dashboard, every line of
// it, narrow or wide; a start without trouble shows no such note.
TEST_F(PagesRules, the_dashboard_heads_with_what_the_host_met_at_start_up)
{
    const std::string settings_line = "settings.toml could not be read (line 3: bad format: unknown value appeared); "
                                      "it was kept as settings.toml.bad and the defaults are used.";
    const std::string disc_line = "The game file chosen last time is gone: /media/usb/game.bin.";
    // Two separate problems joined by a line break. Both are looked for, so a note that drew only
    // its first line would fail.
    const std::string notice = settings_line + "\n" + disc_line;
    create_headless_imgui(1100.0f, 880.0f);
    const LauncherTheme theme = launcher_theme(kThemePsx);
    // The drawing code reads the theme through this global as well as through the argument. It
    // points at a local, which is why it is set back to null at the end of the test.
    g_th = &theme;
    // 1100 pixels gives the columns and 700, being under the limit of 820, the stacked layout. The
    // note has to appear in both.
    for (const float width : {1100.0f, 700.0f}) {
        host_.startup_notice = notice.c_str();
        init();
        const std::string told = frame_text([&] { draw_dashboard(&m(), &theme, width); });
        EXPECT_NE(told.find(settings_line), std::string::npos) << width << "\n" << told;
        EXPECT_NE(told.find(disc_line), std::string::npos) << width << "\n" << told;
        // The frame's text is gathered in drawing order, so a smaller position means drawn
        // earlier. The verdict for a missing disc stands for the game panel here.
        EXPECT_LT(told.find(disc_line), told.find(kVerdictNoDisc)) << "above the panels";

        // The model is built anew without a notice, so nothing of the first round can remain in
        // the second frame.
        host_.startup_notice = nullptr;
        init();
        const std::string quiet = frame_text([&] { draw_dashboard(&m(), &theme, width); });
        // Checked first to prove that the panels were drawn at all; in an empty frame the two
        // absence checks below would pass for nothing.
        EXPECT_NE(quiet.find(kVerdictNoDisc), std::string::npos) << quiet;
        EXPECT_EQ(quiet.find("could not be read"), std::string::npos) << quiet;
        EXPECT_EQ(quiet.find("is gone"), std::string::npos) << quiet;
    }
    g_th = nullptr;
    ImGui::DestroyContext();
}

TEST_F(PagesRules, the_settings_page_stacks_right_column_panels_and_the_playstation_hotkeys_under_the_audio_panel)
{
    // Only "system" of this list may end up in the stack. The save and controller panels belong
    // elsewhere, and the empty id matches no panel, so none of them may take a place.
    static const char* const kOddColumns[] = {"video", "audio", "save", "controller_config", "system", "", nullptr};
    // "system" stands before "input" here, the reverse of the PlayStation's own order. The
    // expected stack follows the list given, so the order comes from the profile and not from the
    // code.
    static const char* const kNoAudio[] = {"video", "system", "input", "hotkeys", nullptr};
    struct Case {
        const char* what;
        const char* platform;
        const char* const* list; // null: the profile's own
        int players;
        Names stacked;
        bool hotkeys_at_bottom;
    };
    // With two players "input" is missing from the stack because the panel is not available then.
    // The hotkeys are stacked on the PlayStation and go to the bottom of the page on the Game Boy
    // Advance. In the fourth case the list has no hotkeys, so they are in neither place.
    const Case cases[] = {
        {"PlayStation, two players", "PLAYSTATION", nullptr, 2, {"system", "hotkeys"}, false},
        {"PlayStation, four players", "PLAYSTATION", nullptr, 4, {"input", "system", "hotkeys"}, false},
        {"Game Boy Advance", "GAME BOY ADVANCE", nullptr, 1, {"system"}, true},
        {"panels of other columns", "PLAYSTATION", kOddColumns, 2, {"system"}, false},
        {"no audio panel", "PLAYSTATION", kNoAudio, 4, {"system", "input", "hotkeys"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.platform_name = c.platform;
        host_.player_count = c.players;
        init();
        // Starts from the profile that init() chose for the platform, so a case without a list
        // tests that platform's own one.
        const LauncherSystemProfile profile = custom_profile(*m().profile, nullptr, c.list);
        m().profile = &profile;
        const SettingsPagePlan plan = settings_page_plan(&m());
        EXPECT_TRUE(plan.video);
        // Compares addresses on purpose: the audio panel is expected with each list but this one.
        EXPECT_EQ(plan.audio, c.list != kNoAudio);
        EXPECT_EQ(names(plan.stacked), c.stacked);
        EXPECT_EQ(plan.hotkeys_at_bottom, c.hotkeys_at_bottom);
    }
    // The gap is taken off first and the rest halved: (1052 - 16) / 2 = 518.
    EXPECT_FLOAT_EQ(settings_column_width(1052.0f, 16.0f), 518.0f);
    EXPECT_FALSE(settings_two_columns(799.0f));
    EXPECT_TRUE(settings_two_columns(800.0f));
}

TEST_F(PagesRules, a_column_fits_its_panel_only_when_the_host_offers_more_than_the_basic_rows)
{
    init();
    SettingsPagePlan plan = settings_page_plan(&m());
    EXPECT_TRUE(plan.video_fits) << "this build's host offers window size and more";
    EXPECT_TRUE(plan.audio_fits) << "and the high-quality SPU";

    // A host with every offer at zero. The model is built from it directly, past the sandbox's own
    // host, which offers too much for this check.
    OrbelLauncherCHostConfig basic{};
    basic.platform_name = "GAME BOY ADVANCE";
    launcher_model_init(&m(), &settings_, &basic, nullptr);
    plan = settings_page_plan(&m());
    EXPECT_FALSE(plan.video_fits);
    EXPECT_FALSE(plan.audio_fits);

    // Any one optional control is enough.
    const std::vector<std::pair<const char*, std::function<void(OrbelLauncherCHostConfig&)>>> offers = {
        {"HD textures", [](OrbelLauncherCHostConfig& h) { h.offer_hd_textures = 1; }},
        {"rewind", [](OrbelLauncherCHostConfig& h) { h.offer_rewind = 1; }},
        {"a screen layout", [](OrbelLauncherCHostConfig& h) {
             // Static because the host config keeps only the pointer, and the array is still read
             // after the lambda has returned.
             static const char* const kLayouts[] = {"Side by side"};
             h.screen_layout_labels = kLayouts;
             h.screen_layout_count = 1;
         }},
    };
    for (const auto& [what, offer] : offers) {
        // A fresh copy of the basic host for each offer, so that every one must be enough by
        // itself.
        OrbelLauncherCHostConfig host = basic;
        offer(host);
        launcher_model_init(&m(), &settings_, &host, nullptr);
        EXPECT_TRUE(settings_page_plan(&m()).video_fits) << what;
    }
    // A language choice is a row of the audio panel, so it is that column's flag that turns,
    // starting again from the basic host.
    OrbelLauncherCHostConfig languages = basic;
    static const char* const kLanguages[] = {"English"};
    languages.language_labels = kLanguages;
    languages.language_count = 1;
    launcher_model_init(&m(), &settings_, &languages, nullptr);
    EXPECT_TRUE(settings_page_plan(&m()).audio_fits);
}

// ---- game panel ----

TEST_F(PagesRules, the_game_art_takes_the_height_left_by_its_rows_within_248_to_368_pixels)
{
    // The height is what the available space leaves after the rows, held between 248 and 368. For
    // the PlayStation 900 - 318 = 582 is cut to 368, and 100 - 318 is negative and raised to 248.
    init();
    struct Case {
        const LauncherSystemProfile* profile;
        bool battery, password, msu1;
        float available;
        float height;
    };
    // The rows' shares add up: with battery save and password 700 - 198 - 96 - 96 = 310, with the
    // MSU-1 offer 700 - 198 - 198 = 304. Apart from the two clamped rows the sizes are picked to
    // land inside the limits, where a wrong share shows.
    const Case cases[] = {
        {&kSystemProfilePsx, false, false, false, 600.0f, 282.0f}, // 600 - 318
        {&kSystemProfilePsx, false, false, false, 100.0f, 248.0f},
        {&kSystemProfilePsx, false, false, false, 900.0f, 368.0f},
        {&kSystemProfileSnes, false, false, false, 500.0f, 302.0f}, // 500 - 198
        {&kSystemProfileSnes, true, false, false, 600.0f, 306.0f},  // and 96 for the battery save
        {&kSystemProfileSnes, true, true, false, 700.0f, 310.0f},   // and 96 for the password
        {&kSystemProfileSnes, false, false, true, 700.0f, 304.0f},  // and 198 for the MSU-1 offer
    };
    for (const Case& c : cases) {
        m().profile = c.profile;
        m().has_battery_save = c.battery;
        // The password row takes up room as soon as a path is set; no such file is needed for it.
        m().password_text_path = c.password ? "pw.txt" : nullptr;
        m().msu1_patch_pending = c.msu1;
        EXPECT_FLOAT_EQ(game_art_height(&m(), c.available), c.height) << c.profile->id << " " << c.available;
    }

    struct Art {
        LauncherTexture boxart;
        float art_height, panel_width;
        ImVec2 size;
    };
    // Box art keeps its shape: 240 x 320 at 300 high is 240 * 300 / 320 = 225 wide. 800 x 400
    // would be 600 wide at that height, so the panel's 352 pixels decide and the height becomes
    // 176. The drawn case gives up its shape instead: 0.72 * 300 = 216 is cut to 200 while the
    // height stays 300.
    const Art arts[] = {
        {{0, 0, 0}, 300.0f, 352.0f, {216.0f, 300.0f}},      // the drawn case: 0.72 as wide as tall
        {{0, 0, 0}, 300.0f, 200.0f, {200.0f, 300.0f}},      // at most the panel's width
        {{7, 240, 320}, 300.0f, 352.0f, {225.0f, 300.0f}},  // box art to the art's height
        {{7, 800, 400}, 300.0f, 352.0f, {352.0f, 176.0f}},  // a wide one to the panel's width
        {{7, 0, 320}, 248.0f, 352.0f, {178.56f, 248.0f}},   // a picture without width is no box art
    };
    for (const Art& a : arts) {
        const ImVec2 size = game_art_size(a.boxart, a.art_height, a.panel_width);
        // A tolerance is used because sizes such as 0.72 * 248 = 178.56 have no exact float value.
        EXPECT_NEAR(size.x, a.size.x, 0.01f) << a.boxart.width << "x" << a.boxart.height;
        EXPECT_NEAR(size.y, a.size.y, 0.01f) << a.boxart.width << "x" << a.boxart.height;
    }
}

TEST_F(PagesRules, a_cartridge_is_verified_only_when_every_check_in_force_matched)
{
    host_.platform_name = "SUPER NINTENDO";
    // Without a noun for the medium the texts speak of a ROM.
    host_.media_noun = nullptr;
    init();
    struct Case {
        bool selected, has_crc, crc_match;
        uint64_t sha1_count;
        bool sha1_match;
        const char* text;
        bool ok;
    };
    // A check is in force only if there is something to compare with: an expected CRC, or at least
    // one known SHA-1. All in force must match, so a good CRC does not make up for a SHA-1 that is
    // not in the list, nor the other way round. With none in force the game is not recognized. The
    // first row shows that a missing game is reported before its leftover match flags are looked
    // at.
    const Case cases[] = {
        {false, true, true, 0, false, "No ROM loaded", false},
        {true, false, false, 0, false, "ROM not recognized", false}, // nothing to check against
        {true, true, true, 0, false, "ROM verified", true},
        {true, true, true, 1, false, "ROM not recognized", false},
        {true, true, false, 1, true, "ROM not recognized", false},
        {true, false, false, 1, true, "ROM verified", true},
    };
    for (const Case& c : cases) {
        // All five inputs are written in each round, so nothing is carried over and one init() is
        // enough.
        m().game_selected = c.selected;
        m().has_expected_crc32 = c.has_crc;
        m().crc_match = c.crc_match;
        m().known_sha1_count = c.sha1_count;
        m().sha1_match = c.sha1_match;
        const GameStatusLine line = game_cartridge_status(&m());
        EXPECT_EQ(line.text, c.text);
        EXPECT_EQ(line.ok, c.ok) << c.text;
    }
}

// ---- display and sound rows ----

TEST_F(PagesRules, the_playstation_video_panel_shows_its_twelve_rows_in_order)
{
    init();
    const VideoPanelPlan plan = video_panel_plan(&m());
    EXPECT_FALSE(plan.compact);
    EXPECT_TRUE(plan.fits_content);
    // The whole vector is compared, so a row that moved fails as well as one that is missing.
    const std::vector<VideoRow> expected = {kVideoWindowSize,    kVideoRenderer,      kVideoSupersampling,
                                            kVideoFullscreen,    kVideoTextureFiltering, kVideoAntialiasing,
                                            kVideoFmvFilter,     kVideoPerspectiveTextures, kVideoScreenModel,
                                            kVideoVsync,         kVideoRewindDepth,   kVideoRewindInterval};
    EXPECT_EQ(plan.rows, expected);
    std::vector<std::string> labels;
    // Taken from the plan itself, so the labels are checked in the order in which the panel shows
    // them.
    for (VideoRow row : plan.rows) labels.push_back(video_row_label(row));
    EXPECT_EQ(labels, (Names{"Window size", "Renderer", "Supersampling", "Fullscreen", "Texture filtering",
                             "Antialiasing", "FMV filtering", "Perspective textures", "Screen model", "VSync",
                             "Rewind buffer", "Rewind interval"}));

    // Frame interpolation needs a renderer other than the software one.
    host_.offer_frame_interpolation = 1;
    // The offer alone is not enough: with renderer 0, the software one, the row must stay away.
    settings_.renderer = 0;
    init();
    const std::vector<VideoRow> software = video_panel_plan(&m()).rows;
    EXPECT_EQ(std::count(software.begin(), software.end(), kVideoFrameInterpolation), 0);
    // The setting is changed in the model without another init(). The plan is worked out from the
    // current settings on each call, so the row appears at once when the user switches the
    // renderer.
    m().settings.renderer = 1;
    const std::vector<VideoRow> gpu = video_panel_plan(&m()).rows;
    const auto at = std::find(gpu.begin(), gpu.end(), kVideoFrameInterpolation);
    // Stops the test if the row is missing, since the lines below read its neighbours through the
    // iterator. Both neighbours exist because the row belongs in the middle of the list.
    ASSERT_NE(at, gpu.end());
    EXPECT_EQ(*(at - 1), kVideoScreenModel);
    EXPECT_EQ(*(at + 1), kVideoVsync);

    // A console that offers only the basic rows gets the compact layout.
    OrbelLauncherCHostConfig basic{};
    basic.platform_name = "GAME BOY ADVANCE";
    // The HD pack is the one extra offered. It adds its row at the end but does not take the panel
    // out of the compact layout.
    basic.offer_hd_textures = 1;
    launcher_model_init(&m(), &settings_, &basic, nullptr);
    const VideoPanelPlan compact = video_panel_plan(&m());
    EXPECT_TRUE(compact.compact);
    EXPECT_EQ(compact.rows, (std::vector<VideoRow>{kVideoWindowScale, kVideoFullscreen, kVideoLinearFiltering,
                                                   kVideoHdPack}));
}

// Each case writes a raw value, reads the label, clicks once and reads the field again. Many start
// values are outside the cycle, as a settings file may hold them: the label must still show
// something sensible and the click must lead back to a listed value.
TEST_F(PagesRules, each_display_button_reads_its_value_and_a_click_moves_it_along_its_cycle)
{
    static const char* const kTwoRenderers[] = {"Software", "OpenGL (Recommended)"};
    struct Case {
        const char* what;
        std::function<void(LauncherModel&)> set;
        const char* (*label)(const LauncherModel*);
        const char* shows;
        void (*click)(LauncherModel*);
        // A pointer to member lets one loop check a different settings field in each case.
        int32_t OrbelLauncherCSettings::*field;
        int32_t becomes;
    };
    // The height follows from width and aspect, rounded down: 1000 * 3 / 4 = 750 and 1920 * 9 / 21
    // = 822.86, shown as 822. A width of 0 counts as 960, so it shows 960 x 540 and the click goes
    // on to 1280. An unlisted 1000 also moves to 1280, and 1920 wraps round to 960.
    const Case cases[] = {
        {"window size 1000 at 4:3", [](LauncherModel& m) { m.settings.window_width = 1000; m.settings.aspect = 0; },
         launcher_model_window_size_label, "1000 × 750", launcher_model_cycle_window_width,
         &OrbelLauncherCSettings::window_width, 1280},
        {"window size 1920 at 21:9", [](LauncherModel& m) { m.settings.window_width = 1920; m.settings.aspect = 2; },
         launcher_model_window_size_label, "1920 × 822", launcher_model_cycle_window_width,
         &OrbelLauncherCSettings::window_width, 960},
        {"window size 0 at 16:9", [](LauncherModel& m) { m.settings.window_width = 0; m.settings.aspect = 1; },
         launcher_model_window_size_label, "960 × 540", launcher_model_cycle_window_width,
         &OrbelLauncherCSettings::window_width, 1280},
        {"window scale 6", [](LauncherModel& m) { m.settings.window_scale = 6; }, launcher_model_scale_label, "6x",
         launcher_model_cycle_window_scale, &OrbelLauncherCSettings::window_scale, 1},
        {"window scale 0", [](LauncherModel& m) { m.settings.window_scale = 0; }, launcher_model_scale_label, "1x",
         launcher_model_cycle_window_scale, &OrbelLauncherCSettings::window_scale, 1},
        {"renderer 5 of two", [](LauncherModel& m) {
             // Index 5 is past the two labels. The last label is shown and the click wraps to 0,
             // so the array is not read outside its bounds.
             m.renderer_labels = kTwoRenderers;
             m.renderer_count = 2;
             m.settings.renderer = 5;
         },
         launcher_model_renderer_label, "OpenGL (Recommended)", launcher_model_cycle_renderer,
         &OrbelLauncherCSettings::renderer, 0},
        {"renderer without labels", [](LauncherModel& m) {
             // Without a list from the host the label falls back to a built-in name, and the click
             // still moves from 0 to 1.
             m.renderer_labels = nullptr;
             m.renderer_count = 0;
             m.settings.renderer = 0;
         },
         launcher_model_renderer_label, "Software", launcher_model_cycle_renderer, &OrbelLauncherCSettings::renderer, 1},
        {"supersampling 0", [](LauncherModel& m) { m.settings.supersampling = 0; }, launcher_model_supersampling_label,
         "1x", launcher_model_cycle_supersampling, &OrbelLauncherCSettings::supersampling, 2},
        {"supersampling 4", [](LauncherModel& m) { m.settings.supersampling = 4; }, launcher_model_supersampling_label,
         "4x", launcher_model_cycle_supersampling, &OrbelLauncherCSettings::supersampling, 1},
        {"fullscreen -1", [](LauncherModel& m) { m.settings.fullscreen = -1; }, launcher_model_fullscreen_label, "Off",
         launcher_model_cycle_fullscreen, &OrbelLauncherCSettings::fullscreen, 1},
        {"fullscreen 2", [](LauncherModel& m) { m.settings.fullscreen = 2; }, launcher_model_fullscreen_label,
         "Exclusive", launcher_model_cycle_fullscreen, &OrbelLauncherCSettings::fullscreen, 0},
        {"antialiasing 1", [](LauncherModel& m) { m.settings.antialiasing = 1; }, launcher_model_antialiasing_label,
         "On", launcher_model_cycle_antialiasing, &OrbelLauncherCSettings::antialiasing, 0},
        {"antialiasing 4", [](LauncherModel& m) { m.settings.antialiasing = 4; }, launcher_model_antialiasing_label,
         "4x", launcher_model_cycle_antialiasing, &OrbelLauncherCSettings::antialiasing, 8},
        {"FMV filter 3 with antialiasing off", [](LauncherModel& m) {
             // With antialiasing off the label reads Nearest although 3 is stored. The stored
             // choice is kept and the click moves on from it to 4, not from the value shown.
             m.settings.antialiasing = 0;
             m.settings.fmv_filter = 3;
         },
         launcher_model_fmv_filter_label, "Nearest", launcher_model_cycle_fmv_filter,
         &OrbelLauncherCSettings::fmv_filter, 4},
        {"FMV filter 3 with antialiasing on", [](LauncherModel& m) {
             // The same stored 3 with antialiasing on: now the label gives the choice itself.
             m.settings.antialiasing = 2;
             m.settings.fmv_filter = 3;
         },
         launcher_model_fmv_filter_label, "Sharp", launcher_model_cycle_fmv_filter, &OrbelLauncherCSettings::fmv_filter,
         4},
        {"FMV filter 3 with antialiasing not offered", [](LauncherModel& m) {
             // Antialiasing is off here as well, but the host does not offer it, so the user could
             // not turn it on. The label must then show the stored filter and not Nearest.
             m.offer[kOfferAntialiasing] = 0;
             m.settings.antialiasing = 0;
             m.settings.fmv_filter = 3;
         },
         launcher_model_fmv_filter_label, "Sharp", launcher_model_cycle_fmv_filter, &OrbelLauncherCSettings::fmv_filter,
         4},
        {"FMV filter 9", [](LauncherModel& m) { m.settings.antialiasing = 2; m.settings.fmv_filter = 9; },
         launcher_model_fmv_filter_label, "Bicubic", launcher_model_cycle_fmv_filter,
         &OrbelLauncherCSettings::fmv_filter, 1},
        {"screen model 7 of the four kinds", [](LauncherModel& m) { m.settings.screen_model = 7; },
         launcher_model_screen_model_label, "Trinitron", launcher_model_cycle_screen_model,
         &OrbelLauncherCSettings::screen_model, 0},
        {"presentation target 240", [](LauncherModel& m) { m.settings.interpolation_fps = 240; },
         launcher_model_interp_fps_label, "240 fps", launcher_model_cycle_interp_fps,
         &OrbelLauncherCSettings::interpolation_fps, 0},
        {"presentation target 0", [](LauncherModel& m) { m.settings.interpolation_fps = 0; },
         launcher_model_interp_fps_label, "Display refresh", launcher_model_cycle_interp_fps,
         &OrbelLauncherCSettings::interpolation_fps, 90},
        {"presentation target 100", [](LauncherModel& m) { m.settings.interpolation_fps = 100; },
         launcher_model_interp_fps_label, "100 fps", launcher_model_cycle_interp_fps,
         &OrbelLauncherCSettings::interpolation_fps, 90},
        {"vsync 3", [](LauncherModel& m) { m.settings.vsync_mode = 3; }, launcher_model_vsync_label, "Adaptive",
         launcher_model_cycle_vsync, &OrbelLauncherCSettings::vsync_mode, 1},
        {"vsync 0", [](LauncherModel& m) { m.settings.vsync_mode = 0; }, launcher_model_vsync_label, "On",
         launcher_model_cycle_vsync, &OrbelLauncherCSettings::vsync_mode, 2},
        {"rewind depth 75", [](LauncherModel& m) { m.settings.rewind_depth = 75; }, launcher_model_rewind_depth_label,
         "50", launcher_model_cycle_rewind_depth, &OrbelLauncherCSettings::rewind_depth, 100},
        {"rewind depth 200", [](LauncherModel& m) { m.settings.rewind_depth = 200; }, launcher_model_rewind_depth_label,
         "200", launcher_model_cycle_rewind_depth, &OrbelLauncherCSettings::rewind_depth, 50},
        {"rewind interval 30", [](LauncherModel& m) { m.settings.rewind_interval = 30; },
         launcher_model_rewind_interval_label, "30", launcher_model_cycle_rewind_interval,
         &OrbelLauncherCSettings::rewind_interval, 1},
        {"rewind interval 15", [](LauncherModel& m) { m.settings.rewind_interval = 15; },
         launcher_model_rewind_interval_label, "15", launcher_model_cycle_rewind_interval,
         &OrbelLauncherCSettings::rewind_interval, 30},
        {"rewind interval 7", [](LauncherModel& m) { m.settings.rewind_interval = 7; },
         launcher_model_rewind_interval_label, "15", launcher_model_cycle_rewind_interval,
         &OrbelLauncherCSettings::rewind_interval, 30},
        {"sample rate 22050", [](LauncherModel& m) { m.settings.audio_frequency = 22050; }, launcher_model_freq_label,
         "22050 Hz", launcher_model_cycle_frequency, &OrbelLauncherCSettings::audio_frequency, 32000},
        {"sample rate 32040", [](LauncherModel& m) { m.settings.audio_frequency = 32040; }, launcher_model_freq_label,
         "32040 Hz", launcher_model_cycle_frequency, &OrbelLauncherCSettings::audio_frequency, 32000},
    };
    // Three habits of the cycles are easy to break. VSync 0 reads as On, the same as 1, so its
    // click goes to 2. Rewind depth 75 reads as 50 and interval 7 as 15, and each click continues
    // from the value shown, to 100 and to 30. An unlisted sample rate is shown as it is, and the
    // click starts at 32000.
    for (const Case& c : cases) {
        // A new model for each case, because some cases also change the renderer list or the
        // offers.
        init();
        c.set(m());
        // Read before the click, since the label depends on the value that the click replaces.
        EXPECT_STREQ(c.label(&m()), c.shows) << c.what;
        c.click(&m());
        EXPECT_EQ(m().settings.*c.field, c.becomes) << c.what;
    }

    // The scaling filter walks Nearest, Linear, Sharp fractional and back.
    init();
    // One button drives two settings, linear_filter and sharp_fractional. The list takes the label
    // before each click, so four rounds show the full cycle of three and its return to the start.
    std::vector<std::string> filters;
    for (int i = 0; i < 4; ++i) {
        filters.push_back(launcher_model_scaling_filter_label(&m()));
        launcher_model_cycle_scaling_filter(&m());
    }
    EXPECT_EQ(filters, (Names{"Nearest", "Linear", "Sharp fractional", "Nearest"}));
    // The fourth click came after the last label was read, so the model is now one step past
    // Nearest, on Linear. The sharp flag must be off again there.
    EXPECT_EQ(m().settings.linear_filter, 1);
    EXPECT_EQ(m().settings.sharp_fractional, 0);

    // The sample rates run in their order.
    m().settings.audio_frequency = 32000;
    // The order is not by size: 32040 comes last, after 48000, and leads back to 32000. A cycle
    // that looked for the next greater rate would skip it.
    std::vector<int32_t> rates;
    for (int i = 0; i < 5; ++i) {
        rates.push_back(m().settings.audio_frequency);
        launcher_model_cycle_frequency(&m());
    }
    EXPECT_EQ(rates, (std::vector<int32_t>{32000, 44100, 48000, 32040, 32000}));
}

TEST_F(PagesRules, the_hd_pack_folder_volume_language_and_output_device_rows)
{
    struct Folder {
        const char* path;
        const char* shown;
    };
    // Both kinds of slash separate folders on every platform. A slash at the very end is not taken
    // as the separator but stays in the name, so "/packs/hires/" gives "hires/" and not an empty
    // text. Null and empty both read as no selection.
    const Folder folders[] = {{"/packs/hires/", "hires/"}, {"C:\\packs\\set2", "set2"}, {"set", "set"}, {"", "(none selected)"},
                              {nullptr, "(none selected)"}};
    for (const Folder& f : folders) EXPECT_EQ(launcher_model_hdpack_folder_name(f.path), f.shown);

    init();
    struct Step {
        int32_t volume;
        int delta;
        int32_t becomes;
    };
    // The volume stays within 0 to 100: 97 + 5 is cut to 100 and 3 - 5 raised to 0. A step at the
    // limit changes nothing.
    for (const Step& s : {Step{97, 5, 100}, Step{3, -5, 0}, Step{50, -5, 45}, Step{100, 5, 100}}) {
        m().settings.volume = s.volume;
        launcher_model_step_volume(&m(), s.delta);
        EXPECT_EQ(m().settings.volume, s.becomes) << s.volume << " " << s.delta;
    }

    static const char* const kOne[] = {"English"};
    m().language_labels = kOne;
    // With a single language the cycle wraps onto itself, so the index must stay 0 and not run
    // past the list.
    m().language_count = 1;
    m().settings.language = 0;
    launcher_model_cycle_language(&m());
    EXPECT_EQ(m().settings.language, 0);
    EXPECT_STREQ(launcher_model_language_label(&m()), "English");

    EXPECT_STREQ(launcher_model_audio_device_preview(&m()), "(system default)");
    // Longer than the settings field: the name is cut to 127 characters and still ends with its
    // terminator, which strlen relies on.
    const std::string long_name(300, 'd');
    launcher_model_set_audio_device(&m(), long_name.c_str());
    EXPECT_EQ(std::strlen(m().settings.audio_device), 127u);
    // An empty name means the system's own device, so this is how a chosen device is given up.
    launcher_model_set_audio_device(&m(), "");
    EXPECT_STREQ(launcher_model_audio_device_preview(&m()), "(system default)");

    // The PlayStation host's rows; a console that hides the sample rate starts with Volume.
    EXPECT_EQ(audio_panel_plan(&m()).rows, (std::vector<AudioRow>{kAudioSampleRate, kAudioVolume, kAudioSpuHq,
                                                                  kAudioLanguage}));
    host_.platform_name = "NINTENDO ENTERTAINMENT SYSTEM";
    init();
    EXPECT_EQ(audio_panel_plan(&m()).rows.front(), kAudioVolume);
}

// ---- save panel ----

class SavePanel : public PagesRules {
protected:
    // The forced browser and the state of the picker are global and would reach into the next
    // test, so both are put back before the sandbox is taken down.
    void TearDown() override
    {
        launcher_pickers_force_builtin(false);
        builtin_picker_reset();
        PagesRules::TearDown();
    }

    // A card file with the given directory blocks (1..15) in use.
    fs::path make_card(const std::string& name, std::initializer_list<int> used)
    {
        const fs::path path = root_ / "cards" / name;
        fs::create_directories(path.parent_path());
        // Formatting must come first: the marks below are written into the directory of a
        // complete, empty card.
        EXPECT_EQ(orbelui_memcard_format_file(path.c_str()), 0);
        std::string card = *read_file(path);
        // Each block has a directory entry of 128 bytes, and block n's entry starts at n * 128, so
        // block 5 is marked at byte 640. Entry 0 belongs to the card's header, hence the range
        // from 1 to 15.
        for (int block : used) card[static_cast<size_t>(block) * 128] = '\x51';
        write_file(path, card);
        return path;
    }
};

TEST_F(SavePanel, tiles_sit_side_by_side_as_far_as_the_width_allows)
{
    struct Case {
        float width;
        int slots;
        float tile;
        int columns;
    };
    // A tile is 300 wide, or as wide as the space if that is less. Two tiles and the gap of 8 need
    // 608 pixels, so 607 still gives one column. The last case has room for three, but there are
    // no more columns than slots.
    const Case cases[] = {
        {250.0f, 2, 250.0f, 1}, {700.0f, 2, 300.0f, 2}, {607.0f, 2, 300.0f, 1}, {608.0f, 2, 300.0f, 2},
        {1000.0f, 1, 300.0f, 1},
    };
    for (const Case& c : cases) {
        const MemcardTiles tiles = memcard_tiles(c.width, 8.0f, c.slots);
        EXPECT_FLOAT_EQ(tiles.width, c.tile) << c.width;
        EXPECT_EQ(tiles.columns, c.columns) << c.width;
    }
    LauncherSystemProfile profile = kSystemProfilePsx;
    // Only a declared count of 1 gives one slot; 0 and 3 both end up as two, so the result always
    // fits the two card slots in the settings.
    for (const auto& [declared, shown] : {std::pair{0, 2}, {1, 1}, {2, 2}, {3, 2}}) {
        profile.save_slots = declared;
        EXPECT_EQ(memcard_slot_count(&profile), shown) << declared;
    }
}

TEST_F(SavePanel, a_card_shows_its_used_blocks_its_name_and_a_sample_while_unknown)
{
    // Slot 0 is left empty and slot 1 gets a real card before init(), so both kinds are ready in
    // one model.
    settings_.memcard_path[0][0] = '\0';
    std::snprintf(settings_.memcard_path[1], sizeof settings_.memcard_path[1], "%s",
                  make_card("two used.mcd", {2, 5}).c_str());
    init();
    // Block n is bit n - 1, so blocks 2 and 5 give 2 + 16 = 18.
    EXPECT_EQ(memcard_shown_mask(&m(), 1), 0b10010) << "blocks 2 and 5";
    EXPECT_EQ(memcard_blocks_text(memcard_shown_mask(&m(), 1)), "2 / 15");
    // The sample is 1 + 4 + 32 = 37 and does not come from a file; it only fills the tile while
    // there is nothing to show.
    EXPECT_EQ(memcard_shown_mask(&m(), 0), 37) << "no card: blocks 1, 3 and 6 as a sample";
    // The path is still set, but the card counts as not inspected, so its real mask must give way
    // to the sample.
    m().memcard_inspected[1] = 0;
    EXPECT_EQ(memcard_shown_mask(&m(), 1), 9) << "blocks 1 and 4 for the second slot";
    // The created flag is asked before the sample: the card is still not inspected, yet an empty
    // card is shown.
    m().memcard_created[1] = 1;
    EXPECT_EQ(memcard_shown_mask(&m(), 1), 0) << "a card just created is empty";
    // The mask has sixteen bits set and a card has fifteen blocks, so the top bit must be left out
    // of the count.
    EXPECT_EQ(memcard_blocks_text(0xFFFF), "15 / 15") << "only fifteen blocks count";

    // The slot index counts from 0 and the name from 1, so index 1 becomes Memory Card 2.
    EXPECT_EQ(memcard_card_name("", 1), "Memory Card 2");
    EXPECT_EQ(memcard_card_name("/home/me/cards/slot1.mcd", 0), "slot1.mcd");
    EXPECT_EQ(memcard_card_name("C:\\cards\\slot2.mcr", 0), "slot2.mcr");
    const std::string sixty(60, 'c');
    // Names are cut to 39 characters, taken from the start of the file name and not from the path.
    EXPECT_EQ(memcard_card_name(("/cards/" + sixty).c_str(), 0), sixty.substr(0, 39));
}

TEST_F(SavePanel, browse_and_new_put_the_card_in_the_slot_and_inspect_it)
{
    const fs::path fixture = make_card("found.mcd", {1, 4});
    init();
    FakeTools tools(root_);
    setenv("FAKE_ZENITY_ANSWER", fixture.c_str(), 1);
    memcard_browse(&m(), 0);
    EXPECT_STREQ(m().settings.memcard_path[0], fixture.c_str());
    EXPECT_EQ(m().memcard_inspected[0], 1);
    // Blocks 1 and 4 are bits 0 and 3: 1 + 8 = 9. The value can only come from reading the chosen
    // file.
    EXPECT_EQ(m().memcard_used_mask[0], 0b1001);
    EXPECT_EQ(m().memcard_created[0], 0);

    // "New" asks for a name, the dialog itself asking before it replaces a file.
    const fs::path fresh = root_ / "cards" / "fresh.mcd";
    // The file exists and is no card, so the size check below proves that its content was replaced
    // and not just accepted.
    write_file(fresh, "a file the user agreed to replace");
    setenv("FAKE_ZENITY_ANSWER", fresh.c_str(), 1);
    memcard_create(&m(), 1);
    EXPECT_STREQ(m().settings.memcard_path[1], fresh.c_str());
    // The size of a PlayStation card image: 16 blocks of 8192 bytes.
    EXPECT_EQ(read_file(fresh)->size(), 131072u);
    EXPECT_EQ(m().memcard_inspected[1], 1);
    EXPECT_EQ(m().memcard_used_mask[1], 0);
    EXPECT_EQ(m().memcard_created[1], 1);
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The exact arguments matter: each is passed on its own, and the patterns spell every letter
    // in both cases because the dialog's filter tells them apart.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"--file-selection", "--title=Select memory card image",
                                                  "--file-filter=PS1 memory card (.mcd .mcr .mc) | *.[mM][cC][dD] "
                                                  "*.[mM][cC][rR] *.[mM][cC]"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"--file-selection", "--save", "--confirm-overwrite",
                                                  "--title=Create new memory card",
                                                  "--file-filter=PS1 memory card (.mcd) | *.[mM][cC][dD] "
                                                  "*.[mM][cC][rR] *.[mM][cC]"}));

    // A pick after a card was created clears the flag.
    setenv("FAKE_ZENITY_ANSWER", fixture.c_str(), 1);
    // Slot 1 still has its created flag from above, so this shows that taking another card clears
    // it and reads the real mask.
    memcard_browse(&m(), 1);
    EXPECT_EQ(m().memcard_created[1], 0);
    EXPECT_EQ(m().memcard_used_mask[1], 0b1001);

    // Cancelled, unwritable or out of range: the slot stays as it was.
    const std::string before = m().settings.memcard_path[0];
    // Exit code 1 is how the dialog reports a cancel. Neither call may touch the path or leave a
    // message behind.
    setenv("FAKE_ZENITY_EXIT", "1", 1);
    memcard_browse(&m(), 0);
    memcard_create(&m(), 0);
    setenv("FAKE_ZENITY_EXIT", "0", 1);
    EXPECT_STREQ(m().memcard_message[0], "") << "a cancel is no failure";
    // The folder of this path does not exist, so the card cannot be written. Creating must fail
    // without making the folder, keep the old card and put the reason on the tile.
    setenv("FAKE_ZENITY_ANSWER", (root_ / "missing" / "x.mcd").c_str(), 1);
    memcard_create(&m(), 0);
    EXPECT_EQ(m().settings.memcard_path[0], before);
    EXPECT_FALSE(fs::exists(root_ / "missing"));
    EXPECT_STREQ(m().memcard_message[0], kCardCreateFailedText) << "the tile says why nothing changed";
    EXPECT_STREQ(m().memcard_message[1], "") << "only on its own tile";
    setenv("FAKE_ZENITY_ANSWER", fixture.c_str(), 1);
    memcard_browse(&m(), 0);
    EXPECT_STREQ(m().memcard_message[0], "") << "the next card taken clears it";
    EXPECT_STREQ(m().settings.memcard_path[0], fixture.c_str());
    // The number of dialog calls is taken first, so that the slots 2 and -1 can be shown to be
    // turned away before a dialog opens and not after it.
    const size_t calls_before = tools.calls().size();
    memcard_browse(&m(), 2);
    memcard_create(&m(), -1);
    memcard_toggle(&m(), 2);
    EXPECT_EQ(tools.calls().size(), calls_before) << "only the first two slots take a card";

    m().settings.memcard_enabled[0] = 1;
    memcard_toggle(&m(), 0);
    EXPECT_EQ(m().settings.memcard_enabled[0], 0);
}

// Without a dialog (no zenity) Browse asks in the built-in browser, which
// opens on the slot's own card and gives its pick to that slot alone, as a
// dialog's answer is given. New cannot name a file there: its tile says why
// nothing opened.
TEST_F(SavePanel, without_a_file_dialog_browse_asks_in_the_built_in_browser_for_its_slot_and_new_says_why_not)
{
    const fs::path kept = make_card("kept.mcd", {2});
    // The extension is in capitals to show that the browser's patterns ignore case.
    const fs::path other = make_card("other.MCR", {1, 4});
    write_file(root_ / "cards" / "notes.txt", "x");
    const fs::path disc = make_disc("game.cue");
    const fs::path bios = make_bios("SCPH1001.BIN", 1);
    // The size is taken from the array element, because path is only a pointer in this loop and
    // its own sizeof would be that of a pointer.
    for (char* path : settings_.memcard_path) safe_copy(path, sizeof settings_.memcard_path[0], kept.c_str());
    safe_copy(settings_.bios_path, sizeof settings_.bios_path, bios.c_str());
    // A game and a BIOS are loaded as well, since the same browser picks those. The checks further
    // down prove that a card's pick leaves them alone.
    init(disc.c_str());
    const std::string game = m().game_path;
    ASSERT_FALSE(game.empty());
    launcher_pickers_force_builtin(true);

    memcard_create(&m(), 1);
    EXPECT_STREQ(m().memcard_message[1], kCardNoDialogText);
    EXPECT_FALSE(g_rom_picker.open) << "New has no browser to ask in";
    // Set by hand so that the pick below has something to clear.
    m().memcard_created[1] = 1;

    memcard_browse(&m(), 1);
    ASSERT_TRUE(g_rom_picker.open);
    EXPECT_FALSE(g_rom_picker.inline_mode) << "the pop-up over the dashboard";
    EXPECT_EQ(g_rom_picker.kind, kPickerMemoryCard1);
    EXPECT_STREQ(g_rom_picker.title, kCardPickerTitle);
    EXPECT_EQ(g_rom_picker.patterns, (Names{"*.mcd", "*.mcr", "*.mc"}));
    EXPECT_EQ(g_rom_picker.description, kCardPickerDescription);
    EXPECT_EQ(g_rom_picker.folder, kept.parent_path().string()) << "opens on the slot's card";
    EXPECT_EQ(g_rom_picker.selected, kept.string());
    Names listed;
    // Only the file names are kept, which makes the expected list independent of the sandbox's
    // folder.
    for (const PickerEntry& entry : builtin_picker_entries()) listed.push_back(fs::path(entry.path).filename());
    EXPECT_EQ(listed, (Names{"kept.mcd", "other.MCR"})) << "card files only";
    EXPECT_STREQ(m().memcard_message[1], kCardNoDialogText) << "kept until a card is taken";

    // A file that the list leaves out can still be named as the selection, so the pattern has to
    // be checked once more when it is used. The refusal keeps the browser open with its reason and
    // the slot unchanged.
    safe_copy(g_rom_picker.selected, sizeof g_rom_picker.selected, (root_ / "cards" / "notes.txt").c_str());
    EXPECT_FALSE(builtin_picker_use_selected(&m()));
    EXPECT_STREQ(g_rom_picker.error, kBrowserNeedsCardText);
    EXPECT_TRUE(g_rom_picker.open) << "stays for another choice";
    EXPECT_STREQ(m().settings.memcard_path[1], kept.c_str());

    // A bare name is looked up in the folder that the browser shows, and the slot must get the
    // full path.
    safe_copy(g_rom_picker.selected, sizeof g_rom_picker.selected, "other.MCR");
    ASSERT_TRUE(builtin_picker_use_selected(&m()));
    EXPECT_FALSE(g_rom_picker.open);
    EXPECT_EQ(m().settings.memcard_path[1], other.string());
    EXPECT_EQ(m().memcard_inspected[1], 1);
    EXPECT_EQ(m().memcard_used_mask[1], 0b1001) << "the card taken is inspected";
    EXPECT_EQ(m().memcard_created[1], 0);
    EXPECT_STREQ(m().memcard_message[1], "");
    EXPECT_EQ(m().settings.memcard_path[0], kept.string()) << "the other slot keeps its card";
    // Still the mask of kept.mcd, block 2 as bit 1, read when the model was made.
    EXPECT_EQ(m().memcard_used_mask[0], 0b10);
    EXPECT_EQ(m().game_path, game);
    EXPECT_EQ(m().settings.bios_path, bios.string());

    // The first slot's Browse: Cancel changes nothing, a pick goes to it.
    memcard_browse(&m(), 0);
    ASSERT_TRUE(g_rom_picker.open);
    EXPECT_EQ(g_rom_picker.kind, kPickerMemoryCard0);
    // Cancel closes the browser without a pick, so the slot must still hold its first card when
    // Browse opens again.
    builtin_picker_cancel();
    EXPECT_EQ(m().settings.memcard_path[0], kept.string());
    memcard_browse(&m(), 0);
    // This time a full path is given, which must be taken as it is and not joined to the folder.
    safe_copy(g_rom_picker.selected, sizeof g_rom_picker.selected, other.c_str());
    ASSERT_TRUE(builtin_picker_use_selected(&m()));
    EXPECT_EQ(m().settings.memcard_path[0], other.string());
    EXPECT_EQ(m().memcard_used_mask[0], 0b1001);
    EXPECT_STREQ(m().memcard_message[0], "");

    FakeTools tools(root_);
    launcher_pickers_force_builtin(false);
    setenv("FAKE_ZENITY_ANSWER", kept.c_str(), 1);
    memcard_browse(&m(), 1);
    EXPECT_FALSE(g_rom_picker.open) << "with a dialog no browser opens";
    EXPECT_EQ(m().settings.memcard_path[1], kept.string());
}

class BatterySave : public PagesRules {
protected:
    void SetUp() override
    {
        // The sandbox comes first, because it provides root_ and the host that are filled below.
        PagesRules::SetUp();
        host_.platform_name = "SUPER NINTENDO";
        save_ = root_ / "saves" / "game.srm";
        // The host keeps only the pointer into save_, so the path is a member that lives through
        // the whole test and must not be changed after this.
        host_.battery_save_path = save_.c_str();
    }
    // The suffix is added to the full name, giving "game.srm.bak", so the original extension is
    // kept.
    fs::path bak() const { return save_.string() + ".bak"; }
    fs::path save_;
};

TEST_F(BatterySave, clear_and_import_keep_the_previous_save_as_bak)
{
    write_file(save_, "first");
    init();
    ASSERT_TRUE(battery_save_present(save_.c_str()));
    const fs::path picked = root_ / "import" / "other.srm";
    write_file(picked, "second");
    // An import first puts the present save aside as the ".bak" copy and then takes over the
    // picked file, so both contents exist afterwards.
    EXPECT_TRUE(battery_save_import(&m(), picked.c_str()));
    EXPECT_EQ(read_file(save_), "second");
    EXPECT_EQ(read_file(bak()), "first");
    write_file(picked, "third");
    EXPECT_TRUE(battery_save_import(&m(), picked.c_str()));
    EXPECT_EQ(read_file(save_), "third");
    EXPECT_EQ(read_file(bak()), "second") << "only the latest previous save is kept";

    // A failed import must leave the save as it was, so the picked file has to be read before the
    // old save is given up.
    EXPECT_FALSE(battery_save_import(&m(), (root_ / "absent.srm").c_str())) << "a picked file that cannot be read";
    EXPECT_EQ(read_file(save_), "third");

    // Clearing takes the save away but keeps its content as the copy, so a mistaken clear can be
    // undone by hand.
    EXPECT_TRUE(battery_save_clear(&m()));
    EXPECT_FALSE(fs::exists(save_));
    EXPECT_EQ(read_file(bak()), "third");
    EXPECT_FALSE(battery_save_present(save_.c_str()));
    EXPECT_FALSE(battery_save_clear(&m())) << "nothing left to clear";

    // Into a game without a save yet: nothing to keep.
    fs::remove(bak());
    // Without a present save there is nothing to put aside, and the import must succeed without
    // leaving an empty copy.
    EXPECT_TRUE(battery_save_import(&m(), picked.c_str()));
    EXPECT_EQ(read_file(save_), "third");
    EXPECT_FALSE(fs::exists(bak()));
}

TEST_F(BatterySave, a_save_whose_backup_cannot_be_written_is_neither_cleared_nor_replaced)
{
    write_file(save_, "the only copy");
    // A folder under that name makes the write fail for any user. Taking away permissions would
    // not stop a test run as root.
    fs::create_directories(bak()); // a folder where the ".bak" file would go
    init();
    const fs::path picked = root_ / "import" / "other.srm";
    write_file(picked, "imported");
    // Both operations have to write the copy first and give up when that fails; otherwise the only
    // copy would be lost.
    EXPECT_FALSE(battery_save_clear(&m()));
    EXPECT_EQ(read_file(save_), "the only copy");
    EXPECT_FALSE(battery_save_import(&m(), picked.c_str()));
    EXPECT_EQ(read_file(save_), "the only copy");
}

TEST_F(BatterySave, only_a_regular_file_counts_as_a_save)
{
    init();
    EXPECT_FALSE(battery_save_present(save_.c_str()));
    // A folder of that name exists as a path but is no save, so testing for mere existence is not
    // enough.
    fs::create_directories(save_);
    EXPECT_FALSE(battery_save_present(save_.c_str()));
    fs::remove(save_);
    // Opening a FIFO for reading waits until someone writes, so the launcher would hang if it
    // opened the path before looking at the file type.
    ASSERT_EQ(mkfifo(save_.c_str(), 0600), 0);
    EXPECT_FALSE(battery_save_present(save_.c_str())) << "a FIFO neither blocks nor counts";
    // Clear goes by the same rule as the presence check, so it refuses and leaves the FIFO in
    // place.
    EXPECT_FALSE(battery_save_clear(&m()));
    EXPECT_TRUE(fs::is_fifo(save_));
    EXPECT_FALSE(battery_save_present(nullptr));
}

// ---- shell modals ----

TEST_F(PagesRules, restoring_defaults_copies_the_host_defaults_with_the_rewind_choices_in_their_sets)
{
    OrbelLauncherCSettings defaults{};
    defaults.volume = 33;
    // Neither 75 nor 3 is a choice of the rewind rows. They become 50 and 15 on the way into the
    // settings, while the volume and window width are copied as they are.
    defaults.rewind_depth = 75;
    defaults.rewind_interval = 3;
    defaults.window_width = 1600;
    host_.default_settings = &defaults;
    settings_.volume = 80;
    init(make_disc("game.cue").c_str());
    // Remembered to show that restoring replaces the settings only and does not drop the game or
    // judge it again.
    const std::string game = m().game_path;
    const int32_t verdict = m().disc_verdict;
    m().restore_defaults_prompt = 1;

    launcher_restore_default_settings(&m());
    EXPECT_EQ(m().settings.volume, 33);
    EXPECT_EQ(m().settings.window_width, 1600);
    EXPECT_EQ(m().settings.rewind_depth, 50);
    EXPECT_EQ(m().settings.rewind_interval, 15);
    EXPECT_EQ(m().game_path, game) << "the selected game is no setting";
    EXPECT_EQ(m().disc_verdict, verdict);
    // The correction is made on the copy in the settings, so the host's own values can be restored
    // again unchanged.
    EXPECT_EQ(m().default_settings.rewind_depth, 75) << "the defaults themselves stay";

    // Without host defaults only the rewind choices are brought into their sets.
    host_.default_settings = nullptr;
    // The model is built again because the host's defaults are taken over by init().
    init();
    m().settings.volume = 12;
    m().settings.rewind_interval = 30;
    launcher_restore_default_settings(&m());
    // With nothing to copy, the user's volume must survive and not fall to zero.
    EXPECT_EQ(m().settings.volume, 12);
    EXPECT_EQ(m().settings.rewind_interval, 15);
}

TEST_F(PagesRules, skipping_the_launcher_happens_only_when_confirmed)
{
    init();
    m().skip_launcher_prompt = 1;
    // Both answers close the prompt, but only the confirmation writes the setting. The cancel is
    // tested first, while the setting is still 0.
    skip_launcher_cancel(&m());
    EXPECT_EQ(m().skip_launcher_prompt, 0);
    EXPECT_EQ(m().settings.skip_launcher, 0);
    m().skip_launcher_prompt = 1;
    skip_launcher_confirm(&m());
    EXPECT_EQ(m().skip_launcher_prompt, 0);
    EXPECT_EQ(m().settings.skip_launcher, 1);
}

TEST_F(PagesRules, the_skip_confirmation_names_the_setting_that_brings_the_launcher_back)
{
    // The text tells the user how to undo the skip once the launcher no longer appears, so it is
    // tested as an instruction: first its parts, then by following it.
    const std::string text = kSkipLauncherText;
    for (const char* part : {"\"--launcher\"", "[launcher]", "settings.toml"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
    // The setting the text quotes, written where it says, turns the skip off.
    const size_t open = text.find("\"skip_launcher");
    ASSERT_NE(open, std::string::npos) << text;
    // The search starts after the opening quote, or it would find that same quote again.
    const size_t close = text.find('"', open + 1);
    ASSERT_NE(close, std::string::npos) << text;
    const fs::path path = root_ / "settings.toml";
    // Cuts out what stands between the quotes, without them, which is why the length is close -
    // open - 1. It is written under the section that the text names, just as a user would do it.
    write_file(path, "[launcher]\n" + text.substr(open + 1, close - open - 1) + "\n");
    const CorvalithV4::UserSettings settings = CorvalithV4::load_user_settings(path);
    // Checks that the loader really found the key. Without this the next check could pass on an
    // ignored line, as a setting that was not read may be false too.
    EXPECT_TRUE(settings.has_skip_launcher) << text;
    EXPECT_FALSE(settings.skip_launcher) << text;
}

} // namespace
} // namespace launcher_test
