// The lobby room: the window that follows the lobby the local player is in,
// on every page. It runs the per-frame netplay duties (pump, error texts,
// launch hand-off) so a match the host starts reaches every guest; it shows
// how guests reach a LAN host, the lobby's mods, the seats as one table (two
// for a linked-console lobby) whose rows are rearranged by dragging, the BIOS
// the session will use and the buttons: leave, the host's match settings and
// Play, and the lobby's mods. The automatic input delay and prediction the
// host sends at match start are plain functions.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/model/launcher_texts.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/mods/mods_ui.h"
#include "launcher/pages/netplay/netplay_ui.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// The row height, its drop area, the drag handle and the text centring all use this value. The
// kick button fits it too: 4 px above, 34 px of button and 4 px below make 42.
constexpr float kMemberRowHeight = 42.0f;
// ImGui hands a payload to a target only when both name the same type, so the drag source and the
// drop target in draw_member_row share this tag. The data behind it is one int, the zero-based
// seat.
constexpr char kSeatPayload[] = "NETPLAY_MEMBER_SLOT";
constexpr float kTipWrap = 360.0f; // the long explanations
// ImGui's default font range has no boot; a letter stands in for it.
constexpr char kKickGlyph[] = "X";

// Accepts a null model, which lets np_play and draw_netplay_room_modal fetch the table first and
// test the model afterwards.
const OrbelLauncherCNetplayCallbacks* table(const LauncherModel* m) { return m ? m->netplay : nullptr; }

// A callback the host program did not supply reads as "no", the same as one that returns 0.
bool call_flag(int (*slot)(void*), void* ctx) { return slot && slot(ctx) != 0; }

// A count of zero or less means two seats, and the rest is held to 2..8: 1 gives 2, 5 stays 5, 12
// gives 8.
int seat_limit(const LauncherModel* m) { return m->player_count <= 0 ? 2 : std::clamp(m->player_count, 2, 8); }

// Takes the number of seats from the best source at hand: the lobby's own count, then the last
// count the lobby reported, then the game's player count. The result stays within 2..8 because the
// seat arrays are indexed up to 8.
int seat_count(LauncherModel* m, const OrbelLauncherCNetplayCallbacks* np)
{
    if (np->lobby_max_slots) {
        const int slots = np->lobby_max_slots(np->ctx);
        if (slots >= 2) {
            // Remembered so the table keeps its size if a later call reports fewer than two slots.
            // leave_room sets it back to 0, so the next lobby does not inherit it.
            m->np_room_slots = slots;
            return std::min(slots, 8);
        }
    }
    const int slots = m->np_room_slots > 0 ? m->np_room_slots : seat_limit(m);
    return std::clamp(slots, 2, 8);
}

// A read-only field whose text can be selected and copied.
void copyable_readonly_input(const char* label, char* text, size_t size, const LauncherTheme* t)
{
    // The frame is the control colour at 65 %, used for the normal, hovered and active state
    // alike, so the field does not light up as if it could be edited.
    const ImVec4 frame(t->control.x * 0.65f, t->control.y * 0.65f, t->control.z * 0.65f, t->control.w);
    ImGui::PushStyleColor(ImGuiCol_Text, t->text_muted);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, frame);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, frame);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, frame);
    // ReadOnly leaves the buffer untouched, so callers may pass a local copy or a model field;
    // AutoSelectAll selects the whole text on the first click, ready to copy.
    ImGui::InputText(label, text, size, ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_AutoSelectAll);
    ImGui::PopStyleColor(4);
}

