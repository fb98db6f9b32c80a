// The netplay lobby page: the per-frame connection to the lobby server, the
// list of online and LAN lobbies with their Join buttons, the netplay footer
// (four buttons, or one menu when the footer is narrow), the Player Name and
// Network Settings windows with the small file that keeps the server URL and
// the host address between runs, and the two duties every netplay screen
// shares: turning lobby error codes into sentences and handing an agreed
// launch to the host. Hosting, joining and the room live in their own files.
#include <imgui.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/atomic_file.h"
#include "config/regular_file.h"
#include "launcher/model/launcher_texts.h"
#include "launcher/pages/page_frame.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/mods/mods_ui.h"
#include "launcher/pages/netplay/netplay_ui.h"
#include "launcher/widgets/ui_widgets.h"

namespace {

// Page numbers as the model's page field holds them. np_player_name_cancel compares with the
// netplay page and sends the user back to the dashboard.
enum : int32_t { kPageDashboard = 0, kPageNetplay = 3 };

constexpr char kCouldNotReachText[] = "Could not reach lobby server.";
constexpr char kRefreshTip[] = "Reload server lobbies and rescan LAN/Direct IP";
constexpr float kRowHeight = 48.0f;
// The wide footer places three buttons from the left, ending at 380 + 120 = 500, and a 190 wide
// one at the right edge. At a width of 708 that one starts at 518, which leaves a gap of 18; below
// this width the single menu takes over.
constexpr float kWideFooterFrom = 708.0f;
constexpr size_t kSettingsFileLimit = 64 * 1024;

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Provider slots are optional; a missing one reads as false, so callers need no null test of their
// own.
bool call_flag(int (*slot)(void*), void* ctx) { return slot && slot(ctx) != 0; }

const OrbelLauncherCNetplayCallbacks* table(const LauncherModel* m) { return m ? m->netplay : nullptr; }

void default_lobby_url(LauncherModel* m)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    safe_copy(m->np_lobby_url, sizeof m->np_lobby_url, np && np->default_url ? np->default_url(np->ctx) : nullptr);
}

// The default lobby name, "Ann's Lobby" for a player called Ann. np_player_name_save builds it
// again to tell a default name from one the user typed, so both must come from here.
void lobby_name_of(char* out, size_t size, const char* player) { std::snprintf(out, size, "%s's Lobby", player); }

// ---- the body ----

void lobby_marks(const OrbelLauncherCNetplayLobby& row, char* out, size_t size)
{
    const char* name = row.name[0] ? row.name : "Unnamed lobby";
    const char* marks = row.link && row.locked ? "  [PSX-Link] [locked]"
                        : row.link             ? "  [PSX-Link]"
                        : row.locked           ? "  [locked]"
                                               : "";
    std::snprintf(out, size, "%s%s", name, marks);
}

