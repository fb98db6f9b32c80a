// What the interpreter (and the shard services table) calls or reads of the
// parts not built yet: the GTE, the precise-geometry hooks and the
// widescreen configuration and site hooks. Each owner will define its names
// and declare them in its own header; until then this header declares them
// with the types their owners give them, and the test support supplies
// stand-ins. Internal to the interpreter.
//
// Owners still to come, whose names move out of here as each lands: the GTE
// with precise geometry, and widescreen (its configuration, its site hooks
// and backdrop-site recognition). Names whose owner exists are declared by
// that owner: exception delivery (exceptions.h), the call contract
// (call_contract.h), dirty-RAM dispatch and precise slicing (dirty_ram.h),
// the BIOS traps (hle_bios.h), the overlay loader's call path (overlay.h).
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// ---- GTE ----
void gte_execute(CPUState* ctx, uint32_t command);
uint32_t gte_read_data(CPUState* ctx, uint32_t reg);
uint32_t gte_read_ctrl(CPUState* ctx, uint32_t reg);
void gte_write_data(CPUState* ctx, uint32_t reg, uint32_t value);
void gte_write_ctrl(CPUState* ctx, uint32_t reg, uint32_t value);
void gte_precision_store_word(uint32_t address, uint32_t reg);
// Set while the shadow comparison replays a shard: the GTE changes nothing
// outside the CPU context.
extern uint8_t s_gte_replay_sandbox;

// ---- precise geometry: the hooks run only while g_pgxp_active ----
extern int g_pgxp_active;
void psx_pgxp_load(CPUState* ctx, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_store(CPUState* ctx, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_alu(CPUState* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
void psx_pgxp_muldiv(CPUState* ctx, uint32_t insn, uint32_t hi, uint32_t lo);
void psx_pgxp_cop2(CPUState* ctx, uint32_t insn, uint32_t value, uint32_t address);
// The five hooks and a null word, as compiled shards receive them.
struct PgxpHooksTable {
    void (*load)(CPUState*, uint32_t, uint32_t, uint32_t);
    void (*store)(CPUState*, uint32_t, uint32_t, uint32_t);
    void (*alu)(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t);
    void (*muldiv)(CPUState*, uint32_t, uint32_t, uint32_t);
    void (*cop2)(CPUState*, uint32_t, uint32_t, uint32_t);
    void* end; // null
};
extern const PgxpHooksTable pgxp_hooks_table;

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
