// Page 4 of the launcher: the ROM patch block of cartridge consoles, the
// switch between the features view and the installed packages, and the
// packages view (list, detail pane with versions, removal and the options of
// packages without features). Every change goes straight to the provider,
// which keeps a working selection until Play commits it; the page keeps no
// provider data between frames.
#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/widgets/launcher_pickers.h"
#include "launcher/model/launcher_texts.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/mods/mods_ui.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// Draws the mods page from draw_mods down and passes the user's actions to the provider's
// callbacks. Most outcomes go through mod_note_result, which clears mods_status or fills it with
// an error that draw_packages shows beside the search box. The model holds what lasts between
// frames: the view, the search text, the selected package index and the ROM patch settings.
// draw_mods checks the provider and its package callbacks before calling draw_packages, and the
// helpers below rely on that. Package records are fetched again on each frame, so a refused change
// falls back to the provider's state.
constexpr char kRemoveModalName[] = "Remove mod package?";
constexpr const char* kRomPatchPatterns[] = {"*.ips", "*.ips32", "*.bps"};
constexpr size_t kOptionValueSize = 128;
// Keeps both panes usable when little height is left in the window.
constexpr float kPaneMinHeight = 140.0f;

// A package option row of a package without features; legacy rows ignore
// the record's disabled flag.
void draw_package_option(LauncherModel* m, const OrbelLauncherCModPackage& package, const OrbelLauncherCModOption& option)
{
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    ImGui::PushID(option.id);
    char value[kOptionValueSize];
    safe_copy(value, sizeof value, option.value);
    // The null feature id makes the choice editor read its choices through choice_get instead of
    // feature_choice_get.
    const bool changed = draw_mod_option_editor(option, provider, package.id, nullptr, value, sizeof value);
    if (changed)
        mod_note_result(m, provider->set_option && provider->set_option(provider->context, package.id, option.id, value));
    ImGui::PopID();
}

// A heading appears whenever the group differs from that of the option drawn before, so options of
// one group must follow each other to share it: groups A, A, B, A give three headings.
void draw_package_options(LauncherModel* m, const LauncherTheme* t, const OrbelLauncherCModPackage& package)
{
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    std::string group;
    for (int i = 0; i < package.option_count; ++i) {
        OrbelLauncherCModOption option{};
        if (!provider->option_get || !provider->option_get(provider->context, package.id, i, &option)) continue;
        // Must come before the texts are used below, because the search and the editor read them
        // as terminated strings.
        end_option_texts(&option);
        if (m->mods_search[0]) {
            // The probe lets mod_text_matches search an option: label, description and group stand
            // in for the package's name and description. Its id and author are kept, so a search
            // that hits those keeps every option.
            OrbelLauncherCModPackage probe = package;
            safe_copy(probe.name, sizeof probe.name, option.label);
            const std::string about = std::string(option.description) + " " + option.group;
            safe_copy(probe.description, sizeof probe.description, about.c_str());
            if (!mod_text_matches(m->mods_search, probe)) continue;
        }
        draw_mod_group_heading(t, &group, option.group, "General");
        draw_package_option(m, package, option);
    }
}

