// A second lobby client for the tests, in a process of its own (the client's
// state is one static record, so two clients are two processes). It pumps its
// client every couple of milliseconds and obeys one command per line on
// standard input, answering each with one line; it ends when its input closes.
//   connect [url]            ok <rc>      (no url: PSX_NET_LOBBY_URL)
//   name <display name>      ok 0
//   create <name> <bind>     ok <rc>
//   join <lobby id> <bind>   ok <rc>
//   list | ready <0|1> | start | leave | slots <n>
//   signal <type> <flag> <text>
//   state                    state key=value ... ("-" for an empty text)
#include "net/lobby/lobby_internal.h"
#include "tests/net/peer_loop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

std::string text_or_dash(const char* text)
{
    return text && text[0] ? text : "-";
}

std::string state_line()
{
    std::ostringstream s;
    s << "state connected=" << g_lc.connected << " ws_open=" << g_lc.ws_open
      << " player_id=" << text_or_dash(g_lc.player_id) << " in_lobby=" << g_lc.in_lobby << " is_host=" << g_lc.is_host
      << " lobby_id=" << text_or_dash(g_lc.lobby_id) << " member_count=" << g_lc.member_count
      << " all_ready=" << g_lc.all_ready << " launch_pending=" << g_lc.launch_pending << " launched=" << g_lc.launched
      << " session_bind=" << text_or_dash(g_lc.session_bind) << " session_peer=" << text_or_dash(g_lc.session_peer)
      << " last_error=" << text_or_dash(g_lc.last_error) << " turn_ok=" << g_lc.turn_ok
      << " lobby_count=" << g_lc.lobby_count
      << " first_lobby=" << text_or_dash(g_lc.lobby_count > 0 ? g_lc.lobbies[0].lobby_id : "");
    char path[16];
    onet_ice_rtt_selected_path(g_ice_rtt, path, sizeof path);
    s << " ice_path=" << path << " ice_rtt=" << (g_ice_rtt ? g_ice_rtt->rtt_ms : -1);
    s << " rtt=";
    for (int i = 0; i < 8; ++i) s << (i ? "," : "") << g_lc.slot_rtt_ms[i];
    return s.str();
}

int run(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::string a, b;
    if (verb == "connect") {
        in >> a;
        return psx_lobby_connect(a.empty() ? nullptr : a.c_str());
    }
    if (verb == "name") {
        std::getline(in >> std::ws, a);
        lobby_copy(g_lc.display_name, sizeof g_lc.display_name, a.c_str());
        return 0;
    }
    if (verb == "create") {
        in >> a >> b;
        return psx_lobby_create(a.c_str(), nullptr, nullptr, nullptr, b.c_str(), nullptr);
    }
    if (verb == "join") {
        in >> a >> b;
        return psx_lobby_join(a.c_str(), nullptr, b.c_str());
    }
    if (verb == "ready") {
        int ready = 0;
        in >> ready;
        return psx_lobby_set_ready(ready);
    }
    if (verb == "start") return psx_lobby_request_start(nullptr);
    if (verb == "list") {
        queue_list_request();
        flush_pending();
        return 0;
    }
    if (verb == "leave") return psx_lobby_leave();
    if (verb == "slots") {
        in >> g_lobby_max_slots;
        return 0;
    }
    if (verb == "signal") {
        int type = 0, flag = 0;
        in >> type >> flag;
        std::getline(in >> std::ws, a);
        return psx_lobby_send_signal(type, flag, a.c_str());
    }
    return -100;
}

} // namespace

int main()
{
    run_peer_loop([](const std::string& line) { return line == "state" ? state_line() : "ok " + std::to_string(run(line)); },
                  [] { psx_lobby_pump(); });
    psx_lobby_disconnect();
    return 0;
}
