// The GTE: register moves and their canonical words, the reciprocal table,
// each command against hand-computed results (sf and lm, saturation, every
// FLAG bit), latencies, the fatal unknown command, and this machine's
// additions to the projection (widescreen squash and sky dome, NCLIP on
// precise vertices, the replay sandbox).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "runtime/core/timing/clock.h"
#include "runtime/core/game_host.h"
#include "tests/runtime/gpu/gpu_front_fixture.h"
#include "tests/runtime/gpu/gte_fixture.h"

namespace {

using namespace Corvalith::GTE;

// The GTE state under test lives in globals, so it is reset on both sides of a test: before, to
// start from known values, and after, so that tables allocated by an activation and changed
// widescreen settings do not reach other fixtures. The CPU context is the one shared g_mini_cpu,
// not a copy per test.
class Gte : public ::testing::Test {
protected:
    void SetUp() override { gte_test_reset(); }
    void TearDown() override { gte_test_reset(); }
    CPUState& cpu() { return g_mini_cpu; }
};

// ---- registers ----

struct RegisterRow {
    const char* what;
    // Combined index as D() and C() build it: 0-31 are data registers, 32-63 control registers.
    int reg;
    uint32_t value;
    uint32_t read;   // what MFC2/CFC2 returns
    uint32_t stored; // the word in the COP2 block
    // -1 means there is no side effect to check, so rows that stop at the stored word skip the
    // last comparison.
    int other = -1;  // a register the write also changes
    uint32_t other_read = 0;
};

TEST_F(Gte, register_writes_read_back_as_the_console_reads_them_and_store_canonical_words)
{
    // IR values reach ORGB divided by 0x80 and clamped to 0..31: 0xF80 gives 31, which is 0x3E0 in
    // the green bits. The other way, IRGB 0x1234 has 0x11 in bits 5-9, so IR2 becomes 0x11 << 7.
    // In FLAG, bit 31 is not stored as written but derived from bits 30-23 and 18-13, which is why
    // bit 12 or the colour bits alone leave it clear.
    const RegisterRow rows[] = {
        {"VXY0 whole", D(kGteVxy0), 0x12345678, 0x12345678, 0x12345678},
        {"VZ0 sign-extends", D(kGteVz0), 0xFFFF8000, 0xFFFF8000, 0xFFFF8000},
        {"VZ1 keeps 16 bits", D(kGteVz1), 0x00018000, 0xFFFF8000, 0xFFFF8000},
        {"VZ2 positive", D(kGteVz2), 0x12347FFF, 0x7FFF, 0x7FFF},
        {"RGBC whole", D(kGteRgbc), 0xAABBCCDD, 0xAABBCCDD, 0xAABBCCDD},
        {"OTZ zero-extends", D(kGteOtz), 0xFFFF8000, 0x8000, 0x8000},
        {"IR0 sign-extends", D(kGteIr0), 0x00018000, 0xFFFF8000, 0xFFFF8000},
        {"IR1 negative leaves ORGB red 0", D(kGteIr1), 0xFFFF8000, 0xFFFF8000, 0xFFFF8000, D(kGteOrgb), 0},
        {"IR2 0xF80 is green 31", D(kGteIr2), 0x0F80, 0x0F80, 0x0F80, D(kGteOrgb), 0x3E0},
        {"IR3 above 0xF80 stays blue 31", D(kGteIr3), 0x7FFF, 0x7FFF, 0x7FFF, D(kGteIrgb), 0x7C00},
        {"SXY2 mirrors into SXYP", D(kGteSxy2), 0x00050006, 0x00050006, 0x00050006, D(kGteSxyp), 0x00050006},
        {"SZ0 zero-extends", D(kGteSz0), 0xFFFFFFFF, 0xFFFF, 0xFFFF},
        {"RGB1 whole", D(kGteRgb1), 0x01020304, 0x01020304, 0x01020304},
        {"RES1 keeps what was written", D(kGteRes1), 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF},
        {"MAC0 whole", D(kGteMac0), 0x80000001, 0x80000001, 0x80000001},
        {"IRGB 0x7FFF sets IR1 to 0xF80", D(kGteIrgb), 0x7FFF, 0x7FFF, 0x7FFF, D(kGteIr1), 0xF80},
        {"IRGB drops bit 15", D(kGteIrgb), 0xFFFF, 0x7FFF, 0x7FFF, D(kGteIr3), 0xF80},
        {"IRGB 0x1234 splits into IR2", D(kGteIrgb), 0x1234, 0x1234, 0x1234, D(kGteIr2), 0x11 << 7},
        {"ORGB ignores writes", D(kGteOrgb), 0x1234, 0, 0},
        {"LZCS 0 counts 32", D(kGteLzcs), 0, 0, 0, D(kGteLzcr), 32},
        {"LZCS -1 counts 32", D(kGteLzcs), 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, D(kGteLzcr), 32},
        {"LZCS 1 counts 31", D(kGteLzcs), 1, 1, 1, D(kGteLzcr), 31},
        {"LZCS counts leading ones", D(kGteLzcs), 0xFF00FFFF, 0xFF00FFFF, 0xFF00FFFF, D(kGteLzcr), 8},
        {"LZCR ignores writes", D(kGteLzcr), 5, 32, 32},
        {"RT11RT12 whole", C(kGteRt11Rt12), 0x12345678, 0x12345678, 0x12345678},
        {"RT33 sign-extends", C(kGteRt33), 0x00018000, 0xFFFF8000, 0xFFFF8000},
        {"L33 sign-extends", C(kGteL33), 0x8000, 0xFFFF8000, 0xFFFF8000},
        {"LB3 sign-extends", C(kGteLb3), 0x7FFF, 0x7FFF, 0x7FFF},
        {"TRX whole", C(kGteTrx), 0x80000000, 0x80000000, 0x80000000},
        {"H reads sign-extended", C(kGteH), 0x8000, 0xFFFF8000, 0xFFFF8000},
        {"DQA sign-extends", C(kGteDqa), 0x12348000, 0xFFFF8000, 0xFFFF8000},
        {"DQB whole", C(kGteDqb), 0x12345678, 0x12345678, 0x12345678},
        {"ZSF3 sign-extends", C(kGteZsf3), 0x00017FFF, 0x7FFF, 0x7FFF},
        {"ZSF4 sign-extends", C(kGteZsf4), 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        {"FLAG all ones keeps bits 31-12", C(kGteFlag), 0xFFFFFFFF, 0xFFFFF000, 0xFFFFF000},
        {"FLAG bit 12 alone is no error", C(kGteFlag), 0x00001FFF, 0x00001000, 0x00001000},
        {"FLAG colour bits are no error", C(kGteFlag), 0x00380000, 0x00380000, 0x00380000},
        {"FLAG bit 18 raises bit 31", C(kGteFlag), 0x00040000, 0x80040000, 0x80040000},
        {"FLAG bit 31 alone is dropped", C(kGteFlag), 0x80000000, 0, 0},
    };
    for (const RegisterRow& row : rows) {
        SCOPED_TRACE(row.what);
        // Reset per row because some expected values come from untouched registers: LZCR reads 32
        // after its ignored write since LZCS is 0 again.
        gte_test_reset();
        gte_set(cpu(), row.reg, row.value);
        EXPECT_EQ(gte_get(cpu(), row.reg), row.read);
        // The raw word is checked beside the read. A read that converts on the way out would
        // otherwise hide a word stored in the wrong form.
        const uint32_t stored = row.reg < 32 ? cpu().cop2_data[row.reg] : cpu().cop2_ctrl[row.reg - 32];
        EXPECT_EQ(stored, row.stored);
        if (row.other >= 0) {
            EXPECT_EQ(gte_get(cpu(), row.other), row.other_read);
        }
    }
}

TEST_F(Gte, sxyp_writes_push_the_screen_fifo)
{
    // Writing SXY0 to SXY2 directly sets just that slot; only the write to SXYP shifts. The 1
    // drops out, 2 and 3 move down a place and 4 enters at the end, where SXYP mirrors it.
    gte_set_all(cpu(), {{D(kGteSxy0), 1}, {D(kGteSxy1), 2}, {D(kGteSxy2), 3}});
    gte_set(cpu(), D(kGteSxyp), 4);
    EXPECT_EQ(gte_get(cpu(), D(kGteSxy0)), 2u);
    EXPECT_EQ(gte_get(cpu(), D(kGteSxy1)), 3u);
    EXPECT_EQ(gte_get(cpu(), D(kGteSxy2)), 4u);
    EXPECT_EQ(gte_get(cpu(), D(kGteSxyp)), 4u);
}

TEST_F(Gte, register_numbers_wrap_at_256_and_those_above_31_read_0)
{
    gte_set(cpu(), D(kGteIr1), 0x123);
    gte_set(cpu(), C(kGteTrx), 0x456);
    // 256 + 9 and 512 + 5 come back to registers 9 and 5. After the wrap a number such as 32 or
    // 200 is still above 31 and names no register.
    EXPECT_EQ(gte_read_data(&cpu(), 256 + kGteIr1), 0x123u);
    EXPECT_EQ(gte_read_ctrl(&cpu(), 512 + kGteTrx), 0x456u);
    EXPECT_EQ(gte_read_data(&cpu(), 32), 0u);
    EXPECT_EQ(gte_read_ctrl(&cpu(), 200), 0u);
    // The whole context is compared, so a write that runs past one register array into its
    // neighbour is caught too, not just a change of the register meant.
    const CPUState before = cpu();
    gte_write_data(&cpu(), 32, 0xFFFFFFFF);
    gte_write_ctrl(&cpu(), 40, 0xFFFFFFFF);
    EXPECT_EQ(std::memcmp(&before, &cpu(), sizeof before), 0) << "writes above 31 change nothing";
}

// Compiled code may leave any word in the block; a read must see what the
// register holds, and the canonical form must store exactly that.
TEST_F(Gte, a_canonical_block_stores_what_every_register_reads)
{
    // The fixed seed gives the same words on each run, so a failing register can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        for (uint32_t& w : cpu().cop2_data) w = rng();
        for (uint32_t& w : cpu().cop2_ctrl) w = rng();
        uint32_t reads[64];
        // The reads are taken before the conversion, while the block still holds arbitrary words.
        // Afterwards the stored word and a second read must both equal them, so converting never
        // changes what a program sees.
        for (int r = 0; r < 64; ++r) reads[r] = gte_get(cpu(), r);
        gte_cpu_canonicalize_backing(&cpu());
        for (int r = 0; r < 64; ++r) {
            const uint32_t stored = r < 32 ? cpu().cop2_data[r] : cpu().cop2_ctrl[r - 32];
            EXPECT_EQ(stored, reads[r]) << "register " << r;
            EXPECT_EQ(gte_get(cpu(), r), reads[r]) << "register " << r;
        }
    }
}

// ---- the reciprocal table ----

TEST_F(Gte, division_table_matches_the_formula_and_three_newton_steps)
{
    gte_build_div_table();
    ASSERT_TRUE(s_gte_div_table_init);
    for (int i = 0; i < 257; ++i) {
        // Entry 0 is (1024 + 1) / 2 - 257 = 255. The lower clamp matters only for the extra entry
        // 256, where (512 + 1) / 2 - 257 is -1 and becomes 0.
        const int formula = std::max(0, (0x40000 / (i + 0x100) + 1) / 2 - 0x101);
        EXPECT_EQ(s_gte_div_table[i], formula) << "entry " << i;
    }
    // Three Newton steps towards 0x20000 / (0x100 + i) in 18-bit fixed point
    // build the same 256 entries; entry 256 repeats entry 255.
    for (int i = 0; i < 256; ++i) {
        // The start value 768 - i is a straight-line guess at the reciprocal. For i = 0 the steps
        // go 768, 960, 1020, 1023; halving with rounding and subtracting 1 gives 511, and the cast
        // keeps its low byte, 255.
        int64_t r = 768 - i;
        for (int step = 0; step < 3; ++step) r = (r * (0x80000 - (256 + i) * r)) >> 18;
        EXPECT_EQ(s_gte_div_table[i], uint8_t(((r + 1) >> 1) - 1)) << "entry " << i;
    }
    EXPECT_EQ(s_gte_div_table[256], s_gte_div_table[255]);
}

// ---- commands against hand-computed results ----

struct CommandCase {
    // Inputs are written in list order, then the command runs, then only the listed outputs are
    // compared. A register missing from the outputs is not checked, so a case has to name whatever
    // it means to pin down.
    const char* what;
    uint32_t command;
    std::vector<std::pair<int, uint32_t>> in;
    std::vector<std::pair<int, uint32_t>> out;
};

// Unit matrices (1.0 = 0x1000) and the screen setup most cases share.
const std::vector<std::pair<int, uint32_t>> kUnitRt = {{C(0), 0x1000}, {C(2), 0x1000}, {C(4), 0x1000}};
// A matrix fills five control words with two elements each, low half first. The diagonal therefore
// sits in the low halves of the first, third and fifth word, and the other elements stay 0 from
// the reset.
const std::vector<std::pair<int, uint32_t>> kUnitLlm = {{C(8), 0x1000}, {C(10), 0x1000}, {C(12), 0x1000}};
const std::vector<std::pair<int, uint32_t>> kUnitLcm = {{C(16), 0x1000}, {C(18), 0x1000}, {C(20), 0x1000}};
// The screen offsets are 16.16 fixed point, hence the shifts. DQB is left at its reset value of 0.
const std::vector<std::pair<int, uint32_t>> kScreen = {
    {C(kGteH), 500}, {C(kGteOfx), 160 << 16}, {C(kGteOfy), 120 << 16}, {C(kGteDqa), 1}};

// Keeps the order of the parts, and that order matters: registers are written in sequence, so a
// later part overrides an earlier one. A case that adds H = 50 after kScreen runs with 50, not
// 500.
std::vector<std::pair<int, uint32_t>> with(std::initializer_list<std::vector<std::pair<int, uint32_t>>> parts)
{
    std::vector<std::pair<int, uint32_t>> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

void run_cases(CPUState& cpu, const std::vector<CommandCase>& cases)
{
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Cases list only the inputs that differ from reset, so results of the previous case must
        // not linger in the registers or the FIFOs.
        gte_test_reset();
        for (const auto& [reg, value] : c.in) gte_set(cpu, reg, value);
        gte_execute(&cpu, c.command);
        for (const auto& [reg, want] : c.out) {
            // The message names the register through the same 0-63 index that the case uses.
            EXPECT_EQ(gte_get(cpu, reg), want) << kGteRegisterNames[reg];
        }
    }
}

TEST_F(Gte, projection_commands_give_hand_computed_results)
{
    // The low six bits of the command word select the operation; the cases add the sf and lm bits
    // to them.
    const uint32_t rtps = 0x01, rtpt = 0x30;
    // The averages are plain products: AVSZ3 is 0x155 * (300 + 600 + 900) = 613800, and OTZ is
    // that >> 12 = 149; AVSZ4 is 0x100 * 1000 = 256000, giving 62. For RTPT, MAC0 and IR0 come
    // from the third vertex alone: 500 / 2000 is 0x4000. A quotient clamped to 0x1FFFF sets FLAG
    // bit 17, and with it bit 31.
    run_cases(cpu(), {
        // n = H / SZ3 = 0.5 (0x8000); SX = 100 * 0.5 + 160, SY = 50 * 0.5 + 120;
        // with DQA = 1 and DQB = 0, MAC0 shows n.
        {"RTPS", rtps | kSf,
         with({kUnitRt, kScreen, {{D(kGteVxy0), xy(100, 50)}, {D(kGteVz0), 1000}}}),
         {{D(kGteMac1), 100}, {D(kGteMac2), 50}, {D(kGteMac3), 1000}, {D(kGteIr1), 100}, {D(kGteIr2), 50},
          {D(kGteIr3), 1000}, {D(kGteSz3), 1000}, {D(kGteSxy2), xy(210, 145)}, {D(kGteSxyp), xy(210, 145)},
          {D(kGteMac0), 0x8000}, {D(kGteIr0), 8}, {C(kGteFlag), 0}}},
        {"RTPS with H >= 2 * SZ3 takes n = 0x1FFFF", rtps | kSf,
         with({kUnitRt, kScreen, {{D(kGteVz0), 100}}}),
         {{D(kGteMac0), 0x1FFFF}, {D(kGteIr0), 0x1F}, {D(kGteSz3), 100}, {D(kGteSxy2), xy(160, 120)},
          {C(kGteFlag), 0x80020000}}},
        {"RTPS with lm clamps IR1 at 0", rtps | kSf | kLm,
         with({kUnitRt, kScreen, {{D(kGteVxy0), xy(-100, 50)}, {D(kGteVz0), 1000}}}),
         {{D(kGteMac1), uint32_t(-100)}, {D(kGteIr1), 0}, {D(kGteSxy2), xy(160, 145)},
          {C(kGteFlag), 0x81000000}}},
        // n = 50 / 100 = 0.5: SX = 1000 + 160, SY = -1500 + 120; DQA 0x4000 puts
        // 0x20000 into IR0's 0..0x1000.
        {"RTPS saturates SX2, SY2 and IR0", rtps | kSf,
         with({kUnitRt, kScreen,
               {{C(kGteH), 50}, {C(kGteDqa), 0x4000}, {D(kGteVxy0), xy(2000, -3000)}, {D(kGteVz0), 100}}}),
         {{D(kGteSxy2), xy(1023, -1024)}, {D(kGteMac0), 0x20000000}, {D(kGteIr0), 0x1000},
          {C(kGteFlag), 0x80007000}}},
        {"RTPS without sf keeps the fraction; SZ3 is MAC3 >> 12", rtps,
         with({kUnitRt, kScreen, {{C(kGteH), 0}, {D(kGteVxy0), xy(1, 2)}, {D(kGteVz0), 3}}}),
         {{D(kGteMac1), 0x1000}, {D(kGteMac2), 0x2000}, {D(kGteMac3), 0x3000}, {D(kGteIr3), 0x3000},
          {D(kGteSz3), 3}, {D(kGteMac0), 0}, {D(kGteSxy2), xy(160, 120)}, {C(kGteFlag), 0}}},
        {"RTPS without sf saturates IR3 but flags on MAC3 >> 12", rtps,
         with({kUnitRt, {{D(kGteVz0), 0x7FFF}}}),
         {{D(kGteMac3), 0x7FFF000}, {D(kGteIr3), 0x7FFF}, {D(kGteSz3), 0x7FFF}, {C(kGteFlag), 0}}},
        // IR3's flag (bit 22) is no error: bit 31 stays clear.
        {"RTPS flags IR3 when MAC3 >> 12 leaves 16 bits", rtps | kSf,
         with({kUnitRt, {{C(kGteTrz), 0x8000}}}),
         {{D(kGteMac3), 0x8000}, {D(kGteIr3), 0x7FFF}, {D(kGteSz3), 0x8000}, {C(kGteFlag), 0x00400000}}},
        {"RTPT projects three vertices through both FIFOs", rtpt | kSf,
         with({kUnitRt, kScreen,
               {{D(kGteVxy0), xy(100, 50)}, {D(kGteVz0), 1000}, {D(kGteVxy1), xy(-100, -50)}, {D(kGteVz1), 1000},
                {D(kGteVz2), 2000}, {D(kGteSz3), 7}}}),
         {{D(kGteSxy0), xy(210, 145)}, {D(kGteSxy1), xy(110, 95)}, {D(kGteSxy2), xy(160, 120)},
          {D(kGteSz0), 7}, {D(kGteSz1), 1000}, {D(kGteSz2), 1000}, {D(kGteSz3), 2000}, {D(kGteMac0), 0x4000},
          {D(kGteIr0), 4}, {D(kGteMac3), 2000}, {C(kGteFlag), 0}}},
        {"NCLIP of a counter-clockwise triangle", 0x06,
         {{D(kGteSxy0), xy(0, 0)}, {D(kGteSxy1), xy(10, 0)}, {D(kGteSxy2), xy(0, 10)}},
         {{D(kGteMac0), 100}, {C(kGteFlag), 0}}},
        {"NCLIP of a clockwise triangle", 0x06,
         {{D(kGteSxy0), xy(0, 0)}, {D(kGteSxy1), xy(0, 10)}, {D(kGteSxy2), xy(10, 0)}},
         {{D(kGteMac0), uint32_t(-100)}, {C(kGteFlag), 0}}},
        {"AVSZ3", 0x2D,
         {{C(kGteZsf3), 0x155}, {D(kGteSz1), 300}, {D(kGteSz2), 600}, {D(kGteSz3), 900}},
         {{D(kGteMac0), 613800}, {D(kGteOtz), 149}, {C(kGteFlag), 0}}},
        {"AVSZ4", 0x2E,
         {{C(kGteZsf4), 0x100}, {D(kGteSz0), 100}, {D(kGteSz1), 200}, {D(kGteSz2), 300}, {D(kGteSz3), 400}},
         {{D(kGteMac0), 256000}, {D(kGteOtz), 62}, {C(kGteFlag), 0}}},
        {"AVSZ3 overflows MAC0 and OTZ upwards", 0x2D,
         {{C(kGteZsf3), 0x7FFF}, {D(kGteSz1), 0xFFFF}, {D(kGteSz2), 0xFFFF}, {D(kGteSz3), 0xFFFF}},
         {{D(kGteMac0), 0x7FFB8003}, {D(kGteOtz), 0xFFFF}, {C(kGteFlag), 0x80050000}}},
        {"AVSZ3 overflows MAC0 and OTZ downwards", 0x2D,
         {{C(kGteZsf3), 0x8000}, {D(kGteSz1), 0xFFFF}, {D(kGteSz2), 0xFFFF}, {D(kGteSz3), 0xFFFF}},
         {{D(kGteMac0), 0x80018000}, {D(kGteOtz), 0}, {C(kGteFlag), 0x80048000}}},
    });
}

TEST_F(Gte, vector_commands_give_hand_computed_results)
{
    // Matrix 3, first row: -0x100 * 0x10 + 0x100 * 0x20 + 0x1000 * 0x30 = 0x31000, and >> 12 gives
    // 0x31. In the overflow cases the sum leaves 44 bits: 0x7FFFFFFF + 0x3FFF0 gives MAC1 =
    // 0x8003FFEF. IR1 is saturated from that wrapped value, which is negative, so it ends at
    // -0x8000 although the true sum is positive.
    run_cases(cpu(), {
        // Outer product of the diagonal (1, 2, 3) and IR (100, 0, 0).
        {"OP with lm", 0x0C | kSf | kLm,
         {{C(0), 0x1000}, {C(2), 0x2000}, {C(4), 0x3000}, {D(kGteIr1), 100}},
         {{D(kGteMac1), 0}, {D(kGteMac2), 300}, {D(kGteMac3), uint32_t(-200)}, {D(kGteIr1), 0},
          {D(kGteIr2), 300}, {D(kGteIr3), 0}, {C(kGteFlag), 0x00400000}}},
        {"MVMVA RT * V0 + TR", mvmva(0, 0, 0) | kSf,
         with({kUnitRt, {{D(kGteVxy0), xy(1, 2)}, {D(kGteVz0), 3}, {C(5), 10}, {C(6), 20}, {C(7), 30}}}),
         {{D(kGteMac1), 11}, {D(kGteMac2), 22}, {D(kGteMac3), 33}, {D(kGteIr3), 33}, {C(kGteFlag), 0}}},
        {"MVMVA LLM * IR + BK with lm", mvmva(1, 3, 1) | kSf | kLm,
         with({kUnitLlm,
               {{D(kGteIr1), 5}, {D(kGteIr2), uint32_t(-6)}, {D(kGteIr3), 7}, {C(13), 1}, {C(14), 1}, {C(15), 1}}}),
         {{D(kGteMac1), 6}, {D(kGteMac2), uint32_t(-5)}, {D(kGteMac3), 8}, {D(kGteIr1), 6}, {D(kGteIr2), 0},
          {D(kGteIr3), 8}, {C(kGteFlag), 0x80800000}}},
        // The fourth matrix: rows (-R << 4, R << 4, IR0), (RT13 x3), (RT22 x3).
        {"MVMVA matrix 3", mvmva(3, 0, 3) | kSf,
         {{D(kGteRgbc), 0x10}, {D(kGteIr0), 0x1000}, {C(1), 0x2000}, {C(2), 0x1000},
          {D(kGteVxy0), xy(0x10, 0x20)}, {D(kGteVz0), 0x30}},
         {{D(kGteMac1), 0x31}, {D(kGteMac2), 0xC0}, {D(kGteMac3), 0x60}, {C(kGteFlag), 0}}},
        // The far-colour translation only reaches the flags, and V0's x is lost.
        {"MVMVA with the far colour", mvmva(0, 0, 2) | kSf,
         with({kUnitRt, {{D(kGteVxy0), xy(1, 2)}, {D(kGteVz0), 3}, {C(21), 0x7FFFF}}}),
         {{D(kGteMac1), 0}, {D(kGteMac2), 2}, {D(kGteMac3), 3}, {D(kGteIr1), 0}, {C(kGteFlag), 0x81000000}}},
        {"MVMVA overflows MAC1, MAC3 up and MAC2 down", mvmva(0, 0, 0) | kSf,
         {{C(0), 0x7FFF}, {C(1), 0x80000000}, {C(3), 0x7FFF}, {D(kGteVxy0), 0x7FFF}, {C(5), 0x7FFFFFFF},
          {C(6), 0x80000000}, {C(7), 0x7FFFFFFF}},
         {{D(kGteMac1), 0x8003FFEF}, {D(kGteMac2), 0x7FFC0008}, {D(kGteMac3), 0x8003FFEF},
          {D(kGteIr1), 0xFFFF8000}, {D(kGteIr2), 0x7FFF}, {C(kGteFlag), 0xD5C00000}}},
        {"MVMVA overflows MAC1, MAC3 down and MAC2 up", mvmva(0, 0, 0) | kSf,
         {{C(0), 0x8000}, {C(1), 0x7FFF0000}, {C(3), 0x8000}, {D(kGteVxy0), 0x7FFF}, {C(5), 0x80000000},
          {C(6), 0x7FFFFFFF}, {C(7), 0x80000000}},
         {{D(kGteMac1), 0x7FFC0008}, {D(kGteMac2), 0x8003FFEF}, {D(kGteMac3), 0x7FFC0008},
          {C(kGteFlag), 0xABC00000}}},
        {"SQR with sf", 0x28 | kSf,
         {{D(kGteIr1), 0x40}, {D(kGteIr2), uint32_t(-0x80)}, {D(kGteIr3), 0x1000}},
         {{D(kGteMac1), 1}, {D(kGteMac2), 4}, {D(kGteMac3), 0x1000}, {C(kGteFlag), 0}}},
        {"SQR without sf saturates IR3", 0x28,
         {{D(kGteIr1), 0x40}, {D(kGteIr2), uint32_t(-0x80)}, {D(kGteIr3), 0x1000}},
         {{D(kGteMac1), 0x1000}, {D(kGteMac2), 0x4000}, {D(kGteMac3), 0x1000000}, {D(kGteIr2), 0x4000},
          {D(kGteIr3), 0x7FFF}, {C(kGteFlag), 0x00400000}}},
    });
}

TEST_F(Gte, colour_commands_give_hand_computed_results)
{
    // Normal (0x800, 0x400, 0x200) = (0.5, 0.25, 0.125) through unit light
    // matrices; RGBC (0x80, 0x80, 0x80) halves it; IR0 1.0 gives the far
    // colour, IR0 0.5 the mean.
    const auto lit = with({kUnitLlm, kUnitLcm, {{D(kGteVxy0), xy(0x800, 0x400)}, {D(kGteVz0), 0x200}}});
    // V0 stays as in lit; the two added normals give each FIFO entry its own colour, so swapped
    // entries would show. A colour byte is MAC >> 4: (0x100, 0x200, 0x300) becomes 0x10, 0x20,
    // 0x30.
    const auto three = with({lit, {{D(kGteVxy1), xy(0x100, 0x200)}, {D(kGteVz1), 0x300},
                                   {D(kGteVxy2), xy(0xFF0, 0)}, {D(kGteVz2), 0x10}}});
    // 0x80 counts as one half when colours are multiplied. The top byte 0x77 takes no part in the
    // arithmetic and must arrive unchanged in the colour FIFO.
    const std::vector<std::pair<int, uint32_t>> grey = {{D(kGteRgbc), 0x77808080}};
    // Red 0xFF0 is the largest value that still fits a colour byte after >> 4, so the far colour
    // is reached without setting a saturation flag.
    const std::vector<std::pair<int, uint32_t>> far = {{C(21), 0xFF0}, {C(22), 0x800}, {C(23), 0}};
    // The same three values that the lit normal yields after the light matrix. CC and CDP start
    // from IR, so they must end at the results of NCCS and NCDS.
    const std::vector<std::pair<int, uint32_t>> ir = {{D(kGteIr1), 0x800}, {D(kGteIr2), 0x400}, {D(kGteIr3), 0x200}};
    // NCDT's first red shows the mean: (0x400 + 0xFF0) / 2 = 0x9F8, colour byte 0x9F. In the GPF
    // cases a component below 0 or above 0xFF is clamped in the colour only, while MAC keeps the
    // real value; the colour flags are bits 21 to 19 for red, green and blue and do not raise bit
    // 31.
    run_cases(cpu(), {
        {"NCS", 0x1E | kSf, with({lit, {{D(kGteRgbc), 0x77000000}}}),
         {{D(kGteMac1), 0x800}, {D(kGteMac2), 0x400}, {D(kGteMac3), 0x200}, {D(kGteIr2), 0x400},
          {D(kGteRgb2), 0x77204080}, {C(kGteFlag), 0}}},
        {"NCT", 0x20 | kSf, with({three, {{D(kGteRgbc), 0x77000000}}}),
         {{D(kGteRgb0), 0x77204080}, {D(kGteRgb1), 0x77302010}, {D(kGteRgb2), 0x770100FF},
          {D(kGteMac1), 0xFF0}, {D(kGteMac3), 0x10}, {C(kGteFlag), 0}}},
        {"NCCS", 0x1B | kSf, with({lit, grey}),
         {{D(kGteMac1), 0x400}, {D(kGteMac2), 0x200}, {D(kGteMac3), 0x100}, {D(kGteIr1), 0x400},
          {D(kGteRgb2), 0x77102040}, {C(kGteFlag), 0}}},
        {"NCCT", 0x3F | kSf, with({three, grey}),
         {{D(kGteRgb0), 0x77102040}, {D(kGteRgb1), 0x77181008}, {D(kGteRgb2), 0x7700007F},
          {D(kGteMac1), 0x7F8}, {D(kGteMac2), 0}, {D(kGteMac3), 8}, {C(kGteFlag), 0}}},
        {"NCDS with IR0 1.0 gives the far colour", 0x13 | kSf, with({lit, grey, far, {{D(kGteIr0), 0x1000}}}),
         {{D(kGteMac1), 0xFF0}, {D(kGteMac2), 0x800}, {D(kGteMac3), 0}, {D(kGteIr1), 0xFF0},
          {D(kGteRgb2), 0x770080FF}, {C(kGteFlag), 0}}},
        {"NCDT with IR0 0.5", 0x16 | kSf, with({three, grey, far, {{D(kGteIr0), 0x800}}}),
         {{D(kGteRgb0), 0x7708509F}, {D(kGteRgb1), 0x770C4883}, {D(kGteRgb2), 0x770040BF},
          {D(kGteMac1), 0xBF4}, {D(kGteMac2), 0x400}, {D(kGteMac3), 4}, {C(kGteFlag), 0}}},
        {"CC", 0x1C | kSf, with({kUnitLcm, grey, ir}),
         {{D(kGteMac1), 0x400}, {D(kGteMac2), 0x200}, {D(kGteMac3), 0x100}, {D(kGteRgb2), 0x77102040},
          {C(kGteFlag), 0}}},
        {"CDP with IR0 1.0", 0x14 | kSf, with({kUnitLcm, grey, ir, far, {{D(kGteIr0), 0x1000}}}),
         {{D(kGteMac1), 0xFF0}, {D(kGteMac2), 0x800}, {D(kGteMac3), 0}, {D(kGteRgb2), 0x770080FF},
          {C(kGteFlag), 0}}},
        {"DCPL with IR0 0", 0x29 | kSf, with({grey, ir}),
         {{D(kGteMac1), 0x400}, {D(kGteMac2), 0x200}, {D(kGteMac3), 0x100}, {D(kGteRgb2), 0x77102040},
          {C(kGteFlag), 0}}},
        // (RGBC << 16 - FC << 12) halfway: R 0x80 -> 0xBF8, G 0x40 -> 0x600, B 0x20 -> 0x100.
        {"DPCS", 0x10 | kSf, with({far, {{D(kGteRgbc), 0x55204080}, {D(kGteIr0), 0x800}}}),
         {{D(kGteMac1), 0xBF8}, {D(kGteMac2), 0x600}, {D(kGteMac3), 0x100}, {D(kGteIr1), 0xBF8},
          {D(kGteRgb2), 0x551060BF}, {C(kGteFlag), 0}}},
        {"DPCT walks the colour FIFO", 0x2A | kSf,
         {{D(kGteRgb0), 0x11223344}, {D(kGteRgb1), 0x22334455}, {D(kGteRgb2), 0x33445566}, {D(kGteRgbc), 0x99000000}},
         {{D(kGteRgb0), 0x99223344}, {D(kGteRgb1), 0x99334455}, {D(kGteRgb2), 0x99445566}, {D(kGteMac1), 0x660},
          {D(kGteMac3), 0x440}, {C(kGteFlag), 0}}},
        {"INTPL halfway to black", 0x11 | kSf,
         {{D(kGteIr1), 0x100}, {D(kGteIr2), 0x200}, {D(kGteIr3), 0x300}, {D(kGteIr0), 0x800}},
         {{D(kGteMac1), 0x80}, {D(kGteMac2), 0x100}, {D(kGteMac3), 0x180}, {D(kGteRgb2), 0x00181008},
          {C(kGteFlag), 0}}},
        {"GPF clamps the colour below 0", 0x3D | kSf,
         {{D(kGteIr0), 0x800}, {D(kGteIr1), 0x200}, {D(kGteIr2), 0x400}, {D(kGteIr3), uint32_t(-0x200)}},
         {{D(kGteMac1), 0x100}, {D(kGteMac2), 0x200}, {D(kGteMac3), 0xFFFFFF00}, {D(kGteIr3), 0xFFFFFF00},
          {D(kGteRgb2), 0x00002010}, {C(kGteFlag), 0x00080000}}},
        {"GPF clamps the colour above 0xFF", 0x3D | kSf,
         {{D(kGteIr0), 0x1000}, {D(kGteIr1), 0x1000}, {D(kGteIr2), uint32_t(-0x10)}, {D(kGteIr3), 0x100}},
         {{D(kGteRgb2), 0x001000FF}, {C(kGteFlag), 0x00300000}}},
        {"GPL adds to MAC", 0x3E | kSf,
         {{D(kGteMac1), 0x10}, {D(kGteMac2), 0x20}, {D(kGteMac3), 0x30}, {D(kGteIr0), 0x1000}, {D(kGteIr1), 1},
          {D(kGteIr2), 2}, {D(kGteIr3), 3}},
         {{D(kGteMac1), 0x11}, {D(kGteMac2), 0x22}, {D(kGteMac3), 0x33}, {D(kGteRgb2), 0x00030201},
          {C(kGteFlag), 0}}},
    });
}

// ---- latency and failure ----

TEST_F(Gte, each_command_keeps_the_unit_busy_for_its_latency)
{
    // The entry is the number of cycles from the start of a command until the unit is free again.
    const struct {
        uint32_t number, entry;
    } rows[] = {{0x01, 14}, {0x06, 7},  {0x0C, 5},  {0x10, 7},  {0x11, 7},  {0x12, 7},  {0x13, 18}, {0x14, 12},
                {0x16, 43}, {0x1B, 16}, {0x1C, 10}, {0x1E, 13}, {0x20, 29}, {0x28, 4},  {0x29, 7},  {0x2A, 16},
                {0x2D, 4},  {0x2E, 4},  {0x30, 22}, {0x3D, 4},  {0x3E, 4},  {0x3F, 38}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.number);
        // The table is compared with the literal first, so that the timing check below cannot
        // agree with a wrong entry.
        EXPECT_EQ(PSX_GTE_LAT_M1[row.number], row.entry);
        // Clears the time left over from the previous row, which would otherwise stall this
        // command.
        cpu().gte_busy_until = 0;
        const uint64_t now = psx_cycle_count;
        gte_execute(&cpu(), row.number);
        // Running a command does not move the clock by its own latency; it only pushes
        // gte_busy_until ahead, and the wait falls on the next command that comes too early.
        EXPECT_EQ(psx_cycle_count, now) << "an idle unit stalls nothing";
        EXPECT_EQ(cpu().gte_busy_until, now + row.entry);
    }
    // A command issued while the last one runs waits for it first.
    cpu().gte_busy_until = psx_cycle_count + 10;
    // The unit is busy for 10 more cycles. The clock first advances by those 10, and the 4 cycles
    // of command 0x28 count from there, so the unit is free at +14.
    const uint64_t before = psx_cycle_count;
    gte_execute(&cpu(), 0x28);
    EXPECT_EQ(psx_cycle_count, before + 10);
    EXPECT_EQ(cpu().gte_busy_until, before + 10 + 4);
}

