// Widescreen configuration and activation: the mode, geometry and site-list
// globals the host installs, the margin M that every guest-code hook widens
// by, the native-wide offset, the per-frame decision that a frame is shown as
// plain 4:3 after all (menus, movies, 2D screens), the split-screen layout
// for a local two-player session, and the selection of the backend's wide
// render target. The stamps that feed the decision are written where the
// activity happens: the GTE (vertices projected), GP0 execution (Gouraud
// polygons, overhang), the sprite tag hook and the vertical-blank tick
// (split ages). How the host derives the mode from user settings is not
// here; nothing of this file is saved in a machine state.
#include <algorithm>
#include <cstring>

#include "runtime/core/interp/backdrop_sites.h"
#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/game_host.h"
#include "runtime/devices/devices.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/ws.h"
#include "runtime/gpu/ws_internal.h"

namespace {

// The movie test: a 24-bit display, or a frame shortly after the MDEC last
// decoded colour (about 18 frames).
constexpr int64_t kMdecMovieCycles = 10329985;
// Without a configured gameplay signal a widened view lives only while the
// game keeps drawing past the 4:3 edges.
constexpr uint32_t kOverhangGraceFrames = 6;
// Compared with "<", so a GTE stamp from frame 100 still counts as gameplay at frame 145 and has
// lapsed at 146.
constexpr uint32_t kGteGameModeFrames = 46;
constexpr uint32_t kTagGameModeFrames = 3;
// An age of 8 still counts. The initial 255 does not, so there is no split layout until both
// halves have been seen.
constexpr uint8_t kSplitMaxAge = 8;
// ws_frames_since turns this into frame + 1000, which is past each grace window above even at
// frame 0; a start value of 0 would look like fresh activity during the first frames.
constexpr int kLongAgo = -1000; // every stamp starts here
// The background streamer's layout for a game.toml that does not describe it.
constexpr uint32_t kBg2dLayerBase = 0x800971F8u;
constexpr uint32_t kBg2dRingBase = 0x800A21B8u;
constexpr uint32_t kBg2dMapSizeAddr = 0x800CD338u;
constexpr uint32_t kBg2dLayerStrideAddr = 0x8008EC10u;
constexpr uint32_t kBg2dRingCols = 64;
constexpr uint32_t kBg2dLayerCount = 3;
constexpr uint32_t kBg2dLayerStructStride = 84;

// PSX_WS_FORCE_2D, read once (-1 unread).
int s_ws_full_2d_env = -1;

bool force_2d(void) { return psx_env_switch(&s_ws_full_2d_env, "PSX_WS_FORCE_2D", 0, 0) != 0; }

bool display_15bit_on(void) { return !display_disabled && !display_depth; }

} // namespace

