// The assist tools page: the game's optional assist mode on or off, the
// fast-forward speed, and the host shortcuts bound to keys and pad buttons.
// A click on a binding only starts the capture; which key or button ends it
// is the frame loop's event routing, on the capture state set here.
#include <SDL.h>

#include <algorithm>
#include <string>

#include "launcher/pages/consoles/consoles_ui.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

constexpr char kDefaultDescription[] =
    "This optional host mode enables game-specific convenience features. The game window should disclose when it "
    "is active.";
constexpr float kBindButtonWidth = 170.0f;

// One binding cell: the captured prompt or the binding's text; a click
// starts the capture of that cell.
void bind_cell(LauncherModel* m, int row, bool from_pad)
{
    char pad[48];
    std::string text;
    // The capture state is asked before the stored binding, so the prompt stands in for the old
    // text until the capture ends. The binding itself is untouched by this switch.
    if (assist_row_capturing(m, row, from_pad))
        text = from_pad ? "[ press a button... ]" : "[ press a key... ]";
    else if (from_pad)
        text = settings_pad_label(m->settings.host_shortcut_pad[row], pad);
    else
        text = assist_key_name(m->settings.host_shortcut_key[row]);
    // ImGui derives a button's ID from its text, and two cells may read the same. Pushing "pad" or
    // "key" separates the cells of one row; the row index pushed by shortcut_table separates the
    // rows, where several keys can read "(unbound)".
    ImGui::PushID(from_pad ? "pad" : "key");
    if (ImGui::Button(text.c_str(), ImVec2(kBindButtonWidth, 0.0f))) assist_begin_capture(m, row, from_pad);
    ImGui::PopID();
}

void shortcut_table(LauncherModel* m, const LauncherTheme* t, const AssistPagePlan& plan)
{
    ImGui::TextColored(t->heading, "%s", plan.caption);
    ImGui::TextColored(t->text_muted, "%s", plan.note);
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit;
    if (ImGui::BeginTable("assist_binds", 3, flags)) {
        ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthFixed, 150.0f);
        ImGui::TableSetupColumn("Keyboard", ImGuiTableColumnFlags_WidthFixed, 180.0f);
        ImGui::TableSetupColumn("Controller", ImGuiTableColumnFlags_WidthFixed, 180.0f);
        ImGui::TableHeadersRow();
        // The limit of 8 matches the check in assist_begin_capture, so each row drawn here can
        // also start a capture. A host count of 12 draws rows 0 to 7.
        for (int i = 0; i < m->host_shortcut_count && i < 8; ++i) {
            ImGui::PushID(i);
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::AlignTextToFramePadding();
            // A null label leaves the name blank, but the row keeps its place and its two binding
            // cells.
            const char* label = m->host_shortcut_labels[i];
            ImGui::TextUnformatted(label ? label : "");
            ImGui::TableSetColumnIndex(1);
            bind_cell(m, i, false);
            ImGui::TableSetColumnIndex(2);
            bind_cell(m, i, true);
            ImGui::PopID();
        }
        // ImGui wants EndTable only after a BeginTable that returned true, hence its place inside
        // the branch.
        ImGui::EndTable();
    }
    if (ImGui::Button(plan.reset_label)) launcher_model_reset_assist_bindings(m);
    if (m->cap_active == 1 && m->cap_host_shortcut == 1)
        ImGui::TextColored(t->warn, "Listening... (Esc cancels)");
}

} // namespace

AssistPagePlan assist_page_plan(const LauncherModel* m)
{
    AssistPagePlan plan{};
    const bool assist = m->assist_available != 0;
    // Equal limits leave nothing to choose, so a range such as 1 to 1 hides the slider. The strict
    // comparison also guarantees ordered limits to the std::clamp in draw_assist_page.
    plan.fast_forward = m->fast_forward_min < m->fast_forward_max;
    plan.shortcuts_gap = m->host_shortcuts == 1;
    // The label array must exist because shortcut_table indexes it without a check of its own;
    // single null entries are handled there.
    plan.shortcuts_table = plan.shortcuts_gap && m->host_shortcut_count > 0 && m->host_shortcut_labels;
    // This borrows the host's text instead of copying it, so a plan must not outlive that text.
    // draw_assist_page builds a new plan on each call.
    plan.description = m->assist_description && m->assist_description[0] ? m->assist_description : kDefaultDescription;
    plan.caption = assist ? "ASSIST CONTROLS" : "HOST SHORTCUTS";
    plan.note = assist ? "Global controls; they only operate while Assist Tools is enabled."
                       : "Press a controller button or chord.";
    plan.reset_label = assist ? "Reset Assist Controls" : "Reset Host Shortcuts";
    return plan;
}

std::string assist_key_name(int32_t scancode)
{
    // The range check comes first because the number is cast to SDL's enum. A valid scancode
    // without a name gives an empty string from SDL, which the last line turns into "(unbound)"
    // too.
    if (scancode < 1 || scancode >= SDL_NUM_SCANCODES) return "(unbound)";
    const char* name = SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
    return name && name[0] ? name : "(unbound)";
}

void assist_begin_capture(LauncherModel* m, int row, bool from_pad)
{
    if (!m || m->host_shortcuts != 1 || row < 0 || row >= m->host_shortcut_count || row >= 8) return;
    // The whole capture state is overwritten, so clicking a second cell moves the capture there.
    // cap_host_shortcut marks cap_button as a shortcut row, and assist_row_capturing relies on
    // that pair.
    m->cap_active = 1;
    m->cap_host_shortcut = 1;
    m->hotkey_capture = 0;
    m->cap_from_pad = from_pad ? 1 : 0;
    m->cap_button = row;
    m->cap_slot = 0;
}

bool assist_row_capturing(const LauncherModel* m, int row, bool from_pad)
{
    return m->cap_active == 1 && m->cap_host_shortcut == 1 && m->cap_button == row &&
           (m->cap_from_pad != 0) == from_pad;
}

void draw_assist_page(LauncherModel* m, const LauncherTheme* t, float)
{
    const AssistPagePlan plan = assist_page_plan(m);
    if (ui_begin_fitted_child("assist_tools_page", 0.0f, true)) {
        eyebrow("ASSIST TOOLS / CHEATS");
        settings_checkbox("Enable Assist Tools / Cheats", &m->settings.assist_enabled);
        ui_gap(6.0f);
        ui_text_wrapped(t->text_muted, plan.description);
        if (plan.fast_forward) {
            ui_gap(8.0f);
            ImGui::TextColored(t->heading, "FAST-FORWARD SPEED");
            ImGui::TextColored(t->text_muted, "Target emulation speed while Fast-forward is held or latched.");
            ImGui::SetNextItemWidth(360.0f);
            // The slider works on a copy, and the setting is written only when the slider reports
            // a change. With a range of 2 to 8, a typed 20 is stored as 8.
            int speed = m->settings.fast_forward_speed;
            // Ctrl+click lets a number be typed past the slider's ends.
            if (ImGui::SliderInt("##assist_fast_forward_speed", &speed, m->fast_forward_min, m->fast_forward_max, "%dx"))
                m->settings.fast_forward_speed = std::clamp(speed, m->fast_forward_min, m->fast_forward_max);
        }
        if (plan.shortcuts_gap) ui_gap(8.0f);
        if (plan.shortcuts_table) shortcut_table(m, t, plan);
    }
    ui_end_fitted_child();
}
