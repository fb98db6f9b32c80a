// The lobby pump's probing, on an injected clock, with the lobby socket one
// end of a socket pair (the test reads the frames the client writes from the
// other end) and UDP peers that are sockets of the test on 127.0.0.1: host
// endpoint advertising (a loopback endpoint without STUN, the wait for TURN
// credentials, a STUN mapping from the lobby's server), the peer round trip
// over UDP with its latency reports, the lobby list sweep, the TURN
// credential re-request and its growing delay, the path reports of the ICE
// probe, and the bounded share of frames a pump takes from a server that
// floods.
#include "tests/net/lobby_fixtures.h"
#include "tests/net/net_fixtures.h"
#include "tests/support/resource_counts.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace lobby_test;
using net_test::open_loopback_udp;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::string endpoint_of(const sockaddr_in& a)
{
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

// A UDP socket of the test on 127.0.0.1.
struct UdpPeer {
    sockaddr_in address{};
    int fd;
    UdpPeer() : fd(open_loopback_udp(&address)) {}
    ~UdpPeer() { close(fd); }
    std::string endpoint() const { return endpoint_of(address); }
    // The next datagram (waiting up to wait_ms), with its sender.
    std::string receive(sockaddr_in* from = nullptr, int wait_ms = 1000)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return "";
        char buf[2048];
        sockaddr_in sender{};
        socklen_t length = sizeof sender;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&sender), &length);
        if (from) *from = sender;
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }
    void send_to(const sockaddr_in& to, const std::string& text)
    {
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
};

class LobbyPump : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_client();
        clock_.frozen = true;
        g_lobby_clock_fn = TestClock::read;
        g_lobby_clock_user = &clock_;
        open_link();
        // The default STUN server would be a public host: point it at a
        // silent loopback port instead.
        setenv("ONET_STUN_HOST", "127.0.0.1", 1);
    }
    void TearDown() override
    {
        reset_client();
        close(server_);
        unsetenv("ONET_STUN_HOST");
    }

    // An open WebSocket whose server end is server_, the local player p1.
    void open_link()
    {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
        g_lc.sock = pair[0];
        server_ = pair[1];
        g_lc.connected = 1;
        g_lc.ws_open = 1;
        strcpy(g_lc.player_id, "p1");
    }
    // A new connection, as after psx_lobby_connect.
    void reconnect()
    {
        psx_lobby_disconnect();
        close(server_);
        wire_.clear();
        open_link();
    }

    // The texts of the frames the client wrote since the last call.
    std::vector<std::string> sent()
    {
        char chunk[65536];
        for (ssize_t n; (n = recv(server_, chunk, sizeof chunk, 0)) > 0;) wire_.append(chunk, size_t(n));
        std::vector<std::string> out;
        while (wire_.size() >= 2) {
            size_t length = uint8_t(wire_[1]) & 0x7F, at = 2;
            if (length == 126) {
                if (wire_.size() < 4) break;
                length = size_t(uint8_t(wire_[2])) << 8 | uint8_t(wire_[3]);
                at = 4;
            }
            if (wire_.size() < at + 4 + length) break;
            const std::string key = wire_.substr(at, 4);
            std::string text = wire_.substr(at + 4, length);
            for (size_t i = 0; i < length; ++i) text[i] = char(text[i] ^ key[i % 4]);
            out.push_back(text);
            wire_.erase(0, at + 4 + length);
        }
        return out;
    }
    static void dispatch(const std::string& text) { lobby_dispatch(text.c_str()); }
    void advance(uint64_t ms) { clock_.fixed += ms; }

    TestClock clock_;
    int server_ = -1;
    std::string wire_;
};

