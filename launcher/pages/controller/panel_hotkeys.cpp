// The settings page's input and hotkeys panels: the PlayStation multitap
// switches, and the table of the running game's keyboard shortcuts, each a
// button that starts a capture of the key combination; the frame loop's
// capture routing and the binding facade write it to config.ini (a write
// that fails is named under the table).
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "launcher/pages/controller/controller_ui.h"
#include "launcher/binds/launcher_hotkeys.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// Fixed so a button keeps its size as its label changes between a key combination, "(unbound)" and
// "[ press... ]".
constexpr float kHotkeyButtonWidth = 130.0f;
constexpr float kHotkeyColumnWidth = 280.0f;
constexpr uint32_t kSolarHotkeys = 0x3800; // hotkeys 11..13

constexpr const char* kMultitapTip = "Enable SCPH-1070 multitap for 3+ player seats. Off limits Play Local to two "
                                     "native controller ports. Netplay lobbies with 3 or more players always use "
                                     "multitap.";
// The escaped bytes are the UTF-8 form of an em dash. The space after \x94 also ends the escape: a
// hex digit there would be read as part of it.
constexpr const char* kMultitapAnalogTip =
    "Allow DualShock sticks on multitap tap seats (not faithful \xE2\x80\x94 many titles expect digital taps). "
    "Saved to game.toml / settings. Netplay hosts can enforce this for the lobby.";

void draw_hotkeys(LauncherModel* m, const LauncherTheme* t)
{
    eyebrow("HOTKEYS");
    const uint32_t mask = launcher_hotkey_mask(m);
    // The buttons line up because the label column is as wide as the widest name the mask lets
    // through; hidden names do not widen it.
    float label_column = 0.0f;
    for (int n = 0; n < kLauncherHotkeys; ++n)
        if (mask & (1u << n)) label_column = std::max(label_column, std::ceil(ImGui::CalcTextSize(kHotkeyNames[n]).x));
    label_column += 16.0f;
    const int columns = launcher_hotkey_columns(ImGui::GetContentRegionAvail().x);
    // EndTable may only follow a BeginTable that returned true, so a clipped table leaves here,
    // without the save note.
    if (!ImGui::BeginTable("hk", columns)) return;
    for (int n = 0; n < kLauncherHotkeys; ++n) {
        // Skipped before TableNextColumn, so a hidden hotkey leaves no empty cell.
        if (!(mask & (1u << n))) continue;
        ImGui::TableNextColumn();
        // Several rows can read "(unbound)"; the index keeps their ImGui button ids apart.
        ImGui::PushID(n);
        const float cell_x = ImGui::GetCursorPosX(); // SameLine's offset counts from the window
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(t->text_muted, "%s", kHotkeyNames[n]);
        const float label_width = ImGui::CalcTextSize(kHotkeyNames[n]).x;
        if (label_width > label_column) ImGui::SameLine();
        else ImGui::SameLine(cell_x + label_column);
        // Kept in a local because the click below changes the model between the colour's push and
        // pop, which must stay paired.
        const bool capturing = m->hotkey_capture && m->hotkey_capture_index == n;
        if (capturing) ImGui::PushStyleColor(ImGuiCol_Button, t->accent);
        const char* label = capturing ? "[ press... ]" : m->hotkey_label[n][0] ? m->hotkey_label[n] : "(unbound)";
        if (ImGui::Button(label, ImVec2(kHotkeyButtonWidth, 0.0f))) {
            // The other two capture flags are dropped, so this row's capture is the only one of
            // the three left pending.
            m->cap_active = 0;
            m->camera_capture = 0;
            m->hotkey_capture = 1;
            m->hotkey_capture_index = n;
        }
        if (capturing) ImGui::PopStyleColor();
        ImGui::PopID();
    }
    ImGui::EndTable();
    controller_draw_save_note(m, t); // a hotkey config.ini could not take
}

void draw_input(LauncherModel* m)
{
    eyebrow("INPUT");
    // Read before the checkbox, which writes the new value through the pointer.
    const bool was_on = m->settings.multitap != 0;
    if (settings_checkbox("Multitap", &m->settings.multitap)) launcher_multitap_switched(m, was_on);
    ui_item_tooltip_delayed(kMultitapTip);
    // Hidden only when the pad mode is both not selectable and fixed at 2; either condition alone
    // leaves the switch shown.
    if (!(!m->pad_mode_selectable && m->fixed_pad_mode == 2)) {
        ui_gap(8.0f);
        settings_checkbox("Multitap analog (hack)", &m->settings.multitap_analog);
        ui_item_tooltip_delayed(kMultitapAnalogTip);
    }
}

} // namespace

// Bit n stands for hotkey n. Without a profile 0x7FF gives hotkeys 0 to 10; the solar offer then
// adds 11 to 13, making 0x3FFF.
uint32_t launcher_hotkey_mask(const LauncherModel* model)
{
    uint32_t mask = model->profile ? static_cast<uint32_t>(model->profile->hotkey_mask) : 0x7FFu;
    if (model->offer_solar) mask |= kSolarHotkeys;
    return mask;
}

// Whole columns that fit, held to 1..3: 900 pixels give 3, 600 give 2, 500 give 1, and 1200 would
// give 4 but stay at 3. The result is never 0, even for no width.
int launcher_hotkey_columns(float width)
{
    const int columns = std::min(static_cast<int>(width / kHotkeyColumnWidth), 3);
    return columns < 2 ? 1 : columns;
}

// Pulls the zero-based player being configured back into the seats that remain. Switching off
// leaves two, so index 4 becomes 1; switching on allows up to player_count. An index already in
// range is kept, and a count of 0 gives index 0.
void launcher_multitap_switched(LauncherModel* model, bool was_on)
{
    const int limit = was_on ? 2 : std::min(model->player_count, kLauncherMaxPlayers);
    if (model->config_player >= limit) model->config_player = std::max(limit - 1, 0);
}

void panel_hotkeys_draw(LauncherModel* model, const LauncherTheme* theme)
{
    // The end call is made whatever begin returned, as ImGui's own child windows require; only the
    // content is conditional.
    if (ui_begin_fitted_child("hotkeys", 0.0f, true)) draw_hotkeys(model, theme);
    ui_end_fitted_child();
}

void panel_input_draw(LauncherModel* model, const LauncherTheme*)
{
    if (ui_begin_fitted_child("input", 0.0f, true)) draw_input(model);
    ui_end_fitted_child();
}
