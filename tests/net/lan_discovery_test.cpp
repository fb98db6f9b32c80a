// Finding LAN lobbies, inside a network namespace of the test's own with a
// veth pair: a browse sweep finds a host in another process by broadcast and
// joins it from the list; beacons are keyed by their source and the port they
// name; the table keeps the 16 lobbies seen last for 8,000 ms (on a clock the
// test moves); a lobby in this instance's folder is listed without the
// network; and the rows the launcher reads.
#include "tests/net/lan_fixtures.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace lan_test;

const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

OrbelLauncherCNetplayLobby row(int index)
{
    OrbelLauncherCNetplayLobby r{};
    EXPECT_TRUE(table().list_get(nullptr, index, &r)) << index;
    return r;
}

std::string beacon(const std::string& name, const std::string& endpoint)
{
    return "ZUBL1 BEACON\n" + name + "\nQuest\n" + endpoint + "\n1\n2\n0\n3\n5\n6\n0\n";
}

class LanDiscovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        reset_all();
        folder_ = std::make_unique<WorkingFolder>("browse");
    }
    void TearDown() override
    {
        reset_all();
        folder_.reset();
    }
    // A sweep on the test's clock, and the port its socket listens on.
    int sweep(uint32_t window_ms)
    {
        clock_.install();
        ae_np_lan_browse_start(window_ms);
        EXPECT_NE(g_lan_browse_sock, -1);
        return local_port(g_lan_browse_sock);
    }

    LanClock clock_;
    std::unique_ptr<WorkingFolder> folder_;
};

TEST_F(LanDiscovery, a_browse_sweep_finds_a_host_on_the_network_and_its_row_joins_it)
{
    WorkingFolder host_folder("host", false);
    Peer host(host_folder.path());
    ASSERT_EQ(host.run("name Hana"), 0);
    ASSERT_EQ(host.run("create - pw"), 0);

    table().request_list(nullptr);
    ASSERT_TRUE(pump_until([] { return table().list_count(nullptr) >= 1; }));
    ASSERT_EQ(table().list_count(nullptr), 1);
    const OrbelLauncherCNetplayLobby r = row(0);
    const std::string id = r.id;
    EXPECT_EQ(id.rfind("lan:10.88.0.", 0), 0u) << id;
    EXPECT_EQ(id.substr(id.size() - 5), ":7777") << id;
    EXPECT_STREQ(r.name, "LAN - Room");
    EXPECT_STREQ(r.game, "PSX");
    EXPECT_STREQ(r.version, "");
    EXPECT_EQ(r.players, 1);
    EXPECT_EQ(r.max_players, 2);
    EXPECT_EQ(r.locked, 1);
    EXPECT_GE(r.latency_ms, 0);
    EXPECT_FALSE(table().list_get(nullptr, 1, nullptr));

    char bind[64] = "";
    ASSERT_EQ(table().join(nullptr, r.id, "pw", bind), 0);
    EXPECT_EQ(host.get("names"), "Hana,Player");
}

TEST_F(LanDiscovery, a_beacon_is_keyed_by_its_source_and_the_port_it_names)
{
    net_test::netns_detail::ip({"addr", "add", "192.168.1.20/32", "dev", "corv1"}); // kept for the program's run
    const int port = sweep(1000);
    RawSocket lobby("192.168.1.20");
    lobby.send(address("192.168.1.20", port), beacon("Room", "10.0.0.9:7800"));
    clock_.now += 25;
    table().pump(nullptr);
    ASSERT_EQ(g_lnch_lan_discovered_n, 1);
    EXPECT_STREQ(g_lnch_lan_discovered[0].endpoint, "192.168.1.20:7800");
    EXPECT_EQ(g_lnch_lan_discovered[0].latency_ms, 25);
    const OrbelLauncherCNetplayLobby r = row(0);
    EXPECT_STREQ(r.id, "lan:192.168.1.20:7800");
    EXPECT_STREQ(r.game, "Quest");

    // The same lobby again: one entry, the newer latency.
    lobby.send(address("192.168.1.20", port), beacon("Room 2", "10.0.0.9:7800"));
    clock_.now += 15;
    table().pump(nullptr);
    ASSERT_EQ(g_lnch_lan_discovered_n, 1);
    EXPECT_EQ(g_lnch_lan_discovered[0].latency_ms, 40);
    EXPECT_STREQ(row(0).name, "LAN - Room 2");
}

