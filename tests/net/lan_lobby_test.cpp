// The LAN lobby between instances, inside a network namespace of the test's
// own: a host in a lan_peer process on 127.0.0.1:7777 and this process as its
// guest, each in its own working folder (join, refusals, the join pulse,
// kick, start and both launch records, a guest in the host's folder); this
// process as a guest fed its host's datagrams by hand (a started roster waits
// for START); this process as the host of guests made of raw sockets (what
// the host reads of each JOIN and LEAVE form); and what neither side takes
// from a stranger, and a START lost on the way.
#include "tests/net/lan_fixtures.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <cstring>
#include <memory>

namespace {

using namespace lan_test;

const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

const sockaddr_in kHost = address("127.0.0.1", 7777);

std::vector<std::string> member_names()
{
    std::vector<std::string> names;
    for (int i = 0; i < table().member_count(nullptr); ++i) {
        OrbelLauncherCNetplayMember m{};
        if (table().member_get(nullptr, i, &m)) names.push_back(m.name);
    }
    return names;
}

int join(const std::string& lobby_id, const char* password)
{
    char bind[64] = "";
    return table().join(nullptr, lobby_id.c_str(), password, bind);
}

// ---- a host in another process, this process its guest ----

class LanLobby : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        reset_all();
        host_folder_ = std::make_unique<WorkingFolder>("host", false);
        guest_folder_ = std::make_unique<WorkingFolder>("guest");
        table().set_player_name(nullptr, "Gil");
    }
    void TearDown() override
    {
        host_.reset();
        reset_all();
        guest_folder_.reset();
        host_folder_.reset();
    }
    void start_host(const std::string& password = "secret")
    {
        host_ = std::make_unique<Peer>(host_folder_->path());
        ASSERT_EQ(host_->run("name Hana"), 0);
        ASSERT_EQ(host_->run("create 127.0.0.1:7777 " + password), 0);
        ASSERT_TRUE(fs::exists(host_folder_->state_file()));
    }
    void join_host()
    {
        ASSERT_EQ(join("lan:127.0.0.1:7777", "secret"), 0);
        ASSERT_TRUE(g_lnch_joined_lan && g_lnch_remote_lan);
        ASSERT_EQ(g_lnch_lan_my_slot, 1);
    }
    // The host has handled everything sent to it before: it answers a PING
    // only after the datagrams queued ahead of it.
    void host_caught_up(RawSocket& from)
    {
        from.send(kHost, kLanPingText);
        ASSERT_EQ(from.receive(), kLanPongText);
    }

    std::unique_ptr<WorkingFolder> host_folder_;
    std::unique_ptr<WorkingFolder> guest_folder_;
    std::unique_ptr<Peer> host_;
};

TEST_F(LanLobby, a_guest_joins_over_the_network_and_both_see_the_roster)
{
    start_host();
    join_host();
    EXPECT_TRUE(table().in_lobby(nullptr));
    EXPECT_FALSE(table().is_host(nullptr));
    EXPECT_EQ(table().lobby_max_slots(nullptr), 2);
    EXPECT_EQ(g_lnch_remote_lan_state.endpoint, "127.0.0.1:7777");
    EXPECT_EQ(g_lnch_remote_lan_state.member_ids[1], ae_np_lan_local_player_id());
    EXPECT_FALSE(fs::exists(guest_folder_->state_file())) << "a network guest keeps its roster in memory";

    // The host's BIOS offer arrives with the generation 4 roster.
    ASSERT_TRUE(pump_until([] { return g_lnch_lan_slot_bios[0].known == 1; }));
    OrbelLauncherCNetplayMember host{}, me{};
    ASSERT_EQ(table().member_count(nullptr), 2);
    ASSERT_TRUE(table().member_get(nullptr, 0, &host));
    ASSERT_TRUE(table().member_get(nullptr, 1, &me));
    EXPECT_EQ(host.seat, 0);
    EXPECT_STREQ(host.name, "Hana");
    EXPECT_TRUE(host.is_host && !host.is_local && host.ready && host.bios_known && host.uses_openbios);
    EXPECT_EQ(host.latency_ms, -1);
    EXPECT_EQ(me.seat, 1);
    EXPECT_STREQ(me.name, "Gil");
    EXPECT_TRUE(me.is_local && !me.is_host && me.bios_known && !me.has_scph1001);
    EXPECT_FALSE(table().member_get(nullptr, 2, &me));

    const auto state = host_->query("state");
    EXPECT_EQ(state.at("members"), "2");
    EXPECT_EQ(state.at("names"), "Hana,Gil");
    EXPECT_EQ(state.at("known_peers"), "1");
}

