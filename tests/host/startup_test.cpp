// The setup host's start-up run in-process: the command line as a pure
// function, the launch decision, and the intake of game.toml, settings.toml
// and the environment into the runtime's globals and the start-up choices.
#include <gtest/gtest.h>

#include "runtime/core/interp/interp_links.h"
#include "runtime/gpu/gpu_front_links.h"
#include "runtime/gpu/gte.h"
#include "tests/host/startup_sandbox.h"

namespace {

using host_test::game_toml;
using host_test::printed_by;
using host_test::StartupSandbox;
using host_test::write_file;
namespace fs = std::filesystem;

// Parses as main would, with a program name in front, because the parser expects argv[0]. The
// netplay values start from the built-in defaults and not from the environment. The argument
// strings die when this returns, so nothing in the result may point into them.
HostCommandLine parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "corvalith");
    std::vector<const char*> argv;
    // The pointers are taken after the insert, which may move the strings, and through a
    // reference, so that they point into args and not into a loop copy.
    for (const std::string& a : args) argv.push_back(a.c_str());
    return host_parse_command_line(static_cast<int>(argv.size()), argv.data(), host_netplay_defaults());
}

// The complete warning with its newline, since the tests compare the list of warnings as whole
// strings.
std::string second_positional(const std::string& arg)
{
    return "corvalith: ignoring unexpected positional argument after BIOS selection: " + arg + "\n";
}

TEST(HostCommandLineParse, each_option_takes_a_value_only_when_one_follows)
{
    // The renderer is -1 where none was chosen. An unknown name leaves an earlier choice alone, so
    // "vulkan" followed by "metal" stays 2. A value is taken whatever it looks like:
    // "--window-title --bios" makes "--bios" the title and the BIOS keeps its default. In the
    // --debug-port row the 9 must be used up as a value, or it would become the BIOS instead of
    // x.bin. A second positional argument earns a warning, while --bios replaces an earlier
    // positional one silently.
    struct Case {
        std::vector<std::string> args;
        std::string bios;
        bool bios_from_cli;
        int renderer;
        std::vector<std::string> warnings;
    } cases[] = {
        {{"--bios"}, "bios/SCPH1001.BIN", false, -1, {}},
        {{"--renderer", "metal"}, "bios/SCPH1001.BIN", false, -1, {}},
        {{"--renderer", "vulkan", "--renderer", "metal"}, "bios/SCPH1001.BIN", false, 2, {}},
        {{"--renderer", "software"}, "bios/SCPH1001.BIN", false, 0, {}},
        {{"--renderer"}, "bios/SCPH1001.BIN", false, -1, {}},
        {{"a.bin", "b.bin", "c.bin"}, "a.bin", true, -1, {second_positional("b.bin"), second_positional("c.bin")}},
        {{"--bios", "x.bin", "y.bin"}, "x.bin", true, -1, {second_positional("y.bin")}},
        {{"a.bin", "--bios", "b.bin"}, "b.bin", true, -1, {}},
        {{"--debug-port", "9", "x.bin", "-v", "--nonsense"}, "x.bin", true, -1, {}},
        {{"--memcard-dir"}, "bios/SCPH1001.BIN", false, -1, {}},
        {{"--window-title", "--bios"}, "bios/SCPH1001.BIN", false, -1, {}},
    };
    for (const Case& c : cases) {
        const HostCommandLine cli = parse(c.args);
        // The printed arguments name the row in a failure, as all rows share the same checks.
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(cli.bios, c.bios) << what;
        EXPECT_EQ(cli.bios_from_cli, c.bios_from_cli) << what;
        EXPECT_EQ(cli.renderer, c.renderer) << what;
        EXPECT_EQ(cli.warnings, c.warnings) << what;
    }

    // --launcher and --headless contradict each other, yet the parser records both;
    // host_launcher_wanted settles which one wins. --headless shows up here as no_launcher.
    const HostCommandLine full = parse({"--game", "g.toml", "--disc", "d.cue", "--memcard-dir", "cards",
                                        "--window-title", "T", "--launcher", "--headless"});
    EXPECT_TRUE(full.has_game && full.game == "g.toml");
    EXPECT_TRUE(full.has_disc && full.disc == "d.cue");
    EXPECT_TRUE(full.has_memcard_dir && full.memcard_dir == "cards");
    EXPECT_TRUE(full.has_window_title && full.window_title == "T");
    EXPECT_TRUE(full.force_launcher);
    EXPECT_TRUE(full.no_launcher);
    EXPECT_FALSE(parse({"--game"}).has_game);
}

