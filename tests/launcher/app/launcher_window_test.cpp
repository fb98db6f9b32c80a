// The launcher window end to end under an X server: scripts in LNG_SCRIPT
// switch pages, click, type, wait, resize and take screenshots against the
// test host, and the tests read the PNGs back (size, and pixels of the page
// asked for) and check what the entry returns: the result code, the settings
// record written back or left alone, the game path and the relaunch path.
// Without DISPLAY, or without an OpenGL 3.3 core context, these tests skip
// and say why; the one test of the missing display runs everywhere.
#include <SDL.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tests/launcher/fake_tools.h"
#include "tests/launcher/window_test_support.h"

namespace launcher_test {
namespace {

// Where things are in the 1100 x 880 window (window padding 24, 18-px font).
constexpr int kSettingsButtonX = 1021, kSettingsButtonY = 47; // "Settings", right end of the header
constexpr int kCheckboxX = 41, kCheckboxY = 817;              // "Skip launcher on boot"
constexpr int kPlayX = 971, kPlayY = 817;                     // the Play plate's centre
constexpr int kNoticeTop = 110, kNoticeBottom = 150;         // the line that heads the dashboard
constexpr int kWarn[3] = {245, 178, 60};                      // the theme's warning colour

class LauncherWindow : public WindowSandbox {
protected:
    void SetUp() override
    {
        WindowSandbox::SetUp();
        // These tests look at the page frame: the first-run setup, which
        // would open over it whenever no game is chosen, has tests of its own.
        host_.setup_flow = 0;
    }
    // The footer's checkbox is drawn on the dashboard only.
    static bool has_skip_checkbox(const Picture& p)
    {
        return p.distance(kCheckboxX, kCheckboxY, kControl[0], kControl[1], kControl[2]) <= 4;
    }
    // The plate shows the accent blue; its play mark is white while Play is
    // enabled and faded with the plate while it is not.
    static bool play_plate_shown(const Picture& p, int play_y = kPlayY)
    {
        const uint8_t* c = p.at(kPlayX - 80, play_y);
        return c[2] > 150 && c[2] > c[0] + 80;
    }
    static bool play_mark_bright(const Picture& p)
    {
        int brightest = 0;
        for (int x = kPlayX - 35; x <= kPlayX - 15; ++x) brightest = std::max<int>(brightest, p.at(x, kPlayY)[0]);
        return brightest >= 240;
    }
};

// An X server of its own, with one screen of the given size whose picture
// is a file (Xvfb's -fbdir): what the screen shows, wherever the window is.
// It takes a display number of its own by Xvfb's lock file: a server that
// picks its number itself (-displayfd) takes no lock, and while another such
// server starts or stops beside it, one can remove the other's socket, so
// the window would find no server behind the number it was given.
class OwnScreen {
public:
    OwnScreen(const fs::path& folder, int width, int height) : folder_(folder)
    {
        fs::create_directories(folder);
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        // Far above the numbers the test command's own server and its
        // neighbours count up from.
        const int first = 200 + static_cast<int>(getpid() % 600);
        for (int number = first; number < first + 40 && display_.empty(); ++number)
            start(number, screen);
    }
    ~OwnScreen() { stop(); }

    // ":N", or "" when the server did not come up.
    const std::string& display() const { return display_; }