TEST_F(LanLobby, the_join_pulse_every_400_ms_keeps_the_seat_and_refreshes_the_name)
{
    start_host();
    join_host();
    LanClock clock;
    clock.install();
    table().pump(nullptr); // the first pulse after the join's tick
    g_lnch_lan_join_pulse_ms = ae_np_lan_ticks();
    lobby_copy(g_lc.display_name, sizeof g_lc.display_name, "Gilda");

    clock.now += 399;
    for (int i = 0; i < 50; ++i) table().pump(nullptr);
    EXPECT_EQ(g_lnch_remote_lan_state.member_names[1], "Gil") << "no pulse before 400 ms";

    clock.now += 1;
    ASSERT_TRUE(pump_until([] { return g_lnch_remote_lan_state.member_names[1] == "Gilda"; }));
    EXPECT_EQ(g_lnch_lan_my_slot, 1);
    EXPECT_TRUE(g_lnch_joined_lan);
    const auto state = host_->query("state");
    EXPECT_EQ(state.at("names"), "Hana,Gilda");
    EXPECT_EQ(state.at("members"), "2");
}

TEST_F(LanLobby, a_wrong_password_gives_minus_two_and_a_full_lobby_answers_err_full)
{
    start_host();
    EXPECT_EQ(join("lan:127.0.0.1:7777", "guess"), -2);
    EXPECT_FALSE(g_lnch_joined_lan || g_lnch_remote_lan);
    EXPECT_EQ(g_lnch_lan_udp, -1);
    EXPECT_EQ(host_->get("members"), "1");

    join_host();
    RawSocket third;
    third.send(kHost, kLanPingText);
    EXPECT_EQ(third.receive(), kLanPongText);
    third.send(kHost, "ZUBL3 JOIN\nzed-id\nZed\nguess\n");
    EXPECT_EQ(third.receive(), kLanErrBadPasswordText);
    third.send(kHost, "ZUBL3 JOIN\nzed-id\nZed\nsecret\n");
    EXPECT_EQ(third.receive(), kLanErrFullText);
    EXPECT_EQ(host_->get("names"), "Hana,Gil");
}

TEST_F(LanLobby, joining_an_address_where_nobody_answers_gives_minus_three)
{
    EXPECT_EQ(join("lan:127.0.0.1:7790", ""), -3);
    EXPECT_EQ(join("lan:lobby.example:7777", ""), -3) << "only a dotted address is asked";
    EXPECT_EQ(join("lan:", ""), -1);
    EXPECT_FALSE(g_lnch_joined_lan);
}

TEST_F(LanLobby, a_kick_sends_the_guest_back_to_idle)
{
    start_host();
    join_host();
    EXPECT_EQ(host_->run("kick 1"), 0);
    ASSERT_TRUE(pump_until([] { return !g_lnch_joined_lan; }));
    EXPECT_FALSE(g_lnch_remote_lan);
    EXPECT_FALSE(table().in_lobby(nullptr));
    EXPECT_EQ(g_lnch_lan_udp, -1);
    EXPECT_TRUE(g_lnch_lan_endpoint.empty());
    EXPECT_EQ(host_->get("members"), "1");
}

TEST_F(LanLobby, a_leaving_guest_frees_its_seat_and_a_leaving_host_kicks_its_guests)
{
    start_host();
    join_host();
    table().leave(nullptr);
    EXPECT_FALSE(g_lnch_joined_lan);
    EXPECT_EQ(g_lnch_lan_my_slot, -1);
    RawSocket probe;
    host_caught_up(probe);
    EXPECT_EQ(host_->get("names"), "Hana");

    join_host();
    EXPECT_EQ(host_->run("leave"), 0);
    ASSERT_TRUE(pump_until([] { return !g_lnch_joined_lan; }));
    EXPECT_FALSE(fs::exists(host_folder_->state_file()));
}

// The host lets only the address a member joined from speak for its seat; a
// guest whose LEAVE was lost (or whose join wait missed the roster) comes back
// from that address and so gets its seat back instead of silence.
TEST_F(LanLobby, a_guest_whose_leave_was_lost_takes_its_seat_back_when_it_joins_again)
{
    start_host();
    join_host();
    const int port = local_port(g_lnch_lan_udp);
    ae_np_lan_udp_close(); // the LEAVE never reaches the host
    table().leave(nullptr);
    RawSocket probe;
    host_caught_up(probe);
    EXPECT_EQ(host_->get("names"), "Hana,Gil");

    join_host();
    EXPECT_EQ(local_port(g_lnch_lan_udp), port);
    EXPECT_EQ(host_->get("names"), "Hana,Gil");
    EXPECT_EQ(host_->get("known_peers"), "1");
    EXPECT_EQ(host_->run("kick 1"), 0);
    ASSERT_TRUE(pump_until([] { return !g_lnch_joined_lan; })) << "the seat answers to the guest's address";
}

