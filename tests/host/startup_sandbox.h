// Test sandbox for the setup host's start-up run in-process: the host sandbox
// (temporary HOME and XDG folders, codegen state emptied) plus the start-up's
// environment switches unset, every runtime global the intake writes put back
// afterwards, an executable folder under the sandbox, and the launcher
// services replaced by a script the test writes.
#pragma once

#include <functional>

#include "config/game_options.h"
#include "config/text_xlate_internal.h"
#include "host/bios.h"
#include "host/overlay_worker.h"
#include "host/startup.h"
#include "launcher/launcher_entry.h"
#include "runtime/core/bus.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle_bios.h"
#include "runtime/devices/sio.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gl_backend.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/ws.h"
#include "tests/host/host_sandbox.h"

namespace host_test {

// What the scripted launcher sees and does: the records it was lent, and a
// body that may change the settings record and the output path.
struct ScriptedLauncher {
    int result = 1;
    std::function<void(OrbelLauncherCSettings&, char* out, size_t size)> on_run;
    int runs = 0;
    std::string title;
    std::string default_game;
    OrbelLauncherCSettings settings{};
    OrbelLauncherCHostConfig host{};
    std::string region;
    std::string game_title;
    std::string keybinds_ini; // the record's texts live only while the launcher runs
    std::string startup_notice;
};
inline ScriptedLauncher g_scripted_launcher;

inline int scripted_run_window(const char* title, OrbelLauncherCSettings* settings,
                               const OrbelLauncherCHostConfig* host, const char*, const char* default_game,
                               char* out, size_t size)
{
    ScriptedLauncher& l = g_scripted_launcher;
    ++l.runs;
    l.title = title ? title : "";
    l.default_game = default_game ? default_game : "";
    l.settings = *settings;
    l.host = *host;
    l.region = host->game_region ? host->game_region : "";
    l.game_title = host->game_title ? host->game_title : "";
    l.keybinds_ini = host->keybinds_ini_path ? host->keybinds_ini_path : "";
    l.startup_notice = host->startup_notice ? host->startup_notice : "";
    if (l.on_run) l.on_run(*settings, out, size);
    return l.result;
}

inline bool scripted_sdl_init() { return true; }
inline void scripted_sdl_quit() {}

class StartupSandbox : public HostSandbox {
protected:
    static constexpr const char* kSwitches[] = {
        "PSX_IDLE_SKIP", "PSX_PRECISE_SLICE", "PSX_OVERLAY_REGION_FLOOR", "PSX_FRAME_INTERPOLATION",
        "PSX_FRAME_INTERPOLATION_FPS", "PSX_HEADLESS", "PSX_NO_LAUNCHER", "PSX_NETPLAY", "PSX_NET_SLOT",
        "PSX_NET_SLOTS", "PSX_NET_INPUT_PLAYER", "PSX_NET_DELAY", "PSX_NET_PREDICTION", "PSX_NET_SESSION_ID",
        "PSX_NET_BIND", "PSX_NET_PEER", "PSX_NET_TRANSPORT", "PSX_NET_FORCE_TURN", "PSX_NET_MODE",
        "PSX_OVERLAY_CAPTURES", "PSX_OVERLAY_CAPTURE_ROOT", "PSX_OVERLAY_AUTOCOMPILE_CMD",
        "PSX_OVERLAY_AUTOCOMPILE_OFF", "PSX_OVERLAY_AUTOCOMPILE_CWD", "PSX_LAUNCHER_BOOT_TIMING", "LNG_BOOT_TIMING",
        "PSX_LANG"};

