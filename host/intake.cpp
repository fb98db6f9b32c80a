// Start-up configuration intake (see startup.h): the built-in defaults, then
// game.toml, then settings.toml, then the environment, into the runtime's
// globals and the choices the launcher hand-off and the direct path use.
// Also the writable-state folder, the game options and the mod runtime's
// initialisation. The loaders are the configuration area's; only the order and
// the rules of taking their records in live here.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

#include "config/codegen_digest.h"
#include "config/game_options.h"
#include "config/regular_file.h"
#include "config/text_xlate.h"
#include "config/toml_read.h"
#include "host/bios.h"
#include "host/host_process.h"
#include "host/launch_paths.h"
#include "host/startup.h"
#include "runtime/core/bus.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/hle_bios.h"
#include "runtime/devices/sio.h"
#include "runtime/gpu/gpu.h"

namespace fs = std::filesystem;

// ---- runtime globals the start-up fills ----
extern "C" {
// The initial values in this block are repeated in host_reset_runtime_globals. A changed default
// must be changed in both places, or a reset would give another state than a fresh process.
int g_video_scale = 1;
int g_video_win_w = 0;
int g_video_aa = 1;
int g_video_texfilter = 0;
int g_video_fmv_filter = 0;
int g_video_geometry_correction = 0;
int g_video_perspective_texturing = 0;
// An index into kHostRendererNames, checked by host_select_renderer. The settings intake falls
// back from 2 (Vulkan) to 1 (OpenGL) when the game does not offer Vulkan.
int g_video_renderer = 1;
int g_video_screen = 0;
int g_video_aspect_num = 4;
int g_video_aspect_den = 3;
int g_frame_interpolation = 0;
int g_frame_interpolation_fps = 0;
int g_fmv_skip_total_table = 0;
int g_fmv_skip_movie_id = 0;
int g_fmv_skip_no_xa_hold = 4;
int g_audio_spu_hq = 0;
int g_auto_skip_fmv = 0;
int g_turbo_audio_sink_config_enabled = 0;
int g_turbo_audio_sink_enabled = 0;
int g_turbo_loads_enabled = 0;
int g_fullscreen = 0;
int g_audio_freq = 44100;
int g_rewind_depth = 50;
int g_rewind_interval = 15;
int g_hotkey_pad_rewind = kDefaultRewindPad;
int g_hotkey_pad_save_state_menu = kDefaultSaveStateMenuPad;
int g_force_digital_pads = 0;
int g_netplay_local_viewport = 0;
int g_netplay_local_viewport_aspect = 0;
int s_volume = 100;
int g_lnch_multitap_analog = 1;
int g_lnch_game_players = 1;
int g_lobby_max_slots = 2;
char g_lnch_netplay_game_name[128];
char g_lnch_settings_path[1024];
char g_lnch_lobby_url[256];
char g_oui_keybinds_path[1024];
char g_oui_config_ini_path[1024];
}
std::string s_picker_game_name = "Corvalith";

namespace {

// The game configuration's path for the runtime's text pointer.
std::string s_active_config_path;

constexpr const char* kSettingsIgnoredTitle = "Settings file ignored";
constexpr const char* kVulkanNotOffered =
    "corvalith: settings requested Vulkan, but this game does not offer Vulkan in the launcher; using OpenGL.\n";
constexpr const char* kSettingsTurboDeprecated =
    "corvalith: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast Loading (host "
    "pacing)\" mod instead. The stale key is dropped on the next settings save.\n";
// The three insertions are the first key, a separator and the second key; host_take_game_config
// passes "" for the parts that do not apply.
constexpr const char* kGameTurboDeprecated =
    "corvalith: game.toml [runtime] %s%s%s is DEPRECATED and ignored; load acceleration is off unless the player "
    "enables the \"Fast Loading (host pacing)\" mod. Remove the key from game.toml.\n";

void copy_text(char* out, size_t size, const std::string& text)
{
    // snprintf cuts the text to size - 1 bytes and still ends it with a NUL. A caller for which a
    // cut value would be wrong must check the length beforehand, as the settings path does.
    std::snprintf(out, size, "%s", text.c_str());
}

// Where a settings file that does not parse stops, as "line 3: <what the
// TOML reader says>"; "" when the file cannot be read again or parses now.
std::string settings_syntax_detail(const fs::path& path)
{
    std::string text;
    if (!CorvalithV4::read_regular_file(path, std::numeric_limits<size_t>::max(), &text)) return "";
    // The pre-check goes first, so when it finds a problem its wording is used and the parser is
    // not asked.
    if (std::string problem = CorvalithV4::toml_precheck(text); !problem.empty()) return problem;
    try {
        CorvalithV4::parse_toml_text(text, path.filename().string());
    } catch (const toml::syntax_error& e) {
        // Only a syntax error carries a position to report; other exceptions are swallowed and end
        // in the empty result, for which the caller has its own wording.
        return CorvalithV4::syntax_error_line(e);
    } catch (const std::exception&) {
    }
    return "";
}

// Appends each non-zero address not yet present while the table has room.
void merge_sites(uint32_t* table, int* count, int capacity, const std::vector<uint32_t>& sites)
{
    // With a table holding A, a capacity of 2 and the sites 0, A, B, C, the zero and the repeated
    // A are skipped, B becomes the second entry and C is dropped without a message. The count is
    // not reset here, so repeated calls add to what is there.
    for (uint32_t address : sites) {
        if (address == 0) continue;
        bool present = false;
        for (int i = 0; i < *count; ++i) present = present || table[i] == address;
        if (!present && *count < capacity) table[(*count)++] = address;
    }
}

fs::path folder_of(const fs::path& file)
{
    const fs::path parent = file.parent_path();
    // A bare "game.toml" has an empty parent; "." keeps the result usable as a folder.
    return parent.empty() ? fs::path(".") : parent;
}

} // namespace

