// The mod provider table as the launcher calls it, slot by slot through the C
// table: the package, option, choice and version records with their cut
// texts, installing an archive, the changing slots with the last error text
// and the preview plan, the commits; the feature view with its options,
// diagnostics and resources; and the texts the launcher hands back as its
// records cut them.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mods/mod_messages.h"
#include "mods/provider_records.h"
#include "mods/runtime_messages.h"
#include "tests/mods/runtime_test_support.h"

namespace {

using namespace runtime_test;

// The fixture and tests below call the slots through this one reference, so each call passes
// through the function pointer in the table and not straight to the function behind it.
const OrbelLauncherCModProvider& table()
{
    return provider;
}

// Writes count author links numbered from 0, so links(10) ends with "Link 9". The package record
// holds eight links, which makes "Link 7" the last one a record of ten can show.
std::string links(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "[[author_link]]\nname = \"Link " + std::to_string(i) + "\"\nurl = \"https://example.org/" +
                std::to_string(i) + "\"\n";
    }
    return text;
}

class Provider : public RuntimeTest {
protected:
    // Copying into a std::string keeps the text comparable after later slot calls. It also needs
    // the slot to return a real C string when there is no error, since a std::string may not be
    // built from a null pointer; the tests expect "" then.
    std::string error_text() const { return table().error(table().context); }

    // The findings about the store as a whole: the diagnostics of no package.
    std::vector<std::string> store_findings()
    {
        // The empty package and feature ids ask for the findings that belong to no package. Each
        // record is checked on the way, so callers compare the messages alone, in the order the
        // slot gives them.
        std::vector<std::string> out;
        const int count = table().diagnostic_count(nullptr, "", "");
        for (int i = 0; i < count; ++i) {
            OrbelLauncherCModDiagnostic record;
            // The record starts as non-zero bytes, so a field the slot leaves alone cannot pass
            // for an empty string. The check that other_package is "" holds only if the slot wrote
            // its terminator.
            std::memset(&record, 0x5A, sizeof record);
            EXPECT_EQ(table().diagnostic_get(nullptr, "", "", i, &record), 1);
            EXPECT_EQ(record.severity, 2);
            EXPECT_STREQ(record.other_package, "");
            out.push_back(record.message);
        }
        // An index equal to the count is the first one past the end and has to be refused. With no
        // findings this is index 0, so the empty list is covered too.
        OrbelLauncherCModDiagnostic past;
        EXPECT_EQ(table().diagnostic_get(nullptr, "", "", count, &past), 0);
        return out;
    }

    // Fetches one package record over a buffer of non-zero bytes, so zeros and empty texts seen by
    // a test were written by the slot. It checks with EXPECT because GoogleTest's ASSERT macros
    // need a function that returns void; a refused index is reported and the test runs on.
    OrbelLauncherCModPackage package(int index)
    {
        OrbelLauncherCModPackage out;
        std::memset(&out, 0x5A, sizeof out);
        EXPECT_EQ(table().package_get(nullptr, index, &out), 1);
        return out;
    }
    // Turns each version record into one string, such as "1.0.0 selected removable", in the slot's
    // own order. A single comparison then covers the order, the version in effect and which
    // versions may be removed.
    std::vector<std::string> versions(const char* id)
    {
        std::vector<std::string> out;
        for (int i = 0; i < table().version_count(nullptr, id); ++i) {
            OrbelLauncherCModVersion record;
            EXPECT_EQ(table().version_get(nullptr, id, i, &record), 1);
            out.push_back(std::string(record.version) + (record.selected ? " selected" : "") +
                          (record.removable ? " removable" : ""));
        }
        return out;
    }
    // The index counts through the features of all listed packages in one run, not within one
    // package. With a package of one feature before a package of three, index 2 is the second
    // feature of the second package.
    OrbelLauncherCModFeature feature_record(int index)
    {
        OrbelLauncherCModFeature out{};
        EXPECT_EQ(table().feature_get(nullptr, index, &out), 1);
        return out;
    }
    // Options are indexed within their feature, in manifest order in the tests here, so the first
    // option of a feature is index 0 whatever other options the package has.
    OrbelLauncherCModOption feature_option(const char* package, const char* feature_id, int index)
    {
        OrbelLauncherCModOption out;
        EXPECT_EQ(table().feature_option_get(nullptr, package, feature_id, index, &out), 1);
        return out;
    }
    OrbelLauncherCModResource resource(const char* package, const char* feature_id, int index)
    {
        OrbelLauncherCModResource out;
        EXPECT_EQ(table().feature_resource_get(nullptr, package, feature_id, index, &out), 1);
        return out;
    }
};

TEST_F(Provider, the_table_fills_every_slot_but_the_context_and_the_two_texts)
{
    const OrbelLauncherCModProvider& t = table();
    EXPECT_EQ(t.context, nullptr);
    EXPECT_EQ(t.package_extension, nullptr);
    EXPECT_EQ(t.package_file_label, nullptr);
    // Reads the table as a plain array of pointers, which works only while every member is the
    // size of a pointer. Index 0 is the context, and the two texts checked as null above are the
    // skipped indexes 22 and 23. A member added before them moves those numbers, so the skip has
    // to move with them.
    const void* const* slots = reinterpret_cast<const void* const*>(&t);
    for (size_t i = 1; i < sizeof t / sizeof(void*); ++i) {
        if (i == 22 || i == 23) continue;
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    }
}

