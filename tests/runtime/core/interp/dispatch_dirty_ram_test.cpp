// Dirty-RAM dispatch over hand-assembled guest code in RAM: what is refused
// without running anything, where interpretation stops (static code, the
// return address, the instruction guard), how calls leave interpreted code
// (through the compiled program's call slot, inside the same dispatch, or as
// a broken contract), interrupts taken at branch targets, the exception
// sentinel, the recursion guard, and the report texts the crash report
// embeds. The static text image is [0x10000, 0x98000); the overlay region
// starts at 0x98000 and always counts as run-time code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/core/interp/call_contract.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/psx_core.h"
#include "tests/runtime/core/guest/interp_harness.h"
#include "tests/support/pending_stubs.h"

// POSIX leaves this declaration to the program; json_eval hands it to the child process as its
// environment.
extern "C" char** environ;

namespace {

using namespace interp_asm;
namespace fs = std::filesystem;

// Above the overlay floor of 0x98000 once reduced to a physical address, so code here is
// interpreted without marking its page dirty.
constexpr uint32_t kOverlay = 0x800A0000u; // run-time loaded code
// Inside the static text image. A test that wants words here interpreted has to set the page's bit
// in dirty_ram_bitmap.
constexpr uint32_t kStatic = 0x80020000u;  // clean compiled code
constexpr uint32_t kStatic2 = 0x80030000u;
constexpr uint32_t kV0 = 2, kA0 = 4, kT1 = 9, kT2 = 10, kSp = 29, kRa = 31;

constexpr uint32_t j(uint32_t target) { return j_type(0x02, target); }
constexpr uint32_t jal(uint32_t target) { return j_type(0x03, target); }

CPUState& cpu()
{
    return g_mini_cpu;
}

// Brings the machine, the dispatch globals and the switches to a known state. Table tests call it
// again for each row, after which they have to load their code and registers anew.
void reset_dispatch()
{
    interp_reset_machine();
    g_text_image_lo = 0x10000u;
    g_overlay_region_floor = 0x98000u;
    interrupts_resync_after_restore();
    g_idle_skip_enabled = 0; // decided, as in a running game: the interrupt check may take its quiet route
    for (const char* v : {"PSX_RECURSION_LIMIT", "PSX_OVERLAY_FP_LOG", "PSX_DIRTY_ENTRY_POLL", "PSX_XPROBE_WATCH",
                          "PSX_XPROBE_FRAME_TRIP", "PSX_XPROBE_WARMUP", "PSX_XPROBE_STK_KB"}) {
        unsetenv(v);
    }
    // Parsed switch values are kept between calls, so this has to follow the unsetenv loop; tests
    // that set a probe variable repeat the reset for the same reason.
    dirty_ram_switches_reset();
    dirty_ram_xprobe_reset();
    // These tables belong to the process, and a test below expects exactly one dispatch for its
    // address.
    std::memset(g_dirty_ram_pc_table, 0, sizeof g_dirty_ram_pc_table);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
    g_psx_dispatch_depth = 0;
    g_async_rfe_resume_pc = 0;
    g_async_rfe_fire_count = 0;
    g_psx_bail_first = 0;
    g_exec_phase = 0;
    g_dirty_interp_active = 0;
    // A valid stack in RAM, which the call contract compares before and after a compiled call.
    cpu().gpr[kSp] = 0x801FFF00u;
}

class DirtyDispatch : public ::testing::Test {
protected:
    void SetUp() override { reset_dispatch(); }
    // Undoes what the tests change in the link table and drops a bail that a test ended with, so
    // the next contract check starts fresh.
    void TearDown() override
    {
        g_interp_links = interp_default_links();
        g_psx_call_bail = 0;
    }
};

TEST_F(DirtyDispatch, addresses_that_must_not_be_interpreted_are_refused_without_running_anything)
{
    // The valid ADDIU in some rows shows that the address alone refuses them; the two bad words in
    // the overlay are refused for their content, although their address is run-time code.
    struct Case {
        const char* what;
        uint32_t pc;
        uint32_t word;
    } const cases[] = {
        {"clean static text", kStatic, addiu(kV0, 0, 1)},
        {"clean kernel code", 0x80001000u, addiu(kV0, 0, 1)},
        {"BIOS ROM", 0xBFC00000u, 0},
        {"erased word in the overlay region", kOverlay, 0xFFFFFFFFu},
        {"word that is no instruction", kOverlay, 0xFC000000u},
        {"misaligned entry", kOverlay + 2, addiu(kV0, 0, 1)},
    };
    for (const Case& c : cases) {
        reset_dispatch();
        // Rounded down for the misaligned row, so that a perfectly good instruction lies at the
        // containing word. The word after the entry is valid in all rows.
        interp_load_words(c.pc & ~3u, {c.word, addiu(kV0, 0, 1)});
        // The ADDIU would replace this with 1, so the marker surviving shows that nothing ran.
        cpu().gpr[kV0] = 0x55;
        const uint64_t insns = g_dirty_ram_insns_run;
        // A value that differs from the reset state, so that restoring it is not confused with
        // clearing it.
        g_exec_phase = 3;
        // Zero means refused, which leaves the caller free to treat the address in another way;
        // all dispatches that ran something return 1 in these tests.
        EXPECT_EQ(dirty_ram_dispatch(&cpu(), c.pc, 0), 0) << c.what;
        EXPECT_EQ(g_dirty_ram_insns_run, insns) << c.what;
        EXPECT_EQ(cpu().gpr[kV0], 0x55u) << c.what;
        EXPECT_EQ(g_exec_phase, 3) << c.what << ": the phase is restored";
        EXPECT_EQ(g_dirty_interp_active, 0) << c.what;
    }
}

TEST_F(DirtyDispatch, overlay_code_runs_until_it_jumps_to_compiled_code)
{
    interp_load_words(kOverlay, {addiu(kV0, 0, 5), j(kStatic), addiu(kA0, 0, 9)});
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), kOverlay, 0), 1);
    EXPECT_EQ(cpu().pc, kStatic);
    EXPECT_EQ(cpu().gpr[kV0], 5u);
    EXPECT_EQ(cpu().gpr[kA0], 9u) << "the jump's delay slot ran";
    EXPECT_EQ(g_dirty_interp_chain_target, kStatic);

    const uint32_t phys = kOverlay & 0x1FFFFFu;
    // One bit stands for each word and 32 for each element. Physical address 0xA0000 gives element
    // 0x1400, bit 0.
    EXPECT_TRUE((g_dirty_ram_dispatch_pc_bitmap[phys >> 7] >> ((phys >> 2) & 31)) & 1u);
    uint64_t dispatches = 0, insns = 0;
    // Sums over the whole table and so does not depend on where the entry was placed.
    for (const DirtyPcStat& e : g_dirty_ram_pc_table) {
        if (e.phys == phys) {
            dispatches += e.dispatches;
            insns += e.insns;
        }
    }
    EXPECT_EQ(dispatches, 1u);
    // A branch or jump and its delay slot count as one step here, while g_dirty_ram_insns_run
    // counts them as two.
    EXPECT_EQ(insns, 2u) << "two steps: the ADDIU and the jump with its slot";
}

