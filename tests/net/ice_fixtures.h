// Test support for the ICE agent: two ends whose signals are relayed to each
// other as a lobby would (types 1 and 3 arrive as 2 and 4, type 5 as 5),
// configurations for agents on 127.0.0.1 (libnice skips loopback when it
// gathers on its own, so the bind address is given), the coturn server the
// test command starts, and a loop that pumps until a condition holds or a
// real-time limit passes.
#pragma once

#include "net/ice/ice.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ice_test {

// One side of a signalling channel. Everything it is handed is kept in
// `emitted`; what the other side should hear is queued in the peer's inbox.
struct End {
    ONetIceAgent* agent = nullptr;
    End* peer = nullptr;
    std::deque<ONetSignal> inbox;
    std::vector<ONetSignal> emitted;

    static void on_signal(const ONetSignal* s, void* user)
    {
        auto* e = static_cast<End*>(user);
        e->emitted.push_back(*s);
        ONetSignal relayed = *s;
        if (s->type == kONetSignalLocalDescription)
            relayed.type = kONetSignalRemoteDescription;
        else if (s->type == kONetSignalLocalCandidate)
            relayed.type = kONetSignalRemoteCandidate;
        else if (s->type != kONetSignalEndOfCandidates)
            return;
        if (e->peer) e->peer->inbox.push_back(relayed);
    }
    // Pushes everything queued for this side into its agent.
    void deliver()
    {
        while (!inbox.empty()) {
            const ONetSignal s = inbox.front();
            inbox.pop_front();
            onet_ice_agent_push_signal(agent, &s);
        }
    }
    std::vector<std::string> emitted_texts(uint32_t type) const
    {
        std::vector<std::string> out;
        for (const ONetSignal& s : emitted)
            if (s.type == type) out.emplace_back(s.text);
        return out;
    }
};

struct Link {
    End a, b;
    Link()
    {
        a.peer = &b;
        b.peer = &a;
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
};

inline ONetIceConfig loopback_config(bool controlling)
{
    ONetIceConfig c{};
    c.bind_address = "127.0.0.1";
    c.gather_allowed = controlling ? 1 : 0;
    return c;
}

// Steps (each a few milliseconds apart) until done() holds or `limit_ms` of
// real time have passed.
inline bool run_until(const std::function<void()>& step, const std::function<bool()>& done, int limit_ms = 5000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        step();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The coturn server of the test command: "127.0.0.1:port" and "user:password".
struct Turn {
    std::string host;
    uint16_t port = 0;
    std::string user, password;
    bool available = false;
    std::string why;
};

inline Turn test_turn()
{
    Turn t;
    const char* address = getenv("CORVALITH_TEST_TURN");
    const char* credentials = getenv("CORVALITH_TEST_TURN_USER");
    if (!address || !*address || !credentials || !strchr(credentials, ':')) {
        t.why = "CORVALITH_TEST_TURN / CORVALITH_TEST_TURN_USER are unset: no coturn on 127.0.0.1 "
                "(scripts/test.sh starts one)";
        return t;
    }
    const std::string a(address), c(credentials);
    t.host = a.substr(0, a.rfind(':'));
    t.port = uint16_t(atoi(a.substr(a.rfind(':') + 1).c_str()));
    t.user = c.substr(0, c.find(':'));
    t.password = c.substr(c.find(':') + 1);
    t.available = t.port != 0;
    if (!t.available) t.why = "CORVALITH_TEST_TURN is not host:port";
    return t;
}

inline ONetIceConfig relay_config(const Turn& t, bool controlling)
{
    ONetIceConfig c = loopback_config(controlling);
    c.turn_host = t.host.c_str();
    c.turn_port = t.port;
    c.turn_user = t.user.c_str();
    c.turn_password = t.password.c_str();
    c.force_relay = 1;
    return c;
}

} // namespace ice_test
