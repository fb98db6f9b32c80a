// State transfer and probes: chunking, refusals, the ICE window, answers to
// repeated begins, what a guest refuses (chunks off the sender's grid or after
// completion, begins of an older transfer, anything of a transfer or probe
// from another guest), probe rules, and whole transfers
// between two sessions over a link that drops, duplicates and reorders,
// including the losses that used to stall a transfer (a chunk of the first
// window, the final ACK), a fast link that has to be acknowledged per window
// rather than per timeout, gaps filled on both routes without waiting for the
// timeout, an ICE link at 30% loss that must keep its pace, and a blob spoilt
// on the way that is sent again.
#include "net/onet/onet.h"
#include "tests/net/net_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

using namespace net_test;

Bytes blob(size_t size, uint32_t seed)
{
    Bytes b(size);
    std::mt19937 rng(seed);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

ONetMsg decode(const uint8_t* data, size_t n)
{
    ONetMsg m{};
    onet_proto_decode(data, n, kMagic, &m);
    return m;
}

// Runs a transfer to its end on both sides; false when max_steps pass first.
bool transfer(UdpPair& pair, const Bytes& data, int max_steps, uint64_t ms_per_step = 1)
{
    if (onet_session_state_begin(pair.host.get(), 1, 3, data.data(), uint32_t(data.size())) != 0) return false;
    return pair.run_until([&] { return pair.host->xfer_complete && pair.guest->xfer_complete; }, max_steps,
                          ms_per_step);
}

void expect_received(const UdpPair& pair, const Bytes& data)
{
    ASSERT_TRUE(pair.guest->xfer_complete);
    ASSERT_EQ(pair.guest->xfer_size, data.size());
    EXPECT_EQ(pair.guest->xfer_hash, onet_fnv1a(data.data(), data.size()));
    EXPECT_TRUE(memcmp(pair.guest->xfer_buffer, data.data(), data.size()) == 0);
    EXPECT_EQ(pair.guest->xfer_op, 1);
    EXPECT_EQ(pair.guest->xfer_slot, 3);
}

class OnetState : public ::testing::Test {
protected:
    void SetUp() override { testing::internal::CaptureStderr(); } // progress lines
    void TearDown() override { testing::internal::GetCapturedStderr(); }
};

TEST_F(OnetState, a_blob_goes_in_1120_byte_chunks_and_inputs_pause_meanwhile)
{
    std::vector<uint16_t> chunk_lengths;
    LinkPolicy p;
    p.observe = [&](int d, const uint8_t* data, size_t n) {
        if (d == 0 && frame_type(data, n) == ONET_STATE_CHUNK) chunk_lengths.push_back(decode(data, n).chunk_len);
    };
    UdpPair pair(p);
    ASSERT_TRUE(pair.connect());
    const Bytes data = blob(10000, 1);
    ASSERT_TRUE(transfer(pair, data, 100));
    ASSERT_GE(chunk_lengths.size(), 9u);
    EXPECT_EQ(std::vector<uint16_t>(chunk_lengths.begin(), chunk_lengths.begin() + 9),
              (std::vector<uint16_t>{1120, 1120, 1120, 1120, 1120, 1120, 1120, 1120, 1040}));
    expect_received(pair, data);
    EXPECT_TRUE(pair.host->inputs_paused);
    EXPECT_TRUE(pair.guest->inputs_paused);
    EXPECT_EQ(onet_session_state_busy(pair.host.get()), 0);

    ONetSessionStats st;
    onet_session_get_stats(pair.guest.get(), &st);
    EXPECT_EQ(st.state_busy, 1u);
    EXPECT_EQ(st.state_size, 10000u);
    EXPECT_EQ(st.state_done, 10000u);
    EXPECT_EQ(st.state_sending, 0u);

    const uint32_t id = pair.host->xfer_id;
    onet_session_state_finish(pair.host.get(), 0);
    onet_session_state_finish(pair.guest.get(), 0);
    EXPECT_FALSE(pair.host->inputs_paused);
    EXPECT_EQ(pair.host->xfer_finished_id, id);
    EXPECT_EQ(pair.guest->xfer_buffer, nullptr);
}

TEST_F(OnetState, begin_refuses_what_it_cannot_send)
{
    FakeClock clock;
    Session host({}, &clock);
    Mailbox box;
    box.attach(host.get());
    host->state = 3;
    static Bytes big(kONetMaxStateBytes + 1);
    struct Case {
        const char* name;
        uint32_t size;
        uint8_t op;
        std::function<void(ONetSession*)> setup;
    };
    const Case refused[] = {
        {"size 0", 0, 0, nullptr},
        {"above 8 MiB", kONetMaxStateBytes + 1, 0, nullptr},
        {"op 5", 100, 5, nullptr},
        {"a guest", 100, 0, [](ONetSession* s) { s->local_slot = 1; }},
        {"not running", 100, 0, [](ONetSession* s) { s->state = 2; }},
        {"a transfer open", 100, 0, [](ONetSession* s) { s->xfer_active = 1; }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        ONetSession saved = *host.get();
        if (c.setup) c.setup(host.get());
        EXPECT_EQ(onet_session_state_begin(host.get(), c.op, 0, big.data(), c.size), -1);
        EXPECT_EQ(host->xfer_buffer, nullptr);
        *host.get() = saved;
    }
    EXPECT_EQ(onet_session_state_begin(host.get(), 0, 0, nullptr, 100), -1);
    EXPECT_EQ(onet_session_state_begin(nullptr, 0, 0, big.data(), 100), -1);
    EXPECT_TRUE(box.sent.empty());

    ASSERT_EQ(onet_session_state_begin(host.get(), 4, 0, big.data(), kONetMaxStateBytes), 0);
    const auto begins = box.sent_of(ONET_STATE_BEGIN);
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].state_size, kONetMaxStateBytes);
    EXPECT_EQ(begins[0].xfer_id, 1u);
}

