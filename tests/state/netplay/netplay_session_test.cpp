// The netplay session start: the records it refuses before anything is
// created, the onet session and description it makes of a good record, and
// a host and a guest on loopback that reach the running state through it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "net/ice/ice.h"
#include "tests/net/ice_fixtures.h"
#include "tests/state/netplay/netplay_fixture.h"

namespace {

using namespace netplay_test;

using NetplaySession = NetplayTest;

TEST_F(NetplaySession, a_record_that_would_index_past_its_arrays_is_refused_with_a_reason)
{
    struct Case {
        const char* what;
        void (*edit)(NetplayConfig&);
        const char* reason;
    } cases[] = {
        {"nine slots", [](NetplayConfig& c) { c.slots = 9; }, "9 slots (a session has 1 to 8)"},
        {"no slots", [](NetplayConfig& c) { c.slots = 0; }, "0 slots (a session has 1 to 8)"},
        {"slot = slots", [](NetplayConfig& c) { c.slot = 2; }, "slot 2 is not below the slot count 2"},
        {"negative slot", [](NetplayConfig& c) { c.slot = -1; }, "slot -1 is not below the slot count 2"},
        {"delay", [](NetplayConfig& c) { c.input_delay = 65; }, "input delay 65 (0 to 64 frames)"},
        {"prediction", [](NetplayConfig& c) { c.prediction = -1; }, "prediction -1 (0 to 64 frames)"},
        {"guest without host", [](NetplayConfig& c) { c.slot = 1; }, "a guest needs the host's endpoint (peer)"},
        {"bad bind", [](NetplayConfig& c) { std::snprintf(c.bind, sizeof c.bind, "nowhere"); },
         "bind endpoint 'nowhere' is not host:port"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        NetplayConfig c = config(0);
        k.edit(c);
        char why[256] = "x";
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(psx_netplay_session_start(&c, why, sizeof why), 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_STREQ(why, k.reason);
        EXPECT_EQ(err, std::string("corvalith: netplay session refused: ") + k.reason + "\n");
        EXPECT_EQ(g_np.session, nullptr);
        EXPECT_EQ(g_np.active, 0);
        EXPECT_EQ(psx_netplay_session_live(), 0);
    }
    char why[64];
    EXPECT_EQ(psx_netplay_session_start(nullptr, why, sizeof why), 0);
    EXPECT_STREQ(why, "no start-up record");
}

TEST_F(NetplaySession, a_good_record_becomes_a_fresh_session_and_its_description)
{
    NetplayConfig c = config(0);
    c.slots = 3;
    c.input_delay = 3;
    c.prediction = 6;
    c.mode = 1;
    c.session_id = 77;
    c.force_input_relay = 1;
    char why[256];
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(psx_netplay_session_start(&c, why, sizeof why), 1) << why;
    ::testing::internal::GetCapturedStderr();
    ONetSession* s = g_np.session;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->state, 1u) << "UDP starts in HELLO";
    EXPECT_EQ(s->slot_count, 3);
    EXPECT_EQ(s->local_slot, 0);
    EXPECT_EQ(s->delay, 3);
    EXPECT_EQ(s->prediction, 6);
    EXPECT_EQ(s->start_authority, 1u);
    EXPECT_EQ(s->peer_filter, -1);
    EXPECT_EQ(s->transport.kind, 1u);
    EXPECT_EQ(s->transport.multi_peer, 1u) << "a host of three relays between its guests";
    const uint32_t word77 = s->session_word;
    const uint32_t serial = g_np.session_serial;
    EXPECT_EQ(g_np.active, 1);
    EXPECT_EQ(g_np.slot_count, 3);
    EXPECT_EQ(g_np.local_slot, 0u);
    EXPECT_EQ(g_np.is_host, 1);
    EXPECT_EQ(g_np.rollback, 1);
    EXPECT_EQ(g_np.online, 0);
    EXPECT_EQ(g_np.input_delay, 3);
    EXPECT_EQ(g_np.force_input_relay, 1);
    EXPECT_EQ(g_np.session_id, 77u);
    EXPECT_EQ(g_np.contract.slot_count, 3);
    EXPECT_STREQ(g_np.bind, "127.0.0.1:0");
    EXPECT_EQ(psx_netplay_session_live(), 1);
    EXPECT_EQ(psx_netplay_rollback_enabled(), 1);

    // A second start replaces the first; another session id gives another
    // word, so two games on one port never read each other's frames.
    c.session_id = 78;
    c.slots = 2;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(psx_netplay_session_start(&c, why, sizeof why), 1) << why;
    ::testing::internal::GetCapturedStderr();
    EXPECT_NE(g_np.session->session_word, word77);
    EXPECT_EQ(g_np.session_serial, serial + 1);
    EXPECT_EQ(g_np.session->transport.learn_peer, 1u);

    psx_netplay_session_stop();
    EXPECT_EQ(g_np.session, nullptr);
    EXPECT_EQ(g_np.active, 0);
    EXPECT_EQ(g_np.session_serial, serial + 1) << "the serial outlives the session";
}

TEST_F(NetplaySession, a_host_and_a_guest_on_loopback_reach_the_running_state)
{
    for (int local = 0; local < 2; ++local) {
        SCOPED_TRACE(local == 0 ? "host" : "guest");
        ::testing::internal::CaptureStderr();
        const bool running = start_pair(local);
        ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(running);
        EXPECT_EQ(psx_netplay_sim_tick(), g_np.session->current_frame);
        delete peer;
        peer = nullptr;
        psx_netplay_session_stop();
    }
}

// A game whose peer is gone stops and waits: the screen and the log say
// why. A peer ending its session tells the other (a BYE, sent
// more than once since one may be lost); one that went quiet without a
// word is said once it was silent for five seconds, and again when it is
// heard from after all.
TEST_F(NetplaySession, a_peer_that_leaves_or_falls_silent_is_said_on_screen_and_in_the_log)
{
    // The peer says goodbye.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_pair(0));
    ::testing::internal::GetCapturedStderr();
    const net_test::Bytes bye = net_test::frame_by_layout(ONET_BYE, 18, {{10, 1, 1}}, g_np.session->magic,
                                                          g_np.session->session_word);
    onet_transport_send(&(*peer)->transport, bye.data(), bye.size());
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) step();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corvalith: netplay: the peer left the session\n"), std::string::npos) << err;
    EXPECT_STREQ(state_osd::s_msg, "Netplay: the other player left the session");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) step();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("left the session"), std::string::npos) << "said once";
    delete peer;
    peer = nullptr;
    psx_netplay_session_stop();

    // This side ends its session: the peer hears why.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_pair(1));
    ::testing::internal::GetCapturedStderr();
    psx_netplay_session_stop();
    for (int i = 0; i < 20; ++i) onet_session_pump(peer->get());
    EXPECT_EQ((*peer)->peer_gone, 1u);
    delete peer;
    peer = nullptr;

    // The peer falls silent, then comes back.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_pair(0));
    ::testing::internal::GetCapturedStderr();
    net_test::FakeClock clock;
    clock.now = onet_os_monotonic_ms();
    g_np.session->clock_fn = net_test::FakeClock::read;
    g_np.session->clock_user = &clock;
    for (int i = 0; i < 20; ++i) psx_netplay_pump(); // what the peer sent so far arrives now
    ::testing::internal::CaptureStderr();
    clock.now += 4900;
    psx_netplay_pump();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("nothing heard"), std::string::npos) << "not yet: " << err;
    ::testing::internal::CaptureStderr();
    clock.now += 200;
    psx_netplay_pump();
    psx_netplay_pump();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corvalith: netplay: nothing heard from the peer for 5 s\n"), std::string::npos) << err;
    EXPECT_STREQ(state_osd::s_msg, "Netplay: nothing heard from the other player");
    ::testing::internal::CaptureStderr();
    clock.now += 3000;
    (*peer)->bundle_sent = 0; // its inputs go out again at its next pump
    for (int i = 0; i < 50; ++i) step();
    err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corvalith: netplay: the peer is heard again after 8 s\n"), std::string::npos) << err;
    EXPECT_STREQ(state_osd::s_msg, "Netplay: the other player is back");
    EXPECT_EQ(err.find("nothing heard"), std::string::npos) << "said once";
}

