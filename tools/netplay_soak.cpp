// Netplay soak: two rollback sessions on 127.0.0.1, each a child process of
// this command running the toy machine of netplay_soak_peer.cpp through the
// real session entry point, play the same frames on seeded inputs. Over plain
// UDP the command can sit between them as a relay that drops, duplicates and
// reorders datagrams; over ICE it carries their signals as the lobby would.
// When both peers know every input, it compares their per-tick digests and
// prints the episodes, the desyncs (ticks whose digests differ in the end),
// the longest stall, and as its last line
//   soak: F frames, E episodes, D desyncs, longest stall S ms
// followed, with --attack, by ", recovered R ms after the attack": from the
// attack's end until both peers' digests agreed through the tick each had
// played live then, with no episode open (the slower peer's time; "not
// recovered" if that never happened, "attack still on" if the run ended
// first). Exit 0 when both peers finished with equal digests at every tick.
//
//   netplay_soak [--seed N] [--frames N] [--loss P] [--dup P] [--reorder P]
//                [--late P] [--jitter MS] [--burst MS] [--transport udp|ice|turn]
//                [--hz N] [--limit S]
//                [--attack KIND [--attack-from S] [--attack-for S]] [-v]
// Rates are fractions (0.1 = 10%). "turn" relays through the coturn server
// named by CORVALITH_TEST_TURN and CORVALITH_TEST_TURN_USER. Over ICE and
// TURN, where no relay of this command sits on the path, each peer drops,
// duplicates and reorders its own outgoing datagrams at the given rates.
//
// --attack makes the relay hostile for a while: it injects frames it forged
// with the session's magic and word, as a peer or relay on the path can. Kinds:
//   abort-storm   an ABORT of a fresh epoch, class 3, every 100 ms
//   abort-back    an ABORT naming a realign 200 ticks back, every second
//   delay-sync    a DELAY_SYNC of 200 frames, every second
//   nack          a NACK with frontier 1 against every BEGIN it sees
//   begin-below   a BEGIN whose target lies below its load, every 500 ms
//   begin-far     a BEGIN whose target lies 100,000 past its load, every 500 ms
//   begin-media   a BEGIN with the media keyframe flag at a random load, every 500 ms
// and, every 10 ms in each direction, a copy of a frame it carried:
//   replay        one carried 0.3 to 3 s ago, unchanged
//   wrong-sender  a fresh one, from another address
//   wrong-slot    a fresh one naming another slot (the receiver's own or one
//                 outside the session), sealed again
//   wrong-session a fresh one with another session word, sealed again
//   truncate      a fresh one cut short
//   flip          a fresh one with one bit flipped
//   all           each of them in turn from the attack's start, a second apiece
// --jitter MS holds each datagram the relay carries back for 0 to MS ms;
// --burst MS darkens the path both ways for MS ms every 4 s.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/net/net_fixtures.h"
#include "tools/netplay_soak.h"