// Covers an empty store, two versions of one package and a package with full details. The two
// versions of a differ in name and links, so the record shows which manifest it was filled from.
TEST_F(Provider, package_records_carry_the_version_in_effect_with_cut_texts)
{
    initialize();
    EXPECT_EQ(table().package_count(nullptr), 0);
    OrbelLauncherCModPackage out;
    EXPECT_EQ(table().package_get(nullptr, 0, &out), 0);

    // At 200 bytes the name is longer than its field. The record is expected to keep the first
    // 127, leaving one byte for the terminator of a 128-byte text.
    const std::string long_name(200, 'n');
    add("a", manifest("a", links(10) + integer_option("legacy", "speed", "Speed", 8, 2), "1.9.0",
                      "author = \"Ann\"\nlicense = \"MIT\"\ndescription = \"About a\"\n"),
        "1.9.0");
    // The newer version is 1.10.0, which compares above 1.9.0 by number but below it as text.
    // Picking the version in effect by string comparison would give 1.9.0 and fail the check on
    // the record.
    add("a", edited(manifest("a", "", "1.10.0"), {{"name = \"a\"", "name = \"" + long_name + "\""}}), "1.10.0");
    add("b", manifest("b", links(10) + integer_option("legacy", "speed", "Speed", 8, 2), "1.0.0",
                      "author = \"Ann\"\nlicense = \"MIT\"\ndescription = \"About b\"\n"));
    // The packages were added after the first initialisation, so the store has to be read again
    // before the table can list them.
    initialize();
    EXPECT_EQ(table().package_count(nullptr), 2);

    const OrbelLauncherCModPackage a = package(0);
    EXPECT_STREQ(a.id, "a");
    EXPECT_STREQ(a.version, "1.10.0") << "the newest version is in effect";
    EXPECT_EQ(std::string(a.name), long_name.substr(0, 127));
    // Only the 1.9.0 manifest of a has links, so zero shows that nothing of the older version
    // leaks into the record of 1.10.0.
    EXPECT_EQ(a.author_link_count, 0);

    const OrbelLauncherCModPackage b = package(1);
    EXPECT_STREQ(b.author, "Ann");
    EXPECT_STREQ(b.license, "MIT");
    EXPECT_STREQ(b.description, "About b");
    // The manifest names ten links and the record reports eight: the count is that of the links
    // carried, so a caller can loop up to it without running past the array.
    EXPECT_EQ(b.author_link_count, 8);
    EXPECT_STREQ(b.author_links[7].label, "Link 7");
    EXPECT_STREQ(b.author_links[7].url, "https://example.org/7");
    EXPECT_EQ(b.option_count, 1);
    EXPECT_EQ(b.enabled, 0);
    EXPECT_EQ(b.removable, 1);
    EXPECT_EQ(b.has_warning, 0);
    EXPECT_EQ(b.warning[0], 0);

    OrbelLauncherCModOption option;
    EXPECT_EQ(table().option_get(nullptr, "b", 0, &option), 1);
    EXPECT_STREQ(option.id, "speed");
    EXPECT_STREQ(option.value, "2");
    EXPECT_EQ(option.kind, 2);
    EXPECT_EQ(option.max, 8);

    // The list is in text order, where 1.10.0 stands before 1.9.0 because '1' sorts before '9'.
    // The version in effect can therefore be at any index, and it is marked selected here although
    // none was chosen through the table.
    EXPECT_EQ(versions("a"), (std::vector<std::string>{"1.10.0 selected removable", "1.9.0 removable"}));
    EXPECT_EQ(table().version_count(nullptr, "zz"), 0);

    // A selection that names a version no longer installed hides the package's record.
    selection("b").version = "9.9.9";
    // The count still includes b while its record is refused, so an index below the count is no
    // promise of a record. A caller has to look at the result of each package_get.
    EXPECT_EQ(table().package_count(nullptr), 2);
    EXPECT_EQ(table().package_get(nullptr, 1, &out), 0);
    EXPECT_EQ(table().package_get(nullptr, -1, &out), 0);
    EXPECT_EQ(table().package_get(nullptr, 0, nullptr), 0);
}

// Walks the error text through success, failure, reading and refusal. A changing slot that
// succeeds empties it, one that fails with a message replaces it, and neither a read nor a null
// argument touches it.
TEST_F(Provider, a_changing_slot_keeps_its_failure_as_the_error_text_until_a_later_success)
{
    add("a", manifest("a", integer_option("legacy", "speed", "Speed", 8, 2)));
    initialize();

    EXPECT_EQ(table().enable(nullptr, "a", 1), 1);
    EXPECT_EQ(error_text(), "");
    // The preview needs a committed disc to resolve against. Enabling a package before the first
    // commit changes only the selection, so the plan stays the empty one.
    EXPECT_EQ(state().preview, empty_plan()) << "before any commit nothing is resolved";
    EXPECT_EQ(package(0).enabled, 1);
    // An enabled package must keep the version it runs with, so the package record and its version
    // both stop being removable until it is switched off.
    EXPECT_EQ(package(0).removable, 0);
    EXPECT_EQ(versions("a"), (std::vector<std::string>{"1.0.0 selected"}));

    EXPECT_EQ(table().select(nullptr, "a", "2.0.0"), 0);
    EXPECT_EQ(error_text(), kMsgVersionNotInstalled);
    EXPECT_EQ(table().package_count(nullptr), 1) << "read-only slots keep the error text";
    EXPECT_EQ(error_text(), kMsgVersionNotInstalled);
    // The message of the earlier failed select is still there afterwards. A caller cannot take the
    // error text as the reason for this refusal; only the returned 0 tells of it.
    EXPECT_EQ(table().select(nullptr, nullptr, "1.0.0"), 0);
    EXPECT_EQ(error_text(), kMsgVersionNotInstalled) << "a null argument is refused without a message";

    EXPECT_EQ(table().set_option(nullptr, "a", "speed", "4"), 1);
    EXPECT_EQ(error_text(), "");
    OrbelLauncherCModOption option;
    ASSERT_EQ(table().option_get(nullptr, "a", 0, &option), 1);
    EXPECT_STREQ(option.value, "4");
    EXPECT_FALSE(fs::exists(mods() / "state.toml")) << "only a commit saves the selection";

    // The option was declared with a maximum of 8, so 9 is out of range and refused, while the 4
    // set before was taken.
    EXPECT_EQ(table().set_option(nullptr, "a", "speed", "9"), 0);
    EXPECT_NE(error_text(), "");
    // A null second argument is accepted by this slot, unlike by select above. As a success it
    // also empties the text left by the refused option value.
    EXPECT_EQ(table().commit_netplay(nullptr, nullptr), 1);
    EXPECT_EQ(error_text(), "");
}

