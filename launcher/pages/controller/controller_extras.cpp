// The controller configuration view's optional sections: the mouse, the
// pad's motion sensor with its live meter, the key bindings of a camera mod,
// the Zapper light gun and the host or assist shortcuts. Each shows only
// where the host offers it; the PlayStation host offers the shortcuts.
#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "launcher/binds/binds_consoles.h"
#include "launcher/pages/controller/controller_ui.h"
#include "launcher/binds/launcher_binds.h"
#include "launcher/binds/launcher_hotkeys.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/widgets/ui_widgets.h"

// Each section's draw function first tests whether it applies and then draws inside
// controller_section, changing the settings in place or starting a capture. Shortcut captures
// reuse the cap_ fields of the ordinary bindings and are told apart by cap_host_shortcut, while
// camera captures have two fields of their own. The motion section takes one probe result per draw
// and feeds it to both the meter and the status text. Zapper switches go to the console's binding
// store or, where that declines, to an ini file.
extern const char* g_launcher_keybinds_path;

namespace {

// Both this list and the one in controller_config.cpp are compared with settings.input_source, so
// the numbers must agree.
enum : int32_t { kSourceKeyboard = 1, kSourceGamepad = 2 };
constexpr float kComboWidth = 200.0f;
// Full deflection of the meter and the bound of the clamped output. The status line spells the
// same 1536 out in its text, so the two change together.
constexpr float kGyroLimit = 1536.0f;
constexpr float kMeterMaxWidth = 360.0f;
constexpr float kMeterHeight = 26.0f;
// Sizes both tables below, bounds the action a capture may name and limits the index into the
// model's camera labels.
constexpr int kCameraActions = 12;

constexpr const char* kActionLabels[kCameraActions] = {
    "Look up", "Look down", "Look left", "Look right", "Roll left", "Roll right",
    "Zoom in", "Zoom out", "Sprites smaller", "Sprites larger", "Reset view", "Toggle Voxel 3D"};
// Display text only, lined up by position with kActionLabels; a new order in one table needs the
// same order in the other.
constexpr const char* kPadDefaults[kCameraActions] = {"Right stick up", "Right stick down", "Right stick left",
                                                      "Right stick right", "-", "-", "-", "-", "-", "-", "-", "-"};

void heading(const LauncherTheme* t, const char* text) { ImGui::TextColored(t->heading, "%s", text); }

void listening(const LauncherTheme* t) { ImGui::TextColored(t->warn, "%s", "Listening... (Esc cancels)"); }

bool slider(const char* id, float* value, float low, float high, const char* format)
{
    ImGui::SetNextItemWidth(kComboWidth);
    // ImGui lets a value be typed into a slider with Ctrl+click, and that value may lie outside
    // the range, so it is clamped after each change.
    if (!ImGui::SliderFloat(id, value, low, high, format)) return false;
    *value = std::clamp(*value, low, high);
    return true;
}

void mouse_button_row(LauncherModel* m, const LauncherTheme* t, int row, const char* label, int32_t* field)
{
    // The three mouse rows use the same combo id, and the row number keeps them apart.
    ImGui::PushID(row);
    settings_label(t, label);
    ImGui::SetNextItemWidth(kComboWidth);
    if (ImGui::BeginCombo("##mbtn", controller_mouse_button_preview(m, *field))) {
        if (ImGui::Selectable("None", *field < 0)) *field = -1;
        // The field holds an index into the profile's buttons, with -1 for none. Without a button
        // table the count is 0 and "None" is the only choice.
        const int count = m->profile && m->profile->pad_buttons ? m->profile->pad_button_count : 0;
        for (int i = 0; i < count; ++i) {
            ImGui::PushID(i);
            const char* name = m->profile->pad_buttons[i].label;
            if (ImGui::Selectable(name ? name : "", *field == i)) *field = i;
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    ImGui::PopID();
}

void draw_meter(const LauncherTheme* t, const ControllerGyro& gyro)
{
    const float w = std::min(ImGui::GetContentRegionAvail().x, kMeterMaxWidth);
    // A column without room is left before InvisibleButton, which does not accept a zero width.
    if (w < 1.0f) return;
    // The invisible button reserves the space in the layout, and everything after it is painted on
    // the draw list inside that rectangle.
    ImGui::InvisibleButton("##gyro_meter", ImVec2(w, kMeterHeight));
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRectFilled(min, max, ui_colour(t->control));
    list->AddRect(min, max, ui_colour(t->border));
    const float c = (min.x + max.x) * 0.5f;
    // The marks are fractions of the full width: on a 360 wide meter they stand 72 and 144 to each
    // side of the centre.
    for (float f : {-0.4f, -0.2f, 0.2f, 0.4f})
        list->AddLine(ImVec2(c + f * w, min.y + 7.0f), ImVec2(c + f * w, max.y - 7.0f), ui_colour(t->border));
    list->AddLine(ImVec2(c, min.y + 7.0f), ImVec2(c, max.y - 7.0f), ui_colour(t->text_muted));
    const float x = c + controller_gyro_offset(gyro.output, w);
    // The bar runs from the centre to the needle. A negative output puts the needle on the left,
    // so min and max sort the corners; at 0 there is just the needle.
    if (gyro.output != 0.0f)
        list->AddRectFilled(ImVec2(std::min(c, x), min.y + 9.0f), ImVec2(std::max(c, x), max.y - 9.0f),
                            ui_colour(t->accent), 3.0f);
    list->AddLine(ImVec2(x, min.y + 3.0f), ImVec2(x, max.y - 3.0f),
                  ui_colour(gyro.found && gyro.has_gyro ? t->ok : t->warn), 3.0f);
}

bool shortcut_capturing(const LauncherModel* m, int r, bool from_pad)
{
    // cap_button also numbers ordinary inputs, so without the cap_host_shortcut test a capture for
    // input 0 would light up shortcut 0 as well.
    return m->cap_active && m->cap_host_shortcut && (m->cap_from_pad != 0) == from_pad && m->cap_button == r;
}

} // namespace

const char* controller_mouse_button_preview(const LauncherModel* model, int index)
{
    const LauncherSystemProfile* p = model->profile;
    // A negative index, one past the button count and a button without a label all read "None".
    if (!p || !p->pad_buttons || index < 0 || index >= p->pad_button_count || !p->pad_buttons[index].label) return "None";
    return p->pad_buttons[index].label;
}

ControllerGyro controller_gyro_probe(const LauncherModel* model, const LauncherPadInfo* pads, int count)
{
    // Zeroed first, so without a pad the rate is 0 and the name empty. The output is the rate
    // times -128 times the sensitivity: 2 rad/s at 1.0 gives -256, and 5 rad/s at 4.0 gives -2560,
    // held at -1536.
    ControllerGyro gyro{};
    int held[kLauncherMaxPlayers];
    launcher_binds_pad_assignment(model, pads, count, held);
    // Only the first player's pad is looked at; a negative entry means that none is assigned.
    if (held[0] >= 0) {
        const LauncherPadInfo& pad = pads[held[0]];
        gyro.found = true;
        gyro.has_gyro = pad.gyro_valid != 0;
        gyro.rate = gyro.has_gyro ? pad.gyro : 0.0f;
        // The length is bounded by the array, so a name that fills it without a terminator is not
        // read past its end.
        gyro.name.assign(pad.name, strnlen(pad.name, sizeof pad.name));
    }
    // + 0 turns a -0 (no rate) into 0, which the status line prints as "+0".
    gyro.output = std::clamp(gyro.rate * -128.0f * model->settings.gyro_sensitivity, -kGyroLimit, kGyroLimit) + 0.0f;
    return gyro;
}

// The full limit maps to half the width: on a 360 wide meter an output of 768 moves the needle 90
// from the centre. A clamped output therefore stays within the meter.
float controller_gyro_offset(float output, float meter_width) { return meter_width * 0.5f * (output / kGyroLimit); }

bool controller_camera_offered(const LauncherModel* model)
{
    const OrbelLauncherCModProvider* provider = model->mod_provider;
    // The provider and both of its callbacks may be absent, and each is tested before use.
    if (!provider || !provider->feature_count || !provider->feature_get) return false;
    const int count = provider->feature_count(provider->context);
    for (int i = 0; i < count; ++i) {
        // A fresh, zeroed record per pass keeps one feature's flags from showing up in the next.
        // One feature that is both enabled and has camera controls is enough.
        OrbelLauncherCModFeature feature{};
        if (provider->feature_get(provider->context, i, &feature) && feature.enabled && feature.has_camera_controls)
            return true;
    }
    return false;
}

void controller_camera_capture(LauncherModel* model, int action)
{
    // An action out of range leaves a running capture alone. Otherwise clearing cap_active ends a
    // binding or shortcut capture, which is also why cap_host_shortcut can stay as it is: it is
    // read together with cap_active.
    if (action < 0 || action >= kCameraActions) return;
    model->cap_active = 0;
    model->cap_from_pad = 0;
    model->hotkey_capture = 0;
    model->camera_capture = 1;
    model->camera_capture_index = action;
}

void controller_zapper_set(LauncherModel* model, bool mouse, bool crosshair)
{
    // The model is updated first, so the checkboxes show the new state on the next draw whichever
    // store takes it.
    model->nes_zapper_mouse = mouse ? 1 : 0;
    model->nes_zapper_crosshair = crosshair ? 1 : 0;
    // The NES store keeps the switches it reads back; other hosts only read the file.
    if (console_binds_set_zapper(model, mouse ? 1 : 0, crosshair ? 1 : 0)) return;
    const char* path = g_launcher_keybinds_path && g_launcher_keybinds_path[0] ? g_launcher_keybinds_path : "keybinds.ini";
    // Both switches are written on each change, also the one that stayed the same. The count
    // passed to the write call must match this array.
    const IniKeyValue lines[] = {{"mouse", mouse ? "true" : "false"}, {"crosshair", crosshair ? "true" : "false"}};
    launcher_binds_note_write(model, launcher_ini_kv_write_lines(path, "zapper", lines, 2), path);
}

bool controller_shortcut_capture(LauncherModel* model, int shortcut, bool from_pad)
{
    // False means nothing was changed: the host has no shortcuts or the index is out of range.
    // Otherwise the shortcut's index takes the place of an input number in cap_button.
    if (!model->host_shortcuts || shortcut < 0 || shortcut >= model->host_shortcut_count) return false;
    model->cap_active = 1;
    model->cap_host_shortcut = 1;
    model->hotkey_capture = 0;
    model->cap_button = shortcut;
    model->cap_slot = 0;
    model->cap_from_pad = from_pad ? 1 : 0;
    return true;
}

void draw_controller_mouse(LauncherModel* model, const LauncherTheme* theme, int player)
{
    // The test uses the shown player's own source, so the section goes away when that player
    // switches from the keyboard to a pad.
    if (!model->offer_mouse || model->settings.input_source[player] != kSourceKeyboard) return;
    controller_section("cfg_mouse", [&] {
        OrbelLauncherCSettings& s = model->settings;
        heading(theme, "MOUSE");
        settings_label(theme, "Sensitivity");
        slider("##msens", &s.mouse_sensitivity, 0.01f, 0.5f, "%.2f");
        settings_checkbox("Invert X", &s.mouse_invert_x);
        settings_checkbox("Invert Y", &s.mouse_invert_y);
        mouse_button_row(model, theme, 0, "Left click", &s.mouse_left_button);
        mouse_button_row(model, theme, 1, "Right click", &s.mouse_right_button);
        mouse_button_row(model, theme, 2, "Middle click", &s.mouse_middle_button);
    });
}

void draw_controller_motion(LauncherModel* model, const LauncherTheme* theme, int player)
{
    // Limited to the first player, as the probe below reads that player's pad alone.
    if (player != 0 || !model->offer_motion) return;
    controller_section("cfg_motion", [&] {
        heading(theme, "MOTION");
        settings_label(theme, "Gyro sensitivity");
        slider("##gyrosens", &model->settings.gyro_sensitivity, 0.25f, 4.0f, "%.2fx");
        // Probed after the slider, so a new sensitivity moves the needle in the same frame.
        const ControllerGyro gyro = controller_gyro_probe(model, g_pads, g_pad_count);
        ImGui::Spacing();
        ImGui::TextUnformatted(!gyro.found      ? "No gyro controller detected"
                               : !gyro.has_gyro ? "Selected controller has no gyro sensor"
                                                : gyro.name.c_str());
        draw_meter(theme, gyro);
        ImGui::Text("Output %+.0f / 1536   Sensor %+.2f rad/s", static_cast<double>(gyro.output),
                    static_cast<double>(gyro.rate));
        ui_text_wrapped(theme->text_muted, "A compatible controller motion sensor is used automatically. Mouse drag "
                                           "remains available as a fallback.");
    });
}

void draw_controller_camera(LauncherModel* model, const LauncherTheme* theme, int player)
{
    if (player != 0 || !controller_camera_offered(model)) return;
    controller_section("cfg_camera", [&] {
        // The key labels are refreshed before the table reads them further down.
        launcher_binds_refresh_camera(model);
        heading(theme, "3D CAMERA");
        ImGui::TextColored(theme->text_muted, "%s",
                           "Active while the enabled Voxel mod is running. Right-stick look is the gamepad default; "
                           "keyboard actions use the numpad.");
        ImGui::Spacing();
        if (ImGui::BeginTable("camera_binds", 3, ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg)) {
            ImGui::TableSetupColumn("Action");
            ImGui::TableSetupColumn("Keyboard");
            ImGui::TableSetupColumn("Gamepad default");
            ImGui::TableHeadersRow();
            for (int i = 0; i < kCameraActions; ++i) {
                ImGui::PushID(i);
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                ImGui::AlignTextToFramePadding();
                ImGui::TextUnformatted(kActionLabels[i]);
                ImGui::TableSetColumnIndex(1);
                // Camera captures are recognised by their own two fields, not by cap_active, which
                // controller_camera_capture sets to 0.
                const bool capturing = model->camera_capture == 1 && model->camera_capture_index == i;
                const char* key = model->nes_camera_label[i][0] ? model->nes_camera_label[i] : "(unbound)";
                // A width of -1 stretches the button to the right edge of its column.
                if (controller_capture_button(capturing ? "[ press a key... ]" : key, -1.0f, capturing, theme))
                    controller_camera_capture(model, i);
                ImGui::TableSetColumnIndex(2);
                ImGui::AlignTextToFramePadding();
                ImGui::TextColored(theme->text_muted, "%s", kPadDefaults[i]);
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        ImGui::Spacing();
        if (ImGui::Button("Reset Camera Bindings")) launcher_binds_reset_camera(model);
        if (model->camera_capture == 1) listening(theme);
        controller_draw_save_note(model, theme);
    });
}

void draw_controller_zapper(LauncherModel* model, const LauncherTheme* theme)
{
    if (!model->offer_zapper) return;
    controller_section("cfg_zapper", [&] {
        ImGui::TextColored(theme->accent, "%s", "ZAPPER (LIGHT GUN)");
        ImGui::Spacing();
        ImGui::TextColored(theme->text_muted, "%s", "The mouse is the Zapper: move to aim, left-click to fire.");
        ui_gap(4.0f);
        // Checkbox needs a bool to write to, so the model's values are edited as copies and go
        // back through controller_zapper_set only when one has changed.
        bool mouse = model->nes_zapper_mouse != 0;
        bool crosshair = model->nes_zapper_crosshair != 0;
        bool changed = ImGui::Checkbox("Mouse acts as the Zapper", &mouse);
        // The checkbox stands to the left of the "||" on purpose: the other way round, a change in
        // the first box would skip drawing the second one for that frame.
        changed = ImGui::Checkbox("Show crosshair (hides the OS cursor)", &crosshair) || changed;
        if (changed) controller_zapper_set(model, mouse, crosshair);
    });
}

void draw_controller_shortcuts(LauncherModel* model, const LauncherTheme* theme)
{
    if (!model->host_shortcuts) return;
    controller_section("cfg_assist_binds", [&] {
        const bool assist = model->assist_available != 0;
        heading(theme, assist ? "ASSIST SHORTCUTS" : "HOST SHORTCUTS");
        ImGui::SameLine();
        ImGui::TextColored(theme->text_muted, "%s",
                           assist ? "(global; requires Assist Tools)" : "(button chords supported)");
        if (ImGui::BeginTable("controller_assist_binds", 2, ImGuiTableFlags_SizingStretchSame)) {
            for (int r = 0; r < 2; ++r) {
                // The column is advanced before the count is tested, so a host with one shortcut
                // keeps an empty second cell.
                ImGui::TableNextColumn();
                if (model->host_shortcut_count <= r) continue;
                ImGui::PushID(r);
                const char* label = model->host_shortcut_labels ? model->host_shortcut_labels[r] : nullptr;
                ImGui::AlignTextToFramePadding();
                ImGui::TextUnformatted(label ? label : "");
                ImGui::SameLine();
                // Only assist hosts get a key button beside the pad button, whose width drops from
                // 170 to 135 to make room for it.
                if (assist) {
                    const bool capturing = shortcut_capturing(model, r, false);
                    const std::string key = capturing ? "[ key... ]" : controller_key_name(model->settings.host_shortcut_key[r]);
                    if (ImGui::Button(key.c_str(), ImVec2(105.0f, 0.0f))) controller_shortcut_capture(model, r, false);
                    ImGui::SameLine();
                }
                char code_text[48];
                const bool capturing = shortcut_capturing(model, r, true);
                const char* pad = capturing ? "[ button... ]" : settings_pad_label(model->settings.host_shortcut_pad[r], code_text);
                if (ImGui::Button(pad, ImVec2(assist ? 135.0f : 170.0f, 0.0f))) controller_shortcut_capture(model, r, true);
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        // An ordinary binding capture also sets cap_active, so the second test limits this line to
        // shortcut captures.
        if (model->cap_active && model->cap_host_shortcut) listening(theme);
    });
}