TEST_F(LanLobby, a_host_that_exits_takes_its_state_file_with_it)
{
    start_host();
    host_->send("exit");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (fs::exists(host_folder_->state_file()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(fs::exists(host_folder_->state_file()));
}

TEST_F(LanLobby, start_fills_both_launch_records)
{
    start_host();
    join_host();
    EXPECT_FALSE(table().launch_pending(nullptr)) << "nothing started yet";
    ASSERT_EQ(host_->run("start"), 0);
    EXPECT_NE(std::find(host_->printed.begin(), host_->printed.end(), "corvalith: LAN settled session BIOS = openbios"),
              host_->printed.end());

    const auto host = host_->query("launch");
    EXPECT_EQ(host.at("valid"), "1");
    EXPECT_EQ(host.at("slot"), "0");
    EXPECT_EQ(host.at("bind"), "0.0.0.0:7777");
    EXPECT_EQ(host.at("peer"), "-");
    EXPECT_EQ(host.at("session"), "2");
    EXPECT_EQ(host.at("players"), "2");
    EXPECT_EQ(host.at("mask"), "3");
    EXPECT_EQ(host.at("bios"), "openbios");

    ASSERT_TRUE(pump_until([] { return table().launch_pending(nullptr) != 0; }));
    EXPECT_EQ(g_lnch_lan_udp, -1) << "the LAN socket closes when the launch is prepared";
    OrbelLauncherCNetplayLaunch l{};
    ASSERT_TRUE(table().fill_launch(nullptr, &l));
    EXPECT_EQ(fields_of(l), (LaunchFields{1, 1, -1, "0.0.0.0:0", "127.0.0.1:7777", 2, 2, 4, 2, 2, 3, 0, 0, 1}));
    EXPECT_STREQ(g_lnch_session_bios, "openbios");

    table().clear_launch_pending(nullptr);
    EXPECT_EQ(g_lnch_pending_direct_launch.valid, 0);
}

TEST_F(LanLobby, an_instance_in_the_hosts_folder_joins_through_the_file_without_a_join)
{
    start_host();
    fs::current_path(host_folder_->path());
    EXPECT_EQ(join("lan:127.0.0.1:7777", "wrong"), -2);
    EXPECT_EQ(g_lnch_lan_udp, -1) << "a refusal through the file needs no socket";
    ASSERT_EQ(join("lan:127.0.0.1:7777", "secret"), 0);
    EXPECT_TRUE(g_lnch_joined_lan);
    EXPECT_FALSE(g_lnch_remote_lan);
    EXPECT_EQ(g_lnch_lan_udp, -1) << "no LAN socket: no JOIN went out";
    EXPECT_EQ(g_lnch_lan_my_slot, 1);
    EXPECT_TRUE(table().in_lobby(nullptr));
    EXPECT_EQ(member_names(), (std::vector<std::string>{"Hana", "Gil"}));
    const auto state = host_->query("state");
    EXPECT_EQ(state.at("names"), "Hana,Gil");
    EXPECT_EQ(state.at("known_peers"), "0");

    table().leave(nullptr);
    EXPECT_FALSE(g_lnch_joined_lan);
    EXPECT_EQ(host_->get("names"), "Hana");
}

// Mend: a guest in the host's folder has no socket, so START never reached it
// and it waited for ever; the started file now carries the host's START.
TEST_F(LanLobby, an_instance_in_the_hosts_folder_launches_with_the_hosts_match_values)
{
    start_host();
    fs::current_path(host_folder_->path());
    ASSERT_EQ(join("lan:127.0.0.1:7777", "secret"), 0);
    g_lnch_lobby_input_delay = 9;
    g_lnch_lobby_input_prediction = 7;
    g_lnch_rollback = 0;
    EXPECT_FALSE(table().launch_pending(nullptr)) << "nothing started yet";

    ASSERT_EQ(host_->run("start"), 0);
    ASSERT_TRUE(table().launch_pending(nullptr));
    OrbelLauncherCNetplayLaunch l{};
    ASSERT_TRUE(table().fill_launch(nullptr, &l));
    EXPECT_EQ(fields_of(l), (LaunchFields{1, 1, -1, "0.0.0.0:0", "127.0.0.1:7777", 2, 2, 4, 2, 2, 3, 0, 0, 1}));
    EXPECT_STREQ(g_lnch_session_bios, "openbios");
    EXPECT_EQ(host_->query("launch").at("session"), "2");

    // Any later change clears the start, and with it the message in the file.
    table().clear_launch_pending(nullptr);
    g_lnch_session_bios[0] = '\0';
    table().leave(nullptr);
    AeLanLobbyState st;
    std::string left = "stale";
    EXPECT_TRUE(ae_np_read_lan_state(&st, &left));
    EXPECT_EQ(left, "");
    EXPECT_EQ(host_->get("names"), "Hana");
}

TEST(LanStateFile, only_a_started_record_followed_by_a_start_carries_one)
{
    const std::string record = "Room\nPSX\n127.0.0.1:7777\nHana\nGil\n1\n0\n\n2\n2\nHana\nZUBL1 START\nid-h\nid-g\n";
    const std::string start = "ZUBL1 START\n2\n3\n5\n1\nopenbios\n";
    EXPECT_EQ(ae_np_lan_start_in_text(record + start), start);
    EXPECT_EQ(ae_np_lan_start_in_text(record), "") << "a member named like the message is a name";
    std::string not_started = record + start;
    not_started[not_started.find("\n1\n0\n") + 1] = '0';
    EXPECT_EQ(ae_np_lan_start_in_text(not_started), "");
    EXPECT_EQ(ae_np_lan_start_in_text(record + "ZUBL1 KICK\n"), "");
}

// A network guest fed its host's datagrams by hand.
class LanGuest : public ::testing::Test {
protected:
    void SetUp() override { reset_all(); }
    void TearDown() override { reset_all(); }
};

TEST_F(LanGuest, a_started_roster_waits_for_the_start_which_prepares_the_guests_launch)
{
    g_lnch_joined_lan = g_lnch_remote_lan = true;
    g_lnch_lan_endpoint = "192.168.1.5:7777";
    g_lnch_remote_lan_state.endpoint = g_lnch_lan_endpoint;
    const sockaddr_in host = address("192.168.1.5", 7777);
    const std::string me = ae_np_lan_local_player_id();

    ae_np_lan_guest_datagram(("ZUBL4 UPDATE\n2\n0\n1\n5\nhost-id\nHana\n1\n1\n1\n0\n" + me + "\nGil\n1\n1\n1\n0\n").c_str(),
                             host);
    EXPECT_TRUE(g_lnch_remote_lan_state.started);
    EXPECT_EQ(g_lnch_lan_my_slot, 1);
    EXPECT_FALSE(table().launch_pending(nullptr)) << "only START names the session BIOS";

    ae_np_lan_guest_datagram("ZUBL1 START\n6\n3\n5\n0\nopenbios\n", host);
    ASSERT_TRUE(table().launch_pending(nullptr));
    OrbelLauncherCNetplayLaunch l{};
    ASSERT_TRUE(table().fill_launch(nullptr, &l));
    EXPECT_EQ(fields_of(l), (LaunchFields{1, 1, -1, "0.0.0.0:0", "192.168.1.5:7777", 6, 3, 5, 2, 2, 3, 0, 0, 0}));
    EXPECT_STREQ(g_lnch_session_bios, "openbios");
}

// How often the file named name in the folder watched by watch was opened
// since the last call. The watch must report closes too: the kernel merges an
// event into an identical one still unread, so two opens in a row read as one.
int opens_of(int watch, const char* name)
{
    int opens = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
            if ((e->mask & IN_OPEN) && e->len && std::strcmp(e->name, name) == 0) ++opens;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    return opens;
}

// Mend: a guest in the host's folder read the state file for the record and
// again for the START after it, so a file replaced between the two reads
// could pair the record with another record's START. One read gives both.
TEST_F(LanGuest, a_guest_in_the_hosts_folder_takes_the_record_and_its_start_from_one_read)
{
    WorkingFolder folder("file_guest");
    AeLanLobbyState st;
    st.lobby_name = "Room";
    st.endpoint = "127.0.0.1:7777";
    st.started = true;
    st.member_names[0] = "Hana";
    st.member_ids[0] = "host-id";
    st.member_names[1] = "Gil";
    st.member_ids[1] = ae_np_lan_local_player_id();
    ASSERT_TRUE(ae_np_write_lan_state_started(st, "ZUBL1 START\n6\n3\n5\n0\nscph1001\n"));
    g_lnch_joined_lan = true;
    g_lnch_lan_endpoint = st.endpoint;
    g_lnch_lan_my_slot = 1;

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, folder.path().c_str(), IN_OPEN | IN_CLOSE), 0);
    const bool pending = table().launch_pending(nullptr) != 0;
    const int opens = opens_of(watch, "netplay_lan_lobby.txt");
    close(watch);
    ASSERT_TRUE(pending);
    EXPECT_EQ(opens, 1);
    OrbelLauncherCNetplayLaunch l{};
    ASSERT_TRUE(table().fill_launch(nullptr, &l));
    EXPECT_EQ(fields_of(l), (LaunchFields{1, 1, -1, "0.0.0.0:0", "127.0.0.1:7777", 6, 3, 5, 2, 2, 3, 0, 0, 0}));
    EXPECT_STREQ(g_lnch_session_bios, "scph1001");
}

