// The Genesis store: each of two players' key and gamepad binding for the
// twelve Genesis inputs, in the sections [input.p1] and [input.p2] of the
// Genesis host's settings file (see binds_consoles.h). The file holds the
// host's other settings too, so a change rewrites only the player's own 24
// lines and keeps every other line as it was; a file that exists but cannot
// be read is never replaced.
#include <SDL.h>

#include <algorithm>
#include <array>
#include <cstdio>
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

using Keys = std::array<int32_t, kGenesisInputs>;
using Pads = std::array<GenesisPadBind, kGenesisInputs>;

// The position here is the input number used by s_key and s_pad. The file's keys are these names
// after "key." or "pad.", so changing one orphans the lines already saved.
constexpr const char* kGenKeyName[kGenesisInputs] = {"Up", "Down", "Left", "Right", "A", "B",
                                                     "C",  "Start", "X",   "Y",     "Z", "Mode"};
// The two rows share no scancode, so both players can use one keyboard with the defaults.
constexpr std::array<Keys, kGenesisPlayers> kGenDefaultKeys = {Keys{82, 81, 80, 79, 29, 27, 6, 40, 4, 22, 7, 42},
                                                               Keys{12, 14, 13, 15, 17, 16, 54, 229, 24, 18, 19, 56}};
constexpr GenesisPadBind button(int n) { return {1, n, 0}; }
// In the order of kGenKeyName: input 4 (A) is SDL button 1 and input 5 (B) is SDL button 0.
constexpr Pads kGenDefaultPad = {button(11), button(12), button(13), button(14), button(1), button(0),
                                 button(2),  button(6),  button(3),  button(9),  button(10), button(4)};

std::array<Keys, kGenesisPlayers> s_key = kGenDefaultKeys;
std::array<Pads, kGenesisPlayers> s_pad = {kGenDefaultPad, kGenDefaultPad};
// Set once a load was tried, even if there was no file to read, so later changes do not load again
// over the records.
uint8_t s_init;

const char* path_or_default(const char* path) { return path && path[0] ? path : "settings.ini"; }

// Reads what pad_field writes: "button:6" gives {1, 6, 0} and "axis:3:-" gives {2, 3, -1}.
// Anything else, "none" included, is unbound.
GenesisPadBind parse_pad(std::string_view value)
{
    int32_t n = 0;
    if (value.substr(0, 7) == "button:" && leading_int(value.substr(7), &n)) return {1, n, 0};
    if (value.substr(0, 5) == "axis:" && leading_int(value.substr(5), &n)) {
        // The direction follows the last colon. In "axis:3" that is the colon before the number,
        // so the character after it is no minus and the direction is +1.
        const size_t colon = value.rfind(':');
        const bool minus = colon + 1 < value.size() && value[colon + 1] == '-';
        return {2, n, minus ? -1 : 1};
    }
    return {0, 0, 0};
}

std::string pad_field(const GenesisPadBind& pad)
{
    if (pad.kind == 1) return "button:" + std::to_string(pad.index);
    if (pad.kind == 2) return "axis:" + std::to_string(pad.index) + ":" + (pad.direction < 0 ? "-" : "+");
    return "none";
}

// Whether line is the line of key ("key.Up", "pad.Mode", ...): the key after
// blanks, then optional blanks and "=".
bool is_line_of(std::string_view line, const std::string& key)
{
    line = trim_left(line, kSpaceOrTab);
    if (line.substr(0, key.size()) != key) return false;
    line = trim_left(line.substr(key.size()), kSpaceOrTab);
    // Demanding the equals sign keeps a longer name that merely begins with key from matching:
    // "key.A2 = 5" is not the line of "key.A".
    return !line.empty() && line[0] == '=';
}

bool starts_section(std::string_view line) { return trim_left(line, kSpaceOrTab).substr(0, 1) == "["; }

