// The precise-value tracker through the interpreter: hand-assembled guest
// snippets move a projected coordinate through registers, memory and the
// GTE, and the records that follow it are checked; CPU-mode arithmetic on
// seeded records; the vertex lookup with its tolerance and the screen cache;
// and the activation.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/core/bus.h"
#include "tests/runtime/core/guest/interp_harness.h"
#include "tests/runtime/gpu/gte_fixture.h"

namespace {

using namespace interp_asm;
using Corvalith::PGXP::s_cpu_mode;
using Corvalith::PGXP::s_stats;

// Runs short MIPS snippets through the interpreter and checks the record that follows a value:
// 16.16 x and y, a depth, flags telling which of them hold, the word the record belongs to (tag)
// and a generation. The interpreter tests prepare registers, call run and inspect s_gpr[R3], where
// the snippets leave their result. The lookup tests bypass run, filling s_ram or the screen cache
// directly or through the GTE before asking for a vertex. CPU and tracker state are global, so the
// fixture resets them around each test, and a projection or seeded record counts only after
// activation.
constexpr uint32_t kCode = 0x80100000u;
constexpr uint32_t kData = 0x80120000u;
constexpr uint32_t kScratch = 0x1F800010u;

// The instructions the snippets use beyond interp_asm's.
constexpr uint32_t lb(uint32_t t, int32_t off, uint32_t base) { return i_type(0x20, base, t, uint32_t(off)); }
constexpr uint32_t lh(uint32_t t, int32_t off, uint32_t base) { return i_type(0x21, base, t, uint32_t(off)); }
constexpr uint32_t lhu(uint32_t t, int32_t off, uint32_t base) { return i_type(0x25, base, t, uint32_t(off)); }
constexpr uint32_t sb(uint32_t t, int32_t off, uint32_t base) { return i_type(0x28, base, t, uint32_t(off)); }
constexpr uint32_t sh(uint32_t t, int32_t off, uint32_t base) { return i_type(0x29, base, t, uint32_t(off)); }
constexpr uint32_t swl(uint32_t t, int32_t off, uint32_t base) { return i_type(0x2A, base, t, uint32_t(off)); }
constexpr uint32_t lwc2(uint32_t g, int32_t off, uint32_t base) { return i_type(0x32, base, g, uint32_t(off)); }
constexpr uint32_t swc2(uint32_t g, int32_t off, uint32_t base) { return i_type(0x3A, base, g, uint32_t(off)); }
// The CPU register goes in at bit 16 and the GTE register at bit 11: mfc2(1, 14) gives 0x48017000.
// cfc2 and mtc2 differ only in the base word.
constexpr uint32_t mfc2(uint32_t t, uint32_t g) { return 0x48000000u | t << 16 | g << 11; }
constexpr uint32_t cfc2(uint32_t t, uint32_t g) { return 0x48400000u | t << 16 | g << 11; }
constexpr uint32_t mtc2(uint32_t t, uint32_t g) { return 0x48800000u | t << 16 | g << 11; }
constexpr uint32_t cop2(uint32_t command) { return 0x4A000000u | command; }
constexpr uint32_t subu(uint32_t d, uint32_t s, uint32_t t) { return r_type(0x23, s, t, d); }
constexpr uint32_t or_(uint32_t d, uint32_t s, uint32_t t) { return r_type(0x25, s, t, d); }
constexpr uint32_t sll(uint32_t d, uint32_t t, uint32_t sa) { return r_type(0x00, 0, t, d, sa); }
constexpr uint32_t sra(uint32_t d, uint32_t t, uint32_t sa) { return r_type(0x03, 0, t, d, sa); }
constexpr uint32_t mthi(uint32_t s) { return r_type(0x11, s, 0, 0); }
constexpr uint32_t mfhi(uint32_t d) { return r_type(0x10, 0, 0, d); }
constexpr uint32_t mult(uint32_t s, uint32_t t) { return r_type(0x18, s, t, 0); }

constexpr uint32_t R1 = 1, R2 = 2, R3 = 3, R4 = 4;
// Converts to 16.16, cutting toward zero: 10.25 becomes 0xA4000. Multiples of 1/65536 convert
// exactly; 20.9 loses its remainder.
constexpr int32_t fx(double v) { return int32_t(v * 65536.0); }

// RTPS projects (20, 40) at n = 0.5 with OFX 0.25 and OFY 0.5: screen (10, 20),
// precise (10.25, 20.5), depth 1000.
constexpr uint32_t kWord = 0x0014000Au;
constexpr int32_t kX = fx(10.25), kY = fx(20.5);

class Pgxp : public ::testing::Test {
protected:
    void SetUp() override
    {
        gte_test_reset();
        interp_reset_machine();
    }
    // Resets again after the test so that an active tracker or a changed mod option does not reach
    // the next one.
    void TearDown() override { gte_test_reset(); }

