// The display and sound rows of the settings page (see settings_rows.h): the
// rows each console's host offers, and every button's text and click cycle.
// Values a host or an old settings file left out of range read as the
// nearest sensible choice and a click brings them back onto the cycle.
#include "launcher/model/settings_rows.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Turns the model's settings into the rows and button texts of the video and audio panels, and
// turns clicks into new stored values. The two plan functions pick rows from the host's offers,
// with the profile or a current setting deciding a few. The label functions then read the
// settings, and the cycle functions write the next value in place. Both use the same small helpers
// to clamp an index or find a value in an option table, so a label and its click must agree on
// what an out-of-range value stands for. Nothing is kept between calls except the static text
// buffers of some labels.
constexpr const char* kFullscreenNames[] = {"Off", "Borderless", "Exclusive"};
constexpr const char* kVideoRowLabels[] = {
    "Window size",   "Window scale",    "Integer scaling",  "Renderer",          "Supersampling",
    "Fullscreen",    "Screen layout",   "Scaling filter",   "Texture filtering", "Linear filtering",
    "Antialiasing",  "FMV filtering",   "Affine background smoothing", "",      "Perspective textures",
    "Screen model",  "Frame interpolation", "Presentation target", "VSync",      "Skip FMVs",
    "Rewind buffer", "Rewind interval", "",                 "",
};
// The label table is indexed by VideoRow, so a new row needs its label at the same position. This
// catches a missing or surplus label (24 entries for kVideoHdPack = 23) but not two labels in the
// wrong order.
static_assert(std::size(kVideoRowLabels) == kVideoHdPack + 1);

template <size_t N>
int index_of(int32_t value, const int32_t (&options)[N])
{
    // Gives the position rather than a yes or no so that next_in can step on from it; -1 means the
    // value is not in the table.
    const auto* at = std::find(std::begin(options), std::end(options), value);
    return at == std::end(options) ? -1 : static_cast<int>(at - std::begin(options));
}

// The entry after value in a cycle, or fallback when value is not on it.
template <size_t N>
int32_t next_in(int32_t value, const int32_t (&options)[N], int32_t fallback)
{
    // With kWindowWidths, 1280 is at 1 and gives 1600, while 1920 is at 3, (3 + 1) % 4 is 0, and
    // gives 960. The fallback is where a click lands from an unknown value, not what that value
    // reads as.
    const int at = index_of(value, options);
    return at < 0 ? fallback : options[(static_cast<size_t>(at) + 1) % N];
}

// The value as a number when it is one of the options, else the fallback.
template <size_t N>
const char* option_label(char (&label)[16], int32_t value, const int32_t (&options)[N], int32_t fallback)
{
    // Sixteen bytes hold any int32_t, at most 11 characters and the terminator. Taking the buffer
    // as an array reference keeps sizeof at 16; with a plain pointer it would be the pointer's
    // size.
    std::snprintf(label, sizeof label, "%d", index_of(value, options) < 0 ? fallback : value);
    return label;
}

// The inner max keeps the upper bound at 0 for an empty list, because std::clamp needs a low bound
// no higher than the high one. The result is then 0 although there is no entry 0, so callers check
// the count before they index.
int32_t clamp_index(int32_t value, int32_t count) { return std::clamp(value, 0, std::max(count - 1, 0)); }

// The next index of a list of count entries, starting from the clamped value.
int32_t next_index(int32_t value, int32_t count) { return count > 0 ? (clamp_index(value, count) + 1) % count : 0; }

// Null means there is no list at all, which lets a caller use its own text; a null entry inside a
// real list gives "" instead. With three entries, 7 reads entry 2 and -1 reads entry 0.
const char* list_entry(const char* const* list, int32_t count, int32_t value)
{
    if (!list || count <= 0) return nullptr;
    const char* entry = list[clamp_index(value, count)];
    return entry ? entry : "";
}

// The host's optional display controls: any of them makes the video panel
// as tall as its rows (and the compact layout is for a host with none).
bool offers_advanced_display(const LauncherModel* m)
{
    // Relies on the offers from kOfferWindowSize to kOfferFrameInterpolation being consecutive. An
    // offer added between them counts without a change here, one added outside has to be named
    // below.
    for (int i = kOfferWindowSize; i <= kOfferFrameInterpolation; ++i)
        if (m->offer[i]) return true;
    return m->offer[kOfferRewind] || m->offer[kOfferVsync] || m->offer[kOfferSkipFmvs] ||
           m->offer[kOfferPerspectiveTextures] || m->offer_shader || m->offer_scaling_filter ||
           m->offer_affine_smoothing || m->offer_integer_scaling || m->offer_hd_textures ||
           m->screen_layout_count > 0;
}