int gen_write_player(const char* path, int player)
{
    path = path_or_default(path);
    std::string text;
    if (!binds_text::read_file(path, &text) && binds_text::file_exists(path)) return 0;
    std::vector<std::string> lines;
    // Line ends are cut off here because each line gets its own "\n" when the text is put together
    // again.
    for (std::string_view line : binds_text::split_lines(text, false)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        lines.emplace_back(line);
    }
    std::vector<std::pair<std::string, std::string>> own; // (key, whole line)
    for (int i = 0; i < kGenesisInputs; ++i) {
        const std::string key = std::string("key.") + kGenKeyName[i];
        own.emplace_back(key, key + " = " + std::to_string(s_key[player][i]));
    }
    for (int i = 0; i < kGenesisInputs; ++i) {
        const std::string key = std::string("pad.") + kGenKeyName[i];
        own.emplace_back(key, key + " = " + pad_field(s_pad[player][i]));
    }
    const std::string header = "[input.p" + std::to_string(player + 1) + "]";
    // Compares only the beginning, so a header followed by blanks or a remark still counts, as it
    // does for the loader.
    auto is_header = [&](const std::string& line) {
        return trim_left(line, kSpaceOrTab).substr(0, header.size()) == header;
    };
    // A new section goes at the end of the file, set off by a blank line unless the file is empty
    // or already ends with one.
    if (std::none_of(lines.begin(), lines.end(), is_header)) {
        if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
        lines.push_back(header);
        for (const auto& entry : own) lines.push_back(entry.second);
    } else {
        // Every line of the input in every section of the player gets the
        // value, since the reader lets the last one win; a missing line goes
        // after the last filled line of the first section.
        for (const auto& [key, entry] : own) {
            // The scan starts afresh for each entry, since an earlier insertion may have moved the
            // lines.
            bool inside = false;
            bool matched = false;
            bool first_section_done = false;
            // lines.size() stands for "no section found yet"; the first header replaces it with
            // the line below, so an empty section is filled right under its header.
            size_t insert_at = lines.size();
            for (size_t i = 0; i < lines.size(); ++i) {
                if (starts_section(lines[i])) {
                    if (inside) first_section_done = true;
                    inside = is_header(lines[i]);
                    if (inside && insert_at == lines.size()) insert_at = i + 1;
                    continue;
                }
                if (!inside) continue;
                if (is_line_of(lines[i], key)) {
                    lines[i] = entry;
                    matched = true;
                }
                // With the header at 4, filled lines at 5 and 6 and a blank at 7, the new line
                // goes in at 7, before the blank. It is then the last filled line itself, so the
                // next missing entry follows it and the order of own is kept.
                if (!first_section_done && !binds_text::trim(lines[i]).empty()) insert_at = i + 1;
            }
            if (!matched) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), entry);
        }
    }
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return binds_text::replace_file(path, out) ? 1 : 0;
}

// Must run before a change is stored: gen_write_player writes all 24 of the player's lines, so
// without the load the defaults would replace the bindings in the file.
void ensure_loaded(const char* path)
{
    if (!s_init) oui_genesis_binds_init(path);
}

} // namespace

