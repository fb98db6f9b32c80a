// Wire reconciliation against the bound rollback engine: the scan of the
// last 64 predicted ticks and the older guesses an input confirms (promotes,
// silent promotes under agreeing digests, rewind requests that open or are
// refused and wait, promote-only steps that defer their rewind), the
// coalescing of inputs that arrived ahead of a held tip, and the
// misprediction time sync with its cap and its pause.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/netplay/netplay_internal.h"
#include "tests/state/rollback/rollback_host.h"

namespace rollback_test {
namespace {

using state_netplay::np_rollback_reconcile_wire;

// The session step's view: g_np holds the session, the contract table and
// the hash-confirm window the engine is bound to.
class NetplayWire : public RollbackTest {
protected:
    void SetUp() override
    {
        RollbackTest::SetUp();
        wire_up();
    }
    // Everything back to the start, for one more case of a table.
    void fresh()
    {
        rollback_reset();
        clear_ring();
        *session = ONetSession{};
        session->slot_count = 2;
        session->state = 3;
        session->transport.sock = -1;
        bind(0);
        wire_up();
    }
    void wire_up()
    {
        state_netplay::netplay_reset();
        state_netplay::s_real_delay_mode = 1;
        state_netplay::s_hc_silent = 1;
        g_np.session = session;
        g_np.rollback = 1;
        g_np.slot_count = 2;
        g_np.contract.slot_count = 2;
        session->peer_filter = -1;
        episode.fetch_user = &g_np.contract;
        const RbBinding b{&session, &cpu, &g_np.contract, &g_np.hash_confirm, &bios, &entry, &slot_count,
                          &local_slot, &window, record_replay_tick, record_replay_row};
        psx_netplay_rb_bind(&b, &ring, &episode);
    }
    void TearDown() override
    {
        g_np.session = nullptr;
        state_netplay::netplay_reset();
        RollbackTest::TearDown();
    }

