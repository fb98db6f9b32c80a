// ROM patch files as a user hands them to the launcher (IPS, IPS32, BPS),
// applied to a source image. Input: one flag byte, the source length (16
// bits, little-endian), the source, then the patch. With flag bit 0 a BPS
// patch gets its source and patch CRCs made right, so mutations reach the
// actions instead of stopping at the checksums. Outputs are limited to 1 MiB
// so that runs stay quick and the limit's edge is often met. Every answer is
// checked against what the formats promise.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "launcher/model/launcher_tools.h"

namespace {

constexpr uint64_t kOutputLimit = uint64_t{1} << 20;

void put_le32(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool is_bps(const uint8_t* patch, size_t length) { return length >= 4 && std::memcmp(patch, "BPS1", 4) == 0; }

// The BPS header's target size, when it reads.
bool bps_target_size(const uint8_t* patch, size_t length, uint64_t* target)
{
    if (!is_bps(patch, length) || length <= 18) return false;
    size_t position = 4;
    uint64_t source = 0;
    return bps_read_number(patch, length - 12, &position, &source) &&
           bps_read_number(patch, length - 12, &position, target);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) return 0;
    const uint8_t flags = data[0];
    const size_t source_length = std::min<size_t>(data[1] | data[2] << 8, size - 3);
    const uint8_t* source = data + 3;
    const size_t patch_length = size - 3 - source_length;
    uint8_t* patch = static_cast<uint8_t*>(std::malloc(patch_length > 0 ? patch_length : 1));
    if (patch_length > 0) std::memcpy(patch, source + source_length, patch_length);

    if ((flags & 1) && is_bps(patch, patch_length) && patch_length > 18) {
        put_le32(patch + patch_length - 12, orbelui_crc32_compute(source, source_length));
        put_le32(patch + patch_length - 4, orbelui_crc32_compute(patch, patch_length - 4));
    }

    uint8_t* out = nullptr;
    size_t out_length = 0;
    const int ok = rom_patch_apply_within(source, source_length, patch, patch_length, &out, &out_length, kOutputLimit);
    if (!ok) {
        if (out || out_length) __builtin_trap();
    } else {
        if (!out || out_length > kOutputLimit) __builtin_trap();
        if (is_bps(patch, patch_length)) {
            uint64_t target = 0;
            if (!bps_target_size(patch, patch_length, &target) || target != out_length) __builtin_trap();
            if (orbelui_crc32_compute(out, out_length) != le32(patch + patch_length - 8)) __builtin_trap();
        } else {
            // IPS only writes into or after the source.
            if (out_length < source_length) __builtin_trap();
        }
    }
    std::free(out);
    std::free(patch);
    return 0;
}
