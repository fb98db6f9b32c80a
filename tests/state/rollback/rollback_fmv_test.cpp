// The rollback engine's view of movie playback, over the stand-in host: a
// movie's timeline driven through the tracker tick by tick (the settle and
// lockstep windows after it ends, their release on a core rematch or at the
// cap into the desync hold, the hold's expiry), the media window and what it
// forbids with media keyframes on and off, the platform nondeterminism
// state's saturating sticky window, and the guest's side of a media keyframe:
// the hash probe and the received image, checked whole before it is
// installed.
#include <gtest/gtest.h>

#include "tests/net/net_fixtures.h"
#include "tests/state/rollback/rollback_host.h"

namespace rollback_test {
namespace {

// Every test here works through globals that the tracker and engine share. display_depth and
// xa_stream_active stand for a movie on screen, session->current_frame is the clock, and hc says
// how far the cores agree. A test moves these by hand and calls the tracker, so the order of the
// assignments and calls is part of each case.
class RollbackFmvTest : public RollbackTest {
protected:
    net_test::Mailbox mail;

    void SetUp() override
    {
        RollbackTest::SetUp();
        route_to(mail);
        // Starts each test with no confirmed tick, so a test that never passes cores_confirmed to
        // frame() sees cores that have not matched.
        hc.confirmed_through = kRbNoTick;
    }

    // One tracker call at sim, through the lockstep window (the streak after
    // a movie counts calls). Returns the window's answer.
    int frame(uint32_t sim, bool cores_confirmed = false)
    {
        // The tick has to be set before the call, because the window function takes no argument
        // and reads the session's clock.
        session->current_frame = sim;
        if (cores_confirmed) {
            hc.active = 1;
            // Confirmation runs through the tick before the current one: frame(1180, true)
            // confirms through 1179. A later call without the flag leaves hc as it was, so
            // confirmed_through then falls behind the clock.
            hc.confirmed_through = sim - 1;
        }
        return rb_in_fmv_lockstep_window();
    }

    // A movie on screen from first to last - 1, its end seen at last.
    void play_movie(uint32_t first, uint32_t last)
    {
        // The end of a movie is noticed by a tracker call, not by the depth change itself.
        // play_movie(990, 1000) makes ten calls with the movie on, 990 to 999, and then one at
        // 1000 with it off, which makes 1000 the end tick that the later windows are counted from.
        display_depth = 1;
        for (uint32_t t = first; t < last; ++t) frame(t);
        display_depth = 0;
        frame(last);
    }

    // A media keyframe episode of the peer loading at load, whose snapshot
    // this peer holds in its ring.
    void open_media_episode(uint32_t load)
    {
        // The machine state must be in place before the snapshot, since the snapshot is what a
        // probe or a received image is later compared with or replaces.
        g_mini_cpu.pc = kResumePc;
        snapshot(load);
        confirm_rows(load, load + 4);
        // The seventh field is 1, so this peer is the follower of the episode. The span is five
        // rows, load to load + 4, with the mismatch one tick after the load.
        const RbBeginRecord begin{9, load + 1, load, load + 4, 1, 0, 1, 0, 0};
        onet_rb_begin_episode(&episode, &begin);
        // Beginning an episode leaves it in the seal phase, so the phase is moved on by hand to
        // the point where a keyframe is expected. The media flag is set after the begin as well,
        // and without it a probe is answered with 0.
        episode.phase = kRbPhaseAwaitingBaseline;
        g_media_kf_episode = 1;
    }
};

// With the end at 1000 the limits are 1000 + 24 = 1024 for the settle window, 1000 + 180 = 1180
// for the earliest release and 1000 + 300 = 1300 for the cap.
TEST_F(RollbackFmvTest, a_movie_that_ends_settles_24_ticks_and_holds_lockstep_until_the_cores_rematch)
{
    testing::internal::CaptureStderr();
    display_depth = 1;
    EXPECT_EQ(frame(900), 1);
    EXPECT_EQ(rb_in_fmv_defer_rewind_window(), 0) << "media keyframes on: rewinds go on during the movie";
    play_movie(901, 1000);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_containing(log, "corvalith: rb FMV rewind-defer ON (depth24/mdec; no invent)"), 1) << log;
    EXPECT_EQ(count_containing(log, "corvalith: rb FMV media sim="), 3) << "a heartbeat every 32 ticks: 928, 960, 992";
    EXPECT_NE(log.find("corvalith: rb FMV settle until sim=1024 invent_hold=1180 dense_lockstep min=1180 max=1300 "
                       "confirm=16"),
              std::string::npos)
        << log;
    EXPECT_EQ(g_fmv_media_lo, 900u);
    EXPECT_EQ(g_fmv_media_hi, 1000u);
    EXPECT_EQ(g_fmv_media_end_sim, 1000u);
    EXPECT_EQ(hc.confirmed_through, 1000u) << "the window is primed at the end";