TEST_F(Provider, after_a_commit_every_change_resolves_the_preview_against_the_committed_disc)
{
    add("p", disc_manifest("p", patch("legacy", "disc_raw", 100, "00", "01")));
    initialize();
    // The package is still off at this commit, so it gives an empty preview. What the commit adds
    // is the disc that later changes are resolved against.
    EXPECT_EQ(table().commit(nullptr, cue_.c_str()), 1);
    EXPECT_TRUE(state().preview.packages.empty());

    EXPECT_EQ(table().enable(nullptr, "p", 1), 1);
    EXPECT_TRUE(state().preview.ok);
    EXPECT_EQ(package_ids(state().preview), (std::vector<std::string>{"p"}));
    // Enabling p fills the preview alone. The active plan still holds the result of the last
    // commit, made while p was off, so it has no writes.
    EXPECT_EQ(state().active.writes.size(), 0u) << "the active plan waits for the next commit";

    // A commit that fails leaves its reason as the error text.
    write_file(bin_, "another disc");
    // The image data has just been replaced, so the enabled package no longer targets this disc
    // and the commit is refused by name. The "." step spells the path differently while leading to
    // the same file.
    EXPECT_EQ(table().commit(nullptr, (dir_.path() / "." / "disc.cue").c_str()), 0);
    EXPECT_EQ(error_text(), "package does not target this game/image: p");
    EXPECT_EQ(table().commit_netplay(nullptr, "ignored"), 1);
    EXPECT_EQ(error_text(), "");
}

TEST_F(Provider, an_installed_archive_becomes_the_version_in_effect_and_stays_off)
{
    add("a", manifest("a", ""), "1.0.0");
    initialize();
    // The manifest is written outside the mods folder, so version 2.0.0 can reach the store only
    // through the install slot.
    const fs::path staged = dir_.path() / "archive" / "manifest.toml";
    write_file(staged, manifest("a", "", "2.0.0"));
    const fs::path archive = dir_.path() / "a-2.0.0.corvmod";
    // The -j switch drops folder names, which puts manifest.toml at the top of the archive and not
    // under the path it was staged at.
    ASSERT_EQ(disc_fixture::run_tool({"zip", "-q", "-j", archive.string(), staged.string()}), 0);

    EXPECT_EQ(table().install(nullptr, archive.c_str()), 1) << error_text();
    EXPECT_EQ(error_text(), "");
    // Installing chooses the new version but does not enable the package: an upgrade changes what
    // would run and leaves the on or off choice as it was, here off.
    EXPECT_STREQ(package(0).version, "2.0.0");
    EXPECT_EQ(package(0).enabled, 0);
    EXPECT_EQ(versions("a"), (std::vector<std::string>{"1.0.0 removable", "2.0.0 selected removable"}));
    EXPECT_TRUE(fs::exists(mods() / "packages/a/2.0.0/manifest.toml"));

    // Installing the same archive again is refused because 2.0.0 is already there; an installed
    // version is not overwritten. The removal that follows succeeds and touches only the version
    // not in effect.
    EXPECT_EQ(table().install(nullptr, archive.c_str()), 0);
    EXPECT_NE(error_text(), "");
    EXPECT_EQ(table().remove(nullptr, "a", "1.0.0"), 1);
    EXPECT_EQ(versions("a"), (std::vector<std::string>{"2.0.0 selected removable"}));
}

// A package archive holding one manifest.
fs::path zip_archive(const fs::path& folder, const std::string& name, const std::string& manifest_text)
{
    // The staging folder carries the archive's name, so several archives made in one folder do not
    // overwrite each other's manifest. Two versions of one package therefore need different names,
    // such as "a-1.0.0" and "a-1.1.0".
    const fs::path staged = folder / (name + "-files") / "manifest.toml";
    write_file(staged, manifest_text);
    const fs::path archive = folder / (name + ".corvmod");
    EXPECT_EQ(disc_fixture::run_tool({"zip", "-q", "-j", archive.string(), staged.string()}), 0);
    return archive;
}

TEST_F(Provider, folders_the_scan_skips_are_store_findings_and_every_other_package_stays_usable)
{
    add("a", manifest("a", ""), "1.0.0");
    // The folder says b while the manifest inside says c, so the path and the contents disagree.
    // write_package hands back the path of the manifest, which lets the test rewrite it in place
    // further down.
    const fs::path other = write_package(mods(), "b", "1.0.0", manifest("c", ""));
    // This manifest stops after its id and does not read. It is a second, different reason for
    // skipping a folder, next to the mismatch in b.
    const fs::path unread = write_package(mods(), "d", "1.0.0", "format_version = 1\nid = \"d\"\n");
    ModPackage ignored;
    std::string unread_message;
    // Reading the broken manifest directly yields the very text the scan should report, so the
    // expectation follows the parser's wording and does not repeat it here.
    ASSERT_FALSE(ModPackageManager::read_manifest(unread, ignored, &unread_message));
    const std::vector<std::string> skipped = {
        std::string(kMsgFolderSkipped) + kMsgPathMismatch + other.string() + " names c 1.0.0",
        kMsgFolderSkipped + unread_message};
    testing::internal::CaptureStderr();
    initialize();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvalith: " + skipped[0] + "\ncorvalith: " + skipped[1] + "\n")
        << "without the launcher the terminal shows them";
    EXPECT_EQ(store_findings(), skipped);
    EXPECT_EQ(table().package_count(nullptr), 1);

    // A valid archive installs beside them, and the rescan notes them again.
    const fs::path archive = zip_archive(dir_.path(), "e", manifest("e", ""));
    // A skipped folder must not block changes to the rest of the store. The rescan after the
    // install rebuilds the findings from nothing, so the same two are expected and not four.
    EXPECT_EQ(table().install(nullptr, archive.c_str()), 1) << error_text();
    EXPECT_EQ(error_text(), "");
    EXPECT_EQ(table().package_count(nullptr), 2);
    EXPECT_STREQ(package(1).id, "e");
    EXPECT_EQ(store_findings(), skipped);

    // Once mended by hand, the next rescan takes the folder and drops its finding.
    write_file(other, manifest("b", ""));
    const fs::path another = zip_archive(dir_.path(), "f", manifest("f", ""));
    EXPECT_EQ(table().install(nullptr, another.c_str()), 1) << error_text();
    EXPECT_EQ(store_findings(), std::vector<std::string>{skipped[1]});
    // The four are a, the mended b, and the installed e and f. Only d is still skipped.
    EXPECT_EQ(table().package_count(nullptr), 4);

    // Plan diagnostics name a package, so no record of theirs is a store finding.
    state().preview.diagnostics = {{"a/x collides with b/y", "main_exe:0x80010000-0x80010001", "a", "x", "b", "y"}};
    EXPECT_EQ(store_findings(), std::vector<std::string>{skipped[1]});
}

