// The lobby client's connection against the scripted (raw) mode of the
// Python lobby server on 127.0.0.1, which writes every byte the client reads
// and reports every frame the client writes: the URL rules, the upgrade
// request and its answer in pieces, frames the reader takes, discards or
// closes on, the writer's length forms, the outbound queue, and a connect
// worker whose socket comes too late.
#include "tests/net/lobby_fixtures.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace lobby_test;

// One scripted server for the whole program; each test's connection is the
// server's next client.
class LobbyConn : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new LobbyServer({"--raw"}); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { reset_client(); }
    void TearDown() override { reset_client(); }

    // Connects and waits for the upgrade request; returns it. Each attempt
    // has a path of its own, so that a request of an earlier test is never
    // taken for it.
    std::string requested(LobbyServer& server)
    {
        EXPECT_EQ(psx_lobby_connect(next_url(server).c_str()), 0);
        const Event e = request_event(server, [] { psx_lobby_pump(); });
        EXPECT_EQ(e.kind, "request");
        client_ = e.client;
        EXPECT_TRUE(pump_until([] { return g_lc.connected == 1; }));
        return from_hex(e.rest);
    }
    // Connects and answers the upgrade: the WebSocket is open.
    void open(LobbyServer& server)
    {
        requested(server);
        server.write_bytes(client_, upgrade_answer());
        ASSERT_TRUE(pump_until([] { return g_lc.ws_open == 1; }));
    }
    // Writes bytes to the client and pumps until the server wrote them and
    // the client's buffers settled.
    void deliver(LobbyServer& server, const std::string& bytes)
    {
        server.write_bytes(client_, bytes);
        ASSERT_EQ(wrote(server).kind, "wrote");
        for (int i = 0; i < 20; ++i) {
            psx_lobby_pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::string next_url(LobbyServer& server)
    {
        static int attempts = 0;
        path_ = "/lobby?attempt=" + std::to_string(++attempts);
        return "ws://127.0.0.1:" + std::to_string(server.port()) + path_;
    }
    Event request_event(LobbyServer& server, const std::function<void()>& pump = nullptr)
    {
        const std::string line = "GET " + path_ + " ";
        return server.wait(
            [&](const Event& e) { return e.kind == "request" && from_hex(e.rest).rfind(line, 0) == 0; }, pump);
    }
    Event wrote(LobbyServer& server)
    {
        const int c = client_;
        return server.wait([c](const Event& e) { return e.kind == "wrote" && e.client == c; });
    }
    Event closed(LobbyServer& server)
    {
        const int c = client_;
        return server.wait([c](const Event& e) { return e.kind == "closed" && e.client == c; });
    }
    // The texts of the next `count` frames the client writes.
    std::vector<std::string> frames(LobbyServer& server, size_t count)
    {
        std::vector<std::string> out;
        const int c = client_;
        while (out.size() < count) {
            const Event e = server.wait([c](const Event& e) { return e.kind == "frame" && e.client == c; },
                                        [] { psx_lobby_pump(); });
            if (e.kind != "frame") break;
            std::istringstream words(e.rest);
            int opcode = 0, masked = 0;
            std::string hex;
            words >> opcode >> masked >> hex;
            EXPECT_EQ(opcode, 1);
            EXPECT_EQ(masked, 1) << "client frames are masked";
            out.push_back(from_hex(hex));
        }
        return out;
    }

    static LobbyServer* server_;
    int client_ = -1;
    std::string path_;
};

LobbyServer* LobbyConn::server_ = nullptr;

TEST_F(LobbyConn, url_rules_split_host_port_and_path)
{
    const struct {
        const char* url;
        int secure;
        const char* host;
        int port;
        const char* path;
    } table[] = {
        {"ws://lobby.example", 0, "lobby.example", 8765, "/"},
        {"ws://lobby.example:9000/rooms?game=x&v=2", 0, "lobby.example", 9000, "/rooms?game=x&v=2"},
        {"lobby.example:77/", 0, "lobby.example", 77, "/"},
        {"ws://[::1]:9000/x", 0, "[::1]:9000", 8765, "/x"},
        // A port that is not 1 to 65535 in digits alone reads as 0.
        {"ws://host:abc", 0, "host", 0, "/"},
        {"ws://host:99999", 0, "host", 0, "/"},
        {"ws://host:65536", 0, "host", 0, "/"},
        {"ws://host:65535", 0, "host", 65535, "/"},
        {"ws://host:8765junk/x", 0, "host", 0, "/x"},
        {"ws://host:-1", 0, "host", 0, "/"},
        {"ws://host:", 0, "host", 0, "/"},
        {"ws://a:b:7", 0, "a:b", 7, "/"},
        {"wss://lobby.example", 1, "lobby.example", 8765, "/"},
        {"wss://lobby.example:443/ws", 1, "lobby.example", 443, "/ws"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.url);
        reset_client();
        lobby_apply_url(row.url);
        EXPECT_EQ(g_lc.secure, row.secure);
        EXPECT_STREQ(g_lc.url_host, row.host);
        EXPECT_EQ(g_lc.url_port, row.port);
        EXPECT_STREQ(g_lc.url_path, row.path);
    }
    const std::string long_host(300, 'h');
    lobby_apply_url(("ws://" + long_host + "/" + std::string(300, 'p')).c_str());
    EXPECT_EQ(strlen(g_lc.url_host), 127u);
    EXPECT_EQ(strlen(g_lc.url_path), 127u);
}

// The resolver takes a port number modulo 65536 (73311 would reach 7775), a
// host with userinfo would carry its password to the name server, and the
// client speaks IPv4 only (an IPv6 literal never resolves): such a URL starts
// no attempt and the launcher is told why.
TEST_F(LobbyConn, a_url_without_a_usable_host_and_port_is_refused_before_any_attempt)
{
    for (const char* url : {"ws://127.0.0.1:73311/x", "ws://127.0.0.1:0", "ws://127.0.0.1:65536",
                            "ws://127.0.0.1:8765junk", "ws://user:secret@127.0.0.1:8765/", "ws://:8765/",
                            "wss:///lobby", "ws://[::1]:8765/", "ws://[::1]/", "ws://::1:8765/"}) {
        SCOPED_TRACE(url);
        reset_client();
        EXPECT_EQ(psx_lobby_connect(url), -2);
        EXPECT_FALSE(g_lc_tcp_connecting);
        EXPECT_FALSE(g_connect_thread_valid);
        EXPECT_EQ(g_lc.sock, -1);
        EXPECT_STREQ(g_lc.last_error, "bad_url");
    }
    // A usable URL after a refused one starts as before.
    reset_client();
    LobbyServer& server = *server_;
    ASSERT_EQ(psx_lobby_connect(server.url().c_str()), 0);
    EXPECT_STREQ(g_lc.last_error, "");
    EXPECT_TRUE(pump_until([] { return g_lc.connected == 1; }));
}

TEST_F(LobbyConn, a_connect_resets_the_client_and_connecting_twice_changes_nothing)
{
    strcpy(g_lc.display_name, "Ann");
    strcpy(g_lc.player_id, "p1");
    g_lc.in_lobby = 1;
    LobbyServer& server = *server_;
    ASSERT_EQ(psx_lobby_connect(server.url().c_str()), 0);
    EXPECT_STREQ(g_lc.player_id, "");
    EXPECT_EQ(g_lc.in_lobby, 0);
    EXPECT_STREQ(g_lc.display_name, "Ann");
    EXPECT_EQ(psx_lobby_connect("ws://127.0.0.1:1/other"), 0);
    EXPECT_STREQ(g_lc.url_path, "/lobby");
    ASSERT_TRUE(pump_until([] { return g_lc.connected == 1; }));
    EXPECT_EQ(psx_lobby_connect("ws://127.0.0.1:1/other"), 0);
    EXPECT_STREQ(g_lc.url_path, "/lobby");
    EXPECT_STREQ(g_lc.peer_addr, "127.0.0.1");
}

TEST_F(LobbyConn, an_upgrade_in_three_pieces_opens_and_the_first_eight_queued_texts_leave_in_order)
{
    LobbyServer& server = *server_;
    const std::string request = requested(server);
    const std::string head = "GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    ASSERT_EQ(request.substr(0, head.size()), head);
    const std::string key = request.substr(head.size(), 24);
    EXPECT_EQ(key.substr(22), "==");
    EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
    EXPECT_EQ(request.substr(head.size() + 24), "\r\nSec-WebSocket-Version: 13\r\n\r\n");

    for (int i = 0; i < 9; ++i) lobby_queue_text(("{\"n\":" + std::to_string(i) + "}").c_str());
    const std::string answer = upgrade_answer();
    const size_t cuts[] = {0, 11, 40, answer.size()};
    for (int piece = 0; piece < 3; ++piece) {
        deliver(server, answer.substr(cuts[piece], cuts[piece + 1] - cuts[piece]));
        EXPECT_EQ(g_lc.ws_open, piece == 2 ? 1 : 0);
        EXPECT_EQ(g_lc.hs_len, piece == 2 ? 0u : cuts[piece + 1]);
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) expected.push_back("{\"n\":" + std::to_string(i) + "}");
    EXPECT_EQ(frames(server, 8), expected);
    EXPECT_EQ(g_lc.out_count, 0);
}

// A session description queued before the upgrade completes is longer than
// 2,047 characters once escaped; a join can pass 1,024 with a long password.
TEST_F(LobbyConn, long_texts_queued_before_the_upgrade_leave_whole)
{
    LobbyServer& server = *server_;
    requested(server);
    g_lc.in_lobby = 1;
    strcpy(g_lc.lobby_id, "L1");
    std::string sdp, escaped;
    for (int line = 0; sdp.size() < 2000; ++line) {
        const std::string text = "a=candidate:" + std::to_string(line) + " 1 UDP 2015363327 192.0.2.2 43002 typ host";
        sdp += text + "\r\n";
        escaped += text + "\\r\\n";
    }
    ASSERT_EQ(psx_lobby_send_signal(1, 0, sdp.c_str()), 0);
    const std::string password(1500, 'p');
    ASSERT_EQ(psx_lobby_join("L2", password.c_str(), "127.0.0.1:7001"), 0);
    server.write_bytes(client_, upgrade_answer());
    const std::vector<std::string> expected = {
        R"({"op":"signal","lobby_id":"L1","to_player_id":"","type":1,"flag":0,"text":")" + escaped + "\"}",
        R"({"op":"join","lobby_id":"L2","password":")" + password +
            R"(","guest_bind":"127.0.0.1:7001","display_name":"Guest","game_name":"","game_version":"0.3.16","disc_fp":""})"};
    ASSERT_GT(expected[0].size(), 2100u);
    EXPECT_EQ(frames(server, 2), expected);
}

