// The small widgets every settings panel draws with, so that all panels look
// alike: the section heading, the label rows with or without a label column,
// the minus / value / plus stepper, a muted path cut from the left to the
// room a row leaves, a picture scaled into a box, and the texts of gamepad
// binding codes. They draw into the current window at the cursor and keep no
// state between frames beyond what Dear ImGui keeps by id. Internal to the
// launcher's interface layer.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>

#include "launcher/platform/launcher_platform.h"

struct LauncherTheme;

// The section heading that opens a panel ("DISPLAY", "AUDIO"): a thin bar
// and the label with its capitals spread apart, in the run theme's heading
// colour; a transparent colour draws nothing but takes the same room.
void eyebrow(const char* label);

// "-", the value with a per-cent sign, "+", inside the id's scope. A press
// writes -5 or +5 into delta; otherwise the caller's value stays there.
void stepper(const char* id, int value, int* delta);

// Draws a picture scaled into max_width x max_height, keeping its aspect and
// centred within available_width; without a usable picture an empty box of
// max_width x max_height takes its place.
void image_fit_centered(const LauncherTexture& texture, float max_width, float max_height, float available_width);

// The label of a settings row in the muted colour, lined up with the
// controls beside it; the row's control follows on the same line, at
// label_column pixels from the row's start when that is positive, else after
// the row gap.
void settings_label(const LauncherTheme* theme, const char* label, float label_column = 0.0f);
// A check box on a 0/1 settings field; true when clicked.
bool settings_checkbox(const char* label, int32_t* field);
// The widest of the labels (null entries skipped), rounded up, plus the gap
// a label column leaves before its controls.
float settings_label_column(const char* const* labels, int count);
// What a folder row shows while no folder is set.
inline constexpr char kPathNotSetText[] = "(not set)";
// A folder shown after a row's control: the path (or "(not set)") muted and
// cut from the left to the room left before a "Browse" button at the row's
// right edge. True when Browse was clicked: the caller asks for the folder
// (a dialog, else the built-in browser).
bool settings_folder_picker(const LauncherTheme* theme, const char* path);

// The launcher's name of one SDL gamepad button ("a", "select", "l1"), or
// "button" for a button SDL does not name.
const char* settings_pad_button_label(int button);
// The text of a gamepad binding code into out (48 bytes), which it returns:
// below 1 unbound, 1..99 a button, 100..999 an axis with its direction, 1000
// and above a chord of buttons.
const char* settings_pad_label(int32_t code, char* out);
