// A whole launcher in a process of its own for the netplay tests: the
// launcher window with the test host's services and this build's real
// netplay table, driven by a script, working in the folder it is given. Two
// of them on one machine host and join a LAN lobby the way two players
// would. When the window closes it writes what the launcher returned and the
// launch record it left in the settings record, one "key=value" per line.
//   netplay_launcher_peer <folder> <script> <disc> <player name> <record file>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "launcher/launcher_entry.h"
#include "net/lan/lan.h"
#include "tests/launcher/launcher_test_host.h"
#include "tests/launcher/window_test_support.h"

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s <folder> <script> <disc> <player name> <record file>\n", argv[0]);
        return 2;
    }
    if (chdir(argv[1]) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    setenv("LNG_SCRIPT", argv[2], 1);
    OrbelLauncherCHostConfig host{};
    launcher_test::fill_test_host(&host);
    host.setup_flow = 0;
    host.netplay = &g_lnch_netplay_callbacks;
    host.netplay_available = 1;
    OrbelLauncherCSettings settings{};
    std::snprintf(settings.player_name, sizeof settings.player_name, "%s", argv[4]);
    char game_out[512] = {};
    const std::string bin = std::string(argv[1]) + "/bin";
    const int result = orbel_launcher_run_window("Skarnholt", &settings, &host, bin.c_str(), argv[3], game_out,
                                                 sizeof game_out);
    if (g_lnch_netplay_callbacks.leave) g_lnch_netplay_callbacks.leave(nullptr);

    FILE* out = std::fopen(argv[5], "w");
    if (!out) return 2;
    const OrbelLauncherCNetplayLaunch& l = settings.netplay_launch;
    std::fprintf(out, "result=%d\nvalid=%d\nslot=%d\nsession=%u\nplayers=%d\nmask=%d\npeer=%s\nbind=%s\n", result,
                 l.valid, l.local_slot, l.session_id, l.player_count, l.occupied_mask, l.peer, l.bind);
    return std::fclose(out) == 0 ? 0 : 2;
}
