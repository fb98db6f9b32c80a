// The ICE layer: the small agent interface the ICE agent is written against,
// with ten calls and four callbacks, over libnice. Each layer agent has one
// stream with one component, its own GLib main context and a thread that runs
// it; the callbacks run on that thread (or, for events a call causes at once,
// on the calling thread) and never after icel_destroy returns. UPnP and
// ICE-TCP are off; STUN and TURN server names are resolved to IPv4 addresses
// here, since libnice takes numeric addresses only.
//
// The description text and the candidate lines are this system's own (both
// peers run this code): "a=ice-ufrag:", "a=ice-pwd:" and one
// "a=candidate:<foundation> <component> <transport> <priority> <address>
// <port> typ <kind> ..." line per candidate, the address being the fifth
// field; "a=end-of-candidates" in a description ends the remote candidates.
#pragma once

#include <cstddef>
#include <cstdint>

struct IceLayerAgent;

enum IceLayerState : int {
    kIceLayerDisconnected = 0,
    kIceLayerGathering = 1,
    kIceLayerConnecting = 2,
    kIceLayerConnected = 3,
    kIceLayerCompleted = 4,
    kIceLayerFailed = 5,
};

struct IceLayerTurnServer {
    const char* host;
    const char* username;
    const char* password;
    uint16_t port;
};

struct IceLayerConfig {
    const char* stun_server_host; // null or empty: no STUN server
    uint16_t stun_server_port;
    const IceLayerTurnServer* turn_servers;
    int turn_servers_count;
    const char* bind_address; // dotted IPv4 address; null or empty: every local address
    uint16_t local_port_range_begin;
    uint16_t local_port_range_end;
    int controlling; // the side that nominates the pair
    void (*cb_state_changed)(IceLayerAgent* agent, int state, void* user);
    void (*cb_candidate)(IceLayerAgent* agent, const char* line, void* user);
    void (*cb_gathering_done)(IceLayerAgent* agent, void* user);
    void (*cb_recv)(IceLayerAgent* agent, const char* data, size_t size, void* user);
    void* user_ptr;
};

// A new agent, or null when the configuration is refused (a bind address that
// is not a dotted IPv4 address, no stream).
IceLayerAgent* icel_create(const IceLayerConfig* config);
// Closes the agent, releasing its TURN allocations, and frees it; no callback
// runs after it returns. A release still unanswered after two seconds goes on
// without the caller: the agent's loop thread frees the agent, its sockets and
// itself once libnice gives up on it.
void icel_destroy(IceLayerAgent* agent);
// Negative on failure; candidates and the end of gathering arrive later.
int icel_gather_candidates(IceLayerAgent* agent);
// Credentials and the candidates gathered so far; negative on failure.
int icel_get_local_description(IceLayerAgent* agent, char* buffer, size_t size);
// 0 when the remote credentials were taken.
int icel_set_remote_description(IceLayerAgent* agent, const char* sdp);
// One candidate line, with or without "a="; 0 when it was taken.
int icel_add_remote_candidate(IceLayerAgent* agent, const char* line);
int icel_set_remote_gathering_done(IceLayerAgent* agent);
// Bytes sent, negative before a pair is selected or on failure.
int icel_send(IceLayerAgent* agent, const char* data, size_t size);
// Candidate lines of the selected pair; negative when none is selected.
int icel_get_selected_candidates(IceLayerAgent* agent, char* local, size_t local_size, char* remote,
                                 size_t remote_size);
// "address:port" of each side of the selected pair; negative when none.
int icel_get_selected_addresses(IceLayerAgent* agent, char* local, size_t local_size, char* remote,
                                size_t remote_size);