extern "C" {

// 2 selects the native-wide path, which adds columns on each side; with other values ws_margin
// works from the squash ratio ws_xnum / ws_xden. At 0 gpu_ws_present_native_43 answers 0 at once.
int ws_mode = 0;
int ws_cfg_num = 4, ws_cfg_den = 3;
int ws_xnum = 1, ws_xden = 1;
// A value from 0 up replaces the whole margin, guard pixels included; a negative one lets
// ws_margin compute it.
int ws_margin_override = -1;
int ws_cull_guard_pixels = 0;
int ws_activation_guard_pixels = 0;

int ws_full_2d = 0;
int ws_gte_game_mode_cfg = 0;
// ws_game_mode reads this word only when both the address and the value count are nonzero; its
// answer then replaces the other signs of gameplay.
uint32_t ws_gameplay_state_addr = 0;
uint32_t ws_gameplay_state_values[kWsGameplayValueCapacity];
int ws_gameplay_state_value_count = 0;
int ws_precise_nclip_cfg = 0;
int ws_auto_ui_squash = 0;
int ws_auto_cull_on_cfg = 0;
int ws_auto_backdrop_on_cfg = 0;
int ws_clear_reveal = 0;
uint32_t ws_anchor_addr = 0;
int ws_hud_sprt = 0;
int ws_nw_hud_corners = 0;
int ws_nw_hud_tag_rects = 0;
uint32_t ws_nw_left_hud_packet_lo = 0, ws_nw_left_hud_packet_hi = 0;
int ws_nw_backdrop = 0, ws_nw_flat_backdrop = 0, ws_nw_phase_backdrop = 0, ws_nw_textured_edges = 0;
int g_ws_tex_edge_pct = 0;
int ws_local_viewport_cfg = 0, ws_local_viewport_slot = 0;
int g_ws_native_wide = 1;
uint32_t g_bg2d_layer_base = kBg2dLayerBase, g_bg2d_ring_base = kBg2dRingBase;
uint32_t g_bg2d_map_size_addr = kBg2dMapSizeAddr, g_bg2d_layer_stride_addr = kBg2dLayerStrideAddr;
uint32_t g_bg2d_ring_cols = kBg2dRingCols, g_bg2d_layer_count = kBg2dLayerCount;
uint32_t g_bg2d_layer_struct_stride = kBg2dLayerStructStride;

// Entries must be physical addresses: the lookup strips the segment bits from pc but not from the
// entry, so a site at 0x80012340 has to be stored as 0x00012340.
uint32_t ws_explicit_bias_sites[kWsSiteCapacity];
int ws_explicit_bias_n = 0;
uint32_t ws_explicit_slti_sites[kWsSiteCapacity];
int ws_explicit_slti_n = 0;
uint32_t ws_explicit_slti_lower_sites[kWsSiteCapacity];
int ws_explicit_slti_lower_n = 0;
uint32_t ws_explicit_negsub_sites[kWsSiteCapacity];
int ws_explicit_negsub_n = 0;
uint32_t ws_explicit_vxrange_sites[kWsSiteCapacity];
int ws_explicit_vxrange_n = 0;
uint32_t ws_explicit_depth_sites[kWsSiteCapacity];
int ws_explicit_depth_n = 0;
uint32_t ws_explicit_range_sites[kWsSiteCapacity];
int ws_explicit_range_n = 0;
uint32_t ws_explicit_plane_nx_sites[kWsSiteCapacity];
int ws_explicit_plane_nx_n = 0;
uint32_t ws_explicit_xclip_load_sites[kWsSiteCapacity];
int ws_explicit_xclip_load_n = 0;
WsCullKeepSite ws_cull_keep_sites[kWsSiteCapacity];
int ws_cull_keep_n = 0;
WsAngleSite ws_angle_sites[kWsSiteCapacity];
int ws_angle_n = 0;
uint32_t ws_signed_bound_addr[kWsSiteCapacity];
uint32_t ws_signed_bound_expected[kWsSiteCapacity];
int ws_signed_bound_count = 0;
uint32_t ws_backdrop_sites[kWsBackdropSiteCapacity];
int ws_backdrop_site_n = 0;
// Matched against the raw low 16 bits of a compare instruction. ws_reset repeats these defaults,
// so change both places together.
uint32_t ws_cull_w_imms[kWsImmCapacity] = {320, 321};
int ws_cull_w_n = 2;
uint32_t ws_cull_h_imms[kWsImmCapacity] = {224, 241};
int ws_cull_h_n = 2;

int ws_last_gte_stamp = kLongAgo;
int ws_gte_frame = -1, ws_gte_count = 0, ws_gte_prev_verts = 0;
int ws_last_world3d_stamp = kLongAgo, ws_sust_world3d_stamp = kLongAgo;
int ws_last_tag_stamp = kLongAgo;
// The frame for which s_ws_fmv_cached holds; -1 marks it as not yet worked out.
int64_t s_ws_fmv_frame_cache = -1;
int s_ws_fmv_cached = 0;
uint8_t split_recent_left_age = 255;
uint8_t split_recent_right_age = 255;
WsSplitTrace split_trace_this = {0, 0, 0, 0};
uint16_t split_recent_display_w = 0;
uint16_t split_recent_display_h = 0;

// Returns the globals to their initial values above and then clears the hook, prepass, backdrop
// and cone state. A new global needs a line here too, or its setting outlives the reset.
void ws_reset(void)
{
    ws_mode = 0;
    ws_cfg_num = 4;
    ws_cfg_den = 3;
    ws_xnum = ws_xden = 1;
    ws_margin_override = -1;
    ws_cull_guard_pixels = ws_activation_guard_pixels = 0;
    ws_full_2d = ws_gte_game_mode_cfg = 0;
    ws_gameplay_state_addr = 0;
    std::memset(ws_gameplay_state_values, 0, sizeof ws_gameplay_state_values);
    ws_gameplay_state_value_count = 0;
    ws_precise_nclip_cfg = ws_auto_ui_squash = ws_auto_cull_on_cfg = ws_auto_backdrop_on_cfg = 0;
    ws_clear_reveal = 0;
    ws_anchor_addr = 0;
    ws_hud_sprt = ws_nw_hud_corners = ws_nw_hud_tag_rects = 0;
    ws_nw_left_hud_packet_lo = ws_nw_left_hud_packet_hi = 0;
    ws_nw_backdrop = ws_nw_flat_backdrop = ws_nw_phase_backdrop = ws_nw_textured_edges = 0;
    g_ws_tex_edge_pct = 0;
    ws_local_viewport_cfg = ws_local_viewport_slot = 0;
    g_ws_native_wide = 1;
    g_bg2d_layer_base = kBg2dLayerBase;
    g_bg2d_ring_base = kBg2dRingBase;
    g_bg2d_map_size_addr = kBg2dMapSizeAddr;
    g_bg2d_layer_stride_addr = kBg2dLayerStrideAddr;
    g_bg2d_ring_cols = kBg2dRingCols;
    g_bg2d_layer_count = kBg2dLayerCount;
    g_bg2d_layer_struct_stride = kBg2dLayerStructStride;

    for (const WsSiteList& l : kWsExplicitLists) {
        // The byte count is spelled out because l.sites is a pointer, whose sizeof would not cover
        // the array.
        std::memset(l.sites, 0, kWsSiteCapacity * sizeof(uint32_t));
        *l.count = 0;
    }
    std::memset(ws_cull_keep_sites, 0, sizeof ws_cull_keep_sites);
    ws_cull_keep_n = 0;
    std::memset(ws_angle_sites, 0, sizeof ws_angle_sites);
    ws_angle_n = 0;
    std::memset(ws_signed_bound_addr, 0, sizeof ws_signed_bound_addr);
    std::memset(ws_signed_bound_expected, 0, sizeof ws_signed_bound_expected);
    ws_signed_bound_count = 0;
    std::memset(ws_backdrop_sites, 0, sizeof ws_backdrop_sites);
    ws_backdrop_site_n = 0;
    // Cleared whole before the defaults go in, so nothing of a longer configured list stays behind
    // the count.
    std::memset(ws_cull_w_imms, 0, sizeof ws_cull_w_imms);
    std::memset(ws_cull_h_imms, 0, sizeof ws_cull_h_imms);
    ws_cull_w_imms[0] = 320;
    ws_cull_w_imms[1] = 321;
    ws_cull_w_n = 2;
    ws_cull_h_imms[0] = 224;
    ws_cull_h_imms[1] = 241;
    ws_cull_h_n = 2;

    ws_last_gte_stamp = kLongAgo;
    ws_gte_frame = -1;
    ws_gte_count = ws_gte_prev_verts = 0;
    ws_last_world3d_stamp = ws_sust_world3d_stamp = kLongAgo;
    ws_last_tag_stamp = kLongAgo;
    s_ws_fmv_frame_cache = -1;
    s_ws_fmv_cached = 0;
    // Back to unread, so the environment switch is looked up again after a reset.
    s_ws_full_2d_env = -1;
    split_recent_left_age = split_recent_right_age = 255;
    split_trace_this = WsSplitTrace{0, 0, 0, 0};
    split_recent_display_w = split_recent_display_h = 0;

    ws_hooks_reset();
    ws_prepass_reset();
    ws_backdrop_sites_reset();
    gpu_ws_set_aspect_cone(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0,
                           nullptr, nullptr, nullptr);
    ws_aspect_cone_forward_addr = 0;
}

// ---- display geometry ----

int ws_local_viewport_layout(int* left, int* width, int* surface_width, int* pad)
{
    // Each output may be null. The early exits leave the outputs untouched, but the last return
    // can be 0 after they were written, so callers must test the result before using them.
    if (!ws_local_viewport_cfg || ws_mode != 2 || !ws_wider_than_43()) return 0;
    if (split_recent_left_age > kSplitMaxAge || split_recent_right_age > kSplitMaxAge) return 0;
    if (!display_15bit_on()) return 0;
    const int w = gpu_display_width(); // already at most 640
    const int h = gpu_display_height();
    const int h_field = vres && vertical_interlace ? h / 2 : h; // one field of a 480-line picture
    // An odd width cannot be cut into two equal halves.
    if (w < 2 || h_field == 0 || (w & 1)) return 0;
    const int half = w / 2;
    // Width that gives the full height the configured aspect, rounded to nearest. With 16:9 and a
    // 320x240 display this is 3844 / 9 = 427; half is 160, so extra is 267, the surface 426 wide
    // and the pad 133.
    const int ideal = (h * ws_cfg_num + ws_cfg_den / 2) / ws_cfg_den;
    // The max keeps extra at 0 when the half is already wider than the ideal.
    const int extra = std::max(ideal, half) - half;
    if (left) *left = display_area_x + (ws_local_viewport_slot ? half : 0);
    if (width) *width = half;
    if (surface_width) *surface_width = (half + extra) & ~1;
    if (pad) *pad = extra / 2;
    // One extra pixel would give a pad of 0, so it counts as no layout.
    return extra >= 2;
}

int ws_disp_w(void)
{
    // In a split layout the width is one player's half, which makes the offset and backdrop sums
    // work per viewport. A zero display width becomes 320, because psx_ws_backdrop_x divides by
    // this result.
    int vw = 0;
    if (ws_local_viewport_layout(nullptr, &vw, nullptr, nullptr)) return vw;
    const int w = gpu_display_width();
    return w == 0 ? 320 : std::min(w, 640);
}

int ws_disp_h(void) { return gpu_display_height(); }

int ws_nw_configured_offset(void)
{
    if (ws_mode != 2 || !ws_wider_than_43()) return 0;
    int pad = 0;
    if (ws_local_viewport_layout(nullptr, nullptr, nullptr, &pad)) return pad;
    const int W = ws_disp_w();
    // Half of the columns gained over 4:3, W * (3 * num - 4 * den) / (8 * den), rounded to
    // nearest. For 16:9 and W = 320 that is (36 + 12 * 320) / 72 = 53.
    return (4 * ws_cfg_den + (3 * ws_cfg_num - 4 * ws_cfg_den) * W) / (8 * ws_cfg_den);
}

int ws_display_viewport_draw_target(int* x)
{
    if (ws_mode != 2 || gpu_ws_present_native_43() != 0 || !display_15bit_on()) return 0;
    const int W = ws_disp_w(), H = ws_disp_h();
    if (W <= 0 || H <= 0) return 0;
    // The right and bottom edges of the draw area are inclusive, hence >= on one side and < on the
    // other; any overlap with the shown rectangle is enough.
    if (!(draw_area_right >= display_area_x && draw_area_left < display_area_x + W &&
          draw_area_bottom >= display_area_y && draw_area_top < display_area_y + H))
        return 0;
    if (x) *x = display_area_x;
    return 1;
}

// ---- the plain-4:3 decision ----

int ws_game_mode(void)
{
    // A configured gameplay word decides alone: without a match the result is 0, whatever the 2D
    // switches, the GTE or the sprite tags say.
    if (ws_gameplay_state_addr != 0 && ws_gameplay_state_value_count != 0) {
        const uint32_t v = psx_read_word(ws_gameplay_state_addr);
        // The count is set apart from the array, so it is clipped before it is used as a loop
        // bound.
        const int n = std::min(ws_gameplay_state_value_count, int(kWsGameplayValueCapacity));
        for (int i = 0; i < n; ++i) {
            if (ws_gameplay_state_values[i] == v) return 1;
        }
        return 0;
    }
    if (force_2d() || ws_full_2d) return 1;
    if (ws_gte_game_mode_cfg && ws_frames_since(ws_last_gte_stamp) < kGteGameModeFrames) return 1;
    return ws_frames_since(ws_last_tag_stamp) < kTagGameModeFrames;
}

int gpu_ws_present_native_43(void)
{
    // With widening off there is no wide view to withdraw, so the answer is 0 and not 1.
    if (ws_mode == 0) return 0;
    if (!ws_game_mode()) return 1;
    // With the last sustained overhang at frame 100 the view is still wide at frame 106 and plain
    // from 107.
    if (!ws_full_2d && !force_2d() && !ws_gte_game_mode_cfg &&
        ws_frames_since(ws_sust_ovh_stamp) > kOverhangGraceFrames)
        return 1;
    const int64_t frame = int64_t(s_frame_count);
    // Only the movie test is cached; the tests above run on every call. The first movie answer in
    // a frame therefore stands until the frame number changes.
    if (s_ws_fmv_frame_cache == frame) return s_ws_fmv_cached;
    s_ws_fmv_frame_cache = frame;
    int movie = display_depth ? 1 : 0;
    if (!movie) {
        const int64_t now = int64_t(psx_cycle_count);
        // Without the first comparison a decode stamp ahead of the clock would give a negative age
        // and pass as a recent decode.
        movie = now >= mdec_last_color_decode_cycle && now - mdec_last_color_decode_cycle < kMdecMovieCycles;
    }
    s_ws_fmv_cached = movie;
    return movie;
}

// ---- the margin every hook widens by ----

int psx_ws_x_margin(void)
{
    // A negative guard can pull the margin below zero; the hooks get 0 then and act as the plain
    // instruction.
    const int m = ws_margin();
    return m >= 1 ? m : 0;
}

int psx_ws_activation_margin(void)
{
    const int m = ws_margin();
    return m >= 1 ? m + ws_activation_guard_pixels : 0;
}

// ---- split-screen detection and the wide target ----

void split_trace_note_draw_area(void)
{
    // Gathers evidence of a left and a right half in split_trace_this; the two may come from
    // different draw areas, so the flags accumulate over calls.
    if (!display_15bit_on()) return;
    const int w = gpu_display_width();
    const int h = gpu_display_height();
    if (w < 256 || h < 128 || (w & 1)) return;
    if (display_area_x + w > kVramWidth || display_area_y + h > kVramHeight) return;
    if (draw_area_right < draw_area_left || draw_area_bottom < draw_area_top) return;
    // Halves seen under another display size prove nothing about this one, so both flags start
    // over.
    if (split_trace_this.display_w != 0 &&
        (split_trace_this.display_w != uint16_t(w) || split_trace_this.display_h != uint16_t(h))) {
        split_trace_this.left_seen = split_trace_this.right_seen = 0;
    }
    split_trace_this.display_w = uint16_t(w);
    split_trace_this.display_h = uint16_t(h);
    // Tolerance around the expected edges: 10 pixels at width 320, 20 at 640, and 8 for widths up
    // to 287.
    const int t = w > 287 ? w / 32 : 8;
    const int mid = display_area_x + w / 2;
    // For a 320-wide display at x 0, t is 10 and mid 160: the left half must start at 10 or less
    // and end within 149 to 169. The extra -1 is there because the right edge is inclusive, so an
    // exact half ends at 159.
    if (draw_area_left <= display_area_x + t && draw_area_right >= mid - t - 1 && draw_area_right <= mid + t - 1)
        split_trace_this.left_seen = 1;
    if (draw_area_left >= mid - t && draw_area_left <= mid + t) split_trace_this.right_seen = 1;
}

void ws_nw_sync_target(void)
{
    // The backend entries may be null, so each is tested. Every path ends by setting or disabling
    // the target, so no choice made for an earlier draw area lingers.
    if (ws_mode != 2 || gpu_ws_present_native_43() != 0) {
        if (g_b->wide_disable_target) g_b->wide_disable_target();
        return;
    }
    const int offset = ws_nw_configured_offset();
    int vx = 0, vw = 0, surface_w = 0;
    const bool split = ws_local_viewport_layout(&vx, &vw, &surface_w, nullptr) != 0;
    // The split surface width already contains the padding; the full view adds the offset on both
    // sides, 320 + 2 * 53 = 426.
    const int width = split ? surface_w : ws_disp_w() + 2 * offset;
    if (g_b->wide_configure) g_b->wide_configure(width, offset);
    if (split) {
        // In a split only the configured player's half goes to the wide target; drawing elsewhere
        // falls through to the disable at the end.
        if (ws_split_viewport_drawn(vx, vw)) {
            if (g_b->wide_set_target) g_b->wide_set_target(vx);
            return;
        }
    } else {
        int x = 0;
        if (ws_display_viewport_draw_target(&x)) {
            if (g_b->wide_set_target) g_b->wide_set_target(x);
            return;
        }
        // A draw area outside the shown rectangle, such as a hidden second buffer, still goes wide
        // if its left edge is a recorded framebuffer base.
        if (ws_is_display_base(draw_area_left)) {
            if (g_b->wide_set_target) g_b->wide_set_target(draw_area_left);
            return;
        }
    }
    if (g_b->wide_disable_target) g_b->wide_disable_target();
}

} // extern "C"

