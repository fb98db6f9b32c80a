// The setup host's process entry in its fixed order (see startup.h): forward
// to a finished product build, crash and exit handlers, the netplay start-up
// record, the command line, game.toml, settings.toml, the writable-state
// folder, game options, mods, the overlay set-up worker, then the launcher or
// the direct path (direct_path.cpp), which ends the run with status 1, as the
// setup host always does.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "host/bios.h"
#include "host/codegen_host.h"
#include "host/host_process.h"
#include "host/launch_paths.h"
#include "host/startup.h"
#include "launcher/launcher_entry.h"
#include "runtime/core/diag/crash_report.h"

namespace fs = std::filesystem;

PsxButtonMap controller_map[kPsxButtonCount] = {
    {0x0010, "up", "", 0},          {0x0040, "down", "", 0},        {0x0080, "left", "", 0},
    {0x0020, "right", "", 0},       {0x4000, "cross", "", 0},       {0x2000, "circle", "", 0},
    {0x8000, "square", "", 0},      {0x1000, "triangle", "", 0},    {0x0400, "l1", "", 0},
    {0x0800, "r1", "", 0},          {0x0100, "l2", "", 0},          {0x0200, "r2", "", 0},
    {0x0002, "l3", "", 0},          {0x0004, "r3", "", 0},          {0x0008, "start", "", 0},
    {0x0001, "select", "", 0},      {0, "ls_up", "", 0x0010},       {0, "ls_down", "", 0x0040},
    {0, "ls_left", "", 0x0080},     {0, "ls_right", "", 0x0020},    {0, "rs_up", "", 0},
    {0, "rs_down", "", 0},          {0, "rs_left", "", 0},          {0, "rs_right", "", 0},
};
std::unordered_map<std::string, std::array<PsxButtonMap, kPsxButtonCount>> controller_maps_by_guid;

void host_set_active_config_path(const fs::path& path); // intake.cpp

bool host_join_worker(HostStartup& s, std::string* error)
{
    if (!s.worker_started) return true;
    s.worker_started = false;
    return overlay_worker_join(&s.worker, error);
}

namespace {

// The soft exit leaves without the exit handlers: the children's groups,
// which a terminal's Ctrl-C no longer reaches, go first.
void host_soft_exit_handler(int sig)
{
    host_kill_child_groups();
    psx_soft_exit_handler(sig);
}

// A crash leaves without the exit handlers too: the generator, the compiler
// or a download would run on after the host.
void host_crash_handler(int sig)
{
    host_kill_child_groups();
    psx_signal_handler(sig);
}

// Why a game configuration path that names a folder cannot be loaded, with
// the file to give instead when the folder holds one.
std::string folder_instead_of_config(const fs::path& folder)
{
    const fs::path inside = folder / "game.toml";
    std::error_code ec;
    if (fs::is_regular_file(inside, ec)) return "--game names a folder; give its game.toml: " + inside.string();
    return "game.toml was not found there (--game names a folder)";
}

// Steps 6 to 11; false when the run must end (status in *status).
bool take_configuration(HostStartup& s, int* status)
{
    const fs::path config = host_find_game_config(s.cli, s.argv0.c_str());
    host_set_active_config_path(config);
    std::error_code ec;
    if (!config.empty() && fs::is_directory(config, ec)) {
        std::fprintf(stderr, "corvalith: failed to load --game %s: %s\n", config.c_str(),
                     folder_instead_of_config(config).c_str());
        *status = 1;
        return false;
    }
    if (!config.empty()) {
        try {
            const CorvalithV4::GameConfig cfg = CorvalithV4::load_game_config(config);
            s.has_config = true;
            s.config_path = config;
            host_take_game_config(s, cfg);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "corvalith: failed to load --game %s: %s\n", config.c_str(), e.what());
            *status = 1;
            return false;
        }
    }
    launcher_boot_timing_mark("host:game_config_done");

    host_take_user_settings(s);
    // The backend the run draws with; the launcher's choice and "--renderer"
    // may still replace it.
    host_select_renderer(g_video_renderer);
    if (!host_settle_state_dir(s)) {
        *status = 1;
        return false;
    }
    host_arm_game_options(s);
    host_init_mods(s);

    launcher_boot_timing_mark("host:pre_overlay_worker");
    if (s.has_config && s.overlay_cache) {
        overlay_worker_take_environment(&s.worker_inputs);
        overlay_worker_start(&s.worker, s.worker_inputs);
        s.worker_started = true;
    }
    return true;
}

} // namespace

void host_install_handlers()
{
    std::signal(SIGSEGV, host_crash_handler);
    std::signal(SIGABRT, host_crash_handler);
    std::signal(SIGINT, host_soft_exit_handler);
    std::signal(SIGTERM, host_soft_exit_handler);
    std::signal(SIGUSR1, host_soft_exit_handler);
    std::atexit(psx_atexit_handler);
}

int host_main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
    std::fputs("corvalith: main() entered\n", stderr);
    std::fflush(stderr);
    launcher_boot_timing_mark("host:main_enter");

    corvalith_codegen_host_forward_if_built(&kZublCodegenConfig, argc, argv);

    host_install_handlers();
    launcher_boot_timing_mark("host:crash_handlers");

    HostStartup s;
    s.argc = argc;
    s.argv = argv;
    s.argv0 = argc > 0 && argv && argv[0] ? argv[0] : "";
    s.exe_dir = exe_dir_from_argv(s.argv0.c_str());
    g_lnch_argv0 = s.argv0.c_str();

    s.net = host_netplay_defaults();
    psx_netplay_apply_env(&s.net);

    s.cli = host_parse_command_line(argc, argv, s.net);
    for (const std::string& warning : s.cli.warnings) std::fputs(warning.c_str(), stderr);
    s.net = s.cli.net;
    s.bios_path = s.cli.bios;
    s.bios_explicit = s.bios_from_cli = s.cli.bios_from_cli;
    std::string headless;
    const bool headless_env = host_env_get("PSX_HEADLESS", &headless) && host_headless_requested(headless.c_str());

    int status = 1;
    if (!take_configuration(s, &status)) return status;

    std::string no_launcher;
    const bool psx_no_launcher = host_env_get("PSX_NO_LAUNCHER", &no_launcher);
    if (!host_launcher_wanted(s.cli, psx_no_launcher, headless_env, s.skip_launcher)) return host_direct_path(s);

    launcher_boot_timing_mark("host:before_sdl_init");
    if (!g_host_launcher_services.sdl_init()) return host_direct_path(s);
    launcher_boot_timing_mark("host:after_sdl_init");

    status = host_launcher_handoff(s);
    return status >= 0 ? status : host_direct_path(s);
}
