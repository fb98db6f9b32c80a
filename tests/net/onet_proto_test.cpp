// The onet wire format: each encoder's bytes against the frame layout written
// out field by field (so an offset shared wrongly by encoder and decoder still
// shows), the decoded record, and the decoder's refusals.
#include "net/onet/onet.h"
#include "tests/net/net_fixtures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using net_test::Bytes;
using net_test::kMagic;
using net_test::kWord;

// One expected number in a frame. Offsets count from the first byte of the frame, header included,
// so payload fields start at 10.
struct Field {
    size_t offset;
    int width; // 1, 2 or 4 bytes, little-endian
    uint32_t value;
};

// Starts at the highest byte and shifts down to the lowest, so the bytes 34 12 read with width 2
// give 0x1234. The caller must keep offset + width inside the buffer, as nothing is checked here.
uint32_t read_le(const Bytes& b, size_t offset, int width)
{
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[offset + size_t(i)];
    return v;
}

// FNV-1a written out again, independent of the library's.
uint32_t reference_fnv(const uint8_t* p, size_t n)
{
    // These are the standard 32-bit FNV offset basis and prime. The byte is mixed in before the
    // multiplication, which is what makes it the 1a variant, and unsigned overflow gives the
    // wanted wrap modulo 2^32.
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Runs an encoder into a buffer of the given capacity and trims the buffer to the length returned.
// A refusal (-1) comes back as an empty vector, so a size check on the result also catches a
// failed encoder.
Bytes encode(const std::function<int32_t(uint8_t*, size_t)>& fn, size_t capacity = kONetMaxDatagram)
{
    Bytes b(capacity);
    const int32_t n = fn(b.data(), b.size());
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
}

// Data must fit the entry's fixed array; the tests pass at most 32 bytes. Fields not set here,
// such as present, stay zero.
ONetInputFrame input(uint32_t frame, std::vector<uint8_t> data)
{
    ONetInputFrame f{};
    f.frame = frame;
    f.length = uint16_t(data.size());
    if (!data.empty()) memcpy(f.data, data.data(), data.size());
    return f;
}

// One encoder call with its expected bytes and a check of the decoded record. Because unlisted
// bytes must be zero, the field list also pins down the padding.
struct LayoutCase {
    const char* name;
    std::function<int32_t(uint8_t*, size_t)> encode;
    // The whole frame, with the 4-byte trailer at its end.
    size_t length;
    std::vector<Field> fields; // every other byte before the trailer is zero
    std::function<void(const ONetMsg&)> check;
};

// The first entry has data and the second has none, so the second one's position depends on the
// first one's length: 18 + 6 + 2 = 26.
const ONetInputFrame kTwoInputs[2] = {input(0x01020304, {0xAA, 0xBB}), input(7, {})};
const uint8_t kChunk[5] = {1, 2, 3, 4, 5};
// Rows lie 8 bytes apart in memory but take 7 on the wire. The eighth bytes, 0xFF and 0xEE, are
// nonzero so that sending one by mistake would show.
const uint8_t kRows[2 * 8] = {0x34, 0x12, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xFF,
                              0x78, 0x56, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xEE};

std::vector<LayoutCase> layout_cases()
{
    const uint32_t m = kMagic, w = kWord;
    // The common header takes 10 bytes: the magic at 0, the type at 4 and the session word at 6.
    // The session word is therefore not aligned to 4 bytes.
    auto header = [&](uint16_t type) { return std::vector<Field>{{0, 4, m}, {4, 2, type}, {6, 4, w}}; };
    auto with = [](std::vector<Field> a, std::vector<Field> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Arguments mostly differ from one another within a case, so two swapped fields would show.
    // Lengths add up from the layout: the INPUT frame has 18 bytes up to its first entry, 8 for
    // the entry with two data bytes, 6 for the empty one and 4 for the trailer, 36 in total.
    return {
        {"start", [&](uint8_t* b, size_t c) { return onet_proto_encode_start(b, c, m, w, 0xDEADBEEF); }, 18,
         with(header(3), {{10, 4, 0xDEADBEEF}}), [](const ONetMsg& d) { EXPECT_EQ(d.start_frame, 0xDEADBEEFu); }},
        {"input",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_input(b, c, m, w, 3, 0x0102, 0x11223344, kTwoInputs, 2); },
         18 + 8 + 6 + 4,
         with(header(4), {{10, 1, 3}, {11, 1, 2}, {12, 2, 0x0102}, {14, 4, 0x11223344}, {18, 4, 0x01020304},
                          {22, 2, 2}, {24, 1, 0xAA}, {25, 1, 0xBB}, {26, 4, 7}, {30, 2, 0}}),
         [](const ONetMsg& d) {
             EXPECT_EQ(d.slot, 3);
             EXPECT_EQ(d.input_count, 2u);
             EXPECT_EQ(d.resync_epoch, 0x0102);
             EXPECT_EQ(d.ack_frame, 0x11223344u);
             EXPECT_EQ(d.inputs[0].frame, 0x01020304u);
             EXPECT_EQ(d.inputs[0].length, 2);
             EXPECT_EQ(d.inputs[0].data[1], 0xBB);
             // The layout has no byte for present, so the decoder leaves it at zero.
             EXPECT_EQ(d.inputs[0].present, 0);
             EXPECT_EQ(d.inputs[1].frame, 7u);
         }},
        {"delay_sync", [&](uint8_t* b, size_t c) { return onet_proto_encode_delay_sync(b, c, m, w, 6, 0x0A0B0C0D); },
         22, with(header(5), {{10, 1, 6}, {14, 4, 0x0A0B0C0D}}),
         [](const ONetMsg& d) {
             EXPECT_EQ(d.new_delay, 6);
             EXPECT_EQ(d.delay_frame, 0x0A0B0C0Du);
             EXPECT_EQ(d.slot, 0); // DELAY_SYNC has no slot byte
         }},
        {"state_begin",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_state_begin(b, c, m, w, 1, 2, 9, 77, 10000, 0xCAFEF00D); },
         30, with(header(8), {{10, 1, 1}, {11, 1, 2}, {12, 1, 9}, {14, 4, 77}, {18, 4, 10000}, {22, 4, 0xCAFEF00D}}),
         [](const ONetMsg& d) {
             EXPECT_EQ(d.state_op, 2);
             EXPECT_EQ(d.state_slot, 9);
             EXPECT_EQ(d.xfer_id, 77u);
             EXPECT_EQ(d.state_size, 10000u);
             EXPECT_EQ(d.state_hash, 0xCAFEF00Du);
         }},
        {"state_chunk",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_state_chunk(b, c, m, w, 1, 77, 2240, kChunk, 5); }, 35,
         with(header(9), {{10, 1, 1}, {14, 4, 77}, {18, 4, 2240}, {22, 2, 5}, {26, 1, 1}, {27, 1, 2}, {28, 1, 3},
                          {29, 1, 4}, {30, 1, 5}}),
         [](const ONetMsg& d) {
             // The length sits at 22, two zero bytes follow, and the data starts at 26: 26 + 5 + 4
             // gives the 35 bytes of this frame.
             EXPECT_EQ(d.chunk_offset, 2240u);
             EXPECT_EQ(d.chunk_len, 5);
             EXPECT_EQ(d.chunk_data[4], 5);
         }},
        {"state_ack", [&](uint8_t* b, size_t c) { return onet_proto_encode_state_ack(b, c, m, w, 1, 77, 4480); }, 26,
         with(header(10), {{10, 1, 1}, {14, 4, 77}, {18, 4, 4480}}),
         [](const ONetMsg& d) { EXPECT_EQ(d.acked_bytes, 4480u); }},
        {"state_probe",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_state_probe(b, c, m, w, 0, 1, 4, 0, 0x4C4F4144); }, 26,
         with(header(11), {{11, 1, 1}, {12, 1, 4}, {18, 4, 0x4C4F4144}}),
         [](const ONetMsg& d) { EXPECT_EQ(d.state_hash, 0x4C4F4144u); }},
        {"state_probe_reply",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_state_probe_reply(b, c, m, w, 1, 2, 3, 42, 262148, 5); },
         26, with(header(12), {{10, 1, 1}, {11, 1, 2}, {12, 1, 3}, {13, 1, 1}, {14, 4, 262148}, {18, 4, 5}}),
         [](const ONetMsg& d) {
             // The encoder was given 42 as the match argument; the wire carries 1 at offset 13, so
             // a nonzero value is reduced to a flag.
             EXPECT_EQ(d.probe_match, 1);
             EXPECT_EQ(d.state_size, 262148u);
         }},
        {"rb_sync",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_rb_sync(b, c, m, w, 1, 9, 100, 90, 120, 0, 2, 5); }, 34,
         with(header(20), {{10, 1, 1}, {12, 1, 2}, {13, 1, 5}, {14, 4, 9}, {18, 4, 100}, {22, 4, 90}, {26, 4, 120}}),
         [](const ONetMsg& d) {
             EXPECT_EQ(d.rb_epoch, 9u);
             EXPECT_EQ(d.rb_mismatch, 100u);
             EXPECT_EQ(d.rb_load, 90u);
             EXPECT_EQ(d.rb_target, 120u);
             EXPECT_EQ(d.rb_kind, 2);
             EXPECT_EQ(d.rb_flags, 5);
         }},
        {"rb_seal_rows",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_rb_seal_rows(b, c, m, w, 1, 9, 50, 60, 2, 24, kRows, 2); },
         34 + 14,
         with(header(21), {{10, 1, 1}, {11, 1, 2}, {12, 2, 2}, {14, 4, 9}, {18, 4, 50}, {22, 4, 60}, {26, 4, 24},
                           {30, 2, 0x1234}, {32, 4, 0xA4A3A2A1}, {36, 1, 0xA5}, {37, 2, 0x5678},
                           {39, 4, 0xB4B3B2B1}, {43, 1, 0xB5}}),
         [](const ONetMsg& d) {
             // The first row fills bytes 30 to 36 and the second 37 to 43, so the second row's
             // 16-bit word starts at an odd offset. The trailer then ends the frame at 48 = 34 + 2
             // * 7.
             EXPECT_EQ(d.seal_slot, 2);
             EXPECT_EQ(d.seal_count, 2);
             EXPECT_EQ(d.seal_first_row, 24u);
             EXPECT_EQ(d.rb_mismatch, 50u);
             EXPECT_EQ(d.seal_rows[1][6], 0xB5);
             EXPECT_EQ(d.seal_rows[1][7], 0); // the spare byte is not sent
         }},
        {"rb_baseline",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_rb_baseline(b, c, m, w, 1, 9, 10, 11, 1, 12, 13); }, 40,
         with(header(22), {{10, 1, 1}, {12, 4, 9}, {16, 4, 10}, {20, 4, 11}, {24, 4, 1}, {28, 4, 12}, {32, 4, 13}}),
         [](const ONetMsg& d) {
             EXPECT_EQ(d.rb_load, 10u);
             EXPECT_EQ(d.rb_digest, 11u);
             EXPECT_EQ(d.baseline_ready, 1u);
             EXPECT_EQ(d.baseline_aux, 13u);
         }},
        {"rb_post", [&](uint8_t* b, size_t c) { return onet_proto_encode_rb_post(b, c, m, w, 1, 9, 70, 71, 72, -3); },
         32, with(header(23), {{10, 1, 1}, {11, 1, 1}, {12, 4, 9}, {16, 4, 70}, {20, 4, 71}, {24, 4, 72}}),
         [](const ONetMsg& d) {
             // The encoder was given -3, and byte 11 carries 1: a negative value also counts as
             // set.
             EXPECT_EQ(d.post_flag, 1);
             EXPECT_EQ(d.rb_target, 70u);
             EXPECT_EQ(d.post_av, 72u);
         }},
        {"rb_resolved", [&](uint8_t* b, size_t c) { return onet_proto_encode_rb_resolved(b, c, m, w, 1, 0x00ABCDEF); },
         20, with(header(25), {{10, 1, 1}, {12, 4, 0x00ABCDEF}}),
         [](const ONetMsg& d) { EXPECT_EQ(d.resolved_tick, 0x00ABCDEFu); }},
    };
}

