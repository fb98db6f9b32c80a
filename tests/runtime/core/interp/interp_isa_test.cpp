// The interpreter's instruction semantics, one hand-assembled instruction per
// row: ALU and shifts, compares, multiply/divide corner values, loads and
// stores with their extensions and unaligned merges, branches and jumps with
// their delay slots, COP0 moves and RFE, COP2 moves and commands, the
// SYSCALL/BREAK hand-off and the refusal of what it does not decode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/timing/clock.h"
#include "runtime/core/exceptions.h"
#include "tests/runtime/core/guest/interp_harness.h"

using namespace interp_asm;

namespace {

// Loads below 64 KiB are held back one instruction. At this address a single step already leaves
// the loaded value in its register, so the tests can compare registers right after one load.
constexpr uint32_t kPc = 0x80030000u; // high RAM: no emulated load delay
// 64 KiB above kPc, so the stores under test cannot overwrite the instruction or the delay slot
// being stepped.
constexpr uint32_t kData = 0x80040000u;
// Most rows take rs from A and rt from B and leave their result in D; S is what the delay slots of
// the jump test write, to show that they ran.
constexpr uint32_t A = 8, B = 9, D = 10, S = 11; // t0, t1, t2, t3

// Fixture around single steps. Each test starts from a reset machine, but the rows inside one test
// share it: registers, COP0 state and memory carry over from step to step, so a row has to set
// whatever it depends on.
class InterpIsa : public ::testing::Test {
protected:
    void SetUp() override { interp_reset_machine(); }
    // Several tests put their own lambdas into the global g_interp_links. Without this, a later
    // test would still call them.
    void TearDown() override { g_interp_links = interp_default_links(); }

    // The machine is the global one the harness resets, not a copy held by the fixture.
    CPUState& cpu() { return g_mini_cpu; }

    // Runs insn at kPc (with slot, the word after it) and returns the result.
    uint32_t step(uint32_t insn, uint32_t slot = nop(), uint32_t pc = kPc)
    {
        // The instruction under test is also passed by value below, but a branch has to find its
        // delay slot in RAM at pc + 4.
        interp_load_words(pc, {insn, slot});
        // Cleared for each step, so that a refusal seen afterwards belongs to this instruction and
        // not to an earlier row.
        g_unsupported_seen = 0;
        next_ = 0;
        // A result of 0 means execution goes on at next_. A result of 1 means the pc field says
        // where to go, or that the instruction was refused. The pc field is not cleared here;
        // tests that depend on its old value set it themselves.
        return exec_one_fetched(&cpu(), pc, insn, &next_);
    }

    // Reads RAM behind the interpreter's back, so a store is checked without trusting a load. The
    // mask drops the segment bits and keeps the offset within 2 MiB: 0x80040000 becomes 0x40000.
    uint32_t word_at(uint32_t address)
    {
        uint32_t w;
        std::memcpy(&w, ram + (address & 0x1FFFFFu), 4);
        return w;
    }

