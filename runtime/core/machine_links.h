// Names of the parts of the machine not built yet that the bus, the clock
// and the register dispatch call or read. Each owner will define its names
// and declare them in its own header; until then this header declares them
// with the types their owners give them, and the test support supplies
// stand-ins. Internal to the runtime: compiled code never includes it.
//
// Owners still to come, whose names move out of here as each lands: the
// overlay loader, the execution traces with the shadow comparison, and
// idle-loop skipping. Names whose owner exists are declared by that owner:
// the GPU (runtime/gpu/gpu_front.h), the DMA controller, the MDEC, the SPU
// and the CD-ROM drive (runtime/devices/devices.h), the controller and
// memory-card port (runtime/devices/sio.h), exception delivery
// (exceptions.h), the interpreter (interpreter.h), dirty-RAM dispatch
// (dirty_ram.h), the game host (game_host.h).
#pragma once

#include <cstdint>

extern "C" {


// ---- overlay loader ----
extern void (*g_overlay_flush_pending_cycles)(void);
extern uint32_t s_native_inprogress;
extern uint8_t s_lazy_miss_cache[262144];
int overlay_loader_active_write_check(uint32_t phys, uint32_t size);
// Makes every registered shard candidate fail its generation-sum fast path,
// so it is verified by CRC before its next call.
void overlay_candidates_invalidate_gensums(void);

// ---- execution traces and the game-start mark ----
extern uint8_t s_game_started;
extern int s_cycle_replay_active; // the shadow comparison's rewound clock runs
void parity_trace_note_write(uint32_t address, uint32_t length, uint32_t writer_pc);

// ---- idle-loop skipping ----
void psx_idle_detector_reset(void); // after a load: no loop, streak 0, anchored at the clock

} // extern "C"
