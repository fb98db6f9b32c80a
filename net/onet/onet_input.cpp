// Input exchange of a running session: the input bundle each peer sends (its
// local inputs due, re-sending the unacknowledged frames, the oldest 64 of
// them when more are out, with the newest frame up to which it holds all of
// its neighbour's as acknowledgement), reception of INPUT with its acceptance
// window and resync epoch, DELAY_SYNC, frame hashes, the receive queues of
// the rollback engine, the remote-input peek, hard resync and RB_SYNC.
// Sending frame hashes, commits and type-13 frames is the session owner's;
// the receiving side is complete here.
#include "net/onet/onet_internal.h"

#include <cstdio>
#include <cstring>

using namespace onet;

namespace {

constexpr uint64_t kBundleRepeatMs = 8;
constexpr uint32_t kResendDepth = 64;
constexpr uint32_t kWindowMargin = 8;
constexpr uint32_t kCatchUpDepth = 64;
constexpr uint8_t kDelayMin = 2; // the delays a guest adopts from the host's HELLO
constexpr uint8_t kDelayMax = 20;

int s_delay_sync_refused_logged = 0;

ONetInputFrame& ring_entry(ONetInputFrame* ring, uint32_t frame)
{
    return ring[frame % kONetRingFrames];
}

bool holds(const ONetInputFrame& e, uint32_t frame)
{
    return e.present && e.frame == frame;
}

const ONetInputFrame& ring_entry_const(const ONetInputFrame* ring, uint32_t frame)
{
    return ring[frame % kONetRingFrames];
}

// Newest frame present in a ring; false when none is.
bool newest_present(const ONetInputFrame* ring, uint32_t* newest)
{
    bool any = false;
    for (uint32_t i = 0; i < kONetRingFrames; ++i) {
        if (!ring[i].present) continue;
        if (!any || ring[i].frame > *newest) *newest = ring[i].frame;
        any = true;
    }
    return any;
}

// The acknowledgement of a ring: the frame before the first one missing,
// counted from the oldest frame this session still takes, so that a frame
// lost below newer ones is sent again. Frame 0 missing reads as 0: the sender
// re-sends from the acknowledged frame on.
uint32_t contiguous_ack(const ONetSession* s, const ONetInputFrame* ring)
{
    uint32_t newest = 0;
    if (!newest_present(ring, &newest)) return 0;
    uint32_t f = newest >= kONetRingFrames - 1 ? newest - (kONetRingFrames - 1) : 0;
    if (s->state == 3) {
        const uint64_t margin = uint64_t(s->prediction) + kWindowMargin;
        const uint32_t lo = s->current_frame >= margin ? uint32_t(s->current_frame - margin) : 0;
        if (lo > f) f = lo < newest ? lo : newest;
    }
    while (f < newest && holds(ring_entry_const(ring, f), f)) ++f;
    if (holds(ring_entry_const(ring, f), f)) return f;
    return f > 0 ? f - 1 : 0;
}

void send_group(ONetSession* s, const ONetInputFrame* group, uint32_t count, uint32_t ack, bool* failed)
{
    uint8_t frame[kONetMaxDatagram];
    const int32_t n = onet_proto_encode_input(frame, sizeof frame, s->magic, s->session_word, s->local_slot,
                                              s->resync_epoch, ack, group, count);
    if (n <= 0) {
        *failed = true;
        return;
    }
    send(s, frame, n);
    ++s->input_sends;
}

// Whether an entry for frame f from a slot is taken in the running state.
bool in_acceptance_window(const ONetSession* s, const ONetInputFrame* ring, uint32_t f)
{
    const uint64_t cf = s->current_frame;
    const uint64_t margin = uint64_t(s->prediction) + kWindowMargin;
    const uint64_t lo = cf >= margin ? cf - margin : 0;
    const uint64_t hi = cf + s->delay + margin;
    if (f >= lo && f <= hi) return true;
    // Outside the window only a catch-up to newer frames is taken.
    uint32_t newest = 0;
    if (newest_present(ring, &newest) && f <= newest) return false;
    if (f > hi) return false;
    return cf < 65 || uint64_t(f) + kCatchUpDepth >= cf;
}

// ---- receive queues ----

// A queue that drops the new message when full: the slot to write, or null.
template <typename Entry, size_t N>
Entry* push_keep_old(Entry (&queue)[N], int32_t& head, int32_t& tail, int32_t& count)
{
    (void)tail;
    if (count >= int32_t(N) || head < 0 || head >= int32_t(N)) return nullptr;
    Entry* e = &queue[head];
    head = (head + 1) % int32_t(N);
    ++count;
    return e;
}

// A queue that drops its oldest entry when full.
template <typename Entry, size_t N>
Entry* push_drop_oldest(Entry (&queue)[N], int32_t& head, int32_t& tail, int32_t& count)
{
    if (head < 0 || head >= int32_t(N)) return nullptr;
    Entry* e = &queue[head];
    head = (head + 1) % int32_t(N);
    if (count >= int32_t(N))
        tail = (tail + 1) % int32_t(N);
    else
        ++count;
    return e;
}

void queue_rb_sync(ONetSession* s, const ONetMsg& m)
{
    if (ONetRbSyncEntry* e = push_keep_old(s->rb_sync_queue, s->rb_sync_head, s->rb_sync_tail, s->rb_sync_count))
        *e = {m.rb_epoch, m.rb_mismatch, m.rb_load, m.rb_target, m.rb_initiator, m.rb_kind, m.rb_flags};
}

void queue_seal_rows(ONetSession* s, const ONetMsg& m)
{
    // A peer seals only its own inputs: rows for another slot would be that
    // slot's inputs spoken for by someone else (a hub relays every guest).
    if (m.seal_slot != m.slot) return;
    ONetSealEntry* e = push_keep_old(s->seal_queue, s->seal_head, s->seal_tail, s->seal_count);
    if (!e) return;
    memset(e, 0, sizeof *e);
    e->rb_epoch = m.rb_epoch;
    e->rb_mismatch = m.rb_mismatch;
    e->rb_target = m.rb_target;
    e->seal_first_row = m.seal_first_row;
    e->seal_slot = m.seal_slot;
    e->seal_count = m.seal_count > kONetMaxSealRows ? uint16_t(kONetMaxSealRows) : m.seal_count;
    memcpy(e->seal_rows, m.seal_rows, size_t(e->seal_count) * 8);
}

void queue_baseline(ONetSession* s, const ONetMsg& m)
{
    if (ONetBaselineEntry* e =
            push_keep_old(s->baseline_queue, s->baseline_head, s->baseline_tail, s->baseline_count))
        *e = {m.rb_epoch, m.rb_load, m.rb_digest, m.baseline_ready, m.baseline_av, m.baseline_aux};
}

void queue_post(ONetSession* s, const ONetMsg& m)
{
    if (ONetPostEntry* e = push_keep_old(s->post_queue, s->post_head, s->post_tail, s->post_count))
        *e = {m.rb_epoch, m.rb_target, m.rb_digest, m.post_av, m.post_flag};
}

void queue_commit(ONetSession* s, const ONetMsg& m)
{
    if (ONetCommitEntry* e = push_drop_oldest(s->commit_queue, s->commit_head, s->commit_tail, s->commit_count))
        *e = {m.commit_frame, m.commit_digest};
}

void queue_resolved(ONetSession* s, const ONetMsg& m)
{
    if (uint32_t* e = push_keep_old(s->resolved_queue, s->resolved_head, s->resolved_tail, s->resolved_count))
        *e = m.resolved_tick;
}

void queue_t13(ONetSession* s, const ONetMsg& m)
{
    if (ONetT13Entry* e = push_drop_oldest(s->t13_queue, s->t13_head, s->t13_tail, s->t13_count))
        *e = {m.t13_word, m.t13_half_a, m.t13_half_b, m.t13_byte};
}

struct QueueRoute {
    uint16_t type;
    bool peer_filtered; // taken only from peer_filter's slot (or any when -1)
    void (*push)(ONetSession*, const ONetMsg&);
};

constexpr QueueRoute kQueueRoutes[] = {
    {ONET_TYPE13, false, queue_t13},
    {ONET_RB_SYNC, true, queue_rb_sync},
    {ONET_RB_SEAL_ROWS, false, queue_seal_rows},
    {ONET_RB_BASELINE, true, queue_baseline},
    {ONET_RB_POST, true, queue_post},
    {ONET_FRAME_COMMIT, false, queue_commit},
    {ONET_RB_RESOLVED, false, queue_resolved},
};

} // namespace

