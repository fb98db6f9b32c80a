// The two pages of the page frame that hold one piece each: the controller
// page, which shows the controller configuration view of the player chosen
// by a card's "Configure", and the credits page with the title's credits.
#include <imgui.h>

#include <cstring>

#include "launcher/pages/controller/controller_ui.h"
#include "launcher/pages/page_frame.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/widgets/ui_widgets.h"

void draw_controller_page(LauncherModel* model, const LauncherTheme* theme, float)
{
    // Only the configuration view belongs on this page; a profile that does
    // not list it leaves the page empty under its header.
    const char* const* list = model->profile ? model->profile->controller_panels : nullptr;
    for (; list && *list; ++list) {
        if (std::strcmp(*list, "controller_config") != 0) continue;
        launcher_panel_draw(*list, model, theme);
        return;
    }
}

void draw_credits_page(LauncherModel* model, const LauncherTheme* theme, float)
{
    if (ui_begin_fitted_child("credits_page", 0.0f, true)) {
        eyebrow("CREDITS");
        const bool supplied = model->credits_text && model->credits_text[0];
        ui_text_wrapped(theme->text, supplied ? model->credits_text : kCreditsDefaultText);
    }
    ui_end_fitted_child();
}
