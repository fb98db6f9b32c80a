// The launcher's netplay table as the launcher uses it, slot by slot through
// the table, inside a network namespace of the test's own: the slots it
// fills, the answers of an idle instance, the lobby URL and player name kept
// in settings.toml, the online create's port walk and join bind against the
// Python lobby server, the online launch record and the settled BIOS, the
// match values each side shows, the external address from a loopback echo
// service, local addresses, and what the host reads after Play.
#include "tests/net/lan_fixtures.h"

#include "config/user_settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using namespace lan_test;

// Runs during static initialisation, because GoogleTest wants its environments registered before
// RUN_ALL_TESTS. GoogleTest owns the object from then on, so nothing here deletes it; the variable
// is there only to make the call happen.
const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Reads in binary mode so that a comparison with expected text is byte for byte. A file that
// cannot be opened reads as an empty string.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Queued lobby texts containing `part`.
int queued(const std::string& part)
{
    int n = 0;
    // Looks straight into the client's outgoing queue, without sending anything. It counts texts,
    // not occurrences: a text that contains the part twice adds one. Tests that count per case set
    // out_count back to 0 between cases.
    for (int i = 0; i < g_lc.out_count; ++i)
        if (std::string(g_lc.out_queue[i]).find(part) != std::string::npos) ++n;
    return n;
}

// The launcher and the lobby client keep their state in globals (g_lc and the g_lnch_ variables),
// which the tests write directly to set up a situation. That state and the environment variables
// outlive a test, so both are cleared before and after each one.
class NetplayTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        reset_all();
        folder_ = std::make_unique<WorkingFolder>("table");
        // A URL or echo address set in the shell that runs the tests would otherwise change what
        // the table answers.
        unsetenv("PSX_NET_LOBBY_URL");
        unsetenv(kLanIpEchoEnv);
    }
    void TearDown() override
    {
        reset_all(); // closes the client's end of a pretended connection
        if (fake_server_ >= 0) close(fake_server_);
        unsetenv("PSX_NET_LOBBY_URL");
        unsetenv(kLanIpEchoEnv);
        unsetenv("ONET_STUN_HOST");
        folder_.reset();
    }
    // The lobby client as if its connection were up and the server had not
    // answered yet: texts are queued.
    void pretend_connected()
    {
        // The two ends have different owners: pair[0] goes to the client, pair[1] stays with the
        // fixture, which closes it in TearDown. Both are non-blocking, so a read with nothing to
        // take returns at once instead of hanging the test's only thread. Only connected is raised
        // here; ws_open is not touched.
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
        fake_server_ = pair[1];
        g_lc.sock = pair[0];
        g_lc.connected = 1;
    }
    // Points the launcher at a settings file in the working folder. With an empty text the file is
    // not created, so a test can tell whether the launcher itself wrote one.
    void use_settings_file(const std::string& text)
    {
        settings_ = folder_->path() / "settings.toml";
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the launcher can open the file.
        if (!text.empty()) std::ofstream(settings_, std::ios::binary) << text;
        lobby_copy(g_lnch_settings_path, sizeof g_lnch_settings_path, settings_.c_str());
    }

    std::unique_ptr<WorkingFolder> folder_;
    fs::path settings_;
    // -1 means that no connection was pretended, and TearDown then has nothing to close.
    int fake_server_ = -1;
};

