// The controller configuration view: one player's input source with the
// PlayStation pad's rename and delete, the deadzone, and the binding table
// (the PlayStation pad's 24 inputs, or every other console's keys and pad
// buttons), stacked with the optional sections of controller_extras.cpp.
// Buttons here only start captures; the frame loop hands the next key or pad
// input to the binding facade, which stores it and refreshes the labels; a
// change whose file could not be written is named under the binding table
// (and the camera keys) until a change is written.
#include <SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "launcher/pages/consoles/consoles_ui.h"
#include "launcher/pages/controller/controller_texts.h"
#include "launcher/pages/controller/controller_ui.h"
#include "launcher/binds/launcher_binds.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/widgets/ui_widgets.h"

// Clicks in the drawing functions become calls to the controller_config_* functions, which either
// set the capture fields of the model or pass the request to the binding facade. Those capture
// fields hold one capture at a time, and the cells, the prompt and the button colours are all
// derived from them on the next draw. The rename dialog works from a file-level flag and text
// buffer, filled when it is opened and used up when the name is confirmed. Player indexes count
// from 0 here, but the facade calls that take a player count from 1, hence the "+ 1" at those
// calls.
bool s_rename_open;
char s_rename_buf[64];

namespace {

// The values double as indexes into kSrcNames, so the two must keep the same order.
enum : int32_t { kSourceNone = 0, kSourceKeyboard = 1, kSourceGamepad = 2 };
constexpr const char* kSrcNames[3] = {"None", "Keyboard", "Gamepad"};
constexpr float kComboWidth = 200.0f;
constexpr float kDeleteWidth = 130.0f;
constexpr float kDialogButtonWidth = 120.0f;
constexpr float kPsxCellButton = 140.0f;
constexpr float kPairButton = 118.0f;
constexpr float kSingleButton = 160.0f;
constexpr float kSlotGap = 6.0f;
constexpr double kSavedNoteSeconds = 2.5;

// The ImGui time until which the "saved" note is shown; 0 hides it, since the clock is never below
// 0.
double s_profile_saved_until;

// Both pointers are tested before strcmp, which must not be given null. A model without a profile
// therefore counts as neither console and gets the general binding table.
bool is_psx(const LauncherModel* m) { return m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0; }

bool is_n64(const LauncherModel* m) { return m->profile && m->profile->id && std::strcmp(m->profile->id, "n64") == 0; }

// The result indexes the per-player arrays, so a stray config_player is pulled into range: -1
// becomes 0.
int shown_player(const LauncherModel* m) { return std::clamp(m->config_player, 0, kLauncherMaxPlayers - 1); }

bool has_pad_guid(const LauncherModel* m, int p)
{
    // A gamepad source with an empty device name counts as no pad. Rename, delete and the
    // PlayStation binding table all depend on this test.
    return m->settings.input_source[p] == kSourceGamepad && m->settings.device_name[p][0] != '\0';
}

const char* pad_label(const LauncherModel* m, int input)
{
    const LauncherSystemProfile* profile = m->profile;
    // Whatever is missing, be it the profile, the button table, the input or its label, the result
    // is a printable "?", so callers can use it without a null check.
    if (!profile || !profile->pad_buttons || input < 0 || input >= profile->pad_button_count) return "?";
    const char* label = profile->pad_buttons[input].label;
    return label ? label : "?";
}

// The format may hold at most one %d. One without any is fine too, because printf-style functions
// ignore surplus arguments; text beyond 63 characters is cut off.
void heading(const LauncherTheme* t, const char* format, int player)
{
    char text[64];
    std::snprintf(text, sizeof text, format, player);
    ImGui::TextColored(t->heading, "%s", text);
    ImGui::Spacing();
}

void wait_for_release(LauncherModel* m, int p)
{
    // This has an effect only once a capture is running, so it is called after the capture has
    // been started. It sets the flag but does not clear it; controller_config_pad_cell resets it
    // beforehand.
    if (m->cap_active && m->pad_device_id[p] != 0 && !launcher_input_gamepad_at_rest(m->pad_device_id[p]))
        m->cap_wait_release = 1;
}

// ---- "cfg_src" ----

void draw_rename_dialog(LauncherModel* m, int p)
{
    // The title is also the popup's id, so the open check, the sync and the begin call must all be
    // given the same string.
    constexpr const char* kTitle = "Rename Gamepad";
    // The position is forced only while the popup is not open yet, so the dialog starts centred
    // and can be dragged afterwards. The 0.5 pivot puts its middle, not its corner, on the centre
    // of the viewport.
    if (s_rename_open && !ImGui::IsPopupOpen(kTitle)) {
        const ImGuiViewport* viewport = ImGui::GetMainViewport();
        ImGui::SetNextWindowPos(ImVec2(viewport->Pos.x + viewport->Size.x * 0.5f, viewport->Pos.y + viewport->Size.y * 0.5f),
                                ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    }
    ui_sync_modal(kTitle, s_rename_open);
    bool open = true;
    if (!ui_begin_modal(kTitle, &open, ImGuiWindowFlags_AlwaysAutoResize)) {
        // A dialog closed by its own close control clears "open"; the flag has to follow, because
        // it is what ui_sync_modal is given on the next frame.
        if (!open) s_rename_open = false;
        return;
    }
    ImGui::TextUnformatted("Display name for this gamepad:");
    ImGui::SetNextItemWidth(320.0f);
    const bool entered = ImGui::InputText("##rename_pad", s_rename_buf, sizeof s_rename_buf,
                                          ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::Spacing();
    if (ImGui::Button("Cancel", ImVec2(kDialogButtonWidth, 0.0f))) {
        s_rename_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(s_rename_buf[0] == '\0');
    const bool ok = ImGui::Button("OK", ImVec2(kDialogButtonWidth, 0.0f));
    ImGui::EndDisabled();
    // Enter gets past the disabled OK button, so the empty name is refused a second time in
    // controller_config_confirm_rename. Its false return leaves the dialog open.
    if ((ok || entered) && controller_config_confirm_rename(m, p)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    if (!open) s_rename_open = false;
}

void draw_source_section(LauncherModel* m, const LauncherTheme* t, int p)
{
    heading(t, "CONTROLLER - PLAYER %d", p + 1);
    settings_label(t, "Input source");
    ImGui::SetNextItemWidth(kComboWidth);
    if (ImGui::BeginCombo("##csrc", controller_config_source_preview(m, p).c_str())) {
        controller_draw_source_selectables(m, p);
        ImGui::EndCombo();
    }
    if (is_psx(m)) {
        // Taken once before the buttons, so both share one answer even if a click changes the pad.
        // The dialog is drawn after EndDisabled and so stays outside the disabled block.
        const bool usable = has_pad_guid(m, p);
        ImGui::BeginDisabled(!usable);
        ImGui::SameLine();
        if (ImGui::Button("Rename Gamepad")) controller_config_open_rename(m, p);
        // The offset counts from the window's left edge, which puts the button flush right: with
        // the content ending at 700 it starts at 570.
        ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - kDeleteWidth);
        if (ImGui::Button("Delete Gamepad", ImVec2(kDeleteWidth, 0.0f)))
            launcher_binds_delete_psx_gamepad(m, p + 1);
        ImGui::EndDisabled();
        draw_rename_dialog(m, p);
    }
    settings_label(t, "Deadzone");
    int delta = 0;
    stepper("dz", m->settings.deadzone[p], &delta);
    // A step that would overshoot stops at the limit: 98 and a step of +5 give 100. Without a step
    // the stored value is not touched.
    if (delta) m->settings.deadzone[p] = std::clamp(m->settings.deadzone[p] + delta, 0, 100);
}

// ---- "cfg_binds", PlayStation ----

// An input's label; the cell's buttons follow at the label column.
void cell_label(const LauncherModel* m, const LauncherTheme* t, int input, float label_width)
{
    const float cell_x = ImGui::GetCursorPosX();
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(t->text_muted, "%s", pad_label(m, input));
    ImGui::SameLine();
    ImGui::SetCursorPosX(cell_x + label_width); // SameLine's offset would count from the column
}

void draw_psx_cell(LauncherModel* m, const LauncherTheme* t, int p, int b, float label_width)
{
    // Many cells can read "(unbound)" at once, and ImGui derives a button's id from its text, so
    // the input number is pushed to tell them apart.
    ImGui::PushID(b);
    cell_label(m, t, b, label_width);
    const bool capturing = m->cap_active && m->cap_from_pad && m->cap_button == b;
    // Capture text wins over the stored label, and within a capture the request to let go of the
    // button comes before the request to press one.
    const char* label = capturing             ? (m->cap_wait_release ? "[ release button... ]" : "[ press a button... ]")
                        : m->bind_label_pad[p][b][0] ? m->bind_label_pad[p][b]
                                                     : "(unbound)";
    if (controller_capture_button(label, kPsxCellButton, capturing, t)) controller_config_pad_cell(m, p, b);
    ImGui::PopID();
}

void draw_psx_binds(LauncherModel* m, const LauncherTheme* t, int p)
{
    heading(t, "GAMEPAD BINDINGS - PLAYER %d", p + 1);
    if (!has_pad_guid(m, p)) {
        ImGui::TextColored(t->text_muted, "%s", "Select a gamepad as Input source to configure bindings.");
        return;
    }
    const char* labels[kLauncherBindInputs];
    for (int b = 0; b < kLauncherBindInputs; ++b) labels[b] = pad_label(m, b);
    // One width, taken from the widest label, serves every cell, so the buttons line up within
    // each column.
    const float label_width = controller_binds_label_width(labels, kLauncherBindInputs, 90.0f);
    if (ImGui::BeginTable("psx_pad_binds", 3, ImGuiTableFlags_SizingFixedFit)) {
        for (int c = 0; c < 3; ++c)
            ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, label_width + kPsxCellButton);
        for (int r = 0; r < 8; ++r) {
            ImGui::TableNextRow();
            for (int c = 0; c < 3; ++c) {
                ImGui::TableSetColumnIndex(c);
                // The order table is read column by column, eight entries each: row 2 of column 1
                // is entry 1 * 8 + 2 = 10. It needs 24 entries for the 3 by 8 grid.
                draw_psx_cell(m, t, p, kPsxGamepadBindOrder[c * 8 + r], label_width);
            }
        }
        ImGui::EndTable();
    }
    ImGui::Spacing();
    if (ImGui::Button("Map All Bindings")) controller_config_map_all(m, p);
    ImGui::SameLine();
    if (ImGui::Button("Reset to Defaults")) launcher_binds_reset_player(m, p + 1);
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - kDialogButtonWidth);
    if (ImGui::Button("Save Profile", ImVec2(kDialogButtonWidth, 0.0f)))
        s_profile_saved_until = controller_config_save_profile(m, p) ? ImGui::GetTime() + kSavedNoteSeconds : 0.0;
    const std::string prompt = controller_config_pad_prompt(m);
    // The prompt holds an input label, so it is printed through "%s"; a percent sign in it would
    // otherwise be read as a format.
    if (!prompt.empty()) ImGui::TextColored(t->warn, "%s", prompt.c_str());
    if (ImGui::GetTime() < s_profile_saved_until) ImGui::TextColored(t->heading, "%s", "Input Profile Saved!");
}

// ---- "cfg_binds", every other console ----

void draw_console_cell(LauncherModel* m, const LauncherTheme* t, int p, int b, float label_width, int slots,
                       bool key_and_pad, bool shortcuts)
{
    ImGui::PushID(b);
    cell_label(m, t, b, label_width);
    const bool key_capture = m->cap_active && !m->cap_from_pad && m->cap_button == b;
    // Consoles with several keys per input get one button per key slot and no separate pad button.
    // Slot 0 shows the main key and slot 1 the alternate one.
    if (slots >= 2) {
        // Only the N64 with a gamepad source asks for a key or a pad input here; the capture
        // itself is started as a key capture in either case.
        const char* pressing = is_n64(m) && m->settings.input_source[p] == kSourceGamepad ? "[ press a key / pad... ]"
                                                                                          : "[ press a key... ]";
        for (int k = 0; k < slots; ++k) {
            if (k > 0) ImGui::SameLine(0.0f, kSlotGap);
            ImGui::PushID(k);
            const bool capturing = key_capture && m->cap_slot == k;
            const char* text = k == 0 ? m->bind_label_kb[p][b] : k == 1 ? m->bind_label_kb_alt[p][b] : "";
            if (controller_capture_button(capturing ? pressing : text[0] ? text : "(unbound)", kPairButton, capturing, t))
                controller_config_capture(m, b, k == 1 ? 1 : 0, false);
            ImGui::PopID();
        }
        ImGui::PopID();
        return;
    }
    const bool two = key_and_pad || shortcuts;
    // Hosts with shortcuts take the key name straight from the settings, while the others show the
    // label prepared in the model. The string keeps its own copy, so the text outlives the choice
    // made here.
    const std::string key = shortcuts ? controller_key_name(m->settings.binding_key[p][b])
                            : m->bind_label_kb[p][b][0] ? std::string(m->bind_label_kb[p][b])
                                                        : std::string("(unbound)");
    if (controller_capture_button(key_capture ? "[ press a key... ]" : key.c_str(), two ? kPairButton : kSingleButton, key_capture,
                       t))
        controller_config_capture(m, b, 0, false);
    if (two) {
        ImGui::SameLine(0.0f, kSlotGap);
        // The key button and the pad button can both read "(unbound)", so the pad button gets its
        // own id scope.
        ImGui::PushID("pad");
        const bool pad_capture = m->cap_active && m->cap_from_pad && m->cap_button == b;
        char code_text[48];
        const char* pad = shortcuts                   ? settings_pad_label(m->settings.binding_pad[p][b], code_text)
                          : m->bind_label_pad[p][b][0] ? m->bind_label_pad[p][b]
                                                       : "(unbound)";
        if (controller_capture_button(pad_capture ? "[ press a button... ]" : pad, kPairButton, pad_capture, t))
            controller_config_capture(m, b, 0, true);
        ImGui::PopID();
    }
    ImGui::PopID();
}

void draw_console_binds(LauncherModel* m, const LauncherTheme* t, int p)
{
    const int slots = m->profile ? m->profile->kb_slots : 0;
    const bool key_and_pad = m->profile && m->profile->key_pad_cells;
    const bool shortcuts = m->host_shortcuts != 0;
    // Host shortcuts take precedence over key slots: such a host gets the key and pad pair even if
    // its profile has two slots.
    const bool multi_slot = !shortcuts && slots >= 2;
    // The labels are reloaded before the cells read them, on each draw. Players are numbered from
    // 1 in this call.
    if (multi_slot)
        for (int player = 1; player <= kLauncherMaxPlayers; ++player) reload_player_display(m, player);
    if (key_and_pad || shortcuts) heading(t, "INPUT BINDINGS - PLAYER %d", p + 1);
    else if (is_n64(m) && m->settings.input_source[p] == kSourceGamepad) heading(t, "CONTROLLER BINDINGS", p + 1);
    else heading(t, "KEYBOARD BINDINGS - PLAYER %d", p + 1);

    // The count is already limited to kLauncherBindInputs, so it fits the label array below;
    // without a profile it is 0 and no table is drawn.
    const int n = controller_binds_input_count(m, p);
    const char* labels[kLauncherBindInputs];
    for (int b = 0; b < n; ++b) labels[b] = pad_label(m, b);
    const float label_width = controller_binds_label_width(labels, n, 70.0f);
    const float cell = controller_binds_cell_width(label_width, multi_slot || key_and_pad || shortcuts);
    const int columns = controller_binds_columns(ImGui::GetContentRegionAvail().x, cell);
    if (n > 0 && ImGui::BeginTable("binds", columns, ImGuiTableFlags_SizingFixedFit)) {
        for (int c = 0; c < columns; ++c) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, cell);
        for (int b = 0; b < n; ++b) {
            ImGui::TableNextColumn();
            // Anything but the multi-slot layout is passed as one slot, which is what sends
            // draw_console_cell down its key and pad path.
            draw_console_cell(m, t, p, b, label_width, multi_slot ? slots : 1, key_and_pad, shortcuts);
        }
        ImGui::EndTable();
    }
    ImGui::Spacing();
    if (ImGui::Button("Reset to Defaults")) controller_config_reset(m, p);
    if (m->cap_active) ImGui::TextColored(t->warn, "%s", "Listening... (Esc cancels)");
}

} // namespace

