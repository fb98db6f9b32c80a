// The option editors of the mods page (boolean, choice, integer, text), the
// feature option row that sends a changed value to the provider, and the
// author line whose names become links. Values cross to the provider as
// text; an editor returns true only when the user committed a new value.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "launcher/model/launcher_texts.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/mods/mods_ui.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// Draws one mod option as an ImGui editor and turns what the user did into a text value.
// draw_mod_option_editor picks the editor by kind, the editor rewrites the caller's value buffer,
// and draw_mod_feature_option hands that buffer on when the editor reports a commit. Integer and
// text edits last several frames, so their unfinished state lives in statics matched by ImGui id;
// callers must push an id for each option first. The author line works apart from this:
// mod_author_pieces splits the text and draw_linkified_mod_author draws the pieces.
constexpr float kEditorColumn = 260.0f;
constexpr float kEditorWidth = 230.0f;
// Also sizes the value buffer in draw_mod_feature_option, so a value holds at most 127 bytes and
// its terminator.
constexpr size_t kTextBufferSize = 128;

// The integer being edited and the option text it was taken from, so a
// change made by the provider shows while the user's edit survives frames.
struct ModIntegerEditState {
    int64_t value = 0;
    std::string source;
};

// One edit buffer shared by every text editor: only its owner (the field
// being typed in) shows the typing, every other one shows its value.
char s_text_buffer[kTextBufferSize];
// 0 means that no field owns the buffer; ImGui uses 0 for "no item".
ImGuiID s_text_owner = 0;
std::unordered_map<ImGuiID, ModIntegerEditState> s_integer_states;

// The width set at the end applies to the next item only, so the caller must submit its editor
// directly after this call.
void editor_label(const OrbelLauncherCModOption& option)
{
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(option.label);
    ImGui::SameLine(kEditorColumn);
    ImGui::SetNextItemWidth(kEditorWidth);
}

// The id an item labelled label gets in the current scope. ImGui::GetID
// would also keep that id alive, which hides from the integer field's group
// that its own text field is the active item.
ImGuiID scope_id(const char* label)
{
    // The hash is seeded with the top of the id stack, so it matches the widget's own id only when
    // both are made in the same PushID scope.
    return ImHashStr(label, 0, ImGui::GetCurrentWindow()->IDStack.back());
}

// Takes a whole base-10 number with nothing after it: "42" passes, while "42x", an empty text and
// anything outside int64 fail. On failure *out keeps its old value.
bool parse_int64(const char* text, int64_t* out)
{
    if (!text) return false;
    // strtoll sets errno on overflow but does not clear it, so a stale ERANGE would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE) return false;
    // strtoll accepts "+" or "-" alone as no digits: end stays at text then.
    *out = value;
    return true;
}

} // namespace

// Text that is no number counts as min, and a number outside the range is pulled to the nearer
// bound: with 0 to 10, "25" shows 10. The value is not moved onto a step here; that waits for
// mod_integer_committed.
int64_t mod_integer_shown(const char* value, int64_t min, int64_t max)
{
    int64_t number = min;
    if (!parse_int64(value, &number)) number = min;
    if (number > max) number = max;
    if (number < min) number = min;
    return number;
}

// Clamps the value, then rounds it down to min plus a multiple of step. With min -5, max 10 and
// step 4, the value 8 lies 13 above min, 13 % 4 is 1, and the result is 7.
int64_t mod_integer_committed(int64_t value, int64_t min, int64_t max, int64_t step)
{
    // A zero or negative step becomes 1, which keeps the modulo below from dividing by zero.
    if (step < 2) step = 1;
    if (value > max) value = max;
    if (value < min) value = min;
    // The distance from min can exceed int64 when the range spans both signs.
    const uint64_t distance = static_cast<uint64_t>(value) - static_cast<uint64_t>(min);
    // Unsigned arithmetic wraps where int64 would overflow. The remainder is at most the distance,
    // so the result does not drop below min.
    return static_cast<int64_t>(static_cast<uint64_t>(value) - distance % static_cast<uint64_t>(step));
}

// Only the exact text "true" draws as checked; "True" or "1" draws as unchecked.
bool draw_mod_bool_option(const OrbelLauncherCModOption& option, char* value, size_t value_size)
{
    bool checked = std::strcmp(value, "true") == 0;
    if (!ImGui::Checkbox(option.label, &checked)) return false;
    safe_copy(value, value_size, checked ? "true" : "false");
    return true;
}