TEST_F(OnetState, transfer_ids_start_at_1_and_never_use_0)
{
    FakeClock clock;
    Session host({}, &clock);
    Mailbox box;
    box.attach(host.get());
    host->state = 3;
    const Bytes data(10, 1);
    for (uint32_t expected : {1u, 2u}) {
        ASSERT_EQ(onet_session_state_begin(host.get(), 0, 0, data.data(), 10), 0);
        EXPECT_EQ(host->xfer_id, expected);
        onet_session_state_finish(host.get(), 0);
    }
    host->xfer_last_issued_id = 0xFFFFFFFFu;
    ASSERT_EQ(onet_session_state_begin(host.get(), 0, 0, data.data(), 10), 0);
    EXPECT_EQ(host->xfer_id, 1u);
}

// A session on the callback route, which transfers by the ICE rules.
struct IceHost {
    FakeClock clock;
    Session s{SessionConfig{}, &clock};
    Mailbox box;
    IceHost()
    {
        box.attach(s.get());
        s->state = 3;
    }
    void ack(uint32_t bytes)
    {
        Bytes b(64);
        b.resize(size_t(onet_proto_encode_state_ack(b.data(), b.size(), kMagic, kWord, 1, s->xfer_id, bytes)));
        box.inbox.push_back(b);
        onet_session_pump(s.get());
    }
};

TEST_F(OnetState, the_ice_window_grows_per_ack_halves_per_timeout_and_carries_over)
{
    IceHost h;
    const Bytes data = blob(1 << 20, 2);
    ASSERT_EQ(onet_session_state_begin(h.s.get(), 0, 0, data.data(), uint32_t(data.size())), 0);
    EXPECT_EQ(h.s->xfer_window_bytes, 32768u);
    EXPECT_EQ(h.s->xfer_window_chunks, 16u);
    EXPECT_EQ(h.s->xfer_rto_ms, 80u);
    EXPECT_EQ(h.box.sent_of(ONET_STATE_CHUNK).size(), 16u) << "one pass of 16 chunks";
    for (uint32_t i = 1; i <= 5; ++i) h.ack(i * kONetChunkBytes);
    EXPECT_EQ(h.s->xfer_window_bytes, 73728u);
    EXPECT_EQ(h.s->xfer_window_chunks, 26u);
    EXPECT_EQ(h.s->xfer_rto_ms, 55u);

    struct Shrink {
        uint32_t bytes, chunks, rto;
        uint32_t want_bytes, want_chunks, want_rto;
    };
    for (const Shrink& c : {Shrink{40000, 26, 55, 20000, 13, 75}, Shrink{12000, 5, 170, 8192, 4, 180},
                            Shrink{8192, 4, 180, 8192, 4, 180}}) {
        h.s->xfer_window_bytes = c.bytes;
        h.s->xfer_window_chunks = c.chunks;
        h.s->xfer_rto_ms = c.rto;
        h.clock.now += c.rto; // nothing advanced for a whole timeout
        state_drive_sender(h.s.get());
        EXPECT_EQ(h.s->xfer_window_bytes, c.want_bytes);
        EXPECT_EQ(h.s->xfer_window_chunks, c.want_chunks);
        EXPECT_EQ(h.s->xfer_rto_ms, c.want_rto);
        EXPECT_EQ(h.s->xfer_cursor, std::min<uint32_t>(5 * kONetChunkBytes + c.want_bytes,
                                                       5 * kONetChunkBytes + c.want_chunks * kONetChunkBytes))
            << "sent again from the first unacknowledged byte";
    }

    // A repeated ACK while chunks beyond it are out reports a gap: with the
    // window out the host goes back to it at once. The chunks after the gap
    // arrived, so the link is not full: window and timeout stay.
    h.s->xfer_window_bytes = 40000;
    h.s->xfer_window_chunks = 26;
    h.s->xfer_rto_ms = 55;
    state_drive_sender(h.s.get());
    state_drive_sender(h.s.get());
    ASSERT_GE(h.s->xfer_cursor, 5 * kONetChunkBytes + 40000) << "the window is out";
    size_t chunks_before = h.box.sent_of(ONET_STATE_CHUNK).size();
    h.ack(5 * kONetChunkBytes);
    EXPECT_EQ(h.s->xfer_window_bytes, 40000u);
    EXPECT_EQ(h.s->xfer_window_chunks, 26u);
    EXPECT_EQ(h.s->xfer_rto_ms, 55u);
    std::vector<ONetMsg> chunks = h.box.sent_of(ONET_STATE_CHUNK);
    ASSERT_GT(chunks.size(), chunks_before);
    EXPECT_EQ(chunks[chunks_before].chunk_offset, 5 * kONetChunkBytes) << "sent again from the gap";

    // With the window out and nothing heard for a quarter of the timeout (the
    // report itself may be lost), the chunk at the gap goes again alone, once
    // per quarter; the window stays until the whole timeout passes.
    while (h.s->xfer_cursor < 5 * kONetChunkBytes + 40000) state_drive_sender(h.s.get());
    for (int quarter = 0; quarter < 3; ++quarter) {
        chunks_before = h.box.sent_of(ONET_STATE_CHUNK).size();
        h.clock.now += 55 / 4 - 1;
        state_drive_sender(h.s.get());
        EXPECT_EQ(h.box.sent_of(ONET_STATE_CHUNK).size(), chunks_before) << "too early";
        h.clock.now += 1;
        state_drive_sender(h.s.get());
        chunks = h.box.sent_of(ONET_STATE_CHUNK);
        ASSERT_EQ(chunks.size(), chunks_before + 1) << "quarter " << quarter;
        EXPECT_EQ(chunks.back().chunk_offset, 5 * kONetChunkBytes);
        EXPECT_EQ(h.s->xfer_window_chunks, 26u);
    }
    EXPECT_EQ(h.s->ice_window_bytes, 0u) << "a carry of 0 is not lowered";

    // The window at the end of a transfer is where the next one starts.
    h.s->xfer_window_bytes = 100000;
    h.s->xfer_window_chunks = 30;
    h.ack(uint32_t(data.size()));
    ASSERT_TRUE(h.s->xfer_complete);
    EXPECT_EQ(h.s->ice_window_bytes, 108192u);
    EXPECT_EQ(h.s->ice_window_chunks, 32u);
    onet_session_state_finish(h.s.get(), 0);
    ASSERT_EQ(onet_session_state_begin(h.s.get(), 0, 0, data.data(), uint32_t(data.size())), 0);
    EXPECT_EQ(h.s->xfer_window_bytes, 108192u);
    EXPECT_EQ(h.s->xfer_window_chunks, 32u);
    EXPECT_EQ(h.s->xfer_rto_ms, 80u);
}

