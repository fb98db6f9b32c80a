// The setup road of the launcher's interface: file requests for the game, the
// BIOS and the toolchain archive with the built-in folder browser behind
// them, the first-run setup wizard with its toolchain page, the setup
// progress window, the BIOS switch and FMV optimisation windows, and the disc
// verdict block. Each window draws from the model and acts through the
// model's operations; the decisions they show are plain functions here, so
// they can be checked without a window. Internal to the launcher library.
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "launcher/widgets/ui_widgets.h"

struct LauncherTheme;

// ---- file requests and the built-in browser ----

enum BuiltinPickerKind : int {
    kPickerGameFile = 0,
    kPickerBiosFile = 1,
    kPickerToolchainZip = 2,
    kPickerModPackage = 3,
    kPickerMemoryCard0 = 4, // the memory card of slot 0; slot 1's is the next kind
    kPickerMemoryCard1 = 5,
    kPickerRomPatch = 6,    // the ROM PATCH block's patch
    kPickerBatterySave = 7, // a save for the battery save row's Import
    kPickerModResource = 8, // a mod feature's owner file
    kPickerPrepareDisc = 9, // the disc the first-run setup prepares on a host that cannot generate
    kPickerShader = 10,     // the video panel's shader
    kPickerTpakRom = 11,    // the cartridge of the Transfer Pak window's slot
    kPickerTpakSave = 12,   // that cartridge's battery save
    // Folders: the browser lists folders only and uses the one it shows.
    kPickerMsu1Folder = 13,        // the MSU-1 music folder
    kPickerHdPackFolder = 14,      // the HD texture pack folder
    kPickerModResourceFolder = 15, // a mod feature's owner folder
};

// The kind asks for a folder, not a file.
bool builtin_picker_wants_folder(int kind);

// One row of the browser: a folder or a file, by its full path.
struct PickerEntry {
    std::string path;
    bool folder;
};

// The browser's state; one for the process.
struct BuiltinRomPicker {
    bool open;
    bool inline_mode;      // drawn inside the first-run setup window
    bool focus_file_field; // the file field takes the keyboard on the next frame
    int kind;              // BuiltinPickerKind
    char title[96];
    char folder[1024];
    char selected[1024];
    char error[256];
    std::vector<std::string> patterns; // empty: every file
    std::string description;
    // The folder's listing, read once when a folder is shown and again on
    // Refresh: a large folder read on every frame would stall the window.
    std::vector<PickerEntry> entries;
    bool listed;          // entries hold the listing of the folder shown
    bool opened_by_click; // the last row clicked was a folder, now shown
};
extern BuiltinRomPicker g_rom_picker;
extern char g_pick_buf[512];

// Asks for a game file, BIOS image or toolchain zip: the desktop's dialog
// first, its answer applied to the model at once; the built-in browser
// (inside the setup window when inline_mode) when no dialog can be offered.
void request_file_picker(LauncherModel* model, int kind, const char* title, const char* const* patterns,
                         int pattern_count, const char* description, bool inline_mode);
// Asks for a folder of one of the folder kinds the same way: the desktop's
// dialog, else the built-in browser on folders. A null title reads "Select folder".
void request_folder_picker(LauncherModel* model, int kind, const char* title);
// The BIOS request of every page: patterns "*.bin" and "*.rom".
void request_bios_picker(LauncherModel* model, const char* title, bool from_wizard);
// Opens the built-in browser directly (what a request does without a dialog).
void builtin_picker_open(LauncherModel* model, int kind, const char* title, const char* const* patterns,
                         int pattern_count, const char* description, bool inline_mode);
// The pop-up browser for the game file (the profile's filter) or the BIOS.
void builtin_picker_open_kind(LauncherModel* model, int kind);
// Back to the state at program load: closed, game kind, no folder or filter.
void builtin_picker_reset();

// Whether a file name passes the browser's filter (case-blind suffix match).
bool builtin_picker_matches(const char* path);
// The folder's entries the browser lists (folders first, then by name without
// regard to case); readable is false when the folder cannot be read.
std::vector<PickerEntry> builtin_picker_list(const char* folder, bool* readable);
// The browser's actions, as its controls take them. Each shows a folder
// afresh (read on the next frame); Refresh reads the folder shown again.
void builtin_picker_show_folder(const char* folder);
void builtin_picker_up();
void builtin_picker_home();
void builtin_picker_refresh();
// The listing the browser shows, read when it is not yet (and then the
// message "Unable to open this folder." when the folder cannot be read and
// no other message is shown).
const std::vector<PickerEntry>& builtin_picker_entries();
// A click on a row: a folder is shown, a file becomes the selection. The
// second press of a double click that opened a folder is not a click on the
// row that took the first one's place.
void builtin_picker_click(const PickerEntry& entry, bool double_click);
// "Use selected file": applies an existing matching file and closes the
// browser (true), or leaves the kind's message and stays open (false). For a
// folder kind, "Use this folder" does the same with the folder shown.
bool builtin_picker_use_selected(LauncherModel* model);
void builtin_picker_cancel();

void draw_builtin_rom_picker_contents(LauncherModel* model, const LauncherTheme* theme, bool in_popup);
// The pop-up that hosts the browser when it is not inside the setup window.
void draw_builtin_picker_modal(LauncherModel* model, const LauncherTheme* theme);

// ---- first-run setup wizard ----

enum SetupConsoleKind : int { kSetupPlayStation, kSetupGba, kSetupSnes, kSetupOther };

// The console family a platform name names (case-blind substring search).
SetupConsoleKind setup_console_kind(const char* platform_name);

