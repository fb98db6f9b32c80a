// The blank memory card that the save panel's "New" writes: its bytes, what
// the machine's card port and the launcher's card summary make of it, and
// that it replaces a file whole or not at all.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "launcher/model/launcher_tools.h"
#include "runtime/devices/sio.h"

namespace {

namespace fs = std::filesystem;

// Formats a blank card file in a new temporary folder and judges it three ways: by its raw bytes,
// by loading it into slot 0 and reading a sector back, and by the summary made from its path. The
// fixture owns the folder and removes it after each test. Loaded card images live in process-wide
// state, so teardown also resets the serial port and zeroes them, or one test's card would reach
// the next.
std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class BlankCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's inside this string, so it must be writable, and it holds the
        // real folder name only after the call.
        std::string pattern = (fs::temp_directory_path() / "corvalith-blank-card-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        sio_reset();
        std::memset(cards, 0, sizeof cards); // nothing left for the exit's card writes
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

TEST_F(BlankCard, a_new_card_is_formatted_empty_and_the_card_port_reads_it)
{
    const fs::path path = root_ / "cards" / "new.mcd";
    fs::create_directories(path.parent_path());
    ASSERT_EQ(orbelui_memcard_format_file(path.c_str()), 0);
    const std::string card = read_all(path);
    ASSERT_EQ(card.size(), 131072u);
    EXPECT_EQ(card.substr(0, 2), "MC");
    EXPECT_EQ(static_cast<uint8_t>(card[127]), 0x0E);
    EXPECT_EQ(static_cast<uint8_t>(card[255]), 0xA0);
    for (size_t i = 2048; i <= 2051; ++i) EXPECT_EQ(static_cast<uint8_t>(card[i]), 0xFF) << i;
    EXPECT_EQ(card[8064], 'M');
    // Block 0 is 64 frames of 128 bytes, and byte 127 of a frame is the XOR of the 127 before it,
    // so XORing all 128 gives 0. In frame 0, 'M' (0x4D) ^ 'C' (0x43) = 0x0E, the value checked at
    // byte 127 above.
    for (size_t frame = 0; frame < 64; ++frame) {
        uint8_t check = 0;
        for (size_t i = 0; i < 128; ++i) check ^= static_cast<uint8_t>(card[frame * 128 + i]);
        EXPECT_EQ(check, 0) << "frame " << frame << " carries its XOR";
    }
    EXPECT_EQ(card.find_first_not_of('\xFF', 8192), std::string::npos) << "blocks 1..15 are erased";

    ASSERT_EQ(memcard_load_file(0, path.c_str()), 0);
    uint8_t sector[128] = {};
    ASSERT_EQ(memcard_read_sector(0, 0, sector), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sector), 2), "MC");
    memcard_summary summary{};
    ASSERT_EQ(memcard_summary_path(path.c_str(), &summary), 0);
    EXPECT_EQ(summary.exists, 1);
    EXPECT_EQ(summary.formatted, 1);
    EXPECT_EQ(summary.used_blocks, 0);
    EXPECT_EQ(summary.total_blocks, 15u);

    EXPECT_EQ(orbelui_memcard_format_file(""), -1);
    EXPECT_EQ(orbelui_memcard_format_file(nullptr), -1);
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1)
        << "an empty path writes nothing";
}

TEST_F(BlankCard, a_new_card_replaces_a_file_whole_and_a_failed_write_keeps_it)
{
    const fs::path path = root_ / "old.mcd";
    std::ofstream(path, std::ios::binary) << "old card";
    const fs::path link = root_ / "old-link.mcd";
    // The second name keeps the old file's contents reachable. Writing into the old file in place
    // would change what the link reads, while a rename leaves it alone.
    fs::create_hard_link(path, link);
    ASSERT_EQ(orbelui_memcard_format_file(path.c_str()), 0);
    EXPECT_EQ(read_all(path).size(), 131072u);
    EXPECT_EQ(read_all(link), "old card") << "a new file was renamed into place, the old one never rewritten";

    EXPECT_EQ(orbelui_memcard_format_file((root_ / "missing" / "new.mcd").c_str()), -1);
    fs::create_directories(root_ / "folder.mcd");
    // A folder already holds the target name, so the final step has to fail and leave it there.
    EXPECT_EQ(orbelui_memcard_format_file((root_ / "folder.mcd").c_str()), -1);
    EXPECT_TRUE(fs::is_directory(root_ / "folder.mcd"));
}

} // namespace
