// Guest exception delivery through the mini game host: an interrupt raised by
// the clock or a device is delivered into a scripted BIOS handler, and every
// road out of the handler (normal return, RFE escape, state load inside the
// handler, guest thread switch to the run loop, deferred switch) leaves SR,
// CAUSE, EPC, the registers and the next delivery's cooldown as the machine
// expects. The scripted handlers long-jump out of lambdas: nothing with a
// destructor may be alive in them at the jump.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/diag/crash_report.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interp/interp_links.h"
#include "runtime/core/psx_core.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

// Runs interrupt delivery from start to finish with a lambda in place of the guest's handler. A
// test typically arms a resume address, raises an interrupt and calls psx_check_interrupts;
// delivery pushes the mode stack, sets EPC and calls g_mini_run_script, then cleans up whether the
// lambda returns or long-jumps out. Assertions compare what the handler saw with what is left
// afterwards. The state involved is global, so the loops over cases call SetUp again for each row.
constexpr uint32_t kIStat = 0x1F801070u;
constexpr uint32_t kResume = 0x80011000u;
constexpr uint32_t kHandler = 0x80012340u; // what the RAM vector below builds
// lui leaves 0x80010000 in k0 and addiu adds 0x2340, which gives kHandler.
constexpr uint32_t kLuiK0 = 0x3C1A8001u;   // lui k0, 0x8001
constexpr uint32_t kAddiuK0 = 0x275A2340u; // addiu k0, k0, 0x2340
constexpr uint32_t kSrEnabled = 0x401u;    // IEc and IM2
// Bit 0 of 0x401 moves up to bit 2, so IEc reads clear and the handler starts with interrupts off.
constexpr uint32_t kSrInHandler = 0x404u;  // the same with the mode stack pushed

// BIOS thread words: 0x108 names the process control word, which names the
// current TCB.
constexpr uint32_t kPcw = 0x80000200u;
constexpr uint32_t kTcbA = 0x80001000u;
constexpr uint32_t kTcbB = 0x800010C0u;

CPUState& cpu()
{
    return g_mini_cpu;
}

// Opens the mask bit before raising, since a masked interrupt is not delivered. Mask bits are only
// added here, so several sources can be enabled one after the other.
void raise_irq(uint32_t bit)
{
    i_mask |= 1u << bit;
    psx_irq_raise(bit, 0);
}

// The guest's acknowledge: a store of zeros to I_STAT.
void guest_ack(uint32_t bit)
{
    // Writing 0 to an I_STAT bit clears it and writing 1 leaves it alone, so the inverted mask
    // acknowledges this one interrupt and keeps the others pending.
    psx_write_word(kIStat, ~(1u << bit));
}

// Makes A the running thread. Both TCBs are marked in use, so a handler can stage a thread switch
// by storing kTcbB in kPcw and nothing else.
void install_threads()
{
    psx_write_word(kPsxBiosCurrentThreadWord, kPcw);
    psx_write_word(kPcw, kTcbA);
    psx_write_word(kTcbA, kPsxTcbStatusInUse);
    psx_write_word(kTcbB, kPsxTcbStatusInUse);
}

// Walks the sequence numbers from seq up to the current one. The count holds only while no more
// than kEventRingSize records were made since seq, because older entries have been overwritten by
// then.
uint32_t refusals_since(uint64_t seq, uint8_t source)
{
    uint32_t n = 0;
    for (uint64_t s = seq; s < event_ring_seq; ++s) {
        const EventRingEntry& e = event_ring[s % kEventRingSize];
        if (e.kind == kEventIrqRefused && e.source == source) ++n;
    }
    return n;
}

class ExcDelivery : public ::testing::Test {
protected:
    void SetUp() override
    {
        mini_host_reset();
        // Clears the cooldown, the last-check latch and the armed resume address, so a delivery in
        // an earlier scenario cannot hold back the first one in this one.
        interrupts_resync_after_restore();
        // These globals steer how a delivery ends: a leftover dispatch depth, for example, would
        // turn a thread switch into a deferred one.
        g_sched_top_level_resume = 0;
        g_sched_escape = PsxSchedEscape{0, 0, 0};
        g_psx_dispatch_depth = 0;
        g_call_unit_depth = 0;
        g_psx_call_bail = 0;
        cpu().cop0[kCop0Sr] = kSrEnabled;
        // Delivery takes the handler address from the immediates of these two instructions, so
        // tests that want another handler overwrite the same two words.
        psx_write_word(0x80000080u, kLuiK0);
        psx_write_word(0x80000084u, kAddiuK0);
        // Cleared last, so stub counts such as savestate_poll do not include calls made by the
        // setup itself.
        g_stub.calls.clear();
    }
    void TearDown() override
    {
        // The lambdas capture locals of the test body by reference. Dropping the script here keeps
        // a later run from touching them once they are gone.
        g_mini_run_script = nullptr;
    }
};

