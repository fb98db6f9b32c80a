// The BIOS traps and the guest-thread scheduler. The compiled program cannot
// let the BIOS's SYSCALL handler swap register sets underneath compiled code,
// so the critical-section calls and ChangeThread are done here on the kernel's
// TCBs; every other syscall still runs the BIOS vector. A switch either saves
// the context into the TCB and long-jumps to the game host's run loop (HLE
// scheduler), or moves to the guest thread's own host fiber (host fibers).
// The kernel's other thread calls (OpenThread, CloseThread) stay the BIOS's.
//
// Long jumps leave these frames (to the run loop, to the delivery frame) and
// fibers suspend them, so nothing here has a destructor. Guest words are read
// and written through the context's callbacks, which never fault: invalid TCB
// data only ever sends ChangeThread to its fallback.
#include "runtime/core/hle_bios.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/core/bus.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/diag/crash_report.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/game_host.h"
#include "runtime/core/timing/irq.h"

// ---- constants ----

constexpr const char* kCrashFile = "psx_crash.txt";
constexpr uint32_t kSysCauseCode = 8u << 2;            // exception code 8: SYSCALL
// CAUSE bits kept on trap entry: not the code, and not the branch-delay bit,
// which is clear because EPC names the SYSCALL itself.
constexpr uint32_t kSysCauseKeep = ~(kCauseExcCodeMask | kCauseBranchDelay);
constexpr int kFiberStackKbMax = 1 << 20;              // 1 GiB: keeps the byte count far from overflow
constexpr size_t kFatalMessageMax = 256;

constexpr const char* kMsgNoHandler = "SYSCALL %u with no handler @ PC=0x%08X";
constexpr const char* kMsgBreak = "BREAK @ PC=0x%08X, code=0x%05X";
constexpr const char* kMsgSentinel = "fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)";
constexpr const char* kMsgResume = "savestate restore: non-dispatchable resume PC 0x%08X";
constexpr const char* kMsgConvertThread = "psx_fiber_convert_thread failed";
constexpr const char* kMsgFiberCreate = "psx_fiber_create failed for BIOS thread";
constexpr const char* kMsgNoTarget = "BIOS thread fiber returned with no scheduler target";
constexpr const char* kMsgTableFull = "BIOS thread fiber table full";

// ---- exported state ----

extern "C" {

PsxSchedEscape g_sched_escape = {0, 0, 0};
int g_sched_top_level_resume = 0;
uint64_t g_sched_escape_seq = 0;
uint32_t g_sched_return_tcb = 0;
PsxThreadCtxRecord g_thread_ctx_ring[kPsxThreadCtxRingSize];
uint64_t g_thread_ctx_ring_seq = 0;
int s_hle_sched_default = 1;
int s_hle_sched_mode = -1;
int s_fiber_stack_kb = -1;
PsxFiber* s_main_fiber = nullptr;

} // extern "C"

// Host-only: host fibers are not machine state. A state load leaves them to
// be rebuilt from the TCBs (psx_scheduler_resume_at).
static PsxHostThread s_host_threads[kPsxHostThreadMax];
static bool s_main_fiber_ours = false; // created here, not adopted
static char s_fatal_buf[kFatalMessageMax];

// ---- guest words ----

static uint32_t rd(const CPUState* ctx, uint32_t address)
{
    return ctx->read32 ? ctx->read32(address) : psx_read_word(address);
}

static void wr(const CPUState* ctx, uint32_t address, uint32_t value)
{
    if (ctx->write32) {
        ctx->write32(address, value);
    } else {
        psx_write_word(address, value);
    }
}

static inline uint32_t sr_push(uint32_t sr)
{
    return (sr & ~kSrKuIeStack) | ((sr & 0xFu) << 2);
}

static inline uint32_t sr_pop(uint32_t sr)
{
    return (sr & ~kSrKuIeStack) | ((sr >> 2) & 0xFu);
}

// The pop RFE makes: the old pair (bits 4-5) stays as it was.
static inline uint32_t sr_rfe(uint32_t sr)
{
    return (sr & ~0xFu) | ((sr >> 2) & 0xFu);
}

