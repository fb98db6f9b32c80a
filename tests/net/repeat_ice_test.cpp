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

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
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

// Agents made with `c`, set gathering for `gathering_ms` and destroyed, one
// after another: the last `rounds` of them leave nothing behind.
void expect_rounds_hold_nothing(const ONetIceConfig& c, int rounds, int gathering_ms)
{
    auto round = [&] {
        ::testing::internal::CaptureStderr();
        ONetIceAgent* agent = onet_ice_agent_create(&c, ignore_signal, nullptr);
        if (agent) {
            EXPECT_EQ(ice_gather_now(agent), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(gathering_ms));
            onet_ice_agent_destroy(agent);
        }
        ::testing::internal::GetCapturedStderr();
        ASSERT_NE(agent, nullptr);
    };
    round(); // GLib's own threads and descriptors start with the first agent
    const int fds = resource_test::open_fds();
    const long threads = resource_test::threads();
    for (int i = 0; i < rounds; ++i) round();
    EXPECT_EQ(resource_test::open_fds(), fds);
    EXPECT_LE(resource_test::threads(), threads);
}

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
        expect_rounds_hold_nothing(c, k.rounds, 100);
    }
}

// The same with coturn: the destroy comes while the allocation is under way,
// or after it was granted, when the close releases it.
TEST(RepeatIce, agents_of_a_live_turn_server_made_and_destroyed_many_times_hold_no_socket_or_thread)
{
    const ice_test::Turn turn = ice_test::test_turn();
    if (!turn.available) GTEST_SKIP() << turn.why;
    struct Case {
        const char* what;
        int gathering_ms;
    } cases[] = {
        {"destroyed while the allocation is under way", 0},
        {"destroyed with its allocation granted", 100},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        expect_rounds_hold_nothing(ice_test::relay_config(turn, true), 10, k.gathering_ms);
    }
}

// A UDP relay between an agent and coturn that can be cut: until then it
// carries every datagram both ways; after, the server is gone for the agent.
// coturn keeps the allocation of a cut relay until it expires and refuses a
// new one from the same address and port, so each relay speaks to coturn from
// an address of the loopback range of its own choosing, which no later relay
// of this or another test process is likely to reuse.
class CuttableRelay {
public:
    explicit CuttableRelay(const ice_test::Turn& turn)
    {
        front_ = loopback_socket(INADDR_LOOPBACK, &front_port_);
        std::random_device random;
        std::uniform_int_distribution<uint32_t> byte(1, 254);
        const uint32_t back_address = 127u << 24 | byte(random) << 16 | byte(random) << 8 | byte(random);
        uint16_t unused = 0;
        back_ = loopback_socket(back_address, &unused);
        server_.sin_family = AF_INET;
        inet_pton(AF_INET, turn.host.c_str(), &server_.sin_addr);
        server_.sin_port = htons(turn.port);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~CuttableRelay()
    {
        thread_.request_stop();
        thread_.join();
        close(front_);
        close(back_);
    }
    uint16_t port() const { return front_port_; }
    void cut() { cut_ = true; }

private:
    static int loopback_socket(uint32_t address, uint16_t* port)
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(address);
        bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        socklen_t length = sizeof at;
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
        *port = ntohs(at.sin_port);
        return fd;
    }
    void run(const std::stop_token& stop)
    {
        sockaddr_in agent{};
        char buffer[2048];
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            if (poll(fds, 2, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t n = recvfrom(front_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (n > 0 && !cut_) {
                agent = from;
                sendto(back_, buffer, size_t(n), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
            }
            n = recv(back_, buffer, sizeof buffer, 0);
            if (n > 0 && !cut_ && agent.sin_port)
                sendto(front_, buffer, size_t(n), 0, reinterpret_cast<const sockaddr*>(&agent), sizeof agent);
        }
    }

    int front_ = -1, back_ = -1;
    uint16_t front_port_ = 0;
    sockaddr_in server_{};
    std::atomic<bool> cut_{false};
    std::jthread thread_;
};

std::atomic<int> s_relay_candidates{0};
void count_relay_candidates(const ONetSignal* signal, void*)
{
    if (signal->type == kONetSignalLocalCandidate && std::strstr(signal->text, " typ relay")) ++s_relay_candidates;
}

// An agent that gets its TURN allocation through `relay`, which is then cut,
// so that the destroy's release goes unanswered. Returns once the destroy has.
void destroy_after_the_turn_server_went_silent(const ice_test::Turn& turn)
{
    CuttableRelay relay(turn);
    ONetIceConfig c = ice_test::relay_config(turn, true);
    c.turn_host = "127.0.0.1";
    c.turn_port = relay.port();
    s_relay_candidates = 0;
    ::testing::internal::CaptureStderr();
    ONetIceAgent* agent = onet_ice_agent_create(&c, count_relay_candidates, nullptr);
    if (!agent) {
        ::testing::internal::GetCapturedStderr();
        FAIL() << "no agent";
    }
    EXPECT_EQ(ice_gather_now(agent), 0);
    for (int wait = 0; wait < 300 && s_relay_candidates == 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        onet_ice_agent_poll(agent);
    }
    relay.cut();
    onet_ice_agent_destroy(agent);
    ::testing::internal::GetCapturedStderr();
    EXPECT_GT(s_relay_candidates.load(), 0) << "the allocation was granted";
}

// An agent whose TURN server went silent after granting its allocation: the
// destroy stops waiting for the release before libnice gives up on it, and
// the agent must still give back its socket, its event descriptors and its
// loop thread, which it does once libnice's close completes, just after the
// destroy returned. Agents are destroyed one after another, each while the
// one before may still be closing.
TEST(RepeatIce, agents_whose_turn_server_went_silent_hold_no_socket_or_thread)
{
    const ice_test::Turn turn = ice_test::test_turn();
    if (!turn.available) GTEST_SKIP() << turn.why;
    {
        // GLib's own threads and descriptors start with the first agent; this
        // one has host candidates only and is freed within its destroy.
        ONetIceConfig c = ice_test::loopback_config(true);
        ONetIceAgent* agent = onet_ice_agent_create(&c, ignore_signal, nullptr);
        ASSERT_NE(agent, nullptr);
        EXPECT_EQ(ice_gather_now(agent), 0);
        onet_ice_agent_destroy(agent);
    }
    const int fds = resource_test::open_fds();
    const long threads = resource_test::threads();
    for (int i = 0; i < 4; ++i) destroy_after_the_turn_server_went_silent(turn);
    const bool given_back = ice_test::run_until([] {}, [&] {
        return resource_test::open_fds() == fds && resource_test::threads() <= threads;
    });
    EXPECT_TRUE(given_back) << resource_test::open_fds() << " descriptors (" << fds << " before), "
                            << resource_test::threads() << " threads (" << threads << " before)";
}

// The process may end right after such a destroy, while the agent's loop
// thread still waits for libnice's close: the exit is clean (and, in the
// sanitizer build, nothing is reported).
TEST(RepeatIce, a_process_ends_cleanly_while_an_agent_still_closes)
{
    const ice_test::Turn turn = ice_test::test_turn();
    if (!turn.available) GTEST_SKIP() << turn.why;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            destroy_after_the_turn_server_went_silent(turn);
            std::exit(::testing::Test::HasFailure() ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
