// The PlayStation keyboard store: for five keyboard players, the primary and
// alternate key of each of the 24 pad inputs, kept in keybinds.ini. The game
// host reads and regenerates the same file, so its header, sections and line
// format are a contract between the two. Key codes are SDL scancodes, 0
// unbound, 513..517 mouse buttons 1..5.
#pragma once

#include <cstdint>

constexpr int kPsxKbPlayers = 5;
constexpr int kPsxButtons = 24;

// The 24 inputs in pad order; also the keys of keybinds.ini and input.ini.
extern const char* const kPsxKbKeyName[kPsxButtons];

// Loads the store from path; a missing, empty or unusable file is replaced
// by the defaults. One that is there but cannot be read keeps its place and
// the store holds the defaults. Players count from 0 below.
void oui_psx_binds_init(const char* path);
// Player 0..4 gets the default primaries and no alternates; rewrites the
// file. 0 when the file could not be written.
int oui_psx_binds_reset(const char* path, int player);
// Writes the whole store to path; 1 when the file was replaced, 0 when it
// could not be, or when it is there and cannot be read.
int psx_kb_write_ini(const char* path);
int psx_kb_name_to_scancode(const char* name);
// The name written in the file for a key code ("None" for unbound).
const char* psx_kb_scancode_to_name(int code);

// Whether the store has been loaded since the start or the last unload.
int psx_kb_loaded();
void psx_kb_unload();
// The primary (slot 0) or alternate (slot 1) key of (player 0..4, button);
// 0 out of range.
int psx_kb_key(int player, int button, int slot);
// Stores a key without writing the file; out of range does nothing.
void psx_kb_store(int player, int button, int slot, int code);