    // Meaningful after a step that returned 0; step() zeroes it first, so an address left by the
    // previous instruction cannot pass.
    uint32_t next_ = 0;
};

// a goes into rs and b into rt. Immediate forms ignore b, and shifts by a constant ignore a.
struct AluRow {
    const char* name;
    uint32_t insn;
    uint32_t a, b;
    uint32_t expect;
};

// Runs each row as one step and checks the result, the next address and that no exception was
// recorded. For example, SLLV with rs = 33 shifts by 33 & 31 = 1, so 0x40000001 becomes
// 0x80000002; ADD of 0x7FFFFFFF and 1 wraps to 0x80000000.
TEST_F(InterpIsa, alu_shift_and_compare_instructions_compute_their_results_without_traps)
{
    const AluRow rows[] = {
        {"addu", r_type(0x21, A, B, D), 5, 7, 12},
        {"add overflows silently", r_type(0x20, A, B, D), 0x7FFFFFFF, 1, 0x80000000},
        {"subu", r_type(0x23, A, B, D), 5, 7, 0xFFFFFFFE},
        {"sub overflows silently", r_type(0x22, A, B, D), 0x80000000, 1, 0x7FFFFFFF},
        {"and", r_type(0x24, A, B, D), 0xF0F0, 0xFF00, 0xF000},
        {"or", r_type(0x25, A, B, D), 0xF0F0, 0xFF00, 0xFFF0},
        {"xor", r_type(0x26, A, B, D), 0xF0F0, 0xFF00, 0x0FF0},
        {"nor", r_type(0x27, A, B, D), 0xF0F0, 0xFF00, 0xFFFF000F},
        {"slt signed", r_type(0x2A, A, B, D), 0xFFFFFFFF, 1, 1},
        {"slt equal", r_type(0x2A, A, B, D), 7, 7, 0},
        {"sltu unsigned", r_type(0x2B, A, B, D), 0xFFFFFFFF, 1, 0},
        {"sll by sa", r_type(0x00, 0, B, D, 4), 0, 0x8000000F, 0xF0},
        {"srl by sa", r_type(0x02, 0, B, D, 4), 0, 0x800000F0, 0x0800000F},
        {"sra by sa", r_type(0x03, 0, B, D, 4), 0, 0x800000F0, 0xF800000F},
        {"sllv uses rs & 31", r_type(0x04, A, B, D), 33, 0x40000001, 0x80000002},
        {"srlv uses rs & 31", r_type(0x06, A, B, D), 36, 0x80000000, 0x08000000},
        {"srav uses rs & 31", r_type(0x07, A, B, D), 63, 0x80000000, 0xFFFFFFFF},
        {"addiu sign-extends", addiu(D, A, -2), 1, 0, 0xFFFFFFFF},
        {"addi overflows silently", i_type(0x08, A, D, 1), 0x7FFFFFFF, 0, 0x80000000},
        {"slti signed", i_type(0x0A, A, D, 0xFFFF), 0xFFFFFFFE, 0, 1},
        {"slti not less", i_type(0x0A, A, D, 5), 5, 0, 0},
        {"sltiu compares with the sign-extended immediate", i_type(0x0B, A, D, 0xFFFF), 0xFFFFFFFE, 0, 1},
        {"sltiu small", i_type(0x0B, A, D, 1), 0, 0, 1},
        {"andi zero-extends", i_type(0x0C, A, D, 0x8001), 0xFFFFFFFF, 0, 0x8001},
        {"ori zero-extends", ori(D, A, 0x8001), 0x10000000, 0, 0x10008001},
        {"xori zero-extends", i_type(0x0E, A, D, 0xFFFF), 0xFFFFFFFF, 0, 0xFFFF0000},
        {"lui", lui(D, 0x8001), 0, 0, 0x80010000},
    };
    for (const AluRow& row : rows) {
        SCOPED_TRACE(row.name);
        cpu().gpr[A] = row.a;
        cpu().gpr[B] = row.b;
        // A value no row expects, so an instruction that writes nothing cannot pass on the
        // previous row's result.
        cpu().gpr[D] = 0xDEADBEEF;
        EXPECT_EQ(step(row.insn), 0u);
        EXPECT_EQ(cpu().gpr[D], row.expect);
        EXPECT_EQ(next_, kPc + 4);
        // An overflow trap would store kPc here. Nothing clears the register between rows, so a
        // wrongly raised exception would keep showing.
        EXPECT_EQ(cpu().cop0[kCop0Epc], 0u) << "no exception is raised";
    }
}

TEST_F(InterpIsa, writes_to_r0_are_discarded)
{
    EXPECT_EQ(step(addiu(0, 0, 5)), 0u);
    EXPECT_EQ(step(lui(0, 0x1234)), 0u);
    interp_load_words(kData, {0x11223344});
    cpu().gpr[A] = kData;
    // The load brings a nonzero word, so a load path that skipped the r0 check would show in the
    // comparison below.
    EXPECT_EQ(step(lw(0, 0, A)), 0u);
    EXPECT_EQ(cpu().gpr[0], 0u);
}

// For the divisions hi is the remainder and lo the quotient; for the multiplications they are the
// upper and lower halves of the 64-bit product.
struct MulDivRow {
    const char* name;
    uint32_t funct;
    uint32_t a, b;
    uint32_t hi, lo;
};

// Signed division truncates toward zero and the remainder takes the dividend's sign: -7 / 2 gives
// -3 and -1. Division by zero leaves the dividend in hi, and in lo -1, or 1 for a negative signed
// dividend. Dividing by zero, or the minimum by -1, is undefined in C++, so the interpreter must
// produce these results explicitly rather than through the host's operator.
TEST_F(InterpIsa, multiply_and_divide_leave_hardware_results_in_hi_and_lo_including_corner_values)
{
    const MulDivRow rows[] = {
        {"mult -1 * -1", 0x18, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1},
        {"mult min * min", 0x18, 0x80000000, 0x80000000, 0x40000000, 0},
        {"mult -3 * 5", 0x18, 0xFFFFFFFD, 5, 0xFFFFFFFF, 0xFFFFFFF1},
        {"multu max * max", 0x19, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 1},
        {"div 7 / -2 truncates", 0x1A, 7, 0xFFFFFFFE, 1, 0xFFFFFFFD},
        {"div -7 / 2 truncates", 0x1A, 0xFFFFFFF9, 2, 0xFFFFFFFF, 0xFFFFFFFD},
        {"div positive by zero", 0x1A, 5, 0, 5, 0xFFFFFFFF},
        {"div zero by zero", 0x1A, 0, 0, 0, 0xFFFFFFFF},
        {"div negative by zero", 0x1A, 0xFFFFFFFB, 0, 0xFFFFFFFB, 1},
        {"div min by -1", 0x1A, 0x80000000, 0xFFFFFFFF, 0, 0x80000000},
        {"divu by zero", 0x1B, 0x80000005, 0, 0x80000005, 0xFFFFFFFF},
        {"divu large", 0x1B, 0xFFFFFFFF, 0x10, 0xF, 0x0FFFFFFF},
    };
    for (const MulDivRow& row : rows) {
        SCOPED_TRACE(row.name);
        cpu().gpr[A] = row.a;
        cpu().gpr[B] = row.b;
        EXPECT_EQ(step(r_type(row.funct, A, B, 0)), 0u);
        EXPECT_EQ(cpu().hi, row.hi);
        EXPECT_EQ(cpu().lo, row.lo);
        // MFHI and MFLO read them back; MTHI and MTLO write them.
        step(r_type(0x10, 0, 0, D));
        EXPECT_EQ(cpu().gpr[D], row.hi);
        step(r_type(0x12, 0, 0, D));
        EXPECT_EQ(cpu().gpr[D], row.lo);
    }
    // Differs from both results of the last row, so values left over from the division cannot pass
    // for the MTHI and MTLO writes.
    cpu().gpr[A] = 0x1234;
    step(r_type(0x11, A, 0, 0));
    step(r_type(0x13, A, 0, 0));
    EXPECT_EQ(cpu().hi, 0x1234u);
    EXPECT_EQ(cpu().lo, 0x1234u);
}

// The multiply latency follows the size of rs. For MULT a negative value counts by its significant
// bits: 0xFFFFF800 is as short as 0x7FF and takes 7, while 0xFFFFF7FF ranks with 0x800 and takes
// 10. MULTU sees 0xFFFFFFFF as a large number and takes 14. Both divisions are expected to take
// 37.
TEST_F(InterpIsa, multiply_and_divide_keep_the_unit_busy_for_their_latency)
{
    const struct {
        uint32_t funct, a;
        uint64_t latency;
    } rows[] = {{0x18, 0x7FF, 7}, {0x18, 0x800, 10}, {0x18, 0x100000, 14}, {0x18, 0xFFFFF800, 7},
                {0x18, 0xFFFFF7FF, 10}, {0x19, 0xFFFFFFFF, 14}, {0x1A, 1, 37}, {0x1B, 1, 37}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.a);
        cpu().gpr[A] = row.a;
        cpu().gpr[B] = 3;
        step(r_type(row.funct, A, B, 0));
        // muldiv_busy_until is an absolute time, so the current time after the step is subtracted
        // to get the wait that remains.
        EXPECT_EQ(cpu().muldiv_busy_until - psx_current_time(), row.latency);
    }
}

