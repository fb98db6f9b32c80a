// Netplay soak: two rollback sessions on 127.0.0.1, each a child process of
// this command running the toy machine of netplay_soak_peer.cpp through the
// real session entry point, play the same frames on seeded inputs. Over plain
// UDP the command can sit between them as a relay that drops, duplicates and
// reorders datagrams; over ICE it carries their signals as the lobby would.
// When both peers know every input, it compares their per-tick digests and
// prints the episodes, the desyncs (ticks whose digests differ in the end),
// the longest stall, and as its last line
//   soak: F frames, E episodes, D desyncs, longest stall S ms
// Exit 0 when both peers finished with equal digests at every tick.
//
//   netplay_soak [--seed N] [--frames N] [--loss P] [--dup P] [--reorder P]
//                [--late P] [--transport udp|ice|turn] [--hz N] [--limit S] [-v]
// Rates are fractions (0.1 = 10%). "turn" relays through the coturn server
// named by CORVALITH_TEST_TURN and CORVALITH_TEST_TURN_USER.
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
#include <memory>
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
        : policy_([&] {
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
        host_.sin_family = AF_INET;
        host_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        host_.sin_port = htons(host_port);
    }
    ~Relay()
    {
        close(sock_[0]);
        close(sock_[1]);
    }
    uint16_t guest_side_port() const { return ntohs(facing_guest_.sin_port); }
    int socket(int i) const { return sock_[i]; }

    void pump()
    {
        uint8_t buf[2048];
        // Direction 0: host to guest, arriving on the socket facing the host.
        for (int direction = 0; direction < 2; ++direction) {
            const int from = sock_[direction];
            const int to = sock_[1 - direction];
            for (;;) {
                sockaddr_in source{};
                socklen_t len = sizeof source;
                const ssize_t n = recvfrom(from, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&source), &len);
                if (n <= 0) break;
                if (direction == 1) {
                    guest_ = source;
                    have_guest_ = true;
                }
                const sockaddr_in dest = direction == 0 ? guest_ : host_;
                if (direction == 0 && !have_guest_) continue;
                policy_.pass(direction, buf, size_t(n), [&](const uint8_t* d, size_t k) {
                    sendto(to, d, k, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
                });
            }
            const sockaddr_in dest = direction == 0 ? guest_ : host_;
            policy_.release(direction, [&](const uint8_t* d, size_t k) {
                sendto(to, d, k, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
            });
        }
    }
    const net_test::LinkCounts& counts() const { return policy_.counts; }

private:
    net_test::LossyPolicy policy_;
    int sock_[2] = {-1, -1};
    sockaddr_in facing_guest_{}, host_{}, guest_{};
    bool have_guest_ = false;
};

std::vector<std::string> peer_args(const Options& o, int slot, const std::string& connect)
{
    std::vector<std::string> a = {"netplay_soak", "--peer", std::to_string(slot), "--seed", std::to_string(o.seed),
                                  "--frames", std::to_string(o.frames), "--late", std::to_string(o.late),
                                  "--transport", o.transport, "--hz", std::to_string(o.hz), "--limit",
                                  std::to_string(o.limit_s)};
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
    if (commit || o.verbose || line.rfind("netplay_soak:", 0) == 0) std::printf("peer %d: %s\n", c.slot, line.c_str());
}

void handle_out_line(Child& c, Child& other, const std::string& line)
{
    if (line.rfind("signal ", 0) == 0) {
        tell(other, line);
    } else if (line == "ready") {
        c.ready = true;
    } else if (line == "end") {
        c.ended = true;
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
    while (now_ms() < deadline) {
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
                if (o.loss > 0 || o.dup > 0 || o.reorder > 0) {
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

    uint32_t desyncs = 0;
    const size_t ticks = size_t(o.frames) + 1;
    const bool complete = peers[0].digests.size() == ticks && peers[1].digests.size() == ticks;
    if (complete) {
        for (size_t t = 0; t < ticks; ++t) {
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
        std::printf("relay: %llu forwarded, %llu dropped, %llu duplicated, %llu reordered\n",
                    static_cast<unsigned long long>(n.forwarded), static_cast<unsigned long long>(n.dropped),
                    static_cast<unsigned long long>(n.duplicated), static_cast<unsigned long long>(n.reordered));
    }
    const bool finished = WIFEXITED(peers[0].status) && WEXITSTATUS(peers[0].status) == 0 &&
                          WIFEXITED(peers[1].status) && WEXITSTATUS(peers[1].status) == 0;
    // A peer that gave up reports the ticks it never reached as zero.
    const bool agree = finished && complete && peers[0].digests.back() == peers[1].digests.back();
    if (complete && finished)
        std::printf("final digests: %08x %08x (%s)\n", peers[0].digests.back(), peers[1].digests.back(),
                    agree ? "agree" : "DIFFER");
    else
        std::printf("final digests: missing (a peer did not finish)\n");
    std::printf("soak: %u frames, %u episodes, %u desyncs, longest stall %llu ms\n", o.frames, episodes, desyncs,
                static_cast<unsigned long long>(stall));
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
        else if (a == "--hz") ok = parse_u32(v, &o.hz) && o.hz > 0 && o.hz <= 1000;
        else if (a == "--limit") ok = parse_u32(v, &o.limit_s) && o.limit_s > 0;
        else if (a == "--transport") {
            o.transport = v;
            ok = o.transport == "udp" || o.transport == "ice" || o.transport == "turn";
        } else if (a == "--peer") {
            ok = parse_u32(v, &n) && n < 2;
            o.peer = int(n);
        } else if (a == "--connect") o.connect = v;
        else ok = false;
    }
    if (!ok) {
        std::fprintf(stderr,
                     "usage: %s [--seed N] [--frames N] [--loss P] [--dup P] [--reorder P] [--late P]\n"
                     "          [--transport udp|ice|turn] [--hz N] [--limit S] [-v]\n",
                     argv[0]);
        return 2;
    }
    if (o.transport != "udp" && (o.loss > 0 || o.dup > 0 || o.reorder > 0)) {
        std::fprintf(stderr, "netplay_soak: --loss, --dup and --reorder need --transport udp\n");
        return 2;
    }
    return o.peer >= 0 ? run_peer(o) : run_parent(o);
}
