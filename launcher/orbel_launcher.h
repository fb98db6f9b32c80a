// The launcher library's public records and function tables: the host
// configuration record, the settings record that crosses the boundary in both
// directions, the verdict records the host's checks fill, the mod provider
// table with its records and the netplay callback table with its records.
// Every host and every part of the launcher uses these one definitions; the
// layouts are fixed (fixed-size text buffers, 32- and 64-bit integers) and
// their sizes are pinned below so a field moved by accident fails the build.
// The launcher's entry function and its globals are in launcher_entry.h.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- verdict records filled by the host's checks ----

struct OrbelLauncherCDiscVerify {
    char serial[16];
    char region[8];
    int32_t iso_ok;
    int32_t verdict; // 1 verified, 2 verified with warnings, 3 failed, other: not recognised
    int32_t tracks;
    int32_t netplay_ok;
    char fingerprint[65]; // 64 lower-case hex digits of the TOC fingerprint
    // Runs from offset 105 to 265, and three padding bytes round the record up to 268. Making this
    // text up to three bytes longer would therefore not trip the size check below.
    char message[160];
};

struct OrbelLauncherCMemcard {
    int32_t formatted;
    int32_t blocks_used;
    // Block n sits at index n - 1: block 1 at 0, block 15 at 14. The array ends at byte 23 and one
    // padding byte makes the record 24.
    uint8_t block_used[15]; // directory blocks 1..15
};

// Filled through the out pointer of OrbelLauncherCVerifyBiosFn. The message length is a multiple
// of four, so needs_rebuild follows it without padding: 4 + 4 + 160 + 4 = 172.
struct OrbelLauncherCBiosVerify {
    int32_t ok;
    int32_t warn;
    char message[160];
    int32_t needs_rebuild;
};

// ---- netplay records ----

struct OrbelLauncherCNetplayLobby {
    // The texts are held in the record itself, so what list_get fills in stays readable after the
    // host's own list has changed.
    char id[40];
    char name[64];
    char game[64];
    char version[32];
    int32_t players;
    int32_t max_players;
    int32_t locked;
    int32_t latency_ms;
    int32_t link;
};

struct OrbelLauncherCNetplayMember {
    // member_get takes a list index and reports the seat here. kick_member and move_member take
    // seats, so pass them this value and not the index.
    int32_t seat;
    char name[64];
    int32_t ready;
    int32_t is_host;
    int32_t latency_ms;
    int32_t is_local;
    int32_t bios_known;
    int32_t has_scph1001;
    int32_t uses_openbios;
};

struct OrbelLauncherCNetplayLocalAddress {
    char address[64];
    char label[64];
};

// Used in two places: fill_launch writes one, and the settings record embeds one as
// netplay_launch. Growing it would shift every settings field that comes after the embedded copy.
struct OrbelLauncherCNetplayLaunch {
    int32_t valid;
    int32_t local_slot;
    int32_t input_player;
    char bind[64];
    char peer[64];
    uint32_t session_id;
    int32_t input_delay;
    int32_t input_prediction;
    int32_t slot_count;
    int32_t player_count;
    int32_t occupied_mask;
    int32_t force_input_relay;
    int32_t force_turn;
    int32_t rollback;
    // Keeps the record at 180 bytes. Dropping it would move the settings fields behind
    // netplay_launch by four.
    int32_t reserved;
};

struct OrbelLauncherCNetplayLobbyMod {
    // Holds the first 96 bytes so that detail stays at offset 96; without it all the fields below
    // would move.
    char reserved_head[96];
    char detail[32];
    char name[64];
    int32_t installed;
    char status[96];
    int32_t built_in;
};

// ---- settings record ----