// A button shown in the accent colour while its capture runs, also while
// the pointer or the keyboard focus is still on it after the click.
bool controller_capture_button(const char* label, float width, bool capturing, const LauncherTheme* t)
{
    if (capturing)
        for (ImGuiCol c : {ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive})
            ImGui::PushStyleColor(c, t->accent);
    const bool clicked = ImGui::Button(label, ImVec2(width, 0.0f));
    // The count must equal the number of colours pushed above. "capturing" is passed by value, so
    // pushes and pops match even when the click starts a capture.
    if (capturing) ImGui::PopStyleColor(3);
    return clicked;
}

std::string controller_key_name(int32_t code)
{
    // The range is checked before the cast to the SDL enum. Code 0, codes out of range and
    // scancodes that SDL has no name for all end up as "(unbound)".
    const char* name = code >= 1 && code < SDL_NUM_SCANCODES ? SDL_GetScancodeName(static_cast<SDL_Scancode>(code)) : "";
    return name && name[0] ? name : "(unbound)";
}

int controller_config_capturable(const LauncherModel* model)
{
    // Twelve inputs are assumed without a profile. The upper limit keeps a captured input inside
    // the arrays of kLauncherBindInputs labels.
    return std::min(model->profile ? model->profile->pad_button_count : 12, kLauncherBindInputs);
}

