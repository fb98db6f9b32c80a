// The settings page's system panel (see panel_system.h). Choosing a file goes
// through the BIOS request every page uses; the buttons only ask the model,
// which checks the BIOS and keeps the choice.
#include "launcher/pages/main/panel_system.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "launcher/model/launcher_texts.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// Each frame the panel is drawn from one SystemPanelView that system_panel_view works out from the
// model without touching ImGui. draw_system lays that view out and turns clicks into requests or a
// flag on the model, so their effect on the view shows in the next frame. panel_system_draw
// supplies the frame and the padding around it.
constexpr float kBrowseWidth = 96.0f;
constexpr float kButtonHeight = 34.0f;
// Keeps the width given to the path positive in a narrow panel: with 120 left and a gap of 8, 120
// - 96 - 8 is 16, so 50 is used instead.
constexpr float kMinPathRoom = 50.0f;
constexpr size_t kPathCutBytes = 512;

constexpr const char* kFmvText = "Train this PC on the intro FMV, then rebuild with profile-guided optimization. "
                                 "Safe for rollback netplay \xE2\x80\x94 each peer may optimize independently.";

// A model without a profile, or a profile without an id, matches no console and takes the branches
// for other consoles.
bool profile_is(const LauncherModel* m, const char* id)
{
    return m->profile && m->profile->id && std::strcmp(m->profile->id, id) == 0;
}

void draw_system(LauncherModel* m, const LauncherTheme* t)
{
    // The view borrows text from the model, such as the BIOS path, so it is used within this call
    // and not kept.
    const SystemPanelView view = system_panel_view(m);
    eyebrow("SYSTEM");
    const float row_x = ImGui::GetCursorPosX();
    settings_label(t, "BIOS");
    const float path_x = ImGui::GetCursorPosX();
    const float room = std::max(kMinPathRoom, ImGui::GetContentRegionAvail().x - kBrowseWidth - t->gap_s);
    const std::string cut = elide_left_to(view.path_text, room, kPathCutBytes, ui_text_width);
    ui_text_aligned(view.path_muted ? t->text_muted : t->text, cut.c_str());
    ImGui::SameLine();
    // Pushes the button to the right edge. If the path text already reaches past that point, the
    // larger value wins and the button follows the text instead of covering it.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - kBrowseWidth));
    if (ImGui::Button("Browse", ImVec2(kBrowseWidth, kButtonHeight))) request_bios_picker(m, view.browse_title, false);
    if (view.refusal[0]) ui_text_wrapped(t->warn, view.refusal);
    if (!view.second_line) return;

    // Measured from before the label to after it, so the buttons below line up with the path and
    // not with the label.
    const float indent = path_x - row_x;
    ImGui::Indent(indent);
    ImGui::BeginDisabled(!view.openbios_enabled);
    const bool pressed = ImGui::Button(view.openbios_button ? "Use OpenBIOS" : "Clear", ImVec2(0.0f, kButtonHeight));
    ImGui::EndDisabled();
    ui_item_tooltip(view.button_tip);
    if (pressed) launcher_model_request_bios_path(m, "");
    if (view.offer_fmv) {
        ui_gap(14.0f);
        ui_text_wrapped(t->text_muted, kFmvText);
        ui_gap(8.0f);
        ImGui::BeginDisabled(!view.fmv_enabled);
        const bool optimize = ImGui::Button("Optimize FMV Playback", ImVec2(0.0f, kButtonHeight));
        ImGui::EndDisabled();
        ui_item_tooltip(view.fmv_tip);
        // The view dates from the start of the frame, so the job is checked again before the flag
        // is raised. Nothing is built here.
        if (optimize && !m->job_running) m->fmv_optimize_prompt = 1;
    }
    ImGui::Unindent(indent);
}

} // namespace

SystemPanelView system_panel_view(const LauncherModel* m)
{
    SystemPanelView v{};
    const bool gba = profile_is(m, "gba");
    const bool psx = profile_is(m, "psx");
    const bool has_path = m->settings.bios_path[0] != '\0';
    v.path_muted = !has_path;
    v.path_text = has_path ? m->settings.bios_path : gba ? "Retail GBA BIOS required" : "OpenBIOS";
    v.browse_title = gba ? "Select Game Boy Advance BIOS (gba_bios.bin)" : "Select BIOS file";
    // On the PlayStation the line stays even without a path, with its button disabled. Elsewhere
    // it goes away, as there is nothing to clear.
    v.second_line = has_path || psx;
    v.openbios_button = psx;
    v.openbios_enabled = has_path || !psx;
    if (psx)
        v.button_tip = has_path ? "Switch to bundled OpenBIOS (no rebuild)." : "OpenBIOS is already selected.";
    else if (gba)
        v.button_tip = "Remove this selection. A retail GBA BIOS is required before the game can launch.";
    else
        v.button_tip = "Stop using this BIOS and go back to the one included with this build.";
    v.refusal = m->bios_refused ? m->bios_status_text : "";
    v.offer_fmv = psx && m->pgo_job != nullptr;
    const bool game_ok = m->game_selected && std::strcmp(m->game_size_text, kUnreadableSizeText) != 0;
    v.fmv_enabled = game_ok && !m->job_running;
    if (v.fmv_enabled)
        v.fmv_tip = "Instrument \xE2\x86\x92 play intro (~3 min) \xE2\x86\x92 rebuild with PGO. Uses existing generated C "
                    "(no setup wizard).";
    else
        v.fmv_tip = m->job_running ? "A build job is already running." : "Select a disc image first.";
    return v;
}

void panel_system_draw(LauncherModel* model, const LauncherTheme* theme)
{
    // Pushed before the child begins so that the frame and its buttons share the padding, and
    // popped after the child has ended. The child is ended whether or not it was drawn.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14.0f, 8.0f));
    if (ui_begin_fitted_child("system", 0.0f, true)) draw_system(model, theme);
    ui_end_fitted_child();
    ImGui::PopStyleVar();
}
