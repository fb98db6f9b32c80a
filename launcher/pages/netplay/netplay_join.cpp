// Hosting and joining a lobby: the Host Lobby window (name, lobby kind,
// seats, LAN/Direct IP only, the address and UDP port guests use, password)
// and its Create Lobby, joining the selected row of the lobby list, the Join
// Lobby window that asks for a locked lobby's password and the Join Direct
// window that joins a LAN/Direct IP lobby by address. Every join binds a
// local UDP port first; a room that opens is drawn by the room window.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/model/launcher_tools.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/netplay/netplay_ui.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// Shared by the three join functions below: each asks launcher_udp_prepare_guest_bind for a local
// address and stops with this text before np->join is called when it returns non-zero.
constexpr char kNoGuestPortText[] = "No free UDP port near 7778. Try again.";
// The %s takes the port as the user typed it, not a parsed number. np_create_lobby uses this text
// both for its own check before creating a LAN lobby and for a kNetplayCreatePortTaken result of
// one.
constexpr char kPortInUseFormat[] = "Port %s is already in use. Choose a different port for this LAN lobby.";
constexpr char kLanStateUnwritableText[] =
    "Could not create lobby: its LAN lobby file could not be written in the working folder.";
constexpr char kNoFreePortFormat[] = "No free UDP port near %s. Try again.";
constexpr char kCouldNotJoinText[] = "Could not join lobby.";
constexpr char kIncorrectPasswordText[] = "Incorrect password.";
constexpr char kLobbyGoneText[] = "Selected lobby is no longer available.";
constexpr float kDirectTextWidth = 460.0f; // the Join Direct window's texts

const OrbelLauncherCNetplayCallbacks* table(const LauncherModel* m) { return m ? m->netplay : nullptr; }

// Seats a room may have: an unset or negative player_count counts as 2, anything else is held to
// 2..8. A count of 1 gives 2, 4 stays 4 and 12 gives 8. The model must not be null.
int seat_limit(const LauncherModel* m) { return m->player_count <= 0 ? 2 : std::clamp(m->player_count, 2, 8); }

int port_after_colon(const char* endpoint)
{
    const char* colon = std::strrchr(endpoint, ':');
    if (!colon || !np_port_text_valid(colon + 1)) return 7777;
    return std::atoi(colon + 1);
}

// A lobby id of the list or of Join Direct: "lan:" ids are LAN rooms whose
// endpoint follows the prefix.
void record_room(LauncherModel* m, const char* id, int max_players)
{
    if (std::strncmp(id, "lan:", 4) == 0) {
        m->np_room_is_lan = 1;
        safe_copy(m->np_lan_endpoint, sizeof m->np_lan_endpoint, id + 4);
    } else {
        m->np_room_is_lan = 0;
        m->np_lan_endpoint[0] = '\0';
    }
    // A lobby row brings its own seat count. Join Direct knows just an address and passes 0, which
    // falls back to the seat limit of this game.
    m->np_room_slots = max_players > 1 ? max_players : seat_limit(m);
}

// Reads the row at np_selected_lobby into a zeroed record and ends its id, which callers copy,
// compare and hand to join as a string. False means the provider has no list or no longer fills
// that index. The callback table is used unchecked, so callers test it first.
bool selected_row(const LauncherModel* m, OrbelLauncherCNetplayLobby* row)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    std::memset(row, 0, sizeof *row);
    if (!np->list_get || !np->list_get(np->ctx, m->np_selected_lobby, row)) return false;
    row->id[sizeof row->id - 1] = '\0';
    return true;
}

// The row of the lobby the password was asked for: the list is read again
// every frame, so its index may now hold another lobby.
bool password_row(LauncherModel* m, OrbelLauncherCNetplayLobby* row)
{
    // Without a remembered id the current selection is all there is to go by.
    if (!m->np_join_lobby_id[0]) return selected_row(m, row);
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    const int count = np->list_count && np->list_get ? np->list_count(np->ctx) : 0;
    // Looks for the remembered id instead of trusting the index. If the lobby asked for at row 2
    // has moved to row 0, the selection follows it to 0. An entry that cannot be fetched is
    // skipped, and false is returned when no entry carries the id.
    for (int i = 0; i < count; ++i) {
        std::memset(row, 0, sizeof *row);
        if (!np->list_get(np->ctx, i, row)) continue;
        row->id[sizeof row->id - 1] = '\0';
        if (std::strcmp(row->id, m->np_join_lobby_id) != 0) continue;
        m->np_selected_lobby = i;
        return true;
    }
    return false;
}