struct OrbelLauncherCSettings {
    // Nothing in this record is a pointer, so it can be copied as one block, texts included. Its
    // fields need at most four-byte alignment, which keeps the layout independent of the pointer
    // size.
    int32_t output_kind;
    int32_t window_scale;
    int32_t fullscreen;
    // The reserved fields only hold their place. Removing one would move each later field by four
    // bytes and break the pinned offsets.
    int32_t reserved_a;
    int32_t linear_filter;
    int32_t widescreen;
    int32_t widescreen_2;
    int32_t reserved_b;
    int32_t audio_frequency;
    int32_t volume;
    // Eight entries, the same first dimension as deadzone, pad_mode, device_name and the two
    // binding tables, so a change of that count has to be made in all of them.
    int32_t input_source[8];
    int32_t deadzone[8];
    int32_t skip_launcher;
    int32_t msu1_enabled;
    char msu1_dir[512];
    int32_t pad_mode[8];
    int32_t aspect;
    int32_t window_width;
    int32_t renderer;
    int32_t supersampling;
    int32_t antialiasing;
    int32_t texture_filtering;
    int32_t screen_model;
    int32_t frame_interpolation;
    int32_t interpolation_fps;
    int32_t spu_hq;
    int32_t skip_fmvs;
    int32_t video_passthrough;
    int32_t language;
    // Pinned at offset 708: ten 32-bit fields (40), input_source and deadzone (64), two flags (8),
    // msu1_dir (512), pad_mode (32) and thirteen more 32-bit fields (52).
    char bios_path[512];
    // Each row is a text of its own with room for 511 characters and the terminator. Row 1 starts
    // 512 bytes after row 0 however short row 0 is.
    char memcard_path[2][512];
    int32_t memcard_enabled[2];
    char audio_device[128];
    char tpak_rom_path[4][512];
    char tpak_save_path[4][512];
    int32_t tpak_inserted[4];
    int32_t keyboard_mouse;
    // A float fills four bytes like the integers around it. A double here would move all that
    // follows and raise the alignment of the whole record.
    float mouse_sensitivity;
    int32_t mouse_invert_x;
    int32_t mouse_invert_y;
    int32_t mouse_left_button;
    int32_t mouse_right_button;
    int32_t mouse_middle_button;
    int32_t integer_scaling;
    int32_t hd_textures;
    char hdpack_dir[512];
    int32_t profile_count;
    int32_t reserved_option;
    char player_name[64];
    // Embedded by value and not by pointer: 180 bytes from offset 7112, so device_name starts at
    // 7292.
    OrbelLauncherCNetplayLaunch netplay_launch;
    char device_name[8][40];
    float gyro_sensitivity;
    int32_t sharp_fractional;
    int32_t affine_smoothing;
    char solar_postal_code[16];
    char solar_country[8];
    int32_t solar_source;
    int32_t solar_level;
    int32_t solar_full_sun;
    int32_t screen_layout;
    int32_t geometry_correction;
    int32_t perspective_texturing;
    int32_t multitap;
    int32_t multitap_analog;
    int32_t assist_enabled;
    // The row comes first, then one of 24 entries: binding_key[2][5] is entry 2 * 24 + 5 = 53, at
    // byte 212 of the table. binding_pad has the same shape, so one pair of indexes addresses
    // both.
    int32_t binding_key[8][24];
    int32_t binding_pad[8][24];
    int32_t fast_forward_speed;
    // There is room for eight shortcuts here and in host_shortcut_pad, so the host configuration's
    // host_shortcut_count must not exceed 8 if each shortcut is to have a place.
    int32_t host_shortcut_key[8];
    int32_t host_shortcut_pad[8];
    int32_t rewind_depth;
    int32_t rewind_interval;
    char identity_name[64];
    char shader_path[512];
    int32_t fmv_filter;
    int32_t vsync_mode;
    int32_t rom_patch_enabled;
    char rom_patch_path[512];
    char rom_patch_source_path[512];
    // Room for 40 characters and a terminator. The odd size puts rom_patch_crc at 10949; its nine
    // bytes end at 10958 and two padding bytes bring the record to 10960.
    char rom_patch_checksum[41];
    char rom_patch_crc[9];
};

// ---- netplay callback table ----

// create's answers besides 0 (created) and -1 (any other failure).
enum : int {
    // Distinct values let a caller explain these two failures, while a plain test for a negative
    // answer still covers them together with -1.
    kNetplayCreatePortTaken = -4,       // the port asked for (or one near it) could not be had
    kNetplayCreateStateUnwritable = -5, // the LAN lobby's state file could not be written
};