namespace netplay_soak {
namespace {

// One peer process with its three pipes.
struct Child {
    int slot = 0;
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;
    std::string out_buffer, err_buffer;
    bool ready = false, ended = false;
    uint32_t commits = 0, aborts = 0;
    uint64_t stall_ms = 0;
    int64_t confirmed = -1;    // the last tick both peers' digests agreed on; -1 none
    int64_t recovered_ms = -1; // after the attack's end; -1 not yet
    net_test::LinkCounts link; // what the peer's own lossy route did (ICE)
    std::vector<uint32_t> digests;
    std::vector<std::string> lines; // complete stdout lines not handled yet
    int status = -1;
};

bool spawn(Child& c, const std::vector<std::string>& args)
{
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return false;
    c.pid = fork();
    if (c.pid < 0) return false;
    if (c.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    c.in = in[1];
    c.out = out[0];
    c.err = err[0];
    return true;
}

void tell(Child& c, const std::string& line)
{
    const std::string l = line + "\n";
    size_t at = 0;
    while (at < l.size()) {
        const ssize_t n = write(c.in, l.data() + at, l.size() - at);
        if (n <= 0) return;
        at += size_t(n);
    }
}

// Reads what is waiting on fd into buffer; complete lines go to handle.
template <typename Handle>
bool drain(int& fd, std::string& buffer, Handle&& handle)
{
    char buf[8192];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
        close(fd);
        fd = -1;
        return false;
    }
    buffer.append(buf, size_t(n));
    size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
        handle(buffer.substr(0, end));
        buffer.erase(0, end + 1);
    }
    return true;
}

// The lossy relay between the UDP host and guest: its socket facing the
// guest is the guest's peer, the one facing the host reaches the host's port.
class Relay {
public:
    Relay(const Options& o, uint16_t host_port)
        : o_(o), policy_([&] {
              net_test::LinkPolicy p;
              p.drop = o.loss;
              p.duplicate = o.dup;
              p.reorder = o.reorder;
              p.seed = o.seed;
              return p;
          }())
    {
        sock_[0] = net_test::open_loopback_udp(nullptr);
        sock_[1] = net_test::open_loopback_udp(&facing_guest_);
        stranger_ = net_test::open_loopback_udp(nullptr);
        host_.sin_family = AF_INET;
        host_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        host_.sin_port = htons(host_port);
    }
    ~Relay()
    {
        close(sock_[0]);
        close(sock_[1]);
        close(stranger_);
    }
    uint16_t guest_side_port() const { return ntohs(facing_guest_.sin_port); }
    int socket(int i) const { return sock_[i]; }
    uint64_t forged() const { return forged_; }
    uint64_t darkened() const { return darkened_; }
    // When the attack ends (0 without one).
    uint64_t attack_end_ms() const
    {
        return o_.attack.empty() ? 0 : start_ms_ + uint64_t(o_.attack_from_s + o_.attack_for_s) * 1000;
    }

