// The generic keyboard file keybinds.ini (two keyboard players of the
// consoles without a store of their own), the SNES gamepad order in
// config.ini [GamepadMap], and the key names the consoles' keyboard files
// share (see binds_consoles.h). The generic file is rewritten whole on every
// change, so comments and unknown lines in it do not survive a change.
#include <SDL.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/binds/binds_consoles.h"
#include "launcher/binds/binds_parse.h"
#include "launcher/binds/binds_text.h"
#include "launcher/binds/launcher_hotkeys.h"

namespace {

using binds_text::kSpaceOrTab;

// Names here must be lower case, since the lookup compares them with lowered text.
struct Alias {
    const char* name;
    int32_t code;
};
constexpr Alias kKeyAliases[] = {{"enter", 40},  {"return", 40},  {"tab", 43},        {"space", 44},
                                 {"lshift", 225}, {"rshift", 229}, {"lctrl", 224},     {"rctrl", 228},
                                 {"backslash", 49}, {"esc", 41},   {"escape", 41},     {"backspace", 42}};

// ---- generic file ----

constexpr const char* kGenericKeyName[kGenericKbKeys] = {"a",    "b",     "x",  "y",  "l",  "r",  "start", "select",
                                                         "up",   "down",  "left", "right", "l2", "r2", "l3", "r3"};
using GenericRecord = std::array<int32_t, kGenericKbKeys>;
// Player 2 is unbound until the user gives it keys.
constexpr std::array<GenericRecord, kGenericKbPlayers> kGenericDefaults = {
    GenericRecord{27, 29, 22, 4, 6, 25, 40, 229, 82, 81, 80, 79, 20, 8, 0, 0}, GenericRecord{}};
// The consoles' input lists to key-table positions.
constexpr int kKbIndexSnes[12] = {8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7};
// Skips positions 2 and 3 (x and y): input 6 goes to position 4 (l), where the SNES list gives 2
// (x).
constexpr int kGbaKbIndex[10] = {8, 9, 10, 11, 0, 1, 4, 5, 6, 7};

// Each line begins with # or is blank, so the loader skips the whole header when it reads a saved
// file back.
constexpr const char* kGenericHeader =
    "# Controller Keybinds\n"
    "# Edit values to customize. Restart the game to apply.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave a button unbound.\n"
    "#\n"
    "# l2/r2/l3/r3 are only used by systems with a deeper button set than\n"
    "# SNES (e.g. PSX L2/R2 shoulders, L3/R3 stick clicks); harmless if unused.\n"
    "#\n"
    "# Player 2 is unbound by default \xE2\x80\x94 fill in keys to enable a second\n"
    "# keyboard player.\n"
    "\n";
// Longest folder part, slash included, that a path is built from; a longer one leaves the file in
// the working folder.
constexpr size_t kMaxFolderPart = 497;

// Indexed by player, then by position in kGenericKeyName. A key the file does not mention keeps
// the value it has here.
std::array<GenericRecord, kGenericKbPlayers> s_binds = kGenericDefaults;
std::string s_ini_path;

// The pointer belongs to s_ini_path or to a literal, so it must not be kept across a call that
// changes the path.
const char* generic_path() { return s_ini_path.empty() ? "keybinds.ini" : s_ini_path.c_str(); }

// Pads each name to 7 characters so that the equals signs line up ("a" gets six blanks, "select"
// one); the loader trims the padding off.
void write_player_section(std::string& out, const char* section, const GenericRecord& record)
{
    out += "[" + std::string(section) + "]\n";
    for (int k = 0; k < kGenericKbKeys; ++k) {
        std::string key = kGenericKeyName[k];
        key.resize(std::max<size_t>(key.size(), 7), ' ');
        out += key + " = " + console_kb_scancode_name(record[k]) + "\n";
    }
    out += "\n";
}

void print_line(const char* verb, const char* path)
{
    std::printf("[Keybinds] %s %s\n", verb, path);
    std::fflush(stdout);
}

int generic_key_position(std::string_view key)
{
    const std::string lowered = binds_text::lower(key);
    for (int k = 0; k < kGenericKbKeys; ++k)
        if (lowered == kGenericKeyName[k]) return k;
    return -1;
}

// ---- SNES gamepad order ----

constexpr const char* kSnesDefaultOrder[kSnesPadInputs] = {"DpadUp", "DpadDown", "DpadLeft", "DpadRight",
                                                           "Back",   "Start",    "B",        "A",
                                                           "Y",      "X",        "Lb",       "Rb"};
// Leads into kSnesDefaultOrder, which has Back and Start before the face buttons: input 4 goes to
// 6 (B), input 10 to 5 (Start), input 11 to 4 (Back).
constexpr int kSnesUiToGamepadConfig[kSnesPadInputs] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 5, 4};
// Indexed by SDL's game controller button number, so the order must follow SDL's enum: 0 is A, 9
// the left shoulder, 14 D-pad right.
constexpr const char* kSnesButtonName[15] = {"A",     "B",  "X",  "Y",      "Back",     "Guide",    "Start",    "L3",
                                             "R3",    "Lb", "Rb", "DpadUp", "DpadDown", "DpadLeft", "DpadRight"};
