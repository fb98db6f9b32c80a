// The rollback engine at an episode's tip, over the stand-in host: entering
// the hold with its advertisements, corrections the hold refuses or cannot
// take in, two corrections coalesced into one re-replay, the peer's commit,
// the raise of a target in Verify without a load, the keep-live shortcut and
// the hold-off after a commit on an injected clock.
#include <gtest/gtest.h>

#include "state/netplay/netplay_internal.h"
#include "tests/net/net_fixtures.h"
#include "tests/state/rollback/rollback_host.h"

namespace rollback_test {
namespace {

// The tests follow an episode from Verify into the hold at its tip and out again by a re-replay, a
// commit or a finalize. open_verify() builds the episode and what its POST carries, and
// enter_tip_hold() makes the tip agreed and advertises it. Then psx_netplay_rb_tip_extend() either
// takes a correction in, refuses it or ends the hold. The engine's state is global and the frames
// it sends gather in one mailbox, so tables of cases reset the engine for each row and clear the
// mailbox where only later frames count.
constexpr uint32_t kFrames = 6; // tip_hold_frames

// Adds to the base fixture a mailbox for outgoing frames and the rewind that the netplay side
// keeps. That rewind is separate state, so it is cleared explicitly both before and after each
// test.
class RollbackTipTest : public RollbackTest {
protected:
    net_test::Mailbox mail;

    void SetUp() override
    {
        // The base setup runs first, so that the route and the hold length are set on an engine
        // that is already prepared.
        RollbackTest::SetUp();
        route_to(mail);
        episode.tip_hold_frames = kFrames;
        clear_deferred_rewind();
    }

    void TearDown() override
    {
        clear_deferred_rewind();
        RollbackTest::TearDown();
    }

    // The wire's rewind held for later, which a hold's commit may arm.
    static void clear_deferred_rewind()
    {
        state_netplay::s_deferred_rw_valid = 0;
        state_netplay::s_deferred_rw_tick = 0;
        // Slot numbers start at 0, so -1 stands for none.
        state_netplay::s_deferred_rw_slot = -1;
        state_netplay::s_deferred_rw_logged = 0;
    }

    // An episode of this peer (epoch 8) replayed from load to tip, in Verify
    // with its POST sent.
    void open_verify(uint32_t load, uint32_t tip, uint32_t sim)
    {
        for (uint32_t t = load; t <= tip; ++t) {
            // Only missing rows are filled, so input that a test has set before, such as a change
            // at tick 112, is kept. The range includes both ends, because the seal below covers
            // load through tip.
            if (!contract.rows[0][t % kRbWindowTicks].valid) set_row(0, t, 0xFFFF);
            if (!contract.rows[1][t % kRbWindowTicks].valid) set_row(1, t, 0xFFFF);
        }
        // The mismatch is placed one tick after the load: with load 100 it is 101, the value a
        // later BEGIN for the same episode repeats.
        const RbBeginRecord begin{8, load + 1, load, tip, 1, 1, 0, 0, 0};
        onet_rb_begin_episode(&episode, &begin);
        onet_rb_seal_inputs(&episode, load, tip);
        // Set last, after the steps that open and seal the episode, to skip the replay and stand
        // directly in Verify.
        episode.phase = kRbPhaseVerify;
        g_episode_load_tick = load;
        g_local_post_sent = 1;
        g_post_target = tip;
        g_post_digest = 0xD16E57u;
        g_post_av = 0xA7u;
        session->current_frame = sim;
        g_mini_cpu.pc = kResumePc;
    }

    void open_tip_hold(uint32_t load, uint32_t tip, uint32_t sim)
    {
        open_verify(load, tip, sim);
        enter_tip_hold(tip);
        // A fatal assertion in a helper returns from the helper alone; the calling test goes on.
        ASSERT_EQ(episode.phase, kRbPhaseTipHold);
    }

