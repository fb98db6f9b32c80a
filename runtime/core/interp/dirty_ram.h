// Dispatch of guest code that has no valid static compiled form, and of the
// jumps compiled code cannot resolve. Dirty-RAM dispatch takes a guest
// address in RAM (code loaded or rewritten at run time, the overlay region,
// code below the static text image), offers it to the overlay loader first and
// otherwise interprets until control reaches compiled code, the caller's
// return address or a limit, checking for interrupts where compiled code
// would. Precise block slicing replays a compiled block instruction by
// instruction when a device event falls inside it. Unknown dispatch targets
// follow the few trampoline shapes compiled code cannot see through, or stop
// the run with a report. The statistics, counters and probe rings here are
// written for the crash report and debuggers; nothing in the runtime reads
// them back. There is no debug server: its hooks do nothing.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/core/cpu_state.h"
#include "runtime/core/diag/crash_report.h"

extern "C" {

enum : uint32_t {
    kDirtyPcTableSize = 0x40000u,
    kDirtyPcTableProbes = 128u,
    kDirtyInsnGuard = 1000000u,    // instructions one dispatch runs before it yields
    kDirtyPumpGap = 4095u,         // more instructions than this without a check: pump
    kDirtySiteHistory = 32u,
    kXprobeSummaries = 512u,
    kXprobeDetails = 16384u,
    kXprobeWatchMax = 32u,
    kSliceStepLimit = 200000u,
    kUnknownRingSize = 65536u,
    kUnknownUniqueSize = 1024u,
};

// Exit reasons of a slice (g_slice_exit_reason).
enum : uint32_t {
    kSliceExitNone = 0,
    kSliceExitLeft = 1, // left normally or an interrupt was taken
    kSliceExitRefused = 2,
    kSliceExitBail = 3,
    kSliceExitStepLimit = 4,
};

// ---- dirty-RAM dispatch: state ----
extern int g_psx_dispatch_depth;   // kept by the compiled program; guarded here
extern int g_dirty_interp_active;  // 1 inside a dispatch or a slice
extern uint32_t g_cosim_dirty_pump_site; // which site runs the interrupt check (0: none)
extern uint32_t g_dirty_interp_chain_target; // where the previous dispatch left off
// One bit per RAM word (word phys >> 7, bit (phys >> 2) & 31): every entry
// address dispatched. Overlay capture reads it.
extern uint32_t g_dirty_ram_dispatch_pc_bitmap[16384];

struct DirtyPcStat {
    uint32_t phys; // 0 = free
    uint64_t dispatches;
    uint64_t insns;
    uint64_t unchained; // entries that did not come by chaining
};
extern DirtyPcStat g_dirty_ram_pc_table[kDirtyPcTableSize];

// ---- dirty-RAM dispatch: counters ----
extern uint64_t g_dirty_ram_blocks_run;
extern uint64_t g_dirty_window_dispatches;
extern uint64_t g_dirty_ram_native_handoffs;
extern uint64_t g_dirty_ram_guard_yields;
extern uint64_t g_dirty_ram_unsupported_midblock;
extern uint64_t g_sentinel_reach_dirty;
extern uint64_t g_sentinel_reach_traps;
extern uint32_t g_sentinel_reach_async;
extern uint64_t g_pczero_count;
extern uint64_t g_dirty_pump_count;
extern uint64_t g_dirty_pump_max_gap_insns;
extern uint64_t s_last_dirty_irq_pump_insns; // g_dirty_ram_insns_run at the last check
extern uint32_t s_interp_entry_poll;
// The last refusal after the first instruction, or the instruction guard.
extern uint32_t g_dirty_ram_last_unsupported_entry;
extern uint32_t g_dirty_ram_last_unsupported_entry_ra;
extern uint32_t g_dirty_ram_last_unsupported_entry_sp;
extern uint32_t g_dirty_ram_last_unsupported_insns;
extern uint32_t g_dirty_ram_last_unsupported_pc;
extern uint32_t g_dirty_ram_last_unsupported_insn;
extern const char* g_dirty_ram_last_unsupported_reason; // null: none
extern const char kDirtyGuardReason[];                   // "instruction guard"
// The first dispatch that ended with a zero pc field.
extern uint8_t g_pczero_latched;
extern uint32_t g_pczero_addr;
extern uint32_t g_pczero_ra;
extern uint32_t g_pczero_in_exc;
extern uint32_t g_pczero_async_rfe;
extern uint32_t g_pczero_dirty_safe;
// The latest dirty-block record (nothing in this runtime logs one).
extern uint64_t g_dirty_ram_block_log_seq;
extern DirtyBlockLogEntry g_dirty_ram_block_log;

// Instruction freeze probe: the entry address to count (0 = off) and the
// count at which the instruction log freezes.
extern uint32_t g_insn_freeze_addr;
extern uint32_t g_insn_freeze_nth;
extern uint32_t g_insn_freeze_count;
extern uint8_t g_insn_log_frozen;

// Kernel-body blessing: bodies the compiled BIOS may run while their code is
// intact; an admitted entry inside [s_kb_lo, s_kb_lo + s_kb_span) withdraws them.
extern int kbless_enabled;
extern uint32_t s_kb_lo;
extern uint32_t s_kb_span;
extern uint8_t kbless_state[4096];
extern uint64_t kbless_invalidations;

// Dispatches per emulated frame at one fixed guest entry address.
struct DirtySiteFrame {
    uint32_t frame;
    uint32_t count;
    uint64_t cycle;
};
struct DirtySiteCounter {
    DirtySiteFrame history[kDirtySiteHistory];
    uint64_t history_seq;
    uint32_t cur_count;
    uint32_t cur_frame; // 0xFFFFFFFF: no frame seen yet
    uint32_t max_per_frame;
};
extern DirtySiteCounter g_site_dd264;      // 0x80046264
extern DirtySiteCounter g_site_dd954;      // 0x8001A954
extern DirtySiteCounter g_site_reentry954; // interpreter re-entries at 0x8001A954

// ---- dirty-RAM dispatch: entry points ----

// 1: handled, the pc field holds where the caller continues (compiled code,
// the return address, an interrupt's redirect; 0 only in the failures
// g_pczero_count counts). 0: not handled (clean code that must not be
// interpreted, an undecodable or misaligned entry, a refusal at the first
// instruction); no guest instruction ran.
int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t return_pc);
// Whether a word looks like an instruction the recompiled program could hold.
int dirty_ram_word_looks_decodable(uint32_t word);
// Marks the pages of the word at RAM offset phys dirty, advances the code
// generation and withdraws the blessed kernel bodies the word overlaps.
void dirty_ram_mark_written_word(uint32_t phys);
// After a state load: the next pump is counted from now.
void dirty_ram_dispatch_pump_reanchor(void);

