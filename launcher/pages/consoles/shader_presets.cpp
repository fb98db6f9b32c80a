// The video panel's shader row for consoles whose host runs a post-processing
// shader: a list of the GLSL shaders and presets found under assets/shaders,
// a file picker for any other, a button that makes the folder and opens it in
// the file manager (or says where it is when it cannot), and "Clear".
// The folder is read again every frame the row is drawn, so a preset copied
// in shows up without a refresh; a walk that fails keeps what it found.
#include <algorithm>
#include <cctype>
#include <cfloat>
#include <filesystem>
#include <system_error>

#include "launcher/pages/consoles/consoles_ui.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/widgets/launcher_pickers.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/widgets/ui_widgets.h"

namespace fs = std::filesystem;

// The drawing code here shares one list of label and path pairs, rebuilt from disk and sorted by
// label before the row reads it. The chosen shader is kept in the settings as a path string, so
// the list is matched against it by exact text, and an empty path means no shader. Picks from the
// list and from the file dialog go through shader_choose, which sets two further settings, while
// "None" and "Clear" just empty the path. A note string carries the folder button's last failure
// from frame to frame.
std::vector<ShaderPresetEntry> g_shader_presets;
std::string g_shader_folder_note;

namespace {

constexpr const char* kShaderPatterns[] = {"*.glsl", "*.glslp"};
constexpr char kShaderDescription[] = "GLSL shader (.glsl .glslp)";
constexpr float kButtonHeight = 30.0f;
constexpr float kBrowseWidth = 78.0f;
constexpr float kFolderWidth = 72.0f;
constexpr float kClearWidth = 64.0f;

bool is_shader_file(const fs::path& path)
{
    // Lowering the extension first lets "CRT.GLSL" through; the cast to unsigned char keeps
    // tolower defined for bytes above 127.
    std::string extension = path.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".glsl" || extension == ".glslp";
}

// Hidden (".") and parked ("_") files and folders stay out of the list.
bool parked(const fs::path& relative)
{
    // Each part of the path is tested, so "_old/crt.glsl" is dropped like "_crt.glsl". The path
    // must be relative to the shader folder, or a dot folder higher up would hide the whole list.
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        if (!name.empty() && (name[0] == '.' || name[0] == '_')) return true;
    }
    return false;
}

void open_preset_folder()
{
    // The result of making the folder has its own error code, because the message below is built
    // from it after fs::absolute has written to the other one. A folder that already exists is no
    // error and goes on to be opened.
    std::error_code made;
    fs::create_directories(kShaderPresetFolder, made);
    std::error_code ignored;
    const std::string folder = fs::absolute(kShaderPresetFolder, ignored).string();
    if (made)
        g_shader_folder_note = "Could not make " + folder + ": " + made.message();
    else if (!launcher_open_folder(folder.c_str()))
        g_shader_folder_note = "No file manager could be opened: add presets to " + folder;
    else
        g_shader_folder_note.clear();
}

void preset_combo(LauncherModel* m, float width)
{
    const char* current = m->settings.shader_path;
    const std::string preview = shader_preview(m);
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo("##shader_preset", preview.c_str());
    if (!open) {
        // The closed combo shows just the label, so the tooltip gives the full path. EndCombo must
        // not be called on this way out, as BeginCombo returned false.
        if (current[0]) ui_item_tooltip_delayed(current);
        return;
    }
    refresh_shader_presets();
    if (ImGui::Selectable("None", current[0] == '\0')) m->settings.shader_path[0] = '\0';
    bool matched = false;
    for (size_t i = 0; i < g_shader_presets.size(); ++i) {
        const ShaderPresetEntry& preset = g_shader_presets[i];
        const bool selected = preset.path == m->settings.shader_path;
        matched = matched || selected;
        // Two files can share a label: "a-b.glsl" and "a_b.glsl" both become "A B". The index
        // keeps their ImGui ids apart.
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::Selectable(preset.label.c_str(), selected)) shader_choose(m, preset.path.c_str());
        ui_item_tooltip_delayed(preset.path.c_str());
        ImGui::PopID();
    }
    // A path that matches no entry, such as a file picked from elsewhere, still gets a selected
    // row, disabled because there is nothing to choose.
    if (m->settings.shader_path[0] && !matched) ImGui::Selectable("Custom", true, ImGuiSelectableFlags_Disabled);
    ImGui::EndCombo();
}

} // namespace

