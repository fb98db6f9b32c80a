// PS-X EXE header parser. The header is read and checked before the code, and
// only code_size bytes are ever allocated, so pointing the parser at a disc
// image or another large file costs one 2,048-byte read, not the whole file.
#include "config/exe_header.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "config/regular_file.h"

namespace Corvalith {

namespace {

constexpr uint32_t kHeaderSize = 2048;
constexpr uint32_t kRamSize = 0x200000;
// One past the last byte of the 2 MiB seen through KSEG0, so a load region may end exactly here.
constexpr uint32_t kRamEnd = 0x80200000u;

bool in_kseg0(uint32_t address) { return address >= 0x80000000u && address <= 0x9FFFFFFFu; }

// Builds the word byte by byte, so the result does not depend on host byte order or on the
// alignment of p. Each byte is widened before its shift, which keeps a top byte of 0x80 or more
// out of a signed int's sign bit: 00 00 01 80 gives 0x80010000.
uint32_t load_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Words 0x10..0x38 that hold addresses; a value inside the physical RAM range
// is written by some tools without the segment bits.
constexpr uint32_t kFixedUpOffsets[] = {0x010, 0x014, 0x018, 0x028, 0x030, 0x034, 0x038};

PS1ExeHeader decode_header(const uint8_t* bytes)
{
    PS1ExeHeader header;
    // Brings over the magic and the unused areas; the words are then decoded again from the raw
    // bytes, because a plain copy would leave them in host order.
    std::memcpy(&header, bytes, sizeof header);
    header.initial_pc = load_le32(bytes + 0x010);
    header.initial_gp = load_le32(bytes + 0x014);
    header.load_address = load_le32(bytes + 0x018);
    header.code_size = load_le32(bytes + 0x01C);
    header.bss_address = load_le32(bytes + 0x028);
    header.bss_size = load_le32(bytes + 0x02C);
    header.stack_address = load_le32(bytes + 0x030);
    header.stack_size = load_le32(bytes + 0x034);
    header.saved_sp = load_le32(bytes + 0x038);
    return header;
}

uint32_t* word_at(PS1ExeHeader& header, uint32_t offset)
{
    switch (offset) {
    case 0x010: return &header.initial_pc;
    case 0x014: return &header.initial_gp;
    case 0x018: return &header.load_address;
    case 0x028: return &header.bss_address;
    case 0x030: return &header.stack_address;
    case 0x034: return &header.stack_size;
    // Stands for 0x038, the one offset of kFixedUpOffsets without a case. An offset added to that
    // table needs a case here too, or saved_sp would be altered in its place.
    default: return &header.saved_sp;
    }
}

void fix_up_addresses(PS1ExeHeader& header)
{
    for (uint32_t offset : kFixedUpOffsets) {
        uint32_t* word = word_at(header, offset);
        // 0x00010000 becomes 0x80010000. Zero stays zero, so a field left empty does not turn into
        // an address; load_game_config relies on this when it takes a zero saved_sp as absent.
        if (*word >= 1 && *word <= 0x1FFFFF) *word |= 0x80000000u;
    }
}

// length bytes at offset; false on an error or a short file.
bool read_exact(int fd, uint64_t offset, uint8_t* out, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        // A call interrupted by a signal is repeated at the same offset, while a return of 0 means
        // the file ended before length bytes were read.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool PS1ExeParser::validate_header(const PS1ExeHeader& header, std::string& error)
{
    if (std::memcmp(header.magic, "PS-X EXE", 8) != 0) {
        // The magic has no terminator, so its length is bounded by the field before it becomes a
        // string.
        const std::string shown(header.magic, strnlen(header.magic, sizeof header.magic));
        error = fmt::format("Invalid magic identifier. Expected 'PS-X EXE', got '{:.8s}'", shown);
        return false;
    }
    if (!in_kseg0(header.load_address)) {
        error = fmt::format("Invalid load address 0x{:08X}. Must be in KSEG0 (0x80000000-0x9FFFFFFF)",
                            header.load_address);
        return false;
    }
    if (header.code_size == 0) {
        error = "Invalid file size: 0 bytes";
        return false;
    }
    if (header.code_size > kRamSize) {
        error = fmt::format("Suspicious file size: {} bytes (> 2MB). PS1 only has 2MB RAM", header.code_size);
        return false;
    }
    // Cannot wrap: the checks above limit the sum to 0x9FFFFFFF + 0x200000 = 0xA01FFFFF. A load at
    // 0x80010000 with 0x1F0000 bytes ends at 0x80200000 and is still accepted.
    const uint32_t end = header.load_address + header.code_size;
    if (end > kRamEnd) {
        error = fmt::format("Load region overflows RAM: 0x{:08X}-0x{:08X} (beyond 0x80200000)",
                            header.load_address, end);
        return false;
    }
    if (!in_kseg0(header.initial_pc)) {
        error = fmt::format("Invalid entry point 0x{:08X}. Must be in KSEG0", header.initial_pc);
        return false;
    }
    // Not a failure: the text is set but the function still returns true, so callers must judge by
    // the result and not by whether error is empty.
    if (header.initial_pc < header.load_address || header.initial_pc >= end) {
        error = fmt::format("Warning: Entry point 0x{:08X} is outside loaded range [0x{:08X}, 0x{:08X}). "
                            "This may indicate overlay-based loading.",
                            header.initial_pc, header.load_address, end);
    }
    return true;
}

std::optional<PS1ExeImage> PS1ExeParser::parse_file(const std::filesystem::path& path, std::string& error)
{
    // A FIFO or device named as the executable is refused, never waited on.
    const int fd = CorvalithV4::open_regular_file(path);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        error = fmt::format("Failed to open file: {}", path.string());
        return std::nullopt;
    }
    // Declared only once the descriptor is known to be open, so each later return closes it; the
    // failure branch above has to close it by hand.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    if (file_size <= kHeaderSize + 3) {
        error = fmt::format("File too small: {} bytes (minimum 2052 bytes)", file_size);
        return std::nullopt;
    }

