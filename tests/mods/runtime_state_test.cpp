// The mod runtime's state: initialisation on a mods folder with the image
// fingerprints it resolves against, the commit that installs a plan with its
// sector indexes (or fails and keeps the active plan and state.toml), and the
// clearing before a netplay session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mods/mod_messages.h"
#include "mods/runtime_messages.h"
#include "tests/mods/runtime_test_support.h"

namespace {

using namespace runtime_test;

// A legacy package "p" (on once selected) with one disc_raw patch.
std::string raw_patch_package(const std::string& disc_sha, uint64_t offset = 2352 * 3 + 40)
{
    // The default offset 2352 * 3 + 40 = 7096 falls 40 bytes into raw sector 3, which is why the
    // later tests expect sector 3 in the raw write index. The target carries the disc's
    // fingerprint, so the package resolves only while the committed image hashes to disc_sha.
    return manifest("p", patch("legacy", "disc_raw", offset, "00", "01"), "1.0.0", "", disc_target(disc_sha));
}

TEST_F(RuntimeTest, initialize_scans_the_folder_reads_the_selection_and_fingerprints_the_executable)
{
    fs::copy(fixture_mods(), mods(), fs::copy_options::recursive);
    // The selection has to be on disk before the runtime starts, because initialisation is what
    // reads it.
    write_file(mods() / "state.toml", "format_version = 2\n[[package]]\nid = \"hud\"\nenabled = true\n");
    struct Case {
        const char* what;
        fs::path exe;
        std::string fingerprint;
    } cases[] = {
        {"an executable image", exe_, sha256sum(exe_)},
        {"no executable path", "", ""},
        {"a missing executable", dir_.path() / "missing", ""},
    };
    // The runtime is not reset between the cases, so the second and third also show that
    // initialising again replaces the fingerprint left by the first with an empty one. An
    // executable that is absent or cannot be read is no failure: the call still succeeds and
    // last_error stays empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error = "untouched";
        ASSERT_TRUE(mod_runtime_initialize(mods(), kGame, 0x80010000u, c.exe, &error)) << error;
        EXPECT_EQ(error, "untouched");
        EXPECT_TRUE(state().initialized);
        EXPECT_EQ(state().exe_sha256, c.fingerprint);
        EXPECT_EQ(state().last_error, "");
        EXPECT_EQ(state().game_id, kGame);
        // The entry address is stored without its segment bit: 0x80010000 goes in and 0x00010000
        // is kept.
        EXPECT_EQ(state().entry_address, 0x00010000u);
        EXPECT_THAT(state().manager.packages, ::testing::SizeIs(2));
        EXPECT_TRUE(state().manager.selection_of("hud").enabled);
    }
}

