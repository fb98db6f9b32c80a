// What peers and servers send to the reachability tools, through their
// readers: the first byte picks the reader (0 a STUN response, 1 a LAN beacon
// datagram, 2 a UDP round-trip probe datagram, 3 an ICE round-trip probe
// datagram) and the rest is the datagram. No sockets: the probes have none,
// and the ICE probe's agent has no ICE layer, so answers go nowhere.
#include "net/ice/ice_internal.h"
#include "net/reach/reach_internal.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

uint64_t fixed_clock(void*)
{
    return 100000;
}

void stun(const uint8_t* data, size_t size, bool own_transaction)
{
    // Inputs that answer their own transaction reach the attribute walk.
    uint8_t tid[kONetStunTransactionBytes] = {};
    if (size >= 20 && own_transaction) memcpy(tid, data + 8, sizeof tid);
    uint32_t address = 0;
    uint16_t port = 0;
    if (onet_stun_parse_binding_response_ex(data, size, tid, &address, &port) == 0 &&
        ((address >> 24) == 0 || address >= 0xE0000000u || port == 0))
        __builtin_trap();
}

void beacon(const std::string& text)
{
    static ONetLanBeacon listener; // the table fills up over many inputs
    listener.sock = -1;
    listener.clock_fn = fixed_clock;
    reach::lan_beacon_take(&listener, text.c_str());
    if (listener.entry_count < 0 || listener.entry_count > int32_t(kONetLanBeaconEntries)) __builtin_trap();
    for (const ONetLanBeaconEntry& e : listener.entries)
        if (memchr(e.lobby_id, 0, sizeof e.lobby_id) == nullptr || memchr(e.endpoint, 0, sizeof e.endpoint) == nullptr ||
            memchr(e.game_name, 0, sizeof e.game_name) == nullptr)
            __builtin_trap();
}

void udp_probe(const std::string& text)
{
    ONetRttProbe probe{};
    probe.sock = -1;
    probe.clock_fn = fixed_clock;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    int32_t rtt = -1;
    uint64_t echoed = 0;
    if (reach::rtt_probe_take(&probe, text.c_str(), from, &rtt, &echoed) == 1 && (rtt < 0 || rtt > int32_t(kONetRttMaxMs)))
        __builtin_trap();
}

void ice_probe(const uint8_t* data, size_t size)
{
    static ONetIceAgent* agent = [] {
        auto* a = static_cast<ONetIceAgent*>(calloc(1, sizeof(ONetIceAgent)));
        pthread_mutex_init(&a->lock, nullptr);
        a->state = 4;
        return a;
    }();
    ONetIceRttProbe probe{};
    probe.agent = agent;
    probe.rtt_ms = -1;
    onet_ice::ice_rtt_take(&probe, data, size, 100000);
    if (probe.rtt_ms < -1 || probe.rtt_ms > int32_t(kONetIceRttMaxMs)) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    // The socket readers terminate what they received; a NUL inside ends the text.
    const std::string text(reinterpret_cast<const char*>(body), length);
    switch (data[0] & 3) {
    case 0: stun(body, length, data[0] & 4); break;
    case 1: beacon(text.substr(0, kONetLanBeaconMaxDatagram)); break;
    case 2: udp_probe(text.substr(0, kONetRttMaxDatagram)); break;
    case 3: ice_probe(body, length); break;
    }
    return 0;
}
