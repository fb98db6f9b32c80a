// Atomic whole-file replacement: temporary file beside the target, write,
// fsync, rename. The folder is synced after the rename on a best-effort basis;
// a crash before that can lose the rename but never yields a torn file.
#include "config/atomic_file.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

void sync_folder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

bool write_file_atomic(const std::filesystem::path& link_or_path, std::string_view bytes, std::string* error)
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

    // The temporary name starts with a dot so folder scans (mods, slots) skip it.
    std::filesystem::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
        temp = folder / temp_name(path.filename().string(), ::getpid(),
                                  s_temp_serial.fetch_add(1, std::memory_order_relaxed));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return fail(error, "cannot create a temporary file for", path, errno);

    struct stat old_stat;
    if (::stat(path.c_str(), &old_stat) == 0 && S_ISREG(old_stat.st_mode)) {
        ::fchmod(fd, old_stat.st_mode & 07777);
    }

    int err = 0;
    if (!write_all(fd, bytes)) err = errno;
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return fail(error, "cannot write", path, err);
    }
    sync_folder(folder);
    return true;
}

} // namespace CorvalithV4