// A site counter as one report member line ("  \"name\": {...},\n").
int site_json(char* buf, int size, const char* name, const DirtySiteCounter* counter);

// Hooks of a debug server this runtime does not have.
void debug_server_poll(void);
void debug_server_trace_ram_read_watch(uint32_t ram_offset, uint32_t value);
// The latest dirty-block record as a JSON array ("[]" when none).
void debug_server_freeze_dump_dirty_block_json(FILE* stream, int limit);

// ---- boundary probe of calls from shards into the compiled program ----
struct XprobeSummary {
    uint32_t frame;
    uint32_t crossings;
    uint32_t crossings_a954;
    int32_t max_depth;
    uint32_t host_stack;
    uint64_t cycles;
};
struct XprobeDetail {
    uint32_t frame;
    uint64_t cycle;
    uint32_t return_pc;
    uint32_t target;
    uint32_t value; // r4 before the call, r2 after it
    uint32_t sp;
    uint32_t ra;
    uint32_t host_stack;
    uint32_t i_stat;
    uint32_t i_mask;
    uint16_t depth;
    uint8_t op;
    uint8_t site;
};
static_assert(sizeof(XprobeSummary) == 32, "summaries are 32 bytes");
static_assert(sizeof(XprobeDetail) == 56, "details are 56 bytes");
extern XprobeSummary g_xsum[kXprobeSummaries];
extern uint64_t g_xsum_seq;
extern XprobeDetail g_xdet[kXprobeDetails];
extern uint64_t g_xdet_seq;

// Whether address & 0x1FFFFFFF is in PSX_XPROBE_WATCH (read once).
int g_xprobe_watch(uint32_t address);
// phase 0 before, 1 after a call from a shard into the compiled program.
void dirty_ram_xprobe_call_note(CPUState* ctx, uint32_t target, uint32_t return_pc, int phase);
// The probe state as one JSON object; returns its length.
int dirty_ram_xprobe_json(char* buf, int size);
// Forgets every probe record, the frame being counted and a trip.
void dirty_ram_xprobe_reset(void);

// ---- precise block slicing (slot 28 of the runtime services table) ----
// -1 until decided: the host sets it at start-up, else the slicer reads
// PSX_PRECISE_SLICE ("1...": on) at its first call.
extern int g_psx_precise_slice;
extern int g_precise_mode; // 1 while a slice runs: calls are interpreted
extern uint64_t g_slice_fired;
extern uint64_t g_slice_irq_taken;
extern uint32_t g_slice_entry_deliverable;
extern uint32_t g_slice_last_block;
extern uint32_t g_slice_last_first_pc;
extern uint32_t g_slice_last_first_insn;
extern uint32_t g_slice_last_committed;
extern uint32_t g_slice_last_istat;
extern uint32_t g_slice_last_imask;
extern uint32_t g_slice_last_sr;
extern uint32_t g_slice_exit_pc;
extern uint32_t g_slice_exit_reason;
extern uint32_t g_slice_exit_iter;
extern uint32_t g_slice_exit_dispatchable;
extern uint32_t g_slice_exit_dirty;
extern uint32_t g_slice_exit_in_text;
extern uint32_t g_slice_exit_want;

// 0: not sliced, run the compiled block. 1: sliced, continue at the pc field.
// budget is the block's cycle cost; force slices regardless of timing.
int psx_slice_block_impl(CPUState* ctx, uint32_t block_pc, uint32_t budget, int force);

// ---- unknown dispatch targets (slot 6 of the runtime services table) ----
struct UnknownUnique {
    uint32_t phys; // 0 = free
    uint64_t count;
};
extern CrashTraceUnknownRecord s_unknown_ring[kUnknownRingSize];
extern uint64_t s_unknown_seq;
extern UnknownUnique s_unknown_unique[kUnknownUniqueSize];
extern uint32_t s_unknown_unique_count;

// Sets the pc field to where the jump continues, or 0 when nothing can run
// there. May not return: a misaligned target or (by default) an unresolved
// one stops the run; the exception sentinel inside a handler leaves it.
void psx_unknown_dispatch(CPUState* ctx, uint32_t target, uint32_t physical);
void psx_unknown_dispatch_record(uint32_t target, uint32_t physical, uint32_t r31, uint32_t r4, uint32_t r5);
void crash_trace_unknown_get(CrashTraceUnknownRecord* out, uint64_t index);

// ---- switches ----
// Each area reads its environment switches once; these forget the cached
// values so the next use reads them again (tests, and a host that sets the
// environment after a first run).
void dirty_ram_switches_reset(void);
void psx_slice_switches_reset(void);
void psx_unknown_dispatch_switches_reset(void);

} // extern "C"
