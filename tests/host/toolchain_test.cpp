// Toolchain search, activation, versions and the health probe. Packs are
// folders of stub scripts, or of links to Debian's cmake, clang, ld.lld and
// python3 where a real compile and link is probed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "host/codegen_host.h"
#include "host/host_process.h"
#include "host/toolchain.h"
#include "tests/host/codegen_fixtures.h"
#include "tests/host/host_sandbox.h"

namespace {

using host_test::HostSandbox;
using host_test::make_debian_pack;
using host_test::make_stub_pack;
using host_test::read_file;
using host_test::write_file;
namespace fs = std::filesystem;

TEST(HostToolchainVersion, dotted_versions_compare_by_number)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.0.14", "1.0.14", 0},   {"v1.0.14", "1.0.14", 0},  {"1.0.13", "1.0.14", -1}, {"1.0.15", "1.0.14", 1},
        {"1.0.14", "1.1", -1},     {"1.0", "1.0.0", -1},      {"1.0.0", "1.0", 1},      {"1.0.14-rc1", "1.0.14", 0},
        {"V1.0.15", "1.0.14", 1},  {"1.10", "1.9", 1},        {"false", "1.0.14", -1},  {"", "", 0},
        {nullptr, "0", -1},        {"v", "1", -1},            {"99999999999999999999999", "1", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(version_cmp(c.a, c.b), c.expected) << (c.a ? c.a : "(null)") << " vs " << c.b;
}

class HostToolchain : public HostSandbox {
protected:
    // A failed search comes back as an empty string, so tests can compare "no pack found" like any
    // other result.
    std::string resolved_bin()
    {
        char out[1400];
        return resolve_toolchain_bin(out, sizeof(out)) ? std::string(out) : std::string();
    }