TEST(HostCommandLineParse, netplay_options_turn_netplay_on_and_fill_their_field)
{
    // The defaults are pinned first because the parser starts from this record: fields that no
    // option names keep these values.
    const NetplayConfig defaults = host_netplay_defaults();
    EXPECT_EQ(defaults.enabled, 0);
    EXPECT_EQ(defaults.slots, 2);
    EXPECT_EQ(defaults.input_player, -1);
    EXPECT_EQ(defaults.input_delay, 2);
    EXPECT_EQ(defaults.prediction, 4);
    EXPECT_EQ(defaults.session_id, 1u);
    EXPECT_STREQ(defaults.bind, "0.0.0.0:7777");
    EXPECT_STREQ(defaults.peer, "");

    EXPECT_EQ(parse({"--netplay"}).net.enabled, 1);
    // At 70 characters this is longer than the peer field takes; the first 63 are kept and the
    // rest is dropped without an error.
    const std::string long_peer(70, 'p');
    // The session number is the largest unsigned 32-bit value, which a signed 32-bit conversion
    // could not hold.
    const HostCommandLine cli = parse({"--net-slot", "1", "--net-input-player", "0", "--net-delay", "5",
                                       "--net-session-id", "4294967295", "--net-bind", "127.0.0.1:9000",
                                       "--net-peer", long_peer});
    // --netplay was not given: a --net option with its value is enough to turn netplay on.
    EXPECT_EQ(cli.net.enabled, 1);
    EXPECT_EQ(cli.net.slot, 1);
    EXPECT_EQ(cli.net.input_player, 0);
    EXPECT_EQ(cli.net.input_delay, 5);
    EXPECT_EQ(cli.net.session_id, 4294967295u);
    EXPECT_STREQ(cli.net.bind, "127.0.0.1:9000");
    EXPECT_EQ(std::string(cli.net.peer), long_peer.substr(0, 63));
    EXPECT_EQ(parse({"--net-slot"}).net.enabled, 0) << "an option without its value is ignored";
}

TEST(HostLaunchDecision, only_the_launcher_switch_beats_the_ways_to_skip_it)
{
    // The two variables are read differently. PSX_NO_LAUNCHER counts by being set, so "0" and ""
    // skip the launcher too, while PSX_HEADLESS counts by its value, so "0" and "" leave the
    // launcher on and "1" or "yes" skip it. The last row sets every way to skip at once, and
    // --launcher still wins.
    struct Case {
        std::vector<std::string> args;
        const char* psx_no_launcher; // null: unset
        const char* psx_headless;
        bool skip_launcher;
        bool launcher;
    } cases[] = {
        {{}, nullptr, nullptr, false, true},
        {{}, "0", nullptr, false, false},
        {{}, "", nullptr, false, false},
        {{}, nullptr, "0", false, true},
        {{}, nullptr, "", false, true},
        {{}, nullptr, "1", false, false},
        {{}, nullptr, "yes", false, false},
        {{"--headless"}, nullptr, nullptr, false, false},
        {{"--no-launcher"}, nullptr, nullptr, false, false},
        {{}, nullptr, nullptr, true, false},
        {{"--launcher", "--headless"}, "1", "1", true, true},
    };
    for (const Case& c : cases) {
        const HostCommandLine cli = parse(c.args);
        // The first variable is reduced to whether it is set, and the second goes through
        // host_headless_requested, which looks at its text.
        const bool launcher = host_launcher_wanted(cli, c.psx_no_launcher != nullptr,
                                                   host_headless_requested(c.psx_headless), c.skip_launcher);
        EXPECT_EQ(launcher, c.launcher) << testing::PrintToString(c.args) << " PSX_NO_LAUNCHER="
                                        << (c.psx_no_launcher ? c.psx_no_launcher : "(unset)") << " PSX_HEADLESS="
                                        << (c.psx_headless ? c.psx_headless : "(unset)");
    }
}

// Gives the tests below their own suite name on top of the sandbox. They run in one process and
// write the runtime's real globals, so they depend on the sandbox to reset these around each test.
// The usual order is that of a start: startup() parses the arguments, take_game() takes in
// game.toml, and host_take_user_settings() then applies settings.toml and the environment.
class Startup : public StartupSandbox {};

