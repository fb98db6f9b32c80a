// The lobby server's messages, handed to the dispatcher as texts: the reading
// rules, welcome, TURN credentials, the lobby list with its filters and carried
// latencies, the room messages with match caps, members and session
// endpoints, the relay rewrite, the launch checks, latency reports, the
// signal ring, errors and the end of a room. Endpoints in lists are loopback
// or not addresses at all, so the list sweep never pings another machine.
#include "tests/net/lobby_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace lobby_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Each test feeds message texts to lobby_dispatch and then reads the client's global state, g_lc
// and a few g_ variables, directly. That state carries over from one dispatch to the next, so the
// order of the steps inside a test matters, and a table row that needs a clean client has to call
// fresh() itself.
class LobbyMessages : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    void TearDown() override { reset_client(); }

    // Puts the client into the state of a new connection. The reset comes first, because the lines
    // after it fill in what a connected client has. Tests also call it halfway through to drop the
    // room, the queue and the credentials gathered so far.
    void fresh()
    {
        reset_client();
        g_lc.connected = 1;
        // A real descriptor that swallows whatever is written to it, so the client counts as
        // connected without a server. The welcome test shows that the descriptor matters: with
        // sock at -1 the client queues fewer messages.
        g_lc.sock = open("/dev/null", O_WRONLY | O_CLOEXEC);
        clock_.frozen = true;
        g_lobby_clock_fn = TestClock::read;
        // The hook keeps a pointer into the fixture object, which lives for one test; SetUp
        // therefore points it at the current fixture through fresh().
        g_lobby_clock_user = &clock_;
    }
    static void dispatch(const std::string& text) { lobby_dispatch(text.c_str()); }
    // Copies the waiting messages in queue order without taking them out, so a test can compare
    // the whole queue with a list of expected texts. A second call without fresh() still shows the
    // earlier messages.
    static std::vector<std::string> queued()
    {
        std::vector<std::string> out;
        for (int32_t i = 0; i < g_lc.out_count; ++i) out.emplace_back(g_lc.out_queue[i]);
        return out;
    }
    // A lobby of two: the local player p1 and p2, hosted by `host`.
    static void two_members(const char* host = "p1")
    {
        // The local id has to be in place before the update arrives, since the client finds its
        // own slot and decides whether it is the host by comparing ids with this one. p1 sits in
        // slot 0 even when p2 is the host.
        strcpy(g_lc.player_id, "p1");
        dispatch(std::string(R"({"op":"lobby_update","host_endpoint":"127.0.0.1:7000","guest_endpoint":"127.0.0.1:7001",)") +
                 R"("player_count":2,"max_slots":2,"host_player_id":")" + host +
                 R"(","slots":[{"slot":0,"player_id":"p1"},{"slot":1,"player_id":"p2"}]})");
    }

    // Stands still while frozen, so a deadline can be checked to the millisecond against
    // clock_.fixed.
    TestClock clock_;
};

TEST_F(LobbyMessages, reading_rules_take_the_first_key_anywhere)
{
    char out[8];
    // Three outcomes are told apart by what happens to the old content: a string value replaces
    // it, a missing key empties it, and a key without a colon or with a value that is not a string
    // leaves it alone.
    const struct {
        const char* text;
        const char* before;
        const char* after;
    } strings[] = {
        {R"({"a":"x","b":"y"})", "old", "x"},
        {R"({"o":{"a":"in"},"a":"out"})", "old", "in"},   // nested first occurrence wins
        {R"({"b":"y"})", "old", ""},                      // absent: emptied
        {R"({"a":5})", "old", "old"},                     // not a string: kept
        {R"({"a" "x"})", "old", "old"},                   // no colon: kept
        {R"({"a":  "t\tq\"\u0041\\"})", "old", "t\tq\"u00"}, // escapes, cut to 7 characters
        {R"({"a":"ends\)", "old", "ends\\"},              // a backslash at the very end stays
        {R"({"a":"open)", "old", "open"},
    };
    for (const auto& row : strings) {
        // Written again for each row, because the rows that keep the old value would otherwise see
        // the result of the row before.
        strcpy(out, row.before);
        json_get_str(row.text, "a", out, sizeof out);
        EXPECT_STREQ(out, row.after) << row.text;
    }
    // The default 7 shows which reader gave up. The boolean reader falls back to it for anything
    // but a bare true or false. The integer reader does so only when there is no key with a colon;
    // a value that does not start as a number reads as 0, and trailing characters are ignored, so
    // -42x gives -42. 4294967297 is 2^32 + 1 and comes out as 1.
    const struct {
        const char* text;
        int dflt;
        int boolean;
        int integer;
    } numbers[] = {
        {R"({"a":true})", 7, 1, 0},
        {R"({"a": false})", 7, 0, 0},
        {R"({"a":"true"})", 7, 7, 0},
        {R"({"a":-42x})", 7, 7, -42},
        {R"({"a": +17})", 7, 7, 17},
        {R"({"a":"12"})", 7, 7, 0},
        {R"({"a":4294967297})", 7, 7, 1},
        {R"({"b":1})", 7, 7, 7},
        {R"({"a"})", 7, 7, 7},
    };
    for (const auto& row : numbers) {
        EXPECT_EQ(json_get_bool(row.text, "a", row.dflt), row.boolean) << row.text;
        EXPECT_EQ(json_get_int(row.text, "a", row.dflt), row.integer) << row.text;
    }
    // Holds an object of at most 15 characters. The nested object below takes 13 and fits; the one
    // with ten x's takes 16, so with its terminator it needs 17 bytes and is refused with the
    // buffer emptied, not handed over cut.
    char object[16];
    EXPECT_EQ(json_extract_object(R"({"m":{"x":{"y":1}},"z":2})", "m", object, sizeof object), 1);
    EXPECT_STREQ(object, R"({"x":{"y":1}})");
    EXPECT_EQ(json_extract_object(R"({"m":{"x":"}}{"},"z":2})", "m", object, sizeof object), 1); // braces in strings are text
    EXPECT_STREQ(object, R"({"x":"}}{"})");
    // The escaped quote does not close the string, so the brace behind it is still text and the
    // object ends at the last but one brace of the message.
    EXPECT_EQ(json_extract_object(R"({"m":{"x":"\"}"}})", "m", object, sizeof object), 1);
    EXPECT_STREQ(object, R"({"x":"\"}"})");
    EXPECT_EQ(json_extract_object(R"({"m":{"xxxxxxxxxx":1}})", "m", object, sizeof object), 0);
    EXPECT_STREQ(object, "");
    // An object whose braces never close is refused, and so is a value that opens with a bracket;
    // a caller can rely on a result of 1 meaning a complete object.
    EXPECT_EQ(json_extract_object(R"({"m":{"x":{})", "m", object, sizeof object), 0);
    EXPECT_EQ(json_extract_object(R"({"m":[1]})", "m", object, sizeof object), 0);
}