void draw_lobby_row(LauncherModel* m, const LauncherTheme* t, int i, const OrbelLauncherCNetplayLobby& row)
{
    // Centres one line of text in the row: with a 16 pixel font the offset is (48 - 16) / 2 = 16.
    const float text_offset = (kRowHeight - ImGui::GetFontSize()) * 0.5f;
    ImGui::PushID(i);
    ImGui::TableNextRow(ImGuiTableRowFlags_None, kRowHeight);
    ImGui::TableSetColumnIndex(0);
    const ImVec2 cell = ImGui::GetCursorPos();
    // The selectable covers the whole row and is drawn first, with overlap allowed, so that the
    // Join button placed on it later still takes its own clicks. Double clicks are let through as
    // well, and they join the lobby like the button does.
    if (ImGui::Selectable("##lobby_row", m->np_selected_lobby == i,
                          ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowDoubleClick |
                              ImGuiSelectableFlags_AllowItemOverlap,
                          ImVec2(0.0f, kRowHeight))) {
        m->np_selected_lobby = i;
        // A message about an earlier choice is dropped before a join can write a new one.
        m->np_status[0] = '\0';
        if (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) np_join_selected(m);
    }
    char name[96];
    lobby_marks(row, name, sizeof name);
    // The selectable has moved the cursor on, so it is put back to the remembered start of the
    // cell to draw the name on top of it.
    ImGui::SetCursorPos(ImVec2(cell.x, cell.y + text_offset));
    ImGui::TextUnformatted(name);

    char field[64];
    ImGui::TableSetColumnIndex(1);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_offset);
    safe_copy_field(field, sizeof field, row.game);
    ImGui::TextColored(t->text_muted, "%s", field[0] ? field : "—");
    ImGui::TableSetColumnIndex(2);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_offset);
    ImGui::Text("%d / %d", row.players, row.max_players);
    ImGui::TableSetColumnIndex(3);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + text_offset);
    // A negative latency means there is no figure to show, hence the dash.
    if (row.latency_ms < 0)
        ImGui::TextColored(t->text_muted, "—");
    else
        ImGui::Text("%d ms", row.latency_ms);
    ImGui::TableSetColumnIndex(4);
    const float cell_width = ImGui::GetContentRegionAvail().x;
    // Centres the 72 by 30 button: in a cell 88 wide it starts (88 - 72) / 2 = 8 from the left,
    // and in the 48 high row (48 - 30) / 2 = 9 from the top.
    ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + (cell_width - 72.0f) * 0.5f, ImGui::GetCursorPosY() + 9.0f));
    ImGui::BeginDisabled(!launcher_model_netplay_disc_ok(m));
    if (ImGui::Button("Join", ImVec2(72.0f, 30.0f))) {
        // np_join_selected works on np_selected_lobby, so the button has to select its row before
        // calling it.
        m->np_selected_lobby = i;
        m->np_status[0] = '\0';
        np_join_selected(m);
    }
    ImGui::EndDisabled();
    ImGui::PopID();
}

void draw_lobby_table(LauncherModel* m, const LauncherTheme* t)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(14.0f, 6.0f));
    if (ImGui::BeginTable("netplay_lobby_table", 5,
                          ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_SizingStretchProp)) {
        ImGui::TableSetupColumn("Lobby", ImGuiTableColumnFlags_WidthStretch, 1.0f);
        ImGui::TableSetupColumn("Game", ImGuiTableColumnFlags_WidthStretch, 0.7f);
        ImGui::TableSetupColumn("Players", ImGuiTableColumnFlags_WidthFixed, 72.0f);
        ImGui::TableSetupColumn("Latency", ImGuiTableColumnFlags_WidthFixed, 72.0f);
        ImGui::TableSetupColumn("Join", ImGuiTableColumnFlags_WidthFixed, 88.0f);
        ImGui::TableHeadersRow();
        // Without a provider or a list slot the count is 0. The loop below then does not run,
        // which is why it can use np without testing it.
        const int count = np && np->list_count ? np->list_count(np->ctx) : 0;
        if (count <= 0) {
            ImGui::TableNextRow(ImGuiTableRowFlags_None, kRowHeight);
            ImGui::TableSetColumnIndex(0);
            // The cell padding of 6 is taken off again to centre the text: with a 16 pixel font,
            // 16 - 6 = 10.
            ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (kRowHeight - ImGui::GetFontSize()) * 0.5f - 6.0f);
            ImGui::TextUnformatted("No lobbies yet - host one.");
            for (int c = 1; c < 5; ++c) ImGui::TableSetColumnIndex(c);
        }
        for (int i = 0; i < count; ++i) {
            OrbelLauncherCNetplayLobby row;
            std::memset(&row, 0, sizeof row);
            // A row that cannot be fetched is left out, but the others keep their provider index,
            // because np_selected_lobby is later handed back to list_get.
            if (!np->list_get || !np->list_get(np->ctx, i, &row)) continue;
            draw_lobby_row(m, t, i, row);
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

// ---- settings file ----

void take_value(char* field, size_t size, const char* value)
{
    // An empty value in the file leaves the model's present value alone instead of blanking it.
    if (value[0]) safe_copy(field, size, value);
}

} // namespace

