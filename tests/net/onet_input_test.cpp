// Input exchange: what a bundle carries, what a receiver takes, the rollback
// queues with their overflow rules, seal rows, hard resync, the peek; and
// 300 frames exchanged between two sessions over a lossy link.
#include "net/onet/onet.h"
#include "tests/net/net_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace net_test;

// A running session on a recording route with local inputs 0..600 held.
struct Running {
    FakeClock clock;
    Session s;
    Mailbox box;
    explicit Running(SessionConfig c = {}) : s(c, &clock)
    {
        box.attach(s.get());
        s->state = 3;
        for (uint32_t f = 0; f < kONetRingFrames; ++f) s->local_inputs[f] = {f, 8, {uint8_t(f)}, 1};
    }
    // Local inputs for frames [from, to] (the ring keeps the last 128).
    void hold(uint32_t from, uint32_t to)
    {
        for (uint32_t f = from; f <= to; ++f) s->local_inputs[f % 128] = {f, 8, {uint8_t(f)}, 1};
    }
    std::vector<std::vector<uint32_t>> bundles() const
    {
        std::vector<std::vector<uint32_t>> out;
        for (const ONetMsg& m : box.sent_of(ONET_INPUT)) {
            std::vector<uint32_t> frames;
            for (uint32_t i = 0; i < m.input_count; ++i) frames.push_back(m.inputs[i].frame);
            out.push_back(frames);
        }
        return out;
    }
    void receive(const Bytes& frame)
    {
        box.inbox.push_back(frame);
        onet_session_pump(s.get());
    }
};

std::vector<uint32_t> range(uint32_t first, uint32_t last)
{
    std::vector<uint32_t> v;
    for (uint32_t f = first; f <= last; ++f) v.push_back(f);
    return v;
}

Bytes input_frame(uint8_t slot, uint16_t epoch, uint32_t ack, std::vector<uint32_t> frames)
{
    std::vector<ONetInputFrame> entries;
    for (uint32_t f : frames) entries.push_back({f, 2, {uint8_t(f), 0xEE}, 0});
    Bytes b(kONetMaxDatagram);
    b.resize(size_t(onet_proto_encode_input(b.data(), b.size(), kMagic, kWord, slot, epoch, ack, entries.data(),
                                            uint32_t(entries.size()))));
    return b;
}

