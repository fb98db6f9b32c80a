// Test support for the LAN lobby and the netplay table: the whole test
// program moved into a network namespace of its own (a LAN lobby host
// broadcasts its beacon and binds the fixed port 7777, which must never touch
// the machine's network or another test), working folders, a second instance
// in a process of its own (lan_peer), raw UDP sockets that speak the protocol
// by hand, a UDP relay that may drop datagrams, a clock the tests move, and
// the reset of everything the table keeps.
#pragma once

#include "net/lan/lan_internal.h"
#include "tests/net/lobby_fixtures.h"
#include "tests/net/netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace lan_test {

namespace fs = std::filesystem;

// Moves this process into a network namespace with loopback and the veth
// pair of netns.h before the first test. Register it once per program with
// ::testing::AddGlobalTestEnvironment.
class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override
    {
        const std::string failed = net_test::netns_detail::enter();
        available_ = failed.empty();
        if (!available_) fprintf(stderr, "no network namespace: %s\n", failed.c_str());
    }
    static bool available() { return available_; }

private:
    static inline bool available_ = false;
};

#define REQUIRE_PRIVATE_NETWORK()                                                                                     \
    do {                                                                                                              \
        if (!lan_test::PrivateNetwork::available()) GTEST_SKIP() << "needs a network namespace of its own";          \
    } while (0)

inline const OrbelLauncherCNetplayCallbacks& table()
{
    return g_lnch_netplay_callbacks;
}

// Everything the table, the LAN lobby and the lobby client keep, back to the
// start; the start-up globals too.
inline void reset_all()
{
    ae_np_netplay_reset();
    lobby_test::reset_client();
    g_lnch_netplay_game_name[0] = '\0';
    g_lnch_settings_path[0] = '\0';
    g_lnch_lobby_url[0] = '\0';
    g_lnch_game_players = 2;
    g_lnch_multitap_analog = 1;
    g_force_digital_pads = 0;
    g_session_disc_fp[0] = '\0';
}

// A folder of its own under the temporary folder (or under `base`), made the
// working folder while it lives (the state file lies in the working folder).
class WorkingFolder {
public:
    explicit WorkingFolder(const char* tag, bool enter = true, const char* base = nullptr)
    {
        const char* tmp = getenv("TMPDIR");
        if (!base) base = tmp && *tmp ? tmp : "/tmp";
        std::string pattern = std::string(base) + "/corvalith_lan_" + tag + "_XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
        previous_ = fs::current_path();
        if (enter) fs::current_path(path_);
    }
    ~WorkingFolder()
    {
        std::error_code ec;
        fs::current_path(previous_, ec);
        fs::remove_all(path_, ec);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    const fs::path& path() const { return path_; }
    fs::path state_file() const { return path_ / "netplay_lan_lobby.txt"; }

private:
    fs::path path_;
    fs::path previous_;
};

inline sockaddr_in address(const char* ip, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline int local_port(int fd)
{
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// A UDP socket of the test's own on ip (any port unless given), speaking the
// protocol by hand.
class RawSocket {
public:
    explicit RawSocket(const char* ip = "127.0.0.1", int port = 0)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = address(ip, port);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("raw socket bind");
    }
    ~RawSocket() { close(fd_); }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    int fd() const { return fd_; }
    int port() const { return local_port(fd_); }
    void send(const sockaddr_in& to, const std::string& text)
    {
        sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // The datagrams heard so far, without waiting.
    std::vector<std::string> heard()
    {
        std::vector<std::string> out;
        char buf[4096];
        for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) out.emplace_back(buf, size_t(n));
        return out;
    }
    // The next datagram within wait_ms while `pump` runs between polls; ""
    // when none came.
    std::string receive(int wait_ms = 2000, const std::function<void()>& pump = nullptr, sockaddr_in* from = nullptr)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < until) {
            if (pump) pump();
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, pump ? 2 : 20) <= 0) continue;
            char buf[4096];
            sockaddr_in src{};
            socklen_t length = sizeof src;
            const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &length);
            if (n < 0) continue;
            if (from) *from = src;
            return std::string(buf, size_t(n));
        }
        return "";
    }

private:
    int fd_ = -1;
};