    // Confirmed on every call since the end: released by the first call at
    // 1180, with the unlock grace on top.
    struct Probe {
        uint32_t sim;
        int defer, lockstep;
    };
    // Each probe first runs the ticks since the previous one, so no tick is skipped and the streak
    // grows by one per tick. The settle limit is exclusive: 1023 still defers rewinds, 1024 does
    // not. At 1179 the streak is far past 16, yet the lockstep stays, because the minimum of 1180
    // has to be reached too.
    for (const Probe p : {Probe{1023, 1, 1}, Probe{1024, 0, 1}, Probe{1179, 0, 1}}) {
        for (uint32_t t = uint32_t(session->current_frame) + 1; t < p.sim; ++t) frame(t, true);
        SCOPED_TRACE(p.sim);
        EXPECT_EQ(frame(p.sim, true), p.lockstep);
        EXPECT_EQ(rb_in_fmv_defer_rewind_window(), p.defer);
        EXPECT_EQ(g_fmv_lockstep_released, 0);
    }
    testing::internal::CaptureStderr();
    // Release and grace are separate steps. This call sets the released flag, but the window goes
    // on answering 1 until 1180 + 64 = 1244, which is again exclusive: 1243 is inside and 1244 is
    // outside.
    frame(1180, true);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_containing(log, "corvalith: rb FMV lockstep RELEASE sim=1180 streak="), 1) << log;
    EXPECT_NE(log.find("cap=1300 dense_until=1244 (unlock_grace=64; promote_sweep; cores matched; invent off through "
                       "unlock_grace §113)\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(g_fmv_lockstep_released, 1);
    EXPECT_EQ(g_promote_sweep, 1);
    EXPECT_EQ(frame(1243, true), 1);
    EXPECT_EQ(frame(1244, true), 0);
    EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), 0);
}