// The host address field doubles as a status display: np_refresh_host_ip writes "Unavailable" into
// it when no address is found. Such placeholder words, like an empty field, must not be advertised
// to guests.
bool host_ip_usable(const char* ip)
{
    return ip[0] && std::strcmp(ip, "Unavailable") != 0 && std::strcmp(ip, "Detecting...") != 0;
}

void address_text(const OrbelLauncherCNetplayLocalAddress& a, char* out, size_t size)
{
    if (a.label[0])
        std::snprintf(out, size, "%s (%s)", a.label, a.address);
    else
        std::snprintf(out, size, "%s", a.address);
}

void draw_address_cell(LauncherModel* m)
{
    ImGui::SetNextItemWidth(-1.0f);
    // With fewer than two addresses there is nothing to choose, so the field just shows
    // np_host_ip, placeholder words included, and cannot be typed into.
    if (m->np_local_address_count < 2) {
        ImGui::InputText("##host_ip", m->np_host_ip, sizeof m->np_host_ip, ImGuiInputTextFlags_ReadOnly);
        return;
    }
    // When no listed address equals np_host_ip the preview shows the first entry, but the model is
    // not changed; that happens when the user picks one.
    int current = 0;
    for (int i = 0; i < m->np_local_address_count; ++i)
        if (std::strcmp(m->np_local_addresses[i].address, m->np_host_ip) == 0) {
            current = i;
            break;
        }
    char preview[140];
    address_text(m->np_local_addresses[current], preview, sizeof preview);
    if (!ImGui::BeginCombo("##host_ip", preview)) return;
    for (int i = 0; i < m->np_local_address_count; ++i) {
        char item[140];
        address_text(m->np_local_addresses[i], item, sizeof item);
        ImGui::PushID(i);
        if (ImGui::Selectable(item, i == current)) {
            // A pick becomes both the address in use and the preferred one, which
            // np_refresh_host_ip looks for the next time it rebuilds the list. It is written to
            // the settings file at once, so it is kept even if the user then cancels the window.
            safe_copy(m->np_host_ip, sizeof m->np_host_ip, m->np_local_addresses[i].address);
            safe_copy(m->np_preferred_ip, sizeof m->np_preferred_ip, m->np_local_addresses[i].address);
            np_save_network_settings(m);
        }
        ImGui::PopID();
    }
    ImGui::EndCombo();
}

// Draws the lobby kind, where the host offers link lobbies, and then the seat count that depends
// on it. The kind itself is kept by the provider and read through lobby_kind_get; the model holds
// the resulting np_max_slots, which np_create_lobby passes on.
void draw_lobby_kind_and_seats(LauncherModel* m, const LauncherTheme* t)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    const bool kind_row = np && np->link_lobby_available && np->link_lobby_available(np->ctx);
    int kind = 0;
    if (kind_row) {
        static constexpr const char* kKinds[2] = {"Standard — 1 console, 2 players", "PSX-Link — 2 consoles, 4 players"};
        ImGui::TextColored(t->text_muted, "Lobby Type");
        kind = np->lobby_kind_get ? np->lobby_kind_get(np->ctx) : 0;
        ImGui::SetNextItemWidth(220.0f);
        if (ImGui::BeginCombo("##host_lobby_kind", kKinds[kind == 1 ? 1 : 0])) {
            for (int k = 0; k < 2; ++k)
                if (ImGui::Selectable(kKinds[k], (kind == 1 ? 1 : 0) == k) && np->lobby_kind_set)
                    np->lobby_kind_set(np->ctx, k);
            ImGui::EndCombo();
        }
        // Read again after the combo, so that a kind picked in this frame already decides the note
        // and the seats below. Any value other than 1 is treated as the standard kind.
        kind = np->lobby_kind_get ? np->lobby_kind_get(np->ctx) : 0;
        if (kind == 1) {
            ImGui::SameLine();
            ImGui::TextColored(t->text_muted, "P1/P2 on console A, P3/P4 on console B");
        }
        m->np_max_slots = kind == 1 ? 4 : 2;
        ImGui::Spacing();
    }
    const int limit = seat_limit(m);
    // The limit is at least 2, so the result lies in 2..limit. With a limit of 4, a stored 8
    // becomes 4 and a stored 0 becomes 2.
    m->np_max_slots = std::min(std::max(m->np_max_slots, 2), limit);
    ImGui::TextColored(t->text_muted, "Max Players");
    // The seat combo is greyed when it offers no real choice: a limit below 3 leaves just the
    // value 2, and where lobby kinds exist the seats were set from the kind above, which would
    // overwrite a pick in the next frame. The note beside it names which case applies.
    const bool fixed = limit < 3 || kind_row;
    ImGui::BeginDisabled(fixed);
    char preview[16];
    std::snprintf(preview, sizeof preview, "%d", m->np_max_slots);
    ImGui::SetNextItemWidth(140.0f);
    if (ImGui::BeginCombo("##host_max_players", preview)) {
        for (int n = 2; n <= limit; ++n) {
            char item[16];
            std::snprintf(item, sizeof item, "%d", n);
            if (ImGui::Selectable(item, n == m->np_max_slots)) m->np_max_slots = n;
            if (n == m->np_max_slots) ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
    if (fixed) {
        ImGui::SameLine();
        ImGui::TextColored(t->text_muted, "%s",
                           kind == 1 ? "(set by lobby type)" : kind_row ? "(one console seats 2)" : "(this game is 2-player)");
    }
    ImGui::Spacing();
}

} // namespace