bool controller_config_capture(LauncherModel* model, int input, int slot, bool from_pad)
{
    // A refused input leaves a running capture as it was. Past this check the camera, host
    // shortcut and hotkey captures are switched off, so the next key has one taker. The wait for
    // release and "Map All" are not reset here.
    if (input < 0 || input >= controller_config_capturable(model)) return false;
    model->cap_active = 1;
    model->cap_button = input;
    model->cap_slot = slot;
    model->cap_allow_mouse = 1;
    model->camera_capture = 0;
    model->cap_host_shortcut = 0;
    model->hotkey_capture = 0;
    model->cap_from_pad = from_pad ? 1 : 0;
    return true;
}

void controller_config_pad_cell(LauncherModel* model, int player, int input)
{
    // A single cell ends a running "Map All" and drops an old wait before it starts its capture.
    // The pad is looked at last, because wait_for_release does nothing until cap_active is set.
    model->map_all_active = 0;
    model->cap_wait_release = 0;
    if (controller_config_capture(model, input, 0, true)) wait_for_release(model, player);
}

void controller_config_map_all(LauncherModel* model, int player)
{
    // The mapping run has to begin first: wait_for_release looks at cap_active and would otherwise
    // do nothing.
    launcher_model_begin_map_all(model);
    wait_for_release(model, player);
}

