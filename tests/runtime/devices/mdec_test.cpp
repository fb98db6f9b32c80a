// The MDEC: command collection and the status word, run-length decoding, the
// inverse DCT and colour conversion against hand-computed macroblocks, the
// 8-bit and 4-bit monochrome output, the same output through the ports and
// through DMA, and the state section.
#include <cmath>
#include <random>

#include "tests/runtime/devices/devices_fixture.h"

namespace {

using namespace devices_test;

constexpr uint32_t kData = 0x1F801820u;
constexpr uint32_t kStatus = 0x1F801824u;

uint32_t decode_cmd(uint32_t depth, uint32_t words, bool signed_out = false, bool bit15 = false)
{
    return 0x20000000u | depth << 27 | (signed_out ? 1u << 26 : 0) | (bit15 ? 1u << 25 : 0) | words;
}

// Halfwords packed two to a word, low first; an odd count is padded with an
// end code.
std::vector<uint32_t> pack(std::vector<uint16_t> h)
{
    if (h.size() & 1) h.push_back(0xFE00);
    std::vector<uint32_t> w;
    for (size_t i = 0; i < h.size(); i += 2) w.push_back(uint32_t(h[i]) | uint32_t(h[i + 1]) << 16);
    return w;
}

uint16_t dc(int v, int q = 1) { return uint16_t(q << 10 | (v & 0x3FF)); }

// Parameter words of `blocks` blocks of random DC and AC codes.
std::vector<uint32_t> random_blocks(uint32_t seed, int blocks)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> val(-200, 200), gap(0, 4), ncodes(0, 6), q(1, 40);
    std::vector<uint16_t> h;
    for (int b = 0; b < blocks; ++b) {
        h.push_back(dc(val(rng), q(rng)));
        for (int k = ncodes(rng); k > 0; --k) h.push_back(uint16_t(gap(rng) << 10 | (val(rng) & 0x3FF)));
        h.push_back(0xFE00);
    }
    return pack(h);
}

// The IDCT table games upload: row a holds 32768 c(a) cos((2b + 1) a pi / 16).
std::vector<uint32_t> standard_scale_words()
{
    std::vector<uint16_t> g;
    for (int a = 0; a < 8; ++a) {
        for (int b = 0; b < 8; ++b) {
            const double c = (a == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * b + 1) * a * M_PI / 16.0);
            g.push_back(uint16_t(int16_t(std::lround(32767.0 * c))));
        }
    }
    return pack(g);
}

// For the hand-computed blocks only the first row matters: 0x5A82 (23,170),
// stored as 23,170 >> 3 = 2,896.
std::vector<uint32_t> dc_scale_words()
{
    std::vector<uint16_t> g(64, 0);
    for (int b = 0; b < 8; ++b) g[b] = 0x5A82;
    return pack(g);
}

class MdecTest : public DevicesTest {
protected:
    static void send(uint32_t w) { mdec_write(kData, w); }
    static void send(const std::vector<uint32_t>& words)
    {
        for (uint32_t w : words) send(w);
    }
    // Both quantisation tables: Q[0] = 2, the rest 1.
    static void load_tables(const std::vector<uint32_t>& scale)
    {
        send(0x40000001u);
        std::vector<uint16_t> q(64, 0x0101);
        q[0] = 0x0102;
        q[32] = 0x0102;
        send(pack(q));
        send(0x60000000u);
        send(scale);
    }
    static std::vector<uint8_t> drain()
    {
        std::vector<uint8_t> out;
        while (!(mdec_read(kStatus) >> 31)) {
            const uint32_t w = mdec_read(kData);
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
        }
        return out;
    }
};

// ---- commands and status ----