// A context word and 66 slots; a null slot is an absent feature and callers
// test it before every call.
struct OrbelLauncherCNetplayCallbacks {
    // Handed back as the first argument of every slot. It is word 0 of the table, so slot n lies
    // at n * sizeof(void*): connecting, slot 45, is at byte 360 with 8-byte pointers.
    void* ctx;
    // The table has no slot that releases a text, so the caller reads or copies the result and
    // does not free it. player_name and last_error return theirs the same way.
    const char* (*default_url)(void* ctx);                                          // 1
    void (*set_lobby_url)(void* ctx, const char* url);                              // 2
    void (*connect)(void* ctx);                                                     // 3
    int (*connected)(void* ctx);                                                    // 4
    void (*pump)(void* ctx);                                                        // 5
    void (*set_player_name)(void* ctx, const char* name);                           // 6
    const char* (*player_name)(void* ctx);                                          // 7
    void (*request_list)(void* ctx);                                                // 8
    // The count and the records come from separate calls, so the list may have changed in between.
    // A caller should look at list_get's answer and not rely on an earlier count.
    int (*list_count)(void* ctx);                                                   // 9
    int (*list_get)(void* ctx, int index, OrbelLauncherCNetplayLobby* out);         // 10
    int (*local_ip)(void* ctx, char* buf, size_t size);                             // 11
    int (*external_ip)(void* ctx, char* buf, size_t size);                          // 12
    // Answers 0 when the lobby was created, otherwise -1 or one of the kNetplayCreate values.
    // endpoint is writable but comes without a size, unlike local_ip's buffer, so caller and host
    // must agree on its length; the same goes for join's guest_bind.
    int (*create)(void* ctx, const char* lobby_name, char* endpoint, const char* password,
                  const OrbelLauncherCSettings* settings, int lan_only, int max_slots); // 13
    int (*join)(void* ctx, const char* lobby_id, const char* password, char* guest_bind); // 14
    void (*leave)(void* ctx);                                                       // 15
    int (*in_lobby)(void* ctx);                                                     // 16
    int (*is_host)(void* ctx);                                                      // 17
    int (*member_count)(void* ctx);                                                 // 18
    int (*member_get)(void* ctx, int index, OrbelLauncherCNetplayMember* out);      // 19
    int (*move_member)(void* ctx, int from_seat, int to_seat);                      // 20
    int (*local_ready)(void* ctx);                                                  // 21
    int (*all_ready)(void* ctx);                                                    // 22
    void (*set_ready)(void* ctx, int ready);                                        // 23
    int (*request_start)(void* ctx, const OrbelLauncherCSettings* settings);        // 24
    // Three slots deal with one pending launch: this one tests for it, clear_launch_pending drops
    // it, and fill_launch copies its details into a record the caller owns.
    int (*launch_pending)(void* ctx);                                               // 25
    void (*clear_launch_pending)(void* ctx);                                        // 26
    int (*fill_launch)(void* ctx, OrbelLauncherCNetplayLaunch* out);                // 27
    // No count slot goes with this list, so a caller has to ask for index 0, 1, 2 and so on and
    // take the end from the answer.
    int (*local_address_get)(void* ctx, int index, OrbelLauncherCNetplayLocalAddress* out); // 28
    int (*kick_member)(void* ctx, int seat);                                        // 29
    const char* (*last_error)(void* ctx);                                           // 30
    void (*clear_last_error)(void* ctx);                                            // 31
    int (*input_delay_get)(void* ctx);                                              // 32
    void (*input_delay_set)(void* ctx, int frames);                                 // 33
    int (*force_input_relay_get)(void* ctx);                                        // 34
    void (*force_input_relay_set)(void* ctx, int on);                               // 35
    int (*lobby_max_slots)(void* ctx);                                              // 36
    int (*force_turn_get)(void* ctx);                                               // 37
    void (*force_turn_set)(void* ctx, int on);                                      // 38
    int (*rollback_get)(void* ctx);                                                 // 39
    void (*rollback_set)(void* ctx, int on);                                        // 40
    int (*input_prediction_get)(void* ctx);                                         // 41
    void (*input_prediction_set)(void* ctx, int frames);                            // 42
    int (*multitap_analog_get)(void* ctx);                                          // 43
    void (*multitap_analog_set)(void* ctx, int on);                                 // 44
    int (*connecting)(void* ctx);                                                   // 45
    // Slots 46 to 49 only hold their places. Without them mod_download_cancel would leave word 50
    // and the pinned offset of seat_swap_clear would no longer hold.
    void (*reserved_46)(void* ctx);                                                 // 46
    void (*reserved_47)(void* ctx);                                                 // 47
    void (*reserved_48)(void* ctx);                                                 // 48
    void (*reserved_49)(void* ctx);                                                 // 49
    void (*mod_download_cancel)(void* ctx);                                         // 50
    int (*mod_download_progress)(void* ctx);                                        // 51
    int (*mod_transfer_error)(void* ctx, char* buf, size_t size);                   // 52
    int (*link_lobby_available)(void* ctx);                                         // 53
    int (*lobby_kind_get)(void* ctx);                                               // 54
    void (*lobby_kind_set)(void* ctx, int kind);                                    // 55
    void (*lobby_mods_changed)(void* ctx);                                          // 56
    int (*lobby_mod_count)(void* ctx);                                              // 57
    int (*lobby_mod_get)(void* ctx, int index, OrbelLauncherCNetplayLobbyMod* out); // 58
    int (*lobby_mods_missing)(void* ctx);                                           // 59
    int (*mod_download_start)(void* ctx);                                           // 60
    int (*request_seat)(void* ctx, int seat);                                       // 61
    int (*request_seat_swap)(void* ctx, int seat);                                  // 62
    // Hands back two things besides its answer: a name, written into a buffer of the given size,
    // and a seat number through their_seat.
    int (*seat_swap_incoming)(void* ctx, char* name, size_t size, int* their_seat); // 63
    void (*seat_swap_answer)(void* ctx, int accept);                                // 64
    int (*seat_swap_result)(void* ctx);                                             // 65
    // The last slot. A new one belongs below it, with the 67-word check raised to match; inserting
    // one higher up would renumber slots that separately built code finds by position.
    void (*seat_swap_clear)(void* ctx);                                             // 66
};

