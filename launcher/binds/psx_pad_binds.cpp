// The PlayStation gamepad store and input.ini (see psx_pad_binds.h). Loading
// heals a d-pad mapping where two directions share one d-pad button, and
// rewrites a file written before the stick inputs existed; a file that
// cannot be read although it exists is never replaced, so the host's
// sections in it are not lost.
#include "launcher/binds/psx_pad_binds.h"

#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/binds/binds_text.h"
#include "launcher/binds/psx_keybinds.h"

namespace {

// Sizes count the terminating zero, so a source holds at most 47 characters, a GUID 39 and a
// display name 63; longer text is cut by copy_text.
constexpr int kSourceSize = 48;
constexpr int kGuidSize = 40;
constexpr int kNameSize = 64;
constexpr int kDefaultDeadzone = 10;

// Indexed by button in the same order as kPsxKbKeyName. The first four rows must stay the d-pad
// directions, because heal_dpad_cardinal_collisions compares exactly rows 0 to 3. A trailing + or
// - on an axis name selects the half of its travel.
constexpr const char* kPsxPadDefaults[kPsxButtons] = {
    "dpup",     "dpdown",  "dpleft",  "dpright", "y",       "b",       "a",       "x",
    "leftshoulder", "lefttrigger", "rightshoulder", "righttrigger", "leftstick", "rightstick", "start", "back",
    "lefty-",   "lefty+",  "leftx-",  "leftx+",  "righty-", "righty+", "rightx-", "rightx+"};

// Written in front of the launcher's own sections when no line of an existing file was kept, so a
// new input.ini also has the host's [controller] section.
constexpr const char* kDefaultHead = "; Corvalith input mapping. PSX buttons are active when any listed\n"
                                     "; source is pressed. Per-device overrides live in [mapping.<guid>].\n"
                                     "; [gamepads] lists previously used pads (guid = display name).\n"
                                     "\n"
                                     "[controller]\n"
                                     "enabled = true\n"
                                     "device = 0\n"
                                     "deadzone = 3277\n"
                                     "\n";

using Table = char[kPsxButtons][kSourceSize];

// One profile slot. An all-zero record is a free slot, which is how load and psx_pad_binds_forget
// clear it. An empty string in sources means the input is unbound; deadzone stays within 0..100.
struct PadMap {
    char guid[kGuidSize];
    char name[kNameSize];
    int name_custom;
    int deadzone;
    Table sources;
    int used;
};

// The path of the loaded store. write_ini reads and replaces this file, so load sets it before
// anything can be written.
std::string s_path;
bool s_init;
Table s_global;
PadMap s_maps[kPsxPadProfiles];

// Cuts the text to fit and always terminates it. size must be at least 1, since size - 1 would
// wrap for 0; callers with a size from outside check it first.
void copy_text(char* out, size_t size, std::string_view text)
{
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

void set_defaults(Table& t)
{
    for (int b = 0; b < kPsxButtons; ++b) copy_text(t[b], kSourceSize, kPsxPadDefaults[b]);
}

// The match is exact, including case; load lowers the GUIDs it reads from the file. A null or
// empty GUID finds nothing.
PadMap* find_map(const char* guid)
{
    if (!guid || !guid[0]) return nullptr;
    for (PadMap& map : s_maps)
        if (map.used && std::strcmp(map.guid, guid) == 0) return &map;
    return nullptr;
}

// Returns the existing profile unchanged, or claims the first free slot, so a slot released by
// forgetting a pad is reused before later ones. Null means the GUID is empty or all 16 slots are
// taken.
PadMap* alloc_map(const char* guid)
{
    if (!guid || !guid[0]) return nullptr;
    if (PadMap* found = find_map(guid)) return found;
    for (PadMap& map : s_maps) {
        if (map.used) continue;
        map = PadMap{};
        map.used = 1;
        map.deadzone = kDefaultDeadzone;
        copy_text(map.guid, kGuidSize, guid);
        // A new pad starts from the shared mapping, defaults where it is unbound.
        for (int b = 0; b < kPsxButtons; ++b)
            copy_text(map.sources[b], kSourceSize, s_global[b][0] ? s_global[b] : kPsxPadDefaults[b]);
        return &map;
    }
    return nullptr;
}

// Unknown keys are ignored. Only the first of several comma-separated sources is stored, lowered
// and trimmed: "DPUP , a" becomes "dpup". "none" and "disabled" are stored as the empty string,
// the form the rest of the store treats as unbound.
void parse_mapping_line(Table& t, std::string_view key, std::string_view value)
{
    const std::string k = binds_text::lower(key, 31);
    int button = -1;
    for (int b = 0; b < kPsxButtons; ++b)
        if (k == kPsxKbKeyName[b]) button = b;
    if (button < 0) return;
    value = value.substr(0, kSourceSize - 1);
    value = binds_text::trim(value.substr(0, value.find(',')));
    std::string source = binds_text::lower(value);
    if (source == "none" || source == "disabled") source.clear();
    copy_text(t[button], kSourceSize, source);
}

// A direction returns to its default only when it names another direction's d-pad button and that
// direction still uses it. With up = dpdown and down = dpdown, up becomes dpup again. A deliberate
// swap, up = dpdown and down = dpup, is left alone because neither row holds its own default.
bool heal_dpad_cardinal_collisions(Table& t)
{
    bool changed = false;
    for (int i = 0; i < 4; ++i) {
        const char* own = kPsxPadDefaults[i];
        if (!t[i][0] || std::strcmp(t[i], own) == 0) continue;
        for (int j = 0; j < 4; ++j) {
            if (j == i || std::strcmp(t[i], kPsxPadDefaults[j]) != 0 || std::strcmp(t[j], kPsxPadDefaults[j]) != 0)
                continue;
            copy_text(t[i], kSourceSize, own);
            changed = true;
            break;
        }
    }
    return changed;
}

// The line must begin with '['. Lowering makes section matching independent of case, and a missing
// ']' takes the rest of the line.
std::string section_name(std::string_view line)
{
    line.remove_prefix(1);
    return binds_text::lower(line.substr(0, line.find(']')));
}

// Pads keys to nine characters so the equals signs line up; longer keys such as name_custom are
// written as they are.
void append_line(std::string& out, const char* key, const char* value)
{
    std::string padded = key;
    if (padded.size() < 9) padded.resize(9, ' ');
    out += padded + " = " + value + "\n";
}

// False when the file could not be read (its other sections would be lost)
// or replaced.
bool write_ini()
{
    std::string current;
    // A missing file passes this test and leaves current empty, so a new file is built from the
    // default head.
    if (!binds_text::read_file(s_path.c_str(), &current) && binds_text::file_exists(s_path.c_str())) return false;
    std::string out;
    // Lines before the first section are kept. Each heading then decides for everything below it,
    // so comments inside the launcher's own sections go with them while the host's stay.
    bool keep = true;
    bool any_kept = false;
    for (std::string_view line : binds_text::split_lines(current, false)) {
        if (line.empty()) continue;
        const std::string_view body = binds_text::trim_left(line);
        if (!body.empty() && body[0] == '[') {
            const std::string name = section_name(body);
            keep = !(name == "mapping" || name.rfind("mapping.", 0) == 0 || name == "gamepads");
        }
        if (!keep) continue;
        out.append(line);
        out += '\n';
        any_kept = true;
    }
    if (!any_kept) out = kDefaultHead;

    bool any_named = false;
    // The heading is written only when some profile has a name. Unnamed profiles are still
    // restored from their [mapping.<guid>] sections.
    for (const PadMap& map : s_maps) any_named = any_named || (map.used && map.name[0]);
    if (any_named) {
        out += "[gamepads]\n";
        for (const PadMap& map : s_maps)
            if (map.used && map.name[0]) out += std::string(map.guid) + " = " + map.name + "\n";
        out += "\n";
    }
    out += "[mapping]\n";
    // Unbound inputs are written as "none" rather than left out, because load fills the table with
    // defaults first and a missing line would bring the default back.
    for (int b = 0; b < kPsxButtons; ++b) append_line(out, kPsxKbKeyName[b], s_global[b][0] ? s_global[b] : "none");
    out += "\n";
    for (const PadMap& map : s_maps) {
        if (!map.used) continue;
        out += "[mapping." + std::string(map.guid) + "]\n";
        append_line(out, "deadzone", std::to_string(std::clamp(map.deadzone, 0, 100)).c_str());
        append_line(out, "name_custom", map.name_custom ? "1" : "0");
        for (int b = 0; b < kPsxButtons; ++b)
            append_line(out, kPsxKbKeyName[b], map.sources[b][0] ? map.sources[b] : "none");
        out += "\n";
    }
    return binds_text::replace_file(s_path.c_str(), out);
}

// Reads the number at the start of the text and ignores what follows: "12abc" gives 12, and text
// without a number gives 0. The clamp comes before the narrowing to int, so huge values cannot
// overflow.
int leading_int(std::string_view text)
{
    return static_cast<int>(std::clamp(std::strtol(std::string(text).c_str(), nullptr, 10), -1000L, 1000L));
}

// Rebuilds the whole store: defaults first, then the file's lines in order on top of them. A
// profile is created at the first line that names its GUID and copies the shared mapping as read
// up to that point; its own section then overrides entry by entry.
void load(const char* path)
{
    s_path = path;
    set_defaults(s_global);
    for (PadMap& map : s_maps) map = PadMap{};
    std::string text;
    const bool opened = binds_text::read_file(path, &text);
    bool has_stick_lines = false;
    std::string section;
    PadMap* current = nullptr;
    for (std::string_view raw : binds_text::reader_lines(text)) {
        const std::string_view line = binds_text::trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.substr(0, 3) == "ls_" || line.substr(0, 3) == "rs_") has_stick_lines = true;
        if (line[0] == '[') {
            section = section_name(line.substr(0, 96));
            current = nullptr;
            // When no slot is free, current stays null and the lines of this section are skipped.
            if (section.size() > 8 && section.rfind("mapping.", 0) == 0) current = alloc_map(section.c_str() + 8);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = binds_text::trim_right(line.substr(0, eq));
        const std::string_view value = binds_text::trim_left(line.substr(eq + 1));
        if (section == "gamepads") {
            if (PadMap* map = alloc_map(binds_text::lower(key, kGuidSize - 1).c_str()))
                copy_text(map->name, kNameSize, value);
        } else if (section == "mapping") {
            parse_mapping_line(s_global, key, value);
        } else if (section.rfind("mapping.", 0) == 0 && current) {
            const std::string k = binds_text::lower(key, 31);
            if (k == "deadzone") current->deadzone = std::clamp(leading_int(value), 0, 100);
            else if (k == "name_custom") current->name_custom = leading_int(value) != 0 ? 1 : 0;
            else if (k == "name") {
                // A name from [gamepads] read earlier takes precedence over this key.
                if (!current->name[0]) copy_text(current->name, kNameSize, value);
            } else parse_mapping_line(current->sources, key, value);
        }
    }
    bool healed = heal_dpad_cardinal_collisions(s_global);
    for (PadMap& map : s_maps)
        if (map.used) healed = heal_dpad_cardinal_collisions(map.sources) || healed;
    s_init = true;
    // Also creates the file when there is none. The result is ignored: the store counts as loaded
    // even if writing fails.
    if (!opened || healed || !has_stick_lines) write_ini();
}

} // namespace

void psx_pad_binds_ensure_init(const char* path)
{
    if (!path || !path[0]) path = "input.ini";
    if (s_init && s_path == path) return;
    load(path);
}

// Only the flag is dropped. Changes that never reached the file are lost when the next operation
// loads it again.
void psx_pad_binds_unload() { s_init = false; }

// Builds the same source text the file uses: axis leftx with sign -1 becomes "leftx-", and button
// a becomes "a". An unknown button code leaves the source empty, which unbinds the input.
int oui_psx_pad_binds_set(const char* path, const char* guid, int button, int kind, int code, int sign)
{
    psx_pad_binds_ensure_init(path);
    if (button < 0 || button >= kPsxButtons) return 1;
    PadMap* map = alloc_map(guid);
    if (!map) return 0;
    std::string source;
    if (kind == 2) {
        const char* axis = SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(code));
        source = std::string(axis ? axis : "axis") + (sign >= 0 ? '+' : '-');
    } else if (kind == 1) {
        const char* name = SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(code));
        if (name) source = name;
    }
    copy_text(map->sources[button], kSourceSize, source);
    return write_ini() ? 1 : 0;
}

