// Link-time stand-ins for runtime entry points that are not written yet.
// Each one is named as a stand-in and is deleted when the real code lands;
// nothing here counts as done. Keep one section per area.
//
// The stand-ins log their calls into g_stub (pending_stubs.h) and answer
// with its values, so that tests of the bus, the clock and the register
// dispatch can observe ordering without the real devices.

#include "tests/support/pending_stubs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/core/clock.h"
#include "runtime/core/crash_report.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interp_links.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/state_services.h"
#include "runtime/core/timers.h"
#include "runtime/devices/cdrom_internal.h"
#include "runtime/devices/sio.h"
#include "state/state_links.h"

StubControls g_stub;

void stub_reset()
{
    g_stub = StubControls{};
    s_cd_bisect_enabled = 0;
    s_cd_bisect_lo = 150;
    s_cd_bisect_hi = 250;
    s_cd_bisect_arm_until = 0;
}

std::vector<std::string> stub_call_names(const std::vector<std::string>& only)
{
    std::vector<std::string> out;
    for (const StubCall& c : g_stub.calls) {
        if (only.empty() || std::find(only.begin(), only.end(), c.what) != only.end()) out.push_back(c.what);
    }
    return out;
}

int stub_count(const std::string& what)
{
    return static_cast<int>(std::count_if(g_stub.calls.begin(), g_stub.calls.end(),
                                          [&](const StubCall& c) { return c.what == what; }));
}

static void stub_log(const char* what, uint32_t arg0 = 0, uint32_t arg1 = 0)
{
    if (!g_stub.log_enabled) return;
    g_stub.calls.push_back(
        StubCall{what, arg0, arg1, psx_cycle_count, cycles_since_vblank, timers[0].counter, sio_trace_seq});
}

void stub_note(const char* what, uint32_t arg0, uint32_t arg1)
{
    stub_log(what, arg0, arg1);
}

extern "C" {

// ---- runtime/core ----
// Stand-ins for what the interpreter and the shard services table call of
// widescreen (the interpreter itself is real). Each answers "nothing
// happened" or the plain result.
int ws_mode = 0;                   // stand-in: widescreen configuration
int ws_auto_cull_on_cfg = 0;       // stand-in: widescreen configuration
int ws_auto_backdrop_on_cfg = 0;   // stand-in: widescreen configuration
WsAngleSite ws_angle_sites[64];    // stand-in: widescreen configuration
int ws_angle_n = 0;                // stand-in: widescreen configuration
uint32_t ws_signed_bound_addr[64]; // stand-in: widescreen configuration
uint32_t ws_signed_bound_expected[64]; // stand-in: widescreen configuration
int ws_signed_bound_count = 0;     // stand-in: widescreen configuration
uint32_t ws_cull_w_imms[8];        // stand-in: widescreen configuration
int ws_cull_w_n = 0;               // stand-in: widescreen configuration
int ws_explicit_bias_n = 0;        // stand-in: widescreen configuration
int ws_explicit_slti_n = 0;        // stand-in: widescreen configuration
int ws_explicit_slti_lower_n = 0;  // stand-in: widescreen configuration
int ws_explicit_negsub_n = 0;      // stand-in: widescreen configuration
int ws_explicit_vxrange_n = 0;     // stand-in: widescreen configuration
int ws_explicit_depth_n = 0;       // stand-in: widescreen configuration
int ws_explicit_range_n = 0;       // stand-in: widescreen configuration
int ws_explicit_plane_nx_n = 0;    // stand-in: widescreen configuration
int ws_explicit_xclip_load_n = 0;  // stand-in: widescreen configuration
int ws_cull_keep_n = 0;            // stand-in: widescreen configuration
int ws_backdrop_site_n = 0;        // stand-in: widescreen configuration
int ws_aspect_cone_n = 0;          // stand-in: widescreen configuration

int gpu_ws_present_native_43(void) { return g_stub.present_native_43; } // stand-in: widescreen
int psx_ws_x_margin(void) { return 0; }                          // stand-in: widescreen hooks
int psx_ws_activation_margin(void) { return 0; }                 // stand-in: widescreen hooks
int psx_ws_angle_widen(int a) { return a; }                      // stand-in: widescreen hooks
int psx_ws_player_x_bound(int b) { return b; }                   // stand-in: widescreen hooks
int psx_ws_depth_bound(int b) { return b; }                      // stand-in: widescreen hooks
int psx_ws_plane_nx(int v) { return v; }                         // stand-in: widescreen hooks
int psx_ws_xclip_bound(int b) { return b; }                      // stand-in: widescreen hooks
int psx_ws_backdrop_x(int x) { return x; }                       // stand-in: widescreen hooks
void psx_ws_sprite_tag(CPUState*) {}                             // stand-in: widescreen hooks
int psx_ws_backdrop_value(int value, int, int) { return value; } // stand-in: widescreen hooks
int psx_ws_cull_keep_result(int plain, int) { return plain; }    // stand-in: widescreen hooks
int psx_ws_aspect_cone_result(int, int plain, int, int, int, int) { return plain; } // stand-in: widescreen hooks
int psx_ws_cull_slti(int v, int imm) { return v < imm; }         // stand-in: widescreen hooks
int psx_ws_cull_slti_lower(int v, int imm) { return v < (int16_t)imm; } // stand-in: widescreen hooks
int psx_ws_cull_sltiu(int v, int imm) { return (uint32_t)(int16_t)v < (uint32_t)imm; } // stand-in
int psx_ws_cull_vxrange(int v, int imm) { return (uint16_t)v < (uint32_t)(int16_t)imm; } // stand-in
int psx_ws_cull_bltz(int v) { return v < 0; }                    // stand-in: widescreen hooks
int psx_ws_cull_keep_site(uint32_t, uint32_t, int, int*) { return 0; } // stand-in: widescreen hooks
int psx_ws_aspect_cone_site(CPUState*, uint32_t, uint32_t, int, int*) { return 0; } // stand-in
int psx_ws_is_cull_bias_site(uint32_t) { return 0; }             // stand-in: widescreen hooks
int psx_ws_is_cull_slti_site(uint32_t) { return 0; }             // stand-in: widescreen hooks
int psx_ws_is_cull_slti_lower_site(uint32_t) { return 0; }       // stand-in: widescreen hooks
int psx_ws_is_cull_negsub_site(uint32_t) { return 0; }           // stand-in: widescreen hooks
int psx_ws_is_cull_vxrange_site(uint32_t) { return 0; }          // stand-in: widescreen hooks
int psx_ws_is_cull_depth_site(uint32_t) { return 0; }            // stand-in: widescreen hooks
int psx_ws_is_cull_range_site(uint32_t) { return 0; }            // stand-in: widescreen hooks
int psx_ws_is_cull_plane_nx_site(uint32_t) { return 0; }         // stand-in: widescreen hooks
int psx_ws_is_cull_xclip_load_site(uint32_t) { return 0; }       // stand-in: widescreen hooks
int psx_ws_is_backdrop_site(uint32_t) { return 0; }              // stand-in: widescreen hooks
int ws_cull_site(uint32_t) { return 0; }                         // stand-in: widescreen hooks
int ws_cull_bltz_site(uint32_t) { return 0; }                    // stand-in: widescreen hooks
int ws_backdrop_site_step(CPUState*, uint32_t, uint32_t) { return 0; } // stand-in: backdrop sites

// ---- runtime/gpu ----

void gpu_ws_prepass_linked_list(uint32_t list_address) // stand-in: widescreen display-list pre-pass
{
    stub_log("gpu_ws_prepass_linked_list", list_address);
}


// ---- mod runtime ----

// Records every sector the CD-ROM drive hands over and lets a test patch it.
int mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t size) // stand-in: mod runtime
{
    g_stub.disc_patches.push_back(StubDiscPatch{lba, raw, size});
    if (g_stub.disc_patch && buffer && size) g_stub.disc_patch(lba, raw, buffer, size);
    return 0;
}