fs::path host_path_beside_exe(const HostStartup& s, const std::string& path)
{
    const fs::path given = path;
    // Relative paths start at the program's folder, not the current one: with exe_dir /opt/app,
    // "../cards" becomes /opt/cards. The ".." is resolved in the text alone, without looking at
    // the disk or at symbolic links.
    return (given.is_absolute() ? given : s.exe_dir / given).lexically_normal();
}

// The intake functions change many of these globals only when a key is present, and merge_sites
// appends, so without this reset values of an earlier start-up in the same process would carry
// over into the next.
void host_reset_runtime_globals()
{
    g_video_scale = 1;
    g_video_win_w = 0;
    g_video_aa = 1;
    g_video_texfilter = g_video_fmv_filter = 0;
    g_video_geometry_correction = g_video_perspective_texturing = 0;
    g_video_renderer = 1;
    g_video_screen = 0;
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    g_frame_interpolation = g_frame_interpolation_fps = 0;
    g_fmv_skip_total_table = g_fmv_skip_movie_id = 0;
    g_fmv_skip_no_xa_hold = 4;
    g_audio_spu_hq = g_auto_skip_fmv = 0;
    g_turbo_audio_sink_config_enabled = g_turbo_audio_sink_enabled = g_turbo_loads_enabled = 0;
    g_fullscreen = 0;
    g_audio_freq = 44100;
    g_rewind_depth = 50;
    g_rewind_interval = 15;
    g_hotkey_pad_rewind = kDefaultRewindPad;
    g_hotkey_pad_save_state_menu = kDefaultSaveStateMenuPad;
    g_force_digital_pads = 0;
    g_netplay_local_viewport = g_netplay_local_viewport_aspect = 0;
    s_volume = 100;
    g_lnch_multitap_analog = 1;
    g_lnch_game_players = 1;
    g_lobby_max_slots = 2;
    // A NUL in the first byte is enough to make these read as empty strings; the bytes behind it
    // stay.
    for (char* text : {g_lnch_netplay_game_name, g_lnch_settings_path, g_lnch_lobby_url, g_oui_keybinds_path,
                       g_oui_config_ini_path, g_lnch_expected_serial, g_session_disc_fp, g_lnch_session_bios})
        text[0] = '\0';
    g_lnch_expected_crc = 0;
    g_lnch_has_crc = false;
    g_lnch_netplay_available = false;
    g_lnch_argv0 = nullptr;
    g_lnch_pending_direct_launch = {};
    s_picker_game_name = "Corvalith";
    s_active_config_path.clear();
    // The pointer refers to the buffer of s_active_config_path, so the two are reset together here
    // and set together in host_set_active_config_path.
    g_active_config_path = nullptr;
    s_openbios_allowed = true;
    g_netplay_disc_expect = {};
    // Resetting the counts empties the tables, as merge_sites looks only at entries below the
    // count.
    s_horizon_sites_n = s_extra_horizon_sites_n = 0;
}

int host_pad_hotkey(int value, int fallback)
{
    // Kept are 0, 1 to 26, 100 to 111 and values from 1001 up. So 27, 99, 112, 1000 and negative
    // numbers give the fallback.
    const bool kept = value == 0 || (value >= 1 && value <= 26) || (value >= 100 && value <= 111) || value > 1000;
    return kept ? value : fallback;
}

