// The rollback engine's verification and agreement over the stand-in host:
// the confirmed input frontier and the promotion of received inputs, the
// agreed watermark that moves only between episodes and on the interval
// grid, the ownership chain's minimum lead, the classes and cooldowns of an
// abort with their escalation at one fork, and the realign that drops the
// evidence newer than its tick.
#include <gtest/gtest.h>

#include "tests/net/net_fixtures.h"
#include "tests/state/rollback_host.h"

namespace rollback_test {
namespace {

// Each test puts the engine's global state into a chosen position, calls one engine function
// directly and reads the result back from the globals, the messages in the mailbox and, in several
// tests, the captured stderr text. Inputs arrive either as contract rows or as received session
// frames that the engine must promote first. Episodes are not replayed here: open_verify() writes
// the state an episode would have at its tip. The log wording is part of what is checked, so
// changing an engine message breaks tests here.
class RollbackVerifyTest : public RollbackTest {
protected:
    net_test::Mailbox mail;

    void SetUp() override
    {
        RollbackTest::SetUp();
        // An inherited value from the shell would change the chain's minimum lead, so the tests
        // start without it.
        unsetenv("PSX_RB_CHAIN_MIN_AHEAD");
        route_to(mail);
        hc.confirmed_through = kRbNoTick;
    }

    void TearDown() override
    {
        // The ownership test ends on a case that sets the variable, which would otherwise leak
        // into later tests of the same process.
        unsetenv("PSX_RB_CHAIN_MIN_AHEAD");
        RollbackTest::TearDown();
    }

    // A received input frame of a slot (the local ring for this peer's).
    void receive(uint32_t slot, uint32_t tick, uint16_t buttons, uint8_t x = 128, uint8_t y = 128, uint8_t analog = 0)
    {
        // The tick modulo the ring size picks the entry, so a frame overwrites the one received a
        // full ring earlier; the whole tick is kept in f.frame.
        ONetInputFrame& f = slot == session->local_slot ? session->local_inputs[tick % kONetRingFrames]
                                                        : session->remote_inputs[slot][tick % kONetRingFrames];
        f = ONetInputFrame{};
        f.frame = tick;
        f.length = 8;
        // Buttons go in low byte first: 0xFFBF is stored as 0xBF, 0xFF.
        f.data[0] = uint8_t(buttons);
        f.data[1] = uint8_t(buttons >> 8);
        f.data[2] = x;
        f.data[3] = y;
        f.data[6] = analog;
        f.present = 1;
    }

    // An episode replayed to its tip and waiting for verification there.
    void open_verify(uint32_t load, uint32_t tip)
    {
        confirm_rows(load, tip);
        // The leading 8 is the epoch, which the tests meet again in g_last_commit_epoch and in the
        // "epoch=8" log line.
        const RbBeginRecord begin{8, load + 1, load, tip, 1, 1, 0, 0, 0};
        onet_rb_begin_episode(&episode, &begin);
        onet_rb_seal_inputs(&episode, load, tip);
        // The phase is forced and this side's POST is marked as already sent for the tip, so only
        // the verification outcome is left to decide.
        episode.phase = kRbPhaseVerify;
        g_local_post_sent = 1;
        g_post_target = tip;
    }

