// The lobby client's requests, byte for byte: every template with its
// defaults and the sources of its values, the escaping of string values, the
// match_caps member, the refusals, and the settled session BIOS. The client
// counts as connected but its WebSocket is not open yet, so every request
// stays in the outbound queue where the test reads it.
#include "tests/net/lobby_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace lobby_test;

class LobbyRequests : public ::testing::Test {
protected:
    void SetUp() override { connected(); }
    void TearDown() override { reset_client(); }

    static void connected()
    {
        reset_client();
        g_lc.connected = 1;
        g_lc.sock = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    static std::vector<std::string> queued()
    {
        std::vector<std::string> out;
        for (int32_t i = 0; i < g_lc.out_count; ++i) out.emplace_back(g_lc.out_queue[i]);
        return out;
    }
};

LobbyMatchCaps full_caps()
{
    LobbyMatchCaps c{};
    c.valid = 1;
    c.aspect_num = 16;
    c.aspect_den = 9;
    c.turbo_loads = 1;
    c.bios_hle = 0;
    c.fast_boot = 1;
    c.auto_skip_fmv = 1;
    c.input_delay = 3;
    c.input_prediction = 6;
    c.force_input_relay = 1;
    c.force_turn = 0;
    c.rollback = 1;
    c.multitap_analog = 1;
    strcpy(c.language, "pt_BR!");
    strcpy(c.session_bios, "scph1001");
    return c;
}

constexpr char kFullCapsMember[] =
    R"(,"match_caps":{"v":1,"aspect_num":16,"aspect_den":9,"turbo_loads":true,"bios_hle":false,"fast_boot":true,)"
    R"("auto_skip_fmv":true,"input_delay":3,"input_prediction":6,"force_input_relay":true,"force_turn":false,)"
    R"("rollback":true,"multitap_analog":true,"language":"pt_BR","session_bios":"scph1001"})";

void host_in_lobby()
{
    g_lc.in_lobby = 1;
    g_lc.is_host = 1;
    strcpy(g_lc.lobby_id, "L7");
}

void add_member(int slot, const char* id, LobbyBiosOffer offer = {})
{
    LobbySlot& s = g_lc.slots[g_lc.member_count++];
    s = LobbySlot{};
    s.slot = slot;
    strcpy(s.player_id, id);
    s.bios_offer = offer;
}

struct Golden {
    const char* what;
    std::function<void()> setup;
    std::function<int()> call;
    std::string text;
};

TEST_F(LobbyRequests, every_request_is_its_template_with_its_defaults)
{
    const LobbyMatchCaps caps = full_caps();
    const Golden table[] = {
        {"list of a game and version", [] { strcpy(g_lc.game_name, "Quest \"II\""); }, [] { return queue_list_request(); },
         R"({"op":"list","game_name":"Quest \"II\"","game_version":"0.3.16"})"},
        {"list with an empty game still names it", [] { g_lc.game_version[0] = '\0'; },
         [] { return queue_list_request(); }, R"({"op":"list","game_name":"","game_version":"0.3.16"})"},
        {"list of any version", [] { strcpy(g_lc.game_version, "dev"), strcpy(g_lc.game_name, "Quest"); },
         [] { return queue_list_request(); }, R"({"op":"list","game_name":"Quest"})"},
        {"list of everything", [] { strcpy(g_lc.game_version, "dev"); }, [] { return queue_list_request(); },
         R"({"op":"list"})"},
        {"create with every default", nullptr,
         [] { return psx_lobby_create(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         R"({"op":"create","name":"Lobby","game_name":"Game","game_version":"0.3.16","password":"",)"
         R"("max_slots":2,"host_bind":"0.0.0.0:7777","display_name":"Host","disc_fp":""})"},
        {"create names the client's game when the argument is empty",
         [] { strcpy(g_lc.game_name, "Quest"), strcpy(g_lc.game_version, "2.0"); },
         [] { return psx_lobby_create("", "", "", "", "", nullptr); },
         R"({"op":"create","name":"Lobby","game_name":"Quest","game_version":"2.0","password":"",)"
         R"("max_slots":2,"host_bind":"0.0.0.0:7777","display_name":"Host","disc_fp":""})"},
        {"create with everything and match caps",
         [] { g_lobby_max_slots = 4, strcpy(g_lc.display_name, "Ann\\Bo"), strcpy(g_lc.disc_fp, "ab12"); },
         [&] { return psx_lobby_create("Room \"1\"", "Quest", "1.2", "pw\t", "127.0.0.1:9000", &caps); },
         std::string(R"({"op":"create","name":"Room \"1\"","game_name":"Quest","game_version":"1.2","password":"pw\t",)"
                     R"("max_slots":4,"host_bind":"127.0.0.1:9000","display_name":"Ann\\Bo","disc_fp":"ab12")") +
             kFullCapsMember + "}"},
        {"join with every default", nullptr, [] { return psx_lobby_join("L1", nullptr, nullptr); },
         R"({"op":"join","lobby_id":"L1","password":"","guest_bind":"0.0.0.0:7778","display_name":"Guest",)"
         R"("game_name":"","game_version":"0.3.16","disc_fp":""})"},
        {"join with everything",
         [] { strcpy(g_lc.display_name, "Bo"), strcpy(g_lc.game_name, "Quest"), strcpy(g_lc.disc_fp, "ff"); },
         [] { return psx_lobby_join("L\"2", "secret", "127.0.0.1:9001"); },
         R"({"op":"join","lobby_id":"L\"2","password":"secret","guest_bind":"127.0.0.1:9001","display_name":"Bo",)"
         R"("game_name":"Quest","game_version":"0.3.16","disc_fp":"ff"})"},
        {"leave", nullptr, [] { return psx_lobby_leave(); }, R"({"op":"leave"})"},
        {"kick slot 0", host_in_lobby, [] { return psx_lobby_kick(0); }, R"({"op":"kick","slot":0})"},
        {"kick slot 7", host_in_lobby, [] { return psx_lobby_kick(7); }, R"({"op":"kick","slot":7})"},
        {"move", host_in_lobby, [] { return psx_lobby_move_member(1, 3); }, R"({"op":"move","from_slot":1,"to_slot":3})"},
        {"set_match_caps", host_in_lobby, [&] { return psx_lobby_set_match_caps(&caps); },
         std::string(R"({"op":"set_match_caps")") + kFullCapsMember + "}"},
        {"set_ready with a BIOS offer",
         [] {
             g_lc.in_lobby = 1;
             g_lc.bios_offer = {1, 1, 0, 1};
         },
         [] { return psx_lobby_set_ready(1); },
         R"({"op":"set_ready","ready":true,"bios_offer":{"v":1,"prefer":"openbios","can_openbios":true,"can_scph1001":false}})"},
        {"set_ready preferring the retail BIOS",
         [] {
             g_lc.in_lobby = 1;
             g_lc.bios_offer = {1, 0, 1, 0};
         },
         [] { return psx_lobby_set_ready(0); },
         R"({"op":"set_ready","ready":false,"bios_offer":{"v":1,"prefer":"scph1001","can_openbios":false,"can_scph1001":true}})"},
        {"set_ready without an offer", [] { g_lc.in_lobby = 1; }, [] { return psx_lobby_set_ready(1); },
         R"({"op":"set_ready","ready":true})"},
        {"start without caps", host_in_lobby, [] { return psx_lobby_request_start(nullptr); }, R"({"op":"start"})"},
        {"start with caps", host_in_lobby, [&] { return psx_lobby_request_start(&caps); },
         std::string(R"({"op":"start")") + kFullCapsMember + "}"},
        {"signal escapes its text and drops other control characters",
         [] { g_lc.in_lobby = 1, strcpy(g_lc.lobby_id, "L7"); },
         [] { return psx_lobby_send_signal(3, 1, "a\tb\"c\\d\x07" "e\r\n"); },
         R"({"op":"signal","lobby_id":"L7","to_player_id":"","type":3,"flag":1,"text":"a\tb\"c\\de\r\n"})"},
        {"signal without a text or a lobby id", [] { g_lc.in_lobby = 1; }, [] { return psx_lobby_send_signal(5, 0, nullptr); },
         R"({"op":"signal","lobby_id":"","to_player_id":"","type":5,"flag":0,"text":""})"},
    };
    for (const Golden& row : table) {
        SCOPED_TRACE(row.what);
        connected();
        if (row.setup) row.setup();
        EXPECT_EQ(row.call(), 0);
        ASSERT_EQ(queued(), std::vector<std::string>{row.text});
    }
}