TEST_F(LobbyConn, a_frame_in_the_packet_of_the_answer_is_read_at_once)
{
    LobbyServer& server = *server_;
    requested(server);
    server.write_bytes(client_, upgrade_answer() + server_frame(1, R"({"op":"welcome","player_id":"p4"})"));
    ASSERT_EQ(wrote(server).kind, "wrote");
    ASSERT_TRUE(pump_until([] { return g_lc.ws_open == 1; }));
    EXPECT_STREQ(g_lc.player_id, "p4") << "dispatched in the pump that opened the WebSocket";
    EXPECT_EQ(g_lc.rx_len, 0u);
}

// The 101 and a large first message in one segment: more than the 4,096
// bytes the answer may take, but all of it after the blank line is frames.
TEST_F(LobbyConn, a_large_first_message_in_the_packet_of_the_answer_keeps_the_connection)
{
    LobbyServer& server = *server_;
    requested(server);
    const std::string text = R"({"op":"welcome","player_id":"p9","pad":")" + std::string(6000, 'x') + "\"}";
    server.write_bytes(client_, upgrade_answer() + server_frame(1, text));
    ASSERT_EQ(wrote(server).kind, "wrote");
    EXPECT_TRUE(pump_until([] { return g_lc.player_id[0] != '\0' || g_lc.sock < 0; }));
    EXPECT_STREQ(g_lc.player_id, "p9");
    EXPECT_EQ(g_lc.ws_open, 1);

    // An answer whose head alone fills the buffer still ends the attempt.
    reset_client();
    requested(server);
    server.write_bytes(client_, "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(4096, 'x') + "\r\n\r\n");
    EXPECT_TRUE(pump_until([] { return g_lc.sock < 0; }));
    EXPECT_EQ(g_lc.ws_open, 0);
}

