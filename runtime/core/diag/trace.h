// Execution traces and the game-start mark: the parity trace (a ring of guest
// thread switches and watched-word writes, for comparing two runs), the
// start and end of the load/store shadow that the shadow comparison records
// and replays through the bus, and the one-time actions taken the first time
// execution reaches the game's entry point. Nothing in the runtime arms the
// parity trace or names the entry point or a boot capture: the host (or a
// test) does so through the setters below; until then all three stay off.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

enum : uint32_t {
    kParityRingSize = 131072u,
    kParityWatchMax = 6u,
    kParityKindThreadSwitch = 3u,
    kParityKindTrigger = 6u,
    kBootCapturePathBytes = 768u,
};

// ---- parity trace ----
struct ParityTraceRecord {
    uint64_t seq;
    uint32_t frame;
    uint32_t kind;
    uint64_t cycle;
    uint32_t current_tcb;
    uint32_t pc;
    uint32_t r31;
    uint32_t r29;
    uint32_t watched_epc;
    uint32_t watched_state;
    uint32_t new_tcb;
    uint32_t watch_value[kParityWatchMax];
    uint32_t watch_pc[kParityWatchMax];
    uint64_t watch_cycle[kParityWatchMax];
    uint32_t watch_frame[kParityWatchMax];
    uint32_t watch_tcb[kParityWatchMax];
};

typedef uint32_t (*PsxParityReader)(CPUState* ctx, uint32_t address);
// Records a thread switch (or a caller's kind) while armed and not frozen.
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t r31, uint32_t r29, uint32_t new_tcb,
                         PsxParityReader reader, CPUState* ctx);
// The bus, on guest word and byte writes.
void parity_trace_note_write(uint32_t address, uint32_t length, uint32_t writer_pc);
// 1 while a write note can record something (armed, not frozen, a word
// watched): until then the bus's plain stores leave the note out.
extern uint8_t g_parity_note_live;
// A probe that logs every note (the tests' call log) points this at its
// switch, so that the plain stores leave no note out while it listens; by
// default it points at a switch that stays 0.
extern const bool* g_parity_note_probe;
// Arms the trace: follow watched_tcb (0 = any thread), freeze when trigger_tcb
// (0 = none) is switched in, watch up to six guest words. Clears the ring.
void parity_trace_arm(uint32_t watched_tcb, uint32_t trigger_tcb, const uint32_t* watch, uint32_t watch_count);
void parity_trace_disarm(void);
// Record number seq (its slot is seq modulo the ring size); null when no such
// record was written or it was overwritten since.
const ParityTraceRecord* parity_trace_get(uint64_t seq);
uint64_t parity_trace_count(void);
int parity_trace_frozen(void);
// The last write seen by watch slot i: writer pc, cycle, frame, TCB.
void parity_trace_watch_last(uint32_t i, uint32_t* pc, uint64_t* cycle, uint32_t* frame, uint32_t* tcb);

// ---- load/store shadow ----
extern int s_ls_shadow_owner;          // 0 none, 1 recording, 2 replaying
extern int s_ls_shadow_saw_exception;  // a guest exception was delivered while recording
// 1 when the mode was entered; refused while another owner holds the trace.
int ls_shadow_record_begin(void);
int ls_shadow_replay_begin(void);
void ls_shadow_record_end(void);
void ls_shadow_replay_end(void);
// Both modes off at once, the exception flag cleared (a run was abandoned).
void ls_shadow_abandon(void);

// ---- game-start mark ----
extern uint8_t s_game_started;
// Dirty-RAM dispatch, at every entry.
void fntrace_maybe_mark_game_started(CPUState* ctx, uint32_t pc);
// The game's entry address (any segment); 0 = none, and the mark never fires.
void fntrace_set_game_entry(uint32_t entry);
// Saves the whole machine to path at the mark (once); "" or null = none.
// 0 when the path does not fit.
int fntrace_set_boot_capture(const char* path, uint32_t bios_checksum);
// Back to power-on: not started, no entry, no boot capture, trace disarmed.
void fntrace_reset(void);

} // extern "C"
