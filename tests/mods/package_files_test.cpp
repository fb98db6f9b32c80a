// The files a package brings: names that may stand for a file inside a
// package folder, whole-file reads with their limit and messages, and the
// check that a path with its symbolic links followed stays inside a folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/mods/mods_test_support.h"

namespace {

using namespace CorvalithV4;
using namespace mods_test;

TEST(ModsPackageFiles, names_inside_a_package_folder)
{
    struct Case {
        std::string name;
        bool safe;
    };
    const Case cases[] = {
        {"a", true},
        {"payloads/title.bin", true},
        {"a/./b", true},
        {"a//b", true},
        {"./a", true},
        {"a/../b", true},
        {"a\\b", true}, // a backslash inside is an ordinary byte here
        {"1:x", true},   // only a letter makes a drive
        {std::string(512, 'a'), true},
        {"", false},
        {std::string(513, 'a'), false},
        {"/a", false},
        {"\\a", false},
        {"C:x", false},
        {"c:", false},
        {"..", false},
        {"../x", false},
        {"a/../../x", false},
        {"a/..", false},
        {".", false},
        {"./", false},
        {"a/", false},
        {"a/b/", false},
        // The system would open "a/../..": the part after the NUL byte hides the climb.
        {std::string("a/../..\0x", 9), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safe_archive_name(c.name), c.safe);
    }
}

TEST(ModsPackageFiles, a_whole_file_is_read_byte_for_byte_or_refused_with_its_reason)
{
    TempDir dir;
    const std::string bytes("a\r\nb\0c\xff\n", 8);
    write_file(dir / "data.bin", bytes);
    write_file(dir / "empty.bin", "");
    std::vector<uint8_t> out{9, 9};
    std::string error;
    ASSERT_TRUE(read_file(dir / "data.bin", out, &error)) << error;
    EXPECT_EQ(std::string(out.begin(), out.end()), bytes);
    ASSERT_TRUE(read_file(dir / "empty.bin", out, &error));
    EXPECT_TRUE(out.empty());

    EXPECT_FALSE(read_file(dir / "none.bin", out, &error));
    EXPECT_EQ(error, "cannot open " + (dir / "none.bin").string());
    EXPECT_FALSE(read_file(dir.path(), out, &error));
    EXPECT_EQ(error, "cannot read " + dir.path().string());
    EXPECT_FALSE(read_file(dir / "none.bin", out, nullptr));
    // A FIFO would block the reader and a device need not end: neither is opened.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    for (const fs::path& special : {dir / "fifo", dir / "zero"}) {
        EXPECT_FALSE(read_file(special, out, &error));
        EXPECT_EQ(error, "cannot read " + special.string());
    }

    // A sparse file one byte over the limit: refused before anything is read.
    const fs::path large = dir / "large.bin";
    write_file(large, "");
    ASSERT_EQ(truncate(large.c_str(), 0x10000001), 0);
    out = {1};
    EXPECT_FALSE(read_file(large, out, &error));
    EXPECT_EQ(error, "archive is too large");
    EXPECT_EQ(out, std::vector<uint8_t>{1});
}

TEST(ModsPackageFiles, a_path_stays_inside_a_folder_only_with_its_links_followed)
{
    TempDir dir;
    write_file(dir / "pkg/in.bin", "in");
    write_file(dir / "elsewhere/out.bin", "out");
    fs::create_symlink("in.bin", dir / "pkg/alias.bin");
    fs::create_symlink("../elsewhere/out.bin", dir / "pkg/escape.bin");
    fs::create_symlink(dir / "elsewhere", dir / "pkg/linked");
    fs::create_symlink(dir / "pkg", dir / "pkg-link");
    fs::create_symlink(".", dir / "pkg/self");

    struct Case {
        fs::path folder;
        fs::path path;
        bool inside;
    };
    const Case cases[] = {
        {dir / "pkg", dir / "pkg/in.bin", true},
        {dir / "pkg", dir / "pkg/alias.bin", true},
        {dir / "pkg", dir / "pkg/not-yet.bin", true}, // judged by the folder that exists
        {dir / "pkg-link", dir / "pkg-link/in.bin", true},
        {dir / "pkg-link", dir / "pkg/in.bin", true},
        {dir / "pkg", dir / "pkg/escape.bin", false},
        {dir / "pkg", dir / "pkg/linked/out.bin", false},
        {dir / "pkg", dir / "pkg/linked/../elsewhere/out.bin", false}, // ".." climbs from the link's target
        {dir / "pkg", dir / "pkg/self", false},                 // the folder itself
        {dir / "pkg", dir / "elsewhere/out.bin", false},
        {dir / "pkg", dir / "pkg-other/in.bin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        std::error_code ec;
        EXPECT_EQ(path_inside_folder(c.folder, c.path, ec), c.inside);
        EXPECT_FALSE(ec) << ec.message();
    }
    std::error_code ec;
    EXPECT_FALSE(path_inside_folder(dir / "no-such-folder", dir / "no-such-folder/x", ec));
    EXPECT_TRUE(ec);
}

} // namespace
