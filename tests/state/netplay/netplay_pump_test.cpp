// The netplay session pump's own steps: the local pad kept continuous after
// a rollback snapshot load, the neutral input the load sync gives both
// peers, the lobby's ICE signals handed to the session's agent, and the
// replay that stops making progress while an episode is served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/ice/ice.h"
#include "runtime/devices/sio.h"
#include "state/netplay/netplay_internal.h"
#include "tests/state/rollback/rollback_host.h"

namespace rollback_test {
namespace {

using namespace state_netplay;

class NetplayPump : public RollbackTest {
protected:
    void SetUp() override
    {
        RollbackTest::SetUp();
        netplay_reset();
        g_np.session = session;
        g_np.active = 1;
        g_np.slot_count = 2;
        pad_buttons[0] = pad_buttons[1] = 0xFFFF;
    }
    void TearDown() override
    {
        netplay_reset();
        g_signals.clear();
        g_queue.clear();
        RollbackTest::TearDown();
    }

    static void set_local_pad(uint16_t buttons, uint8_t x, uint8_t y, uint8_t analog)
    {
        const uint8_t pad[8] = {uint8_t(buttons), uint8_t(buttons >> 8), x, y, 200, 30, analog, 1};
        std::memcpy(g_np.local_pad, pad, 8);
        g_np.local_pad_valid = 1;
    }

    struct Queued {
        int32_t type, flag;
        std::string text;
    };
    static inline std::vector<Queued> g_queue;
    static inline std::vector<ONetSignal> g_signals;
    static int pop(int32_t* type, int32_t* flag, char* text, size_t capacity)
    {
        if (g_queue.empty()) return 0;
        const Queued q = g_queue.front();
        g_queue.erase(g_queue.begin());
        *type = q.type;
        *flag = q.flag;
        std::snprintf(text, capacity, "%s", q.text.c_str());
        return 1;
    }
    static void push(ONetIceAgent*, const ONetSignal* s) { g_signals.push_back(*s); }
};

TEST_F(NetplayPump, after_a_snapshot_load_a_held_button_stays_held_and_the_traces_start_from_the_live_pad)
{
    struct Case {
        const char* what;
        uint32_t slot;
        int sample; // -1 none, else the live buttons word
        bool from_host_pad;
        uint16_t restored, want_port;
        uint16_t want_local_prev;
        uint8_t want_have;
        int64_t want_stage_down; // what the Start gesture's stage-down becomes (it starts at 77)
    } cases[] = {
        {"held live, released restored", 0, 0xFFF7, false, 0xFFFF, 0xFFF7, 0xFFF7, 1, 77},
        {"released live, held restored", 0, 0xFFFF, false, 0xFFBF, 0xFFBF, 0xFFFF, 1, -1},
        {"host pad as the sample", 1, 0xFFF7, true, 0xFFFE, 0xFFF6, 0xFFF7, 1, 77},
        {"no sample", 0, -1, false, 0xFFF7, 0xFFF7, 0xFFF7, 1, 77},
        {"a slot without a port", 2, 0xFFF7, false, 0xFFFF, 0xFFFF, 0xFFFF, 0, 77},
        {"a slot without a port or sample", 2, -1, false, 0xFFFF, 0xFFFF, 0xFFFF, 0, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        netplay_reset();
        g_np.session = session;
        g_np.active = 1;
        g_np.local_slot = k.slot;
        if (k.sample >= 0 && !k.from_host_pad) set_local_pad(uint16_t(k.sample), 128, 128, 0);
        if (k.sample >= 0 && k.from_host_pad) {
            g_np.host_pad = uint16_t(k.sample);
            g_np.host_pad_valid = 1;
        }
        const uint32_t port = k.slot > 1 ? 0 : k.slot;
        pad_buttons[port] = k.restored;
        pad_buttons[1 - port] = 0xFFFF;
        g_sio_apply_n = 5;
        g_start_gest_last_stage_down_sim = 77;
        g_start_gest_up_valid = 1;
        psx_netplay_on_rb_snap_loaded();
        EXPECT_EQ(pad_buttons[port], k.want_port);
        EXPECT_EQ(g_sio_pad_have[0], 1);
        EXPECT_EQ(g_sio_apply_n, 0u);
        EXPECT_EQ(g_local_pad_prev, k.want_local_prev);
        EXPECT_EQ(g_local_pad_have, k.want_have);
        EXPECT_EQ(g_tip_trace_have, k.want_have);
        EXPECT_EQ(g_start_gest_last_stage_down_sim, k.want_stage_down);
        EXPECT_EQ(g_start_gest_up_valid, 0);
        if (k.slot <= 1) {
            EXPECT_EQ(g_sio_pad_prev[k.slot], k.want_port);
        }
    }
}

TEST_F(NetplayPump, the_load_sync_feeds_both_peers_the_live_pad_with_its_stick_noise_taken_out)
{
    struct Case {
        uint8_t x, y, analog;
        uint8_t want_x, want_y;
    } cases[] = {{105, 151, 1, 128, 128}, {104, 152, 1, 104, 152}, {20, 240, 0, 128, 128}};
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.x));
        g_np.load_sync_done = 0;
        session->delay = 2;
        session->current_frame = 10;
        session->inputs_paused = 1;
        set_local_pad(0xFFEF, k.x, k.y, k.analog);
        g_np.hash_confirm.active = 1;
        g_np.hash_confirm.confirmed_through = 9;
        g_np.input_word = 42;
        np_commit_load_sync();
        EXPECT_EQ(g_np.load_sync_done, 1);
        EXPECT_EQ(g_np.input_word, 0u);
        EXPECT_EQ(g_np.hash_confirm.active, 0);
        EXPECT_EQ(g_np.hash_confirm.confirmed_through, 0u);
        EXPECT_EQ(session->inputs_paused, 1u) << "the exchange pause comes back after the bundle";
        // The hard resync starts the session's frames over at 0.
        EXPECT_EQ(session->current_frame, 0u);
        for (uint32_t f = 0; f < 2; ++f) {
            const ONetInputFrame& e = session->local_inputs[f % kONetRingFrames];
            EXPECT_EQ(e.frame, f);
            EXPECT_EQ(e.present, 1);
            EXPECT_EQ(e.length, 8u);
            EXPECT_EQ(e.data[0], 0xEF);
            EXPECT_EQ(e.data[2], k.want_x);
            EXPECT_EQ(e.data[3], k.want_y);
            EXPECT_EQ(e.data[7], 1);
        }
        EXPECT_EQ(session->local_inputs[2].present, 0) << "only the delay's frames";
        EXPECT_EQ(g_np.local_pad[2], k.want_x);
        np_commit_load_sync(); // once per load
    }
}

