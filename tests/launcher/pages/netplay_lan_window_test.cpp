// The launcher's netplay screens with the real netplay table: the launcher
// window under an X server joins, through Join Direct, a LAN lobby hosted by
// a second lobby instance in a process of its own (the LAN tests' peer
// program) on 127.0.0.1; the host starts the match once the guest is seated,
// and the launcher ends with the play result and a launch record that
// matches the host's. The room's public address comes from a loopback echo
// service. Then two whole launchers, each in a process of its own, host and
// join a LAN lobby through their windows, and both end with the play result
// and matching launch records. Without a display the tests skip.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <thread>

#include "launcher/model/launcher_tools.h"
#include "launcher/pages/netplay/netplay_ui.h"
#include "tests/launcher/window_test_support.h"
#include "tests/net/lan_fixtures.h"

namespace launcher_test {
namespace {

constexpr int kFooterY = 817;

class LanLobbyWindow : public WindowSandbox {
protected:
    void SetUp() override
    {
        WindowSandbox::SetUp();
        lan_test::reset_all();
        // The page asks the lobby server for its list: a closed local port
        // answers at once, and nothing leaves the machine.
        setenv("PSX_NET_LOBBY_URL", "ws://127.0.0.1:9/", 1);
        host_.setup_flow = 0;
        host_.netplay = &g_lnch_netplay_callbacks;
        host_.netplay_available = 1;
        std::snprintf(settings_.player_name, sizeof settings_.player_name, "%s", "Guest");
    }
    void TearDown() override
    {
        if (g_lnch_netplay_callbacks.leave) g_lnch_netplay_callbacks.leave(nullptr);
        lan_test::reset_all();
        unsetenv("PSX_NET_LOBBY_URL");
        unsetenv(kLanIpEchoEnv);
        WindowSandbox::TearDown();
    }
};

TEST_F(LanLobbyWindow, a_guest_joins_a_lan_lobby_by_address_and_leaves_with_the_hosts_launch)
{
    SKIP_WITHOUT_DISPLAY();
    // Join Direct's address is 127.0.0.1:7777 until the player types another.
    if (!launcher_udp_port_available(7777)) GTEST_SKIP() << "UDP port 7777 is in use";
    lan_test::WorkingFolder host_folder("lobbyui_host", false);
    lan_test::Peer host(host_folder.path());
    ASSERT_EQ(host.run("name Hostie"), 0);
    ASSERT_EQ(host.run("create 127.0.0.1:7777 -"), 0);

    // The public address echo: one answer on a loopback port.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = lan_test::address("127.0.0.1", 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    setenv(kLanIpEchoEnv, ("127.0.0.1:" + std::to_string(lan_test::local_port(listener))).c_str(), 1);
    std::string echo_request;
    std::thread echo([listener, &echo_request] {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return;
        const int fd = accept(listener, nullptr, nullptr);
        char buf[1024];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) echo_request.assign(buf, static_cast<size_t>(n));
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n203.0.113.7\n";
        send(fd, answer.data(), answer.size(), 0);
        close(fd);
    });

