// The launcher model: the launcher's whole state for one run (copies of the
// host record, the working settings record, the chosen system profile, the
// selected game and its verdict, BIOS, memory-card, setup and job state, the
// netplay and mods page state and the binding labels), the constant system
// profiles, and the model operations the pages call: building the model,
// choosing the game, the BIOS choice with its side-car files, and the one
// background job. Internal to the launcher library: the host only sees the
// records of orbel_launcher.h. The window, the frame loop, the binding stores
// and the cartridge extras add their operations beside these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/orbel_launcher.h"

struct LauncherModel;

// ---- system profiles ----

struct LauncherPadButton {
    const char* label;
    int32_t index;
};

struct LauncherPadMode {
    int32_t id;
    const char* label;
    int32_t button_count;
};

// A fallback identifier for disc images the host cannot judge; it writes a
// verdict record and answers non-zero. No profile of this library has one.
typedef int (*LauncherIdentifyGameFn)(LauncherModel* model, OrbelLauncherCDiscVerify* out);

// One console the library can serve. The reserved values and flags are kept
// as the tables give them; nothing in the launcher reads them.
struct LauncherSystemProfile {
    const char* id;
    const char* display_name;
    const char* family_id;
    const char* media_noun;
    const LauncherPadButton* pad_buttons;
    int32_t pad_button_count;
    const char* pad_image;
    const char* pad_image_analog;
    const char* pad_image_digital;
    int32_t max_players;
    int32_t reserved_a;
    int32_t kb_slots;
    int32_t reserved_b;
    const LauncherPadMode* pad_modes;
    int32_t pad_mode_count;
    int32_t key_pad_cells;
    int32_t save_kind; // 2 memory cards, 1 battery save, 0 none
    int32_t save_slots;
    int32_t reserved_flags[18];
    int32_t uses_profile_count;
    int32_t reserved_flag;
    int32_t disc_media;
    int32_t reserved_c;
    LauncherIdentifyGameFn identify_game;
    int32_t hotkey_mask;
    const char* const* dashboard_panels;  // null-terminated panel ids
    const char* const* settings_panels;   // null-terminated panel ids
    const char* const* controller_panels; // null-terminated panel ids
    const char* const* screen_kind_names;
    int32_t screen_kind_count;
    const char* const* file_patterns;
    int32_t file_pattern_count;
    const char* file_type_label;
    const char* const* renderer_pair; // two renderer names when the host gives none
    int32_t hide_sample_rate;
    const char* brand_image;
    const char* wordmark_image;
};

extern const LauncherPadButton kPsxPadButtons[24];
extern const LauncherSystemProfile kSystemProfilePsx;
extern const LauncherSystemProfile kSystemProfileSnes;
extern const LauncherSystemProfile kSystemProfileN64;
extern const LauncherSystemProfile kSystemProfileGenesis;
extern const LauncherSystemProfile kSystemProfileGba;
extern const LauncherSystemProfile kSystemProfileNes;
extern const LauncherSystemProfile kSystemProfileGbc;
extern const LauncherSystemProfile kSystemProfileGb;
extern const LauncherSystemProfile kSystemProfileNds;
extern const LauncherSystemProfile kSystemProfile_smsgg;
extern const LauncherSystemProfile kSystemProfile_vb;

// The profile whose display name equals name (ASCII case-insensitive; a few
// consoles answer to a second name), or null.
const LauncherSystemProfile* launcher_profile_by_display_name(const char* name);

// ---- the model ----

// Positions in LauncherModel::offer, the host's offer flags in record order.
enum LauncherOffer : int {
    kOfferWindowSize,
    kOfferRenderer,
    kOfferSupersampling,
    kOfferAntialiasing,
    kOfferTextureFiltering,
    kOfferFmvFilter,
    kOfferScreenModel,
    kOfferFrameInterpolation,
    kOfferSpuHq,
    kOfferRewind,
    kOfferVsync,
    kOfferSkipFmvs,
    kOfferReserved,
    kOfferPerspectiveTextures,
    kOfferBios,
    kOfferDeadzone,
    kOfferCount
};

