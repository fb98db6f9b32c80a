// The N64 store: a keyboard table and a gamepad table shared by all players,
// each giving the 18 N64 inputs two slots of (kind, value), kept whole in
// input.cfg (see binds_consoles.h). An empty first slot is written as
// "none": the reader starts from the defaults, so leaving the line out would
// bring the default back at the next start.
#include <SDL.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "launcher/binds/binds_consoles.h"
#include "launcher/binds/binds_parse.h"
#include "launcher/binds/binds_text.h"

namespace {

// A row has slots 0 and 1; read_line drops a line that names any other slot number.
constexpr int kSlots = 2;
constexpr int kKindCount = 8; // 0 none .. 7 raw joystick axis negative

using Table = std::array<std::array<N64Slot, kSlots>, kN64Rows>;

// The position is the row number, so this order has to match the rows of both default tables. The
// names are also the middle part of each input.cfg line and are compared exactly.
constexpr const char* kN64InputKey[kN64Rows] = {"A",        "B",        "Z",         "START",     "DPAD_UP",
                                                "DPAD_DOWN", "DPAD_LEFT", "DPAD_RIGHT", "L",         "R",
                                                "C_UP",     "C_DOWN",   "C_LEFT",    "C_RIGHT",   "STICK_UP",
                                                "STICK_DOWN", "STICK_LEFT", "STICK_RIGHT"};
// The field form of each kind ("none" for 0), as the game host spells it.
constexpr const char* kKindForm[kKindCount] = {"none",  "key",    "button",   "axis+",
                                               "axis-", "joybtn", "joyaxis+", "joyaxis-"};
// The position is the table number: 0 is the keyboard, 1 the pad.
constexpr const char* kDevice[kN64Tables] = {"kb", "pad"};

constexpr N64Slot kEmpty = {0, -1};
constexpr N64Slot key(int code) { return {1, code}; }
constexpr N64Slot button(int code) { return {2, code}; }
constexpr N64Slot axis_plus(int code) { return {3, code}; }
constexpr N64Slot axis_minus(int code) { return {4, code}; }

// One entry per row of kN64InputKey, as SDL scancodes. The third row, Z, is the first with two
// keys: 225 (left shift) and 44 (space).
constexpr Table kN64DefaultsKb = {{
    {key(27), kEmpty}, {key(29), kEmpty}, {key(225), key(44)}, {key(40), key(88)}, {key(82), kEmpty},
    {key(81), kEmpty}, {key(80), kEmpty}, {key(79), kEmpty},   {key(20), kEmpty},  {key(8), kEmpty},
    {key(12), kEmpty}, {key(14), kEmpty}, {key(13), kEmpty},   {key(15), kEmpty},  {key(26), kEmpty},
    {key(22), kEmpty}, {key(4), kEmpty},  {key(7), kEmpty},
}};
// The numbers are indexes into the label tables below: button(6) is "Start", and Z takes axes 4
// and 5, the two triggers.
constexpr Table kN64DefaultsPad = {{
    {button(0), kEmpty},     {button(1), kEmpty},      {axis_plus(4), axis_plus(5)}, {button(6), kEmpty},
    {button(11), kEmpty},    {button(12), kEmpty},     {button(13), kEmpty},         {button(14), kEmpty},
    {button(9), kEmpty},     {button(10), kEmpty},     {axis_minus(3), kEmpty},      {axis_plus(3), kEmpty},
    {axis_minus(2), kEmpty}, {axis_plus(2), kEmpty},   {axis_minus(1), kEmpty},      {axis_plus(1), kEmpty},
    {axis_minus(0), kEmpty}, {axis_plus(0), kEmpty},
}};

// Each line starts with '#', so the loader skips it. Every save builds the file from this header
// and the tables alone, so comments added by hand do not survive one.
constexpr const char* kHeader = "# input bindings - managed by the launcher's\n"
                                "# per-controller rebinding menu. Format: <dev>.<input>.<idx>=<field>\n"
                                "#   dev:   kb (keyboard) | pad (controller, shared by all gamepads)\n"
                                "#   field: key:<scancode> | button:<n> | axis+:<n> | axis-:<n> | none\n";

constexpr const char* kPadButtonLabel[15] = {"A",  "B",  "X",        "Y",          "Back",       "Guide",
                                             "Start", "L3", "R3",    "LB",         "RB",         "D-Pad Up",
                                             "D-Pad Down", "D-Pad Left", "D-Pad Right"};
constexpr const char* kAxisPlusLabel[6] = {"L-Stick Right", "L-Stick Down", "R-Stick Right",
                                           "R-Stick Down",  "LT",           "RT"};
constexpr const char* kAxisMinusLabel[6] = {"L-Stick Left", "L-Stick Up", "R-Stick Left", "R-Stick Up", "LT", "RT"};

std::array<Table, kN64Tables> s_binds = {kN64DefaultsKb, kN64DefaultsPad};
uint8_t s_init;

// Turns a field such as "axis+:4" into {3, 4}. On failure out is left untouched, and read_line
// then drops the whole line.
bool parse_field(std::string_view field, N64Slot* out)
{
    if (field == "none") {
        *out = kEmpty;
        return true;
    }
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    // The kind is the position of the word in kKindForm. The loop starts at 1 because a bare
    // "none" was handled above, so "none:5" is refused.
    for (int kind = 1; kind < kKindCount; ++kind) {
        if (field.substr(0, colon) != kKindForm[kind]) continue;
        int32_t value = 0;
        // The number has to fill the rest of the field: "key:27" is read, while "key:27 " with a
        // trailing blank is not.
        if (!binds_parse::whole_int(field.substr(colon + 1), &value)) return false;
        *out = {kind, value};
        return true;
    }
    return false;
}

// Applies one line to the tables. For "kb.Z.1=key:44" the parts are device "kb", row "Z", slot 1
// and field {1, 44}, stored at s_binds[0][2][1].
void read_line(std::string_view line)
{
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view name = line.substr(0, eq);
    const size_t first = name.find('.');
    const size_t last = name.rfind('.');
    // Two separate dots are needed; with a single dot first and last are the same position and
    // there is no row name between them.
    if (first == std::string_view::npos || first == last) return;
    int table = -1;
    for (int t = 0; t < kN64Tables; ++t)
        if (name.substr(0, first) == kDevice[t]) table = t;
    const std::string_view row_name = name.substr(first + 1, last - first - 1);
    int row = -1;
    for (int r = 0; r < kN64Rows; ++r)
        if (row_name == kN64InputKey[r]) row = r;
    int32_t slot = -1;
    N64Slot field{};
    if (table < 0 || row < 0 || !binds_parse::whole_int(name.substr(last + 1), &slot) || slot < 0 || slot >= kSlots ||
        !parse_field(line.substr(eq + 1), &field))
        return;
    // Nothing is stored until device, row, slot and field have all been accepted, so a bad line
    // leaves the earlier binding in place.
    s_binds[table][row][slot] = field;
    // A row's second slot only counts when its line comes after the first's.
    if (slot == 0) s_binds[table][row][1] = kEmpty;
}

std::string field_text(const N64Slot& slot)
{
    // n64_binds_store takes any kind, so one outside 1..7 is written as "none", which parse_field
    // can read back.
    if (slot.kind <= 0 || slot.kind >= kKindCount) return "none";
    return std::string(kKindForm[slot.kind]) + ":" + std::to_string(slot.value);
}

bool in_range(int table, int row, int slot)
{
    return table >= 0 && table < kN64Tables && row >= 0 && row < kN64Rows && slot >= 0 && slot < kSlots;
}

} // namespace