    // Sync messages come in several kinds, so the aborts are filtered out by rb_kind, in the order
    // they were sent.
    std::vector<ONetMsg> aborts() const
    {
        std::vector<ONetMsg> out;
        for (const ONetMsg& m : mail.sent_of(ONET_RB_SYNC))
            if (m.rb_kind == kRbSyncAbort) out.push_back(m);
        return out;
    }
};

TEST_F(RollbackVerifyTest, the_confirmed_frontier_looks_at_most_128_ticks_ahead)
{
    // With nothing confirmed the answer is the tick before the start, except at 0, where it stays
    // 0 instead of wrapping round.
    EXPECT_EQ(psx_netplay_rb_confirmed_frontier(0), 0u) << "nothing confirmed";
    EXPECT_EQ(psx_netplay_rb_confirmed_frontier(50), 49u);

    // 192 ticks from 1000 on are known for both slots: the first 64 as
    // confirmed contract rows, the rest as received frames.
    const uint32_t start = 1000;
    for (uint32_t t = start; t < start + 64; ++t) confirm_rows(t, t);
    for (uint32_t t = start + 64; t < start + 192; ++t) {
        // The slots get different high bits, so a row promoted from the wrong slot shows: tick
        // 1100 is 0x44C, giving 0xF44C for slot 0 and 0xE44C for slot 1.
        receive(0, t, uint16_t(0xF000 | t));
        receive(1, t, uint16_t(0xE000 | t));
    }
    // Inputs are known through 1191, but the scan counts 128 ticks including the start, 1000 to
    // 1127.
    EXPECT_EQ(psx_netplay_rb_confirmed_frontier(start), start + 127);
    EXPECT_EQ(contract.rows[1][(start + 100) % kRbWindowTicks].tick, start + 100) << "received inputs are promoted";
    EXPECT_EQ(contract.rows[1][(start + 100) % kRbWindowTicks].buttons, uint16_t(0xE000 | (start + 100)));

    // A predicted row confirms nothing.
    set_row(1, start + 5, 0xFFFF, true);
    // One slot's gap is enough to stop the scan at 1004, even though later ticks are confirmed for
    // both slots.
    EXPECT_EQ(psx_netplay_rb_confirmed_frontier(start), start + 4);
}

TEST_F(RollbackVerifyTest, a_promoted_stick_is_an_offset_from_centre_outside_the_dead_zone)
{
    struct Case {
        uint8_t raw, analog;
        int8_t want;
    };
    // The dead zone ends at an offset of 24: 152 gives 24 and 104 gives -24, while 151 and 105 are
    // 23 away and become 0. The extremes keep their full offsets, 127 and -128. In the last case
    // the analog flag is 0, so the raw 200 is ignored although it is 72 off centre.
    const Case cases[] = {{128, 1, 0}, {152, 1, 24}, {151, 1, 0}, {105, 1, 0}, {104, 1, -24}, {255, 1, 127},
                          {0, 1, -128},  {200, 0, 0}};
    uint32_t tick = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.raw));
        receive(1, tick, 0xFFBF, c.raw, c.raw, c.analog);
        RbInputRow row{};
        ASSERT_TRUE(host_promote_from_session(1, tick, &row));
        EXPECT_EQ(row.axis_x, c.want);
        EXPECT_EQ(row.axis_y, c.want);
        EXPECT_EQ(row.buttons, 0xFFBF);
        EXPECT_EQ(row.analog, c.analog);
        EXPECT_EQ(row.valid, 1);
        EXPECT_EQ(row.predicted, 0);
        ++tick;
    }
    // The eight cases used ticks 10 to 17, so tick 18 has no frame. The next call fails on the
    // slot alone, since slot 1 does have tick 10.
    EXPECT_FALSE(host_promote_from_session(1, tick, nullptr)) << "not received";
    EXPECT_FALSE(host_promote_from_session(-1, 10, nullptr));
}

