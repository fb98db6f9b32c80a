// The toolchain step in a sandboxed store: installing pack archives made with
// zip, the tags their folders get, installs killed at each step and what the
// next start makes of them, the repair of broken "latest" entries and
// unhealthy packs, the download from a loopback release service with its
// SHA-256 check, and the update check. The manager touches only what it
// installed inside the store: user folders there and packs elsewhere stay.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "host/toolchain.h"
#include "host/toolchain_install.h"
#include "tests/host/codegen_fixtures.h"
#include "tests/host/host_sandbox.h"
#include "tests/host/kill_points.h"

namespace {

using host_test::HostSandbox;
using host_test::make_debian_pack;
using host_test::make_stub_pack;
using host_test::ProgressLog;
using host_test::read_file;
using host_test::write_file;
namespace fs = std::filesystem;

// The same text goes into the loopback server's configuration and into the request paths the
// release tests expect, so both sides change together when it changes.
constexpr const char* kRepository = "vantrel/cmake-clang-v1";
// Compared as a whole string, so a change of wording in the manager has to be repeated here. It is
// expected where a broken "latest" entry was removed; the note below it is for a pack whose tools
// fail.
constexpr const char* kHealNote = "Removed a broken portable toolchain cache (compiler/linker failed a smoke test). "
                                  "Download the latest pack to continue.";
constexpr const char* kQuarantineNote =
    "Portable toolchain is installed but cannot compile/link (path or library error). Redownload the latest pack.";

// Shared ground for the install tests: a sandbox with a project folder and the path where the
// manager keeps its packs. The store itself is not made here, so a test that needs something in it
// before the first install writes it there.
class HostToolchainInstall : public HostSandbox {
protected:
    void SetUp() override
    {
        HostSandbox::SetUp();
        project_ = make_dir("project");
        // The install and readiness calls take no project argument; they read this global.
        // Emptying it is how a later test gets the "Project root is not available." answer.
        std::strcpy(g_project_root, project_.c_str());
        // Nothing hands this path to the manager. It has to equal the one the manager works out
        // for itself in the sandbox, or the checks below would look at an empty place.
        store_ = root_ / "xdg/vantrel/toolchains/cmake-clang-v1";
    }

    // An archive of the tree that fill makes.
    fs::path make_zip(const std::string& name, const std::function<void(const fs::path&)>& fill)
    {
        // The name serves for the tree and for the zip, so two calls in one test need different
        // names; otherwise the second fill would land on top of the first tree.
        const fs::path tree = make_dir("trees/" + name);
        fill(tree);
        const fs::path zip = make_dir("zips") / (name + ".zip");
        // EXPECT and not ASSERT, because ASSERT returns from the function without a value and this
        // one has to return a path. The test goes on after a failure here, and its install then
        // fails too.
        EXPECT_TRUE(host_test::zip_folder(tree, zip)) << name;
        return zip;
    }

    // Places the pack one folder down, in "cmake-clang-v1", which is the deepest place where the
    // installer accepts it. A null version makes a pack without a version file.
    fs::path debian_zip(const std::string& name, const char* version)
    {
        return make_zip(name, [version](const fs::path& tree) { make_debian_pack(tree / "cmake-clang-v1", version); });
    }

    // The names in the store that do not begin with ".".
    std::set<std::string> visible_store_entries()
    {
        std::set<std::string> names;
        std::error_code ec;
        // With the error code, a store that does not exist yet gives an end iterator instead of an
        // exception, so the result is an empty set. Tests of refused archives rely on that. Names
        // such as ".lock" and ".staging-host" are left out here and checked on their own.
        for (const auto& entry : fs::directory_iterator(store_, ec))
            if (entry.path().filename().string()[0] != '.') names.insert(entry.path().filename().string());
        return names;
    }

    // Runs the full toolchain step. Mode 0 uses a local pack or the given archive, mode 1
    // downloads when no pack is ready, and mode 2 downloads even when one is. The error text is
    // copied out on success as well, so a text left from an earlier call does not linger.
    int ensure(int mode, const fs::path& archive, std::string* error, ProgressLog* log = nullptr)
    {
        char text[256] = "";
        // An empty path turns into a null archive, which means that none was picked. The log
        // pointer travels as the callback's user data, so callback and log are either both given
        // or both null.
        const int ok = host_ensure_toolchain_with_progress(mode, archive.empty() ? nullptr : archive.c_str(), text,
                                                           sizeof text, log ? ProgressLog::record : nullptr, log);
        *error = text;
        return ok;
    }

    // Every entry below folder as "relative path" (folders end in "/") and,
    // for files, their bytes after "=".
    static std::set<std::string> tree_of(const fs::path& folder)
    {
        // A missing folder yields an empty set, and a file that cannot be read is entered with
        // "?", so it shows up as a difference instead of dropping out. Two trees compare equal
        // when names and bytes match; times and permissions are not part of it.
        std::set<std::string> entries;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
            // Names are relative to the folder so that snapshots of packs in different places can
            // be compared. A working cmake script appears as "bin/cmake=" followed by its text,
            // and its folder as "bin/".
            const std::string name = fs::relative(entry.path(), folder).string();
            if (entry.is_directory())
                entries.insert(name + "/");
            else
                entries.insert(name + "=" + read_file(entry.path()).value_or("?"));
        }
        return entries;
    }

    // An install links a free "toolchain" entry in here to the pack. A test that makes a real
    // folder of that name first keeps the link, and with it the stamp, out of the pack.
    fs::path project_;
    fs::path store_;
};

// Plain functions on strings, so these tests need no sandbox and use TEST without the fixture.
TEST(HostToolchainNames, version_tags_keep_safe_characters_and_never_leave_the_store)
{
    // Each unsafe character turns into one "_": in "1.0 /x" the space and the slash give "1.0__x".
    // Dots inside a tag stay, but a leading one is replaced and ".." becomes "__", so a tag can
    // neither be hidden nor name the parent folder. "latest" would collide with the store's link
    // and becomes "offline", as an empty version does; "Latest" is another name and stays. The
    // length ends at 79 characters.
    const std::pair<std::string, std::string> cases[] = {
        {"1.0.14", "1.0.14"},     {"v1.0.15-rc_1", "v1.0.15-rc_1"}, {"1.0 /x", "1.0__x"}, {"latest", "offline"},
        {"", "offline"},          {"Latest", "Latest"},             {"..", "__"},         {".", "_"},
        {".hidden", "_hidden"},   {"a/../b", "a_.._b"},             {std::string(100, '7'), std::string(79, '7')},
    };
    for (const auto& [version, tag] : cases) EXPECT_EQ(toolchain_version_tag(version), tag) << '"' << version << '"';
}

TEST(HostToolchainNames, release_tags_come_from_the_api_answer_or_the_release_address)
{
    // One function reads both kinds of answer. In JSON the value must be a string, with or without
    // a space after the colon, so the number 15 gives nothing. In an address the tag is what
    // follows "/releases/tag/" up to "?", "#", a space or the end; an address without that part
    // gives the empty string.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"url":"x","tag_name": "v1.0.15","name":"pack"})", "v1.0.15"},
        {R"({"tag_name":"1.0.16"})", "1.0.16"},
        {"https://example.test/o/n/releases/tag/v1.0.15?x=1", "v1.0.15"},
        {"https://example.test/o/n/releases/tag/v1.0.15#notes", "v1.0.15"},
        {"https://example.test/o/n/releases/tag/v2 trailing", "v2"},
        {"https://example.test/o/n/releases/tag/v3", "v3"},
        {"https://example.test/o/n/releases", ""},
        {R"({"tag_name": 15})", ""},
        {"", ""},
    };
    for (const auto& [answer, tag] : cases) EXPECT_EQ(toolchain_release_tag(answer), tag) << answer;
}