// Values of LauncherModel::run_result.
enum : int32_t { kRunResultRunning = 0, kRunResultPlay = 1, kRunResultClosed = 2, kRunResultRelaunch = 3 };

// Kinds of the background job.
enum : int32_t { kJobPrepare = 0, kJobRebuild = 1, kJobToolchain = 2, kJobFmvOptimize = 3, kJobFmvTiming = 4 };

constexpr int kLauncherMaxPlayers = 8;
constexpr int kLauncherBindInputs = 24;
constexpr int kLauncherLabelSize = 32;
constexpr int kLauncherHotkeys = 16;
constexpr int kLauncherCameraKeys = 12;
constexpr int kTpakVerdictSize = 152;

// Zeroed before use and built by launcher_model_init; plain data throughout,
// so a run may keep it on its stack. Host texts are borrowed for the run.
struct LauncherModel {
    // ---- copies of the host record ----
    const char* game_title;
    const char* game_region;
    const char* platform_name;
    const char* platform_id;
    const char* config_ini_path;
    const char* keybinds_ini_path;
    const char* boxart_path;
    const char* startup_notice; // what went wrong as the host started; null when nothing did
    uint8_t reserved_flag_a;
    uint8_t reserved_flag_b;
    uint8_t reserved_pair[16];
    uint8_t offer_msu1;
    const char* msu1_help;
    const char* msu1_patch_path;
    uint8_t msu1_patch_pending;
    uint8_t msu1_patch_applied;
    uint8_t has_battery_save;
    const char* battery_save_path;
    uint8_t offer_solar;
    uint8_t offer_integer_scaling;
    uint8_t offer_hd_textures;
    uint8_t offer_zapper;
    const char* password_text_path;
    const char* password_label;
    const char* password_save_path;
    const char* password_title;
    int32_t password_save_size;
    int32_t password_record_offset;
    char password_text[128];
    // The save row's state for this run: the password editor (open, its text,
    // why its last Save failed), why the last battery Import or Clear failed
    // and for which save, and the game whose MSU-1 patch did not apply.
    uint8_t password_editing;
    char password_edit[128];
    char password_message[160];
    const char* battery_message;
    char battery_message_save[512];
    char msu1_failed_game[512];

    OrbelLauncherCVerifyDiscFn verify_disc;
    OrbelLauncherCInspectMemcardFn inspect_memcard;
    OrbelLauncherCVerifyBiosFn verify_bios;
    OrbelLauncherCPersistSetupFn persist_setup;
    void* persist_setup_ctx;
    OrbelLauncherCPersistSetupFn confirm_setup;
    void* confirm_setup_ctx;
    OrbelLauncherCPrepareDiscFn prepare_disc;
    OrbelLauncherCJobFn generate_job;
    OrbelLauncherCJobFn rebuild_job;
    OrbelLauncherCJobFn pgo_job;
    OrbelLauncherCJobFn fmv_timing_job;
    const char* prepare_label;
    const char* prepare_tooltip;
    const char* generate_label;
    const char* generate_progress_text;
    const char* generate_done_text;
    const char* building_text;
    const char* build_done_text;
    const char* pgo_progress_text;
    const char* pgo_done_text;
    const char* fmv_timing_progress_text;
    const char* fmv_timing_done_text;
    uint8_t generate_available;
    uint8_t rebuild_available;
    uint8_t relaunch_after_rebuild;
    uint8_t setup_forced;
    uint8_t setup_required;
    uint8_t toolchain_managed;
    OrbelLauncherCToolchainReadyFn toolchain_is_ready;
    OrbelLauncherCEnsureToolchainFn ensure_toolchain;
    // The host's update check; the flag of the same name below is its answer.
    OrbelLauncherCToolchainUpdateFn toolchain_update_query;
    OrbelLauncherCToolchainNoteFn toolchain_repair_note;
    uint8_t build_done;
    char built_exe_path[512];

