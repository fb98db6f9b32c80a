// Building the launcher model for one run: the copy of the host configuration
// record with its clamps and fallbacks, the working copy of the settings
// record and the rules that bring out-of-range values back into range, the
// choice of the system profile, the netplay and mods page defaults, the first
// BIOS and toolchain checks through the host, and whether the first-run setup
// opens. Game selection, the BIOS choice, the jobs and the cartridge extras
// live in their own files; the binding files are added by the binding stores.
#include "launcher/model/launcher_model.h"
#include "launcher/model/launcher_texts.h"
#include "launcher/model/settings_rows.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

// ---- texts ----

void safe_copy(char* destination, size_t size, const char* text)
{
    // A null text empties the field, while a null or zero-sized destination is left alone.
    if (!destination || size == 0) return;
    if (!text) {
        destination[0] = '\0';
        return;
    }
    // The search stops at size - 1, so the text needs no terminator within that span and one byte
    // stays free for ours: "abcdef" into a field of 4 gives "abc". memmove allows source and
    // destination to overlap.
    const size_t length = strnlen(text, size - 1);
    std::memmove(destination, text, length);
    destination[length] = '\0';
}

// Compares two texts byte by byte, folding only the ASCII letters A to Z, so the result does not
// depend on the locale. A null text equals nothing, not even another null.
int lps_streq_ci(const char* a, const char* b)
{
    if (!a || !b) return 0;
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        if (ca != cb) return 0;
        // Both bytes are equal at this point, so one zero byte means that both texts ended
        // together.
        if (ca == '\0') return 1;
    }
}