TEST_F(LobbyConn, an_answer_other_than_101_disconnects)
{
    for (const char* answer : {"HTTP/1.1 403 Forbidden\r\n\r\n", "HTTP/1.1 1010 Odd\r\n\r\n", "HTTP/1.1 200 OK 101\r\n\r\n"}) {
        SCOPED_TRACE(answer);
        reset_client();
        LobbyServer& server = *server_;
        requested(server);
        server.write_bytes(client_, answer);
        EXPECT_TRUE(pump_until([] { return g_lc.sock < 0; }));
        EXPECT_EQ(g_lc.connected, 0);
        EXPECT_EQ(closed(server).kind, "closed");
    }
}

// Once the socket is made the launcher reports the client as connected; a
// connection that fails from then on leaves its reason where the launcher
// looks, and a server that never answers the upgrade is given up on.
TEST_F(LobbyConn, a_connection_that_fails_once_made_leaves_its_reason)
{
    LobbyServer& server = *server_;
    for (const std::string& answer :
         {std::string("HTTP/1.1 503 Service Unavailable\r\n\r\n"),
          "HTTP/1.1 101 Switching Protocols\r\nX-Pad: " + std::string(4096, 'x') + "\r\n\r\n"}) {
        SCOPED_TRACE(answer.substr(0, 20));
        reset_client();
        requested(server);
        server.write_bytes(client_, answer);
        EXPECT_TRUE(pump_until([] { return g_lc.sock < 0; }));
        EXPECT_STREQ(g_lc.last_error, "upgrade_refused");
    }

    // Closed by the server before its answer, or after the WebSocket opened.
    reset_client();
    requested(server);
    server.command("close " + std::to_string(client_));
    EXPECT_TRUE(pump_until([] { return g_lc.sock < 0; }));
    EXPECT_STREQ(g_lc.last_error, "upgrade_refused");
    reset_client();
    open(server);
    server.command("close " + std::to_string(client_));
    EXPECT_TRUE(pump_until([] { return g_lc.sock < 0; }));
    EXPECT_STREQ(g_lc.last_error, "connection_lost");
    reset_client();
    open(server);
    server.write_bytes(client_, server_frame(8, ""));
    EXPECT_TRUE(pump_until([] { return g_lc.sock < 0; }));
    EXPECT_STREQ(g_lc.last_error, "connection_lost");

    // Silent after the request: waited for ten seconds, then given up.
    reset_client();
    uint64_t now = 1000;
    g_lobby_clock_fn = [](void* user) { return *static_cast<uint64_t*>(user); };
    g_lobby_clock_user = &now;
    requested(server);
    now += 9999;
    for (int i = 0; i < 20; ++i) psx_lobby_pump();
    EXPECT_EQ(g_lc.connected, 1);
    now += 1;
    psx_lobby_pump();
    EXPECT_EQ(g_lc.sock, -1);
    EXPECT_STREQ(g_lc.last_error, "no_answer");
    EXPECT_EQ(closed(server).kind, "closed");
}