// Runs before host_take_user_settings, which lays the user's choices over what is stored here and
// also reads offer_vulkan and game_pad_mode. The caller sets s.config_path first, because the
// closing message prints it.
void host_take_game_config(HostStartup& s, const CorvalithV4::GameConfig& cfg)
{
    const CorvalithV4::RuntimeConfig& rc = cfg.runtime;

    g_netplay_disc_expect.require_full_cue = cfg.netplay_require_cue;
    g_netplay_disc_expect.track_count = cfg.netplay_required_tracks;
    g_netplay_disc_expect.check_lead_out = cfg.netplay_has_required_leadout_lba;
    g_netplay_disc_expect.lead_out_lba = cfg.netplay_required_leadout_lba;
    g_netplay_disc_expect.toc_fingerprint = cfg.netplay_required_disc_fp;
    // Texts that are not matched here or in the aspect chain below become 0 without a message.
    g_netplay_local_viewport = cfg.netplay_local_viewport == "vertical_split" ? 1 : 0;
    const std::string& aspect = cfg.netplay_local_viewport_aspect;
    g_netplay_local_viewport_aspect = aspect == "16:9" ? 1 : aspect == "21:9" ? 2 : aspect == "adaptive" ? 3 : 0;

    // Of several discs the first one is taken; a remembered disc may still replace it in
    // host_take_user_settings.
    if (!cfg.disc_paths.empty()) s.disc_path = cfg.disc_paths.front().string();
    // The weakest explicit choice of the state folder: host_settle_state_dir lets settings.toml
    // and --memcard-dir go before it.
    if (rc.has_memcard_dir) s.state_dir = rc.memcard_dir;
    if (rc.has_window_title) s.window_title = rc.window_title;

    // The default is filled in before text_xlate_init gets the language, so that call does not see
    // an empty one.
    s.language = rc.language.empty() ? "en" : rc.language;
    s.languages = rc.languages;
    text_xlate_init(cfg.project_root.c_str(), s.language.c_str());

    // Presence is tested, not the value, so a key set to false is reported too. With both keys
    // present the message names "turbo_loads / offer_turbo_loads".
    if (rc.has_turbo_loads || rc.has_offer_turbo_loads)
        std::printf(kGameTurboDeprecated, rc.has_turbo_loads ? "turbo_loads" : "",
                    rc.has_turbo_loads && rc.has_offer_turbo_loads ? " / " : "",
                    rc.has_offer_turbo_loads ? "offer_turbo_loads" : "");
    if (rc.turbo_audio_sink) {
        g_turbo_audio_sink_config_enabled = g_turbo_audio_sink_enabled = 1;
        std::printf("corvalith: turbo_audio_sink enabled (opt-in)\n");
    }

    std::string idle_skip;
    if (host_env_get("PSX_IDLE_SKIP", &idle_skip)) {
        // Once the variable exists, game.toml has no say, even if the variable is empty. Only the
        // first character counts: "1" and "10" enable, while "", "0" and "true" disable.
        g_idle_skip_enabled = !idle_skip.empty() && idle_skip[0] == '1' ? 1 : 0;
        std::printf("corvalith: idle_skip %s%s\n", g_idle_skip_enabled ? "enabled" : "disabled",
                    " (environment override)");
    } else {
        g_idle_skip_enabled = rc.idle_skip ? 1 : 0;
        std::printf("corvalith: idle_skip %s%s\n", g_idle_skip_enabled ? "enabled" : "disabled", "");
    }
    std::string precise;
    // This switch has no game.toml key here: an unset variable turns it off, and otherwise the
    // same first-character rule applies.
    g_psx_precise_slice = host_env_get("PSX_PRECISE_SLICE", &precise) && !precise.empty() && precise[0] == '1';

    // Duplicates are dropped within each table separately, so an address listed in both settings
    // is in both tables.
    merge_sites(s_horizon_sites, &s_horizon_sites_n, kHorizonSiteMax, cfg.vsync_query_event_horizon_sites);
    merge_sites(s_extra_horizon_sites, &s_extra_horizon_sites_n, kHorizonSiteMax,
                cfg.vsync_query_event_horizon_extra_sites);

    // The video values are copied without has_ tests, so what the loaded record holds replaces the
    // globals' initial values even for keys the file left out.
    g_video_scale = rc.supersampling;
    g_video_win_w = rc.window_width;
    g_video_aa = rc.antialiasing ? 1 : 0;
    g_video_texfilter = rc.texture_filtering;
    g_video_fmv_filter = rc.fmv_filter;
    g_video_geometry_correction = rc.geometry_correction ? 1 : 0;
    g_video_perspective_texturing = rc.perspective_texturing ? 1 : 0;
    g_video_renderer = rc.renderer;
    g_video_screen = rc.crt_filter;
    g_video_aspect_num = rc.aspect_num;
    g_video_aspect_den = rc.aspect_den;
    g_frame_interpolation = rc.frame_interpolation ? 1 : 0;
    g_frame_interpolation_fps = rc.frame_interpolation_fps;
    g_fmv_skip_total_table = rc.fmv_skip_total_table;
    g_fmv_skip_movie_id = rc.fmv_skip_movie_id;
    g_fmv_skip_no_xa_hold = rc.fmv_skip_no_xa_hold;

    host_take_widescreen(cfg);
    g_audio_spu_hq = rc.spu_hq ? 1 : 0;
    g_auto_skip_fmv = rc.auto_skip_fmv ? 1 : 0;

    if (rc.has_multitap_analog) {
        // Three copies of this choice exist: the pad device's, the launcher's and the one in s.
        // They are changed together here and in host_take_user_settings.
        sio_multitap_analog_hack = g_lnch_multitap_analog = rc.multitap_analog ? 1 : 0;
        s.multitap_analog = rc.multitap_analog;
    }
    sio_set_legacy_cfg(rc.legacy_pad_config ? 1 : 0);
    // game_pad_mode keeps the game's own modes, because the settings may overwrite pad_mode and a
    // game with lock_mode then needs its modes back.
    s.game_pad_mode[0] = s.pad_mode[0] = rc.p1_mode;
    s.game_pad_mode[1] = s.pad_mode[1] = rc.p2_mode;
    // Both pads start with the same dead zone; settings.toml can then set them apart.
    s.deadzone[0] = s.deadzone[1] = rc.has_deadzone ? rc.deadzone : kDefaultDeadzone;
    if (rc.has_p1_device) s.device[0] = rc.p1_device;
    if (rc.has_p2_device) s.device[1] = rc.p2_device;
    s.lock_mode = rc.lock_mode;
    s.lock_device = rc.lock_device;

    std::string force_cpu_present;
    host_env_get("PSX_GL_FORCE_CPU_PRESENT", &force_cpu_present); // read and without effect

    s_openbios_allowed = rc.openbios;
    s_hle_sched_default = rc.hle_scheduler ? 1 : 0;

    // The mask drops the top three address bits, so segment aliases compare equal: load address
    // 0x80010000 with size 0x50000 ends at 0x80060000, which becomes 0x60000.
    const uint32_t end = (cfg.load_address + cfg.text_size) & 0x1FFFFFFFu;
    // An end at or below 0x10000 leaves the previous floor in place.
    if (end > 0x10000u) g_overlay_region_floor = end;
    const uint32_t start = cfg.load_address & 0x1FFFFFFFu;
    // Compared with the floor just set, so the order of the two steps matters. A start of exactly
    // 0x10000, or one at or above the floor, leaves g_text_image_lo as it was.
    if (start >= 0x10001u && start < g_overlay_region_floor) g_text_image_lo = start;
    std::string floor_text;
    if (host_env_get("PSX_OVERLAY_REGION_FLOOR", &floor_text) && !floor_text.empty()) {
        // Base 0 accepts "0x60000" as well as "393216", and the mask turns 0x80060000 into
        // 0x60000. Text that is not a number gives 0, fails the test below and leaves the floor
        // from the game. The lowest value accepted is 0x10000.
        const uint32_t floor = static_cast<uint32_t>(std::strtoul(floor_text.c_str(), nullptr, 0)) & 0x1FFFFFFFu;
        if (floor > 0xFFFFu) g_overlay_region_floor = floor;
    }
    std::printf("corvalith: overlay_region_floor = 0x%05X (game text end), text_image_lo = 0x%05X\n",
                g_overlay_region_floor, g_text_image_lo);

    s.overlay_cache = rc.overlay_cache;
    // The inputs are filled under the same flag that decides whether take_configuration starts the
    // worker, so a started worker has them. The environment's part is added there, just before the
    // start.
    if (rc.overlay_cache) {
        OverlayWorkerInputs& in = s.worker_inputs;
        in.exe_dir = s.exe_dir;
        // folder_of turns a bare configuration name into ".", so the worker does not get an empty
        // folder.
        in.config_dir = folder_of(cfg.config_path);
        in.config_path = cfg.config_path;
        in.game_id = cfg.id;
        in.native_block = rc.overlay_native_block;
        in.config_digest = CorvalithV4::overlay_codegen_config_hash(cfg);
        in.backend = rc.overlay_backend;
        in.has_autocompile_cmd = rc.has_overlay_autocompile_cmd;
        in.autocompile_cmd = rc.overlay_autocompile_cmd;
        in.has_autocompile_cmd_tcc = rc.has_overlay_autocompile_cmd_tcc;
        in.autocompile_cmd_tcc = rc.overlay_autocompile_cmd_tcc;
        in.capture_history = rc.overlay_capture_history;
        in.capture_persist_dir = rc.overlay_capture_persist_dir;
    }

    s.game_name = cfg.name;
    s.game_id = cfg.id;
    s.game_region = cfg.region;
    s.players = cfg.players;
    s.exe_image = cfg.exe_path;
    s.entry_pc = cfg.entry_pc;
    s.has_disc_crc = cfg.has_disc_crc;
    s.disc_crc = cfg.disc_crc;
    s.project_root = cfg.project_root;
    // Either place in game.toml is enough to offer Vulkan. This must be known before the settings
    // are taken, as they may ask for renderer 2.
    s.offer_vulkan = cfg.offer_vulkan || rc.offer_vulkan;
    s.fast_boot = rc.fast_boot;
    s.bios_hle = rc.bios_hle;
    std::printf("corvalith: loaded game config %s (%s, %s)\n", s.config_path.c_str(), cfg.name.c_str(),
                cfg.id.c_str());
    // A game without a name leaves the default "Corvalith" in the picker.
    if (!cfg.name.empty()) s_picker_game_name = cfg.name;
}