TEST_F(RollbackFmvTest, confirmation_that_comes_late_releases_the_lockstep_with_the_sixteenth_confirmed_call)
{
    play_movie(990, 1000);
    testing::internal::CaptureStderr();
    // None of these calls is confirmed. From 1180 on, each one moves the limit to one tick past
    // itself, so the last call, at 1249, leaves it at 1250.
    for (uint32_t t = 1001; t < 1250; ++t) frame(t);
    EXPECT_EQ(g_fmv_lockstep_until, 1250u) << "held open a tick at a time past 1180";
    // Ticks 1250 to 1264 are 15 confirmed calls, one short of the 16 needed. The call at 1265
    // completes the streak, and the grace then runs to 1265 + 64 = 1329.
    for (uint32_t t = 1250; t < 1265; ++t) EXPECT_EQ(frame(t, true), 1) << t;
    EXPECT_EQ(g_fmv_lockstep_released, 0);
    frame(1265, true);
    const std::string log = testing::internal::GetCapturedStderr();
    // The extensions run from 1180 to 1264, which is 85 lines. The call at 1265 releases instead
    // of extending.
    EXPECT_EQ(count_containing(log, "corvalith: rb FMV lockstep EXTEND until="), 1265 - 1180) << "once per tick";
    EXPECT_NE(log.find("corvalith: rb FMV lockstep EXTEND until=1181 sim=1180 streak=0 (waiting core confirm)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("corvalith: rb FMV lockstep RELEASE sim=1265 streak=16 cap=1300 dense_until=1329"),
              std::string::npos)
        << log;
    EXPECT_EQ(g_fmv_lockstep_released, 1);
    // The release came before the cap at 1300, so no desync hold is armed.
    EXPECT_EQ(g_fmv_unmatched_desync, 0);
}

TEST_F(RollbackFmvTest, cores_that_never_confirm_release_at_the_cap_into_a_desync_hold_that_expires_600_ticks_on)
{
    struct Case {
        const char* what;
        bool platform;   // the platform nondeterminism state keeps the hold
        bool rematch;    // the cores confirm 16 calls in a row after the release
    };
    const Case cases[] = {
        {"expiry", false, false},
        {"the platform state keeps it", true, false},
        {"a rematch clears it", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs a fresh engine and fresh confirmation state, since the case before it
        // leaves a released lockstep and possibly a hold behind.
        rollback_reset();
        bind(0);
        hc = RbeHashConfirm{};
        play_movie(990, 1000);
        testing::internal::CaptureStderr();
        // Stops one tick short of the cap, so the unconfirmed call at 1300 is the one that forces
        // the release.
        for (uint32_t t = 1001; t < 1300; ++t) frame(t);
        EXPECT_EQ(g_fmv_lockstep_released, 0);
        EXPECT_EQ(frame(1300), 1);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("corvalith: rb DESYNC — FMV lockstep MAX unmatched sim=1300 streak=0 cap=1300 — invent/begin "
                           "held until cores rematch (confirm=16) or invent-hold expires (+600 ticks) / netplay save"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("corvalith: rb FMV lockstep RELEASE sim=1300 streak=0 cap=1300 dense_until=1428 "
                           "(unlock_grace=64; promote_sweep; MAX unmatched; DESYNC hold — invent off until rematch)"),
                  std::string::npos)
            << log;
        // A forced release keeps the window open 128 ticks, to 1428, against 64 after a matched
        // one. The rewind cooldown ends together with the hold, at 1300 + 600 = 1900.
        EXPECT_EQ(g_fmv_lockstep_until, 1428u);
        EXPECT_EQ(g_rewind_cooldown_until, 1900u);
        EXPECT_EQ(g_fmv_unmatched_desync_arm_sim, 1300u);
        // Tick 1500 lies past both 1428 and the media window's end at 1024, so these three answers
        // can come only from the desync hold.
        EXPECT_EQ(frame(1500), 1) << "the hold keeps the lockstep shut";
        EXPECT_EQ(rb_in_fmv_defer_rewind_window(), 1);
        EXPECT_EQ(rb_fmv_tick_unsafe_for_episode(1500), 1);

        if (c.platform) g_post_fmv_platform_nondet = 1;
        if (c.rematch) {
            testing::internal::CaptureStderr();
            // The unconfirmed call at 1500 left no streak, so counting starts at 1600. Ticks 1600
            // to 1614 give 15 and 1615 gives the 16th, which clears the hold and also drops the
            // cooldown that would have run to 1900.
            for (uint32_t t = 1600; t < 1615; ++t) frame(t, true);
            EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), 1) << "15 confirmed calls";
            frame(1615, true);
            log = testing::internal::GetCapturedStderr();
            EXPECT_NE(log.find("corvalith: rb FMV DESYNC invent-hold cleared (cores rematched streak=16 sim=1615)"),
                      std::string::npos)
                << log;
            EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), 0);
            EXPECT_EQ(g_rewind_cooldown_until, 0u);
            continue;
        }
        // At 1899 the hold is 599 ticks old and stands; at 1900 it is 600 ticks old and expires.
        session->current_frame = 1899;
        EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), 1);
        session->current_frame = 1900;
        testing::internal::CaptureStderr();
        // The query is not a plain read: when the time is up it clears the hold and writes the log
        // line itself, which is why stderr is captured around it. With the platform state set, the
        // same call leaves the hold in place.
        EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), c.platform ? 1 : 0);
        log = testing::internal::GetCapturedStderr();
        if (!c.platform) {
            EXPECT_NE(log.find("corvalith: rb FMV DESYNC invent-hold cleared (invent-hold expired (no rematch))"),
                      std::string::npos)
                << log;
            EXPECT_EQ(frame(1900), 0);
            EXPECT_EQ(rb_in_fmv_defer_rewind_window(), 0);
        }
    }
}