    CPUState& cpu() { return g_mini_cpu; }

    // The option has to be set before builtin_pgxp_activate, which reads it. Passing false leaves
    // the option as it is, so it needs a preceding reset. A failed ASSERT here ends only this
    // helper, not the calling test.
    void activate(bool cpu_mode)
    {
        if (cpu_mode) g_stub.mod_options["psx.enhancement.pgxp/pgxp/cpu_mode"] = "true";
        builtin_pgxp_activate();
        ASSERT_EQ(g_pgxp_active, 1);
        ASSERT_EQ(s_cpu_mode, cpu_mode ? 1 : 0);
    }

    // Control registers 0, 2 and 4 hold the matrix diagonal, where 0x1000 is 1.0. The other matrix
    // cells and the translation are not written and must already be zero. With H 500 and Z 1000, x
    // becomes 20 * 0.5 + 0.25 = 10.25.
    void setup_projection()
    {
        gte_set_all(cpu(), {{C(0), 0x1000}, {C(2), 0x1000}, {C(4), 0x1000}, {C(kGteH), 500},
                            {C(kGteOfx), 0x4000}, {C(kGteOfy), 0x8000}, {D(kGteVxy0), xy(20, 40)},
                            {D(kGteVz0), 1000}});
    }

    // Places the snippet word by word from kCode and a nop at the stop address behind it; three
    // words stop at kCode + 12. A second call overwrites the code but keeps registers, memory and
    // records, so a test can change memory between two snippets.
    void run(const std::vector<uint32_t>& code)
    {
        uint32_t address = kCode;
        for (uint32_t w : code) {
            interp_load_words(address, {w});
            address += 4;
        }
        interp_load_words(address, {nop()});
        const InterpRunResult r = interp_run(&cpu(), kCode, address, 200);
        ASSERT_TRUE(r.reached) << "stopped at " << std::hex << r.pc;
    }

