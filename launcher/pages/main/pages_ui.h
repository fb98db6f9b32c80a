// The launcher's two main pages and the panels they hold: the dashboard with
// the game and save panels, the settings page with the video and audio
// panels, and the shell's small confirmation windows (restore defaults, skip
// the launcher on boot). Layout rules that depend on widths and the actions
// behind the buttons are plain functions here, so they can be checked without
// a window; the drawing functions are what the page frame and the panel
// registry call. Internal to the launcher's interface layer.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "launcher/platform/launcher_platform.h"

struct LauncherTheme;

// ---- dashboard ----

// Set by the dashboard while the game panel may fill its column's height,
// and while the save panel is drawn at the bottom of the tall right column.
extern int g_game_fill_h;
extern int g_save_fill_h;
// The height the game panel may plan its art for when it is drawn in a
// column that fits its content (0: the room below the cursor).
extern float g_game_room_h;

constexpr float kDashboardWideFrom = 820.0f;
constexpr float kDashboardLeftWidth = 400.0f;

// Which of the dashboard's panels show and how they are arranged.
struct DashboardPlan {
    bool stacked; // one column, narrower than 820 pixels
    bool game, controller, identity, save, tpak;
    int players;   // 1..8; a PlayStation without multitap lays out two
    int wide_case; // 1 neither save nor Transfer Pak, 2 Transfer Pak only, 3 save
};
DashboardPlan dashboard_plan(const LauncherModel* model, float window_width);
void draw_dashboard(LauncherModel* model, const LauncherTheme* theme, float window_width);

// ---- settings page ----

struct SettingsPagePlan {
    bool video, audio;
    bool video_fits, audio_fits; // as tall as their content, else 240 pixels
    // The panels stacked under the audio panel (or, without it, in the page
    // flow), in the profile's order.
    std::vector<const char*> stacked;
    // The hotkeys panel closes the page at full width (every console but
    // the PlayStation, whose hotkeys stack in the right column).
    bool hotkeys_at_bottom;
};
SettingsPagePlan settings_page_plan(const LauncherModel* model);
// The width of each of the two columns.
float settings_column_width(float content_width, float gap);
// Two columns hold the PlayStation's widest row (the screen model's button)
// from 800 pixels; a narrower window stacks the panels in one column.
constexpr float kSettingsTwoColumnsFrom = 800.0f;
bool settings_two_columns(float window_width);
void draw_settings_page(LauncherModel* model, const LauncherTheme* theme, float window_width);

// ---- game panel ----

// The height kept for the rows under the art, and the art's height in the
// height the panel has (limited to 248..368).
float game_art_reserve(const LauncherModel* model);
float game_art_height(const LauncherModel* model, float available_height);
// The art's size: the box art scaled to the art height, or to the panel's
// width when it would be wider; without box art the drawn case, 0.72 times
// as wide as tall (at most the panel's width).
ImVec2 game_art_size(const LauncherTexture& boxart, float art_height, float panel_width);
// The cartridge consoles' status line under the art.
struct GameStatusLine {
    std::string text;
    bool ok; // check mark in ok, else cross in warn
};
GameStatusLine game_cartridge_status(const LauncherModel* model);
void panel_game_draw(LauncherModel* model, const LauncherTheme* theme);

// ---- save panel ----

// Memory-card slots of a profile: 1 or 2 as it says, else 2.
int memcard_slot_count(const LauncherSystemProfile* profile);
struct MemcardTiles {
    float width;
    int columns;
};
// Tiles are 300 pixels wide (or the available width when narrower), as many
// side by side as fit with the gap between them, at most one per slot.
MemcardTiles memcard_tiles(float available_width, float gap, int slots);
// The blocks a slot shows in use: the inspected card's, none for a card just
// created, else a sample so an unknown card still looks like a card.
uint16_t memcard_shown_mask(const LauncherModel* model, int slot);
int memcard_used_blocks(uint16_t mask);
// "%d / 15" with the used blocks of the mask.
std::string memcard_blocks_text(uint16_t mask);
// The card's file name (at most 39 bytes), or "Memory Card %d".
std::string memcard_card_name(const char* path, int slot);
// "Browse" and "New": ask for a card file (or a name for a new blank card,
// which the dialog confirms before replacing a file), then store and
// inspect it. Only the first two slots take a card.
void memcard_browse(LauncherModel* model, int slot);
void memcard_create(LauncherModel* model, int slot);
void memcard_toggle(LauncherModel* model, int slot);
// The memory card of slot 0 or 1 set to a chosen file, as Browse sets a
// dialog's answer or the built-in browser's pick: stored, inspected, the
// tile's note cleared.
void memcard_use_file(LauncherModel* model, int slot, const char* path);

// A battery save counts as present when it opens for reading with a length.
bool battery_save_present(const char* path);
// "Import": the picked file replaces the save, after the save present was
// copied to "<save>.bak"; a failed copy leaves the save as it was. True when
// the picked file is now the save.
bool battery_save_import(LauncherModel* model, const char* picked);
// Import with a file picked in a dialog or the built-in browser: the row
// says why when the save could not be replaced.
void battery_save_use_file(LauncherModel* model, const char* picked);
// "Clear": the save is removed after it was copied to "<save>.bak"; it stays
// when the copy fails. True when the save is gone.
bool battery_save_clear(LauncherModel* model);

void panel_save_draw(LauncherModel* model, const LauncherTheme* theme);
void draw_memcard_slot(LauncherModel* model, const LauncherTheme* theme, int slot);
void draw_save_row(LauncherModel* model, const LauncherTheme* theme);

// ---- video and audio panels ----

void panel_video_draw(LauncherModel* model, const LauncherTheme* theme);
void draw_display_controls(LauncherModel* model, const LauncherTheme* theme);
void panel_audio_draw(LauncherModel* model, const LauncherTheme* theme);

// ---- shell modals ----

// "Restore Defaults": the host's default settings replace the working copy,
// the rewind choices brought back into their sets.
void launcher_restore_default_settings(LauncherModel* model);
void skip_launcher_confirm(LauncherModel* model);
void skip_launcher_cancel(LauncherModel* model);
void draw_restore_defaults_modal(LauncherModel* model, const LauncherTheme* theme);
void draw_skip_launcher_modal(LauncherModel* model, const LauncherTheme* theme);
// "Cannot Start the Game": what kept the last press of Play from starting the
// game, and why, over the page where Play was pressed; OK clears it.
void launcher_play_failed(LauncherModel* model, const char* what, const char* reason);
void draw_play_failed_modal(LauncherModel* model, const LauncherTheme* theme);