TEST(HostToolchainNames, latest_leaves_are_latest_or_its_bin)
{
    // The last path component has to match as a whole, so "latest-old" does not count, while any
    // number of trailing slashes is ignored. "bin" counts only directly below "latest"; below
    // "1.0.14" it does not.
    const std::pair<const char*, int> cases[] = {
        {"/s/latest", 1}, {"/s/latest/", 1}, {"/s/latest/bin", 1}, {"/s/latest/bin//", 1},
        {"/s/1.0.14/bin", 0}, {"/s/latest-old", 0}, {"latest", 1}, {"", 0},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(path_is_toolchain_latest_leaf(path), expected) << path;
}

TEST_F(HostToolchainInstall, an_archive_installs_under_its_tag_with_latest_pointing_at_it)
{
    const fs::path zip = debian_zip("pack", "1.0.14");
    ProgressLog log;
    std::string error;
    ASSERT_EQ(ensure(0, zip, &error, &log), 1) << error;
    // The whole sequence is compared, so a step added, dropped or moved fails the test. The repair
    // step is reported on a clean store too. The fractions can be compared exactly because both
    // sides hold the same float values, handed through without arithmetic.
    const std::vector<std::pair<std::string, float>> expected = {
        {"Repairing broken toolchain cache if needed…", 0.03f}, {"Installing toolchain from zip…", 0.05f},
        {"Extracting portable cmake/clang…", 0.45f},           {"Installing into shared toolchain cache…", 0.70f},
        {"Activating toolchain…", 0.85f},                       {"Removing older toolchain installs…", 0.92f},
    };
    EXPECT_EQ(log.calls, expected);

    const fs::path pack = store_ / "1.0.14";
    EXPECT_EQ(visible_store_entries(), (std::set<std::string>{"1.0.14", "latest"}));
    EXPECT_FALSE(fs::exists(store_ / ".staging-host"));
    EXPECT_TRUE(fs::is_symlink(store_ / "latest"));
    // read_symlink gives the link's stored text, so this also fixes that "latest" holds the full
    // path of the pack and not a relative name.
    EXPECT_EQ(fs::read_symlink(store_ / "latest"), pack);
    EXPECT_TRUE(fs::is_regular_file(pack / kToolchainInstallMarker));
    // The install also activates the pack in the running process: this global names its bin folder
    // without a further search.
    EXPECT_EQ(std::string(g_cli_toolchain_bin), (pack / "bin").string());
    // The project is tied to the pack: its free "toolchain" entry links to it
    // and the stamp names its bin folder.
    EXPECT_EQ(fs::read_symlink(project_ / "toolchain"), pack);
    // The path goes through the project's link, so the stamp file really lies inside the pack
    // folder in the store. A snapshot of the pack taken after an install therefore contains it.
    EXPECT_EQ(read_file(project_ / "toolchain/.corvalith-bin"), (pack / "bin").string() + "\n");
    EXPECT_EQ(host_toolchain_is_ready(), 1);
    EXPECT_EQ(host_toolchain_repair_note(), nullptr);

    // A ready pack: modes 0 and 1 answer at once.
    log.calls.clear();
    // Mode 1 would go to the network if the pack were not ready. The empty log shows that it
    // returned before its first progress report.
    EXPECT_EQ(ensure(1, "", &error, &log), 1) << error;
    EXPECT_TRUE(log.calls.empty());
}

TEST_F(HostToolchainInstall, an_install_folder_is_named_by_the_version_tag)
{
    struct Case {
        const char* version; // null: no version file
        const char* folder;
    };
    const Case cases[] = {{"1.0 /x", "1.0__x"}, {nullptr, "offline"}, {"latest", "offline"}};
    // Neither "offline" nor a pack without a version file offers a number to hold against a
    // minimum, so the minimum is switched off and the test sees the naming alone.
    setenv("VANTREL_TOOLCHAIN_MIN_VERSION", "off", 1);
    int index = 0;
    for (const Case& c : cases) {
        // The running index keeps the archive names apart, since the versions here are partly null
        // or hold a slash and could not serve as file names.
        const fs::path zip = debian_zip("pack" + std::to_string(index++), c.version);
        char error[256] = "";
        ASSERT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, error, sizeof error), 1) << error;
        // The earlier install of the manager is cleaned away.
        EXPECT_EQ(visible_store_entries(), (std::set<std::string>{c.folder, "latest"})) << c.folder;
        // The third case installs into "offline" while the second case's pack is there. That works
        // because the manager put that folder in place itself; a folder without its marker would
        // be refused.
        EXPECT_EQ(fs::read_symlink(store_ / "latest"), store_ / c.folder);
    }
}

TEST_F(HostToolchainInstall, archives_without_a_usable_pack_are_refused)
{
    // The last argument of make_stub_pack says whether the pack's tools work. With false they are
    // present but fail, so this pack gets past the search and stops at the trial run of cmake.
    const fs::path flat = make_zip("flat", [](const fs::path& tree) { make_stub_pack(tree, "1.0.14", false); });
    const fs::path deep = make_zip("deep", [](const fs::path& tree) { make_stub_pack(tree / "a/b", "1.0.14"); });
    const fs::path no_cmake = make_zip("no-cmake", [](const fs::path& tree) {
        write_file(tree / "pack/bin/clang", "#!/bin/sh\n", true);
    });
    write_file(root_ / "zips/not-a-zip.zip", "plain text");
    // A pack folder that is a link would install the store's entry as a
    // link to a folder elsewhere, and mark that folder as the manager's.
    const fs::path outside = make_stub_pack(root_ / "outside/pack", "1.0.14");
    // Taken before any install, to catch a marker or stamp written through a link into the folder
    // outside the store.
    const std::set<std::string> outside_before = tree_of(root_ / "outside");
    const fs::path linked = make_zip("linked", [&outside](const fs::path& tree) {
        fs::create_directory_symlink(outside, tree / "cmake-clang-v1");
    });
    const fs::path linked_above = make_zip("linked-above", [&outside](const fs::path& tree) {
        fs::create_directory_symlink(outside.parent_path(), tree / "packs");
    });
    struct Case {
        const char* name;
        fs::path zip;
        // Empty stands for the "not found" text, which contains the archive's path and is put
        // together in the loop.
        const char* error;
    };
    // The two messages about cmake differ. With no bin/cmake anywhere the zip is said to be
    // missing it; with one that is out of reach, two levels down or behind a link, it is said not
    // to have been found.
    const Case cases[] = {
        {"a pack two levels down", deep, "Extracted toolchain but cmake was not found."},
        {"no bin/cmake anywhere", no_cmake, "Toolchain zip missing bin/cmake."},
        {"not an archive", root_ / "zips/not-a-zip.zip", "Failed to extract toolchain zip."},
        {"no file", root_ / "zips/missing.zip", ""},
        {"a pack folder that is a link", linked, "Toolchain zip refused: its pack folder is a symbolic link."},
        {"a link above the pack", linked_above, "Extracted toolchain but cmake was not found."},
    };
    for (const Case& c : cases) {
        char error[256] = "";
        EXPECT_EQ(host_install_toolchain_from_zip(c.zip.c_str(), nullptr, nullptr, error, sizeof error), 0) << c.name;
        const std::string expected = *c.error ? std::string(c.error) : "Toolchain zip not found: " + c.zip.string();
        EXPECT_EQ(std::string(error), expected) << c.name;
        // A refused archive leaves nothing of itself in the store.
        EXPECT_FALSE(fs::exists(fs::symlink_status(store_ / ".staging-host"))) << c.name;
        EXPECT_TRUE(visible_store_entries().empty()) << c.name;
        EXPECT_EQ(tree_of(root_ / "outside"), outside_before) << c.name;
    }

    // A pack at the top of the archive is found like one in a folder; one
    // whose cmake fails is refused before it is put in place.
    char error[256] = "";
    // The pack lies at the root of the archive, so this error, and not "cmake was not found",
    // shows that the search accepted the place and that the trial run refused the tools.
    EXPECT_EQ(host_install_toolchain_from_zip(flat.c_str(), nullptr, nullptr, error, sizeof error), 0);
    EXPECT_STREQ(error,
                 "Extracted toolchain but cmake.exe is missing or will not run (bin\\cmake.exe --version failed).");
    EXPECT_TRUE(visible_store_entries().empty());
    // symlink_status looks at the entry itself. A plain exists would follow a link, and a dangling
    // link left under this name would go unnoticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store_ / ".staging-host")));
    const fs::path flat_working =
        make_zip("flat-working", [](const fs::path& tree) { make_stub_pack(tree, "1.0.14"); });
    EXPECT_EQ(host_install_toolchain_from_zip(flat_working.c_str(), nullptr, nullptr, error, sizeof error), 1) << error;
    EXPECT_TRUE(fs::is_regular_file(store_ / "1.0.14/bin/cmake"));
}

