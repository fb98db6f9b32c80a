// Whole guest programs through the interpreter: a C workload cross-compiled
// for a bare R3000 (every instruction class a compiler emits for integer C,
// calls through JAL, JALR and jump tables, unaligned accesses) runs from its
// entry until it returns, and its results must equal the same source
// compiled for the host.
#include <gtest/gtest.h>

#include <cstring>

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

} // namespace