// Each install chooses its version, so removing the newer one once the
// package is off must not leave the choice naming a version that is gone:
// Play would then fail for a package that is off, and the package would drop
// out of the list where it could be mended.
TEST_F(Provider, removing_the_chosen_version_falls_back_to_the_newest_with_the_choices_kept)
{
    initialize();
    // The two packages keep their option in different places: a has it on the implicit feature,
    // stored with the package, and f on a declared feature that starts off. Removal has to
    // preserve both kinds.
    const std::string legacy_body = integer_option("legacy", "speed", "Speed", 8, 2);
    const std::string feature_body = feature("x", false) + integer_option("x", "level", "Level", 4, 1);
    // The older version is installed first. Each install chooses what it brought, so after the
    // loop both packages have 1.1.0 chosen explicitly, which is the state the removal below has to
    // undo.
    for (const char* version : {"1.0.0", "1.1.0"}) {
        const std::string tag = version;
        const fs::path a = zip_archive(dir_.path(), "a-" + tag, disc_manifest("a", legacy_body, version));
        const fs::path f = zip_archive(dir_.path(), "f-" + tag, disc_manifest("f", feature_body, version));
        EXPECT_EQ(table().install(nullptr, a.c_str()), 1) << error_text();
        EXPECT_EQ(table().install(nullptr, f.c_str()), 1) << error_text();
    }
    EXPECT_EQ(versions("a"), (std::vector<std::string>{"1.0.0 removable", "1.1.0 selected removable"}));
    EXPECT_EQ(versions("f"), (std::vector<std::string>{"1.0.0 removable", "1.1.0 selected removable"}));
    EXPECT_EQ(table().set_option(nullptr, "a", "speed", "4"), 1) << error_text();
    EXPECT_EQ(table().feature_set_option(nullptr, "f", "x", "level", "3"), 1) << error_text();
    EXPECT_EQ(table().enable(nullptr, "a", 1), 1) << error_text();
    // Refused because a is on and 1.1.0 is its version in effect. The values set above are still
    // in place after the refusal, and switching a off lifts the block.
    EXPECT_EQ(table().remove(nullptr, "a", "1.1.0"), 0);
    EXPECT_EQ(error_text(), kMsgRemoveActive);
    EXPECT_EQ(table().enable(nullptr, "a", 0), 1) << error_text();

    for (const char* id : {"a", "f"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(table().remove(nullptr, id, "1.1.0"), 1) << error_text();
        EXPECT_EQ(error_text(), "");
        EXPECT_FALSE(fs::exists(mods() / "packages" / id / "1.1.0"));
        EXPECT_EQ(versions(id), (std::vector<std::string>{"1.0.0 selected removable"}));
    }
    // Both are still listed, off, with the values chosen before.
    ASSERT_EQ(table().package_count(nullptr), 2);
    for (int index : {0, 1}) {
        OrbelLauncherCModPackage record{};
        EXPECT_EQ(table().package_get(nullptr, index, &record), 1);
        EXPECT_STREQ(record.id, index == 0 ? "a" : "f");
        EXPECT_STREQ(record.version, "1.0.0");
        EXPECT_EQ(record.enabled, 0);
        EXPECT_EQ(record.removable, 1);
    }
    OrbelLauncherCModOption option{};
    EXPECT_EQ(table().option_get(nullptr, "a", 0, &option), 1);
    EXPECT_STREQ(option.value, "4");
    OrbelLauncherCModOption level{};
    EXPECT_EQ(table().feature_option_get(nullptr, "f", "x", 0, &level), 1);
    EXPECT_STREQ(level.value, "3");
    OrbelLauncherCModFeature x{};
    // Index 0 is the implicit feature of a, so the declared feature x of f is at index 1.
    EXPECT_EQ(table().feature_get(nullptr, 1, &x), 1);
    EXPECT_STREQ(x.package_id, "f");
    EXPECT_STREQ(x.package_version, "1.0.0");
    EXPECT_EQ(x.enabled, 0);

    // Play goes on without them, and the saved state names no version.
    EXPECT_EQ(table().commit(nullptr, cue_.c_str()), 1) << error_text();
    EXPECT_EQ(error_text(), "");
    EXPECT_TRUE(state().active.packages.empty());
    // The exact text pins what is saved: speed sits under the package and level under the feature
    // that owns it. With no version line, the newest installed version is used at the next start,
    // so a removed one cannot come back by name.
    EXPECT_EQ(read_file(mods() / "state.toml"),
              "format_version = 2\n\n[[package]]\nid = \"a\"\nenabled = false\n[package.values]\nspeed = \"4\"\n"
              "\n[[package]]\nid = \"f\"\n\n[[feature]]\npackage_id = \"f\"\nid = \"x\"\nenabled = false\n"
              "[feature.values]\nlevel = \"3\"\n");

    // Switched on, the remaining versions take part.
    EXPECT_EQ(table().enable(nullptr, "a", 1), 1) << error_text();
    EXPECT_EQ(table().feature_enable(nullptr, "f", "x", 1), 1) << error_text();
    EXPECT_EQ(table().commit(nullptr, cue_.c_str()), 1) << error_text();
    EXPECT_EQ(package_ids(state().active), (std::vector<std::string>{"a", "f"}));
}

TEST_F(Provider, a_state_file_that_does_not_read_keeps_the_store_unavailable_with_its_reason_and_is_never_written)
{
    add("a", manifest("a", ""), "1.0.0");
    // The missing second bracket after "package" makes the file invalid TOML, so reading it fails
    // as a whole and not for one entry.
    const std::string garbage = "format_version = 2\n[[package]\nid = \"a\"\n";
    write_file(mods() / "state.toml", garbage);
    std::string reason;
    EXPECT_FALSE(mod_runtime_initialize(mods(), kGame, kEntry, exe_, &reason));
    EXPECT_THAT(reason, ::testing::StartsWith((mods() / "state.toml").string() + ": "));
    const std::string unavailable = kMsgModsUnavailable + reason;
    EXPECT_EQ(store_findings(), std::vector<std::string>{unavailable});
    // Package a is intact on disk, yet it is not listed. A choice made on it could not be saved
    // without overwriting the unreadable file.
    EXPECT_EQ(table().package_count(nullptr), 0) << "nothing is offered that could not be kept";
    EXPECT_EQ(table().feature_count(nullptr), 0);

    // Every change is refused with the reason; nothing reaches the folder.
    const fs::path archive = zip_archive(dir_.path(), "e", manifest("e", ""));
    EXPECT_EQ(table().install(nullptr, archive.c_str()), 0);
    EXPECT_EQ(error_text(), unavailable);
    EXPECT_FALSE(fs::exists(mods() / "packages/e"));
    EXPECT_EQ(table().enable(nullptr, "a", 1), 0);
    EXPECT_EQ(error_text(), unavailable);
    EXPECT_EQ(table().feature_enable(nullptr, "a", "legacy", 1), 0);
    EXPECT_EQ(error_text(), unavailable);
    EXPECT_EQ(table().remove(nullptr, "a", "1.0.0"), 0);
    EXPECT_EQ(error_text(), unavailable);
    EXPECT_TRUE(fs::exists(mods() / "packages/a/1.0.0/manifest.toml"));

    // Play goes on without mods and the file stays as the user left it.
    EXPECT_EQ(table().commit(nullptr, cue_.c_str()), 1);
    EXPECT_EQ(read_file(mods() / "state.toml"), garbage);
    EXPECT_EQ(store_findings(), std::vector<std::string>{unavailable});

    // Mended, the next start has the store back.
    write_file(mods() / "state.toml", "format_version = 2\n");
    initialize();
    EXPECT_TRUE(store_findings().empty());
    EXPECT_EQ(table().enable(nullptr, "a", 1), 1) << error_text();
}

// ---- the feature view ----

TEST_F(Provider, a_legacy_package_shows_as_its_one_implicit_feature)
{
    add("leg", manifest("leg", "", "1.0.0", "author = \"Ann\"\ndescription = \"Old style\"\n"));
    // The features x, y and z are declared in this order, with y off by default and the only one
    // to own an option. The author and site are given for the package alone, which lets the test
    // see what a feature inherits.
    add("new", manifest("new", feature("x") + feature("y", false) + feature("z") +
                                   integer_option("y", "level", "Level", 4, 1),
                        "1.0.0", "author = \"Bo\"\nsource_name = \"Site\"\n"));
    initialize();
    EXPECT_EQ(table().feature_count(nullptr), 4);
    const OrbelLauncherCModFeature legacy = feature_record(0);
    EXPECT_STREQ(legacy.id, "legacy");
    EXPECT_STREQ(legacy.package_id, "leg");
    EXPECT_STREQ(legacy.name, "leg");
    EXPECT_STREQ(legacy.author, "Ann");
    EXPECT_STREQ(legacy.description, "Old style");
    EXPECT_EQ(legacy.enabled, 0);

    // Counting across packages, index 0 is leg/legacy, 1 is new/x, 2 is new/y and 3 is new/z.
    // Index 4 is therefore the first one refused.
    const OrbelLauncherCModFeature y = feature_record(2);
    EXPECT_STREQ(y.id, "y");
    EXPECT_STREQ(y.package_id, "new");
    EXPECT_STREQ(y.author, "Bo") << "the package's author when the feature has none";
    EXPECT_STREQ(y.source_name, "Site");
    EXPECT_EQ(y.enabled, 0);
    EXPECT_EQ(y.option_count, 1);
    EXPECT_EQ(y.has_diagnostic, 0);
    OrbelLauncherCModFeature out;
    EXPECT_EQ(table().feature_get(nullptr, 4, &out), 0);

    // The implicit feature has no switch of its own: enabling it sets the enabled flag of the
    // package, as the next line reads back from the selection.
    EXPECT_EQ(table().feature_enable(nullptr, "leg", "legacy", 1), 1) << error_text();
    EXPECT_TRUE(state().manager.selection_of("leg").enabled);
    EXPECT_EQ(table().feature_enable(nullptr, "new", "ghost", 1), 0);
    EXPECT_EQ(error_text(), kMsgUnknownPackageFeature);
    EXPECT_EQ(table().feature_enable(nullptr, "new", "y", 1), 1);
    EXPECT_EQ(feature_record(2).enabled, 1);
    EXPECT_EQ(table().feature_set_option(nullptr, "new", "y", "level", "3"), 1) << error_text();
    EXPECT_STREQ(feature_option("new", "y", 0).value, "3");

    // A selection naming a version that is not installed contributes no features.
    selection("new").version = "5.0.0";
    // All three features of new drop out together, which leaves the one of leg. Unlike
    // package_count, this count leaves out a package whose chosen version is gone.
    EXPECT_EQ(table().feature_count(nullptr), 1);
}

TEST_F(Provider, a_diagnostic_matches_both_features_it_names_each_as_the_others_counterpart)
{
    add("a", manifest("a", feature("x") + feature("y")));
    add("b", manifest("b", feature("y")));
    initialize();
    // The last four fields are the two sides of the collision, first a/x and then b/y. Looked up
    // from b/y the sides have to be swapped, so that each feature is told about the other one.
    ModResolution::Diagnostic diagnostic{"a/x collides with b/y", "main_exe:0x80010000-0x80010001", "a", "x", "b", "y"};
    ModResolution::Diagnostic second = diagnostic;
    second.message = "second";
    state().preview.diagnostics = {diagnostic, second};

    struct Case {
        const char* package;
        const char* feature_id;
        int count;
        const char* other_package;
        const char* other_feature;
    } cases[] = {{"a", "x", 2, "b", "y"}, {"b", "y", 2, "a", "x"}, {"a", "y", 0, "", ""}};
    // The a/y case shares its package with one side and its feature id with the other but matches
    // neither, so both parts have to agree on the same side. Its count is 0, and index 0 is
    // refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.package) + "/" + c.feature_id);
        EXPECT_EQ(table().diagnostic_count(nullptr, c.package, c.feature_id), c.count);
        OrbelLauncherCModDiagnostic out;
        EXPECT_EQ(table().diagnostic_get(nullptr, c.package, c.feature_id, 0, &out), c.count ? 1 : 0);
        if (!c.count) continue;
        EXPECT_EQ(out.severity, 2);
        EXPECT_STREQ(out.message, "a/x collides with b/y");
        EXPECT_STREQ(out.resource, "main_exe:0x80010000-0x80010001");
        EXPECT_STREQ(out.other_package, c.other_package);
        EXPECT_STREQ(out.other_feature, c.other_feature);
    }
    const OrbelLauncherCModFeature x = feature_record(0);
    EXPECT_EQ(x.has_diagnostic, 1);
    EXPECT_STREQ(x.diagnostic, "a/x collides with b/y") << "the first matching diagnostic";
    EXPECT_EQ(feature_record(1).has_diagnostic, 0) << "a/y";
}

