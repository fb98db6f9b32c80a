// Raw CD sector arithmetic shared by the disc reader, the CHD layer and the
// tests: the data-sector EDC and ECC (so a CHD frame whose sync and parity
// were stripped can be rebuilt bit-exactly), the subchannel CRC-16, and the
// MSF/BCD conversions. Nothing here touches files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace PS1 {

inline constexpr uint32_t kCdRawSectorBytes = 2352;
inline constexpr uint32_t kCdUserDataBytes = 2048;
inline constexpr uint32_t kCdMode2SectorBytes = 2336; // a mode 2 sector after its sync and header
inline constexpr uint32_t kCdSubcodeBytes = 96;
inline constexpr uint32_t kCdFrameBytes = kCdRawSectorBytes + kCdSubcodeBytes; // one CHD CD frame
inline constexpr uint32_t kCdPregapFrames = 150;                              // LBA 0 is MSF 00:02:00

extern const uint8_t kCdSyncPattern[12];

// EDC of a data sector: the CRC-32 of the CD-ROM standard (reflected
// polynomial 0xD8018001, register from 0, no final inversion).
uint32_t cd_edc_compute(const uint8_t* data, size_t length);

// Writes the P and Q parity (bytes 2076-2351) of a data sector. Mode 2 sectors
// are protected with their four header bytes taken as zero, so that a form 1
// sector keeps its parity when it is moved to another address.
void cd_ecc_generate(uint8_t sector[kCdRawSectorBytes]);
bool cd_ecc_matches(const uint8_t sector[kCdRawSectorBytes]);

// Completes a data sector whose user bytes are in place: sync, header (for
// mode 1), EDC and ECC. mode is 1 or 2; for mode 2 the subheader at byte 16
// decides between form 1 (EDC at 2072 plus ECC) and form 2 (EDC at 2348).
void cd_sector_finish_mode1(uint8_t sector[kCdRawSectorBytes], uint32_t lba);
void cd_sector_finish_mode2(uint8_t sector[kCdRawSectorBytes], uint32_t lba);

// Where the 2,048 user-data bytes of a raw sector start, as its header says:
// 16 for a mode 1 sector, 24 (after the subheader) for mode 2. A sector
// without the sync pattern, or of another mode, gives fallback.
uint32_t cd_user_data_offset(const uint8_t sector[kCdRawSectorBytes], uint32_t fallback);

// CRC-16 with polynomial 0x1021, MSB first, not inverted, carried on from
// crc: subchannel Q starts from 0 (callers invert where the medium stores it
// inverted), the CHD checksums of the hunk map and of each hunk from 0xFFFF.
uint16_t cd_crc16_update(uint16_t crc, const uint8_t* data, size_t length);
uint16_t cd_crc16(const uint8_t* data, size_t length); // from 0

inline uint8_t cd_to_bcd(uint32_t value)
{
    return static_cast<uint8_t>(((value / 10) % 10) << 4 | (value % 10));
}

// Absolute time of an LBA (lba + 150 frames) as BCD minute, second, frame.
void cd_lba_to_bcd_msf(uint32_t frames, uint8_t out[3]);

} // namespace PS1