// Name, connect when idle, list; the lobby server is asked the same way by
// Refresh, Host Lobby, Create Lobby and Network Settings' Save.
void np_ask_lobby_server(LauncherModel* m)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    if (!np) return;
    if (np->set_player_name && m->settings.player_name[0]) np->set_player_name(np->ctx, m->settings.player_name);
    // Taken before connect is called and used again at the end, so the "connecting" text appears
    // whenever this call found no connection. draw_netplay_page removes or replaces it once the
    // outcome is known.
    const bool connected = call_flag(np->connected, np->ctx);
    if (!connected && !call_flag(np->connecting, np->ctx) && np->connect) np->connect(np->ctx);
    if (np->request_list) np->request_list(np->ctx);
    m->np_connect_started = 1;
    if (!connected) safe_copy(m->np_status, sizeof m->np_status, kConnectingToLobbyText);
}

void np_refresh_action(LauncherModel* m)
{
    if (!m) return;
    np_ask_lobby_server(m);
    // The new list may be in a different order, so an old row number could point at another lobby.
    m->np_selected_lobby = -1;
}

// Opens the Host Lobby window once the disc and the player name are in order. Without a name the
// Player Name window opens instead, and saving a name there does not continue to hosting: the user
// presses Host Lobby again.
void np_host_action(LauncherModel* m)
{
    if (!m) return;
    if (!m->netplay_enabled || !launcher_model_netplay_disc_ok(m)) {
        safe_copy(m->np_status, sizeof m->np_status,
                  m->disc_message[0] ? m->disc_message : "Mount the supported .cue dump before hosting.");
        return;
    }
    if (!m->settings.player_name[0]) {
        m->np_open_player_name = 1;
        return;
    }
    np_ask_lobby_server(m);
    // Each opening starts as an online lobby without a password, while a lobby name already in the
    // model is kept. The addresses are read afresh, since the machine may have changed networks
    // since the last time.
    m->np_host_lan_only = 0;
    np_refresh_host_ip(m);
    if (!m->np_lobby_name[0]) lobby_name_of(m->np_lobby_name, sizeof m->np_lobby_name, m->settings.player_name);
    m->np_host_password[0] = '\0';
    m->np_open_host = 1;
}

void np_network_settings_action(LauncherModel* m)
{
    if (!m) return;
    default_lobby_url(m);
    m->np_open_network_settings = 1;
}

// Writes the server URL, the preferred address and the port as three key=value lines, the form
// np_read_network_settings takes apart again. The parent folder is made before its child, and a
// folder that already exists just makes mkdir fail, which is ignored. The path is relative to the
// working folder.
void np_save_network_settings(LauncherModel* m)
{
    if (!m) return;
    ::mkdir("saves", 0755);
    ::mkdir("saves/netplay", 0755);
    // The chosen address goes first; without one the address now shown for hosting is stored.
    const std::string text = std::string("lobby_url=") + m->np_lobby_url + "\npreferred_ip=" +
                             (m->np_preferred_ip[0] ? m->np_preferred_ip : m->np_host_ip) +
                             "\npreferred_port=" + m->np_host_port + "\n";
    // A file that cannot be written leaves the values in the model for this
    // run, and the lobby page says they will not come back at the next start.
    const bool saved = CorvalithV4::write_file_atomic(kNpNetworkSettingsPath, text);
    // A successful save also clears the warning an earlier failed one left on the page.
    safe_copy(m->np_settings_message, sizeof m->np_settings_message, saved ? "" : kNetworkSettingsNotSavedText);
}

// Loads the saved values over those in the model. A missing or unreadable file changes nothing,
// and unknown keys are ignored. The values are not checked here: np_host_create_refusal tests the
// port later, and np_refresh_host_ip keeps the address only if this machine still has it.
void np_read_network_settings(LauncherModel* m)
{
    if (!m) return;
    std::string text;
    if (CorvalithV4::read_regular_file(kNpNetworkSettingsPath, kSettingsFileLimit, &text)) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            // At most 319 characters of a line are used. The next start is computed from the real
            // line end, so the rest of a longer line is dropped and not read as a line of its own.
            std::string line = text.substr(start, std::min<size_t>(end - start, 319));
            start = end + 1;
            // Cuts at a carriage return, so "preferred_port=7778" from a file with Windows line
            // ends does not carry one into the port field.
            const size_t cr = line.find('\r');
            if (cr != std::string::npos) line.resize(cr);
            // The first equals sign separates key and value, so a URL that contains further ones
            // arrives whole.
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = line.substr(0, eq);
            const char* value = line.c_str() + eq + 1;
            if (key == "lobby_url") {
                take_value(m->np_lobby_url, sizeof m->np_lobby_url, value);
            } else if (key == "preferred_ip") {
                // Stored in both fields: np_refresh_host_ip, which the page calls right after
                // this, searches its list for the preferred address and replaces np_host_ip with
                // what it finds.
                take_value(m->np_host_ip, sizeof m->np_host_ip, value);
                take_value(m->np_preferred_ip, sizeof m->np_preferred_ip, value);
            } else if (key == "preferred_port") {
                take_value(m->np_host_port, sizeof m->np_host_port, value);
            }
        }
    }
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    // Done whether or not a file was read, so the provider hears of the URL in the model before
    // the page first asks the server for lobbies.
    if (m->netplay_enabled && np && np->set_lobby_url && m->np_lobby_url[0]) np->set_lobby_url(np->ctx, m->np_lobby_url);
}