TEST_F(DirtyDispatch, a_loop_that_ran_a_while_still_ends_where_its_jump_leaves_run_time_code)
{
    // The loop's jumps stay in the page and go on without the dispatch's own
    // work; the last turn's jump, the same word, goes elsewhere and must still
    // be seen. Every turn runs the same words: t3 is the loop's start but on
    // the last turn (t1 == t2), where it is the start plus t7.
    struct Case {
        const char* what;
        uint32_t target;
        uint32_t return_pc;
    } const cases[] = {
        {"clean compiled code", kStatic, 0},
        {"the return address, in the same page", kOverlay + 0x40, kOverlay + 0x40},
    };
    constexpr uint32_t kT3 = 11, kT4 = 12, kT6 = 14, kT7 = 15;
    for (const Case& c : cases) {
        reset_dispatch();
        // Computes the jump target without a conditional branch. t4 is t1 xor t2, then 1 if that
        // was zero, then negated into a mask that keeps or clears t7. On turn 9 the xor is 3, the
        // mask 0 and the target the loop's start; on turn 10 the xor is 0, the mask all ones and
        // the target start plus t7.
        interp_load_words(kOverlay, {addiu(kT1, kT1, 1), r_type(0x26, kT1, kT2, kT4), i_type(0x0B, kT4, kT4, 1),
                                     r_type(0x23, 0, kT4, kT4), r_type(0x24, kT4, kT7, kT4), addu(kT3, kT6, kT4),
                                     jr(kT3), nop()});
        // A word that would run if the return address were missed; v0 would then read 1.
        interp_load_words(kOverlay + 0x40, {addiu(kV0, 0, 1)});
        cpu().gpr[kT1] = 0;
        cpu().gpr[kT2] = 10;
        cpu().gpr[kT6] = kOverlay;
        // For the static target this difference is negative and wraps to 0xFFF80000; adding it to
        // the loop's start wraps back to 0x80020000.
        cpu().gpr[kT7] = c.target - kOverlay;
        cpu().gpr[kV0] = 0;
        // Both rows must end after the tenth jump, one because the target is compiled code and the
        // other because it equals the return address in a page that could go on being interpreted.
        EXPECT_EQ(dirty_ram_dispatch(&cpu(), kOverlay, c.return_pc), 1) << c.what;
        EXPECT_EQ(cpu().pc, c.target) << c.what;
        EXPECT_EQ(cpu().gpr[kT1], 10u) << c.what;
        EXPECT_EQ(cpu().gpr[kV0], 0u) << c.what << ": nothing ran at the target";
    }
}