// A guest on the recording route, fed STATE_BEGIN by hand.
SessionConfig guest_of(uint8_t slot_count)
{
    SessionConfig c = guest_config();
    c.slot_count = slot_count;
    return c;
}

struct Guest {
    FakeClock clock;
    Session s;
    Mailbox box;
    explicit Guest(uint8_t slot_count = 2) : s(guest_of(slot_count), &clock)
    {
        box.attach(s.get());
        s->state = 3;
    }
    void begin(uint32_t id, uint32_t size, uint8_t from_slot = 0, uint32_t hash = 0x1234)
    {
        Bytes b(kONetMaxDatagram);
        b.resize(size_t(onet_proto_encode_state_begin(b.data(), b.size(), kMagic, kWord, from_slot, 2, 1, id, size,
                                                      hash)));
        box.inbox.push_back(b);
        onet_session_pump(s.get());
    }
    // Queues a chunk for the next receive step.
    void queue_chunk(uint32_t id, uint32_t offset, const uint8_t* data, uint16_t length, uint8_t from_slot = 0)
    {
        Bytes b(kONetMaxDatagram);
        b.resize(size_t(
            onet_proto_encode_state_chunk(b.data(), b.size(), kMagic, kWord, from_slot, id, offset, data, length)));
        box.inbox.push_back(b);
    }
    void chunk(uint32_t id, uint32_t offset, const uint8_t* data, uint16_t length)
    {
        queue_chunk(id, offset, data, length);
        onet_session_pump(s.get());
    }
    bool no_chunk_held() const
    {
        for (uint8_t bits : s->xfer_chunk_bits)
            if (bits) return false;
        return true;
    }
    std::vector<uint32_t> acks() const
    {
        std::vector<uint32_t> v;
        for (const ONetMsg& m : box.sent_of(ONET_STATE_ACK)) v.push_back(m.acked_bytes);
        return v;
    }
};

TEST_F(OnetState, a_guest_answers_repeated_begins_from_its_transfer)
{
    Guest g;
    g.begin(5, 3000);
    ASSERT_TRUE(g.s->xfer_active);
    EXPECT_TRUE(g.s->inputs_paused);
    EXPECT_EQ(g.acks(), std::vector<uint32_t>{0});
    g.s->xfer_received = 1120;
    g.begin(5, 3000);
    EXPECT_EQ(g.acks(), (std::vector<uint32_t>{0, 1120}));
    EXPECT_EQ(g.s->xfer_received, 1120u) << "the same transfer goes on";

    onet_session_state_finish(g.s.get(), 0);
    g.begin(5, 3000);
    EXPECT_EQ(g.acks(), (std::vector<uint32_t>{0, 1120, 3000})) << "a finished transfer is acknowledged whole";
    EXPECT_FALSE(g.s->xfer_active);

    g.begin(6, kONetMaxStateBytes + 1);
    g.begin(6, 100, 1); // from our own slot
    g.s->peer_filter = 2;
    g.begin(6, 100);
    EXPECT_FALSE(g.s->xfer_active);
    g.s->peer_filter = 0;
    g.begin(6, 100);
    EXPECT_TRUE(g.s->xfer_active);
    EXPECT_EQ(g.s->xfer_id, 6u);
}

