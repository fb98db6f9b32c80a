// The page frame that draws one launcher frame, with the rules of its Play
// plate and its page switch, and the panel registry the pages look their
// panels up in. Internal to the launcher library; each page declares its own
// drawing functions in the header of its folder.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/model/launcher_model.h"

struct LauncherTheme;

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