namespace {

constexpr char kUnboundLabel[] = "(unbound)";
// Player 1's keyboard labels before the binding files are read.
constexpr const char* kDefaultKeyLabels[] = {"Up", "Down", "Left", "Right", "X", "Z",
                                             "S",  "A",    "D",    "C",     "Enter", "RShift"};
// The rewind intervals a game starts with; the settings row also offers 30.
constexpr int32_t kRewindIntervals[] = {1, 4, 8, 12, 15};

// Stands in for a missing host record: every text falls back, every flag is off.
constexpr OrbelLauncherCHostConfig kNoHost{};

// Tests against zero instead of casting, because a cast to eight bits would turn a value such as
// 256 into 0.
uint8_t flag(int32_t value) { return value != 0 ? 1 : 0; }

const char* text_or(const char* text, const char* fallback) { return text ? text : fallback; }

// The list length comes from the array type, so a table can grow without a count to keep in step.
template <size_t N>
bool one_of(int32_t value, const int32_t (&allowed)[N])
{
    return std::find(std::begin(allowed), std::end(allowed), value) != std::end(allowed);
}

// ---- the host record ----

void copy_host(LauncherModel* m, const OrbelLauncherCHostConfig& h)
{
    // Only the pointers of the host's texts are kept here, so those texts must stay valid as long
    // as the model uses them.
    m->game_title = text_or(h.game_title, "Unknown Game");
    m->game_region = text_or(h.game_region, "");
    m->platform_name = h.platform_name;
    m->platform_id = h.platform_id;
    m->config_ini_path = h.config_ini_path;
    m->keybinds_ini_path = h.keybinds_ini_path;
    m->boxart_path = h.boxart_path;
    m->startup_notice = h.startup_notice;
    m->media_noun = text_or(h.media_noun, "ROM");
    m->reserved_flag_a = flag(h.reserved_flag_a);
    m->reserved_flag_b = flag(h.reserved_flag_b);
    std::memcpy(m->reserved_pair, h.reserved_pair, sizeof m->reserved_pair);

    m->expected_crc32 = h.expected_crc32;
    m->has_expected_crc32 = flag(h.has_expected_crc32);
    m->known_sha256 = h.known_sha256;
    // A count is taken over only together with its table. The hash loops in the game selection
    // rely on this and index the table without a null check.
    m->known_sha256_count = h.known_sha256 ? h.known_sha256_count : 0;
    m->known_sha1 = h.known_sha1;
    m->known_sha1_count = h.known_sha1 ? h.known_sha1_count : 0;

    // Zero means the host did not say and gives 2 players; 1 or a negative count gives 1; larger
    // counts are cut to kLauncherMaxPlayers.
    int32_t players = h.player_count;
    if (players == 0)
        players = 2;
    else if (players < 2)
        players = 1;
    else
        players = std::min(players, kLauncherMaxPlayers);
    m->player_count = players;

    m->offer_msu1 = flag(h.offer_msu1);
    m->msu1_help = h.msu1_help;
    m->msu1_patch_path = h.msu1_patch_path;
    m->battery_save_path = h.battery_save_path;
    m->has_battery_save = h.battery_save_path != nullptr;

    m->pad_mode_setting = flag(h.pad_mode_setting);
    m->pad_mode_selectable = flag(h.pad_mode_selectable);
    m->fixed_pad_mode = std::clamp(h.fixed_pad_mode, 0, 2);
    m->hide_controller_panel = flag(h.hide_controller_panel);
    m->aspect_mask = h.aspect_mask;

    // The position in this list is the index into m->offer, so the order must follow the kOffer
    // constants. A new offer needs its entry at the matching place.
    const int32_t offers[kOfferCount] = {
        h.offer_window_size,  h.offer_renderer,       h.offer_supersampling,
        h.offer_antialiasing, h.offer_texture_filtering, h.offer_fmv_filter,
        h.offer_screen_model, h.offer_frame_interpolation, h.offer_spu_hq,
        h.offer_rewind,       h.offer_vsync,          h.offer_skip_fmvs,
        h.reserved_offer,     h.offer_perspective_textures, h.offer_bios,
        h.offer_deadzone};
    for (int i = 0; i < kOfferCount; ++i) m->offer[i] = flag(offers[i]);

    m->language_labels = h.language_labels;
    // As with the other label lists below, a missing list or a negative count gives 0, and the
    // later rules take 0 as no list.
    m->language_count = h.language_labels ? std::max(h.language_count, 0) : 0;
    m->verify_disc = h.verify_disc;
    m->inspect_memcard = h.inspect_memcard;
    m->aspect_labels = h.aspect_labels;
    m->aspect_label_count = h.aspect_labels ? std::max(h.aspect_label_count, 0) : 0;
    m->audio_device_labels = h.audio_device_labels;
    m->audio_device_count = h.audio_device_labels ? std::max(h.audio_device_count, 0) : 0;
    m->renderer_labels = h.renderer_labels;
    m->renderer_count = h.renderer_labels ? std::max(h.renderer_count, 0) : 0;
    m->tpak_slots = std::clamp(h.tpak_slots, 0, 4);
    m->verify_tpak = h.verify_tpak;
    m->hide_bindings = flag(h.hide_bindings);
    m->offer_mouse = flag(h.offer_mouse);
    m->offer_integer_scaling = flag(h.offer_integer_scaling);
    m->offer_hd_textures = flag(h.offer_hd_textures);
    m->password_text_path = h.password_text_path;
    m->password_label = h.password_label;
    m->password_save_path = h.password_save_path;
    m->password_title = h.password_title;
    m->password_save_size = h.password_save_size;
    m->password_record_offset = h.password_record_offset;
    m->offer_zapper = flag(h.offer_zapper);
    m->offer_solar = flag(h.offer_solar);
    m->offer_reserved_option = flag(h.offer_reserved_option);
    m->netplay = h.netplay;
    // Enabled implies that the callback table exists; reopen_netplay_room uses the table on the
    // strength of this flag alone.
    m->netplay_enabled = h.netplay_available && h.netplay;
    m->setup_required = flag(h.setup_required);
    m->verify_bios = h.verify_bios;
    m->persist_setup = h.persist_setup;
    m->persist_setup_ctx = h.persist_setup_ctx;
    m->confirm_setup = h.confirm_setup;
    m->confirm_setup_ctx = h.confirm_setup_ctx;
    m->mod_provider = h.mod_provider;
    m->offer_motion = flag(h.offer_motion);
    m->offer_scaling_filter = flag(h.offer_scaling_filter);
    m->offer_affine_smoothing = flag(h.offer_affine_smoothing);
    m->screen_layout_labels = h.screen_layout_labels;
    m->screen_layout_count = h.screen_layout_labels ? std::max(h.screen_layout_count, 0) : 0;

    // FMV optimisation and timing are offered whatever the setup flow says.
    m->pgo_job = h.pgo_job;
    m->pgo_progress_text = h.pgo_progress_text;
    m->pgo_done_text = h.pgo_done_text;
    m->fmv_timing_job = h.fmv_timing_job;
    m->fmv_timing_progress_text = h.fmv_timing_progress_text;
    m->fmv_timing_done_text = h.fmv_timing_done_text;

    // Without the setup flow the host's generate, rebuild and toolchain
    // services are not offered, whatever the record holds.
    m->setup_flow = flag(h.setup_flow);
    // When the flow is off these fields keep the zeros launcher_model_init wrote, so each callback
    // is null and each flag off.
    if (m->setup_flow) {
        m->prepare_disc = h.prepare_disc;
        m->prepare_label = h.prepare_label;
        m->prepare_tooltip = h.prepare_tooltip;
        m->generate_available = flag(h.generate_available);
        m->generate_label = h.generate_label;
        m->generate_progress_text = h.generate_progress_text;
        m->generate_done_text = h.generate_done_text;
        m->generate_job = h.generate_job;
        m->rebuild_job = h.rebuild_job;
        m->rebuild_available = flag(h.rebuild_available);
        m->relaunch_after_rebuild = flag(h.relaunch_after_rebuild);
        m->building_text = h.building_text;
        m->build_done_text = h.build_done_text;
        m->setup_forced = flag(h.setup_forced);
        m->toolchain_managed = flag(h.toolchain_managed);
        m->toolchain_is_ready = h.toolchain_is_ready;
        m->ensure_toolchain = h.ensure_toolchain;
        m->toolchain_update_query = h.toolchain_update_available;
        m->toolchain_repair_note = h.toolchain_repair_note;
    }

    m->assist_available = flag(h.assist_available);
    m->assist_description = h.assist_description;
    m->credits_text = h.credits_text;
    m->host_shortcuts = flag(h.host_shortcuts);
    m->host_shortcut_labels = h.host_shortcut_labels;
    // At most 8 shortcuts are taken, and none without their labels.
    m->host_shortcut_count = h.host_shortcut_labels ? std::clamp(h.host_shortcut_count, 0, 8) : 0;
    m->offer_identity = flag(h.offer_identity);
    m->identity_default_name = h.identity_default_name;
    m->offer_shader = flag(h.offer_shader);
    // The key and pad defaults are taken as a pair. If either is missing,
    // settings_rules_before_profile fills both from the loaded settings instead.
    if (h.host_shortcut_key_defaults && h.host_shortcut_pad_defaults) {
        std::memcpy(m->host_shortcut_key_defaults, h.host_shortcut_key_defaults, sizeof m->host_shortcut_key_defaults);
        std::memcpy(m->host_shortcut_pad_defaults, h.host_shortcut_pad_defaults, sizeof m->host_shortcut_pad_defaults);
    }
    // A minimum below 1 becomes 2, and the maximum is raised to at least the minimum. With 0 and 0
    // from the host the range is 2 to 2. std::clamp, which uses the pair later, requires that the
    // lower bound does not exceed the upper.
    m->fast_forward_min = h.fast_forward_min < 1 ? 2 : h.fast_forward_min;
    m->fast_forward_max = std::max(h.fast_forward_max, m->fast_forward_min);
    m->rom_patch_supported = flag(h.rom_patch_supported);
    m->rom_patch_note = h.rom_patch_note;
    m->rom_patch_cache_dir = h.rom_patch_cache_dir;
    m->rom_patch_expected_sha1 = h.rom_patch_expected_sha1;
}

// ---- settings rules that need only the host's copy ----

void settings_rules_before_profile(LauncherModel* m, const OrbelLauncherCHostConfig& h)
{
    // These rules run after copy_host, since they read the model's patch, fast-forward and filter
    // fields, and after the settings record has been copied in.
    OrbelLauncherCSettings& s = m->settings;
    launcher_model_sanitize_rewind(&s);

    if (m->rom_patch_supported) {
        // A patch switched on without a path would make launcher_model_can_launch refuse the
        // start, so the switch is turned off here.
        if (!s.rom_patch_path[0]) s.rom_patch_enabled = 0;
    } else {
        s.rom_patch_enabled = 0;
        s.rom_patch_path[0] = '\0';
    }

    if (s.fast_forward_speed <= 0) s.fast_forward_speed = m->fast_forward_min;
    s.fast_forward_speed = std::clamp(s.fast_forward_speed, m->fast_forward_min, m->fast_forward_max);

    // Without a full pair of host defaults, the bindings loaded for this run become the defaults.
    // This must happen before anything edits them.
    if (!(h.host_shortcut_key_defaults && h.host_shortcut_pad_defaults)) {
        std::memcpy(m->host_shortcut_key_defaults, s.host_shortcut_key, sizeof m->host_shortcut_key_defaults);
        std::memcpy(m->host_shortcut_pad_defaults, s.host_shortcut_pad, sizeof m->host_shortcut_pad_defaults);
    }

    // A prepared patched copy belongs to the previous run.
    s.rom_patch_source_path[0] = '\0';
    s.rom_patch_checksum[0] = '\0';
    s.rom_patch_crc[0] = '\0';

    if (m->offer_scaling_filter) {
        // The two scaling choices exclude each other, and when both are set the linear filter
        // wins.
        s.linear_filter = flag(s.linear_filter);
        if (s.linear_filter) s.sharp_fractional = 0;
    }
    // The netplay launch data is emptied, so nothing saved by an earlier run is carried into this
    // one.
    std::memset(&s.netplay_launch, 0, sizeof s.netplay_launch);
}

void seed_netplay_and_mods(LauncherModel* m)
{
    OrbelLauncherCSettings& s = m->settings;
    const OrbelLauncherCNetplayCallbacks* np = m->netplay;
    // A saved player name wins; the host is asked only when it is empty. The answer goes into the
    // settings first, because the model's copy and the lobby name are both made from there.
    if (!s.player_name[0] && np && np->player_name) safe_copy(s.player_name, sizeof s.player_name, np->player_name(np->ctx));
    safe_copy(m->np_player_name, sizeof m->np_player_name, s.player_name);
    if (np && np->default_url) safe_copy(m->np_lobby_url, sizeof m->np_lobby_url, np->default_url(np->ctx));
    // For a player named Kim this gives "Kim's Lobby"; without a name the field stays empty.
    if (s.player_name[0]) std::snprintf(m->np_lobby_name, sizeof m->np_lobby_name, "%s's Lobby", m->np_player_name);

    safe_copy(m->np_host_port, sizeof m->np_host_port, "7777");
    safe_copy(m->np_host_ip, sizeof m->np_host_ip, "Detecting...");
    safe_copy(m->np_direct_host, sizeof m->np_direct_host, "127.0.0.1");
    safe_copy(m->np_direct_port, sizeof m->np_direct_port, "7777");
    // No lobby is selected at first. The 0 left by the initial memset would be an index, so -1 is
    // written.
    m->np_selected_lobby = -1;
    m->np_input_delay = 2;
    m->np_input_prediction = 6;
    m->np_rollback = 1;
    // A single-player game still gets 2 slots, and 8 is the ceiling. This runs before the profile
    // narrows player_count, so the slots follow the host's count.
    m->np_max_slots = m->player_count <= 0 ? 2 : std::clamp(m->player_count, 2, 8);
    m->np_room_slots = 0;

    m->mods_selected_feature = 0;
    m->mods_selected_package = 0;
    m->mods_view = 0;
}

// Picks by display name first, then by the offers, and returns a profile in every case. The rules
// that run afterwards depend on that and use m->profile without a null check.
const LauncherSystemProfile* choose_profile(const OrbelLauncherCHostConfig* h)
{
    if (!h) return &kSystemProfileSnes;
    if (const LauncherSystemProfile* named = launcher_profile_by_display_name(h->platform_name)) return named;
    // An unnamed console that asks for PlayStation-style rows is taken for one.
    const bool psx_like = h->pad_mode_setting || h->offer_window_size || h->offer_renderer ||
                          h->offer_antialiasing || h->offer_bios;
    return psx_like ? &kSystemProfilePsx : &kSystemProfileSnes;
}

// Brings each player's pad mode to one the system knows. With a table, an unknown id becomes the
// table's first entry; without one, only 0 is replaced, by 1; when the player may not choose, the
// host's fixed mode overwrites the saved one.
void settings_pad_modes(LauncherModel* m)
{
    if (!m->pad_mode_setting) return;
    OrbelLauncherCSettings& s = m->settings;
    const LauncherSystemProfile* p = m->profile;
    const bool has_table = p->pad_modes && p->pad_mode_count > 0;
    for (int player = 0; player < kLauncherMaxPlayers; ++player) {
        // A reference, so the assignments below write straight into the settings record.
        int32_t& mode = s.pad_mode[player];
        if (m->pad_mode_selectable) {
            if (has_table) {
                bool known = false;
                for (int i = 0; i < p->pad_mode_count; ++i) known = known || p->pad_modes[i].id == mode;
                if (!known) mode = p->pad_modes[0].id;
            } else if (mode == 0) {
                mode = 1;
            }
        } else {
            mode = m->fixed_pad_mode;
        }
        // A keyboard has no sticks: keyboard players play digital.
        if (!has_table && s.input_source[player] == 1) mode = 2;
    }
}

void verify_tpak_slots(LauncherModel* m)
{
    // copy_host has limited the count to 0 to 4, so a host without such slots skips the loop.
    for (int slot = 0; slot < m->tpak_slots; ++slot) lm_verify_tpak_slot(m, slot);
}

// Finds the renderer to fall back on: the first label containing "OpenGL", compared with case, or
// index 0 when there is none. Null entries in the host's list are stepped over. The labels
// "Software" and "OpenGL" give 1.
int32_t first_opengl_label(const LauncherModel* m)
{
    for (int i = 0; i < m->renderer_count; ++i)
        if (m->renderer_labels[i] && std::strstr(m->renderer_labels[i], "OpenGL")) return i;
    return 0;
}

// ---- settings rules that need the profile and the offers ----

void settings_rules_after_profile(LauncherModel* m)
{
    OrbelLauncherCSettings& s = m->settings;
    const uint8_t* offer = m->offer;

    // A label list takes precedence over the mask, and with neither the saved aspect is left
    // alone.
    if (m->aspect_label_count > 0) {
        s.aspect = std::clamp(s.aspect, 0, m->aspect_label_count - 1);
    } else if (m->aspect_mask) {
        if (s.aspect < 1) {
            s.aspect = 0;
        } else {
            // Bit n of the mask allows choice n, and values above 2 count as 2. With mask 3 a
            // saved 2 is not allowed, but bit 1 is set, so it becomes 1; with mask 5 a saved 1
            // becomes 0.
            const int32_t choice = std::min(s.aspect, 2);
            const bool has_wide = (m->aspect_mask >> 1) & 1;
            if ((m->aspect_mask >> choice) & 1)
                s.aspect = choice;
            else
                s.aspect = (choice == 2 && has_wide) ? 1 : 0;
        }
    }

    // Without a layout list the value is forced to 0, whereas the language further down is left as
    // saved when its list is missing.
    s.screen_layout = m->screen_layout_count > 0 ? std::clamp(s.screen_layout, 0, m->screen_layout_count - 1) : 0;

    // A width that is not in the table is replaced by 960, not moved to the nearest entry.
    if (offer[kOfferWindowSize] && !one_of(s.window_width, kWindowWidths)) s.window_width = 960;
    if (offer[kOfferSupersampling]) s.supersampling = std::clamp(s.supersampling, 1, 4);
    if (offer[kOfferScreenModel]) {
        // A profile that gives no number of screen kinds is treated as having 4, so the valid
        // range is then 0 to 3.
        const int32_t kinds = m->profile->screen_kind_count > 0 ? m->profile->screen_kind_count : 4;
        s.screen_model = std::clamp(s.screen_model, 0, kinds - 1);
    }
    if (offer[kOfferTextureFiltering]) s.texture_filtering = flag(s.texture_filtering);
    if (offer[kOfferFmvFilter] && (s.fmv_filter < 1 || s.fmv_filter > 4)) s.fmv_filter = 4;
    if (offer[kOfferRenderer]) {
        // A negative index would reach before the label list as surely as a
        // large one reaches past it.
        if (m->renderer_count > 0) {
            if (s.renderer < 0 || s.renderer >= m->renderer_count) s.renderer = first_opengl_label(m);
        } else {
            // With no label list the setting is a plain switch between 0 and 1.
            s.renderer = flag(s.renderer);
        }
    }
    if (offer[kOfferFrameInterpolation] && !one_of(s.interpolation_fps, kInterpFpsTable)) s.interpolation_fps = 0;
    if (offer[kOfferVsync] && (s.vsync_mode < 1 || s.vsync_mode > 3)) s.vsync_mode = 1;
    if (m->language_count > 0) s.language = std::clamp(s.language, 0, m->language_count - 1);

    if (offer[kOfferDeadzone]) {
        // The integer division rounds towards zero to a step of 5 before the limits apply: 23
        // becomes 20, and 57 becomes 55 and then 50. Only the first value is read; the second is
        // overwritten to match it.
        const int32_t deadzone = std::clamp(s.deadzone[0] / 5 * 5, 0, 50);
        s.deadzone[0] = deadzone;
        s.deadzone[1] = deadzone;
    }

    if (m->offer_mouse) {
        // A sensitivity above zero marks mouse settings that already exist, and these are only
        // limited to 0.01 to 0.5. Zero or less means they were never set.
        if (s.mouse_sensitivity > 0.0f) {
            s.mouse_sensitivity = std::clamp(s.mouse_sensitivity, 0.01f, 0.5f);
        } else {
            // First use of the mouse: player 1 is switched to the keyboard and the whole group
            // gets its starting values. The sensitivity written here is above zero, so once saved
            // these choices are not reset again.
            s.input_source[0] = 1;
            s.keyboard_mouse = 1;
            s.mouse_sensitivity = 0.06f;
            s.mouse_invert_x = 0;
            s.mouse_invert_y = 1;
            s.mouse_left_button = 0;
            s.mouse_right_button = 2;
            s.mouse_middle_button = -1;
        }
    }
    // Zero or less counts as unset and gives 1.0; other values are held between 0.25 and 4.
    if (m->offer_motion)
        s.gyro_sensitivity = s.gyro_sensitivity > 0.0f ? std::clamp(s.gyro_sensitivity, 0.25f, 4.0f) : 1.0f;
    // Zero counts as unset and gives 8. Other values are held between 1 and 16, so -3 becomes 1
    // and 20 becomes 16.
    if (m->profile->uses_profile_count) s.profile_count = s.profile_count == 0 ? 8 : std::clamp(s.profile_count, 1, 16);
}

// Returns the player to the netplay page when the host asks for it and its callbacks report that a
// lobby is still joined. It has to run after seed_netplay_and_mods, whose starting values for
// rollback and input delay it replaces with those of the room.
void reopen_netplay_room(LauncherModel* m, const OrbelLauncherCHostConfig& h)
{
    const OrbelLauncherCNetplayCallbacks* np = m->netplay;
    if (!h.reopen_netplay_room || !m->netplay_enabled || !np->in_lobby || !np->in_lobby(np->ctx)) return;
    m->page = 3;
    m->np_connect_started = 1;
    // An endpoint text from the host marks the room as a LAN room; a missing or empty one marks it
    // as not LAN and clears the stored endpoint.
    if (h.netplay_room_endpoint && h.netplay_room_endpoint[0]) {
        m->np_room_is_lan = 1;
        safe_copy(m->np_lan_endpoint, sizeof m->np_lan_endpoint, h.netplay_room_endpoint);
    } else {
        m->np_room_is_lan = 0;
        m->np_lan_endpoint[0] = '\0';
    }
    if (np->rollback_get) m->np_rollback = flag(np->rollback_get(np->ctx));
    if (np->input_delay_get) {
        const int delay = np->input_delay_get(np->ctx);
        // Delays below 3, negative ones included, become 2; larger ones are kept, so 5 stays 5.
        m->np_input_delay = delay < 3 ? 2 : delay;
    }
}

// Opens the setup when the host requires it or when the game or BIOS is not usable yet. It reads
// results left by launcher_model_set_rom and launcher_model_refresh_bios_status, so both must have
// run.
void decide_setup_open(LauncherModel* m)
{
    if (!m->setup_flow) return;
    // The size text doubles as the status of the file: launcher_model_set_rom stores exactly this
    // text when it could not get a size.
    const bool unreadable_game = std::strcmp(m->game_size_text, kUnreadableSizeText) == 0;
    // A BIOS that only waits for a rebuild does not count as missing here.
    const bool bios_missing = m->offer[kOfferBios] && !m->bios_ok && !m->bios_needs_rebuild;
    if (m->setup_required || !m->game_selected || unreadable_game || bios_missing) m->setup_open = 1;
}

// Sets the toolchain's state and whether its setup step counts as done. It reads setup_open, so
// decide_setup_open has to come first.
void check_toolchain(LauncherModel* m)
{
    // A toolchain the host does not manage counts as ready, so the step can hold nothing up.
    if (!m->toolchain_managed) {
        m->toolchain_step_done = 1;
        m->toolchain_ready = 1;
        return;
    }
    // With no callback to ask, a managed toolchain is taken as not ready.
    m->toolchain_ready = m->toolchain_is_ready ? flag(m->toolchain_is_ready()) : 0;
    if (!m->toolchain_ready && m->toolchain_repair_note) {
        if (const char* note = m->toolchain_repair_note()) safe_copy(m->job_status, sizeof m->job_status, note);
    }
    if (m->toolchain_ready && m->toolchain_update_query) {
        // The buffers start zeroed and their last byte is set to zero after the call, so they can
        // be read as texts whatever the host wrote within them. Versions are stored even when the
        // host reports no update.
        char installed[64] = {};
        char latest[64] = {};
        if (m->toolchain_update_query(installed, sizeof installed, latest, sizeof latest))
            m->toolchain_update_available = 1;
        installed[sizeof installed - 1] = '\0';
        latest[sizeof latest - 1] = '\0';
        if (installed[0]) safe_copy(m->toolchain_installed_version, sizeof m->toolchain_installed_version, installed);
        if (latest[0]) safe_copy(m->toolchain_latest_version, sizeof m->toolchain_latest_version, latest);
    }
    const bool update_waits = m->toolchain_update_available && !m->toolchain_update_skipped;
    // With the setup closed the step is done even if the toolchain is not ready. With it open, a
    // ready toolchain with an update that was not skipped still leaves the step at 0.
    m->toolchain_step_done = (!m->setup_open || (m->toolchain_ready && !update_waits)) ? 1 : 0;
}

// Fills the labels shown for the bindings and leaves the bindings themselves alone. Only player
// 1's keyboard gets key names; the pads and player 2 begin unbound.
void initial_binding_labels(LauncherModel* m)
{
    const int buttons = m->profile ? std::min(m->profile->pad_button_count, kLauncherBindInputs) : 12;
    const int named = static_cast<int>(std::size(kDefaultKeyLabels));
    for (int b = 0; b < buttons; ++b) {
        // Buttons beyond the 12 names read "(unbound)": with 16 buttons these are 12 to 15.
        safe_copy(m->bind_label_kb[0][b], kLauncherLabelSize, b < named ? kDefaultKeyLabels[b] : kUnboundLabel);
        safe_copy(m->bind_label_kb[1][b], kLauncherLabelSize, kUnboundLabel);
        safe_copy(m->bind_label_pad[0][b], kLauncherLabelSize, kUnboundLabel);
        safe_copy(m->bind_label_pad[1][b], kLauncherLabelSize, kUnboundLabel);
    }
    for (auto& label : m->hotkey_label) label[0] = '\0';
}

} // namespace

