// Stand-ins for what the codegen jobs and the toolchain manager reach
// outside the system: a project whose generator script is the fake generator
// (tests/host/fixtures/fake_generator.py), toolchain packs (scripts that
// succeed or fail, or links to Debian's cmake, clang, ld.lld and python3),
// pack archives made with zip, and a loopback release service
// (tests/host/fixtures/release_server.py).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/host/host_test_files.h"

namespace host_test {

namespace fs = std::filesystem;

inline constexpr const char* kFakeGenerator = CORVALITH_SOURCE_DIR "/tests/host/fixtures/fake_generator.py";
inline constexpr const char* kReleaseServer = CORVALITH_SOURCE_DIR "/tests/host/fixtures/release_server.py";
inline constexpr const char* kPython = "/usr/bin/python3";

// Every progress call a job makes, in order; a null text is "(null)".
struct ProgressLog {
    std::vector<std::pair<std::string, float>> calls;

    static void record(void* user, const char* text, float fraction)
    {
        static_cast<ProgressLog*>(user)->calls.emplace_back(text ? text : "(null)", fraction);
    }
};

// A project the codegen host takes: game.toml, the fake generator as the
// generator script, and (with_build) a build-release folder.
inline fs::path make_codegen_project(const fs::path& root, bool with_build = true)
{
    write_file(root / "game.toml", "[game]\nname = \"Skarnholt\"\n");
    write_file(root / "corvalith/corvalith_cli.py", read_file(kFakeGenerator).value_or(""), true);
    if (with_build) fs::create_directories(root / "build-release");
    return root;
}

// What the fake generator does per command (see fake_generator.py).
inline void write_generator_plan(const fs::path& project, const std::string& json)
{
    write_file(project / "corvalith/plan.json", json);
}

// One run of the fake generator: its arguments after the script, and the
// CORVALITH_TOOLCHAIN_DIR it was given ("-" when unset).
struct GeneratorCall {
    std::vector<std::string> args;
    std::string toolchain_dir;
};

inline std::vector<GeneratorCall> generator_calls(const fs::path& project)
{
    std::vector<GeneratorCall> calls;
    std::istringstream lines(read_file(project / "corvalith/calls.txt").value_or(""));
    for (std::string line; std::getline(lines, line);) {
        GeneratorCall call;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\x1f');) call.args.push_back(field);
        if (!call.args.empty()) {
            call.toolchain_dir = call.args.back();
            call.args.pop_back();
        }
        calls.push_back(call);
    }
    return calls;
}

// A pack root whose tools are scripts that succeed (or fail): enough for the
// search, not for the health probe.
inline fs::path make_stub_pack(const fs::path& root, const char* version = nullptr, bool tools_succeed = true)
{
    const char* script = tools_succeed ? "#!/bin/sh\nexit 0\n" : "#!/bin/sh\nexit 1\n";
    for (const char* tool : {"cmake", "clang", "ld.lld"}) write_file(root / "bin" / tool, script, true);
    if (version) write_file(root / "vantrel-toolchain.json", std::string("{\"version\":\"") + version + "\"}\n");
    return root;
}

// A pack of links to the installed tools, able to compile and link.
inline fs::path make_debian_pack(const fs::path& root, const char* version = "1.0.14")
{
    fs::create_directories(root / "bin");
    fs::create_directories(root / "python/bin");
    fs::create_symlink("/usr/bin/cmake", root / "bin/cmake");
    fs::create_symlink("/usr/bin/clang", root / "bin/clang");
    fs::create_symlink("/usr/bin/ld.lld", root / "bin/ld.lld");
    fs::create_symlink(kPython, root / "python/bin/python3");
    if (version) write_file(root / "vantrel-toolchain.json", std::string("{\"version\": \"") + version + "\"}");
    return root;
}

// Runs argv (argv[0] looked up on PATH) in cwd with its output discarded;
// true when it exited with status 0.
inline bool run_quietly(const fs::path& cwd, std::vector<std::string> argv)
{
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0 || !freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr))
            _exit(126);
        execvp(pointers[0], pointers.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Zips the entries of folder (links kept as links) into archive.
inline bool zip_folder(const fs::path& folder, const fs::path& archive)
{
    return run_quietly(folder, {"zip", "-q", "-r", "-y", archive.string(), "."});
}

// The loopback release service, stopped with the object. Its configuration
// file is read again for every request, so a test may change it between calls.
class ReleaseServer {
public:
    ~ReleaseServer() { stop(); }

    // Starts the server on the configuration at config; false when it did
    // not say its port.
    bool start(const fs::path& config)
    {
        int fds[2];
        if (pipe(fds) != 0) return false;
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execl(kPython, kPython, kReleaseServer, config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char line[32] = {};
        ssize_t got = 0;
        while (got < static_cast<ssize_t>(sizeof line - 1)) {
            const ssize_t n = read(fds[0], line + got, 1);
            if (n <= 0 || line[got] == '\n') break;
            got += n;
        }
        close(fds[0]);
        port_ = std::atoi(line);
        return pid_ > 0 && port_ > 0;
    }

    void stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace host_test