TEST_F(LobbyRequests, requests_remember_what_they_sent)
{
    LobbyMatchCaps caps = full_caps();
    strcpy(g_lc.last_error, "full");
    ASSERT_EQ(psx_lobby_create("R", "Quest", "1.2", nullptr, "127.0.0.1:9000", &caps), 0);
    EXPECT_STREQ(g_lc.game_name, "Quest");
    EXPECT_STREQ(g_lc.game_version, "1.2");
    EXPECT_STREQ(g_lc.local_bind, "127.0.0.1:9000");
    EXPECT_STREQ(g_lc.last_error, "");
    EXPECT_EQ(memcmp(&g_lc.caps, &caps, sizeof caps), 0);

    // A create of 1,535 characters leaves; one of 1,536 is refused.
    g_lc.out_count = 0;
    ASSERT_EQ(psx_lobby_create("x", nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    const size_t base = strlen(g_lc.out_queue[0]) - 1;
    g_lc.out_count = 0;
    EXPECT_EQ(psx_lobby_create(std::string(1535 - base, 'n').c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(g_lc.out_count, 1);
    EXPECT_EQ(strlen(g_lc.out_queue[0]), 1535u);
    EXPECT_EQ(psx_lobby_create(std::string(1536 - base, 'n').c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(g_lc.out_count, 1);

    // Start settles the BIOS when the caps carry none, and keeps what it sent.
    host_in_lobby();
    add_member(0, "p1", {1, 1, 1, 0});
    add_member(1, "p2", {1, 1, 1, 0});
    caps.session_bios[0] = '\0';
    g_lc.out_count = 0;
    ASSERT_EQ(psx_lobby_request_start(&caps), 0);
    EXPECT_STREQ(g_lc.caps.session_bios, "scph1001");
    ASSERT_EQ(queued().size(), 1u);
    EXPECT_NE(queued()[0].find(R"("session_bios":"scph1001"})"), std::string::npos) << queued()[0];

    // Leave clears the room but keeps its id, endpoints and last error.
    strcpy(g_lc.host_endpoint, "127.0.0.1:9000");
    g_lc.room_valid = 1;
    g_lc.sig_accept = 1;
    g_lc.sig_count = 3;
    g_lc.slot_rtt_ms[1] = 40;
    ASSERT_EQ(psx_lobby_leave(), 0);
    EXPECT_EQ(g_lc.in_lobby, 0);
    EXPECT_EQ(g_lc.is_host, 0);
    EXPECT_EQ(g_lc.member_count, 0);
    EXPECT_EQ(g_lc.sig_count, 0);
    EXPECT_EQ(g_lc.sig_accept, 0);
    EXPECT_EQ(g_lc.caps.valid, 0);
    EXPECT_EQ(g_lc.caps.input_delay, 2);
    EXPECT_EQ(g_lc.caps.input_prediction, 4);
    EXPECT_EQ(g_lc.slot_rtt_ms[1], -1);
    EXPECT_EQ(g_lc.room_valid, 1);
    EXPECT_STREQ(g_lc.lobby_id, "L7");
    EXPECT_STREQ(g_lc.host_endpoint, "127.0.0.1:9000");
}

TEST_F(LobbyRequests, refused_requests_send_nothing)
{
    LobbyMatchCaps caps = full_caps();
    LobbyMatchCaps invalid = caps;
    invalid.valid = 0;
    const struct {
        const char* what;
        std::function<void()> setup;
        std::function<int()> call;
    } table[] = {
        {"create while not connected", [] { g_lc.connected = 0; },
         [] { return psx_lobby_create("R", nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"create of 1536 characters", nullptr,
         [] { return psx_lobby_create(std::string(1400, 'n').c_str(), nullptr, nullptr, nullptr, nullptr, nullptr); }},
        {"join without a lobby id", nullptr, [] { return psx_lobby_join(nullptr, nullptr, nullptr); }},
        {"join too long to queue whole", nullptr,
         [] { return psx_lobby_join("L1", std::string(kLobbyOutTextBytes, 'p').c_str(), nullptr); }},
        {"a text too long to queue whole", nullptr,
         [] { return lobby_queue_text(std::string(kLobbyOutTextBytes, 'x').c_str()); }},
        {"join while not connected", [] { close(g_lc.sock), g_lc.sock = -1; }, [] { return psx_lobby_join("L1", nullptr, nullptr); }},
        {"kick slot 8", host_in_lobby, [] { return psx_lobby_kick(8); }},
        {"kick slot -1", host_in_lobby, [] { return psx_lobby_kick(-1); }},
        {"kick by a guest", [] { host_in_lobby(), g_lc.is_host = 0; }, [] { return psx_lobby_kick(1); }},
        {"kick outside a lobby", [] { host_in_lobby(), g_lc.in_lobby = 0; }, [] { return psx_lobby_kick(1); }},
        {"move 3 to 3", host_in_lobby, [] { return psx_lobby_move_member(3, 3); }},
        {"move to slot 8", host_in_lobby, [] { return psx_lobby_move_member(1, 8); }},
        {"move by a guest", [] { host_in_lobby(), g_lc.is_host = 0; }, [] { return psx_lobby_move_member(1, 2); }},
        {"set_match_caps without caps", host_in_lobby, [] { return psx_lobby_set_match_caps(nullptr); }},
        {"set_match_caps with invalid caps", host_in_lobby, [&] { return psx_lobby_set_match_caps(&invalid); }},
        {"set_match_caps by a guest", [] { host_in_lobby(), g_lc.is_host = 0; },
         [&] { return psx_lobby_set_match_caps(&caps); }},
        {"set_ready outside a lobby", nullptr, [] { return psx_lobby_set_ready(1); }},
        {"start by a guest", [] { host_in_lobby(), g_lc.is_host = 0; }, [] { return psx_lobby_request_start(nullptr); }},
        {"signal outside a lobby", nullptr, [] { return psx_lobby_send_signal(3, 0, "x"); }},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        connected();
        if (row.setup) row.setup();
        const LobbyMatchCaps before = g_lc.caps;
        EXPECT_EQ(row.call(), -1);
        EXPECT_EQ(g_lc.out_count, 0);
        EXPECT_EQ(memcmp(&before, &g_lc.caps, sizeof before), 0);
    }
    char out[16] = "x";
    EXPECT_EQ(psx_lobby_settle_session_bios(nullptr, 16), -1);
    EXPECT_EQ(psx_lobby_settle_session_bios(out, 8), -1);
    EXPECT_STREQ(out, "x");
}

// Before the upgrade is answered every request waits in the queue of eight;
// one that finds it full is lost and must say so, or the launcher waits for
// an answer to a request the server never got.
TEST_F(LobbyRequests, a_request_that_finds_the_queue_full_is_refused)
{
    LobbyMatchCaps caps = full_caps();
    const struct {
        const char* what;
        std::function<int()> call;
    } table[] = {
        {"create", [&] { return psx_lobby_create("R", nullptr, nullptr, nullptr, nullptr, &caps); }},
        {"join", [] { return psx_lobby_join("L1", "pw", nullptr); }},
        {"kick", [] { return psx_lobby_kick(1); }},
        {"move", [] { return psx_lobby_move_member(1, 2); }},
        {"set_match_caps", [&] { return psx_lobby_set_match_caps(&caps); }},
        {"set_ready", [] { return psx_lobby_set_ready(1); }},
        {"start", [&] { return psx_lobby_request_start(&caps); }},
        {"signal", [] { return psx_lobby_send_signal(3, 0, "candidate"); }},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        connected();
        host_in_lobby();
        for (int i = 0; i < int(kLobbyOutTexts); ++i)
            ASSERT_EQ(lobby_queue_text(("{\"op\":\"list\",\"n\":" + std::to_string(i) + "}").c_str()), 0);
        const LobbyMatchCaps before = g_lc.caps;
        EXPECT_EQ(row.call(), -1);
        EXPECT_EQ(g_lc.out_count, int32_t(kLobbyOutTexts));
        EXPECT_STREQ(g_lc.out_queue[kLobbyOutTexts - 1], R"({"op":"list","n":7})");
        EXPECT_EQ(memcmp(&before, &g_lc.caps, sizeof before), 0) << "caps the server was not told of";
    }
}

TEST_F(LobbyRequests, string_values_are_escaped_and_signal_texts_end_before_a_split_pair)
{
    EXPECT_EQ(lobby_escape("plain é"), "plain é");
    EXPECT_EQ(lobby_escape("\t\n\r\"\\"), R"(\t\n\r\"\\)");
    EXPECT_EQ(lobby_escape("a\x01\x07\x1f" "b\x7f"), "ab\x7f");
    EXPECT_EQ(lobby_escape(nullptr), "");
    const struct {
        std::string text;
        size_t length;
    } limits[] = {
        {std::string(5000, 'a'), 4094},
        {std::string(4092, 'a') + "\"", 4094},      // the pair starts at 4092: it fits
        {std::string(4093, 'a') + "\"zz", 4093},    // a pair at 4093 ends the text there
        {std::string(4093, 'a') + "z\"", 4094},     // a plain character still fits at 4093
    };
    for (const auto& row : limits) EXPECT_EQ(lobby_escape(row.text.c_str(), 4094).size(), row.length);
}

TEST_F(LobbyRequests, match_caps_member_sanitises_language_and_restricts_session_bios)
{
    LobbyMatchCaps c = full_caps();
    EXPECT_EQ(append_match_caps_json(nullptr), "");
    c.valid = 0;
    EXPECT_EQ(append_match_caps_json(&c), "");
    c.valid = 1;
    const struct {
        const char* language;
        const char* session_bios;
        const char* language_sent;
        const char* bios_sent;
    } table[] = {
        {"en_GB-x!", "openbios", "en_GB-x", "openbios"},
        {"", "scph1001", "en", "scph1001"},
        {"!?.", "scph7001", "en", ""},
        {"abcdefghijklmnopq", "OpenBIOS", "abcdefghijklmno", ""},
    };
    for (const auto& row : table) {
        strcpy(c.language, row.language);
        strcpy(c.session_bios, row.session_bios);
        const std::string member = append_match_caps_json(&c);
        EXPECT_NE(member.find(std::string("\"language\":\"") + row.language_sent + "\",\"session_bios\":\"" +
                              row.bios_sent + "\"}"),
                  std::string::npos)
            << member;
    }
}

TEST_F(LobbyRequests, session_bios_is_the_retail_one_only_when_everyone_can_run_it)
{
    const LobbyBiosOffer retail = {1, 1, 1, 0};
    const LobbyBiosOffer prefers_open = {1, 1, 1, 1};
    const LobbyBiosOffer open_only = {1, 1, 0, 0};
    const struct {
        const char* what;
        std::function<void()> setup;
        const char* bios;
    } table[] = {
        {"nobody", nullptr, "openbios"},
        {"two members who can both run it", [&] { add_member(0, "p1", retail), add_member(1, "p2", retail); }, "scph1001"},
        {"a member without an offer", [&] { add_member(0, "p1", retail), add_member(1, "p2"); }, "openbios"},
        {"a member who cannot run it", [&] { add_member(0, "p1", retail), add_member(1, "p2", open_only); }, "openbios"},
        {"a guest prefers OpenBIOS, nobody host", [&] { add_member(0, "p1", retail), add_member(1, "p2", prefers_open); },
         "openbios"},
        {"a guest prefers OpenBIOS, the host prefers the retail one",
         [&] {
             strcpy(g_lc.host_player_id, "p1");
             add_member(0, "p1", retail), add_member(1, "p2", prefers_open);
         },
         "scph1001"},
        {"the local offer alone, hosting", [&] { g_lc.bios_offer = retail, g_lc.is_host = 1; }, "scph1001"},
        {"the local offer cannot run it", [&] { add_member(0, "p1", retail), g_lc.bios_offer = open_only; }, "openbios"},
        {"a guest prefers OpenBIOS, the local host prefers the retail one",
         [&] { add_member(1, "p2", prefers_open), g_lc.bios_offer = retail, g_lc.is_host = 1; }, "scph1001"},
        {"a nameless member does not count", [&] { add_member(0, "p1", retail), add_member(1, ""); }, "scph1001"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        connected();
        if (row.setup) row.setup();
        char out[9] = "junk";
        ASSERT_EQ(psx_lobby_settle_session_bios(out, sizeof out), 0);
        EXPECT_STREQ(out, row.bios);
    }
}

} // namespace
