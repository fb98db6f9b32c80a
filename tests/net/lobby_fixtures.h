// Test support for the lobby client: a child process spoken to by lines (the
// Python lobby server of tests/net/lobby_server.py, or the lobby_peer program
// that runs a second client), the client's reset between tests, a clock the
// tests can move, and a loop that pumps the client until a condition holds or
// a real-time limit passes.
#pragma once

#include "net/lobby/lobby_internal.h"
#include "net/onet/onet.h"
#include "tests/net/net_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lobby_test {

// A program whose standard input and output are ours, line by line. Killed
// by pid when it goes.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {})
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        for (const std::string& e : extra_env) env.push_back(e);
        std::vector<char*> argv_ptrs, env_ptrs;
        std::vector<std::string> args = argv;
        for (std::string& a : args) argv_ptrs.push_back(a.data());
        argv_ptrs.push_back(nullptr);
        for (std::string& e : env) env_ptrs.push_back(e.data());
        env_ptrs.push_back(nullptr);
        fflush(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        fcntl(from_, F_SETFL, fcntl(from_, F_GETFL) | O_NONBLOCK);
    }
    ~ChildProcess()
    {
        close(to_);
        close(from_);
        int status = 0;
        // Both children end when their input closes; a stuck one is killed.
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void send(const std::string& line)
    {
        const std::string text = line + "\n";
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(to_, text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("write to child");
            done += size_t(n);
        }
    }
    // The next line, waiting up to wait_ms; false when none came.
    bool next_line(std::string* line, int wait_ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                *line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() < 0) return false;
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer_.append(chunk, size_t(n));
        }
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

inline std::string source_path(const char* relative)
{
    return std::string(CORVALITH_SOURCE_DIR) + "/" + relative;
}

inline std::string to_hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

inline std::string from_hex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// One event line of the server, split into its words; `rest` is everything
// after the client number.
struct Event {
    std::string kind;
    int client = -1;
    std::string rest;
};

// The Python lobby server. Every event it reports is kept in `events`.
class LobbyServer {
public:
    explicit LobbyServer(const std::vector<std::string>& options = {})
    {
        std::vector<std::string> argv = {"/usr/bin/python3", source_path("tests/net/lobby_server.py")};
        argv.insert(argv.end(), options.begin(), options.end());
        process_ = std::make_unique<ChildProcess>(argv);
        std::string line;
        if (!process_->next_line(&line, 10000) || line.rfind("listening ", 0) != 0)
            throw std::runtime_error("lobby server did not start: " + line);
        port_ = std::stoi(line.substr(10));
    }
    int port() const { return port_; }
    std::string url(const char* scheme = "ws") const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/lobby";
    }
    void command(const std::string& line) { process_->send(line); }
    void send_text(int client, const std::string& text) { command("send " + std::to_string(client) + " " + text); }
    void write_bytes(int client, const std::string& bytes)
    {
        command("write " + std::to_string(client) + " " + to_hex(bytes));
    }

    // Reads events, calling `pump` between reads, until one matches; the
    // matching event, or an event of kind "timeout".
    Event wait(const std::function<bool(const Event&)>& match, const std::function<void()>& pump = nullptr,
               int limit_ms = 5000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        for (;;) {
            for (size_t i = seen_; i < events.size(); ++i) {
                if (match(events[i])) {
                    seen_ = i + 1;
                    return events[i];
                }
            }
            seen_ = events.size();
            if (std::chrono::steady_clock::now() >= until) return Event{"timeout", -1, ""};
            if (pump) pump();
            std::string line;
            while (process_->next_line(&line, pump ? 2 : 20)) events.push_back(parse(line));
        }
    }
    Event wait_kind(const std::string& kind, const std::function<void()>& pump = nullptr, int limit_ms = 5000)
    {
        return wait([&](const Event& e) { return e.kind == kind; }, pump, limit_ms);
    }
    // A text message from client c containing `part`.
    Event wait_text(int c, const std::string& part, const std::function<void()>& pump = nullptr,
                    int limit_ms = 5000)
    {
        return wait([&](const Event& e) { return e.kind == "recv" && e.client == c && e.rest.find(part) != std::string::npos; },
                    pump, limit_ms);
    }
    // Reads what has arrived without waiting.
    void poll_events()
    {
        std::string line;
        while (process_->next_line(&line, 0)) events.push_back(parse(line));
    }
    // Texts received from client c so far that contain `part`.
    std::vector<std::string> texts_from(int c, const std::string& part)
    {
        poll_events();
        std::vector<std::string> out;
        for (const Event& e : events)
            if (e.kind == "recv" && e.client == c && e.rest.find(part) != std::string::npos) out.push_back(e.rest);
        return out;
    }

    std::vector<Event> events;