// Accepts plain decimal digits with a value from 1 to 65535. Signs, blanks, an empty text and a
// null pointer are refused; leading zeros pass, so "0080" counts as 80.
bool np_port_text_valid(const char* text)
{
    if (!text || !text[0]) return false;
    long value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + (*p - '0');
        // Tested after each digit, so a long run of digits stops here before the value can
        // overflow. "65536" reaches 6553 after four digits and is refused at the fifth.
        if (value > 65535) return false;
    }
    return value >= 1;
}

// The reason Create Lobby is greyed, or an empty text when nothing stands in the way. One function
// serves both the button's state and its tooltip, so the two cannot disagree. The first failed
// check wins. The result may point into the model's disc_message, so it is to be used while the
// model stays unchanged.
const char* np_host_create_refusal(const LauncherModel* m)
{
    if (!m) return "";
    if (!np_port_text_valid(m->np_host_port)) return "The port must be a number from 1 to 65535.";
    // Asked before host_ip_usable, which refuses this text too but would report a search still
    // under way as a failed one.
    if (std::strcmp(m->np_host_ip, "Detecting...") == 0) return "Still looking for this machine's network address.";
    if (!host_ip_usable(m->np_host_ip)) return "No network address of this machine was found to advertise.";
    if (!launcher_model_netplay_disc_ok(m))
        return m->disc_message[0] ? m->disc_message : "Mount the supported .cue dump for netplay.";
    return "";
}

bool np_host_create_enabled(const LauncherModel* m) { return m && !np_host_create_refusal(m)[0]; }

