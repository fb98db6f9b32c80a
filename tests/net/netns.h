// Runs a piece of a test in a child process inside a network namespace of its
// own, so that a broadcast to 255.255.255.255 never leaves the machine: the
// namespace has loopback and one veth pair (10.88.0.1/24 and 10.88.0.2/24)
// with the default route over the first end. The body returns "" when it
// passed or a message saying what went wrong; GoogleTest assertions do not
// work in the child, so the body checks by hand.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace net_test {

struct NetnsRun {
    bool available = false; // false: no namespace could be made here (message says why)
    std::string message;    // "" when the body passed
};

namespace netns_detail {

inline bool write_file(const char* path, const char* text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text, strlen(text)) == ssize_t(strlen(text));
    close(fd);
    return ok;
}

// Runs `ip` with an argument vector (never a shell).
inline bool ip(std::vector<const char*> args)
{
    args.insert(args.begin(), "ip");
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, 2);
        execvp("ip", const_cast<char* const*>(args.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In the child: a namespace of its own (as root directly, else as the root of
// a new user namespace), then the veth pair. "" or what failed.
inline std::string enter()
{
    if (unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + strerror(errno);
        char map[64];
        snprintf(map, sizeof map, "0 %u 1", unsigned(uid));
        write_file("/proc/self/setgroups", "deny");
        if (!write_file("/proc/self/uid_map", map)) return "uid_map";
        snprintf(map, sizeof map, "0 %u 1", unsigned(gid));
        if (!write_file("/proc/self/gid_map", map)) return "gid_map";
    }
    const bool ok = ip({"link", "set", "lo", "up"}) &&
                    ip({"link", "add", "corv0", "type", "veth", "peer", "name", "corv1"}) &&
                    ip({"addr", "add", "10.88.0.1/24", "dev", "corv0"}) &&
                    ip({"addr", "add", "10.88.0.2/24", "dev", "corv1"}) && ip({"link", "set", "corv0", "up"}) &&
                    ip({"link", "set", "corv1", "up"}) && ip({"route", "add", "default", "dev", "corv0"});
    return ok ? "" : "ip: could not set up the veth pair";
}

} // namespace netns_detail

inline NetnsRun run_in_netns(const std::function<std::string()>& body)
{
    NetnsRun run;
    int fds[2];
    if (pipe(fds) != 0) {
        run.message = "pipe";
        return run;
    }
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        run.message = "fork";
        return run;
    }
    if (pid == 0) {
        close(fds[0]);
        const std::string setup = netns_detail::enter();
        // First byte: 'S' setup failed, 'R' the body ran.
        const std::string report = setup.empty() ? "R" + body() : "S" + setup;
        if (write(fds[1], report.data(), report.size()) < 0) _exit(2);
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) report.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (report.empty()) {
        run.available = true;
        run.message = "the child died without a report";
    } else {
        run.available = report[0] == 'R';
        run.message = report.substr(1);
    }
    return run;
}

} // namespace net_test
