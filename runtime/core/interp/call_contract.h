// The native call contract between interpreted guest code and compiled code.
// When the interpreter's JAL or JALR runs its callee as compiled code, the
// callee comes back like a host function, so the caller checks that the guest
// really returned to the instruction after the call with the stack where it
// was. A broken contract sets the bail flag that every frame up the chain
// tests until the frame whose return address and stack match clears it; the
// ledger counts broken pairs for debuggers. This header also holds the call
// into the compiled program for callees no shard covers, the resumption at
// the return address with its interrupt check, and the call/return trace of
// JALR calls inside an address window. How the compiled program runs its
// callee belongs to the game host.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

enum : uint32_t {
    kPsxBailLedgerSlots = 1024u,
    kPsxBailLedgerProbes = 16u,
    kPsxCallretRingSize = 64u,
};

// How the last non-local call ended (g_nl_exit_code).
enum : int {
    kNlExitBail = 11,
    kNlExitRedirect = 12, // the callee left a redirect in the pc field
    kNlExitReturned = 13,
};

// ---- shared state (slots 9-11 of the runtime services table) ----
extern int g_psx_call_bail;          // 1 while a broken contract is unwinding
extern uint64_t g_psx_bail_first;    // contracts broken
extern uint64_t g_psx_bail_resolved; // bails resolved at their matching frame
extern int g_nl_exit_code;
// Times a check at a resume point cleared the pc field (an interrupt was
// taken and returned) and the resume address was put back.
extern uint64_t g_async_rfe_fire_count;
// Where a return through the exception sentinel continues outside a handler
// (0: nowhere known). Plain storage: the run-time pieces that know such an
// address write it.
extern uint32_t g_async_rfe_resume_pc;
// Entries of the compiled program's static dispatcher, counted by it; the
// call/return trace reads it.
extern uint64_t g_dispatch_static_hits;

// ---- bail ledger (written only; debuggers read it) ----
struct PsxBailLedgerSlot {
    uint32_t return_pc; // expected return address
    uint32_t r31;       // where the callee actually returned
    uint32_t sp_before;
    uint32_t sp_after;
    uint64_t count;
    uint32_t first_frame;
    uint8_t used;
};
extern PsxBailLedgerSlot s_bail_ledger[kPsxBailLedgerSlots];
extern uint32_t s_bail_unique; // occupied slots
extern uint8_t s_bail_first_latched;

// ---- call/return trace of JALR calls with g_callret_lo <= pc < g_callret_hi ----
struct PsxCallretEntry {
    uint64_t cycle;
    uint32_t frame;
    uint32_t jalr_pc;
    uint32_t target;
    uint32_t sp, r31, r16, r19; // at the call
    uint32_t exit_code;
    uint32_t after_pc, after_r31, after_sp, after_r16, after_r19, after_r2;
    uint32_t after_bail, after_rfe_pending, after_escape_reason, after_in_exception;
    // At the call: g_dispatch_static_hits, g_dirty_ram_blocks_run and
    // exception_entries_total; after it: their increase.
    uint32_t static_hits, blocks_run, exception_entries;
    uint32_t current_func;
};
static_assert(sizeof(PsxCallretEntry) == 96, "trace entries are 96 bytes");
extern PsxCallretEntry g_callret_ring[kPsxCallretRingSize];
extern uint64_t g_callret_seq;
extern uint32_t g_callret_lo; // both 0 (the default) record nothing
extern uint32_t g_callret_hi;

// ---- entry points ----

// After a compiled callee returned: 0 when the contract held, 1 when it is
// broken (the pc field then holds r31, where the callee really returned) or
// a deeper bail is still unwinding past this frame. Addresses compare on
// their low 29 bits.
int psx_call_contract(CPUState* ctx, uint32_t return_pc, uint32_t sp_before);
// Resumes at return_pc after a compiled callee, with the interrupt check that
// compiled code would make there. 0: continue sequentially at return_pc
// (written to *next_pc_out); 1: follow the pc field.
int dirty_ram_finish_call_return(CPUState* ctx, uint32_t return_pc, uint32_t* next_pc_out);
// Calls target through the compiled program's call slot (a missing table or
// slot skips the callee). Results as dirty_ram_finish_call_return.
int dispatch_nonlocal_call(CPUState* ctx, uint32_t target, uint32_t return_pc, uint32_t* next_pc_out);
// Counts one broken (return_pc, r31) pair in the ledger.
void psx_bail_record(uint32_t return_pc, uint32_t sp_before, uint32_t r31_now, uint32_t sp_now);
// The trace: begin returns the entry index or -1 (outside the window); end
// completes it (nothing for -1).
int callret_begin(CPUState* ctx, uint32_t pc, uint32_t target);
void callret_end(int index, CPUState* ctx, uint32_t exit_code);

} // extern "C"
