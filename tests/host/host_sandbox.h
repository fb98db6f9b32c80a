// Test sandbox for the setup host: a private temporary folder that HOME, the
// XDG data folder and TMPDIR point into, every toolchain and codegen variable
// unset and update checks off (host_env_sandbox.h), the host's environment
// overlay and codegen state put back as the program started, and the working
// folder restored afterwards. Also small file helpers for fixtures.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/codegen_host.h"
#include "host/host_process.h"
#include "host/launch_paths.h"
#include "host/toolchain_install.h"
#include "runtime/core/psx_hash.h"
#include "tests/host/host_env_sandbox.h"
#include "tests/host/host_test_files.h"

namespace host_test {

namespace fs = std::filesystem;

// The smallest game.toml the loader takes, for the game "Skarnholt".
// How every run of the setup host without the launcher ends on standard
// error: the message when no BIOS file exists, then the last line.
inline constexpr const char* kSetupHostMessage =
    "Setup host — finish Generate & rebuild: This executable is the first-run setup host (no game/BIOS code "
    "linked).\n\nUse Generate & rebuild in the launcher. After that succeeds, open this same shortcut again — it "
    "starts the game from build-release/ (where bios/, mods/, and settings live).\n\nOr run "
    "build-release/<game>.exe directly.\n";
inline constexpr const char* kNoBiosLine = "corvalith: no BIOS selected; exiting.\n";

inline constexpr const char* kMinimalGameToml = R"([game]
name = "Skarnholt"
id = "SLUS_905.01"
exe = "SKAR.EXE"
load_address = "80010000"
entry_pc = "80010010"
text_size = "1000"

[recompiler]
seeds = "seeds.toml"
)";

// A file of size bytes (a repeating pattern) whose CRC-32 is crc: the last
// four bytes are chosen by running the CRC backwards from the wanted value.
// A validated BIOS dump cannot be shipped; this one checks the same.
inline void forge_crc_file(const fs::path& path, size_t size, uint32_t crc, uint8_t seed = 1)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    uint32_t reg = crc32_update(0xFFFFFFFFu, bytes.data(), size - 4);
    uint32_t wanted = ~crc;
    for (int i = 0; i < 32; ++i) wanted = (wanted & 0x80000000u) ? ((wanted ^ 0xEDB88320u) << 1) | 1u : wanted << 1;
    const uint32_t tail = wanted ^ reg;
    for (int i = 0; i < 4; ++i) bytes[size - 4 + i] = static_cast<char>((tail >> (8 * i)) & 0xFF);
    write_file(path, bytes);
}

// The launch-check services as the program started (the disc reader wired
// in), taken before any test could change them; fixtures put them back.
inline const HostLaunchCheckServices kLaunchServicesAtStart = g_launch_check_services;

// Runs fn in a child process whose standard error goes to stderr_file; when
// the tests run as root the child drops to the unprivileged user "nobody"
// first, because root passes every permission check. True when fn returned
// true. Files the child must write are handed over with give_to_child.
inline constexpr uid_t kUnprivilegedId = 65534;

inline bool run_in_child(const fs::path& stderr_file, const std::function<bool()>& fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd >= 0) dup2(fd, 2);
        if (geteuid() == 0 && (setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0)) _exit(3);
        _exit(fn() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs fn in a child process as the same user, standard error into
// stderr_file. True when the child exited with status 0 (fn returned true,
// or it replaced itself with a program that did).
inline bool run_in_child_as_is(const fs::path& stderr_file, const std::function<bool()>& fn)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        alarm(20);
        _exit(fn() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A finished run of a program: exit status (-1 when it did not exit) and what
// it printed on each stream.
struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs program with argv (argv[0] included) in cwd, the environment of this
// process plus extra NAME=VALUE entries; an alarm ends a run that hangs.
inline ProgramRun run_program(const fs::path& program, std::vector<std::string> argv, const fs::path& cwd,
                              const std::vector<std::string>& extra_env, const fs::path& capture_base)
{
    // An extra entry replaces the inherited one of its name.
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** entry = ::environ; *entry; ++entry) {
        const std::string inherited = *entry;
        const bool replaced = std::any_of(extra_env.begin(), extra_env.end(),
                                          [&](const std::string& e) { return name_of(e) == name_of(inherited); });
        if (!replaced) env.push_back(inherited);
    }
    for (const std::string& extra : extra_env) env.push_back(extra);
    std::vector<char*> argv_ptrs;
    for (std::string& a : argv) argv_ptrs.push_back(a.data());
    argv_ptrs.push_back(nullptr);
    std::vector<char*> env_ptrs;
    for (std::string& e : env) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    const std::string out_file = capture_base.string() + ".out";
    const std::string err_file = capture_base.string() + ".err";
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        alarm(30);
        execve(program.c_str(), argv_ptrs.data(), env_ptrs.data());
        _exit(127);
    }
    ProgramRun run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = read_file(out_file).value_or("");
    run.err = read_file(err_file).value_or("");
    return run;
}

inline void give_to_child(const fs::path& path)
{
    if (geteuid() == 0 && chown(path.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) ADD_FAILURE() << path;
}

// Captures what a call prints on standard error.
inline std::string stderr_of(const std::function<void()>& fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

// The job callbacks and release settings as the program started.
inline const CodegenHostJobs kCodegenJobsAtStart = g_codegen_jobs;
inline const ToolchainReleaseSettings kToolchainReleaseAtStart = g_toolchain_release;

inline void reset_codegen_state()
{
    g_cfg = nullptr;
    for (char* buffer : {g_project_root, g_display, g_cmake_target, g_exe_basename, g_exe_path, g_build_dir, g_cli_path,
                         g_game_toml, g_python, g_cmake, g_toolchain_bin, g_cli_toolchain_bin, g_wizard_bios,
                         g_tc_repair_note})
        buffer[0] = '\0';
    g_ready = false;
    g_wizard_bios_explicit = false;
    g_last_relaunch_exe[0] = '\0';
    g_codegen_jobs = kCodegenJobsAtStart;
    g_toolchain_release = kToolchainReleaseAtStart;
    g_launch_check_services = kLaunchServicesAtStart;
    g_lnch_expected_serial[0] = '\0';
    g_lnch_expected_crc = 0;
    g_lnch_has_crc = false;
    g_lnch_netplay_available = false;
    g_session_disc_fp[0] = '\0';
    host_env_reset_overlay();
}

class HostSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/corvalith-host-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        saved_cwd_ = fs::current_path();
        environment_.enter(root_);
        reset_codegen_state();
    }

    void TearDown() override
    {
        fs::current_path(saved_cwd_);
        environment_.leave();
        reset_codegen_state();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    void save(const char* name) { environment_.save(name); }
    void save_and_unset(const char* name) { environment_.save_and_unset(name); }

    // Folders made by the tests are 0755 so that the trust check of searched
    // project roots sees an ordinary user folder.
    fs::path make_dir(const fs::path& relative)
    {
        fs::path path = root_ / relative;
        fs::create_directories(path);
        return path;
    }

    fs::path root_;
    fs::path saved_cwd_;
    HostEnvironment environment_;
};

} // namespace host_test
