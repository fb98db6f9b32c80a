// The mods page in the launcher window: reached from the dashboard's "Mods"
// button by a script, drawn with the scripted provider's features, and left
// open with the provider's error in its status line when Play's commit
// fails. Skips without a display like the other window tests.
#include <gtest/gtest.h>

#include <string>

#include "tests/launcher/fake_mod_provider.h"
#include "tests/launcher/fake_tools.h"
#include "tests/launcher/window_test_support.h"

namespace launcher_test {
namespace {

constexpr int kModsButtonX = 1021, kModsButtonY = 47; // right end of the header beside "Settings"
constexpr int kPlayX = 971, kPlayY = 817;
constexpr int kCheckboxX = 41, kCheckboxY = 817;
constexpr int kWarn[3] = {245, 178, 60};

// Pixels of the warning colour in the band below the header.
int warn_pixels(const Picture& p)
{
    int n = 0;
    for (int y = 90; y < 300; ++y)
        for (int x = 24; x < 1076; ++x) n += p.distance(x, y, kWarn[0], kWarn[1], kWarn[2]) <= 40 ? 1 : 0;
    return n;
}

class ModsWindow : public WindowSandbox {
protected:
    void SetUp() override
    {
        WindowSandbox::SetUp();
        host_.setup_flow = 0;
        provider_.packages.push_back(fake_package("skybox", "Sky Box", "1.2.0"));
        provider_.features.push_back(fake_feature("skybox", "night", "Night Sky", "Visuals"));
        provider_.features.push_back(fake_feature("skybox", "stars", "More Stars", "Visuals"));
        table_ = provider_.table(true);
        host_.mod_provider = &table_;
    }

    FakeModProvider provider_;
    OrbelLauncherCModProvider table_{};
};

TEST_F(ModsWindow, the_mods_page_opens_from_the_header_and_a_failed_commit_keeps_it_open_with_the_error)
{
    SKIP_WITHOUT_DISPLAY();
    provider_.failures["commit"] = {"Sky Box needs another disc.", 0};
    const std::string game = make_disc("game.cue").string();
    const std::string script = "wait:1;click:" + std::to_string(kModsButtonX) + "," + std::to_string(kModsButtonY) +
                               ";wait:2;" + park_pointer() + "wait:2;" + shot_arg("mods.png") + ";click:" +
                               std::to_string(kPlayX) + "," + std::to_string(kPlayY) + ";wait:2;" + park_pointer() +
                               "wait:2;" + shot_arg("failed.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, game.c_str()), kLauncherClosed) << "a failed commit keeps the launcher open";
    ASSERT_EQ(provider_.calls.size(), 1u);
    EXPECT_EQ(provider_.calls[0], "commit " + game);

    const Picture mods = read_png(shot("mods.png"));
    const Picture failed = read_png(shot("failed.png"));
    ASSERT_EQ(mods.width, 1100);
    ASSERT_EQ(failed.width, 1100);
    for (const Picture* p : {&mods, &failed})
        EXPECT_GT(p->distance(kCheckboxX, kCheckboxY, kControl[0], kControl[1], kControl[2]), 4)
            << "the dashboard's footer checkbox is gone: the mods page shows";
    // The features list is a bordered pane 330 px wide from the content's left edge.
    const uint8_t* inside = mods.at(100, 500);
    for (int x : {24, 353})
        EXPECT_GT(mods.distance(x, 500, inside[0], inside[1], inside[2]), 15) << "the list pane's border at x " << x;
    EXPECT_LE(mods.distance(200, 500, inside[0], inside[1], inside[2]), 2);
    EXPECT_EQ(warn_pixels(mods), 0);
    EXPECT_GT(warn_pixels(failed), 40) << "the commit's error shows in the status line";

    provider_.failures.clear();
    provider_.calls.clear();
    EXPECT_EQ(run("wait:1;click:" + std::to_string(kModsButtonX) + "," + std::to_string(kModsButtonY) +
                      ";wait:2;click:" + std::to_string(kPlayX) + "," + std::to_string(kPlayY) + ";wait:3;quit",
                  &settings_, game.c_str()),
              kLauncherPlay);
    EXPECT_EQ(provider_.calls, std::vector<std::string>{"commit " + game});
}

TEST_F(ModsWindow, a_package_is_installed_through_the_built_in_browser)
{
    SKIP_WITHOUT_DISPLAY();
    // The browser opens in HOME: a folder with the package and a file it hides.
    const fs::path folder = root_ / "downloads";
    write_file(folder / "sky.corvmod", "PK");
    write_file(folder / "readme.txt", "x");
    SavedEnv home("HOME");
    setenv("HOME", folder.c_str(), 1);
    // "Install .corvmod" opens the browser; the package is its only entry.
    const std::string script = "wait:1;click:" + std::to_string(kModsButtonX) + "," + std::to_string(kModsButtonY) +
                               ";wait:2;click:92,190;wait:3;" + shot_arg("browser.png") +
                               ";click:280,385;wait:2;click:303,733;wait:2;" + park_pointer() + "wait:2;" +
                               shot_arg("installed.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    EXPECT_EQ(provider_.calls, std::vector<std::string>{"install " + (folder / "sky.corvmod").string()});
    const Picture browser = read_png(shot("browser.png"));
    const Picture installed = read_png(shot("installed.png"));
    ASSERT_EQ(browser.width, 1100);
    ASSERT_EQ(installed.width, 1100);
    EXPECT_EQ(warn_pixels(browser), 0);
    EXPECT_GT(warn_pixels(installed), 40) << "the status line says the package was installed";
}

} // namespace
} // namespace launcher_test