using GteDeathTest = Gte;

// GoogleTest runs suites whose name ends in DeathTest before the others, which is why the plain
// fixture has a second name here.
TEST_F(GteDeathTest, an_unknown_command_halts_with_its_number_and_instruction)
{
    // The halt's run report is all the user has to go on.
    struct Case {
        // The full instruction word, of which only the low six bits are the command number:
        // 0x4A000015 is command 0x15. The report must show both.
        uint32_t instruction;
        // Compared as raw report text, including the quotes and the trailing comma, so a change in
        // the report's formatting fails here as well.
        const char* reason;
    };
    for (const Case& c : {Case{0x00000000u, "\"GTE unknown command 0x00 (instruction 0x00000000)\","},
                          Case{0x4A000015u, "\"GTE unknown command 0x15 (instruction 0x4A000015)\","}}) {
        CPUState* const state = &cpu();
        const std::string reason = gpu_front_test::fatal_reason_of([state, c] {
            gte_execute(state, c.instruction);
            // Reached only if the command returns instead of halting; the process then ends
            // normally and no halt is there to supply the expected reason.
            std::exit(0);
        });
        EXPECT_EQ(reason, c.reason) << std::hex << c.instruction;
    }
}

// ---- widescreen ----

// RTPS of IR1 = 200 at n = 0.5 gives n * IR1 = 100 in 16.16, about OFX 160.
void project_x100(CPUState& cpu, uint32_t return_address = 0)
{
    gte_set_all(cpu, {{C(0), 0x1000}, {C(2), 0x1000}, {C(4), 0x1000}, {C(kGteH), 500},
                      {C(kGteOfx), 160 << 16}, {D(kGteVxy0), xy(200, 0)}, {D(kGteVz0), 1000}});
    // Register 31 holds the return address on this CPU, and the dome looks up its call site from
    // it, so it must be set before the command runs. The default 0 matches no site used here.
    cpu.gpr[31] = return_address;
    gte_execute(&cpu, 0x01 | kSf);
}

