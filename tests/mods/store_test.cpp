// The package store: scanning a mods folder into installed versions (what is
// stored, skipped or refused), the version in effect, and the effective
// feature states, option values and resource paths of a selection.
#include <functional>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mods/mod_messages.h"
#include "tests/mods/mods_test_support.h"

namespace {

using namespace CorvalithV4;
using namespace mods_test;

// The fixture mods folder copied into a temporary one, with root set.
class ModsStore : public ::testing::Test {
protected:
    // Each test gets its own copy of the fixtures, so it can delete, rename and link files freely
    // without changing what the next test starts from.
    void SetUp() override
    {
        fs::copy(fixture_mods(), dir_.path() / "mods", fs::copy_options::recursive);
        store_.root = dir_.path() / "mods";
    }

    fs::path mods() const { return store_.root; }

    // The ASSERT returns only from this helper, not from the test that calls it: after a failed
    // scan the calling test still runs its remaining checks.
    void scan_ok()
    {
        std::string error;
        ASSERT_TRUE(store_.scan(&error)) << error;
    }

    // Flattens the nested map into "id@version" strings in the map's own order, which for versions
    // is byte order: "1.10.0" comes before "1.2.0" because '1' sorts before '2'. Expected lists
    // must be written in that order.
    std::vector<std::string> installed() const
    {
        std::vector<std::string> out;
        for (const auto& [id, versions] : store_.packages) {
            for (const auto& [version, package] : versions) out.push_back(id + "@" + version);
        }
        return out;
    }