TEST_F(Startup, the_command_line_wins_over_the_netplay_environment)
{
    // The sandbox unsets these switches before each test, so the values here are the only ones in
    // play.
    setenv("PSX_NET_SLOT", "3", 1);
    setenv("PSX_NET_DELAY", "7", 1);
    setenv("PSX_NET_MODE", "rb", 1);
    setenv("PSX_NET_BIND", "", 1);
    // The layers go on in order of rising weight: defaults, then environment, then the command
    // line, which starts from what the first two gave. The slot goes from 3 to 1, while the delay
    // of 7 survives because no option names it.
    NetplayConfig net = host_netplay_defaults();
    psx_netplay_apply_env(&net);
    EXPECT_EQ(net.enabled, 0) << "only PSX_NETPLAY turns netplay on";
    EXPECT_EQ(net.slot, 3);
    EXPECT_EQ(net.mode, 1);
    EXPECT_STREQ(net.bind, "0.0.0.0:7777") << "an empty value is ignored";
    const char* argv[] = {"corvalith", "--net-slot", "1"};
    const HostCommandLine cli = host_parse_command_line(3, argv, net);
    EXPECT_EQ(cli.net.slot, 1);
    EXPECT_EQ(cli.net.input_delay, 7);
    // The environment left netplay off; the --net-slot option turned it on.
    EXPECT_EQ(cli.net.enabled, 1);
}

TEST_F(Startup, the_game_text_sets_the_overlay_region_unless_the_environment_raises_it)
{
    const std::string game = host_test::kMinimalGameToml;
    // The result is the larger of the game's text end, 0x11000, and the environment's value
    // without its segment bit. 0xFFFF lies below the text end and changes nothing; 0x80030000
    // counts as 0x30000.
    struct Case {
        const char* floor_env; // null: unset
        uint32_t floor;
    } cases[] = {{nullptr, 0x11000u}, {"0x20000", 0x20000u}, {"0xFFFF", 0x11000u}, {"0x80030000", 0x30000u}};
    for (const Case& c : cases) {
        if (c.floor_env)
            setenv("PSX_OVERLAY_REGION_FLOOR", c.floor_env, 1);
        else
            unsetenv("PSX_OVERLAY_REGION_FLOOR");
        // The floor is not reset between rounds. After 0x20000 the third round expects 0x11000
        // again, so the intake has to set the value anew and not merely raise it.
        HostStartup s = startup();
        const host_test::Printed p = printed_by([&] { take_game(s, game); });
        EXPECT_EQ(g_overlay_region_floor, c.floor) << (c.floor_env ? c.floor_env : "(unset)");
        char line[128];
        // The line gives the final floor in five hex digits, so it reads "game text end" even when
        // the environment supplied the number.
        std::snprintf(line, sizeof line, "corvalith: overlay_region_floor = 0x%05X (game text end)", c.floor);
        EXPECT_NE(p.out.find(line), std::string::npos) << p.out;
        EXPECT_NE(p.out.find("corvalith: loaded game config " + (exe_dir_ / "game.toml").string() +
                             " (Skarnholt, SLUS_905.01)\n"),
                  std::string::npos)
            << p.out;
    }
    EXPECT_EQ(s_picker_game_name, "Skarnholt");
}

TEST_F(Startup, settings_ask_for_vulkan_only_where_the_game_offers_it)
{
    // Written once and left in place: both rounds read the same request, and only the game's offer
    // differs.
    write_file(exe_dir_ / "settings.toml", "[video]\nrenderer = \"vulkan\"\n");
    for (bool offer : {false, true}) {
        HostStartup s = startup();
        std::string game = host_test::kMinimalGameToml;
        if (offer) game += "\n[video]\noffer_vulkan = true\n";
        // The game goes first, because whether Vulkan is offered must be known by the time the
        // settings are read.
        printed_by([&] { take_game(s, game); });
        const host_test::Printed p = printed_by([&] { host_take_user_settings(s); });
        // 2 is Vulkan and 1 is OpenGL, the fallback when the game does not offer the requested
        // renderer.
        EXPECT_EQ(g_video_renderer, offer ? 2 : 1);
        // Comparing the two truth values demands the message in the round without the offer and
        // forbids it in the other.
        EXPECT_EQ(p.out.find("corvalith: settings requested Vulkan, but this game does not offer Vulkan in the "
                             "launcher; using OpenGL.\n") != std::string::npos,
                  !offer)
            << p.out;
    }
}

