// The direct path: the mods are committed for the disc, or cleared for a
// netplay session; the plugins' knobs start unset; a netplay local viewport
// picks its display aspect; the command line has the last word; and the run
// always ends saying no BIOS was selected, with status 1, after either the
// setup host's message or the report on a BIOS that exists.
#include <gtest/gtest.h>

#include "mods/mod_runtime.h"
#include "mods/runtime_state.h"
#include "runtime/gpu/ws.h"
#include "tests/host/mod_packages.h"
#include "tests/host/startup_sandbox.h"

namespace {

using host_test::printed_by;
using host_test::Printed;
using host_test::StartupSandbox;
using host_test::write_file;
namespace fs = std::filesystem;

constexpr const char* kSetupMessage = host_test::kSetupHostMessage;
constexpr const char* kNoBios = host_test::kNoBiosLine;

// Fixture for whole runs of host_direct_path. The mod runtime state is shared by the process, so
// it is replaced with a fresh value before and after each test; otherwise one test's selected mods
// would reach the next.
class DirectPath : public StartupSandbox {
protected:
    void SetUp() override
    {
        StartupSandbox::SetUp();
        CorvalithV4::runtime_mods() = CorvalithV4::RuntimeMods{};
    }

    void TearDown() override
    {
        CorvalithV4::runtime_mods() = CorvalithV4::RuntimeMods{};
        StartupSandbox::TearDown();
    }

    // Returns void because a failing ASSERT_TRUE leaves the function with a plain return. Callers
    // put their packages under mods before calling it.
    void initialize_mods()
    {
        std::string error;
        ASSERT_TRUE(CorvalithV4::mod_runtime_initialize(exe_dir_ / "mods", "SLUS_905.01", 0x80010000u,
                                                        exe_dir_ / "SLUS_905.01", &error))
            << error;
    }

    // The return value carries the captured output, so the exit status comes back through the
    // pointer.
    Printed run(HostStartup& s, int* status)
    {
        return printed_by([&] { *status = host_direct_path(s); });
    }
};

TEST_F(DirectPath, every_run_ends_without_a_bios_after_the_setup_message_or_the_bios_report)
{
    const fs::path bios = exe_dir_ / "bios/scph1001.bin";
    // 524288 bytes is 512 * 1024, and the same number is expected in the report's text below.
    write_file(bios, std::string(524288, '\0'));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* bios_cfg; // null: no file
        bool reported;        // the BIOS report instead of the setup message
    };
    const std::string chosen = bios.string();
    // The last row shows that a missing explicit BIOS is not replaced by the remembered one,
    // although that file exists.
    const Case cases[] = {
        {"nothing chosen", {}, nullptr, false},
        {"an explicit BIOS", {"--bios", chosen}, nullptr, true},
        {"a remembered BIOS", {}, "bios/scph1001.bin", true},
        {"a remembered BIOS that has gone", {}, "bios/gone.bin", false},
        {"an explicit BIOS that is not there", {"--bios", "bios/gone.bin"}, "bios/scph1001.bin", false},
    };
    for (const Case& c : cases) {
        // Each row starts without bios.cfg, so a path remembered by an earlier row cannot decide
        // this one.
        fs::remove(exe_dir_ / "bios.cfg");
        if (c.bios_cfg) write_file(exe_dir_ / "bios.cfg", (exe_dir_ / c.bios_cfg).string() + "\n");
        HostStartup s = startup(c.args);
        int status = 0;
        const Printed p = run(s, &status);
        EXPECT_EQ(status, 1) << c.name;
        if (c.reported) {
            // rfind with position 0 matches only at the start of the text. The check stops before
            // the checksum's value, so that is not pinned here.
            EXPECT_EQ(p.err.rfind("BIOS Mismatch: That BIOS (524288 bytes, CRC32 ", 0), 0u) << c.name << p.err;
            EXPECT_EQ(p.err.find("Setup host"), std::string::npos) << c.name;
            EXPECT_EQ(p.err.substr(p.err.size() - std::strlen(kNoBios)), kNoBios) << c.name;
        } else {
            EXPECT_EQ(p.err, std::string(kSetupMessage) + kNoBios) << c.name;
        }
    }
}