    void pump()
    {
        attack();
        uint8_t buf[2048];
        // Direction 0: host to guest, arriving on the socket facing the host.
        for (int direction = 0; direction < 2; ++direction) {
            const int from = sock_[direction];
            for (;;) {
                sockaddr_in source{};
                socklen_t len = sizeof source;
                const ssize_t n = recvfrom(from, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&source), &len);
                if (n <= 0) break;
                if (direction == 1) {
                    guest_ = source;
                    have_guest_ = true;
                }
                observe(direction, buf, size_t(n));
                if (direction == 0 && !have_guest_) continue;
                if (dark()) {
                    ++darkened_;
                    continue;
                }
                policy_.pass(direction, buf, size_t(n), [&](const uint8_t* d, size_t k) { forward(direction, d, k); });
            }
            policy_.release(direction, [&](const uint8_t* d, size_t k) { forward(direction, d, k); });
        }
        // Datagrams whose jitter has run out, in the order they fall due.
        const uint64_t now = now_ms();
        while (!delayed_.empty() && delayed_.begin()->first <= now) {
            const auto& [direction, bytes] = delayed_.begin()->second;
            send_now(direction, bytes.data(), bytes.size());
            delayed_.erase(delayed_.begin());
        }
    }
    const net_test::LinkCounts& counts() const { return policy_.counts; }

private:
    void send_now(int direction, const uint8_t* d, size_t k)
    {
        const sockaddr_in dest = direction == 0 ? guest_ : host_;
        sendto(sock_[1 - direction], d, k, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    }

    void forward(int direction, const uint8_t* d, size_t k)
    {
        if (o_.jitter_ms == 0) {
            send_now(direction, d, k);
            return;
        }
        const uint64_t due = now_ms() + std::uniform_int_distribution<uint32_t>(0, o_.jitter_ms)(rng_);
        delayed_.emplace(due, std::make_pair(direction, net_test::Bytes(d, d + k)));
    }

    bool dark() const
    {
        return o_.burst_ms && (now_ms() - start_ms_) % kBurstPeriodMs < o_.burst_ms;
    }

    // What a relay on the path learns from the frames it carries: the magic
    // and word (the header's first ten bytes), the newest input frame, and
    // the BEGINs each peer sends.
    void observe(int direction, const uint8_t* data, size_t length)
    {
        if (length < kONetHeaderBytes + kONetTrailerBytes) return;
        const uint32_t magic =
            uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
        ONetMsg m;
        if (onet_proto_decode(data, length, magic, &m) != 0) return;
        magic_ = magic;
        word_ = m.session_word;
        known_ = true;
        std::deque<Carried>& h = carried_[direction];
        const uint64_t now = now_ms();
        h.push_back(Carried{now, net_test::Bytes(data, data + length)});
        while (h.size() > kCarriedMax || (!h.empty() && now - h.front().at_ms > kCarriedMs)) h.pop_front();
        if (m.type == ONET_INPUT) {
            for (uint32_t i = 0; i < m.input_count; ++i) newest_ = std::max(newest_, m.inputs[i].frame);
        } else if (m.type == ONET_RB_SYNC && m.rb_kind == 1 && kind_is("nack")) {
            // The BEGIN is refused to its sender as if the other peer did.
            uint8_t f[kONetMaxDatagram];
            const int32_t k = onet_proto_encode_rb_sync(f, sizeof f, magic_, word_, uint8_t(direction == 0 ? 1 : 0),
                                                        m.rb_epoch, m.rb_mismatch, m.rb_load, 1, m.rb_initiator, 0, 0);
            inject(direction == 0, f, k);
        }
    }

    bool attacking() const
    {
        const uint64_t now = now_ms();
        return !o_.attack.empty() && now >= start_ms_ + uint64_t(o_.attack_from_s) * 1000 &&
               now < start_ms_ + uint64_t(o_.attack_from_s + o_.attack_for_s) * 1000;
    }

    // The kind in force now ("all" turns through them, a second each).
    bool kind_is(const char* kind) const
    {
        if (!attacking()) return false;
        if (o_.attack != "all") return o_.attack == kind;
        static const char* const kKinds[] = {"abort-storm", "abort-back",   "delay-sync",    "nack",
                                             "begin-below", "begin-far",    "begin-media",   "replay",
                                             "wrong-sender", "wrong-slot",  "wrong-session", "truncate",
                                             "flip"};
        const uint64_t second = (now_ms() - start_ms_) / 1000 - o_.attack_from_s;
        return std::strcmp(kKinds[second % (sizeof kKinds / sizeof kKinds[0])], kind) == 0;
    }

    // Towards the host from the socket it takes for its peer's, or towards
    // the guest from the one facing it.
    void inject(bool to_host, const uint8_t* f, int32_t length, bool from_stranger = false)
    {
        if (length <= 0 || (!to_host && !have_guest_)) return;
        const sockaddr_in dest = to_host ? host_ : guest_;
        sendto(from_stranger ? stranger_ : sock_[to_host ? 0 : 1], f, size_t(length), 0,
               reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
        ++forged_;
    }

    // A frame carried in a direction: a fresh one (the last 200 ms) or, for
    // a replay, one from 0.3 to 3 s ago. Null when there is none.
    const net_test::Bytes* carried(int direction, bool old)
    {
        const std::deque<Carried>& h = carried_[direction];
        const uint64_t now = now_ms();
        size_t first = h.size(), last = 0;
        for (size_t i = 0; i < h.size(); ++i) {
            const uint64_t age = now - h[i].at_ms;
            if (old ? age >= 300 : age <= 200) {
                first = std::min(first, i);
                last = i;
            }
        }
        if (first == h.size()) return nullptr;
        return &h[std::uniform_int_distribution<size_t>(first, last)(rng_)].bytes;
    }

    // Copies of carried frames, each towards the peer the original went to.
    void forge_copies()
    {
        const bool replay = kind_is("replay"), stranger = kind_is("wrong-sender"), slot = kind_is("wrong-slot"),
                   session = kind_is("wrong-session"), truncate = kind_is("truncate"), flip = kind_is("flip");
        if (!(replay || stranger || slot || session || truncate || flip) || !due(last_copy_, 10)) return;
        for (int direction = 0; direction < 2; ++direction) {
            const net_test::Bytes* original = carried(direction, replay);
            if (!original) continue;
            net_test::Bytes f = *original;
            const bool to_host = direction == 1;
            const size_t body = f.size() - kONetTrailerBytes;
            if (slot) {
                // The receiver's own slot, or one no session of two has.
                const uint32_t pick = std::uniform_int_distribution<uint32_t>(0, 6)(rng_);
                f[10] = uint8_t(pick == 0 ? (to_host ? 0 : 1) : pick + 1);
            } else if (session) {
                const uint32_t word = word_ ^ (uint32_t(rng_()) | 1u);
                for (int i = 0; i < 4; ++i) f[6 + size_t(i)] = uint8_t(word >> (8 * i));
            } else if (truncate) {
                f.resize(std::uniform_int_distribution<size_t>(1, f.size() - 1)(rng_));
            } else if (flip) {
                const size_t bit = std::uniform_int_distribution<size_t>(0, f.size() * 8 - 1)(rng_);
                f[bit / 8] ^= uint8_t(1u << (bit % 8));
            }
            if (slot || session) {
                const uint32_t trailer = onet_fnv1a(f.data(), body);
                for (int i = 0; i < 4; ++i) f[body + size_t(i)] = uint8_t(trailer >> (8 * i));
            }
            inject(to_host, f.data(), int32_t(f.size()), stranger);
        }
    }

    // One RB_SYNC to each peer, each as if from the other.
    void sync_both(uint32_t epoch_seq, uint32_t first, uint32_t second, uint32_t third, uint8_t kind, uint8_t flags)
    {
        for (int to_host = 0; to_host < 2; ++to_host) {
            const uint8_t claimed = to_host ? 1 : 0;
            uint8_t f[kONetMaxDatagram];
            const int32_t k = onet_proto_encode_rb_sync(f, sizeof f, magic_, word_, claimed, epoch_seq << 3 | claimed,
                                                        first, second, third, claimed, kind, flags);
            inject(to_host != 0, f, k);
        }
    }

    static bool due(uint64_t& last, uint64_t period)
    {
        const uint64_t now = now_ms();
        if (last && now - last < period) return false;
        last = now;
        return true;
    }

    void attack()
    {
        if (!known_ || !attacking()) return;
        forge_copies();
        const uint32_t live = newest_;
        const uint32_t epoch = ++seq_ + 100000;
        if (kind_is("abort-storm") && due(last_abort_, 100)) sync_both(epoch, 3, 0, 0, 2, 0);
        if (kind_is("abort-back") && due(last_back_, 1000) && live > 200) sync_both(epoch, 1, live - 200, 0, 2, 0);
        if (kind_is("delay-sync") && due(last_delay_, 1000)) {
            uint8_t f[kONetMaxDatagram];
            const int32_t k = onet_proto_encode_delay_sync(f, sizeof f, magic_, word_, 200, live);
            inject(true, f, k);
            inject(false, f, k);
        }
        const uint32_t load = live > 16 ? live - 16 : 0;
        if (kind_is("begin-below") && due(last_begin_, 500)) sync_both(epoch, load + 1, load, load - 8, 1, 0);
        if (kind_is("begin-far") && due(last_begin_, 500)) sync_both(epoch, load + 1, load, load + 100000, 1, 0);
        if (kind_is("begin-media") && due(last_begin_, 500)) {
            const uint32_t garbage = uint32_t(rng_());
            sync_both(epoch, garbage + 1, garbage, garbage + 2, 1, 4);
        }
    }

    struct Carried {
        uint64_t at_ms;
        net_test::Bytes bytes;
    };
    static constexpr uint64_t kBurstPeriodMs = 4000;
    static constexpr uint64_t kCarriedMs = 3000;
    static constexpr size_t kCarriedMax = 8192;

    const Options o_;
    net_test::LossyPolicy policy_;
    int sock_[2] = {-1, -1};
    int stranger_ = -1; // another address on the same host
    sockaddr_in facing_guest_{}, host_{}, guest_{};
    bool have_guest_ = false;
    bool known_ = false;
    uint32_t magic_ = 0, word_ = 0, newest_ = 0, seq_ = 0;
    uint64_t start_ms_ = now_ms();
    uint64_t last_abort_ = 0, last_back_ = 0, last_delay_ = 0, last_begin_ = 0, last_copy_ = 0, forged_ = 0;
    uint64_t darkened_ = 0;
    std::deque<Carried> carried_[2];
    std::multimap<uint64_t, std::pair<int, net_test::Bytes>> delayed_; // by the time each falls due
    std::mt19937 rng_{12345};
};

std::vector<std::string> peer_args(const Options& o, int slot, const std::string& connect)
{
    std::vector<std::string> a = {"netplay_soak", "--peer", std::to_string(slot), "--seed", std::to_string(o.seed),
                                  "--frames", std::to_string(o.frames), "--late", std::to_string(o.late),
                                  "--transport", o.transport, "--hz", std::to_string(o.hz), "--limit",
                                  std::to_string(o.limit_s)};
    if (o.transport != "udp")
        a.insert(a.end(), {"--loss", std::to_string(o.loss), "--dup", std::to_string(o.dup), "--reorder",
                           std::to_string(o.reorder)});
    if (!connect.empty()) {
        a.push_back("--connect");
        a.push_back(connect);
    }
    return a;
}

void handle_err_line(const Options& o, Child& c, const std::string& line)
{
    const bool commit = line.find("corvalith: rb episode commit through=") != std::string::npos;
    c.commits += commit;
    c.aborts += line.find("corvalith: rb episode ABORT") != std::string::npos;
    // The session's own word on its peer (left, silent, heard again) is shown too.
    if (commit || o.verbose || line.rfind("netplay_soak:", 0) == 0 || line.rfind("corvalith: netplay: ", 0) == 0)
        std::printf("peer %d: %s\n", c.slot, line.c_str());
}

void handle_out_line(Child& c, Child& other, const std::string& line)
{
    if (line.rfind("signal ", 0) == 0) {
        tell(other, line);
    } else if (line == "ready") {
        c.ready = true;
    } else if (line == "end") {
        c.ended = true;
    } else if (line.rfind("link ", 0) == 0) {
        unsigned long long f = 0, d = 0, u = 0, r = 0;
        if (std::sscanf(line.c_str(), "link %llu %llu %llu %llu", &f, &d, &u, &r) == 4) c.link = {f, d, u, r};
    } else if (line.rfind("recovered ", 0) == 0) {
        c.recovered_ms = int64_t(std::strtoull(line.c_str() + 10, nullptr, 10));
    } else if (line.rfind("confirmed ", 0) == 0) {
        c.confirmed = int64_t(std::strtoull(line.c_str() + 10, nullptr, 10));
    } else if (line.rfind("stall ", 0) == 0) {
        c.stall_ms = std::strtoull(line.c_str() + 6, nullptr, 10);
    } else if (line.rfind("digest ", 0) == 0) {
        unsigned tick = 0, digest = 0;
        if (std::sscanf(line.c_str(), "digest %u %x", &tick, &digest) == 2) {
            if (c.digests.size() <= tick) c.digests.resize(tick + 1);
            c.digests[tick] = digest;
        }
    } else {
        c.lines.push_back(line);
    }
}

int run_parent(const Options& o)
{
    signal(SIGPIPE, SIG_IGN);
    const uint64_t deadline = now_ms() + uint64_t(o.limit_s) * 1000 + 5000;
    Child peers[2];
    peers[0].slot = 0;
    peers[1].slot = 1;
    if (!spawn(peers[0], peer_args(o, 0, ""))) {
        std::fprintf(stderr, "netplay_soak: cannot start the host peer\n");
        return 2;
    }
    std::unique_ptr<Relay> relay;
    bool guest_started = false;
    auto start_guest = [&](const std::string& connect) {
        guest_started = spawn(peers[1], peer_args(o, 1, connect));
        return guest_started;
    };
    if (o.transport != "udp" && !start_guest("")) return 2;

    bool quit_sent = false;
    bool mark_sent = false; // the peers time their recovery from the attack's end
    while (now_ms() < deadline) {
        if (relay && relay->attack_end_ms() && !mark_sent && !quit_sent && now_ms() >= relay->attack_end_ms()) {
            mark_sent = true;
            for (Child& c : peers) tell(c, "mark");
        }
        std::vector<pollfd> fds;
        for (Child& c : peers) {
            for (int fd : {c.out, c.err}) fds.push_back(pollfd{fd, POLLIN, 0});
        }
        if (relay) {
            for (int i = 0; i < 2; ++i) fds.push_back(pollfd{relay->socket(i), POLLIN, 0});
        }
        poll(fds.data(), nfds_t(fds.size()), relay ? 1 : 20);
        if (relay) relay->pump();
        for (int i = 0; i < 2; ++i) {
            Child& c = peers[i];
            Child& other = peers[1 - i];
            for (const pollfd& p : fds) {
                if (!(p.revents & (POLLIN | POLLHUP)) || p.fd < 0) continue;
                if (p.fd == c.out) drain(c.out, c.out_buffer, [&](const std::string& l) { handle_out_line(c, other, l); });
                if (p.fd == c.err) drain(c.err, c.err_buffer, [&](const std::string& l) { handle_err_line(o, c, l); });
            }
        }
        if (!guest_started) {
            for (const std::string& l : peers[0].lines) {
                unsigned port = 0;
                if (std::sscanf(l.c_str(), "port %u", &port) != 1) continue;
                std::string connect = "127.0.0.1:" + std::to_string(port);
                if (o.loss > 0 || o.dup > 0 || o.reorder > 0 || o.jitter_ms > 0 || o.burst_ms > 0 ||
                    !o.attack.empty()) {
                    relay = std::make_unique<Relay>(o, uint16_t(port));
                    connect = "127.0.0.1:" + std::to_string(relay->guest_side_port());
                }
                if (!start_guest(connect)) return 2;
                break;
            }
        }
        // Both are done, or one stopped: the other has nobody to play with.
        const bool one_stopped = guest_started && (peers[0].out < 0 || peers[1].out < 0);
        if (!quit_sent && ((peers[0].ready && peers[1].ready) || one_stopped)) {
            quit_sent = true;
            for (Child& c : peers) tell(c, "quit");
        }
        if (peers[0].out < 0 && peers[0].err < 0 && (!guest_started || (peers[1].out < 0 && peers[1].err < 0)))
            break;
    }
    for (Child& c : peers) {
        if (c.pid <= 0) continue;
        if (!quit_sent) kill(c.pid, SIGTERM);
        waitpid(c.pid, &c.status, 0);
        if (c.in >= 0) close(c.in);
    }

    const bool finished = WIFEXITED(peers[0].status) && WEXITSTATUS(peers[0].status) == 0 &&
                          WIFEXITED(peers[1].status) && WEXITSTATUS(peers[1].status) == 0;
    uint32_t desyncs = 0;
    const size_t ticks = size_t(o.frames) + 1;
    const bool complete = peers[0].digests.size() == ticks && peers[1].digests.size() == ticks;
    // A peer that gave up reports the ticks it never reached as zero, and
    // those it played on predictions not yet corrected with their own
    // digests: only the ticks both peers confirmed can be compared then.
    const int64_t confirmed = std::min(peers[0].confirmed, peers[1].confirmed);
    const size_t compared = finished ? ticks : size_t(std::clamp<int64_t>(confirmed + 1, 0, int64_t(ticks)));
    if (complete) {
        if (!finished)
            std::printf("digests compared through tick %lld, the last both peers confirmed\n",
                        static_cast<long long>(compared) - 1);
        for (size_t t = 0; t < compared; ++t) {
            if (peers[0].digests[t] == peers[1].digests[t]) continue;
            if (desyncs++ == 0) std::printf("first desync at tick %zu: %08x / %08x\n", t, peers[0].digests[t], peers[1].digests[t]);
        }
    }
    uint32_t episodes = 0;
    uint64_t stall = 0;
    for (const Child& c : peers) {
        const bool ok = WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0;
        std::printf("peer %d: %s, %u commits, %u aborts, longest stall %llu ms\n", c.slot,
                    ok ? "finished" : c.ready ? "ready but failed" : "did not finish", c.commits, c.aborts,
                    static_cast<unsigned long long>(c.stall_ms));
        episodes = std::max(episodes, c.commits + c.aborts);
        stall = std::max(stall, c.stall_ms);
    }
    if (relay) {
        const net_test::LinkCounts& n = relay->counts();
        std::printf("relay: %llu forwarded, %llu dropped, %llu dropped in bursts, %llu duplicated, %llu reordered, "
                    "%llu forged\n",
                    static_cast<unsigned long long>(n.forwarded), static_cast<unsigned long long>(n.dropped),
                    static_cast<unsigned long long>(relay->darkened()), static_cast<unsigned long long>(n.duplicated),
                    static_cast<unsigned long long>(n.reordered), static_cast<unsigned long long>(relay->forged()));
    }
    if (o.transport != "udp" && (o.loss > 0 || o.dup > 0 || o.reorder > 0)) {
        net_test::LinkCounts n;
        for (const Child& c : peers) {
            n.forwarded += c.link.forwarded;
            n.dropped += c.link.dropped;
            n.duplicated += c.link.duplicated;
            n.reordered += c.link.reordered;
        }
        std::printf("peers' routes: %llu forwarded, %llu dropped, %llu duplicated, %llu reordered\n",
                    static_cast<unsigned long long>(n.forwarded), static_cast<unsigned long long>(n.dropped),
                    static_cast<unsigned long long>(n.duplicated), static_cast<unsigned long long>(n.reordered));
    }
    const bool agree = finished && complete && peers[0].digests.back() == peers[1].digests.back();
    if (complete && finished)
        std::printf("final digests: %08x %08x (%s)\n", peers[0].digests.back(), peers[1].digests.back(),
                    agree ? "agree" : "DIFFER");
    else
        std::printf("final digests: missing (a peer did not finish)\n");
    std::string recovery;
    if (!o.attack.empty()) {
        int64_t slower = 0;
        for (const Child& c : peers) slower = c.recovered_ms < 0 || slower < 0 ? -1 : std::max(slower, c.recovered_ms);
        recovery = !mark_sent   ? ", attack still on at the end"
                   : slower < 0 ? ", not recovered after the attack"
                                : ", recovered " + std::to_string(slower) + " ms after the attack";
    }
    std::printf("soak: %u frames, %u episodes, %u desyncs, longest stall %llu ms%s\n", o.frames, episodes, desyncs,
                static_cast<unsigned long long>(stall), recovery.c_str());
    std::fflush(stdout);
    return finished && agree && desyncs == 0 ? 0 : 1;
}

bool parse_rate(const char* text, double* out)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end || !(v >= 0 && v <= 1)) return false;
    *out = v;
    return true;
}

