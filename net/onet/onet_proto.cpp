// The onet wire format: every datagram is a 10-byte header (u32 magic, u16
// type, u32 session word), a payload laid out per type, and a u32 FNV-1a
// trailer over everything before it; little-endian, unaligned, at most 1,200
// bytes. Encoders for the types this system sends and one checking decoder.
// Pure: no state, no allocation, no I/O. HELLO and READY are written by the
// session itself through begin_frame/seal_frame.
#include "net/onet/onet_internal.h"

using namespace onet;

namespace {

// Header plus trailer with an empty payload: 10 + 4 = 14 bytes. Below this the decoder could not
// read the type or locate the trailer.
constexpr size_t kMinFrame = kONetHeaderBytes + kONetTrailerBytes;

// Smallest payload (bytes between header and trailer) per type; 0 = no such type.
constexpr uint8_t kMinPayload[26] = {
    0, 4, 4, 4, 8, 8, 12, 4, 16, 16, 12, 12, 12, 10, // 0..13
    0, 0, 0, 0, 0, 0,                                // 14..19 do not exist
    20, 20, 26, 18, 10, 6,                           // 20..25
};

// Types whose byte 10 is the sender's slot.
bool carries_slot(uint16_t type)
{
    // In these two types byte 10 starts start_frame or holds new_delay, so msg->slot stays at the
    // 0 the decoder cleared it to.
    return type != ONET_START && type != ONET_DELAY_SYNC;
}

// Each fill reads the type's fields from a frame already checked for its
// minimum payload; `end` is the offset of the trailer. false refuses the frame.
using Fill = bool (*)(const uint8_t* f, size_t end, ONetMsg* m);

bool fill_hello(const uint8_t* f, size_t, ONetMsg* m)
{
    m->slot_count = f[11];
    m->delay = f[12];
    return true;
}
// For types with no field to read beyond the slot, which the decoder takes itself. They still need
// an entry, because a null one in kFill refuses the type.
bool fill_nothing(const uint8_t*, size_t, ONetMsg*)
{
    return true;
}
bool fill_start(const uint8_t* f, size_t, ONetMsg* m)
{
    m->start_frame = get_u32(f + 10);
    return true;
}
// Entries start at offset 18 and have variable length: u32 frame, u16 length, then the data. The
// minimum payload covers only the fixed part, so each entry is checked against the trailer offset
// as it is reached. Two entries with 4 data bytes each end at 18 + 10 + 10 = 38.
bool fill_input(const uint8_t* f, size_t end, ONetMsg* m)
{
    const uint32_t count = f[11];
    if (count < 1 || count > kONetMaxInputEntries) return false;
    m->input_count = count;
    m->resync_epoch = get_u16(f + 12);
    m->ack_frame = get_u32(f + 14);
    size_t pos = 18;
    for (uint32_t i = 0; i < count; ++i) {
        // The entry's own 6 bytes must lie before the trailer before its length can be read; the
        // next check then covers the data and the size of the destination array.
        if (pos + 6 > end) return false;
        const uint16_t length = get_u16(f + pos + 4);
        if (length > kONetInputBytes || pos + 6 + length > end) return false;
        m->inputs[i].frame = get_u32(f + pos);
        m->inputs[i].length = length;
        memcpy(m->inputs[i].data, f + pos + 6, length);
        pos += 6 + size_t(length);
    }
    return true;
}
// Byte 10 is the delay, not a slot. Bytes 11 to 13 are padding and are not read.
bool fill_delay_sync(const uint8_t* f, size_t, ONetMsg* m)
{
    m->new_delay = f[10];
    m->delay_frame = get_u32(f + 14);
    return true;
}
// The epoch sits at the odd offset 11, which works because get_u16 assembles it byte by byte. Byte
// 13 is skipped.
bool fill_frame_hash(const uint8_t* f, size_t, ONetMsg* m)
{
    m->resync_epoch = get_u16(f + 11);
    m->hash_frame = get_u32(f + 14);
    m->hash_value = get_u32(f + 18);
    return true;
}
bool fill_state_begin(const uint8_t* f, size_t, ONetMsg* m)
{
    m->state_op = f[11];
    m->state_slot = f[12];
    m->xfer_id = get_u32(f + 14);
    m->state_size = get_u32(f + 18);
    m->state_hash = get_u32(f + 22);
    return true;
}
// The data starts at 26, after two unused bytes at 24. chunk_offset is passed on as received,
// since the size of the transfer is not known here.
bool fill_state_chunk(const uint8_t* f, size_t end, ONetMsg* m)
{
    m->xfer_id = get_u32(f + 14);
    m->chunk_offset = get_u32(f + 18);
    m->chunk_len = get_u16(f + 22);
    // Refuses empty chunks, chunks larger than chunk_data is meant to take, and a length that
    // would run into the trailer. A 100-byte chunk needs end to be at least 126.
    if (m->chunk_len < 1 || m->chunk_len > kONetChunkBytes || 26 + size_t(m->chunk_len) > end) return false;
    memcpy(m->chunk_data, f + 26, m->chunk_len);
    return true;
}
bool fill_state_ack(const uint8_t* f, size_t, ONetMsg* m)
{
    m->xfer_id = get_u32(f + 14);
    m->acked_bytes = get_u32(f + 18);
    return true;
}
bool fill_state_probe(const uint8_t* f, size_t, ONetMsg* m)
{
    m->state_op = f[11];
    m->state_slot = f[12];
    m->state_size = get_u32(f + 14);
    m->state_hash = get_u32(f + 18);
    return true;
}
// Same layout as the probe, plus the answer in byte 13, which a plain probe sends as 0 and its
// fill does not read.
bool fill_state_probe_reply(const uint8_t* f, size_t end, ONetMsg* m)
{
    m->probe_match = f[13];
    return fill_state_probe(f, end, m);
}
bool fill_type13(const uint8_t* f, size_t, ONetMsg* m)
{
    m->t13_byte = f[11];
    m->t13_word = get_u32(f + 12);
    m->t13_half_a = get_u16(f + 16);
    m->t13_half_b = get_u16(f + 18);
    return true;
}
bool fill_rb_sync(const uint8_t* f, size_t, ONetMsg* m)
{
    m->rb_initiator = f[11];
    m->rb_kind = f[12];
    m->rb_flags = f[13];
    m->rb_epoch = get_u32(f + 14);
    m->rb_mismatch = get_u32(f + 18);
    m->rb_load = get_u32(f + 22);
    m->rb_target = get_u32(f + 26);
    return true;
}
// The fixed fields end at 30 and each row takes 7 bytes. A count of 0 is valid and copies nothing.
bool fill_rb_seal_rows(const uint8_t* f, size_t end, ONetMsg* m)
{
    m->seal_slot = f[11];
    m->seal_count = get_u16(f + 12);
    m->rb_epoch = get_u32(f + 14);
    m->rb_mismatch = get_u32(f + 18);
    m->rb_target = get_u32(f + 22);
    m->seal_first_row = get_u32(f + 26);
    // Both bounds are needed: the first protects seal_rows, the second keeps the reads before the
    // trailer. Three rows need end to be at least 30 + 21 = 51.
    if (m->seal_count > kONetMaxSealRows || 30 + size_t(m->seal_count) * 7 > end) return false;
    for (uint32_t i = 0; i < m->seal_count; ++i) memcpy(m->seal_rows[i], f + 30 + i * 7, 7);
    return true;
}
// The u32 fields start at 12, so byte 11 is unused. The last one ends at 36, which is the 26-byte
// minimum payload after the 10-byte header.
bool fill_rb_baseline(const uint8_t* f, size_t, ONetMsg* m)
{
    m->rb_epoch = get_u32(f + 12);
    m->rb_load = get_u32(f + 16);
    m->rb_digest = get_u32(f + 20);
    m->baseline_ready = get_u32(f + 24);
    m->baseline_av = get_u32(f + 28);
    m->baseline_aux = get_u32(f + 32);
    return true;
}
bool fill_rb_post(const uint8_t* f, size_t, ONetMsg* m)
{
    m->post_flag = f[11];
    m->rb_epoch = get_u32(f + 12);
    m->rb_target = get_u32(f + 16);
    m->rb_digest = get_u32(f + 20);
    m->post_av = get_u32(f + 24);
    return true;
}
bool fill_frame_commit(const uint8_t* f, size_t, ONetMsg* m)
{
    m->commit_frame = get_u32(f + 12);
    m->commit_digest = get_u32(f + 16);
    return true;
}
bool fill_rb_resolved(const uint8_t* f, size_t, ONetMsg* m)
{
    m->resolved_tick = get_u32(f + 12);
    return true;
}

// Indexed by wire type, in step with kMinPayload: a new type needs an entry in both. Each minimum
// must cover the fixed offsets its fill reads, because most fills do no length check of their own.
constexpr Fill kFill[26] = {
    nullptr,           fill_hello,        fill_nothing,       fill_start,           fill_input,
    fill_delay_sync,   fill_frame_hash,   fill_nothing,       fill_state_begin,     fill_state_chunk,
    fill_state_ack,    fill_state_probe,  fill_state_probe_reply, fill_type13,      nullptr,
    nullptr,           nullptr,           nullptr,            nullptr,              nullptr,
    fill_rb_sync,      fill_rb_seal_rows, fill_rb_baseline,   fill_rb_post,         fill_frame_commit,
    fill_rb_resolved,
};

} // namespace