    // A register holding value v with the given precise halves.
    void seed(uint32_t reg, uint32_t value, int32_t x, int32_t y, uint16_t flags)
    {
        cpu().gpr[reg] = value;
        // The tag must equal the register's value and the generation must be the current one, or
        // the tracker would treat the record as outdated. Seed after activation, which moves s_gen
        // on.
        s_gpr[reg] = PGXPValue{x, y, 0, flags, value, s_gen};
    }
};

// What a record should hold; flags 0 means a plain record of the tag.
struct Want {
    int32_t x, y;
    uint16_t flags;
    uint32_t tag;
    int16_t z = 0;
};

void expect_record(const PGXPValue& r, const Want& w)
{
    EXPECT_EQ(r.generation, s_gen) << "current";
    EXPECT_EQ(r.flags, w.flags);
    EXPECT_EQ(r.tag, w.tag);
    // A part whose flag is clear in the wanted record is compared with itself and so passes
    // whatever it holds. Flags and tag are compared exactly, so a part that is wrongly marked
    // valid still fails.
    EXPECT_EQ(r.x, (w.flags & kPgxpValidX) ? w.x : r.x);
    EXPECT_EQ(r.y, (w.flags & kPgxpValidY) ? w.y : r.y);
    EXPECT_EQ(r.z, (w.flags & kPgxpValidZ) ? w.z : r.z);
}

struct MoveRow {
    const char* what;
    std::vector<uint32_t> code; // after RTPS and MFC2 r1, SXY2; r2 = kData, r4 = kScratch
    Want r3;
};

TEST_F(Pgxp, a_projected_coordinate_keeps_its_precision_through_registers_memory_and_the_gte)
{
    const Want precise{kX, kY, kPgxpValidXYZ, kWord, 1000};
    // The word is 0x0014000A, y 20 above x 10. LH at offset 2 reads 20, so the record's x becomes
    // 20.5 and its y the zero sign extension. SWL at offset 0 replaces just the low byte with the
    // register's top byte, 0, giving 0x00140000, yet the whole record turns plain. The SH rows
    // expect zero in the half they do not write, so memory at kData must start out cleared.
    const MoveRow rows[] = {
        {"MFC2 of SXY2", {addu(R3, R1, 0)}, precise},
        {"SW then LW", {sw(R1, 0, R2), lw(R3, 0, R2)}, precise},
        {"SW then LW in the scratchpad", {sw(R1, 0, R4), lw(R3, 0, R4)}, precise},
        {"SB into the low byte loses x", {sw(R1, 0, R2), sb(0, 0, R2), lw(R3, 0, R2)},
         {0, kY, kPgxpValidY, 0x00140000}},
        {"SB into the high half loses y", {sw(R1, 0, R2), sb(0, 2, R2), lw(R3, 0, R2)},
         {kX, 0, kPgxpValidX, 0x0000000A}},
        {"SH of the coordinate fills the low half", {sh(R1, 0, R2), lw(R3, 0, R2)}, {kX, 0, kPgxpValidX, 0x0000000A}},
        {"SH into the high half takes the source's x", {sh(R1, 2, R2), lw(R3, 0, R2)},
         {0, kX, kPgxpValidY, 0x000A0000}},
        {"LH of the high half takes its y as x", {sw(R1, 0, R2), lh(R3, 2, R2)}, {kY, 0, kPgxpValidXY, 20}},
        {"LHU of the low half", {sw(R1, 0, R2), lhu(R3, 0, R2)}, {kX, 0, kPgxpValidXY, 10}},
        {"LB leaves a plain value", {sw(R1, 0, R2), lb(R3, 0, R2)}, {0, 0, 0, 10}},
        {"SWL forgets the word", {sw(R1, 0, R2), swl(R1, 0, R2), lw(R3, 0, R2)}, {0, 0, 0, 0x00140000}},
        {"SWC2 of SXY2 then LW", {swc2(kGteSxy2, 0, R2), lw(R3, 0, R2)}, precise},
        {"LWC2 then MFC2", {sw(R1, 0, R2), lwc2(kGteSxy0, 0, R2), mfc2(R3, kGteSxy0)}, precise},
        {"MTC2 then MFC2", {mtc2(R1, kGteSxy0), mfc2(R3, kGteSxy0)}, precise},
        {"MTC2 to SXYP pushes it as SXY2", {mtc2(R1, kGteSxyp), mfc2(R3, kGteSxy2)}, precise},
        {"LWC2 to SXY2 reads back from SXYP", {sw(R1, 0, R2), lwc2(kGteSxy2, 0, R2), mfc2(R3, kGteSxyp)}, precise},
        {"MTC2 of a plain register", {mtc2(0, kGteSxy0), mfc2(R3, kGteSxy0)}, {0, 0, 0, 0}},
        {"CFC2 is plain", {cfc2(R3, kGteH)}, {0, 0, 0, 500}},
    };
    for (const MoveRow& row : rows) {
        SCOPED_TRACE(row.what);
        // SetUp runs once for the whole table, so each row resets for itself; otherwise a record
        // or memory word from the row before could satisfy this one.
        gte_test_reset();
        interp_reset_machine();
        activate(false);
        setup_projection();
        cpu().gpr[R2] = kData;
        cpu().gpr[R4] = kScratch;
        // RTPS runs inside the snippet, after activation, because the hooks record no projection
        // before it. Each row therefore starts with the precise coordinate in r1.
        std::vector<uint32_t> code = {cop2(0x01 | kSf), mfc2(R1, kGteSxy2)};
        code.insert(code.end(), row.code.begin(), row.code.end());
        run(code);
        expect_record(s_gpr[R3], row.r3);
    }
}

// The stored record has tag 0x0014000A, but the reload finds 0x000B in the low half. That differs
// from the tag's 0x000A, so x is dropped, while y stays valid as the sign extension of 11.
TEST_F(Pgxp, a_halfword_reload_with_another_tag_has_no_precise_x)
{
    activate(false);
    setup_projection();
    cpu().gpr[R2] = kData;
    run({cop2(0x01 | kSf), mfc2(R1, kGteSxy2), sw(R1, 0, R2)});
    psx_write_word(kData, 0x0014000B); // the word changes where the tracker cannot see (DMA, say)
    run({lh(R3, 0, R2)});
    expect_record(s_gpr[R3], {0, 0, kPgxpValidY, 11});
}

TEST_F(Pgxp, hooks_change_nothing_until_activation)
{
    setup_projection();
    cpu().gpr[R2] = kData;
    run({cop2(0x01 | kSf), mfc2(R1, kGteSxy2), sw(R1, 0, R2), lw(R3, 0, R2), swc2(kGteSxy2, 4, R2)});
    const PGXPValue zero{};
    // Comparing raw bytes also covers the tag, so even a plain record written by a hook would fail
    // here. The null s_ram below shows that the table is not allocated before activation.
    EXPECT_EQ(std::memcmp(&s_gpr[R3], &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&s_gte[kGteSxy2], &zero, sizeof zero), 0);
    EXPECT_EQ(s_ram, nullptr);
    EXPECT_EQ(s_stats.gte_captures, 0u);
}

struct AluRow {
    const char* what;
    bool cpu_mode;
    std::vector<uint32_t> code;
    Want r3;
};

TEST_F(Pgxp, cpu_mode_follows_coordinates_through_arithmetic_that_keeps_the_halves_apart)
{
    // r2 holds (100.5, 20.25) for the plain (100, 20); r4 the plain (2, 1).
    const uint32_t v2 = xy(100, 20);
    // Flags 3 mean that x and y are both valid. ADDIU -101 turns 0x00140064 into 0x0013FFFF: the
    // borrow changes the high half, so no precise half survives. LUI gives an exact y and a zero x
    // without CPU mode, since the immediate is the whole value.
    const AluRow rows[] = {
        {"ADDIU moves x by the immediate", true, {addiu(R3, R2, 8)}, {fx(108.5), fx(20.25), 3, xy(108, 20)}},
        {"ADDIU borrowing from the high half", true, {addiu(R3, R2, -101)}, {0, 0, 0, v2 - 101}},
        {"ADDIU outside CPU mode", false, {addiu(R3, R2, 8)}, {0, 0, 0, xy(108, 20)}},
        {"ADDIU 0 is a move in either mode", false, {addiu(R3, R2, 0)}, {fx(100.5), fx(20.25), 3, v2}},
        {"ADDU of a precise and a plain value", true, {addu(R3, R2, R4)}, {fx(102.5), fx(21.25), 3, xy(102, 21)}},
        {"SUBU", true, {subu(R3, R2, R4)}, {fx(98.5), fx(19.25), 3, xy(98, 19)}},
        {"ADDU with r0 is a move outside CPU mode", false, {addu(R3, 0, R2)}, {fx(100.5), fx(20.25), 3, v2}},
        {"ADDU outside CPU mode", false, {addu(R3, R2, R4)}, {0, 0, 0, xy(102, 21)}},
        {"LUI is exact", false, {lui(R3, 20)}, {0, fx(20), 3, 0x00140000}},
        {"MTHI, MFHI carry the record", true, {mthi(R2), mfhi(R3)}, {fx(100.5), fx(20.25), 3, v2}},
        {"MULT leaves HI plain", true, {mthi(R2), mult(R4, R4), mfhi(R3)}, {0, 0, 0, 1}}, // HI of 0x10002 squared
    };
    for (const AluRow& row : rows) {
        SCOPED_TRACE(row.what);
        gte_test_reset();
        interp_reset_machine();
        activate(row.cpu_mode);
        // Seeding comes after activation because a record stamped with the earlier generation
        // would no longer be current.
        seed(R2, v2, fx(100.5), fx(20.25), kPgxpValidXY);
        // r4 gets a value but no record, so the tracker has to take its halves as the whole
        // numbers 2 and 1: 100.5 + 2 = 102.5 and 20.25 + 1 = 21.25.
        cpu().gpr[R4] = xy(2, 1);
        run(row.code);
        expect_record(s_gpr[R3], row.r3);
    }
}

TEST_F(Pgxp, cpu_mode_joins_and_shifts_whole_halves)
{
    struct Row {
        const char* what;
        uint32_t v2;
        PGXPValue r2;
        uint32_t v4;
        PGXPValue r4;
        uint32_t insn;
        Want r3;
    };
    // An operation keeps precision only if each half of the result comes from one known half. SLL
    // by 16 moves 100.5 into y and leaves an exact 0 in x; SLL by 8 splits the value across both
    // halves. 0x64 | 0x04 leaves the word unchanged, but the bits overlap, so the record turns
    // plain. 0xFFFC + 8 carries into the high half, 0x14 to 0x15, with the same effect.
    const Row rows[] = {
        {"OR of disjoint halves", 0x64, {fx(100.5), 0, 0, kPgxpValidX, 0x64, 0}, 0x00140000,
         {0, fx(20.25), 0, kPgxpValidY, 0x00140000, 0}, or_(R3, R2, R4), {fx(100.5), fx(20.25), 3, 0x00140064}},
        {"OR of overlapping bits", 0x64, {fx(100.5), 0, 0, kPgxpValidX, 0x64, 0}, 0x04, {}, or_(R3, R2, R4),
         {0, 0, 0, 0x64}},
        {"SLL by 16 moves x into y", 0x64, {fx(100.5), 0, 0, kPgxpValidX, 0x64, 0}, 0, {}, sll(R3, R2, 16),
         {0, fx(100.5), 3, 0x00640000}},
        {"SRA by 16 moves y into x", 0x00140000, {0, fx(20.25), 0, kPgxpValidY, 0x00140000, 0}, 0, {},
         sra(R3, R2, 16), {fx(20.25), 0, 3, 20}},
        {"SLL by 8 is plain", 0x64, {fx(100.5), 0, 0, kPgxpValidX, 0x64, 0}, 0, {}, sll(R3, R2, 8),
         {0, 0, 0, 0x6400}},
        {"ADDIU carrying out of the low half", 0x0014FFFC, {fx(-3.5), fx(20.25), 0, kPgxpValidXY, 0x0014FFFC, 0},
         0, {}, addiu(R3, R2, 8), {0, 0, 0, 0x00150004}},
        {"ORI fills a zero low half", 0x00140000, {0, fx(20.25), 0, kPgxpValidY, 0x00140000, 0}, 0, {},
         ori(R3, R2, 0x64), {fx(100), fx(20.25), 3, 0x00140064}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        gte_test_reset();
        interp_reset_machine();
        activate(true);
        // The generation 0 in the row's record is only a filler; seed stamps the current one.
        seed(R2, row.v2, row.r2.x, row.r2.y, row.r2.flags);
        // Flags 0 mean that r4 has no record of its own: just the register is set.
        if (row.r4.flags) seed(R4, row.v4, row.r4.x, row.r4.y, row.r4.flags);
        else cpu().gpr[R4] = row.v4;
        run({row.insn});
        expect_record(s_gpr[R3], row.r3);
    }
}

// ---- the vertex lookup ----

// The GTE rounds screen positions down: a vertex drawn at 10 may lie anywhere
// in [10, 11).
TEST_F(Pgxp, lookups_accept_a_precise_vertex_that_rounds_down_to_the_drawn_one)
{
    activate(false);
    struct Row {
        const char* what;
        double x, y;
        int drawn_x, drawn_y;
        int result;
    } rows[] = {
        {"10.25 for 10", 10.25, 20.5, 10, 20, 2},
        {"10 for 10", 10, 20, 10, 20, 2},
        {"10.75 for 10", 10.75, 20.9, 10, 20, 2},
        {"the last fraction below 11", 11 - 1.0 / 65536, 20, 10, 20, 2},
        {"11.25 for 10", 11.25, 20, 10, 20, 0},
        {"9.75 for 10", 9.75, 20, 10, 20, 0},
        {"-10.25 is drawn at -11", -10.25, 20, -11, 20, 2},
        {"-10.75 for -11", -10.75, 20, -11, 20, 2},
        {"-10.25 for -10", -10.25, 20, -10, 20, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const uint32_t word = xy(row.drawn_x, row.drawn_y);
        // The table has one record per word of the 2 MB RAM, and the mask drops the segment bits:
        // 0x80120000 becomes index 0x48000.
        s_ram[(kData >> 2) & 0x7FFFF] = PGXPValue{fx(row.x), fx(row.y), 700, kPgxpValidXYZ, word, s_gen};
        int ox = 0, oy = 0, oz = 0;
        EXPECT_EQ(pgxp_get_precise_vertex(kData, word, row.drawn_x, row.drawn_y, &ox, &oy, &oz), row.result);
        // A refused lookup still fills the outputs, with the drawn pixel in 16.16 and depth 0, so
        // a caller can use them either way.
        EXPECT_EQ(ox, row.result ? fx(row.x) : row.drawn_x * 65536);
        EXPECT_EQ(oy, row.result ? fx(row.y) : row.drawn_y * 65536);
        EXPECT_EQ(oz, row.result ? 700 : 0);
    }
    EXPECT_EQ(s_stats.tolerance_rejects, 0u);
    // The counters add up over all rows, since this loop does not reset: six rows expect 2 and
    // three expect 0. A new row changes these totals.
    EXPECT_EQ(s_stats.integer_mismatches, 3u);
    EXPECT_EQ(s_stats.hits_memory, 6u);
    // A record for another word is no candidate.
    int ox, oy, oz;
    // The last row left a record for (-10, 20) at kData, so asking there for the word (3, 4) meets
    // a different tag.
    EXPECT_EQ(pgxp_get_precise_vertex(kData, xy(3, 4), 3, 4, &ox, &oy, &oz), 0);
    EXPECT_EQ(s_stats.tag_mismatches, 1u);
}

// Random points projected by RTPS at random sub-pixel offsets, each stored with
// SWC2 to a word of its own: the lookup accepts what the projection made.
TEST_F(Pgxp, lookups_accept_the_positions_of_random_projections)
{
    activate(false);
    gte_set_all(cpu(), {{C(0), 0x1000}, {C(2), 0x1000}, {C(4), 0x1000}, {C(kGteH), 300}});
    // The fixed seed makes the engine deliver the same sequence in each run, so a failure can be
    // repeated.
    std::mt19937 random(39);
    constexpr int kProjections = 2000;
    int accepted = 0;
    for (int i = 0; i < kProjections; ++i) {
        // Within +-800 of the offset at n <= 1: never clamped to the screen FIFO.
        const auto coordinate = [&] { return int(random() % 1601) - 800; };
        gte_set_all(cpu(), {{C(kGteOfx), 160u * 65536 + random() % 65536},
                            {C(kGteOfy), 120u * 65536 + random() % 65536},
                            {D(kGteVxy0), xy(coordinate(), coordinate())},
                            {D(kGteVz0), 300 + random() % 4000}});
        gte_execute(&cpu(), 0x01 | kSf);
        const uint32_t word = gte_read_data(&cpu(), kGteSxy2);
        const uint32_t address = kData + 4u * uint32_t(i);
        // Just the record is stored, not the word in guest memory; the lookup receives the word as
        // an argument and checks it against the tag.
        gte_precision_store_word(address, kGteSxy2);
        int ox, oy, oz;
        const int x = int16_t(word), y = int16_t(word >> 16);
        // Only 2, an answer from the memory record, counts; a 1 from the screen cache would hide a
        // rejected record. At least 1980 of the 2000 must pass.
        if (pgxp_get_precise_vertex(address, word, x, y, &ox, &oy, &oz) == 2) ++accepted;
    }
    EXPECT_GE(accepted, kProjections * 99 / 100);
}

TEST_F(Pgxp, the_screen_cache_answers_unless_two_positions_shared_a_pixel)
{
    activate(false);
    setup_projection();
    gte_execute(&cpu(), 0x01 | kSf);
    int ox = 0, oy = 0, oz = 0;
    // With address 0xFFFFFFFF the memory record is passed over and the screen cache answers, shown
    // by result 1 instead of 2.
    EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFFu, kWord, 10, 20, &ox, &oy, &oz), 1);
    EXPECT_EQ(ox, kX);
    EXPECT_EQ(oy, kY);
    EXPECT_EQ(oz, 0) << "the cache keeps no depth";
    EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFFu, xy(11, 20), 11, 20, &ox, &oy, &oz), 0);
    EXPECT_EQ(Corvalith::GTE::s_geom_miss_unrec, 1u);

    gte_set(cpu(), C(kGteOfx), 0x6000); // the same pixel at 10.375
    gte_execute(&cpu(), 0x01 | kSf);
    // 10.25 and 10.375 both round down to pixel 10, so the cell has seen two positions for one
    // word. The lookup cannot tell which is meant and returns the whole pixel.
    EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFFu, kWord, 10, 20, &ox, &oy, &oz), 0);
    EXPECT_EQ(ox, 10 * 65536);
    EXPECT_EQ(Corvalith::GTE::s_geom_miss_ambig, 1u);
}

