// State transfer and state probes. The host sends a blob of 1 byte to 8 MiB to
// a guest in 1,120-byte chunks: a sliding window over the acknowledged
// contiguous prefix, go-back retransmission on timeout, a fixed window on UDP
// and an additive-increase window on ICE, halved per timeout, that carries
// over to the next transfer, and an FNV-1a digest check at the end. A probe asks the guest
// whether it holds a blob of a given size and digest (or, with size 0, only
// meets it at a barrier). What the blobs are is the netplay session driver's.
//
// Repairs that keep a transfer moving, all within the same frames, so a peer
// built to the plain rules still understands every one of them:
// - the retransmission timer also runs before the first advancing ACK (from
//   the begin), so a chunk lost from the first window is sent again, and each
//   timeout repeats STATE_BEGIN, which a guest answers with what it holds (the
//   whole size once it has finished, should its final ACK be lost);
// - a UDP receiver acknowledges at once when the sender is left waiting: the
//   last chunk its window allows arrived (a fast link would otherwise wait
//   out the timeout at every window), a chunk filled a gap, or a chunk lies
//   beyond a gap (reported twice per prefix, see udp_ack_due);
// - a sender told of a gap (an ACK that does not advance while chunks beyond
//   it are out) goes back to the gap as soon as its window is out, once per
//   position and again only after a quarter of the timeout; on ICE the
//   receiver's repeated ACK is the report. Going back leaves the window and
//   the timeout as they are: the chunks after the gap arrived, so the path is
//   not full, and on a lossy path nearly every window has a gap (halving for
//   each held the window at its floor, one timeout per round);
// - an ICE sender whose window is out and that heard nothing for a quarter
//   of the timeout sends the chunk at the gap again alone: the report may be
//   lost, and the receiver answers that chunk with its prefix, which either
//   moves on or reports the gap again; only a whole timeout halves the window;
// - an ICE receiver answers the chunks one receive step took with one ACK
//   rather than one per chunk: each ACK is a datagram the sender's ICE thread
//   has to wake for and take, and the sender's window then slides by the
//   whole step at once (a step that took chunks beyond a gap repeats the
//   prefix, which reports the gap);
// - a receiver acknowledges the whole size only once the digest matched; on a
//   mismatch it forgets every chunk and acknowledges 0, and a sender that
//   hears 0 after progress goes back to the start, so the blob is sent again.
// - a guest's probe miss keeps the inputs paused for the transfer that
//   follows, but not past three seconds in which the host neither asked
//   again nor began one: a late copy of a probe already settled opens it
//   again, and its miss would otherwise hold both games for good.
//
// A receiver takes begins, chunks and probes from the host alone, and only
// what its sender can have sent: chunks on the
// 1,120-byte grid with the length the blob leaves there (another offset would
// mark a chunk held without writing its start), nothing once the blob passed
// its check, and no STATE_BEGIN of a transfer older than its current or last
// one (a replayed begin would open a transfer that never ends).
#include "net/onet/onet_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace onet;

