// The launcher hand-off (see startup.h): the settings snapshot, the BIOS and
// disc the launcher starts with, the two records it is lent, one run of it,
// and what each result means: close ends the run, relaunch replaces the
// process, Play writes the user's choices back to disk before the direct path.
#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <tuple>

#include "config/controller_switch.h"
#include "config/runtime_config.h"
#include "host/bios.h"
#include "host/codegen_host.h"
#include "host/launch_paths.h"
#include "host/prepare_disc.h"
#include "host/startup.h"
#include "launcher/launcher_entry.h"
#include "runtime/devices/sio.h"

namespace fs = std::filesystem;

// The game's on-screen note (the state area's); weak, so that programs
// without it still link and have only the log.
extern "C" void host_osd_push(const char* text, int ms) __attribute__((weak));

namespace {

// Without a display SDL falls back to a driver that draws nowhere; a launcher
// there could never be seen or closed and the run would hang, so that counts
// as SDL not starting, unless SDL_VIDEODRIVER asked for it by name.
bool sdl_init_real()
{
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) return false;
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = SDL_getenv("SDL_VIDEODRIVER");
    const bool unseen = driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0);
    if (unseen && !(asked && *asked)) {
        SDL_Quit();
        return false;
    }
    return true;
}

void sdl_quit_real()
{
    SDL_Quit();
}

constexpr const char* kPsxRendererLabels[] = {"Software", "OpenGL (Recommended)", "Vulkan"};
constexpr const char* kPsxHostShortcutLabels[] = {"Rewind", "Save states"};
constexpr const char* kBundledBios = "bios/openbios.bin";

struct RegionPrefix {
    const char* prefix;
    const char* label;
};
constexpr RegionPrefix kRegionPrefixes[] = {
    {"SCUS", "(USA)"},    {"SLUS", "(USA)"},    {"LSP", "(USA)"},     {"SCES", "(Europe)"},
    {"SLES", "(Europe)"}, {"SCPS", "(Japan)"}, {"SLPS", "(Japan)"}, {"SLPM", "(Japan)"},
};

void copy_text(char* out, size_t size, const std::string& text)
{
    std::snprintf(out, size, "%s", text.c_str());
}

