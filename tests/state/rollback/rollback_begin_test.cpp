// The rollback engine's episode start over the stand-in host: the epochs a
// peer numbers its episodes with, the refusals and their summary, the caps
// on the target and the light flag, the load kept within the inputs' reach, the post-FMV heal loop that gives up on
// a fork, the wait for the peer's RESOLVED watermark on an injected clock,
// and the BEGIN and seal rows through a real onet session pair on 127.0.0.1.
#include <gtest/gtest.h>

#include "tests/net/net_fixtures.h"
#include "tests/state/rollback/rollback_host.h"

namespace rollback_test {
namespace {

class RollbackBeginTest : public RollbackTest {
protected:
    void fresh(uint32_t slot, std::initializer_list<uint32_t> held)
    {
        rollback_reset();
        clear_ring();
        hc = RbeHashConfirm{};
        bind(slot);
        for (uint32_t t : held) hold(t);
    }
};

TEST_F(RollbackBeginTest, epochs_count_up_in_eights_and_name_the_peer_that_began_them)
{
    for (const uint32_t slot : {1u, 0u}) {
        SCOPED_TRACE(slot);
        fresh(slot, {16, 32});
        session->current_frame = 40;
        ASSERT_EQ(psx_netplay_rb_begin_rewind(40, 1), 1);
        EXPECT_EQ(episode.epoch, 8 + slot);
        EXPECT_EQ(episode.phase, kRbPhaseSeal);
        EXPECT_EQ(episode.initiator, 1);
        abort_episode("next");
        ASSERT_EQ(psx_netplay_rb_begin_rewind(40, 1), 1);
        EXPECT_EQ(episode.epoch, 16 + slot);
        abort_episode("next");
        // Following the other peer's epoch 24 moves the count past it.
        g_epoch = std::max(g_epoch, 24u >> 3);
        ASSERT_EQ(psx_netplay_rb_begin_rewind(40, 1), 1);
        EXPECT_EQ(episode.epoch, 32 + slot);
        EXPECT_EQ(g_last_begin_mismatch, 40u);
    }
}

TEST_F(RollbackBeginTest, refusals_for_one_mismatch_are_summed_up_before_the_next_line)
{
    session->current_frame = 70;
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_netplay_rb_begin_rewind(50, 1), 0);
    EXPECT_EQ(psx_netplay_rb_begin_rewind(50, 1), 0);
    EXPECT_EQ(psx_netplay_rb_begin_rewind(60, 1), 0);
    EXPECT_EQ(psx_netplay_rb_begin_rewind(60, 1), 0);
    hold(16);
    EXPECT_EQ(psx_netplay_rb_begin_rewind(60, 1), 1);
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    const std::vector<std::string> want = {
        "corvalith: rb begin REFUSED mismatch=50 slot=1 — no confirmed snap (ring count=0 oldest=0 newest=0 hc=0 "
        "agreed=0)",
        "corvalith: rb begin REFUSED (+1 similar for mismatch=50)",
        "corvalith: rb begin REFUSED mismatch=60 slot=1 — no confirmed snap (ring count=0 oldest=0 newest=0 hc=0 "
        "agreed=0)",
        "corvalith: rb agreed BOOTSTRAP 0→16 (hc=0 oldest=16)",
        "corvalith: rb begin REFUSED (+1 similar for mismatch=60)",
    };
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(want.size())), want);
    EXPECT_EQ(s_refuse_last_mismatch, kRbNoTick);
    EXPECT_EQ(s_refuse_suppressed, 0u);
}

