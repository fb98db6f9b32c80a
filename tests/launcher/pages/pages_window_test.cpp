// The dashboard, the settings page and the shell's windows in the launcher's
// window under an X server, driven by scripts in LNG_SCRIPT against the test
// host: the dashboard's stacked and column layouts on either side of 820
// pixels with a memory card's block strip, the settings page's two columns
// and its buttons edited up to Play, the confirmations for skipping the
// launcher and restoring defaults, the built-in picker's window (for a disc
// and for a card's Browse), a cartridge console's game panel with its
// MSU-1 offer and save row, and a long game title cut before the header's
// buttons.
// Screenshots are checked at chosen pixels; without a display the tests skip.
#include "launcher/model/launcher_tools.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/setup/setup_ui.h"
#include "tests/launcher/window_test_support.h"

namespace launcher_test {
namespace {

// The PlayStation theme as the screen shows it.
constexpr int kBorder[3] = {40, 50, 72};
constexpr int kAccent[3] = {46, 125, 255};
constexpr int kTitleBar[3] = {41, 74, 122};
constexpr int kPlayY = 817;
constexpr int kBrightText = 600; // channel sum of light text (232, 236, 245)

bool near(const Picture& p, int x, int y, const int (&c)[3], int tolerance = 4)
{
    return p.distance(x, y, c[0], c[1], c[2]) <= tolerance;
}

bool near(const Picture& p, int x, int y, Rgb c, int tolerance = 4)
{
    return p.distance(x, y, c.r, c.g, c.b) <= tolerance;
}

// How many pixels of the column x, from y0 to y1, show the colour.
int column_count(const Picture& p, int x, int y0, int y1, const int (&c)[3])
{
    int count = 0;
    for (int y = y0; y <= y1; ++y) count += near(p, x, y, c) ? 1 : 0;
    return count;
}

// Some pixel of the rectangle shows the colour.
bool any_near(const Picture& p, int x0, int y0, int x1, int y1, Rgb c, int tolerance = 24)
{
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (near(p, x, y, c, tolerance)) return true;
    return false;
}

class PagesWindow : public PageWindowSandbox {
protected:
    // A card file whose directory blocks (1..15) given are in use.
    fs::path make_card(std::initializer_list<int> used)
    {
        const fs::path path = root_ / "cards" / "card.mcd";
        fs::create_directories(path.parent_path());
        EXPECT_EQ(orbelui_memcard_format_file(path.c_str()), 0);
        std::string bytes = *read_file(path);
        for (int block : used) bytes[static_cast<size_t>(block) * 128] = '\x51';
        write_file(path, bytes);
        return path;
    }

    static std::string play_at(int window_width) { return click(window_width - 24 - 105, kPlayY); }
};

TEST_F(PagesWindow, the_dashboard_stacks_at_819_pixels_and_puts_the_game_panel_in_its_own_column_at_820)
{
    SKIP_WITHOUT_DISPLAY();
    std::snprintf(settings_.memcard_path[0], sizeof settings_.memcard_path[0], "%s", make_card({2, 5}).c_str());
    const std::string script = park_pointer() + "size:819x880;wait:4;" + shot_arg("narrow.png") +
                               ";size:820x880;wait:4;" + shot_arg("wide.png") + ";" + click(575, 188) + ";wait:2;" +
                               shot_arg("off.png") + ";" + play_at(820) + ";wait:5";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherPlay);
    EXPECT_EQ(settings_.memcard_enabled[0], 0) << "\"Enabled\" switched the first card off";
    EXPECT_EQ(settings_.memcard_enabled[1], 1);
    EXPECT_STREQ(settings_.memcard_path[0], (root_ / "cards" / "card.mcd").c_str());