TEST_F(LobbyMessages, welcome_queues_hello_list_and_credentials_in_that_order)
{
    // Quotes in the name check that the hello is escaped: unescaped, they would end the JSON
    // string early.
    strcpy(g_lc.display_name, "Ann \"A\"");
    dispatch(R"({"op":"welcome","player_id":"p9"})");
    EXPECT_STREQ(g_lc.player_id, "p9");
    EXPECT_EQ(queued(), (std::vector<std::string>{R"({"op":"hello","display_name":"Ann \"A\""})",
                                                  R"({"op":"list","game_name":"","game_version":"0.3.16"})",
                                                  R"({"op":"get_turn_credentials"})"}));
    EXPECT_EQ(g_lc.turn_requested, 1);

    fresh();
    // The descriptor that fresh() opened is closed before its number is overwritten, since nothing
    // else holds it.
    close(g_lc.sock);
    g_lc.sock = -1;
    dispatch(R"({"op":"welcome","player_id":"p9"})");
    // Without a socket the hello and the credentials request are left out and turn_requested stays
    // 0, yet the player id is read and the list request is still queued.
    EXPECT_EQ(queued(), (std::vector<std::string>{R"({"op":"list","game_name":"","game_version":"0.3.16"})"}));
    EXPECT_EQ(g_lc.turn_requested, 0);

    fresh();
    // The op has to be a string that matches as a whole: a longer word, a number, a missing op and
    // plain text all leave the queue and the player id untouched.
    for (const char* ignored : {R"({"op":"welcomes"})", R"({"op":5,"player_id":"x"})", R"({"player_id":"x"})", "not json"})
        dispatch(ignored);
    EXPECT_EQ(g_lc.out_count, 0);
    EXPECT_STREQ(g_lc.player_id, "");
}

TEST_F(LobbyMessages, turn_credentials_take_defaults_and_need_host_user_and_password)
{
    // Credentials count as usable when ok is true and the TURN host, user and password are all
    // there; a STUN host may be missing. The defaults 3478 and 86400 are filled in for any answer
    // with ok true, even an incomplete one, while a refusal leaves the numbers at 0. An answer
    // without ok is treated as a refusal with the reason "unknown".
    const struct {
        const char* text;
        int ok;
        const char* stun;
        int stun_port, turn_port;
        unsigned ttl;
        const char* log;
    } table[] = {
        {R"({"op":"turn_credentials","ok":true,"stun_host":"127.0.0.1","stun_port":3479,"turn_host":"127.0.0.2",)"
         R"("turn_port":3480,"username":"u","password":"pw","ttl_secs":60})",
         1, "127.0.0.1", 3479, 3480, 60, "psx_lobby: turn_credentials ok stun=127.0.0.1:3479 turn=127.0.0.2:3480 user=u ttl=60s\n"},
        {R"({"op":"turn_credentials","ok":true,"turn_host":"t","username":"u","password":"pw"})", 1, "", 3478, 3478, 86400,
         "psx_lobby: turn_credentials ok stun=(none):3478 turn=t:3478 user=u ttl=86400s\n"},
        {R"({"op":"turn_credentials","ok":true,"turn_host":"t","username":"u"})", 0, "", 3478, 3478, 86400,
         "psx_lobby: turn_credentials ok but incomplete fields\n"},
        {R"({"op":"turn_credentials","ok":false,"error":"no_turn"})", 0, "", 0, 0, 0,
         "psx_lobby: turn_credentials failed (no_turn) — online ICE requires Coturn (or PSX_NET_TURN_* / "
         "PSX_NET_ALLOW_STUN_ONLY=1)\n"},
        {R"({"op":"turn_credentials"})", 0, "", 0, 0, 0,
         "psx_lobby: turn_credentials failed (unknown) — online ICE requires Coturn (or PSX_NET_TURN_* / "
         "PSX_NET_ALLOW_STUN_ONLY=1)\n"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        fresh(); // each answer is the first of its connection
        // Left-over values show that an answer replaces the old credentials even when it fails: a
        // missing STUN host reads as empty, not as the previous one, and an old password does not
        // survive a refusal.
        strcpy(g_lc.stun_host, "stale");
        strcpy(g_lc.turn_pass, "stale");
        g_lc.turn_requested = 1;
        g_lc.turn_ok = 1;
        CaptureStderr();
        dispatch(row.text);
        EXPECT_EQ(GetCapturedStderr(), row.log);
        EXPECT_EQ(g_lc.turn_ok, row.ok);
        EXPECT_STREQ(g_lc.stun_host, row.stun);
        EXPECT_EQ(g_lc.stun_port, row.stun_port);
        EXPECT_EQ(g_lc.turn_port, row.turn_port);
        EXPECT_EQ(g_lc.turn_ttl_secs, row.ttl);
        // Any answer, good or bad, ends the outstanding request.
        EXPECT_EQ(g_lc.turn_requested, 0);
        // The time of receipt is noted only for usable credentials, so a non-zero value goes
        // together with turn_ok.
        EXPECT_EQ(g_lc.turn_received_at != 0, row.ok == 1);
        if (!row.ok) {
            EXPECT_STREQ(g_lc.turn_pass, "");
        }
    }
}

// Builds a lobby_list message from finished rows. With closed false the closing bracket and brace
// are left off, which gives the beginning of a list that was cut.
std::string list_of(const std::vector<std::string>& entries, bool closed = true)
{
    std::string text = R"({"op":"lobby_list","lobbies":[)";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    return text + (closed ? "]}" : "");
}

// Builds one row. A null version leaves the key out, which is not the same as an empty version,
// and more is pasted in before the closing brace as it is, so it has to begin with a comma.
std::string entry(const std::string& id, const std::string& game = "Quest", const char* version = "1.0",
                  const std::string& more = "")
{
    std::string e = R"({"lobby_id":")" + id + R"(","name":"n )" + id + R"(","game_name":")" + game + "\"";
    if (version) e += std::string(R"(,"game_version":")") + version + "\"";
    return e + more + "}";
}

TEST_F(LobbyMessages, lobby_list_keeps_the_game_and_version_asked_for)
{
    // The client's own game and version are the filter. A matches both, B fails on the game and C
    // on the version. D names no version, is listed as "dev" and passes, because a development
    // build is not held to the version asked for.
    strcpy(g_lc.game_name, "Quest");
    strcpy(g_lc.game_version, "1.0");
    dispatch(list_of({entry("A", "Quest", "1.0", R"(,"player_count":1,"max_slots":4,"has_password":true)"),
                      entry("B", "Other"), entry("C", "Quest", "2.0"), entry("D", "Quest", nullptr)}));
    ASSERT_EQ(g_lc.lobby_count, 2);
    EXPECT_STREQ(g_lc.lobbies[0].lobby_id, "A");
    EXPECT_STREQ(g_lc.lobbies[0].name, "n A");
    EXPECT_EQ(g_lc.lobbies[0].player_count, 1);
    EXPECT_EQ(g_lc.lobbies[0].max_slots, 4);
    EXPECT_EQ(g_lc.lobbies[0].has_password, 1);
    // -1 stands for a latency not measured, which keeps it apart from a real 0 ms.
    EXPECT_EQ(g_lc.lobbies[0].rtt_ms, -1);
    EXPECT_STREQ(g_lc.lobbies[1].lobby_id, "D");
    EXPECT_STREQ(g_lc.lobbies[1].game_version, "dev");
    // D gives no counts or password flag, so it shows the values for missing keys: no players, two
    // slots, no password.
    EXPECT_EQ(g_lc.lobbies[1].player_count, 0);
    EXPECT_EQ(g_lc.lobbies[1].max_slots, 2);
    EXPECT_EQ(g_lc.lobbies[1].has_password, 0);

    // The exception also works from the other side: a client whose own version is "dev" takes
    // every version, and an empty game name takes every game.
    strcpy(g_lc.game_version, "dev");
    g_lc.game_name[0] = '\0';
    dispatch(list_of({entry("A"), entry("B", "Other"), entry("C", "Quest", "2.0")}));
    EXPECT_EQ(g_lc.lobby_count, 3);

    // Forty entries, one of another game among them: the first 32 that pass.
    strcpy(g_lc.game_name, "Quest");
    std::vector<std::string> many;
    for (int i = 0; i < 40; ++i) many.push_back(entry("R" + std::to_string(i), i == 3 ? "Other" : "Quest"));
    dispatch(list_of(many));
    ASSERT_EQ(g_lc.lobby_count, 32);
    // R3 is the row of the other game and takes up no place, so from index 3 on the ids run one
    // ahead: index 3 holds R4 and index 31 holds R32. Of the 39 rows that pass, R33 to R39 no
    // longer fit.
    EXPECT_STREQ(g_lc.lobbies[3].lobby_id, "R4");
    EXPECT_STREQ(g_lc.lobbies[31].lobby_id, "R32");

    // A list message without an array is an empty list: the 32 rows from before are dropped, not
    // kept.
    for (const char* empty : {R"({"op":"lobby_list"})", R"({"op":"lobby_list","lobbies":{}})"}) {
        dispatch(empty);
        EXPECT_EQ(g_lc.lobby_count, 0) << empty;
    }
}