void seed_delay_prefix(ONetSession* s)
{
    if (!s) return;
    for (uint32_t j = 0; j < s->delay; ++j) {
        ONetInputFrame& e = ring_entry(s->local_inputs, j);
        if (holds(e, j)) continue;
        memset(&e, 0, sizeof e);
        e.frame = j;
        e.present = 1;
    }
}

void send_input_bundle(ONetSession* s)
{
    if (!s || s->state != 3 || s->inputs_paused || s->resync_pending) return;
    const uint64_t now = now_ms(s);
    const uint32_t end = s->current_frame + s->delay;
    if (s->bundle_sent && s->last_bundle_end == end && now - s->last_bundle_ms < kBundleRepeatMs) return;

    const uint32_t p = s->prediction ? s->prediction : 1;
    const uint32_t span = s->delay < p ? p : uint32_t(s->delay) + 1;
    uint32_t start = uint64_t(end) + 1 >= span ? end + 1 - span : 0;
    // Frames sent again before the span: none, or [resend_first, resend_last].
    uint32_t resend_first = 1, resend_last = 0;
    if (s->peer_ack_frame < end) {
        // The acknowledged frame itself goes again: an acknowledgement of 0
        // may mean that frame 0 is missing.
        const uint32_t oldest_held = end >= kONetRingFrames - 1 ? end - (kONetRingFrames - 1) : 0;
        if (uint64_t(end) + 1 < kResendDepth + 1 || uint64_t(s->peer_ack_frame) + kResendDepth + 1 > end) {
            if (s->peer_ack_frame < start) start = s->peer_ack_frame;
        } else if (s->peer_ack_heard && s->peer_ack_frame >= oldest_held) {
            // More are missing than a bundle re-sends, and the ring still
            // holds them: the oldest 64 go. The acknowledgement is the peer's
            // unbroken prefix, so the frame after it is the one the peer
            // waits for; the newest go with the span anyway.
            resend_first = s->peer_ack_frame;
            resend_last = resend_first + (kResendDepth - 1);
            if (resend_last >= start) {
                start = resend_first;
                resend_first = 1;
                resend_last = 0;
            }
        } else {
            // What the peer waits for is gone from the ring, or nothing
            // acknowledged this side yet: the last 64 go again.
            start = end - (kResendDepth - 1) < start ? end - (kResendDepth - 1) : start;
        }
    }
    uint32_t ack = 0;
    if (s->slot_count > 0) {
        const uint32_t neighbour = (uint32_t(s->local_slot) + 1) % s->slot_count;
        if (neighbour < kONetMaxSlots) ack = contiguous_ack(s, s->remote_inputs[neighbour]);
    }
    if (start > end) return;

    ONetInputFrame group[kONetMaxInputEntries];
    uint32_t count = 0;
    bool built = false;
    bool failed = false;
    auto add_frames = [&](uint64_t first, uint64_t last) {
        for (uint64_t f = first; f <= last && !failed; ++f) {
            const ONetInputFrame& e = ring_entry(s->local_inputs, uint32_t(f));
            if (!holds(e, uint32_t(f))) continue;
            group[count++] = e;
            if (count == kONetMaxInputEntries) {
                send_group(s, group, count, ack, &failed);
                built = true;
                count = 0;
            }
        }
    };
    add_frames(resend_first, resend_last);
    add_frames(start, end);
    if (count > 0 && !failed) {
        send_group(s, group, count, ack, &failed);
        built = true;
    }
    if (built) {
        s->last_bundle_ms = now;
        s->last_bundle_end = end;
        s->bundle_sent = 1;
    }
}