TEST_F(Startup, a_disc_or_bios_named_on_the_command_line_that_is_not_there_is_told_to_the_launcher)
{
    write_file(root_ / "discs/Game One.cue", "FILE \"Game One.bin\" BINARY\n");
    write_file(root_ / "discs/Game One.bin", "");
    write_file(root_ / "discs/SCPH1001.BIN", "");
    // A disc remembered from an earlier run. It exists, so the rows without --disc can fall back
    // on it.
    write_file(exe_dir_ / "disc.cfg", (root_ / "discs/Game One.bin").string() + "\n");
    // Relative names in the rows are meant from here: "Game One.cue" exists in this folder, and
    // the missing "-gone.bin" is reported with this folder in front. The leading dash does not
    // stop it from being taken as the value.
    fs::current_path(root_ / "discs");
    struct Case {
        std::vector<std::string> args;
        std::string notice; // "" none
    } cases[] = {
        {{"--disc", "Game One.cue"}, ""},
        {{"--disc", "/media/usb/Game Two.cue"}, "The game file given with --disc is not there: /media/usb/Game Two.cue."},
        {{"--disc", "-gone.bin"},
         "The game file given with --disc is not there: " + (root_ / "discs/-gone.bin").string() + "."},
        {{"--bios", "SCPH1001.BIN"}, ""},
        {{"/media/usb/SCPH1001.BIN"}, "The BIOS given on the command line is not there: /media/usb/SCPH1001.BIN."},
    };
    for (const Case& c : cases) {
        HostStartup s = startup(c.args);
        printed_by([&] { host_take_user_settings(s); });
        // An empty notice in the row stands for an empty list, so an unexpected extra notice fails
        // as well.
        EXPECT_EQ(s.notices, c.notice.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.notice})
            << c.args.back();
        // Naming a disc rules out the remembered one even if the named file is missing; the
        // launcher is told instead of another game being picked quietly.
        EXPECT_EQ(s.disc_remembered, c.args[0] != "--disc") << c.args.back();
    }
}

// The lobby writes its server address and player name to the path the
// start-up hands it: one cut to the field would name another file.
TEST_F(Startup, a_settings_path_longer_than_the_lobby_field_is_not_handed_over_cut)
{
    // The lobby field must hold the folder plus "/settings.toml", 14 bytes more: 1014 bytes still
    // fit and 1064 do not.
    struct Case {
        size_t folder_bytes; // the executable folder's length, about
        bool handed_over;
    } cases[] = {{200, true}, {1000, true}, {1050, false}, {3000, false}};
    for (const Case& c : cases) {
        // The length is built from several names, as a single one may not exceed 255 bytes on the
        // usual Linux file systems. The folders are not created, since only the length of the text
        // counts.
        fs::path folder = root_;
        while (folder.string().size() + 201 < c.folder_bytes) folder /= std::string(200, 'd');
        // Fills up to the exact length, with one byte for the separator. If root_ has 30 bytes and
        // 1000 are wanted, four names of 200 with their separators give 834, and 165 letters
        // complete it.
        folder /= std::string(c.folder_bytes - folder.string().size() - 1, 'e');
        ASSERT_EQ(folder.string().size(), c.folder_bytes);
        HostStartup s = startup();
        s.exe_dir = folder;
        const std::string expected = (folder / "settings.toml").string();
        // Filling the whole field with 'x' removes what an earlier round left, terminator
        // included, so the checks below pass only if the call wrote the field itself.
        std::fill(std::begin(g_lnch_settings_path), std::end(g_lnch_settings_path), 'x');
        printed_by([&] { host_take_user_settings(s); });
        if (c.handed_over) {
            EXPECT_EQ(g_lnch_settings_path, expected) << c.folder_bytes;
            EXPECT_TRUE(s.notices.empty()) << c.folder_bytes;
        } else {
            // The field must be emptied and not just left alone, and the user gets one notice
            // about it.
            EXPECT_STREQ(g_lnch_settings_path, "") << c.folder_bytes;
            // This has to be an ASSERT, because the next line reads element 0.
            ASSERT_EQ(s.notices.size(), 1u) << c.folder_bytes;
            EXPECT_NE(s.notices[0].find("folder path is too long"), std::string::npos) << s.notices[0];
        }
    }
}

TEST_F(Startup, the_chosen_renderer_points_the_gpu_at_its_backend)
{
    struct Case {
        int renderer;
        bool taken;
        const GPUBackend* backend;
    } cases[] = {{0, true, &SW_BACKEND}, {1, true, &GL_BACKEND}, {2, true, &VK_BACKEND},
                 {3, false, &GL_BACKEND}, {-1, false, &GL_BACKEND}};
    for (const Case& c : cases) {
        // Each round starts from the OpenGL backend, so for the refused numbers 3 and -1 the
        // expected pointer means "unchanged".
        g_b = &GL_BACKEND;
        EXPECT_EQ(host_select_renderer(c.renderer), c.taken) << c.renderer;
        EXPECT_EQ(g_b, c.backend) << c.renderer;
    }
}

