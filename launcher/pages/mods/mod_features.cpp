// The features view of the mods page: every feature of every installed
// package, grouped and searchable, switched on or off singly or all at once,
// with the owner files a feature needs, its validation findings and its
// options. The list is rebuilt from the provider every frame.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/pages/page_frame.h"
#include "launcher/widgets/launcher_pickers.h"
#include "launcher/model/launcher_texts.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/mods/mods_ui.h"
#include "launcher/pages/setup/setup_ui.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// Shows the provider's features as a grouped list beside a detail pane, and passes each change
// straight back through the provider's callbacks. A feature is known by its index in the
// provider's order when it is selected, and by package id and feature id when it is changed. The
// model holds the search text, the selection and the status line. Owner files come from a system
// dialog that answers at once, or from the built-in browser, which answers in a later frame
// through mod_resource_use_file.
constexpr size_t kResourcePathSize = 1024;

// The owner file the built-in browser was raised for: the browser outlives
// the frame that asked, and the feature list may change under it.
struct PendingResource {
    // Held as copies, because the feature and resource records they come from last only for the
    // frame that asked. An empty resource_id means that no request is waiting.
    std::string package_id;
    std::string feature_id;
    std::string resource_id;
    std::string label;
};
// There is one slot, so a newer request for the built-in browser replaces one that is still
// waiting.
PendingResource s_pending_resource;

void set_resource_path(LauncherModel* m, const char* package_id, const char* feature_id, const char* resource_id,
                       const char* label, const char* path)
{
    const OrbelLauncherCModProvider* p = m->mod_provider;
    // A provider without this callback is treated like one that refuses the path: both end in the
    // error note. The success text is written only after the provider has accepted the file.
    if (p && p->feature_resource_set_path &&
        p->feature_resource_set_path(p->context, package_id, feature_id, resource_id, path)) {
        char text[256];
        std::snprintf(text, sizeof text, "%s verified. Changes apply on PLAY.", label);
        safe_copy(m->mods_status, sizeof m->mods_status, text);
    } else {
        mod_note_error(m);
    }
}

bool feature_matches(const char* search, const OrbelLauncherCModFeature& f)
{
    if (!search[0]) return true;
    // The fields are joined by spaces, so a search may run from one into the next: with the name
    // "Wide View" and the id "wide", "view wide" is found. Both sides go through mod_lowered
    // before they are compared.
    const std::string haystack = std::string(f.name) + " " + f.id + " " + f.group + " " + f.author + " " +
                                 f.description + " " + f.package_name + " " + f.package_id + " " + f.diagnostic;
    return mod_lowered(haystack).find(mod_lowered(search)) != std::string::npos;
}

// Clears the record before the call, so a field the provider does not fill reads as zero or empty
// and not as a value from an earlier use.
bool fetch_feature(const OrbelLauncherCModProvider* p, int index, OrbelLauncherCModFeature* out)
{
    *out = OrbelLauncherCModFeature{};
    return p->feature_get(p->context, index, out) != 0;
}

void toggle_feature(LauncherModel* m, const OrbelLauncherCModFeature& f, bool enabled)
{
    const OrbelLauncherCModProvider* p = m->mod_provider;
    mod_note_result(m, p->feature_enable(p->context, f.package_id, f.id, enabled ? 1 : 0) != 0);
}

void draw_toolbar(LauncherModel* m, const LauncherTheme* t)
{
    draw_mod_install_button(m);
    ImGui::SameLine();
    if (ImGui::Button("Enable all")) set_all_mod_features(m, true);
    ui_item_tooltip("Enable every installed mod feature");
    ImGui::SameLine();
    if (ImGui::Button("Disable all")) set_all_mod_features(m, false);
    ui_item_tooltip("Disable every installed mod feature");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300.0f);
    // Edits the model's buffer in place. The toolbar is drawn before the list is built, so the
    // list is filtered by the new text in the same frame.
    ImGui::InputTextWithHint("##mod_search", "Search features, groups, packages...", m->mods_search,
                             sizeof m->mods_search);
    if (m->mods_status[0]) ui_text_wrapped(t->warn, m->mods_status);
    ImGui::Spacing();
}