// Names are the players' own texts: a brace in one is text, not the end or
// the start of an entry.
// The beginning of a list too long to be read whole ends inside a row: that
// row is no row (its endpoint cut to "…:70" would be pinged and joined).
TEST_F(LobbyMessages, a_row_cut_at_the_end_of_a_list_is_no_row)
{
    // With the version filter out of the way, row B can be missing only because it is incomplete.
    strcpy(g_lc.game_version, "dev");
    // The second row breaks off inside its endpoint string, with neither closing quote nor closing
    // brace. Its id, name and game are readable, and it still must not be listed.
    dispatch(list_of({entry("A"), R"({"lobby_id":"B","name":"n B","game_name":"Quest","host_endpoint":"127.0.0.1:70)"},
                     false));
    ASSERT_EQ(g_lc.lobby_count, 1);
    EXPECT_STREQ(g_lc.lobbies[0].lobby_id, "A");
}

TEST_F(LobbyMessages, braces_in_names_neither_end_nor_open_a_list_row_or_member)
{
    strcpy(g_lc.game_version, "dev");
    // If braces in strings were counted, the open one in A would swallow the next row and the
    // closing one in B would end that row before its player count and password flag. The values
    // after each name are therefore the ones worth checking.
    dispatch(list_of({R"({"lobby_id":"A","name":"{ open","game_name":"Quest","player_count":1})",
                      R"({"lobby_id":"B","name":"close }","game_name":"Quest","player_count":2,"has_password":true})",
                      entry("C")}));
    ASSERT_EQ(g_lc.lobby_count, 3);
    EXPECT_STREQ(g_lc.lobbies[0].name, "{ open");
    EXPECT_EQ(g_lc.lobbies[0].player_count, 1);
    EXPECT_STREQ(g_lc.lobbies[1].lobby_id, "B");
    EXPECT_STREQ(g_lc.lobbies[1].game_name, "Quest");
    EXPECT_EQ(g_lc.lobbies[1].player_count, 2);
    EXPECT_EQ(g_lc.lobbies[1].has_password, 1);
    EXPECT_STREQ(g_lc.lobbies[2].lobby_id, "C");

    // The local member named "}" is read ready with its offer, and no
    // phantom member is made of the offer's object.
    strcpy(g_lc.player_id, "p2");
    // Here the keys that follow the name "}" are ready and the offer. An entry ended at that brace
    // would lose both, and the offer's own braces would then look like a fourth member.
    dispatch(R"({"op":"lobby_update","player_count":3,"max_slots":3,"host_player_id":"p1","slots":[)"
             R"({"slot":0,"player_id":"p1","display_name":"{","ready":true},)"
             R"({"slot":1,"player_id":"p2","display_name":"}","ready":true,"bios_offer":{"can_scph1001":true}},)"
             R"({"slot":2,"player_id":"p3","display_name":"C","ready":false}]})");
    ASSERT_EQ(g_lc.member_count, 3);
    EXPECT_STREQ(g_lc.slots[0].display_name, "{");
    EXPECT_EQ(g_lc.slots[0].ready, 1);
    EXPECT_STREQ(g_lc.slots[1].player_id, "p2");
    EXPECT_STREQ(g_lc.slots[1].display_name, "}");
    EXPECT_EQ(g_lc.slots[1].bios_offer.can_scph1001, 1);
    // local_ready and local_slot are taken from the member whose id is the client's own, so they
    // also show that p2's entry was read to its end.
    EXPECT_EQ(g_lc.local_ready, 1);
    EXPECT_EQ(g_lc.local_slot, 1);
    EXPECT_STREQ(g_lc.slots[2].player_id, "p3");
}

// A name that spells a key is a value: the key is the one before a colon.
TEST_F(LobbyMessages, a_name_that_spells_a_key_does_not_stand_for_it)
{
    strcpy(g_lc.game_version, "dev");
    // Each name equals a key that comes later in the same row. Taking the quoted word for the key
    // would find a comma behind it, not a colon, and the real value would be missed.
    dispatch(list_of({R"({"lobby_id":"A","name":"has_password","game_name":"Quest","player_count":3,"has_password":true})",
                      R"({"lobby_id":"B","name":"player_count","game_name":"Quest","player_count":2,"max_slots":4})"}));
    ASSERT_EQ(g_lc.lobby_count, 2);
    EXPECT_EQ(g_lc.lobbies[0].has_password, 1);
    EXPECT_EQ(g_lc.lobbies[0].player_count, 3);
    EXPECT_EQ(g_lc.lobbies[1].player_count, 2);
    EXPECT_EQ(g_lc.lobbies[1].max_slots, 4);

    strcpy(g_lc.player_id, "p1");
    dispatch(R"({"op":"lobby_update","player_count":2,"max_slots":2,"host_player_id":"p1","slots":[)"
             R"({"slot":0,"player_id":"p1","display_name":"bios_offer","ready":true,"bios_offer":{"can_scph1001":true}},)"
             R"({"slot":1,"player_id":"p2","display_name":"slot"}]})");
    ASSERT_EQ(g_lc.member_count, 2);
    EXPECT_EQ(g_lc.slots[0].bios_offer.present, 1);
    EXPECT_EQ(g_lc.slots[0].bios_offer.can_scph1001, 1);
    EXPECT_EQ(g_lc.slots[1].slot, 1);
}