// ---- mends: what a stranger on the LAN cannot do ----

TEST_F(LanLobby, a_strangers_kick_refusal_roster_or_start_changes_nothing_for_a_guest)
{
    start_host();
    join_host();
    ASSERT_TRUE(pump_until([] { return g_lnch_lan_slot_bios[0].known == 1; }));
    const AeLanLobbyState before = g_lnch_remote_lan_state;
    const sockaddr_in guest = address("127.0.0.1", local_port(g_lnch_lan_udp));
    RawSocket stranger;
    for (const char* forged : {kLanKickText, kLanErrFullText, "ZUBL3 UPDATE\n2\n0\n0\n9\nmallory-id\nMallory\nx\nEve\n",
                               "ZUBL4 UPDATE\n2\n0\n0\n9\nmallory-id\nMallory\n1\n0\n0\n1\nx\nEve\n1\n0\n0\n1\n",
                               "ZUBL1 START\n9\n20\n16\n0\nscph1001\n"}) {
        stranger.send(guest, forged);
        table().pump(nullptr);
        EXPECT_TRUE(g_lnch_joined_lan && g_lnch_remote_lan) << forged;
        EXPECT_EQ(g_lnch_lan_my_slot, 1) << forged;
        EXPECT_EQ(g_lnch_remote_lan_state.member_names[1], "Gil") << forged;
        EXPECT_EQ(g_lnch_remote_lan_state.session_id, before.session_id) << forged;
        EXPECT_FALSE(g_lnch_remote_lan_state.started) << forged;
        EXPECT_STREQ(g_lnch_session_bios, "") << forged;
        EXPECT_EQ(g_lnch_lobby_input_delay, 2) << forged;
        EXPECT_FALSE(table().launch_pending(nullptr)) << forged;
    }
}

