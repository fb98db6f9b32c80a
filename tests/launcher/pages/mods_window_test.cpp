// The mods page in the launcher window, each script run twice: against the
// scripted provider, which logs the calls the page made, and against the mod
// runtime's own provider on a mods folder in the sandbox, whose package
// folders and committed mods/state.toml show what the page did. The page is
// reached from the dashboard's "Mods" button, packages are installed through
// the built-in browser, and Play's commit either ends the launcher or leaves
// it open with the error in a modal over the page where Play was pressed and
// in the mods page's status line. Skips without a display like the other
// window tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/launcher/fake_mod_provider.h"
#include "tests/launcher/fake_tools.h"
#include "tests/launcher/real_mods.h"
#include "tests/launcher/window_test_support.h"

namespace launcher_test {
namespace {

constexpr int kModsButtonX = 1021, kModsButtonY = 47; // right end of the header beside "Settings"
constexpr int kPlayX = 971, kPlayY = 817;
constexpr int kOkX = 411, kOkY = 501; // "Cannot Start the Game"'s OK
constexpr int kCheckboxX = 41, kCheckboxY = 817;
constexpr int kInstalledViewX = 152, kInstalledViewY = 140; // the "Installed packages" switch
constexpr int kStatusLine = 26;                                // the height of a one-line status
constexpr int kWarn[3] = {245, 178, 60};

// Pixels of the warning colour in the band below the header.
int warn_pixels(const Picture& p)
{
    int n = 0;
    for (int y = 90; y < 300; ++y)
        for (int x = 24; x < 1076; ++x) n += p.distance(x, y, kWarn[0], kWarn[1], kWarn[2]) <= 40 ? 1 : 0;
    return n;
}

// The package every script works with: two features of one group, the first
// with an integer option.
constexpr char kSkyBoxManifest[] = R"(format_version = 3
id = "skybox"
version = "1.2.0"
name = "Sky Box"

[[target]]
game_id = "SLUS_905.01"

[[feature]]
id = "night"
name = "Night Sky"
group = "Visuals"

[[feature]]
id = "stars"
name = "More Stars"
group = "Visuals"

[[option]]
feature = "night"
id = "glow"
label = "Glow"
type = "integer"
min = 0
max = 100
step = 5
default = 50
)";

// The same package as the scripted provider's records.
FakeModArchive fake_sky_box()
{
    FakeModArchive archive;
    archive.package = fake_package("skybox", "Sky Box", "1.2.0");
    archive.package.record.removable = 1;
    archive.package.record.option_count = 1;
    for (const auto& [id, name] : {std::pair{"night", "Night Sky"}, std::pair{"stars", "More Stars"}}) {
        FakeModFeature f = fake_feature("skybox", id, name, "Visuals");
        std::snprintf(f.record.package_name, sizeof f.record.package_name, "Sky Box");
        std::snprintf(f.record.package_version, sizeof f.record.package_version, "1.2.0");
        archive.features.push_back(f);
    }
    OrbelLauncherCModOption glow = fake_option("glow", "Glow", 2, "50");
    std::snprintf(glow.default_value, sizeof glow.default_value, "50");
    std::snprintf(glow.group, sizeof glow.group, "General"); // the manifest reader's group for none
    glow.max = 100;
    glow.step = 5;
    archive.features[0].options.push_back(glow);
    archive.features[0].record.option_count = 1;
    return archive;
}

// What mods/state.toml holds once Play committed Sky Box with "night" on.
std::string committed_state(const std::string& night_values)
{
    return "format_version = 2\n\n[[package]]\nid = \"skybox\"\nversion = \"1.2.0\"\n\n[[feature]]\n"
           "package_id = \"skybox\"\nid = \"night\"\nenabled = true\n" +
           night_values;
}

class ModsWindow : public WindowSandbox, public ::testing::WithParamInterface<ModsBackend> {
protected:
    void SetUp() override
    {
        WindowSandbox::SetUp();
        host_.setup_flow = 0;
        if (real()) {
            real_ = std::make_unique<RealMods>(root_);
            host_.mod_provider = real_->table();
        } else {
            table_ = provider_.table(true);
            host_.mod_provider = &table_;
        }
    }
    void TearDown() override
    {
        real_.reset();
        WindowSandbox::TearDown();
    }

    bool real() const { return GetParam() == ModsBackend::real; }

