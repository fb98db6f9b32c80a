// The game configuration record and its loader. game.toml names the game and
// its executable, places the executable in guest memory, lists the discs and
// what netplay requires of them, and carries the recompiler block, the
// load-acceleration probe, the widescreen tables and the runtime defaults. The
// loader is strict: the first fault ends the load with one message, so the
// reading order decides which fault a file reports.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/runtime_config.h"

namespace CorvalithV4 {

// One [[recompiler.patch]]: an instruction replaced before compilation.
struct RecompilerPatch {
    std::string id;
    uint32_t address = 0; // as written; a multiple of 4
    uint32_t expected = 0;
    uint32_t replacement = 0;
    std::string note;
};

struct WidescreenSignedBoundSite {
    uint32_t address = 0;
    uint32_t expected = 0; // a LUI
};

struct WidescreenCullKeepSite {
    uint32_t address = 0;
    uint32_t expected = 0; // SLT, SLTU, SLTI or SLTIU
    uint32_t result = 0;   // 0 or 1
};

struct WidescreenAngleSite {
    uint32_t address = 0;
    uint32_t expected = 0; // ADDI/ADDIU rt, zero, imm
};

struct WidescreenAspectConeSite {
    uint32_t address = 0;
    uint32_t expected = 0; // SLTI, or SLT with a zero shift field
    uint32_t cosine_threshold = 0;
    uint32_t object_reg = 0;
    uint32_t x_reg = 0;
    uint32_t z_reg = 0;
    uint32_t y_reg = 0;
    bool queue_guard = true;
};

// All non-empty paths are absolute but not normalised.
struct GameConfig {
    std::filesystem::path config_path;
    std::filesystem::path project_root;
    std::string name;
    std::string id;
    std::string region;
    int32_t players = 1;
    std::filesystem::path exe_path;
    uint32_t load_address = 0;
    uint32_t entry_pc = 0;
    uint32_t text_size = 0;
    uint32_t stack_base = 0x801FFFF0u;
    std::vector<std::filesystem::path> disc_paths;
    bool has_disc_crc = false;
    uint32_t disc_crc = 0;
    std::string disc_sha1; // lower case
    bool netplay_require_cue = false;
    int32_t netplay_required_tracks = 0;
    bool netplay_has_required_leadout_lba = false;
    uint32_t netplay_required_leadout_lba = 0;
    std::string netplay_required_disc_fp;        // lower case
    std::string netplay_local_viewport;          // "" or "vertical_split"
    std::string netplay_local_viewport_aspect;   // "", "16:9", "21:9" or "adaptive"

    // [recompiler]
    std::filesystem::path seeds_path;
    std::filesystem::path bios_thunks_path;
    std::filesystem::path bios_config_path;
    std::filesystem::path out_dir;
    bool strict = true;
    std::string discovery = "whole-image";
    std::string out_stem;
    std::vector<RecompilerPatch> patches;

    RuntimeConfig runtime;