void draw_feature_row(LauncherModel* m, const LauncherTheme* t, const ModFeatureListItem& item)
{
    const OrbelLauncherCModFeature& f = item.feature;
    // Both ids are pushed because two packages may use the same feature id, and the check box
    // below has the same name in each row.
    ImGui::PushID(f.package_id);
    ImGui::PushID(f.id);
    // A local copy for ImGui to flip. The item keeps the old state, and the row shows the
    // provider's answer once the list is rebuilt in the next frame.
    bool enabled = f.enabled != 0;
    if (ImGui::Checkbox("##enabled", &enabled)) toggle_feature(m, f, enabled);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s %s", f.enabled ? "Disable" : "Enable", f.name);
    ImGui::SameLine();
    if (f.has_diagnostic) {
        ImGui::PushStyleColor(ImGuiCol_Text, t->warn);
        ImGui::TextUnformatted("!");
        ImGui::PopStyleColor();
        ui_item_tooltip(f.diagnostic);
        ImGui::SameLine();
    }
    char label[400];
    // Two lines: the feature's name, then its package and version. "Wide View" from "Pack" 1.2
    // gives "Wide View" above "Pack  1.2"; without a version the two spaces are left out as well.
    std::snprintf(label, sizeof label, "%s\n%s%s%s", f.name, mod_text_or(f.package_name, f.package_id),
                  f.package_version[0] ? "  " : "", f.package_version);
    // The selection is the provider's index and not the place in this list, which is sorted and
    // filtered. draw_feature_detail hands the same number back to the provider.
    if (ImGui::Selectable(label, item.index == m->mods_selected_feature, 0, ImVec2(0.0f, 44.0f)))
        m->mods_selected_feature = item.index;
    ImGui::PopID();
    ImGui::PopID();
}

void draw_feature_list(LauncherModel* m, const LauncherTheme* t, const std::vector<ModFeatureListItem>& items, int count)
{
    ImGui::BeginChild("##mod_feature_list", ImVec2(330.0f, mod_pane_height()), true);
    for (size_t begin = 0; begin < items.size();) {
        // Finds the end of a run of equal groups, which works only because the list is sorted by
        // group first. For the groups "", "", "Video" the runs are 0 to 2 and 2 to 3, the end not
        // included.
        size_t end = begin + 1;
        while (end < items.size() && std::strcmp(items[end].feature.group, items[begin].feature.group) == 0) ++end;
        const char* group = items[begin].feature.group;
        // Features without a group appear under "General". Their own id keeps that header apart
        // from a group that is really named "General".
        ImGui::PushID(group[0] ? group : "##general");
        // Set in each frame while there is search text, so matches are not hidden in a closed
        // group and a group cannot be folded during a search.
        if (m->mods_search[0]) ImGui::SetNextItemOpen(true);
        if (ImGui::CollapsingHeader(group[0] ? group : "General", ImGuiTreeNodeFlags_DefaultOpen))
            for (size_t i = begin; i < end; ++i) draw_feature_row(m, t, items[i]);
        ImGui::PopID();
        begin = end;
    }
    // The count is the provider's total before filtering, which tells an empty search result from
    // having no features at all.
    if (items.empty()) mod_muted(t, count > 0 ? "No matching features." : "No mod features installed.");
    ImGui::EndChild();
}

void draw_resource(LauncherModel* m, const LauncherTheme* t, const OrbelLauncherCModFeature& f,
                   const OrbelLauncherCModResource& r)
{
    ImGui::PushID(r.id);
    ImGui::TextUnformatted(r.label);
    if (r.description[0]) ImGui::TextWrapped("%s", r.description);
    ui_text_aligned(r.path_valid ? t->heading : t->warn, mod_text_or(r.status, "Not selected"));
    if (r.path[0]) {
        // The last part after either separator; a pointer before the path
        // would be undefined, so a bare name shows from its start.
        const char* cut = std::strrchr(r.path, '/');
        const char* backslash = std::strrchr(r.path, '\\');
        // The later separator wins, since a path may mix both: in D:\mods/disc.bin the slash comes
        // last, so the row shows disc.bin.
        if (backslash && (!cut || backslash > cut)) cut = backslash;
        mod_muted(t, cut ? cut + 1 : r.path);
        ui_item_tooltip(r.path);
    }
    const bool folder = mod_resource_is_folder(r.format);
    const char* button = folder ? (r.path[0] ? "Change folder" : "Select folder")
                                : (r.path[0] ? "Change file" : "Select file");
    if (ImGui::Button(button)) mod_choose_resource(m, f, r);
    ImGui::Spacing();
    ImGui::PopID();
}