// Tests fewer offers than offers_advanced_display: a shader, a scaling filter, affine smoothing,
// integer scaling, HD textures or screen layouts do not end the compact layout. A plan can
// therefore be compact and fit its content at once.
bool compact_display(const LauncherModel* m)
{
    if (m->offer[kOfferWindowSize]) return false;
    for (int offer : {kOfferRenderer, kOfferSupersampling, kOfferAntialiasing, kOfferTextureFiltering,
                      kOfferScreenModel, kOfferFmvFilter, kOfferFrameInterpolation, kOfferSkipFmvs,
                      kOfferPerspectiveTextures, kOfferRewind, kOfferVsync})
        if (m->offer[offer]) return false;
    return true;
}

// The label and the click of the screen model both take their list from here, so they share one
// range. The count is at least 1 on either path, which makes entry 0 readable after clamping.
const char* const* screen_kinds(const LauncherModel* m, int32_t* count)
{
    if (m->profile && m->profile->screen_kind_names && m->profile->screen_kind_count >= 1) {
        *count = m->profile->screen_kind_count;
        return m->profile->screen_kind_names;
    }
    *count = static_cast<int32_t>(std::size(kScreenKindNames));
    return kScreenKindNames;
}

} // namespace

VideoPanelPlan video_panel_plan(const LauncherModel* m)
{
    VideoPanelPlan plan{};
    // Without a model the plan has no rows and both flags are false.
    if (!m) return plan;
    plan.compact = compact_display(m);
    plan.fits_content = offers_advanced_display(m);
    std::vector<VideoRow>& rows = plan.rows;
    // The compact layout has an order of its own, with fullscreen second and integer scaling after
    // the screen layout. A new offer meant for both layouts needs a line in each branch.
    if (plan.compact) {
        rows.push_back(kVideoWindowScale);
        rows.push_back(kVideoFullscreen);
        if (m->screen_layout_count > 0) rows.push_back(kVideoScreenLayout);
        if (m->offer_integer_scaling) rows.push_back(kVideoIntegerScaling);
        // One of the two is always present. The scaling filter takes the place of the linear row
        // because its own cycle already includes Linear and Nearest.
        rows.push_back(m->offer_scaling_filter ? kVideoScalingFilter : kVideoLinearFiltering);
        if (m->offer_affine_smoothing) rows.push_back(kVideoAffineSmoothing);
        if (m->offer_shader) rows.push_back(kVideoShader);
        if (m->offer_hd_textures) rows.push_back(kVideoHdPack);
        return plan;
    }
    rows.push_back(m->offer[kOfferWindowSize] ? kVideoWindowSize : kVideoWindowScale);
    if (m->offer_integer_scaling) rows.push_back(kVideoIntegerScaling);
    if (m->offer[kOfferRenderer]) rows.push_back(kVideoRenderer);
    if (m->offer[kOfferSupersampling]) rows.push_back(kVideoSupersampling);
    rows.push_back(kVideoFullscreen);
    if (m->screen_layout_count > 0) rows.push_back(kVideoScreenLayout);
    // Exactly one filter row results whatever the host offers: the scaling filter first, then
    // texture filtering, then the plain linear row.
    if (m->offer_scaling_filter)
        rows.push_back(kVideoScalingFilter);
    else
        rows.push_back(m->offer[kOfferTextureFiltering] ? kVideoTextureFiltering : kVideoLinearFiltering);
    if (m->offer[kOfferAntialiasing]) rows.push_back(kVideoAntialiasing);
    if (m->offer[kOfferFmvFilter]) rows.push_back(kVideoFmvFilter);
    if (m->offer_affine_smoothing) rows.push_back(kVideoAffineSmoothing);
    if (m->offer_shader) rows.push_back(kVideoShader);
    if (m->offer[kOfferPerspectiveTextures]) rows.push_back(kVideoPerspectiveTextures);
    if (m->offer[kOfferScreenModel]) rows.push_back(kVideoScreenModel);
    // Interpolated frames need a renderer of the GPU; the software one has none.
    if (m->offer[kOfferFrameInterpolation] && m->settings.renderer != 0) rows.push_back(kVideoFrameInterpolation);
    if (m->offer[kOfferVsync]) rows.push_back(kVideoVsync);
    if (m->offer[kOfferSkipFmvs]) rows.push_back(kVideoSkipFmvs);
    if (m->offer[kOfferRewind]) {
        rows.push_back(kVideoRewindDepth);
        rows.push_back(kVideoRewindInterval);
    }
    if (m->offer_hd_textures) rows.push_back(kVideoHdTextures);
    return plan;
}