TEST_F(DirtyDispatch, falling_through_into_clean_static_text_ends_the_dispatch_there)
{
    const uint32_t tail = kStatic - 8; // last words of a rewritten static page
    // Physical 0x1FFF8 is in page 31, so this sets bit 31 of the first element. The next page,
    // which starts at kStatic, stays clean, and that boundary is what the test crosses.
    dirty_ram_bitmap[0] |= 1u << ((tail & 0x1FFFFFu) >> 12);
    // The third word lands at kStatic itself; running it would make v0 102.
    interp_load_words(tail, {addiu(kV0, 0, 1), addiu(kV0, kV0, 1), addiu(kV0, kV0, 100)});
    const uint64_t blocks = g_dirty_ram_blocks_run;
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), tail, 0), 1);
    EXPECT_EQ(cpu().pc, kStatic);
    EXPECT_EQ(cpu().gpr[kV0], 2u) << "the clean word is left to compiled code";
    EXPECT_EQ(g_dirty_ram_blocks_run, blocks + 1);
}

TEST_F(DirtyDispatch, reaching_the_return_address_sequentially_ends_the_dispatch)
{
    // No jump is involved: the third word sits at the return address and has to be left alone, so
    // v0 stops at 2.
    interp_load_words(kOverlay, {addiu(kV0, 0, 1), addiu(kV0, kV0, 1), addiu(kV0, kV0, 1)});
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), kOverlay, kOverlay + 8), 1);
    EXPECT_EQ(cpu().pc, kOverlay + 8);
    EXPECT_EQ(cpu().gpr[kV0], 2u);
}

TEST_F(DirtyDispatch, a_loop_that_never_leaves_yields_after_one_million_instructions)
{
    // The offset of -1 counts from the delay slot, so the branch goes back to itself.
    interp_load_words(kOverlay, {beq(0, 0, -1), nop()});
    const uint64_t insns = g_dirty_ram_insns_run;
    // Giving up on the guard is not a refusal: the result is 1 with a pc to go on from, and the
    // loop's progress is kept.
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), kOverlay, 0), 1);
    EXPECT_EQ(cpu().pc, kOverlay) << "the caller re-enters at the next instruction";
    EXPECT_EQ(g_dirty_ram_insns_run - insns, 2000000u) << "one million branches, each with its slot";
    EXPECT_EQ(g_dirty_ram_guard_yields, 1u);
    EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "instruction guard");
    // A global counter that the next test also expects to read exactly 1.
    g_dirty_ram_guard_yields = 0;
}

TEST_F(DirtyDispatch, a_long_loop_checks_interrupts_at_every_branch_and_polls_on_the_checks_cadence)
{
    // Three words a turn: a branch's check falls on the debugger's poll cadence
    // only every 12288 instructions, so runs go on through thousands of them.
    interp_load_words(kOverlay, {addiu(8, 8, 1), addiu(9, 9, 2), beq(0, 0, -3), nop()});
    // Starting five checks short of the cadence brings the first poll early in the loop, while the
    // dispatch has only just begun.
    s_fast_maintenance = kPsxPollCadence - 5; // the cadence falls among the first branches
    // A check is counted in one of two counters depending on the route it takes, so the sums below
    // use the increase of both.
    const uint64_t quiet = s_fast_maintenance, full = total_checks;
    g_stub.calls.clear();
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), kOverlay, 0), 1);
    EXPECT_EQ(g_dirty_ram_guard_yields, 1u);
    // A turn is three steps: two ADDIUs and the branch with its slot. 333333 turns make 999999
    // steps, and the millionth is the first ADDIU of the next turn.
    EXPECT_EQ(cpu().gpr[8], 333334u) << "the guard falls after the first word of a turn";
    EXPECT_EQ(s_fast_maintenance - quiet + total_checks - full, 333333u)
        << "one check per branch; none at the guard, the last being three instructions old";
    // The difference of the two quotients is the number of cadence multiples a counter passed,
    // which is how many polls its route owes.
    const uint64_t cadence_polls = s_fast_maintenance / kPsxPollCadence - quiet / kPsxPollCadence +
                                   total_checks / kPsxPollCadence - full / kPsxPollCadence;
    // A loose lower bound, so that the comparison below cannot hold merely because both sides are
    // zero.
    EXPECT_GE(cadence_polls, 20u);
    EXPECT_EQ(static_cast<uint64_t>(stub_count("savestate_poll")), cadence_polls)
        << "the state polls run at every check that reaches the cadence";
    g_dirty_ram_guard_yields = 0;
}

