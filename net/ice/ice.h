// The ICE agent of a netplay peer and what is built on it: the agent itself
// (STUN and TURN, candidate gathering, signalling through its owner, the
// connection state, datagrams over the selected pair, a relay-only mode with
// one automatic restart into it, and the count of public remote candidates
// that drives a session's early relay fallback), the ICE round-trip probe the
// lobby runs before a match, and the session route over an agent (the onet
// session's callback transport and the operations its pump calls).
//
// An agent's callbacks run on the ICE layer's thread; they only fill the
// agent's rings and state under its lock. Everything else of an agent, and
// the probe, belongs to the owner's thread (the UI thread for the probe, the
// emulation thread for a session), which drains the rings by polling.
#pragma once

#include "net/ice/ice_layer.h"
#include "net/onet/onet.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// The receive ring holds what a state-transfer sender may put on the pair
// between two pumps of its peer: its largest window (262,144 bytes, 235
// chunks) twice, since it sends the window again when it goes back to a gap,
// and the other frames beside them. Fewer entries turn every burst into
// chunks pushed out, each costing the sender a go-back.
enum : uint32_t {
    kONetIceDefaultPort = 3478,
    kONetIceRxEntries = 512,
    kONetIceRxBytes = 2048,
    kONetIceCandidateEntries = 32,
    kONetIceCandidateBytes = 280,
    kONetIceSdpBytes = 4096,
    kONetSignalTextBytes = 2048,
};

// Input of create; the caller keeps the texts.
struct ONetIceConfig {
    const char* stun_host; // empty or null: no STUN server
    uint16_t stun_port;    // 0: 3478
    const char* turn_host; // a TURN server only with user and password too
    uint16_t turn_port;    // 0: 3478
    const char* turn_user;
    const char* turn_password;
    const char* bind_address; // empty or null: any
    uint16_t local_port;      // 0: any
    uint8_t gather_allowed;   // may gather before a remote description arrives
    uint8_t force_relay;      // use and signal relayed candidates only
};

// Signal types: 1 local description, 2 remote description, 3 local
// candidate, 4 remote candidate, 5 end of candidates (both ways), 6
// gathering permission in `flag`.
enum : uint32_t {
    kONetSignalLocalDescription = 1,
    kONetSignalRemoteDescription = 2,
    kONetSignalLocalCandidate = 3,
    kONetSignalRemoteCandidate = 4,
    kONetSignalEndOfCandidates = 5,
    kONetSignalGatherPermission = 6,
};

struct ONetSignal {
    uint32_t type;
    uint8_t flag;
    char text[kONetSignalTextBytes];
};

struct ONetIceRxEntry {
    uint8_t data[kONetIceRxBytes];
    uint64_t length;
};

// One allocation, zero-filled. `lock` guards state, gathering_done and both
// rings; the owner reads `state` without it.
struct ONetIceAgent {
    IceLayerAgent* juice_agent; // the ICE layer's agent; null between a destroy and a recreate
    pthread_mutex_t lock;
    uint32_t state; // 0 disconnected, 1 gathering, 2 connecting, 3 connected, 4 completed, 5 failed
    void (*on_signal)(const ONetSignal* signal, void* user);
    void* signal_user;
    uint32_t gathering_done;
    uint32_t remote_described;
    ONetIceRxEntry rx_ring[kONetIceRxEntries];
    uint32_t rx_read, rx_write, rx_count;
    char cand_ring[kONetIceCandidateEntries][kONetIceCandidateBytes];
    uint32_t cand_read, cand_write, cand_count;
    char stun_host[128];
    char turn_host[128];
    char turn_user[192];
    char turn_password[128];
    char bind_address[64];
    IceLayerTurnServer turn_server; // points at the three copies
    int32_t turn_count;
    uint16_t stun_port;
    uint16_t local_port;
    uint32_t gather_allowed;
    uint32_t gathered;
    uint32_t gather_deferred;
    uint32_t selection_logged;
    uint32_t force_relay;
    uint32_t relay_fallback_done;
    uint32_t remote_candidates;
    uint32_t remote_public_candidates;
};