// Most keys follow one pattern: a value replaces the game's only when its has_ flag is set. After
// that come the limits that hold whatever the files said, and last the environment, which can
// therefore still switch frame interpolation on.
void host_take_user_settings(HostStartup& s)
{
    const fs::path path = s.exe_dir / "settings.toml";
    // The lobby saves its server address and player name to this path: cut
    // to the field it would name another file, so it gets none.
    if (path.string().size() < sizeof g_lnch_settings_path) {
        // The strict comparison above leaves room for the closing NUL: 1023 bytes fit, 1024 do
        // not.
        copy_text(g_lnch_settings_path, sizeof g_lnch_settings_path, path.string());
    } else {
        g_lnch_settings_path[0] = '\0';
        s.notices.push_back("The program's folder path is too long (" + std::to_string(path.string().size()) +
                            " bytes) for the lobby to keep its server address and player name in settings.toml; "
                            "they hold for this run only.");
    }
    s.settings = CorvalithV4::load_user_settings(path);
    // A reference, not a copy: the reset and the read_error set below change s.settings itself,
    // which later steps of the start-up read.
    CorvalithV4::UserSettings& u = s.settings;

    if (u.syntax_error) {
        const fs::path bad = path.string() + ".bad";
        std::error_code ec;
        fs::remove(bad, ec);
        // rename sets ec anew, so a failed removal of an older .bad file does not count. From here
        // on ec means that the broken file is still at its old path, and the texts below are
        // chosen by that.
        fs::rename(path, bad, ec);
        std::string text =
            "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, BIOS/disc "
            "paths, everything).\n\n";
        text += ec ? "The broken file was left at:\n" + path.string() +
                         "\n\nIt is not written over this run; fix the syntax error and start again."
                   : "The broken file was preserved as:\n" + bad.string() +
                         "\n\nFix the syntax error and restore the file, or set your options again from the launcher "
                         "(a fresh settings.toml will be written).";
        std::fprintf(stderr, "%s: %s\n", kSettingsIgnoredTitle, text.c_str());
        // The detail is read from wherever the file lies now. If that yields nothing, the notice
        // just says "a syntax error".
        const std::string detail = ec ? settings_syntax_detail(path) : settings_syntax_detail(bad);
        s.notices.push_back("settings.toml could not be read (" + (detail.empty() ? "a syntax error" : detail) +
                            (ec ? "); it could not be moved aside, the defaults are used and it is not saved over."
                                : "); it was kept as settings.toml.bad and the defaults are used."));
        // A fresh record keeps anything loaded from the broken file out of the steps below. It has
        // to come before read_error is set, which it would otherwise wipe.
        u = CorvalithV4::UserSettings{};
        // Not moved aside, the broken file is the only copy of what the user
        // wrote: Play must not write the defaults over it.
        if (ec) u.read_error = "it has a syntax error and could not be moved aside";
    } else if (!u.read_error.empty()) {
        // Nothing was read, so nothing says the file is broken: it stays
        // where it is, and Play will not write over it (read_error is kept).
        std::fprintf(stderr,
                     "%s: settings.toml could not be read, so ALL settings in it were ignored this run (renderer, "
                     "BIOS/disc paths, everything).\n\n%s\n\nThe file was left where it is and is not written over "
                     "this run; make it a readable file and start again.\n",
                     kSettingsIgnoredTitle, u.read_error.c_str());
        s.notices.push_back("settings.toml could not be read (" + u.read_error +
                            "); it was left as it is, the defaults are used and it is not saved over.");
    }

    if (u.has_skip_launcher) s.skip_launcher = u.skip_launcher;
    if (u.has_renderer) {
        int renderer = u.renderer;
        // Only the value used in this run changes to 1; u.renderer keeps the user's 2.
        if (renderer == 2 && !s.offer_vulkan) {
            std::printf("%s", kVulkanNotOffered);
            renderer = 1;
        }
        g_video_renderer = renderer;
        // Also set when Vulkan was replaced by OpenGL, since the settings did name a renderer.
        s.renderer_from_settings = true;
    }
    if (u.has_player_name && !u.player_name.empty()) s.player_name = u.player_name;
    // An address longer than 255 bytes is cut to fit. An empty one is ignored, so it does not
    // erase what is there.
    if (u.has_lobby_url && !u.lobby_url.empty()) copy_text(g_lnch_lobby_url, sizeof g_lnch_lobby_url, u.lobby_url);
    if (u.has_supersampling) g_video_scale = u.supersampling;
    if (u.has_window_width) g_video_win_w = u.window_width;
    if (u.has_antialiasing) g_video_aa = u.antialiasing ? 1 : 0;
    if (u.has_texture_filtering) g_video_texfilter = u.texture_filtering;
    if (u.has_fmv_filter) g_video_fmv_filter = u.fmv_filter;
    if (u.has_geometry_correction) g_video_geometry_correction = u.geometry_correction ? 1 : 0;
    if (u.has_perspective_texturing) g_video_perspective_texturing = u.perspective_texturing ? 1 : 0;
    if (u.has_crt_filter) g_video_screen = u.crt_filter;
    if (u.has_auto_skip_fmv) g_auto_skip_fmv = u.auto_skip_fmv ? 1 : 0;
    // The key has no effect beyond this message; a stored false passes silently.
    if (u.has_turbo_loads && u.turbo_loads) std::printf("%s", kSettingsTurboDeprecated);
    if (u.has_fast_boot) s.fast_boot = u.fast_boot;
    if (u.has_bios_hle) s.bios_hle = u.bios_hle;
    if (u.has_fullscreen) g_fullscreen = u.fullscreen;
    // Both halves are taken together, so the ratio does not mix the user's number with the game's.
    if (u.has_aspect_ratio) {
        g_video_aspect_num = u.aspect_num;
        g_video_aspect_den = u.aspect_den;
    }
    if (u.has_frequency) g_audio_freq = u.frequency;
    if (u.has_spu_hq) g_audio_spu_hq = u.spu_hq ? 1 : 0;
    if (u.has_rewind_depth) g_rewind_depth = u.rewind_depth;
    if (u.has_rewind_interval) g_rewind_interval = u.rewind_interval;
    // A value outside the accepted ranges gives the built-in default, not whatever was set before.
    if (u.has_rewind_pad) g_hotkey_pad_rewind = host_pad_hotkey(u.rewind_pad, kDefaultRewindPad);
    if (u.has_save_state_menu_pad)
        g_hotkey_pad_save_state_menu = host_pad_hotkey(u.save_state_menu_pad, kDefaultSaveStateMenuPad);
    // A BIOS from the command line wins, and the one in settings.toml is then not even checked for
    // existence.
    if (u.has_bios_path && !s.bios_from_cli) {
        s.bios_path = u.bios_path.string();
        s.bios_explicit = true;
        std::error_code ec;
        // The path is resolved before the test, since the stored text may not be usable as it
        // stands. A failing look-up counts as missing too, because exists returns false on an
        // error.
        s.settings_bios_missing = !fs::exists(resolve_bios_path(s.bios_path.c_str(), s.argv0.c_str()), ec);
        if (s.settings_bios_missing) {
            std::fprintf(stderr,
                         "corvalith: the BIOS named in settings.toml is missing: %s (no BIOS is used this run; the "
                         "path is kept)\n",
                         s.bios_path.c_str());
            s.notices.push_back("The BIOS chosen last time is gone: " + s.bios_path +
                                ". No BIOS is used this run; the choice is kept.");
        }
    } else if (s.bios_from_cli && !s.bios_path.empty()) {
        // The hand-off passes over it as over any missing BIOS.
        std::error_code ec;
        if (!fs::exists(resolve_bios_path(s.bios_path.c_str(), s.argv0.c_str()), ec))
            s.notices.push_back("The BIOS given on the command line is not there: " + s.bios_path + ".");
    }
    if (!s.cli.has_disc) {
        // disc.cfg is written with settings.toml's [disc] whenever a game is
        // chosen: it still knows the game when settings.toml could not say.
        const std::string remembered = u.has_disc_path && !u.disc_path.empty()
                                           ? u.disc_path.string()
                                           : read_cached_path(s.argv0.c_str(), "disc.cfg");
        // If neither settings.toml nor disc.cfg names a disc, the one from game.toml stays and
        // disc_remembered is not set.
        if (!remembered.empty()) {
            s.disc_path = normalize_disc_path_for_launch(remembered).string();
            s.disc_remembered = true;
        }
    } else {
        // The hand-off passes over a "--disc" file that is not there; the
        // launcher would only show another game, or none.
        const fs::path given = normalize_disc_path_for_launch(s.cli.disc);
        std::error_code ec;
        // Nothing but a notice comes of this check: s.disc_path is left alone, and the path given
        // stays in s.cli.disc.
        if (!fs::exists(given, ec))
            s.notices.push_back("The game file given with --disc is not there: " + given.string() + ".");
    }
    // Card files taken here are dropped again by host_settle_state_dir when --memcard-dir is
    // given.
    if (u.has_card1) s.card1 = u.card1.string();
    if (u.has_card2) s.card2 = u.card2.string();
    if (u.has_enable1) s.enable1 = u.enable1;
    if (u.has_enable2) s.enable2 = u.enable2;
    if (u.has_multitap) s.multitap = u.multitap;
    if (u.has_multitap_analog) {
        s.multitap_analog = u.multitap_analog;
        sio_multitap_analog_hack = g_lnch_multitap_analog = u.multitap_analog ? 1 : 0;
    }
    for (int p = 0; p < 2; ++p) {
        if (u.has_device[p]) s.device[p] = u.device[p];
        if (u.has_mode[p]) s.pad_mode[p] = u.mode[p];
        // The pad's own value goes before the shared one, and the shared one before the game's.
        // With a shared 10 and a value of 20 for the second pad, the pads get 10 and 20.
        if (u.has_player_deadzone[p])
            s.deadzone[p] = u.player_deadzone[p];
        else if (u.has_deadzone)
            s.deadzone[p] = u.deadzone;
    }
    if (u.has_language) s.language = u.language;
    if (u.has_frame_interpolation) g_frame_interpolation = u.frame_interpolation ? 1 : 0;
    if (u.has_frame_interpolation_fps) g_frame_interpolation_fps = u.frame_interpolation_fps;

    // A game that locks its pad modes keeps them; two locked digital pads
    // take the multitap's analog mode away with them.
    g_force_digital_pads = 0;
    // Must follow the loop above, which may have put the user's modes into pad_mode.
    if (s.lock_mode) {
        s.pad_mode[0] = s.game_pad_mode[0];
        s.pad_mode[1] = s.game_pad_mode[1];
        // One digital pad is not enough: with modes 2 and 1 the multitap's analog setting stays as
        // chosen.
        if (s.pad_mode[0] == 2 && s.pad_mode[1] == 2) {
            g_force_digital_pads = 1;
            s.multitap_analog = false;
            sio_multitap_analog_hack = g_lnch_multitap_analog = 0;
        }
    }

    // Checked after both files were taken, so a value from game.toml is dropped here just like one
    // from settings.toml, although the message speaks of Settings.
    if (g_auto_skip_fmv) {
        std::printf("corvalith: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value\n");
        g_auto_skip_fmv = 0;
    }
    if (g_turbo_loads_enabled) {
        std::printf("corvalith: Turbo loads is mod-owned on PSX; ignoring the legacy value\n");
        g_turbo_loads_enabled = 0;
    }
    // Comes before the environment is read below. Moved after it, this would undo
    // PSX_FRAME_INTERPOLATION and its rate.
    if (g_frame_interpolation || g_frame_interpolation_fps) {
        std::printf("corvalith: Frame interpolation is mod-owned for this title; ignoring the legacy Settings value\n");
        g_frame_interpolation = g_frame_interpolation_fps = 0;
    }
    // Multiplying crosswise compares the ratios without division: 16:9 gives 48 against 36 and is
    // clamped, while 8:6 gives 24 on both sides and is kept as written.
    if (g_video_aspect_num * 3 != g_video_aspect_den * 4) {
        std::printf("corvalith: widescreen is mod-owned on PSX; clamping display aspect %d:%d -> 4:3\n",
                    g_video_aspect_num, g_video_aspect_den);
        g_video_aspect_num = 4;
        g_video_aspect_den = 3;
    }

    std::string ignored;
    // These variables are looked up and their values dropped.
    for (const char* name : {"PSX_LOW_LATENCY_INPUT", "PSX_VSYNC", "PSX_SMOOTH_60FPS"}) host_env_get(name, &ignored);
    std::string value;
    // A number other than 0 turns it on. Text that does not begin with a number, such as "yes", is
    // read as 0 and turns it off.
    if (host_env_get("PSX_FRAME_INTERPOLATION", &value))
        g_frame_interpolation = std::strtol(value.c_str(), nullptr, 10) != 0 ? 1 : 0;
    if (host_env_get("PSX_FRAME_INTERPOLATION_FPS", &value)) {
        const long fps = std::strtol(value.c_str(), nullptr, 10);
        // Accepted are 0 and 90 up to INT_MAX; 60 or a negative number leaves the rate unchanged.
        // Text without a number reads as 0 and is accepted as that.
        if (fps == 0 || (fps >= 90 && fps <= INT_MAX)) g_frame_interpolation_fps = static_cast<int>(fps);
    }
}