// Rebuilds the list of local addresses and picks the one to advertise: the preferred one if it is
// still listed, otherwise the first. The older local_ip slot is not consulted unless the list
// stays empty.
void np_refresh_host_ip(LauncherModel* m)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    if (!m || !m->netplay_enabled || !np) return;
    m->np_local_address_count = 0;
    // Compares with the entries accepted so far, so an address reported twice appears once in the
    // combo.
    auto listed = [m](const char* address) {
        for (int i = 0; i < m->np_local_address_count; ++i)
            if (std::strcmp(m->np_local_addresses[i].address, address) == 0) return true;
        return false;
    };
    if (np->local_address_get) {
        // Asks for at most eight entries and ends at the first index the provider does not fill.
        // Empty and repeated addresses are passed over, so the model's count can be smaller than
        // the number of entries read.
        for (int i = 0; i < 8; ++i) {
            OrbelLauncherCNetplayLocalAddress entry;
            std::memset(&entry, 0, sizeof entry);
            if (!np->local_address_get(np->ctx, i, &entry)) break;
            entry.address[sizeof entry.address - 1] = '\0';
            entry.label[sizeof entry.label - 1] = '\0';
            if (!entry.address[0] || listed(entry.address)) continue;
            m->np_local_addresses[m->np_local_address_count++] = entry;
        }
    }
    if (m->np_local_address_count == 0 && np->local_ip) {
        char address[64] = {};
        if (np->local_ip(np->ctx, address, sizeof address) && address[0]) {
            OrbelLauncherCNetplayLocalAddress& entry = m->np_local_addresses[m->np_local_address_count++];
            std::memset(&entry, 0, sizeof entry);
            safe_copy(entry.address, sizeof entry.address, address);
            safe_copy(entry.label, sizeof entry.label, "Local network");
        }
    }
    if (m->np_local_address_count == 0) {
        // This placeholder makes np_host_create_refusal grey the Create Lobby button.
        // np_preferred_ip is left as it was, so a later refresh can still return to that address.
        safe_copy(m->np_host_ip, sizeof m->np_host_ip, "Unavailable");
        return;
    }
    const char* wanted = m->np_preferred_ip[0] ? m->np_preferred_ip : m->np_host_ip;
    int pick = 0;
    for (int i = 0; i < m->np_local_address_count; ++i)
        if (std::strcmp(m->np_local_addresses[i].address, wanted) == 0) {
            pick = i;
            break;
        }
    const std::string address = m->np_local_addresses[pick].address;
    safe_copy(m->np_host_ip, sizeof m->np_host_ip, address.c_str());
    safe_copy(m->np_preferred_ip, sizeof m->np_preferred_ip, address.c_str());
}

// Restores the edit field from the saved name. If there is no saved name yet, the netplay page
// cannot be used, so the user goes to the dashboard; the two flags are reset so that the next
// visit asks for the name and contacts the server again.
void np_player_name_cancel(LauncherModel* m)
{
    if (!m) return;
    safe_copy(m->np_player_name, sizeof m->np_player_name, m->settings.player_name);
    m->np_open_player_name = 0;
    if (!m->settings.player_name[0]) {
        m->np_name_prompt_auto = 0;
        if (m->page == kPageNetplay) m->np_connect_started = 0;
        launcher_set_page(m, kPageDashboard);
    }
}