// Only the host sends states and asks for them. In a session of three or
// more, another guest (whose frames the hub relays under its own slot) must
// not open a transfer, fill one or pause the inputs with a probe.
TEST_F(OnetState, a_guest_takes_transfers_and_probes_from_the_host_only)
{
    for (const uint8_t from : {uint8_t(2), uint8_t(3), uint8_t(7)}) {
        SCOPED_TRACE(int(from));
        Guest g(3);
        g.begin(5, 3000, from);
        EXPECT_FALSE(g.s->xfer_active);
        EXPECT_TRUE(g.acks().empty());

        Bytes ask(64);
        ask.resize(size_t(onet_proto_encode_state_probe(ask.data(), ask.size(), kMagic, kWord, from, 2, 1, 500, 7)));
        g.box.inbox.push_back(ask);
        onet_session_pump(g.s.get());
        EXPECT_FALSE(g.s->probe_active);
        EXPECT_FALSE(g.s->probe_reply_due);
        EXPECT_FALSE(g.s->inputs_paused);
        EXPECT_EQ(onet_session_state_busy(g.s.get()), 0);

        g.begin(5, 3000); // the host's
        ASSERT_TRUE(g.s->xfer_active);
        const Bytes forged = blob(1120, 9);
        g.queue_chunk(5, 0, forged.data(), 1120, from);
        onet_session_pump(g.s.get());
        EXPECT_TRUE(g.no_chunk_held());
        EXPECT_EQ(g.s->xfer_received, 0u);
        EXPECT_EQ(g.acks(), std::vector<uint32_t>{0}) << "only the host's begin is answered";
    }
}

// A peer whose keyframe episode ended drops the probe or transfer of that
// kind and its inputs flow again; a transfer it was receiving counts as done,
// so the sender's repeats are answered as finished rather than paused for.
TEST_F(OnetState, a_cancelled_probe_or_transfer_lets_inputs_flow_again)
{
    IceHost h;
    ASSERT_EQ(onet_session_state_probe(h.s.get(), 3, 0, 500, 77), 0);
    onet_session_state_cancel(h.s.get(), 1); // another kind: nothing changes
    EXPECT_EQ(onet_session_state_busy(h.s.get()), 1);
    onet_session_state_cancel(h.s.get(), 3);
    EXPECT_EQ(onet_session_state_busy(h.s.get()), 0);
    EXPECT_FALSE(h.s->inputs_paused);
    EXPECT_FALSE(h.s->probe_active);

    Guest g; // its begins are of kind 2
    g.begin(5, 3000);
    ASSERT_TRUE(g.s->xfer_active);
    ASSERT_TRUE(g.s->inputs_paused);
    onet_session_state_cancel(g.s.get(), 2);
    EXPECT_FALSE(g.s->xfer_active);
    EXPECT_FALSE(g.s->inputs_paused);
    g.begin(5, 3000);
    EXPECT_FALSE(g.s->xfer_active) << "the sender's repeat opens nothing";
    EXPECT_FALSE(g.s->inputs_paused);
    EXPECT_EQ(g.acks().back(), 3000u);
}

// The sender cuts a blob at multiples of 1,120 bytes; a chunk anywhere else
// would mark a chunk held without writing its start.
TEST_F(OnetState, a_guest_takes_only_the_sender_s_chunks_and_nothing_after_completion)
{
    Guest g;
    const Bytes data = blob(3000, 11);
    g.begin(5, 3000, 0, onet_fnv1a(data.data(), data.size()));
    const Bytes junk(kONetChunkBytes, 0xEE);
    struct Case {
        const char* name;
        uint32_t offset;
        uint16_t length;
    };
    const Case refused[] = {
        {"offset 1", 1, 1120},
        {"offset 1,119", 1119, 1120},
        {"offset 2,241, the rest of the blob", 2241, 759},
        {"a short chunk that is not the last", 1120, 1000},
        {"the last chunk cut short", 2240, 700},
        {"the first chunk cut short", 0, 1},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        g.chunk(5, c.offset, junk.data(), c.length);
        EXPECT_EQ(g.s->xfer_received, 0u);
        EXPECT_TRUE(g.no_chunk_held());
        EXPECT_EQ(Bytes(g.s->xfer_buffer, g.s->xfer_buffer + 3000), Bytes(3000, 0)) << "nothing written";
    }
    EXPECT_EQ(g.acks(), std::vector<uint32_t>{0});

    for (uint32_t offset : {0u, 2240u, 1120u})
        g.chunk(5, offset, data.data() + offset, uint16_t(std::min<uint32_t>(3000 - offset, kONetChunkBytes)));
    ASSERT_TRUE(g.s->xfer_complete);
    EXPECT_EQ(g.acks().back(), 3000u);

    // Late copies of the chunks (another, spoilt, one too) leave the checked blob alone.
    g.chunk(5, 0, junk.data(), kONetChunkBytes);
    g.chunk(5, 2240, junk.data(), 760);
    EXPECT_TRUE(g.s->xfer_complete);
    EXPECT_EQ(Bytes(g.s->xfer_buffer, g.s->xfer_buffer + 3000), data);
}