// The low half of SXY2 is X as a signed 16-bit value; the cast keeps positions left of the origin
// negative.
int sx2(CPUState& cpu) { return int16_t(gte_read_data(&cpu, kGteSxy2)); }

TEST_F(Gte, the_squash_scales_x_about_ofx_unless_the_frame_is_plain_4_3)
{
    s_ws_xnum = 3;
    s_ws_xden = 4;
    ws_mode = 0; // never a plain 4:3 frame
    project_x100(cpu());
    // Only the distance from OFX shrinks: 100 * 3 / 4 = 75, so 160 + 75. Scaling the final 260
    // instead would give 195 and move the centre of the picture.
    EXPECT_EQ(sx2(cpu()), 235);
    ws_mode = 1; // without a gameplay signal every frame is plain 4:3
    project_x100(cpu());
    EXPECT_EQ(sx2(cpu()), 260);
}

TEST_F(Gte, dome_call_sites_scale_far_vertices_only)
{
    s_ws_xnum = 3;
    s_ws_xden = 4;
    s_ws_dome_on = 1;
    s_ws_dome_num = 1;
    s_ws_dome_den = 2;
    // Depths are compared with SZ3: the vertex at 1000 lies beyond 900 and the one at 600 does
    // not.
    s_ws_far_threshold = 900;
    // Sites are kept as the address of the call without the segment bits. A call returns past its
    // delay slot, 8 bytes on, so return address 0x80012348 belongs to site 0x00012340.
    s_ws_dome_call_sites[0] = 0x00012340;
    s_ws_dome_call_sites_n = 1;
    ws_mode = 0; // never a plain 4:3 frame

    project_x100(cpu(), 0x80012348); // called from 0x80012340: SZ3 1000 is far
    // The dome's scale replaces the squash rather than adding to it: 100 / 2 gives 160 + 50. With
    // both applied the offset would be 37.
    EXPECT_EQ(sx2(cpu()), 210) << "the dome's 1/2";
    EXPECT_EQ(s_ws_sz_far, 1u);

    // The return address is still that of the dome site, so depth alone makes the difference: a
    // near vertex there gets neither the dome scale nor the squash.
    gte_set(cpu(), D(kGteVz0), 600); // near: n = 500/600
    gte_set(cpu(), D(kGteVxy0), xy(120, 0));
    gte_execute(&cpu(), 0x01 | kSf);
    EXPECT_EQ(sx2(cpu()), 160 + 99) << "unscaled (n * 120 = 99.99..)";
    // Near and far vertices both enter the depth statistics, whereas s_ws_sz_far counted the far
    // one.
    EXPECT_EQ(s_ws_sz_n, 2u);
    EXPECT_EQ(s_ws_sz_min, 600);
    EXPECT_EQ(s_ws_sz_max, 1000);

    // The call site would be 0x80050000, which is not listed. The vertex is as far as the first
    // one, yet it gets 160 + 75.
    project_x100(cpu(), 0x80050008); // any other call site takes the squash
    EXPECT_EQ(sx2(cpu()), 235);
}

