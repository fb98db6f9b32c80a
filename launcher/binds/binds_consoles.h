// The binding stores of the consoles other than the PlayStation, each in the
// file and format its game host reads:
//  - the generic keyboard file keybinds.ini in the working folder (two
//    players, 16 keys), used by every console without a store of its own,
//    and the SNES gamepad order in config.ini [GamepadMap];
//  - the N64's input.cfg (a keyboard and a gamepad table shared by all
//    players, two slots per input);
//  - the NES's keybinds.ini (two players, the Zapper switches, 12 camera
//    keys), edited one line at a time;
//  - the Genesis's [input.p1]/[input.p2] lines of settings.ini;
//  - the Game Boy's eight keyboard lines of runtime_prefs.ini.
// Every write goes through a temporary file and a rename, so a failed write
// leaves the old file whole; the functions that write answer 0 when the file
// could not be read or written (the store keeps the change). Key codes are
// SDL scancodes, 0 unbound. The console_binds_* functions at the end are the
// facade's (launcher_binds.h) dispatch for these consoles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/model/launcher_model.h"

// The paths the host handed to launcher_binds_load (null or empty: each
// store's default name).
extern const char* g_launcher_config_path;
extern const char* g_launcher_keybinds_path;

// ---- key names shared by the keyboard files ----

// SDL's scancode for a key name, else the aliases (enter, return, tab,
// space, lshift, rshift, lctrl, rctrl, backslash, esc, escape, backspace);
// 0 for an empty or unknown name, "None" included.
int console_kb_name_to_scancode(const char* name);
// The name written in a file: SDL's name, "None" for 0 or a code SDL has no
// name for.
const char* console_kb_scancode_name(int code);

// ---- generic keyboard file (keybinds.ini) ----

constexpr int kGenericKbPlayers = 2;
constexpr int kGenericKbKeys = 16;

// Sets the path (beside source_path when given, else "keybinds.ini") and
// loads it over the current records; a missing file is created, one that is
// there but cannot be read is left alone.
void orbelui_keybinds_init(const char* source_path);
// Rewrites the whole file and prints "[Keybinds] Wrote <path>"; 0 when it is
// there and cannot be read, or cannot be replaced.
int orbelui_keybinds_save();
// The file orbelui_keybinds_init chose ("keybinds.ini" before it ran).
const char* generic_kb_path();
// The key of (player 0..1, key-table position 0..15); 0 out of range.
int generic_kb_key(int player, int position);
// Stores a key without writing; out of range does nothing.
void generic_kb_store(int player, int position, int code);
// Player 0 gets the default keys, player 1 is cleared; not written.
void generic_kb_reset_player(int player);
// The key-table position of input (0..11, 0..9 for "gba") of the console's
// list, or -1.
int generic_kb_position(const char* profile_id, int input);
// Back to the start of the process: default records, no path.
void generic_kb_unload();

// ---- SNES gamepad order (config.ini [GamepadMap]) ----

constexpr int kSnesPadInputs = 12;
constexpr int kSnesPadNameSize = 48;

struct SnesGamepadOrder {
    char name[kSnesPadInputs][kSnesPadNameSize];
};

// Player 1 (the second) reads "ControlsP2", any other "Controls"; the
// default order fills what the file does not give.
void snes_gamepad_read_config_order(const char* config_path, int player, SnesGamepadOrder* out);
int snes_gamepad_write_config_order(const char* config_path, int player, const SnesGamepadOrder& order);
void snes_gamepad_default_order(SnesGamepadOrder* out);
// The order name of a captured control (kind 1 button, 2 axis with sign);
// false for a control the SNES host cannot name.
bool snes_gamepad_capture_name(int kind, int code, int sign, char* out, size_t size);
// The label of an order entry ("(unbound)" for an empty one).
void snes_gamepad_label(const char* name, char* out, size_t size);
// Position in the order of SNES input 0..11 of the launcher's list.
int snes_gamepad_position(int input);

// ---- N64 (input.cfg) ----

constexpr int kN64Rows = 18;
constexpr int kN64Tables = 2; // 0 keyboard, 1 gamepad

struct N64Slot {
    int32_t kind;
    int32_t value;
};