namespace {

constexpr uint32_t kUdpWindowBytes = 262144;
constexpr uint32_t kUdpWindowChunks = 128;
constexpr uint32_t kUdpRtoMs = 40;
constexpr uint64_t kUdpAckGapMs = 3;

constexpr uint32_t kIceMinBytes = 32768;
constexpr uint32_t kIceMaxBytes = 262144;
constexpr uint32_t kIceFloorBytes = 8192;
constexpr uint32_t kIceStepBytes = 8192;
constexpr uint32_t kIceMinChunks = 16;
constexpr uint32_t kIceMaxChunks = 64;
constexpr uint32_t kIceFloorChunks = 4;
constexpr uint32_t kIceStepChunks = 2;
constexpr uint32_t kIceRtoStartMs = 80;
constexpr uint32_t kIceRtoMinMs = 40;
constexpr uint32_t kIceRtoMaxMs = 180;
constexpr uint32_t kIceRtoDownMs = 5;
constexpr uint32_t kIceRtoUpMs = 20;

constexpr uint64_t kProbeRepeatMs = 8;
constexpr uint64_t kMissWaitMs = 3000;
constexpr uint64_t kLogPeriodMs = 500;
constexpr uint32_t kMaxOp = 4;
constexpr size_t kControlFrame = 64;

bool on_ice(const ONetSession* s)
{
    return s->transport.kind == 2;
}

uint32_t min_u32(uint64_t a, uint64_t b)
{
    return uint32_t(a < b ? a : b);
}

uint32_t clamp_u32(uint32_t v, uint32_t lo, uint32_t hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

void set_initial_window(ONetSession* s)
{
    if (on_ice(s)) {
        s->xfer_window_bytes = clamp_u32(s->ice_window_bytes, kIceMinBytes, kIceMaxBytes);
        s->xfer_window_chunks = clamp_u32(s->ice_window_chunks, kIceMinChunks, kIceMaxChunks);
        s->xfer_rto_ms = kIceRtoStartMs;
    } else {
        s->xfer_window_bytes = kUdpWindowBytes;
        s->xfer_window_chunks = kUdpWindowChunks;
        s->xfer_rto_ms = kUdpRtoMs;
    }
}

void grow_ice_window(ONetSession* s)
{
    if (s->xfer_window_bytes <= kIceMaxBytes - 1)
        s->xfer_window_bytes = min_u32(uint64_t(s->xfer_window_bytes) + kIceStepBytes, kIceMaxBytes);
    if (s->xfer_window_chunks <= kIceMaxChunks - 1)
        s->xfer_window_chunks = min_u32(uint64_t(s->xfer_window_chunks) + kIceStepChunks, kIceMaxChunks);
    if (s->xfer_rto_ms > kIceRtoMinMs)
        s->xfer_rto_ms = s->xfer_rto_ms - kIceRtoDownMs < kIceRtoMinMs + 1 ? kIceRtoMinMs : s->xfer_rto_ms - kIceRtoDownMs;
}

// On a timeout: the window halves (to its floors), the carry values follow it
// down and the timeout grows.
void shrink_ice_window(ONetSession* s)
{
    s->xfer_window_bytes = s->xfer_window_bytes < 2 * kIceFloorBytes ? kIceFloorBytes : s->xfer_window_bytes / 2;
    s->xfer_window_chunks = s->xfer_window_chunks < 2 * kIceFloorChunks ? kIceFloorChunks : s->xfer_window_chunks / 2;
    if (s->xfer_window_bytes < s->ice_window_bytes) s->ice_window_bytes = s->xfer_window_bytes;
    if (s->xfer_window_chunks < s->ice_window_chunks) s->ice_window_chunks = s->xfer_window_chunks;
    s->xfer_rto_ms = min_u32(uint64_t(s->xfer_rto_ms) + kIceRtoUpMs, kIceRtoMaxMs);
}

// The sender may have up to this many bytes out: its window from the ACK.
uint32_t send_limit(const ONetSession* s, uint32_t acked, uint32_t window_bytes)
{
    return min_u32(uint64_t(acked) + window_bytes, s->xfer_size);
}

void send_begin(ONetSession* s, uint64_t now)
{
    uint8_t frame[kONetMaxDatagram];
    send(s, frame,
         onet_proto_encode_state_begin(frame, sizeof frame, s->magic, s->session_word, s->local_slot, s->xfer_op,
                                       s->xfer_slot, s->xfer_id, s->xfer_size, s->xfer_hash));
    s->xfer_last_begin_ms = now;
}

// Sends the chunk at `offset`; its length, 0 when it could not be framed.
uint16_t send_chunk(ONetSession* s, uint32_t offset, uint8_t (&frame)[kONetMaxDatagram])
{
    const uint16_t length = uint16_t(min_u32(s->xfer_size - offset, kONetChunkBytes));
    const int32_t n = onet_proto_encode_state_chunk(frame, sizeof frame, s->magic, s->session_word, s->local_slot,
                                                    s->xfer_id, offset, s->xfer_buffer + offset, length);
    if (n <= 0) return 0;
    send(s, frame, n);
    return length;
}

void send_ack_value(ONetSession* s, uint32_t xfer_id, uint32_t acked)
{
    uint8_t frame[kControlFrame];
    send(s, frame, onet_proto_encode_state_ack(frame, sizeof frame, s->magic, s->session_word, s->local_slot,
                                               xfer_id, acked));
}

// Receiver: acknowledges the contiguous prefix and remembers when and what.
void send_ack(ONetSession* s)
{
    send_ack_value(s, s->xfer_id, s->xfer_received);
    s->xfer_last_progress_ms = now_ms(s);
    s->xfer_acked_sent = s->xfer_received;
    s->xfer_ack_due = 0;
}

void clear_probe(ONetSession* s)
{
    s->probe_active = s->probe_sent = s->probe_replied = s->probe_reply_due = s->probe_match = 0;
    s->probe_op = s->probe_slot = 0;
    s->probe_size = s->probe_hash = 0;
    s->last_probe_ms = 0;
}

// Closes the transfer's own fields; ids, the ICE carry values and the pause
// flag are the callers'.
void reset_transfer(ONetSession* s)
{
    free(s->xfer_buffer);
    s->xfer_buffer = nullptr;
    s->xfer_active = s->xfer_sender = s->xfer_complete = 0;
    s->xfer_op = s->xfer_slot = 0;
    s->xfer_id = s->xfer_size = s->xfer_hash = 0;
    s->xfer_received = s->xfer_acked = s->xfer_cursor = 0;
    memset(s->xfer_chunk_bits, 0, sizeof s->xfer_chunk_bits);
    s->xfer_start_ms = s->xfer_last_send_ms = s->xfer_last_progress_ms = 0;
    s->xfer_last_begin_ms = s->xfer_last_log_ms = 0;
    s->xfer_logged_acked = 0;
    s->xfer_window_bytes = s->xfer_window_chunks = s->xfer_rto_ms = 0;
    s->xfer_acked_sent = 0;
    s->xfer_ack_due = 0;
    s->xfer_gap_prefix = s->xfer_gap_reports = 0;
    s->xfer_rewind_wanted = 0;
    s->xfer_rewind_at = 0;
    s->xfer_last_rewind_ms = 0;
    s->xfer_last_hole_ms = 0;
}

// Whether a UDP receiver acknowledges the chunk it just took. It does when
// more than 3 ms passed since its last ACK or it holds everything, and at
// once whenever the sender is left waiting for news: the chunk is the last
// one the sender's window allows, it filled a gap (the prefix jumped over
// chunks held out of order), or it lies beyond a gap. A gap is reported
// twice per prefix: the first report may look like progress to the sender,
// the second, repeating it, tells it that the chunk there is missing.
bool udp_ack_due(ONetSession* s, uint32_t index, bool filled_gap, bool beyond_gap)
{
    if (s->xfer_received >= s->xfer_size || now_ms(s) - s->xfer_last_progress_ms > kUdpAckGapMs) return true;
    const uint32_t window_end = send_limit(s, s->xfer_acked_sent, kUdpWindowBytes);
    if (index >= (window_end - 1) / kONetChunkBytes || filled_gap) return true;
    if (!beyond_gap) return false;
    if (s->xfer_gap_prefix != s->xfer_received + 1) {
        s->xfer_gap_prefix = s->xfer_received + 1;
        s->xfer_gap_reports = 0;
    }
    return s->xfer_gap_reports++ < 2;
}

bool chunk_held(const ONetSession* s, uint32_t index)
{
    return (s->xfer_chunk_bits[index >> 3] >> (index & 7) & 1u) != 0;
}

void advance_contiguous(ONetSession* s)
{
    const uint32_t chunks = uint32_t((uint64_t(s->xfer_size) + kONetChunkBytes - 1) / kONetChunkBytes);
    uint32_t i = s->xfer_received / kONetChunkBytes;
    while (i < chunks && chunk_held(s, i)) {
        s->xfer_received = min_u32(uint64_t(i + 1) * kONetChunkBytes, s->xfer_size);
        ++i;
    }
}

void mark_ready_if_complete(ONetSession* s)
{
    if (!s->xfer_active || s->xfer_complete || !s->xfer_buffer) return;
    if (s->xfer_sender) {
        if (s->xfer_acked < s->xfer_size) return;
        s->xfer_complete = 1;
        if (on_ice(s)) {
            if (s->xfer_window_bytes > s->ice_window_bytes) s->ice_window_bytes = s->xfer_window_bytes;
            if (s->xfer_window_chunks > s->ice_window_chunks) s->ice_window_chunks = s->xfer_window_chunks;
        }
        return;
    }
    if (s->xfer_received < s->xfer_size) return;
    if (onet_fnv1a(s->xfer_buffer, s->xfer_size) == s->xfer_hash) {
        s->xfer_complete = 1;
    } else {
        // Start over: the spoilt chunk is not known, so every chunk is wanted again.
        s->xfer_received = 0;
        memset(s->xfer_chunk_bits, 0, sizeof s->xfer_chunk_bits);
    }
    send_ack(s);
}

// Serial order of transfer ids, which wrap from 0xFFFFFFFF to 1.
bool id_newer(uint32_t id, uint32_t than)
{
    return int32_t(id - than) > 0;
}

void log_progress(ONetSession* s, uint64_t now)
{
    if (s->xfer_acked == s->xfer_logged_acked && s->xfer_last_log_ms != 0 && now - s->xfer_last_log_ms < kLogPeriodMs)
        return;
    uint64_t rate = 0;
    if (s->xfer_start_ms != 0 && s->xfer_start_ms < now)
        rate = uint64_t(s->xfer_acked) * 1000u / (now - s->xfer_start_ms) / 1024u;
    fprintf(stderr, "onet_state: xfer_id=%u op=%u %u/%u acked (%u KiB/s) cwnd=%u chunks=%u to=%ums%s\n", s->xfer_id,
            unsigned(s->xfer_op), s->xfer_acked, s->xfer_size, unsigned(rate), s->xfer_window_bytes,
            s->xfer_window_chunks, s->xfer_rto_ms, on_ice(s) ? " (ice)" : "");
    s->xfer_last_log_ms = now;
    s->xfer_logged_acked = s->xfer_acked;
}

void send_probe(ONetSession* s, uint64_t now)
{
    uint8_t frame[kControlFrame];
    const int32_t n = onet_proto_encode_state_probe(frame, sizeof frame, s->magic, s->session_word, s->local_slot,
                                                    s->probe_op, s->probe_slot, s->probe_size, s->probe_hash);
    if (n <= 0) return;
    send(s, frame, n);
    s->last_probe_ms = now;
}

int32_t send_probe_reply(ONetSession* s, uint8_t match)
{
    uint8_t frame[kControlFrame];
    const int32_t n = onet_proto_encode_state_probe_reply(frame, sizeof frame, s->magic, s->session_word,
                                                          s->local_slot, s->probe_op, s->probe_slot, match,
                                                          s->probe_size, s->probe_hash);
    if (n <= 0) return -1;
    send(s, frame, n);
    return 0;
}

// Only the host (slot 0) sends states and probes. Another guest's frames,
// relayed by a hub under that guest's slot, must not open, fill or answer
// for the host's transfer or pause the inputs.
bool from_host(const ONetSession* s, const ONetMsg& m)
{
    return m.slot == 0 && s->local_slot != 0;
}

bool same_probe(const ONetSession* s, const ONetMsg& m)
{
    return s->probe_op == m.state_op && s->probe_slot == m.state_slot && s->probe_size == m.state_size &&
           s->probe_hash == m.state_hash;
}

} // namespace

int32_t onet_session_state_begin(ONetSession* s, uint8_t op, uint8_t state_slot, const void* data, uint32_t size)
{
    if (!s || !data || size == 0 || size > kONetMaxStateBytes || s->local_slot != 0 || s->state != 3 ||
        op > kMaxOp || s->xfer_active)
        return -1;
    clear_probe(s);
    s->inputs_paused = 0;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(size));
    if (!buffer) return -1;
    memcpy(buffer, data, size);
    reset_transfer(s);
    s->xfer_buffer = buffer;
    s->xfer_active = 1;
    s->xfer_sender = 1;
    s->inputs_paused = 1;
    s->xfer_op = op;
    s->xfer_slot = state_slot;
    s->xfer_id = s->xfer_last_issued_id + 1;
    if (s->xfer_id == 0) s->xfer_id = 1;
    s->xfer_last_issued_id = s->xfer_id;
    s->xfer_size = size;
    s->xfer_hash = onet_fnv1a(buffer, size);
    const uint64_t now = now_ms(s);
    s->xfer_start_ms = now;
    set_initial_window(s);
    send_begin(s, now);
    state_drive_sender(s);
    return 0;
}

