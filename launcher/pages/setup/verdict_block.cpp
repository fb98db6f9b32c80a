// The disc verdict block of the game panel and the setup wizard: a headline
// with its icon that says whether the selected disc image was verified, and a
// checklist of what the host's disc check found (serial, region, ISO header
// and, where netplay is offered, the track layout), and under it why a check
// failed or a game file was not taken. A missing icon picture falls back to
// the check or cross mark, so the verdict always shows.
#include <cstdio>

#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/setup/setup_texts.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// The failure red stays red in every theme.
const ImVec4 kFailedRed(0.945f, 0.322f, 0.322f, 1.0f);
constexpr float kIconScale = 1.35f;
constexpr float kIconGap = 6.0f;

const LauncherTexture& icon_texture(int icon)
{
    switch (icon) {
    case kVerdictIconOk: return g_verdict_ok;
    case kVerdictIconWarn: return g_verdict_warn;
    case kVerdictIconBad: return g_verdict_bad;
    default: return g_verdict_none;
    }
}

bool tracks_row(const LauncherModel* m)
{
    return m->game_selected && m->netplay_enabled && (m->disc_tracks > 0 || m->disc_message[0]);
}

} // namespace

VerdictHeadline verdict_headline(const LauncherModel* m, const LauncherTheme* t)
{
    if (!m->game_selected) return {kVerdictNoDisc, t->text_muted, kVerdictIconNone, -1};
    switch (m->disc_verdict) {
    case 1: return {kVerdictVerified, t->ok, kVerdictIconOk, 1};
    case 2: return {kVerdictWarnings, t->warn, kVerdictIconWarn, 0};
    case 3: return {kVerdictFailed, kFailedRed, kVerdictIconBad, 0};
    default: return {kVerdictUnknown, t->warn, kVerdictIconNone, 0};
    }
}

std::vector<VerdictRow> verdict_rows(const LauncherModel* m)
{
    if (!m->game_selected)
        return {{"Serial", kVerdictNoValue, -1}, {"Region", kVerdictNoValue, -1}, {"ISO header", kVerdictNoValue, -1}};
    std::vector<VerdictRow> rows = {
        {"Serial", m->disc_serial[0] ? m->disc_serial : kVerdictNoValue, m->disc_serial[0] ? 1 : 0},
        {"Region", m->disc_region[0] ? m->disc_region : kVerdictNoValue, m->disc_region[0] ? 1 : 0},
        {"ISO header", m->disc_iso_ok ? "OK" : "Mismatch", m->disc_iso_ok ? 1 : 0},
    };
    if (tracks_row(m)) {
        char tracks[16];
        std::snprintf(tracks, sizeof tracks, "%d", static_cast<int>(m->disc_tracks));
        rows.push_back({"Tracks", m->disc_tracks > 0 ? tracks : kVerdictNoValue, m->disc_netplay_ok ? 1 : 0});
    }
    return rows;
}

std::string verdict_message(const LauncherModel* m)
{
    if (!m->game_selected) return m->game_path_message;
    if (!m->disc_message[0]) return "";
    // A failed check says why, netplay or not; a disc that passed it is
    // judged further only for netplay.
    if (m->disc_verdict == 3) return m->disc_message;
    if (!m->netplay_enabled || m->disc_netplay_ok) return "";
    return m->disc_message;
}

void draw_verdict_block(LauncherModel* model, const LauncherTheme* theme, float width)
{
    const VerdictHeadline headline = verdict_headline(model, theme);
    const LauncherTexture& texture = icon_texture(headline.icon);
    const float icon_height = kIconScale * ImGui::GetFontSize();
    const float icon_width = texture.id && texture.height > 0
                                 ? icon_height * static_cast<float>(texture.width) / static_cast<float>(texture.height)
                                 : icon_height;
    const float text_width = ImGui::CalcTextSize(headline.text).x;
    const float start_x = ImGui::GetCursorPosX();
    const float indent = (width - (icon_width + kIconGap + text_width)) * 0.5f;
    if (indent > 0.0f) ImGui::SetCursorPosX(start_x + indent);

    const ImVec2 icon_at = ImGui::GetCursorScreenPos();
    if (texture.id) {
        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture.id)), ImVec2(icon_width, icon_height));
    } else if (headline.fallback_mark >= 0) {
        // The mark is as large as the font: centre it in the icon's box.
        const float font = ImGui::GetFontSize();
        ImGui::SetCursorScreenPos(ImVec2(icon_at.x + (icon_width - font) * 0.5f, icon_at.y + (icon_height - font) * 0.5f));
        state_mark(headline.fallback_mark == 1, theme);
        ImGui::SetCursorScreenPos(icon_at);
        ImGui::Dummy(ImVec2(icon_width, icon_height));
    } else {
        ImGui::Dummy(ImVec2(icon_width, icon_height));
    }
    ImGui::SameLine(0.0f, kIconGap);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (icon_height - ImGui::GetFontSize()) * 0.5f);
    ImGui::PushStyleColor(ImGuiCol_Text, headline.colour);
    ImGui::TextUnformatted(headline.text);
    ImGui::PopStyleColor();
    ImGui::SetCursorPosX(start_x);
    ui_gap(8.0f);

    const std::vector<VerdictRow> rows = verdict_rows(model);
    if (ImGui::BeginTable("verdict_checklist", 3, ImGuiTableFlags_None, ImVec2(width, 0.0f))) {
        ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, 76.0f);
        ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("m", ImGuiTableColumnFlags_WidthFixed, 28.0f);
        for (const VerdictRow& row : rows) {
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::PushStyleColor(ImGuiCol_Text, theme->text_muted);
            ImGui::TextUnformatted(row.key);
            ImGui::PopStyleColor();
            ImGui::TableSetColumnIndex(1);
            ImGui::TextUnformatted(row.value.c_str());
            ImGui::TableSetColumnIndex(2);
            if (row.mark >= 0) state_mark(row.mark == 1, theme);
        }
        ImGui::EndTable();
    }

    const std::string message = verdict_message(model);
    if (!message.empty()) {
        ui_gap(4.0f);
        ImGui::PushTextWrapPos(start_x + width);
        ImGui::PushStyleColor(ImGuiCol_Text, theme->warn);
        ImGui::TextUnformatted(message.c_str());
        ImGui::PopStyleColor();
        ImGui::PopTextWrapPos();
    }
}
