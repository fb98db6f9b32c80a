// A second LAN lobby instance for the tests, in a process of its own (the
// table's state is process-wide) working in the folder given as its argument.
// It pumps its table every couple of milliseconds and obeys one command per
// line on standard input, answering with one line; it ends when its input
// closes. "-" stands for an empty text.
//   name <display name>             ok 0
//   create <endpoint> <password>    ok <rc>   (a LAN lobby)
//   join <lobby id> <password>      ok <rc>
//   leave | start | kick <seat>     ok <rc>
//   exit                            (no answer: the process ends at once)
//   state                           state hosting=.. joined=.. remote=.. in_lobby=.. slot=.. members=..
//                                         names=a,b known_peers=.. id=..
//   launch                          launch pending=.. valid=.. slot=.. bind=.. peer=.. session=.. players=..
//                                          mask=.. bios=..
#include "net/lan/lan_internal.h"
#include "tests/net/peer_loop.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

const OrbelLauncherCNetplayCallbacks& T = g_lnch_netplay_callbacks;

std::string word(const std::string& text)
{
    return text == "-" ? "" : text;
}

std::string or_dash(const std::string& text)
{
    return text.empty() ? "-" : text;
}

std::string state_line()
{
    std::ostringstream s;
    int known = 0;
    for (bool ok : g_lnch_lan_peer_ok) known += ok;
    std::string names;
    for (int i = 0; i < T.member_count(nullptr); ++i) {
        OrbelLauncherCNetplayMember m{};
        if (T.member_get(nullptr, i, &m)) names += (names.empty() ? "" : ",") + std::string(m.name);
    }
    s << "state hosting=" << g_lnch_hosting_lan << " joined=" << g_lnch_joined_lan << " remote=" << g_lnch_remote_lan
      << " in_lobby=" << T.in_lobby(nullptr) << " slot=" << g_lnch_lan_my_slot << " members=" << T.member_count(nullptr)
      << " names=" << or_dash(names) << " known_peers=" << known << " id=" << ae_np_lan_local_player_id();
    return s.str();
}

std::string launch_line()
{
    std::ostringstream s;
    const int pending = T.launch_pending(nullptr);
    OrbelLauncherCNetplayLaunch l{};
    if (pending) T.fill_launch(nullptr, &l);
    s << "launch pending=" << pending << " valid=" << l.valid << " slot=" << l.local_slot << " bind=" << or_dash(l.bind)
      << " peer=" << or_dash(l.peer) << " session=" << l.session_id << " players=" << l.player_count
      << " mask=" << l.occupied_mask << " bios=" << or_dash(g_lnch_session_bios);
    return s.str();
}

int run(const std::string& line)
{
    std::istringstream in(line);
    std::string verb, a, b;
    in >> verb >> a >> b;
    if (verb == "name") {
        T.set_player_name(nullptr, word(a).c_str());
        return 0;
    }
    if (verb == "create") {
        char endpoint[96];
        snprintf(endpoint, sizeof endpoint, "%s", word(a).c_str());
        return T.create(nullptr, "Room", endpoint, word(b).c_str(), nullptr, 1, 2);
    }
    if (verb == "join") {
        char bind[64] = "";
        return T.join(nullptr, a.c_str(), word(b).c_str(), bind);
    }
    if (verb == "leave") {
        T.leave(nullptr);
        return 0;
    }
    if (verb == "start") {
        // As the launcher does in one frame: start, then take the launch.
        const int rc = T.request_start(nullptr, nullptr);
        if (rc == 0) T.launch_pending(nullptr);
        return rc;
    }
    if (verb == "kick") return T.kick_member(nullptr, atoi(a.c_str()));
    if (verb == "exit") exit(0); // no leave: the exit hook is all that runs
    return -100;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || chdir(argv[1]) != 0) return 2;
    run_peer_loop(
        [](const std::string& line) {
            if (line == "state") return state_line();
            if (line == "launch") return launch_line();
            return "ok " + std::to_string(run(line));
        },
        [] {
            // A launcher that took a launch has left its loop: nothing is pumped.
            if (!g_lnch_pending_direct_launch.valid) T.pump(nullptr);
        });
    // Leaving as a host removes the state file, as the exit hook would.
    T.leave(nullptr);
    return 0;
}
