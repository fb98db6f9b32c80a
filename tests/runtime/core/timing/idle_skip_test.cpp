// Idle-loop skipping at the interrupt check point: a quiet loop is skipped
// from its sixth visit, a counting loop keeps its counter above 0, loops that
// store, counters at 1 and interrupts too far away are never skipped, the
// feature is off unless enabled, and a state load forgets the loop.
#include "tests/runtime/core/overlay/overlay_fixture.h"

#include "runtime/core/timing/irq.h"
#include "runtime/core/mmio.h"

namespace overlay_test {
namespace {

constexpr uint32_t kLoop = 0x80040000u;
constexpr uint32_t kQuantum = 100; // cycles per loop iteration

class IdleSkip : public OverlayTest {
protected:
    void SetUp() override
    {
        OverlayTest::SetUp();
        psx_idle_detector_reset();
        g_idle_skip_enabled = 1;
        g_idle_skip_count = g_idle_skip_cycles = 0;
        i_mask = 1;
    }
    void TearDown() override
    {
        i_mask = 0;
        i_stat = 0;
        OverlayTest::TearDown();
    }

    // One loop iteration: the clock moves by its quantum, then the check.
    void visit(uint32_t counter_reg = 0, bool store = false)
    {
        if (counter_reg && g_mini_cpu.gpr[counter_reg] == 1) return; // the loop has ended
        psx_advance_cycles(kQuantum);
        if (counter_reg) --g_mini_cpu.gpr[counter_reg];
        if (store) ++g_guest_store_count;
        psx_idle_note_check(&g_mini_cpu, kLoop);
    }

    // The vertical blank in `iterations` loop iterations.
    static void vblank_in(uint32_t iterations) { cycles_since_vblank = kPsxCyclesPerFrame - iterations * kQuantum; }
};

TEST_F(IdleSkip, visit_six_of_a_quiet_loop_is_the_first_to_skip)
{
    vblank_in(50);
    for (int v = 1; v <= 5; ++v) {
        visit();
        EXPECT_EQ(g_idle_skip_count, 0u) << "visit " << v;
    }
    const uint64_t before = psx_cycle_count + kQuantum;
    visit();
    EXPECT_EQ(g_idle_skip_count, 1u);
    EXPECT_EQ(g_idle_skip_last_pc, kLoop);
    EXPECT_EQ(g_idle_skip_last_quantum, kQuantum);
    // The sixth visit is 44 iterations before the vblank: all 44 are skipped.
    EXPECT_EQ(g_idle_skip_cycles, 44u * kQuantum);
    EXPECT_EQ(psx_cycle_count, before + 44u * kQuantum);
    EXPECT_EQ(i_stat & 1u, 1u) << "the skip reached the interrupt";
}

TEST_F(IdleSkip, a_counting_loop_is_skipped_but_its_counter_never_reaches_zero)
{
    constexpr uint32_t kT0 = 8;
    g_mini_cpu.gpr[kT0] = 16;
    vblank_in(26); // after visit 6 the interrupt is 20 iterations away
    for (int v = 1; v <= 6; ++v) visit(kT0);
    EXPECT_EQ(g_idle_skip_count, 1u);
    EXPECT_EQ(g_idle_skip_cycles, 9u * kQuantum) << "counter 10: nine iterations are available";
    EXPECT_EQ(g_mini_cpu.gpr[kT0], 1u);
}

TEST_F(IdleSkip, loops_that_must_run_are_never_skipped)
{
    struct Case {
        const char* what;
        uint32_t counter_start; // 0: a quiet loop
        bool stores;
        uint32_t vblank_iterations;
        bool device_access;
    } const cases[] = {
        {"a counter that reaches 1", 7, false, 20, false}, // holds 1 at visit 6, the first that could skip
        {"a loop that stores", 0, true, 20, false},
        {"a loop that reads a device register", 0, false, 20, true},
        {"an interrupt 3,000,000 cycles away", 0, false, 0, false},
    };
    for (const Case& c : cases) {
        TearDown(); // each case on a fresh fixture
        SetUp();
        constexpr uint32_t kT0 = 8;
        g_mini_cpu.gpr[kT0] = c.counter_start;
        if (c.vblank_iterations) {
            vblank_in(c.vblank_iterations);
        } else {
            i_mask = 0; // nothing the guest can take: every horizon is far away
        }
        for (int v = 1; v <= 8; ++v) {
            if (c.device_access) ++g_mmio_access_count;
            visit(c.counter_start ? kT0 : 0, c.stores);
        }
        EXPECT_EQ(g_idle_skip_count, 0u) << c.what;
    }
}

TEST_F(IdleSkip, skipping_is_off_unless_enabled)
{
    struct Case {
        int host;        // g_idle_skip_enabled
        const char* env; // PSX_IDLE_SKIP, null: unset
        uint64_t skips;
    } const cases[] = {{-1, nullptr, 0}, {-1, "yes", 0}, {-1, "1", 1}, {0, "1", 0}, {1, nullptr, 1}};
    for (const Case& c : cases) {
        TearDown(); // each case on a fresh fixture
        SetUp();
        g_idle_skip_enabled = c.host;
        if (c.env) setenv("PSX_IDLE_SKIP", c.env, 1);
        vblank_in(50);
        for (int v = 1; v <= 6; ++v) visit();
        EXPECT_EQ(g_idle_skip_count, c.skips) << c.host << " " << (c.env ? c.env : "unset");
    }
}

TEST_F(IdleSkip, a_state_load_forgets_the_loop)
{
    vblank_in(50);
    for (int v = 1; v <= 5; ++v) visit();
    EXPECT_EQ(s_idle_pc, kLoop);
    psx_cycles_resync_after_restore(&g_mini_cpu);
    EXPECT_EQ(s_idle_pc, 0u);
    EXPECT_EQ(s_idle_streak, 0u);
    EXPECT_EQ(s_idle_have_snap, 0);
    EXPECT_EQ(s_idle_progress_reg, -2);
    EXPECT_EQ(s_idle_last_cycle, psx_cycle_count);
    visit();
    EXPECT_EQ(g_idle_skip_count, 0u) << "observation starts over";
}

} // namespace
} // namespace overlay_test
