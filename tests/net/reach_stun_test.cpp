// STUN binding discovery: the response check as a table, then the exchange
// against a scripted responder on 127.0.0.1 (lost first request, malformed
// and foreign answers, silence, a flood from another port, the resend
// schedule), the local bind rules, and a real STUN server (coturn on
// 127.0.0.1, started by the test command) when one is given.
#include "net/reach/reach.h"
#include "tests/net/net_fixtures.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using net_test::Bytes;

// The transaction id of the parser table. In the exchange tests the id is copied from the request
// instead, and a response built with this one counts as foreign.
constexpr uint8_t kTid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The value is kept without padding; response() adds that when it lays out the message.
struct Attr {
    uint16_t type;
    Bytes value;
};

// Writes the high byte first, as STUN expects: 0x2112 becomes 0x21, 0x12.
void put_be16(Bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put_be32(Bytes& b, uint32_t v)
{
    put_be16(b, uint16_t(v >> 16));
    put_be16(b, uint16_t(v));
}

// An address attribute value: reserved byte, family, port, address (the
// XOR form is applied here when asked).
Attr address_attr(bool xored, uint32_t ip, uint16_t port, uint8_t family = 1)
{
    // ip and port are in host order. Port 40000 is 0x9C40 and goes out as 0x9C40 ^ 0x2112 = 0xBD52
    // in the XOR form. The value is 8 bytes long whatever the family says, so family 2 makes an
    // attribute whose only flaw is its family.
    Attr a{uint16_t(xored ? 0x0020 : 0x0001), {}};
    a.value.push_back(0);
    a.value.push_back(family);
    put_be16(a.value, xored ? uint16_t(port ^ 0x2112) : port);
    put_be32(a.value, xored ? ip ^ 0x2112A442u : ip);
    return a;
}

// Builds a 20-byte header followed by the attributes. The body is made first because the header
// carries its padded length. tid must point to 12 readable bytes.
Bytes response(const std::vector<Attr>& attrs, const uint8_t* tid = kTid, uint16_t type = 0x0101)
{
    Bytes body;
    for (const Attr& a : attrs) {
        put_be16(body, a.type);
        // The attribute's own length leaves out the padding: "corv1" is announced as 5 bytes and
        // then filled with three zeros to 8. Since each attribute ends on a multiple of 4, the
        // size of the whole body is enough to tell how many zeros are needed.
        put_be16(body, uint16_t(a.value.size()));
        body.insert(body.end(), a.value.begin(), a.value.end());
        while (body.size() % 4) body.push_back(0);
    }
    Bytes b;
    put_be16(b, type);
    // The length counts what follows the header, not the 20 header bytes themselves.
    put_be16(b, uint16_t(body.size()));
    put_be32(b, 0x2112A442u);
    b.insert(b.end(), tid, tid + 12);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Gives the address in host order, the order in which the discovery functions return it: ip4(203,
// 0, 113, 9) is 0xCB007109.
constexpr uint32_t ip4(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return a << 24 | b << 16 | c << 8 | d;
}

TEST(StunParse, answers_the_xor_mapping_and_refuses_the_whole_reply_for_one_bad_attribute)
{
    const uint32_t pub = ip4(203, 0, 113, 9);
    const Attr software{0x8022, {'c', 'o', 'r', 'v', '1'}}; // padded to 8
    // Shifts the length field in the header and leaves the bytes as they are. One address
    // attribute makes a body of 4 + 8 = 12, so +4 claims 16 bytes where 12 follow, and -2 claims
    // 10, which is no multiple of 4.
    auto with_length = [](Bytes b, int delta) {
        const uint16_t len = uint16_t(((b[2] << 8) | b[3]) + delta);
        b[2] = uint8_t(len >> 8);
        b[3] = uint8_t(len);
        return b;
    };
    // Bytes 22 and 23 are the first attribute's length: 20 header bytes, then 2 for its type. The
    // message must therefore hold at least one attribute. In the table an 8-byte value claims 12,
    // four more than the message has.
    auto first_attr_length = [](Bytes b, uint16_t len) {
        b[22] = uint8_t(len >> 8);
        b[23] = uint8_t(len);
        return b;
    };
    uint8_t other_tid[12] = {9};
    // rc is 0 for a mapping, -1 for a refused reply and 1 for a reply to some other transaction,
    // which a caller can skip while it goes on waiting. ip and port are compared only when rc is
    // 0; the zeros in the other rows are fillers.
    struct Case {
        const char* name;
        Bytes message;
        int32_t rc;
        uint32_t ip;
        uint16_t port;
    } cases[] = {
        {"both: xor wins", response({address_attr(false, ip4(198, 51, 100, 1), 1), address_attr(true, pub, 40000)}), 0,
         pub, 40000},
        {"mapped only", response({software, address_attr(false, pub, 5)}), 0, pub, 5},
        {"last valid xor", response({address_attr(true, ip4(1, 2, 3, 4), 9), address_attr(true, pub, 7)}), 0, pub, 7},
        {"ipv6 family", response({address_attr(true, pub, 40000, 2)}), -1, 0, 0},
        {"bad mapped beside good xor", response({address_attr(true, pub, 1), address_attr(false, pub, 0)}), -1, 0, 0},
        {"port 0", response({address_attr(true, pub, 0)}), -1, 0, 0},
        {"address 0.x", response({address_attr(true, ip4(0, 1, 2, 3), 1)}), -1, 0, 0},
        {"address 239.1.2.3", response({address_attr(true, ip4(239, 1, 2, 3), 1)}), -1, 0, 0},
        {"address attribute of 12 bytes", response({{0x0020, Bytes(12, 1)}}), -1, 0, 0},
        {"no address attribute", response({software}), -1, 0, 0},
        {"length field too long", with_length(response({address_attr(true, pub, 1)}), 4), -1, 0, 0},
        {"length field not a multiple of 4", with_length(response({address_attr(true, pub, 1)}), -2), -1, 0, 0},
        {"attribute overruns the message", first_attr_length(response({{0x8022, Bytes(8, 1)}}), 12), -1, 0, 0},
        {"error response", response({address_attr(true, pub, 1)}, kTid, 0x0111), -1, 0, 0},
        {"another transaction", response({address_attr(true, pub, 1)}, other_tid), 1, 0, 0},
        {"header only", response({}), -1, 0, 0},
        {"too short", Bytes(19, 0), -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting values that match no row, so a success that fails to write its outputs is
        // noticed.
        uint32_t ip = 0xFFFFFFFFu;
        uint16_t port = 0xFFFF;
        const int32_t rc = onet_stun_parse_binding_response_ex(c.message.data(), c.message.size(), kTid, &ip, &port);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(ip, c.ip);
            EXPECT_EQ(port, c.port);
        }
    }
    const Bytes good = response({address_attr(true, pub, 1)});
    uint32_t ip = 0;
    // The port output may be null; the transaction id and the address output may not.
    EXPECT_EQ(onet_stun_parse_binding_response_ex(good.data(), good.size(), kTid, &ip, nullptr), 0);
    EXPECT_EQ(onet_stun_parse_binding_response_ex(good.data(), good.size(), nullptr, &ip, nullptr), -1);
    EXPECT_EQ(onet_stun_parse_binding_response_ex(good.data(), good.size(), kTid, nullptr, nullptr), -1);
}

// ---- a scripted STUN server on 127.0.0.1 ----

using Clock = std::chrono::steady_clock;

// One datagram as the responder received it: from is where the answers go and what answer_for
// reports, at is when it was read, which the schedule test measures by.
struct Request {
    Bytes data;
    sockaddr_in from;
    Clock::time_point at;
};

// Answers each request with what `script` returns (nothing for an empty
// list), on a thread of its own, until destroyed.
class Responder {
public:
    using Script = std::function<std::vector<Bytes>(const Request&, int index)>;
    // Port 0 lets the system choose, and getsockname then reads the choice back. If the bind fails
    // no thread is started, and bound() tells the test.
    explicit Responder(Script script, uint16_t port = 0) : script_(std::move(script))
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        socklen_t len = sizeof a;
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        port_ = ntohs(a.sin_port);
        // Started in the body and not in the initialiser list, because run() uses mutex_ and
        // requests_, which are declared after thread_ and would not exist yet.
        if (bound_) thread_ = std::thread([this] { run(); });
    }
    // The thread sees stop_ at its next turn, at most about 10 ms later when idle. It is joined
    // before the socket is closed, so it never polls a closed descriptor, and a script may refer
    // to variables declared before its responder.
    ~Responder()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }
    // Returns a copy taken under the lock, since the thread may be appending while the test reads.
    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The short wait bounds how long the destructor can be held; a timeout or an error
            // just leads back to the check of stop_.
            if (poll(&p, 1, 10) <= 0) continue;
            Request r;
            r.data.resize(2048);
            socklen_t len = sizeof r.from;
            const ssize_t n = recvfrom(fd_, r.data.data(), r.data.size(), 0, reinterpret_cast<sockaddr*>(&r.from), &len);
            if (n <= 0) continue;
            r.data.resize(size_t(n));
            r.at = Clock::now();
            int index;
            {
                // The request is recorded before it is answered, so a test whose call has returned
                // with an answer finds that request in requests(). The lock is released before the
                // script runs and the answers are sent. index counts from 0 over the responder's
                // whole life, not per call.
                std::lock_guard<std::mutex> g(mutex_);
                index = int(requests_.size());
                requests_.push_back(r);
            }
            for (const Bytes& b : script_(r, index))
                sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&r.from), sizeof r.from);
        }
    }
    Script script_;
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Request> requests_;
};

