// The controller panels. The dashboard's controller panel: one card per player with its title, a
// picture of the pad, the pad-mode buttons, the choice of input source
// (none, keyboard or one gamepad, connected or remembered), a "Configure"
// button and the connection state. The settings page's input panel (the
// PlayStation multitap) and hotkeys panel (the running game's shortcuts).
// The controller configuration view of one player with its optional
// sections, and the controller and credits pages.
// Layout rules and the contents of lists are plain functions, so they can be
// checked without a window. Internal to the launcher's interface layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "launcher/platform/launcher_platform.h"
#include "launcher/widgets/ui_widgets.h"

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
    int copy; // 2 and up: a later connected pad of the same model (GUID)
};
// The gamepads player (0..7) may choose: remembered pads, the player's own
// pad, then connected pads, 32 at most. A connected pad is listed once per
// device, so each pad of one model is; a pad that is gone, once per GUID.
std::vector<ControllerSourceEntry> controller_source_entries(const LauncherModel* model, int player,
                                                             const LauncherPadInfo* pads, int count);
// The label of an entry in the list ("... (disconnected)" for a pad that is gone).
std::string controller_entry_label(const ControllerSourceEntry& entry);
// Whether another of the shown players plays with the entry's pad.
bool controller_pad_taken(const LauncherModel* model, int player, const ControllerSourceEntry& entry,
                          const LauncherPadInfo* pads, int count);
// Whether player (0..7) plays with the entry's pad (the list's selection).
bool controller_entry_is_players(const LauncherModel* model, int player, const ControllerSourceEntry& entry,
                                 const LauncherPadInfo* pads, int count);
// The entries of a player's (0..7) source combo, drawn into the open combo.
void controller_draw_source_selectables(LauncherModel* model, int player);
// The combo's preview of the player's source.
std::string controller_source_preview(const LauncherModel* model, int player);
// Player (0..7) plays with the entry's pad; on the PlayStation the pad's
// profile is applied and every player's labels are rebuilt.
void controller_choose_pad(LauncherModel* model, int player, const ControllerSourceEntry& entry);

// What a card says of its player's (0..7) device: nobody assigned,
// connected (the keyboard, or a gamepad plugged in now), or a gamepad that
// is not plugged in.
enum class ControllerLink { kNotAssigned, kConnected, kDisconnected };
ControllerLink controller_player_link(const LauncherModel* model, int player, const LauncherPadInfo* pads, int count);

// The seat the first card names on a netplay run: the launch record's local
// slot, else the lobby member with the player's name, else 1.
int controller_netplay_seat(const LauncherModel* model);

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

// ---- controller configuration view ----

// One bordered section of the view, as tall as its content.
template <typename Draw>
void controller_section(const char* id, Draw draw)
{
    if (ui_begin_fitted_child(id, 0.0f, true)) draw();
    ui_end_fitted_child();
}
// SDL's name of a scan code, "(unbound)" below 1 or for a key without one.
std::string controller_key_name(int32_t code);
// A button (width 0: fitted, -1: the rest of the row) shown in the accent
// colour while its capture runs. True when clicked.
bool controller_capture_button(const char* label, float width, bool capturing, const LauncherTheme* theme);

// The inputs a binding capture may start for: the profile's button count
// capped at 24, 12 without a profile.
int controller_config_capturable(const LauncherModel* model);
// Starts a binding capture of input (refused beyond the capturable inputs):
// a key capture into slot, or a pad capture.
bool controller_config_capture(LauncherModel* model, int input, int slot, bool from_pad);
// A PlayStation pad cell clicked: the pad capture of input, waiting for the
// player's pad to come to rest when it still holds something.
void controller_config_pad_cell(LauncherModel* model, int player, int input);
// "Map All Bindings" with the same wait for release.
void controller_config_map_all(LauncherModel* model, int player);
// The prompt under the PlayStation pad table while a pad capture runs, or "".
std::string controller_config_pad_prompt(const LauncherModel* model);
// The combo's preview of the player's (clamped to 0..7) source.
std::string controller_config_source_preview(const LauncherModel* model, int player);
// While the last binding change could not be written, the line that names
// its file, drawn under the binding table (under the source section where
// the bindings are hidden) and under the camera keys; else "".
std::string controller_config_save_note(const LauncherModel* model);
void controller_draw_save_note(const LauncherModel* model, const LauncherTheme* theme);
// "Save Profile" of a player (0..7): true when the profile was written.
bool controller_config_save_profile(LauncherModel* model, int player);

