// The launcher library's entry: the one function a host calls to show the
// launcher window and learn what the user decided, the two globals the host
// shares with it, and the boot-timing mark the host also records. The
// records it takes are those of orbel_launcher.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/orbel_launcher.h"

extern "C" {

// Results of orbel_launcher_run_window.
enum : int {
    kLauncherPlay = 0,     // settings and game path written back
    kLauncherClosed = 1,   // window closed, Quit, script or smoke-test end
    kLauncherNoWindow = 2, // the window or its OpenGL context could not be made
    kLauncherRelaunch = 3, // settings and game path written back; g_last_relaunch_exe holds the build
};

// Opens the 1100 x 880 launcher window, runs it until the user decides and
// returns one of the results above. settings, host, default_game_path and
// game_path_out may be null; exe_dir is accepted for the host's convenience
// and not used.
int orbel_launcher_run_window(const char* title, OrbelLauncherCSettings* settings,
                              const OrbelLauncherCHostConfig* host, const char* exe_dir,
                              const char* default_game_path, char* game_path_out, size_t game_path_size);

// The executable a successful rebuild produced; emptied at every entry and
// filled only when the entry returns kLauncherRelaunch.
extern char g_last_relaunch_exe[512];
// 1 (the default): the launcher shuts SDL down when it is done with its
// window. A host that keeps using SDL afterwards sets it to 0 first.
extern uint8_t s_quit_sdl;

// Prints "[boot-timing] ..." with the time since the previous and the first
// mark when PSX_LAUNCHER_BOOT_TIMING (or, when that is unset or empty,
// LNG_BOOT_TIMING) starts with anything but "0". Decided once per process.
void launcher_boot_timing_mark(const char* label);

} // extern "C"
