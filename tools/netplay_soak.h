// The netplay soak command's two halves: the options both read, and the
// peer, a deterministic toy machine with the stand-in game host around it
// that the command runs twice as child processes (netplay_soak_peer.cpp).
// The parent (netplay_soak.cpp) starts the peers, carries their ICE signals,
// sits between them as a lossy relay when asked, and compares what they
// report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace netplay_soak {

struct Options {
    uint32_t seed = 1;
    double loss = 0;    // relay: fraction of datagrams dropped
    double dup = 0;     // relay: fraction sent twice
    double reorder = 0; // relay: fraction held back behind later ones
    double late = 0;    // peers: fraction of changed inputs sent a few frames late
    uint32_t jitter_ms = 0; // relay: each datagram held back 0..jitter_ms (so also reordered)
    uint32_t burst_ms = 0;  // relay: every 4 s, both directions dark for burst_ms
    uint32_t frames = 600;
    std::string transport = "udp"; // "udp", "ice" or "turn"
    uint32_t hz = 240;             // frame pace of the peers
    uint32_t limit_s = 60;         // the whole run gives up after this
    // Relay only: forged frames with the session's own word, from attack_from_s
    // for attack_for_s seconds ("" none; see netplay_soak.cpp for the kinds).
    std::string attack;
    uint32_t attack_from_s = 5;
    uint32_t attack_for_s = 20;
    bool verbose = false;          // the peers' standard error, prefixed, on ours
    // Peer only: the slot (-1 = parent) and the host's "host:port" for a guest.
    int peer = -1;
    std::string connect;
};

inline uint64_t now_ms()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The peer: runs one session to `frames` and answers the parent on standard
// input and output (see netplay_soak_peer.cpp). Returns the exit status.
int run_peer(const Options& options);

} // namespace netplay_soak