TEST_F(LobbyConn, masked_and_64_bit_frames_are_discarded_but_the_link_stays)
{
    LobbyServer& server = *server_;
    open(server);
    const std::string welcome = R"({"op":"welcome","player_id":"p5"})";
    deliver(server, server_frame(1, welcome, 0, "\x11\x22\x33\x44"));
    EXPECT_STREQ(g_lc.player_id, "");
    EXPECT_EQ(g_lc.rx_len, 0u);
    EXPECT_EQ(g_lc.ws_open, 1);
    deliver(server, server_frame(1, welcome, 64));
    EXPECT_STREQ(g_lc.player_id, "");
    EXPECT_EQ(g_lc.rx_len, 0u);
    EXPECT_EQ(g_lc.ws_open, 1);
    // A ping gets no answer, a binary frame is ignored; the next text is read.
    deliver(server, server_frame(9, "hi") + server_frame(2, welcome) + server_frame(1, welcome));
    EXPECT_STREQ(g_lc.player_id, "p5");
    // The welcome's requests go out, and no pong.
    std::vector<std::string> expected = {R"({"op":"list","game_name":"","game_version":"0.3.16"})",
                                         R"({"op":"get_turn_credentials"})"};
    EXPECT_EQ(frames(server, 2), expected);
}

// A frame the reader does not take is passed over whole, however long it is
// and however it arrives: the frames after it, in the same segment or later,
// are read as the server framed them.
TEST_F(LobbyConn, what_follows_a_frame_that_is_passed_over_is_read)
{
    LobbyServer& server = *server_;
    // Read as frames, this padding would claim 32 KiB over and over.
    const std::string skipped = R"({"op":"welcome","player_id":"wrong","pad":")" + std::string(100000, '~') + "\"}";
    const struct {
        const char* name;
        std::string frame;
    } table[] = {
        {"masked", server_frame(1, R"({"op":"welcome","player_id":"wrong"})", 0, "\x11\x22\x33\x44")},
        {"masked, 16-bit length", server_frame(1, skipped.substr(0, 3000) + "\"}", 16, "\x55\x66\x77\x08")},
        {"64-bit length", server_frame(1, R"({"op":"welcome","player_id":"wrong"})", 64)},
        {"64-bit length beyond the receive buffer", server_frame(1, skipped, 64)},
        {"masked, 64-bit length", server_frame(1, skipped, 64, "\x01\x02\x03\x04")},
    };
    int n = 0;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        reset_client();
        open(server);
        const std::string id = "q" + std::to_string(++n);
        const std::string welcome = R"({"op":"welcome","player_id":")" + id + R"("})";
        server.write_bytes(client_, row.frame + server_frame(1, welcome));
        EXPECT_TRUE(pump_until([&] { return g_lc.player_id[0] != '\0' || !g_lc.ws_open; }, 2000));
        EXPECT_STREQ(g_lc.player_id, id.c_str());
        EXPECT_EQ(g_lc.ws_open, 1);
        // And the stream stays in step for what comes next.
        server.write_bytes(client_, server_frame(1, R"({"op":"error","code":"after_)" + id + R"("})"));
        EXPECT_TRUE(pump_until([&] { return g_lc.last_error[0] != '\0' || !g_lc.ws_open; }, 2000));
        EXPECT_EQ(std::string(g_lc.last_error), "after_" + id);
        EXPECT_EQ(g_lc.rx_len, 0u);
    }
}

