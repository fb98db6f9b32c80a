// The BIOS traps: the SYSCALL and BREAK instructions of compiled code, shards
// and the interpreter, with EnterCriticalSection, ExitCriticalSection and
// ChangeThread done natively on the BIOS kernel's thread control blocks (TCBs)
// in guest RAM, and every other syscall handed to the BIOS exception vector.
// A thread switch runs either under the HLE scheduler (the context is saved
// into the TCB and the game host's run loop is reached by a long jump) or on
// host fibers (one per guest thread, at most 32). The same TCB routines serve
// exception delivery's deferred switch, and the scheduler entry serves the
// resume after a state load. Unrecoverable conditions write psx_crash.txt and
// halt. The run loop that honours the hand-off belongs to the game host; the
// fibers themselves are fibers.h's.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fibers.h"
#include "runtime/core/diag/trace.h"

extern "C" {

// ---- BIOS kernel words and the TCB layout ----
enum : uint32_t {
    kPsxBiosTcbArrayWord = 0x110u,     // address of the TCB array
    kPsxBiosTcbArraySizeWord = 0x114u, // its size in bytes
    kPsxBiosExceptionVector = 0x80000080u,
    kPsxBiosBevVector = 0xBFC00180u,
    kPsxTcbSize = 192u,
    kPsxTcbStatusFree = 0x1000u,
    kPsxTcbRegs = 8u,    // rn at +8 + 4n
    kPsxTcbEpc = 136u,   // resume address
    kPsxTcbHi = 140u,
    kPsxTcbLo = 144u,
    kPsxTcbSr = 148u,    // SR as pushed on exception entry
    kPsxTcbCause = 152u,
    kPsxHostThreadMax = 32u,
    kPsxThreadCtxRingSize = 256u,
    kPsxFiberStackKbDefault = 1024u,
    kPsxFiberStackKbMin = 256u, // requests below 257 KiB get this
};

// The syscall functions done natively (a0).
enum : uint32_t {
    kPsxSysEnterCritical = 1u,
    kPsxSysExitCritical = 2u,
    kPsxSysChangeThread = 3u,
};

// ---- scheduler hand-off, read by the game host's run loop ----
// g_sched_escape (request 1: run the guest thread whose TCB is named, with its
// context restored from the TCB; request 2: resume at pc) and
// g_sched_top_level_resume are declared with exception delivery.
extern uint64_t g_sched_escape_seq; // thread switches handed to the run loop
extern uint32_t g_sched_return_tcb; // the TCB that switched away last

// ---- context trace: every save into and restore from a TCB ----
struct PsxThreadCtxRecord {
    uint32_t seq;
    uint32_t frame;
    uint8_t kind; // 0 save, 1 restore
    uint8_t pad[3];
    uint32_t tcb;
    uint32_t resume_pc;
    uint32_t r29;
    uint32_t r31;
    uint32_t sr;
    uint32_t epc;
};
static_assert(sizeof(PsxThreadCtxRecord) == 36, "context-trace records are 36 bytes");
extern PsxThreadCtxRecord g_thread_ctx_ring[kPsxThreadCtxRingSize];
extern uint64_t g_thread_ctx_ring_seq;

// ---- settings ----
// The game configuration's scheduler default, copied in by the host before
// guest code runs (initially 1: the HLE scheduler).
extern int s_hle_sched_default;
// The resolved scheduler mode (-1 until resolved). Savestate requests resolve
// and cache it through psx_hle_scheduler_enabled as well.
extern int s_hle_sched_mode;
// PSX_FIBER_STACK_KB as read (-1 until read).
extern int s_fiber_stack_kb;

// ---- host fibers: one record per guest thread ----
struct PsxHostThread {
    uint32_t tcb;
    PsxFiber* fiber;
    PsxFiber* return_fiber; // the fiber that switched to this thread
    uint32_t return_tcb;
    CPUState* ctx;
    uint32_t in_use;
    uint32_t owns_fiber; // 0 when the fiber is the host thread's own
    uint32_t finished;   // the thread's code returned, or its TCB was freed
};
// The host thread's own fiber record, created on the first switch.
extern PsxFiber* s_main_fiber;

// The first record in use for tcb, or null.
PsxHostThread* psx_find_host_thread(uint32_t tcb);
// Claims and zeroes the first free record; all 32 in use is fatal
// ("BIOS thread fiber table full").
PsxHostThread* psx_alloc_host_thread(void);
// The body of every guest-thread fiber: runs the thread from its TCB, then
// hands control back to the fiber that switched to it.
void psx_thread_fiber_entry(void* record);

// ---- traps ----
// The caller has put the SYSCALL's own address in the pc field. 0: continue
// after the SYSCALL (pc field 0). 1: continue at the pc field, or unwind when
// g_psx_call_bail is set. A thread switch or a fatal stop does not return.
int psx_syscall(CPUState* ctx);
// BREAK: stops the run with "BREAK @ PC=0x%08X, code=0x%05X"; never returns.
void psx_break(CPUState* ctx, uint32_t code, uint32_t pc);

// ---- TCB routines ----
// Saves the context into TCB tcb to continue at resume_pc (exported name of
// the context save).
void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume_pc);
void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t resume_pc);
// Restores the context from TCB tcb; returns its resume address.
uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb);
// Writes tcb into the process control word, when the kernel has one.
void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb);
// The status word of a valid TCB, else 0.
uint32_t psx_tcb_state(CPUState* ctx, uint32_t tcb);

// ---- scheduler ----
// 1: the HLE scheduler; 0: host fibers. PSX_HLE_SCHEDULER (set and not empty:
// on unless it starts with "0"), else s_hle_sched_default; resolved once.
int psx_hle_scheduler_enabled(void);
// Resumes the guest at pc from the run loop (after a state load). A pc of 0
// or the exception sentinel is fatal.
[[noreturn]] void psx_scheduler_resume_at(uint32_t pc);
// Puts the scheduler's host state back to power-on: host records released
// (their fibers destroyed, except a running one), no main fiber, settings
// unread, hand-off cleared. For a new run of the machine on the host thread.
void psx_hle_reset(void);

// ---- fatal stops ----
// Writes message and a newline to psx_crash.txt in the working directory,
// then halts (psx_fatal_halt).
[[noreturn]] void trap_crash(const char* message);
// The guest word at address, read through the context's callback: the reader
// handed to the parity trace.
uint32_t traps_parity_rw(CPUState* ctx, uint32_t address);

// ---- what the traps use of other areas (each owner defines these) ----
// The parity trace records thread switches (trace.h, included above).
// The call contract: set when a callee's r31 or sp did not match its call.
extern int g_psx_call_bail;

} // extern "C"
