// The panel registry: the one table that turns a panel id from a system
// profile's page lists into the functions that decide whether the panel
// applies to the current game and that draw it. Pages look panels up here
// and never call a panel directly. Rows of panels whose drawing is not
// written yet carry no draw function; the pages then skip them.
#include <cstring>

#include "launcher/pages/consoles/consoles_ui.h"
#include "launcher/pages/controller/controller_ui.h"
#include "launcher/pages/page_frame.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/main/pages_ui.h"
#include "launcher/pages/main/panel_system.h"

bool avail_identity(const LauncherModel* m) { return m && m->offer_identity; }

bool avail_save(const LauncherModel* m)
{
    if (!m || !m->profile) return false;
    if (m->profile->save_kind == 2) return true;
    return m->profile->save_kind == 1 && m->has_battery_save;
}

bool avail_tpak(const LauncherModel* m) { return m && m->tpak_slots > 0; }

bool avail_input(const LauncherModel* m)
{
    return m && m->player_count >= 3 && m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0;
}

bool avail_system(const LauncherModel* m) { return m && m->offer[kOfferBios]; }

bool avail_solar(const LauncherModel* m) { return m && m->offer_solar; }

const LauncherPanel kPanelRegistry[13] = {
    {"game", 0, 0, nullptr, panel_game_draw},
    {"controller", 0, 1, nullptr, panel_controller_draw},
    {"identity", 0, 1, avail_identity, panel_identity_draw},
    {"save", 0, 2, avail_save, panel_save_draw},
    {"tpak", 0, 2, avail_tpak, panel_tpak_draw},
    {"video", 1, 0, nullptr, panel_video_draw},
    {"audio", 1, 1, nullptr, panel_audio_draw},
    {"input", 1, 1, avail_input, panel_input_draw},
    {"system", 1, 1, avail_system, panel_system_draw},
    {"solar", 1, 1, avail_solar, panel_solar_draw},
    {"hotkeys", 1, 2, nullptr, panel_hotkeys_draw},
    {"controller_config", 2, 2, nullptr, panel_controller_config_draw},
    {nullptr, 0, 0, nullptr, nullptr},
};

const LauncherPanel* launcher_panel_find(const char* name)
{
    if (!name) return nullptr;
    for (const LauncherPanel* row = kPanelRegistry; row->id; ++row)
        if (std::strcmp(row->id, name) == 0) return row;
    return nullptr;
}

bool launcher_panel_present(const LauncherModel* model, const char* const* list, const char* name)
{
    bool listed = false;
    for (; list && *list && name && !listed; ++list) listed = std::strcmp(*list, name) == 0;
    const LauncherPanel* row = listed ? launcher_panel_find(name) : nullptr;
    return row && (!row->available || row->available(model));
}

bool launcher_panel_draw(const char* name, LauncherModel* model, const LauncherTheme* theme)
{
    const LauncherPanel* row = launcher_panel_find(name);
    if (!row || !row->draw || (row->available && !row->available(model))) return false;
    row->draw(model, theme);
    return true;
}