// The bytes are compared before anything is decoded, so an encoder and a decoder that agree on a
// wrong offset still fail.
TEST(OnetProto, every_encoder_writes_its_layout_and_decodes_back)
{
    for (const LayoutCase& c : layout_cases()) {
        SCOPED_TRACE(c.name);
        const Bytes frame = encode(c.encode);
        ASSERT_EQ(frame.size(), c.length);
        // Starts as zeros and receives just the listed fields, so a stray byte written into the
        // padding makes the comparison fail. The trailer is left out here and checked separately.
        Bytes expected(c.length - 4, 0);
        for (const Field& f : c.fields)
            for (int i = 0; i < f.width; ++i) expected[f.offset + size_t(i)] = uint8_t(f.value >> (8 * i));
        EXPECT_EQ(Bytes(frame.begin(), frame.end() - 4), expected);
        // The trailer is the little-endian hash of the bytes before it, header included.
        EXPECT_EQ(read_le(frame, c.length - 4, 4), reference_fnv(frame.data(), c.length - 4));

        ONetMsg msg;
        ASSERT_EQ(onet_proto_decode(frame.data(), frame.size(), kMagic, &msg), 0);
        EXPECT_EQ(msg.type, read_le(frame, 4, 2));
        EXPECT_EQ(msg.session_word, kWord);
        c.check(msg);
        // The frame is intact and the expected magic differs in its lowest bit, so the refusal
        // comes from the magic comparison and not from the trailer.
        EXPECT_EQ(onet_proto_decode(frame.data(), frame.size(), kMagic ^ 1, &msg), -1);
    }
}

