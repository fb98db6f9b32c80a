// The rollback engine at the CPU's safe points, over the stand-in host: the
// snapshot request honoured at a dispatchable pc or dropped once stale, the
// resume pc choice (boot mode, the exception vectors, this game's aliases),
// pending loads of each kind with the resync and the resume through the run
// loop's long jump, a refused image, the poisoned tip-extension snapshot and
// its fallback, the interval switches, the abort and the baseline pin.
#include <gtest/gtest.h>

#include "runtime/core/timing/clock.h"
#include "runtime/core/overlay/overlay.h"
#include "tests/net/net_fixtures.h"
#include "tests/state/rollback/rollback_host.h"

namespace rollback_test {
namespace {

class RollbackSnapTest : public RollbackTest {
protected:
    // A machine told apart by seed: RAM words and registers.
    static void vary(uint32_t seed)
    {
        // The multiplier is odd, so modulo 2^32 two different seeds give a different word at each
        // of the 64 addresses. A load that misses some of them shows up in a comparison.
        for (uint32_t i = 0; i < 64; ++i) wr32(ram + 0x4000 + 4 * i, seed * 0x01000193u + i);
        // Register 0 is left out because it is hardwired to zero on this CPU. A test can name the
        // machine by one register: gpr[5] is seed + 5.
        for (uint32_t r = 1; r < 31; ++r) g_mini_cpu.gpr[r] = seed + r;
        // The return address is a candidate for the resume pc, so it is cleared here. A test that
        // wants one sets it after vary(), not before.
        g_mini_cpu.gpr[31] = 0;
        g_mini_cpu.pc = kResumePc;
    }

    // Reads back the resume pc by validating the image, so a damaged image fails here as well. The
    // check is non-fatal because gtest's fatal assertions need a function returning void.
    static uint32_t image_pc(const Bytes& image)
    {
        uint32_t pc = 0;
        EXPECT_EQ(boot_state_validate_buffer(image.data(), image.size(), kBios, kEntry, &pc), 1);
        return pc;
    }

    // Writes the episode's fields directly instead of going through begin and seal, so no input
    // rows are needed. It suits tests that look at loads and not at replayed input.
    void open_episode(int32_t phase, uint32_t load, uint32_t target)
    {
        episode.phase = phase;
        episode.epoch = 0x28;
        episode.load = load;
        episode.target = target;
    }

