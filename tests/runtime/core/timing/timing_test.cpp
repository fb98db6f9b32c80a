// Load timing (wait states and the load-delay interlock) and the
// multiply/divide, GTE and instruction-cache latency models, observed as
// cycles on the master clock and as the interlock bytes of the context.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/timing/timing.h"
#include "tests/support/mini_host.h"

namespace {

// Measures the timing model from outside: a call is wrapped in two readings of the current time,
// and the difference is compared with a cycle count worked out by hand. A load records a pending
// register, the next instruction turns that into a credit, and later instructions spend the credit
// instead of clock cycles; the interlock bytes of a CPUState show these stages. The
// multiply/divide unit and the GTE work through busy-until times on the same clock, the
// instruction cache through a global tag array. Clock, switches and tags are globals, so the
// fixture sets them up again before each of its tests.
constexpr uint32_t kR5 = 5;

class TimingTest : public ::testing::Test {
protected:
    // The clock moves before reset_timing because the reset copies psx_cycle_count into the busy
    // times. The tags are zeroed so that the first fetch of a test misses.
    void SetUp() override
    {
        mini_host_reset();
        psx_advance_cycles(1000); // room below the clock for "already done" times
        reset_timing(cpu_);
        g_psx_load_delay = 1;
        g_psx_icache_active = 1;
        std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
    }

    // Takes the context as a parameter because the random comparison resets one of its own. The
    // no-register marker, not 0, stands for "no load", since 0 is a real register number. Busy
    // times equal to the clock mean that both units are idle.
    static void reset_timing(CPUState& c)
    {
        std::memset(c.interlock_countdown, 0, sizeof c.interlock_countdown);
        c.interlock_reg = 0;
        c.interlock_last = kPsxNoRegister;
        c.pending_load_reg = kPsxNoRegister;
        c.pending_load_cycles = 0;
        c.muldiv_busy_until = psx_cycle_count;
        c.gte_busy_until = psx_cycle_count;
    }

    // Cycles charged by f, batched or not.
    template <typename F> uint64_t cost(F&& f)
    {
        // psx_cycle_count alone would miss cycles still held in the batch, so both readings use
        // psx_current_time.
        const uint64_t before = psx_current_time();
        f();
        return psx_current_time() - before;
    }

    // Folds the batch so that models comparing against the clock itself see
    // every charged cycle.
    static void fold_batch() { psx_advance_cycles(0); }

    // Runs one instruction that is not a load. The mask has one bit per register read, so 1u <<
    // kR5 marks a reader of register 5 and 0 reads nothing.
    uint64_t non_load(uint32_t src_mask = 0)
    {
        return cost([&] { psx_cyc_interlock_step(&cpu_, src_mask); });
    }