// ---- mod provider table and mod records ----

struct OrbelLauncherCModAuthorLink {
    // Plain characters need no alignment, so 64 + 256 gives exactly 320 bytes, and the eight links
    // inside a package or feature record take 2560.
    char label[64];
    char url[256];
};

struct OrbelLauncherCModPackage {
    char id[96];
    char version[32];
    char name[128];
    char author[96];
    OrbelLauncherCModAuthorLink author_links[8];
    // The record carries all eight link entries whatever this says. It tells how many of them are
    // filled, so it must stay within 0..8.
    int32_t author_link_count;
    char description[512];
    char license[64];
    char source_name[128];
    char source_url[256];
    char warning[256];
    int32_t enabled;
    // The limit for the index given to option_get along with this package's id; the options
    // themselves are not part of the record.
    int32_t option_count;
    int32_t removable;
    int32_t has_warning;
};

struct OrbelLauncherCModOption {
    char id[96];
    char label[128];
    char description[512];
    char group[96];
    // Values travel as text for all four kinds, and set_option takes text too, so an integer
    // option has to be converted before it is compared with min and max.
    char value[128];
    char default_value[128];
    // The texts above take 1088 bytes and kind ends at 1092; four padding bytes then align min to
    // 1096. A 32-bit field added right here would fill that gap and leave the size at 1128.
    int32_t kind; // 0 boolean, 1 choice, 2 integer, 3 free text
    int64_t min;
    int64_t max;
    int64_t step;
    // The limit for the index of choice_get, or of feature_choice_get when the option belongs to a
    // feature.
    int32_t choice_count;
    int32_t disabled;
};

struct OrbelLauncherCModChoice {
    char value[128];
    char label[128];
};

struct OrbelLauncherCModVersion {
    // The text that select and remove take next to the package id to name one version of a
    // package.
    char version[32];
    int32_t selected;
    int32_t removable;
};

struct OrbelLauncherCModFeature {
    char id[96];
    // A feature is named by this and id together: the provider calls that address a single feature
    // take both, so id alone should not be used as a key across packages.
    char package_id[96];
    char package_version[32];
    char package_name[128];
    char name[128];
    char author[96];
    OrbelLauncherCModAuthorLink author_links[8];
    int32_t author_link_count;
    char description[512];
    char source_name[128];
    char source_url[256];
    char group[96];
    char diagnostic[256];
    int32_t enabled;
    int32_t option_count;
    int32_t has_diagnostic;
    int32_t has_camera_controls;
    int32_t hidden_unless_enabled;
};

