// The NES store: two keyboard players' keys, the two Zapper switches and the
// twelve keys of the optional 3D camera, in the NES host's keybinds.ini (see
// binds_consoles.h). A missing file gets a complete commented template (with
// gamepad sections only the game host reads); afterwards every change edits
// only its own lines, so the user's other lines and comments stay.
#include <array>
#include <cstring>
#include <string>

#include "launcher/binds/binds_consoles.h"
#include "launcher/binds/binds_text.h"
#include "launcher/binds/launcher_hotkeys.h"

namespace {

using PlayerKeys = std::array<int32_t, kNesInputs>;
using CameraKeys = std::array<int32_t, kNesCameraKeys>;

// The position is the input number used in s_nes_binds and the defaults. The names have to stay in
// lower case, since read_file_keys folds a key before it looks it up here.
constexpr const char* kNesKbKeyName[kNesInputs] = {"up", "down", "left", "right", "a", "b", "start", "select"};
constexpr const char* kNesCameraKeyName[kNesCameraKeys] = {
    "look_up", "look_down", "look_left",      "look_right",    "roll_left", "roll_right",
    "zoom_in", "zoom_out",  "sprite_smaller", "sprite_larger", "reset",     "toggle"};
// SDL scancodes in the order of kNesKbKeyName. The first player has the arrow keys (82, 81, 80,
// 79), the second W, S, A and D (26, 22, 4, 7).
constexpr std::array<PlayerKeys, kNesPlayers> kNesDefaults = {PlayerKeys{82, 81, 80, 79, 29, 27, 40, 49},
                                                              PlayerKeys{26, 22, 4, 7, 14, 15, 49, 229}};
// All twelve are keypad keys, in the order of kNesCameraKeyName: look_up is 96, keypad 8.
constexpr CameraKeys kNesCameraDefaults = {96, 90, 92, 94, 95, 97, 87, 86, 89, 91, 93, 98};
// The template lists a player's keys in the order the NES host's own template has.
constexpr int kTemplateOrder[kNesInputs] = {4, 5, 7, 6, 0, 1, 2, 3};

std::array<PlayerKeys, kNesPlayers> s_nes_binds = kNesDefaults;
CameraKeys s_nes_camera_binds = kNesCameraDefaults;
// Marks the camera keys the file gave a line for; oui_nes_binds_init writes lines for the others.
std::array<uint8_t, kNesCameraKeys> s_nes_camera_seen;
int s_nes_zapper_mouse = 1;
int s_nes_zapper_crosshair = 1;
uint8_t s_nes_binds_init;

const char* path_or_default(const char* path) { return path && path[0] ? path : "keybinds.ini"; }

// Players count from 0 in the code and from 1 in the file: player 0 is "player1".
std::string player_section(int player) { return "player" + std::to_string(player + 1); }

// Keys are stored by name, not by number; nes_kb_name_to_scancode turns the name back when the
// file is read.
std::string key_line(const char* name, int code)
{
    return std::string(name) + " = " + console_kb_scancode_name(code) + "\n";
}

// Builds the first keybinds.ini from the values in memory. oui_nes_binds_init calls it just after
// nes_binds_unload, so these are the defaults.
std::string nes_template()
{
    std::string out = "# NES Controller Keybinds\n"
                      "# Edit key names to customize. Use SDL key names.\n"
                      "# Common keys: Z, X, Tab, Return, Up, Down, Left, Right\n"
                      "# A, B, C, ..., W, S, D, K, L, Space, Left Shift, Right Shift\n"
                      "\n";
    for (int p = 0; p < kNesPlayers; ++p) {
        out += "[" + player_section(p) + "]\n";
        // kTemplateOrder holds input numbers, so 4, 5, 7, 6 gives a, b, select, start before the
        // four directions.
        for (int input : kTemplateOrder) out += key_line(kNesKbKeyName[input], s_nes_binds[p][input]);
        out += "\n";
    }
    out += "[zapper]\n"
           "# Mouse as the Zapper light gun (default on for Zapper games):\n"
           "# left click = trigger, mouse position = aim.  Set false to disable.\n"
           "mouse = " + std::string(s_nes_zapper_mouse ? "true" : "false") + "\n"
           "# Show a crosshair at the aim point (and hide the OS cursor).\n"
           "crosshair = " + std::string(s_nes_zapper_crosshair ? "true" : "false") + "\n"
           "\n"
           "[camera]\n"
           "# Optional Voxel/3D camera keys. Gamepad look defaults to the right stick.\n";
    for (int c = 0; c < kNesCameraKeys; ++c) out += key_line(kNesCameraKeyName[c], s_nes_camera_binds[c]);
    out += "\n"
           "# Gamepad bindings (SDL game-controller button names).\n"
           "# Values may list multiple buttons separated by commas, e.g. \"a, b\".\n"
           "# Valid names: a b x y back start guide leftshoulder rightshoulder\n"
           "#   leftstick rightstick dpup dpdown dpleft dpright (use \"none\" to unbind).\n"
           "# deadzone: left-stick threshold 0-32767.  analog: stick also moves the d-pad.\n"
           "# Names are positional (a=bottom, b=right, x=left, y=top on an Xbox pad).\n"
           "\n";
    for (int n = 1; n <= 2; ++n)
        out += "[gamepad" + std::to_string(n) + "]\n" +
               "a = a,b\nb = x,y\nselect = back\nstart = start\nup = dpup\ndown = dpdown\nleft = dpleft\n"
               "right = dpright\ndeadzone = 16000\nanalog = true\n\n";
    return out;
}

// Sections are matched exactly, as the reader (and the NES host) match them:
// a line written under [Player1] would bind nothing.
int write_key(const char* path, const std::string& section, const char* name, int code)
{
    // The result of the write goes straight back to the caller, who decides whether to report it.
    return launcher_ini_kv_write(path_or_default(path), section.c_str(), name, console_kb_scancode_name(code), true);
}

// Several keys of one section in one replacement of the file, so a reset is
// written whole or not at all.
template <size_t N>
int write_keys(const char* path, const std::string& section, const char* const (&names)[N],
               const std::array<int32_t, N>& codes)
{
    // N comes from both the names and the codes, so a call with lists of different lengths does
    // not compile.
    IniKeyValue lines[N];
    for (size_t i = 0; i < N; ++i) lines[i] = {names[i], console_kb_scancode_name(codes[i])};
    return launcher_ini_kv_write_lines(path_or_default(path), section.c_str(), lines, static_cast<int>(N), true);
}

// An exact comparison; the caller has already folded the key to lower case. Returns -1 for a name
// not in the list.
int find_name(std::string_view key, const char* const* names, int count)
{
    for (int i = 0; i < count; ++i)
        if (key == names[i]) return i;
    return -1;
}

// kNone stands for the start of the file and for sections this store has no use for, such as
// [gamepad1]; their lines are skipped.
enum class Section { kNone, kPlayer1, kPlayer2, kZapper, kCamera };

Section section_of(std::string_view name)
{
    if (name == "player1") return Section::kPlayer1;
    if (name == "player2") return Section::kPlayer2;
    if (name == "zapper") return Section::kZapper;
    if (name == "camera") return Section::kCamera;
    return Section::kNone;
}

// Lays the file's values over those already in memory, so a key without a line keeps its default.
// When a key appears twice in a section, the later line wins.
void read_file_keys(const std::string& text)
{
    Section section = Section::kNone;
    for (std::string_view raw : binds_text::reader_lines(text)) {
        const std::string_view line = binds_text::trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // The count is the position of ']' less one: in "[player1]" it stands at 8, giving the
            // 7 characters of the name. Without a ']' the count is huge and substr takes the rest
            // of the line, so "[player1" is accepted as well.
            section = section_of(line.substr(1, line.find(']') - 1));
            continue;
        }
        const size_t eq = line.find('=');
        if (section == Section::kNone || eq == std::string_view::npos) continue;
        // Key names are folded, unlike section names: "UP = W" binds up, but only under an exactly
        // written [player1].
        const std::string key = binds_text::lower(binds_text::trim_right(line.substr(0, eq)));
        const std::string value(binds_text::trim(line.substr(eq + 1)));
        if (section == Section::kPlayer1 || section == Section::kPlayer2) {
            const int input = find_name(key, kNesKbKeyName, kNesInputs);
            const int player = section == Section::kPlayer2 ? 1 : 0;
            if (input >= 0) s_nes_binds[player][input] = nes_kb_name_to_scancode(value.c_str());
        } else if (section == Section::kCamera) {
            const int c = find_name(key, kNesCameraKeyName, kNesCameraKeys);
            if (c < 0) continue;
            s_nes_camera_binds[c] = nes_kb_name_to_scancode(value.c_str());
            // Set whatever the value is, so a line the user has written is not replaced at start.
            s_nes_camera_seen[c] = 1;
        } else if (key == "mouse" || key == "crosshair") {
            // "true", "1" and "yes" in any case switch it on; every other value, an empty one
            // included, switches it off.
            const std::string v = binds_text::lower(value);
            (key == "mouse" ? s_nes_zapper_mouse : s_nes_zapper_crosshair) = v == "true" || v == "1" || v == "yes";
        }
    }
}

