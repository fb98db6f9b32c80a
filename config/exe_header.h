// PS-X EXE header parser: reads a PlayStation executable, checks its 2,048-byte
// header and its placement in the 2 MiB of guest RAM, and returns the header
// (with physical addresses turned into KSEG0 form) and the code after it.
// It neither loads the code into guest memory nor interprets the rest of the
// header; bad input is reported as text, never thrown or printed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Corvalith {

// The header exactly as the file holds it (little-endian words), after the
// address fix-up of parse_file.
struct PS1ExeHeader {
    char magic[8];              // 0x000 "PS-X EXE", no terminator
    uint8_t unused_008[8];      // 0x008
    uint32_t initial_pc;        // 0x010
    uint32_t initial_gp;        // 0x014
    uint32_t load_address;      // 0x018
    uint32_t code_size;         // 0x01C bytes of code after the header
    uint8_t unused_020[8];      // 0x020
    uint32_t bss_address;       // 0x028
    uint32_t bss_size;          // 0x02C 0 = none
    uint32_t stack_address;     // 0x030
    uint32_t stack_size;        // 0x034
    uint32_t saved_sp;          // 0x038
    uint8_t unused_03c[1988];   // 0x03C to the end of the header
};
static_assert(sizeof(PS1ExeHeader) == 2048, "the PS-X EXE header is 2,048 bytes");

struct PS1ExeImage {
    PS1ExeHeader header;
    std::vector<uint8_t> code; // exactly header.code_size bytes
};

class PS1ExeParser {
public:
    // Empty on every error, with the reason in error. On success error is left
    // untouched, or holds the entry-point warning when the entry lies outside
    // the loaded range.
    static std::optional<PS1ExeImage> parse_file(const std::filesystem::path& path, std::string& error);

    // Checks a fixed-up header; on true error is untouched or holds the warning.
    static bool validate_header(const PS1ExeHeader& header, std::string& error);
};

} // namespace Corvalith
