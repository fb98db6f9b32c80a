// What the interpreter (and the shard services table) calls or reads of the
// parts not built yet: the widescreen configuration and site hooks. Each
// owner will define its names and declare them in its own header; until then
// this header declares them with the types their owners give them, and the
// test support supplies stand-ins. Internal to the interpreter.
//
// Owners still to come, whose names move out of here as each lands:
// widescreen (its configuration, its site hooks and backdrop-site
// recognition). Names whose owner exists are declared by that owner:
// exception delivery (exceptions.h), the call contract (call_contract.h),
// dirty-RAM dispatch and precise slicing (dirty_ram.h), the BIOS traps
// (hle_bios.h), the overlay loader's call path (overlay.h), the GTE
// (runtime/gpu/gte.h) and the precise-geometry hooks (runtime/gpu/pgxp.h).
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/pgxp.h"

extern "C" {

// ---- widescreen configuration ----
struct WsAngleSite {
    uint32_t address; // masked with 0x1FFFFFFF
    uint32_t expected;
};
extern int ws_mode;
extern int ws_auto_cull_on_cfg;
extern int ws_auto_backdrop_on_cfg;
extern WsAngleSite ws_angle_sites[64];
extern int ws_angle_n;
extern uint32_t ws_signed_bound_addr[64];
extern uint32_t ws_signed_bound_expected[64];
extern int ws_signed_bound_count;
extern uint32_t ws_cull_w_imms[8];
extern int ws_cull_w_n;
// The counts of the site lists behind the site hooks below. A hook answers no
// while its list is empty, so straight-line runs leave the hooks out then.
extern int ws_explicit_bias_n;
extern int ws_explicit_slti_n;
extern int ws_explicit_slti_lower_n;
extern int ws_explicit_negsub_n;
extern int ws_explicit_vxrange_n;
extern int ws_explicit_depth_n;
extern int ws_explicit_range_n;
extern int ws_explicit_plane_nx_n;
extern int ws_explicit_xclip_load_n;
extern int ws_cull_keep_n;
extern int ws_backdrop_site_n;
extern int ws_aspect_cone_n;
int gpu_ws_present_native_43(void);

// ---- widescreen site hooks ----
int psx_ws_x_margin(void);
int psx_ws_activation_margin(void);
int psx_ws_angle_widen(int angle);
int psx_ws_player_x_bound(int bound);
int psx_ws_depth_bound(int bound);
int psx_ws_plane_nx(int value);
int psx_ws_xclip_bound(int bound);
int psx_ws_backdrop_x(int x);
void psx_ws_sprite_tag(CPUState* ctx);
int psx_ws_backdrop_value(int value, int side, int tag);
int psx_ws_cull_keep_result(int plain, int configured);
int psx_ws_aspect_cone_result(int pc, int plain, int object, int x, int z, int y);
int psx_ws_cull_slti(int value, int imm);
int psx_ws_cull_slti_lower(int value, int imm);
int psx_ws_cull_sltiu(int value, int imm);
int psx_ws_cull_vxrange(int value, int imm);
int psx_ws_cull_bltz(int value);
int psx_ws_cull_keep_site(uint32_t pc, uint32_t insn, int plain, int* out);
int psx_ws_aspect_cone_site(CPUState* ctx, uint32_t pc, uint32_t insn, int plain, int* out);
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
int ws_cull_site(uint32_t pc);
int ws_cull_bltz_site(uint32_t pc);

// Backdrop-site recognition in interpreted code: for an ADDI/ADDIU/ADDU/OR
// at pc that is a recognised backdrop edge site, writes the widened value to
// the target register and returns 1 (the step then ends); otherwise 0.
int ws_backdrop_site_step(CPUState* ctx, uint32_t pc, uint32_t insn);

} // extern "C"