TEST_F(Provider, an_option_disabled_by_a_boolean_of_its_feature_follows_that_boolean)
{
    // The disabled_by line follows the text of the level option, so TOML puts it in that option's
    // table. Moving it before integer_option would attach it to manual instead.
    add("p", manifest("p", feature("f") +
                               "[[option]]\nfeature = \"f\"\nid = \"manual\"\nlabel = \"Manual\"\ntype = "
                               "\"boolean\"\n" +
                               integer_option("f", "level", "Level", 4, 1) + "disabled_by = \"manual\"\n"));
    initialize();
    // Index 0 is manual and index 1 is level. The flag is worked out from the present value of
    // manual, so setting the one option changes the record of the other.
    EXPECT_EQ(feature_option("p", "f", 1).disabled, 0);
    EXPECT_EQ(table().feature_set_option(nullptr, "p", "f", "manual", "true"), 1) << error_text();
    EXPECT_EQ(feature_option("p", "f", 1).disabled, 1);
    EXPECT_STREQ(feature_option("p", "f", 0).value, "true");
}

TEST_F(Provider, a_resource_reports_whether_its_chosen_path_is_of_its_kind)
{
    add("p", manifest("p", feature("f") +
                               "[[resource]]\nfeature = \"f\"\nid = \"art\"\nlabel = \"Art\"\nformat = "
                               "\"folder\"\nrequired = true\nfile_patterns = \"*.png\"\n"));
    initialize();
    EXPECT_EQ(table().feature_resource_count(nullptr, "p", "f"), 1);
    OrbelLauncherCModResource art = resource("p", "f", 0);
    EXPECT_STREQ(art.status, kResourceNotSelected);
    EXPECT_EQ(art.path_valid, 0);
    EXPECT_EQ(art.required, 1);
    EXPECT_STREQ(art.format, "folder");

    // Deep enough that the path does not fit the record.
    fs::path folder = dir_.path();
    while (folder.string().size() <= 1100) folder /= std::string(200, 'd');
    fs::create_directories(folder);
    EXPECT_EQ(table().feature_resource_set_path(nullptr, "p", "f", "art", folder.c_str()), 1) << error_text();
    art = resource("p", "f", 0);
    EXPECT_STREQ(art.status, kResourceSelected);
    // The path in the record is cut and names no such folder, yet it counts as valid: the check
    // has to use the whole stored path and not the text handed out.
    EXPECT_EQ(art.path_valid, 1);
    EXPECT_EQ(std::string(art.path), folder.string().substr(0, 1023));

    // Only the deepest folder is removed, and a file takes its name. The path still exists but is
    // not a folder, so the resource is reported missing. The new record shows this without the
    // path being set again.
    fs::remove(folder);
    write_file(folder, "a file where the folder was");
    art = resource("p", "f", 0);
    EXPECT_STREQ(art.status, kResourceMissing);
    EXPECT_EQ(art.path_valid, 0);
}