TEST_F(RollbackFmvTest, the_media_window_covers_the_movie_and_24_ticks_after_it)
{
    struct Case {
        const char* media_kf; // PSX_NET_FMV_MEDIA_KF, null = unset
        uint32_t tick;
        int unsafe;      // rb_fmv_tick_unsafe_for_episode
        int begin_unsafe; // psx_netplay_rb_fmv_episode_unsafe
        int keyframe;    // rb_want_heal_kf(tick, tick)
    };
    // The window is 500 to 924 with both ends inside. Within it the tick is unsafe whatever the
    // switch says. The switch decides the remedy: with keyframes on, an episode may begin and a
    // heal keyframe is wanted; with them off, the begin is refused and no keyframe is wanted.
    const Case cases[] = {
        {nullptr, 499, 0, 0, 0}, {nullptr, 500, 1, 0, 1}, {nullptr, 924, 1, 0, 1}, {nullptr, 925, 0, 0, 0},
        {"0", 499, 0, 0, 0},     {"0", 500, 1, 1, 0},     {"0", 924, 1, 1, 0},     {"0", 925, 0, 0, 0},
        {"", 700, 1, 0, 1},      {"1", 700, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.media_kf ? c.media_kf : "unset") + " tick " + std::to_string(c.tick));
        if (c.media_kf)
            setenv("PSX_NET_FMV_MEDIA_KF", c.media_kf, 1);
        else
            unsetenv("PSX_NET_FMV_MEDIA_KF");
        // Resetting the switch to -1 makes the engine read the environment again. Otherwise the
        // answer found for an earlier case would be kept.
        s_media_kf_switch = -1;
        g_fmv_media_lo = 500;
        g_fmv_media_hi = 900;
        g_fmv_media_end_sim = 900;
        g_fmv_settle_until = 924;
        g_fmv_lockstep_released = 1; // long ago
        // The session stands far past the window, so the answers depend on the tick that is asked
        // about and not on the current one.
        session->current_frame = 2000;
        EXPECT_EQ(rb_media_window_end(), 924u);
        EXPECT_EQ(rb_fmv_tick_unsafe_for_episode(c.tick), c.unsafe);
        EXPECT_EQ(psx_netplay_rb_fmv_episode_unsafe(c.tick), c.begin_unsafe);
        EXPECT_EQ(rb_want_heal_kf(c.tick, c.tick), c.keyframe);
    }

    // A range widened by an episode load, with no movie end: 24 ticks past
    // its top. No range at all: no window, whatever the settle tick.
    g_fmv_media_end_sim = 0;
    // With neither an end tick nor a settle tick, the window falls back to the top of the range:
    // 900 + 24 = 924.
    g_fmv_settle_until = 0;
    EXPECT_EQ(rb_media_window_end(), 924u);
    g_fmv_settle_until = 924;
    g_fmv_media_hi = 0;
    EXPECT_EQ(rb_media_window_end(), 0u);
    EXPECT_EQ(rb_fmv_tick_unsafe_for_episode(600), 0);
}

