// The mods page without a window, against the scripted provider: frames are
// drawn on a bare Dear ImGui context and the text they render is captured,
// the page's actions are called as its controls call them, and the option
// editors are driven with the mouse and keyboard inside a test window. File
// dialogs are the fake desktop tools, so only their arguments are seen.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "launcher/widgets/launcher_pickers.h"
#include "launcher/model/launcher_texts.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/mods/mods_ui.h"
#include "launcher/pages/setup/setup_ui.h"
#include "tests/launcher/fake_mod_provider.h"
#include "tests/launcher/fake_tools.h"
#include "tests/launcher/imgui_test_support.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/real_mods.h"

namespace launcher_test {
namespace {

// Counts matches that do not overlap, since each search resumes behind the last match: "aaaa"
// holds "aa" twice. The piece must not be empty, because the search would then never move forward.
size_t occurrences(const std::string& text, const std::string& piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// A Dear ImGui context with the default font; frames capture the text drawn.
class ModsFrames : public LauncherSandbox {
protected:
    void SetUp() override
    {
        // The sandbox is set up first and torn down last, so the ImGui context and the stores live
        // wholly inside it.
        LauncherSandbox::SetUp();
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Without an ini file Dear ImGui neither loads nor saves window state, so no test inherits
        // positions or sizes from an earlier run.
        io.IniFilename = nullptr;
        // Other tests lean on this size: the wrapping test compares against the width of 1100, and
        // the editors' empty spot at 900, 800 has to lie inside it.
        io.DisplaySize = ImVec2(1100.0f, 880.0f);
        // Dear ImGui requires a positive time step once frames follow each other; no clock is
        // read, so each frame counts as a sixtieth of a second.
        io.DeltaTime = 1.0f / 60.0f;
        // The numbers are slots in io.KeysDown. Any two different ones do, because the tests look
        // them up through KeyMap again when they press a key.
        io.KeyMap[ImGuiKey_Backspace] = 1; // the keys the editors' tests press
        io.KeyMap[ImGuiKey_A] = 2;
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->AddFontDefault();
        // Asking for the pixels builds the font atlas, which has to be done before the first
        // frame. The pixels themselves are not used, as nothing is sent to a graphics device.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        theme_ = launcher_theme(kThemePsx);
        // The editors and the built-in picker are reset at both ends of a test, so that neither a
        // half-typed value nor an open picker reaches the next one.
        mod_editors_reset();
        builtin_picker_reset();
    }
    void TearDown() override
    {
        // The real store works on a folder inside the sandbox, so it is released before the
        // sandbox is torn down.
        real_.reset();
        ImGui::DestroyContext();
        mod_editors_reset();
        builtin_picker_reset();
        LauncherSandbox::TearDown();
    }

    // Builds the model with the fake provider as the host's.
    void start(bool with_features = true)
    {
        // The table is a member because the host is given its address, not a copy. It must stay in
        // place as long as the model runs, and a test may change a slot after the start and see
        // the effect.
        table_ = provider_.table(with_features);
        start_with(&table_);
    }
    // Builds the model with the mod runtime's provider on a mods folder in the sandbox.
    void start_real()
    {
        // A store the test has already made is kept, together with the packages placed in it.
        // Tests that need packages make real_ themselves, place the files, initialize, and then
        // come here.
        if (!real_) real_ = std::make_unique<RealMods>(root_);
        start_with(real_->table());
    }
    void start_with(const OrbelLauncherCModProvider* table)
    {
        // The provider goes into the host before init, which is what builds the model from the
        // host.
        host_.mod_provider = table;
        init(make_disc("game.cue").c_str());
        m().page = 4;
    }

    // One frame of draw inside the launcher's window; returns the text drawn.
    template <typename Draw>
    std::string frame(Draw draw)
    {
        return frame_text(draw);
    }
    std::string page()
    {
        frame([this] { draw_mods(&m(), &theme_); });
        return frame([this] { draw_mods(&m(), &theme_); }); // children and pop-ups settle after one frame
    }

    // Mouse and keyboard for the next frame.
    static void mouse(ImVec2 at, bool down)
    {
        // Writes the input state directly. It has no effect until the next frame begins, so each
        // change of position or button needs a frame of its own to be noticed.
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        io.MouseDown[0] = down;
    }
    static ImVec2 centre(ImVec2 min, ImVec2 max) { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }

    FakeModProvider provider_;
    OrbelLauncherCModProvider table_{};
    std::unique_ptr<RealMods> real_;
    LauncherTheme theme_{};
};

// Scripts that run against both providers; the real one keeps its packages
// in the sandbox's mods folder.
class ModsBoth : public ModsFrames, public ::testing::WithParamInterface<ModsBackend> {
protected:
    // Both providers run the same test body. This picks the branch where they need different
    // preparation, or where one of them can be checked more closely, such as files on disk or the
    // list of recorded calls.
    bool real() const { return GetParam() == ModsBackend::real; }
    // Packages without features, one version 1.0.0 each, all switched off.
    void start_with_packages(const std::vector<std::string>& ids)
    {
        if (!real()) {
            for (const std::string& id : ids) provider_.packages.push_back(fake_package(id.c_str(), id.c_str(), "1.0.0"));
            for (FakeModPackage& p : provider_.packages) p.record.removable = 1;
            start(true);
            return;
        }
        // The packages are on disk before initialize(), which reads the folder. The manifest
        // repeats the id and version of the place it is put in, because the store skips a package
        // whose manifest names another one.
        real_ = std::make_unique<RealMods>(root_);
        for (const std::string& id : ids)
            real_->place(id, "1.0.0",
                         "format_version = 1\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
                             "\"\n[[target]]\ngame_id = \"*\"\n");
        real_->initialize();
        start_real();
    }
    // The ids of the installed packages in the provider's order.
    std::vector<std::string> package_ids()
    {
        // Reads through the slots of the model's table and not from provider_ or real_, so one
        // helper serves both backends. An entry whose fetch fails is left out of the result.
        const OrbelLauncherCModProvider* t = m().mod_provider;
        std::vector<std::string> ids;
        for (int i = 0; i < t->package_count(t->context); ++i) {
            OrbelLauncherCModPackage package{};
            if (t->package_get(t->context, i, &package)) ids.push_back(package.id);
        }
        return ids;
    }
};

// ---- provider shapes ----

TEST_F(ModsFrames, without_feature_slots_the_page_lists_packages_with_their_state_and_options)
{
    // One package is switched on and the other stays off, so both state labels have to appear. The
    // different version numbers tie each label to its package.
    provider_.packages.push_back(fake_package("alpha", "Alpha Fix", "1.0.0"));
    provider_.packages.push_back(fake_package("beta", "Beta Music", "2.1.0"));
    provider_.packages[0].record.enabled = 1;
    provider_.packages[0].record.removable = 0;
    provider_.packages[0].record.option_count = 1;
    // The third argument is the option's kind: the tests here use 0 for a boolean, 1 for a choice,
    // 2 for an integer and 3 for a text. The last argument is the value, which is text for every
    // kind.
    provider_.packages[0].options.push_back(fake_option("fast", "Fast intro", 0, "true"));
    start(false);
    // View 0 is the features view. It is set on purpose, so that drawing the page has to move the
    // model to view 1 by itself.
    m().mods_view = 0;
    const std::string text = page();
    EXPECT_EQ(m().mods_view, 1) << "without the feature slots only the packages view exists";
    EXPECT_EQ(text.find("Installed packages"), std::string::npos) << "no view switch";
    EXPECT_NE(text.find("1.0.0  [enabled]"), std::string::npos) << text;
    EXPECT_NE(text.find("2.1.0  [disabled]"), std::string::npos) << text;
    // The search is case-sensitive: the capital tells the caption of the switch apart from
    // "[enabled]" in the list.
    EXPECT_NE(text.find("Enabled"), std::string::npos) << text;
    EXPECT_NE(text.find("Fast intro"), std::string::npos) << text;
}

TEST_F(ModsFrames, with_the_feature_slots_the_packages_view_offers_only_versions_and_removal)
{
    FakeModPackage pack = fake_package("alpha", "Alpha Fix", "1.0.0");
    pack.record.removable = 1;
    pack.record.option_count = 1;
    pack.options.push_back(fake_option("fast", "Fast intro", 0, "true"));
    OrbelLauncherCModVersion older{};
    std::snprintf(older.version, sizeof older.version, "0.9.0");
    // A second installed version is what makes the version box appear. It is put before 1.0.0, so
    // erasing the first entry later leaves 1.0.0 as the one that remains.
    pack.versions.insert(pack.versions.begin(), older);
    provider_.packages.push_back(pack);
    start(true);
    const std::string features_view = page();
    EXPECT_NE(features_view.find("Enable all"), std::string::npos) << "the features view is the first view";
    m().mods_view = 1;
    const std::string text = page();
    EXPECT_NE(text.find("Features"), std::string::npos);
    EXPECT_NE(text.find("Installed packages"), std::string::npos);
    // The feature slots move switching and options to the features view, so the packages view must
    // show neither the switch, nor the state labels, nor the option of the same package.
    EXPECT_EQ(text.find("Enabled"), std::string::npos) << text;
    EXPECT_EQ(text.find("[enabled]"), std::string::npos) << text;
    EXPECT_EQ(text.find("[disabled]"), std::string::npos) << text;
    EXPECT_EQ(text.find("Fast intro"), std::string::npos) << text;
    EXPECT_NE(text.find("Remove"), std::string::npos) << text;
    // The version shows in the list, beside the name and in the version box.
    EXPECT_EQ(occurrences(text, "1.0.0"), 3u) << text;

    provider_.packages[0].versions.erase(provider_.packages[0].versions.begin());
    EXPECT_EQ(occurrences(page(), "1.0.0"), 2u) << "one installed version shows no version box";
}

// The first install goes through the file dialog. The later ones call mod_install_path directly,
// which reaches the same status line without another dialog to account for.
TEST_P(ModsBoth, null_text_slots_give_the_default_extension_label_and_failure_text)
{
    FakeTools tools(root_);
    const fs::path archive = root_ / "downloads" / "sky.corvmod";
    if (real()) {
        real_ = std::make_unique<RealMods>(root_);
        real_->write_archive(archive, "format_version = 1\nid = \"sky\"\nversion = \"1.0.0\"\nname = \"Sky\"\n"
                                      "[[target]]\ngame_id = \"*\"\n");
        start_real();
    } else {
        // The scripted provider accepts the path as it is, so two bytes are enough here. The real
        // store reads the manifest and needs a proper archive.
        write_file(archive, "PK");
        start(true);
    }
    EXPECT_NE(page().find("Install .corvmod"), std::string::npos);

    // The fake dialog answers with this path. The request runs the tool and installs the answer
    // before it returns, which is why the calls and the status can be checked right after it.
    setenv("FAKE_ZENITY_ANSWER", archive.c_str(), 1);
    mod_request_install(&m());
    ASSERT_EQ(tools.calls().size(), 1u);
    const std::vector<std::string> args = tools.calls()[0];
    EXPECT_EQ(args[1], "--title=Install Mod Package");
    ASSERT_EQ(args.size(), 3u);
    // rfind with position 0 can match at the very start only, so a result of 0 means "starts
    // with". The same form is used for the other prefixes in these tests.
    EXPECT_EQ(args[2].rfind("--file-filter=Corvalith mod package (.corvmod) | ", 0), 0u) << args[2];
    // Each letter of the extension becomes a pair of both cases, so that the filter also accepts
    // names such as SKY.CORVMOD.
    EXPECT_NE(args[2].find("[cC][oO][rR][vV][mM][oO][dD]"), std::string::npos) << args[2];
    EXPECT_STREQ(m().mods_status, kModInstalledText);
    if (real()) {
        EXPECT_EQ(package_ids(), std::vector<std::string>{"sky"});
        // The store refuses the same version again with its own text.
        mod_install_path(&m(), archive.c_str());
        EXPECT_STREQ(m().mods_status, "package version is already installed");
    } else {
        EXPECT_EQ(provider_.calls, std::vector<std::string>{"install " + archive.string()});
        // A failing install with no text, then with the error slot missing.
        provider_.failures["install"] = {"", 0};
        mod_install_path(&m(), archive.c_str());
        EXPECT_STREQ(m().mods_status, kModOperationFailedText);
        // A failure entry is a text and a call number. With 0 every call of that slot fails until
        // the entry is replaced or cleared.
        provider_.failures["install"] = {"not a package archive", 0};
        mod_install_path(&m(), archive.c_str());
        EXPECT_STREQ(m().mods_status, "not a package archive");
        // The provider still has its failure text, but the page can no longer ask for it. It has
        // to check the slot for null before calling it and fall back to its own text.
        table_.error = nullptr;
        mod_install_path(&m(), archive.c_str());
        EXPECT_STREQ(m().mods_status, kModOperationFailedText);
    }
}

TEST_F(ModsFrames, the_provider_texts_name_the_package_file)
{
    FakeTools tools(root_);
    // Both texts are set before start(), which builds the table handed to the model.
    provider_.extension = ".zmod";
    provider_.file_label = "Zone mod (.zmod)";
    start(true);
    EXPECT_NE(page().find("Install .zmod"), std::string::npos);
    // Zenity ends with exit code 1 when the user cancels, and the fake tool is made to do the
    // same.
    setenv("FAKE_ZENITY_EXIT", "1", 1);
    mod_request_install(&m());
    ASSERT_EQ(tools.calls().size(), 1u);
    EXPECT_EQ(tools.calls()[0].back().rfind("--file-filter=Zone mod (.zmod) | ", 0), 0u);
    EXPECT_TRUE(provider_.calls.empty()) << "a cancelled dialog changes nothing";
    EXPECT_STREQ(m().mods_status, "");
}

TEST_F(ModsFrames, without_a_dialog_the_install_opens_the_built_in_browser_and_installs_its_pick)
{
    start(true);
    // The built-in browser is forced for the request alone. The switch is put back before the
    // first assertion, because a failed ASSERT leaves the test at once and would keep it on for
    // the tests that follow.
    launcher_pickers_force_builtin(true);
    const fs::path archive = root_ / "mods" / "sky.corvmod";
    write_file(archive, "PK");
    // A file with another extension in the same folder proves that the listing filters by package
    // name.
    write_file(root_ / "mods" / "notes.txt", "x");
    mod_request_install(&m());
    launcher_pickers_force_builtin(false);
    ASSERT_TRUE(g_rom_picker.open);
    EXPECT_EQ(g_rom_picker.kind, kPickerModPackage);
    builtin_picker_show_folder((root_ / "mods").c_str());
    bool readable = false;
    const std::vector<PickerEntry> listed = builtin_picker_list(g_rom_picker.folder, &readable);
    ASSERT_EQ(listed.size(), 1u) << "only package files are listed";
    // Stands in for a click on the row: the browser keeps the chosen path in the shared picker
    // state, and builtin_picker_use_selected acts on what is stored there.
    safe_copy(g_rom_picker.selected, sizeof g_rom_picker.selected, listed[0].path.c_str());
    ASSERT_TRUE(builtin_picker_use_selected(&m()));
    ASSERT_EQ(provider_.calls.size(), 1u);
    EXPECT_EQ(provider_.calls[0], "install " + archive.string());
    EXPECT_STREQ(m().mods_status, kModInstalledText);
}

// ---- packages view ----

TEST_P(ModsBoth, removing_a_package_moves_the_selection_up_unless_it_is_the_first)
{
    // Five packages at indexes 0 to 4. Removing "a" with index 0 selected leaves 0. The list is
    // then b, c, d, e, so index 3 is "e", and removing it moves the selection to 2, which is "d".
    start_with_packages({"a", "b", "c", "d", "e"});
    struct Case {
        int selected;
        const char* removed;
        int after;
    };
    for (const Case& c : {Case{0, "a", 0}, Case{3, "e", 2}}) {
        m().mods_selected_package = c.selected;
        mod_remove_package(&m(), c.removed, "1.0.0");
        EXPECT_EQ(m().mods_selected_package, c.after) << c.selected;
    }
    EXPECT_EQ(package_ids(), (std::vector<std::string>{"b", "c", "d"}));
    if (real()) {
        // The store must delete the version's folder on disk and not merely drop the package from
        // its list.
        EXPECT_FALSE(fs::exists(real_->folder() / "packages/a/1.0.0"));
        EXPECT_FALSE(fs::exists(real_->folder() / "packages/e/1.0.0"));
    }

    // A package that is switched on stays.
    const OrbelLauncherCModProvider* t = m().mod_provider;
    // Switched on through the provider's slot, since the point here is how the page handles the
    // refused removal. In the remaining list b, c, d this package has index 1.
    ASSERT_EQ(t->enable(t->context, "c", 1), 1);
    // The scripted provider does not refuse on its own, so it is told to, with the words the real
    // store uses. The checks below can then be the same for both.
    if (!real()) {
        provider_.failures["remove"] = {"cannot remove an active package version", 0};
    }
    // A refused removal must leave the selection where it was; moving it up regardless would give
    // 0.
    m().mods_selected_package = 1;
    mod_remove_package(&m(), "c", "1.0.0");
    EXPECT_EQ(m().mods_selected_package, 1);
    EXPECT_STREQ(m().mods_status, "cannot remove an active package version");
    EXPECT_EQ(package_ids(), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_NE(page().find("cannot remove an active package version"), std::string::npos);
}

TEST_F(ModsFrames, a_refused_archive_is_named_as_picked_and_the_readers_message_shows_whole)
{
    start_real();
    // Version and target are left out so that each case can add its own. The version has to stand
    // before the target, because in TOML a key that follows a [[target]] header belongs to that
    // table.
    const std::string head = "format_version = 3\nid = \"sky\"\nname = \"Sky\"\n";
    const std::string target = "[[target]]\ngame_id = \"*\"\n";
    struct Case {
        // Also the file name of the archive, so the spaces in it end up in the path that the
        // message has to repeat exactly.
        const char* name;
        std::string manifest;
        std::string message; // after "<archive>/manifest.toml: "; the TOML library's own texts are only prefixed
    };
    // The third manifest never closes the quote of its version. A plain TOML string may not run
    // over a line end, so the parser itself refuses it, whereas the first two parse and fail the
    // package's own rules.
    const Case cases[] = {
        {"no target", head + "version = \"1.0.0\"\n", "package has no [[target]] entries"},
        {"bad version", head + "version = \"one\"\n" + target, "invalid semantic version"},
        {"not TOML", head + "version = \"1.0.0\n" + target, ""},
    };
    // A long folder name, as downloads often have: the TOML library names
    // the file twice, and its caret line comes last.
    const fs::path folder = root_ / "downloads" / "packages saved from the forum thread on the widescreen fixes";
    std::vector<std::pair<fs::path, std::string>> archives;
    for (const Case& c : cases) archives.push_back({folder / (std::string(c.name) + ".corvmod"), c.manifest});
    real_->write_archives(archives);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        mod_install_path(&m(), archives[i].first.c_str());
        const std::string status = m().mods_status;
        // Comparing with the provider's own text shows that the status field cut nothing off on
        // the way to the page.
        EXPECT_EQ(status, m().mod_provider->error(nullptr)) << "the whole message";
        // The store unpacks into a staging folder, but the message has to name the archive the
        // user picked, with the manifest shown as if it lay in a folder of that name.
        const std::string prefix = archives[i].first.string() + "/manifest.toml: ";
        ASSERT_EQ(status.rfind(prefix, 0), 0u) << status;
        if (!c.message.empty()) {
            EXPECT_EQ(status.substr(prefix.size()), c.message);
        } else {
            // 255 characters are the most a field of 256 bytes can hold, so a longer message
            // proves that none of that size lies on its way.
            EXPECT_GT(status.size(), 255u);
            // Looks for the caret behind the last line break. The caret line is the end of the
            // parser's message, so it is the first thing lost when a text is cut.
            EXPECT_NE(status.find('^', status.rfind('\n')), std::string::npos) << "the caret line: " << status;
        }
        EXPECT_EQ(status.find(".staging"), std::string::npos) << "the folder the install removed is named nowhere";
        for (uint8_t view : {0, 1}) {
            m().mods_view = view;
            EXPECT_NE(page().find(status), std::string::npos) << "view " << int(view) << " shows it whole";
        }
        EXPECT_EQ(m().mod_provider->package_count(nullptr), 0);
        // is_empty reports an error for a missing folder, so the staging folder itself has to be
        // there still, with nothing in it.
        EXPECT_TRUE(fs::is_empty(real_->folder() / ".staging")) << "nothing of the archive stays";
    }
}

TEST_P(ModsBoth, folders_the_store_skipped_are_named_above_both_views_and_the_rest_is_listed)
{
    std::vector<std::string> expected;
    if (real()) {
        real_ = std::make_unique<RealMods>(root_);
        real_->place("a", "1.0.0", "format_version = 1\nid = \"a\"\nversion = \"1.0.0\"\nname = \"Alpha\"\n"
                                   "[[target]]\ngame_id = \"*\"\n");
        // The folder says "b" but the manifest says "c", which the store must not accept under
        // either name.
        real_->place("b", "1.0.0", "format_version = 1\nid = \"c\"\nversion = \"1.0.0\"\nname = \"C\"\n"
                                   "[[target]]\ngame_id = \"*\"\n");
        // This manifest has neither a version nor a name, so it fails while it is read, before the
        // folder and the manifest can be compared.
        real_->place("d", "2.0.0", "format_version = 1\nid = \"d\"\n");
        real_->initialize();
        start_real();
        const fs::path packages = real_->folder() / "packages";
        // The first finding is compared whole. The second stops after the path, because what
        // follows is the manifest reader's own wording.
        expected = {"package folder skipped: package path does not match manifest id/version: " +
                        (packages / "b/1.0.0/manifest.toml").string() + " names c 1.0.0",
                    "package folder skipped: " + (packages / "d/2.0.0/manifest.toml").string() + ": "};
    } else {
        provider_.packages.push_back(fake_package("a", "Alpha", "1.0.0"));
        provider_.features.push_back(fake_feature("a", "legacy", "Alpha", "")); // as a legacy package shows
        expected = {"package folder skipped: /mods/packages/b/1.0.0/manifest.toml: the manifest names c 1.0.0",
                    "package folder skipped: /mods/packages/d/2.0.0/manifest.toml: "};
        // The findings are made from the expected texts, with a reason added to the second one, so
        // the same prefix search fits both providers.
        provider_.store_findings = {fake_finding(expected[0].c_str()),
                                    fake_finding((expected[1] + "package name is empty").c_str())};
        start(true);
    }
    for (uint8_t view : {0, 1}) {
        SCOPED_TRACE(int(view));
        m().mods_view = view;
        const std::string text = page();
        for (const std::string& finding : expected) EXPECT_NE(text.find(finding), std::string::npos) << text;
        EXPECT_NE(text.find("Alpha"), std::string::npos) << text;
        // Skipped folders must not make the page believe that the list is empty.
        EXPECT_EQ(text.find("No matching packages."), std::string::npos) << text;
    }
}

TEST_F(ModsFrames, a_store_that_could_not_start_says_why_on_the_page_and_in_every_refusal)
{
    real_ = std::make_unique<RealMods>(root_);
    // A sound package lies in the folder, so its absence from the page comes from the state file
    // and not from an empty store.
    real_->place("a", "1.0.0", "format_version = 1\nid = \"a\"\nversion = \"1.0.0\"\nname = \"Alpha\"\n"
                               "[[target]]\ngame_id = \"*\"\n");
    // The header lacks its second closing bracket, so the file cannot be parsed as TOML.
    const std::string garbage = "format_version = 2\n[[package]\nid = \"a\"\n";
    write_file(real_->folder() / "state.toml", garbage);
    // start_run gives back the reason the store could not start. The page and each refused action
    // must repeat this very text behind "mods unavailable: ".
    const std::string reason = real_->start_run();
    ASSERT_EQ(reason.rfind((real_->folder() / "state.toml").string() + ": ", 0), 0u) << reason;
    start_real();
    const std::string unavailable = "mods unavailable: " + reason;
    for (uint8_t view : {0, 1}) {
        m().mods_view = view;
        const std::string text = page();
        EXPECT_NE(text.find(unavailable), std::string::npos) << text;
        EXPECT_EQ(text.find("Alpha"), std::string::npos) << text;
    }
    const fs::path archive = root_ / "downloads" / "sky.corvmod";
    real_->write_archive(archive, "format_version = 1\nid = \"sky\"\nversion = \"1.0.0\"\nname = \"Sky\"\n"
                                  "[[target]]\ngame_id = \"*\"\n");
    mod_install_path(&m(), archive.c_str());
    EXPECT_EQ(std::string(m().mods_status), unavailable);
    EXPECT_FALSE(fs::exists(real_->folder() / "packages/sky"));
    // A store that could not read its state must not write it either: the file stays byte for byte
    // as it was, even after an attempted install.
    EXPECT_EQ(real_->state(), garbage);
}

TEST_F(ModsFrames, a_long_status_line_wraps_inside_the_window_in_both_views)
{
    start(true);
    const std::string status = "/home/player/games/corvalith/mods/.staging/install-1234567890/manifest.toml: " +
                               std::string("option references unknown feature, and more words to fill the line");
    std::snprintf(m().mods_status, sizeof m().mods_status, "%s", status.c_str());
    for (uint8_t view : {0, 1}) {
        m().mods_view = view;
        float widest = 0.0f;
        const std::string text = frame([&] {
            draw_mods(&m(), &theme_);
            // CursorMaxPos is the furthest point the contents have reached, in screen coordinates.
            // It has to be read inside the draw, while the launcher's window is still the current
            // one. An unwrapped line would push it beyond 1100.
            widest = ImGui::GetCurrentWindow()->DC.CursorMaxPos.x;
        });
        // The captured text holds the message in one piece even though it is drawn over several
        // lines, so the search needs no allowance for the wrapping.
        EXPECT_NE(text.find(status), std::string::npos) << int(view);
        EXPECT_LE(widest, 1100.0f) << "view " << int(view) << ": the status line runs past the window's edge";
    }
}

TEST_F(ModsFrames, the_search_ignores_case_and_a_failed_fetch_skips_its_entry)
{
    OrbelLauncherCModPackage record{};
    std::snprintf(record.name, sizeof record.name, "Sky Box");
    std::snprintf(record.id, sizeof record.id, "skybox");
    std::snprintf(record.author, sizeof record.author, "Ana");
    std::snprintf(record.description, sizeof record.description, "brighter night textures");
    struct Case {
        const char* search;
        bool matches;
    };
    // An empty search matches. "NIGHT" is found in the description, "Sky B" in the name, "SKYBOX"
    // in the id, since the name has a space there, and "ana" in the author. "x box" occurs in no
    // field, and "textures!" is one character too long.
    const Case cases[] = {{"", true},  {"NIGHT", true}, {"Sky B", true}, {"SKYBOX", true},
                          {"ana", true}, {"x box", false}, {"textures!", false}};
    for (const Case& c : cases) EXPECT_EQ(mod_text_matches(c.search, record), c.matches) << c.search;

    provider_.packages.push_back(fake_package("a", "Sky Box", "1.0.0"));
    std::snprintf(provider_.packages[0].record.description, 64, "brighter night textures");
    provider_.packages.push_back(fake_package("b", "Music", "1.0.0"));
    start(false);
    std::snprintf(m().mods_search, sizeof m().mods_search, "NIGHT");
    std::string text = page();
    EXPECT_NE(text.find("Sky Box"), std::string::npos);
    EXPECT_EQ(text.find("Music"), std::string::npos);
    std::snprintf(m().mods_search, sizeof m().mods_search, "nothing like it");
    text = page();
    EXPECT_NE(text.find("No matching packages."), std::string::npos);
    EXPECT_NE(text.find("Sky Box"), std::string::npos) << "the selected package stays in the detail pane";

    m().mods_search[0] = '\0';
    // The provider still counts two packages but fails to hand over either one. The list and the
    // detail pane must both treat them as absent and not draw an empty record.
    provider_.failures["package_get"] = {"", 0};
    text = page();
    EXPECT_NE(text.find("No matching packages."), std::string::npos);
    EXPECT_NE(text.find("Install or select a package to configure it."), std::string::npos);
}

TEST_F(ModsFrames, the_rom_patch_block_keeps_its_path_and_flags_consistent)
{
    start(true);
    // The patch block depends on this flag and not on the provider, which the last part shows by
    // drawing it with no provider at all.
    m().rom_patch_supported = 1;
    EXPECT_NE(page().find("No patch selected"), std::string::npos);

    // Switching on without a file is refused: the flag stays 0 and the message asks for a file.
    rom_patch_toggle(&m());
    EXPECT_EQ(m().settings.rom_patch_enabled, 0);
    EXPECT_STREQ(m().rom_patch_message, kRomPatchNeedsFileText);

    // The path is 1 + 595 + 4 = 600 characters long. The settings keep the first 511 of them,
    // which with the ending zero fill a field of 512 bytes.
    const std::string long_path = "/" + std::string(595, 'p') + ".ips";
    // A patched ROM left from an earlier patch. Storing another patch must forget it, or the old
    // result could be taken for the new one.
    std::snprintf(m().patched_rom_path, sizeof m().patched_rom_path, "/cache/old.sfc");
    rom_patch_store_path(&m(), long_path.c_str());
    EXPECT_EQ(std::strlen(m().settings.rom_patch_path), 511u);
    EXPECT_EQ(m().settings.rom_patch_enabled, 1);
    EXPECT_STREQ(m().patched_rom_path, "");
    EXPECT_STREQ(m().rom_patch_message, "");

    rom_patch_toggle(&m());
    EXPECT_EQ(m().settings.rom_patch_enabled, 0);
    // The source path and the checksum are filled by hand, so that clearing has something to
    // remove besides the patch path.
    std::snprintf(m().settings.rom_patch_source_path, 16, "/games/a.sfc");
    std::snprintf(m().settings.rom_patch_checksum, 8, "abc");
    rom_patch_clear(&m());
    EXPECT_STREQ(m().settings.rom_patch_path, "");
    EXPECT_STREQ(m().settings.rom_patch_source_path, "");
    EXPECT_STREQ(m().settings.rom_patch_checksum, "");
    EXPECT_EQ(m().settings.rom_patch_enabled, 0);

    // The host and the model each hold a pointer to the provider, so both are cleared before the
    // page is drawn without one.
    host_.mod_provider = nullptr;
    m().mod_provider = nullptr;
    const std::string text = page();
    EXPECT_NE(text.find("Enable ROM patch"), std::string::npos);
    EXPECT_EQ(text.find("Install"), std::string::npos) << "without a provider the page ends after the block";
}

TEST_F(ModsFrames, legacy_options_show_their_groups_choice_labels_and_follow_the_search)
{
    FakeModPackage pack = fake_package("hud", "Clean HUD", "1.0.0");
    pack.record.enabled = 1;
    OrbelLauncherCModOption size = fake_option("size", "Text size", 1, "l");
    // The count in the record and the list stored under the option's id are filled separately and
    // have to agree.
    size.choice_count = 2;
    std::snprintf(size.group, sizeof size.group, "Layout");
    OrbelLauncherCModChoice small{}, large{};
    std::snprintf(small.value, sizeof small.value, "s");
    std::snprintf(small.label, sizeof small.label, "Small");
    std::snprintf(large.value, sizeof large.value, "l");
    std::snprintf(large.label, sizeof large.label, "Large");
    pack.choices["size"] = {small, large};
    OrbelLauncherCModOption clock = fake_option("clock", "Show clock", 0, "false");
    std::snprintf(clock.description, sizeof clock.description, "A clock in the corner");
    OrbelLauncherCModOption margin = fake_option("margin", "Margin", 2, "4");
    margin.max = 16;
    std::snprintf(margin.group, sizeof margin.group, "Layout");
    // The option without a group comes first and the two "Layout" options follow each other. That
    // order is what gives no heading at the top and a single one over the pair.
    pack.options = {clock, size, margin};
    pack.record.option_count = 3;
    provider_.packages.push_back(pack);
    start(false);

    std::string text = page();
    EXPECT_NE(text.find("Show clock"), std::string::npos);
    EXPECT_EQ(occurrences(text, "General"), 0u) << "a first option without a group gets no heading";
    EXPECT_EQ(occurrences(text, "Layout"), 1u) << "one heading over two options of one group";
    EXPECT_NE(text.find("Large"), std::string::npos) << "the closed box shows the choice's label";
    // Dear ImGui captures a framed value between braces, so "{ l }" would mean that the box shows
    // the stored value where the label belongs.
    EXPECT_EQ(text.find("{ l }"), std::string::npos);

    // Matches only the clock's description, in other letter case, so the two layout options have
    // to vanish.
    std::snprintf(m().mods_search, sizeof m().mods_search, "CORNER");
    text = page();
    EXPECT_NE(text.find("Show clock"), std::string::npos) << "found by its description";
    EXPECT_EQ(text.find("Text size"), std::string::npos);
    std::snprintf(m().mods_search, sizeof m().mods_search, "layout");
    text = page();
    EXPECT_EQ(text.find("Show clock"), std::string::npos);
    EXPECT_NE(text.find("Text size"), std::string::npos) << "found by its group";
    EXPECT_NE(text.find("Margin"), std::string::npos);
}

// ---- features view ----

TEST_F(ModsFrames, an_empty_group_and_general_are_two_headers_the_empty_one_first)
{
    // One feature names its group "General" and the next has none, which the page also titles
    // "General". The two must stay apart although their headers read the same.
    provider_.features.push_back(fake_feature("pk", "named", "Named General", "General"));
    provider_.features.push_back(fake_feature("pk", "loose", "Loose Feature", ""));
    provider_.features.push_back(fake_feature("pk", "zoom", "Zoom", "Camera"));
    start(true);
    std::vector<ModFeatureListItem> items = mod_feature_list(&m());
    ASSERT_EQ(items.size(), 3u);
    // The index points into the provider's order while the list is sorted by group: the empty
    // group first, then "Camera", then "General". That gives 1, 2, 0.
    EXPECT_EQ(items[0].index, 1);
    EXPECT_EQ(items[1].index, 2);
    EXPECT_EQ(items[2].index, 0);

    const std::string text = page();
    const size_t first_header = text.find("General");
    const size_t loose = text.find("Loose Feature");
    const size_t camera = text.find("Camera");
    // The search starts at "Camera" so that it cannot find the first header again. Had "Camera"
    // been missing, the search would start at npos and fail too, which the assertion below
    // catches.
    const size_t second_header = text.find("General", camera);
    const size_t named = text.find("Named General", second_header + 1);
    ASSERT_NE(first_header, std::string::npos);
    ASSERT_NE(second_header, std::string::npos) << text;
    EXPECT_LT(first_header, loose);
    EXPECT_LT(loose, camera);
    EXPECT_LT(camera, second_header);
    EXPECT_NE(named, std::string::npos) << text;
}

TEST_F(ModsFrames, a_search_opens_every_group_header)
{
    provider_.features.push_back(fake_feature("pk", "zoom", "Zoom", "Camera"));
    start(true);
    EXPECT_NE(page().find("Zoom"), std::string::npos);
    // Close the "Camera" header the way a click would.
    ImGuiWindow* list = nullptr;
    // Dear ImGui builds a child window's name from its parent's name, the label and an id, so the
    // label is looked for inside the name and not compared whole.
    for (ImGuiWindow* w : GImGui->Windows)
        if (std::strstr(w->Name, "##mod_feature_list")) list = w;
    ASSERT_NE(list, nullptr);
    // A header keeps its open state in its window's storage, under its id. That id is hashed twice
    // here, because the header "Camera" sits in an id scope also called "Camera". If the page
    // changes how it nests its ids, these two lines have to follow.
    const ImGuiID scope = ImHashStr("Camera", 0, list->ID);
    list->StateStorage.SetInt(ImHashStr("Camera", 0, scope), 0);
    const std::string closed = page();
    EXPECT_NE(closed.find("Camera"), std::string::npos);
    // The row writes the package and version with two spaces between them, while the detail pane
    // writes "From pk 1.0.0" with one. This text therefore tells whether the row itself is drawn.
    EXPECT_EQ(closed.find("pk  1.0.0"), std::string::npos) << "the closed header hides its row";
    std::snprintf(m().mods_search, sizeof m().mods_search, "zoo");
    EXPECT_NE(page().find("pk  1.0.0"), std::string::npos) << "a search opens it";
}

TEST_F(ModsFrames, enable_all_undoes_its_own_changes_when_one_fails)
{
    for (const char* id : {"f1", "f2", "f3", "f4", "f5"}) provider_.features.push_back(fake_feature("pk", id, id, ""));
    provider_.features[3].record.enabled = 1; // already on: not touched
    // The number 3 makes the third call fail, and that call alone, so the two calls that undo the
    // change can succeed.
    provider_.failures["feature_enable"] = {"f3 needs the HD pack", 3};
    start(true);
    set_all_mod_features(&m(), true);
    // f1 and f2 are switched on and f3 fails. The undo then goes backwards over what succeeded, f2
    // before f1. f3 never changed, and f4 and f5 are not reached.
    const std::vector<std::string> expected = {"feature_enable pk f1 1", "feature_enable pk f2 1",
                                               "feature_enable pk f3 1", "feature_enable pk f2 0",
                                               "feature_enable pk f1 0"};
    EXPECT_EQ(provider_.calls, expected);
    for (int i : {0, 1, 2, 4}) EXPECT_EQ(provider_.features[static_cast<size_t>(i)].record.enabled, 0) << i;
    EXPECT_EQ(provider_.features[3].record.enabled, 1);
    EXPECT_STREQ(m().mods_status, "f3 needs the HD pack") << "the failing call's text, not the undo's";

    provider_.failures.clear();
    provider_.calls.clear();
    set_all_mod_features(&m(), false);
    // f4 is the only feature that is on, so a single call goes out: features already in the wanted
    // state are left alone in this direction too.
    EXPECT_EQ(provider_.calls, std::vector<std::string>{"feature_enable pk f4 0"});
    EXPECT_STREQ(m().mods_status, kModAllDisabledText);

    provider_.failures["feature_get"] = {"store unreadable", 2};
    // The earlier runs have already counted calls of feature_get. The count starts afresh, so that
    // the second read of the next run is the one that fails.
    provider_.call_counts.clear();
    provider_.calls.clear();
    set_all_mod_features(&m(), true);
    // The state of all features is read before the first one is changed, so a failed read leaves
    // nothing to undo.
    EXPECT_TRUE(provider_.calls.empty()) << "a failed snapshot changes nothing";
    EXPECT_STREQ(m().mods_status, "store unreadable");
}

TEST_F(ModsFrames, enable_all_without_features_still_reports_success)
{
    start(true);
    set_all_mod_features(&m(), true);
    EXPECT_STREQ(m().mods_status, kModAllEnabledText);
    const std::string text = page();
    EXPECT_NE(text.find("No mod features installed."), std::string::npos);
    EXPECT_NE(text.find(kModAllEnabledText), std::string::npos);
}

TEST_P(ModsBoth, owner_files_are_asked_for_by_their_form_with_only_the_non_empty_patterns)
{
    FakeTools tools(root_);
    if (real()) {
        real_ = std::make_unique<RealMods>(root_);
        // The pattern list holds an empty piece in the middle and one at the end, which must not
        // reach the dialog's filter.
        real_->place("pk", "1.0.0", R"(format_version = 5
id = "pk"
version = "1.0.0"
name = "pk"

[[target]]
game_id = "*"

[[feature]]
id = "hd"
name = "HD Textures"

[[resource]]
feature = "hd"
id = "dump"
label = "Texture dump"
format = "folder"

[[resource]]
feature = "hd"
id = "rom"
label = "Original ROM"
format = "file"
file_patterns = "*.bin,,*.rom,"
file_description = "ROM image"
)");
        real_->initialize();
        start_real();
    } else {
        FakeModFeature f = fake_feature("pk", "hd", "HD Textures", "");
        OrbelLauncherCModResource folder{};
        std::snprintf(folder.id, sizeof folder.id, "dump");
        std::snprintf(folder.label, sizeof folder.label, "Texture dump");
        std::snprintf(folder.format, sizeof folder.format, "folder");
        // Starts as a copy of the folder; the id, label and format it takes over are replaced in
        // the lines below.
        OrbelLauncherCModResource file = folder;
        std::snprintf(file.id, sizeof file.id, "rom");
        std::snprintf(file.label, sizeof file.label, "Original ROM");
        std::snprintf(file.format, sizeof file.format, "file");
        std::snprintf(file.file_patterns, sizeof file.file_patterns, "*.bin,,*.rom,");
        std::snprintf(file.file_description, sizeof file.file_description, "ROM image");
        f.resources = {folder, file};
        provider_.features.push_back(f);
        start(true);
    }
    const OrbelLauncherCModProvider* t = m().mod_provider;
    OrbelLauncherCModFeature f{};
    OrbelLauncherCModResource folder{}, file{};
    // The records are fetched through the slots, so the calls below get what the page itself would
    // get from either provider. Resource 0 is the folder and resource 1 is the file.
    ASSERT_EQ(t->feature_get(t->context, 0, &f), 1);
    ASSERT_EQ(t->feature_resource_get(t->context, "pk", "hd", 0, &folder), 1);
    ASSERT_EQ(t->feature_resource_get(t->context, "pk", "hd", 1, &file), 1);
    const std::string text = page();
    EXPECT_NE(text.find("Select folder"), std::string::npos) << text;
    EXPECT_NE(text.find("Select file"), std::string::npos);

    const fs::path dump = root_ / "dump";
    // The folder has to exist, because the real store checks the path before it accepts it.
    fs::create_directories(dump);
    setenv("FAKE_ZENITY_ANSWER", dump.c_str(), 1);
    mod_choose_resource(&m(), f, folder);
    ASSERT_EQ(tools.calls().size(), 1u);
    // A folder is asked for with --directory and without a filter, and its label serves as the
    // title.
    EXPECT_EQ(tools.calls()[0], (std::vector<std::string>{"--file-selection", "--directory", "--title=Texture dump"}));
    EXPECT_STREQ(m().mods_status, "Texture dump verified. Changes apply on PLAY.");
    EXPECT_NE(page().find("Change folder"), std::string::npos);

    struct Case {
        const char* patterns;
        std::vector<std::string> pieces;
    };
    // The list is split at commas and empty pieces are dropped, so ",," gives nothing. Pieces are
    // not trimmed: " *.a" keeps its leading space.
    const Case cases[] = {{"*.bin,,*.rom,", {"*.bin", "*.rom"}}, {"", {}}, {",,", {}}, {" *.a", {" *.a"}}};
    for (const Case& c : cases) EXPECT_EQ(mod_resource_patterns(c.patterns), c.pieces) << c.patterns;

    // A folder for a file is refused (on command by the scripted provider).
    tools.clear_calls();
    // The name fits the "*.bin" pattern although it is a folder, so it is the kind of the path
    // that gets it refused, not its name.
    const fs::path not_a_file = root_ / "textures.bin";
    fs::create_directories(not_a_file);
    setenv("FAKE_ZENITY_ANSWER", not_a_file.c_str(), 1);
    if (!real()) {
        provider_.failures["feature_resource_set_path"] = {"selected resource path is not a file", 0};
    }
    mod_choose_resource(&m(), f, file);
    ASSERT_EQ(tools.calls().size(), 1u);
    const std::vector<std::string> args = tools.calls()[0];
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1], "--title=Original ROM");
    EXPECT_EQ(args[2], "--file-filter=ROM image | *.[bB][iI][nN] *.[rR][oO][mM]");
    EXPECT_STREQ(m().mods_status, "selected resource path is not a file");

