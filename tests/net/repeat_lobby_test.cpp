// Opening and closing lobbies many times in one process, as a player who
// goes in and out of the netplay page does, inside a network namespace of the
// test's own: the online lobby client connecting to a listener on 127.0.0.1
// and disconnecting (once connected, and while its connect worker still
// runs), and a LAN lobby created and left through the launcher's table.
// Every round must give back its sockets, its worker thread and its files.
#include "tests/net/lan_fixtures.h"
#include "tests/support/resource_counts.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>

namespace {

using namespace lan_test;

const auto* const kPrivateNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// A TCP listener on 127.0.0.1 that takes every connection and drops it.
class Listener {
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in any = address("127.0.0.1", 0);
        bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        listen(fd_, 64);
        sockaddr_in at{};
        socklen_t length = sizeof at;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }
    void drop_clients()
    {
        for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0;) close(client);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Pumps until the client's connection is made; false after five seconds.
bool pump_until_connected()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        psx_lobby_pump();
        if (g_lc.connected && g_lc.sock >= 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

class RepeatLobby : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PRIVATE_NETWORK();
        reset_all();
        folder_ = std::make_unique<WorkingFolder>("repeat");
    }
    void TearDown() override
    {
        reset_all();
        folder_.reset();
    }
    std::unique_ptr<WorkingFolder> folder_;
};

TEST_F(RepeatLobby, connecting_and_disconnecting_many_times_holds_no_socket_or_thread)
{
    Listener listener;
    const std::string url = "ws://127.0.0.1:" + std::to_string(listener.port()) + "/lobby";
    for (const bool wait_for_connection : {true, false}) {
        SCOPED_TRACE(wait_for_connection ? "connected" : "worker still running");
        const int fds = resource_test::open_fds();
        const long threads = resource_test::threads();
        for (int i = 0; i < 200; ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(psx_lobby_connect(url.c_str()), 0);
            if (wait_for_connection) {
                ASSERT_TRUE(pump_until_connected());
            }
            psx_lobby_disconnect();
            EXPECT_EQ(g_lc.sock, -1);
            EXPECT_EQ(g_lc.connected, 0);
            listener.drop_clients();
        }
        // What a disconnect left to the connect worker is collected by the
        // pump that runs every frame.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((resource_test::open_fds() != fds || resource_test::threads() > threads) &&
               std::chrono::steady_clock::now() < deadline) {
            psx_lobby_pump();
            listener.drop_clients();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(resource_test::open_fds(), fds);
        EXPECT_LE(resource_test::threads(), threads);
    }
}

TEST_F(RepeatLobby, creating_and_leaving_a_lan_lobby_many_times_holds_no_socket_or_file)
{
    table().set_player_name(nullptr, "Hana");
    const int fds = resource_test::open_fds();
    const long threads = resource_test::threads();
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        char endpoint[96] = "127.0.0.1:7777";
        ASSERT_EQ(table().create(nullptr, "Room", endpoint, "pw", nullptr, 1, 2), 0);
        ASSERT_TRUE(table().is_host(nullptr));
        table().pump(nullptr);
        table().leave(nullptr);
        table().pump(nullptr);
        ASSERT_FALSE(table().in_lobby(nullptr));
        ASSERT_FALSE(fs::exists(folder_->state_file()));
    }
    EXPECT_EQ(resource_test::open_fds(), fds);
    EXPECT_LE(resource_test::threads(), threads);
    EXPECT_EQ(g_lnch_lan_udp, -1);
}

} // namespace
