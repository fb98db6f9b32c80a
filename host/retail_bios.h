// The one retail BIOS image the generated code is made for, and the search
// for it that BIOS resolution and the codegen jobs share: folder by folder
// upward from a start folder, six subfolders and six spellings of its name in
// each, a file counting only when it is a regular file of exactly 524,288
// bytes that reads whole with the CRC-32 0x37157331. Files are measured in
// pieces, so a huge file under a BIOS name costs time, not memory.
#pragma once

#include <cstdint>
#include <filesystem>

inline constexpr uint64_t kBiosImageBytes = 524288;
inline constexpr uint32_t kValidatedBiosCrc = 0x37157331u;

// What reading a file gave: its size (-1 when it could not be opened as a
// regular file), and the CRC-32 when every byte up to that size arrived.
struct HostFileMeasure {
    int64_t size = -1;
    bool complete = false;
    uint32_t crc = 0;
};

// With only_size at 0 or more, a file of another size is measured but not read.
HostFileMeasure host_measure_file(const std::filesystem::path& path, int64_t only_size);

// The first validated image from start upward, looking at no more than
// max_levels folders (start included; 0 or less for every level up to the
// filesystem root); "" when there is none. The path is returned as found.
std::filesystem::path find_retail_bios_upward(const std::filesystem::path& start, int max_levels);