TEST_F(InterpIsa, loads_extend_by_width_and_stores_write_only_their_bytes)
{
    // In memory the bytes are 80 FF 01 80 44 33 22 11. LB at 3 therefore reads 0x80 and extends it
    // to 0xFFFFFF80, while LH at 2 reads 0x8001.
    interp_load_words(kData, {0x8001FF80, 0x11223344});
    cpu().gpr[A] = kData;
    const struct {
        const char* name;
        uint32_t op;
        int32_t off;
        uint32_t expect;
    } loads[] = {{"lb", 0x20, 0, 0xFFFFFF80}, {"lbu", 0x24, 0, 0x80},       {"lb positive", 0x20, 2, 1},
                 {"lh", 0x21, 2, 0xFFFF8001}, {"lhu", 0x25, 2, 0x8001},     {"lw", 0x23, 4, 0x11223344},
                 {"lb odd", 0x20, 3, 0xFFFFFF80}, {"lbu high byte", 0x24, 7, 0x11}};
    for (const auto& row : loads) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(step(i_type(row.op, A, D, (uint32_t)row.off)), 0u);
        EXPECT_EQ(cpu().gpr[D], row.expect);
    }

    cpu().gpr[B] = 0xAABBCCDD;
    const struct {
        const char* name;
        uint32_t op;
        int32_t off;
        uint32_t word;
    } stores[] = {{"sb", 0x28, 1, 0x1122DD44}, {"sh", 0x29, 2, 0xCCDD3344}, {"sw", 0x2B, 0, 0xAABBCCDD}};
    for (const auto& row : stores) {
        SCOPED_TRACE(row.name);
        // Each expected word assumes the other bytes are still the original ones: SB at offset 1
        // turns 0x11223344 into 0x1122DD44.
        interp_load_words(kData, {0x11223344});
        // Every row stores from the same kPc, so without clearing it the address noted by the
        // previous row would pass.
        g_debug_last_store_pc = 0;
        EXPECT_EQ(step(i_type(row.op, A, B, (uint32_t)row.off)), 0u);
        EXPECT_EQ(word_at(kData), row.word);
        EXPECT_EQ(g_debug_last_store_pc, kPc);
    }
}