TEST(OnetInput, bundles_cover_the_delay_span_and_the_unacknowledged_frames)
{
    {
        Running r;
        r.hold(0, 120);
        r.s->current_frame = 100;
        r.s->peer_ack_frame = 99;
        r.s->remote_inputs[1][57] = {57, 0, {}, 1};
        send_input_bundle(r.s.get());
        EXPECT_EQ(r.bundles(), std::vector<std::vector<uint32_t>>{range(99, 102)});
        EXPECT_EQ(r.box.sent_of(ONET_INPUT)[0].ack_frame, 57u);
        EXPECT_EQ(r.s->last_bundle_end, 102u);
        EXPECT_EQ(r.s->input_sends, 1u);
    }
    {
        Running r;
        r.hold(200, 320);
        r.s->current_frame = 298;
        r.s->peer_ack_frame = 0;
        send_input_bundle(r.s.get());
        EXPECT_EQ(r.bundles(), (std::vector<std::vector<uint32_t>>{range(237, 257), range(258, 278), range(279, 299),
                                                                   {300}}))
            << "an acknowledgement the ring no longer reaches: the last 64 frames are sent again";
        EXPECT_EQ(r.s->input_sends, 4u);
    }
    {
        // More frames unacknowledged than a bundle sends again, from an
        // acknowledgement the ring still holds: the oldest 64 go, and the span.
        Running r;
        r.hold(150, 300);
        r.s->current_frame = 298;
        r.receive(input_frame(1, 0, 200, {300}));
        EXPECT_EQ(r.s->peer_ack_frame, 200u);
        r.box.sent.clear();
        r.s->bundle_sent = 0;
        send_input_bundle(r.s.get());
        std::vector<std::vector<uint32_t>> expected = {range(200, 220), range(221, 241), range(242, 262),
                                                       {263, 297, 298, 299, 300}};
        EXPECT_EQ(r.bundles(), expected);
    }
    {
        // Nothing acknowledged this side yet (its acknowledging slot may not
        // take part): the last 64 go again, as far back as the ring reaches.
        Running r;
        r.hold(0, 100);
        r.s->current_frame = 98;
        send_input_bundle(r.s.get());
        EXPECT_EQ(r.bundles(), (std::vector<std::vector<uint32_t>>{range(37, 57), range(58, 78), range(79, 99),
                                                                   {100}}));
    }
    {
        // 65 frames from the acknowledgement to the end still go as one run.
        Running r;
        r.hold(150, 300);
        r.s->current_frame = 298;
        r.s->peer_ack_frame = 236;
        send_input_bundle(r.s.get());
        std::vector<std::vector<uint32_t>> expected = {range(236, 256), range(257, 277), range(278, 298), {299, 300}};
        EXPECT_EQ(r.bundles(), expected);
    }
    {
        // A delay at or above the prediction widens the span to delay + 1.
        Running r;
        r.hold(0, 127);
        r.s->delay = 6;
        r.s->current_frame = 50;
        r.s->peer_ack_frame = 60;
        send_input_bundle(r.s.get());
        EXPECT_EQ(r.bundles(), std::vector<std::vector<uint32_t>>{range(50, 56)});
    }
    {
        // Frames not held are skipped; nothing at all is sent while paused or resyncing.
        Running r;
        r.hold(0, 127);
        r.s->local_inputs[101].present = 0;
        r.s->current_frame = 100;
        r.s->peer_ack_frame = 100;
        r.s->inputs_paused = 1;
        send_input_bundle(r.s.get());
        r.s->inputs_paused = 0;
        r.s->resync_pending = 1;
        send_input_bundle(r.s.get());
        EXPECT_TRUE(r.bundles().empty());
        r.s->resync_pending = 0;
        send_input_bundle(r.s.get());
        EXPECT_EQ(r.bundles(), (std::vector<std::vector<uint32_t>>{{99, 100, 102}}));
    }
}

TEST(OnetInput, the_same_bundle_is_not_repeated_within_8_ms)
{
    Running r;
    r.hold(0, 127);
    r.s->current_frame = 10;
    r.s->peer_ack_frame = 9;
    send_input_bundle(r.s.get());
    r.clock.now += 7;
    send_input_bundle(r.s.get());
    EXPECT_EQ(r.bundles().size(), 1u);
    r.clock.now += 1;
    send_input_bundle(r.s.get());
    EXPECT_EQ(r.bundles().size(), 2u);
    r.s->current_frame = 11; // a new end goes out at once
    send_input_bundle(r.s.get());
    EXPECT_EQ(r.bundles().size(), 3u);
}

TEST(OnetInput, receivers_take_entries_inside_the_acceptance_window)
{
    // current 100, delay 2, prediction 4: the window is 88..114.
    struct Case {
        const char* name;
        uint32_t state;
        uint32_t held_before; // a frame already in the slot's ring (0 = none)
        uint32_t frame;
        bool taken;
    };
    const Case cases[] = {
        {"newest edge", 3, 0, 114, true},
        {"past the newest edge", 3, 0, 115, false},
        {"200 frames ahead", 3, 0, 300, false},
        {"200 frames ahead before START", 2, 0, 300, true},
        {"oldest edge", 3, 0, 88, true},
        {"older, catching up an empty ring", 3, 0, 40, true},
        {"older, but not newer than what is held", 3, 90, 60, false},
        {"too old to catch up", 3, 0, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Running r;
        r.s->state = c.state;
        r.s->current_frame = 100;
        r.s->inputs_paused = 1;
        if (c.held_before) r.s->remote_inputs[1][c.held_before % 128] = {c.held_before, 0, {}, 1};
        r.receive(input_frame(1, 0, 0, {c.frame}));
        ONetInputFrame got{};
        EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), 1, c.frame, &got), c.taken ? 1 : 0);
        if (c.taken) {
            EXPECT_EQ(got.length, 2);
            EXPECT_EQ(got.data[1], 0xEE);
        }
    }
}

