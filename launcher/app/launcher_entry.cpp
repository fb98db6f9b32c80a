// The launcher's entry function: opens the window, builds the model from
// the host's records, loads the bindings, picks the console's theme, runs
// the frame loop until the user decides, tears the window down and turns the
// run's outcome into the result code, the settings record written back, the
// game path and the relaunch path.
#include "launcher/launcher_entry.h"

#include <memory>

#include "launcher/app/frame_loop.h"
#include "launcher/binds/launcher_binds.h"
#include "launcher/model/launcher_model.h"
#include "launcher/platform/launcher_platform.h"
#include "launcher/widgets/launcher_ui.h"

extern "C" {
char g_last_relaunch_exe[512];
uint8_t s_quit_sdl = 1;
}

namespace {

constexpr int kWindowWidth = 1100;
constexpr int kWindowHeight = 880;

void write_game_path(const LauncherModel& model, const char* default_game_path, char* out, size_t size)
{
    if (!out || size == 0) return;
    const char* path = "";
    if (model.patched_rom_path[0])
        path = model.patched_rom_path;
    else if (model.game_path[0])
        path = model.game_path;
    else if (default_game_path)
        path = default_game_path;
    safe_copy(out, size, path);
}

} // namespace

extern "C" int orbel_launcher_run_window(const char* title, OrbelLauncherCSettings* settings,
                                         const OrbelLauncherCHostConfig* host, const char* /*exe_dir*/,
                                         const char* default_game_path, char* game_path_out, size_t game_path_size)
{
    g_last_relaunch_exe[0] = '\0';
    launcher_boot_timing_mark("oui:run_window:enter");

    LauncherPlatform platform;
    if (!launcher_platform_open(&platform, title ? title : "Launcher", kWindowWidth, kWindowHeight))
        return kLauncherNoWindow;

    // Tens of kilobytes: kept off the stack of whatever thread the host runs.
    const auto model = std::make_unique<LauncherModel>();
    launcher_model_init(model.get(), settings, host, default_game_path);
    launcher_binds_load(model.get(), host ? host->config_ini_path : nullptr, host ? host->keybinds_ini_path : nullptr);
    launcher_boot_timing_mark("oui:model+binds_ready");

    const LauncherTheme theme = launcher_theme(launcher_theme_kind(host ? host->platform_id : nullptr));
    const int run_result = launcher_backend_run(&platform, model.get(), &theme);
    // A job still running belongs to this run only: its result must never
    // reach the model of a later call.
    launcher_model_end_run(model.get());
    launcher_platform_close(&platform);

    if (run_result != kRunResultPlay && run_result != kRunResultRelaunch) return kLauncherClosed;
    if (settings) *settings = model->settings;
    write_game_path(*model, default_game_path, game_path_out, game_path_size);
    if (run_result == kRunResultPlay) return kLauncherPlay;
    if (model->built_exe_path[0]) safe_copy(g_last_relaunch_exe, sizeof g_last_relaunch_exe, model->built_exe_path);
    return kLauncherRelaunch;
}