TEST_F(NetplayTable, slots_1_to_45_are_set_and_46_to_66_are_null)
{
    // One context word and 66 function slots make 67 words. The assertion below stops the build
    // when the struct grows or shrinks, so the slot numbers in this test cannot shift unnoticed.
    void* slots[67];
    static_assert(sizeof slots == sizeof(OrbelLauncherCNetplayCallbacks));
    // Copying the bytes allows the function pointers to be looked at as plain words by index,
    // without reading the struct through a pointer of another type.
    memcpy(slots, &table(), sizeof slots);
    EXPECT_EQ(slots[0], nullptr) << "the context word";
    for (int i = 1; i <= 45; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
    for (int i = 46; i <= 66; ++i) EXPECT_EQ(slots[i], nullptr) << "slot " << i;
}

TEST_F(NetplayTable, an_idle_instance_answers_every_slot)
{
    const auto& t = table();
    // Both addresses name a loopback port without a listener, so a connection attempt fails
    // instead of reaching a real service.
    setenv("PSX_NET_LOBBY_URL", "ws://127.0.0.1:9/lobby", 1);
    setenv(kLanIpEchoEnv, "127.0.0.1:9", 1);
    EXPECT_STREQ(t.default_url(nullptr), "ws://127.0.0.1:9/lobby");
    EXPECT_EQ(t.connected(nullptr), 0);
    // A null name is accepted, and the name then shown is the default one.
    t.set_player_name(nullptr, nullptr);
    EXPECT_STREQ(t.player_name(nullptr), "Player");
    t.pump(nullptr);
    t.request_list(nullptr);
    EXPECT_EQ(queued("\"op\":\"list\""), 1) << "the list request waits for the connection";
    EXPECT_EQ(t.list_count(nullptr), 0);
    OrbelLauncherCNetplayLobby lobby{};
    EXPECT_FALSE(t.list_get(nullptr, 0, &lobby));
    EXPECT_FALSE(t.list_get(nullptr, -1, &lobby));
    char text[64];
    EXPECT_FALSE(t.external_ip(nullptr, text, sizeof text)) << "nothing listens on the echo port";
    EXPECT_FALSE(t.external_ip(nullptr, nullptr, 0));
    EXPECT_FALSE(t.in_lobby(nullptr));
    EXPECT_FALSE(t.is_host(nullptr));
    EXPECT_EQ(t.member_count(nullptr), 0);
    OrbelLauncherCNetplayMember member{};
    EXPECT_FALSE(t.member_get(nullptr, 0, &member));
    EXPECT_EQ(t.move_member(nullptr, 1, 2), -1);
    EXPECT_EQ(t.local_ready(nullptr), 0);
    EXPECT_FALSE(t.all_ready(nullptr));
    // Being ready is possible outside a lobby too: the BIOS offer is filled in the client's state,
    // though there is no lobby to tell.
    t.set_ready(nullptr, 1);
    EXPECT_EQ(g_lc.bios_offer.present, 1) << "a ready member offers its BIOS";
    EXPECT_EQ(t.request_start(nullptr, nullptr), -1);
    EXPECT_FALSE(t.launch_pending(nullptr));
    t.clear_launch_pending(nullptr);
    OrbelLauncherCNetplayLaunch launch{};
    EXPECT_FALSE(t.fill_launch(nullptr, &launch));
    EXPECT_FALSE(t.fill_launch(nullptr, nullptr));
    EXPECT_EQ(t.kick_member(nullptr, 1), -1);
    EXPECT_EQ(t.last_error(nullptr), nullptr);
    // The error is planted in the client's buffer to show both answers of the slot: null while the
    // buffer is empty, the text otherwise. The launcher can therefore test the pointer alone.
    lobby_copy(g_lc.last_error, sizeof g_lc.last_error, "full");
    EXPECT_STREQ(t.last_error(nullptr), "full");
    t.clear_last_error(nullptr);
    EXPECT_EQ(t.last_error(nullptr), nullptr);
    // The defaults: delay 2, prediction 4, rollback on, the two relay choices off, multitap analog
    // on.
    EXPECT_EQ(shown_match_values(), (MatchValues{2, 4, 1, 0, 0, 1}));
    EXPECT_EQ(t.lobby_max_slots(nullptr), 0);
    // Values out of range are brought to the nearest limit, not refused: a delay of 25 shows as 20
    // and a prediction of 1 as 2. A flag is reduced to 0 or 1, so the relay's 5 shows as 1.
    t.input_delay_set(nullptr, 25);
    t.input_prediction_set(nullptr, 1);
    t.rollback_set(nullptr, 0);
    t.force_input_relay_set(nullptr, 5);
    t.force_turn_set(nullptr, 1);
    t.multitap_analog_set(nullptr, 0);
    EXPECT_EQ(shown_match_values(), (MatchValues{20, 2, 0, 1, 1, 0}));
    EXPECT_EQ(queued("set_match_caps"), 0) << "only an online host sends its match values";

    // connect only begins the attempt, and connecting is true right after it. The failure is
    // noticed while the table is pumped, hence the wait before connected is checked.
    t.connect(nullptr);
    EXPECT_TRUE(t.connecting(nullptr));
    EXPECT_TRUE(pump_until([&] { return !t.connecting(nullptr); }));
    EXPECT_EQ(t.connected(nullptr), 0) << "nothing listens on the lobby port";
    t.leave(nullptr);
    EXPECT_FALSE(t.in_lobby(nullptr));
}

TEST_F(NetplayTable, the_lobby_url_is_the_stored_one_then_the_environment_then_the_built_in)
{
    // The first text that is not empty wins. An environment variable set to an empty string counts
    // as unset, which the last two cases show by expecting the same URL.
    struct Case {
        const char* stored;
        const char* env; // null: unset
        std::string expected;
    } cases[] = {
        {"ws://stored:1", "ws://env:2", "ws://stored:1"},
        {"", "ws://env:2", "ws://env:2"},
        {"", "", psx_lobby_default_url()},
        {"", nullptr, psx_lobby_default_url()},
    };
    for (const Case& c : cases) {
        // The stored URL is written to the global directly. Going through set_lobby_url would not
        // leave it empty, since that slot replaces an empty URL with the one in effect.
        lobby_copy(g_lnch_lobby_url, sizeof g_lnch_lobby_url, c.stored);
        if (c.env)
            setenv("PSX_NET_LOBBY_URL", c.env, 1);
        else
            unsetenv("PSX_NET_LOBBY_URL");
        EXPECT_EQ(table().default_url(nullptr), c.expected) << c.stored << " " << (c.env ? c.env : "(unset)");
    }
    // The built-in URL is checked by its scheme and port alone, so its host can change without
    // touching this test.
    EXPECT_EQ(std::string(psx_lobby_default_url()).rfind("ws://", 0), 0u);
    EXPECT_EQ(std::string(psx_lobby_default_url()).substr(std::string(psx_lobby_default_url()).size() - 5), ":8765");
}

TEST_F(NetplayTable, the_player_name_and_lobby_url_are_kept_in_settings_toml)
{
    use_settings_file("");
    table().set_player_name(nullptr, "");
    EXPECT_STREQ(table().player_name(nullptr), "Player");
    EXPECT_FALSE(fs::exists(settings_)) << "an empty name writes nothing";

    table().set_player_name(nullptr, "Ann");
    EXPECT_STREQ(table().player_name(nullptr), "Ann");
    // Loading the file afresh shows that the name reached the disk and not just the launcher's
    // memory.
    CorvalithV4::UserSettings u = CorvalithV4::load_user_settings(settings_);
    EXPECT_TRUE(u.has_player_name);
    EXPECT_EQ(u.player_name, "Ann");
    EXPECT_NE(read_text(settings_).find("[netplay]"), std::string::npos);

    table().set_lobby_url(nullptr, "ws://lobby.example:8765");
    EXPECT_STREQ(g_lnch_lobby_url, "ws://lobby.example:8765");
    EXPECT_STREQ(table().default_url(nullptr), "ws://lobby.example:8765");
    // Storing the URL must rewrite the file without losing the name saved before it, so both are
    // read back.
    u = CorvalithV4::load_user_settings(settings_);
    EXPECT_EQ(u.lobby_url, "ws://lobby.example:8765");
    EXPECT_EQ(u.player_name, "Ann");

    // With an empty URL the environment's value is not merely used: it becomes the stored URL, in
    // memory and in the file. It then takes precedence over later changes to the variable.
    setenv("PSX_NET_LOBBY_URL", "ws://env.example:1", 1);
    table().set_lobby_url(nullptr, "");
    EXPECT_STREQ(g_lnch_lobby_url, "ws://env.example:1") << "an empty URL takes the one in effect without it";
    EXPECT_EQ(CorvalithV4::load_user_settings(settings_).lobby_url, "ws://env.example:1");

    // The section header lacks its closing bracket, so the file does not parse. The new name still
    // takes effect for this run, but the file must stay identical to the byte, because rewriting
    // it would lose what the user had in it.
    const std::string broken = "[netplay\nplayer_name = \"Ann\"\n";
    std::ofstream(settings_, std::ios::binary | std::ios::trunc) << broken;
    table().set_player_name(nullptr, "Bo");
    table().set_lobby_url(nullptr, "ws://other:1");
    EXPECT_STREQ(table().player_name(nullptr), "Bo");
    EXPECT_EQ(read_text(settings_), broken) << "a file with a syntax error is the user's to mend";
}

// The launcher's Network Settings store a new lobby URL, then ask for the
// server, connecting only when no connection is up: a connection to the
// server of the old URL ends, so that the list comes from the new one.
TEST_F(NetplayTable, a_new_lobby_url_ends_the_connection_to_the_old_server)
{
    // Each server listens on a port of its own, so the port the client holds at the end tells
    // which of them it went to.
    lobby_test::LobbyServer first;
    lobby_test::LobbyServer second;
    // Connects only when the client is neither connected nor connecting. The second server can
    // therefore be reached only if set_lobby_url has already dropped the first connection.
    auto ask = [] {
        if (!table().connected(nullptr) && !table().connecting(nullptr)) table().connect(nullptr);
        table().request_list(nullptr);
    };
    table().set_lobby_url(nullptr, first.url().c_str());
    ask();
    // Waits for both flags, since connected alone can be up before the WebSocket is open.
    ASSERT_TRUE(pump_until([] { return table().connected(nullptr) && g_lc.ws_open; }));
    EXPECT_EQ(first.wait_kind("connect").kind, "connect");

    // Storing an unchanged URL must not count as a change, or saving the settings again would cut
    // a working connection.
    table().set_lobby_url(nullptr, first.url().c_str());
    EXPECT_TRUE(table().connected(nullptr)) << "the same URL keeps the connection";

    table().set_lobby_url(nullptr, second.url().c_str());
    ask();
    ASSERT_TRUE(pump_until([] { return table().connected(nullptr) && g_lc.ws_open; }));
    EXPECT_EQ(second.wait_kind("connect").kind, "connect");
    EXPECT_EQ(first.wait_kind("closed").kind, "closed");
    EXPECT_EQ(g_lc.url_port, second.port());
}

TEST_F(NetplayTable, an_online_create_walks_to_the_next_free_port)
{
    setenv("ONET_STUN_HOST", "127.0.0.1", 1);
    lobby_test::LobbyServer server;
    setenv("PSX_NET_LOBBY_URL", server.url().c_str(), 1);
    lobby_copy(g_lnch_netplay_game_name, sizeof g_lnch_netplay_game_name, "Quest");
    // Upper case on purpose: the client must hold, and later send, the digits in lower case.
    const std::string fp(64, 'A');
    lobby_copy(g_session_disc_fp, sizeof g_session_disc_fp, fp.c_str());
    // One more than a lobby can hold. The limit computed at connect is 8, not 9.
    g_lnch_game_players = 9;
    table().set_player_name(nullptr, "Hana");
    table().connect(nullptr);
    // The game name, fingerprint and slot limit reach the client as part of connect, so they have
    // to be set before it is called.
    EXPECT_STREQ(g_lc.game_name, "Quest");
    EXPECT_EQ(std::string(g_lc.disc_fp), std::string(64, 'a'));
    EXPECT_EQ(g_lobby_max_slots, 8);
    ASSERT_TRUE(pump_until([] { return table().connected(nullptr) && g_lc.ws_open; }));

    // Holds port 7777 on all addresses, so that the walk has to step to 7778.
    RawSocket squatter("0.0.0.0", 7777);
    OrbelLauncherCSettings settings{};
    settings.aspect = 1;
    settings.multitap_analog = 1;
    // The buffer is both input and output: create writes back the endpoint it settled on, and the
    // launcher has to show that one.
    char endpoint[96] = "127.0.0.1:7777";
    EXPECT_EQ(table().create(nullptr, "Room", endpoint, "", &settings, 0, 2), 0);
    EXPECT_STREQ(endpoint, "127.0.0.1:7778");
    // The callback pumps the table while the test waits. Client and test share a thread, so
    // without it the queued message would not go out.
    const lobby_test::Event create = server.wait_text(0, "\"op\":\"create\"", [] { table().pump(nullptr); });
    ASSERT_EQ(create.kind, "recv");
    EXPECT_NE(create.rest.find("\"host_bind\":\"127.0.0.1:7778\""), std::string::npos) << create.rest;
    EXPECT_NE(create.rest.find("\"max_slots\":2"), std::string::npos) << create.rest;
    EXPECT_NE(create.rest.find("\"aspect_num\":16,\"aspect_den\":9"), std::string::npos) << create.rest;
    EXPECT_NE(create.rest.find("\"disc_fp\":\"" + std::string(64, 'a') + "\""), std::string::npos);
    // A return of 0 from create means only that the request was accepted. Membership and the host
    // role follow from the server's answer, which has to be pumped in.
    ASSERT_TRUE(pump_until([] { return table().in_lobby(nullptr) && table().is_host(nullptr); }));
    EXPECT_EQ(table().member_count(nullptr), 1);
    // The limit shown is the 2 this room was created with, not the 8 computed at connect.
    EXPECT_EQ(table().lobby_max_slots(nullptr), 2);

    // The online host's start settles the session BIOS and says so.
    testing::internal::CaptureStdout();
    EXPECT_EQ(table().request_start(nullptr, &settings), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "corvalith: lobby settled session BIOS = openbios\n");
    EXPECT_STREQ(g_lnch_session_bios, "openbios");
    // The BIOS printed and stored on the host's side must be the one the server is told, so that
    // the guests start with the same.
    const lobby_test::Event start = server.wait_text(0, "\"op\":\"start\"", [] { table().pump(nullptr); });
    EXPECT_NE(start.rest.find("\"session_bios\":\"openbios\""), std::string::npos) << start.rest;
}

TEST_F(NetplayTable, an_online_create_refuses_with_minus_four_where_no_port_or_address_fits)
{
    struct Case {
        const char* endpoint;
        std::vector<int> taken;
        int rc;
        const char* after; // the buffer after the call
    } cases[] = {
        {":7777", {7777}, -1, "0.0.0.0:7778"},
        {"", {7777, 7778}, -1, "0.0.0.0:7779"},
        {"myhost", {7777}, -4, "myhost"},
        {"10.0.0.1:7777", {7777, 7778, 7779, 7780, 7781, 7782, 7783, 7784, 7785, 7786, 7787, 7788, 7789, 7790, 7791,
                           7792, 7793, 7794, 7795, 7796, 7797, 7798, 7799, 7800, 7801, 7802, 7803, 7804, 7805, 7806,
                           7807, 7808},
         -4, "10.0.0.1:7777"},
        {"10.0.0.1:65535", {65535}, -4, "10.0.0.1:65535"},
    };
    for (const Case& c : cases) {
        // Declared inside the loop so that the ports are free again before the next case takes its
        // own.
        std::vector<std::unique_ptr<RawSocket>> squatters;
        for (int port : c.taken) squatters.push_back(std::make_unique<RawSocket>("0.0.0.0", port));
        char endpoint[96];
        snprintf(endpoint, sizeof endpoint, "%s", c.endpoint);
        // Not connected: a create that finds its port is refused by the client (-1).
        EXPECT_EQ(table().create(nullptr, "", endpoint, nullptr, nullptr, 0, 2), c.rc) << c.endpoint;
        EXPECT_STREQ(endpoint, c.after) << c.endpoint;
    }
}

TEST_F(NetplayTable, an_online_join_binds_a_port_of_its_own)
{
    pretend_connected();
    // An empty bind, one without a port and one with port 0 all become port 7778, one above the
    // 7777 where an empty create starts. A port that is given, such as 9000, is kept.
    struct Case {
        const char* bind;
        const char* after;
    } cases[] = {{"0.0.0.0:0", "0.0.0.0:7778"}, {"", "0.0.0.0:7778"}, {"0.0.0.0", "0.0.0.0:7778"}, {"0.0.0.0:9000", "0.0.0.0:9000"}};
    for (const Case& c : cases) {
        char bind[64];
        snprintf(bind, sizeof bind, "%s", c.bind);
        EXPECT_EQ(table().join(nullptr, "L1", "pw", bind), 0) << c.bind;
        EXPECT_STREQ(bind, c.after);
        // The server must be told the same address that was written back to the caller's buffer,
        // or the peers would aim at the wrong port.
        EXPECT_EQ(queued(std::string("\"guest_bind\":\"") + c.after + "\""), 1) << c.bind;
        g_lc.out_count = 0;
    }
    // Password and bind may both be null. The default bind is then still sent, though there is no
    // buffer to write it to.
    EXPECT_EQ(table().join(nullptr, "L1", nullptr, nullptr), 0);
    EXPECT_EQ(queued("\"guest_bind\":\"0.0.0.0:7778\""), 1);
}

TEST_F(NetplayTable, only_a_disc_fingerprint_of_64_hexadecimal_digits_reaches_the_lobby)
{
    pretend_connected();
    // The refused fingerprints are one digit short, the right length with a letter outside a to f,
    // and empty. They are sent as an empty string, and the join itself still succeeds.
    struct Case {
        std::string fingerprint;
        std::string sent;
    } cases[] = {
        {std::string(32, 'A') + std::string(32, '9'), std::string(32, 'a') + std::string(32, '9')},
        {std::string(63, 'a'), ""},
        {std::string(63, 'a') + "g", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        // The old value shows that a refused fingerprint clears the client's field. If the field
        // were merely left alone, the lobby would be told of a disc that is no longer the one in
        // use.
        lobby_copy(g_lc.disc_fp, sizeof g_lc.disc_fp, "stale");
        lobby_copy(g_session_disc_fp, sizeof g_session_disc_fp, c.fingerprint.c_str());
        EXPECT_EQ(table().join(nullptr, "L1", "", nullptr), 0) << c.fingerprint;
        EXPECT_EQ(std::string(g_lc.disc_fp), c.sent) << c.fingerprint;
        // The closing quote and brace in the pattern pin down the whole value, so a longer one
        // cannot match.
        EXPECT_EQ(queued("\"disc_fp\":\"" + c.sent + "\"}"), 1) << c.fingerprint;
        g_lc.out_count = 0;
    }
}

TEST_F(NetplayTable, an_online_launch_fills_two_seats_and_infers_the_relay_for_one_address)
{
    // The state a started lobby would leave in the client is written by hand. Prediction 40 and
    // turn flag 7 are out of range on purpose: the launch record holds 16 and 1.
    g_lc.room_valid = 1;
    g_lc.caps.valid = 1;
    g_lc.caps.input_delay = 3;
    g_lc.caps.input_prediction = 40;
    g_lc.caps.rollback = 1;
    g_lc.caps.force_turn = 7;
    lobby_copy(g_lc.caps.session_bios, sizeof g_lc.caps.session_bios, "scph1001");
    g_lc.local_slot = 1;
    g_lc.session_id = 42;
    g_lc.member_count = 2;
    g_lc.slots[0].slot = 0;
    g_lc.slots[1].slot = 5;
    lobby_copy(g_lc.session_bind, sizeof g_lc.session_bind, "0.0.0.0:7778");
    lobby_copy(g_lc.session_peer, sizeof g_lc.session_peer, "203.0.113.7:7777");
    // Equal endpoints for host and guest make the launch use the input relay, although the caps do
    // not ask for it. The reason is logged to stderr, which the test captures.
    lobby_copy(g_lc.host_endpoint, sizeof g_lc.host_endpoint, "203.0.113.7:7777");
    lobby_copy(g_lc.guest_endpoint, sizeof g_lc.guest_endpoint, "203.0.113.7:7777");

    OrbelLauncherCNetplayLaunch l{};
    // A marker in the one field the table must leave alone.
    l.reserved = 99;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(table().fill_launch(nullptr, &l));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "corvalith: launch force_input_relay inferred (host_endpoint==guest_endpoint=203.0.113.7:7777)\n");
    EXPECT_EQ(fields_of(l), (LaunchFields{1, 1, -1, "0.0.0.0:7778", "203.0.113.7:7777", 42, 3, 16, 2, 2, 3, 1, 1, 1}));
    EXPECT_EQ(l.reserved, 99) << "the last field is not the table's";
    EXPECT_STREQ(g_lnch_session_bios, "scph1001");

    // Seat 4 would be bit 16 in the mask. Only bits 0 and 1 can be set, so seat 0 alone remains
    // and the mask is 1.
    g_lc.slots[1].slot = 4;
    g_lc.local_slot = 4;
    lobby_copy(g_lc.guest_endpoint, sizeof g_lc.guest_endpoint, "198.51.100.2:7777");
    testing::internal::CaptureStderr();
    // The record still holds the first launch, so the relay flag has to be written back to 0, not
    // just left unset.
    ASSERT_TRUE(table().fill_launch(nullptr, &l));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(l.force_input_relay, 0);
    EXPECT_EQ(l.occupied_mask, 1) << "only the low two seats count";
}

TEST_F(NetplayTable, a_guest_sees_the_online_hosts_match_values_and_a_lan_member_its_own)
{
    // Valid caps without the host role make this side a guest, which is shown the host's values in
    // place of its own.
    g_lc.caps.valid = 1;
    g_lc.caps.input_delay = 9;
    g_lc.caps.input_prediction = 7;
    g_lc.caps.rollback = 0;
    g_lc.caps.force_turn = 1;
    g_lc.caps.force_input_relay = 1;
    g_lc.caps.multitap_analog = 0;
    const auto& t = table();
    EXPECT_EQ(shown_match_values(), (MatchValues{9, 7, 0, 1, 1, 0}));
    t.input_delay_set(nullptr, 4);
    EXPECT_EQ(g_lnch_lobby_input_delay, 4) << "the choice is kept";
    EXPECT_EQ(t.input_delay_get(nullptr), 9) << "but the host's value shows";

    // The caps stay valid here. Joining over the LAN is enough for them to be ignored, and the 4
    // chosen above comes to light.
    g_lnch_joined_lan = true;
    EXPECT_EQ(t.input_delay_get(nullptr), 4) << "a LAN member shows its own values";
    t.force_turn_set(nullptr, 1);
    EXPECT_EQ(g_lnch_force_turn, 0) << "a LAN match has no relay to force";
    g_lnch_joined_lan = false;

    // With digital pads forced, asking for analog stores 0, although an idle launcher has it on.
    g_force_digital_pads = 1;
    t.multitap_analog_set(nullptr, 1);
    EXPECT_EQ(g_lnch_multitap_analog, 0);
    EXPECT_EQ(t.multitap_analog_get(nullptr), 0);
}

TEST_F(NetplayTable, an_online_host_sends_every_changed_match_value)
{
    pretend_connected();
    // Both flags are needed for sending: the idle instance, which is in no lobby, changed the same
    // values and queued nothing.
    g_lc.in_lobby = g_lc.is_host = 1;
    table().input_delay_set(nullptr, 6);
    ASSERT_EQ(queued("\"op\":\"set_match_caps\""), 1);
    // A change sends more than the value that changed: the same text also carries the aspect
    // ratio, 4:3 when no other was chosen.
    EXPECT_EQ(queued("\"input_delay\":6"), 1) << g_lc.out_queue[0];
    EXPECT_EQ(queued("\"aspect_num\":4,\"aspect_den\":3"), 1) << g_lc.out_queue[0];
    table().rollback_set(nullptr, 0);
    // The queue was not cleared, so 2 means one further text for the second change.
    EXPECT_EQ(queued("\"op\":\"set_match_caps\""), 2);
}

TEST_F(NetplayTable, an_online_member_is_announced_ready_with_its_bios_offer)
{
    pretend_connected();
    g_lc.in_lobby = 1;
    // No ready button is involved: pumping while in a lobby is what sends the announcement. The
    // counts below add up over three pumps.
    table().pump(nullptr);
    EXPECT_EQ(queued("\"op\":\"set_ready\",\"ready\":true,\"bios_offer\""), 1);
    // Stands in for the server's confirmation. Without the comparison to it, each pump would send
    // the announcement again.
    g_lc.local_ready = 1;
    table().pump(nullptr);
    EXPECT_EQ(queued("\"op\":\"set_ready\""), 1) << "the same offer, already ready";
    g_lc.local_ready = 0;
    table().pump(nullptr);
    EXPECT_EQ(queued("\"op\":\"set_ready\""), 2) << "marked ready again when the lobby says not";
}

TEST_F(NetplayTable, online_members_read_as_rows)
{
    // The rows do not store who is host or who is local. Both follow from comparing a row's player
    // id with these two: p1 is the host, p2 this side.
    lobby_copy(g_lc.player_id, sizeof g_lc.player_id, "p2");
    lobby_copy(g_lc.host_player_id, sizeof g_lc.host_player_id, "p1");
    g_lc.in_lobby = 1;
    g_lc.member_count = 2;
    g_lc.slots[0] = LobbySlot{0, "p1", "Hana", 1, {1, 1, 1, 1}};
    g_lc.slots[1] = LobbySlot{1, "p2", "Gil", 0, {0, 0, 0, 0}};
    // Only seat 0 has a measured round trip. The row of seat 1 reads -1, which keeps "not
    // measured" apart from a latency of 0.
    g_lc.slot_rtt_ms[0] = 12;
    ASSERT_EQ(table().member_count(nullptr), 2);
    OrbelLauncherCNetplayMember host{}, me{};
    ASSERT_TRUE(table().member_get(nullptr, 0, &host));
    ASSERT_TRUE(table().member_get(nullptr, 1, &me));
    EXPECT_EQ(host.seat, 0);
    EXPECT_STREQ(host.name, "Hana");
    EXPECT_TRUE(host.is_host && !host.is_local && host.ready && host.bios_known && host.has_scph1001);
    EXPECT_EQ(host.latency_ms, 12);
    EXPECT_TRUE(me.is_local && !me.is_host && !me.bios_known);
    EXPECT_EQ(me.latency_ms, -1);
    EXPECT_FALSE(table().member_get(nullptr, 2, &me));
    // The lobby can be joined before its member list has arrived. The count then is 1, not 0.
    g_lc.member_count = 0;
    EXPECT_EQ(table().member_count(nullptr), 1) << "in a lobby, at least oneself";
}

TEST_F(NetplayTable, the_external_address_comes_from_the_echo_service)
{
    // An address is looked for in the body only, and a bare body without headers will do. Text
    // around it is skipped, as in the third case. Five groups, or a group above 255, are refused
    // as a whole: 203.0.113.7.9 must not be cut down to 203.0.113.7.
    struct Case {
        std::string answer;
        const char* address; // null: no address
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n203.0.113.7\n", "203.0.113.7"},
        {"198.51.100.2", "198.51.100.2"},
        {"HTTP/1.1 200 OK\r\nX: 1\r\n\r\nip=<b>192.0.2.1</b>", "192.0.2.1"},
        {"HTTP/1.1 200 OK\r\n\r\nnone", nullptr},
        // What is not an address is no answer: an error page, or headers cut
        // before their end (whose first digits are the HTTP version).
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n\r\n503 Service Unavailable", nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/pl", nullptr},
        {"HTTP/1.1 200 OK\r\n\r\n203.0.113.7.9", nullptr},
        {"HTTP/1.1 200 OK\r\n\r\n203.0.113.256", nullptr},
    };
    for (const Case& c : cases) {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the kernel pick a free one, which is read back below for the echo address.
        const sockaddr_in any = address("127.0.0.1", 0);
        ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
        // Listening starts before the thread does, so the client's connection is accepted by the
        // kernel even if the thread has not reached accept yet.
        ASSERT_EQ(listen(listener, 1), 0);
        setenv(kLanIpEchoEnv, ("127.0.0.1:" + std::to_string(local_port(listener))).c_str(), 1);
        std::string request;
        // The answer has to come from another thread, because external_ip waits for it on this
        // one.
        std::thread echo([&] {
            const int fd = accept(listener, nullptr, nullptr);
            char buf[1024];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) request.assign(buf, size_t(n));
            send(fd, c.answer.data(), c.answer.size(), 0);
            // The answers give no length, so closing the connection is what marks their end.
            close(fd);
        });
        char text[64] = "";
        const int found = table().external_ip(nullptr, text, sizeof text);
        // The join comes before the request is read, since the thread writes that string, and
        // before the listener is closed, since the thread accepts on it.
        echo.join();
        close(listener);
        EXPECT_EQ(request, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: corvalith-netplay/1.0\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(found, c.address != nullptr) << c.answer;
        if (c.address) {
            EXPECT_STREQ(text, c.address);
        }
    }
}

