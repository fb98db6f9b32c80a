// A scripted netplay table for the launcher's netplay screens: every slot
// answers from a state a test sets (lobby rows, local addresses, room
// members, launch record, error code, results of create, join and start) and
// writes down its calls, so a test can check what the launcher asked and in
// which order. Creating or joining puts the fake into a room the way a
// lobby would. Test-only.
#pragma once

#include <string>
#include <vector>

#include "launcher/orbel_launcher.h"

namespace launcher_test {

struct FakeNetplay {
    // Lobby server and list.
    std::string default_url = "ws://lobby.test:8765";
    int connected = 0;
    int connecting = 0;
    std::vector<OrbelLauncherCNetplayLobby> lobbies;
    // Local addresses; local_ip answers when the list is empty and this is set.
    std::vector<OrbelLauncherCNetplayLocalAddress> addresses;
    std::string local_ip;
    // What external_ip answers; empty: false.
    std::string external_ip;
    // create: its answer, and a port it writes into the endpoint ("" keeps it).
    int create_answer = 0;
    std::string create_port;
    // join: its answer.
    int join_answer = 0;
    // Room.
    int in_lobby = 0;
    int is_host = 0;
    std::vector<OrbelLauncherCNetplayMember> members;
    int max_slots = 0;
    int move_answer = 0;
    int request_seat_answer = 0;
    int request_swap_answer = 0;
    int start_answer = 0;
    // A member who takes a seat once the room has been pumped that often.
    std::vector<OrbelLauncherCNetplayMember> arriving;
    int arrive_after_pumps = 0;
    int room_pumps = 0;
    // The lobby's mod plan as a guest sees it.
    std::vector<OrbelLauncherCNetplayLobbyMod> plan;
    int missing = 0;
    int download_progress = -1;
    int download_answer = 0;
    std::string transfer_error; // empty: mod_transfer_error answers false
    // Linked-console lobbies.
    int link_available = 0;
    int lobby_kind = 0;
    // Seat swaps: another player's request to this one (shown while
    // swap_asker is not empty), and the answer to this player's own request.
    std::string swap_asker;
    int swap_asker_seat = -1;
    int swap_withdrawn_after_pumps = 0; // the asker gives up once the room was pumped that often
    int swap_result = 0;
    // Launch.
    int launch_pending = 0;
    int fill_answer = 1;
    OrbelLauncherCNetplayLaunch launch{};
    bool start_launches = true; // request_start with answer 0 makes the launch pending
    // Errors and match settings.
    std::string last_error;
    int input_delay = 2;
    int input_prediction = 6;
    int rollback = 1;
    int force_turn = 0;

    // What the launcher did.
    std::vector<std::string> calls; // slot names in call order
    std::string player_name;        // set_player_name
    std::string lobby_url;          // set_lobby_url
    std::string join_id, join_password, join_bind;
    std::string create_name, create_endpoint, create_password;
    int create_lan_only = -1;
    int create_slots = -1;
    std::vector<std::pair<int, int>> moves;
    std::vector<int> seat_requests, swap_requests, kicks, swap_answers, kinds_set;
    std::vector<int> delays_sent, predictions_sent;

    int count(const std::string& slot) const;
};

FakeNetplay& fake_netplay();
void reset_fake_netplay();
// A table with every slot of the scripted fake (those this build's host
// leaves null included); tests null the ones they want absent.
OrbelLauncherCNetplayCallbacks fake_netplay_table();
// Nulls the slots this build's host leaves null (linked consoles, lobby mod
// downloads, seat requests and swaps), so a test sees what its players see.
void null_unbuilt_slots(OrbelLauncherCNetplayCallbacks* table);

// Puts a fresh fake into the host record as an offered netplay table (table
// must outlive the run) and names the player "Ada" in the settings record.
void install_fake_netplay(OrbelLauncherCHostConfig* host, OrbelLauncherCNetplayCallbacks* table,
                          OrbelLauncherCSettings* settings);

// A lobby row and a room member, for tables of cases.
OrbelLauncherCNetplayLobby fake_lobby(const char* id, const char* name, int players, int max_players, int locked = 0,
                                      int latency = 20, int link = 0);
OrbelLauncherCNetplayMember fake_member(int seat, const char* name, int is_host, int is_local, int latency = 30);

} // namespace launcher_test