// LWL and SWL work on the bytes from the word's start up to the address, LWR and SWR on those from
// the address to the word's end. At offset 1, LWL puts 0x2211 into the register's top half and
// keeps 0xCCDD; LWR puts 0x443322 into its low three bytes and keeps 0xAA.
TEST_F(InterpIsa, unaligned_loads_and_stores_merge_little_endian_by_byte_offset)
{
    const uint32_t mem = 0x44332211, reg = 0xAABBCCDD;
    const uint32_t lwl[4] = {0x11BBCCDD, 0x2211CCDD, 0x332211DD, 0x44332211};
    const uint32_t lwr[4] = {0x44332211, 0xAA443322, 0xAABB4433, 0xAABBCC44};
    const uint32_t swl[4] = {0x443322AA, 0x4433AABB, 0x44AABBCC, 0xAABBCCDD};
    const uint32_t swr[4] = {0xAABBCCDD, 0xBBCCDD11, 0xCCDD2211, 0xDD332211};
    for (uint32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        cpu().gpr[A] = kData + k;
        interp_load_words(kData, {mem});
        cpu().gpr[D] = reg;
        EXPECT_EQ(step(i_type(0x22, A, D, 0)), 0u);
        EXPECT_EQ(cpu().gpr[D], lwl[k]) << "LWL";
        // LWL has just merged into D, so the register is restored before LWR merges into it.
        cpu().gpr[D] = reg;
        EXPECT_EQ(step(i_type(0x26, A, D, 0)), 0u);
        EXPECT_EQ(cpu().gpr[D], lwr[k]) << "LWR";
        cpu().gpr[B] = reg;
        EXPECT_EQ(step(i_type(0x2A, A, B, 0)), 0u);
        EXPECT_EQ(word_at(kData), swl[k]) << "SWL";
        // SWL has changed the word; SWR's expected values assume the original memory.
        interp_load_words(kData, {mem});
        EXPECT_EQ(step(i_type(0x2E, A, B, 0)), 0u);
        EXPECT_EQ(word_at(kData), swr[k]) << "SWR";
    }
    // The usual pair reads an unaligned word whole.
    interp_load_words(kData, {0x33221100, 0x77665544});
    // LWL with offset 3 reaches kData + 4 and supplies the top byte 0x44; LWR at kData + 1
    // supplies 0x332211. Together they replace all four bytes, so what D held before does not
    // matter.
    cpu().gpr[A] = kData + 1;
    step(i_type(0x22, A, D, 3));
    step(i_type(0x26, A, D, 0));
    EXPECT_EQ(cpu().gpr[D], 0x44332211u);
}

