// The snapshot cursor: one emitter measured then written gives the same size
// and little-endian bytes; a value that does not fit moves nothing.
#include "runtime/core/pst_cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A section emitter of the shape devices use: mixed widths and a block.
int emit_sample(pst_cursor* c, const uint8_t* block)
{
    // The && chain stops at the first write that does not fit, so the result is 1 only when all
    // five fit: 1 + 2 + 4 + 8 + 5 = 20 bytes.
    return pst_w_u8(c, 0xA1) && pst_w_u16(c, 0xB2C3) && pst_w_i32(c, 0xD4E5F607u) &&
           pst_w_u64(c, 0x0102030405060708ull) && pst_w_bytes(c, block, 5);
}

TEST(PstCursor, measuring_then_writing_gives_same_size_and_little_endian_bytes)
{
    const uint8_t block[5] = {9, 8, 7, 6, 5};
    // Null position and null end make a measuring cursor: writes succeed and add to count, but
    // store nothing.
    pst_cursor measure{nullptr, nullptr, 0};
    ASSERT_EQ(emit_sample(&measure, block), 1);
    ASSERT_EQ(measure.count, 20u);

    // The 0xEE fill occurs nowhere in the expected bytes, so a byte the writers skipped would show
    // up in the comparison.
    std::vector<uint8_t> buf(measure.count, 0xEE);
    pst_cursor write{buf.data(), buf.data() + buf.size(), 0};
    ASSERT_EQ(emit_sample(&write, block), 1);
    EXPECT_EQ(write.count, measure.count);
    EXPECT_EQ(write.pos, buf.data() + buf.size());
    // Each value lies lowest byte first, 0xB2C3 as C3 B2, with no padding between fields; the
    // block keeps its own order.
    const std::vector<uint8_t> expected = {0xA1, 0xC3, 0xB2, 0x07, 0xF6, 0xE5, 0xD4, 8, 7, 6, 5, 4,
                                           3,    2,    1,    9,    8,    7,    6,    5};
    EXPECT_EQ(buf, expected);
}

TEST(PstCursor, value_that_does_not_fit_leaves_cursor_unchanged_and_smaller_still_fits)
{
    uint8_t buf[3] = {};
    pst_cursor c{buf, buf + 3, 0};
    // Four bytes into three: the refusal must come before any byte is stored or counted, or the
    // two-byte write below would start at the wrong place.
    EXPECT_EQ(pst_w_i32(&c, 0x11223344u), 0);
    EXPECT_EQ(c.pos, buf);
    EXPECT_EQ(c.count, 0u);
    EXPECT_EQ(pst_w_u16(&c, 0xBEEF), 1);
    EXPECT_EQ(c.count, 2u);
    EXPECT_EQ(buf[0], 0xEF);
    EXPECT_EQ(buf[1], 0xBE);
}

TEST(PstCursor, null_source_writes_zeros_not_stale_bytes)
{
    uint8_t buf[8];
    // A non-zero fill tells written zeros apart from bytes left alone; buf[6] then shows that the
    // write stopped after six.
    std::memset(buf, 0xCC, sizeof buf);
    pst_cursor c{buf, buf + sizeof buf, 0};
    ASSERT_EQ(pst_w_bytes(&c, nullptr, 6), 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[6], 0xCC);
    EXPECT_EQ(c.count, 6u);
}

TEST(PstCursor, edge_cursors)
{
    uint8_t buf[4];
    pst_cursor measure{nullptr, nullptr, 0};
    EXPECT_EQ(pst_w_bytes(&measure, nullptr, 0), 1);
    pst_cursor write{buf, buf + 4, 0};
    EXPECT_EQ(pst_w_bytes(&write, buf, 0), 1);
    EXPECT_EQ(write.pos, buf);

    // A position without an end is not a measuring cursor: it has no known room, so even one byte
    // is refused and nothing is counted.
    pst_cursor no_end{buf, nullptr, 0};
    EXPECT_EQ(pst_w_u8(&no_end, 1), 0);
    EXPECT_EQ(pst_w_u64(&no_end, 1), 0);
    EXPECT_EQ(no_end.count, 0u);
}

} // namespace