// Rebuilds both tables from the defaults and lays the file's lines over them, so a row the file
// does not name keeps its default keys.
void n64_binds_load_file(const char* path)
{
    s_binds = {kN64DefaultsKb, kN64DefaultsPad};
    // Set before the read: a file that is absent or unreadable still counts as loaded, with the
    // defaults in force.
    s_init = 1;
    std::string text;
    if (!binds_text::read_file(path && path[0] ? path : "input.cfg", &text)) return;
    // The lines are views into text, which therefore has to stay alive and unchanged through the
    // loop.
    for (std::string_view line : binds_text::reader_lines(text)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        // Only a '#' in the first column marks a comment, as leading blanks are not trimmed.
        if (line.empty() || line[0] == '#') continue;
        read_line(line);
    }
}

// Writes both tables in full and returns 1 when the file was replaced, 0 otherwise.
int n64_binds_save_file(const char* path)
{
    path = path && path[0] ? path : "input.cfg";
    // A file that is there but cannot be read may hold bindings this store
    // never saw: it is not written over.
    std::string current;
    if (!binds_text::read_file(path, &current) && binds_text::file_exists(path)) return 0;
    std::string out = kHeader;
    for (int t = 0; t < kN64Tables; ++t)
        for (int r = 0; r < kN64Rows; ++r)
            for (int slot = 0; slot < kSlots; ++slot) {
                const N64Slot& s = s_binds[t][r][slot];
                // An empty second slot needs no line, because reading slot 0 clears slot 1. With Z
                // cut down to left shift only "kb.Z.0=key:225" is written, and the default space
                // does not come back. This also needs slot 0 to be written before slot 1.
                if (s.kind == 0 && slot > 0) continue;
                out += std::string(kDevice[t]) + "." + kN64InputKey[r] + "." + std::to_string(slot) + "=" +
                       field_text(s) + "\n";
            }
    return binds_text::replace_file(path, out) ? 1 : 0;
}

