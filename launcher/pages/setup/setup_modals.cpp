// The windows around the long jobs: "Setup progress", which shows a running
// job and cannot be dismissed, the BIOS switch windows ("Switch BIOS?" when a
// retail BIOS the build lacks is picked, "BIOS not ready to Play" when Play
// meets one) and the two FMV optimisation confirmations. The jobs themselves
// and the chain from generation through the rebuild to the relaunch belong
// to the model; these windows start them and show them.
#include <cstdio>
#include <cstring>

#include "launcher/model/launcher_texts.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/setup/setup_texts.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// These windows take their size from their contents, so their long texts need a wrap width of
// their own; the window's edge cannot supply one.
constexpr ImGuiWindowFlags kPromptFlags = ImGuiWindowFlags_AlwaysAutoResize;

// Both are required: a path may be present without the game being marked as selected.
bool game_chosen(const LauncherModel* m) { return m->game_selected && m->game_path[0]; }

// Text wrapped at a fixed width from the content's left edge, in a colour.
void text_at_width(const ImVec4& colour, const char* text, float wrap)
{
    // ImGui takes the wrap position as a window coordinate, not as a width, so the cursor's x is
    // added. With the cursor at 8 and a wrap of 420, lines break at 428.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
}

// Opens the prompt while its flag is set; true while its contents are to be drawn.
bool begin_prompt(const char* name, bool wanted)
{
    ui_sync_modal(name, wanted);
    // Centred only when it appears, so the user can move the prompt afterwards. The progress
    // window is centred on every frame instead.
    ui_centre_next_window(ImGuiCond_Appearing);
    return ui_begin_modal(name, nullptr, kPromptFlags);
}

// The "Generate & rebuild…" button of both BIOS windows; true when pressed.
bool generate_button(const LauncherModel* m)
{
    // Asked again on each frame, so the button follows the model while the window is open. While
    // disabled it cannot be pressed, and the tooltip gives the reason.
    const bool enabled = bios_generate_enabled(m);
    ImGui::BeginDisabled(!enabled);
    const bool pressed = ImGui::Button(kSetupRebuildButton, ImVec2(200.0f, 32.0f));
    ImGui::EndDisabled();
    if (!enabled) ui_item_tooltip(bios_generate_disabled_tooltip(m));
    return pressed;
}

// Call this only after begin_prompt returned true, and with the flag as it is after the buttons
// ran. A press that cleared the flag then closes the popup in the same frame.
void end_prompt(bool still_wanted)
{
    if (!still_wanted) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

} // namespace

// ---- setup progress ----

std::string setup_progress_title(const LauncherModel* m)
{
    // The running job's own title comes first, then the label for preparing, which may be null as
    // well as empty, then a fixed text, so the heading is not blank for want of a title.
    if (m->job_title[0]) return m->job_title;
    if (m->prepare_label && m->prepare_label[0]) return m->prepare_label;
    return kProgressFallbackTitle;
}

std::string setup_progress_status(const LauncherModel* m)
{
    return m->job_status[0] ? m->job_status : kProgressWorkingText;
}

// WARNING counts only at the start of the text, the other two phrases anywhere in it. Case
// matters: "Please, Do not close" is a warning, "do not close" is not. A null status is none.
bool setup_status_is_warning(const char* status)
{
    if (!status) return false;
    return std::strncmp(status, "WARNING", 7) == 0 || std::strstr(status, "Do not close") || std::strstr(status, "DO NOT");
}

// A negative job_progress means there is no measured value, and the bar then shows job_spinner.
// Progress 0.4 fills 0.4, -1 shows the spinner, and 0 still counts as measured, giving an empty
// bar.
float setup_progress_fill(const LauncherModel* m) { return m->job_progress >= 0.0f ? m->job_progress : m->job_spinner; }