TEST_F(LanDiscovery, the_table_keeps_sixteen_lobbies_for_8000_ms)
{
    const int port = sweep(100000);
    RawSocket lobbies;
    const uint64_t t0 = clock_.now;
    for (int i = 1; i <= 17; ++i) {
        lobbies.send(address("127.0.0.1", port), beacon(i == 3 ? "" : "L" + std::to_string(i), "x:" + std::to_string(7000 + i)));
        table().pump(nullptr);
        clock_.now += 1;
    }
    ASSERT_EQ(table().list_count(nullptr), 16);
    EXPECT_STREQ(row(0).id, "lan:127.0.0.1:7017") << "the 17th replaces the lobby seen longest ago";
    EXPECT_STREQ(row(1).id, "lan:127.0.0.1:7002");
    EXPECT_STREQ(row(2).name, "LAN - Lobby") << "an unnamed lobby";

    clock_.now = t0 + 1 + 8000;
    EXPECT_EQ(table().list_count(nullptr), 16) << "8,000 ms old is still listed";
    clock_.now = t0 + 1 + 8001;
    EXPECT_EQ(table().list_count(nullptr), 15);
    EXPECT_STREQ(row(1).id, "lan:127.0.0.1:7003");
    EXPECT_FALSE(table().list_get(nullptr, 15, &*std::make_unique<OrbelLauncherCNetplayLobby>()));
}

TEST_F(LanDiscovery, a_lobby_in_this_folder_is_listed_without_the_network_until_it_starts)
{
    AeLanLobbyState st;
    st.lobby_name = "Room";
    st.endpoint = "10.9.9.9:7777";
    st.member_names[0] = "Hana";
    st.password = "pw";
    ASSERT_TRUE(ae_np_write_lan_state(st));
    clock_.install();

    ASSERT_EQ(table().list_count(nullptr), 1) << "listed from the file before any sweep";
    OrbelLauncherCNetplayLobby r = row(0);
    EXPECT_STREQ(r.id, "lan:10.9.9.9:7777");
    EXPECT_EQ(r.max_players, 2);
    EXPECT_EQ(r.locked, 1);
    EXPECT_EQ(r.latency_ms, -1);

    table().request_list(nullptr);
    EXPECT_NE(g_lan_browse_sock, -1);
    clock_.now += 300;
    table().pump(nullptr);
    EXPECT_EQ(g_lan_browse_sock, -1) << "the sweep ended";
    ASSERT_EQ(g_lnch_lan_discovered_n, 1) << "promoted from the file";
    r = row(0);
    EXPECT_STREQ(r.id, "lan:10.9.9.9:7777");
    EXPECT_STREQ(r.name, "LAN - Room");
    EXPECT_EQ(r.players, 1);
    EXPECT_EQ(r.latency_ms, -1);

    st.started = true;
    ASSERT_TRUE(ae_np_write_lan_state(st));
    table().request_list(nullptr);
    clock_.now += 300;
    table().pump(nullptr);
    clock_.now += 8001;
    EXPECT_EQ(table().list_count(nullptr), 0) << "a started lobby is not listed again";
}

TEST_F(LanDiscovery, a_host_lists_its_own_lobby_at_once_with_no_latency)
{
    char endpoint[96] = "";
    ASSERT_EQ(table().create(nullptr, "Mine", endpoint, "", nullptr, 1, 2), 0);
    EXPECT_STREQ(endpoint, "0.0.0.0:7777");
    table().request_list(nullptr);
    ASSERT_GE(table().list_count(nullptr), 1);
    const OrbelLauncherCNetplayLobby r = row(0);
    EXPECT_STREQ(r.id, "lan:0.0.0.0:7777");
    EXPECT_STREQ(r.name, "LAN - Mine");
    EXPECT_EQ(r.latency_ms, 0);

    // Its own socket answers the sweep's BROWSE from an address of this
    // machine: that beacon is the listed lobby again, not a second one.
    for (int i = 0; i < 40 && g_lan_browse_sock != -1; ++i) {
        table().pump(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(g_lan_browse_sock, -1) << "the sweep ended";
    EXPECT_EQ(table().list_count(nullptr), 1);
    EXPECT_STREQ(row(0).id, "lan:0.0.0.0:7777");

    // A lobby of the same name on another machine is listed beside it.
    net_test::netns_detail::ip({"addr", "add", "192.168.1.20/32", "dev", "corv1"}); // there already when shared
    table().request_list(nullptr);
    RawSocket other("192.168.1.20");
    other.send(address("192.168.1.20", local_port(g_lan_browse_sock)), beacon("Mine", "0.0.0.0:7777"));
    for (int i = 0; i < 40 && g_lan_browse_sock != -1; ++i) {
        table().pump(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(table().list_count(nullptr), 2);
    EXPECT_STREQ(row(1).id, "lan:192.168.1.20:7777");
}

} // namespace