    tools.clear_calls();
    // Only this local copy loses its patterns. The provider still refuses the folder, so the
    // second attempt adds another refused call to the record below but no path.
    file.file_patterns[0] = '\0';
    mod_choose_resource(&m(), f, file);
    ASSERT_EQ(tools.calls().size(), 1u);
    EXPECT_EQ(tools.calls()[0].size(), 2u) << "no patterns, no filter";

    // What the provider kept: the folder only.
    const std::string game = (root_ / "discs" / "game.cue").string();
    ASSERT_EQ(t->commit(t->context, game.c_str()), 1) << t->error(t->context);
    if (real()) {
        // The whole file is compared, which proves that the refused ROM path left no entry and
        // that choosing a resource did not switch the feature on.
        EXPECT_EQ(real_->state(), "format_version = 2\n\n[[package]]\nid = \"pk\"\n\n[[feature]]\npackage_id = \"pk\"\n"
                                  "id = \"hd\"\nenabled = false\n[feature.resources]\ndump = \"" +
                                      dump.string() + "\"\n");
    } else {
        // The scripted provider records a call even when it is told to fail it, so both refused
        // attempts are listed.
        const std::vector<std::string> expected = {"feature_resource_set_path pk hd dump " + dump.string(),
                                                   "feature_resource_set_path pk hd rom " + not_a_file.string(),
                                                   "feature_resource_set_path pk hd rom " + not_a_file.string(),
                                                   "commit " + game};
        EXPECT_EQ(provider_.calls, expected);
    }
}

// A chosen file shows by its last part, after the last slash or backslash,
// whichever comes later; a bare name shows whole.
TEST_F(ModsFrames, a_chosen_resource_shows_the_last_part_of_its_path)
{
    FakeModFeature f = fake_feature("pk", "hd", "HD Textures", "");
    OrbelLauncherCModResource r{};
    std::snprintf(r.id, sizeof r.id, "dump");
    std::snprintf(r.label, sizeof r.label, "Texture dump");
    std::snprintf(r.format, sizeof r.format, "folder");
    f.resources = {r};
    provider_.features.push_back(f);
    start(true);
    // The folder names in the paths start with "qq", which no other text on the page contains, so
    // finding one means that too much of the path is shown.
    const struct {
        const char* path;
        const char* shown;
        const char* hidden;
    } cases[] = {
        {"dumpname", "dumpname", nullptr},
        {"/qqa/qqb/slashname", "slashname", "qqb"},
        {"C:\\qqa\\backname", "backname", "qqa"},
        {"C:\\qqa/qqb\\mixedback", "mixedback", "qqb"},
        {"/qqa\\qqb/mixedslash", "mixedslash", "qqb"},
        {"/qqa/qqtrailing/", "", "qqtrailing"},
    };
    for (const auto& c : cases) {
        // The path is changed in the provider and not in the model: the page asks for its records
        // again whenever it is drawn.
        std::snprintf(provider_.features[0].resources[0].path, sizeof r.path, "%s", c.path);
        const std::string text = page();
        // The line breaks on both sides demand a line of its own. For the path that ends in a
        // slash the last part is empty, so an empty line is what has to be there.
        EXPECT_NE(text.find(std::string("\n") + c.shown + "\n"), std::string::npos) << c.path << "\n" << text;
        if (c.hidden) {
            EXPECT_EQ(text.find(c.hidden), std::string::npos) << c.path << "\n" << text;
        }
        EXPECT_NE(text.find("Change folder"), std::string::npos) << c.path;
    }
}

TEST_F(ModsFrames, a_selected_feature_past_the_end_is_clamped_and_shown)
{
    provider_.features.push_back(fake_feature("pk", "a", "Alpha", ""));
    provider_.features.push_back(fake_feature("pk", "b", "Bravo", ""));
    // The reference is taken after both features are in the list, since adding another could move
    // the elements. It must not be used once the list is cleared at the end.
    FakeModFeature& bravo = provider_.features[1];
    std::snprintf(bravo.record.diagnostic, sizeof bravo.record.diagnostic, "conflicts with Alpha");
    bravo.record.has_diagnostic = 1;
    OrbelLauncherCModDiagnostic finding{};
    finding.severity = 2;
    std::snprintf(finding.message, sizeof finding.message, "both patch the intro");
    std::snprintf(finding.other_package, sizeof finding.other_package, "pk");
    std::snprintf(finding.other_feature, sizeof finding.other_feature, "a");
    bravo.diagnostics.push_back(finding);
    start(true);
    // With two features the last index is 1, so 9 has to become 1. The page writes the corrected
    // value back into the model and does not merely draw as if it were there.
    m().mods_selected_feature = 9;
    const std::string text = page();
    EXPECT_EQ(m().mods_selected_feature, 1);
    EXPECT_NE(text.find("From pk 1.0.0"), std::string::npos) << text;
    EXPECT_NE(text.find("Validation"), std::string::npos);
    EXPECT_NE(text.find("both patch the intro"), std::string::npos);
    EXPECT_NE(text.find("Also involved: pk / a"), std::string::npos);

    provider_.features.clear();
    EXPECT_NE(page().find("Install or select a feature to configure it."), std::string::npos);
    // With no feature left the index returns to 0 and does not become -1.
    EXPECT_EQ(m().mods_selected_feature, 0);
}

// Mend: the packages view and the features view drew an option's texts
// without ending them inside their fields, so a provider that filled a field
// to its last byte showed the next field's bytes after it.
TEST_F(ModsFrames, option_texts_filled_to_the_last_byte_end_inside_their_fields)
{
    // Each field of its own letter: a text read past its field runs into the next one's.
    OrbelLauncherCModOption full = fake_option("", "", 3, "");
    // memset fills each field to its last byte and leaves no ending zero, which is the fullest
    // record a provider can hand over.
    std::memset(full.id, 'i', sizeof full.id);
    std::memset(full.label, 'L', sizeof full.label);
    std::memset(full.description, 'D', sizeof full.description);
    std::memset(full.group, 'G', sizeof full.group);
    std::memset(full.value, 'V', sizeof full.value);
    std::memset(full.default_value, 'F', sizeof full.default_value);
    for (const bool features : {false, true}) {
        SCOPED_TRACE(features ? "features view" : "packages view");
        // The provider is replaced in place, so the second round starts without the package of the
        // first, and start() builds a new table from it.
        provider_ = FakeModProvider{};
        if (features) {
            FakeModFeature f = fake_feature("pk", "hud", "Clean HUD", "");
            f.options = {full};
            f.record.option_count = 1;
            provider_.features.push_back(f);
        } else {
            FakeModPackage pack = fake_package("pk", "Clean HUD", "1.0.0");
            pack.options = {full};
            pack.record.option_count = 1;
            provider_.packages.push_back(pack);
        }
        start(features);
        const std::string text = page();
        // The last byte of a field is given up for the ending zero, so one letter fewer than the
        // field's size is drawn.
        EXPECT_NE(text.find(std::string(sizeof full.label - 1, 'L')), std::string::npos) << "the label";
        EXPECT_NE(text.find(std::string(sizeof full.group - 1, 'G')), std::string::npos) << "the group heading";
        // "LD" would appear if the label ran on into the description, and "GV" if the group ran on
        // into the value.
        for (const char* joint : {"LD", "GV"}) EXPECT_EQ(text.find(joint), std::string::npos) << joint;
    }
}

// ---- editors ----

TEST(ModIntegers, the_shown_number_and_the_committed_one)
{
    struct Shown {
        const char* text;
        int64_t min, max, shown;
    };
    // The whole text has to be a number, so "12x" falls back to the minimum, though a leading
    // space or a plus sign is accepted. A number too large for 64 bits also gives the minimum, not
    // the maximum. When the limits are crossed, as in 60 to 40, the minimum wins.
    const Shown shown[] = {
        {"abc", 0, 100, 0},  {"150", 0, 100, 100}, {"", 5, 100, 5},       {"12x", 5, 100, 5},
        {" -7", -10, 10, -7}, {"+8", 0, 10, 8},     {"-", 3, 10, 3},       {"99999999999999999999", 1, 100, 1},
        {"50", 60, 40, 60},  {"9223372036854775807", 0, INT64_MAX, INT64_MAX},
    };
    for (const Shown& c : shown) EXPECT_EQ(mod_integer_shown(c.text, c.min, c.max), c.shown) << c.text;
    struct Committed {
        int64_t value, min, max, step, committed;
    };
    // The value is first brought into the limits and then rounded down to a grid that starts at
    // the minimum: from 3 in steps of 5, 12 becomes 8 and 13 stays. Steps of 0 and 1 change
    // nothing. In the last row the distance from the minimum is 2^64 - 1, which fits only an
    // unsigned number; it leaves 5 over a multiple of 10.
    const Committed committed[] = {
        {52, 0, 100, 5, 50},  {105, 0, 100, 5, 100}, {7, 0, 100, 0, 7},   {7, 0, 100, 1, 7},   {-3, 0, 100, 5, 0},
        {13, 3, 100, 5, 13},  {12, 3, 100, 5, 8},    {INT64_MAX, INT64_MIN, INT64_MAX, 10, INT64_MAX - 5},
    };
    for (const Committed& c : committed)
        EXPECT_EQ(mod_integer_committed(c.value, c.min, c.max, c.step), c.committed) << c.value << " step " << c.step;
}

// Drives a single editor without the rest of the page. Input set before a draw is seen by that
// draw, so a gesture is a series of frames, and each helper reports whether the editor committed
// in its frames.
class ModEditors : public ModsFrames {
protected:
    // Draws one editor in a window and remembers where its control was.
    bool draw(const std::function<bool()>& editor)
    {
        bool committed = false;
        frame([&] {
            // The id is the same in every frame, so the editor keeps its keyboard focus and its
            // half-typed text from one draw to the next.
            ImGui::PushID("editor");
            committed = editor();
            // Dear ImGui reports the rectangle of the last item drawn, so this has to follow the
            // editor directly, before anything else is drawn.
            min_ = ImGui::GetItemRectMin();
            max_ = ImGui::GetItemRectMax();
            ImGui::PopID();
        });
        return committed;
    }
    // Presses and releases the mouse at a point, drawing the editor each frame;
    // true when any frame committed.
    bool click(ImVec2 at, const std::function<bool()>& editor)
    {
        // The first frame moves the mouse there with the button up, so that the control is hovered
        // before the press. The |= operator does not skip its right side, so the later frames are
        // drawn even after a commit.
        mouse(at, false);
        bool committed = draw(editor);
        mouse(at, true);
        committed |= draw(editor);
        mouse(at, false);
        committed |= draw(editor);
        return committed;
    }
    bool type(const char* text, const std::function<bool()>& editor)
    {
        // The characters are queued and reach the field that has the keyboard in one frame, so a
        // click on the field has to come first. The cast suits plain ASCII text.
        for (const char* p = text; *p; ++p) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(*p));
        return draw(editor);
    }
    // Feature pk/hd with one boolean option, the model started and the
    // option's row drawn once; the point of its check box.
    ImVec2 show_option_row(const OrbelLauncherCModOption& option)
    {
        FakeModFeature f = fake_feature("pk", "hd", "HD", "");
        f.options.push_back(option);
        provider_.features.push_back(f);
        start(true);
        draw(option_row_);
        // Six pixels in from the left edge, at half the height, lies within the box and not on the
        // label beside it.
        return ImVec2(min_.x + 6.0f, (min_.y + max_.y) * 0.5f);
    }
    const std::function<bool()> option_row_ = [this] {
        // Reads the record from the provider at each draw, so a value the provider has accepted
        // shows in the next frame. The result goes to the provider and the status line, hence the
        // fixed false. The feature must have been added before this is called.
        draw_mod_feature_option(&m(), provider_.features[0].record, provider_.features[0].options[0]);
        return false;
    };
    // Inside the display but away from the editors: a click here takes the keyboard from a field,
    // which is what makes it commit.
    const ImVec2 kEmpty{900.0f, 800.0f};
    ImVec2 min_, max_;
};