std::string lower_trimmed(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    std::string out = text.substr(begin, end - begin);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The launcher's VSync row counts 1 on, 2 off, 3 adaptive; settings.toml
// 1 on, 0 immediate, -1 adaptive.
int launcher_vsync_mode(int vsync) { return vsync == 0 ? 2 : vsync < 0 ? 3 : 1; }
int settings_vsync(int mode) { return mode == 2 ? 0 : mode == 3 ? -1 : 1; }

bool path_exists(const fs::path& path)
{
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

// Canonical when the file system can say, else absolute.
std::string canonical_text(const fs::path& path)
{
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (!ec) return canonical.string();
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path.string() : absolute.string();
}

bool is_gamepad_word(const std::string& device)
{
    const std::string word = lower_trimmed(device);
    return word == "auto" || word == "gamepad" || word == "controller";
}

// The snapshot of the settings in force, as settings.toml will be written
// after Play. It starts from the file as read, so keys the host does not
// manage (the rhythm-timing preset, players 3 to 5) survive the save.
CorvalithV4::UserSettings build_snapshot(const HostStartup& s)
{
    CorvalithV4::UserSettings u = s.settings;
    u.syntax_error = false;
    u.read_error.clear();
    auto set = [](bool& has, auto& field, auto value) {
        has = true;
        field = value;
    };
    set(u.has_renderer, u.renderer, g_video_renderer);
    set(u.has_supersampling, u.supersampling, g_video_scale);
    set(u.has_antialiasing, u.antialiasing, g_video_aa != 0);
    set(u.has_texture_filtering, u.texture_filtering, g_video_texfilter);
    set(u.has_fmv_filter, u.fmv_filter, g_video_fmv_filter);
    set(u.has_geometry_correction, u.geometry_correction, g_video_geometry_correction != 0);
    set(u.has_perspective_texturing, u.perspective_texturing, g_video_perspective_texturing != 0);
    set(u.has_crt_filter, u.crt_filter, g_video_screen);
    set(u.has_fast_boot, u.fast_boot, s.fast_boot);
    set(u.has_bios_hle, u.bios_hle, s.bios_hle);
    set(u.has_fullscreen, u.fullscreen, g_fullscreen);
    u.has_vsync = true; // the file's mode, else on
    set(u.has_frame_interpolation, u.frame_interpolation, g_frame_interpolation != 0);
    set(u.has_frame_interpolation_fps, u.frame_interpolation_fps, g_frame_interpolation_fps);
    u.has_aspect_ratio = true;
    u.aspect_num = g_video_aspect_num;
    u.aspect_den = g_video_aspect_den;
    set(u.has_frequency, u.frequency, g_audio_freq);
    set(u.has_spu_hq, u.spu_hq, g_audio_spu_hq != 0);
    set(u.has_rewind_depth, u.rewind_depth, g_rewind_depth > 0 ? g_rewind_depth : 50);
    set(u.has_rewind_interval, u.rewind_interval, g_rewind_interval > 0 ? g_rewind_interval : 15);
    set(u.has_rewind_pad, u.rewind_pad, g_hotkey_pad_rewind);
    set(u.has_save_state_menu_pad, u.save_state_menu_pad, g_hotkey_pad_save_state_menu);
    set(u.has_skip_launcher, u.skip_launcher, s.skip_launcher);
    if (!s.player_name.empty()) set(u.has_player_name, u.player_name, s.player_name);
    if (g_lnch_lobby_url[0]) set(u.has_lobby_url, u.lobby_url, std::string(g_lnch_lobby_url));
    u.has_bios_path = false;
    u.bios_path.clear();
    if (!s.disc_path.empty()) set(u.has_disc_path, u.disc_path, fs::path(s.disc_path));
    set(u.has_memcard_dir, u.memcard_dir, s.state_dir);
    set(u.has_enable1, u.enable1, s.enable1);
    set(u.has_enable2, u.enable2, s.enable2);
    set(u.has_multitap, u.multitap, s.multitap);
    set(u.has_multitap_analog, u.multitap_analog, s.multitap_analog);
    if (!s.card1.empty()) set(u.has_card1, u.card1, fs::path(s.card1));
    if (!s.card2.empty()) set(u.has_card2, u.card2, fs::path(s.card2));
    set(u.has_language, u.language, s.language);
    for (int p = 0; p < 2; ++p) {
        set(u.has_device[p], u.device[p], s.device[p]);
        set(u.has_mode[p], u.mode[p], s.pad_mode[p]);
        set(u.has_player_deadzone[p], u.player_deadzone[p], s.deadzone[p]);
    }
    set(u.has_deadzone, u.deadzone, s.deadzone[0]);
    set(u.has_window_width, u.window_width, g_video_win_w > 0 ? g_video_win_w : 1280);
    // Auto-skip FMV and turbo loads belong to mods now: never written back.
    u.has_auto_skip_fmv = false;
    u.auto_skip_fmv = g_auto_skip_fmv != 0;
    u.has_turbo_loads = false;
    u.turbo_loads = g_turbo_loads_enabled != 0;
    return u;
}

// Who named the BIOS the launcher starts with: the user now (the command
// line), the user in an earlier run (settings.toml or bios.cfg), or no one
// (the default name, a retail image adopted, none).
enum class BiosOrigin { unnamed, command_line, remembered };

// The BIOS the launcher starts with: explicit choice, else bios.cfg, else
// the default name, resolved to a file; a retail image near the executable
// is adopted (and remembered in bios.cfg) only when nothing was ever chosen.
std::string launcher_bios(const HostStartup& s, BiosOrigin* origin)
{
    *origin = BiosOrigin::unnamed;
    if (s.settings_bios_missing) return ""; // chosen, only absent: nothing stands in for it
    std::string wanted = s.bios_path;
    BiosOrigin wanted_origin = s.bios_from_cli  ? BiosOrigin::command_line
                               : s.bios_explicit ? BiosOrigin::remembered
                                                 : BiosOrigin::unnamed;
    if (!s.bios_explicit) {
        const std::string cached = read_cached_path(s.argv0.c_str(), "bios.cfg");
        if (!cached.empty()) {
            wanted = cached;
            wanted_origin = BiosOrigin::remembered;
        }
    }
    std::string chosen;
    if (!wanted.empty()) {
        const fs::path resolved = resolve_bios_path(wanted.c_str(), s.argv0.c_str());
        if (path_exists(resolved)) chosen = canonical_text(resolved);
        if (!chosen.empty()) *origin = wanted_origin;
    }
    std::error_code ec;
    if (chosen.empty() && !fs::exists(sidecar_cfg_path(s.argv0.c_str(), "bios.cfg"), ec)) {
        const fs::path retail = discover_retail_bios_near(s.argv0.c_str());
        if (!retail.empty()) {
            chosen = retail.string();
            write_cached_path(s.argv0.c_str(), "bios.cfg", chosen);
            std::fprintf(stderr, "corvalith: setup adopted retail BIOS %s\n", chosen.c_str());
        }
    }
    return chosen;
}

// Why a BIOS the user named was refused. One from the command line may be a
// game's disc dragged onto the executable: the first bare argument is the
// BIOS's place.
std::string bios_refusal(const std::string& path, const OrbelLauncherCBiosVerify& verdict, BiosOrigin origin)
{
    std::string why(verdict.message, strnlen(verdict.message, sizeof verdict.message));
    if (origin == BiosOrigin::command_line) {
        const DiscImageCheck disc = validate_disc_image(path, "");
        if (disc.opened && disc.iso_header) why = "It is a disc image, not a BIOS: a game is given with --disc.";
    }
    if (why.empty()) why = "It did not pass the BIOS check.";
    return (origin == BiosOrigin::command_line ? "The BIOS given on the command line was not used: "
                                               : "The BIOS chosen last time was not used: ") +
           path + ". " + why;
}

std::string disc_refusal(const std::string& path, const DiscImageCheck& check, bool remembered)
{
    return (remembered ? "The game file chosen last time was not used: "
                       : "The game file given with --disc was not used: ") +
           path + ". " + (check.error.empty() ? std::string("It did not pass the disc check.") : check.error);
}

int language_index(const HostStartup& s)
{
    for (size_t i = 0; i < s.languages.size(); ++i)
        if (s.languages[i].code == s.language) return static_cast<int>(i);
    return 0;
}

void fill_settings_record(const HostStartup& s, const CorvalithV4::UserSettings& u, const std::string& bios,
                          OrbelLauncherCSettings* r)
{
    std::memset(r, 0, sizeof(*r));
    r->output_kind = 2;
    r->window_scale = u.window_width >= 1280 ? 4 : std::max(1, u.window_width / 320);
    r->fullscreen = u.fullscreen;
    r->reserved_a = 0;
    r->linear_filter = u.texture_filtering != 0;
    r->widescreen = r->widescreen_2 = (u.aspect_num == 16 && u.aspect_den == 9) ? 1 : 0;
    r->reserved_b = 1;
    r->audio_frequency = u.frequency;
    r->volume = std::clamp(s_volume, 0, 100);
    for (int p = 0; p < 2; ++p) {
        const int source = CorvalithV4::launcher_source_from_device(u.device[p]);
        r->input_source[p] = source;
        r->deadzone[p] = host_deadzone_percent(u.player_deadzone[p]);
        r->pad_mode[p] = source == 1 ? 2 : u.mode[p];
        if (source == 2 && !is_gamepad_word(u.device[p]))
            copy_text(r->device_name[p], sizeof r->device_name[p], u.device[p]);
    }
    r->skip_launcher = u.skip_launcher ? 1 : 0;
    r->aspect = host_aspect_choice(u.aspect_num, u.aspect_den);
    r->window_width = u.window_width;
    r->renderer = host_launcher_renderer(u.renderer, s.offer_vulkan, s.renderer_from_settings && u.renderer == 0);
    r->supersampling = u.supersampling;
    r->antialiasing = u.antialiasing ? 1 : 0;
    r->texture_filtering = u.texture_filtering;
    r->screen_model = u.crt_filter;
    r->frame_interpolation = u.frame_interpolation ? 1 : 0;
    r->interpolation_fps = u.frame_interpolation_fps;
    r->spu_hq = u.spu_hq ? 1 : 0;
    r->skip_fmvs = u.auto_skip_fmv ? 1 : 0;
    r->video_passthrough = u.turbo_loads ? 1 : 0;
    r->language = language_index(s);
    copy_text(r->bios_path, sizeof r->bios_path, bios);
    copy_text(r->memcard_path[0], sizeof r->memcard_path[0],
              !s.card1.empty() ? s.card1 : (s.state_dir / "card1.mcd").string());
    copy_text(r->memcard_path[1], sizeof r->memcard_path[1],
              !s.card2.empty() ? s.card2 : (s.state_dir / "card2.mcd").string());
    r->memcard_enabled[0] = s.enable1 ? 1 : 0;
    r->memcard_enabled[1] = s.enable2 ? 1 : 0;
    copy_text(r->player_name, sizeof r->player_name, s.player_name);
    r->geometry_correction = u.geometry_correction ? 1 : 0;
    r->perspective_texturing = u.perspective_texturing ? 1 : 0;
    r->multitap = s.multitap ? 1 : 0;
    r->multitap_analog = s.multitap_analog ? 1 : 0;
    g_lnch_multitap_analog = r->multitap_analog;
    r->host_shortcut_pad[0] = host_pad_hotkey(u.rewind_pad, kDefaultRewindPad);
    r->host_shortcut_pad[1] = host_pad_hotkey(u.save_state_menu_pad, kDefaultSaveStateMenuPad);
    r->rewind_depth = u.rewind_depth > 0 ? u.rewind_depth : 50;
    r->rewind_interval = u.rewind_interval > 0 ? u.rewind_interval : 15;
    r->fmv_filter = u.fmv_filter < 4 ? u.fmv_filter + 1 : 1;
    r->vsync_mode = launcher_vsync_mode(u.vsync);
}

struct HostRecordTexts {
    std::string title;
    std::string region;
    std::string config_ini;
    std::string keybinds_ini;
    std::vector<const char*> language_labels;
    std::string notice;
};

void fill_host_record(const HostStartup& s, HostRecordTexts& texts, OrbelLauncherCHostConfig* h)
{
    std::memset(h, 0, sizeof(*h));
    texts.title = s.game_name;
    texts.region = host_region_label(s.game_region, s.game_id);
    h->game_title = texts.title.empty() ? nullptr : texts.title.c_str();
    h->game_region = texts.region.empty() ? nullptr : texts.region.c_str();
    h->player_count = s.has_config ? s.players : 1;
    h->platform_name = "PLAYSTATION";
    h->platform_id = "psx";
    texts.config_ini = (s.exe_dir / "config.ini").string();
    texts.keybinds_ini = (s.exe_dir / "keybinds.ini").string();
    copy_text(g_oui_config_ini_path, sizeof g_oui_config_ini_path, texts.config_ini);
    copy_text(g_oui_keybinds_path, sizeof g_oui_keybinds_path, texts.keybinds_ini);
    h->config_ini_path = texts.config_ini.c_str();
    h->keybinds_ini_path = texts.keybinds_ini.c_str();

    h->pad_mode_setting = 1;
    h->pad_mode_selectable = s.lock_mode ? 0 : 1;
    h->fixed_pad_mode = s.game_pad_mode[0];
    h->hide_controller_panel = s.lock_device ? 1 : 0;
    h->aspect_mask = 0;
    h->offer_window_size = h->offer_renderer = h->offer_supersampling = h->offer_antialiasing = 1;
    h->offer_texture_filtering = h->offer_screen_model = 1;
    h->offer_frame_interpolation = 0;
    h->offer_spu_hq = 1;
    h->offer_skip_fmvs = 0;
    h->reserved_offer = 0;
    h->offer_bios = 0; // set once the codegen host takes over the setup flow
    h->offer_deadzone = 1;

    h->media_noun = "Disc";
    for (const auto& option : s.languages) texts.language_labels.push_back(option.label.c_str());
    h->language_labels = texts.language_labels.empty() ? nullptr : texts.language_labels.data();
    h->language_count = static_cast<int32_t>(texts.language_labels.size());
    h->verify_disc = ae_disc_verify;
    h->inspect_memcard = ae_memcard_inspect;
    host_offer_prepare_disc(h); // tools/prepare_disc.py, when one near the executable may run
    h->renderer_labels = kPsxRendererLabels;
    h->renderer_count = s.offer_vulkan ? 3 : 2;
    if (s.players == 2) {
        h->netplay_available = 1;
        h->netplay = &g_lnch_netplay_callbacks;
    }
    h->verify_bios = ae_bios_verify;
    h->mod_provider = &CorvalithV4::provider;
    h->offer_perspective_textures = h->offer_rewind = h->offer_vsync = 1;
    h->host_shortcuts = 1;
    h->host_shortcut_labels = kPsxHostShortcutLabels;
    h->host_shortcut_count = 2;
    h->offer_identity = 1;
}

void set_launcher_globals(const HostStartup& s)
{
    copy_text(g_lnch_expected_serial, sizeof g_lnch_expected_serial, s.game_id);
    g_lnch_expected_crc = s.disc_crc;
    g_lnch_has_crc = s.has_disc_crc;
    g_lnch_argv0 = s.argv0.c_str();
    g_lnch_game_players = s.players;
    g_lnch_netplay_available = s.players == 2;
    if (!s.game_name.empty()) copy_text(g_lnch_netplay_game_name, sizeof g_lnch_netplay_game_name, s.game_name);
    g_lobby_max_slots = std::clamp(s.players, 2, 8);
}

int finish(HostStartup& s, int status)
{
    std::string ignored;
    host_join_worker(s, &ignored);
    g_host_launcher_services.sdl_quit();
    return status;
}

// What the first-run setup's confirmation needs of the run.
struct SetupConfirmation {
    HostStartup* startup;
    bool bios_shown; // as for apply_play
};

// The first-run setup was confirmed: the game and BIOS are remembered the way
// Play remembers them (settings.toml and the side-car files), so closing the
// window afterwards does not lose them. Only [bios] and [disc] of the file as
// it is now change; a file that cannot be read or parsed is the user's to mend.
int confirm_setup(void* context, const char* disc, const char* bios)
{
    const auto* confirmation = static_cast<const SetupConfirmation*>(context);
    if (!confirmation || !confirmation->startup) return 0;
    const HostStartup& s = *confirmation->startup;
    const fs::path settings_path = s.exe_dir / "settings.toml";
    CorvalithV4::UserSettings u = CorvalithV4::load_user_settings(settings_path);
    if (!u.read_error.empty() || u.syntax_error) {
        std::fprintf(stderr, "corvalith: %s not saved: it could not be read\n", settings_path.c_str());
        return 0;
    }
    if (disc && disc[0]) {
        const std::string path = normalize_disc_path_for_launch(disc).string();
        u.has_disc_path = true;
        u.disc_path = path;
        write_cached_path(s.argv0.c_str(), "disc.cfg", path);
    }
    const std::string chosen = bios ? bios : "";
    if (!chosen.empty()) {
        const fs::path resolved = resolve_bios_path(chosen.c_str(), s.argv0.c_str());
        const std::string path = path_exists(resolved) ? canonical_text(resolved) : chosen;
        u.has_bios_path = true;
        u.bios_path = path;
        write_cached_path(s.argv0.c_str(), "bios.cfg", path);
    } else {
        // OpenBIOS; a path the launcher was never shown stays the user's.
        write_cached_path(s.argv0.c_str(), "bios.cfg", "");
        if (confirmation->bios_shown) {
            u.has_bios_path = false;
            u.bios_path.clear();
        }
    }
    if (!CorvalithV4::save_user_settings(settings_path, u)) {
        std::fprintf(stderr, "corvalith: cannot save %s\n", settings_path.c_str());
        return 0;
    }
    return 1;
}

// A display aspect the file holds stays as the user wrote it unless this run
// chose another: the run itself may be shown a different one (this host
// shows 4:3 only), and the launcher's record knows three aspects only.
void keep_written_aspect(const CorvalithV4::UserSettings& file, const CorvalithV4::UserSettings& opened,
                         CorvalithV4::UserSettings& out)
{
    if (!file.has_aspect_ratio || out.aspect_num != opened.aspect_num || out.aspect_den != opened.aspect_den) return;
    out.aspect_num = file.aspect_num;
    out.aspect_den = file.aspect_den;
}

// Settings that Play could not save are lost at the next start: the game's
// window, where the user looks once Play is pressed, says so (its note holds
// a short line), and the log has the whole reason.
void tell_settings_not_saved(const std::string& log_line, const std::string& cause)
{
    constexpr int kNoteMs = 8000; // long enough to outlast the boot
    std::fprintf(stderr, "corvalith: %s\n", log_line.c_str());
    if (!host_osd_push) return;
    std::string note = "settings.toml not saved";
    if (!cause.empty() && note.size() + 2 + cause.size() < 64) note += ": " + cause; // the note holds 63 bytes
    host_osd_push(note.c_str(), kNoteMs);
}

// A three-way merge of settings.toml, setting by setting: one this run left as
// the launcher opened with it, and that another writer (a second launcher of
// the game) changed in the file meanwhile, takes the file's value; every other
// setting is this run's. Paths of the BIOS and the game stay this run's: Play
// writes bios.cfg and disc.cfg with them.
class SettingsMerge {
public:
    using U = CorvalithV4::UserSettings;

    SettingsMerge(const U& base, const U& opened, const U& now, U& out)
        : base_(base), opened_(opened), now_(now), out_(out)
    {
    }

    // One setting, seen through view: a tuple of references to whether the
    // file has it and to its value (or values, saved as one). Values of a
    // setting the file lacks do not count.
    template <typename View>
    void merge(View view)
    {
        const auto same = [&](const U& a, const U& b) {
            const auto va = view(a), vb = view(b);
            return std::get<0>(va) == std::get<0>(vb) && (!std::get<0>(va) || va == vb);
        };
        if (!same(out_, opened_) || same(now_, base_)) return;
        view(out_) = view(now_);
    }

    template <typename T>
    void key(bool U::*has, T U::*value)
    {
        merge([=](auto& u) { return std::tie(u.*has, u.*value); });
    }

private:
    const U& base_;
    const U& opened_;
    const U& now_;
    U& out_;
};

// What Play writes: this run's settings, with what another writer saved
// meanwhile merged in. base is the file as read at start, opened the
// settings the launcher opened with, chosen this run's. A file that is gone
// or does not read now has nothing to merge.
CorvalithV4::UserSettings settings_to_save(const CorvalithV4::UserSettings& base,
                                           const CorvalithV4::UserSettings& opened,
                                           const CorvalithV4::UserSettings& chosen, const fs::path& path)
{
    CorvalithV4::UserSettings out = chosen;
    CorvalithV4::UserSettings opened_as_saved = opened;
    keep_written_aspect(base, opened, out);
    keep_written_aspect(base, opened, opened_as_saved);
    std::error_code ec;
    if (!fs::exists(path, ec)) return out;
    const CorvalithV4::UserSettings now = CorvalithV4::load_user_settings(path);
    if (now.syntax_error || !now.read_error.empty()) return out;

    using U = CorvalithV4::UserSettings;
    SettingsMerge m(base, opened_as_saved, now, out);
    m.key(&U::has_renderer, &U::renderer);
    m.key(&U::has_supersampling, &U::supersampling);
    m.key(&U::has_window_width, &U::window_width);
    m.key(&U::has_antialiasing, &U::antialiasing);
    m.key(&U::has_texture_filtering, &U::texture_filtering);
    m.key(&U::has_fmv_filter, &U::fmv_filter);
    m.key(&U::has_geometry_correction, &U::geometry_correction);
    m.key(&U::has_perspective_texturing, &U::perspective_texturing);
    m.key(&U::has_crt_filter, &U::crt_filter);
    m.key(&U::has_fast_boot, &U::fast_boot);
    m.key(&U::has_bios_hle, &U::bios_hle);
    m.key(&U::has_fullscreen, &U::fullscreen);
    m.key(&U::has_low_latency_input, &U::low_latency_input);
    m.key(&U::has_vsync, &U::vsync);
    m.key(&U::has_frame_interpolation, &U::frame_interpolation);
    m.key(&U::has_frame_interpolation_fps, &U::frame_interpolation_fps);
    m.key(&U::has_skip_launcher, &U::skip_launcher);
    m.key(&U::has_player_name, &U::player_name);
    m.key(&U::has_lobby_url, &U::lobby_url);
    m.merge([](auto& u) { return std::tie(u.has_aspect_ratio, u.aspect_num, u.aspect_den); });
    m.key(&U::has_adaptive_view, &U::adaptive_view);
    m.key(&U::has_rewind_depth, &U::rewind_depth);
    m.key(&U::has_rewind_interval, &U::rewind_interval);
    m.key(&U::has_rewind_pad, &U::rewind_pad);
    m.key(&U::has_save_state_menu_pad, &U::save_state_menu_pad);
    m.key(&U::has_spu_hq, &U::spu_hq);
    m.key(&U::has_frequency, &U::frequency);
    m.key(&U::has_memcard_dir, &U::memcard_dir);
    m.key(&U::has_card1, &U::card1);
    m.key(&U::has_card2, &U::card2);
    m.key(&U::has_enable1, &U::enable1);
    m.key(&U::has_enable2, &U::enable2);
    for (int k = 0; k < 5; ++k) {
        m.merge([k](auto& u) { return std::tie(u.has_device[k], u.device[k]); });
        m.merge([k](auto& u) { return std::tie(u.has_mode[k], u.mode[k]); });
        m.merge([k](auto& u) { return std::tie(u.has_player_deadzone[k], u.player_deadzone[k]); });
    }
    m.key(&U::has_deadzone, &U::deadzone);
    m.key(&U::has_multitap, &U::multitap);
    m.key(&U::has_multitap_analog, &U::multitap_analog);
    m.key(&U::has_language, &U::language);
    m.key(&U::has_timing_mode, &U::timing_mode);
    m.key(&U::has_extra_early, &U::extra_early);
    m.key(&U::has_extra_late, &U::extra_late);
    return out;
}

// The lobby's display aspect is another player's word, and it is saved with
// the player's settings: it replaces the launcher's choice only as a pair the
// settings accept, since one they cannot read back would cost the player the
// setting at the next start.
void take_lobby_aspect(const LobbyLaunchParams& lobby, CorvalithV4::UserSettings& u)
{
    const int num = lobby.aspect_num ? lobby.aspect_num : u.aspect_num;
    const int den = lobby.aspect_den ? lobby.aspect_den : u.aspect_den;
    int w = 0, h = 0;
    if (CorvalithV4::parse_aspect_ratio(std::to_string(num) + ":" + std::to_string(den), w, h)) {
        u.aspect_num = w;
        u.aspect_den = h;
    }
}

// Play: the launcher's choices become the run's, then settings.toml and the
// side-car files remember them. Returns 1 when a netplay launch must abort,
// else -1 (on to the direct path). bios_shown says whether the launcher was
// given a BIOS: one it was not given (missing or unusable) was never the
// user's to clear, so settings.toml keeps it.
int apply_play(HostStartup& s, CorvalithV4::UserSettings& u, const CorvalithV4::UserSettings& opened,
               OrbelLauncherCSettings& r, const char* out, bool bios_shown)
{
    copy_text(r.player_name, sizeof r.player_name, std::string(r.player_name, strnlen(r.player_name, sizeof r.player_name)));
    s.player_name = r.player_name;
    if (!s.player_name.empty()) {
        u.has_player_name = true;
        u.player_name = s.player_name;
    }
    if (out[0]) {
        u.has_disc_path = true;
        u.disc_path = out;
    }
    u.fullscreen = r.fullscreen;
    u.skip_launcher = r.skip_launcher != 0;
    // The record knows three aspects only: any other stays unless the choice changed.
    if (r.aspect != host_aspect_choice(opened.aspect_num, opened.aspect_den)) {
        u.aspect_num = r.aspect == 2 ? 21 : r.aspect == 1 ? 16 : 4;
        u.aspect_den = r.aspect == 2 || r.aspect == 1 ? 9 : 3;
    }
    u.texture_filtering = r.texture_filtering ? 1 : 0; // the page's "Texture filtering" row
    u.fmv_filter = r.fmv_filter >= 1 && r.fmv_filter <= 4 ? r.fmv_filter - 1 : 0;
    u.vsync = settings_vsync(r.vsync_mode);

    for (int p = 0; p < 2; ++p) {
        const int source = r.input_source[p];
        std::string& device = s.device[p];
        if (source == 0) {
            device = "none";
            s.pad_mode[p] = r.pad_mode[p];
        } else if (source == 1) {
            device = "keyboard";
            s.pad_mode[p] = 2;
        } else {
            const std::string name(r.device_name[p], strnlen(r.device_name[p], sizeof r.device_name[p]));
            if (!name.empty())
                device = name;
            else if (CorvalithV4::launcher_source_from_device(device) != 2)
                device = "gamepad";
            s.pad_mode[p] = r.pad_mode[p];
        }
        s.deadzone[p] = r.deadzone[p] * 32767 / 100;
    }

    u.window_width = r.window_width;
    u.renderer = r.renderer;
    u.supersampling = r.supersampling;
    u.antialiasing = r.antialiasing != 0;
    u.geometry_correction = r.geometry_correction != 0;
    u.perspective_texturing = r.perspective_texturing != 0;
    u.crt_filter = r.screen_model;
    u.frame_interpolation = r.frame_interpolation != 0;
    u.frame_interpolation_fps = r.interpolation_fps;
    u.frequency = r.audio_frequency;
    u.spu_hq = r.spu_hq != 0;
    u.rewind_depth = r.rewind_depth > 0 ? r.rewind_depth : 50;
    u.rewind_interval = r.rewind_interval > 0 ? r.rewind_interval : 15;
    u.rewind_pad = host_pad_hotkey(r.host_shortcut_pad[0], kDefaultRewindPad);
    u.save_state_menu_pad = host_pad_hotkey(r.host_shortcut_pad[1], kDefaultSaveStateMenuPad);
    u.auto_skip_fmv = r.skip_fmvs != 0;
    u.turbo_loads = r.video_passthrough != 0;
    s_volume = std::clamp(r.volume, 0, 100);

    const std::string record_bios(r.bios_path, strnlen(r.bios_path, sizeof r.bios_path));
    std::string snapshot_bios;
    if (!record_bios.empty()) {
        const fs::path resolved = resolve_bios_path(record_bios.c_str(), s.argv0.c_str());
        snapshot_bios = path_exists(resolved) ? canonical_text(resolved) : record_bios;
    }

    s.enable1 = u.enable1 = r.memcard_enabled[0] != 0;
    s.enable2 = u.enable2 = r.memcard_enabled[1] != 0;
    s.multitap = u.multitap = r.multitap != 0;
    s.multitap_analog = r.multitap_analog != 0 && !g_force_digital_pads;
    sio_multitap_analog_hack = s.multitap_analog ? 1 : 0;
    if (s.has_config && !g_force_digital_pads)
        CorvalithV4::upsert_game_toml_controller_bool(s.config_path, "multitap_analog", s.multitap_analog);

    for (int c = 0; c < 2; ++c) {
        const std::string card(r.memcard_path[c], strnlen(r.memcard_path[c], sizeof r.memcard_path[c]));
        std::string& kept = c == 0 ? s.card1 : s.card2;
        // A path longer than the record came back cut: it still names the
        // card the user chose, the cut one another file.
        const bool cut = card.size() == sizeof r.memcard_path[c] - 1 && kept.size() > card.size() &&
                         kept.compare(0, card.size(), card) == 0;
        if (!card.empty() && !cut) kept = card;
    }
    if (r.language >= 0 && static_cast<size_t>(r.language) < s.languages.size())
        s.language = s.languages[static_cast<size_t>(r.language)].code;

    // A netplay launch: the lobby may have settled the game's switches and
    // the BIOS every member must run.
    const OrbelLauncherCNetplayLaunch& launch = r.netplay_launch;
    std::string session_bios;
    if (launch.valid) {
        LobbyLaunchParams lobby;
        if (netplay_bridge_lobby_launch(&lobby) && lobby.present) {
            if (lobby.has_multitap_analog) {
                s.multitap_analog = lobby.multitap_analog;
                sio_multitap_analog_hack = s.multitap_analog ? 1 : 0;
            }
            take_lobby_aspect(lobby, u);
            if (!lobby.language.empty()) s.language = lobby.language;
            if (lobby.session_bios == "openbios" || lobby.session_bios == "scph1001")
                copy_text(g_lnch_session_bios, sizeof g_lnch_session_bios, lobby.session_bios);
        }
        session_bios.assign(g_lnch_session_bios, strnlen(g_lnch_session_bios, sizeof g_lnch_session_bios));
    }
    bool session_openbios = false;
    if (session_bios == "openbios") {
        std::printf("corvalith: netplay session BIOS = OpenBIOS (match only; preference unchanged)\n");
        session_openbios = true;
    } else if (session_bios == "scph1001") {
        // The setup host links no BIOS code of its own, so no candidate can
        // serve the session; they are measured only to say what was looked at.
        for (const std::string& candidate :
             {record_bios, snapshot_bios, read_cached_path(s.argv0.c_str(), "bios.cfg"),
              discover_retail_bios_near(s.argv0.c_str()).string()}) {
            uint32_t crc = 0;
            uint64_t size = 0;
            if (!candidate.empty()) bios_backend_for_file(candidate, &crc, &size);
        }
        std::fprintf(stderr, "corvalith: session BIOS scph1001 required but no validated dump found — aborting launch "
                             "(mixed OpenBIOS/SCPH would desync)\n");
        r.netplay_launch.valid = 0;
        g_lnch_pending_direct_launch = {};
        g_lnch_session_bios[0] = '\0';
        return finish(s, 1);
    }

    if (launch.valid) {
        NetplayConfig& net = s.net;
        net.enabled = 1;
        net.slot = launch.local_slot;
        net.input_player = launch.input_player;
        net.session_id = launch.session_id;
        net.input_delay = launch.input_delay;
        net.prediction = launch.input_prediction;
        net.force_input_relay = launch.force_input_relay ? 1 : 0;
        net.force_turn = launch.force_turn ? 1 : 0;
        net.mode = launch.rollback ? 1 : 0;
        net.players = launch.player_count > 0 ? launch.player_count : 2;
        net.slots = 2;
        net.slot_mask = static_cast<uint32_t>(launch.occupied_mask);
        std::snprintf(net.bind, sizeof net.bind, "%.63s", launch.bind);
        std::snprintf(net.peer, sizeof net.peer, "%.63s", launch.peer);
        std::printf("corvalith: launcher netplay slot=%d slots=%d mask=0x%x bind=%s peer=%s session=%u\n", net.slot,
                    net.slots, net.slot_mask, net.bind, net.peer, net.session_id);
        std::fflush(stdout);
    }

    g_video_renderer = u.renderer;
    host_select_renderer(g_video_renderer);
    g_video_scale = u.supersampling;
    g_video_aa = u.antialiasing ? 1 : 0;
    g_video_texfilter = u.texture_filtering;
    g_video_fmv_filter = u.fmv_filter;
    g_video_geometry_correction = u.geometry_correction ? 1 : 0;
    g_video_perspective_texturing = u.perspective_texturing ? 1 : 0;
    g_video_screen = u.crt_filter;
    g_video_aspect_num = u.aspect_num;
    g_video_aspect_den = u.aspect_den;
    g_fullscreen = u.fullscreen;
    g_frame_interpolation = u.frame_interpolation ? 1 : 0;
    g_frame_interpolation_fps = u.frame_interpolation_fps;
    g_audio_freq = u.frequency;
    g_audio_spu_hq = u.spu_hq ? 1 : 0;
    g_auto_skip_fmv = 0;
    g_turbo_loads_enabled = 0;
    g_rewind_depth = u.rewind_depth > 0 ? u.rewind_depth : 50;
    g_rewind_interval = u.rewind_interval > 0 ? u.rewind_interval : 15;
    g_hotkey_pad_rewind = u.has_rewind_pad ? u.rewind_pad : kDefaultRewindPad;
    g_hotkey_pad_save_state_menu = u.has_save_state_menu_pad ? u.save_state_menu_pad : kDefaultSaveStateMenuPad;
    s.skip_launcher = u.skip_launcher;

    if (!snapshot_bios.empty()) {
        s.bios_path = snapshot_bios;
        s.bios_explicit = true;
        write_cached_path(s.argv0.c_str(), "bios.cfg", snapshot_bios);
        u.has_bios_path = true;
        u.bios_path = snapshot_bios;
    } else {
        write_cached_path(s.argv0.c_str(), "bios.cfg", "");
        s.bios_path = kBundledBios;
        s.bios_explicit = false;
        u.has_bios_path = !bios_shown && s.settings.has_bios_path;
        u.bios_path = u.has_bios_path ? s.settings.bios_path : fs::path();
    }
    if (session_openbios) {
        s.bios_path = kBundledBios;
        s.bios_explicit = true;
    }

    if (u.has_disc_path && !u.disc_path.empty()) {
        s.disc_path = normalize_disc_path_for_launch(u.disc_path).string();
        u.disc_path = s.disc_path;
        write_cached_path(s.argv0.c_str(), "disc.cfg", s.disc_path);
    }

    u.has_multitap_analog = true;
    u.multitap_analog = s.multitap_analog;
    u.has_card1 = !s.card1.empty();
    u.card1 = s.card1;
    u.has_card2 = !s.card2.empty();
    u.card2 = s.card2;
    u.has_language = true;
    u.language = s.language;
    for (int p = 0; p < 2; ++p) {
        u.has_device[p] = u.has_mode[p] = u.has_player_deadzone[p] = true;
        u.device[p] = s.device[p];
        u.mode[p] = s.pad_mode[p];
        u.player_deadzone[p] = s.deadzone[p];
    }
    u.has_deadzone = true;
    u.deadzone = s.deadzone[0];
    g_video_win_w = u.window_width;
    u.has_auto_skip_fmv = u.has_turbo_loads = false;
    const fs::path settings_path = s.exe_dir / "settings.toml";
    std::string why;
    if (!s.settings.read_error.empty()) {
        tell_settings_not_saved(settings_path.string() +
                                    " not saved: it could not be read at start, and the settings in it would be lost",
                                "it could not be read at start");
    } else if (!CorvalithV4::save_user_settings(settings_path, settings_to_save(s.settings, opened, u, settings_path),
                                                &why)) {
        // The writer's reason ends with the system's word for it.
        const size_t cause = why.rfind(": ");
        tell_settings_not_saved(why, cause == std::string::npos ? std::string() : why.substr(cause + 2));
    }
    return -1;
}

} // namespace

const HostLauncherServices kHostLauncherServicesReal = {sdl_init_real, sdl_quit_real, orbel_launcher_run_window};
HostLauncherServices g_host_launcher_services = kHostLauncherServicesReal;

namespace CorvalithV4 {

int launcher_source_from_device(const std::string& device)
{
    const std::string word = lower_trimmed(device);
    if (word.empty() || word == "none") return 0;
    return word == "keyboard" ? 1 : 2;
}

} // namespace CorvalithV4

std::string host_region_label(const std::string& region, const std::string& game_id)
{
    if (!region.empty()) return region;
    if (game_id.size() < 3) return "";
    std::string id = game_id;
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const RegionPrefix& entry : kRegionPrefixes)
        if (id.rfind(entry.prefix, 0) == 0) return entry.label;
    return "";
}

