// config.ini [KeyMap] hotkeys and the INI line editor (see
// launcher_hotkeys.h). The editor sets every active line of the key; where
// there is none it matches a commented-out line of the key too, so a hint
// the host left in the file becomes the active line instead of a second one.
#include "launcher/binds/launcher_hotkeys.h"

#include <SDL.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/binds/binds_text.h"

const char* const kHotkeyKey[kLauncherHotkeys] = {
    "Fullscreen", "Reset",         "Pause",       "PauseDimmed",   "Turbo",       "WindowBigger",
    "WindowSmaller", "VolumeUp",   "VolumeDown",  "DisplayPerf",   "ToggleRenderer", "SolarBrighter",
    "SolarDimmer", "SolarLive",    "Rewind",      "SaveStateMenu"};
const char* const kHotkeyNames[kLauncherHotkeys] = {
    "Fullscreen",     "Reset",          "Pause",           "Pause (dimmed)", "Fast-forward", "Window bigger",
    "Window smaller", "Volume up",      "Volume down",     "FPS readout",    "Toggle renderer", "Solar level up",
    "Solar level down", "Resume live solar", "Rewind",     "Save states menu"};
const char* const kHotkeyDefaults[kLauncherHotkeys] = {"Alt+Return", "Ctrl+R", "Shift+P", "P", "Tab", "", "",
                                                       "Keypad +", "Keypad -", "F", "R", "", "", "", "F8", "F7"};

namespace {

using binds_text::kSpaceOrTab;
using binds_text::trim_left;
using binds_text::trim_right;

// The section a header line names, or nullopt-like false for other lines.
bool header_name(std::string_view line, std::string_view* name)
{
    line = trim_left(line, kSpaceOrTab);
    if (line.empty() || line[0] != '[') return false;
    line.remove_prefix(1);
    *name = line.substr(0, line.find(']'));
    return true;
}

// Whether line is key's line, active or (with commented) commented out with "#".
bool is_key_line(std::string_view line, std::string_view key, bool commented)
{
    line = trim_left(line, kSpaceOrTab);
    if (!line.empty() && line[0] == '#') {
        if (!commented) return false;
        line = trim_left(line.substr(1), kSpaceOrTab);
    }
    if (line.size() < key.size() || !binds_text::iequals(line.substr(0, key.size()), key)) return false;
    line = trim_left(line.substr(key.size()), kSpaceOrTab);
    return !line.empty() && line[0] == '=';
}

// The readers take every section of the name and the last line of a key in
// them, so every active line of the key gets the value; only without one
// does a commented-out line of the first section, or a new line, carry it.
void set_line(std::vector<std::string>& lines, const char* section, const char* key, const char* value,
              bool exact_section)
{
    std::string entry = std::string(key) + " = " + (value ? value : "");
    if (entry.size() > 767) entry.resize(767);

    size_t begin = lines.size();
    bool replaced = false;
    bool inside = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view name;
        if (header_name(lines[i], &name)) {
            inside = exact_section ? name == section : binds_text::iequals(name, section);
            if (inside && begin == lines.size()) begin = i;
            continue;
        }
        if (inside && is_key_line(lines[i], key, false)) {
            lines[i] = entry;
            replaced = true;
        }
    }
    if (replaced) return;
    if (begin == lines.size()) {
        if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
        lines.push_back("[" + std::string(section) + "]");
        lines.push_back(entry);
        return;
    }
    // The first section ends at the next header of any name.
    size_t end = begin + 1;
    std::string_view ignored;
    while (end < lines.size() && !header_name(lines[end], &ignored)) ++end;
    size_t match = end;
    size_t last_filled = begin;
    for (size_t i = begin + 1; i < end; ++i) {
        if (match == end && is_key_line(lines[i], key, true)) match = i;
        if (!binds_text::trim(lines[i]).empty()) last_filled = i;
    }
    if (match != end) lines[match] = entry;
    else lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_filled + 1), entry);
}

} // namespace

int launcher_ini_kv_write(const char* path, const char* section, const char* key, const char* value,
                          bool exact_section)
{
    const IniKeyValue entry = {key, value};
    return launcher_ini_kv_write_lines(path, section, &entry, 1, exact_section);
}

int launcher_ini_kv_write_lines(const char* path, const char* section, const IniKeyValue* entries, int count,
                                bool exact_section)
{
    if (!path || !section || !entries || count < 1) return 0;
    for (int i = 0; i < count; ++i)
        if (!entries[i].key) return 0;
    std::string text;
    if (!binds_text::read_file(path, &text) && binds_text::file_exists(path)) return 0;
    std::vector<std::string> lines;
    for (std::string_view line : binds_text::split_lines(text, true)) lines.emplace_back(line);
    for (int i = 0; i < count; ++i) set_line(lines, section, entries[i].key, entries[i].value, exact_section);

    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return binds_text::replace_file(path, out) ? 1 : 0;
}

void launcher_hotkeys_read(const char* config_path, char (*labels)[kLauncherLabelSize])
{
    for (int i = 0; i < kLauncherHotkeys; ++i) safe_copy(labels[i], kLauncherLabelSize, kHotkeyDefaults[i]);
    std::string text;
    if (!binds_text::read_file(config_path && config_path[0] ? config_path : "config.ini", &text)) return;
    bool in_keymap = false;
    for (std::string_view raw : binds_text::split_lines(text, false)) {
        std::string_view line = trim_right(trim_left(raw, kSpaceOrTab), " \t\r\n");
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            line.remove_prefix(1);
            in_keymap = binds_text::iequals(line.substr(0, line.find(']')), "KeyMap");
            continue;
        }
        const size_t eq = line.find('=');
        if (!in_keymap || eq == std::string_view::npos) continue;
        const std::string_view name = trim_right(line.substr(0, eq), kSpaceOrTab);
        std::string_view value = trim_left(line.substr(eq + 1), kSpaceOrTab);
        value = trim_right(value.substr(0, value.find('#')), kSpaceOrTab);
        for (int i = 0; i < kLauncherHotkeys; ++i)
            if (binds_text::iequals(name, kHotkeyKey[i])) safe_copy(labels[i], kLauncherLabelSize, std::string(value).c_str());
    }
}

void launcher_hotkey_value(int key, int modifiers, char* out, size_t size)
{
    if (!out || size == 0) return;
    std::string value;
    const char* name = key ? SDL_GetKeyName(static_cast<SDL_Keycode>(key)) : "";
    if (name && name[0]) {
        if (modifiers & KMOD_CTRL) value += "Ctrl+";
        if (modifiers & KMOD_ALT) value += "Alt+";
        if (modifiers & KMOD_SHIFT) value += "Shift+";
        value += name;
    }
    if (value.size() > 63) value.resize(63);
    safe_copy(out, size, value.c_str());
}
