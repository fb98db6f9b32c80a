// Text handling shared by the binding files the launcher and the game host
// both read: trimming, ASCII case folding, the line splitting of their
// readers, and reading and replacing a whole binding file. Internal to the
// binding stores.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace binds_text {

// The blanks the readers skip: most take every white-space character, the
// game hosts' hand-written readers only spaces and tabs.
inline constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
inline constexpr std::string_view kSpaceOrTab = " \t";

inline std::string_view trim_left(std::string_view s, std::string_view blanks = kWhiteSpace)
{
    while (!s.empty() && blanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    return s;
}

inline std::string_view trim_right(std::string_view s, std::string_view blanks = kWhiteSpace)
{
    while (!s.empty() && blanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
}

inline std::string_view trim(std::string_view s) { return trim_left(trim_right(s)); }

// At most max bytes of s, A..Z folded to a..z.
std::string lower(std::string_view s, size_t max = std::string::npos);
// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

// The lines of text as a reader with a 256-byte line buffer sees them: split
// at line feeds, a longer line read as several pieces of 255 bytes, each
// piece ending at its first NUL byte.
std::vector<std::string_view> reader_lines(std::string_view text);
// The lines of text split at line feeds; a carriage return before a line feed
// is kept unless drop_cr, and a last line feed gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text, bool drop_cr);

// Whole content of the file at path; false when it is missing, not a
// regular file or unreadable.
bool read_file(const char* path, std::string* out);
// True when something (of any kind) is at path.
bool file_exists(const char* path);
// Replaces the file at path with bytes through a temporary file and a
// rename, so a failed write leaves the old file whole; true when written.
bool replace_file(const char* path, std::string_view bytes);

} // namespace binds_text
