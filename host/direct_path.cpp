// The direct path: where the setup host goes when the launcher is skipped,
// when SDL cannot start, or when the launcher returns Play or anything but
// close and relaunch. It settles what a game host would run with: the
// overlay set-up worker's result, the mod plan and the plugins' choices, the
// local viewport, the translation language, the command-line overrides and
// the BIOS. The setup host carries no compiled game or BIOS, so the path
// always ends by telling the user to finish Generate & rebuild, status 1.
#include <cstdio>
#include <filesystem>
#include <string>

#include "config/text_xlate.h"
#include "host/bios.h"
#include "host/launch_paths.h"
#include "host/startup.h"
#include "mods/mod_runtime.h"
#include "runtime/gpu/ws.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetupTitle = "Setup host — finish Generate & rebuild";
constexpr const char* kSetupText =
    "This executable is the first-run setup host (no game/BIOS code linked).\n\nUse Generate & rebuild in the "
    "launcher. After that succeeds, open this same shortcut again — it starts the game from build-release/ (where "
    "bios/, mods/, and settings live).\n\nOr run build-release/<game>.exe directly.";

// A netplay session always runs without mods; any other run commits the
// selection for its disc. False when the run must end.
bool settle_mods(const HostStartup& s)
{
    std::string error;
    if (s.net.enabled) {
        if (CorvalithV4::mod_runtime_clear_for_netplay(&error)) return true;
        std::fprintf(stderr, "corvalith: cannot clear mods for netplay: %s\n", error.c_str());
        return false;
    }
    if (CorvalithV4::mod_runtime_commit(s.disc_path, &error)) return true;
    std::fprintf(stderr, "corvalith: cannot launch with selected mods: %s\n", error.c_str());
    return false;
}

// The plugins own these knobs: each starts unset for them to choose.
void activate_plugins()
{
    g_mod_load_wall_multiplier = -1;
    g_mod_load_release_frames = -1;
    g_mod_disc_speed_divisor = -1;
    g_mod_disc_instant_rate = -1;
    g_turbo_audio_sink_enabled = g_turbo_audio_sink_config_enabled;
    g_turbo_loads_enabled = 0;
    mod_runtime_activate_plugins();
}

void fixed_aspect(int num, int den)
{
    g_video_aspect_num = num;
    g_video_aspect_den = den;
    std::printf("corvalith: mod selected fixed display aspect %u:%u\n", static_cast<unsigned>(num),
                static_cast<unsigned>(den));
}

void settle_local_viewport(const HostStartup& s)
{
    if (!s.net.enabled || g_netplay_local_viewport != 1 || g_netplay_local_viewport_aspect == 0) {
        ws_local_viewport_cfg = 0;
        ws_local_viewport_slot = 0;
        ws_nw_sync_target();
        return;
    }
    ws_local_viewport_cfg = 1;
    // The second local slot of a live session draws the other half; the
    // setup host starts no session, so it is always the first.
    ws_local_viewport_slot = 0;
    ws_nw_sync_target();
    switch (g_netplay_local_viewport_aspect) {
    case 1:
        fixed_aspect(16, 9);
        break;
    case 2:
        fixed_aspect(21, 9);
        break;
    case 3:
        fixed_aspect(16, 9);
        std::printf("corvalith: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n", 16,
                    9, 21u, 9u);
        break;
    default:
        break;
    }
}

void settle_load_acceleration()
{
    if (g_mod_load_wall_multiplier < 0) return;
    g_turbo_loads_enabled = 1;
    g_turbo_audio_sink_enabled = g_mod_load_wall_multiplier >= 2 ? 1 : 0;
    if (g_mod_load_wall_multiplier == 0)
        std::printf("corvalith: mod selected uncapped load acceleration (%d release frames)\n",
                    g_mod_load_release_frames);
    else
        std::printf("corvalith: mod selected %dx load acceleration (%d release frames)\n", g_mod_load_wall_multiplier,
                    g_mod_load_release_frames);
}

// The command line has the last word over settings and the launcher.
void apply_command_line(HostStartup& s)
{
    if (s.cli.renderer >= 0) g_video_renderer = s.cli.renderer;
    host_select_renderer(g_video_renderer);
    if (s.cli.has_window_title) s.window_title = s.cli.window_title;
    if (s.cli.has_memcard_dir) {
        // Made when start-up took it; only pointed at again here.
        s.state_dir = host_path_beside_exe(s, s.cli.memcard_dir);
        s.card1.clear();
        s.card2.clear();
    }
}

// The BIOS a game host would boot: the explicit choice, else the remembered
// one when its file exists; "" when there is none.
fs::path chosen_bios(const HostStartup& s)
{
    fs::path bios;
    if (s.bios_explicit && !s.bios_path.empty())
        bios = resolve_bios_path(s.bios_path.c_str(), s.argv0.c_str());
    else
        bios = read_cached_path(s.argv0.c_str(), "bios.cfg");
    std::error_code ec;
    return !bios.empty() && fs::is_regular_file(bios, ec) ? bios : fs::path();
}

} // namespace

int host_direct_path(HostStartup& s)
{
    std::string error;
    if (!host_join_worker(s, &error)) {
        std::fprintf(stderr, "corvalith: overlay cache init failed: %s\n", error.c_str());
        return 1;
    }
    if (!settle_mods(s)) return 1;
    activate_plugins();
    settle_local_viewport(s);
    settle_load_acceleration();
    text_xlate_set_language(s.language.c_str());
    apply_command_line(s);

    const fs::path bios = chosen_bios(s);
    if (!bios.empty())
        validate_bios_for_launch(bios);
    else
        std::fprintf(stderr, "%s: %s\n", kSetupTitle, kSetupText);
    std::fprintf(stderr, "corvalith: no BIOS selected; exiting.\n");
    return 1;
}