TEST_F(MdecTest, status_word_follows_the_command_and_the_output)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> control_and_words; // the first is a control word, written with the reset bit
        uint32_t status;
        std::vector<uint32_t> before_reset = {};
    } cases[] = {
        {"after a reset with no requests", {0x80000000u}, 0x80040000u},
        {"after a reset that ends a command half-way", {0x00000000u}, 0x80040000u, {decode_cmd(3, 5), 0xFE00FE00u}},
        {"a decode of count 0 is idle at once", {0x60000000u, decode_cmd(2, 0)}, 0x9404FFFFu},
        {"collecting: parameter words still needed minus one", {0x60000000u, decode_cmd(3, 5), 0xFE00FE00u},
         0xB6040003u},
        {"an unknown command ends at once keeping its status fields", {0x00000000u, 0xE7000000u}, 0x8184FFFFu},
        {"output pending with both requests on", {0x60000000u, 0x28000001u, 0xFE000000u}, 0x4A04FFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(c.before_reset);
        mdec_write(kStatus, 0x80000000u | c.control_and_words[0]);
        for (size_t i = 1; i < c.control_and_words.size(); ++i) send(c.control_and_words[i]);
        EXPECT_EQ(mdec_read(kStatus), c.status);
        EXPECT_EQ(mdec.last_status, c.status);
    }
    mdec_reset();
    EXPECT_EQ(mdec_read(kStatus), 0x80040000u) << "at power-on";
}

TEST_F(MdecTest, table_commands_store_the_quantisers_and_the_transposed_scale)
{
    std::vector<uint16_t> q(64);
    for (int i = 0; i < 64; ++i) q[i] = uint16_t((2 * i + 1) << 8 | 2 * i);
    send(0x40000000u); // luminance only: 32 halfwords serve both
    send(pack(std::vector<uint16_t>(q.begin(), q.begin() + 32)));
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(mdec.quant_luma[i], i);
        EXPECT_EQ(mdec.quant_chroma[i], i);
    }
    send(0x40000001u);
    send(pack(q));
    EXPECT_EQ(mdec.quant_chroma[0], 64);
    EXPECT_EQ(mdec.quant_chroma[63], 127);

    std::vector<uint16_t> g(64);
    for (int i = 0; i < 64; ++i) g[i] = uint16_t(int16_t(-800 + 25 * i));
    send(0x60000000u);
    send(pack(g));
    EXPECT_EQ(mdec.scale[8 * 2 + 1], int16_t(g[8 * 1 + 2]) >> 3);
    EXPECT_EQ(mdec.scale[0], -100);
    EXPECT_EQ(mdec.busy, 0);
}

// ---- decoding ----

// DC-only blocks with Q[0] = 2 and the first scale row 2,896, by hand:
//   DC v: c = 32v - 8 (v > 0); pass 1 P = (2,896c + 0x4000) >> 15;
//   pass 2 sample = (2,896P + 0x4000) >> 15.
//   Y1 v=64 -> c=2,040, P=180, Y=16.      Y2 v=0 -> 0.
//   Y3 v=-64 -> c=-2,040, P=-180, Y=-16.  Y4 v=200 -> c=6,392, P=565, Y=50.
//   Cr v=-32 -> c=-1,016, P=-90, Cr=-8.   Cb v=48 -> c=1,528, P=135, Cb=12.
// Colour: R = Y + ((359 Cr + 128) >> 8) = Y - 11;
//   G = Y + ((((-88 Cb) & ~31) - 183 Cr + 128) >> 8) = Y + ((-1,056 + 1,464 + 128) >> 8) = Y + 2;
//   B = Y + ((454 Cb + 128) >> 8) = Y + 21.
//   Y1 (16): R 5, G 18, B 37 -> bytes 85 92 A5; 15-bit 17,18,21 = 0x5651.
//   Y2 (0): R -11, G 2, B 21 -> 75 82 95;        15-bit 15,16,19 = 0x4E0F.
//   Y3 (-16): R -27, G -14, B 5 -> 65 72 85;     15-bit 13,14,17 = 0x45CD.
//   Y4 (50): R 39, G 52, B 71 -> A7 B4 C7;       15-bit 21,23,25 = 0x66F5.
TEST_F(MdecTest, a_dc_only_macroblock_decodes_to_the_hand_computed_pixels)
{
    load_tables(dc_scale_words());
    const std::vector<uint16_t> blocks = {dc(-32), 0xFE00, dc(48), 0xFE00, dc(64), 0xFE00,
                                          dc(0),   0xFE00, dc(-64), 0xFE00, dc(200), 0xFE00};
    const uint8_t quadrant24[4][3] = {{0x85, 0x92, 0xA5}, {0x75, 0x82, 0x95}, {0x65, 0x72, 0x85}, {0xA7, 0xB4, 0xC7}};
    const uint16_t quadrant15[4] = {0x5651, 0x4E0F, 0x45CD, 0x66F5};
    auto quadrant = [](int i, int j) { return (i >= 8 ? 2 : 0) + (j >= 8 ? 1 : 0); };

    send(decode_cmd(2, 6));
    send(pack(blocks));
    std::vector<uint8_t> out = drain();
    ASSERT_EQ(out.size(), 768u);
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            const uint8_t* px = &out[3 * (16 * i + j)];
            const uint8_t* want = quadrant24[quadrant(i, j)];
            ASSERT_EQ(std::vector<uint8_t>(px, px + 3), std::vector<uint8_t>(want, want + 3)) << i << "," << j;
        }
    }
    EXPECT_EQ(mdec.stat_result, 1u);
    EXPECT_EQ(mdec.stat_macroblocks, 1u);
    EXPECT_EQ(mdec.stat_blocks, 6u);

    send(decode_cmd(3, 6));
    send(pack(blocks));
    out = drain();
    ASSERT_EQ(out.size(), 512u);
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            const uint16_t px = uint16_t(out[2 * (16 * i + j)] | out[2 * (16 * i + j) + 1] << 8);
            ASSERT_EQ(px, quadrant15[quadrant(i, j)]) << i << "," << j;
        }
    }

    // Monochrome at depth 1: one byte per sample, each block on its own.
    send(decode_cmd(1, 2));
    send(pack({dc(64), 0xFE00, dc(-64), 0xFE00}));
    out = drain();
    ASSERT_EQ(out.size(), 128u);
    EXPECT_EQ(out[0], 0x90);
    EXPECT_EQ(out[63], 0x90);
    EXPECT_EQ(out[64], 0x70);
    EXPECT_EQ(mdec.stat_macroblocks, 2u);
    send(decode_cmd(1, 1, true));
    send(pack({dc(-64), 0xFE00}));
    out = drain();
    EXPECT_EQ(out[5], 0xF0) << "signed output: the sample itself";
}