TEST_F(RollbackFmvTest, media_keyframes_switched_off_keep_rewinds_deferred_through_the_movie)
{
    struct Case {
        const char* media_kf;
        int defer;
    };
    // The value spelled with a leading digit zero, "0ff", counts as off just like "0".
    for (const Case c : {Case{nullptr, 0}, Case{"0", 1}, Case{"0ff", 1}, Case{"1", 0}}) {
        SCOPED_TRACE(c.media_kf ? c.media_kf : "unset");
        if (c.media_kf)
            setenv("PSX_NET_FMV_MEDIA_KF", c.media_kf, 1);
        else
            unsetenv("PSX_NET_FMV_MEDIA_KF");
        s_media_kf_switch = -1;
        // Either sign alone must count as a movie: the display depth, or the XA stream with the
        // depth at 0. The unary plus turns both lambdas into the same function pointer type, which
        // a braced list needs to be looped over.
        for (const auto& active : {+[] { display_depth = 1; }, +[] {
                                       display_depth = 0;
                                       xa_stream_active = 1;
                                   }}) {
            active();
            session->current_frame = 40;
            EXPECT_EQ(rb_in_fmv_defer_rewind_window(), c.defer);
            EXPECT_EQ(rb_in_fmv_lockstep_window(), 1);
            // Tick 10 lies well before the session's tick 40, yet it is unsafe while a movie is
            // playing.
            EXPECT_EQ(rb_fmv_tick_unsafe_for_episode(10), 1);
            // Both signs are cleared so that the next round has only its own one on.
            display_depth = 0;
            xa_stream_active = 0;
        }
    }
}

TEST_F(RollbackFmvTest, a_movie_starting_in_the_tip_hold_commits_the_hold)
{
    hold(100);
    confirm_rows(100, 110);
    const RbBeginRecord begin{8, 101, 100, 110, 1, 1, 0, 0, 0};
    // Begin has to come before sealing, because beginning an episode clears the sealed rows.
    onet_rb_begin_episode(&episode, &begin);
    onet_rb_seal_inputs(&episode, 100, 110);
    episode.phase = kRbPhaseVerify;
    // Puts the episode where a finished replay would be: this peer's post is sent for target 110
    // and the session is one tick past it. The tip hold is entered from there.
    g_local_post_sent = 1;
    g_post_target = 110;
    session->current_frame = 111;
    enter_tip_hold(110);
    ASSERT_EQ(episode.phase, kRbPhaseTipHold);

    display_depth = 1;
    testing::internal::CaptureStderr();
    // The commit is a side effect of this tracker call, which sees the movie start while the hold
    // is open. The media range then begins at 112, the tick of the call, and not at the episode's
    // load of 100.
    frame(112);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("corvalith: rb FMV mid TipHold — tip-hold commit through=110"), std::string::npos) << log;
    EXPECT_NE(log.find("corvalith: rb episode commit through=110 (tip-hold)"), std::string::npos) << log;
    EXPECT_EQ(episode.phase, kRbPhaseLive);
    EXPECT_EQ(g_fmv_media_lo, 112u);
}

TEST_F(RollbackFmvTest, the_platform_state_holds_a_sticky_heal_window_that_saturates_at_the_end_of_time)
{
    struct Case {
        uint32_t tip, fork, live;
        uint32_t want_sticky, want_fork, want_armed, want_next_kf;
    };
    // The sticky limit is 300 past the tip, or past the fork if the tip is 0, capped at the
    // largest tick: 2000 gives 2300, while 0xFFFFFF00 + 300 would wrap. A fork or live tick of 0
    // falls back to the tip. The arm tick is at least 1, but the next keyframe counts from the
    // uncorrected value, so row four has 1 and 16.
    const Case cases[] = {
        {2000, 1990, 2010, 2300, 1990, 2010, 2026},
        {2000, 0, 0, 2300, 2000, 2000, 2016},
        {0xFFFFFF00u, 0, 0xFFFFFF10u, 0xFFFFFFFFu, 0xFFFFFF00u, 0xFFFFFF10u, 0xFFFFFF20u},
        {0, 0xFFFFFF80u, 0, 0xFFFFFFFFu, 0xFFFFFF80u, 1, 16},
        {0, 0, 0, 0, 0, 1, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tip) + "/" + std::to_string(c.fork) + "/" + std::to_string(c.live));
        rollback_reset();
        bind(0);
        // Both are set to nonzero values first, so that the zeros checked below are shown to come
        // from the call.
        g_rewind_cooldown_until = 5000;
        g_request_post_fmv_heal = 1;
        testing::internal::CaptureStderr();
        rb_post_fmv_platform_nondet_enter(c.tip, c.fork, c.live, "test");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_post_fmv_platform_nondet, 1);
        EXPECT_EQ(g_post_fmv_heal_sticky_until, c.want_sticky);
        EXPECT_EQ(g_post_fmv_heal_fork_tick, c.want_fork);
        EXPECT_EQ(g_fmv_unmatched_desync, 1);
        EXPECT_EQ(g_fmv_unmatched_desync_arm_sim, c.want_armed);
        EXPECT_EQ(g_platform_kf_next_sim, c.want_next_kf);
        EXPECT_EQ(g_request_post_fmv_heal, 0);
        EXPECT_EQ(g_rewind_cooldown_until, 0u);
        if (c.tip) {
            EXPECT_EQ(g_fmv_lockstep_until, c.want_sticky);
        }
        EXPECT_NE(log.find("corvalith: rb rewind cooldown cleared (§114 platform nondet)"), std::string::npos) << log;
        EXPECT_NE(log.find("KF stream iv=16 (test)"), std::string::npos) << log;

        // The platform state keeps the hold past its 600 ticks; accepting
        // the fork ends both.
        session->current_frame = c.want_armed > 0xFFFFFFFFu - 600 ? 0xFFFFFFFFu : c.want_armed + 600;
        EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), 1);
        rb_post_fmv_platform_accept(0, 77, nullptr);
        EXPECT_EQ(psx_netplay_rb_fmv_desync_hold(), 0);
        EXPECT_EQ(g_post_fmv_platform_nondet, 0);
        EXPECT_EQ(g_post_fmv_heal_sticky_until, 0u);
        EXPECT_EQ(g_platform_accepted_fork, 77u);
    }
}

