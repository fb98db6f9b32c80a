// The rollback engine's verification and agreement over the stand-in host:
// the confirmed input frontier and the promotion of received inputs, the
// agreed watermark that moves only between episodes and on the interval
// grid, the ownership chain's minimum lead, the classes and cooldowns of an
// abort with their escalation at one fork, the fork cap retired once both
// machines confirm past it, the realign kept within the inputs' reach, the
// digests a commit keeps, and the realign that drops the evidence newer than
// its tick.
#include <gtest/gtest.h>

#include "tests/net/net_fixtures.h"
#include "tests/state/rollback/rollback_host.h"

namespace rollback_test {
namespace {

class RollbackVerifyTest : public RollbackTest {
protected:
    net_test::Mailbox mail;

    void SetUp() override
    {
        RollbackTest::SetUp();
        unsetenv("PSX_RB_CHAIN_MIN_AHEAD");
        route_to(mail);
        hc.confirmed_through = kRbNoTick;
    }

    void TearDown() override
    {
        unsetenv("PSX_RB_CHAIN_MIN_AHEAD");
        RollbackTest::TearDown();
    }

    // A received input frame of a slot (the local ring for this peer's).
    void receive(uint32_t slot, uint32_t tick, uint16_t buttons, uint8_t x = 128, uint8_t y = 128, uint8_t analog = 0)
    {
        ONetInputFrame& f = slot == session->local_slot ? session->local_inputs[tick % kONetRingFrames]
                                                        : session->remote_inputs[slot][tick % kONetRingFrames];
        f = ONetInputFrame{};
        f.frame = tick;
        f.length = 8;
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
        const RbBeginRecord begin{8, load + 1, load, tip, 1, 1, 0, 0, 0};
        onet_rb_begin_episode(&episode, &begin);
        onet_rb_seal_inputs(&episode, load, tip);
        episode.phase = kRbPhaseVerify;
        g_local_post_sent = 1;
        g_post_target = tip;
    }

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
    EXPECT_EQ(psx_netplay_rb_confirmed_frontier(0), 0u) << "nothing confirmed";
    EXPECT_EQ(psx_netplay_rb_confirmed_frontier(50), 49u);

    // 192 ticks from 1000 on are known for both slots: the first 64 as
    // confirmed contract rows, the rest as received frames.
    const uint32_t start = 1000;
    for (uint32_t t = start; t < start + 64; ++t) confirm_rows(t, t);
    for (uint32_t t = start + 64; t < start + 192; ++t) {
        receive(0, t, uint16_t(0xF000 | t));
        receive(1, t, uint16_t(0xE000 | t));
    }
    EXPECT_EQ(psx_netplay_rb_confirmed_frontier(start), start + 127);
    EXPECT_EQ(contract.rows[1][(start + 100) % kRbWindowTicks].tick, start + 100) << "received inputs are promoted";
    EXPECT_EQ(contract.rows[1][(start + 100) % kRbWindowTicks].buttons, uint16_t(0xE000 | (start + 100)));

