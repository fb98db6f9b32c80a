// The binding facade: the operations through which the launcher loads,
// changes and completes input bindings without knowing which console's store
// keeps them. Each forwards to the current system profile's store, writes its
// file and refreshes the binding labels in the model. Player numbers start at
// 1; key codes are SDL scancodes (0 unbound, 513..517 mouse buttons 1..5);
// pad bindings are kind 1 (button, code) or 2 (axis, code, sign +1/-1).
//
// The stores are not written yet: binds_stand_in.cpp stands in for every
// operation here and is replaced, with its tests, when they land.
#pragma once

#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"

void launcher_binds_load(LauncherModel* model, const char* config_ini_path, const char* keybinds_ini_path);
void launcher_binds_set_button(LauncherModel* model, int player, int input, int key);
void launcher_binds_set_button_slot(LauncherModel* model, int player, int input, int slot, int key);
void launcher_binds_set_field(LauncherModel* model, int player, int row, int slot, int kind, int value);
void launcher_binds_set_pad_button(LauncherModel* model, int player, int input, int kind, int code, int sign);
void launcher_binds_set_hotkey(LauncherModel* model, int index, int key, int modifiers);
void launcher_binds_set_camera(LauncherModel* model, int index, int scancode);
// Every frame: ties gamepad players to connected or remembered pads.
void launcher_binds_sync_psx_pad_sources(LauncherModel* model, const LauncherPadInfo* pads, int count);
// At the hand-over to the game: completes every gamepad player's profile.
void launcher_binds_prepare_psx_launch(LauncherModel* model, const LauncherPadInfo* pads, int count);