TEST(OnetInput, inputs_of_another_epoch_or_slot_change_nothing)
{
    Running r;
    r.s->current_frame = 10;
    r.s->inputs_paused = 1;
    r.s->resync_epoch = 5;
    r.receive(input_frame(1, 4, 30, {10}));
    ONetInputFrame got{};
    EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), 1, 10, &got), 0);
    EXPECT_EQ(r.s->peer_ack_frame, 0u) << "not even the acknowledgement";

    r.receive(input_frame(0, 5, 31, {10})); // claims our own slot
    EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), 1, 10, &got), 0);
    EXPECT_EQ(r.s->peer_ack_frame, 0u) << "nor the acknowledgement";
    r.receive(input_frame(1, 5, 31, {10}));
    EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), 1, 10, &got), 1);
    EXPECT_EQ(r.s->peer_ack_frame, 31u);
    r.receive(input_frame(1, 5, 20, {12}));
    EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), 1, 12, &got), 1);
    EXPECT_EQ(r.s->peer_ack_frame, 31u) << "never moves back";

    // The first copy of a frame stays.
    r.s->remote_inputs[1][11 % 128] = {11, 1, {0x42}, 1};
    r.receive(input_frame(1, 5, 0, {11}));
    EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), 1, 11, &got), 1);
    EXPECT_EQ(got.data[0], 0x42);
}

// An INPUT's acknowledgement is about its sender's neighbour (the next slot):
// only the slot before this one acknowledges this side's inputs.
TEST(OnetInput, only_the_slot_before_this_one_acknowledges_its_inputs)
{
    struct Case {
        uint8_t slot_count, local_slot, sender;
        bool counts;
    } cases[] = {
        {2, 0, 1, true},  {2, 1, 0, true},  {2, 0, 0, false}, {2, 1, 1, false}, {2, 0, 5, false},
        {3, 0, 2, true},  {3, 0, 1, false}, {3, 1, 0, true},  {3, 1, 2, false}, {3, 2, 1, true},
        {4, 0, 3, true},  {4, 0, 4, false}, {1, 0, 0, false},
    };
    for (const Case& c : cases) {
        SessionConfig config;
        config.slot_count = c.slot_count;
        config.local_slot = c.local_slot;
        Running r(config);
        r.s->current_frame = 10;
        r.s->inputs_paused = 1;
        r.receive(input_frame(c.sender, 0, 40, {10}));
        EXPECT_EQ(r.s->peer_ack_frame, c.counts ? 40u : 0u)
            << int(c.slot_count) << " slots, local " << int(c.local_slot) << ", from " << int(c.sender);
    }
}

TEST(OnetInput, peek_answers_for_slots_that_do_not_take_part)
{
    SessionConfig c;
    c.slot_count = 4;
    c.slot_mask = 0b0101;
    Running r(c);
    ONetInputFrame got{};
    EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), 1, 77, &got), 1);
    EXPECT_EQ(got.frame, 77u);
    EXPECT_EQ(got.present, 1);
    EXPECT_EQ(got.length, 0);
    EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), 0, 77, &got), 0) << "our own slot";
    EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), 2, 77, &got), 0) << "not received";
    EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), 2, 77, nullptr), 0);
    EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), 4, 77, &got), 0);
    EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), -1, 77, &got), 0);
    EXPECT_EQ(onet_session_peek_remote_input(nullptr, 2, 77, &got), 0);
    r.s->remote_inputs[2][77] = {77, 3, {1, 2, 3}, 1};
    r.s->remote_inputs[2][78 % 128] = {206, 3, {1, 2, 3}, 1}; // a stale frame in the same entry is no hit
    EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), 2, 77, &got), 1);
    EXPECT_EQ(got.data[2], 3);
    EXPECT_EQ(onet_session_peek_remote_input(r.s.get(), 2, 78, &got), 0);
}

