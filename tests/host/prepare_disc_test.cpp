// Disc preparation: a stand-in tools/prepare_disc.py two folders above the
// executable converts a dump into "Skarnholt (USA)" under zubl/ beside the
// tools folder; the callback answers the image, refuses what is no dump and
// names a failed converter. A converter other users could have written is
// never run.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "host/bios.h"
#include "host/prepare_disc.h"
#include "tests/host/codegen_fixtures.h"
#include "tests/host/host_sandbox.h"

namespace {

using host_test::HostSandbox;
using host_test::read_file;
using host_test::write_file;
namespace fs = std::filesystem;

// Records its arguments (0x1F between them) in calls.txt beside itself and
// acts on the dump's content: "fail" exits 5, "nothing" writes nothing,
// "bin-only" writes only the image, anything else the cue sheet and image.
constexpr const char* kConverter = R"(#!/usr/bin/env python3
import os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "calls.txt"), "a") as log:
    log.write("\x1f".join(sys.argv[1:]) + "\n")
dump, out = sys.argv[1], sys.argv[sys.argv.index("--out-dir") + 1]
content = open(dump).read()
if content == "fail":
    sys.exit(5)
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
        // Blanks and quotes reach the converter as one argument.
        EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{source.string(), "--out-dir", out}})) << c.name;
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

    // No buffers to answer into: nothing runs.
    g_lnch_argv0 = exe_.c_str();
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

} // namespace
