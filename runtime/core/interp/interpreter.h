// The R3000A interpreter: runs guest code one instruction at a time on a
// CPUState wherever no valid compiled form exists. It decodes the integer
// instruction set, the COP0 moves and RFE, the COP2 moves and commands and
// LWC2/SWC2, emulates branch delay slots and (for kernel-area code) the load
// delay slot, raises address errors itself and hands SYSCALL and BREAK to the
// BIOS traps. Instructions it does not decode are refused, never trapped as
// reserved instructions. The loop that steps it (dirty-RAM dispatch, precise
// slicing) lives with its callers.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// ---- refusal record (the caller clears g_unsupported_seen before a step) ----
extern uint8_t g_unsupported_seen;
extern uint32_t g_unsupported_pc;
extern uint32_t g_unsupported_insn;
extern const char* g_unsupported_reason; // one of the texts below
extern uint64_t g_dirty_ram_aborts;      // one per refusal
extern uint64_t g_dirty_ram_insns_run;   // counted by the callers; the delay slot counts itself

// Refusal reasons, exactly as the refusal record shows them.
extern const char kInterpRefusePrimary[];    // "primary opcode"
extern const char kInterpRefuseSpecial[];    // "SPECIAL funct"
extern const char kInterpRefuseRegimm[];     // "REGIMM rt"
extern const char kInterpRefuseCop0[];       // "COP0 op"
extern const char kInterpRefuseCop2[];       // "COP2 op"
extern const char kInterpRefuseDelaySlot[];  // "control-transfer in delay slot"

// ---- execution bitmaps (read by overlay capture) ----
// One bit per RAM word: word phys >> 7, bit (pc >> 2) & 31.
extern uint32_t g_dirty_ram_exec_pc_bitmap[16384];
// One bit per 4 KiB RAM page: word phys >> 17, bit (pc >> 12) & 31.
extern uint32_t g_dirty_ram_exec_page_bitmap[16];
// Counts the times marks were cleared (set marks never are cleared
// elsewhere), so that the interpreter can keep what it learnt of them.
extern uint32_t g_dirty_ram_exec_marks_cleared;

// ---- register roles of an instruction ----
// Bit 0 = rs, bit 1 = rt, bit 2 = rd, bit 3 = r31 (by primary opcode and by
// SPECIAL function); the interlock step clears the credits of these registers.
enum : uint8_t {
    kRoleRs = 1,
    kRoleRt = 2,
    kRoleRd = 4,
    kRoleRa = 8,
};
struct PsxDepRoleTables {
    uint8_t op_roles[64];
    uint8_t special_roles[64];
};
extern const PsxDepRoleTables psx_cyc_dep_res_mask;

// ---- the neighbours the interpreter hands control to ----
// A table so that tests can observe the hand-offs; it starts out pointing at
// the traps, the call contract, the overlay loader, exception delivery and
// the GTE. Nothing else writes it.
struct PsxInterpLinks {
    int (*syscall)(CPUState* ctx);                               // psx_syscall
    void (*brk)(CPUState* ctx, uint32_t code, uint32_t pc);      // psx_break (does not return)
    void (*check_interrupts)(CPUState* ctx);                     // psx_check_interrupts
    int (*call_native)(CPUState* ctx, uint32_t target);          // overlay_loader_call_native
    int (*nonlocal_call)(CPUState* ctx, uint32_t target, uint32_t return_pc, uint32_t* next_pc_out);
    int (*call_contract)(CPUState* ctx, uint32_t return_pc, uint32_t sp_before);
    int (*finish_call_return)(CPUState* ctx, uint32_t return_pc, uint32_t* next_pc_out);
    void (*gte_execute)(CPUState* ctx, uint32_t command);
    uint32_t (*gte_read_data)(CPUState* ctx, uint32_t reg);
    void (*gte_write_data)(CPUState* ctx, uint32_t reg, uint32_t value);
    void (*gte_write_ctrl)(CPUState* ctx, uint32_t reg, uint32_t value);
};
extern PsxInterpLinks g_interp_links;

// ---- stepping ----

// The little-endian word of guest RAM at a physical offset (below 0x200000,
// 4-aligned).
uint32_t fetch_word(uint32_t offset);

// Executes insn found at guest address pc. Writes pc + 4 to *next_pc_out
// first. Result 0: continue at *next_pc_out. Result 1: control left the
// sequence and ctx->pc holds the next address (branch target, exception
// vector, callee, a trap's or an interrupt's redirect), except after a
// refusal (g_unsupported_seen set), which leaves ctx->pc unchanged.
uint32_t exec_one_fetched(CPUState* ctx, uint32_t pc, uint32_t insn, uint32_t* next_pc_out);