TEST_F(RollbackBeginTest, the_target_is_capped_and_a_short_span_past_the_agreed_tick_is_light)
{
    struct Case {
        const char* what;
        std::initializer_list<uint32_t> ring;
        bool agreed;
        uint32_t agreed_tick;
        uint32_t force_load;
        uint32_t sim, mismatch, slack;
        uint32_t want_load, want_target;
        uint8_t want_light;
        const char* line;
    };
    const Case cases[] = {
        {"30 ticks out is cut to load + 24", {16}, false, 0, 0, 46, 20, 0, 16, 40, 0,
         "corvalith: rb begin SPAN CAP mismatch=20 load=16 target 46→40 (max_span=24)\n"},
        {"a peer-ahead light episode is cut to load + 4", {8, 16}, false, 0, 8, 46, 20, 0, 8, 12, 0,
         "corvalith: rb begin peer-ahead light CAP target 46→12 (load=8 depth=4)\n"},
        {"the live run's slack past the mismatch (the first choice bootstraps the agreed tick)", {16}, false, 0, 0,
         18, 20, 3, 16, 23, 1, nullptr},
        {"past the agreed tick within the light span", {100}, true, 100, 0, 110, 101, 0, 100, 110, 1, nullptr},
        {"past it, longer than the light span", {100}, true, 100, 0, 117, 101, 0, 100, 117, 0, nullptr},
        {"nothing agreed yet: a span of 3 is not light", {0}, true, 0, 0, 3, 1, 0, 0, 3, 0, nullptr},
        {"nothing agreed yet: a span of 2 is", {0}, true, 0, 0, 2, 1, 0, 0, 2, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(0, c.ring);
        episode.invent_slack = c.slack;
        if (c.agreed) {
            g_agreed_valid = 1;
            g_agreed_span_lo = g_agreed_through = c.agreed_tick;
        }
        g_peer_ahead_force_load = c.force_load;
        session->current_frame = c.sim;
        testing::internal::CaptureStderr();
        EXPECT_EQ(psx_netplay_rb_begin_rewind(c.mismatch, 1), 1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(episode.load, c.want_load) << log;
        EXPECT_EQ(episode.target, c.want_target) << log;
        EXPECT_EQ(episode.flags & 1, c.want_light) << log;
        EXPECT_EQ(g_replay_catchup_cap, c.want_target);
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        EXPECT_EQ(g_peer_ahead_light_episode, c.force_load ? 1 : 0);
        EXPECT_EQ(g_peer_ahead_force_load, 0u);
    }
}

// The peers keep 128 frames of inputs: an episode loading further below the
// live tick could only replay its capped span and would leave the machine
// behind for good. The load moves up to the newest interval snapshot within
// reach below the mismatch (the baseline exchange still proves it shared) and
// under a fork cap within reach; with none there the begin is refused.
TEST_F(RollbackBeginTest, a_load_further_below_the_live_tick_than_the_inputs_reach_moves_up_or_is_refused)
{
    std::vector<uint32_t> recent; // the interval snapshots of the live run
    for (uint32_t t = 1808; t <= 1920; t += 16) recent.push_back(t);
    struct Case {
        const char* what;
        uint32_t agreed;     // the commit tip, far below the live tick
        bool recent_held;    // the live run's snapshots are in the ring
        uint32_t cap;        // fork cap (0: none)
        uint32_t want_load;  // 0: refused
        const char* line;
    };
    const Case cases[] = {
        {"the newest interval snapshot within reach", 1427, true, 0, 1904,
         "corvalith: rb begin load 1427→1904 (1427 is beyond the inputs' reach below live 1922)\n"},
        {"below the fork cap", 1427, true, 1900, 1888, nullptr},
        {"a fork cap out of reach no longer steers it", 1427, true, 1500, 1904, nullptr},
        {"nothing within reach", 1427, false, 0, 0,
         "corvalith: rb begin REFUSED mismatch=1920 load=1427 — beyond the inputs' reach below live 1922, no "
         "snap within\n"},
        {"a load within reach stays", 1840, true, 0, 1840, nullptr},
        {"a load at the edge of reach stays", 1810, true, 0, 1810, nullptr},
        {"one tick further it moves", 1809, true, 0, 1904, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(1, {c.agreed});
        if (c.recent_held)
            for (uint32_t t : recent)
                if (t != c.agreed) hold(t);
        g_agreed_valid = 1;
        g_agreed_span_lo = g_agreed_through = c.agreed;
        g_bl_fork_cap = c.cap;
        net_test::Mailbox mail;
        route_to(mail);
        session->current_frame = 1922;
        testing::internal::CaptureStderr();
        const int begun = psx_netplay_rb_begin_rewind(1920, 0);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        if (!c.want_load) {
            EXPECT_EQ(begun, 0) << log;
            EXPECT_EQ(episode.phase, kRbPhaseLive);
            EXPECT_TRUE(mail.sent.empty()) << "nothing goes to the peer";
        } else {
            EXPECT_EQ(begun, 1) << log;
            EXPECT_EQ(episode.load, c.want_load) << log;
            EXPECT_EQ(episode.target, std::min(1922u, c.want_load + 24)) << log;
            EXPECT_EQ(mail.sent_of(ONET_RB_SYNC).size(), 1u) << log;
        }
        session->transport = ONetTransport{};
    }
}

// A match that ended on a failed episode leaves a cooldown, a fork cap and
// watermarks at its own ticks; the next match in the same process
// counts its ticks from 0 again and must not inherit any of them.
TEST_F(RollbackBeginTest, a_new_session_bound_after_the_last_one_starts_the_engine_over)
{
    fresh(0, {4976, 4992});
    session->current_frame = 5000;
    ASSERT_EQ(psx_netplay_rb_begin_rewind(4998, 1), 1);
    testing::internal::CaptureStderr();
    abort_episode_realign("baseline core mismatch local=00000001 peer=00000002");
    testing::internal::GetCapturedStderr();
    ASSERT_GT(g_rewind_cooldown_until, 5000u);
    ASSERT_EQ(g_bl_fork_cap, 4992u);
    psx_netplay_rb_unbind(); // the match ends

    clear_ring();
    hc = RbeHashConfirm{};
    session->current_frame = 40;
    bind(0); // the next one starts
    hold(16);
    hold(32);
    testing::internal::CaptureStderr();
    const int begun = psx_netplay_rb_begin_rewind(40, 1);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(begun, 1) << log;
    EXPECT_EQ(episode.epoch, 8u) << "the new match numbers its episodes from the start";
    EXPECT_EQ(episode.load, 32u);
    EXPECT_EQ(episode.target, 40u);
    EXPECT_EQ(g_bl_fork_cap, 0u);
}

TEST_F(RollbackBeginTest, a_begin_is_refused_silently_towards_the_peer)
{
    struct Case {
        const char* what;
        void (*arrange)(ONetRbEpisode& episode);
        const char* line; // null: refused without a line
    };
    const Case cases[] = {
        {"the fork was accepted as platform nondeterminism",
         [](ONetRbEpisode&) {
             g_platform_accepted_fork = 40;
             g_request_post_fmv_heal = 1;
         },
         "corvalith: rb begin REFUSED mismatch=40 — §115 platform fork already accepted\n"},
        {"the rewind cooldown", [](ONetRbEpisode&) { g_rewind_cooldown_until = 100; },
         "corvalith: rb begin COOLDOWN mismatch=40 sim=40 until=100 streak=0\n"},
        {"a movie plays during an ownership chain and media keyframes are off",
         [](ONetRbEpisode&) {
             setenv("PSX_NET_FMV_MEDIA_KF", "0", 1);
             display_depth = 1;
             g_ownership_chain = 1;
         },
         "corvalith: rb begin REFUSED mismatch=40 — FMV media-range (lo=40 hi=40 settle_until=0; no episode into "
         "media)\n"},
        {"the mismatch lies in the media window",
         [](ONetRbEpisode&) {
             setenv("PSX_NET_FMV_MEDIA_KF", "0", 1);
             g_fmv_media_lo = 30;
             g_fmv_media_hi = 35;
         },
         "corvalith: rb begin REFUSED mismatch=40 — FMV media-range (lo=30 hi=35 settle_until=0; no episode into "
         "media)\n"},
        {"the hold-off after a commit", [](ONetRbEpisode& ep) {
             ep.resolved_through = 10;
             g_post_tip_hold_holdoff_t0_ms = uint64_t(g_fake_ms);
             rbe_hc_reset(rb_hc(), 16);
         },
         "corvalith: rb begin DEFER mismatch=40 load=16 frontier=10 — tip-hold agreed holdoff\n"},
        {"a movie plays", [](ONetRbEpisode&) { display_depth = 1; },
         "corvalith: rb begin REFUSED mismatch=40 — FMV lockstep (no tip episode; admit waits for wire)\n"},
        {"an episode is replaying", [](ONetRbEpisode& ep) { ep.phase = kRbPhaseReplay; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(0, {16});
        unsetenv("PSX_NET_FMV_MEDIA_KF");
        display_depth = 0;
        net_test::Mailbox mail;
        mail.attach(session);
        session->current_frame = 40;
        c.arrange(episode);
        const int32_t phase = episode.phase;
        testing::internal::CaptureStderr();
        EXPECT_EQ(psx_netplay_rb_begin_rewind(40, 1), 0);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        EXPECT_EQ(episode.phase, phase);
        EXPECT_TRUE(mail.sent.empty()) << "nothing goes to the peer";
        EXPECT_EQ(g_request_post_fmv_heal, 0);
        session->transport = ONetTransport{};
    }

    // In the tip hold, a correction for the episode's own slot that the hold
    // cannot take in keeps it from going quiet.
    fresh(0, {16});
    confirm_rows(30, 35);
    const RbBeginRecord held{0x28, 31, 30, 35, 1, 1, 0, 0, 0};
    onet_rb_begin_episode(&episode, &held);
    onet_rb_seal_inputs(&episode, 30, 35);
    episode.phase = kRbPhaseTipHold;
    g_tip_hold_quiet_t0_ms = 5;
    EXPECT_EQ(psx_netplay_rb_begin_rewind(20, 1), 0) << "below the episode's load";
    EXPECT_EQ(g_tip_hold_block_quiet, 1);
    EXPECT_EQ(g_tip_hold_quiet_t0_ms, 0u);
    EXPECT_EQ(episode.phase, kRbPhaseTipHold);
}

TEST_F(RollbackBeginTest, the_fourth_begin_for_one_post_fmv_heal_fork_gives_up_on_it_for_600_ticks)
{
    // A movie ended at tick 30: a heal keyframe may be used until its
    // lockstep window is released.
    g_fmv_media_end_sim = g_fmv_media_hi = 30;
    g_fmv_lockstep_until = 210;
    hold(16);
    session->current_frame = 40;
    ASSERT_EQ(rb_post_fmv_heal_eligible(), 1);
    for (int begin = 1; begin <= 3; ++begin) {
        SCOPED_TRACE(begin);
        g_request_post_fmv_heal = 1;
        ASSERT_EQ(psx_netplay_rb_begin_rewind(40, 1), 1);
        EXPECT_EQ(episode.load, 16u);
        EXPECT_EQ(episode.target, 16u) << "a heal keyframe episode only installs the keyframe";
        EXPECT_EQ(g_media_kf_episode, 1);
        EXPECT_EQ(g_post_fmv_heal_kf, 1u);
        EXPECT_EQ(g_post_fmv_heal_loop_count, uint32_t(begin));
        EXPECT_EQ(g_request_post_fmv_heal, 0);
        abort_episode("baseline mismatch");
    }
    g_request_post_fmv_heal = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_netplay_rb_begin_rewind(40, 1), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("corvalith: rb DESYNC — post-FMV heal loop storm fork=40 (4×) — tip+1 platform nondet; §114 "
                       "keep-live KF stream, cooldown 600 ticks\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("corvalith: rb rewind cooldown until sim=640 (DESYNC post-FMV heal loop storm)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(g_rewind_cooldown_until, 640u);
    EXPECT_EQ(g_promote_sweep, 1);
    EXPECT_EQ(g_request_post_fmv_heal, 0);
    EXPECT_EQ(episode.phase, kRbPhaseLive);
    // The fork is left to the platform nondeterminism state: input invention
    // held, the keep-live keyframe stream from the live tick on.
    EXPECT_EQ(g_post_fmv_platform_nondet, 1);
    EXPECT_EQ(g_post_fmv_platform_keep_tick, 16u);
    EXPECT_EQ(g_post_fmv_heal_fork_tick, 40u);
    EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), 1);
    EXPECT_EQ(g_platform_kf_next_sim, 56u);
}

TEST_F(RollbackBeginTest, a_load_past_the_peers_resolved_tick_waits_at_most_half_a_second)
{
    hold(100);
    hold(120);
    session->current_frame = 130;
    // The peer's RESOLVED 100 waits in the session's queue, after a forged
    // one far past anything the peer can have settled.
    session->resolved_queue[0] = 0xFFFFFFF0u;
    session->resolved_queue[1] = 100;
    session->resolved_head = 2;
    session->resolved_count = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_netplay_rb_begin_rewind(130, 1), 0);
    EXPECT_EQ(g_peer_resolved_through, 100u);
    EXPECT_EQ(episode.resolved_through, 100u);
    EXPECT_EQ(session->resolved_count, 0);
    g_fake_ms += 499;
    EXPECT_EQ(psx_netplay_rb_begin_rewind(130, 1), 0);
    g_fake_ms += 1;
    EXPECT_EQ(psx_netplay_rb_begin_rewind(130, 1), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_containing(log, "corvalith: rb begin DEFER mismatch=130 load=120 frontier=100 hc_floor=0 — peer "
                                    "RESOLVED"),
              1)
        << log;
    EXPECT_EQ(count_containing(log, "corvalith: rb peer RESOLVED ignored tick=4294967280"), 1) << log;
    EXPECT_EQ(count_containing(log, "corvalith: rb peer RESOLVED stall force — waited 500 ms want=120 peer=100 (open "
                                    "begin; NACK recoverable)"),
              1)
        << log;
    EXPECT_EQ(episode.load, 120u);
    EXPECT_EQ(episode.phase, kRbPhaseSeal);
}

// A fork no ordinary episode can heal is healed by the host's state: an
// episode whose BEGIN carries the keyframe flag, loading the host's newest
// snapshot below the fork (or, past the inputs' reach, its newest within it),
// whose bytes go to the guest over the state transfer. Only the host starts
// one, and not again within 240 ticks for a fork it may already have healed;
// a fork of a tick played after the last one began is new, and waiting would
// let it leave the inputs' reach.
TEST_F(RollbackBeginTest, a_fork_no_episode_can_heal_is_healed_by_the_hosts_state)
{
    struct Case {
        const char* what;
        uint32_t slot, fork;
        uint32_t confirmed; // the digests agree through here (kRbNoTick: no window)
        uint32_t again;     // the fork of a second one 239 ticks after the first (0: none)
        uint32_t want_load; // 0: none begun
    };
    const Case cases[] = {
        {"a fork within reach", 0, 390, kRbNoTick, 0, 384},
        {"a fork within reach, the digests agreeing only further back", 0, 396, 390, 0, 384},
        {"a fork within reach, the digests' watermark lagging out of reach", 0, 390, 100, 0, 384},
        {"a fork beyond reach", 0, 200, kRbNoTick, 0, 392},
        {"the guest", 1, 390, kRbNoTick, 0, 0},
        {"again at once", 0, 390, kRbNoTick, 390, 0},
        {"again at once, the fork at a tick the first one had not played", 0, 390, kRbNoTick, 600, 592},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(c.slot, {240, 256});
        for (uint32_t t : {384u, 392u, 592u}) snapshot(t); // real images: the host checks what it sends
        net_test::Mailbox mail;
        route_to(mail);
        session->probe_active = session->probe_sent = 0; // the last case's offer
        if (c.confirmed != kRbNoTick) rbe_hc_reset(&hc, c.confirmed);
        session->current_frame = 400;
        testing::internal::CaptureStderr();
        if (c.again) {
            ASSERT_EQ(begin_state_resync(c.fork, "test"), 1);
            abort_episode("test");
            session->current_frame = 400 + 239;
            mail.sent.clear();
        }
        const int begun = begin_state_resync(c.again ? c.again : c.fork, "test");
        const std::string log = testing::internal::GetCapturedStderr();
        std::vector<ONetMsg> begins;
        for (const ONetMsg& m : mail.sent_of(ONET_RB_SYNC))
            if (m.rb_kind == kRbSyncBegin) begins.push_back(m);
        if (!c.want_load) {
            EXPECT_EQ(begun, 0) << log;
            EXPECT_TRUE(begins.empty());
            continue;
        }
        ASSERT_EQ(begun, 1) << log;
        EXPECT_NE(episode.phase, kRbPhaseLive);
        EXPECT_EQ(episode.load, c.want_load);
        EXPECT_EQ(episode.target, c.want_load);
        EXPECT_EQ(g_media_kf_episode, 1);
        ASSERT_EQ(begins.size(), 1u) << log;
        EXPECT_EQ(begins[0].rb_load, c.want_load);
        EXPECT_EQ(begins[0].rb_target, c.want_load);
        EXPECT_EQ(begins[0].rb_flags, kRbFlagMediaKf);
        EXPECT_EQ(begins[0].rb_epoch & 7u, 0u);
        // The host offers its snapshot at the load by hash: the transfer's first step.
        mail.sent.clear();
        testing::internal::CaptureStderr();
        psx_netplay_rb_pump();
        testing::internal::GetCapturedStderr();
        const std::vector<ONetMsg> probes = mail.sent_of(ONET_STATE_PROBE);
        ASSERT_FALSE(probes.empty());
        EXPECT_EQ(probes[0].state_op, 3);
        EXPECT_EQ(g_media_kf_host_armed, 1);
    }
}

TEST_F(RollbackBeginTest, the_begin_and_the_seal_rows_reach_the_peer_over_loopback_udp)
{
    net_test::UdpPair pair;
    ASSERT_TRUE(pair.connect());
    session = pair.host.get();
    bind(0);
    hold(16);
    hold(32);
    g_agreed_valid = 1;
    g_agreed_span_lo = g_agreed_through = 16;
    confirm_rows(16, 18);
    session->current_frame = 18;

    testing::internal::CaptureStderr();
    ASSERT_EQ(psx_netplay_rb_begin_rewind(18, 1), 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("corvalith: rb begin epoch=8 mismatch=18 load=16 target=18 slot=1 light=1 media_kf=0 heal=0 "
                       "(snaps=2 16..32 local_slot=0)"),
              std::string::npos)
        << log;
    // The guest's rows were already known: straight on to the snapshot load.
    EXPECT_EQ(episode.phase, kRbPhaseAwaitingBaseline);
    EXPECT_EQ(g_pending_load_valid, 1);
    EXPECT_EQ(g_pending_load_tick, 16u);

    ONetSession* guest = pair.guest.get();
    ASSERT_TRUE(pair.run_until([&] { return guest->rb_sync_count > 0 && guest->seal_count > 0; }, 200));
    const ONetRbSyncEntry& sync = guest->rb_sync_queue[guest->rb_sync_tail];
    EXPECT_EQ(sync.rb_kind, kRbSyncBegin);
    EXPECT_EQ(sync.rb_epoch, 8u);
    EXPECT_EQ(sync.rb_mismatch, 18u);
    EXPECT_EQ(sync.rb_load, 16u);
    EXPECT_EQ(sync.rb_target, 18u);
    EXPECT_EQ(sync.rb_initiator, 1) << "the mispredicted slot";
    EXPECT_EQ(sync.rb_flags, kRbFlagLight);

    uint32_t epoch = 0, base = 0, target = 0, first = 0;
    uint8_t row_slot = 9;
    uint8_t rows[24 * 12] = {};
    uint16_t count = 0;
    ASSERT_EQ(onet_session_take_rb_seal_rows(guest, &epoch, &base, &target, &row_slot, &first, rows, &count), 1);
    EXPECT_EQ(epoch, 8u);
    EXPECT_EQ(base, 16u);
    EXPECT_EQ(target, 18u);
    EXPECT_EQ(row_slot, 0);
    EXPECT_EQ(first, 0u);
    ASSERT_EQ(count, 3);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(uint16_t(rows[i * 12 + 4] | rows[i * 12 + 5] << 8), uint16_t(0xFFFF ^ (16 + i)));
}

} // namespace
} // namespace rollback_test