// ---- texts handed back cut ----
// The launcher sends ids, versions and choice values back as its records
// carried them: ids cut at 95 bytes, versions at 31, choice values at 127.
// The manifest allows ids of 96 bytes and versions and choice values of any
// length, so a package may be listed under cut texts and must still answer to
// them.

// A choice option of the feature whose first value is its default.
std::string choice_option(const std::string& feature_id, const std::string& id, const std::vector<std::string>& values)
{
    // The list must not be empty, since its first value becomes the default. Each
    // [[option.choice]] table belongs to the [[option]] opened before it, so the choices have to
    // follow the option's own lines.
    std::string text = "[[option]]\nfeature = \"" + feature_id + "\"\nid = \"" + id +
                       "\"\nlabel = \"Mode\"\ntype = \"choice\"\ndefault = \"" + values.front() + "\"\n";
    for (const std::string& value : values)
        text += "[[option.choice]]\nvalue = \"" + value + "\"\nlabel = \"" + value.substr(0, 8) + "\"\n";
    return text;
}

// 96 bytes: one more than an id field carries.
std::string full_id(const std::string& tail) { return std::string(96 - tail.size(), 'p') + tail; }

// Both versions have 38 bytes, so a 31-byte field loses the last seven. They already differ at the
// beta number, which keeps the cut texts distinct, and both rank above 0.9.0.
const std::string kOlder = "1.0.0-beta.1+build.20261218.abcdef0123";
const std::string kNewer = "1.0.0-beta.2+build.20261218.fedcba9876";