TEST_F(HostToolchainInstall, clean_up_removes_only_what_the_manager_installed)
{
    // An older install of the manager, a pack and a folder placed by hand,
    // and a link a user made.
    make_stub_pack(store_ / "1.0.13", "1.0.13");
    // This marker file is what makes a folder in the store the manager's own. With it the older
    // pack is removed by the next install; the pack in "offline" lacks it and stays, although its
    // version is older still.
    write_file(store_ / "1.0.13" / kToolchainInstallMarker, "installed by corvalith-codegen\n");
    make_stub_pack(store_ / "offline", "1.0.12");
    write_file(store_ / "notes/keep.txt", "mine");
    fs::create_directory_symlink(root_ / "home", store_ / "elsewhere");

    const fs::path zip = debian_zip("pack", "1.0.14");
    char error[256] = "";
    ASSERT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, error, sizeof error), 1) << error;
    // 1.0.13 is gone, while the unmarked pack, the folder with notes and the user's link are still
    // there.
    EXPECT_EQ(visible_store_entries(), (std::set<std::string>{"1.0.14", "latest", "offline", "notes", "elsewhere"}));
    EXPECT_EQ(read_file(store_ / "notes/keep.txt"), "mine");
    EXPECT_TRUE(fs::is_regular_file(store_ / "offline/bin/cmake"));

    // A folder of the new pack's name that the manager did not install is
    // never replaced.
    fs::remove_all(store_ / "1.0.14");
    // The earlier 1.0.14 was removed together with its marker, so the folder made here has the
    // right name but does not belong to the manager.
    write_file(store_ / "1.0.14/keep.txt", "mine too");
    EXPECT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, error, sizeof error), 0);
    // The refusal names the full path, so the user can tell which folder is in the way.
    EXPECT_EQ(std::string(error), "Cannot install into " + (store_ / "1.0.14").string() +
                                      ": a folder this toolchain manager did not install is in the way.");
    EXPECT_EQ(read_file(store_ / "1.0.14/keep.txt"), "mine too");
    EXPECT_FALSE(fs::exists(store_ / ".staging-host"));
}

TEST_F(HostToolchainInstall, an_archive_whose_tools_will_not_run_leaves_the_working_pack_in_place)
{
    // A pack built for another system: its tools are there but fail.
    struct Case {
        const char* name;
        const char* version;
    };
    const Case cases[] = {{"the same version", "1.0.14"}, {"a newer version", "1.0.15"}};
    const fs::path good =
        make_zip("good", [](const fs::path& tree) { make_stub_pack(tree / "cmake-clang-v1", "1.0.14"); });
    char error[256] = "";
    ASSERT_EQ(host_install_toolchain_from_zip(good.c_str(), nullptr, nullptr, error, sizeof error), 1) << error;
    // Snapshots of the pack and the project's stamp after the good install. A refused archive must
    // leave both equal byte for byte, whether it carries the same version, and so the same folder
    // name, or a newer one.
    const std::set<std::string> working = tree_of(store_ / "1.0.14");
    const std::optional<std::string> stamp = read_file(project_ / "toolchain/.corvalith-bin");
    for (const Case& c : cases) {
        const fs::path bad = make_zip(std::string("bad-") + c.version, [&c](const fs::path& tree) {
            make_stub_pack(tree / "cmake-clang-v1", c.version, false);
        });
        EXPECT_EQ(host_install_toolchain_from_zip(bad.c_str(), nullptr, nullptr, error, sizeof error), 0) << c.name;
        // The check that refuses these packs runs on the extracted copy, before the swap. Run
        // afterwards, the working pack would already be gone in the case with the same version.
        EXPECT_STREQ(error,
                     "Extracted toolchain but cmake.exe is missing or will not run (bin\\cmake.exe --version failed).")
            << c.name;
        EXPECT_EQ(tree_of(store_ / "1.0.14"), working) << c.name;
        EXPECT_EQ(visible_store_entries(), (std::set<std::string>{"1.0.14", "latest"})) << c.name;
        EXPECT_EQ(fs::read_symlink(store_ / "latest"), store_ / "1.0.14") << c.name;
        EXPECT_EQ(read_file(project_ / "toolchain/.corvalith-bin"), stamp) << c.name;
        EXPECT_FALSE(fs::exists(store_ / ".staging-host")) << c.name;
        // The next start finds the working pack without a repair.
        host_env_reset_overlay();
        // The install above left its results in the overlay and in these globals. A real next
        // start begins without them, so they are cleared to make the check search for the pack
        // again.
        g_cli_toolchain_bin[0] = g_toolchain_bin[0] = g_cmake[0] = '\0';
        EXPECT_EQ(host_toolchain_is_ready(), 1) << c.name;
        EXPECT_EQ(host_toolchain_repair_note(), nullptr) << c.name;
    }
}

