// Precise block slicing over hand-assembled blocks in RAM: when a block is
// sliced (the switch, the event distance against budget and margin, force,
// always), where a slice exits (after a branch and its delay slot, at a
// refused instruction, at an interrupt taken before or inside the block) and
// that the interpreter's state is put back afterwards. The next device event
// is placed with the CD-ROM stand-in's interrupt distance.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/core/interp/call_contract.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/psx_core.h"
#include "tests/runtime/core/guest/interp_harness.h"
#include "tests/support/pending_stubs.h"

namespace {

using namespace interp_asm;

constexpr uint32_t kBlock = 0x80040000u; // a compiled block's guest code
constexpr uint32_t kTarget = 0x80040100u;
constexpr uint32_t kStatic = 0x80020000u;
constexpr uint32_t kV0 = 2, kV1 = 3, kT1 = 9, kT2 = 10, kRa = 31;
constexpr uint32_t kCop3 = 0x4C000000u; // refused: no such coprocessor

constexpr uint32_t jal(uint32_t target) { return j_type(0x03, target); }

CPUState& cpu()
{
    return g_mini_cpu;
}

class PreciseSlice : public ::testing::Test {
protected:
    void SetUp() override
    {
        interp_reset_machine();
        g_text_image_lo = 0x10000u;
        g_overlay_region_floor = 0x98000u;
        interrupts_resync_after_restore();
        for (const char* v : {"PSX_PRECISE_SLICE", "PSX_PRECISE_ALWAYS", "PSX_PRECISE_MARGIN"}) unsetenv(v);
        psx_slice_switches_reset();
        g_psx_precise_slice = 1;
        g_stub.cdrom_to_irq = 0xFFFFFFFFu;
        g_slice_fired = 0;
        g_slice_irq_taken = 0;
        g_exec_phase = 0;
        // A block of straight code ending in a branch to kTarget.
        interp_load_words(kBlock, {addiu(kV0, 0, 1), addiu(kV0, kV0, 1), beq(0, 0, 0x3D), addiu(kV1, 0, 5)});
    }
    void TearDown() override { g_psx_precise_slice = 0; }
};

TEST_F(PreciseSlice, the_switch_is_read_once_from_the_environment_when_the_host_left_it_undecided)
{
    struct Case {
        const char* value; // null: unset
        int on;
    } const cases[] = {{nullptr, 0}, {"0", 0}, {"yes", 0}, {"1", 1}};
    for (const Case& c : cases) {
        SetUp();
        g_psx_precise_slice = -1;
        if (c.value) setenv("PSX_PRECISE_SLICE", c.value, 1);
        cpu().pc = 0;
        EXPECT_EQ(psx_slice_block_impl(&cpu(), kBlock, 10, 1), c.on) << (c.value ? c.value : "unset");
        EXPECT_EQ(g_psx_precise_slice, c.on);
        EXPECT_EQ(g_slice_fired, static_cast<uint64_t>(c.on));
        if (!c.on) {
            EXPECT_EQ(cpu().pc, 0u) << "no side effects";
            EXPECT_EQ(cpu().gpr[kV0], 0u);
        }
    }
}

TEST_F(PreciseSlice, a_block_is_sliced_only_when_an_event_falls_inside_its_budget)
{
    struct Case {
        const char* what;
        uint32_t event_in;
        const char* margin;
        const char* always;
        int force;
        int sliced;
    } const cases[] = {
        {"event after the block", 20, nullptr, nullptr, 0, 0},
        {"event at the block's last cycle", 10, nullptr, nullptr, 0, 1},
        {"margin brings it inside", 20, "15", nullptr, 0, 1},
        {"a negative margin counts as none", 20, "-5", nullptr, 0, 0},
        {"forced", 20, nullptr, nullptr, 1, 1},
        {"always", 20, nullptr, "1", 0, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        if (c.margin) setenv("PSX_PRECISE_MARGIN", c.margin, 1);
        if (c.always) setenv("PSX_PRECISE_ALWAYS", c.always, 1);
        g_stub.cdrom_to_irq = c.event_in;
        ASSERT_EQ(cycles_to_next_event(), c.event_in) << c.what;
        EXPECT_EQ(psx_slice_block_impl(&cpu(), kBlock, 10, c.force), c.sliced) << c.what;
        EXPECT_EQ(cpu().gpr[kV0], c.sliced ? 2u : 0u) << c.what;
        for (const char* v : {"PSX_PRECISE_ALWAYS", "PSX_PRECISE_MARGIN"}) unsetenv(v);
        psx_slice_switches_reset();
    }
}

TEST_F(PreciseSlice, a_block_ending_in_a_branch_exits_after_its_delay_slot_at_the_target)
{
    g_exec_phase = 3;
    EXPECT_EQ(psx_slice_block_impl(&cpu(), kBlock, 10, 1), 1);
    EXPECT_EQ(cpu().pc, kTarget);
    EXPECT_EQ(cpu().gpr[kV0], 2u);
    EXPECT_EQ(cpu().gpr[kV1], 5u) << "the delay slot ran";
    EXPECT_EQ(g_slice_exit_reason, static_cast<uint32_t>(kSliceExitLeft));
    EXPECT_EQ(g_slice_exit_want, 1u);
    EXPECT_EQ(g_slice_exit_pc, kTarget);
    EXPECT_EQ(g_slice_exit_dispatchable, 1u);
    EXPECT_EQ(g_slice_last_first_insn, addiu(kV0, 0, 1));
    EXPECT_EQ(g_precise_mode, 0) << "restored";
    EXPECT_EQ(g_dirty_interp_active, 0);
    EXPECT_EQ(g_exec_phase, 3);
}

TEST_F(PreciseSlice, a_call_inside_a_slice_is_interpreted_not_handed_to_compiled_code)
{
    interp_load_words(kBlock, {jal(kStatic), nop()});
    EXPECT_EQ(psx_slice_block_impl(&cpu(), kBlock, 10, 1), 1);
    EXPECT_EQ(cpu().pc, kStatic);
    EXPECT_EQ(cpu().gpr[kRa], kBlock + 8);
    EXPECT_EQ(g_mini_call_calls, 0);
}

TEST_F(PreciseSlice, a_refused_instruction_ends_the_slice_on_that_instruction)
{
    interp_load_words(kBlock, {addiu(kV0, 0, 1), kCop3, addiu(kV0, 0, 7)});
    EXPECT_EQ(psx_slice_block_impl(&cpu(), kBlock, 10, 1), 1);
    EXPECT_EQ(cpu().pc, kBlock + 4);
    EXPECT_EQ(cpu().gpr[kV0], 1u);
    EXPECT_EQ(g_slice_exit_reason, static_cast<uint32_t>(kSliceExitRefused));
    EXPECT_EQ(g_slice_exit_want, 0u);
}

TEST_F(PreciseSlice, blocks_outside_ram_are_left_to_compiled_code)
{
    EXPECT_EQ(psx_slice_block_impl(&cpu(), 0xBFC00000u, 10, 1), 0);
    EXPECT_EQ(g_slice_fired, 0u);
}

// ---- interrupts ----

struct Handler {
    bool redirect = false;
    uint32_t epc_seen = 0;
};
Handler g_handler;

void arm_handler(bool redirect)
{
    g_handler = Handler{redirect, 0};
    cpu().cop0[kCop0Sr] = 0x401u;
    g_mini_run_script = [](CPUState* ctx, uint32_t) {
        g_handler.epc_seen = ctx->cop0[kCop0Epc];
        i_stat = 0;
        if (g_handler.redirect) ctx->pc = kStatic;
    };
}

TEST_F(PreciseSlice, an_interrupt_deliverable_at_entry_is_taken_before_the_first_instruction)
{
    struct Case {
        const char* what;
        bool redirect;
        uint32_t exit_pc;
    } const cases[] = {
        {"handler returns", false, kBlock},
        {"handler redirects", true, kStatic},
    };
    for (const Case& c : cases) {
        SetUp();
        arm_handler(c.redirect);
        i_stat = i_mask = 1;
        const uint64_t insns = g_dirty_ram_insns_run;
        EXPECT_EQ(psx_slice_block_impl(&cpu(), kBlock, 10, 0), 1) << c.what << ": deliverable means sliced";
        EXPECT_EQ(g_handler.epc_seen, kBlock) << c.what;
        EXPECT_EQ(cpu().pc, c.exit_pc) << c.what;
        EXPECT_EQ(g_dirty_ram_insns_run, insns) << c.what;
        EXPECT_EQ(g_slice_irq_taken, 1u) << c.what;
        EXPECT_EQ(g_slice_entry_deliverable, 1u) << c.what;
        EXPECT_EQ(g_slice_exit_reason, static_cast<uint32_t>(kSliceExitLeft)) << c.what;
    }
}

// The check point refuses deliveries during the cooldown after a handler; a
// slice that counted the pending interrupt as deliverable would stop at the
// block address with nothing run, and a caller asking again would never get
// past the cooldown.
TEST_F(PreciseSlice, the_cooldown_after_a_handler_lets_the_block_run_until_the_interrupt_can_be_taken)
{
    arm_handler(false);
    i_stat = i_mask = 1;
    post_exception_cooldown_until = 100;

    EXPECT_EQ(psx_slice_block_impl(&cpu(), kBlock, 10, 0), 0) << "no event inside the block: compiled code runs it";
    EXPECT_EQ(psx_slice_block_impl(&cpu(), kBlock, 10, 1), 1);
    EXPECT_EQ(cpu().gpr[kV0], 2u) << "the forced slice ran the block";
    EXPECT_EQ(cpu().pc, kTarget);
    EXPECT_EQ(g_mini_run_calls, 0);

    psx_cycle_count = 100;
    cpu().gpr[kV0] = 0;
    EXPECT_EQ(psx_slice_block_impl(&cpu(), kBlock, 10, 0), 1);
    EXPECT_EQ(g_mini_run_calls, 1) << "taken once the cooldown is over";
    EXPECT_EQ(g_handler.epc_seen, kBlock);
    post_exception_cooldown_until = 0;
}

TEST_F(PreciseSlice, an_interrupt_unmasked_inside_the_block_is_taken_right_after_that_instruction)
{
    interp_load_words(kBlock, {lui(kT1, 0x1F80), ori(kT2, 0, 1), sw(kT2, 0x1074, kT1), addiu(kV0, 0, 1)});
    arm_handler(false);
    i_stat = 1;
    EXPECT_EQ(psx_slice_block_impl(&cpu(), kBlock, 10, 1), 1);
    EXPECT_EQ(g_mini_run_calls, 1);
    EXPECT_EQ(g_handler.epc_seen, kBlock + 12) << "the store that unmasked it completed";
    EXPECT_EQ(cpu().pc, kBlock + 12);
    EXPECT_EQ(cpu().gpr[kV0], 0u) << "nothing after the store ran in the slice";
    EXPECT_EQ(g_slice_last_committed, kBlock + 12);
}

// An MTC0 in a branch's delay slot that makes a software interrupt
// deliverable: the next instruction is the branch's target, so that is where
// the interrupt is taken, with the branch-delay bit clear.
TEST_F(PreciseSlice, a_software_interrupt_enabled_in_a_delay_slot_is_taken_at_the_branch_target)
{
    constexpr uint32_t kT0 = 8;
    constexpr uint32_t kMtc0Sr = (0x10u << 26) | (4u << 21) | (kT0 << 16) | (kCop0Sr << 11);
    interp_load_words(kBlock, {ori(kT0, 0, 0x101), beq(0, 0, 0x3E), kMtc0Sr, addiu(kV1, 0, 5)});
    cpu().cop0[kCop0Cause] = kCauseBranchDelay | 0x100u; // software interrupt 0 raised; a stale delay bit
    static uint32_t cause_seen;
    cause_seen = 0;
    g_handler.epc_seen = 0;
    g_mini_run_script = [](CPUState* ctx, uint32_t) {
        g_handler.epc_seen = ctx->cop0[kCop0Epc];
        cause_seen = ctx->cop0[kCop0Cause];
        ctx->cop0[kCop0Cause] &= ~kCauseSw;
    };
    EXPECT_EQ(psx_slice_block_impl(&cpu(), kBlock, 10, 1), 1);
    EXPECT_EQ(g_mini_run_calls, 1);
    EXPECT_EQ(g_handler.epc_seen, kTarget);
    EXPECT_EQ(cause_seen & kCauseBranchDelay, 0u);
    EXPECT_EQ(cpu().pc, kTarget);
    EXPECT_EQ(cpu().gpr[kV1], 0u) << "the word after the slot never ran";
}

} // namespace