// A session whose other player never answers (no guest came, a wrong
// address, a path the network does not let through) leaves the game
// standing at its first frame: the screen and the log say so once nothing
// was heard for ten seconds (a connection through a relay may take five),
// and say it again when the other player is heard after all.
TEST_F(NetplaySession, a_session_that_never_hears_the_other_player_says_so_on_screen_and_in_the_log)
{
    for (int local = 0; local < 2; ++local) {
        SCOPED_TRACE(local == 0 ? "host waiting for a guest" : "guest of a host that is not there");
        NetplayConfig c = config(local);
        if (local == 1) std::snprintf(c.peer, sizeof c.peer, "127.0.0.1:9"); // nothing answers there
        char why[256];
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(psx_netplay_session_start(&c, why, sizeof why), 1) << why;
        ::testing::internal::GetCapturedStderr();
        state_osd::s_msg[0] = '\0';
        net_test::FakeClock clock;
        clock.now = onet_os_monotonic_ms();
        g_np.session->clock_fn = net_test::FakeClock::read;
        g_np.session->clock_user = &clock;
        ::testing::internal::CaptureStderr();
        psx_netplay_pump();
        clock.now += 9900;
        psx_netplay_pump();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("cannot be reached"), std::string::npos) << "not yet: " << err;
        EXPECT_STREQ(state_osd::s_msg, "");
        ::testing::internal::CaptureStderr();
        clock.now += 200;
        psx_netplay_pump();
        clock.now += 3000;
        psx_netplay_pump();
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("corvalith: netplay: the other player cannot be reached: nothing heard from them for 10 s\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("cannot be reached", err.find("cannot be reached") + 1), std::string::npos) << "said once";
        EXPECT_STREQ(state_osd::s_msg, "Netplay: the other player cannot be reached");

        // The first word heard after that is said too, once.
        ::testing::internal::CaptureStderr();
        g_np.session->last_rx_ms = clock.now;
        psx_netplay_pump();
        psx_netplay_pump();
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("corvalith: netplay: the other player is heard after 13 s\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("is heard after", err.find("is heard after") + 1), std::string::npos) << "said once";
        EXPECT_STREQ(state_osd::s_msg, "Netplay: the other player is reached");
        psx_netplay_session_stop();
    }
}

// Plays frames in lockstep through the session pump until last_frame; the
// count of inputs that were not the other side's, or -1 when it stalled.
int play_lockstep(uint32_t last_frame)
{
    int mismatches = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_np.session->current_frame < last_frame) {
        if (std::chrono::steady_clock::now() >= until) return -1;
        psx_netplay_pump();
        if (g_np.session->state == 3) net_test::lockstep_step(g_np.session, last_frame, &mismatches);
    }
    // The other side may still need our last inputs.
    for (int i = 0; i < 200; ++i) psx_netplay_pump();
    return mismatches;
}