namespace {

// The reading side takes back what the writers wrote, in the same order, and
// stops at the end of the image without moving.
TEST(PstCursor, readers_take_back_what_the_writers_wrote_and_stop_at_the_end)
{
    // 1 + 2 + 4 + 8 + 2 = 17 bytes, so the reader must finish exactly on the end.
    uint8_t buf[17];
    pst_cursor c{buf, buf + sizeof buf, 0};
    pst_w_u8(&c, 0xA5);
    pst_w_u16(&c, 0xBEEF);
    pst_w_i32(&c, 0x12345678u);
    pst_w_u64(&c, 0x0102030405060708ull);
    pst_w_bytes(&c, "xy", 2);

    pst_reader r{buf, buf + sizeof buf};
    uint8_t b = 0;
    uint16_t h = 0;
    uint32_t w = 0;
    uint64_t d = 0;
    char two[2] = {};
    EXPECT_EQ(pst_r_u8(&r, &b), 1);
    EXPECT_EQ(pst_r_u16(&r, &h), 1);
    EXPECT_EQ(pst_r_i32(&r, &w), 1);
    EXPECT_EQ(pst_r_u64(&r, &d), 1);
    EXPECT_EQ(pst_r_bytes(&r, two, 2), 1);
    EXPECT_EQ(b, 0xA5);
    EXPECT_EQ(h, 0xBEEF);
    EXPECT_EQ(w, 0x12345678u);
    EXPECT_EQ(d, 0x0102030405060708ull);
    EXPECT_EQ(std::string(two, 2), "xy");
    EXPECT_EQ(r.pos, buf + sizeof buf);

    pst_reader short_image{buf, buf + 3};
    // Preset to non-zero so that the 0 stored by the refused read is visible.
    w = 7;
    EXPECT_EQ(pst_r_i32(&short_image, &w), 0);
    EXPECT_EQ(w, 0u) << "a read past the end gives 0";
    EXPECT_EQ(short_image.pos, buf);
    // Asks for more than both the three bytes left and the two-byte destination, so it must be
    // refused before copying.
    EXPECT_EQ(pst_r_bytes(&short_image, two, 4), 0);
    EXPECT_EQ(pst_r_u16(&short_image, &h), 1) << "what still fits is read";

    // Word arrays go whole or not at all.
    const uint32_t words[3] = {1, 0xA0B0C0D0u, 3};
    uint8_t wbuf[12];
    pst_cursor measure{nullptr, nullptr, 0};
    EXPECT_EQ(pst_w_words(&measure, words, 3), 1);
    EXPECT_EQ(measure.count, 12u);
    // Eleven bytes would hold two whole words, yet the position must not move at all.
    pst_cursor too_small{wbuf, wbuf + 11, 0};
    EXPECT_EQ(pst_w_words(&too_small, words, 3), 0);
    EXPECT_EQ(too_small.pos, wbuf);
    pst_cursor wc{wbuf, wbuf + 12, 0};
    EXPECT_EQ(pst_w_words(&wc, words, 3), 1);
    // Byte 4 is the lowest byte of the second word, 0xA0B0C0D0.
    EXPECT_EQ(wbuf[4], 0xD0);
    uint32_t back[3] = {};
    pst_reader short_words{wbuf, wbuf + 11};
    EXPECT_EQ(pst_r_words(&short_words, back, 3), 0);
    EXPECT_EQ(short_words.pos, wbuf);
    pst_reader wr{wbuf, wbuf + 12};
    EXPECT_EQ(pst_r_words(&wr, back, 3), 1);
    EXPECT_EQ(0, std::memcmp(back, words, sizeof words));
}

} // namespace
