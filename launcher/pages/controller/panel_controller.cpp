// The controller panel (see controller_ui.h). A pad another shown player
// holds is listed but cannot be chosen, so two players never pick the same
// pad from the list; the pad assignment of the binding facade may still
// share one pad when only one is connected. Two pads of one model share a
// GUID: each connected one is listed by its device id, the second and later
// numbered, so either can be chosen.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "launcher/pages/controller/controller_ui.h"
#include "launcher/binds/launcher_binds.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/widgets/settings_widgets.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// These values are stored in settings.input_source and compared with <= as well as ==: anything at
// or below kSourceNone counts as no source.
enum : int32_t { kSourceNone = 0, kSourceKeyboard = 1, kSourceGamepad = 2 };
enum : int32_t { kModeAnalog = 1, kModeDigital = 2 };
// Remembered pads are added first, then the player's own, then the connected ones, so a full list
// keeps them in that order and drops the rest.
constexpr size_t kMaxEntries = 32;
constexpr float kMinCardWidth = 300.0f;
// Used when the profile lists no modes of its own; the array order is the order of the buttons on
// the card.
constexpr LauncherPadMode kBuiltInModes[2] = {{kModeAnalog, "Analog", 0}, {kModeDigital, "D-Pad", 0}};

bool is_psx(const LauncherModel* m) { return m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0; }

bool has_mode_list(const LauncherModel* m) { return m->profile && m->profile->pad_modes && m->profile->pad_mode_count > 0; }

// The model's text fields are fixed arrays, so the read stops at the array's size even if no
// terminator is found within it.
std::string field_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::string guid_of(const LauncherModel* m, int p) { return field_text(m->settings.device_name[p], sizeof m->settings.device_name[p]); }

// "Gamepad" counts as no name at all, so callers fall back to a better one: a remembered name, the
// GUID or "Controller".
bool placeholder(const std::string& name) { return name.empty() || name == "Gamepad"; }

// reload_player_display is called with players counted from 1, unlike the 0-based indices used in
// the rest of these functions.
void rebuild_labels(LauncherModel* m)
{
    for (int player = 1; player <= kLauncherMaxPlayers; ++player) reload_player_display(m, player);
}

// Clears the device id, name and GUID along with the source, since the link and selection checks
// read them and would otherwise still see the old pad. The index k must already be within the
// player range.
void clear_source(LauncherModel* m, int k, int32_t source)
{
    m->settings.input_source[k] = source;
    m->pad_device_id[k] = 0;
    m->pad_display_name[k][0] = '\0';
    m->settings.device_name[k][0] = '\0';
}

} // namespace

