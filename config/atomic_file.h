// Whole-file replacement that never leaves a half-written file behind: the
// bytes go to a temporary file in the same folder, are flushed to disk, and the
// temporary file is renamed over the target. A failure at any step removes the
// temporary file and leaves the old file (or its absence) exactly as it was.
// Creating missing parent folders is the caller's business.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace CorvalithV4 {

// Replaces the file at path with bytes. Returns true when the new content is in
// place; on false, error (when given) holds a one-line reason naming the path.
// An existing file keeps its permission bits; a new one gets 0666 less the umask.
// When path is a symbolic link, the file it leads to is replaced.
bool write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                       std::string* error = nullptr);

// The same for a file that holds a secret (a password): the new file is
// readable and writable by its owner only, whatever mode an old one had, and
// the bytes are never in a file that others could open.
bool write_private_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               std::string* error = nullptr);

// The writer's pid when name is one of a writer's temporary files, else 0.
using TemporaryWriterPid = pid_t (*)(std::string_view name);

// Removes the temporary files in folder whose writers are gone: writer_pid
// names the writer of each, no process has that pid any more, and nobody
// holds the flock a writer keeps on its temporary file while it writes (a
// writer in another pid namespace is invisible to kill(2), but not to the
// lock). Anything else stays: other names, live writers' files, and what is
// not a regular file. The atomic writer does this before every write into a
// folder; other writers of temporary files call it with their own naming.
void remove_stale_temporaries(const std::filesystem::path& folder, TemporaryWriterPid writer_pid);

} // namespace CorvalithV4