    TempDir dir_;
    ModPackageManager store_;
};

// The reader's message for a manifest, as the scan notes it.
std::string reader_message(const fs::path& manifest)
{
    // Reads the manifest a second time, directly, so a test can compare the scan's note with the
    // reader's own wording instead of spelling it out. It is meant for manifests that must fail;
    // one that reads fails the calling test here.
    ModPackage package;
    std::string error;
    EXPECT_FALSE(ModPackageManager::read_manifest(manifest, package, &error));
    return error;
}

TEST_F(ModsStore, scan_stores_readable_versions_and_skips_the_rest_noting_each_manifest_it_could_not_take)
{
    // Versions whose byte order and numeric order differ, to show that all three are stored side
    // by side.
    for (const char* version : {"1.2.0", "1.10.0", "1.9.9"}) {
        write_package(mods(), "multi", version, minimal_manifest("multi", version));
    }
    // Expected to be passed over silently: the check of the notes below lists the broken manifest
    // and nothing for this folder.
    fs::create_directories(mods() / "packages/multi/3.0.0");                        // no manifest.toml
    const fs::path broken = write_package(mods(), "broken", "1.0.0", "format_version = 1\nid = \"broken\""); // does not read
    // Plain files are tried at both levels, among the packages and among the versions of one
    // package. Neither may stop the scan or leave a note.
    write_file(mods() / "packages/readme.txt", "not a package");
    write_file(mods() / "packages/multi/notes.txt", "not a version");
    // State left from before the scan: the selection has to survive it, while the stale package
    // and the old note have to be gone afterwards.
    store_.selections["kept"].enabled = true;
    store_.packages["stale"]["1.0.0"] = ModPackage{};
    store_.skipped = {"from an earlier scan"};

    scan_ok();
    EXPECT_EQ(installed(), (std::vector<std::string>{"hud@1.0.0", "multi@1.10.0", "multi@1.2.0", "multi@1.9.9",
                                                      "widescreen@1.2.0"}));
    EXPECT_EQ(store_.packages["widescreen"]["1.2.0"].directory, mods() / "packages/widescreen/1.2.0");
    EXPECT_TRUE(store_.selections["kept"].enabled); // a scan never touches the selections
    // Comparing the whole vector also proves that the earlier note was dropped and that the folder
    // without a manifest and the two stray files added none.
    EXPECT_EQ(store_.skipped, std::vector<std::string>{kMsgFolderSkipped + reader_message(broken)});
    // The comparison above takes its text from the same reader, so it would still pass if the
    // message lost its path. This line checks the path on its own.
    EXPECT_THAT(store_.skipped[0], ::testing::HasSubstr(broken.string() + ": "));
}

TEST_F(ModsStore, scan_of_a_folder_without_packages_succeeds_empty_and_a_file_in_its_place_fails)
{
    // A root that does not exist counts as an empty store, not as an error. The scan must still
    // clear the stale package, and it accepts a null error pointer.
    ModPackageManager empty;
    empty.root = dir_.path() / "no-mods-here";
    empty.packages["stale"]["1.0.0"] = ModPackage{};
    EXPECT_TRUE(empty.scan(nullptr));
    EXPECT_TRUE(empty.packages.empty());

    // A plain file under the name of the packages folder is different from a missing folder: the
    // scan as a whole fails and reports through the error string, not through a note.
    fs::remove_all(mods() / "packages");
    write_file(mods() / "packages", "a plain file");
    std::string error;
    EXPECT_FALSE(store_.scan(&error));
    EXPECT_EQ(error, "cannot scan packages: Not a directory");
}

TEST_F(ModsStore, scan_skips_a_manifest_that_names_another_folder_with_a_note_and_goes_on)
{
    struct Case {
        const char* name;
        std::string manifest;
        const char* named; // what the manifest names
    };
    // Each manifest is readable in itself but is placed in the folder a/1.0.0. The last row shows
    // that the folder name is compared as text: 01.0.0 is refused there, although it ranks equal
    // to 1.0.0 when versions are ordered.
    const Case cases[] = {
        {"another id", minimal_manifest("b", "1.0.0"), "b 1.0.0"},
        {"another version", minimal_manifest("a", "1.0.1"), "a 1.0.1"},
        {"the same version written otherwise", minimal_manifest("a", "01.0.0"), "a 01.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mods() / "packages/a");
        const fs::path manifest = write_package(mods(), "a", "1.0.0", c.manifest);
        scan_ok();
        EXPECT_EQ(store_.skipped, std::vector<std::string>{std::string(kMsgFolderSkipped) + kMsgPathMismatch +
                                                           manifest.string() + " names " + c.named});
        EXPECT_EQ(installed(), (std::vector<std::string>{"hud@1.0.0", "widescreen@1.2.0"}))
            << "the folders after it are still read";
    }
}

// Links that stay inside "packages" are followed; a folder that one leads
// out of (or whose manifest is linked from outside its version folder) is
// left out with a note, and every other package stays usable: one linked
// package must not make the whole store unavailable.
TEST_F(ModsStore, scan_skips_folders_that_links_take_out_of_the_packages_folder_and_goes_on)
{
    // A sibling of the mods folder in the same temporary directory: outside "packages", yet near
    // enough for the rename in the last case, which cannot cross file systems.
    const fs::path elsewhere = dir_.path() / "elsewhere";
    const fs::path ext = mods() / "packages/ext";
    struct Case {
        const char* name;
        // Deferred, because the table is built once while every case needs the freshly restored
        // folder that the loop prepares just before calling this.
        std::function<void()> place; // puts package ext 1.0.0 in place
        std::string refusal;         // empty: ext@1.0.0 is installed
    };
    const Case cases[] = {
        {"a package folder linked from elsewhere",
         [&] {
             write_package(elsewhere, "ext", "1.0.0", minimal_manifest("ext", "1.0.0"));
             fs::create_symlink(elsewhere / "packages/ext", ext);
         },
         "package folder leaves the packages folder: " + ext.string()},
        {"a version folder linked from elsewhere",
         [&] {
             write_package(elsewhere, "ext", "1.0.0", minimal_manifest("ext", "1.0.0"));
             // Here the package folder is real and only the version below it is a link, so the
             // note names the version folder and not the package.
             fs::create_directories(ext);
             fs::create_symlink(elsewhere / "packages/ext/1.0.0", ext / "1.0.0");
         },
         "package folder leaves the packages folder: " + (ext / "1.0.0").string()},
        {"a manifest linked from elsewhere",
         [&] {
             write_file(elsewhere / "manifest.toml", minimal_manifest("ext", "1.0.0"));
             fs::create_directories(ext / "1.0.0");
             fs::create_symlink(elsewhere / "manifest.toml", ext / "1.0.0/manifest.toml");
         },
         "manifest leaves the package folder: " + (ext / "1.0.0/manifest.toml").string()},
        {"a manifest linked from another version's folder",
         [&] {
             // The link target stays inside "packages" and is a good manifest for 0.9.0, but a
             // manifest has to lie in its own version folder. The refusal therefore concerns only
             // 1.0.0, and no note about 0.9.0 is expected.
             write_package(mods(), "ext", "0.9.0", minimal_manifest("ext", "0.9.0"));
             fs::create_directories(ext / "1.0.0");
             // A relative target is resolved from the folder that holds the link, here ext/1.0.0,
             // so one step up reaches ext.
             fs::create_symlink("../0.9.0/manifest.toml", ext / "1.0.0/manifest.toml");
         },
         "manifest leaves the package folder: " + (ext / "1.0.0/manifest.toml").string()},
        {"a manifest linked within its folder",
         [&] {
             write_file(ext / "1.0.0/real.toml", minimal_manifest("ext", "1.0.0"));
             fs::create_symlink("real.toml", ext / "1.0.0/manifest.toml");
         },
         ""},
        {"a package folder linked within packages",
         [&] {
             // The scan also meets "store" as a package folder with a version folder "ext" in it.
             // That one has no manifest.toml directly inside, so it is passed over without a note
             // and only the linked ext 1.0.0 is installed.
             fs::create_directories(mods() / "packages/store");
             write_file(mods() / "packages/store/ext/1.0.0/manifest.toml", minimal_manifest("ext", "1.0.0"));
             fs::create_symlink("store/ext", ext);
         },
         ""},
        {"the packages folder itself linked from elsewhere",
         [&] {
             // rename needs the parent of its target to exist. Moving the whole folder takes the
             // fixture packages along, so the check on hud and widescreen holds for this case too.
             fs::create_directories(elsewhere);
             fs::rename(mods() / "packages", elsewhere / "packages");
             write_package(elsewhere, "ext", "1.0.0", minimal_manifest("ext", "1.0.0"));
             fs::create_symlink(elsewhere / "packages", mods() / "packages");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a symlink itself and does not follow it, so what the previous case
        // linked to has to be cleared separately, on the next line.
        fs::remove_all(mods() / "packages");
        fs::remove_all(elsewhere);
        fs::copy(fixture_mods() / "packages", mods() / "packages", fs::copy_options::recursive);
        c.place();
        scan_ok();
        EXPECT_EQ(store_.skipped, c.refusal.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{kMsgFolderSkipped + c.refusal});
        // The subscript adds an empty entry when ext was refused, so the count is then 0 instead
        // of a failed lookup. The next scan replaces the map, so such an entry does not reach the
        // following case.
        EXPECT_EQ(store_.packages["ext"].count("1.0.0"), c.refusal.empty() ? 1u : 0u);
        EXPECT_EQ(store_.packages["hud"].count("1.0.0") + store_.packages["widescreen"].count("1.2.0"), 2u)
            << "the other packages are still read";
    }
}

// A FIFO in place of a file the store reads is neither opened nor waited on.
TEST_F(ModsStore, fifos_in_place_of_a_manifest_a_payload_or_the_state_file_are_refused)
{
    const fs::path version = mods() / "packages/fifo/1.0.0";
    fs::create_directories(version);
    // Opening a FIFO for reading blocks until a writer appears, and there is none here: a store
    // that opened it would hang this test, not fail it.
    ASSERT_EQ(mkfifo((version / "manifest.toml").c_str(), 0600), 0);
    scan_ok();
    EXPECT_EQ(installed(), (std::vector<std::string>{"hud@1.0.0", "widescreen@1.2.0"}));
    EXPECT_EQ(store_.skipped, std::vector<std::string>{kMsgFolderSkipped + reader_message(version / "manifest.toml")});

    ModPackage package;
    std::string error;
    EXPECT_FALSE(ModPackageManager::read_manifest(version / "manifest.toml", package, &error));
    // The path appears twice: first as the prefix that names the manifest being read, then as part
    // of the message about the file itself.
    EXPECT_EQ(error, (version / "manifest.toml").string() + ": " + (version / "manifest.toml").string() +
                         " is not a regular file");

    const fs::path wide = mods() / "packages/widescreen/1.2.0";
    // mkfifo fails when the path already exists, so the fixture's payload has to go first.
    fs::remove(wide / "payloads/title.bin");
    ASSERT_EQ(mkfifo((wide / "payloads/title.bin").c_str(), 0600), 0);
    EXPECT_FALSE(ModPackageManager::read_manifest(wide / "manifest.toml", package, &error));
    // Reading a manifest also checks the payload files it refers to. The prefix still names the
    // manifest, and the payload follows in the message.
    EXPECT_EQ(error, (wide / "manifest.toml").string() + ": cannot read " + (wide / "payloads/title.bin").string());

    ASSERT_EQ(mkfifo((mods() / "state.toml").c_str(), 0600), 0);
    EXPECT_FALSE(store_.load_state(&error));
    EXPECT_EQ(error, (mods() / "state.toml").string() + ": " + (mods() / "state.toml").string() +
                         " is not a regular file");
}

TEST_F(ModsStore, the_version_in_effect_is_the_selected_one_or_else_the_newest)
{
    // The release candidate ranks below 1.10.0 but sorts after it in byte order, and 1.9.9 is last
    // in byte order. Picking either the last entry or the longest match would thus give a wrong
    // answer.
    for (const char* version : {"1.2.0", "1.10.0", "1.9.9", "1.10.0-rc.1"}) {
        write_package(mods(), "multi", version, minimal_manifest("multi", version));
    }
    // Both folders are stored, since each manifest repeats its folder name exactly, and as
    // versions they are equal.
    for (const char* version : {"1.0.0", "01.0.0"}) write_package(mods(), "tie", version, minimal_manifest("tie", version));
    scan_ok();

    struct Case {
        const char* id;
        // An empty string is a separate case: the selection entry exists but names no version,
        // which must act like having no entry.
        const char* selected; // nullptr: no selection at all
        const char* in_effect; // nullptr: none
    };
    const Case cases[] = {
        {"multi", nullptr, "1.10.0"}, // semantic order, not byte order
        {"multi", "", "1.10.0"},
        {"multi", "1.2.0", "1.2.0"},
        {"multi", "2.0.0", nullptr}, // never falls back to another version
        {"tie", nullptr, "01.0.0"},  // of two equal versions the first in byte order
        {"absent", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " selected " + (c.selected ? c.selected : "(none)"));
        // Without this a version chosen in an earlier row would still apply to later rows of the
        // same id, or leave an entry where the row asks for none.
        store_.selections.clear();
        if (c.selected) store_.selections[c.id].version = c.selected;
        const ModPackage* package = store_.selected_package(c.id);
        if (!c.in_effect) {
            EXPECT_EQ(package, nullptr);
            continue;
        }
        ASSERT_NE(package, nullptr);
        EXPECT_EQ(package->version, c.in_effect);
    }
}

TEST_F(ModsStore, features_follow_the_explicit_choice_or_else_their_default)
{
    scan_ok();
    EXPECT_TRUE(store_.feature_enabled("widescreen", "view")); // default_enabled, untouched
    EXPECT_FALSE(store_.feature_enabled("widescreen", "hud"));
    EXPECT_FALSE(store_.feature_enabled("widescreen", "nope"));
    EXPECT_FALSE(store_.feature_enabled("nope", "view"));

    ModSelection& wide = store_.selections["widescreen"];
    wide.features["view"].enabled = false; // recorded but not set: the default still applies
    // Both flags have to be true for the choice to count, as the half-filled entry for "view" just
    // above shows.
    wide.features["hud"] = {true, true, {}, {}};
    EXPECT_TRUE(store_.feature_enabled("widescreen", "view"));
    EXPECT_TRUE(store_.feature_enabled("widescreen", "hud"));
    // The same stored "false" now takes effect, with nothing changed but the flag that marks it as
    // an explicit choice.
    wide.features["view"].enabled_set = true;
    EXPECT_FALSE(store_.feature_enabled("widescreen", "view"));

    // The implicit feature follows the package's own switch only.
    store_.selections["hud"].features["legacy"] = {true, true, {}, {}};
    EXPECT_FALSE(store_.feature_enabled("hud", "legacy"));
    store_.selections["hud"].enabled = true;
    EXPECT_TRUE(store_.feature_enabled("hud", "legacy"));

    // The explicit choice for "hud" is still recorded and was in effect a moment ago, but without
    // an installed package in effect it counts for nothing.
    wide.version = "9.0.0"; // not installed: nothing is on
    EXPECT_FALSE(store_.feature_enabled("widescreen", "hud"));
}

TEST_F(ModsStore, option_values_and_resource_paths_come_from_where_the_feature_keeps_them)
{
    scan_ok();
    ModSelection& wide = store_.selections["widescreen"];
    // The first two values are put in places that must not be consulted for "view": the table
    // below expects its default of 0, not -5.
    wide.option_values["fov"] = "-5";                   // package-level values belong to legacy packages
    wide.features["legacy"].option_values["fov"] = "-5";
    wide.features["hud"].option_values["scale"] = "4";
    wide.features["hud"].resource_paths["artwork"] = "/pictures";
    ModSelection& hud = store_.selections["hud"];
    hud.option_values["scale"] = "3";
    hud.features["legacy"].option_values["shadow"] = "true"; // not where a legacy package keeps them
    hud.features["legacy"].resource_paths["art"] = "/ignored";

    struct Case {
        const char* package;
        const char* feature;
        const char* option;
        const char* value;
    };
    // The "shadow" row gives the default even though "true" is recorded under the feature, while
    // "scale" takes its 3 from the package level. Unknown options, features and packages give an
    // empty string, not an error.
    const Case options[] = {
        {"widescreen", "view", "fov", "0"},       // never set: the manifest default
        {"widescreen", "hud", "scale", "4"},      // recorded in the feature's selection
        {"widescreen", "view", "undeclared", ""}, // no such option
        {"widescreen", "nope", "fov", ""},
        {"hud", "legacy", "scale", "3"},
        {"hud", "legacy", "shadow", "false"},
        {"nope", "legacy", "scale", ""},
    };
    for (const Case& c : options) {
        EXPECT_EQ(store_.feature_option_value(c.package, c.feature, c.option), c.value)
            << c.package << "/" << c.feature << "/" << c.option;
    }
    EXPECT_EQ(store_.feature_resource_path("widescreen", "hud", "artwork"), "/pictures");
    EXPECT_EQ(store_.feature_resource_path("widescreen", "view", "mask"), ""); // resources have no default
    EXPECT_EQ(store_.feature_resource_path("hud", "legacy", "art"), "");

    // The values 4 and /pictures are still in the selection, but with no package in effect neither
    // is returned.
    wide.version = "9.0.0";
    EXPECT_EQ(store_.feature_option_value("widescreen", "hud", "scale"), "");
    EXPECT_EQ(store_.feature_resource_path("widescreen", "hud", "artwork"), "");
}

} // namespace