TEST_F(Startup, pad_hotkeys_outside_the_known_codes_become_the_defaults)
{
    // The rows probe both sides of each edge. 0 to 26 and 100 to 111 are kept, and so is 1001,
    // while 27, 99, 112, 1000 and -1 give way to the default passed in.
    struct Case {
        int value;
        int kept;
    } cases[] = {{0, 0}, {1, 1}, {26, 26}, {27, kDefaultRewindPad}, {99, kDefaultRewindPad}, {100, 100},
                 {111, 111}, {112, kDefaultRewindPad}, {1000, kDefaultRewindPad}, {1001, 1001}, {-1, kDefaultRewindPad}};
    for (const Case& c : cases) EXPECT_EQ(host_pad_hotkey(c.value, kDefaultRewindPad), c.kept) << c.value;

    // The same rule, seen through settings.toml: each of the two hotkeys must fall back to its own
    // default, not to a shared one.
    write_file(exe_dir_ / "settings.toml", "[hotkeys]\nrewind_pad = 27\nsave_state_menu_pad = 112\n");
    HostStartup s = startup();
    host_take_user_settings(s);
    EXPECT_EQ(g_hotkey_pad_rewind, kDefaultRewindPad);
    EXPECT_EQ(g_hotkey_pad_save_state_menu, kDefaultSaveStateMenuPad);
    // The second intake uses the same record and has to replace the defaults set by the first. A 0
    // is a valid choice here and must not be mistaken for a missing value.
    write_file(exe_dir_ / "settings.toml", "[hotkeys]\nrewind_pad = 0\nsave_state_menu_pad = 1001\n");
    host_take_user_settings(s);
    EXPECT_EQ(g_hotkey_pad_rewind, 0);
    EXPECT_EQ(g_hotkey_pad_save_state_menu, 1001);
}

TEST_F(Startup, a_game_that_locks_both_pads_digital_forces_them_over_the_settings)
{
    const std::string game = std::string(host_test::kMinimalGameToml) +
                             "\n[controller]\nlock_mode = true\np1_mode = \"digital\"\np2_mode = \"digital\"\n";
    // The settings ask for the opposite of the lock on every point, so each value checked below
    // can only come from the lock.
    write_file(exe_dir_ / "settings.toml",
               "[controller]\np1_mode = \"analog\"\np2_mode = \"analog\"\nmultitap_analog = true\n");
    HostStartup s = startup();
    printed_by([&] { take_game(s, game); });
    host_take_user_settings(s);
    EXPECT_EQ(g_force_digital_pads, 1);
    EXPECT_EQ(s.pad_mode[0], 2);
    EXPECT_EQ(s.pad_mode[1], 2);
    // The lock also drops the multitap setting, and it has to be off in all three places: the
    // start-up record, the serial port's switch and the value the launcher shows.
    EXPECT_FALSE(s.multitap_analog);
    EXPECT_EQ(sio_multitap_analog_hack, 0);
    EXPECT_EQ(g_lnch_multitap_analog, 0);

    // Unlocked, the settings' modes win.
    HostStartup unlocked = startup();
    // settings.toml is still the one from above. Without lock_mode, the game's digital mode is
    // just a default, and the analog setting replaces it: 1 here against 2 under the lock.
    printed_by([&] { take_game(unlocked, std::string(host_test::kMinimalGameToml) + "\n[controller]\np1_mode = \"digital\"\n"); });
    host_take_user_settings(unlocked);
    EXPECT_EQ(g_force_digital_pads, 0);
    EXPECT_EQ(unlocked.pad_mode[0], 1);
}

TEST_F(Startup, frame_interpolation_is_mod_owned_but_the_environment_may_set_a_high_rate)
{
    write_file(exe_dir_ / "settings.toml",
               "[video]\nframe_interpolation = true\nframe_interpolation_fps = 120\naspect_ratio = \"16:9\"\n");
    HostStartup s = startup();
    const host_test::Printed p = printed_by([&] { host_take_user_settings(s); });
    EXPECT_EQ(g_frame_interpolation, 0);
    EXPECT_EQ(g_frame_interpolation_fps, 0);
    EXPECT_NE(p.out.find("corvalith: Frame interpolation is mod-owned for this title; ignoring the legacy Settings "
                         "value\n"),
              std::string::npos);
    EXPECT_NE(p.out.find("corvalith: widescreen is mod-owned on PSX; clamping display aspect 16:9 -> 4:3\n"),
              std::string::npos);
    // Multiplying crosswise checks the ratio and not the two numbers, so 8:6 would pass as 4:3.
    EXPECT_EQ(g_video_aspect_num * 3, g_video_aspect_den * 4);

    // A row with -1 marks a rate that is refused. 90 is the lowest high rate accepted, 0 is taken
    // as it is, and text that is not a number counts as 0.
    struct Case {
        const char* fps;
        int taken;
    } cases[] = {{"60", -1}, {"89", -1}, {"0", 0}, {"90", 90}, {"120", 120}, {"abc", 0}};
    // Without the file, the environment is the only source left for both values.
    fs::remove(exe_dir_ / "settings.toml");
    for (const Case& c : cases) {
        setenv("PSX_FRAME_INTERPOLATION_FPS", c.fps, 1);
        setenv("PSX_FRAME_INTERPOLATION", "2", 1);
        g_frame_interpolation_fps = -1; // what a value that is not taken leaves alone
        printed_by([&] { host_take_user_settings(s); });
        // The mod-owned clearing runs first, so a value not taken leaves 0.
        EXPECT_EQ(g_frame_interpolation_fps, c.taken < 0 ? 0 : c.taken) << c.fps;
        EXPECT_EQ(g_frame_interpolation, 1) << "PSX_FRAME_INTERPOLATION is a decimal switch";
    }
}