struct BranchRow {
    const char* name;
    uint32_t insn;
    uint32_t a, b;
    bool taken;
    bool links;
};

// A conditional branch returns 1 even when not taken, since its slot has already run and the pc
// field must point past it. With an offset of 0x10 words a taken branch goes to kPc + 4 + 0x40, an
// untaken one to kPc + 8.
TEST_F(InterpIsa, conditional_branches_run_their_slot_then_continue_at_target_or_fall_through)
{
    const int32_t off = 0x10;
    const BranchRow rows[] = {
        {"beq equal", beq(A, B, off), 3, 3, true, false},
        {"beq differ", beq(A, B, off), 3, 4, false, false},
        {"bne differ", i_type(0x05, A, B, off), 3, 4, true, false},
        {"bne equal", i_type(0x05, A, B, off), 3, 3, false, false},
        {"blez zero", i_type(0x06, A, 0, off), 0, 0, true, false},
        {"blez positive", i_type(0x06, A, 0, off), 1, 0, false, false},
        {"bgtz positive", i_type(0x07, A, 0, off), 1, 0, true, false},
        {"bgtz zero", i_type(0x07, A, 0, off), 0, 0, false, false},
        {"bltz negative", i_type(0x01, A, 0, off), 0x80000000, 0, true, false},
        {"bltz zero", i_type(0x01, A, 0, off), 0, 0, false, false},
        {"bgez zero", i_type(0x01, A, 1, off), 0, 0, true, false},
        {"bgez negative", i_type(0x01, A, 1, off), 0xFFFFFFFF, 0, false, false},
        {"bltzal not taken still links", i_type(0x01, A, 16, off), 1, 0, false, true},
        {"bltzal taken", i_type(0x01, A, 16, off), 0xFFFFFFFF, 0, true, true},
        {"bgezal taken", i_type(0x01, A, 17, off), 5, 0, true, true},
        {"backwards", beq(0, 0, -4), 0, 0, true, false},
    };
    for (const BranchRow& row : rows) {
        SCOPED_TRACE(row.name);
        cpu().gpr[A] = row.a;
        cpu().gpr[B] = row.b;
        // Cleared so that a link left by an earlier row cannot hide a missing one, or look like
        // one where none is due.
        cpu().gpr[31] = 0;
        // The slot changes the compared register: the condition was read before it.
        EXPECT_EQ(step(row.insn, addiu(A, A, 1)), 1u);
        // Several rows would change direction if the condition were read after the slot: "beq
        // differ" compares 3 with 4, and the slot makes them equal.
        EXPECT_EQ(cpu().gpr[A], row.a + 1) << "delay slot ran";
        // The offset counts words from the slot's address and is sign-extended before the shift:
        // -4 leads to kPc + 4 - 16.
        uint32_t target = kPc + 4 + ((uint32_t)(int32_t)(int16_t)(row.insn & 0xFFFF) << 2);
        EXPECT_EQ(cpu().pc, row.taken ? target : kPc + 8);
        EXPECT_EQ(cpu().gpr[31], row.links ? kPc + 8 : 0u);
        cpu().pc = 0;
    }
}

