// What the interpreter calls or reads outside the execution core's finished
// headers: exception delivery, the call contract, the BIOS traps, the overlay
// loader, precise slicing, the GTE, the precise-geometry hooks and the
// widescreen site hooks. Each owner defines its names; this header only
// declares them with the types their owners give them, so that the
// interpreter compiles against one list. Internal to the interpreter.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// ---- exception delivery ----
void psx_check_interrupts(CPUState* ctx);
extern int g_exc_escape_reason;      // 3: the handler's EPC is the sentinel
extern int g_rfe_escape_pending;     // the running handler executed RFE
extern uint32_t g_dirty_safe_resume_pc; // resume address while the interpreter checks

// ---- call contract, dirty-RAM dispatch, precise slicing, overlay loader ----
extern int g_psx_call_bail;
extern int g_nl_exit_code; // 11 bail, 12 redirect left, 13 returned normally
int psx_call_contract(CPUState* ctx, uint32_t return_pc, uint32_t sp_before);
int dirty_ram_finish_call_return(CPUState* ctx, uint32_t return_pc, uint32_t* next_pc_out);
int dispatch_nonlocal_call(CPUState* ctx, uint32_t target, uint32_t return_pc, uint32_t* next_pc_out);
int callret_begin(CPUState* ctx, uint32_t pc, uint32_t target);
void callret_end(int index, CPUState* ctx, uint32_t exit_code);
int dirty_ram_word_looks_decodable(uint32_t word);
extern int g_precise_mode;
int overlay_loader_call_native(CPUState* ctx, uint32_t target);

// ---- BIOS traps ----
int psx_syscall(CPUState* ctx);
void psx_break(CPUState* ctx, uint32_t code, uint32_t pc);

// ---- GTE ----
void gte_execute(CPUState* ctx, uint32_t command);
uint32_t gte_read_data(CPUState* ctx, uint32_t reg);
void gte_write_data(CPUState* ctx, uint32_t reg, uint32_t value);
void gte_write_ctrl(CPUState* ctx, uint32_t reg, uint32_t value);
void gte_precision_store_word(uint32_t address, uint32_t reg);

// ---- precise geometry: the hooks run only while g_pgxp_active ----
extern int g_pgxp_active;
void psx_pgxp_load(CPUState* ctx, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_store(CPUState* ctx, uint32_t insn, uint32_t address, uint32_t value);
void psx_pgxp_alu(CPUState* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
void psx_pgxp_muldiv(CPUState* ctx, uint32_t insn, uint32_t hi, uint32_t lo);
void psx_pgxp_cop2(CPUState* ctx, uint32_t insn, uint32_t value, uint32_t address);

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
