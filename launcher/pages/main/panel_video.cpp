// The settings page's video panel: one row per display setting the host
// offers, each a button whose text and click come from the display rules,
// or a check box. The full layout (plain label rows) serves hosts with any
// advanced display setting; the compact one lines its controls up in a label
// column for a console that offers only the basic rows. Nothing is saved
// here: every click edits the model's copy of the settings record.
#include <algorithm>
#include <cfloat>
#include <iterator>
#include <string>

#include "launcher/pages/consoles/consoles_ui.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/main/pages_texts.h"
#include "launcher/pages/main/pages_ui.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/model/settings_rows.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// Draws the rows named by video_panel_plan, in the plan's order. draw_row finds a row's control in
// the two tables below, or in a function of its own when one button or check box is not enough.
// Labels are read from the model and clicks go straight back to it, so no state is held here
// between frames. A new plain row needs only a table entry, while the plan decides whether and
// where it appears.
constexpr float kRowHeight = 30.0f;
constexpr float kSameLineGap = 14.0f;
// For the panel that fills the remaining space: it neither shows a scroll bar nor reacts to the
// mouse wheel.
constexpr ImGuiWindowFlags kNoScroll = ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;

typedef const char* (*RowLabelFn)(const LauncherModel*);
typedef void (*RowClickFn)(LauncherModel*);

// A row whose control is a button that reads a value and cycles it.
struct CycleRow {
    VideoRow row;
    // ImGui derives a button's id from its text, so two rows showing the same value would share
    // one id. The scope keeps such a row's id apart.
    const char* scope; // id scope around the button, or null
    // Fixed per row, so the button keeps its size while its text changes from value to value.
    float width;
    RowLabelFn label;
    RowClickFn click;
    const char* delayed_tip;
};
// The order here has no effect on the screen. draw_row takes the first entry whose row matches, so
// a second entry for the same row would not be reached.
constexpr CycleRow kCycleRows[] = {
    {kVideoWindowSize, nullptr, 150.0f, launcher_model_window_size_label, launcher_model_cycle_window_width, nullptr},
    {kVideoWindowScale, "window_scale", 120.0f, launcher_model_scale_label, launcher_model_cycle_window_scale, nullptr},
    {kVideoRenderer, nullptr, 220.0f, launcher_model_renderer_label, launcher_model_cycle_renderer, nullptr},
    {kVideoSupersampling, "supersampling", 120.0f, launcher_model_supersampling_label,
     launcher_model_cycle_supersampling, kSupersamplingTip},
    {kVideoFullscreen, "fullscreen", 120.0f, launcher_model_fullscreen_label, launcher_model_cycle_fullscreen, nullptr},
    {kVideoScreenLayout, "screen_layout", 180.0f, launcher_model_screen_layout_label,
     launcher_model_cycle_screen_layout, nullptr},
    {kVideoScalingFilter, nullptr, 180.0f, launcher_model_scaling_filter_label, launcher_model_cycle_scaling_filter,
     nullptr},
    {kVideoTextureFiltering, nullptr, 120.0f, launcher_model_texture_filtering_label,
     launcher_model_cycle_texture_filtering, nullptr},
    {kVideoAntialiasing, "antialiasing", 90.0f, launcher_model_antialiasing_label, launcher_model_cycle_antialiasing,
     nullptr},
    {kVideoScreenModel, nullptr, 220.0f, launcher_model_screen_model_label, launcher_model_cycle_screen_model, nullptr},
    {kVideoVsync, nullptr, 120.0f, launcher_model_vsync_label, launcher_model_cycle_vsync, kVsyncTip},
    {kVideoRewindDepth, nullptr, 100.0f, launcher_model_rewind_depth_label, launcher_model_cycle_rewind_depth,
     kRewindDepthTip},
    {kVideoRewindInterval, nullptr, 100.0f, launcher_model_rewind_interval_label,
     launcher_model_cycle_rewind_interval, kRewindIntervalTip},
};

// A row whose control is a check box on one settings field.
struct CheckRow {
    VideoRow row;
    const char* id;
    // A pointer to member, so the table can be constant and name a field without a model; draw_row
    // applies it to the model's settings. The field has to be an int32_t.
    int32_t OrbelLauncherCSettings::*field;
    const char* tip; // shown at once while hovered
};
// ImGui hides the text from "##" on and uses it only as the id, because draw_row has already drawn
// the visible label.
constexpr CheckRow kCheckRows[] = {
    {kVideoIntegerScaling, "##intscale", &OrbelLauncherCSettings::integer_scaling, nullptr},
    {kVideoLinearFiltering, "##filter", &OrbelLauncherCSettings::linear_filter, nullptr},
    {kVideoAffineSmoothing, "##affine_filter", &OrbelLauncherCSettings::affine_smoothing, nullptr},
    {kVideoPerspectiveTextures, "##persptex", &OrbelLauncherCSettings::perspective_texturing, kPerspectiveTip},
    {kVideoSkipFmvs, "##skipfmv", &OrbelLauncherCSettings::skip_fmvs, nullptr},
};

void cycle_button(LauncherModel* m, const CycleRow& row)
{
    if (row.scope) ImGui::PushID(row.scope);
    // The text is read before the click is handled, so a new value shows from the next frame on.
    if (ImGui::Button(row.label(m), ImVec2(row.width, kRowHeight))) row.click(m);
    if (row.delayed_tip) ui_item_tooltip_delayed(row.delayed_tip);
    if (row.scope) ImGui::PopID();
}