void state_drive_sender(ONetSession* s)
{
    if (!s || !s->xfer_active || !s->xfer_sender || s->xfer_complete || !s->xfer_buffer) return;
    const uint64_t now = now_ms(s);
    if (s->xfer_window_bytes == 0 || s->xfer_window_chunks == 0) set_initial_window(s);
    const uint64_t begin_repeat = on_ice(s) ? kIceRtoStartMs : kUdpRtoMs;
    if (s->xfer_acked == 0 && (s->xfer_last_begin_ms == 0 || now - s->xfer_last_begin_ms >= begin_repeat))
        send_begin(s, now);

    if (s->xfer_acked < s->xfer_size) {
        // Before the first advancing ACK the timer runs from the begin.
        const uint64_t since = s->xfer_last_progress_ms ? s->xfer_last_progress_ms : s->xfer_start_ms;
        if (since != 0 && now - since >= s->xfer_rto_ms) {
            s->xfer_cursor = s->xfer_acked;
            s->xfer_last_progress_ms = now;
            if (on_ice(s)) shrink_ice_window(s);
            if (s->xfer_acked != 0) send_begin(s, now);
        } else if (s->xfer_cursor < s->xfer_acked) {
            s->xfer_cursor = s->xfer_acked;
        }

        const uint32_t limit = send_limit(s, s->xfer_acked, s->xfer_window_bytes);
        if (s->xfer_rewind_wanted == s->xfer_acked + 1 && s->xfer_cursor >= limit &&
            (s->xfer_rewind_at != s->xfer_acked + 1 || now - s->xfer_last_rewind_ms >= s->xfer_rto_ms / 4)) {
            // A gap was reported and the window is out: send it again from the gap now.
            s->xfer_cursor = s->xfer_acked;
            s->xfer_rewind_at = s->xfer_acked + 1;
            s->xfer_last_rewind_ms = now;
            s->xfer_rewind_wanted = 0;
        }
        uint8_t frame[kONetMaxDatagram];
        if (on_ice(s) && s->xfer_cursor >= limit && s->xfer_cursor > s->xfer_acked) {
            const uint64_t quiet = s->xfer_last_hole_ms > s->xfer_last_progress_ms ? s->xfer_last_hole_ms
                                                                                    : s->xfer_last_progress_ms;
            if (now - quiet >= s->xfer_rto_ms / 4) {
                send_chunk(s, s->xfer_acked, frame);
                s->xfer_last_hole_ms = now;
            }
        }
        for (uint32_t sent = 0; s->xfer_cursor < limit && sent < s->xfer_window_chunks; ++sent) {
            const uint16_t length = send_chunk(s, s->xfer_cursor, frame);
            if (length == 0) break;
            s->xfer_cursor += length;
        }
        s->xfer_last_send_ms = now;
        log_progress(s, now);
    }
    mark_ready_if_complete(s);
}