// VideoRow has int as its underlying type, so a cast number can lie outside the table; it reads ""
// instead of indexing past the end.
const char* video_row_label(VideoRow row)
{
    return row >= 0 && row < static_cast<int>(std::size(kVideoRowLabels)) ? kVideoRowLabels[row] : "";
}

AudioPanelPlan audio_panel_plan(const LauncherModel* m)
{
    AudioPanelPlan plan{};
    if (!m) return plan;
    plan.fits_content = m->offer[kOfferSpuHq] || m->language_count > 0 || m->audio_device_count > 0;
    // A missing profile still shows the row; it takes a profile with hide_sample_rate set, such as
    // the NES one, to drop it.
    if (!(m->profile && m->profile->hide_sample_rate)) plan.rows.push_back(kAudioSampleRate);
    plan.rows.push_back(kAudioVolume);
    if (m->audio_device_count > 0) plan.rows.push_back(kAudioOutputDevice);
    if (m->offer[kOfferSpuHq]) plan.rows.push_back(kAudioSpuHq);
    if (m->offer_msu1) plan.rows.push_back(kAudioMsu1);
    if (m->language_count > 0) plan.rows.push_back(kAudioLanguage);
    return plan;
}

// ---- display rows ----

const char* launcher_model_window_size_label(const LauncherModel* m)
{
    static char label[32];
    // A width below 1 stands for 960, the first entry of kWindowWidths, which is why the click's
    // fallback is the next one, 1280.
    const int32_t w = m->settings.window_width < 1 ? 960 : m->settings.window_width;
    const int64_t wide = static_cast<int64_t>(w);
    // A width of 1280 gives 960 at 3/4, 720 at 9/16 and 548 at 9/21, where the division drops the
    // fraction. The 64-bit product cannot overflow before it is divided.
    const int64_t h = m->settings.aspect >= 2 ? wide * 9 / 21 : m->settings.aspect == 1 ? wide * 9 / 16 : wide * 3 / 4;
    std::snprintf(label, sizeof label, "%d × %lld", w, static_cast<long long>(h));
    return label;
}

void launcher_model_cycle_window_width(LauncherModel* m)
{
    m->settings.window_width = next_in(m->settings.window_width, kWindowWidths, 1280);
}

const char* launcher_model_scale_label(const LauncherModel* m)
{
    static char label[16];
    std::snprintf(label, sizeof label, "%dx", std::max(m->settings.window_scale, 1));
    return label;
}

void launcher_model_cycle_window_scale(LauncherModel* m)
{
    int32_t& scale = m->settings.window_scale;
    // Runs from 1 to 6 and back: 5 gives 6, while 6 and anything else outside 1 to 5 give 1.
    scale = scale >= 1 && scale <= 5 ? scale + 1 : 1;
}

const char* launcher_model_renderer_label(const LauncherModel* m)
{
    // The host's own list comes first, then the profile's pair, then the built-in names. A pair
    // has two entries, so any nonzero renderer reads the second.
    if (const char* host = list_entry(m->renderer_labels, m->renderer_count, m->settings.renderer)) return host;
    const char* const* pair = m->profile ? m->profile->renderer_pair : nullptr;
    if (pair) return pair[m->settings.renderer == 0 ? 0 : 1];
    return m->settings.renderer == 0 ? "Software" : "OpenGL";
}

void launcher_model_cycle_renderer(LauncherModel* m)
{
    int32_t& renderer = m->settings.renderer;
    if (m->renderer_labels && m->renderer_count > 0) {
        // Widened first so that adding 1 to the largest int32_t cannot overflow. A negative number
        // has a negative remainder, so the count is added and the remainder taken again: with 3
        // entries, -5 becomes -4, then -1, then 2.
        const int64_t next = static_cast<int64_t>(renderer) + 1;
        renderer = static_cast<int32_t>(((next % m->renderer_count) + m->renderer_count) % m->renderer_count);
    } else {
        renderer = renderer == 0 ? 1 : 0;
    }
}

const char* launcher_model_supersampling_label(const LauncherModel* m)
{
    static char label[24];
    const int32_t factor = m->settings.supersampling;
    std::snprintf(label, sizeof label, "%dx", factor <= 1 ? 1 : std::min(factor, 4));
    return label;
}