    const Picture narrow = read_png(shot("narrow.png"));
    const Picture wide = read_png(shot("wide.png"));
    const Picture off = read_png(shot("off.png"));
    ASSERT_EQ(narrow.width, 819);
    ASSERT_EQ(wide.width, 820);
    ASSERT_EQ(off.width, 820);
    // The game panel's right border: at 400 pixels in the columns, across
    // the whole body when stacked.
    EXPECT_GT(column_count(wide, 423, 130, 740, kBorder), 500);
    EXPECT_LT(column_count(narrow, 423, 130, 740, kBorder), 20);
    EXPECT_GT(column_count(narrow, 24, 130, 740, kBorder), 500) << "its left border in both";

    // The first card's strip in the right column: blocks 2 and 5 in use.
    const Rgb control = screen_colour(launcher_theme(kThemePsx).control);
    for (int n = 0; n < 15; ++n) {
        const int x = 471 + n * 17;
        if (n == 1 || n == 4)
            EXPECT_TRUE(near(wide, x, 299, kAccent)) << "square " << n;
        else
            EXPECT_TRUE(near(wide, x, 299, control)) << "square " << n;
    }
    EXPECT_FALSE(near(narrow, 488, 299, kAccent)) << "no cards beside the stacked game panel";
    // Switched off, the strip fades to 40 per cent.
    EXPECT_FALSE(near(off, 488, 299, kAccent, 30));
    EXPECT_TRUE(off.at(488, 299)[2] > off.at(488, 299)[0] + 30) << "still blue, only faded";
}

// Without a file dialog a card's Browse opens the built-in browser over the
// dashboard on the slot's card; the file used there becomes that slot's card,
// shown on its tile, and Play returns it.
TEST_F(PagesWindow, a_cards_browse_without_a_dialog_asks_in_the_built_in_browser_and_its_pick_goes_to_that_slot)
{
    SKIP_WITHOUT_DISPLAY();
    const fs::path card = make_card({2, 5});
    const fs::path picked = root_ / "cards" / "picked.mcd";
    ASSERT_EQ(orbelui_memcard_format_file(picked.c_str()), 0);
    write_file(root_ / "cards" / "notes.txt", "x");
    settings_.memcard_path[0][0] = '\0';
    std::snprintf(settings_.memcard_path[1], sizeof settings_.memcard_path[1], "%s", card.c_str());
    // The second tile's Browse; in the pop-up the second row, then "Use selected file".
    const std::string script = park_pointer() + "wait:3;" + shot_arg("tiles.png") + ";" + click(832, 347) +
                               ";wait:3;" + shot_arg("popup.png") + ";" + click(270, 411) + ";wait:1;" +
                               click(303, 733) + ";wait:3;" + shot_arg("taken.png") + ";" + play_at(1100) + ";wait:5";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherPlay);
    EXPECT_STREQ(settings_.memcard_path[1], picked.c_str());
    EXPECT_STREQ(settings_.memcard_path[0], "") << "the other slot keeps its own";
    EXPECT_STREQ(game_out_, (root_ / "discs" / "game.cue").c_str()) << "the game stays chosen";

    const Picture tiles = read_png(shot("tiles.png"));
    const Picture popup = read_png(shot("popup.png"));
    const Picture taken = read_png(shot("taken.png"));
    ASSERT_EQ(popup.width, 1100);
    const int top = title_top(popup);
    ASSERT_GT(top, 0) << "\"Select memory card image\" is open";
    EXPECT_TRUE(any_near(popup, 214, top + 66, 330, top + 84, Rgb{kAccent[0], kAccent[1], kAccent[2]}, 4))
        << "its title";
    EXPECT_GT(brightest(popup, {238, top + 270, 340, top + 285}), kBrightText) << "card.mcd";
    EXPECT_GT(brightest(popup, {238, top + 296, 340, top + 311}), kBrightText) << "picked.mcd";
    EXPECT_LT(brightest(popup, {238, top + 322, 340, top + 337}), 200) << "notes.txt is not listed";
    EXPECT_EQ(title_top(taken), -1) << "the pop-up closed with the pick";
    // The second tile's strip: blocks 2 and 5 of card.mcd, none of the blank picked.mcd.
    for (const int x : {795, 846}) {
        EXPECT_TRUE(near(tiles, x, 299, kAccent)) << x;
        EXPECT_FALSE(near(taken, x, 299, kAccent, 30)) << x;
    }
}

