// How players find and measure each other outside a game session: the STUN
// binding discovery that tells a lobby host which public UDP endpoint its game
// port maps to, the LAN beacon that announces a hosted lobby on the local
// network and collects the announcements of others, and the UDP round-trip
// probe that pings a peer from the socket a game would use.
//
// Everything is IPv4 only, runs on the caller's thread and never takes a lock;
// only the STUN discovery blocks (for at most one second). The lobby client
// decides when to open, pump and close each handle. Handles are heap records
// made by an open function and freed by a close function that clears the
// caller's pointer.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- STUN binding discovery ----------------------------------------------------

enum : uint32_t {
    kONetStunDefaultPort = 19302,
    kONetStunDefaultTimeoutMs = 750,
    kONetStunMaxTimeoutMs = 1000,
    kONetStunTransactionBytes = 12,
};

// The caller's choice of server; every field is optional.
struct ONetStunConfig {
    const char* host;   // null or empty: onet_stun_default_host()
    uint16_t port;      // 0: 19302
    int32_t timeout_ms; // 0 or less: 750; cut to 1,000
};

// The public STUN server used when a caller names none: a build setting,
// overridden at run time by the ONET_STUN_HOST environment variable.
const char* onet_stun_default_host(void);

// Asks the server which address and port it saw a Binding request come from,
// sending from local_bind ("host:port", port not 0). 0 and "a.b.c.d:port" in
// text; -1 for bad arguments or a text that does not fit (text left empty);
// otherwise the result of stun_binding_discover.
int32_t onet_external_udp_endpoint_discover(const ONetStunConfig* config, const char* local_bind, char* text,
                                            size_t capacity);
// 0 mapped address (host byte order) and port found; -1 bad arguments; -2 a
// name does not resolve; -3 socket error; -4 no answer in time; -5 no answer
// in time and a malformed one was seen; -6 no random bytes; -7 bind failed.
int32_t stun_binding_discover(const ONetStunConfig* config, const char* local_bind, uint32_t* address_out,
                              uint16_t* port_out);
// Checks one received datagram against the request's transaction id: 0 with
// the mapped address (host byte order) and port; 1 for a Binding success
// response of another transaction; -1 refused.
int32_t onet_stun_parse_binding_response_ex(const uint8_t* message, size_t length, const uint8_t* transaction_id,
                                            uint32_t* address_out, uint16_t* port_out);

// ---- LAN beacon -------------------------------------------------------------------

enum : uint32_t {
    kONetLanBeaconPort = 48777,
    kONetLanBeaconEntries = 32,
    kONetLanBeaconMaxDatagram = 511,
    kONetLanBeaconPeriodMs = 1000,
};

// One heard lobby; an empty lobby_id marks a free entry.
struct ONetLanBeaconEntry {
    char lobby_id[40];
    char endpoint[64];
    char game_name[64];
    uint64_t last_seen_ms;
};

// A publisher or a listener.
struct ONetLanBeacon {
    int32_t sock;
    uint16_t port;
    int32_t publisher;
    char lobby_id[40]; // publisher: empty = nothing to announce
    char endpoint[64];
    char game_name[64];
    uint64_t next_send_ms; // 0 = at once
    ONetLanBeaconEntry entries[kONetLanBeaconEntries];
    int32_t entry_count; // entries ever filled, at most 32
    // Optional clock in milliseconds; null reads the monotonic clock.
    uint64_t (*clock_fn)(void* user);
    void* clock_user;
};

// 1 when text is a private IPv4 endpoint ("10.x", "172.16-31.x",
// "192.168.x" with a port 1..65535 and nothing after it), else 0.
int endpoint_looks_ok(const char* text);
int32_t onet_lan_beacon_publish_open(ONetLanBeacon** out, uint16_t port);
int32_t onet_lan_beacon_publish_set(ONetLanBeacon* handle, const char* lobby_id, const char* endpoint,
                                    const char* game_name);
// Broadcasts the announcement when it is due (once per second).
int32_t onet_lan_beacon_publish_tick(ONetLanBeacon* handle);
int32_t onet_lan_beacon_listen_open(ONetLanBeacon** out, uint16_t port);
// Reads every waiting datagram; returns the announcements accepted.
int32_t onet_lan_beacon_listen_pump(ONetLanBeacon* handle);
void onet_lan_beacon_close(ONetLanBeacon** handle);

// ---- UDP round-trip probe -------------------------------------------------------

enum : uint32_t {
    kONetRttMaxDatagram = 256,
    kONetRttMaxEcho = 240, // a ping whose time text is longer gets no answer
    kONetRttMaxMs = 60000,
};

struct ONetRttProbe {
    int32_t sock;
    struct sockaddr_in peer;
    int32_t peer_valid;
    // Optional clock in milliseconds; null reads the monotonic clock.
    uint64_t (*clock_fn)(void* user);
    void* clock_user;
};

// bind_text "host:port"; null or empty binds any address and port.
int32_t onet_rtt_probe_open(ONetRttProbe** out, const char* bind_text);
// Null or empty clears the peer (and succeeds).
int32_t onet_rtt_probe_set_peer(ONetRttProbe* handle, const char* peer_text);
int32_t onet_rtt_probe_ping_ts(ONetRttProbe* handle, uint64_t* sent_ms_out);
// Answers pings, adopts the first pinger as peer, evaluates pongs: 1 as soon
// as a round-trip time (0..60,000 ms) is stored; 0 when nothing waits; -1 on
// a bad handle or a receive error.
int32_t onet_rtt_probe_pump_ex(ONetRttProbe* handle, int32_t* rtt_ms_out, uint64_t* echoed_ms_out);
void onet_rtt_probe_close(ONetRttProbe** handle);

} // extern "C"