// SXY1 projects at x = 1100, beyond the screen FIFO's 1023; NCLIP on the
// precise positions sees the real triangle.
TEST_F(Gte, nclip_uses_precise_positions_when_configured)
{
    // The tracker has to be active before the projection, because precise positions are captured
    // while the vertices are projected and NCLIP only reads them later.
    builtin_pgxp_activate();
    ws_mode = 0; // never a plain 4:3 frame
    // Only the configured ratio changes; the projection's own s_ws_xnum and s_ws_xden stay 1, so
    // the vertex lands at 2200 / 2 = 1100 and not at a squashed x.
    ws_xnum = 3;
    ws_xden = 4;
    auto run = [&] {
        gte_set_all(cpu(), {{C(0), 0x1000}, {C(2), 0x1000}, {C(4), 0x1000}, {C(kGteH), 500},
                            {D(kGteVxy0), xy(0, 0)}, {D(kGteVz0), 1000}, {D(kGteVxy1), xy(2200, 0)},
                            {D(kGteVz1), 1000}, {D(kGteVxy2), xy(0, 20)}, {D(kGteVz2), 1000}});
        gte_execute(&cpu(), 0x30 | kSf);
        // The screen FIFO holds the clamped position in each of the three runs; the precise one is
        // kept apart from it and does not alter what a program reads.
        EXPECT_EQ(gte_read_data(&cpu(), kGteSxy1), xy(1023, 0));
        gte_execute(&cpu(), 0x06);
        return int32_t(gte_read_data(&cpu(), kGteMac0));
    };
    // The triangle is (0, 0), (1023, 0), (0, 10), so its cross product is 1023 * 10. The precise
    // run differs only in using x = 1100.
    EXPECT_EQ(run(), 1023 * 10) << "without the switch";
    ws_precise_nclip_cfg = 1;
    EXPECT_EQ(run(), 1100 * 10);
    // The switch stays on here: it has no effect in a plain 4:3 frame, which must match the
    // console's own result.
    ws_mode = 1; // without a gameplay signal every frame is plain 4:3
    EXPECT_EQ(run(), 1023 * 10) << "a plain 4:3 frame";
}

