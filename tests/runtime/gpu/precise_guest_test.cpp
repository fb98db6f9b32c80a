// End to end: a guest program cross-compiled for the R3000 runs RTPT and
// draws the triangle by GP0 stores through the interpreter; with precise
// geometry on and the rasteriser at scale 2, the rasteriser is handed the
// 16.16 positions the GTE computed, not the whole pixels in the words.
#include <gtest/gtest.h>

#include "tests/runtime/core/guest/interp_harness.h"
#include "tests/runtime/gpu/gte_fixture.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/sw_raster.h"

#if defined(CORVALITH_PRECISE_GUEST_IMAGE)
#include "precise_guest_program.h"
#endif

namespace {

constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kReturnSentinel = 0x80000F00u;

struct Seen {
    int calls = 0;
    int valid = 0;
    int x16[3] = {}, y16[3] = {};
    int drawn[6] = {};
};
Seen g_seen;

// The rasteriser's own view at the moment it draws.
void spy_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t colour)
{
    ++g_seen.calls;
    g_seen.valid = g_precise_valid;
    for (int k = 0; k < 3; ++k) {
        g_seen.x16[k] = g_precise_x16[k];
        g_seen.y16[k] = g_precise_y16[k];
    }
    const int drawn[6] = {x0, y0, x1, y1, x2, y2};
    std::copy(drawn, drawn + 6, g_seen.drawn);
    sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, colour);
}

GPUBackend make_spy()
{
    GPUBackend b = SW_BACKEND;
    b.draw_flat_triangle = spy_flat_triangle;
    return b;
}
const GPUBackend kSpy = make_spy();

class PreciseGuest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gte_test_reset();
        interp_reset_machine();
        g_b = &SW_BACKEND;
        sw_renderer_set_scale(2);
        gpu_write_gp1(0x00000000u);
        g_b = &kSpy;
        g_seen = Seen{};
    }
    void TearDown() override
    {
        g_b = &SW_BACKEND;
        sw_renderer_set_scale(1);
        gte_test_reset();
    }
};

TEST_F(PreciseGuest, rtpt_then_gp0_hands_the_rasteriser_the_gtes_precise_positions)
{
#if !defined(CORVALITH_PRECISE_GUEST_IMAGE)
    GTEST_SKIP() << "guest image not built";
#else
    builtin_pgxp_activate();
    interp_load_image(kEntry, precise_guest_program, precise_guest_program_size);
    g_mini_cpu.gpr[31] = kReturnSentinel;
    const InterpRunResult run = interp_run(&g_mini_cpu, kEntry, kReturnSentinel, 100000);
    ASSERT_FALSE(run.refused) << "refused " << std::hex << g_unsupported_insn << " at " << g_unsupported_pc;
    ASSERT_TRUE(run.reached) << "stopped at " << std::hex << run.pc;

    ASSERT_EQ(g_seen.calls, 1);
    const int drawn[6] = {110, 100, 150, 100, 110, 140};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(g_seen.drawn[k], drawn[k]) << k;
    EXPECT_EQ(g_seen.valid, 1);
    const int x16[3] = {110 * 65536 + 0x4000, 150 * 65536 + 0x4000, 110 * 65536 + 0x4000};
    const int y16[3] = {100 * 65536 + 0x2000, 100 * 65536 + 0x2000, 140 * 65536 + 0x2000};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(g_seen.x16[k], x16[k]) << k;
        EXPECT_EQ(g_seen.y16[k], y16[k]) << k;
    }
    EXPECT_EQ(Corvalith::PGXP::s_stats.hits_cache, 3u) << "GP0 stores name no RAM word: the screen cache answers";

    // Without precise geometry the same program draws whole pixels.
    gte_test_reset();
    interp_reset_machine();
    g_seen = Seen{};
    interp_load_image(kEntry, precise_guest_program, precise_guest_program_size);
    g_mini_cpu.gpr[31] = kReturnSentinel;
    ASSERT_TRUE(interp_run(&g_mini_cpu, kEntry, kReturnSentinel, 100000).reached);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.valid, 0);
#endif
}

} // namespace
