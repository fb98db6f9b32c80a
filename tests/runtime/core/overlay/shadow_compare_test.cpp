// The shadow comparison (PSX_OVERLAY_DIFF): a shard function that agrees
// with the interpreter is trusted after 32 comparisons, one that differs is
// never run natively again, a thread switch asked for in its native half
// blacklists it, and a non-local jump out of the native half puts back every
// switch the run changed. The test shard "computes" its end state by handing
// back the interpreter's own end state (shard_result), so that only the
// deliberate faults differ.
#include <csetjmp>

#include "tests/runtime/core/overlay/overlay_fixture.h"

#include "runtime/core/hle_bios.h"
#include "runtime/core/timing/timing.h"


namespace overlay_test {
namespace {

class ShadowCompare : public OverlayTest {
public:
    void SetUp() override
    {
        OverlayTest::SetUp();
        shard_ = place(OVERLAY_SHARD_OK, tree(), "000A0000_00000001.so", manifest_text(both_functions(), &kPairId));
        start_ = g_mini_cpu;
        // The interpreter's run of function A from this state, as the shard
        // will hand it back.
        const uint64_t t0 = psx_current_time();
        ASSERT_EQ(dirty_ram_dispatch(&g_mini_cpu, kFnA, kReturn), 1);
        interp_cycles_ = static_cast<uint32_t>(psx_current_time() - t0);
        interp_end_ = g_mini_cpu;
        ASSERT_EQ(interp_end_.pc, kReturn);
        ASSERT_EQ(interp_end_.gpr[kV1], 0x66u);
        setenv("PSX_OVERLAY_DIFF", "1", 1);
        init_loader();
        ASSERT_EQ(s_diff_mode, 1);
        ASSERT_EQ(load_one_dll(shard_.c_str()), 2);
        *shard_global<int>(shard_, "shard_use_result") = 1;
        std::memcpy(shard_global<unsigned char>(shard_, "shard_result"), &interp_end_, sizeof interp_end_);
        *shard_global<uint32_t>(shard_, "shard_cycles") = interp_cycles_;
        reset_counts();
    }

    void reset_counts()
    {
        cand_().shadow_passes = 0;
        s_shadow_calls = s_shadow_divs = s_disp_native = 0;
        *shard_global<int>(shard_, "shard_calls") = 0;
    }

    int dispatch_public() { return dispatch(); }
    int dispatch()
    {
        g_mini_cpu = start_;
        return overlay_loader_dispatch(&g_mini_cpu, kFnA);
    }

    static OverlayCandidate& cand_() { return s_cand[0]; }
    int shard_calls() { return *shard_global<int>(shard_, "shard_calls"); }