// The load sync starts the session's ticks over at 0, so whatever the engine
// and the input table kept of the run before (snapshots, the pin, the
// watermarks, the rewind cooldown, the rows) names ticks the new run has not
// played: none of it may outlive the load, or an episode of the new run is
// refused or loads and replays the old run.
TEST_F(NetplayPump, a_load_sync_in_rollback_mode_starts_the_engine_over_with_the_sessions_ticks)
{
    // The engine bound to the session step's tables, as the session start binds it.
    const auto bind_to_session_tables = [&] {
        g_np.contract = RbInputContract{};
        g_np.contract.slot_count = 2;
        g_np.hash_confirm = RbeHashConfirm{};
        episode.fetch_user = &g_np.contract;
        const RbBinding b{&session, &cpu, &g_np.contract, &g_np.hash_confirm, &bios, &entry, &slot_count,
                          &local_slot, &window, record_replay_tick, record_replay_row};
        psx_netplay_rb_bind(&b, &ring, &episode);
    };
    const auto known_rows = [](uint32_t first, uint32_t last, uint16_t buttons) {
        for (uint32_t t = first; t <= last; ++t) {
            for (uint32_t s = 0; s < 2; ++s)
                g_np.contract.rows[s][t % kRbWindowTicks] = RbInputRow{t, buttons, 0, 0, 0, 1, 1, 0};
        }
    };
    struct Case {
        const char* what;
        bool this_peer_begins;
        uint32_t load; // of the episode begun in the new run
    } cases[] = {{"the peer begins", false, 16}, {"this peer begins", true, 32}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        rollback_reset();
        clear_ring();
        bind(0);
        bind_to_session_tables();
        g_np.rollback = 1;
        g_np.load_sync_done = 0;
        // 100 ticks of the run before the load.
        session->current_frame = 100;
        for (uint32_t t = 64; t <= 96; t += 16) hold(t);
        known_rows(0, 100, 0xFFFE);
        g_pin_data = static_cast<uint8_t*>(std::malloc(1));
        g_pin_size = 1;
        g_pin_tick = 96;
        g_pin_valid = 1;
        g_agreed_valid = 1;
        g_agreed_through = g_agreed_span_lo = 96;
        g_peer_resolved_through = episode.resolved_through = 96;
        g_rewind_cooldown_until = 190;
        g_epoch = 70;
        // The peer's episode of the old run, open at the load.
        const uint32_t old_epoch = (70u << 3) | 1u;
        const RbBeginRecord begun{old_epoch, 97, 96, 99, 1, 0, 1, 0, 0};
        onet_rb_begin_episode(&episode, &begun);

        ::testing::internal::CaptureStderr();
        np_commit_load_sync();
        ASSERT_EQ(session->current_frame, 0u);
        EXPECT_EQ(rb_engine_ready(), 1) << "the binding stays";
        for (uint32_t t = 64; t <= 96; t += 16) EXPECT_EQ(rbe_snap_ring_has(&ring, t), 0) << t;
        EXPECT_EQ(g_pin_valid, 0);
        EXPECT_EQ(g_agreed_valid, 0);
        EXPECT_EQ(g_peer_resolved_through, 0u);
        EXPECT_EQ(episode.resolved_through, 0u);

        // The new run's first 40 ticks, with their snapshots and inputs: what
        // is known past them is nothing, not the old run's rows.
        session->current_frame = 40;
        hold(16);
        hold(32);
        known_rows(0, 40, 0xFFFF);
        EXPECT_EQ(psx_netplay_rb_confirmed_frontier(41), 40u);
        EXPECT_EQ(episode.phase, kRbPhaseLive);
        // A copy of its BEGIN still on the way opens nothing in the new run.
        begin_follower(old_epoch, 30, k.load, 40, 1, 0);
        EXPECT_EQ(episode.phase, kRbPhaseLive);
        if (k.this_peer_begins)
            EXPECT_EQ(psx_netplay_rb_begin_rewind(40, 1), 1);
        else
            begin_follower((71u << 3) | 1u, 30, k.load, 40, 1, 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(episode.phase, kRbPhaseLive) << err;
        EXPECT_EQ(episode.load, k.load) << err;
        EXPECT_EQ(g_follow_nack_pending, 0) << err;
        EXPECT_EQ(episode.epoch, (71u << 3) | (k.this_peer_begins ? 0u : 1u)) << "epochs count on across the load";
    }
}

TEST_F(NetplayPump, lobby_signals_reach_the_agent_with_the_session_types_and_are_dropped_without_one)
{
    g_netplay_lobby_links = NetplayLobbyLinks{};
    g_netplay_lobby_links.pop_signal = pop;
    g_np_push_ice_signal = push;
    const std::string long_text(3000, 'c');
    g_queue = {{1, 1, "offer"}, {3, 0, "candidate"}, {7, 2, long_text}};
    np_forward_lobby_signals();
    EXPECT_TRUE(g_signals.empty()) << "no agent: nobody to give them to";
    EXPECT_TRUE(g_queue.empty()) << "but the queue is drained";

    alignas(8) static char agent[8];
    session->ice = reinterpret_cast<ONetIceAgent*>(agent);
    g_queue = {{1, 1, "offer"}, {3, 0, "candidate"}, {7, 2, long_text}};
    np_forward_lobby_signals();
    session->ice = nullptr;
    ASSERT_EQ(g_signals.size(), 3u);
    EXPECT_EQ(g_signals[0].type, uint32_t(kONetSignalRemoteDescription));
    EXPECT_EQ(g_signals[0].flag, 1);
    EXPECT_STREQ(g_signals[0].text, "offer");
    EXPECT_EQ(g_signals[1].type, uint32_t(kONetSignalRemoteCandidate));
    EXPECT_EQ(g_signals[2].type, 7u);
    EXPECT_EQ(std::string(g_signals[2].text), std::string(kONetSignalTextBytes - 1, 'c'));
}

TEST_F(NetplayPump, while_an_episode_replays_the_tick_serves_it_and_ends_a_replay_without_progress)
{
    g_np.rollback = 1;
    const RbBeginRecord begin{8, 41, 40, 44, 1, 1, 0, 0, 0};
    onet_rb_begin_episode(&episode, &begin);
    onet_rb_seal_inputs(&episode, 40, 44);
    episode.phase = kRbPhaseReplay;
    g_fake_ms = 1000;
    g_replay_progress_ms = 1000;
    g_fake_ms = 5999;
    ::testing::internal::CaptureStderr();
    psx_netplay_pump();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(episode.phase, kRbPhaseReplay) << err;
    g_fake_ms = 6000;
    ::testing::internal::CaptureStderr();
    psx_netplay_pump();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corvalith: rb episode ABORT — replay stall (no finish_frame after resume)"), std::string::npos)
        << err;
    EXPECT_NE(episode.phase, kRbPhaseReplay);
}

} // namespace
} // namespace rollback_test
