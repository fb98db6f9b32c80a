// Starting the setup host executable with a finished product build present:
// it changes to the project root and replaces itself with the product,
// adding "--launcher"; the switches that stop it and the cases where there
// is nothing to forward to leave it running its own start-up (here without
// the launcher, so it ends as the setup host does with status 1).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tests/host/host_sandbox.h"

extern char** environ;

namespace {

using host_test::HostSandbox;
using host_test::read_file;
using host_test::write_file;
namespace fs = std::filesystem;

constexpr const char* kSetupHost = CORVALITH_BINARY_DIR "/host/corvalith";
constexpr const char* kRecordingProduct =
    "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$0.record\"\n";

struct HostRun {
    int status = -1;
    std::string stderr_text;
    std::string stdout_text;
};

const std::string kOwnStartUp =
    std::string("corvalith: main() entered\n") + host_test::kSetupHostMessage + host_test::kNoBiosLine;

// Starts the setup host in cwd with args after argv[0] and extra NAME=VALUE
// entries; an alarm guards against a host that keeps re-executing itself.
// The launcher is kept closed: the test command's X server is there for
// window tests, not for this one.
HostRun run_setup_host(const fs::path& cwd, const std::vector<std::string>& args, const std::vector<std::string>& env_extra,
                   const fs::path& stderr_file)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
    env.emplace_back("PSX_NO_LAUNCHER=1");
    for (const std::string& extra : env_extra) env.push_back(extra);
    std::vector<std::string> argv{kSetupHost};
    argv.insert(argv.end(), args.begin(), args.end());

    std::vector<char*> argv_ptrs;
    for (std::string& a : argv) argv_ptrs.push_back(a.data());
    argv_ptrs.push_back(nullptr);
    std::vector<char*> env_ptrs;
    for (std::string& e : env) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 2);
        int out = open((stderr_file.string() + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) dup2(out, 1);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        alarm(20);
        execve(kSetupHost, argv_ptrs.data(), env_ptrs.data());
        _exit(127);
    }
    HostRun run;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.stderr_text = read_file(stderr_file).value_or("");
    run.stdout_text = read_file(stderr_file.string() + ".out").value_or("");
    return run;
}

class HostForwardProcess : public HostSandbox {
protected:
    fs::path make_project(const std::string& name, bool bios_sources = true)
    {
        fs::path root = make_dir(name);
        write_file(root / "game.toml", host_test::kMinimalGameToml);
        write_file(root / "corvalith/corvalith_cli.py", "");
        write_file(root / "generated/SLUS_905.01_dispatch.c", "");
        if (bios_sources) write_file(root / "corvalith/generated/SCPH1001_dispatch.c", "");
        write_file(root / "build-release/Skarnholt_Vorudozaze", kRecordingProduct, true);
        return root;
    }

    std::optional<std::string> record(const fs::path& project)
    {
        return read_file(project / "build-release/Skarnholt_Vorudozaze.record");
    }
};

TEST_F(HostForwardProcess, forwards_to_the_product_from_the_project_root_with_launcher_added_once)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string forwarded_args; // one per line
    };
    const Case cases[] = {
        {{"--bios", "my bios.bin"}, {}, "--bios\nmy bios.bin\n--launcher\n"},
        {{"--launcher", "--disc", "d.cue"}, {}, "--launcher\n--disc\nd.cue\n"},
        {{}, {}, "--launcher\n"},
        {{"x"}, {"CORVALITH_NO_FORWARD=0"}, "x\n--launcher\n"},
        {{}, {"CORVALITH_NO_FORWARD="}, "--launcher\n"},
        {{}, {"ZUBL_FORCE_SETUP=0"}, "--launcher\n"},
    };
    int index = 0;
    for (const Case& c : cases) {
        fs::path project = make_project("project" + std::to_string(index));
        fs::path start = make_dir("project" + std::to_string(index) + "/build-release");
        HostRun run = run_setup_host(start, c.args, c.env, root_ / ("stderr" + std::to_string(index++)));
        EXPECT_EQ(run.status, 0) << run.stderr_text;
        EXPECT_EQ(record(project), project.string() + "\n" + c.forwarded_args) << run.stderr_text;
        EXPECT_EQ(run.stderr_text.rfind("corvalith: main() entered\n", 0), 0u) << run.stderr_text;
        EXPECT_NE(run.stderr_text.find("corvalith-codegen: setup host forwarding to product build:\n  " +
                                       (project / "build-release/Skarnholt_Vorudozaze").string()),
                  std::string::npos)
            << run.stderr_text;
    }
}