    // Sky Box installed before the launcher opens.
    void install_sky_box()
    {
        if (real()) {
            real_->place("skybox", "1.2.0", kSkyBoxManifest);
            real_->initialize();
            return;
        }
        const FakeModArchive sky = fake_sky_box();
        provider_.packages.push_back(sky.package);
        provider_.features = sky.features;
    }
    // A Sky Box archive at path for the install to take.
    void offer_sky_box(const fs::path& path)
    {
        if (real()) {
            real_->write_archive(path, kSkyBoxManifest);
        } else {
            write_file(path, "PK");
            provider_.archives[path.string()] = fake_sky_box();
        }
    }
    // Whether the store holds Sky Box 1.2.0.
    bool sky_box_installed() const
    {
        if (!real()) return provider_.packages.size() == 1 && provider_.features.size() == 2;
        const OrbelLauncherCModProvider* t = real_->table();
        OrbelLauncherCModPackage package{};
        return t->package_count(t->context) == 1 && t->package_get(t->context, 0, &package) == 1 &&
               std::string(package.id) == "skybox" && std::string(package.version) == "1.2.0" &&
               fs::is_regular_file(real_->folder() / "packages/skybox/1.2.0/manifest.toml");
    }

    std::string open_mods() const { return "wait:1;" + click(kModsButtonX, kModsButtonY) + ";wait:2;"; }