// The order of preference is --memcard-dir, settings.toml, game.toml, then the program's folder.
// It needs both files taken already, and it must run before host_arm_game_options, which builds a
// path from state_dir.
bool host_settle_state_dir(HostStartup& s)
{
    if (s.cli.has_memcard_dir) {
        s.state_dir = host_path_beside_exe(s, s.cli.memcard_dir);
        // With the cards cleared, no card file named in settings.toml is used alongside the folder
        // given on the command line.
        s.card1.clear();
        s.card2.clear();
        std::error_code ec;
        // The return value is no use as a test, since it is false for a folder that already
        // exists; ec and the check below decide.
        fs::create_directories(s.state_dir, ec);
        if (ec || !fs::is_directory(s.state_dir, ec)) {
            // is_directory runs only when creation gave no error, so it cannot overwrite that
            // error. If the path exists but is something else, ec is clear and the message falls
            // back to "not a directory".
            std::fprintf(stderr, "corvalith: cannot create --memcard-dir %s: %s\n", s.state_dir.c_str(),
                         (ec ? ec : std::make_error_code(std::errc::not_a_directory)).message().c_str());
            return false;
        }
        std::printf("corvalith: CLI writable-state directory = %s\n", s.state_dir.c_str());
        return true;
    }
    // An empty entry counts as not given. The folders chosen from here on are not created or
    // checked in this function.
    if (s.settings.has_memcard_dir && !s.settings.memcard_dir.empty())
        s.state_dir = s.settings.memcard_dir;
    else if (s.state_dir.empty())
        s.state_dir = s.exe_dir;
    return true;
}