TEST_F(RollbackVerifyTest, the_agreed_watermark_advances_only_between_episodes_and_on_the_interval_grid)
{
    // With digests confirmed through 45, both 32 and 40 are candidates above 16; 32 is the newest
    // one that is a multiple of 16.
    for (uint32_t t : {16u, 20u, 32u, 40u}) hold(t);
    g_agreed_valid = 1;
    g_agreed_span_lo = g_agreed_through = 16;
    rbe_hc_reset(&hc, 45);

    struct Hold {
        const char* what;
        void (*set)(ONetRbEpisode& ep, bool on);
    };
    // Each entry turns on a single blocker and turns it off again, so a failure points at that one
    // condition and the final advance below starts with none set.
    const Hold holds[] = {
        {"an episode is open", [](ONetRbEpisode& ep, bool on) { ep.phase = on ? kRbPhaseReplay : kRbPhaseLive; }},
        {"a load is pending", [](ONetRbEpisode&, bool on) { g_pending_load_valid = on; }},
        {"a resume is pending", [](ONetRbEpisode&, bool on) { g_pending_resume_valid = on; }},
        {"a realign is queued", [](ONetRbEpisode&, bool on) { g_live_realign_pending = on; }},
        {"a commit was just made", [](ONetRbEpisode&, bool on) {
             // The commit lies 299 ms back on the fake clock, which must still fall within the
             // holdoff; 0 means no holdoff is running.
             g_post_tip_hold_holdoff_t0_ms = on ? uint64_t(g_fake_ms) - 299 : 0;
         }},
    };
    for (const Hold& h : holds) {
        SCOPED_TRACE(h.what);
        h.set(episode, true);
        advance_agreed_watermark_from_hc();
        EXPECT_EQ(g_agreed_through, 16u);
        h.set(episode, false);
    }
    // A blocked advance must not announce anything to the peer either.
    EXPECT_TRUE(mail.sent.empty());

    testing::internal::CaptureStderr();
    advance_agreed_watermark_from_hc();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvalith: rb agreed ADVANCE 16→32 (hc=45 live confirm)\n");
    EXPECT_EQ(g_agreed_through, 32u) << "40 is held but off the grid";
    EXPECT_EQ(g_agreed_span_lo, 32u);
    const std::vector<ONetMsg> resolved = mail.sent_of(ONET_RB_RESOLVED);
    // The new watermark goes out as three identical messages.
    ASSERT_EQ(resolved.size(), 3u);
    for (const ONetMsg& m : resolved) EXPECT_EQ(m.resolved_tick, 32u);
    EXPECT_EQ(g_local_advertised_through, 32u);
    EXPECT_EQ(episode.resolved_through, 32u);
}

TEST_F(RollbackVerifyTest, the_ownership_chain_needs_confirmed_inputs_further_ahead_than_its_minimum_lead)
{
    struct Case {
        int32_t window;
        const char* min_ahead; // PSX_RB_CHAIN_MIN_AHEAD, null = unset
        uint32_t lead;         // confirmed ticks past the tip
        bool chain;
    };
    // The lead must exceed the minimum, not just reach it. The default minimum is window - 1, so
    // window 12 needs 12 ticks and refuses 11, but window 4 gets 6 rather than 3 and needs 7. The
    // override "3" goes below that floor, letting a lead of 4 chain, while "65" does not raise the
    // minimum to 65: a lead of 12 still chains.
    const Case cases[] = {
        {12, nullptr, 11, false}, {12, nullptr, 12, true}, {4, nullptr, 6, false}, {4, nullptr, 7, true},
        {9, nullptr, 8, false},   {9, nullptr, 9, true},   {12, "3", 4, true},     {12, "65", 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.window) + " lead " + std::to_string(c.lead));
        // A commit from the previous case would leave its watermark and epoch behind, so every
        // case starts from reset engine state and an empty contract.
        rollback_reset();
        contract = RbInputContract{};
        window = c.window;
        bind(0);
        if (c.min_ahead)
            setenv("PSX_RB_CHAIN_MIN_AHEAD", c.min_ahead, 1);
        else
            unsetenv("PSX_RB_CHAIN_MIN_AHEAD");
        open_verify(20, 30);
        // Confirming 31 to 30 + lead puts the frontier exactly lead ticks past the tip.
        confirm_rows(31, 30 + c.lead);
        testing::internal::CaptureStderr();
        ownership_on_post_match(30);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.chain) {
            EXPECT_NE(log.find("corvalith: rb ownership chain tip=30 frontier=" + std::to_string(30 + c.lead)),
                      std::string::npos)
                << log;
            // The hop commits the span as a tip hold would, and says so.
            EXPECT_NE(log.find("corvalith: rb episode commit through=30 (ownership chain)"), std::string::npos) << log;
        } else {
            // Only cases without an override end up here, so the default formula is enough.
            const uint32_t min_ahead = c.window == 4 ? 6 : uint32_t(c.window - 1);
            EXPECT_NE(log.find("corvalith: rb ownership final tip=30 frontier=" + std::to_string(30 + c.lead) +
                               " min_ahead=" + std::to_string(min_ahead) + " → Live (confirmed ahead)"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("corvalith: rb episode commit through=30 (tip-hold)"), std::string::npos) << log;
        }
        // Chained or final, the span is committed through the tip under the episode's epoch.
        EXPECT_EQ(g_agreed_through, 30u);
        EXPECT_EQ(g_last_commit_epoch, 8u);
    }
}