TEST_F(HostToolchainInstall, archive_entries_never_write_outside_the_staging_folder)
{
    // Each archive holds a working pack and one hostile entry; made with
    // Python, as zip and tar refuse to write such names.
    const fs::path outside = make_dir("outside");
    // Passed to the script as its fourth argument. The "absolute" entry uses it as its own name;
    // the "link" case links to its folder and then writes "planted" through that link.
    const std::string target = (outside / "planted").string();
    const fs::path maker = root_ / "make_archive.py";
    // The hostile entries come before the pack's files, and the link before the entry that passes
    // through it, so that the link exists by the time the extractor reaches it. For zip,
    // create_system 3 marks Unix and the mode sits in the upper 16 bits of external_attr; without
    // these an extractor would make neither a symbolic link nor executable tools.
    write_file(maker, R"(import io, stat, sys, tarfile, zipfile
kind, path, hostile, pack = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
tools = [("cmake-clang-v1/bin/" + t, "#!/bin/sh\nexit 0\n") for t in ("cmake", "clang", "ld.lld")]
tools.append(("cmake-clang-v1/vantrel-toolchain.json", '{"version":"1.0.14"}'))
def entries():
    if hostile == "dotdot": yield ("file", "../../outside/planted", "x")
    if hostile == "absolute": yield ("file", pack, "x")
    if hostile == "link": yield ("link", "escape", pack.rsplit("/", 1)[0]); yield ("file", "escape/planted", "x")
    for name, text in tools: yield ("file", name, text)
if kind == "zip":
    with zipfile.ZipFile(path, "w") as z:
        for what, name, data in entries():
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = ((stat.S_IFLNK | 0o777) if what == "link" else (stat.S_IFREG | 0o755)) << 16
            z.writestr(info, data)
else:
    with tarfile.open(path, "w") as t:
        for what, name, data in entries():
            info = tarfile.TarInfo(name)
            if what == "link":
                info.type, info.linkname = tarfile.SYMTYPE, data
                t.addfile(info)
            else:
                info.mode, info.size = 0o755, len(data)
                t.addfile(info, io.BytesIO(data.encode()))
)");
    for (const char* kind : {"zip", "tar"}) {
        for (const char* hostile : {"dotdot", "absolute", "link"}) {
            const std::string name = std::string(kind) + ", hostile entry: " + hostile;
            const fs::path archive = make_dir("zips") / (std::string(hostile) + "." + kind);
            // ASSERT, because an archive that was not written would be refused as missing, and the
            // case would pass without having tested anything.
            ASSERT_TRUE(host_test::run_quietly(root_, {host_test::kPython, maker.string(), kind, archive.string(),
                                                       hostile, target}))
                << name;
            char error[256] = "";
            // Both outcomes are accepted: some extractors skip the bad entry and others fail on
            // it. The store is not emptied between cases, so a pack installed by an earlier case
            // may still be there, and a refusal is therefore not checked against an empty store.
            const int ok = host_install_toolchain_from_zip(archive.c_str(), nullptr, nullptr, error, sizeof error);
            // This holds in either outcome: nothing was written into the folder the entries aim
            // at.
            EXPECT_TRUE(fs::is_empty(outside)) << name;
            EXPECT_FALSE(fs::exists(fs::symlink_status(store_ / ".staging-host"))) << name;
            // Refused with a reason, or the pack alone installed.
            if (ok)
                EXPECT_EQ(tree_of(store_ / "1.0.14").count("bin/cmake=#!/bin/sh\nexit 0\n"), 1u) << name;
            else
                EXPECT_STRNE(error, "") << name;
        }
    }
}

TEST_F(HostToolchainInstall, a_full_disk_mid_extract_leaves_the_working_pack_and_says_so)
{
    const fs::path good =
        make_zip("good", [](const fs::path& tree) { make_stub_pack(tree / "cmake-clang-v1", "1.0.14"); });
    char error[256] = "";
    ASSERT_EQ(host_install_toolchain_from_zip(good.c_str(), nullptr, nullptr, error, sizeof error), 1) << error;
    const std::set<std::string> working = tree_of(store_ / "1.0.14");
    // The same version with a file larger than the space left.
    const fs::path big = make_zip("big", [](const fs::path& tree) {
        make_stub_pack(tree / "cmake-clang-v1", "1.0.14");
        // 4 MiB, four times the file size limit set below, so the extraction has to break off
        // inside this file.
        write_file(tree / "cmake-clang-v1/share/big", std::string(4 << 20, 'b'));
    });

    // A file size limit stands in for the full disk: writes past it fail
    // (the extractor is killed by SIGXFSZ).
    const fs::path said = root_ / "said.txt";
    std::fflush(stdout);
    std::fflush(stderr);
    // The limit is set in a child because a lowered hard limit cannot be raised again without
    // privileges; in the test process itself it would spoil the retry below and the tests that
    // follow.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 1 MiB for both the soft and the hard limit. The extractor inherits it, while the short
        // text written to said.txt stays far below it.
        const rlimit limit = {1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &limit);
        char text[256] = "";
        const int ok = host_install_toolchain_from_zip(big.c_str(), nullptr, nullptr, text, sizeof text);
        write_file(said, text);
        // The result travels as the exit status and the error text through the file. _exit runs no
        // exit handlers in this copy of the test process.
        _exit(ok);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED is part of the check: had the limit's signal hit the installer instead of the
    // extractor it started, the child would have ended by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(said), "Failed to extract toolchain zip.");
    EXPECT_EQ(tree_of(store_ / "1.0.14"), working);
    EXPECT_EQ(visible_store_entries(), (std::set<std::string>{"1.0.14", "latest"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(store_ / ".staging-host")));

    // With room again, the retry installs.
    EXPECT_EQ(host_install_toolchain_from_zip(big.c_str(), nullptr, nullptr, error, sizeof error), 1) << error;
    EXPECT_TRUE(fs::is_regular_file(store_ / "1.0.14/share/big"));
}

TEST_F(HostToolchainInstall, a_store_that_cannot_be_made_is_named_not_the_archive)
{
    // A file where the store's folder should be: the archive is fine, the
    // place to put it is not.
    const fs::path zip =
        make_zip("good", [](const fs::path& tree) { make_stub_pack(tree / "cmake-clang-v1", "1.0.14"); });
    // This name is a parent of the store, so making any folder below it fails with ENOTDIR. That
    // is the "Not a directory" at the end of the expected message.
    write_file(root_ / "xdg/vantrel", "not a folder");
    std::string error;
    EXPECT_EQ(ensure(0, zip, &error), 0);
    EXPECT_EQ(error, "Cannot create the toolchain folder " + (store_ / ".staging-host").string() +
                         ": Not a directory");
    // The file in the way is the user's and is left as it was. Once it is removed, the same
    // archive installs.
    EXPECT_EQ(read_file(root_ / "xdg/vantrel"), "not a folder");

    fs::remove(root_ / "xdg/vantrel");
    EXPECT_EQ(ensure(0, zip, &error), 1) << error;
}

TEST_F(HostToolchainInstall, a_host_that_ends_mid_install_starts_no_tool_after_it)
{
    // The launcher closed while the extractor runs: the host's exit kills
    // it, and the install job, still running until the host is gone, turns
    // to its next tool. That one must not outlive the host, writing into the
    // store for the next start to find.
    const fs::path tools = make_dir("tools");
    const fs::path unzip_ran = root_ / "unzip-ran";
    const fs::path tar_ran = root_ / "tar-ran";
    // Leaves a sign that it started and then stays busy for 30 seconds, so it is still running
    // when the host ends. With exec the sleep takes over the shell's process, so a kill aimed at
    // the process the manager started ends it too.
    write_file(tools / "unzip", "#!/bin/sh\n: > '" + unzip_ran.string() + "'\nexec sleep 30\n", true);
    // Waits a second before leaving its sign. If it ends with the host there is no file; if it
    // outlives the host, the file appears.
    write_file(tools / "tar", "#!/bin/sh\nsleep 1\n: > '" + tar_ran.string() + "'\n", true);
    const fs::path zip =
        make_zip("good", [](const fs::path& tree) { make_stub_pack(tree / "cmake-clang-v1", "1.0.14"); });
    setenv("PATH", (tools.string() + ":/usr/bin:/bin").c_str(), 1);

    // The child leaves through std::exit, which flushes its copy of the buffers, so text still
    // pending here would be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        // Detached, so that the main thread can exit while the install is still going on. The
        // reference to zip stays valid, as std::exit does not unwind the stack it lives on.
        std::thread([&zip] {
            char error[256] = "";
            host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, error, sizeof error);
        }).detach();
        // Waits up to 10 seconds, 1000 times 10 ms, for the extractor to start, so that the exit
        // falls in the middle of its run.
        for (int i = 0; i < 1000 && !fs::exists(unzip_ran); ++i) usleep(10000);
        // std::exit and not the _exit of the other children: it runs the exit handlers, as a host
        // that closes in the ordinary way does.
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Without this the test could pass for the wrong reason, with an install that never got as far
    // as starting a tool.
    EXPECT_TRUE(fs::exists(unzip_ran)) << "the extractor was running";
    // Longer than the second the tar script waits, so a surviving one would have left its file by
    // now.
    sleep(2);
    EXPECT_FALSE(fs::exists(tar_ran)) << "a tool started as the host ended ran on without it";
}

