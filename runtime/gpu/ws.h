// Widescreen: the boundary of the area that shows a 4:3 game at a wider
// aspect. Three parts:
// - configuration and activation (ws_config.cpp): the mode and geometry the
//   host installs, the guest-code site lists, the margin every hook widens
//   by, the per-frame decision that a frame is plain 4:3 after all, the
//   split-screen layout and the backend's wide render target;
// - the guest-code hooks (ws_hooks.cpp, ws_cone.cpp): what compiled code
//   and the interpreter call at configured sites to widen screen-X tests,
//   angles, bounds and backdrops, and the sprite tags;
// - the display-list pre-pass and the UI transforms (ws_prepass.cpp) that
//   DMA channel 2 and GP0 command execution call.
// Backdrop-site recognition in interpreted code lives with the interpreter
// (runtime/core/interp/backdrop_sites.cpp); the wide surfaces with the software
// backend (wide_surface.cpp). Nothing here derives the mode from user
// settings: the host writes the globals before the machine runs. Nothing is
// saved in the machine state: after a load the stamps settle within frames.
#pragma once

#include <cstdint>

struct CPUState;

extern "C" {

enum : int {
    kWsSiteCapacity = 64,
    kWsBackdropSiteCapacity = 16,
    kWsImmCapacity = 8,
    kWsGameplayValueCapacity = 16,
    kWsTagSlots = 4096,
    kWsConeStateSlots = 512,
    kWsBdRingRecords = 512,
    kWsUiPrepassCapacity = 2048,
};

// ---- mode and geometry (set by the host; defaults are the load values) ----
extern int ws_mode;          // 0 off, 1 squash, 2 native-wide
extern int ws_cfg_num;       // display aspect, 4:3 by default
extern int ws_cfg_den;
extern int ws_xnum, ws_xden; // squash factor of mode 1; equal = none
extern int ws_margin_override;        // >= 0 replaces the computed margin
extern int ws_cull_guard_pixels;      // added to the computed margin
extern int ws_activation_guard_pixels; // added on top for activation ranges

// ---- activation and behaviour switches ----
extern int ws_full_2d;
extern int ws_gte_game_mode_cfg;
extern uint32_t ws_gameplay_state_addr;
extern uint32_t ws_gameplay_state_values[kWsGameplayValueCapacity];
extern int ws_gameplay_state_value_count;
extern int ws_precise_nclip_cfg;
extern int ws_auto_ui_squash;
extern int ws_auto_cull_on_cfg;
extern int ws_auto_backdrop_on_cfg;
extern int ws_clear_reveal;
extern uint32_t ws_anchor_addr;
extern int ws_hud_sprt;
extern int ws_nw_hud_corners;
extern int ws_nw_hud_tag_rects;
extern uint32_t ws_nw_left_hud_packet_lo, ws_nw_left_hud_packet_hi;
extern int ws_nw_backdrop, ws_nw_flat_backdrop, ws_nw_phase_backdrop, ws_nw_textured_edges;
extern int g_ws_tex_edge_pct;
// The backdrop stretch of the wide pass (every backend's): allowed, and its
// factor in percent (0 or less: to the full surface width). Defined with the
// software backend's wide surfaces.
extern int g_ws_bd_stretch_on;
extern int g_ws_bd_stretch_pct;
extern int ws_local_viewport_cfg, ws_local_viewport_slot;
// The game's own switch for the native-wide view (game.toml, on unless it
// says otherwise), and where the game's 2-D background streamer keeps its
// layers and column ring (guest addresses as written there) with the ring's
// and layers' shape. Only compiled code reads them.
extern int g_ws_native_wide;
extern uint32_t g_bg2d_layer_base, g_bg2d_ring_base, g_bg2d_map_size_addr, g_bg2d_layer_stride_addr;
extern uint32_t g_bg2d_ring_cols, g_bg2d_layer_count, g_bg2d_layer_struct_stride;

// ---- guest-code site lists (addresses masked with 0x1FFFFFFF) ----
struct WsAngleSite {
    uint32_t address;
    uint32_t expected; // the instruction word expected there
};
struct WsCullKeepSite {
    uint32_t address;
    uint32_t expected;
    uint32_t result; // 0 or 1 while widened
};
extern uint32_t ws_explicit_bias_sites[kWsSiteCapacity];
extern int ws_explicit_bias_n;
extern uint32_t ws_explicit_slti_sites[kWsSiteCapacity];
extern int ws_explicit_slti_n;
extern uint32_t ws_explicit_slti_lower_sites[kWsSiteCapacity];
extern int ws_explicit_slti_lower_n;
extern uint32_t ws_explicit_negsub_sites[kWsSiteCapacity];
extern int ws_explicit_negsub_n;
extern uint32_t ws_explicit_vxrange_sites[kWsSiteCapacity];
extern int ws_explicit_vxrange_n;
extern uint32_t ws_explicit_depth_sites[kWsSiteCapacity];
extern int ws_explicit_depth_n;
extern uint32_t ws_explicit_range_sites[kWsSiteCapacity];
extern int ws_explicit_range_n;
extern uint32_t ws_explicit_plane_nx_sites[kWsSiteCapacity];
extern int ws_explicit_plane_nx_n;
extern uint32_t ws_explicit_xclip_load_sites[kWsSiteCapacity];
extern int ws_explicit_xclip_load_n;
extern WsCullKeepSite ws_cull_keep_sites[kWsSiteCapacity];
extern int ws_cull_keep_n;
extern WsAngleSite ws_angle_sites[kWsSiteCapacity];
extern int ws_angle_n;
extern uint32_t ws_signed_bound_addr[kWsSiteCapacity];
extern uint32_t ws_signed_bound_expected[kWsSiteCapacity];
extern int ws_signed_bound_count;
extern uint32_t ws_backdrop_sites[kWsBackdropSiteCapacity];
extern int ws_backdrop_site_n;
extern uint32_t ws_cull_w_imms[kWsImmCapacity]; // screen-width immediates
extern int ws_cull_w_n;
extern uint32_t ws_cull_h_imms[kWsImmCapacity]; // screen-height immediates
extern int ws_cull_h_n;

// ---- per-frame activation state (frames of s_frame_count) ----
extern int ws_last_gte_stamp;
extern int ws_gte_frame, ws_gte_count, ws_gte_prev_verts;
extern int ws_last_world3d_stamp, ws_sust_world3d_stamp;
extern int ws_last_tag_stamp;
extern int64_t s_ws_fmv_frame_cache;
extern int s_ws_fmv_cached;
// Split-screen detection that the vertical-blank tick ages and GP1(00h)
// clears.
struct WsSplitTrace {
    uint8_t left_seen;
    uint8_t right_seen;
    uint16_t display_w;
    uint16_t display_h;
};
extern uint8_t split_recent_left_age;
extern uint8_t split_recent_right_age;
extern WsSplitTrace split_trace_this;
extern uint16_t split_recent_display_w;
extern uint16_t split_recent_display_h;

// Puts every widescreen global (configuration, site lists, stamps, tags,
// caches, statistics, the pre-pass and the cone) back to its load value and
// forgets the cached environment switch. The host then installs its
// configuration; tests start from here.
void ws_reset(void);

// ---- configuration and activation ----
// 1 when the current frame is shown as plain 4:3 (no widening).
int gpu_ws_present_native_43(void);
int ws_game_mode(void);
// Native-wide offset on each side in display pixels (0 unless mode 2 with an
// aspect wider than 4:3).
int ws_nw_configured_offset(void);
// The split-screen layout; any pointer may be null. 1 when one applies.
int ws_local_viewport_layout(int* left, int* width, int* surface_width, int* pad);
int ws_disp_w(void);
int ws_disp_h(void);
int ws_display_viewport_draw_target(int* x);
void ws_nw_sync_target(void);
void split_trace_note_draw_area(void);

// ---- guest-code hooks ----
int psx_ws_x_margin(void);
int psx_ws_activation_margin(void);
int psx_ws_cull_slti(int value, int imm);
int psx_ws_cull_slti_lower(int value, int imm);
int psx_ws_cull_sltiu(int value, int imm);
int psx_ws_cull_vxrange(int value, int imm);
int psx_ws_cull_bltz(int value);
int psx_ws_depth_bound(int bound);
int psx_ws_plane_nx(int value);
int psx_ws_xclip_bound(int bound);
int psx_ws_cull_keep_result(int plain, int configured);
int psx_ws_cull_keep_site(uint32_t pc, uint32_t insn, int plain, int* out);
int psx_ws_angle_widen(int angle);
int psx_ws_player_x_bound(int bound);
int psx_ws_backdrop_x(int x);
int psx_ws_backdrop_value(int value, int side, int tag);
void psx_ws_sprite_tag(CPUState* ctx);
int psx_ws_is_cull_bias_site(uint32_t pc);
int psx_ws_is_cull_slti_site(uint32_t pc);
int psx_ws_is_cull_slti_lower_site(uint32_t pc);
int psx_ws_is_cull_negsub_site(uint32_t pc);
int psx_ws_is_cull_vxrange_site(uint32_t pc);
int psx_ws_is_cull_depth_site(uint32_t pc);
int psx_ws_is_cull_range_site(uint32_t pc);
int psx_ws_is_cull_plane_nx_site(uint32_t pc);
int psx_ws_is_cull_xclip_load_site(uint32_t pc);
int psx_ws_is_backdrop_site(uint32_t pc);
int psx_ws_cull_bltz_at(const uint32_t* words, int count, int index);
int ws_cull_site(uint32_t pc);
int ws_cull_bltz_site(uint32_t pc);

extern uint64_t ws_angle_calls, ws_angle_43_identity;
extern uint32_t ws_angle_max_vanilla, ws_angle_max_widened;

// Sprite tags: packets the game's own sprite routines marked with an anchor.
struct WsTag {
    uint32_t key;   // packet address & 0x1FFFFC; 0 = free
    uint32_t frame; // when tagged
    int32_t value;  // the anchor
};
extern WsTag ws_tags[kWsTagSlots];

// Backdrop values: the margin, the interpreter's "already applied" flag, the
// diagnostic ring and the edge bounds the interpreter derives.
struct WsBdRingRecord {
    uint32_t frame;
    uint32_t pc; // 0 from compiled code
    int32_t value_in;
    int32_t value_out;
    uint32_t base_reg;   // interpreted sites: the backdrop table register
    uint32_t object_reg; // interpreted sites: the object register
    uint32_t side;       // 1 left, 2 right
    uint32_t magnitude;
    int32_t count_reg;   // interpreted sites: the edge count
    uint32_t scratch_half;
    uint32_t object_byte;
};
static_assert(sizeof(WsBdRingRecord) == 44, "ring records keep their fixed layout");
extern int g_ws_bd_margin;
extern int g_ws_bd_from_interp;
extern WsBdRingRecord s_bd_ring[kWsBdRingRecords];
extern uint32_t s_bd_ring_seq;
extern int32_t g_ws_backdrop_lo, g_ws_backdrop_hi;
void ws_bd_ring_append(const WsBdRingRecord* record);

// ---- the aspect cone ----
enum : int {
    kWsConeCalls = 0,
    kWsConeIdentity,
    kWsConeVanillaKeep,
    kWsConeVisibleKeep,
    kWsConeGuardKeep,
    kWsConeHysteresisKeep,
    kWsConeOutsideReject,
    kWsConeQueueReject,
    kWsConeCounters,
};
struct WsAspectConeSite {
    uint32_t address;
    uint32_t expected; // SLTI or SLT
    int32_t cos_threshold; // 1024ths, 1..1023; 0 unconfigured
    uint8_t object_reg, x_reg, z_reg, y_reg;
    uint8_t queue_check;
    uint64_t counters[kWsConeCounters];
};
struct WsAspectConeState {
    uint32_t site;
    uint32_t object;
    uint32_t frame;
    uint8_t inside;
};
extern int ws_aspect_cone_n;
extern WsAspectConeSite ws_aspect_cone_sites[kWsSiteCapacity];
extern uint32_t ws_aspect_cone_forward_addr;
extern uint32_t ws_aspect_cone_object_type_offset;
extern int ws_aspect_cone_hysteresis_pixels;
extern int ws_aspect_cone_queue_reserve;
extern uint32_t ws_aspect_cone_queue_count_addrs[3];
extern uint32_t ws_aspect_cone_queue_capacities[3];
extern uint32_t ws_aspect_cone_queue_type_masks[3];
extern WsAspectConeState ws_aspect_cone_state[kWsConeStateSlots];
extern uint8_t ws_aspect_cone_wide_latched;
extern uint64_t ws_aspect_cone_calls, ws_aspect_cone_43_identity, ws_aspect_cone_vanilla_keep,
    ws_aspect_cone_visible_keep, ws_aspect_cone_guard_keep, ws_aspect_cone_hysteresis_keep,
    ws_aspect_cone_outside_reject, ws_aspect_cone_queue_reject;
extern uint32_t ws_aspect_cone_queue_highwater[3];

int psx_ws_aspect_cone_result(uint32_t pc, int plain, uint32_t object, int x, int z, int y);
int psx_ws_aspect_cone_site(CPUState* ctx, uint32_t pc, uint32_t insn, int plain, int* out);
int psx_ws_aspect_cone_contains(int x, int z, int y, int f0, int f1, int f2, int cos_threshold, int margin);
// Arrays may be null (see ws_cone.cpp); three-element arrays hold the three
// render queues.
void gpu_ws_set_aspect_cone(const uint32_t* addresses, const uint32_t* expected, const int32_t* thresholds,
                            const uint8_t* object_regs, const uint8_t* x_regs, const uint8_t* z_regs,
                            const uint8_t* y_regs, const uint8_t* queue_checks, int count, uint32_t forward_addr,
                            uint32_t type_offset, int hysteresis_pixels, int queue_reserve,
                            const uint32_t* queue_count_addrs, const uint32_t* queue_capacities,
                            const uint32_t* queue_type_masks);

// ---- display-list pre-pass and UI transforms ----
struct WsUiPrepassRecord {
    uint32_t key;   // grouping key, never 0
    int32_t x;      // left edge relative to the viewport
    int32_t width;
    int32_t anchor; // squash anchor, viewport left edge added
    uint32_t packet_addr; // command word address & 0x1FFFFC
    uint16_t layer;
};
struct WsUiGroupRecord {
    uint32_t key;
    int32_t x;
    int32_t width;
    int32_t anchor;
};
extern WsUiPrepassRecord ws_ui_prepass[kWsUiPrepassCapacity];
extern int ws_ui_prepass_count;
extern uint16_t ws_ui_prepass_rank;
extern int ws_auto_ui_dense;
extern uint64_t ws_auto_ui_candidate_count, ws_auto_ui_transform_count;

void gpu_ws_prepass_linked_list(uint32_t list_address);
void ws_ui_group_assign(WsUiGroupRecord* records, int count, int width, int dense);
int psx_ws_prim_is_tagged(void);
int ws_tagged_anchor(int* anchor);
void ws_auto_ui_transform_quad(int* xs, const int* ys);
int ws_auto_ui_transform_rect(int* x, int y, int* w, int h);
int ws_sprt_fixed_transform(int* x, int y, int size);
int ws_hud_pivot(int x, int w);
int ws_axis_aligned_quad(const int* xs, const int* ys);
int ws_nw_hud_shift(int x, int w);
void ws_expand_fullscreen_rect(int* x, int y, int* w, int h);
void ws_nw_backdrop_stretch_quad(int* xs, const int* ys);
int draw_area_host_x_bounds(int* left, int* right);
int psx_ws_prim_in_backdrop(void);

// Backdrop classification state and the diagnostic filter.
extern uint32_t g_bdg_src_lo, g_bdg_src_hi;
extern uint32_t bdg_src_frame;
extern int g_dbg_mode;
extern uint32_t g_dbg_lo, g_dbg_hi, g_dbg_clut;
extern uint64_t s_dbg_match_n, s_dbg_match_tagged;

} // extern "C"

// x squashed about a by xnum/xden, rounded half away from zero.
int ws_squash_about(int x, int a);
// n / d rounded half away from zero, for d > 0.
int64_t ws_round_div(int64_t n, int64_t d);