std::string controller_config_pad_prompt(const LauncherModel* model)
{
    // Key captures have no prompt here. In a pad capture the wait for release is reported first,
    // then the input by its label, such as "Map an input to Start (Esc cancels)".
    if (!model->cap_active || !model->cap_from_pad) return "";
    const char* tail = model->map_all_active ? " \xE2\x80\x94 Map All" : "";
    char text[160];
    if (model->cap_wait_release)
        std::snprintf(text, sizeof text, "Release Button (Esc cancels)%s", tail);
    else
        std::snprintf(text, sizeof text, "Map an input to %s (Esc cancels)%s",
                      model->cap_button < kLauncherBindInputs ? pad_label(model, model->cap_button) : "?", tail);
    return text;
}

std::string controller_config_source_preview(const LauncherModel* model, int player)
{
    const int p = std::clamp(player, 0, kLauncherMaxPlayers - 1);
    const int s = std::clamp(model->settings.input_source[p], 0, 2);
    // Only the first player's keyboard can carry the mouse, so the others fall through to plain
    // "Keyboard".
    if (s == kSourceKeyboard && p == 0 && model->offer_mouse)
        return model->settings.keyboard_mouse ? "Keyboard + Mouse" : "Keyboard";
    if (s == kSourceGamepad) {
        // The display name comes first, unless it is empty or just the generic "Gamepad". Then the
        // device name is used, cut to 40 bytes, and failing that the source name.
        const char* name = model->pad_display_name[p];
        if (name[0] && std::strcmp(name, "Gamepad") != 0) return name;
        if (model->settings.device_name[p][0])
            return std::string(model->settings.device_name[p], strnlen(model->settings.device_name[p], 40));
    }
    return kSrcNames[s];
}

