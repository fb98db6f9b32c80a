// The native call contract: a compiled callee that comes back with another
// stack or return address starts a bail that only the frame with the matching
// return address and stack resolves; the ledger counts each broken pair once
// per sighting; the resumption at the return address takes a pending
// interrupt there and follows a handler's redirect; the call into the
// compiled program reports how it ended; the call/return trace records only
// inside its window. Interrupts are delivered by the real check point into a
// scripted handler of the mini host.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/interp/call_contract.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/psx_core.h"
#include "tests/support/mini_host.h"

namespace {

constexpr uint32_t kReturn = 0x800A0108u;
// Top of the inner frame's stack; the frames further out in these tests lie at higher addresses.
constexpr uint32_t kSp = 0x801FFF00u;
constexpr uint32_t kTarget = 0x80020000u;
constexpr uint32_t kSrEnabled = 0x401u; // IEc and IM2

CPUState& cpu()
{
    return g_mini_cpu;
}

class CallContract : public ::testing::Test {
protected:
    // The table tests call this again for each row, so one row's bail, ledger entries and
    // registers do not reach the next. It leaves the stack pointer and return address as a callee
    // that kept its contract would.
    void SetUp() override
    {
        mini_host_reset();
        interrupts_resync_after_restore();
        g_psx_call_bail = 0;
        g_psx_bail_first = 0;
        g_psx_bail_resolved = 0;
        g_async_rfe_fire_count = 0;
        std::memset(s_bail_ledger, 0, sizeof s_bail_ledger);
        s_bail_unique = 0;
        g_callret_lo = g_callret_hi = 0;
        g_callret_seq = 0;
        std::memset(g_callret_ring, 0, sizeof g_callret_ring);
        cpu().gpr[29] = kSp;
        cpu().gpr[31] = kReturn;
    }
    void TearDown() override
    {
        // These are plain globals that outlive the fixture; a bail left set would make the next
        // contract check look for a matching frame instead of judging a fresh return.
        g_psx_call_bail = 0;
        g_callret_lo = g_callret_hi = 0;
    }
};

// Adds up the used flags, which are 0 or 1, and so counts the occupied slots.
uint32_t used_ledger_slots()
{
    uint32_t n = 0;
    for (const PsxBailLedgerSlot& s : s_bail_ledger) n += s.used;
    return n;
}

// Looks up by expected and actual return address, the pair that identifies a ledger entry; the
// stack values are carried along but are not part of the key.
const PsxBailLedgerSlot* ledger_slot(uint32_t return_pc, uint32_t r31)
{
    for (const PsxBailLedgerSlot& s : s_bail_ledger) {
        if (s.used && s.return_pc == return_pc && s.r31 == r31) return &s;
    }
    return nullptr;
}

TEST_F(CallContract, a_callee_is_checked_on_its_stack_and_return_address)
{
    // The second row drops the top three address bits, turning 0x801FFF00 into 0x001FFF00. That is
    // the same physical place, so the comparison must not depend on the segment.
    struct Case {
        const char* what;
        uint32_t sp_after;
        uint32_t r31_after;
        int broken;
    } const cases[] = {
        {"returned as called", kSp, kReturn, 0},
        {"other segment, same place", kSp & 0x1FFFFFFFu, kReturn & 0x1FFFFFFFu, 0},
        {"stack 8 bytes lower", kSp - 8, kReturn, 1},
        {"returned elsewhere", kSp, 0x800A0200u, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        cpu().gpr[29] = c.sp_after;
        cpu().gpr[31] = c.r31_after;
        // A kept contract must leave the pc field alone, and 0 makes any write to it visible.
        cpu().pc = 0;
        EXPECT_EQ(psx_call_contract(&cpu(), kReturn, kSp), c.broken) << c.what;
        EXPECT_EQ(g_psx_call_bail, c.broken) << c.what;
        EXPECT_EQ(g_psx_bail_first, static_cast<uint64_t>(c.broken)) << c.what;
        EXPECT_EQ(used_ledger_slots(), static_cast<uint32_t>(c.broken)) << c.what;
        EXPECT_EQ(cpu().pc, c.broken ? c.r31_after : 0u) << c.what << ": a bail continues where the callee returned";
    }
}

TEST_F(CallContract, the_same_broken_pair_only_counts_again)
{
    cpu().gpr[29] = kSp - 8;
    for (int i = 0; i < 3; ++i) {
        // Without this the second call would find the bail still in flight and act as an unwinding
        // frame, and the ledger would not count again.
        g_psx_call_bail = 0;
        EXPECT_EQ(psx_call_contract(&cpu(), kReturn, kSp), 1);
    }
    EXPECT_EQ(s_bail_unique, 1u);
    // Only the stack differed here, so both halves of the key are the same address.
    const PsxBailLedgerSlot* s = ledger_slot(kReturn, kReturn);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->count, 3u);
    EXPECT_EQ(s->sp_before, kSp);
    EXPECT_EQ(s->sp_after, kSp - 8);
}

TEST_F(CallContract, a_full_probe_chain_counts_in_the_home_slot)
{
    const uint32_t r31 = 0x800A0300u;
    // Repeats the ledger's own hash over its 1024 slots and has to stay in step with it. For these
    // two addresses the low ten bits are 648 and 256, whose exclusive or gives slot 904, so the
    // chain filled below is 904 to 919.
    const uint32_t home = ((kReturn * 433u) ^ (r31 * 567u)) & 1023u;
    for (uint32_t k = 0; k < 16; ++k) {
        PsxBailLedgerSlot& s = s_bail_ledger[(home + k) & 1023u];
        s.used = 1;
        s.return_pc = 0x1000u + k; // other pairs
        s.r31 = 0x2000u;
        // A count other than zero shows that the overflow adds to the existing value: 5 becomes 6
        // in the home slot.
        s.count = 5;
    }
    psx_bail_record(kReturn, kSp, r31, kSp);
    EXPECT_EQ(ledger_slot(kReturn, r31), nullptr) << "no slot is taken over";
    EXPECT_EQ(s_bail_ledger[home].count, 6u);
    EXPECT_EQ(s_bail_ledger[(home + 16) & 1023u].used, 0u) << "probing stops after 16 slots";
}

// Two compiled frames, the inner callee breaks its contract: the inner frame
// reports the break, the outer frame (whose return address and stack the
// callee really returned to) resolves it exactly once.
TEST_F(CallContract, a_bail_unwinds_to_the_frame_whose_return_and_stack_match)
{
    // The stack grows downwards, so the outer frame's pointer is 0x40 above the inner one's.
    const uint32_t outer_return = 0x800A0020u, outer_sp = kSp + 0x40;
    cpu().gpr[31] = outer_return; // the inner callee returned straight to the outer caller
    cpu().gpr[29] = outer_sp;
    EXPECT_EQ(psx_call_contract(&cpu(), kReturn, kSp), 1) << "inner frame";
    ASSERT_EQ(g_psx_call_bail, 1);
    EXPECT_EQ(cpu().pc, outer_return);

    // The stack matches here but the return address does not; the next check has it the other way
    // round. Both must agree before a bail is resolved.
    EXPECT_EQ(psx_call_contract(&cpu(), 0x800A0500u, outer_sp), 1) << "a frame that does not match keeps unwinding";
    EXPECT_EQ(g_psx_call_bail, 1);
    EXPECT_EQ(psx_call_contract(&cpu(), outer_return, outer_sp - 4), 1) << "same return, other stack";
    EXPECT_EQ(g_psx_call_bail, 1);

    EXPECT_EQ(psx_call_contract(&cpu(), outer_return, outer_sp), 0) << "the matching frame";
    EXPECT_EQ(g_psx_call_bail, 0);
    // With the pc field at zero the frame goes on as after an ordinary return.
    EXPECT_EQ(cpu().pc, 0u);
    // Four checks ran, but the ones made while the bail was in flight are not counted as new
    // breaks.
    EXPECT_EQ(g_psx_bail_first, 1u);
    EXPECT_EQ(g_psx_bail_resolved, 1u);
}

// ---- resumption at the return address ----

struct HandlerScript {
    // Separates a handler that leaves the pc field alone from one that writes 0 to it, which the
    // tests expect to be told apart.
    bool set_pc = false;
    uint32_t pc = 0;
    uint32_t epc_seen = 0;
};
// Global because the handler is a lambda without captures, as the plain function pointer of the
// mini host requires.
HandlerScript g_handler;

// Raises and unmasks interrupt bit 0 and enables interrupts in SR, so the next check that may
// deliver runs the scripted handler. Call it after SetUp, which resets the machine.
void arm_vblank_with_handler(HandlerScript h)
{
    g_handler = h;
    cpu().cop0[kCop0Sr] = kSrEnabled;
    i_mask = 1;
    i_stat = 1;
    g_mini_run_script = [](CPUState* ctx, uint32_t) {
        g_handler.epc_seen = ctx->cop0[kCop0Epc];
        // Without the acknowledgement the interrupt would stay pending and could be delivered
        // again.
        i_stat = 0; // acknowledged
        if (g_handler.set_pc) ctx->pc = g_handler.pc;
    };
}

TEST_F(CallContract, resuming_without_an_interrupt_continues_at_the_return_address)
{
    cpu().pc = 0;
    uint32_t next = 0;
    // A result of 0 means go on at next; 1 means that control went elsewhere and the pc field says
    // where.
    EXPECT_EQ(dirty_ram_finish_call_return(&cpu(), kReturn, &next), 0);
    EXPECT_EQ(next, kReturn);
    EXPECT_EQ(cpu().pc, 0u) << "the pc field is put back";
    EXPECT_EQ(g_mini_run_calls, 0);
}

TEST_F(CallContract, an_interrupt_at_the_return_address_is_taken_there)
{
    // The first and the last row both continue at the return address. What separates them is the
    // counter, which moves when the handler leaves a pc of zero.
    struct Case {
        const char* what;
        HandlerScript handler;
        int result;
        uint32_t pc_after;
        uint64_t fire_count;
    } const cases[] = {
        {"handler returns normally", {}, 0, 0, 0},
        {"handler redirects", {true, 0x800B0000u, 0}, 1, 0x800B0000u, 0},
        {"handler clears the pc field", {true, 0, 0}, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        arm_vblank_with_handler(c.handler);
        cpu().pc = 0;
        uint32_t next = 0;
        EXPECT_EQ(dirty_ram_finish_call_return(&cpu(), kReturn, &next), c.result) << c.what;
        EXPECT_EQ(g_mini_run_calls, 1) << c.what;
        EXPECT_EQ(g_handler.epc_seen, kReturn) << c.what << ": the interrupted code resumes at the return address";
        // After a redirect the target is in the pc field, so next is not looked at.
        if (c.result == 0) {
            EXPECT_EQ(next, kReturn) << c.what;
        }
        EXPECT_EQ(cpu().pc, c.pc_after) << c.what;
        EXPECT_EQ(g_async_rfe_fire_count, c.fire_count) << c.what;
    }
}

TEST_F(CallContract, a_check_already_made_at_the_return_address_is_not_repeated)
{
    arm_vblank_with_handler({});
    post_exception_cooldown_until = psx_cycle_count + 100; // the check latches but delivers nothing
    // Tells the check which address it is being made for; the resumption below compares against
    // that address.
    g_dirty_safe_resume_pc = kReturn;
    psx_check_interrupts(&cpu());
    g_dirty_safe_resume_pc = 0;
    // The interrupt must still be pending at this point, or the final count of 0 would prove
    // nothing.
    ASSERT_EQ(g_mini_run_calls, 0);
    post_exception_cooldown_until = 0; // a second check now would deliver
    uint32_t next = 0;
    EXPECT_EQ(dirty_ram_finish_call_return(&cpu(), kReturn, &next), 0);
    EXPECT_EQ(g_mini_run_calls, 0) << "same cycle, same address: no second check";
}

// ---- the call into the compiled program ----

struct CalleeScript {
    bool set_pc = false;
    uint32_t pc = 0;
    bool bail = false;
    // Starts at a value that is no phase, so a callee that did not run cannot pass for one that
    // saw phase 3.
    int phase_seen = -1;
};
CalleeScript g_callee;

TEST_F(CallContract, a_nonlocal_call_reports_how_the_callee_ended)
{
    // A redirect and a bail both give 1 and leave the target in pc; the exit code is what tells
    // them apart. Without a hook table the call counts as returned though nothing ran.
    struct Case {
        const char* what;
        CalleeScript callee;
        bool hooks;
        int result;
        int exit_code;
        uint32_t pc_after;
    } const cases[] = {
        {"normal return", {}, true, 0, kNlExitReturned, 0},
        {"redirect left", {true, 0x800B0000u, false, -1}, true, 1, kNlExitRedirect, 0x800B0000u},
        {"bail", {true, 0x800A0300u, true, -1}, true, 1, kNlExitBail, 0x800A0300u},
        {"no hook table", {}, false, 0, kNlExitReturned, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        g_callee = c.callee;
        mini_host_set_hooks_installed(c.hooks);
        // Differs from phase 3, so both the switch for the callee and the way back can be seen.
        g_exec_phase = 1;
        g_mini_call_script = [](CPUState* ctx, uint32_t target, uint32_t return_pc) {
            EXPECT_EQ(target, kTarget);
            EXPECT_EQ(return_pc, kReturn);
            g_callee.phase_seen = g_exec_phase;
            if (g_callee.set_pc) ctx->pc = g_callee.pc;
            // Sets the flag directly, as a broken contract deeper in the compiled program would
            // leave it.
            if (g_callee.bail) g_psx_call_bail = 1;
        };
        // A stale value here must not be mistaken for a redirect: the rows with a normal return
        // expect the field to read 0 afterwards.
        cpu().pc = 0x12345678u;
        uint32_t next = 0;
        EXPECT_EQ(dispatch_nonlocal_call(&cpu(), kTarget, kReturn, &next), c.result) << c.what;
        EXPECT_EQ(g_nl_exit_code, c.exit_code) << c.what;
        EXPECT_EQ(cpu().pc, c.pc_after) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(next, kReturn) << c.what;
        }
        EXPECT_EQ(g_mini_call_calls, c.hooks ? 1 : 0) << c.what;
        if (c.hooks) {
            EXPECT_EQ(g_callee.phase_seen, 3) << c.what << ": the compiled program runs in phase 3";
        }
        EXPECT_EQ(g_exec_phase, 1) << c.what << ": the phase is restored";
    }
    // The last row left the hooks uninstalled, and later tests need them.
    mini_host_set_hooks_installed(true);
    g_exec_phase = 0;
}

TEST_F(CallContract, an_interrupt_after_a_nonlocal_call_is_taken_at_the_return_address)
{
    arm_vblank_with_handler({true, 0x800B0000u, 0});
    uint32_t next = 0;
    EXPECT_EQ(dispatch_nonlocal_call(&cpu(), kTarget, kReturn, &next), 1);
    // The callee itself returned normally, so the exit code says so; the result of 1 comes from
    // the handler that ran afterwards.
    EXPECT_EQ(g_nl_exit_code, kNlExitReturned);
    EXPECT_EQ(g_handler.epc_seen, kReturn);
    EXPECT_EQ(cpu().pc, 0x800B0000u);
}

// ---- call/return trace ----

TEST_F(CallContract, the_trace_records_only_jalr_calls_inside_its_window)
{
    EXPECT_EQ(callret_begin(&cpu(), 0x800A0100u, kTarget), -1) << "window 0..0 records nothing";
    EXPECT_EQ(g_callret_seq, 0u);

    g_callret_lo = 0x800A0000u;
    // The window is half open: 0x800A0000 up to but not including 0x800A0100. The address
    // 0x800A00F8 used below is inside.
    g_callret_hi = 0x800A0100u;
    EXPECT_EQ(callret_begin(&cpu(), 0x800A0100u, kTarget), -1) << "the upper bound is excluded";

    cpu().gpr[16] = 16;
    const uint64_t blocks_before = g_dirty_ram_blocks_run;
    const int index = callret_begin(&cpu(), 0x800A00F8u, kTarget);
    // The index subscripts the ring below, so a refused record has to stop the test.
    ASSERT_GE(index, 0);
    // Stands in for three blocks run by the callee, between the begin and end snapshots.
    g_dirty_ram_blocks_run += 3;
    cpu().gpr[2] = 0x42;
    cpu().pc = 0x800B0000u;
    callret_end(index, &cpu(), 0x10D);
    // Put back after callret_end has taken its difference, so the artificial blocks do not stay in
    // the global counter.
    g_dirty_ram_blocks_run = blocks_before;

    const PsxCallretEntry& e = g_callret_ring[index];
    EXPECT_EQ(e.jalr_pc, 0x800A00F8u);
    EXPECT_EQ(e.target, kTarget);
    EXPECT_EQ(e.sp, kSp);
    EXPECT_EQ(e.r16, 16u);
    EXPECT_EQ(e.exit_code, 0x10Du);
    EXPECT_EQ(e.after_pc, 0x800B0000u);
    EXPECT_EQ(e.after_r2, 0x42u);
    EXPECT_EQ(e.blocks_run, 3u) << "counters become their increase over the call";
    // The -1 of a call outside the window may be passed straight on, so a caller needs no test of
    // its own.
    callret_end(-1, &cpu(), 1); // nothing to complete
}

} // namespace