// The success response a real server gives: the source it saw, XOR-mapped.
Bytes answer_for(const Request& r)
{
    // The transaction id starts at byte 8 of the request, after type, length and cookie, so this
    // needs a request with a full header. Address and port are turned back to host order because
    // address_attr takes them so.
    return response({address_attr(true, ntohl(r.from.sin_addr.s_addr), ntohs(r.from.sin_port))}, r.data.data() + 8);
}

// Names a definite port instead of 0, so that a test knows beforehand which endpoint the server
// should report.
std::string loopback_bind()
{
    return "127.0.0.1:" + std::to_string(net_test::unused_loopback_udp_port());
}

// Fractions are cut off, so 249.9 ms reads as 249; the lower bounds in the tests sit 10 ms below
// the nominal times.
long ms_since(Clock::time_point t)
{
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The variable overrides the default STUN host. It is cleared before each test, so that a value
// from the environment cannot leak in, and afterwards, so that a test's own value does not stay
// behind.
class StunExchange : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("ONET_STUN_HOST"); }
    void TearDown() override { unsetenv("ONET_STUN_HOST"); }
};

TEST_F(StunExchange, a_lost_first_request_is_answered_after_the_resend)
{
    Responder server([](const Request& r, int i) { return i == 0 ? std::vector<Bytes>{} : std::vector<Bytes>{answer_for(r)}; });
    const std::string bind = loopback_bind();
    ONetStunConfig config{"127.0.0.1", server.port(), 750};
    char text[32] = "stale";
    const auto start = Clock::now();
    ASSERT_EQ(onet_external_udp_endpoint_discover(&config, bind.c_str(), text, sizeof text), 0);
    // The first request gets no answer, so success cannot come before the resend at 250 ms.
    EXPECT_GE(ms_since(start), 240);
    EXPECT_STREQ(text, bind.c_str()) << "the server saw the request come from the bound port";

    const std::vector<Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const Request& r : requests) {
        // A request is a bare header: type 0x0001, length 0, the cookie in bytes 4 to 7 and the
        // transaction id in the last 12.
        ASSERT_EQ(r.data.size(), 20u);
        EXPECT_EQ(r.data[0], 0x00);
        EXPECT_EQ(r.data[1], 0x01);
        EXPECT_EQ(r.data[2] | r.data[3], 0);
        EXPECT_EQ(Bytes(r.data.begin() + 4, r.data.begin() + 8), (Bytes{0x21, 0x12, 0xA4, 0x42}));
    }
    EXPECT_EQ(Bytes(requests[0].data.begin() + 8, requests[0].data.end()),
              Bytes(requests[1].data.begin() + 8, requests[1].data.end()))
        << "a resend keeps the transaction";

    // A second call draws a new transaction id.
    ASSERT_EQ(onet_external_udp_endpoint_discover(&config, bind.c_str(), text, sizeof text), 0);
    // The responder's index is already 2 here, so this call is answered at its first send and the
    // last recorded request belongs to it.
    const Bytes again = server.requests().back().data;
    EXPECT_NE(Bytes(again.begin() + 8, again.end()), Bytes(requests[0].data.begin() + 8, requests[0].data.end()));
}

