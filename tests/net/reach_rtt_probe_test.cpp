// UDP round-trip probe on 127.0.0.1: two probes measure each other (the
// peerless one adopts its first pinger and no other), pings are answered by
// the rules on their time text, pongs give the clamped round-trip time on an
// injected clock, and the endpoint texts of open and set_peer.
#include "net/reach/reach.h"
#include "tests/net/net_fixtures.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>

namespace {

using net_test::FakeClock;

// A plain socket on 127.0.0.1 that plays a peer by hand.
struct RawPeer {
    // Declared before fd on purpose: members are initialised in this order, and opening the socket
    // for fd writes the bound address into addr. With the order reversed, the empty initialiser of
    // addr would wipe the port again.
    sockaddr_in addr{};
    int fd = net_test::open_loopback_udp(&addr);
    ~RawPeer() { close(fd); }
    void send_to(const ONetRttProbe* p, const std::string& text) const
    {
        const sockaddr_in to = bound_address(p);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The next datagram within 200 ms, or "(none)".
    std::string receive() const
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) return "(none)";
        char buf[512];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A datagram of length zero gives an empty string, so it stays distinct from no datagram
        // at all.
        return n < 0 ? "(none)" : std::string(buf, size_t(n));
    }
    std::string text() const { return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)); }
    // Reads the port from the probe's own socket and then overwrites the address with loopback, so
    // the result can be used as a destination whatever local address the socket is bound to.
    static sockaddr_in bound_address(const ONetRttProbe* p)
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(p->sock, reinterpret_cast<sockaddr*>(&a), &len);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
};

// Gives the probe's endpoint in the text form that set_peer takes, so one probe can be pointed at
// another.
std::string endpoint_of(const ONetRttProbe* p)
{
    return "127.0.0.1:" + std::to_string(ntohs(RawPeer::bound_address(p).sin_port));
}

// Waits until a datagram is there for the probe, then pumps once.
int32_t pump_soon(ONetRttProbe* p, int32_t* rtt, uint64_t* echoed = nullptr)
{
    // The result of the poll is ignored: if nothing arrives in time the pump still runs, and a
    // lost datagram shows as a failed expectation instead of a test that hangs.
    pollfd w{p->sock, POLLIN, 0};
    poll(&w, 1, 200);
    return onet_rtt_probe_pump_ex(p, rtt, echoed);
}

// TearDown closes both probes even when an ASSERT ends a test early, and also in tests that open
// just one, so close has to accept the address of a null handle.
class RttProbe : public ::testing::Test {
protected:
    void TearDown() override
    {
        onet_rtt_probe_close(&a_);
        onet_rtt_probe_close(&b_);
    }
    ONetRttProbe* a_ = nullptr;
    ONetRttProbe* b_ = nullptr;
};

TEST_F(RttProbe, a_peerless_probe_answers_and_adopts_its_first_pinger_only)
{
    ASSERT_EQ(onet_rtt_probe_open(&a_, nullptr), 0);
    ASSERT_EQ(onet_rtt_probe_open(&b_, nullptr), 0);
    EXPECT_EQ(onet_rtt_probe_ping_ts(a_, nullptr), -1) << "no peer yet";
    // Only b_ is told its peer; a_ has to learn b_ from the ping it receives.
    ASSERT_EQ(onet_rtt_probe_set_peer(b_, endpoint_of(a_).c_str()), 0);

    uint64_t sent = 0;
    ASSERT_EQ(onet_rtt_probe_ping_ts(b_, &sent), 0);
    EXPECT_NE(sent, 0u);
    int32_t rtt = -1;
    EXPECT_EQ(pump_soon(a_, &rtt), 0) << "a ping yields no round-trip time";
    ASSERT_TRUE(a_->peer_valid);
    // Ports are enough to tell the probes apart, since both talk over loopback.
    EXPECT_EQ(ntohs(a_->peer.sin_port), ntohs(RawPeer::bound_address(b_).sin_port));
    uint64_t echoed = 0;
    // The pong read here was sent from inside the pump of a_ above, so a_ has to be pumped before
    // b_.
    ASSERT_EQ(pump_soon(b_, &rtt, &echoed), 1);
    EXPECT_EQ(echoed, sent);
    EXPECT_GE(rtt, 0);
    // This test runs on the probe's own clock, so the time can be checked against a range but not
    // an exact value.
    EXPECT_LT(rtt, 1000);

    // The adopted peer is measured in turn; a second pinger is answered but not adopted.
    RawPeer other;
    other.send_to(a_, "ONETDJ1\nPING\n77\n");
    EXPECT_EQ(pump_soon(a_, &rtt), 0);
    EXPECT_EQ(other.receive(), "ONETDJ1\nPONG\n77\n");
    EXPECT_EQ(ntohs(a_->peer.sin_port), ntohs(RawPeer::bound_address(b_).sin_port));
    ASSERT_EQ(onet_rtt_probe_ping_ts(a_, nullptr), 0);
    // b_ must pump first: that call answers the ping, and only then is there a pong for a_ to
    // measure.
    EXPECT_EQ(pump_soon(b_, &rtt), 0);
    EXPECT_EQ(pump_soon(a_, &rtt), 1);

    // An empty peer text clears the peer: pings fail until one is set again.
    EXPECT_EQ(onet_rtt_probe_set_peer(a_, ""), 0);
    EXPECT_EQ(onet_rtt_probe_ping_ts(a_, nullptr), -1);
}

