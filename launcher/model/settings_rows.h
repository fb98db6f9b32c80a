// The display and sound rows of the settings page as plain rules over the
// model's copy of the settings record: which rows a console gets and in what
// order, what each row's button reads, and what a click makes of the value.
// The video and audio panels draw from these every frame, so every value
// shown is read fresh and every click is written back at once. A label is
// built into a buffer of its own that the one UI thread rebuilds just before
// drawing its button. Internal to the launcher's interface layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"

inline constexpr int32_t kWindowWidths[] = {960, 1280, 1600, 1920};
inline constexpr int32_t kInterpFpsTable[] = {0, 90, 120, 144, 165, 240};
inline constexpr int32_t kRewindDepthOptions[] = {50, 100, 150, 200};
inline constexpr int32_t kRewindIntervalOptions[] = {1, 4, 8, 12, 15, 30};
inline constexpr int32_t kFreqTable[] = {32040, 32000, 44100, 48000};
// The screen kinds of a profile that names none.
inline constexpr const char* kScreenKindNames[] = {"Raw", "CRT", "Composite", "Trinitron"};

// ---- which rows ----

enum VideoRow : int {
    kVideoWindowSize,
    kVideoWindowScale,
    kVideoIntegerScaling,
    kVideoRenderer,
    kVideoSupersampling,
    kVideoFullscreen,
    kVideoScreenLayout,
    kVideoScalingFilter,
    kVideoTextureFiltering,
    kVideoLinearFiltering,
    kVideoAntialiasing,
    kVideoFmvFilter,
    kVideoAffineSmoothing,
    kVideoShader,
    kVideoPerspectiveTextures,
    kVideoScreenModel,
    kVideoFrameInterpolation,
    kVideoPresentationTarget,
    kVideoVsync,
    kVideoSkipFmvs,
    kVideoRewindDepth,
    kVideoRewindInterval,
    kVideoHdTextures, // the full layout's check box and folder name
    kVideoHdPack,     // the compact layout's check box, folder and Browse
};

struct VideoPanelPlan {
    bool compact;      // a label column and only the basic rows
    bool fits_content; // the panel is as tall as its rows, else as tall as its column
    std::vector<VideoRow> rows;
};
VideoPanelPlan video_panel_plan(const LauncherModel* model);
// The text before a row's control ("" for rows without one).
const char* video_row_label(VideoRow row);

enum AudioRow : int { kAudioSampleRate, kAudioVolume, kAudioOutputDevice, kAudioSpuHq, kAudioMsu1, kAudioLanguage };

struct AudioPanelPlan {
    bool fits_content;
    std::vector<AudioRow> rows;
};
AudioPanelPlan audio_panel_plan(const LauncherModel* model);

// ---- display rows: what the button reads, what a click does ----

const char* launcher_model_window_size_label(const LauncherModel* model);
void launcher_model_cycle_window_width(LauncherModel* model);
const char* launcher_model_scale_label(const LauncherModel* model);
void launcher_model_cycle_window_scale(LauncherModel* model);
const char* launcher_model_renderer_label(const LauncherModel* model);
void launcher_model_cycle_renderer(LauncherModel* model);
const char* launcher_model_supersampling_label(const LauncherModel* model);
void launcher_model_cycle_supersampling(LauncherModel* model);
const char* launcher_model_fullscreen_label(const LauncherModel* model);
void launcher_model_cycle_fullscreen(LauncherModel* model);
const char* launcher_model_screen_layout_label(const LauncherModel* model);
void launcher_model_cycle_screen_layout(LauncherModel* model);
const char* launcher_model_scaling_filter_label(const LauncherModel* model);
void launcher_model_cycle_scaling_filter(LauncherModel* model);
const char* launcher_model_texture_filtering_label(const LauncherModel* model);
void launcher_model_cycle_texture_filtering(LauncherModel* model);
const char* launcher_model_antialiasing_label(const LauncherModel* model);
void launcher_model_cycle_antialiasing(LauncherModel* model);
// With antialiasing offered and off, video is presented with hard pixels:
// the FMV filter row is locked and reads "Nearest".
bool launcher_model_fmv_filter_locked(const LauncherModel* model);
const char* launcher_model_fmv_filter_label(const LauncherModel* model);
void launcher_model_cycle_fmv_filter(LauncherModel* model);
const char* launcher_model_screen_model_label(const LauncherModel* model);
void launcher_model_cycle_screen_model(LauncherModel* model);
const char* launcher_model_interp_fps_label(const LauncherModel* model);
void launcher_model_cycle_interp_fps(LauncherModel* model);
const char* launcher_model_vsync_label(const LauncherModel* model);
void launcher_model_cycle_vsync(LauncherModel* model);
const char* launcher_model_rewind_depth_label(const LauncherModel* model);
void launcher_model_cycle_rewind_depth(LauncherModel* model);
const char* launcher_model_rewind_interval_label(const LauncherModel* model);
void launcher_model_cycle_rewind_interval(LauncherModel* model);
// The HD texture pack's folder as the full layout names it: the text after
// the last separator that has something after it ("/packs/hires/" gives
// "hires/"), "(none selected)" for an empty path.
std::string launcher_model_hdpack_folder_name(const char* path);

// ---- sound rows ----

const char* launcher_model_freq_label(const LauncherModel* model);
void launcher_model_cycle_frequency(LauncherModel* model);
// Applies a stepper's -5 / +5, keeping the volume within 0..100.
void launcher_model_step_volume(LauncherModel* model, int delta);
const char* launcher_model_language_label(const LauncherModel* model);
void launcher_model_cycle_language(LauncherModel* model);
// Output device: "" chooses the system default; a name is cut to fit.
const char* launcher_model_audio_device_preview(const LauncherModel* model);
void launcher_model_set_audio_device(LauncherModel* model, const char* name);