TEST_F(DirtyDispatch, a_refusal_after_the_first_instruction_ends_with_a_zero_pc_and_a_record)
{
    const uint32_t bad = 0x4C000000u; // COP3: no such coprocessor
    interp_load_words(kOverlay, {addiu(kV0, 0, 1), bad});
    // Has to reappear as the entry's return address in the record of the refused instruction.
    cpu().gpr[kRa] = 0x80012345u;
    const uint64_t pczero = g_pczero_count;
    // Unlike a refused entry this gives 1, because the ADDIU has already run and the caller must
    // not start the block over.
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), kOverlay, 0), 1);
    EXPECT_EQ(cpu().pc, 0u);
    EXPECT_EQ(g_pczero_count, pczero + 1);
    EXPECT_EQ(g_dirty_ram_last_unsupported_entry, kOverlay);
    EXPECT_EQ(g_dirty_ram_last_unsupported_entry_ra, 0x80012345u);
    EXPECT_EQ(g_dirty_ram_last_unsupported_pc, kOverlay + 4);
    EXPECT_EQ(g_dirty_ram_last_unsupported_insn, bad);
    // The instructions that ran before the refusal: just the ADDIU.
    EXPECT_EQ(g_dirty_ram_last_unsupported_insns, 1u);
}

// ---- calls out of interpreted code ----

TEST_F(DirtyDispatch, a_call_to_static_code_runs_through_the_compiled_program_and_interpretation_goes_on)
{
    // The delay slot sets a0 to 3 before the callee runs, the callee makes v0 30, and the word
    // after the slot adds 1, hence 31.
    interp_load_words(kOverlay, {jal(kStatic), addiu(kA0, 0, 3), addiu(kV0, kV0, 1), j(kStatic2), nop()});
    g_mini_call_script = [](CPUState* ctx, uint32_t target, uint32_t return_pc) {
        EXPECT_EQ(target, kStatic);
        // The return address skips the delay slot: the JAL is at +0 and its slot at +4.
        EXPECT_EQ(return_pc, kOverlay + 8);
        ctx->gpr[kV0] = ctx->gpr[kA0] * 10; // the compiled callee
    };
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), kOverlay, 0), 1);
    EXPECT_EQ(g_mini_call_calls, 1);
    EXPECT_EQ(cpu().gpr[kV0], 31u);
    EXPECT_EQ(cpu().pc, kStatic2);
}

TEST_F(DirtyDispatch, a_call_to_run_time_code_is_interpreted_within_the_same_dispatch)
{
    interp_load_words(kOverlay, {jal(kOverlay + 0x100), nop(), addiu(kV0, kV0, 1), j(kStatic), nop()});
    // The callee sets v0 to 7 and returns through ra to +8, where the caller adds 1; an 8
    // therefore shows that both parts ran in order.
    interp_load_words(kOverlay + 0x100, {addiu(kV0, 0, 7), jr(kRa), nop()});
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), kOverlay, 0), 1);
    // Run-time code must not go out through the compiled program's call slot.
    EXPECT_EQ(g_mini_call_calls, 0);
    EXPECT_EQ(cpu().gpr[kV0], 8u);
    EXPECT_EQ(cpu().pc, kStatic);
}