    uint8_t raw[kHeaderSize];
    if (!read_exact(fd, 0, raw, kHeaderSize)) {
        error = "Failed to read file";
        return std::nullopt;
    }
    PS1ExeImage image;
    image.header = decode_header(raw);
    // Must come before validate_header, which would refuse a load address or entry point still in
    // physical form.
    fix_up_addresses(image.header);
    if (!validate_header(image.header, error)) return std::nullopt;

    const PS1ExeHeader& h = image.header;
    const uint32_t total = h.code_size + kHeaderSize;
    // The size must match exactly, trailing bytes included, and this is settled before the code
    // buffer is allocated. The sum fits in 32 bits because validate_header has capped code_size at
    // 2 MiB.
    if (file_size != total) {
        error = fmt::format("File size mismatch: header specifies {} bytes total (2048 + {}), got {}", total,
                            h.code_size, file_size);
        return std::nullopt;
    }
    image.code.resize(h.code_size);
    if (!read_exact(fd, kHeaderSize, image.code.data(), h.code_size)) {
        error = "Failed to read file";
        return std::nullopt;
    }

    const uint32_t code_end = h.load_address + h.code_size;
    // A BSS that starts at or after the end of the code cannot overlap it and needs no further
    // check.
    if (h.bss_size != 0 && h.bss_address < code_end) {
        const uint32_t bss_end = h.bss_address + h.bss_size;
        if (h.bss_address < h.load_address) {
            error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) begins before code [0x{:08X}, 0x{:08X})",
                                h.bss_address, bss_end, h.load_address, code_end);
            return std::nullopt;
        }
        // The check above keeps this subtraction from wrapping. With code at 0x80010000 and BSS at
        // 0x80010800 the scan starts at index 0x800; zero bytes there are accepted as padding.
        for (size_t i = h.bss_address - h.load_address; i < image.code.size(); ++i) {
            if (image.code[i] != 0) {
                error = fmt::format("BSS section [0x{:08X}, 0x{:08X}) overlaps non-zero code/data "
                                    "[0x{:08X}, 0x{:08X})",
                                    h.bss_address, bss_end, h.load_address, code_end);
                return std::nullopt;
            }
        }
    }
    return image;
}

} // namespace Corvalith