// Triangles at the near plane (n = 0x1FFFF at H 200, depth 50) project tens
// of thousands of pixels out: beyond the 16.16 range, or with a cross product
// beyond MAC0's 32 bits. NCLIP then takes the console's SX and SY instead.
TEST_F(Gte, nclip_on_precise_positions_that_do_not_fit_takes_the_screen_positions)
{
    builtin_pgxp_activate();
    ws_mode = 0; // never a plain 4:3 frame
    // Sets both the configured ratio and the projection's own, so these positions really are
    // squashed by 3/4.
    ws_xnum = s_ws_xnum = 3;
    ws_xden = s_ws_xden = 4;
    struct Vertex {
        int x, y, z;
    };
    struct Row {
        const char* what;
        Vertex v[3];
        // First row: the points clamp to (1023, -1024), (-1024, -1024) and (0, 1023), so MAC0 is
        // -2047 * 2047 = -4190209. Precisely, the spans are about 42000 and 56000, whose product
        // exceeds 2^31. Second row: x is about 45000, beyond 32767, and the clamped points give
        // 2047 * 399 = 816753.
        int32_t console; // MAC0 from the clamped screen positions
    } rows[] = {
        {"a cross product beyond 32 bits", {{14000, -14000, 50}, {-14000, -14000, 50}, {0, 14000, 50}}, -4190209},
        {"x of two vertices beyond 16.16", {{30000, -100, 50}, {30000, 100, 60}, {-30000, 0, 3000}}, 816753},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto nclip = [&] {
            gte_set_all(cpu(), {{C(0), 0x1000}, {C(2), 0x1000}, {C(4), 0x1000}, {C(kGteH), 200},
                                {C(kGteOfx), 0}, {C(kGteOfy), 0}});
            for (int k = 0; k < 3; ++k) {
                // The vertex registers alternate, VXY0, VZ0, VXY1 and so on, so vertex k starts at
                // twice its number.
                gte_set(cpu(), D(kGteVxy0 + 2 * k), xy(row.v[k].x, row.v[k].y));
                gte_set(cpu(), D(kGteVz0 + 2 * k), uint32_t(row.v[k].z));
            }
            gte_execute(&cpu(), 0x30 | kSf);
            gte_execute(&cpu(), 0x06);
            return int32_t(gte_read_data(&cpu(), kGteMac0));
        };
        // The first call proves the expected number with the switch off; the second has to fall
        // back to the very same value with it on.
        ws_precise_nclip_cfg = 0;
        EXPECT_EQ(nclip(), row.console) << "the console's result";
        ws_precise_nclip_cfg = 1;
        EXPECT_EQ(nclip(), row.console);
    }
    // The last row's first position is captured without precision in x.
    const PGXPValue& far = s_gte[kGteSxy0];
    // Validity is kept per coordinate: x near 45000 does not fit 16.16 and loses its flag, while y
    // near -200 fits and keeps it.
    EXPECT_EQ(far.flags & kPgxpValidX, 0);
    EXPECT_EQ(far.flags & kPgxpValidY, kPgxpValidY);
}