    // ---- memory-card summary ----
    uint16_t memcard_used_mask[2]; // bit i: directory block i + 1 in use
    uint8_t memcard_formatted[2];
    uint8_t memcard_inspected[2];
    uint8_t memcard_created[2]; // the slot's file was just created blank by "New"
    char memcard_message[2][128]; // why the slot holds no usable card (a path that names no file, or a "New" that wrote none), shown on its tile

    // ---- Transfer Pak ----
    int32_t tpak_slots;
    OrbelLauncherCVerifyTpakFn verify_tpak;
    uint8_t tpak_verdict[4][kTpakVerdictSize];
    uint8_t tpak_verified[4];

    // ---- UI lists and offers ----
    const char* const* audio_device_labels;
    int32_t audio_device_count;
    const char* const* renderer_labels;
    int32_t renderer_count;
    uint8_t hide_bindings;
    uint8_t offer_mouse;
    uint8_t offer_motion;
    uint8_t offer_scaling_filter;
    uint8_t offer_affine_smoothing;
    uint8_t offer_shader;
    uint8_t offer_reserved_option;
    uint8_t netplay_enabled;
    uint8_t setup_flow;
    const OrbelLauncherCNetplayCallbacks* netplay;
    const OrbelLauncherCModProvider* mod_provider;
    uint8_t mods_view; // 0 features, 1 installed packages
    int32_t mods_selected_package;
    int32_t mods_selected_feature;
    char mods_search[96];
    char mods_status[4096]; // a reader's message with its quoted line and caret, whole
    uint8_t rom_patch_supported;
    const char* rom_patch_note;
    const char* rom_patch_cache_dir;
    const char* rom_patch_expected_sha1;
    char rom_patch_message[256];
    char patched_rom_path[512];
    char patched_rom_checksum[41];
    const char* const* aspect_labels;
    int32_t aspect_label_count;
    const char* const* screen_layout_labels;
    int32_t screen_layout_count;
    uint8_t assist_available;
    const char* assist_description;
    const char* credits_text;
    uint8_t host_shortcuts;
    const char* const* host_shortcut_labels;
    int32_t host_shortcut_count;
    int32_t fast_forward_min;
    int32_t fast_forward_max;
    int32_t host_shortcut_key_defaults[8];
    int32_t host_shortcut_pad_defaults[8];

    // ---- game description ----
    int32_t player_count;
    uint32_t expected_crc32;
    uint8_t has_expected_crc32;
    const uint8_t (*known_sha256)[32];
    uint64_t known_sha256_count;
    const char* const* known_sha1;
    uint64_t known_sha1_count;
    uint8_t pad_mode_setting;
    uint8_t pad_mode_selectable;
    int32_t fixed_pad_mode;
    uint8_t hide_controller_panel;
    int32_t aspect_mask;
    uint8_t offer[kOfferCount];
    uint8_t offer_identity;
    const char* identity_default_name;
    const char* media_noun;
    const char* const* language_labels;
    int32_t language_count;
    const LauncherSystemProfile* profile;

    // ---- selected game and verdict ----
    uint8_t game_selected;
    char game_path[512];
    // Why the last game file offered was not taken (its path does not fit game_path); else empty.
    char game_path_message[160];
    char game_sha1_text[41];
    char game_file_name[128];
    char game_size_text[48];
    uint8_t crc_match;
    uint8_t sha256_match;
    uint8_t sha1_match;
    char disc_serial[16];
    char disc_region[8];
    uint8_t disc_iso_ok;
    int32_t disc_verdict; // 0 nothing judged, 1 ok, 2 warning, 3 bad
    int32_t disc_tracks;
    int32_t disc_netplay_ok;
    char disc_fingerprint[65];
    char disc_message[160];

    // ---- settings ----
    OrbelLauncherCSettings settings;
    OrbelLauncherCSettings default_settings;
    uint8_t has_default_settings;