int oui_psx_pad_binds_reset(const char* path, const char* guid)
{
    psx_pad_binds_ensure_init(path);
    PadMap* map = alloc_map(guid);
    if (!map) return 0;
    set_defaults(map->sources);
    return write_ini() ? 1 : 0;
}

int oui_psx_pad_binds_remember(const char* path, const char* guid, const char* name, int deadzone)
{
    psx_pad_binds_ensure_init(path);
    PadMap* map = alloc_map(guid);
    if (!map) return 0;
    // "Gamepad" is treated as a placeholder and never stored here. A name marked as custom is
    // replaced only while it is empty.
    if (name && name[0] && std::strcmp(name, "Gamepad") != 0 && (!map->name_custom || !map->name[0]))
        copy_text(map->name, kNameSize, name);
    if (deadzone >= 0) map->deadzone = std::min(deadzone, 100);
    return write_ini() ? 1 : 0;
}

// A button outside the table gives "(unbound)". Because an empty source falls through to the next
// level, an input unbound in the profile shows the shared or default source.
void oui_psx_pad_binds_label(const char* path, const char* guid, int button, char* out, int size)
{
    psx_pad_binds_ensure_init(path);
    if (!out || size < 1) return;
    const char* text = "(unbound)";
    if (button >= 0 && button < kPsxButtons) {
        const PadMap* map = find_map(guid);
        if (map && map->sources[button][0]) text = map->sources[button];
        else if (s_global[button][0]) text = s_global[button];
        else text = kPsxPadDefaults[button];
    }
    copy_text(out, static_cast<size_t>(size), text);
}

