// Windows and page parts that no other window test opens, each reached the
// way a user reaches it and driven by a script in LNG_SCRIPT against the test
// host: the mods page's removal confirmation, the ROM PATCH block of a
// cartridge console (from the header, and from Play when the patch cannot be
// made), the save password row of a cartridge game panel and its editor, the
// battery save row when Clear fails, the MSU-1 offer when its patch fails, the
// netplay footer's "Actions" menu of a narrow window, the built-in browser's
// pop-up raised for a BIOS, the first-run setup of the cartridge consoles and
// the PlayStation's INPUT panel. Screenshots are checked at chosen pixels;
// without a display the tests skip.
#include <cstdio>
#include <string>

#include "launcher/model/launcher_tools.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/setup/setup_ui.h"
#include "tests/launcher/fake_mod_provider.h"
#include "tests/launcher/fake_netplay.h"
#include "tests/launcher/window_test_support.h"

namespace launcher_test {
namespace {

constexpr int kPlayY = 817;
constexpr int kHeaderRightX = 1021, kHeaderY = 47; // the rightmost header button
constexpr int kPasswordSaveX = 265;                  // the password editor's Save
constexpr int kBatteryClearX = 357, kBatteryRowY = 752; // the battery save's Clear
constexpr int kMsu1PatchY = 862;                        // the MSU-1 offer's "Patch ROM"

class ReachWindow : public PageWindowSandbox {
protected:
    void TearDown() override
    {
        reset_fake_netplay();
        PageWindowSandbox::TearDown();
    }

