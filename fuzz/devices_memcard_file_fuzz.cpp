// Memory-card files as a user hands them over: the launcher's summary stays
// within the card's bounds for any file and calls formatted only a card the
// loader takes, and the loader takes a file only when it is exactly one raw
// card, which then reads back sector by sector.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_file.h"
#include "runtime/devices/sio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto& path = fuzz_write_input(data, size, ".mcd");
    memcard_summary s;
    if (memcard_summary_path(path.c_str(), &s) != 0 || !s.exists) __builtin_trap();
    if (s.file_size != size || s.bytes_read != std::min<size_t>(size, kMemcardBytes)) __builtin_trap();
    int used = 0;
    for (uint8_t u : s.used) used += u;
    if (s.total_blocks != kMemcardDirBlocks || used != s.used_blocks) __builtin_trap();
    const bool formatted = size == kMemcardBytes && data[0] == 'M' && data[1] == 'C';
    if (s.formatted != formatted || (!formatted && used != 0)) __builtin_trap();

    const int loaded = memcard_load_file(0, path.c_str());
    if ((loaded == 0) != (size == kMemcardBytes) || (loaded == 0) != (cards[0].loaded == 1)) __builtin_trap();
    if (loaded == 0) {
        uint8_t sector[kMemcardSectorBytes];
        for (uint32_t n = 0; n < kMemcardSectors; ++n) {
            if (memcard_read_sector(0, n, sector) != 0) __builtin_trap();
            if (std::memcmp(sector, data + kMemcardSectorBytes * n, kMemcardSectorBytes) != 0) __builtin_trap();
        }
    }
    return 0;
}
