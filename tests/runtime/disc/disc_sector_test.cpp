// Raw sector arithmetic: the parity the CHD reader rebuilds must protect mode 2
// form 1 sectors independently of their address (as written discs and CHD
// writers compute it) and mode 1 sectors including it, and must catch damage.
// The table-driven EDC, ECC and CRC-16 are checked against plain byte- or
// bit-at-a-time versions of the same codes on random sectors of every kind.
#include "runtime/disc/cd_sector.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The oracle: the CRC one byte at a time through a table made bit by bit.
uint32_t slow_edc(const uint8_t* data, size_t length)
{
    // Built once, on the first call. Each entry is its index after eight shift steps, low bit
    // first: 128 shifts down to 1 in seven steps, and the eighth turns it into 0xD8018001.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t edc = i;
            for (int k = 0; k < 8; ++k) edc = (edc >> 1) ^ ((edc & 1) ? 0xD8018001u : 0);
            t[i] = edc;
        }
        return t;
    }();
    uint32_t edc = 0;
    for (size_t i = 0; i < length; ++i) edc = (edc >> 8) ^ table[(edc ^ data[i]) & 0xFF];
    return edc;
}

// The oracle: the CRC-16 one bit at a time.
uint16_t slow_crc16(uint16_t crc, const uint8_t* data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // The byte enters at the top and bits leave from the high end, the reverse of the EDC's
        // order. From crc 0, byte 0x01 gives 0x0100, seven shifts make it 0x8000, and the eighth
        // leaves 0x1021.
        crc ^= uint16_t(data[i] << 8);
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

uint8_t gf_times_alpha(uint8_t x)
{
    // Doubling in the 256-element field: the bit shifted out of the top comes back as 0x1D, so
    // 0x80 becomes 0x1D.
    return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1D : 0));
}

// The oracle: each parity vector walked byte by byte as a weighted sum, the
// pair solved from it, Q over the P just computed.
void slow_ecc_family(const uint8_t* area, uint32_t vectors, uint32_t length, uint32_t start_stride, uint32_t step,
                     uint8_t* parity)
{
    // 2064 bytes for P (86 x 24) and 2236 for Q (52 x 43), which is the same area plus the 172
    // bytes of P.
    const uint32_t covered = vectors * length;
    for (uint32_t v = 0; v < vectors; ++v) {
        // Vectors come in pairs, one on even bytes and one on odd. Vector 5 starts at 2 * 2 + 1 =
        // 5 for P and at 2 * 86 + 1 = 173 for Q.
        uint32_t index = (v >> 1) * start_stride + (v & 1);
        uint8_t weighted = 0, sum = 0;
        for (uint32_t k = 0; k < length; ++k) {
            // Multiplying after each addition weights the last byte by alpha and the first by
            // alpha to the power of length.
            weighted = gf_times_alpha(weighted ^ area[index]);
            sum ^= area[index];
            // Only Q's diagonals need the wrap: vector 0 goes from 2200 to 2288, which becomes 52.
            // P passes the end only after its last byte.
            index = (index + step) % covered;
        }
        // first * (alpha + 1) = alpha * weighted + sum
        const uint8_t target = gf_times_alpha(weighted) ^ sum;
        // Multiplying by alpha + 1 is one-to-one, so exactly one byte fits and the search ends
        // within 256 tries. Target 3 gives 1, since 2 ^ 1 = 3.
        uint8_t first = 0;
        while (uint8_t(gf_times_alpha(first) ^ first) != target) ++first;
        parity[v] = first;
        // Chosen so that the data and both parity bytes of a vector XOR to zero.
        parity[v + vectors] = first ^ sum;
    }
}

void slow_ecc(const uint8_t* sector, uint8_t out[276])
{
    // A copy without the 12 sync bytes, so that clearing the header and writing P leave the
    // caller's sector untouched.
    std::vector<uint8_t> area(sector + 12, sector + PS1::kCdRawSectorBytes);
    if (sector[15] == 2) std::memset(area.data(), 0, 4);
    slow_ecc_family(area.data(), 86, 24, 2, 86, out);
    // Q must see the new P, not whatever parity the sector carried before.
    std::memcpy(&area[2064], out, 172);
    slow_ecc_family(area.data(), 52, 43, 86, 88, out + 172);
}