// The choices are fetched from the provider on every frame, first to find the label for the closed
// combo and again for the list while it is open.
bool draw_mod_choice_option(const OrbelLauncherCModOption& option, const OrbelLauncherCModProvider* provider,
                            const char* package_id, const char* feature_id, char* value, size_t value_size)
{
    // Package options take choice_get, feature options feature_choice_get.
    auto fetch = [&](int index, OrbelLauncherCModChoice* out) {
        *out = OrbelLauncherCModChoice{};
        if (!provider) return false;
        if (feature_id) return provider->feature_choice_get &&
                               provider->feature_choice_get(provider->context, package_id, feature_id, option.id,
                                                            index, out) != 0;
        return provider->choice_get && provider->choice_get(provider->context, package_id, option.id, index, out) != 0;
    };
    // The raw value stays as the preview when no choice matches it, so an unknown value remains
    // visible.
    std::string preview = value;
    OrbelLauncherCModChoice choice;
    for (int i = 0; i < option.choice_count; ++i) {
        if (fetch(i, &choice) && std::strcmp(choice.value, value) == 0) {
            preview = choice.label[0] ? choice.label : choice.value;
            break;
        }
    }
    editor_label(option);
    bool picked = false;
    if (ImGui::BeginCombo("##choice", preview.c_str())) {
        for (int i = 0; i < option.choice_count; ++i) {
            if (!fetch(i, &choice)) continue;
            ImGui::PushID(i);
            const bool current = std::strcmp(choice.value, value) == 0;
            // The value buffer changes inside this loop, so later rows compare against the new
            // pick; picked keeps a second row from replacing it.
            if (ImGui::Selectable(choice.label[0] ? choice.label : choice.value, current) && !picked) {
                safe_copy(value, value_size, choice.value);
                picked = true;
            }
            if (current) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    return picked;
}

// The id comes from the caller's PushID scope, so each option has its own entry in
// s_integer_states although the label is the same for all.
bool draw_mod_integer_option(const OrbelLauncherCModOption& option, char* value, size_t value_size)
{
    const int64_t shown = mod_integer_shown(value, option.min, option.max);
    editor_label(option);
    const auto [entry, fresh] = s_integer_states.try_emplace(scope_id("##integer"));
    ModIntegerEditState& state = entry->second;
    // While the user types, the provider's text still equals source and the edit is kept. If the
    // provider refuses a commit or changes the value itself, the texts differ and the edit is
    // replaced.
    if (fresh || state.source != value) {
        state.value = shown;
        state.source = value;
    }
    const int64_t step = option.step < 2 ? 1 : option.step;
    const bool changed = ImGui::InputScalar("##integer", ImGuiDataType_S64, &state.value, &step, &step, "%" PRId64);
    const bool left_after_edit = ImGui::IsItemDeactivatedAfterEdit();
    // A change while the field is active waits until the field is left, so half-typed numbers are
    // not sent. A change with no active item commits at once.
    if (!left_after_edit && !(changed && !ImGui::IsItemActive())) return false;
    state.value = mod_integer_committed(state.value, option.min, option.max, option.step);
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, state.value);
    safe_copy(value, value_size, text);
    state.source = value;
    return true;
}

// Before a field is activated the shared buffer is refilled with its option's value on each frame,
// so typing starts from the right text when ownership is taken.
bool draw_mod_text_option(const OrbelLauncherCModOption& option, char* value, size_t value_size)
{
    editor_label(option);
    const ImGuiID id = scope_id("##text");
    if (s_text_owner != id) safe_copy(s_text_buffer, sizeof s_text_buffer, option.value);
    ImGui::InputText("##text", s_text_buffer, sizeof s_text_buffer);
    if (ImGui::IsItemActivated()) s_text_owner = id;
    bool committed = false;
    // Typing a character and deleting it again is an edit that changes nothing.
    if (ImGui::IsItemDeactivatedAfterEdit() && std::strcmp(s_text_buffer, value) != 0) {
        safe_copy(value, value_size, s_text_buffer);
        committed = true;
    }
    // The owner check keeps a field that is being left from releasing a buffer another field has
    // already claimed.
    if (ImGui::IsItemDeactivated() && s_text_owner == id) s_text_owner = 0;
    return committed;
}

bool draw_mod_option_editor(const OrbelLauncherCModOption& option, const OrbelLauncherCModProvider* provider,
                            const char* package_id, const char* feature_id, char* value, size_t value_size)
{
    bool changed = false;
    switch (option.kind) {
    case 0: changed = draw_mod_bool_option(option, value, value_size); break;
    case 1: changed = draw_mod_choice_option(option, provider, package_id, feature_id, value, value_size); break;
    case 2: changed = draw_mod_integer_option(option, value, value_size); break;
    case 3: changed = draw_mod_text_option(option, value, value_size); break;
    default: break;
    }
    // A disabled editor does not count as hovered, so it shows no tooltip.
    if (option.description[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", option.description);
    return changed;
}

// Drops every unfinished edit. The integer map only grows while editors are drawn; this is where
// it is emptied.
void mod_editors_reset()
{
    s_text_buffer[0] = '\0';
    s_text_owner = 0;
    s_integer_states.clear();
}

// Ends every text array in its last byte, so string calls on a record filled by the provider stop
// inside the array. A shorter text is unchanged; one that fills its array loses its last byte.
void end_option_texts(OrbelLauncherCModOption* o)
{
    o->id[sizeof o->id - 1] = '\0';
    o->label[sizeof o->label - 1] = '\0';
    o->description[sizeof o->description - 1] = '\0';
    o->group[sizeof o->group - 1] = '\0';
    o->value[sizeof o->value - 1] = '\0';
    o->default_value[sizeof o->default_value - 1] = '\0';
}

// Edits a local copy of the value, so the option record stays as it was and the next frame shows
// whatever the provider then reports.
void draw_mod_feature_option(LauncherModel* model, const OrbelLauncherCModFeature& feature,
                             const OrbelLauncherCModOption& option)
{
    const OrbelLauncherCModProvider* provider = model->mod_provider;
    ImGui::PushID(option.id);
    char value[kTextBufferSize];
    safe_copy(value, sizeof value, option.value);
    const bool disabled = option.disabled != 0;
    if (disabled) ImGui::BeginDisabled();
    const bool changed =
        draw_mod_option_editor(option, provider, feature.package_id, feature.id, value, sizeof value);
    if (disabled) ImGui::EndDisabled();
    if (!disabled && changed) {
        // A missing feature_set_option counts as a failure and is reported like a refused value.
        mod_note_result(model, provider->feature_set_option &&
                                   provider->feature_set_option(provider->context, feature.package_id, feature.id,
                                                                option.id, value));
    }
    ImGui::PopID();
}

// Repeatedly takes the link label found earliest in the remaining text. "Red and Blue" with links
// for Blue and Red gives "by: ", the link Red at 0, the plain text " and " from 3 to 7, and the
// link Blue at 8. An empty url marks plain text, and a null or empty author gives no pieces.
std::vector<ModAuthorPiece> mod_author_pieces(const char* author, const OrbelLauncherCModAuthorLink* links,
                                              int link_count)
{
    std::vector<ModAuthorPiece> pieces;
    if (!author || !author[0]) return pieces;
    pieces.push_back({"by: ", ""});
    const std::string text = author;
    const int count = links ? std::min(std::max(link_count, 0), 8) : 0;
    size_t position = 0;
    for (;;) {
        size_t best = std::string::npos;
        int best_link = -1;
        for (int i = 0; i < count; ++i) {
            const OrbelLauncherCModAuthorLink& link = links[i];
            const std::string label(link.label, strnlen(link.label, sizeof link.label));
            // An empty label would match at position without moving it forward, and the outer loop
            // would not end.
            if (label.empty() || !link.url[0]) continue;
            const size_t at = text.find(label, position);
            // The strict comparison lets the earlier link in the array win when two labels match
            // at the same place.
            if (at != std::string::npos && (best == std::string::npos || at < best)) {
                best = at;
                best_link = i;
            }
        }
        if (best_link < 0) {
            if (position < text.size()) pieces.push_back({text.substr(position), ""});
            break;
        }
        const OrbelLauncherCModAuthorLink& link = links[best_link];
        const std::string label(link.label, strnlen(link.label, sizeof link.label));
        if (best > position) pieces.push_back({text.substr(position, best - position), ""});
        pieces.push_back({label, std::string(link.url, strnlen(link.url, sizeof link.url))});
        position = best + label.size();
        if (position >= text.size()) break;
    }
    return pieces;
}

void draw_linkified_mod_author(const char* author, const OrbelLauncherCModAuthorLink* links, int link_count,
                               const LauncherTheme* theme)
{
    const std::vector<ModAuthorPiece> pieces = mod_author_pieces(author, links, link_count);
    bool first = true;
    for (const ModAuthorPiece& piece : pieces) {
        // Zero spacing joins the pieces into one line; the blanks between names are part of the
        // text itself.
        if (!first) ImGui::SameLine(0.0f, 0.0f);
        first = false;
        if (piece.url.empty()) {
            ImGui::PushStyleColor(ImGuiCol_Text, theme->text_muted);
            ImGui::TextUnformatted(piece.text.c_str());
            ImGui::PopStyleColor();
        } else {
            setup_url_link(piece.text.c_str(), piece.url.c_str());
        }
    }
}
