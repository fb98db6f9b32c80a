// The rollback engine's follower and the way into the replay, over the
// stand-in host: the tie-break when both peers begin at once, the refusals
// (movie gates among them) and their NACKs with the summary of repeats, a
// begin below a tip only this peer committed, a seal row taken from an input
// known for certain, the baseline exchange through a real onet session pair
// on 127.0.0.1 up to the replay and the POST, the light leader's GO, the
// empty span, the ready budget, a baseline mismatch, a BEGIN that extends
// the running episode, and the BEGIN a relay lost.
#include <gtest/gtest.h>

#include "tests/net/net_fixtures.h"
#include "tests/state/rollback/rollback_host.h"

namespace rollback_test {
namespace {

class RollbackFollowTest : public RollbackTest {
protected:
    net_test::Mailbox mail;

    void SetUp() override
    {
        RollbackTest::SetUp();
        attach_mailbox();
    }

    void attach_mailbox()
    {
        mail = net_test::Mailbox{};
        route_to(mail);
    }

    void fresh(uint32_t slot)
    {
        rollback_reset();
        clear_ring();
        hc = RbeHashConfirm{};
        hc.confirmed_through = kRbNoTick;
        contract = RbInputContract{};
        bind(slot);
        attach_mailbox();
        g_replay_ticks.clear();
        g_replay_rows.clear();
    }

    // An episode replayed to its target whose post is out: it waits for the
    // peer's post.
    void open_posted(const RbBeginRecord& begin, uint32_t first, uint32_t target)
    {
        onet_rb_begin_episode(&episode, &begin);
        onet_rb_seal_inputs(&episode, first, target);
        episode.phase = kRbPhaseVerify;
        g_local_post_sent = 1;
        g_post_target = target;
    }

    // A machine told apart by seed.
    static void vary(uint32_t seed)
    {
        for (uint32_t i = 0; i < 64; ++i) wr32(ram + 0x4000 + 4 * i, seed * 0x01000193u + i);
        for (uint32_t r = 1; r < 31; ++r) g_mini_cpu.gpr[r] = seed + r;
        g_mini_cpu.pc = kResumePc;
    }

    // An episode of this peer (leader) or of the peer (follower) whose
    // snapshot is loaded at a safe point: the first baseline is out.
    void open_loaded(bool leader, uint32_t load, uint32_t target, bool light)
    {
        vary(load);
        snapshot(load);
        vary(load + 100); // the live run went on
        confirm_rows(load, target);
        const uint32_t other = local_slot == 0 ? 1 : 0;
        const uint32_t epoch = 8 | (leader ? local_slot : other);
        const RbBeginRecord begin{epoch, load + 1, load, target, 1, uint8_t(leader), uint8_t(!leader), 0, 0};
        onet_rb_begin_episode(&episode, &begin);
        episode.flags = light ? kRbFlagLight : 0;
        onet_rb_seal_inputs(&episode, load, target);
        session->current_frame = target + 2;
        enter_awaiting_baseline();
        ASSERT_EQ(safe_point(), 0) << "frozen until the replay";
        ASSERT_EQ(g_episode_snap_applied, 1);
        ASSERT_EQ(g_local_baseline_sent, 1);
    }

    // The peer's baseline with this peer's digests.
    void peer_baseline(bool ready, uint32_t core_xor = 0, uint32_t av_xor = 0, uint32_t aux_xor = 0)
    {
        accept_peer_baseline(episode.epoch, episode.load, g_local_baseline_digest ^ core_xor, ready ? 1 : 0,
                             g_local_baseline_av ^ av_xor, g_local_baseline_aux ^ aux_xor);
    }

    // An episode loaded at 30 that never hears the other side's ready answer
    // (the peer's ACK for the leader, the initiator's GO for a follower) ends
    // at budget_ms with a realign to 8, not a millisecond before.
    void expect_ready_timeout(bool leader, uint32_t budget_ms)
    {
        hold(8); // somewhere to realign to
        g_agreed_valid = 1;
        g_agreed_span_lo = g_agreed_through = 8;
        open_loaded(leader, 30, 40, false);
        peer_baseline(false);
        g_fake_ms += budget_ms - 1;
        testing::internal::CaptureStderr();
        maybe_enter_replay();
        EXPECT_EQ(episode.phase, kRbPhaseAwaitingBaseline);
        g_fake_ms += 1;
        maybe_enter_replay();
        const std::string log = testing::internal::GetCapturedStderr();
        char line[128];
        std::snprintf(line, sizeof line, "corvalith: rb ready timeout — abort (%s) waited=%ums budget=%u",
                      leader ? "no peer ready-ACK" : "no initiator GO", budget_ms, budget_ms);
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_NE(log.find(leader ? "ready timeout (peer never ACK'd baseline)" : "ready timeout (initiator never sent GO)"),
                  std::string::npos)
            << log;
        EXPECT_EQ(episode.phase, kRbPhaseLive);
    }

    std::vector<ONetMsg> sent(uint16_t type, int kind = -1) const
    {
        std::vector<ONetMsg> out;
        for (const ONetMsg& m : mail.sent_of(type))
            if (kind < 0 || m.rb_kind == kind) out.push_back(m);
        return out;
    }