void fmv_filter_button(LauncherModel* m)
{
    ImGui::PushID("fmv_filter");
    // While locked, the button still shows the current value but cannot be pressed, and its
    // tooltip gives the reason. Both branches draw it at the same size, so the row does not move
    // when the lock changes.
    if (launcher_model_fmv_filter_locked(m)) {
        ImGui::BeginDisabled();
        ImGui::Button(launcher_model_fmv_filter_label(m), ImVec2(120.0f, kRowHeight));
        ImGui::EndDisabled();
        ui_item_tooltip(kFmvFilterLockedTip);
    } else if (ImGui::Button(launcher_model_fmv_filter_label(m), ImVec2(120.0f, kRowHeight))) {
        launcher_model_cycle_fmv_filter(m);
    }
    ImGui::PopID();
}

void frame_interpolation_rows(LauncherModel* m, const LauncherTheme* t, float column)
{
    settings_checkbox("##fi", &m->settings.frame_interpolation);
    // The check box above was given this same field, so the target row follows the flag as it
    // stands after this frame's click. While the flag is off, the row and its label are both left
    // out.
    if (!m->settings.frame_interpolation) return;
    settings_label(t, video_row_label(kVideoPresentationTarget), column);
    if (ImGui::Button(launcher_model_interp_fps_label(m), ImVec2(150.0f, kRowHeight)))
        launcher_model_cycle_interp_fps(m);
}

void hd_textures_row(LauncherModel* m, const LauncherTheme* t)
{
    settings_checkbox(kHdTexturesLabel, &m->settings.hd_textures);
    ImGui::SameLine(0.0f, kSameLineGap);
    const char* path = m->settings.hdpack_dir;
    const std::string name = launcher_model_hdpack_folder_name(path);
    // The room left beside the check box can fall below zero in a narrow panel, so it is held at 0
    // before the name is shortened to fit.
    const std::string cut = elide_left_to(name.c_str(), std::max(0.0f, ImGui::GetContentRegionAvail().x), 192,
                                          ui_text_width);
    ui_text_aligned(t->text_muted, cut.c_str());
    // The row shows only a shortened folder name, so the tooltip carries the whole path. With no
    // folder set there is no tooltip.
    if (path[0]) ui_item_tooltip(path);
}

void hd_pack_row(LauncherModel* m, const LauncherTheme* t)
{
    // Edits the same two settings as hd_textures_row, the switch and the folder, but here the
    // folder can also be chosen.
    settings_checkbox(kHdPackLabel, &m->settings.hd_textures);
    ImGui::SameLine(0.0f, kSameLineGap);
    if (settings_folder_picker(t, m->settings.hdpack_dir)) request_folder_picker(m, kPickerHdPackFolder, kHdPackPickerTitle);
}

// The compact layout's label column: its widest label plus the gap.
float compact_label_column(const LauncherModel* m)
{
    // A row that is not offered leaves a null in its slot, so it does not widen the column. With
    // only the scaling filter and the shader offered, slots 0, 1 and 3 hold text and 2 and 4 are
    // null, yet the count passed on is still 5.
    const char* labels[] = {
        video_row_label(kVideoLinearFiltering),
        m->offer_scaling_filter ? video_row_label(kVideoScalingFilter) : nullptr,
        m->offer_affine_smoothing ? video_row_label(kVideoAffineSmoothing) : nullptr,
        m->offer_shader ? "Shader" : nullptr,
        m->offer_integer_scaling ? video_row_label(kVideoIntegerScaling) : nullptr,
    };
    return settings_label_column(labels, static_cast<int>(std::size(labels)));
}

void draw_row(LauncherModel* m, const LauncherTheme* t, VideoRow row, float column)
{
    // The shader row and the HD rows carry their own labels (or none).
    if (row == kVideoShader) return draw_shader_row(m, t, column);
    if (row == kVideoHdTextures) return hd_textures_row(m, t);
    if (row == kVideoHdPack) return hd_pack_row(m, t);

    // From here on a row has its label on the left, so the special rows above must have returned
    // already or they would get a second label.
    settings_label(t, video_row_label(row), column);
    for (const CycleRow& cycle : kCycleRows)
        if (cycle.row == row) return cycle_button(m, cycle);
    for (const CheckRow& check : kCheckRows) {
        if (check.row != row) continue;
        // The member pointer picks the field out of this model's settings, and the check box edits
        // it in place.
        settings_checkbox(check.id, &(m->settings.*check.field));
        if (check.tip) ui_item_tooltip(check.tip);
        return;
    }
    if (row == kVideoFmvFilter) return fmv_filter_button(m);
    if (row == kVideoFrameInterpolation) return frame_interpolation_rows(m, t, column);
    // A row without a control still ends its line, so that the next row does not start beside this
    // label.
    ImGui::NewLine();
}

} // namespace

void draw_display_controls(LauncherModel* m, const LauncherTheme* t)
{
    eyebrow(kDisplayHeading);
    const VideoPanelPlan plan = video_panel_plan(m);
    // A column of 0 stands for the full layout, where labels are not lined up.
    const float column = plan.compact ? compact_label_column(m) : 0.0f;
    for (VideoRow row : plan.rows) draw_row(m, t, row, column);
}

void panel_video_draw(LauncherModel* m, const LauncherTheme* t)
{
    // The plan is worked out here to choose the frame and again in draw_display_controls for the
    // rows. No row has handled a click in between, so the two agree.
    if (video_panel_plan(m).fits_content) {
        if (ui_begin_fitted_child("disp", 0.0f, true)) draw_display_controls(m, t);
        ui_end_fitted_child();
    } else {
        // A size of 0 by 0 takes all the space that is left. EndChild is called even when
        // BeginChild returns false, as ImGui requires.
        if (ImGui::BeginChild("disp", ImVec2(0.0f, 0.0f), true, kNoScroll)) draw_display_controls(m, t);
        ImGui::EndChild();
    }
}