// The BIOS/disc page's texts for one console family.
struct SetupKindTexts {
    const char* bios_heading;
    const char* bios_hint;
    const char* empty_bios_text;
    const char* bios_picker_title;
    bool openbios_button;
    const char* game_prompt; // null: the PlayStation dump note and the redumper link
    const char* game_picker_title; // "%s": the media noun
    bool track_image_warning;
    const char* step3_heading;
    const char* step3_description;
    const char* step3_button;
    const char* convert_title;
    const char* const* convert_patterns;
    int convert_pattern_count;
    const char* convert_description;
};
const SetupKindTexts& setup_kind_texts(SetupConsoleKind kind);

// One line of text in the colour it is drawn in, after a gap.
struct SetupLine {
    std::string text;
    ImVec4 colour;
    float gap = 0.0f;
};

// The game's title, or "this game".
const char* setup_game_title(const LauncherModel* model);
// The host can generate the build (a generate or a prepare job).
bool setup_host_generates(const LauncherModel* model);
// Confirm mode: the build exists and only the BIOS and disc are confirmed.
bool setup_confirm_mode(const LauncherModel* model);
std::string setup_page_title(const LauncherModel* model);
std::string setup_intro(const LauncherModel* model);
// The BIOS row's path (or the family's empty text) in its colour, cut to 300
// pixels or to the room the row leaves, whichever is less.
SetupLine setup_bios_path_line(const LauncherModel* model, const LauncherTheme* theme, UiTextMeasure measure,
                               float room);
// The game row's path (or "(none selected)"), cut to 360 pixels or the room left.
std::string setup_game_path_text(const LauncherModel* model, UiTextMeasure measure, float room);
// The game row's mark: "OK" when the file is readable and, for discs, judged usable.
bool setup_game_ok(const LauncherModel* model);
// The PlayStation's warning for a picked track image (.bin or .img), or "".
std::string setup_track_image_warning(const LauncherModel* model);
// Step 3: whether it is shown, its heading and button label.
bool setup_has_step3(const LauncherModel* model);
std::string setup_step3_heading(const LauncherModel* model);
std::string setup_step3_button(const LauncherModel* model);
bool setup_step3_enabled(const LauncherModel* model);
// The status and error lines under the steps.
std::vector<SetupLine> setup_job_lines(const LauncherModel* model, const LauncherTheme* theme);
// Everything the setup needs is there (what finishing it asks for).
bool setup_ready(const LauncherModel* model);

// The button row: "Back", the completion button (empty label: none) and "Quit".
struct SetupButtonRow {
    bool back;
    std::string completion;
    bool quit;
};
SetupButtonRow setup_button_row(const LauncherModel* model);
// Why the completion button is disabled, or "".
std::string setup_completion_tooltip(const LauncherModel* model);
// "Back": to the toolchain page, the skipped update offered again.
void setup_go_back(LauncherModel* model);

// Toolchain page.
bool toolchain_update_mode(const LauncherModel* model);
// "Installed: …   Latest: …" in its colour; empty text when not shown.
SetupLine toolchain_version_line(const LauncherModel* model, const LauncherTheme* theme);
bool toolchain_next_enabled(const LauncherModel* model);
// The zip row's mark: "OK" when a zip is picked and no toolchain job has
// refused it since.
bool toolchain_zip_ok(const LauncherModel* model);

// Part of the page frame's modals: the wizard, or the progress window while a
// job runs. Polls the background job.
void draw_setup_wizard_modal(LauncherModel* model, const LauncherTheme* theme);

// ---- setup progress ----

std::string setup_progress_title(const LauncherModel* model);
std::string setup_progress_status(const LauncherModel* model);
// A status line the user must not miss: it begins with "WARNING" or says
// "Do not close" or "DO NOT".
bool setup_status_is_warning(const char* status);
// How far the bar is filled: the job's fraction, else the moving sweep.
float setup_progress_fill(const LauncherModel* model);
void draw_setup_progress_modal(LauncherModel* model, const LauncherTheme* theme);

// ---- BIOS switch ----

bool bios_generate_enabled(const LauncherModel* model);
// Why "Generate & rebuild…" is disabled.
const char* bios_generate_disabled_tooltip(const LauncherModel* model);
void bios_switch_generate(LauncherModel* model);
void bios_switch_use_openbios(LauncherModel* model);
void bios_switch_cancel(LauncherModel* model);
void bios_not_ready_generate(LauncherModel* model);
void bios_not_ready_use_openbios(LauncherModel* model);
void bios_not_ready_cancel(LauncherModel* model);
void draw_bios_switch_modal(LauncherModel* model, const LauncherTheme* theme);
void draw_bios_not_ready_modal(LauncherModel* model, const LauncherTheme* theme);

// ---- FMV optimisation ----

void draw_fmv_optimize_modal(LauncherModel* model, const LauncherTheme* theme);
void draw_fmv_timing_modal(LauncherModel* model, const LauncherTheme* theme);

// ---- disc verdict ----

enum VerdictIcon : int { kVerdictIconOk, kVerdictIconWarn, kVerdictIconBad, kVerdictIconNone };

struct VerdictHeadline {
    const char* text;
    ImVec4 colour;
    int icon;          // VerdictIcon
    int fallback_mark; // without the icon's picture: 1 check, 0 cross, -1 an empty space
};
VerdictHeadline verdict_headline(const LauncherModel* model, const LauncherTheme* theme);

struct VerdictRow {
    const char* key;
    std::string value;
    int mark; // 1 check, 0 cross, -1 none
};
std::vector<VerdictRow> verdict_rows(const LauncherModel* model);
// The message under the checklist: why no game file was taken, why the disc
// check failed, or the disc's netplay message; "" for none.
std::string verdict_message(const LauncherModel* model);
void draw_verdict_block(LauncherModel* model, const LauncherTheme* theme, float width);