TEST_F(ModEditors, an_integer_commits_on_leaving_onto_the_step_grid_and_the_plus_button_stops_at_max)
{
    OrbelLauncherCModOption option = fake_option("speed", "Speed", 2, "abc");
    option.min = 0;
    option.max = 100;
    option.step = 5;
    char value[128];
    std::snprintf(value, sizeof value, "%s", option.value);
    const auto editor = [&] { return draw_mod_integer_option(option, value, sizeof value); };
    EXPECT_FALSE(draw(editor));
    // Twenty pixels from the left edge is in the number itself; the step buttons are at the right
    // end.
    const ImVec2 field(min_.x + 20.0f, (min_.y + max_.y) * 0.5f);
    EXPECT_FALSE(click(field, editor));
    ImGuiInputTextState* state = ImGui::GetInputTextState(GImGui->ActiveId);
    ASSERT_NE(state, nullptr) << "the field took the keyboard";
    EXPECT_EQ(std::string(state->TextA.Data), "0") << "\"abc\" shows the minimum";
    EXPECT_FALSE(type("52", editor)) << "typing alone commits nothing";
    EXPECT_STREQ(value, "abc");
    // Leaving the field commits: 52 lies between two steps of 5 and is rounded down to 50.
    EXPECT_TRUE(click(kEmpty, editor));
    EXPECT_STREQ(value, "50");

    std::snprintf(value, sizeof value, "150");
    draw(editor);
    // The step buttons are squares as wide as a frame is high, with plus at the far right, so its
    // middle is half a button in from the edge.
    const float button = ImGui::GetFrameHeight();
    const ImVec2 plus(max_.x - button * 0.5f, (min_.y + max_.y) * 0.5f);
    // 150 is shown as 100, and a further step of 5 is held at the maximum. It still counts as a
    // commit, because the stored text changes from "150" to "100".
    EXPECT_TRUE(click(plus, editor));
    EXPECT_STREQ(value, "100");

    // An empty text shows the minimum also to an editor seen for the first time.
    option.min = 10;
    value[0] = '\0';
    // Another id gives an editor with no remembered state, so the shown minimum can come only from
    // the empty text.
    const std::string fresh = frame([&] {
        ImGui::PushID("fresh");
        draw_mod_integer_option(option, value, sizeof value);
        ImGui::PopID();
    });
    EXPECT_NE(fresh.find("{ 10 }"), std::string::npos) << fresh;

    option.min = 0;
    option.step = 0;
    std::snprintf(value, sizeof value, "7");
    // A frame is drawn before the click, so that the editor takes up the value that was just set
    // from outside.
    draw(editor);
    EXPECT_TRUE(click(plus, editor));
    EXPECT_STREQ(value, "8") << "a step of 0 steps by 1";
}