    CPUState cpu_{};
};

// ---- wait states and load timing ----

struct LoadCostCase {
    const char* what;
    uint32_t address;
    // Access width in bytes. It changes the wait on the narrow devices: the CD-ROM rows go 6, 12,
    // 24 for 1, 2 and 4 bytes, while the SPU rows take 16 for a byte or a half and 36 for a word.
    uint32_t size;
    // The scratchpad row is the exception to the sum: it pays its own cycle and neither the wait
    // nor the two extras.
    uint64_t cycles; // after a non-load instruction, with no credit pending
};

// Own cycle 1 + wait + 2 (the slow path's extra) + 2 (no load just before).
const LoadCostCase kLoadCosts[] = {
    {"RAM word", 0x80010000u, 4, 1 + 3 + 2 + 2},
    {"RAM mirror byte", 0x00600001u, 1, 1 + 3 + 2 + 2},
    {"RAM last byte of mirrors", 0xA07FFFFFu, 1, 1 + 3 + 2 + 2},
    {"scratchpad", 0x1F800010u, 4, 1},
    {"SPU word", 0x1F801C00u, 4, 1 + 36 + 2 + 2},
    {"SPU half", 0xBF801DFEu, 2, 1 + 16 + 2 + 2},
    {"SPU byte at the end", 0x1F801FFFu, 1, 1 + 16 + 2 + 2},
    {"CD-ROM byte", 0x1F801800u, 1, 1 + 6 + 2 + 2},
    {"CD-ROM half", 0x1F801802u, 2, 1 + 12 + 2 + 2},
    {"CD-ROM word", 0x1F80180Cu, 4, 1 + 24 + 2 + 2},
    {"memory control", 0x1F801020u, 4, 1 + 1 + 2 + 2},
    {"past memory control", 0x1F801024u, 4, 1 + 0 + 2 + 2},
    {"serial port", 0x1F80104Eu, 2, 1 + 1 + 2 + 2},
    {"RAM size register", 0x1F801060u, 4, 1 + 0 + 2 + 2},
    {"I_STAT", 0x1F801070u, 4, 1 + 1 + 2 + 2},
    {"past I_MASK", 0x1F801078u, 4, 1 + 0 + 2 + 2},
    {"DMA", 0x1F8010F4u, 4, 1 + 1 + 2 + 2},
    {"root counters", 0x1F801138u, 4, 1 + 1 + 2 + 2},
    {"past root counters", 0x1F801140u, 4, 1 + 0 + 2 + 2},
    {"GPU", 0x1F801814u, 4, 1 + 1 + 2 + 2},
    {"MDEC", 0x1F801824u, 4, 1 + 1 + 2 + 2},
    {"past MDEC", 0x1F801828u, 4, 1 + 0 + 2 + 2},
    {"expansion 2", 0x1F802000u, 1, 1 + 0 + 2 + 2},
    {"above the register window", 0x1F803000u, 4, 1 + 0 + 2 + 2},
    {"expansion 1", 0x1F000000u, 4, 1 + 0 + 2 + 2},
    {"BIOS ROM", 0xBFC00000u, 4, 1 + 0 + 2 + 2},
};

// The reset in the loop drops the load left pending by the previous row; otherwise its credit
// could pay for part of the next one. An SPU word, for example, must come to 1 + 36 + 2 + 2 = 41.
TEST_F(TimingTest, load_costs_follow_the_region_wait_table)
{
    for (const LoadCostCase& c : kLoadCosts) {
        SCOPED_TRACE(c.what);
        reset_timing(cpu_);
        non_load();
        EXPECT_EQ(cost([&] { psx_cyc_load_timing(&cpu_, c.address, c.size, kR5, 0); }), c.cycles);
        // The target is only pending at this point, even for the scratchpad; the credit is
        // installed by the instruction that follows.
        EXPECT_EQ(cpu_.pending_load_reg, kR5);
    }
}

// The 5 in the cost is the RAM wait of 3 plus the slow path's 2, and the same 5 cycles come back
// as credit. The load costs 8, the delay slot 1, the next five instructions nothing, and the sixth
// pays again.
TEST_F(TimingTest, a_load_leaves_a_credit_that_covers_five_instructions_not_reading_it)
{
    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu_, 0x80010000u, kR5, 0); }), 1u + 5 + 2);
    EXPECT_EQ(non_load(), 1u) << "the delay slot is charged and installs the credit";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(non_load(), 0u) << "free instruction " << i;
    EXPECT_EQ(non_load(), 1u) << "the credit is used up";
}

// Same start as the test above, but the second free instruction names register 5 in its mask. Two
// of the five credit cycles are used and the other three are lost, so the third instruction
// already pays.
TEST_F(TimingTest, reading_the_loaded_register_ends_the_credit_after_its_own_free_cycle)
{
    psx_cyc_load_word_slow(&cpu_, 0x80010000u, kR5, 0);
    non_load(); // delay slot
    EXPECT_EQ(non_load(), 0u);
    EXPECT_EQ(non_load(1u << kR5), 0u) << "the reader itself still runs in the shadow";
    EXPECT_EQ(non_load(), 1u);
}