TEST_F(LobbyMessages, lan_endpoints_keep_four_non_empty_strings)
{
    strcpy(g_lc.game_version, "dev");
    // Empty strings are skipped without using up one of the four places, and e:5 is left out
    // because four are already kept. The first element that is not a string stops the reading, so
    // b:2 after the 7 is lost while a:1 stays.
    const struct {
        const char* list;
        std::vector<std::string> kept;
    } table[] = {
        {R"(["", "a:1","b:2" , "c:3","d:4","e:5"])", {"a:1", "b:2", "c:3", "d:4"}},
        {R"(["a:1",7,"b:2"])", {"a:1"}},
        {R"([])", {}},
        {R"(["a\"b","c"])", {"a\\"}},
    };
    for (const auto& row : table) {
        dispatch(list_of({entry("A", "Quest", "1.0", std::string(R"(,"lan_endpoints":)") + row.list)}));
        ASSERT_EQ(g_lc.lobby_count, 1);
        std::vector<std::string> kept;
        for (int32_t i = 0; i < g_lc.lobbies[0].lan_endpoint_count; ++i) kept.emplace_back(g_lc.lobbies[0].lan_endpoints[i]);
        EXPECT_EQ(kept, row.kept) << row.list;
    }
    // An endpoint is kept up to 63 characters, and one that had to be cut also ends the reading:
    // b:2 after it is not taken, so the count stays at 1.
    const std::string long_one(70, 'x');
    dispatch(list_of({entry("A", "Quest", "1.0", R"(,"lan_endpoints":[")" + long_one + R"(","b:2"])")}));
    ASSERT_EQ(g_lc.lobbies[0].lan_endpoint_count, 1);
    EXPECT_EQ(std::string(g_lc.lobbies[0].lan_endpoints[0]), long_one.substr(0, 63));
}

TEST_F(LobbyMessages, unchanged_rows_keep_their_latency_unless_a_fresh_list_was_asked_for)
{
    strcpy(g_lc.game_version, "dev");
    const std::string a = entry("A", "Quest", "1.0", R"(,"host_endpoint":"127.0.0.1:9","lan_endpoints":["x:1","y:2"])");
    dispatch(list_of({a}));
    // Written by hand in place of a finished measurement, so that the next list has something to
    // carry over.
    g_lc.lobbies[0].rtt_ms = 25;
    // A moves from index 0 to index 1 and takes its 25 along: the latency follows the lobby, not
    // the position. Z is new and starts at -1.
    dispatch(list_of({entry("Z"), a}));
    EXPECT_EQ(g_lc.lobbies[0].rtt_ms, -1);
    EXPECT_EQ(g_lc.lobbies[1].rtt_ms, 25);
    dispatch(list_of({entry("A", "Quest", "1.0", R"(,"host_endpoint":"127.0.0.1:9","lan_endpoints":["x:1"])")}));
    EXPECT_EQ(g_lc.lobbies[0].rtt_ms, -1) << "another LAN endpoint list is another lobby";
    // The full endpoint list has to be back in place first; otherwise the next step would lose the
    // latency because the row changed and not because of the flag.
    dispatch(list_of({a}));
    g_lc.lobbies[0].rtt_ms = 25;
    // Asks for new measurements with the next list. The flag works once: the list that finds it
    // drops the carried latency, even for an identical row, and clears it.
    g_list_rtt_on_next_list = true;
    dispatch(list_of({a}));
    EXPECT_EQ(g_lc.lobbies[0].rtt_ms, -1);
    EXPECT_FALSE(g_list_rtt_on_next_list);
}

TEST_F(LobbyMessages, match_caps_are_clamped_and_a_value_that_is_no_object_changes_nothing)
{
    // The delay is held to 0 to 20 and the prediction to 2 to 16, so 35 becomes 20, -3 becomes 0,
    // 1 becomes 2 and 40 becomes 16. A language is cut to 15 characters. Of the BIOS names here,
    // openbios and scph1001 are kept and scph5501 becomes empty.
    const struct {
        const char* caps;
        int delay, prediction, bios_hle, aspect_num;
        const char* language;
        const char* bios;
    } table[] = {
        {R"({"v":9,"input_delay":35,"input_prediction":1,"session_bios":"scph5501"})", 20, 2, 1, 4, "", ""},
        {R"({"input_delay":-3,"input_prediction":40,"bios_hle":false,"aspect_num":16,"session_bios":"openbios"})", 0, 16, 0, 16,
         "", "openbios"},
        {R"({"language":"abcdefghijklmnopqrstuvwxyz","session_bios":"scph1001"})", 2, 4, 1, 4, "abcdefghijklmno", "scph1001"},
    };
    // The rows share one client on purpose. The third row gives no delay, prediction or bios_hle
    // and must show the defaults 2, 4 and 1, not the 0, 16 and 0 that the second row left behind.
    for (const auto& row : table) {
        SCOPED_TRACE(row.caps);
        dispatch(std::string(R"({"op":"lobby_update","match_caps":)") + row.caps + "}");
        EXPECT_EQ(g_lc.caps.valid, 1);
        EXPECT_EQ(g_lc.caps.input_delay, row.delay);
        EXPECT_EQ(g_lc.caps.input_prediction, row.prediction);
        EXPECT_EQ(g_lc.caps.bios_hle, row.bios_hle);
        EXPECT_EQ(g_lc.caps.aspect_num, row.aspect_num);
        EXPECT_EQ(g_lc.caps.aspect_den, 3);
        EXPECT_STREQ(g_lc.caps.language, row.language);
        EXPECT_STREQ(g_lc.caps.session_bios, row.bios);
    }
    const LobbyMatchCaps before = g_lc.caps;
    // Caps are replaced as a whole or not at all. The last text is cut inside its object: the
    // delay of 1 could be read, but the 2 from before has to stay.
    for (const char* kept : {R"({"op":"lobby_update","match_caps":true})", R"({"op":"lobby_update"})",
                             R"({"op":"lobby_update","match_caps":{"input_delay":1)"}) {
        dispatch(kept);
        EXPECT_EQ(memcmp(&before, &g_lc.caps, sizeof before), 0) << kept;
    }
}