void draw_resources(LauncherModel* m, const LauncherTheme* t, const OrbelLauncherCModFeature& f)
{
    const OrbelLauncherCModProvider* p = m->mod_provider;
    // The section needs all three callbacks, as its button would have no use if the chosen path
    // could not be handed over.
    if (!p->feature_resource_count || !p->feature_resource_get || !p->feature_resource_set_path) return;
    const int count = p->feature_resource_count(p->context, f.package_id, f.id);
    if (count <= 0) return;
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    ui_text_aligned(t->accent, "Required owner files");
    for (int i = 0; i < count; ++i) {
        OrbelLauncherCModResource resource{};
        if (!p->feature_resource_get(p->context, f.package_id, f.id, i, &resource)) continue;
        draw_resource(m, t, f, resource);
    }
}

void draw_camera_controls(LauncherModel* m, const LauncherTheme* t, const OrbelLauncherCModFeature& f)
{
    ImGui::Separator();
    ImGui::Spacing();
    ui_text_aligned(t->accent, "3D camera controls");
    ImGui::TextWrapped("%s", f.enabled ? "This mod adds live camera input. Review the current right-stick and keyboard "
                                         "bindings before playing."
                                       : "Enable this feature to expose its camera bindings on the Controller page.");
    // The enabled test comes first, so for a feature that is off the button is not drawn at all.
    if (f.enabled && ImGui::Button("Review Camera Bindings")) {
        m->config_player = 0;
        launcher_set_page(m, 2);
    }
    ImGui::Spacing();
}

void draw_feature_options(LauncherModel* m, const LauncherTheme* t, const OrbelLauncherCModFeature& f)
{
    const OrbelLauncherCModProvider* p = m->mod_provider;
    ImGui::Spacing();
    ImGui::Separator();
    // Carries the last group from one option to the next, so that draw_mod_group_heading can tell
    // when the group changes.
    std::string group;
    for (int i = 0; i < f.option_count; ++i) {
        OrbelLauncherCModOption option{};
        if (!p->feature_option_get(p->context, f.package_id, f.id, i, &option)) continue;
        end_option_texts(&option);
        draw_mod_group_heading(t, &group, option.group, "Configuration");
        draw_mod_feature_option(m, f, option);
    }
}

void draw_feature_detail(LauncherModel* m, const LauncherTheme* t, int count)
{
    const OrbelLauncherCModProvider* p = m->mod_provider;
    OrbelLauncherCModFeature f{};
    // Reads the feature afresh, so a switch flipped in the list earlier in this frame already
    // shows here. The selected feature also stays on view when the search leaves it out of the
    // list.
    if (count <= 0 || !fetch_feature(p, m->mods_selected_feature, &f)) {
        mod_muted(t, "Install or select a feature to configure it.");
        return;
    }
    ui_text_aligned(t->heading, f.name);
    if (f.group[0]) {
        ImGui::SameLine();
        mod_muted(t, f.group);
    }
    ImGui::PushStyleColor(ImGuiCol_Text, t->text_muted);
    ImGui::Text("From %s%s%s", mod_text_or(f.package_name, f.package_id), f.package_version[0] ? " " : "",
                f.package_version);
    ImGui::PopStyleColor();
    if (f.author[0]) draw_linkified_mod_author(f.author, f.author_links, f.author_link_count, t);
    if (f.source_url[0]) {
        mod_muted(t, "Source: ");
        ImGui::SameLine(0.0f, 0.0f);
        setup_url_link(mod_text_or(f.source_name, "Project page"), f.source_url);
    }
    if (f.description[0]) ImGui::TextWrapped("%s", f.description);
    ImGui::Spacing();
    if (f.has_camera_controls) draw_camera_controls(m, t, f);
    draw_resources(m, t, f);
    draw_mod_feature_diagnostics(m, t, f);
    if (f.option_count > 0) draw_feature_options(m, t, f);
}

} // namespace

// Group comes first because draw_feature_list builds its headers from neighbouring items. The
// package id and feature id settle ties, so equal names keep a fixed order. strcmp compares bytes,
// so "Zoom" sorts before "aim".
bool mod_feature_less(const ModFeatureListItem& a, const ModFeatureListItem& b)
{
    const OrbelLauncherCModFeature& x = a.feature;
    const OrbelLauncherCModFeature& y = b.feature;
    if (int c = std::strcmp(x.group, y.group)) return c < 0;
    if (int c = std::strcmp(x.name, y.name)) return c < 0;
    if (int c = std::strcmp(x.package_id, y.package_id)) return c < 0;
    return std::strcmp(x.id, y.id) < 0;
}