std::string shader_preset_label(const std::string& relative_path)
{
    // "crt/scan-lines_v2.glsl" loses its extension, then its separators, and ends as "Crt Scan
    // Lines V2".
    std::string label = fs::path(relative_path).replace_extension().generic_string();
    for (char& c : label)
        if (c == '-' || c == '_' || c == '/') c = ' ';
    bool word_start = true;
    for (char& c : label) {
        const bool blank = std::isspace(static_cast<unsigned char>(c)) != 0;
        if (word_start && !blank) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        word_start = blank;
    }
    return label;
}

void refresh_shader_presets()
{
    g_shader_presets.clear();
    const fs::path folder = fs::path("assets") / "shaders";
    std::error_code ec;
    if (!fs::exists(folder, ec) || ec) return;
    // lexically_relative compares text alone, so the base and each entry are both made canonical.
    // A link that leads outside the folder then gives a path starting with "..", which parked()
    // drops for its leading dot.
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        // An entry has its own error code, so one unreadable file is skipped while the walk goes
        // on; an error in ec would end the loop.
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec || !is_shader_file(it->path())) continue;
        const fs::path canonical = fs::weakly_canonical(it->path(), entry_ec);
        if (entry_ec) continue;
        const fs::path relative = canonical.lexically_relative(base);
        if (relative.empty() || parked(relative)) continue;
        // The path is stored as the walk spells it, below "assets", and not in its canonical form.
        // This is the text that shader_path is compared with.
        g_shader_presets.push_back({shader_preset_label(relative.generic_string()), it->path().string()});
    }
    std::sort(g_shader_presets.begin(), g_shader_presets.end(),
              [](const ShaderPresetEntry& a, const ShaderPresetEntry& b) { return a.label < b.label; });
}

std::string shader_preview(const LauncherModel* m)
{
    // This reads the list as it was last refreshed, so a caller refreshes first.
    for (const ShaderPresetEntry& preset : g_shader_presets)
        if (preset.path == m->settings.shader_path) return preset.label;
    return m->settings.shader_path[0] ? "Custom" : "None";
}

void shader_choose(LauncherModel* m, const char* path)
{
    safe_copy(m->settings.shader_path, sizeof m->settings.shader_path, path);
    // An empty path leaves the output kind and renderer as they are; any other path overwrites
    // both, and clearing the shader later does not bring the old values back.
    if (!m->settings.shader_path[0]) return;
    m->settings.output_kind = 2;
    m->settings.renderer = 1;
}

void draw_shader_row(LauncherModel* m, const LauncherTheme* t, float label_column)
{
    if (!m->offer_shader) return;
    settings_label(t, "Shader", label_column);
    const float room = ImGui::GetContentRegionAvail().x;
    refresh_shader_presets();
    const float gap = t->gap_s;
    // Three gaps part the four widgets. With 500 of room and a gap of 8 the combo gets 500 - 78 -
    // 72 - 64 - 24 = 262, and it is never narrower than 120.
    preset_combo(m, std::max(120.0f, room - kBrowseWidth - kFolderWidth - kClearWidth - 3.0f * gap));

    ImGui::SameLine(0.0f, gap);
    if (ImGui::Button("Browse", ImVec2(kBrowseWidth, kButtonHeight))) {
        char picked[512];
        // An answer of 0 matches neither branch below and leaves the current shader alone.
        const int answer =
            launcher_try_pick_file(kShaderPickerTitle, kShaderPatterns, 2, kShaderDescription, picked, sizeof picked);
        if (answer == 1)
            shader_choose(m, picked);
        else if (answer < 0) // no dialog: the built-in browser asks, its pick coming back through shader_choose
            builtin_picker_open(m, kPickerShader, kShaderPickerTitle, kShaderPatterns, 2, kShaderDescription, false);
    }
    ImGui::SameLine(0.0f, gap);
    if (ImGui::Button("Folder", ImVec2(kFolderWidth, kButtonHeight))) open_preset_folder();
    ui_item_tooltip_delayed("Open assets/shaders to add presets.");
    ImGui::SameLine(0.0f, gap);
    ImGui::BeginDisabled(m->settings.shader_path[0] == '\0');
    if (ImGui::Button("Clear", ImVec2(kClearWidth, kButtonHeight))) m->settings.shader_path[0] = '\0';
    ImGui::EndDisabled();
    if (!g_shader_folder_note.empty()) ui_text_wrapped(t->warn, g_shader_folder_note.c_str());
}
