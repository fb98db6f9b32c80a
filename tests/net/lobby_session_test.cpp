// Whole lobby sessions against the Python lobby server on 127.0.0.1: this
// process is the host, and each other member is a lobby_peer process (the
// client's state is one static record). They go through connect, list,
// create, join, ready and start to a launch with the session endpoints; with
// coturn on 127.0.0.1 (started by the test command), the lobby's ICE probe
// also connects through the relayed signals and reports its path.
#include "tests/net/lobby_fixtures.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace lobby_test;

// A second client, steered line by line.
class Peer {
public:
    explicit Peer(const std::string& lobby_url)
        : process_({LOBBY_PEER}, {"PSX_NET_LOBBY_URL=" + lobby_url, "ONET_STUN_HOST=127.0.0.1"})
    {
    }
    int run(const std::string& command)
    {
        process_.send(command);
        std::string line;
        if (!process_.next_line(&line, 5000) || line.rfind("ok ", 0) != 0) return -999;
        return std::stoi(line.substr(3));
    }
    std::map<std::string, std::string> state()
    {
        process_.send("state");
        std::string line;
        return process_.next_line(&line, 5000) ? parse_state(line) : std::map<std::string, std::string>{};
    }
    std::string get(const std::string& key) { return state()[key]; }

private:
    ChildProcess process_;
};

std::vector<std::string> turn_options()
{
    const char* turn = getenv("CORVALITH_TEST_TURN");
    const char* user = getenv("CORVALITH_TEST_TURN_USER");
    if (!turn || !*turn || !user || !*user) return {};
    return {"--turn", turn, "--turn-user", user};
}

bool have_turn()
{
    return !turn_options().empty();
}

class LobbySession : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_client();
        g_lobby_clock_fn = TestClock::read;
        g_lobby_clock_user = &clock_;
        setenv("ONET_STUN_HOST", "127.0.0.1", 1);
    }
    void TearDown() override
    {
        reset_client();
        unsetenv("ONET_STUN_HOST");
    }

    // Pumps this client and reads the server's events until done() holds.
    bool until(const std::function<bool()>& done, int limit_ms = 8000)
    {
        return pump_until(done, limit_ms, [this] {
            if (server_) server_->poll_events();
        });
    }
    // Connects this client as the host of a new lobby of `slots` members.
    void host_lobby(int slots, const std::string& bind)
    {
        strcpy(g_lc.display_name, "Hana");
        ASSERT_EQ(psx_lobby_connect(server_->url().c_str()), 0);
        ASSERT_TRUE(until([] { return g_lc.player_id[0] != '\0'; }));
        EXPECT_STREQ(g_lc.player_id, "p1");
        if (have_turn()) {
            ASSERT_TRUE(until([] { return g_lc.turn_ok == 1; }));
        }
        g_lobby_max_slots = slots;
        ASSERT_EQ(psx_lobby_create("Room", "Quest", nullptr, nullptr, bind.c_str(), nullptr), 0);
        ASSERT_TRUE(until([] { return g_lc.in_lobby == 1 && g_lc.is_host == 1; }));
    }
    // A peer that connects through PSX_NET_LOBBY_URL, lists and joins.
    std::unique_ptr<Peer> join(const std::string& name, const std::string& bind, const std::string& player_id)
    {
        auto peer = std::make_unique<Peer>(server_->url());
        EXPECT_EQ(peer->run("name " + name), 0);
        EXPECT_EQ(peer->run("connect"), 0);
        EXPECT_TRUE(until([&] { return peer->get("player_id") == player_id; }));
        EXPECT_EQ(peer->run("list"), 0);
        EXPECT_TRUE(until([&] { return peer->get("first_lobby") == g_lc.lobby_id; }));
        EXPECT_EQ(peer->run(std::string("join ") + g_lc.lobby_id + " " + bind), 0);
        EXPECT_TRUE(until([&] { return peer->get("in_lobby") == "1"; }));
        return peer;
    }

    TestClock clock_;
    std::unique_ptr<LobbyServer> server_;
};

