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
int version_cmp(const char* a, const char* b);
int toolchain_bin_is_healthy(const char* bin);
int host_portable_cmake_ready();
void write_project_toolchain_stamp(const char* bin);
void mkdir_p(const char* path);
void rmtree_path(const char* path);
int path_is_under_dir(const char* path, const char* folder);
