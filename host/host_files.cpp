// File-type and trust tests, the one-line reader and the side-car writer of
// the setup host (see host_files.h).
#include "host/host_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "config/atomic_file.h"
#include "config/regular_file.h"

namespace {

// A bare file name has no parent part, so "side.cfg" gives "." and the access test below looks at
// the current folder rather than at an empty path.
std::string folder_of(const std::string& path)
{
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// The folder refuses new entries while the file itself may be written: the
// one case where a side-car is rewritten in place rather than left stale.
bool only_in_place_is_possible(const std::string& path)
{
    // Making or renaming an entry takes both write and search permission on the folder, so lacking
    // either counts as a refusal. A side-car that does not exist yet fails the middle test, so
    // this route rewrites files but does not create them.
    return access(folder_of(path).c_str(), W_OK | X_OK) != 0 && host_is_file(path) && access(path.c_str(), W_OK) == 0;
}

// With an empty text the write loop is skipped and the truncating open alone empties the file;
// host_remove_sidecar relies on that.
bool write_in_place(const std::string& path, const std::string& text, std::string* error)
{
    // Without O_CREAT a file that vanished since the caller's check is an error, not a new file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    // A write may take fewer bytes than asked: if 6 of 10 go out, the next round starts at offset
    // 6 with 4 left.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // An interrupted write took nothing, so the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

bool host_is_file(const std::string& path)
{
    struct stat st;
    // The S_ISREG test looks at st only after stat has succeeded; before that its fields are
    // unset.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool host_is_dir(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool host_path_is_trusted(const std::string& path, std::string* why)
{
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        if (why) *why = "it cannot be examined";
        return false;
    }
    // The effective user id is compared, since that is the identity the host acts under. As stat
    // follows links, owner and mode are those of the target.
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        if (why) *why = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    // Mode 0755 passes; 0775 fails on the group's write bit and 0757 on that of others.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        if (why) *why = "other users can write to it";
        return false;
    }
    return true;
}

std::string host_first_line(const std::string& path, size_t max_chars, const char* trailing)
{
    std::string head;
    if (!CorvalithV4::read_regular_file_head(path, max_chars + 1, &head)) return "";
    const size_t end = head.find('\n');
    // With max_chars 4, a head of "abcde" gives "abcd" and "ab\ncd" gives "ab". Trimming follows
    // the cut, so the result can be shorter still, or empty.
    std::string line = head.substr(0, std::min(end == std::string::npos ? head.size() : end, max_chars));
    // Not strchr: it finds a NUL byte of the line at the end of `trailing`.
    while (!line.empty() && std::string_view(trailing).find(line.back()) != std::string_view::npos) line.pop_back();
    return line;
}

bool host_write_sidecar(const std::string& path, const std::string& value, const char* log_prefix)
{
    if (value.find_first_of("\r\n") != std::string::npos) {
        std::fprintf(stderr, "%snot writing %s: the path to remember contains a line break\n", log_prefix,
                     path.c_str());
        return false;
    }
    const std::string text = value + "\n";
    std::string error;
    if (CorvalithV4::write_file_atomic(path, text, &error)) return true;
    // If rewriting in place is not possible either, the error of the atomic write is the one
    // reported.
    if (only_in_place_is_possible(path)) {
        std::string in_place_error;
        if (write_in_place(path, text, &in_place_error)) return true;
        error = "cannot write " + path + ": " + in_place_error;
    }
    std::fprintf(stderr, "%s%s; the old side-car file stays\n", log_prefix, error.c_str());
    return false;
}

bool host_remove_sidecar(const std::string& path, const char* log_prefix)
{
    // A side-car that is already gone is the wanted result, so ENOENT counts as success.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    // errno is copied first because the calls in only_in_place_is_possible may change it.
    std::string error = std::strerror(errno);
    if (only_in_place_is_possible(path) && write_in_place(path, "", &error)) return true;
    std::fprintf(stderr, "%scannot remove %s: %s; the old side-car file stays\n", log_prefix, path.c_str(),
                 error.c_str());
    return false;
}

HostFileLock::HostFileLock(const std::string& path, bool create, bool wait)
{
    // A folder can be opened read-only but not for writing, so locking one needs create to be
    // false. O_CLOEXEC matters because a flock lasts while any copy of the descriptor is open,
    // including one inherited by a started program.
    fd_ = create ? open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 && flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        // errno is read before close can change it. Setting fd_ to -1 then makes held() false and
        // keeps the destructor from closing the number again.
        busy_ = errno == EWOULDBLOCK;
        close(fd_);
        fd_ = -1;
    }
}

HostFileLock::~HostFileLock()
{
    // Closing the descriptor also releases the lock.
    if (fd_ >= 0) close(fd_);
}