TEST(OnetInput, delay_sync_applies_now_or_waits_for_its_frame)
{
    Running r(guest_config());
    r.s->inputs_paused = 1;
    r.s->current_frame = 50;
    Bytes sync(kONetMaxDatagram);
    sync.resize(size_t(onet_proto_encode_delay_sync(sync.data(), sync.size(), kMagic, kWord, 5, 60)));
    r.receive(sync);
    EXPECT_EQ(r.s->delay, 2);
    EXPECT_TRUE(r.s->delay_change_pending);
    EXPECT_EQ(r.s->pending_delay, 5);
    EXPECT_EQ(r.s->pending_delay_frame, 60u);
    r.s->current_frame = 60;
    r.receive(sync);
    EXPECT_EQ(r.s->delay, 5);
    EXPECT_EQ(r.s->input_delay, 5);
    EXPECT_FALSE(r.s->delay_change_pending);
}

// The host sets the delay: a guest takes a change within the delays a
// session agrees on at its start, for a frame the input ring can reach; a
// host takes none.
TEST(OnetInput, delay_sync_is_refused_outside_its_bounds_and_by_the_host)
{
    struct Case {
        const char* name;
        uint8_t receiver_slot, delay;
        uint32_t frame;
        bool taken;
    };
    const Case cases[] = {
        {"a guest, later frame", 1, 6, 80, true},
        {"a guest, the largest delay", 1, 20, 80, true},
        {"a guest, a delay past the input ring", 1, 200, 80, false},
        {"a guest, a delay past what a session agrees on", 1, 21, 80, false},
        {"a guest, a delay below it", 1, 1, 80, false},
        {"a guest, a frame the ring cannot reach", 1, 6, 50 + 129, false},
        {"the host", 0, 6, 80, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionConfig config;
        config.local_slot = c.receiver_slot;
        Running r(config);
        r.s->inputs_paused = 1;
        r.s->current_frame = 50;
        Bytes sync(kONetMaxDatagram);
        sync.resize(size_t(onet_proto_encode_delay_sync(sync.data(), sync.size(), kMagic, kWord, c.delay, c.frame)));
        r.receive(sync);
        EXPECT_EQ(bool(r.s->delay_change_pending), c.taken);
        EXPECT_EQ(r.s->delay, 2);
        EXPECT_EQ(r.s->input_delay, 2);
        if (!c.taken) continue;
        r.s->current_frame = c.frame; // a change due now is applied at once
        r.receive(sync);
        EXPECT_EQ(r.s->delay, c.delay);
        EXPECT_EQ(r.s->input_delay, c.delay);
    }
}

Bytes frame_hash(uint8_t slot, uint16_t epoch, uint32_t frame, uint32_t hash)
{
    return frame_by_layout(ONET_FRAME_HASH, 26, {{10, 1, slot}, {11, 2, epoch}, {14, 4, frame}, {18, 4, hash}});
}

TEST(OnetInput, frame_hashes_record_the_latest_mismatch)
{
    Running r;
    r.s->inputs_paused = 1;
    r.s->local_hashes.frame[5] = 5;
    r.s->local_hashes.hash[5] = 0xAAAA;
    r.s->local_hashes.present[5] = 1;
    r.receive(frame_hash(1, 0, 5, 0xAAAA));
    EXPECT_FALSE(r.s->hash_mismatch.flag);
    EXPECT_TRUE(r.s->remote_hashes.present[5][1]);
    r.receive(frame_hash(1, 1, 5, 0xBBBB)); // another epoch
    EXPECT_FALSE(r.s->hash_mismatch.flag);
    r.receive(frame_hash(1, 0, 133, 0xBBBB)); // same index, another frame
    EXPECT_FALSE(r.s->hash_mismatch.flag);
    r.receive(frame_hash(1, 0, 5, 0xBBBB));
    EXPECT_TRUE(r.s->hash_mismatch.flag);
    EXPECT_EQ(r.s->hash_mismatch.frame, 5u);
    EXPECT_EQ(r.s->hash_mismatch.local_hash, 0xAAAAu);
    EXPECT_EQ(r.s->hash_mismatch.remote_hash, 0xBBBBu);
}

Bytes rb_sync(uint8_t slot, uint32_t epoch)
{
    Bytes b(kONetMaxDatagram);
    b.resize(size_t(onet_proto_encode_rb_sync(b.data(), b.size(), kMagic, kWord, slot, epoch, 1, 2, 3, 0, 1, 0)));
    return b;
}

Bytes commit(uint8_t slot, uint32_t frame)
{
    return frame_by_layout(ONET_FRAME_COMMIT, 24, {{10, 1, slot}, {12, 4, frame}, {16, 4, ~frame}});
}

TEST(OnetInput, rollback_queues_keep_their_overflow_rules_and_peer_filter)
{
    Running r;
    r.s->inputs_paused = 1;
    for (uint32_t e = 1; e <= 9; ++e) r.box.inbox.push_back(rb_sync(1, e));
    r.box.inbox.push_back(rb_sync(0, 100)); // from our own slot
    for (uint32_t f = 1; f <= 65; ++f) r.box.inbox.push_back(commit(1, f));
    while (!r.box.inbox.empty()) onet_session_pump(r.s.get()); // 64 datagrams per pump

    ASSERT_EQ(r.s->rb_sync_count, 8) << "the ninth is dropped";
    EXPECT_EQ(r.s->rb_sync_queue[r.s->rb_sync_tail].rb_epoch, 1u);
    EXPECT_EQ(r.s->rb_sync_queue[(r.s->rb_sync_tail + 7) % 8].rb_epoch, 8u);
    ASSERT_EQ(r.s->commit_count, 64) << "the oldest is pushed out";
    EXPECT_EQ(r.s->commit_queue[r.s->commit_tail].commit_frame, 2u);
    EXPECT_EQ(r.s->commit_queue[r.s->commit_tail].commit_digest, ~2u);

    // The peer filter applies to RB_SYNC, not to FRAME_COMMIT.
    Running f;
    f.s->inputs_paused = 1;
    f.s->peer_filter = 2;
    f.s->slot_count = 3;
    f.box.inbox.push_back(rb_sync(1, 1));
    f.box.inbox.push_back(rb_sync(2, 2));
    f.box.inbox.push_back(commit(1, 7));
    onet_session_pump(f.s.get());
    ASSERT_EQ(f.s->rb_sync_count, 1);
    EXPECT_EQ(f.s->rb_sync_queue[f.s->rb_sync_tail].rb_epoch, 2u);
    EXPECT_EQ(f.s->commit_count, 1);
}

TEST(OnetInput, seal_rows_come_out_as_twelve_byte_records)
{
    Running r;
    r.s->inputs_paused = 1;
    uint8_t rows[3 * 8] = {0x34, 0x12, 0xA2, 0xA3, 0x00, 0xA5, 0xA6, 0, //
                           0x78, 0x56, 0xB2, 0xB3, 0x09, 0xB5, 0xB6, 0, //
                           0x01, 0x00, 1, 2, 3, 4, 5, 0};
    Bytes frame(kONetMaxDatagram);
    frame.resize(size_t(onet_proto_encode_rb_seal_rows(frame.data(), frame.size(), kMagic, kWord, 1, 7, 100, 130, 1,
                                                       24, rows, 3)));
    r.receive(frame);

    uint32_t epoch = 0, base = 0, target = 0, first = 0;
    uint8_t seal_slot = 0;
    uint16_t count = 0;
    uint8_t out[24 * 12];
    memset(out, 0xCC, sizeof out);
    ASSERT_EQ(onet_session_take_rb_seal_rows(r.s.get(), &epoch, &base, &target, &seal_slot, &first, out, &count), 1);
    EXPECT_EQ(epoch, 7u);
    EXPECT_EQ(base, 100u);
    EXPECT_EQ(target, 130u);
    EXPECT_EQ(seal_slot, 1);
    EXPECT_EQ(first, 24u);
    EXPECT_EQ(count, 3);
    const uint8_t row1[12] = {25, 0, 0, 0, 0x78, 0x56, 0xB2, 0xB3, 0xB5, 0xB6, 1, 0xCC};
    EXPECT_EQ(Bytes(out + 12, out + 24), Bytes(row1, row1 + 12));
    EXPECT_EQ(out[10], 0) << "row byte 4 was 0";
    EXPECT_EQ(onet_session_take_rb_seal_rows(r.s.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             nullptr),
              0)
        << "the queue is empty";
}

// A peer seals only its own rows: rows for another slot are that slot's
// inputs spoken for by someone else (in a hub session, another guest whose
// frames the hub relays), and must not reach the episode.
TEST(OnetInput, seal_rows_are_taken_only_for_their_senders_slot)
{
    struct Case {
        const char* what;
        uint8_t sender, row_slot;
        bool taken;
    };
    const Case cases[] = {
        {"a guest's own rows", 1, 1, true},
        {"the other guest's own rows", 2, 2, true},
        {"a guest speaking for the other guest", 2, 1, false},
        {"a guest speaking for the host", 1, 0, false},
        {"a guest speaking for a slot outside the session", 1, 5, false},
    };
    const uint8_t rows[8] = {0x34, 0x12, 0, 0, 0, 0, 1, 0};
    for (const Case& c : cases) {
        SessionConfig config;
        config.slot_count = 3;
        Running r(config);
        r.s->inputs_paused = 1;
        Bytes frame(kONetMaxDatagram);
        frame.resize(size_t(onet_proto_encode_rb_seal_rows(frame.data(), frame.size(), kMagic, kWord, c.sender, 7,
                                                           100, 130, c.row_slot, 0, rows, 1)));
        r.receive(frame);
        uint8_t seal_slot = 0xFF;
        const int32_t took = onet_session_take_rb_seal_rows(r.s.get(), nullptr, nullptr, nullptr, &seal_slot, nullptr,
                                                            nullptr, nullptr);
        EXPECT_EQ(took, c.taken ? 1 : 0) << c.what;
        if (c.taken) {
            EXPECT_EQ(seal_slot, c.row_slot) << c.what;
        }
    }
}

TEST(OnetInput, hard_resync_starts_a_new_epoch)
{
    Running r;
    r.s->current_frame = 90;
    r.s->peer_ack_frame = 80;
    r.s->bundle_sent = 1;
    r.s->resync_epoch = 65535;
    r.s->delay_change_pending = 1;
    r.s->remote_inputs[1][3] = {3, 0, {}, 1};
    r.s->local_hashes.present[3] = 1;
    r.s->remote_hashes.present[3][1] = 1;
    r.s->hash_mismatch.flag = 1;
    r.s->rb_sync_count = 2;
    onet_session_hard_resync(r.s.get());
    EXPECT_EQ(r.s->resync_epoch, 0);
    EXPECT_TRUE(r.s->resync_pending);
    EXPECT_EQ(r.s->current_frame, 0u);
    EXPECT_EQ(r.s->peer_ack_frame, 0u);
    EXPECT_FALSE(r.s->bundle_sent);
    EXPECT_FALSE(r.s->delay_change_pending);
    EXPECT_FALSE(r.s->local_inputs[3].present);
    EXPECT_FALSE(r.s->remote_inputs[1][3].present);
    EXPECT_FALSE(r.s->local_hashes.present[3]);
    EXPECT_FALSE(r.s->remote_hashes.present[3][1]);
    EXPECT_FALSE(r.s->hash_mismatch.flag);
    EXPECT_EQ(r.s->rb_sync_count, 2) << "queues are untouched";
    EXPECT_EQ(r.s->state, 3u);
    onet_session_pump(r.s.get());
    EXPECT_TRUE(r.bundles().empty()) << "bundles wait for the owner";
}

TEST(OnetInput, rb_sync_goes_out_only_while_running)
{
    Running r;
    EXPECT_EQ(onet_session_send_rb_sync(r.s.get(), 4, 1, 2, 3, 0, 1, 2), 0);
    const auto sent = r.box.sent_of(ONET_RB_SYNC);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rb_epoch, 4u);
    EXPECT_EQ(sent[0].rb_flags, 2);
    r.s->state = 2;
    EXPECT_EQ(onet_session_send_rb_sync(r.s.get(), 4, 1, 2, 3, 0, 1, 2), -1);
    EXPECT_EQ(onet_session_send_rb_sync(nullptr, 4, 1, 2, 3, 0, 1, 2), -1);
}

