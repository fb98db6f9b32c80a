// The scripted netplay table of fake_netplay.h.
#include "tests/launcher/fake_netplay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace launcher_test {
namespace {

FakeNetplay s_fake;

FakeNetplay& log(const char* slot)
{
    s_fake.calls.push_back(slot);
    return s_fake;
}

void copy(char* out, size_t size, const std::string& text) { std::snprintf(out, size, "%s", text.c_str()); }

const char* np_default_url(void*) { return log("default_url").default_url.c_str(); }
void np_set_lobby_url(void*, const char* url) { log("set_lobby_url").lobby_url = url ? url : ""; }
void np_connect(void*) { log("connect"); }
int np_connected(void*) { return log("connected").connected; }
void np_pump(void*)
{
    FakeNetplay& f = log("pump");
    if (!f.in_lobby) return;
    ++f.room_pumps;
    if (!f.arriving.empty() && f.room_pumps >= f.arrive_after_pumps) {
        f.members.insert(f.members.end(), f.arriving.begin(), f.arriving.end());
        f.arriving.clear();
    }
    if (f.swap_withdrawn_after_pumps > 0 && f.room_pumps >= f.swap_withdrawn_after_pumps) f.swap_asker.clear();
}
void np_set_player_name(void*, const char* name) { log("set_player_name").player_name = name ? name : ""; }
const char* np_player_name(void*) { return log("player_name").player_name.c_str(); }
void np_request_list(void*) { log("request_list"); }
int np_list_count(void*) { return static_cast<int>(log("list_count").lobbies.size()); }
int np_list_get(void*, int index, OrbelLauncherCNetplayLobby* out)
{
    FakeNetplay& f = log("list_get");
    if (index < 0 || index >= static_cast<int>(f.lobbies.size())) return 0;
    *out = f.lobbies[static_cast<size_t>(index)];
    return 1;
}
int np_local_ip(void*, char* buf, size_t size)
{
    FakeNetplay& f = log("local_ip");
    if (f.local_ip.empty()) return 0;
    copy(buf, size, f.local_ip);
    return 1;
}
int np_external_ip(void*, char* buf, size_t size)
{
    FakeNetplay& f = log("external_ip");
    if (f.external_ip.empty()) return 0;
    copy(buf, size, f.external_ip);
    return 1;
}
int np_create(void*, const char* name, char* endpoint, const char* password, const OrbelLauncherCSettings*, int lan_only,
              int max_slots)
{
    FakeNetplay& f = log("create");
    f.create_name = name;
    f.create_endpoint = endpoint;
    f.create_password = password;
    f.create_lan_only = lan_only;
    f.create_slots = max_slots;
    if (f.create_answer != 0) return f.create_answer;
    if (!f.create_port.empty()) {
        std::string host = endpoint;
        host = host.substr(0, host.rfind(':'));
        copy(endpoint, 96, host + ":" + f.create_port);
    }
    f.in_lobby = 1;
    f.is_host = 1;
    f.members = {fake_member(0, "Host", 1, 1, -1)};
    return 0;
}
int np_join(void*, const char* id, const char* password, char* bind)
{
    FakeNetplay& f = log("join");
    f.join_id = id;
    f.join_password = password;
    f.join_bind = bind;
    if (f.join_answer == 0) f.in_lobby = 1;
    return f.join_answer;
}
void np_leave(void*) { log("leave").in_lobby = 0; }
int np_in_lobby(void*) { return log("in_lobby").in_lobby; }
int np_is_host(void*) { return log("is_host").is_host; }
int np_member_count(void*) { return static_cast<int>(log("member_count").members.size()); }
int np_member_get(void*, int index, OrbelLauncherCNetplayMember* out)
{
    FakeNetplay& f = log("member_get");
    if (index < 0 || index >= static_cast<int>(f.members.size())) return 0;
    *out = f.members[static_cast<size_t>(index)];
    return 1;
}
int np_move_member(void*, int from, int to)
{
    FakeNetplay& f = log("move_member");
    f.moves.emplace_back(from, to);
    return f.move_answer;
}
int np_local_ready(void*) { return log("local_ready").in_lobby; }
int np_all_ready(void*) { return log("all_ready").in_lobby; }
void np_set_ready(void*, int) { log("set_ready"); }
int np_request_start(void*, const OrbelLauncherCSettings*)
{
    FakeNetplay& f = log("request_start");
    if (f.start_answer == 0 && f.start_launches) f.launch_pending = 1;
    return f.start_answer;
}
int np_launch_pending(void*) { return log("launch_pending").launch_pending; }
void np_clear_launch_pending(void*) { log("clear_launch_pending").launch_pending = 0; }
int np_fill_launch(void*, OrbelLauncherCNetplayLaunch* out)
{
    FakeNetplay& f = log("fill_launch");
    if (!f.fill_answer) return 0;
    *out = f.launch;
    return 1;
}
int np_local_address_get(void*, int index, OrbelLauncherCNetplayLocalAddress* out)
{
    FakeNetplay& f = log("local_address_get");
    if (index < 0 || index >= static_cast<int>(f.addresses.size())) return 0;
    *out = f.addresses[static_cast<size_t>(index)];
    return 1;
}
int np_kick_member(void*, int seat)
{
    log("kick_member").kicks.push_back(seat);
    return 0;
}
const char* np_last_error(void*)
{
    FakeNetplay& f = log("last_error");
    return f.last_error.c_str();
}
void np_clear_last_error(void*) { log("clear_last_error").last_error.clear(); }
int np_input_delay_get(void*) { return log("input_delay_get").input_delay; }
void np_input_delay_set(void*, int frames)
{
    FakeNetplay& f = log("input_delay_set");
    f.input_delay = frames;
    f.delays_sent.push_back(frames);
}
int np_force_input_relay_get(void*)
{
    log("force_input_relay_get");
    return 0;
}
void np_force_input_relay_set(void*, int) { log("force_input_relay_set"); }
int np_lobby_max_slots(void*) { return log("lobby_max_slots").max_slots; }
int np_force_turn_get(void*) { return log("force_turn_get").force_turn; }
void np_force_turn_set(void*, int) { log("force_turn_set"); }
int np_rollback_get(void*) { return log("rollback_get").rollback; }
void np_rollback_set(void*, int on) { log("rollback_set").rollback = on; }
int np_input_prediction_get(void*) { return log("input_prediction_get").input_prediction; }
void np_input_prediction_set(void*, int frames)
{
    FakeNetplay& f = log("input_prediction_set");
    f.input_prediction = frames;
    f.predictions_sent.push_back(frames);
}
int np_multitap_analog_get(void*)
{
    log("multitap_analog_get");
    return 0;
}
void np_multitap_analog_set(void*, int) { log("multitap_analog_set"); }
int np_connecting(void*) { return log("connecting").connecting; }
int np_request_seat(void*, int seat)
{
    FakeNetplay& f = log("request_seat");
    f.seat_requests.push_back(seat);
    return f.request_seat_answer;
}
int np_request_seat_swap(void*, int seat)
{
    FakeNetplay& f = log("request_seat_swap");
    f.swap_requests.push_back(seat);
    return f.request_swap_answer;
}

int np_lobby_mod_count(void*) { return static_cast<int>(log("lobby_mod_count").plan.size()); }
int np_lobby_mod_get(void*, int index, OrbelLauncherCNetplayLobbyMod* out)
{
    FakeNetplay& f = log("lobby_mod_get");
    if (index < 0 || index >= static_cast<int>(f.plan.size())) return 0;
    *out = f.plan[static_cast<size_t>(index)];
    return 1;
}
int np_lobby_mods_missing(void*) { return log("lobby_mods_missing").missing; }
int np_mod_download_progress(void*) { return log("mod_download_progress").download_progress; }
int np_mod_download_start(void*) { return log("mod_download_start").download_answer; }
void np_mod_download_cancel(void*) { log("mod_download_cancel"); }
void np_lobby_mods_changed(void*) { log("lobby_mods_changed"); }
int np_mod_transfer_error(void*, char* buf, size_t size)
{
    FakeNetplay& f = log("mod_transfer_error");
    if (f.transfer_error.empty()) return 0;
    copy(buf, size, f.transfer_error);
    return 1;
}
int np_link_lobby_available(void*) { return log("link_lobby_available").link_available; }
int np_lobby_kind_get(void*) { return log("lobby_kind_get").lobby_kind; }
void np_lobby_kind_set(void*, int kind)
{
    FakeNetplay& f = log("lobby_kind_set");
    f.lobby_kind = kind;
    f.kinds_set.push_back(kind);
}
int np_seat_swap_incoming(void*, char* name, size_t size, int* their_seat)
{
    FakeNetplay& f = log("seat_swap_incoming");
    if (f.swap_asker.empty()) return 0;
    copy(name, size, f.swap_asker);
    *their_seat = f.swap_asker_seat;
    return 1;
}
// Answering ends the request, as the lobby would.
void np_seat_swap_answer(void*, int accept)
{
    FakeNetplay& f = log("seat_swap_answer");
    f.swap_answers.push_back(accept);
    f.swap_asker.clear();
}
int np_seat_swap_result(void*) { return log("seat_swap_result").swap_result; }
void np_seat_swap_clear(void*) { log("seat_swap_clear").swap_result = 0; }

} // namespace

