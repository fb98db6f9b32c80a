// CRC-32 and SHA-256 against zlib and OpenSSL on random data: every length
// around the block and slicing boundaries, split at every kind of point.
#include "runtime/core/psx_hash.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

// Hashes the same bytes with the runtime's routines and with a reference, then compares the
// results. Inputs come from fixed seeds, so a failing length or offset fails again on the next
// run. The CRC tests mostly work on the raw register, which is the complement of the finished CRC,
// and so convert at each comparison with zlib. The SHA-256 tests compare hex text, except the
// last, which compares state words before any padding.
extern "C" void psx_sha256_blocks_portable_for_test(uint32_t state[8], const uint8_t* data, size_t blocks);
// Road 0 is the table routine; roads 1 up to psx_crc32_fold_width() are the folds.
extern "C" uint32_t psx_crc32_update_by_for_test(int road, uint32_t crc, const void* data, size_t length);

namespace {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

std::string sha_hex(const uint8_t digest[32])
{
    // Two digits for each of 32 bytes, plus the terminator that the conversion to std::string
    // needs.
    char hex[65];
    psx_hex_lower(digest, 32, hex);
    return hex;
}

std::string openssl_sha_hex(const std::vector<uint8_t>& data)
{
    uint8_t d[32];
    SHA256(data.data(), data.size(), d);
    return sha_hex(d);
}

std::vector<size_t> interesting_lengths()
{
    std::vector<size_t> lengths;
    // Up to 200 passes three 64-byte SHA-256 blocks and, in each, the point where the padding
    // spills over: 55 bytes still fit one block with the 0x80 byte and 8-byte length, 56 need a
    // second.
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (size_t n : {255u, 256u, 511u, 1000u, 4096u, 65535u, 65536u, 100003u}) lengths.push_back(n);
    return lengths;
}

TEST(Crc32, matches_zlib_for_every_length_and_split)
{
    for (size_t n : interesting_lengths()) {
        const auto data = random_bytes(n, uint32_t(n) + 7);
        const uint32_t expected = uint32_t(::crc32(0, data.data(), uInt(n)));
        EXPECT_EQ(psx_crc32(data.data(), n), expected) << "length " << n;
        // For n = 200 the cuts are 0, 66, 100 and 199. The test on n keeps n - 1 from wrapping at
        // length 0, where each cut is 0.
        for (size_t cut : {size_t(0), n / 3, n / 2, n > 0 ? n - 1 : 0}) {
            // crc32_update neither presets nor inverts the register, so the caller starts it at
            // all ones and complements it after the last piece.
            uint32_t reg = crc32_update(0xFFFFFFFFu, data.data(), cut);
            reg = crc32_update(reg, data.data() + cut, n - cut);
            EXPECT_EQ(~reg, expected) << "length " << n << " cut " << cut;
        }
    }
}

// Each carry-less fold this CPU has against the table routine and zlib, and
// crc32_update's choice: random lengths from one byte to past a RAM page, at
// every alignment of a 16-byte lane, from random registers.
TEST(Crc32, folds_match_tables_and_zlib_at_random_lengths_and_alignments)
{
    const int width = psx_crc32_fold_width();
    if (width < 2) std::printf("note: this CPU folds %s; the wider roads go by the tables\n", width ? "128 bits" : "not at all");
    const auto data = random_bytes(20000, 99);
    std::mt19937 rng(5);
    for (int i = 0; i < 3000; ++i) {
        const size_t offset = rng() % 16;
        // The first 600 rounds take lengths 0 to 599 in turn. Later ones stay inside the buffer:
        // at offset 15 the longest is 19984, ending at byte 19999.
        const size_t n = i < 600 ? size_t(i) : rng() % (data.size() - offset);
        const uint32_t reg = rng();
        const uint8_t* p = data.data() + offset;
        const uint32_t table = psx_crc32_update_by_for_test(0, reg, p, n);
        // zlib takes and returns finished CRCs, so the register is complemented both ways;
        // 0xFFFFFFFF becomes zlib's starting value 0.
        ASSERT_EQ(~table, uint32_t(::crc32(~reg, p, uInt(n)))) << "length " << n << " offset " << offset;
        for (int road = 1; road <= width; ++road) {
            ASSERT_EQ(psx_crc32_update_by_for_test(road, reg, p, n), table)
                << "road " << road << " length " << n << " offset " << offset;
        }
        ASSERT_EQ(crc32_update(reg, p, n), table) << "length " << n << " offset " << offset;
    }
}

TEST(Crc32, empty_input_leaves_register_unchanged_and_check_value_holds)
{
    // With length 0 the null pointer must not be read.
    EXPECT_EQ(crc32_update(0x12345678u, nullptr, 0), 0x12345678u);
    EXPECT_EQ(psx_crc32("123456789", 9), 0xCBF43926u);
}

TEST(Sha256, matches_openssl_for_every_length_and_split)
{
    for (size_t n : interesting_lengths()) {
        const auto data = random_bytes(n, uint32_t(n) * 31 + 1);
        const std::string expected = openssl_sha_hex(data);

        psx_sha256_ctx whole;
        psx_sha256_init(&whole);
        psx_sha256_update(&whole, data.data(), n);
        uint8_t d[32];
        psx_sha256_final(&whole, d);
        EXPECT_EQ(sha_hex(d), expected) << "length " << n;

        // Byte-odd chunk sizes cross the 64-byte buffer at every offset.
        for (size_t chunk : {1u, 7u, 63u, 65u}) {
            psx_sha256_ctx ctx;
            psx_sha256_init(&ctx);
            // At n = 0 the loop makes no update, so a context finalised straight after init must
            // give the empty digest.
            for (size_t off = 0; off < n; off += chunk)
                psx_sha256_update(&ctx, data.data() + off, std::min(chunk, n - off));
            psx_sha256_final(&ctx, d);
            EXPECT_EQ(sha_hex(d), expected) << "length " << n << " chunk " << chunk;
        }
    }
}

TEST(Sha256, known_digests_in_lower_case_hex)
{
    struct Case { std::string input; const char* digest; };
    // The third input is 56 bytes long, so its padding fills a second block.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        psx_sha256_ctx ctx;
        psx_sha256_init(&ctx);
        psx_sha256_update(&ctx, c.input.data(), c.input.size());
        uint8_t d[32];
        psx_sha256_final(&ctx, d);
        EXPECT_EQ(sha_hex(d), c.digest) << c.input;
    }
}

TEST(Sha256, portable_and_accelerated_compression_agree)
{
    // Whole blocks only, 2368 bytes, so no tail waits in the context and both states cover the
    // same data without a final call.
    const auto data = random_bytes(64 * 37, 99);
    psx_sha256_ctx ctx;
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, data.data(), data.size());

    psx_sha256_ctx portable;
    psx_sha256_init(&portable);
    psx_sha256_blocks_portable_for_test(portable.state, data.data(), 37);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ctx.state[i], portable.state[i]) << "word " << i;
}

} // namespace
