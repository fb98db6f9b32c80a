// The agent's ICE layer callbacks and the probe's datagram handling, apart
// from the threads and the network, for the agent, the tests and the fuzz
// target.
#pragma once

#include "net/ice/ice.h"

namespace onet_ice {

// The four ICE layer callbacks; `user` is the ONetIceAgent.
void on_state_changed(IceLayerAgent* layer, int state, void* user);
void on_candidate(IceLayerAgent* layer, const char* line, void* user);
void on_gathering_done(IceLayerAgent* layer, void* user);
void on_recv(IceLayerAgent* layer, const char* data, size_t size, void* user);

// A remote candidate line whose address (the fifth field, after an optional
// "a=" and "candidate:") is a dotted IPv4 address outside the private,
// loopback and link-local ranges.
bool candidate_is_public(const char* line);
// The kind of a selected pair: "relay" when either side is relayed, else the
// remote side's kind unless it is "unknown", else the local side's.
const char* selected_path_kind(const char* local_line, const char* remote_line);

// The agent's state, read under its lock.
uint32_t agent_state(ONetIceAgent* agent);

// One received probe datagram at time `now`: answers a PING through the
// agent (when it is connected), takes the round-trip time from a PONG.
void ice_rtt_take(ONetIceRttProbe* probe, const uint8_t* data, size_t length, uint64_t now);

} // namespace onet_ice