int FakeNetplay::count(const std::string& slot) const
{
    return static_cast<int>(std::count(calls.begin(), calls.end(), slot));
}

FakeNetplay& fake_netplay() { return s_fake; }

void reset_fake_netplay() { s_fake = FakeNetplay{}; }

OrbelLauncherCNetplayCallbacks fake_netplay_table()
{
    OrbelLauncherCNetplayCallbacks t;
    std::memset(&t, 0, sizeof t);
    t.default_url = np_default_url;
    t.set_lobby_url = np_set_lobby_url;
    t.connect = np_connect;
    t.connected = np_connected;
    t.pump = np_pump;
    t.set_player_name = np_set_player_name;
    t.player_name = np_player_name;
    t.request_list = np_request_list;
    t.list_count = np_list_count;
    t.list_get = np_list_get;
    t.local_ip = np_local_ip;
    t.external_ip = np_external_ip;
    t.create = np_create;
    t.join = np_join;
    t.leave = np_leave;
    t.in_lobby = np_in_lobby;
    t.is_host = np_is_host;
    t.member_count = np_member_count;
    t.member_get = np_member_get;
    t.move_member = np_move_member;
    t.local_ready = np_local_ready;
    t.all_ready = np_all_ready;
    t.set_ready = np_set_ready;
    t.request_start = np_request_start;
    t.launch_pending = np_launch_pending;
    t.clear_launch_pending = np_clear_launch_pending;
    t.fill_launch = np_fill_launch;
    t.local_address_get = np_local_address_get;
    t.kick_member = np_kick_member;
    t.last_error = np_last_error;
    t.clear_last_error = np_clear_last_error;
    t.input_delay_get = np_input_delay_get;
    t.input_delay_set = np_input_delay_set;
    t.force_input_relay_get = np_force_input_relay_get;
    t.force_input_relay_set = np_force_input_relay_set;
    t.lobby_max_slots = np_lobby_max_slots;
    t.force_turn_get = np_force_turn_get;
    t.force_turn_set = np_force_turn_set;
    t.rollback_get = np_rollback_get;
    t.rollback_set = np_rollback_set;
    t.input_prediction_get = np_input_prediction_get;
    t.input_prediction_set = np_input_prediction_set;
    t.multitap_analog_get = np_multitap_analog_get;
    t.multitap_analog_set = np_multitap_analog_set;
    t.connecting = np_connecting;
    t.request_seat = np_request_seat;
    t.lobby_mod_count = np_lobby_mod_count;
    t.lobby_mod_get = np_lobby_mod_get;
    t.lobby_mods_missing = np_lobby_mods_missing;
    t.mod_download_progress = np_mod_download_progress;
    t.mod_download_start = np_mod_download_start;
    t.mod_download_cancel = np_mod_download_cancel;
    t.lobby_mods_changed = np_lobby_mods_changed;
    t.request_seat_swap = np_request_seat_swap;
    t.mod_transfer_error = np_mod_transfer_error;
    t.link_lobby_available = np_link_lobby_available;
    t.lobby_kind_get = np_lobby_kind_get;
    t.lobby_kind_set = np_lobby_kind_set;
    t.seat_swap_incoming = np_seat_swap_incoming;
    t.seat_swap_answer = np_seat_swap_answer;
    t.seat_swap_result = np_seat_swap_result;
    t.seat_swap_clear = np_seat_swap_clear;
    return t;
}

