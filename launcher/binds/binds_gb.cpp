// The Game Boy store: one keyboard player's eight keys, kept as single lines
// "keyboard.<action>.0=key:<scancode>" (or "=none") of the Game Boy host's
// runtime preferences file (see binds_consoles.h). The file holds the host's
// other preferences, so a change rewrites only these eight lines; a file that
// exists but cannot be read is never replaced.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/binds/binds_consoles.h"
#include "launcher/binds/binds_parse.h"
#include "launcher/binds/binds_text.h"

namespace {

using binds_parse::leading_int;
using binds_text::kSpaceOrTab;
using binds_text::trim_left;

using Keys = std::array<int32_t, kGbActions>;

constexpr const char* kGbActionName[kGbActions] = {"up", "down", "left", "right", "a", "b", "start", "select"};
constexpr Keys kGbDefaults = {82, 81, 80, 79, 29, 27, 40, 42};

Keys s_gb_binds = kGbDefaults;
uint8_t s_gb_binds_init;

const char* path_or_default(const char* path) { return path && path[0] ? path : "runtime_prefs.ini"; }

std::string action_key(int action) { return std::string("keyboard.") + kGbActionName[action] + ".0"; }

} // namespace

void oui_gb_binds_init(const char* path)
{
    s_gb_binds = kGbDefaults;
    s_gb_binds_init = 1;
    std::string text;
    if (!path || !binds_text::read_file(path_or_default(path), &text)) return;
    for (std::string_view raw : binds_text::reader_lines(text)) {
        const std::string_view line = trim_left(raw, kSpaceOrTab);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = binds_text::trim_right(line.substr(0, eq));
        const std::string_view value = binds_text::trim_right(trim_left(line.substr(eq + 1), kSpaceOrTab));
        for (int action = 0; action < kGbActions; ++action) {
            if (key != action_key(action)) continue;
            int32_t code = 0;
            if (value.substr(0, 4) == "key:" && leading_int(value.substr(4), &code)) s_gb_binds[action] = code;
            else if (value == "none") s_gb_binds[action] = 0;
        }
    }
}

int gb_write_prefs(const char* path)
{
    path = path_or_default(path);
    std::string text;
    if (!binds_text::read_file(path, &text) && binds_text::file_exists(path)) return 0;
    std::vector<std::string> lines;
    for (std::string_view line : binds_text::split_lines(text, true)) lines.emplace_back(line);
    for (int action = 0; action < kGbActions; ++action) {
        const std::string key = action_key(action);
        const std::string entry =
            key + "=" + (s_gb_binds[action] ? "key:" + std::to_string(s_gb_binds[action]) : std::string("none"));
        // Every line of the action gets the value, since the reader lets the
        // last one win.
        bool replaced = false;
        for (std::string& line : lines) {
            std::string_view rest = trim_left(line, kSpaceOrTab);
            if (rest.substr(0, key.size()) != key) continue;
            rest = trim_left(rest.substr(key.size()), kSpaceOrTab);
            if (rest.empty() || rest[0] != '=') continue;
            line = entry;
            replaced = true;
        }
        if (!replaced) lines.push_back(entry);
    }
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return binds_text::replace_file(path, out) ? 1 : 0;
}

void gb_binds_store(int action, int scancode)
{
    if (action >= 0 && action < kGbActions) s_gb_binds[action] = scancode;
}

void gb_binds_reset() { s_gb_binds = kGbDefaults; }

int gb_binds_loaded() { return s_gb_binds_init; }

void gb_binds_unload()
{
    s_gb_binds = kGbDefaults;
    s_gb_binds_init = 0;
}

int gb_binds_key(int action) { return action >= 0 && action < kGbActions ? s_gb_binds[action] : 0; }
