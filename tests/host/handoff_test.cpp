// The launcher hand-off with a scripted launcher in place of the window: the
// records the launcher is lent (with what start-up met that the user must
// read), and what each result does (close ends with status 0, relaunch
// replaces the process, Play writes the user's choices and continues; a
// netplay launch that needs a BIOS this host cannot serve ends with status 1).
#include <gtest/gtest.h>

#include "host/prepare_disc.h"
#include "mods/mod_runtime.h"
#include "net/lobby/lobby.h"
#include "runtime/disc/disc_messages.h"
#include "tests/host/startup_sandbox.h"

#include <csignal>
#include <cstring>

#include <sys/resource.h>

// The game's on-screen note, as the program's state area shows it: this test
// program does not link that area, so the host's weak reference lands here.
std::string g_osd_note;
extern "C" void host_osd_push(const char* text, int) { g_osd_note = text ? text : ""; }

namespace {

using host_test::g_scripted_launcher;
using host_test::printed_by;
using host_test::read_file;
using host_test::StartupSandbox;
using host_test::write_file;
namespace fs = std::filesystem;

// The lobby client is the netplay bridge's; a test that fills it puts it back
// to its start however the test ends.
struct LobbyClientReset {
    LobbyClientReset() { reset(); }
    ~LobbyClientReset() { reset(); }
    static void reset()
    {
        memset(&g_lc, 0, sizeof g_lc);
        lobby_client_reset_keep_identity();
    }
};

class Handoff : public StartupSandbox {
protected:
    // A start-up that has taken in a game configuration and the settings.
    HostStartup ready(const std::string& game_keys = "", std::vector<std::string> args = {})
    {
        HostStartup s = startup(std::move(args));
        printed_by([&] {
            take_game(s, host_test::game_toml(game_keys));
            host_take_user_settings(s);
            host_settle_state_dir(s);
        });
        return s;
    }
};

TEST(HandoffMappers, region_renderer_deadzone_aspect_and_device_tables)
{
    struct Region {
        const char* region;
        const char* id;
        const char* label;
    } regions[] = {
        {"", "slus_905.01", "(USA)"}, {"", "SCUS_123.45", "(USA)"}, {"", "LSP-1", "(USA)"},
        {"", "SLES_1", "(Europe)"}, {"", "sces", "(Europe)"}, {"", "SLPM_8", "(Japan)"},
        {"", "SCPS", "(Japan)"}, {"", "SL", ""}, {"", "", ""}, {"", "ABCD_1", ""}, {"(Korea)", "SLUS_1", "(Korea)"},
    };
    for (const Region& r : regions) EXPECT_EQ(host_region_label(r.region, r.id), r.label) << r.id;

    struct Renderer {
        int renderer;
        bool offer_vulkan;
        bool software_chosen;
        int shown;
    } renderers[] = {
        {2, false, false, 1}, {2, true, false, 2}, {3, true, false, 1}, {-1, false, false, 1},
        {0, false, false, 1}, {0, false, true, 0}, {1, false, false, 1},
    };
    for (const Renderer& r : renderers)
        EXPECT_EQ(host_launcher_renderer(r.renderer, r.offer_vulkan, r.software_chosen), r.shown)
            << r.renderer << " offer=" << r.offer_vulkan << " software=" << r.software_chosen;

    EXPECT_EQ(host_deadzone_percent(3277), 10);
    EXPECT_EQ(host_deadzone_percent(0), 0);
    EXPECT_EQ(host_deadzone_percent(32767), 100);
    EXPECT_EQ(host_aspect_choice(4, 3), 0);
    EXPECT_EQ(host_aspect_choice(16, 9), 1);
    EXPECT_EQ(host_aspect_choice(21, 9), 2);
    EXPECT_EQ(host_aspect_choice(7, 3), 2);

    struct Device {
        const char* text;
        int source;
    } devices[] = {{"", 0}, {" None ", 0}, {"keyboard", 1}, {"KEYBOARD\t", 1}, {"auto", 2}, {"Pad X", 2}};
    for (const Device& d : devices) EXPECT_EQ(CorvalithV4::launcher_source_from_device(d.text), d.source) << d.text;
}

TEST_F(Handoff, a_closed_window_ends_the_run_with_status_zero_and_the_launcher_saw_the_game)
{
    write_file(exe_dir_ / "settings.toml", "[video]\nrenderer = \"vulkan\"\n");
    HostStartup s = ready("players = 2\n");
    g_scripted_launcher.result = kLauncherClosed;
    int status = -1;
    const host_test::Printed p = printed_by([&] { status = host_launcher_handoff(s); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(p.out, "corvalith: launcher closed; exiting.\n");
    ASSERT_EQ(g_scripted_launcher.runs, 1);
    EXPECT_EQ(g_scripted_launcher.title, "Skarnholt - Launcher");
    EXPECT_EQ(g_scripted_launcher.game_title, "Skarnholt");
    EXPECT_EQ(g_scripted_launcher.region, "(USA)");
    const OrbelLauncherCSettings& r = g_scripted_launcher.settings;
    EXPECT_EQ(r.output_kind, 2);
    EXPECT_EQ(r.renderer, 1) << "Vulkan is not offered by this game";
    EXPECT_EQ(r.window_scale, 4);
    EXPECT_EQ(r.deadzone[0], 10);
    EXPECT_EQ(r.input_source[0], 1);
    EXPECT_EQ(r.pad_mode[0], 2) << "the keyboard is a digital pad";
    EXPECT_EQ(r.input_source[1], 0);
    EXPECT_EQ(r.rewind_depth, 50);
    EXPECT_EQ(r.rewind_interval, 15);
    EXPECT_EQ(r.host_shortcut_pad[0], kDefaultRewindPad);
    EXPECT_EQ(r.fmv_filter, 1);
    EXPECT_EQ(std::string(r.memcard_path[0]), (exe_dir_ / "card1.mcd").string());
    const OrbelLauncherCHostConfig& h = g_scripted_launcher.host;
    EXPECT_EQ(h.player_count, 2);
    EXPECT_EQ(h.netplay_available, 1);
    EXPECT_EQ(h.netplay, &g_lnch_netplay_callbacks);
    EXPECT_EQ(h.renderer_count, 2);
    EXPECT_STREQ(h.renderer_labels[1], "OpenGL (Recommended)");
    EXPECT_STREQ(h.media_noun, "Disc");
    EXPECT_EQ(h.verify_bios, ae_bios_verify);
    EXPECT_EQ(h.mod_provider, &CorvalithV4::provider);
    EXPECT_EQ(h.setup_required, 1) << "no disc is known";
    EXPECT_EQ(h.offer_bios, 1) << "the codegen host runs the setup flow";
    EXPECT_EQ(g_scripted_launcher.keybinds_ini, (exe_dir_ / "keybinds.ini").string());
    EXPECT_EQ(std::string(g_oui_keybinds_path), (exe_dir_ / "keybinds.ini").string());
    EXPECT_EQ(g_lobby_max_slots, 2);
    EXPECT_STREQ(g_lnch_expected_serial, "SLUS_905.01");
}

TEST_F(Handoff, a_disc_converter_near_the_executable_is_offered_to_the_launcher)
{
    HostStartup s = ready();
    printed_by([&] { host_launcher_handoff(s); });
    EXPECT_EQ(g_scripted_launcher.host.prepare_disc, nullptr) << "no converter anywhere";

    write_file(root_ / "tools/prepare_disc.py", "", true);
    printed_by([&] { host_launcher_handoff(s); });
    const OrbelLauncherCHostConfig& h = g_scripted_launcher.host;
    EXPECT_EQ(h.prepare_disc, ae_prepare_disc);
    EXPECT_STREQ(h.prepare_label, "Convert 2448-byte dump…");
}

TEST_F(Handoff, play_writes_the_choices_and_runs_openbios_when_no_bios_was_chosen)
{
    write_file(exe_dir_ / "bios.cfg", "/old/bios.bin\n");
    write_file(root_ / "discs/game.cue", "FILE \"game.bin\" BINARY\n");
    write_file(root_ / "discs/game.bin", "");
    HostStartup s = ready();
    g_scripted_launcher.result = kLauncherPlay;
    const std::string picked = (root_ / "discs/game.cue").string();
    g_scripted_launcher.on_run = [&](OrbelLauncherCSettings& r, char* out, size_t size) {
        r.bios_path[0] = '\0';
        r.input_source[1] = 1;
        r.pad_mode[1] = 1;
        r.multitap_analog = 0;
        r.volume = 250;
        r.renderer = 0;
        r.texture_filtering = 1; // the page's "Texture filtering" row: Bilinear
        std::snprintf(out, size, "%s", picked.c_str());
    };
    g_b = &GL_BACKEND;
    int status = 0;
    printed_by([&] { status = host_launcher_handoff(s); });
    EXPECT_EQ(status, -1) << "on to the direct path";
    EXPECT_EQ(g_b, &SW_BACKEND) << "the renderer chosen in the launcher draws the run";
    EXPECT_EQ(read_file(exe_dir_ / "bios.cfg"), "\n");
    EXPECT_EQ(s.bios_path, "bios/openbios.bin");
    EXPECT_FALSE(s.bios_explicit);
    EXPECT_EQ(read_file(exe_dir_ / "disc.cfg"), (root_ / "discs/game.bin").string() + "\n");
    EXPECT_EQ(s.disc_path, (root_ / "discs/game.bin").string());
    EXPECT_EQ(s.device[1], "keyboard");
    EXPECT_EQ(s.pad_mode[1], 2);
    EXPECT_EQ(s_volume, 100);
    EXPECT_FALSE(s.multitap_analog);
    EXPECT_EQ(sio_multitap_analog_hack, 0);

    const CorvalithV4::UserSettings saved = CorvalithV4::load_user_settings(exe_dir_ / "settings.toml");
    EXPECT_FALSE(saved.syntax_error);
    EXPECT_TRUE(saved.has_disc_path);
    EXPECT_EQ(saved.disc_path, root_ / "discs/game.bin");
    EXPECT_FALSE(saved.has_bios_path);
    EXPECT_EQ(saved.device[1], "keyboard");
    EXPECT_TRUE(saved.has_multitap_analog);
    EXPECT_FALSE(saved.multitap_analog);
    EXPECT_FALSE(saved.has_turbo_loads);
    EXPECT_FALSE(saved.has_auto_skip_fmv);
    EXPECT_EQ(saved.texture_filtering, 1) << "the filter picked on the page is remembered";
    EXPECT_EQ(g_video_texfilter, 1) << "and draws the run";
}

TEST_F(Handoff, play_keeps_what_settings_hold_beyond_the_hosts_keys_and_an_earlier_disc)
{
    write_file(exe_dir_ / "settings.toml", "[controller]\np3_device = \"Pad Three\"\n");
    write_file(root_ / "d.bin", "");
    const std::string earlier = (root_ / "d.bin").string();
    write_file(exe_dir_ / "disc.cfg", earlier + "\n");
    HostStartup s = ready();
    g_scripted_launcher.result = kLauncherPlay;
    printed_by([&] { host_launcher_handoff(s); });
    EXPECT_EQ(read_file(exe_dir_ / "disc.cfg"), earlier + "\n") << "no disc chosen, the earlier one stays";
    const CorvalithV4::UserSettings saved = CorvalithV4::load_user_settings(exe_dir_ / "settings.toml");
    EXPECT_EQ(saved.device[2], "Pad Three");
    EXPECT_EQ(saved.disc_path, earlier);
}

// The launcher's record holds a card path of at most 511 bytes: Play must
// not write a longer one from settings.toml back cut, naming another file.
TEST_F(Handoff, play_keeps_a_card_path_longer_than_the_launchers_record)
{
    const fs::path card = root_ / std::string(300, 'd') / (std::string(300, 'c') + ".mcd");
    write_file(exe_dir_ / "settings.toml", "[memcard]\ncard1 = \"" + card.string() + "\"\n");
    HostStartup s = ready();
    g_scripted_launcher.result = kLauncherPlay;
    printed_by([&] { host_launcher_handoff(s); });
    const CorvalithV4::UserSettings saved = CorvalithV4::load_user_settings(exe_dir_ / "settings.toml");
    EXPECT_EQ(saved.card1, card);
    EXPECT_EQ(s.card1, card.string());
}

// The VSync row shows the mode settings.toml holds, and Play remembers the
// one picked there.
TEST_F(Handoff, the_vsync_row_starts_from_settings_and_play_remembers_its_pick)
{
    struct Case {
        const char* file;  // the [video] line, "" none
        int shown;         // the row's mode: 1 on, 2 off, 3 adaptive
        int picked;        // what the user leaves it at
        int saved;         // settings.toml's value: 1 on, 0 immediate, -1 adaptive
    } cases[] = {
        {"", 1, 2, 0},
        {"vsync = \"immediate\"\n", 2, 2, 0},
        {"vsync = \"off\"\n", 2, 3, -1},
        {"vsync = \"adaptive\"\n", 3, 1, 1},
        {"vsync = \"on\"\n", 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(exe_dir_ / "settings.toml", std::string("[video]\n") + c.file);
        HostStartup s = ready();
        g_scripted_launcher = host_test::ScriptedLauncher{};
        g_scripted_launcher.result = kLauncherPlay;
        g_scripted_launcher.on_run = [&](OrbelLauncherCSettings& r, char*, size_t) { r.vsync_mode = c.picked; };
        printed_by([&] { EXPECT_EQ(host_launcher_handoff(s), -1); });
        EXPECT_EQ(g_scripted_launcher.settings.vsync_mode, c.shown);
        const CorvalithV4::UserSettings saved = CorvalithV4::load_user_settings(exe_dir_ / "settings.toml");
        EXPECT_TRUE(saved.has_vsync);
        EXPECT_EQ(saved.vsync, c.saved);
    }
}

// This host shows every game 4:3 (widescreen comes from mods): a display
// aspect the user wrote into settings.toml is not used, the launcher says so,
// and Play keeps the line as the user wrote it.
TEST_F(Handoff, a_hand_written_aspect_is_kept_at_play_and_the_launcher_says_why_it_is_not_used)
{
    struct Case {
        const char* file; // aspect_ratio in [video], "" none
        int num, den;     // saved
        bool told;
    } cases[] = {
        {"3:2", 3, 2, true}, {"16:9", 16, 9, true}, {"32:9", 32, 9, true}, {"4:3", 4, 3, false}, {"", 4, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(exe_dir_ / "settings.toml",
                   c.file[0] ? std::string("[video]\naspect_ratio = \"") + c.file + "\"\n" : std::string());
        HostStartup s = ready();
        g_scripted_launcher = host_test::ScriptedLauncher{};
        g_scripted_launcher.result = kLauncherPlay;
        printed_by([&] { EXPECT_EQ(host_launcher_handoff(s), -1); });
        EXPECT_EQ(g_video_aspect_num, 4) << "the run is 4:3";
        EXPECT_EQ(g_video_aspect_den, 3);
        const CorvalithV4::UserSettings saved = CorvalithV4::load_user_settings(exe_dir_ / "settings.toml");
        EXPECT_EQ(saved.aspect_num, c.num);
        EXPECT_EQ(saved.aspect_den, c.den);
        const std::string told = std::string("settings.toml asks for the display aspect ") + c.file +
                                 ", which is not used: widescreen comes from mods on this console, so the game "
                                 "shows 4:3. The setting is kept.";
        EXPECT_EQ(g_scripted_launcher.startup_notice.find(told) != std::string::npos, c.told)
            << g_scripted_launcher.startup_notice;
    }
}

// Another launcher of the same game saved its settings while this one was
// open: Play writes what the user changed here and keeps what the other
// saved; where both changed a setting, this Play's pick is the later word.
TEST_F(Handoff, play_keeps_what_another_launcher_saved_meanwhile_beside_what_changed_here)
{
    const fs::path settings = exe_dir_ / "settings.toml";
    write_file(settings,
               "[video]\nrenderer = \"software\"\nsupersampling = 2\nwindow_width = 1280\n"
               "[controller]\np3_device = \"Pad Three\"\n[tamberlo_timing]\nmode = \"easy\"\n");
    HostStartup s = ready();
    g_scripted_launcher.result = kLauncherPlay;
    g_scripted_launcher.on_run = [&](OrbelLauncherCSettings& r, char*, size_t) {
        CorvalithV4::UserSettings other = CorvalithV4::load_user_settings(settings);
        other.supersampling = 3;
        other.window_width = 1600;
        other.device[2] = "Pad Four";
        other.timing_mode = "medium";
        other.has_vsync = true;
        other.vsync = -1;
        other.has_aspect_ratio = true; // saved as one setting
        other.aspect_num = 3;
        other.aspect_den = 2;
        ASSERT_TRUE(CorvalithV4::save_user_settings(settings, other));
        r.renderer = 1;        // OpenGL here
        r.window_width = 1920; // both changed it
    };
    printed_by([&] { EXPECT_EQ(host_launcher_handoff(s), -1); });
    const CorvalithV4::UserSettings saved = CorvalithV4::load_user_settings(settings);
    EXPECT_EQ(saved.renderer, 1) << "changed here";
    EXPECT_EQ(saved.window_width, 1920) << "changed in both, this Play last";
    EXPECT_EQ(saved.supersampling, 3) << "changed by the other launcher only";
    EXPECT_EQ(saved.device[2], "Pad Four");
    EXPECT_EQ(saved.timing_mode, "medium");
    EXPECT_EQ(saved.vsync, -1);
    EXPECT_EQ(saved.aspect_num, 3);
    EXPECT_EQ(saved.aspect_den, 2);
    EXPECT_EQ(g_video_scale, 2) << "the run uses what this launcher showed";
    EXPECT_EQ(g_video_renderer, 1);
}

// Play goes on into the game when settings.toml cannot take what was chosen;
// the game's window, where the user now looks, says the choices were not
// kept, and the log has the whole reason.
TEST_F(Handoff, settings_that_play_cannot_save_are_told_on_the_game_screen)
{
    struct Case {
        const char* name;
        bool unreadable_at_start; // else the file cannot grow to its new text
        const char* note;
        const char* logged;
    } cases[] = {
        {"cannot write", false, "settings.toml not saved: File too large", "cannot write"},
        {"unreadable", true, "settings.toml not saved: it could not be read at start", "could not be read at start"},
    };
    const fs::path settings = exe_dir_ / "settings.toml";
    const std::string written = "# " + std::string(16384, 'x') + "\n[video]\nrenderer = \"software\"\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(settings);
        if (c.unreadable_at_start) {
            fs::create_directories(settings); // no file can be read there
        } else {
            // The user's own lines are carried over, so the new text is at
            // least this long; the test runs as any user, so the file size
            // limit is what refuses it.
            write_file(settings, written);
        }
        HostStartup s = ready();
        g_scripted_launcher.result = kLauncherPlay;
        g_osd_note.clear();
        rlimit before{};
        getrlimit(RLIMIT_FSIZE, &before);
        const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before;
        limited.rlim_cur = 8192;
        setrlimit(RLIMIT_FSIZE, &limited);
        const host_test::Printed printed = printed_by([&] { EXPECT_EQ(host_launcher_handoff(s), -1); });
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previous_handler);
        EXPECT_EQ(g_osd_note, c.note);
        EXPECT_NE(printed.err.find(c.logged), std::string::npos) << printed.err;
        EXPECT_EQ(fs::is_directory(settings) ? written : read_file(settings), written) << "what was there stays";
    }
}

TEST_F(Handoff, a_confirmed_first_run_setup_is_kept_when_the_window_is_then_closed)
{
    write_file(exe_dir_ / "settings.toml", "# my own note\n[video]\nrenderer = \"software\"\n");
    write_file(root_ / "discs/game.cue", "FILE \"game.bin\" BINARY\n");
    write_file(root_ / "discs/game.bin", "");
    host_test::forge_crc_file(root_ / "bioses/SCPH1001.BIN", 524288, kValidatedBiosCrc);
    const std::string disc = (root_ / "discs/game.cue").string();
    const std::string bios = (root_ / "bioses/../bioses/SCPH1001.BIN").string();
    const std::string kept_disc = (root_ / "discs/game.bin").string();
    const std::string kept_bios = (root_ / "bioses/SCPH1001.BIN").string();
    HostStartup s = ready();
    g_scripted_launcher.result = kLauncherClosed;
    g_scripted_launcher.on_run = [&](OrbelLauncherCSettings&, char*, size_t) {
        // "Continue to launcher", then the window is closed.
        const OrbelLauncherCHostConfig& h = g_scripted_launcher.host;
        ASSERT_NE(h.confirm_setup, nullptr);
        EXPECT_EQ(h.confirm_setup(h.confirm_setup_ctx, disc.c_str(), bios.c_str()), 1);
    };
    int status = -1;
    printed_by([&] { status = host_launcher_handoff(s); });
    EXPECT_EQ(status, 0);

    const CorvalithV4::UserSettings saved = CorvalithV4::load_user_settings(exe_dir_ / "settings.toml");
    EXPECT_EQ(saved.disc_path, kept_disc);
    EXPECT_EQ(saved.bios_path, kept_bios);
    EXPECT_EQ(saved.renderer, 0) << "only the setup's choices change";
    EXPECT_NE(read_file(exe_dir_ / "settings.toml").value_or("").find("# my own note"), std::string::npos);
    EXPECT_EQ(read_file(exe_dir_ / "disc.cfg"), kept_disc + "\n");
    EXPECT_EQ(read_file(exe_dir_ / "bios.cfg"), kept_bios + "\n");

    // The next start knows both and does not ask again.
    HostStartup next = ready();
    EXPECT_EQ(next.disc_path, kept_disc);
    EXPECT_EQ(next.bios_path, kept_bios);
    EXPECT_TRUE(next.bios_explicit);

    // Confirmed with OpenBIOS after being shown that BIOS: the choice is cleared.
    g_scripted_launcher.on_run = [&](OrbelLauncherCSettings&, char*, size_t) {
        const OrbelLauncherCHostConfig& h = g_scripted_launcher.host;
        EXPECT_EQ(h.confirm_setup(h.confirm_setup_ctx, disc.c_str(), ""), 1);
    };
    printed_by([&] { EXPECT_EQ(host_launcher_handoff(next), 0); });
    EXPECT_STREQ(g_scripted_launcher.settings.bios_path, kept_bios.c_str()) << "the launcher was shown the BIOS";
    EXPECT_FALSE(CorvalithV4::load_user_settings(exe_dir_ / "settings.toml").has_bios_path);
    EXPECT_EQ(read_file(exe_dir_ / "bios.cfg"), "\n");
}

TEST_F(Handoff, a_settings_file_that_cannot_be_read_is_reported_left_in_place_and_not_saved_over)
{
    // Start-up and Play run in a child as an unprivileged user (root reads
    // every file), in a folder it may write, so Play could replace the file.
    fs::permissions(root_, fs::perms(0755));
    const fs::path settings = exe_dir_ / "settings.toml";
    const std::string kept = "[video]\nrenderer = \"software\"\n";
    write_file(settings, kept);
    fs::permissions(settings, fs::perms::none);
    host_test::give_to_child(exe_dir_);
    g_scripted_launcher.result = kLauncherPlay;
    const fs::path err = root_ / "child.stderr";
    EXPECT_TRUE(host_test::run_in_child(err, [&] {
        HostStartup s = startup();
        host_take_user_settings(s);
        host_settle_state_dir(s);
        return host_launcher_handoff(s) == -1;
    })) << read_file(err).value_or("");

    EXPECT_EQ(read_file(settings), kept) << "the user's settings are still there";
    EXPECT_FALSE(fs::exists(settings.string() + ".bad"));
    const std::string said = read_file(err).value_or("");
    EXPECT_NE(said.find("Settings file ignored: settings.toml could not be read, so ALL settings in it were ignored "
                        "this run (renderer, BIOS/disc paths, everything).\n\ncannot open " +
                        settings.string() + ": Permission denied\n\nThe file was left where it is"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("syntax error"), std::string::npos) << said;
    EXPECT_NE(said.find("corvalith: " + settings.string() + " not saved: it could not be read at start"),
              std::string::npos)
        << said;
}

TEST_F(Handoff, a_settings_bios_missing_at_start_is_reported_kept_and_not_used)
{
    // The BIOS lies on a drive that is not plugged in; a retail image near
    // the executable must not take its place either.
    const std::string absent = (root_ / "usb/SCPH1001.BIN").string();
    write_file(exe_dir_ / "settings.toml", "[bios]\npath = \"" + absent + "\"\n");
    host_test::forge_crc_file(exe_dir_ / "bios/SCPH1001.BIN", 524288, kValidatedBiosCrc);
    HostStartup s = startup();
    const host_test::Printed taken = printed_by([&] {
        host_take_user_settings(s);
        host_settle_state_dir(s);
    });
    EXPECT_NE(taken.err.find("corvalith: the BIOS named in settings.toml is missing: " + absent +
                             " (no BIOS is used this run; the path is kept)\n"),
              std::string::npos)
        << taken.err;

    g_scripted_launcher.result = kLauncherPlay;
    printed_by([&] { EXPECT_EQ(host_launcher_handoff(s), -1); });
    EXPECT_STREQ(g_scripted_launcher.settings.bios_path, "") << "the launcher is given no BIOS";
    EXPECT_EQ(read_file(exe_dir_ / "bios.cfg"), "\n") << "no retail image adopted";
    EXPECT_EQ(s.bios_path, "bios/openbios.bin");
    EXPECT_FALSE(s.bios_explicit);
    const CorvalithV4::UserSettings saved = CorvalithV4::load_user_settings(exe_dir_ / "settings.toml");
    EXPECT_TRUE(saved.has_bios_path) << "Play keeps the path the user chose";
    EXPECT_EQ(saved.bios_path, absent);

    // A BIOS picked in the launcher replaces it as before.
    host_test::forge_crc_file(root_ / "picked/SCPH1001.BIN", 524288, kValidatedBiosCrc);
    const std::string picked = (root_ / "picked/SCPH1001.BIN").string();
    HostStartup again = startup();
    printed_by([&] {
        host_take_user_settings(again);
        host_settle_state_dir(again);
    });
    g_scripted_launcher.on_run = [&](OrbelLauncherCSettings& r, char*, size_t) {
        std::snprintf(r.bios_path, sizeof r.bios_path, "%s", picked.c_str());
    };
    printed_by([&] { EXPECT_EQ(host_launcher_handoff(again), -1); });
    EXPECT_EQ(CorvalithV4::load_user_settings(exe_dir_ / "settings.toml").bios_path, picked);
}

// What start-up met that the user must know reaches the launcher's record:
// a settings file that could not be taken in, a remembered game or BIOS that
// is gone. A game remembered in disc.cfg is still offered when settings.toml
// could not give it.
TEST_F(Handoff, start_up_problems_reach_the_launcher_and_disc_cfg_brings_back_the_game)
{
    const fs::path settings = exe_dir_ / "settings.toml";
    const std::string disc = (root_ / "discs/game.bin").string();
    const std::string gone_disc = (root_ / "usb/game.bin").string();
    const std::string gone_bios = (root_ / "usb/SCPH1001.BIN").string();
    // Every disc that opens is this game's.
    g_launch_check_services.identify_disc = [](const std::string&, const std::string&, uint32_t, bool, bool, bool) {
        HostDiscIdentity d;
        d.opened = d.iso_header = d.expected_id_found = true;
        return d;
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string notice;  // what the launcher is told ("" nothing)
        std::string offered; // the game the launcher starts with
    } cases[] = {
        {"a syntax error",
         [&] {
             write_file(settings, "[video]\nrenderer = \"software\"\nfullscreen = = 1\n");
             write_file(exe_dir_ / "disc.cfg", disc + "\n");
         },
         "settings.toml could not be read (line 3: ",
         disc},
        {"a folder in its place",
         [&] {
             fs::create_directories(settings);
             write_file(exe_dir_ / "disc.cfg", disc + "\n");
         },
         "settings.toml could not be read (" + settings.string() +
             " is not a regular file); it was left as it is, the defaults are used and it is not saved over.",
         disc},
        {"an empty file",
         [&] {
             write_file(settings, "");
             write_file(exe_dir_ / "disc.cfg", disc + "\n");
         },
         "", disc},
        {"a remembered game that is gone",
         [&] { write_file(settings, "[disc]\npath = \"" + gone_disc + "\"\n"); },
         "The game file chosen last time is gone: " + gone_disc + ".", ""},
        {"a game in disc.cfg that is gone",
         [&] { write_file(exe_dir_ / "disc.cfg", gone_disc + "\n"); },
         "The game file chosen last time is gone: " + gone_disc + ".", ""},
        {"a BIOS that is gone",
         [&] { write_file(settings, "[bios]\npath = \"" + gone_bios + "\"\n"); },
         "The BIOS chosen last time is gone: " + gone_bios + ". No BIOS is used this run; the choice is kept.", ""},
        {"a game and a BIOS that are gone",
         [&] {
             write_file(settings, "[bios]\npath = \"" + gone_bios + "\"\n[disc]\npath = \"" + gone_disc + "\"\n");
         },
         "The BIOS chosen last time is gone: " + gone_bios +
             ". No BIOS is used this run; the choice is kept.\nThe game file chosen last time is gone: " +
             gone_disc + ".",
         ""},
        {"nothing wrong",
         [&] { write_file(settings, "[disc]\npath = \"" + disc + "\"\n"); },
         "", disc},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove_all(settings, ec);
        fs::remove(settings.string() + ".bad", ec);
        fs::remove(exe_dir_ / "disc.cfg", ec);
        write_file(root_ / "discs/game.bin", "");
        c.arrange();
        HostStartup s = ready();
        g_scripted_launcher = host_test::ScriptedLauncher{};
        g_scripted_launcher.result = kLauncherClosed;
        printed_by([&] { EXPECT_EQ(host_launcher_handoff(s), 0) << c.name; });
        ASSERT_EQ(g_scripted_launcher.runs, 1) << c.name;
        const std::string& told = g_scripted_launcher.startup_notice;
        if (c.notice.empty())
            EXPECT_EQ(told, "") << c.name;
        else
            EXPECT_EQ(told.substr(0, c.notice.size()), c.notice) << c.name << "\n" << told;
        EXPECT_EQ(g_scripted_launcher.default_game, c.offered) << c.name;
    }
}

// A small cooked disc image: the volume descriptor in sector 16, the boot
// line in sector 17.
void write_disc_image(const fs::path& path, const std::string& boot_line)
{
    std::string bytes(20 * 2048, '\0');
    bytes.replace(16 * 2048, 7, std::string("\x01" "CD001\x01", 7));
    bytes.replace(17 * 2048, boot_line.size(), boot_line);
    write_file(path, bytes);
}

// Games and BIOSes that pass or fail their checks: this game's disc and
// another's, an empty track file, a cue sheet whose track file is missing, a
// validated BIOS and one of the wrong size.
struct CheckedFiles {
    explicit CheckedFiles(const fs::path& root)
        : game(root / "discs/game.iso"), other(root / "discs/other.iso"), empty(root / "discs/empty.bin"),
          lost(root / "discs/lost.cue"), bios(root / "bioses/SCPH1001.BIN"), small(root / "bioses/small.bin")
    {
        write_disc_image(game, "BOOT = cdrom:\\SLUS_905.01;1\r\n");
        write_disc_image(other, "BOOT = cdrom:\\SCES_000.01;1\r\n");
        write_file(empty, "");
        write_file(lost, "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
        host_test::forge_crc_file(bios, 524288, kValidatedBiosCrc);
        write_file(small, std::string(1000, 'b'));
    }
    const fs::path game, other, empty, lost, bios, small;
};

// What the one launcher run was handed: the start-up note's lines, the game
// it offered and the BIOS in its settings.
void expect_handed(const std::string& name, const std::vector<std::string>& notice_lines, const std::string& offered,
                   const std::string& bios)
{
    ASSERT_EQ(g_scripted_launcher.runs, 1) << name;
    std::string notice;
    for (const std::string& line : notice_lines) notice += (notice.empty() ? "" : "\n") + line;
    EXPECT_EQ(g_scripted_launcher.startup_notice, notice) << name;
    EXPECT_EQ(g_scripted_launcher.default_game, offered) << name;
    EXPECT_STREQ(g_scripted_launcher.settings.bios_path, bios.c_str()) << name;
}

// A BIOS or game named on the command line (a file dragged onto the
// executable comes as the first bare argument, taken for the BIOS) that is
// there but fails its check is not used, as before; the launcher's start-up
// note says which file and why, one line each.
TEST_F(Handoff, a_bios_or_game_from_the_command_line_that_fails_its_check_is_told_with_the_reason)
{
    const CheckedFiles files(root_);
    const fs::path &game = files.game, &other = files.other, &empty = files.empty, &lost = files.lost;
    const fs::path &bios = files.bios, &small = files.small;
    const std::string bios_text = fs::canonical(bios).string();
    const std::string bios_head = "The BIOS given on the command line was not used: ";
    const std::string disc_head = "The game file given with --disc was not used: ";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> notice; // the lines the launcher is told
        std::string offered;             // the game it starts with
        std::string bios;                // the BIOS it starts with
    } cases[] = {
        {"this game's disc dragged onto the executable",
         {game.string()},
         {bios_head + fs::canonical(game).string() + ". It is a disc image, not a BIOS: a game is given with --disc."},
         "",
         ""},
        {"a BIOS of the wrong size",
         {"--bios", small.string()},
         {bios_head + fs::canonical(small).string() + ". BIOS must be exactly 512 KiB (got 1000). Use SCPH1001.BIN."},
         "",
         ""},
        {"another game's disc",
         {"--bios", bios.string(), "--disc", other.string()},
         {disc_head + other.string() +
          ". The disc header is readable, but it does not contain the expected game ID SLUS_905.01 in the early "
          "disc metadata."},
         "",
         bios_text},
        {"an empty track file",
         {"--bios", bios.string(), "--disc", empty.string()},
         {disc_head + empty.string() + ". " + CorvalithV4::disc_text::kTocMountFailed + " \"" + empty.string() +
          "\" is empty."},
         "",
         bios_text},
        {"a cue sheet whose track file is missing",
         {"--bios", bios.string(), "--disc", lost.string()},
         {disc_head + lost.string() + ". The cue sheet \"lost.cue\" references files that are not next to it: "
                                      "\"lost.bin\"."},
         "",
         bios_text},
        {"both refused",
         {small.string(), "--disc", other.string()},
         {bios_head + fs::canonical(small).string() + ". BIOS must be exactly 512 KiB (got 1000). Use SCPH1001.BIN.",
          disc_head + other.string() +
              ". The disc header is readable, but it does not contain the expected game ID SLUS_905.01 in the early "
              "disc metadata."},
         "",
         ""},
        {"both good", {bios.string(), "--disc", game.string()}, {}, game.string(), bios_text},
    };
    for (const Case& c : cases) {
        HostStartup s = ready("", c.args);
        g_scripted_launcher = host_test::ScriptedLauncher{};
        g_scripted_launcher.result = kLauncherClosed;
        printed_by([&] { EXPECT_EQ(host_launcher_handoff(s), 0) << c.name; });
        expect_handed(c.name, c.notice, c.offered, c.bios);
    }
}

// A game or BIOS remembered from an earlier run (settings.toml, or disc.cfg
// and bios.cfg beside it) that is there but fails its check is not used, as
// before; the launcher's start-up note says which file and why, one line
// each, as for the command line. Play with nothing picked leaves settings.toml
// as it did: a BIOS it names is kept, a game the launcher started with is
// written. Files never chosen (game.toml's game, a BIOS at the default name)
// go without a word, as before.
TEST_F(Handoff, a_remembered_bios_or_game_that_fails_its_check_is_told_with_the_reason)
{
    const CheckedFiles f(root_);
    const std::string bios_text = fs::canonical(f.bios).string();
    const std::string small_line = "The BIOS chosen last time was not used: " + fs::canonical(f.small).string() +
                                   ". BIOS must be exactly 512 KiB (got 1000). Use SCPH1001.BIN.";
    const std::string disc_head = "The game file chosen last time was not used: ";
    const std::string other_line = disc_head + f.other.string() +
                                   ". The disc header is readable, but it does not contain the expected game ID "
                                   "SLUS_905.01 in the early disc metadata.";
    const std::string empty_line = disc_head + f.empty.string() + ". " + CorvalithV4::disc_text::kTocMountFailed +
                                   " \"" + f.empty.string() + "\" is empty.";
    const std::string lost_line = disc_head + f.lost.string() +
                                  ". The cue sheet \"lost.cue\" references files that are not next to it: "
                                  "\"lost.bin\".";
    auto settings_naming = [](const fs::path& bios, const fs::path& disc) {
        std::string text;
        if (!bios.empty()) text += "[bios]\npath = \"" + bios.string() + "\"\n";
        if (!disc.empty()) text += "[disc]\npath = \"" + disc.string() + "\"\n";
        return text;
    };
    struct Case {
        const char* name;
        std::string settings;            // settings.toml ("" none)
        std::string bios_cfg, disc_cfg;  // the side-car files ("" none)
        std::string game_keys;           // more of game.toml's [game]
        std::vector<std::string> notice; // the lines the launcher is told
        std::string offered;             // the game it starts with
        std::string bios;                // the BIOS it starts with
        std::string saved_bios, saved_disc; // settings.toml after Play ("" none)
    } cases[] = {
        {"a BIOS of the wrong size in settings.toml", settings_naming(f.small, {}), "", "", "", {small_line}, "", "",
         f.small.string(), ""},
        {"a BIOS of the wrong size in bios.cfg", "", f.small.string(), "", "", {small_line}, "", "", "", ""},
        {"another game's disc in settings.toml", settings_naming({}, f.other), "", "", "", {other_line}, "", "", "",
         f.other.string()},
        {"another game's disc in disc.cfg", "", "", f.other.string(), "", {other_line}, "", "", "",
         f.other.string()},
        {"an empty track file in settings.toml", settings_naming({}, f.empty), "", "", "", {empty_line}, "", "", "",
         f.empty.string()},
        {"a cue sheet whose track file is missing in disc.cfg", "", "", f.lost.string(), "", {lost_line}, "", "", "",
         f.lost.string()},
        {"both refused in settings.toml", settings_naming(f.small, f.other), "", "", "", {small_line, other_line}, "",
         "", f.small.string(), f.other.string()},
        {"both refused in the side-car files", "", f.small.string(), f.other.string(), "", {small_line, other_line},
         "", "", "", f.other.string()},
        {"both good in settings.toml", settings_naming(f.bios, f.game), "", "", "", {}, f.game.string(), bios_text,
         bios_text, f.game.string()},
        {"both good in the side-car files", "", f.bios.string(), f.game.string(), "", {}, f.game.string(), bios_text,
         bios_text, f.game.string()},
        {"another game's disc from game.toml and a BIOS of the wrong size at the default name", "", "", "",
         "disc = \"" + f.other.string() + "\"\n", {}, "", "", "", f.other.string()},
    };
    const fs::path settings = exe_dir_ / "settings.toml";
    const std::string written = "# " + std::string(16384, 'x') + "\n[video]\nrenderer = \"software\"\n";
    for (const Case& c : cases) {
        std::error_code ec;
        for (const char* name : {"settings.toml", "bios.cfg", "disc.cfg"}) fs::remove(exe_dir_ / name, ec);
        fs::remove_all(exe_dir_ / "bios", ec);
        if (!c.settings.empty()) write_file(settings, c.settings);
        if (!c.bios_cfg.empty()) write_file(exe_dir_ / "bios.cfg", c.bios_cfg + "\n");
        if (!c.disc_cfg.empty()) write_file(exe_dir_ / "disc.cfg", c.disc_cfg + "\n");
        if (!c.game_keys.empty()) write_file(exe_dir_ / "bios/SCPH1001.BIN", std::string(1000, 'b'));
        HostStartup s = ready(c.game_keys);
        g_scripted_launcher = host_test::ScriptedLauncher{};
        g_scripted_launcher.result = kLauncherPlay; // with nothing picked
        printed_by([&] { EXPECT_EQ(host_launcher_handoff(s), -1) << c.name; });
        expect_handed(c.name, c.notice, c.offered, c.bios);
        const CorvalithV4::UserSettings saved = CorvalithV4::load_user_settings(settings);
        EXPECT_EQ(saved.has_bios_path ? saved.bios_path.string() : "", c.saved_bios) << c.name;
        EXPECT_EQ(saved.has_disc_path ? saved.disc_path.string() : "", c.saved_disc) << c.name;
    }
}

TEST_F(Handoff, a_syntax_error_in_settings_is_told_with_its_line_and_where_the_file_went)
{
    write_file(exe_dir_ / "settings.toml", "[video]\nrenderer = \"software\"\nfullscreen = = 1\n");
    HostStartup s = ready();
    printed_by([&] { host_launcher_handoff(s); });
    const std::string& told = g_scripted_launcher.startup_notice;
    const std::string tail = "); it was kept as settings.toml.bad and the defaults are used.";
    ASSERT_GE(told.size(), tail.size()) << told;
    EXPECT_EQ(told.substr(told.size() - tail.size()), tail) << told;
    EXPECT_EQ(told.find('\n'), std::string::npos) << "one line: " << told;
    EXPECT_TRUE(fs::exists(exe_dir_ / "settings.toml.bad"));
}

// A broken settings file that cannot be moved aside (a folder holds the
// name it would take) stays the only copy of what the user wrote: Play
// must not write the defaults over it.
TEST_F(Handoff, a_broken_settings_file_that_cannot_be_moved_aside_is_not_written_over)
{
    const std::string broken = "[video]\nrenderer = \"software\"\nfullscreen = = 1\n";
    write_file(exe_dir_ / "settings.toml", broken);
    write_file(exe_dir_ / "settings.toml.bad/keep", "");
    HostStartup s = ready();
    g_scripted_launcher.result = kLauncherPlay;
    printed_by([&] { host_launcher_handoff(s); });
    EXPECT_EQ(read_file(exe_dir_ / "settings.toml"), broken);
    const std::string& told = g_scripted_launcher.startup_notice;
    const std::string tail = "); it could not be moved aside, the defaults are used and it is not saved over.";
    ASSERT_GE(told.size(), tail.size()) << told;
    EXPECT_EQ(told.substr(told.size() - tail.size()), tail) << told;
}

TEST_F(Handoff, a_chosen_bios_is_remembered_canonical_and_used_for_the_run)
{
    host_test::forge_crc_file(root_ / "bioses/SCPH1001.BIN", 524288, kValidatedBiosCrc);
    HostStartup s = ready("", {"--bios", (root_ / "bioses/../bioses/SCPH1001.BIN").string()});
    g_scripted_launcher.result = kLauncherPlay;
    printed_by([&] { host_launcher_handoff(s); });
    EXPECT_EQ(std::string(g_scripted_launcher.settings.bios_path), (root_ / "bioses/SCPH1001.BIN").string());
    EXPECT_EQ(read_file(exe_dir_ / "bios.cfg"), (root_ / "bioses/SCPH1001.BIN").string() + "\n");
    EXPECT_EQ(s.bios_path, (root_ / "bioses/SCPH1001.BIN").string());
    EXPECT_TRUE(s.bios_explicit);
}

TEST_F(Handoff, a_retail_bios_near_the_executable_is_adopted_once)
{
    host_test::forge_crc_file(exe_dir_ / "bios/SCPH1001.BIN", 524288, kValidatedBiosCrc);
    HostStartup s = ready();
    s.bios_path = "nowhere.bin";
    const host_test::Printed p = printed_by([&] { host_launcher_handoff(s); });
    const std::string adopted = (exe_dir_ / "bios/SCPH1001.BIN").string();
    EXPECT_NE(p.err.find("corvalith: setup adopted retail BIOS " + adopted + "\n"), std::string::npos) << p.err;
    EXPECT_EQ(read_file(exe_dir_ / "bios.cfg"), adopted + "\n");
    EXPECT_EQ(std::string(g_scripted_launcher.settings.bios_path), adopted);
}

TEST_F(Handoff, a_netplay_launch_needing_the_retail_bios_aborts_with_status_one)
{
    host_test::forge_crc_file(exe_dir_ / "bios/SCPH1001.BIN", 524288, kValidatedBiosCrc);
    HostStartup s = ready("players = 2\n");
    g_scripted_launcher.result = kLauncherPlay;
    g_scripted_launcher.on_run = [](OrbelLauncherCSettings& r, char*, size_t) {
        r.netplay_launch.valid = 1;
        std::snprintf(g_lnch_session_bios, sizeof g_lnch_session_bios, "scph1001");
        g_lnch_pending_direct_launch.valid = 1;
    };
    int status = 0;
    const host_test::Printed p = printed_by([&] { status = host_launcher_handoff(s); });
    EXPECT_EQ(status, 1);
    EXPECT_NE(p.err.find("corvalith: session BIOS scph1001 required but no validated dump found — aborting launch "
                         "(mixed OpenBIOS/SCPH would desync)\n"),
              std::string::npos)
        << p.err;
    EXPECT_EQ(g_lnch_session_bios[0], '\0');
    EXPECT_EQ(g_lnch_pending_direct_launch.valid, 0);
    EXPECT_FALSE(fs::exists(exe_dir_ / "settings.toml")) << "nothing of an aborted launch is saved";
}

TEST_F(Handoff, a_netplay_launch_fills_the_start_up_record)
{
    HostStartup s = ready("players = 2\n");
    g_scripted_launcher.result = kLauncherPlay;
    g_scripted_launcher.on_run = [](OrbelLauncherCSettings& r, char*, size_t) {
        OrbelLauncherCNetplayLaunch& l = r.netplay_launch;
        l.valid = 1;
        l.local_slot = 1;
        l.input_player = 1;
        std::snprintf(l.bind, sizeof l.bind, "0.0.0.0:7000");
        std::snprintf(l.peer, sizeof l.peer, "127.0.0.1:7001");
        l.session_id = 77;
        l.input_delay = 3;
        l.input_prediction = 5;
        l.player_count = 0;
        l.occupied_mask = 3;
        l.force_turn = 9;
        l.rollback = 1;
        std::snprintf(g_lnch_session_bios, sizeof g_lnch_session_bios, "openbios");
    };
    const host_test::Printed p = printed_by([&] { EXPECT_EQ(host_launcher_handoff(s), -1); });
    EXPECT_NE(p.out.find("corvalith: launcher netplay slot=1 slots=2 mask=0x3 bind=0.0.0.0:7000 peer=127.0.0.1:7001 "
                         "session=77\n"),
              std::string::npos)
        << p.out;
    EXPECT_NE(p.out.find("corvalith: netplay session BIOS = OpenBIOS (match only; preference unchanged)\n"),
              std::string::npos);
    EXPECT_EQ(s.net.enabled, 1);
    EXPECT_EQ(s.net.players, 2);
    EXPECT_EQ(s.net.force_turn, 1);
    EXPECT_EQ(s.net.mode, 1);
    EXPECT_EQ(s.net.prediction, 5);
    EXPECT_EQ(s.bios_path, "bios/openbios.bin");
    EXPECT_TRUE(s.bios_explicit);
}

TEST_F(Handoff, an_online_launch_brings_the_switches_and_the_bios_its_lobby_settled)
{
    const LobbyClientReset client;
    g_lc.launched = 1;
    g_lc.caps.valid = 1;
    g_lc.caps.aspect_num = 21;
    g_lc.caps.aspect_den = 9;
    g_lc.caps.multitap_analog = 0;
    std::snprintf(g_lc.caps.language, sizeof g_lc.caps.language, "fr");
    std::snprintf(g_lc.caps.session_bios, sizeof g_lc.caps.session_bios, "openbios");
    HostStartup s = ready("players = 2\n");
    g_scripted_launcher.result = kLauncherPlay;
    g_scripted_launcher.on_run = [](OrbelLauncherCSettings& r, char*, size_t) {
        r.netplay_launch.valid = 1;
        r.multitap_analog = 1;
        r.aspect = 0;
    };
    const host_test::Printed p = printed_by([&] { EXPECT_EQ(host_launcher_handoff(s), -1); });
    EXPECT_NE(p.out.find("corvalith: netplay session BIOS = OpenBIOS (match only; preference unchanged)\n"),
              std::string::npos)
        << p.out;
    EXPECT_STREQ(g_lnch_session_bios, "openbios");
    EXPECT_FALSE(s.multitap_analog) << "the lobby's choice over the launcher's";
    EXPECT_EQ(s.language, "fr");
    const CorvalithV4::UserSettings saved = CorvalithV4::load_user_settings(exe_dir_ / "settings.toml");
    EXPECT_EQ(saved.aspect_num, 21);
    EXPECT_EQ(saved.aspect_den, 9);
}

// The lobby's aspect is another player's word: only a pair the settings
// would accept replaces the launcher's choice, for the run and in the saved
// settings alike (which would otherwise drop a value they cannot read).
TEST_F(Handoff, an_online_launch_takes_the_lobbys_aspect_only_when_settings_would_accept_it)
{
    const LobbyClientReset client;
    struct Case {
        int32_t num, den; // from the lobby
        int want_num, want_den;
    };
    const Case cases[] = {
        {16, 9, 16, 9},        {21, 9, 21, 9},  {-7, 3, 4, 3}, {2147483647, 9, 4, 3},
        {16, -9, 4, 3},        {16, 0, 4, 3},   {0, 9, 4, 3},  {1, 1, 4, 3},
        {2147483647, 2147483647, 4, 3},
    };
    for (const Case& c : cases) {
        // No aspect of an earlier case in the file, which Play would keep.
        std::error_code ec;
        fs::remove(exe_dir_ / "settings.toml", ec);
        g_lc.launched = 1;
        g_lc.caps.valid = 1;
        g_lc.caps.aspect_num = c.num;
        g_lc.caps.aspect_den = c.den;
        HostStartup s = ready("players = 2\n");
        g_scripted_launcher.result = kLauncherPlay;
        g_scripted_launcher.on_run = [](OrbelLauncherCSettings& r, char*, size_t) {
            r.netplay_launch.valid = 1;
            r.aspect = 0; // 4:3
        };
        printed_by([&] { EXPECT_EQ(host_launcher_handoff(s), -1); });
        EXPECT_EQ(g_video_aspect_num, c.want_num) << c.num << ":" << c.den;
        EXPECT_EQ(g_video_aspect_den, c.want_den) << c.num << ":" << c.den;
        const CorvalithV4::UserSettings saved = CorvalithV4::load_user_settings(exe_dir_ / "settings.toml");
        EXPECT_TRUE(saved.has_aspect_ratio) << c.num << ":" << c.den;
        EXPECT_EQ(saved.aspect_num, c.want_num) << c.num << ":" << c.den;
        EXPECT_EQ(saved.aspect_den, c.want_den) << c.num << ":" << c.den;
    }
}

TEST_F(Handoff, a_relaunch_replaces_the_process_with_the_rebuilt_executable)
{
    const fs::path product = root_ / "build/Skarnholt_Vorudozaze";
    write_file(product, "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$0.record\"\n", true);
    fs::permissions(root_ / "build", fs::perms(0755));
    write_file(root_ / "discs/game.bin", "");
    HostStartup s = ready();
    const fs::path err = root_ / "relaunch.err";
    const bool exited = host_test::run_in_child_as_is(err, [&] {
        g_scripted_launcher.result = kLauncherRelaunch;
        g_scripted_launcher.on_run = [&](OrbelLauncherCSettings&, char* out, size_t size) {
            std::snprintf(g_last_relaunch_exe, sizeof g_last_relaunch_exe, "%s", product.c_str());
            std::snprintf(out, size, "%s", (root_ / "discs/game.bin").c_str());
        };
        host_launcher_handoff(s);
        return false; // only a failed relaunch comes back
    });
    EXPECT_TRUE(exited) << read_file(err).value_or("");
    EXPECT_EQ(read_file(root_ / "build/Skarnholt_Vorudozaze.record"), (root_ / "work").string() + "\n--launcher\n")
        << read_file(err).value_or("");
    EXPECT_EQ(read_file(root_ / "build/disc.cfg"), (root_ / "discs/game.bin").string() + "\n");
}

} // namespace