TEST_F(PagesWindow, the_settings_page_puts_video_and_audio_side_by_side_and_play_returns_the_edits)
{
    SKIP_WITHOUT_DISPLAY();
    settings_.volume = 0;
    settings_.audio_frequency = 0;
    // Window size, Renderer, Antialiasing and then the FMV filter it unlocks;
    // Sample rate and the volume's "+".
    const std::string script = "view:settings;wait:3;" + shot_arg("settings.png") + ";" + click(224, 197) +
                               ";wait:1;" + click(235, 240) + ";wait:1;" + click(185, 408) + ";wait:1;" +
                               click(211, 450) + ";wait:1;" + click(773, 197) + ";wait:1;" + click(831, 240) +
                               ";wait:1;" + click(831, 240) + ";wait:1;" + play_at(1100) + ";wait:5";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherPlay);
    EXPECT_EQ(settings_.window_width, 1280) << "960 → 1280";
    EXPECT_EQ(settings_.renderer, 1) << "Software → OpenGL (Recommended)";
    EXPECT_EQ(settings_.antialiasing, 2);
    EXPECT_EQ(settings_.fmv_filter, 1) << "unlocked by antialiasing";
    EXPECT_EQ(settings_.audio_frequency, 32000);
    EXPECT_EQ(settings_.volume, 10);
    EXPECT_EQ(settings_.rewind_interval, 15) << "rows not clicked keep their values";

    // The hotkeys panel under the audio panel makes the page scroll: columns
    // of (1052 - 14 - 16) / 2 = 511 pixels, borders at 534 and 551; the
    // audio panel fits its rows, the video panel is taller.
    const Picture p = read_png(shot("settings.png"));
    ASSERT_EQ(p.width, 1100);
    EXPECT_GT(column_count(p, 534, 130, 690, kBorder), 500);
    EXPECT_GT(column_count(p, 551, 130, 400, kBorder), 250);
    EXPECT_EQ(column_count(p, 542, 130, 690, kBorder), 0) << "the gap between the columns";
    EXPECT_GT(column_count(p, 800, 400, 420, kBorder), 0) << "the audio panel's foot";
    EXPECT_GT(column_count(p, 551, 460, 690, kBorder), 200) << "the hotkeys panel stacks under it";
}

// Two columns hold the widest row (Screen model's button) from 800 pixels;
// a narrower window stacks the panels in one column, where every button is
// whole and works.
TEST_F(PagesWindow, the_settings_page_stacks_its_panels_in_one_column_below_800_pixels)
{
    SKIP_WITHOUT_DISPLAY();
    const std::string script = park_pointer() + "view:settings;size:800x880;wait:4;" + shot_arg("two.png") +
                               ";size:799x880;wait:4;" + shot_arg("one.png") + ";" + click(264, 534) + ";wait:2;" +
                               play_at(799) + ";wait:5";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherPlay);
    EXPECT_EQ(settings_.screen_model, 1) << "Raw → CRT";
    const Picture two = read_png(shot("two.png"));
    const Picture one = read_png(shot("one.png"));
    ASSERT_EQ(two.width, 800);
    ASSERT_EQ(one.width, 799);
    // Columns of (752 - 14 - 16) / 2 = 361 pixels: the video panel's right
    // border at 384; in one column at the body's right edge, 799 - 24 - 14.
    EXPECT_GT(column_count(two, 384, 130, 690, kBorder), 500);
    EXPECT_EQ(column_count(one, 384, 130, 690, kBorder), 0);
    EXPECT_GT(column_count(one, 760, 130, 690, kBorder), 500);
}