int oui_psx_pad_binds_known_at(const char* path, int index, char* guid_out, int guid_size, char* name_out,
                               int name_size)
{
    psx_pad_binds_ensure_init(path);
    if (index < 0) return 0;
    for (const PadMap& map : s_maps) {
        // The index is counted down only on used slots. With slots 0 and 2 in use, index 1 skips
        // slot 0, passes over slot 1 without counting it and returns slot 2.
        if (!map.used || index-- > 0) continue;
        if (guid_out && guid_size >= 1) copy_text(guid_out, static_cast<size_t>(guid_size), map.guid);
        if (name_out && name_size >= 1) {
            std::string name = map.name;
            if (name.empty() || name == "Gamepad") {
                const size_t length = std::strlen(map.guid);
                // The bytes are a UTF-8 ellipsis. The last eight characters of the GUID tell
                // unnamed pads apart in a list.
                name = length < 8 ? "Controller" : "Controller \xE2\x80\xA6" + std::string(map.guid + length - 8);
            }
            copy_text(name_out, static_cast<size_t>(name_size), name);
        }
        return 1;
    }
    return 0;
}

int psx_pad_binds_profile(const char* path, const char* guid, PsxPadProfileInfo* out)
{
    psx_pad_binds_ensure_init(path);
    const PadMap* map = find_map(guid);
    if (!map) return 0;
    if (out) {
        copy_text(out->name, sizeof out->name, map->name);
        out->name_custom = map->name_custom;
        out->deadzone = map->deadzone;
    }
    return 1;
}

// Unlike oui_psx_pad_binds_remember, this replaces a custom name too, and an empty name clears it,
// which also removes the pad from [gamepads].
int psx_pad_binds_store_profile(const char* path, const char* guid, const char* name, int name_custom, int deadzone)
{
    psx_pad_binds_ensure_init(path);
    PadMap* map = alloc_map(guid);
    if (!map) return 0;
    if (name) copy_text(map->name, kNameSize, name);
    map->name_custom = name_custom ? 1 : 0;
    if (deadzone >= 0) map->deadzone = std::min(deadzone, 100);
    return write_ini() ? 1 : 0;
}

int psx_pad_binds_forget(const char* path, const char* guid)
{
    psx_pad_binds_ensure_init(path);
    PadMap* map = find_map(guid);
    // An unknown GUID counts as success, and the file is not rewritten.
    if (!map) return 1;
    *map = PadMap{};
    return write_ini() ? 1 : 0;
}

int psx_pad_binds_known_count(const char* path)
{
    psx_pad_binds_ensure_init(path);
    return static_cast<int>(std::count_if(std::begin(s_maps), std::end(s_maps), [](const PadMap& m) { return m.used; }));
}