void controller_draw_source_selectables(LauncherModel* m, int p)
{
    const int k = std::clamp(p, 0, kLauncherMaxPlayers - 1);
    const int32_t source = m->settings.input_source[k];
    if (ImGui::Selectable("None", source == kSourceNone)) {
        clear_source(m, k, kSourceNone);
        if (is_psx(m)) rebuild_labels(m);
    }
    // With the two built-in modes a keyboard player cannot pick Analog (see draw_mode_row), so
    // choosing the keyboard also moves the mode to digital. A profile with its own mode list keeps
    // the mode it had.
    const bool keyboard_digital = m->pad_mode_setting && m->pad_mode_selectable && !has_mode_list(m);
    // Only the first player is offered the mouse, and only where the model allows it; the others
    // get a single keyboard row.
    if (p != 0 || !m->offer_mouse) {
        if (ImGui::Selectable("Keyboard", source == kSourceKeyboard)) {
            clear_source(m, k, kSourceKeyboard);
            if (keyboard_digital) m->settings.pad_mode[k] = kModeDigital;
            if (is_psx(m)) rebuild_labels(m);
        }
    } else {
        // Both rows set the same source and differ only in keyboard_mouse, so the selected test
        // compares that flag too; otherwise both would appear chosen at once.
        for (int mouse : {1, 0}) {
            const bool selected = source == kSourceKeyboard && (m->settings.keyboard_mouse != 0) == (mouse != 0);
            if (ImGui::Selectable(mouse ? "Keyboard + Mouse" : "Keyboard", selected)) {
                clear_source(m, k, kSourceKeyboard);
                if (keyboard_digital) m->settings.pad_mode[k] = kModeDigital;
                m->settings.keyboard_mouse = mouse;
            }
        }
    }
    // Built again on each frame the combo is open, so a pad plugged in or removed meanwhile shows
    // up in the list.
    const std::vector<ControllerSourceEntry> entries = controller_source_entries(m, k, g_pads, g_pad_count);
    for (size_t i = 0; i < entries.size(); ++i) {
        const ControllerSourceEntry& entry = entries[i];
        const bool selected = controller_entry_is_players(m, k, entry, g_pads, g_pad_count);
        const bool taken = controller_pad_taken(m, k, entry, g_pads, g_pad_count);
        // Two entries may carry the same label, and ImGui derives a widget's identity from its
        // label; the index keeps them apart.
        ImGui::PushID(static_cast<int>(i));
        ImGui::BeginDisabled(taken);
        if (ImGui::Selectable(controller_entry_label(entry).c_str(), selected) && !taken)
            controller_choose_pad(m, k, entry);
        ImGui::EndDisabled();
        ImGui::PopID();
    }
    // A disabled row in place of an empty stretch; its return value is ignored because it cannot
    // be chosen.
    if (entries.empty()) {
        ImGui::BeginDisabled();
        ImGui::Selectable("(no gamepad connected)", false);
        ImGui::EndDisabled();
    }
}

namespace {

// Draws one button per mode, sharing the inner width equally with 4 pixels between them. The index
// i is used directly on the settings arrays, so the caller must keep it in range.
void draw_mode_row(LauncherModel* m, const LauncherTheme* t, int i, float inner)
{
    const bool listed = has_mode_list(m);
    const LauncherPadMode* modes = listed ? m->profile->pad_modes : kBuiltInModes;
    const int count = listed ? std::min<int>(m->profile->pad_mode_count, 8) : 2;
    // The gaps come off before the division: with inner 300 and two modes, (300 - 4) / 2 gives 148
    // pixels each.
    const float width = (inner - static_cast<float>(count - 1) * 4.0f) / static_cast<float>(count);
    // The lock applies to the built-in pair only; a profile's own modes are all open to the
    // keyboard.
    const bool keyboard_lock = m->settings.input_source[i] == kSourceKeyboard && !listed;
    for (int b = 0; b < count; ++b) {
        if (b > 0) ImGui::SameLine(0.0f, 4.0f);
        ImGui::PushID(b);
        const bool locked = keyboard_lock && modes[b].id == kModeAnalog;
        const bool current = m->settings.pad_mode[i] == modes[b].id;
        // Locked is tested before current, so an Analog button the keyboard cannot use never takes
        // the accent colour, even if that mode is still stored.
        const ImVec4 bg = locked ? t->control : current ? t->accent : t->control;
        ImGui::PushStyleColor(ImGuiCol_Button, bg);
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, locked ? t->control : current ? t->accent : t->control_hover);
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, locked ? t->control : t->accent);
        ImGui::PushStyleColor(ImGuiCol_Text, locked ? t->text_muted : current ? t->on_accent : t->text);
        ImGui::BeginDisabled(locked);
        if (ImGui::Button(modes[b].label ? modes[b].label : "", ImVec2(width, 28.0f)) && !locked &&
            m->pad_mode_setting && m->pad_mode_selectable) {
            // A profile's mode id is stored as it is, while the built-in path can only write
            // kModeAnalog or kModeDigital.
            if (listed) m->settings.pad_mode[i] = modes[b].id;
            else if (modes[b].id == kModeDigital || m->settings.input_source[i] != kSourceKeyboard)
                m->settings.pad_mode[i] = modes[b].id >= kModeDigital ? kModeDigital : kModeAnalog;
        }
        ImGui::EndDisabled();
        ImGui::PopStyleColor(4);
        ImGui::PopID();
    }
    ui_gap(6.0f);
}