TEST_F(InterpIsa, jumps_take_their_segment_from_the_slot_address_and_jr_jalr_from_a_register)
{
    EXPECT_EQ(step(j_type(0x02, 0x00123450), addiu(S, 0, 7)), 1u);
    EXPECT_EQ(cpu().pc, 0x80123450u);
    EXPECT_EQ(cpu().gpr[S], 7u);

    cpu().gpr[A] = 0x80050000;
    EXPECT_EQ(step(jr(A), addiu(S, 0, 9)), 1u);
    EXPECT_EQ(cpu().pc, 0x80050000u);
    EXPECT_EQ(cpu().gpr[S], 9u);

    // JAL and JALR into interpreted RAM continue at the callee.
    EXPECT_EQ(step(j_type(0x03, 0x00060000)), 1u);
    EXPECT_EQ(cpu().pc, 0x80060000u);
    EXPECT_EQ(cpu().gpr[31], kPc + 8);
    // The JAL above left this very link address in r31, so without clearing it the JALR check
    // could not fail.
    cpu().gpr[31] = 0;
    EXPECT_EQ(step(r_type(0x09, A, 0, 0)), 1u) << "JALR with rd 0";
    EXPECT_EQ(cpu().gpr[31], kPc + 8) << "rd 0 links r31";
    EXPECT_EQ(cpu().pc, 0x80050000u);
    EXPECT_EQ(step(r_type(0x09, A, 0, S)), 1u);
    EXPECT_EQ(cpu().gpr[S], kPc + 8);
}

TEST_F(InterpIsa, cop0_moves_read_and_write_registers_but_cause_keeps_all_but_the_software_bits)
{
    cpu().cop0[kCop0Epc] = 0x80012340;
    EXPECT_EQ(step(i_type(0x10, 0, D, 0) | (kCop0Epc << 11)), 0u) << "MFC0";
    EXPECT_EQ(cpu().gpr[D], 0x80012340u);
    EXPECT_EQ(cpu().pending_load_reg, D) << "the moved register waits like a load";

    // Writing all ones may change just the two software interrupt bits, 0x300. The old 0x47C
    // therefore becomes 0x77C, with bit 10 and the exception code kept.
    cpu().cop0[kCop0Cause] = 0x0000047C;
    cpu().gpr[A] = 0xFFFFFFFF;
    EXPECT_EQ(step((0x10u << 26) | (4u << 21) | (A << 16) | (kCop0Cause << 11)), 0u) << "MTC0 CAUSE";
    EXPECT_EQ(cpu().cop0[kCop0Cause], 0x0000077Cu);
    cpu().gpr[A] = 0x12345678;
    EXPECT_EQ(step((0x10u << 26) | (4u << 21) | (A << 16) | (3u << 11)), 0u) << "MTC0 other";
    EXPECT_EQ(cpu().cop0[3], 0x12345678u);
}

// The check runs inside the MTC0 step, with the pc field and the safe resume address both set to
// the next instruction. If the pc field still holds that address afterwards, the step returns 0;
// otherwise it returns 1 and the new pc stands.
TEST_F(InterpIsa, enabling_a_pending_software_interrupt_calls_the_interrupt_check_at_once)
{
    static uint32_t seen_pc, seen_resume;
    static int calls;
    static uint32_t redirect;
    // Statics outlive the test, so the count restarts here in case the test runs more than once in
    // a process.
    calls = 0;
    g_interp_links.check_interrupts = [](CPUState* ctx) {
        ++calls;
        seen_pc = ctx->pc;
        seen_resume = g_dirty_safe_resume_pc;
        if (redirect) ctx->pc = redirect;
    };
    const uint32_t mtc0_sr = (0x10u << 26) | (4u << 21) | (A << 16) | (kCop0Sr << 11);

    cpu().cop0[kCop0Cause] = 0x100; // software interrupt 0 pending
    cpu().gpr[A] = 0x001;           // IEc, but the interrupt is masked
    redirect = 0;
    EXPECT_EQ(step(mtc0_sr), 0u);
    EXPECT_EQ(calls, 0);

    cpu().gpr[A] = 0x101; // unmask it
    EXPECT_EQ(step(mtc0_sr), 0u) << "the check left the resume address: carry on";
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen_pc, kPc + 4);
    EXPECT_EQ(seen_resume, kPc + 4);
    EXPECT_EQ(g_dirty_safe_resume_pc, 0u);

    // SR already holds 0x101 here. The same value written again must still trigger the check,
    // since the interrupt is still pending and enabled.
    redirect = 0x80000080;
    EXPECT_EQ(step(mtc0_sr), 1u) << "the check delivered: follow the pc field";
    EXPECT_EQ(cpu().pc, 0x80000080u);
}