    std::vector<uint32_t> ws_sprite_tag_funcs;
    uint32_t ws_sprite_anchor_addr = 0;
    bool ws_hud_sprt_squash = false;
    bool ws_auto_ui_squash = false;
    std::vector<uint32_t> data_shard_funcs;
    std::vector<uint32_t> mod_function_entry_funcs;
    std::vector<uint32_t> hot_funcs;
    bool load_charge_batch = false;
    std::vector<uint32_t> load_charge_batch_funcs;
    uint32_t vsync_query_func = 0;
    uint32_t vsync_query_counter_addr = 0;
    uint32_t vsync_query_gpustat_ptr_addr = 0;
    uint32_t vsync_query_timer1_ptr_addr = 0;
    uint32_t vsync_query_timer1_cache_addr = 0;
    std::vector<uint32_t> vsync_query_event_horizon_sites;
    std::vector<uint32_t> vsync_query_event_horizon_extra_sites;
    bool vsync_query_event_horizon_any = false;
    std::vector<uint32_t> ws_cull_bias_sites;
    std::vector<uint32_t> ws_cull_range_sites;
    std::vector<uint32_t> ws_cull_a1_sites;
    std::vector<uint32_t> ws_cull_screen_x_sites;
    std::vector<uint32_t> ws_cull_slti_sites;
    std::vector<uint32_t> ws_cull_slti_lower_sites;
    std::vector<uint32_t> ws_cull_bltz_sites;
    std::vector<uint32_t> ws_cull_negsub_sites;
    std::vector<uint32_t> ws_cull_vxrange_sites;
    std::vector<uint32_t> ws_cull_depth_sites;
    std::vector<uint32_t> ws_cull_plane_nx_sites;
    std::vector<uint32_t> ws_cull_xclip_load_sites;
    std::vector<uint32_t> ws_cull_nclip_keep_sites;
    std::vector<uint32_t> ws_cull_branch_keep_sites;
    std::vector<WidescreenCullKeepSite> ws_cull_keep_sites;
    std::vector<WidescreenAngleSite> ws_cull_angle_sites;
    std::vector<WidescreenAspectConeSite> ws_aspect_cone_sites;
    // The eleven aspect-cone values are seventeen consecutive words, in this order.
    uint32_t ws_aspect_cone_forward_addr = 0;
    uint32_t ws_aspect_cone_object_type_offset = 0;
    uint32_t ws_aspect_cone_object_reg = 0;
    uint32_t ws_aspect_cone_x_reg = 0;
    uint32_t ws_aspect_cone_z_reg = 0;
    uint32_t ws_aspect_cone_y_reg = 0;
    uint32_t ws_aspect_cone_hysteresis_pixels = 0;
    uint32_t ws_aspect_cone_queue_reserve = 0;
    std::array<uint32_t, 3> ws_aspect_cone_queue_count_addrs{};
    std::array<uint32_t, 3> ws_aspect_cone_queue_capacities{};
    std::array<uint32_t, 3> ws_aspect_cone_queue_type_masks{};
    int32_t ws_cull_guard_pixels = 0;
    int32_t ws_cull_activation_guard_pixels = 0;
    std::vector<uint32_t> ws_cull_screen_w_imms{320, 321};
    std::vector<uint32_t> ws_cull_screen_h_imms{224, 241};
    std::vector<uint32_t> ws_backdrop_x_sites;
    std::vector<uint32_t> ws_backdrop_unsquash_funcs;
    std::vector<uint32_t> ws_dome_call_sites;
    bool ws_cull_auto_screen_x = false;
    bool ws_cull_auto_backdrop = false;
    bool ws_full_2d = false;
    bool ws_gte_game_mode = false;
    bool ws_precise_nclip = false;
    uint32_t ws_gameplay_state_addr = 0;
    std::vector<uint32_t> ws_gameplay_state_values;
    bool ws_native_wide = true;
    bool ws_nw_hud_corners = false;
    uint32_t ws_nw_left_hud_packet_lo = 0;
    uint32_t ws_nw_left_hud_packet_hi = 0;
    bool ws_nw_backdrop = false;
    bool ws_clear_reveal = false;
    bool ws_nw_flat_backdrop = false;
    bool ws_nw_phase_backdrop = false;
    bool ws_nw_textured_edges = false;
    int32_t ws_nw_textured_edge_scale = 0;
    bool ws_nw_full_mirror = false;
    std::vector<WidescreenSignedBoundSite> ws_signed_x_bound_sites;
    bool ws_offer = true;
    bool offer_vulkan = false;
    bool ws_adaptive_view = false;
    bool ws_offer_ultrawide = false;
    uint32_t ws_bg2d_count_site = 0;
    uint32_t ws_bg2d_startcol_site = 0;
    uint32_t ws_bg2d_startx_site = 0;
    uint32_t ws_bg2d_stream_left_site = 0;
    uint32_t ws_bg2d_stream_right_site = 0;
    uint32_t ws_bg2d_bufbase_site = 0;
    uint32_t ws_bg2d_cap_site = 0;
    uint32_t ws_bg2d_layer_base = 0x800971F8u;
    uint32_t ws_bg2d_ring_base = 0x800A21B8u;
    uint32_t ws_bg2d_map_size_addr = 0x800CD338u;
    uint32_t ws_bg2d_layer_stride_addr = 0x8008EC10u;
    uint32_t ws_bg2d_ring_cols = 64;
    uint32_t ws_bg2d_layer_count = 3;
    uint32_t ws_bg2d_layer_struct_stride = 84;
    uint32_t ws_bg2d_init_func = 0;
    uint32_t ws_bg2d_packet_cap = 1000;
};

// Reads game.toml (a relative path means relative to the working directory).
// Throws a standard exception carrying one message on the first fault; never
// returns a partly filled record.
GameConfig load_game_config(const std::filesystem::path& path);

// The folder against which game.toml's relative paths are resolved: the first
// of the config's folder and its seven nearest ancestors that holds
// ".gitignore", ".git" or "CMakeLists.txt"; else the config's own folder.
std::filesystem::path find_project_root(const std::filesystem::path& config_folder);

} // namespace CorvalithV4
