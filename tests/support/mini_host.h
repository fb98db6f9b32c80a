// The test-only mini game host: what the product's game host owns and the
// runtime only borrows. It owns one CPUState, registers its CAUSE and SR words
// with the runtime, supplies the six access callbacks over the bus, fills the
// PsxBiosHooks table behind psx_bios_active with slots that run scripted C++
// (the interpreter takes their place later), and runs a loop that owns
// g_scheduler_jmpbuf. Tests call mini_host_reset() first.
//
// Long jumps to the run loop skip the frames of the step function: keep
// objects with destructors out of those frames.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/core/cpu_state.h"

// The host's context record.
extern CPUState g_mini_cpu;

// Puts the machine parts the core owns back to power-on (RAM, scratchpad,
// BIOS image, clock, interrupt registers, dirty marks, stand-in log), with the
// DMA controller, MDEC, SPU and CD-ROM drive, the controller port with its
// pads, both card slots empty with the card files written the default way,
// and the context to zero with its callbacks installed and registered. The
// drive's disc (iso_handle) and speed settings are the test's to set.
void mini_host_reset();

// Scripts behind the hook table's run and call slots (empty = the slot does
// nothing). The call slot leaves pc 0, a normal return, unless the script
// sets it. Counters of how often each slot ran.
extern std::function<void(CPUState*, uint32_t pc)> g_mini_run_script;
extern std::function<void(CPUState*, uint32_t target, uint32_t return_pc)> g_mini_call_script;
extern int g_mini_run_calls;
extern int g_mini_call_calls;

// Removes (or restores) the hook table, as a host without compiled BIOS would.
void mini_host_set_hooks_installed(bool installed);

// The game host's side of the controller port: a pad plugged into port 0 or
// 1 with these buttons (active low), and a card inserted into a slot from a
// raw 131,072-byte image, with the path of its file ("" for none).
void mini_host_plug_pad(int port, uint16_t buttons = 0xFFFF);
void mini_host_insert_card(int port, const uint8_t* image, const char* path = "");

// The run loop: calls step(arg) until it returns 0 or max_steps steps ran.
// A longjmp(g_scheduler_jmpbuf, v) from anywhere below lands here; the loop
// unwinds the shard-call bookkeeping (as a game host must) and goes on with
// the next step. Returns the number of such resumes.
int mini_host_run_loop(int (*step)(void* arg), void* arg, int max_steps);