// Does not decide whether it should be shown: each call asks for the window to be open, so the
// caller must stop calling it when there is nothing to show. While a job runs there is no button
// at all; the only one belongs to the failure view.
void draw_setup_progress_modal(LauncherModel* model, const LauncherTheme* theme)
{
    const LauncherTheme& t = *theme;
    ui_sync_modal(kProgressWindowName, true);
    ui_centre_next_window(ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(480.0f, 0.0f), ImGuiCond_Always);
    if (ui_begin_modal(kProgressWindowName, nullptr,
                               ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                   ImGuiWindowFlags_AlwaysAutoResize)) {
        ui_text_aligned(t.accent, setup_progress_title(model).c_str());
        // Both conditions are needed: a notice left standing while a job runs must not hide that
        // job's progress.
        if (!model->job_running && model->job_failed_notice) {
            // The job ended in failure: its reason, and nothing more to wait for.
            ui_gap(14.0f);
            ui_text_wrapped(t.warn, model->job_error);
            ui_gap(12.0f);
            if (ImGui::Button(kProgressDismissLabel, ImVec2(120.0f, 32.0f))) {
                // The notice is what selects this view, so it is cleared together with closing the
                // popup.
                model->job_failed_notice = 0;
                ImGui::CloseCurrentPopup();
            }
            ImGui::EndPopup();
            return;
        }
        char wait[256];
        // kProgressPleaseWait serves as the format and must take exactly one string, the game's
        // title. An overlong title is cut to fit the buffer.
        std::snprintf(wait, sizeof wait, kProgressPleaseWait, setup_game_title(model));
        ui_text_wrapped(t.text_muted, wait);
        ui_gap(14.0f);
        const std::string status = setup_progress_status(model);
        ui_text_wrapped(setup_status_is_warning(status.c_str()) ? t.warn : t.accent, status.c_str());
        ui_gap(8.0f);
        // The empty overlay text suppresses the percentage ImGui would print, which would mean
        // nothing while the spinner drives the bar.
        ImGui::ProgressBar(setup_progress_fill(model), ImVec2(-1.0f, 14.0f), "");
        // An error text can be present while the job goes on. It is then added below the bar
        // instead of replacing the view.
        if (model->job_error[0]) {
            ui_gap(8.0f);
            ui_text_wrapped(t.warn, model->job_error);
        }
        ImGui::EndPopup();
    }
}

// ---- BIOS switch ----

bool bios_generate_enabled(const LauncherModel* m) { return game_chosen(m) && setup_host_generates(m); }

const char* bios_generate_disabled_tooltip(const LauncherModel* m)
{
    // The host is asked first: if it cannot generate at all, choosing a disc would not help, so
    // that reason wins. The text only makes sense while bios_generate_enabled is false.
    return setup_host_generates(m) ? kBiosNeedsDiscTip : kBiosGenerateUnavailableTip;
}

// Makes the pending BIOS the current one and starts generation with it. With a.bin in the settings
// and b.bin pending, bios_previous_path becomes a.bin, the setting b.bin, and bios_uncommitted
// marks the change as provisional.
void bios_switch_generate(LauncherModel* m)
{
    // Leaves before anything is touched, so during a running job the prompt stays open and the
    // pending pick is kept.
    if (m->job_running) return;
    m->bios_switch_prompt = 0;
    // Must come before the next copy, which overwrites the only other record of the old path.
    safe_copy(m->bios_previous_path, sizeof m->bios_previous_path, m->settings.bios_path);
    safe_copy(m->settings.bios_path, sizeof m->settings.bios_path, m->bios_pending_path);
    m->bios_uncommitted = 1;
    // Needs the new path in the settings, so it follows the copies and precedes the job.
    launcher_model_refresh_bios_status(m);
    lm_bios_kick_generate(m);
}

namespace {

// "Use OpenBIOS" and "Cancel" of "Switch BIOS?": the pick is dropped, and a
// wizard that made way for this window comes back.
void end_switch(LauncherModel* m)
{
    m->bios_switch_prompt = 0;
    m->bios_pending_path[0] = '\0';
    if (m->setup_reopen) {
        // Used up here, so the wizard is brought back once and not again by a later prompt.
        m->setup_reopen = 0;
        m->setup_open = 1;
    }
    launcher_model_refresh_bios_status(m);
}

} // namespace

