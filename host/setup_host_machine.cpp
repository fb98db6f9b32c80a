// What the setup host executable supplies to the machine it links but never
// starts, linked into that program only.
//
// As a host: the names a game host defines (the hook table of compiled code,
// the run loop's jump buffer, the frame counter). The setup host carries no
// compiled BIOS or game, so the hook table is null, no run loop ever jumps to
// the buffer and the frame counter stays 0.
//
// As stand-ins: the machine's neighbour that is not built yet (the netplay
// session), which the execution core, the devices and the state area call.
// Each is weak, so the real definition wins once its area lands, and each is
// marked with that area; each answers "nothing happened", because the setup
// host never runs guest code. Delete a stand-in when its area lands.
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

// ---- state: the netplay session pump ----
[[gnu::weak]] void psx_netplay_pump(void) {}                    // stand-in: netplay session
[[gnu::weak]] int psx_netplay_session_live(void) { return 0; }  // stand-in: netplay session
[[gnu::weak]] int psx_netplay_rollback_enabled(void) { return 0; } // stand-in: netplay session
[[gnu::weak]] uint32_t psx_netplay_sim_tick(void) { return 0; }  // stand-in: netplay session
[[gnu::weak]] int s_cd_bisect_enabled = 0;                       // stand-in: rollback engine (CD bisect)
[[gnu::weak]] uint32_t s_cd_bisect_lo = 150;                     // stand-in: rollback engine (CD bisect)
[[gnu::weak]] uint32_t s_cd_bisect_hi = 250;                     // stand-in: rollback engine (CD bisect)
[[gnu::weak]] uint32_t s_cd_bisect_arm_until = 0;                // stand-in: rollback engine (CD bisect)
[[gnu::weak]] void np_cd_bisect_init(void) {}                    // stand-in: rollback engine (CD bisect)

} // extern "C"