TEST_F(LanLobby, a_strangers_leave_or_join_with_a_members_id_changes_nothing_for_the_host)
{
    start_host();
    join_host();
    const std::string& id = ae_np_lan_local_player_id();
    RawSocket stranger;
    stranger.send(kHost, "ZUBL3 LEAVE\n" + id + "\n");
    stranger.send(kHost, "ZUBL3 LEAVE\n\n");
    stranger.send(kHost, "ZUBL1 LEAVE\nGil\n");
    stranger.send(kHost, "ZUBL3 JOIN\n" + id + "\nMallory\nsecret\n");
    host_caught_up(stranger);
    EXPECT_EQ(host_->get("names"), "Hana,Gil");
    // The seat still answers to the guest's own address: a kick reaches it.
    EXPECT_EQ(host_->run("kick 1"), 0);
    ASSERT_TRUE(pump_until([] { return !g_lnch_joined_lan; }));
}

// ---- mend: a START lost on the way ----

TEST_F(LanLobby, a_start_lost_on_the_way_does_not_keep_the_guest_out)
{
    start_host();
    bool first = true;
    Relay relay(kHost, [&first](const std::string& datagram) {
        if (datagram.rfind("ZUBL1 START\n", 0) != 0 || !first) return false;
        first = false;
        return true;
    });
    const std::string endpoint = "127.0.0.1:" + std::to_string(relay.port());
    ASSERT_EQ(join("lan:" + endpoint, "secret"), 0);
    ASSERT_EQ(host_->run("start"), 0);
    EXPECT_EQ(host_->query("launch").at("valid"), "1");
    ASSERT_TRUE(pump_until([] { return table().launch_pending(nullptr) != 0; }));
    EXPECT_EQ(relay.dropped(), 1);
    OrbelLauncherCNetplayLaunch l{};
    ASSERT_TRUE(table().fill_launch(nullptr, &l));
    EXPECT_STREQ(l.peer, endpoint.c_str());
    EXPECT_EQ(l.session_id, 2u);
    EXPECT_STREQ(g_lnch_session_bios, "openbios");
}

// ---- mend: a KICK lost on the way ----