// HELLO, READY, FRAME_HASH, BYE, type 13 and FRAME_COMMIT have no encoder
// here; peers send them by the layout, so the decoder is checked on frames
// built by hand.
Bytes hand_frame(uint16_t type, std::vector<Field> payload, size_t length)
{
    // Field is converted to the fixture's own type. The length handed on is that of the whole
    // frame with its trailer, as in the layout table.
    std::vector<net_test::Put> puts;
    for (const Field& f : payload) puts.push_back({f.offset, f.width, f.value});
    return net_test::frame_by_layout(type, length, puts);
}

TEST(OnetProto, frames_without_an_encoder_decode_by_their_layout)
{
    ONetMsg m;
    // Three single bytes are in use, yet the frame is 18 bytes long: byte 13 is padding before the
    // trailer at 14.
    const Bytes hello = hand_frame(ONET_HELLO, {{10, 1, 1}, {11, 1, 2}, {12, 1, 6}}, 18);
    ASSERT_EQ(onet_proto_decode(hello.data(), hello.size(), kMagic, &m), 0);
    EXPECT_EQ(m.slot, 1);
    EXPECT_EQ(m.slot_count, 2);
    EXPECT_EQ(m.delay, 6);

    // The epoch takes bytes 11 and 12 and byte 13 stays empty, which brings the two 32-bit fields
    // to 14 and 18.
    const Bytes hash = hand_frame(ONET_FRAME_HASH, {{10, 1, 1}, {11, 2, 0x0304}, {14, 4, 500}, {18, 4, 0x99}}, 26);
    ASSERT_EQ(onet_proto_decode(hash.data(), hash.size(), kMagic, &m), 0);
    EXPECT_EQ(m.resync_epoch, 0x0304); // at an odd offset
    EXPECT_EQ(m.hash_frame, 500u);
    EXPECT_EQ(m.hash_value, 0x99u);

    const Bytes t13 = hand_frame(ONET_TYPE13, {{10, 1, 1}, {11, 1, 7}, {12, 4, 8}, {16, 2, 9}, {18, 2, 10}}, 24);
    ASSERT_EQ(onet_proto_decode(t13.data(), t13.size(), kMagic, &m), 0);
    EXPECT_EQ(m.t13_byte, 7);
    EXPECT_EQ(m.t13_word, 8u);
    EXPECT_EQ(m.t13_half_a, 9);
    EXPECT_EQ(m.t13_half_b, 10);

    const Bytes commit = hand_frame(ONET_FRAME_COMMIT, {{10, 1, 1}, {12, 4, 300}, {16, 4, 0xABC}}, 24);
    ASSERT_EQ(onet_proto_decode(commit.data(), commit.size(), kMagic, &m), 0);
    EXPECT_EQ(m.commit_frame, 300u);
    EXPECT_EQ(m.commit_digest, 0xABCu);
}