// Answers one STUN binding request with a mapped address, on its own thread
// (the discovery blocks the pump's thread).
class StunResponder {
public:
    StunResponder(uint32_t mapped_ip, uint16_t mapped_port)
        : thread_([this, mapped_ip, mapped_port] {
              sockaddr_in from{};
              const std::string request = peer_.receive(&from, 3000);
              if (request.size() < 20) return;
              ++answered;
              std::string r = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, char(0xA4), 0x42};
              r += request.substr(8, 12);
              const uint16_t port = mapped_port ^ 0x2112;
              const uint32_t ip = mapped_ip ^ 0x2112A442u;
              r += std::string{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, char(port >> 8), char(port & 0xFF),
                               char(ip >> 24), char((ip >> 16) & 0xFF), char((ip >> 8) & 0xFF), char(ip & 0xFF)};
              peer_.send_to(from, r);
          })
    {
    }
    ~StunResponder() { thread_.join(); }
    uint16_t port() const { return ntohs(peer_.address.sin_port); }
    std::atomic<int> answered{0};

private:
    UdpPeer peer_;
    std::thread thread_;
};

TEST_F(LobbyPump, a_loopback_host_endpoint_is_advertised_without_stun)
{
    UdpPeer stun;
    g_lc.turn_ok = 1;
    strcpy(g_lc.stun_host, "127.0.0.1");
    g_lc.stun_port = ntohs(stun.address.sin_port);
    strcpy(g_lc.local_bind, "127.0.0.1:0");
    dispatch(R"({"op":"created","lobby_id":"L1","host_endpoint":"127.0.0.1:7000"})");
    ASSERT_EQ(g_host_adv_state, 1);
    CaptureStderr();
    psx_lobby_pump();
    EXPECT_EQ(GetCapturedStderr(), "psx_lobby: advertised host_endpoint=127.0.0.1:7000 (LAN via local beacon)\n");
    EXPECT_EQ(g_host_adv_state, 2);
    EXPECT_EQ(sent(), std::vector<std::string>{R"({"op":"set_host_endpoint","host_endpoint":"127.0.0.1:7000"})"});
    EXPECT_EQ(stun.receive(nullptr, 50), "") << "no STUN request";
    psx_lobby_pump();
    EXPECT_TRUE(sent().empty()) << "advertised once per lobby";
}

TEST_F(LobbyPump, a_host_without_credentials_waits_500_ms_then_advertises_its_stun_mapping)
{
    StunResponder stun(0xCB007107u, 40000); // 203.0.113.7
    strcpy(g_lc.local_bind, free_udp_endpoint().c_str());
    strcpy(g_lc.stun_host, "127.0.0.1");
    g_lc.stun_port = stun.port();
    dispatch(R"({"op":"created","lobby_id":"L1","host_endpoint":"192.0.2.1:7000"})");
    advance(499);
    psx_lobby_pump();
    EXPECT_EQ(g_host_adv_state, 1);
    EXPECT_TRUE(sent().empty());
    // Credentials arrive: the lobby's STUN server is asked first.
    g_lc.turn_ok = 1;
    CaptureStderr();
    psx_lobby_pump();
    EXPECT_EQ(GetCapturedStderr(), "psx_lobby: advertised host_endpoint=203.0.113.7:40000 (LAN via local beacon)\n");
    EXPECT_EQ(stun.answered.load(), 1);
    EXPECT_STREQ(g_lc.host_endpoint, "203.0.113.7:40000");
    EXPECT_EQ(sent(), std::vector<std::string>{R"({"op":"set_host_endpoint","host_endpoint":"203.0.113.7:40000"})"});
}

