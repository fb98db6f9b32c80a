// The parts of the launcher's interface that only hosts of other consoles
// switch on: the online identity, Transfer Pak and solar sensor panels with
// the Transfer Pak window, the assist tools page, and the shader row of the
// video panel with its presets. The rules behind their texts and buttons are
// plain functions here, so they can be checked without a window; the drawing
// functions are what the panel registry, the page frame and the video panel
// call. Internal to the launcher's interface layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"

struct LauncherTheme;

// ---- Transfer Pak ----

// The slot whose Transfer Pak window a tile asks for (-1: none), and the
// slot the open window shows.
extern int g_tpak_open_req;
extern int g_tpak_modal_slot;

constexpr int kTpakTitleOffset = 4;
constexpr int kTpakTrainerOffset = 100;
constexpr int kTpakTrainerIdOffset = 132;
constexpr int kTpakColourOffset = 148;

// A cartridge is in the slot when its path is set.
bool tpak_inserted(const LauncherModel* model, int slot);
// The cartridge picture of the slot: the verdict's colour 1..4 for an
// inserted and verified cartridge, else 0 (the empty cartridge).
int tpak_cart_index(const LauncherModel* model, int slot);
// The verified cartridge's title, else the file name of its path.
std::string tpak_title(const LauncherModel* model, int slot);
// "Trainer %s  ·  ID %s", "Trainer %s" or "No save data".
std::string tpak_trainer_line(const LauncherModel* model, int slot);
// The battery save's file name, or "Default (runtime chooses)".
std::string tpak_save_name(const LauncherModel* model, int slot);
// "Remove cartridge": the slot's paths, inserted flag and verdict emptied.
void tpak_remove_cartridge(LauncherModel* model, int slot);
// A cartridge (or, with save, its battery save) picked in the built-in
// browser for the slot of the Transfer Pak window, which closed for the
// browser and is asked to open again on that slot.
void tpak_use_file(LauncherModel* model, bool save, const char* path);

inline constexpr char kTpakRomPickerTitle[] = "Select Game Boy cartridge";
inline constexpr char kTpakSavePickerTitle[] = "Select battery save";

void panel_tpak_draw(LauncherModel* model, const LauncherTheme* theme);
void draw_tpak_tile(LauncherModel* model, const LauncherTheme* theme, int slot);
void draw_tpak_modal(LauncherModel* model, const LauncherTheme* theme);

// ---- identity and solar sensor ----

void panel_identity_draw(LauncherModel* model, const LauncherTheme* theme);

// The solar panel's text editors: open flags and their buffers.
extern bool s_zip_editing;
extern char s_zip_buf[16];
extern bool s_cc_editing;
extern char s_cc_buf[8];

// Saving an editor: the text without its leading blanks and tabs, cut to
// the field (15 characters for the postal code, 7 for the country).
void solar_store_text(char* field, size_t field_size, const char* text);
// The full-sun value the slider shows: the stored one, or 900 when it is 0
// or below.
int solar_full_sun_shown(int32_t stored);

void panel_solar_draw(LauncherModel* model, const LauncherTheme* theme);
void draw_solar_controls(LauncherModel* model, const LauncherTheme* theme);

// ---- assist tools page ----

// What the assist tools page shows for the model.
struct AssistPagePlan {
    bool fast_forward;      // the speed slider (its range is not empty)
    bool shortcuts_gap;     // the host offers shortcuts
    bool shortcuts_table;   // ... and has rows with labels
    const char* description; // the host's text or the default one
    const char* caption;    // "ASSIST CONTROLS" or "HOST SHORTCUTS"
    const char* note;
    const char* reset_label;
};
AssistPagePlan assist_page_plan(const LauncherModel* model);
// The SDL name of a key's scancode, "(unbound)" below 1 or without a name.
std::string assist_key_name(int32_t scancode);
// Begins the capture of a shortcut row's key or pad button; nothing when
// the host offers no shortcuts or the row does not exist.
void assist_begin_capture(LauncherModel* model, int row, bool from_pad);
// The row's key (or pad button) is being captured.
bool assist_row_capturing(const LauncherModel* model, int row, bool from_pad);

void draw_assist_page(LauncherModel* model, const LauncherTheme* theme, float window_width);

// ---- shader presets ----

struct ShaderPresetEntry {
    std::string label;
    std::string path;
};
// The presets found by the last scan, sorted by label.
extern std::vector<ShaderPresetEntry> g_shader_presets;
// Why "Folder" could not open the preset folder, shown under the row; empty
// when it could.
extern std::string g_shader_folder_note;

// The folder the presets are read from, relative to the working folder.
inline constexpr char kShaderPresetFolder[] = "assets/shaders";

// The label of a preset's path relative to the folder: without extension,
// "-", "_" and "/" as blanks, the first letter of each word upper-cased.
std::string shader_preset_label(const std::string& relative_path);
// Rebuilds g_shader_presets from the folder.
void refresh_shader_presets();
// What the closed list shows: a preset's label, "Custom" or "None".
std::string shader_preview(const LauncherModel* model);
// Stores a shader path (cut to 511 characters); a non-empty one also puts
// the output on the OpenGL renderer, where the shader runs.
void shader_choose(LauncherModel* model, const char* path);

inline constexpr char kShaderPickerTitle[] = "Select GLSL shader";

void draw_shader_row(LauncherModel* model, const LauncherTheme* theme, float label_column);