int n64_binds_loaded() { return s_init; }

void n64_binds_unload()
{
    s_binds = {kN64DefaultsKb, kN64DefaultsPad};
    s_init = 0;
}

// A position outside the tables reads as an empty slot.
N64Slot n64_binds_slot(int table, int row, int slot)
{
    return in_range(table, row, slot) ? s_binds[table][row][slot] : kEmpty;
}

// Changes memory only; the change reaches input.cfg with the next n64_binds_save_file. The kind
// and value are not checked here.
void n64_binds_store(int table, int row, int slot, int kind, int value)
{
    if (in_range(table, row, slot)) s_binds[table][row][slot] = {kind, value};
}

// Also memory only, and a table number other than 0 or 1 does nothing.
void n64_binds_reset_table(int table)
{
    if (table == 0) s_binds[0] = kN64DefaultsKb;
    if (table == 1) s_binds[1] = kN64DefaultsPad;
}

void oui_n64_binds_label(int kind, int value, char* out, size_t size)
{
    if (!out || size == 0) return;
    std::string label;
    // Both axis label tables have six entries; an axis beyond them gets the general "Axis+" or
    // "Axis-".
    const bool axis_known = value >= 0 && value < 6;
    switch (kind) {
    case 1: {
        const char* name =
            value > 0 && value < SDL_NUM_SCANCODES ? SDL_GetScancodeName(static_cast<SDL_Scancode>(value)) : "";
        // A code SDL has no name for is shown by its number, so code 0 becomes "Key 0".
        label = name && name[0] ? name : "Key " + std::to_string(value);
        break;
    }
    case 2: label = value >= 0 && value < 15 ? kPadButtonLabel[value] : "Button"; break;
    case 3: label = axis_known ? kAxisPlusLabel[value] : "Axis+"; break;
    case 4: label = axis_known ? kAxisMinusLabel[value] : "Axis-"; break;
    // Raw joystick inputs have no fixed layout to name them by, so the number is shown: kind 5
    // with 3 gives "Btn 3", kind 6 with 2 gives "Axis 2+".
    case 5: label = "Btn " + std::to_string(value); break;
    case 6: label = "Axis " + std::to_string(value) + "+"; break;
    case 7: label = "Axis " + std::to_string(value) + "-"; break;
    // Kind 0 and any kind above 7 or below 0 share this one label.
    default: label = "\xE2\x80\x94"; break;
    }
    // A label longer than the caller's buffer is cut, and the result is still terminated.
    std::snprintf(out, size, "%s", label.c_str());
}