// What a handler saw when it was entered.
struct Entry {
    uint32_t pc = 0, sr = 0, cause = 0, epc = 0, k0 = 0;
    int in_exc = 0, phase = 0, depth = 0;
};

// Copies the state at handler entry, because the live values have changed by the time the
// assertions run. Entry holds plain integers, so a long jump past one skips no destructor.
Entry capture(CPUState* c, uint32_t pc)
{
    Entry e;
    e.pc = pc;
    e.sr = c->cop0[kCop0Sr];
    e.cause = c->cop0[kCop0Cause];
    e.epc = c->cop0[kCop0Epc];
    e.k0 = c->gpr[26];
    e.in_exc = in_exception;
    e.phase = g_exec_phase;
    e.depth = exception_nest_depth;
    return e;
}

TEST_F(ExcDelivery, a_vblank_raised_by_the_clock_enters_the_ram_vector_handler_and_returns)
{
    // The armed address becomes EPC. Without it delivery would fall back to the sentinel, which
    // changes how registers are restored.
    psx_irq_arm_compiled_resume_pc(kResume);
    // Only the mask is opened here; raise_irq would also set the pending bit that the clock has to
    // raise by itself.
    i_mask = 1u << kIrqVblank;
    // A stale exception code, a stale branch-delay bit and unrelated low bits.
    cpu().cop0[kCop0Cause] = 0x80000000u | 0x7Cu | 0x83u;
    psx_advance_cycles(kPsxCyclesPerFrame);
    ASSERT_EQ(i_stat & 1u, 1u) << "the clock raises the vblank";

    Entry seen;
    g_mini_run_script = [&](CPUState* c, uint32_t pc) {
        seen = capture(c, pc);
        guest_ack(kIrqVblank);
    };
    const uint64_t delivered = g_vblank_deliver_count;
    psx_check_interrupts(&cpu());

    ASSERT_EQ(g_mini_run_calls, 1);
    EXPECT_EQ(seen.pc, kHandler);
    EXPECT_EQ(seen.k0, kHandler) << "the vector's register holds the handler address";
    EXPECT_EQ(seen.sr, kSrInHandler) << "mode stack pushed, interrupts off";
    EXPECT_EQ(seen.cause, 0x83u | kCauseIp2)
        << "exception code cleared, taken between instructions (bit 31 clear), IP2 set, other bits kept";
    EXPECT_EQ(seen.epc, kResume);
    EXPECT_EQ(seen.in_exc, 1);
    EXPECT_EQ(seen.phase, 3);
    EXPECT_EQ(g_vblank_deliver_count, delivered + 1);

    EXPECT_EQ(cpu().cop0[kCop0Sr], kSrEnabled) << "a handler without RFE has the stack popped for it";
    EXPECT_EQ(cpu().cop0[kCop0Epc], kResume);
    EXPECT_EQ(in_exception, 0);
    EXPECT_EQ(exception_nest_depth, 0);
    EXPECT_EQ(g_exec_phase, 0);
    // The newest record sits at seq - 1 and describes the interrupted state: its sr is 0x401, the
    // value before the push.
    const PsxIrqCtxRecord& rec = g_irqctx_ring[(g_irqctx_seq - 1) % kPsxIrqCtxRingSize];
    EXPECT_EQ(rec.resume_pc, kResume);
    EXPECT_EQ(rec.epc, kResume);
    EXPECT_EQ(rec.vblank_pending, 1u);
    EXPECT_EQ(rec.sr, kSrEnabled);
}