    // ---- page and setup state ----
    int32_t page; // 0 dashboard, 3 netplay lobby list
    int32_t page_drawn; // the page the last frame drew; another one takes the focus to its first item
    int32_t run_result;
    int32_t config_player;
    uint8_t fmv_optimize_prompt;
    uint8_t fmv_timing_prompt;
    uint8_t setup_open;
    int32_t toolchain_step_done; // 0: the wizard shows its toolchain page
    uint8_t toolchain_auto_download;
    uint8_t toolchain_ready;
    uint8_t toolchain_update_available;
    uint8_t toolchain_update_skipped;
    char toolchain_installed_version[64];
    char toolchain_latest_version[64];
    char toolchain_zip_path[512];
    uint8_t bios_ok;
    uint8_t bios_warn;
    uint8_t bios_needs_rebuild;
    char bios_status_text[256];
    uint8_t bios_refused; // bios_status_text says why the last BIOS picked was not taken
    uint8_t bios_switch_prompt;
    char bios_pending_path[512];
    uint8_t setup_reopen;
    uint8_t bios_uncommitted;
    char bios_previous_path[512];
    uint8_t bios_not_ready_prompt;
    uint8_t skip_launcher_prompt;    // "Skip the launcher on boot?" asked
    // Why the last press of Play did not start the game: what failed and the
    // reason, whole. "Cannot Start the Game" is open while play_failed is set.
    const char* play_failed;
    char play_failed_reason[4096];
    uint8_t restore_defaults_prompt; // "Restore default settings?" asked
    uint8_t job_running;
    float job_spinner;
    float job_progress; // -1 unknown
    char job_title[128];
    char job_status[256];
    char job_error[256];
    // A job failed while no setup wizard was open to show job_error: the
    // progress window stays with the error until the user dismisses it.
    uint8_t job_failed_notice;
    // The ticket of the job this model started; only that job's result is
    // ever collected into it (0: none).
    uint64_t job_ticket;

    // ---- netplay page state ----
    uint8_t np_open_player_name;
    uint8_t np_name_prompt_auto;
    uint8_t np_open_host;
    uint8_t np_open_network_settings;
    uint8_t np_open_join_password;
    uint8_t np_room_is_lan;
    int32_t np_selected_lobby;
    char np_player_name[64];
    char np_lobby_url[256];
    char np_lobby_name[96];
    char np_host_password[64];
    char np_host_port[16];
    char np_host_ip[64];
    char np_preferred_ip[64];
    int32_t np_local_address_count;
    OrbelLauncherCNetplayLocalAddress np_local_addresses[8];
    char np_lan_endpoint[96];
    uint8_t np_host_lan_only;
    uint8_t np_connect_started;
    uint8_t np_open_join_direct;
    char np_direct_host[64];
    char np_direct_port[16];
    char np_join_password[64];
    // The id of the locked lobby the Join Lobby window asks the password for.
    char np_join_lobby_id[40];
    char np_status[160];
    // Why the last save of the network settings file failed; empty once one succeeds.
    char np_settings_message[160];
    uint8_t np_open_lobby_settings;
    uint8_t np_open_lobby_mods;
    int32_t np_input_delay;
    uint8_t np_manual_input_delay;
    int32_t np_input_prediction;
    uint8_t np_manual_input_prediction;
    char np_external_ip[64];
    uint8_t np_external_ip_fetched;
    uint8_t np_force_input_relay;
    uint8_t np_force_turn;
    uint8_t np_rollback;
    int32_t np_max_slots;
    int32_t np_room_slots;

