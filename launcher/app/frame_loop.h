// The launcher's frame loop: one run from the first frame to the user's
// decision and the parts of a run (which the launcher benchmark also
// drives), the wait for events between frames, the files that come with the
// launcher, the fonts and style for a display scale, and the routing of input
// to binding captures. Internal to the launcher library.
#pragma once

#include <string>

#include "launcher/model/launcher_model.h"
#include "launcher/platform/launcher_platform.h"

union SDL_Event;
struct LauncherTheme;

// ---- frame loop ----

// Runs the launcher until the user decides or the window closes; returns the
// run result (1 play, 2 closed, 3 relaunch).
int launcher_backend_run(LauncherPlatform* platform, LauncherModel* model, const LauncherTheme* theme);

// The loop's parts, which the launcher benchmark also drives on a context
// without a window. begin sets up ImGui, the pictures and the font paths on
// the current OpenGL context; frame does everything of one frame after the
// events and before the swap (measure, fonts when the scale changed, pads,
// captures by polling, the page frame rendered into the bound framebuffer,
// the debug script's step); end tears down and settles run_result.
struct LauncherUiRun {
    std::string font_main, font_japanese, font_symbols, font_emoji;
    bool nav_always = false;
    bool force_scale = false;
    float fonts_scale = 0.0f; // the scale the fonts were built for; 0 before the first frame
};
void launcher_ui_begin(LauncherPlatform* platform, LauncherModel* model, const LauncherTheme* theme, LauncherUiRun* run);
void launcher_ui_frame(LauncherPlatform* platform, LauncherModel* model, const LauncherTheme* theme, LauncherUiRun* run);
void launcher_ui_end(LauncherModel* model);

// ---- waiting for events ----

// What moved in the frame just drawn. While anything does, the loop keeps
// the frame rate, waiting at most 16 ms for events; once nothing has for a
// few frames and half a second (a pop-up opens a frame after its request, a
// tooltip shows after a hover delay), it sleeps in the event wait for up to
// a second, so that an idle window costs next to nothing and still draws
// once a second.
struct LauncherActivity {
    bool events;      // events were routed for the frame
    bool ui_held;     // a widget is active or edited, or a mouse button, key or pad direction is held
    bool job_running; // the background job: its progress and spinner move
    bool netplay;     // the netplay pump wants every frame (launcher_netplay_wants_frames)
    bool capture;     // a binding capture waits; pad captures poll the pads every frame
    bool scripted;    // the debug script or a smoke-test count paces the run by frames
};

struct LauncherWaitState {
    int quiet_frames = 0;       // frames in a row in which nothing moved
    double quiet_seconds = 0.0; // how long nothing has moved
};

constexpr int kLauncherFrameWaitMs = 16;
constexpr int kLauncherIdleWaitMs = 1000;
constexpr int kLauncherSettleFrames = 3;
constexpr double kLauncherSettleSeconds = 0.5;

// The longest the loop waits for an event after a frame with this activity;
// frame_seconds is the time since the previous frame. Keeps the quiet count.
int launcher_event_wait_ms(LauncherWaitState* state, const LauncherActivity& activity, double frame_seconds);
// The lobby pump needs the frame rate while the lobby page is shown or a
// lobby (online or LAN) is joined: its sockets, probes and round-trip
// measurements run once per frame.
bool launcher_netplay_wants_frames(const LauncherModel* model);

// Location of a file that comes with the launcher: absolute paths as given,
// others below the executable's folder (the working folder when SDL knows
// none). Backslashes become slashes.
std::string asset(const char* relative_path);
// The same rule with the executable's folder given.
std::string asset_in(const char* base_path, const char* relative_path);

// Rebuilds the font atlas and the style for a display scale.
void apply_scale(const LauncherTheme* theme, float display_scale, const char* main_font, const char* japanese_font,
                 const char* symbol_font, const char* emoji_font);

// Routes one event of the frame loop: a quit or close request sets the
// platform's quit_requested; the event goes to a waiting capture, or to the UI.
void launcher_route_event(LauncherPlatform* platform, LauncherModel* model, const SDL_Event& event);
// Capture routing of one event while a binding capture waits: the event
// goes to the capture only, except key and mouse button releases, which no
// capture binds and the UI must see. Returns false (and does nothing) when
// no capture waits or for a release, so the event is the UI's.
bool launcher_route_capture_event(LauncherModel* model, const SDL_Event* event);
// Capture by polling, after the pads were polled: ends a wait for release
// and catches d-pad presses that arrive without a button event.
void launcher_poll_pad_capture(LauncherModel* model);
// True while any capture waits (binding, hotkey or camera key).
bool launcher_capture_waiting(const LauncherModel* model);
