// Test and benchmark support for the onet session: a fake clock, fresh
// session records as the netplay session driver would create them, UDP
// sockets on 127.0.0.1, a lossy link that sits between two sessions and drops,
// duplicates and reorders datagrams, and an in-memory callback route that
// records what a session sends and feeds it crafted frames. No GoogleTest
// here, so the benchmarks and fuzz targets use the same pieces.
#pragma once

#include "net/onet/onet.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

namespace net_test {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMagic = 0x4F4E4554u;
constexpr uint32_t kWord = 0x5EED1234u;

struct FakeClock {
    uint64_t now = 1000;
    static uint64_t read(void* user) { return static_cast<FakeClock*>(user)->now; }
};

// A UDP socket on 127.0.0.1 with an ephemeral port, non-blocking, with
// receive and send buffers as large as the system lets us have (a whole
// 256 KiB transfer window arrives in one burst). Returns the descriptor.
inline int open_loopback_udp(sockaddr_in* bound)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    const int size = 8 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || onet_os_set_nonblocking(fd) != 0) {
        close(fd);
        throw std::runtime_error("bind");
    }
    if (bound) *bound = a;
    return fd;
}

// A UDP port on 127.0.0.1 that is free now, for code under test that binds
// it itself. It is taken below the kernel's ephemeral range, so a socket
// another test binds to port 0 meanwhile cannot land on it: sockets that
// share ports (SO_REUSEADDR) would then take each other's datagrams.
inline uint16_t unused_loopback_udp_port()
{
    constexpr uint32_t kFirst = 20000, kCount = 12000; // below 32768, the ephemeral range's usual start
    static uint32_t next = static_cast<uint32_t>(getpid()) * 97u;
    for (uint32_t tries = 0; tries < kCount; ++tries) {
        const uint16_t port = static_cast<uint16_t>(kFirst + next++ % kCount);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket");
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free port");
}

inline int receive_buffer_bytes(int fd)
{
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len);
    return v;
}

struct SessionConfig {
    uint8_t local_slot = 0;
    uint8_t slot_count = 2;
    uint8_t delay = 2;
    uint8_t prediction = 4;
    uint32_t slot_mask = 0;
    uint32_t magic = kMagic;
    uint32_t word = kWord;
};