struct OrbelLauncherCModResource {
    char id[96];
    char label[128];
    char description[512];
    // Twice the 512 bytes of the path texts in the settings record, so a resource path cannot be
    // assumed to fit into one of those.
    char path[1024];
    char status[256];
    char file_patterns[128];
    char file_description[128];
    int32_t required;
    // Kept apart from path because a path that has been entered and a path that is accepted are
    // different things; an empty text is not the only way to be invalid.
    int32_t path_valid;
    char format[64];
};

struct OrbelLauncherCModDiagnostic {
    int32_t severity; // 2 marks an error
    char resource[192];
    char message[512];
    char other_package[96];
    char other_feature[96];
};

// A context word, then 27 slots; two of them (package_extension and
// package_file_label) are constant texts rather than functions.
struct OrbelLauncherCModProvider {
    // Passed as ctx to each function in the table. It is a separate word from the netplay table's
    // ctx, so the two must not be mixed up.
    void* context;
    int (*package_count)(void* ctx);
    int (*package_get)(void* ctx, int index, OrbelLauncherCModPackage* out);
    int (*option_get)(void* ctx, const char* package_id, int index, OrbelLauncherCModOption* out);
    int (*choice_get)(void* ctx, const char* package_id, const char* option_id, int index,
                      OrbelLauncherCModChoice* out);
    int (*version_count)(void* ctx, const char* package_id);
    int (*version_get)(void* ctx, const char* package_id, int index, OrbelLauncherCModVersion* out);
    int (*install)(void* ctx, const char* archive_path);
    int (*remove)(void* ctx, const char* package_id, const char* version);
    int (*enable)(void* ctx, const char* package_id, int enabled);
    int (*select)(void* ctx, const char* package_id, const char* version);
    int (*set_option)(void* ctx, const char* package_id, const char* option_id, const char* value);
    // A step of its own: it takes the game path, which install, enable, select and set_option do
    // without.
    int (*commit)(void* ctx, const char* game_path);
    const char* (*error)(void* ctx);
    int (*feature_count)(void* ctx);
    int (*feature_get)(void* ctx, int index, OrbelLauncherCModFeature* out);
    // The feature counterpart of option_get. It needs the feature id as well but fills the same
    // record type, so the code that shows an option can serve packages and features alike.
    int (*feature_option_get)(void* ctx, const char* package_id, const char* feature_id, int index,
                              OrbelLauncherCModOption* out);
    int (*feature_choice_get)(void* ctx, const char* package_id, const char* feature_id,
                              const char* option_id, int index, OrbelLauncherCModChoice* out);
    int (*feature_enable)(void* ctx, const char* package_id, const char* feature_id, int enabled);
    int (*feature_set_option)(void* ctx, const char* package_id, const char* feature_id,
                              const char* option_id, const char* value);
    int (*diagnostic_count)(void* ctx, const char* package_id, const char* feature_id);
    int (*diagnostic_get)(void* ctx, const char* package_id, const char* feature_id, int index,
                          OrbelLauncherCModDiagnostic* out);
    // Words 22 and 23 of the table point to text and not to code, so anything that walks the table
    // as functions has to step over them.
    const char* package_extension;
    const char* package_file_label;
    // Has the same signature as commit, so a table filled with the two exchanged would still
    // compile. Assign them by name and check both.
    int (*commit_netplay)(void* ctx, const char* game_path);
    int (*feature_resource_count)(void* ctx, const char* package_id, const char* feature_id);
    int (*feature_resource_get)(void* ctx, const char* package_id, const char* feature_id, int index,
                                OrbelLauncherCModResource* out);
    // The writing side of feature_resource_get. It names the resource by its id, so a change in
    // the list's order cannot send the path to another resource.
    int (*feature_resource_set_path)(void* ctx, const char* package_id, const char* feature_id,
                                     const char* resource_id, const char* path);
};

// ---- host services ----