bool parse_u32(const char* text, uint32_t* out)
{
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (end == text || *end || v > 0xFFFFFFFFul) return false;
    *out = uint32_t(v);
    return true;
}

} // namespace
} // namespace netplay_soak

int main(int argc, char** argv)
{
    using namespace netplay_soak;
    Options o;
    bool ok = true;
    for (int i = 1; i < argc && ok; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        uint32_t n = 0;
        if (a == "-v" || a == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (!v) {
            ok = false;
            break;
        }
        ++i;
        if (a == "--seed") ok = parse_u32(v, &o.seed);
        else if (a == "--frames") ok = parse_u32(v, &o.frames) && o.frames > 0 && o.frames < 1000000;
        else if (a == "--loss") ok = parse_rate(v, &o.loss);
        else if (a == "--dup") ok = parse_rate(v, &o.dup);
        else if (a == "--reorder") ok = parse_rate(v, &o.reorder);
        else if (a == "--late") ok = parse_rate(v, &o.late);
        else if (a == "--jitter") ok = parse_u32(v, &o.jitter_ms) && o.jitter_ms <= 10000;
        else if (a == "--burst") ok = parse_u32(v, &o.burst_ms) && o.burst_ms < 4000;
        else if (a == "--hz") ok = parse_u32(v, &o.hz) && o.hz > 0 && o.hz <= 1000;
        else if (a == "--limit") ok = parse_u32(v, &o.limit_s) && o.limit_s > 0;
        else if (a == "--transport") {
            o.transport = v;
            ok = o.transport == "udp" || o.transport == "ice" || o.transport == "turn";
        } else if (a == "--peer") {
            ok = parse_u32(v, &n) && n < 2;
            o.peer = int(n);
        } else if (a == "--connect") o.connect = v;
        else if (a == "--attack") {
            o.attack = v;
            static const char* const kAttacks[] = {"abort-storm", "abort-back",   "delay-sync",    "nack",
                                                   "begin-below", "begin-far",    "begin-media",   "replay",
                                                   "wrong-sender", "wrong-slot",  "wrong-session", "truncate",
                                                   "flip",         "all"};
            ok = std::any_of(std::begin(kAttacks), std::end(kAttacks),
                             [&](const char* k) { return o.attack == k; });
        } else if (a == "--attack-from") ok = parse_u32(v, &o.attack_from_s);
        else if (a == "--attack-for") ok = parse_u32(v, &o.attack_for_s);
        else ok = false;
    }
    if (!ok) {
        std::fprintf(stderr,
                     "usage: %s [--seed N] [--frames N] [--loss P] [--dup P] [--reorder P] [--late P]\n"
                     "          [--jitter MS] [--burst MS] [--transport udp|ice|turn] [--hz N] [--limit S]\n"
                     "          [--attack KIND [--attack-from S] [--attack-for S]] [-v]\n",
                     argv[0]);
        return 2;
    }
    if (o.transport != "udp" && (!o.attack.empty() || o.jitter_ms || o.burst_ms)) {
        std::fprintf(stderr, "netplay_soak: --attack, --jitter and --burst need --transport udp\n");
        return 2;
    }
    return o.peer >= 0 ? run_peer(o) : run_parent(o);
}