// An online lobby shows one field with the server; a LAN lobby splits its endpoint into address
// and port and adds the public address for players outside the network.
void draw_connection_block(LauncherModel* m, const LauncherTheme* t, const OrbelLauncherCNetplayCallbacks* np)
{
    if (!m->np_room_is_lan) {
        ImGui::TextColored(t->text_muted, "Lobby Server");
        const char* url = np->default_url ? np->default_url(np->ctx) : nullptr;
        // Falls back from the callback's URL to the one stored in the model, and to a plain label
        // when both are empty.
        if (!url || !url[0]) url = m->np_lobby_url[0] ? m->np_lobby_url : "lobby server";
        char shown[256];
        // InputText wants a writable buffer, while the URL may point at constant text, hence the
        // copy.
        safe_copy(shown, sizeof shown, url);
        ImGui::SetNextItemWidth(480.0f);
        copyable_readonly_input("##lobby_server", shown, sizeof shown, t);
        return;
    }
    char address[64] = {};
    // Stays in place when the endpoint has no colon and therefore names no port.
    char port[16] = "7777";
    // The last colon separates the port: "myhost:7000" gives length 6, address "myhost" and port
    // "7000".
    const char* colon = std::strrchr(m->np_lan_endpoint, ':');
    if (colon) {
        // At most 63 characters are copied. The array starts zeroed, so the byte after them is
        // still the terminator.
        const size_t length = std::min<size_t>(static_cast<size_t>(colon - m->np_lan_endpoint), sizeof address - 1);
        std::memcpy(address, m->np_lan_endpoint, length);
        safe_copy(port, sizeof port, colon + 1);
    } else {
        safe_copy(address, sizeof address, m->np_lan_endpoint);
    }
    // The lookup runs once while this flag stays set. It is set before the call, so a failed
    // lookup shows "Unavailable" and is not repeated on every frame.
    if (!m->np_external_ip_fetched) {
        m->np_external_ip_fetched = 1;
        m->np_external_ip[0] = '\0';
        if (!np->external_ip || !np->external_ip(np->ctx, m->np_external_ip, sizeof m->np_external_ip) ||
            !m->np_external_ip[0])
            safe_copy(m->np_external_ip, sizeof m->np_external_ip, "Unavailable");
        // The callback filled this buffer itself, so the last byte is forced to zero before the
        // text is drawn.
        m->np_external_ip[sizeof m->np_external_ip - 1] = '\0';
    }
    if (ImGui::BeginTable("##lobby_lan_conn", 2, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("ip", ImGuiTableColumnFlags_WidthFixed, 360.0f);
        ImGui::TableSetupColumn("port", ImGuiTableColumnFlags_WidthFixed, 120.0f);
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::TextColored(t->text_muted, "LAN IP Address");
        ImGui::TableSetColumnIndex(1);
        ImGui::TextColored(t->text_muted, "Port");
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::SetNextItemWidth(-1.0f);
        copyable_readonly_input("##lobby_ip", address, sizeof address, t);
        ImGui::TableSetColumnIndex(1);
        ImGui::SetNextItemWidth(-1.0f);
        copyable_readonly_input("##lobby_port", port, sizeof port, t);
        ImGui::EndTable();
    }
    ImGui::Spacing();
    ImGui::TextColored(t->text_muted, "Public IP Address");
    if (ImGui::BeginTable("##lobby_public_ip", 2, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("ip", ImGuiTableColumnFlags_WidthFixed, 440.0f);
        ImGui::TableSetupColumn("help", ImGuiTableColumnFlags_WidthFixed, 36.0f);
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::SetNextItemWidth(-1.0f);
        copyable_readonly_input("##lobby_public_ip", m->np_external_ip, sizeof m->np_external_ip, t);
        ImGui::TableSetColumnIndex(1);
        const float side = ImGui::GetFrameHeight();
        // The click result is ignored; the button is only there to be hovered for the explanation.
        ImGui::Button("?", ImVec2(side, side));
        ui_item_tooltip_delayed(
            "Direct IP over the internet needs UDP port forwarding on your router.\n\n1. On your router, forward the "
            "Port shown above (UDP) from the Public IP Address to this PC's LAN IP Address.\n2. Remote friends Join "
            "Direct with your Public IP and that Port.\n3. Players on your local network can keep using the LAN IP "
            "Address.\n\nRouter menus differ (Port Forwarding, Virtual Server, or NAT). Leave the lobby open while "
            "they connect.",
            kTipWrap);
        ImGui::EndTable();
    }
}

// Sums up the local provider's enabled features in one line. Three enabled features with "A" first
// read "Mods: A +2 more"; none reads as a vanilla match.
void draw_mods_line(const LauncherModel* m, const LauncherTheme* t)
{
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    if (!provider) return;
    const int count = provider->feature_count ? provider->feature_count(provider->context) : 0;
    int enabled = 0;
    std::string first;
    for (int i = 0; i < count && provider->feature_get; ++i) {
        OrbelLauncherCModFeature feature;
        // Cleared before each call, so a field the provider leaves alone reads as zero and not as
        // the previous feature's value.
        std::memset(&feature, 0, sizeof feature);
        if (!provider->feature_get(provider->context, i, &feature) || !feature.enabled) continue;
        // Counts every enabled feature but copies only the first one's name, since the line shows
        // just that one.
        if (enabled++ == 0) {
            char name[128];
            safe_copy_field(name, sizeof name, feature.name);
            first = name;
        }
    }
    if (enabled == 1)
        ImGui::TextColored(t->heading, "Mods: %s", first.c_str());
    else if (enabled > 1)
        ImGui::TextColored(t->heading, "Mods: %s +%d more", first.c_str(), enabled - 1);
    else
        ImGui::TextColored(t->text_muted, "Mods: vanilla match.");
    ImGui::Spacing();
}

// ---- member table ----

struct MemberTable {
    const LauncherTheme* t;
    LauncherModel* m;
    // Not null here: draw_netplay_room_modal returns early without a table. The single slots in it
    // may still be null and are tested before use.
    const OrbelLauncherCNetplayCallbacks* np;
    // A reference to the snapshot on draw_netplay_room_modal's stack, so a MemberTable must not be
    // kept beyond the frame that built it.
    const NpSeats& seats;
    bool is_host;
};

// Three short lines, 4 px apart and 14 px wide, centred in the handle's rectangle. The dimmer
// border colour marks a row that cannot be dragged.
void draw_handle_lines(const LauncherTheme* t, ImVec2 min, ImVec2 max, bool draggable)
{
    const ImVec4 c = draggable ? t->text_muted : t->border;
    // Shapes added to a draw list do not pick up the style's alpha by themselves, so it is passed
    // in and the lines fade with the rest of the window.
    const ImU32 colour = ui_colour(c, ImGui::GetStyle().Alpha);
    const ImVec2 centre((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
    ImDrawList* list = ImGui::GetWindowDrawList();
    for (int k = -1; k <= 1; ++k) {
        const float y = centre.y + 4.0f * static_cast<float>(k);
        list->AddLine(ImVec2(centre.x - 7.0f, y), ImVec2(centre.x + 7.0f, y), colour, 1.5f);
    }
}

// Over a cell of a member row: the row's own selectable lies under the whole
// row and holds the hover.
void cell_tooltip(const char* text)
{
    // Tests the item submitted last, so the call has to follow its widget directly.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled | ImGuiHoveredFlags_AllowWhenOverlapped))
        ImGui::SetTooltip("%s", text);
}

void draw_status_cell(const MemberTable& mt, const OrbelLauncherCNetplayMember& member, bool occupied)
{
    if (!occupied) {
        ImGui::TextColored(mt.t->text_muted, "Waiting");
        return;
    }
    ImGui::TextColored(mt.t->ok, "%s", member.is_host ? "Host" : "Connected");
    // Without a report from that member there is no tooltip, rather than a guess at the BIOS.
    if (!member.bios_known) return;
    char bios[64];
    // A member who runs OpenBIOS and has no dump reads "BIOS: OpenBIOS (no SCPH dump)".
    std::snprintf(bios, sizeof bios, "BIOS: %s%s", member.uses_openbios ? "OpenBIOS" : "SCPH-1001",
                  member.has_scph1001 ? "" : " (no SCPH dump)");
    cell_tooltip(bios);
}

// Draws a working button only where a kick is possible. Everywhere else it draws a dead outline of
// the same size, with a tooltip that gives the reason.
void draw_kick_cell(const MemberTable& mt, int seat, const OrbelLauncherCNetplayMember& member, bool occupied)
{
    const float side = 34.0f;
    const float cell = ImGui::GetContentRegionAvail().x;
    // Centres the button: in a cell 56 px wide the offset is (56 - 34) / 2 = 11 px.
    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + (cell - side) * 0.5f, ImGui::GetCursorPosY() + 4.0f));
    const ImVec2 glyph = ImGui::CalcTextSize(kKickGlyph);
    if (mt.is_host && occupied && !member.is_host && mt.np->kick_member) {
        // Read before the button is submitted, because the button moves the cursor on and the
        // letter must be placed relative to its corner.
        const ImVec2 min = ImGui::GetCursorScreenPos();
        // The label has no visible text, and each row has the same one; the PushID in
        // draw_member_row keeps the buttons apart.
        if (ImGui::Button("##kick", ImVec2(side, side))) mt.np->kick_member(mt.np->ctx, seat);
        ImGui::GetWindowDrawList()->AddText(ImVec2(min.x + (side - glyph.x) * 0.5f, min.y + (side - glyph.y) * 0.5f),
                                            ImGui::GetColorU32(ImGuiCol_Text), kKickGlyph);
        ui_item_tooltip("Kick player");
        return;
    }
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 max(min.x + side, min.y + side);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->AddRect(min, max, ImGui::GetColorU32(ImGuiCol_Border), ImGui::GetStyle().FrameRounding, 0, 1.0f);
    list->AddText(ImVec2(min.x + (side - glyph.x) * 0.5f, min.y + (side - glyph.y) * 0.5f),
                  ImGui::GetColorU32(ImGuiCol_TextDisabled), kKickGlyph);
    // The outline and letter are bare draw list shapes. The dummy takes up their space in the
    // layout and is the item that cell_tooltip tests for hovering.
    ImGui::Dummy(ImVec2(side, side));
    // Goes through the conditions of the live button in the same order, so the last text is
    // reached only when the kick callback is absent.
    const char* why = !mt.is_host      ? "Only the host can kick"
                      : !occupied      ? "Open slot"
                      : member.is_host ? "Cannot kick the host"
                                       : "Kick unavailable";
    cell_tooltip(why);
}

// The order of the widgets matters. The selectable goes first and spans the row as its drop
// target, the cursor then returns to the cell's corner, and the handle and the other cells are
// laid on top.
void draw_member_row(const MemberTable& mt, int s)
{
    const OrbelLauncherCNetplayMember& member = mt.seats.member[s];
    const bool occupied = mt.seats.occupied[s];
    const bool draggable = np_row_draggable(mt.np, mt.seats, mt.is_host, s);
    const float text_offset = (kMemberRowHeight - ImGui::GetFontSize()) * 0.5f;
    // Every row uses the same widget labels; the seat number on the ID stack makes them distinct.
    ImGui::PushID(s);
    ImGui::TableNextRow(ImGuiTableRowFlags_None, kMemberRowHeight);
    ImGui::TableSetColumnIndex(0);
    const ImVec2 cell = ImGui::GetCursorPos();
    // AllowItemOverlap lets the handle and the kick button, submitted later over the same area,
    // take the mouse. Without it the selectable would keep it.
    ImGui::Selectable("##member_row_drop", false,
                      ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap,
                      ImVec2(0.0f, kMemberRowHeight));
    // Each row accepts a drop, open slots included. Whether the move is allowed is decided in
    // np_drop_member.
    if (ImGui::BeginDragDropTarget()) {
        if (const ImGuiPayload* payload = ImGui::AcceptDragDropPayload(kSeatPayload)) {
            // Copies out the int that the drag source stored; its size has to match the sizeof
            // given to SetDragDropPayload.
            int from = -1;
            std::memcpy(&from, payload->Data, sizeof from);
            np_drop_member(mt.m, mt.seats, mt.is_host, from, s);
        }
        ImGui::EndDragDropTarget();
    }
    // Back to the corner saved before the selectable, otherwise the handle would land below the
    // row.
    ImGui::SetCursorPos(cell);
    ImGui::InvisibleButton("##member_drag_handle", ImVec2(28.0f, kMemberRowHeight));
    draw_handle_lines(mt.t, ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), draggable);
    // A row that cannot be dragged keeps its handle, dimmed, but gets no hand cursor and starts no
    // drag.
    if (draggable) {
        if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_None)) {
            // ImGui copies the bytes, so passing the address of a parameter is fine. The value is
            // the zero-based seat, while the labels show s + 1.
            ImGui::SetDragDropPayload(kSeatPayload, &s, sizeof s);
            // What is submitted between here and EndDragDropSource becomes the preview that
            // follows the mouse.
            ImGui::BeginGroup();
            ImGui::Text("P%d", s + 1);
            ImGui::SameLine(0.0f, 28.0f);
            ImGui::TextUnformatted(member.name);
            ImGui::SameLine(0.0f, 28.0f);
            ImGui::TextColored(mt.t->ok, "%s", member.is_host ? "Host" : "Connected");
            ImGui::EndGroup();
            ImGui::EndDragDropSource();
        }
    }
    ImGui::TableSetColumnIndex(1);
    // Each cell starts at the top of the row, so the offset is applied again in every text column.
    // With a 20 px font it is (42 - 20) / 2 = 11 px.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_offset);
    ImGui::Text("P%d", s + 1);
    ImGui::TableSetColumnIndex(2);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_offset);
    if (occupied)
        ImGui::TextUnformatted(member.name);
    else
        ImGui::TextColored(mt.t->text_muted, "Open slot");
    ImGui::TableSetColumnIndex(3);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_offset);
    draw_status_cell(mt, member, occupied);
    ImGui::TableSetColumnIndex(4);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_offset);
    // A negative latency means no value and shows a dash, as do the local player's row and an open
    // slot. A latency of 0 is printed as "0 ms".
    if (occupied && !member.is_local && member.latency_ms >= 0)
        ImGui::Text("%d ms", member.latency_ms);
    else
        ImGui::TextColored(mt.t->text_muted, "—");
    ImGui::TableSetColumnIndex(5);
    draw_kick_cell(mt, s, member, occupied);
    ImGui::PopID();
}