TEST_F(ModEditors, a_text_option_sends_only_a_changed_text)
{
    OrbelLauncherCModOption option = fake_option("title", "Title", 3, "Hello");
    char value[128];
    std::snprintf(value, sizeof value, "%s", option.value);
    const auto editor = [&] { return draw_mod_text_option(option, value, sizeof value); };
    draw(editor);
    const ImVec2 field = centre(min_, max_);
    EXPECT_FALSE(click(field, editor));
    EXPECT_FALSE(click(kEmpty, editor)) << "entered and left unchanged";
    EXPECT_FALSE(click(field, editor));
    EXPECT_FALSE(type("x", editor));
    ImGuiIO& io = ImGui::GetIO();
    // The key is held for exactly one frame, enough for one deletion, and released before the next
    // draw.
    io.KeysDown[io.KeyMap[ImGuiKey_Backspace]] = true;
    draw(editor);
    io.KeysDown[io.KeyMap[ImGuiKey_Backspace]] = false;
    // The text is compared with the one held on entry, not with whether a key was pressed, so
    // typing "x" and deleting it sends nothing.
    EXPECT_FALSE(click(kEmpty, editor)) << "typed and deleted again";
    EXPECT_STREQ(value, "Hello");

    EXPECT_FALSE(click(field, editor));
    io.KeyCtrl = true;
    io.KeysDown[io.KeyMap[ImGuiKey_A]] = true;
    draw(editor);
    // Control is released before the letter is typed, because Dear ImGui ignores typed characters
    // while it is held. The "x" then replaces the whole selected text.
    io.KeyCtrl = false;
    io.KeysDown[io.KeyMap[ImGuiKey_A]] = false;
    type("x", editor);
    EXPECT_TRUE(click(kEmpty, editor));
    EXPECT_STREQ(value, "x");
}