bool host_select_renderer(int renderer)
{
    // The range test protects the array access below: a number from a file or the command line may
    // lie outside the table. A refusal leaves the current backend in place.
    if (renderer < 0 || renderer >= static_cast<int>(std::size(kHostRendererNames))) return false;
    return gpu_select_renderer(kHostRendererNames[renderer]) != 0;
}

// Needs config_path, game_id and the settled state_dir, so it comes after both intakes and
// host_settle_state_dir.
void host_arm_game_options(HostStartup& s)
{
    if (!s.has_config) return;
    try {
        const CorvalithV4::GameOptions loaded =
            CorvalithV4::load_game_options(folder_of(s.config_path) / "game_options.toml");
        if (loaded.options.empty()) return;
        // Five parallel arrays: index i describes the same option in all of them, so each option
        // must add one entry to each.
        std::vector<uint32_t> addrs;
        std::vector<uint8_t> sizes;
        std::vector<const char*> names;
        std::vector<int32_t> mins;
        std::vector<int32_t> maxs;
        for (const CorvalithV4::GameOption& option : loaded.options) {
            addrs.push_back(option.addr);
            sizes.push_back(static_cast<uint8_t>(option.size));
            // The pointers borrow the strings inside loaded, so that record must stay unchanged
            // until game_options_configure has been called.
            names.push_back(option.name.c_str());
            // The file's bounds are 64-bit and the runtime's 32-bit. Clamping turns 5000000000
            // into INT32_MAX, where a plain cast would give an unrelated number. An option without
            // a range gets the full 32-bit span.
            auto bound = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
            mins.push_back(option.has_range ? bound(option.min) : INT32_MIN);
            maxs.push_back(option.has_range ? bound(option.max) : INT32_MAX);
        }
        // A game id of "ABC" gives ABC.options in the state folder; without an id the file is
        // game.options.
        const fs::path file = s.state_dir / ((s.game_id.empty() ? std::string("game") : s.game_id) + ".options");
        const int32_t count = static_cast<int32_t>(loaded.options.size());
        game_options_configure(file.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(),
                               count);
        std::printf("corvalith: game options persistence armed (%d field(s)) -> %s\n", count, file.c_str());
    } catch (const std::exception& e) {
        // A bad options file costs the player the stored options, not the start: the error is
        // printed and the run goes on.
        std::fprintf(stderr, "corvalith: game_options.toml ignored: %s\n", e.what());
    }
}

// Without a game configuration the id, entry point and image are still at their initial values,
// and the call is made all the same. A failure is printed and does not end the start-up.
void host_init_mods(HostStartup& s)
{
    std::string error;
    if (!CorvalithV4::mod_runtime_initialize(s.exe_dir / "mods", s.game_id, s.entry_pc, s.exe_image, &error))
        std::fprintf(stderr, "corvalith: mods unavailable: %s\n", error.c_str());
}

// The runtime's view of the game configuration's path (null without one).
void host_set_active_config_path(const fs::path& path)
{
    // The text is copied into static storage first, because the runtime keeps a bare pointer and
    // the caller's path may be gone by then. Assigning can move the buffer, so the pointer must be
    // renewed each time.
    s_active_config_path = path.string();
    g_active_config_path = path.empty() ? nullptr : s_active_config_path.c_str();
}