// Apart from the bad trailer, the edited frames get a matching hash again, so a refusal shows that
// the intended check works. Later calls use the record itself to tell how far the decoder got.
TEST(OnetProto, decoder_refuses_malformed_frames)
{
    const Bytes ready = hand_frame(ONET_READY, {{10, 1, 1}}, 18);
    const Bytes input = encode([](uint8_t* b, size_t c) {
        return onet_proto_encode_input(b, c, kMagic, kWord, 1, 0, 0, kTwoInputs, 2);
    });
    // Without a fresh trailer an edited frame would already fail the hash comparison, and the
    // count and length checks would go untested.
    auto refit = [](Bytes b) { // recomputes the trailer after an edit
        const uint32_t h = reference_fnv(b.data(), b.size() - 4);
        for (int i = 0; i < 4; ++i) b[b.size() - 4 + size_t(i)] = uint8_t(h >> (8 * i));
        return b;
    };
    auto edited = [&](Bytes b, size_t offset, uint8_t value) {
        b[offset] = value;
        return refit(b);
    };
    // The first resize drops the last four bytes of what is kept, and the second appends four
    // zeros that refit overwrites. Cutting READY to 17 keeps 13 bytes and puts the new trailer at
    // 13 to 16.
    auto cut = [&](Bytes b, size_t length) { // keeps the first bytes, then a fresh trailer
        b.resize(length - 4);
        b.resize(length);
        return refit(b);
    };
    struct Refusal {
        const char* name;
        Bytes frame;
    };
    Bytes bad_trailer = ready;
    // Byte 17 is the last byte of the 18-byte frame and so part of the trailer; the payload stays
    // as it was.
    bad_trailer[17] ^= 0x01;
    // Two rows make 48 bytes. Cut to 47, the frame still claims two rows but has 13 bytes for the
    // 14 they need.
    Bytes spare_rows = encode([](uint8_t* b, size_t c) {
        return onet_proto_encode_rb_seal_rows(b, c, kMagic, kWord, 1, 0, 0, 0, 0, 0, kRows, 2);
    });
    // Limits are probed from just outside: INPUT takes 1 to 21 entries of up to 32 bytes, a chunk
    // 1 to 1120 bytes, a seal frame up to 24 rows. Offset 11 holds the INPUT entry count and
    // offset 22 the low byte of the first entry's length. The chunk that claims 6 bytes sits in a
    // 35-byte frame, where 5 fit between offset 26 and the trailer.
    const std::vector<Refusal> cases = {
        {"header and trailer only", hand_frame(ONET_READY, {}, 14)},
        {"bad trailer", bad_trailer},
        {"type 0", hand_frame(0, {}, 18)},
        {"type 16", hand_frame(16, {}, 18)},
        {"type 26", hand_frame(26, {}, 18)},
        {"READY of 17 bytes", cut(ready, 17)},
        {"READY of 1,201 bytes, one more than any datagram", hand_frame(ONET_READY, {{10, 1, 1}}, 1201)},
        {"INPUT with 0 entries", edited(input, 11, 0)},
        {"INPUT with 22 entries", edited(input, 11, 22)},
        {"INPUT entry of 33 bytes", edited(input, 22, 33)},
        {"INPUT last entry cut by the trailer", cut(input, input.size() - 1)},
        {"CHUNK of length 0", hand_frame(ONET_STATE_CHUNK, {{22, 2, 0}}, 31)},
        {"CHUNK of length 1121", hand_frame(ONET_STATE_CHUNK, {{22, 2, 1121}}, 30 + 1121)},
        {"CHUNK longer than its frame", hand_frame(ONET_STATE_CHUNK, {{22, 2, 6}}, 35)},
        {"25 seal rows", hand_frame(ONET_RB_SEAL_ROWS, {{12, 2, 25}}, 34 + 25 * 7)},
        {"3 seal rows in 15 bytes", hand_frame(ONET_RB_SEAL_ROWS, {{12, 2, 3}}, 34 + 15)},
        {"seal rows cut", cut(spare_rows, spare_rows.size() - 1)},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        ONetMsg m;
        EXPECT_EQ(onet_proto_decode(c.frame.data(), c.frame.size(), kMagic, &m), -1);
    }

    // What the record holds after a refusal.
    ONetMsg m;
    // The fill pattern tells a record that was never touched from one that was cleared.
    memset(&m, 0x5A, sizeof m);
    // Header and trailer alone need 10 + 4 = 14 bytes, so 13 is too short for either check to run.
    EXPECT_EQ(onet_proto_decode(ready.data(), 13, kMagic, &m), -1);
    EXPECT_EQ(m.type, 0x5A5A) << "a 13-byte datagram leaves the record untouched";
    EXPECT_EQ(onet_proto_decode(ready.data(), ready.size(), kMagic + 1, &m), -1);
    // A wrong magic has cleared the record, since the pattern is gone, but neither type nor
    // session word was taken from the frame.
    EXPECT_EQ(m.type, 0);
    EXPECT_EQ(m.session_word, 0u);
    EXPECT_EQ(onet_proto_decode(bad_trailer.data(), bad_trailer.size(), kMagic, &m), -1);
    // With a bad trailer the type and session word are already stored, while slot stays 0 although
    // byte 10 of the frame holds 1. A caller must go by the return value, not by a type that looks
    // valid.
    EXPECT_EQ(m.type, ONET_READY);
    EXPECT_EQ(m.session_word, kWord);
    EXPECT_EQ(m.slot, 0);
}