TEST_F(InterpIsa, rfe_pops_the_mode_stack_and_marks_the_handler_escape)
{
    const uint32_t rfe = (0x10u << 26) | (16u << 21) | 16u;
    // RFE copies bits 5 to 2 into bits 3 to 0 and leaves bits 5 and 4 alone: 0x3C becomes 0x3F,
    // and the upper bits stay.
    cpu().cop0[kCop0Sr] = 0x1000003C;
    EXPECT_EQ(step(rfe), 0u);
    EXPECT_EQ(cpu().cop0[kCop0Sr], 0x1000003Fu);
    EXPECT_EQ(g_rfe_escape_pending, 0) << "outside a handler nothing else happens";

    in_exception = 1;
    EXPECT_EQ(step(rfe), 0u);
    EXPECT_EQ(g_rfe_escape_pending, 1);
    EXPECT_EQ(g_exc_escape_reason, 1);

    g_exc_escape_reason = 3; // the sentinel case keeps its reason
    EXPECT_EQ(step(rfe), 0u);
    EXPECT_EQ(g_exc_escape_reason, 3);
}

TEST_F(InterpIsa, cop2_moves_and_commands_reach_the_gte)
{
    static std::vector<uint32_t> log;
    log.clear();
    g_interp_links.gte_execute = [](CPUState*, uint32_t command) { log.push_back(command); };
    cpu().gpr[A] = 0x12345678;
    EXPECT_EQ(step((0x12u << 26) | (4u << 21) | (A << 16) | (24u << 11)), 0u) << "MTC2";
    EXPECT_EQ(cpu().cop2_data[24], 0x12345678u);
    EXPECT_EQ(step((0x12u << 26) | (0u << 21) | (D << 16) | (24u << 11)), 0u) << "MFC2";
    EXPECT_EQ(cpu().gpr[D], 0x12345678u);
    EXPECT_EQ(step((0x12u << 26) | (6u << 21) | (A << 16) | (5u << 11)), 0u) << "CTC2";
    EXPECT_EQ(cpu().cop2_ctrl[5], 0x12345678u);

    // CFC2 widens the 16-bit control registers as the console reads them:
    // sign-extended, H too.
    const struct {
        uint32_t reg, stored, read;
    } cfc2[] = {{4, 0x00008000, 0xFFFF8000}, {26, 0x12348001, 0xFFFF8001}, {27, 0x00008000, 0xFFFF8000},
                {30, 0x00017FFF, 0x7FFF}, {5, 0x89ABCDEF, 0x89ABCDEF}};
    for (const auto& row : cfc2) {
        SCOPED_TRACE(row.reg);
        // Written directly rather than through CTC2, so the read itself has to deal with the stray
        // upper bits.
        cpu().cop2_ctrl[row.reg] = row.stored;
        step((0x12u << 26) | (2u << 21) | (D << 16) | (row.reg << 11));
        EXPECT_EQ(cpu().gpr[D], row.read);
    }

    EXPECT_EQ(step(0x4A180001u), 0u) << "a command (RTPS)";
    // Also shows that none of the register moves above reached the command link. It asserts
    // because the next line indexes the log.
    ASSERT_EQ(log.size(), 1u);
    // The link receives the low 25 bits without the opcode: 0x00180001 here.
    EXPECT_EQ(log[0], 0x4A180001u & 0x1FFFFFFu);

    interp_load_words(kData, {0xCAFEF00D});
    cpu().gpr[A] = kData;
    EXPECT_EQ(step(i_type(0x32, A, 6, 0)), 0u) << "LWC2";
    EXPECT_EQ(cpu().cop2_data[6], 0xCAFEF00Du);
    cpu().cop2_data[20] = 0x0BADF00D;
    EXPECT_EQ(step(i_type(0x3A, A, 20, 4)), 0u) << "SWC2";
    EXPECT_EQ(word_at(kData + 4), 0x0BADF00Du);
    EXPECT_EQ(g_debug_last_store_pc, kPc);
}