// Depth 0 gives four bits a pixel, two pixels a byte with the first in the
// low nibble: the high nibbles of the bytes depth 1 gives.
TEST_F(MdecTest, depth_0_packs_two_4_bit_pixels_a_byte_first_in_the_low_nibble)
{
    load_tables(dc_scale_words()); // DC 64 gives the sample 16, -64 gives -16
    struct Case {
        const char* name;
        bool signed_out;
        std::vector<uint16_t> codes;
        std::vector<uint8_t> block_bytes; // every byte of each block's 32
    } cases[] = {
        {"unsigned: samples 0x90 and 0x70", false, {dc(64), 0xFE00, dc(-64), 0xFE00}, {0x99, 0x77}},
        {"signed: the samples themselves, 0x10 and 0xF0", true, {dc(64), 0xFE00, dc(-64), 0xFE00}, {0x11, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> params = pack(c.codes);
        send(decode_cmd(0, uint32_t(params.size()), c.signed_out));
        send(params);
        const std::vector<uint8_t> out = drain();
        ASSERT_EQ(out.size(), 32u * c.block_bytes.size());
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], c.block_bytes[i / 32]) << i;
        EXPECT_EQ(mdec.stat_macroblocks, uint32_t(c.block_bytes.size()));
    }

    // Blocks with random AC codes, whose neighbouring samples differ.
    load_tables(standard_scale_words());
    const std::vector<uint32_t> params = random_blocks(7, 4);
    for (bool signed_out : {false, true}) {
        SCOPED_TRACE(signed_out);
        send(decode_cmd(1, uint32_t(params.size()), signed_out));
        send(params);
        const std::vector<uint8_t> eight = drain();
        send(decode_cmd(0, uint32_t(params.size()), signed_out));
        send(params);
        const std::vector<uint8_t> four = drain();
        ASSERT_EQ(eight.size(), 256u);
        ASSERT_EQ(four.size(), 128u);
        int mixed = 0;
        for (size_t i = 0; i < four.size(); ++i) {
            ASSERT_EQ(four[i], (eight[2 * i] >> 4) | (eight[2 * i + 1] & 0xF0)) << i;
            mixed += (four[i] & 0x0F) != (four[i] >> 4);
        }
        EXPECT_GT(mixed, 16) << "neighbours that tell the nibbles apart";
    }
}

