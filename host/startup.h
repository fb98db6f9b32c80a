// The setup host's start-up: the process entry and its fixed order, the
// command line, the intake of game.toml, settings.toml and the environment
// into the runtime's globals and the choices the later steps use, the
// writable-state folder, game options and mods, the launch decision, and the
// hand-off to the launcher with what follows its result. The direct path
// settles what a game host would run with (the overlay set-up worker's
// result, mods, viewport, language, command-line overrides, BIOS); the setup
// host carries no compiled game, so that path ends by telling the user to
// finish Generate & rebuild.
//
// Every road out of host_main returns the process status (0 only when the
// launcher window was closed) or replaces the process (forwarding, relaunch).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/game_config.h"
#include "config/user_settings.h"
#include "host/overlay_worker.h"
#include "launcher/orbel_launcher.h"
#include "mods/mod_runtime.h"
#include "net/lan/lan.h"
#include "runtime/core/game_host.h"
#include "state/state.h"

// ---- the command line ----

struct HostCommandLine {
    std::string bios = "bios/SCPH1001.BIN";
    bool bios_from_cli = false; // "--bios" or a positional path chose it
    bool has_game = false;
    std::string game;
    bool has_disc = false;
    std::string disc;
    bool has_memcard_dir = false;
    std::string memcard_dir;
    int renderer = -1; // -1 none, 0 software, 1 OpenGL, 2 Vulkan
    bool has_window_title = false;
    std::string window_title;
    bool force_launcher = false;
    bool no_launcher = false;
    NetplayConfig net{};
    std::vector<std::string> warnings; // lines for standard error, in order
};

// The netplay start-up record before the environment: bind "0.0.0.0:7777",
// input delay 2, prediction 4, session 1, two slots, input player -1.
NetplayConfig host_netplay_defaults();

// Reads the arguments after argv[0], left to right; net is the record the
// environment made, which the netplay options change. Never fails: unknown or
// incomplete options are ignored; a second positional path becomes a warning.
HostCommandLine host_parse_command_line(int argc, const char* const* argv, const NetplayConfig& net);

// The crash and exit handlers of the setup host's process: a crash, an
// abort and a soft exit (SIGINT, SIGTERM, SIGUSR1) first end the child
// processes' groups; the run report is written at exit.
void host_install_handlers();


// The renderer words of "--renderer", indexed by the renderer number
// (0 software, 1 OpenGL, 2 Vulkan).
inline constexpr const char* kHostRendererNames[] = {"software", "opengl", "vulkan"};

// PSX_HEADLESS counts when set, not empty and not beginning with '0'.
bool host_headless_requested(const char* value);
// The launch decision: "--launcher" forces the launcher; otherwise
// PSX_NO_LAUNCHER (set at all, whatever its value), the no-launcher flag
// ("--no-launcher", "--headless", PSX_HEADLESS) or settings' skip_launcher
// take the direct path.
bool host_launcher_wanted(const HostCommandLine& cli, bool psx_no_launcher_set, bool headless_env,
                          bool skip_launcher);

// ---- runtime globals the start-up fills (read by the presenter, the audio
// and input code of a game host, and the launcher's netplay bridge) ----
extern "C" {
extern int g_video_scale;
extern int g_video_win_w;
extern int g_video_aa;
extern int g_video_texfilter;
extern int g_video_fmv_filter;
extern int g_video_geometry_correction;
extern int g_video_perspective_texturing;
extern int g_video_renderer;
extern int g_video_screen;
extern int g_video_aspect_num;
extern int g_video_aspect_den;
extern int g_frame_interpolation;
extern int g_frame_interpolation_fps;
extern int g_fmv_skip_total_table;
extern int g_fmv_skip_movie_id;
extern int g_fmv_skip_no_xa_hold;
extern int g_audio_spu_hq;
extern int g_auto_skip_fmv;
extern int g_turbo_audio_sink_config_enabled;
extern int g_turbo_audio_sink_enabled;
extern int g_turbo_loads_enabled;
extern int g_fullscreen;
extern int g_audio_freq;
extern int g_rewind_depth;
extern int g_rewind_interval;
extern int g_hotkey_pad_rewind;
extern int g_hotkey_pad_save_state_menu;
extern int g_force_digital_pads;
extern int g_netplay_local_viewport;
extern int g_netplay_local_viewport_aspect;
extern int s_volume;
// Launcher-side globals of the netplay bridge the start-up sets.
extern int g_lnch_multitap_analog;
extern int g_lnch_game_players;
extern int g_lobby_max_slots;
extern char g_lnch_netplay_game_name[128];
extern char g_lnch_settings_path[1024];
extern char g_lnch_lobby_url[256];
extern char g_oui_keybinds_path[1024];
extern char g_oui_config_ini_path[1024];
}
extern std::string s_picker_game_name;

