// The dashboard, the launcher's first page: what went wrong as the host
// started, then the game, controller, identity, save and Transfer Pak panels
// of the console's profile. A narrow window stacks the panels in one column;
// a wide one puts the game panel in a 400-pixel left column and the others to
// its right, shaped by which panels exist and by the number of players. The
// panels draw themselves; this page only decides where, and how much height
// the game and save panels may fill.
#include <algorithm>
#include <cstring>

#include "launcher/pages/page_frame.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/main/pages_ui.h"
#include "launcher/widgets/ui_widgets.h"

int g_game_fill_h = 0;
int g_save_fill_h = 0;
float g_game_room_h = 0.0f;

namespace {

const ImVec4 kTransparent(0.0f, 0.0f, 0.0f, 0.0f);

bool present(const LauncherModel* m, const char* id)
{
    return m->profile && launcher_panel_present(m, m->profile->dashboard_panels, id);
}

void spacer(const LauncherTheme* t) { ImGui::Dummy(ImVec2(0.0f, t->gap_m)); }

// What went wrong as the host started (a settings file it could not read, a
// remembered game or BIOS gone) heads the page, where it is seen first.
void draw_startup_notice(const LauncherModel* m, const LauncherTheme* t)
{
    if (!m->startup_notice || !m->startup_notice[0]) return;
    ui_text_wrapped(t->warn, m->startup_notice);
    spacer(t);
}

void draw_stacked(LauncherModel* m, const LauncherTheme* t, const DashboardPlan& plan)
{
    bool game_drawn = false;
    if (plan.game) {
        g_game_fill_h = 0;
        game_drawn = launcher_panel_draw("game", m, t);
    }
    if (plan.controller) {
        if (game_drawn) ImGui::Spacing();
        launcher_panel_draw("controller", m, t);
    }
    const struct {
        bool shown;
        const char* id;
    } below[] = {{plan.identity, "identity"}, {plan.save, "save"}, {plan.tpak, "tpak"}};
    for (const auto& panel : below) {
        if (!panel.shown) continue;
        ImGui::Spacing();
        launcher_panel_draw(panel.id, m, t);
    }
}

// The left column: the game panel, filling the column's height or as tall as
// its content.
void draw_left_column(LauncherModel* m, const LauncherTheme* t, bool fill, float avail_h)
{
    if (fill) {
        g_game_fill_h = 1;
        if (ImGui::BeginChild("dash_l", ImVec2(kDashboardLeftWidth, 0.0f), false)) launcher_panel_draw("game", m, t);
        ImGui::EndChild();
        g_game_fill_h = 0;
        return;
    }
    g_game_fill_h = 0;
    g_game_room_h = avail_h;
    if (ui_begin_fitted_child("dash_l", kDashboardLeftWidth, false)) launcher_panel_draw("game", m, t);
    ui_end_fitted_child();
    g_game_room_h = 0.0f;
}

void draw_controller_and_identity(LauncherModel* m, const LauncherTheme* t, const DashboardPlan& plan)
{
    launcher_panel_draw("controller", m, t);
    if (plan.identity) {
        spacer(t);
        launcher_panel_draw("identity", m, t);
    }
}

// The tall right column of many players: the controller panel scrolls in its
// own region and the save panel fills the rest.
void draw_tall_right_column(LauncherModel* m, const LauncherTheme* t, const DashboardPlan& plan, float avail_h)
{
    constexpr ImGuiWindowFlags kNoScrollbar = ImGuiWindowFlags_NoScrollbar;
    if (ImGui::BeginChild("dash_r", ImVec2(0.0f, std::max(avail_h, 80.0f)), false, kNoScrollbar)) {
        const float controls_h = std::max(100.0f, ImGui::GetContentRegionAvail().y - 300.0f - t->gap_m);
        if (ImGui::BeginChild("dash_ctrl", ImVec2(0.0f, controls_h), false)) launcher_panel_draw("controller", m, t);
        ImGui::EndChild();
        if (plan.identity) {
            spacer(t);
            launcher_panel_draw("identity", m, t);
        }
        spacer(t);
        g_save_fill_h = 1;
        launcher_panel_draw("save", m, t);
        g_save_fill_h = 0;
    }
    ImGui::EndChild();
}

void draw_wide(LauncherModel* m, const LauncherTheme* t, const DashboardPlan& plan)
{
    const float avail_h = ImGui::GetContentRegionAvail().y;
    const bool fill_left = plan.wide_case == 1;
    if (plan.game) draw_left_column(m, t, fill_left, avail_h);
    if (plan.controller) {
        if (plan.game) ImGui::SameLine(0.0f, t->gap_m);
        if (fill_left) {
            if (ImGui::BeginChild("dash_r", ImVec2(0.0f, 0.0f), false)) draw_controller_and_identity(m, t, plan);
            ImGui::EndChild();
        } else if (plan.wide_case == 3 && plan.players >= 3) {
            draw_tall_right_column(m, t, plan, avail_h);
        } else {
            if (ui_begin_fitted_child("dash_r", 0.0f, false)) {
                draw_controller_and_identity(m, t, plan);
                if (plan.wide_case == 3) {
                    spacer(t);
                    launcher_panel_draw("save", m, t);
                }
            }
            ui_end_fitted_child();
        }
    }
    if (plan.tpak) {
        spacer(t);
        launcher_panel_draw("tpak", m, t);
    }
}

} // namespace

DashboardPlan dashboard_plan(const LauncherModel* m, float window_width)
{
    DashboardPlan plan{};
    plan.stacked = window_width < kDashboardWideFrom;
    if (!m) return plan;
    plan.game = present(m, "game");
    plan.controller = present(m, "controller");
    plan.identity = present(m, "identity");
    plan.save = present(m, "save");
    plan.tpak = present(m, "tpak");
    plan.players = std::clamp(m->player_count, 1, kLauncherMaxPlayers);
    const bool psx = m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0;
    if (psx && plan.players > 2 && m->settings.multitap == 0) plan.players = 2;
    plan.wide_case = plan.save ? 3 : plan.tpak ? 2 : 1;
    return plan;
}

void draw_dashboard(LauncherModel* m, const LauncherTheme* t, float window_width)
{
    const DashboardPlan plan = dashboard_plan(m, window_width);
    draw_startup_notice(m, t);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, kTransparent);
    if (plan.stacked)
        draw_stacked(m, t, plan);
    else
        draw_wide(m, t, plan);
    ImGui::PopStyleColor();
}