// Checks the port, passes the match settings to the provider and creates the lobby. On success
// np_open_host becomes 0, which tells the Host Lobby window to close. A refused attempt returns
// early with a reason in status and leaves np_open_host set, so the window stays open with its
// fields intact.
void np_create_lobby(LauncherModel* m, char* status, size_t status_size)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    if (!m || !np || !np->create) return;
    if (!m->np_host_lan_only) np_ask_lobby_server(m);
    char endpoint[96];
    const char* port_text = m->np_host_port[0] ? m->np_host_port : "7777";
    std::snprintf(endpoint, sizeof endpoint, "%s:%s", m->np_host_ip[0] ? m->np_host_ip : "127.0.0.1", port_text);
    const int port = port_after_colon(endpoint);
    if (m->np_host_lan_only) {
        // A LAN lobby needs exactly the chosen port, and a taken one is reported instead of being
        // replaced.
        if (!launcher_udp_port_available(port)) {
            std::snprintf(status, status_size, kPortInUseFormat, port_text);
            return;
        }
    } else {
        // An online lobby may move to another port. If 7777 is asked for and 7779 comes back, the
        // endpoint is rewritten to end in ":7779". The message keeps port_text, so it names the
        // port the user asked for.
        const int free_port = launcher_udp_find_free_port(port, 32);
        if (free_port < 0 || (free_port != port && launcher_endpoint_set_port(endpoint, sizeof endpoint, free_port) != 0)) {
            std::snprintf(status, status_size, kNoFreePortFormat, port_text);
            return;
        }
    }
    const char* name = m->np_lobby_name[0] ? m->np_lobby_name : "Netplay Lobby";
    m->np_max_slots = std::min(std::max(m->np_max_slots, 2), seat_limit(m));
    // Rollback, prediction and input delay go to the provider before create, so they are in place
    // when the lobby comes into being. Each slot is optional.
    if (np->rollback_set) np->rollback_set(np->ctx, m->np_rollback);
    if (np->input_prediction_set) np->input_prediction_set(np->ctx, m->np_input_prediction);
    if (np->input_delay_set) np->input_delay_set(np->ctx, m->np_input_delay);
    const int result =
        np->create(np->ctx, name, endpoint, m->np_host_password, &m->settings, m->np_host_lan_only, m->np_max_slots);
    // The endpoint is read as a string again below, so it is ended inside its buffer after the
    // provider has had it.
    endpoint[sizeof endpoint - 1] = '\0';
    if (result == kNetplayCreatePortTaken) {
        std::snprintf(status, status_size, m->np_host_lan_only ? kPortInUseFormat : kNoFreePortFormat, port_text);
        return;
    }
    if (result == kNetplayCreateStateUnwritable) {
        safe_copy(status, status_size, kLanStateUnwritableText);
        return;
    }
    if (result != 0) {
        safe_copy(status, status_size, "Could not create lobby.");
        return;
    }
    // The port and endpoint that were really used go back into the model. After a move from 7777
    // to 7779 the port field shows 7779, and np_save_network_settings then stores that one as the
    // preferred port.
    const char* colon = std::strrchr(endpoint, ':');
    safe_copy(m->np_host_port, sizeof m->np_host_port, colon ? colon + 1 : endpoint);
    safe_copy(m->np_lan_endpoint, sizeof m->np_lan_endpoint, endpoint);
    safe_copy(m->np_preferred_ip, sizeof m->np_preferred_ip, m->np_host_ip);
    np_save_network_settings(m);
    m->np_room_slots = m->np_max_slots;
    status[0] = '\0';
    // A lobby made without a live server connection is treated as a LAN room, even when the LAN
    // checkbox was left clear.
    m->np_room_is_lan = m->np_host_lan_only || !np->connected || !np->connected(np->ctx);
    m->np_open_host = 0;
}

// Joins an open lobby directly; a locked one is handed over to the password window, and
// np_join_with_password finishes the job. The room is recorded in the model when join returns 0,
// and other outcomes leave their reason in np_status.
void np_join_selected(LauncherModel* m)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    if (!m || !m->netplay_enabled || !np) return;
    if (m->np_selected_lobby < 0) {
        safe_copy(m->np_status, sizeof m->np_status, "Select a lobby from the server list.");
        return;
    }
    OrbelLauncherCNetplayLobby row;
    if (!selected_row(m, &row)) {
        safe_copy(m->np_status, sizeof m->np_status, kLobbyGoneText);
        return;
    }
    if (row.locked) {
        m->np_join_password[0] = '\0';
        // The id is kept, not the row number, because password_row has to find this lobby again
        // after the list may have changed. The password field is emptied so that an entry for
        // another lobby is not reused.
        safe_copy(m->np_join_lobby_id, sizeof m->np_join_lobby_id, row.id);
        m->np_open_join_password = 1;
        return;
    }
    if (!np->join) return;
    char bind[64];
    if (launcher_udp_prepare_guest_bind(bind, sizeof bind) != 0) {
        safe_copy(m->np_status, sizeof m->np_status, kNoGuestPortText);
        return;
    }
    const int result = np->join(np->ctx, row.id, "", bind);
    if (result == -3)
        safe_copy(m->np_status, sizeof m->np_status,
                  "No LAN/Direct IP lobby at that address. If the host is online, join from the server list.");
    else if (result != 0)
        safe_copy(m->np_status, sizeof m->np_status, kCouldNotJoinText);
    else
        record_room(m, row.id, row.max_players);
}