    // Reads the environment as the host sees it, not through getenv, so a test can tell the two
    // apart. A missing variable becomes "(unset)", which keeps it distinct from one set to an
    // empty value.
    std::string host_env(const char* name)
    {
        std::string value;
        return host_env_get(name, &value) ? value : std::string("(unset)");
    }
};

TEST_F(HostToolchain, version_file_yields_the_first_version_member)
{
    fs::path pack = make_dir("pack");
    char out[64];
    // The folder has no version file yet. Since out starts uninitialised, the empty string checked
    // next shows that a failed read still terminates the buffer.
    EXPECT_EQ(read_pack_version(pack.c_str(), out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");

    // The space before the colon is accepted, the first of two version members wins, and the
    // leading v is kept in the result.
    write_file(pack / "vantrel-toolchain.json", "{\"name\":\"cmake-clang\",\"version\" : \"v1.0.15\",\"version\":\"9\"}");
    ASSERT_EQ(read_pack_version(pack.c_str(), out, sizeof(out)), 1);
    EXPECT_STREQ(out, "v1.0.15");

    // Four bytes hold three characters and the terminator, so v1.0.15 is cut to "v1." and the call
    // still reports success.
    char small[4];
    ASSERT_EQ(read_pack_version(pack.c_str(), small, sizeof(small)), 1);
    EXPECT_STREQ(small, "v1.");

    // An empty version counts the same as having none.
    write_file(pack / "vantrel-toolchain.json", "{\"version\":\"\"}");
    EXPECT_EQ(read_pack_version(pack.c_str(), out, sizeof(out)), 0);

    // Only the first 4,095 bytes are examined.
    write_file(pack / "vantrel-toolchain.json", "{\"pad\":\"" + std::string(4100, 'x') + "\",\"version\":\"1.0.14\"}");
    // The opening text takes 8 bytes and the padding 4,100, so the version key starts at offset
    // 4,110, beyond the part that is read.
    EXPECT_EQ(read_pack_version(pack.c_str(), out, sizeof(out)), 0);
}

// Every source holds a usable pack from the start. Each step then disables the source that just
// won, so the next result shows which one ranks below it.
TEST_F(HostToolchain, search_prefers_generator_bin_then_variables_then_stamp_then_project_then_cache)
{
    fs::path cli = make_stub_pack(root_ / "cli");
    fs::path named = make_stub_pack(root_ / "named/pack-a");
    make_stub_pack(root_ / "named/.hidden-pack");
    fs::path stamped = make_stub_pack(root_ / "stamped");
    fs::path project = make_dir("project");
    fs::path project_pack = make_stub_pack(project / "toolchain");
    fs::path cached = make_stub_pack(root_ / "xdg/vantrel/toolchains/cmake-clang-v1/latest");

    std::strcpy(g_cli_toolchain_bin, (cli / "bin").c_str());
    // The variable names the parent of the packs, so the search has to look one level down to
    // reach pack-a.
    setenv("CORVALITH_TOOLCHAIN_DIR", (root_ / "named").c_str(), 1);
    std::strcpy(g_project_root, project.c_str());
    // The carriage return, space and newline after the path must all be trimmed for the stamp to
    // match the stamped folder.
    write_file(project / "toolchain/.corvalith-bin", (stamped / "bin").string() + "\r \n");

    EXPECT_EQ(resolved_bin(), (cli / "bin").string());
    // These globals are plain character buffers, and an empty first byte means "not set".
    g_cli_toolchain_bin[0] = '\0';
    EXPECT_EQ(resolved_bin(), (named / "bin").string()); // the dot-named pack is never taken
    unsetenv("CORVALITH_TOOLCHAIN_DIR");
    EXPECT_EQ(resolved_bin(), (stamped / "bin").string());

    // A trailing tab is not trimmed: the stamp then names no folder.
    write_file(project / "toolchain/.corvalith-bin", (stamped / "bin").string() + "\t\n");
    EXPECT_EQ(resolved_bin(), (project_pack / "bin").string());
    // A stamp naming a folder without cmake is skipped the same way.
    write_file(project / "toolchain/.corvalith-bin", root_.string() + "\n");
    EXPECT_EQ(resolved_bin(), (project_pack / "bin").string());

    // The stamp and the project's own pack both lie under the project root, so clearing it
    // switches off both and leaves the cache.
    g_project_root[0] = '\0';
    EXPECT_EQ(resolved_bin(), (cached / "bin").string());
    fs::remove_all(cached);
    EXPECT_EQ(resolved_bin(), "");
}

TEST_F(HostToolchain, cache_bases_come_in_order_without_duplicates)
{
    std::string home = (root_ / "home").string();
    // This value equals the default vantrel folder under the home directory. The path must
    // therefore appear once, in the variable's first place, giving five bases from six candidates.
    setenv("VANTREL_TOOLCHAIN_CACHE", (home + "/.local/share/vantrel/toolchains/cmake-clang-v1").c_str(), 1);
    // The cache variable is used as it stands, while a data home has toolchains/cmake-clang-v1
    // appended to it.
    setenv("VANTREL_DATA_HOME", "/data/vantrel", 1);
    char bases[6][1400];
    ASSERT_EQ(collect_toolchain_cache_bases(bases), 5);
    EXPECT_EQ(std::string(bases[0]), home + "/.local/share/vantrel/toolchains/cmake-clang-v1");
    EXPECT_EQ(std::string(bases[1]), "/data/vantrel/toolchains/cmake-clang-v1");
    EXPECT_EQ(std::string(bases[2]), (root_ / "xdg/vantrel/toolchains/cmake-clang-v1").string());
    EXPECT_EQ(std::string(bases[3]), (root_ / "xdg/corvalith/toolchains/cmake-clang-v1").string());
    EXPECT_EQ(std::string(bases[4]), home + "/.local/share/corvalith/toolchains/cmake-clang-v1");
}

TEST_F(HostToolchain, activation_reaches_children_but_leaves_the_process_environment_alone)
{
    fs::path pack = make_stub_pack(root_ / "packs/p1");
    // The python and lib folders are added because activation is expected to put python/bin on
    // PATH and point LD_LIBRARY_PATH at lib.
    write_file(pack / "python/bin/python3", "#!/bin/sh\n", true);
    fs::create_directories(pack / "lib");
    // Points at the parent folder. After activation the host's own value names the pack that was
    // found, while the process keeps this one.
    setenv("VANTREL_TOOLCHAIN_DIR", (root_ / "packs").c_str(), 1);
    // Already holds the pack root, though only inside a longer path.
    setenv("CMAKE_PREFIX_PATH", (pack.string() + "-old").c_str(), 1);
    // Copied before activation, as it serves as the baseline for both the host's PATH and the
    // unchanged process PATH.
    const std::string process_path = getenv("PATH");

    activate_toolchain_path();
    EXPECT_EQ(std::string(g_toolchain_bin), (pack / "bin").string());
    const std::string expected_front = (pack / "python/bin").string() + ":" + (pack / "bin").string();
    EXPECT_EQ(host_env("PATH"), expected_front + ":" + process_path);
    EXPECT_EQ(host_env("VANTREL_PYTHON"), (pack / "python/bin/python3").string());
    EXPECT_EQ(host_env("VANTREL_TOOLCHAIN_DIR"), pack.string());
    EXPECT_EQ(host_env("ZLIB_ROOT"), pack.string());
    EXPECT_EQ(host_env("CMAKE_PREFIX_PATH"), pack.string() + "-old");
    EXPECT_EQ(host_env("LD_LIBRARY_PATH"), (pack / "lib").string());

    // The running process never saw a change.
    EXPECT_EQ(std::string(getenv("PATH")), process_path);
    EXPECT_EQ(std::string(getenv("VANTREL_TOOLCHAIN_DIR")), (root_ / "packs").string());
    EXPECT_EQ(getenv("ZLIB_ROOT"), nullptr);

    // Activating again keeps the folders in front without adding them twice,
    // so the system folders stay on PATH however often it happens.
    for (int i = 0; i < 60; ++i) activate_toolchain_path();
    EXPECT_EQ(host_env("PATH"), expected_front + ":" + process_path);

    // A child started by the host sees the activated environment.
    fs::path seen = root_ / "seen.txt";
    // With -c, the first extra argument is sys.argv[1], the file to write. The script writes
    // "none" if ZLIB_ROOT is missing, so a lost variable shows up in the comparison below.
    ASSERT_EQ(host_run_tool({"/usr/bin/python3", "-c",
                             "import os,sys; open(sys.argv[1],'w').write(os.environ.get('ZLIB_ROOT','none'))",
                             seen.string()},
                            true),
              0);
    EXPECT_EQ(read_file(seen), pack.string());
}

TEST_F(HostToolchain, activation_without_a_pack_changes_nothing)
{
    activate_toolchain_path();
    EXPECT_STREQ(g_toolchain_bin, "");
    EXPECT_EQ(host_env("ZLIB_ROOT"), "(unset)");
    // With nothing activated, the host's lookup falls back to the process value.
    EXPECT_EQ(host_env("PATH"), std::string(getenv("PATH")));
}

TEST_F(HostToolchain, python_is_found_in_variable_then_pack_then_search_path_order)
{
    fs::path folder = make_dir("not-a-file");
    write_file(root_ / "py/python-x", "#!/bin/sh\n", true);
    // The path exists but is a folder, so it is passed over and PYTHON is tried next. It stays set
    // for the rest of the test and must be skipped each time.
    setenv("VANTREL_PYTHON", folder.c_str(), 1);
    setenv("PYTHON", (root_ / "py/python-x").c_str(), 1);
    ASSERT_EQ(find_python(), 1);
    EXPECT_EQ(std::string(g_python), (root_ / "py/python-x").string());

    unsetenv("PYTHON");
    fs::path pack = make_stub_pack(root_ / "pack");
    // Only the plain name python is added here, so the search must accept it as well as python3.
    write_file(pack / "python/bin/python", "#!/bin/sh\n", true);
    setenv("VANTREL_TOOLCHAIN_DIR", pack.c_str(), 1);
    ASSERT_EQ(find_python(), 1);
    EXPECT_EQ(std::string(g_python), (pack / "python/bin/python").string());

    unsetenv("VANTREL_TOOLCHAIN_DIR");
    fs::path path_dir = make_dir("pathdir");
    write_file(path_dir / "python3", "#!/bin/sh\n", true);
    setenv("PATH", path_dir.c_str(), 1);
    ASSERT_EQ(find_python(), 1);
    // A match on the search path is stored as the bare name, not as a full path.
    EXPECT_STREQ(g_python, "python3");

    setenv("PATH", (root_ / "empty").c_str(), 1);
    EXPECT_EQ(find_python(), 0);
}

TEST_F(HostToolchain, cmake_comes_from_the_variable_then_the_pack)
{
    fs::path pack = make_stub_pack(root_ / "pack");
    setenv("VANTREL_TOOLCHAIN_DIR", pack.c_str(), 1);
    ASSERT_EQ(find_cmake(), 1);
    EXPECT_EQ(std::string(g_cmake), (pack / "bin/cmake").string());
    write_file(root_ / "my-cmake", "#!/bin/sh\n", true);
    setenv("CMAKE", (root_ / "my-cmake").c_str(), 1);
    // The second call searches again and replaces the pack's cmake already held in g_cmake.
    ASSERT_EQ(find_cmake(), 1);
    EXPECT_EQ(std::string(g_cmake), (root_ / "my-cmake").string());
}

TEST_F(HostToolchain, health_probe_compiles_and_links_with_the_pack)
{
    fs::path good = make_debian_pack(root_ / "good");
    EXPECT_EQ(toolchain_bin_is_healthy((good / "bin").c_str()), 1);

    fs::path no_linker = make_debian_pack(root_ / "no-linker");
    // The compiler and cmake stay in place, so only a probe that really reaches the link step can
    // notice the difference.
    fs::remove(no_linker / "bin/ld.lld");
    EXPECT_EQ(toolchain_bin_is_healthy((no_linker / "bin").c_str()), 0);

    fs::path failing = make_stub_pack(root_ / "failing", "1.0.14", false);
    EXPECT_EQ(toolchain_bin_is_healthy((failing / "bin").c_str()), 0);
    EXPECT_EQ(toolchain_bin_is_healthy(""), 0);

    // The probe cleans up after itself in the temporary folder.
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));

    // A TMPDIR that is empty or names no usable folder falls back to /tmp.
    for (const char* tmpdir : {"", "/nonexistent-corvalith-tmp"}) {
        // An empty TMPDIR is still set, so checking getenv for null would not be enough to reach
        // the fallback.
        setenv("TMPDIR", tmpdir, 1);
        EXPECT_EQ(toolchain_bin_is_healthy((good / "bin").c_str()), 1) << '"' << tmpdir << '"';
    }
}

TEST_F(HostToolchain, readiness_applies_the_minimum_version_rule)
{
    fs::path pack = make_debian_pack(root_ / "pack", "1.0.14");
    fs::path unversioned = make_debian_pack(root_ / "unversioned", nullptr);
    struct Case {
        const fs::path* pack;
        const char* minimum; // null = unset
        int ready;
    };
    // With no minimum set, a default still applies: the 1.0.14 pack passes and the unversioned one
    // fails. The words false, OFF and None, and a lone "0", switch the check off. "00" and "0.0"
    // do not; they are compared as versions, and a pack without a version ranks below them.
    const Case cases[] = {
        {&pack, nullptr, 1},      {&pack, "1.0.15", 0},      {&pack, "v1.0.14", 1},    {&pack, "false", 1},
        {&unversioned, nullptr, 0}, {&unversioned, "OFF", 1}, {&unversioned, "None", 1}, {&unversioned, "0", 1},
        {&unversioned, "00", 0},  {&unversioned, "0.0", 0},
    };
    for (const Case& c : cases) {
        // Cleared so that a pack or cmake found in the previous case cannot decide this one.
        g_toolchain_bin[0] = '\0';
        g_cmake[0] = '\0';
        setenv("VANTREL_TOOLCHAIN_DIR", c.pack->c_str(), 1);
        // The unset branch matters, because a minimum from an earlier row would otherwise carry
        // over.
        if (c.minimum)
            setenv("VANTREL_TOOLCHAIN_MIN_VERSION", c.minimum, 1);
        else
            unsetenv("VANTREL_TOOLCHAIN_MIN_VERSION");
        EXPECT_EQ(host_portable_cmake_ready(), c.ready)
            << c.pack->filename() << " min " << (c.minimum ? c.minimum : "(unset)");
    }
}

TEST_F(HostToolchain, project_stamp_is_written_under_the_project_root)
{
    write_project_toolchain_stamp("/packs/p/bin");
    EXPECT_FALSE(fs::exists(root_ / "project")); // no root known: nothing

    fs::path project = make_dir("project");
    std::strcpy(g_project_root, project.c_str());
    // Only the project folder exists, so the call has to create the toolchain folder too. The path
    // is written as given with a newline, which the search trims when reading it back.
    write_project_toolchain_stamp("/packs/p/bin");
    EXPECT_EQ(read_file(project / "toolchain/.corvalith-bin"), "/packs/p/bin\n");
}

TEST_F(HostToolchain, file_helpers_create_remove_and_compare_folders)
{
    mkdir_p((root_ / "a/b/c").c_str());
    EXPECT_TRUE(fs::is_directory(root_ / "a/b/c"));

    write_file(root_ / "keep/file", "x");
    fs::create_directory_symlink(root_ / "keep", root_ / "link");
    // Only the link itself may go; following it would delete the contents of keep.
    rmtree_path((root_ / "link").c_str());
    // symlink_status looks at the link itself. A plain exists follows it, and would miss a link
    // left behind with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link")));
    EXPECT_TRUE(fs::exists(root_ / "keep/file")); // the target survives
    rmtree_path((root_ / "keep/file").c_str());   // not a folder: nothing
    EXPECT_TRUE(fs::exists(root_ / "keep/file"));
    rmtree_path((root_ / "a").c_str());
    EXPECT_FALSE(fs::exists(root_ / "a"));

    fs::create_directories(root_ / "x/b");
    fs::create_directories(root_ / "x/bc");
    // A folder counts as being under itself.
    EXPECT_EQ(path_is_under_dir((root_ / "x/b").c_str(), (root_ / "x/b").c_str()), 1);
    EXPECT_EQ(path_is_under_dir((root_ / "x/b").c_str(), (root_ / "x").c_str()), 1);
    // The text of x/bc starts with x/b, so a bare prefix comparison would wrongly accept it; the
    // match must end at a folder boundary.
    EXPECT_EQ(path_is_under_dir((root_ / "x/bc").c_str(), (root_ / "x/b").c_str()), 0);
    EXPECT_EQ(path_is_under_dir((root_ / "missing").c_str(), (root_ / "x").c_str()), 0);
}

} // namespace
