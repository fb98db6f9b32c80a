// File-type and trust tests every lookup of the setup host uses, the one-line
// reader of side-car and stamp files, and the side-car writer. Named files are
// read only when they are regular files, so a FIFO or device in their place
// never blocks start-up. Files that must not be half-written go through
// CorvalithV4::write_file_atomic (config/atomic_file.h).
#pragma once

#include <cstddef>
#include <string>

// Exists as a regular file / as a directory, after following symbolic links.
bool host_is_file(const std::string& path);
bool host_is_dir(const std::string& path);

// Whether the setup host may run what lies at path (or search a folder there):
// it belongs to this user or to root and neither its group nor others can
// write to it. On false, why (when given) says which, for a one-line message.
bool host_path_is_trusted(const std::string& path, std::string* why = nullptr);

// The first line of a regular file, at most max_chars characters, with
// trailing characters from `trailing` removed; "" when the file cannot be read.
std::string host_first_line(const std::string& path, size_t max_chars, const char* trailing = "\r\n\t ");

// Writes value and a line feed to the one-line side-car file at path: through
// a temporary file and a rename, or in place when the folder forbids a
// temporary file but the side-car itself may be written. A value with a line
// break is refused (it would read back cut). Failures are reported on standard
// error as one line starting with log_prefix; returns whether the file holds
// the value.
bool host_write_sidecar(const std::string& path, const std::string& value, const char* log_prefix);

// Removes the side-car at path; where the folder forbids that, empties it in
// place (an empty side-car means no choice). Failures are reported like the
// writer's.
bool host_remove_sidecar(const std::string& path, const char* log_prefix);

// An exclusive lock on the file or folder at path, held until destruction;
// the kernel lets go of it when its holder dies. create makes a missing
// file; wait blocks until another holder lets go, else busy() says that one
// holds it. A path that cannot be opened gives no lock and is not busy.
class HostFileLock {
public:
    HostFileLock(const std::string& path, bool create, bool wait);
    ~HostFileLock();
    HostFileLock(const HostFileLock&) = delete;
    HostFileLock& operator=(const HostFileLock&) = delete;
    bool held() const { return fd_ >= 0; }
    bool busy() const { return busy_; }

private:
    int fd_ = -1;
    bool busy_ = false;
};