struct SnesLabel {
    const char* name;
    const char* label;
};
constexpr SnesLabel kSnesLabels[] = {{"DpadUp", "D-Pad Up"}, {"DpadDown", "D-Pad Down"}, {"DpadLeft", "D-Pad Left"},
                                     {"DpadRight", "D-Pad Right"}, {"Back", "Back"},    {"Guide", "Guide"},
                                     {"Start", "Start"},       {"L1", "L1"},           {"Lb", "L1"},
                                     {"R1", "R1"},             {"Rb", "R1"},           {"L2", "L2"},
                                     {"R2", "R2"},             {"L3", "L3"},           {"R3", "R3"}};

// Copies at most size - 1 bytes and adds the terminator, so a 48-byte name holds 47 characters.
// The text itself needs no terminator, which lets callers pass a piece of a line.
void copy_cut(char* out, size_t size, std::string_view text)
{
    if (!out || size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace

// ---- key names ----

int console_kb_name_to_scancode(const char* name)
{
    if (!name || !name[0]) return 0;
    const SDL_Scancode found = SDL_GetScancodeFromName(name);
    // SDL's names go first; the aliases catch spellings SDL does not know, such as lshift for Left
    // Shift.
    if (found != SDL_SCANCODE_UNKNOWN) return found;
    const std::string lowered = binds_text::lower(name, 31);
    for (const Alias& alias : kKeyAliases)
        if (lowered == alias.name) return alias.code;
    return 0;
}

const char* console_kb_scancode_name(int code)
{
    // The range check must come before the cast to SDL's enum. What is written as None reads back
    // as 0.
    if (code <= 0 || code >= SDL_NUM_SCANCODES) return "None";
    const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(code));
    return name && name[0] ? name : "None";
}

// ---- generic file ----

void orbelui_keybinds_init(const char* source_path)
{
    s_ini_path = "keybinds.ini";
    if (source_path && source_path[0]) {
        const std::string_view source = source_path;
        const size_t slash = source.find_last_of("/\\");
        // For "games/snes/config.ini" the last slash is at 10, so the first 11 characters are kept
        // and the path becomes "games/snes/keybinds.ini".
        if (slash != std::string_view::npos && slash + 1 <= kMaxFolderPart)
            s_ini_path = std::string(source.substr(0, slash + 1)) + "keybinds.ini";
    }
    std::string text;
    // A missing file is created from the records in memory, which are the defaults at the start of
    // the process.
    if (!binds_text::read_file(s_ini_path.c_str(), &text)) {
        orbelui_keybinds_save(); // creates a missing file; one that cannot be read stays
        return;
    }
    // Stays -1 until a known section begins; key lines before it, or under another section name,
    // are skipped.
    int player = -1;
    for (std::string_view raw : binds_text::reader_lines(text)) {
        const std::string_view line = binds_text::trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // In "[player1]" the bracket is at 8, giving a length of 7. Without a closing bracket
            // substr stops at the end of the line, so "[player1" is accepted too.
            const std::string_view name = line.substr(1, line.find(']') - 1);
            player = name == "player1" ? 0 : name == "player2" ? 1 : -1;
            continue;
        }
        const size_t eq = line.find('=');
        if (player < 0 || eq == std::string_view::npos) continue;
        const int position = generic_key_position(binds_text::trim(line.substr(0, eq)));
        if (position < 0) continue;
        const std::string value(binds_text::trim(line.substr(eq + 1)));
        // An unknown key name stores 0 over the earlier value, and when a key is given twice the
        // last line wins.
        s_binds[player][position] = console_kb_name_to_scancode(value.c_str());
    }
    print_line("Loaded", s_ini_path.c_str());
}

// Writes both players from memory, so all changes made with generic_kb_store since the last save
// reach the file together.
int orbelui_keybinds_save()
{
    // A file that is there but cannot be read may hold bindings this store
    // never saw: it is not written over.
    std::string current;
    if (!binds_text::read_file(generic_path(), &current) && binds_text::file_exists(generic_path())) return 0;
    std::string out = kGenericHeader;
    write_player_section(out, "player1", s_binds[0]);
    write_player_section(out, "player2", s_binds[1]);
    if (!binds_text::replace_file(generic_path(), out)) return 0;
    print_line("Wrote", generic_path());
    return 1;
}

const char* generic_kb_path() { return generic_path(); }

int generic_kb_key(int player, int position)
{
    if (player < 0 || player >= kGenericKbPlayers || position < 0 || position >= kGenericKbKeys) return 0;
    return s_binds[player][position];
}

void generic_kb_store(int player, int position, int code)
{
    if (player < 0 || player >= kGenericKbPlayers || position < 0 || position >= kGenericKbKeys) return;
    s_binds[player][position] = code;
}