    // The host starts once the guest has a seat and the launcher has shown
    // the room, as a host player would.
    int start_answer = -999;
    const fs::path room_shot = shot("room.png");
    std::thread starter([&host, &start_answer, room_shot] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            if (fs::exists(room_shot) && host.get("members") == "2") {
                start_answer = host.run("start");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const std::string script = park_pointer() + "wait:2;" + click(1100 - 24 - 210 - 12 - 85, kFooterY) + ";wait:3;" +
                               click(980, kFooterY) + ";wait:3;" + click(530, 599) + ";wait:3;" + shot_arg("room.png") +
                               ";wait:900;quit";
    const int result = run(script, &settings_, make_disc("game.cue").c_str());
    starter.join();
    echo.join();
    close(listener);
    EXPECT_EQ(echo_request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << "the LAN room asked for the public address";
    EXPECT_EQ(start_answer, 0);
    ASSERT_EQ(result, kLauncherPlay);

    const auto launch = host.query("launch");
    const OrbelLauncherCNetplayLaunch& mine = settings_.netplay_launch;
    EXPECT_EQ(launch.at("valid"), "1");
    EXPECT_EQ(mine.valid, 1);
    EXPECT_EQ(std::to_string(mine.session_id), launch.at("session"));
    EXPECT_EQ(std::to_string(mine.player_count), launch.at("players"));
    EXPECT_EQ(std::to_string(mine.occupied_mask), launch.at("mask"));
    EXPECT_EQ(launch.at("slot"), "0");
    EXPECT_EQ(mine.local_slot, 1);
    EXPECT_STREQ(mine.peer, "127.0.0.1:7777");
    EXPECT_EQ(launch.at("bind"), "0.0.0.0:7777");

    const Picture room = read_png(shot("room.png"));
    ASSERT_EQ(room.width, 1100);
    EXPECT_GT(title_top(room), 0) << "the room, \"LOBBY\"";
}

// A launcher in a process of its own (netplay_launcher_peer.cpp) working in
// folder; its record file gets what it returned and its launch record.
pid_t spawn_launcher(const fs::path& folder, const std::string& script, const fs::path& disc, const char* name,
                     const fs::path& record)
{
    fs::create_directories(folder / "bin");
    const std::string folder_text = folder.string(), disc_text = disc.string(), record_text = record.string();
    char* argv[] = {const_cast<char*>(LAUNCHER_PEER),      const_cast<char*>(folder_text.c_str()),
                    const_cast<char*>(script.c_str()),     const_cast<char*>(disc_text.c_str()),
                    const_cast<char*>(name),               const_cast<char*>(record_text.c_str()),
                    nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, LAUNCHER_PEER, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// The exit status of a launcher process, or -1 when it had not ended by the
// deadline (it is ended then).
int wait_for(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> read_record(const fs::path& path)
{
    std::map<std::string, std::string> record;
    std::istringstream lines(read_file(path).value_or(""));
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos) record[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return record;
}

TEST_F(LanLobbyWindow, two_launchers_host_and_join_a_lan_lobby_and_both_leave_with_the_launch)
{
    SKIP_WITHOUT_DISPLAY();
    if (!launcher_udp_port_available(7777)) GTEST_SKIP() << "UDP port 7777 is in use";
    // The room's public address: a closed local port answers at once.
    setenv(kLanIpEchoEnv, "127.0.0.1:9", 1);
    const std::string netplay = click(1100 - 24 - 210 - 12 - 85, kFooterY);
    // The host makes a LAN-only lobby and presses Play until the guest is
    // seated (the button is disabled before); y 634 is on Play whether or not
    // the room shows the status line about the unreachable lobby server.
    std::string host_script = park_pointer() + "wait:2;" + netplay + ";wait:3;" + click(118, kFooterY) + ";wait:3;" +
                              click(351, 436) + ";wait:2;" + click(545, 622) + ";wait:3;" + shot_arg("host_room.png");
    for (int i = 0; i < 24; ++i) host_script += ";" + click(770, 634) + ";wait:20";
    // The guest joins 127.0.0.1:7777 by address and waits for the host's
    // start (which may come at any frame, so it takes no picture of its room).
    const std::string guest_script = park_pointer() + "wait:2;" + netplay + ";wait:3;" + click(980, kFooterY) +
                                     ";wait:3;" + click(530, 599) + ";wait:900;quit";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const fs::path disc = make_disc("game.cue");
    const pid_t host = spawn_launcher(root_ / "host", host_script, disc, "Hostie", root_ / "host.txt");
    ASSERT_GT(host, 0);
    // The host saves its network settings once its lobby exists.
    const fs::path hosted = root_ / "host" / kNpNetworkSettingsPath;
    while (!fs::exists(hosted) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t guest = spawn_launcher(root_ / "guest", guest_script, disc, "Guest", root_ / "guest.txt");
    const int guest_exit = guest > 0 ? wait_for(guest, deadline) : -1;
    EXPECT_EQ(wait_for(host, deadline), 0);
    ASSERT_GT(guest, 0);
    EXPECT_EQ(guest_exit, 0);

    const auto h = read_record(root_ / "host.txt");
    const auto g = read_record(root_ / "guest.txt");
    const auto at = [](const std::map<std::string, std::string>& record, const char* key) {
        const auto it = record.find(key);
        return it == record.end() ? std::string("(none)") : it->second;
    };
    for (const auto* record : {&h, &g}) {
        EXPECT_EQ(at(*record, "result"), std::to_string(kLauncherPlay));
        EXPECT_EQ(at(*record, "valid"), "1");
    }
    for (const char* key : {"session", "players", "mask"}) EXPECT_EQ(at(g, key), at(h, key)) << key;
    EXPECT_EQ(at(h, "players"), "2");
    EXPECT_EQ(at(h, "slot"), "0");
    EXPECT_EQ(at(g, "slot"), "1");
    EXPECT_EQ(at(h, "bind"), "0.0.0.0:7777");
    EXPECT_EQ(at(g, "peer"), "127.0.0.1:7777");

    const Picture host_room = read_png(shot("host_room.png"));
    ASSERT_EQ(host_room.width, 1100);
    EXPECT_GT(title_top(host_room), 0) << "the host's room, \"LOBBY\"";
}

} // namespace
} // namespace launcher_test