// A gamepad that is not plugged in reads "disconnected", so a card never
// calls a pad connected that the game would not find.
void draw_connection_state(const LauncherModel* m, const LauncherTheme* t, int k, float width)
{
    const ControllerLink link = controller_player_link(m, k, g_pads, g_pad_count);
    const bool connected = link == ControllerLink::kConnected;
    const char* text = connected ? "connected" : link == ControllerLink::kDisconnected ? "disconnected" : "not assigned";
    const ImVec4& colour = connected ? t->ok : link == ControllerLink::kDisconnected ? t->warn : t->text_muted;
    // The mark's 10 pixels, a gap of 8 and the text are centred as one group. With width 140 and a
    // text 62 wide the group is 80, so it starts 30 pixels in and the text 18 after that.
    const float group = 10.0f + 8.0f + ImGui::CalcTextSize(text).x;
    const ImVec2 box = ImGui::GetCursorScreenPos();
    const float font = ImGui::GetFontSize();
    const ImVec2 start(box.x + std::max(0.0f, (width - group) * 0.5f), box.y + (32.0f - font) * 0.5f);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec2 centre(start.x + 5.0f, start.y + font * 0.5f);
    // A filled dot means connected and a ring means either other state, so the shape tells them
    // apart as well as the colour.
    if (connected) draw->AddCircleFilled(centre, 5.0f, ImGui::GetColorU32(colour));
    else draw->AddCircle(centre, 4.5f, ImGui::GetColorU32(colour), 0, 1.5f);
    draw->AddText(ImVec2(start.x + 18.0f, start.y), ImGui::GetColorU32(colour), text);
    // Draw list calls do not move ImGui's cursor; this reserves the space, as high as the
    // "Configure" button beside it.
    ImGui::Dummy(ImVec2(width, 32.0f));
}

void draw_card(LauncherModel* m, const LauncherTheme* t, int i)
{
    // The clamped index is used for the model's per-player arrays, while the title counts from i.
    const int k = std::min(i, kLauncherMaxPlayers - 1);
    char title[40];
    if (i == 0 && m->netplay_enabled) std::snprintf(title, sizeof title, "PLAYER %d / NETPLAY", controller_netplay_seat(m));
    else std::snprintf(title, sizeof title, "PLAYER %d", i + 1);
    eyebrow(title);

    const bool has_pictures = m->profile && m->profile->pad_image_analog;
    // The digital picture appears only when the mode is fixed at 2. Where the player may switch
    // modes, the analog picture stays whichever mode is chosen.
    const LauncherTexture& picture = !has_pictures                                            ? g_pad
                                     : (!m->pad_mode_selectable && m->fixed_pad_mode == 2) ? g_pad_digital
                                                                                           : g_pad_analog;
    const float inner = ImGui::GetContentRegionAvail().x;
    image_fit_centered(picture, 120.0f, 78.0f, inner);
    ui_gap(6.0f);
    if (m->pad_mode_setting && m->pad_mode_selectable) draw_mode_row(m, t, i, inner);

    ImGui::SetNextItemWidth(inner);
    // Each card uses the same "##src" id; the PushID and the child windows around the card in
    // panel_controller_draw keep the combos distinct.
    if (ImGui::BeginCombo("##src", controller_source_preview(m, k).c_str())) {
        controller_draw_source_selectables(m, i);
        ImGui::EndCombo();
    }
    ui_gap(4.0f);
    const float half = (inner - t->gap_s) * 0.5f;
    if (ImGui::Button("Configure", ImVec2(half, 32.0f))) {
        m->config_player = k;
        m->page = 2;
    }
    ImGui::SameLine(0.0f, t->gap_s);
    draw_connection_state(m, t, k, half);
}

} // namespace

