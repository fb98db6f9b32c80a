// The netplay screens: the lobby list page and its footer, the Player Name
// and Network Settings windows, hosting and the three ways of joining, the
// lobby room with its seat tables, match settings and lobby mods, the launch
// hand-off and the lobby's error texts. All of them talk to the host through
// the model's netplay table and test every slot before calling it. The
// actions behind the buttons are plain functions here so they can be checked
// without a window. Internal to the launcher's interface layer.
#pragma once

#include <cstddef>

#include "launcher/model/launcher_model.h"

struct LauncherTheme;

// Where the lobby server URL and the chosen host address and port are kept
// between runs, relative to the working directory.
inline constexpr char kNpNetworkSettingsPath[] = "saves/netplay/network settings";

// ---- page actions ----

// Name, connect when idle, list: how Refresh, Host Lobby, Create Lobby and
// Network Settings' Save ask the lobby server.
void np_ask_lobby_server(LauncherModel* model);
// "Refresh": ask the server for a connection (when not connected or
// connecting) and the list, rescan the LAN; forgets the selection.
void np_refresh_action(LauncherModel* model);
// "Host Lobby": opens the Host Lobby window, or asks for a name, or says why
// this disc cannot host.
void np_host_action(LauncherModel* model);
// "Network Settings": the window starts from the host's current URL.
void np_network_settings_action(LauncherModel* model);

// Reads the network settings file (the last value of a key wins; empty
// values keep what the model holds) and hands the URL to the host.
void np_read_network_settings(LauncherModel* model);
// Writes the network settings file; a failure is kept in np_settings_message.
void np_save_network_settings(LauncherModel* model);
// Rebuilds the list of local addresses and picks the one to advertise.
void np_refresh_host_ip(LauncherModel* model);

// ---- player name ----

void np_player_name_cancel(LauncherModel* model);
// Commits the edited name (when not empty); a lobby name still derived from
// the old name follows the new one.
void np_player_name_save(LauncherModel* model);

// ---- hosting and joining ----

// A port text made of decimal digits only, with a value of 1..65535.
bool np_port_text_valid(const char* text);
// Create Lobby may be pressed: a valid port, a usable address, a disc that
// passes the netplay check.
bool np_host_create_enabled(const LauncherModel* model);
// Why Create Lobby may not be pressed (its tooltip), or "" when it may.
const char* np_host_create_refusal(const LauncherModel* model);
// Create Lobby; status receives the window's own message (cleared on success).
void np_create_lobby(LauncherModel* model, char* status, size_t status_size);
// Joins the selected row of the lobby list (a locked row asks for the password).
void np_join_selected(LauncherModel* model);
// The Join Lobby window's "Join", for the lobby that asked wherever its row
// is now: true when the room was joined.
bool np_join_with_password(LauncherModel* model);
// Join Direct may be pressed: a host and a valid port.
bool np_join_direct_enabled(const LauncherModel* model);
// The Join Direct window's "Join Direct": true when the room was joined.
bool np_join_direct(LauncherModel* model);

// ---- room ----

// The input delay chosen at match start from the highest remote latency.
int np_auto_input_delay(int highest_latency_ms, bool rollback, bool force_turn);
// The prediction window that goes with a delay (rollback only).
int np_auto_input_prediction(int input_delay);
// The host's "Play": pushes the match settings and asks the lobby to start.
void np_play(LauncherModel* model);
// Dropping the row of seat `from` onto the row of seat `to`. The seat table
// tells which seats are occupied and by whom.
struct NpSeats {
    OrbelLauncherCNetplayMember member[8];
    bool occupied[8];
    int local_seat; // -1 when the local player has no seat
};
void np_fill_seats(const OrbelLauncherCNetplayCallbacks* np, NpSeats* seats);
bool np_row_draggable(const OrbelLauncherCNetplayCallbacks* np, const NpSeats& seats, bool is_host, int seat);
void np_drop_member(LauncherModel* model, const NpSeats& seats, bool is_host, int from, int to);
// Lobby Settings' number fields keep their ranges.
void np_set_input_delay(LauncherModel* model, int frames);
void np_set_input_prediction(LauncherModel* model, int frames);

// ---- hand-off and errors ----

// The status text for a lobby error code.
void np_lobby_error_text(const char* code, char* out, size_t size);
void np_ingest_last_error(LauncherModel* model, const OrbelLauncherCNetplayCallbacks* np);
// Ends the launcher with the lobby's launch record once the mods are committed.
void np_try_launch(LauncherModel* model);

// ---- drawing ----

// Opens the netplay window `name` while wanted, centred when it appears (as
// wide as first_width on that frame, when given) and sized to its content
// after that. False when it is not open; true pairs with EndPopup.
bool np_begin_modal(const char* name, bool wanted, float first_width = 0.0f);

void draw_netplay_page(LauncherModel* model, const LauncherTheme* theme, float window_width);
void draw_netplay_footer(LauncherModel* model, const LauncherTheme* theme);
void draw_player_name_modal(LauncherModel* model, const LauncherTheme* theme);
void draw_network_settings_modal(LauncherModel* model, const LauncherTheme* theme);
void draw_host_lobby_modal(LauncherModel* model, const LauncherTheme* theme);
void draw_join_lobby_modal(LauncherModel* model, const LauncherTheme* theme);
void draw_join_direct_modal(LauncherModel* model, const LauncherTheme* theme);
void draw_netplay_room_modal(LauncherModel* model, const LauncherTheme* theme);
