// The settings page's system panel: what it shows for the PlayStation, the
// Game Boy Advance and other consoles with and without a chosen BIOS, when
// the FMV optimisation is offered and why it is disabled; under an X server,
// the panel drawn on the settings page, "Use OpenBIOS" giving the bundled
// BIOS back, and "Optimize FMV Playback" asking for confirmation. Without a
// display the window tests skip.
#include <cstdio>
#include <string>
#include <vector>

#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/main/panel_system.h"
#include "launcher/pages/setup/setup_ui.h"
#include "tests/launcher/window_test_support.h"

namespace launcher_test {
namespace {

int fake_job(const char*, char*, size_t, char*, size_t, void (*)(void*, const char*, float), void*) { return 1; }

class SystemPanel : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        init();
    }
};

TEST_F(SystemPanel, the_bios_row_and_its_buttons_follow_the_console_and_the_choice)
{
    const struct {
        const LauncherSystemProfile* profile;
        const char* bios;
        const char* path_text;
        bool muted;
        const char* title;
        bool second_line;
        bool openbios_button;
        bool enabled;
        const char* tip;
    } cases[] = {
        {&kSystemProfilePsx, "", "OpenBIOS", true, "Select BIOS file", true, true, false,
         "OpenBIOS is already selected."},
        {&kSystemProfilePsx, "/b/scph.bin", "/b/scph.bin", false, "Select BIOS file", true, true, true,
         "Switch to bundled OpenBIOS (no rebuild)."},
        {&kSystemProfileGba, "", "Retail GBA BIOS required", true, "Select Game Boy Advance BIOS (gba_bios.bin)",
         false, false, true, "Remove this selection. A retail GBA BIOS is required before the game can launch."},
        {&kSystemProfileGba, "/b/gba_bios.bin", "/b/gba_bios.bin", false,
         "Select Game Boy Advance BIOS (gba_bios.bin)", true, false, true,
         "Remove this selection. A retail GBA BIOS is required before the game can launch."},
        {&kSystemProfileNds, "", "OpenBIOS", true, "Select BIOS file", false, false, true,
         "Stop using this BIOS and go back to the one included with this build."},
        {&kSystemProfileNds, "/b/nds.bin", "/b/nds.bin", false, "Select BIOS file", true, false, true,
         "Stop using this BIOS and go back to the one included with this build."},
    };
    m().pgo_job = nullptr;
    for (const auto& c : cases) {
        m().profile = c.profile;
        safe_copy(m().settings.bios_path, sizeof m().settings.bios_path, c.bios);
        const SystemPanelView v = system_panel_view(&m());
        const std::string what = std::string(c.profile->id) + " '" + c.bios + "'";
        EXPECT_STREQ(v.path_text, c.path_text) << what;
        EXPECT_EQ(v.path_muted, c.muted) << what;
        EXPECT_STREQ(v.browse_title, c.title) << what;
        EXPECT_EQ(v.second_line, c.second_line) << what;
        EXPECT_EQ(v.openbios_button, c.openbios_button) << what;
        EXPECT_EQ(v.openbios_enabled, c.enabled) << what;
        EXPECT_STREQ(v.button_tip, c.tip) << what;
        EXPECT_FALSE(v.offer_fmv) << what << ": the host has no optimisation job";
    }
}

// A BIOS picked on the settings page that the host's check refuses stays
// unchosen; the panel says why under the BIOS row until a choice is taken.
TEST_F(SystemPanel, a_bios_the_check_refuses_is_said_under_the_bios_row)
{
    EXPECT_STREQ(system_panel_view(&m()).refusal, "");
    write_file(root_ / "bios" / "short.bin", "BIOS");
    launcher_model_request_bios_path(&m(), (root_ / "bios" / "short.bin").c_str());
    SystemPanelView v = system_panel_view(&m());
    EXPECT_STREQ(v.refusal, "A BIOS image must be exactly 512 KiB.");
    EXPECT_STREQ(v.path_text, "OpenBIOS") << "the choice stays";

    const fs::path usable = make_bios("scph1001.bin", 3);
    launcher_model_request_bios_path(&m(), usable.c_str());
    v = system_panel_view(&m());
    EXPECT_STREQ(v.path_text, fs::canonical(usable).c_str());
    EXPECT_STREQ(v.refusal, "");
}

TEST_F(SystemPanel, fmv_optimisation_needs_the_job_a_readable_game_and_no_running_job)
{
    m().pgo_job = fake_job;
    const struct {
        bool selected;
        const char* size;
        bool running;
        bool enabled;
        const char* tip;
    } cases[] = {
        {true, "12.5 MiB", false, true,
         "Instrument \xE2\x86\x92 play intro (~3 min) \xE2\x86\x92 rebuild with PGO. Uses existing generated C "
         "(no setup wizard)."},
        {false, "", false, false, "Select a disc image first."},
        {true, "--", false, false, "Select a disc image first."},
        {true, "12.5 MiB", true, false, "A build job is already running."},
        {false, "", true, false, "A build job is already running."},
    };
    for (const auto& c : cases) {
        m().game_selected = c.selected;
        safe_copy(m().game_size_text, sizeof m().game_size_text, c.size);
        m().job_running = c.running;
        const SystemPanelView v = system_panel_view(&m());
        EXPECT_TRUE(v.offer_fmv);
        EXPECT_EQ(v.fmv_enabled, c.enabled) << c.selected << " " << c.size << " " << c.running;
        EXPECT_STREQ(v.fmv_tip, c.tip) << c.selected << " " << c.size << " " << c.running;
    }
    m().profile = &kSystemProfileGba;
    EXPECT_FALSE(system_panel_view(&m()).offer_fmv) << "the PlayStation's build only";
}

