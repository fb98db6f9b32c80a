// File requests when no desktop dialog can be offered (no zenity, no
// display, or the tests' switch): the ROM PATCH block's "Browse...", the
// battery save's "Import", a mod feature's owner file, the first-run
// setup's disc preparation of a host that cannot generate, and other
// consoles' shader, Transfer Pak cartridge and MSU-1 folder ask in the
// launcher's built-in browser, whose pick then does what a dialog's answer
// does.
// Driven by scripts in LNG_SCRIPT against the test host; without a display
// the tests skip.
#include <cstdio>
#include <string>

#include "launcher/model/launcher_tools.h"
#include "launcher/widgets/launcher_ui.h"
#include "tests/launcher/fake_mod_provider.h"
#include "tests/launcher/fake_tools.h"
#include "tests/launcher/window_test_support.h"

namespace launcher_test {
namespace {

class NoDialogWindow : public PageWindowSandbox {
protected:
    // A Super Nintendo game whose ROM the host knows by its SHA-1, so that
    // Play can make a patched copy of it.
    fs::path claim_snes_game()
    {
        host_.platform_name = "SUPER NINTENDO";
        host_.platform_id = "snes";
        host_.media_noun = "ROM";
        host_.boxart_path = "missing/boxart.tga";
        const fs::path rom = root_ / "roms" / "game.sfc";
        const std::string bytes(65536, '\x22');
        write_file(rom, bytes);
        uint8_t sha1[20];
        orbelui_sha1_compute(bytes.data(), bytes.size(), sha1);
        sha1_text_.clear();
        for (const uint8_t byte : sha1) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", byte);
            sha1_text_ += pair;
        }
        sha1_table_[0] = sha1_text_.c_str();
        host_.known_sha1 = sha1_table_;
        host_.known_sha1_count = 1;
        return rom;
    }

