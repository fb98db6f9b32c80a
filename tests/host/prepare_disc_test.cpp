// Disc preparation: a stand-in tools/prepare_disc.py two folders above the
// executable converts a dump into "Skarnholt (USA)" under zubl/ beside the
// tools folder; the callback answers the image, refuses what is no dump and
// names a failed converter. A converter other users could have written is
// never run.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "host/bios.h"
#include "host/host_files.h"
#include "host/prepare_disc.h"
#include "tests/host/codegen_fixtures.h"
#include "tests/host/host_sandbox.h"

namespace {

using host_test::HostSandbox;
using host_test::read_file;
using host_test::write_file;
namespace fs = std::filesystem;

// Records its arguments (0x1F between them) in calls.txt beside itself and
// acts on the dump's content: "fail" exits 5, "partial" writes part of the
// image and exits 3, "nothing" writes nothing, "bin-only" writes only the
// image, anything else the cue sheet and image.
constexpr const char* kConverter = R"(#!/usr/bin/env python3
import os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls.txt"), "a") as log:
    log.write("\x1f".join(sys.argv[1:]) + "\n")
dump, out = sys.argv[1], sys.argv[sys.argv.index("--out-dir") + 1]
content = open(dump).read()
if content == "fail":
    sys.exit(5)
if content == "partial":
    open(os.path.join(out, "Skarnholt (USA).bin"), "w").write("half")
    sys.exit(3)
if content != "nothing":
    open(os.path.join(out, "Skarnholt (USA).bin"), "w").write("image")
    if content != "bin-only":
        open(os.path.join(out, "Skarnholt (USA).cue"), "w").write("FILE \"Skarnholt (USA).bin\" BINARY\n")
)";

class HostPrepareDisc : public HostSandbox {
protected:
    void SetUp() override
    {
        HostSandbox::SetUp();
        suite_ = make_dir("suite");
        script_ = suite_ / "tools/prepare_disc.py";
        write_file(script_, kConverter, true);
        exe_ = (make_dir("suite/apps/corvalith") / "corvalith").string();
        write_file(exe_, "", true);
        g_lnch_argv0 = exe_.c_str();
        // The interpreters the callback starts by name.
        const fs::path bin = make_dir("interpreters");
        fs::create_symlink(host_test::kPython, bin / "python3");
        fs::create_symlink(host_test::kPython, bin / "python");
        setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    }

    void TearDown() override
    {
        g_lnch_argv0 = nullptr;
        HostSandbox::TearDown();
    }

    fs::path dump(const std::string& name, const std::string& content)
    {
        const fs::path path = root_ / "dumps" / name;
        write_file(path, content);
        return path;
    }

    std::vector<std::vector<std::string>> calls()
    {
        std::vector<std::vector<std::string>> runs;
        std::istringstream lines(read_file(suite_ / "tools/calls.txt").value_or(""));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> args;
            std::istringstream fields(line);
            for (std::string field; std::getline(fields, field, '\x1f');) args.push_back(field);
            runs.push_back(args);
        }
        fs::remove(suite_ / "tools/calls.txt");
        return runs;
    }

    fs::path suite_, script_;
    std::string exe_;
};

TEST_F(HostPrepareDisc, a_dump_is_converted_beside_the_tools_folder_and_its_image_answered)
{
    const std::string out = (suite_ / "zubl").string();
    const std::string staging = out + "/.converting";
    struct Case {
        const char* name;
        const char* content;
    };
    for (const Case& c : {Case{"both written", "ok"}, Case{"image only", "bin-only"}}) {
        fs::remove_all(suite_ / "zubl");
        const fs::path source = dump("my \"odd\" 'dump' $(name).img", c.content);
        char result[512] = "";
        char error[256] = "untouched";
        ASSERT_EQ(ae_prepare_disc(source.c_str(), result, sizeof result, error, sizeof error), 1) << c.name << error;
        EXPECT_EQ(std::string(result), out + "/Skarnholt (USA).bin") << c.name;
        EXPECT_STREQ(error, "") << c.name;
        EXPECT_EQ(read_file(result), "image") << c.name;
        // Blanks and quotes reach the converter as one argument; it writes
        // into a folder of its own that is gone once its outputs are in place.
        EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{source.string(), "--out-dir", staging}})) << c.name;
        EXPECT_FALSE(fs::exists(staging)) << c.name;
    }
    EXPECT_FALSE(fs::exists(suite_ / "apps/corvalith/zubl"));
}

