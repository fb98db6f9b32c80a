// The controller panels. The dashboard's controller panel: one card per player with its title, a
// picture of the pad, the pad-mode buttons, the choice of input source
// (none, keyboard or one gamepad, connected or remembered), a "Configure"
// button and the connection state. The settings page's input panel (the
// PlayStation multitap) and hotkeys panel (the running game's shortcuts).
// Layout rules and the contents of lists are plain functions, so they can be
// checked without a window. Internal to the launcher's interface layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"

struct LauncherTheme;

// Cards shown: the player count clamped to 1..8, or 2 on a PlayStation
// without multitap.
int controller_panel_players(const LauncherModel* model);
// Columns of cards at least 300 pixels wide in width, gap apart (1..players).
int controller_card_columns(float width, float gap, int players);

struct ControllerSourceEntry {
    std::string guid;
    std::string name;
    int32_t device_id;
    bool connected;
};
// The gamepads player (0..7) may choose: remembered pads, the player's own
// pad, then connected pads, each GUID once, 32 at most.
std::vector<ControllerSourceEntry> controller_source_entries(const LauncherModel* model, int player,
                                                             const LauncherPadInfo* pads, int count);
// The label of an entry in the list ("... (disconnected)" for a pad that is gone).
std::string controller_entry_label(const ControllerSourceEntry& entry);
// Whether another of the shown players plays with the pad.
bool controller_pad_taken(const LauncherModel* model, int player, const std::string& guid);
// The combo's preview of the player's source.
std::string controller_source_preview(const LauncherModel* model, int player);
// Player (0..7) plays with the entry's pad; on the PlayStation the pad's
// profile is applied and every player's labels are rebuilt.
void controller_choose_pad(LauncherModel* model, int player, const ControllerSourceEntry& entry);

void panel_controller_draw(LauncherModel* model, const LauncherTheme* theme);

// The hotkeys offered (bit n: hotkey n): the profile's mask, 0x7FF without a
// profile, with the solar sensor's three where the host offers it.
uint32_t launcher_hotkey_mask(const LauncherModel* model);
// Columns of the hotkeys table in width: one per 280 pixels, 1 or 2..3.
int launcher_hotkey_columns(float width);
// After the multitap switch changed: the controller page's player stays
// among the players the new state allows.
void launcher_multitap_switched(LauncherModel* model, bool was_on);
void panel_hotkeys_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_input_draw(LauncherModel* model, const LauncherTheme* theme);
