// The session's datagram route on 127.0.0.1: a single peer (fixed or learned),
// a hub that relays between slots, and the callback route; datagrams that do
// not come from the peer are dropped and counted, and nothing is learned or
// relayed before it passed the frame check.
#include "net/onet/onet.h"
#include "tests/net/net_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace net_test;

// A plain socket standing for one remote peer.
struct Remote {
    sockaddr_in addr{};
    int fd;
    Remote() : fd(open_loopback_udp(&addr)) {}
    ~Remote() { close(fd); }
    void send_to(const sockaddr_in& to, const Bytes& b) const
    {
        ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  ssize_t(b.size()));
    }
    // Everything waiting, in order.
    std::vector<Bytes> drain() const
    {
        std::vector<Bytes> got;
        uint8_t buf[2048];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.emplace_back(buf, buf + n);
        return got;
    }
};

bool same_address_for_test(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

Bytes ready_frame(uint8_t slot, uint32_t word = kWord, uint32_t magic = kMagic)
{
    return frame_by_layout(ONET_READY, 18, {{10, 1, slot}}, magic, word);
}

Bytes start_frame(uint32_t word = kWord)
{
    Bytes b(20);
    b.resize(size_t(onet_proto_encode_start(b.data(), b.size(), kMagic, word, 0)));
    return b;
}

class Hub : public ::testing::Test {
protected:
    void SetUp() override
    {
        t_.kind = 1;
        t_.sock = open_loopback_udp(&hub_addr_);
        t_.multi_peer = 1;
        t_.frame_magic = kMagic;
        t_.frame_word = kWord;
    }
    void TearDown() override { close(t_.sock); }

    // Receives one datagram at the hub (or none).
    Bytes receive()
    {
        uint8_t buf[kONetMaxDatagram];
        const int32_t n = onet_transport_recv(&t_, buf, sizeof buf);
        return n > 0 ? Bytes(buf, buf + n) : Bytes();
    }

    ONetTransport t_{};
    sockaddr_in hub_addr_{};
};

TEST_F(Hub, relays_each_frame_to_the_other_known_slots_only)
{
    const Bytes hello = ready_frame(0);
    EXPECT_EQ(onet_transport_send(&t_, hello.data(), hello.size()), 0) << "no slot known yet";

    Remote s1, s2, s3;
    s1.send_to(hub_addr_, ready_frame(1));
    EXPECT_EQ(receive(), ready_frame(1));
    s3.send_to(hub_addr_, ready_frame(3));
    EXPECT_EQ(receive(), ready_frame(3));
    EXPECT_EQ(s1.drain(), std::vector<Bytes>{ready_frame(3)}) << "slot 3's frame reached slot 1";
    s2.send_to(hub_addr_, ready_frame(2));
    EXPECT_EQ(receive(), ready_frame(2));
    EXPECT_EQ(s1.drain(), std::vector<Bytes>{ready_frame(2)});
    EXPECT_EQ(s3.drain(), std::vector<Bytes>{ready_frame(2)});
    EXPECT_TRUE(s2.drain().empty()) << "never back to its sender";

    // START has no slot byte: relayed from a known slot, no address changes.
    const sockaddr_in before = t_.slot_addr[2];
    s2.send_to(hub_addr_, start_frame());
    EXPECT_EQ(receive(), start_frame());
    EXPECT_TRUE(same_address_for_test(t_.slot_addr[2], before));
    EXPECT_EQ(s1.drain().size(), 1u);
    EXPECT_EQ(s3.drain().size(), 1u);

    // The hub's own sends go to slots 1 to 7, never slot 0.
    EXPECT_EQ(onet_transport_send(&t_, hello.data(), hello.size()), int32_t(hello.size()));
    EXPECT_EQ(s1.drain().size(), 1u);
    EXPECT_EQ(s2.drain().size(), 1u);
    EXPECT_EQ(s3.drain().size(), 1u);
}

TEST_F(Hub, learns_and_relays_only_checked_frames_from_the_slot_s_own_address)
{
    Remote guest, stranger;
    guest.send_to(hub_addr_, ready_frame(1));
    EXPECT_FALSE(receive().empty());

    struct Case {
        const char* name;
        Bytes frame;
        uint32_t* counter;
    };
    Bytes bad_trailer = ready_frame(2);
    bad_trailer[17] ^= 1;
    const std::vector<Case> cases = {
        {"bad trailer", bad_trailer, &t_.rx_unchecked},
        {"other magic", ready_frame(2, kWord, kMagic + 1), &t_.rx_unchecked},
        {"other session word", ready_frame(2, kWord + 1), &t_.rx_unchecked},
        {"slot 1 from another address", ready_frame(1), &t_.rx_foreign},
        {"START from an unknown address", start_frame(), &t_.rx_foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t before = *c.counter;
        stranger.send_to(hub_addr_, c.frame);
        EXPECT_TRUE(receive().empty());
        EXPECT_EQ(*c.counter, before + 1);
        EXPECT_TRUE(guest.drain().empty()) << "nothing relayed";
        EXPECT_FALSE(t_.slot_valid[2]);
    }
    EXPECT_EQ(ntohs(t_.slot_addr[1].sin_port), ntohs(guest.addr.sin_port)) << "slot 1 keeps its route";
}

TEST(OnetTransport, single_peer_skips_and_counts_foreign_senders)
{
    Session a({});
    Remote peer, stranger;
    const sockaddr_in addr = a.use_udp();
    a.set_peer(peer.addr);
    stranger.send_to(addr, ready_frame(1));
    stranger.send_to(addr, ready_frame(1));
    peer.send_to(addr, ready_frame(1, 7));
    uint8_t buf[kONetMaxDatagram];
    EXPECT_EQ(onet_transport_recv(&a->transport, buf, sizeof buf), 18);
    EXPECT_EQ(Bytes(buf, buf + 18), ready_frame(1, 7));
    EXPECT_EQ(a->transport.rx_foreign, 2u);
    EXPECT_EQ(onet_transport_recv(&a->transport, buf, sizeof buf), 0);
}

TEST(OnetTransport, a_learned_sender_becomes_the_peer_only_after_its_frame_passes)
{
    FakeClock clock;
    Session guest({.local_slot = 1}, &clock);
    const sockaddr_in addr = guest.use_udp();
    guest->transport.learn_peer = 1;
    Remote noise, wrong_word, host;

    // Raw transport: the first sender is remembered, a second one replaces it.
    noise.send_to(addr, Bytes{1, 2, 3});
    uint8_t buf[kONetMaxDatagram];
    EXPECT_EQ(onet_transport_recv(&guest->transport, buf, sizeof buf), 3);
    EXPECT_TRUE(guest->transport.learned_valid);
    EXPECT_EQ(guest->transport.learned_addr.sin_port, noise.addr.sin_port);
    wrong_word.send_to(addr, ready_frame(0, kWord + 1));
    EXPECT_EQ(onet_transport_recv(&guest->transport, buf, sizeof buf), 18);
    EXPECT_EQ(guest->transport.learned_addr.sin_port, wrong_word.addr.sin_port);

    // Through the session: garbage and a foreign word are dropped and counted,
    // neither becomes the peer; the first checked frame's sender does.
    noise.send_to(addr, Bytes(20, 0xAB));
    wrong_word.send_to(addr, ready_frame(0, kWord + 1));
    onet_session_pump(guest.get());
    EXPECT_FALSE(guest->transport.peer_valid);
    EXPECT_EQ(guest->rx_refused, 1u);
    EXPECT_EQ(guest->rx_foreign_word, 1u);
    EXPECT_EQ(guest->rx_frames, 0u);

    host.send_to(addr, ready_frame(0));
    onet_session_pump(guest.get());
    ASSERT_TRUE(guest->transport.peer_valid);
    EXPECT_EQ(guest->transport.peer_addr.sin_port, host.addr.sin_port);
    EXPECT_EQ(guest->rx_frames, 1u);
    EXPECT_TRUE(guest->ready[0]);

    noise.send_to(addr, ready_frame(0));
    onet_session_pump(guest.get());
    EXPECT_EQ(guest->rx_frames, 1u) << "the adopted peer is the only sender heard";
    EXPECT_EQ(guest->transport.rx_foreign, 1u);
}

TEST(OnetTransport, callback_route_and_other_kinds)
{
    Mailbox box;
    ONetTransport t{};
    uint8_t buf[64];
    t.kind = 2;
    EXPECT_EQ(onet_transport_send(&t, buf, 4), -1) << "no send callback";
    EXPECT_EQ(onet_transport_recv(&t, buf, sizeof buf), -1) << "no receive callback";
    t.send_cb = Mailbox::send_cb;
    t.recv_cb = Mailbox::recv_cb;
    t.cb_user = &box;
    EXPECT_EQ(onet_transport_recv(&t, buf, sizeof buf), 0) << "nothing waiting";
    box.inbox.push_back(Bytes{9, 8, 7});
    EXPECT_EQ(onet_transport_recv(&t, buf, sizeof buf), 3);
    EXPECT_EQ(onet_transport_send(&t, buf, 3), 3);
    EXPECT_EQ(box.sent.size(), 1u);
    EXPECT_EQ(onet_transport_send(&t, buf, 0), -1);
    EXPECT_EQ(onet_transport_recv(&t, buf, 0), -1);

    t.kind = 7;
    EXPECT_EQ(onet_transport_send(&t, buf, 3), -1);
    EXPECT_EQ(onet_transport_recv(&t, buf, sizeof buf), 0);
    t.kind = 1;
    t.sock = -1;
    EXPECT_EQ(onet_transport_send(&t, buf, 3), -1);
    EXPECT_EQ(onet_transport_recv(&t, buf, sizeof buf), -1);
}

} // namespace
