// Dispatch to compiled shards: nothing is loaded for clean static code, a
// shard is loaded on demand and its function runs under the flush protocol,
// page generations and the CRC decide whether a candidate's code is still
// its own, a running shard that writes into its own code is blacklisted, a
// stale gcc candidate gives way to the tcc one, and a non-local jump out of
// shard code (a thread switch, a state load) leaves no candidate counted as
// running.
#include <csetjmp>

#include "tests/runtime/core/overlay/overlay_fixture.h"

#include "runtime/core/hle_bios.h"
#include "runtime/core/timing/irq.h"

namespace overlay_test {
namespace {

constexpr uint32_t kStatic = 0x80020000u;

class OverlayDispatch : public OverlayTest {
protected:
    // The test shard with both functions in the gcc tree; their code in RAM.
    fs::path cache_shard(const char* built = OVERLAY_SHARD_OK)
    {
        return place(built, tree(), "000A0000_00000001.so", manifest_text(both_functions(), &kPairId));
    }

    int dispatch(uint32_t pc)
    {
        g_mini_cpu.gpr[kRa] = kReturn;
        g_mini_cpu.pc = 0;
        return overlay_loader_dispatch(&g_mini_cpu, pc);
    }

    int shard_calls(const fs::path& so)
    {
        const int* n = shard_global<int>(so, "shard_calls");
        return n ? *n : 0;
    }

