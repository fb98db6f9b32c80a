// The setup host executable in a temporary tree: it is reached through a
// link in the tree, so the tree is "the executable's folder" (settings.toml,
// game.toml, mods and side-car files all land there) while HOME and the XDG
// folders point into the sandbox. Without the launcher every run ends as the
// setup host does, with status 1; with the launcher (on the test command's X
// server, driven by a script) a closed window ends with status 0.
#include <gtest/gtest.h>

#include "tests/host/mod_packages.h"
#include "tests/host/startup_sandbox.h"

namespace {

using host_test::ProgramRun;
using host_test::read_file;
using host_test::StartupSandbox;
using host_test::write_file;
namespace fs = std::filesystem;

// CORVALITH_BINARY_DIR has to arrive from the build as a quoted string, because the path is made
// by joining adjacent literals at compile time.
constexpr const char* kSetupHost = CORVALITH_BINARY_DIR "/host/corvalith";
// Tests that compare standard error from its first byte start with this line, so anything the
// program printed before it would fail them.
constexpr const char* kEntered = "corvalith: main() entered\n";
// This line marks how far a run got: where it is expected, start-up reached the BIOS step; where
// its absence is checked, the run ended earlier.
constexpr const char* kNoBios = host_test::kNoBiosLine;

// Each run() starts a new process, so nothing in memory passes from one run to the next. Files do:
// what a test or a run leaves in the tree is still there for the next run of the same test, and
// several tests build on that.
class StartupProcess : public StartupSandbox {
protected:
    void SetUp() override
    {
        StartupSandbox::SetUp();
        // The base has to be set up first, since it makes exe_dir_. The link cannot be called
        // plain "corvalith", because the base already wrote an empty file of that name and
        // creating a link over an existing path throws.
        fs::create_symlink(kSetupHost, exe_dir_ / "corvalith-link");
        link_ = exe_dir_ / "corvalith-link";
    }

    // Puts the link in front of the arguments as argv[0] and starts the program in root_/work, not
    // in the executable's folder, so a relative path that turns up beside the executable was
    // resolved on purpose. A caller's env replaces the default list as a whole: a test that passes
    // its own and still wants no launcher must repeat PSX_NO_LAUNCHER.
    ProgramRun run(std::vector<std::string> args, std::vector<std::string> env = {"PSX_NO_LAUNCHER=1"})
    {
        args.insert(args.begin(), link_.string());
        // The counter gives every run of a test its own path: run0, then run1.
        return host_test::run_program(link_, args, root_ / "work", env, root_ / ("run" + std::to_string(runs_++)));
    }