TEST_F(RollbackVerifyTest, an_abort_carries_the_class_and_cooldown_of_its_reason_and_gives_up_on_a_fork_at_the_fourth)
{
    struct Step {
        const char* reason;
        std::vector<uint32_t> ring; // refilled before the step when not empty
        uint32_t want_class;
        uint32_t want_realign;      // 0: none
        uint32_t want_cooldown;     // from live tick 100
        uint32_t want_streak;       // g_bl_mismatch_streak after
        const char* line;           // null: none to look for
    };
    // The steps build on each other through the mismatch streak and the fork cap. Cooldowns count
    // from tick 100: class 1 adds 24, class 2 adds 48, class 3 adds 90 and class 0 none. Steps 1
    // to 4 hit the same fork, and the fourth gives up with 600 ticks and no realign. The timeout
    // in step 5 clears the streak. Steps 7 and 8 hold only tick 40, so nothing lies below the cap;
    // there even a timeout raises the streak.
    const Step steps[] = {
        {"baseline core mismatch local=00000001 peer=00000002", {16, 40}, 1, 16, 124, 1,
         "corvalith: rb fork cap — next load must be < 40 (baseline mismatch there)"},
        {"baseline core mismatch local=00000001 peer=00000002", {16, 40}, 2, 16, 148, 2, nullptr},
        {"baseline av mismatch local=00000001 peer=00000002", {16, 40}, 2, 16, 148, 3, nullptr},
        {"baseline core mismatch local=00000001 peer=00000002", {16, 40}, 2, 0, 700, 3,
         "corvalith: rb DESYNC — unrecoverable fork at tick=16 (4 consecutive baseline mismatches: baseline core "
         "mismatch local=00000001 peer=00000002) — keep-live, cooldown 600 ticks"},
        {"verify timeout (peer POST missing)", {16, 40}, 1, 16, 124, 0, nullptr},
        {"post core diverge local=00000001 peer=00000002", {16, 40}, 0, 16, 0, 0,
         "corvalith: rb POST-DIVERGE diag epoch=8 load=40 tip=44"},
        {"baseline core mismatch local=00000001 peer=00000002", {40}, 3, 0, 190, 1,
         "corvalith: rb realign SKIPPED — no snap below fork cap 40"},
        {"verify timeout (peer POST missing)", {40}, 3, 0, 190, 2, nullptr},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(++n) + ": " + s.reason);
        clear_ring();
        for (uint32_t t : s.ring) hold(t);
        // n was already incremented in the trace above, so it counts from 1. Step 8 is left out on
        // purpose: it needs the cap of 40 that step 7 sets.
        if (n == 5 || n == 7) {
            // A fresh fork: another tick, nothing capped.
            g_bl_fork_cap = 0;
        }
        g_agreed_valid = 1;
        g_agreed_span_lo = g_agreed_through = 16;
        open_verify(40, 44);
        episode.phase = std::string(s.reason).find("baseline") != std::string::npos ? kRbPhaseAwaitingBaseline
                                                                                    : kRbPhaseVerify;
        session->current_frame = 100;
        // Step 6 expects no cooldown at all, which a deadline left by step 5 would hide.
        g_rewind_cooldown_until = 0;
        // No safe point runs in this test to consume a queued realign, so the one from the
        // previous step is dropped by hand.
        g_live_realign_pending = g_pending_load_valid = 0;
        mail.sent.clear();
        testing::internal::CaptureStderr();
        abort_episode_realign(s.reason);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::vector<ONetMsg> sent = aborts();
        // An abort is sent three times, and the assertion also guards the sent[0] reads below.
        ASSERT_EQ(sent.size(), 3u) << log;
        // The peer learns the class from rb_mismatch and the realign tick from rb_load, where 0
        // stands for no realign.
        EXPECT_EQ(sent[0].rb_mismatch, s.want_class) << log;
        EXPECT_EQ(sent[0].rb_load, s.want_realign) << log;
        EXPECT_EQ(g_rewind_cooldown_until, s.want_cooldown) << log;
        EXPECT_EQ(g_bl_mismatch_streak, s.want_streak) << log;
        EXPECT_EQ(g_live_realign_pending, s.want_realign ? 1 : 0);
        if (s.want_realign) {
            EXPECT_EQ(g_pending_load_tick, s.want_realign);
        }
        if (s.line) {
            EXPECT_NE(log.find(s.line), std::string::npos) << log;
        }
        EXPECT_EQ(episode.phase, kRbPhaseLive);
    }
}

