// The session's datagram route on 127.0.0.1: a single peer (fixed or learned),
// a hub that relays between slots, and the callback route; datagrams that do
// not come from the peer are dropped and counted, nothing is learned or
// relayed before it passed the frame check, a hub learns only its session's
// guest slots and keeps a learnt route, and datagrams longer than a frame may
// be are refused on every route rather than cut.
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

Bytes ready_frame(uint8_t slot, uint32_t word = kWord, uint32_t magic = kMagic)
{
    return frame_by_layout(ONET_READY, 18, {{10, 1, slot}}, magic, word);
}

Bytes bye_frame(uint8_t slot)
{
    return frame_by_layout(ONET_BYE, 18, {{10, 1, slot}});
}

Bytes start_frame(uint32_t word = kWord)
{
    Bytes b(20);
    b.resize(size_t(onet_proto_encode_start(b.data(), b.size(), kMagic, word, 0)));
    return b;
}

Bytes delay_sync_frame()
{
    Bytes b(24);
    b.resize(size_t(onet_proto_encode_delay_sync(b.data(), b.size(), kMagic, kWord, 9, 40)));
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
        t_.frame_slots = 0b1110; // a four-slot session hosted here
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


    // The hub's own sends go to slots 1 to 7, never slot 0.
    EXPECT_EQ(onet_transport_send(&t_, hello.data(), hello.size()), int32_t(hello.size()));
    EXPECT_EQ(s1.drain().size(), 1u);
    EXPECT_EQ(s2.drain().size(), 1u);
    EXPECT_EQ(s3.drain().size(), 1u);
}