TEST_F(RuntimeTest, a_folder_that_does_not_scan_leaves_the_runtime_inert)
{
    // A regular file stands where the scan expects the packages folder, which makes the scan
    // itself fail.
    write_file(mods() / "packages", "not a folder");
    std::string error;
    EXPECT_FALSE(mod_runtime_initialize(mods(), kGame, kEntry, exe_, &error));
    EXPECT_THAT(error, ::testing::StartsWith(kMsgCannotScan));
    EXPECT_EQ(state().last_error, error);
    EXPECT_FALSE(state().initialized);

    // Inert: a commit succeeds without touching its error text or the disc,
    // and clearing only empties the text.
    error = "untouched";
    EXPECT_TRUE(mod_runtime_commit(cue_, &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_TRUE(state().disc_path.empty());
    error = "stale";
    EXPECT_TRUE(mod_runtime_clear_for_netplay(&error));
    EXPECT_EQ(error, "");
}

TEST_F(RuntimeTest, an_image_is_fingerprinted_by_its_data_file_or_a_chd_by_its_raw_sectors)
{
    const disc_fixture::DiscSet set = disc_fixture::build_disc_set(dir_.path() / "set");
    ASSERT_EQ(set.error, "");
    const std::string tracks = read_file(set.data_bin) + read_file(set.dir / "track02.bin") +
                               read_file(set.dir / "track03.bin");
    write_file(dir_.path() / "broken.chd", "not a CHD");
    const fs::path missing = dir_.path() / "missing.iso";
    const fs::path orphan_cue = dir_.path() / "orphan.cue";
    // The sheet is well formed, but orphan.bin is never written, so the error has to come from
    // looking for the track file.
    write_file(orphan_cue, "FILE \"orphan.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    struct Case {
        const char* what;
        fs::path image;
        std::string fingerprint;
        std::string error;
    } cases[] = {
        {"a cue sheet: its first data track's file", cue_, sha256sum(bin_), ""},
        {"a track file of a cue sheet", bin_, sha256sum(bin_), ""},
        {"an ISO", set.iso, sha256sum(set.iso), ""},
        {"a CHD: every raw sector of the disc", set.chd, fingerprint_text(tracks), ""},
        {"no image", "", "", ""},
        {"a missing image", missing, "", kMsgCannotFingerprint + missing.string()},
        {"a cue sheet whose file is missing: the sheet is no disc", orphan_cue, "",
         kMsgCannotFingerprint + orphan_cue.string()},
        {"a CHD that does not open", dir_.path() / "broken.chd", "",
         kMsgCannotDecodeFingerprint + (dir_.path() / "broken.chd").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The output starts as "stale" so that a failing case must clear it and cannot leave an
        // old fingerprint behind. An empty path counts as success with an empty fingerprint, while
        // a path to a missing file fails.
        std::string out = "stale", error;
        EXPECT_EQ(sha256_file(c.image, out, &error), c.error.empty());
        EXPECT_EQ(out, c.fingerprint);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(RuntimeTest, a_commit_installs_the_plan_with_its_sector_indexes_and_saves_the_selection)
{
    // Byte 2352 * 10 + 5 = 23525 lies in raw sector 10, past the 8 sectors of the test disc. The
    // commit still succeeds, so the index follows from the patch offset and not from the length of
    // the image.
    add("p", raw_patch_package(disc_sha_, 2352 * 10 + 5));
    // Written at user offset 2047, these 4096 bytes cover 2047 to 6142: one byte of sector 0, all
    // 2048 of sector 1 and 2047 of sector 2. The overlay must therefore be listed under all three
    // sectors.
    const std::string overlay_bytes(4096, 'o');
    add("q", disc_manifest("q", feature("f") + overlay("f", "disc_user", 2047, "o.bin", overlay_bytes)), "1.0.0",
        {{"q", "o.bin", overlay_bytes}});
    initialize();
    // Only "p" needs switching on; the feature of "q" takes part in the plan without any stored
    // selection.
    selection("p").enabled = true;

    EXPECT_EQ(commit(), "ok");
    const RuntimeMods& mods = state();
    ASSERT_TRUE(mods.active.ok) << ::testing::PrintToString(mods.active.messages);
    EXPECT_EQ(mods.preview, mods.active);
    EXPECT_EQ(mods.disc_path, cue_);
    EXPECT_EQ(mods.disc_sha256, disc_sha_);
    EXPECT_EQ(mods.raw_write_index, (SectorIndex{{10, {0}}}));
    EXPECT_TRUE(mods.user_write_index.empty());
    EXPECT_TRUE(mods.raw_overlay_index.empty());
    EXPECT_EQ(mods.user_overlay_index, (SectorIndex{{0, {0}}, {1, {0}}, {2, {0}}}));
    EXPECT_TRUE(mods.derived_disc_path.empty());
    EXPECT_FALSE(mods.main_plan_applied);
    EXPECT_THAT(read_file(mods.manager.root / "state.toml"), ::testing::HasSubstr("id = \"p\"\nenabled = true"));
}

TEST_F(RuntimeTest, a_refused_plan_fails_with_its_messages_and_keeps_the_active_plan_and_state_file)
{
    add("p", raw_patch_package(disc_sha_));
    // Two packages fail for the same reason, so the test can tell whether resolution collects
    // every message, joined by a newline, or stops at the first.
    add("r", disc_manifest("r", feature("f") + plugin("f", "test.absent")));
    add("s", disc_manifest("s", feature("f") + plugin("f", "test.missing")));
    initialize();
    selection("p").enabled = true;
    // Both features are stored as off, since they would otherwise join the first commit and make
    // it fail before there is an active plan to keep.
    selection("r").features["f"] = {false, true, {}, {}};
    selection("s").features["f"] = {false, true, {}, {}};
    ASSERT_EQ(commit(), "ok");
    // This is a copy, because a reference would follow the state through the next commit and
    // compare the plan with itself.
    const ModResolution committed = state().active;
    const std::string saved = read_file(mods() / "state.toml");

    selection("r").features["f"].enabled = true;
    selection("s").features["f"].enabled = true;
    EXPECT_EQ(commit(), "r/f: trusted plugin is unavailable: test.absent\n"
                        "s/f: trusted plugin is unavailable: test.missing");
    EXPECT_EQ(state().last_error, "r/f: trusted plugin is unavailable: test.absent\n"
                                  "s/f: trusted plugin is unavailable: test.missing");
    EXPECT_EQ(state().active, committed);
    // The index must stay in step with the plan it was built from: sector 3 still belongs to the
    // active plan, while the refused one is visible only in the preview.
    EXPECT_EQ(state().raw_write_index, (SectorIndex{{3, {0}}}));
    EXPECT_FALSE(state().preview.ok);
    EXPECT_THAT(state().preview.messages, ::testing::SizeIs(2));
    EXPECT_EQ(read_file(mods() / "state.toml"), saved);
}

TEST_F(RuntimeTest, the_disc_is_fingerprinted_again_only_when_its_path_changes)
{
    add("p", raw_patch_package(disc_sha_));
    initialize();
    selection("p").enabled = true;
    ASSERT_EQ(commit(), "ok");

    // Another disc under the same path: the stored fingerprint still counts,
    // so the image is not read again and the package still matches.
    write_file(bin_, "another disc");
    EXPECT_EQ(commit(), "ok");
    EXPECT_EQ(state().disc_sha256, disc_sha_);

    // Another path to the same file is fingerprinted again.
    const fs::path other = dir_.path() / "." / "disc.cue";
    // Paths compare by their text, so the added "." makes this a different path although it names
    // the same file. The new fingerprint no longer matches the target of "p", and the commit is
    // refused.
    EXPECT_EQ(commit(other), "package does not target this game/image: p");
    // The disc's path and fingerprint are updated even though the commit fails; only the plan is
    // held back.
    EXPECT_EQ(state().disc_path, other);
    EXPECT_EQ(state().disc_sha256, fingerprint_text("another disc"));
}

TEST_F(RuntimeTest, a_disc_that_could_not_be_read_is_fingerprinted_again_at_the_next_commit)
{
    add("p", raw_patch_package(disc_sha_));
    initialize();
    selection("p").enabled = true;

    // The image is not there yet (an unmounted drive): nothing matches it.
    const fs::path away = dir_.path() / "disc.bin.away";
    // The cue sheet stays in place, so the committed path is the same in both commits and only its
    // data file comes and goes.
    fs::rename(bin_, away);
    EXPECT_EQ(commit(), "package does not target this game/image: p");
    EXPECT_EQ(state().disc_sha256, "");

    // Once it can be read, Play under the same path finds it.
    fs::rename(away, bin_);
    // An unchanged path is not enough to reuse the stored fingerprint: an empty one has to be
    // computed again, or the package would stay refused until another path was chosen.
    EXPECT_EQ(commit(), "ok");
    EXPECT_EQ(state().disc_sha256, disc_sha_);
    EXPECT_TRUE(state().active.ok);
}

TEST_F(RuntimeTest, a_first_commit_without_a_disc_keeps_the_fingerprint_empty)
{
    initialize();
    EXPECT_EQ(commit(""), "ok");
    EXPECT_TRUE(state().disc_path.empty());
    EXPECT_EQ(state().disc_sha256, "");
    // With no packages, the plan's fingerprint is the hash of its source disc line alone.
    EXPECT_EQ(state().active.fingerprint, fingerprint_text("source_disc=\n"));
}

TEST_F(RuntimeTest, clearing_for_netplay_drops_the_plans_and_a_later_commit_works)
{
    add("p", raw_patch_package(disc_sha_));
    initialize();
    selection("p").enabled = true;
    ASSERT_EQ(commit(), "ok");
    // The flags are raised by hand so that the clearing has something to reset; a commit leaves
    // main_plan_applied false.
    state().disc_plan_armed = state().main_plan_applied = state().disc_patching_disabled = true;
    const std::string saved = read_file(mods() / "state.toml");

    testing::internal::CaptureStdout();
    std::string error = "stale";
    EXPECT_TRUE(mod_runtime_clear_for_netplay(&error));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kLineClearedForNetplay);
    EXPECT_EQ(error, "");
    // A reference is wanted here, as the checks after the last commit read the new state through
    // it.
    const RuntimeMods& mods = state();
    EXPECT_EQ(mods.active, empty_plan());
    EXPECT_EQ(mods.preview, empty_plan());
    EXPECT_TRUE(mods.raw_write_index.empty());
    EXPECT_FALSE(mods.disc_plan_armed || mods.main_plan_applied || mods.disc_patching_disabled);
    // The disc's identity, the selection and the state file outlive the clearing, so the next
    // commit rebuilds the same plan without the user choosing anything again.
    EXPECT_EQ(mods.disc_path, cue_);
    EXPECT_EQ(mods.disc_sha256, disc_sha_);
    EXPECT_TRUE(mods.manager.selection_of("p").enabled);
    EXPECT_EQ(read_file(mods.manager.root / "state.toml"), saved);

    EXPECT_EQ(commit(), "ok");
    EXPECT_TRUE(mods.active.ok);
    EXPECT_EQ(mods.raw_write_index, (SectorIndex{{3, {0}}}));
}

} // namespace