TEST_F(Startup, the_state_folder_from_the_command_line_is_created_and_replaces_the_card_paths)
{
    // The detour through ".." must be resolved, because paths are compared name by name and
    // "cards/../saves" would not equal "saves".
    HostStartup s = startup({"--memcard-dir", "cards/../saves"});
    // Stands for a card path that another source had already set. The folder from the command line
    // takes over both cards, so it has to be cleared.
    s.card1 = "mine1.mcd";
    const host_test::Printed p = printed_by([&] { EXPECT_TRUE(host_settle_state_dir(s)); });
    EXPECT_EQ(s.state_dir, exe_dir_ / "saves");
    EXPECT_TRUE(fs::is_directory(exe_dir_ / "saves"));
    EXPECT_TRUE(s.card1.empty());
    EXPECT_EQ(p.out, "corvalith: CLI writable-state directory = " + (exe_dir_ / "saves").string() + "\n");

    // A folder cannot be made below a regular file, so this fails whatever the user's rights are.
    // The false result is what tells the caller to end the run.
    write_file(root_ / "blocker", "a file");
    HostStartup blocked = startup({"--memcard-dir", (root_ / "blocker/sub").string()});
    const host_test::Printed q = printed_by([&] { EXPECT_FALSE(host_settle_state_dir(blocked)); });
    EXPECT_EQ(q.err.rfind("corvalith: cannot create --memcard-dir " + (root_ / "blocker/sub").string() + ": ", 0), 0u)
        << q.err;

    // Without the option: settings, then game.toml, then the executable's folder; nothing is created.
    HostStartup plain = startup();
    EXPECT_TRUE(host_settle_state_dir(plain));
    EXPECT_EQ(plain.state_dir, exe_dir_);
    // The record now carries a folder from both sources, the settings and game.toml, and the
    // settings win.
    plain.settings.has_memcard_dir = true;
    plain.settings.memcard_dir = root_ / "from-settings";
    plain.state_dir = root_ / "from-game";
    EXPECT_TRUE(host_settle_state_dir(plain));
    EXPECT_EQ(plain.state_dir, root_ / "from-settings");
    // Only a folder named on the command line is created at this step; one from the settings is
    // just noted.
    EXPECT_FALSE(fs::exists(root_ / "from-settings"));
}

TEST_F(Startup, the_background_streaming_globals_hold_their_defaults_until_game_toml_names_other_values)
{
    // Ties a key of the table to the global it fills. The configured values all differ from one
    // another and from the defaults, so a key wired to the wrong global is noticed.
    struct Global {
        const char* key;
        const uint32_t* value;
        uint32_t fallback;
        uint32_t configured;
    };
    const Global globals[] = {
        {"layer_base", &g_bg2d_layer_base, 0x800971F8u, 0x80123450u},
        {"ring_base", &g_bg2d_ring_base, 0x800A21B8u, 0x80123460u},
        {"map_size_addr", &g_bg2d_map_size_addr, 0x800CD338u, 0x80123470u},
        {"layer_stride_addr", &g_bg2d_layer_stride_addr, 0x8008EC10u, 0x80123480u},
        {"ring_cols", &g_bg2d_ring_cols, 64, 128},
        {"layer_count", &g_bg2d_layer_count, 3, 5},
        {"layer_struct_stride", &g_bg2d_layer_struct_stride, 84, 96},
    };
    // Checks all globals in one go, against either the defaults or the configured values.
    // native_wide is passed separately because it belongs to [widescreen] and not to the table
    // below it.
    const auto expect_values = [&](bool configured, int native_wide, const char* when) {
        for (const Global& g : globals)
            EXPECT_EQ(*g.value, configured ? g.configured : g.fallback) << g.key << " " << when;
        EXPECT_EQ(g_ws_native_wide, native_wide) << when;
    };
    // Relies on the sandbox having reset the runtime's globals, as earlier tests in this process
    // may have changed them.
    expect_values(false, 1, "before any game.toml");

    HostStartup plain = startup();
    // A [widescreen] table without its bg2d part must leave the streaming globals alone, not set
    // them to zero.
    printed_by([&] { take_game(plain, game_toml("", "\n[widescreen]\nfull_2d = true\n")); });
    expect_values(false, 1, "without [widescreen.bg2d]");

    // In TOML a key belongs to the last header before it, so native_wide has to stand above
    // [widescreen.bg2d], and the loop can simply append its keys at the end.
    std::string tables = "\n[widescreen]\nnative_wide = false\n\n[widescreen.bg2d]\n";
    for (const Global& g : globals) {
        char line[80];
        // Addresses are written as quoted hex and counts as plain numbers: layer_base =
        // "80123450", but ring_cols = 128. The top bit tells the two apart.
        if (g.configured >= 0x80000000u)
            std::snprintf(line, sizeof line, "%s = \"%08X\"\n", g.key, g.configured);
        else
            std::snprintf(line, sizeof line, "%s = %u\n", g.key, g.configured);
        tables += line;
    }
    HostStartup s = startup();
    printed_by([&] { take_game(s, game_toml("", tables)); });
    expect_values(true, 0, "with [widescreen.bg2d]");
}