TEST_F(MdecTest, flat_blocks_give_the_midpoint_pixel_and_the_9_bit_wrap_clamps)
{
    load_tables(dc_scale_words());
    const std::vector<uint16_t> flat = {dc(0), 0xFE00, dc(0), 0xFE00, dc(0), 0xFE00,
                                        dc(0), 0xFE00, dc(0), 0xFE00, dc(0), 0xFE00};
    struct Case {
        const char* name;
        bool signed_out, bit15;
        uint16_t pixel;
    } cases[] = {
        {"unsigned", false, false, 0x4210},
        {"unsigned with bit 15", false, true, 0xC210},
        {"signed", true, false, 0x0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        send(decode_cmd(3, 6, c.signed_out, c.bit15));
        send(pack(flat));
        const std::vector<uint8_t> out = drain();
        ASSERT_EQ(out.size(), 512u);
        for (size_t i = 0; i < out.size(); i += 2) ASSERT_EQ(uint16_t(out[i] | out[i + 1] << 8), c.pixel);
    }

    // v = 511 gives P = 1,444 and a sample of 128, clamped to 127, for Y and
    // Cr. Red: 127 + ((359 x 127 + 128) >> 8) = 305, which is -207 as a
    // signed 9-bit value and clamps to -128 (byte 0), not to 127.
    send(decode_cmd(2, 6));
    send(pack({dc(511), 0xFE00, dc(0), 0xFE00, dc(511), 0xFE00, dc(511), 0xFE00, dc(511), 0xFE00, dc(511), 0xFE00}));
    const std::vector<uint8_t> out = drain();
    ASSERT_EQ(out.size(), 768u);
    EXPECT_EQ(out[0], 0x00);
}

TEST_F(MdecTest, trailing_fill_codes_end_the_decode_without_an_extra_macroblock)
{
    load_tables(dc_scale_words());
    std::vector<uint16_t> h;
    for (int b = 0; b < 6; ++b) h.insert(h.end(), {dc(10), 0xFE00});
    h.insert(h.end(), {0xFE00, 0xFE00});
    send(decode_cmd(2, 7));
    send(pack(h));
    EXPECT_EQ(mdec.stat_result, 2u) << "fill codes only: the next Cr block finds nothing";
    EXPECT_EQ(mdec.stat_macroblocks, 1u);
    EXPECT_EQ(mdec.stat_read_pos, 14u);
    EXPECT_EQ(drain().size(), 768u);
}

// Streams are padded with fill codes to whole words (and often to a multiple
// of 32 words): a fill code where a block would begin is skipped, so padding
// after the last block of a monochrome decode is no block of its own. An
// extra block would leave output the game never reads, and channel 0 would
// then wait for it before the next command forever.
TEST_F(MdecTest, fill_codes_after_the_last_monochrome_block_give_no_block)
{
    load_tables(dc_scale_words()); // DC 64 gives the sample 16: byte 0x90
    struct Case {
        const char* name;
        uint32_t depth;
        std::vector<uint16_t> codes;
        uint32_t blocks;
    } cases[] = {
        {"8-bit, one block and a fill code to the word", 1, {dc(64), 0xFE00, 0xFE00}, 1},
        {"8-bit, two blocks and fill to 4 words", 1,
         {dc(64), 0xFE00, dc(64), 0xFE00, 0xFE00, 0xFE00, 0xFE00, 0xFE00}, 2},
        {"4-bit, one block and fill codes", 0, {dc(64), 0xFE00, 0xFE00, 0xFE00}, 1},
        {"8-bit, fill codes before and between blocks", 1, {0xFE00, dc(64), 0xFE00, 0xFE00, dc(64), 0xFE00}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> params = pack(c.codes);
        send(decode_cmd(c.depth, uint32_t(params.size())));
        send(params);
        const std::vector<uint8_t> out = drain();
        ASSERT_EQ(out.size(), (c.depth == 1 ? 64u : 32u) * c.blocks);
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], c.depth == 1 ? 0x90 : 0x99) << i;
        EXPECT_EQ(mdec.stat_macroblocks, c.blocks);
    }

    // Through DMA: the game takes one block's 64 bytes and sends the next
    // command, which must go in whole.
    std::vector<uint32_t> first = pack({dc(64), 0xFE00, 0xFE00, 0xFE00});
    first.insert(first.begin(), decode_cmd(1, 2));
    for (size_t i = 0; i < first.size(); ++i) put_ram_word(0x10000 + 4 * uint32_t(i), first[i]);
    mdec_write(kStatus, 0x60000000u);
    reg_write(kDpcr, kAllChannelsOn);
    start_channel(0, 0x10000, uint32_t(first.size()), kToDevice);
    run(200);
    EXPECT_FALSE(busy(0));
    start_channel(1, 0x40000, 1u << 16 | 16u, kBlock);
    run(2000);
    EXPECT_FALSE(busy(1));
    EXPECT_EQ(ram_word(0x40000), 0x90909090u);
    EXPECT_TRUE(mdec_read(kStatus) >> 31) << "no output left over";
    start_channel(0, 0x10000, uint32_t(first.size()), kToDevice);
    run(200);
    EXPECT_FALSE(busy(0)) << "the next command went in";
}