TEST_F(DirtyDispatch, a_compiled_callee_that_breaks_its_contract_ends_the_dispatch_with_a_bail)
{
    interp_load_words(kOverlay, {jal(kStatic), nop(), addiu(kV0, kV0, 1), j(kStatic2), nop()});
    // Replaces the link itself, below the scripted call of the mini host, so that the stack
    // pointer comes back changed.
    g_interp_links.call_native = [](CPUState* ctx, uint32_t) {
        ctx->gpr[kSp] -= 8; // the callee left its frame on the stack
        return 1;
    };
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), kOverlay, 0), 1);
    // The flag stays set on leaving, so the compiled frames outside can look for the one that
    // matches.
    EXPECT_EQ(g_psx_call_bail, 1);
    EXPECT_EQ(g_psx_bail_first, 1u);
    EXPECT_EQ(cpu().pc, kOverlay + 8) << "control is where the callee returned";
    EXPECT_EQ(cpu().gpr[kV0], 0u) << "nothing after the call ran in this dispatch";
}

// ---- interrupts and the exception sentinel ----

uint32_t g_epc_seen = 0;

TEST_F(DirtyDispatch, an_interrupt_unmasked_mid_block_is_taken_at_the_next_branch_target)
{
    // The store that unmasks the interrupt is at +8, but the check happens at branch targets. The
    // branch at +0xC goes to +0x14, which is the address expected in EPC.
    interp_load_words(kOverlay, {
                                    lui(kT1, 0x1F80),
                                    ori(kT2, 0, 1),
                                    sw(kT2, 0x1074, kT1), // I_MASK = vblank
                                    beq(0, 0, 1),
                                    nop(),
                                    addiu(kV0, 0, 9), // the branch target
                                    j(kStatic),
                                    nop(),
                                });
    // Pending from the start but still masked, so the check at the entry delivers nothing.
    i_stat = 1;
    cpu().cop0[kCop0Sr] = 0x401u;
    g_epc_seen = 0;
    g_mini_run_script = [](CPUState* ctx, uint32_t) {
        g_epc_seen = ctx->cop0[kCop0Epc];
        // Acknowledged, so the remaining jump does not deliver the same interrupt again.
        i_stat = 0;
    };
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), kOverlay, 0), 1);
    EXPECT_EQ(g_mini_run_calls, 1);
    EXPECT_EQ(g_epc_seen, kOverlay + 0x14);
    EXPECT_EQ(cpu().gpr[kV0], 9u) << "interpretation resumed at the target";
    EXPECT_EQ(cpu().pc, kStatic);
}

TEST_F(DirtyDispatch, an_interrupt_pending_at_entry_whose_handler_redirects_ends_the_dispatch)
{
    interp_load_words(kOverlay, {addiu(kV0, 0, 1), j(kStatic), nop()});
    i_stat = 1;
    i_mask = 1;
    cpu().cop0[kCop0Sr] = 0x401u;
    g_mini_run_script = [](CPUState* ctx, uint32_t) {
        g_epc_seen = ctx->cop0[kCop0Epc];
        i_stat = 0;
        // A pc written by the handler overrides the interrupted address, so the dispatch ends
        // there instead of running its first word.
        ctx->pc = kStatic2;
    };
    const uint64_t insns = g_dirty_ram_insns_run;
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), kOverlay, 0), 1);
    EXPECT_EQ(g_epc_seen, kOverlay) << "the entry is the interrupted address";
    EXPECT_EQ(cpu().pc, kStatic2);
    // The check at the entry comes before the first instruction, and the ADDIU does not run.
    EXPECT_EQ(g_dirty_ram_insns_run, insns);
}