// Two peers in lockstep for 300 frames: each writes its input for the frame
// its delay asks for and moves on when the other's input for the current
// frame has arrived, over a link that loses, duplicates and reorders.
TEST(OnetInput, two_peers_exchange_300_frames_over_a_lossy_link)
{
    LinkPolicy policy;
    policy.drop = 0.10;
    policy.duplicate = 0.05;
    policy.reorder = 0.05;
    policy.seed = 31;
    UdpPair pair(policy);
    ASSERT_TRUE(pair.connect());

    int mismatches = 0;
    const bool done = pair.run_until(
        [&] {
            lockstep_step(pair.host.get(), 300, &mismatches);
            lockstep_step(pair.guest.get(), 300, &mismatches);
            return pair.host->current_frame == 300 && pair.guest->current_frame == 300;
        },
        20000);
    ASSERT_TRUE(done) << "host at " << pair.host->current_frame << ", guest at " << pair.guest->current_frame;
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(pair.link.counts().dropped, 0u);
    EXPECT_GE(pair.host->peer_ack_frame, 290u);
    EXPECT_GE(pair.guest->peer_ack_frame, 290u);
}


// One step of one side of a two-slot rollback session, up to `last`: writes
// this side's inputs through current + delay and moves on while the other
// side's input for current - prediction is in (or the run is that young).
void run_ahead(ONetSession* s, uint32_t last)
{
    for (uint32_t f = s->delay; f <= s->current_frame + s->delay; ++f) {
        ONetInputFrame& e = s->local_inputs[f % kONetRingFrames];
        if (!(e.present && e.frame == f)) e = {f, 8, {uint8_t(f)}, 1};
    }
    const uint32_t cf = s->current_frame;
    const uint32_t p = s->prediction;
    ONetInputFrame got{};
    if (cf < last && (cf < p || onet_session_peek_remote_input(s, 1 - s->local_slot, cf - p, &got) == 1))
        ++s->current_frame;
}