// Each type's smallest frame is taken and the same frame one payload byte
// shorter is refused, so a minimum that is off by one shows for any type.
TEST(OnetProto, every_frame_layout_one_payload_byte_short_is_refused)
{
    // A frame at the minimum length for its type. Variable types use their least content: one
    // empty INPUT entry, a one-byte chunk, a seal frame without rows.
    struct Smallest {
        const char* name;
        uint16_t type;
        size_t length;
        std::vector<Field> fields; // what makes the smallest frame valid
    };
    const std::vector<Smallest> cases = {
        {"HELLO", ONET_HELLO, 18, {{10, 1, 1}, {11, 1, 2}, {12, 1, 2}}},
        {"READY", ONET_READY, 18, {{10, 1, 1}}},
        {"START", ONET_START, 18, {{10, 4, 7}}},
        {"INPUT with one empty entry", ONET_INPUT, 28, {{10, 1, 1}, {11, 1, 1}, {18, 4, 9}}},
        {"DELAY_SYNC", ONET_DELAY_SYNC, 22, {{10, 1, 4}, {14, 4, 90}}},
        {"FRAME_HASH", ONET_FRAME_HASH, 26, {{10, 1, 1}, {14, 4, 5}, {18, 4, 6}}},
        {"BYE", ONET_BYE, 18, {{10, 1, 1}}},
        {"STATE_BEGIN", ONET_STATE_BEGIN, 30, {{10, 1, 0}, {14, 4, 1}, {18, 4, 100}, {22, 4, 3}}},
        {"STATE_CHUNK of one byte", ONET_STATE_CHUNK, 31, {{14, 4, 1}, {22, 2, 1}, {26, 1, 0x42}}},
        {"STATE_ACK", ONET_STATE_ACK, 26, {{10, 1, 1}, {14, 4, 1}, {18, 4, 1120}}},
        {"STATE_PROBE", ONET_STATE_PROBE, 26, {{11, 1, 1}, {14, 4, 100}, {18, 4, 3}}},
        {"STATE_PROBE_REPLY", ONET_STATE_PROBE_REPLY, 26, {{11, 1, 1}, {13, 1, 1}, {14, 4, 100}, {18, 4, 3}}},
        {"type 13", ONET_TYPE13, 24, {{11, 1, 7}, {12, 4, 8}, {16, 2, 9}, {18, 2, 10}}},
        {"RB_SYNC", ONET_RB_SYNC, 34, {{14, 4, 1}, {26, 4, 4}}},
        {"RB_SEAL_ROWS without rows", ONET_RB_SEAL_ROWS, 34, {{14, 4, 1}, {26, 4, 24}}},
        {"RB_BASELINE", ONET_RB_BASELINE, 40, {{12, 4, 1}, {32, 4, 6}}},
        {"RB_POST", ONET_RB_POST, 32, {{12, 4, 1}, {24, 4, 5}}},
        {"FRAME_COMMIT", ONET_FRAME_COMMIT, 24, {{12, 4, 300}, {16, 4, 0xABC}}},
        {"RB_RESOLVED", ONET_RB_RESOLVED, 20, {{12, 4, 77}}},
    };
    // Collects the types as they are tested, so that the final comparison fails if a type is
    // dropped from the table or listed twice.
    std::vector<uint16_t> types;
    for (const Smallest& c : cases) {
        SCOPED_TRACE(c.name);
        types.push_back(c.type);
        ONetMsg m;
        const Bytes smallest = hand_frame(c.type, c.fields, c.length);
        EXPECT_EQ(onet_proto_decode(smallest.data(), smallest.size(), kMagic, &m), 0);
        EXPECT_EQ(m.type, c.type);
        // For READY the missing byte is mere padding, as its payload spans 10 to 13 and byte 10 is
        // the one in use. The decoder must still insist on the full length.
        const Bytes short_by_one = hand_frame(c.type, c.fields, c.length - 1);
        EXPECT_EQ(onet_proto_decode(short_by_one.data(), short_by_one.size(), kMagic, &m), -1);
    }
    // The numbering jumps from 13 to 20; types 16 and 26 are among the refused ones in the test
    // above.
    EXPECT_EQ(types, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 20, 21, 22, 23, 24, 25}))
        << "every type the protocol has, once";
}