private:
    static Event parse(const std::string& line)
    {
        Event e;
        const size_t a = line.find(' ');
        e.kind = line.substr(0, a);
        if (a == std::string::npos) return e;
        const size_t b = line.find(' ', a + 1);
        try {
            e.client = std::stoi(line.substr(a + 1, b - a - 1));
        } catch (...) {
            e.client = -1;
        }
        if (b != std::string::npos) e.rest = line.substr(b + 1);
        return e;
    }
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
    size_t seen_ = 0;
};

// A clock the client reads: the monotonic clock plus an offset a test can
// move forward, or a fixed time when frozen.
struct TestClock {
    uint64_t offset = 0;
    bool frozen = false;
    uint64_t fixed = 1000000;
    static uint64_t read(void* user)
    {
        auto* c = static_cast<TestClock*>(user);
        return c->frozen ? c->fixed : onet_os_monotonic_ms() + c->offset;
    }
};

// Everything the client keeps between calls back to its start, the
// connect worker joined first.
inline void reset_client()
{
    psx_lobby_disconnect();
    if (g_connect_thread_valid) {
        pthread_join(g_connect_thread, nullptr);
        g_connect_thread_valid = false;
        lobby_finish_connect_worker();
    }
    g_connect_worker_done.store(0);
    g_connect_cancel.store(0);
    memset(&g_lc, 0, sizeof g_lc);
    lobby_client_reset_keep_identity();
    g_lobby_clock_fn = nullptr;
    g_lobby_clock_user = nullptr;
    g_lobby_max_slots = 2;
    g_list_rtt_on_next_list = false;
    s_last_report = -1;
}

// Pumps the client until done() holds or limit_ms of real time passed.
inline bool pump_until(const std::function<bool()>& done, int limit_ms = 5000,
                       const std::function<void()>& also = nullptr)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        psx_lobby_pump();
        if (also) also();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Connects to url and pumps until the WebSocket is open.
inline bool connect_open(const std::string& url, int limit_ms = 5000)
{
    if (psx_lobby_connect(url.c_str()) != 0) return false;
    return pump_until([] { return g_lc.ws_open == 1; }, limit_ms);
}

// The answer a server gives a good upgrade request.
inline std::string upgrade_answer()
{
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: x\r\n\r\n";
}

// A server frame: FIN, the opcode, a 7-, 16- or 64-bit length, unmasked
// unless a key is given.
inline std::string server_frame(int opcode, const std::string& payload, int length_form = 0, const char* key = nullptr)
{
    std::string f(1, char(0x80 | opcode));
    const size_t n = payload.size();
    const char mask_bit = key ? char(0x80) : 0;
    if (length_form == 64) {
        f += char(127 | mask_bit);
        for (int i = 7; i >= 0; --i) f += char((uint64_t(n) >> (8 * i)) & 0xFF);
    } else if (n > 125 || length_form == 16) {
        f += char(126 | mask_bit);
        f += char(n >> 8);
        f += char(n & 0xFF);
    } else {
        f += char(n | mask_bit);
    }
    std::string body = payload;
    if (key) {
        f.append(key, 4);
        for (size_t i = 0; i < n; ++i) body[i] = char(body[i] ^ key[i % 4]);
    }
    return f + body;
}

// A UDP endpoint on 127.0.0.1 that is free now (see unused_loopback_udp_port).
inline std::string free_udp_endpoint()
{
    return "127.0.0.1:" + std::to_string(net_test::unused_loopback_udp_port());
}

// "key=value" words of a peer's state line.
inline std::map<std::string, std::string> parse_state(const std::string& line)
{
    std::map<std::string, std::string> out;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
}

} // namespace lobby_test