std::vector<ModFeatureListItem> mod_feature_list(LauncherModel* m)
{
    const OrbelLauncherCModProvider* p = m->mod_provider;
    const int count = p->feature_count(p->context);
    // Packages can go away between frames, so the selection is pulled back into range: with 3
    // features left, a selection of 5 becomes 2. This happens before the detail pane reads it.
    if (count < 1)
        m->mods_selected_feature = 0;
    else if (m->mods_selected_feature >= count)
        m->mods_selected_feature = count - 1;
    std::vector<ModFeatureListItem> items;
    for (int i = 0; i < count; ++i) {
        ModFeatureListItem item{};
        item.index = i;
        if (!fetch_feature(p, i, &item.feature)) continue;
        // Such a feature is listed only while it is on, which leaves a way to switch it off; after
        // that it drops out of the list.
        if (item.feature.hidden_unless_enabled && !item.feature.enabled) continue;
        if (!feature_matches(m->mods_search, item.feature)) continue;
        items.push_back(item);
    }
    std::stable_sort(items.begin(), items.end(), mod_feature_less);
    return items;
}

void draw_mod_features(LauncherModel* m, const LauncherTheme* t)
{
    // The toolbar goes first because its buttons and search box can change what the list holds.
    // Building the list also corrects the selection, so it must come before the detail pane.
    draw_toolbar(m, t);
    const std::vector<ModFeatureListItem> items = mod_feature_list(m);
    const int count = m->mod_provider->feature_count(m->mod_provider->context);
    draw_feature_list(m, t, items, count);
    ImGui::SameLine();
    ImGui::BeginChild("##mod_feature_detail", ImVec2(0.0f, mod_pane_height()), true);
    draw_feature_detail(m, t, count);
    ImGui::EndChild();
}

void draw_mod_feature_diagnostics(LauncherModel* m, const LauncherTheme* t, const OrbelLauncherCModFeature& f)
{
    // The text can be present without the warning flag; it is then shown in the muted colour as a
    // plain remark.
    if (f.diagnostic[0]) {
        ImGui::Spacing();
        ui_text_wrapped(f.has_diagnostic ? t->warn : t->text_muted, f.diagnostic);
    }
    const OrbelLauncherCModProvider* p = m->mod_provider;
    // These callbacks are optional. Without them the feature's own diagnostic above is still
    // shown.
    if (!p->diagnostic_count || !p->diagnostic_get) return;
    const int count = p->diagnostic_count(p->context, f.package_id, f.id);
    if (count < 1) return;
    ImGui::Spacing();
    ui_text_aligned(t->accent, "Validation");
    ImGui::Separator();
    for (int i = 0; i < count; ++i) {
        OrbelLauncherCModDiagnostic d{};
        if (!p->diagnostic_get(p->context, f.package_id, f.id, i, &d)) continue;
        ImGui::PushID(i);
        ui_text_wrapped(d.severity == 2 ? t->warn : t->text_muted, d.message);
        // Pushed whether or not either line below is drawn, so the single pop always matches.
        ImGui::PushStyleColor(ImGuiCol_Text, t->text_muted);
        if (d.resource[0]) ImGui::Text("Resource: %s", d.resource);
        // Puts the package before the feature, as in "pack / feature", and drops the slash when no
        // package is named.
        if (d.other_feature[0])
            ImGui::Text("Also involved: %s%s%s", d.other_package, d.other_package[0] ? " / " : "", d.other_feature);
        ImGui::PopStyleColor();
        ImGui::PopID();
    }
}