void put_le32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}

std::vector<uint8_t> data_sector(uint32_t lba, int mode)
{
    std::vector<uint8_t> s(PS1::kCdRawSectorBytes, 0);
    for (size_t i = 16; i < 2064; ++i) s[i] = uint8_t(i * 31 + lba);
    if (mode == 1) {
        PS1::cd_sector_finish_mode1(s.data(), lba);
    } else {
        // Bit 5 of the submode byte, stored twice, selects form 2. The fill pattern can set it
        // (LBA 5 puts 0x33 at byte 18), so both copies are forced to form 1 before finishing.
        s[18] = s[22] = 0x08;
        PS1::cd_sector_finish_mode2(s.data(), lba);
    }
    return s;
}

TEST(DiscCdSector, mode2_form1_parity_ignores_the_address_and_mode1_parity_covers_it)
{
    std::vector<uint8_t> m2 = data_sector(1000, 2);
    ASSERT_TRUE(PS1::cd_ecc_matches(m2.data()));
    m2[13] ^= 0x11; // another address
    EXPECT_TRUE(PS1::cd_ecc_matches(m2.data()));

    std::vector<uint8_t> m1 = data_sector(1000, 1);
    ASSERT_TRUE(PS1::cd_ecc_matches(m1.data()));
    m1[13] ^= 0x11;
    EXPECT_FALSE(PS1::cd_ecc_matches(m1.data()));
}

TEST(DiscCdSector, parity_detects_a_changed_byte_anywhere_it_covers)
{
    // One byte each from the subheader, the middle and the end of the user data, the P parity and
    // the end of the Q parity.
    for (size_t at : {size_t(16), size_t(700), size_t(2071), size_t(2100), size_t(2351)}) {
        std::vector<uint8_t> s = data_sector(5, 2);
        s[at] ^= 0x01;
        EXPECT_FALSE(PS1::cd_ecc_matches(s.data())) << at;
    }
}

TEST(DiscCdSector, header_and_edc_are_placed_by_mode_and_form)
{
    const std::vector<uint8_t> m1 = data_sector(0, 1);
    // LBA 0 lies 150 frames into the disc, and at 75 frames a second that is 00:02:00.
    const uint8_t header1[4] = {0x00, 0x02, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(m1.data(), PS1::kCdSyncPattern, 12), 0);
    EXPECT_EQ(std::memcmp(m1.data() + 12, header1, 4), 0);
    uint32_t edc = 0;
    std::memcpy(&edc, m1.data() + 2064, 4);
    EXPECT_EQ(edc, PS1::cd_edc_compute(m1.data(), 2064));

    std::vector<uint8_t> form2(PS1::kCdRawSectorBytes, 0x5A);
    form2[18] = form2[22] = 0x20;
    PS1::cd_sector_finish_mode2(form2.data(), 4500 - 150); // 01:00:00
    const uint8_t header2[4] = {0x01, 0x00, 0x00, 0x02};
    EXPECT_EQ(std::memcmp(form2.data() + 12, header2, 4), 0);
    std::memcpy(&edc, form2.data() + 2348, 4);
    EXPECT_EQ(edc, PS1::cd_edc_compute(form2.data() + 16, 2332));
    EXPECT_EQ(form2[2300], 0x5A); // form 2 has no parity area
}

TEST(DiscCdSector, sliced_edc_and_crc16_equal_the_slow_codes_at_every_length_and_alignment)
{
    std::mt19937 rng(7);
    // The 16 spare bytes keep the longest length and the largest offset, 2399 + 15 or 2400 + 7,
    // inside the buffer.
    std::vector<uint8_t> bytes(2400 + 16);
    for (uint8_t& b : bytes) b = uint8_t(rng());
    auto check = [&](size_t length, size_t offset) {
        const uint8_t* at = &bytes[offset];
        EXPECT_EQ(PS1::cd_edc_compute(at, length), slow_edc(at, length)) << length << "@" << offset;
        EXPECT_EQ(PS1::cd_crc16(at, length), slow_crc16(0, at, length)) << length << "@" << offset;
        EXPECT_EQ(PS1::cd_crc16_update(0xFFFF, at, length), slow_crc16(0xFFFF, at, length)) << length << "@" << offset;
    };
    // Lengths on and beside multiples of 8 try both whole blocks and leftovers; 2056, 2064 and
    // 2332 are the EDC spans of the three sector kinds.
    for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 2056, 2064, 2332, 2400})
        for (size_t offset = 0; offset < 8; ++offset) check(length, offset);
    for (int i = 0; i < 200; ++i) check(rng() % 2400, rng() % 16);
}