int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* buffer,
                         uint32_t size) // stand-in: mod runtime
{
    const std::string key = std::string(package_id) + "/" + feature_id + "/" + option_id;
    const auto it = g_stub.mod_options.find(key);
    if (it == g_stub.mod_options.end() || it->second.empty() || it->second.size() >= size) return 0;
    std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    return 1;
}

// ---- what the host's frontend callbacks call ----

void mod_runtime_on_savestate_loaded(void) { stub_log("mod_runtime_on_savestate_loaded"); } // stand-in: mod runtime
void psx_netplay_on_rb_snap_loaded(void) { stub_log("psx_netplay_on_rb_snap_loaded"); }     // stand-in: netplay session

// ---- state (the rollback engine and the netplay session pump) ----

void psx_netplay_rb_poll(CPUState*, uint32_t pc) // stand-in
{
    stub_log("psx_netplay_rb_poll", pc);
}

void psx_netplay_rb_flush_resume(void) // stand-in
{
    stub_log("psx_netplay_rb_flush_resume");
}

void psx_netplay_pump(void) // stand-in
{
    ++g_stub.netplay_pumps;
    stub_log("psx_netplay_pump");
}

int psx_netplay_session_live(void) // stand-in
{
    return g_stub.netplay_live;
}

int psx_netplay_rollback_enabled(void) // stand-in
{
    return g_stub.netplay_rollback;
}

uint32_t psx_netplay_sim_tick(void) // stand-in
{
    return g_stub.netplay_sim_tick;
}

// The CD bisect switches: tests set them directly.
int s_cd_bisect_enabled = 0;          // stand-in: rollback engine
uint32_t s_cd_bisect_lo = 150;        // stand-in: rollback engine
uint32_t s_cd_bisect_hi = 250;        // stand-in: rollback engine
uint32_t s_cd_bisect_arm_until = 0;   // stand-in: rollback engine
void np_cd_bisect_init(void) {}       // stand-in: rollback engine (switches left as set)

int psx_rollback_resimulating(void) // stand-in
{
    return 0;
}

} // extern "C"