// Tries the launch record, then a name match among the lobby members, and falls back to 1 whenever
// a callback or the name is lacking. Slots and seats come counted from 0 and are returned counted
// from 1, so local_slot 2 gives 3.
int controller_netplay_seat(const LauncherModel* model)
{
    const OrbelLauncherCNetplayCallbacks* np = model->netplay;
    if (!np || !np->ctx) return 1;
    OrbelLauncherCNetplayLaunch launch{};
    if (np->fill_launch && np->fill_launch(np->ctx, &launch) && launch.valid && launch.local_slot >= 0)
        return launch.local_slot + 1;
    // The name in the settings comes first; the callback's name is asked for only when that is
    // empty, and a null from it counts as empty.
    std::string name = field_text(model->settings.player_name, sizeof model->settings.player_name);
    if (name.empty() && np->player_name) {
        const char* own = np->player_name(np->ctx);
        name = own ? own : "";
    }
    if (name.empty() || !np->member_count || !np->member_get) return 1;
    const int count = np->member_count(np->ctx);
    for (int i = 0; i < count; ++i) {
        OrbelLauncherCNetplayMember member{};
        if (!np->member_get(np->ctx, i, &member)) continue;
        // The first member with the name decides. A negative seat means none was given, so the
        // position in the list stands in: index 1 gives 2.
        if (field_text(member.name, sizeof member.name) == name) return member.seat >= 0 ? member.seat + 1 : i + 1;
    }
    return 1;
}

ControllerLink controller_player_link(const LauncherModel* model, int player, const LauncherPadInfo* pads, int count)
{
    const int k = std::clamp(player, 0, kLauncherMaxPlayers - 1);
    const int32_t source = model->settings.input_source[k];
    // This also catches negative values, so the checks below deal only with the keyboard and
    // gamepads.
    if (source <= kSourceNone) return ControllerLink::kNotAssigned;
    if (source != kSourceGamepad) return ControllerLink::kConnected;
    // A pad is the player's by its GUID, else by its device id; a player
    // given neither takes whichever pad is there.
    if (!pads) count = 0;
    // The GUID decides alone when there is one; the device id is then not looked at, so another
    // pad of the same model also counts as connected.
    const std::string guid = guid_of(model, k);
    const int32_t id = model->pad_device_id[k];
    for (int i = 0; i < count; ++i) {
        const bool mine = !guid.empty() ? guid == field_text(pads[i].guid, sizeof pads[i].guid)
                                        : id == 0 || pads[i].device_id == id;
        if (mine) return ControllerLink::kConnected;
    }
    return ControllerLink::kDisconnected;
}

int controller_panel_players(const LauncherModel* model)
{
    int n = std::clamp(model->player_count, 1, kLauncherMaxPlayers);
    // Only the number of cards is reduced; the settings of the players beyond the second stay
    // untouched.
    if (is_psx(model) && n > 2 && !model->settings.multitap) n = 2;
    return n;
}

int controller_card_columns(float width, float gap, int players)
{
    // n cards need n * 300 + (n - 1) * gap pixels, which is why one gap is added to the width
    // first. With gap 20, a width of 940 gives 960 / 320 = 3 columns, and 939 gives 2.
    const int columns = static_cast<int>((width + gap) / (kMinCardWidth + gap));
    // The inner max keeps the upper bound from falling below 1, which std::clamp requires.
    return std::clamp(columns, 1, std::max(players, 1));
}