// The setters call this before they change anything. If the load came later, its reset to the
// defaults would wipe the new key. The path counts only for the first load.
void ensure_loaded(const char* path)
{
    if (!s_nes_binds_init) oui_nes_binds_init(path);
}

} // namespace

// Loads the store from the file and completes the file where needed: a whole template when there
// is none, single camera lines when some are absent.
void oui_nes_binds_init(const char* path)
{
    path = path_or_default(path);
    // Has to come before the flag is set, because it clears the flag along with the bindings and
    // the seen marks.
    nes_binds_unload();
    s_nes_binds_init = 1;
    if (!binds_text::file_exists(path)) {
        binds_text::replace_file(path, nes_template());
        // The template already holds every camera key, so there is nothing left to add.
        return;
    }
    std::string text;
    if (binds_text::read_file(path, &text)) read_file_keys(text);
    // Each camera key without a line gets one with its default, so the user finds it in the file
    // and can edit it.
    for (int c = 0; c < kNesCameraKeys; ++c)
        if (!s_nes_camera_seen[c]) write_key(path, "camera", kNesCameraKeyName[c], s_nes_camera_binds[c]);
}

int oui_nes_binds_set(const char* path, int player, int input, int scancode)
{
    // A player or input out of range changes nothing and returns 1.
    if (player < 0 || player >= kNesPlayers || input < 0 || input >= kNesInputs) return 1;
    ensure_loaded(path);
    // Memory is changed before the file, so the new key holds for this run even when the write
    // fails; the return value speaks for the file only.
    s_nes_binds[player][input] = scancode;
    return write_key(path, player_section(player), kNesKbKeyName[input], scancode);
}