// On ICE every ACK is a datagram the sender's ICE thread has to take: the
// guest answers what one receive step took with one ACK, not one per chunk.
// A step that took chunks beyond a gap repeats the prefix, which is how the
// sender hears of the gap.
TEST_F(OnetState, an_ice_guest_acknowledges_once_per_receive_step)
{
    Guest g;
    const Bytes data = blob(20 * kONetChunkBytes, 12);
    g.begin(3, uint32_t(data.size()), 0, onet_fnv1a(data.data(), data.size()));
    auto step = [&](uint32_t first, uint32_t end) {
        for (uint32_t i = first; i < end; ++i)
            g.queue_chunk(3, i * kONetChunkBytes, data.data() + i * kONetChunkBytes, kONetChunkBytes);
        onet_session_pump(g.s.get());
    };
    step(0, 8);
    EXPECT_EQ(g.acks(), (std::vector<uint32_t>{0, 8 * kONetChunkBytes}));
    step(9, 12);
    EXPECT_EQ(g.acks(), (std::vector<uint32_t>{0, 8 * kONetChunkBytes, 8 * kONetChunkBytes}));
    step(8, 9);
    EXPECT_EQ(g.acks().back(), 12 * kONetChunkBytes) << "the gap filled";
    EXPECT_EQ(g.acks().size(), 4u);
    step(12, 20);
    EXPECT_TRUE(g.s->xfer_complete);
    EXPECT_EQ(g.acks(), (std::vector<uint32_t>{0, 8 * kONetChunkBytes, 8 * kONetChunkBytes, 12 * kONetChunkBytes,
                                               20 * kONetChunkBytes}))
        << "the whole blob once, after its digest check";
}

TEST_F(OnetState, a_guest_acknowledges_the_whole_blob_only_once_its_digest_matches)
{
    Guest g;
    const Bytes data = blob(3000, 12);
    g.begin(5, 3000, 0, onet_fnv1a(data.data(), data.size()) ^ 1);
    for (uint32_t offset : {0u, 1120u, 2240u})
        g.chunk(5, offset, data.data() + offset, uint16_t(std::min<uint32_t>(3000 - offset, kONetChunkBytes)));
    EXPECT_FALSE(g.s->xfer_complete);
    for (uint32_t acked : g.acks()) EXPECT_LT(acked, 3000u);
    EXPECT_EQ(g.acks().back(), 0u) << "it starts over";
    EXPECT_EQ(g.s->xfer_received, 0u);
    EXPECT_TRUE(g.no_chunk_held()) << "every chunk is wanted again";
}

TEST_F(OnetState, a_guest_ignores_begins_of_transfers_older_than_its_last)
{
    Guest g;
    g.begin(5, 3000);
    onet_session_state_finish(g.s.get(), 0);
    const size_t acks = g.acks().size();
    g.begin(4, 3000);
    EXPECT_FALSE(g.s->xfer_active) << "a replayed begin of an older transfer opens nothing";
    EXPECT_FALSE(g.s->inputs_paused);
    EXPECT_EQ(g.acks().size(), acks);

    g.begin(7, 3000);
    ASSERT_TRUE(g.s->xfer_active);
    g.begin(6, 2000);
    EXPECT_EQ(g.s->xfer_id, 7u) << "a late begin does not replace the newer transfer";
    EXPECT_EQ(g.s->xfer_size, 3000u);
    EXPECT_EQ(g.acks(), (std::vector<uint32_t>{0, 0}));

    // Ids wrap from 0xFFFFFFFF to 1.
    onet_session_state_finish(g.s.get(), 0);
    g.s->xfer_finished_id = 0xFFFFFFFFu;
    g.begin(1, 100);
    EXPECT_TRUE(g.s->xfer_active);
    EXPECT_EQ(g.s->xfer_id, 1u);
}

Bytes probe(uint8_t op, uint32_t size, uint32_t hash, bool reply = false, uint8_t match = 0)
{
    Bytes b(64);
    const int32_t n = reply ? onet_proto_encode_state_probe_reply(b.data(), b.size(), kMagic, kWord, 1, op, 2, match,
                                                                  size, hash)
                            : onet_proto_encode_state_probe(b.data(), b.size(), kMagic, kWord, 0, op, 2, size, hash);
    b.resize(size_t(n));
    return b;
}

TEST_F(OnetState, a_host_probe_repeats_until_answered_and_one_waits_at_a_time)
{
    IceHost h;
    ASSERT_EQ(onet_session_state_probe(h.s.get(), 0, 2, 500, 77), 0);
    EXPECT_TRUE(h.s->inputs_paused);
    EXPECT_EQ(onet_session_state_busy(h.s.get()), 1);
    EXPECT_EQ(onet_session_state_probe(h.s.get(), 0, 2, 500, 77), -1) << "the first still waits";
    h.clock.now += 7;
    onet_session_pump(h.s.get());
    EXPECT_EQ(h.box.sent_of(ONET_STATE_PROBE).size(), 1u);
    h.clock.now += 1;
    onet_session_pump(h.s.get());
    EXPECT_EQ(h.box.sent_of(ONET_STATE_PROBE).size(), 2u) << "every 8 ms";

    h.box.inbox.push_back(probe(0, 500, 78, true, 1)); // another hash: not ours
    onet_session_pump(h.s.get());
    EXPECT_FALSE(h.s->probe_replied);
    h.box.inbox.push_back(probe(0, 500, 77, true, 9));
    onet_session_pump(h.s.get());
    EXPECT_TRUE(h.s->probe_replied);
    EXPECT_EQ(h.s->probe_match, 1u);
    EXPECT_EQ(onet_session_state_busy(h.s.get()), 0);
    EXPECT_EQ(onet_session_state_probe(h.s.get(), 1, 0, 0, 0x4C4F4144), 0);
    EXPECT_FALSE(h.s->inputs_paused) << "a barrier probe carries no data";
}