TEST(OnetProto, decoder_accepts_spare_bytes_and_the_extremes)
{
    ONetMsg m;
    // A READY of 18 bytes, and an INPUT with spare bytes after its last entry.
    const Bytes ready = hand_frame(ONET_READY, {{10, 1, 1}}, 18);
    EXPECT_EQ(onet_proto_decode(ready.data(), ready.size(), kMagic, &m), 0);
    // The upper limit itself is accepted; the refusal test covers a frame of 1,201 bytes.
    const Bytes longest = hand_frame(ONET_READY, {{10, 1, 1}}, kONetMaxDatagram);
    EXPECT_EQ(onet_proto_decode(longest.data(), longest.size(), kMagic, &m), 0);
    // The entry's one data byte is at 24 and the trailer starts at 31, so bytes 25 to 30 are
    // spare. The decoder goes by the entry count and does not object to what follows.
    const Bytes padded_input =
        hand_frame(ONET_INPUT, {{10, 1, 1}, {11, 1, 1}, {18, 4, 5}, {22, 2, 1}, {24, 1, 0x42}}, 28 + 1 + 6);
    ASSERT_EQ(onet_proto_decode(padded_input.data(), padded_input.size(), kMagic, &m), 0);
    EXPECT_EQ(m.inputs[0].data[0], 0x42);

    // The largest frames: 21 entries of 32 bytes, a full chunk, 24 seal rows.
    ONetInputFrame full[21];
    for (uint32_t i = 0; i < 21; ++i) full[i] = input(i, std::vector<uint8_t>(32, uint8_t(i)));
    const Bytes big_input = encode([&](uint8_t* b, size_t c) {
        return onet_proto_encode_input(b, c, kMagic, kWord, 1, 0, 0, full, 21);
    });
    // 18 + 21 * (6 + 32) + 4 = 820.
    EXPECT_EQ(big_input.size(), 820u);
    ASSERT_EQ(onet_proto_decode(big_input.data(), big_input.size(), kMagic, &m), 0);
    EXPECT_EQ(m.inputs[20].data[31], 20);

    const std::vector<uint8_t> data(1120, 0x77);
    const Bytes chunk = encode([&](uint8_t* b, size_t c) {
        return onet_proto_encode_state_chunk(b, c, kMagic, kWord, 0, 1, 0, data.data(), 1120);
    });
    // 26 + 1120 + 4 = 1150, which stays below the datagram limit.
    EXPECT_EQ(chunk.size(), 1150u);
    ASSERT_EQ(onet_proto_decode(chunk.data(), chunk.size(), kMagic, &m), 0);
    EXPECT_EQ(m.chunk_data[1119], 0x77);

    uint8_t rows[30 * 8];
    // The 240 bytes get the values 0 to 239 without a repeat, so a row read from the wrong place
    // would show.
    for (int i = 0; i < 30 * 8; ++i) rows[i] = uint8_t(i);
    const Bytes sealed = encode([&](uint8_t* b, size_t c) {
        return onet_proto_encode_rb_seal_rows(b, c, kMagic, kWord, 0, 0, 0, 0, 0, 0, rows, 30);
    });
    // 30 + 24 * 7 + 4 = 202. The surplus rows are dropped without an error, so a caller with more
    // than 24 has to send the rest separately.
    EXPECT_EQ(sealed.size(), 202u) << "a count above 24 sends 24 rows";
    ASSERT_EQ(onet_proto_decode(sealed.data(), sealed.size(), kMagic, &m), 0);
    EXPECT_EQ(m.seal_count, 24);
    // The last row sent starts at 23 * 8 = 184 in memory, and its seventh byte is 190. A 7-byte
    // step through the source would give a different value.
    EXPECT_EQ(m.seal_rows[23][6], uint8_t(23 * 8 + 6));
}

