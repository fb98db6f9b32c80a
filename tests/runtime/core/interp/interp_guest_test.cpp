// Whole guest programs through the interpreter: a C workload cross-compiled
// for a bare R3000 (every instruction class a compiler emits for integer C,
// calls through JAL, JALR and jump tables, unaligned accesses) runs from its
// entry until it returns, and its results must equal the same source
// compiled for the host.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/timing/clock.h"

#include "tests/runtime/core/guest/interp_harness.h"
#include "tests/runtime/core/guest/interp_guest_workload.h"

#if defined(CORVALITH_INTERP_GUEST_IMAGES)
#include "interp_guest_program.h"
#endif

namespace {

constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kReturnSentinel = 0x80000F00u; // never executed: the loop stops there

class InterpGuest : public ::testing::Test {
protected:
    void SetUp() override { interp_reset_machine(); }
};

TEST_F(InterpGuest, a_compiled_integer_workload_computes_what_the_host_computes)
{
#if !defined(CORVALITH_INTERP_GUEST_IMAGES)
    GTEST_SKIP() << "guest images not built: tests/runtime/core/CMakeLists.txt must add_subdirectory(guest)";
#else
    interp_load_image(kEntry, interp_guest_program, interp_guest_program_size);
    g_mini_cpu.gpr[31] = kReturnSentinel;
    InterpRunResult run = interp_run(&g_mini_cpu, kEntry, kReturnSentinel, 50000000);
    ASSERT_FALSE(run.refused) << "refused " << std::hex << g_unsupported_insn << " at " << g_unsupported_pc << ": "
                              << g_unsupported_reason;
    ASSERT_TRUE(run.reached) << "stopped at " << std::hex << run.pc;

    uint32_t expected[IGW_RESULT_COUNT];
    igw_run(expected, 1);
    for (int i = 0; i < IGW_RESULT_COUNT; ++i) {
        uint32_t got;
        std::memcpy(&got, ram + (IGW_RESULTS_ADDR & 0x1FFFFFu) + 4 * i, 4);
        EXPECT_EQ(got, expected[i]) << "result " << i;
    }
    EXPECT_EQ(g_mini_cpu.gpr[2], expected[0]) << "main's return value";
    EXPECT_GT(g_dirty_ram_insns_run, run.steps) << "delay slots count themselves";
#endif
}

// FNV-1a over the bytes of v.
template <typename T> void fnv_mix(uint64_t& h, const T& v)
{
    const auto* p = reinterpret_cast<const unsigned char*>(&v);
    for (size_t i = 0; i < sizeof v; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
}

// The timing model's state after every step of the whole workload, folded
// into one digest: the clock and its batch, the interlock bytes and the
// multiply unit's busy time. Any change in what a step charges, or in how a
// charge is split between clock and batch, changes the digest. The values
// were taken from the reference step path; fast paths must leave them as
// they are.
TEST_F(InterpGuest, the_workload_charges_the_same_cycles_step_by_step)
{
#if !defined(CORVALITH_INTERP_GUEST_IMAGES)
    GTEST_SKIP() << "guest images not built";
#else
    struct Case {
        int icache;
        bool early_services; // now and then a device service falls due within a few cycles
        uint64_t cycles;
        uint64_t digest;
    };
    const Case cases[] = {{0, false, 45237, 4705010448493019248ull},
                          {1, false, 46513, 15133803208880105140ull},
                          {1, true, 46513, 4148993169102344172ull}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "icache " << c.icache << " early services " << c.early_services);
        interp_reset_machine();
        g_psx_icache_active = c.icache;
        std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
        interp_load_image(kEntry, interp_guest_program, interp_guest_program_size);
        CPUState& cpu = g_mini_cpu;
        cpu.gpr[31] = kReturnSentinel;
        const uint64_t start = psx_current_time();
        uint64_t digest = 0xCBF29CE484222325ull;
        uint32_t pc = kEntry;
        uint64_t steps = 0;
        while (pc != kReturnSentinel && steps < 50000000) {
            if (c.early_services && steps % 7 == 0) psx_next_service_cycle = psx_cycle_count + steps % 5;
            uint32_t next = 0;
            const uint32_t result = exec_one_fetched(&cpu, pc, fetch_word(pc & 0x1FFFFCu), &next);
            ++steps;
            ASSERT_EQ(g_unsupported_seen, 0);
            pc = result ? cpu.pc : next;
            cpu.pc = 0;
            fnv_mix(digest, pc);
            fnv_mix(digest, psx_cycle_count);
            fnv_mix(digest, g_psx_cyc_batch);
            fnv_mix(digest, g_psx_cyc_batch_limit);
            fnv_mix(digest, cpu.interlock_countdown);
            fnv_mix(digest, cpu.interlock_reg);
            fnv_mix(digest, cpu.interlock_last);
            fnv_mix(digest, cpu.pending_load_reg);
            fnv_mix(digest, cpu.pending_load_cycles);
            fnv_mix(digest, cpu.muldiv_busy_until);
        }
        EXPECT_EQ(psx_current_time() - start, c.cycles);
        EXPECT_EQ(digest, c.digest) << std::hex << digest;
        if (c.early_services) continue;

        // The same program in straight-line runs, as dirty-RAM dispatch
        // steps it, ends in the same state.
        const CPUState stepped = cpu;
        const uint64_t stepped_clock = psx_cycle_count;
        const uint32_t stepped_batch = g_psx_cyc_batch, stepped_limit = g_psx_cyc_batch_limit;
        interp_reset_machine();
        g_psx_icache_active = c.icache;
        std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
        interp_load_image(kEntry, interp_guest_program, interp_guest_program_size);
        cpu.gpr[31] = kReturnSentinel;
        const InterpRunResult run = interp_run(&cpu, kEntry, kReturnSentinel, 50000000);
        ASSERT_TRUE(run.reached);
        EXPECT_EQ(run.steps, steps);
        EXPECT_EQ(psx_cycle_count, stepped_clock);
        EXPECT_EQ(g_psx_cyc_batch, stepped_batch);
        EXPECT_EQ(g_psx_cyc_batch_limit, stepped_limit);
        EXPECT_EQ(0, std::memcmp(cpu.gpr, stepped.gpr, sizeof cpu.gpr));
        EXPECT_EQ(0, std::memcmp(cpu.interlock_countdown, stepped.interlock_countdown, sizeof cpu.interlock_countdown));
        EXPECT_EQ(cpu.interlock_reg, stepped.interlock_reg);
        EXPECT_EQ(cpu.interlock_last, stepped.interlock_last);
        EXPECT_EQ(cpu.pending_load_reg, stepped.pending_load_reg);
        EXPECT_EQ(cpu.pending_load_cycles, stepped.pending_load_cycles);
        EXPECT_EQ(cpu.muldiv_busy_until, stepped.muldiv_busy_until);
    }
#endif
}

} // namespace