// The second load costs 7 instead of 8, because the first load's credit pays its own cycle. The
// remaining four are dropped, which is why register 5's countdown reads 0 and the following delay
// slot finds nothing to spend.
TEST_F(TimingTest, a_second_load_ends_the_first_loads_credit_before_it_is_used)
{
    psx_cyc_load_word_slow(&cpu_, 0x80010000u, kR5, 0);
    non_load();
    // The next load's own cycle eats one credit, then the access ends the rest.
    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu_, 0x80010004u, 6, 0); }), 0u + 5 + 2);
    EXPECT_EQ(cpu_.interlock_countdown[kR5], 0u);
    EXPECT_EQ(non_load(), 1u) << "the delay slot of the second load is charged";
}

// No instruction stands between the two loads, so the second one has to settle the first while
// replacing the same register. The first credit must not land on register 5, which is pending
// again on behalf of the second load.
TEST_F(TimingTest, a_load_into_the_pending_target_installs_the_credit_into_slot_zero)
{
    psx_cyc_load_word_slow(&cpu_, 0x80010000u, kR5, 0);
    psx_cyc_load_word_slow(&cpu_, 0x80010004u, kR5, 0); // in the first load's delay slot
    EXPECT_EQ(cpu_.interlock_last, 0u);
    EXPECT_EQ(cpu_.interlock_countdown[kR5], 0u);
    EXPECT_EQ(cpu_.pending_load_reg, kR5);
}

// The SPU word that costs 41 cycles with the model on must cost nothing here, in the slow form as
// in the fast ones. The coprocessor load does not look at the switch.
TEST_F(TimingTest, load_delay_off_makes_loads_free_but_lwc2_still_charges)
{
    g_psx_load_delay = 0;
    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu_, 0x1F801C00u, kR5, 0); }), 0u);
    EXPECT_EQ(cost([&] { psx_cyc_load_byte(&cpu_, 0x80010000u, kR5, 0); }), 0u);
    EXPECT_EQ(cost([&] { psx_cyc_load_word(&cpu_, 0x80010000u, kR5, 0); }), 0u);
    // Set by hand because the coprocessor load's charge depends on it: with no load just before it
    // pays the extra 2, for 6 in all, and with register 5 as the last load it pays 4.
    cpu_.interlock_last = kPsxNoRegister;
    EXPECT_EQ(cost([&] { psx_cyc_lwc2_read(&cpu_, 0x80010000u); }), 3u + 1 + 2);
    cpu_.interlock_last = kR5;
    EXPECT_EQ(cost([&] { psx_cyc_lwc2_read(&cpu_, 0x80010000u); }), 3u + 1);
}

TEST_F(TimingTest, load_forms_return_the_guest_bytes)
{
    const uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12};
    // The same little-endian bytes go to RAM offset 0x10000 and scratchpad offset 0x10. The
    // addresses below reach the RAM copy through KSEG0, KSEG1 and a mirror: 0x00610002 is three
    // times 2 MB above 0x00010002, so it reads the upper half, 0x1234.
    std::memcpy(ram + 0x10000, bytes, 4);
    std::memcpy(scratchpad + 0x10, bytes, 4);
    EXPECT_EQ(psx_cyc_load_word(&cpu_, 0x80010000u, kR5, 0), 0x12345678u);
    EXPECT_EQ(psx_cyc_load_word_slow(&cpu_, 0xA0010000u, kR5, 0), 0x12345678u);
    EXPECT_EQ(psx_cyc_load_half(&cpu_, 0x80010002u, kR5, 0), 0x1234u);
    EXPECT_EQ(psx_cyc_load_half_slow(&cpu_, 0x00610002u, kR5, 0), 0x1234u);
    EXPECT_EQ(psx_cyc_load_byte(&cpu_, 0x80010001u, kR5, 0), 0x56u);
    EXPECT_EQ(psx_cyc_lwc2_read(&cpu_, 0x80010000u), 0x12345678u);
    EXPECT_EQ(psx_cyc_load_word(&cpu_, 0x1F800010u, kR5, 0), 0x12345678u) << "scratchpad through the bus";
}