    // The screen's picture now (the file is an XWD image: a big-endian
    // header, a colour map, then 32-bit pixels in the server's byte order).
    Picture picture() const
    {
        std::ifstream in(folder_ / "Xvfb_screen0", std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto field = [&](int index) {
            const auto* b = reinterpret_cast<const uint8_t*>(data.data()) + index * 4;
            return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
        };
        Picture p;
        if (data.size() < 100 || field(11) != 32) return p;
        const uint32_t width = field(4), height = field(5), line = field(12);
        const size_t pixels = field(0) + static_cast<size_t>(field(19)) * 12;
        if (data.size() < pixels + static_cast<size_t>(line) * height) return p;
        p.width = static_cast<int>(width);
        p.height = static_cast<int>(height);
        p.rgb.resize(static_cast<size_t>(width) * height * 3);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const auto* b = reinterpret_cast<const uint8_t*>(data.data()) + pixels + y * line + x * 4;
                const uint32_t v = field(7) == 0 ? (b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24)
                                                 : (static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
                uint8_t* out = p.rgb.data() + (static_cast<size_t>(y) * width + x) * 3;
                out[0] = static_cast<uint8_t>(v >> 16);
                out[1] = static_cast<uint8_t>(v >> 8);
                out[2] = static_cast<uint8_t>(v);
            }
        return p;
    }

private:
    // Starts a server on the number; it gives up at once when another server
    // holds the number's lock, and is ready once its socket takes connections.
    void start(int number, const std::string& screen)
    {
        const std::string name = ":" + std::to_string(number);
        const char* argv[] = {"Xvfb", name.c_str(), "-screen", "0", screen.c_str(), "-fbdir", folder_.c_str(),
                              "-nolisten", "tcp", "-s", "0", "-dpms", "-noreset", nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execvp(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
        if (pid_ < 0) return;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", number);
        for (int tries = 0; tries < 2000; ++tries) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool up = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            close(probe);
            // The socket may be another server's that holds the number: ours
            // then stops at its lock, and the lock file names the holder.
            if (up && holds_lock(number)) {
                display_ = name;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
    }
    bool holds_lock(int number) const
    {
        std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
        long holder = 0;
        return lock >> holder && holder == pid_;
    }
    void stop()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    fs::path folder_;
    pid_t pid_ = -1;
    std::string display_;
};

TEST_F(LauncherWindow, on_a_display_too_short_for_it_the_window_opens_as_tall_as_the_display_and_whole_on_it)
{
    SKIP_WITHOUT_DISPLAY();
    SavedEnv display{"DISPLAY"};
    const OwnScreen screen(root_ / "screen", 1280, 800);
    if (screen.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    setenv("DISPLAY", screen.display().c_str(), 1);

    // The screen is read while the window still stands, once its shot is written.
    Picture shown;
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(shot("window.png")) && !ended && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        shown = screen.picture();
    });
    const int result = run(park_pointer() + "wait:10;" + shot_arg("window.png") + ";wait:60;quit", &settings_,
                           make_disc("game.cue").c_str());
    ended = true;
    reader.join();
    EXPECT_EQ(result, kLauncherClosed);

    // 1100 wide as asked, 800 tall instead of 880, with Play in its footer.
    const Picture window = read_png(shot("window.png"));
    ASSERT_EQ(window.width, 1100);
    ASSERT_EQ(window.height, 800);
    EXPECT_TRUE(play_plate_shown(window, 800 - (880 - kPlayY)));
    // The screen shows all of it, centred across: the header, the page and
    // the footer (the pointer's few pixels aside).
    ASSERT_EQ(shown.width, 1280);
    ASSERT_EQ(shown.height, 800);
    int differing = 0;
    for (int y = 0; y < window.height; ++y)
        for (int x = 0; x < window.width; ++x) {
            const uint8_t* c = window.at(x, y);
            differing += shown.distance(90 + x, y, c[0], c[1], c[2]) > 8 ? 1 : 0;
        }
    EXPECT_LT(differing, 1000) << "of " << window.width * window.height << " pixels";
}

TEST_F(LauncherWindow, without_a_display_the_entry_returns_2_and_touches_nothing)
{
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    const std::string wayland = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    const std::string saved_driver = driver ? driver : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("SDL_VIDEODRIVER", "x11", 1);

    settings_.volume = 77;
    const OrbelLauncherCSettings before = settings_;
    testing::internal::CaptureStderr();
    const int result = run("quit", &settings_, "/games/a.cue");
    const std::string err = testing::internal::GetCapturedStderr();

    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    if (!wayland.empty()) setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
    if (driver)
        setenv("SDL_VIDEODRIVER", saved_driver.c_str(), 1);
    else
        unsetenv("SDL_VIDEODRIVER");

    EXPECT_EQ(result, kLauncherNoWindow);
    EXPECT_NE(err.find("[launcher] SDL_Init failed: "), std::string::npos) << err;
    EXPECT_EQ(std::memcmp(&before, &settings_, sizeof before), 0);
    EXPECT_STREQ(game_out_, "untouched");
    EXPECT_STREQ(g_last_relaunch_exe, "");
}

TEST_F(LauncherWindow, a_script_switches_pages_and_the_screenshots_show_the_page_asked_for)
{
    SKIP_WITHOUT_DISPLAY();
    settings_.skip_launcher = 0;
    const OrbelLauncherCSettings before = settings_;
    const int result = run(shot_arg("dashboard.png") + ";view:settings;wait:2;" + shot_arg("settings.png") + ";quit",
                           &settings_, make_disc("game.cue").c_str());
    EXPECT_EQ(result, kLauncherClosed);
    EXPECT_EQ(std::memcmp(&before, &settings_, sizeof before), 0) << "a closed launcher writes nothing back";
    EXPECT_STREQ(game_out_, "untouched");
    EXPECT_STREQ(g_last_relaunch_exe, "");

    const Picture dashboard = read_png(shot("dashboard.png"));
    const Picture settings = read_png(shot("settings.png"));
    ASSERT_EQ(dashboard.width, 1100);
    ASSERT_EQ(dashboard.height, 880);
    ASSERT_EQ(settings.width, 1100);
    ASSERT_EQ(settings.height, 880);
    for (const Picture* p : {&dashboard, &settings}) {
        EXPECT_LE(p->distance(2, 877, kBg[0], kBg[1], kBg[2]), 3) << "the empty corner shows the background";
        EXPECT_TRUE(play_plate_shown(*p));
        EXPECT_TRUE(play_mark_bright(*p)) << "the verified disc can be played";
    }
    EXPECT_TRUE(has_skip_checkbox(dashboard));
    EXPECT_FALSE(has_skip_checkbox(settings));
}

// What went wrong as the host started heads the dashboard in the warning
// colour, above the panels; a start without trouble has no such line there.
TEST_F(LauncherWindow, the_dashboard_shows_what_the_host_met_at_start_up_in_the_warning_colour)
{
    SKIP_WITHOUT_DISPLAY();
    const std::string game = make_disc("game.cue").string();
    host_.startup_notice = "The BIOS chosen last time is gone: /media/usb/SCPH1001.BIN. No BIOS is used this run; "
                           "the choice is kept.";
    ASSERT_EQ(run("wait:2;" + shot_arg("told.png") + ";quit", &settings_, game.c_str()), kLauncherClosed);
    host_.startup_notice = nullptr;
    ASSERT_EQ(run("wait:2;" + shot_arg("quiet.png") + ";quit", &settings_, game.c_str()), kLauncherClosed);

    // Pixels of the warning colour in the rows under the header.
    auto warn_pixels = [](const Picture& p) {
        int count = 0;
        for (int y = kNoticeTop; y < kNoticeBottom; ++y)
            for (int x = 0; x < p.width; ++x) count += p.distance(x, y, kWarn[0], kWarn[1], kWarn[2]) <= 24;
        return count;
    };
    const int told = warn_pixels(read_png(shot("told.png")));
    const int quiet = warn_pixels(read_png(shot("quiet.png")));
    EXPECT_GT(told, 200) << "the line is drawn in the warning colour";
    EXPECT_EQ(quiet, 0);
}

TEST_F(LauncherWindow, a_scripted_click_lands_where_it_aims)
{
    SKIP_WITHOUT_DISPLAY();
    // Ten pixels above the "Settings" button, then on it.
    const int result = run("click:" + std::to_string(kSettingsButtonX) + ",20;wait:2;" + shot_arg("miss.png") +
                               ";click:" + std::to_string(kSettingsButtonX) + "," + std::to_string(kSettingsButtonY) +
                               ";wait:2;" + shot_arg("hit.png"),
                           &settings_);
    EXPECT_EQ(result, kLauncherClosed) << "a script that ends without quit still closes the launcher";
    EXPECT_TRUE(has_skip_checkbox(read_png(shot("miss.png")))) << "a click beside the button changes nothing";
    EXPECT_FALSE(has_skip_checkbox(read_png(shot("hit.png")))) << "the click on \"Settings\" opened the settings page";
}

TEST_F(LauncherWindow, play_returns_play_with_the_settings_and_the_game_path)
{
    SKIP_WITHOUT_DISPLAY();
    const std::string game = make_disc("game.cue").string();
    settings_.skip_launcher = 1;
    settings_.volume = 61;
    settings_.input_source[0] = 2;
    std::snprintf(settings_.device_name[0], sizeof settings_.device_name[0], "%s", "0300beef");
    settings_.deadzone[0] = 20;
    const std::string click_checkbox = "click:" + std::to_string(kCheckboxX) + "," + std::to_string(kCheckboxY);
    const std::string click_play = "click:" + std::to_string(kPlayX) + "," + std::to_string(kPlayY);
    EXPECT_EQ(run("wait:1;" + click_checkbox + ";wait:1;" + click_play + ";wait:5", &settings_, game.c_str()),
              kLauncherPlay);
    EXPECT_EQ(settings_.skip_launcher, 0) << "unchecking takes effect at once";
    EXPECT_EQ(settings_.volume, 61);
    EXPECT_EQ(game_out_, game);
    EXPECT_STREQ(g_last_relaunch_exe, "");
    EXPECT_NE(read_file(root_ / "work" / "input.ini").value_or("").find("[mapping.0300beef]\ndeadzone  = 20\n"),
              std::string::npos)
        << "pads are completed at the hand-over";

    // Without a settings record Play still plays and names the game.
    std::snprintf(game_out_, sizeof game_out_, "%s", "untouched");
    EXPECT_EQ(run("wait:1;" + click_play + ";wait:5", nullptr, game.c_str()), kLauncherPlay);
    EXPECT_EQ(game_out_, game);
}

TEST_F(LauncherWindow, the_dashboard_header_shows_one_button_per_page_the_host_offers)
{
    SKIP_WITHOUT_DISPLAY();
    // "Settings" alone: 110 px at the right edge of the content (x 966..1076).
    ASSERT_EQ(run(shot_arg("one.png") + ";quit", &settings_), kLauncherClosed);
    const Picture one = read_png(shot("one.png"));
    ASSERT_EQ(one.width, 1100);
    EXPECT_LE(one.distance(970, kSettingsButtonY, kControl[0], kControl[1], kControl[2]), 6);
    EXPECT_GT(one.distance(960, kSettingsButtonY, kControl[0], kControl[1], kControl[2]), 6);

    // With mods, assist tools and credits: four buttons, 458 px (x 618..1076).
    const OrbelLauncherCModProvider provider{};
    host_.mod_provider = &provider;
    host_.assist_available = 1;
    host_.credits_text = "Made by the Corvalith project.";
    ASSERT_EQ(run(shot_arg("four.png") + ";quit", &settings_), kLauncherClosed);
    const Picture four = read_png(shot("four.png"));
    ASSERT_EQ(four.width, 1100);
    EXPECT_LE(four.distance(622, kSettingsButtonY, kControl[0], kControl[1], kControl[2]), 6);
    EXPECT_GT(four.distance(612, kSettingsButtonY, kControl[0], kControl[1], kControl[2]), 6);
    EXPECT_GT(four.distance(731, kSettingsButtonY, kControl[0], kControl[1], kControl[2]), 6) << "a 6-px gap";
}

// A mod provider whose commit answers as the test says and keeps the path.
struct CommitProbe {
    int answer = 1;
    std::string path;
    int calls = 0;
};
CommitProbe s_commit;

int probe_commit(void*, const char* game_path)
{
    ++s_commit.calls;
    s_commit.path = game_path ? game_path : "(null)";
    return s_commit.answer;
}

const char* probe_error(void*) { return "Mod X needs another disc."; }

TEST_F(LauncherWindow, play_commits_the_mods_and_stays_when_the_commit_fails)
{
    SKIP_WITHOUT_DISPLAY();
    OrbelLauncherCModProvider provider{};
    provider.commit = probe_commit;
    provider.error = probe_error;
    host_.mod_provider = &provider;
    const std::string game = make_disc("game.cue").string();
    const std::string click_play = "click:" + std::to_string(kPlayX) + "," + std::to_string(kPlayY);

    s_commit = CommitProbe{};
    s_commit.answer = 0;
    EXPECT_EQ(run("wait:1;" + click_play + ";wait:3;quit", &settings_, game.c_str()), kLauncherClosed)
        << "a failed commit keeps the launcher open";
    EXPECT_EQ(s_commit.calls, 1);
    EXPECT_EQ(s_commit.path, game);

    s_commit = CommitProbe{};
    EXPECT_EQ(run("wait:1;" + click_play + ";wait:3;quit", &settings_, game.c_str()), kLauncherPlay);
    EXPECT_EQ(s_commit.calls, 1);
}

TEST_F(LauncherWindow, netplay_leads_to_the_lobby_list_which_has_no_play_plate)
{
    SKIP_WITHOUT_DISPLAY();
    const OrbelLauncherCNetplayCallbacks netplay{};
    host_.netplay_available = 1;
    host_.netplay = &netplay;
    // A player without a name is asked for one first; this one has a name.
    std::snprintf(settings_.player_name, sizeof settings_.player_name, "%s", "Tester");
    // NETPLAY stands 182 px left of the plate: x 684..854.
    const std::string click_netplay = "click:769," + std::to_string(kPlayY);
    const std::string click_back = "click:" + std::to_string(kSettingsButtonX) + "," + std::to_string(kSettingsButtonY);
    EXPECT_EQ(run("wait:1;" + click_netplay + ";wait:2;" + shot_arg("lobby.png") + ";" + click_back + ";wait:2;" +
                      shot_arg("back.png") + ";quit",
                  &settings_, make_disc("game.cue").c_str()),
              kLauncherClosed);
    const Picture lobby = read_png(shot("lobby.png"));
    const Picture back = read_png(shot("back.png"));
    ASSERT_EQ(lobby.width, 1100);
    ASSERT_EQ(back.width, 1100);
    EXPECT_FALSE(play_plate_shown(lobby));
    // Where the dashboard has its skip checkbox, the lobby list's footer has
    // its Host Lobby button, which runs on past the checkbox's label.
    EXPECT_LE(lobby.distance(200, kCheckboxY, kControl[0], kControl[1], kControl[2]), 4);
    EXPECT_TRUE(play_plate_shown(back)) << "\"< Back\" returned to the dashboard";
    EXPECT_TRUE(has_skip_checkbox(back));
    EXPECT_GT(back.distance(200, kCheckboxY, kControl[0], kControl[1], kControl[2]), 4);
}

TEST_F(LauncherWindow, play_stays_disabled_without_a_playable_game)
{
    SKIP_WITHOUT_DISPLAY();
    const std::string click_play = "click:" + std::to_string(kPlayX) + "," + std::to_string(kPlayY);
    EXPECT_EQ(run("wait:1;" + click_play + ";wait:3;" + shot_arg("disabled.png") + ";quit", &settings_),
              kLauncherClosed);
    EXPECT_STREQ(game_out_, "untouched");
    const Picture p = read_png(shot("disabled.png"));
    ASSERT_EQ(p.width, 1100);
    EXPECT_TRUE(play_plate_shown(p));
    EXPECT_FALSE(play_mark_bright(p)) << "a disabled plate is drawn faded";
}

TEST_F(LauncherWindow, keys_reach_the_ui_or_a_waiting_capture_and_escape_cancels_it)
{
    SKIP_WITHOUT_DISPLAY();
    // Escape cancels the capture of button 2, so "a" goes to the UI; "b" then
    // binds button 3; Backspace moves the focus to Play and Space presses it.
    EXPECT_EQ(run("capbtn:2;key:escape;wait:1;key:a;capbtn:3;key:b;wait:1;key:Backspace;wait:1;key:Space;wait:5",
                  &settings_, make_disc("game.cue").c_str()),
              kLauncherPlay);
    const std::string keybinds = read_file(root_ / "work" / "keybinds.ini").value_or("");
    const size_t player1 = keybinds.find("[player1]\n");
    ASSERT_NE(player1, std::string::npos) << keybinds;
    const std::string section = keybinds.substr(player1, keybinds.find("[player2]\n") - player1);
    EXPECT_NE(section.find("\nright     = B\n"), std::string::npos) << "b bound button 3";
    EXPECT_NE(section.find("\nleft      = Left\n"), std::string::npos) << "the cancelled capture bound nothing";
}

TEST_F(LauncherWindow, a_page_changed_with_the_keyboard_takes_the_focus_to_its_first_item)
{
    SKIP_WITHOUT_DISPLAY();
    // Backspace focuses Play; Up moves onto the page's body and Up again to
    // the "Settings" button above it; Space opens the settings page, whose
    // first item ("< Back") must then hold the focus: Space goes back, the
    // dashboard's "Settings" holds it in turn, and the arrows still move it
    // (Down past the body reaches Play again).
    const std::string script = "wait:1;key:Backspace;wait:1;key:Up;wait:1;key:Up;wait:1;key:Space;wait:2;" +
                               shot_arg("settings.png") + ";key:Space;wait:2;" + shot_arg("dashboard.png") +
                               ";key:Space;wait:2;" + shot_arg("again.png") +
                               ";key:Down;wait:1;key:Down;wait:1;key:Space;wait:5";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherPlay);
    const Picture settings = read_png(shot("settings.png"));
    const Picture dashboard = read_png(shot("dashboard.png"));
    const Picture again = read_png(shot("again.png"));
    ASSERT_EQ(settings.width, 1100);
    ASSERT_EQ(dashboard.width, 1100);
    ASSERT_EQ(again.width, 1100);
    EXPECT_FALSE(has_skip_checkbox(settings)) << "Space on \"Settings\" opened the settings page";
    EXPECT_TRUE(has_skip_checkbox(dashboard)) << "Space on \"< Back\" returned to the dashboard";
    EXPECT_FALSE(has_skip_checkbox(again)) << "Space on \"Settings\" again";
}

TEST_F(LauncherWindow, size_resizes_the_window_and_its_screenshots)
{
    SKIP_WITHOUT_DISPLAY();
    EXPECT_EQ(run("size:820x600;size:0x600;wait:3;" + shot_arg("small.png") + ";quit", &settings_), kLauncherClosed);
    const Picture p = read_png(shot("small.png"));
    EXPECT_EQ(p.width, 820);
    EXPECT_EQ(p.height, 600);
}

// Narrower than 704 pixels the controller page's buttons run into each other
// and the footer's NETPLAY into "Skip launcher on boot"; shorter than 320 the
// footer leaves the window: it is made no smaller.
TEST_F(LauncherWindow, the_window_is_never_made_smaller_than_every_page_lays_out_in)
{
    SKIP_WITHOUT_DISPLAY();
    EXPECT_EQ(run("size:500x200;wait:3;" + shot_arg("small.png") + ";size:704x320;wait:3;" + shot_arg("least.png") +
                      ";quit",
                  &settings_),
              kLauncherClosed);
    const Picture small = read_png(shot("small.png"));
    const Picture least = read_png(shot("least.png"));
    EXPECT_EQ(small.width, 704);
    EXPECT_EQ(small.height, 320);
    EXPECT_EQ(least.width, 704);
    EXPECT_EQ(least.height, 320);
}

TEST_F(LauncherWindow, smoke_frames_end_the_run_and_leave_sdl_to_a_host_that_asks)
{
    SKIP_WITHOUT_DISPLAY();
    setenv("LNG_SMOKE_FRAMES", "3", 1);
    EXPECT_EQ(run("wait:4;" + shot_arg("late.png"), &settings_), kLauncherClosed);
    EXPECT_FALSE(fs::exists(shot("late.png"))) << "the third frame ended the run";

    setenv("LNG_SMOKE_FRAMES", "none", 1);
    s_quit_sdl = 0;
    EXPECT_EQ(run("wait:4;" + shot_arg("late.png"), &settings_), kLauncherClosed);
    EXPECT_TRUE(fs::exists(shot("late.png"))) << "a text is no limit";
    EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "the host keeps SDL";
    SDL_Quit();
}

} // namespace
} // namespace launcher_test