// The pad-button vocabulary: the names are the keys of keybinds.ini, the
// masks the digital pad's button bits; the left stick's directions carry the
// D-pad bit of their direction as alias. Per-gamepad copies are keyed by GUID.
struct PsxButtonMap {
    uint16_t mask;
    const char* name;
    std::string binding;
    uint16_t alias;
};
inline constexpr int kPsxButtonCount = 24;
extern PsxButtonMap controller_map[kPsxButtonCount];
extern std::unordered_map<std::string, std::array<PsxButtonMap, kPsxButtonCount>> controller_maps_by_guid;

// Puts every global above back to its value before start-up (tests).
void host_reset_runtime_globals();

inline constexpr int kDefaultRewindPad = 1272;
inline constexpr int kDefaultSaveStateMenuPad = 2040;
inline constexpr int kDefaultDeadzone = 3277;

// The start-up choices main keeps for the rest of the run.
struct HostStartup {
    int argc = 0;
    char** argv = nullptr;
    std::string argv0;
    std::filesystem::path exe_dir;
    HostCommandLine cli;
    NetplayConfig net{};

    std::string bios_path = "bios/SCPH1001.BIN";
    bool bios_explicit = false;
    bool bios_from_cli = false;
    // settings.toml names a BIOS that is not there (a drive not plugged in):
    // the run uses none, and Play keeps the path for the next run.
    bool settings_bios_missing = false;

    bool has_config = false;
    std::filesystem::path config_path; // as chosen; empty without a game configuration
    std::filesystem::path project_root;
    std::string game_name;
    std::string game_id;
    std::string game_region;
    int players = 1;
    std::filesystem::path exe_image;
    uint32_t entry_pc = 0;
    bool has_disc_crc = false;
    uint32_t disc_crc = 0;
    bool offer_vulkan = false;
    bool lock_mode = false;
    bool lock_device = false;
    int game_pad_mode[2] = {1, 1};
    bool fast_boot = false;
    bool bios_hle = true;
    bool overlay_cache = false;

    std::string disc_path;
    // disc_path is the game chosen in an earlier run (settings.toml or
    // disc.cfg), not one game.toml suggests or the command line names.
    bool disc_remembered = false;
    std::filesystem::path state_dir;
    std::string card1;
    std::string card2;
    std::string language = "en";
    std::vector<CorvalithV4::RuntimeConfig::LanguageOption> languages;
    std::string device[2] = {"keyboard", "none"};
    int pad_mode[2] = {1, 1};
    int deadzone[2] = {kDefaultDeadzone, kDefaultDeadzone};
    bool enable1 = true;
    bool enable2 = true;
    bool multitap = true;
    bool multitap_analog = true;
    bool skip_launcher = false;
    std::string player_name;
    std::string window_title = "Skarnholt Vorudozaze";

    // As read: a syntax error or a read failure gives the defaults, and after
    // a read failure (read_error kept) Play saves nothing over the file.
    CorvalithV4::UserSettings settings;
    bool renderer_from_settings = false;
    // What start-up met that the user must read in the launcher, one short
    // line each, in the order met (standard error has the long form).
    std::vector<std::string> notices;