// A message the server sends in fragments is read once, whole: a part of it
// acted on alone would be a message the server never sent.
TEST_F(LobbyConn, a_message_in_fragments_is_read_whole_once_its_last_part_came)
{
    LobbyServer& server = *server_;
    open(server);
    auto fragment = [](int opcode, const std::string& payload) {
        std::string f = server_frame(opcode, payload);
        f[0] = char(f[0] & 0x7F); // FIN clear: more parts follow
        return f;
    };
    strcpy(g_lc.player_id, "p0");
    deliver(server, fragment(1, R"({"op":"welcome",)") + server_frame(9, "ping between the parts") +
                        fragment(0, R"("player_id")"));
    EXPECT_STREQ(g_lc.player_id, "p0") << "nothing is read before the last part";
    deliver(server, server_frame(0, R"(:"p9"})"));
    EXPECT_STREQ(g_lc.player_id, "p9");

    // A message that grows beyond the largest frame is passed over whole.
    const std::string pad(40000, 'x');
    deliver(server, fragment(1, R"({"op":"error","code":"too_long","pad":")" + pad) + fragment(0, pad) +
                        server_frame(0, "\"}") + server_frame(1, R"({"op":"error","code":"next"})"));
    EXPECT_STREQ(g_lc.last_error, "next");
    EXPECT_EQ(g_lc.ws_open, 1);
}

