// Backdrop-site recognition in interpreted code: hand-assembled windows with
// the game's edge computation give both sites with their kinds and
// magnitudes, near misses give none, the interpreter widens the two edge
// values only in widened native-wide frames, and a changed word at a cached
// address is recognised anew.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/interp/backdrop_sites.h"
#include "runtime/core/game_host.h"
#include "runtime/devices/devices.h"
#include "runtime/gpu/ws.h"
#include "tests/runtime/core/guest/interp_harness.h"

using namespace interp_asm;

namespace {

// Masked with 0x1FFFFF this is RAM offset 0x12000, which is how load() and run() reach the same
// words that the recogniser is asked about by guest address.
constexpr uint32_t kBase = 0x80012000u;
constexpr uint32_t T0 = 8, T1 = 9, T2 = 10, T3 = 11, T4 = 12, T5 = 13, T6 = 14, S0 = 16, S1 = 17;

constexpr uint32_t mult(uint32_t s, uint32_t t) { return r_type(0x18, s, t, 0); }
constexpr uint32_t mfhi(uint32_t d) { return r_type(0x10, 0, 0, d); }
constexpr uint32_t sra(uint32_t d, uint32_t t, uint32_t sa) { return r_type(0x03, 0, t, d, sa); }
constexpr uint32_t lh(uint32_t t, uint32_t off, uint32_t base) { return i_type(0x21, base, t, off); }
constexpr uint32_t lhu(uint32_t t, uint32_t off, uint32_t base) { return i_type(0x25, base, t, off); }
constexpr uint32_t or_(uint32_t d, uint32_t s, uint32_t t) { return r_type(0x25, s, t, d); }
constexpr uint32_t subu(uint32_t d, uint32_t s, uint32_t t) { return r_type(0x23, s, t, d); }

// The game's shape: x = (halfword * 0x66666667) >> 32 >> 5, moved into t4
// (the first edge) and t4 + d into t5 (the second).
std::vector<uint32_t> shape(int d, uint32_t mult_word = mult(T0, T1), uint32_t load = lh(T1, 0x176, S0))
{
    // The tests address these words by index: 3 is the MULT, 5 the SRA, 6 the first edge and 7 the
    // second. The multiplier with the total shift of 37 divides by 80, so a halfword of 800 gives
    // a quotient of 10.
    return {lui(T0, 0x6666), ori(T0, T0, 0x6667), load, mult_word, mfhi(T2), sra(T3, T2, 5), addu(T4, T3, 0),
            addiu(T5, T4, d)};
}

class BackdropSites : public ::testing::Test {
protected:
    // The widening mode, the full 2D flag and the automatic backdrop switch are all on here; a
    // later test turns them off one at a time and calls this again between its cases.
    void SetUp() override
    {
        interp_reset_machine();
        mdec_last_color_decode_cycle = -100000000;
        ws_mode = 2;
        ws_cfg_num = 16;
        ws_cfg_den = 9;
        ws_full_2d = 1;
        ws_auto_backdrop_on_cfg = 1;
        g_ws_bd_margin = 12;
    }
    void TearDown() override
    {
        ws_reset();
        g_interp_links = interp_default_links();
    }
    // Copies straight into host RAM and leaves g_dirty_ram_code_gen alone, so a result cached for
    // an address can outlive a reload until the cache is reset or the generation moves.
    static void load(const std::vector<uint32_t>& words)
    {
        for (size_t i = 0; i < words.size(); ++i) {
            const uint32_t w = words[i];
            std::memcpy(ram + ((kBase & 0x1FFFFFu) + 4 * i), &w, 4);
        }
    }
    static uint32_t at(int index) { return kBase + 4u * uint32_t(index); }
    static std::pair<int, int> kind(int index)
    {
        // Starts at -1 so that the magnitude of 0 expected for a word that is no site must have
        // been written by the recogniser.
        int magnitude = -1;
        const int k = ws_backdrop_site_kind(at(index), &magnitude);
        return {k, magnitude};
    }
    // Runs the instruction at index through the interpreter.
    static void run(int index)
    {
        // Fetches the word as it stands in RAM now. Registers keep their values between calls, so
        // run(7) adds to the t4 that run(6) left behind.
        uint32_t insn;
        std::memcpy(&insn, ram + ((at(index)) & 0x1FFFFFu), 4);
        uint32_t next = 0;
        EXPECT_EQ(exec_one_fetched(&g_mini_cpu, at(index), insn, &next), 0u);
    }
};

TEST_F(BackdropSites, the_edge_shape_yields_both_sites_with_kinds_and_magnitudes)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        int first, second; // indexes of the two sites, -1 for none
        // Kind 1 is a left edge and 2 a right edge; the magnitude is the width without its sign.
        // With -40 the copied quotient is the right edge and the quotient minus 40 the left one,
        // both with magnitude 40.
        std::pair<int, int> first_kind, second_kind;
    } cases[] = {
        {"a positive width: left then right", shape(40), 6, 7, {1, 40}, {2, 40}},
        {"a negative width: right then left", shape(-40), 6, 7, {2, 40}, {1, 40}},
        {"the operands the other way round", shape(40, mult(T1, T0)), 6, 7, {1, 40}, {2, 40}},
        {"an unsigned load", shape(40, mult(T0, T1), lhu(T1, 0x176, S1)), 6, 7, {1, 40}, {2, 40}},
        {"the quotient moved on before the edges",
         {lui(T0, 0x6666), ori(T0, T0, 0x6667), lh(T1, 0x176, S0), mult(T0, T1), mfhi(T2), sra(T3, T2, 5),
          addu(T6, T3, S1), subu(T6, T6, S1), or_(T4, 0, T6), addiu(T5, T4, 24)},
         8, 9, {1, 24}, {2, 24}},
        {"the second edge from the quotient itself",
         {lui(T0, 0x6666), ori(T0, T0, 0x6667), lh(T1, 0x176, S0), mult(T0, T1), mfhi(T2), sra(T3, T2, 5),
          addiu(T5, T3, 16), addu(T4, 0, T3)},
         7, 6, {1, 16}, {2, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases use the same addresses, so results cached for the previous window have to go
        // first.
        ws_backdrop_sites_reset();
        // Clears 16 words, more than the longest window of 10, so the tail of a longer window
        // cannot complete a shorter one.
        std::memset(ram + (kBase & 0x1FFFFFu), 0, 64);
        load(c.words);
        EXPECT_EQ(kind(c.first), c.first_kind);
        EXPECT_EQ(kind(c.second), c.second_kind);
        EXPECT_EQ(kind(3), (std::pair<int, int>{0, 0})) << "the MULT itself";
    }
}

TEST_F(BackdropSites, near_misses_yield_no_site)
{
    std::vector<uint32_t> branch = shape(40);
    // The insertion moves the later words down by one, which is why this case asks at 7 and 8.
    branch.insert(branch.begin() + 4, beq(1, 2, 3)); // between MULT and SRA
    std::vector<uint32_t> far = shape(40);
    // The MULT moves from index 3 to 35 and the edges from 6 and 7 to 38 and 39; the words
    // themselves are unchanged, so distance alone decides.
    far.insert(far.begin() + 3, 32, nop()); // the loads 33 words before the MULT
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        int first, second;
    } cases[] = {
        {"a MULT of one register with itself", shape(40, mult(T0, T0), lh(T0, 0x176, S0)), 6, 7},
        {"a branch between MULT and SRA", branch, 7, 8},
        {"a width of 0", shape(0), 6, 7},
        {"another load offset", shape(40, mult(T0, T1), lh(T1, 0x178, S0)), 6, 7},
        {"the loads too far before the MULT", far, 38, 39},
        {"another reciprocal", [] {
             auto w = shape(40);
             // One less in the low half of the constant is enough to make it a different divisor
             // pattern.
             w[1] = ori(T0, T0, 0x6666);
             return w;
         }(), 6, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ws_backdrop_sites_reset();
        // The window with the padding has 40 words, so 64 are cleared here.
        std::memset(ram + (kBase & 0x1FFFFFu), 0, 256);
        load(c.words);
        EXPECT_EQ(kind(c.first).first, 0);
        EXPECT_EQ(kind(c.second).first, 0);
    }
}

TEST_F(BackdropSites, the_interpreter_widens_both_edges_and_records_them)
{
    load(shape(40));
    CPUState& c = g_mini_cpu;
    // Sets the quotient directly; the words before the edges are read by the recogniser but not
    // executed.
    c.gpr[T3] = 100;
    c.gpr[16] = 0x80060000u; // the object
    c.gpr[20] = 0x80050000u; // the backdrop table
    c.gpr[23] = 0xFFFF0002u; // two edges (low half)
    // Byte 3 of the object, expected back as object_byte.
    ram[0x60003] = 0x5A;
    const uint32_t edge = 0x300;
    // Offset 8 in the backdrop table; the upper bound checked below is 0x80050000 + 0x300 + 0x400
    // = 0x80050700.
    std::memcpy(ram + 0x50008, &edge, 4);
    const uint32_t scratch = 0xBEEF0000u;
    // The word is little-endian, so its upper half, 0xBEEF, lies at scratchpad offset 0x176, the
    // offset the window's load uses.
    std::memcpy(scratchpad + 0x174, &scratch, 4);
    s_frame_count = 77;

    run(6); // addu t4, t3, zero: the left edge
    // The quotient 100 less the margin of 12.
    EXPECT_EQ(c.gpr[T4], 88u);
    run(7); // addiu t5, t4, 40: the right edge
    // The ADDIU starts from the widened t4: 88 + 40 = 128, and the margin of 12 makes it 140. The
    // ring record keeps both numbers as value_in and value_out.
    EXPECT_EQ(c.gpr[T5], 140u);
    // Must hold before record 1, that of the right edge, is looked at.
    ASSERT_EQ(s_bd_ring_seq, 2u);
    const WsBdRingRecord& r = s_bd_ring[1];
    EXPECT_EQ(r.frame, 77u);
    EXPECT_EQ(r.pc, at(7));
    EXPECT_EQ(r.value_in, 128);
    EXPECT_EQ(r.value_out, 140);
    EXPECT_EQ(r.base_reg, 0x80050000u);
    EXPECT_EQ(r.object_reg, 0x80060000u);
    EXPECT_EQ(r.side, 2u);
    EXPECT_EQ(r.magnitude, 40u);
    EXPECT_EQ(r.count_reg, 2);
    EXPECT_EQ(r.scratch_half, 0xBEEFu);
    EXPECT_EQ(r.object_byte, 0x5Au);
    EXPECT_EQ(g_ws_backdrop_lo, int32_t(0x80050000u));
    EXPECT_EQ(g_ws_backdrop_hi, int32_t(0x300u + 0x80050000u + 0x400u));
    EXPECT_EQ(g_ws_bd_from_interp, 0);

    g_ws_bd_margin = -1; // pinned to the screen edges
    run(6);
    EXPECT_EQ(c.gpr[T4], 0u);
    run(7);
    // The largest positive signed halfword stands for the right screen edge, as 0 does for the
    // left.
    EXPECT_EQ(c.gpr[T5], 0x7FFFu);
}

TEST_F(BackdropSites, outside_widened_native_wide_frames_nothing_changes)
{
    load(shape(40));
    struct Case {
        const char* name;
        void (*change)();
    } cases[] = {
        {"squash mode", [] { ws_mode = 1; }},
        {"a plain 4:3 frame", [] { ws_full_2d = 0; }},
        {"automatic backdrops off", [] { ws_auto_backdrop_on_cfg = 0; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Turns back on what the previous case switched off. The case's own change has to come
        // after this or it would be overwritten.
        SetUp();
        load(shape(40));
        k.change();
        g_mini_cpu.gpr[T3] = 100;
        run(6);
        run(7);
        EXPECT_EQ(g_mini_cpu.gpr[T4], 100u);
        // The plain sum 100 + 40 equals the widened value of the previous test, so t4 and the
        // empty ring are what show that nothing was widened.
        EXPECT_EQ(g_mini_cpu.gpr[T5], 140u);
        EXPECT_EQ(s_bd_ring_seq, 0u);
        // Called directly with the right word at a real site, the step still declines, which
        // leaves the instruction to run normally.
        EXPECT_EQ(ws_backdrop_site_step(&g_mini_cpu, at(7), addiu(T5, T4, 40)), 0);
    }
}

TEST_F(BackdropSites, a_changed_word_at_a_cached_address_is_recognised_anew)
{
    load(shape(40));
    // Fills the cache for this address; the steps below depend on that entry.
    EXPECT_EQ(kind(7), (std::pair<int, int>{2, 40}));
    const uint32_t zero_width = addiu(T5, T4, 0);
    std::memcpy(ram + (at(7) & 0x1FFFFFu), &zero_width, 4);
    // The code generation has not moved, so the changed word at the queried address must itself be
    // enough to drop the entry.
    EXPECT_EQ(kind(7).first, 0);
    const uint32_t back = addiu(T5, T4, -8);
    std::memcpy(ram + (at(7) & 0x1FFFFFu), &back, 4);
    // The quotient minus 8 lies left of the quotient, hence kind 1 with magnitude 8.
    EXPECT_EQ(kind(7), (std::pair<int, int>{1, 8}));
    // A word changed elsewhere is seen once the code generation moves.
    const uint32_t moved = addu(T4, T2, 0);
    // Takes t4 from the unshifted MFHI result in t2, so t5 is no longer built on the quotient
    // although its own word is unchanged.
    std::memcpy(ram + (at(6) & 0x1FFFFFu), &moved, 4);
    EXPECT_EQ(kind(7), (std::pair<int, int>{1, 8})) << "cached";
    ++g_dirty_ram_code_gen;
    EXPECT_EQ(kind(7).first, 0);
}

} // namespace