// Returns true just when the room was joined, which is the window's signal to close. On false the
// window stays open with the reason in np_status and the typed password untouched, ready for
// another try.
bool np_join_with_password(LauncherModel* m)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    if (!m || !m->netplay_enabled || !np || !np->join) return false;
    OrbelLauncherCNetplayLobby row;
    if (!password_row(m, &row)) {
        safe_copy(m->np_status, sizeof m->np_status, kLobbyGoneText);
        return false;
    }
    char bind[64];
    if (launcher_udp_prepare_guest_bind(bind, sizeof bind) != 0) {
        safe_copy(m->np_status, sizeof m->np_status, kNoGuestPortText);
        return false;
    }
    const int result = np->join(np->ctx, row.id, m->np_join_password, bind);
    // -3 is reported as no lobby at the address and -2 as a wrong password; any other non-zero
    // result gets the general text.
    if (result != 0) {
        safe_copy(m->np_status, sizeof m->np_status,
                  result == -3 ? "No LAN/Direct IP lobby at that address."
                  : result == -2 ? kIncorrectPasswordText
                                 : kCouldNotJoinText);
        return false;
    }
    record_room(m, row.id, row.max_players);
    m->np_open_join_password = 0;
    m->np_status[0] = '\0';
    return true;
}

// Just asks for some host text and a valid port. Whether the host can be reached shows when
// np_join_direct tries it.
bool np_join_direct_enabled(const LauncherModel* m)
{
    return m && m->np_direct_host[0] && np_port_text_valid(m->np_direct_port);
}

bool np_join_direct(LauncherModel* m)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    if (!m || !m->netplay_enabled || !np || !np->join) return false;
    char id[96];
    std::snprintf(id, sizeof id, "lan:%s:%s", m->np_direct_host[0] ? m->np_direct_host : "127.0.0.1",
                  m->np_direct_port[0] ? m->np_direct_port : "7777");
    char bind[64];
    if (launcher_udp_prepare_guest_bind(bind, sizeof bind) != 0) {
        safe_copy(m->np_status, sizeof m->np_status, kNoGuestPortText);
        return false;
    }
    const int result = np->join(np->ctx, id, m->np_join_password, bind);
    if (result != 0) {
        safe_copy(m->np_status, sizeof m->np_status,
                  result == -3 ? "No response from that IP:port. Check the host is in the LAN waiting room, UDP is "
                                 "forwarded, and the firewall allows the game port."
                  : result == -2
                      ? kIncorrectPasswordText
                      : "Could not join (lobby full, already started, or game/version mismatch).");
        return false;
    }
    record_room(m, id, 0);
    m->np_status[0] = '\0';
    m->np_open_join_direct = 0;
    return true;
}

// ---- drawing ----