void set_all_mod_features(LauncherModel* m, bool enabled)
{
    const OrbelLauncherCModProvider* p = m->mod_provider;
    // The buttons are drawn without checking these callbacks, so a provider that lacks one makes
    // the press do nothing.
    if (!p || !p->feature_count || !p->feature_get || !p->feature_enable) return;
    const int count = p->feature_count(p->context);
    // The whole list is read before anything is changed. It serves both as the work list and as
    // the record of the old states for the undo, and a read that fails here leaves all features as
    // they were.
    std::vector<OrbelLauncherCModFeature> snapshot;
    for (int i = 0; i < count; ++i) {
        snapshot.emplace_back();
        if (!fetch_feature(p, i, &snapshot.back())) {
            mod_note_error(m);
            return;
        }
    }
    std::vector<size_t> changed;
    const int target = enabled ? 1 : 0;
    for (size_t i = 0; i < snapshot.size(); ++i) {
        const OrbelLauncherCModFeature& f = snapshot[i];
        // Features already in the wanted state are skipped, so they are not in the changed list
        // and an undo leaves them alone.
        if ((f.enabled != 0) == enabled) continue;
        if (p->feature_enable(p->context, f.package_id, f.id, target)) {
            changed.push_back(i);
            continue;
        }
        // The undo calls below may overwrite the provider's error.
        const char* error = p->error ? p->error(p->context) : nullptr;
        // Copied at once, since the pointer belongs to the provider and the undo calls follow. A
        // null becomes an empty text, which leads to mod_note_error below.
        const std::string kept = error ? error : "";
        // Undone in reverse, last change first. If A and C were switched and E then fails, C is
        // put back and then A, each to the state in the snapshot.
        for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
            const OrbelLauncherCModFeature& undo = snapshot[*it];
            p->feature_enable(p->context, undo.package_id, undo.id, undo.enabled ? 1 : 0);
        }
        if (!kept.empty())
            safe_copy(m->mods_status, sizeof m->mods_status, kept.c_str());
        else
            mod_note_error(m);
        return;
    }
    safe_copy(m->mods_status, sizeof m->mods_status, enabled ? kModAllEnabledText : kModAllDisabledText);
}

// Only these two exact spellings mean a folder; another case or an empty format counts as a file.
// The format must not be null, since strcmp reads it.
bool mod_resource_is_folder(const char* format)
{
    return std::strcmp(format, "directory") == 0 || std::strcmp(format, "folder") == 0;
}

// Splits at commas and drops empty pieces: "*.bin,,*.iso" gives "*.bin" and "*.iso". Null gives an
// empty list. Spaces are kept, so "a, b" yields "a" and " b".
std::vector<std::string> mod_resource_patterns(const char* file_patterns)
{
    std::vector<std::string> pieces;
    const std::string text = file_patterns ? file_patterns : "";
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (comma == std::string::npos) break;
        // After a trailing comma start equals the length of the text. substr allows that and
        // returns an empty piece, which is dropped before the loop ends.
        start = comma + 1;
    }
    return pieces;
}

// A negative answer from the system dialog hands the request to the built-in browser and returns
// without a path. An answer of 1 with a path is applied at once, and any other answer changes
// nothing.
void mod_choose_resource(LauncherModel* m, const OrbelLauncherCModFeature& f, const OrbelLauncherCModResource& r)
{
    char path[kResourcePathSize] = {};
    int answer = 0;
    if (mod_resource_is_folder(r.format)) {
        answer = launcher_pick_folder(r.label, path, sizeof path);
        if (answer < 0) {
            // Remembered before the browser opens, because its answer brings only a path and not
            // the feature or resource it was meant for.
            s_pending_resource = {f.package_id, f.id, r.id, r.label};
            builtin_picker_open(m, kPickerModResourceFolder, r.label, nullptr, 0, nullptr, false);
            return;
        }
    } else {
        const std::vector<std::string> pieces = mod_resource_patterns(r.file_patterns);
        std::vector<const char*> patterns;
        // These pointers lead into the strings in pieces, so pieces must stay alive and unchanged
        // until the dialog call is done. Looping by reference matters: a copy would be gone after
        // each step.
        for (const std::string& piece : pieces) patterns.push_back(piece.c_str());
        const char* description = r.file_description[0] ? r.file_description : nullptr;
        answer = launcher_try_pick_file(r.label, patterns.empty() ? nullptr : patterns.data(),
                                        static_cast<int>(patterns.size()), description, path, sizeof path);
        if (answer < 0) {
            s_pending_resource = {f.package_id, f.id, r.id, r.label};
            builtin_picker_open(m, kPickerModResource, r.label, patterns.empty() ? nullptr : patterns.data(),
                                static_cast<int>(patterns.size()), description, false);
            return;
        }
    }
    if (answer != 1 || !path[0]) return;
    set_resource_path(m, f.package_id, f.id, r.id, r.label, path);
}

void mod_resource_use_file(LauncherModel* m, const char* path)
{
    // A path that arrives while no request is waiting is ignored, as there is no resource to give
    // it to.
    if (!m || !path || !path[0] || s_pending_resource.resource_id.empty()) return;
    // The slot is copied and emptied before the provider is called, so one request takes one
    // answer, whether or not the provider accepts the file.
    const PendingResource pending = s_pending_resource;
    s_pending_resource = PendingResource{};
    set_resource_path(m, pending.package_id.c_str(), pending.feature_id.c_str(), pending.resource_id.c_str(),
                      pending.label.c_str(), path);
}