TEST_F(HostPrepareDisc, what_is_no_dump_or_no_image_is_refused_with_its_reason)
{
    make_dir("dumps/a-folder");
    struct Case {
        const char* name;
        fs::path dump;
        const char* error;
        size_t runs; // converter runs: python3, then python when that failed
    };
    const Case cases[] = {
        {"a folder", root_ / "dumps/a-folder", "Source dump not found.", 0},
        {"no file", root_ / "dumps/missing.img", "Source dump not found.", 0},
        {"the converter fails", dump("fail.img", "fail"),
         "prepare_disc.py failed (exit 5). Check the dump is 2448 bytes/sector.", 2},
        {"the converter writes nothing", dump("nothing.img", "nothing"),
         "prepare_disc finished but no .cue/.bin was written.", 1},
    };
    for (const Case& c : cases) {
        char result[512] = "x";
        char error[256] = "";
        EXPECT_EQ(ae_prepare_disc(c.dump.c_str(), result, sizeof result, error, sizeof error), 0) << c.name;
        EXPECT_STREQ(error, c.error) << c.name;
        EXPECT_STREQ(result, "") << c.name;
        EXPECT_EQ(calls().size(), c.runs) << c.name;
    }

    // Without a converter near the executable.
    const std::string elsewhere = (make_dir("other/app") / "corvalith").string();
    g_lnch_argv0 = elsewhere.c_str();
    char result[512] = "";
    char error[256] = "";
    const fs::path source = dump("ok.img", "ok");
    EXPECT_EQ(ae_prepare_disc(source.c_str(), result, sizeof result, error, sizeof error), 0);
    EXPECT_STREQ(error, "tools/prepare_disc.py not found near the executable.");
    OrbelLauncherCHostConfig host{};
    host_offer_prepare_disc(&host);
    EXPECT_EQ(host.prepare_disc, nullptr);

    g_lnch_argv0 = exe_.c_str();
    // A path cut to fit the answer would name another file.
    char small[16] = "x";
    EXPECT_EQ(ae_prepare_disc(source.c_str(), small, sizeof small, error, sizeof error), 0);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(std::string(error),
              "The converted disc's path is too long: " + (suite_ / "zubl/Skarnholt (USA).bin").string());
    calls();

    // No buffers to answer into: nothing runs.
    EXPECT_EQ(ae_prepare_disc(source.c_str(), nullptr, 0, error, sizeof error), 0);
    EXPECT_EQ(ae_prepare_disc(nullptr, result, sizeof result, nullptr, 0), 0);
    EXPECT_TRUE(calls().empty());
}