// A value outside its list is replaced by the default, not by the nearest entry: an interval of 5
// becomes 15, not 4.
void launcher_model_sanitize_rewind(OrbelLauncherCSettings* s)
{
    if (!s) return;
    if (!one_of(s->rewind_depth, kRewindDepthOptions)) s->rewind_depth = 50;
    if (!one_of(s->rewind_interval, kRewindIntervals)) s->rewind_interval = 15;
}

// Rebuilds the model from nothing; what it held before is lost. The order of the steps matters:
// host record, settings, profile, the rules that need the profile, the game file, the BIOS, and
// last the setup and toolchain decisions that read all of these. A null settings record leaves
// zeros for the rules to correct, and a null host counts as one that offers nothing.
void launcher_model_init(LauncherModel* model, const OrbelLauncherCSettings* settings,
                         const OrbelLauncherCHostConfig* host, const char* default_game_path)
{
    if (!model) return;
    // Later steps rely on these zeros: fields they skip count as off, empty or null. The model
    // must therefore stay a plain record, with no members that need a constructor.
    std::memset(model, 0, sizeof *model);

    const OrbelLauncherCHostConfig& h = host ? *host : kNoHost;
    copy_host(model, h);

    // A working copy, so the corrections below do not touch the caller's record.
    if (settings) model->settings = *settings;
    settings_rules_before_profile(model, h);
    seed_netplay_and_mods(model);

    // The defaults are copied as the host gave them, without the corrections applied to the
    // working settings. The mark lets the binding reset tell a real record from zeros.
    if (h.default_settings) {
        model->default_settings = *h.default_settings;
        model->has_default_settings = 1;
    }

    OrbelLauncherCSettings& s = model->settings;
    s.reserved_option = model->offer_reserved_option ? flag(s.reserved_option) : 0;
    // Zero is taken as unset and turned on; other values are kept as they are.
    for (int32_t& enabled : s.memcard_enabled)
        if (enabled == 0) enabled = 1;

    // From here on the profile is set; the pad, settings and game file steps below all read it.
    model->profile = choose_profile(host);
    if (model->profile->max_players > 0)
        model->player_count = std::clamp(model->player_count, 1, model->profile->max_players);
    settings_pad_modes(model);
    verify_tpak_slots(model);
    settings_rules_after_profile(model);

    // Needs the profile, which decides between hashing a cartridge and judging a disc, and the
    // host's checksum tables and callbacks. A null path selects no game.
    launcher_model_set_rom(model, default_game_path);
    launcher_model_password_reload(model);
    lm_inspect_memcard(model, 0);
    lm_inspect_memcard(model, 1);

    model->page = 0;
    model->config_player = 0;
    // A starting value only; check_toolchain sets the final one at the end.
    model->toolchain_step_done = 1;
    model->toolchain_auto_download = 1;
    model->job_running = 0;
    model->job_spinner = 0.0f;
    model->job_progress = -1.0f;

    // Drops callbacks the setup flow may have copied, so a host that does not manage the toolchain
    // is not called about it.
    if (!model->toolchain_managed) {
        model->toolchain_is_ready = nullptr;
        model->ensure_toolchain = nullptr;
        model->toolchain_update_query = nullptr;
        model->toolchain_repair_note = nullptr;
    }
    launcher_model_refresh_bios_status(model);

    // Comes after the page was set to 0, because it may move the model to the netplay page.
    reopen_netplay_room(model, h);
    model->page_drawn = model->page; // the first frame changes no page
    decide_setup_open(model);
    check_toolchain(model);
    initial_binding_labels(model);
}