    static int candidate_of(uint32_t entry)
    {
        for (int c = 0; c < s_cand_n; ++c) {
            if (s_cand[c].entry == (entry & 0x1FFFFFFFu)) return c;
        }
        return -1;
    }
};

TEST_F(OverlayDispatch, clean_static_text_never_loads_a_shard_or_records_a_miss)
{
    put_words(kStatic, guest_fn_a());
    const std::vector<ManifestFn> fns = {ManifestFn{kStatic, ram_crc(kStatic, 12), {{kStatic, 12}}}};
    place(OVERLAY_SHARD_OK, tree(), "00020000_00000001.so", manifest_text(fns));
    init_loader();
    const uint32_t phys = kStatic & 0x1FFFFFFFu;
    EXPECT_EQ(dispatch(kStatic), 0);
    EXPECT_EQ(s_last_file_found, 0) << "no load was tried";
    EXPECT_NE(s_lazy_miss_cache[(phys >> 2) & 0x3FFF].pc, phys) << "no miss recorded";

    // The same address once its page is dirty: a load is tried (this shard
    // lacks the function and is refused) and the miss is remembered.
    dirty_ram_bitmap[1] |= 1u << (0x20 & 31); // page 0x20
    EXPECT_EQ(dispatch(kStatic), 0);
    EXPECT_EQ(s_last_file_found, 1);
    EXPECT_EQ(s_lazy_miss_cache[(phys >> 2) & 0x3FFF].pc, phys);
    const uint64_t interp = s_disp_interp;
    EXPECT_EQ(dispatch(kStatic), 0);
    EXPECT_EQ(s_disp_interp, interp + 1) << "the repeated miss is answered from its record";
}

TEST_F(OverlayDispatch, a_shard_loads_on_demand_and_its_function_runs_in_place_of_the_interpreter)
{
    const fs::path so = cache_shard();
    init_loader();
    EXPECT_EQ(s_ndlls, 0) << "nothing loads before it is needed";
    const uint64_t before = psx_current_time();
    g_exec_phase = 1;
    ASSERT_EQ(dispatch(kFnA), 1) << overlay_loader_last_message();
    EXPECT_EQ(shard_calls(so), 1);
    EXPECT_EQ(g_mini_cpu.gpr[kV0], 0x55u);
    EXPECT_EQ(g_mini_cpu.pc, kReturn);
    EXPECT_EQ(g_exec_phase, 1) << "the phase is restored";
    EXPECT_EQ(g_overlay_flush_pending_cycles, nullptr);
    EXPECT_EQ(s_native_inprogress, 0u);
    EXPECT_EQ(psx_current_time(), before + 3) << "the shard's pending cycles reached the clock";
    EXPECT_EQ(s_nring[0].pc, kFnA & 0x1FFFFFFFu);
    EXPECT_EQ(s_nring[0].done, 1u);

    // The second call finds the loaded candidate by its generations alone.
    const uint32_t rehashes = s_rehashes;
    ASSERT_EQ(dispatch(kFnB), 1);
    ASSERT_EQ(dispatch(kFnA), 1);
    EXPECT_EQ(shard_calls(so), 3);
    EXPECT_EQ(s_ndlls, 1);
    EXPECT_EQ(s_rehashes, rehashes);
    EXPECT_EQ(s_disp_native, 3u);
}

TEST_F(OverlayDispatch, a_word_written_into_the_code_makes_it_stale_and_writing_it_back_revalidates_it)
{
    const fs::path so = cache_shard();
    init_loader();
    ASSERT_EQ(dispatch(kFnA), 1);
    const int c = candidate_of(kFnA);
    const uint32_t word = guest_fn_a()[0];

    store_words(kFnA, {addiu(kV0, 0, 0x56)});
    EXPECT_EQ(dispatch(kFnA), 0) << "changed code is interpreted";
    EXPECT_EQ(s_cand[c].state, kOvlStale);
    EXPECT_EQ(s_invalidations, 1u);
    EXPECT_EQ(dispatch(kFnA), 0);
    EXPECT_EQ(s_rehashes, 1u) << "an unchanged page generation keeps it stale without a CRC";

    store_words(kFnA, {word});
    EXPECT_EQ(dispatch(kFnA), 1);
    EXPECT_EQ(s_cand[c].state, kOvlValid);
    EXPECT_EQ(s_revalidations, 1u);
    EXPECT_EQ(shard_calls(so), 2);
}

TEST_F(OverlayDispatch, a_shard_that_writes_into_its_own_code_is_blacklisted_for_good)
{
    const fs::path so = cache_shard();
    init_loader();
    ASSERT_EQ(dispatch(kFnA), 1);
    // The store puts back the word that is already there: the code is
    // unchanged, but it was written while it ran.
    *shard_global<int>(so, "shard_mode") = 3;
    *shard_global<uint32_t>(so, "shard_arg0") = kFnA + 4;
    *shard_global<uint32_t>(so, "shard_arg1") = guest_fn_a()[1];
    g_debug_last_store_pc = 0x800A0004u;
    ASSERT_EQ(dispatch(kFnA), 1);
    const int c = candidate_of(kFnA);
    EXPECT_EQ(s_cand[c].state, kOvlBlacklisted);
    EXPECT_EQ(s_selfmod, 1u);
    EXPECT_STREQ(overlay_loader_last_message(), "blacklist self-mod entry 0x000A0000 (write 0x000A0004)");
    *shard_global<int>(so, "shard_mode") = 0;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dispatch(kFnA), 0) << "interpreted from now on";
    EXPECT_EQ(dispatch(kFnB), 1) << "the shard's other function is not affected";
}

// Shard functions calling each other through compiled code, deeper than the
// running-candidate stack holds: A nests 63 times, B runs at the 64th level
// and calls A once more, then writes into its own code once that call is
// back. B is still running, so the store blacklists it.
int s_nest_level = 0;
bool s_nest_store_made = false;

TEST_F(OverlayDispatch, a_shard_writing_its_code_under_the_deepest_tracked_nesting_is_still_blacklisted)
{
    const fs::path so = cache_shard();
    init_loader();
    ASSERT_EQ(dispatch(kFnA), 1);
    ASSERT_EQ(dispatch(kFnB), 1);
    *shard_global<int>(so, "shard_mode") = 2; // every call calls out, into the script below
    *shard_global<uint32_t>(so, "shard_arg0") = kStatic;
    s_nest_level = 0;
    s_nest_store_made = false;
    static_assert(kOvlActiveStackMax == 64, "the nesting below is one past the stack");
    g_mini_call_script = [](CPUState* ctx, uint32_t, uint32_t) {
        const int level = ++s_nest_level; // shard frames running, this one's included
        if (level < 65) {
            ctx->gpr[kRa] = kReturn;
            overlay_loader_dispatch(ctx, level == 63 ? kFnB : kFnA);
        }
        if (level == 64) {
            g_debug_last_store_pc = kFnB;
            psx_write_word(kFnB, guest_fn_b()[0]); // the word that is there already
            s_nest_store_made = true;
        }
        --s_nest_level;
        ctx->pc = 0;
    };
    ASSERT_EQ(dispatch(kFnA), 1);
    ASSERT_TRUE(s_nest_store_made);
    EXPECT_EQ(s_native_calls_total, 2u + 65u);
    EXPECT_EQ(s_cand[candidate_of(kFnB)].state, kOvlBlacklisted) << "B was running when its code was written";
    EXPECT_NE(s_cand[candidate_of(kFnA)].state, kOvlBlacklisted);
    EXPECT_EQ(s_selfmod, 1u);
    EXPECT_EQ(s_active_depth, 0);
}

TEST_F(OverlayDispatch, a_stale_gcc_candidate_gives_way_to_the_tcc_one)
{
    // The gcc shard was compiled from A's code plus the word after it, the
    // tcc shard from A's code alone.
    put_words(kFnA, guest_fn_a());
    const std::vector<ManifestFn> gcc_fns = {ManifestFn{kFnA, ram_crc(kFnA, 16), {{kFnA, 16}}}};
    const std::vector<ManifestFn> tcc_fns = {ManifestFn{kFnA, ram_crc(kFnA, 12), {{kFnA, 12}}}};
    const fs::path gcc = place(OVERLAY_SHARD_NOPAIR, tree("gcc"), "000A0000_00000001.so", manifest_text(gcc_fns));
    const fs::path tcc = place(OVERLAY_SHARD_NOPAIR, tree("tcc"), "000A0000_00000002.so", manifest_text(tcc_fns));
    init_loader();
    ASSERT_EQ(load_one_dll(tcc.c_str()), 1);
    ASSERT_EQ(load_one_dll(gcc.c_str()), 1);
    ASSERT_EQ(dispatch(kFnA), 1);
    EXPECT_EQ(shard_calls(gcc), 1);
    EXPECT_EQ(shard_calls(tcc), 0);

    store_words(kFnA + 12, {0x12345678u});
    ASSERT_EQ(dispatch(kFnA), 1);
    EXPECT_EQ(shard_calls(gcc), 1);
    EXPECT_EQ(shard_calls(tcc), 1);
}

TEST_F(OverlayDispatch, native_calls_switched_off_or_blocked_leave_the_shard_alone)
{
    struct Case {
        const char* name;
        const char* value;
        uint64_t block_hits;
    } const cases[] = {{"PSX_OVERLAY_NATIVE_OFF", "1", 0}, {"PSX_NATIVE_BLOCK", "0x800A0000", 1}};
    for (const Case& c : cases) {
        reset_all();
        setenv(c.name, c.value, 1);
        const fs::path so = cache_shard();
        init_loader();
        EXPECT_EQ(load_one_dll(so.c_str()), 2);
        EXPECT_EQ(dispatch(kFnA), 0) << c.name;
        EXPECT_EQ(shard_calls(so), 0) << c.name;
        EXPECT_EQ(s_would_run_native, 1u) << c.name;
        EXPECT_EQ(s_native_block_hits, c.block_hits) << c.name;
        unsetenv(c.name);
    }
}

TEST_F(OverlayDispatch, a_function_that_cannot_serve_its_entry_is_a_miss)
{
    const fs::path so = cache_shard();
    init_loader();
    ASSERT_EQ(dispatch(kFnA), 1);
    *shard_global<int>(so, "shard_mode") = 4;
    EXPECT_EQ(dispatch(kFnA), 0);
    EXPECT_EQ(s_disp_native, 1u);
    EXPECT_EQ(g_native_bad_entry, 0);
    EXPECT_EQ(s_bad_entry_count, 1u);
}

// Physical address 0 is the empty key of the entry index: a jump there (a
// null function pointer, or the start of RAM in KSEG0 or KSEG1) must not find
// the candidate an empty slot happens to name.
TEST_F(OverlayDispatch, a_jump_to_the_start_of_ram_runs_no_shard_function)
{
    const fs::path so = cache_shard();
    init_loader();
    ASSERT_EQ(dispatch(kFnA), 1);
    ASSERT_EQ(s_cand[0].state, kOvlValid) << "candidate 0 could run";
    for (uint32_t pc : {0x80000000u, 0xA0000000u, 0x00000000u}) {
        SCOPED_TRACE(pc);
        g_mini_cpu.gpr[kV0] = 0;
        EXPECT_EQ(dispatch(pc), 0);
        EXPECT_EQ(overlay_loader_call_native(&g_mini_cpu, pc), 0);
        EXPECT_EQ(g_mini_cpu.gpr[kV0], 0u);
        EXPECT_EQ(shard_calls(so), 1);
    }
}

TEST_F(OverlayDispatch, interrupt_checks_from_shard_code_honour_the_rate_limit)
{
    setenv("PSX_OVERLAY_IRQ_RATELIMIT", "4", 1);
    init_loader();
    i_mask = 1;
    i_stat = 1;
    g_mini_cpu.cop0[kCop0Sr] = 0; // interrupts disabled: a check that proceeds stops at the SR test
    for (int i = 0; i < 8; ++i) overlay_ci_wrapper(&g_mini_cpu);
    EXPECT_EQ(s_ci_skip_supp, 6u);
    EXPECT_EQ(s_ci_skip_sr, 2u);
    i_stat = 0;
    i_mask = 0;
}

// ---- a non-local jump out of shard code ----

constexpr uint32_t kTcbArray = 0x800C0000u;
constexpr uint32_t kProcessBlock = 0x800D0000u;
uint32_t tcb(uint32_t i) { return kTcbArray + i * 192u; }

class OverlayUnwind : public OverlayDispatch {
public:
    void SetUp() override
    {
        OverlayDispatch::SetUp();
        unsetenv("PSX_HLE_SCHEDULER");
        psx_hle_reset();
        s_hle_sched_default = 1;
        psx_write_word(0x110, kTcbArray);
        psx_write_word(0x114, 4 * 192u);
        psx_write_word(0x108, kProcessBlock);
        for (uint32_t i = 0; i < 4; ++i) psx_write_word(tcb(i), 0x1000u);
        psx_write_word(tcb(0), 0x4000u);
        psx_write_word(tcb(1), 0x4000u);
        psx_write_word(tcb(1) + 136, 0x80030000u);
        psx_write_word(kProcessBlock, tcb(0));
    }
    void TearDown() override
    {
        psx_hle_reset();
        OverlayDispatch::TearDown();
    }