TEST_F(LobbySession, two_clients_go_from_connect_to_a_launch_with_their_session_endpoints)
{
    server_ = std::make_unique<LobbyServer>(turn_options());
    const std::string host_bind = free_udp_endpoint();
    const std::string guest_bind = free_udp_endpoint();
    host_lobby(2, host_bind);
    EXPECT_STREQ(g_lc.lobby_id, "L1");
    // A loopback host endpoint is advertised as it is, without STUN.
    EXPECT_EQ(server_->wait_text(0, R"({"op":"set_host_endpoint","host_endpoint":")" + host_bind + "\"}",
                                 [] { psx_lobby_pump(); })
                  .kind,
              "recv");
    EXPECT_EQ(server_->texts_from(0, R"({"op":"hello","display_name":"Hana"})").size(), 1u);

    auto guest = join("Gil", guest_bind, "p2");
    ASSERT_TRUE(until([] { return g_lc.member_count == 2; }));
    EXPECT_EQ(g_lc.player_count, 2);
    EXPECT_STREQ(g_lc.guest_endpoint, guest_bind.c_str());

    // Both measure the other over UDP from their game sockets.
    EXPECT_TRUE(until([] { return g_lc.slot_rtt_ms[1] >= 0; }));
    EXPECT_TRUE(until([&] { return guest->get("rtt").rfind("-1,", 0) != 0; }));

    if (have_turn()) {
        // The ICE probes connect through the relayed signals and report their path.
        EXPECT_TRUE(until([] {
            char path[16];
            onet_ice_rtt_selected_path(g_ice_rtt, path, sizeof path);
            return g_ice_rtt && g_ice_rtt->rtt_ms >= 0 && std::set<std::string>{"host", "srflx", "prflx", "relay"}.count(path);
        }, 15000));
        EXPECT_FALSE(server_->texts_from(0, R"("op":"signal")").empty());
        EXPECT_FALSE(server_->texts_from(1, R"("op":"signal")").empty());
        ASSERT_EQ(server_->wait_text(0, R"("op":"path_report")", [] { psx_lobby_pump(); }).kind, "recv");
        const size_t reports = server_->texts_from(0, R"("op":"path_report")").size();
        EXPECT_EQ(reports, 1u);
        clock_.offset += 10000;
        ASSERT_EQ(server_->wait_text(0, R"("op":"path_report")", [] { psx_lobby_pump(); }).kind, "recv");
        EXPECT_EQ(server_->texts_from(0, R"("op":"path_report")").size(), 2u) << "again after ten seconds";
    }

    EXPECT_EQ(psx_lobby_set_ready(1), 0);
    EXPECT_EQ(guest->run("ready 1"), 0);
    ASSERT_TRUE(until([] { return g_lc.all_ready == 1; }));
    ASSERT_EQ(psx_lobby_request_start(nullptr), 0);
    ASSERT_TRUE(until([] { return g_lc.launch_pending == 1; }));
    EXPECT_STREQ(g_lc.session_bind, host_bind.c_str());
    EXPECT_STREQ(g_lc.session_peer, guest_bind.c_str());
    EXPECT_EQ(g_ice_rtt, nullptr) << "a launch ends the lobby's probing";
    ASSERT_TRUE(until([&] { return guest->get("launch_pending") == "1"; }));
    const auto state = guest->state();
    EXPECT_EQ(state.at("session_bind"), guest_bind);
    EXPECT_EQ(state.at("session_peer"), host_bind);
    EXPECT_EQ(state.at("last_error"), "-");
}

// A third member relays its own ICE signals (and would inject others) to
// everyone; the host's probe talks to the first guest only.
TEST_F(LobbySession, a_third_member_cannot_hand_the_probe_ice_signals)
{
    if (!have_turn()) GTEST_SKIP() << "CORVALITH_TEST_TURN is unset: no coturn on 127.0.0.1 (scripts/test.sh starts one)";
    server_ = std::make_unique<LobbyServer>(turn_options());
    host_lobby(3, free_udp_endpoint());
    auto first = join("Gil", free_udp_endpoint(), "p2");
    auto third = join("Ida", free_udp_endpoint(), "p3");
    ASSERT_TRUE(until([] { return g_lc.member_count == 3; }));
    auto connected = [] {
        char path[16];
        onet_ice_rtt_selected_path(g_ice_rtt, path, sizeof path);
        return g_ice_rtt && g_ice_rtt->rtt_ms >= 0 && std::string(path) != "pending" && std::string(path) != "failed";
    };
    ASSERT_TRUE(until(connected, 15000));
    EXPECT_STREQ(g_ice_rtt_peer_id, "p2");
    // Let the first guest's late candidates settle before counting.
    uint32_t candidates = g_ice_rtt->agent->remote_candidates;
    for (int settled = 0; settled < 50;) {
        until([] { return false; }, 10);
        const uint32_t now = g_ice_rtt->agent->remote_candidates;
        settled = now == candidates ? settled + 1 : 0;
        candidates = now;
    }
    const uint32_t public_candidates = g_ice_rtt->agent->remote_public_candidates;
    const ONetIceRttProbe* probe = g_ice_rtt;
    EXPECT_EQ(third->run("signal 3 0 a=candidate:9 1 UDP 2015363327 203.0.113.99 40000 typ host"), 0);
    EXPECT_EQ(third->run("signal 1 0 v=0"), 0);
    ASSERT_EQ(server_->wait_text(2, R"("type":1)", [] { psx_lobby_pump(); }).kind, "recv");
    // Everything the server relayed before this marker has been read.
    server_->send_text(0, R"({"op":"error","code":"marker"})");
    ASSERT_TRUE(until([] { return strcmp(g_lc.last_error, "marker") == 0; }));
    EXPECT_EQ(g_ice_rtt, probe);
    EXPECT_EQ(g_ice_rtt->agent->remote_candidates, candidates);
    EXPECT_EQ(g_ice_rtt->agent->remote_public_candidates, public_candidates);
    EXPECT_TRUE(connected());
}

} // namespace
