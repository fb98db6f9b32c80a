// What the setup host executable supplies to the machine it links but never
// starts, linked into that program only.
//
// As a host: the names a game host defines (the hook table of compiled code,
// the run loop's jump buffer, the frame counter). The setup host carries no
// compiled BIOS or game, so the hook table is null, no run loop ever jumps to
// the buffer and the frame counter stays 0.
//
// As stand-ins: the machine's neighbours that are not built yet (widescreen,
// the mod runtime, the rollback engine and the netplay session), which the
// execution core, the devices and the state area call. Each is weak, so the
// real definition wins once its area lands, and each is marked with that
// area; each answers "nothing happened", because the setup host never runs
// guest code. Delete a stand-in when its area lands.
#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "runtime/core/clock.h"
#include "runtime/core/crash_report.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/game_host.h"
#include "runtime/core/interp_links.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/state_services.h"
#include "runtime/devices/cdrom_internal.h"
#include "runtime/devices/devices_internal.h"
#include "state/state_links.h"

extern "C" {

// ---- what a game host defines ----
PsxBiosHooks* psx_bios_active = nullptr;
jmp_buf g_scheduler_jmpbuf;
uint64_t s_frame_count = 0;

// ---- GPU: widescreen configuration and hooks ----
[[gnu::weak]] int ws_mode = 0;                     // stand-in: widescreen configuration
[[gnu::weak]] int ws_auto_cull_on_cfg = 0;         // stand-in: widescreen configuration
[[gnu::weak]] int ws_auto_backdrop_on_cfg = 0;     // stand-in: widescreen configuration
[[gnu::weak]] WsAngleSite ws_angle_sites[64];      // stand-in: widescreen configuration
[[gnu::weak]] int ws_angle_n = 0;                  // stand-in: widescreen configuration
[[gnu::weak]] uint32_t ws_signed_bound_addr[64];   // stand-in: widescreen configuration
[[gnu::weak]] uint32_t ws_signed_bound_expected[64]; // stand-in: widescreen configuration
[[gnu::weak]] int ws_signed_bound_count = 0;       // stand-in: widescreen configuration
[[gnu::weak]] uint32_t ws_cull_w_imms[8];          // stand-in: widescreen configuration
[[gnu::weak]] int ws_cull_w_n = 0;                 // stand-in: widescreen configuration
[[gnu::weak]] int ws_explicit_bias_n = 0;          // stand-in: widescreen configuration
[[gnu::weak]] int ws_explicit_slti_n = 0;          // stand-in: widescreen configuration
[[gnu::weak]] int ws_explicit_slti_lower_n = 0;    // stand-in: widescreen configuration
[[gnu::weak]] int ws_explicit_negsub_n = 0;        // stand-in: widescreen configuration
[[gnu::weak]] int ws_explicit_vxrange_n = 0;       // stand-in: widescreen configuration
[[gnu::weak]] int ws_explicit_depth_n = 0;         // stand-in: widescreen configuration
[[gnu::weak]] int ws_explicit_range_n = 0;         // stand-in: widescreen configuration
[[gnu::weak]] int ws_explicit_plane_nx_n = 0;      // stand-in: widescreen configuration
[[gnu::weak]] int ws_explicit_xclip_load_n = 0;    // stand-in: widescreen configuration
[[gnu::weak]] int ws_cull_keep_n = 0;              // stand-in: widescreen configuration
[[gnu::weak]] int ws_backdrop_site_n = 0;          // stand-in: widescreen configuration
[[gnu::weak]] int ws_aspect_cone_n = 0;            // stand-in: widescreen configuration

[[gnu::weak]] int gpu_ws_present_native_43(void) { return 0; }           // stand-in: widescreen
[[gnu::weak]] void gpu_ws_prepass_linked_list(uint32_t) {}                // stand-in: widescreen pre-pass
[[gnu::weak]] int psx_ws_x_margin(void) { return 0; }                     // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_activation_margin(void) { return 0; }            // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_angle_widen(int a) { return a; }                 // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_player_x_bound(int b) { return b; }              // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_depth_bound(int b) { return b; }                 // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_plane_nx(int v) { return v; }                    // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_xclip_bound(int b) { return b; }                 // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_backdrop_x(int x) { return x; }                  // stand-in: widescreen hooks
[[gnu::weak]] void psx_ws_sprite_tag(CPUState*) {}                         // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_backdrop_value(int value, int, int) { return value; } // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_cull_keep_result(int plain, int) { return plain; } // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_aspect_cone_result(int, int plain, int, int, int, int) { return plain; } // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_cull_slti(int v, int imm) { return v < imm; }    // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_cull_slti_lower(int v, int imm) { return v < static_cast<int16_t>(imm); } // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_cull_sltiu(int v, int imm) // stand-in: widescreen hooks
{
    return static_cast<uint32_t>(static_cast<int16_t>(v)) < static_cast<uint32_t>(imm);
}
[[gnu::weak]] int psx_ws_cull_vxrange(int v, int imm) // stand-in: widescreen hooks
{
    return static_cast<uint16_t>(v) < static_cast<uint32_t>(static_cast<int16_t>(imm));
}
[[gnu::weak]] int psx_ws_cull_bltz(int v) { return v < 0; }                            // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_cull_keep_site(uint32_t, uint32_t, int, int*) { return 0; }   // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_aspect_cone_site(CPUState*, uint32_t, uint32_t, int, int*) { return 0; } // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_is_cull_bias_site(uint32_t) { return 0; }        // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_is_cull_slti_site(uint32_t) { return 0; }        // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_is_cull_slti_lower_site(uint32_t) { return 0; }  // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_is_cull_negsub_site(uint32_t) { return 0; }      // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_is_cull_vxrange_site(uint32_t) { return 0; }     // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_is_cull_depth_site(uint32_t) { return 0; }       // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_is_cull_range_site(uint32_t) { return 0; }       // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_is_cull_plane_nx_site(uint32_t) { return 0; }    // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_is_cull_xclip_load_site(uint32_t) { return 0; }  // stand-in: widescreen hooks
[[gnu::weak]] int psx_ws_is_backdrop_site(uint32_t) { return 0; }         // stand-in: widescreen hooks
[[gnu::weak]] int ws_cull_site(uint32_t) { return 0; }                    // stand-in: widescreen hooks
[[gnu::weak]] int ws_cull_bltz_site(uint32_t) { return 0; }               // stand-in: widescreen hooks
[[gnu::weak]] int ws_backdrop_site_step(CPUState*, uint32_t, uint32_t) { return 0; } // stand-in: backdrop sites

// ---- mods ----
[[gnu::weak]] int psx_mod_option_value(const char*, const char*, const char*, char*, uint32_t) { return 0; } // stand-in: mod runtime
[[gnu::weak]] int mod_runtime_patch_disc_sector(uint32_t, int, uint8_t*, uint32_t) { return 0; } // stand-in: mod runtime

// ---- state: the rollback engine and the netplay session pump ----
[[gnu::weak]] void psx_netplay_rb_poll(CPUState*, uint32_t) {}  // stand-in: rollback engine
[[gnu::weak]] void psx_netplay_rb_flush_resume(void) {}         // stand-in: rollback engine
[[gnu::weak]] void psx_netplay_pump(void) {}                    // stand-in: netplay session
[[gnu::weak]] int psx_netplay_session_live(void) { return 0; }  // stand-in: netplay session
[[gnu::weak]] int psx_netplay_rollback_enabled(void) { return 0; } // stand-in: netplay session
[[gnu::weak]] int psx_rollback_resimulating(void) { return 0; } // stand-in: rollback engine
[[gnu::weak]] uint32_t psx_netplay_sim_tick(void) { return 0; }  // stand-in: netplay session
[[gnu::weak]] int s_cd_bisect_enabled = 0;                       // stand-in: rollback engine (CD bisect)
[[gnu::weak]] uint32_t s_cd_bisect_lo = 150;                     // stand-in: rollback engine (CD bisect)
[[gnu::weak]] uint32_t s_cd_bisect_hi = 250;                     // stand-in: rollback engine (CD bisect)
[[gnu::weak]] uint32_t s_cd_bisect_arm_until = 0;                // stand-in: rollback engine (CD bisect)
[[gnu::weak]] void np_cd_bisect_init(void) {}                    // stand-in: rollback engine (CD bisect)

} // extern "C"
