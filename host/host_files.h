// File-type tests every lookup of the setup host uses, and the one-line reader
// of side-car and stamp files. Files that must not
// be half-written go through CorvalithV4::write_file_atomic (config/atomic_file.h).
#pragma once

#include <cstddef>
#include <string>

// Exists as a regular file / as a directory, after following symbolic links.
bool host_is_file(const std::string& path);
bool host_is_dir(const std::string& path);

// The first line of a file, at most max_chars characters, with trailing
// characters from `trailing` removed; "" when the file cannot be read.
std::string host_first_line(const std::string& path, size_t max_chars, const char* trailing = "\r\n\t ");
