// Other consoles in the launcher's window under an X server, driven by
// scripts in LNG_SCRIPT against the test host with a console's profile
// claimed: the Super Nintendo's dashboard and its assist tools page with a
// shortcut captured from a key, the Nintendo 64's Transfer Pak tiles and
// window, the Game Boy Advance's dashboard and its solar sensor on the
// settings page, the shader row's presets, and the Nintendo DS's online
// identity. Screenshots are checked at
// chosen pixels; without a display the tests skip.
#include <SDL.h>

#include <cstring>

#include "launcher/pages/consoles/consoles_ui.h"
#include "launcher/widgets/launcher_ui.h"
#include "tests/launcher/fake_tools.h"
#include "tests/launcher/pages/consoles_test_support.h"
#include "tests/launcher/window_test_support.h"

namespace launcher_test {
namespace {

// Reads "good" cartridges as a yellow one with a trainer on its save.
int answer_tpak(const char* rom, const char*, void* verdict)
{
    if (!std::strstr(rom, "good")) return 0;
    auto* bytes = static_cast<uint8_t*>(verdict);
    std::memcpy(bytes + kTpakTitleOffset, "POCKET YELLOW", 13);
    std::memcpy(bytes + kTpakTrainerOffset, "ASH", 3);
    std::memcpy(bytes + kTpakTrainerIdOffset, "25565", 5);
    const int32_t yellow = 3;
    std::memcpy(bytes + kTpakColourOffset, &yellow, sizeof yellow);
    return 1;
}

class ConsolesWindow : public WindowSandbox {
protected:
    void SetUp() override
    {
        WindowSandbox::SetUp();
        host_.setup_flow = 0;
        host_.hide_controller_panel = 1; // it has tests of its own
        reset_consoles_ui_state();
    }
    void TearDown() override
    {
        reset_consoles_ui_state();
        WindowSandbox::TearDown();
    }

    void claim(const char* name, const char* id)
    {
        host_.platform_name = name;
        host_.platform_id = id;
        host_.media_noun = "ROM";
        host_.boxart_path = "missing/boxart.tga";
    }

