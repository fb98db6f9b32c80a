// LAN beacon: which endpoints may be announced, the listener's table fed by
// unicast datagrams on 127.0.0.1 (accepted and ignored announcements, updates
// by lobby id, the 33rd lobby replacing the one heard longest ago), and the
// publisher's broadcasts, heard only inside a network namespace the test
// makes (ticks on an injected clock).
#include "net/reach/reach.h"
#include "tests/net/net_fixtures.h"
#include "tests/net/netns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using net_test::FakeClock;

TEST(LanBeacon, only_private_ipv4_endpoints_with_a_port_may_be_announced)
{
    struct Case {
        const char* text;
        int ok;
    } cases[] = {
        {"10.1.2.3:7777", 1},        {"172.31.0.1:1", 1},         {"172.16.0.1:7777", 1},
        {"192.168.0.10:65535", 1},   {"172.32.0.1:7777", 0},      {"172.15.0.1:7777", 0},
        {"203.0.113.9:7777", 0},     {"192.169.0.1:7777", 0},     {"192.168.0.10:0", 0},
        {"192.168.0.10:65536", 0},   {"192.168.0.10:7777x", 0},   {"192.168.0.10", 0},
        {":7777", 0},                {"10.1.2.3:", 0},            {"10.256.2.3:7777", 0},
        {"10.1.2:7777", 0},          {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(endpoint_looks_ok(c.text), c.ok) << c.text;
    EXPECT_EQ(endpoint_looks_ok(nullptr), 0);
}

// A listener on a free port of the any-address, fed by unicast from a socket
// on 127.0.0.1, on a fake clock.
class Listener : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The probe socket lets the system pick a free port. It must be closed before listen_open,
        // which binds the same number.
        sockaddr_in a{};
        const int probe = net_test::open_loopback_udp(&a);
        close(probe);
        port_ = ntohs(a.sin_port);
        ASSERT_EQ(onet_lan_beacon_listen_open(&listener_, port_), 0);
        // The clock is swapped before a datagram is pumped, so last_seen_ms comes from clock_.now
        // and can be compared exactly.
        listener_->clock_fn = FakeClock::read;
        listener_->clock_user = &clock_;
        sender_ = net_test::open_loopback_udp(nullptr);
    }
    // GoogleTest runs this even when the ASSERT in SetUp fails. sender_ is then still -1, and
    // close(-1) merely returns an error.
    void TearDown() override
    {
        onet_lan_beacon_close(&listener_);
        close(sender_);
    }
    // Length comes from the string's size, not from a terminator, so text with a NUL in it goes
    // out whole and an empty string goes out as a datagram of zero bytes.
    void send(const std::string& text)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port_);
        sendto(sender_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    static std::string announce(const std::string& id, const std::string& endpoint, const std::string& game)
    {
        return "ONETBC1\nANNOUNCE\n" + id + "\n" + endpoint + "\n" + game + "\n";
    }
    // Scans the whole array rather than the first entry_count entries. The result points into the
    // listener's own table, so a later pump may rewrite what it shows.
    const ONetLanBeaconEntry* find(const char* id) const
    {
        for (const ONetLanBeaconEntry& e : listener_->entries)
            if (std::string(e.lobby_id) == id) return &e;
        return nullptr;
    }

    FakeClock clock_;
    uint16_t port_ = 0;
    ONetLanBeacon* listener_ = nullptr;
    int sender_ = -1;
};

