// The settings page: the console's settings panels in two columns of equal
// width, the video panel at the top left and the audio panel at the top
// right, the other right-column panels stacked under the audio panel. The
// PlayStation's hotkeys stack there too; on other consoles the hotkeys panel
// closes the page at full width. A column whose panel offers nothing beyond
// its basic rows keeps a fixed height so the page does not jump. A window too
// narrow for two columns shows the same panels in that order in one.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "launcher/pages/page_frame.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/main/pages_ui.h"
#include "launcher/model/settings_rows.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

constexpr float kFixedColumnHeight = 240.0f;
const ImVec4 kTransparent(0.0f, 0.0f, 0.0f, 0.0f);

bool is_psx(const LauncherModel* m) { return m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0; }

bool present(const LauncherModel* m, const char* id)
{
    return m->profile && launcher_panel_present(m, m->profile->settings_panels, id);
}

// A top panel in its column: as tall as its content, or the fixed height.
void draw_column(LauncherModel* m, const LauncherTheme* t, const char* child, const char* panel, float width, bool fits)
{
    if (fits) {
        if (ui_begin_fitted_child(child, width, false)) launcher_panel_draw(panel, m, t);
        ui_end_fitted_child();
    } else {
        if (ImGui::BeginChild(child, ImVec2(width, kFixedColumnHeight), false)) launcher_panel_draw(panel, m, t);
        ImGui::EndChild();
    }
}

// The next panel of the one-column layout: the columns' gap below the last.
void next_panel(const LauncherTheme* t)
{
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + t->gap_m);
}

} // namespace

SettingsPagePlan settings_page_plan(const LauncherModel* m)
{
    SettingsPagePlan plan{};
    if (!m || !m->profile) return plan;
    plan.video = present(m, "video");
    plan.audio = present(m, "audio");
    plan.video_fits = video_panel_plan(m).fits_content;
    plan.audio_fits = audio_panel_plan(m).fits_content;
    const bool psx = is_psx(m);
    for (const char* const* list = m->profile->settings_panels; list && *list; ++list) {
        const char* id = *list;
        if (!id[0] || std::strcmp(id, "video") == 0 || std::strcmp(id, "audio") == 0) continue;
        const bool hotkeys = std::strcmp(id, "hotkeys") == 0;
        if ((hotkeys && !psx) || !present(m, id)) continue;
        const LauncherPanel* row = launcher_panel_find(id);
        if (row->column == 1 || hotkeys) plan.stacked.push_back(row->id);
    }
    plan.hotkeys_at_bottom = present(m, "hotkeys") && !psx;
    return plan;
}

float settings_column_width(float content_width, float gap) { return (content_width - gap) * 0.5f; }

bool settings_two_columns(float window_width) { return window_width >= kSettingsTwoColumnsFrom; }

void draw_settings_page(LauncherModel* m, const LauncherTheme* t, float window_width)
{
    const SettingsPagePlan plan = settings_page_plan(m);
    const float gap = t->gap_m;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, kTransparent);
    if (!settings_two_columns(window_width)) {
        const float full = ImGui::GetContentRegionAvail().x;
        bool first = true;
        const auto before = [&] {
            if (!first) next_panel(t);
            first = false;
        };
        if (plan.video) {
            before();
            draw_column(m, t, "set_l", "video", full, plan.video_fits);
        }
        if (plan.audio) {
            before();
            draw_column(m, t, "set_r", "audio", full, plan.audio_fits);
        }
        for (const char* id : plan.stacked) {
            before();
            char child[48];
            std::snprintf(child, sizeof child, "set_r_%s", id);
            if (ui_begin_fitted_child(child, full, false)) launcher_panel_draw(id, m, t);
            ui_end_fitted_child();
        }
        if (plan.hotkeys_at_bottom) {
            before();
            launcher_panel_draw("hotkeys", m, t);
        }
        ImGui::PopStyleColor();
        return;
    }
    const float width = settings_column_width(ImGui::GetContentRegionAvail().x, gap);
    const float left_x = ImGui::GetCursorScreenPos().x;

    float left_bottom = 0.0f;
    if (plan.video) {
        draw_column(m, t, "set_l", "video", width, plan.video_fits);
        left_bottom = ImGui::GetItemRectMax().y;
    }
    bool right_column = false;
    float right_x = left_x;
    float right_bottom = 0.0f;
    if (plan.audio) {
        if (plan.video) ImGui::SameLine(0.0f, gap);
        draw_column(m, t, "set_r", "audio", width, plan.audio_fits);
        right_x = ImGui::GetItemRectMin().x;
        right_bottom = ImGui::GetItemRectMax().y;
        right_column = true;
    }

    for (const char* id : plan.stacked) {
        if (right_column) {
            ImGui::SetCursorScreenPos(ImVec2(right_x, right_bottom + gap));
            char child[48];
            std::snprintf(child, sizeof child, "set_r_%s", id);
            if (ui_begin_fitted_child(child, width, false)) launcher_panel_draw(id, m, t);
            ui_end_fitted_child();
        } else {
            launcher_panel_draw(id, m, t);
        }
        right_bottom = ImGui::GetItemRectMax().y;
    }
    if (right_column && !plan.stacked.empty())
        ImGui::SetCursorScreenPos(ImVec2(left_x, std::max(left_bottom, right_bottom) + gap));
    if (plan.hotkeys_at_bottom) launcher_panel_draw("hotkeys", m, t);
    ImGui::PopStyleColor();
}