TEST_F(RollbackFmvTest, a_keyframe_probe_installs_the_local_snapshot_only_when_size_and_hash_match)
{
    open_media_episode(40);
    const Bytes local = ring_image(40);
    // An empty image would make the size and hash below meaningless, so the test stops here if the
    // ring holds nothing for the load.
    ASSERT_FALSE(local.empty());
    const uint32_t size = uint32_t(local.size()), hash = onet_fnv1a(local.data(), local.size());
    struct Probe {
        const char* what;
        uint32_t size, hash;
    };
    // Each probe gets one of the two values wrong and keeps the other right, so neither size nor
    // hash is enough alone. They run before the good probe, because a match sets the very state
    // they check to be untouched.
    for (const Probe p : {Probe{"another hash", size, hash ^ 1u}, Probe{"another size", size + 1, hash}}) {
        SCOPED_TRACE(p.what);
        EXPECT_EQ(psx_netplay_rb_media_kf_probe_match(p.size, p.hash), 0);
        EXPECT_EQ(g_media_kf_ready, 0);
        EXPECT_EQ(g_pin_valid, 0);
        EXPECT_EQ(g_media_crc_n, 0u);
        EXPECT_EQ(g_media_crc_peer_match_through, 0u);
    }

    ASSERT_EQ(psx_netplay_rb_media_kf_probe_match(size, hash), 1);
    EXPECT_EQ(g_media_kf_ready, 1);
    ASSERT_EQ(g_pin_valid, 1);
    EXPECT_EQ(g_pin_tick, 40u);
    // The local snapshot is copied into the pin and stays unchanged in the ring. The match also
    // counts as agreement with the peer through the load tick.
    EXPECT_EQ(Bytes(g_pin_data, g_pin_data + g_pin_size), local);
    EXPECT_EQ(ring_image(40), local);
    EXPECT_EQ(g_media_crc_peer_match_through, 40u);
    ASSERT_EQ(g_media_crc_n, 1u);
    EXPECT_EQ(g_media_crc[0].tick, 40u);
    EXPECT_EQ(g_media_crc[0].hash, hash);

    // Only a media keyframe episode answers a probe.
    g_media_kf_episode = 0;
    // Size and hash are the ones that matched a moment ago, so the episode flag alone turns the
    // answer to 0.
    EXPECT_EQ(psx_netplay_rb_media_kf_probe_match(size, hash), 0);
}

