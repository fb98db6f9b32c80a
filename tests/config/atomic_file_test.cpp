// Atomic file replacement: new content appears whole, permissions survive, and
// a write that fails part-way (file-size limit), a target that is a folder or a
// missing folder all leave the old state and no temporary file behind.
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "tests/config/config_test_support.h"

namespace {

using CorvalithV4::write_file_atomic;
using config_test::read_file;
using config_test::TempDir;
using config_test::write_file;
namespace fs = std::filesystem;

std::vector<std::string> folder_entries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Lowers the process's file-size limit so writes past `bytes` fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST(ConfigAtomicFile, replaces_the_content_and_keeps_the_permission_bits)
{
    TempDir dir;
    const fs::path path = dir / "settings.toml";
    write_file(path, "old content that is longer than the new one\n");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::string error;
    ASSERT_TRUE(write_file_atomic(path, "new\n", &error)) << error;
    EXPECT_EQ(read_file(path), "new\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"settings.toml"});
}

TEST(ConfigAtomicFile, a_new_file_gets_the_usual_permissions)
{
    TempDir dir;
    const mode_t mask = umask(022);
    ASSERT_TRUE(write_file_atomic(dir / "card1.mcd", std::string(128, 'x')));
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat((dir / "card1.mcd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(read_file(dir / "card1.mcd"), std::string(128, 'x'));
}

TEST(ConfigAtomicFile, a_file_with_the_longest_name_the_folder_allows_can_be_replaced)
{
    // The temporary name once added about fifteen characters to the target's,
    // so names near the limit could not be saved at all.
    for (size_t length : {200u, 245u, 255u}) {
        TempDir dir;
        const std::string name = std::string(length - 5, 'n') + ".toml";
        write_file(dir / name, "old");
        std::string error;
        ASSERT_TRUE(write_file_atomic(dir / name, "new", &error)) << length << ": " << error;
        EXPECT_EQ(read_file(dir / name), "new");
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{name}) << "no temporary file is left";
    }
}

TEST(ConfigAtomicFile, a_symbolic_link_keeps_pointing_at_the_replaced_file)
{
    TempDir dir;
    write_file(dir / "dotfiles/settings.toml", "old");
    fs::create_symlink(dir / "dotfiles/settings.toml", dir / "settings.toml");
    ASSERT_TRUE(write_file_atomic(dir / "settings.toml", "new"));
    EXPECT_TRUE(fs::is_symlink(dir / "settings.toml"));
    EXPECT_EQ(read_file(dir / "dotfiles/settings.toml"), "new");
    EXPECT_EQ(folder_entries(dir / "dotfiles"), std::vector<std::string>{"settings.toml"});
}

TEST(ConfigAtomicFile, a_write_that_fails_part_way_keeps_the_old_file)
{
    TempDir dir;
    const fs::path path = dir / "slot1.pst";
    write_file(path, "the old savestate");
    bool ok = true;
    std::string error;
    {
        FileSizeLimit limit(64);
        ok = write_file_atomic(path, std::string(4096, 'n'), &error);
    }
    EXPECT_FALSE(ok);
    EXPECT_THAT(error, testing::HasSubstr(path.string()));
    EXPECT_EQ(read_file(path), "the old savestate");
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"slot1.pst"}) << "no temporary file is left";
}

TEST(ConfigAtomicFile, a_target_that_cannot_be_replaced_is_left_alone)
{
    TempDir dir;
    write_file(dir / "busy/inside", "keep");
    std::string error;
    EXPECT_FALSE(write_file_atomic(dir / "busy", "data", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(read_file(dir / "busy/inside"), "keep");
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"busy"});

    EXPECT_FALSE(write_file_atomic(dir / "no/such/folder/file", "data", &error));
    EXPECT_THAT(error, testing::HasSubstr("no/such/folder/file"));
}

} // namespace
