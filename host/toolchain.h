// Toolchain location, version and health: finds the portable toolchain pack
// (cmake, clang, lld, a Python and a version file), makes it current for the
// setup host's child processes, finds the Python interpreter and cmake,
// compares pack versions and probes whether the pack really compiles and
// links. Downloading, installing, updating and repairing packs are not here.
//
// "Current for child processes" means the host's environment overlay
// (host_process.h): the process environment itself is never written, so
// activation is safe while other threads run.
#pragma once

#include <cstddef>
#include <string>

int resolve_toolchain_bin(char* out, size_t size);
int resolve_toolchain_bin_under(const char* folder, char* out, size_t size);
int unwrap_toolchain_pack_root(const char* folder, char* out); // out: 1,400 bytes
int pack_root_has_cmake_direct(const char* folder);
int collect_toolchain_cache_bases(char (*bases)[1400]);       // at least six entries
void activate_toolchain_path();
int python_exe_under_py_root(const char* folder, char* out, size_t size);
int find_python();
int find_cmake();
int read_pack_version(const char* pack_root, char* out, size_t size);
// read_pack_version over the first examined_bytes of the version file.
int read_pack_version_head(const char* pack_root, size_t examined_bytes, char* out, size_t size);
int version_cmp(const char* a, const char* b);
// cmake and clang run and clang compiles and links a test program with the
// pack's ld.lld. When the test build cannot even be written (no temporary
// folder, no room), 0 with the system's reason in untestable (when given):
// the pack is not to blame for that.
int toolchain_bin_is_healthy(const char* bin, std::string* untestable = nullptr);
int host_portable_cmake_ready();
// Whether packs must have a minimum version (VANTREL_TOOLCHAIN_MIN_VERSION:
// unset or empty "1.0.14"; "0", "off" or "none" none), and which.
bool toolchain_min_version(std::string* minimum);
void write_project_toolchain_stamp(const char* bin);
// Creates path and its missing parents; false with errno set when path is
// not a folder afterwards.
bool mkdir_p(const char* path);
void rmtree_path(const char* path);
int path_is_under_dir(const char* path, const char* folder);
// A new folder only this user can enter, named prefix + six random
// characters, in TMPDIR (else /tmp); base (when given) gets the folder it
// was made in. False when neither takes it.
bool make_private_temp_dir(const char* prefix, std::string* dir, std::string* base = nullptr);