    // ---- input state ----
    int32_t pad_device_id[kLauncherMaxPlayers];
    char pad_display_name[kLauncherMaxPlayers][64];
    uint8_t cap_active;
    int32_t cap_button;
    int32_t cap_slot;
    uint8_t cap_from_pad;
    uint8_t map_all_active;
    uint8_t cap_wait_release;
    int32_t map_all_step;
    uint8_t cap_allow_mouse;
    uint8_t camera_capture;
    int32_t camera_capture_index;
    uint8_t cap_host_shortcut;
    uint8_t hotkey_capture;
    int32_t hotkey_capture_index;
    char bind_label_kb[kLauncherMaxPlayers][kLauncherBindInputs][kLauncherLabelSize];
    char bind_label_kb_alt[kLauncherMaxPlayers][kLauncherBindInputs][kLauncherLabelSize];
    char bind_label_pad[kLauncherMaxPlayers][kLauncherBindInputs][kLauncherLabelSize];
    char nes_camera_label[kLauncherCameraKeys][kLauncherLabelSize];
    char hotkey_label[kLauncherHotkeys][kLauncherLabelSize];
    // The name of the file the last binding change could not write, "" once a
    // change is written: the labels show bindings that hold for this run only.
    char bind_file_not_saved[64];
    // The NES Zapper's switches.
    uint8_t nes_zapper_mouse;
    uint8_t nes_zapper_crosshair;
};

// ---- texts ----

// Copies at most size - 1 bytes of text and terminates; a null text gives "",
// a null destination or size 0 does nothing.
void safe_copy(char* destination, size_t size, const char* text);
// Copies a fixed-size text field of a record a host filled; the host may
// have left it without a terminator.
template <size_t N>
inline void safe_copy_field(char* destination, size_t size, const char (&field)[N])
{
    char bounded[N + 1];
    size_t length = 0;
    while (length < N && field[length]) ++length;
    for (size_t i = 0; i < length; ++i) bounded[i] = field[i];
    bounded[length] = '\0';
    safe_copy(destination, size, bounded);
}
// ASCII case-insensitive equality (A..Z only); a null second text is never equal.
int lps_streq_ci(const char* a, const char* b);

// ---- building the model ----

// Builds the model for one run from the settings record, the host record and
// the initial game path; every pointer may be null.
void launcher_model_init(LauncherModel* model, const OrbelLauncherCSettings* settings,
                         const OrbelLauncherCHostConfig* host, const char* default_game_path);
// Brings the rewind depth and interval back into the sets a game starts
// with (depth 50 and interval 15 for anything else).
void launcher_model_sanitize_rewind(OrbelLauncherCSettings* settings);
// Ends the run of this model: a job it started and has not collected is
// abandoned, so its result can never reach a later run.
void launcher_model_end_run(LauncherModel* model);

// ---- game selection and verdicts ----

void launcher_model_set_rom(LauncherModel* model, const char* path);
void lm_inspect_memcard(LauncherModel* model, int slot);
int launcher_model_can_launch(const LauncherModel* model);
bool launcher_model_netplay_disc_ok(const LauncherModel* model);

// ---- cartridge extras ----

// Transfer Pak of a controller slot (0..tpak_slots - 1, others ignored): the
// cartridge path (a non-empty one marks the slot inserted) or its battery
// save ("" for the default); either re-asks the host's check of the slot.
void launcher_model_set_tpak_rom(LauncherModel* model, int slot, const char* path);
void launcher_model_set_tpak_save(LauncherModel* model, int slot, const char* path);
// Clears the slot's (0..3) verdict and asks the host's check again when the
// slot holds a cartridge.
void lm_verify_tpak_slot(LauncherModel* model, int slot);
void launcher_model_set_hdpack_dir(LauncherModel* model, const char* folder);

// password_text from the password record in the battery save, or from the
// first line of the plain password file; empty when neither holds a valid one.
void launcher_model_password_reload(LauncherModel* model);
// Stores the password (twelve digits 1..8, spaces and '-' ignored, for the
// record; any text for the plain file) and reloads it. 1 when written; a
// refused text writes nothing.
int launcher_model_password_commit(LauncherModel* model, const char* text);

// 1 when Play may go on (nothing to patch, or the patched ROM is ready in the
// cache), 0 with rom_patch_message set otherwise.
int launcher_model_prepare_rom_patch(LauncherModel* model);
// Writes the game patched with the host's MSU-1 IPS patch beside it and
// selects that copy; a failed patch or write changes nothing but a log line.
void launcher_model_apply_msu1_patch(LauncherModel* model);

