// Reading a file that a user or another program names: only a regular file is
// ever opened for reading, so a FIFO, a device (a link to /dev/zero) or a
// folder in its place can neither block the reader nor feed it without end,
// and a size cap bounds what is read into memory. Every reader of a named file
// goes through here; files that are written go through write_file_atomic.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace CorvalithV4 {

// Opens path read-only when it is a regular file (symbolic links followed).
// The open itself never waits: a FIFO or device is refused before any read.
// Returns the descriptor (close-on-exec, blocking mode) or -1; on -1, error
// (when given) holds a one-line reason naming the path.
int open_regular_file(const std::filesystem::path& path, std::string* error = nullptr);

// The whole file, which must be a regular file of at most max_bytes. On false
// out is empty and error (when given) says why, naming the path.
bool read_regular_file(const std::filesystem::path& path, size_t max_bytes, std::string* out,
                       std::string* error = nullptr);

// The first max_bytes of a regular file (all of a shorter one), for readers
// that only look at the start of a file.
bool read_regular_file_head(const std::filesystem::path& path, size_t max_bytes, std::string* out,
                            std::string* error = nullptr);

} // namespace CorvalithV4