void launcher_model_cycle_supersampling(LauncherModel* m)
{
    int32_t& factor = m->settings.supersampling;
    // The cycle is 1, 2, 3, 4 and back to 1. A value below 1 reads "1x" and so moves to 2; one
    // above 4 reads "4x" and so moves to 1.
    if (factor < 0)
        factor = 2;
    else
        factor = factor <= 1 ? 2 : factor < 4 ? factor + 1 : 1;
}

const char* launcher_model_fullscreen_label(const LauncherModel* m)
{
    // The 3 here and in the cycle below is the length of kFullscreenNames and has to change with
    // it.
    return kFullscreenNames[clamp_index(m->settings.fullscreen, 3)];
}

void launcher_model_cycle_fullscreen(LauncherModel* m) { m->settings.fullscreen = next_index(m->settings.fullscreen, 3); }

const char* launcher_model_screen_layout_label(const LauncherModel* m)
{
    const char* host = list_entry(m->screen_layout_labels, m->screen_layout_count, m->settings.screen_layout);
    return host ? host : "Default";
}

void launcher_model_cycle_screen_layout(LauncherModel* m)
{
    // Without labels the button reads "Default", so a click leaves the stored index alone.
    if (!m->screen_layout_labels || m->screen_layout_count <= 0) return;
    m->settings.screen_layout = next_index(m->settings.screen_layout, m->screen_layout_count);
}

const char* launcher_model_scaling_filter_label(const LauncherModel* m)
{
    if (m->settings.sharp_fractional) return "Sharp fractional";
    return m->settings.linear_filter ? "Linear" : "Nearest";
}

void launcher_model_cycle_scaling_filter(LauncherModel* m)
{
    OrbelLauncherCSettings& s = m->settings;
    // The order is Nearest, Linear, Sharp fractional and back. Two flags hold the three states,
    // and sharp_fractional is tested first here as in the label; each branch leaves at most one
    // flag set, even when both were set before.
    if (s.sharp_fractional) {
        s.linear_filter = 0;
        s.sharp_fractional = 0;
    } else if (s.linear_filter) {
        s.linear_filter = 0;
        s.sharp_fractional = 1;
    } else {
        s.linear_filter = 1;
    }
}

const char* launcher_model_texture_filtering_label(const LauncherModel* m)
{
    return m->settings.texture_filtering ? "Bilinear" : "Nearest";
}

void launcher_model_cycle_texture_filtering(LauncherModel* m)
{
    m->settings.texture_filtering = m->settings.texture_filtering ? 0 : 1;
}

const char* launcher_model_antialiasing_label(const LauncherModel* m)
{
    switch (m->settings.antialiasing) {
    case 0: return "Off";
    case 2: return "2x";
    case 4: return "4x";
    case 8: return "8x";
    // A value off the cycle, such as 16, still reads as switched on, and a click takes it to 0.
    default: return "On";
    }
}

void launcher_model_cycle_antialiasing(LauncherModel* m)
{
    constexpr int32_t kSteps[] = {0, 2, 4, 8};
    m->settings.antialiasing = next_in(m->settings.antialiasing, kSteps, 0);
}

bool launcher_model_fmv_filter_locked(const LauncherModel* m)
{
    // The offer is tested too, so a host without antialiasing keeps its FMV filter choice even
    // when the stored value is 0.
    return m->offer[kOfferAntialiasing] && m->settings.antialiasing == 0;
}

const char* launcher_model_fmv_filter_label(const LauncherModel* m)
{
    // Only the text changes; the stored filter stays and shows again once antialiasing is on.
    if (launcher_model_fmv_filter_locked(m)) return "Nearest";
    switch (m->settings.fmv_filter) {
    case 1: return "Nearest";
    case 2: return "Bilinear";
    case 3: return "Sharp";
    default: return "Bicubic";
    }
}

void launcher_model_cycle_fmv_filter(LauncherModel* m)
{
    // Unknown values read "Bicubic" like 4, so a click takes them to 1 just as it does 4. The lock
    // is not tested here, so a caller that honours it has to ask first.
    constexpr int32_t kFilters[] = {1, 2, 3, 4};
    m->settings.fmv_filter = next_in(m->settings.fmv_filter, kFilters, 1);
}

const char* launcher_model_screen_model_label(const LauncherModel* m)
{
    int32_t count = 0;
    const char* const* names = screen_kinds(m, &count);
    const char* name = names[clamp_index(m->settings.screen_model, count)];
    return name ? name : "";
}

void launcher_model_cycle_screen_model(LauncherModel* m)
{
    int32_t count = 0;
    screen_kinds(m, &count);
    m->settings.screen_model = next_index(m->settings.screen_model, count);
}