TEST_F(OnetState, guest_probe_answers_follow_the_op_and_size)
{
    struct Case {
        const char* name;
        uint8_t op;
        uint32_t size;
        int match;
        bool still_open;
        bool paused_after;
    };
    const Case cases[] = {
        {"barrier of op 0 stays open, answered", 0, 0, 1, true, false},
        {"barrier of op 1 is cleared", 1, 0, 1, false, false},
        {"barrier of op 4 is cleared", 4, 0, 0, false, false},
        {"a matching blob is cleared", 2, 262148, 1, false, false},
        {"a different blob waits for the transfer", 2, 262148, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Guest g;
        EXPECT_EQ(onet_session_state_probe_reply(g.s.get(), 1), -1) << "nothing to answer";
        g.box.inbox.push_back(probe(c.op, c.size, 0xAB));
        onet_session_pump(g.s.get());
        ASSERT_TRUE(g.s->probe_reply_due);
        EXPECT_EQ(onet_session_state_busy(g.s.get()), 1);
        EXPECT_EQ(g.s->inputs_paused != 0, c.size != 0);
        ASSERT_EQ(onet_session_state_probe_reply(g.s.get(), c.match), 0);
        EXPECT_EQ(g.s->probe_active != 0, c.still_open);
        EXPECT_EQ(g.s->inputs_paused != 0, c.paused_after);
        const auto replies = g.box.sent_of(ONET_STATE_PROBE_REPLY);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].probe_match, c.match ? 1 : 0);
        EXPECT_EQ(replies[0].state_size, c.size);

        // The host asks again (our reply was lost): an open, answered probe is answered again.
        g.box.inbox.push_back(probe(c.op, c.size, 0xAB));
        onet_session_pump(g.s.get());
        if (c.still_open) {
            EXPECT_EQ(g.box.sent_of(ONET_STATE_PROBE_REPLY).size(), 2u);
            EXPECT_FALSE(g.s->probe_reply_due);
        } else {
            EXPECT_TRUE(g.s->probe_reply_due) << "taken as a new probe";
        }
    }
}

// A late copy of a probe the guest already answered and closed (the host
// repeats it every 8 ms until answered, and the path may deliver a repeat
// after the answer) opens it again. Answered as a miss, it would hold the
// inputs for a transfer the host never sends, and both games would stand
// still for good: a miss that no transfer follows and that the host has not
// asked about again for three seconds lets the inputs go, and says so. A
// transfer that begins later still pauses them as usual.
TEST_F(OnetState, a_probe_miss_that_no_transfer_follows_lets_inputs_flow_again)
{
    Guest g;
    g.box.inbox.push_back(probe(3, 262148, 0xAB));
    onet_session_pump(g.s.get());
    ASSERT_EQ(onet_session_state_probe_reply(g.s.get(), 0), 0);
    ASSERT_TRUE(g.s->inputs_paused);

    // The host asks again: the wait runs from then.
    g.clock.now += 2500;
    g.box.inbox.push_back(probe(3, 262148, 0xAB));
    onet_session_pump(g.s.get());
    EXPECT_EQ(g.box.sent_of(ONET_STATE_PROBE_REPLY).size(), 2u);
    g.clock.now += 2999;
    onet_session_pump(g.s.get());
    EXPECT_TRUE(g.s->inputs_paused) << "still within the wait";
    EXPECT_TRUE(g.s->probe_active);

    testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    g.clock.now += 1;
    onet_session_pump(g.s.get());
    const std::string said = testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(g.s->inputs_paused);
    EXPECT_FALSE(g.s->probe_active);
    EXPECT_EQ(onet_session_state_busy(g.s.get()), 0);
    EXPECT_NE(said.find("onet_state: no transfer followed the probe miss (op=3 size=262148) for 3000 ms"),
              std::string::npos)
        << said;

    // The transfer comes after all: it pauses the inputs as ever.
    g.begin(5, 262148);
    EXPECT_TRUE(g.s->xfer_active);
    EXPECT_TRUE(g.s->inputs_paused);

    // A miss the transfer follows within the wait is not touched.
    Guest t;
    t.box.inbox.push_back(probe(2, 4000, 0xCD));
    onet_session_pump(t.s.get());
    ASSERT_EQ(onet_session_state_probe_reply(t.s.get(), 0), 0);
    t.clock.now += 100;
    t.begin(1, 4000);
    t.clock.now += 10000;
    onet_session_pump(t.s.get());
    EXPECT_TRUE(t.s->xfer_active);
    EXPECT_TRUE(t.s->inputs_paused);
}

// ---- whole transfers between two sessions ----

TEST_F(OnetState, eight_mib_cross_a_link_that_drops_duplicates_and_reorders)
{
    LinkPolicy p;
    p.drop = 0.10;
    p.duplicate = 0.05;
    p.reorder = 0.05;
    p.seed = 8;
    UdpPair pair(p);
    ASSERT_TRUE(pair.connect());
    const Bytes data = blob(kONetMaxStateBytes, 3);
    ASSERT_TRUE(transfer(pair, data, 60000)) << "acked " << pair.host->xfer_acked;
    expect_received(pair, data);
    EXPECT_GT(pair.link.counts().dropped, 1000u);
    EXPECT_GT(pair.link.counts().duplicated, 0u);
    EXPECT_GT(pair.link.counts().reordered, 0u);
}