// Two rollback peers: each runs up to its prediction ahead of the other's
// newest input. The guest's first two INPUT datagrams are lost; the frames in
// them must still reach the host, although later ones arrive first.
TEST(OnetInput, frames_lost_below_newer_ones_are_sent_again)
{
    int guest_inputs = 0;
    LinkPolicy policy;
    policy.drop_if = [&](int direction, const uint8_t* data, size_t length) {
        ONetMsg m;
        if (direction != 1 || onet_proto_decode(data, length, kMagic, &m) != 0 || m.type != ONET_INPUT) return false;
        return guest_inputs++ < 2;
    };
    UdpPair pair(policy);
    ASSERT_TRUE(pair.connect());
    const bool done = pair.run_until(
        [&] {
            run_ahead(pair.host.get(), 200);
            run_ahead(pair.guest.get(), 200);
            return pair.host->current_frame == 200 && pair.guest->current_frame == 200;
        },
        5000);
    EXPECT_GE(guest_inputs, 3);
    ASSERT_TRUE(done) << "host at " << pair.host->current_frame << ", guest at " << pair.guest->current_frame;
    for (uint32_t f = 100; f < 200; ++f) {
        ONetInputFrame got{};
        EXPECT_EQ(onet_session_peek_remote_input(pair.host.get(), 1, f, &got), 1) << f;
    }
}