TEST_F(StunExchange, ignored_answers_continue_the_wait_and_malformed_ones_mark_the_timeout)
{
    // Both failures come at the deadline: -5 when malformed answers to this transaction arrived
    // during the wait, -4 when none did. A bad reply does not end the wait, so a good one after it
    // still gives 0.
    struct Case {
        const char* name;
        Responder::Script script;
        int32_t rc;
    } cases[] = {
        {"another transaction, then the answer",
         [](const Request& r, int) {
             uint8_t tid[12] = {0xEE};
             return std::vector<Bytes>{response({address_attr(true, ip4(203, 0, 113, 1), 1)}, tid), answer_for(r)};
         },
         0},
        {"an error response, then the answer",
         [](const Request& r, int) {
             return std::vector<Bytes>{response({}, r.data.data() + 8, 0x0111), answer_for(r)};
         },
         0},
        {"only malformed answers",
         [](const Request& r, int) {
             // It carries the right transaction but port 0, so it counts as malformed and not as
             // foreign.
             return std::vector<Bytes>{response({address_attr(true, ip4(10, 0, 0, 1), 0)}, r.data.data() + 8)};
         },
         -5},
        {"silence", [](const Request&, int) { return std::vector<Bytes>{}; }, -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Responder server(c.script);
        ONetStunConfig config{"127.0.0.1", server.port(), 300};
        // Non-zero starting values show that a failed call itself sets both outputs to zero.
        uint32_t ip = 1;
        uint16_t port = 1;
        const auto start = Clock::now();
        EXPECT_EQ(stun_binding_discover(&config, loopback_bind().c_str(), &ip, &port), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(ip, ip4(127, 0, 0, 1));
            EXPECT_NE(port, 0);
        } else {
            EXPECT_EQ(ip, 0u);
            EXPECT_EQ(port, 0);
            // The wait ends at its deadline; the upper bound only catches a
            // wait that never ends, loose enough for a loaded machine (a
            // restarted wait is the flood test's to catch).
            EXPECT_GE(ms_since(start), 290);
            EXPECT_LT(ms_since(start), 3000);
        }
    }
}

// Before the mend every foreign datagram restarted the wait with its full
// length, so a steady stream from another port held the caller for as long
// as the stream lasted.
TEST_F(StunExchange, a_flood_from_another_port_neither_holds_the_caller_nor_the_resend)
{
    for (const bool answers_resend : {false, true}) {
        SCOPED_TRACE(answers_resend ? "server answers the resend" : "server silent");
        Responder server([&](const Request& r, int i) {
            return answers_resend && i > 0 ? std::vector<Bytes>{answer_for(r)} : std::vector<Bytes>{};
        });
        // Chosen before the call, because the flood has to know where to aim while the call binds
        // that same port.
        const uint16_t local_port = net_test::unused_loopback_udp_port();
        std::atomic<bool> flooding{true};
        std::thread flood([&] {
            sockaddr_in from{};
            const int fd = net_test::open_loopback_udp(&from);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(local_port);
            // A well-formed success response under kTid, which is not the caller's transaction.
            // Accepting it would give port 9 instead of the local port.
            const Bytes junk = response({address_attr(true, ip4(203, 0, 113, 7), 9)});
            // Ends the flood after 3 seconds at the latest, so a call that is held by it returns
            // in the end and fails the time check instead of hanging the test.
            const auto until = Clock::now() + std::chrono::seconds(3);
            while (flooding && Clock::now() < until) {
                sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                // Far shorter than the 250 ms before the resend, so a wait that began again with
                // each datagram would never get to it.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            close(fd);
        });
        ONetStunConfig config{"127.0.0.1", server.port(), 400};
        uint32_t ip = 0;
        uint16_t port = 0;
        const auto start = Clock::now();
        const int32_t rc = stun_binding_discover(&config, ("127.0.0.1:" + std::to_string(local_port)).c_str(), &ip, &port);
        // Taken before the flood is joined, so the thread's last sleep is not counted.
        const long took = ms_since(start);
        flooding = false;
        flood.join();
        EXPECT_LT(took, 400 + 150) << "the budget holds under foreign traffic";
        if (answers_resend) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(port, local_port);
        } else {
            EXPECT_EQ(rc, -4) << "foreign datagrams are not malformed answers";
        }
    }
}

// Sends come at 0, 250 and 750 ms, as far as the budget reaches: with 750 ms the third would fall
// on the deadline itself and is not made, with 1000 ms it is.
TEST_F(StunExchange, the_budget_sets_the_resend_schedule_and_the_defaults_apply)
{
    struct Case {
        const char* name;
        int32_t timeout_ms;
        bool default_port; // config port 0: the responder must sit on 19302
        std::vector<long> sends_ms;
        long gives_up_ms;
    } cases[] = {
        {"timeout 0 and port 0: 750 ms on 19302", 0, true, {0, 250}, 750},
        {"timeout 5000 is cut to 1000", 5000, false, {0, 250, 750}, 1000},
    };
    setenv("ONET_STUN_HOST", "127.0.0.1", 1); // the default host, never the public one
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Responder server([](const Request&, int) { return std::vector<Bytes>{}; },
                         c.default_port ? uint16_t(kONetStunDefaultPort) : 0);
        if (!server.bound()) {
            ADD_FAILURE() << "cannot bind the responder on 127.0.0.1:" << kONetStunDefaultPort;
            continue;
        }
        // The null host selects the default one, which the variable set above points at loopback.
        ONetStunConfig config{nullptr, c.default_port ? uint16_t(0) : server.port(), c.timeout_ms};
        uint32_t ip = 0;
        uint16_t port = 0;
        const auto start = Clock::now();
        EXPECT_EQ(stun_binding_discover(&config, loopback_bind().c_str(), &ip, &port), -4);
        const long took = ms_since(start);
        EXPECT_GE(took, c.gives_up_ms - 10);
        EXPECT_LT(took, c.gives_up_ms + 150);
        const std::vector<Request> requests = server.requests();
        // An ASSERT because the loop below indexes sends_ms by the number of requests received.
        ASSERT_EQ(requests.size(), c.sends_ms.size());
        for (size_t i = 1; i < requests.size(); ++i) {
            // Times are taken between arrivals at the responder, so whatever the call does before
            // its first send does not shift them.
            const long at = long(std::chrono::duration_cast<std::chrono::milliseconds>(requests[i].at - requests[0].at).count());
            EXPECT_NEAR(at, c.sends_ms[i], 80) << "send " << i;
        }
    }
}

