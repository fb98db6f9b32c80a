// The NES camera keys (see nes_camera_binds.h). The file is read the way the
// NES game host's reader sees it (lines of at most 255 bytes, "#" and ";"
// comments, exact section names) so that the launcher shows the keys the
// game will use.
#include "launcher/nes_camera_binds.h"

#include <SDL.h>

#include <string>
#include <string_view>

#include "launcher/binds_text.h"
#include "launcher/launcher_hotkeys.h"

// Position here is the camera index taken by nes_camera_key and nes_camera_binds_set, so this list
// and kNesCameraDefaults must change together. Names stay lower case because read_camera_section
// lowers the file's key before comparing.
const char* const kNesCameraKeyName[kNesCameraKeys] = {
    "look_up", "look_down", "look_left",      "look_right",    "roll_left", "roll_right",
    "zoom_in", "zoom_out",  "sprite_smaller", "sprite_larger", "reset",     "toggle"};
// The keypad: 8 2 4 6 look, 7 9 roll, + - zoom, 1 3 sprite size, 5 reset, 0 toggle.
const int kNesCameraDefaults[kNesCameraKeys] = {96, 90, 92, 94, 95, 97, 87, 86, 89, 91, 93, 98};

namespace {

constexpr const char* kSection = "camera";

int s_nes_camera_binds[kNesCameraKeys];
// True for a key the file named, whatever its value, so nes_camera_binds_load adds lines only for
// the others and does not overwrite a value it could not read.
bool s_nes_camera_seen[kNesCameraKeys];
bool s_loaded;

void set_defaults()
{
    for (int i = 0; i < kNesCameraKeys; ++i) s_nes_camera_binds[i] = kNesCameraDefaults[i];
}

// SDL's key names, plus the short spellings people write by hand.
int name_to_scancode(std::string_view name)
{
    if (name.empty()) return 0;
    const std::string text(name);
    // SDL's own lookup ignores case and goes first. The table below catches spellings SDL does not
    // know: "lshift" misses here and becomes 225.
    const SDL_Scancode code = SDL_GetScancodeFromName(text.c_str());
    if (code != SDL_SCANCODE_UNKNOWN) return code;
    const std::string folded = binds_text::lower(name, 31);
    const struct {
        const char* name;
        int code;
    } aliases[] = {{"enter", 40},  {"return", 40},     {"tab", 43},   {"space", 44},  {"lshift", 225},
                   {"rshift", 229}, {"lctrl", 224},    {"rctrl", 228}, {"backslash", 49}, {"esc", 41},
                   {"escape", 41}, {"backspace", 42}};
    for (const auto& alias : aliases)
        if (folded == alias.name) return alias.code;
    return 0;
}

const char* scancode_name(int code)
{
    // "None" matches no SDL name and no alias, so a key written as unbound reads back as 0.
    if (code <= 0 || code >= SDL_NUM_SCANCODES) return "None";
    const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
    return name && name[0] ? name : "None";
}

void write_line(const char* path, int index)
{
    launcher_ini_kv_write(path, kSection, kNesCameraKeyName[index], scancode_name(s_nes_camera_binds[index]));
}

void read_camera_section(std::string_view text)
{
    bool in_camera = false;
    for (std::string_view line : binds_text::reader_lines(text)) {
        line = binds_text::trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            line.remove_prefix(1);
            // The section name is compared as written: "[Camera]" does not match, while text after
            // the bracket is ignored. Each header decides afresh, so the next section ends the
            // camera keys.
            in_camera = line.substr(0, line.find(']')) == kSection;
            continue;
        }
        const size_t equals = line.find('=');
        if (!in_camera || equals == std::string_view::npos) continue;
        const std::string key = binds_text::lower(binds_text::trim_right(line.substr(0, equals)));
        for (int i = 0; i < kNesCameraKeys; ++i) {
            if (key != kNesCameraKeyName[i]) continue;
            // An empty or unknown value gives 0, unbound, and not the default. If a key is
            // repeated, the last line wins.
            s_nes_camera_binds[i] = name_to_scancode(binds_text::trim(line.substr(equals + 1)));
            s_nes_camera_seen[i] = true;
        }
    }
}

} // namespace

void nes_camera_binds_load(const char* path)
{
    // Defaults go in before the file is read, so a key it does not name keeps one. s_loaded is set
    // even when reading fails; the early return then leaves the path unwritten.
    set_defaults();
    for (bool& seen : s_nes_camera_seen) seen = false;
    s_loaded = true;
    std::string text;
    if (!path || !binds_text::read_file(path, &text)) return;
    read_camera_section(text);
    for (int i = 0; i < kNesCameraKeys; ++i)
        if (!s_nes_camera_seen[i]) write_line(path, i);
}

int nes_camera_binds_loaded() { return s_loaded ? 1 : 0; }

void nes_camera_binds_unload()
{
    set_defaults();
    for (bool& seen : s_nes_camera_seen) seen = false;
    s_loaded = false;
}

int nes_camera_key(int index) { return index >= 0 && index < kNesCameraKeys ? s_nes_camera_binds[index] : 0; }

void nes_camera_binds_set(const char* path, int index, int scancode)
{
    if (index < 0 || index >= kNesCameraKeys) return;
    s_nes_camera_binds[index] = scancode;
    write_line(path, index);
}

void oui_nes_camera_bind_reset(const char* path)
{
    // Memory is restored first because write_line takes the key to write from s_nes_camera_binds.
    set_defaults();
    for (int i = 0; i < kNesCameraKeys; ++i) write_line(path, i);
}