    int baselines_sent(uint32_t ready) const
    {
        int n = 0;
        for (const ONetMsg& m : mail.sent_of(ONET_RB_BASELINE)) n += m.baseline_ready == ready;
        return n;
    }
};

TEST_F(RollbackFollowTest, when_both_peers_begin_at_once_the_lower_initiating_slot_keeps_its_episode_and_a_busy_guest_follows_later)
{
    enum Outcome { kYield, kDrop, kStash, kLeft };
    struct Case {
        const char* what;
        uint32_t slot;
        bool peer_rows;  // the peer's rows already known: straight on to AwaitingBaseline
        bool replaying;
        bool peer_joined; // the peer's baseline of this peer's episode came
        int32_t want_phase;
        Outcome outcome;
        const char* line;
    };
    const Case cases[] = {
        {"the guest yields in Seal", 1, false, false, false, kRbPhaseSeal, kYield,
         "corvalith: rb tie-break YIELD our epoch=9 to peer epoch=8 (slot 0 beats 1)\n"},
        {"the guest yields in AwaitingBaseline", 1, true, false, false, kRbPhaseAwaitingBaseline, kYield,
         "corvalith: rb tie-break YIELD our epoch=9 to peer epoch=8 (slot 0 beats 1)\n"},
        {"the host drops the guest's BEGIN", 0, true, false, false, kRbPhaseAwaitingBaseline, kDrop,
         "corvalith: rb tie-break WIN our epoch=8 over peer epoch=9 (slot 0 beats 1) — drop\n"},
        {"a guest already replaying stashes it", 1, true, true, false, kRbPhaseReplay, kStash,
         "corvalith: rb BEGIN stashed epoch=8 load=16 target=20 (local episode still active — apply when idle)\n"},
        {"a host whose follower began anew gives its episode up", 0, true, true, true, kRbPhaseAwaitingBaseline, kLeft,
         "corvalith: rb peer left epoch=8 for its epoch=17 — this peer's episode ends\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(c.slot);
        const uint32_t other = c.slot == 0 ? 1 : 0;
        hold(16);
        for (uint32_t t = 16; t <= 20; ++t) {
            set_row(c.slot, t, uint16_t(0xFF00 | t));
            if (c.peer_rows) set_row(other, t, uint16_t(0xEE00 | t));
        }
        session->current_frame = 18;
        ASSERT_EQ(psx_netplay_rb_begin_rewind(18, int32_t(other)), 1);
        const uint32_t ours = 8 | c.slot, theirs = 8 | other;
        ASSERT_EQ(episode.epoch, ours);
        if (c.replaying) episode.phase = kRbPhaseReplay;
        g_peer_baseline_ok = c.peer_joined ? 1 : 0;
        mail.sent.clear();

        // A peer that left begins with a count past the episode it followed.
        const uint32_t begun = c.outcome == kLeft ? theirs + 8 : theirs;
        testing::internal::CaptureStderr();
        begin_follower(begun, 18, 16, 20, int32_t(c.slot), 0);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(episode.phase, c.want_phase) << log;
        switch (c.outcome) {
        case kLeft: {
            const std::vector<ONetMsg> aborts = sent(ONET_RB_SYNC, kRbSyncAbort);
            ASSERT_EQ(aborts.size(), 3u);
            EXPECT_EQ(aborts[0].rb_epoch, ours);
            EXPECT_EQ(aborts[0].rb_mismatch, 0u) << "class 0: no cooldown on either side";
            EXPECT_EQ(aborts[0].rb_load, 0u) << "no realign for the peer";
            EXPECT_EQ(episode.epoch, begun);
            EXPECT_EQ(episode.follower, 1);
            break;
        }
        case kYield: {
            const std::vector<ONetMsg> aborts = sent(ONET_RB_SYNC, kRbSyncAbort);
            ASSERT_EQ(aborts.size(), 3u);
            EXPECT_EQ(aborts[0].rb_epoch, ours);
            EXPECT_EQ(aborts[0].rb_mismatch, 0u) << "class 0: no cooldown on either side";
            EXPECT_EQ(episode.epoch, theirs);
            EXPECT_EQ(episode.follower, 1);
            EXPECT_EQ(episode.initiator, 0);
            EXPECT_EQ(g_epoch, 1u) << "raised to the followed epoch's count";
            break;
        }
        case kDrop:
        case kStash:
            EXPECT_EQ(episode.epoch, ours);
            EXPECT_EQ(episode.follower, 0);
            EXPECT_TRUE(sent(ONET_RB_SYNC, kRbSyncAbort).empty());
            EXPECT_EQ(g_stash_begin_valid, c.outcome == kStash ? 1 : 0);
            if (c.outcome == kStash) {
                EXPECT_EQ(g_stash_begin_epoch, theirs);
                // Once this peer is idle again the stashed BEGIN is followed.
                abort_episode("test");
                testing::internal::CaptureStderr();
                apply_stashed_begin();
                const std::string unstash = testing::internal::GetCapturedStderr();
                EXPECT_NE(unstash.find("corvalith: rb BEGIN unstash epoch=8 load=16 target=20"), std::string::npos)
                    << unstash;
                EXPECT_EQ(g_stash_begin_valid, 0);
                EXPECT_EQ(episode.epoch, theirs);
                EXPECT_EQ(episode.follower, 1);
                EXPECT_EQ(episode.phase, kRbPhaseAwaitingBaseline);
            }
            break;
        }
    }
}

TEST_F(RollbackFollowTest, a_begin_that_cannot_be_followed_is_refused_with_a_nack_carrying_this_peers_frontier)
{
    struct Case {
        const char* what;
        void (*arrange)();
        const char* line;         // null: followed
        uint32_t want_frontier;   // the NACK's target field
        uint8_t flags = 0;        // the BEGIN's
    };
    const Case cases[] = {
        {"the epoch just committed", [] { g_last_commit_epoch = 8; },
         "corvalith: rb follow REFUSED epoch=8 load=16 — already committed (zombie epoch)\n", 0},
        {"a load behind the agreed tick",
         [] {
             g_agreed_valid = 1;
             g_agreed_span_lo = g_agreed_through = 32;
         },
         "corvalith: rb follow REFUSED epoch=8 load=16 — behind agreed tip=32 (zombie load)\n", 32},
        {"no snapshot at the load", [] { g_agreed_valid = 0; },
         "corvalith: rb follow REFUSED epoch=8 load=16 — snap missing (ring count=1 newest=32)\n", 0},
        {"no snapshot, but the chain's skip-snap mark for that tick",
         [] {
             g_ownership_skip_snap = 1;
             g_agreed_valid = 1;
             g_agreed_span_lo = g_agreed_through = 16;
         },
         nullptr, 0},
        {"no snapshot and the skip-snap mark of another tick",
         [] {
             g_ownership_skip_snap = 1;
             g_agreed_valid = 1;
             g_agreed_span_lo = g_agreed_through = 12;
         },
         "corvalith: rb follow REFUSED epoch=8 load=16 — snap missing (ring count=1 newest=32)\n", 0},
        {"a load past what this peer has confirmed",
         [] {
             g_agreed_valid = 1;
             g_agreed_span_lo = g_agreed_through = 8;
         },
         "corvalith: rb follow REFUSED epoch=8 load=16 — past frontier=8 (unconfirmed tip)\n", 8},
        {"a movie plays and media keyframes are off",
         [] {
             setenv("PSX_NET_FMV_MEDIA_KF", "0", 1);
             display_depth = 1;
         },
         "corvalith: rb follow REFUSED epoch=8 load=16 — FMV lockstep\n", 0},
        {"a media keyframe episode while keyframes are off", [] { setenv("PSX_NET_FMV_MEDIA_KF", "0", 1); },
         "corvalith: rb follow REFUSED epoch=8 — MEDIA-KF disabled but peer requested media episode\n", 0,
         kRbFlagMediaKf},
        {"a load in a movie's media range while keyframes are off",
         [] {
             setenv("PSX_NET_FMV_MEDIA_KF", "0", 1);
             g_fmv_media_lo = 10;
             g_fmv_media_hi = 14;
         },
         "corvalith: rb follow REFUSED epoch=8 load=16 mismatch=18 — FMV media-range (lo=10 hi=14 settle_until=0)\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(1);
        const bool snap_at_load = std::string(c.what).find("no snapshot") == std::string::npos;
        hold(snap_at_load ? 16 : 32);
        if (snap_at_load) hold(8);
        unsetenv("PSX_NET_FMV_MEDIA_KF");
        display_depth = 0;
        c.arrange();
        session->current_frame = 22;
        testing::internal::CaptureStderr();
        begin_follower(8, 18, 16, 20, 1, c.flags);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::vector<ONetMsg> nacks = sent(ONET_RB_SYNC, kRbSyncNack);
        if (!c.line) {
            EXPECT_NE(log.find("corvalith: rb follow skip-snap load=16 (ownership chain tip)\n"), std::string::npos)
                << log;
            EXPECT_EQ(episode.phase, kRbPhaseSeal);
            EXPECT_EQ(episode.follower, 1);
            EXPECT_TRUE(nacks.empty());
            continue;
        }
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(episode.phase, kRbPhaseLive);
        ASSERT_EQ(nacks.size(), 1u);
        EXPECT_EQ(nacks[0].rb_epoch, 8u);
        EXPECT_EQ(nacks[0].rb_mismatch, 18u);
        EXPECT_EQ(nacks[0].rb_load, 16u);
        EXPECT_EQ(nacks[0].rb_target, c.want_frontier);
        EXPECT_EQ(nacks[0].rb_initiator, 1) << "the refused BEGIN's edge slot";
        EXPECT_EQ(g_follow_nack_pending, 1);
        EXPECT_EQ(g_follow_nack_sends, 1u);
    }
}

// What a BEGIN names is checked against what its sender can know before it
// changes anything: the epoch must be the peer's own and not aborted, the
// span must fit the seal table and the load must lie within the inputs'
// reach of the live tick, media keyframe or not.
TEST_F(RollbackFollowTest, a_begin_outside_what_the_peer_can_know_is_refused)
{
    struct Case {
        const char* what;
        uint32_t local, epoch, mismatch, load, target;
        uint8_t flags;
        const char* line; // null: followed
    };
    const Case cases[] = {
        {"a sound begin", 1, 8, 181, 180, 190, 0, nullptr},
        {"an epoch of this peer's slot", 1, 9, 181, 180, 190, 0, "— epoch not of the peer's slot"},
        {"an aborted epoch", 1, 16, 181, 180, 190, 0, "— epoch aborted"},
        {"a target below the load", 1, 8, 181, 180, 170, 0, "— span out of bounds"},
        {"a target far past the load", 1, 8, 181, 180, 100180, 0, "— span out of bounds"},
        {"a load beyond the inputs' reach", 1, 8, 61, 60, 70, 0, "— load out of reach"},
        {"a media keyframe at a load far ahead", 1, 8, 1664521811u, 1664521810u, 1664521812u, kRbFlagMediaKf,
         "— load out of reach"},
        {"a media keyframe at a load the host has no snapshot of", 0, 9, 171, 170, 172, kRbFlagMediaKf,
         "— snap missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(c.local);
        hold(60);
        hold(180);
        rb_note_aborted_epoch(16);
        session->current_frame = 200;
        testing::internal::CaptureStderr();
        begin_follower(c.epoch, c.mismatch, c.load, c.target, 1 - int32_t(c.local), c.flags);
        const std::string log = testing::internal::GetCapturedStderr();
        if (!c.line) {
            EXPECT_EQ(episode.phase, kRbPhaseSeal) << log;
            EXPECT_EQ(episode.epoch, c.epoch);
            continue;
        }
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(episode.phase, kRbPhaseLive) << log;
        EXPECT_EQ(g_pending_load_valid, 0);
        EXPECT_EQ(session->current_frame, 200u);
        const std::vector<ONetMsg> nacks = sent(ONET_RB_SYNC, kRbSyncNack);
        ASSERT_EQ(nacks.size(), 1u) << "the sender learns of the refusal";
        EXPECT_EQ(nacks[0].rb_epoch, c.epoch);
    }

    // The peer's live tick may run a little ahead of this one's: a load past
    // this peer's own reach but within the input ring is no forgery.
    fresh(1);
    hold(180);
    session->current_frame = 180 + kRbInputReach + 8;
    testing::internal::CaptureStderr();
    begin_follower(8, 181, 180, 190, 0, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("load out of reach"), std::string::npos) << log;
}

// Both peers committed episode 17, this one through 20 and the peer only
// through 16: the ticks past 16 were never agreed, so the peer's begin from
// there is the way back to one state rather than a zombie. Refused, neither
// side would ever load a tick the other accepts.
TEST_F(RollbackFollowTest, a_begin_below_a_tip_only_this_peer_committed_is_followed)
{
    struct Case {
        const char* what;
        uint32_t peer_commit_epoch, peer_commit_tick, load;
        bool followed;
    };
    const Case cases[] = {
        {"from the peer's commit", 17, 16, 16, true},
        {"above the peer's commit", 17, 8, 16, true},
        {"below the peer's commit", 17, 16, 8, false},
        {"the peer's commit of an older episode", 9, 8, 16, false},
        {"the peer committed as far", 17, 20, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(1);
        for (uint32_t t : {8u, 16u, 20u}) hold(t);
        g_last_commit_epoch = 17;
        g_agreed_valid = 1;
        g_agreed_span_lo = g_agreed_through = 20;
        episode.resolved_through = 20;
        g_peer_commit_epoch = c.peer_commit_epoch;
        g_peer_commit_tick = c.peer_commit_tick;
        session->current_frame = 26;
        testing::internal::CaptureStderr();
        begin_follower(24, 18, c.load, 22, 0, 0);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::vector<ONetMsg> nacks = sent(ONET_RB_SYNC, kRbSyncNack);
        if (!c.followed) {
            EXPECT_NE(log.find("— behind agreed tip=20 (zombie load)"), std::string::npos) << log;
            EXPECT_EQ(episode.phase, kRbPhaseLive);
            EXPECT_EQ(nacks.size(), 1u);
            EXPECT_EQ(g_agreed_through, 20u);
            continue;
        }
        EXPECT_NE(log.find("corvalith: rb follow epoch=24 load=" + std::to_string(c.load) +
                           " below agreed tip=20 — the peer committed epoch=17 only through " +
                           std::to_string(c.peer_commit_tick) + " (unilateral tip rolled back)"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(nacks.empty()) << log;
        EXPECT_EQ(episode.phase, kRbPhaseSeal) << log;
        EXPECT_EQ(episode.follower, 1);
        EXPECT_EQ(episode.load, c.load);
        EXPECT_EQ(g_agreed_through, c.load);
        EXPECT_LE(g_agreed_span_lo, c.load);
    }
}

// A replay tick waits for a seal row that is not certain. When the input of
// that tick is known for certain anyway (this peer's own row, or the peer's
// input as the session received it) the row takes it: it is what the peer's
// seal carries, and a seal that never comes must not hold the replay until
// it times out.
TEST_F(RollbackFollowTest, a_replay_tick_waiting_for_a_seal_row_takes_the_input_known_for_certain)
{
    fresh(0);
    confirm_rows(100, 110);
    set_row(1, 105, 0xFFFF, true); // the peer's input at 105 was a guess
    const RbBeginRecord begin{8, 101, 100, 110, 1, 1, 0, 0, 0};
    onet_rb_begin_episode(&episode, &begin);
    onet_rb_seal_inputs(&episode, 100, 110);
    RbInputRow& remote = seal_table[5 * kRbSlots + 1];
    RbInputRow& own = seal_table[6 * kRbSlots + 0];
    ASSERT_EQ(remote.valid, 0) << "a guess is not sealed";
    own = RbInputRow{}; // this peer's row at 106 went missing

    testing::internal::CaptureStderr();
    EXPECT_EQ(rb_arm_rows_ready(104), 1);
    EXPECT_EQ(rb_arm_rows_ready(105), 0) << "nothing certain about slot 1 at 105 yet";
    EXPECT_EQ(rb_arm_rows_ready(105), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_containing(log, "corvalith: rb arm wait rows sim=105 slot=1"), 1) << log;

    receive(1, 105, 0xBEEF);
    EXPECT_EQ(rb_arm_rows_ready(105), 1);
    EXPECT_EQ(remote.buttons, 0xBEEF);
    EXPECT_EQ(remote.predicted, 0);
    EXPECT_EQ(remote.valid, 1);
    EXPECT_EQ(remote.tick, 105u);

    EXPECT_EQ(rb_arm_rows_ready(106), 1);
    EXPECT_EQ(own.valid, 1);
    EXPECT_EQ(own.tick, 106u);
    EXPECT_EQ(own.buttons, uint16_t(0xFFFF ^ 106));

    // Armed, the replay hands the filled rows on.
    g_replay_rows.clear();
    arm_replay_tick(105);
    ASSERT_EQ(g_replay_rows.size(), 2u);
    EXPECT_EQ(g_replay_rows[1].slot, 1u);
    EXPECT_EQ(g_replay_rows[1].buttons, 0xBEEF);
}

TEST_F(RollbackFollowTest, a_repeated_refusal_is_summed_up_every_32_and_its_nack_goes_out_24_times)
{
    fresh(1); // epoch 8 is the host's
    g_last_commit_epoch = 8;
    hold(16);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100; ++i) begin_follower(8, 18, 16, 20, 1, 0);
    EXPECT_EQ(sent(ONET_RB_SYNC, kRbSyncNack).size(), 1u) << "repeats during its series start no new one";
    for (int i = 0; i < 40; ++i) repeat_follow_nack();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_containing(log, "corvalith: rb follow REFUSED epoch=8 load=16 — already committed (zombie epoch)"),
              1)
        << log;
    EXPECT_EQ(count_containing(log, "corvalith: rb follow REFUSED (+"), 3) << log;
    for (const char* at : {"(+32 similar epoch=8 load=16) — already committed (zombie epoch)",
                           "(+64 similar", "(+96 similar"}) {
        EXPECT_EQ(count_containing(log, at), 1) << at;
    }
    EXPECT_EQ(count_containing(log, "corvalith: rb follow NACK epoch=8 load=16 frontier=0"), 1) << log;
    EXPECT_EQ(sent(ONET_RB_SYNC, kRbSyncNack).size(), 24u);
    EXPECT_EQ(g_follow_nack_pending, 0);

    // A refusal of another load prints the count of the last one first.
    testing::internal::CaptureStderr();
    begin_follower(8, 18, 12, 20, 1, 0);
    const std::string next = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_containing(next, "corvalith: rb follow REFUSED (+99 similar epoch=8 load=16)"), 1) << next;
}

TEST_F(RollbackFollowTest, equal_baselines_and_the_leaders_go_start_the_replay_over_loopback_udp)
{
    net_test::UdpPair pair;
    ASSERT_TRUE(pair.connect());
    ONetSession* leader = pair.host.get();
    session = pair.guest.get();
    bind(1);

    // The loaded snapshot's machine and this peer's live run after it.
    vary(40);
    snapshot(40);
    vary(99);
    confirm_rows(40, 43);
    session->current_frame = 44;
    ASSERT_EQ(onet_session_send_rb_sync(leader, 8, 41, 40, 43, 1, kRbSyncBegin, 0), 0);
    ASSERT_TRUE(pair.run_until([&] { return session->rb_sync_count > 0; }, 200));
    const ONetRbSyncEntry begin = session->rb_sync_queue[session->rb_sync_tail];
    begin_follower(begin.rb_epoch, begin.rb_mismatch, begin.rb_load, begin.rb_target, begin.rb_initiator,
                   begin.rb_flags);
    ASSERT_EQ(episode.phase, kRbPhaseAwaitingBaseline) << "both slots' rows were known";
    EXPECT_EQ(episode.follower, 1);

    testing::internal::CaptureStderr();
    EXPECT_EQ(safe_point(), 0);
    // What the leader computes over the same snapshot.
    CoreDigestParts core;
    netplay_core_digest_parts(cpu, &core);
    const uint32_t av = netplay_av_digest(), aux = netplay_baseline_ext_digest();
    ASSERT_TRUE(pair.run_until([&] { return leader->baseline_count > 0; }, 200));
    const ONetBaselineEntry first = leader->baseline_queue[leader->baseline_tail];
    EXPECT_EQ(first.rb_epoch, 8u);
    EXPECT_EQ(first.rb_load, 40u);
    EXPECT_EQ(first.rb_digest, core.core);
    EXPECT_EQ(first.baseline_av, av);
    EXPECT_EQ(first.baseline_aux, aux);
    EXPECT_EQ(first.baseline_ready, 0u);

    // The leader's baseline: equal, not ready yet. The follower answers
    // with its ready-ACK and waits for the GO.
    leader->baseline_tail = leader->baseline_head;
    leader->baseline_count = 0;
    uint8_t frame[kONetMaxDatagram];
    auto send_baseline = [&](uint32_t ready) {
        const int32_t n = onet_proto_encode_rb_baseline(frame, sizeof frame, leader->magic, leader->session_word, 0, 8,
                                                        40, core.core, ready, av, aux);
        onet_transport_send(&leader->transport, frame, size_t(n));
        ASSERT_TRUE(pair.run_until([&] { return session->baseline_count > 0; }, 200));
        deliver_baselines();
    };
    send_baseline(0);
    EXPECT_EQ(episode.phase, kRbPhaseAwaitingBaseline);
    EXPECT_EQ(g_episode_baseline_matched, 1);
    ASSERT_TRUE(pair.run_until(
        [&] {
            for (int i = 0; i < leader->baseline_count; ++i)
                if (leader->baseline_queue[(leader->baseline_tail + i) % 8].baseline_ready) return true;
            return false;
        },
        200));

    send_baseline(1); // the GO
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(episode.phase, kRbPhaseReplay) << log;
    EXPECT_NE(log.find("corvalith: rb replay 40..43 (first_arm=41 resume_pending=1 peer_ready=1 follower=1"),
              std::string::npos)
        << log;
    EXPECT_EQ(session->current_frame, 41u);
    EXPECT_EQ(hc.confirmed_through, 40u);
    // The first replayed tick got every slot's sealed row.
    ASSERT_EQ(g_replay_ticks, std::vector<uint32_t>{41});
    ASSERT_EQ(g_replay_rows.size(), 2u);
    for (const ReplayCall& r : g_replay_rows) {
        EXPECT_EQ(r.tick, 41u);
        EXPECT_EQ(r.buttons, uint16_t(0xFFFF ^ (41 + r.slot)));
    }

    // The loaded machine resumes, the host replays to the target and posts.
    EXPECT_EQ(safe_point(), 1);
    EXPECT_EQ(drive_replay(), 3u);
    EXPECT_EQ(g_replay_ticks, (std::vector<uint32_t>{41, 42, 43}));
    EXPECT_EQ(episode.phase, kRbPhaseVerify);
    ASSERT_TRUE(pair.run_until([&] { return leader->post_count > 0; }, 200));
    const ONetPostEntry post = leader->post_queue[leader->post_tail];
    EXPECT_EQ(post.rb_epoch, 8u);
    EXPECT_EQ(post.rb_target, 43u);
    EXPECT_EQ(post.rb_digest, g_post_digest);
}

TEST_F(RollbackFollowTest, a_leader_sends_its_go_once_the_follower_is_ready_or_at_once_in_a_light_episode)
{
    struct Case {
        const char* what;
        bool light;
        uint32_t target; // load is 30
        int32_t want_phase; // after the peer's baseline without its ready flag
    };
    const Case cases[] = {
        {"a light episode", true, 32, kRbPhaseReplay},
        {"a full episode waits for the ready-ACK", false, 40, kRbPhaseAwaitingBaseline},
        {"a light empty span", true, 30, kRbPhaseReplay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(0);
        open_loaded(true, 30, c.target, c.light);
        EXPECT_EQ(baselines_sent(0), c.light ? 1 : 8) << "a light episode's first baseline goes once";
        mail.sent.clear();

        peer_baseline(false);
        EXPECT_EQ(episode.phase, c.want_phase);
        if (c.light) {
            EXPECT_GE(baselines_sent(1), 8) << "the GO, sent for a peer that waits for it";
        } else {
            EXPECT_EQ(baselines_sent(1), 0);
            peer_baseline(true);
            EXPECT_EQ(episode.phase, kRbPhaseReplay);
            EXPECT_GE(baselines_sent(1), 8);
        }
        if (c.target == 30) {
            // The empty span posts once the loaded machine has resumed.
            EXPECT_EQ(g_empty_span_verify_pending, 1);
            EXPECT_TRUE(sent(ONET_RB_POST).empty());
            EXPECT_EQ(safe_point(), 1);
            EXPECT_EQ(episode.phase, kRbPhaseVerify);
            const std::vector<ONetMsg> posts = sent(ONET_RB_POST);
            ASSERT_EQ(posts.size(), 1u);
            EXPECT_EQ(posts[0].rb_target, 30u);
        } else {
            EXPECT_EQ(session->current_frame, 31u);
            EXPECT_EQ(g_replay_ticks, std::vector<uint32_t>{31});
        }
    }
}

TEST_F(RollbackFollowTest, the_ready_handshake_waits_ten_round_trips_within_4_to_12_seconds)
{
    struct Case {
        uint32_t rtt_ms;
        uint32_t budget_ms;
    };
    for (const Case c : {Case{350, 4000}, Case{600, 6000}, Case{1500, 12000}}) {
        for (const bool leader : {true, false}) {
            SCOPED_TRACE(std::to_string(c.rtt_ms) + (leader ? " leader" : " follower"));
            fresh(leader ? 0 : 1);
            g_rb_rtt_ms = c.rtt_ms;
            expect_ready_timeout(leader, c.budget_ms);
        }
    }
}

// Each peer times the POST exchange from its own POST to the peer's: when
// the peer is still replaying, its lag is in the sample. Both peers healthy on
// a 60 ms link, one replaying about a second behind in most episodes: the
// ready wait of a later episode whose peer never answers stays at 4 s rather
// than growing to ten such samples.
TEST_F(RollbackFollowTest, a_peer_replaying_behind_does_not_stretch_the_ready_wait)
{
    fresh(0);
    g_fake_ms = 100000;
    uint32_t epoch = 8;
    for (const uint32_t lag_ms : {60u, 1090u, 1090u, 1090u, 60u, 1090u, 1090u, 1090u, 1090u, 1090u}) {
        SCOPED_TRACE(lag_ms);
        const RbBeginRecord begin{epoch, 41, 40, 44, 1, 1, 0, 0, 0};
        open_posted(begin, 40, 44);
        g_post_digest = 0x1111;
        g_post_av = 0x2222;
        g_verify_wait_ms = g_fake_ms;
        g_fake_ms += lag_ms;
        receive_post(epoch, 44);
        testing::internal::CaptureStderr();
        psx_netplay_rb_pump();
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(episode.phase, kRbPhaseTipHold) << log;
        rb_clear_post_state();
        rb_reset_episode_record(&episode);
        epoch += 2;
        g_fake_ms += 1000;
    }
    expect_ready_timeout(true, 4000);
}

TEST_F(RollbackFollowTest, a_baseline_that_differs_aborts_the_episode_naming_the_digest)
{
    struct Case {
        uint32_t core_xor, av_xor, aux_xor;
        const char* what;
    };
    for (const Case& c : {Case{1, 0, 0, "baseline core mismatch local="}, Case{0, 2, 0, "baseline av mismatch local="},
                          Case{0, 0, 4, "baseline ext mismatch local="}}) {
        SCOPED_TRACE(c.what);
        fresh(1);
        hold(8);
        open_loaded(false, 30, 40, false);
        const uint32_t local = c.core_xor ? g_local_baseline_digest : c.av_xor ? g_local_baseline_av : g_local_baseline_aux;
        const uint32_t peer = local ^ (c.core_xor | c.av_xor | c.aux_xor);
        testing::internal::CaptureStderr();
        peer_baseline(true, c.core_xor, c.av_xor, c.aux_xor);
        const std::string log = testing::internal::GetCapturedStderr();
        char want[96];
        std::snprintf(want, sizeof want, "corvalith: rb episode ABORT — %s%08x peer=%08x", c.what, local, peer);
        EXPECT_NE(log.find(want), std::string::npos) << log;
        EXPECT_NE(log.find("corvalith: rb fork cap — next load must be < 30 (baseline mismatch there)"),
                  std::string::npos)
            << log;
        EXPECT_EQ(episode.phase, kRbPhaseLive);
        EXPECT_EQ(sent(ONET_RB_SYNC, kRbSyncAbort).size(), 3u);
    }
}

TEST_F(RollbackFollowTest, an_abort_with_nowhere_to_realign_resumes_the_loaded_snapshot_instead_of_leaving_it_half_done)
{
    // Only the episode's own snapshot is in the ring, and the mismatch caps
    // every load below it: no realign tick.
    open_loaded(false, 30, 40, false);
    const Bytes loaded = ring_image(30);
    ASSERT_EQ(g_pending_resume_valid, 1);
    testing::internal::CaptureStderr();
    peer_baseline(true, 1);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("corvalith: rb realign SKIPPED — no snap below fork cap 30"), std::string::npos) << log;
    EXPECT_NE(log.find("corvalith: rb rewind cooldown until sim=132 (baseline core mismatch"), std::string::npos) << log;
    const std::vector<ONetMsg> aborts = sent(ONET_RB_SYNC, kRbSyncAbort);
    ASSERT_EQ(aborts.size(), 3u);
    EXPECT_EQ(aborts[0].rb_mismatch, 3u) << "class 3: no realign tick";
    EXPECT_EQ(aborts[0].rb_load, 0u);
    ASSERT_EQ(episode.phase, kRbPhaseLive);

    // The machine holds the snapshot: it resumes there, and the session's
    // tick follows it, rather than the interrupted live code running on
    // over the loaded state.
    EXPECT_EQ(safe_point(), 1);
    EXPECT_EQ(g_sched_escape.pc, kResumePc);
    EXPECT_EQ(session->current_frame, 31u);
    EXPECT_EQ(first_difference(memory_image(), loaded), "");
}

TEST_F(RollbackFollowTest, a_begin_of_the_running_episode_that_reaches_further_extends_the_followers_span)
{
    struct Case {
        const char* what;
        int32_t phase; // Verify or TipHold, at tip 110 of load 100
        uint32_t mismatch, target;
        uint8_t flags;
        bool desync_hold;
        int32_t want_phase;
        const char* line;
    };
    const Case cases[] = {
        {"from Verify the new ticks replay without a load", kRbPhaseVerify, 101, 115, 0, false, kRbPhaseReplay,
         "corvalith: rb tip-extend FOLLOW Verify→Replay epoch=8 110→115 first=111 (no snap)"},
        {"a re-replay asked for in the hold waits for its end", kRbPhaseTipHold, 112, 115, kRbFlagRereplay, false,
         kRbPhaseTipHold, "corvalith: rb tip-extend FOLLOW rereplay DEFER epoch=8 from=110 tip=115 slot=0"},
        {"past 64 rows the hold commits", kRbPhaseTipHold, 101, 170, 0, false, kRbPhaseLive,
         "corvalith: rb tip-extend FOLLOW SPAN CAP epoch=8 110→170 — tip-hold commit"},
        {"the desync hold after a movie keeps the target in Verify", kRbPhaseVerify, 101, 115, 0, true,
         kRbPhaseVerify, "corvalith: rb tip-extend FOLLOW REFUSED epoch=8 110→115 — FMV lockstep (keep target)"},
        {"the desync hold after a movie commits the hold", kRbPhaseTipHold, 101, 115, 0, true, kRbPhaseLive,
         "corvalith: rb tip-extend FOLLOW REFUSED epoch=8 110→115 — FMV lockstep (tip-hold commit)"},
    };
    constexpr uint32_t kHoldFrames = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh(1);
        episode.tip_hold_frames = kHoldFrames;
        hold(100);
        confirm_rows(100, 116);
        const RbBeginRecord begin{8, 101, 100, 110, 0, 0, 1, 0, 0};
        open_posted(begin, 100, 110);
        g_episode_load_tick = 100;
        session->current_frame = 111;
        g_mini_cpu.pc = kResumePc;
        if (c.phase == kRbPhaseTipHold) {
            enter_tip_hold(110);
            ASSERT_EQ(episode.phase, kRbPhaseTipHold);
        }
        if (c.desync_hold) {
            g_fmv_unmatched_desync = 1;
            g_fmv_unmatched_desync_arm_sim = 111;
        }
        testing::internal::CaptureStderr();
        begin_follower(8, c.mismatch, 100, c.target, 0, c.flags);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        ASSERT_EQ(episode.phase, c.want_phase) << log;
        if (c.want_phase == kRbPhaseLive) {
            EXPECT_NE(log.find("corvalith: rb episode commit through=110 (tip-hold)"), std::string::npos) << log;
            EXPECT_EQ(g_agreed_through, 110u);
            continue;
        }
        EXPECT_EQ(episode.epoch, 8u);
        EXPECT_EQ(episode.follower, 1);
        if (c.desync_hold) {
            EXPECT_EQ(episode.target, 110u);
            continue;
        }
        EXPECT_EQ(episode.target, c.target);
        EXPECT_EQ(g_local_post_sent, 0) << "the old tip's POST no longer stands";
        if (c.want_phase == kRbPhaseReplay) {
            EXPECT_EQ(g_pending_load_valid, 0);
            EXPECT_EQ(g_tip_extend_from_tick, 110u);
            EXPECT_EQ(session->current_frame, 111u);
            EXPECT_EQ(g_replay_ticks, std::vector<uint32_t>{111});
        } else {
            EXPECT_EQ(g_tip_hold_rereplay_pending, 1);
            EXPECT_EQ(g_tip_hold_rereplay_from, 110u);
            EXPECT_EQ(g_tip_hold_rereplay_mismatch, 112u);
            EXPECT_EQ(g_tip_hold_until, 115 + kHoldFrames);
            EXPECT_EQ(g_tip_hold_coalesce_n, 1u);
        }
    }
}

TEST_F(RollbackFollowTest, a_retransmitted_begin_repeats_the_first_begins_flags)
{
    // A relay loses the leader's first BEGIN.
    int begins_dropped = 0;
    net_test::LinkPolicy relay;
    relay.drop_if = [&](int direction, const uint8_t* data, size_t length) {
        ONetMsg m;
        const bool begin = direction == 0 && onet_proto_decode(data, length, net_test::kMagic, &m) == 0 &&
                           m.type == ONET_RB_SYNC && m.rb_kind == kRbSyncBegin;
        return begin && begins_dropped++ == 0;
    };
    net_test::UdpPair pair(relay);
    ASSERT_TRUE(pair.connect());
    ONetSession* guest = pair.guest.get();
    session = pair.host.get();
    bind(0);

    // The mismatch lies in the media window of a movie: the episode carries
    // a media keyframe.
    g_fmv_media_lo = 10;
    g_fmv_media_hi = 20;
    hold(16);
    for (uint32_t t = 16; t <= 40; ++t) set_row(0, t, 0xFFFF);
    session->current_frame = 40;
    ASSERT_EQ(psx_netplay_rb_begin_rewind(40, 1), 1);
    ASSERT_EQ(g_media_kf_episode, 1);
    const uint32_t epoch = episode.epoch, load = episode.load, target = episode.target;
    pair.step();
    ASSERT_EQ(begins_dropped, 1);
    EXPECT_EQ(guest->rb_sync_count, 0);

    g_fake_ms += 40;
    maybe_rexmit_begin();
    ASSERT_TRUE(pair.run_until([&] { return guest->rb_sync_count > 0; }, 200));
    const ONetRbSyncEntry rexmit = guest->rb_sync_queue[guest->rb_sync_tail];
    EXPECT_EQ(rexmit.rb_kind, kRbSyncBegin);
    EXPECT_EQ(rexmit.rb_epoch, epoch);
    EXPECT_EQ(int(rexmit.rb_flags), kRbFlagMediaKf);

    // The guest, running this same program, opens a media keyframe episode.
    psx_netplay_rb_unbind();
    rollback_reset();
    clear_ring();
    contract = RbInputContract{};
    session = guest;
    bind(1);
    hold(load);
    begin_follower(rexmit.rb_epoch, rexmit.rb_mismatch, rexmit.rb_load, rexmit.rb_target, rexmit.rb_initiator,
                   rexmit.rb_flags);
    EXPECT_EQ(episode.epoch, epoch);
    EXPECT_EQ(episode.target, target);
    EXPECT_EQ(episode.follower, 1);
    EXPECT_EQ(int(g_media_kf_episode), 1);
}

} // namespace
} // namespace rollback_test