// A game title longer than the room beside the header's buttons ends short
// of them, at the window's own width and at the narrowest: nothing of it
// shows in the gap before the first button or between the buttons.
TEST_F(PagesWindow, a_long_game_title_stops_short_of_the_header_buttons)
{
    SKIP_WITHOUT_DISPLAY();
    host_.game_title = "The Chronicles of Skarnholt: Ashes of the Northern Crown, Director's Cut";
    host_.credits_text = "Someone";
    struct Case {
        const char* size; // "" for the window's own
        int width;
    };
    for (const Case c : {Case{"", 1100}, Case{"size:704x320;", 704}}) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(run(park_pointer() + c.size + "wait:3;" + shot_arg("header.png") + ";quit", &settings_,
                      make_disc("game.cue").c_str()),
                  kLauncherClosed);
        const Picture p = read_png(shot("header.png"));
        ASSERT_EQ(p.width, c.width);
        // Settings and Credits, 110 pixels each and 6 apart, end 24 pixels
        // from the window's right edge.
        const int first = c.width - 24 - 2 * 110 - 6;
        EXPECT_GT(brightest(p, {first + 10, 40, first + 100, 54}), kBrightText) << "Settings";
        EXPECT_LT(brightest(p, {first - 10, 24, first - 2, 60}), 350) << "the gap before the buttons";
        EXPECT_LT(brightest(p, {first + 111, 24, first + 115, 60}), 350) << "the gap between them";
        EXPECT_GT(brightest(p, {100, 28, 300, 54}), kBrightText) << "the title's start";
    }
}

TEST_F(PagesWindow, skipping_the_launcher_on_boot_asks_first_and_cancel_leaves_it_off)
{
    SKIP_WITHOUT_DISPLAY();
    const std::string checkbox = click(41, kPlayY);
    const std::string script = park_pointer() + "wait:2;" + checkbox + ";wait:3;" + shot_arg("skip_asked.png") + ";" + click(401, 501) +
                               ";wait:1;" + shot_arg("cancelled.png") + ";" + checkbox + ";wait:3;" +
                               click(547, 501) + ";wait:2;" + shot_arg("skipped.png") + ";" + play_at(1100) + ";wait:5";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherPlay);
    EXPECT_EQ(settings_.skip_launcher, 1) << "\"Skip on Boot\" set it";

    const Picture asked = read_png(shot("skip_asked.png"));
    const Picture cancelled = read_png(shot("cancelled.png"));
    const Picture skipped = read_png(shot("skipped.png"));
    ASSERT_EQ(asked.width, 1100);
    ASSERT_EQ(cancelled.width, 1100);
    ASSERT_EQ(skipped.width, 1100);
    EXPECT_EQ(title_top(asked), 339) << "\"Skip the launcher on boot?\" in the middle";
    EXPECT_EQ(title_top(cancelled), -1);
    EXPECT_EQ(title_top(skipped), -1);
    // The check mark: absent the frame after Cancel, there after "Skip on Boot".
    const Rgb accent{kAccent[0], kAccent[1], kAccent[2]};
    EXPECT_FALSE(any_near(cancelled, 28, 804, 54, 830, accent));
    EXPECT_TRUE(any_near(skipped, 28, 804, 54, 830, accent));
}

TEST_F(PagesWindow, restore_defaults_asks_and_copies_the_host_defaults)
{
    SKIP_WITHOUT_DISPLAY();
    OrbelLauncherCSettings defaults{};
    defaults.volume = 33;
    defaults.window_width = 1600;
    defaults.rewind_depth = 75;
    defaults.rewind_interval = 3;
    host_.default_settings = &defaults;
    settings_.volume = 80;
    const std::string script = park_pointer() + "view:settings;wait:2;" + click(99, kPlayY) + ";wait:3;" +
                               shot_arg("asked.png") + ";" + click(550, 483) + ";wait:2;" + shot_arg("restored.png") +
                               ";" + play_at(1100) + ";wait:5";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherPlay);
    EXPECT_EQ(settings_.volume, 33);
    EXPECT_EQ(settings_.window_width, 1600);
    EXPECT_EQ(settings_.rewind_depth, 50) << "75 is no rewind depth";
    EXPECT_EQ(settings_.rewind_interval, 15) << "3 is no rewind interval";
    EXPECT_STREQ(game_out_, (root_ / "discs" / "game.cue").c_str()) << "the game stays chosen";

    const Picture asked = read_png(shot("asked.png"));
    const Picture restored = read_png(shot("restored.png"));
    ASSERT_EQ(asked.width, 1100);
    EXPECT_GT(title_top(asked), 0) << "\"Restore default settings?\"";
    EXPECT_EQ(title_top(restored), -1);
}