// A kicked guest that misses its KICK goes on joining every 400 ms, and the
// freed seat takes it back; a guest of a host that left hears from nobody
// again. The KICK goes out more than once, as START does.
TEST_F(LanLobby, a_kick_or_a_hosts_leave_lost_once_on_the_way_still_reaches_the_guest)
{
    for (const char* command : {"kick 1", "leave"}) {
        SCOPED_TRACE(command);
        if (host_) host_.reset();
        reset_all();
        table().set_player_name(nullptr, "Gil");
        start_host();
        bool first = true;
        Relay relay(kHost, [&first](const std::string& datagram) {
            if (datagram != kLanKickText || !first) return false;
            first = false;
            return true;
        });
        ASSERT_EQ(join("lan:127.0.0.1:" + std::to_string(relay.port()), "secret"), 0);
        ASSERT_EQ(host_->run(command), 0);
        EXPECT_TRUE(pump_until([] { return !g_lnch_joined_lan; }, 2000));
        EXPECT_EQ(relay.dropped(), 1);
        if (std::string(command) == "kick 1") {
            // The pulse the guest no longer sends seats nobody.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            EXPECT_EQ(host_->get("names"), "Hana");
        }
    }
}

// ---- this process as the host, guests made by hand ----

class LanHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        reset_all();
        folder_ = std::make_unique<WorkingFolder>("host");
        table().set_player_name(nullptr, "Hana");
        char endpoint[96] = "127.0.0.1:7777";
        ASSERT_EQ(table().create(nullptr, "Room", endpoint, "pw", nullptr, 1, 2), 0);
    }
    void TearDown() override
    {
        reset_all();
        folder_.reset();
    }
    // Sends from the raw socket and lets the host handle it: the host answers
    // within its pump, so whatever it says has arrived when the pump returns.
    // The first answer beginning with `prefix`, or "" when none did.
    std::string ask(RawSocket& guest, const std::string& text, const std::string& prefix)
    {
        guest.heard();
        guest.send(kHost, text);
        table().pump(nullptr);
        for (const std::string& answer : guest.heard())
            if (answer.rfind(prefix, 0) == 0) return answer;
        return "";
    }
    // Nothing at all comes back.
    bool silent(RawSocket& guest, const std::string& text)
    {
        guest.heard();
        guest.send(kHost, text);
        table().pump(nullptr);
        return guest.heard().empty();
    }
    AeLanLobbyState file()
    {
        AeLanLobbyState st;
        EXPECT_TRUE(ae_np_read_lan_state(&st));
        return st;
    }

    std::unique_ptr<WorkingFolder> folder_;
};

TEST_F(LanHost, creating_writes_the_lobby_and_a_taken_port_gives_minus_four_without_a_file)
{
    const AeLanLobbyState st = file();
    EXPECT_EQ(st.lobby_name, "Room");
    EXPECT_EQ(st.endpoint, "127.0.0.1:7777");
    EXPECT_EQ(st.member_names[0], "Hana");
    EXPECT_EQ(st.member_ids[0], ae_np_lan_local_player_id());
    EXPECT_EQ(st.password, "pw");
    EXPECT_TRUE(table().is_host(nullptr));

    table().leave(nullptr);
    EXPECT_FALSE(fs::exists(folder_->state_file()));
    RawSocket squatter("0.0.0.0", 7777);
    char endpoint[96] = "";
    EXPECT_EQ(table().create(nullptr, "Room", endpoint, "", nullptr, 1, 2), -4);
    EXPECT_FALSE(fs::exists(folder_->state_file()));
    EXPECT_FALSE(g_lnch_hosting_lan);
    EXPECT_EQ(g_lnch_lan_udp, -1);
}

// A lobby whose state file cannot be written is refused with its own answer:
// the launcher told the user the port was taken.
TEST_F(LanHost, a_lobby_file_that_cannot_be_written_is_not_a_taken_port)
{
    table().leave(nullptr);
    fs::create_directory(folder_->state_file()); // a folder where the file goes
    char endpoint[96] = "127.0.0.1:7777";
    EXPECT_EQ(table().create(nullptr, "Room", endpoint, "", nullptr, 1, 2), kNetplayCreateStateUnwritable);
    EXPECT_FALSE(g_lnch_hosting_lan);
    EXPECT_EQ(g_lnch_lan_udp, -1) << "the port is given back";
    fs::remove(folder_->state_file());
}