// Progress of a background job: a fraction of 0..1 moves the bar, a negative
// one leaves it; a null or empty text keeps the status line.
typedef void (*OrbelLauncherCProgressFn)(void* user, const char* text, float fraction);

// These checks get no context word, unlike the persist functions, so a host that needs state for
// them has to keep it where a plain function can reach it.
typedef int (*OrbelLauncherCVerifyDiscFn)(const char* path, OrbelLauncherCDiscVerify* out);
typedef int (*OrbelLauncherCInspectMemcardFn)(const char* path, OrbelLauncherCMemcard* out);
typedef int (*OrbelLauncherCVerifyBiosFn)(const char* path, OrbelLauncherCBiosVerify* out);
// The verdict is a 152-byte buffer that only the host and the Transfer Pak UI interpret.
typedef int (*OrbelLauncherCVerifyTpakFn)(const char* rom, const char* save, void* verdict);
// The result and the error text have separate buffers, each with its own size, so a failure
// message need not overwrite the result.
typedef int (*OrbelLauncherCPrepareDiscFn)(const char* input, char* result, size_t result_size,
                                           char* error, size_t error_size);
typedef int (*OrbelLauncherCPersistSetupFn)(void* ctx, const char* disc_path, const char* bios_path);
// user means nothing to the job and must go back unchanged as the first argument of progress.
// Generating, rebuilding, the pgo job and the fmv timing job share this type, so one runner can
// serve all four.
typedef int (*OrbelLauncherCJobFn)(const char* input, char* result, size_t result_size, char* error,
                                   size_t error_size, OrbelLauncherCProgressFn progress, void* user);
typedef int (*OrbelLauncherCToolchainReadyFn)(void);
// Reports errors and progress like a job but has no result buffer, so it cannot be stored in a job
// slot.
typedef int (*OrbelLauncherCEnsureToolchainFn)(int mode, const char* zip_path, char* error, size_t error_size,
                                               OrbelLauncherCProgressFn progress, void* user);
typedef int (*OrbelLauncherCToolchainUpdateFn)(char* installed, size_t installed_size, char* latest,
                                               size_t latest_size);
typedef const char* (*OrbelLauncherCToolchainNoteFn)(void);

// ---- host configuration record ----