// An MTC0 that makes a pending software interrupt deliverable: the interrupt
// is taken before the next instruction, which after a delay slot is the one
// its branch goes to. The handler finds that address in EPC with the
// branch-delay bit clear (a stale one is dropped), and a call made by the
// branch runs after the handler.
TEST_F(DirtyDispatch, a_software_interrupt_enabled_in_a_delay_slot_resumes_where_the_branch_goes)
{
    constexpr uint32_t kT0 = 8;
    // Word 6 of the block loaded below; the branches sit in word 1, so an offset of 4 from their
    // slot in word 2 reaches it.
    constexpr uint32_t kTarget = kOverlay + 24;
    // Word 3, right after the MTC0, which is also where a call made in word 1 returns.
    constexpr uint32_t kFallThrough = kOverlay + 12;
    // In the two call rows EPC is the callee's entry. The compiled callee then returns to the
    // fall-through and gives v0 1, whereas the run-time one jumps away by itself and gives 8.
    struct Row {
        const char* name;
        uint32_t transfer; // the word before the MTC0
        uint32_t cop0_reg; // what the MTC0 writes: SR (the interrupt was masked) or CAUSE (it was not raised)
        uint32_t epc;
        uint32_t v0; // 1: the fall-through path ran, 8: the target's
    } rows[] = {
        {"no delay slot", nop(), kCop0Sr, kFallThrough, 1},
        {"taken branch", beq(0, 0, 4), kCop0Sr, kTarget, 8},
        {"branch not taken", i_type(0x05, 0, 0, 4), kCop0Sr, kFallThrough, 1},
        {"jump", j(kTarget), kCop0Sr, kTarget, 8},
        {"jump register", jr(kT1), kCop0Sr, kTarget, 8},
        {"call into run-time code", jal(kTarget), kCop0Sr, kTarget, 8},
        {"call into compiled code", jal(kStatic), kCop0Sr, kStatic, 1},
        {"taken branch raising the interrupt in CAUSE", beq(0, 0, 4), kCop0Cause, kTarget, 8},
    };
    // Static, so that the handler lambda can write them without a capture and still be a plain
    // function pointer.
    static uint32_t epc_seen, cause_seen;
    static int calls_before_handler;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        reset_dispatch();
        const bool sets_sr = row.cop0_reg == kCop0Sr;
        interp_load_words(kOverlay, {
                                        ori(kT0, 0, sets_sr ? 0x101 : 0x100),
                                        row.transfer,
                                        (0x10u << 26) | (4u << 21) | (kT0 << 16) | (row.cop0_reg << 11), // MTC0
                                        addiu(kV0, kV0, 1), // the fall-through
                                        j(kStatic2),
                                        nop(),
                                        addiu(kV0, kV0, 8), // the target
                                        j(kStatic2),
                                        nop(),
                                    });
        // Used by the jump-register row; the other rows ignore it.
        cpu().gpr[kT1] = kTarget;
        // Leaves exactly one condition for the MTC0 to supply. The SR rows start disabled with the
        // software interrupt raised; the CAUSE row starts enabled, with 0x101 in SR, and nothing
        // raised.
        cpu().cop0[kCop0Sr] = sets_sr ? 0u : 0x101u;
        cpu().cop0[kCop0Cause] = kCauseBranchDelay | (sets_sr ? 0x100u : 0u); // a stale delay bit
        epc_seen = cause_seen = 0;
        // Stays -1 if the handler does not run, which keeps that apart from a handler that ran
        // before any call.
        calls_before_handler = -1;
        g_mini_run_script = [](CPUState* ctx, uint32_t) {
            epc_seen = ctx->cop0[kCop0Epc];
            cause_seen = ctx->cop0[kCop0Cause];
            calls_before_handler = g_mini_call_calls;
            // A software interrupt stays raised until its CAUSE bits are cleared, and would
            // otherwise be delivered again.
            ctx->cop0[kCop0Cause] &= ~kCauseSw; // acknowledged
        };
        // An empty callee: the count of calls is all that matters, and it returns with stack and
        // return address intact.
        g_mini_call_script = [](CPUState*, uint32_t, uint32_t) {};
        EXPECT_EQ(dirty_ram_dispatch(&cpu(), kOverlay, 0), 1);
        EXPECT_EQ(g_mini_run_calls, 1);
        EXPECT_EQ(epc_seen, row.epc);
        EXPECT_EQ(cause_seen & kCauseBranchDelay, 0u);
        // At the time of the handler the branch's call must not have been made yet; the next line
        // shows that it is made afterwards.
        EXPECT_EQ(calls_before_handler, 0);
        EXPECT_EQ(g_mini_call_calls, row.epc == kStatic ? 1 : 0);
        EXPECT_EQ(cpu().gpr[kV0], row.v0);
        EXPECT_EQ(cpu().pc, kStatic2);
    }
}

TEST_F(DirtyDispatch, the_exception_sentinel_outside_a_handler_continues_at_the_async_resume_address)
{
    const uint64_t traps = g_sentinel_reach_traps;
    g_async_rfe_resume_pc = 0x800A0040u;
    // The sentinel is no code address, yet it is handled rather than refused: the result is 1 and
    // the pc is the recorded resume address.
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), kPsxExceptionSentinel, 0), 1);
    EXPECT_EQ(cpu().pc, 0x800A0040u);
    EXPECT_EQ(g_sentinel_reach_traps, traps + 1);
    EXPECT_EQ(g_async_rfe_fire_count, 1u);

    const uint64_t pczero = g_pczero_count;
    g_async_rfe_resume_pc = 0;
    // With no resume address the dispatch still reports 1, and the zero pc is counted so that the
    // report can show it.
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), kPsxExceptionSentinel, 0), 1);
    EXPECT_EQ(cpu().pc, 0u) << "no resume address known";
    EXPECT_EQ(g_pczero_count, pczero + 1);
}