    // Begin, commit and abort share one message type, so they are told apart by their kind.
    std::vector<ONetMsg> syncs(uint8_t kind) const
    {
        std::vector<ONetMsg> out;
        for (const ONetMsg& m : mail.sent_of(ONET_RB_SYNC))
            if (m.rb_kind == kind) out.push_back(m);
        return out;
    }
};

TEST_F(RollbackTipTest, entering_the_hold_makes_the_tip_agreed_and_tells_the_peer_eight_times)
{
    hold(100);
    open_verify(100, 110, 112);
    g_verify_wait_ms = uint64_t(g_fake_ms) - 180; // the POST went out 180 ms ago
    testing::internal::CaptureStderr();
    enter_tip_hold(110);
    const std::string log = testing::internal::GetCapturedStderr();
    // The hold lasts 6 ticks from the live tick 112 and so ends at 118. Counted from the tip it
    // would end at 116.
    EXPECT_NE(log.find("corvalith: rb tip-hold through=110 until=118 invent_slack=0"), std::string::npos) << log;
    EXPECT_EQ(episode.phase, kRbPhaseTipHold);
    EXPECT_EQ(g_agreed_valid, 1);
    EXPECT_EQ(g_agreed_through, 110u);
    // The agreed span starts at the load tick, so it covers the whole episode and not the tip
    // alone.
    EXPECT_EQ(g_agreed_span_lo, 100u);
    EXPECT_EQ(hc.confirmed_through, 110u);
    EXPECT_EQ(g_tip_hold_until, 112 + kFrames) << "from the live tick, which is past the tip";
    EXPECT_EQ(g_rb_rtt_ms, 180u) << "the first round trip seeds the estimate";
    EXPECT_EQ(g_local_post_sent, 0);
    ASSERT_EQ(g_pin_valid, 1);
    EXPECT_EQ(g_pin_tick, 110u);

    const std::vector<ONetMsg> posts = mail.sent_of(ONET_RB_POST);
    const std::vector<ONetMsg> resolved = mail.sent_of(ONET_RB_RESOLVED);
    ASSERT_EQ(posts.size(), 8u);
    // The POST and the RESOLVED for the tip are each sent eight times. The POST repeats the
    // digests of the one sent in Verify.
    ASSERT_EQ(resolved.size(), 8u);
    EXPECT_EQ(posts[0].rb_target, 110u);
    EXPECT_EQ(posts[0].rb_digest, 0xD16E57u);
    EXPECT_EQ(posts[0].post_av, 0xA7u);
    EXPECT_EQ(resolved[7].resolved_tick, 110u);
    EXPECT_EQ(g_local_advertised_through, 110u);
}

TEST_F(RollbackTipTest, a_correction_the_hold_cannot_take_in_is_refused_or_ends_the_hold)
{
    struct Case {
        const char* what;
        uint32_t mismatch;
        int32_t slot;
        bool pending_rereplay;
        int want;
        int32_t want_phase;
        const char* line;
    };
    // The return value is 0 in each row because the correction is not taken in, so the phase tells
    // the outcomes apart. From load 100 to 170 there are 71 rows, more than the 64 that can be
    // sealed; the hold then commits, unless a re-replay is waiting and has to run first.
    const Case cases[] = {
        {"below the load tick", 99, 1, false, 0, kRbPhaseTipHold, nullptr},
        {"for a second slot", 111, 2, false, 0, kRbPhaseTipHold, nullptr},
        {"past 64 rows: the hold commits", 170, 1, false, 0, kRbPhaseLive,
         "corvalith: rb tip-extend SPAN CAP epoch=8 110→170 (seal span would exceed 64) — tip-hold commit"},
        {"past 64 rows with a re-replay waiting: it starts instead", 170, 1, true, 0, kRbPhaseReplay,
         "corvalith: rb tip-hold deferred rereplay flush from=110"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rollback_reset();
        bind(0);
        episode.tip_hold_frames = kFrames;
        hold(100);
        open_tip_hold(100, 110, 112);
        if (c.pending_rereplay) {
            g_tip_hold_rereplay_pending = 1;
            g_tip_hold_rereplay_from = 110;
        }
        // Entering the hold has already sent its advertisements. They are removed so that the
        // checks see only what the correction causes.
        mail.sent.clear();
        testing::internal::CaptureStderr();
        EXPECT_EQ(psx_netplay_rb_tip_extend(c.mismatch, c.slot), c.want);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(episode.phase, c.want_phase) << log;
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        if (c.want_phase == kRbPhaseTipHold) {
            // A refused correction leaves the target alone and sends nothing, so the peer does not
            // learn of it from this side.
            EXPECT_EQ(episode.target, 110u);
            EXPECT_TRUE(mail.sent.empty());
        }
        if (c.want_phase == kRbPhaseLive) {
            EXPECT_EQ(g_agreed_through, 110u);
            EXPECT_EQ(syncs(kRbSyncCommit).size(), 3u);
            // The commit stamps the clock, which starts the hold-off during which a new correction
            // has to wait.
            EXPECT_EQ(g_post_tip_hold_holdoff_t0_ms, uint64_t(g_fake_ms));
        }
    }
}

// A correction in the hold extends the target and the deadline but loads nothing yet. Here the
// target goes from 110 to 114 and then 116, and the deadline to 120 and then 122, while the
// earliest mismatch is kept for one re-replay.
TEST_F(RollbackTipTest, two_corrections_in_one_hold_give_one_rereplay_from_the_earlier_mismatch)
{
    // The peer's input stays put through the tip and changes at 112.
    for (uint32_t t = 100; t <= 116; ++t) {
        set_row(0, t, 0xFFFF);
        set_row(1, t, t >= 112 ? 0xFFEF : 0xFFFF);
    }
    hold(100);
    open_tip_hold(100, 110, 113);
    testing::internal::CaptureStderr();
    session->current_frame = 114;
    // The first correction names 114 although the input already changes at 112. The second one
    // then moves the mismatch back, which a plain overwrite with the newest tick could not be told
    // from without the first.
    ASSERT_EQ(psx_netplay_rb_tip_extend(114, 1), 1);
    EXPECT_EQ(episode.target, 114u);
    EXPECT_EQ(g_tip_hold_coalesce_n, 1u);
    EXPECT_EQ(g_tip_hold_until, 114 + kFrames);
    session->current_frame = 116;
    ASSERT_EQ(psx_netplay_rb_tip_extend(112, 1), 1);
    EXPECT_EQ(episode.target, 116u);
    EXPECT_EQ(g_tip_hold_coalesce_n, 2u);
    EXPECT_EQ(g_tip_hold_until, 116 + kFrames);
    EXPECT_EQ(episode.phase, kRbPhaseTipHold) << "deferred to the end of the hold";
    EXPECT_EQ(g_tip_hold_rereplay_pending, 1);
    EXPECT_EQ(g_tip_hold_rereplay_from, 110u);
    EXPECT_EQ(g_tip_hold_rereplay_mismatch, 112u);
    // No load may be queued while the hold lasts, or the next safe point would rewind the machine
    // before the later corrections are in.
    EXPECT_EQ(g_pending_load_valid, 0);

    mail.sent.clear();
    ASSERT_EQ(flush_tip_hold_deferred_rereplay(), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_containing(log, "rereplay DEFER"), 2) << log;
    EXPECT_NE(log.find("corvalith: rb tip-hold deferred rereplay flush from=110 first_bad=112 tip=116 coalesce_n=2 "
                       "parked=0 prefer_plus=112"),
              std::string::npos)
        << log;
    const std::vector<ONetMsg> begins = syncs(kRbSyncBegin);
    ASSERT_EQ(begins.size(), 1u) << "one re-replay";
    // The BEGIN carries the earlier mismatch and the last target, so the peer re-replays over the
    // same ticks.
    EXPECT_EQ(begins[0].rb_mismatch, 112u);
    EXPECT_EQ(begins[0].rb_target, 116u);
    EXPECT_EQ(begins[0].rb_flags, kRbFlagRereplay);
    EXPECT_EQ(episode.phase, kRbPhaseReplay);
    EXPECT_EQ(g_pending_load_valid, 1);
    EXPECT_EQ(g_pending_load_tick, 110u) << "the newest snapshot below the mismatch: the tip's pin";
    EXPECT_EQ(g_tip_extend_rereplay, 1);
    EXPECT_EQ(g_tip_hold_rereplay_pending, 0);
    EXPECT_EQ(g_tip_extend_from_tick, 110u);
}

// A deferred re-replay takes in the inputs confirmed past the tip, but only
// where the episode began: the follower re-replays to the target its BEGIN
// named, or the two would verify different ticks.
TEST_F(RollbackTipTest, only_the_initiator_takes_the_confirmed_frontier_into_a_flush)
{
    struct Case {
        uint8_t follower;
        uint32_t want_target;
        size_t want_begins;
    };
    // Input is confirmed through 130 while the episode's tip is 116. The initiator raises the
    // target to 130 and announces it; the follower stays at 116 and sends no BEGIN.
    const Case cases[] = {{0, 130, 1}, {1, 116, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.follower ? "follower" : "initiator");
        rollback_reset();
        clear_ring();
        bind(0);
        route_to(mail);
        episode.tip_hold_frames = kFrames;
        for (uint32_t t = 100; t <= 130; ++t) {
            set_row(0, t, 0xFFFF);
            set_row(1, t, t >= 112 ? 0xFFEF : 0xFFFF);
        }
        hold(100);
        // The snapshot that the re-replay starts from: it lies before the mismatch at 112.
        hold(110);
        open_tip_hold(100, 116, 132);
        // Set after the episode is opened, because opening it could write the role again.
        episode.follower = c.follower;
        // The waiting re-replay is written directly instead of through two corrections, so the
        // target before the flush is known to be 116.
        g_tip_hold_rereplay_pending = 1;
        g_tip_hold_rereplay_from = 110;
        g_tip_hold_rereplay_mismatch = 112;
        mail.sent.clear();
        testing::internal::CaptureStderr();
        ASSERT_EQ(flush_tip_hold_deferred_rereplay(), 1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(episode.target, c.want_target);
        EXPECT_EQ(episode.phase, kRbPhaseReplay);
        const std::vector<ONetMsg> begins = syncs(kRbSyncBegin);
        ASSERT_EQ(begins.size(), c.want_begins);
        if (!begins.empty()) {
            EXPECT_EQ(begins[0].rb_target, c.want_target);
        }
    }
}

// The peer has left the episode, so the hold must end as well, but only ticks that both sides
// simulated from the same input may become agreed. A commit past the tip is therefore cut to the
// tip: 111 gives 110.
TEST_F(RollbackTipTest, the_peers_commit_ends_the_hold_at_its_tick)
{
    struct Case {
        const char* what;
        uint32_t commit;
        bool extension; // a correction from 110 to 114 is being taken in
        uint32_t want_through;
        uint32_t want_rewind; // the rewind left for the wire to start (0: none)
        const char* line;
    };
    const Case cases[] = {
        {"at the tip", 110, false, 110, 0,
         "corvalith: rb tip-hold peer COMMIT epoch=8 tick=110 — finalize (peer left episode)"},
        {"past the tip", 111, false, 110, 0,
         "corvalith: rb tip-hold peer COMMIT epoch=8 tick=111 — finalize (peer left episode)"},
        // The correction at 114 is already in the input table, so nothing
        // would find it again: the commit leaves its rewind armed.
        {"below a pending extension", 112, true, 112, 114,
         "corvalith: rb tip-extend ABANDON (TipHold) — peer COMMIT epoch=8 tick=112 (extend_from=110 tip=114) — "
         "finalize"},
        // The peer's tick 114 holds the corrected input, this peer's snapshot
        // of 114 the mispredicted one: only the ticks before it commit here
        // (from the pin), and the correction's rewind stays armed.
        {"at the pending extension's correction", 114, true, 110, 114,
         "corvalith: rb tip-extend ABANDON (TipHold) — peer COMMIT epoch=8 tick=114 (extend_from=110 tip=114) — "
         "finalize"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rollback_reset();
        clear_deferred_rewind();
        // Rows of an earlier case would still be marked valid, and open_verify() would keep them.
        contract = RbInputContract{};
        bind(0);
        episode.tip_hold_frames = kFrames;
        hold(100);
        open_tip_hold(100, 110, 110);
        // Gives the ring a snapshot at 112, the tick that the third case commits.
        hold(112);
        if (c.extension) {
            hold(114); // played live on the input the correction replaces
            for (uint32_t t = 111; t <= 114; ++t) confirm_rows(t, t);
            session->current_frame = 114;
            ASSERT_EQ(psx_netplay_rb_tip_extend(114, 1), 1);
            // The start of the extension is the old tip, which is what the commit falls back to
            // when it reaches the correction itself.
            ASSERT_EQ(g_tip_extend_from_tick, 110u);
        }
        // The commit is matched by epoch, and 8 is the one that open_verify() uses.
        g_peer_commit_epoch = 8;
        g_peer_commit_tick = c.commit;
        testing::internal::CaptureStderr();
        EXPECT_EQ(maybe_abandon_tip_extend(), 1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("corvalith: rb episode commit through=" + std::to_string(c.want_through) + " (tip-hold)"),
                  std::string::npos)
            << log;
        EXPECT_EQ(episode.phase, kRbPhaseLive);
        EXPECT_EQ(g_agreed_through, c.want_through);
        EXPECT_EQ(g_last_commit_epoch, 8u);
        EXPECT_EQ(state_netplay::s_deferred_rw_valid, c.want_rewind ? 1 : 0);
        if (c.want_rewind) {
            // The armed rewind names the correction's own tick and slot, not the tick of the
            // commit.
            EXPECT_EQ(state_netplay::s_deferred_rw_tick, c.want_rewind);
            EXPECT_EQ(state_netplay::s_deferred_rw_slot, 1);
        }
    }
}

// In Verify the machine already stands just past the tip, so only the new ticks have to be
// replayed. The target goes from 110 to 115 and ticks 111 to 115 are run, without going back to
// the snapshot of 100.
TEST_F(RollbackTipTest, in_verify_a_correction_past_the_tip_raises_the_target_without_a_snapshot_load)
{
    hold(100);
    confirm_rows(100, 115);
    open_verify(100, 110, 111);
    testing::internal::CaptureStderr();
    ASSERT_EQ(psx_netplay_rb_tip_extend(115, 1), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("corvalith: rb tip-extend Verify→Replay raise-only epoch=8 110→115 first=111 (no snap)"),
              std::string::npos)
        << log;
    EXPECT_EQ(episode.target, 115u);
    EXPECT_EQ(episode.phase, kRbPhaseReplay);
    EXPECT_EQ(g_pending_load_valid, 0);
    // Marked as applied although nothing was loaded, so that the replay does not wait for a
    // snapshot.
    EXPECT_EQ(g_episode_snap_applied, 1);
    EXPECT_EQ(g_tip_extend_from_tick, 110u);
    EXPECT_EQ(session->current_frame, 111u);
    EXPECT_EQ(g_replay_ticks, std::vector<uint32_t>{111}) << "the first new tick is armed at once";
    // The POST sent before covered tip 110. It no longer counts, and a new one is due for 115.
    EXPECT_EQ(g_local_post_sent, 0);
    const std::vector<ONetMsg> begins = syncs(kRbSyncBegin);
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].rb_mismatch, 101u) << "the episode's own mismatch: no re-replay";
    EXPECT_EQ(begins[0].rb_target, 115u);
    EXPECT_EQ(begins[0].rb_flags, 0);

    // The host replays the new ticks and verifies again.
    EXPECT_EQ(drive_replay(), 5u);
    EXPECT_EQ(episode.phase, kRbPhaseVerify);
    EXPECT_EQ(g_post_target, 115u);
}

// The live machine can stand in for a snapshot of tick 105 if it is exactly the state after that
// tick. That takes a matching digest and a session at 106, or one still at 105 with no tick
// waiting to be simulated.
TEST_F(RollbackTipTest, keep_live_needs_the_live_digest_of_that_tick)
{
    struct Case {
        const char* what;
        bool audit_matches;
        uint32_t sim;
        bool needs_advance;
        bool want;
    };
    const Case cases[] = {
        {"equal digests, the session at the next tick", true, 106, true, true},
        {"equal digests, the session at that tick with nothing armed", true, 105, false, true},
        {"equal digests, a tick armed and not simulated", true, 105, true, false},
        {"another digest", false, 106, true, false},
        {"the session past the next tick", true, 107, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rollback_reset();
        contract = RbInputContract{};
        bind(0);
        clear_ring();
        hold(100);
        open_verify(100, 110, c.sim);
        episode.phase = kRbPhaseReplay;
        g_mini_cpu.pc = kResumePc;
        // The audit is built from the machine's own digest, so it matches by construction, and
        // flipping one bit is enough to make it another state.
        CoreDigestParts core;
        netplay_core_digest_parts(cpu, &core);
        s_resim_audit_valid = 1;
        s_resim_audit_sim = 105;
        s_resim_audit_core = c.audit_matches ? core.core : core.core ^ 1u;
        g_needs_advance = c.needs_advance;
        // The load that keeping the live state makes needless. It is cancelled on success and must
        // survive a refusal, since the re-replay then still depends on it.
        g_pending_load_valid = 1;
        g_tip_extend_rereplay = 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(tip_extend_keep_live(105), c.want ? 1 : 0);
        const std::string log = testing::internal::GetCapturedStderr();
        // On success the live machine is also stored as the snapshot of 105, so that tick can be
        // loaded later.
        EXPECT_EQ(rbe_snap_ring_has(&ring, 105), c.want ? 1 : 0);
        EXPECT_EQ(g_pending_load_valid, c.want ? 0 : 1);
        if (c.want) {
            EXPECT_NE(log.find("corvalith: rb tip-extend KEEP-LIVE tick=105"), std::string::npos) << log;
            EXPECT_EQ(g_auth_snap_through, 105u);
            EXPECT_EQ(g_tip_extend_prime_tick, 105u) << "the re-replay goes on from the live machine";
            // The session ends at 106 from either start: the case that stood at 105 is moved on by
            // one.
            EXPECT_EQ(session->current_frame, 106u);
            EXPECT_EQ(episode.phase, kRbPhaseReplay);
        }
    }
}

// The hold-off covers the first 300 ms after the commit and ends at exactly 300. A clock reading
// before the commit still counts as inside it, where an unsigned difference would wrap to a huge
// elapsed time.
TEST_F(RollbackTipTest, the_hold_off_after_a_commit_lasts_300_ms_and_a_clock_step_back)
{
    EXPECT_EQ(post_tip_hold_holdoff_active(), 0) << "no commit yet";
    hold(100);
    open_tip_hold(100, 110, 110);
    finalize_tip_hold();
    ASSERT_EQ(episode.phase, kRbPhaseLive);
    const double committed = g_fake_ms;
    struct Case {
        double at;
        int want;
    };
    // Each time is measured from the commit, not from the previous entry. The last entry follows
    // the one at 5000 ms and still gives 1, so an expired hold-off is judged by the clock again on
    // the next call.
    for (const Case c : {Case{0, 1}, Case{299, 1}, Case{300, 0}, Case{5000, 0}, Case{-1, 1}}) {
        SCOPED_TRACE(c.at);
        g_fake_ms = committed + c.at;
        EXPECT_EQ(post_tip_hold_holdoff_active(), c.want);
    }
}

} // namespace
} // namespace rollback_test