// The product starts in the project root: a disc, game configuration or
// BIOS named relative to the folder the user started from would name
// another file there. Such a path that exists where the user is goes on
// absolute; a relative one that does not is left to the product's own
// search, and the values of other options are never touched.
TEST_F(HostForwardProcess, paths_named_relative_to_where_the_user_started_reach_the_product_absolute)
{
    fs::path project = make_project("project");
    fs::path start = make_dir("project/my games");
    write_file(start / "my disc.cue", "");
    write_file(start / "scph.bin", "");
    write_file(start / "mine.toml", "");
    write_file(start / "title", "");
    HostRun run = run_setup_host(start,
                                 {"--disc", "my disc.cue", "--game", "./mine.toml", "--window-title", "title", "scph.bin",
                                  "--bios", "elsewhere.bin", "--memcard-dir", "cards"},
                                 {}, root_ / "stderr");
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(record(project), project.string() + "\n--disc\n" + (start / "my disc.cue").string() + "\n--game\n" +
                                   (start / "mine.toml").string() + "\n--window-title\ntitle\n" +
                                   (start / "scph.bin").string() + "\n--bios\nelsewhere.bin\n--memcard-dir\ncards\n--launcher\n")
        << run.stderr_text;
}

TEST_F(HostForwardProcess, switches_and_unfinished_projects_keep_the_setup_host_running)
{
    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool bios_sources;
        bool remove_product;
    };
    const Case cases[] = {
        {"no-forward", {"CORVALITH_NO_FORWARD=1"}, true, false},
        {"no-forward-word", {"CORVALITH_NO_FORWARD=false"}, true, false},
        {"force-setup", {"ZUBL_FORCE_SETUP=yes"}, true, false},
        {"no-bios-sources", {}, false, false},
        {"no-product", {}, true, true},
    };
    for (const Case& c : cases) {
        fs::path project = make_project(c.name, c.bios_sources);
        if (c.remove_product) fs::remove(project / "build-release/Skarnholt_Vorudozaze");
        HostRun run = run_setup_host(project, {}, c.env, root_ / (std::string(c.name) + ".stderr"));
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_FALSE(record(project).has_value()) << c.name;
        EXPECT_EQ(run.stderr_text, kOwnStartUp) << c.name;
        EXPECT_NE(run.stdout_text.find("corvalith: loaded game config " + (project / "game.toml").string()),
                  std::string::npos)
            << c.name << ": " << run.stdout_text;
    }
}

TEST_F(HostForwardProcess, named_root_is_used_from_any_working_folder)
{
    fs::path project = make_project("named");
    HostRun run = run_setup_host(make_dir("elsewhere"), {}, {"ZUBL_PROJECT_ROOT=" + project.string()}, root_ / "err");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(record(project), project.string() + "\n--launcher\n");
}

TEST_F(HostForwardProcess, relative_root_and_build_folder_are_taken_from_where_the_host_started)
{
    // The host changes into the root before it runs the product; relative
    // names must already be absolute by then.
    fs::path project = make_project("rel");
    fs::rename(project / "build-release", project / "out");
    HostRun run = run_setup_host(root_, {}, {"ZUBL_PROJECT_ROOT=rel", "ZUBL_BUILD_DIR=rel/out"}, root_ / "err");
    EXPECT_EQ(run.status, 0) << run.stderr_text;
    EXPECT_EQ(read_file(project / "out/Skarnholt_Vorudozaze.record"), project.string() + "\n--launcher\n")
        << run.stderr_text;
}

TEST_F(HostForwardProcess, what_others_can_write_to_is_not_run_and_the_host_says_why)
{
    struct Case {
        const char* name;
        const char* opened; // relative to the project
        std::string said;
    } cases[] = {
        {"shared-root", "", "not using {root} as the project root: other users can write to it"},
        {"shared-build", "build-release",
         "not forwarding to {root}/build-release/Skarnholt_Vorudozaze: {root}/build-release: other users can write to it"},
        {"shared-product", "build-release/Skarnholt_Vorudozaze",
         "not forwarding to {root}/build-release/Skarnholt_Vorudozaze: {root}/build-release/Skarnholt_Vorudozaze: "
         "other users can write to it"},
    };
    for (Case& c : cases) {
        fs::path project = make_project(c.name);
        fs::permissions(project / c.opened, fs::perms::others_write, fs::perm_options::add);
        HostRun run = run_setup_host(project, {}, {}, root_ / (std::string(c.name) + ".err"));
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_FALSE(record(project).has_value()) << c.name;
        for (size_t at; (at = c.said.find("{root}")) != std::string::npos;) c.said.replace(at, 6, project.string());
        EXPECT_NE(run.stderr_text.find("corvalith-codegen: " + c.said + "\n"), std::string::npos)
            << c.name << ": " << run.stderr_text;
    }
}

TEST_F(HostForwardProcess, the_product_itself_does_not_forward_to_itself)
{
    fs::path project = make_project("self");
    fs::remove(project / "build-release/Skarnholt_Vorudozaze");
    fs::create_symlink(kSetupHost, project / "build-release/Skarnholt_Vorudozaze");
    HostRun run = run_setup_host(project, {}, {}, root_ / "err");
    EXPECT_EQ(run.status, 1) << run.stderr_text;
    EXPECT_EQ(run.stderr_text, kOwnStartUp);
}

} // namespace