TEST_F(DirectPath, mods_are_committed_for_the_disc_and_cleared_for_netplay)
{
    // The selection names a version that is not installed, so the first run, without netplay,
    // fails at the commit and prints neither the setup message nor the BIOS line.
    host_test::select_missing_version(exe_dir_ / "mods");
    initialize_mods();
    HostStartup s = startup();
    int status = 0;
    Printed p = run(s, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(p.err, "corvalith: cannot launch with selected mods: selected package/version is not installed: hud\n");

    // Knobs a plugin chose in an earlier activation start unset again.
    s.net.enabled = 1;
    // 8 differs from the unset value -1, so the loop below can tell a reset from a knob nobody
    // touched. The sink flag likewise starts at 0 because 1 is expected.
    g_mod_load_wall_multiplier = g_mod_load_release_frames = g_mod_disc_speed_divisor = g_mod_disc_instant_rate = 8;
    g_turbo_loads_enabled = 1;
    g_turbo_audio_sink_config_enabled = 1;
    g_turbo_audio_sink_enabled = 0;
    // The same startup and the same bad selection go through this time, because netplay clears the
    // mods instead of committing them.
    p = run(s, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(p.err, std::string(kSetupMessage) + kNoBios) << "a netplay run never commits";
    EXPECT_EQ(p.out, "corvalith: mods cleared for netplay (vanilla session)\n");
    for (int knob : {g_mod_load_wall_multiplier, g_mod_load_release_frames, g_mod_disc_speed_divisor,
                     g_mod_disc_instant_rate})
        EXPECT_EQ(knob, -1);
    EXPECT_EQ(g_turbo_loads_enabled, 0);
    EXPECT_EQ(g_turbo_audio_sink_enabled, 1);
}

TEST_F(DirectPath, load_acceleration_a_plugin_chose_is_switched_on_and_reported)
{
    host_test::install_uncapped_fast_loading(exe_dir_ / "mods");
    initialize_mods();
    HostStartup s = startup();
    // The sink is configured on, and the netplay test shows that this setting gives 1 when turbo
    // loads are off. The 0 expected below therefore comes from the uncapped loads.
    g_turbo_audio_sink_config_enabled = 1;
    int status = 0;
    const Printed p = run(s, &status);
    EXPECT_EQ(status, 1);
    // 0 means uncapped here, which is different from -1, a knob left unset.
    EXPECT_EQ(g_mod_load_wall_multiplier, 0);
    EXPECT_EQ(g_turbo_loads_enabled, 1);
    EXPECT_EQ(g_turbo_audio_sink_enabled, 0) << "uncapped loads keep the audio sink off";
    // The frame count is read back after the run, so the expected line follows whatever the plugin
    // chose.
    const std::string line = "corvalith: mod selected uncapped load acceleration (" +
                             std::to_string(g_mod_load_release_frames) + " release frames)\n";
    EXPECT_NE(p.out.find(line), std::string::npos) << p.out;
    EXPECT_EQ(p.err, std::string(kSetupMessage) + kNoBios);
}

TEST_F(DirectPath, a_netplay_local_viewport_picks_its_display_aspect)
{
    struct Case {
        int netplay;
        int viewport;
        int aspect;
        int cfg;
        const char* printed;
        int num, den;
    };
    // Aspect 1 gives 16:9, 2 gives 21:9, and 3 starts at 16:9 and then reports the adaptive range,
    // hence two lines. The last three rows each switch off one condition (aspect, viewport,
    // netplay) and must keep 4:3 and print nothing.
    const Case cases[] = {
        {1, 1, 1, 1, "corvalith: mod selected fixed display aspect 16:9\n", 16, 9},
        {1, 1, 2, 1, "corvalith: mod selected fixed display aspect 21:9\n", 21, 9},
        {1, 1, 3, 1,
         "corvalith: mod selected fixed display aspect 16:9\ncorvalith: mod selected adaptive display aspect "
         "(initial 16:9, range 4:3 through 21:9)\n",
         16, 9},
        {1, 1, 0, 0, "", 4, 3},
        {1, 0, 1, 0, "", 4, 3},
        {0, 1, 1, 0, "", 4, 3},
    };
    for (const Case& c : cases) {
        HostStartup s = startup();
        s.net.enabled = c.netplay;
        g_netplay_local_viewport = c.viewport;
        g_netplay_local_viewport_aspect = c.aspect;
        // Set again for every row; otherwise the 16:9 or 21:9 of an earlier row would still be
        // there when 4:3 is expected.
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
        // 7 is never an expected result, so even the rows that expect 0 prove that the run wrote
        // both variables.
        ws_local_viewport_cfg = ws_local_viewport_slot = 7;
        int status = 0;
        const Printed p = run(s, &status);
        const std::string name = std::to_string(c.netplay) + "/" + std::to_string(c.viewport) + "/" +
                                 std::to_string(c.aspect);
        EXPECT_EQ(p.out, c.printed) << name;
        EXPECT_EQ(ws_local_viewport_cfg, c.cfg) << name;
        EXPECT_EQ(ws_local_viewport_slot, 0) << name << ": the setup host runs no session";
        EXPECT_EQ(g_video_aspect_num, c.num) << name;
        EXPECT_EQ(g_video_aspect_den, c.den) << name;
    }
}

TEST_F(DirectPath, the_command_line_has_the_last_word)
{
    make_dir("app/cards");
    // The folder is spelled with ".." on purpose: the state folder must come out as plain "cards"
    // under exe_dir_.
    HostStartup s = startup({"--renderer", "software", "--window-title", "Mine", "--memcard-dir", "cards/../cards"});
    s.state_dir = exe_dir_;
    // Both card names start filled in, so the empty strings expected below show that choosing a
    // card folder on the command line drops them.
    s.card1 = "one.mcd";
    s.card2 = "two.mcd";
    g_video_renderer = 1; // what the launcher chose
    // The renderer number and the backend pointer are separate globals that must change together:
    // 1 with GL_BACKEND becomes 0 with SW_BACKEND.
    g_b = &GL_BACKEND;
    s.language = "en";
    int status = 0;
    run(s, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(g_video_renderer, 0);
    EXPECT_EQ(g_b, &SW_BACKEND);
    EXPECT_EQ(s.window_title, "Mine");
    EXPECT_EQ(s.state_dir, exe_dir_ / "cards");
    EXPECT_EQ(s.card1, "");
    EXPECT_EQ(s.card2, "");
}

} // namespace
