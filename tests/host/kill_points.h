// A crash at a chosen point: work runs in a child process traced at every
// system call that changes the file system (a file opened for writing or
// created, a rename, link, folder made or entry removed), and the child is
// killed with SIGKILL, as by kill -9, as it enters the n-th of them. Running
// the work once with no kill point counts them, so a test can crash it at
// each one in turn and look at what the next start finds. Programs the child
// starts are not traced: their work counts as one step of the child.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace host_test {

inline bool changes_files(const __ptrace_syscall_info& info)
{
    const auto nr = static_cast<long>(info.entry.nr);
    const auto writes = [](unsigned long long flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; };
#ifdef SYS_open
    if (nr == SYS_open) return writes(info.entry.args[1]);
#endif
    if (nr == SYS_openat) return writes(info.entry.args[2]);
    static constexpr long kChanging[] = {
#ifdef SYS_creat
        SYS_creat,
#endif
#ifdef SYS_rename
        SYS_rename,
#endif
#ifdef SYS_renameat
        SYS_renameat,
#endif
#ifdef SYS_unlink
        SYS_unlink,
#endif
#ifdef SYS_rmdir
        SYS_rmdir,
#endif
#ifdef SYS_mkdir
        SYS_mkdir,
#endif
#ifdef SYS_symlink
        SYS_symlink,
#endif
#ifdef SYS_link
        SYS_link,
#endif
        SYS_renameat2, SYS_unlinkat, SYS_mkdirat, SYS_symlinkat, SYS_linkat,
    };
    for (long changing : kChanging)
        if (nr == changing) return true;
    return false;
}

// Runs work in a traced child and kills it at its kill_at-th changing call
// (1 the first; 0 never). Returns how many changing calls the child entered,
// the fatal one included; -1 when tracing failed or a run without a kill
// point did not end with status 0. killed says whether the kill came.
inline int run_killed_at(int kill_at, const std::function<bool()>& work, bool* killed)
{
    *killed = false;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(125);
        raise(SIGSTOP);
        _exit(work() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return -1;
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int seen = 0;
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, nullptr, deliver) != 0) break;
        deliver = 0;
        if (waitpid(pid, &status, 0) != pid) break;
        if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 || kill_at ? seen : -1;
        if (WIFSIGNALED(status)) return -1;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status); // the child's own signal, passed on
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) break;
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !changes_files(info)) continue;
        if (++seen != kill_at) continue;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        return seen;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

} // namespace host_test