const char* launcher_model_interp_fps_label(const LauncherModel* m)
{
    static char label[24];
    // 0 is an ordinary entry of the table but has a name instead of a rate. Other values print as
    // stored, so 60 reads "60 fps" until a click takes it to 90.
    if (m->settings.interpolation_fps == 0) return "Display refresh";
    std::snprintf(label, sizeof label, "%d fps", m->settings.interpolation_fps);
    return label;
}

void launcher_model_cycle_interp_fps(LauncherModel* m)
{
    m->settings.interpolation_fps = next_in(m->settings.interpolation_fps, kInterpFpsTable, 90);
}

const char* launcher_model_vsync_label(const LauncherModel* m)
{
    if (m->settings.vsync_mode == 2) return "Off";
    // Every value but 2 and 3 reads "On", so the click's fallback is 2, the step after 1.
    return m->settings.vsync_mode == 3 ? "Adaptive" : "On";
}

void launcher_model_cycle_vsync(LauncherModel* m)
{
    constexpr int32_t kModes[] = {1, 2, 3};
    m->settings.vsync_mode = next_in(m->settings.vsync_mode, kModes, 2);
}

const char* launcher_model_rewind_depth_label(const LauncherModel* m)
{
    static char label[16];
    return option_label(label, m->settings.rewind_depth, kRewindDepthOptions, 50);
}

void launcher_model_cycle_rewind_depth(LauncherModel* m)
{
    // An unknown depth reads "50" on the button, so a click has to land on 100, the entry after
    // it.
    m->settings.rewind_depth = next_in(m->settings.rewind_depth, kRewindDepthOptions, 100);
}

const char* launcher_model_rewind_interval_label(const LauncherModel* m)
{
    static char label[16];
    return option_label(label, m->settings.rewind_interval, kRewindIntervalOptions, 15);
}

void launcher_model_cycle_rewind_interval(LauncherModel* m)
{
    // Pairs with the 15 the label shows for an unknown interval: 30 follows it in the table.
    m->settings.rewind_interval = next_in(m->settings.rewind_interval, kRewindIntervalOptions, 30);
}

std::string launcher_model_hdpack_folder_name(const char* path)
{
    if (!path || !path[0]) return "(none selected)";
    const char* name = path;
    // A separator starts a new name only when something follows it, so "C:\packs\hires" gives
    // "hires" and "/" alone stays "/".
    for (const char* p = path; *p; ++p)
        if ((*p == '/' || *p == '\\') && p[1]) name = p + 1;
    return name;
}

// ---- sound rows ----

const char* launcher_model_freq_label(const LauncherModel* m)
{
    static char label[16];
    std::snprintf(label, sizeof label, "%d Hz", m->settings.audio_frequency);
    return label;
}

void launcher_model_cycle_frequency(LauncherModel* m)
{
    int32_t& rate = m->settings.audio_frequency;
    // The cycle is 32040, 32000, 44100, 48000 and back. 32040 has no case of its own: like any
    // unlisted rate it reaches 32000 through the default.
    switch (rate) {
    case 48000: rate = 32040; break;
    case 44100: rate = 48000; break;
    case 32000: rate = 44100; break;
    default: rate = 32000; break;
    }
}

void launcher_model_step_volume(LauncherModel* m, int delta)
{
    // Widened so that an extreme stored volume cannot overflow the sum. 98 with +5 makes 103 and
    // stores 100; 3 with -5 stores 0.
    const int64_t volume = static_cast<int64_t>(m->settings.volume) + delta;
    m->settings.volume = static_cast<int32_t>(std::clamp<int64_t>(volume, 0, 100));
}

const char* launcher_model_language_label(const LauncherModel* m)
{
    const char* label = list_entry(m->language_labels, m->language_count, m->settings.language);
    return label ? label : "";
}

void launcher_model_cycle_language(LauncherModel* m)
{
    // The remainders below would divide by zero with no languages. They wrap as in the renderer
    // cycle, so a stored -1 goes to the first language.
    if (m->language_count <= 0) return;
    const int64_t next = static_cast<int64_t>(m->settings.language) + 1;
    m->settings.language = static_cast<int32_t>(((next % m->language_count) + m->language_count) % m->language_count);
}

const char* launcher_model_audio_device_preview(const LauncherModel* m)
{
    return m->settings.audio_device[0] ? m->settings.audio_device : "(system default)";
}

void launcher_model_set_audio_device(LauncherModel* m, const char* name)
{
    // sizeof gives the full buffer only while audio_device is an array in the settings record; as
    // a pointer it would cut names to the pointer's size.
    safe_copy(m->settings.audio_device, sizeof m->settings.audio_device, name);
}