TEST_F(NetplaySession, two_processes_start_their_sessions_through_the_entry_point_and_play_600_frames)
{
    constexpr uint32_t kFrames = 600;
    NetplayConfig host = config(0);
    char why[256];
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(psx_netplay_session_start(&host, why, sizeof why), 1) << why;
    const uint16_t port = port_of(g_np.session->transport.sock);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The guest process: its own session to the host's port.
        psx_netplay_session_stop();
        NetplayConfig guest = config(1);
        std::snprintf(guest.peer, sizeof guest.peer, "127.0.0.1:%u", unsigned(port));
        if (!psx_netplay_session_start(&guest, why, sizeof why)) _exit(2);
        const int mismatches = play_lockstep(kFrames);
        _exit(mismatches == 0 ? 0 : mismatches < 0 ? 3 : 4);
    }
    const int mismatches = play_lockstep(kFrames);
    int status = 0;
    waitpid(child, &status, 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(g_np.session->current_frame, kFrames);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no session, 3: stalled, 4: inputs differ";
}

// The lobby between g_np's agent and the test's: what one side signals the
// other hears, as the lobby client queues it (types 1, 3 and 5).
struct IceLobby {
    static inline ONetIceAgent* guest_agent = nullptr;
    static inline std::deque<ONetSignal> to_host;

    static int send(int type, int flag, const char* text)
    {
        ONetSignal s{};
        s.type = type == 1 ? kONetSignalRemoteDescription : type == 3 ? kONetSignalRemoteCandidate : uint32_t(type);
        s.flag = uint8_t(flag);
        std::snprintf(s.text, sizeof s.text, "%s", text);
        if (guest_agent) onet_ice_agent_push_signal(guest_agent, &s);
        return 0;
    }
    static int pop(int32_t* type, int32_t* flag, char* text, size_t capacity)
    {
        if (to_host.empty()) return 0;
        const ONetSignal s = to_host.front();
        to_host.pop_front();
        *type = int32_t(s.type);
        *flag = s.flag;
        std::snprintf(text, capacity, "%s", s.text);
        return 1;
    }
    static void from_guest(const ONetSignal* s, void*)
    {
        if (s->type == kONetSignalLocalDescription || s->type == kONetSignalLocalCandidate ||
            s->type == kONetSignalEndOfCandidates)
            to_host.push_back(*s);
    }
};

TEST_F(NetplaySession, a_host_over_an_ice_agent_signals_through_the_lobby_and_reaches_the_running_state)
{
    g_netplay_lobby_links = NetplayLobbyLinks{};
    g_netplay_lobby_links.pop_signal = IceLobby::pop;
    g_netplay_lobby_links.send_signal = IceLobby::send;
    IceLobby::to_host.clear();
    const ONetIceConfig guest_config = ice_test::loopback_config(false);
    ONetIceAgent* guest_agent = onet_ice_agent_create(&guest_config, IceLobby::from_guest, nullptr);
    ASSERT_NE(guest_agent, nullptr);
    IceLobby::guest_agent = guest_agent;

    NetplayConfig c = config(0);
    c.transport = kNetplayTransportIce;
    char why[256];
    ::testing::internal::CaptureStderr();
    const int started = psx_netplay_session_start(&c, why, sizeof why);
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(started, 1) << why;
    ONetSession* s = g_np.session;
    EXPECT_EQ(g_np.online, 1);
    ASSERT_NE(s->ice, nullptr);
    EXPECT_EQ(s->state, 0u) << "over ICE the session starts by connecting";

    net_test::SessionConfig gc;
    gc.local_slot = 1;
    gc.magic = s->magic;
    gc.word = s->session_word;
    net_test::Session guest(gc);
    onet_ice_session_attach(guest.get(), guest_agent);
    ::testing::internal::CaptureStderr();
    const bool running = ice_test::run_until(
        [&] {
            psx_netplay_pump();
            onet_session_pump(guest.get());
        },
        [&] { return s->state == 3 && guest->state == 3; }, 10000);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(running);
    psx_netplay_session_stop();
    IceLobby::guest_agent = nullptr;
    guest->ice = nullptr;
    onet_ice_agent_destroy(guest_agent);
}

} // namespace