TEST_F(Listener, accepts_well_formed_private_announcements_and_ignores_the_rest)
{
    // accepted is the count the pump must return for that one datagram. The cases share one
    // listener and the table is not cleared between them, which the checks after the loop rely on.
    struct Case {
        const char* name;
        std::string datagram;
        int32_t accepted;
    } cases[] = {
        {"CR LF lines, no game name", "ONETBC1\r\nANNOUNCE\r\nroom1\r\n192.168.1.5:7777\r\n", 1},
        {"magic differs", "ONETBC2\nANNOUNCE\nroom2\n192.168.1.5:7777\ng\n", 0},
        {"keyword in lower case", "ONETBC1\nannounce\nroom3\n192.168.1.5:7777\ng\n", 0},
        {"public endpoint", "ONETBC1\nANNOUNCE\nroom4\n203.0.113.9:7777\ng\n", 0},
        {"empty lobby id", "ONETBC1\nANNOUNCE\n\n192.168.1.5:7777\ng\n", 0},
        {"no endpoint line", "ONETBC1\nANNOUNCE\nroom5\n", 0},
        {"starts with NUL", std::string("\0ONETBC1\nANNOUNCE\nroom6\n10.0.0.1:1\n", 33), 0},
        {"long id and game name are cut",
         announce(std::string(50, 'i'), "10.0.0.7:7000", std::string(80, 'g')) + "trailing lines\nignored\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.datagram);
        EXPECT_EQ(onet_lan_beacon_listen_pump(listener_), c.accepted);
    }
    const ONetLanBeaconEntry* room1 = find("room1");
    ASSERT_NE(room1, nullptr);
    EXPECT_STREQ(room1->endpoint, "192.168.1.5:7777");
    EXPECT_STREQ(room1->game_name, "");
    EXPECT_EQ(room1->last_seen_ms, clock_.now);
    // Of the 50 characters sent as the id, 39 are kept, and of the 80 in the game name, 63. The
    // lookup has to use the cut id because find compares whole strings.
    const ONetLanBeaconEntry* cut = find(std::string(39, 'i').c_str());
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(std::string(cut->game_name), std::string(63, 'g'));
    // Two of the eight cases were accepted; the six refused ones must leave no entry behind.
    EXPECT_EQ(listener_->entry_count, 2);
    EXPECT_EQ(onet_lan_beacon_listen_pump(listener_), 0) << "nothing waiting";

    // An empty datagram is passed over, not taken for the end of what waits:
    // a stream of them would hold every announcement back.
    send("");
    // Sent behind the empty datagram and read by the same pump. A result of 1 shows both that
    // reading went on and that the empty one was not counted.
    send(announce("room7", "10.0.0.8:7000", "g"));
    EXPECT_EQ(onet_lan_beacon_listen_pump(listener_), 1);
    EXPECT_NE(find("room7"), nullptr);
}

TEST_F(Listener, keeps_32_lobbies_updating_by_id_and_replacing_the_oldest)
{
    // One millisecond separates the lobbies, so age follows the id: lobby0 is stamped 1000, lobby1
    // 1001 and lobby31 1031.
    for (int i = 0; i < 32; ++i) {
        clock_.now = 1000 + uint64_t(i);
        send(announce("lobby" + std::to_string(i), "10.0.0." + std::to_string(i + 1) + ":7777", "G"));
        ASSERT_EQ(onet_lan_beacon_listen_pump(listener_), 1);
    }
    EXPECT_EQ(listener_->entry_count, 32);

    // lobby0 is heard again: it is updated in place and is no longer the oldest.
    clock_.now = 5000;
    send(announce("lobby0", "10.9.9.9:7000", "Renamed"));
    // Both datagrams wait for a single pump, which returns 2 because it counts announcements, not
    // lobbies. The later one wins, hence port 7001 below.
    send(announce("lobby0", "10.9.9.9:7001", "Renamed"));
    EXPECT_EQ(onet_lan_beacon_listen_pump(listener_), 2) << "updates count as accepted";
    EXPECT_EQ(listener_->entry_count, 32);
    ASSERT_NE(find("lobby0"), nullptr);
    EXPECT_STREQ(find("lobby0")->endpoint, "10.9.9.9:7001");
    EXPECT_EQ(find("lobby0")->last_seen_ms, 5000u);

    clock_.now = 6000;
    // With lobby0 now stamped 5000, lobby1 at 1001 is the oldest and has to make room.
    send(announce("newcomer", "192.168.7.7:7777", "G"));
    EXPECT_EQ(onet_lan_beacon_listen_pump(listener_), 1);
    EXPECT_EQ(listener_->entry_count, 32);
    EXPECT_EQ(find("lobby1"), nullptr) << "the lobby heard longest ago gives way";
    EXPECT_NE(find("lobby0"), nullptr);
    ASSERT_NE(find("newcomer"), nullptr);
    // Subtracting the array's start gives the index. Lobbies were stored in order of arrival, so
    // lobby1 held index 1.
    EXPECT_EQ(find("newcomer") - listener_->entries, 1) << "in the replaced entry's place";
}

TEST(LanBeacon, handles_refuse_the_wrong_role_and_close_clears_the_pointer)
{
    ONetLanBeacon* pub = nullptr;
    ASSERT_EQ(onet_lan_beacon_publish_open(&pub, 0), 0);
    EXPECT_EQ(pub->port, kONetLanBeaconPort);
    // The two roles refuse differently: pumping a publisher gives 0, while the publisher calls on
    // a listener below give -1.
    EXPECT_EQ(onet_lan_beacon_listen_pump(pub), 0);
    EXPECT_EQ(onet_lan_beacon_publish_tick(pub), 0) << "nothing to announce yet";
    ONetLanBeacon* listener = nullptr;
    ASSERT_EQ(onet_lan_beacon_listen_open(&listener, 0), 0) << "default port 48777 is free here";
    EXPECT_EQ(onet_lan_beacon_publish_set(listener, "room", "10.0.0.1:1", "g"), -1);
    EXPECT_EQ(onet_lan_beacon_publish_tick(listener), -1);
    EXPECT_EQ(onet_lan_beacon_publish_open(nullptr, 0), -1);
    onet_lan_beacon_close(&pub);
    onet_lan_beacon_close(&listener);
    EXPECT_EQ(pub, nullptr);
    EXPECT_EQ(listener, nullptr);
    // The pointer is already null here, so closing twice must be harmless, as must passing no
    // pointer at all.
    onet_lan_beacon_close(&pub);
    onet_lan_beacon_close(nullptr);
}

// Everything below broadcasts, so it runs in a namespace of its own: a
// publisher on a fake clock and a listener on the same port that hears the
// broadcasts.
std::string publisher_cadence()
{
    const uint16_t port = 47311;
    FakeClock clock;
    ONetLanBeacon* pub = nullptr;
    ONetLanBeacon* listener = nullptr;
    if (onet_lan_beacon_publish_open(&pub, port) != 0 || onet_lan_beacon_listen_open(&listener, port) != 0)
        return "open failed";
    pub->clock_fn = FakeClock::read;
    pub->clock_user = &clock;
    // Keeps the first mismatch only. The text is handed back as the run's message, and an empty
    // one means that all checks passed.
    std::string failure;
    // Waits 20 ms of real time for the broadcasts to arrive, then empties the socket, so a count
    // covers just the ticks since the previous call.
    auto heard = [&] {
        usleep(20000);
        return onet_lan_beacon_listen_pump(listener);
    };
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok && failure.empty()) failure = what;
    };

    expect(onet_lan_beacon_publish_set(pub, "room1", "10.88.0.1:7777", "Skarnholt") == 0, "set");
    // Ticks at 0, 1,000 and 2,000 ms send three announcements.
    for (uint64_t t : {10000, 11000, 12000}) {
        clock.now = t;
        // A tick returns 0 whether or not it sent anything, so what was sent is judged by the
        // listener's count.
        expect(onet_lan_beacon_publish_tick(pub) == 0, "tick");
    }
    expect(heard() == 3, "three ticks a second apart send three announcements");
    expect(listener->entry_count == 1 && std::string(listener->entries[0].lobby_id) == "room1" &&
               std::string(listener->entries[0].endpoint) == "10.88.0.1:7777" &&
               std::string(listener->entries[0].game_name) == "Skarnholt",
           "the entry heard");
    // Two ticks 500 ms apart send one.
    clock.now = 20000;
    // The last send was at 12000, so this tick is due. The one at 20500 comes only 500 ms after it
    // and sends nothing.
    onet_lan_beacon_publish_tick(pub);
    clock.now = 20500;
    onet_lan_beacon_publish_tick(pub);
    expect(heard() == 1, "two ticks 500 ms apart send one announcement");
    // A failed set silences the publisher; a valid one makes the next tick send at once.
    expect(onet_lan_beacon_publish_set(pub, "room1", "203.0.113.9:7777", "g") == -1, "public endpoint refused");
    clock.now = 30000;
    // Ten seconds have passed since the last send, so the interval cannot explain the silence; the
    // refused set does.
    onet_lan_beacon_publish_tick(pub);
    expect(heard() == 0, "silent after a failed set");
    expect(onet_lan_beacon_publish_set(pub, "", "10.88.0.1:7777", "g") == -1, "empty id refused");
    expect(onet_lan_beacon_publish_set(pub, "room2", "10.88.0.1:7778", nullptr) == 0, "set again");
    clock.now = 30001;
    onet_lan_beacon_publish_tick(pub);
    expect(heard() == 1, "a new set sends at the next tick");

    // The exact datagram, as another listener hears it.
    clock.now = 40000;
    onet_lan_beacon_publish_set(pub, "room3", "192.168.4.2:7777", "Skarnholt");
    // A plain socket sees the raw bytes, which the listener's parsed entries cannot show. It takes
    // the next port, 47312, away from the listener.
    const int ear = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1;
    setsockopt(ear, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port + 1);
    bind(ear, reinterpret_cast<sockaddr*>(&any), sizeof any);
    // Redirects the open publisher: the tick must read the port when it sends, not keep the one
    // given at opening.
    pub->port = uint16_t(port + 1);
    onet_lan_beacon_publish_tick(pub);
    usleep(20000);
    // Zero-filled and read one byte short, so the text stays terminated and can be quoted in the
    // failure message even when nothing arrives. MSG_DONTWAIT turns a lost broadcast into a
    // failure instead of a hang.
    char text[600] = {};
    const ssize_t n = recv(ear, text, sizeof text - 1, MSG_DONTWAIT);
    // n is tested first because a result of -1 turned into size_t would be an enormous length.
    expect(n > 0 && std::string(text, size_t(n)) == "ONETBC1\nANNOUNCE\nroom3\n192.168.4.2:7777\nSkarnholt\n",
           "datagram text: " + std::string(text));
    close(ear);

    onet_lan_beacon_close(&pub);
    onet_lan_beacon_close(&listener);
    return failure;
}

TEST(LanBeacon, a_publisher_broadcasts_once_a_second_inside_a_namespace)
{
    const net_test::NetnsRun run = net_test::run_in_netns(publisher_cadence);
    // Where the system does not permit a namespace, the test counts as skipped rather than failed.
    if (!run.available) GTEST_SKIP() << "no network namespace could be made here: " << run.message;
    EXPECT_EQ(run.message, "");
}

} // namespace