// ---- shared with the other widescreen files ----

int ws_margin(void)
{
    if (ws_margin_override >= 0) return ws_margin_override;
    // This branch does not ask gpu_ws_present_native_43, so in native-wide mode the margin stays
    // in force on frames shown as plain 4:3.
    if (ws_mode == 2 && ws_wider_than_43()) return ws_nw_configured_offset() + ws_cull_guard_pixels;
    // A squash factor of zero or less has no margin (and no division by it).
    if (ws_xnum == ws_xden || ws_xnum < 1 || gpu_ws_present_native_43() == 1) return 0;
    // Columns gained on each side of a 320-wide screen, 160 * (den / num - 1) rounded. A squash of
    // 3/4 gives (160 + 1) / 3 = 53.
    return ((ws_xden - ws_xnum) * 160 + ws_xnum / 2) / ws_xnum + ws_cull_guard_pixels;
}

// Cross-multiplied to avoid a division: 16:9 gives 36 < 48, while 4:3 gives 12 < 12 and fails. It
// also vouches for a positive denominator, which ws_nw_configured_offset relies on when dividing.
bool ws_wider_than_43(void) { return 4 * ws_cfg_den < 3 * ws_cfg_num && ws_cfg_den >= 1; }

// Unsigned, so a stamp later than the current frame comes out as a huge age and not as a recent
// one.
uint32_t ws_frames_since(int stamp) { return uint32_t(int(s_frame_count)) - uint32_t(stamp); }