TEST(DiscCdSector, table_ecc_equals_the_byte_at_a_time_parity_on_random_sectors_of_every_mode_byte)
{
    // Mode 2 zeroes the header for its parity; any other mode byte covers it.
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
        std::vector<uint8_t> s(PS1::kCdRawSectorBytes);
        // The parity area is random too, so the generator must overwrite it without depending on
        // it.
        for (uint8_t& b : s) b = uint8_t(rng());
        const uint8_t modes[] = {1, 2, uint8_t(rng())};
        s[15] = modes[i % 3];
        uint8_t expected[276];
        slow_ecc(s.data(), expected);
        PS1::cd_ecc_generate(s.data());
        ASSERT_EQ(std::memcmp(s.data() + 2076, expected, sizeof expected), 0) << "sector " << i << " mode " << int(s[15]);
        ASSERT_TRUE(PS1::cd_ecc_matches(s.data()));
        const size_t at = 12 + rng() % (PS1::kCdRawSectorBytes - 12);
        // The XOR value is 1 to 255, never 0, so the byte really changes.
        s[at] ^= uint8_t(1 + rng() % 255);
        EXPECT_EQ(PS1::cd_ecc_matches(s.data()), s[15] == 2 && at < 16) << "sector " << i << " byte " << at;
    }
}

TEST(DiscCdSector, finished_sectors_of_each_kind_equal_ones_built_with_the_slow_codes)
{
    struct Kind {
        const char* name;
        uint8_t mode;
        uint8_t submode; // mode 2
        uint32_t edc_from, edc_to; // EDC over [from, to), stored at to
        bool ecc;
    };
    // Mode 1's EDC starts at the sync pattern, while mode 2's starts at the subheader and so
    // leaves the address out.
    const Kind kinds[] = {
        {"mode 1", 1, 0, 0, 2064, true},
        {"mode 2 form 1", 2, 0x08, 16, 2072, true},
        {"mode 2 form 2", 2, 0x64, 16, 2348, false},
    };
    std::mt19937 rng(3);
    for (const Kind& k : kinds) {
        // With the 150 frames added, 4349 is 00:59:74, the last frame before a minute carry, and
        // 329999 is 73:21:74.
        for (uint32_t lba : {0u, 4349u, 329999u}) {
            std::vector<uint8_t> s(PS1::kCdRawSectorBytes, 0);
            for (size_t i = 16; i < PS1::kCdRawSectorBytes; ++i) s[i] = uint8_t(rng());
            if (k.mode == 2) {
                const uint8_t sub[4] = {0x01, 0x02, k.submode, 0x00};
                std::memcpy(&s[16], sub, 4);
                std::memcpy(&s[20], sub, 4);
            } else {
                // These bytes lie between mode 1's EDC and its parity. They are zeroed before the
                // copy is taken, so both sectors start with them clear.
                std::memset(&s[2068], 0, 8);
            }
            std::vector<uint8_t> expected = s;
            std::memcpy(expected.data(), PS1::kCdSyncPattern, 12);
            PS1::cd_lba_to_bcd_msf(lba, &expected[12]);
            expected[15] = k.mode;
            // The order matters: mode 1's EDC covers the sync and header written above, and the
            // parity below covers the EDC.
            put_le32(&expected[k.edc_to], slow_edc(&expected[k.edc_from], k.edc_to - k.edc_from));
            if (k.ecc) slow_ecc(expected.data(), &expected[2076]);

            if (k.mode == 1)
                PS1::cd_sector_finish_mode1(s.data(), lba);
            else
                PS1::cd_sector_finish_mode2(s.data(), lba);
            EXPECT_EQ(s, expected) << k.name << " at " << lba;
        }
    }
}

} // namespace