// KSEG2 has no RAM behind it: every load form answers as the bus does there,
// whatever RAM holds at the same low address bits.
TEST_F(TimingTest, loads_from_kseg2_read_what_the_bus_reads_not_ram)
{
    const uint8_t bytes[] = {0x78, 0x56, 0x34, 0x12};
    // Nonzero bytes are planted where a form that merely masked the address would look: 0xC0000000
    // would fall on offset 0, and 0xC0010000 and 0xE0010000 on 0x10000. Such a form would return
    // 0x12345678 instead of 0.
    std::memcpy(ram, bytes, 4);
    std::memcpy(ram + 0x10000, bytes, 4);
    for (uint32_t address : {0xC0000000u, 0xC0010000u, 0xE0010000u, 0xFFFF0000u}) {
        SCOPED_TRACE(testing::Message() << std::hex << address);
        EXPECT_EQ(psx_cyc_load_word(&cpu_, address, kR5, 0), psx_read_word(address));
        EXPECT_EQ(psx_cyc_load_word(&cpu_, address, kR5, 0), 0u);
        EXPECT_EQ(psx_cyc_load_half(&cpu_, address + 2, kR5, 0), psx_read_half(address + 2));
        EXPECT_EQ(psx_cyc_load_half(&cpu_, address + 2, kR5, 0), 0u);
        EXPECT_EQ(psx_cyc_load_byte(&cpu_, address + 1, kR5, 0), 0u);
    }
}

// The interpreter's fast forms and the slow forms are two codings of one
// model; any drift shows up as different interlock bytes or clock totals.
TEST_F(TimingTest, fast_and_slow_load_forms_agree_on_random_ram_sequences)
{
    // A fixed seed makes a failing round repeat exactly.
    std::mt19937 engine(0xC0FFEEu);
    auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
    const uint32_t segments[] = {0x00000000u, 0x80000000u, 0xA0000000u, 0x00200000u, 0x80600000u};
    for (int round = 0; round < 200; ++round) {
        struct Op {
            int kind; // 0 non-load, 1 word, 2 half
            uint32_t address, dst, src_mask;
        };
        std::vector<Op> ops;
        for (int i = 0; i < 40; ++i) {
            // ANDing three draws leaves a mask bit set one time in eight, about four registers per
            // instruction. A single draw would name half the registers and end nearly any credit
            // at once.
            Op op{static_cast<int>(rng() % 3), 0, rng() % 32, rng() & rng() & rng()};
            // The offset is a multiple of 4 below the RAM size, so words and halves are aligned
            // and stay inside RAM.
            op.address = segments[rng() % 5] | ((rng() % (kPsxRamSize / 4)) * 4);
            ops.push_back(op);
        }
        CPUState slow{}, fast{};
        reset_timing(slow);
        // Countdowns start at random values from 0 to 5, so the comparison also covers states that
        // a short sequence from a clean context might not reach.
        for (int r = 0; r < 33; ++r) slow.interlock_countdown[r] = static_cast<uint8_t>(rng() % 6);
        slow.interlock_reg = static_cast<uint8_t>(rng() % 32);
        // Copied only after the seeding, so both contexts start equal. They share one clock, which
        // is why costs are compared as differences.
        fast = slow;

        for (size_t i = 0; i < ops.size(); ++i) {
            const Op& op = ops[i];
            SCOPED_TRACE(testing::Message() << "round " << round << " op " << i << " kind " << op.kind);
            uint64_t slow_cost = 0, fast_cost = 0;
            if (op.kind == 0) {
                slow_cost = cost([&] { psx_cyc_interlock_step(&slow, op.src_mask); });
                fast_cost = cost([&] { psx_cyc_interlock_step(&fast, op.src_mask); });
            } else if (op.kind == 1) {
                slow_cost = cost([&] { psx_cyc_load_word_slow(&slow, op.address, op.dst, op.src_mask); });
                fast_cost = cost([&] { psx_cyc_load_word(&fast, op.address, op.dst, op.src_mask); });
            } else {
                slow_cost = cost([&] { psx_cyc_load_half_slow(&slow, op.address, op.dst, op.src_mask); });
                fast_cost = cost([&] { psx_cyc_load_half(&fast, op.address, op.dst, op.src_mask); });
            }
            // ASSERT ends the test at the first difference; later steps would inherit it and hide
            // which instruction caused it. The trace gives round, step and kind.
            ASSERT_EQ(fast_cost, slow_cost);
            ASSERT_EQ(0, std::memcmp(fast.interlock_countdown, slow.interlock_countdown, sizeof fast.interlock_countdown));
            ASSERT_EQ(fast.interlock_reg, slow.interlock_reg);
            ASSERT_EQ(fast.interlock_last, slow.interlock_last);
            ASSERT_EQ(fast.pending_load_reg, slow.pending_load_reg);
            ASSERT_EQ(fast.pending_load_cycles, slow.pending_load_cycles);
        }
    }
}