TEST_F(HostPrepareDisc, a_converter_others_can_write_is_never_run_nor_offered)
{
    OrbelLauncherCHostConfig offered{};
    host_offer_prepare_disc(&offered);
    EXPECT_EQ(offered.prepare_disc, &ae_prepare_disc);
    EXPECT_STREQ(offered.prepare_label, "Convert 2448-byte dump…");
    EXPECT_STREQ(offered.prepare_tooltip, "If you have a 2448-byte/sector Zubl ISO dump, convert it to a MODE2/2352 "
                                          ".bin/.cue under zubl/ (same as tools/prepare_disc.py).");

    const fs::path source = dump("ok.img", "ok");
    for (const fs::path& opened : {script_, script_.parent_path()}) {
        fs::permissions(opened, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
        char result[512] = "";
        char error[256] = "";
        const std::string said = host_test::stderr_of(
            [&] { EXPECT_EQ(ae_prepare_disc(source.c_str(), result, sizeof result, error, sizeof error), 0); });
        EXPECT_EQ(std::string(error), "Not running " + script_.string() + ": other users can write to it.") << opened;
        EXPECT_NE(said.find("corvalith: not running " + script_.string()), std::string::npos) << said;
        EXPECT_TRUE(calls().empty()) << opened;
        OrbelLauncherCHostConfig host{};
        host_offer_prepare_disc(&host);
        EXPECT_EQ(host.prepare_disc, nullptr) << opened;
        EXPECT_EQ(host.prepare_label, nullptr) << opened;
        fs::permissions(opened, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
    }
}

TEST_F(HostPrepareDisc, a_failed_or_empty_run_leaves_the_earlier_image_whole_and_nothing_half_written)
{
    const fs::path image = suite_ / "zubl/Skarnholt (USA).bin";
    const fs::path cue = suite_ / "zubl/Skarnholt (USA).cue";
    char result[512] = "";
    char error[256] = "";
    ASSERT_EQ(ae_prepare_disc(dump("good.img", "ok").c_str(), result, sizeof result, error, sizeof error), 1) << error;
    calls();

    struct Case {
        const char* name;
        const char* content;
        const char* error;
        size_t runs;
    };
    const Case cases[] = {
        {"the converter dies half-way", "partial",
         "prepare_disc.py failed (exit 3). Check the dump is 2448 bytes/sector.", 2},
        {"the converter writes nothing", "nothing", "prepare_disc finished but no .cue/.bin was written.", 1},
    };
    for (const Case& c : cases) {
        std::strcpy(result, "x");
        ASSERT_EQ(ae_prepare_disc(dump("next.img", c.content).c_str(), result, sizeof result, error, sizeof error), 0)
            << c.name;
        EXPECT_STREQ(error, c.error) << c.name;
        EXPECT_STREQ(result, "") << c.name;
        EXPECT_EQ(calls().size(), c.runs) << c.name;
        EXPECT_EQ(read_file(image), "image") << c.name;
        EXPECT_EQ(read_file(cue), "FILE \"Skarnholt (USA).bin\" BINARY\n") << c.name;
        EXPECT_FALSE(fs::exists(suite_ / "zubl/.converting")) << c.name;
    }

    // A run that writes only the image takes the earlier cue sheet away with
    // the earlier image: what is left describes one conversion.
    ASSERT_EQ(ae_prepare_disc(dump("next.img", "bin-only").c_str(), result, sizeof result, error, sizeof error), 1);
    EXPECT_EQ(std::string(result), image.string());
    EXPECT_FALSE(fs::exists(cue));
}

TEST_F(HostPrepareDisc, the_dump_and_files_linked_from_the_output_folder_are_never_written)
{
    // The converter's own output chosen as the dump.
    const fs::path image = make_dir("suite/zubl") / "Skarnholt (USA).bin";
    write_file(image, "ok");
    char result[512] = "";
    char error[256] = "";
    EXPECT_EQ(ae_prepare_disc(image.c_str(), result, sizeof result, error, sizeof error), 0);
    EXPECT_EQ(std::string(error), "That file is the converter's own output; choose the original 2448-byte dump.");
    EXPECT_EQ(read_file(image), "ok");
    // Or a file left in its working folder by a run that was killed.
    const fs::path left = make_dir("suite/zubl/.converting") / "left.img";
    write_file(left, "ok");
    EXPECT_EQ(ae_prepare_disc(left.c_str(), result, sizeof result, error, sizeof error), 0);
    EXPECT_EQ(std::string(error), "That file is the converter's own output; choose the original 2448-byte dump.");
    EXPECT_EQ(read_file(left), "ok");
    EXPECT_TRUE(calls().empty());

    // An output name that links to a file of the user's: the link is
    // replaced, the file it names stays as it was.
    fs::remove(image);
    const fs::path kept = dump("keep.bin", "the user's own file");
    fs::create_symlink(kept, image);
    ASSERT_EQ(ae_prepare_disc(dump("ok.img", "ok").c_str(), result, sizeof result, error, sizeof error), 1) << error;
    EXPECT_EQ(read_file(kept), "the user's own file");
    EXPECT_FALSE(fs::is_symlink(image));
    EXPECT_EQ(read_file(image), "image");
    calls();

    // A relative dump name that begins with a dash reaches the converter as
    // a path, never as one of its options.
    dump("-o.img", "ok");
    fs::current_path(root_ / "dumps");
    ASSERT_EQ(ae_prepare_disc("-o.img", result, sizeof result, error, sizeof error), 1) << error;
    const auto runs = calls();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].at(0), (root_ / "dumps/-o.img").string());
}