    OverlayWorkerInputs worker_inputs;
    OverlayWorkerThread worker;
    bool worker_started = false;
};

// ---- configuration intake ----

// The game configuration's path: "--game" (a relative one looked up near the
// executable first), else a game.toml near the executable; empty when none.
std::filesystem::path host_find_game_config(const HostCommandLine& cli, const char* argv0);
// Copies a loaded game configuration into the runtime's globals and the
// choices (widescreen tables included). May raise what the translation
// tables raise.
void host_take_game_config(HostStartup& s, const CorvalithV4::GameConfig& cfg);
// The widescreen globals from the configuration's [widescreen] tables.
void host_take_widescreen(const CorvalithV4::GameConfig& cfg);
// settings.toml beside the executable, the mod-owned features and the
// environment switches after it.
void host_take_user_settings(HostStartup& s);
// 0 (off), 1-26, 100-111 and values above 1000 are kept; anything else gives fallback.
int host_pad_hotkey(int value, int fallback);
// Points the GPU at the backend of a renderer number; false (backend
// unchanged) for a number outside 0-2.
bool host_select_renderer(int renderer);
// A path given relative to the executable's folder, normalised (an absolute
// one stays where it is).
std::filesystem::path host_path_beside_exe(const HostStartup& s, const std::string& path);
// The writable-state folder; false (the run ends with status 1) when the
// "--memcard-dir" folder cannot be created.
bool host_settle_state_dir(HostStartup& s);
// game_options.toml beside the configuration and the per-game options file.
void host_arm_game_options(HostStartup& s);
// The mod runtime on "mods" beside the executable; a failure is reported only.
void host_init_mods(HostStartup& s);

// ---- the launcher hand-off ----

namespace CorvalithV4 {
// 0 none (empty or "none"), 1 keyboard, 2 any other device (a gamepad).
int launcher_source_from_device(const std::string& device);
} // namespace CorvalithV4

// "(USA)", "(Europe)", "(Japan)" from the id's prefix when region is empty;
// region itself otherwise; "" when neither says.
std::string host_region_label(const std::string& region, const std::string& game_id);
// The renderer the launcher may show: 1 (OpenGL) for one outside the offered
// range or for software that settings.toml did not choose.
int host_launcher_renderer(int renderer, bool offer_vulkan, bool software_chosen);
int host_deadzone_percent(int deadzone);
int host_aspect_choice(int num, int den); // 0 4:3, 1 16:9, 2 21:9

// What start-up uses to run the launcher; tests replace them.
struct HostLauncherServices {
    bool (*sdl_init)(void); // video and gamepad; false when SDL cannot start
    void (*sdl_quit)(void);
    int (*run_window)(const char* title, OrbelLauncherCSettings* settings, const OrbelLauncherCHostConfig* host,
                      const char* exe_dir, const char* default_game_path, char* game_path_out, size_t game_path_size);
};
extern HostLauncherServices g_host_launcher_services;
// The services as the program starts (SDL and the real launcher).
extern const HostLauncherServices kHostLauncherServicesReal;

// Runs the launcher once and acts on its result. Returns the process status
// when the run ends here (0 closed, 1 for an aborted netplay launch), or -1
// to continue into the direct path. A relaunch replaces the process or ends
// it with status 1.
int host_launcher_handoff(HostStartup& s);

// ---- the run ----

// The direct path (launcher skipped, SDL unavailable, or Play): joins the
// overlay set-up worker, commits the mods for the disc (clears them for
// netplay) and activates their plugins, applies the local viewport, the
// language and the command-line overrides, reports on the BIOS, and ends as
// the setup host always does, with status 1.
int host_direct_path(HostStartup& s);
// Joins the worker if it was started; false with its error text.
bool host_join_worker(HostStartup& s, std::string* error);

// The process entry: start-up in its fixed order, then the launcher or the
// direct path. Returns the process status.
int host_main(int argc, char** argv);