// Needs no fixture, since the verdict depends on the word alone and no machine state is read or
// changed.
TEST(DirtyDecode, words_are_judged_by_the_instructions_the_recompiler_emits)
{
    // Pairs of neighbours mark the borders within an opcode group: REGIMM accepts rt 0x11 but not
    // 2, and SWC2 is accepted while opcode 0x3B is not.
    struct Case {
        uint32_t word;
        int decodable;
    } const cases[] = {
        {0x00000000u, 1},  // SLL (NOP)
        {0x03E00008u, 1},  // JR ra
        {0x0000000Cu, 1},  // SYSCALL
        {0x0000000Au, 0},  // SPECIAL 0x0A
        {0x04110000u, 1},  // BGEZAL
        {0x04020000u, 0},  // REGIMM rt 2
        {0x24020001u, 1},  // ADDIU
        {0x44000000u, 0},  // COP1
        {0xE8000000u, 1},  // SWC2
        {0xEC000000u, 0},  // opcode 0x3B
        {0xFFFFFFFDu, 0},
        {0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(dirty_ram_word_looks_decodable(c.word), c.decodable) << std::hex << c.word;
}

// ---- the crash report's texts and fatal stops ----

// Evaluates a Python expression over the JSON file (bound to d); empty when
// the file does not parse.
std::string json_eval(const std::string& path, const std::string& expr)
{
    // Prints the result as JSON, so a string comes back with its quotes, a boolean as true and a
    // tuple as a list. The expected texts in the tests are written that way.
    std::string script = "import json,sys\nd=json.load(open(sys.argv[1]))\nprint(json.dumps(eval(sys.argv[2])))\n";
    // Copies into strings because posix_spawn takes non-const character pointers.
    std::string py = "/usr/bin/python3", c = "-c", p = path, e = expr;
    char* argv[] = {py.data(), c.data(), script.data(), p.data(), e.data(), nullptr};
    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the write end of the pipe, from which the result is read
    // below.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its write end before reading, or read would wait for an end of
    // file that cannot come while it is open.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // The test of rc comes first, as there is no child to wait for when the spawn failed. A Python
    // error, such as a missing or broken report, ends with a non-zero status and gives an empty
    // string.
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Runs each test in a directory of its own, because the run report is written under a relative
// name and json_eval opens it by that name.
class DirtyDispatchFiles : public DirtyDispatch {
protected:
    void SetUp() override
    {
        DirtyDispatch::SetUp();
        old_cwd_ = fs::current_path();
        // An array and not a literal pointer, since mkdtemp writes the generated name into it.
        char tmpl[] = "/tmp/corvalith_dispatch_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::current_path(dir_);
    }
    void TearDown() override
    {
        // Leaves the directory before it is removed, so that the process does not keep a deleted
        // working directory.
        fs::current_path(old_cwd_);
        std::error_code ec;
        // The overload with an error code does not throw, so a failed cleanup does not stop the
        // base class from tearing down.
        fs::remove_all(dir_, ec);
        DirtyDispatch::TearDown();
    }
    fs::path old_cwd_;
    fs::path dir_;
};

TEST_F(DirtyDispatchFiles, the_recursion_limit_is_at_least_32_and_trips_a_fatal_halt_once_exceeded)
{
    interp_load_words(kOverlay, {j(kStatic), nop()});
    setenv("PSX_RECURSION_LIMIT", "10", 1); // below 33: means 32
    // The limit itself is still allowed and one more trips: 32 runs, 33 halts.
    g_psx_dispatch_depth = 32;
    EXPECT_EQ(dirty_ram_dispatch(&cpu(), kOverlay, 0), 1) << "depth 32 is within the limit";
    g_psx_dispatch_depth = 33;
    // The halt ends a child process, while the report it wrote stays in the shared working
    // directory for the check below.
    EXPECT_EXIT(dirty_ram_dispatch(&cpu(), kOverlay, 0), testing::ExitedWithCode(1), "");
    EXPECT_EQ(json_eval("psx_last_run_report.json", "d['reason'].startswith('dispatch recursion guard tripped')"),
              "true");
    // The exit took place in the child, so this process still has the raised depth and must lower
    // it itself.
    g_psx_dispatch_depth = 0;
}

TEST_F(DirtyDispatchFiles, fixed_site_counters_and_the_boundary_probe_read_as_json_in_the_run_report)
{
    // A process-wide counter that other dispatches may have touched; the exact text below needs it
    // to start empty.
    g_site_dd264 = DirtySiteCounter{{}, 0, 0, 0xFFFFFFFFu, 0};
    // Frame 1 is visited twice and frame 2 once, which gives a maximum of 2 and a current count of
    // 1. The history holds frame 1 alone, since a frame is entered there when the next one begins.
    for (uint32_t frame : {1u, 1u, 2u}) {
        s_frame_count = frame;
        dirty_ram_dispatch(&cpu(), 0x80046264u, 0); // clean static text: counted, not run
    }
    char line[1024];
    const int n = site_json(line, sizeof line, "dispatch_80046264", &g_site_dd264);
    ASSERT_GT(n, 0);
    // The text is one member of a larger object, hence the indentation and the trailing comma; n
    // is its length.
    EXPECT_EQ(std::string(line, static_cast<size_t>(n)),
              "  \"dispatch_80046264\": {\"max_per_frame\":2,\"cur_frame\":2,\"cur_count\":1,\"history\":[{\"f\":1,"
              "\"n\":2,\"cyc\":0}]},\n");

    // Mixes hexadecimal with decimal and comma, space and semicolon as separators, all of which
    // the list accepts.
    setenv("PSX_XPROBE_WATCH", "0x8001A954, 12345;0x80010000", 1);
    // Makes the next use read the variable just set; the fixture's own reset came before it.
    dirty_ram_switches_reset();
    EXPECT_EQ(g_xprobe_watch(0x0001A954u), 1) << "compared as physical addresses";
    EXPECT_EQ(g_xprobe_watch(12345u), 1);
    EXPECT_EQ(g_xprobe_watch(0x80020000u), 0);
    // Expected back in the first watched record, under ds, as an eight-digit hexadecimal string.
    cpu().gpr[kA0] = 0x44;
    dirty_ram_xprobe_call_note(&cpu(), 0x8001A954u, kOverlay + 8, 0);
    dirty_ram_xprobe_call_note(&cpu(), 0x8001A954u, kOverlay + 8, 1);
    dirty_ram_xprobe_call_note(&cpu(), 0x80020000u, kOverlay + 8, 0); // not watched

    // Writes the report without ending the process, so the values can be read here directly.
    psx_crash_trace_dump("sites");
    EXPECT_EQ(json_eval("psx_last_run_report.json", "d['dispatch_80046264']['max_per_frame']"), "2");
    EXPECT_EQ(json_eval("psx_last_run_report.json", "[w['op'] for w in d['xprobe']['watched']]"),
              "[\"RES\", \"RES\"]");
    EXPECT_EQ(json_eval("psx_last_run_report.json", "[w['ds'] for w in d['xprobe']['watched']][0]"),
              "\"0x00000044\"");
    // Two notes were made for the watched address, yet the summary counts one: the pair with last
    // arguments 0 and 1 is a single crossing. The unwatched note adds nothing.
    EXPECT_EQ(json_eval("psx_last_run_report.json", "[(s['cr'], s['a954']) for s in d['xprobe']['summary']][-1]"),
              "[1, 1]");
    // The detail list, unlike the summary, holds both notes of the pair.
    EXPECT_EQ(json_eval("psx_last_run_report.json", "len(d['xprobe']['detail'])"), "2");
    s_frame_count = 0;
}

TEST_F(DirtyDispatchFiles, too_many_boundary_crossings_in_one_frame_stop_the_run)
{
    setenv("PSX_XPROBE_WATCH", "0x8001A954", 1);
    setenv("PSX_XPROBE_FRAME_TRIP", "2", 1);
    dirty_ram_switches_reset();
    // All three notes fall in this one frame, and the trip value is compared with the count for a
    // frame.
    s_frame_count = 7;
    // Two notes reach the trip value without exceeding it, so the process must survive both.
    dirty_ram_xprobe_call_note(&cpu(), 0x8001A954u, kOverlay, 0);
    dirty_ram_xprobe_call_note(&cpu(), 0x8001A954u, kOverlay, 0);
    // The third note exceeds 2 and halts. It runs in a child that starts with the two earlier
    // notes already counted.
    EXPECT_EXIT(dirty_ram_xprobe_call_note(&cpu(), 0x8001A954u, kOverlay, 0), testing::ExitedWithCode(1), "");
    EXPECT_EQ(json_eval("psx_last_run_report.json", "d['reason'].startswith('xprobe: interp<->compiled')"), "true");
    s_frame_count = 0;
}

} // namespace