TEST_F(HostToolchainInstall, an_install_killed_at_any_step_leaves_the_whole_old_pack_or_the_whole_new_one)
{
    struct Case {
        const char* name;
        const char* old_version;
        const char* new_version;
    };
    const Case cases[] = {{"a reinstall of the same version", "1.0.14", "1.0.14"},
                          {"an update", "1.0.14", "1.0.15"}};
    // The project's own folder keeps its stamp out of the packs.
    fs::create_directories(project_ / "toolchain");
    const auto install = [](const fs::path& zip) {
        char error[256] = "";
        return host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, error, sizeof error) == 1;
    };
    for (const Case& c : cases) {
        // Packs with different files, enough of them that putting one in
        // place of the other takes many steps.
        const auto zip_of = [&](const std::string& side, const char* version) {
            // The names use the new version because both cases share the old one; "1.0.14old" and
            // "1.0.15old" stay apart.
            return make_zip(std::string(c.new_version) + side, [side, version](const fs::path& tree) {
                const fs::path root = make_stub_pack(tree / "cmake-clang-v1", version);
                // The old pack holds old0 to old2 and the new one new0 to new2, so a folder mixed
                // from both equals neither snapshot, even when the versions are the same.
                for (int i = 0; i < 3; ++i) write_file(root / "share" / (side + std::to_string(i)), side);
            });
        };
        const fs::path old_zip = zip_of("old", c.old_version);
        const fs::path new_zip = zip_of("new", c.new_version);
        // The new pack is installed first just to record what it looks like when whole. The old
        // one then replaces it, is recorded too, and is the state each killed run starts from.
        ASSERT_TRUE(install(new_zip)) << c.name;
        const std::set<std::string> whole_new = tree_of(store_ / c.new_version);
        ASSERT_TRUE(install(old_zip)) << c.name;
        const std::set<std::string> whole_old = tree_of(store_ / c.old_version);
        // If the two were equal, the check below for a whole pack could not tell old from new.
        ASSERT_NE(whole_old, whole_new);
        // Each run starts from the store as the old pack's install left it.
        const fs::path before = make_dir("before") / c.new_version;
        // copy_symlinks keeps "latest" a link in the copy. Its text is the full path into the
        // store, so it is valid again once the copy is put back there.
        fs::copy(store_, before, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const auto restore = [&] {
            fs::remove_all(store_);
            fs::copy(before, store_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        };

        bool killed = false;
        // Step 0 kills nothing: the install runs to its end, and the return value is the number of
        // points where it can be killed. The loop below then stops once at each of them.
        const int steps = host_test::run_killed_at(0, [&] { return install(new_zip); }, &killed);
        // A low count would mean that few of the installer's steps are being counted, and the loop
        // would prove little.
        ASSERT_GT(steps, 10) << c.name;
        EXPECT_EQ(tree_of(store_ / c.new_version), whole_new) << c.name;
        EXPECT_EQ(visible_store_entries(), (std::set<std::string>{c.new_version, "latest"})) << c.name;

        for (int step = 1; step <= steps; ++step) {
            const std::string at = std::string(c.name) + ", killed at step " + std::to_string(step) + " of " +
                                   std::to_string(steps);
            restore();
            host_test::run_killed_at(step, [&] { return install(new_zip); }, &killed);
            // A run that was not killed would be a plain install and say nothing about this step.
            ASSERT_TRUE(killed) << at;
            // The next start finds whole packs only, "latest" naming one,
            // and nothing left of the install.
            EXPECT_EQ(host_toolchain_is_ready(), 1) << at;
            // The names with a leading dot are gathered separately. After the readiness check only
            // the lock file may remain, so staging folders and packs set aside by the killed
            // install must be gone.
            std::set<std::string> hidden;
            for (const auto& entry : fs::directory_iterator(store_)) {
                const std::string name = entry.path().filename().string();
                if (name[0] == '.') {
                    hidden.insert(name);
                } else if (name != "latest") {
                    const std::set<std::string> found = tree_of(entry.path());
                    // Either whole pack is right, depending on whether the kill came before or
                    // after the swap. Both may also stand side by side, as each entry is judged by
                    // itself.
                    EXPECT_TRUE(found == whole_old || found == whole_new) << at << ": " << name;
                }
            }
            EXPECT_EQ(hidden, std::set<std::string>{".lock"}) << at;
            // ASSERT, because fs::canonical below throws on a link whose target is missing.
            ASSERT_TRUE(fs::exists(store_ / "latest")) << at;
            // Both paths are resolved before they are compared, so a symbolic link somewhere in
            // the sandbox's own path makes no difference.
            const fs::path latest = fs::canonical(store_ / "latest");
            const fs::path store = fs::canonical(store_);
            EXPECT_TRUE(latest == store / c.old_version || latest == store / c.new_version) << at;
        }
    }
}

TEST_F(HostToolchainInstall, a_broken_latest_is_healed_and_noted)
{
    // Makes the store along with a folder that has no bin. "latest" then resolves to something
    // that exists but is not a pack.
    write_file(store_ / "1.0.12/readme", "not a pack");
    fs::create_directories(store_);
    fs::create_directory_symlink(store_ / "1.0.12", store_ / "latest");
    // A stamp from an earlier activation. It lies in a real folder of the project, so it is seen
    // to go by itself and not along with a removed link.
    write_file(project_ / "toolchain/.corvalith-bin", "/old/bin\n");

    EXPECT_EQ(host_toolchain_is_ready(), 0);
    EXPECT_STREQ(host_toolchain_repair_note(), kHealNote);
    // Checks the link itself; the folder it pointed at is looked at separately and has to survive.
    EXPECT_FALSE(fs::exists(fs::symlink_status(store_ / "latest")));
    EXPECT_TRUE(fs::exists(store_ / "1.0.12/readme")) << "what it pointed at waits for the next install";
    EXPECT_FALSE(fs::exists(project_ / "toolchain/.corvalith-bin"));

    // The note lives for one readiness check.
    EXPECT_EQ(host_toolchain_is_ready(), 0);
    EXPECT_EQ(host_toolchain_repair_note(), nullptr);
}

TEST_F(HostToolchainInstall, a_full_disk_is_not_taken_for_a_broken_pack)
{
    const fs::path zip =
        make_zip("good", [](const fs::path& tree) { make_stub_pack(tree / "cmake-clang-v1", "1.0.14"); });
    char error[256] = "";
    ASSERT_EQ(host_install_toolchain_from_zip(zip.c_str(), nullptr, nullptr, error, sizeof error), 1) << error;
    // The limit used below makes a write fail with EFBIG, where a really full disk would give
    // ENOSPC. The expected text is built with strerror because the manager passes on the system's
    // own reason.
    const std::string expected = std::string("The portable toolchain could not be tested: its test build cannot be "
                                             "written to the temporary folder (") +
                                 std::strerror(EFBIG) + "). Free some space, then try again.";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // A broken "latest" is removed; a broken pack the search found in the
    // store is moved aside.
    const Case cases[] = {
        {"found through latest", [] {}},
        {"found in the store", [&] {
             // With "latest" and the project's link gone, the search has to come upon the pack in
             // the store itself. fs::remove deletes the links only, not the folder they point to.
             fs::remove(store_ / "latest");
             fs::remove(project_ / "toolchain");
         }},
    };
    for (const Case& c : cases) {
        c.arrange();
        // Taken after arrange, as the second case removes "latest" on purpose. The check must add
        // and remove nothing from there on.
        const std::set<std::string> store_before = visible_store_entries();
        const std::set<std::string> working = tree_of(store_ / "1.0.14");
        host_env_reset_overlay();
        g_cli_toolchain_bin[0] = g_toolchain_bin[0] = g_cmake[0] = '\0';

        // A file size limit stands in for the full disk: the readiness
        // check's test build cannot be written. The check runs in a child,
        // which answers through its status: 1 ready, 2 a note, 4 the note
        // that says why.
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // By default this signal would kill the process at the first write. Ignored, it lets
            // the write fail with EFBIG, which the manager can report. Programs started from here
            // inherit the setting.
            signal(SIGXFSZ, SIG_IGN);
            // At 0 no regular file can grow at all, so the very first byte of the test build
            // fails.
            const rlimit limit = {0, 0};
            setrlimit(RLIMIT_FSIZE, &limit);
            const int ready = host_toolchain_is_ready();
            const char* note = host_toolchain_repair_note();
            // Not ready gives 0, a note adds 2, and the right text adds 4. The expected status is
            // therefore 6; a 2 would mean a note with some other reason.
            _exit(ready | (note ? 2 : 0) | (note && expected == note ? 4 : 0));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2 | 4) << c.name << ": not ready, and the note says why";
        EXPECT_EQ(tree_of(store_ / "1.0.14"), working) << c.name;
        EXPECT_EQ(visible_store_entries(), store_before) << c.name;

        // With room again the pack is ready as it was.
        EXPECT_EQ(host_toolchain_is_ready(), 1) << c.name;
        // The failed check took place in the child, so this process still has to look for the pack
        // itself. The null note shows that it found nothing to repair.
        EXPECT_EQ(host_toolchain_repair_note(), nullptr) << c.name;
    }

    // An install whose extracted pack cannot be tested says so, not that its
    // tools will not run. The limit lets the pack's small files through but
    // not the test build's source; the child answers 1 installed, 2 the
    // reason said.
    const fs::path other =
        make_zip("other", [](const fs::path& tree) { make_stub_pack(tree / "cmake-clang-v1", "1.0.15"); });
    const std::set<std::string> store_before = visible_store_entries();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        // 24 bytes instead of 0: with 0 the extractor would already fail, and the test would see
        // the extraction error instead of the one about the test build.
        const rlimit limit = {24, 24};
        setrlimit(RLIMIT_FSIZE, &limit);
        char said[256] = "";
        const int ok = host_install_toolchain_from_zip(other.c_str(), nullptr, nullptr, said, sizeof said);
        // An exit status of 2 means refused with the expected reason, 0 refused with another one,
        // and an odd value that the pack was installed.
        _exit(ok | (expected == said ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << "refused, and the reason said";
    EXPECT_EQ(visible_store_entries(), store_before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(store_ / ".staging-host")));
}

TEST_F(HostToolchainInstall, a_pack_below_the_minimum_is_not_moved_aside)
{
    make_debian_pack(store_ / "1.0.13", "1.0.13");
    fs::create_directory_symlink(store_ / "1.0.13", store_ / "latest");
    // Too old is not broken: the check says not ready but leaves no note, keeps "latest" and does
    // not rename the folder. Compare 1.0.14, which the same check accepts without any setting.
    EXPECT_EQ(host_toolchain_is_ready(), 0);
    EXPECT_EQ(host_toolchain_repair_note(), nullptr);
    EXPECT_TRUE(fs::is_symlink(store_ / "latest"));
    EXPECT_TRUE(fs::is_regular_file(store_ / "1.0.13/bin/cmake"));
    EXPECT_FALSE(fs::exists(store_ / "1.0.13.broken"));
}

TEST_F(HostToolchainInstall, an_unhealthy_pack_is_moved_aside_only_inside_the_store)
{
    // Found through a generic variable, outside the store: the user's.
    const fs::path outside = make_stub_pack(root_ / "opt/prefix", "1.0.14", false);
    setenv("TOOLCHAIN_DIR", outside.c_str(), 1);
    std::string said = host_test::stderr_of([] { EXPECT_EQ(host_toolchain_is_ready(), 0); });
    // The note is the same whether or not the pack could be moved; that this one stays where it is
    // can be read only from stderr.
    EXPECT_STREQ(host_toolchain_repair_note(), kQuarantineNote);
    EXPECT_TRUE(fs::is_regular_file(outside / "bin/cmake"));
    EXPECT_FALSE(fs::exists(root_ / "opt/prefix.broken"));
    EXPECT_NE(said.find("corvalith-codegen: not moving " + outside.string() +
                        " aside: it lies outside the toolchain store\n"),
              std::string::npos)
        << said;

    // Inside the store it is moved to its name with ".broken", and the
    // search no longer finds it.
    unsetenv("TOOLCHAIN_DIR");
    // Drops what the first half activated, so that the next check does not come back to the pack
    // outside the store.
    host_env_reset_overlay();
    make_stub_pack(store_ / "1.0.14", "1.0.14", false);
    said = host_test::stderr_of([] { EXPECT_EQ(host_toolchain_is_ready(), 0); });
    EXPECT_STREQ(host_toolchain_repair_note(), kQuarantineNote);
    EXPECT_FALSE(fs::exists(store_ / "1.0.14"));
    EXPECT_TRUE(fs::is_regular_file(store_ / "1.0.14.broken/bin/cmake"));
    char bin[1400];
    // The return value 0 means nothing was found. The ".broken" folder still holds a bin/cmake, so
    // this shows that the search passes over such names.
    EXPECT_EQ(resolve_toolchain_bin(bin, sizeof bin), 0) << bin;
}

TEST_F(HostToolchainInstall, an_older_cache_layout_is_linked_into_the_store)
{
    // The old layout has a real folder called "latest" under another top folder. Migration leaves
    // the files there and only adds a link to them in the store.
    const fs::path legacy = make_stub_pack(root_ / "xdg/corvalith/toolchains/cmake-clang-v1/latest", "1.0.14");
    migrate_legacy_corvalith_toolchain();
    ASSERT_TRUE(fs::is_symlink(store_ / "latest"));
    EXPECT_EQ(fs::read_symlink(store_ / "latest"), legacy);
    // Once the store holds a pack, nothing changes.
    migrate_legacy_corvalith_toolchain();
    EXPECT_EQ(fs::read_symlink(store_ / "latest"), legacy);
}

TEST_F(HostToolchainInstall, local_mode_without_a_pack_or_archive_says_what_to_do)
{
    std::string error;
    EXPECT_EQ(ensure(0, "", &error), 0);
    EXPECT_EQ(error, "No portable toolchain found. Enable automatic download, pick a cmake-clang-v1 zip, or set "
                     "VANTREL_TOOLCHAIN_DIR.");
    // Mode 1 would otherwise go on towards a download; the missing project root is reported before
    // that.
    g_project_root[0] = '\0';
    EXPECT_EQ(ensure(1, "", &error), 0);
    EXPECT_EQ(error, "Project root is not available.");
}

// Adds a release service on the loopback interface. The manager is pointed at it through two
// environment variables, and each test says through the configuration file what the service
// answers and reads from its log what was asked.
class HostToolchainRelease : public HostToolchainInstall {
protected:
    void SetUp() override
    {
        HostToolchainInstall::SetUp();
        config_ = root_ / "server.json";
        log_ = root_ / "requests.log";
        // Written before the start, since the server is given this file. Tests write it again
        // while the server runs to change its answers.
        configure(R"("api_status": 200, "tag": "v1.0.15")");
        ASSERT_TRUE(server_.start(config_));
        // Set after the start, when the server can say under which address it is reached.
        setenv("CORVALITH_TOOLCHAIN_API_BASE", server_.base().c_str(), 1);
        setenv("CORVALITH_TOOLCHAIN_WEB_BASE", server_.base().c_str(), 1);
    }

    void TearDown() override
    {
        // Stopped first, because its configuration and log lie in the sandbox that the base class
        // then takes down.
        server_.stop();
        HostToolchainInstall::TearDown();
    }

    // The server's configuration: the fields given and where it logs.
    void configure(const std::string& fields)
    {
        // Builds the JSON by joining text, so fields must be ready-made members without the outer
        // braces, such as "tag": "v1.0.15". The asset name is taken from the manager's own release
        // data, so both mean the same file.
        write_file(config_, "{\"repository\": \"" + std::string(kRepository) + "\", \"log\": \"" + log_.string() +
                                "\", \"asset\": \"" + g_toolchain_release.asset_name + "\", " + fields + "}");
    }

    // Requests since the last call, as "METHOD path".
    std::vector<std::string> take_requests()
    {
        std::vector<std::string> requests;
        // No log file means no request has arrived since the last call, and the result is empty.
        std::istringstream lines(read_file(log_).value_or(""));
        for (std::string line; std::getline(lines, line);) {
            // A small reader for one string field of a log line. The 5 counts the characters
            // around the name: its two quotes, the colon, the space and the quote that opens the
            // value. For "path" found at 0 the value begins at 9. A field that is absent reads as
            // "-".
            const auto field = [&line](const std::string& name) {
                const size_t at = line.find("\"" + name + "\": \"");
                if (at == std::string::npos) return std::string("-");
                const size_t start = at + name.size() + 5;
                return line.substr(start, line.find('"', start) - start);
            };
            requests.push_back(field("method") + " " + field("path"));
            // Collected over all calls in a test and not cleared, so one check at the end covers
            // each request that was read.
            agents_.insert(field("agent"));
        }
        // Removing the log is what makes the next call start afresh.
        fs::remove(log_);
        return requests;
    }

    fs::path config_, log_;
    host_test::ReleaseServer server_;
    std::set<std::string> agents_;
};

TEST_F(HostToolchainRelease, the_update_check_asks_the_api_then_the_release_page)
{
    // The API is asked with GET because its body holds the tag; for the page HEAD is enough, as
    // the tag is read from the address it redirects to.
    const std::string api = std::string("GET /repos/") + kRepository + "/releases/latest";
    const std::string page = std::string("HEAD /") + kRepository + "/releases/latest";
    struct Case {
        const char* name;
        const char* skip;          // VANTREL_TOOLCHAIN_SKIP_UPDATE, null unset
        const char* installed;     // version of the installed pack, null none
        const char* server;        // server fields
        int answer;
        const char* current;
        const char* latest;
        std::vector<std::string> requests;
    };
    // "0" and an empty setting leave the check on, while "1" stops it before any request and
    // blanks both texts. When the API answers 404 the page is asked, and following its redirect
    // makes a third request; the tag ends at the "?". "v1.0.15" and "1.0.15" count as the same
    // version. Without an installed version the newest one is still filled in, but the answer
    // stays 0.
    const Case cases[] = {
        {"newer on the API", nullptr, "1.0.14", R"("tag": "v1.0.15")", 1, "1.0.14", "v1.0.15", {api}},
        {"\"0\" still checks", "0", "1.0.14", R"("tag": "v1.0.15")", 1, "1.0.14", "v1.0.15", {api}},
        {"switched off", "1", "1.0.14", R"("tag": "v1.0.15")", 0, "", "", {}},
        {"the API refuses: the page's redirect names the tag", "", "1.0.14",
         R"("api_status": 404, "redirect": "/vantrel/cmake-clang-v1/releases/tag/v1.0.15?x=1")", 1, "1.0.14",
         "v1.0.15", {api, page, std::string("HEAD /") + kRepository + "/releases/tag/v1.0.15?x=1"}},
        {"already the newest", nullptr, "v1.0.15", R"("tag": "1.0.15")", 0, "v1.0.15", "1.0.15", {api}},
        {"no version installed", nullptr, nullptr, R"("tag": "v1.0.15")", 0, "", "v1.0.15", {api}},
    };
    int index = 0;
    for (const Case& c : cases) {
        const fs::path pack = make_stub_pack(root_ / ("packs/p" + std::to_string(index++)), c.installed);
        setenv("VANTREL_TOOLCHAIN_DIR", pack.c_str(), 1);
        host_env_reset_overlay(); // the earlier case's activation
        if (c.skip)
            setenv("VANTREL_TOOLCHAIN_SKIP_UPDATE", c.skip, 1);
        else
            unsetenv("VANTREL_TOOLCHAIN_SKIP_UPDATE");
        configure(c.server);
        // Throws away what was logged before this case, so the comparison below sees this check's
        // requests only.
        take_requests();
        // Filled with "x" so that an output the function leaves untouched is told apart from one
        // it sets to the empty string, as it should when the check is switched off.
        char current[64] = "x";
        char latest[64] = "x";
        EXPECT_EQ(host_toolchain_update_available(current, sizeof current, latest, sizeof latest), c.answer) << c.name;
        EXPECT_STREQ(current, c.current) << c.name;
        EXPECT_STREQ(latest, c.latest) << c.name;
        EXPECT_EQ(take_requests(), c.requests) << c.name;
    }
    // Each request carried this agent name; a missing one would have added "-" to the set.
    EXPECT_EQ(agents_, (std::set<std::string>{"corvalith-codegen"}));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "the answer's temporary folder is removed";
}

TEST_F(HostToolchainRelease, a_download_installs_only_with_the_digest_this_build_expects)
{
    const fs::path zip = debian_zip("pack", "1.0.14");
    configure(R"("asset_file": ")" + zip.string() + "\"");
    const std::string download =
        std::string("GET /") + kRepository + "/releases/latest/download/" + g_toolchain_release.asset_name;
    // Room for 64 hexadecimal digits and the closing null.
    char digest[65];
    const std::string bytes = read_file(zip).value_or("");
    psx_sha256_hex(bytes.data(), bytes.size(), digest);

    // No digest: nothing is fetched.
    std::string error;
    EXPECT_EQ(ensure(1, "", &error), 0);
    EXPECT_EQ(error, "This build has no SHA-256 for the toolchain download, so nothing is downloaded. Pick a "
                     "cmake-clang-v1 zip, or set VANTREL_TOOLCHAIN_DIR.");
    // The refusal comes before the first request, not after a download that could not be checked.
    EXPECT_TRUE(take_requests().empty());

    // Another digest: fetched, but nothing is extracted.
    const std::string wrong(64, 'a');
    // The release data holds a pointer and no copy, so the string has to stay alive through the
    // calls that follow.
    g_toolchain_release.asset_sha256 = wrong.c_str();
    EXPECT_EQ(ensure(1, "", &error), 0);
    EXPECT_EQ(error, "Downloaded toolchain does not match the SHA-256 this build expects; nothing was installed.");
    // Exactly one request: a wrong digest is not followed by another try.
    EXPECT_EQ(take_requests(), std::vector<std::string>{download});
    EXPECT_FALSE(fs::exists(store_ / ".staging-host"));
    EXPECT_TRUE(visible_store_entries().empty());
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "the download folder is removed";

    // The digest of the asset (in capitals too): installed and ready.
    std::string upper = digest;
    // Digits are unchanged by toupper, so this is the same digest with A to F as capitals, and the
    // comparison has to accept it.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return std::toupper(c); });
    g_toolchain_release.asset_sha256 = upper.c_str();
    ProgressLog log;
    ASSERT_EQ(ensure(1, "", &error, &log), 1) << error;
    EXPECT_EQ(take_requests(), std::vector<std::string>{download});
    EXPECT_EQ(visible_store_entries(), (std::set<std::string>{"1.0.14", "latest"}));
    // ASSERT, because the lines below index into the list.
    ASSERT_GE(log.calls.size(), 3u);
    EXPECT_EQ(log.calls[1], std::make_pair(std::string("Downloading latest portable cmake/clang…"), 0.05f));
    EXPECT_EQ(log.calls[2], std::make_pair(std::string("Downloading portable cmake/clang…"), 0.1f));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));

    // An update downloads even though the pack works.
    log.calls.clear();
    // Mode 2 does not stop at the ready pack, as mode 1 does in the install test; the request
    // logged below shows it.
    ASSERT_EQ(ensure(2, "", &error, &log), 1) << error;
    EXPECT_EQ(take_requests(), std::vector<std::string>{download});
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls[0], std::make_pair(std::string("Preparing toolchain update…"), 0.03f));
    EXPECT_EQ(agents_, (std::set<std::string>{"corvalith-codegen"}));
}