    std::string sha1_text_;
    const char* sha1_table_[1] = {};
};

constexpr int kPlayX = 971, kPlayY = 961; // in a window 1,024 pixels tall
// In the browser over the 1100 x 1024 window, below its title bar: the
// folder's first file, and "Use selected file".
constexpr int kFirstFileX = 300;
constexpr int kFirstFileBelowTitle = 277;
constexpr int kUseBelowTitle = 625;
// The features view's "Select file", and in the browser raised by it the
// first file and "Use selected file" below its title bar.
constexpr int kSelectFileX = 442, kSelectFileY = 474;
constexpr int kResourceFileBelowTitle = 252;
constexpr int kResourceUseBelowTitle = 600;
// A folder's browser: the folder "textures" and "Use this folder".
constexpr int kResourceFolderBelowTitle = 252;
constexpr int kResourceUseFolderBelowTitle = 558;
// Step 3's button of a forced setup; the browser the setup window then shows
// has its first file and "Use selected file" where the pop-up has them.
constexpr int kPrepareX = 373, kPrepareY = 867;

// The ROM PATCH block's "Browse..." on the mods page (reached from the
// header's "Mods") and the save row's "Import" on the dashboard.
TEST_F(NoDialogWindow, browse_and_import_ask_in_the_built_in_browser_and_its_pick_is_used)
{
    SKIP_WITHOUT_DISPLAY();
    struct Case {
        const char* name;
        const char* open; // the clicks up to the button's window
    };
    const Case cases[] = {{"patch", "click:1021,47;wait:3;click:927,197"}, {"save", "click:265,752"}};
    FakeModProvider provider;
    const OrbelLauncherCModProvider table = provider.table(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        builtin_picker_reset();
        const fs::path rom = claim_snes_game();
        host_.rom_patch_supported = 1;
        const std::string cache = (root_ / "cache").string();
        host_.rom_patch_cache_dir = cache.c_str();
        host_.mod_provider = &table;
        // Two patches and two saves: the row has the later one of each, the
        // browser's first file is the other.
        write_file(root_ / "patches" / "a.ips", "PATCHEOF");
        write_file(root_ / "patches" / "b.ips", "PATCHEOF");
        write_file(root_ / "saves" / "a.srm", "the imported save");
        write_file(root_ / "saves" / "b.srm", "the save");
        const std::string save = (root_ / "saves" / "b.srm").string();
        host_.battery_save_path = save.c_str();
        OrbelLauncherCSettings settings = settings_;
        std::snprintf(settings.rom_patch_path, sizeof settings.rom_patch_path, "%s",
                      (root_ / "patches" / "b.ips").c_str());
        settings.rom_patch_enabled = 0;

        const std::string asked = std::string(c.name) + "_asked.png";
        const std::string first =
            park_pointer() + "size:1100x1024;wait:4;" + c.open + ";wait:3;" + shot_arg(asked.c_str()) + ";quit";
        EXPECT_EQ(run(first, &settings, rom.c_str()), kLauncherClosed);
        const Picture p = read_png(shot(asked.c_str()));
        ASSERT_EQ(p.height, 1024);
        const int top = title_top(p);
        EXPECT_GT(top, 0) << "the built-in browser asks";
        EXPECT_TRUE(g_rom_picker.open);
        if (top <= 0) continue;

        // The same again, now picking the browser's first file and playing.
        builtin_picker_reset();
        const std::string pick = click(kFirstFileX, top + kFirstFileBelowTitle) + ";wait:2;" +
                                 click(kFirstFileX, top + kUseBelowTitle) + ";wait:3;";
        const std::string second = park_pointer() + "size:1100x1024;wait:4;" + c.open + ";wait:3;" + pick +
                                   park_pointer() + "wait:2;" + click(kPlayX, kPlayY) + ";wait:5";
        EXPECT_EQ(run(second, &settings, rom.c_str()), kLauncherPlay);
        EXPECT_FALSE(g_rom_picker.open);
        if (std::string(c.name) == "patch") {
            EXPECT_EQ(fs::path(settings.rom_patch_path).filename(), "a.ips");
            EXPECT_EQ(settings.rom_patch_enabled, 1) << "a chosen patch is switched on";
            EXPECT_EQ(fs::path(game_out_).parent_path(), root_ / "cache") << "the patched copy is played";
            EXPECT_EQ(read_file(save), "the save");
        } else {
            EXPECT_EQ(fs::path(settings.rom_patch_path).filename(), "b.ips");
            EXPECT_EQ(settings.rom_patch_enabled, 0);
            EXPECT_STREQ(game_out_, rom.c_str());
            EXPECT_EQ(read_file(save), "the imported save");
            EXPECT_EQ(read_file(save + ".bak"), "the save") << "the save it replaced";
        }
    }
}

// The features view opens on the only feature, whose owner file (or owner
// folder) has a "Select file" button. For a folder the browser lists folders
// only and takes the one it shows.
TEST_F(NoDialogWindow, a_features_owner_file_or_folder_is_asked_for_in_the_built_in_browser_and_handed_to_the_provider)
{
    SKIP_WITHOUT_DISPLAY();
    SavedEnv home{"HOME"};
    const fs::path dumps = root_ / "dumps";
    write_file(dumps / "original.bin", "rom");
    write_file(dumps / "notes.txt", "not a rom");
    const fs::path packs = root_ / "packs";
    fs::create_directories(packs / "textures");
    write_file(packs / "readme.txt", "not a folder");
    struct Case {
        const fs::path& home;
        const char* format;
        const char* patterns;
        int row_below_title;  // the first file, or the folder "textures"
        int use_below_title;  // "Use selected file" or "Use this folder"
        fs::path chosen;
    };
    const Case cases[] = {
        {dumps, "file", "*.bin", kResourceFileBelowTitle, kResourceUseBelowTitle, dumps / "original.bin"},
        {packs, "folder", "", kResourceFolderBelowTitle, kResourceUseFolderBelowTitle, packs / "textures"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        setenv("HOME", c.home.c_str(), 1);
        builtin_picker_reset();
        FakeModProvider provider;
        FakeModFeature feature = fake_feature("pk", "hd", "HD Textures", "");
        OrbelLauncherCModResource resource{};
        std::snprintf(resource.id, sizeof resource.id, "rom");
        std::snprintf(resource.label, sizeof resource.label, "Original ROM");
        std::snprintf(resource.format, sizeof resource.format, "%s", c.format);
        std::snprintf(resource.file_patterns, sizeof resource.file_patterns, "%s", c.patterns);
        feature.resources = {resource};
        provider.features.push_back(feature);
        const OrbelLauncherCModProvider table = provider.table(true);
        host_.mod_provider = &table;

        const std::string first = park_pointer() + "wait:3;click:1021,47;wait:4;" + click(kSelectFileX, kSelectFileY) +
                                  ";wait:3;" + shot_arg("asked.png") + ";quit";
        EXPECT_EQ(run(first, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
        const Picture asked = read_png(shot("asked.png"));
        ASSERT_EQ(asked.width, 1100);
        const int top = title_top(asked);
        ASSERT_GT(top, 0) << "the built-in browser asks";
        EXPECT_TRUE(g_rom_picker.open);

        builtin_picker_reset();
        const std::string second = park_pointer() + "wait:3;click:1021,47;wait:4;" +
                                   click(kSelectFileX, kSelectFileY) + ";wait:3;" +
                                   click(kFirstFileX, top + c.row_below_title) + ";wait:2;" +
                                   click(kFirstFileX, top + c.use_below_title) + ";wait:3;" + park_pointer() +
                                   "wait:2;" + shot_arg("chosen.png") + ";quit";
        EXPECT_EQ(run(second, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
        EXPECT_FALSE(g_rom_picker.open);
        const std::vector<std::string> calls = {"feature_resource_set_path pk hd rom " + c.chosen.string()};
        std::vector<std::string> set_calls;
        for (const std::string& call : provider.calls)
            if (call.rfind("feature_resource_set_path", 0) == 0) set_calls.push_back(call);
        EXPECT_EQ(set_calls, calls);
        const Picture chosen = read_png(shot("chosen.png"));
        ASSERT_EQ(chosen.width, 1100);
        EXPECT_EQ(title_top(chosen), -1);
        // "Original ROM verified. Changes apply on PLAY." under the toolbar.
        const LauncherTheme theme = launcher_theme(kThemePsx);
        const Rgb warn = screen_colour(theme.warn);
        int warn_pixels = 0;
        for (int y = 210; y <= 235; ++y)
            for (int x = 24; x <= 500; ++x) warn_pixels += chosen.distance(x, y, warn.r, warn.g, warn.b) <= 24 ? 1 : 0;
        EXPECT_GT(warn_pixels, 40) << "the status line";
    }
}

// A host that prepares discs but cannot generate: its forced first-run setup
// offers the preparation as step 3, and asks for the disc inside the setup
// window.
TEST_F(NoDialogWindow, the_setup_of_a_host_that_cannot_generate_asks_for_the_disc_to_prepare_in_its_own_window)
{
    SKIP_WITHOUT_DISPLAY();
    SavedEnv home{"HOME"};
    const fs::path dumps = root_ / "dumps";
    write_file(dumps / "raw.cue", "FILE \"raw.bin\" BINARY\n");
    setenv("HOME", dumps.c_str(), 1);
    host_.setup_flow = 1;
    host_.setup_forced = 1;
    host_.generate_job = nullptr;
    host_.generate_available = 0;
    host_.prepare_disc = fake_prepare_disc;
    host_.prepare_label = nullptr;

    const std::string open = park_pointer() + "size:1100x1024;wait:4;" + click(kPrepareX, kPrepareY) + ";wait:3;";
    EXPECT_EQ(run(open + shot_arg("asked.png") + ";quit", &settings_), kLauncherClosed);
    EXPECT_TRUE(g_rom_picker.open);
    EXPECT_TRUE(g_rom_picker.inline_mode) << "inside the setup window";
    const Picture asked = read_png(shot("asked.png"));
    ASSERT_EQ(asked.height, 1024);
    const int top = title_top(asked);
    ASSERT_GT(top, 0) << "the setup window";
    EXPECT_GT(brightest(asked, {kFirstFileX - 60, top + kFirstFileBelowTitle - 6, kFirstFileX,
                                top + kFirstFileBelowTitle + 6}),
              600)
        << "raw.cue listed";

    builtin_picker_reset();
    const std::string pick = click(kFirstFileX, top + kFirstFileBelowTitle) + ";wait:2;" +
                             click(kFirstFileX, top + kUseBelowTitle) + ";wait:10;quit";
    EXPECT_EQ(run(open + pick, &settings_), kLauncherClosed);
    EXPECT_FALSE(g_rom_picker.open);
    open_job_gate();
    ASSERT_EQ(launcher_jobs_wait_idle(5000), 1);
    EXPECT_EQ(test_host().prepare.calls, 1);
    EXPECT_EQ(test_host().prepare.input, (dumps / "raw.cue").string()) << "the disc picked is prepared";
}

// Other consoles' pickers: the shader row's Browse, the Transfer Pak
// window's "Insert cartridge..." (the window closes for the browser and comes
// back on its slot) and the MSU-1 folder's Browse, whose browser shows
// folders only and uses the one it shows.
TEST_F(NoDialogWindow, other_consoles_pickers_ask_in_the_built_in_browser_and_its_pick_is_used)
{
    SKIP_WITHOUT_DISPLAY();
    SavedEnv home{"HOME"};
    const fs::path dumps = root_ / "dumps";
    write_file(dumps / "crt.glsl", "x");
    write_file(dumps / "red.gb", "x");
    write_file(dumps / "notes.txt", "x");
    fs::create_directories(dumps / "music");
    setenv("HOME", dumps.c_str(), 1);
    struct Case {
        const char* name;
        const char* platform_name;
        const char* platform_id;
        const char* open;     // the clicks up to the browser
        int kind;
        int row_below_title;  // the row clicked: the first file, or the folder "music"
        int use_below_title;  // "Use selected file" or "Use this folder"
        const char* close;    // the clicks that close what is open then, before Play
    };
    const Case cases[] = {
        {"shader", "SUPER NINTENDO", "snes", "view:settings;wait:3;click:321,492", kPickerShader, 304, 626, ""},
        {"cartridge", "NINTENDO 64", "n64", "click:280,835;wait:3;click:549,598", kPickerTpakRom, 304, 626, "click:549,758;wait:2;"},
        {"msu1", "SUPER NINTENDO", "snes", "view:settings;wait:3;click:1000,324", kPickerMsu1Folder, 252, 558, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        builtin_picker_reset();
        const fs::path rom = claim_snes_game();
        host_.platform_name = c.platform_name;
        host_.platform_id = c.platform_id;
        host_.offer_shader = 1;
        host_.offer_msu1 = 1;
        host_.tpak_slots = std::string(c.platform_id) == "n64" ? 2 : 0;
        host_.player_count = 4;
        OrbelLauncherCSettings settings = settings_;
        const std::string open = park_pointer() + "size:1100x1024;wait:4;" + c.open + ";wait:3;";
        EXPECT_EQ(run(open + shot_arg("asked.png") + ";quit", &settings, rom.c_str()), kLauncherClosed);
        EXPECT_TRUE(g_rom_picker.open);
        EXPECT_EQ(g_rom_picker.kind, c.kind);
        const Picture asked = read_png(shot("asked.png"));
        ASSERT_EQ(asked.height, 1024);
        const int top = title_top(asked);
        EXPECT_GT(top, 0) << "the built-in browser asks";
        if (top <= 0) continue;

        builtin_picker_reset();
        const std::string pick = click(300, top + c.row_below_title) + ";wait:2;" +
                                 click(300, top + c.use_below_title) + ";wait:3;" + park_pointer() + "wait:2;" +
                                 shot_arg("chosen.png") + ";";
        EXPECT_EQ(run(open + pick + c.close + click(kPlayX, kPlayY) + ";wait:5", &settings, rom.c_str()), kLauncherPlay);
        EXPECT_FALSE(g_rom_picker.open);
        const Picture chosen = read_png(shot("chosen.png"));
        ASSERT_EQ(chosen.height, 1024);
        EXPECT_EQ(title_top(chosen), -1) << "the browser is gone";
        if (c.kind == kPickerShader) {
            EXPECT_EQ(fs::path(settings.shader_path), dumps / "crt.glsl");
            EXPECT_EQ(settings.renderer, 1);
        } else if (c.kind == kPickerTpakRom) {
            EXPECT_EQ(fs::path(settings.tpak_rom_path[0]), dumps / "red.gb");
            EXPECT_EQ(settings.tpak_inserted[0], 1);
            EXPECT_STREQ(settings.tpak_rom_path[1], "");
            // The Transfer Pak window is back, naming the cartridge.
            EXPECT_GT(brightest(chosen, {530, 458, 570, 470}), 600) << "red.gb";
        } else {
            EXPECT_EQ(fs::path(settings.msu1_dir), dumps / "music");
        }
    }
}

} // namespace
} // namespace launcher_test
