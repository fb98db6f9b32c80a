// The datagram handling behind the LAN beacon listener and the UDP round-trip
// probe, apart from their sockets, for the pumps, the tests and the fuzz
// targets.
#pragma once

#include "net/reach/reach.h"

namespace reach {

uint64_t clock_now(uint64_t (*clock_fn)(void*), void* clock_user);

// One received announcement, NUL-terminated: records it in the table.
// 1 accepted (new or updated entry), 0 ignored.
int32_t lan_beacon_take(ONetLanBeacon* h, const char* text);

// One received probe datagram, NUL-terminated, from `from`: answers a ping
// (when the probe has a socket), adopts its sender as peer, evaluates a pong.
// 1 when a round-trip time was stored in rtt_ms_out, else 0.
int32_t rtt_probe_take(ONetRttProbe* h, const char* text, const sockaddr_in& from, int32_t* rtt_ms_out,
                       uint64_t* echoed_ms_out);

} // namespace reach
