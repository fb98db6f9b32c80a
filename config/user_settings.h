// settings.toml: the user's launcher choices (display, audio, rewind, hotkeys,
// BIOS/disc/memory-card paths, per-player controllers, netplay name and lobby,
// language, rhythm-timing preset). Reading is lenient and never throws: a bad
// value leaves its setting absent. A file that was read and does not parse is
// reported through syntax_error; one that exists but cannot be read (no
// permission, a folder or FIFO in its place) through read_error, and must not
// be written over, since the user's settings may still be in it. Writing
// produces one fixed text form for the keys read here, keeps what else the
// old file holds, and replaces the file atomically. How present
// settings are laid over game.toml is decided by the host start-up, not here.
#pragma once

#include <filesystem>
#include <string>

namespace CorvalithV4 {

// Keys of [controller] per player 1 to 5 (index 0 to 4).
inline constexpr const char* kAnalogKeys[5] = {"p1_analog", "p2_analog", "p3_analog", "p4_analog", "p5_analog"};
inline constexpr const char* kDevKeys[5] = {"p1_device", "p2_device", "p3_device", "p4_device", "p5_device"};
inline constexpr const char* kModeKeys[5] = {"p1_mode", "p2_mode", "p3_mode", "p4_mode", "p5_mode"};
inline constexpr const char* kDzKeys[5] = {"p1_deadzone", "p2_deadzone", "p3_deadzone", "p4_deadzone", "p5_deadzone"};

// Every has_ flag says that the value after it was read from the file or set
// by a caller; only present settings are written.
struct UserSettings {
    bool syntax_error = false; // the file was read and does not parse
    std::string read_error;    // why an existing file could not be read (names the path); empty when it was

    bool has_renderer = false;
    int renderer = 1; // 0 software, 1 opengl, 2 vulkan
    bool has_supersampling = false;
    int supersampling = 1;
    bool has_window_width = false;
    int window_width = 1280;
    bool has_antialiasing = false;
    bool antialiasing = true;
    bool has_texture_filtering = false;
    int texture_filtering = 0; // 0 nearest, 1 bilinear
    bool has_fmv_filter = false;
    int fmv_filter = 0; // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    bool has_geometry_correction = false;
    bool geometry_correction = false;
    bool has_perspective_texturing = false;
    bool perspective_texturing = false;
    bool has_crt_filter = false;
    int crt_filter = 0; // 0 raw, 1 crt, 2 composite, 3 trinitron
    bool has_auto_skip_fmv = false;
    bool auto_skip_fmv = false;
    bool has_turbo_loads = false; // deprecated: read so start-up can warn, never written
    bool turbo_loads = false;
    bool has_fast_boot = false;
    bool fast_boot = false;
    bool has_bios_hle = false;
    bool bios_hle = false;
    bool has_fullscreen = false;
    int fullscreen = 0; // display mode 0, 1 or 2 as the launcher defines it
    bool has_low_latency_input = false;
    bool low_latency_input = true;
    bool has_vsync = false;
    int vsync = 1; // 1 on, 0 immediate, -1 adaptive
    bool has_frame_interpolation = false;
    bool frame_interpolation = false;
    bool has_frame_interpolation_fps = false;
    int frame_interpolation_fps = 0; // 0: the display's rate, else >= 90
    bool has_skip_launcher = false;
    bool skip_launcher = false;
    bool has_player_name = false;
    std::string player_name;
    bool has_lobby_url = false;
    std::string lobby_url;
    bool has_aspect_ratio = false;
    int aspect_num = 4;
    int aspect_den = 3;
    bool has_adaptive_view = false;
    bool adaptive_view = false;
    bool has_rewind_depth = false;
    int rewind_depth = 50; // 50, 100, 150 or 200
    bool has_rewind_interval = false;
    int rewind_interval = 15; // 1, 4, 8, 12 or 15
    bool has_rewind_pad = false;
    int rewind_pad = 1272; // opaque hotkey code, 0..2,098,151
    bool has_save_state_menu_pad = false;
    int save_state_menu_pad = 2040;
    bool has_spu_hq = false;
    bool spu_hq = false;
    bool has_frequency = false;
    int frequency = 44100;
    bool has_bios_path = false;
    std::filesystem::path bios_path;
    bool has_disc_path = false;
    std::filesystem::path disc_path;
    bool has_memcard_dir = false;
    std::filesystem::path memcard_dir;
    bool has_card1 = false;
    std::filesystem::path card1;
    bool has_card2 = false;
    std::filesystem::path card2;
    bool has_enable1 = false;
    bool enable1 = true;
    bool has_enable2 = false;
    bool enable2 = true;
    bool has_device[5] = {};
    std::string device[5] = {"keyboard", "none", "none", "none", "none"};
    bool has_mode[5] = {};
    int mode[5] = {1, 1, 1, 1, 1}; // 1 analog, 2 digital
    bool has_player_deadzone[5] = {};
    int player_deadzone[5] = {3277, 3277, 3277, 3277, 3277};
    bool has_deadzone = false;
    int deadzone = 3277; // the single deadzone of older files
    bool has_multitap = false;
    bool multitap = true;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool has_language = false;
    std::string language = "en";
    bool has_timing_mode = false;
    std::string timing_mode = "stock";
    bool has_extra_early = false;
    int extra_early = 0;
    bool has_extra_late = false;
    int extra_late = 0;
};

// Reads settings.toml over the defaults. A missing file (or an empty path)
// gives the defaults; an unparsable one the defaults with syntax_error set,
// an unreadable one the defaults with read_error set. Never throws.
UserSettings load_user_settings(const std::filesystem::path& path);

// Writes the record in its fixed text form, creating missing parent folders,
// through a temporary file and a rename: a failed save keeps the old file.
// The keys the reader visits are the record's; everything else of a file
// already at path that parses (tables and keys of other programs or versions,
// and the comments the TOML library attaches to values and tables) is written
// back with it, the unknown tables after the record's.
// True when the new file is in place. Any name or path survives a save and a
// load unchanged: control bytes are written as \uXXXX escapes, and a byte
// that is not part of well-formed UTF-8 (common in POSIX file names) as the
// private-use character U+EF80 + (byte - 0x80), which the reader turns back
// into the byte. Genuine characters U+EF80..U+EFFF therefore read as bytes.
// On false, error (when given) holds a one-line reason naming the path.
bool save_user_settings(const std::filesystem::path& path, const UserSettings& settings,
                        std::string* error = nullptr);

} // namespace CorvalithV4