    // The contract row of slot 1 at tick, a guess unless known.
    RbInputRow& predict(uint32_t tick, uint16_t buttons, int8_t x = 0, bool predicted = true)
    {
        RbInputRow& r = g_np.contract.rows[1][tick % kRbWindowTicks];
        r = RbInputRow{tick, buttons, x, 0, uint8_t(predicted), 1, 1, 0};
        return r;
    }
    const RbInputRow& row(uint32_t tick) const { return g_np.contract.rows[1][tick % kRbWindowTicks]; }
    // Slot 1's input for tick as received.
    void receive(uint32_t tick, uint16_t buttons, int x = 0) { RollbackTest::receive(1, tick, buttons, x); }
    void confirm_through(uint32_t tick)
    {
        g_np.hash_confirm.active = 1;
        g_np.hash_confirm.confirmed_through = tick;
    }
    // A follower's episode 40..44 holding at its tip for `frames`, at
    // session tick 46.
    void hold_tip(uint32_t frames)
    {
        hold(40);
        confirm_rows(0, 44);
        session->current_frame = 46;
        episode.tip_hold_frames = frames;
        const RbBeginRecord begin{8 | 1, 41, 40, 44, 1, 0, 1, 0, 0};
        onet_rb_begin_episode(&episode, &begin);
        onet_rb_seal_inputs(&episode, 40, 44);
        episode.phase = kRbPhaseVerify;
        g_local_post_sent = 1;
        g_post_target = 44;
        ::testing::internal::CaptureStderr();
        enter_tip_hold(44);
        ::testing::internal::GetCapturedStderr();
    }
    std::string reconcile()
    {
        ::testing::internal::CaptureStderr();
        np_rollback_reconcile_wire();
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(NetplayWire, each_predicted_tick_is_promoted_or_asks_for_an_episode_by_what_arrived)
{
    struct Case {
        const char* what;
        uint32_t tick; // the session is at 55
        uint16_t predicted;
        int predicted_x;
        bool arrived;
        uint16_t wire;
        int wire_x;
        uint32_t confirmed; // the digests agree through it (0: window not active)
        bool snapshot;      // the ring holds 40
        // answers
        bool promoted;
        const char* line; // the one "rb wire" line the step prints, or none
        int phase;
    } cases[] = {
        {"right guess", 50, 0xFFFF, 0, true, 0xFFFF, 0, 0, true, true, nullptr, kRbPhaseLive},
        {"not arrived", 50, 0xFFEF, 0, false, 0, 0, 0, true, false, nullptr, kRbPhaseLive},
        {"release, digests agree", 50, 0xFFEF, 0, true, 0xFFFF, 0, 52, true, true,
         "corvalith: rb wire hc-silent-promote sim=55 n=1 first_t=50 slot=1 pub=ffef wire=ffff", kRbPhaseLive},
        {"release, unconfirmed", 50, 0xFFEF, 0, true, 0xFFFF, 0, 0, true, true,
         "corvalith: rb wire rewind-request sim=55 t=50 slot=1 pub=ffef wire=ffff → episode_open=1 begin_refused=0 "
         "contract_promote=0",
         kRbPhaseSeal},
        {"release, no snapshot to rewind to", 50, 0xFFEF, 0, true, 0xFFFF, 0, 0, false, true,
         "corvalith: rb wire rewind-request sim=55 t=50 slot=1 pub=ffef wire=ffff → episode_open=0 begin_refused=1 "
         "contract_promote=0",
         kRbPhaseLive},
        {"stick 10 further, digests agree", 50, 0xFFFF, 40, true, 0xFFFF, 50, 52, true, true, nullptr, kRbPhaseLive},
        {"stick 10 further, unconfirmed", 50, 0xFFFF, 40, true, 0xFFFF, 50, 0, true, true,
         "corvalith: rb wire rewind-request sim=55 t=50 slot=1 pub=ffff wire=ffff → episode_open=1", kRbPhaseSeal},
        {"stick on the dash value", 50, 0xFFFF, 85, true, 0xFFFF, 80, 52, true, true,
         "corvalith: rb wire rewind-request sim=55 t=50 slot=1", kRbPhaseSeal},
        {"current tick, stick 10 further", 55, 0xFFFF, 30, true, 0xFFFF, 40, 0, true, true, nullptr, kRbPhaseLive},
        {"current tick, stick the other way", 55, 0xFFFF, 30, true, 0xFFFF, -30, 0, true, true,
         "corvalith: rb wire rewind-request sim=55 t=55 slot=1 pub=ffff wire=ffff → episode_open=1", kRbPhaseSeal},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fresh();
        if (k.snapshot) hold(40);
        session->current_frame = 55;
        confirm_rows(0, 55);
        predict(k.tick, k.predicted, int8_t(k.predicted_x));
        if (k.arrived) receive(k.tick, k.wire, k.wire_x);
        if (k.confirmed) confirm_through(k.confirmed);
        const std::string err = reconcile();

        EXPECT_EQ(row(k.tick).predicted, k.promoted ? 0 : 1) << err;
        if (k.promoted) {
            EXPECT_EQ(row(k.tick).buttons, k.wire);
            EXPECT_EQ(row(k.tick).axis_x, k.wire_x);
            EXPECT_EQ(row(k.tick).analog, 1);
        }
        EXPECT_EQ(count_containing(err, "corvalith: rb wire "), k.line ? 1 : 0) << err;
        EXPECT_EQ(k.line ? count_containing(err, k.line) : 1, 1) << err;
        EXPECT_EQ(episode.phase, k.phase) << err;
        EXPECT_EQ(g_np.contract.rewind_in_flight, 0);
    }
}

TEST_F(NetplayWire, a_silent_promote_replaces_the_guesses_not_yet_played_with_the_release)
{
    session->current_frame = 55;
    confirm_rows(0, 55);
    for (uint32_t t = 50; t <= 70; ++t) predict(t, 0xFFEF);
    receive(50, 0xFFFF);
    confirm_through(52);
    const std::string err = reconcile();
    EXPECT_EQ(count_containing(err, "corvalith: rb scrub-ahead release slot=1 from=50 end=64 sim=55 n=9 btn=ffff"), 1)
        << err;
    // Tick 50 is known now; 51..55 keep the guess the machine played, and
    // 56..64 take the release, as guesses still.
    for (uint32_t t = 50; t <= 70; ++t) {
        EXPECT_EQ(row(t).predicted, t == 50 ? 0 : 1) << t;
        EXPECT_EQ(row(t).buttons, t == 50 || (t >= 56 && t <= 64) ? 0xFFFF : 0xFFEF) << t;
    }
}

TEST_F(NetplayWire, an_input_that_arrives_for_a_played_or_replaced_guess_is_still_reconciled)
{
    hold(40);
    session->current_frame = 55;
    confirm_rows(0, 55);
    for (uint32_t t = 50; t <= 60; ++t) predict(t, 0xFFEF);
    receive(50, 0xFFFF); // let go at 50...
    confirm_through(52);
    reconcile();
    ASSERT_EQ(row(58).buttons, 0xFFFF);

    // ...and still let go at 53, which the machine played as held.
    receive(53, 0xFFFF);
    std::string err = reconcile();
    EXPECT_EQ(row(53).buttons, 0xFFFF) << err;
    EXPECT_EQ(row(53).predicted, 0);
    EXPECT_EQ(count_containing(err, "corvalith: rb wire rewind-request sim=55 t=53 slot=1 pub=ffef wire=ffff"), 1)
        << err;

    // Pressed again at 58, which arrives after the machine played it on
    // the replaced guess.
    abort_episode("next");
    session->current_frame = 60;
    receive(58, 0xFFEF);
    err = reconcile();
    EXPECT_EQ(row(58).buttons, 0xFFEF) << err;
    EXPECT_EQ(row(58).predicted, 0);
    EXPECT_EQ(count_containing(err, "corvalith: rb wire rewind-request sim=60 t=58 slot=1 pub=ffff wire=ffef"), 1)
        << err;
}

TEST_F(NetplayWire, a_promote_only_step_defers_its_earliest_rewind_until_the_cooldown_ends)
{
    hold(40);
    confirm_rows(0, 70);
    g_rewind_cooldown_until = 60;
    struct Step {
        uint32_t frame;
        uint32_t mispredicted; // a release guessed as a press at this tick (0: none)
        const char* line;
        uint32_t deferred; // the deferred rewind's tick afterwards (0: none)
        int phase;
    } steps[] = {
        // The current tick: the machine may have played its guess already.
        {54, 54, "corvalith: rb wire promote-no-resim sim=54 n=1 reason=cooldown first_t=54 slot=1 pub=ffef wire=ffff",
         54, kRbPhaseLive},
        {55, 50, "corvalith: rb wire promote-no-resim sim=55 n=1 reason=cooldown first_t=50 slot=1 pub=ffef wire=ffff",
         50, kRbPhaseLive},
        {56, 52, "corvalith: rb wire promote-no-resim sim=56 n=1 reason=cooldown first_t=52", 50, kRbPhaseLive},
        {57, 47, "corvalith: rb wire promote-no-resim sim=57 n=1 reason=cooldown first_t=47", 47, kRbPhaseLive},
        {60, 0,
         "corvalith: rb deferred rewind t=47 slot=1 (correction promoted without an episode: promote-only step or "
         "begin refused)",
         0, kRbPhaseSeal},
    };
    for (const Step& k : steps) {
        SCOPED_TRACE(k.frame);
        session->current_frame = k.frame;
        if (k.mispredicted) {
            predict(k.mispredicted, 0xFFEF);
            receive(k.mispredicted, 0xFFFF);
        }
        const std::string err = reconcile();
        EXPECT_EQ(count_containing(err, k.line), 1) << err;
        EXPECT_EQ(row(k.mispredicted).predicted, 0);
        EXPECT_EQ(state_netplay::s_deferred_rw_valid, k.deferred ? 1 : 0);
        EXPECT_EQ(k.deferred ? state_netplay::s_deferred_rw_tick : 0u, k.deferred);
        EXPECT_EQ(episode.phase, k.phase);
    }
    EXPECT_EQ(episode.mismatch, 47u);
    EXPECT_EQ(state_netplay::g_ts_mispredict_count, 4u);

    // Digests that agree through a deferred tick make its rewind moot.
    abort_episode("next");
    g_rewind_cooldown_until = 0;
    state_netplay::s_deferred_rw_valid = 1;
    state_netplay::s_deferred_rw_tick = 58;
    confirm_through(58);
    session->current_frame = 62;
    reconcile();
    EXPECT_EQ(state_netplay::s_deferred_rw_valid, 0);
    EXPECT_EQ(episode.phase, kRbPhaseLive);
}

// The machine played the guess already and the table now holds the input,
// so the scan never finds the tick again: an episode that cannot begin yet
// (here: the peer has not settled the load for half a second) must still
// come once it can, not be left to the digests.
TEST_F(NetplayWire, a_correction_whose_episode_cannot_begin_yet_is_rewound_once_it_can)
{
    hold(40);
    confirm_rows(0, 60);
    g_peer_resolved_through = 30;
    session->current_frame = 55;
    predict(50, 0xFFEF);
    receive(50, 0xFFFF);
    std::string err = reconcile();
    EXPECT_EQ(count_containing(err, "corvalith: rb begin DEFER mismatch=50 load=40 frontier=30"), 1) << err;
    EXPECT_EQ(episode.phase, kRbPhaseLive);
    EXPECT_EQ(row(50).predicted, 0);

    g_fake_ms += 250;
    session->current_frame = 56;
    err = reconcile();
    EXPECT_EQ(count_containing(err, "corvalith: rb deferred rewind t=50 slot=1"), 1) << err;
    EXPECT_EQ(episode.phase, kRbPhaseLive) << err;
    EXPECT_EQ(state_netplay::s_deferred_rw_valid, 1);

    g_fake_ms += 250;
    session->current_frame = 57;
    err = reconcile();
    EXPECT_EQ(count_containing(err, "corvalith: rb begin epoch=8 mismatch=50 load=40"), 1) << err;
    EXPECT_EQ(episode.phase, kRbPhaseSeal) << err;
    EXPECT_EQ(episode.mismatch, 50u);
    EXPECT_EQ(episode.load, 40u);
    EXPECT_EQ(state_netplay::s_deferred_rw_valid, 0);
}

TEST_F(NetplayWire, inputs_ahead_of_a_held_tip_extend_the_episode_to_the_first_that_differs)
{
    hold_tip(6);
    ASSERT_EQ(episode.phase, kRbPhaseTipHold);

    // The tip holds a press; it is still held at 45 and 46 and let go at 47.
    predict(44, 0xFFEF, 0, false);
    for (uint32_t t = 45; t <= 52; ++t) predict(t, 0xFFEF);
    receive(45, 0xFFEF);
    receive(46, 0xFFEF);
    receive(47, 0xFFFF);
    const std::string err = reconcile();
    EXPECT_EQ(count_containing(err, "corvalith: rb tip-hold coalesce-ahead tip=44 edge=47 slot=1 tip_btn=ffef"), 1)
        << err;
    for (uint32_t t = 45; t <= 47; ++t) {
        EXPECT_EQ(row(t).predicted, 0) << t;
        EXPECT_EQ(row(t).buttons, t < 47 ? 0xFFEF : 0xFFFF) << t;
    }
    // The guesses past the edge take the release, from the same analog pad.
    for (uint32_t t = 48; t <= 50; ++t) {
        EXPECT_EQ(row(t).predicted, 1) << t;
        EXPECT_EQ(row(t).buttons, 0xFFFF) << t;
        EXPECT_EQ(row(t).analog, 1) << t;
    }
    EXPECT_EQ(count_containing(err, "corvalith: rb tip-extend epoch=9 44→47 mismatch=47 slot=1"), 1) << err;
    EXPECT_EQ(episode.target, 47u);
}

TEST_F(NetplayWire, a_slot_whose_inputs_ahead_are_missing_or_unchanged_leaves_the_tip_held)
{
    hold_tip(3);
    predict(44, 0xFFEF, 0, false);
    for (uint32_t t = 45; t <= 50; ++t) predict(t, 0xFFEF);

    receive(45, 0xFFEF); // 46 missing, 47 would differ
    receive(47, 0xFFFF);
    std::string err = reconcile();
    EXPECT_EQ(count_containing(err, "coalesce-ahead"), 0) << err;
    receive(46, 0xFFEF); // 45..47 held the whole hold: the change at 48 is past it
    receive(47, 0xFFEF);
    receive(48, 0xFFFF);
    err = reconcile();
    EXPECT_EQ(count_containing(err, "coalesce-ahead"), 0) << err;
    EXPECT_EQ(episode.phase, kRbPhaseTipHold);
    EXPECT_EQ(row(48).predicted, 1) << "nothing past the session's tick was taken";
    EXPECT_EQ(episode.target, 44u);
}

TEST_F(NetplayWire, a_guess_older_than_the_scan_is_confirmed_by_an_input_that_agrees_and_left_otherwise)
{
    hold(40);
    confirm_rows(0, 150);
    session->current_frame = 150;
    struct Case {
        uint32_t tick;
        uint16_t wire;
        bool promoted;
    } cases[] = {
        {80, 0xFFEF, true},   // 70 ticks back: past the 64 the scan reconciles
        {23, 0xFFEF, true},   // the oldest tick the table still holds
        {81, 0xFFFF, false},  // a wrong guess that old is left to the digests
        {100, 0xFFFF, true},  // inside the scan: reconciled, an episode asked for
    };
    for (const Case& k : cases) {
        predict(k.tick, 0xFFEF);
        receive(k.tick, k.wire);
    }
    predict(60, 0xFFEF); // never arrived
    const std::string err = reconcile();
    for (const Case& k : cases) {
        EXPECT_EQ(row(k.tick).predicted, k.promoted ? 0 : 1) << k.tick << "\n" << err;
        EXPECT_EQ(row(k.tick).buttons, k.promoted ? k.wire : 0xFFEF) << k.tick;
    }
    EXPECT_EQ(row(60).predicted, 1);
    EXPECT_EQ(count_containing(err, "corvalith: rb wire rewind-request sim=150 t=100 slot=1"), 1) << err;
    EXPECT_EQ(count_containing(err, "corvalith: rb wire "), 1) << err;
}

// The misprediction time sync on its own clock.
class NetplayTimeSync : public ::testing::Test {
protected:
    static inline uint64_t clock = 1000;
    static inline bool suppress = false;
    int32_t delay = 2;

    void SetUp() override
    {
        unsetenv("RBE_RB_TIMESYNC");
        unsetenv("PSX_RB_TIMESYNC");
        state_netplay::netplay_reset();
        rollback_reset(); // the pegged streak is the engine's
        clock = 1000;
        suppress = false;
        g_sb.input_delay = &delay;
        g_sb.clock_ms = [](void*) { return clock; };
        g_sb.suppress[1] = [](void*) { return suppress; };
    }
    void TearDown() override
    {
        unsetenv("RBE_RB_TIMESYNC");
        unsetenv("PSX_RB_TIMESYNC");
        state_netplay::netplay_reset();
        rollback_reset();
    }
};

TEST_F(NetplayTimeSync, the_debt_grows_with_the_age_up_to_three_ticks)
{
    struct Case {
        uint32_t tick_ms, debt_before, age, want_debt, want_added;
    } cases[] = {
        {0, 0, 1, 20, 20},    // no tick average yet: 20 ms, capped at 50
        {0, 0, 4, 30, 30},    // two ticks past the delay: 20 + 2 * 20 / 4
        {0, 40, 2, 50, 20},   // capped
        {16, 0, 2, 20, 20},   // 16 + 4, cap 48
        {16, 0, 10, 48, 60},  // 20 + 8 * 20 / 4, capped at 48
        {16, 47, 0, 48, 20},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.tick_ms << "/" << k.debt_before << "/" << k.age);
        state_netplay::netplay_reset();
        g_sb.input_delay = &delay;
        g_ts_tick_ema_ms = k.tick_ms;
        g_ts_debt_ms = k.debt_before;
        state_netplay::rbe_sched_note_mispredict(k.age);
        EXPECT_EQ(g_ts_debt_ms, k.want_debt);
        EXPECT_EQ(state_netplay::g_ts_debt_added_ms, k.want_added);
        EXPECT_EQ(state_netplay::g_ts_mispredict_count, 1u);
        EXPECT_EQ(state_netplay::g_ts_mispredict_age_max, k.age);
    }
}

TEST_F(NetplayTimeSync, mispredictions_that_keep_finding_the_cap_pause_it_for_ten_seconds)
{
    g_ts_debt_ms = 50;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 17; ++i) state_netplay::rbe_sched_note_mispredict(1);
    EXPECT_EQ(g_ts_debt_ms, 50u);
    EXPECT_EQ(g_ts_pegged_streak, 17u);
    state_netplay::rbe_sched_note_mispredict(1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_containing(err, "rbe: timesync OFF 10s (mispredicts keep landing at the pacing cap"), 1) << err;
    EXPECT_EQ(g_ts_debt_ms, 0u);
    EXPECT_EQ(state_netplay::g_ts_off_until_ms, 11000u);
    EXPECT_EQ(state_netplay::g_ts_note_late_applied, 17u);