    // After the jump no candidate counts as running: a store into A's code
    // (the game loading the next overlay there) does not blacklist it.
    void expect_nothing_running()
    {
        EXPECT_EQ(s_active_depth, 0);
        EXPECT_EQ(s_native_inprogress, 0u);
        EXPECT_EQ(g_call_unit_depth, 0u);
        store_words(kFnA, {addiu(kV0, 0, 0x11)});
        EXPECT_NE(s_cand[candidate_of(kFnA)].state, kOvlBlacklisted);
        EXPECT_EQ(s_selfmod, 0u);
    }
};

fs::path s_unwind_shard;
int s_unwind_steps = 0;
bool s_unwind_checked = false;

TEST_F(OverlayUnwind, a_thread_switch_out_of_shard_code_leaves_no_candidate_running)
{
    s_unwind_shard = cache_shard();
    init_loader();
    ASSERT_EQ(dispatch(kFnA), 1);
    *shard_global<int>(s_unwind_shard, "shard_mode") = 1;
    *shard_global<uint32_t>(s_unwind_shard, "shard_arg0") = tcb(1);
    s_unwind_steps = 0;
    s_unwind_checked = false;
    auto step = [](void* self) -> int {
        auto* t = static_cast<OverlayUnwind*>(self);
        if (++s_unwind_steps == 1) {
            // ChangeThread inside func_800A0000 jumps to the run loop.
            g_mini_cpu.gpr[kRa] = kReturn;
            overlay_loader_call_native(&g_mini_cpu, kFnA);
            return 1;
        }
        t->expect_nothing_running();
        s_unwind_checked = true;
        return 0;
    };
    EXPECT_EQ(mini_host_run_loop(step, this, 4), 1);
    EXPECT_TRUE(s_unwind_checked);
    EXPECT_EQ(g_sched_escape.request, 1u);
    EXPECT_EQ(g_sched_escape.thread, tcb(1));
}

// Calls dispatch(kFnA) with the scheduler's jump buffer set here; true when
// it came back by the jump.
bool dispatch_until_jump(OverlayDispatch* t, uint32_t pc)
{
    if (setjmp(g_scheduler_jmpbuf) == 0) {
        g_mini_cpu.gpr[kRa] = kReturn;
        overlay_loader_dispatch(&g_mini_cpu, pc);
        (void)t;
        return false;
    }
    return true;
}

TEST_F(OverlayUnwind, a_state_load_resuming_from_shard_code_leaves_no_candidate_running)
{
    const fs::path so = cache_shard();
    init_loader();
    ASSERT_EQ(dispatch(kFnA), 1);
    // The shard calls compiled code, whose state load resumes the machine.
    *shard_global<int>(so, "shard_mode") = 2;
    *shard_global<uint32_t>(so, "shard_arg0") = kStatic;
    g_mini_call_script = [](CPUState*, uint32_t, uint32_t) { psx_scheduler_resume_at(0x80030000u); };
    ASSERT_TRUE(dispatch_until_jump(this, kFnA));
    EXPECT_EQ(g_sched_escape.request, 2u);
    EXPECT_EQ(g_sched_escape.pc, 0x80030000u);
    expect_nothing_running();
}

int s_deferral_steps = 0;

// Step 1: a check from shard code with the CD-ROM's interrupt held back,
// whose vblank handler switches guest threads; step 2 ends the run.
int deferral_step(void*)
{
    if (++s_deferral_steps == 1) {
        overlay_ci_at_wrapper(&g_mini_cpu, kReturn);
        ADD_FAILURE() << "the switch does not come back";
    }
    return 0;
}

TEST_F(OverlayUnwind, a_thread_switch_during_a_check_with_the_cdrom_held_back_keeps_its_interrupt)
{
    setenv("PSX_OVERLAY_IRQ_DEFER_CDROM", "1", 1);
    init_loader();
    ASSERT_EQ(s_irq_defer_cdrom, 1);
    uint32_t istat_seen = 0;
    g_mini_run_script = [&](CPUState*, uint32_t) {
        istat_seen = i_stat;
        i_stat &= ~1u;                            // vblank acknowledged
        psx_write_word(kProcessBlock, tcb(1));    // the handler's scheduler picks thread 1
    };
    g_mini_cpu.cop0[kCop0Sr] = kSrIEc | kSrIm2;
    i_mask = 1u | 4u;
    i_stat = 1u | 4u;
    s_deferral_steps = 0;
    EXPECT_EQ(mini_host_run_loop(deferral_step, nullptr, 2), 1);
    EXPECT_EQ(s_deferral_steps, 2);
    EXPECT_EQ(istat_seen, 1u) << "the handler ran with the CD-ROM's interrupt held back";
    EXPECT_EQ(g_sched_escape.request, 1u);
    EXPECT_EQ(g_sched_escape.thread, tcb(1));
    EXPECT_EQ(i_stat, 4u) << "still pending for the thread that runs next";
    i_stat = 0;
    i_mask = 0;
}

// The game's interrupt handler lives in the overlay: the delivery runs its
// shard function, which leaves the handler through the BIOS's return from
// the exception (an escape to the delivery frame, past the shard's frames).
TEST_F(OverlayUnwind, an_exception_escape_out_of_shard_code_leaves_no_candidate_running)
{
    const fs::path so = cache_shard();
    init_loader();
    ASSERT_EQ(dispatch(kFnA), 1);
    *shard_global<int>(so, "shard_mode") = 2;
    *shard_global<uint32_t>(so, "shard_arg0") = kStatic;
    g_mini_call_script = [](CPUState*, uint32_t, uint32_t) {
        psx_rfe_mark_escape();
        psx_exception_longjmp();
    };
    int handler_calls = 0;
    g_mini_run_script = [&](CPUState* c, uint32_t) {
        ++handler_calls;
        i_stat &= ~1u; // acknowledged
        c->gpr[kRa] = kReturn;
        overlay_loader_call_native(c, kFnA);
    };
    g_mini_cpu.cop0[kCop0Sr] = kSrIEc | kSrIm2;
    psx_irq_arm_compiled_resume_pc(kReturn);
    i_mask = 1u;
    i_stat = 1u;
    const int calls_before = shard_calls(so);
    psx_check_interrupts(&g_mini_cpu);

    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(shard_calls(so), calls_before + 1) << "the handler ran in the shard";
    EXPECT_EQ(in_exception, 0);
    EXPECT_EQ(exception_nest_depth, 0);
    EXPECT_EQ(g_exec_phase, 0);
    EXPECT_EQ(g_overlay_flush_pending_cycles, nullptr);
    expect_nothing_running();
}

// A check made in compiled code that a shard called delivers an interrupt,
// and the handler leaves by the escape: the escape hands the shard's cycles
// to the clock and drops its flush, which the shard needs again for the
// cycles it charges once the call is back.
TEST_F(OverlayUnwind, a_shard_keeps_its_cycle_flush_after_a_handler_escape_below_it)
{
    const fs::path so = cache_shard();
    init_loader();
    ASSERT_EQ(dispatch(kFnA), 1);
    *shard_global<int>(so, "shard_mode") = 2;
    *shard_global<uint32_t>(so, "shard_arg0") = kStatic;
    *shard_global<uint32_t>(so, "shard_cycles") = 3;
    *shard_global<uint32_t>(so, "shard_cycles_after") = 40;
    g_mini_call_script = [](CPUState* c, uint32_t, uint32_t) {
        i_mask = 1u;
        i_stat = 1u;
        psx_irq_arm_compiled_resume_pc(kReturn);
        psx_check_interrupts(c);
    };
    int handler_calls = 0;
    g_mini_run_script = [&](CPUState*, uint32_t) {
        ++handler_calls;
        i_stat &= ~1u;
        psx_rfe_mark_escape();
        psx_exception_longjmp();
    };
    g_mini_cpu.cop0[kCop0Sr] = kSrIEc | kSrIm2;
    const uint64_t t0 = psx_current_time();
    EXPECT_EQ(dispatch(kFnA), 1);
    EXPECT_EQ(handler_calls, 1);
    EXPECT_EQ(psx_current_time(), t0 + 3 + 40) << "every cycle the shard charged reached the clock";
    EXPECT_EQ(g_overlay_flush_pending_cycles, nullptr);
    EXPECT_EQ(in_exception, 0);
    i_mask = 0;
}

} // namespace
} // namespace overlay_test