// The device-wait and poll-proof switches are read once per process, so each
// setting is measured in a child process of its own.
TEST(TimingSwitches, mmio_wait_off_and_poll_proof_change_what_loads_cost)
{
    // The threadsafe style runs the test binary again for each child instead of only forking it,
    // so a switch value already read by the parent is not carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child, so the parent's environment is untouched. The cost comes back as the exit
    // status, which keeps only eight bits; the largest cost expected here is 15.
    auto measure = [](const char* name, const char* value, uint32_t address, uint32_t size) {
        setenv(name, value, 1);
        mini_host_reset();
        CPUState c{};
        // A zeroed context would name register 0 as the last and the pending load, so both get the
        // no-register marker.
        c.interlock_last = kPsxNoRegister;
        c.pending_load_reg = kPsxNoRegister;
        g_psx_load_delay = 1;
        const uint64_t before = psx_current_time();
        psx_cyc_load_timing(&c, address, size, kR5, 0);
        std::exit(static_cast<int>(psx_current_time() - before));
    };
    // Switching the wait off removes just the device's 6 cycles, 11 down to 5. The poll-proof
    // value is added to the RAM load, 8 + 7 = 15, but not to the I_STAT load, which stays at 6.
    EXPECT_EXIT(measure("PSX_MMIO_WAIT", "0", 0x1F801800u, 1), testing::ExitedWithCode(1 + 0 + 2 + 2), "");
    EXPECT_EXIT(measure("PSX_MMIO_WAIT", "1", 0x1F801800u, 1), testing::ExitedWithCode(1 + 6 + 2 + 2), "");
    EXPECT_EXIT(measure("PSX_POLL_PROOF", "7", 0x80010000u, 4), testing::ExitedWithCode(1 + 3 + 2 + 2 + 7), "");
    EXPECT_EXIT(measure("PSX_POLL_PROOF", "7", 0x1F801070u, 4), testing::ExitedWithCode(1 + 1 + 2 + 2), "");
}

// ---- multiply/divide and GTE ----

TEST(MultLatency, latency_follows_the_operand_magnitude)
{
    // Each band is tested on both sides of its edge. Negative values reach one further than
    // positive ones: -2048 still takes 7 cycles, though 0x800 takes 10. The same bits as -2048,
    // read unsigned as 0xFFFFF800, take 14.
    struct {
        int32_t s;
        uint32_t cycles;
    } const signed_cases[] = {
        {0, 7}, {0x7FF, 7}, {0x800, 10}, {0xFFFFF, 10}, {0x100000, 14}, {-2048, 7},
        {-2049, 10}, {-0x100000, 10}, {-0x100001, 14}, {INT32_MIN, 14}, {INT32_MAX, 14},
    };
    for (const auto& c : signed_cases) EXPECT_EQ(psx_mult_latency_s(c.s), c.cycles) << "signed " << c.s;
    struct {
        uint32_t u;
        uint32_t cycles;
    } const unsigned_cases[] = {
        {0, 7}, {0x7FF, 7}, {0x800, 10}, {0xFFFFF, 10}, {0x100000, 14}, {0xFFFFF800u, 14}, {0xFFFFFFFFu, 14},
    };
    for (const auto& c : unsigned_cases) EXPECT_EQ(psx_mult_latency_u(c.u), c.cycles) << "unsigned " << c.u;
}

