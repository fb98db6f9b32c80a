// The scripted debug mode without a window: how a script text becomes
// commands, how each command is decoded (numbers read with bounds), and what
// the steps do to the model, one command per frame.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/pages/controller/controller_ui.h"
#include "launcher/app/launcher_debug.h"
#include "launcher/pages/setup/setup_ui.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

// Copies each command into its own string, so the list stays valid when another script is loaded.
std::vector<std::string> commands()
{
    std::vector<std::string> out;
    for (int i = 0; i < launcher_debug_command_count(); ++i) out.emplace_back(launcher_debug_command(i));
    return out;
}

// The loaded script, the environment variable and the rename dialog's flag all live outside the
// model. TearDown resets them itself, as a new model would not clear them for the next test.
class DebugScript : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        init();
        platform_ = LauncherPlatform{};
    }
    void TearDown() override
    {
        // Loading nullptr drops the script, so a later test does not find commands left over from
        // this one.
        launcher_debug_load(nullptr);
        unsetenv("LNG_SCRIPT");
        s_rename_open = false;
        LauncherSandbox::TearDown();
    }
    // Runs steps until the script closes the launcher (at most `frames`).
    int run(int frames = 100)
    {
        int steps = 0;
        // A run that is already decided takes no steps at all, so a test must call init() before
        // running another script after "quit" or the script's end. The step limit stops a script
        // that would not finish, and small limits let tests look at the model between commands.
        while (m().run_result == kRunResultRunning && steps < frames) {
            launcher_debug_step(&platform_, &m());
            ++steps;
        }
        return steps;
    }

    LauncherPlatform platform_{};
};

TEST_F(DebugScript, a_script_is_split_at_semicolons_and_only_leading_spaces_are_dropped)
{
    // Empty pieces (";;" and "; ;") give no command, while the space after "wait:2" stays part of
    // it. That trailing space matters for commands whose names must match exactly.
    launcher_debug_load("view:settings;  wait:2 ;;shot:a.png; ;quit");
    EXPECT_TRUE(launcher_debug_active());
    EXPECT_EQ(commands(), (std::vector<std::string>{"view:settings", "wait:2 ", "shot:a.png", "quit"}));

    launcher_debug_load("");
    EXPECT_FALSE(launcher_debug_active());
    launcher_debug_load(" ; ;");
    EXPECT_FALSE(launcher_debug_active()) << "no command, no script";
}

TEST_F(DebugScript, only_the_first_64_commands_and_2047_characters_count)
{
    // The commands count from wait:0 to wait:69, so the last one kept, index 63, is wait:63 and
    // the final six are dropped.
    std::string many;
    for (int i = 0; i < 70; ++i) many += "wait:" + std::to_string(i) + ";";
    launcher_debug_load(many.c_str());
    ASSERT_EQ(launcher_debug_command_count(), 64);
    EXPECT_STREQ(launcher_debug_command(63), "wait:63");

    // The command has 5 + 2100 = 2105 characters; the cut at 2047 leaves "shot:" and 2042 of the
    // x's.
    const std::string long_script = "shot:" + std::string(2100, 'x');
    launcher_debug_load(long_script.c_str());
    ASSERT_EQ(launcher_debug_command_count(), 1);
    EXPECT_EQ(std::strlen(launcher_debug_command(0)), 2047u);
}

