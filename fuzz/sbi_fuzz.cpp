// A ".sbi" file of subchannel replacements that came with a dump, read beside
// a small raw image as the disc reader reads it when the image is mounted.
// A mounted disc answers every listed sector's Q from the file (its ten bytes
// and their CRC) and reads as any other; a refused file leaves nothing
// mounted and says so.
#include "fuzz/disc_reads.h"
#include "fuzz/fuzz_folder.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

constexpr uint32_t kImageSectors = 60;

const std::filesystem::path& image()
{
    static const std::filesystem::path path = [] {
        const std::filesystem::path p = fuzz_folder() / "game.bin";
        std::vector<char> sectors(size_t(kImageSectors) * PS1::kCdRawSectorBytes, char(0x11));
        std::ofstream(p, std::ios::binary).write(sectors.data(), std::streamsize(sectors.size()));
        return p;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::filesystem::path& bin = image();
    {
        std::FILE* f = std::fopen((fuzz_folder() / "game.sbi").c_str(), "wb");
        if (!f || (size && std::fwrite(data, 1, size, f) != size)) __builtin_trap();
        std::fclose(f);
    }
    PS1::ISOReader reader;
    if (!reader.Open(bin.string())) {
        if (reader.is_open || !reader.sbi_q.empty() || reader.last_error.find(".sbi") == std::string::npos)
            __builtin_trap();
        return 0;
    }
    // Only a file of whole records with the magic mounts, one entry per record.
    if (size < 4 + 14 || (size - 4) % 14 != 0 || reader.sbi_q.size() != (size - 4) / 14) __builtin_trap();
    // Every record's sector (its MSF, two seconds after LBA 0) answers with the record's Q.
    auto bcd = [](uint8_t b) { return uint32_t(b >> 4) * 10 + (b & 15); };
    for (size_t at = 4; at < size; at += 14) {
        const uint8_t* record = data + at;
        const uint32_t lba = bcd(record[0]) * 4500 + bcd(record[1]) * 75 + bcd(record[2]) - PS1::kCdPregapFrames;
        uint8_t q[12];
        uint8_t synthesised = 1;
        if (!reader.ReadSubChannelQ(lba, q, &synthesised) || synthesised != 0) __builtin_trap();
        const uint16_t crc = PS1::cd_crc16(record + 4, 10);
        if (std::memcmp(q, record + 4, 10) != 0 || q[10] != uint8_t(crc) || q[11] != uint8_t(crc >> 8))
            __builtin_trap();
    }
    fuzz_read_mounted(reader);
    return 0;
}