// 32-bit FNV-1a: xor the byte, then multiply, wrapping modulo 2^32. Swapping the two steps would
// give a different hash, and peers would refuse each other's frames. Zero length returns the
// starting value 0x811C9DC5.
uint32_t onet_fnv1a(const void* data, size_t length)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < length; ++i) {
        h ^= p[i];
        h *= 16777619u;
    }
    return h;
}

namespace onet {

// size must be at least the 10 header bytes. Clearing first makes padding go out as zeros instead
// of old buffer contents, which would otherwise be hashed and sent.
void begin_frame(uint8_t* buf, size_t size, uint32_t magic, uint16_t type, uint32_t session_word)
{
    memset(buf, 0, size);
    put_u32(buf, magic);
    put_u16(buf + 4, type);
    put_u32(buf + 6, session_word);
}

// Call it last, since a byte changed afterwards no longer matches the hash. The buffer needs room
// for four bytes beyond payload_end; no capacity is checked here, so the encoders do it
// beforehand.
int32_t seal_frame(uint8_t* buf, size_t payload_end)
{
    put_u32(buf + payload_end, onet_fnv1a(buf, payload_end));
    return int32_t(payload_end + kONetTrailerBytes);
}

} // namespace onet

// The frame is 14 + 4 = 18 bytes long, but a buffer below 20 is refused. Like the other encoders
// it returns the frame length, or -1 with nothing written.
int32_t onet_proto_encode_start(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                uint32_t start_frame)
{
    if (!buf || capacity < 20) return -1;
    begin_frame(buf, 14, magic, ONET_START, session_word);
    put_u32(buf + 10, start_frame);
    return seal_frame(buf, 14);
}