TEST_F(HostPrepareDisc, a_folder_it_cannot_write_or_too_little_room_is_named_before_the_converter_runs)
{
    // A second launcher converting into the same folder.
    {
        make_dir("suite/zubl");
        HostFileLock other((suite_ / "zubl/.converting.lock").string(), true, false);
        ASSERT_TRUE(other.held());
        char result[512] = "";
        char error[256] = "";
        EXPECT_EQ(ae_prepare_disc(dump("ok.img", "ok").c_str(), result, sizeof result, error, sizeof error), 0);
        EXPECT_EQ(std::string(error), "Another conversion into " + (suite_ / "zubl").string() + " is running.");
        EXPECT_TRUE(calls().empty());
    }

    // More than the free room: the image needs 2352 of every 2448 bytes.
    const fs::path huge = dump("huge.img", "");
    struct statvfs room {};
    ASSERT_EQ(statvfs(root_.c_str(), &room), 0);
    const uint64_t free_bytes = static_cast<uint64_t>(room.f_bavail) * room.f_frsize;
    const uint64_t sectors = free_bytes / 2352 + 1024;
    // A filesystem that takes no file that large cannot show it.
    if (truncate(huge.c_str(), static_cast<off_t>(sectors * 2448)) == 0) {
        char result[512] = "";
        char error[256] = "";
        EXPECT_EQ(ae_prepare_disc(huge.c_str(), result, sizeof result, error, sizeof error), 0);
        const std::string no_room =
            "Not enough free space in " + (suite_ / "zubl").string() + " for the converted disc";
        EXPECT_EQ(std::string(error).rfind(no_room, 0), 0u) << error;
        EXPECT_TRUE(calls().empty());
    }
    fs::remove(huge);
    fs::remove_all(suite_ / "zubl");

    // Folders only root may write, tried by an ordinary user: the output
    // folder cannot be made, or it is there but takes nothing.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    const fs::path source = dump("ok.img", "ok");
    const fs::path err = root_ / "child.stderr";
    write_file(err, "");
    host_test::give_to_child(err);
    for (bool made : {false, true}) {
        if (made) make_dir("suite/zubl");
        const std::string expected = made ? "Cannot write in " + (suite_ / "zubl").string() + ": Permission denied."
                                          : "Cannot create " + (suite_ / "zubl").string() + ": Permission denied.";
        EXPECT_TRUE(host_test::run_in_child(err, [&] {
            char result[512] = "x";
            char error[256] = "";
            const int answer = ae_prepare_disc(source.c_str(), result, sizeof result, error, sizeof error);
            std::fprintf(stderr, "%d %s\n", answer, error);
            return answer == 0 && expected == error && result[0] == '\0';
        })) << made << read_file(err).value_or("");
        EXPECT_TRUE(calls().empty()) << made;
    }
}

} // namespace