TEST_F(LobbyMessages, created_without_slots_makes_the_local_player_the_only_member_and_starts_advertising)
{
    strcpy(g_lc.player_id, "p1");
    strcpy(g_lc.display_name, "Ann");
    // The size the host asked for fills in when the server's answer names no max_slots.
    g_lobby_max_slots = 3;
    strcpy(g_lc.last_error, "full");
    // The answer carries only a lobby id and an endpoint, so the rest is filled in locally:
    // session 1, one player, slot 0, and the local id and name as both host and only member. The
    // error of an earlier attempt is cleared along the way.
    dispatch(R"({"op":"created","lobby_id":"L1","host_endpoint":"127.0.0.1:7000"})");
    EXPECT_EQ(g_lc.in_lobby, 1);
    EXPECT_EQ(g_lc.is_host, 1);
    EXPECT_EQ(g_lc.room_valid, 1);
    EXPECT_STREQ(g_lc.lobby_id, "L1");
    EXPECT_EQ(g_lc.session_id, 1);
    EXPECT_EQ(g_lc.local_slot, 0);
    EXPECT_EQ(g_lc.player_count, 1);
    EXPECT_EQ(g_lc.max_slots, 3);
    EXPECT_STREQ(g_lc.last_error, "");
    EXPECT_STREQ(g_lc.host_player_id, "p1");
    ASSERT_EQ(g_lc.member_count, 1);
    EXPECT_EQ(g_lc.slots[0].slot, 0);
    EXPECT_STREQ(g_lc.slots[0].player_id, "p1");
    EXPECT_STREQ(g_lc.slots[0].display_name, "Ann");
    EXPECT_EQ(g_host_adv_state, 1);
    // Creating a room does not advertise at once: the first step is due 500 ms after the frozen
    // time.
    EXPECT_EQ(g_host_adv_deadline_ms, clock_.fixed + 500);

    // joined as a guest in slot 2 of three, members with their BIOS offers.
    fresh();
    strcpy(g_lc.player_id, "p3");
    strcpy(g_lc.local_bind, "127.0.0.1:7002");
    // The message has no local_slot key, so slot 2 has to come from finding p3 among the members.
    // Being host is likewise decided by host_player_id, which names p1.
    dispatch(R"({"op":"joined","lobby_id":"L1","session_id":9,"host_endpoint":"127.0.0.1:7000","guest_endpoint":"127.0.0.1:7001",)"
             R"("player_count":3,"max_slots":3,"host_player_id":"p1","slots":[{"slot":0,"player_id":"p1","ready":true,)"
             R"("bios_offer":{"can_scph1001":true,"prefer":"scph1001"}},{"slot":1,"player_id":"p2"},)"
             R"({"slot":2,"player_id":"p3","display_name":"Cy","ready":true,"bios_offer":{"prefer":"openbios"}}]})");
    EXPECT_EQ(g_lc.is_host, 0);
    EXPECT_EQ(g_lc.session_id, 9);
    EXPECT_EQ(g_lc.local_slot, 2);
    EXPECT_EQ(g_lc.local_ready, 1);
    EXPECT_STREQ(g_lc.host_player_id, "p1");
    ASSERT_EQ(g_lc.member_count, 3);
    EXPECT_EQ(g_lc.slots[0].bios_offer.present, 1);
    // An offer that does not mention OpenBIOS still counts as able to run it, while scph1001 has
    // to be offered explicitly. A member without an offer, like p2, is marked as not present.
    EXPECT_EQ(g_lc.slots[0].bios_offer.can_openbios, 1);
    EXPECT_EQ(g_lc.slots[0].bios_offer.can_scph1001, 1);
    EXPECT_EQ(g_lc.slots[0].bios_offer.prefer_openbios, 0);
    EXPECT_EQ(g_lc.slots[1].bios_offer.present, 0);
    EXPECT_EQ(g_lc.slots[2].bios_offer.prefer_openbios, 1);
    // The local bind set above is not used here: with three slots the guest's session takes any
    // free port and its peer is the host's endpoint.
    EXPECT_STREQ(g_lc.session_bind, "0.0.0.0:0") << "a guest of three binds any port";
    EXPECT_STREQ(g_lc.session_peer, "127.0.0.1:7000");
    EXPECT_EQ(g_host_adv_state, 0);
}

TEST_F(LobbyMessages, lobby_update_follows_the_host_named_by_the_server)
{
    two_members("p1");
    EXPECT_EQ(g_lc.is_host, 1);
    EXPECT_EQ(g_lc.member_count, 2);
    // The same room with another host: the role is worked out anew from each update that names a
    // host, so it can be lost as well as gained.
    two_members("p2");
    EXPECT_EQ(g_lc.is_host, 0);
    // An update may carry a single key. Whatever it leaves out, the host's id and the player count
    // among them, keeps its last value.
    dispatch(R"({"op":"lobby_update","all_ready":true})");
    EXPECT_EQ(g_lc.all_ready, 1);
    EXPECT_EQ(g_lc.player_count, 2) << "absent counts keep their values";
    EXPECT_STREQ(g_lc.host_player_id, "p2");
}

// What a server names goes to the log with its control characters replaced:
// an escape sequence would otherwise reach the user's terminal (retitle it,
// write its clipboard), and a line feed would forge a log line.
TEST_F(LobbyMessages, text_a_server_chooses_reaches_the_log_without_control_characters)
{
    // The literal is split after \x07 because a hex escape takes every hex digit that follows, and
    // the b would become part of it. The doubled backslash sends \n as a JSON escape, so the line
    // feed only comes into being when the string is decoded; a filter on the raw message would
    // miss it.
    const std::string nasty = "a\x1b]0;owned\x07" "b\x1b[2J\\nc\x7f";
    // Five control characters become question marks: escape, bell, escape, the decoded line feed
    // and delete. The printable rest of each sequence stays readable.
    const std::string shown = "a?]0;owned?b?[2J?c?";
    const struct {
        const char* what;
        std::string text;
        std::string log;
    } table[] = {
        {"a refusal of TURN credentials", R"({"op":"turn_credentials","ok":false,"error":")" + nasty + "\"}",
         "psx_lobby: turn_credentials failed (" + shown +
             ") — online ICE requires Coturn (or PSX_NET_TURN_* / PSX_NET_ALLOW_STUN_ONLY=1)\n"},
        {"TURN credentials", R"({"op":"turn_credentials","ok":true,"stun_host":")" + nasty + R"(","turn_host":")" +
                                 nasty + R"(","username":")" + nasty + R"(","password":"pw","ttl_secs":60})",
         "psx_lobby: turn_credentials ok stun=" + shown + ":3478 turn=" + shown + ":3478 user=" + shown + " ttl=60s\n"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        fresh();
        CaptureStderr();
        dispatch(row.text);
        EXPECT_EQ(GetCapturedStderr(), row.log);
    }

    // An announced relay the client rewrites.
    fresh();
    // A launch is taken only inside a room, and with p2 as host the local player is a guest, whose
    // session peer is the relay.
    two_members("p2");
    strcpy(g_lc.peer_addr, "192.168.1.10");
    CaptureStderr();
    dispatch(R"({"op":"launch","relay_endpoint":"r)" + nasty + R"(:4000","transport":"relay"})");
    EXPECT_EQ(GetCapturedStderr(), "psx_lobby: relay_endpoint r" + shown + ":4000 → 192.168.1.10:4000 (WS peer/host)\n");
    // The relay's host name is replaced in full, so nothing of the announced text ends up in the
    // address the session uses.
    EXPECT_STREQ(g_lc.session_peer, "192.168.1.10:4000");
}