TEST_F(RollbackFmvTest, a_keyframe_from_the_peer_is_checked_whole_before_it_is_installed)
{
    // The peer's image: this machine in another state, saved at the load.
    g_mini_cpu.pc = kResumePc;
    // Register 7 is what tells the two images apart: 0x7007 in the peer's, 0 in the local one
    // taken for each case.
    g_mini_cpu.gpr[7] = 0x7007;
    snapshot(40);
    const Bytes peer_image = ring_image(40);
    rbe_snap_ring_drop_after(&ring, 39);

    struct Case {
        const char* what;
        // A case can spoil the received bytes or change this machine's own entry. The last case
        // does the second: the image stays whole but no longer belongs to the running game.
        void (*spoil)(Bytes& image, uint32_t& entry);
        const char* line; // null: installed
    };
    const Case cases[] = {
        {"a whole image", [](Bytes&, uint32_t&) {}, nullptr},
        {"cut short", [](Bytes& image, uint32_t&) { image.resize(image.size() - 9); },
         "corvalith: rb MEDIA-KF install reject load=40 bytes="},
        {"a spoiled header", [](Bytes& image, uint32_t&) { image[0] ^= 0xFF; },
         "corvalith: rb MEDIA-KF install reject load=40 bytes="},
        {"saved by another game", [](Bytes&, uint32_t& e) { e = kEntry + 4; },
         "corvalith: rb MEDIA-KF install reject load=40 bytes="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The engine, the ring and the entry all have to be restored, since a case may have
        // installed the peer's image or moved the entry. The mailbox is emptied too, so that a
        // sync message found below was sent by this case.
        rollback_reset();
        clear_ring();
        entry = kEntry;
        bind(1);
        mail.sent.clear();
        g_mini_cpu.gpr[7] = 0;
        open_media_episode(40);
        const Bytes local = ring_image(40);
        Bytes image = peer_image;
        // Spoiling comes after the local snapshot is taken, so a changed entry cannot affect the
        // copy that the ring is compared with.
        c.spoil(image, entry);
        g_media_kf_sending = 1;
        testing::internal::CaptureStderr();
        // The return value is 1 for a rejected image as well, so it does not tell whether anything
        // was installed; g_media_kf_ready does. The sending flag is cleared on both paths.
        EXPECT_EQ(psx_netplay_rb_media_kf_on_ready(image.data(), image.size()), 1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_media_kf_sending, 0);
        if (!c.line) {
            EXPECT_NE(log.find("corvalith: rb MEDIA-KF installed load=40 bytes=" + std::to_string(image.size())),
                      std::string::npos)
                << log;
            EXPECT_EQ(g_media_kf_ready, 1);
            ASSERT_EQ(g_pin_valid, 1);
            EXPECT_EQ(Bytes(g_pin_data, g_pin_data + g_pin_size), peer_image);
            EXPECT_EQ(ring_image(40), peer_image) << "the ring holds the peer's copy";
            EXPECT_EQ(episode.phase, kRbPhaseAwaitingBaseline);
            continue;
        }
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("corvalith: rb episode ABORT — MEDIA-KF install integrity reject"), std::string::npos)
            << log;
        // A rejection must leave no partial result: nothing is pinned, the ring entry is as
        // before, and the episode is aborted back to the live phase.
        EXPECT_EQ(g_media_kf_ready, 0);
        EXPECT_EQ(g_pin_valid, 0);
        EXPECT_EQ(ring_image(40), local) << "the ring keeps this peer's own snapshot";
        EXPECT_EQ(episode.phase, kRbPhaseLive);
        EXPECT_FALSE(mail.sent_of(ONET_RB_SYNC).empty()) << "the peer is told";
    }
    entry = kEntry;

    // Without bytes the guest installs its own snapshot of the load.
    rollback_reset();
    bind(1);
    // A load of 48 instead of 40 makes the pinned tick prove that this call did the install.
    open_media_episode(48);
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_netplay_rb_media_kf_on_ready(nullptr, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_media_kf_ready, 1);
    EXPECT_EQ(g_pin_tick, 48u);
    EXPECT_EQ(Bytes(g_pin_data, g_pin_data + g_pin_size), ring_image(48));
}

} // namespace
} // namespace rollback_test