// A scale table with row 0 at 0x5A82 (T = 2,896) and only G[1][0] = 0x4000
// besides (T[0][1] = 2,048): coefficient (row 1, column 0) then reaches
// sample (1, 0) but not (0, 1), and coefficient (row 0, column 1) the other
// way round. With DC 64 every sample is 16; an AC of value 100 at scale 8 is
// c = (800 & ~7) x 2 - 8 = 1,592 and lifts its sample to 25:
//   (1, 0): (180 x 2,896 + ((1,592 x 2,896 + 0x4000) >> 15 = 141) x 2,048 + 0x4000) >> 15 = 25
//   (0, 1): (((2,040 x 2,896 + 1,592 x 2,048 + 0x4000) >> 15 = 280) x 2,896 + 0x4000) >> 15 = 25
TEST_F(MdecTest, ac_codes_land_at_their_transposed_zigzag_positions)
{
    std::vector<uint16_t> g(64, 0);
    for (int b = 0; b < 8; ++b) g[b] = 0x5A82;
    g[8] = 0x4000;
    load_tables(pack(g));
    struct Case {
        const char* name;
        std::vector<uint16_t> codes;
        int at_0_1, at_1_0; // samples (row 0, column 1) and (row 1, column 0)
    } cases[] = {
        {"DC alone", {dc(64, 8), 0xFE00}, 16, 16},
        // (The data's end ends these blocks: a fill code after them would
        // start another block.)
        {"index 1 is row 1, column 0", {dc(64, 8), uint16_t(0 << 10 | 100)}, 16, 25},
        {"index 2 is row 0, column 1", {dc(64, 8), uint16_t(1 << 10 | 100)}, 25, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint32_t> params = pack(c.codes);
        send(decode_cmd(1, uint32_t(params.size()), true));
        send(params);
        const std::vector<uint8_t> out = drain();
        ASSERT_EQ(out.size(), 64u);
        EXPECT_EQ(int8_t(out[1]), c.at_0_1);
        EXPECT_EQ(int8_t(out[8]), c.at_1_0);
    }
}

// ---- ports and DMA ----

TEST_F(MdecTest, the_ports_and_dma_channels_0_and_1_give_the_same_bytes)
{
    // A 32 x 16 strip of two macroblocks with random AC codes.
    const std::vector<uint32_t> params = random_blocks(7, 12);
    load_tables(standard_scale_words());

    for (uint32_t depth : {0u, 2u, 3u}) {
        SCOPED_TRACE(depth);
        std::vector<uint32_t> stream{decode_cmd(depth, uint32_t(params.size()))};
        stream.insert(stream.end(), params.begin(), params.end());

        send(stream);
        const std::vector<uint8_t> by_port = drain();
        ASSERT_EQ(by_port.size(), depth == 0 ? 384u : depth == 2 ? 1536u : 1024u);

        for (size_t i = 0; i < stream.size(); ++i) put_ram_word(0x10000 + 4 * uint32_t(i), stream[i]);
        std::memset(ram + 0x40000, 0, by_port.size());
        mdec_write(kStatus, 0x60000000u);
        reg_write(kDpcr, kAllChannelsOn);
        start_channel(1, 0x40000, uint32_t(by_port.size() / 128) << 16 | 32u, kBlock);
        start_channel(0, 0x10000, uint32_t(stream.size()), kToDevice);
        run(uint32_t(by_port.size() / 4) * 14 + uint32_t(stream.size()));
        EXPECT_FALSE(busy(0));
        EXPECT_FALSE(busy(1));
        EXPECT_EQ(std::vector<uint8_t>(ram + 0x40000, ram + 0x40000 + by_port.size()), by_port);
    }
}

// ---- state section ----

TEST_F(MdecTest, the_state_section_round_trips_mid_command_and_with_output_pending)
{
    load_tables(standard_scale_words());
    const std::vector<uint16_t> blocks = {dc(-32), 0xFE00, dc(48), 0xFE00, dc(64), uint16_t(2 << 10 | 17), 0xFE00,
                                          dc(0),   0xFE00, dc(-64), 0xFE00, dc(200), 0xFE00};
    const std::vector<uint32_t> params = pack(blocks);
    // Output of a first decode still pending, the second half-received.
    send(decode_cmd(2, uint32_t(params.size())));
    send(params);
    (void)mdec_read(kData);
    send(decode_cmd(2, uint32_t(params.size())));
    send(params[0]);
    send(params[1]);
    const uint32_t size = mdec_snapshot_size();
    EXPECT_EQ(size, 340u + 2u * 4u + 768u);
    std::vector<uint8_t> saved(size);
    mdec_snapshot_write(saved.data());

    send(std::vector<uint32_t>(params.begin() + 2, params.end()));
    const std::vector<uint8_t> straight = drain();

    mdec_reset();
    EXPECT_EQ(mdec_snapshot_check(saved.data(), size), 1);
    EXPECT_EQ(mdec_snapshot_size(), 340u) << "a check changes nothing";
    ASSERT_EQ(mdec_snapshot_read(saved.data(), size), 1);
    std::vector<uint8_t> again(mdec_snapshot_size());
    mdec_snapshot_write(again.data());
    EXPECT_EQ(again, saved);
    send(std::vector<uint32_t>(params.begin() + 2, params.end()));
    EXPECT_EQ(drain(), straight);
}

TEST_F(MdecTest, a_refused_record_leaves_the_decoder_as_it_was)
{
    send(0x28000001u);
    send(0xFE000000u); // 64 bytes pending
    (void)mdec_read(kData);
    std::vector<uint8_t> before(mdec_snapshot_size());
    mdec_snapshot_write(before.data());

    auto put32 = [](std::vector<uint8_t>& r, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) r[at + i] = uint8_t(v >> (8 * i));
    };
    struct Case {
        const char* name;
        void (*spoil)(std::vector<uint8_t>&, decltype(put32)&);
    } cases[] = {
        {"version 2", [](auto& r, auto& p) { p(r, 0, 2); }},
        {"one byte short", [](auto& r, auto&) { r.pop_back(); }},
        {"one byte long", [](auto& r, auto&) { r.push_back(0); }},
        {"shorter than the fixed part", [](auto& r, auto&) { r.resize(339); }},
        {"read position past the output", [](auto& r, auto& p) { p(r, 48, 65); }},
        {"more parameters than a command takes", [](auto& r, auto& p) { p(r, 8, 131072); }},
        {"more received than expected", [](auto& r, auto& p) { p(r, 324, 2); }},
        {"a depth of 4", [](auto& r, auto&) { r[62] = 4; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> record = before;
        put32(record, 4, 0x30000000u); // fields before the failing check differ
        put32(record, 16, 99);
        c.spoil(record, put32);
        EXPECT_EQ(mdec_snapshot_check(record.data(), uint32_t(record.size())), 0);
        EXPECT_EQ(mdec_snapshot_read(record.data(), uint32_t(record.size())), 0);
        std::vector<uint8_t> now(mdec_snapshot_size());
        mdec_snapshot_write(now.data());
        EXPECT_EQ(now, before);
    }
    EXPECT_EQ(mdec_snapshot_read(nullptr, 400), 0);
}

} // namespace
