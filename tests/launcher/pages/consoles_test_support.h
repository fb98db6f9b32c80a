// The file-scope state of the other consoles' panels, pages and shader row
// put back as a fresh run finds it, for fixtures that drive them. Test-only.
#pragma once

#include "launcher/pages/consoles/consoles_ui.h"

namespace launcher_test {

inline void reset_consoles_ui_state()
{
    g_tpak_open_req = -1;
    g_tpak_modal_slot = 0;
    s_zip_editing = s_cc_editing = false;
    s_zip_buf[0] = s_cc_buf[0] = '\0';
    g_shader_presets.clear();
    g_shader_folder_note.clear();
}

} // namespace launcher_test
