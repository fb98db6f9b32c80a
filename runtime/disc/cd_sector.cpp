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

struct CdTables {
    std::array<uint32_t, 256> edc{};
    std::array<uint8_t, 256> times_alpha{};     // x * alpha in GF(2^8)
    std::array<uint8_t, 256> div_alpha_plus1{}; // y / (alpha + 1)
    std::array<uint16_t, 256> crc16{};
};

constexpr CdTables make_tables()
{
    CdTables t;
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t doubled = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
        t.times_alpha[i] = static_cast<uint8_t>(doubled);
        t.div_alpha_plus1[i ^ doubled] = static_cast<uint8_t>(i);
        uint32_t edc = i;
        for (int k = 0; k < 8; ++k) edc = (edc >> 1) ^ ((edc & 1) ? 0xD8018001u : 0);
        t.edc[i] = edc;
        uint32_t crc = i << 8;
        for (int k = 0; k < 8; ++k) crc = (crc << 1) ^ ((crc & 0x8000) ? 0x1021 : 0);
        t.crc16[i] = static_cast<uint16_t>(crc);
    }
    return t;
}

constexpr CdTables kTables = make_tables();

constexpr uint32_t kEccBase = 12;       // parity covers the sector from its header on
constexpr uint32_t kEccPOffset = 2076;  // 86 x 2 P parity bytes
constexpr uint32_t kEccQOffset = 2248;  // 52 x 2 Q parity bytes

// One family of parity vectors. Vector v starts at (v / 2) * start_stride + v % 2
// and steps by step bytes, wrapping inside the covered area.
void ecc_family(const uint8_t* area, uint32_t vectors, uint32_t length, uint32_t start_stride, uint32_t step,
                uint8_t* parity)
{
    const uint32_t covered = vectors * length;
    for (uint32_t v = 0; v < vectors; ++v) {
        uint32_t index = (v >> 1) * start_stride + (v & 1);
        uint8_t weighted = 0;
        uint8_t sum = 0;
        for (uint32_t k = 0; k < length; ++k) {
            uint8_t byte = area[index];
            index += step;
            if (index >= covered) index -= covered;
            weighted = kTables.times_alpha[weighted ^ byte];
            sum ^= byte;
        }
        uint8_t first = kTables.div_alpha_plus1[kTables.times_alpha[weighted] ^ sum];
        parity[v] = first;
        parity[v + vectors] = first ^ sum;
    }
}

void ecc_compute(const uint8_t sector[kCdRawSectorBytes], uint8_t p[172], uint8_t q[104])
{
    // Work on a copy: mode 2 parity is computed with a zero header, and Q
    // covers the P parity just computed.
    uint8_t area[kCdRawSectorBytes - kEccBase];
    std::memcpy(area, sector + kEccBase, sizeof area);
    if (sector[15] == 2) std::memset(area, 0, 4);
    ecc_family(area, 86, 24, 2, 86, p);
    std::memcpy(area + (kEccPOffset - kEccBase), p, 172);
    ecc_family(area, 52, 43, 86, 88, q);
}

} // namespace

uint32_t cd_edc_compute(const uint8_t* data, size_t length)
{
    uint32_t edc = 0;
    for (size_t i = 0; i < length; ++i) edc = (edc >> 8) ^ kTables.edc[(edc ^ data[i]) & 0xFF];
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

uint16_t cd_crc16(const uint8_t* data, size_t length)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ kTables.crc16[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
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
