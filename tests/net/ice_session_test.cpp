// An onet session over an ICE agent: two sessions on 127.0.0.1 whose agents
// connect through relayed signals go from connecting through HELLO to the
// running state, exchange 300 frames of inputs and move a 1 MiB state over the
// selected pair; and the session pump's relay-fallback supervision restarts a
// real agent that has heard only private candidates, on an injected clock.
#include "net/ice/ice.h"
#include "net/ice/ice_internal.h"
#include "tests/net/ice_fixtures.h"
#include "tests/net/net_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ice_test;
using net_test::FakeClock;
using net_test::Session;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// These tests attach ICE agents to sessions and then advance everything through explicit calls, so
// a connection moves on only as the test pumps. The first test joins two agents through a Link and
// polls in real time, the second steps a FakeClock around a time limit, and the last passes null
// pointers. What they share is process-wide: the environment variables listed here and the
// g_onet_ice_ops hook, which the fixture clears before and after each test. Each test creates its
// agents before attaching them and destroys them itself.
const char* const kRelayVariables[] = {"ONET_ICE_NO_RELAY_FALLBACK", "ONET_ICE_RELAY_FALLBACK_MS",
                                       "ONET_ICE_RELAY_PRIVATE_MS", "ONET_ICE_RELAY_DEAD_MS"};

class IceSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A value inherited from the shell could move the relay limits, and the 2499/2500 check
        // below relies on the defaults.
        for (const char* v : kRelayVariables) unsetenv(v);
        // The hook has to start out null, or the checks that an attach installs it and that a
        // refused attach leaves it alone would prove nothing.
        g_onet_ice_ops = nullptr;
    }
    void TearDown() override
    {
        for (const char* v : kRelayVariables) unsetenv(v);
        g_onet_ice_ops = nullptr;
    }
};

TEST_F(IceSession, two_sessions_run_over_ice_from_hello_to_300_frames)
{
    Link link;
    ONetIceConfig host_config = loopback_config(true), guest_config = loopback_config(false);
    // Each agent gets its own end of the link as callback context, so the link has to outlive both
    // agents.
    link.a.agent = onet_ice_agent_create(&host_config, End::on_signal, &link.a);
    link.b.agent = onet_ice_agent_create(&guest_config, End::on_signal, &link.b);
    ASSERT_TRUE(link.a.agent && link.b.agent);
    Session host({});
    Session guest(net_test::guest_config());
    ASSERT_EQ(onet_ice_session_attach(host.get(), link.a.agent), 0);
    ASSERT_EQ(onet_ice_session_attach(guest.get(), link.b.agent), 0);
    // Attaching alone installs the hook, switches the transport to kind 2 and stamps the start
    // time, while the session stays in state 0 until it is pumped.
    EXPECT_EQ(g_onet_ice_ops, &g_onet_ice_session_ops);
    EXPECT_EQ(host->state, 0u);
    EXPECT_NE(host->ice_start_ms, 0u);
    EXPECT_EQ(host->transport.kind, 2u);
    // Only the host's agent is told to gather; all further progress comes from the pumps and
    // deliveries in step.
    ASSERT_EQ(ice_gather_now(link.a.agent), 0);

    auto step = [&] {
        onet_session_pump(host.get());
        onet_session_pump(guest.get());
        link.a.deliver();
        link.b.deliver();
    };
    ASSERT_TRUE(run_until(step, [&] { return host->state == 3 && guest->state == 3; }))
        << "states " << host->state << " " << guest->state << ", ICE " << link.a.agent->state << " "
        << link.b.agent->state;
    EXPECT_NE(host->hello_start_ms, 0u);

    int mismatches = 0;
    const bool done = run_until(
        [&] {
            // The network step stays in this loop because the inputs for each frame still have to
            // travel between the sessions.
            step();
            net_test::lockstep_step(host.get(), 300, &mismatches);
            net_test::lockstep_step(guest.get(), 300, &mismatches);
        },
        [&] { return host->current_frame == 300 && guest->current_frame == 300; }, 10000);
    ASSERT_TRUE(done) << "host at " << host->current_frame << ", guest at " << guest->current_frame;
    EXPECT_EQ(mismatches, 0);

    // A state transfer over the pair: whole windows arrive between two pumps.
    std::vector<uint8_t> blob(1 << 20);
    // The fixed seed makes a failure repeatable, and varied bytes let the memcmp catch a misplaced
    // chunk that a constant fill would hide.
    std::mt19937 rng(3);
    for (auto& b : blob) b = uint8_t(rng());
    CaptureStderr(); // progress lines
    ASSERT_EQ(onet_session_state_begin(host.get(), 1, 0, blob.data(), uint32_t(blob.size())), 0);
    const bool moved = run_until([&] { step(); }, [&] { return host->xfer_complete && guest->xfer_complete; }, 20000);
    // The capture ends before the assertion, since a failed ASSERT returns at once and would leave
    // stderr captured.
    GetCapturedStderr();
    ASSERT_TRUE(moved) << "acked " << host->xfer_acked << " of " << blob.size();
    EXPECT_EQ(memcmp(guest->xfer_buffer, blob.data(), blob.size()), 0);

    ONetSessionStats st;
    onet_session_get_stats(host.get(), &st);
    EXPECT_EQ(st.ice_state, 4u);
    EXPECT_STREQ(st.ice_path, "host");
    // Only the prefix is compared because the port differs from run to run.
    EXPECT_EQ(std::string(st.ice_local).rfind("127.0.0.1:", 0), 0u) << st.ice_local;

    onet_ice_agent_destroy(link.a.agent);
    onet_ice_agent_destroy(link.b.agent);
}

