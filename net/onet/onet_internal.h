// Helpers shared by the onet sources and nothing else: little-endian field
// access, frame framing for the two frames the session writes itself (HELLO
// and READY), the session clock and send, and the message handlers the pump
// dispatches to.
#pragma once

#include "net/onet/onet.h"

#include <cstring>

namespace onet {

inline uint16_t get_u16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t get_u32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put_u16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Clears `size` bytes of buf and writes the header; the caller fills the
// payload and calls seal_frame.
void begin_frame(uint8_t* buf, size_t size, uint32_t magic, uint16_t type, uint32_t session_word);
// Appends the trailer over the first payload_end bytes; returns the frame length.
int32_t seal_frame(uint8_t* buf, size_t payload_end);

inline bool same_address(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// ---- session internals ----

uint64_t now_ms(const ONetSession* s);
inline void send(ONetSession* s, const uint8_t* frame, int32_t length)
{
    if (length > 0) onet_transport_send(&s->transport, frame, size_t(length));
}
inline uint32_t effective_mask(const ONetSession* s)
{
    if (s->slot_mask != 0) return s->slot_mask;
    return s->slot_count >= 32 ? 0xFFFFFFFFu : (1u << s->slot_count) - 1u;
}
// A slot whose inputs the session waits for: below slot_count, at most 7, in the mask.
inline bool slot_takes_part(const ONetSession* s, uint32_t slot)
{
    return slot < s->slot_count && slot < kONetMaxSlots && (effective_mask(s) >> slot & 1u) != 0;
}
inline bool peer_filter_passes(const ONetSession* s, uint8_t slot)
{
    return s->peer_filter == -1 || s->peer_filter == int32_t(slot);
}

// Receives and dispatches waiting datagrams (64, or 512 during a transfer),
// then acknowledges the state chunks they brought on ICE.
void pump_recv(ONetSession* s);

// Message handlers (the pump's dispatch table).
void on_input(ONetSession* s, const ONetMsg& m);
void on_delay_sync(ONetSession* s, const ONetMsg& m);
void on_frame_hash(ONetSession* s, const ONetMsg& m);
void on_queued(ONetSession* s, const ONetMsg& m); // 13 and 20 to 25
void on_state_begin(ONetSession* s, const ONetMsg& m);
void on_state_chunk(ONetSession* s, const ONetMsg& m);
void on_state_ack(ONetSession* s, const ONetMsg& m);
void on_state_probe(ONetSession* s, const ONetMsg& m);
void on_state_probe_reply(ONetSession* s, const ONetMsg& m);
// After a receive step: the one ACK for the chunks it took on ICE.
void state_ack_received(ONetSession* s);

} // namespace onet
