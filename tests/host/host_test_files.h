// Small file helpers for the setup host's test fixtures.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace host_test {

// Writes and reads whole files in binary mode, so fixture bytes come back exactly as given, NULs
// and carriage returns included; missing parent folders are made first.
inline void write_file(const std::filesystem::path& path, const std::string& text, bool executable = false)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable)
        std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
}

inline std::optional<std::string> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt; an empty one gives an empty string.
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace host_test