std::string controller_config_save_note(const LauncherModel* model)
{
    if (!model->bind_file_not_saved[0]) return "";
    // Sized from the format and the file name field together, so a long name has room beside the
    // fixed text.
    char text[sizeof kBindingsNotSavedFormat + sizeof model->bind_file_not_saved];
    std::snprintf(text, sizeof text, kBindingsNotSavedFormat, model->bind_file_not_saved);
    return text;
}

void controller_draw_save_note(const LauncherModel* model, const LauncherTheme* theme)
{
    const std::string note = controller_config_save_note(model);
    if (!note.empty()) ImGui::TextColored(theme->warn, "%s", note.c_str());
}

bool controller_config_save_profile(LauncherModel* model, int player)
{
    // Success is read back from the model: an empty bind_file_not_saved after the call counts as
    // written, the same field the save note is built from.
    launcher_binds_save_psx_gamepad(model, std::clamp(player, 0, kLauncherMaxPlayers - 1) + 1);
    return model->bind_file_not_saved[0] == '\0';
}

int controller_binds_input_count(const LauncherModel* model, int player)
{
    const LauncherSystemProfile* profile = model->profile;
    if (!profile) return 0;
    int n = profile->pad_button_count;
    if (profile->pad_modes && profile->pad_mode_count > 0) {
        // The first player has a pad mode of their own and all others share the second entry. A
        // mode id that is not in the profile's list keeps the profile's plain button count.
        const int32_t mode = model->settings.pad_mode[player == 0 ? 0 : 1];
        for (int i = 0; i < profile->pad_mode_count; ++i)
            if (profile->pad_modes[i].id == mode) n = profile->pad_modes[i].button_count;
    }
    return std::clamp(n, 0, kLauncherBindInputs);
}