TEST_F(LobbyPump, advertising_stops_when_the_client_no_longer_hosts)
{
    dispatch(R"({"op":"created","lobby_id":"L1","host_endpoint":"127.0.0.1:7000"})");
    g_lc.is_host = 0;
    psx_lobby_pump();
    EXPECT_EQ(g_host_adv_state, 0);
    EXPECT_EQ(g_host_adv_deadline_ms, 0u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(LobbyPump, a_guest_keeps_the_largest_udp_round_trip_and_reports_each_to_the_lobby)
{
    UdpPeer host;
    dispatch(R"({"op":"joined","lobby_id":"L1","host_endpoint":")" + host.endpoint() +
             R"(","guest_endpoint":"127.0.0.1:9","player_count":2,"max_slots":2,"host_player_id":"p2",)"
             R"("slots":[{"slot":0,"player_id":"p2"},{"slot":1,"player_id":"p1"}]})");
    const uint64_t start = clock_.fixed;
    for (const int answer_after : {35, 20}) {
        psx_lobby_pump();
        ASSERT_NE(g_rtt_probe, nullptr);
        sockaddr_in from{};
        const std::string ping = host.receive(&from);
        ASSERT_EQ(ping, "ONETDJ1\nPING\n" + std::to_string(clock_.fixed) + "\n");
        advance(uint64_t(answer_after));
        host.send_to(from, "ONETDJ1\nPONG\n" + ping.substr(13));
        const std::string report = R"({"op":"signal","lobby_id":"L1","to_player_id":"","type":102,"flag":0,"text":")" +
                                   std::to_string(answer_after) + "\"}";
        bool reported = false;
        ASSERT_TRUE(pump_until([] { return true; }, 0, [&] {
            for (const std::string& t : sent()) reported = reported || t == report;
        }) && pump_until([&] { return reported; }, 1000, [&] {
            for (const std::string& t : sent()) reported = reported || t == report;
        }));
        EXPECT_EQ(g_lc.slot_rtt_ms[0], 35);
        // The next ping leaves 2,500 ms after the first.
        advance(2500 - uint64_t(answer_after) - 1);
        psx_lobby_pump();
        EXPECT_EQ(host.receive(nullptr, 20), "");
        advance(1);
    }
    EXPECT_EQ(clock_.fixed, start + 5000);
}

// A lobby server without TURN answers every request with a failure: the pump
// asks again after 5 s, then twice as long each time up to a minute, and the
// failure is written once. A reconnection starts over at 5 s.
TEST_F(LobbyPump, missing_credentials_are_asked_for_again_after_a_growing_delay)
{
    const std::string room = R"({"op":"lobby_update","host_player_id":"p1","slots":[{"slot":0,"player_id":"p1"},{"slot":1,"player_id":"p2"}]})";
    const std::vector<std::string> request = {R"({"op":"get_turn_credentials"})"};
    const std::string failure = R"({"op":"turn_credentials","ok":false,"error":"no_turn"})";
    dispatch(room);
    ASSERT_EQ(g_lc.member_count, 2);
    CaptureStderr();
    psx_lobby_pump(); // queues the request
    EXPECT_EQ(g_lc.turn_requested, 1);
    psx_lobby_pump(); // writes it
    EXPECT_EQ(sent(), request);
    psx_lobby_pump();
    EXPECT_TRUE(sent().empty()) << "one request at a time";
    for (const uint64_t delay : {5000, 10000, 20000, 40000, 60000, 60000}) {
        SCOPED_TRACE(delay);
        dispatch(failure);
        EXPECT_EQ(g_lc.turn_requested, 0);
        advance(delay - 1);
        for (int i = 0; i < 3; ++i) psx_lobby_pump();
        EXPECT_TRUE(sent().empty());
        advance(1);
        psx_lobby_pump();
        psx_lobby_pump();
        EXPECT_EQ(sent(), request);
    }
    // An answer that names no password is no better than a failure.
    dispatch(R"({"op":"turn_credentials","ok":true,"turn_host":"127.0.0.1","username":"u"})");
    advance(59999);
    psx_lobby_pump();
    psx_lobby_pump();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(GetCapturedStderr(), "psx_lobby: turn_credentials failed (no_turn) — online ICE requires Coturn (or "
                                   "PSX_NET_TURN_* / PSX_NET_ALLOW_STUN_ONLY=1)\n");

    reconnect();
    dispatch(room);
    psx_lobby_pump();
    psx_lobby_pump();
    EXPECT_EQ(sent(), request);
    CaptureStderr();
    dispatch(failure);
    EXPECT_NE(GetCapturedStderr(), "") << "a new connection's first failure is written again";
    advance(5000);
    psx_lobby_pump();
    psx_lobby_pump();
    EXPECT_EQ(sent(), request);
}