// Two sessions on the callback route (the ICE rules) with the lossy policy
// between their mailboxes.
struct IcePair {
    FakeClock clock;
    Session host{SessionConfig{}, &clock};
    Session guest{guest_config(), &clock};
    Mailbox host_box, guest_box;
    LossyPolicy policy;

    explicit IcePair(LinkPolicy p) : policy(std::move(p))
    {
        host_box.attach(host.get());
        guest_box.attach(guest.get());
        host_box.peer = &guest_box;
        guest_box.peer = &host_box;
        host_box.policy = guest_box.policy = &policy;
        guest_box.direction = 1;
        host->state = guest->state = 3;
    }
    bool transfer(const Bytes& data, int max_steps, uint64_t ms_per_step)
    {
        if (onet_session_state_begin(host.get(), 1, 3, data.data(), uint32_t(data.size())) != 0) return false;
        for (int i = 0; i < max_steps && !(host->xfer_complete && guest->xfer_complete); ++i) {
            clock.now += ms_per_step;
            onet_session_pump(host.get());
            onet_session_pump(guest.get());
            policy.release(0, [&](const uint8_t* d, size_t n) { guest_box.inbox.emplace_back(d, d + n); });
            policy.release(1, [&](const uint8_t* d, size_t n) { host_box.inbox.emplace_back(d, d + n); });
        }
        return host->xfer_complete && guest->xfer_complete &&
               memcmp(guest->xfer_buffer, data.data(), data.size()) == 0;
    }
};

TEST_F(OnetState, the_ice_route_carries_a_blob_over_a_lossy_link)
{
    LinkPolicy p;
    p.drop = 0.10;
    p.duplicate = 0.05;
    p.reorder = 0.05;
    IcePair pair(p);
    ASSERT_TRUE(pair.transfer(blob(600000, 4), 20000, 5));
    EXPECT_GE(pair.host->ice_window_bytes, 8192u);
}

// At 30% loss nearly every window loses a chunk while the ones after it
// arrive. Treating each such hole as congestion used to pin the window to its
// floor, so every round waited out a timeout: a few MiB took tens of seconds
// where plain UDP takes two. The clock moves 4 ms per step and a round trip
// is one step, so the bound is in round trips.
TEST_F(OnetState, the_ice_route_keeps_its_pace_at_30_percent_loss)
{
    for (const uint32_t seed : {33u, 36u, 11u}) {
        SCOPED_TRACE(seed);
        LinkPolicy p;
        p.drop = 0.30;
        p.duplicate = 0.10;
        p.reorder = 0.10;
        p.seed = seed;
        IcePair pair(p);
        const Bytes data = blob(3685530, seed);
        ASSERT_TRUE(pair.transfer(data, 500, 4)) << "acked " << pair.host->xfer_acked;
        EXPECT_GT(pair.policy.counts.dropped, 1000u);
        EXPECT_GT(pair.policy.counts.duplicated, 0u);
        EXPECT_GT(pair.policy.counts.reordered, 0u);
    }
}

