// The session's datagram route. Kind 1 is a non-blocking UDP socket: in
// single-peer mode it talks to one address (optionally learning it from the
// first sender, adopted by the session only after that frame passed its
// checks); in hub mode the host keeps one address per slot and relays every
// frame to the other known slots. Kind 2 hands datagrams to two callbacks (the
// ICE route). The transport reports and never retries.
//
// A datagram that does not come from the peer is dropped and counted, and so
// is one longer than the caller's buffer: read cut, its first bytes could pass
// for a frame its sender never sent. So is an empty one, and the reading goes
// on: its length of 0 would say that nothing waits. A hub learns a slot's
// address and relays a frame only after the frame passed the decoder and
// carries the session's word, learns only the session's guest slots (never
// slot 0, its own), gives an address one slot and keeps a learnt slot's
// address: otherwise anyone could steer a slot's route, speak for a slot that
// never joined or use the hub as a reflector. The hub is the start and delay
// authority, so a START or DELAY_SYNC from the network is never relayed.
#include "net/onet/onet_internal.h"

#include <sys/socket.h>

#include <cerrno>

using namespace onet;

namespace {

ssize_t send_to(int sock, const void* data, size_t length, const sockaddr_in& to)
{
    return sendto(sock, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

constexpr ssize_t kNoneWaiting = -1;
constexpr ssize_t kReadFailed = -2;

// One datagram from the socket: its length (0 for an empty one),
// kNoneWaiting or kReadFailed. MSG_TRUNC makes the length the datagram's own,
// so a cut one shows.
ssize_t read_one(ONetTransport* t, void* buffer, size_t capacity, sockaddr_in* from)
{
    socklen_t from_len = sizeof *from;
    const ssize_t n =
        recvfrom(t->sock, buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(from), &from_len);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? kNoneWaiting : kReadFailed;
    return n;
}

int known_slot_of(const ONetTransport* t, const sockaddr_in& from)
{
    for (int i = 0; i < int(kONetMaxSlots); ++i)
        if (t->slot_valid[i] && same_address(t->slot_addr[i], from)) return i;
    return -1;
}

// Hub: checks one datagram, learns its slot and relays it. false = dropped.
bool hub_accept(ONetTransport* t, const uint8_t* data, size_t length, const sockaddr_in& from)
{
    ONetMsg msg;
    if (onet_proto_decode(data, length, t->frame_magic, &msg) != 0 || msg.session_word != t->frame_word) {
        ++t->rx_unchecked;
        return false;
    }
    // START and DELAY_SYNC are the hub's to send. DELAY_SYNC names no slot
    // either: relayed, a guest's would reach the others as the hub's own.
    if (msg.type == ONET_START || msg.type == ONET_DELAY_SYNC) {
        ++t->rx_foreign;
        return false;
    }
    const int known = known_slot_of(t, from);
    const uint8_t slot = msg.slot;
    const uint32_t learnable = t->frame_slots & ~1u;
    if (slot >= kONetMaxSlots || (learnable >> slot & 1u) == 0 || (known >= 0 && known != slot) ||
        (t->slot_valid[slot] && !same_address(t->slot_addr[slot], from))) {
        ++t->rx_foreign;
        return false;
    }
    t->slot_addr[slot] = from;
    t->slot_valid[slot] = 1;
    t->peer_valid = 1;
    for (int i = 0; i < int(kONetMaxSlots); ++i)
        if (t->slot_valid[i] && !same_address(t->slot_addr[i], from)) send_to(t->sock, data, length, t->slot_addr[i]);
    return true;
}

} // namespace

int32_t onet_transport_send(ONetTransport* t, const void* data, size_t length)
{
    if (!t || !data || length == 0) return -1;
    if (t->kind == 2) return t->send_cb ? t->send_cb(t->cb_user, data, length) : -1;
    if (t->kind != 1 || t->sock < 0) return -1;
    if (!t->multi_peer) {
        if (!t->peer_valid) return -1;
        const ssize_t n = send_to(t->sock, data, length, t->peer_addr);
        return n < 0 ? -1 : int32_t(n);
    }
    int32_t last = 0;
    for (int i = 1; i < int(kONetMaxSlots); ++i) {
        if (!t->slot_valid[i]) continue;
        const ssize_t n = send_to(t->sock, data, length, t->slot_addr[i]);
        if (n >= 0) last = int32_t(n);
    }
    return last;
}

int32_t onet_transport_recv(ONetTransport* t, void* buffer, size_t capacity)
{
    if (!t || !buffer || capacity == 0) return -1;
    if (t->kind == 2) {
        if (!t->recv_cb) return -1;
        size_t length = 0;
        if (t->recv_cb(t->cb_user, buffer, capacity, &length) != 0) return 0;
        return int32_t(length);
    }
    if (t->kind != 1) return 0;
    if (t->sock < 0) return -1;
    for (;;) {
        sockaddr_in from{};
        const ssize_t got = read_one(t, buffer, capacity, &from);
        if (got == kNoneWaiting) return 0;
        if (got < 0) return -1;
        if (got == 0) {
            // Handed on, its 0 would end the caller's receive step: anyone
            // could hold the peer's frames back with a stream of them.
            if (!t->multi_peer && t->peer_valid && !same_address(t->peer_addr, from))
                ++t->rx_foreign;
            else
                ++t->rx_unchecked;
            continue;
        }
        if (size_t(got) > capacity) {
            ++t->rx_truncated;
            continue;
        }
        const int32_t n = int32_t(got);
        if (t->multi_peer) {
            if (size_t(n) < kONetHeaderBytes + kONetTrailerBytes) return n;
            if (!hub_accept(t, static_cast<const uint8_t*>(buffer), size_t(n), from)) continue;
            return n;
        }
        if (!t->peer_valid) {
            if (t->learn_peer) {
                t->learned_addr = from;
                t->learned_valid = 1;
            }
            return n;
        }
        if (same_address(t->peer_addr, from)) return n;
        ++t->rx_foreign;
    }
}
