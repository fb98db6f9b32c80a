// The settings page's system panel: which BIOS the game boots with (a chosen
// file, or the bundled OpenBIOS), and on the PlayStation the way back to
// OpenBIOS and the FMV optimisation of the build. What the panel shows is
// decided by system_panel_view, so it can be checked without a window.
// Internal to the launcher's interface layer.
#pragma once

#include "launcher/model/launcher_model.h"

struct LauncherTheme;

struct SystemPanelView {
    const char* path_text;     // the BIOS path, or what stands in for it
    bool path_muted;           // no path is set
    const char* browse_title;  // the title of the BIOS file request
    bool second_line;          // a line of buttons under the path
    bool openbios_button;      // PlayStation: "Use OpenBIOS"; else "Clear"
    bool openbios_enabled;
    const char* button_tip;    // the tooltip of "Use OpenBIOS" or "Clear"
    bool offer_fmv;            // the host can optimise FMV playback
    bool fmv_enabled;
    const char* fmv_tip;
    const char* refusal;       // why the last BIOS picked was not taken; "" when it was
};

SystemPanelView system_panel_view(const LauncherModel* model);
void panel_system_draw(LauncherModel* model, const LauncherTheme* theme);