TEST_F(HostToolchainRelease, a_download_gone_wrong_installs_nothing_says_why_and_a_retry_works)
{
    const fs::path zip = debian_zip("pack", "1.0.14");
    const std::string bytes = read_file(zip).value_or("");
    char digest[65];
    psx_sha256_hex(bytes.data(), bytes.size(), digest);
    g_toolchain_release.asset_sha256 = digest;
    // A pack of another content: what an answer with the right status but
    // the wrong body (an error page, a stale mirror) delivers.
    const fs::path other = make_zip("other", [](const fs::path& tree) {
        make_stub_pack(tree / "cmake-clang-v1", "1.0.14");
    });
    const std::string asset = R"("asset_file": ")" + zip.string() + "\"";
    struct Case {
        const char* name;
        std::string server;
        const char* error;
    };
    // The cut comes after half of the real size, so the file is partly there when the connection
    // drops. Failures of the transfer give the curl message; a complete but different file gets
    // through curl and fails at the digest.
    const Case cases[] = {
        {"an error page", asset + R"(, "asset_status": 403)", "Toolchain download failed (curl)."},
        {"not found", asset + R"(, "asset_status": 404)", "Toolchain download failed (curl)."},
        {"the connection lost half-way", asset + ", \"asset_cut\": " + std::to_string(bytes.size() / 2),
         "Toolchain download failed (curl)."},
        {"another file", R"("asset_file": ")" + other.string() + "\"",
         "Downloaded toolchain does not match the SHA-256 this build expects; nothing was installed."},
    };
    for (const Case& c : cases) {
        configure(c.server);
        std::string error;
        EXPECT_EQ(ensure(1, "", &error), 0) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_TRUE(visible_store_entries().empty()) << c.name;
        EXPECT_FALSE(fs::exists(store_ / ".staging-host")) << c.name;
        EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << c.name << ": the download folder is removed";
    }
    // The same process tries again with a good answer, so nothing left by the four failures stands
    // in the way.
    configure(asset);
    std::string error;
    EXPECT_EQ(ensure(1, "", &error), 1) << error;
    EXPECT_EQ(visible_store_entries(), (std::set<std::string>{"1.0.14", "latest"}));

    // An update that cannot download leaves the installed pack working.
    configure(asset + R"(, "asset_status": 404)");
    EXPECT_EQ(ensure(2, "", &error), 0);
    EXPECT_EQ(error, "Toolchain download failed (curl).");
    EXPECT_EQ(visible_store_entries(), (std::set<std::string>{"1.0.14", "latest"}));
    EXPECT_EQ(host_toolchain_is_ready(), 1);
    // The server still answers 404, so this success can come only from the installed pack.
    EXPECT_EQ(ensure(1, "", &error), 1) << error;
}

