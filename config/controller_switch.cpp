// The [controller] line edit of game.toml (see controller_switch.h). No TOML is
// parsed: a syntax error elsewhere in the file neither stops the edit nor is
// mended. Lines of an edited file come back with plain line feeds.
#include "config/controller_switch.h"

#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "config/atomic_file.h"
#include "config/regular_file.h"

namespace CorvalithV4 {

namespace {

constexpr std::string_view kTableName = "controller";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_leading_blanks(std::string_view line)
{
    size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    return line.substr(i);
}

bool starts_with_char(std::string_view line, char c)
{
    const std::string_view rest = trim_leading_blanks(line);
    return !rest.empty() && rest.front() == c;
}

std::string_view trim_blanks(std::string_view text)
{
    text = trim_leading_blanks(text);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Whether text is name as TOML writes a one-part key: bare, or in either
// kind of quotes.
bool names_key(std::string_view text, std::string_view name)
{
    if (text == name) return true;
    if (text.size() != name.size() + 2 || (text.front() != '"' && text.front() != '\'')) return false;
    return text.back() == text.front() && text.substr(1, name.size()) == name;
}

// "[controller]", also with a trailing comment, with blanks inside the
// brackets or the name quoted (TOML reads them all as the same table, so a
// second one added beside it would make the file unreadable); not
// "[controller.x]" or "[[controller]]".
bool is_controller_header(std::string_view line)
{
    if (!starts_with_char(line, '[')) return false;
    const size_t open = line.find('['), close = line.find(']');
    if (close == std::string_view::npos || close < open + 2) return false;
    return names_key(trim_blanks(line.substr(open + 1, close - open - 1)), kTableName);
}

// The key, bare or quoted, any blanks, then "=". Blanks and quotes are
// allowed so that a hand-written "multitap_analog  = false" is replaced
// rather than joined by a second line, which would make game.toml
// unreadable (a key defined twice).
bool sets_key(std::string_view line, std::string_view key)
{
    const std::string_view rest = trim_leading_blanks(line);
    const bool quoted = !rest.empty() && (rest.front() == '"' || rest.front() == '\'');
    const size_t length = key.size() + (quoted ? 2 : 0);
    if (rest.size() < length || !names_key(rest.substr(0, length), key)) return false;
    const std::string_view after = trim_leading_blanks(rest.substr(length));
    return !after.empty() && after.front() == '=';
}

bool has_non_blank(std::string_view line) { return !trim_leading_blanks(line).empty(); }

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

std::string edited_text(const std::string& text, std::string_view key, const std::string& new_line)
{
    std::vector<std::string> lines = split_lines(text);
    size_t header = 0;
    while (header < lines.size() && !is_controller_header(lines[header])) ++header;
    if (header == lines.size()) {
        std::string out = text;
        if (!out.empty() && out.back() != '\n') out += '\n';
        return out + "\n[controller]\n" + new_line + "\n";
    }

    size_t end = header + 1;
    while (end < lines.size() && !starts_with_char(lines[end], '[')) ++end;
    size_t insert_after = header;
    bool replaced = false;
    for (size_t i = header + 1; i < end && !replaced; ++i) {
        if (has_non_blank(lines[i])) insert_after = i;
        if (starts_with_char(lines[i], '#')) continue;
        if (sets_key(lines[i], key)) {
            lines[i] = new_line;
            replaced = true;
        }
    }
    if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_after) + 1, new_line);

    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    if (!text.empty() && text.back() == '\n') out += '\n';
    return out;
}

} // namespace

bool upsert_game_toml_controller_bool(const std::filesystem::path& path, const char* key, bool value)
{
    if (!key || !key[0]) return false;
    std::string text;
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(path, ec).type();
    // Only a missing file counts as empty: one that is there but cannot be
    // read (or whose state is unknown) is not replaced by a new one.
    if (type != std::filesystem::file_type::not_found &&
        !read_regular_file(path, std::numeric_limits<size_t>::max(), &text)) {
        return false;
    }
    const std::string new_line = std::string(key) + " = " + (value ? "true" : "false");
    return write_file_atomic(path, edited_text(text, key, new_line));
}

} // namespace CorvalithV4