// Measures first and writes second, so a bad entry or a short buffer leaves buf untouched. The
// limits on count and entry length are the ones fill_input enforces, so what is encoded here also
// decodes.
int32_t onet_proto_encode_input(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                uint8_t slot, uint16_t resync_epoch, uint32_t ack_frame,
                                const ONetInputFrame* entries, uint32_t count)
{
    if (!buf || capacity < 32 || !entries || count < 1 || count > kONetMaxInputEntries) return -1;
    size_t end = 18;
    for (uint32_t i = 0; i < count; ++i) {
        if (entries[i].length > kONetInputBytes) return -1;
        end += 6 + size_t(entries[i].length);
        // The exact capacity check; the 32 above is only a floor. Testing inside the loop stops at
        // the first entry that does not fit together with the trailer.
        if (end + kONetTrailerBytes > capacity) return -1;
    }
    // Only the 18 fixed bytes need clearing, because the entries are packed without gaps and
    // overwrite all that follows.
    begin_frame(buf, 18, magic, ONET_INPUT, session_word);
    buf[10] = slot;
    buf[11] = uint8_t(count);
    put_u16(buf + 12, resync_epoch);
    put_u32(buf + 14, ack_frame);
    size_t pos = 18;
    for (uint32_t i = 0; i < count; ++i) {
        put_u32(buf + pos, entries[i].frame);
        put_u16(buf + pos + 4, entries[i].length);
        memcpy(buf + pos + 6, entries[i].data, entries[i].length);
        pos += 6 + size_t(entries[i].length);
    }
    return seal_frame(buf, pos);
}

// Carries no slot: byte 10 is the delay, and bytes 11 to 13 stay zero from begin_frame.
int32_t onet_proto_encode_delay_sync(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                     uint8_t new_delay, uint32_t delay_frame)
{
    if (!buf || capacity < 24) return -1;
    begin_frame(buf, 18, magic, ONET_DELAY_SYNC, session_word);
    buf[10] = new_delay;
    put_u32(buf + 14, delay_frame);
    return seal_frame(buf, 18);
}

// slot is the sender, while state_slot in byte 12 is a separate value that travels with op. The
// receiver gets the total size and hash here, ahead of chunks that carry only xfer_id and an
// offset.
int32_t onet_proto_encode_state_begin(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                      uint8_t slot, uint8_t op, uint8_t state_slot, uint32_t xfer_id,
                                      uint32_t size, uint32_t data_hash)
{
    if (!buf || capacity < 32) return -1;
    begin_frame(buf, 26, magic, ONET_STATE_BEGIN, session_word);
    buf[10] = slot;
    buf[11] = op;
    buf[12] = state_slot;
    put_u32(buf + 14, xfer_id);
    put_u32(buf + 18, size);
    put_u32(buf + 22, data_hash);
    return seal_frame(buf, 26);
}

