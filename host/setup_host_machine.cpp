// What the setup host executable supplies to the machine it links but never
// starts, linked into that program only.
//
// As a host: the names a game host defines (the hook table of compiled code,
// the run loop's jump buffer, the frame counter). The setup host carries no
// compiled BIOS or game, so the hook table is null, no run loop ever jumps to
// the buffer and the frame counter stays 0.
#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "runtime/core/timing/clock.h"
#include "runtime/core/diag/crash_report.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/game_host.h"
#include "runtime/core/interp/interp_links.h"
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

} // extern "C"