TEST_F(ModEditors, a_disabled_boolean_shows_no_tooltip_and_sends_nothing)
{
    OrbelLauncherCModOption option = fake_option("sharp", "Sharpen", 0, "true");
    // The description is what the tooltip would show, so its absence on the disabled box means
    // something.
    std::snprintf(option.description, sizeof option.description, "Sharper edges");
    option.disabled = 1;
    const ImVec2 box = show_option_row(option);
    const auto& row = option_row_;
    click(box, row);
    EXPECT_TRUE(provider_.calls.empty());
    EXPECT_STREQ(provider_.features[0].options[0].value, "true");
    // Dear ImGui gives its first tooltip window this name. The window may never have been made, or
    // may remain from an earlier frame without being active, and both count as no tooltip.
    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
    EXPECT_TRUE(tooltip == nullptr || !tooltip->Active);

    provider_.features[0].options[0].disabled = 0;
    click(box, row);
    EXPECT_EQ(provider_.calls, std::vector<std::string>{"feature_set_option pk hd sharp false"});
    tooltip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tooltip, nullptr);
    EXPECT_TRUE(tooltip->Active) << "an enabled editor shows its description";

    provider_.failures["feature_set_option"] = {"invalid feature option value", 0};
    click(box, row);
    EXPECT_STREQ(m().mods_status, "invalid feature option value");
}