// Loads both tables from path (null or empty: "input.cfg") over their
// defaults; a missing file is not created.
void n64_binds_load_file(const char* path);
// Writes both tables; 1 when the file was replaced, 0 when it is there and
// cannot be read, or cannot be replaced.
int n64_binds_save_file(const char* path);
int n64_binds_loaded();
void n64_binds_unload();
N64Slot n64_binds_slot(int table, int row, int slot);
// Stores a slot without writing; out of range does nothing.
void n64_binds_store(int table, int row, int slot, int kind, int value);
void n64_binds_reset_table(int table);
void oui_n64_binds_label(int kind, int value, char* out, size_t size);

// ---- NES (keybinds.ini, line by line) ----

constexpr int kNesPlayers = 2;
constexpr int kNesInputs = 8;
constexpr int kNesCameraKeys = 12;

// Loads path; a missing file gets the full template, a file without some
// camera keys gets their lines.
void oui_nes_binds_init(const char* path);
// Player 0..1, input 0..7: stores the key and rewrites its line.
int oui_nes_binds_set(const char* path, int player, int input, int scancode);
int oui_nes_binds_reset(const char* path, int player);
// Camera key 0..11: stores the key and rewrites its line in [camera].
int oui_nes_camera_set(const char* path, int index, int scancode);
int oui_nes_camera_bind_reset(const char* path);
// Stores both Zapper switches and writes their lines in [zapper].
int oui_nes_zapper_set(const char* path, int mouse, int crosshair);
int nes_kb_name_to_scancode(const char* name);
int nes_binds_loaded();
void nes_binds_unload();
int nes_binds_key(int player, int input);
int nes_camera_key(int index);
int nes_zapper_mouse();
int nes_zapper_crosshair();

// ---- Genesis ([input.p1] and [input.p2] of settings.ini) ----

constexpr int kGenesisPlayers = 2;
constexpr int kGenesisInputs = 12;

struct GenesisPadBind {
    int32_t kind;      // 0 none, 1 button, 2 axis
    int32_t index;     // SDL button or axis
    int32_t direction; // axis: -1 or +1; else 0
};

void oui_genesis_binds_init(const char* path);
int oui_genesis_binds_set_key(const char* path, int player, int input, int scancode);
// Stores a pad binding (kind 1 button, 2 axis with sign) and rewrites the
// player's lines.
int oui_genesis_binds_set_pad(const char* path, int player, int input, int kind, int code, int sign);
int oui_genesis_binds_reset(const char* path, int player);
// Input number of a file name ("Up".."Mode", case-sensitive), or -1.
int gen_button_by_name(const char* name);
void genesis_pad_label(int kind, int index, int direction, char* out, size_t size);
int genesis_binds_loaded();
void genesis_binds_unload();
int genesis_binds_key(int player, int input);
GenesisPadBind genesis_binds_pad(int player, int input);

// ---- Game Boy (runtime_prefs.ini) ----

constexpr int kGbActions = 8;

// Loads path over the defaults (null: defaults only); never creates it.
void oui_gb_binds_init(const char* path);
// Rewrites the eight key lines in path, keeping every other line.
int gb_write_prefs(const char* path);
void gb_binds_store(int action, int scancode);
void gb_binds_reset();
int gb_binds_loaded();
void gb_binds_unload();
int gb_binds_key(int action);

// ---- the facade's dispatch for these consoles (players from 1) ----

// Forgets every store above, for a fresh start (tests).
void console_binds_unload_all();
void console_binds_load(LauncherModel* model);
void console_binds_reload_player(LauncherModel* model, int player);
void console_binds_set_button(LauncherModel* model, int player, int input, int key);
void console_binds_set_field(LauncherModel* model, int player, int row, int slot, int kind, int value);
void console_binds_set_pad_button(LauncherModel* model, int player, int input, int kind, int code, int sign);
void console_binds_reset_player(LauncherModel* model, int player);
// NES only (0 for other consoles): camera key 0..11 stored and written; all
// twelve back to their defaults; both Zapper switches stored and written.
// Each change (these three too) leaves in the model the name of a file it
// could not write, or "" (launcher_binds_note_write).
int console_binds_set_camera(LauncherModel* model, int index, int scancode);
int console_binds_reset_camera(LauncherModel* model);
int console_binds_set_zapper(LauncherModel* model, int mouse, int crosshair);
