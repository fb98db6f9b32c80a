// The widescreen copy table of the start-up intake: game.toml's [widescreen]
// tables into the widescreen globals the GPU, the GTE, the interpreter and
// compiled code read. The addresses the hooks compare against are masked to
// their physical form; the background streamer's layout ([widescreen.bg2d]),
// which only compiled code reads, keeps its addresses as written, like its
// built-in defaults. Every list is cut to its table's capacity. The aspect
// cone goes through the GPU's own setter. The mode itself (off, squash,
// native-wide) comes from the user's settings on the direct path, not from
// here; the game's native_wide switch is copied for compiled code.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/startup.h"
#include "runtime/gpu/gl_backend.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/ws.h"

namespace {

constexpr uint32_t kPhysical = 0x1FFFFFFFu;
constexpr int kGuardPixelsMax = 256;
constexpr size_t kBackdropSitesTaken = 15; // the table keeps one slot free

template <size_t N>
void copy_sites(uint32_t (&table)[N], int* count, const std::vector<uint32_t>& sites, size_t limit = N)
{
    *count = 0;
    for (uint32_t address : sites) {
        if (static_cast<size_t>(*count) >= std::min(N, limit)) break;
        table[(*count)++] = address & kPhysical;
    }
}

template <size_t N>
void copy_values(uint32_t (&table)[N], int* count, const std::vector<uint32_t>& values)
{
    *count = 0;
    for (uint32_t value : values) {
        if (static_cast<size_t>(*count) >= N) break;
        table[(*count)++] = value;
    }
}

int guard_pixels(int32_t value)
{
    return std::clamp(value, 0, kGuardPixelsMax);
}

// One explicit cull-site list and the table it fills.
struct ExplicitSites {
    std::vector<uint32_t> CorvalithV4::GameConfig::*source;
    uint32_t* table;
    int* count;
};

void take_aspect_cone(const CorvalithV4::GameConfig& cfg)
{
    const size_t n = std::min(cfg.ws_aspect_cone_sites.size(), static_cast<size_t>(kWsSiteCapacity));
    std::vector<uint32_t> addresses, expected;
    std::vector<int32_t> thresholds;
    std::vector<uint8_t> object_regs, x_regs, z_regs, y_regs, queue_checks;
    for (size_t i = 0; i < n; ++i) {
        const CorvalithV4::WidescreenAspectConeSite& site = cfg.ws_aspect_cone_sites[i];
        addresses.push_back(site.address & kPhysical);
        expected.push_back(site.expected);
        thresholds.push_back(static_cast<int32_t>(site.cosine_threshold));
        object_regs.push_back(static_cast<uint8_t>(site.object_reg));
        x_regs.push_back(static_cast<uint8_t>(site.x_reg));
        z_regs.push_back(static_cast<uint8_t>(site.z_reg));
        y_regs.push_back(static_cast<uint8_t>(site.y_reg));
        queue_checks.push_back(site.queue_guard ? 1 : 0);
    }
    gpu_ws_set_aspect_cone(addresses.data(), expected.data(), thresholds.data(), object_regs.data(), x_regs.data(),
                           z_regs.data(), y_regs.data(), queue_checks.data(), static_cast<int>(n),
                           cfg.ws_aspect_cone_forward_addr, cfg.ws_aspect_cone_object_type_offset,
                           static_cast<int>(cfg.ws_aspect_cone_hysteresis_pixels),
                           static_cast<int>(cfg.ws_aspect_cone_queue_reserve),
                           cfg.ws_aspect_cone_queue_count_addrs.data(), cfg.ws_aspect_cone_queue_capacities.data(),
                           cfg.ws_aspect_cone_queue_type_masks.data());
}

} // namespace