TEST_F(IceSession, an_agent_that_heard_only_private_candidates_restarts_relayed_at_the_early_limit)
{
    ONetIceConfig c = loopback_config(false);
    c.turn_host = "127.0.0.1"; // TURN-capable; the server never answers
    c.turn_port = 9;
    c.turn_user = "u";
    c.turn_password = "p";
    // With no signal callback and no peer, the only remote candidate is the one pushed below.
    ONetIceAgent* agent = onet_ice_agent_create(&c, nullptr, nullptr);
    ASSERT_NE(agent, nullptr);
    FakeClock clock;
    Session s({}, &clock);
    ASSERT_EQ(onet_ice_session_attach(s.get(), agent), 0);
    EXPECT_EQ(s->ice_start_ms, clock.now) << "the attempt starts on the session's clock";
    ONetSignal candidate{};
    candidate.type = kONetSignalRemoteCandidate;
    snprintf(candidate.text, sizeof candidate.text, "a=candidate:1 1 UDP 2015364095 192.168.1.20 7777 typ host");
    onet_ice_agent_push_signal(agent, &candidate);

    const uint64_t start = clock.now;
    // The limit is inclusive: 2499 ms after the start nothing happens, and at exactly 2500 ms the
    // pump restarts the agent.
    clock.now = start + 2499;
    onet_session_pump(s.get());
    EXPECT_EQ(agent->relay_fallback_done, 0u);
    clock.now = start + 2500;
    CaptureStderr();
    onet_session_pump(s.get());
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("onet_ice: TURN fallback with RFC1918-only remotes so far"), std::string::npos) << log;
    EXPECT_EQ(agent->force_relay, 1u);
    EXPECT_EQ(agent->relay_fallback_done, 1u);
    EXPECT_EQ(agent->remote_candidates, 0u) << "the agent started afresh";
    EXPECT_EQ(s->state, 0u);
    EXPECT_EQ(s->ice_start_ms, clock.now);
    // The restart reuses the same agent object, so the transport's pointer and the test's own stay
    // valid.
    EXPECT_EQ(s->transport.cb_user, static_cast<void*>(agent));

    clock.now += 60000;
    onet_session_pump(s.get());
    // A second restart would have moved the start time to start + 62500.
    EXPECT_EQ(s->ice_start_ms, start + 2500) << "supervision ends after the one restart";
    ONetSessionStats st;
    onet_session_get_stats(s.get(), &st);
    EXPECT_LE(st.ice_state, 2u);
    EXPECT_STRNE(st.ice_path, "");

    onet_ice_agent_destroy(agent);
}

TEST_F(IceSession, the_route_refuses_without_an_agent)
{
    EXPECT_EQ(onet_ice_transport_send(nullptr, "x", 1), -1);
    // The nonzero start value shows that the refused receive itself writes 0.
    size_t length = 7;
    char buf[8];
    EXPECT_NE(onet_ice_transport_recv(nullptr, buf, sizeof buf, &length), 0);
    EXPECT_EQ(length, 0u);
    Session s({});
    EXPECT_EQ(onet_ice_session_attach(s.get(), nullptr), -1);
    EXPECT_EQ(onet_ice_session_attach(nullptr, nullptr), -1);
    EXPECT_EQ(s->transport.kind, 0u);
    EXPECT_EQ(g_onet_ice_ops, nullptr);
}

} // namespace