// The same two rollback peers with the largest delay and prediction a lobby
// offers, or a long delay alone: the guest's frame 40 is lost for a while,
// the host waits for it and the guest runs on until its newest frame is more
// than 64 past the host's acknowledgement. The frames the host lacks are the
// oldest ones: they must still go again.
TEST(OnetInput, a_frame_lost_while_the_peer_runs_far_ahead_is_sent_again)
{
    struct Case {
        uint8_t delay, prediction;
    } cases[] = {{2, 4}, {20, 16}, {40, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("delay " + std::to_string(c.delay) + ", prediction " + std::to_string(c.prediction));
        SessionConfig host_config, guest = guest_config();
        host_config.delay = guest.delay = c.delay;
        host_config.prediction = guest.prediction = c.prediction;
        const FakeClock* clock = nullptr;
        uint64_t lost_until = 0;
        LinkPolicy policy;
        policy.drop_if = [&](int direction, const uint8_t* data, size_t length) {
            ONetMsg m;
            if (direction != 1 || onet_proto_decode(data, length, kMagic, &m) != 0 || m.type != ONET_INPUT)
                return false;
            for (uint32_t i = 0; i < m.input_count; ++i) {
                if (m.inputs[i].frame != 40) continue;
                if (lost_until == 0) lost_until = clock->now + 200;
                return clock->now < lost_until;
            }
            return false;
        };
        UdpPair pair(policy, host_config, guest);
        clock = &pair.clock;
        ASSERT_TRUE(pair.connect());
        uint32_t widest_gap = 0;
        const bool done = pair.run_until(
            [&] {
                run_ahead(pair.host.get(), 300);
                run_ahead(pair.guest.get(), 300);
                const uint32_t end = pair.guest->current_frame + pair.guest->delay;
                if (end > pair.guest->peer_ack_frame)
                    widest_gap = std::max(widest_gap, end - pair.guest->peer_ack_frame);
                return pair.host->current_frame == 300 && pair.guest->current_frame == 300;
            },
            5000);
        EXPECT_NE(lost_until, 0u);
        ASSERT_TRUE(done) << "host at " << pair.host->current_frame << ", guest at " << pair.guest->current_frame;
        if (c.delay > 2) {
            EXPECT_GT(widest_gap, 64u) << "the guest ran far enough ahead to show the fault";
        }
        for (uint32_t f = 236; f < 300; ++f) {
            ONetInputFrame got{};
            EXPECT_EQ(onet_session_peek_remote_input(pair.host.get(), 1, f, &got), 1) << f;
        }
    }
}
} // namespace

