// Probes in place of the state subsystem for the runtime's own tests: the
// check point's polls and the netplay pump log their calls into the
// stand-ins' log (pending_stubs.h) so a test of the execution core sees which
// polls ran, in which order and with which resume address, without a real
// save or load behind them. The self-check is idle, no rollback episode
// re-simulates and no good resume pc is known; whether a netplay session is
// live, in rollback mode and at which tick is what g_stub says, and the CD
// bisect switches are what a test sets. Programs that test the state
// subsystem link the real one (corvalith_state) instead.
#include <cstdint>
#include <cstdio>

#include "runtime/core/state_services.h"
#include "runtime/devices/cdrom_internal.h"
#include "tests/support/pending_stubs.h"

extern "C" {

uint32_t g_last_good_bb_pc = 0;

void savestate_poll(CPUState*, uint32_t pc) { stub_note("savestate_poll", pc); }
void psx_netplay_rb_poll(CPUState*, uint32_t pc) { stub_note("psx_netplay_rb_poll", pc); }
void psx_netplay_rb_flush_resume(void) { stub_note("psx_netplay_rb_flush_resume"); }
void psx_selfcheck_poll(CPUState*, uint32_t pc) { stub_note("psx_selfcheck_poll", pc); }
void psx_rewind_poll(CPUState*, uint32_t pc) { stub_note("psx_rewind_poll", pc); }
int psx_selfcheck_phase(void) { return 0; }
int psx_rollback_resimulating(void) { return 0; }

void psx_netplay_pump(void)
{
    ++g_stub.netplay_pumps;
    stub_note("psx_netplay_pump");
}
int psx_netplay_session_live(void) { return g_stub.netplay_live; }
int psx_netplay_rollback_enabled(void) { return g_stub.netplay_rollback; }
uint32_t psx_netplay_sim_tick(void) { return g_stub.netplay_sim_tick; }

int s_cd_bisect_enabled = 0;
uint32_t s_cd_bisect_lo = 150;
uint32_t s_cd_bisect_hi = 250;
uint32_t s_cd_bisect_arm_until = 0;
void np_cd_bisect_init(void) {} // the switches stay as the test set them

// The boot capture writes a file a test can look for: the probe writes the
// entry pc as its only content.
int boot_state_save(const CPUState*, uint32_t, uint32_t entry_pc, const char* path)
{
    stub_note("boot_state_save", entry_pc);
    FILE* f = std::fopen(path, "wb");
    if (!f) return 0;
    const bool ok = std::fwrite(&entry_pc, sizeof entry_pc, 1, f) == 1;
    return std::fclose(f) == 0 && ok;
}

} // extern "C"