TEST_F(LanHost, each_join_form_seats_its_member_with_the_offer_its_tail_gives)
{
    struct Case {
        std::string join;
        std::string id;             // "" for the older form: made from the source
        LanSlotBios bios;
    } cases[] = {
        {"ZUBL3 JOIN\nid-a\nAnn\npw\nscph1001\n1\n1\n", "id-a", {1, 0, 1, 1}},
        {"ZUBL3 JOIN\nid-b\nBo\npw\nopenbios\n0\n0", "id-b", {1, 1, 1, 0}},
        {"ZUBL3 JOIN\nid-c\nCy\npw\n", "id-c", kLanSlotBiosUnknown},           // no tail
        {"ZUBL3 JOIN\nid-d\nDi\npw", "id-d", kLanSlotBiosUnknown},             // password line without "\n"
        {"ZUBL3 JOIN\nid-e\nEd\npw\nretail\n1\n1\n", "id-e", kLanSlotBiosUnknown}, // another BIOS
        {"ZUBL1 JOIN\nFay\npw\n", "", kLanSlotBiosUnknown},
    };
    for (const Case& c : cases) {
        RawSocket guest;
        const std::string roster = ask(guest, c.join, "ZUBL3 UPDATE\n");
        ASSERT_FALSE(roster.empty()) << c.join;
        const std::string id = c.id.empty() ? "zubl1-7f000001-" + [&] {
            char port[8];
            snprintf(port, sizeof port, "%04x", guest.port());
            return std::string(port);
        }() : c.id;
        const AeLanLobbyState st = file();
        EXPECT_EQ(st.member_ids[1], id) << c.join;
        EXPECT_NE(roster.find(id + "\n"), std::string::npos) << roster;
        const LanSlotBios& b = g_lnch_lan_slot_bios[1];
        EXPECT_EQ(b.known, c.bios.known) << c.join;
        EXPECT_EQ(b.prefer_openbios, c.bios.prefer_openbios) << c.join;
        EXPECT_EQ(b.can_openbios, c.bios.can_openbios) << c.join;
        EXPECT_EQ(b.can_scph1001, c.bios.can_scph1001) << c.join;
        // The member leaves with the form it joined with.
        guest.send(kHost, c.id.empty() ? "ZUBL1 LEAVE\nFay\n" : "ZUBL3 LEAVE\n" + id + "\n");
        table().pump(nullptr);
        EXPECT_EQ(file().member_names[1], "") << c.join;
        EXPECT_EQ(g_lnch_lan_peer_ok[1], false) << c.join;
    }
}

TEST_F(LanHost, a_join_whose_name_line_is_unfinished_gets_no_answer)
{
    RawSocket guest;
    EXPECT_TRUE(silent(guest, "ZUBL3 JOIN\nid-a\nAnn"));
    EXPECT_TRUE(silent(guest, "ZUBL1 JOIN\nAnn"));
    EXPECT_EQ(ae_np_lan_member_count(file()), 1);
}