TEST_F(PagesWindow, change_disc_opens_the_built_in_picker_window_720_pixels_wide)
{
    SKIP_WITHOUT_DISPLAY();
    const std::string script =
        park_pointer() + "wait:2;" + click(223, 706) + ";wait:3;" + shot_arg("picker.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    EXPECT_TRUE(g_rom_picker.open);
    EXPECT_STREQ(g_rom_picker.title, "Select Disc");

    const Picture p = read_png(shot("picker.png"));
    ASSERT_EQ(p.width, 1100);
    const int top = title_top(p);
    ASSERT_GT(top, 0);
    int first = -1, last = -1;
    for (int x = 0; x < p.width; ++x)
        if (near(p, x, top + 20, kTitleBar, 6)) {
            if (first < 0) first = x;
            last = x;
        }
    // Inside a one-pixel border: 718 pixels of title bar, centred.
    EXPECT_EQ(first, 191);
    EXPECT_EQ(last, 908);
}

TEST_F(PagesWindow, a_cartridge_game_panel_says_the_rom_is_verified_and_offers_its_msu1_patch_and_save_row)
{
    SKIP_WITHOUT_DISPLAY();
    const fs::path rom = root_ / "roms" / "game.sfc";
    write_file(rom, std::string(131072, '\x11'));
    const std::string bytes = *read_file(rom);
    const fs::path save = root_ / "saves" / "game.srm";
    write_file(save, "sram");
    host_.platform_name = "SUPER NINTENDO";
    host_.platform_id = "snes";
    host_.media_noun = "ROM";
    host_.boxart_path = "missing/boxart.tga"; // no box art: the drawn case
    host_.has_expected_crc32 = 1;
    host_.expected_crc32 = orbelui_crc32_compute(bytes.data(), bytes.size());
    host_.battery_save_path = save.c_str();
    host_.offer_msu1 = 1;
    host_.msu1_patch_path = "msu1.ips";
    const LauncherTheme theme = launcher_theme(launcher_theme_kind("snes"));

    const std::string script = park_pointer() + "size:1100x1024;wait:4;" + shot_arg("offer.png") + ";" +
                               click(216, 839) + ";wait:4;" + shot_arg("skipped.png") + ";" + click(357, 752) +
                               ";wait:2;quit";
    EXPECT_EQ(run(script, &settings_, rom.c_str()), kLauncherClosed);
    EXPECT_FALSE(fs::exists(save)) << "\"Clear\" removed the save";
    EXPECT_EQ(read_file(save.string() + ".bak"), "sram") << "after keeping it";

    const Picture offer = read_png(shot("offer.png"));
    const Picture skipped = read_png(shot("skipped.png"));
    ASSERT_EQ(offer.height, 1024);
    ASSERT_EQ(skipped.height, 1024);
    EXPECT_TRUE(any_near(offer, 100, 465, 330, 485, screen_colour(theme.ok))) << "ROM verified";
    EXPECT_TRUE(any_near(offer, 150, 240, 300, 300, screen_colour(theme.accent_dim), 6)) << "the case's label plate";
    EXPECT_TRUE(any_near(offer, 48, 600, 60, 700, screen_colour(theme.warn), 6)) << "the MSU-1 offer's border";
    EXPECT_FALSE(any_near(skipped, 48, 600, 60, 700, screen_colour(theme.warn), 6)) << "gone after Skip";
}

} // namespace
} // namespace launcher_test