// What a gate made of a control transfer (see exec_run_gated).
enum : uint32_t {
    kPsxGateGoOn = 0, // the caller goes on at the target, and what ran (an interrupt check that delivered and
                      // polled nothing, a device service) wrote no guest code, tag or switch: the run goes on
    kPsxGateNewRun,   // the caller goes on at the target with a new run
    kPsxGateLeave,    // the caller stops
    kPsxGateNone,     // the run did not end at a transfer it handed to its gate
    kPsxGateGoOnUntouched, // kPsxGateGoOn, and what ran wrote neither the clock, the batch, the next service
                           // nor a time switch: the run keeps what it read of them
    kPsxGateGoOnLeased,    // kPsxGateGoOnUntouched, and g_psx_gate_lease holds the gate's lease
};

// What a gate lets its run do without it until anything runs out of line:
// go on at a transfer to a target in the physical page page (the address
// less its segment, >> 12) other than latched (an address whose interrupt
// check is latched), whose step count within the run plus poll_base has a
// bit of poll_mask (a power of two less one) set (the gate's own work falls
// on the others), and at which the interrupt check's quiet route holds again
// (psx_check_interrupts_quiet_again): the run makes that route's effects and
// records g_dirty_ram_insns_run in *insns_mark, as the gate would, by the
// time anything but its own steps runs. Any other transfer goes to the gate
// (one to the stop address never does).
struct PsxGateLease {
    uint32_t page;
    uint32_t latched;
    uint64_t poll_base;
    uint64_t poll_mask;
    uint64_t* insns_mark;
};
extern PsxGateLease g_psx_gate_lease;

// A caller's work at a control transfer to target, as it would do it after
// a run that ended there (the pc field holds target), which had made steps
// steps; arg is the caller's.
using PsxRunGate = uint32_t (*)(void* arg, CPUState* ctx, uint32_t target, uint64_t steps);

// What a run of exec_run ended with.
struct PsxInterpRun {
    uint64_t steps; // steps made, a refused last one included
    uint32_t pc;    // address of the last step's instruction
    uint32_t insn;  // its word
    uint32_t next;  // its next address (what exec_one_fetched wrote to *next_pc_out)
    uint32_t gate;  // exec_run_gated: the gate's verdict on the transfer the run ended at, else kPsxGateNone
};

// Steps from pc as exec_one_fetched would, fetching each word from RAM, for
// as long as the code runs straight on: it stops after a step that returns 1
// or is refused, after a COP0 instruction, when the next address is stop_pc
// or lies in another 4 KiB page, or after max_steps steps (at least one).
// Each step that is not refused counts in g_dirty_ram_insns_run. The caller
// clears g_unsupported_seen first, handles the last step as it would handle
// a single one, and starts a new run to go on. Returns the last step's result.
uint32_t exec_run(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps, PsxInterpRun* out);

// exec_run for a caller that, after a branch or jump, would only start a new
// run at the target: the run goes on there itself, unless the branch or its
// slot took the full step or ran something out of line, the target is
// stop_pc or lies in the kernel areas, or the budget is spent. Such a
// transfer leaves the pc field as it was; one that ends the run is reported
// as exec_run reports it. out->steps counts every step of the run.
uint32_t exec_run_through(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps, PsxInterpRun* out);

// exec_run_through for a caller that has work of its own at every transfer
// (dirty-RAM dispatch's interrupt check): where the run would go on at a
// branch's target, it first hands the transfer to gate, and goes on only on
// kPsxGateGoOn or kPsxGateGoOnUntouched; on any other verdict it ends there,
// the transfer handled (out->gate). Transfers it does not hand over end the
// run as in exec_run, for the caller to handle (out->gate kPsxGateNone).
uint32_t exec_run_gated(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps, PsxInterpRun* out,
                        PsxRunGate gate, void* gate_arg);

// Executes the word at slot_pc (fetched from RAM) as a branch delay slot. A
// control transfer there is refused, not executed.
void exec_delay_slot(CPUState* ctx, uint32_t slot_pc);

// ---- the emulated load delay ----
// A kernel-area load's value waits one instruction before it lands. Callers
// land it before they leave the interpreter or check for interrupts; a state
// load forgets it.
void psx_interp_pending_load_land(CPUState* ctx);
void psx_interp_pending_load_clear(void);

} // extern "C"
