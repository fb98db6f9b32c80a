// What the disc targets do with an image once the reader has mounted it: read
// a bounded set of sectors (the first ones, every track's start and pregap,
// the last one) in every form, and check what must hold of any mounted disc.
#pragma once

#include "runtime/disc/cd_sector.h"
#include "runtime/disc/disc.h"

#include <algorithm>

inline void fuzz_read_mounted(PS1::ISOReader& reader)
{
    const uint32_t lead_out = reader.LeadOutLba();
    if (reader.tracks.empty()) __builtin_trap();
    for (const PS1::CDTrack& t : reader.tracks) {
        // Every track and its pregap lie on the disc.
        if (t.start_lba > lead_out || t.pregap_lba > lead_out) __builtin_trap();
    }
    uint8_t raw[PS1::kCdRawSectorBytes];
    uint8_t user[PS1::kCdUserDataBytes];
    uint8_t q[12];
    uint8_t synthesised = 0;
    auto read_all_forms = [&](uint32_t lba) {
        reader.ReadRawSector(lba, raw);
        reader.ReadSector(lba, user);
        if (!reader.ReadSubChannelQ(lba, q, &synthesised)) __builtin_trap();
    };
    for (uint32_t lba = 0; lba < std::min<uint32_t>(lead_out, 24); ++lba) read_all_forms(lba);
    for (const PS1::CDTrack& t : reader.tracks) {
        read_all_forms(t.start_lba);
        read_all_forms(t.pregap_lba);
    }
    if (lead_out > 0) read_all_forms(lead_out - 1);
    // Nothing exists past the lead-out.
    if (reader.ReadRawSector(lead_out, raw) || reader.ReadSector(lead_out, user)) __builtin_trap();
}
