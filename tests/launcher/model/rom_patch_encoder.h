// A tiny encoder of IPS, IPS32 and BPS patches for the launcher's tests: each
// builder writes the bytes the formats define, record by record or action by
// action, so a test can state exactly what a patch asks for (including sizes
// no real patch would name). Test-only; no patch is ever downloaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/core/psx_hash.h"

namespace launcher_test {

// IPS ("PATCH", 3-byte offsets, "EOF") or IPS32 ("IPS32", 4-byte offsets,
// "EEOF"), all numbers big-endian.
class IpsPatch {
public:
    explicit IpsPatch(bool wide = false) : wide_(wide), bytes_(wide ? "IPS32" : "PATCH") {}

    IpsPatch& record(uint32_t offset, const std::string& data)
    {
        put_offset(offset);
        put16(static_cast<uint16_t>(data.size()));
        bytes_ += data;
        return *this;
    }
    // A run: count copies of fill, written as a record of size 0.
    IpsPatch& run(uint32_t offset, uint16_t count, uint8_t fill)
    {
        put_offset(offset);
        put16(0);
        put16(count);
        bytes_ += static_cast<char>(fill);
        return *this;
    }
    // Raw bytes appended as they are (a cut record, trailing junk).
    IpsPatch& raw(const std::string& bytes)
    {
        bytes_ += bytes;
        return *this;
    }

    std::string with_end() const { return bytes_ + (wide_ ? "EEOF" : "EOF"); }
    std::string without_end() const { return bytes_; }

private:
    void put_offset(uint32_t offset)
    {
        if (wide_) bytes_ += static_cast<char>(offset >> 24);
        bytes_ += static_cast<char>(offset >> 16);
        bytes_ += static_cast<char>(offset >> 8);
        bytes_ += static_cast<char>(offset);
    }
    void put16(uint16_t value)
    {
        bytes_ += static_cast<char>(value >> 8);
        bytes_ += static_cast<char>(value);
    }

    bool wide_;
    std::string bytes_;
};

// The BPS number encoding: seven bits a byte, low first, the last byte marked
// by bit 7, each further byte counting from one more than the bytes before.
inline std::string bps_number(uint64_t value)
{
    std::string out;
    for (;;) {
        const uint8_t low = value & 0x7F;
        value >>= 7;
        if (value == 0) {
            out += static_cast<char>(0x80 | low);
            return out;
        }
        out += static_cast<char>(low);
        --value;
    }
}

inline std::string le32(uint32_t value)
{
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
    return out;
}

// A BPS patch: header, actions, then the three CRC-32s. finish() computes
// them from the source and target the test names; a test may replace any.
class BpsPatch {
public:
    // metadata_size other than the metadata's own size makes a lying header.
    BpsPatch(uint64_t source_size, uint64_t target_size, const std::string& metadata = "",
             std::optional<uint64_t> metadata_size = std::nullopt)
        : bytes_("BPS1" + bps_number(source_size) + bps_number(target_size) +
                 bps_number(metadata_size.value_or(metadata.size())) + metadata)
    {
    }

    BpsPatch& source_read(uint64_t length) { return action(0, length); }
    BpsPatch& target_read(const std::string& data)
    {
        action(1, data.size());
        bytes_ += data;
        return *this;
    }
    BpsPatch& source_copy(int64_t relative, uint64_t length) { return action(2, length).signed_number(relative); }
    BpsPatch& target_copy(int64_t relative, uint64_t length) { return action(3, length).signed_number(relative); }
    BpsPatch& raw(const std::string& bytes)
    {
        bytes_ += bytes;
        return *this;
    }

    // The whole patch with its footer; the patch CRC covers everything before it.
    std::string finish(uint32_t source_crc, uint32_t target_crc) const
    {
        std::string patch = bytes_ + le32(source_crc) + le32(target_crc);
        return patch + le32(psx_crc32(patch.data(), patch.size()));
    }
    std::string finish(const std::string& source, const std::string& target) const
    {
        return finish(psx_crc32(source.data(), source.size()), psx_crc32(target.data(), target.size()));
    }

private:
    BpsPatch& action(uint64_t command, uint64_t length)
    {
        bytes_ += bps_number((length - 1) << 2 | command);
        return *this;
    }
    BpsPatch& signed_number(int64_t value)
    {
        const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        bytes_ += bps_number(magnitude << 1 | (value < 0 ? 1 : 0));
        return *this;
    }

    std::string bytes_;
};

} // namespace launcher_test