// The fixture's four-slot session: guests at slots 1 and 2, slot 3 still free.
TEST_F(Hub, learns_and_relays_only_checked_frames_of_its_guest_slots_from_their_own_address)
{
    Remote guest, other_guest, stranger;
    guest.send_to(hub_addr_, ready_frame(1));
    EXPECT_FALSE(receive().empty());
    other_guest.send_to(hub_addr_, ready_frame(2));
    EXPECT_FALSE(receive().empty());
    guest.drain();

    struct Case {
        const char* name;
        const Remote* from;
        Bytes frame;
        uint32_t* counter;
    };
    Bytes bad_trailer = ready_frame(3);
    bad_trailer[17] ^= 1;
    const std::vector<Case> cases = {
        {"bad trailer", &stranger, bad_trailer, &t_.rx_unchecked},
        {"other magic", &stranger, ready_frame(3, kWord, kMagic + 1), &t_.rx_unchecked},
        {"other session word", &stranger, ready_frame(3, kWord + 1), &t_.rx_unchecked},
        {"slot 1 from another address", &stranger, ready_frame(1), &t_.rx_foreign},
        {"START from an unknown address", &stranger, start_frame(), &t_.rx_foreign},
        {"slot 0, the hub's own", &stranger, ready_frame(0), &t_.rx_foreign},
        {"BYE of slot 5, outside the session", &stranger, bye_frame(5), &t_.rx_foreign},
        {"slot 4, outside the session", &stranger, ready_frame(4), &t_.rx_foreign},
        {"slot 0 from a known guest", &guest, ready_frame(0), &t_.rx_foreign},
        {"the free slot 3 from a known guest", &guest, ready_frame(3), &t_.rx_foreign},
        {"START from a known guest: only the hub starts", &guest, start_frame(), &t_.rx_foreign},
        {"DELAY_SYNC from an unknown address", &stranger, delay_sync_frame(), &t_.rx_foreign},
        // It names no slot: relayed, the other guests would take it for the hub's own.
        {"DELAY_SYNC from a known guest: only the hub sets the delay", &guest, delay_sync_frame(), &t_.rx_foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t before = *c.counter;
        c.from->send_to(hub_addr_, c.frame);
        EXPECT_TRUE(receive().empty());
        EXPECT_EQ(*c.counter, before + 1);
        EXPECT_TRUE(guest.drain().empty()) << "nothing relayed";
        EXPECT_TRUE(other_guest.drain().empty()) << "nothing relayed";
        for (int slot : {0, 3, 4, 5}) EXPECT_FALSE(t_.slot_valid[slot]) << "slot " << slot;
    }
    EXPECT_EQ(ntohs(t_.slot_addr[1].sin_port), ntohs(guest.addr.sin_port)) << "slot 1 keeps its route";
    EXPECT_EQ(ntohs(t_.slot_addr[2].sin_port), ntohs(other_guest.addr.sin_port)) << "slot 2 keeps its route";

    // Without a session's slots a hub learns nothing.
    t_.frame_slots = 0;
    stranger.send_to(hub_addr_, ready_frame(3));
    EXPECT_TRUE(receive().empty());
    EXPECT_FALSE(t_.slot_valid[3]);
}

// The pump tells its hub which slots the network may fill: the session's,
// within slot_count and slot_mask, but the host's own.
TEST(OnetTransport, a_hub_session_learns_the_slots_of_its_count_and_mask)
{
    FakeClock clock;
    SessionConfig c;
    c.slot_count = 4;
    c.slot_mask = 0b0101; // slots 0 and 2 take part
    Session host(c, &clock);
    const sockaddr_in addr = host.use_udp();
    host->transport.multi_peer = 1;
    Remote claimant;
    for (uint8_t slot : {0, 1, 3, 4, 2}) claimant.send_to(addr, ready_frame(slot));
    onet_session_pump(host.get());
    for (int slot = 0; slot < int(kONetMaxSlots); ++slot)
        EXPECT_EQ(host->transport.slot_valid[slot] != 0, slot == 2) << "slot " << slot;
    EXPECT_EQ(host->rx_frames, 1u);
    EXPECT_TRUE(host->ready[2]);
    EXPECT_EQ(host->transport.rx_foreign, 4u);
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

// An empty datagram reads as a length of 0, the same as none waiting: taken
// as such, anyone who knows the port could end every receive step with one,
// and a stream of them kept the peer's frames waiting until the socket
// overflowed. It is dropped and counted, and the step reads on.
TEST(OnetTransport, an_empty_datagram_does_not_end_the_receive_step)
{
    enum Route { kFixedPeer, kLearnedPeer, kHub };
    for (Route route : {kFixedPeer, kLearnedPeer, kHub}) {
        SCOPED_TRACE(route == kFixedPeer ? "fixed peer" : route == kLearnedPeer ? "learned peer" : "hub");
        FakeClock clock;
        Session host({.slot_count = 3}, &clock);
        Remote peer, stranger;
        const sockaddr_in addr = host.use_udp();
        if (route == kFixedPeer) host.set_peer(peer.addr);
        if (route == kLearnedPeer) host->transport.learn_peer = 1;
        if (route == kHub) host->transport.multi_peer = 1;
        for (int round = 0; round < 3; ++round) {
            stranger.send_to(addr, Bytes{});
            peer.send_to(addr, Bytes{});
            // A hub keeps an address to the slot it learnt first.
            peer.send_to(addr, ready_frame(uint8_t(route == kHub ? 1 : 1 + round % 2)));
            onet_session_pump(host.get());
            EXPECT_EQ(host->rx_frames, uint32_t(round + 1)) << "round " << round;
        }
        EXPECT_TRUE(host->ready[1]);
        EXPECT_EQ(host->ready[2], route != kHub);
        EXPECT_EQ(host->transport.rx_foreign + host->transport.rx_unchecked, 6u) << "every empty datagram";
    }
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

// A datagram over 1,200 bytes whose first 1,200 form a frame: reading it cut
// would hand the session a frame its sender never sent as such.
TEST(OnetTransport, datagrams_longer_than_a_frame_may_be_are_refused_on_every_route)
{
    Bytes frame = frame_by_layout(ONET_READY, kONetMaxDatagram, {{10, 1, 1}});
    Bytes longer = frame;
    longer.resize(kONetMaxDatagram + 100, 0xAB);
    const Bytes one_more = frame_by_layout(ONET_READY, kONetMaxDatagram + 1, {{10, 1, 1}});

    enum Route { kSinglePeer, kHub, kCallback };
    for (Route route : {kSinglePeer, kHub, kCallback}) {
        SCOPED_TRACE(route == kSinglePeer ? "single peer" : route == kHub ? "hub" : "callback route");
        FakeClock clock;
        Session host({}, &clock);
        Mailbox box;
        Remote peer;
        sockaddr_in addr{};
        if (route == kCallback) {
            box.attach(host.get());
        } else {
            addr = host.use_udp();
            if (route == kHub)
                host->transport.multi_peer = 1;
            else
                host.set_peer(peer.addr);
        }
        auto deliver = [&](const Bytes& b) {
            if (route == kCallback)
                box.inbox.push_back(b);
            else
                peer.send_to(addr, b);
            onet_session_pump(host.get());
        };
        deliver(longer);
        deliver(one_more);
        EXPECT_FALSE(host->ready[1]);
        EXPECT_EQ(host->rx_frames, 0u);
        EXPECT_FALSE(host->transport.slot_valid[1]) << "nothing learnt from it";
        if (route != kCallback) {
            EXPECT_EQ(host->transport.rx_truncated, 1u);
        }
        deliver(frame);
        EXPECT_TRUE(host->ready[1]) << "a frame of 1,200 bytes is whole";
        EXPECT_EQ(host->rx_frames, 1u);
    }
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
