// ICE agents made, set gathering and destroyed many times in one process, as
// a player who starts online matches one after another does: every agent
// must give back its sockets and its loop thread, also when its TURN server
// never answers and the agent's close has to give up waiting for it.
#include "tests/net/ice_fixtures.h"
#include "tests/support/resource_counts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

// A UDP socket on 127.0.0.1 that takes every datagram and answers none: a
// TURN server that has gone away without closing its port.
class SilentServer {
public:
    SilentServer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        socklen_t length = sizeof at;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
    }
    ~SilentServer() { close(fd_); }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

void ignore_signal(const ONetSignal*, void*) {}

TEST(RepeatIce, agents_made_and_destroyed_many_times_hold_no_socket_or_thread)
{
    SilentServer silent;
    struct Case {
        const char* what;
        bool turn;
        int rounds;
    } cases[] = {
        {"host candidates only", false, 30},
        {"a TURN server that never answers", true, 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ONetIceConfig c = ice_test::loopback_config(true);
        if (k.turn) {
            c.turn_host = "127.0.0.1";
            c.turn_port = silent.port();
            c.turn_user = "user";
            c.turn_password = "password";
        }
        auto round = [&] {
            ::testing::internal::CaptureStderr();
            ONetIceAgent* agent = onet_ice_agent_create(&c, ignore_signal, nullptr);
            ASSERT_NE(agent, nullptr);
            EXPECT_EQ(ice_gather_now(agent), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            onet_ice_agent_destroy(agent);
            ::testing::internal::GetCapturedStderr();
        };
        round(); // GLib's own threads and descriptors start with the first agent
        const int fds = resource_test::open_fds();
        const long threads = resource_test::threads();
        for (int i = 0; i < k.rounds; ++i) round();
        EXPECT_EQ(resource_test::open_fds(), fds);
        EXPECT_LE(resource_test::threads(), threads);
    }
}

} // namespace
