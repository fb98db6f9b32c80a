// The hand-built XA test image of the CD-ROM drive's tests and fuzz target:
// a raw mode 2 track whose XA sectors carry sound groups simple enough to
// decode by hand. No test framework here, so the fuzz target can use it.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "runtime/disc/cd_sector.h"
#include "tests/runtime/disc/disc_fixtures.h"

namespace cdrom_test {

// ---- the XA test image ----
// LBAs 0-3 data, 4-7 XA stereo 37,800 Hz (file 1, channel 1), 8-11 XA mono
// 18,900 Hz (channel 2), 12-13 XA with 8-bit sound groups (channel 3),
// 14-17 data. Every sound group carries the same units: even units range 8
// filter 0 with nibble i & 15 at sample i, odd units range 8 filter 1 with
// nibble 1 throughout.
constexpr uint32_t kXaSectors = 18;
constexpr uint32_t kXaStereoLba = 4, kXaMonoLba = 8, kXaWideLba = 12, kXaDataAfterLba = 14;

inline std::vector<uint8_t> xa_user_bytes(uint32_t lba)
{
    std::vector<uint8_t> b(2324);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(lba * 13 + i * 7 + 1);
    return b;
}

inline void make_xa_sector(uint8_t* sector, uint32_t lba, uint8_t channel, uint8_t coding)
{
    std::memset(sector, 0, PS1::kCdRawSectorBytes);
    const uint8_t sub[4] = {0x01, channel, 0x64, coding}; // audio, form 2, real time
    std::memcpy(sector + 16, sub, 4);
    std::memcpy(sector + 20, sub, 4);
    for (int g = 0; g < 18; ++g) {
        uint8_t* grp = sector + 24 + 128 * g;
        for (int u = 0; u < 8; ++u) grp[4 + u] = (u & 1) ? 0x18 : 0x08;
        for (int i = 0; i < 28; ++i) {
            for (int pair = 0; pair < 4; ++pair) grp[16 + i * 4 + pair] = uint8_t((i & 15) | (1 << 4));
        }
    }
    PS1::cd_sector_finish_mode2(sector, lba);
}

inline std::filesystem::path build_xa_image(const std::filesystem::path& dir)
{
    std::vector<uint8_t> bin(size_t(kXaSectors) * PS1::kCdRawSectorBytes);
    for (uint32_t lba = 0; lba < kXaSectors; ++lba) {
        uint8_t* s = &bin[size_t(lba) * PS1::kCdRawSectorBytes];
        if (lba >= kXaStereoLba && lba < kXaMonoLba) {
            make_xa_sector(s, lba, 1, 0x01);
        } else if (lba >= kXaMonoLba && lba < kXaWideLba) {
            make_xa_sector(s, lba, 2, 0x04);
        } else if (lba >= kXaWideLba && lba < kXaDataAfterLba) {
            make_xa_sector(s, lba, 3, 0x10);
        } else {
            disc_fixture::make_mode2_sector(s, lba, xa_user_bytes(lba).data(), false);
        }
    }
    disc_fixture::write_file(dir / "xa.bin", bin.data(), bin.size());
    disc_fixture::write_text(dir / "xa.cue",
                             "FILE \"xa.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n");
    return dir / "xa.cue";
}

} // namespace cdrom_test