// The frame is length + 30 bytes: 26 before the data and 4 of trailer. Empty chunks are refused
// here just as fill_state_chunk refuses them.
int32_t onet_proto_encode_state_chunk(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                      uint8_t slot, uint32_t xfer_id, uint32_t offset, const uint8_t* data,
                                      uint16_t length)
{
    if (!buf || !data || length < 1 || length > kONetChunkBytes || capacity < size_t(length) + 30) return -1;
    // Clears up to where the data starts, which also zeroes the unused bytes 11 to 13, 24 and 25.
    begin_frame(buf, 26, magic, ONET_STATE_CHUNK, session_word);
    buf[10] = slot;
    put_u32(buf + 14, xfer_id);
    put_u32(buf + 18, offset);
    put_u16(buf + 22, length);
    memcpy(buf + 26, data, length);
    return seal_frame(buf, 26 + size_t(length));
}

int32_t onet_proto_encode_state_ack(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                    uint8_t slot, uint32_t xfer_id, uint32_t acked_bytes)
{
    if (!buf || capacity < 26) return -1;
    begin_frame(buf, 22, magic, ONET_STATE_ACK, session_word);
    buf[10] = slot;
    put_u32(buf + 14, xfer_id);
    put_u32(buf + 18, acked_bytes);
    return seal_frame(buf, 22);
}

namespace {

// Shared by probe and reply, which differ only in type and byte 13, so the two layouts cannot
// drift apart.
int32_t encode_probe(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word, uint16_t type,
                     uint8_t slot, uint8_t op, uint8_t state_slot, uint8_t match, uint32_t size, uint32_t hash)
{
    if (!buf || capacity < 28) return -1;
    begin_frame(buf, 22, magic, type, session_word);
    buf[10] = slot;
    buf[11] = op;
    buf[12] = state_slot;
    buf[13] = match;
    put_u32(buf + 14, size);
    put_u32(buf + 18, hash);
    return seal_frame(buf, 22);
}

} // namespace

int32_t onet_proto_encode_state_probe(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                      uint8_t slot, uint8_t op, uint8_t state_slot, uint32_t size,
                                      uint32_t hash)
{
    return encode_probe(buf, capacity, magic, session_word, ONET_STATE_PROBE, slot, op, state_slot, 0, size,
                        hash);
}

// Any nonzero match goes out as 1, so a value such as 256 is not cut to a zero byte.
int32_t onet_proto_encode_state_probe_reply(uint8_t* buf, size_t capacity, uint32_t magic,
                                            uint32_t session_word, uint8_t slot, uint8_t op,
                                            uint8_t state_slot, int32_t match, uint32_t size, uint32_t hash)
{
    return encode_probe(buf, capacity, magic, session_word, ONET_STATE_PROBE_REPLY, slot, op, state_slot,
                        match != 0 ? 1 : 0, size, hash);
}

// first, second and third arrive as rb_mismatch, rb_load and rb_target; keep this order in step
// with fill_rb_sync.
int32_t onet_proto_encode_rb_sync(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                  uint8_t slot, uint32_t epoch, uint32_t first, uint32_t second,
                                  uint32_t third, uint8_t initiator, uint8_t kind, uint8_t flags)
{
    if (!buf || capacity < 36) return -1;
    begin_frame(buf, 30, magic, ONET_RB_SYNC, session_word);
    buf[10] = slot;
    buf[11] = initiator;
    buf[12] = kind;
    buf[13] = flags;
    put_u32(buf + 14, epoch);
    put_u32(buf + 18, first);
    put_u32(buf + 22, second);
    put_u32(buf + 26, third);
    return seal_frame(buf, 30);
}