int oui_nes_binds_reset(const char* path, int player)
{
    if (player < 0 || player >= kNesPlayers) return 1;
    ensure_loaded(path);
    s_nes_binds[player] = kNesDefaults[player];
    // All eight keys go out in one write, and the player's section is the only one touched.
    return write_keys(path, player_section(player), kNesKbKeyName, s_nes_binds[player]);
}

int oui_nes_camera_set(const char* path, int index, int scancode)
{
    if (index < 0 || index >= kNesCameraKeys) return 1;
    ensure_loaded(path);
    s_nes_camera_binds[index] = scancode;
    return write_key(path, "camera", kNesCameraKeyName[index], scancode);
}

// Puts all twelve camera keys back, in memory and then in one write.
int oui_nes_camera_bind_reset(const char* path)
{
    ensure_loaded(path);
    s_nes_camera_binds = kNesCameraDefaults;
    return write_keys(path, "camera", kNesCameraKeyName, s_nes_camera_binds);
}

// Any nonzero argument counts as on. Both switches are written together, even if only one has
// changed.
int oui_nes_zapper_set(const char* path, int mouse, int crosshair)
{
    ensure_loaded(path);
    s_nes_zapper_mouse = mouse ? 1 : 0;
    s_nes_zapper_crosshair = crosshair ? 1 : 0;
    const IniKeyValue lines[] = {{"mouse", mouse ? "true" : "false"}, {"crosshair", crosshair ? "true" : "false"}};
    return launcher_ini_kv_write_lines(path_or_default(path), "zapper", lines, 2, true);
}

int nes_kb_name_to_scancode(const char* name) { return console_kb_name_to_scancode(name); }

int nes_binds_loaded() { return s_nes_binds_init; }

// Returns to the state before any load. With the flag cleared, the next setter reads the file
// again.
void nes_binds_unload()
{
    s_nes_binds = kNesDefaults;
    s_nes_camera_binds = kNesCameraDefaults;
    s_nes_camera_seen = {};
    s_nes_zapper_mouse = 1;
    s_nes_zapper_crosshair = 1;
    s_nes_binds_init = 0;
}

// Out of range gives 0, the code scancode_label shows as unbound.
int nes_binds_key(int player, int input)
{
    return player >= 0 && player < kNesPlayers && input >= 0 && input < kNesInputs ? s_nes_binds[player][input] : 0;
}

int nes_camera_key(int index) { return index >= 0 && index < kNesCameraKeys ? s_nes_camera_binds[index] : 0; }

// Before a load this gives the default, which is on.
int nes_zapper_mouse() { return s_nes_zapper_mouse; }

int nes_zapper_crosshair() { return s_nes_zapper_crosshair; }