    // A predicted row confirms nothing.
    set_row(1, start + 5, 0xFFFF, true);
    EXPECT_EQ(psx_netplay_rb_confirmed_frontier(start), start + 4);
}

TEST_F(RollbackVerifyTest, a_promoted_stick_is_an_offset_from_centre_outside_the_dead_zone)
{
    struct Case {
        uint8_t raw, analog;
        int8_t want;
    };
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
    EXPECT_FALSE(host_promote_from_session(1, tick, nullptr)) << "not received";
    EXPECT_FALSE(host_promote_from_session(-1, 10, nullptr));
}

TEST_F(RollbackVerifyTest, the_agreed_watermark_advances_only_between_episodes_and_on_the_interval_grid)
{
    for (uint32_t t : {16u, 20u, 32u, 40u}) hold(t);
    g_agreed_valid = 1;
    g_agreed_span_lo = g_agreed_through = 16;
    rbe_hc_reset(&hc, 45);

    struct Hold {
        const char* what;
        void (*set)(ONetRbEpisode& ep, bool on);
    };
    const Hold holds[] = {
        {"an episode is open", [](ONetRbEpisode& ep, bool on) { ep.phase = on ? kRbPhaseReplay : kRbPhaseLive; }},
        {"a load is pending", [](ONetRbEpisode&, bool on) { g_pending_load_valid = on; }},
        {"a resume is pending", [](ONetRbEpisode&, bool on) { g_pending_resume_valid = on; }},
        {"a realign is queued", [](ONetRbEpisode&, bool on) { g_live_realign_pending = on; }},
        {"a commit was just made", [](ONetRbEpisode&, bool on) {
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
    EXPECT_TRUE(mail.sent.empty());

    testing::internal::CaptureStderr();
    advance_agreed_watermark_from_hc();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvalith: rb agreed ADVANCE 16→32 (hc=45 live confirm)\n");
    EXPECT_EQ(g_agreed_through, 32u) << "40 is held but off the grid";
    EXPECT_EQ(g_agreed_span_lo, 32u);
    const std::vector<ONetMsg> resolved = mail.sent_of(ONET_RB_RESOLVED);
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
    const Case cases[] = {
        {12, nullptr, 11, false}, {12, nullptr, 12, true}, {4, nullptr, 6, false}, {4, nullptr, 7, true},
        {9, nullptr, 8, false},   {9, nullptr, 9, true},   {12, "3", 4, true},     {12, "65", 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.window) + " lead " + std::to_string(c.lead));
        rollback_reset();
        contract = RbInputContract{};
        window = c.window;
        bind(0);
        if (c.min_ahead)
            setenv("PSX_RB_CHAIN_MIN_AHEAD", c.min_ahead, 1);
        else
            unsetenv("PSX_RB_CHAIN_MIN_AHEAD");
        open_verify(20, 30);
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
            const uint32_t min_ahead = c.window == 4 ? 6 : uint32_t(c.window - 1);
            EXPECT_NE(log.find("corvalith: rb ownership final tip=30 frontier=" + std::to_string(30 + c.lead) +
                               " min_ahead=" + std::to_string(min_ahead) + " → Live (confirmed ahead)"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("corvalith: rb episode commit through=30 (tip-hold)"), std::string::npos) << log;
        }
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
        g_rewind_cooldown_until = 0;
        g_live_realign_pending = g_pending_load_valid = 0;
        mail.sent.clear();
        testing::internal::CaptureStderr();
        abort_episode_realign(s.reason);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::vector<ONetMsg> sent = aborts();
        ASSERT_EQ(sent.size(), 3u) << log;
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

// A replay that diverged caps the next load below its own load. Once the
// live run after the realign has both machines agree past that cap, the
// fork is behind them: a later divergence must realign just below its own
// load, not back to the old cap, which by then lies further behind the live
// tick than the peers keep inputs.
TEST_F(RollbackVerifyTest, a_fork_cap_both_machines_confirmed_past_is_retired)
{
    for (uint32_t t : {16u, 32u}) hold(t);
    g_agreed_valid = 1;
    g_agreed_span_lo = g_agreed_through = 16;
    open_verify(32, 40);
    session->current_frame = 40;
    testing::internal::CaptureStderr();
    abort_episode_realign("resim core diverge sim=36 local=00000001 peer=00000002");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_bl_fork_cap, 32u) << log;
    EXPECT_EQ(g_pending_load_tick, 16u) << log;
    EXPECT_EQ(g_live_realign_pending, 1) << log;

    // The live run after the realign: snapshots on the grid, both digests
    // equal through 176.
    g_live_realign_pending = g_pending_load_valid = g_pending_resume_valid = 0;
    for (uint32_t t = 32; t <= 176; t += 16) hold(t);
    rbe_hc_reset(&hc, 176);
    testing::internal::CaptureStderr();
    advance_agreed_watermark_from_hc();
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_agreed_through, 176u) << log;
    EXPECT_EQ(g_bl_fork_cap, 0u) << log;
    EXPECT_NE(log.find("corvalith: rb fork cap 32 retired (agreed 176 — both machines confirmed past it)"),
              std::string::npos)
        << log;

    // The next divergence realigns just below its own load.
    hold(192);
    open_verify(192, 200);
    session->current_frame = 200;
    mail.sent.clear();
    testing::internal::CaptureStderr();
    abort_episode_realign("resim core diverge sim=196 local=00000003 peer=00000004");
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_bl_fork_cap, 192u) << log;
    EXPECT_EQ(g_pending_load_tick, 176u) << log;
    EXPECT_EQ(session->current_frame, 177u) << log;
    const std::vector<ONetMsg> sent = aborts();
    ASSERT_FALSE(sent.empty()) << log;
    EXPECT_EQ(sent[0].rb_load, 176u) << log;

    // An agreement that stays below the cap keeps it.
    g_live_realign_pending = g_pending_load_valid = g_pending_resume_valid = 0;
    for (uint32_t t = 192; t <= 208; t += 16) hold(t);
    g_bl_fork_cap = 209;
    rbe_hc_reset(&hc, 212);
    advance_agreed_watermark_from_hc();
    EXPECT_EQ(g_agreed_through, 208u);
    EXPECT_EQ(g_bl_fork_cap, 209u);
}

// A realign is a live load of the snapshot both sides can trust; one further
// below the live tick than the peers keep inputs (128 frames) would leave the
// machine where it can never catch up. The trusted ticks out of reach give
// way to the newest snapshot within reach below the fork cap; with none the
// realign is skipped and the machine stays live.
TEST_F(RollbackVerifyTest, a_realign_never_goes_further_below_the_live_tick_than_the_inputs_reach)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> ring;
        uint32_t pin;         // a matched episode's pinned baseline (0: none)
        uint32_t agreed;
        uint32_t want_realign; // 0: skipped
    };
    const Case cases[] = {
        {"a stale pin", {4928, 4944, 4992, 5040, 5056}, 4928, 4928, 5040},
        {"a stale agreed tick", {4928, 4944, 4992, 5040, 5056}, 0, 4944, 5040},
        {"nothing within reach", {4928, 4944, 5056}, 4928, 4928, 0},
        {"a trusted tick within reach stays", {4928, 4992, 5040, 5056}, 0, 4992, 4992},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clear_ring();
        for (uint32_t t : c.ring) hold(t);
        g_bl_fork_cap = 0;
        g_resim_diverge_tick = g_resim_diverge_streak = 0;
        g_agreed_valid = 1;
        g_agreed_span_lo = g_agreed_through = c.agreed;
        open_verify(5056, 5076);
        g_episode_baseline_matched = c.pin ? 1 : 0;
        g_episode_load_tick = 5056;
        g_pin_valid = c.pin ? 1 : 0;
        g_pin_tick = c.pin;
        session->current_frame = 5076;
        g_live_realign_pending = g_pending_load_valid = 0;
        mail.sent.clear();
        testing::internal::CaptureStderr();
        abort_episode_realign("resim core diverge sim=5074 local=00000001 peer=00000002");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_bl_fork_cap, 5056u) << log;
        const std::vector<ONetMsg> sent = aborts();
        ASSERT_FALSE(sent.empty()) << log;
        EXPECT_EQ(sent[0].rb_load, c.want_realign) << log;
        EXPECT_EQ(g_live_realign_pending, c.want_realign ? 1 : 0) << log;
        if (c.want_realign) {
            EXPECT_EQ(g_pending_load_tick, c.want_realign) << log;
            EXPECT_EQ(session->current_frame, c.want_realign + 1) << log;
        } else {
            EXPECT_EQ(session->current_frame, 5076u) << log;
        }
        g_pin_valid = 0;
        g_pin_tick = 0;
    }
}