int32_t onet_session_peek_remote_input(ONetSession* s, int32_t slot, uint32_t frame, ONetInputFrame* out)
{
    if (!s || slot < 0 || slot == s->local_slot || slot >= s->slot_count) return 0;
    if (!slot_takes_part(s, uint32_t(slot))) {
        // A slot that does not take part never blocks: it reads as an empty input.
        if (out) {
            memset(out, 0, sizeof *out);
            out->frame = frame;
            out->present = 1;
        }
        return 1;
    }
    if (!out) return 0;
    const ONetInputFrame& e = ring_entry(s->remote_inputs[slot], frame);
    if (!holds(e, frame)) return 0;
    *out = e;
    return 1;
}

void onet_session_hard_resync(ONetSession* s)
{
    if (!s) return;
    memset(s->local_inputs, 0, sizeof s->local_inputs);
    memset(s->remote_inputs, 0, sizeof s->remote_inputs);
    memset(s->local_hashes.present, 0, sizeof s->local_hashes.present);
    memset(s->remote_hashes.present, 0, sizeof s->remote_hashes.present);
    s->bundle_sent = 0;
    s->current_frame = 0;
    s->peer_ack_frame = 0;
    memset(&s->hash_mismatch, 0, sizeof s->hash_mismatch);
    s->resync_epoch = uint16_t(s->resync_epoch + 1);
    s->resync_pending = 1;
    s->delay_change_pending = 0;
}