// A heap session record, fresh as its creator leaves it: plain UDP (state 1),
// START authority on the host, no peer filter. Frees its transfer buffer and
// closes its socket when it goes.
class Session {
public:
    explicit Session(const SessionConfig& c, FakeClock* clock = nullptr)
        : s_(static_cast<ONetSession*>(calloc(1, sizeof(ONetSession))))
    {
        s_->slot_count = c.slot_count;
        s_->local_slot = c.local_slot;
        s_->delay = s_->input_delay = c.delay;
        s_->prediction = c.prediction;
        s_->session_word = c.word;
        s_->magic = c.magic;
        s_->slot_mask = c.slot_mask;
        s_->start_authority = c.local_slot == 0;
        s_->peer_filter = -1;
        s_->state = 1;
        s_->transport.sock = -1;
        if (clock) {
            s_->clock_fn = FakeClock::read;
            s_->clock_user = clock;
        }
    }
    ~Session()
    {
        onet_session_state_finish(s_, 0);
        if (s_->transport.kind == 1 && s_->transport.sock >= 0) close(s_->transport.sock);
        free(s_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ONetSession* get() const { return s_; }
    ONetSession* operator->() const { return s_; }

    // Kind 1 on a fresh loopback socket; returns the bound address.
    sockaddr_in use_udp()
    {
        sockaddr_in a{};
        s_->transport.kind = 1;
        s_->transport.sock = open_loopback_udp(&a);
        return a;
    }
    void set_peer(const sockaddr_in& peer)
    {
        s_->transport.peer_addr = peer;
        s_->transport.peer_valid = 1;
    }

private:
    ONetSession* s_;
};

// Drops, duplicates and reorders datagrams by chance (seeded, so a run is
// repeatable) or by a rule a test gives. Direction 0 is host to guest.
struct LinkPolicy {
    double drop = 0;
    double duplicate = 0;
    double reorder = 0;
    uint32_t seed = 1;
    std::function<bool(int direction, const uint8_t* data, size_t length)> drop_if;
    // Sees every datagram handed to the link, before the policy applies.
    std::function<void(int direction, const uint8_t* data, size_t length)> observe;
    // May change a datagram that is let through (a fault the frame check cannot see).
    std::function<void(int direction, Bytes& datagram)> alter;
};

struct LinkCounts {
    uint64_t forwarded = 0, dropped = 0, duplicated = 0, reordered = 0;
};

// Applies a policy to datagrams handed over in order; what it lets through
// (possibly twice, possibly late) comes out of `deliver`.
class LossyPolicy {
public:
    explicit LossyPolicy(LinkPolicy p) : p_(std::move(p)), rng_(p_.seed) {}

    template <typename Deliver>
    void pass(int direction, const uint8_t* data, size_t length, Deliver&& deliver)
    {
        if (p_.observe) p_.observe(direction, data, length);
        if ((p_.drop_if && p_.drop_if(direction, data, length)) || chance(p_.drop)) {
            ++counts.dropped;
            return;
        }
        Bytes altered;
        if (p_.alter) {
            altered.assign(data, data + length);
            p_.alter(direction, altered);
            data = altered.data();
            length = altered.size();
        }
        if (chance(p_.reorder)) {
            held_[direction].emplace_back(data, data + length);
            ++counts.reordered;
            return;
        }
        deliver(data, length);
        ++counts.forwarded;
        if (chance(p_.duplicate)) {
            deliver(data, length);
            ++counts.duplicated;
        }
    }
    // Datagrams held back so far, now behind the ones passed since.
    template <typename Deliver>
    void release(int direction, Deliver&& deliver)
    {
        std::deque<Bytes> late;
        late.swap(held_[direction]);
        for (const Bytes& b : late) {
            deliver(b.data(), b.size());
            ++counts.forwarded;
        }
    }

    LinkCounts counts;

private:
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    LinkPolicy p_;
    std::mt19937 rng_;
    std::deque<Bytes> held_[2];
};

// One field of a frame written by hand: little-endian, 1, 2 or 4 bytes.
struct Put {
    size_t offset;
    int width;
    uint32_t value;
};

// A frame of `length` bytes written field by field, as a peer would send a
// type this system has no encoder for: header, the fields, zeros elsewhere,
// and the trailer.
inline Bytes frame_by_layout(uint16_t type, size_t length, const std::vector<Put>& fields, uint32_t magic = kMagic,
                             uint32_t word = kWord)
{
    Bytes b(length, 0);
    auto put = [&](const Put& f) {
        for (int i = 0; i < f.width; ++i) b[f.offset + size_t(i)] = uint8_t(f.value >> (8 * i));
    };
    put({0, 4, magic});
    put({4, 2, type});
    put({6, 4, word});
    for (const Put& f : fields) put(f);
    put({length - 4, 4, onet_fnv1a(b.data(), length - 4)});
    return b;
}

// Writes a fresh trailer over a frame edited after it was built.
inline void reseal(Bytes& frame)
{
    const uint32_t h = onet_fnv1a(frame.data(), frame.size() - 4);
    for (int i = 0; i < 4; ++i) frame[frame.size() - 4 + size_t(i)] = uint8_t(h >> (8 * i));
}

// The message type of a datagram (0 when it is too short to have one).
inline uint16_t frame_type(const uint8_t* data, size_t length)
{
    return length >= 14 ? uint16_t(data[4] | (data[5] << 8)) : 0;
}

// A UDP relay on 127.0.0.1 between a host and a guest session: each session's
// peer is the relay's socket facing it.
class UdpLink {
public:
    UdpLink(Session& host, Session& guest, LinkPolicy policy) : policy_(std::move(policy))
    {
        host_addr_ = host.use_udp();
        guest_addr_ = guest.use_udp();
        sockaddr_in facing_host{}, facing_guest{};
        sock_[0] = open_loopback_udp(&facing_host);
        sock_[1] = open_loopback_udp(&facing_guest);
        host.set_peer(facing_host);
        guest.set_peer(facing_guest);
    }
    ~UdpLink()
    {
        close(sock_[0]);
        close(sock_[1]);
    }
    UdpLink(const UdpLink&) = delete;
    UdpLink& operator=(const UdpLink&) = delete;

    // Moves everything waiting, both ways.
    void pump()
    {
        for (int direction = 0; direction < 2; ++direction) {
            const int from = sock_[direction];
            const int to = sock_[1 - direction];
            const sockaddr_in& dest = direction == 0 ? guest_addr_ : host_addr_;
            auto deliver = [&](const uint8_t* d, size_t n) {
                sendto(to, d, n, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
            };
            uint8_t buf[2048];
            for (;;) {
                const ssize_t n = recv(from, buf, sizeof buf, 0);
                if (n <= 0) break;
                policy_.pass(direction, buf, size_t(n), deliver);
            }
            policy_.release(direction, deliver);
        }
    }
    const LinkCounts& counts() const { return policy_.counts; }
    int smallest_receive_buffer() const
    {
        int v = receive_buffer_bytes(sock_[0]);
        const int w = receive_buffer_bytes(sock_[1]);
        return v < w ? v : w;
    }

private:
    LossyPolicy policy_;
    int sock_[2];
    sockaddr_in host_addr_{}, guest_addr_{};
};

inline SessionConfig guest_config()
{
    SessionConfig c;
    c.local_slot = 1;
    return c;
}

// A host and a guest on 127.0.0.1 with the lossy link between them, on a
// fake clock unless told to use the real one.
class UdpPair {
public:
    explicit UdpPair(LinkPolicy policy = {}, SessionConfig host_config = {},
                     SessionConfig guest_config_ = guest_config(), bool real_clock = false)
        : host(host_config, real_clock ? nullptr : &clock),
          guest(guest_config_, real_clock ? nullptr : &clock),
          link(host, guest, std::move(policy))
    {
    }

    // One round: the clock moves, the host pumps, the link carries, the
    // guest pumps, the link carries.
    void step(uint64_t ms = 1)
    {
        clock.now += ms;
        onet_session_pump(host.get());
        link.pump();
        onet_session_pump(guest.get());
        link.pump();
    }
    // Steps until done() holds; false when max_steps pass first.
    template <typename Done>
    bool run_until(Done&& done, int max_steps, uint64_t ms = 1)
    {
        for (int i = 0; i < max_steps; ++i) {
            if (done()) return true;
            step(ms);
        }
        return done();
    }
    bool connect(int max_steps = 1000)
    {
        return run_until([&] { return host->state == 3 && guest->state == 3; }, max_steps);
    }

    FakeClock clock;
    Session host;
    Session guest;
    UdpLink link;
};

// An in-memory callback route (kind 2): what the session sends is recorded in
// `sent` and, when wired to another mailbox, queued for it; `inbox` feeds the
// session's receive step.
struct Mailbox {
    std::vector<Bytes> sent;
    std::deque<Bytes> inbox;
    Mailbox* peer = nullptr;
    LossyPolicy* policy = nullptr;
    int direction = 0;

    static int send_cb(void* user, const void* data, size_t length)
    {
        auto* m = static_cast<Mailbox*>(user);
        const auto* p = static_cast<const uint8_t*>(data);
        m->sent.emplace_back(p, p + length);
        if (m->peer) {
            auto deliver = [&](const uint8_t* d, size_t n) { m->peer->inbox.emplace_back(d, d + n); };
            if (m->policy)
                m->policy->pass(m->direction, p, length, deliver);
            else
                deliver(p, length);
        }
        return int(length);
    }
    static int recv_cb(void* user, void* buffer, size_t capacity, size_t* length)
    {
        auto* m = static_cast<Mailbox*>(user);
        if (m->inbox.empty()) return 1;
        const Bytes b = std::move(m->inbox.front());
        m->inbox.pop_front();
        *length = b.size() < capacity ? b.size() : capacity;
        memcpy(buffer, b.data(), *length);
        return 0;
    }
    void attach(ONetSession* s)
    {
        s->transport.kind = 2;
        s->transport.send_cb = send_cb;
        s->transport.recv_cb = recv_cb;
        s->transport.cb_user = this;
    }
    // Frames sent so far of one type, decoded.
    std::vector<ONetMsg> sent_of(uint16_t type, uint32_t magic = kMagic) const
    {
        std::vector<ONetMsg> out;
        for (const Bytes& b : sent) {
            ONetMsg m;
            if (onet_proto_decode(b.data(), b.size(), magic, &m) == 0 && m.type == type) out.push_back(m);
        }
        return out;
    }
};

// One lockstep step of one side of a two-slot session: writes this side's
// input (a pattern of slot and frame) for every frame up to current + delay,
// and moves current_frame on when the other side's input for it has arrived,
// counting inputs that differ from the other side's pattern, until
// `last_frame`.
inline void lockstep_step(ONetSession* s, uint32_t last_frame, int* mismatches)
{
    auto pattern = [](uint32_t slot, uint32_t frame) { return uint8_t(frame * 7 + slot * 101); };
    for (uint32_t f = s->delay; f <= s->current_frame + s->delay; ++f) {
        ONetInputFrame& e = s->local_inputs[f % kONetRingFrames];
        if (e.present && e.frame == f) continue;
        e = {f, 8, {pattern(s->local_slot, f)}, 1};
    }
    ONetInputFrame got{};
    const int other = 1 - s->local_slot;
    if (s->current_frame < last_frame && onet_session_peek_remote_input(s, other, s->current_frame, &got) == 1) {
        const bool empty_prefix = s->current_frame < s->delay;
        if (got.length != (empty_prefix ? 0 : 8) ||
            (!empty_prefix && got.data[0] != pattern(uint32_t(other), s->current_frame)))
            ++*mismatches;
        ++s->current_frame;
    }
}

} // namespace net_test