TEST_F(RttProbe, pings_are_answered_by_the_rules_on_their_time_text)
{
    ASSERT_EQ(onet_rtt_probe_open(&a_, nullptr), 0);
    // The third line of a ping is echoed as text and need not be a number: in the CR LF row "abc"
    // comes back without its carriage return and "more" is dropped. A missing third line is
    // answered with 0. 240 characters are still echoed, 241 get no answer.
    struct Case {
        const char* name;
        std::string ping;
        std::string answer;
    } cases[] = {
        {"plain", "ONETDJ1\nPING\n1234\n", "ONETDJ1\nPONG\n1234\n"},
        {"no line 3", "ONETDJ1\nPING\n", "ONETDJ1\nPONG\n0\n"},
        {"no line feed after the verb", "ONETDJ1\nPING", "ONETDJ1\nPONG\n0\n"},
        {"CR LF and more lines", "ONETDJ1\r\nPING\r\nabc\r\nmore\n", "ONETDJ1\nPONG\nabc\n"},
        {"240 characters", "ONETDJ1\nPING\n" + std::string(240, '7') + "\n", "ONETDJ1\nPONG\n" + std::string(240, '7') + "\n"},
        {"241 characters", "ONETDJ1\nPING\n" + std::string(241, '7') + "\n", "(none)"},
        {"another magic", "ONETDJ2\nPING\n5\n", "(none)"},
        {"another verb", "ONETDJ1\nPINGS\n5\n", "(none)"},
    };
    RawPeer first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        first.send_to(a_, c.ping);
        int32_t rtt = -1;
        EXPECT_EQ(pump_soon(a_, &rtt), 0);
        EXPECT_EQ(first.receive(), c.answer);
    }
    ASSERT_TRUE(a_->peer_valid) << "an unanswered long ping still made its sender the peer";
    EXPECT_EQ(ntohs(a_->peer.sin_port), ntohs(first.addr.sin_port));
}