TEST_F(NetplayTable, local_addresses_leave_out_loopback)
{
    char first[64] = "";
    ASSERT_TRUE(table().local_ip(nullptr, first, sizeof first));
    EXPECT_STREQ(first, "10.88.0.1") << "the default route's address first";
    std::vector<std::string> listed;
    OrbelLauncherCNetplayLocalAddress row{};
    for (int i = 0; table().local_address_get(nullptr, i, &row); ++i) listed.emplace_back(row.address);
    EXPECT_EQ(listed, (std::vector<std::string>{"10.88.0.1", "10.88.0.2"}));
    EXPECT_STREQ(row.address, "") << "the row past the last one is cleared";
    EXPECT_FALSE(table().local_address_get(nullptr, -1, &row));
    EXPECT_FALSE(table().local_address_get(nullptr, 0, nullptr));
    // A buffer of size 0 has no room even for the terminator, so the call is refused.
    EXPECT_FALSE(table().local_ip(nullptr, first, 0));
}

TEST_F(NetplayTable, the_host_reads_the_online_lobbys_launch_but_never_a_lan_one)
{
    // Calling with nothing launched must report false, so a program started without a lobby can
    // ask as well.
    LobbyLaunchParams p;
    EXPECT_FALSE(netplay_bridge_lobby_launch(&p)) << "no launch came";
    g_lc.launched = 1;
    g_lc.caps.valid = 1;
    g_lc.caps.aspect_num = 16;
    g_lc.caps.aspect_den = 9;
    g_lc.caps.multitap_analog = 1;
    lobby_copy(g_lc.caps.language, sizeof g_lc.caps.language, "fr");
    lobby_copy(g_lc.caps.session_bios, sizeof g_lc.caps.session_bios, "openbios");
    ASSERT_TRUE(netplay_bridge_lobby_launch(&p));
    EXPECT_TRUE(p.present && p.has_multitap_analog && p.multitap_analog);
    EXPECT_EQ(p.aspect_num, 16);
    EXPECT_EQ(p.aspect_den, 9);
    EXPECT_EQ(p.language, "fr");
    EXPECT_EQ(p.session_bios, "openbios");
    // Nothing else changes: the online launch is still in the client's state, and hosting on the
    // LAN alone hides it. The record still holds the values read before, so present must be
    // cleared, or a caller that looks only at the record would take the old launch.
    g_lnch_hosting_lan = true;
    EXPECT_FALSE(netplay_bridge_lobby_launch(&p));
    EXPECT_FALSE(p.present);
}

} // namespace