TEST_F(ModEditors, an_error_on_the_status_line_goes_when_the_next_action_succeeds)
{
    for (const char* id : {"pk", "other", "third"}) provider_.packages.push_back(fake_package(id, id, "1.0.0"));
    const ImVec2 box = show_option_row(fake_option("sharp", "Sharpen", 0, "true"));
    const auto& row = option_row_;
    // The slot is the key under which the provider is told to fail. The same action runs twice,
    // first refused and then accepted, and the second run has to clear the message of the first.
    struct Action {
        const char* slot;
        std::function<void()> act;
    };
    const Action actions[] = {
        {"feature_set_option", [&] { click(box, row); }},
        {"remove", [&] { mod_remove_package(&m(), "other", "1.0.0"); }},
    };
    for (const Action& action : actions) {
        SCOPED_TRACE(action.slot);
        provider_.failures[action.slot] = {"refused by the store", 0};
        action.act();
        EXPECT_STREQ(m().mods_status, "refused by the store");
        provider_.failures.clear();
        action.act();
        EXPECT_STREQ(m().mods_status, "");
    }
    // The refused click left the option at "true", so the second click asks for "false" again and
    // does not toggle back.
    EXPECT_EQ(provider_.calls, (std::vector<std::string>{"feature_set_option pk hd sharp false",
                                                          "feature_set_option pk hd sharp false",
                                                          "remove other 1.0.0", "remove other 1.0.0"}));
}