// The binding table of every other console.
// Inputs shown for player (0..7): the profile's button count, or the count of
// the player's pad mode where the profile has modes; at most 24.
int controller_binds_input_count(const LauncherModel* model, int player);
// The label column: the widest label (rounded up) plus 20, at least minimum.
float controller_binds_label_width(const char* const* labels, int count, float minimum);
// One cell's width: two 118-pixel buttons for multi-slot and key-and-pad
// cells, else one of 160.
float controller_binds_cell_width(float label_width, bool two_buttons);
// Cells side by side in the available width: 1..4.
int controller_binds_columns(float available, float cell_width);
// "Reset to Defaults" of a player (0..7).
void controller_config_reset(LauncherModel* model, int player);

// The rename dialog's state.
extern bool s_rename_open;
extern char s_rename_buf[64];
// "Rename Gamepad": the player's (0..7) pad name into the dialog.
void controller_config_open_rename(LauncherModel* model, int player);
// OK or Enter: an empty name does nothing; else the pad is renamed and the
// dialog closes. True when it closed.
bool controller_config_confirm_rename(LauncherModel* model, int player);

void panel_controller_config_draw(LauncherModel* model, const LauncherTheme* theme);
void draw_controller_config_view(LauncherModel* model, const LauncherTheme* theme);

// ---- the view's optional sections ----

// The preview of a mouse button's combo: the profile's pad-button label at
// the index, or "None".
const char* controller_mouse_button_preview(const LauncherModel* model, int index);

// The pad the gyro meter reads, and what it shows.
struct ControllerGyro {
    bool found;    // player 1 plays with a polled pad
    bool has_gyro; // that pad reports a gyro
    float rate;    // rad/s, 0 without a gyro
    float output;  // rate x -128 x sensitivity, within -1536..1536
    std::string name;
};
ControllerGyro controller_gyro_probe(const LauncherModel* model, const LauncherPadInfo* pads, int count);
// The bar's end and the needle's position from the meter's centre, in pixels.
float controller_gyro_offset(float output, float meter_width);

// The camera section shows when the mod provider has an enabled feature with
// camera controls.
bool controller_camera_offered(const LauncherModel* model);
void controller_camera_capture(LauncherModel* model, int action);

// The Zapper's switches, written into the binding file's [zapper] section.
void controller_zapper_set(LauncherModel* model, bool mouse, bool crosshair);

// Starts the capture of host shortcut r (key or pad); false when the host
// offers no such shortcut.
bool controller_shortcut_capture(LauncherModel* model, int shortcut, bool from_pad);

void draw_controller_mouse(LauncherModel* model, const LauncherTheme* theme, int player);
void draw_controller_motion(LauncherModel* model, const LauncherTheme* theme, int player);
void draw_controller_camera(LauncherModel* model, const LauncherTheme* theme, int player);
void draw_controller_zapper(LauncherModel* model, const LauncherTheme* theme);
void draw_controller_shortcuts(LauncherModel* model, const LauncherTheme* theme);

// ---- controller and credits pages ----

constexpr const char* kCreditsDefaultText = "Credits have not been supplied for this title.";
void draw_controller_page(LauncherModel* model, const LauncherTheme* theme, float window_width);
void draw_credits_page(LauncherModel* model, const LauncherTheme* theme, float window_width);