// A server that never stops writing small frames (signals from the peer,
// numbered, of lengths that end frames at every point of a read, with a ping
// after every third). Each pump takes in at most its share of frames and
// returns; while the socket holds more, it takes exactly that share; across
// pumps every signal arrives once, whole and in order.
TEST_F(LobbyPump, a_flooding_server_gives_each_pump_a_bounded_share_and_loses_no_frame)
{
    static_assert(kLobbyPumpFrames <= kLobbySignalEntries, "the ring holds every signal of one pump");
    dispatch(R"({"op":"lobby_update","host_player_id":"p2","slots":[{"slot":0,"player_id":"p2"},{"slot":1,"player_id":"p1"}]})");
    g_lc.sig_accept = 1;
    constexpr int kSignals = 3000;
    auto text_of = [](int i) { return std::to_string(i) + std::string(size_t(i % 61), '.'); };
    std::string stream;
    std::vector<int> frame_signal; // the signal each frame carries, -1 a ping
    std::vector<size_t> frame_end;
    for (int i = 0; i < kSignals; ++i) {
        stream += server_frame(1, R"({"op":"signal","from_player_id":"p2","type":3,"flag":0,"text":")" + text_of(i) + "\"}");
        frame_signal.push_back(i);
        frame_end.push_back(stream.size());
        if (i % 3 == 2) {
            stream += server_frame(9, "ping " + std::to_string(i));
            frame_signal.push_back(-1);
            frame_end.push_back(stream.size());
        }
    }
    // What the socket takes at once is waiting before the first pump.
    size_t written = 0;
    for (ssize_t n; written < stream.size() &&
                    (n = send(server_, stream.data() + written, stream.size() - written, MSG_NOSIGNAL)) > 0;)
        written += size_t(n);
    size_t waiting_frames = 0;
    while (waiting_frames < frame_end.size() && frame_end[waiting_frames] <= written) ++waiting_frames;
    ASSERT_GE(waiting_frames, 4 * size_t(kLobbyPumpFrames));
    std::jthread flood([&, fd = server_](std::stop_token stop) {
        while (written < stream.size() && !stop.stop_requested()) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = send(fd, stream.data() + written, stream.size() - written, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
            if (n > 0) written += size_t(n);
        }
    });

    std::vector<std::string> got;
    size_t frames_taken = 0;
    for (int pump = 0; got.size() < size_t(kSignals) && pump < 200000; ++pump) {
        const size_t before = got.size();
        psx_lobby_pump();
        for (; g_lc.sig_count > 0; --g_lc.sig_count) {
            const LobbySignal& s = g_lc.signals[g_lc.sig_head];
            EXPECT_EQ(s.type, 3);
            got.emplace_back(s.text);
            g_lc.sig_head = (g_lc.sig_head + 1) % int32_t(kLobbySignalEntries);
        }
        ASSERT_LE(got.size() - before, size_t(kLobbyPumpFrames)) << "pump " << pump;
        if (frames_taken + kLobbyPumpFrames <= waiting_frames) {
            // The frames were all in the socket: the pump took exactly its share.
            std::vector<std::string> share;
            for (size_t f = frames_taken; f < frames_taken + kLobbyPumpFrames; ++f)
                if (frame_signal[f] >= 0) share.push_back(text_of(frame_signal[f]));
            ASSERT_EQ(std::vector<std::string>(got.begin() + long(before), got.end()), share) << "pump " << pump;
            frames_taken += kLobbyPumpFrames;
        } else if (got.size() == before) {
            pollfd p{g_lc.sock, POLLIN, 0};
            poll(&p, 1, 100);
        }
    }
    ASSERT_EQ(got.size(), size_t(kSignals));
    for (int i = 0; i < kSignals; ++i) ASSERT_EQ(got[size_t(i)], text_of(i)) << i;
    EXPECT_EQ(g_lc.connected, 1);
}