int32_t onet_session_state_probe(ONetSession* s, uint8_t op, uint8_t state_slot, uint32_t size, uint32_t hash)
{
    if (!s || s->local_slot != 0 || s->state != 3 || s->xfer_active || op > kMaxOp || size > kONetMaxStateBytes)
        return -1;
    if (s->probe_active && s->probe_sent && !s->probe_replied) return -1;
    s->probe_active = 1;
    s->probe_sent = 1;
    s->probe_replied = s->probe_reply_due = s->probe_match = 0;
    s->probe_op = op;
    s->probe_slot = state_slot;
    s->probe_size = size;
    s->probe_hash = hash;
    s->last_probe_ms = 0;
    s->inputs_paused = size != 0 ? 1 : 0;
    send_probe(s, now_ms(s));
    return 0;
}

void state_drive_probe(ONetSession* s)
{
    if (!s || !s->probe_active) return;
    if (!s->probe_sent) {
        // A guest whose miss no transfer followed: the host asked nothing
        // more and sent nothing, so it has moved on (the probe was a late
        // copy of one already settled), and the inputs must not wait for
        // ever. A transfer that begins later pauses them again.
        const uint64_t now = now_ms(s);
        if (s->probe_reply_due || s->probe_match || s->probe_size == 0 || s->xfer_active || s->last_probe_ms == 0 ||
            now - s->last_probe_ms < kMissWaitMs)
            return;
        fprintf(stderr,
                "onet_state: no transfer followed the probe miss (op=%u size=%u) for %llu ms — inputs flow again\n",
                unsigned(s->probe_op), s->probe_size, static_cast<unsigned long long>(now - s->last_probe_ms));
        clear_probe(s);
        s->inputs_paused = 0;
        return;
    }
    if (s->probe_replied) return;
    const uint64_t now = now_ms(s);
    if (s->last_probe_ms == 0 || now - s->last_probe_ms >= kProbeRepeatMs) send_probe(s, now);
}