TEST_F(LobbyMessages, relay_endpoints_are_reached_through_the_address_of_the_lobby_server)
{
    // A public relay is swapped for the lobby server's address when that address is private or
    // loopback, and a loopback relay is swapped for the host name of the lobby URL unless that is
    // local too. A private relay stays as announced. The port is kept and must lie in 1 to 65535.
    // The result is 1 for a rewrite, 0 for no change and -1 when the new text does not fit.
    const struct {
        const char* relay;
        const char* peer_addr;
        const char* url_host;
        int result;
        const char* after;
    } table[] = {
        {"203.0.113.5:4000", "192.168.1.10", "lobby.example", 1, "192.168.1.10:4000"},
        {"203.0.113.5:4000", "127.0.0.1", "lobby.example", 1, "127.0.0.1:4000"},
        {"203.0.113.5:4000", "203.0.113.9", "lobby.example", 0, "203.0.113.5:4000"},
        {"127.0.0.1:4000", "203.0.113.9", "lobby.example", 1, "lobby.example:4000"},
        {"localhost:4000", "", "lobby.example", 1, "lobby.example:4000"},
        {"127.0.0.1:4000", "203.0.113.9", "localhost", 0, "127.0.0.1:4000"},
        {"10.1.2.3:4000", "192.168.1.10", "lobby.example", 0, "10.1.2.3:4000"},
        {"192.168.1.10:4000", "192.168.1.10", "x", 0, "192.168.1.10:4000"},
        {"203.0.113.5:0", "192.168.1.10", "x", 0, "203.0.113.5:0"},
        {"203.0.113.5:65536", "192.168.1.10", "x", 0, "203.0.113.5:65536"},
        {":4000", "192.168.1.10", "x", 0, ":4000"},
        {"203.0.113.5:", "192.168.1.10", "x", 0, "203.0.113.5:"},
        {"no-port", "192.168.1.10", "x", 0, "no-port"},
        {"", "192.168.1.10", "x", 0, ""},
        {"127.0.0.1:4000", "203.0.113.9", "a-very-long-lobby-server-name.example.org.with.more.parts.invalid", -1,
         "127.0.0.1:4000"},
    };
    for (const auto& row : table) {
        strcpy(g_lc.peer_addr, row.peer_addr);
        strcpy(g_lc.url_host, row.url_host);
        // The last row's host name has 65 characters, 70 with its port, which is more than this
        // buffer takes; the call has to report -1 and leave the old endpoint whole, not cut.
        char endpoint[64];
        strcpy(endpoint, row.relay);
        EXPECT_EQ(rewrite_relay_endpoint_to_lobby_host(endpoint), row.result) << row.relay << " via " << row.peer_addr;
        EXPECT_STREQ(endpoint, row.after);
    }
}

TEST_F(LobbyMessages, launch_with_a_public_relay_sends_both_peers_to_the_lobby_servers_address)
{
    two_members("p2");
    // Together with the public relay address in the message, this private address triggers the
    // rewrite; it has to be set before the dispatch, which does the rewriting.
    strcpy(g_lc.peer_addr, "192.168.1.10");
    strcpy(g_lc.local_bind, "127.0.0.1:7001");
    CaptureStderr();
    dispatch(R"({"op":"launch","host_endpoint":"127.0.0.1:7000","guest_endpoint":"127.0.0.1:7001",)"
             R"("relay_endpoint":"203.0.113.5:4000","transport":"relay","slots":[{"slot":0,"player_id":"p2"},{"slot":1,"player_id":"p1"}]})");
    EXPECT_EQ(GetCapturedStderr(), "psx_lobby: relay_endpoint 203.0.113.5:4000 → 192.168.1.10:4000 (WS peer/host)\n");
    // Both endpoints now name the relay in place of the loopback addresses the message gave, since
    // under a relay neither player sends to the other directly.
    EXPECT_STREQ(g_lc.host_endpoint, "192.168.1.10:4000");
    EXPECT_STREQ(g_lc.guest_endpoint, "192.168.1.10:4000");
    // No caps had come: the forced relay makes them valid with their defaults.
    EXPECT_EQ(g_lc.caps.valid, 1);
    EXPECT_EQ(g_lc.caps.force_input_relay, 1);
    EXPECT_EQ(g_lc.caps.aspect_num, 4);
    EXPECT_EQ(g_lc.caps.aspect_den, 3);
    EXPECT_EQ(g_lc.caps.input_delay, 2);
    EXPECT_EQ(g_lc.caps.input_prediction, 4);
    EXPECT_EQ(using_server_input_relay(), 1);
    // A relayed session binds any port, even in a room of two and although a local bind is set.
    EXPECT_STREQ(g_lc.session_bind, "0.0.0.0:0");
    EXPECT_STREQ(g_lc.session_peer, "192.168.1.10:4000");
    EXPECT_EQ(g_lc.launch_pending, 1);
    EXPECT_EQ(g_lc.launched, 1);
    EXPECT_EQ(g_lc.sig_accept, 1);
    EXPECT_STREQ(g_lc.last_error, "");
}

