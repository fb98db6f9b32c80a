// For readers that take a path: each input is written to one file per process
// (under TMPDIR or /tmp), rewritten for every run, removed at exit.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

inline const std::filesystem::path& fuzz_input_path(const char* suffix)
{
    static const std::filesystem::path path = [suffix] {
        const char* tmp = std::getenv("TMPDIR");
        std::filesystem::path dir = (tmp && *tmp) ? tmp : "/tmp";
        auto p = dir / ("corvalith_fuzz_" + std::to_string(getpid()) + suffix);
        static std::string remove_at_exit;
        remove_at_exit = p.string();
        std::atexit([] { std::remove(remove_at_exit.c_str()); });
        return p;
    }();
    return path;
}

inline const std::filesystem::path& fuzz_write_input(const uint8_t* data, size_t size, const char* suffix)
{
    const auto& path = fuzz_input_path(suffix);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}