int32_t onet_session_state_probe_reply(ONetSession* s, int32_t match)
{
    if (!s || !s->probe_active || s->probe_sent || !s->probe_reply_due) return -1;
    const uint8_t matched = match != 0 ? 1 : 0;
    if (send_probe_reply(s, matched) != 0) return -1;
    s->probe_reply_due = 0;
    s->probe_match = matched;
    s->last_probe_ms = now_ms(s); // a guest's: when the host last heard about this probe
    if (s->probe_size != 0) {
        // A mismatch keeps inputs paused until the transfer that follows.
        if (matched) {
            clear_probe(s);
            if (!s->xfer_active) s->inputs_paused = 0;
        }
    } else {
        s->inputs_paused = 0;
        if (s->probe_op == 1 || s->probe_op == 4) clear_probe(s);
    }
    return 0;
}

int32_t onet_session_state_busy(ONetSession* s)
{
    if (!s) return 0;
    if (s->probe_active && s->probe_sent && !s->probe_replied) return 1;
    if (s->probe_active && s->probe_reply_due) return 1;
    return (s->xfer_active && !s->xfer_complete) ? 1 : 0;
}

void onet_session_state_finish(ONetSession* s, int32_t resync)
{
    if (!s) return;
    const uint32_t id = s->xfer_id;
    if (resync) onet_session_hard_resync(s);
    reset_transfer(s);
    s->inputs_paused = s->probe_active ? 1 : 0;
    s->xfer_finished_id = id;
}