TEST_F(RttProbe, pongs_give_the_clamped_round_trip_time_one_per_call)
{
    ASSERT_EQ(onet_rtt_probe_open(&a_, nullptr), 0);
    FakeClock clock;
    // The probe now points at a clock on this test's stack, so it must not be pumped once the test
    // body has ended.
    a_->clock_fn = FakeClock::read;
    a_->clock_user = &clock;
    RawPeer peer;
    // The time is now minus the echoed number, capped at 60000: 71000 - 1000 = 70000 gives 60000.
    // An echo later than now, such as 2000 at 1045, is refused. No peer is set on a_ here, so
    // pongs count without one.
    struct Case {
        const char* name;
        std::string pong;
        uint64_t now;
        int32_t rc;
        int32_t rtt;
    } cases[] = {
        {"45 ms", "ONETDJ1\nPONG\n1000\n", 1045, 1, 45},
        {"same millisecond", "ONETDJ1\nPONG\n1000\n", 1000, 1, 0},
        {"70 s old", "ONETDJ1\nPONG\n1000\n", 71000, 1, 60000},
        {"from the future", "ONETDJ1\nPONG\n2000\n", 1045, 0, -1},
        {"not a number", "ONETDJ1\nPONG\nsoon\n", 1045, 0, -1},
        {"empty time", "ONETDJ1\nPONG\n\n", 1045, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.now = c.now;
        peer.send_to(a_, c.pong);
        // Rows that expect -1 check that a refused pong leaves the caller's variable untouched.
        int32_t rtt = -1;
        EXPECT_EQ(pump_soon(a_, &rtt), c.rc);
        EXPECT_EQ(rtt, c.rtt);
    }

    // Two pongs waiting: one per call.
    clock.now = 5000;
    peer.send_to(a_, "ONETDJ1\nPONG\n4990\n");
    peer.send_to(a_, "ONETDJ1\nPONG\n4980\n");
    pollfd w{a_->sock, POLLIN, 0};
    poll(&w, 1, 200);
    // The poll returns as soon as the first pong is readable; the pause lets the second one queue
    // up too, so the first pump really has two to choose from.
    usleep(10000);
    int32_t rtt = -1;
    uint64_t echoed = 0;
    EXPECT_EQ(onet_rtt_probe_pump_ex(a_, &rtt, &echoed), 1);
    EXPECT_EQ(rtt, 10);
    EXPECT_EQ(onet_rtt_probe_pump_ex(a_, &rtt, &echoed), 1);
    EXPECT_EQ(rtt, 20);
    EXPECT_EQ(echoed, 4980u);
    EXPECT_EQ(onet_rtt_probe_pump_ex(a_, &rtt, &echoed), 0);

    // Without a place for the time, a pong only reports what it echoed.
    peer.send_to(a_, "ONETDJ1\nPONG\n4321\n");
    EXPECT_EQ(pump_soon(a_, nullptr, &echoed), 0);
    EXPECT_EQ(echoed, 4321u);
}

TEST_F(RttProbe, endpoint_texts_and_absent_handles)
{
    const std::string long_host(128, 'h');
    // In turn: port 0, a port one above 65535, a host of 128 characters, no colon, and letters
    // after the digits.
    for (const std::string& bad : {std::string(":0"), std::string("127.0.0.1:65536"), long_host + ":7777",
                                   std::string("127.0.0.1"), std::string("127.0.0.1:12ab")}) {
        // A marker that is not null and is never dereferenced: it shows that a failed open itself
        // writes null to the handle.
        ONetRttProbe* p = reinterpret_cast<ONetRttProbe*>(1);
        EXPECT_EQ(onet_rtt_probe_open(&p, bad.c_str()), -1) << bad;
        EXPECT_EQ(p, nullptr);
    }
    ASSERT_EQ(onet_rtt_probe_open(&a_, ""), 0);
    EXPECT_EQ(onet_rtt_probe_set_peer(a_, "127.0.0.1:0"), -1);
    EXPECT_FALSE(a_->peer_valid);
    // A valid peer is set first so that the failed set after it has something to clear.
    EXPECT_EQ(onet_rtt_probe_set_peer(a_, "127.0.0.1:9"), 0);
    EXPECT_TRUE(a_->peer_valid);
    EXPECT_EQ(onet_rtt_probe_set_peer(a_, "nonsense"), -1);
    EXPECT_FALSE(a_->peer_valid) << "a failed set leaves the peer cleared";

    EXPECT_EQ(onet_rtt_probe_open(nullptr, nullptr), -1);
    EXPECT_EQ(onet_rtt_probe_set_peer(nullptr, ""), -1);
    EXPECT_EQ(onet_rtt_probe_ping_ts(nullptr, nullptr), -1);
    EXPECT_EQ(onet_rtt_probe_pump_ex(nullptr, nullptr, nullptr), -1);
    onet_rtt_probe_close(nullptr);
    onet_rtt_probe_close(&b_);
}

} // namespace