int32_t onet_session_take_rb_seal_rows(ONetSession* s, uint32_t* epoch, uint32_t* seal_base, uint32_t* target,
                                       uint8_t* seal_slot, uint32_t* first_row, uint8_t* rows,
                                       uint16_t* row_count)
{
    if (!s || s->seal_count <= 0 || s->seal_tail < 0 || s->seal_tail >= 8) return 0;
    const ONetSealEntry& e = s->seal_queue[s->seal_tail];
    if (epoch) *epoch = e.rb_epoch;
    if (seal_base) *seal_base = e.rb_mismatch;
    if (target) *target = e.rb_target;
    if (seal_slot) *seal_slot = e.seal_slot;
    if (first_row) *first_row = e.seal_first_row;
    const uint16_t n = e.seal_count > kONetMaxSealRows ? uint16_t(kONetMaxSealRows) : e.seal_count;
    if (rows) {
        for (uint32_t i = 0; i < n; ++i) {
            // 12-byte record: row index, input word, then bytes 2, 3, 5, 6 and
            // byte 4 as a flag; the twelfth byte belongs to the caller.
            uint8_t* out = rows + i * 12;
            const uint8_t* row = e.seal_rows[i];
            const uint32_t index = e.seal_first_row + i;
            const uint16_t word = get_u16(row);
            memcpy(out, &index, 4);
            memcpy(out + 4, &word, 2);
            out[6] = row[2];
            out[7] = row[3];
            out[8] = row[5];
            out[9] = row[6];
            out[10] = row[4] != 0 ? 1 : 0;
        }
    }
    if (row_count) *row_count = n;
    s->seal_tail = (s->seal_tail + 1) % 8;
    --s->seal_count;
    return 1;
}

int32_t onet_session_send_rb_sync(ONetSession* s, uint32_t epoch, uint32_t first, uint32_t second, uint32_t third,
                                  uint8_t initiator, uint8_t kind, uint8_t flags)
{
    if (!s || s->state != 3) return -1;
    uint8_t frame[kONetMaxDatagram];
    const int32_t n = onet_proto_encode_rb_sync(frame, sizeof frame, s->magic, s->session_word, s->local_slot,
                                                epoch, first, second, third, initiator, kind, flags);
    if (n <= 0) return -1;
    send(s, frame, n);
    return 0;
}