class SystemWindow : public WindowSandbox {
protected:
    void SetUp() override
    {
        WindowSandbox::SetUp();
        host_.setup_flow = 0;
        builtin_picker_reset();
    }
    void TearDown() override
    {
        builtin_picker_reset();
        WindowSandbox::TearDown();
    }
};

// Pixels of a theme colour in a box.
int count_near(const Picture& p, int x0, int y0, int x1, int y1, const ImVec4& colour, int tolerance)
{
    const int r = static_cast<int>(colour.x * 255 + 0.5f), g = static_cast<int>(colour.y * 255 + 0.5f),
              b = static_cast<int>(colour.z * 255 + 0.5f);
    int count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) count += p.distance(x, y, r, g, b) <= tolerance ? 1 : 0;
    return count;
}

TEST_F(SystemWindow, use_openbios_gives_the_bundled_bios_back_and_optimising_asks_first)
{
    SKIP_WITHOUT_DISPLAY();
    // The row shows the path's end (cut on the left): a fixed folder longer
    // than the row keeps the sandbox's random name out of it, so the pixels
    // counted below are the same in every run.
    const std::string bios =
        make_bios("console-firmware-images-kept-for-the-system-panel-tests/scph1001.bin", 7).string();
    std::snprintf(settings_.bios_path, sizeof settings_.bios_path, "%s", bios.c_str());
    // The panel stacks under the audio panel: the path row at y 504, "Use
    // OpenBIOS" at 626..754 x 532..562, "Optimize FMV Playback" at y 688.
    const std::string use_openbios = click(690, 546);
    std::string script = park_pointer() + "view:settings;wait:3;" + shot_arg("chosen.png") + ";" + use_openbios +
                         ";wait:2;" + park_pointer() + "wait:2;" + shot_arg("openbios.png") + ";" + click(719, 688) +
                         ";wait:3;" + shot_arg("prompt.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    const Picture chosen = read_png(shot("chosen.png"));
    const Picture openbios = read_png(shot("openbios.png"));
    const Picture prompt = read_png(shot("prompt.png"));
    ASSERT_EQ(chosen.width, 1100);
    ASSERT_EQ(openbios.width, 1100);
    ASSERT_EQ(prompt.width, 1100);
    const LauncherTheme theme = launcher_theme(kThemePsx);
    // The chosen path in the text colour, "OpenBIOS" muted once given back.
    EXPECT_GT(count_near(chosen, 626, 494, 930, 516, theme.text, 8), 40);
    EXPECT_EQ(count_near(openbios, 626, 494, 930, 516, theme.text, 8), 0);
    EXPECT_GT(count_near(openbios, 626, 494, 700, 516, theme.text_muted, 8), 20);
    EXPECT_EQ(title_top(openbios), -1);
    EXPECT_GE(title_top(prompt), 0) << "the confirmation window opened";

    // Given back and played: the record leaves with the bundled BIOS.
    script = park_pointer() + "view:settings;wait:3;" + use_openbios + ";wait:2;" + click(971, 817) + ";wait:5";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherPlay);
    EXPECT_STREQ(settings_.bios_path, "");
}

TEST_F(SystemWindow, a_gba_game_without_a_bios_asks_for_the_retail_one)
{
    SKIP_WITHOUT_DISPLAY();
    host_.platform_name = "GAME BOY ADVANCE";
    host_.platform_id = "gba";
    host_.media_noun = "ROM";
    const fs::path rom = root_ / "roms" / "game.gba";
    write_file(rom, std::string(65536, '\x22'));
    const std::string script = park_pointer() + "view:settings;wait:3;" + shot_arg("gba.png") + ";" +
                               click(990, 504) + ";wait:3;" + shot_arg("browse.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, rom.c_str()), kLauncherClosed);
    const Picture gba = read_png(shot("gba.png"));
    const Picture browse = read_png(shot("browse.png"));
    ASSERT_EQ(gba.width, 1100);
    ASSERT_EQ(browse.width, 1100);
    const LauncherTheme theme = launcher_theme(launcher_theme_kind("gba"));
    EXPECT_GT(count_near(gba, 626, 494, 800, 516, theme.text_muted, 8), 40) << "\"Retail GBA BIOS required\"";
    EXPECT_EQ(count_near(gba, 626, 494, 930, 516, theme.text, 8), 0);
    const uint8_t* panel = gba.at(626, 526);
    int drawn = 0; // no second line under the path (the panel ends at 544)
    for (int y = 524; y < 540; ++y)
        for (int x = 626; x < 900; ++x) drawn += gba.distance(x, y, panel[0], panel[1], panel[2]) > 2 ? 1 : 0;
    EXPECT_EQ(drawn, 0);
    // "Browse" asked for the retail BIOS; without a desktop dialog the
    // built-in browser shows the request.
    EXPECT_TRUE(g_rom_picker.open);
    EXPECT_EQ(g_rom_picker.kind, kPickerBiosFile);
    EXPECT_STREQ(g_rom_picker.title, "Select Game Boy Advance BIOS (gba_bios.bin)");
    EXPECT_EQ(g_rom_picker.patterns, (std::vector<std::string>{"*.bin", "*.rom"}));
    EXPECT_EQ(g_rom_picker.description, "BIOS image (.bin .rom)");
    EXPECT_GE(title_top(browse), 0);
}

} // namespace
} // namespace launcher_test
