// The blank memory card the save panel's "New" creates: a formatted, empty
// PlayStation card that the machine's card port and common card tools accept.
// The card is 16 blocks of 64 frames of 128 bytes; block 0 holds the header,
// the directory and the broken-sector list, blocks 1..15 are erased. Each
// frame of block 0 that carries data ends in the XOR of its other bytes.
#include <algorithm>
#include <string>

#include "config/atomic_file.h"
#include "launcher/model/launcher_tools.h"

namespace {

constexpr size_t kCardBytes = 131072;
constexpr size_t kFrameBytes = 128;
constexpr size_t kBlockBytes = 8192;
constexpr size_t kDirectoryFrames = 15;   // frames 1..15
constexpr size_t kBrokenListFirst = 16;   // frames 16..35
constexpr size_t kBrokenListFrames = 20;
constexpr size_t kHeaderCopyFrame = 63;
constexpr char kFreeBlock = static_cast<char>(0xA0);
constexpr char kErased = static_cast<char>(0xFF);

char* frame(std::string& card, size_t index) { return card.data() + index * kFrameBytes; }

void seal_frame(char* f)
{
    unsigned char check = 0;
    for (size_t i = 0; i + 1 < kFrameBytes; ++i) check = static_cast<unsigned char>(check ^ static_cast<unsigned char>(f[i]));
    f[kFrameBytes - 1] = static_cast<char>(check);
}

std::string blank_card()
{
    std::string card(kCardBytes, '\0');
    char* header = frame(card, 0);
    header[0] = 'M';
    header[1] = 'C';
    seal_frame(header);
    for (size_t n = 1; n <= kDirectoryFrames; ++n) {
        char* entry = frame(card, n);
        entry[0] = kFreeBlock;
        entry[8] = entry[9] = kErased; // no next block
        seal_frame(entry);
    }
    for (size_t n = kBrokenListFirst; n < kBrokenListFirst + kBrokenListFrames; ++n) {
        char* entry = frame(card, n);
        for (size_t i = 0; i < 4; ++i) entry[i] = kErased; // no broken sector
        entry[8] = entry[9] = kErased;
        seal_frame(entry);
    }
    std::copy(header, header + kFrameBytes, frame(card, kHeaderCopyFrame));
    std::fill(card.begin() + kBlockBytes, card.end(), kErased);
    return card;
}

} // namespace

int orbelui_memcard_format_file(const char* path)
{
    if (!path || !path[0]) return -1;
    return CorvalithV4::write_file_atomic(path, blank_card()) ? 0 : -1;
}
