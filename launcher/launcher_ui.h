// The launcher's interface layer (Dear ImGui over the window layer): the
// colour theme, the frame loop with its pictures, fonts and input routing to
// binding captures, the page frame that draws one launcher frame, and the
// panel registry the pages look panels up in. Internal to the launcher
// library; the pages, panels and modals of later work add their drawing
// functions beside these.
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