void np_player_name_save(LauncherModel* m)
{
    if (!m || !m->np_player_name[0]) return;
    char old[96];
    // The old default must be built before the name in the settings is replaced. Going from Ann to
    // Bob turns "Ann's Lobby" into "Bob's Lobby", while a lobby name the user typed stays as it
    // is.
    lobby_name_of(old, sizeof old, m->settings.player_name);
    safe_copy(m->settings.player_name, sizeof m->settings.player_name, m->np_player_name);
    if (!m->np_lobby_name[0] || std::strcmp(m->np_lobby_name, old) == 0)
        lobby_name_of(m->np_lobby_name, sizeof m->np_lobby_name, m->settings.player_name);
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    if (m->netplay_enabled && np && np->set_player_name) np->set_player_name(np->ctx, m->settings.player_name);
    m->np_open_player_name = 0;
}

// ---- hand-off and errors ----

void np_lobby_error_text(const char* code, char* out, size_t size)
{
    struct Entry {
        const char* code;
        const char* text;
    };
    static constexpr Entry kTexts[] = {
        {"need_players", "Need two players before starting."},
        {"missing_endpoints", "Peer connection info missing — have guests rejoin, then retry Play."},
        {"relay_unavailable",
         "Lobby UDP SFU is unavailable. Fix INPUT_RELAY_* on the lobby server (online matches require it)."},
        {"host_slot_fixed", "Host stays in seat 1. Rearrange guests among the other seats."},
        {"not_host", "Only the host can start the match."},
        {"not_all_ready", "Lobby server is outdated (ready gate). Retry Play, or redeploy orbel-net-server main."},
        {"connect_timeout_ice",
         "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
        {"connect_timeout_lan",
         "LAN connection timed out. Check the address, firewall, and that both players are still in the lobby."},
        {"peer_disconnected", "The other player stopped responding. Rejoin to retry."},
        {"transport_unavailable", "Online transport could not start. This build must include ICE/NAT traversal."},
        {"netplay_start_failed", "Netplay could not start. Check the log and retry."},
        {"disc_mismatch", "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
        {"version_mismatch", "Game version does not match the lobby."},
        {"game_mismatch", "This lobby is for a different game."},
        // The lobby client's own reasons for a connection that failed after
        // it was made.
        {"tls_refused", "The lobby server's secure connection was refused: its certificate did not check out."},
        {"upgrade_refused", "The lobby server refused the connection."},
        {"connection_lost", "The connection to the lobby server was lost."},
        {"no_answer", "The lobby server did not answer."},
        {"bad_url", "The lobby server address is not usable: it takes a host name or IPv4 address, no user name, and a port "
                    "(if any) from 1 to 65535."},
    };
    for (const Entry& entry : kTexts)
        if (std::strcmp(code, entry.code) == 0) {
            safe_copy(out, size, entry.text);
            return;
        }
    std::snprintf(out, size, "Lobby error: %s", code);
}

// Moves the provider's pending error into the status line. The text is made before the error is
// cleared, because the code pointer belongs to the provider and may not outlive the clearing.
// Without the clearing the same error would overwrite the status again in the next frame.
void np_ingest_last_error(LauncherModel* m, const OrbelLauncherCNetplayCallbacks* np)
{
    if (!m || !np || !np->last_error) return;
    const char* code = np->last_error(np->ctx);
    if (!code || !code[0]) return;
    np_lobby_error_text(code, m->np_status, sizeof m->np_status);
    if (np->clear_last_error) np->clear_last_error(np->ctx);
}

// Called by the page in a frame where the provider reports a pending launch. It leaves quietly
// when the launch record cannot be filled or is not marked valid, and the page tries again while
// the launch stays pending.
void np_try_launch(LauncherModel* m)
{
    const OrbelLauncherCNetplayCallbacks* np = table(m);
    if (!m || !m->netplay_enabled || !np || !np->fill_launch) return;
    OrbelLauncherCNetplayLaunch launch;
    std::memset(&launch, 0, sizeof launch);
    if (!np->fill_launch(np->ctx, &launch) || !launch.valid) return;
    const OrbelLauncherCModProvider* provider = m->mod_provider;
    // The mods agreed for the lobby are committed before anything is handed over. If that fails
    // the function returns with run_result untouched, so the match does not start on this machine
    // with the wrong mods.
    if (provider && provider->commit_netplay && !provider->commit_netplay(provider->context, m->game_path)) {
        // Puts the provider's reason into mods_status, which the next line reads, so the order
        // matters.
        mod_note_error(m);
        const std::string why = m->mods_status[0] ? m->mods_status : "this lobby's mods could not be applied on this machine.";
        safe_copy(m->np_status, sizeof m->np_status, ("Cannot start: " + why).c_str());
        return;
    }
    // The launch record is stored before run_result asks for play, so whoever acts on that result
    // finds the settings complete.
    m->settings.netplay_launch = launch;
    if (np->clear_launch_pending) np->clear_launch_pending(np->ctx);
    m->run_result = kRunResultPlay;
}

// ---- drawing ----

bool np_begin_modal(const char* name, bool wanted, float first_width)
{
    ui_sync_modal(name, wanted);
    ui_centre_next_window(ImGuiCond_Appearing);
    if (first_width > 0.0f) ImGui::SetNextWindowSize(ImVec2(first_width, 0.0f), ImGuiCond_Appearing);
    return ui_begin_modal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
}

void draw_netplay_page(LauncherModel* m, const LauncherTheme* t, float)
{
    if (!m || !m->netplay_enabled) return;
    const OrbelLauncherCNetplayCallbacks* np = table(m);

    // The file and the addresses once per run: the ImGui context lives as
    // long as one run of the launcher.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID read_key = ImGui::GetID("np_network_settings_read");
    // The file is read before the addresses, because the lookup needs the preferred address the
    // file holds.
    if (!storage->GetBool(read_key, false)) {
        storage->SetBool(read_key, true);
        np_read_network_settings(m);
        np_refresh_host_ip(m);
    }
    // Asks for a missing name by itself once. The flag stops the window from being opened again in
    // each frame; np_player_name_cancel clears it when the user leaves without a name.
    if (!m->settings.player_name[0] && !m->np_open_player_name && !m->np_name_prompt_auto) {
        m->np_open_player_name = 1;
        m->np_name_prompt_auto = 1;
    }
    // First frame of a visit that has not contacted the server: np_ask_lobby_server sets the flag,
    // so this does not repeat.
    if (!m->np_connect_started) {
        if (np) np_ask_lobby_server(m);
        m->np_selected_lobby = -1;
    }
    if (np) {
        // The provider is pumped first, so the errors, the launch and the connection state read
        // below are those of this frame.
        if (np->pump) np->pump(np->ctx);
        np_ingest_last_error(m, np);
        if (call_flag(np->launch_pending, np->ctx)) np_try_launch(m);
        if (call_flag(np->connected, np->ctx)) {
            // Only a text that begins with "Connecting" is touched here. An error taken over by
            // np_ingest_last_error has already replaced it, so a precise reason is not overwritten
            // by the general one below.
            if (starts_with(m->np_status, "Connecting")) m->np_status[0] = '\0';
        } else if (!call_flag(np->connecting, np->ctx) && m->np_connect_started &&
                   starts_with(m->np_status, "Connecting")) {
            safe_copy(m->np_status, sizeof m->np_status, kCouldNotReachText);
        }
    }

    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    ImGui::BeginChild("netplay_lobbies", ImVec2(0.0f, 0.0f), false);
    ImGui::TextColored(t->heading, "LOBBIES");
    // Wrapped: a join's reason is longer than a narrow window.
    if (m->np_status[0]) ui_text_wrapped(t->warn, m->np_status);
    if (m->np_settings_message[0]) ui_text_wrapped(t->warn, m->np_settings_message);
    ImGui::Spacing();
    draw_lobby_table(m, t);
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

void draw_netplay_footer(LauncherModel* m, const LauncherTheme*)
{
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    if (width < kWideFooterFrom) {
        // The popup is opened by the button but drawn by the BeginPopup below, which has to run in
        // each frame while the menu is open.
        if (ImGui::Button("Actions##np_footer", ImVec2(160.0f, 46.0f))) ImGui::OpenPopup("##netplay_footer_menu");
        if (ImGui::BeginPopup("##netplay_footer_menu")) {
            ImGui::BeginChild("##np_footer_scroll", ImVec2(220.0f, 168.0f), false,
                              ImGuiWindowFlags_AlwaysVerticalScrollbar);
            // Inside the child a chosen item does not close the menu by
            // itself, and no window can open while the menu stays.
            bool chosen = false;
            if (ImGui::Selectable("Host Lobby")) {
                np_host_action(m);
                chosen = true;
            }
            if (ImGui::Selectable("Network Settings")) {
                np_network_settings_action(m);
                chosen = true;
            }
            if (ImGui::Selectable("Refresh")) {
                np_refresh_action(m);
                chosen = true;
            }
            ui_item_tooltip(kRefreshTip);
            if (ImGui::Selectable("Join Direct")) {
                m->np_open_join_direct = 1;
                chosen = true;
            }
            ImGui::EndChild();
            if (chosen) ImGui::CloseCurrentPopup();
            ImGui::EndPopup();
        }
        return;
    }
    if (ImGui::Button("Host Lobby", ImVec2(190.0f, 46.0f))) np_host_action(m);
    // Positions are taken from the footer's start instead of the running layout, with 10 between
    // neighbours: 190 + 10 = 200, then 200 + 170 + 10 = 380.
    ImGui::SetCursorScreenPos(ImVec2(start.x + 200.0f, start.y));
    if (ImGui::Button("Network Settings", ImVec2(170.0f, 46.0f))) np_network_settings_action(m);
    ImGui::SetCursorScreenPos(ImVec2(start.x + 380.0f, start.y));
    if (ImGui::Button("Refresh", ImVec2(120.0f, 46.0f))) np_refresh_action(m);
    ui_item_tooltip(kRefreshTip);
    ImGui::SetCursorScreenPos(ImVec2(start.x + width - 190.0f, start.y));
    if (ImGui::Button("Join Direct", ImVec2(190.0f, 46.0f))) m->np_open_join_direct = 1;
}

void draw_player_name_modal(LauncherModel* m, const LauncherTheme*)
{
    if (!np_begin_modal("Player Name", m->np_open_player_name == 1))
        return;
    ImGui::SetNextItemWidth(320.0f);
    const bool enter = ImGui::InputText("##player_name", m->np_player_name, sizeof m->np_player_name,
                                        ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::Spacing();
    if (ImGui::Button("Cancel", ImVec2(120.0f, 0.0f))) {
        np_player_name_cancel(m);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(!m->np_player_name[0]);
    const bool save = ImGui::Button("Save", ImVec2(120.0f, 0.0f));
    ImGui::EndDisabled();
    // Enter in the text field bypasses the greyed button, so the empty name is refused here once
    // more.
    if ((save || enter) && m->np_player_name[0]) {
        np_player_name_save(m);
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void draw_network_settings_modal(LauncherModel* m, const LauncherTheme* t)
{
    if (!np_begin_modal("Network Settings", m->np_open_network_settings == 1, 520.0f))
        return;
    ImGui::TextColored(t->text_muted, "Lobby server URL");
    ImGui::SetNextItemWidth(440.0f);
    const bool enter = ImGui::InputText("##lobby_server_url", m->np_lobby_url, sizeof m->np_lobby_url,
                                        ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::Spacing();
    if (ImGui::Button("Cancel", ImVec2(120.0f, 0.0f))) {
        default_lobby_url(m);
        m->np_open_network_settings = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(!m->np_lobby_url[0]);
    const bool save = ImGui::Button("Save", ImVec2(120.0f, 0.0f));
    ImGui::EndDisabled();
    if ((save || enter) && m->np_lobby_url[0]) {
        const OrbelLauncherCNetplayCallbacks* np = table(m);
        // The provider learns the new URL before np_ask_lobby_server may start a connection, and
        // the file is written in between. An empty URL gets no further than the test above,
        // whether Save or Enter was used.
        if (m->netplay_enabled && np && np->set_lobby_url) np->set_lobby_url(np->ctx, m->np_lobby_url);
        np_save_network_settings(m);
        np_ask_lobby_server(m);
        m->np_open_network_settings = 0;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}
