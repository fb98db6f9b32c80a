// The widescreen copy table of the start-up intake: game.toml's [widescreen]
// tables into the widescreen globals the GPU and the GTE read. Every guest
// address is masked to its physical form and every list is cut to its
// table's capacity.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "host/startup.h"
#include "runtime/core/interp_links.h"
#include "runtime/gpu/gpu_front_links.h"
#include "runtime/gpu/gte.h"

namespace {

constexpr uint32_t kPhysical = 0x1FFFFFFFu;

template <size_t N>
void copy_sites(uint32_t (&table)[N], int* count, const std::vector<uint32_t>& sites)
{
    *count = 0;
    for (uint32_t address : sites) {
        if (static_cast<size_t>(*count) >= N) break;
        table[(*count)++] = address & kPhysical;
    }
}

} // namespace

void host_take_widescreen(const CorvalithV4::GameConfig& cfg)
{
    ws_anchor_addr = cfg.ws_sprite_anchor_addr & kPhysical;
    ws_hud_sprt = cfg.ws_hud_sprt_squash ? 1 : 0;
    ws_gte_game_mode_cfg = cfg.ws_gte_game_mode ? 1 : 0;
    ws_precise_nclip_cfg = cfg.ws_precise_nclip ? 1 : 0;
    ws_clear_reveal = cfg.ws_clear_reveal ? 1 : 0;
    ws_auto_cull_on_cfg = cfg.ws_cull_auto_screen_x ? 1 : 0;
    ws_auto_backdrop_on_cfg = cfg.ws_cull_auto_backdrop ? 1 : 0;

    ws_signed_bound_count = 0;
    for (const auto& site : cfg.ws_signed_x_bound_sites) {
        if (ws_signed_bound_count >= 64) break;
        ws_signed_bound_addr[ws_signed_bound_count] = site.address & kPhysical;
        ws_signed_bound_expected[ws_signed_bound_count++] = site.expected;
    }
    ws_angle_n = 0;
    for (const auto& site : cfg.ws_cull_angle_sites) {
        if (ws_angle_n >= 64) break;
        ws_angle_sites[ws_angle_n++] = WsAngleSite{site.address & kPhysical, site.expected};
    }
    ws_cull_w_n = 0;
    for (uint32_t imm : cfg.ws_cull_screen_w_imms) {
        if (ws_cull_w_n >= 8) break;
        ws_cull_w_imms[ws_cull_w_n++] = imm;
    }
    copy_sites(Corvalith::GTE::s_ws_dome_call_sites, &Corvalith::GTE::s_ws_dome_call_sites_n, cfg.ws_dome_call_sites);
}