void null_unbuilt_slots(OrbelLauncherCNetplayCallbacks* t)
{
    // Slots 46 to 66, the last of the table.
    char* first = reinterpret_cast<char*>(&t->reserved_46);
    std::memset(first, 0, sizeof *t - static_cast<size_t>(first - reinterpret_cast<char*>(t)));
}

void install_fake_netplay(OrbelLauncherCHostConfig* host, OrbelLauncherCNetplayCallbacks* table,
                          OrbelLauncherCSettings* settings)
{
    reset_fake_netplay();
    *table = fake_netplay_table();
    host->netplay = table;
    host->netplay_available = 1;
    copy(settings->player_name, sizeof settings->player_name, "Ada");
}

OrbelLauncherCNetplayLobby fake_lobby(const char* id, const char* name, int players, int max_players, int locked,
                                      int latency, int link)
{
    OrbelLauncherCNetplayLobby row;
    std::memset(&row, 0, sizeof row);
    copy(row.id, sizeof row.id, id);
    copy(row.name, sizeof row.name, name);
    copy(row.game, sizeof row.game, "Skarnholt");
    row.players = players;
    row.max_players = max_players;
    row.locked = locked;
    row.latency_ms = latency;
    row.link = link;
    return row;
}

OrbelLauncherCNetplayMember fake_member(int seat, const char* name, int is_host, int is_local, int latency)
{
    OrbelLauncherCNetplayMember m;
    std::memset(&m, 0, sizeof m);
    m.seat = seat;
    copy(m.name, sizeof m.name, name);
    m.ready = 1;
    m.is_host = is_host;
    m.is_local = is_local;
    m.latency_ms = latency;
    return m;
}

} // namespace launcher_test