TEST_F(Startup, the_widescreen_tables_fill_the_widescreen_globals_masked_and_cut_to_capacity)
{
    // The record is filled by hand rather than parsed, so the lists can be made longer than the
    // runtime's fixed arrays and each value is known exactly.
    CorvalithV4::GameConfig cfg;
    cfg.ws_sprite_anchor_addr = 0x800A0000u;
    cfg.ws_hud_sprt_squash = true;
    cfg.ws_auto_ui_squash = true;
    cfg.ws_full_2d = true;
    cfg.ws_gte_game_mode = true;
    cfg.ws_precise_nclip = true;
    cfg.ws_clear_reveal = true;
    cfg.ws_cull_auto_screen_x = true;
    cfg.ws_cull_auto_backdrop = true;
    cfg.ws_nw_full_mirror = true;
    cfg.ws_nw_textured_edge_scale = 40;
    // One value above the range and one below it: 300 is expected as 256, and -5 as 0.
    cfg.ws_cull_guard_pixels = 300;
    cfg.ws_cull_activation_guard_pixels = -5;
    cfg.ws_gameplay_state_addr = 0x800C0000u;
    for (uint32_t i = 0; i < 20; ++i) cfg.ws_gameplay_state_values.push_back(i);
    // 70 entries for arrays of 64. The angle sites use the 0xA0000000 segment and the others
    // 0x80000000, so the mask must remove both.
    for (uint32_t i = 0; i < 70; ++i) {
        cfg.ws_signed_x_bound_sites.push_back({0x80010000u + 4 * i, 0x3C010000u + i});
        cfg.ws_cull_angle_sites.push_back({0xA0020000u + 4 * i, 0x24010000u + i});
        cfg.ws_cull_depth_sites.push_back(0x80040000u + 4 * i);
        cfg.ws_cull_keep_sites.push_back({0x80050000u + 4 * i, 0x28410000u, i & 1});
    }
    for (uint32_t i = 0; i < 20; ++i) cfg.ws_backdrop_x_sites.push_back(0x80060000u + 4 * i);
    cfg.ws_cull_screen_w_imms = {320, 321, 322, 323, 324, 325, 326, 327, 328, 329};
    cfg.ws_cull_screen_h_imms = {240};
    for (uint32_t i = 0; i < 40; ++i) cfg.ws_dome_call_sites.push_back(0x80030000u + 8 * i);
    cfg.ws_aspect_cone_sites.push_back({0x80070000u, 0x2A020400u, 900, 4, 5, 6, 7, false});
    cfg.ws_aspect_cone_forward_addr = 0x800D0000u;
    cfg.ws_aspect_cone_queue_capacities = {10, 20, 30};
    // Leftovers from an earlier game. They are set to nonzero values so that the checks for 0
    // below prove the intake clears them.
    ws_angle_calls = 9;
    ws_ui_prepass_count = 3;

    host_take_widescreen(cfg);
    // Addresses lose their segment bits on the way in: 0x800A0000 becomes 0x000A0000.
    EXPECT_EQ(ws_anchor_addr, 0x000A0000u);
    EXPECT_EQ(ws_hud_sprt, 1);
    EXPECT_EQ(ws_auto_ui_squash, 1);
    EXPECT_EQ(ws_ui_prepass_count, 0);
    EXPECT_EQ(ws_ui_prepass_rank, 0xFFFF);
    EXPECT_EQ(ws_full_2d, 1);
    EXPECT_EQ(ws_gte_game_mode_cfg, 1);
    EXPECT_EQ(ws_precise_nclip_cfg, 1);
    EXPECT_EQ(ws_clear_reveal, 1);
    EXPECT_EQ(ws_auto_cull_on_cfg, 1);
    EXPECT_EQ(ws_auto_backdrop_on_cfg, 1);
    EXPECT_EQ(gl::s_wide_fast, 0) << "a full mirror turns the fast wide path off";
    EXPECT_EQ(g_ws_tex_edge_pct, 40);
    EXPECT_EQ(ws_cull_guard_pixels, 256);
    EXPECT_EQ(ws_activation_guard_pixels, 0);
    EXPECT_EQ(ws_gameplay_state_addr, 0x000C0000u);
    ASSERT_EQ(ws_gameplay_state_value_count, 16);
    EXPECT_EQ(ws_gameplay_state_values[15], 15u);
    // The count is asserted before an element is read, here and for the lists below, since a wrong
    // count would make the index meaningless.
    ASSERT_EQ(ws_signed_bound_count, 64);
    // The last entry that fits is number 63: 4 * 63 is 0xFC, which gives 0x000100FC after masking.
    // The expected instruction word beside it is stored unmasked, 0x3C010000 + 63 = 0x3C01003F.
    EXPECT_EQ(ws_signed_bound_addr[63], 0x000100FCu);
    EXPECT_EQ(ws_signed_bound_expected[63], 0x3C01003Fu);
    ASSERT_EQ(ws_angle_n, 64);
    EXPECT_EQ(ws_angle_sites[1].address, 0x00020004u);
    EXPECT_EQ(ws_angle_calls, 0u);
    ASSERT_EQ(ws_explicit_depth_n, 64);
    EXPECT_EQ(ws_explicit_depth_sites[63], 0x000400FCu);
    // The sites were given as depth sites, so the neighbouring bias list has to stay empty.
    EXPECT_EQ(ws_explicit_bias_n, 0);
    ASSERT_EQ(ws_cull_keep_n, 64);
    EXPECT_EQ(ws_cull_keep_sites[1].address, 0x00050004u);
    EXPECT_EQ(ws_cull_keep_sites[1].result, 1u);
    ASSERT_EQ(ws_aspect_cone_n, 1);
    EXPECT_EQ(ws_aspect_cone_sites[0].address, 0x00070000u);
    EXPECT_EQ(ws_aspect_cone_sites[0].cos_threshold, 900);
    // The row's register numbers 4, 5, 6 and 7 are all different, so two registers swapped in the
    // copy would show.
    EXPECT_EQ(ws_aspect_cone_sites[0].z_reg, 6);
    EXPECT_EQ(ws_aspect_cone_sites[0].queue_check, 0);
    // Unlike the site addresses, this one keeps its segment bits.
    EXPECT_EQ(ws_aspect_cone_forward_addr, 0x800D0000u);
    EXPECT_EQ(ws_aspect_cone_queue_capacities[2], 30u);
    EXPECT_EQ(ws_cull_w_n, 8);
    // The list is cut at the end: of the ten widths from 320 up, the eighth is the last one kept.
    EXPECT_EQ(ws_cull_w_imms[7], 327u);
    ASSERT_EQ(ws_cull_h_n, 1);
    EXPECT_EQ(ws_cull_h_imms[0], 240u);
    // Of the 20 sites 15 are kept; the last is number 14, at an offset of 4 * 14 = 0x38.
    ASSERT_EQ(ws_backdrop_site_n, 15);
    EXPECT_EQ(ws_backdrop_sites[14], 0x00060038u);
    ASSERT_EQ(Corvalith::GTE::s_ws_dome_call_sites_n, 32);
    // These sites are 8 bytes apart, and 32 of the 40 fit: 8 * 31 is 0xF8.
    EXPECT_EQ(Corvalith::GTE::s_ws_dome_call_sites[31], 0x000300F8u);

    host_take_widescreen(CorvalithV4::GameConfig{}); // back to what a game without tables gives
    EXPECT_EQ(ws_signed_bound_count, 0);
    EXPECT_EQ(ws_explicit_depth_n, 0);
    EXPECT_EQ(ws_aspect_cone_n, 0);
    EXPECT_EQ(ws_backdrop_site_n, 0);
    // Unlike the site lists, the widths do not end up empty: a game that names none still gets
    // two.
    EXPECT_EQ(ws_cull_w_n, 2);
    EXPECT_EQ(gl::s_wide_fast, 1);
}

} // namespace