TEST_F(OnetState, lost_chunks_of_the_first_window_are_sent_again)
{
    struct Case {
        const char* name;
        bool ice;
        uint32_t first_lost, last_lost; // chunk offsets dropped
        int times;                      // the first this many times they pass
    };
    const Case cases[] = {
        {"the chunk at offset 0", false, 0, 0, 1},
        {"the whole first pass", false, 0, 127 * 1120, 1},
        {"every chunk, twice", false, 0, 200000, 2},
        {"the chunk at offset 0, on ICE", true, 0, 0, 1},
        {"the whole first pass, on ICE", true, 0, 15 * 1120, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> passes(300, 0);
        LinkPolicy p;
        p.drop_if = [&](int d, const uint8_t* data, size_t n) {
            if (d != 0 || frame_type(data, n) != ONET_STATE_CHUNK) return false;
            const uint32_t offset = decode(data, n).chunk_offset;
            return offset >= c.first_lost && offset <= c.last_lost && passes[offset / 1120]++ < c.times;
        };
        const Bytes data = blob(200000, 5);
        if (c.ice) {
            IcePair pair(p);
            EXPECT_TRUE(pair.transfer(data, 2000, 1));
            continue;
        }
        UdpPair pair(p);
        ASSERT_TRUE(pair.connect());
        ASSERT_TRUE(transfer(pair, data, 2000));
        expect_received(pair, data);
    }
}

TEST_F(OnetState, a_lost_final_ack_does_not_hold_the_host_once_the_guest_finished)
{
    bool guest_finished = false;
    LinkPolicy p;
    p.drop_if = [&](int d, const uint8_t* data, size_t n) {
        return d == 1 && !guest_finished && frame_type(data, n) == ONET_STATE_ACK &&
               decode(data, n).acked_bytes == 300000;
    };
    UdpPair pair(p);
    ASSERT_TRUE(pair.connect());
    const Bytes data = blob(300000, 6); // more than a window: the host has seen progress
    ASSERT_EQ(onet_session_state_begin(pair.host.get(), 1, 3, data.data(), uint32_t(data.size())), 0);
    ASSERT_TRUE(pair.run_until([&] { return pair.guest->xfer_complete != 0; }, 1000));
    expect_received(pair, data);
    EXPECT_GT(pair.host->xfer_acked, 0u);
    onet_session_state_finish(pair.guest.get(), 0); // the owner takes the blob at once
    guest_finished = true;
    EXPECT_FALSE(pair.host->xfer_complete);
    EXPECT_TRUE(pair.run_until([&] { return pair.host->xfer_complete != 0; }, 1000));
}

// A chunk spoilt on the way in a way the frame check cannot see (its trailer
// fits): the guest's digest check fails, it starts over from 0, the host goes
// back to the start, and the second copy is whole. The host must not hear of
// the whole size before the guest's check passed.
TEST_F(OnetState, a_blob_spoilt_on_the_way_is_sent_again_from_the_start)
{
    for (const bool ice : {false, true}) {
        SCOPED_TRACE(ice ? "ICE" : "UDP");
        const Bytes data = blob(300000, 13); // more than a window: the host has seen progress
        const uint32_t spoilt_offset = 250 * kONetChunkBytes;
        bool spoilt = false;
        std::vector<uint32_t> acks;
        LinkPolicy p;
        p.alter = [&](int d, Bytes& b) {
            if (d != 0 || spoilt || frame_type(b.data(), b.size()) != ONET_STATE_CHUNK ||
                decode(b.data(), b.size()).chunk_offset != spoilt_offset)
                return;
            b[26] ^= 0x5A;
            reseal(b);
            spoilt = true;
        };
        p.observe = [&](int d, const uint8_t* b, size_t n) {
            if (d == 1 && frame_type(b, n) == ONET_STATE_ACK) acks.push_back(decode(b, n).acked_bytes);
        };
        bool done = false;
        if (ice) {
            IcePair pair(p);
            done = pair.transfer(data, 3000, 1);
            EXPECT_TRUE(pair.guest->xfer_complete);
        } else {
            UdpPair pair(p);
            ASSERT_TRUE(pair.connect());
            done = transfer(pair, data, 3000);
            if (done) expect_received(pair, data);
        }
        EXPECT_TRUE(done);
        EXPECT_TRUE(spoilt);
        const auto whole = std::find(acks.begin(), acks.end(), 300000u);
        ASSERT_NE(whole, acks.end());
        const auto restart = std::find(std::find_if(acks.begin(), acks.end(), [](uint32_t a) { return a > 0; }),
                                       acks.end(), 0u);
        EXPECT_LT(restart, whole) << "the guest started over before it acknowledged the whole blob";
    }
}

// On a fast link a whole window arrives within a few milliseconds. The
// receiver must acknowledge it then, not leave the sender to its timeout: with
// the clock standing still no timeout can ever fire, so the transfer only ends
// if every window is acknowledged as it completes.
TEST_F(OnetState, a_fast_link_acknowledges_each_window_as_it_completes)
{
    UdpPair pair;
    // One pump of the host sends a whole 256 KiB window into the link's socket.
    if (pair.link.smallest_receive_buffer() < 235 * 2304)
        GTEST_SKIP() << "socket buffers too small to hold a window on this system";
    ASSERT_TRUE(pair.connect());
    const Bytes data = blob(2 << 20, 7);
    ASSERT_TRUE(transfer(pair, data, 200, 0)) << "stalled at " << pair.host->xfer_acked;
    expect_received(pair, data);
    EXPECT_EQ(pair.link.counts().dropped, 0u);
}

// Chunks lost in the middle of a window, and the window's last chunks with
// them: the guest reports a gap as soon as later chunks arrive and the host
// goes back to it once its window is out, with the clock standing still. On
// ICE, where the guest acknowledges every chunk, the repeated ACK is the
// report.
TEST_F(OnetState, a_gap_is_filled_without_waiting_for_the_timeout)
{
    for (const bool ice : {true, false}) { // UDP last: it may have to skip
        SCOPED_TRACE(ice ? "ICE" : "UDP");
        std::vector<int> passes(2000, 0);
        uint64_t dropped = 0;
        LinkPolicy p;
        p.drop_if = [&](int d, const uint8_t* data, size_t n) {
            if (d != 0 || frame_type(data, n) != ONET_STATE_CHUNK) return false;
            const uint32_t chunk = decode(data, n).chunk_offset / kONetChunkBytes;
            // 469 and 484 end the second window as the guest's ACKs leave it on UDP.
            const bool lost = chunk == 250 || chunk == 469 || chunk == 484 || chunk == 600 || chunk == 601;
            const bool drop = lost && passes[chunk]++ == 0;
            dropped += drop;
            return drop;
        };
        const Bytes data = blob(1 << 20, 9);
        if (ice) {
            IcePair pair(p);
            ASSERT_TRUE(pair.transfer(data, 400, 0)) << "stalled at " << pair.host->xfer_acked;
        } else {
            UdpPair pair(p);
            if (pair.link.smallest_receive_buffer() < 235 * 2304)
                GTEST_SKIP() << "socket buffers too small to hold a window on this system";
            ASSERT_TRUE(pair.connect());
            ASSERT_TRUE(transfer(pair, data, 200, 0)) << "stalled at " << pair.host->xfer_acked;
            expect_received(pair, data);
        }
        EXPECT_EQ(dropped, 5u);
    }
}

} // namespace
