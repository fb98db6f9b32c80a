// A session's receive path: the input is a sequence of datagrams that arrive
// over the callback route while the session is pumped on a moving clock, in
// the host's or the guest's role, connecting or running. Afterwards the owner
// reads what a peer could have changed: statistics, inputs, queues, probes.
//
// Input: byte 0 chooses the role (bit 0 guest), the state (bit 1 running),
// the slot count (bits 2-4, plus one), a peer filter (bit 5), and for a
// running host a state transfer (bit 6) or a probe (bit 7) that the incoming
// ACKs and replies then concern. Then each
// datagram is a u16 (little-endian) whose low 11 bits are its length and
// whose bit 15 asks for the session's magic, word and a fresh trailer to be
// written into it, followed by its bytes.
#include "net/onet/onet.h"

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

constexpr uint32_t kMagic = 0x4F4E4554u;
constexpr uint32_t kWord = 0x5EED1234u;

struct Feed {
    std::deque<std::vector<uint8_t>> datagrams;
    uint64_t now = 1000;
};

uint64_t read_clock(void* user)
{
    return static_cast<Feed*>(user)->now;
}
int send_nowhere(void*, const void*, size_t length)
{
    return int(length);
}
int receive(void* user, void* buffer, size_t capacity, size_t* length)
{
    auto* feed = static_cast<Feed*>(user);
    if (feed->datagrams.empty()) return 1;
    const std::vector<uint8_t> d = std::move(feed->datagrams.front());
    feed->datagrams.pop_front();
    *length = d.size() < capacity ? d.size() : capacity;
    if (*length) memcpy(buffer, d.data(), *length);
    return 0;
}

void put32(uint8_t* p, uint32_t v)
{
    memcpy(p, &v, 4); // little-endian host
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t config = data[0];
    Feed feed;
    size_t pos = 1;
    while (pos + 2 <= size) {
        const uint16_t header = uint16_t(data[pos] | data[pos + 1] << 8);
        pos += 2;
        size_t length = header & 0x7FF;
        if (length > size - pos) length = size - pos;
        std::vector<uint8_t> d(data + pos, data + pos + length);
        pos += length;
        if ((header & 0x8000) && d.size() >= 14) {
            put32(d.data(), kMagic);
            put32(d.data() + 6, kWord);
            put32(d.data() + d.size() - 4, onet_fnv1a(d.data(), d.size() - 4));
        }
        feed.datagrams.push_back(std::move(d));
    }

    auto* s = static_cast<ONetSession*>(calloc(1, sizeof(ONetSession)));
    s->local_slot = config & 1;
    s->slot_count = uint8_t(((config >> 2) & 7) + 1);
    if (s->slot_count <= s->local_slot) s->slot_count = uint8_t(s->local_slot + 1);
    s->delay = s->input_delay = 2;
    s->prediction = 4;
    s->magic = kMagic;
    s->session_word = kWord;
    s->start_authority = s->local_slot == 0;
    s->peer_filter = (config & 0x20) ? int32_t(1 - s->local_slot) : -1;
    s->state = (config & 2) ? 3 : 1;
    s->clock_fn = read_clock;
    s->clock_user = &feed;
    s->transport.kind = 2;
    s->transport.send_cb = send_nowhere;
    s->transport.recv_cb = receive;
    s->transport.cb_user = &feed;

    static const uint8_t blob[5000] = {1, 2, 3};
    if (config & 0x40) onet_session_state_begin(s, 1, 0, blob, sizeof blob);
    if (config & 0x80) onet_session_state_probe(s, 2, 0, sizeof blob, onet_fnv1a(blob, sizeof blob));
    while (!feed.datagrams.empty()) {
        onet_session_pump(s);
        feed.now += 5;
    }
    onet_session_pump(s);

    ONetSessionStats stats;
    onet_session_get_stats(s, &stats);
    ONetInputFrame in;
    for (int slot = 0; slot < 8; ++slot) onet_session_peek_remote_input(s, slot, s->current_frame, &in);
    uint8_t rows[24 * 12];
    while (onet_session_take_rb_seal_rows(s, nullptr, nullptr, nullptr, nullptr, nullptr, rows, nullptr) == 1) {
    }
    onet_session_state_probe_reply(s, 1);
    onet_session_state_busy(s);
    onet_session_state_finish(s, 1);
    free(s);
    return 0;
}