struct OrbelLauncherCHostConfig {
    // Unlike the settings record, this one points at texts and tables the host owns. Copying it
    // copies only the pointers, so what they point to must outlive each copy in use.
    const char* game_title;
    const char* game_region;
    uint32_t expected_crc32;
    // Needed because 0 is itself a possible CRC-32, so expected_crc32 alone could not say that no
    // value was given.
    int32_t has_expected_crc32;
    // Points at rows of 32 raw bytes, and the count is in rows: with a count of 2, known_sha256[1]
    // starts at byte 32 and the list spans 64 bytes. known_sha1 differs in being a list of texts.
    const uint8_t (*known_sha256)[32];
    uint64_t known_sha256_count;
    const char* const* known_sha1;
    uint64_t known_sha1_count;
    int32_t reserved_flag_a;
    int32_t player_count;
    int32_t offer_msu1;
    const char* msu1_help;
    const char* msu1_patch_path;
    const char* battery_save_path;
    const char* platform_name;
    const char* platform_id;
    const char* config_ini_path;
    const char* keybinds_ini_path;
    // The first of seventeen 32-bit fields, from offset 128 to 196. Four padding bytes follow, so
    // an eighteenth would fit without moving media_noun from 200.
    int32_t pad_mode_setting;
    int32_t pad_mode_selectable;
    int32_t fixed_pad_mode;
    int32_t hide_controller_panel;
    int32_t aspect_mask;
    int32_t offer_window_size;
    int32_t offer_renderer;
    int32_t offer_supersampling;
    int32_t offer_antialiasing;
    int32_t offer_texture_filtering;
    int32_t offer_screen_model;
    int32_t offer_frame_interpolation;
    int32_t offer_spu_hq;
    int32_t offer_skip_fmvs;
    int32_t reserved_offer;
    int32_t offer_bios;
    int32_t offer_deadzone;
    const char* media_noun;
    // The length of the list is in language_count. The aspect, audio device, renderer, screen
    // layout and shortcut labels are paired with a count in the same way, and the two must be set
    // together.
    const char* const* language_labels;
    int32_t language_count;
    OrbelLauncherCVerifyDiscFn verify_disc;
    OrbelLauncherCInspectMemcardFn inspect_memcard;
    const char* boxart_path;
    const char* const* aspect_labels;
    int32_t aspect_label_count;
    int32_t reserved_flag_b;
    const char* const* audio_device_labels;
    int32_t audio_device_count;
    const char* const* renderer_labels;
    int32_t renderer_count;
    // The settings record has four entries in each of its tpak arrays, so a number above 4 would
    // have nowhere to keep its paths.
    int32_t tpak_slots;
    OrbelLauncherCVerifyTpakFn verify_tpak;
    int32_t hide_bindings;
    int32_t offer_mouse;
    int32_t offer_integer_scaling;
    int32_t offer_hd_textures;
    const char* password_text_path;
    const char* password_label;
    const char* password_save_path;
    const char* password_title;
    int32_t password_save_size;
    int32_t password_record_offset;
    int32_t offer_zapper;
    int32_t offer_solar;
    int32_t offer_reserved_option;
    int32_t netplay_available;
    const OrbelLauncherCNetplayCallbacks* netplay;
    int32_t reopen_netplay_room;
    const char* netplay_room_endpoint;
    int32_t setup_required;
    OrbelLauncherCVerifyBiosFn verify_bios;
    OrbelLauncherCPrepareDiscFn prepare_disc;
    const char* prepare_label;
    const char* prepare_tooltip;
    // To be called with persist_setup_ctx as its first argument; set the function and its context
    // as a pair.
    OrbelLauncherCPersistSetupFn persist_setup;
    void* persist_setup_ctx;
    const OrbelLauncherCModProvider* mod_provider;
    int32_t offer_motion;
    int32_t offer_scaling_filter;
    int32_t offer_affine_smoothing;
    const char* const* screen_layout_labels;
    int32_t screen_layout_count;
    int32_t generate_available;
    const char* generate_label;
    const char* generate_progress_text;
    const char* generate_done_text;
    OrbelLauncherCJobFn generate_job;
    OrbelLauncherCJobFn rebuild_job;
    int32_t rebuild_available;
    int32_t relaunch_after_rebuild;
    const char* building_text;
    const char* build_done_text;
    OrbelLauncherCJobFn pgo_job;
    const char* pgo_progress_text;
    const char* pgo_done_text;
    OrbelLauncherCJobFn fmv_timing_job;
    const char* fmv_timing_progress_text;
    const char* fmv_timing_done_text;
    int32_t setup_forced;
    int32_t toolchain_managed;
    OrbelLauncherCToolchainReadyFn toolchain_is_ready;
    OrbelLauncherCEnsureToolchainFn ensure_toolchain;
    int32_t offer_perspective_textures;
    int32_t offer_rewind;
    int32_t offer_vsync;
    int32_t setup_flow;
    OrbelLauncherCToolchainUpdateFn toolchain_update_available;
    OrbelLauncherCToolchainNoteFn toolchain_repair_note;
    // Sixteen bytes, the room of two 8-byte pointers, which keep default_settings at offset 680.
    uint8_t reserved_pair[16];
    const OrbelLauncherCSettings* default_settings;
    int32_t assist_available;
    const char* assist_description;
    const char* credits_text;
    int32_t host_shortcuts;
    const char* const* host_shortcut_labels;
    int32_t host_shortcut_count;
    int32_t offer_identity;
    const char* identity_default_name;
    int32_t offer_shader;
    int32_t offer_fmv_filter;
    // Neither this list nor the pad list has a length of its own, so both have to cover the
    // shortcuts counted by host_shortcut_count.
    const int32_t* host_shortcut_key_defaults;
    const int32_t* host_shortcut_pad_defaults;
    // Together with fast_forward_max, the limits for fast_forward_speed in the settings record.
    int32_t fast_forward_min;
    int32_t fast_forward_max;
    int32_t rom_patch_supported;
    const char* rom_patch_note;
    const char* rom_patch_cache_dir;
    const char* rom_patch_expected_sha1;
    // The first-run setup was confirmed ("Continue to launcher") with this
    // game and BIOS ("" for none): the host keeps them for the next start as
    // it keeps Play's. Null when the host keeps nothing.
    OrbelLauncherCPersistSetupFn confirm_setup;
    // Separate from persist_setup_ctx although both functions have the same type, so each has to
    // be called with its own context.
    void* confirm_setup_ctx;
    // What went wrong while the host started that the user should read at
    // once (a settings file that could not be read, a remembered game or BIOS
    // that is gone): short lines separated by '\n'. Null when nothing did.
    const char* startup_notice;
};

} // extern "C"

