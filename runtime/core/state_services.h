// What the machine uses of the state and rollback subsystem: the polls run at
// interrupt check points, the netplay pump of the device service step, and
// the few facts of the live netplay session and rollback episode that the
// machine reads. The state subsystem implements all of it; the machine never
// looks inside its records, it asks through the functions below.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Polls, in the order a check point runs them (pc: where the CPU resumes).
// A state load inside any of them resumes through the scheduler's long jump
// and does not return.
void savestate_poll(CPUState* ctx, uint32_t pc);
void psx_netplay_rb_poll(CPUState* ctx, uint32_t pc); // only while rollback is live
void psx_netplay_rb_flush_resume(void);
void psx_selfcheck_poll(CPUState* ctx, uint32_t pc);
void psx_rewind_poll(CPUState* ctx, uint32_t pc);

// One tick of the netplay session; nothing without a live session.
void psx_netplay_pump(void);

// The netplay session record `g_np`: live means its session pointer is set and
// its active flag is nonzero. The rollback flag and the simulation tick are
// only meaningful while live.
int psx_netplay_session_live(void);
int psx_netplay_rollback_enabled(void);
uint32_t psx_netplay_sim_tick(void);

// The rollback episode behind `g_rb`: nonzero while it re-simulates (states
// 2-4); no shard may be loaded then.
int psx_rollback_resimulating(void);

// The determinism self-check's phase `s_phase` (0 = idle).
int psx_selfcheck_phase(void);

// Runs the polls with resume address pc, in their fixed order.
void psx_state_polls_run(CPUState* ctx, uint32_t pc);

// The whole machine as a state image file, written under a temporary name
// and renamed into place (the game-start mark's boot capture). Nonzero on
// success; a failed save leaves no file behind.
int boot_state_save(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const char* path);

} // extern "C"