TEST_F(Gte, the_replay_sandbox_changes_nothing_outside_the_cpu_context)
{
    builtin_pgxp_activate();
    // The side effects are switched on first. With them off, counters that stay put inside the
    // sandbox would prove nothing.
    s_ws_dome_on = 1;
    s_ws_dome_num = 1;
    s_ws_dome_den = 2;
    ws_mode = 0; // never a plain 4:3 frame
    ws_gte_game_mode_cfg = 1;
    const auto setup = [&] {
        gte_set_all(cpu(), {{C(0), 0x1000}, {C(2), 0x1000}, {C(4), 0x1000}, {C(kGteH), 500},
                            {D(kGteVxy0), xy(100, 50)}, {D(kGteVz0), 1000}, {D(kGteVxy1), xy(-30, 7)},
                            {D(kGteVz1), 1200}, {D(kGteVxy2), xy(5, 5)}, {D(kGteVz2), 2000}});
    };
    setup();
    // Both runs have to begin from the same registers, and the command overwrites its own FIFOs
    // and results, so the context is kept for the second run.
    const CPUState start = cpu();
    const std::vector<PGXPValue> gte_records(s_gte, s_gte + kPgxpGteRecords);
    const auto stats = Corvalith::PGXP::s_stats;
    // The cache is reached through a pointer, so its length must be given in cells; sizeof on the
    // pointer itself would compare only a few bytes.
    std::vector<GeomCell> cache(s_geom_cache, s_geom_cache + kGeomCacheCells);

    s_gte_replay_sandbox = 1;
    gte_execute(&cpu(), 0x30 | kSf);
    const CPUState sandboxed = cpu();
    EXPECT_EQ(std::memcmp(gte_records.data(), s_gte, sizeof s_gte), 0);
    EXPECT_EQ(std::memcmp(&stats, &Corvalith::PGXP::s_stats, sizeof stats), 0);
    EXPECT_EQ(std::memcmp(cache.data(), s_geom_cache, sizeof(GeomCell) * kGeomCacheCells), 0);
    // 0 and -1000 are the values the fixture's reset put there, so the sandboxed command has left
    // no trace in the frame bookkeeping.
    EXPECT_EQ(ws_gte_count, 0);
    EXPECT_EQ(ws_last_gte_stamp, -1000);
    EXPECT_EQ(s_ws_sz_n, 0u);

    s_gte_replay_sandbox = 0;
    // Puts back the inputs and the idle unit. Without it the second run would start from shifted
    // FIFOs, and its results could not be compared with the first.
    cpu() = start;
    gte_execute(&cpu(), 0x30 | kSf);
    // Only the data registers are compared, after both runs; the sandbox may hold back side
    // effects but must not change what the command computes.
    EXPECT_EQ(std::memcmp(cpu().cop2_data, sandboxed.cop2_data, sizeof sandboxed.cop2_data), 0)
        << "the same results";
    EXPECT_EQ(ws_gte_count, 3) << "outside the sandbox the same command leaves its marks";
    EXPECT_EQ(ws_last_gte_stamp, int(s_frame_count));
    // One count for each of the three vertices that the command projects, the same 3 as in
    // ws_gte_count.
    EXPECT_EQ(s_ws_sz_n, 3u);
    // Confirms that this command does alter the precise records outside the sandbox, so the
    // equality found earlier was not trivial.
    EXPECT_NE(std::memcmp(gte_records.data(), s_gte, sizeof s_gte), 0);
}

} // namespace