TEST(OnetProto, encoders_refuse_by_their_capacity_and_arguments)
{
    // One byte more than a chunk may carry, so the refused length of 1121 still points at real
    // memory.
    const uint8_t data[1121] = {};
    struct Limit {
        const char* name;
        std::function<int32_t(uint8_t*, size_t)> fn;
        // The capacity asked for can exceed the frame: START is 18 bytes long but needs 20, while
        // STATE_ACK needs exactly its 26. A buffer cut to the frame length can therefore be
        // refused.
        size_t refused;  // largest capacity refused
        size_t accepted; // smallest capacity accepted
    };
    const uint32_t m = kMagic, w = kWord;
    const std::vector<Limit> limits = {
        {"start", [&](uint8_t* b, size_t c) { return onet_proto_encode_start(b, c, m, w, 0); }, 19, 20},
        {"input", [&](uint8_t* b, size_t c) { return onet_proto_encode_input(b, c, m, w, 0, 0, 0, kTwoInputs, 1); },
         31, 32},
        {"delay_sync", [&](uint8_t* b, size_t c) { return onet_proto_encode_delay_sync(b, c, m, w, 2, 0); }, 23, 24},
        {"state_begin",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_state_begin(b, c, m, w, 0, 0, 0, 1, 1, 0); }, 31, 32},
        {"state_chunk",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_state_chunk(b, c, m, w, 0, 1, 0, data, 100); }, 129,
         130},
        {"state_ack", [&](uint8_t* b, size_t c) { return onet_proto_encode_state_ack(b, c, m, w, 0, 1, 0); }, 25, 26},
        {"state_probe",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_state_probe(b, c, m, w, 0, 0, 0, 0, 0); }, 27, 28},
        {"state_probe_reply",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_state_probe_reply(b, c, m, w, 0, 0, 0, 1, 0, 0); }, 27,
         28},
        {"rb_sync", [&](uint8_t* b, size_t c) { return onet_proto_encode_rb_sync(b, c, m, w, 0, 0, 0, 0, 0, 0, 0, 0); },
         35, 36},
        {"rb_seal_rows",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_rb_seal_rows(b, c, m, w, 0, 0, 0, 0, 0, 0, kRows, 2); },
         47, 48},
        {"rb_baseline",
         [&](uint8_t* b, size_t c) { return onet_proto_encode_rb_baseline(b, c, m, w, 0, 0, 0, 0, 0, 0, 0); }, 39, 40},
        {"rb_post", [&](uint8_t* b, size_t c) { return onet_proto_encode_rb_post(b, c, m, w, 0, 0, 0, 0, 0, 1); }, 31,
         32},
        {"rb_resolved", [&](uint8_t* b, size_t c) { return onet_proto_encode_rb_resolved(b, c, m, w, 0, 0); }, 19, 20},
    };
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.name);
        // The buffer really has the accepted size even when a smaller capacity is claimed, so a
        // write during a refusal lands in the 0xEE fill and is seen by the comparison.
        Bytes buf(l.accepted, 0xEE);
        EXPECT_EQ(l.fn(buf.data(), l.refused), -1);
        EXPECT_EQ(buf, Bytes(l.accepted, 0xEE)) << "a refusal writes nothing";
        EXPECT_GT(l.fn(buf.data(), l.accepted), 0);
    }

    // A full datagram of room means that capacity cannot be the reason for the argument refusals
    // below.
    uint8_t buf[kONetMaxDatagram];
    // There are 22 real entries, so the call with a count of 22 tests the limit without pointing
    // past the array.
    ONetInputFrame entries[22] = {};
    EXPECT_EQ(onet_proto_encode_input(buf, sizeof buf, m, w, 0, 0, 0, nullptr, 1), -1);
    EXPECT_EQ(onet_proto_encode_input(buf, sizeof buf, m, w, 0, 0, 0, entries, 0), -1);
    EXPECT_EQ(onet_proto_encode_input(buf, sizeof buf, m, w, 0, 0, 0, entries, 22), -1);
    entries[0].length = 33;
    EXPECT_EQ(onet_proto_encode_input(buf, sizeof buf, m, w, 0, 0, 0, entries, 1), -1);
    entries[0].length = 32; // 18 + 38 + 4 = 60 bytes
    // The needed capacity follows the entry's length, so 59 is refused here although 32 was enough
    // for the two-byte entry above.
    EXPECT_EQ(onet_proto_encode_input(buf, 59, m, w, 0, 0, 0, entries, 1), -1);
    EXPECT_EQ(onet_proto_encode_input(buf, 60, m, w, 0, 0, 0, entries, 1), 60);
    EXPECT_EQ(onet_proto_encode_state_chunk(buf, sizeof buf, m, w, 0, 1, 0, data, 0), -1);
    EXPECT_EQ(onet_proto_encode_state_chunk(buf, sizeof buf, m, w, 0, 1, 0, data, 1121), -1);
    // The length of 10 is valid, so the null data pointer is what gets refused.
    EXPECT_EQ(onet_proto_encode_state_chunk(buf, sizeof buf, m, w, 0, 1, 0, nullptr, 10), -1);
    EXPECT_EQ(onet_proto_encode_rb_seal_rows(buf, sizeof buf, m, w, 0, 0, 0, 0, 0, 0, nullptr, 1), -1);
    // A null row pointer is accepted when the count is 0, and the frame is then its fixed part
    // alone: 30 bytes and the trailer.
    EXPECT_EQ(onet_proto_encode_rb_seal_rows(buf, sizeof buf, m, w, 0, 0, 0, 0, 0, 0, nullptr, 0), 34);
}

} // namespace