// Copies a regular file whole; the target is replaced only by a complete copy.
int lm_copy_file(const char* from, const char* to);
// The whole regular file at path in a new buffer (free() it; at least one byte
// is allocated, an empty file has size 0): 1, or 0 on any error or for a file
// larger than kRomPatchMaxBytes.
int lm_read_whole_file(const char* path, uint8_t** out, size_t* out_size);
// The file name's extension from its last dot, or ".rom" when it has none or
// one of 13 characters or more.
const char* lm_path_extension(const char* path);
// The MSU-1 copy's path beside the game: "dir/game.sfc" gives
// "dir/game.msu1.sfc". out holds 600 bytes; 0 when the path did not fit.
int lm_msu1_target_path(const char* game_path, char* out);

// ---- BIOS choice and side-car files ----

void launcher_model_refresh_bios_status(LauncherModel* model);
void launcher_model_request_bios_path(LauncherModel* model, const char* path);
void lm_bios_kick_generate(LauncherModel* model);
void lm_bios_revert_uncommitted(LauncherModel* model);
// Closes the first-run setup when everything is ready and hands the host the
// confirmed game and BIOS to keep; 1 when it closed.
int launcher_model_finish_setup(LauncherModel* model);
void lm_persist_setup_sidecars(LauncherModel* model);
void lm_write_sidecar_in_dir(const char* folder, const char* name, const char* value);

// ---- background jobs ----

void launcher_model_start_prepare_disc(LauncherModel* model, const char* path);
void launcher_model_begin_rebuild_locked(LauncherModel* model);
void launcher_model_start_ensure_toolchain(LauncherModel* model);
void launcher_model_skip_toolchain_update(LauncherModel* model);
void launcher_model_pgo_confirm_accept(LauncherModel* model);
void launcher_model_fmv_timing_confirm_accept(LauncherModel* model);
void launcher_model_poll_prepare_disc(LauncherModel* model);

// The progress callback handed to every job callback with the job as user.
extern "C" void prep_progress_cb(void* user, const char* text, float fraction);

// Waits up to timeout_ms for the job thread (of this run or an abandoned one)
// to finish; 1 when no job thread runs.
int launcher_jobs_wait_idle(int timeout_ms);

// ---- input sources and binding captures ----

// The PlayStation pad inputs in the order "map all" captures them: D-pad,
// left stick, Cross, Circle, Square, Triangle, right stick, L1, L2, R1, R2,
// Start, Select, L3, R3.
extern const int32_t kPsxGamepadBindOrder[kLauncherBindInputs];

// Player (clamped to 0..7) plays with kind (clamped to 0 none, 1 keyboard,
// 2 gamepad); a gamepad player keeps the pad's device id, name ("Gamepad"
// for null) and GUID text.
void launcher_model_set_source(LauncherModel* model, int player, int kind, int device_id, const char* display_name,
                               const char* guid);
// Starts a keyboard capture of the button when it is below the profile's
// pad button count (at most 24); returns that count (12 without a profile).
int launcher_model_begin_capture(LauncherModel* model, int button);
// PlayStation only, for a gamepad player with a GUID: captures every pad
// input of kPsxGamepadBindOrder from the pad, one after another.
void launcher_model_begin_map_all(LauncherModel* model);
// After a finished capture: the next input of the walk (waiting for the pad
// to come to rest first), or the end of the walk after the last one.
void launcher_model_map_all_advance(LauncherModel* model);
// Copies the host's default host-shortcut bindings back, when there are any.
void launcher_model_reset_assist_bindings(LauncherModel* model);

// ---- system services (tests replace them) ----

struct LauncherSystemServices {
    // Path of the running executable into out; 0 when unknown.
    int (*self_exe_path)(char* out, size_t size);
    // Runs body(arg) on a new detached thread; 0 when no thread could be made.
    int (*start_thread)(void (*body)(void*), void* arg);
};

extern LauncherSystemServices g_launcher_services;
// Restores the real services.
void launcher_services_reset();