std::vector<ControllerSourceEntry> controller_source_entries(const LauncherModel* model, int player,
                                                             const LauncherPadInfo* pads, int count)
{
    std::vector<ControllerSourceEntry> out;
    if (!pads) count = 0;
    const int p = std::clamp(player, 0, kLauncherMaxPlayers - 1);
    // Tells by GUID alone whether any pad of that model is plugged in.
    auto connected = [&](const std::string& guid) {
        for (int i = 0; i < count; ++i)
            if (guid == field_text(pads[i].guid, sizeof pads[i].guid)) return true;
        return false;
    };
    // Pads of one model are numbered in SDL's order, the same in every list.
    auto copy_of = [&](const std::string& guid, int32_t id) {
        // Counts the pads of this GUID that come before the given one. If ids 4, 7 and 9 are
        // plugged in and 4 and 9 share a GUID, 4 gets copy 1 and 9 gets copy 2.
        int copy = 1;
        for (int i = 0; i < count && pads[i].device_id != id; ++i)
            if (guid == field_text(pads[i].guid, sizeof pads[i].guid)) ++copy;
        return copy;
    };
    // A connected entry is its pad (by device id); a gone one, its GUID.
    auto add = [&](const std::string& guid, std::string name, int32_t id, bool is_connected) {
        // A pad without a GUID is never listed, since the GUID is what a player's choice is later
        // matched by.
        if (guid.empty() || out.size() >= kMaxEntries) return;
        // The first entry for a pad wins, and its name with it, so the sources with the better
        // names are added earlier. Connected pads 4 and 9 of one GUID both stay, but a second add
        // of 4 is dropped.
        for (const ControllerSourceEntry& e : out)
            if (e.guid == guid && (!is_connected || !e.connected || e.device_id == id)) return;
        if (placeholder(name)) name = "Controller";
        out.push_back({guid, name, id, is_connected, is_connected ? copy_of(guid, id) : 1});
    };
    // Only the PlayStation keeps a list of known pads here; elsewhere the list starts with the
    // player's own pad.
    if (is_psx(model)) {
        const int known = launcher_binds_psx_known_count();
        for (int i = 0; i < known; ++i) {
            char guid[40] = {};
            char name[64] = {};
            if (!launcher_binds_psx_known_at(i, guid, sizeof guid, name, sizeof name) || !guid[0]) continue;
            if (!connected(guid)) {
                add(guid, name, 0, false);
                continue;
            }
            // A name the user gave wins over the one the pad reports; without one, the reported
            // name is used unless it is a placeholder, and then the remembered name.
            const bool custom = launcher_binds_psx_name_is_custom(guid) != 0;
            for (int k = 0; k < count; ++k) {
                if (field_text(pads[k].guid, sizeof pads[k].guid) != guid) continue;
                const std::string pad_name = field_text(pads[k].name, sizeof pads[k].name);
                add(guid, !custom && !placeholder(pad_name) ? pad_name : std::string(name), pads[k].device_id, true);
            }
        }
    }
    const std::string own = guid_of(model, p);
    // Keeps the player's present choice in the list even when its pad is unplugged, so the combo
    // still has a selected row.
    if (model->settings.input_source[p] == kSourceGamepad && !own.empty()) {
        const std::string name = field_text(model->pad_display_name[p], sizeof model->pad_display_name[p]);
        int held[kLauncherMaxPlayers];
        launcher_binds_pad_assignment(model, pads, count, held);
        // held gives an index into pads, negative for none. If the player holds no pad but one of
        // this GUID is plugged in, nothing is added here, because the loop below lists it.
        if (held[p] >= 0) add(own, name, pads[held[p]].device_id, true);
        else if (!connected(own)) add(own, name, model->pad_device_id[p], false);
    }
    for (int i = 0; i < count; ++i)
        add(field_text(pads[i].guid, sizeof pads[i].guid), field_text(pads[i].name, sizeof pads[i].name),
            pads[i].device_id, true);
    return out;
}

// A gone entry always has copy 1 when it comes from controller_source_entries, so at most one
// suffix is added. The limit of 95 counts bytes, suffix included.
std::string controller_entry_label(const ControllerSourceEntry& entry)
{
    std::string label = entry.name;
    if (entry.copy > 1) label += " (" + std::to_string(entry.copy) + ")";
    if (!entry.connected) label += " (disconnected)";
    if (label.size() > 95) label.resize(95);
    return label;
}

