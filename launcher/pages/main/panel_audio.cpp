// The settings page's audio panel, which also carries the language choice:
// sample rate, volume, the output device, the high-quality SPU, MSU-1 music
// and the game's language, each row only where the host and the console's
// profile offer it. Every control edits the model's copy of the settings
// record.
#include <algorithm>
#include <cfloat>
#include <cstring>
#include <iterator>

#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/main/pages_texts.h"
#include "launcher/pages/main/pages_ui.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/model/settings_rows.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// Builds a list of rows from the plan that audio_panel_plan returns and draws them in the plan's
// order. panel_audio_draw makes the plan afresh on each call and picks the container from it, and
// draw_audio_rows then turns each planned row into its control. Checkboxes write straight into
// m->settings, while rate, volume, device and language go through launcher_model operations, and a
// folder choice is only requested here.
constexpr float kRowHeight = 30.0f;

// The chosen device is kept by name, with an empty name standing for the system default. EndCombo
// belongs only to a BeginCombo that returned true, hence the early return.
void device_combo(LauncherModel* m)
{
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (!ImGui::BeginCombo("##audiodev", launcher_model_audio_device_preview(m))) return;
    const char* current = m->settings.audio_device;
    if (ImGui::Selectable(kSystemDefaultDevice, current[0] == '\0')) launcher_model_set_audio_device(m, "");
    for (int i = 0; i < m->audio_device_count; ++i) {
        const char* name = m->audio_device_labels[i];
        if (!name || !name[0]) continue;
        // Ids come from the index, so two devices with the same label remain separate entries for
        // ImGui. Both would still be highlighted, since the selection compares names.
        ImGui::PushID(i);
        if (ImGui::Selectable(name, std::strcmp(name, current) == 0)) launcher_model_set_audio_device(m, name);
        ImGui::PopID();
    }
    ImGui::EndCombo();
}

void msu1_row(LauncherModel* m, const LauncherTheme* t)
{
    settings_checkbox(kMsu1MusicLabel, &m->settings.msu1_enabled);
    if (m->msu1_help && m->msu1_help[0]) {
        ImGui::SameLine(0.0f, 6.0f);
        ui_text_aligned(t->accent, "(?)");
        if (ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360.0f);
            ImGui::TextUnformatted(m->msu1_help);
            ImGui::PopTextWrapPos();
            ImGui::EndTooltip();
        }
    }
    ImGui::SameLine(0.0f, 14.0f);
    if (settings_folder_picker(t, m->settings.msu1_dir)) request_folder_picker(m, kPickerMsu1Folder, kMsu1FolderPickerTitle);
}

void language_rows(LauncherModel* m, const LauncherTheme* t)
{
    ui_gap(6.0f);
    eyebrow(kLocalizationHeading);
    settings_label(t, "Language");
    if (ImGui::Button(launcher_model_language_label(m), ImVec2(140.0f, kRowHeight))) launcher_model_cycle_language(m);
}

void draw_audio_rows(LauncherModel* m, const LauncherTheme* t, const AudioPanelPlan& plan)
{
    eyebrow(kAudioHeading);
    // The second label is null when the high-quality SPU is not offered, so the array keeps its
    // size of two either way and the column helper receives a null entry.
    const char* column_labels[] = {"Sample rate", m->offer[kOfferSpuHq] ? "High-quality SPU" : nullptr};
    const float column = settings_label_column(column_labels, static_cast<int>(std::size(column_labels)));
    for (AudioRow row : plan.rows) {
        switch (row) {
        case kAudioSampleRate:
            settings_label(t, "Sample rate", column);
            if (ImGui::Button(launcher_model_freq_label(m), ImVec2(120.0f, kRowHeight))) launcher_model_cycle_frequency(m);
            break;
        case kAudioVolume: {
            settings_label(t, "Volume", column);
            // Zero means no step this frame; the model is called only when the stepper has written
            // a change.
            int delta = 0;
            stepper("vol", m->settings.volume, &delta);
            if (delta) launcher_model_step_volume(m, delta);
            break;
        }
        case kAudioOutputDevice:
            settings_label(t, "Output device", column);
            device_combo(m);
            break;
        case kAudioSpuHq:
            settings_label(t, "High-quality SPU", column);
            settings_checkbox("##spuhq", &m->settings.spu_hq);
            break;
        case kAudioMsu1:
            msu1_row(m, t);
            break;
        case kAudioLanguage:
            language_rows(m, t);
            break;
        }
    }
}

} // namespace

void panel_audio_draw(LauncherModel* m, const LauncherTheme* t)
{
    const AudioPanelPlan plan = audio_panel_plan(m);
    if (plan.fits_content) {
        if (ui_begin_fitted_child("audio", 0.0f, true)) draw_audio_rows(m, t, plan);
        // As with EndChild below, the end call stands outside the condition: ImGui wants every
        // begun child ended, even one whose contents were skipped.
        ui_end_fitted_child();
    } else {
        // The child takes all the remaining space here, and neither a scrollbar nor the mouse
        // wheel can move its rows.
        constexpr ImGuiWindowFlags kNoScroll = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
        if (ImGui::BeginChild("audio", ImVec2(0.0f, 0.0f), true, kNoScroll)) draw_audio_rows(m, t, plan);
        ImGui::EndChild();
    }
}