    fs::path shard_;
    CPUState start_;
    CPUState interp_end_;
    uint32_t interp_cycles_ = 0;
};

TEST_F(ShadowCompare, an_agreeing_shard_runs_interpreted_32_times_and_natively_from_the_33rd)
{
    for (int i = 1; i <= 32; ++i) {
        ASSERT_EQ(dispatch(), 1) << i;
        EXPECT_EQ(g_mini_cpu.gpr[kV1], 0x66u) << "the interpreted result stands";
        EXPECT_EQ(g_mini_cpu.pc, kReturn);
    }
    EXPECT_EQ(s_shadow_calls, 32u);
    EXPECT_EQ(s_shadow_divs, 0u);
    EXPECT_EQ(s_disp_native, 0u);
    EXPECT_EQ(cand_().shadow_passes, 32);
    EXPECT_EQ(shard_calls(), 32) << "each comparison ran the native half";
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(s_native_exec, 1);
    EXPECT_EQ(s_suppress_irq, 0);

    ASSERT_EQ(dispatch(), 1);
    EXPECT_EQ(s_shadow_calls, 32u);
    EXPECT_EQ(s_disp_native, 1u);
    EXPECT_EQ(shard_calls(), 33);
}

TEST_F(ShadowCompare, one_wrong_register_sends_the_candidate_to_the_interpreter_for_good)
{
    *shard_global<int>(shard_, "shard_flip_reg") = 3;
    ASSERT_EQ(dispatch(), 1);
    EXPECT_EQ(g_mini_cpu.gpr[kV1], 0x66u) << "the guest sees the interpreter's result";
    EXPECT_EQ(s_shadow_divs, 1u);
    EXPECT_EQ(cand_().no_native, 1);
    EXPECT_EQ(cand_().shadow_passes, 0);
    EXPECT_NE(cand_().state, kOvlBlacklisted);
    ASSERT_EQ(s_detail_captured, 1);
    EXPECT_EQ(s_detail_addr, kFnA & 0x1FFFFFFFu);
    EXPECT_EQ(s_detail_int_gpr[3], 0x66u);
    EXPECT_EQ(s_detail_nat_gpr[3], 0x67u);
    EXPECT_EQ(s_detail_nat_gpr[2], s_detail_int_gpr[2]);
    ASSERT_EQ(s_sdiv_n, 1);
    EXPECT_EQ(s_sdiv[0].kind, uint32_t(kShadowDiffGpr));
    EXPECT_EQ(s_sdiv[0].index, 3u);

    // Fixed or not, it never runs natively again, and no further comparison runs.
    *shard_global<int>(shard_, "shard_flip_reg") = -1;
    const int calls = shard_calls();
    for (int i = 0; i < 40; ++i) EXPECT_EQ(dispatch(), 0) << i;
    EXPECT_EQ(shard_calls(), calls);
    EXPECT_EQ(s_shadow_calls, 1u);
}

// Code the interpreter does not take (here clean static text: compiled code
// runs it) leaves nothing to compare. The dispatch must not claim that the
// function ran, and the shard, which nobody compared, keeps its standing.
TEST_F(ShadowCompare, code_the_interpreter_refuses_is_handed_back_uncompared)
{
    g_overlay_region_floor = 0xC0000u; // 0xA0000 is static text now
    const uint32_t page = (kFnA & 0x1FFFFFu) >> 12;
    dirty_ram_bitmap[page >> 5] &= ~(1u << (page & 31));
    ASSERT_FALSE(dirty_ram_is_dirty(kFnA & 0x1FFFFFu));

    g_mini_cpu = start_;
    g_mini_cpu.gpr[kV1] = 0;
    EXPECT_EQ(overlay_loader_dispatch(&g_mini_cpu, kFnA), 0) << "the caller runs it";
    EXPECT_EQ(g_mini_cpu.gpr[kV1], 0u) << "nothing ran";
    EXPECT_EQ(shard_calls(), 0);
    EXPECT_EQ(cand_().no_native, 0);
    EXPECT_EQ(s_shadow_divs, 0u);
    EXPECT_EQ(s_sdiv_n, 0);
    EXPECT_EQ(s_in_shadow, 0);
    EXPECT_EQ(s_native_exec, 1);
    EXPECT_EQ(s_suppress_irq, 0);
    EXPECT_EQ(g_ls_mode, 0);
}

TEST_F(ShadowCompare, a_thread_switch_asked_for_in_the_native_half_blacklists_the_candidate)
{
    // The native half calls compiled code that asks for ChangeThread; inside
    // a shadow run the BIOS traps answer with the scheduler bail instead of
    // switching (hle_bios_test covers that side), which is what the script
    // does here.
    *shard_global<int>(shard_, "shard_mode") = 2;
    *shard_global<uint32_t>(shard_, "shard_arg0") = kReturn;
    g_mini_call_script = [](CPUState*, uint32_t, uint32_t) {
        ASSERT_NE(s_shadow_cand, nullptr) << "only the native half gets here";
        s_shadow_scheduler_bail = 1;
        g_psx_call_bail = 1;
    };

    ASSERT_EQ(dispatch(), 1);
    EXPECT_EQ(s_shadow_divs, 1u);
    EXPECT_EQ(cand_().state, kOvlBlacklisted);
    EXPECT_EQ(cand_().no_native, 1);
    EXPECT_STREQ(overlay_loader_last_message(), "blacklist shadow scheduler divergence 0x000A0000");
    ASSERT_EQ(s_sdiv_n, 1);
    EXPECT_EQ(s_sdiv[0].kind, uint32_t(kShadowDiffSchedulerSwitch)) << "the state itself agreed";
    EXPECT_EQ(g_psx_call_bail, 0) << "the bail of the native half does not reach the guest";
    EXPECT_EQ(g_mini_cpu.gpr[kV1], 0x66u);
}

// Dispatches with a delivery frame whose escape lands here; true when the
// dispatch was left by the jump.
bool dispatch_until_escape(ShadowCompare* t, int (*go)(ShadowCompare*))
{
    if (setjmp(exception_jmpbuf) == 0) {
        go(t);
        return false;
    }
    return true;
}

TEST_F(ShadowCompare, a_jump_out_of_the_native_half_restores_the_switches_and_the_clock)
{
    // The native half calls compiled code, which leaves the running handler.
    *shard_global<int>(shard_, "shard_mode") = 2;
    *shard_global<uint32_t>(shard_, "shard_arg0") = kReturn;
    g_mini_call_script = [](CPUState*, uint32_t, uint32_t) { psx_exception_longjmp(); };
    exception_nest_depth = 1;
    g_exec_phase = 1;
    const uint64_t t0 = psx_current_time();
    const bool escaped = dispatch_until_escape(this, [](ShadowCompare* t) { return t->dispatch_public(); });
    exception_nest_depth = 0;
    ASSERT_TRUE(escaped);
    EXPECT_EQ(psx_current_time(), t0 + interp_cycles_) << "the native half's cycles are not the guest's";
    EXPECT_EQ(s_cycle_replay_active, 0);
    EXPECT_EQ(s_in_shadow, 0);
    EXPECT_EQ(s_shadow_cand, nullptr);
    EXPECT_EQ(s_native_exec, 1);
    EXPECT_EQ(s_suppress_irq, 0);
    EXPECT_EQ(g_exec_phase, 1);
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(g_ls_replay_active, 0);
    EXPECT_EQ(s_ls_shadow_owner, 0);
    EXPECT_EQ(s_icache_shadow_state, 0);
    EXPECT_EQ(s_shadow_escapes, 1u);
    EXPECT_EQ(s_shadow_escapes_native, 1u);
    EXPECT_EQ(cand_().no_native, 1);
    EXPECT_EQ(dispatch(), 0) << "the candidate is excluded";
}

// Dispatches with the run loop's jump buffer set here; true when the
// dispatch was left by the jump.
bool dispatch_until_run_loop(ShadowCompare* t)
{
    if (setjmp(g_scheduler_jmpbuf) == 0) {
        t->dispatch_public();
        return false;
    }
    return true;
}

constexpr uint64_t kLoadedClock = 123456789u;

TEST_F(ShadowCompare, a_state_loaded_in_the_native_half_keeps_its_clock_and_cache_tags)
{
    // The native half calls compiled code, whose check point loads a state
    // and resumes it through the scheduler.
    *shard_global<int>(shard_, "shard_mode") = 2;
    *shard_global<uint32_t>(shard_, "shard_arg0") = kReturn;
    g_mini_call_script = [](CPUState*, uint32_t, uint32_t) {
        ASSERT_EQ(s_cycle_replay_active, 1) << "the native half runs on the rewound clock";
        psx_cycle_count = kLoadedClock; // what the load restored
        g_psx_cyc_batch = 0;
        std::memset(g_psx_icache_tv, 0x5A, sizeof g_psx_icache_tv);
        psx_scheduler_resume_at(0x80030000u);
    };
    ASSERT_TRUE(dispatch_until_run_loop(this));
    EXPECT_EQ(g_sched_escape.request, 2u);
    EXPECT_EQ(psx_current_time(), kLoadedClock) << "the loaded clock, not the one before the run";
    EXPECT_EQ(g_psx_icache_tv[0], 0x5A5A5A5Au) << "the loaded cache tags";
    EXPECT_EQ(s_in_shadow, 0);
    EXPECT_EQ(s_cycle_replay_active, 0);
    EXPECT_EQ(s_icache_shadow_state, 0);
    EXPECT_EQ(s_native_exec, 1);
    EXPECT_EQ(s_suppress_irq, 0);
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(g_ls_replay_active, 0);
    EXPECT_EQ(s_shadow_cand, nullptr);
    EXPECT_EQ(cand_().no_native, 1) << "a native half left unfinished is not trusted";
    g_sched_escape = PsxSchedEscape{0, 0, 0};
    g_sched_top_level_resume = 0;
}

// A thread switch long-jumps to the run loop from the interpreted half,
// before the native half began: the run is over, and nothing of it may stay
// switched on (native calls off, shard interrupt checks suppressed, the
// load and store recording running).
class ShadowRunLoopJump : public OverlayTest {};

int s_shadow_jump_steps = 0;

// Step 1 dispatches A; the run loop's next step ends the run.
int shadow_jump_step(void*)
{
    if (++s_shadow_jump_steps == 1) {
        g_mini_cpu.gpr[kRa] = kReturn;
        overlay_loader_dispatch(&g_mini_cpu, kFnA);
        ADD_FAILURE() << "the switch does not come back";
    }
    return 0;
}

TEST_F(ShadowRunLoopJump, a_thread_switch_in_the_interpreted_half_ends_the_run)
{
    // Function A calls compiled code (clean static text), which switches.
    constexpr uint32_t kCompiled = 0x80030000u;
    put_words(kFnA, {addiu(kV0, 0, 0x55), j_type(0x03, kCompiled), nop()});
    const std::vector<ManifestFn> fns = {ManifestFn{kFnA, ram_crc(kFnA, 12), {{kFnA, 12}}}};
    const fs::path so = place(OVERLAY_SHARD_OK, tree(), "000A0000_00000001.so", manifest_text(fns, &kPairId));
    setenv("PSX_OVERLAY_DIFF", "1", 1);
    init_loader();
    ASSERT_EQ(load_one_dll(so.c_str()), 1);
    int calls = 0;
    g_mini_call_script = [&](CPUState*, uint32_t target, uint32_t) {
        ++calls;
        EXPECT_EQ(target, kCompiled);
        EXPECT_EQ(s_in_shadow, 1) << "the interpreted half of the shadow run";
        EXPECT_EQ(s_shadow_cand, nullptr);
        g_sched_escape = PsxSchedEscape{1, 0x800C0000u, 0};
        longjmp(g_scheduler_jmpbuf, 1);
    };
    g_sched_escape = PsxSchedEscape{0, 0, 0};
    s_shadow_jump_steps = 0;
    EXPECT_EQ(mini_host_run_loop(shadow_jump_step, nullptr, 2), 1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(s_shadow_jump_steps, 2);
    EXPECT_EQ(s_in_shadow, 0);
    EXPECT_EQ(s_native_exec, 1);
    EXPECT_EQ(s_suppress_irq, 0);
    EXPECT_EQ(g_ls_mode, 0);
    EXPECT_EQ(s_ls_shadow_owner, 0);
    EXPECT_EQ(s_icache_shadow_state, 0);
    EXPECT_EQ(s_shadow_escapes, 1u);
    EXPECT_EQ(s_shadow_escapes_native, 0u) << "the native half never ran";
    EXPECT_EQ(s_cand[0].no_native, 0);
    g_sched_escape = PsxSchedEscape{0, 0, 0};
}

} // namespace
} // namespace overlay_test