// The seats run from first up to but not including last: 2 and 4 draw the rows P3 and P4.
void draw_member_table(const MemberTable& mt, const char* id, const char* title, int first, int last)
{
    if (title) ImGui::TextColored(mt.t->text_muted, "%s", title);
    // EndTable may only follow a BeginTable that returned true, hence the early return.
    if (!ImGui::BeginTable(id, 6,
                           ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_SizingStretchProp))
        return;
    ImGui::TableSetupColumn("##move", ImGuiTableColumnFlags_WidthFixed, 32.0f);
    ImGui::TableSetupColumn("Slot", ImGuiTableColumnFlags_WidthFixed, 40.0f);
    ImGui::TableSetupColumn("Player", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Status", ImGuiTableColumnFlags_WidthFixed, 100.0f);
    ImGui::TableSetupColumn("Latency", ImGuiTableColumnFlags_WidthFixed, 72.0f);
    ImGui::TableSetupColumn("Kick", ImGuiTableColumnFlags_WidthFixed, 56.0f);
    ImGui::TableHeadersRow();
    for (int s = first; s < last; ++s) draw_member_row(mt, s);
    ImGui::EndTable();
}

// ---- session BIOS ----

void draw_bios_line(const NpSeats& seats, const LauncherTheme* t)
{
    // Stays -1 when no occupied seat belongs to a host; the line is then left out altogether.
    int host = -1;
    // all_scph starts true and a single occupied seat can clear it. A member whose BIOS is not
    // known counts as one without the dump.
    bool any = false, all_scph = true;
    for (int s = 0; s < 8; ++s) {
        if (!seats.occupied[s]) continue;
        any = true;
        if (seats.member[s].is_host) host = s;
        if (!seats.member[s].bios_known || !seats.member[s].has_scph1001) all_scph = false;
    }
    if (!any || host < 0) return;
    const OrbelLauncherCNetplayMember& h = seats.member[host];
    constexpr char kNote[] = "\nNote: Save states are not cross compatible with SCPH1001 and OpenBIOS sessions";
    std::string text;
    ImVec4 colour = t->ok;
    // The host's choice is tested first: when the host runs OpenBIOS, or has not reported, it
    // makes no difference which dumps the others have.
    if (!h.bios_known || h.uses_openbios) {
        text = std::string("Host has selected OpenBIOS for this session.") + kNote;
    } else if (all_scph) {
        text = std::string("All users agree on proprietary BIOS SCPH1001.bin for this session.") + kNote;
    } else {
        // Reached when the host uses the SCPH BIOS but an occupied seat lacks it or has not
        // reported. It is the only outcome drawn in the warning colour, because the session then
        // differs from the host's choice.
        text = std::string("1 or more users lacks proprietary BIOS, using OpenBIOS for this session instead.") + kNote;
        colour = t->warn;
    }
    ui_text_wrapped(colour, text.c_str());
}

// ---- lobby settings and mods ----

void help_button(const char* id, const char* tip)
{
    const float side = ImGui::GetFrameHeight();
    ImGui::Button(id, ImVec2(side, side));
    ui_item_tooltip(tip);
}

// There is no apply step. An edit is stored in the model at once and, where a setter exists, sent
// to the session in the same frame; Close only hides the window.
void draw_lobby_settings(LauncherModel* m, const LauncherTheme* t, const OrbelLauncherCNetplayCallbacks* np)
{
    bool open = true;
    ui_sync_modal("Lobby Settings", m->np_open_lobby_settings == 1);
    if (!ui_begin_modal("Lobby Settings", &open,
                                ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
        // When the user closed the window its flag must go too, or ui_sync_modal would be asked
        // for the window again on the next frame.
        if (!open) m->np_open_lobby_settings = 0;
        return;
    }
    // The session's value wins over the model's copy, which serves only when there is no getter.
    bool rollback = np->rollback_get ? np->rollback_get(np->ctx) != 0 : m->np_rollback != 0;
    // The box is worded the other way round from the stored value: ticked means np_rollback is 0.
    bool disable_rollback = !rollback;
    if (ImGui::Checkbox("Disable Rollback", &disable_rollback)) {
        m->np_rollback = disable_rollback ? 0 : 1;
        if (np->rollback_set) np->rollback_set(np->ctx, m->np_rollback);
        // Refreshed so that the prediction controls further down lock or unlock in this same
        // frame.
        rollback = m->np_rollback != 0;
    }
    ui_item_tooltip_delayed("Off (default): invent missing remote inputs and correct with rollback episodes "
                            "(match_caps.rollback=1).\n\nOn: force delay-sync for the match. Manual Input Prediction is "
                            "locked out; only Input Delay applies.",
                            kTipWrap);
    ImGui::Spacing();
    ImGui::TextUnformatted("Manual Input Delay");
    ImGui::SameLine();
    ImGui::TextColored(t->text_muted, "(frames)");
    bool manual_delay = m->np_manual_input_delay != 0;
    // This flag is not sent to the session. np_play reads it to decide whether to compute a delay
    // or leave the chosen one.
    if (ImGui::Checkbox("##manual_input_delay", &manual_delay)) m->np_manual_input_delay = manual_delay ? 1 : 0;
    ui_item_tooltip("Off (default): at match start the host sets input delay from the highest peer latency "
                            "in the lobby.\n\nOn: use the frame value to the right for every player.");
    ImGui::SameLine();
    ImGui::BeginDisabled(!manual_delay);
    int delay = m->np_input_delay;
    ImGui::SetNextItemWidth(140.0f);
    // The setter clamps before it stores and sends: typing 25 leaves 20, typing 1 leaves 2.
    if (ImGui::InputInt("##lobby_input_delay", &delay, 1, 1)) np_set_input_delay(m, delay);
    // When editing ends, the stored and already clamped value is sent once more.
    if (ImGui::IsItemDeactivatedAfterEdit()) np_set_input_delay(m, m->np_input_delay);
    ImGui::SameLine();
    help_button("?##input_delay_help",
                "Committed input delay D (send lead / buffer).\n\nWith rollback (Disable Rollback off), auto D from "
                "max peer RTT (§59/§60 WAN-aware):\n  0–50 ms → 3, 50–80 → 4, 80–120 → 6,\n  120–160 → 7, then steps "
                "up (floor 3).\nForced TURN floors at 6 (lobby RTT underestimates the relay path).\n\nWith "
                "delay-sync (Disable Rollback on), auto D covers one-way RTT at 60 Hz plus a 3-frame jitter pad:\n  D "
                "= ceil(RTT_ms / 33.3) + 3  (min 3, max 20)\n\nToo low stalls when packets arrive late. Too high adds "
                "input lag for everyone.");
    ImGui::EndDisabled();
    ImGui::Spacing();
    ImGui::TextUnformatted("Manual Input Prediction");
    ImGui::SameLine();
    ImGui::TextColored(t->text_muted, "(frames)");
    // Two disabled scopes are nested from here: the outer one follows rollback, the inner one the
    // manual box. The number can be edited only when both allow it, and each scope needs its own
    // EndDisabled.
    ImGui::BeginDisabled(!rollback);
    bool manual_prediction = m->np_manual_input_prediction != 0;
    if (ImGui::Checkbox("##manual_input_prediction", &manual_prediction))
        m->np_manual_input_prediction = manual_prediction ? 1 : 0;
    ui_item_tooltip("Rollback invent runway P. Off (default): host sets P from peer RTT at match start. On: "
                            "use the frame value to the right.\n\nLocked when Disable Rollback is on (delay-sync).");
    ImGui::SameLine();
    ImGui::BeginDisabled(!manual_prediction);
    int prediction = m->np_input_prediction;
    ImGui::SetNextItemWidth(140.0f);
    // Works like the delay field, but the setter's range is 2..16.
    if (ImGui::InputInt("##lobby_input_prediction", &prediction, 1, 1)) np_set_input_prediction(m, prediction);
    if (ImGui::IsItemDeactivatedAfterEdit()) np_set_input_prediction(m, m->np_input_prediction);
    ImGui::SameLine();
    help_button("?##input_prediction_help",
                "How far ahead of the remote tip a peer may invent hold-last inputs before stalling "
                "(phase_lock).\n\nTip: prediction should be 4 + delay.\n\nAuto (checkbox off): P = 4 + D (clamped "
                "6..16).\nManual: keep the same relationship unless you are deliberately tuning.\n\nOutside this "
                "window the fast peer freezes until the buffer refills; sustained freezes raise delay.");
    ImGui::EndDisabled();
    ImGui::EndDisabled();
    ImGui::Spacing();
    // The profile and its id may both be null, so they are checked before the comparison.
    const bool psx = m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0;
    // The box appears only for the "psx" profile with three or more players, and only if the pad
    // mode can be chosen or the fixed mode is not 2.
    if (m->player_count >= 3 && (m->pad_mode_selectable || m->fixed_pad_mode != 2) && psx) {
        bool analog = np->multitap_analog_get ? np->multitap_analog_get(np->ctx) != 0 : m->settings.multitap_analog != 0;
        if (ImGui::Checkbox("Multitap analog (hack)", &analog)) {
            // Kept in the settings as well, because np_play passes those to request_start.
            m->settings.multitap_analog = analog ? 1 : 0;
            if (np->multitap_analog_set) np->multitap_analog_set(np->ctx, m->settings.multitap_analog);
        }
        ui_item_tooltip("Host-enforced DualShock sticks on multitap tap seats for this match "
                        "(match_caps.multitap_analog). Off = faithful digital taps. Peers apply the host setting at "
                        "launch.");
        ImGui::Spacing();
    }
    // Clears the flag and closes the popup together; with the flag still set the window would be
    // asked for again.
    if (ImGui::Button("Close", ImVec2(120.0f, 0.0f))) {
        m->np_open_lobby_settings = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Lists the host's mods with their state on this machine. When some are missing, the warning and
// the download controls follow beneath the list.
void draw_guest_mod_plan(LauncherModel* m, const LauncherTheme* t, const OrbelLauncherCNetplayCallbacks* np)
{
    const int rows = np->lobby_mod_count ? np->lobby_mod_count(np->ctx) : 0;
    const int missing = np->lobby_mods_missing ? np->lobby_mods_missing(np->ctx) : 0;
    // Without the callback the value is -1, which further down counts as no download running.
    const int progress = np->mod_download_progress ? np->mod_download_progress(np->ctx) : -1;
    bool wrong_image = false;
    ImGui::BeginChild("##lobby_plan_list", ImVec2(520.0f, 260.0f), true);
    if (rows <= 0) ImGui::TextColored(t->text_muted, "The host has not enabled any mods — vanilla match.");
    for (int i = 0; i < rows && np->lobby_mod_get; ++i) {
        OrbelLauncherCNetplayLobbyMod row;
        std::memset(&row, 0, sizeof row);
        if (!np->lobby_mod_get(np->ctx, i, &row)) continue;
        char name[64], detail[32], status[96];
        safe_copy_field(name, sizeof name, row.name);
        safe_copy_field(detail, sizeof detail, row.detail);
        safe_copy_field(status, sizeof status, row.status);
        if (row.installed)
            ImGui::TextColored(t->ok, "OK");
        else
            ImGui::TextColored(t->warn, "--");
        ImGui::SameLine();
        ImGui::TextUnformatted(name);
        ImGui::SameLine();
        // Installed rows leave the middle parts empty. A missing built-in row with detail "1.2"
        // and no status text reads "1.2  — not installed  [built-in]".
        ImGui::TextColored(t->text_muted, "%s%s%s%s", detail, row.installed ? "" : "  — ",
                           row.installed ? "" : (status[0] ? status : "not installed"),
                           row.built_in ? "  [built-in]" : "");
        // The hint depends on the word "image", in lower case, appearing in the status text.
        // Rewording that status would silently switch the hint off.
        if (!row.installed && std::strstr(status, "image")) wrong_image = true;
        ImGui::Separator();
    }
    ImGui::EndChild();
    if (missing >= 1) {
        ImGui::Spacing();
        ImGui::TextColored(t->warn, "%d mod(s) unavailable. The match cannot start until they are.", missing);
        if (wrong_image)
            ui_text_wrapped(t->warn, "One or more mods target a different dump of this game than yours. Downloading "
                                     "will not help — the host and you need the same disc image.");
        ui_text_wrapped(t->text_muted,
                        "Downloading runs the host's code on your machine. Only accept mods from a host you trust.");
        // Values from 0 to 99 mean a running transfer and show the bar with Cancel; anything
        // outside, such as -1 or 100, shows the download button.
        if (progress < 0 || progress > 99) {
            if (ImGui::Button("Download from host", ImVec2(200.0f, 0.0f))) {
                // The start call returns 0 on success, and a missing callback counts as a failure.
                // The message goes to mods_status, which draw_lobby_mods prints below the list.
                if (!np->mod_download_start || np->mod_download_start(np->ctx) != 0)
                    safe_copy(m->mods_status, sizeof m->mods_status,
                              "Could not start the download — ask the host to re-open the lobby, or install the mods "
                              "manually.");
                else
                    m->mods_status[0] = '\0';
            }
        } else {
            ImGui::ProgressBar(static_cast<float>(progress) / 100.0f, ImVec2(320.0f, 0.0f));
            ImGui::SameLine();
            if (ImGui::Button("Cancel", ImVec2(100.0f, 0.0f)) && np->mod_download_cancel)
                np->mod_download_cancel(np->ctx);
        }
        char error[160] = {};
        // The buffer is read only if the callback reports an error and has written some text.
        if (np->mod_transfer_error && np->mod_transfer_error(np->ctx, error, sizeof error) && error[0]) {
            error[sizeof error - 1] = '\0';
            ImGui::TextColored(t->warn, "Transfer failed: %s", error);
        }
    } else if (rows > 0) {
        ImGui::Spacing();
        ImGui::TextColored(t->ok, "You have every mod this lobby needs.");
    }
}

// One checkbox per feature of the local provider, with option editors under the enabled ones. Each
// frame reads the provider again, so the list shows its state and not a copy kept here.
void draw_host_mod_list(LauncherModel* m, const LauncherTheme* t, const OrbelLauncherCNetplayCallbacks* np, int count)
{
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    ImGui::BeginChild("##lobby_mod_list", ImVec2(520.0f, 300.0f), true);
    int listed = 0;
    for (int i = 0; i < count && provider->feature_get; ++i) {
        OrbelLauncherCModFeature feature;
        std::memset(&feature, 0, sizeof feature);
        if (!provider->feature_get(provider->context, i, &feature)) continue;
        // A hidden feature that is already on still gets its row, otherwise the host could not
        // switch it off here.
        if (feature.hidden_unless_enabled && !feature.enabled) continue;
        // Counts the rows drawn, not the features installed, so the closing message can tell an
        // empty installation from one whose features are all hidden.
        ++listed;
        char package_id[96], id[96], name[128], package_name[128], version[32], diagnostic[256];
        safe_copy_field(package_id, sizeof package_id, feature.package_id);
        safe_copy_field(id, sizeof id, feature.id);
        safe_copy_field(name, sizeof name, feature.name);
        safe_copy_field(package_name, sizeof package_name, feature.package_name);
        safe_copy_field(version, sizeof version, feature.package_version);
        safe_copy_field(diagnostic, sizeof diagnostic, feature.diagnostic);
        // The package and feature ids together name the row, so two packages that use the same
        // feature id do not share a checkbox. Every skip in this loop happens before the pushes,
        // which keeps them matched with the two PopID calls.
        ImGui::PushID(package_id);
        ImGui::PushID(id);
        bool enabled = feature.enabled != 0;
        if (ImGui::Checkbox("##en", &enabled)) {
            // The lobby is told only after the provider accepted the change. After a refusal the
            // tick falls back by itself, because the box is filled from the provider again on the
            // next frame.
            if (provider->feature_enable && provider->feature_enable(provider->context, package_id, id, enabled ? 1 : 0)) {
                if (np->lobby_mods_changed) np->lobby_mods_changed(np->ctx);
            } else {
                mod_note_error(m);
            }
        }
        if (feature.has_diagnostic) {
            ImGui::SameLine();
            ImGui::TextColored(t->warn, "!");
            if (diagnostic[0]) ui_item_tooltip(diagnostic);
        }
        ImGui::SameLine();
        ImGui::TextUnformatted(name);
        if (package_name[0] || version[0]) {
            ImGui::SameLine();
            // The package id stands in for a missing package name, so a version never appears
            // alone.
            ImGui::TextColored(t->text_muted, "(%s %s)", package_name[0] ? package_name : package_id, version);
        }
        // Tests the state read at the top of the loop, so the editors of a feature switched on
        // just now appear on the next frame.
        if (feature.enabled && feature.option_count >= 1 && provider->feature_option_get) {
            // The option editors send the ids on; they must end inside their fields.
            feature.package_id[sizeof feature.package_id - 1] = '\0';
            feature.id[sizeof feature.id - 1] = '\0';
            ImGui::Indent(24.0f);
            for (int j = 0; j < feature.option_count; ++j) {
                OrbelLauncherCModOption option;
                std::memset(&option, 0, sizeof option);
                if (!provider->feature_option_get(provider->context, package_id, id, j, &option)) continue;
                end_option_texts(&option);
                draw_mod_feature_option(m, feature, option);
            }
            ImGui::Unindent(24.0f);
        }
        ImGui::Separator();
        ImGui::PopID();
        ImGui::PopID();
    }
    // With features installed but none listed, all of them are hidden and off, hence the second
    // text.
    if (listed == 0)
        ImGui::TextColored(t->text_muted, "%s", count <= 0 ? "No mod features installed." : "No mods enabled — vanilla match.");
    ImGui::EndChild();
}

// Needs a mod provider: it is used below without a check, and draw_netplay_room_modal calls this
// only when there is one.
void draw_lobby_mods(LauncherModel* m, const LauncherTheme* t, const OrbelLauncherCNetplayCallbacks* np, bool is_host)
{
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    bool open = true;
    ui_sync_modal("Lobby Mods", m->np_open_lobby_mods == 1 && provider);
    if (!ui_begin_modal("Lobby Mods", &open,
                                ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
        if (!open) m->np_open_lobby_mods = 0;
        return;
    }
    const int count = provider->feature_count ? provider->feature_count(provider->context) : 0;
    ImGui::TextColored(t->text_muted, "%s",
                       is_host ? "Everyone in this lobby runs the mods you pick here."
                               : "The host picks this lobby's mods. You will run this set when the match starts.");
    ImGui::Spacing();
    if (!is_host) draw_guest_mod_plan(m, t, np);
    // A guest sees none of the host's switches.
    if (is_host) draw_host_mod_list(m, t, np, count);
    // Shown to host and guest alike; for a guest it carries the message of a download that could
    // not start.
    if (m->mods_status[0]) ImGui::TextColored(t->warn, "%s", m->mods_status);
    ImGui::Spacing();
    if (ImGui::Button("Close", ImVec2(120.0f, 0.0f))) {
        m->np_open_lobby_mods = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// ---- button row ----

void open_lobby_settings(LauncherModel* m, const OrbelLauncherCNetplayCallbacks* np)
{
    // Takes over the session's values before the window opens, so its fields start from what is in
    // force. The clamp comes after, since the callback or the stored value may lie outside 2..20.
    if (np->input_delay_get) m->np_input_delay = np->input_delay_get(np->ctx);
    m->np_input_delay = std::clamp(m->np_input_delay, 2, 20);
    if (np->input_prediction_get) m->np_input_prediction = np->input_prediction_get(np->ctx);
    m->np_input_prediction = std::clamp(m->np_input_prediction, 2, 16);
    if (np->rollback_get) m->np_rollback = np->rollback_get(np->ctx) ? 1 : 0;
    // A LAN lobby uses neither the relay nor TURN, so both flags are cleared. np_play falls back
    // to np_force_turn when there is no getter, and an old value would raise the automatic delay.
    if (m->np_room_is_lan) {
        m->np_force_input_relay = 0;
        m->np_force_turn = 0;
    } else {
        if (np->force_input_relay_get) m->np_force_input_relay = np->force_input_relay_get(np->ctx) ? 1 : 0;
        if (np->force_turn_get) m->np_force_turn = np->force_turn_get(np->ctx) ? 1 : 0;
    }
    // The button row is drawn before the settings window is considered, so the window can open in
    // this same frame.
    m->np_open_lobby_settings = 1;
}

// Clears what belongs to this lobby before telling the session. Without an in_lobby callback
// np_room_is_lan alone decides whether the room is open, so it has to be among the cleared fields.
void leave_room(LauncherModel* m, const OrbelLauncherCNetplayCallbacks* np)
{
    m->np_room_is_lan = 0;
    m->np_open_lobby_settings = 0;
    m->np_open_lobby_mods = 0;
    m->np_room_slots = 0;
    if (np->leave) np->leave(np->ctx);
}

// Places every button from the row's start or right edge instead of letting the layout flow. The
// host sees Leave, Settings, Mods and Play; a guest sees Leave and View Mods.
void draw_button_row(LauncherModel* m, const LauncherTheme* t, const OrbelLauncherCNetplayCallbacks* np, bool is_host,
                     int occupied, int waiting)
{
    // The offsets are button widths plus a 10 px gap: 130 + 10 puts Settings at 140, and 110 + 10
    // more puts the host's Mods at 260. A guest has no Settings button, so View Mods takes 140.
    const ImVec2 start = ImGui::GetCursorPos();
    const float right = ImGui::GetWindowContentRegionMax().x;
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.72f, 0.20f, 0.24f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.84f, 0.28f, 0.32f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.58f, 0.14f, 0.18f, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 1.0f, 1.0f, 1.0f));
    if (ImGui::Button("Leave Lobby", ImVec2(130.0f, 36.0f))) {
        leave_room(m, np);
        ImGui::CloseCurrentPopup();
    }
    ImGui::PopStyleColor(4);
    if (is_host) {
        ImGui::SetCursorPos(ImVec2(start.x + 140.0f, start.y));
        if (ImGui::Button("Settings", ImVec2(110.0f, 36.0f))) open_lobby_settings(m, np);
    }
    if (m->mod_provider) {
        ImGui::SetCursorPos(ImVec2(start.x + 140.0f + (is_host ? 120.0f : 0.0f), start.y));
        if (ImGui::Button(is_host ? "Mods" : "View Mods", ImVec2(110.0f, 36.0f))) m->np_open_lobby_mods = 1;
        ui_item_tooltip_delayed(is_host ? "Pick the mods everyone in this lobby will run"
                                        : "See the mods the host has enabled for this lobby");
    }
    if (is_host) {
        ImGui::SetCursorPos(ImVec2(right - 150.0f, start.y));
        const ImVec4 ok = t->ok;
        // Scales the theme's green for the hovered and pressed state. The cap keeps a bright
        // channel valid: 0.9 * 1.15 = 1.035 becomes 1.
        auto scaled = [&ok](float f) {
            return ImVec4(std::min(ok.x * f, 1.0f), std::min(ok.y * f, 1.0f), std::min(ok.z * f, 1.0f), 1.0f);
        };
        ImGui::PushStyleColor(ImGuiCol_Button, scaled(1.0f));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, scaled(1.15f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, scaled(0.85f));
        ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 1.0f, 1.0f, 1.0f));
        // The host counts among the occupied seats but not among the waiting ones, so one guest
        // who is ready is enough to unlock Play.
        const bool blocked = occupied < 2 || waiting > 0;
        ImGui::BeginDisabled(blocked);
        const bool play = ImGui::Button("\xE2\x96\xB6 Play", ImVec2(150.0f, 36.0f));
        ImGui::EndDisabled();
        ImGui::PopStyleColor(4);
        // EndDisabled and PopStyleColor submit no item, so these tooltips still belong to the Play
        // button and explain why it is locked.
        if (occupied < 2)
            ui_item_tooltip("Waiting for another player to join");
        else if (waiting > 0)
            ui_item_tooltip("Waiting for every player to install this lobby's mods");
        if (play && !blocked) np_play(m);
    }
    // The buttons were placed by hand, so the cursor is moved below the 36 px row. The empty dummy
    // spans the full width there and lets normal layout continue.
    ImGui::SetCursorPos(ImVec2(start.x, start.y + 36.0f));
    ImGui::Dummy(ImVec2(right - start.x, 0.0f));
}

// Handles both sides of a seat swap: the question put to this player, and the outcome of a request
// this player made by dropping a row on an occupied seat.
void draw_seat_swaps(const LauncherTheme* t, const OrbelLauncherCNetplayCallbacks* np)
{
    if (np->seat_swap_incoming) {
        // The name starts empty and the seat at -1, so if the callback fills in neither, the text
        // says "Another player" and the seat line is left out.
        char name[64] = {};
        int seat = -1;
        const bool incoming = np->seat_swap_incoming(np->ctx, name, sizeof name, &seat) != 0;
        name[sizeof name - 1] = '\0';
        // A request the asker withdrew takes its window along.
        ui_sync_modal("Swap seats?", incoming);
        if (incoming && ui_begin_modal("Swap seats?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::Text("%s wants to swap seats with you.", name[0] ? name : "Another player");
            if (seat >= 0) ImGui::TextColored(t->text_muted, "They are in P%d; you would move there.", seat + 1);
            ImGui::Spacing();
            if (ImGui::Button("Swap", ImVec2(120.0f, 0.0f))) {
                // 1 accepts the swap and 0, sent by the other button, declines it.
                if (np->seat_swap_answer) np->seat_swap_answer(np->ctx, 1);
                ImGui::CloseCurrentPopup();
            }
            ImGui::SameLine();
            if (ImGui::Button("Keep my seat", ImVec2(140.0f, 0.0f))) {
                if (np->seat_swap_answer) np->seat_swap_answer(np->ctx, 0);
                ImGui::CloseCurrentPopup();
            }
            ImGui::EndPopup();
        }
    }
    if (!np->seat_swap_result) return;
    const int result = np->seat_swap_result(np->ctx);
    // A refusal (-1) stays on screen until OK clears it. A result of 2 is cleared at once without
    // a message, 1 shows that the answer is still due, and other values draw nothing.
    if (result == -1) {
        ImGui::TextColored(t->warn, "That player kept their seat.");
        ImGui::SameLine();
        if (ImGui::SmallButton("OK##swapres") && np->seat_swap_clear) np->seat_swap_clear(np->ctx);
    } else if (result == 2) {
        if (np->seat_swap_clear) np->seat_swap_clear(np->ctx);
    } else if (result == 1) {
        ImGui::TextColored(t->text_muted, "Waiting for the other player to accept the seat swap…");
    }
}

} // namespace

// Turns the highest latency in the lobby into a delay in frames. Rollback uses a table of steps;
// delay-sync must cover the whole trip and uses a formula.
int np_auto_input_delay(int highest_latency_ms, bool rollback, bool force_turn)
{
    // A negative latency, meaning no measurement, is treated as 0.
    const int highest = std::max(highest_latency_ms, 0);
    if (rollback) {
        // A forced relay assumes at least 80 ms and adds 40: a measured 70 becomes 120, which
        // lands in the step for less than 160 and gives 7 frames. Without the relay, 70 gives 4.
        const int effective = (force_turn ? std::max(highest, 80) + 40 : highest);
        struct Step {
            int below;
            int delay;
        };
        // The limits are exclusive and must stay in rising order, because the first match wins: 49
        // gives 3, 50 gives 4. From 260 on no step matches and the preset 10 remains.
        static constexpr Step kSteps[] = {{50, 3}, {80, 4}, {120, 6}, {160, 7}, {200, 8}, {260, 9}};
        int delay = 10;
        for (const Step& step : kSteps)
            if (effective < step.below) {
                delay = step.delay;
                break;
            }
        return force_turn ? std::max(delay, 6) : delay;
    }
    // Nothing was measured, so a fixed 4 is used; the formula below would give 3.
    if (highest == 0) return 4;
    // Division by 33 rounded up, plus 3 frames: 100 ms gives 132 / 33 = 4, so 7. The cap of 17
    // keeps the result at 20 or less, the upper limit of np_set_input_delay.
    return std::min((highest + 32) / 33, 17) + 3;
}

// Prediction is delay plus 4, with a delay below 3 counted as 2, so the result lies in 6..16: a
// delay of 2 gives 6, 7 gives 11, and 13 or more gives 16.
int np_auto_input_prediction(int input_delay) { return std::min((input_delay < 3 ? 2 : input_delay) + 4, 16); }

// Clamps first, so the model and the session receive the same number. Without a callback table the
// model alone is updated; the model itself must not be null.
void np_set_input_delay(LauncherModel* m, int frames)
{
    m->np_input_delay = std::clamp(frames, 2, 20);
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    if (np && np->input_delay_set) np->input_delay_set(np->ctx, m->np_input_delay);
}

void np_set_input_prediction(LauncherModel* m, int frames)
{
    // The lower limit of 2 lies below the 6 that the automatic value never goes under, so a host
    // can choose a shorter window by hand.
    m->np_input_prediction = std::clamp(frames, 2, 16);
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    if (np && np->input_prediction_set) np->input_prediction_set(np->ctx, m->np_input_prediction);
}

// Settles the match settings and then asks for the start. The order matters: rollback selects the
// delay rule, the prediction is derived from the delay, and all of it is sent before
// request_start.
void np_play(LauncherModel* m)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    if (!m || !np) return;
    if (np->rollback_set) np->rollback_set(np->ctx, m->np_rollback);
    int highest = 0;
    const int members = np->member_count && np->member_get ? np->member_count(np->ctx) : 0;
    for (int i = 0; i < members; ++i) {
        OrbelLauncherCNetplayMember member;
        std::memset(&member, 0, sizeof member);
        // Only remote members count, and a member that cannot be read is skipped. Starting from 0
        // also keeps negative latencies out.
        if (np->member_get(np->ctx, i, &member) && !member.is_local) highest = std::max(highest, member.latency_ms);
    }
    // With the manual box ticked nothing is computed, because np_set_input_delay already sent the
    // chosen value when it was edited.
    if (!m->np_manual_input_delay && np->input_delay_set) {
        const bool force_turn = np->force_turn_get ? np->force_turn_get(np->ctx) != 0 : m->np_force_turn != 0;
        // Stored in the model too, since the prediction below reads it: 90 ms with rollback and no
        // relay gives a delay of 6 and then a prediction of 10.
        m->np_input_delay = np_auto_input_delay(highest, m->np_rollback != 0, force_turn);
        np->input_delay_set(np->ctx, m->np_input_delay);
    }
    // Delay-sync invents no inputs, so without rollback the prediction is neither computed nor
    // sent.
    if (m->np_rollback && !m->np_manual_input_prediction && np->input_prediction_set) {
        m->np_input_prediction = np_auto_input_prediction(m->np_input_delay);
        np->input_prediction_set(np->ctx, m->np_input_prediction);
    }
    // The whole "or" expression is the condition of the ?: operator. The host is ready when no
    // mods are missing, or when there is no callback that could report any.
    if (np->set_ready) np->set_ready(np->ctx, !np->lobby_mods_missing || np->lobby_mods_missing(np->ctx) == 0 ? 1 : 0);
    // A return of 0 means the request was accepted.
    if (np->request_start && np->request_start(np->ctx, &m->settings) == 0) {
        m->np_status[0] = '\0';
        // The launch may already be pending at this point. If not, draw_netplay_room_modal asks
        // again each frame and launches as soon as it is.
        if (call_flag(np->launch_pending, np->ctx))
            np_try_launch(m);
        else
            safe_copy(m->np_status, sizeof m->np_status, "Starting match…");
        return;
    }
    // Also reached when there is no request_start callback at all.
    safe_copy(m->np_status, sizeof m->np_status,
              "Could not start lobby (need at least two players, or server rejected start).");
}

// Rearranges the member list by seat number, so the rows can be drawn in seat order with gaps for
// open slots. A null table yields a set with no one seated.
void np_fill_seats(const OrbelLauncherCNetplayCallbacks* np, NpSeats* seats)
{
    std::memset(seats, 0, sizeof *seats);
    // Seat 0 is a real seat, so -1 has to stand for "the local player has none".
    seats->local_seat = -1;
    const int members = np && np->member_count ? np->member_count(np->ctx) : 0;
    for (int i = 0; i < members && np->member_get; ++i) {
        OrbelLauncherCNetplayMember member;
        std::memset(&member, 0, sizeof member);
        // A member without a valid seat is dropped here, which also keeps the array writes below
        // inside their eight entries.
        if (!np->member_get(np->ctx, i, &member) || member.seat < 0 || member.seat >= 8) continue;
        member.name[sizeof member.name - 1] = '\0';
        // If two members report the same seat, the later one in the list replaces the earlier.
        seats->member[member.seat] = member;
        // A seat counts as taken only when its member has a name; a record with an empty name
        // shows as an open slot.
        seats->occupied[member.seat] = member.name[0] != '\0';
        if (member.is_local) seats->local_seat = member.seat;
    }
}

// A host who can move members may drag any occupied row. Everyone else may drag only their own,
// and only if the session offers a way to ask for another seat.
bool np_row_draggable(const OrbelLauncherCNetplayCallbacks* np, const NpSeats& seats, bool is_host, int seat)
{
    if (!np || seat < 0 || seat >= 8 || !seats.occupied[seat]) return false;
    const bool can_request = np->request_seat || np->request_seat_swap;
    if (is_host && np->move_member) return true;
    return seat == seats.local_seat && can_request;
}

// Picks one of three ways to carry out a drop: the host moves another player directly, an occupied
// target leads to a swap request, and an open slot leads to a plain seat request.
void np_drop_member(LauncherModel* m, const NpSeats& seats, bool is_host, int from, int to)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    if (!np || from == to || to < 0 || to >= 8) return;
    // When the host drags their own row this is skipped, and the drop goes through the same
    // requests a guest would make.
    if (is_host && np->move_member && (from != seats.local_seat || from < 0)) {
        np->move_member(np->ctx, from, to);
        return;
    }
    if (from != seats.local_seat) return;
    if (seats.occupied[to]) {
        // A return of 0 means only that the question was sent. The answer arrives later through
        // seat_swap_result and is shown by draw_seat_swaps.
        if (np->request_seat_swap && np->request_seat_swap(np->ctx, to) != 0)
            std::snprintf(m->np_status, sizeof m->np_status, "Could not ask %s to swap seats.", seats.member[to].name);
        return;
    }
    // A missing callback and a refusal end in the same message; target 2 is reported as P3.
    if (!np->request_seat || np->request_seat(np->ctx, to) != 0)
        std::snprintf(m->np_status, sizeof m->np_status, "Could not move to P%d (seat refused by the host).", to + 1);
}

// Call it on every frame, whatever page is shown. The pump, the error texts and the launch check
// come before the test for an open lobby, so they also run while the window is not drawn.
void draw_netplay_room_modal(LauncherModel* m, const LauncherTheme* t)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    if (!m || !m->netplay_enabled || !np) return;
    // Goes first, so the error, launch and lobby states read below already reflect what arrived
    // for this frame.
    if (np->pump) np->pump(np->ctx);
    np_ingest_last_error(m, np);
    if (call_flag(np->launch_pending, np->ctx)) np_try_launch(m);
    // The session decides whether there is a lobby; the LAN flag stands in only when it has no
    // such callback.
    const bool open = np->in_lobby ? np->in_lobby(np->ctx) != 0 : m->np_room_is_lan != 0;
    if (!open) {
        // The lobby can end without the Leave button being pressed. Clearing the flags here keeps
        // an old settings or mods window from opening in the next lobby.
        m->np_room_is_lan = 0;
        m->np_open_lobby_settings = 0;
        m->np_open_lobby_mods = 0;
        ui_sync_modal("LOBBY", false);
        return;
    }
    ui_sync_modal("LOBBY", true);
    ui_centre_next_window(ImGuiCond_Always);
    // The width is fixed at 640 px, while a height of 0 lets the window fit its content as rows
    // and messages come and go.
    ImGui::SetNextWindowSize(ImVec2(640.0f, 0.0f), ImGuiCond_Always);
    if (!ui_begin_modal("LOBBY", nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings)) return;

    draw_connection_block(m, t, np);
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    draw_mods_line(m, t);
    if (m->np_status[0]) {
        // Wrapped: the server's reasons run longer than the room is wide.
        ui_text_wrapped(t->warn, m->np_status);
        ImGui::Spacing();
    }

    // One snapshot per frame serves the table, the counts and the BIOS line, so they cannot
    // contradict each other within a frame.
    NpSeats seats;
    np_fill_seats(np, &seats);
    const bool is_host = call_flag(np->is_host, np->ctx);
    const int slots = seat_count(m, np);
    int occupied = 0, waiting = 0;
    std::string waiting_names;
    for (int s = 0; s < slots; ++s) {
        if (!seats.occupied[s]) continue;
        ++occupied;
        // The host is never listed as waiting; np_play sets the host's ready state when Play is
        // pressed.
        if (!seats.member[s].ready && !seats.member[s].is_host) {
            // The comma goes in front of every name but the first: two guests who are not ready
            // give "Ann, Bob" and a count of 2.
            if (waiting++ > 0) waiting_names += ", ";
            waiting_names += seats.member[s].name;
        }
    }
    // Limits the names so that the rest of the sentence still fits into the 512-byte buffer used
    // below.
    if (waiting_names.size() > 159) waiting_names.resize(159);

    const MemberTable mt{t, m, np, seats, is_host};
    const int kind = np->lobby_kind_get ? np->lobby_kind_get(np->ctx) : 0;
    // The two-console layout needs at least four seats, and either a lobby kind of 1 or a session
    // that says linking is available.
    const bool link = slots >= 4 && (kind == 1 || call_flag(np->link_lobby_available, np->ctx));
    if (link) {
        ImGui::TextColored(t->accent, "PSX-Link lobby");
        ImGui::SameLine(0.0f, 0.0f);
        ImGui::TextColored(t->text_muted, " — two linked consoles, 2 players each");
        draw_member_table(mt, "lobby_players_a", "Console A — Players 1 & 2", 0, 2);
        ImGui::Spacing();
        draw_member_table(mt, "lobby_players_b", "Console B — Players 3 & 4", 2, std::min(4, slots));
        // Indices 2 and 3 are P3 and P4; the note appears when neither is taken.
        if (!seats.occupied[2] && !(slots > 3 && seats.occupied[3]))
            ImGui::TextColored(t->text_muted, "Console B is empty — the match will start as a standard 2-player race.");
    } else {
        draw_member_table(mt, "lobby_players", nullptr, 0, slots);
    }
    draw_bios_line(seats, t);
    ImGui::Spacing();
    draw_button_row(m, t, np, is_host, occupied, waiting);

    // Without a local provider, or without a count of the lobby's mods, the text about mods is
    // left out.
    if (m->mod_provider && np->lobby_mod_count) {
        ImGui::Spacing();
        if (np->lobby_mod_count(np->ctx) < 1) {
            ImGui::TextColored(t->text_muted, "No mods required — vanilla match.");
        } else {
            if (waiting > 0) {
                char text[512];
                std::snprintf(text, sizeof text,
                              "Waiting on: %s — this lobby's mods are not confirmed installed there yet. They can open "
                              "'View Mods' to download them from the host. The match cannot start until then.",
                              waiting_names.empty() ? "another player" : waiting_names.c_str());
                ui_text_wrapped(t->warn, text);
            } else {
                ImGui::TextColored(t->ok, "All players have this lobby's mods installed and are ready.");
            }
            ui_text_wrapped(t->text_muted,
                            "Mods are code that runs on your machine. Only download them from a host you trust.");
        }
    }
    // The swap, mods and settings windows are submitted before the room's EndPopup, so that ImGui
    // stacks them on top of the room as its children.
    draw_seat_swaps(t, np);
    if (m->np_open_lobby_mods && m->mod_provider) draw_lobby_mods(m, t, np, is_host);
    // The host test is repeated here, so a flag that is still set shows nothing to a player who is
    // not the host.
    if (is_host && m->np_open_lobby_settings) draw_lobby_settings(m, t, np);
    ImGui::EndPopup();
}