// A server with hundreds of lobbies for the game sends a list beyond the
// largest frame the reader holds, in one frame of 64-bit length or in
// fragments. The client keeps 32 rows at most, and those come first: it
// reads the list's beginning (a row cut at its end is no row) instead of
// showing no lobby at all.
TEST_F(LobbyConn, a_lobby_list_longer_than_the_largest_frame_shows_its_first_rows)
{
    LobbyServer& server = *server_;
    strcpy(g_lc.game_version, "dev");
    std::string list = R"({"op":"lobby_list","lobbies":[)";
    for (int i = 0; i < 1000; ++i)
        list += std::string(i ? "," : "") + R"({"lobby_id":"lobby-)" + std::to_string(i) +
                R"(","name":"Room )" + std::to_string(i) + R"(","game_name":"Quest","game_version":"1.0",)"
                R"("player_count":1,"max_slots":2,"has_password":false,"host_endpoint":"","lan_endpoints":[]})";
    list += "]}";
    ASSERT_GT(list.size(), size_t(kLobbyMaxTextFrame) + 1000);
    auto fragment = [](int opcode, const std::string& payload) {
        std::string f = server_frame(opcode, payload);
        f[0] = char(f[0] & 0x7F);
        return f;
    };
    std::string in_parts;
    for (size_t at = 0; at < list.size(); at += 60000) {
        const std::string part = list.substr(at, 60000);
        in_parts += at + 60000 < list.size() ? fragment(at ? 0 : 1, part) : server_frame(0, part);
    }
    const struct {
        const char* name;
        std::string frames;
    } table[] = {
        {"one frame", server_frame(1, list, 64)},
        {"fragments of 16-bit length", in_parts},
        {"a fragment of 16-bit length, then one of 64-bit length",
         fragment(1, list.substr(0, 60000)) + server_frame(0, list.substr(60000), 64)},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        reset_client();
        strcpy(g_lc.game_version, "dev");
        open(server);
        server.write_bytes(client_, row.frames + server_frame(1, R"({"op":"error","code":"next"})"));
        EXPECT_TRUE(pump_until([] { return g_lc.last_error[0] != '\0' || !g_lc.ws_open; }, 3000));
        ASSERT_EQ(g_lc.lobby_count, int32_t(kLobbyMaxLobbies));
        for (int i = 0; i < int(kLobbyMaxLobbies); ++i)
            EXPECT_STREQ(g_lc.lobbies[i].lobby_id, ("lobby-" + std::to_string(i)).c_str());
        EXPECT_STREQ(g_lc.last_error, "next") << "the frame after the list is read";
        EXPECT_EQ(g_lc.ws_open, 1);
        EXPECT_EQ(g_lc.rx_len, 0u);
    }
}

TEST_F(LobbyConn, a_close_frame_disconnects_and_keeps_only_the_identity)
{
    LobbyServer& server = *server_;
    strcpy(g_lc.display_name, "Ann");
    strcpy(g_lc.game_name, "Quest");
    strcpy(g_lc.disc_fp, "ab");
    open(server);
    deliver(server, server_frame(1, R"({"op":"welcome","player_id":"p6"})") + server_frame(8, ""));
    EXPECT_EQ(g_lc.sock, -1);
    EXPECT_EQ(g_lc.connected, 0);
    EXPECT_STREQ(g_lc.player_id, "");
    EXPECT_EQ(g_lc.out_count, 0);
    EXPECT_STREQ(g_lc.display_name, "Ann");
    EXPECT_STREQ(g_lc.game_name, "Quest");
    EXPECT_STREQ(g_lc.disc_fp, "ab");
    EXPECT_STREQ(g_lc.game_version, "0.3.16");
    EXPECT_EQ(closed(server).kind, "closed");
}

TEST_F(LobbyConn, a_frame_of_4092_bytes_fits_the_receive_buffer)
{
    LobbyServer& server = *server_;
    open(server);
    const std::string text = R"({"op":"welcome","player_id":"p7","pad":")" + std::string(4092 - 42, 'x') + "\"}";
    ASSERT_EQ(text.size(), 4092u);
    deliver(server, server_frame(1, text));
    EXPECT_STREQ(g_lc.player_id, "p7");
    EXPECT_EQ(g_lc.ws_open, 1);
}

// A busy lobby list (32 rows) is far above 4,092 bytes; the largest text
// frame has a 16-bit length.
TEST_F(LobbyConn, a_list_of_32_lobbies_and_the_largest_text_frame_are_received)
{
    LobbyServer& server = *server_;
    open(server);
    strcpy(g_lc.game_version, "dev");
    std::string list = R"({"op":"lobby_list","lobbies":[)";
    for (int i = 0; i < 32; ++i)
        list += std::string(i ? "," : "") + R"({"lobby_id":"lobby-)" + std::to_string(i) +
                R"(","name":"A room with a rather long name for row )" + std::to_string(i) +
                R"(","game_name":"Quest","game_version":"1.0","player_count":1,"max_slots":2,"has_password":false,)"
                R"("host_endpoint":"","lan_endpoints":[]})";
    list += "]}";
    ASSERT_GT(list.size(), 6000u);
    deliver(server, server_frame(1, list));
    EXPECT_EQ(g_lc.ws_open, 1);
    EXPECT_EQ(g_lc.lobby_count, 32);
    EXPECT_STREQ(g_lc.lobbies[31].lobby_id, "lobby-31");

    const std::string largest = R"({"op":"welcome","player_id":"p8","pad":")" + std::string(65535 - 42, 'x') + "\"}";
    ASSERT_EQ(largest.size(), 65535u);
    server.write_bytes(client_, server_frame(1, largest));
    EXPECT_TRUE(pump_until([] { return g_lc.player_id[0] != '\0' || !g_lc.ws_open; }));
    EXPECT_STREQ(g_lc.player_id, "p8");
    EXPECT_EQ(g_lc.ws_open, 1);
}