    FakeModProvider provider_;
    OrbelLauncherCModProvider table_{};
    std::unique_ptr<RealMods> real_;
};

TEST_P(ModsWindow, a_failed_commit_says_why_where_play_was_pressed_and_keeps_the_error_on_the_mods_page)
{
    SKIP_WITHOUT_DISPLAY();
    install_sky_box();
    // The commit fails: the scripted one on command, the real one because
    // the enabled package targets another game than the runtime's.
    if (real()) {
        write_file(real_->folder() / "state.toml", committed_state(""));
        real_->initialize("SCES_000.01");
    } else {
        provider_.failures["commit"] = {"Sky Box needs another disc.", 0};
    }
    const std::string game = make_disc("game.cue").string();
    // Play on the dashboard, the reason read and dismissed, then the mods page.
    const std::string script = park_pointer() + "wait:2;" + click(kPlayX, kPlayY) + ";wait:3;" + park_pointer() +
                               "wait:2;" + shot_arg("refused.png") + ";" + click(kOkX, kOkY) + ";wait:2;" +
                               park_pointer() + "wait:2;" + shot_arg("dismissed.png") + ";" + open_mods() +
                               park_pointer() + "wait:2;" + shot_arg("failed.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, game.c_str()), kLauncherClosed) << "a failed commit keeps the launcher open";
    if (real()) {
        EXPECT_EQ(real_->state(), committed_state("")) << "a failed commit writes nothing";
    } else {
        EXPECT_EQ(provider_.calls, std::vector<std::string>{"commit " + game});
    }

    const Picture refused = read_png(shot("refused.png"));
    const Picture dismissed = read_png(shot("dismissed.png"));
    const Picture failed = read_png(shot("failed.png"));
    ASSERT_EQ(refused.width, 1100);
    ASSERT_EQ(dismissed.width, 1100);
    ASSERT_EQ(failed.width, 1100);
    // "Cannot Start the Game" over the dashboard: its title, the reason in
    // the warning colour between the title and its OK button.
    const int top = title_top(refused);
    EXPECT_GT(top, 0) << "\"Cannot Start the Game\" in the middle";
    // Its OK, where the script clicked (the page's own buttons lie dimmed behind it).
    const std::vector<PixelRect> buttons = find_buttons(refused, 120);
    const auto ok_button = std::find_if(buttons.begin(), buttons.end(), [](const PixelRect& b) {
        return b.x0 < kOkX && kOkX < b.x1 && b.y0 < kOkY && kOkY < b.y1;
    });
    ASSERT_NE(ok_button, buttons.end()) << "OK";
    const PixelRect ok = *ok_button;
    int reason = 0;
    for (int y = top + 30; y < ok.y0; ++y)
        for (int x = 200; x < 900; ++x) reason += refused.distance(x, y, kWarn[0], kWarn[1], kWarn[2]) <= 40 ? 1 : 0;
    EXPECT_GT(reason, 40) << "the commit's reason shows in the modal";
    // OK closes it on the dashboard, whose footer checkbox shows again.
    EXPECT_EQ(title_top(dismissed), -1);
    EXPECT_LE(dismissed.distance(kCheckboxX, kCheckboxY, kControl[0], kControl[1], kControl[2]), 4);
    EXPECT_EQ(warn_pixels(dismissed), 0);

    EXPECT_GT(failed.distance(kCheckboxX, kCheckboxY, kControl[0], kControl[1], kControl[2]), 4)
        << "the dashboard's footer checkbox is gone: the mods page shows";
    // The features list is a bordered pane 330 px wide from the content's left edge.
    const uint8_t* inside = failed.at(100, 500);
    for (int x : {24, 353})
        EXPECT_GT(failed.distance(x, 500, inside[0], inside[1], inside[2]), 15) << "the list pane's border at x " << x;
    EXPECT_LE(failed.distance(200, 500, inside[0], inside[1], inside[2]), 2);
    EXPECT_GT(warn_pixels(failed), 40) << "the commit's error shows in the mods page's status line too";

    if (real()) {
        fs::remove(real_->folder() / "state.toml");
        real_->initialize();
    } else {
        provider_.failures.clear();
        provider_.calls.clear();
    }
    EXPECT_EQ(run(open_mods() + click(kPlayX, kPlayY) + ";wait:3;quit", &settings_, game.c_str()), kLauncherPlay);
    if (real()) {
        EXPECT_EQ(real_->state(), "format_version = 2\n") << "the committed selection: nothing switched on";
    } else {
        EXPECT_EQ(provider_.calls, std::vector<std::string>{"commit " + game});
    }
}

TEST_P(ModsWindow, a_package_is_installed_through_the_built_in_browser)
{
    SKIP_WITHOUT_DISPLAY();
    // The browser opens in HOME: a folder with the package and a file it hides.
    const fs::path folder = root_ / "downloads";
    offer_sky_box(folder / "sky.corvmod");
    write_file(folder / "readme.txt", "x");
    SavedEnv home("HOME");
    setenv("HOME", folder.c_str(), 1);
    // "Install .corvmod" opens the browser; the package is its only entry.
    const std::string script = open_mods() + "click:92,190;wait:3;" + shot_arg("browser.png") +
                               ";click:280,385;wait:2;click:303,733;wait:2;" + park_pointer() + "wait:2;" +
                               shot_arg("installed.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    if (!real()) {
        EXPECT_EQ(provider_.calls, std::vector<std::string>{"install " + (folder / "sky.corvmod").string()});
    }
    EXPECT_TRUE(sky_box_installed());
    const Picture browser = read_png(shot("browser.png"));
    const Picture installed = read_png(shot("installed.png"));
    ASSERT_EQ(browser.width, 1100);
    ASSERT_EQ(installed.width, 1100);
    EXPECT_EQ(warn_pixels(browser), 0);
    EXPECT_GT(warn_pixels(installed), 40) << "the status line says the package was installed";
}

TEST_P(ModsWindow, a_package_is_installed_switched_on_configured_and_committed_by_play)
{
    SKIP_WITHOUT_DISPLAY();
    const fs::path folder = root_ / "downloads";
    offer_sky_box(folder / "sky.corvmod");
    // The broken archive's manifest names no target: the reader refuses it,
    // naming the manifest inside the archive.
    const fs::path broken = folder / "broken.corvmod";
    if (real()) {
        std::string manifest = kSkyBoxManifest;
        manifest.erase(manifest.find("[[target]]"), std::string("[[target]]\ngame_id = \"SLUS_905.01\"\n").size());
        real_->write_archive(broken, manifest);
    } else {
        write_file(broken, "PK");
        provider_.failures["install"] = {broken.string() + "/manifest.toml: package has no [[target]] entries", 1};
    }
    SavedEnv home("HOME");
    setenv("HOME", folder.c_str(), 1);
    // The browser lists broken.corvmod, then sky.corvmod; "Night Sky" is the
    // second row of the features list and the one shown. Switching it on
    // clears the status line, which takes its line with it; then its
    // "Glow" editor's plus button steps 50 to 55.
    const std::string install = "click:92,190;wait:3;";
    const std::string use = ";wait:2;click:303,733;wait:2;" + park_pointer() + "wait:2;";
    const std::string game = make_disc("game.cue").string();
    const std::string script = open_mods() + install + click(280, 385) + use + shot_arg("broken.png") + ";" +
                               install + click(280, 410) + use + shot_arg("installed.png") + ";" + click(65, 392) +
                               ";wait:2;" + click(842, 440 - kStatusLine) + ";wait:2;" + park_pointer() + "wait:2;" +
                               shot_arg("configured.png") + ";" + click(kPlayX, kPlayY) + ";wait:3;quit";
    EXPECT_EQ(run(script, &settings_, game.c_str()), kLauncherPlay);

    const std::string sky = (folder / "sky.corvmod").string();
    if (real()) {
        EXPECT_EQ(real_->state(), committed_state("[feature.values]\nglow = \"55\"\n"));
        EXPECT_TRUE(fs::is_empty(real_->folder() / ".staging")) << "the refused archive left nothing behind";
    } else {
        const std::vector<std::string> expected = {"install " + broken.string(), "install " + sky,
                                                   "feature_enable skybox night 1",
                                                   "feature_set_option skybox night glow 55", "commit " + game};
        EXPECT_EQ(provider_.calls, expected);
    }
    EXPECT_TRUE(sky_box_installed());

    const Picture refused = read_png(shot("broken.png"));
    const Picture installed = read_png(shot("installed.png"));
    const Picture configured = read_png(shot("configured.png"));
    ASSERT_EQ(refused.width, 1100);
    ASSERT_EQ(installed.width, 1100);
    ASSERT_EQ(configured.width, 1100);
    EXPECT_GT(warn_pixels(refused), 40) << "the reader's message shows in the status line";
    EXPECT_GT(warn_pixels(installed), 40) << "the status line says the package was installed";
    EXPECT_EQ(warn_pixels(configured), 0) << "the next action's success cleared it";
    // The check mark appears in the "Night Sky" box, one status line higher.
    int marked = 0;
    for (int y = 378; y < 406; ++y)
        for (int x = 51; x < 79; ++x) {
            const uint8_t* before = installed.at(x, y);
            marked += configured.distance(x, y - kStatusLine, before[0], before[1], before[2]) > 40 ? 1 : 0;
        }
    EXPECT_GT(marked, 30);
}

TEST_P(ModsWindow, what_the_store_skipped_shows_on_the_page_as_it_opens_in_both_views)
{
    SKIP_WITHOUT_DISPLAY();
    install_sky_box();
    // A folder whose manifest names another package than its folder.
    if (real()) {
        std::string other = kSkyBoxManifest;
        other.replace(other.find("id = \"skybox\""), std::string("id = \"skybox\"").size(), "id = \"moon\"");
        real_->place("skybox", "1.1.0", other);
        real_->initialize();
    } else {
        provider_.store_findings = {fake_finding(
            "package folder skipped: package path does not match manifest id/version: "
            "/games/mods/packages/skybox/1.1.0/manifest.toml names moon 1.2.0")};
    }
    const std::string script = open_mods() + park_pointer() + "wait:2;" + shot_arg("features.png") + ";" +
                               click(kInstalledViewX, kInstalledViewY) + ";wait:2;" + park_pointer() + "wait:2;" +
                               shot_arg("packages.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    EXPECT_TRUE(sky_box_installed()) << "the other folder does not keep Sky Box from the store";
    const Picture features = read_png(shot("features.png"));
    const Picture packages = read_png(shot("packages.png"));
    ASSERT_EQ(features.width, 1100);
    ASSERT_EQ(packages.width, 1100);
    EXPECT_GT(warn_pixels(features), 40) << "the finding shows above the features";
    EXPECT_GT(warn_pixels(packages), 40) << "and above the installed packages";
    // The packages view shows its list: the two screenshots differ below the finding.
    int differing = 0;
    for (int y = 300; y < 700; y += 2)
        for (int x = 24; x < 1076; x += 2) {
            const uint8_t* f = features.at(x, y);
            differing += packages.distance(x, y, f[0], f[1], f[2]) > 40 ? 1 : 0;
        }
    EXPECT_GT(differing, 100) << "the click reached the view switch";
}

// At the smallest window the page scrolls to its panes, which keep room for
// a feature's row; the row can be chosen there and its detail opens beside it.
TEST_P(ModsWindow, at_the_smallest_window_the_panes_keep_room_for_a_row_and_the_page_scrolls_to_them)
{
    SKIP_WITHOUT_DISPLAY();
    install_sky_box();
    const std::string script = park_pointer() + "size:704x320;wait:3;" + click(625, 47) + ";wait:3;" +
                               "drag:672,140,672,300;wait:3;" + park_pointer() + "wait:2;" +
                               shot_arg("features.png") + ";" + click(150, 150) + ";wait:3;" + park_pointer() +
                               "wait:2;" + shot_arg("chosen.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    const Picture features = read_png(shot("features.png"));
    const Picture chosen = read_png(shot("chosen.png"));
    ASSERT_EQ(chosen.height, 320);
    // Scrolled down, the list pane shows "More Stars" above the selected
    // "Night Sky", whose highlight moves to "More Stars" with the click.
    EXPECT_GT(brightest(features, {98, 140, 200, 172}), 600) << "More Stars";
    const uint8_t* highlight = features.at(310, 200);
    EXPECT_GT(features.distance(310, 160, highlight[0], highlight[1], highlight[2]), 12);
    EXPECT_LE(chosen.distance(310, 160, highlight[0], highlight[1], highlight[2]), 2) << "the click chose the row";
}

INSTANTIATE_TEST_SUITE_P(Providers, ModsWindow, ::testing::Values(ModsBackend::scripted, ModsBackend::real),
                         mods_backend_name);

} // namespace
} // namespace launcher_test
