// Small helpers for what the launcher's pages need and Dear ImGui 1.86 does
// not offer: moving keyboard and gamepad focus onto a button (1.86 can only
// focus text fields from code) and asking whether the navigation cursor sits
// on the item just drawn.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

// Puts the navigation focus, visibly, on the item just submitted.
inline void ui_focus_last_item()
{
    ImGuiContext& g = *GImGui;
    ImGui::SetFocusID(g.LastItemData.ID, ImGui::GetCurrentWindow());
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
}

// True while the visible navigation cursor is on the item just submitted.
inline bool ui_nav_on_last_item()
{
    const ImGuiContext& g = *GImGui;
    return g.NavId != 0 && g.NavId == g.LastItemData.ID && !g.NavDisableHighlight;
}