// A UDP relay on its own thread: the guest talks to `port()`, the relay
// passes everything on to the host from a socket of its own and carries the
// answers back. `drop` may keep a datagram from the host back.
class Relay {
public:
    Relay(const sockaddr_in& host, std::function<bool(const std::string&)> drop)
        : host_(host), drop_(std::move(drop)), facing_guest_("127.0.0.1"), facing_host_("127.0.0.1")
    {
        thread_ = std::thread([this] { run(); });
    }
    ~Relay()
    {
        stop_ = true;
        thread_.join();
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const { return facing_guest_.port(); }
    int dropped() const { return dropped_; }

private:
    void run()
    {
        sockaddr_in guest{};
        bool have_guest = false;
        while (!stop_) {
            pollfd p[2] = {{facing_guest_.fd(), POLLIN, 0}, {facing_host_.fd(), POLLIN, 0}};
            if (poll(p, 2, 5) <= 0) continue;
            char buf[4096];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            if (p[0].revents & POLLIN) {
                const ssize_t n = recvfrom(facing_guest_.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n >= 0) {
                    guest = from;
                    have_guest = true;
                    facing_host_.send(host_, std::string(buf, size_t(n)));
                }
            }
            length = sizeof from;
            if (p[1].revents & POLLIN) {
                const ssize_t n = recvfrom(facing_host_.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0 || !have_guest) continue;
                const std::string datagram(buf, size_t(n));
                if (drop_ && drop_(datagram)) {
                    ++dropped_;
                    continue;
                }
                facing_guest_.send(guest, datagram);
            }
        }
    }

    sockaddr_in host_;
    std::function<bool(const std::string&)> drop_;
    RawSocket facing_guest_;
    RawSocket facing_host_;
    std::atomic<bool> stop_{false};
    std::atomic<int> dropped_{0};
    std::thread thread_;
};

// A second instance, the lan_peer program, working in its own folder and
// pumping its table every couple of milliseconds.
class Peer {
public:
    explicit Peer(const fs::path& folder) : process_({LAN_PEER, folder.string()}) {}

    // The command's result; the lines it printed before are kept in `printed`.
    int run(const std::string& command)
    {
        process_.send(command);
        std::string line;
        while (process_.next_line(&line, 8000)) {
            if (line.rfind("ok ", 0) == 0) return std::stoi(line.substr(3));
            printed.push_back(line);
        }
        return -999;
    }
    // "key=value" words of the answer to a query command ("state", "launch").
    std::map<std::string, std::string> query(const std::string& command)
    {
        process_.send(command);
        std::string line;
        while (process_.next_line(&line, 8000)) {
            if (line.rfind(command + " ", 0) == 0) return lobby_test::parse_state(line);
            printed.push_back(line);
        }
        return {};
    }
    std::string get(const std::string& key) { return query("state")[key]; }
    // A command that gets no answer.
    void send(const std::string& command) { process_.send(command); }

    std::vector<std::string> printed;

private:
    lobby_test::ChildProcess process_;
};

// Pumps this instance's table until done() holds or limit_ms of real time
// passed.
inline bool pump_until(const std::function<bool()>& done, int limit_ms = 5000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        table().pump(nullptr);
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The fields of a launch record the table fills, as one comparable value.
struct LaunchFields {
    int valid, local_slot, input_player;
    std::string bind, peer;
    uint32_t session_id;
    int input_delay, input_prediction, slot_count, player_count, occupied_mask, force_input_relay, force_turn, rollback;
    bool operator==(const LaunchFields&) const = default;
};
inline LaunchFields fields_of(const OrbelLauncherCNetplayLaunch& l)
{
    return {l.valid,       l.local_slot,       l.input_player, l.bind,         l.peer,
            l.session_id,  l.input_delay,      l.input_prediction, l.slot_count, l.player_count,
            l.occupied_mask, l.force_input_relay, l.force_turn, l.rollback};
}
inline std::ostream& operator<<(std::ostream& o, const LaunchFields& f)
{
    return o << "{valid " << f.valid << " slot " << f.local_slot << " input " << f.input_player << " bind " << f.bind
             << " peer " << f.peer << " session " << f.session_id << " delay " << f.input_delay << " prediction "
             << f.input_prediction << " seats " << f.slot_count << " players " << f.player_count << " mask "
             << f.occupied_mask << " relay " << f.force_input_relay << " turn " << f.force_turn << " rollback "
             << f.rollback << "}";
}

// The six match values the launcher shows, read through the table.
struct MatchValues {
    int delay, prediction, rollback, relay, turn, multitap;
    bool operator==(const MatchValues&) const = default;
};
inline MatchValues shown_match_values()
{
    const OrbelLauncherCNetplayCallbacks& t = g_lnch_netplay_callbacks;
    return {t.input_delay_get(nullptr),         t.input_prediction_get(nullptr), t.rollback_get(nullptr),
            t.force_input_relay_get(nullptr), t.force_turn_get(nullptr),       t.multitap_analog_get(nullptr)};
}
inline std::ostream& operator<<(std::ostream& o, const MatchValues& v)
{
    return o << "{delay " << v.delay << " prediction " << v.prediction << " rollback " << v.rollback << " relay "
             << v.relay << " turn " << v.turn << " multitap " << v.multitap << "}";
}

// A clock the LAN lobby reads, moved by the test.
struct LanClock {
    uint64_t now = 50000;
    static uint64_t read(void* user) { return static_cast<LanClock*>(user)->now; }
    void install()
    {
        g_lan_clock_fn = read;
        g_lan_clock_user = this;
    }
};

} // namespace lan_test