// ---- activation ----

TEST_F(Pgxp, activation_allocates_once_and_moves_every_table_to_a_new_generation)
{
    g_stub.mod_options["psx.enhancement.pgxp/pgxp/cpu_mode"] = "True";
    builtin_pgxp_activate();
    EXPECT_EQ(g_pgxp_active, 1);
    EXPECT_EQ(Corvalith::PGXP::s_enabled, 1);
    EXPECT_EQ(s_texture_correction_enabled, 1);
    EXPECT_EQ(Corvalith::GTE::s_geom_enabled, 1);
    EXPECT_EQ(s_cpu_mode, 0) << "only \"true\" turns CPU mode on";
    ASSERT_NE(s_ram, nullptr);
    ASSERT_NE(Corvalith::GTE::s_geom_cache, nullptr);
    // The table addresses and generations are kept to show that a second activation reuses the
    // memory and makes old records outdated by number alone, without clearing them.
    const PGXPValue* ram = s_ram;
    const Corvalith::GTE::GeomCell* cache = Corvalith::GTE::s_geom_cache;
    const uint32_t gen = s_gen, geom = Corvalith::GTE::s_geom_generation;
    s_gpr[5] = PGXPValue{0, 0, 0, 0, 5, s_gen};

    g_stub.mod_options["psx.enhancement.pgxp/pgxp/cpu_mode"] = "true";
    builtin_pgxp_activate();
    EXPECT_EQ(s_ram, ram);
    EXPECT_EQ(Corvalith::GTE::s_geom_cache, cache);
    EXPECT_EQ(s_gen, gen + 1);
    EXPECT_EQ(Corvalith::GTE::s_geom_generation, geom + 1);
    EXPECT_FALSE(Corvalith::PGXP::pgxp_current(s_gpr[5])) << "old records are gone";
    EXPECT_EQ(s_cpu_mode, 1);

    // A wrap clears the tables and starts again at 1.
    s_gen = 0xFFFFFFFFu;
    // The record is made current just before the wrap. Without clearing, records left from an
    // earlier generation 1 would match again once the count restarts; the tag going from 5 to 0
    // proves the clear.
    s_gpr[5].generation = 0xFFFFFFFFu;
    builtin_pgxp_activate();
    EXPECT_EQ(s_gen, 1u);
    EXPECT_EQ(s_gpr[5].tag, 0u);

    // While tracking is held off the turn waits and the hooks stay off.
    s_suppress = 1;
    builtin_pgxp_activate();
    EXPECT_EQ(s_gen, 1u);
    EXPECT_EQ(s_deferred_invalidate, 1);
    EXPECT_EQ(g_pgxp_active, 0);
}

} // namespace
