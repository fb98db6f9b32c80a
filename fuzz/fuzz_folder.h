// For readers that look at the files around their input (a cue sheet and the
// track files it names): one private folder per process under TMPDIR or /tmp,
// filled once by the target and removed at exit.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

inline const std::filesystem::path& fuzz_folder()
{
    static const std::filesystem::path folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/corvalith_fuzz_dir_XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        static std::string remove_at_exit;
        remove_at_exit = pattern;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(remove_at_exit, ec);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}