int ws_viewport_left(void)
{
    // The result has to be tested, since left may have been written even when there is no layout.
    int left = 0;
    return ws_local_viewport_layout(&left, nullptr, nullptr, nullptr) ? left : 0;
}

bool ws_split_viewport_drawn(int vx, int vw)
{
    return draw_area_right >= vx && draw_area_left < vx + vw && draw_area_bottom >= display_area_y &&
           draw_area_top < display_area_y + gpu_display_height();
}

bool ws_is_display_base(int x)
{
    // ws_fb_n is clipped to the four bases that are looked at.
    for (int i = 0; i < ws_fb_n && i < 4; ++i) {
        if (ws_fb_base[i] == uint32_t(x)) return true;
    }
    return false;
}

// The order is a contract: the psx_ws_is_cull_..._site functions pick their list by its position
// here, 0 to 8. ws_reset also walks this table to clear the lists.
const WsSiteList kWsExplicitLists[9] = {
    {ws_explicit_bias_sites, &ws_explicit_bias_n},
    {ws_explicit_slti_sites, &ws_explicit_slti_n},
    {ws_explicit_slti_lower_sites, &ws_explicit_slti_lower_n},
    {ws_explicit_negsub_sites, &ws_explicit_negsub_n},
    {ws_explicit_vxrange_sites, &ws_explicit_vxrange_n},
    {ws_explicit_depth_sites, &ws_explicit_depth_n},
    {ws_explicit_range_sites, &ws_explicit_range_n},
    {ws_explicit_plane_nx_sites, &ws_explicit_plane_nx_n},
    {ws_explicit_xclip_load_sites, &ws_explicit_xclip_load_n},
};