float controller_binds_label_width(const char* const* labels, int count, float minimum)
{
    float width = minimum;
    // Null labels are skipped. With a minimum of 90, a text 83.4 wide gives 84 + 20 = 104, while
    // one 60 wide stays at 90.
    for (int i = 0; i < count; ++i)
        if (labels[i]) width = std::max(width, std::ceil(ui_text_width(labels[i])) + 20.0f);
    return width;
}

float controller_binds_cell_width(float label_width, bool two_buttons)
{
    // With a label width of 70, two buttons need 70 + 118 + 6 + 118 + 16 = 328, and one button 70
    // + 170 = 240.
    return two_buttons ? label_width + kPairButton + kSlotGap + kPairButton + 16.0f : label_width + 170.0f;
}

int controller_binds_columns(float available, float cell_width)
{
    // The division is cut to whole columns: 1000 over 328 gives 3. A narrow window would give 0,
    // which the clamp lifts to 1, because a table needs at least one column.
    const int columns = cell_width > 0.0f ? static_cast<int>(available / cell_width) : 1;
    return std::clamp(columns, 1, 4);
}

void controller_config_reset(LauncherModel* model, int player)
{
    const int p = std::clamp(player, 0, kLauncherMaxPlayers - 1);
    // Hosts without shortcuts leave the reset to the facade. With shortcuts the bindings sit in
    // the settings, so this player's key and pad rows are copied from the defaults; if there are
    // none, nothing changes.
    if (!model->host_shortcuts) {
        launcher_binds_reset_player(model, p + 1);
        return;
    }
    if (!model->has_default_settings) return;
    std::memcpy(model->settings.binding_key[p], model->default_settings.binding_key[p],
                sizeof model->settings.binding_key[p]);
    std::memcpy(model->settings.binding_pad[p], model->default_settings.binding_pad[p],
                sizeof model->settings.binding_pad[p]);
}

