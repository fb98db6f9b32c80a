// Launch paths, side-car files and the launcher's disc and card checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "host/launch_paths.h"
#include "tests/host/host_sandbox.h"

namespace {

using host_test::HostSandbox;
using host_test::read_file;
using host_test::write_file;
namespace fs = std::filesystem;

// Checks how the host finds its own folder, nearby files and side-car files, and how it turns disc
// and memory card inspections into launcher records. The path tests work on real files under
// root_. Most disc tests go through scripted_identify, which answers from s_identity and logs its
// arguments in s_call: a test adjusts the identity, makes the call, then reads the record and the
// log. HostDiscChecks::SetUp gives s_identity and s_lobby_fp fresh values, because these globals
// outlive a single test.
class HostLaunchPaths : public HostSandbox {};

TEST_F(HostLaunchPaths, executable_folder_comes_from_appimage_then_argv0_then_dot)
{
    // The bare name "game" falls back to the working folder, so that folder is pinned to root_ to
    // make the expected value known.
    fs::current_path(root_);
    EXPECT_EQ(exe_dir_from_argv("game"), root_);
    EXPECT_EQ(exe_dir_from_argv("/opt/skarn/bin/corvalith"), fs::path("/opt/skarn/bin"));
    // With no program name at all the answer is the relative ".", not the absolute working folder
    // that a bare name gives.
    EXPECT_EQ(exe_dir_from_argv(nullptr), fs::path("."));
    EXPECT_EQ(exe_dir_from_argv(""), fs::path("."));

    // APPIMAGE wins over argv0 and gives its parent folder. Set but empty, it counts as absent and
    // argv0 decides again.
    setenv("APPIMAGE", "/apps/Skarnholt.AppImage", 1);
    EXPECT_EQ(exe_dir_from_argv("/opt/skarn/bin/corvalith"), fs::path("/apps"));
    setenv("APPIMAGE", "", 1);
    EXPECT_EQ(exe_dir_from_argv("/opt/skarn/bin/corvalith"), fs::path("/opt/skarn/bin"));
}

// A shell that finds the program through PATH starts it with its bare name:
// its folder is the PATH folder that holds this very program, not the
// working folder, where settings.toml, bios.cfg and mods would be looked for
// and written instead.
TEST_F(HostLaunchPaths, a_bare_program_name_is_found_where_path_led_to_this_program)
{
    // The symlinks made from this path lead to the running test binary, so a PATH lookup that
    // reaches one of them has found this very program.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // A decoy of the same name that is another program. A lookup that compared names only would
    // stop here when this folder comes first in PATH.
    write_file(root_ / "other/corvprobe", "#!/bin/sh\n");
    // Without the execute bit the decoy could be passed over for its mode alone, and the case
    // would not show that the file's identity is compared.
    fs::permissions(root_ / "other/corvprobe", fs::perms::owner_all);
    make_dir("bin");
    fs::create_symlink(self, root_ / "bin/corvprobe");
    make_dir("work/rel");
    fs::create_symlink(self, root_ / "work/rel/corvprobe");
    // Relative and empty PATH entries are taken from the working folder, so "rel" means work/rel
    // in the third case.
    fs::current_path(make_dir("work"));

    // In the first case "other" is searched first, its corvprobe is a different file, and the
    // search goes on to "bin". In the third, a missing folder and an empty entry are passed over
    // before "rel" matches. The expected folder is the one holding the symlink, not the one
    // holding the binary it points to.
    struct Case {
        std::string path; // PATH
        const char* argv0;
        fs::path folder;
    } cases[] = {
        {(root_ / "other").string() + ":" + (root_ / "bin").string(), "corvprobe", root_ / "bin"},
        {(root_ / "bin").string() + ":" + (root_ / "other").string(), "corvprobe", root_ / "bin"},
        {"/nowhere-7c1e::rel", "corvprobe", root_ / "work/rel"},
        // Not this program, or not on PATH: the working folder, as before.
        {(root_ / "other").string(), "corvprobe", root_ / "work"},
        {(root_ / "bin").string(), "game", root_ / "work"},
        {"", "corvprobe", root_ / "work"},
        // A name with a folder part is not looked up.
        {(root_ / "bin").string(), "./corvprobe", root_ / "work"},
    };
    for (const Case& c : cases) {
        setenv("PATH", c.path.c_str(), 1);
        EXPECT_EQ(exe_dir_from_argv(c.argv0), c.folder) << c.path << " " << c.argv0;
        // The side-car path must follow the same folder choice, or settings would be read from one
        // place and the program located in another.
        EXPECT_EQ(sidecar_cfg_path(c.argv0, "bios.cfg"), c.folder / "bios.cfg") << c.path << " " << c.argv0;
    }
}

TEST_F(HostLaunchPaths, upward_search_finds_the_nearest_folder_and_stops_at_the_root)
{
    // The file sits three levels above the starting folder, so the search has to climb from c
    // through b and a before it matches at root_.
    write_file(root_ / "tools/prepare_disc.py", "");
    fs::path deep = make_dir("a/b/c");
    write_file(deep / "exe", "");

    EXPECT_EQ(find_upward(deep, "tools/prepare_disc.py"), root_);
    // A file as start searches from its folder.
    EXPECT_EQ(find_upward(deep / "exe", "tools/prepare_disc.py"), root_);
    // Dangling links count: any file type is enough.
    fs::create_symlink(root_ / "nowhere", root_ / "a/marker");
    // The nearest match wins: c and b have no marker, a has one, and the search ends there without
    // needing the link's target.
    EXPECT_EQ(find_upward(deep, "marker"), root_ / "a");
    // A search without a match climbs past root_ through the real parent folders up to /, so the
    // name has to be one that no machine is likely to have. The result is then an empty path.
    EXPECT_TRUE(find_upward(deep, "no-such-file-anywhere-8f3a").empty());
}

TEST_F(HostLaunchPaths, runtime_paths_resolve_beside_and_above_the_executable)
{
    fs::path exe_dir = make_dir("install/bin");
    std::string argv0 = (exe_dir / "corvalith").string();
    write_file(exe_dir / "bios/SCPH1001.BIN", "x");
    write_file(root_ / "install/assets/boxart.tga", "x");
    // The working folder holds neither file, so the first two matches can come only from the
    // executable's folder or one above it.
    fs::current_path(make_dir("elsewhere"));

    EXPECT_EQ(resolve_existing_runtime_path("bios/SCPH1001.BIN", argv0.c_str()), exe_dir / "bios/SCPH1001.BIN");
    // The executable is in install/bin and the picture in install/assets, so this one is found one
    // level up.
    EXPECT_EQ(resolve_existing_runtime_path("assets/boxart.tga", argv0.c_str()), root_ / "install/assets/boxart.tga");
    EXPECT_TRUE(resolve_existing_runtime_path("", argv0.c_str()).empty());
    // An absolute path that does not exist gives an empty result, as an empty name and an unknown
    // relative name do.
    EXPECT_TRUE(resolve_existing_runtime_path("/absolute/missing.bin", argv0.c_str()).empty());
    EXPECT_TRUE(resolve_existing_runtime_path("missing-7d2c.bin", argv0.c_str()).empty());

    write_file(root_ / "elsewhere/local.bin", "x");
    // The working folder is searched too: local.bin is neither beside the executable nor in a
    // folder above it.
    EXPECT_EQ(resolve_existing_runtime_path("local.bin", argv0.c_str()), root_ / "elsewhere/local.bin");
}

TEST_F(HostLaunchPaths, a_cue_sheet_launches_its_image_file_when_one_exists)
{
    struct Case {
        const char* chosen;
        const char* existing; // besides the chosen file
        const char* expected;
    };
    // The first two cases pair a sheet and an image whose extensions differ in letter case, which
    // matters on a case-sensitive file system: Disc.CUE must find Disc.bin, and Disc.cue must find
    // Disc.BIN. Without an image, or for a file that is not a sheet, the chosen path stays.
    const Case cases[] = {
        {"one/Disc.CUE", "one/Disc.bin", "one/Disc.bin"},
        {"two/Disc.cue", "two/Disc.BIN", "two/Disc.BIN"},
        {"three/Disc.CUE", nullptr, "three/Disc.CUE"},
        {"four/disc.iso", nullptr, "four/disc.iso"},
    };
    for (const Case& c : cases) {
        // The sheet's text names no image, so a match can come only from the sheet's own file name
        // with another extension.
        write_file(root_ / c.chosen, "FILE");
        if (c.existing) write_file(root_ / c.existing, "data");
    }
    // The chosen paths are passed relative and the expected ones start with root_, so the result
    // must also have become absolute.
    fs::current_path(root_);
    for (const Case& c : cases)
        EXPECT_EQ(normalize_disc_path_for_launch(c.chosen), root_ / c.expected) << c.chosen;
}

TEST_F(HostLaunchPaths, side_car_keeps_only_the_first_line_without_line_ends)
{
    fs::path exe_dir = make_dir("exe");
    std::string argv0 = (exe_dir / "corvalith").string();
    struct Case {
        std::string content;
        std::string read;
    };
    // The last case needs the explicit length 16, which is 15 path characters plus the NUL; built
    // from a plain C string, both values would stop at 15 and the case would test nothing.
    const Case cases[] = {
        {"/games/bios.bin\r\n", "/games/bios.bin"},
        {"/games/bios.bin \nsecond line\n", "/games/bios.bin "}, // trailing blank is part of the path
        {"/no/newline", "/no/newline"},
        {"", ""},
        {"\n", ""},
        {std::string("/games/bios.bin\0", 16), std::string("/games/bios.bin\0", 16)}, // a NUL is no line end
    };
    for (const Case& c : cases) {
        write_file(exe_dir / "bios.cfg", c.content);
        EXPECT_EQ(read_cached_path(argv0.c_str(), "bios.cfg"), c.read);
    }
    // A missing side-car reads the same as an empty one, so a caller cannot tell the two apart by
    // the result.
    fs::remove(exe_dir / "bios.cfg");
    EXPECT_EQ(read_cached_path(argv0.c_str(), "bios.cfg"), "");
}

TEST_F(HostLaunchPaths, side_car_writer_replaces_the_file_whole_and_leaves_no_temporary)
{
    fs::path exe_dir = make_dir("exe");
    std::string argv0 = (exe_dir / "corvalith").string();
    // The old content is longer than the new, so an overwrite that did not cut the file would
    // leave part of it behind.
    write_file(exe_dir / "disc.cfg", "/old/disc.bin\nstale second line\n");

    write_cached_path(argv0.c_str(), "disc.cfg", "/new/Disc One.bin");
    EXPECT_EQ(read_file(exe_dir / "disc.cfg"), "/new/Disc One.bin\n");
    EXPECT_EQ(read_cached_path(argv0.c_str(), "disc.cfg"), "/new/Disc One.bin");

    write_cached_path(argv0.c_str(), "disc.cfg", "");
    // An empty path is stored as a lone line end, which reads back as an empty path; the file
    // itself is kept.
    EXPECT_EQ(read_file(exe_dir / "disc.cfg"), "\n");

    // Only disc.cfg may be in the folder after two writes, so the count must be exactly 1.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(exe_dir)) ++entries;
    EXPECT_EQ(entries, 1) << "a temporary file was left beside disc.cfg";

    // A path with a line break would read back cut: it is refused, said, and
    // the old file stays.
    const std::string said = host_test::stderr_of(
        [&] { write_cached_path(argv0.c_str(), "disc.cfg", "/discs/two\nlines.cue"); });
    // The whole message is compared, so it must name the side-car file and be the only thing
    // printed.
    EXPECT_EQ(said, "corvalith: not writing " + (exe_dir / "disc.cfg").string() +
                        ": the path to remember contains a line break\n");
    // The lone line end is what the previous successful write left, which shows that the refusal
    // came before the file was touched.
    EXPECT_EQ(read_file(exe_dir / "disc.cfg"), "\n");
}

TEST_F(HostLaunchPaths, a_folder_that_forbids_a_temporary_file_gets_the_side_car_in_place_or_a_report)
{
    // The folder takes no new files; one side-car may be written, the other not.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    fs::path exe_dir = make_dir("locked");
    write_file(exe_dir / "disc.cfg", "/old/disc.cue\n");
    write_file(exe_dir / "bios.cfg", "/old/bios.bin\n");
    // When the tests run as root the child is another user and could not write a file owned by
    // root; handing over disc.cfg alone makes it the one side-car that can be written in place.
    host_test::give_to_child(exe_dir / "disc.cfg");
    fs::permissions(exe_dir / "bios.cfg", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Without write permission on the folder no temporary file can be created or renamed there,
    // but an existing file can still be opened for writing if its own mode allows it.
    fs::permissions(exe_dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const std::string argv0 = (exe_dir / "corvalith").string();
    // run_in_child opens this file before it drops root, so the child can report here even though
    // it may not create files in root_ itself.
    const fs::path err = root_ / "child.stderr";
    // The child's exit status says only that both calls returned. What they did is judged below
    // from the files and from the captured standard error.
    EXPECT_TRUE(host_test::run_in_child(err, [&] {
        write_cached_path(argv0.c_str(), "disc.cfg", "/new/disc.cue");
        write_cached_path(argv0.c_str(), "bios.cfg", "/new/bios.bin");
        return true;
    }));
    EXPECT_EQ(read_file(exe_dir / "disc.cfg"), "/new/disc.cue\n");
    EXPECT_EQ(read_file(exe_dir / "bios.cfg"), "/old/bios.bin\n");
    const std::string said = read_file(err).value_or("");
    // Position 0 means the output begins with the program's prefix. The checks after it want
    // bios.cfg named as the failure and disc.cfg not mentioned, since a write in place that worked
    // is silent.
    EXPECT_EQ(said.rfind("corvalith: ", 0), 0u) << said;
    EXPECT_NE(said.find((exe_dir / "bios.cfg").string() + ": "), std::string::npos) << said;
    EXPECT_NE(said.find("; the old side-car file stays\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("disc.cfg"), std::string::npos) << said;
    // Write permission has to come back before TearDown, because an ordinary user cannot delete
    // entries from a read-only folder and the sandbox would stay on disk.
    fs::permissions(exe_dir, fs::perms::owner_all);
}

TEST_F(HostLaunchPaths, a_side_car_that_is_a_fifo_or_device_reads_as_empty_at_once)
{
    fs::path exe_dir = make_dir("exe");
    const std::string argv0 = (exe_dir / "corvalith").string();
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    ASSERT_EQ(mkfifo((exe_dir / "bios.cfg").c_str(), 0600), 0);
    // This device delivers bytes without end and never a line break, so a reader looking for the
    // end of the first line would not stop.
    fs::create_symlink("/dev/zero", exe_dir / "disc.cfg");
    // One megabyte without a line break: the reader has to stop by its own limit, and the result
    // is the first 4096 characters.
    write_file(exe_dir / "rom.cfg", std::string(1 << 20, 'x'));
    const fs::path err = root_ / "child.stderr";
    EXPECT_TRUE(host_test::run_in_child(err, [&] {
        // If a read hangs, SIGALRM ends the child after five seconds. run_in_child then sees no
        // normal exit and returns false, so the test fails instead of blocking the suite.
        alarm(5);
        return read_cached_path(argv0.c_str(), "bios.cfg").empty() && read_cached_path(argv0.c_str(), "disc.cfg").empty();
    }));
    // A regular file is read only as far as a path can reach.
    EXPECT_EQ(read_cached_path(argv0.c_str(), "rom.cfg"), std::string(4096, 'x'));
}

// ---- disc and card checks over a scripted disc identity ----

HostDiscIdentity s_identity;
// Holds the arguments of the latest scripted_identify call only. That function fills it with a
// positional brace list, so the order of the members must match the order there.
struct IdentifyCall {
    std::string path;
    std::string serial;
    uint32_t crc = 0;
    bool check_crc = false;
    bool compute_crc = false;
    bool netplay = false;
} s_call;
// The start value tells a callback that never ran apart from one that was called with an empty
// fingerprint.
std::string s_lobby_fp = "unset";

HostDiscIdentity scripted_identify(const std::string& path, const std::string& serial, uint32_t crc, bool check_crc,
                                   bool compute_crc, bool netplay)
{
    s_call = {path, serial, crc, check_crc, compute_crc, netplay};
    // Works on a copy so that the identity set by the test survives repeated calls. The two
    // request flags are then derived from the arguments: an empty serial means that no id check
    // was asked for.
    HostDiscIdentity identity = s_identity;
    identity.id_check_requested = !serial.empty();
    identity.crc_check_requested = check_crc;
    return identity;
}

void record_lobby_fp(const char* fp)
{
    s_lobby_fp = fp;
}

// The baseline disc passes every check. Tests start from it and spoil single fields, so a changed
// verdict can be traced to that field.
HostDiscIdentity readable_disc()
{
    HostDiscIdentity identity;
    identity.opened = true;
    identity.iso_header = true;
    identity.expected_id_found = true;
    identity.boot_serial = "SLUS-90501";
    identity.region = "NTSC-U";
    identity.track_count = 2;
    identity.toc_fingerprint = std::string(64, 'A');
    return identity;
}

// The sandbox puts the launch-check services back after every test.
class HostDiscChecks : public HostSandbox {
protected:
    void SetUp() override
    {
        // The base SetUp must come first: it resets the launch-check services and empties the
        // expected serial, and would undo the assignments below if it ran after them.
        HostSandbox::SetUp();
        s_identity = readable_disc();
        s_lobby_fp = "unset";
        g_launch_check_services.identify_disc = scripted_identify;
        g_launch_check_services.set_lobby_disc_fp = record_lobby_fp;
        std::strcpy(g_lnch_expected_serial, "SLUS-90501");
    }
};

TEST_F(HostDiscChecks, verdict_reflects_open_header_id_crc_and_netplay_checks)
{
    struct Case {
        const char* name;
        void (*change)(HostDiscIdentity&);
        bool has_crc;
        bool netplay;
        int verdict;
    };
    // Verdict 3 goes to a disc that cannot be read or lacks the id, 2 to one that is readable but
    // fails the CRC or netplay check, and 1 to the rest. A CRC that was wanted but not computed
    // still gives 1, since there was nothing to compare, and a netplay refusal counts only when
    // netplay is available.
    const Case cases[] = {
        {"clean", [](HostDiscIdentity&) {}, false, false, 1},
        {"not opened", [](HostDiscIdentity& d) { d.opened = false; }, false, false, 3},
        {"no header", [](HostDiscIdentity& d) { d.iso_header = false; }, false, false, 3},
        {"id missing", [](HostDiscIdentity& d) { d.expected_id_found = false; }, false, false, 3},
        {"crc mismatch", [](HostDiscIdentity& d) { d.crc_computed = true; }, true, false, 2},
        {"crc match", [](HostDiscIdentity& d) { d.crc_computed = d.crc_matched = true; }, true, false, 1},
        {"crc not computed", [](HostDiscIdentity&) {}, true, false, 1},
        {"netplay refused", [](HostDiscIdentity& d) { d.netplay_ok = false; }, false, true, 2},
        {"netplay refused, no netplay", [](HostDiscIdentity& d) { d.netplay_ok = false; }, false, false, 1},
    };
    for (const Case& c : cases) {
        // Starts each round from the baseline again; otherwise the spoiled fields of earlier cases
        // would add up and hide which one set the verdict.
        s_identity = readable_disc();
        c.change(s_identity);
        g_lnch_has_crc = c.has_crc;
        g_lnch_expected_crc = 0x1234ABCDu;
        g_lnch_netplay_available = c.netplay;
        OrbelLauncherCDiscVerify record;
        // The fill pattern makes a verdict that was never written stand out, where an
        // uninitialised record might hold a plausible number by chance.
        std::memset(&record, 0x5A, sizeof(record));
        // The return value 1 says that the record was filled in, not that the disc passed: cases
        // with verdict 3 return it too.
        ASSERT_EQ(ae_disc_verify("/discs/Skarnholt.cue", &record), 1) << c.name;
        EXPECT_EQ(record.verdict, c.verdict) << c.name;
        EXPECT_EQ(s_call.check_crc, c.has_crc) << c.name;
        // Both CRC flags follow g_lnch_has_crc, so the reader is not asked to compute a checksum
        // when there is no expected value to compare it with.
        EXPECT_EQ(s_call.compute_crc, c.has_crc) << c.name;
        EXPECT_EQ(s_call.netplay, c.netplay) << c.name;
        EXPECT_EQ(s_call.serial, "SLUS-90501");
    }
}

TEST_F(HostDiscChecks, a_failed_check_puts_its_reason_in_the_record_with_or_without_netplay)
{
    struct Case {
        const char* name;
        void (*change)(HostDiscIdentity&);
        bool netplay;
        const char* message;
    };
    // A message from the reader is passed on unchanged. In the "id missing" case the reader gives
    // none, so the text is composed around the expected serial that SetUp stored.
    const Case cases[] = {
        {"not opened", [](HostDiscIdentity& d) { d.opened = false, d.message = "Could not open the image."; }, false,
         "Could not open the image."},
        {"not opened, netplay", [](HostDiscIdentity& d) { d.opened = false, d.message = "Could not open the image."; },
         true, "Could not open the image."},
        {"no header", [](HostDiscIdentity& d) { d.iso_header = false, d.message = "No ISO9660 header."; }, false,
         "No ISO9660 header."},
        {"id missing", [](HostDiscIdentity& d) { d.expected_id_found = false; }, false,
         "The disc header is readable, but it does not contain the expected game ID SLUS-90501 in the early disc "
         "metadata."},
        {"clean, netplay message", [](HostDiscIdentity& d) { d.netplay_message = "TOC ok"; }, true, "TOC ok"},
        {"clean", [](HostDiscIdentity&) {}, false, ""},
    };
    for (const Case& c : cases) {
        s_identity = readable_disc();
        c.change(s_identity);
        g_lnch_netplay_available = c.netplay;
        OrbelLauncherCDiscVerify record;
        ASSERT_EQ(ae_disc_verify("/discs/a.bin", &record), 1) << c.name;
        EXPECT_STREQ(record.message, c.message) << c.name;
    }
}

TEST_F(HostDiscChecks, without_netplay_the_record_is_netplay_ok_and_the_session_fingerprint_is_cleared)
{
    // Stands for a disc checked earlier. If it were not cleared, the session would go on carrying
    // the fingerprint of a disc that is no longer the chosen one.
    std::strcpy(g_session_disc_fp, "stale");
    s_identity.boot_serial.clear(); // falls back to the expected serial
    OrbelLauncherCDiscVerify record;
    ASSERT_EQ(ae_disc_verify("/discs/a.bin", &record), 1);
    EXPECT_STREQ(record.serial, "SLUS-90501");
    EXPECT_STREQ(record.region, "NTSC-U");
    EXPECT_EQ(record.iso_ok, 1);
    EXPECT_EQ(record.netplay_ok, 1);
    // The scripted disc has 2 tracks and a fingerprint, yet the record shows 0 and an empty
    // string: both are handed on only when netplay is available.
    EXPECT_EQ(record.tracks, 0);
    EXPECT_STREQ(record.fingerprint, "");
    EXPECT_STREQ(record.message, "");
    EXPECT_STREQ(g_session_disc_fp, "");
    // Still the start value, so the lobby callback was not called at all, not even with an empty
    // string.
    EXPECT_EQ(s_lobby_fp, "unset");
}

TEST_F(HostDiscChecks, with_netplay_the_fingerprint_reaches_the_record_session_and_lobby)
{
    g_lnch_netplay_available = true;
    // This and the next two values are too long for the record on purpose. The message is cut from
    // 300 to 159 characters, the serial from 21 to 15 and the region from 11 to 7, and each must
    // still end in a NUL for strlen to give these lengths.
    s_identity.netplay_message = std::string(300, 'm');
    s_identity.boot_serial = "SLUS-90501-EXTRA-LONG";
    s_identity.region = "NTSC-U-LONG";
    OrbelLauncherCDiscVerify record;
    ASSERT_EQ(ae_disc_verify("/discs/a.bin", &record), 1);
    EXPECT_EQ(record.tracks, 2);
    EXPECT_EQ(std::string(record.fingerprint), std::string(64, 'A'));
    EXPECT_EQ(std::strlen(record.message), 159u);
    EXPECT_EQ(std::strlen(record.serial), 15u);
    EXPECT_EQ(std::strlen(record.region), 7u);
    EXPECT_EQ(std::string(g_session_disc_fp), std::string(64, 'A'));
    EXPECT_EQ(s_lobby_fp, std::string(64, 'a')); // the lobby gets lower case

    // A malformed fingerprint must reach the lobby as an empty string, replacing the good one sent
    // by the first check, instead of being passed on or leaving the old value in force.
    s_identity.toc_fingerprint = "not-a-fingerprint";
    ASSERT_EQ(ae_disc_verify("/discs/a.bin", &record), 1);
    EXPECT_EQ(s_lobby_fp, "");
}

TEST_F(HostDiscChecks, callbacks_refuse_missing_arguments_without_touching_the_record)
{
    OrbelLauncherCDiscVerify disc;
    std::memset(&disc, 0x5A, sizeof(disc));
    EXPECT_EQ(ae_disc_verify(nullptr, &disc), 0);
    EXPECT_EQ(ae_disc_verify("", &disc), 0);
    EXPECT_EQ(ae_disc_verify("/x", nullptr), 0);
    // Four untouched 0x5A bytes read as one int, so the refused calls wrote nothing to the
    // verdict.
    EXPECT_EQ(disc.verdict, 0x5A5A5A5A);

    OrbelLauncherCMemcard card;
    std::memset(&card, 0x5A, sizeof(card));
    OrbelLauncherCMemcard untouched;
    // Copies the raw bytes, padding included, so that memcmp below can compare the complete
    // records.
    std::memcpy(&untouched, &card, sizeof(card));
    EXPECT_EQ(ae_memcard_inspect(nullptr, &card), 0);
    EXPECT_EQ(ae_memcard_inspect("", &card), 0);
    EXPECT_EQ(ae_memcard_inspect("/x", nullptr), 0);
    EXPECT_EQ(std::memcmp(&card, &untouched, sizeof(card)), 0);
}

TEST_F(HostDiscChecks, launch_check_names_the_missing_game_id_in_upper_case)
{
    // The flag stays false to the end of the test. The last call, with an empty serial, therefore
    // passes only because no id check was requested.
    s_identity.expected_id_found = false;
    // The id goes in as lower case and must appear in upper case in the error text.
    DiscImageCheck check = validate_disc_image("/discs/a.bin", "slus-90501");
    EXPECT_TRUE(check.opened);
    EXPECT_TRUE(check.iso_header);
    EXPECT_FALSE(check.id_ok);
    EXPECT_EQ(check.error,
              "The disc header is readable, but it does not contain the expected game ID SLUS-90501 in the early "
              "disc metadata.");
    // This check asks for the id alone; the CRC and netplay checks belong to ae_disc_verify.
    EXPECT_FALSE(s_call.check_crc);
    EXPECT_FALSE(s_call.netplay);

    // A reader error is reported as it stands.
    s_identity.message = "Could not open or decode the CHD disc image.";
    EXPECT_EQ(validate_disc_image("/discs/a.chd", "SLUS-90501").error, s_identity.message);

    // Without an expected id the id counts as found.
    EXPECT_TRUE(validate_disc_image("/discs/a.bin", "").id_ok);
}

TEST_F(HostDiscChecks, without_a_disc_reader_every_disc_fails_verification)
{
    // A null reader must be handled before it is called. The call still returns 1 with a filled
    // record, and the verdict is the one for an unreadable disc.
    g_launch_check_services.identify_disc = nullptr;
    OrbelLauncherCDiscVerify record;
    ASSERT_EQ(ae_disc_verify("/discs/a.bin", &record), 1);
    EXPECT_EQ(record.verdict, 3);
}

TEST_F(HostDiscChecks, the_disc_reader_is_wired_in_by_default)
{
    // SetUp has put the scripted reader in place, so the services saved at program start are
    // restored to test the real one.
    g_launch_check_services = host_test::kLaunchServicesAtStart;
    ASSERT_NE(g_launch_check_services.identify_disc, nullptr);
    const fs::path not_a_disc = root_ / "notes.bin";
    std::ofstream(not_a_disc) << "not a disc image";
    DiscImageCheck check = validate_disc_image(not_a_disc.string(), "SLUS-90501");
    EXPECT_FALSE(check.iso_header);
    EXPECT_FALSE(check.error.empty());

    OrbelLauncherCDiscVerify record;
    ASSERT_EQ(ae_disc_verify(not_a_disc.string().c_str(), &record), 1);
    EXPECT_EQ(record.verdict, 3);
}

TEST_F(HostDiscChecks, the_card_port_summarises_cards_by_default)
{
    g_launch_check_services = host_test::kLaunchServicesAtStart;
    // A raw card image is 131072 bytes, that is 1024 frames of 128 bytes. Frame 0 starts with the
    // letters MC, and directory frame n describes block n, so its first byte lies at offset 128 *
    // n.
    std::string image(131072, '\0');
    image[0] = 'M';
    image[1] = 'C';
    image[128 * 1] = 0x51; // directory frames 1 and 3: blocks in use
    image[128 * 3] = 0x52;
    image[128 * 2] = static_cast<char>(0xA0); // a free frame
    const fs::path card = root_ / "cards/used.mcd";
    host_test::write_file(card, image);
    OrbelLauncherCMemcard record;
    ASSERT_EQ(ae_memcard_inspect(card.string().c_str(), &record), 1);
    EXPECT_EQ(record.formatted, 1);
    EXPECT_EQ(record.blocks_used, 2);
    // The array counts from 0 and the directory frames from 1: frame 1 sets entry 0, the free
    // frame 2 leaves entry 1 at 0, and frame 3 sets entry 2.
    EXPECT_EQ(record.block_used[0], 1);
    EXPECT_EQ(record.block_used[1], 0);
    EXPECT_EQ(record.block_used[2], 1);

    // The record still holds the values of the good card, so the zeros also show that a missing
    // file overwrites them.
    ASSERT_EQ(ae_memcard_inspect((root_ / "cards/missing.mcd").string().c_str(), &record), 1);
    EXPECT_EQ(record.formatted, 0);
    EXPECT_EQ(record.blocks_used, 0);

    // The same card in files of a size the card loader refuses.
    for (size_t size : {131073u, 134976u, 262144u}) {
        SCOPED_TRACE(size);
        // Only zeros are appended, so the first 131072 bytes remain the valid card from above and
        // the size alone can be the reason for refusal.
        std::string longer = image;
        longer.resize(size, '\0');
        const fs::path file = root_ / ("cards/" + std::to_string(size) + ".mcd");
        host_test::write_file(file, longer);
        std::memset(&record, 0x77, sizeof record);
        ASSERT_EQ(ae_memcard_inspect(file.string().c_str(), &record), 1);
        OrbelLauncherCMemcard zero{};
        EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0) << "not formatted, no blocks in use";
    }
}

// Returns 0 for every path and leaves out untouched for an unknown one, so the zeros expected for
// such a card must come from the caller's side.
int scripted_card(const char* path, HostMemcardSummary* out)
{
    if (std::strcmp(path, "/cards/used.mcd") == 0) {
        out->formatted = 1;
        out->used_blocks = 2;
        out->used[0] = out->used[1] = 1;
    }
    return 0;
}

TEST_F(HostDiscChecks, memory_card_summary_is_copied_and_a_missing_card_gives_zeros)
{
    g_launch_check_services.memcard_summary = scripted_card;
    OrbelLauncherCMemcard card;
    std::memset(&card, 0x77, sizeof(card));
    ASSERT_EQ(ae_memcard_inspect("/cards/used.mcd", &card), 1);
    EXPECT_EQ(card.formatted, 1);
    EXPECT_EQ(card.blocks_used, 2);
    EXPECT_EQ(card.block_used[0], 1);
    EXPECT_EQ(card.block_used[1], 1);
    // The script never sets this entry, so the 0 shows that unused blocks are written as well and
    // do not keep the 0x77 fill.
    EXPECT_EQ(card.block_used[14], 0);

    // Filled again so that the all-zero result cannot be left over from anything but this call.
    std::memset(&card, 0x77, sizeof(card));
    ASSERT_EQ(ae_memcard_inspect("/cards/unformatted.mcd", &card), 1);
    OrbelLauncherCMemcard zero{};
    EXPECT_EQ(std::memcmp(&card, &zero, sizeof(card)), 0);
}

} // namespace