static bool tcb_valid(const CPUState* ctx, uint32_t tcb)
{
    const uint32_t base = rd(ctx, kPsxBiosTcbArrayWord);
    const uint32_t size = rd(ctx, kPsxBiosTcbArraySizeWord);
    if (base == 0 || size == 0) return false;
    const uint32_t offset = tcb - base;
    return offset < size && offset % kPsxTcbSize == 0;
}

// The TCB named by the process control word; 0 when the kernel has none.
static uint32_t current_tcb(const CPUState* ctx)
{
    const uint32_t pcw = rd(ctx, kPsxBiosCurrentThreadWord);
    return pcw ? rd(ctx, pcw) : 0;
}

static inline uint32_t tcb_reg_addr(uint32_t tcb, uint32_t n)
{
    return tcb + kPsxTcbRegs + 4u * n;
}

static void ctx_trace(uint8_t kind, const CPUState* ctx, uint32_t tcb, uint32_t resume)
{
    PsxThreadCtxRecord& r = g_thread_ctx_ring[g_thread_ctx_ring_seq % kPsxThreadCtxRingSize];
    r = PsxThreadCtxRecord{};
    r.seq = static_cast<uint32_t>(g_thread_ctx_ring_seq);
    r.frame = static_cast<uint32_t>(s_frame_count);
    r.kind = kind;
    r.tcb = tcb;
    r.resume_pc = resume;
    r.r29 = ctx->gpr[29];
    r.r31 = ctx->gpr[31];
    r.sr = ctx->cop0[kCop0Sr];
    r.epc = ctx->cop0[kCop0Epc];
    ++g_thread_ctx_ring_seq;
}

// ---- fatal stops ----