TEST_F(Provider, a_package_whose_id_version_and_choices_outgrow_their_fields_answers_to_its_records_texts)
{
    // The distinguishing tail is at the end, so the cut to 95 bytes drops the final letter:
    // "-legacy" arrives as "-legac". A lookup by equality would not find the package.
    const std::string id = full_id("-legacy");
    const std::string option_id = full_id("-mode");
    // Each value has 145 bytes and is cut to 127, which leaves its first word and 122 repeated
    // letters. The two cut values still differ in their first letter, so each one names a single
    // choice.
    const std::vector<std::string> values = {"calm-" + std::string(140, 'c'), "wild-" + std::string(140, 'w')};
    for (const std::string& version : {std::string("0.9.0"), kOlder, kNewer})
        add(id, manifest(id, choice_option("legacy", option_id, values), version), version);
    initialize();

    ASSERT_EQ(table().package_count(nullptr), 1);
    const OrbelLauncherCModPackage record = package(0);
    EXPECT_EQ(std::string(record.id), id.substr(0, 95));
    EXPECT_EQ(std::string(record.version), kNewer.substr(0, 31));
    EXPECT_EQ(table().version_count(nullptr, record.id), 3);
    EXPECT_EQ(versions(record.id), (std::vector<std::string>{"0.9.0 removable", kOlder.substr(0, 31) + " removable",
                                                             kNewer.substr(0, 31) + " selected removable"}));

    // Rolling back through the version box.
    OrbelLauncherCModVersion older{};
    ASSERT_EQ(table().version_get(nullptr, record.id, 1, &older), 1);
    // The text sent is the 31-byte one from the record. The slot has to find the one installed
    // version that is cut to it and store that version whole; storing the cut text would name a
    // version that is not installed.
    EXPECT_EQ(table().select(nullptr, record.id, older.version), 1) << error_text();
    EXPECT_EQ(error_text(), "");
    EXPECT_EQ(state().manager.selection_of(id).version, kOlder) << "the whole version is chosen";
    EXPECT_EQ(std::string(package(0).version), kOlder.substr(0, 31));

    // Picking the second choice of the option.
    OrbelLauncherCModOption option{};
    ASSERT_EQ(table().option_get(nullptr, record.id, 0, &option), 1);
    EXPECT_EQ(std::string(option.id), option_id.substr(0, 95));
    EXPECT_EQ(std::string(option.value), values[0].substr(0, 127));
    EXPECT_EQ(option.choice_count, 2);
    OrbelLauncherCModChoice wild{};
    ASSERT_EQ(table().choice_get(nullptr, record.id, option.id, 1, &wild), 1);
    EXPECT_EQ(std::string(wild.value), values[1].substr(0, 127));
    EXPECT_EQ(table().set_option(nullptr, record.id, option.id, wild.value), 1) << error_text();
    EXPECT_EQ(error_text(), "");
    // Both the key and the value are stored at full length, although both were sent cut. The saved
    // choice then matches the manifest without any cutting.
    EXPECT_EQ(state().manager.selection_of(id).option_values,
              (std::map<std::string, std::string>{{option_id, values[1]}}));
    ASSERT_EQ(table().option_get(nullptr, record.id, 0, &option), 1);
    EXPECT_EQ(std::string(option.value), values[1].substr(0, 127));

    // Switched on, the version in effect may not go; switched off, it may.
    EXPECT_EQ(table().enable(nullptr, record.id, 1), 1) << error_text();
    EXPECT_EQ(error_text(), "");
    EXPECT_EQ(package(0).enabled, 1);
    // The version in effect is now the older one, sent in its cut form. The refusal shows that the
    // cut text is resolved to the whole version before the check for an active version.
    EXPECT_EQ(table().remove(nullptr, record.id, package(0).version), 0);
    EXPECT_EQ(error_text(), kMsgRemoveActive);
    EXPECT_EQ(table().enable(nullptr, record.id, 0), 1) << error_text();
    EXPECT_EQ(package(0).enabled, 0);
    OrbelLauncherCModVersion newer{};
    ASSERT_EQ(table().version_get(nullptr, record.id, 2, &newer), 1);
    EXPECT_EQ(table().remove(nullptr, record.id, newer.version), 1) << error_text();
    EXPECT_EQ(error_text(), "");
    // The folders on disk show which version the cut text reached: the newer one is gone, and the
    // older one, now chosen, is untouched.
    EXPECT_FALSE(fs::exists(folder(id, kNewer)));
    EXPECT_TRUE(fs::exists(folder(id, kOlder)));
    EXPECT_EQ(versions(record.id),
              (std::vector<std::string>{"0.9.0 removable", kOlder.substr(0, 31) + " selected removable"}));
}

TEST_F(Provider, a_feature_whose_ids_outgrow_their_fields_answers_to_its_records_texts)
{
    const std::string id = full_id("-featured");
    const std::string feature_id = full_id("-frame");
    const std::string option_id = full_id("-mode");
    const std::string resource_id = full_id("-art");
    const std::vector<std::string> values = {"calm-" + std::string(140, 'c'), "wild-" + std::string(140, 'w')};
    add(id,
        manifest(id,
                 feature(feature_id, false) + choice_option(feature_id, option_id, values) +
                     "[[resource]]\nfeature = \"" + feature_id + "\"\nid = \"" + resource_id +
                     "\"\nlabel = \"Art\"\nformat = \"folder\"\n",
                 kOlder),
        kOlder);
    initialize();

    ASSERT_EQ(table().feature_count(nullptr), 1);
    // From here on the calls use the ids out of this record, as the launcher would, while the
    // checks against the manager use the full ones. Each step so proves the way from cut text to
    // stored text.
    const OrbelLauncherCModFeature f = feature_record(0);
    EXPECT_EQ(std::string(f.package_id), id.substr(0, 95));
    EXPECT_EQ(std::string(f.id), feature_id.substr(0, 95));
    EXPECT_EQ(std::string(f.package_version), kOlder.substr(0, 31));
    EXPECT_EQ(f.enabled, 0);
    EXPECT_EQ(f.option_count, 1);

    EXPECT_EQ(table().feature_enable(nullptr, f.package_id, f.id, 1), 1) << error_text();
    EXPECT_EQ(error_text(), "");
    EXPECT_EQ(feature_record(0).enabled, 1);
    EXPECT_TRUE(state().manager.feature_enabled(id, feature_id));

    const OrbelLauncherCModOption option = feature_option(f.package_id, f.id, 0);
    EXPECT_EQ(std::string(option.id), option_id.substr(0, 95));
    OrbelLauncherCModChoice wild{};
    ASSERT_EQ(table().feature_choice_get(nullptr, f.package_id, f.id, option.id, 1, &wild), 1);
    EXPECT_EQ(std::string(wild.value), values[1].substr(0, 127));
    EXPECT_EQ(table().feature_set_option(nullptr, f.package_id, f.id, option.id, wild.value), 1) << error_text();
    EXPECT_EQ(error_text(), "");
    EXPECT_EQ(state().manager.feature_option_value(id, feature_id, option_id), values[1]);
    EXPECT_EQ(std::string(feature_option(f.package_id, f.id, 0).value), values[1].substr(0, 127));

    EXPECT_EQ(table().feature_resource_count(nullptr, f.package_id, f.id), 1);
    OrbelLauncherCModResource art = resource(f.package_id, f.id, 0);
    EXPECT_EQ(std::string(art.id), resource_id.substr(0, 95));
    EXPECT_STREQ(art.status, kResourceNotSelected);
    const fs::path chosen = dir_.path() / "art";
    fs::create_directories(chosen);
    // Only the three ids are cut texts here. The path itself is sent whole and is expected back
    // from the manager unchanged.
    EXPECT_EQ(table().feature_resource_set_path(nullptr, f.package_id, f.id, art.id, chosen.c_str()), 1)
        << error_text();
    EXPECT_EQ(error_text(), "");
    EXPECT_EQ(state().manager.feature_resource_path(id, feature_id, resource_id), chosen.string());
    art = resource(f.package_id, f.id, 0);
    EXPECT_STREQ(art.status, kResourceSelected);
    EXPECT_EQ(art.path_valid, 1);

    // The diagnostic carries the full ids, as a resolved plan would, and is looked up by the cut
    // ones. Its second side is empty, so it concerns this feature alone.
    state().preview.diagnostics = {{"frame collides", "main_exe:0x80010000-0x80010001", id, feature_id, "", ""}};
    EXPECT_EQ(table().diagnostic_count(nullptr, f.package_id, f.id), 1);
    OrbelLauncherCModDiagnostic diagnostic{};
    EXPECT_EQ(table().diagnostic_get(nullptr, f.package_id, f.id, 0, &diagnostic), 1);
    EXPECT_STREQ(diagnostic.message, "frame collides");
    EXPECT_EQ(feature_record(0).has_diagnostic, 1);

    EXPECT_EQ(table().feature_enable(nullptr, f.package_id, f.id, 0), 1) << error_text();
    EXPECT_FALSE(state().manager.feature_enabled(id, feature_id));
}

