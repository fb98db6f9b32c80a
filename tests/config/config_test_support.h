// Test support for the configuration tests: a temporary folder that is removed
// afterwards, whole-file read and write helpers, a deadline for calls that
// must not block, and a writer caught by a signal in the middle of a file.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace config_test {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvalith-config-XXXXXX").string();
        if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Runs fn in a child process that is killed after `seconds`; true when fn
// returned in time and reported success. A call that blocks (on a FIFO, say)
// fails the test instead of hanging the test program.
inline bool finishes_within(unsigned seconds, const std::function<bool()>& fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(seconds);
        _exit(fn() ? 0 : 1);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs write in a child process that is caught by sig (SIGKILL, as by kill -9,
// or SIGSTOP) at its first write past the 16th byte of any file: the file it
// was writing is left half-written. Returns the child's pid when it died of
// SIGKILL (reaped) or stopped (the caller kills it), -1 otherwise.
inline int g_mid_write_signal = SIGKILL;
inline pid_t caught_mid_write(int sig, const std::function<void()>& write)
{
    g_mid_write_signal = sig;
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // Writing past the file-size limit raises SIGXFSZ inside write(2).
        signal(SIGXFSZ, [](int) { raise(g_mid_write_signal); });
        const rlimit limit{16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        write();
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, WUNTRACED) != pid) return -1;
    if (sig == SIGSTOP) return WIFSTOPPED(status) ? pid : -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? pid : -1;
}

// [game] with every executable-layout key (so no executable is read) and
// [recompiler] with its one required key, last: keys appended to this text
// land in [recompiler].
inline constexpr const char* kGameKeys = R"([game]
name = "Skarnholt"
exe = "SKAR.EXE"
load_address = "80010000"
entry_pc = "80010010"
text_size = "1000"
stack_base = "801FFF00"

[recompiler]
seeds = "seeds.toml"
)";

// A complete [widescreen.cull.aspect_cone] table without its sites.
inline constexpr const char* kAspectConeTable = R"([widescreen.cull.aspect_cone]
forward_addr = "800B0000"
object_type_offset = 12
object_reg = 4
x_reg = 5
z_reg = 6
y_reg = 7
queue_count_addrs = ["800B1000", "800B1002", "800B1004"]
queue_capacities = [64, 32, 16]
queue_type_masks = ["1", "2", "4"]
)";

inline std::filesystem::path fixtures() { return std::filesystem::path(CORVALITH_SOURCE_DIR) / "tests/config/fixtures"; }

} // namespace config_test
