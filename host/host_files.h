// File-type tests every lookup of the setup host uses. Files that must not
// be half-written go through CorvalithV4::write_file_atomic (config/atomic_file.h).
#pragma once

#include <string>

// Exists as a regular file / as a directory, after following symbolic links.
bool host_is_file(const std::string& path);
bool host_is_dir(const std::string& path);