// Two listed texts that their field cuts alike: the launcher's text could
// name either, so the change is refused and nothing changes.
TEST_F(Provider, a_cut_text_that_begins_two_listed_texts_is_refused_with_nothing_changed)
{
    // The 96-byte id loses its last letter, which leaves 95 bytes. Adding "1" or "2" gives two
    // valid ids of 96 bytes whose cut texts are the same; the version at 31 bytes and the value at
    // 127 are built alike.
    const std::string id = full_id("-a").substr(0, 95);
    const std::string version = kOlder.substr(0, 31);
    const std::string feature_id = full_id("-f").substr(0, 95);
    const std::string option_id = full_id("-o").substr(0, 95);
    const std::string resource_id = full_id("-r").substr(0, 95);
    const std::string value = ("wild-" + std::string(140, 'w')).substr(0, 127);
    const std::string resources = "[[resource]]\nfeature = \"f\"\nid = \"" + resource_id +
                                  "1\"\nlabel = \"A\"\n[[resource]]\nfeature = \"f\"\nid = \"" + resource_id +
                                  "2\"\nlabel = \"B\"\n";
    struct Placed {
        std::string id;
        std::string version;
        std::string body;
    };
    using Call = std::function<int(const char* sent)>;
    // A case places its packages, sends one cut text through one slot and names the expected
    // message. The neighbour cases send a text that equals one listed entry exactly; it is refused
    // all the same, because the longer entry is cut to the same text.
    struct Case {
        const char* what;
        std::vector<Placed> placed;
        std::string sent;
        Call call;
        const char* message;
    } cases[] = {
        {"two package ids", {{id + "1", "1.0.0", ""}, {id + "2", "1.0.0", ""}}, id,
         [](const char* sent) { return table().enable(nullptr, sent, 1); }, kMsgSentPackageAmbiguous},
        {"an id and its longer neighbour", {{id, "1.0.0", ""}, {id + "1", "1.0.0", ""}}, id,
         [](const char* sent) { return table().enable(nullptr, sent, 1); }, kMsgSentPackageAmbiguous},
        {"two versions to select", {{"a", version + "1", ""}, {"a", version + "2", ""}}, version,
         [](const char* sent) { return table().select(nullptr, "a", sent); }, kMsgSentVersionAmbiguous},
        {"a version and its longer neighbour to remove", {{"a", version, ""}, {"a", version + "2", ""}}, version,
         [](const char* sent) { return table().remove(nullptr, "a", sent); }, kMsgSentVersionAmbiguous},
        {"two features", {{"a", "1.0.0", feature(feature_id + "1") + feature(feature_id + "2")}}, feature_id,
         [](const char* sent) { return table().feature_enable(nullptr, "a", sent, 0); }, kMsgSentFeatureAmbiguous},
        {"two options",
         {{"a", "1.0.0",
           feature("f") + integer_option("f", option_id + "1", "A", 4) + integer_option("f", option_id + "2", "B", 4)}},
         option_id, [](const char* sent) { return table().feature_set_option(nullptr, "a", "f", sent, "1"); },
         kMsgSentOptionAmbiguous},
        {"two resources", {{"a", "1.0.0", feature("f") + resources}}, resource_id,
         [](const char* sent) { return table().feature_resource_set_path(nullptr, "a", "f", sent, "/"); },
         kMsgSentResourceAmbiguous},
        {"two choice values", {{"a", "1.0.0", choice_option("legacy", "mode", {value + "1", value + "2"})}}, value,
         [](const char* sent) { return table().set_option(nullptr, "a", "mode", sent); }, kMsgSentChoiceAmbiguous},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The runtime and the folder are both cleared, since several cases use package a at the
        // same version. Packages or choices left by the case before would change what the text
        // matches.
        reset_runtime();
        fs::remove_all(mods());
        for (const Placed& p : c.placed) add(p.id, manifest(p.id, p.body, p.version), p.version);
        initialize();
        EXPECT_EQ(c.call(c.sent.c_str()), 0);
        // The message ends with the text as it was sent, so the expected error is the case's
        // message followed by the cut text.
        EXPECT_EQ(error_text(), c.message + c.sent);
        // The map must be empty and not merely hold unchanged values: a lookup that creates an
        // entry before refusing the change would fail here.
        EXPECT_TRUE(state().manager.selections.empty()) << "no selection was touched";
        // This matters most for the remove case, where an ambiguous version must not delete either
        // of the two folders.
        for (const Placed& p : c.placed) EXPECT_TRUE(fs::exists(folder(p.id, p.version))) << p.id << " " << p.version;
    }
}

} // namespace
