// The launcher's interface layer (Dear ImGui over the window layer): the
// colour theme, the frame loop with its pictures, fonts and input routing to
// binding captures, the page frame that draws one launcher frame, and the
// panel registry the pages look panels up in. Internal to the launcher
// library; the pages, panels and modals declare their drawing functions in
// their own headers beside this one (pages_ui.h, setup_ui.h and the rest).
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"

union SDL_Event;

// ---- theme ----

// The colours and sizes every page, panel and widget draws with; one per
// console family, built by value for one run.
struct LauncherTheme {
    ImVec4 bg, bg_deep, surface, surface_alt, control, control_hover, border, accent, accent_dim, on_accent,
        heading, text, text_muted, ok, warn, focus, scanline;
    float gap_xs, gap_s, gap_m, gap_l;
    float radius_s, radius_l;
    float font_size;
    float stroke;
    int32_t scanlines;
};

// Theme families, in the order of their tables.
enum LauncherThemeKind : int {
    kThemePsx,
    kThemeN64,
    kThemeNes,
    kThemeGb,
    kThemeGbc,
    kThemeGba,
    kThemeGenesis,
    kThemeNds,
    kThemeDefault,
    kThemeCount
};

// The family a platform id's leading characters select (default for null).
LauncherThemeKind launcher_theme_kind(const char* platform_id);
LauncherTheme launcher_theme(LauncherThemeKind kind);

// ---- frame loop ----

// The run's theme, for widgets that take no theme argument.
extern const LauncherTheme* g_th;

// Pictures, loaded once per run by the frame loop.
extern LauncherTexture g_boxart, g_pad, g_pad_analog, g_pad_digital, g_brand, g_wordmark;
extern LauncherTexture g_cart[5];
extern LauncherTexture g_verdict_ok, g_verdict_warn, g_verdict_bad, g_verdict_none, g_memcard;

// Gamepads of the current frame.
extern LauncherPadInfo g_pads[kLauncherMaxPads];
extern int g_pad_count;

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

// Capture routing of one event while a binding capture waits: the event
// goes to the capture only. Returns false (and does nothing) when no capture
// waits, so the event is the UI's.
bool launcher_route_capture_event(LauncherModel* model, const SDL_Event* event);
// Capture by polling, after the pads were polled: ends a wait for release
// and catches d-pad presses that arrive without a button event.
void launcher_poll_pad_capture(LauncherModel* model);
// True while any capture waits (binding, hotkey or camera key).
bool launcher_capture_waiting(const LauncherModel* model);

// ---- page frame ----

// Draws one launcher frame: background, header, the current page, footer
// with Play, then the modals in their fixed order.
void draw_ui(LauncherModel* model, const LauncherTheme* theme, float window_width);

// Play enabling. BIOS attention: a retail BIOS is chosen that is not usable
// or not compiled in, while a usable game is selected and no job runs.
bool launcher_play_bios_attention(const LauncherModel* model);
bool launcher_play_enabled(const LauncherModel* model);
// The tooltip of a disabled Play plate.
std::string launcher_play_disabled_tooltip(const LauncherModel* model);
// A press of the enabled Play plate: a BIOS that needs attention asks about
// it; otherwise the ROM patch is prepared and the mods committed, and the run
// ends with "play", or the failure and its reason are shown.
void launcher_play(LauncherModel* model);
// Switches pages the way the page frame does: leaving the netplay lobby
// list drops its connect latch.
void launcher_set_page(LauncherModel* model, int page);

// ---- panel registry ----

typedef bool (*LauncherPanelAvailableFn)(const LauncherModel* model);
typedef void (*LauncherPanelDrawFn)(LauncherModel* model, const LauncherTheme* theme);

struct LauncherPanel {
    const char* id;
    int32_t page;   // 0 dashboard, 1 settings, 2 controller
    int32_t column; // 0..2
    LauncherPanelAvailableFn available; // null: always
    LauncherPanelDrawFn draw;           // null until the panel's drawing lands
};

extern const LauncherPanel kPanelRegistry[13]; // twelve panels and a row of zeros

bool avail_identity(const LauncherModel* model);
bool avail_save(const LauncherModel* model);
bool avail_tpak(const LauncherModel* model);
bool avail_input(const LauncherModel* model);
bool avail_system(const LauncherModel* model);
bool avail_solar(const LauncherModel* model);

// The row whose id equals name exactly, or null.
const LauncherPanel* launcher_panel_find(const char* name);
// A page's panel is present when the page's list (null-terminated) names it,
// the registry has it and it is available for the model.
bool launcher_panel_present(const LauncherModel* model, const char* const* list, const char* name);
// Finds the panel, skips it when it is absent, unavailable or not drawable
// yet, else draws it; true when it drew.
bool launcher_panel_draw(const char* name, LauncherModel* model, const LauncherTheme* theme);