// Entry shifts the KU/IE pairs up one place; a handler that returns without
// RFE has them shifted back as RFE does, which leaves the oldest pair (bits
// 4-5) as it was in the handler.
TEST_F(ExcDelivery, the_mode_stack_is_pushed_on_entry_and_popped_as_rfe_pops_it)
{
    // Second row: the pairs of 0x40D, lowest first, are 1, 3, 0. The push makes them 0, 1, 3,
    // which is 0x434; the pop moves the upper two down and leaves the oldest at 3, which is 0x43D.
    // In the third row the 3 in the oldest pair of 0x431 is shifted out and lost.
    struct Case {
        const char* what;
        uint32_t before, in_handler, after;
    } cases[] = {
        {"only IEc", 0x401u, 0x404u, 0x401u},
        {"previous pair set", 0x40Du, 0x434u, 0x43Du},
        {"old pair dropped by the push", 0x431u, 0x404u, 0x401u},
        {"user mode", 0x403u, 0x40Cu, 0x403u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh setup per row restarts the run counter and drops the cooldown left by the
        // previous delivery, which would refuse this one.
        SetUp();
        cpu().cop0[kCop0Sr] = c.before;
        psx_irq_arm_compiled_resume_pc(kResume);
        raise_irq(kIrqCdrom);
        uint32_t seen = 0;
        g_mini_run_script = [&](CPUState* cpu_in, uint32_t) {
            seen = cpu_in->cop0[kCop0Sr];
            guest_ack(kIrqCdrom);
        };
        psx_check_interrupts(&cpu());
        ASSERT_EQ(g_mini_run_calls, 1);
        EXPECT_EQ(seen, c.in_handler);
        EXPECT_EQ(cpu().cop0[kCop0Sr], c.after);
    }
}

// A handler left through a thread restore has installed the whole context of
// that thread, SR included (already popped): a thread resumed inside its
// critical section keeps IEc clear.
TEST_F(ExcDelivery, a_thread_restored_inside_the_handler_keeps_the_sr_it_was_given)
{
    constexpr uint32_t kRestoredSr = 0x414u; // IEc clear, IEp and IEo set
    psx_irq_arm_compiled_resume_pc(kResume);
    raise_irq(kIrqCdrom);
    g_mini_run_script = [](CPUState* c, uint32_t) {
        guest_ack(kIrqCdrom);
        c->cop0[kCop0Sr] = kRestoredSr;
        c->pc = 0x80016000u;
        // Stands in for a thread restore: SR and pc are installed first, then the reason is named,
        // then the handler is left. Popping 0x414 once more would give 0x415, switching interrupts
        // on inside the thread's critical section.
        g_exc_escape_reason = kExcEscapeThreadRestored;
        g_rfe_escape_pending = 0;
        psx_exception_longjmp();
    };
    psx_check_interrupts(&cpu());
    ASSERT_EQ(g_mini_run_calls, 1);
    EXPECT_EQ(cpu().cop0[kCop0Sr], kRestoredSr) << "no second pop on top of the restored SR";
    EXPECT_EQ(in_exception, 0);
}

TEST_F(ExcDelivery, the_handler_address_comes_from_the_boot_vector_or_the_ram_vector_immediates)
{
    // First row: BEV selects the ROM vector, so the RAM words are ignored and k0 stays as it was.
    // Third row: the low half 0x8010 counts as -0x7FF0, and 0x80010000 - 0x7FF0 is 0x80008010.
    // Fourth row: the address still comes from the immediates, but r0 cannot take it and k0 is
    // left alone.
    struct Case {
        const char* what;
        uint32_t sr;
        uint32_t lui, addiu;
        uint32_t handler;
        uint32_t k0_after; // k0 as the handler sees it (starts 0x5A5A5A5A)
    } cases[] = {
        {"BEV set: boot vector", kSrEnabled | kSrBev, kLuiK0, kAddiuK0, 0xBFC00180u, 0x5A5A5A5Au},
        {"positive low half", kSrEnabled, kLuiK0, kAddiuK0, 0x80012340u, 0x80012340u},
        {"negative low half is sign-extended", kSrEnabled, kLuiK0, 0x275A8010u, 0x80008010u, 0x80008010u},
        {"vector loading r0 sets no register", kSrEnabled, 0x3C008001u, 0x24002340u, 0x80012340u, 0x5A5A5A5Au},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        psx_write_word(0x80000080u, c.lui);
        psx_write_word(0x80000084u, c.addiu);
        cpu().cop0[kCop0Sr] = c.sr;
        cpu().gpr[26] = 0x5A5A5A5Au;
        psx_irq_arm_compiled_resume_pc(kResume);
        raise_irq(kIrqCdrom);
        Entry seen;
        g_mini_run_script = [&](CPUState* ctx, uint32_t pc) { seen = capture(ctx, pc); };
        psx_check_interrupts(&cpu());
        ASSERT_EQ(g_mini_run_calls, 1);
        EXPECT_EQ(seen.pc, c.handler);
        EXPECT_EQ(seen.k0, c.k0_after);
    }
}

TEST_F(ExcDelivery, epc_is_the_resume_address_only_when_it_is_returnable_guest_code)
{
    // The dirty-RAM address is preferred to the compiled one, and the pc field counts only with
    // top_level set. Whatever address results must be word-aligned and lie in RAM or BIOS ROM,
    // otherwise the sentinel takes its place: 0x80200000 is the first byte past 2 MiB, and
    // 0x80011002 is not a multiple of 4.
    struct Case {
        const char* what;
        uint32_t dirty_resume, compiled_resume;
        int top_level;
        uint32_t pc_field;
        uint32_t epc;
    } cases[] = {
        {"RAM, cached", 0, 0x80011000u, 0, 0, 0x80011000u},
        {"RAM, uncached", 0, 0xA0011000u, 0, 0, 0xA0011000u},
        {"BIOS ROM", 0, 0xBFC01000u, 0, 0, 0xBFC01000u},
        {"dirty-RAM resume wins over the compiled one", 0x80022000u, 0x80011000u, 0, 0, 0x80022000u},
        {"top-level resume takes the pc field", 0, 0, 1, 0x80033000u, 0x80033000u},
        {"no resume address", 0, 0, 0, 0x80033000u, kPsxExceptionSentinel},
        {"beyond the 2 MiB of RAM", 0x80200000u, 0, 0, 0, kPsxExceptionSentinel},
        {"misaligned", 0x80011002u, 0, 0, 0, kPsxExceptionSentinel},
        {"scratchpad", 0x1F800100u, 0, 0, 0, kPsxExceptionSentinel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // A marker at the sentinel address shows when delivery clears that word: it reads 0 in the
        // rows that fall back to the sentinel and survives in the others.
        psx_write_word(kPsxExceptionSentinel, 0xDEADBEEFu);
        s_compiled_interrupt_resume_pc = c.compiled_resume;
        g_dirty_safe_resume_pc = c.dirty_resume;
        g_sched_top_level_resume = c.top_level;
        cpu().pc = c.pc_field;
        raise_irq(kIrqCdrom);
        Entry seen;
        int reason_inside = -1;
        uint32_t dirty_resume_inside = 1;
        g_mini_run_script = [&](CPUState* ctx, uint32_t pc) {
            seen = capture(ctx, pc);
            reason_inside = g_exc_escape_reason;
            dirty_resume_inside = g_dirty_safe_resume_pc;
        };
        psx_check_interrupts(&cpu());
        ASSERT_EQ(g_mini_run_calls, 1);
        EXPECT_EQ(seen.epc, c.epc);
        EXPECT_EQ(g_exception_real_epc, c.epc);
        const bool sentinel = c.epc == kPsxExceptionSentinel;
        EXPECT_EQ(reason_inside, sentinel ? kExcEscapeSentinelEpc : kExcEscapeNone);
        EXPECT_EQ(psx_read_word(kPsxExceptionSentinel), sentinel ? 0u : 0xDEADBEEFu);
        EXPECT_EQ(dirty_resume_inside, 0u) << "the dirty-RAM latch is cleared while the handler runs";
        EXPECT_EQ(g_dirty_safe_resume_pc, c.dirty_resume) << "and put back afterwards";
    }
}

TEST_F(ExcDelivery, a_sentinel_epc_restores_every_register_the_handler_changed)
{
    // Each register gets a value of its own, so a restore that mixed two of them up would show. r0
    // is left out because it is hardwired to zero.
    for (int i = 1; i < 32; ++i) cpu().gpr[i] = 0x1000u + static_cast<uint32_t>(i);
    cpu().hi = 0x4E4E;
    cpu().lo = 0x4F4F;
    raise_irq(kIrqCdrom); // no resume address: EPC becomes the sentinel
    g_mini_run_script = [&](CPUState* c, uint32_t) {
        for (int i = 1; i < 32; ++i) c->gpr[i] = 0xBAD00000u + static_cast<uint32_t>(i);
        c->hi = c->lo = 0;
        // This handler marks the RFE and then returns instead of long-jumping, so the full restore
        // is checked for a plain return.
        psx_rfe_mark_escape();
        EXPECT_EQ(g_rfe_escape_pending, 1);
        EXPECT_EQ(g_exc_escape_reason, kExcEscapeSentinelEpc) << "RFE keeps the sentinel reason";
        guest_ack(kIrqCdrom);
    };
    psx_check_interrupts(&cpu());
    ASSERT_EQ(g_mini_run_calls, 1);
    for (int i = 1; i < 32; ++i) EXPECT_EQ(cpu().gpr[i], 0x1000u + static_cast<uint32_t>(i)) << "r" << i;
    EXPECT_EQ(cpu().hi, 0x4E4Eu);
    EXPECT_EQ(cpu().lo, 0x4F4Fu);
    EXPECT_EQ(g_irqctx_ring[(g_irqctx_seq - 1) % kPsxIrqCtxRingSize].restored, 1u);
}

TEST_F(ExcDelivery, rfe_outside_a_handler_and_an_escape_without_a_delivery_change_nothing)
{
    // With in_exception at 0 the mark is ignored, so an RFE in ordinary code leaves no pending
    // escape for the next delivery to act on.
    psx_rfe_mark_escape();
    EXPECT_EQ(g_rfe_escape_pending, 0);
    EXPECT_EQ(g_exc_escape_reason, kExcEscapeNone);
    // No delivery frame exists: the escape must not jump through a stale buffer.
    psx_exception_longjmp();
    psx_restore_state_escape();
    EXPECT_EQ(in_exception, 0);
}

TEST_F(ExcDelivery, registers_come_back_only_as_the_restore_rule_allows)
{
    // The first and third rows bring register 2 back to 0x2222. In the second, the same jump back
    // to EPC leaves the handler's 0x9999 in place, because under rule 3 a plain return is not
    // enough.
    struct Case {
        const char* what;
        int netplay;     // automatic rule: 3 in netplay, 1 otherwise
        bool rfe_escape; // leave through RFE and the sentinel jump instead of returning
        bool restored;
    } cases[] = {
        {"rule 1: returned to EPC", 0, false, true},
        {"rule 3: a plain return keeps the handler's registers", 1, false, false},
        {"rule 3: an RFE escape on the same thread restores", 1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Gives delivery a current thread to compare before and after the handler; it stays A
        // here, which the RFE row's restore depends on.
        install_threads();
        g_stub.netplay_live = c.netplay;
        cpu().gpr[2] = 0x2222u;
        psx_irq_arm_compiled_resume_pc(kResume);
        raise_irq(kIrqCdrom);
        bool after_escape = false;
        const bool rfe = c.rfe_escape;
        g_mini_run_script = [&](CPUState* ctx, uint32_t) {
            ctx->gpr[2] = 0x9999u;
            ctx->pc = kResume; // the handler's jump back to EPC
            guest_ack(kIrqCdrom);
            if (rfe) {
                psx_rfe_mark_escape();
                psx_exception_longjmp();
                // Reached only if the jump came back; the flag turns that into a failed check
                // after the delivery.
                after_escape = true;
            }
        };
        psx_check_interrupts(&cpu());
        ASSERT_EQ(g_mini_run_calls, 1);
        EXPECT_FALSE(after_escape) << "the escape does not return into the handler";
        EXPECT_EQ(cpu().gpr[2], c.restored ? 0x2222u : 0x9999u);
        EXPECT_EQ(in_exception, 0);
        EXPECT_EQ(g_exc_escape_reason, kExcEscapeNone);
        EXPECT_EQ(g_rfe_escape_pending, 0);
        g_stub.netplay_live = 0;
    }
}

TEST_F(ExcDelivery, cooldown_depends_on_what_the_handler_left_pending)
{
    // What matters is I_STAT when the handler ends. Unchanged, it brings the same-I_STAT cooldown;
    // in the third row the CD-ROM bit is gone and the timer bit is new, so the default applies. An
    // acknowledged controller interrupt leaves none, and the next one is taken at the very next
    // check.
    struct Case {
        const char* what;
        uint32_t raise_bit;
        bool ack;
        int arrives_in_handler; // another interrupt raised by the handler's time, or -1
        uint32_t cooldown;
    } cases[] = {
        {"acknowledged", kIrqCdrom, true, -1, kPsxCooldownDefault},
        {"same I_STAT still pending", kIrqCdrom, false, -1, kPsxCooldownSameIstat},
        {"another interrupt arrived meanwhile", kIrqCdrom, true, kIrqTimer0, kPsxCooldownDefault},
        {"controller interrupt acknowledged", kIrqSio, true, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        psx_irq_arm_compiled_resume_pc(kResume);
        raise_irq(c.raise_bit);
        const uint32_t bit = c.raise_bit;
        const bool ack = c.ack;
        const int arrives = c.arrives_in_handler;
        g_mini_run_script = [&](CPUState*, uint32_t) {
            if (ack) guest_ack(bit);
            if (arrives >= 0) raise_irq(static_cast<uint32_t>(arrives));
        };
        psx_check_interrupts(&cpu());
        ASSERT_EQ(g_mini_run_calls, 1);
        // The deadline is an absolute time counted from the handler's return, not from its entry,
        // and 0 means there is none.
        const uint64_t returned_at = psx_current_time();
        EXPECT_EQ(post_exception_cooldown_until, c.cooldown ? returned_at + c.cooldown : 0u);

        // The next interrupt waits exactly the cooldown.
        raise_irq(c.raise_bit);
        // The second delivery needs no script, since the run counter alone shows that it happened.
        g_mini_run_script = nullptr;
        const uint64_t seq = event_ring_seq;
        if (c.cooldown > 1) {
            // Advancing by the cooldown less one stops one cycle short of the deadline. Both
            // checks are refused there and share a single record; the one further cycle below
            // reaches the deadline and lets the delivery through.
            psx_advance_cycles(c.cooldown - 1);
            psx_check_interrupts(&cpu());
            psx_check_interrupts(&cpu());
            EXPECT_EQ(g_mini_run_calls, 1) << "refused inside the cooldown";
            EXPECT_EQ(refusals_since(seq, kIrqOutcomeCooldown), 1u) << "one refusal record while it lasts";
            psx_advance_cycles(1);
        }
        psx_check_interrupts(&cpu());
        EXPECT_EQ(g_mini_run_calls, 2) << "delivered once the cooldown is over";
    }
}

TEST_F(ExcDelivery, without_a_hook_table_delivery_runs_no_guest_code_and_returns_as_if_handled)
{
    // Without hooks there is nothing to run the handler with, yet the delivery is still counted,
    // EPC is set and SR ends up popped, so the interrupted code can go on.
    mini_host_set_hooks_installed(false);
    psx_irq_arm_compiled_resume_pc(kResume);
    raise_irq(kIrqVblank);
    const uint64_t delivered = g_irq_deliver_count;
    psx_check_interrupts(&cpu());
    EXPECT_EQ(g_mini_run_calls, 0);
    EXPECT_EQ(g_irq_deliver_count, delivered + 1);
    EXPECT_EQ(cpu().cop0[kCop0Epc], kResume);
    EXPECT_EQ(cpu().cop0[kCop0Sr], kSrEnabled);
    EXPECT_EQ(in_exception, 0);
    EXPECT_EQ(post_exception_cooldown_until, psx_current_time() + kPsxCooldownSameIstat)
        << "nobody acknowledged: the long cooldown keeps the machine from spinning";
}

TEST_F(ExcDelivery, an_rfe_escape_from_a_nested_delivery_unwinds_only_the_inner_handler)
{
    psx_irq_arm_compiled_resume_pc(kResume);
    raise_irq(kIrqVblank);
    int level = 0;
    int outer_resumed = 0;
    bool inner_after_escape = false, outer_after_escape = false;
    Entry inner_seen;
    uint64_t depth_refusals = 0;
    g_mini_run_script = [&](CPUState* c, uint32_t pc) {
        // The same lambda serves both deliveries, and level tells the outer run from the inner
        // one.
        if (++level == 1) {
            // Outer: acknowledge, allow interrupts, and take the CD-ROM's.
            guest_ack(kIrqVblank);
            c->cop0[kCop0Sr] |= kSrIEc;
            raise_irq(kIrqCdrom);
            // The inner delivery gets a resume address of its own, so its EPC can be told from the
            // outer one's kResume.
            psx_irq_arm_compiled_resume_pc(0x80015000u);
            psx_check_interrupts(c);
            ++outer_resumed;
            // The outer leaves by RFE too: its own jump buffer must be back.
            c->cop0[kCop0Sr] &= ~kSrIEc;
            psx_rfe_mark_escape();
            psx_exception_longjmp();
            outer_after_escape = true;
            return;
        }
        inner_seen = capture(c, pc);
        // A third level is never delivered.
        c->cop0[kCop0Sr] |= kSrIEc;
        // IEc is set and the timer bit is pending, so the only thing left to refuse this check is
        // that two deliveries are already active; g_nestgate_depth counts that refusal.
        raise_irq(kIrqTimer0);
        const uint64_t before = g_nestgate_depth;
        psx_check_interrupts(c);
        depth_refusals = g_nestgate_depth - before;
        c->cop0[kCop0Sr] &= ~kSrIEc;
        // The refused timer interrupt is acknowledged along with the CD-ROM's, so neither is still
        // pending when the outer handler goes on.
        guest_ack(kIrqCdrom);
        guest_ack(kIrqTimer0);
        psx_rfe_mark_escape();
        psx_exception_longjmp();
        inner_after_escape = true;
    };
    psx_check_interrupts(&cpu());

    EXPECT_EQ(g_mini_run_calls, 2);
    EXPECT_EQ(depth_refusals, 1u);
    EXPECT_FALSE(inner_after_escape);
    EXPECT_EQ(outer_resumed, 1) << "the outer handler goes on once after the inner escape";
    EXPECT_FALSE(outer_after_escape);
    EXPECT_EQ(inner_seen.epc, 0x80015000u);
    EXPECT_EQ(inner_seen.depth, 2);
    EXPECT_EQ(inner_seen.sr, 0x400u | (0x5u << 2)) << "the outer's SR 0x405 pushed";
    EXPECT_EQ(in_exception, 0);
    EXPECT_EQ(exception_nest_depth, 0);
    // SR step by step: 0x401 is pushed to 0x404, the outer sets IEc for 0x405, the inner push
    // gives 0x414 and its pop 0x415. The outer then clears IEc, back to 0x414, and the last pop
    // yields 0x415.
    EXPECT_EQ(cpu().cop0[kCop0Sr], 0x415u)
        << "both pops bring IEc back; the oldest pair keeps what the inner push put there, as RFE leaves it";
}

TEST_F(ExcDelivery, a_handler_with_interrupts_masked_takes_no_nested_delivery)
{
    psx_irq_arm_compiled_resume_pc(kResume);
    raise_irq(kIrqVblank);
    g_mini_run_script = [&](CPUState* c, uint32_t) {
        // A nested delivery would run this same lambda. Returning at once keeps it from raising
        // more interrupts, and the run counter still gives it away.
        if (g_mini_run_calls > 1) return;
        raise_irq(kIrqCdrom);
        psx_check_interrupts(c); // IEc is still clear
        guest_ack(kIrqVblank);
        guest_ack(kIrqCdrom);
    };
    psx_check_interrupts(&cpu());
    EXPECT_EQ(g_mini_run_calls, 1);
}

TEST_F(ExcDelivery, a_state_load_inside_the_handler_reruns_it_at_the_loaded_pc)
{
    psx_irq_arm_compiled_resume_pc(kResume);
    raise_irq(kIrqVblank);
    // A nonzero depth makes both halves visible: the rerun has to start from 0, and the 5 has to
    // be back once the delivery is over.
    g_psx_dispatch_depth = 5;
    uint32_t second_pc = 0;
    int depth_in_rerun = -1;
    bool after_escape = false;
    g_mini_run_script = [&](CPUState* c, uint32_t pc) {
        if (g_mini_run_calls == 1) {
            // The address has to be in pc before the escape, because the rerun takes its start
            // from there. The interrupt is left unacknowledged until the second run.
            c->pc = 0x80015000u; // where the loaded state resumes
            psx_restore_state_escape();
            after_escape = true;
            return;
        }
        second_pc = pc;
        depth_in_rerun = g_psx_dispatch_depth;
        guest_ack(kIrqVblank);
    };
    psx_check_interrupts(&cpu());
    EXPECT_FALSE(after_escape);
    EXPECT_EQ(g_mini_run_calls, 2);
    EXPECT_EQ(second_pc, 0x80015000u);
    EXPECT_EQ(depth_in_rerun, 0);
    EXPECT_EQ(g_psx_dispatch_depth, 5);
    EXPECT_EQ(g_irqctx_ring[(g_irqctx_seq - 1) % kPsxIrqCtxRingSize].restore_count, 1u);
    EXPECT_EQ(in_exception, 0);
}

// ---- thread switches ----

int s_step = 0;

// Makes one interrupt check, then ends the loop by returning 0. The counter goes up before the
// check because a thread switch long-jumps out of it: when the loop calls in again, s_step is
// already 1. It must be set to 0 before each loop.
int step_check_once(void*)
{
    if (s_step++ > 0) return 0;
    psx_check_interrupts(&cpu());
    return 1;
}

TEST_F(ExcDelivery, a_thread_switch_in_the_handler_long_jumps_to_the_run_loop)
{
    install_threads();
    psx_irq_arm_compiled_resume_pc(kResume);
    raise_irq(kIrqVblank);
    g_mini_run_script = [&](CPUState*, uint32_t) {
        guest_ack(kIrqVblank);
        psx_write_word(kPcw, kTcbB); // the BIOS switched threads
    };
    s_step = 0;
    // The switch leaves the check by a long jump, so the check has to run under the loop that
    // catches it. The one resume counted is that jump.
    const int resumes = mini_host_run_loop(step_check_once, nullptr, 4);
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(g_sched_escape.request, 1u);
    EXPECT_EQ(g_sched_escape.thread, kTcbB);
    EXPECT_EQ(g_sched_escape.pc, 0u);
    EXPECT_EQ(in_exception, 0);
    EXPECT_EQ(exception_nest_depth, 0);
    // The armed address belonged to the interrupted thread and must not serve as EPC for the next
    // one.
    EXPECT_EQ(s_compiled_interrupt_resume_pc, 0u);
}

TEST_F(ExcDelivery, a_switch_during_a_native_call_waits_for_a_safe_check)
{
    install_threads();
    psx_irq_arm_compiled_resume_pc(kResume);
    raise_irq(kIrqVblank);
    g_psx_dispatch_depth = 1; // native code is on the host stack
    cpu().gpr[2] = 0x2222u;
    g_mini_run_script = [&](CPUState* c, uint32_t) {
        guest_ack(kIrqVblank);
        c->gpr[2] = 0x9999u;
        psx_write_word(kPcw, kTcbB);
    };
    psx_check_interrupts(&cpu()); // returns: the switch is deferred
    EXPECT_EQ(cpu().pc, kResume) << "the interrupted code goes on";
    EXPECT_EQ(cpu().gpr[2], 0x2222u);
    EXPECT_EQ(cpu().cop0[kCop0Sr], kSrEnabled);
    // The handler stored kTcbB, but delivery put kTcbA back and kept the switch for later, because
    // the code that runs until then still belongs to A.
    EXPECT_EQ(psx_read_word(kPcw), kTcbA) << "still the old thread until the switch";
    EXPECT_TRUE(psx_interrupt_delivery_needed(&cpu())) << "the shard wrappers must come back";

    // The next check outside the native call makes the switch.
    g_psx_dispatch_depth = 0;
    // No interrupt is raised this time and the vblank was acknowledged, so it is the deferred
    // switch alone that sends this check to the run loop.
    psx_irq_arm_compiled_resume_pc(0x80011100u);
    s_step = 0;
    const int resumes = mini_host_run_loop(step_check_once, nullptr, 4);
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(g_sched_escape.request, 1u);
    EXPECT_EQ(g_sched_escape.thread, kTcbB);
    EXPECT_EQ(psx_read_word(kPcw), kTcbB);
    EXPECT_FALSE(psx_interrupt_delivery_needed(&cpu()));
}

// ---- the check point ----

TEST_F(ExcDelivery, masked_interrupts_are_not_delivered_and_poll_only_on_the_cadence)
{
    // Each row lacks one of the two SR bits a hardware interrupt needs, the global enable IEc or
    // the line mask IM2, while the interrupt itself is pending and unmasked in I_MASK.
    struct Case {
        const char* what;
        uint32_t sr;
    } cases[] = {
        {"IM2 clear", kSrIEc},
        {"IEc clear", kSrIm2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        cpu().cop0[kCop0Sr] = c.sr;
        psx_irq_arm_compiled_resume_pc(kResume);
        raise_irq(kIrqCdrom);
        // Counting from 1 makes one check fewer than the cadence, so 16,383 checks pass without a
        // poll and the next one polls.
        for (uint32_t i = 1; i < kPsxPollCadence; ++i) psx_check_interrupts(&cpu());
        EXPECT_EQ(stub_count("savestate_poll"), 0);
        psx_check_interrupts(&cpu());
        EXPECT_EQ(stub_count("savestate_poll"), 1) << "the 16,384th check polls";
        EXPECT_EQ(g_mini_run_calls, 0);
        EXPECT_EQ(cpu().cop0[kCop0Sr], c.sr);
    }
}

TEST_F(ExcDelivery, a_software_interrupt_is_delivered_without_a_hardware_one)
{
    psx_irq_arm_compiled_resume_pc(kResume);
    // Bit 8 is the first software interrupt, as a mask in SR and as a request in Cause. With IEc
    // set the two together are enough, and no device has raised anything.
    cpu().cop0[kCop0Sr] = kSrIEc | (1u << 8);
    cpu().cop0[kCop0Cause] = 1u << 8;
    Entry seen;
    g_mini_run_script = [&](CPUState* c, uint32_t pc) {
        seen = capture(c, pc);
        // The request lives in Cause itself, so the handler withdraws it there; a store to I_STAT
        // would not touch it.
        c->cop0[kCop0Cause] = 0;
    };
    psx_check_interrupts(&cpu());
    ASSERT_EQ(g_mini_run_calls, 1);
    EXPECT_EQ(seen.cause & kCauseIp2, 0u);
    EXPECT_EQ(stub_count("savestate_poll"), 1) << "the full path polls at every check";
}

TEST_F(ExcDelivery, the_latch_reports_a_check_at_the_current_cycle_and_address)
{
    EXPECT_TRUE(psx_irq_arm_compiled_resume_pc(0));
    EXPECT_FALSE(psx_irq_arm_compiled_resume_pc(0x80012342u));
    EXPECT_EQ(s_compiled_interrupt_resume_pc, 0u) << "misaligned addresses are not armed";
    EXPECT_FALSE(psx_irq_arm_compiled_resume_pc(0xA0012340u));

    EXPECT_FALSE(psx_interrupts_checked_at_current_cycle(0x80012340u)) << "nothing checked since the load";
    cpu().cop0[kCop0Cause] = 1u << 8; // the full path latches
    cpu().cop0[kCop0Sr] = 1u << 8;    // but IEc is clear: no delivery
    psx_check_interrupts(&cpu());
    EXPECT_TRUE(psx_interrupts_checked_at_current_cycle(0x80012340u)) << "same address in another segment";
    EXPECT_FALSE(psx_interrupts_checked_at_current_cycle(0x80012344u));
    // The latch holds for one cycle only: the address still matches, but the time does not.
    psx_advance_cycles(1);
    EXPECT_FALSE(psx_interrupts_checked_at_current_cycle(0x80012340u));
}

TEST_F(ExcDelivery, a_state_load_clears_the_cooldown_and_the_latch)
{
    psx_irq_arm_compiled_resume_pc(kResume);
    raise_irq(kIrqCdrom);
    psx_check_interrupts(&cpu()); // nobody acknowledges: long cooldown
    ASSERT_NE(post_exception_cooldown_until, 0u);
    interrupts_resync_after_restore();
    EXPECT_EQ(post_exception_cooldown_until, 0u);
    // UINT64_MAX serves as a cycle no check was made at, so a check from before the load cannot be
    // mistaken for a current one.
    EXPECT_EQ(s_last_interrupt_check_cycle, UINT64_MAX);
    EXPECT_EQ(s_compiled_interrupt_resume_pc, 0u);
    // The resync dropped the armed address, so it is armed again. The CD-ROM interrupt was never
    // acknowledged and no time has passed; a cooldown still in force would refuse the check below.
    psx_irq_arm_compiled_resume_pc(kResume);
    psx_check_interrupts(&cpu());
    EXPECT_EQ(g_mini_run_calls, 2) << "delivered again at once";
}

} // namespace
