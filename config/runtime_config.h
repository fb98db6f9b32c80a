// The runtime part of game.toml: [localization], [runtime], [tamberlo_timing],
// [video], [audio] and [controller], read strictly into RuntimeConfig, plus the
// three value parsers that settings.toml shares with it. What the runtime does
// with these values is decided where the host copies them into its globals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <toml.hpp>

namespace CorvalithV4 {

// A has_ member says that its key was present (or, where noted, that the text
// after it is not empty).
struct RuntimeConfig {
    struct WarmCdRoute {
        uint32_t arm_lba = 0;
        std::vector<uint32_t> lbas; // 1 to 64 entries
        int instant_max_per_frame = 32;
    };
    struct LanguageOption {
        std::string code; // never empty
        std::string label;
    };

    bool has_debug_port = false;
    uint16_t debug_port = 0;
    std::string language = "en";
    std::vector<LanguageOption> languages;
    bool has_window_title = false;
    std::string window_title;
    bool has_controller = false;
    std::string controller; // "digital" or "dualshock"
    bool has_memcard_dir = false;
    std::filesystem::path memcard_dir;
    bool has_disc_speed = false;
    std::string disc_speed;
    bool has_instant_max_per_frame = false;
    int instant_max_per_frame = 0;
    std::vector<WarmCdRoute> warm_cd_routes;
    bool fast_boot = false;
    bool openbios = true;
    bool bios_hle = true;
    bool bios_hle_keep_intro = false;
    bool hle_scheduler = true;
    bool overlay_cache = false;
    bool overlay_capture_history = false;
    std::string overlay_capture_persist_dir;
    bool turbo_loads = false;
    bool has_turbo_loads = false;
    bool offer_turbo_loads = false;
    bool has_offer_turbo_loads = false;
    bool turbo_audio_sink = false;
    bool idle_skip = false;
    bool has_overlay_autocompile_cmd = false; // text not empty
    std::string overlay_autocompile_cmd;
    bool has_overlay_autocompile_cmd_tcc = false; // text not empty
    std::string overlay_autocompile_cmd_tcc;
    std::string overlay_backend;
    std::vector<uint32_t> overlay_native_block;
    bool has_timing_table = false;
    std::string timing_mode = "stock";
    int extra_early = 0;
    int extra_late = 0;
    int supersampling = 1;
    int window_width = 0; // 0: not given, the window keeps its width
    bool antialiasing = true;
    int texture_filtering = 0;   // 0 nearest, 1 bilinear
    int fmv_filter = 0;          // 0 nearest, 1 bilinear, 2 sharp, 3 bicubic
    int renderer = 1;            // 0 software, 1 opengl, 2 vulkan
    bool geometry_correction = false;
    bool perspective_texturing = false;
    bool pgxp_cpu_mode = false;
    double pgxp_tolerance = 0.5;
    bool offer_vulkan = false;
    bool low_latency_input = true;
    int vsync = 1; // 1 on, 0 immediate, -1 adaptive
    bool frame_interpolation = false;
    int frame_interpolation_fps = 0; // 0: the display's rate
    bool offer_frame_interpolation = true;
    int crt_filter = 0; // 0 raw, 1 crt, 2 composite, 3 trinitron
    bool auto_skip_fmv = false;
    bool offer_skip_fmv = true;
    int fmv_skip_total_table = 0;
    int fmv_skip_movie_id = 0;
    int fmv_skip_end_total = 0;
    bool fmv_skip_no_xa = false;
    int fmv_skip_no_xa_hold = 4; // vblanks
    int aspect_num = 4;
    int aspect_den = 3;
    int buffer_ms = 180;
    bool spu_hq = false;
    bool has_pad_modes = false;
    int p1_mode = 1; // 1 analog, 2 digital
    int p2_mode = 1;
    bool has_p1_device = false; // text not empty
    bool has_p2_device = false;
    std::string p1_device;
    std::string p2_device;
    bool lock_mode = false;
    bool lock_device = false;
    bool has_deadzone = false;
    int deadzone = 0;
    bool has_multitap_port = false;
    int multitap_port = 1;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool legacy_pad_config = false;
    bool has_anti_deadzone = false;
    int anti_deadzone = 0;
};

// Reads the runtime tables of a parsed game.toml; relative paths are joined to
// project_root. Throws std::runtime_error with the exact text of the first bad
// value, or lets the TOML library's type error pass.
RuntimeConfig parse_runtime_block(const toml::value& root, const std::filesystem::path& project_root);

// "nearest" 0, "bilinear" 1, "sharp" 2, "bicubic" 3 (exact text); false leaves out unchanged.
bool video_fmv_filter_parse(const std::string& text, int& out);

// "W:H" with W and H in 1..99, no narrower than 4:3 and no wider than 32:9.
bool parse_aspect_ratio(const std::string& text, int& w, int& h);

// Pad mode of a game.toml text: "digital" 2, anything else 1 (analog);
// "hybrid" throws, since that mode belongs to the game, not to game.toml.
int pad_mode_from_string(const std::string& text);

} // namespace CorvalithV4