TEST_F(DebugScript, commands_decode_with_their_numbers)
{
    struct Case {
        const char* command;
        DebugCommandKind kind;
        // Counts the numbers that were read; those not reached stay 0. It tells "player:" from a
        // real "player:0".
        int read;
        int a, b;
        float x, y;
    };
    // A drag keeps its start in x and y and its end in a and b, so "drag:10.5,20,30,40" gives
    // 10.5, 20 and 30, 40. Reading stops at the first wrong separator: "1e3,5" yields 1 only,
    // since exponents are not read, and "0x600" is 0 and 600, not hexadecimal. Large values are
    // held at 1000000000. "quit " is unknown because of its trailing space.
    const Case cases[] = {
        {"view:settings", DebugCommandKind::View, 0, 0, 0, 0, 0},
        {"player:3", DebugCommandKind::Player, 1, 3, 0, 0, 0},
        {"player:", DebugCommandKind::Player, 0, 0, 0, 0, 0},
        {"capbtn:-2", DebugCommandKind::CaptureButton, 1, -2, 0, 0, 0},
        {"caphk:16x", DebugCommandKind::CaptureHotkey, 1, 16, 0, 0, 0},
        {"size:800x600", DebugCommandKind::Size, 2, 800, 600, 0, 0},
        {"size:800", DebugCommandKind::Size, 1, 800, 0, 0, 0},
        {"size:0x600", DebugCommandKind::Size, 2, 0, 600, 0, 0},
        {"click:12.75,40", DebugCommandKind::Click, 2, 0, 0, 12.75f, 40.0f},
        {"click:-3,.5", DebugCommandKind::Click, 2, 0, 0, -3.0f, 0.5f},
        {"click:1e3,5", DebugCommandKind::Click, 1, 0, 0, 1.0f, 0.0f},
        {"click:inf,nan", DebugCommandKind::Click, 0, 0, 0, 0, 0},
        {"drag:10.5,20,30,40", DebugCommandKind::Drag, 4, 30, 40, 10.5f, 20.0f},
        {"drag:10,20,30", DebugCommandKind::Drag, 3, 30, 0, 10.0f, 20.0f},
        {"drag:10;20", DebugCommandKind::Drag, 1, 0, 0, 10.0f, 0},
        {"wait:99999999999999", DebugCommandKind::Wait, 1, 1000000000, 0, 0, 0},
        {"key:Tab", DebugCommandKind::Key, 0, 0, 0, 0, 0},
        {"shot:out.png", DebugCommandKind::Shot, 0, 0, 0, 0, 0},
        {"prompt:fmv_timing", DebugCommandKind::Prompt, 0, 0, 0, 0, 0},
        {"quit", DebugCommandKind::Quit, 0, 0, 0, 0, 0},
        {"quit ", DebugCommandKind::Unknown, 0, 0, 0, 0, 0},
        {"view", DebugCommandKind::Unknown, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const DebugCommand d = launcher_debug_decode(c.command);
        EXPECT_EQ(d.kind, c.kind) << c.command;
        EXPECT_EQ(d.read, c.read) << c.command;
        EXPECT_EQ(d.a, c.a) << c.command;
        EXPECT_EQ(d.b, c.b) << c.command;
        EXPECT_FLOAT_EQ(d.x, c.x) << c.command;
        EXPECT_FLOAT_EQ(d.y, c.y) << c.command;
    }
    // Text arguments are everything after the colon, with spaces and slashes kept.
    EXPECT_STREQ(launcher_debug_decode("shot:dir/a b.png").text, "dir/a b.png");
    EXPECT_STREQ(launcher_debug_decode("key:escape").text, "escape");
}

TEST_F(DebugScript, views_switch_pages_and_leaving_the_lobby_list_drops_its_latch)
{
    m().page = 3;
    m().np_connect_started = 1;
    // "view:settings " has a trailing space, so it names no view and leaves the page alone.
    launcher_debug_load("view:settings ;view:netplay;view:controller;view:dashboard;quit");
    run();
    EXPECT_EQ(m().page, 0);
    EXPECT_EQ(m().run_result, kRunResultClosed);

    // One command per frame: after two steps the bad view name did nothing
    // and the page is still the lobby list.
    init();
    m().page = 3;
    m().np_connect_started = 1;
    launcher_debug_load("view:settings ;view:netplay;view:controller");
    // The second step, view:netplay, asks for the page that is already open, so the latch has to
    // survive it. Only the controller view, one step later, leaves the lobby list and clears it.
    run(2);
    EXPECT_EQ(m().page, 3);
    EXPECT_EQ(m().np_connect_started, 1);
    run(1);
    EXPECT_EQ(m().page, 2);
    EXPECT_EQ(m().np_connect_started, 0);
    // The earlier script has run its three commands but not the further step that would close the
    // launcher, so a new script can still take over here.
    launcher_debug_load("view:credits");
    run(1);
    EXPECT_EQ(m().page, 6) << "the credits page, which has no header button without credits";
}

TEST_F(DebugScript, captures_and_players_are_started_within_their_ranges)
{
    // Player numbers are brought into range, 12 becoming 7 and -1 becoming 0, while a hotkey
    // number out of range is ignored.
    launcher_debug_load("player:12;caphk:16");
    run(2);
    EXPECT_EQ(m().config_player, 7);
    EXPECT_EQ(m().hotkey_capture, 0) << "hotkeys are 0 to 15";
    launcher_debug_load("player:-1;capbtn:4;caphk:0");
    run(2);
    EXPECT_EQ(m().config_player, 0);
    EXPECT_EQ(m().cap_active, 1);
    EXPECT_EQ(m().cap_button, 4);
    run(1);
    EXPECT_EQ(m().cap_active, 0) << "a hotkey capture ends the binding capture";
    EXPECT_EQ(m().hotkey_capture, 1);
    EXPECT_EQ(m().hotkey_capture_index, 0);
}

TEST_F(DebugScript, waits_hold_the_script_and_its_end_closes_the_launcher)
{
    launcher_debug_load("wait:3;player:2");
    // The wait command takes a step of its own before its three held ones: 1 + 3 + 1 for the
    // player command + 1 for the end makes 6.
    EXPECT_EQ(run(), 6) << "wait, three held frames, player, then the end";
    EXPECT_EQ(m().config_player, 2);
    EXPECT_EQ(m().run_result, kRunResultClosed);

    init();
    launcher_debug_load("quit;player:5");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(m().config_player, 0) << "nothing runs after quit";
    // Called directly, because run() would stop by itself once the result is decided and would not
    // show that the step does nothing.
    launcher_debug_step(&platform_, &m());
    EXPECT_EQ(m().config_player, 0) << "a decided run takes no further steps";
}

TEST_F(DebugScript, prompts_raise_the_windows_no_control_raises_yet)
{
    launcher_debug_load("prompt:fmv_optimize;prompt:fmv_timing;prompt:nothing;prompt:bios_picker");
    run(2);
    EXPECT_EQ(m().fmv_optimize_prompt, 1);
    EXPECT_EQ(m().fmv_timing_prompt, 1);
    // The unknown prompt takes a step and does nothing; the BIOS picker opens in the one after it.
    run(2);
    EXPECT_TRUE(g_rom_picker.open);
    EXPECT_FALSE(g_rom_picker.inline_mode) << "the pop-up form";
    EXPECT_EQ(g_rom_picker.kind, kPickerBiosFile);
    EXPECT_EQ(g_rom_picker.patterns, (std::vector<std::string>{"*.bin", "*.rom"}));
    launcher_debug_load("prompt:game_picker");
    run(1);
    EXPECT_EQ(g_rom_picker.kind, kPickerGameFile);
    EXPECT_EQ(g_rom_picker.patterns.size(), static_cast<size_t>(kSystemProfilePsx.file_pattern_count));
    // The picker is global, so it is closed here and does not stay open for later tests.
    builtin_picker_reset();

    // Player index 1 gets the named pad, and player:1 selects that player before the prompt, so
    // the dialog starts with this pad's name.
    launcher_model_set_source(&m(), 1, 2, 0, "Arcade Stick", "030000005e0400008e02000010010000");
    launcher_debug_load("player:1;prompt:rename_pad");
    run(2);
    EXPECT_TRUE(s_rename_open) << "the controller page's rename dialog";
    EXPECT_STREQ(s_rename_buf, "Arcade Stick");
}

TEST_F(DebugScript, unknown_commands_and_keys_are_reported_and_skipped)
{
    // Besides the unknown names, the script has a zero width and a click without a window; the run
    // must get past each of them to the script's end.
    launcher_debug_load("jump:3;key:NoSuchKey;size:0x600;click:5,5;shot:x.png");
    testing::internal::CaptureStderr();
    run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[dbg] unknown command: jump:3\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[dbg] unknown key: NoSuchKey\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("shot"), std::string::npos) << "no window, no screenshot";
    EXPECT_EQ(m().run_result, kRunResultClosed);
}

TEST_F(DebugScript, each_run_reads_its_own_script_and_a_run_without_one_is_not_driven)
{
    setenv("LNG_SCRIPT", "player:4", 1);
    testing::internal::CaptureStderr();
    launcher_debug_init();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[dbg] script: 1 commands\n");
    run();
    ASSERT_EQ(m().run_result, kRunResultClosed);

    unsetenv("LNG_SCRIPT");
    // A new model does not remove the finished script, which is kept outside it.
    // launcher_debug_init has to drop it when LNG_SCRIPT is unset, or the first step would close
    // this run.
    init();
    launcher_debug_init();
    EXPECT_FALSE(launcher_debug_active());
    run(5);
    EXPECT_EQ(m().run_result, kRunResultRunning) << "the earlier run's finished script must not close this one";
}

} // namespace
} // namespace launcher_test
