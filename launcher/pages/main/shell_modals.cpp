// The shell's two confirmations: "Restore default settings?" behind the
// settings page's Restore Defaults, and "Skip the launcher on boot?" behind
// the dashboard's footer check box. Each is open while its request flag in
// the model is set and only its buttons clear the flag; the settings they
// change stay in the model's working copy until the launcher returns. And
// "Cannot Start the Game", which says why a press of Play failed.
#include "launcher/model/launcher_texts.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/main/pages_texts.h"
#include "launcher/pages/main/pages_ui.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

constexpr float kTextWidth = 420.0f;
constexpr float kReasonWidth = 560.0f;

// Opens the confirmation while wanted, centred, without a close button and
// as large as its content; draws its text. False when it is not open.
bool begin_confirmation(const char* name, bool wanted, const char* text)
{
    ui_sync_modal(name, wanted);
    ui_centre_next_window(ImGuiCond_Appearing);
    if (!ui_begin_modal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings))
        return false;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kTextWidth);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::Spacing();
    return true;
}

} // namespace

void launcher_restore_default_settings(LauncherModel* m)
{
    if (!m) return;
    if (m->has_default_settings == 1) m->settings = m->default_settings;
    // The host's defaults may carry rewind choices a game does not start with.
    launcher_model_sanitize_rewind(&m->settings);
}

void skip_launcher_confirm(LauncherModel* m)
{
    m->settings.skip_launcher = 1;
    m->skip_launcher_prompt = 0;
}

void skip_launcher_cancel(LauncherModel* m) { m->skip_launcher_prompt = 0; }

void draw_restore_defaults_modal(LauncherModel* m, const LauncherTheme*)
{
    if (!begin_confirmation(kRestoreDefaultsWindowName, m->restore_defaults_prompt == 1, kRestoreDefaultsText)) return;
    if (ImGui::Button(kCancelLabel, ImVec2(120.0f, 0.0f))) {
        m->restore_defaults_prompt = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button(kRestoreDefaultsLabel, ImVec2(150.0f, 0.0f))) {
        launcher_restore_default_settings(m);
        m->restore_defaults_prompt = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void draw_skip_launcher_modal(LauncherModel* m, const LauncherTheme*)
{
    if (!begin_confirmation(kSkipLauncherWindowName, m->skip_launcher_prompt == 1, kSkipLauncherText)) return;
    if (ImGui::Button(kCancelLabel, ImVec2(120.0f, 0.0f))) {
        skip_launcher_cancel(m);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button(kSkipOnBootLabel, ImVec2(140.0f, 0.0f))) {
        skip_launcher_confirm(m);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void launcher_play_failed(LauncherModel* m, const char* what, const char* reason)
{
    if (!m) return;
    m->play_failed = what;
    safe_copy(m->play_failed_reason, sizeof m->play_failed_reason, reason);
}

void draw_play_failed_modal(LauncherModel* m, const LauncherTheme* t)
{
    const bool wanted = m->play_failed != nullptr;
    if (!begin_confirmation(kPlayFailedWindowName, wanted, wanted ? m->play_failed : "")) return;
    if (m->play_failed_reason[0]) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kReasonWidth);
        ImGui::PushStyleColor(ImGuiCol_Text, t->warn);
        ImGui::TextUnformatted(m->play_failed_reason);
        ImGui::PopStyleColor();
        ImGui::PopTextWrapPos();
        ImGui::Spacing();
    }
    if (ImGui::Button(kOkLabel, ImVec2(120.0f, 0.0f))) {
        m->play_failed = nullptr;
        m->play_failed_reason[0] = '\0';
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}