// Does nothing unless the popup was opened. EndPopup may only run after a successful begin, hence
// the early return.
void draw_remove_modal(LauncherModel* m, const OrbelLauncherCModPackage& package)
{
    if (!ui_begin_modal(kRemoveModalName, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 420.0f);
    ImGui::TextWrapped("Remove %s %s from this installation?", package.name, package.version);
    ImGui::PopTextWrapPos();
    if (ImGui::Button("Cancel", ImVec2(110.0f, 0.0f))) ImGui::CloseCurrentPopup();
    ImGui::SameLine();
    if (ImGui::Button("Remove", ImVec2(110.0f, 0.0f))) {
        // The id and version come from the caller's own copy of the record, so they stay readable
        // while the provider changes its list.
        mod_remove_package(m, package.id, package.version);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// True only with two or more versions, since a single one leaves nothing to pick. It also checks
// the three callbacks that draw_version_box calls unchecked, so it must be asked first.
bool has_version_choice(const OrbelLauncherCModProvider* provider, const OrbelLauncherCModPackage& package)
{
    return provider->version_count && provider->version_get && provider->select &&
           provider->version_count(provider->context, package.id) >= 2;
}

void draw_version_box(LauncherModel* m, const OrbelLauncherCModPackage& package)
{
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    const int count = provider->version_count(provider->context, package.id);
    ImGui::SetNextItemWidth(170.0f);
    if (ImGui::BeginCombo("##mod_version", package.version)) {
        for (int i = 0; i < count; ++i) {
            OrbelLauncherCModVersion version{};
            if (!provider->version_get(provider->context, package.id, i, &version)) continue;
            ImGui::PushID(i);
            // The index pushed above gives each row its own id even when two versions have the
            // same text.
            if (ImGui::Selectable(version.version, version.selected != 0))
                mod_note_result(m, provider->select(provider->context, package.id, version.version) != 0);
            if (version.selected) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    ui_item_tooltip("Select an installed version (rollback)");
}

// The features flag says that the features view is available; enabling and options are then left
// out here, while versions and removal stay.
void draw_package_detail(LauncherModel* m, const LauncherTheme* t, bool features)
{
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    OrbelLauncherCModPackage package{};
    // The stored index can outlive the package it pointed to, so a failed fetch ends in a hint and
    // not in an empty pane.
    if (!provider->package_get(provider->context, m->mods_selected_package, &package)) {
        mod_muted(t, "Install or select a package to configure it.");
        return;
    }
    ui_text_aligned(t->heading, package.name);
    ImGui::SameLine();
    mod_muted(t, package.version);
    if (package.author[0])
        draw_linkified_mod_author(package.author, package.author_links, package.author_link_count, t);
    if (package.description[0]) ImGui::TextWrapped("%s", package.description);
    if (package.source_url[0]) {
        mod_muted(t, "Source: ");
        ImGui::SameLine(0.0f, 0.0f);
        setup_url_link(mod_text_or(package.source_name, "Project page"), package.source_url);
    }
    if (package.license[0]) {
        ImGui::PushStyleColor(ImGuiCol_Text, t->text_muted);
        ImGui::Text("License: %s", package.license);
        ImGui::PopStyleColor();
    }
    ImGui::Spacing();
    // The checkbox, the version box and Remove share one row.
    bool row_started = false;
    // Each of the three controls can be absent, so the first one drawn starts the row and the
    // later ones join it.
    auto next_in_row = [&row_started] {
        if (row_started) ImGui::SameLine();
        row_started = true;
    };
    if (!features) {
        next_in_row();
        bool enabled = package.enabled != 0;
        // The checkbox works on a local copy; only the provider's answer, read again on the next
        // frame, decides what it shows then.
        if (ImGui::Checkbox("Enabled", &enabled))
            mod_note_result(m, provider->enable && provider->enable(provider->context, package.id, enabled ? 1 : 0));
    }
    if (has_version_choice(provider, package)) {
        next_in_row();
        draw_version_box(m, package);
    }
    if (package.removable) {
        next_in_row();
        if (ImGui::Button("Remove")) ImGui::OpenPopup(kRemoveModalName);
    }
    // Called on every frame, not just after the click, because an ImGui popup must be submitted
    // for as long as it is open. It runs at the same id level as OpenPopup, since popup names are
    // hashed with the id stack.
    draw_remove_modal(m, package);
    ImGui::Separator();
    if (!features && package.option_count > 0) draw_package_options(m, t, package);
}

// The one search text filters both the package list and, in the detail pane, the options of the
// selected package.
void draw_packages(LauncherModel* m, const LauncherTheme* t, bool features)
{
    draw_mod_install_button(m);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300.0f);
    ImGui::InputTextWithHint("##mod_search", "Search mods and options...", m->mods_search, sizeof m->mods_search);
    if (m->mods_status[0]) {
        // Wrapped beside the search box: a reader's error names a whole
        // manifest path, longer than the room left on the line.
        ImGui::SameLine();
        ImGui::AlignTextToFramePadding();
        ui_text_wrapped(t->warn, m->mods_status);
    }
    ImGui::Spacing();

    const OrbelLauncherCModProvider* provider = m->mod_provider;
    ImGui::BeginChild("##mod_list", ImVec2(300.0f, mod_pane_height()), true);
    const int count = provider->package_count(provider->context);
    bool listed = false;
    for (int i = 0; i < count; ++i) {
        OrbelLauncherCModPackage package{};
        // Filtering skips rows but keeps the provider's index, so the selected package stays in
        // the detail pane even when the search hides its row.
        if (!provider->package_get(provider->context, i, &package) || !mod_text_matches(m->mods_search, package))
            continue;
        listed = true;
        // The line break puts the version under the name, which is why the row below gets a fixed
        // height.
        std::string label = std::string(package.name) + "\n" + package.version;
        if (!features) label += package.enabled ? "  [enabled]" : "  [disabled]";
        ImGui::PushID(i);
        if (ImGui::Selectable(label.c_str(), i == m->mods_selected_package, 0, ImVec2(0.0f, 52.0f)))
            m->mods_selected_package = i;
        if (package.has_warning) ui_text_wrapped(t->warn, package.warning);
        ImGui::PopID();
    }
    if (!listed) mod_muted(t, "No matching packages.");
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("##mod_detail", ImVec2(0.0f, mod_pane_height()), true);
    draw_package_detail(m, t, features);
    ImGui::EndChild();
}

// The shown path is fitted to the width left in the pane, so the tooltip carries the full one.
void draw_patch_path(const LauncherModel* m, const LauncherTheme* t)
{
    const char* path = m->settings.rom_patch_path;
    const char* shown = path[0] ? path : "No patch selected";
    const std::string fitted =
        elide_left_to(shown, ImGui::GetContentRegionAvail().x, 1024, ui_text_width);
    mod_muted(t, fitted.c_str());
    if (path[0]) ui_item_tooltip(path);
}

} // namespace

// All five callbacks are required together. With one missing, draw_mods forces the packages view,
// which then offers the enable box and the options itself.
bool mod_features_available(const OrbelLauncherCModProvider* p)
{
    return p && p->feature_count && p->feature_get && p->feature_option_get && p->feature_enable &&
           p->feature_set_option;
}

// Asks the provider for its error text at the moment of the call, so call it directly after the
// operation that failed. A missing provider, callback or text gives the general message.
void mod_note_error(LauncherModel* m)
{
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    const char* error = provider && provider->error ? provider->error(provider->context) : nullptr;
    safe_copy(m->mods_status, sizeof m->mods_status, mod_text_or(error, kModOperationFailedText));
}

// Success also wipes the message of an earlier failure, so the status always belongs to the latest
// reported operation.
void mod_note_result(LauncherModel* m, bool ok)
{
    if (ok)
        m->mods_status[0] = '\0';
    else
        mod_note_error(m);
}

// Needs a provider, which draw_mods has checked. Both diagnostic callbacks are optional, and
// without them nothing is drawn.
void draw_mod_store_findings(const LauncherModel* m, const LauncherTheme* t)
{
    const OrbelLauncherCModProvider* p = m->mod_provider;
    if (!p->diagnostic_count || !p->diagnostic_get) return;
    const int count = p->diagnostic_count(p->context, "", "");
    for (int i = 0; i < count; ++i) {
        OrbelLauncherCModDiagnostic finding{};
        if (!p->diagnostic_get(p->context, "", "", i, &finding)) continue;
        // Ends the message inside its array before it is drawn as a string.
        finding.message[sizeof finding.message - 1] = '\0';
        ui_text_wrapped(t->warn, finding.message);
    }
    if (count > 0) ImGui::Spacing();
}

// The search text is matched as one phrase, not word by word: "sky" finds "Skyline", but "line
// sky" does not. An empty or null search matches everything.
bool mod_text_matches(const char* search, const OrbelLauncherCModPackage& package)
{
    if (!search || !search[0]) return true;
    const std::string haystack = std::string(package.name) + " " + package.id + " " + package.author + " " +
                                 package.description;
    return mod_lowered(haystack).find(mod_lowered(search)) != std::string::npos;
}

// Writes the status itself instead of using mod_note_result, because a successful install shows a
// message and does not clear it.
void mod_install_path(LauncherModel* m, const char* path)
{
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    if (provider && provider->install && provider->install(provider->context, path))
        safe_copy(m->mods_status, sizeof m->mods_status, kModInstalledText);
    else
        mod_note_error(m);
}

void mod_request_install(LauncherModel* m)
{
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    if (!provider) return;
    const std::string pattern = std::string("*") + mod_text_or(provider->package_extension, kModDefaultExtension);
    const char* patterns[] = {pattern.c_str()};
    const char* label = mod_text_or(provider->package_file_label, kModDefaultFileLabel);
    char path[1024] = {};
    // An answer of 1 means that path is filled, a negative one that the built-in browser has to
    // ask; any other answer leaves everything as it was.
    const int answer = launcher_try_pick_file("Install Mod Package", patterns, 1, label, path, sizeof path);
    if (answer == 1)
        mod_install_path(m, path);
    else if (answer < 0)
        builtin_picker_open(m, kPickerModPackage, "Install Mod Package", patterns, 1, label, false);
}

// A missing provider or callback is reported as a failed removal, and the selection then stays
// where it is.
void mod_remove_package(LauncherModel* m, const char* package_id, const char* version)
{
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    const bool removed = provider && provider->remove && provider->remove(provider->context, package_id, version);
    // The list may now be shorter, so the selection moves back one: with four packages and the
    // last selected, index 3 becomes 2. Index 0 stays, as it must not go negative.
    if (removed && m->mods_selected_package > 0) --m->mods_selected_package;
    mod_note_result(m, removed);
}

// Returns one of its two arguments without copying, so the result lives only as long as that text.
// Null and empty are treated alike.
const char* mod_text_or(const char* text, const char* fallback) { return text && text[0] ? text : fallback; }

// Changes ASCII letters only and does not depend on the locale; the bytes of multi-byte UTF-8
// characters pass through untouched.
std::string mod_lowered(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

float mod_pane_height() { return std::max(ImGui::GetContentRegionAvail().y, kPaneMinHeight); }

// Draws the text unformatted, so a percent sign in a package's text is not read as a format.
void mod_muted(const LauncherTheme* t, const char* text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, t->text_muted);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// The caller owns current and must keep one string for the whole list, because it carries the last
// group from call to call.
void draw_mod_group_heading(const LauncherTheme* t, std::string* current, const char* group, const char* fallback)
{
    if (*current == group) return;
    *current = group;
    ImGui::Spacing();
    ui_text_aligned(t->accent, mod_text_or(group, fallback));
    ImGui::Separator();
}

// Reads the provider without a check, so it must be set. A long extension is cut to fit the label,
// while the picker's pattern uses it in full.
void draw_mod_install_button(LauncherModel* m)
{
    char label[96];
    std::snprintf(label, sizeof label, "Install %s", mod_text_or(m->mod_provider->package_extension, kModDefaultExtension));
    if (ImGui::Button(label)) mod_request_install(m);
}

// A non-empty path also turns the patch on. The patched ROM's path and checksum are dropped
// because they describe the result of the previous choice.
void rom_patch_store_path(LauncherModel* m, const char* path)
{
    safe_copy(m->settings.rom_patch_path, sizeof m->settings.rom_patch_path, path);
    if (m->settings.rom_patch_path[0]) m->settings.rom_patch_enabled = 1;
    m->patched_rom_path[0] = '\0';
    m->patched_rom_checksum[0] = '\0';
    m->rom_patch_message[0] = '\0';
}

void rom_patch_browse(LauncherModel* m)
{
    char path[512] = {};
    const int answer =
        launcher_try_pick_file(kRomPatchPickerTitle, kRomPatchPatterns, 3, "ROM patches", path, sizeof path);
    if (answer == 1)
        rom_patch_store_path(m, path);
    else if (answer < 0) // no dialog: the built-in browser asks, its pick coming back through rom_patch_store_path
        builtin_picker_open(m, kPickerRomPatch, kRomPatchPickerTitle, kRomPatchPatterns, 3, "ROM patches", false);
}

// Clears the settings and the patched result together, so no checksum or path of the old patch is
// left beside an empty selection.
void rom_patch_clear(LauncherModel* m)
{
    OrbelLauncherCSettings& s = m->settings;
    s.rom_patch_enabled = 0;
    s.rom_patch_path[0] = '\0';
    s.rom_patch_source_path[0] = '\0';
    s.rom_patch_checksum[0] = '\0';
    s.rom_patch_crc[0] = '\0';
    m->patched_rom_path[0] = '\0';
    m->patched_rom_checksum[0] = '\0';
    m->rom_patch_message[0] = '\0';
}

// Without a selected file the patch is forced off and a message says why. With one, the flag flips
// and the patched result is dropped either way.
void rom_patch_toggle(LauncherModel* m)
{
    if (!m->settings.rom_patch_path[0]) {
        m->settings.rom_patch_enabled = 0;
        safe_copy(m->rom_patch_message, sizeof m->rom_patch_message, kRomPatchNeedsFileText);
        return;
    }
    m->settings.rom_patch_enabled = m->settings.rom_patch_enabled ? 0 : 1;
    m->patched_rom_path[0] = '\0';
    m->patched_rom_checksum[0] = '\0';
}

void draw_rom_patch(LauncherModel* m, const LauncherTheme* t)
{
    ImGui::BeginChild("##rom_patch", ImVec2(0.0f, 170.0f), true);
    eyebrow("ROM PATCH");
    bool enabled = m->settings.rom_patch_enabled != 0;
    // The toggle reads the model, not this local flag, so a refused click shows as unchecked again
    // on the next frame.
    if (ImGui::Checkbox("Enable ROM patch", &enabled)) rom_patch_toggle(m);
    // 173 is the width of both buttons and the gap between them, 95 + 8 + 70, which puts them
    // against the right edge. Change it along with those sizes.
    ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 173.0f);
    if (ImGui::Button("Browse...", ImVec2(95.0f, 28.0f))) rom_patch_browse(m);
    ImGui::SameLine(0.0f, 8.0f);
    // The condition is passed in and not wrapped around the call, so EndDisabled stays paired even
    // when Clear empties the path in between.
    ImGui::BeginDisabled(!m->settings.rom_patch_path[0]);
    if (ImGui::Button("Clear", ImVec2(70.0f, 28.0f))) rom_patch_clear(m);
    ImGui::EndDisabled();
    draw_patch_path(m, t);
    if (m->rom_patch_note && m->rom_patch_note[0]) ImGui::TextWrapped("%s", m->rom_patch_note);
    if (m->rom_patch_message[0]) ui_text_wrapped(t->accent, m->rom_patch_message);
    ImGui::EndChild();
}

// The page can have a patch block, a provider or both; with neither it draws nothing. From the
// view switch on, the provider is known to be set.
void draw_mods(LauncherModel* m, const LauncherTheme* t)
{
    if (!m) return;
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    if (!provider && !m->rom_patch_supported) return;
    if (m->rom_patch_supported) {
        draw_rom_patch(m, t);
        if (!provider) return;
        ui_gap(8.0f);
    }
    const bool features = mod_features_available(provider);
    if (features) {
        if (ImGui::RadioButton("Features", m->mods_view == 0)) m->mods_view = 0;
        ImGui::SameLine();
        if (ImGui::RadioButton("Installed packages", m->mods_view == 1)) m->mods_view = 1;
        ImGui::Spacing();
    } else {
        // Overwrites a features view chosen earlier, so draw_mod_features is not reached with a
        // provider that lacks its callbacks.
        m->mods_view = 1;
    }
    draw_mod_store_findings(m, t);
    if (m->mods_view == 0) {
        draw_mod_features(m, t);
        return;
    }
    // draw_packages and draw_package_detail call these two without checking them again.
    if (!provider->package_count || !provider->package_get) return;
    draw_packages(m, t, features);
}