TEST_F(HostToolchainRelease, a_download_that_stops_arriving_fails_and_says_why)
{
    const fs::path zip = debian_zip("pack", "1.0.14");
    const std::string bytes = read_file(zip).value_or("");
    char digest[65];
    psx_sha256_hex(bytes.data(), bytes.size(), digest);
    g_toolchain_release.asset_sha256 = digest;
    // Shortens the wait before a silent connection is given up, so that the test does not take the
    // normal time.
    g_toolchain_release.stall_seconds = 1;
    // The answer's header, then an open connection that sends nothing more
    // (after some bytes curl's average speed takes seconds longer to fall).
    configure(R"("asset_file": ")" + zip.string() + R"(", "asset_stall": 0)");

    std::string error;
    // Runs in another thread so that a download that hangs cannot hang the test. The error string
    // is shared by reference and read only after get() has returned.
    std::future<int> job = std::async(std::launch::async, [&] { return ensure(1, "", &error); });
    const bool ended = job.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the download was still waiting after a minute";
    // A future from std::async waits for its job, and so does get() below. Stopping the server
    // breaks the connection, so the job can end and the test fails instead of standing still.
    if (!ended) server_.stop(); // lets the waiting download end
    EXPECT_EQ(job.get(), 0);
    // A longer text than for other failed transfers: a stall is told apart from an error status or
    // a lost connection.
    EXPECT_EQ(error, "Toolchain download failed (curl): nothing arrived for too long.");
    EXPECT_TRUE(visible_store_entries().empty());
    EXPECT_FALSE(fs::exists(store_ / ".staging-host"));
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << "the download folder is removed";
}

} // namespace
