// The rollback engine's per-frame pump over the stand-in host: the RB_SYNC
// kinds it acts on (a COMMIT only when it moves on, one ABORT per epoch, the
// NACK of a peer ahead or behind with the abort and realign each owes, any
// other kind followed as a BEGIN and a refusal repeated 24 times), the ticks
// of NACKs, RESOLVEDs and COMMITs past what the peer can have settled, the seal
// rows it merges or stashes (never for this peer's own slot; a raise of the
// tip in Verify replayed on from it), the peer's
// POST matched at the tip (a higher tip followed or the episode ended; one
// past this peer's commit answered with the COMMIT again), the host's media
// keyframe offered by hash, the replay's baseline bursts, the quiet end of a
// tip hold and its caps, the
// timeouts of Seal, Replay and Verify on an injected clock, and the host's
// state taking over a fork no episode can heal any more, never a state built
// on a guess the host played wrong.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "state/netplay/netplay_internal.h"
#include "tests/net/net_fixtures.h"
#include "tests/state/rollback/rollback_host.h"

namespace rollback_test {
namespace {

class NetplayRbPump : public RollbackTest {
protected:
    net_test::Mailbox mail;

    void SetUp() override
    {
        RollbackTest::SetUp();
        state_netplay::netplay_rb_pump_reset(); // the pump's log-once keys
        route_to(mail);
    }
    void TearDown() override
    {
        g_np.host_pad_valid = 0; // the netplay runtime's live pad, set by the tip-hold cases
        g_np.host_pad = 0;
        RollbackTest::TearDown();
    }