ONetIceAgent* onet_ice_agent_create(const ONetIceConfig* config,
                                    void (*on_signal)(const ONetSignal* signal, void* user), void* signal_user);
// Releases an agent: its ICE layer agent (no callback runs after this), its
// lock and the record. Null is ignored.
void onet_ice_agent_destroy(ONetIceAgent* agent);
// Recreates the agent in relay-only mode, once, and only with a TURN server.
int32_t onet_ice_agent_restart_force_relay(ONetIceAgent* agent);
// Starts gathering once and signals the local description.
int32_t ice_gather_now(ONetIceAgent* agent);
// Delivers queued local candidates (type 3) and the end of gathering (type 5).
void onet_ice_agent_poll(ONetIceAgent* agent);
// Applies a signal of type 2, 4, 5 or 6; anything else is ignored.
void onet_ice_agent_push_signal(ONetIceAgent* agent, const ONetSignal* signal);
// The selected path's kind ("relay", "srflx", "prflx", "host", "unknown")
// and its local and remote addresses; every output is optional.
void onet_ice_agent_selected_info(ONetIceAgent* agent, char* kind, size_t kind_capacity, char* local,
                                  size_t local_capacity, char* remote, size_t remote_capacity);
// Takes the oldest received datagram: 1 with it copied (cut to capacity) and
// its length, 0 when none is queued.
int32_t onet_ice_agent_take_datagram(ONetIceAgent* agent, void* buffer, size_t capacity, size_t* length);
// Drops every candidate line without " typ relay"; out has 4,096 bytes.
// -1 when the output would pass 4,093 bytes (it keeps the lines so far).
int32_t ice_sdp_strip_non_relay(const char* text, char* out);

// ---- ICE round-trip probe ---------------------------------------------------------

enum : uint32_t {
    kONetIceRttFallbackMs = 3500,
    kONetIceRttPingPeriodMs = 2000,
    kONetIceRttMaxDatagram = 95,
    kONetIceRttMaxMs = 60000,
};

struct ONetIceRttProbe {
    ONetIceAgent* agent;
    void (*emit)(const ONetSignal* signal, void* user);
    void* emit_user;
    int32_t rtt_ms; // -1 while unknown
    uint64_t next_ping_ms;
    uint64_t start_ms;
    uint32_t fallback_tried;
    char path[16]; // "pending", the selected path kind, or "failed"
    // Optional clock in milliseconds; null reads the monotonic clock.
    uint64_t (*clock_fn)(void* user);
    void* clock_user;
};

int32_t onet_ice_rtt_open(ONetIceRttProbe** out, const ONetIceConfig* config,
                          void (*emit)(const ONetSignal* signal, void* user), void* emit_user);
void onet_ice_rtt_pump(ONetIceRttProbe* probe);
void onet_ice_rtt_close(ONetIceRttProbe** probe);
int32_t onet_ice_rtt_selected_path(const ONetIceRttProbe* probe, char* buffer, size_t capacity);
void ice_rtt_emit_bridge(const ONetSignal* signal, void* probe);

// ---- the session route over an agent -----------------------------------------------

// The kind-2 transport callbacks; the user pointer is the agent.
int onet_ice_transport_send(void* agent, const void* data, size_t length);
int onet_ice_transport_recv(void* agent, void* buffer, size_t capacity, size_t* length);
// The operations the session pump calls on an agent (installed in
// g_onet_ice_ops by onet_ice_session_attach).
extern const ONetIceOps g_onet_ice_session_ops;
// Carries a fresh session over an agent: the kind-2 route through the agent,
// `ice` set, state 0 (connecting) and ice_start_ms now; installs the
// operations above. 0, or -1 for a null argument.
int32_t onet_ice_session_attach(ONetSession* session, ONetIceAgent* agent);

} // extern "C"