// Layouts are shared with code built apart from this header's users (the
// launcher library, the host, the netplay bridge); a size change is a format
// change and must be made on purpose.
static_assert(sizeof(OrbelLauncherCDiscVerify) == 268);
// A matching size does not prove matching order: exchanging two neighbouring int32_t fields
// changes no sizeof, so fields must be kept in place by hand as well.
static_assert(sizeof(OrbelLauncherCMemcard) == 24);
static_assert(sizeof(OrbelLauncherCBiosVerify) == 172);
static_assert(sizeof(OrbelLauncherCNetplayLobby) == 220);
static_assert(sizeof(OrbelLauncherCNetplayMember) == 96);
static_assert(sizeof(OrbelLauncherCNetplayLocalAddress) == 128);
static_assert(sizeof(OrbelLauncherCNetplayLaunch) == 180);
static_assert(sizeof(OrbelLauncherCNetplayLobbyMod) == 296);
static_assert(sizeof(OrbelLauncherCSettings) == 10960);
// One context word and 66 slots. Counting in pointers lets this check hold for any pointer size.
static_assert(sizeof(OrbelLauncherCNetplayCallbacks) == 67 * sizeof(void*));
static_assert(sizeof(OrbelLauncherCModAuthorLink) == 320);
static_assert(sizeof(OrbelLauncherCModPackage) == 4148);
// Depends on 8-byte alignment of int64_t, which adds the four bytes after kind.
static_assert(sizeof(OrbelLauncherCModOption) == 1128);
static_assert(sizeof(OrbelLauncherCModChoice) == 256);
static_assert(sizeof(OrbelLauncherCModVersion) == 40);
static_assert(sizeof(OrbelLauncherCModFeature) == 4408);
static_assert(sizeof(OrbelLauncherCModResource) == 2344);
static_assert(sizeof(OrbelLauncherCModDiagnostic) == 900);
static_assert(sizeof(OrbelLauncherCModProvider) == 28 * sizeof(void*));
// A plain number, so it holds only where pointers take 8 bytes; a 32-bit build stops here.
static_assert(sizeof(OrbelLauncherCHostConfig) == 832);
// Offsets catch what the total misses: shorten an early field and lengthen a late one by the same
// amount and the size stays 10960, but a pinned field between them moves.
static_assert(offsetof(OrbelLauncherCSettings, bios_path) == 708);
static_assert(offsetof(OrbelLauncherCSettings, netplay_launch) == 7112);
static_assert(offsetof(OrbelLauncherCSettings, rom_patch_crc) == 10949);
// Seventeen 32-bit fields lie between keybinds_ini_path and media_noun.
static_assert(offsetof(OrbelLauncherCHostConfig, media_noun) == 200);
static_assert(offsetof(OrbelLauncherCHostConfig, netplay) == 376);
static_assert(offsetof(OrbelLauncherCHostConfig, verify_bios) == 408);
static_assert(offsetof(OrbelLauncherCHostConfig, toolchain_managed) == 612);
// From toolchain_managed at 612 the next pointer starts at 616; two pointers reach 632 and three
// 32-bit fields reach 644.
static_assert(offsetof(OrbelLauncherCHostConfig, setup_flow) == 644);
// The host fills slots 1 to 45; slots 46 to 66 follow.
static_assert(offsetof(OrbelLauncherCNetplayCallbacks, connecting) == 45 * sizeof(void*));
// Ties the slot numbers in the comments to the real layout: a slot added or lost anywhere before
// this one shifts it from word 66.
static_assert(offsetof(OrbelLauncherCNetplayCallbacks, seat_swap_clear) == 66 * sizeof(void*));