void oui_genesis_binds_init(const char* path)
{
    s_key = kGenDefaultKeys;
    s_pad = {kGenDefaultPad, kGenDefaultPad};
    s_init = 1;
    std::string text;
    if (!binds_text::read_file(path_or_default(path), &text)) return;
    int player = -1;
    for (std::string_view raw : binds_text::split_lines(text, false)) {
        std::string_view line = binds_text::trim_right(trim_left(raw.substr(0, raw.find('\0')), kSpaceOrTab));
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // A header without its closing bracket is passed over, and the lines after it still
            // count for the section before.
            if (close == std::string_view::npos) continue;
            const std::string_view name = line.substr(1, close - 1);
            // Any other section ends the player's, so a "key." line of the host's other settings
            // is not taken for a binding.
            player = name == "input.p1" ? 0 : name == "input.p2" ? 1 : -1;
            continue;
        }
        const size_t eq = line.find('=');
        if (player < 0 || eq == std::string_view::npos) continue;
        const std::string_view key = binds_text::trim(line.substr(0, eq));
        const std::string_view value = binds_text::trim(line.substr(eq + 1));
        const std::string_view prefix = key.substr(0, 4);
        // substr throws when it starts past the end, so the start is held to the key's length; a
        // key such as "up" leaves an empty name, which is no input.
        const int input = gen_button_by_name(std::string(key.substr(std::min<size_t>(4, key.size()))).c_str());
        if (input < 0) continue;
        int32_t code = 0;
        // A value that is not a number unbinds the key instead of leaving its default.
        if (prefix == "key.") s_key[player][input] = leading_int(value, &code) ? code : 0;
        else if (prefix == "pad.") s_pad[player][input] = parse_pad(value);
    }
}

// Out of range answers 1, since nothing was to be written; 0 is kept for a file that failed.
int oui_genesis_binds_set_key(const char* path, int player, int input, int scancode)
{
    if (player < 0 || player >= kGenesisPlayers || input < 0 || input >= kGenesisInputs) return 1;
    ensure_loaded(path);
    s_key[player][input] = scancode;
    return gen_write_player(path, player);
}

int oui_genesis_binds_set_pad(const char* path, int player, int input, int kind, int code, int sign)
{
    if (player < 0 || player >= kGenesisPlayers || input < 0 || input >= kGenesisInputs) return 1;
    ensure_loaded(path);
    // A sign of 0 counts as positive, and a kind other than 1 or 2 clears the binding.
    if (kind == 2) s_pad[player][input] = {2, code, sign < 0 ? -1 : 1};
    else if (kind == 1) s_pad[player][input] = {1, code, 0};
    else s_pad[player][input] = {0, 0, 0};
    return gen_write_player(path, player);
}

int oui_genesis_binds_reset(const char* path, int player)
{
    if (player < 0 || player >= kGenesisPlayers) return 1;
    ensure_loaded(path);
    s_key[player] = kGenDefaultKeys[player];
    s_pad[player] = kGenDefaultPad;
    return gen_write_player(path, player);
}

int gen_button_by_name(const char* name)
{
    if (!name) return -1;
    for (int i = 0; i < kGenesisInputs; ++i)
        if (std::strcmp(name, kGenKeyName[i]) == 0) return i;
    return -1;
}

void genesis_pad_label(int kind, int index, int direction, char* out, size_t size)
{
    if (!out || size == 0) return;
    // Holds the label to 31 characters and the terminator, however large the buffer is.
    size = std::min<size_t>(size, 32);
    if (kind == 2) {
        // SDL gives null for an axis it does not know, hence the fallback word; axis 0 with
        // direction 1 becomes "leftx+".
        const char* axis = SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(index));
        std::snprintf(out, size, "%s%c", axis ? axis : "axis", direction < 0 ? '-' : '+');
        return;
    }
    const char* name =
        kind == 1 ? SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(index)) : nullptr;
    std::snprintf(out, size, "%s", name ? name : "(unbound)");
}

int genesis_binds_loaded() { return s_init; }

void genesis_binds_unload()
{
    s_key = kGenDefaultKeys;
    s_pad = {kGenDefaultPad, kGenDefaultPad};
    // Makes the next change load the file again through ensure_loaded.
    s_init = 0;
}

int genesis_binds_key(int player, int input)
{
    // An input out of range gives the same 0 as an unbound key, so callers cannot tell the two
    // apart.
    return player >= 0 && player < kGenesisPlayers && input >= 0 && input < kGenesisInputs ? s_key[player][input] : 0;
}

GenesisPadBind genesis_binds_pad(int player, int input)
{
    if (player < 0 || player >= kGenesisPlayers || input < 0 || input >= kGenesisInputs) return {0, 0, 0};
    return s_pad[player][input];
}
