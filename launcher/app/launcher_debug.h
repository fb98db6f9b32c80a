// The scripted debug mode: a script in LNG_SCRIPT ("view:settings;wait:2;
// shot:a.png;quit") drives the launcher one command per frame (switch page,
// start captures, resize, click, drag with the left button ("drag:x0,y0,x1,y1",
// five frames), type, wait, take PNG screenshots of the frame just drawn) and
// closes it when the list is done. Automated UI checks use it; a user who sets
// nothing never meets it. "prompt:" raises a window that no control of this
// build raises yet ("fmv_optimize", "fmv_timing", and the built-in browser's
// pop-up: "game_picker", "bios_picker") or that needs a remembered gamepad
// first (the controller page's "rename_pad"), so that every window can be
// reached and checked; "view:credits" shows the credits page, whose header
// button exists only with credits. Internal to the launcher.
#pragma once

#include <cstdint>

#include "launcher/model/launcher_model.h"
#include "launcher/platform/launcher_platform.h"

constexpr int kDebugScriptSize = 2048;
constexpr int kDebugMaxCommands = 64;

enum class DebugCommandKind {
    View, Player, CaptureButton, CaptureHotkey, Size, Click, Drag, Key, Wait, Shot, Prompt, Quit, Unknown
};

// One command, decoded. Numbers that were not there read as 0; `read`
// counts the numbers found (size and click need two, drag four).
struct DebugCommand {
    DebugCommandKind kind;
    int a, b;      // player, button, hotkey, frames, width x height, where a drag ends
    float x, y;    // click or drag start position, fractions allowed
    int read;
    const char* text; // page, key or window name, or screenshot path (points into the command)
};

// Reads LNG_SCRIPT, once per run of the frame loop before its first frame.
// Each call starts from an empty script, so a run without LNG_SCRIPT is never
// driven (or closed) by an earlier run's script.
void launcher_debug_init();
// Loads a script text (what launcher_debug_init does with the variable's
// value): at most 2,047 characters, split at ';', leading spaces dropped,
// empty pieces skipped, at most 64 commands. Null or empty unloads.
void launcher_debug_load(const char* script);
bool launcher_debug_active();
int launcher_debug_command_count();
const char* launcher_debug_command(int index);
DebugCommand launcher_debug_decode(const char* command);

// Runs at most one command; called once per frame after drawing, before the
// swap. The window commands (size, click, shot) do nothing without a window
// or context.
void launcher_debug_step(LauncherPlatform* platform, LauncherModel* model);

// Queue synthetic input for the next frame: pointer moved to (x, y) in the
// window, then motion, left press and release there; a key press and release.
void synth_click(LauncherPlatform* platform, float x, float y);
// The pointer moved to (x, y), and the left button pressed or released there.
void synth_motion(LauncherPlatform* platform, int x, int y);
void synth_left_button(LauncherPlatform* platform, int x, int y, bool down);
void synth_key(int32_t key_code);
// Writes the current OpenGL read buffer (width x height from the origin) as an
// 8-bit RGB PNG, top row first. False when nothing was written.
bool launcher_capture_png(const char* path, int width, int height);