namespace onet {

void on_input(ONetSession* s, const ONetMsg& m)
{
    if (m.resync_epoch != s->resync_epoch) return;
    if (m.slot < s->slot_count && m.slot < kONetMaxSlots && m.slot != s->local_slot) {
        ONetInputFrame* ring = s->remote_inputs[m.slot];
        for (uint32_t i = 0; i < m.input_count && i < kONetMaxInputEntries; ++i) {
            const ONetInputFrame& in = m.inputs[i];
            if (s->state == 3 && !in_acceptance_window(s, ring, in.frame)) continue;
            ONetInputFrame& e = ring_entry(ring, in.frame);
            if (holds(e, in.frame)) continue;
            memset(&e, 0, sizeof e);
            e.frame = in.frame;
            e.length = in.length;
            memcpy(e.data, in.data, in.length);
            e.present = 1;
        }
    }
    // An INPUT acknowledges the inputs of its sender's neighbour (the next
    // slot): only the slot before this one speaks of ours. Our own INPUT sent
    // back, or another guest's relayed by a hub, would stop the re-sending of
    // a frame the neighbour never got.
    const bool about_ours = s->slot_count > 0 && m.slot < s->slot_count && m.slot != s->local_slot &&
                            (uint32_t(m.slot) + 1) % s->slot_count == s->local_slot;
    if (about_ours) s->peer_ack_heard = 1;
    if (about_ours && m.ack_frame > s->peer_ack_frame) s->peer_ack_frame = m.ack_frame;
}

void on_delay_sync(ONetSession* s, const ONetMsg& m)
{
    // The host sets the delay, within the delays a HELLO agrees on, for a
    // frame the input ring still reaches: anything else would leave the
    // peers' inputs out of each other's reach.
    const bool from_host = s->local_slot != 0;
    const bool in_bounds = m.new_delay >= kDelayMin && m.new_delay <= kDelayMax;
    const bool reachable = uint64_t(m.delay_frame) <= uint64_t(s->current_frame) + kONetRingFrames;
    if (!from_host || !in_bounds || !reachable) {
        if (!s_delay_sync_refused_logged) {
            s_delay_sync_refused_logged = 1;
            fprintf(stderr, "orbel-net: DELAY_SYNC refused delay=%u frame=%u (%s)\n", unsigned(m.new_delay),
                    unsigned(m.delay_frame),
                    !from_host ? "a host takes no delay" : !in_bounds ? "delay out of range" : "frame out of reach");
        }
        return;
    }
    if (s->state == 3 && m.delay_frame > s->current_frame) {
        s->delay_change_pending = 1;
        s->pending_delay = m.new_delay;
        s->pending_delay_frame = m.delay_frame;
        return;
    }
    s->delay = s->input_delay = m.new_delay;
    s->delay_change_pending = 0;
}

void on_frame_hash(ONetSession* s, const ONetMsg& m)
{
    if (m.resync_epoch != s->resync_epoch || m.slot >= s->slot_count || m.slot >= kONetMaxSlots) return;
    const uint32_t i = m.hash_frame % kONetRingFrames;
    s->remote_hashes.frame[i][m.slot] = m.hash_frame;
    s->remote_hashes.hash[i][m.slot] = m.hash_value;
    s->remote_hashes.present[i][m.slot] = 1;
    if (s->local_hashes.present[i] && s->local_hashes.frame[i] == m.hash_frame &&
        s->local_hashes.hash[i] != m.hash_value) {
        s->hash_mismatch.flag = 1;
        s->hash_mismatch.frame = m.hash_frame;
        s->hash_mismatch.local_hash = s->local_hashes.hash[i];
        s->hash_mismatch.remote_hash = m.hash_value;
    }
}

void on_queued(ONetSession* s, const ONetMsg& m)
{
    if (m.slot == s->local_slot) return;
    for (const QueueRoute& route : kQueueRoutes) {
        if (route.type != m.type) continue;
        if (route.peer_filtered && !peer_filter_passes(s, m.slot)) return;
        route.push(s, m);
        return;
    }
}

} // namespace onet