    clock = 10999;
    state_netplay::rbe_sched_note_mispredict(1);
    EXPECT_EQ(g_ts_debt_ms, 0u);
    EXPECT_EQ(state_netplay::g_ts_note_late_suppressed_off, 1u);
    clock = 11000;
    state_netplay::rbe_sched_note_mispredict(1);
    EXPECT_EQ(g_ts_debt_ms, 20u);
    EXPECT_EQ(state_netplay::g_ts_off_until_ms, 0u);

    // A debt below the cap starts the streak over.
    g_ts_debt_ms = 50;
    state_netplay::rbe_sched_note_mispredict(1);
    g_ts_debt_ms = 10;
    state_netplay::rbe_sched_note_mispredict(1);
    EXPECT_EQ(g_ts_pegged_streak, 0u);
}

TEST_F(NetplayTimeSync, a_predicate_or_the_switch_keeps_the_debt_where_it_is)
{
    suppress = true;
    state_netplay::rbe_sched_note_mispredict(5);
    EXPECT_EQ(g_ts_debt_ms, 0u);
    EXPECT_EQ(state_netplay::g_ts_note_late_suppressed_rb, 1u);
    suppress = false;

    for (const char* off : {"RBE_RB_TIMESYNC", "PSX_RB_TIMESYNC"}) {
        SCOPED_TRACE(off);
        state_netplay::netplay_reset();
        g_sb.clock_ms = [](void*) { return clock; };
        setenv(off, "0", 1);
        state_netplay::rbe_sched_note_mispredict(5);
        EXPECT_EQ(g_ts_debt_ms, 0u);
        EXPECT_EQ(state_netplay::g_ts_mispredict_count, 1u) << "still counted";
        unsetenv(off);
    }
    // RBE_ wins over PSX_ unless empty.
    state_netplay::netplay_reset();
    setenv("RBE_RB_TIMESYNC", "1", 1);
    setenv("PSX_RB_TIMESYNC", "0", 1);
    state_netplay::rbe_sched_note_mispredict(1);
    EXPECT_EQ(g_ts_debt_ms, 20u);
}

} // namespace
} // namespace rollback_test