TEST_F(RollbackVerifyTest, a_realign_drops_every_newer_snapshot_and_lowers_both_resolved_watermarks)
{
    g_mini_cpu.pc = kResumePc;
    for (uint32_t t : {8u, 24u, 32u}) hold(t);
    // Tick 16 is the realign target, and its image is kept to compare with memory once the load
    // has run.
    snapshot(16);
    const Bytes at16 = ring_image(16);
    g_agreed_valid = 1;
    // The marks all start above 16 and mostly at different values, so each one that the realign
    // fails to lower shows up.
    g_agreed_span_lo = 24;
    g_agreed_through = 32;
    g_peer_resolved_through = 30;
    g_local_advertised_through = 28;
    g_auth_snap_through = 32;
    rbe_hc_reset(&hc, 31);
    session->current_frame = 40;
    g_mini_cpu.gpr[9] ^= 0x5A5A5A5Au; // the live run went on

    testing::internal::CaptureStderr();
    schedule_live_realign(16, "test");
    const std::string log = testing::internal::GetCapturedStderr();
    // The two dropped are 24 and 32; the target itself and the older 8 stay.
    EXPECT_NE(log.find("corvalith: rb realign evidence clamp tick=16 (snaps_dropped=2)"), std::string::npos) << log;
    EXPECT_NE(log.find("corvalith: rb realign queued tick=16 → sim=17 pin=0 (test)"), std::string::npos) << log;
    EXPECT_TRUE(rbe_snap_ring_has(&ring, 8));
    EXPECT_TRUE(rbe_snap_ring_has(&ring, 16));
    EXPECT_FALSE(rbe_snap_ring_has(&ring, 24));
    EXPECT_FALSE(rbe_snap_ring_has(&ring, 32));
    EXPECT_EQ(g_agreed_through, 16u);
    EXPECT_EQ(g_agreed_span_lo, 16u);
    EXPECT_EQ(g_peer_resolved_through, 16u);
    EXPECT_EQ(g_local_advertised_through, 16u);
    EXPECT_EQ(g_auth_snap_through, 16u);
    EXPECT_EQ(hc.confirmed_through, 16u);
    // The frame counter moves as soon as the realign is queued, to the tick after the snapshot,
    // before any memory is loaded.
    EXPECT_EQ(session->current_frame, 17u);

    // The next safe point loads it and resumes there.
    EXPECT_EQ(safe_point(), 1);
    EXPECT_EQ(first_difference(memory_image(), at16), "");

    // Without the snapshot the realign is skipped and nothing moves.
    testing::internal::CaptureStderr();
    // Tick 12 was never held. The null reason is printed as "(?)".
    schedule_live_realign(12, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvalith: rb realign SKIPPED tick=12 — snap missing (?)\n");
    // The safe point above consumed the earlier pending load, so a set flag here could only come
    // from the skipped realign.
    EXPECT_EQ(g_pending_load_valid, 0);
    EXPECT_EQ(session->current_frame, 17u);
}

} // namespace
} // namespace rollback_test
