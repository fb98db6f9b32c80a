// Environment overlay and child-process start for the setup host (see
// host_process.h for why the process environment is never written).
#include "host/host_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "runtime/core/env_switch.h"

extern char** environ;

namespace {

std::mutex s_env_mutex;
std::map<std::string, std::string> s_env_overlay;

std::vector<char*> to_pointer_vector(const std::vector<std::string>& texts)
{
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const std::string& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

void apply_entry(std::vector<std::string>* env, const std::string& entry)
{
    size_t eq = entry.find('=');
    if (eq == std::string::npos) return;
    std::string prefix = entry.substr(0, eq + 1);
    for (std::string& existing : *env) {
        if (existing.compare(0, prefix.size(), prefix) == 0) {
            existing = entry;
            return;
        }
    }
    env->push_back(entry);
}

// The child groups running now; 0 marks a free slot. Lock-free atomics, so
// that a signal handler may read them. The host runs few children at once
// (one job, the UI thread's checks); one beyond the slots goes untracked.
constexpr int kChildSlots = 16;
std::atomic<pid_t> s_child_groups[kChildSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);
// Set once the groups were killed: the host is ending, and a job thread that
// still runs must not start a child that would outlive it.
std::atomic<bool> s_children_killed{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Spawns under way: a child whose spawn began before the kill but was not
// tracked yet would be missed by it, and outlive a host that ends meanwhile.
std::atomic<int> s_spawning{0};
static_assert(std::atomic<int>::is_always_lock_free);

} // namespace

void host_track_child_group(pid_t group)
{
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(host_kill_child_groups); });
    if (group <= 0) return;
    for (std::atomic<pid_t>& slot : s_child_groups) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, group)) break;
    }
    // Either the kill saw this slot or this sees the kill (both sequentially
    // consistent): a child started as the host ends goes too.
    if (s_children_killed.load()) kill(-group, SIGKILL);
}

void host_untrack_child_group(pid_t group)
{
    if (group <= 0) return;
    for (std::atomic<pid_t>& slot : s_child_groups) {
        pid_t expected = group;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

int host_spawn_tracked(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[])
{
    // Either this sees the kill and starts nothing, or the kill sees this
    // spawn under way and waits until its group is tracked.
    s_spawning.fetch_add(1);
    if (s_children_killed.load()) {
        s_spawning.fetch_sub(1);
        return ECANCELED;
    }
    const int rc = posix_spawn(pid, path, actions, attributes, argv, envp);
    if (rc == 0) host_track_child_group(*pid);
    s_spawning.fetch_sub(1);
    return rc;
}

void host_spawn_attributes_init(posix_spawnattr_t* attributes)
{
    posix_spawnattr_init(attributes);
    posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(attributes, 0);
}

void host_spawn_actions_init(posix_spawn_file_actions_t* actions)
{
    posix_spawn_file_actions_init(actions);
    posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
}

bool host_wait_child_group(pid_t pid, int* status)
{
    // Until it is reaped the child's id, and so its group's, cannot be
    // taken by another process: the group leaves the list first.
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            host_untrack_child_group(pid);
            return false;
        }
    }
    host_untrack_child_group(pid);
    for (;;) {
        if (waitpid(pid, status, 0) == pid) return true;
        if (errno != EINTR) return false;
    }
}

void host_kill_child_groups()
{
    s_children_killed.store(true);
    // A spawn takes milliseconds; the wait is bounded, as a crash handler may
    // have interrupted this very thread in the middle of one.
    for (int waited = 0; s_spawning.load() > 0 && waited < 1000; ++waited) {
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    for (std::atomic<pid_t>& slot : s_child_groups) {
        const pid_t group = slot.load();
        if (group > 0) kill(-group, SIGKILL);
    }
}

bool host_env_get(const char* name, std::string* out)
{
    if (!name) return false;
    {
        std::lock_guard<std::mutex> lock(s_env_mutex);
        auto it = s_env_overlay.find(name);
        if (it != s_env_overlay.end()) {
            if (out) *out = it->second;
            return true;
        }
    }
    const char* value = std::getenv(name);
    if (!value) return false;
    if (out) *out = value;
    return true;
}

void host_env_set(const char* name, const std::string& value)
{
    std::lock_guard<std::mutex> lock(s_env_mutex);
    s_env_overlay[name] = value;
}

void host_env_reset_overlay()
{
    std::lock_guard<std::mutex> lock(s_env_mutex);
    s_env_overlay.clear();
}

bool host_env_truthy(const char* name)
{
    std::string value;
    return host_env_get(name, &value) && psx_env_switch_value(value.c_str(), 0, 1) != 0;
}

std::vector<std::string> host_child_environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
    {
        std::lock_guard<std::mutex> lock(s_env_mutex);
        for (const auto& [name, value] : s_env_overlay) apply_entry(&env, name + "=" + value);
    }
    for (const std::string& entry : extra) apply_entry(&env, entry);
    return env;
}

bool host_find_on_path(const char* name, std::string* out)
{
    if (!name || !*name) return false;
    std::string path;
    if (!host_env_get("PATH", &path)) return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string folder = path.substr(start, end - start);
        if (!folder.empty()) {
            std::string candidate = folder + "/" + name;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                access(candidate.c_str(), X_OK) == 0) {
                if (out) *out = candidate;
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

namespace {

// Resolves argv[0] on the host's PATH, starts it with the file actions of
// `setup` and waits for it; the exit status, or -1.
template <typename Setup>
int spawn_and_wait(const std::vector<std::string>& argv, const std::vector<std::string>* env, Setup setup)
{
    if (argv.empty() || argv[0].empty()) return -1;
    std::string program = argv[0];
    if (program.find('/') == std::string::npos && !host_find_on_path(program.c_str(), &program)) return -1;

    std::vector<std::string> child_env = env ? *env : host_child_environment();
    std::vector<char*> argv_ptrs = to_pointer_vector(argv);
    std::vector<char*> env_ptrs = to_pointer_vector(child_env);

    posix_spawn_file_actions_t actions;
    host_spawn_actions_init(&actions);
    setup(&actions);
    posix_spawnattr_t attributes;
    host_spawn_attributes_init(&attributes);
    pid_t pid = -1;
    int rc = host_spawn_tracked(&pid, program.c_str(), &actions, &attributes, argv_ptrs.data(), env_ptrs.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;

    int status = 0;
    if (!host_wait_child_group(pid, &status)) return -1;
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace

int host_run_tool(const std::vector<std::string>& argv, bool discard_output, const std::vector<std::string>* env)
{
    return spawn_and_wait(argv, env, [discard_output](posix_spawn_file_actions_t* actions) {
        if (!discard_output) return;
        posix_spawn_file_actions_addopen(actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(actions, 1, 2);
    });
}

int host_run_tool_capturing(const std::vector<std::string>& argv, const std::string& stdout_path)
{
    return spawn_and_wait(argv, nullptr, [&stdout_path](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addopen(actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
    });
}

void host_exec_replace(const char* path, const std::vector<std::string>& argv)
{
    std::vector<std::string> child_env = host_child_environment();
    std::vector<char*> argv_ptrs = to_pointer_vector(argv);
    std::vector<char*> env_ptrs = to_pointer_vector(child_env);
    execve(path, argv_ptrs.data(), env_ptrs.data());
}
