// EDC, ECC and subchannel arithmetic of raw CD sectors (see cd_sector.h).
// The parity is the CD-ROM product code: 86 P vectors of 24 bytes and 52 Q
// diagonals of 43 bytes over the 2,064 bytes that follow the sync, each
// protected by two parity bytes over GF(2^8) with polynomial 0x11D.
#include "runtime/disc/cd_sector.h"

#include <array>
#include <cstring>

namespace PS1 {

const uint8_t kCdSyncPattern[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

namespace {

// Multiplication by alpha in GF(2^8) and division by alpha + 1, the two steps
// of turning a vector's weighted sum into its parity pair.
struct GfTables {
    std::array<uint8_t, 256> times_alpha{};
    std::array<uint8_t, 256> div_alpha_plus1{};
};

constexpr GfTables make_gf_tables()
{
    GfTables t;
    for (uint32_t i = 0; i < 256; ++i) {
        const uint32_t doubled = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
        t.times_alpha[i] = static_cast<uint8_t>(doubled);
        t.div_alpha_plus1[i ^ doubled] = static_cast<uint8_t>(i);
    }
    return t;
}

constexpr GfTables kGf = make_gf_tables();

// Tables for a CRC taken sixteen bytes a step: table 0 is the byte-at-a-time
// table, table k gives a byte's effect followed by k more bytes, so the
// lookups of a step do not wait on each other. The EDC runs LSB first
// (reflected), the CRC-16 MSB first.
template <typename Register, bool kReflected>
constexpr std::array<std::array<Register, 256>, 16> make_sliced_tables(uint32_t polynomial)
{
    constexpr int kWidth = 8 * sizeof(Register);
    constexpr uint32_t kTop = 1u << (kWidth - 1);
    std::array<std::array<Register, 256>, 16> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = kReflected ? i : i << (kWidth - 8);
        for (int k = 0; k < 8; ++k) {
            if (kReflected)
                r = (r >> 1) ^ ((r & 1) ? polynomial : 0);
            else
                r = (r << 1) ^ ((r & kTop) ? polynomial : 0);
        }
        t[0][i] = static_cast<Register>(r);
    }
    for (size_t k = 1; k < 16; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            const Register last = t[k - 1][i];
            t[k][i] = kReflected ? static_cast<Register>((last >> 8) ^ t[0][last & 0xFF])
                                 : static_cast<Register>((last << 8) ^ t[0][last >> (kWidth - 8)]);
        }
    return t;
}

constexpr auto kEdc = make_sliced_tables<uint32_t, true>(0xD8018001u);
constexpr auto kCrc16 = make_sliced_tables<uint16_t, false>(0x1021);

constexpr uint32_t kEccBase = 12;      // parity covers the sector from its header on
constexpr uint32_t kEccPOffset = 2076; // 86 x 2 P parity bytes
constexpr uint32_t kEccQOffset = 2248; // 52 x 2 Q parity bytes
constexpr uint32_t kEccRowBytes = 86;  // 43 words
constexpr uint32_t kEccDataRows = 24;  // the covered area; the P parity adds two rows for Q
constexpr uint32_t kEccRows = 26;
constexpr uint32_t kEccQLength = 43;

// Q runs along diagonals, which no vector load follows. A vector's parity
// pair is linear in its bytes, though: the byte at position k adds
// coefficient(k) * byte to the first parity byte and that plus the byte itself
// to the second. One table per position holds both products, so every byte
// costs one lookup and no byte waits for the one before it.
using EccQTables = std::array<std::array<uint16_t, 256>, kEccQLength>;

constexpr uint8_t gf_multiply(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    for (; b; b >>= 1, a = kGf.times_alpha[a])
        if (b & 1) product ^= a;
    return product;
}

// The first parity byte of a vector of this length holding 1 at position k
// and zeros elsewhere, by the same steps as the weighted sum.
constexpr uint8_t ecc_coefficient(uint32_t length, uint32_t k)
{
    uint8_t weighted = 0;
    for (uint32_t i = 0; i < length; ++i) weighted = kGf.times_alpha[weighted ^ (i == k ? 1 : 0)];
    return kGf.div_alpha_plus1[kGf.times_alpha[weighted] ^ 1];
}

constexpr EccQTables make_ecc_q_tables()
{
    EccQTables t{};
    for (uint32_t k = 0; k < kEccQLength; ++k) {
        const uint8_t coefficient = ecc_coefficient(kEccQLength, k);
        for (uint32_t b = 0; b < 256; ++b) {
            const uint8_t first = gf_multiply(uint8_t(b), coefficient);
            t[k][b] = uint16_t(first | (first ^ b) << 8);
        }
    }
    return t;
}

constexpr EccQTables kEccQ = make_ecc_q_tables();

// P runs down the columns of the area's rows, so all 86 of its weighted sums
// advance together, sixteen bytes to a vector: multiplying by alpha is a
// doubling that folds the carried-out bit back in as 0x1D.
using EccLanes = uint8_t __attribute__((vector_size(16)));
using EccSignedLanes = int8_t __attribute__((vector_size(16)));
constexpr uint32_t kEccLaneVectors = 6; // 96 lanes cover the 86 columns

inline EccLanes times_alpha(EccLanes x)
{
    const EccLanes carry = reinterpret_cast<EccLanes>(reinterpret_cast<EccSignedLanes>(x) >> 7);
    return (x + x) ^ (carry & 0x1D);
}

// area holds the 24 data rows and room for the 172 P parity bytes after them
// (plus the slack a row's last vector reads); writes P there.
void ecc_compute_p(uint8_t* area)
{
    EccLanes weighted[kEccLaneVectors] = {}, sum[kEccLaneVectors] = {};
    for (uint32_t k = 0; k < kEccDataRows; ++k) {
        for (uint32_t i = 0; i < kEccLaneVectors; ++i) {
            EccLanes row;
            std::memcpy(&row, area + k * kEccRowBytes + 16 * i, sizeof row);
            weighted[i] = times_alpha(weighted[i] ^ row);
            sum[i] ^= row;
        }
    }
    // first * (alpha + 1) = alpha * weighted + sum; second = first + sum.
    uint8_t solve[16 * kEccLaneVectors], s[16 * kEccLaneVectors];
    for (uint32_t i = 0; i < kEccLaneVectors; ++i) {
        const EccLanes lanes = times_alpha(weighted[i]) ^ sum[i];
        std::memcpy(solve + 16 * i, &lanes, 16);
        std::memcpy(s + 16 * i, &sum[i], 16);
    }
    uint8_t* parity = area + kEccDataRows * kEccRowBytes;
    for (uint32_t v = 0; v < kEccRowBytes; ++v) {
        const uint8_t first = kGf.div_alpha_plus1[solve[v]];
        parity[v] = first;
        parity[v + kEccRowBytes] = first ^ s[v];
    }
}

// Q vector pair j takes word c from row (j + c) mod 26. Row j + c itself is
// read from a copy of the area laid out three times over, so that every
// diagonal is a fixed stride from its start and the steps unroll to constant
// offsets.
void ecc_compute_q(const uint8_t* area, uint8_t q[104])
{
    constexpr uint32_t kStride = kEccRowBytes + 2;
    for (uint32_t j = 0; j < kEccRows; ++j) {
        const uint8_t* start = area + j * kEccRowBytes;
        uint32_t low = 0, high = 0; // the pairs of vectors 2j and 2j + 1
#pragma GCC unroll 43
        for (uint32_t c = 0; c < kEccQLength; ++c) {
            low ^= kEccQ[c][start[c * kStride]];
            high ^= kEccQ[c][start[c * kStride + 1]];
        }
        q[2 * j] = uint8_t(low);
        q[2 * j + 1] = uint8_t(high);
        q[2 * j + 52] = uint8_t(low >> 8);
        q[2 * j + 53] = uint8_t(high >> 8);
    }
}

// The covered area is 26 rows of 43 words: 24 rows of the sector from its
// header on, then the P parity.
void ecc_compute(const uint8_t sector[kCdRawSectorBytes], uint8_t p[172], uint8_t q[104])
{
    // Work on a copy: mode 2 parity is computed with a zero header, and Q
    // covers the P parity just computed. A diagonal reaches row 25 + 42.
    constexpr uint32_t kCovered = kEccRows * kEccRowBytes;
    uint8_t area[3 * kCovered];
    std::memcpy(area, sector + kEccBase, kEccDataRows * kEccRowBytes);
    std::memset(area + kEccDataRows * kEccRowBytes, 0, 16); // read past row 23 by P's last vector
    if (sector[15] == 2) std::memset(area, 0, 4);
    ecc_compute_p(area);
    std::memcpy(area + kCovered, area, kCovered);
    std::memcpy(area + 2 * kCovered, area, kCovered);
    ecc_compute_q(area, q);
    std::memcpy(p, area + kEccDataRows * kEccRowBytes, 172);
}

} // namespace

uint32_t cd_edc_compute(const uint8_t* data, size_t length)
{
    uint32_t edc = 0;
    for (; length >= 16; data += 16, length -= 16) {
        uint64_t head, tail;
        std::memcpy(&head, data, 8); // little-endian: the low four bytes meet the register
        std::memcpy(&tail, data + 8, 8);
        // Twelve of the sixteen lookups do not wait for the register.
        uint32_t ahead = 0;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            ahead ^= kEdc[7 - i][(tail >> (8 * i)) & 0xFF];
            if (i >= 4) ahead ^= kEdc[15 - i][(head >> (8 * i)) & 0xFF];
        }
        const uint32_t low = uint32_t(head) ^ edc;
        edc = ahead ^ kEdc[15][low & 0xFF] ^ kEdc[14][(low >> 8) & 0xFF] ^ kEdc[13][(low >> 16) & 0xFF] ^
              kEdc[12][low >> 24];
    }
    for (; length > 0; --length) edc = (edc >> 8) ^ kEdc[0][(edc ^ *data++) & 0xFF];
    return edc;
}