TEST_F(TimingTest, mfhi_stalls_for_what_is_left_of_the_multiply)
{
    struct {
        // A single remaining cycle is forgiven: it charges nothing and the busy time moves back to
        // the clock. From 2 up the whole remainder is charged and the busy time stays, and a time
        // already past is left alone.
        int64_t busy_in; // muldiv_busy_until relative to the clock
        uint64_t charged;
        int64_t busy_after;
    } const cases[] = {
        {-3, 0, -3}, {0, 0, 0}, {1, 0, 0}, {2, 2, 2}, {14, 14, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "busy in " << c.busy_in);
        fold_batch();
        const uint64_t start = psx_cycle_count;
        // A negative offset is added in unsigned arithmetic, so the clock must be at least 3 for
        // the result to lie in the past. The cast in the last check turns the difference back into
        // a signed one.
        cpu_.muldiv_busy_until = start + c.busy_in;
        EXPECT_EQ(cost([&] { psx_muldiv_stall(&cpu_); }), c.charged);
        EXPECT_EQ(static_cast<int64_t>(cpu_.muldiv_busy_until - start), c.busy_after);
    }
}

// The credit is written straight into the context, without a load. A stall of 3 takes 3 of its 5
// cycles; the next, set to 10, is longer than the 2 left and must stop at 0, because the countdown
// is an unsigned byte that would wrap.
TEST_F(TimingTest, a_muldiv_stall_uses_up_the_pending_load_credit)
{
    cpu_.interlock_reg = kR5;
    cpu_.interlock_countdown[kR5] = 5;
    fold_batch();
    psx_muldiv_set(&cpu_, 3);
    EXPECT_EQ(cost([&] { psx_muldiv_stall(&cpu_); }), 3u);
    EXPECT_EQ(cpu_.interlock_countdown[kR5], 2u);
    psx_muldiv_set(&cpu_, 10);
    psx_muldiv_stall(&cpu_);
    EXPECT_EQ(cpu_.interlock_countdown[kR5], 0u) << "never below zero";
}

TEST_F(TimingTest, gte_accesses_wait_for_the_running_command)
{
    fold_batch();
    psx_gte_set(&cpu_, 8);
    EXPECT_EQ(cost([&] { psx_gte_stall(&cpu_); }), 8u);
    EXPECT_EQ(cost([&] { psx_gte_stall(&cpu_); }), 0u);

    fold_batch();
    psx_gte_set(&cpu_, 6);
    // The new busy time counts from the end of the wait: 6 cycles pass first, then the 4 of the
    // new command are still open, and the read below pays them.
    EXPECT_EQ(cost([&] { psx_gte_set(&cpu_, 4); }), 6u) << "a new command waits for the last one";
    EXPECT_EQ(cpu_.gte_busy_until, psx_cycle_count + 4);

    EXPECT_EQ(cost([&] { psx_gte_read(&cpu_, 9); }), 4u);
    // The pending load carries the cycles just waited, 4 here and 0 for the read that finds the
    // unit idle.
    EXPECT_EQ(cpu_.pending_load_cycles, 4u);
    EXPECT_EQ(cpu_.pending_load_reg, 9u) << "the moved register becomes the pending load";
    EXPECT_EQ(cost([&] { psx_gte_read(&cpu_, 10); }), 0u);
    EXPECT_EQ(cpu_.pending_load_cycles, 0u);
}

// ---- instruction cache ----