    fs::path link_;
    int runs_ = 0;
};

// Position of each needle in text, in order; npos for one that is missing or
// out of order.
bool in_order(const std::string& text, const std::vector<std::string>& needles)
{
    // The search goes on behind the end of the last match, so needles may not overlap and a
    // repeated needle must occur twice. With "abc" and {"ab", "bc"}, "ab" matches at 0, the search
    // resumes at 2, and "bc" is no longer found: the result is false.
    size_t at = 0;
    for (const std::string& needle : needles) {
        at = text.find(needle, at);
        if (at == std::string::npos) return false;
        at += needle.size();
    }
    // Other text between the needles is allowed, and an empty list holds for any text. The result
    // does not tell which needle failed, so callers print the whole text.
    return true;
}

TEST_F(StartupProcess, without_a_game_configuration_the_built_in_defaults_run_through_every_step)
{
    const ProgramRun r = run({}, {"PSX_NO_LAUNCHER=0", "PSX_LAUNCHER_BOOT_TIMING=1"});
    EXPECT_EQ(r.status, 1);
    // The boot marks go to standard error between the first and the last line.
    EXPECT_TRUE(in_order(r.err, {kEntered, "host:main_enter", "host:crash_handlers", "host:game_config_done",
                                 "host:pre_overlay_worker", kNoBios}))
        << r.err;
    // in_order would accept output after its last needle; comparing the tail makes this line the
    // very end of standard error.
    EXPECT_EQ(r.err.substr(r.err.size() - std::strlen(kNoBios)), kNoBios);
    // Runs that take the launcher path print this mark even when no display is found, so its
    // absence shows that the path was not entered at all.
    EXPECT_EQ(r.err.find("host:before_sdl_init"), std::string::npos) << "PSX_NO_LAUNCHER=0 still skips the launcher";
    // These three phrases appear on standard output once a game.toml, its options and a capture
    // path are given, as the configured run further down requires; here none may show.
    EXPECT_EQ(r.out.find("loaded game config"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("game options"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("overlay capture"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(exe_dir_ / "settings.toml")) << "nothing is written on the direct path";
}

TEST_F(StartupProcess, a_game_configuration_that_fails_to_load_ends_the_run)
{
    // A key without a value is a TOML syntax error, so the file fails in the parser before any key
    // can be judged.
    write_file(exe_dir_ / "game.toml", "[game]\nname = \n");
    ProgramRun r = run({});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 can match only at index 0, which makes this a "starts with" test. The
    // reason after the last colon is left open.
    EXPECT_EQ(r.err.rfind(std::string(kEntered) + "corvalith: failed to load --game " +
                              (exe_dir_ / "game.toml").string() + ": ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.err.find(kNoBios), std::string::npos);

    // The project's translation tables load with the configuration: a table
    // file that is not made of tables fails it the same way.
    write_file(exe_dir_ / "game.toml", host_test::kMinimalGameToml);
    write_file(exe_dir_ / "translations/text.toml", "entry = [1, 2]\n");
    r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(std::string(kEntered) + "corvalith: failed to load --game " +
                              (exe_dir_ / "game.toml").string() + ": ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.err.find(kNoBios), std::string::npos);
    // If the broken table stayed, the next run could fail because of it and say nothing about
    // other.toml.
    fs::remove_all(exe_dir_ / "translations");

    // This file parses, but its [game] table is empty, and that alone is refused. It lies beside
    // the executable and not in the working folder, so the full path in the message shows where
    // --game was looked up.
    write_file(exe_dir_ / "other.toml", "[game]\n");
    r = run({"--game", "other.toml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("corvalith: failed to load --game " + (exe_dir_ / "other.toml").string() + ": "),
              std::string::npos)
        << "a relative --game is found beside the executable: " << r.err;
}

TEST_F(StartupProcess, a_game_folder_given_to_game_is_refused_with_what_to_give_instead)
{
    make_dir("games/skarnholt");
    const std::string folder = (root_ / "games/skarnholt").string();
    ProgramRun r = run({"--game", folder});
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so the run must stop here without reaching the BIOS
    // line.
    EXPECT_EQ(r.err, std::string(kEntered) + "corvalith: failed to load --game " + folder +
                         ": game.toml was not found there (--game names a folder)\n");

    // Now the folder does hold a game.toml, yet it is still refused: the message names the file to
    // pass and the program does not open it by itself.
    write_file(root_ / "games/skarnholt/game.toml", host_test::kMinimalGameToml);
    r = run({"--game", folder});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(kEntered) + "corvalith: failed to load --game " + folder +
                         ": --game names a folder; give its game.toml: " + folder + "/game.toml\n");
}

TEST_F(StartupProcess, a_game_configuration_is_taken_in_with_its_options_and_overlay_worker)
{
    // Both block addresses name the same RAM location on the PlayStation, once with and once
    // without the segment bit; the log line checked below still counts 2 entries.
    write_file(exe_dir_ / "game.toml", std::string(host_test::kMinimalGameToml) +
                                           "\n[runtime]\noverlay_cache = true\noverlay_native_block = [\"80012340\", "
                                           "\"00012340\"]\n");
    write_file(exe_dir_ / "game_options.toml", "[[option]]\nname = \"speed\"\naddr = \"800A0000\"\nsize = 1\nmax = 3\n\n"
                                               "[[option]]\nname = \"music\"\naddr = \"800A0002\"\nsize = 2\n");
    write_file(exe_dir_ / "translations/text.toml", "[[entry]]\nsrc_hex = \"9100\"\nen = \"Never\"\n");
    // "state" and "caps/c.json" are relative on purpose: the expected paths lie under exe_dir_
    // although the process works in root_/work.
    const ProgramRun r = run({"--memcard-dir", "state"},
                             {"PSX_NO_LAUNCHER=1", "PSX_OVERLAY_CAPTURES=caps/c.json", "PSX_IDLE_SKIP=1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(in_order(r.err, {kEntered, "[xlate] loaded 1 entries + 0 glyph-labels + 0 vram-patches + 0 "
                                           "msg-inplace from 1 file(s) in " +
                                               (exe_dir_ / "translations").string() + " (lang=en apply=on)\n",
                                 kNoBios}))
        << r.err;
    // The file takes its name from the game's ID and lands in the folder given with --memcard-dir.
    // The line is searched on its own, so its place among the others is not fixed.
    EXPECT_NE(r.out.find("corvalith: game options persistence armed (2 field(s)) -> " +
                         (exe_dir_ / "state/SLUS_905.01.options").string() + "\n"),
              std::string::npos)
        << r.out;
    // The order matters here: the environment switch is reported before the game configuration,
    // and the state folder after it.
    EXPECT_TRUE(in_order(r.out, {"corvalith: idle_skip enabled (environment override)\n",
                                 "corvalith: loaded game config " + (exe_dir_ / "game.toml").string() +
                                     " (Skarnholt, SLUS_905.01)\n",
                                 "corvalith: CLI writable-state directory = " + (exe_dir_ / "state").string() + "\n"}))
        << r.out;
    EXPECT_NE(r.out.find("corvalith: additive overlay capture store = " + (exe_dir_ / "caps/c.json").string()),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("corvalith: overlay native blocklist seeded with 2 entries\n"), std::string::npos) << r.out;
    // The test does not make this folder, so the run must have created it.
    EXPECT_TRUE(fs::is_directory(exe_dir_ / "state"));
}

TEST_F(StartupProcess, a_settings_file_with_a_syntax_error_is_moved_aside_and_replaced_by_the_next)
{
    const std::string settings = (exe_dir_ / "settings.toml").string();
    // The second round meets the .bad file left by the first. Finding the second text in it
    // afterwards shows that an older preserved copy is overwritten.
    for (const char* broken : {"[video\nrenderer = 1\n", "second = = broken\n"}) {
        write_file(settings, broken);
        const ProgramRun r = run({});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(std::string(kEntered) +
                                  "Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it "
                                  "were ignored this run (renderer, BIOS/disc paths, everything).\n\nThe broken file "
                                  "was preserved as:\n" +
                                  settings + ".bad\n\nFix the syntax error and restore the file, or set your options "
                                  "again from the launcher (a fresh settings.toml will be written).\n",
                              0),
                  0u)
            << r.err;
        EXPECT_FALSE(fs::exists(settings));
        EXPECT_EQ(read_file(settings + ".bad"), broken);
    }
}

TEST_F(StartupProcess, a_state_folder_that_cannot_be_made_ends_the_run)
{
    // A path below a regular file cannot be created whatever the user's rights are, so this fails
    // for root as well.
    write_file(root_ / "plain-file", "");
    const std::string wanted = (root_ / "plain-file/cards").string();
    const ProgramRun r = run({"--memcard-dir", wanted});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(std::string(kEntered) + "corvalith: cannot create --memcard-dir " + wanted + ": ", 0), 0u)
        << r.err;
    EXPECT_EQ(r.err.find(kNoBios), std::string::npos);
}

TEST_F(StartupProcess, without_the_launcher_the_run_asks_to_finish_the_setup_and_ends_without_a_bios)
{
    ProgramRun r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(kEntered) + host_test::kSetupHostMessage + kNoBios);

    // A BIOS that exists is reported on instead; the run still ends.
    write_file(exe_dir_ / "bios/scph1001.bin", std::string(524288, '\0'));
    // The relative path is found beside the executable, as with --game. The mismatch takes the
    // place of the setup message, but the run still ends on the BIOS line.
    r = run({"--bios", "bios/scph1001.bin"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(in_order(r.err, {kEntered, "BIOS Mismatch: That BIOS (524288 bytes, ", kNoBios})) << r.err;
    EXPECT_EQ(r.err.find("Setup host"), std::string::npos) << r.err;

    // Selected mods that cannot be committed end the run before the BIOS.
    host_test::select_missing_version(exe_dir_ / "mods");
    // The exact comparison below leaves room for neither the setup message nor the BIOS line, so
    // the run stops at the mods.
    r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(kEntered) +
                         "corvalith: cannot launch with selected mods: selected package/version is not installed: hud\n");
}

TEST_F(StartupProcess, a_broken_mods_folder_is_reported_and_the_run_goes_on)
{
    // A file stands where a folder is expected. Unlike a selected package that is missing, this
    // does not stop the run, which still gets to the BIOS line.
    write_file(exe_dir_ / "mods/packages", "not a folder");
    const ProgramRun r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(in_order(r.err, {kEntered, "corvalith: mods unavailable: ", kNoBios})) << r.err;
}

TEST_F(StartupProcess, without_a_display_the_launcher_is_skipped_rather_than_drawn_nowhere)
{
    // The list leaves out PSX_NO_LAUNCHER, so the launcher is wanted and its absence is due to the
    // empty display variables. Should a window open after all, the script would close it and the
    // status would be 0 instead of 1.
    const ProgramRun r = run({}, {"DISPLAY=", "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=", "PSX_LAUNCHER_BOOT_TIMING=1",
                                  "LNG_SCRIPT=wait:2;quit"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(in_order(r.err, {"host:before_sdl_init", kNoBios})) << r.err;
    // With the mark before SDL's start present and the one after it missing, the launcher was
    // given up between the two.
    EXPECT_EQ(r.err.find("host:after_sdl_init"), std::string::npos) << r.err;
}

TEST_F(StartupProcess, the_launcher_window_opens_and_closing_it_ends_with_status_zero)
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "DISPLAY is not set: this test needs an X server (scripts/test.sh starts one)";
    // The graphics drivers SDL loads for the window and unloads when the host
    // quits it keep allocations the leak checker can no longer attribute to
    // any library; the runs above without a window still check the host's own.
    const ProgramRun r = run({}, {"LNG_SCRIPT=wait:2;quit", "PSX_LAUNCHER_BOOT_TIMING=1", "LSAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(in_order(r.err, {"host:before_sdl_init", "host:after_sdl_init", "host:setup_checks_done",
                                 "host:before_run_window", "host:after_run_window"}))
        << r.out << r.err;
    EXPECT_NE(r.out.find("corvalith: launcher closed; exiting.\n"), std::string::npos) << r.out;
    // Closing the window ends the run before the BIOS step, so no missing BIOS is reported.
    EXPECT_EQ(r.err.find(kNoBios), std::string::npos);
}

} // namespace