// An ICE probe record without an agent: the pump reads its path and round
// trip as it would a real probe's.
ONetIceRttProbe* fake_ice_probe(const char* path, int rtt)
{
    auto* p = static_cast<ONetIceRttProbe*>(calloc(1, sizeof(ONetIceRttProbe)));
    strcpy(p->path, path);
    p->rtt_ms = rtt;
    return p;
}

TEST_F(LobbyPump, path_reports_go_out_with_two_members_on_a_change_or_every_ten_seconds)
{
    g_lc.turn_ok = 1;
    dispatch(R"({"op":"lobby_update","host_player_id":"p2","slots":[{"slot":0,"player_id":"p2"},{"slot":1,"player_id":"p1"}]})");
    g_ice_rtt = fake_ice_probe("srflx", 42);
    strcpy(g_ice_rtt_peer_id, "p2");
    const struct {
        uint64_t advance;
        const char* path;
        std::vector<std::string> sent;
    } steps[] = {
        {0, "srflx", {R"({"op":"path_report","path":"direct"})"}},
        {9999, "host", {}},
        {1, "prflx", {R"({"op":"path_report","path":"direct"})"}},
        {1, "relay", {R"({"op":"path_report","path":"relay"})"}},
        {1, "pending", {}},
        {20000, "none", {}},
        {1, "failed", {R"({"op":"path_report","path":"fail"})"}},
    };
    bool first = true;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.path);
        advance(step.advance);
        strcpy(g_ice_rtt->path, step.path);
        psx_lobby_pump(); // queues the report
        psx_lobby_pump(); // writes it
        std::vector<std::string> texts = sent();
        if (first) {
            // The guest reports the ICE round trip once.
            ASSERT_FALSE(texts.empty());
            EXPECT_EQ(texts.front(), R"({"op":"signal","lobby_id":"","to_player_id":"","type":102,"flag":0,"text":"42"})");
            texts.erase(texts.begin());
            first = false;
        }
        EXPECT_EQ(texts, step.sent);
    }
    EXPECT_EQ(g_lc.slot_rtt_ms[0], 42);
    EXPECT_EQ(g_lc.sig_accept, 1);

    // A third member: the probe keeps measuring, but nothing is reported.
    dispatch(R"({"op":"lobby_update","slots":[{"slot":0,"player_id":"p2"},{"slot":1,"player_id":"p1"},{"slot":2,"player_id":"p3"}]})");
    advance(20000);
    strcpy(g_ice_rtt->path, "host");
    psx_lobby_pump();
    psx_lobby_pump();
    EXPECT_TRUE(sent().empty());
    EXPECT_STREQ(g_ice_rtt_peer_id, "p2");
}

TEST_F(LobbyPump, the_ice_status_line_is_written_every_three_seconds)
{
    g_lc.turn_ok = 1;
    dispatch(R"({"op":"lobby_update","host_player_id":"p1","slots":[{"slot":0,"player_id":"p1"},{"slot":1,"player_id":"p2"}]})");
    g_ice_rtt = fake_ice_probe("pending", -1);
    strcpy(g_ice_rtt_peer_id, "p2");
    CaptureStderr();
    psx_lobby_pump();
    advance(2999);
    psx_lobby_pump();
    advance(1);
    psx_lobby_pump();
    EXPECT_EQ(GetCapturedStderr(), "psx_lobby: ICE RTT state=idle path=pending rtt=-1\n"
                                   "psx_lobby: ICE RTT state=idle path=pending rtt=-1\n");
}