TEST_F(LobbyMessages, launch_is_refused_without_endpoints_or_for_direct_ice)
{
    // Each row names the host because the roles need different things. A guest sends to the host's
    // endpoint, a host of two also needs the guest's, and port 0 counts as no endpoint. A direct
    // ICE launch is refused even with both endpoints given, and it is the one refusal here that
    // writes to the log.
    const struct {
        const char* what;
        const char* host;
        const char* launch;
        const char* error;
        const char* log;
    } table[] = {
        {"ice_p2p", "p1", R"({"op":"launch","host_endpoint":"127.0.0.1:7000","guest_endpoint":"127.0.0.1:7001","transport":"ice_p2p"})",
         "sfu_required",
         "psx_lobby: launch transport=ice_p2p refused — online lobbies require SFU (§108; upgrade lobby server)\n"},
        {"a guest without endpoints", "p2", R"({"op":"launch","host_endpoint":"","guest_endpoint":""})", "missing_endpoints", ""},
        {"a guest whose host has port 0", "p2", R"({"op":"launch","host_endpoint":"127.0.0.1:0","guest_endpoint":"127.0.0.1:7001"})",
         "missing_endpoints", ""},
        {"a host of two without a guest", "p1", R"({"op":"launch","host_endpoint":"127.0.0.1:7000","guest_endpoint":""})",
         "missing_endpoints", ""},
        {"no host endpoint", "p1", R"({"op":"launch","host_endpoint":"","guest_endpoint":"127.0.0.1:7001"})",
         "missing_endpoints", ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        fresh();
        two_members(row.host);
        // Pretends that an earlier launch is still waiting to be picked up; a refusal has to
        // withdraw it, or the launcher would start a match on old data.
        g_lc.launch_pending = 1;
        CaptureStderr();
        dispatch(row.launch);
        EXPECT_EQ(GetCapturedStderr(), row.log);
        EXPECT_STREQ(g_lc.last_error, row.error);
        EXPECT_EQ(g_lc.launch_pending, 0);
        EXPECT_EQ(g_lc.launched, 0);
        // A refused launch does not cost the player the room: the code is set, and the host can
        // start again.
        EXPECT_EQ(g_lc.in_lobby, 1);
    }

    // Accepted: a host of two sends to its guest from its own bind.
    fresh();
    two_members("p1");
    strcpy(g_lc.local_bind, "127.0.0.1:7000");
    // The ring is closed and holds two old signals. The launch opens and empties it, so that the
    // new session does not read signals meant for an earlier one.
    g_lc.sig_accept = 0;
    g_lc.sig_count = 2;
    dispatch(R"({"op":"launch","host_endpoint":"127.0.0.1:7000","guest_endpoint":"127.0.0.1:7001","session_id":44,)"
             R"("slots":[{"slot":0,"player_id":"p1"},{"slot":1,"player_id":"p2"}]})");
    EXPECT_EQ(g_lc.launch_pending, 1);
    EXPECT_EQ(g_lc.session_id, 44);
    EXPECT_STREQ(g_lc.session_bind, "127.0.0.1:7000");
    EXPECT_STREQ(g_lc.session_peer, "127.0.0.1:7001");
    EXPECT_EQ(g_lc.sig_accept, 1);
    EXPECT_EQ(g_lc.sig_count, 0);
    // Only the pending mark goes once the launcher has picked up the match.
    psx_lobby_clear_launch_pending();
    EXPECT_EQ(g_lc.launch_pending, 0);
    EXPECT_EQ(g_lc.sig_accept, 1) << "the launched game keeps the signal ring open";
}

TEST_F(LobbyMessages, a_launch_without_slots_keeps_the_members)
{
    two_members("p1");
    dispatch(R"({"op":"launch","host_endpoint":"127.0.0.1:7000","guest_endpoint":"127.0.0.1:7001"})");
    // Without a pending launch the checks below would prove nothing, so the test stops here if it
    // was refused.
    ASSERT_EQ(g_lc.launch_pending, 1);
    EXPECT_EQ(g_lc.member_count, 2);
    EXPECT_STREQ(g_lc.slots[1].player_id, "p2");
    // The game's latency reports and ICE signals still find their member.
    dispatch(R"({"op":"signal","type":102,"flag":0,"text":"45","from_player_id":"p2"})");
    // Type 102 carries a latency as text. It is stored under the slot of its sender, which only
    // works while p2 is still among the members.
    EXPECT_EQ(g_lc.slot_rtt_ms[1], 45);
    dispatch(R"({"op":"signal","type":3,"flag":0,"text":"a=candidate:1","from_player_id":"p2"})");
    // The accepted launch opened the ring, so a signal from a known member goes in without any
    // further step.
    EXPECT_EQ(g_lc.sig_count, 1);
    // A launch that lists its slots still replaces them.
    dispatch(R"({"op":"launch","host_endpoint":"127.0.0.1:7000","guest_endpoint":"127.0.0.1:7001","slots":[{"slot":0,"player_id":"p1"}]})");
    EXPECT_EQ(g_lc.member_count, 1);
}

// The host's start and the guest's leave may cross on the way: a launch that
// comes once the player left (or that no room of its own asked for) starts
// no match. The launcher would otherwise hand the game a match the player
// walked out of, or one from the online lobby while it sits in a LAN lobby.
TEST_F(LobbyMessages, a_launch_for_a_room_the_player_left_or_never_entered_starts_nothing)
{
    // The message is complete and lists p1 as a member, so its contents give no reason to refuse
    // it; only the client's own room state can.
    const std::string launch = R"({"op":"launch","host_endpoint":"127.0.0.1:7000","guest_endpoint":"127.0.0.1:7001",)"
                               R"("transport":"udp","match_caps":{"input_delay":3},)"
                               R"("slots":[{"slot":0,"player_id":"p2"},{"slot":1,"player_id":"p1"}]})";
    for (const bool entered : {true, false}) {
        SCOPED_TRACE(entered ? "left" : "never entered");
        fresh();
        strcpy(g_lc.player_id, "p1");
        if (entered) {
            dispatch(R"({"op":"joined","lobby_id":"L1","host_endpoint":"127.0.0.1:7000","guest_endpoint":"127.0.0.1:7001",)"
                     R"("player_count":2,"max_slots":2,"host_player_id":"p2","local_slot":1,)"
                     R"("slots":[{"slot":0,"player_id":"p2"},{"slot":1,"player_id":"p1"}]})");
            ASSERT_EQ(g_lc.in_lobby, 1);
            // No "left" message from the server follows, so the launch arrives in the gap between
            // the request to leave and its answer. The local call alone has to be enough to turn
            // it away.
            ASSERT_EQ(psx_lobby_leave(), 0);
        }
        dispatch(launch);
        EXPECT_EQ(g_lc.launch_pending, 0);
        EXPECT_EQ(g_lc.launched, 0);
        // The launch is dropped before any part of it is applied: its caps are not taken over and
        // the signal ring stays closed.
        EXPECT_EQ(g_lc.caps.valid, 0);
        EXPECT_EQ(g_lc.sig_accept, 0);
    }
    // In the room, the same launch is taken.
    fresh();
    two_members("p2");
    dispatch(launch);
    EXPECT_EQ(g_lc.launch_pending, 1);
    EXPECT_EQ(g_lc.caps.input_delay, 3);
}

TEST_F(LobbyMessages, latency_reports_keep_the_largest_value_from_members_only)
{
    two_members();
    // The rows build on each other, as nothing is reset between them. 80 is below the stored 120,
    // 60001 and -5 are out of range, and p3 and the empty sender are no members, so 120 stays
    // until "200ms" is read as 200. The closing 300 has no sender and changes nothing.
    const struct {
        const char* from;
        const char* text;
        int slot1;
    } table[] = {
        {"p2", "120", 120}, {"p2", "80", 120}, {"p2", "60001", 120}, {"p3", "500", 120},
        {"p2", "-5", 120},  {"p2", "200ms", 200}, {"", "300", 200},
    };
    for (const auto& row : table) {
        dispatch(std::string(R"({"op":"signal","type":102,"flag":0,"text":")") + row.text + R"(","from_player_id":")" +
                 row.from + "\"}");
        EXPECT_EQ(g_lc.slot_rtt_ms[1], row.slot1) << row.from << " " << row.text;
    }
    // The local player's own slot gets no value from another member's report, and latency reports
    // do not take up places in the ring.
    EXPECT_EQ(g_lc.slot_rtt_ms[0], -1);
    EXPECT_EQ(g_lc.sig_count, 0);
}

TEST_F(LobbyMessages, the_ring_drops_the_oldest_signal_and_takes_none_while_closed)
{
    two_members();
    // Numbers the texts, so that what is left in the ring shows which signals were dropped.
    auto signal = [](int type, int n) {
        dispatch(R"({"op":"signal","type":)" + std::to_string(type) + R"(,"flag":1,"text":"c)" + std::to_string(n) +
                 R"(","from_player_id":"p2"})");
    };
    signal(3, 0);
    EXPECT_EQ(g_lc.sig_count, 0) << "nothing is taken before the ring opens";
    g_lc.sig_accept = 1;
    // One more than the 32 places: c33 pushes out c1, and the head moves on to c2.
    for (int n = 1; n <= 33; ++n) signal(3, n);
    // Types 100 and 101 come from the same member while the ring is open and are still not stored;
    // had they been, c2 would no longer be the oldest.
    signal(100, 99);
    signal(101, 99);
    ASSERT_EQ(g_lc.sig_count, 32);
    EXPECT_STREQ(g_lc.signals[g_lc.sig_head].text, "c2");
    EXPECT_EQ(g_lc.signals[g_lc.sig_head].type, 3);
    EXPECT_EQ(g_lc.signals[g_lc.sig_head].flag, 1);
    // The tail is the next place to write, so the newest signal lies just before it. Adding 31
    // steps back by one without going below 0: a tail of 1 gives index 0.
    EXPECT_STREQ(g_lc.signals[(g_lc.sig_tail + 31) % 32].text, "c33");
}