static void write_all(int fd, const char* text, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

extern "C" [[noreturn]] void trap_crash(const char* message)
{
    const char* text = message ? message : "(fatal)";
    const int fd = open(kCrashFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        write_all(fd, text, std::strlen(text));
        write_all(fd, "\n", 1);
        close(fd);
    }
    psx_fatal_halt(text);
}

[[noreturn]] static void sentinel_crash(uint32_t tcb, const char* where)
{
    psx_report_format(s_fatal_buf, sizeof s_fatal_buf, kMsgSentinel, kPsxExceptionSentinel, tcb, where);
    trap_crash(s_fatal_buf);
}

extern "C" void psx_break(CPUState* /*ctx*/, uint32_t code, uint32_t pc)
{
    psx_report_format(s_fatal_buf, sizeof s_fatal_buf, kMsgBreak, pc, code);
    trap_crash(s_fatal_buf);
}

extern "C" uint32_t traps_parity_rw(CPUState* ctx, uint32_t address)
{
    return ctx ? rd(ctx, address) : 0;
}

// ---- TCB routines ----

extern "C" void psx_save_context_to_tcb(CPUState* ctx, uint32_t tcb, uint32_t resume_pc)
{
    if (ctx == nullptr) return;
    if (resume_pc == kPsxExceptionSentinel) sentinel_crash(tcb, "save_context_to_tcb");
    for (uint32_t n = 1; n < 32; ++n) {
        if (n != 26) wr(ctx, tcb_reg_addr(tcb, n), ctx->gpr[n]); // k0 is the kernel's scratch
    }
    wr(ctx, tcb + kPsxTcbEpc, resume_pc);
    wr(ctx, tcb + kPsxTcbHi, ctx->hi);
    wr(ctx, tcb + kPsxTcbLo, ctx->lo);
    // Stored as the BIOS's own exception entry would leave it, so that its
    // return path (and ours) pops the mode stack back.
    wr(ctx, tcb + kPsxTcbSr, sr_push(ctx->cop0[kCop0Sr]));
    wr(ctx, tcb + kPsxTcbCause, ctx->cop0[kCop0Cause]);
    ctx_trace(0, ctx, tcb, resume_pc);
}

extern "C" void psx_sched_save_context(CPUState* ctx, uint32_t tcb, uint32_t resume_pc)
{
    psx_save_context_to_tcb(ctx, tcb, resume_pc);
}

extern "C" uint32_t psx_restore_context_from_tcb(CPUState* ctx, uint32_t tcb)
{
    if (ctx == nullptr) return 0;
    for (uint32_t n = 1; n < 32; ++n) {
        if (n != 26) ctx->gpr[n] = rd(ctx, tcb_reg_addr(tcb, n));
    }
    ctx->hi = rd(ctx, tcb + kPsxTcbHi);
    ctx->lo = rd(ctx, tcb + kPsxTcbLo);
    ctx->cop0[kCop0Sr] = sr_pop(rd(ctx, tcb + kPsxTcbSr));
    ctx->cop0[kCop0Cause] = rd(ctx, tcb + kPsxTcbCause);
    // The saved CAUSE is as old as the save; the pending bit must be today's.
    psx_irq_cause_update();
    const uint32_t resume = rd(ctx, tcb + kPsxTcbEpc);
    ctx->gpr[26] = resume; // the BIOS returns through k0
    if (resume == kPsxExceptionSentinel) sentinel_crash(tcb, "restore_context_from_tcb");
    ctx_trace(1, ctx, tcb, resume);
    return resume;
}

extern "C" void psx_sched_set_current_tcb(CPUState* ctx, uint32_t tcb)
{
    if (ctx == nullptr) return;
    const uint32_t pcw = rd(ctx, kPsxBiosCurrentThreadWord);
    if (pcw) wr(ctx, pcw, tcb);
}

extern "C" uint32_t psx_tcb_state(CPUState* ctx, uint32_t tcb)
{
    if (ctx == nullptr || !tcb_valid(ctx, tcb)) return 0;
    return rd(ctx, tcb);
}

// ---- settings ----

extern "C" int psx_hle_scheduler_enabled(void)
{
    // Any set value but an off word chooses the HLE scheduler.
    return psx_env_switch(&s_hle_sched_mode, "PSX_HLE_SCHEDULER", s_hle_sched_default != 0, 1);
}

static size_t fiber_stack_bytes(void)
{
    if (s_fiber_stack_kb < 0) {
        long kb = kPsxFiberStackKbDefault;
        if (const char* v = psx_env_text("PSX_FIBER_STACK_KB")) {
            char* end = nullptr;
            const long parsed = std::strtol(v, &end, 10);
            if (end != v) kb = parsed; // no number at all keeps the default
        }
        if (kb < static_cast<long>(kPsxFiberStackKbMin) + 1) kb = kPsxFiberStackKbMin;
        if (kb > kFiberStackKbMax) kb = kFiberStackKbMax;
        s_fiber_stack_kb = static_cast<int>(kb);
    }
    return static_cast<size_t>(s_fiber_stack_kb) * 1024u;
}

// ---- host records ----

extern "C" PsxHostThread* psx_find_host_thread(uint32_t tcb)
{
    for (PsxHostThread& r : s_host_threads) {
        if (r.in_use && r.tcb == tcb) return &r;
    }
    return nullptr;
}

extern "C" PsxHostThread* psx_alloc_host_thread(void)
{
    for (PsxHostThread& r : s_host_threads) {
        if (!r.in_use) {
            r = PsxHostThread{};
            r.in_use = 1;
            return &r;
        }
    }
    trap_crash(kMsgTableFull);
}

// Destroys a fiber that is not running. A thread that was switched to from
// it would otherwise switch back into freed memory when its code returns; it
// now stops with the no-target message instead.
static void drop_fiber(PsxFiber* fiber)
{
    if (fiber == nullptr || fiber == s_current || fiber == s_main_fiber) return;
    for (PsxHostThread& r : s_host_threads) {
        if (r.return_fiber == fiber) r.return_fiber = nullptr;
        if (r.fiber == fiber) r.fiber = nullptr;
    }
    psx_fiber_destroy(fiber);
}

static void ensure_main_fiber(void)
{
    if (s_main_fiber) return;
    if (s_current) {
        s_main_fiber = s_current;
        s_main_fiber_ours = false;
        return;
    }
    auto* fiber = static_cast<PsxFiber*>(std::calloc(1, sizeof(PsxFiber)));
    if (fiber == nullptr) trap_crash(kMsgConvertThread);
    s_main_fiber = fiber;
    s_main_fiber_ours = true;
    s_current = fiber;
}

// ---- ChangeThread ----

static bool shadow_run_with_candidate(void)
{
    return s_in_shadow == 1 && s_shadow_cand != nullptr;
}

// A switch inside the shadow run of a shard cannot be replayed: the run is
// abandoned and the shard marked, by unwinding through the call bail.
static int shadow_bail(void)
{
    s_shadow_scheduler_bail = 1;
    g_psx_call_bail = 1;
    return 1;
}

// ChangeThread returns 1. The BIOS leaves it in the r2 slot of the caller's
// TCB, so the caller receives it whenever it runs again.
constexpr uint32_t kChangeThreadResult = 1u;

// The thread switching away continues after its ChangeThread call.
static void save_switching_thread(CPUState* ctx, uint32_t tcb)
{
    psx_save_context_to_tcb(ctx, tcb, ctx->gpr[31]);
    wr(ctx, tcb_reg_addr(tcb, 2), kChangeThreadResult);
}

// ChangeThread that does not switch: return as the BIOS would, through the
// current TCB. Outside a handler the caller is saved into it first, as the
// BIOS's SYSCALL entry does (save_caller): the TCB otherwise holds the thread
// as it last switched away, and returning through it would send the caller
// back there with that moment's registers. Inside a handler the delivery has
// saved the interrupted context already.
static int change_thread_fallback(CPUState* ctx, bool save_caller)
{
    const uint32_t pcw = rd(ctx, kPsxBiosCurrentThreadWord);
    const uint32_t tcb = pcw ? rd(ctx, pcw) : 0;
    if (tcb == 0) {
        ctx->cop0[kCop0Sr] = sr_rfe(ctx->cop0[kCop0Sr]);
        ctx->pc = ctx->cop0[kCop0Epc];
        return 1;
    }
    if (save_caller) psx_save_context_to_tcb(ctx, tcb, ctx->gpr[31]);
    for (uint32_t n = 1; n < 32; ++n) ctx->gpr[n] = rd(ctx, tcb_reg_addr(tcb, n));
    ctx->hi = rd(ctx, tcb + kPsxTcbHi);
    ctx->lo = rd(ctx, tcb + kPsxTcbLo);
    ctx->cop0[kCop0Sr] = sr_pop(rd(ctx, tcb + kPsxTcbSr));
    ctx->pc = rd(ctx, tcb + kPsxTcbEpc);
    if (in_exception == 1) {
        // Inside a handler the restored thread is left to the delivery frame.
        g_exc_escape_reason = kExcEscapeThreadRestored;
        g_rfe_escape_pending = 0;
        psx_exception_longjmp();
    }
    return 1;
}

static int change_thread_hle(CPUState* ctx, uint32_t cur, uint32_t next)
{
    if (!tcb_valid(ctx, cur) || !tcb_valid(ctx, next)) return change_thread_fallback(ctx, true);
    if (next == cur) {
        ctx->gpr[2] = kChangeThreadResult;
        ctx->pc = 0;
        return 0;
    }
    if (rd(ctx, next) != kPsxTcbStatusInUse) return change_thread_fallback(ctx, true);
    if (shadow_run_with_candidate()) return shadow_bail();
    if (rd(ctx, cur) == kPsxTcbStatusInUse) save_switching_thread(ctx, cur);
    psx_sched_set_current_tcb(ctx, next);
    g_sched_return_tcb = cur;
    g_sched_escape = PsxSchedEscape{1, next, 0};
    ++g_sched_escape_seq;
    parity_trace_record(kParityKindThreadSwitch, ctx->pc, ctx->gpr[31], ctx->gpr[29], next, traps_parity_rw, ctx);
    longjmp(g_scheduler_jmpbuf, 1);
}

static int change_thread_fibers(CPUState* ctx, uint32_t cur, uint32_t next)
{
    // A recording cannot follow execution onto another thread's stack.
    if (g_ds_recording && !ds_recorder_poisoned()) ds_recorder_poison(kDsPoisonThread);
    if (!tcb_valid(ctx, cur) || !tcb_valid(ctx, next)) return change_thread_fallback(ctx, true);
    if (next == cur) {
        ctx->gpr[2] = kChangeThreadResult;
        ctx->pc = 0;
        return 0;
    }
    if (shadow_run_with_candidate()) return shadow_bail();
    ensure_main_fiber();

    PsxFiber* const running = s_current;
    PsxHostThread* self = psx_find_host_thread(cur);
    if (self == nullptr) self = psx_alloc_host_thread();
    // After a state load the thread may run on another fiber than its record
    // names; the old one can never be resumed.
    if (self->owns_fiber && self->fiber != running) drop_fiber(self->fiber);
    self->tcb = cur;
    self->fiber = running;
    self->ctx = ctx;
    self->in_use = 1;
    self->owns_fiber = running != s_main_fiber;
    self->finished = 0;
    bool saved = false;
    const uint32_t cur_status = rd(ctx, cur);
    if (cur_status == kPsxTcbStatusInUse) {
        save_switching_thread(ctx, cur);
        saved = true;
    } else if (cur_status == kPsxTcbStatusFree) {
        self->finished = 1;
    }

    // Saved again: the save above left ChangeThread's result for a switch.
    if (rd(ctx, next) != kPsxTcbStatusInUse) return change_thread_fallback(ctx, true);

    PsxHostThread* target = psx_find_host_thread(next);
    if (target == nullptr || target->fiber == nullptr || target->finished) {
        if (target && target->finished && target->owns_fiber) drop_fiber(target->fiber);
        if (target == nullptr) target = psx_alloc_host_thread();
        target->tcb = next;
        target->ctx = ctx;
        target->return_fiber = nullptr;
        target->return_tcb = 0;
        target->owns_fiber = 1;
        target->finished = 0;
        target->fiber = psx_fiber_create(fiber_stack_bytes(), psx_thread_fiber_entry, target);
        if (target->fiber == nullptr) trap_crash(kMsgFiberCreate);
    }
    target->return_fiber = running;
    target->return_tcb = cur;
    psx_sched_set_current_tcb(ctx, next);
    psx_restore_context_from_tcb(ctx, next);
    if (target->fiber != s_current) {
        const OverlayNativeMark native = overlay_loader_native_calls_suspend();
        psx_fiber_switch(target->fiber);
        overlay_loader_native_calls_resume(&native);
    }

    // Running again: some thread switched back to this one.
    if (saved && tcb_valid(ctx, cur)) {
        psx_sched_set_current_tcb(ctx, cur);
        psx_restore_context_from_tcb(ctx, cur);
    }
    if (g_pending_exception_longjmp != 0 && s_current == g_exception_owner_fiber) {
        // A handler was left on another fiber; its delivery frame is on this one.
        const int value = g_pending_exception_longjmp;
        g_pending_exception_longjmp = 0;
        overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
        longjmp(exception_jmpbuf, value);
    }
    ctx->pc = 0;
    return 0;
}

static int change_thread(CPUState* ctx)
{
    const uint32_t next = ctx->gpr[5];
    const uint32_t cur = current_tcb(ctx);
    if (in_exception) return change_thread_fallback(ctx, false);
    return psx_hle_scheduler_enabled() ? change_thread_hle(ctx, cur, next) : change_thread_fibers(ctx, cur, next);
}

extern "C" void psx_thread_fiber_entry(void* record)
{
    auto* rec = static_cast<PsxHostThread*>(record);
    CPUState* ctx = rec->ctx;
    psx_sched_set_current_tcb(ctx, rec->tcb);
    if (rd(ctx, rec->tcb + kPsxTcbEpc) == kPsxExceptionSentinel) sentinel_crash(rec->tcb, "thread_fiber_entry dispatch");
    const uint32_t resume = psx_restore_context_from_tcb(ctx, rec->tcb);
    if (resume != 0 && psx_bios_active && psx_bios_active->run) psx_bios_active->run(ctx, resume);

    rec->finished = 1;
    PsxFiber* const back = rec->return_fiber;
    if (back == nullptr || back == s_current) trap_crash(kMsgNoTarget);
    if (tcb_valid(ctx, rec->return_tcb)) {
        psx_sched_set_current_tcb(ctx, rec->return_tcb);
        psx_restore_context_from_tcb(ctx, rec->return_tcb);
    }
    psx_fiber_switch(back);
    trap_crash(kMsgNoTarget); // a finished thread is never switched to again
}

// ---- SYSCALL ----

static int deliver_to_vector(CPUState* ctx, uint32_t function)
{
    const uint32_t pc = ctx->pc;
    if (rd(ctx, kPsxBiosExceptionVector) == 0) {
        psx_report_format(s_fatal_buf, sizeof s_fatal_buf, kMsgNoHandler, function, pc);
        trap_crash(s_fatal_buf);
    }
    const uint32_t sr = ctx->cop0[kCop0Sr];
    ctx->cop0[kCop0Epc] = pc;
    ctx->cop0[kCop0Cause] = (ctx->cop0[kCop0Cause] & kSysCauseKeep) | kSysCauseCode;
    ctx->cop0[kCop0Sr] = sr_push(sr);
    // The BIOS returns from a syscall to EPC + 4. A handler that does not
    // report where it went, or no handler at all, must not send the caller
    // back onto the SYSCALL, which would trap again forever.
    ctx->pc = pc + 4;
    if (psx_bios_active && psx_bios_active->run) {
        psx_bios_active->run(ctx, (sr & kSrBev) ? kPsxBiosBevVector : kPsxBiosExceptionVector);
    } else {
        ctx->cop0[kCop0Sr] = sr_pop(ctx->cop0[kCop0Sr]); // as if the handler returned at once
    }
    return 1;
}

extern "C" int psx_syscall(CPUState* ctx)
{
    if (ctx == nullptr) return 0;
    const uint32_t function = ctx->gpr[4];
    switch (function) {
    case kPsxSysEnterCritical: {
        // Interrupts are on only with the hardware line unmasked as well: both
        // go off, and 1 only when both were set, so a caller that leaves the
        // section only when it entered with interrupts on never unmasks a
        // line that was masked.
        constexpr uint32_t kOn = kSrIEc | kSrIm2;
        ctx->gpr[2] = (ctx->cop0[kCop0Sr] & kOn) == kOn ? 1u : 0u;
        ctx->cop0[kCop0Sr] &= ~kOn;
        ctx->pc = 0;
        return 0;
    }
    case kPsxSysExitCritical:
        ctx->cop0[kCop0Sr] |= kSrIEc | kSrIm2;
        ctx->gpr[2] = 0;
        ctx->pc = 0;
        return 0;
    case kPsxSysChangeThread:
        return change_thread(ctx);
    default:
        return deliver_to_vector(ctx, function);
    }
}

// ---- scheduler entry after a state load ----

// The loaded state's threads continue from their TCBs: every suspended fiber
// holds host frames of the run before the load, so each thread is restarted
// on a fresh fiber at its next switch-in, and the host thread's own fiber is
// the running one again once the jump lands in the run loop.
static void abandon_thread_fibers(void)
{
    for (PsxHostThread& r : s_host_threads) {
        if (r.in_use) r.finished = 1;
    }
    if (s_main_fiber) psx_fiber_escape_to(s_main_fiber);
}

extern "C" void psx_scheduler_resume_at(uint32_t pc)
{
    if (pc == 0 || pc == kPsxExceptionSentinel) {
        psx_report_format(s_fatal_buf, sizeof s_fatal_buf, kMsgResume, pc);
        trap_crash(s_fatal_buf);
    }
    abandon_thread_fibers();
    // The jump abandons every native shard call on the host stack.
    overlay_loader_unwind_after_state_load();
    g_sched_escape = PsxSchedEscape{2, 0, pc};
    g_sched_top_level_resume = 1;
    psx_irq_arm_compiled_resume_pc(pc);
    longjmp(g_scheduler_jmpbuf, 1);
}

extern "C" void psx_hle_reset(void)
{
    for (PsxHostThread& r : s_host_threads) {
        if (r.in_use && r.owns_fiber) drop_fiber(r.fiber);
    }
    std::memset(s_host_threads, 0, sizeof s_host_threads);
    if (s_main_fiber_ours) {
        if (s_current == s_main_fiber) s_current = nullptr;
        std::free(s_main_fiber);
    }
    s_main_fiber = nullptr;
    s_main_fiber_ours = false;
    s_hle_sched_mode = -1;
    s_fiber_stack_kb = -1;
    g_sched_escape = PsxSchedEscape{0, 0, 0};
    g_sched_top_level_resume = 0;
    g_sched_escape_seq = 0;
    g_sched_return_tcb = 0;
    std::memset(g_thread_ctx_ring, 0, sizeof g_thread_ctx_ring);
    g_thread_ctx_ring_seq = 0;
}
