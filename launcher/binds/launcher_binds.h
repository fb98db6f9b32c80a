// The binding facade: the operations through which the launcher loads,
// changes and completes input bindings without knowing which console's store
// keeps them. Each forwards to the current system profile's store, writes its
// file and refreshes the binding labels in the model. A change whose file
// cannot be written still holds for this run: its labels show it, and the
// model's bind_file_not_saved names the file until a change is written.
// Player numbers start at
// 1; key codes are SDL scancodes (0 unbound, 513..517 mouse buttons 1..5);
// pad bindings are kind 1 (button, code) or 2 (axis, code, sign +1/-1).
//
// The PlayStation's stores (keybinds.ini, input.ini) and the hotkeys of
// config.ini are kept here; the other consoles' stores are in
// binds_consoles.h.
#pragma once

#include "launcher/model/launcher_model.h"
#include "launcher/platform/launcher_platform.h"

void launcher_binds_load(LauncherModel* model, const char* config_ini_path, const char* keybinds_ini_path);
void launcher_binds_set_button(LauncherModel* model, int player, int input, int key);
void launcher_binds_set_button_slot(LauncherModel* model, int player, int input, int slot, int key);
void launcher_binds_set_field(LauncherModel* model, int player, int row, int slot, int kind, int value);
void launcher_binds_set_pad_button(LauncherModel* model, int player, int input, int kind, int code, int sign);
void launcher_binds_set_hotkey(LauncherModel* model, int index, int key, int modifiers);
void launcher_binds_set_camera(LauncherModel* model, int index, int scancode);
void launcher_binds_reset_camera(LauncherModel* model);
void launcher_binds_refresh_camera(LauncherModel* model);
// Restores the player's defaults (a PlayStation gamepad player: its pad's).
void launcher_binds_reset_player(LauncherModel* model, int player);
// Refreshes one player's (1..8) labels from the store.
void reload_player_display(LauncherModel* model, int player);
// After a binding change's write: "" in the model's bind_file_not_saved when
// written, else the name of the file at path.
void launcher_binds_note_write(LauncherModel* model, int written, const char* path);
// "(unbound)" for 0, "Mouse1".."Mouse5" for 513..517, else SDL's key name.
const char* scancode_label(int code);
// Which connected pad (an index into pads, -1 for none) each of the eight
// gamepad players plays with. A GUID names a pad model, so two pads of one
// model share it; they are told apart by device id: a player keeps the pad
// with its device id while that one is connected and no lower player has it,
// else takes the first pad of its GUID that nobody has, else (fewer such
// pads than players) shares the first one. A player without a GUID has the
// pad with its device id.
void launcher_binds_pad_assignment(const LauncherModel* model, const LauncherPadInfo* pads, int count,
                                   int out[kLauncherMaxPlayers]);
// Every frame: ties gamepad players to connected or remembered pads.
void launcher_binds_sync_psx_pad_sources(LauncherModel* model, const LauncherPadInfo* pads, int count);
// At the hand-over to the game: completes every gamepad player's profile.
void launcher_binds_prepare_psx_launch(LauncherModel* model, const LauncherPadInfo* pads, int count);

// PlayStation pad profiles. Players count from 0 for apply, from 1 for the
// rest.
void launcher_binds_hydrate_psx_pad_names(LauncherModel* model);
void launcher_binds_apply_psx_pad_profile(LauncherModel* model, int player);
void launcher_binds_rename_psx_gamepad(LauncherModel* model, int player, const char* name);
void launcher_binds_save_psx_gamepad(LauncherModel* model, int player);
void launcher_binds_delete_psx_gamepad(LauncherModel* model, int player);
int launcher_binds_psx_known_count();
int launcher_binds_psx_known_at(int index, char* guid, int guid_size, char* name, int name_size);
int launcher_binds_psx_name_is_custom(const char* guid);
// The input.ini path beside the keybinds path.
void psx_input_ini_path(char* out, size_t size);