    void SetUp() override
    {
        HostSandbox::SetUp();
        for (const char* name : kSwitches) save_and_unset(name);
        saved_floor_ = g_overlay_region_floor;
        saved_text_lo_ = g_text_image_lo;
        saved_idle_ = g_idle_skip_enabled;
        saved_slice_ = g_psx_precise_slice;
        saved_hle_ = s_hle_sched_default;
        saved_multitap_ = sio_multitap_analog_hack;
        host_reset_runtime_globals();
        reset_neighbours();
        g_host_launcher_services = {scripted_sdl_init, scripted_sdl_quit, scripted_run_window};
        g_scripted_launcher = ScriptedLauncher{};
        exe_dir_ = make_dir("app");
        argv0_ = (exe_dir_ / "corvalith").string();
        write_file(argv0_, "");
        make_dir("work");
        fs::current_path(root_ / "work");
    }

    void TearDown() override
    {
        g_host_launcher_services = kHostLauncherServicesReal;
        g_scripted_launcher = ScriptedLauncher{};
        host_reset_runtime_globals();
        g_overlay_region_floor = saved_floor_;
        g_text_image_lo = saved_text_lo_;
        g_idle_skip_enabled = saved_idle_;
        g_psx_precise_slice = saved_slice_;
        s_hle_sched_default = saved_hle_;
        sio_multitap_analog_hack = saved_multitap_;
        sio_set_legacy_cfg(0);
        g_overlay_autocompile = OverlayAutocompile{};
        reset_neighbours();
        HostSandbox::TearDown();
    }

    // A start-up record as main has it after the command line.
    HostStartup startup(std::vector<std::string> args = {})
    {
        HostStartup s;
        s.argv0 = argv0_;
        s.exe_dir = exe_dir_;
        argv_text_ = args;
        argv_text_.insert(argv_text_.begin(), argv0_);
        argv_.clear();
        for (std::string& a : argv_text_) argv_.push_back(a.c_str());
        s.cli = host_parse_command_line(static_cast<int>(argv_.size()), argv_.data(), host_netplay_defaults());
        s.net = s.cli.net;
        s.bios_path = s.cli.bios;
        s.bios_explicit = s.bios_from_cli = s.cli.bios_from_cli;
        return s;
    }

    // Loads a game.toml written to the executable's folder and takes it in.
    void take_game(HostStartup& s, const std::string& text)
    {
        write_file(exe_dir_ / "game.toml", text);
        s.has_config = true;
        s.config_path = exe_dir_ / "game.toml";
        host_take_game_config(s, CorvalithV4::load_game_config(s.config_path));
    }

    fs::path exe_dir_;
    std::string argv0_;
    std::vector<std::string> argv_text_;
    std::vector<const char*> argv_;

private:
    // What start-up sets in other areas: the GPU backend, the widescreen
    // tables, the translation tables with their upload hook, the game-option
    // table.
    static void reset_neighbours()
    {
        g_b = &SW_BACKEND;
        ws_reset();
        gl::s_wide_fast = 1;
        Corvalith::GTE::s_ws_dome_call_sites_n = 0;
        text_xlate::g_lang = "en";
        text_xlate::g_dir.clear();
        text_xlate::g_table.clear();
        text_xlate::g_vram_patches.clear();
        text_xlate::g_vram_patch_n = 0;
        text_xlate::g_apply_armed = false;
        text_xlate::g_capture_on = false;
        g_gpu_vram_patch_hook = nullptr;
        game_options_configure(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    }

    uint32_t saved_floor_ = 0;
    uint32_t saved_text_lo_ = 0;
    int saved_idle_ = 0;
    int saved_slice_ = 0;
    int saved_hle_ = 0;
    int saved_multitap_ = 0;
};

// The minimal game.toml with more keys in its [game] table and more tables.
inline std::string game_toml(const std::string& game_keys, const std::string& tables = "")
{
    std::string text = kMinimalGameToml;
    text.insert(text.find('\n') + 1, game_keys);
    return text + tables;
}

// Runs what prints into a string (standard output and standard error each).
struct Printed {
    std::string out;
    std::string err;
};
inline Printed printed_by(const std::function<void()>& fn)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    Printed p;
    p.err = testing::internal::GetCapturedStderr();
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

} // namespace host_test