void bios_switch_use_openbios(LauncherModel* m)
{
    // The old pick is cleared before the new request. The other way round, end_switch would wipe
    // any prompt or pending path the request had set.
    end_switch(m);
    launcher_model_request_bios_path(m, "");
}

void bios_switch_cancel(LauncherModel* m) { end_switch(m); }

// No paths are moved here, unlike in bios_switch_generate: the BIOS in question is already the one
// in the settings. A running job again leaves the prompt as it is.
void bios_not_ready_generate(LauncherModel* m)
{
    if (m->job_running) return;
    m->bios_not_ready_prompt = 0;
    lm_bios_kick_generate(m);
}

void bios_not_ready_use_openbios(LauncherModel* m)
{
    m->bios_not_ready_prompt = 0;
    launcher_model_request_bios_path(m, "");
}

// Only the window goes away; the selected BIOS stays in the settings.
void bios_not_ready_cancel(LauncherModel* m) { m->bios_not_ready_prompt = 0; }

namespace {

// The two BIOS windows differ in their texts, the path they show and what
// their buttons do.
struct BiosPrompt {
    const char* name;
    // A pointer to member, so that the constant tables can name a flag without having a model. The
    // drawing code applies it to the model it is given.
    uint8_t LauncherModel::*flag;
    const char* explanation;
    float wrap;
    const char* path_label;
    const char* openbios_label;
    // Must not return null, since the drawing code looks at the first character straight away.
    const char* (*path)(const LauncherModel* model);
    // The three actions have to clear the flag themselves if the window is to close; the drawing
    // code only reads it afterwards.
    void (*generate)(LauncherModel* model);
    void (*use_openbios)(LauncherModel* model);
    void (*cancel)(LauncherModel* model);
};

// Shows bios_pending_path, because the settings keep the old BIOS until Generate is pressed.
const BiosPrompt kBiosSwitch = {
    kBiosSwitchWindowName,
    &LauncherModel::bios_switch_prompt,
    "This retail BIOS is not compiled into the current build yet. Generate & rebuild will emit its BIOS C and "
    "rebuild the game binary with your current disc and toolchain. OpenBIOS switches never need this — use Use "
    "OpenBIOS instead.",
    420.0f,
    "Selected:",
    "Selected: OpenBIOS",
    [](const LauncherModel* m) -> const char* { return m->bios_pending_path; },
    bios_switch_generate,
    bios_switch_use_openbios,
    bios_switch_cancel,
};

// Shows settings.bios_path: here the BIOS was already selected, and no pending pick is involved.
const BiosPrompt kBiosNotReady = {
    kBiosNotReadyWindowName,
    &LauncherModel::bios_not_ready_prompt,
    "The selected retail BIOS is not compiled into this build. Generate & rebuild with it (same disc and toolchain), "
    "switch to OpenBIOS to Play without rebuilding, or cancel and keep the current selection.",
    440.0f,
    "Current selection:",
    "Current selection: OpenBIOS",
    [](const LauncherModel* m) -> const char* { return m->settings.bios_path; },
    bios_not_ready_generate,
    bios_not_ready_use_openbios,
    bios_not_ready_cancel,
};

void draw_bios_prompt(LauncherModel* model, const LauncherTheme* theme, const BiosPrompt& prompt)
{
    const LauncherTheme& t = *theme;
    // Has to run even while the flag is clear, because it is also what passes the cleared flag on
    // to the popup.
    if (!begin_prompt(prompt.name, model->*prompt.flag)) return;
    text_at_width(t.text, prompt.explanation, prompt.wrap);
    ui_gap(8.0f);
    const char* path = prompt.path(model);
    // An empty path has nothing to print below the label, so a single line with the other label
    // takes its place.
    if (path[0]) {
        ImGui::TextColored(t.text_muted, "%s", prompt.path_label);
        text_at_width(t.text, path, prompt.wrap);
    } else {
        ImGui::TextColored(t.text_muted, "%s", prompt.openbios_label);
    }
    if (model->bios_status_text[0]) {
        ui_gap(6.0f);
        text_at_width(t.warn, model->bios_status_text, prompt.wrap);
    }
    ui_gap(12.0f);
    if (generate_button(model)) prompt.generate(model);
    ImGui::SameLine();
    if (ImGui::Button("Use OpenBIOS", ImVec2(130.0f, 32.0f))) prompt.use_openbios(model);
    ImGui::SameLine();
    if (ImGui::Button("Cancel", ImVec2(100.0f, 32.0f))) prompt.cancel(model);
    // Reads the flag again instead of reusing the value from the start, since one of the buttons
    // may just have cleared it.
    end_prompt(model->*prompt.flag);
}

} // namespace

