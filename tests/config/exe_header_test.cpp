// PS-X EXE header parser: hand-made headers for every check and message, the
// address fix-up, and a real executable linked from a small guest program.
#include <cstring>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/exe_header.h"
#include "tests/config/config_test_support.h"

namespace {

using Corvalith::PS1ExeParser;
using config_test::TempDir;
namespace fs = std::filesystem;

// A header with its words at their file offsets, followed by code.
struct ExeBytes {
    // Header and code together: the code starts at byte 2048, and offsets given to word() count
    // from the start of the file.
    std::string bytes;

    // With the default addresses the entry point equals the load address, so a non-zero size gives
    // a file that parses without a warning. The code is all zeros, which matters to the BSS cases.
    explicit ExeBytes(uint32_t code_size, uint32_t load = 0x80010000, uint32_t entry = 0x80010000)
        : bytes(2048 + code_size, '\0')
    {
        std::memcpy(bytes.data(), "PS-X EXE", 8);
        word(0x10, entry);
        word(0x18, load);
        // Agrees with the real length of the buffer. Overwriting it later with word(0x1C, ...) is
        // how a case makes header and file disagree.
        word(0x1C, code_size);
    }
    // Returns the object so that a case can change several words in one expression.
    ExeBytes& word(size_t offset, uint32_t v)
    {
        // The low byte goes first whatever the host's byte order: 0x80010010 is stored as 10 00 01
        // 80.
        for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(v >> (8 * i));
        return *this;
    }
    // The index counts from the start of the code and must be below the code size. With the
    // default load address, index 8 is guest address 0x80010008.
    ExeBytes& code_byte(size_t index, char v)
    {
        bytes[2048 + index] = v;
        return *this;
    }
};

struct ParseResult {
    bool engaged;
    std::string error;
    std::optional<Corvalith::PS1ExeImage> image;
};

// Goes through a real file because the parser takes a path; the folder is gone again when this
// returns.
ParseResult parse_bytes(const std::string& bytes)
{
    TempDir dir;
    config_test::write_file(dir / "GAME.EXE", bytes);
    // A marker text: if it comes back unchanged, the parser accepted the file without writing a
    // warning.
    std::string error = "untouched";
    auto image = PS1ExeParser::parse_file(dir / "GAME.EXE", error);
    // Braced initialisers are evaluated from left to right, so has_value() is read before the
    // image is moved out.
    return {image.has_value(), error, std::move(image)};
}

// The cases start from a valid file and alter what one check looks at, so the message shows which
// check answered.
TEST(ConfigExeHeaderParser, every_check_reports_its_own_message)
{
    struct Case {
        const char* what;
        // A std::string keeps its length, which a plain C string would lose at the first zero byte
        // of the header.
        std::string bytes;
        bool engaged;
        // Not empty for accepted files either: it is the marker text, or a warning given along
        // with an image.
        std::string error;
    };
    std::string bad_magic = ExeBytes(16).bytes;
    // Index 7 is the last letter of the magic, so a comparison that stopped early would miss this
    // change.
    bad_magic[7] = 'F';
    std::string short_magic = ExeBytes(16).bytes;
    // The zero replaces the hyphen, and the message therefore shows just the two letters before
    // it.
    short_magic[2] = '\0';
    // The numbers in the messages follow from the header. The smallest file is 2048 + 4 = 2052
    // bytes, 0x200001 is 2097153, and a load at 0x80000004 with 0x200000 bytes of code ends at
    // 0x80200004, four bytes past RAM.
    const Case cases[] = {
        {"smallest valid file", ExeBytes(4).bytes, true, "untouched"},
        {"one byte short", ExeBytes(4).bytes.substr(0, 2051), false, "File too small: 2051 bytes (minimum 2052 bytes)"},
        {"wrong magic", bad_magic, false, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS-X EXF'"},
        {"magic cut by a zero byte", short_magic, false, "Invalid magic identifier. Expected 'PS-X EXE', got 'PS'"},
        {"load address zero", ExeBytes(16, 0).bytes, false,
         "Invalid load address 0x00000000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
        {"load address in KSEG1", ExeBytes(16, 0xA0010000).bytes, false,
         "Invalid load address 0xA0010000. Must be in KSEG0 (0x80000000-0x9FFFFFFF)"},
        {"zero code size", ExeBytes(16).word(0x1C, 0).bytes, false, "Invalid file size: 0 bytes"},
        {"code larger than RAM", ExeBytes(16).word(0x1C, 0x200001).bytes, false,
         "Suspicious file size: 2097153 bytes (> 2MB). PS1 only has 2MB RAM"},
        {"all of RAM", ExeBytes(0x200000, 0x80000000, 0x80000000).bytes, true, "untouched"},
        {"all of RAM one word late", ExeBytes(0x200000, 0x80000004, 0x80000004).bytes, false,
         "Load region overflows RAM: 0x80000004-0x80200004 (beyond 0x80200000)"},
        {"entry point zero", ExeBytes(16, 0x80010000, 0).bytes, false, "Invalid entry point 0x00000000. Must be in KSEG0"},
        {"entry point outside the code", ExeBytes(16, 0x80010000, 0x80010010).bytes, true,
         "Warning: Entry point 0x80010010 is outside loaded range [0x80010000, 0x80010010). "
         "This may indicate overlay-based loading."},
        {"trailing byte", ExeBytes(16).bytes + '\0', false,
         "File size mismatch: header specifies 2064 bytes total (2048 + 16), got 2065"},
        {"BSS before the code", ExeBytes(16).word(0x28, 0x8000FFF0).word(0x2C, 0x20).bytes, false,
         "BSS section [0x8000FFF0, 0x80010010) begins before code [0x80010000, 0x80010010)"},
        {"BSS over zero code", ExeBytes(16).code_byte(7, 1).word(0x28, 0x80010008).word(0x2C, 0x100).bytes, true,
         "untouched"},
        {"BSS over non-zero code", ExeBytes(16).code_byte(8, 1).word(0x28, 0x80010008).word(0x2C, 0x100).bytes, false,
         "BSS section [0x80010008, 0x80010108) overlaps non-zero code/data [0x80010000, 0x80010010)"},
        {"BSS after the code is not examined", ExeBytes(16).code_byte(15, 1).word(0x28, 0x80010010).word(0x2C, 4).bytes,
         true, "untouched"},
        {"empty BSS is not examined", ExeBytes(16).code_byte(0, 1).word(0x28, 0x80000000).bytes, true, "untouched"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const ParseResult r = parse_bytes(tc.bytes);
        EXPECT_EQ(r.engaged, tc.engaged);
        // Compared for accepted files too, which catches a warning that should not be there.
        EXPECT_EQ(r.error, tc.error);
    }
}

TEST(ConfigExeHeaderParser, physical_addresses_in_the_seven_address_words_become_kseg0)
{
    // Load address and entry point are given without the KSEG0 bits; the parse succeeds only if
    // they are fixed up before the range checks.
    ExeBytes exe(16, 0x00010000, 0x00010000);
    // The values lie on both sides of the limit: 0x1FFFFF is the last byte of a 2 MB RAM, 0x200000
    // the first address after it. The BSS starts right behind the 16 bytes of code, so it overlaps
    // nothing.
    exe.word(0x14, 0x1FFFFF).word(0x28, 0x10010).word(0x2C, 0x10).word(0x30, 0x200000).word(0x34, 0x800).word(0x38, 0);
    const ParseResult r = parse_bytes(exe.bytes);
    // Must stop the test on failure, because the next line reads through the optional image.
    ASSERT_TRUE(r.engaged) << r.error;
    const Corvalith::PS1ExeHeader& h = r.image->header;
    EXPECT_EQ(h.initial_pc, 0x80010000u);
    EXPECT_EQ(h.initial_gp, 0x801FFFFFu);
    EXPECT_EQ(h.load_address, 0x80010000u);
    EXPECT_EQ(h.code_size, 16u) << "sizes are not addresses";
    EXPECT_EQ(h.bss_address, 0x80010010u);
    EXPECT_EQ(h.bss_size, 0x10u);
    EXPECT_EQ(h.stack_address, 0x200000u) << "0x200000 is past RAM and stays";
    EXPECT_EQ(h.stack_size, 0x80000800u) << "the stack size is fixed up like an address";
    EXPECT_EQ(h.saved_sp, 0u) << "zero stays zero";
}

TEST(ConfigExeHeaderParser, unreadable_paths_fail_to_open)
{
    TempDir dir;
    fs::create_directories(dir / "folder.exe");
    for (const fs::path& path : {dir / "missing.exe", dir / "folder.exe"}) {
        // Declared inside the loop so that the second path cannot pass on the message left by the
        // first.
        std::string error;
        EXPECT_FALSE(PS1ExeParser::parse_file(path, error).has_value());
        EXPECT_EQ(error, "Failed to open file: " + path.string());
    }
}

TEST(ConfigExeHeaderParser, a_large_file_with_a_valid_header_is_refused_by_its_size)
{
    // A disc image named as the executable: only the header is read.
    TempDir dir;
    const fs::path path = dir / "image.bin";
    config_test::write_file(path, ExeBytes(16).bytes);
    // Grows the file with zero bytes up to 700 * 1048576 = 734003200 without the test having to
    // build that text in memory.
    fs::resize_file(path, 700ull << 20);
    std::string error;
    EXPECT_FALSE(PS1ExeParser::parse_file(path, error).has_value());
    EXPECT_EQ(error, "File size mismatch: header specifies 2064 bytes total (2048 + 16), got 734003200");
}

#ifdef CONFIG_GUEST_EXE
// Compiled only when the build defines CONFIG_GUEST_EXE, the path of the linked program. It checks
// the parser against a header the other tests did not make by hand.
TEST(ConfigExeHeaderParser, reads_an_executable_linked_from_a_guest_program)
{
    std::string error = "untouched";
    const auto image = PS1ExeParser::parse_file(CONFIG_GUEST_EXE, error);
    ASSERT_TRUE(image.has_value()) << error;
    // The entry point lies inside the loaded range, so no warning may be written.
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(std::memcmp(image->header.magic, "PS-X EXE", 8), 0);
    EXPECT_EQ(image->header.load_address, 0x80010000u);
    EXPECT_EQ(image->header.initial_pc, 0x80010010u);
    EXPECT_EQ(image->header.saved_sp, 0x801FFF00u);
    const std::string file = config_test::read_file(CONFIG_GUEST_EXE);
    // Equal sizes are required before the memcmp below, which would otherwise read past the
    // shorter buffer.
    ASSERT_EQ(image->code.size(), file.size() - 2048);
    EXPECT_EQ(image->header.code_size, image->code.size());
    EXPECT_EQ(std::memcmp(image->code.data(), file.data() + 2048, image->code.size()), 0);
    // The word at the entry point is the program's first instruction: lui $sp, 0x801F.
    uint32_t first = 0;
    // The entry point is 0x80010010 - 0x80010000 = 0x10 bytes into the code. The word is copied
    // with memcpy since the buffer holds bytes, not words.
    std::memcpy(&first, image->code.data() + (image->header.initial_pc - image->header.load_address), 4);
    EXPECT_EQ(first, 0x3C1D801Fu);
}
#endif

} // namespace