// The GUID must match first. That settles it for a gone entry; for a connected one the pad
// assignment says which of several equal pads this player really has, so only one of two twin pads
// is marked.
bool controller_entry_is_players(const LauncherModel* model, int player, const ControllerSourceEntry& entry,
                                 const LauncherPadInfo* pads, int count)
{
    const int k = std::clamp(player, 0, kLauncherMaxPlayers - 1);
    if (model->settings.input_source[k] != kSourceGamepad || guid_of(model, k) != entry.guid) return false;
    if (!entry.connected) return true;
    int held[kLauncherMaxPlayers];
    launcher_binds_pad_assignment(model, pads, count, held);
    return held[k] >= 0 && pads[held[k]].device_id == entry.device_id;
}

bool controller_pad_taken(const LauncherModel* model, int player, const ControllerSourceEntry& entry,
                          const LauncherPadInfo* pads, int count)
{
    // Only players with a card count, so a pad kept in the settings of a hidden player can still
    // be chosen.
    const int shown = controller_panel_players(model);
    for (int q = 0; q < shown; ++q)
        if (q != player && controller_entry_is_players(model, q, entry, pads, count)) return true;
    return false;
}

std::string controller_source_preview(const LauncherModel* model, int player)
{
    const int k = std::clamp(player, 0, kLauncherMaxPlayers - 1);
    const int32_t source = model->settings.input_source[k];
    if (source == kSourceKeyboard)
        return k == 0 && model->offer_mouse && model->settings.keyboard_mouse ? "Keyboard + Mouse" : "Keyboard";
    if (source == kSourceGamepad) {
        const std::string name = field_text(model->pad_display_name[k], sizeof model->pad_display_name[k]);
        // Without a usable name the GUID is shown, and "Gamepad" only when that is empty too.
        if (!placeholder(name)) return name;
        const std::string guid = guid_of(model, k);
        return guid.empty() ? "Gamepad" : guid;
    }
    return "None";
}

void controller_choose_pad(LauncherModel* model, int player, const ControllerSourceEntry& entry)
{
    const int k = std::clamp(player, 0, kLauncherMaxPlayers - 1);
    // The source must be set first: the profile call below receives only the model and the player,
    // so it has to find the new pad there.
    launcher_model_set_source(model, k, kSourceGamepad, entry.device_id, entry.name.c_str(), entry.guid.c_str());
    if (!is_psx(model)) return;
    launcher_binds_apply_psx_pad_profile(model, k);
    rebuild_labels(model);
}

void panel_controller_draw(LauncherModel* model, const LauncherTheme* theme)
{
    if (!model || model->hide_controller_panel) return;
    const int n = controller_panel_players(model);
    const float gap = theme->gap_m;
    const float width = ImGui::GetContentRegionAvail().x;
    const int columns = controller_card_columns(width, gap, n);
    float card = (width - static_cast<float>(columns - 1) * gap) / static_cast<float>(columns);
    // When the gaps leave no room for a card, it takes the whole width instead of a zero or
    // negative one.
    if (card < 1.0f) card = width;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    for (int i = 0; i < n; ++i) {
        // Cards fill rows from the left: with 3 columns and 5 players, cards 0 to 2 share the
        // first row, and card 3 starts the next after a vertical gap.
        if (i % columns != 0) ImGui::SameLine(0.0f, gap);
        else if (i > 0) ImGui::Dummy(ImVec2(0.0f, gap));
        char outer[24];
        char inner[24];
        std::snprintf(outer, sizeof outer, "pc%d", i);
        std::snprintf(inner, sizeof inner, "player%d", i);
        // The end call runs whether or not the begin call returned true, for both children; only
        // the content and the id pair depend on the result.
        if (ui_begin_fitted_child(outer, card, false)) {
            ImGui::PushID(i);
            if (ui_begin_fitted_child(inner, card, true)) draw_card(model, theme, i);
            ui_end_fitted_child();
            ImGui::PopID();
        }
        ui_end_fitted_child();
    }
    ImGui::PopStyleColor();
}