void draw_bios_switch_modal(LauncherModel* model, const LauncherTheme* theme) { draw_bios_prompt(model, theme, kBiosSwitch); }

void draw_bios_not_ready_modal(LauncherModel* model, const LauncherTheme* theme)
{
    draw_bios_prompt(model, theme, kBiosNotReady);
}

// ---- FMV optimisation ----

namespace {

// Has no cancel action, unlike BiosPrompt: cancelling only clears the flag, which the drawing code
// does itself.
struct FmvPrompt {
    const char* name;
    uint8_t LauncherModel::*flag;
    const char* explanation;
    const char* duration;
    const char* netplay_note;
    const char* accept_label;
    float accept_width;
    // Expected to clear the flag when it takes the job on; while the flag stays set, the window
    // stays open.
    void (*accept)(LauncherModel* model);
};

constexpr FmvPrompt kFmvOptimize = {
    kFmvOptimizeWindowName,
    &LauncherModel::fmv_optimize_prompt,
    "This will rebuild an instrumented binary, run the intro FMV in PGO training mode (video window open — do not "
    "close or interact with it), then rebuild the game with those profiles. Existing generated C is reused; the "
    "setup wizard is not run.",
    "Expect several minutes. Keep this launcher open until training finishes, then the optimized binary relaunches.",
    "Each peer may run this independently for rollback netplay. Digests must still match.",
    "Start training",
    160.0f,
    launcher_model_pgo_confirm_accept,
};

constexpr FmvPrompt kFmvTiming = {
    kFmvTimingWindowName,
    &LauncherModel::fmv_timing_prompt,
    "This regenerates game C from game.toml (including load_charge_batch for VLC leaves), then rebuilds. It does not "
    "disable load-delay and does not run PGO training.",
    "Expect a few minutes for generate + rebuild. The launcher will relaunch the new binary when done.",
    "Both peers need the same load_charge_batch setting for matching rollback digests.",
    "Generate & rebuild",
    180.0f,
    launcher_model_fmv_timing_confirm_accept,
};

void draw_fmv_prompt(LauncherModel* model, const LauncherTheme* theme, const FmvPrompt& prompt)
{
    const LauncherTheme& t = *theme;
    // A reference, not a copy: a change that accept makes through the model is seen by end_prompt
    // below.
    uint8_t& flag = model->*prompt.flag;
    if (!begin_prompt(prompt.name, flag)) return;
    text_at_width(t.text, prompt.explanation, 460.0f);
    ui_gap(8.0f);
    text_at_width(t.warn, prompt.duration, 460.0f);
    ui_gap(6.0f);
    text_at_width(t.text_muted, prompt.netplay_note, 460.0f);
    ui_gap(12.0f);
    if (ImGui::Button(prompt.accept_label, ImVec2(prompt.accept_width, 32.0f))) prompt.accept(model);
    ImGui::SameLine();
    // Clearing the flag is enough, because end_prompt closes the popup right after.
    if (ImGui::Button("Cancel", ImVec2(100.0f, 32.0f))) flag = 0;
    end_prompt(flag);
}

} // namespace

void draw_fmv_optimize_modal(LauncherModel* model, const LauncherTheme* theme) { draw_fmv_prompt(model, theme, kFmvOptimize); }

void draw_fmv_timing_modal(LauncherModel* model, const LauncherTheme* theme) { draw_fmv_prompt(model, theme, kFmvTiming); }