    void push_sync(uint32_t epoch, uint8_t kind, uint32_t mismatch, uint32_t load, uint32_t target = 0,
                   uint8_t edge = 1, uint8_t flags = 0)
    {
        session->rb_sync_queue[session->rb_sync_head] = ONetRbSyncEntry{epoch, mismatch, load, target, edge, kind, flags};
        session->rb_sync_head = (session->rb_sync_head + 1) % 8;
        ++session->rb_sync_count;
    }
    // One seal-rows message: rows of (buttons, predicted) from first_row on.
    void push_seal(uint32_t epoch, uint32_t base, uint32_t target, uint8_t slot, uint32_t first_row,
                   const std::vector<std::pair<uint16_t, bool>>& rows)
    {
        ONetSealEntry& e = session->seal_queue[session->seal_head];
        e = ONetSealEntry{};
        e.rb_epoch = epoch;
        e.rb_mismatch = base;
        e.rb_target = target;
        e.seal_first_row = first_row;
        e.seal_slot = slot;
        e.seal_count = uint16_t(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            e.seal_rows[i][0] = uint8_t(rows[i].first);
            e.seal_rows[i][1] = uint8_t(rows[i].first >> 8);
            e.seal_rows[i][5] = rows[i].second ? 1 : 0; // predicted
            e.seal_rows[i][6] = 1;                      // valid
        }
        session->seal_head = (session->seal_head + 1) % 8;
        ++session->seal_count;
    }
    // An open episode of the peer's (epoch 8 | 1) from load to target, sealed.
    void open_episode(int phase, uint32_t load, uint32_t target, uint32_t epoch = 9)
    {
        const RbBeginRecord begin{epoch, load + 1, load, target, 1, 0, 1, 0, 0};
        onet_rb_begin_episode(&episode, &begin);
        onet_rb_seal_inputs(&episode, load, target);
        episode.phase = phase;
    }
    // An episode this peer (slot 0) leads.
    void open_lead(int phase, uint32_t load, uint32_t target, uint32_t epoch = 40)
    {
        const RbBeginRecord begin{epoch, load + 1, load, target, 1, 1, 0, 0, 0};
        onet_rb_begin_episode(&episode, &begin);
        onet_rb_seal_inputs(&episode, load, target);
        episode.phase = phase;
    }
    // A fresh episode 40..44 this peer leads at session tick live, with
    // snapshots at ring_ticks, no peer input, the agreed watermark at 45 and
    // a cooldown until 10: where the peer's NACK lands.
    void lead_awaiting_nack(const std::vector<uint32_t>& ring_ticks, uint32_t live)
    {
        rollback_reset();
        state_netplay::netplay_rb_pump_reset();
        clear_ring();
        hc = RbeHashConfirm{};
        bind(0);
        mail.sent.clear();
        route_to(mail);
        for (uint32_t t : ring_ticks) hold(t);
        for (auto& slot_ring : session->remote_inputs) {
            for (ONetInputFrame& f : slot_ring) f = ONetInputFrame{};
        }
        session->current_frame = live;
        open_lead(kRbPhaseSeal, 40, 44);
        g_agreed_valid = 1;
        g_agreed_through = g_agreed_span_lo = 45;
        g_rewind_cooldown_until = 10;
    }
    // The engine, the netplay runtime and the ring as a session starts, this
    // peer in slot.
    void fresh_session(uint32_t slot)
    {
        rollback_reset();
        state_netplay::netplay_reset();
        clear_ring();
        hc = RbeHashConfirm{};
        bind(slot);
        mail = net_test::Mailbox{};
        route_to(mail);
    }
    // A fresh episode 20..44 verifying this peer's POST of 44 at session
    // tick 46, led by this peer (epoch 40) or by the peer (41); inputs known
    // through confirmed, snapshots at ring_ticks.
    void verifying_44(bool lead, uint32_t confirmed, std::initializer_list<uint32_t> ring_ticks = {})
    {
        rollback_reset();
        clear_ring();
        bind(0);
        for (uint32_t t : ring_ticks) hold(t);
        route_to(mail);
        mail.sent.clear();
        confirm_rows(20, confirmed);
        session->current_frame = 46;
        if (lead)
            open_lead(kRbPhaseVerify, 20, 44, 40);
        else
            open_episode(kRbPhaseVerify, 20, 44, 41);
        g_local_post_sent = 1;
        g_post_target = 44;
        g_fake_ms = 50000;
        g_verify_wait_ms = 50000;
    }
    // The RB_SYNC frames of one kind this peer sent.
    std::vector<ONetMsg> sent_sync(uint8_t kind) const
    {
        std::vector<ONetMsg> out;
        for (const ONetMsg& m : mail.sent_of(ONET_RB_SYNC))
            if (m.rb_kind == kind) out.push_back(m);
        return out;
    }
    // An episode 20..30 verified and holding at its tip since 10,000 ms,
    // at session tick 31.
    void hold_tip_at_30()
    {
        open_episode(kRbPhaseVerify, 20, 30, 8);
        session->current_frame = 31;
        g_fake_ms = 10000;
        ::testing::internal::CaptureStderr();
        enter_tip_hold(30);
        ::testing::internal::GetCapturedStderr();
    }
    std::string pump()
    {
        ::testing::internal::CaptureStderr();
        psx_netplay_rb_pump();
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(NetplayRbPump, a_sync_of_kind_five_is_followed_as_a_begin)
{
    for (uint8_t kind : {uint8_t(kRbSyncBegin), uint8_t(5)}) {
        SCOPED_TRACE(int(kind));
        rollback_reset();
        bind(0);
        route_to(mail);
        session->current_frame = 60;
        push_sync(24 | 1, kind, 41, 40, 43);
        pump();
        // The ring holds no snapshot at 40: the follower refuses with a NACK.
        EXPECT_EQ(g_follow_nack_pending, 1);
        EXPECT_EQ(g_follow_nack_epoch, 24u | 1u);
        EXPECT_EQ(g_follow_nack_load, 40u);
    }
}

TEST_F(NetplayRbPump, a_refused_begin_is_answered_with_24_nacks_in_all_one_per_pump)
{
    session->current_frame = 60;
    push_sync(24 | 1, kRbSyncBegin, 41, 40, 43);
    pump();
    EXPECT_EQ(sent_sync(kRbSyncNack).size(), 2u) << "the refusal's own NACK and the first repeat";
    for (int i = 0; i < 30; ++i) pump();
    const std::vector<ONetMsg> nacks = sent_sync(kRbSyncNack);
    EXPECT_EQ(nacks.size(), 24u);
    for (const ONetMsg& m : nacks) {
        EXPECT_EQ(m.rb_epoch, 24u | 1u);
        EXPECT_EQ(m.rb_load, 40u);
    }
    EXPECT_EQ(g_follow_nack_pending, 0);
}

TEST_F(NetplayRbPump, a_commit_counts_only_when_it_moves_on_within_its_epoch)
{
    struct Step {
        uint32_t epoch, tick, want_tick, want_resolved;
    } steps[] = {
        {9, 0, 0, 0},    // tick 0: nothing
        {9, 50, 50, 50}, // first commit
        {9, 40, 50, 50}, // not above the last of its epoch
        {9, 50, 50, 50},
        {17, 45, 45, 50}, // another epoch starts over; the watermark only grows
    };
    for (const Step& k : steps) {
        push_sync(k.epoch, kRbSyncCommit, 0, k.tick);
        pump();
        EXPECT_EQ(g_peer_commit_tick, k.want_tick) << k.epoch << "/" << k.tick;
        EXPECT_EQ(g_peer_resolved_through, k.want_resolved) << k.epoch << "/" << k.tick;
    }
}

TEST_F(NetplayRbPump, an_abort_counts_once_per_epoch_and_raises_the_mismatch_streak_by_class)
{
    session->current_frame = 100;
    for (int copy = 0; copy < 3; ++copy) push_sync(33, kRbSyncAbort, 2, 0);
    const std::string err = pump();
    EXPECT_EQ(count_containing(err, "corvalith: rb rewind cooldown until sim=148 (peer abort (idle) epoch=33 class=2)"), 1)
        << err;
    EXPECT_EQ(g_rewind_cooldown_until, 148u);
    EXPECT_EQ(g_bl_mismatch_streak, 0u) << "an idle abort leaves the streak";

    g_rewind_cooldown_until = 0;
    g_peer_cooldown_quiet_until = 0;
    open_episode(kRbPhaseSeal, 90, 95, 41);
    push_sync(41, kRbSyncAbort, 2, 0);
    pump();
    EXPECT_EQ(episode.phase, kRbPhaseLive);
    EXPECT_EQ(g_bl_mismatch_streak, 2u);
    EXPECT_EQ(g_rewind_cooldown_until, 148u);
    EXPECT_EQ(g_promote_sweep, 1);

    open_episode(kRbPhaseSeal, 90, 95, 49);
    push_sync(49, kRbSyncAbort, 1, 0);
    pump();
    EXPECT_EQ(g_bl_mismatch_streak, 3u);
    EXPECT_EQ(g_rewind_cooldown_until, 148u) << "class 1 asks for less than what runs";

    open_episode(kRbPhaseSeal, 90, 95, 57);
    push_sync(57, kRbSyncAbort, 0, 0);
    const std::string cleared = pump();
    EXPECT_EQ(g_bl_mismatch_streak, 0u);
    EXPECT_EQ(g_rewind_cooldown_until, 0u);
    EXPECT_NE(cleared.find("corvalith: rb rewind cooldown cleared (peer abort epoch=57 class=0)"), std::string::npos)
        << cleared;
}

// A peer's ABORT may name the tick it realigned to; this peer follows only
// within the inputs' reach (112 ticks below the live tick), since a machine
// further back can never take the peer's inputs again.
TEST_F(NetplayRbPump, an_abort_realigns_only_within_the_inputs_reach)
{
    struct Case {
        const char* what;
        bool open;            // the ABORT is of the open episode
        uint32_t realign;     // the tick the ABORT names
        uint32_t want_sim;    // the session tick after it
    };
    const Case cases[] = {
        {"idle, 80 back", false, 320, 321},
        {"idle, 200 back", false, 200, 400},
        {"idle, just past the reach", false, 287, 400},
        {"open episode, 80 back", true, 320, 321},
        {"open episode, 200 back", true, 200, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rollback_reset();
        state_netplay::netplay_rb_pump_reset();
        clear_ring();
        bind(0);
        route_to(mail);
        for (uint32_t t = 160; t <= 400; t += 8) hold(t);
        hold(287);
        session->current_frame = 400;
        if (c.open) open_episode(kRbPhaseSeal, 390, 395, 41);
        push_sync(41, kRbSyncAbort, 1, c.realign);
        const std::string err = pump();
        EXPECT_EQ(rb_sim_tick(), c.want_sim) << err;
        EXPECT_EQ(g_live_realign_pending, c.want_sim != 400 ? 1 : 0) << err;
    }
}

// The peer's episode 17 arrives while this peer still follows its episode
// 9: its BEGIN and baseline wait in the stashes. The peer's ABORT of 17
// clears them, and a late copy of its BEGIN no longer opens it.
TEST_F(NetplayRbPump, an_abort_of_a_stashed_epoch_drops_it_for_good)
{
    for (uint32_t t = 40; t <= 64; t += 8) hold(t);
    session->current_frame = 60;
    open_episode(kRbPhaseSeal, 40, 44, 9);
    push_sync(17, kRbSyncBegin, 49, 48, 52);
    pump();
    ASSERT_EQ(g_stash_begin_valid, 1);
    ASSERT_EQ(g_stash_begin_epoch, 17u);
    session->baseline_queue[0] = ONetBaselineEntry{17, 48, 0x1234, 0, 0, 0};
    session->baseline_head = 1;
    session->baseline_tail = 0;
    session->baseline_count = 1;
    push_seal(17, 48, 52, 1, 0, {{0xFFFE, false}});
    pump();
    ASSERT_EQ(g_stash_bl_valid, 1);
    ASSERT_EQ(g_stash_seal_rows[0].valid, 1u);

    push_sync(17, kRbSyncAbort, 1, 0);
    pump();
    EXPECT_EQ(g_stash_begin_valid, 0);
    EXPECT_EQ(g_stash_bl_valid, 0);
    EXPECT_EQ(g_stash_seal_rows[0].valid, 0u);
    EXPECT_EQ(episode.epoch, 9u) << "the episode this peer follows goes on";

    abort_episode("test");
    ASSERT_EQ(episode.phase, kRbPhaseLive);
    push_sync(17, kRbSyncBegin, 49, 48, 52);
    const std::string err = pump();
    EXPECT_EQ(episode.phase, kRbPhaseLive) << err;
    EXPECT_NE(err.find("corvalith: rb follow REFUSED epoch=17 load=48 target=52 — epoch aborted"), std::string::npos)
        << err;
}

// The peer gave an episode up before its BEGIN got here (the first copy
// lost, a retransmission late behind the ABORT): following it would wait
// seconds for a peer that is no longer in it.
TEST_F(NetplayRbPump, an_abort_that_overtakes_its_begin_keeps_the_begin_from_opening)
{
    for (uint32_t t = 40; t <= 64; t += 8) hold(t);
    session->current_frame = 60;
    push_sync(17, kRbSyncAbort, 0, 0);
    pump();
    ASSERT_EQ(episode.phase, kRbPhaseLive);

    push_sync(17, kRbSyncBegin, 49, 48, 52);
    const std::string err = pump();
    EXPECT_EQ(episode.phase, kRbPhaseLive) << err;
    EXPECT_NE(err.find("corvalith: rb follow REFUSED epoch=17 load=48 target=52 — epoch aborted"), std::string::npos)
        << err;
    const std::vector<ONetMsg> nacks = sent_sync(kRbSyncNack);
    ASSERT_EQ(nacks.size(), 2u) << "the refusal's own NACK and the first repeat";
    EXPECT_EQ(nacks[0].rb_epoch, 17u);
    EXPECT_EQ(nacks[0].rb_load, 48u);
}

// A peer that aborts a fresh epoch every 24 ticks, each asking for the
// longest cooldown, holds rewinds off for at most 90 ticks at a time, and a
// stretch as long follows each in which the corrections deferred meanwhile
// can begin their repair.
TEST_F(NetplayRbPump, a_peer_cannot_keep_the_rewind_cooldown_up)
{
    uint32_t longest = 0, run = 0, quiet = 0, shortest_quiet = ~0u, cooled = 0;
    bool seen_cooldown = false;
    for (uint32_t sim = 100; sim < 2100; ++sim) {
        session->current_frame = sim;
        if (sim % 24 == 0) {
            push_sync((sim / 24) * 8 + 1, kRbSyncAbort, 3, 0);
            pump();
        }
        if (sim < g_rewind_cooldown_until) {
            if (seen_cooldown && quiet) shortest_quiet = std::min(shortest_quiet, quiet);
            seen_cooldown = true;
            quiet = 0;
            longest = std::max(longest, ++run);
            ++cooled;
        } else {
            run = 0;
            ++quiet;
        }
    }
    EXPECT_GT(cooled, 0u);
    EXPECT_LE(longest, 90u);
    EXPECT_GE(shortest_quiet, 90u);
    EXPECT_LE(cooled, 1000u);
}

TEST_F(NetplayRbPump, seal_rows_merge_into_the_open_episode_and_wait_in_the_stash_otherwise)
{
    // Nine messages of an epoch not open yet: the ninth takes the eighth's place.
    for (uint32_t m = 0; m < 9; ++m) {
        push_seal(65, 10, 12, 1, m, {{0xFFFE, false}});
        pump();
    }
    for (uint32_t i = 0; i < kRbStashedSealEntries; ++i) {
        EXPECT_EQ(g_stash_seal_rows[i].valid, 1u);
        EXPECT_EQ(g_stash_seal_rows[i].first_row, i == kRbStashedSealEntries - 1 ? 8u : i) << i;
    }
    for (RbStashedSealRows& e : g_stash_seal_rows) e = RbStashedSealRows{};

    open_episode(kRbPhaseSeal, 10, 12);
    RbInputRow* rows = episode.seal_rows;
    const uint32_t count = episode.sealed_count;
    ASSERT_GE(count, 3u);
    // Row 0 of slot 1 known, row 1 predicted.
    rows[0 * kRbSlots + 1] = RbInputRow{10, 0xFFF0, 0, 0, 0, 1, 0, 0};
    rows[1 * kRbSlots + 1] = RbInputRow{11, 0xFFF1, 0, 0, 1, 1, 0, 0};
    episode.sealed_mask[1] = 0;
    push_seal(9, 10, 12, 1, 0, {{0xAAAA, true}, {0xBBBB, false}});
    pump();
    EXPECT_EQ(rows[0 * kRbSlots + 1].buttons, 0xFFF0) << "a prediction never replaces a known row";
    EXPECT_EQ(rows[1 * kRbSlots + 1].buttons, 0xBBBB);
    EXPECT_EQ(rows[1 * kRbSlots + 1].predicted, 0);
    EXPECT_EQ(episode.sealed_mask[1] & 3u, 3u) << "both rows arrived";

    // A target one past what the table holds merges nothing.
    const uint32_t before = rows[2 * kRbSlots + 1].buttons;
    push_seal(9, 10, 10 + kTableRows, 1, 2, {{0x1234, false}});
    pump();
    EXPECT_EQ(rows[2 * kRbSlots + 1].buttons, before);
    EXPECT_EQ(episode.target, 12u);
}

TEST_F(NetplayRbPump, seal_rows_a_peer_sends_for_this_peers_own_slot_are_refused)
{
    confirm_rows(10, 12);
    open_episode(kRbPhaseSeal, 10, 12);
    const RbInputRow* rows = episode.seal_rows;
    std::vector<RbInputRow> own;
    for (uint32_t r = 0; r < episode.sealed_count; ++r) own.push_back(rows[r * kRbSlots + 0]);
    ASSERT_EQ(own[0].valid, 1);
    const uint64_t mask = episode.sealed_mask[0];
    push_seal(9, 10, 12, 0, 0, {{0x0000, false}, {0x0000, false}, {0x0000, false}});
    pump();
    for (uint32_t r = 0; r < episode.sealed_count; ++r) {
        EXPECT_EQ(rows[r * kRbSlots + 0].buttons, own[r].buttons) << r;
        EXPECT_EQ(rows[r * kRbSlots + 0].predicted, own[r].predicted) << r;
    }
    EXPECT_EQ(episode.sealed_mask[0], mask);

    // Nor are they kept for an episode to come.
    push_seal(17, 10, 12, 0, 0, {{0x0000, false}});
    pump();
    for (const RbStashedSealRows& e : g_stash_seal_rows) EXPECT_EQ(e.valid, 0u);
}

TEST_F(NetplayRbPump, a_quiet_tip_hold_commits_after_100_ms_with_3_frames_and_150_ms_with_12)
{
    struct Case {
        uint32_t frames;
        double quiet_ms;
    } cases[] = {{3, 100}, {12, 150}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.frames);
        rollback_reset();
        bind(0);
        route_to(mail);
        episode.tip_hold_frames = k.frames;
        episode.invent_slack = 0;
        confirm_rows(20, 30);
        set_row(1, 30, 0xFFFF); // nothing held at the tip
        hold_tip_at_30();
        ASSERT_EQ(episode.phase, kRbPhaseTipHold);
        g_fake_ms = 10010;
        pump(); // the quiet period starts
        g_fake_ms = 10010 + k.quiet_ms - 1;
        pump();
        EXPECT_EQ(episode.phase, kRbPhaseTipHold);
        g_fake_ms = 10010 + k.quiet_ms;
        const std::string err = pump();
        EXPECT_EQ(episode.phase, kRbPhaseLive) << err;
    }
}

TEST_F(NetplayRbPump, a_replaying_follower_bursts_ready_baselines_and_a_leader_not_ready_ones_until_the_peer_is)
{
    struct Case {
        const char* what;
        bool follower, peer_ready, post_sent;
        int want_ready; // the bursts' ready flag; -1: nothing is sent
    } cases[] = {
        {"follower", true, false, false, 1},
        {"follower after its POST", true, false, true, -1},
        {"leader", false, false, false, 0},
        {"leader with the peer ready", false, true, false, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        rollback_reset();
        bind(0);
        mail.sent.clear();
        route_to(mail);
        session->current_frame = 42;
        if (k.follower)
            open_episode(kRbPhaseReplay, 40, 44, 8 | 1);
        else
            open_lead(kRbPhaseReplay, 40, 44, 8);
        g_local_baseline_sent = 1;
        g_local_baseline_digest = 0xBA5E;
        g_peer_baseline_ready = k.peer_ready ? 1 : 0;
        g_local_post_sent = k.post_sent ? 1 : 0;
        for (int i = 0; i < 3; ++i) {
            g_fake_ms += 1000;
            g_replay_progress_ms = uint64_t(g_fake_ms);
            pump();
        }
        const std::vector<ONetMsg> sent = mail.sent_of(ONET_RB_BASELINE);
        if (k.want_ready < 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        EXPECT_EQ(sent.size(), 3u * 8u) << "a burst of 8 per pump a second apart";
        for (const ONetMsg& m : sent) {
            EXPECT_EQ(m.rb_digest, 0xBA5Eu);
            EXPECT_EQ(int(m.baseline_ready), k.want_ready);
        }
        EXPECT_EQ(episode.phase, kRbPhaseReplay);
    }
}

TEST_F(NetplayRbPump, a_tip_hold_that_cannot_go_quiet_ends_at_the_cap_its_situation_allows)
{
    struct Step {
        double elapsed_ms;
        const char* line; // a commit's or a wait's line, or none
        bool committed;
    };
    struct Case {
        const char* what;
        uint32_t coalesce_n;
        uint32_t remote_tip; // the highest tick received from the peer
        bool held_local, held_remote;
        std::vector<Step> steps;
    } cases[] = {
        {"thrashing", 2, 30, false, false,
         {{99, nullptr, false}, {100, "corvalith: rb tip-hold THRASH CAP 100 ms (coalesce_n=2) — commit through=30", true}}},
        {"nothing held", 0, 30, false, false,
         {{249, nullptr, false}, {250, "corvalith: rb tip-hold SAFETY CAP 250 — commit through=30 held=0", true}}},
        {"the peer a little ahead", 0, 40, false, false,
         {{300, "corvalith: rb tip-hold DEFER-PEER wait through=30 elapsed=300 ms remote_tip=40 — flush after 400 ms "
                "(bare peer-ahead; no ABSOLUTE 2000)",
           false},
          {399, nullptr, false},
          {400, "corvalith: rb tip-hold DEFER-PEER CAP 400 — commit through=30", true}}},
        {"the peer far ahead", 0, 60, false, false,
         {{249, nullptr, false}, {250, "corvalith: rb tip-hold RACE CAP 24 — commit through=30", true}}},
        {"a button held here", 0, 30, true, false,
         {{250, "corvalith: rb tip-hold SAFETY deferred (digital held) through=30 elapsed=250 ms held_local=1", false},
          {1999, nullptr, false},
          {2000, "corvalith: rb tip-hold ABSOLUTE CAP 2000 — commit through=30 held=1", true}}},
        {"a button held by the peer", 0, 30, false, true,
         {{499, nullptr, false}, {500, "corvalith: rb tip-hold REMOTE-HELD CAP 500 — commit through=30", true}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        rollback_reset();
        clear_ring();
        bind(0);
        route_to(mail);
        for (auto& ring : session->remote_inputs) {
            for (ONetInputFrame& f : ring) f = ONetInputFrame{};
        }
        episode.tip_hold_frames = 0; // never quiet: only a cap ends it
        confirm_rows(20, 30);
        set_row(1, 30, k.held_remote ? 0xFFEF : 0xFFFF);
        receive(1, k.remote_tip, 0xFFFF);
        g_np.host_pad_valid = k.held_local ? 1 : 0;
        g_np.host_pad = 0xFFEF;
        hold_tip_at_30();
        ASSERT_EQ(episode.phase, kRbPhaseTipHold);
        g_tip_hold_until = 0;
        g_tip_hold_coalesce_n = k.coalesce_n;
        for (const Step& step : k.steps) {
            g_fake_ms = 10000 + step.elapsed_ms;
            const std::string err = pump();
            EXPECT_EQ(episode.phase != kRbPhaseTipHold, step.committed) << step.elapsed_ms << ": " << err;
            EXPECT_EQ(step.line ? count_containing(err, step.line) : count_containing(err, "tip-hold"), step.line ? 1 : 0)
                << step.elapsed_ms << ": " << err;
        }
    }
}

TEST_F(NetplayRbPump, seal_replay_and_verify_end_when_they_wait_too_long)
{
    struct Case {
        int phase;
        double timeout_ms;
        const char* reason;
    } cases[] = {
        {kRbPhaseSeal, 4000, "seal timeout (peer missing snap / NACK lost)"},
        {kRbPhaseAwaitingBaseline, 4000, "baseline timeout (peer baseline missing)"},
        {kRbPhaseReplay, 5000, "replay stall (no finish_frame after resume)"},
        {kRbPhaseVerify, 4000, "verify timeout (peer POST missing)"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.reason);
        rollback_reset();
        bind(0);
        route_to(mail);
        session->current_frame = 60;
        open_episode(k.phase, 40, 44, 8);
        g_fake_ms = 20000;
        if (k.phase == kRbPhaseSeal) g_seal_wait_ms = 20000;
        if (k.phase == kRbPhaseAwaitingBaseline) enter_awaiting_baseline();
        if (k.phase == kRbPhaseReplay) g_replay_progress_ms = 20000;
        if (k.phase == kRbPhaseVerify) g_local_post_sent = 1;
        pump(); // Verify starts its wait here
        g_fake_ms = 20000 + k.timeout_ms - 1;
        std::string err = pump();
        EXPECT_EQ(err.find(k.reason), std::string::npos) << err;
        g_fake_ms = 20000 + k.timeout_ms;
        err = pump();
        EXPECT_NE(err.find(k.reason), std::string::npos) << err;
        EXPECT_NE(episode.phase, k.phase);
    }
}

TEST_F(NetplayRbPump, a_nack_of_the_peer_ahead_or_behind_aborts_with_the_class_and_realign_its_branch_owes)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> ring;
        bool applied;
        uint32_t live, load, frontier;
        uint32_t first_received; // the peer's inputs arrived from this tick on (0: none)
        // answers
        uint32_t wire_class, wire_realign; // the ABORT sent
        uint32_t realign_to;               // the live realign queued (0: none)
        const char* line;
        uint32_t cooldown, agreed, peer_resolved;
    } cases[] = {
        {"peer ahead, nothing applied", {}, false, 60, 40, 50, 0, 1, 0, 0,
         "corvalith: rb NACK keep-live peer-ahead load=40 frontier=50 live=60 (no rewind)", 0, 50, 50},
        {"peer ahead, snapshot applied", {36, 48, 56}, true, 60, 40, 50, 0, 1, 0, 48,
         "corvalith: rb NACK peer-ahead realign load=40 → 48 (frontier=50)", 0, 48, 48},
        {"behind, snapshot applied", {28}, true, 60, 40, 30, 0, 0, 28, 28,
         "corvalith: rb NACK realign (snap was applied) demote=28 realign=28 live_was=60 load=40", 0, 28, 0},
        {"behind, live just past the load", {36}, false, 42, 40, 37, 0, 0, 36, 36,
         "corvalith: rb NACK realign (live past refused load) demote=36 realign=36 live_was=42 load=40", 0, 36, 0},
        {"behind, live not past the load", {28}, false, 40, 40, 30, 0, 0, 28, 0,
         "corvalith: rb NACK keep-live demote=28 realign_wire=28 live=40 (snap never applied — no local rewind)", 0,
         28, 0},
        {"behind, no snapshot to demote to", {}, false, 35, 40, 30, 0, 1, 0, 0,
         "corvalith: rb NACK keep-live demote=30 realign_wire=0 live=35 (snap never applied — no local rewind)", 59,
         30, 0},
        {"behind, far past the load", {28, 36}, false, 60, 40, 30, 0, 1, 0, 0,
         "corvalith: rb NACK keep-live deep frontier=30 soft_agreed=36 live=60 load=40 (no demote Live; sticky peer "
         "gate)",
         0, 36, 30},
        {"behind, a hole in the peer's inputs", {28, 50}, true, 60, 40, 30, 35, 0, 50, 50,
         "corvalith: rb NACK hole-guard realign_to=50 (demote=28 hole_end=33)", 0, 28, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        lead_awaiting_nack(k.ring, k.live);
        for (uint32_t t = k.first_received; k.first_received && t <= k.live + 1; ++t) receive(1, t, 0xFFFF);
        g_episode_snap_applied = k.applied ? 1 : 0;
        push_sync(40, kRbSyncNack, 41, k.load, k.frontier);
        const std::string err = pump();

        const std::vector<ONetMsg> aborts = sent_sync(kRbSyncAbort);
        ASSERT_FALSE(aborts.empty()) << err;
        EXPECT_EQ(aborts[0].rb_epoch, 40u);
        EXPECT_EQ(aborts[0].rb_mismatch, k.wire_class) << err;
        EXPECT_EQ(aborts[0].rb_load, k.wire_realign) << err;
        EXPECT_EQ(count_containing(err, k.line), 1) << err;
        EXPECT_EQ(g_live_realign_pending, k.realign_to ? 1 : 0) << err;
        EXPECT_EQ(g_pending_load_tick, k.realign_to ? k.realign_to : g_pending_load_tick);
        EXPECT_EQ(g_rewind_cooldown_until, k.cooldown);
        EXPECT_EQ(g_agreed_through, k.agreed);
        EXPECT_EQ(g_peer_resolved_through, k.peer_resolved);
        if (k.frontier >= k.load) {
            EXPECT_EQ(g_peer_nack_floor, k.load);
            EXPECT_EQ(count_containing(err, "corvalith: rb peer-ahead light reopen mismatch=60 load=50 depth≤4"), 1)
                << err;
            EXPECT_EQ(state_netplay::s_fork_tick, state_netplay::kNpNone);
        }
    }
}

TEST_F(NetplayRbPump, a_nack_counts_only_for_the_open_episode_this_peer_leads)
{
    struct Case {
        const char* what;
        bool lead;
        uint32_t nack_epoch;
    } cases[] = {{"an episode it follows", false, 40}, {"another epoch", true, 48}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        rollback_reset();
        clear_ring();
        bind(0);
        mail.sent.clear();
        route_to(mail);
        hold(28);
        session->current_frame = 60;
        if (k.lead)
            open_lead(kRbPhaseSeal, 40, 44);
        else
            open_episode(kRbPhaseSeal, 40, 44, 40 | 1);
        push_sync(k.nack_epoch | (k.lead ? 0 : 1), kRbSyncNack, 41, 40, 30);
        const std::string err = pump();
        EXPECT_EQ(episode.phase, kRbPhaseSeal) << err;
        EXPECT_TRUE(sent_sync(kRbSyncAbort).empty()) << err;
        EXPECT_EQ(g_live_realign_pending, 0);
    }
}

TEST_F(NetplayRbPump, a_nack_outside_what_the_peer_can_have_settled_is_ignored)
{
    // A taken NACK (the peer ahead, nothing applied) aborts; an ignored one
    // leaves the episode, its watermarks and the cooldown as they were.
    struct Case {
        const char* what;
        uint32_t live;
        std::vector<uint32_t> ring;
        uint32_t tip; // the peer's newest input (0: none)
        uint32_t load, frontier;
        uint32_t ceiling; // the highest frontier taken, named in the line
        bool taken;
    } cases[] = {
        {"a frontier of all ones", 60, {}, 0, 40, 0xFFFFFFFFu, 188, false},
        {"one past a window above the live tick", 60, {}, 0, 40, 189, 188, false},
        {"a window above the live tick", 60, {}, 0, 40, 188, 188, true},
        {"a window above the newest snapshot, the live tick moved back", 42, {36, 100}, 0, 40, 228, 228, true},
        {"one past a window above the newest snapshot", 42, {36, 100}, 0, 40, 229, 228, false},
        {"a window above the peer's input tip", 60, {}, 90, 40, 218, 218, true},
        {"one past a window above the peer's input tip", 60, {}, 90, 40, 219, 218, false},
        {"an input tip far past the live tick widens no further", 60, {}, 0xFFFFFF00u, 40, 0xFFFFFF00u, 316, false},
        {"another load than the episode's, the peer ahead", 60, {}, 0, 41, 50, 188, false},
        {"another load than the episode's, the peer behind", 60, {28}, 0, 0xFFFFFFFFu, 30, 188, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        lead_awaiting_nack(k.ring, k.live);
        if (k.tip) receive(1, k.tip, 0xFFFF);
        // The peer repeats its NACK: two copies arrive together.
        push_sync(40, kRbSyncNack, 41, k.load, k.frontier);
        push_sync(40, kRbSyncNack, 41, k.load, k.frontier);
        const std::string err = pump();

        char ignored[160];
        std::snprintf(ignored, sizeof ignored,
                      "corvalith: rb peer NACK ignored epoch=40 load=%u frontier=%u (episode load=40, frontier at most "
                      "%u)",
                      k.load, k.frontier, k.ceiling);
        const std::vector<ONetMsg> aborts = sent_sync(kRbSyncAbort);
        if (k.taken) {
            EXPECT_EQ(count_containing(err, "corvalith: rb peer NACK ignored"), 0) << err;
            ASSERT_FALSE(aborts.empty()) << err;
            EXPECT_EQ(aborts[0].rb_epoch, 40u);
            EXPECT_EQ(aborts[0].rb_mismatch, 1u) << err;
            EXPECT_EQ(g_agreed_through, k.frontier);
            EXPECT_EQ(g_peer_resolved_through, k.frontier);
            EXPECT_EQ(g_peer_nack_floor, 40u);
            EXPECT_EQ(g_rewind_cooldown_until, 0u);
            char reopen[96];
            std::snprintf(reopen, sizeof reopen, "corvalith: rb peer-ahead light reopen mismatch=%u load=%u depth≤4",
                          std::max(k.live, k.frontier + 1), k.frontier);
            EXPECT_EQ(count_containing(err, reopen), 1) << err;
        } else {
            EXPECT_EQ(count_containing(err, ignored), 1) << err;
            EXPECT_EQ(count_containing(err, "corvalith: rb peer NACK ignored"), 1) << "one line for both copies";
            EXPECT_TRUE(aborts.empty()) << err;
            EXPECT_EQ(episode.phase, kRbPhaseSeal);
            EXPECT_EQ(g_agreed_through, 45u);
            EXPECT_EQ(g_agreed_span_lo, 45u);
            EXPECT_EQ(g_peer_resolved_through, 0u);
            EXPECT_EQ(episode.resolved_through, 0u);
            EXPECT_EQ(g_peer_nack_floor, 0u);
            EXPECT_EQ(g_peer_ahead_force_load, 0u);
            EXPECT_EQ(g_rewind_cooldown_until, 10u);
            EXPECT_EQ(count_containing(err, "corvalith: rb peer-ahead light reopen"), 0) << err;
        }
        EXPECT_EQ(g_live_realign_pending, 0);
    }
}

// A NACK whose frontier lies beyond the input ring names a peer no episode
// could help: it is not believed (a peer that truly refused sends no seal rows
// and the seal timeout ends the episode). The episode, the watermarks, the
// hash-confirm window and the live run stay as they were.
TEST_F(NetplayRbPump, a_nack_beyond_the_input_ring_is_not_believed)
{
    for (uint32_t t = 296; t <= 400; t += 8) hold(t);
    session->current_frame = 400;
    open_lead(kRbPhaseSeal, 384, 390);
    g_agreed_valid = 1;
    g_agreed_through = g_agreed_span_lo = 376;
    g_peer_resolved_through = 376;
    hc.confirmed_through = 380;
    push_sync(40, kRbSyncNack, 385, 384, 1);
    const std::string err = pump();
    EXPECT_EQ(episode.phase, kRbPhaseSeal) << err;
    EXPECT_EQ(episode.epoch, 40u);
    EXPECT_TRUE(sent_sync(kRbSyncAbort).empty()) << err;
    EXPECT_EQ(g_agreed_through, 376u);
    EXPECT_EQ(g_peer_resolved_through, 376u);
    EXPECT_EQ(hc.confirmed_through, 380u);
    EXPECT_EQ(g_live_realign_pending, 0);
    EXPECT_EQ(rb_sim_tick(), 400u);
    EXPECT_NE(err.find("corvalith: rb peer NACK ignored epoch=40 load=384 frontier=1 (beyond the input ring below live "
                       "400)"),
              std::string::npos)
        << err;
}

// A peer that refuses every episode for want of inputs below the ring (its
// frontier still at start-up) cannot follow one: while a fork the host saw
// stands unhealed, its NACK hands the fork to the host's state. Without such a
// fork, against the state resync itself, or while no state resync could begin
// (one began within 240 ticks), the NACK stays unbelieved: a forged one ends
// no episode for nothing.
TEST_F(NetplayRbPump, a_nack_beyond_the_input_ring_against_an_unhealed_fork_hands_it_to_the_hosts_state)
{
    struct Case {
        const char* what;
        uint32_t fork;   // the host's unhealed fork (kNpNone: none)
        bool resync_ep;  // the open episode is itself a state resync
        uint32_t last_resync; // the tick the last state resync began at (0: none)
        bool want_resync;
    } cases[] = {
        {"a fork the peer cannot follow an episode to", 390, false, 0, true},
        {"no fork stands unhealed", state_netplay::kNpNone, false, 0, false},
        {"the state resync itself", 390, true, 0, false},
        {"a state resync began 239 ticks ago", 170, false, 161, false},
        {"a state resync began 239 ticks ago, the fork at a tick played since", 390, false, 161, true},
        {"a state resync began 240 ticks ago", 390, false, 160, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        rollback_reset();
        state_netplay::netplay_rb_pump_reset();
        clear_ring();
        hc = RbeHashConfirm{};
        onet_session_state_finish(session, 1); // the last case's keyframe transfer and its offer
        session->probe_active = session->probe_sent = 0;
        bind(0);
        mail = net_test::Mailbox{};
        route_to(mail);
        for (uint32_t t : {384u, 392u}) snapshot(t);
        session->current_frame = 400;
        open_lead(kRbPhaseSeal, 384, 390);
        g_media_kf_episode = k.resync_ep ? 1 : 0;
        g_resync_last_sim = k.last_resync;
        state_netplay::s_unhealed_fork = k.fork;
        push_sync(40, kRbSyncNack, 385, 384, 34);
        const std::string err = pump();
        state_netplay::s_unhealed_fork = state_netplay::kNpNone;
        EXPECT_NE(err.find("corvalith: rb peer NACK ignored epoch=40 load=384 frontier=34 (beyond the input ring "
                           "below live 400)"),
                  std::string::npos)
            << err;
        std::vector<ONetMsg> begins; // of a new episode (the pump resends epoch 40's)
        for (const ONetMsg& m : sent_sync(kRbSyncBegin))
            if (m.rb_epoch != 40) begins.push_back(m);
        if (!k.want_resync) {
            EXPECT_EQ(episode.epoch, 40u);
            EXPECT_EQ(episode.phase, kRbPhaseSeal) << err;
            EXPECT_TRUE(sent_sync(kRbSyncAbort).empty()) << err;
            EXPECT_TRUE(begins.empty()) << err;
            continue;
        }
        EXPECT_FALSE(sent_sync(kRbSyncAbort).empty()) << err;
        ASSERT_FALSE(begins.empty()) << err;
        for (const ONetMsg& m : begins) EXPECT_EQ(m.rb_epoch, begins[0].rb_epoch) << "one new episode, resent";
        EXPECT_EQ(begins[0].rb_load, 384u);
        EXPECT_EQ(begins[0].rb_flags, kRbFlagMediaKf);
        EXPECT_EQ(episode.epoch, begins[0].rb_epoch);
        EXPECT_EQ(episode.load, 384u);
        EXPECT_EQ(g_media_kf_episode, 1);
        EXPECT_NE(err.find("corvalith: rb state resync begin epoch=" + std::to_string(begins[0].rb_epoch) +
                           " load=384 fork=390 live=400 (a fork the peer's episodes cannot reach)"),
                  std::string::npos)
            << err;
    }
}

// A fork the host saw, that an episode it could not finish left unhealed and
// the digests' window then lost (the tick aged out, the peer's digests stopped
// matching ticks): the host's state heals it once the window has not shown it
// for 48 frames with no episode open (counted from 48 ticks past the fork: a
// realign back to it plays it again). A fork the digests agreed past is
// forgotten, and a guest never starts one.
TEST_F(NetplayRbPump, a_fork_the_window_lost_unhealed_goes_to_the_hosts_state)
{
    struct Case {
        const char* what;
        uint32_t slot;
        bool healed;     // the digests agreed past the fork before it left the window
        uint32_t from;   // the frame the fork counts as unseen from
        uint32_t load;   // of the state resync (0: none)
    } cases[] = {
        {"the host, the fork unhealed", 0, false, 400, 392},
        {"the host, back near the fork", 0, false, 148, 96},
        {"the host, the fork healed", 0, true, 400, 0},
        {"the guest", 1, false, 400, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fresh_session(k.slot);
        for (uint32_t t : {96u, 384u, 392u}) snapshot(t);
        g_np.session = session;
        g_np.rollback = 1;
        g_np.local_slot = int32_t(k.slot);
        g_np.slot_count = 2;
        RbeHashConfirm& w = g_np.hash_confirm;
        auto both = [&](uint32_t tick, uint32_t local, uint32_t peer) {
            const uint32_t i = tick % kRbWindowTicks;
            w.local_tick[i] = w.peer_tick[i] = tick;
            w.local_hash[i] = local;
            w.peer_hash[i] = peer;
            w.local_valid[i] = w.peer_valid[i] = 1;
        };
        std::string err;
        auto check = [&](uint32_t frame) {
            session->current_frame = frame;
            ::testing::internal::CaptureStderr();
            state_netplay::np_check_core_diverge();
            err += ::testing::internal::GetCapturedStderr();
        };
        // Tick 100 forks and is seen at 104; the episode begun for it stays
        // open (the peer refuses it) while the window moves on.
        for (uint32_t t = 90; t < 100; ++t) both(t, t, t);
        both(100, 1, 2);
        w.active = 1;
        w.confirmed_through = 99;
        check(104);
        EXPECT_EQ(state_netplay::s_fork_tick, k.slot == 0 ? 100u : state_netplay::kNpNone) << "only the host recovers";
        open_lead(kRbPhaseSeal, 96, 104);
        if (k.healed) {
            for (uint32_t t = 100; t <= 120; ++t) both(t, t, t);
            w.confirmed_through = 120;
        }
        for (uint32_t t = 240; t <= 380; ++t) both(t, t, k.healed ? t : t + 7); // ages tick 100 out
        for (uint32_t i = 0; i < kRbWindowTicks; ++i) w.peer_valid[i] = 0;     // no peer digest to compare
        check(300);
        ::testing::internal::CaptureStderr();
        abort_episode("seal timeout");
        err += ::testing::internal::GetCapturedStderr();
        mail.sent.clear();
        // Unseen from k.from on: 47 frames later is too soon, 48 are not.
        for (const uint32_t frame : {120u, 147u, k.from, k.from + 47}) {
            if (frame < 148 && k.from != 148) continue;
            check(frame);
            EXPECT_TRUE(sent_sync(kRbSyncBegin).empty()) << frame << ": " << err;
        }
        check(k.from + 48);
        const std::vector<ONetMsg> begins = sent_sync(kRbSyncBegin);
        if (!k.load) {
            EXPECT_TRUE(begins.empty()) << err;
            EXPECT_EQ(err.find("corvalith: rb state resync begin"), std::string::npos) << err;
        } else {
            ASSERT_EQ(begins.size(), 1u) << err;
            EXPECT_EQ(begins[0].rb_load, k.load) << "below the fork if within the inputs' reach, else the newest";
            EXPECT_EQ(begins[0].rb_flags, kRbFlagMediaKf);
            EXPECT_EQ(g_media_kf_episode, 1);
            EXPECT_NE(err.find("corvalith: rb state resync begin epoch=" + std::to_string(begins[0].rb_epoch) +
                               " load=" + std::to_string(k.load) + " fork=100 live=" + std::to_string(k.from + 48) +
                               " (a fork the digests' window lost unhealed)"),
                      std::string::npos)
                << err;
        }
        g_np.session = nullptr;
        state_netplay::netplay_reset();
    }
}

// The host played tick 120 on a guess of the guest's input that the input,
// when it came, proved wrong; under a rewind cooldown the row is corrected
// but nothing is played again. Its snapshots past 120 are then built on the
// wrong guess: a state resync that hands one of them to the guest would make
// both peers run on the guess. It loads below the guess instead, unless the
// machine has played the tick again since (a load below it) or the digests
// agree past it.
TEST_F(NetplayRbPump, a_state_resync_loads_below_a_guess_the_host_played_wrong_and_never_played_again)
{
    struct Case {
        const char* what;
        uint32_t guess;   // the tick played on the wrong guess
        uint32_t agreed;  // the digests agree through here (0: no window)
        uint32_t realign; // a realign load applied after the correction (0: none)
        uint32_t load;    // of the state resync
    } cases[] = {
        {"the wrong guess not played again", 120, 0, 0, 112},
        {"the digests agreeing past it", 120, 130, 0, 128},
        {"played again from a realign below it", 120, 0, 96, 136},
        {"a realign above it plays it no more", 120, 0, 128, 112},
        {"a guess older than the rewind scan, its input late", 60, 0, 0, 48},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fresh_session(0);
        for (uint32_t t : {48u, 96u, 112u, 128u, 136u}) snapshot(t);
        for (auto& slot_ring : session->remote_inputs) {
            for (ONetInputFrame& f : slot_ring) f = ONetInputFrame{};
        }
        g_np.session = session;
        g_np.rollback = 1;
        g_np.local_slot = 0;
        g_np.slot_count = 2;
        g_np.contract.slot_count = 2;
        session->current_frame = 140;
        g_rewind_cooldown_until = 1000;
        for (uint32_t t = 40; t <= 140; ++t) {
            RbInputRow& row = g_np.contract.rows[1][t % kRbWindowTicks];
            row = RbInputRow{};
            row.tick = t;
            row.buttons = 0xFFFF;
            row.valid = 1;
            row.predicted = 1;
            receive(1, t, t == k.guess ? 0xFFEF : 0xFFFF);
        }
        std::string err;
        ::testing::internal::CaptureStderr();
        state_netplay::np_rollback_reconcile_wire();
        err += ::testing::internal::GetCapturedStderr();
        if (k.guess == 120) {
            const RbInputRow corrected = g_np.contract.rows[1][120 % kRbWindowTicks];
            ASSERT_EQ(corrected.tick, 120u);
            EXPECT_EQ(corrected.buttons, 0xFFEF) << err;
            EXPECT_EQ(corrected.predicted, 0) << err;
        }
        if (k.realign) {
            g_pending_load_tick = k.realign;
            g_pending_load_valid = 1;
            g_live_realign_pending = 1;
            ::testing::internal::CaptureStderr();
            try_apply_pending_load(&g_mini_cpu);
            err += ::testing::internal::GetCapturedStderr();
            ASSERT_EQ(g_pending_load_valid, 0) << err;
            // The ticks after it are played again, their snapshots saved anew.
            for (uint32_t t : {112u, 128u, 136u})
                if (t > k.realign) snapshot(t);
            hc = RbeHashConfirm{}; // the realign's clamp: no digests of them yet
            session->current_frame = 140;
            g_pending_resume_valid = 0;
        }
        if (k.agreed) {
            rbe_hc_reset(&hc, k.agreed);
            g_np.hash_confirm = hc;
        }
        mail.sent.clear();
        ::testing::internal::CaptureStderr();
        const int begun = begin_state_resync(138, "test");
        err += ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(begun, 1) << err;
        const std::vector<ONetMsg> begins = sent_sync(kRbSyncBegin);
        ASSERT_EQ(begins.size(), 1u) << err;
        EXPECT_EQ(begins[0].rb_load, k.load) << err;
        EXPECT_EQ(episode.load, k.load);
        g_np.session = nullptr;
        state_netplay::netplay_reset();
    }
}

TEST_F(NetplayRbPump, resolved_and_commit_ticks_past_what_the_peer_can_have_settled_are_ignored)
{
    // Live at 60 with no snapshot and no peer input: ticks up to 188 count.
    session->current_frame = 60;
    open_episode(kRbPhaseSeal, 40, 44);
    struct Step {
        bool commit;
        uint32_t epoch, tick;
        // answers
        uint32_t peer_resolved, episode_resolved, commit_tick;
        const char* line; // the ignore line, or null when the tick counts
    } steps[] = {
        {false, 0, 0xFFFFFFFFu, 0, 0, 0, "corvalith: rb peer RESOLVED ignored tick=4294967295 (at most 188)"},
        {false, 0, 189, 0, 0, 0, "corvalith: rb peer RESOLVED ignored tick=189 (at most 188)"},
        {true, 9, 0xFFFFFF00u, 0, 0, 0, "corvalith: rb peer COMMIT ignored tick=4294967040 (at most 188)"},
        {false, 0, 100, 100, 100, 0, nullptr},
        {true, 9, 188, 188, 188, 188, nullptr},
        {true, 9, 189, 188, 188, 188, "corvalith: rb peer COMMIT ignored tick=189 (at most 188)"},
    };
    for (const Step& k : steps) {
        SCOPED_TRACE(k.tick);
        if (k.commit) {
            push_sync(k.epoch, kRbSyncCommit, 0, k.tick);
        } else {
            // RB_RESOLVED comes three times in a row.
            for (int copy = 0; copy < 3; ++copy) {
                session->resolved_queue[session->resolved_head] = k.tick;
                session->resolved_head = (session->resolved_head + 1) % 8;
                ++session->resolved_count;
            }
        }
        const std::string err = pump();
        EXPECT_EQ(g_peer_resolved_through, k.peer_resolved) << err;
        EXPECT_EQ(episode.resolved_through, k.episode_resolved);
        EXPECT_EQ(g_peer_commit_tick, k.commit_tick);
        EXPECT_EQ(count_containing(err, "ignored tick="), k.line ? 1 : 0) << err;
        EXPECT_EQ(k.line ? count_containing(err, k.line) : 0, k.line ? 1 : 0) << err;
    }
}

TEST_F(NetplayRbPump, a_post_of_the_tip_in_verify_is_matched_against_the_local_one)
{
    struct Case {
        const char* what;
        int phase;
        bool local_sent;
        uint32_t epoch, tip, core, av;
        double sent_ms_ago;
        uint32_t ema_before;
        // answers
        int want_phase;
        bool want_ok;
        uint32_t want_ema;
        const char* line;
    } cases[] = {
        {"equal digests", kRbPhaseVerify, true, 8, 44, 0x1111, 0x2222, 30, 0, kRbPhaseTipHold, true, 30,
         "corvalith: rb ownership final tip=44 frontier=44 min_ahead="},
        {"equal digests, a quicker round trip is the estimate", kRbPhaseVerify, true, 8, 44, 0x1111, 0x2222, 30, 40,
         kRbPhaseTipHold, true, 30, nullptr},
        {"a round trip over 2 s is no sample", kRbPhaseVerify, true, 8, 44, 0x1111, 0x2222, 2001, 40, kRbPhaseTipHold,
         true, 40, nullptr},
        {"core differs", kRbPhaseVerify, true, 8, 44, 0x1112, 0x2222, 30, 0, kRbPhaseLive, true, 30,
         "corvalith: rb episode ABORT — post core diverge local=00001111 peer=00001112"},
        {"av differs", kRbPhaseVerify, true, 8, 44, 0x1111, 0x2223, 30, 0, kRbPhaseLive, true, 30,
         "corvalith: rb episode ABORT — post av diverge local=00002222 peer=00002223"},
        {"local POST not sent yet", kRbPhaseVerify, false, 8, 44, 0x1112, 0x2222, 30, 0, kRbPhaseVerify, true, 0,
         nullptr},
        {"another tip", kRbPhaseVerify, true, 8, 43, 0x1111, 0x2222, 30, 0, kRbPhaseVerify, false, 0,
         "corvalith: rb post ignore stale tip=43 (episode tip=44 dig_m=00001111)"},
        {"another epoch", kRbPhaseVerify, true, 16, 44, 0x1111, 0x2222, 30, 0, kRbPhaseVerify, false, 0, nullptr},
        {"still replaying", kRbPhaseReplay, true, 8, 44, 0x1111, 0x2222, 30, 0, kRbPhaseReplay, false, 0, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        rollback_reset();
        bind(0);
        route_to(mail);
        confirm_rows(40, 44);
        session->current_frame = 46;
        open_episode(k.phase, 40, 44, 8);
        g_local_post_sent = k.local_sent ? 1 : 0;
        g_post_target = 44;
        g_post_digest = 0x1111;
        g_post_av = 0x2222;
        g_fake_ms = 50000;
        g_verify_wait_ms = uint64_t(50000 - k.sent_ms_ago);
        g_rb_rtt_ms = k.ema_before;
        // The peer repeats its POST every step: two copies arrive together.
        for (int copy = 0; copy < 2; ++copy) {
            receive_post(k.epoch, k.tip, k.core, k.av);
        }
        const std::string err = pump();
        EXPECT_EQ(episode.phase, k.want_phase) << err;
        if (k.want_phase == kRbPhaseVerify || k.want_phase == kRbPhaseReplay) {
            EXPECT_EQ(g_peer_post_ok != 0, k.want_ok);
            EXPECT_EQ(g_peer_post_digest, k.want_ok ? k.core : 0u);
        }
        EXPECT_EQ(g_rb_rtt_ms, k.want_ema);
        EXPECT_EQ(k.line ? count_containing(err, k.line) : 1, 1) << err;
        EXPECT_EQ(session->post_count, 0);
    }
}

// A follower whose POST names a lower tip missed the BEGIN that raised the
// target: the peer that began the episode tells it again (once for the copies
// that arrive together). A follower that sees the initiator's POST of a higher
// tip takes it as that BEGIN and replays on from its own tip.
// Verifying peers whose tips differ each waited for a POST of its own tip
// that never came, until the verify timeout 4 s on. The initiator follows a
// follower verifying a higher tip (the target raised there, and told again to
// the follower); a tip one peer cannot reach ends the episode at once.
TEST_F(NetplayRbPump, a_post_of_a_higher_tip_is_followed_or_ends_the_episode_without_the_verify_timeout)
{
    struct Case {
        const char* what;
        bool lead;
        uint32_t peer_tip;
        uint32_t want_target; // 0: the episode ends
    } cases[] = {
        {"the initiator, the follower verifying a higher tip", true, 48, 48},
        {"the initiator, a tip beyond the seal table", true, 20 + kRbSealRowsMax + 8, 0},
        {"the follower, a tip beyond the seal table", false, 20 + kRbSealRowsMax + 8, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        verifying_44(k.lead, 48, {20});
        receive_post(episode.epoch, k.peer_tip);
        g_fake_ms += 100;
        const std::string err = pump();
        if (!k.want_target) {
            EXPECT_EQ(episode.phase, kRbPhaseLive) << err;
            EXPECT_NE(err.find("corvalith: rb episode ABORT — verify tip split (peer POST of tip=" +
                               std::to_string(k.peer_tip) + ", ours 44)"),
                      std::string::npos)
                << err;
            continue;
        }
        EXPECT_EQ(episode.target, k.want_target) << err;
        EXPECT_EQ(episode.phase, kRbPhaseReplay) << err;
        EXPECT_EQ(g_replay_ticks, std::vector<uint32_t>{45}) << err;
        const std::vector<ONetMsg> begins = sent_sync(kRbSyncBegin);
        ASSERT_FALSE(begins.empty()) << err;
        EXPECT_EQ(begins.back().rb_target, k.want_target);
        EXPECT_EQ(begins.back().rb_flags & kRbFlagRereplay, 0);
    }
}

TEST_F(NetplayRbPump, a_post_of_another_tip_tells_the_peer_behind_the_raised_target)
{
    for (const bool lead : {true, false}) {
        SCOPED_TRACE(lead ? "initiator" : "follower");
        verifying_44(lead, 44);
        for (int copy = 0; copy < 2; ++copy) {
            receive_post(episode.epoch, 36);
        }
        const std::string err = pump();
        const std::vector<ONetMsg> begins = sent_sync(kRbSyncBegin);
        if (!lead) {
            EXPECT_TRUE(begins.empty()) << err;
            EXPECT_EQ(episode.phase, kRbPhaseVerify) << err;
            // The initiator's POST of tip 48 above this peer's 44.
            receive_post(episode.epoch, 48);
            confirm_rows(45, 48);
            const std::string raised = pump();
            EXPECT_EQ(episode.target, 48u) << raised;
            EXPECT_EQ(episode.phase, kRbPhaseReplay) << raised;
            EXPECT_EQ(g_replay_ticks, std::vector<uint32_t>{45}) << raised;
            continue;
        }
        EXPECT_EQ(episode.phase, kRbPhaseVerify) << err;
        ASSERT_EQ(begins.size(), 1u) << err;
        EXPECT_EQ(begins[0].rb_epoch, 40u);
        EXPECT_EQ(begins[0].rb_load, 20u);
        EXPECT_EQ(begins[0].rb_target, 44u);
        EXPECT_EQ(begins[0].rb_mismatch, 37u) << "the replay goes on from the follower's tip";
        EXPECT_EQ(begins[0].rb_flags & kRbFlagRereplay, 0);
    }
}

// A follower that committed an episode (its POST matched, or the peer's
// RESOLVED stood in for it) is Live while the initiator, whose copies of
// that COMMIT were all lost, raised the tip in its hold and verifies past
// the commit: it waited for a POST that never comes until the verify
// timeout 4 s on. The follower tells the COMMIT again when a POST of the
// epoch it committed names a later tip (at most every 50 ms), and the
// initiator's extension ends there.
TEST_F(NetplayRbPump, a_post_past_this_peers_commit_of_its_epoch_is_answered_with_the_commit_again)
{
    // The follower: epoch 9 committed through 30.
    confirm_rows(20, 30);
    session->current_frame = 31;
    open_episode(kRbPhaseVerify, 20, 30, 9);
    g_fake_ms = 10000;
    ::testing::internal::CaptureStderr();
    enter_tip_hold(30);
    finalize_tip_hold();
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(episode.phase, kRbPhaseLive);
    mail.sent.clear();
    struct Step {
        const char* what;
        uint64_t ms;
        std::vector<std::pair<uint32_t, uint32_t>> posts; // epoch, tip
        size_t want_commits;
    } steps[] = {
        {"a POST of the committed tip", 10100, {{9, 30}}, 0},
        {"a POST of another epoch", 10100, {{17, 44}}, 0},
        {"POSTs past the commit, two copies", 10100, {{9, 44}, {9, 44}}, 1},
        {"another within 50 ms", 10149, {{9, 44}}, 0},
        {"another 50 ms on", 10150, {{9, 44}}, 1},
    };
    for (const Step& k : steps) {
        SCOPED_TRACE(k.what);
        mail.sent.clear();
        g_fake_ms = k.ms;
        for (const auto& [epoch, tip] : k.posts) receive_post(epoch, tip);
        const std::string err = pump();
        const std::vector<ONetMsg> commits = sent_sync(kRbSyncCommit);
        ASSERT_EQ(commits.size(), k.want_commits) << err;
        for (const ONetMsg& m : commits) {
            EXPECT_EQ(m.rb_epoch, 9u);
            EXPECT_EQ(m.rb_load, 30u) << "a COMMIT carries its tick in the load field";
        }
        EXPECT_EQ(episode.phase, kRbPhaseLive) << err;
    }

    // The initiator of epoch 40, verifying at 44 after its hold at 30
    // re-replayed on, takes that COMMIT: the extension ends now.
    state_netplay::netplay_rb_pump_reset();
    verifying_44(true, 44, {30});
    g_tip_extend_from_tick = 30;
    pump();
    push_sync(40, kRbSyncCommit, 0, 30);
    g_fake_ms += 100;
    const std::string err = pump();
    EXPECT_EQ(episode.phase, kRbPhaseLive) << err;
    EXPECT_NE(err.find("corvalith: rb tip-extend ABANDON — peer COMMIT epoch=40 tick=30"), std::string::npos) << err;
}

// The peer's seal rows of a raised target can come in while its BEGIN of the
// raise was lost. Merged into an episode verifying its old tip they raised the
// target and left Verify with no tick armed: no POST went out any more, none
// was taken, and the episode sat until the other peer's verify timeout. The
// peer replays on from its tip, as for that BEGIN.
TEST_F(NetplayRbPump, seal_rows_raising_the_target_in_verify_replay_on_from_the_tip)
{
    for (const bool lead : {false, true}) {
        SCOPED_TRACE(lead ? "initiator" : "follower");
        verifying_44(lead, 48);
        g_replay_ticks.clear();
        push_seal(episode.epoch, 20, 48, 1, 25, {{0xFFF0, false}, {0xFFF1, false}, {0xFFF2, false}, {0xFFF3, false}});
        const std::string err = pump();
        EXPECT_EQ(episode.target, 48u) << err;
        EXPECT_EQ(episode.phase, kRbPhaseReplay) << err;
        EXPECT_EQ(g_replay_ticks, std::vector<uint32_t>{45}) << err;
        EXPECT_EQ(g_local_post_sent, 0) << "the old tip's POST is over";
    }
}

class NetplayRbMediaKf : public NetplayRbPump {
protected:
    void SetUp() override
    {
        NetplayRbPump::SetUp();
        fresh();
    }
    // A host in a follower episode from 40 of a media keyframe episode, with
    // an empty ring and a fresh session.
    void fresh()
    {
        rollback_reset();
        clear_ring();
        onet_session_state_finish(session, 1); // a keyframe transfer owns a copy of the image
        *session = ONetSession{};
        session->slot_count = 2;
        session->state = 3;
        session->transport.sock = -1;
        session->peer_filter = -1;
        bios = kBios;
        bind(0);
        mail = net_test::Mailbox{};
        route_to(mail);
        session->current_frame = 50;
        open_episode(kRbPhaseSeal, 40, 44);
        g_media_kf_episode = 1;
    }
    // The peer's answer to the keyframe probe, through the session.
    void peer_answers(bool match)
    {
        uint8_t frame[kONetMaxDatagram];
        const int32_t n = onet_proto_encode_state_probe_reply(frame, sizeof frame, session->magic,
                                                              session->session_word, 1, 3, 0, match ? 1 : 0,
                                                              session->probe_size, session->probe_hash);
        ASSERT_GT(n, 0);
        mail.inbox.emplace_back(frame, frame + n);
        onet_session_pump(session);
        ASSERT_EQ(session->probe_replied, 1u);
    }
};

TEST_F(NetplayRbMediaKf, the_host_offers_the_load_snapshot_by_hash_and_sends_it_only_to_a_peer_without_it)
{
    for (const bool peer_has_it : {true, false}) {
        SCOPED_TRACE(peer_has_it);
        snapshot(40);
        const Bytes image = ring_image(40);
        const uint32_t crc = onet_fnv1a(image.data(), image.size());
        std::string err = pump();
        const std::vector<ONetMsg> probes = mail.sent_of(ONET_STATE_PROBE);
        ASSERT_EQ(probes.size(), 1u) << err;
        EXPECT_EQ(probes[0].state_op, 3);
        EXPECT_EQ(probes[0].state_size, image.size());
        EXPECT_EQ(probes[0].state_hash, crc);
        char line[128];
        std::snprintf(line, sizeof line, "corvalith: rb MEDIA-KF probe load=40 bytes=%zu crc=%08x", image.size(), crc);
        EXPECT_EQ(count_containing(err, line), 1) << err;

        // Unanswered: nothing more goes out.
        pump();
        EXPECT_EQ(mail.sent_of(ONET_STATE_PROBE).size(), 1u);

        peer_answers(peer_has_it);
        err = pump();
        if (peer_has_it) {
            EXPECT_EQ(count_containing(err, "corvalith: rb MEDIA-KF hash match load=40 — local pin sealed"), 1) << err;
            EXPECT_EQ(g_media_crc_peer_match_through, 40u);
            EXPECT_TRUE(mail.sent_of(ONET_STATE_BEGIN).empty());
            EXPECT_EQ(g_media_kf_sending, 0);
        } else {
            std::snprintf(line, sizeof line, "corvalith: rb MEDIA-KF transfer start load=40 bytes=%zu", image.size());
            EXPECT_EQ(count_containing(err, line), 1) << err;
            const std::vector<ONetMsg> begins = mail.sent_of(ONET_STATE_BEGIN);
            ASSERT_EQ(begins.size(), 1u);
            EXPECT_EQ(begins[0].state_op, 3);
            EXPECT_EQ(begins[0].state_size, image.size());
            EXPECT_EQ(g_media_kf_sending, 1);
            EXPECT_EQ(g_media_crc_peer_match_through, 0u);
        }
        // Either way the host's own pin is the keyframe and the drive is done.
        EXPECT_EQ(g_media_kf_ready, 1);
        EXPECT_EQ(g_pin_tick, 40u);
        EXPECT_EQ(Bytes(g_pin_data, g_pin_data + g_pin_size), image);
        EXPECT_EQ(session->probe_active, 0u);

        fresh();
    }
}

TEST_F(NetplayRbMediaKf, a_missing_or_unsound_snapshot_stops_the_drive)
{
    // No snapshot at the load tick: one line per load tick, nothing sent.
    std::string err = pump() + pump();
    EXPECT_EQ(count_containing(err, "corvalith: rb MEDIA-KF host — no snap at load=40"), 1) << err;
    EXPECT_TRUE(mail.sent_of(ONET_STATE_PROBE).empty());
    EXPECT_EQ(episode.phase, kRbPhaseSeal);

    struct Case {
        const char* what;
        bool image;
        uint32_t bios;
        const char* line;
        const char* abort;
    } cases[] = {
        {"integrity words unset", true, 0, "corvalith: rb MEDIA-KF host — integrity unset (bios=00000000 entry=80010000)",
         "corvalith: rb episode ABORT — MEDIA-KF integrity unset"},
        {"not a state image", false, kBios, "corvalith: rb MEDIA-KF host — snap reject load=40 — ",
         "corvalith: rb episode ABORT — MEDIA-KF snap integrity reject"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.image)
            snapshot(40);
        else
            hold(40);
        bios = k.bios;
        err = pump();
        EXPECT_EQ(count_containing(err, k.line), 1) << err;
        EXPECT_EQ(count_containing(err, k.abort), 1) << err;
        EXPECT_EQ(episode.phase, kRbPhaseLive);
        EXPECT_TRUE(mail.sent_of(ONET_STATE_PROBE).empty());
        fresh();
    }
}

TEST_F(NetplayRbMediaKf, only_the_host_drives_and_only_while_an_episode_is_open_and_the_session_is_free)
{
    snapshot(40);
    const char* cases[] = {"a guest", "no episode", "the keyframe is there", "a transfer runs",
                           "the peer's probe waits for an answer"};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(cases[i]);
        mail.sent.clear();
        const uint32_t slot = local_slot;
        const int phase = episode.phase;
        const ONetSession saved = *session;
        switch (i) {
        case 0: local_slot = 1; break;
        case 1: episode.phase = kRbPhaseLive; break;
        case 2: g_media_kf_ready = 1; break;
        case 3: session->xfer_active = 1; break;
        default: session->probe_active = session->probe_reply_due = 1; break;
        }
        pump();
        EXPECT_TRUE(mail.sent_of(ONET_STATE_PROBE).empty());
        EXPECT_EQ(g_media_kf_host_armed, 0);
        local_slot = slot;
        episode.phase = phase;
        g_media_kf_ready = 0;
        *session = saved;
    }
}

} // namespace
} // namespace rollback_test