// Three lobbies of the list answer their pings late by 30, 20 and 10 ms.
TEST_F(LobbyPump, the_list_sweep_gives_each_lobby_the_round_trip_of_its_own_answer)
{
    UdpPeer hosts[3];
    strcpy(g_lc.game_version, "dev");
    std::string list = R"({"op":"lobby_list","lobbies":[)";
    for (int i = 0; i < 3; ++i)
        list += std::string(i ? "," : "") + R"({"lobby_id":"R)" + std::to_string(i) + R"(","host_endpoint":")" +
                hosts[i].endpoint() + "\"}";
    dispatch(list + "]}");
    ASSERT_TRUE(g_list_rtt_active);
    ASSERT_EQ(g_list_rtt_pend_count, 3);
    std::string pings[3];
    sockaddr_in from[3];
    for (int i = 0; i < 3; ++i) {
        pings[i] = hosts[i].receive(&from[i]);
        ASSERT_EQ(pings[i].rfind("ONETDJ1\nPING\n", 0), 0u) << i;
    }
    EXPECT_NE(pings[0], pings[1]) << "sent in one millisecond, each ping has its own stamp";
    EXPECT_NE(pings[1], pings[2]);
    auto measured = [] {
        int n = 0;
        for (int i = 0; i < 3; ++i) n += g_lc.lobbies[i].rtt_ms >= 0;
        return n;
    };
    for (int i = 2; i >= 0; --i) {
        advance(10);
        hosts[i].send_to(from[i], "ONETDJ1\nPONG\n" + pings[i].substr(13));
        ASSERT_TRUE(pump_until([&] { return measured() == 3 - i; }, 1000));
    }
    EXPECT_EQ(g_lc.lobbies[0].rtt_ms, 30);
    EXPECT_EQ(g_lc.lobbies[1].rtt_ms, 20);
    EXPECT_EQ(g_lc.lobbies[2].rtt_ms, 10);
    EXPECT_FALSE(g_list_rtt_active) << "every row answered";
}