void controller_config_open_rename(LauncherModel* model, int player)
{
    const int p = std::clamp(player, 0, kLauncherMaxPlayers - 1);
    // Opening only fills the buffer and raises the flag; the popup appears when draw_rename_dialog
    // next runs. The edit works on a copy, so Cancel has nothing to undo.
    safe_copy(s_rename_buf, sizeof s_rename_buf, model->pad_display_name[p]);
    s_rename_open = true;
}

bool controller_config_confirm_rename(LauncherModel* model, int player)
{
    // False means that nothing was renamed and the dialog should stay. On success the flag is
    // dropped here, but closing the popup is left to the caller, which is inside it.
    if (!s_rename_buf[0]) return false;
    launcher_binds_rename_psx_gamepad(model, std::clamp(player, 0, kLauncherMaxPlayers - 1) + 1, s_rename_buf);
    s_rename_open = false;
    return true;
}

void draw_controller_config_view(LauncherModel* model, const LauncherTheme* theme)
{
    const int p = shown_player(model);
    // The names are fetched while the shown pad has none, and before the source section, whose
    // combo text and rename buffer both read pad_display_name.
    if (is_psx(model) && model->settings.input_source[p] == kSourceGamepad && model->settings.device_name[p][0] &&
        !model->pad_display_name[p][0])
        launcher_binds_hydrate_psx_pad_names(model);

    // The note of a binding change that was not written goes under the
    // binding table, or under the source where the table is hidden.
    controller_section("cfg_src", [&] {
        draw_source_section(model, theme, p);
        if (model->hide_bindings) controller_draw_save_note(model, theme);
    });
    // tpak_slots counts players from the first: with 2 slots, players 0 and 1 get the tile.
    if (p < model->tpak_slots) controller_section("cfg_tpak", [&] { draw_tpak_tile(model, theme, p); });
    draw_controller_mouse(model, theme, p);
    draw_controller_motion(model, theme, p);
    draw_controller_camera(model, theme, p);
    // Hidden bindings end the view here, so the Zapper and shortcut sections are left out along
    // with the table.
    if (model->hide_bindings) return;
    controller_section("cfg_binds", [&] {
        if (is_psx(model)) draw_psx_binds(model, theme, p);
        else draw_console_binds(model, theme, p);
        controller_draw_save_note(model, theme);
    });
    draw_controller_zapper(model, theme);
    draw_controller_shortcuts(model, theme);
}

void panel_controller_config_draw(LauncherModel* model, const LauncherTheme* theme)
{
    if (model) draw_controller_config_view(model, theme);
}