TEST_F(TimingTest, instruction_fetches_charge_line_fills_and_uncached_reads)
{
    // The rows run in order on one cache, so a cost depends on the rows before it. A miss fills
    // from the fetched word to the end of its four-word line and costs one cycle less per word
    // skipped: 7 from word 0, 5 from word 2. 0x80010FF0 and 0x80011FF0 are 4 KB apart, so they
    // evict each other.
    struct {
        uint32_t pc;
        uint64_t cycles;
    } const fetches[] = {
        {0x80010008u, 7 - 2}, // words 2 and 3 filled
        {0x8001000Cu, 0},
        {0x80010000u, 7},     // word 0 stayed unfilled
        {0x80010004u, 0},
        {0x00010008u, 5},     // same line, other address: the tag is exact
        {0x80010008u, 5},
        {0xBFC00000u, 4},     // uncached: always charged, never filled
        {0xBFC00000u, 4},
        {0xA0010008u, 4},
        {0x8001000Cu, 0},     // the uncached fetch left the line alone
        {0x80011FF0u, 7},
        {0x80010FF0u, 7},     // another line maps to the same index
        {0x80011FF0u, 7},
    };
    for (const auto& f : fetches) {
        EXPECT_EQ(cost([&] { psx_icache_fetch_fn(&cpu_, f.pc); }), f.cycles) << std::hex << f.pc;
    }
}

TEST_F(TimingTest, a_cache_miss_ends_the_load_overlap_and_a_disabled_cache_charges_nothing)
{
    cpu_.interlock_reg = kR5;
    cpu_.interlock_countdown[kR5] = 4;
    psx_icache_fetch_miss(&cpu_, 0x80020000u);
    EXPECT_EQ(cpu_.interlock_countdown[kR5], 0u);
    EXPECT_EQ(cpu_.interlock_reg, 0u);

    g_psx_icache_active = 0;
    // 0x80030000 has the same index as 0x80020000, so a fill by the disabled cache would show up
    // in tag 0.
    EXPECT_EQ(cost([&] { psx_icache_fetch_miss(&cpu_, 0x80030000u); }), 0u);
    EXPECT_EQ(g_psx_icache_tv[0], 0x80020000u) << "the line keeps its earlier fill";
}

TEST_F(TimingTest, instruction_cache_section_round_trips_and_refuses_other_lengths)
{
    // Asks for word 2 only, but the fill also covers word 3, whose tag the checks below use. The
    // second fetch puts tags into another line.
    psx_icache_fetch_miss(&cpu_, 0x80010008u);
    psx_icache_fetch_miss(&cpu_, 0x800203F4u);
    // One spare byte keeps the oversized length inside the buffer.
    std::vector<uint8_t> image(kPsxIcacheSectionBytes + 1);
    psx_icache_snapshot_write(image.data());
    EXPECT_EQ(image[3 * 4 + 0], 0x0Cu) << "little-endian tag of word 3 of line 0: 0x8001000C";
    EXPECT_EQ(image[3 * 4 + 3], 0x80u);

    uint32_t saved[kPsxIcacheWords];
    std::memcpy(saved, g_psx_icache_tv, sizeof saved);
    // The tags are cleared before the refused reads, so anything those wrote would show as a
    // nonzero tag.
    std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
    EXPECT_EQ(psx_icache_snapshot_read(image.data(), kPsxIcacheSectionBytes - 1), 0);
    EXPECT_EQ(psx_icache_snapshot_read(image.data(), kPsxIcacheSectionBytes + 1), 0);
    EXPECT_EQ(g_psx_icache_tv[3], 0u) << "a refused section leaves the tags alone";
    EXPECT_EQ(psx_icache_snapshot_read(image.data(), kPsxIcacheSectionBytes), 1);
    EXPECT_EQ(0, std::memcmp(saved, g_psx_icache_tv, sizeof saved));
    EXPECT_EQ(cost([&] { psx_icache_fetch_miss(&cpu_, 0x8001000Cu); }), 0u) << "restored tags still hit";
}

} // namespace
