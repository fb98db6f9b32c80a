// Named-file reading limited to regular files (see regular_file.h). The file
// is opened without blocking and checked with fstat on the open descriptor,
// so a FIFO swapped in after a path check cannot slip through.
#include "config/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

namespace CorvalithV4 {

namespace {

bool fail(std::string* error, std::string text)
{
    if (error) *error = std::move(text);
    return false;
}

// Reads up to max_bytes; *whole says whether the end of the file was reached.
bool read_up_to(int fd, size_t max_bytes, std::string* out, bool* whole)
{
    out->clear();
    *whole = false;
    char buffer[65536];
    while (out->size() < max_bytes) {
        const size_t want = std::min(sizeof buffer, max_bytes - out->size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            *whole = true;
            return true;
        }
        out->append(buffer, static_cast<size_t>(n));
    }
    // Exactly max_bytes so far: the file is whole when nothing follows.
    char probe;
    ssize_t n;
    while ((n = ::read(fd, &probe, 1)) < 0 && errno == EINTR) {
    }
    if (n < 0) return false;
    *whole = n == 0;
    return true;
}

} // namespace

int open_regular_file(const std::filesystem::path& path, std::string* error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        fail(error, fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fail(error, fmt::format("{} is not a regular file", path.string()));
        errno = EINVAL;
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

namespace {

// The first max_bytes of a regular file; with whole_required a longer file
// is refused instead.
bool read_start(const std::filesystem::path& path, size_t max_bytes, bool whole_required, std::string* out,
                std::string* error)
{
    out->clear();
    const int fd = open_regular_file(path, error);
    if (fd < 0) return false;
    bool whole = false;
    const bool read_ok = read_up_to(fd, max_bytes, out, &whole);
    const int read_errno = errno;
    ::close(fd);
    if (!read_ok) {
        out->clear();
        return fail(error, fmt::format("cannot read {}: {}", path.string(), std::strerror(read_errno)));
    }
    if (whole_required && !whole) {
        out->clear();
        return fail(error, fmt::format("{} is larger than {} bytes", path.string(), max_bytes));
    }
    return true;
}

} // namespace

bool read_regular_file(const std::filesystem::path& path, size_t max_bytes, std::string* out, std::string* error)
{
    return read_start(path, max_bytes, true, out, error);
}

bool read_regular_file_head(const std::filesystem::path& path, size_t max_bytes, std::string* out, std::string* error)
{
    return read_start(path, max_bytes, false, out, error);
}

} // namespace CorvalithV4