// The SYSCALL link's return value decides the step's: 0 goes on after the instruction, nonzero
// follows the pc field it left. Both codes sit above the six funct bits, and BREAK must pass on
// all 20 of its bits.
TEST_F(InterpIsa, syscall_and_break_hand_over_to_the_bios_traps)
{
    static uint32_t syscall_pc_field, break_code, break_pc;
    static uint32_t syscall_redirect;
    g_interp_links.syscall = [](CPUState* ctx) {
        syscall_pc_field = ctx->pc;
        ctx->pc = syscall_redirect;
        return syscall_redirect ? 1 : 0;
    };
    g_interp_links.brk = [](CPUState*, uint32_t code, uint32_t pc) {
        break_code = code;
        break_pc = pc;
    };
    const uint32_t syscall = (0x1234u << 6) | 0x0C;

    syscall_redirect = 0;
    EXPECT_EQ(step(syscall), 0u) << "handled in place: continue after it";
    EXPECT_EQ(syscall_pc_field, kPc) << "the trap sees the SYSCALL's own address";
    EXPECT_EQ(next_, kPc + 4);

    syscall_redirect = 0x80001234;
    EXPECT_EQ(step(syscall), 1u);
    EXPECT_EQ(cpu().pc, 0x80001234u);

    step((0xABCDEu << 6) | 0x0D);
    EXPECT_EQ(break_code, 0xABCDEu);
    EXPECT_EQ(break_pc, kPc);
}

// A refusal also returns 1, the value that otherwise means "follow the pc field". As that field is
// left alone, a caller must test g_unsupported_seen before using it.
TEST_F(InterpIsa, undecoded_instructions_are_refused_without_touching_the_pc_field)
{
    const struct {
        uint32_t insn;
        const char* reason;
    } rows[] = {
        {0x13u << 26, "primary opcode"},         {0x27u << 26, "primary opcode"},
        {0x31u << 26, "primary opcode"},         {0x3Bu << 26, "primary opcode"},
        {0x01, "SPECIAL funct"},                 {0x28, "SPECIAL funct"},
        {0x2C, "SPECIAL funct"},                 {i_type(0x01, A, 2, 4), "REGIMM rt"},
        {(0x10u << 26) | (8u << 21), "COP0 op"}, {(0x10u << 26) | (16u << 21) | 1u, "COP0 op"},
        {(0x12u << 26) | (1u << 21), "COP2 op"}, {(0x12u << 26) | (15u << 21), "COP2 op"},
    };
    uint64_t aborts = g_dirty_ram_aborts;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.insn);
        cpu().pc = 0x11111111;
        cpu().gpr[D] = 77;
        EXPECT_EQ(step(row.insn), 1u);
        EXPECT_EQ(g_unsupported_seen, 1);
        EXPECT_EQ(g_unsupported_pc, kPc);
        EXPECT_EQ(g_unsupported_insn, row.insn);
        EXPECT_STREQ(g_unsupported_reason, row.reason);
        EXPECT_EQ(cpu().pc, 0x11111111u);
        // The expected count goes up by one per row, so each refusal must be counted exactly once.
        EXPECT_EQ(g_dirty_ram_aborts, ++aborts);
    }
}

} // namespace