// Both machines run live past the tip while the hold lasts. Their digests of
// those ticks stay in the window when the hold commits: wiped, a divergence
// right after the commit would be found by nothing (neither side sends those
// ticks again), and by the time it surfaced the inputs to replay it would be
// gone.
TEST_F(RollbackVerifyTest, a_commit_keeps_the_digests_both_machines_ran_past_it)
{
    hold(100);
    open_verify(100, 110);
    session->current_frame = 110;
    enter_tip_hold(110);
    ASSERT_EQ(episode.phase, kRbPhaseTipHold);
    for (uint32_t t = 111; t <= 130; ++t) {
        const uint32_t i = t % kRbWindowTicks;
        hc.local_tick[i] = hc.peer_tick[i] = t;
        hc.local_valid[i] = hc.peer_valid[i] = 1;
        hc.local_hash[i] = 0x1000 + t;
        hc.peer_hash[i] = t >= 114 ? 0x2000 + t : 0x1000 + t; // apart from 114 on
    }
    session->current_frame = 130;
    finalize_tip_hold();
    ASSERT_EQ(episode.phase, kRbPhaseLive);
    EXPECT_EQ(g_agreed_through, 110u);
    EXPECT_EQ(hc.active, 1);
    EXPECT_EQ(hc.confirmed_through, 110u);
    for (uint32_t t = 111; t <= 130; ++t) {
        SCOPED_TRACE(t);
        const uint32_t i = t % kRbWindowTicks;
        EXPECT_TRUE(hc.local_valid[i] && hc.local_tick[i] == t && hc.local_hash[i] == 0x1000 + t);
        EXPECT_TRUE(hc.peer_valid[i] && hc.peer_tick[i] == t);
    }
    // The window does not heal over the divergence: it stays next in line.
    EXPECT_EQ(rbe_hc_heal_stale_gap(&hc), 0);
    EXPECT_EQ(hc.confirmed_through, 110u);
}

TEST_F(RollbackVerifyTest, a_realign_drops_every_newer_snapshot_and_lowers_both_resolved_watermarks)
{
    g_mini_cpu.pc = kResumePc;
    for (uint32_t t : {8u, 24u, 32u}) hold(t);
    snapshot(16);
    const Bytes at16 = ring_image(16);
    g_agreed_valid = 1;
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
    EXPECT_EQ(session->current_frame, 17u);

    // The next safe point loads it and resumes there.
    EXPECT_EQ(safe_point(), 1);
    EXPECT_EQ(first_difference(memory_image(), at16), "");

    // Without the snapshot the realign is skipped and nothing moves.
    testing::internal::CaptureStderr();
    schedule_live_realign(12, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvalith: rb realign SKIPPED tick=12 — snap missing (?)\n");
    EXPECT_EQ(g_pending_load_valid, 0);
    EXPECT_EQ(session->current_frame, 17u);

    // Nor does any realign go below the inputs' reach, whoever asks for it.
    g_live_realign_pending = 0;
    session->current_frame = 16 + kRbInputReach + 1;
    testing::internal::CaptureStderr();
    schedule_live_realign(16, "far");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "corvalith: rb realign SKIPPED tick=16 — beyond the inputs' reach below live 129 (far)\n");
    EXPECT_EQ(g_pending_load_valid, 0);
    EXPECT_EQ(g_live_realign_pending, 0);
    EXPECT_EQ(session->current_frame, 16 + kRbInputReach + 1);
    EXPECT_EQ(g_agreed_through, 16u);
}

} // namespace
} // namespace rollback_test