TEST_F(StunExchange, local_bind_and_output_rules)
{
    Responder server([](const Request& r, int) { return std::vector<Bytes>{answer_for(r)}; });
    ONetStunConfig config{"127.0.0.1", server.port(), 300};
    uint32_t ip = 0;
    uint16_t port = 0;

    const uint16_t any_port = net_test::unused_loopback_udp_port();
    EXPECT_EQ(stun_binding_discover(&config, (":" + std::to_string(any_port)).c_str(), &ip, &port), 0)
        << "an empty host binds the any-address";
    // The responder reports the source port it saw, so this shows that the request left from the
    // port named in the bind text.
    EXPECT_EQ(port, any_port);
    EXPECT_EQ(stun_binding_discover(&config, nullptr, &ip, &port), 0) << "no local bind: any port";
    EXPECT_NE(port, 0);

    // A text that gives no usable endpoint is refused with -1; a well-formed one that cannot be
    // bound gives -7.
    struct Refusal {
        const char* bind;
        int32_t rc;
    } refusals[] = {
        {"0.0.0.0:0", -1},
        {"127.0.0.1", -1},
        {"127.0.0.1:70000", -1},
        {"192.0.2.1:7777", -7}, // not an address of this machine: nothing is sent
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.bind);
        // Set again for each row, so the zero checked below was written by that refusal. ip still
        // holds the address of the last success when the first row runs.
        port = 1;
        EXPECT_EQ(stun_binding_discover(&config, r.bind, &ip, &port), r.rc);
        EXPECT_EQ(ip, 0u);
        EXPECT_EQ(port, 0);
    }
    EXPECT_EQ(stun_binding_discover(&config, "127.0.0.1:7777", nullptr, &port), -1);

    const std::string bind = loopback_bind();
    char small[12] = "x";
    EXPECT_EQ(onet_external_udp_endpoint_discover(&config, bind.c_str(), small, sizeof small), -1);
    EXPECT_STREQ(small, "") << "a text that does not fit leaves nothing";
    char text[32] = "x";
    // The text form is stricter than stun_binding_discover, which takes a missing local bind as
    // any port: here an empty one is refused.
    EXPECT_EQ(onet_external_udp_endpoint_discover(&config, "", text, sizeof text), -1);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(onet_external_udp_endpoint_discover(&config, bind.c_str(), nullptr, 32), -1);
    EXPECT_EQ(onet_external_udp_endpoint_discover(&config, "0.0.0.0:0", text, sizeof text), -1);
}