int host_launcher_renderer(int renderer, bool offer_vulkan, bool software_chosen)
{
    const int limit = offer_vulkan ? 3 : 2;
    if (renderer < 0 || renderer >= limit) return 1;
    if (renderer == 0 && !software_chosen) return 1;
    return renderer;
}

int host_deadzone_percent(int deadzone)
{
    return (deadzone * 100 + 16383) / 32767;
}

int host_aspect_choice(int num, int den)
{
    if (num * 9 == den * 21) return 2;
    if (num == 16 && den == 9) return 1;
    return 0;
}

int host_launcher_handoff(HostStartup& s)
{
    CorvalithV4::UserSettings u = build_snapshot(s);
    BiosOrigin bios_origin = BiosOrigin::unnamed;
    std::string bios = launcher_bios(s, &bios_origin);
    s_quit_sdl = 0;

    bool disc_from_command_line = false;
    if (s.cli.has_disc) {
        const fs::path disc = normalize_disc_path_for_launch(s.cli.disc);
        if (path_exists(disc)) {
            s.disc_path = disc.string();
            disc_from_command_line = true;
        }
    }
    const std::string title = (s.game_name.empty() ? std::string("PSX") : s.game_name) + " - Launcher";

    OrbelLauncherCSettings record;
    fill_settings_record(s, u, bios, &record);
    set_launcher_globals(s);
    OrbelLauncherCHostConfig host;
    HostRecordTexts texts;
    fill_host_record(s, texts, &host);

    // What start-up met, then what the checks below refuse: a file the user
    // named that is not used must not go without a word.
    std::vector<std::string> notices = s.notices;
    bool usable_bios = false;
    OrbelLauncherCBiosVerify verdict{};
    if (record.bios_path[0] && ae_bios_verify(record.bios_path, &verdict) && verdict.ok) {
        usable_bios = true;
        const fs::path again = resolve_bios_path(record.bios_path, s.argv0.c_str());
        if (path_exists(again)) copy_text(record.bios_path, sizeof record.bios_path, canonical_text(again));
    } else {
        if (record.bios_path[0] && bios_origin != BiosOrigin::unnamed)
            notices.push_back(bios_refusal(bios, verdict, bios_origin));
        record.bios_path[0] = '\0';
        usable_bios = ae_bios_verify("", &verdict) && verdict.ok;
    }
    const bool bios_shown = record.bios_path[0] != '\0';

    bool valid_disc = false;
    if (path_exists(s.disc_path)) {
        const DiscImageCheck check = validate_disc_image(s.disc_path, s.game_id);
        valid_disc = check.opened && check.iso_header && check.id_ok;
        if (!valid_disc && (disc_from_command_line || s.disc_remembered))
            notices.push_back(disc_refusal(s.disc_path, check, !disc_from_command_line));
    }
    // Start-up shows every game 4:3; the file's line is kept, so it is told at every start.
    const CorvalithV4::UserSettings& file = s.settings;
    if (file.has_aspect_ratio && file.aspect_num * 3 != file.aspect_den * 4)
        notices.push_back("settings.toml asks for the display aspect " + std::to_string(file.aspect_num) + ":" +
                          std::to_string(file.aspect_den) +
                          ", which is not used: widescreen comes from mods on this console, so the game shows 4:3. "
                          "The setting is kept.");
    // The window would only say that no game is selected.
    if (s.disc_remembered && !s.disc_path.empty() && !path_exists(s.disc_path))
        notices.push_back("The game file chosen last time is gone: " + s.disc_path + ".");
    for (const std::string& line : notices) texts.notice += (texts.notice.empty() ? "" : "\n") + line;
    host.startup_notice = texts.notice.empty() ? nullptr : texts.notice.c_str();
    if (!valid_disc) s.disc_path.clear();
    host.setup_required = usable_bios && valid_disc ? 0 : 1;

    corvalith_codegen_host_apply(&host, &kZublCodegenConfig);
    if (host.setup_flow) host.offer_bios = 1;
    SetupConfirmation confirmation{&s, bios_shown};
    host.confirm_setup = confirm_setup;
    host.confirm_setup_ctx = &confirmation;
    launcher_boot_timing_mark("host:setup_checks_done");

    const CorvalithV4::UserSettings opened = u;
    char out[1024] = {};
    launcher_boot_timing_mark("host:before_run_window");
    const int result = g_host_launcher_services.run_window(title.c_str(), &record, &host, s.exe_dir.c_str(),
                                                           s.disc_path.c_str(), out, sizeof out);
    launcher_boot_timing_mark("host:after_run_window");
    out[sizeof out - 1] = '\0';

    switch (result) {
    case kLauncherClosed:
        std::printf("corvalith: launcher closed; exiting.\n");
        return finish(s, 0);
    case kLauncherRelaunch: {
        const std::string path = out[0] ? std::string(out) : s.disc_path;
        std::printf("corvalith: relaunch after generate/rebuild\n");
        std::fflush(stdout);
        std::string ignored;
        host_join_worker(s, &ignored);
        corvalith_codegen_host_relaunch_or_exit(path.c_str());
    }
    case kLauncherPlay:
        return apply_play(s, u, opened, record, out, bios_shown);
    default:
        return -1;
    }
}