// Rows are 8 bytes apart in the caller's array but 7 bytes on the wire; the eighth byte of each is
// not sent. rows may be null when count is 0, which gives a 34-byte frame. seal_base arrives as
// rb_mismatch.
int32_t onet_proto_encode_rb_seal_rows(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                       uint8_t slot, uint32_t epoch, uint32_t seal_base, uint32_t target,
                                       uint8_t row_slot, uint32_t first_row, const uint8_t* rows,
                                       uint16_t count)
{
    // Extra rows are dropped, not refused. The returned length tells how many went out: (length -
    // 34) / 7, so 55 means 3. The rest needs another call with rows and first_row moved on by that
    // number.
    const uint16_t sent = count > kONetMaxSealRows ? uint16_t(kONetMaxSealRows) : count;
    if (!buf || (!rows && count != 0) || capacity < 34 + size_t(sent) * 7) return -1;
    const size_t end = 30 + size_t(sent) * 7;
    begin_frame(buf, end, magic, ONET_RB_SEAL_ROWS, session_word);
    buf[10] = slot;
    buf[11] = row_slot;
    put_u16(buf + 12, sent);
    put_u32(buf + 14, epoch);
    put_u32(buf + 18, seal_base);
    put_u32(buf + 22, target);
    put_u32(buf + 26, first_row);
    for (uint32_t i = 0; i < sent; ++i) memcpy(buf + 30 + i * 7, rows + i * 8, 7);
    return seal_frame(buf, end);
}

// The decoder stores load_tick as rb_load and core_digest as rb_digest, fields that other rollback
// messages fill too, so the message type decides what they hold.
int32_t onet_proto_encode_rb_baseline(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                      uint8_t slot, uint32_t epoch, uint32_t load_tick, uint32_t core_digest,
                                      uint32_t ready, uint32_t av_digest, uint32_t aux_digest)
{
    if (!buf || capacity < 40) return -1;
    begin_frame(buf, 36, magic, ONET_RB_BASELINE, session_word);
    buf[10] = slot;
    put_u32(buf + 12, epoch);
    put_u32(buf + 16, load_tick);
    put_u32(buf + 20, core_digest);
    put_u32(buf + 24, ready);
    put_u32(buf + 28, av_digest);
    put_u32(buf + 32, aux_digest);
    return seal_frame(buf, 36);
}

// tip_tick arrives as rb_target and post_digest as rb_digest. The flag is reduced to 0 or 1 before
// it is narrowed to a byte.
int32_t onet_proto_encode_rb_post(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                  uint8_t slot, uint32_t epoch, uint32_t tip_tick, uint32_t post_digest,
                                  uint32_t av_digest, int32_t flag)
{
    if (!buf || capacity < 32) return -1;
    begin_frame(buf, 28, magic, ONET_RB_POST, session_word);
    buf[10] = slot;
    buf[11] = flag != 0 ? 1 : 0;
    put_u32(buf + 12, epoch);
    put_u32(buf + 16, tip_tick);
    put_u32(buf + 20, post_digest);
    put_u32(buf + 24, av_digest);
    return seal_frame(buf, 28);
}

// Needs exactly 20 bytes: 16 up to the end of the tick, then the trailer. Byte 11 stays zero.
int32_t onet_proto_encode_rb_resolved(uint8_t* buf, size_t capacity, uint32_t magic, uint32_t session_word,
                                      uint8_t slot, uint32_t resolved_tick)
{
    if (!buf || capacity < 20) return -1;
    begin_frame(buf, 16, magic, ONET_RB_RESOLVED, session_word);
    buf[10] = slot;
    put_u32(buf + 12, resolved_tick);
    return seal_frame(buf, 16);
}

// Use *msg only after a 0. A null argument or a frame below 14 bytes leaves it untouched, while
// later refusals leave it cleared or partly filled. Magic is compared before the hash, so foreign
// datagrams are dropped without hashing them.
int32_t onet_proto_decode(const uint8_t* data, size_t length, uint32_t magic, ONetMsg* msg)
{
    if (!data || !msg || length < kMinFrame) return -1;
    // Fields the type does not carry must read as 0, not as values from the message decoded before
    // into the same struct.
    memset(msg, 0, sizeof *msg);
    if (length > kONetMaxDatagram) return -1;
    if (get_u32(data) != magic) return -1;
    msg->type = get_u16(data + 4);
    msg->session_word = get_u32(data + 6);
    const size_t end = length - kONetTrailerBytes;
    if (onet_fnv1a(data, end) != get_u32(data + end)) return -1;
    const uint16_t type = msg->type;
    // The range test must come first, as it guards the index into both tables.
    if (type >= 26 || kFill[type] == nullptr) return -1;
    // Cannot underflow, because length is at least 14. A FRAME_COMMIT of 24 bytes has end 20 and
    // payload 10, exactly its minimum. Longer payloads pass, and the bytes a fill does not read
    // are ignored.
    if (end - kONetHeaderBytes < kMinPayload[type]) return -1;
    if (carries_slot(type)) msg->slot = data[10];
    return kFill[type](data, end, msg) ? 0 : -1;
}