// The server stops reading while the client writes long signals on a small
// send buffer: the socket refuses bytes in the middle of a frame.
TEST_F(LobbyConn, frames_cut_by_a_full_socket_are_finished_later_and_arrive_whole_in_order)
{
    LobbyServer slow({"--raw", "--rcvbuf", "4096"});
    open(slow);
    const int small = 4096;
    ASSERT_EQ(setsockopt(g_lc.sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    g_lc.in_lobby = 1;
    strcpy(g_lc.lobby_id, "L1");
    slow.command("pause");
    std::vector<std::string> accepted;
    for (int i = 0; i < 24; ++i) {
        const std::string text = std::to_string(i) + ":" + std::string(4000, char('a' + i));
        if (psx_lobby_send_signal(3, 0, text.c_str()) == 0)
            accepted.push_back(R"({"op":"signal","lobby_id":"L1","to_player_id":"","type":3,"flag":0,"text":")" + text + "\"}");
        psx_lobby_pump();
    }
    EXPECT_EQ(accepted.size(), 24u);
    slow.command("resume");
    EXPECT_EQ(frames(slow, accepted.size()), accepted);
}

TEST_F(LobbyConn, the_writer_uses_the_7_and_16_bit_lengths_and_refuses_longer_texts)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int size = 1 << 20;
    setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    auto read_all = [&](size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            const ssize_t r = recv(pair[1], out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += size_t(r);
        }
        return out.substr(0, got);
    };
    const struct {
        size_t length;
        int mask;
        std::string header;
    } table[] = {
        {0, 1, std::string("\x81\x80", 2)},
        {125, 1, std::string("\x81\xFD", 2)},
        {126, 1, std::string("\x81\xFE\x00\x7E", 4)},
        {65535, 1, std::string("\x81\xFE\xFF\xFF", 4)},
        {126, 0, std::string("\x81\x7E\x00\x7E", 4)},
        {5, 0, std::string("\x81\x05", 2)},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.length);
        std::string text(row.length, 'a');
        for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
        ASSERT_EQ(onet_ws_write_text(pair[0], text.c_str(), row.mask), 0);
        EXPECT_EQ(read_all(row.header.size()), row.header);
        std::string key = row.mask ? read_all(4) : std::string(4, '\0');
        std::string payload = read_all(row.length);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ key[i % 4]);
        EXPECT_EQ(payload, text);
    }
    EXPECT_EQ(onet_ws_write_text(pair[0], std::string(65536, 'a').c_str(), 1), -1);
    EXPECT_EQ(onet_ws_write_text(pair[0], nullptr, 1), -1);
    char probe;
    EXPECT_EQ(recv(pair[1], &probe, 1, MSG_DONTWAIT), -1) << "nothing of a refused text was sent";
    close(pair[0]);
    close(pair[1]);
}

TEST_F(LobbyConn, a_late_worker_socket_is_closed_and_never_adopted)
{
    LobbyServer& server = *server_;
    ASSERT_EQ(psx_lobby_connect(next_url(server).c_str()), 0);
    // The worker connects and sends its request on its own; the client is
    // disconnected before any pump hands its socket over.
    const Event request = request_event(server);
    ASSERT_EQ(request.kind, "request");
    client_ = request.client;
    psx_lobby_disconnect();
    EXPECT_FALSE(g_lc_tcp_connecting);
    for (int i = 0; i < 2000 && g_connect_thread_valid && !g_connect_worker_done.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    psx_lobby_pump();
    EXPECT_FALSE(g_connect_thread_valid);
    EXPECT_EQ(g_lc.sock, -1);
    EXPECT_EQ(g_lc.connected, 0);
    EXPECT_EQ(closed(server).kind, "closed");

    // The next attempt is adopted as usual.
    open(server);
    EXPECT_EQ(g_lc.ws_open, 1);
}

} // namespace