void onet_session_state_cancel(ONetSession* s, uint8_t op)
{
    if (!s) return;
    if (s->probe_active && s->probe_op == op) clear_probe(s);
    if (s->xfer_active && s->xfer_op == op) {
        const uint32_t id = s->xfer_id;
        const bool receiver = !s->xfer_sender;
        reset_transfer(s);
        if (receiver) s->xfer_finished_id = id;
    }
    s->inputs_paused = s->probe_active || s->xfer_active ? 1 : 0;
}

namespace onet {

void on_state_begin(ONetSession* s, const ONetMsg& m)
{
    if (!peer_filter_passes(s, m.slot) || !from_host(s, m)) return;
    if (m.state_size == 0 || m.state_size > kONetMaxStateBytes) return;
    if (m.xfer_id == s->xfer_finished_id) {
        send_ack_value(s, m.xfer_id, m.state_size);
        return;
    }
    const bool receiving = s->xfer_active && !s->xfer_sender && s->xfer_buffer;
    if (receiving && s->xfer_id == m.xfer_id) {
        send_ack(s);
        return;
    }
    if ((s->xfer_finished_id != 0 && !id_newer(m.xfer_id, s->xfer_finished_id)) ||
        (receiving && !id_newer(m.xfer_id, s->xfer_id)))
        return;
    clear_probe(s);
    reset_transfer(s);
    uint8_t* buffer = static_cast<uint8_t*>(calloc(m.state_size, 1));
    if (!buffer) return;
    s->xfer_buffer = buffer;
    s->xfer_active = 1;
    s->inputs_paused = 1;
    s->xfer_op = m.state_op;
    s->xfer_slot = m.state_slot;
    s->xfer_id = m.xfer_id;
    s->xfer_size = m.state_size;
    s->xfer_hash = m.state_hash;
    s->xfer_start_ms = now_ms(s);
    send_ack(s);
}

void on_state_chunk(ONetSession* s, const ONetMsg& m)
{
    if (!peer_filter_passes(s, m.slot) || !from_host(s, m)) return;
    if (!s->xfer_active || s->xfer_sender || s->xfer_complete || m.xfer_id != s->xfer_id || !s->xfer_buffer)
        return;
    if (m.chunk_offset % kONetChunkBytes != 0 || m.chunk_offset >= s->xfer_size ||
        m.chunk_len != min_u32(s->xfer_size - m.chunk_offset, kONetChunkBytes))
        return;
    memcpy(s->xfer_buffer + m.chunk_offset, m.chunk_data, m.chunk_len);
    const uint32_t index = m.chunk_offset / kONetChunkBytes;
    s->xfer_chunk_bits[index >> 3] |= uint8_t(1u << (index & 7));
    const uint32_t before = s->xfer_received;
    advance_contiguous(s);
    if (s->xfer_received >= s->xfer_size) {
        mark_ready_if_complete(s); // acknowledges after the digest check
        return;
    }
    const bool beyond_gap = index > s->xfer_received / kONetChunkBytes;
    if (on_ice(s))
        s->xfer_ack_due = 1;
    else if (udp_ack_due(s, index, s->xfer_received - before > m.chunk_len, beyond_gap))
        send_ack(s);
}

void on_state_ack(ONetSession* s, const ONetMsg& m)
{
    if (!peer_filter_passes(s, m.slot)) return;
    if (!s->xfer_active || !s->xfer_sender || m.xfer_id != s->xfer_id) return;
    if (m.acked_bytes > s->xfer_acked) {
        s->xfer_acked = min_u32(m.acked_bytes, s->xfer_size);
        s->xfer_last_progress_ms = now_ms(s);
        s->xfer_last_send_ms = 0;
        if (on_ice(s)) grow_ice_window(s);
    } else if (m.acked_bytes == 0 && s->xfer_acked != 0 && !s->xfer_complete) {
        // The guest's digest check failed and it starts over (or, rarely, an
        // early ACK came late: the guest's next ACK moves us on again).
        s->xfer_acked = s->xfer_cursor = 0;
        s->xfer_last_progress_ms = now_ms(s);
        s->xfer_rewind_wanted = 0;
    } else if (m.acked_bytes == s->xfer_acked && s->xfer_cursor > s->xfer_acked) {
        // The guest holds chunks beyond xfer_acked but not the one there.
        s->xfer_rewind_wanted = s->xfer_acked + 1;
    }
    mark_ready_if_complete(s);
}

void on_state_probe(ONetSession* s, const ONetMsg& m)
{
    if (!peer_filter_passes(s, m.slot) || !from_host(s, m) || s->xfer_active) return;
    if (s->probe_active && !s->probe_sent && !s->probe_reply_due && same_probe(s, m)) {
        send_probe_reply(s, uint8_t(s->probe_match)); // our reply was lost
        s->last_probe_ms = now_ms(s);
        return;
    }
    s->probe_active = 1;
    s->probe_sent = 0;
    s->probe_replied = 0;
    s->probe_reply_due = 1;
    s->probe_match = 0;
    s->probe_op = m.state_op;
    s->probe_slot = m.state_slot;
    s->probe_size = m.state_size;
    s->probe_hash = m.state_hash;
    if (m.state_size != 0) s->inputs_paused = 1;
}

void state_ack_received(ONetSession* s)
{
    if (s->xfer_ack_due && s->xfer_active && !s->xfer_sender && !s->xfer_complete && s->xfer_buffer) send_ack(s);
    s->xfer_ack_due = 0;
}

void on_state_probe_reply(ONetSession* s, const ONetMsg& m)
{
    if (!peer_filter_passes(s, m.slot)) return;
    if (!s->probe_active || !s->probe_sent || m.slot == s->local_slot || !same_probe(s, m)) return;
    s->probe_match = m.probe_match != 0 ? 1 : 0;
    s->probe_replied = 1;
}

} // namespace onet
