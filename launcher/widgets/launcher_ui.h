// The look every page, panel and widget of the launcher draws with: the
// colour theme of each console family, and the run's theme, pictures and
// gamepads, which the frame loop (launcher/app/frame_loop.h) loads once per
// run and polls once per frame. Internal to the launcher library; the frame
// loop, the page frame (launcher/pages/page_frame.h) and each page declare
// their own functions in headers of their own.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "launcher/platform/launcher_platform.h"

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

// ---- the run's look ----

// The run's theme, for widgets that take no theme argument.
extern const LauncherTheme* g_th;

// Pictures, loaded once per run by the frame loop.
extern LauncherTexture g_boxart, g_pad, g_pad_analog, g_pad_digital, g_brand, g_wordmark;
extern LauncherTexture g_cart[5];
extern LauncherTexture g_verdict_ok, g_verdict_warn, g_verdict_bad, g_verdict_none, g_memcard;

// Gamepads of the current frame.
extern LauncherPadInfo g_pads[kLauncherMaxPads];
extern int g_pad_count;