TEST(ModAuthor, labels_become_links_where_they_occur_first)
{
    OrbelLauncherCModAuthorLink links[3] = {};
    std::snprintf(links[0].label, sizeof links[0].label, "Bo");
    std::snprintf(links[0].url, sizeof links[0].url, "https://bo.example");
    std::snprintf(links[1].label, sizeof links[1].label, "Ann");
    std::snprintf(links[1].url, sizeof links[1].url, "https://ann.example");
    std::snprintf(links[2].label, sizeof links[2].label, "Zed");
    std::snprintf(links[2].url, sizeof links[2].url, "https://zed.example");
    // The links are given as Bo, Ann, Zed, but the pieces follow the text: "by: ", "Ann", " and ",
    // "Bo". The order of the links does not matter, and joining the pieces gives back the whole
    // line.
    const auto pieces = mod_author_pieces("Ann and Bo", links, 3);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0].text, "by: ");
    EXPECT_EQ(pieces[0].url, "");
    EXPECT_EQ(pieces[1].text, "Ann");
    EXPECT_EQ(pieces[1].url, "https://ann.example");
    EXPECT_EQ(pieces[2].text, " and ");
    EXPECT_EQ(pieces[2].url, "");
    EXPECT_EQ(pieces[3].text, "Bo");
    EXPECT_EQ(pieces[3].url, "https://bo.example");
    for (const ModAuthorPiece& piece : pieces) EXPECT_NE(piece.text, "Zed") << "a label that does not occur";

    // Five pieces: "by: ", "Bo", ", ", "Ann" and the rest behind the last link, which must not be
    // lost.
    const auto tail = mod_author_pieces("Bo, Ann et al.", links, 2);
    ASSERT_EQ(tail.size(), 5u);
    EXPECT_EQ(tail[4].text, " et al.");
    EXPECT_EQ(tail[4].url, "");
    // A link without an address stays text; no links leave the text whole.
    links[0].url[0] = '\0';
    const auto plain = mod_author_pieces("Bo", links, 1);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[1].text, "Bo");
    EXPECT_EQ(plain[1].url, "");
    // An empty author gives no pieces at all, not even the leading "by: ".
    EXPECT_TRUE(mod_author_pieces("", links, 3).empty());
    // With a null list the count of 3 must be ignored; what remains is "by: " and the name as
    // plain text.
    EXPECT_EQ(mod_author_pieces("Ann", nullptr, 3).size(), 2u);
}

// Runs each TEST_P above once per backend. mods_backend_name supplies the ending of the test's
// name, so a failure shows which provider it happened with.
INSTANTIATE_TEST_SUITE_P(Providers, ModsBoth, ::testing::Values(ModsBackend::scripted, ModsBackend::real),
                         mods_backend_name);

} // namespace
} // namespace launcher_test