void generic_kb_reset_player(int player)
{
    if (player < 0 || player >= kGenericKbPlayers) return;
    s_binds[player] = kGenericDefaults[player];
}

// A null profile takes the twelve-input list. generic_kb_key and generic_kb_store refuse the -1,
// so a caller may pass it straight on.
int generic_kb_position(const char* profile_id, int input)
{
    const bool gba = profile_id && std::strcmp(profile_id, "gba") == 0;
    if (gba) return input >= 0 && input < 10 ? kGbaKbIndex[input] : -1;
    return input >= 0 && input < 12 ? kKbIndexSnes[input] : -1;
}

void generic_kb_unload()
{
    s_binds = kGenericDefaults;
    s_ini_path.clear();
}

// ---- SNES gamepad order ----

void snes_gamepad_default_order(SnesGamepadOrder* out)
{
    for (int i = 0; i < kSnesPadInputs; ++i) copy_cut(out->name[i], kSnesPadNameSize, kSnesDefaultOrder[i]);
}

void snes_gamepad_read_config_order(const char* config_path, int player, SnesGamepadOrder* out)
{
    if (!out) return;
    // The defaults go in first because the returns below, and a list of fewer than twelve names,
    // leave the remaining positions untouched.
    snes_gamepad_default_order(out);
    std::string text;
    if (!binds_text::read_file(config_path && config_path[0] ? config_path : "config.ini", &text)) return;
    const char* wanted = player == 1 ? "ControlsP2" : "Controls";
    bool in_section = false;
    for (std::string_view raw : binds_text::split_lines(text, false)) {
        const std::string_view line = binds_text::trim_right(binds_text::trim_left(raw, kSpaceOrTab));
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            std::string_view name = line.substr(1);
            if (!name.empty() && name.back() == ']') name.remove_suffix(1);
            in_section = binds_text::iequals(name, "GamepadMap");
            continue;
        }
        const size_t eq = line.find('=');
        if (!in_section || eq == std::string_view::npos) continue;
        if (!binds_text::iequals(binds_text::trim_right(line.substr(0, eq), kSpaceOrTab), wanted)) continue;
        std::string_view value = line.substr(eq + 1);
        value = value.substr(0, value.find('#'));
        // An empty item between commas unbinds its position, while positions past the end of the
        // list keep their default: "A, , B" sets 0 to A, 1 to empty and 2 to B, and leaves 3 to 11
        // alone.
        for (int position = 0; position < kSnesPadInputs && !value.empty(); ++position) {
            const size_t comma = value.find(',');
            const std::string_view item =
                binds_text::trim_right(binds_text::trim_left(value.substr(0, comma), kSpaceOrTab));
            copy_cut(out->name[position], kSnesPadNameSize, item);
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
        // The first matching line wins here, unlike in the keyboard file, where the last one does.
        return;
    }
}

int snes_gamepad_write_config_order(const char* config_path, int player, const SnesGamepadOrder& order)
{
    std::string value;
    for (int i = 0; i < kSnesPadInputs; ++i) {
        if (i) value += ", ";
        // strnlen keeps the read inside the entry even if all 48 bytes are filled and no
        // terminator is left.
        value += std::string_view(order.name[i], strnlen(order.name[i], kSnesPadNameSize));
    }
    // Twelve names of up to 48 characters and eleven separators of two come to 598, so a full
    // order fits under this limit.
    if (value.size() > 767) value.resize(767);
    return launcher_ini_kv_write(config_path && config_path[0] ? config_path : "config.ini", "GamepadMap",
                                 player == 1 ? "ControlsP2" : "Controls", value.c_str());
}

// Of the axes only the two triggers have names, and only when not pulled negative: button 9 gives
// "Lb", the left trigger with sign 1 gives "L2". When the answer is false, out is left unchanged.
bool snes_gamepad_capture_name(int kind, int code, int sign, char* out, size_t size)
{
    const char* name = nullptr;
    if (kind == 1 && code >= 0 && code < 15) name = kSnesButtonName[code];
    if (kind == 2 && sign >= 0 && code == SDL_CONTROLLER_AXIS_TRIGGERLEFT) name = "L2";
    if (kind == 2 && sign >= 0 && code == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) name = "R2";
    if (!name) return false;
    copy_cut(out, size, name);
    return true;
}

void snes_gamepad_label(const char* name, char* out, size_t size)
{
    if (!name || !name[0]) {
        copy_cut(out, size, "(unbound)");
        return;
    }
    // A name the table lacks is shown as it stands.
    const char* label = name;
    for (const SnesLabel& known : kSnesLabels)
        if (binds_text::iequals(name, known.name)) label = known.label;
    // Cuts the label to 31 characters and a terminator, even in a larger buffer.
    copy_cut(out, std::min<size_t>(size, 32), label);
}

int snes_gamepad_position(int input)
{
    return input >= 0 && input < kSnesPadInputs ? kSnesUiToGamepadConfig[input] : -1;
}