    // The flag marks the pending load as a realign outside an episode. Such a load resumes at the
    // same safe point, while an episode's load waits for the replay.
    void queue_realign(uint32_t tick)
    {
        g_live_realign_pending = 1;
        g_pending_load_tick = tick;
        g_pending_load_valid = 1;
    }
};

// The request remembers the tick it was made in. It may wait for a better pc within that tick, but
// must not store a later machine under the old number.
TEST_F(RollbackSnapTest, a_request_without_a_dispatchable_pc_waits_and_is_dropped_once_the_session_passes_it)
{
    session->current_frame = 5;
    // The CPU's own pc is set to the vector as well as the hint, since either one would serve as a
    // resume point if it were dispatchable.
    g_mini_cpu.pc = 0x80000080u;
    request_snapshot();
    testing::internal::CaptureStderr();
    EXPECT_EQ(safe_point(0x80000080u), 0);
    // The second visit leaves the request waiting but adds no second log line, which is why
    // exactly one DEFERRED line is expected below.
    EXPECT_EQ(safe_point(0x80000080u), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_containing(log, "corvalith: rb snap save DEFERRED tick=5 — no dispatchable PC (hint=0x80000080 "
                                    "cpu=0x80000080 irq=0x00000000 check=0x00000000)"),
              1)
        << log;
    EXPECT_EQ(ring.count, 0u);
    EXPECT_EQ(g_pending_save_valid, 1);

    // The waiting request still names tick 5 while the machine is now at 6. Even with a
    // dispatchable pc it is dropped, since an image stored as tick 5 would hold the state of tick
    // 6.
    session->current_frame = 6;
    testing::internal::CaptureStderr();
    EXPECT_EQ(safe_point(kResumePc), 0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_containing(log, "corvalith: rb snap save DROP tick=5 — sim advanced to 6 before a dispatchable PC "
                                    "(stale defer)"),
              1)
        << log;
    EXPECT_EQ(g_pending_save_valid, 0);
    EXPECT_EQ(ring.count, 0u);

    // The same tick with a dispatchable pc is saved once asked again.
    session->current_frame = 6;
    g_mini_cpu.pc = kResumePc;
    request_snapshot();
    testing::internal::CaptureStderr();
    EXPECT_EQ(safe_point(kResumePc), 0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("corvalith: rb snap save ok tick=6 pc=0x80012340 interval=16 (count=1)"), std::string::npos)
        << log;
    EXPECT_EQ(image_pc(ring_image(6)), kResumePc);
    // A successful save also records its pc as the last good one, which makes it a candidate for
    // later picks.
    EXPECT_EQ(g_last_good_bb_pc, kResumePc);
}

// The pick goes through the candidates in a fixed order and takes the first that passes. Outside
// boot mode that means aligned RAM above the first page or BIOS ROM, with the exception vectors
// left out; in boot mode it means BIOS code alone.
TEST_F(RollbackSnapTest, the_resume_pc_is_the_first_candidate_compiled_code_can_be_entered_at)
{
    // The columns check to pc are the possible sources of a resume pc, and 0 in one of them means
    // that it offers nothing. A wanted 0 means that no candidate was fit.
    struct Case {
        const char* what;
        uint32_t sim;
        int request_tick; // -1: no request
        uint32_t check, good, irq, ra, hint, pc;
        uint32_t want;
    };
    // In the second row each candidate fails for its own reason: 0x80012342 is not a multiple of
    // 4, and 0x80200000 is the first address past 2 MB of RAM. In the alias rows the pick passes
    // but is replaced, so 0x8006CD54 comes back as 0x8006CDA0.
    const Case cases[] = {
        {"the BIOS exception vector is no resume point", 10, -1, 0xBFC00180u, 0, 0, 0, 0x80012340u, 0, 0x80012340u},
        {"vectors, the exception sentinel, misaligned, first page, past RAM", 10, -1, 0x80000080u, 0x80000048u,
         0x80000000u, 0x80012342u, 0x80000800u, 0x80200000u, 0},
        {"candidate order", 10, -1, 0, 0x80013000u, 0x80014000u, 0, 0x80012340u, 0, 0x80013000u},
        {"alias of a block entry", 10, -1, 0, 0, 0, 0, 0x8006CD54u, 0, 0x8006CDA0u},
        {"second alias", 10, -1, 0, 0, 0, 0, 0, 0x800768C8u, 0x80076880u},
        {"aliases map to themselves", 10, -1, 0, 0, 0, 0, 0x80076880u, 0, 0x80076880u},
        {"any RAM segment", 10, -1, 0, 0, 0, 0x00012340u, 0, 0, 0x00012340u},
        {"uncached RAM", 10, -1, 0, 0, 0, 0, 0xA0012340u, 0, 0xA0012340u},
        {"BIOS ROM", 10, -1, 0, 0, 0, 0xBFC01234u, 0, 0, 0xBFC01234u},
        {"session at tick 0: the first BIOS candidate", 0, -1, 0, 0, 0, 0xBFC01234u, 0x80012340u, 0x80012340u,
         0xBFC01234u},
        {"boot mode never takes game code", 0, -1, 0x80012340u, 0x80013000u, 0, 0, 0x80012340u, 0x80012340u, 0},
        {"boot mode skips the exception vector", 0, -1, 0xBFC00180u, 0xBFC00002u, 0, 0xBFC00184u, 0, 0, 0xBFC00184u},
        {"boot mode keeps a BIOS pc as it is", 0, -1, 0, 0, 0, 0, 0xBFC06000u, 0, 0xBFC06000u},
        {"a request for tick 0 is boot mode", 10, 0, 0, 0x80012340u, 0, 0xBFC04000u, 0, 0x80012340u, 0xBFC04000u},
        {"a request for another tick is not", 10, 10, 0, 0x80012340u, 0, 0xBFC04000u, 0, 0, 0x80012340u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session->current_frame = c.sim;
        g_pending_save_valid = c.request_tick >= 0;
        // Without a request the tick is left at 0 while the valid flag is clear. The rows at
        // session tick 10 so also show that the tick of an invalid request does not switch on boot
        // mode.
        g_pending_save_tick = c.request_tick >= 0 ? uint32_t(c.request_tick) : 0;
        s_last_interrupt_check_pc = c.check;
        g_last_good_bb_pc = c.good;
        s_compiled_interrupt_resume_pc = c.irq;
        CPUState probe{};
        probe.gpr[31] = c.ra;
        probe.pc = c.pc;
        EXPECT_EQ(pick_snap_resume_pc(&probe, c.hint), c.want);
    }
    // Without a bound session every pick is boot mode.
    psx_netplay_rb_unbind();
    g_pending_save_valid = 0;
    s_last_interrupt_check_pc = g_last_good_bb_pc = s_compiled_interrupt_resume_pc = 0;
    // With no CPU and the stored candidates cleared, the hint is the one source left. Game code is
    // refused in boot mode and gives 0, while the BIOS address passes.
    EXPECT_EQ(pick_snap_resume_pc(nullptr, 0x80012340u), 0u);
    EXPECT_EQ(pick_snap_resume_pc(nullptr, 0xBFC00400u), 0xBFC00400u);
}

// Tick 0 is boot mode, so both the hint and the CPU's pc, which are game code here, are passed
// over for the return address.
TEST_F(RollbackSnapTest, a_tick_zero_snapshot_of_game_code_is_saved_at_the_bios_return_address)
{
    session->current_frame = 0;
    vary(3);
    g_mini_cpu.gpr[31] = 0xBFC00D00u; // the BIOS exception return
    request_snapshot();
    EXPECT_EQ(safe_point(kResumePc), 0);
    ASSERT_TRUE(rbe_snap_ring_has(&ring, 0));
    EXPECT_EQ(image_pc(ring_image(0)), 0xBFC00D00u);
    // The last good pc is the address that was saved, not the hint given to the safe point.
    EXPECT_EQ(g_last_good_bb_pc, 0xBFC00D00u);
}

// The pc inside an image is checked again when it is loaded. At tick 0 a game pc gives way to the
// image's return address if that lies in the BIOS, and otherwise to the reset vector 0xBFC00000;
// at later ticks the aliases are rewritten.
TEST_F(RollbackSnapTest, a_loaded_snapshot_resumes_at_a_dispatchable_pc_and_tick_zero_in_the_bios)
{
    struct Case {
        uint32_t tick, snap_pc, snap_ra, want;
        const char* line; // expected on standard error, or empty
    };
    const Case cases[] = {
        {0, 0x80012340u, 0xBFC01234u, 0xBFC01234u, "corvalith: rb snap tick=0 rejected game pc=0x80012340 -> 0xbfc01234"},
        {0, 0x80012340u, 0x80012000u, 0xBFC00000u, "corvalith: rb snap tick=0 rejected game pc=0x80012340 -> 0xbfc00000"},
        {0, 0xBFC02000u, 0, 0xBFC02000u, ""},
        {9, 0x8006CD54u, 0, 0x8006CDA0u, "corvalith: rb snap pc rewrite tick=9 snap=0x8006cd54 -> 0x8006cda0"},
        {9, 0x800768C8u, 0, 0x80076880u, "corvalith: rb snap pc rewrite tick=9 snap=0x800768c8 -> 0x80076880"},
        {9, 0x80012340u, 0, 0x80012340u, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snap_pc);
        // A load leaves its resume pc in g_last_good_bb_pc. Clearing the stored candidates keeps
        // one case's answer from serving the next.
        s_last_interrupt_check_pc = s_compiled_interrupt_resume_pc = g_last_good_bb_pc = 0;
        session->current_frame = 20;
        // The seed is tick + 1 so that tick 0 also gets a nonzero one. For tick 9 the image holds
        // gpr[5] = 15, while the machine made by vary(99) holds 104, so the later check tells them
        // apart.
        vary(c.tick + 1);
        // This has to follow vary(), which clears the register, and come before snapshot(), which
        // puts it in the image.
        g_mini_cpu.gpr[31] = c.snap_ra;
        snapshot(c.tick, c.snap_pc);
        vary(99);
        queue_realign(c.tick);
        testing::internal::CaptureStderr();
        // A realign loads and resumes within one safe point, so the result is 1 and the jump's
        // target is already set.
        EXPECT_EQ(safe_point(), 1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_sched_escape.pc, c.want);
        EXPECT_EQ(g_mini_cpu.pc, c.want);
        EXPECT_EQ(g_last_good_bb_pc, c.want);
        EXPECT_EQ(g_mini_cpu.gpr[5], c.tick + 1 + 5) << "the snapshot's machine";
        if (c.line[0]) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        char applied[96];
        // This line is expected in each case, with the pc after any rewrite. The line above it in
        // the log appears only where the image's own pc was replaced.
        std::snprintf(applied, sizeof applied, "corvalith: rb realign applied tick=%u pc=0x%08x", c.tick, c.want);
        EXPECT_NE(log.find(applied), std::string::npos) << log;
        EXPECT_EQ(g_pending_resume_valid, 0);
    }
}

// Loading the image is only part of the work. Counters and buffers outside it still describe the
// abandoned machine, so the test dirties them first and expects each to be reset.
TEST_F(RollbackSnapTest, a_pending_load_applies_the_whole_resync_and_resumes_through_the_run_loop)
{
    vary(7);
    snapshot(7);
    const Bytes image = ring_image(7);
    vary(8);
    // These cycles were counted by a block that will not finish after the long jump. They have to
    // be zeroed, not added to the loaded machine's clock.
    int32_t block_cycles = 33;
    // The pointer refers to a local of the running code, so it must be null after the load: the
    // jump leaves that stack frame behind, and a later write through it would hit unrelated
    // memory.
    g_psx_cyc_local_acc = reinterpret_cast<uint32_t*>(&block_cycles);
    g_psx_cyc_batch = 5;
    g_psx_cyc_bb_defer = 1;
    // The generation is moved on by one, 41 to 42, and not set back to 0, so it differs from the
    // value in force before the load.
    s_lazy_loader_gen = 41;
    s_nchecked = 3;
    cd_ring[0] = 77;
    cd_frame_count = 9;
    s_present_pending = true;
    s_flushing_present = true;
    session->current_frame = 8;
    queue_realign(7);
    g_stub.calls.clear();
    // A nonzero start is what gives the later check for 0 a meaning.
    g_sio_apply_n = 9;

    testing::internal::CaptureStderr();
    EXPECT_EQ(safe_point(), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_sched_escape.pc, kResumePc);
    // An empty string means that no difference was found between a fresh image of the machine and
    // the stored one.
    EXPECT_EQ(first_difference(memory_image(), image), "");
    EXPECT_EQ(block_cycles, 0);
    EXPECT_EQ(g_psx_cyc_local_acc, nullptr);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(s_lazy_loader_gen, 42u);
    EXPECT_EQ(s_nchecked, 0u);
    EXPECT_EQ(cd_ring[0], 0);
    EXPECT_EQ(cd_frame_count, 0u);
    EXPECT_FALSE(s_present_pending);
    EXPECT_FALSE(s_flushing_present);
    EXPECT_EQ(g_sio_apply_n, 0u) << "the netplay driver keeps the pad continuous after the load";
    // Both flags are spent by the load. If one stayed set, the next safe point could load the same
    // tick again and undo what ran since.
    EXPECT_EQ(g_pending_load_valid, 0);
    EXPECT_EQ(g_live_realign_pending, 0);
    EXPECT_NE(log.find("corvalith: rb flush_resume pc=0x80012340 depth24=0 mdec_recent=0 media=0 cd_reading=0"),
              std::string::npos)
        << log;
}

// An episode splits the load in two: the image is applied at the first safe point, but the jump is
// held until the phase is Replay. In between the baseline can be compared with the peer's on a
// machine that does not move.
TEST_F(RollbackSnapTest, an_episode_snapshot_stays_frozen_until_the_replay_starts)
{
    vary(12);
    snapshot(12);
    const Bytes image = ring_image(12);
    vary(13);
    // The episode has to be open before enter_awaiting_baseline(), which takes the tick of the
    // pending load from episode.load, 12 here.
    open_episode(kRbPhaseSeal, 12, 20);
    enter_awaiting_baseline();
    EXPECT_EQ(episode.phase, kRbPhaseAwaitingBaseline);
    EXPECT_EQ(g_pending_load_tick, 12u);

    testing::internal::CaptureStderr();
    EXPECT_EQ(safe_point(), 0);
    // The second visit finds the image applied and the resume held. It returns 0 again and leaves
    // the machine equal to the snapshot.
    EXPECT_EQ(safe_point(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("corvalith: rb snap applied tick=12 pc=0x80012340 (resume deferred)"), std::string::npos) << log;
    EXPECT_EQ(first_difference(memory_image(), image), "");
    EXPECT_EQ(g_pending_resume_valid, 1);
    EXPECT_EQ(g_episode_snap_applied, 1);
    EXPECT_EQ(g_episode_load_tick, 12u);
    ASSERT_EQ(g_pin_valid, 1);
    EXPECT_EQ(g_pin_tick, 12u);
    // The load also pins a byte-for-byte copy of its image, so the baseline can outlive the ring
    // entry it came from.
    EXPECT_EQ(Bytes(g_pin_data, g_pin_data + g_pin_size), image);

    // The change of phase alone releases the held resume; no further load is queued for it.
    episode.phase = kRbPhaseReplay;
    EXPECT_EQ(safe_point(), 1);
    EXPECT_EQ(g_sched_escape.pc, kResumePc);
    EXPECT_EQ(g_pending_resume_valid, 0);
}

// A load must be all or nothing. An image may turn out bad after some of its records were read,
// and a machine put together from two ticks would be worse than the unchanged one.
TEST_F(RollbackSnapTest, a_refused_image_leaves_the_machine_as_it_was)
{
    struct Case {
        const char* what;
        bool corrupt;  // a device record deep in the image is cut short
        uint32_t pc;   // the image's resume pc
        bool realign;
        const char* line;
    };
    const Case cases[] = {
        {"corrupt CD-ROM record, episode load", true, kResumePc, false, "corvalith: rb episode ABORT — snap load failed"},
        {"no safe resume pc, episode load", false, 0x80000080u, false,
         "corvalith: rb episode ABORT — loaded snap tick=7 has no safe resume pc (snap=0x80000080)"},
        {"no safe resume pc, realign", false, 0x80000080u, true,
         "corvalith: rb realign FAILED — loaded snap tick=7 has no safe resume pc (snap=0x80000080)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bind(0);
        // Cleared so that no pc left by an earlier case can stand in for the unusable one in the
        // image.
        s_last_interrupt_check_pc = s_compiled_interrupt_resume_pc = g_last_good_bb_pc = 0;
        session->current_frame = 9;
        vary(7);
        snapshot(7, c.pc);
        if (c.corrupt) {
            Image img = split(ring_image(7));
            // Cutting the CD-ROM payload to 10 bytes makes that record too short, while the
            // records before it stay readable. A loader that applied records as it went would
            // already have changed the machine by then.
            find(img, kSectionCdrom)->payload.resize(10);
            const Bytes bad = join(img);
            void* copy = std::malloc(bad.size());
            std::memcpy(copy, bad.data(), bad.size());
            // Storing under tick 7 replaces the good entry, so the ring still counts one. The
            // image goes in as its own heap block, which the test neither frees nor uses
            // afterwards.
            ASSERT_EQ(rbe_snap_ring_store(&ring, 7, copy, bad.size()), 1);
        }
        vary(8);
        // Taken after vary(8), so it describes the live machine and not the one in the image.
        const Fingerprint before = fingerprint();
        if (c.realign) {
            queue_realign(7);
        } else {
            open_episode(kRbPhaseSeal, 7, 9);
            enter_awaiting_baseline();
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(safe_point(), 0);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(fingerprint() == before);
        // has=1 shows that the tick was found and its content refused, which is a different
        // failure from a tick missing in the ring.
        EXPECT_NE(log.find("corvalith: rb snap load FAILED tick=7 (pin=0 has=1 count=1 newest=7)"), std::string::npos)
            << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(episode.phase, kRbPhaseLive);
        EXPECT_EQ(g_pending_resume_valid, 0);
        EXPECT_EQ(g_live_realign_pending, 0);
        // The failed load is not kept pending, or each later safe point would fail on the same
        // image again.
        EXPECT_EQ(g_pending_load_valid, 0);
    }
}

// The snapshot of tick 20 has another core digest than the audit recorded for that tick, so a
// replay from it would start from a wrong state. The engine drops it and goes back to the
// episode's load tick, or aborts if there is none.
TEST_F(RollbackSnapTest, a_poisoned_tip_extension_snapshot_falls_back_to_the_episodes_load_tick)
{
    for (const bool with_fallback : {true, false}) {
        SCOPED_TRACE(with_fallback);
        bind(0);
        vary(10);
        snapshot(10);
        const Bytes image10 = ring_image(10);
        vary(20);
        snapshot(20);
        vary(30);
        open_episode(kRbPhaseReplay, 10, 30);
        // Zero stands for no load tick. The second case therefore aborts although the ring still
        // holds a snapshot of tick 10.
        g_episode_load_tick = with_fallback ? 10 : 0;
        g_tip_extend_rereplay = 1;
        // The authoritative range reaches past tick 20 at first. Once 20 proves wrong it is cut to
        // the tick before, 19.
        g_auth_snap_through = 25;
        g_pending_load_tick = 20;
        g_pending_load_valid = 1;
        s_resim_audit_valid = 1;
        // The audit is compared only for its own tick, so it has to name the tick that is about to
        // be loaded.
        s_resim_audit_sim = 20;
        s_resim_audit_core = 0x5EED5EEDu; // what the live run had at tick 20
        session->current_frame = 26;

        testing::internal::CaptureStderr();
        const int resumes = safe_point();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("corvalith: rb SNAP-STALE tick=20 "), std::string::npos) << log;
        EXPECT_NE(log.find("fin_core=5eed5eed pc=0x80012340 snap_pc=0x80012340 src=ring"), std::string::npos) << log;
        EXPECT_FALSE(rbe_snap_ring_has(&ring, 20)) << "the poisoned snapshot is dropped";
        EXPECT_EQ(g_auth_snap_through, 19u);
        EXPECT_EQ(g_tip_extend_rereplay, 0);
        if (with_fallback) {
            EXPECT_NE(log.find(" — drop poison; fallback load=10\n"), std::string::npos) << log;
            EXPECT_NE(log.find("corvalith: rb tip-extend snap applied tick=10 pc=0x80012340 (episode pin kept load=10)"),
                      std::string::npos)
                << log;
            EXPECT_EQ(first_difference(memory_image(), image10), "");
            EXPECT_EQ(resumes, 1);
            EXPECT_EQ(session->current_frame, 11u) << "the re-replay starts after the load tick";
            // After the fallback the primed tick, the confirmed tick and the session agree: state
            // 10 is loaded, input is confirmed through 10 and tick 11 is simulated next.
            EXPECT_EQ(g_tip_extend_prime_tick, 10u);
            EXPECT_EQ(hc.confirmed_through, 10u);
            EXPECT_EQ(hc.active, 1);
            EXPECT_EQ(episode.phase, kRbPhaseReplay);
        } else {
            EXPECT_NE(log.find(" — drop poison; no fallback (abort)\n"), std::string::npos) << log;
            EXPECT_NE(log.find("corvalith: rb episode ABORT — tip-extend SNAP-STALE: no safe fallback"),
                      std::string::npos)
                << log;
            EXPECT_EQ(resumes, 0);
            EXPECT_EQ(episode.phase, kRbPhaseLive);
        }
        // The first case leaves an episode in Replay and a filled ring, which must not reach the
        // second.
        clear_ring();
        rollback_reset();
    }
}

// When the new episode starts at the tick the last one agreed on, the state is restored from the
// pin. The second case starts without a pin and takes tick 40 from the ring, with the same
// outcome.
TEST_F(RollbackSnapTest, an_ownership_chain_continues_from_its_pinned_tip_without_the_ring)
{
    for (const bool pinned : {true, false}) {
        SCOPED_TRACE(pinned ? "pin" : "ring");
        bind(0);
        vary(40);
        snapshot(40);
        const Bytes image = ring_image(40);
        if (pinned) {
            pin_baseline_from_ring(40);
            clear_ring();
            hold(8); // the ring no longer holds the chain's tip
        }
        // The machine has to differ from tick 40, or the comparison below would pass without any
        // restore.
        vary(41);
        open_episode(kRbPhaseSeal, 40, 44);
        g_agreed_valid = 1;
        // The agreed span is the single tick 40, which is also the episode's load tick. That match
        // is what the continued chain rests on.
        g_agreed_span_lo = g_agreed_through = 40;
        g_ownership_skip_snap = 1;
        s_resim_audit_valid = 1;
        session->current_frame = 45;
        enter_awaiting_baseline();

        testing::internal::CaptureStderr();
        EXPECT_EQ(safe_point(), 0) << "frozen until the replay";
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("corvalith: rb ownership continue skip-snap load=40 pc=0x80012340 (pin restore; sim=41; "
                           "resume deferred)"),
                  std::string::npos)
            << log;
        EXPECT_EQ(first_difference(memory_image(), image), "");
        // The session stood at 45 and is set back to 41, the first tick to simulate after state
        // 40.
        EXPECT_EQ(session->current_frame, 41u);
        EXPECT_EQ(g_ownership_skip_snap, 0);
        EXPECT_EQ(g_pending_load_valid, 0);
        // The audit described the run before the restore, so it is no longer valid for what the
        // replay produces.
        EXPECT_EQ(s_resim_audit_valid, 0);
        EXPECT_EQ(g_pending_resume_valid, 1);
        EXPECT_EQ(g_pending_resume_pc, kResumePc);
        EXPECT_EQ(g_episode_snap_applied, 1);
        EXPECT_EQ(g_episode_load_tick, 40u);
        ASSERT_EQ(g_pin_valid, 1);
        EXPECT_EQ(g_pin_tick, 40u);
        EXPECT_EQ(Bytes(g_pin_data, g_pin_data + g_pin_size), image);
        clear_ring();
        rollback_reset();
    }
}

// A number is read from the front of the text, so "8x" gives 8 and " 3" gives 3. Values out of
// range fall back to the default and are not clamped: a dense window of 24 is kept, while 25
// becomes 8.
TEST_F(RollbackSnapTest, interval_switches_are_read_once_with_their_ranges)
{
    struct Case {
        const char* interval;  // PSX_NET_SNAP_INTERVAL, null = unset
        const char* dense;     // PSX_NET_SNAP_DENSE
        const char* fmv;       // PSX_NET_FMV_SNAP_INTERVAL
        const char* media_kf;  // PSX_NET_FMV_MEDIA_KF
        uint32_t want_interval, want_dense, want_fmv;
    };
    // The movie interval has two fallbacks. Unset or empty text gives 2, or 4 when the media
    // switch is "0"; text that is present but unusable, such as "17" or "x", gives 4.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 16, 8, 2},
        {"0", "0", nullptr, "0", 16, 0, 4},
        {"40", "25", "17", nullptr, 16, 8, 4},
        {"32", "24", "16", nullptr, 32, 24, 16},
        {"1", "abc", "", "1", 1, 8, 2},
        {"8x", " 3", "x", nullptr, 8, 3, 4},
        {"-5", "-1", "3", "0", 16, 8, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.interval ? c.interval : "-") + "/" + (c.dense ? c.dense : "-") + "/" +
                     (c.fmv ? c.fmv : "-") + "/" + (c.media_kf ? c.media_kf : "-"));
        // The reset also forgets the values read before. Without it every row would see those of
        // the first.
        rollback_reset();
        const std::pair<const char*, const char*> vars[] = {{"PSX_NET_SNAP_INTERVAL", c.interval},
                                                            {"PSX_NET_SNAP_DENSE", c.dense},
                                                            {"PSX_NET_FMV_SNAP_INTERVAL", c.fmv},
                                                            {"PSX_NET_FMV_MEDIA_KF", c.media_kf}};
        // A null value removes the variable while an empty string sets it to empty, so the two
        // have to be handled apart.
        for (const auto& [name, value] : vars) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        EXPECT_EQ(snap_interval(), c.want_interval);
        EXPECT_EQ(tip_dense_window(), c.want_dense);
        EXPECT_EQ(fmv_media_snap_interval(), c.want_fmv);
        // Read once: a later change of the environment is not seen.
        setenv("PSX_NET_SNAP_INTERVAL", "4", 1);
        setenv("PSX_NET_SNAP_DENSE", "4", 1);
        setenv("PSX_NET_FMV_SNAP_INTERVAL", "4", 1);
        EXPECT_EQ(snap_interval(), c.want_interval);
        EXPECT_EQ(tip_dense_window(), c.want_dense);
        EXPECT_EQ(fmv_media_snap_interval(), c.want_fmv);
    }
}

// An abort has to read the epoch and the wire fields before it clears the episode, since the
// messages carry the old epoch 0x31 while the episode ends with 0.
TEST_F(RollbackSnapTest, an_abort_tells_the_peer_three_times_and_returns_the_episode_to_live)
{
    net_test::Mailbox mail;
    route_to(mail);

    // A copy of the idle episode, to show that an abort with nothing open logs its reason and
    // changes nothing else.
    const ONetRbEpisode idle = episode;
    testing::internal::CaptureStderr();
    abort_episode("nothing open");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvalith: rb episode ABORT — nothing open\n");
    EXPECT_TRUE(mail.sent.empty());
    EXPECT_EQ(std::memcmp(&idle, &episode, sizeof episode), 0);

    confirm_rows(40, 48);
    const RbBeginRecord begin{0x31, 42, 40, 48, 1, 1, 0, 0, 0};
    // It starts below the target of 48, so the abort has to raise it. Ticks up to the target then
    // count as dealt with.
    episode.resolved_through = 12;
    onet_rb_begin_episode(&episode, &begin);
    onet_rb_seal_inputs(&episode, 40, 48);
    episode.phase = kRbPhaseReplay;
    // The abort message has no fields of its own for these two values: the class travels in
    // rb_mismatch and the realign tick in rb_load. After sending they return to 1 and 0, so the
    // next abort does not repeat them.
    g_abort_wire_class = 2;
    g_abort_wire_realign_tick = 33;
    g_pending_resume_valid = 1;
    g_pending_load_valid = 1;
    g_tip_hold_until = 60;
    g_local_baseline_sent = 1;
    testing::internal::CaptureStderr();
    abort_episode(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvalith: rb episode ABORT — ?\n");
    const std::vector<ONetMsg> frames = mail.sent_of(ONET_RB_SYNC);
    // The same message goes out three times, so losing one or two of them does not hide the abort
    // from the peer.
    ASSERT_EQ(frames.size(), 3u);
    for (const ONetMsg& m : frames) {
        EXPECT_EQ(m.rb_kind, kRbSyncAbort);
        EXPECT_EQ(m.rb_epoch, 0x31u);
        EXPECT_EQ(m.rb_mismatch, 2u) << "the wire class";
        EXPECT_EQ(m.rb_load, 33u) << "the realign tick";
        EXPECT_EQ(m.rb_target, 0u);
        EXPECT_EQ(m.rb_initiator, 0);
        EXPECT_EQ(m.rb_flags, 0);
    }
    EXPECT_EQ(g_abort_wire_class, 1u);
    EXPECT_EQ(g_abort_wire_realign_tick, 0u);
    EXPECT_EQ(episode.phase, kRbPhaseLive);
    EXPECT_EQ(episode.epoch, 0u);
    EXPECT_EQ(episode.edge_slot, -1);
    EXPECT_EQ(episode.sealed, 0);
    EXPECT_EQ(episode.sealed_count, 0u);
    EXPECT_EQ(episode.sealed_mask[1], 0u);
    EXPECT_EQ(episode.resolved_through, 48u) << "raised to the target";
    // The two pending flags differ on purpose. A resume belongs to a state already in the machine
    // and is still needed, while a load not yet applied belonged to the episode and is dropped.
    EXPECT_EQ(g_pending_resume_valid, 1) << "a loaded state keeps its resume";
    EXPECT_EQ(g_pending_load_valid, 0);
    EXPECT_EQ(g_tip_hold_until, 0u);
    EXPECT_EQ(g_local_baseline_sent, 0);
    EXPECT_EQ(g_cushion_rebuild, 1);

    // An abort the peer started is not echoed back.
    mail.sent.clear();
    episode.phase = kRbPhaseSeal;
    // Answering a peer's abort with another would have the two sides aborting at each other, so
    // this flag keeps the local abort silent.
    g_abort_from_peer = 1;
    abort_episode("peer");
    EXPECT_TRUE(mail.sent.empty());
}

// The live machine becomes the truth for tick 10. The ring's entry for 10 is replaced by the same
// image and the one for 15 goes, since it was made from the older state; the one for 5 comes
// before the pin and stays.
TEST_F(RollbackSnapTest, pinning_the_cpu_refreshes_the_ring_and_drops_newer_snapshots)
{
    hold(5);
    hold(10);
    hold(15);
    vary(10);
    session->current_frame = 12;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pin_baseline_from_cpu(10), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(g_pin_valid, 1);
    EXPECT_EQ(g_pin_tick, 10u);
    EXPECT_EQ(image_pc(Bytes(g_pin_data, g_pin_data + g_pin_size)), kResumePc);
    // The pin and the ring's entry are compared byte for byte, as a later load may use either one.
    EXPECT_EQ(first_difference(ring_image(10), Bytes(g_pin_data, g_pin_data + g_pin_size)), "");
    EXPECT_TRUE(rbe_snap_ring_has(&ring, 5));
    EXPECT_FALSE(rbe_snap_ring_has(&ring, 15));
    EXPECT_EQ(g_auth_snap_through, 10u);
    EXPECT_NE(log.find("(ring refresh; dropped_after=1)"), std::string::npos) << log;
    // The core digest logged is the pinned machine's, as a digest after the save takes it.
    CPUState pinned = *rb_cpu();
    // The digest is taken with the pc the image was saved with, so that it describes the same
    // machine as the pin.
    pinned.pc = kResumePc;
    CoreDigestParts after;
    netplay_core_digest_parts(&pinned, &after);
    char core[16];
    std::snprintf(core, sizeof core, "core=%08x", after.core);
    EXPECT_NE(log.find(core), std::string::npos) << core << " in " << log;

    // A pin from the ring copies the entry.
    snapshot(5);
    pin_baseline_from_ring(5);
    EXPECT_EQ(g_pin_tick, 5u);
    EXPECT_EQ(Bytes(g_pin_data, g_pin_data + g_pin_size), ring_image(5));
    pin_baseline_from_ring(77); // nothing there: the pin stays
    EXPECT_EQ(g_pin_tick, 5u);
}

// The table keeps one hash for each tick. Saving a tick again must replace its hash, or it would
// describe an image that the ring no longer holds.
TEST_F(RollbackSnapTest, snapshots_during_movie_playback_are_hashed_once_per_tick)
{
    display_depth = 1; // a 24-bit display: a movie plays
    for (const uint32_t tick : {3u, 3u, 4u}) {
        session->current_frame = tick;
        // Adding the ring's count makes the two saves of tick 3 differ: the seed is 21 with the
        // ring empty and 22 with one entry. A hash left over from the first save would then be
        // noticed.
        vary(tick * 7 + ring.count);
        request_snapshot();
        EXPECT_EQ(safe_point(), 0);
    }
    ASSERT_EQ(g_media_crc_n, 2u);
    const Bytes three = ring_image(3), four = ring_image(4);
    EXPECT_EQ(g_media_crc[0].tick, 3u);
    EXPECT_EQ(g_media_crc[0].size, three.size());
    EXPECT_EQ(g_media_crc[0].hash, onet_fnv1a(three.data(), three.size())) << "the second save of tick 3 updated it";
    EXPECT_EQ(g_media_crc[1].tick, 4u);
    EXPECT_EQ(g_media_crc[1].hash, onet_fnv1a(four.data(), four.size()));

    display_depth = 0;
    session->current_frame = 5;
    request_snapshot();
    EXPECT_EQ(safe_point(), 0);
    EXPECT_EQ(g_media_crc_n, 2u) << "no movie, no hash";
}

} // namespace
} // namespace rollback_test