TEST_F(StunExchange, the_default_host_is_a_setting_with_a_run_time_override)
{
    // Copied into a string, so the last comparison does not depend on what the returned pointer
    // refers to after the variable has changed twice.
    const std::string built_in = onet_stun_default_host();
    EXPECT_FALSE(built_in.empty());
    setenv("ONET_STUN_HOST", "127.0.0.9", 1);
    EXPECT_STREQ(onet_stun_default_host(), "127.0.0.9");
    setenv("ONET_STUN_HOST", "", 1);
    // One side is a std::string, so this compares the text and not the pointers.
    EXPECT_EQ(onet_stun_default_host(), built_in) << "empty means unset";
}

// coturn answers Binding requests on its listening port without credentials.
TEST_F(StunExchange, a_real_stun_server_names_the_bound_endpoint)
{
    // Expected as host:port. Unset and empty both skip the test, while a text that cannot be
    // parsed fails it.
    const char* server = getenv("CORVALITH_TEST_TURN");
    if (!server || !*server) GTEST_SKIP() << "CORVALITH_TEST_TURN is unset: no coturn on 127.0.0.1 (scripts/test.sh starts one)";
    char host[64];
    uint16_t server_port = 0;
    ASSERT_EQ(onet_os_parse_hostport(server, host, sizeof host, &server_port), 0) << server;
    ONetStunConfig config{host, server_port, 1000};
    const std::string bind = loopback_bind();
    char text[32];
    ASSERT_EQ(onet_external_udp_endpoint_discover(&config, bind.c_str(), text, sizeof text), 0);
    // No address translation lies between two loopback sockets, so the mapping the server reports
    // has to equal the bound endpoint.
    EXPECT_STREQ(text, bind.c_str());
}

} // namespace