void cd_ecc_generate(uint8_t sector[kCdRawSectorBytes])
{
    uint8_t p[172];
    uint8_t q[104];
    ecc_compute(sector, p, q);
    std::memcpy(sector + kEccPOffset, p, sizeof p);
    std::memcpy(sector + kEccQOffset, q, sizeof q);
}

bool cd_ecc_matches(const uint8_t sector[kCdRawSectorBytes])
{
    uint8_t p[172];
    uint8_t q[104];
    ecc_compute(sector, p, q);
    return std::memcmp(sector + kEccPOffset, p, sizeof p) == 0 && std::memcmp(sector + kEccQOffset, q, sizeof q) == 0;
}

static void put_le32(uint8_t* out, uint32_t value)
{
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

static void write_header(uint8_t sector[kCdRawSectorBytes], uint32_t lba, uint8_t mode)
{
    std::memcpy(sector, kCdSyncPattern, sizeof kCdSyncPattern);
    cd_lba_to_bcd_msf(lba, sector + 12);
    sector[15] = mode;
}

void cd_sector_finish_mode1(uint8_t sector[kCdRawSectorBytes], uint32_t lba)
{
    write_header(sector, lba, 1);
    put_le32(sector + 2064, cd_edc_compute(sector, 2064));
    std::memset(sector + 2068, 0, 8);
    cd_ecc_generate(sector);
}

void cd_sector_finish_mode2(uint8_t sector[kCdRawSectorBytes], uint32_t lba)
{
    write_header(sector, lba, 2);
    const bool form2 = (sector[18] & 0x20) != 0;
    if (form2) {
        put_le32(sector + 2348, cd_edc_compute(sector + 16, 2332));
    } else {
        put_le32(sector + 2072, cd_edc_compute(sector + 16, 2056));
        cd_ecc_generate(sector);
    }
}

uint16_t cd_crc16_update(uint16_t crc, const uint8_t* data, size_t length)
{
    for (; length >= 16; data += 16, length -= 16) {
        uint64_t head, tail;
        std::memcpy(&head, data, 8);
        std::memcpy(&tail, data + 8, 8);
        // Fourteen of the sixteen lookups do not wait for the register.
        uint32_t ahead = 0;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            ahead ^= kCrc16[7 - i][(tail >> (8 * i)) & 0xFF];
            if (i >= 2) ahead ^= kCrc16[15 - i][(head >> (8 * i)) & 0xFF];
        }
        crc = uint16_t(ahead ^ kCrc16[15][(crc >> 8) ^ (head & 0xFF)] ^ kCrc16[14][(crc & 0xFF) ^ ((head >> 8) & 0xFF)]);
    }
    for (; length > 0; --length) crc = uint16_t(crc << 8) ^ kCrc16[0][((crc >> 8) ^ *data++) & 0xFF];
    return crc;
}

uint16_t cd_crc16(const uint8_t* data, size_t length)
{
    return cd_crc16_update(0, data, length);
}

void cd_lba_to_bcd_msf(uint32_t frames_from_lba0, uint8_t out[3])
{
    uint32_t frames = frames_from_lba0 + kCdPregapFrames;
    out[0] = cd_to_bcd(frames / 4500);
    out[1] = cd_to_bcd((frames / 75) % 60);
    out[2] = cd_to_bcd(frames % 75);
}

uint32_t cd_user_data_offset(const uint8_t sector[kCdRawSectorBytes], uint32_t fallback)
{
    if (std::memcmp(sector, kCdSyncPattern, sizeof kCdSyncPattern) != 0) return fallback;
    if (sector[15] == 1) return 16;
    if (sector[15] == 2) return 24;
    return fallback;
}

} // namespace PS1