    void claim_snes()
    {
        host_.platform_name = "SUPER NINTENDO";
        host_.platform_id = "snes";
        host_.media_noun = "ROM";
        host_.boxart_path = "missing/boxart.tga";
    }
    fs::path make_rom()
    {
        const fs::path rom = root_ / "roms" / "game.sfc";
        write_file(rom, std::string(65536, '\x22'));
        return rom;
    }
};

// Theme colours as the screen shows them.
const LauncherTheme kPsx = launcher_theme(kThemePsx);
const LauncherTheme kSnes = launcher_theme(launcher_theme_kind("snes"));

// Some pixel of the rectangle shows the colour (text is antialiased: its
// cores carry the colour).
bool has_colour(const Picture& p, PixelRect r, Rgb c, int tolerance = 24)
{
    for (int y = r.y0; y <= r.y1; ++y)
        for (int x = r.x0; x <= r.x1; ++x)
            if (p.distance(x, y, c.r, c.g, c.b) <= tolerance) return true;
    return false;
}

constexpr int kBrightText = 600; // light text (232, 236, 245)
constexpr int kDimText = 350;    // nothing but panels and borders

TEST_F(ReachWindow, remove_asks_before_the_package_goes_and_cancel_keeps_it)
{
    SKIP_WITHOUT_DISPLAY();
    FakeModProvider provider;
    FakeModPackage sky = fake_package("skybox", "Sky Box", "1.2.0");
    sky.record.removable = 1;
    provider.packages.push_back(sky);
    // Without the feature slots the page shows the installed packages.
    const OrbelLauncherCModProvider table = provider.table(false);
    host_.mod_provider = &table;
    const std::string remove = click(513, 264);
    const std::string script = park_pointer() + "wait:1;" + click(kHeaderRightX, kHeaderY) + ";wait:3;" + remove +
                               ";wait:3;" + shot_arg("asked.png") + ";" + click(457, 470) + ";wait:3;" +
                               shot_arg("kept.png") + ";" + remove + ";wait:3;" + click(583, 470) +
                               ";wait:3;" + shot_arg("removed.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    EXPECT_EQ(provider.call_counts["remove"], 1) << "Cancel removed nothing";
    EXPECT_TRUE(provider.packages.empty());

    const Picture asked = read_png(shot("asked.png"));
    const Picture kept = read_png(shot("kept.png"));
    const Picture removed = read_png(shot("removed.png"));
    ASSERT_EQ(removed.width, 1100);
    EXPECT_GT(title_top(asked), 0) << "\"Remove mod package?\"";
    EXPECT_EQ(title_top(kept), -1);
    EXPECT_EQ(title_top(removed), -1);
    // The list's row and the detail's heading: there until the removal.
    EXPECT_GT(brightest(kept, {48, 200, 150, 230}), kBrightText);
    EXPECT_TRUE(has_colour(kept, {364, 207, 417, 221}, screen_colour(kPsx.heading)));
    EXPECT_LT(brightest(removed, {48, 200, 150, 230}), kBrightText);
}

// A cartridge console's ROM PATCH block heads the mods page: reached from
// the header's "Mods" when there is a mod provider, and from Play alone when
// there is none and the patch cannot be made (with the reason in a modal).
TEST_F(ReachWindow, the_rom_patch_block_is_reached_from_the_header_and_from_a_failed_patch)
{
    SKIP_WITHOUT_DISPLAY();
    struct Case {
        const char* shot;
        bool provider;
        const char* open; // the click that leads to the page
    };
    const Case cases[] = {{"header.png", true, "click:1021,47"}, {"play.png", false, "click:971,817"}};
    FakeModProvider provider;
    const OrbelLauncherCModProvider table = provider.table(false);
    const Rgb accent = screen_colour(kSnes.accent);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        claim_snes();
        host_.rom_patch_supported = 1;
        host_.mod_provider = c.provider ? &table : nullptr;
        OrbelLauncherCSettings settings = settings_;
        // An enabled patch that cannot be made: the ROM is not verified.
        settings.rom_patch_enabled = c.provider ? 0 : 1;
        std::snprintf(settings.rom_patch_path, sizeof settings.rom_patch_path, "%s", (root_ / "hack.ips").c_str());
        // A press of Play that fails says why in "Cannot Start the Game" over
        // the page, which its OK uncovers (the page dims behind the modal).
        const std::string refused = c.provider ? "" : shot_arg("refused.png") + ";" + click(414, 501) + ";wait:3;";
        const std::string script =
            park_pointer() + "wait:2;" + c.open + ";wait:3;" + refused + shot_arg(c.shot) + ";quit";
        EXPECT_EQ(run(script, &settings, make_rom().c_str()), kLauncherClosed) << "Play stays while the patch fails";
        EXPECT_STREQ(game_out_, "untouched");

        const Picture p = read_png(shot(c.shot));
        ASSERT_EQ(p.width, 1100);
        EXPECT_TRUE(has_colour(p, {58, 150, 170, 163}, accent)) << "ROM PATCH";
        EXPECT_GT(brightest(p, {880, 185, 1050, 210}), kBrightText) << "Browse... and Clear";
        // The refusal in the accent colour under the patch's path.
        EXPECT_EQ(has_colour(p, {48, 252, 400, 265}, accent), !c.provider);
        // The installed packages under the block only with a provider.
        EXPECT_EQ(brightest(p, {24, 300, 300, 340}) > kBrightText, c.provider);
        EXPECT_FALSE(has_colour(p, {250, 380, 850, 520}, screen_colour(kSnes.warn))) << "no modal";
        if (c.provider) continue;
        // The modal: the patch's reason in the warning colour above its OK.
        const Picture modal = read_png(shot("refused.png"));
        ASSERT_EQ(modal.width, 1100);
        EXPECT_TRUE(has_colour(modal, {350, 450, 750, 470}, screen_colour(kSnes.warn)));
        EXPECT_GT(brightest(modal, {380, 490, 450, 512}), kBrightText) << "OK";
    }
}

TEST_F(ReachWindow, a_cartridge_game_panel_shows_the_save_password_and_edit_opens_its_editor)
{
    SKIP_WITHOUT_DISPLAY();
    claim_snes();
    const fs::path file = root_ / "saves" / "password.txt";
    write_file(file, "1234-5678-1234\n");
    const std::string path = file.string();
    host_.password_text_path = path.c_str();
    const std::string script = park_pointer() + "size:1100x1024;wait:4;" + shot_arg("shown.png") + ";" +
                               click(357, 752) + ";wait:2;" + shot_arg("editing.png") + ";" + click(380, 752) +
                               ";wait:2;" + shot_arg("cancelled.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_rom().c_str()), kLauncherClosed);
    EXPECT_EQ(read_file(file), "1234-5678-1234\n") << "Cancel writes nothing";

    const Picture shown = read_png(shot("shown.png"));
    const Picture editing = read_png(shot("editing.png"));
    const Picture cancelled = read_png(shot("cancelled.png"));
    ASSERT_EQ(cancelled.height, 1024);
    for (const Picture* p : {&shown, &cancelled}) {
        EXPECT_TRUE(has_colour(*p, {48, 746, 111, 760}, screen_colour(kSnes.text_muted), 12)) << "Password";
        EXPECT_GT(brightest(*p, {136, 746, 251, 760}), kBrightText) << "the password";
    }
    // The editor: a field where the password was, and Save and Cancel.
    EXPECT_TRUE(has_colour(editing, {140, 740, 160, 744}, screen_colour(kSnes.control), 6));
    EXPECT_FALSE(has_colour(shown, {140, 740, 160, 744}, screen_colour(kSnes.control), 6));
}

// A password the row cannot save keeps its editor open with the typed text
// and says why under it; nothing is written.
TEST_F(ReachWindow, a_password_that_cannot_be_saved_keeps_its_editor_and_says_why)
{
    SKIP_WITHOUT_DISPLAY();
    claim_snes();
    const fs::path file = root_ / "saves" / "password.txt";
    fs::create_directories(file); // a folder where the password file would go
    const std::string path = file.string();
    host_.password_text_path = path.c_str();
    const std::string script = park_pointer() + "size:1100x1024;wait:4;" + click(357, 752) + ";wait:2;" +
                               click(kPasswordSaveX, 752) + ";wait:2;" + shot_arg("refused.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_rom().c_str()), kLauncherClosed);
    EXPECT_TRUE(fs::is_directory(file)) << "nothing written";

    const Picture refused = read_png(shot("refused.png"));
    ASSERT_EQ(refused.height, 1024);
    EXPECT_TRUE(has_colour(refused, {140, 740, 160, 744}, screen_colour(kSnes.control), 6)) << "still editing";
    EXPECT_TRUE(has_colour(refused, {48, 770, 400, 800}, screen_colour(kSnes.warn))) << "the reason";
}

// Clear keeps the only copy of a save whose ".bak" cannot be written, and
// the row says so.
TEST_F(ReachWindow, a_battery_save_that_cannot_be_backed_up_stays_and_the_row_says_why)
{
    SKIP_WITHOUT_DISPLAY();
    claim_snes();
    const fs::path save = root_ / "saves" / "game.srm";
    write_file(save, "the only copy");
    fs::create_directories(save.string() + ".bak"); // a folder where the backup would go
    const std::string path = save.string();
    host_.battery_save_path = path.c_str();
    const std::string script = park_pointer() + "size:1100x1024;wait:4;" + shot_arg("shown.png") + ";" +
                               click(kBatteryClearX, kBatteryRowY) + ";wait:2;" + shot_arg("refused.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_rom().c_str()), kLauncherClosed);
    EXPECT_EQ(read_file(save), "the only copy");

    const Picture shown = read_png(shot("shown.png"));
    const Picture refused = read_png(shot("refused.png"));
    ASSERT_EQ(refused.height, 1024);
    EXPECT_FALSE(has_colour(shown, {48, kBatteryRowY + 18, 400, kBatteryRowY + 48}, screen_colour(kSnes.warn)));
    EXPECT_TRUE(has_colour(refused, {48, kBatteryRowY + 18, 400, kBatteryRowY + 48}, screen_colour(kSnes.warn)))
        << "the reason";
}

// "Patch ROM" with a patch that cannot be read keeps the offer and the game
// and says why inside the offer.
TEST_F(ReachWindow, an_msu1_patch_that_cannot_be_applied_says_why_in_its_offer)
{
    SKIP_WITHOUT_DISPLAY();
    claim_snes();
    const fs::path rom = make_rom();
    const std::string bytes = *read_file(rom);
    host_.has_expected_crc32 = 1;
    host_.expected_crc32 = orbelui_crc32_compute(bytes.data(), bytes.size());
    host_.offer_msu1 = 1;
    host_.msu1_patch_path = "missing.ips";
    const std::string script = park_pointer() + "size:1100x1024;wait:4;" + shot_arg("offer.png") + ";" +
                               click(216, kMsu1PatchY) + ";wait:3;" + shot_arg("refused.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, rom.c_str()), kLauncherClosed);
    EXPECT_FALSE(fs::exists(root_ / "roms" / "game.msu1.sfc"));

    const Picture offer = read_png(shot("offer.png"));
    const Picture refused = read_png(shot("refused.png"));
    ASSERT_EQ(refused.height, 1024);
    const PixelRect reason = {70, kMsu1PatchY - 40, 380, kMsu1PatchY - 20}; // under the help text
    EXPECT_FALSE(has_colour(offer, reason, screen_colour(kSnes.warn)));
    EXPECT_TRUE(has_colour(refused, reason, screen_colour(kSnes.warn))) << "the reason";
}

// The footer of a window narrower than 708 pixels holds one "Actions" button
// whose menu leads to the footer's windows; choosing one closes the menu, so
// that the window it asks for opens at once.
TEST_F(ReachWindow, the_narrow_netplay_footer_menu_lists_the_actions_and_each_opens_its_window_at_once)
{
    SKIP_WITHOUT_DISPLAY();
    struct Case {
        const char* item;
        int y; // the item's row in the menu
    };
    const Case cases[] = {{"Host Lobby", 694}, {"Network Settings", 720}, {"Join Direct", 772}};
    OrbelLauncherCNetplayCallbacks table{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        install_fake_netplay(&host_, &table, &settings_);
        const std::string script = park_pointer() + "size:755x880;wait:4;" +
                                   click(755 - 24 - 210 - 12 - 85, kPlayY) + ";wait:3;" + shot_arg("page.png") + ";" +
                                   click(104, kPlayY) + ";wait:3;" + shot_arg("menu.png") + ";" + click(164, c.y) +
                                   ";wait:3;" + shot_arg("chosen.png") + ";quit";
        EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
        const Picture page = read_png(shot("page.png"));
        const Picture menu = read_png(shot("menu.png"));
        const Picture chosen = read_png(shot("chosen.png"));
        ASSERT_EQ(chosen.width, 755);
        // Host Lobby, Network Settings, Refresh and Join Direct, one under another.
        for (const int y : {688, 714, 740, 766}) {
            EXPECT_GT(brightest(menu, {129, y, 240, y + 12}), kBrightText) << y;
            EXPECT_LT(brightest(page, {129, y, 240, y + 12}), kDimText) << y;
        }
        EXPECT_EQ(title_top(menu), -1);
        EXPECT_GT(title_top(chosen), 0) << "its window opened with the click";
    }
}

// "prompt:" raises the built-in browser's pop-up for either kind of file.
TEST_F(ReachWindow, the_browsers_pop_up_is_raised_for_a_game_and_for_a_bios)
{
    SKIP_WITHOUT_DISPLAY();
    struct Case {
        const char* prompt;
        int kind;
        const char* title;
    };
    const Case cases[] = {{"game_picker", kPickerGameFile, "Select game file"},
                          {"bios_picker", kPickerBiosFile, "Select BIOS file"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prompt);
        builtin_picker_reset();
        const std::string name = std::string(c.prompt) + ".png";
        EXPECT_EQ(run(park_pointer() + "prompt:" + c.prompt + ";wait:3;" + shot_arg(name.c_str()) + ";quit",
                      &settings_, make_disc("game.cue").c_str()),
                  kLauncherClosed);
        EXPECT_TRUE(g_rom_picker.open);
        EXPECT_EQ(g_rom_picker.kind, c.kind);
        EXPECT_STREQ(g_rom_picker.title, c.title);
        const Picture p = read_png(shot(name.c_str()));
        ASSERT_EQ(p.width, 1100);
        const int top = title_top(p);
        ASSERT_GT(top, 0);
        EXPECT_TRUE(has_colour(p, {214, top + 66, 330, top + 84}, screen_colour(kPsx.accent))) << "its title";
        EXPECT_GT(brightest(p, {250, top + 615, 390, top + 635}), kBrightText) << "Use selected file";
    }
}

// The first-run setup of the cartridge consoles: a Game Boy Advance asks for
// its BIOS and a ROM, a Super Nintendo for its ROM alone.
TEST_F(ReachWindow, the_first_run_setup_of_a_cartridge_console_asks_for_its_own_files)
{
    SKIP_WITHOUT_DISPLAY();
    struct Case {
        const char* shot;
        const char* platform;
        const char* id;
        bool bios;
        int needed_at; // the ROM row's "Needed" below the title bar
    };
    const Case cases[] = {{"gba.png", "GAME BOY ADVANCE", "gba", true, 381}, {"snes.png", "SUPER NINTENDO", "snes", false, 223}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shot);
        host_.setup_flow = 1;
        host_.platform_name = c.platform;
        host_.platform_id = c.id;
        host_.media_noun = "ROM";
        host_.boxart_path = "missing/boxart.tga";
        host_.offer_bios = c.bios ? 1 : 0;
        EXPECT_EQ(run(park_pointer() + "size:1100x1024;wait:3;" + shot_arg(c.shot) + ";quit", &settings_),
                  kLauncherClosed);
        const LauncherTheme theme = launcher_theme(launcher_theme_kind(c.id));
        const Picture p = read_png(shot(c.shot));
        ASSERT_EQ(p.height, 1024);
        const int top = title_top(p);
        ASSERT_GT(top, 0) << "\"First-run setup\"";
        EXPECT_TRUE(has_colour(p, {254, top + 68, 400, top + 82}, screen_colour(theme.accent))) << "its heading";
        EXPECT_TRUE(has_colour(p, {254, top + c.needed_at, 306, top + c.needed_at + 14}, screen_colour(theme.warn)))
            << "the ROM is Needed";
        // The BIOS step's status and "Browse BIOS" only where a BIOS is asked for.
        EXPECT_EQ(has_colour(p, {254, top + 241, 277, top + 255}, screen_colour(theme.ok)), c.bios);
        EXPECT_EQ(brightest(p, {424, top + 241, 510, top + 255}) > kBrightText, c.bios);
    }
}

// The PlayStation's settings page holds the INPUT panel only for a game of
// three players or more; its Multitap goes back with Play.
TEST_F(ReachWindow, the_input_panel_joins_the_settings_page_from_three_players)
{
    SKIP_WITHOUT_DISPLAY();
    const Rgb accent = screen_colour(kPsx.accent);
    host_.offer_bios = 0; // no BIOS to choose: the system panel keeps out of these coordinates
    for (const int players : {2, 4}) {
        SCOPED_TRACE(players);
        host_.player_count = players;
        OrbelLauncherCSettings settings = settings_;
        settings.multitap = 0;
        const std::string name = "players" + std::to_string(players) + ".png";
        const std::string script = park_pointer() + "view:settings;wait:3;" + shot_arg(name.c_str()) + ";" +
                                   (players > 2 ? click(591, 504) + ";wait:1;" : std::string()) + click(971, kPlayY) +
                                   ";wait:5";
        EXPECT_EQ(run(script, &settings, make_disc("game.cue").c_str()), kLauncherPlay);
        EXPECT_EQ(settings.multitap, players > 2 ? 1 : 0);
        const Picture p = read_png(shot(name.c_str()));
        ASSERT_EQ(p.width, 1100);
        // HOTKEYS takes the INPUT panel's place when there is none: the heading
        // there must end where "INPUT" ends.
        const bool input_heading =
            has_colour(p, {585, 456, 645, 469}, accent) && !has_colour(p, {652, 456, 680, 469}, accent);
        EXPECT_EQ(input_heading, players > 2) << "INPUT";
        EXPECT_EQ(brightest(p, {613, 497, 670, 511}) > kBrightText, players > 2) << "Multitap";
    }
}

} // namespace
} // namespace launcher_test