    fs::path make_rom(const char* name)
    {
        const fs::path rom = root_ / "roms" / name;
        write_file(rom, std::string(65536, '\x22'));
        return rom;
    }
};

constexpr int kPlayY = 817;      // in a window 880 pixels tall
constexpr int kTallPlayY = 961;  // 1024 pixels tall

int play_x(int window_width) { return window_width - 24 - 105; }

bool near(const Picture& p, int x, int y, Rgb c, int tolerance = 6) { return p.distance(x, y, c.r, c.g, c.b) <= tolerance; }

// Some pixel of the rectangle shows the colour.
bool any_near(const Picture& p, int x0, int y0, int x1, int y1, Rgb c, int tolerance = 24)
{
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (near(p, x, y, c, tolerance)) return true;
    return false;
}

Rgb pixel(const Picture& p, int x, int y) { return {p.at(x, y)[0], p.at(x, y)[1], p.at(x, y)[2]}; }

// The first row from y0 to y1 whose pixel in column x shows the colour, or -1.
int first_row_near(const Picture& p, int x, int y0, int y1, Rgb c, int tolerance)
{
    for (int y = y0; y <= y1; ++y)
        if (near(p, x, y, c, tolerance)) return y;
    return -1;
}

// The sliders' grab is the only strongly blue thing on these pages.
bool grab_blue(const Picture& p, int x, int y)
{
    const Rgb c = pixel(p, x, y);
    return c.b > c.r + 100 && c.b > 150;
}

// The yellow cartridge's label.
constexpr Rgb kYellowCart = {245, 178, 60};

TEST_F(ConsolesWindow, the_snes_dashboard_leads_to_the_assist_page_where_a_key_binds_a_shortcut)
{
    SKIP_WITHOUT_DISPLAY();
    static const char* const kLabels[] = {"Rewind", "Fast-forward"};
    claim("SUPER NINTENDO", "snes");
    host_.assist_available = 1;
    host_.fast_forward_min = 2;
    host_.fast_forward_max = 8;
    host_.host_shortcuts = 1;
    host_.host_shortcut_count = 2;
    host_.host_shortcut_labels = kLabels;
    settings_.fast_forward_speed = 2;
    const fs::path rom = make_rom("game.sfc");
    // "Assist Tools" in the header, the check box, Rewind's keyboard cell,
    // F5, then the slider's right end.
    const std::string script = park_pointer() + "wait:4;" + shot_arg("snes.png") + ";" + click(1021, 47) +
                               ";wait:3;" + shot_arg("assist.png") + ";" + click(65, 198) + ";wait:1;" +
                               click(290, 482) + ";wait:2;" + shot_arg("listening.png") + ";key:F5;wait:2;" +
                               click(404, 348) + ";wait:2;" + shot_arg("bound.png") + ";" +
                               click(play_x(1100), kPlayY) + ";wait:5";
    EXPECT_EQ(run(script, &settings_, rom.c_str()), kLauncherPlay);
    EXPECT_EQ(settings_.assist_enabled, 1);
    EXPECT_EQ(settings_.host_shortcut_key[0], SDL_SCANCODE_F5);
    EXPECT_EQ(settings_.host_shortcut_key[1], 0) << "the other row stays unbound";
    EXPECT_EQ(settings_.fast_forward_speed, 8);

    const Picture snes = read_png(shot("snes.png"));
    const Picture assist = read_png(shot("assist.png"));
    const Picture listening = read_png(shot("listening.png"));
    const Picture bound = read_png(shot("bound.png"));
    ASSERT_EQ(snes.width, 1100);
    ASSERT_EQ(listening.width, 1100);
    ASSERT_EQ(bound.width, 1100);
    // Two header buttons, "Settings" and "Assist Tools", with a gap between.
    const Rgb button = pixel(snes, 1021, 40);
    EXPECT_TRUE(near(snes, 900, 40, button)) << "\"Settings\" moved left of \"Assist Tools\"";
    EXPECT_FALSE(near(snes, 962, 47, button));
    // The speed slider at 2x of 2..8, at its right end after the click.
    EXPECT_TRUE(grab_blue(assist, 75, 348));
    EXPECT_FALSE(grab_blue(assist, 380, 348));
    EXPECT_TRUE(grab_blue(bound, 380, 348));
    // "Listening..." in the warning colour only while the capture waits.
    const Rgb warn = screen_colour(launcher_theme(launcher_theme_kind("snes")).warn);
    EXPECT_TRUE(any_near(listening, 48, 590, 210, 606, warn));
    EXPECT_FALSE(any_near(assist, 48, 590, 210, 606, warn));
    EXPECT_FALSE(any_near(bound, 48, 590, 210, 606, warn));
}

TEST_F(ConsolesWindow, an_assist_page_without_a_speed_range_or_shortcut_rows_ends_under_its_description)
{
    SKIP_WITHOUT_DISPLAY();
    claim("SUPER NINTENDO", "snes");
    host_.assist_available = 1;
    host_.fast_forward_min = 4;
    host_.fast_forward_max = 4;
    host_.host_shortcuts = 1;
    host_.host_shortcut_count = 0;
    const fs::path rom = make_rom("game.sfc");
    const std::string script = park_pointer() + "wait:3;" + click(1021, 47) + ";wait:3;" + shot_arg("bare.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, rom.c_str()), kLauncherClosed);

    const Picture bare = read_png(shot("bare.png"));
    ASSERT_EQ(bare.width, 1100);
    for (int x = 50; x <= 400; x += 10) EXPECT_FALSE(grab_blue(bare, x, 348)) << "no slider at " << x;
    // The page's border closes under the description, well above where the
    // slider would have stood.
    const int bottom = first_row_near(bare, 550, 260, 700, pixel(bare, 24, 200), 16);
    EXPECT_GT(bottom, 270);
    EXPECT_LT(bottom, 320);
}

TEST_F(ConsolesWindow, the_n64_transfer_pak_tiles_open_the_window_that_removes_a_cartridge)
{
    SKIP_WITHOUT_DISPLAY();
    claim("NINTENDO 64", "n64");
    host_.tpak_slots = 2;
    host_.player_count = 4;
    host_.verify_tpak = answer_tpak;
    std::snprintf(settings_.tpak_rom_path[1], sizeof settings_.tpak_rom_path[1], "%s", "/carts/good.gb");
    settings_.tpak_inserted[1] = 1;
    const fs::path rom = make_rom("game.z64");
    // The first tile's picture, "Done", the second tile's picture, "Remove
    // cartridge", "Done" where the shorter window puts it, Play.
    const std::string script = park_pointer() + "size:1100x1024;wait:4;" + shot_arg("n64.png") + ";" +
                               click(280, 835) + ";wait:3;" + shot_arg("port1.png") + ";" + click(549, 676) +
                               ";wait:2;" + shot_arg("closed.png") + ";" + click(804, 835) + ";wait:3;" +
                               shot_arg("port2.png") + ";" + click(549, 582) + ";wait:2;" + shot_arg("removed.png") +
                               ";" + click(549, 594) + ";wait:2;" + shot_arg("done.png") + ";" +
                               click(play_x(1100), kTallPlayY) + ";wait:5";
    EXPECT_EQ(run(script, &settings_, rom.c_str()), kLauncherPlay);
    EXPECT_STREQ(settings_.tpak_rom_path[1], "");
    EXPECT_STREQ(settings_.tpak_save_path[1], "");
    EXPECT_EQ(settings_.tpak_inserted[1], 0);
    EXPECT_STREQ(settings_.tpak_rom_path[0], "");

    const Picture n64 = read_png(shot("n64.png"));
    const Picture port1 = read_png(shot("port1.png"));
    const Picture closed = read_png(shot("closed.png"));
    const Picture port2 = read_png(shot("port2.png"));
    const Picture removed = read_png(shot("removed.png"));
    const Picture done = read_png(shot("done.png"));
    ASSERT_EQ(n64.height, 1024);
    ASSERT_EQ(done.height, 1024);
    // The tiles: an empty cartridge in the first, the verified yellow one
    // in the second.
    EXPECT_FALSE(near(n64, 281, 828, kYellowCart, 30));
    EXPECT_TRUE(near(n64, 804, 828, kYellowCart, 30));
    // The window: empty for port 1; port 2's yellow cartridge, gone once
    // removed; nothing after "Done".
    const Rgb empty_cart = pixel(port1, 549, 430);
    EXPECT_FALSE(near(port1, 549, 430, kYellowCart, 30));
    EXPECT_TRUE(near(port2, 549, 352, kYellowCart, 30));
    EXPECT_TRUE(near(removed, 549, 352, empty_cart, 10)) << "the empty cartridge after Remove";
    EXPECT_FALSE(near(removed, 804, 828, kYellowCart, 60)) << "the tile emptied too";
    EXPECT_FALSE(any_near(closed, 340, 300, 760, 700, empty_cart, 4)) << "closed by Done";
    EXPECT_FALSE(any_near(done, 340, 300, 760, 700, empty_cart, 4));
}

TEST_F(ConsolesWindow, the_gba_settings_page_holds_the_solar_sensor)
{
    SKIP_WITHOUT_DISPLAY();
    claim("GAME BOY ADVANCE", "gba");
    host_.offer_solar = 1;
    host_.offer_bios = 0; // no system panel between audio and solar
    settings_.solar_full_sun = 0;
    settings_.solar_level = 3;
    const fs::path rom = make_rom("game.gba");
    // The postal-code editor is open with a code typed after blanks.
    s_zip_editing = true;
    std::snprintf(s_zip_buf, sizeof s_zip_buf, "%s", " \t90210");
    // "Save", "Fixed", then the level slider's right end; the hotkeys panel at
    // the foot makes the page scroll, its scroll bar taking 14 pixels.
    const std::string script = park_pointer() + "wait:4;" + shot_arg("gba.png") + ";view:settings;wait:3;" +
                               shot_arg("solar.png") + ";" + click(927, 558) + ";wait:2;" + click(1003, 504) +
                               ";wait:2;" + shot_arg("fixed.png") + ";" + click(1035, 558) + ";wait:2;" +
                               click(play_x(1100), kPlayY) + ";wait:5";
    EXPECT_EQ(run(script, &settings_, rom.c_str()), kLauncherPlay);
    EXPECT_STREQ(settings_.solar_postal_code, "90210") << "saved without its leading blanks";
    EXPECT_FALSE(s_zip_editing);
    EXPECT_EQ(settings_.solar_source, 1);
    EXPECT_EQ(settings_.solar_level, 8);
    EXPECT_EQ(settings_.solar_full_sun, 0) << "shown as 900, stored only when moved";

    const Picture gba = read_png(shot("gba.png"));
    const Picture solar = read_png(shot("solar.png"));
    const Picture fixed = read_png(shot("fixed.png"));
    ASSERT_EQ(gba.width, 1100);
    ASSERT_EQ(solar.width, 1100);
    ASSERT_EQ(fixed.width, 1100);
    // The sensor is a settings panel: its heading bar under the audio panel
    // on the settings page, nothing of it on the dashboard.
    const Rgb heading = screen_colour(launcher_theme(launcher_theme_kind("gba")).heading);
    EXPECT_TRUE(any_near(solar, 580, 453, 586, 473, heading, 30));
    EXPECT_FALSE(any_near(gba, 440, 130, 1076, 760, heading, 30));
    // Full sun at 900 of 300..1200: the grab two thirds along its 200 pixels.
    EXPECT_TRUE(grab_blue(solar, 969, 642));
    EXPECT_FALSE(grab_blue(solar, 916, 642));
    EXPECT_FALSE(grab_blue(solar, 1026, 642));
    // Fixed: the level slider replaces the three live rows.
    EXPECT_FALSE(any_near(fixed, 838, 633, 1038, 651, {61, 133, 224}, 30));
}

TEST_F(ConsolesWindow, a_shader_preset_chosen_from_the_list_puts_the_output_on_opengl)
{
    SKIP_WITHOUT_DISPLAY();
    claim("SUPER NINTENDO", "snes");
    host_.offer_shader = 1;
    settings_.renderer = 0;
    settings_.output_kind = 0;
    write_file(fs::path("assets") / "shaders" / "crt" / "lottes-fast.glslp", "");
    write_file(fs::path("assets") / "shaders" / "crt-a.glsl", "");
    write_file(fs::path("assets") / "shaders" / "_old" / "x.glsl", "");
    const fs::path rom = make_rom("game.sfc");
    // The list, its third item, then Play.
    const std::string script = park_pointer() + "view:settings;wait:3;" + click(195, 492) + ";wait:3;" +
                               shot_arg("list.png") + ";" + click(160, 594) + ";wait:2;" +
                               click(play_x(1100), kPlayY) + ";wait:5";
    EXPECT_EQ(run(script, &settings_, rom.c_str()), kLauncherPlay);
    EXPECT_STREQ(settings_.shader_path, "assets/shaders/crt/lottes-fast.glslp");
    EXPECT_EQ(settings_.output_kind, 2);
    EXPECT_EQ(settings_.renderer, 1);

    // None and two presets, the parked one left out: the list's bottom
    // border stands where three items end.
    const Picture list = read_png(shot("list.png"));
    ASSERT_EQ(list.width, 1100);
    const int bottom = first_row_near(list, 200, 600, 700, pixel(list, 24, 200), 4);
    EXPECT_GE(bottom, 620);
    EXPECT_LE(bottom, 632);
}

TEST_F(ConsolesWindow, clearing_the_shader_keeps_the_opengl_renderer)
{
    SKIP_WITHOUT_DISPLAY();
    claim("SUPER NINTENDO", "snes");
    host_.offer_shader = 1;
    settings_.renderer = 1;
    settings_.output_kind = 2;
    std::snprintf(settings_.shader_path, sizeof settings_.shader_path, "%s", "/somewhere/else/crt.glsl");
    const fs::path rom = make_rom("game.sfc");
    const std::string script =
        park_pointer() + "view:settings;wait:3;" + click(487, 492) + ";wait:2;" + click(play_x(1100), kPlayY) + ";wait:5";
    EXPECT_EQ(run(script, &settings_, rom.c_str()), kLauncherPlay);
    EXPECT_STREQ(settings_.shader_path, "");
    EXPECT_EQ(settings_.renderer, 1);
    EXPECT_EQ(settings_.output_kind, 2);
}

// "Folder" makes the preset folder and opens it in the file manager; where
// no file manager can be opened, the row says where the folder is.
TEST_F(ConsolesWindow, the_shader_folder_button_opens_the_folder_or_says_where_it_is)
{
    SKIP_WITHOUT_DISPLAY();
    claim("SUPER NINTENDO", "snes");
    host_.offer_shader = 1;
    const fs::path rom = make_rom("game.sfc");
    const std::string display = std::getenv("DISPLAY");
    const fs::path folder = fs::absolute(fs::path("assets") / "shaders");
    const Rgb kWarnText = screen_colour(launcher_theme(launcher_theme_kind("snes")).warn);
    for (const bool opener : {true, false}) {
        SCOPED_TRACE(opener ? "with a file manager" : "without one");
        reset_consoles_ui_state();
        fs::remove_all("assets");
        const FakeTools tools(root_ / (opener ? "with" : "without"));
        if (!opener) tools.remove("xdg-open");
        setenv("DISPLAY", display.c_str(), 1); // the tools' fake display is for dialogs only
        const std::string script = park_pointer() + "view:settings;wait:3;" + click(411, 492) + ";wait:3;" +
                                   park_pointer() + "wait:2;" + shot_arg("folder.png") + ";quit";
        EXPECT_EQ(run(script, &settings_, rom.c_str()), kLauncherClosed);
        ASSERT_TRUE(launcher_open_url_wait_idle(5000));
        EXPECT_TRUE(fs::is_directory(folder));
        const std::vector<std::vector<std::string>> calls = tools.calls();
        if (opener)
            EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{folder.string()}}));
        else
            EXPECT_TRUE(calls.empty());
        const Picture shown = read_png(shot("folder.png"));
        ASSERT_EQ(shown.width, 1100);
        EXPECT_EQ(any_near(shown, 48, 512, 640, 540, kWarnText), !opener) << "the folder, under the row";
    }
}

TEST_F(ConsolesWindow, the_nds_dashboard_shows_the_online_identity_beside_the_game)
{
    SKIP_WITHOUT_DISPLAY();
    claim("NINTENDO DS", "nds");
    host_.offer_identity = 1;
    host_.identity_default_name = "Nickname of the console: PLAYER";
    const fs::path rom = make_rom("game.nds");
    const std::string script = park_pointer() + "wait:4;" + shot_arg("nds.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, rom.c_str()), kLauncherClosed);

    const Picture nds = read_png(shot("nds.png"));
    ASSERT_EQ(nds.width, 1100);
    const LauncherTheme theme = launcher_theme(launcher_theme_kind("nds"));
    EXPECT_TRUE(any_near(nds, 462, 172, 468, 188, screen_colour(theme.heading), 30)) << "\"ONLINE\"";
    EXPECT_TRUE(any_near(nds, 464, 288, 700, 300, screen_colour(theme.text_muted), 30)) << "the default name";
}

} // namespace
} // namespace launcher_test
