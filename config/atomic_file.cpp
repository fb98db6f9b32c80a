// Atomic whole-file replacement: temporary file beside the target, write,
// fsync, rename. The folder is synced after the rename on a best-effort basis;
// a crash before that can lose the rename but never yields a torn file. A
// writer killed mid-write leaves its temporary file; every write first removes
// those of writers that are gone from the folder it writes into, so they never
// pile up.
#include "config/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

namespace CorvalithV4 {

namespace {

std::atomic<unsigned> s_temp_serial{0};

constexpr size_t kMaxNameBytes = NAME_MAX; // one path component

bool fail(std::string* error, const std::string& what, const std::filesystem::path& path, int err)
{
    if (error) *error = fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
    return false;
}

bool write_all(int fd, std::string_view bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// ".<name>.tmp-<pid>-<serial>", with the name cut short when the whole would
// be longer than the longest name the target itself may have: any file that
// can exist can be replaced.
std::string temp_name(const std::string& name, long pid, unsigned serial)
{
    const std::string suffix = fmt::format(".tmp-{}-{}", pid, serial);
    const size_t room = kMaxNameBytes - 1 - suffix.size();
    return "." + name.substr(0, std::min(name.size(), room)) + suffix;
}

// The writer's pid when name is one of temp_name's, else 0.
pid_t temp_writer_pid(std::string_view name)
{
    const size_t mark = name.rfind(".tmp-");
    if (name.size() < 2 || name[0] != '.' || mark == std::string_view::npos || mark < 2) return 0;
    const char* const end = name.data() + name.size();
    const char* p = name.data() + mark + 5;
    pid_t pid = 0;
    unsigned serial = 0;
    auto [after_pid, pid_err] = std::from_chars(p, end, pid);
    if (pid_err != std::errc() || pid <= 0 || after_pid == end || *after_pid != '-') return 0;
    auto [after_serial, serial_err] = std::from_chars(after_pid + 1, end, serial);
    if (serial_err != std::errc() || after_serial != end) return 0;
    return pid;
}

void sync_folder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool write_atomic(const std::filesystem::path& link_or_path, std::string_view bytes, std::string* error,
                  bool owner_only)
{
    if (!link_or_path.has_filename()) return fail(error, "cannot write", link_or_path, EISDIR);
    // A symbolic link keeps pointing at the file it names: the file it leads
    // to is replaced, as an in-place write would have done, not the link.
    std::filesystem::path path = link_or_path;
    std::error_code link_ec;
    if (std::filesystem::is_symlink(link_or_path, link_ec)) {
        const auto target = std::filesystem::weakly_canonical(link_or_path, link_ec);
        if (!link_ec) path = target;
    }
    const std::filesystem::path folder = path.parent_path();
    const std::string name = path.filename().string();

    remove_stale_temporaries(folder, temp_writer_pid);
    // Names relative to the folder: the temporary's whole path is longer than
    // the target's, and a target near the longest path must still be saved.
    const int dir_fd = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return fail(error, "cannot create a temporary file for", path, errno);
    // The temporary name starts with a dot so folder scans (mods, slots) skip it.
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        temp = temp_name(name, ::getpid(), s_temp_serial.fetch_add(1, std::memory_order_relaxed));
        fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int open_errno = errno;
        ::close(dir_fd);
        return fail(error, "cannot create a temporary file for", path, open_errno);
    }
    // Held until the descriptor closes: the file's writer is alive.
    ::flock(fd, LOCK_EX | LOCK_NB);

    struct stat old_stat;
    if (owner_only) {
        ::fchmod(fd, 0600);
    } else if (::fstatat(dir_fd, name.c_str(), &old_stat, 0) == 0 && S_ISREG(old_stat.st_mode)) {
        ::fchmod(fd, old_stat.st_mode & 07777);
    }

    int err = 0;
    if (!write_all(fd, bytes)) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) err = errno;
    if (err != 0) ::unlinkat(dir_fd, temp.c_str(), 0);
    ::close(dir_fd);
    if (err != 0) return fail(error, "cannot write", path, err);
    sync_folder(folder);
    return true;
}

} // namespace

void remove_stale_temporaries(const std::filesystem::path& folder, TemporaryWriterPid writer_pid)
{
    DIR* const dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    const int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const pid_t pid = writer_pid(entry->d_name);
        if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        // A folder without locks cannot tell: the pid alone decides there.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK)) {
            ::unlinkat(dir_fd, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(dir);
}

bool write_file_atomic(const std::filesystem::path& path, std::string_view bytes, std::string* error)
{
    return write_atomic(path, bytes, error, false);
}

bool write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes, std::string* error)
{
    return write_atomic(path, bytes, error, true);
}

} // namespace CorvalithV4