TEST_F(LanHost, the_host_answers_ping_prefixes_and_browse_until_it_starts)
{
    RawSocket guest;
    EXPECT_EQ(ask(guest, "ZUBL1 PINGxyz", "ZUBL"), kLanPongText);
    EXPECT_TRUE(silent(guest, "ZUBL1 PIN"));
    const std::string beacon = ask(guest, kLanBrowseText, "ZUBL1 BEACON\n");
    EXPECT_EQ(beacon, "ZUBL1 BEACON\nRoom\nPSX\n127.0.0.1:7777\n1\n2\n1\n1\n2\n4\n1\n");

    EXPECT_EQ(table().request_start(nullptr, nullptr), -1) << "the host alone cannot start";
    EXPECT_FALSE(ask(guest, "ZUBL3 JOIN\nid-a\nAnn\npw\n", "ZUBL3 UPDATE\n").empty());
    testing::internal::CaptureStdout();
    EXPECT_EQ(table().request_start(nullptr, nullptr), 0);
    EXPECT_EQ(table().request_start(nullptr, nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "corvalith: LAN settled session BIOS = openbios\ncorvalith: LAN settled session BIOS = openbios\n");
    EXPECT_EQ(file().session_id, 3u) << "each start counts the session on";
    int starts = 0;
    for (const std::string& heard : guest.heard())
        if (heard == "ZUBL1 START\n3\n2\n4\n1\nopenbios\n") ++starts;
    EXPECT_EQ(starts, kLanStartCopies) << "the second START, each sent more than once";
    EXPECT_TRUE(silent(guest, kLanBrowseText)) << "a started lobby is not announced";
}

TEST_F(LanHost, a_seat_stays_bound_to_its_address_when_the_socket_opens_again)
{
    RawSocket guest;
    RawSocket stranger;
    ASSERT_FALSE(ask(guest, "ZUBL3 JOIN\nid-a\nAnn\npw\n", "ZUBL3 UPDATE\n").empty());
    ae_np_lan_udp_close();
    EXPECT_FALSE(g_lnch_lan_peer_ok[1]) << "nobody is sent to without a socket";
    table().pump(nullptr);
    ASSERT_NE(g_lnch_lan_udp, -1) << "the pump opens the socket again, with no address known";
    EXPECT_TRUE(silent(stranger, "ZUBL3 JOIN\nid-a\nMallory\npw\n"));
    EXPECT_FALSE(g_lnch_lan_peer_ok[1]);
    EXPECT_EQ(file().member_names[1], "Ann");
    const std::string roster = ask(guest, "ZUBL3 JOIN\nid-a\nAnn\npw\n", "ZUBL3 UPDATE\n");
    EXPECT_NE(roster.find("id-a\nAnn\n"), std::string::npos) << roster;
    EXPECT_TRUE(g_lnch_lan_peer_ok[1]);
    EXPECT_EQ(file().member_names[1], "Ann");
}

// Anything on the LAN may send without pause: the host's pump handles a
// bounded number of datagrams per frame, so the launcher keeps drawing, and
// what waits is read at later pumps.
TEST_F(LanHost, a_flood_of_datagrams_holds_no_pump_for_long)
{
    std::atomic<bool> stop{false};
    std::vector<std::thread> flooders;
    for (int k = 0; k < 2; ++k)
        flooders.emplace_back([&stop] {
            RawSocket flooder;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!stop && std::chrono::steady_clock::now() < until) flooder.send(kHost, kLanBrowseText);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto began = std::chrono::steady_clock::now();
    table().pump(nullptr);
    const auto took = std::chrono::steady_clock::now() - began;
    stop = true;
    for (std::thread& t : flooders) t.join();
    EXPECT_LT(took, std::chrono::milliseconds(500));

    // What the flood left waiting is read at later pumps; a member then joins.
    for (int i = 0; i < 200; ++i) table().pump(nullptr);
    RawSocket guest;
    EXPECT_FALSE(ask(guest, "ZUBL3 JOIN\nid-a\nAnn\npw\n", "ZUBL3 UPDATE\n").empty());
}

// A member's name and id travel in every roster, which must fit one datagram
// whole: a join naming itself at length would cut the roster every other
// guest reads, and no one could join after it. A name is cut (never inside a
// character), an id of more than 64 characters is no join.
TEST_F(LanHost, a_joining_name_or_id_too_long_for_the_roster_does_not_shut_others_out)
{
    table().leave(nullptr);
    char endpoint[96] = "127.0.0.1:7777";
    g_lnch_game_players = 8;
    ASSERT_EQ(table().create(nullptr, "Room", endpoint, "pw", nullptr, 1, 8), 0);
    AeLanLobbyState eight = file();
    eight.slot_count = 8;
    ASSERT_TRUE(ae_np_write_lan_state(eight));

    RawSocket longwinded;
    // 94 letters and a two-byte character across the cut at 95.
    const std::string name = std::string(94, 'n') + "\xc3\xa9" + std::string(1200, 'x');
    EXPECT_FALSE(ask(longwinded, "ZUBL3 JOIN\nid-long\n" + name + "\npw\n", "ZUBL3 UPDATE\n").empty());
    EXPECT_EQ(file().member_names[1], std::string(94, 'n'));
    RawSocket long_id;
    EXPECT_TRUE(silent(long_id, "ZUBL3 JOIN\n" + std::string(65, 'i') + "\nIda\npw\n"));
    EXPECT_EQ(ae_np_lan_member_count(file()), 2);

    for (int k = 2; k < 8; ++k) {
        SCOPED_TRACE(k);
        RawSocket guest;
        const std::string id = "id-" + std::to_string(k) + std::string(60, 'g');
        const std::string roster = ask(guest, "ZUBL3 JOIN\n" + id + "\n" + std::string(95, char('a' + k)) + "\npw\n",
                                       "ZUBL3 UPDATE\n");
        AeLanLobbyState read;
        ASSERT_TRUE(ae_np_lan_parse_zubl3_update(roster.c_str(), &read)) << roster.size();
        EXPECT_EQ(ae_np_lan_find_slot_by_id(read, id), k);
        EXPECT_EQ(read.member_names[1], std::string(94, 'n'));
    }
}

TEST_F(LanHost, kick_and_move_never_touch_seat_zero)
{
    RawSocket guest;
    EXPECT_FALSE(ask(guest, "ZUBL3 JOIN\nid-a\nAnn\npw\n", "ZUBL3 UPDATE\n").empty());
    EXPECT_EQ(table().kick_member(nullptr, 0), -1);
    EXPECT_EQ(table().move_member(nullptr, 0, 1), -1);
    EXPECT_EQ(table().move_member(nullptr, 1, 1), -1);
    EXPECT_EQ(table().kick_member(nullptr, 2), -1);
    guest.heard();
    EXPECT_EQ(table().kick_member(nullptr, 1), 0);
    EXPECT_EQ(guest.heard(), std::vector<std::string>(kLanKickCopies, kLanKickText));
    EXPECT_EQ(table().kick_member(nullptr, 1), -1) << "the seat is free now";
    EXPECT_EQ(ae_np_lan_member_count(file()), 1);
}

} // namespace
