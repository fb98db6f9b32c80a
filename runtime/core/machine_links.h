// Names of the rest of the machine that the bus, the clock and the register
// dispatch call or read: the devices (serial port and cards, CD-ROM, DMA,
// root counters, GPU, MDEC, SPU) and the execution-core mechanisms that sit
// beside the bus (exception delivery, the interpreter's execution bitmaps,
// the overlay loader, the execution traces). Each owner defines its names; this
// header only declares them with the types their owners give them, so the core
// compiles against one list. Internal to the runtime: compiled code never
// includes it.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/timers.h"
#include "runtime/devices/devices.h" // DMA, MDEC, SPU

extern "C" {

// ---- serial port, controllers and memory cards ----
uint32_t sio_read(uint32_t address);
void sio_write(uint32_t address, uint32_t value);
void sio_tick(int cycles);
void sio_pace_walk(int cycles);
int sio_card_should_hold_imask_bit7(void);
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
// Nonzero while a memory-card transfer is in flight: the card protocol state
// or the saved command of either card slot is not idle.
int mc_transfer_in_flight(void);
extern int sio_irq_pending;
extern int sio_irq_countdown;
extern int g_sio_timing_active;
extern int sio_pending_ack;
extern int sio_ack_remaining;
extern int sio_shift_active;
extern int sio_shift_remaining;
extern uint32_t sio_trace_seq; // advances with every serial-port byte

// ---- CD-ROM drive ----
uint8_t cdrom_read(uint32_t address);
void cdrom_write(uint32_t address, uint8_t value);
void cdrom_advance(uint32_t cycles);
uint32_t cdrom_cycles_to_irq(uint32_t mask);

// ---- GPU ----
uint32_t gpu_read_gpuread(void);
uint32_t gpu_read_gpustat(void);
void gpu_write_gp0(uint32_t word);
void gpu_write_gp1(uint32_t word);
void gpu_vblank_tick(void);
extern uint32_t gp0_next_source_addr;

// ---- exception delivery ----
extern uint8_t in_exception; // 1 while a delivered handler runs
extern int g_ls_suppress_record;

// ---- interpreter and dirty-RAM dispatch ----
extern int g_dirty_interp_active;
extern uint32_t g_dirty_ram_exec_pc_bitmap[16384];
extern uint32_t g_dirty_ram_exec_page_bitmap[16];
extern uint32_t g_dirty_ram_dispatch_pc_bitmap[16384];
// Kernel-body blessing: stores into a blessed body's range withdraw it.
extern int kbless_enabled;
extern uint32_t s_kb_lo;
extern uint32_t s_kb_span;
extern uint8_t kbless_state[4096];
extern uint64_t kbless_invalidations;
void debug_server_trace_ram_read_watch(uint32_t ram_offset, uint32_t value);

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
extern int g_ls_replay_active;
extern int s_cycle_replay_active;
void parity_trace_note_write(uint32_t address, uint32_t length, uint32_t writer_pc);

// ---- game host ----
extern uint64_t s_frame_count; // video frames, advanced by the game host; records keep the low 32 bits

} // extern "C"

extern "C" {

// ---- state that a load resets along with the clock ----
void psx_idle_detector_reset(void);          // idle-loop skipping: no loop, streak 0, anchored at the clock
void psx_interp_pending_load_clear(void);    // the interpreter's emulated load delay
void dirty_ram_dispatch_pump_reanchor(void); // dirty-RAM dispatch's poll cadence

} // extern "C"