// A second list (the answer to a second request) may order the lobbies
// otherwise while the sweep of the first still waits for answers.
TEST_F(LobbyPump, a_list_that_comes_during_the_sweep_keeps_each_answer_on_its_own_lobby)
{
    UdpPeer hosts[2];
    strcpy(g_lc.game_version, "dev");
    auto row = [&](const char* id, int host) {
        return std::string(R"({"lobby_id":")") + id + R"(","host_endpoint":")" + hosts[host].endpoint() + R"("})";
    };
    dispatch(R"({"op":"lobby_list","lobbies":[)" + row("A", 0) + "," + row("B", 1) + "]}");
    ASSERT_TRUE(g_list_rtt_active);
    sockaddr_in from[2];
    const std::string ping_a = hosts[0].receive(&from[0]);
    ASSERT_EQ(ping_a.rfind("ONETDJ1\nPING\n", 0), 0u);
    dispatch(R"({"op":"lobby_list","lobbies":[{"lobby_id":"N"},)" + row("B", 1) + "," + row("A", 0) + "]}");
    ASSERT_EQ(g_lc.lobby_count, 3);
    ASSERT_STREQ(g_lc.lobbies[2].lobby_id, "A");

    advance(12);
    hosts[0].send_to(from[0], "ONETDJ1\nPONG\n" + ping_a.substr(13));
    ASSERT_TRUE(pump_until([] { return g_lc.lobbies[2].rtt_ms >= 0 || g_lc.lobbies[0].rtt_ms >= 0; }, 1000));
    EXPECT_EQ(g_lc.lobbies[2].rtt_ms, 12) << "A's answer";
    EXPECT_EQ(g_lc.lobbies[0].rtt_ms, -1) << "N was never asked";
    EXPECT_EQ(g_lc.lobbies[1].rtt_ms, -1) << "B has not answered";

    const std::string ping_b = hosts[1].receive(&from[1]);
    ASSERT_EQ(ping_b.rfind("ONETDJ1\nPING\n", 0), 0u);
    advance(5);
    hosts[1].send_to(from[1], "ONETDJ1\nPONG\n" + ping_b.substr(13));
    ASSERT_TRUE(pump_until([] { return g_lc.lobbies[1].rtt_ms >= 0; }, 1000));
    EXPECT_EQ(g_lc.lobbies[1].rtt_ms, 17);
    EXPECT_EQ(g_lc.lobbies[0].rtt_ms, -1);
}

TEST_F(LobbyPump, the_list_sweep_ends_after_1500_ms_and_unanswered_rows_stay_unmeasured)
{
    UdpPeer hosts[2];
    strcpy(g_lc.game_version, "dev");
    dispatch(R"({"op":"lobby_list","lobbies":[{"lobby_id":"A","host_endpoint":")" + hosts[0].endpoint() +
             R"("},{"lobby_id":"B","host_endpoint":")" + hosts[1].endpoint() + R"("}]})");
    sockaddr_in from{};
    const std::string ping = hosts[0].receive(&from);
    advance(7);
    hosts[0].send_to(from, "ONETDJ1\nPONG\n" + ping.substr(13));
    ASSERT_TRUE(pump_until([] { return g_lc.lobbies[0].rtt_ms >= 0; }, 1000));
    EXPECT_EQ(g_lc.lobbies[0].rtt_ms, 7);
    advance(1500 - 7 - 1);
    psx_lobby_pump();
    EXPECT_TRUE(g_list_rtt_active);
    advance(1);
    psx_lobby_pump();
    EXPECT_FALSE(g_list_rtt_active);
    EXPECT_EQ(g_list_rtt_probe, nullptr);
    EXPECT_EQ(g_lc.lobbies[1].rtt_ms, -1);
}

// Rooms hosted and joined one after another on one connection, each ended by
// the server in another way, as an evening of matches goes: the round-trip
// probe, the ICE probe and the LAN beacon of each room are given back, so the
// client holds no more sockets after the last room than before the first.
TEST_F(LobbyPump, rooms_entered_and_left_many_times_hold_no_socket)
{
    UdpPeer host;
    g_lc.turn_ok = 1;
    strcpy(g_lc.local_bind, "127.0.0.1:0");
    const std::string ends[] = {R"({"op":"left"})", R"({"op":"lobby_closed"})", R"({"op":"kicked"})"};
    CaptureStderr();
    int fds = -1;
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE(i);
        // The first joined room starts GLib for its ICE probe, once per process.
        if (i == 2) fds = resource_test::open_fds();
        if (i % 2 == 0) {
            dispatch(R"({"op":"created","lobby_id":"L1","host_endpoint":"127.0.0.1:7000"})");
            ASSERT_EQ(g_lc.is_host, 1);
        } else {
            dispatch(R"({"op":"joined","lobby_id":"L1","host_endpoint":")" + host.endpoint() +
                     R"(","guest_endpoint":"127.0.0.1:9","player_count":2,"max_slots":2,"host_player_id":"p2",)"
                     R"("slots":[{"slot":0,"player_id":"p2"},{"slot":1,"player_id":"p1"}]})");
            ASSERT_EQ(g_lc.is_host, 0);
        }
        ASSERT_EQ(g_lc.in_lobby, 1);
        for (int pump = 0; pump < 3; ++pump) {
            psx_lobby_pump();
            advance(600);
        }
        dispatch(ends[i % 3]);
        ASSERT_EQ(g_lc.in_lobby, 0);
        psx_lobby_pump();
        host.receive(nullptr, 0);
        sent();
    }
    EXPECT_EQ(resource_test::open_fds(), fds);
    GetCapturedStderr();
}

} // namespace