namespace {

// Two peers in lockstep on in-memory routes, with a relay that loses the
// host's frame 20 for 50 ms and sends each of the host's INPUT datagrams back
// to the host as well. A peer's own INPUT acknowledges its neighbour's
// inputs, not its own: taken as the guest's acknowledgement it would stop the
// re-sending of frame 20, and both games would wait for it for ever.
TEST(OnetInput, a_peer_s_own_inputs_sent_back_acknowledge_nothing)
{
    FakeClock clock;
    Session host({}, &clock), guest(guest_config(), &clock);
    Mailbox host_box, guest_box;
    host_box.attach(host.get());
    guest_box.attach(guest.get());
    host_box.peer = &guest_box;
    guest_box.peer = &host_box;
    uint64_t lost_until = 0;
    LinkPolicy policy;
    policy.drop_if = [&](int, const uint8_t* data, size_t length) {
        ONetMsg m;
        if (onet_proto_decode(data, length, kMagic, &m) != 0 || m.type != ONET_INPUT) return false;
        for (uint32_t i = 0; i < m.input_count; ++i) {
            if (m.inputs[i].frame != 20) continue;
            if (lost_until == 0) lost_until = clock.now + 50;
            return clock.now < lost_until;
        }
        return false;
    };
    LossyPolicy host_to_guest(policy);
    host_box.policy = &host_to_guest;

    size_t reflected = 0;
    int mismatches = 0;
    for (int step = 0; step < 3000 && !(host->current_frame == 100 && guest->current_frame == 100); ++step) {
        clock.now += 1;
        lockstep_step(host.get(), 100, &mismatches);
        lockstep_step(guest.get(), 100, &mismatches);
        onet_session_pump(host.get());
        onet_session_pump(guest.get());
        for (; reflected < host_box.sent.size(); ++reflected)
            if (frame_type(host_box.sent[reflected].data(), host_box.sent[reflected].size()) == ONET_INPUT)
                host_box.inbox.push_back(host_box.sent[reflected]);
    }
    EXPECT_NE(lost_until, 0u) << "frame 20 was sent";
    EXPECT_EQ(host->current_frame, 100u);
    EXPECT_EQ(guest->current_frame, 100u) << "frame 20 reached the guest";
    EXPECT_EQ(mismatches, 0);
}

} // namespace
