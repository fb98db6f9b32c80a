// Atomic file replacement: new content appears whole, permissions survive, and
// a write that fails part-way (file-size limit), a target that is a folder or a
// missing folder all leave the old state and no temporary file behind. The
// temporary of a writer killed mid-write goes with the next write into its
// folder; that of a writer still alive, and every file of another naming, stay.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "tests/config/config_test_support.h"
#include "tests/support/file_size_limit.h"

namespace {

using CorvalithV4::write_file_atomic;
using config_test::caught_mid_write;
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

TEST(ConfigAtomicFile, a_file_whose_path_is_near_the_longest_a_path_may_be_can_be_replaced)
{
    // The temporary file's whole path is longer than the target's: a target
    // within a few bytes of PATH_MAX (4,095 bytes) could be read, but never saved.
    for (size_t length : {4000u, 4080u, 4095u}) {
        TempDir dir;
        fs::path folder = dir.path();
        const std::string name = "settings.toml";
        while (folder.string().size() + 1 + 200 + 1 + name.size() < length) folder /= std::string(200, 'd');
        folder /= std::string(length - folder.string().size() - 2 - name.size(), 'e');
        fs::create_directories(folder);
        const fs::path path = folder / name;
        ASSERT_EQ(path.string().size(), length);
        write_file(path, "old");
        std::string error;
        ASSERT_TRUE(write_file_atomic(path, "new", &error)) << length << ": " << error;
        EXPECT_EQ(read_file(path), "new") << length;
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{name}) << "no temporary file is left";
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

// The temporary files in a folder that a writer of this pid left: the
// names that start with "." and hold ".tmp-<pid>-".
std::vector<std::string> temporaries_of(const fs::path& folder, pid_t pid)
{
    std::vector<std::string> names;
    const std::string mark = ".tmp-" + std::to_string(pid) + "-";
    for (const std::string& name : folder_entries(folder)) {
        if (name[0] == '.' && name.find(mark) != std::string::npos) names.push_back(name);
    }
    return names;
}

TEST(ConfigAtomicFile, the_next_write_into_a_folder_removes_what_a_killed_writer_left)
{
    TempDir dir;
    write_file(dir / "slot1.pst", "the old savestate");
    const pid_t dead = caught_mid_write(SIGKILL, [&] { write_file_atomic(dir / "slot1.pst", std::string(4096, 'n')); });
    ASSERT_GT(dead, 0);
    ASSERT_EQ(temporaries_of(dir.path(), dead).size(), 1u) << "the kill left a temporary";
    const std::string left = temporaries_of(dir.path(), dead).front();

    // Names that are not of the writer's making, and a temporary of this
    // process, which is alive: all stay.
    const std::string d = std::to_string(dead), self = std::to_string(getpid());
    const std::vector<std::string> others = {
        "notes.tmp-" + d + "-1",     ".x.tmp-" + d + "-",   ".x.tmp-" + d + "-1a", ".tmp-" + d + "-1",
        ".x.tmp-" + d + "x-1",       ".x.tmp-0-1",          ".x.tmp--1-1",         ".x.tmp-99999999999999999999-1",
        ".card1.mcd.tmp-" + self + "-7",
    };
    for (const std::string& name : others) write_file(dir / name, "not ours to remove");
    fs::create_directory(dir / (".folder.tmp-" + d + "-2"));
    fs::create_symlink(dir / "slot1.pst", dir / (".link.tmp-" + d + "-3"));

    std::vector<std::string> want = folder_entries(dir.path());
    std::erase(want, left);
    want.push_back("settings.toml");
    std::sort(want.begin(), want.end());
    ASSERT_TRUE(write_file_atomic(dir / "settings.toml", "new"));
    EXPECT_EQ(folder_entries(dir.path()), want) << "only the killed writer's temporary file is gone";
    for (const std::string& name : others) EXPECT_EQ(read_file(dir / name), "not ours to remove") << name;
    EXPECT_EQ(read_file(dir / "slot1.pst"), "the old savestate");
    EXPECT_EQ(read_file(dir / "settings.toml"), "new");
}

// A writer that is still there (stopped half-way here) keeps its temporary
// until it is gone; so does one whose process cannot be seen from here (in
// another pid namespace, say) while it holds its lock on the file.
TEST(ConfigAtomicFile, a_live_writers_temporary_stays_until_the_writer_is_gone)
{
    TempDir dir;
    const pid_t stopped = caught_mid_write(SIGSTOP, [&] { write_file_atomic(dir / "card1.mcd", std::string(4096, 'c')); });
    ASSERT_GT(stopped, 0);
    const std::vector<std::string> left = temporaries_of(dir.path(), stopped);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(write_file_atomic(dir / "card2.mcd", "second card"));
    EXPECT_EQ(temporaries_of(dir.path(), stopped), left) << "the writer is alive";

    kill(stopped, SIGKILL);
    ASSERT_EQ(waitpid(stopped, nullptr, 0), stopped);
    const std::string locked = ".card3.mcd.tmp-" + std::to_string(stopped) + "-9"; // its pid is gone now
    write_file(dir / locked, "a writer elsewhere");
    const int fd = open((dir / locked).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ASSERT_TRUE(write_file_atomic(dir / "card2.mcd", "second card again"));
    EXPECT_EQ(temporaries_of(dir.path(), stopped), std::vector<std::string>{locked});

    close(fd);
    ASSERT_TRUE(write_file_atomic(dir / "card2.mcd", "and again"));
    EXPECT_EQ(temporaries_of(dir.path(), stopped), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "card1.mcd")) << "the killed writer's file never appeared";
}

} // namespace