// The host's description often arrives in the same read as the room message
// that makes the probe wanted, before the pump has opened the probe.
TEST_F(LobbyMessages, a_signal_that_comes_before_the_probe_opens_is_kept_for_it)
{
    // Usable credentials are one of the two conditions for a probe, a room is the other. Here the
    // room is missing at first; in the second half the credentials are.
    g_lc.turn_ok = 1;
    strcpy(g_lc.player_id, "p2");
    const std::string offer = R"({"op":"signal","type":1,"flag":0,"text":"v=0","from_player_id":"p1"})";
    dispatch(offer);
    EXPECT_EQ(g_lc.sig_count, 0) << "outside a room nothing is kept";
    dispatch(R"({"op":"joined","lobby_id":"L1","host_endpoint":"127.0.0.1:7000","host_player_id":"p1",)"
             R"("slots":[{"slot":0,"player_id":"p1"},{"slot":1,"player_id":"p2"}]})");
    // Joining does not open the ring by itself. The first fitting signal opens it, and that same
    // signal is kept as its first entry.
    ASSERT_EQ(g_lc.sig_accept, 0);
    dispatch(offer);
    EXPECT_EQ(g_lc.sig_accept, 1);
    ASSERT_EQ(g_lc.sig_count, 1);
    EXPECT_STREQ(g_lc.signals[g_lc.sig_head].text, "v=0");
    // Without credentials no probe can open yet: nothing is kept.
    fresh();
    strcpy(g_lc.player_id, "p2");
    dispatch(R"({"op":"joined","lobby_id":"L1","host_player_id":"p1","slots":[{"slot":0,"player_id":"p1"},{"slot":1,"player_id":"p2"}]})");
    dispatch(offer);
    EXPECT_EQ(g_lc.sig_count, 0);
}

// Three members: only the peer the ICE probe or the launched game talks to
// may hand the client ICE signals.
TEST_F(LobbyMessages, ice_signals_are_taken_only_from_the_peer_they_are_meant_for)
{
    // Seats three members with a chosen local player and host. It opens the ring by hand and
    // empties it after the update, so each case starts from zero and the sender alone decides what
    // is taken.
    auto members = [](const char* local, const char* host) {
        strcpy(g_lc.player_id, local);
        dispatch(std::string(R"({"op":"lobby_update","host_player_id":")") + host +
                 R"(","slots":[{"slot":0,"player_id":"p1"},{"slot":1,"player_id":"p2"},{"slot":2,"player_id":"p3"}]})");
        g_lc.sig_accept = 1;
        g_lc.sig_head = g_lc.sig_tail = g_lc.sig_count = 0;
    };
    // Sends one signal per sender and returns the ids of those that made the count grow, in order.
    // The cases stay far below 32 signals; in a full ring the count would no longer show a new
    // entry. A null sender leaves the key out altogether.
    auto taken_from = [](std::vector<const char*> senders) {
        std::string taken;
        for (const char* from : senders) {
            const int before = g_lc.sig_count;
            dispatch(std::string(R"({"op":"signal","type":3,"flag":0,"text":"a=candidate:9 1 UDP 1 203.0.113.9 9 typ host")") +
                     (from ? std::string(R"(,"from_player_id":")") + from + "\"" : "") + "}");
            if (g_lc.sig_count > before) taken += from ? from : "(none)";
        }
        return taken;
    };
    // Before a launch the probe's peer is the first other member.
    members("p1", "p1");
    // From p1's seat the first other member is p2. The other member p3, the client's own id, a
    // signal without a sender and an unknown id are all turned away.
    EXPECT_EQ(taken_from({"p2", "p3", "p1", nullptr, "p9"}), "p2");
    members("p3", "p1");
    EXPECT_EQ(taken_from({"p1", "p2", "p3"}), "p1");
    // A probe open for a peer takes that peer's signals.
    members("p1", "p1");
    // A zeroed probe is enough to count as open. The peer it was opened for then decides, so p3 is
    // heard although p2 is the first other member.
    g_ice_rtt = static_cast<ONetIceRttProbe*>(calloc(1, sizeof(ONetIceRttProbe)));
    strcpy(g_ice_rtt_peer_id, "p3");
    EXPECT_EQ(taken_from({"p2", "p3"}), "p3");
    // Closed before the next case, so that the launched game decides there and not an open probe.
    lobby_ice_rtt_close();
    // A launched guest's game talks to the host.
    members("p3", "p2");
    // The host is p2 here and the first other member is p1, which keeps the rule for a launched
    // guest apart from the one used before a launch.
    g_lc.launched = 1;
    EXPECT_EQ(taken_from({"p1", "p2"}), "p2");
}

TEST_F(LobbyMessages, errors_end_a_pending_join_or_only_set_the_code_inside_a_lobby)
{
    // Outside a lobby any code, even an unknown one, ends the pending join by clearing room_valid.
    // Inside one, codes that refuse a join do the same, while not_host concerns an action in the
    // room and leaves it valid. Neither case changes in_lobby.
    const struct {
        int in_lobby;
        const char* code;
        int room_valid;
    } table[] = {
        {0, "full", 0},          {0, "whatever", 0},     {1, "not_host", 1},        {1, "bad_password", 0},
        {1, "gone", 0},          {1, "already_in_lobby", 0}, {1, "lobby_limit", 0}, {1, "version_mismatch", 0},
        {1, "game_mismatch", 0}, {1, "disc_mismatch", 0},
    };
    for (const auto& row : table) {
        // Both flags are set for each row, since the row before may have cleared room_valid.
        g_lc.in_lobby = row.in_lobby;
        g_lc.room_valid = 1;
        dispatch(std::string(R"({"op":"error","code":")") + row.code + "\"}");
        EXPECT_STREQ(g_lc.last_error, row.code);
        EXPECT_EQ(g_lc.room_valid, row.room_valid) << row.code;
        EXPECT_EQ(g_lc.in_lobby, row.in_lobby);
    }
}

TEST_F(LobbyMessages, the_end_of_a_room_clears_it)
{
    for (const char* op : {"lobby_closed", "left", "kicked"}) {
        SCOPED_TRACE(op);
        fresh();
        two_members();
        // Launches first, so that the end of the room also has a pending match, an open session
        // and a started game to take back.
        dispatch(R"({"op":"launch","host_endpoint":"127.0.0.1:7000","guest_endpoint":"127.0.0.1:7001"})");
        ASSERT_EQ(g_lc.launch_pending, 1);
        g_lc.slot_rtt_ms[1] = 30;
        // Set by hand to a state in the middle of advertising; a room that is gone must not be
        // advertised any further.
        g_host_adv_state = 2;
        dispatch(std::string(R"({"op":")") + op + "\"}");
        EXPECT_EQ(g_lc.in_lobby, 0);
        EXPECT_EQ(g_lc.is_host, 0);
        EXPECT_EQ(g_lc.room_valid, 0);
        EXPECT_STREQ(g_lc.lobby_id, "");
        EXPECT_STREQ(g_lc.session_peer, "");
        EXPECT_STREQ(g_lc.host_player_id, "");
        EXPECT_EQ(g_lc.member_count, 0);
        EXPECT_EQ(g_lc.launch_pending, 0);
        EXPECT_EQ(g_lc.launched, 0);
        EXPECT_EQ(g_lc.caps.valid, 0);
        // The caps go back to their defaults and not to zeros: they are marked invalid, but the
        // aspect ratio is 4:3 again.
        EXPECT_EQ(g_lc.caps.aspect_num, 4);
        EXPECT_EQ(g_lc.slot_rtt_ms[1], -1);
        EXPECT_EQ(g_host_adv_state, 0);
        // The player id was given by the connection's welcome and not by the room, so it stays for
        // the next lobby.
        EXPECT_STREQ(g_lc.player_id, "p1");
    }
}

} // namespace