void draw_host_lobby_modal(LauncherModel* m, const LauncherTheme* t)
{
    // Static because the reason must outlive the frame in which Create Lobby was pressed. It is
    // emptied whenever the window is not drawn, so a reopened window starts without an old
    // message.
    static char host_create_status[160];
    if (!np_begin_modal("Host Lobby", m->np_open_host == 1, 520.0f)) {
        host_create_status[0] = '\0';
        return;
    }
    ImGui::TextColored(t->text_muted, "Lobby name");
    ImGui::SetNextItemWidth(430.0f);
    ImGui::InputText("##host_lobby_name", m->np_lobby_name, sizeof m->np_lobby_name);
    draw_lobby_kind_and_seats(m, t);

    bool lan_only = m->np_host_lan_only != 0;
    if (ImGui::Checkbox("LAN/Direct IP Only", &lan_only)) {
        m->np_host_lan_only = lan_only ? 1 : 0;
        // The addresses are looked up here when none are known yet. A list that is already filled
        // is left alone, which keeps the user's choice.
        if (m->np_local_address_count == 0) np_refresh_host_ip(m);
    }
    if (ImGui::BeginTable("##host_lan_conn", 2, ImGuiTableFlags_SizingFixedFit)) {
        ImGui::TableSetupColumn("ip", ImGuiTableColumnFlags_WidthFixed, 300.0f);
        ImGui::TableSetupColumn("port", ImGuiTableColumnFlags_WidthFixed, 120.0f);
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::TextColored(t->text_muted, "Advertised IP Address");
        ImGui::TableSetColumnIndex(1);
        ImGui::TextColored(t->text_muted, "Port");
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        draw_address_cell(m);
        ImGui::TableSetColumnIndex(1);
        ImGui::SetNextItemWidth(-1.0f);
        ImGui::InputText("##host_port", m->np_host_port, sizeof m->np_host_port, ImGuiInputTextFlags_CharsDecimal);
        // Saved once the user leaves the field after a change, not at each keystroke.
        if (ImGui::IsItemDeactivatedAfterEdit()) np_save_network_settings(m);
        ImGui::EndTable();
    }
    ImGui::Spacing();
    ImGui::TextColored(t->text_muted, "Password (optional)");
    ImGui::SetNextItemWidth(430.0f);
    ImGui::InputText("##host_password", m->np_host_password, sizeof m->np_host_password,
                     ImGuiInputTextFlags_Password);

    if (ImGui::Button("Cancel", ImVec2(120.0f, 0.0f))) {
        host_create_status[0] = '\0';
        m->np_open_host = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(!np_host_create_enabled(m));
    const bool create = ImGui::Button("Create Lobby", ImVec2(150.0f, 0.0f));
    ImGui::EndDisabled();
    // Belongs to the Create Lobby button, the last item drawn, and explains why it is greyed. When
    // nothing is refused the text is empty.
    ui_item_tooltip(np_host_create_refusal(m));
    if (create) {
        np_create_lobby(m, host_create_status, sizeof host_create_status);
        // np_create_lobby reports success by clearing np_open_host; after a failure the popup
        // stays and the reason is drawn just below.
        if (!m->np_open_host) ImGui::CloseCurrentPopup();
    }
    if (host_create_status[0]) ImGui::TextColored(t->warn, "%s", host_create_status);
    ImGui::EndPopup();
}

void draw_join_lobby_modal(LauncherModel* m, const LauncherTheme* t)
{
    if (!np_begin_modal("Join Lobby", m->np_open_join_password == 1))
        return;
    ImGui::SetNextItemWidth(320.0f);
    ImGui::InputText("Password", m->np_join_password, sizeof m->np_join_password, ImGuiInputTextFlags_Password);
    if (m->np_status[0]) ImGui::TextColored(t->warn, "%s", m->np_status);
    ImGui::Spacing();
    if (ImGui::Button("Cancel", ImVec2(120.0f, 0.0f))) {
        m->np_open_join_password = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    // The join runs only on a press, and the popup closes only if it succeeded.
    if (ImGui::Button("Join", ImVec2(120.0f, 0.0f)) && np_join_with_password(m)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void draw_join_direct_modal(LauncherModel* m, const LauncherTheme* t)
{
    if (!np_begin_modal("Join Direct", m->np_open_join_direct == 1))
        return;
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kDirectTextWidth);
    ImGui::TextUnformatted(
        "Join a LAN/Direct IP lobby by IP (or pick a LAN row from the lobby list after Refresh — hosts announce via "
        "UDP broadcast). The host must create with LAN/Direct IP Only checked and keep the waiting room open. Use "
        "their LAN IP on the same network, or their Public IP with UDP port-forwarded to the host PC. Online (Zubl) "
        "lobbies: join from the server list instead.");
    ImGui::PopTextWrapPos();
    ImGui::Spacing();
    ImGui::SetNextItemWidth(280.0f);
    ImGui::InputText("Host IP", m->np_direct_host, sizeof m->np_direct_host);
    ImGui::SetNextItemWidth(160.0f);
    ImGui::InputText("Port", m->np_direct_port, sizeof m->np_direct_port, ImGuiInputTextFlags_CharsDecimal);
    ImGui::SetNextItemWidth(280.0f);
    // This field shares np_join_password with the Join Lobby window, and np_join_direct sends it
    // along even when it is empty.
    ImGui::InputText("Password (optional)", m->np_join_password, sizeof m->np_join_password,
                     ImGuiInputTextFlags_Password);
    ImGui::Spacing();
    if (m->np_status[0]) {
        // Wrapped like the text above: the window sizes itself to its
        // content, and a long reason would widen it past the launcher's edge.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + kDirectTextWidth);
        ImGui::TextColored(t->warn, "%s", m->np_status);
        ImGui::PopTextWrapPos();
    }
    if (ImGui::Button("Cancel", ImVec2(120.0f, 0.0f))) {
        m->np_open_join_direct = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(!np_join_direct_enabled(m));
    const bool join = ImGui::Button("Join Direct", ImVec2(140.0f, 0.0f));
    ImGui::EndDisabled();
    // A failed join keeps the window open, and its reason appears in the wrapped text above from
    // the next frame on.
    if (join && np_join_direct(m)) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}