void host_take_widescreen(const CorvalithV4::GameConfig& cfg)
{
    ws_anchor_addr = cfg.ws_sprite_anchor_addr & kPhysical;
    ws_hud_sprt = cfg.ws_hud_sprt_squash ? 1 : 0;
    ws_auto_ui_squash = cfg.ws_auto_ui_squash ? 1 : 0;
    ws_ui_prepass_count = 0;
    ws_ui_prepass_rank = 0xFFFF;
    ws_auto_ui_dense = 0;
    ws_auto_ui_candidate_count = ws_auto_ui_transform_count = 0;
    ws_full_2d = cfg.ws_full_2d ? 1 : 0;
    ws_gte_game_mode_cfg = cfg.ws_gte_game_mode ? 1 : 0;
    ws_precise_nclip_cfg = cfg.ws_precise_nclip ? 1 : 0;

    ws_gameplay_state_addr = cfg.ws_gameplay_state_addr & kPhysical;
    copy_values(ws_gameplay_state_values, &ws_gameplay_state_value_count, cfg.ws_gameplay_state_values);

    g_bg2d_layer_base = cfg.ws_bg2d_layer_base;
    g_bg2d_ring_base = cfg.ws_bg2d_ring_base;
    g_bg2d_map_size_addr = cfg.ws_bg2d_map_size_addr;
    g_bg2d_layer_stride_addr = cfg.ws_bg2d_layer_stride_addr;
    g_bg2d_ring_cols = cfg.ws_bg2d_ring_cols;
    g_bg2d_layer_count = cfg.ws_bg2d_layer_count;
    g_bg2d_layer_struct_stride = cfg.ws_bg2d_layer_struct_stride;

    g_ws_native_wide = cfg.ws_native_wide ? 1 : 0;
    ws_nw_hud_corners = cfg.ws_nw_hud_corners ? 1 : 0;
    ws_nw_left_hud_packet_lo = cfg.ws_nw_left_hud_packet_lo;
    ws_nw_left_hud_packet_hi = cfg.ws_nw_left_hud_packet_hi;
    ws_nw_backdrop = cfg.ws_nw_backdrop ? 1 : 0;
    ws_nw_flat_backdrop = cfg.ws_nw_flat_backdrop ? 1 : 0;
    ws_nw_phase_backdrop = cfg.ws_nw_phase_backdrop ? 1 : 0;
    ws_nw_textured_edges = cfg.ws_nw_textured_edges ? 1 : 0;
    g_ws_tex_edge_pct = cfg.ws_nw_textured_edge_scale;
    gl::s_wide_fast = cfg.ws_nw_full_mirror ? 0 : 1;

    ws_signed_bound_count = 0;
    for (const auto& site : cfg.ws_signed_x_bound_sites) {
        if (ws_signed_bound_count >= kWsSiteCapacity) break;
        ws_signed_bound_addr[ws_signed_bound_count] = site.address & kPhysical;
        ws_signed_bound_expected[ws_signed_bound_count++] = site.expected;
    }
    ws_clear_reveal = cfg.ws_clear_reveal ? 1 : 0;
    ws_cull_guard_pixels = guard_pixels(cfg.ws_cull_guard_pixels);
    ws_activation_guard_pixels = guard_pixels(cfg.ws_cull_activation_guard_pixels);

    using CorvalithV4::GameConfig;
    const ExplicitSites explicit_sites[] = {
        {&GameConfig::ws_cull_bias_sites, ws_explicit_bias_sites, &ws_explicit_bias_n},
        {&GameConfig::ws_cull_slti_sites, ws_explicit_slti_sites, &ws_explicit_slti_n},
        {&GameConfig::ws_cull_range_sites, ws_explicit_range_sites, &ws_explicit_range_n},
        {&GameConfig::ws_cull_slti_lower_sites, ws_explicit_slti_lower_sites, &ws_explicit_slti_lower_n},
        {&GameConfig::ws_cull_negsub_sites, ws_explicit_negsub_sites, &ws_explicit_negsub_n},
        {&GameConfig::ws_cull_vxrange_sites, ws_explicit_vxrange_sites, &ws_explicit_vxrange_n},
        {&GameConfig::ws_cull_depth_sites, ws_explicit_depth_sites, &ws_explicit_depth_n},
        {&GameConfig::ws_cull_plane_nx_sites, ws_explicit_plane_nx_sites, &ws_explicit_plane_nx_n},
        {&GameConfig::ws_cull_xclip_load_sites, ws_explicit_xclip_load_sites, &ws_explicit_xclip_load_n},
    };
    for (const ExplicitSites& list : explicit_sites) {
        *list.count = 0;
        for (uint32_t address : cfg.*list.source) {
            if (*list.count >= kWsSiteCapacity) break;
            list.table[(*list.count)++] = address & kPhysical;
        }
    }

    ws_cull_keep_n = 0;
    for (const auto& site : cfg.ws_cull_keep_sites) {
        if (ws_cull_keep_n >= kWsSiteCapacity) break;
        ws_cull_keep_sites[ws_cull_keep_n++] = WsCullKeepSite{site.address & kPhysical, site.expected, site.result};
    }
    ws_angle_n = 0;
    for (const auto& site : cfg.ws_cull_angle_sites) {
        if (ws_angle_n >= kWsSiteCapacity) break;
        ws_angle_sites[ws_angle_n++] = WsAngleSite{site.address & kPhysical, site.expected};
    }
    ws_angle_calls = ws_angle_43_identity = 0;
    ws_angle_max_vanilla = ws_angle_max_widened = 0;

    take_aspect_cone(cfg);
    copy_sites(Corvalith::GTE::s_ws_dome_call_sites, &Corvalith::GTE::s_ws_dome_call_sites_n, cfg.ws_dome_call_sites);

    ws_auto_cull_on_cfg = cfg.ws_cull_auto_screen_x ? 1 : 0;
    ws_auto_backdrop_on_cfg = cfg.ws_cull_auto_backdrop ? 1 : 0;
    copy_values(ws_cull_w_imms, &ws_cull_w_n, cfg.ws_cull_screen_w_imms);
    copy_values(ws_cull_h_imms, &ws_cull_h_n, cfg.ws_cull_screen_h_imms);
    copy_sites(ws_backdrop_sites, &ws_backdrop_site_n, cfg.ws_backdrop_x_sites, kBackdropSitesTaken);
}
