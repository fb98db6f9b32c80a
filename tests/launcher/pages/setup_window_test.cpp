// The setup road in the launcher's window under an X server, driven by
// scripts in LNG_SCRIPT against the test host: the first-run setup from its
// first frame through the built-in browser to Generate & rebuild and the
// relaunch, the disc verdict block for each verdict (and, without netplay,
// why a failed check failed, there and on the dashboard), the toolchain page, the
// wizard back with the reason of a failed install, generation or rebuild, the
// BIOS switch windows, the FMV windows and the built-in browser's pop-up.
// Screenshots are checked at chosen pixels: the colour of a headline, a mark
// or a status, and whether a window is there. A job that must be seen running
// waits at the test host's gate until its screenshot has been written.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/launcher/fake_tools.h"
#include "tests/launcher/window_test_support.h"

namespace launcher_test {
namespace {

// Theme colours as the screen shows them.
constexpr int kOk[3] = {70, 227, 155};
constexpr int kWarn[3] = {245, 178, 60};
constexpr int kFailedRed[3] = {241, 82, 82};
constexpr int kAccent[3] = {46, 125, 255};
constexpr int kMuted[3] = {126, 138, 163};
constexpr int kTitleBar[3] = {41, 74, 122}; // the active title bar of a window
constexpr int kSurface[3] = {18, 24, 38};   // a window's background
constexpr int kBrightText = 600;            // channel sum of light text (232, 236, 245)

struct Rect {
    int x0, y0, x1, y1;
};

// Some pixel of the rectangle is within tolerance of the colour (text and
// marks are antialiased: their cores carry the colour).
bool has_colour(const Picture& p, Rect r, const int (&c)[3], int tolerance = 24)
{
    for (int y = r.y0; y <= r.y1; ++y)
        for (int x = r.x0; x <= r.x1; ++x)
            if (p.distance(x, y, c[0], c[1], c[2]) <= tolerance) return true;
    return false;
}

// The top edge of the title bar of the window centred on the screen (the
// windows are centred, so where they start depends on their height); -1
// when no window is there.
int window_top(const Picture& p)
{
    for (int y = 0; y < p.height; ++y)
        if (p.distance(p.width / 2 + 50, y, kTitleBar[0], kTitleBar[1], kTitleBar[2]) <= 6) return y;
    return -1;
}

// Opens the job gate as soon as a screenshot file has been written, so the
// picture shows the job still running; opens it anyway when the watch ends.
class GateAfterShot {
public:
    explicit GateAfterShot(const fs::path& shot) : name_(shot.filename().string())
    {
        watch_ = inotify_init1(IN_CLOEXEC);
        if (watch_ >= 0) inotify_add_watch(watch_, shot.parent_path().c_str(), IN_CLOSE_WRITE);
        if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { run(); });
    }
    ~GateAfterShot()
    {
        if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : {watch_, stop_[0], stop_[1]})
            if (fd >= 0) close(fd);
    }
    bool seen() const { return seen_; }

private:
    void run()
    {
        alignas(inotify_event) char buffer[4096];
        pollfd fds[2] = {{watch_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (!seen_ && watch_ >= 0 && poll(fds, 2, 30000) > 0 && !(fds[1].revents & POLLIN)) {
            const ssize_t got = read(watch_, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len && name_ == event->name) seen_ = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        open_job_gate();
    }

    std::string name_;
    int watch_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<bool> seen_{false};
    std::thread thread_;
};

class SetupWindow : public WindowSandbox {
protected:
    void SetUp() override
    {
        WindowSandbox::SetUp();
        setenv("HOME", home().c_str(), 1);
        unsetenv("ORBEL_DISC_HINT");
        unsetenv("ORBEL_APPIMAGE_PATH");
        fs::create_directories(home());
    }
    fs::path home() const { return root_ / "home"; }
    fs::path home_disc() const { return home() / "game.cue"; }

    // A home folder with a disc, a BIOS of the given seed and a stray file.
    fs::path fill_home(uint8_t bios_seed, uint32_t* crc)
    {
        const fs::path bios = make_bios("SCPH1001.BIN", bios_seed, crc);
        fs::copy_file(bios, home() / "SCPH1001.BIN");
        write_file(home_disc(), std::string(2352 * 16, '\x01'));
        write_file(home() / "notes.txt", "x");
        return home() / "SCPH1001.BIN";
    }

    SavedEnv home_env_{"HOME"};
    SavedEnv hint_{"ORBEL_DISC_HINT"};
    SavedEnv appimage_{"ORBEL_APPIMAGE_PATH"};
};

TEST_F(SetupWindow, a_first_run_picks_bios_and_disc_in_the_built_in_browser_and_generate_and_rebuild_relaunches)
{
    SKIP_WITHOUT_DISPLAY();
    uint32_t crc = 0;
    const fs::path bios = fill_home(5, &crc);
    test_host().bios_validated_crc = crc;
    // Generated sources are missing: setup is forced and offers step 3.
    host_.setup_required = 1;
    host_.setup_forced = 1;
    // Neither a title nor a status from the host: the progress window's own.
    host_.prepare_label = nullptr;
    host_.generate_progress_text = "";
    test_host().generate.gated = true;
    test_host().generate.result = home_disc().string();
    const fs::path built = root_ / "build" / "skarnholt";
    fs::create_directories(built.parent_path());
    test_host().rebuild.result = built.string();

    const GateAfterShot gate(shot("progress.png"));
    // The forced page is tall: a taller window shows it whole.
    const std::string script = park_pointer() + "size:1100x1024;wait:3;" + shot_arg("first.png") + ";" + click(578, 354) + ";wait:2;" +
                               shot_arg("tooltip.png") + ";" + click(438, 354) + ";wait:3;" + shot_arg("browser.png") +
                               ";" + click(289, 457) + ";wait:1;" + click(303, 805) + ";wait:3;" + click(502, 592) +
                               ";wait:3;" + click(270, 457) + ";wait:1;" + click(303, 805) + ";wait:3;" +
                               shot_arg("picked.png") + ";" + click(373, 868) + ";wait:3;" + shot_arg("progress.png") +
                               ";wait:600";
    EXPECT_EQ(run(script, &settings_), kLauncherRelaunch);
    EXPECT_TRUE(gate.seen()) << "the progress was on screen while the job waited";
    EXPECT_EQ(g_last_relaunch_exe, built.string());
    EXPECT_EQ(game_out_, home_disc().string());
    EXPECT_EQ(settings_.bios_path, fs::canonical(bios).string());

    // The first frame: the BIOS row shows OpenBIOS, and "Use OpenBIOS" is
    // disabled with its reason on hover.
    const Picture first = read_png(shot("first.png"));
    const Picture tooltip = read_png(shot("tooltip.png"));
    ASSERT_EQ(first.height, 1024);
    ASSERT_EQ(tooltip.height, 1024);
    EXPECT_LE(first.distance(600, 69, kTitleBar[0], kTitleBar[1], kTitleBar[2]), 6) << "\"First-run setup\" is open";
    EXPECT_TRUE(has_colour(first, {254, 120, 352, 135}, kAccent)) << "Setup required";
    EXPECT_TRUE(has_colour(first, {254, 347, 277, 362}, kOk)) << "the BIOS is OK";
    EXPECT_TRUE(has_colour(first, {292, 347, 362, 362}, kMuted)) << "OpenBIOS, muted";
    EXPECT_GT(brightest(first, {395, 347, 482, 362}), kBrightText) << "Browse BIOS is enabled";
    EXPECT_LT(brightest(first, {528, 347, 628, 362}), 550) << "Use OpenBIOS is disabled";
    EXPECT_TRUE(has_colour(first, {254, 585, 306, 600}, kWarn)) << "the disc is Needed";
    EXPECT_LT(brightest(first, {640, 380, 830, 396}), 200);
    EXPECT_GT(brightest(tooltip, {640, 380, 830, 396}), kBrightText) << "the tooltip is shown";

    // The browser inside the setup window lists the BIOS in HOME.
    const Picture browser = read_png(shot("browser.png"));
    ASSERT_EQ(browser.height, 1024);
    EXPECT_TRUE(has_colour(browser, {214, 246, 484, 262}, kAccent)) << "the BIOS picker's title";
    EXPECT_GT(brightest(browser, {238, 450, 340, 465}), kBrightText) << "SCPH1001.BIN is listed";
    EXPECT_LT(brightest(browser, {238, 476, 340, 491}), 200) << "nothing else passes the BIOS filter";

    // Both picked: the BIOS path and the disc's verdict block.
    const Picture picked = read_png(shot("picked.png"));
    ASSERT_EQ(picked.height, 1024);
    EXPECT_GT(brightest(picked, {292, 347, 590, 362}), kBrightText) << "the BIOS path";
    EXPECT_TRUE(has_colour(picked, {254, 585, 277, 600}, kOk)) << "the disc is OK";
    EXPECT_TRUE(has_colour(picked, {523, 622, 605, 638}, kOk)) << "Disc verified";
    for (const int y : {672, 694, 716}) EXPECT_TRUE(has_colour(picked, {812, y, 838, y + 18}, kOk)) << y;

    // The progress window: its fallback title and status, a bar, no buttons.
    const Picture progress = read_png(shot("progress.png"));
    ASSERT_EQ(progress.height, 1024);
    EXPECT_LE(progress.distance(550, 415, kTitleBar[0], kTitleBar[1], kTitleBar[2]), 6) << "Setup progress";
    EXPECT_TRUE(has_colour(progress, {334, 466, 372, 482}, kAccent)) << "Setup";
    EXPECT_TRUE(has_colour(progress, {334, 548, 402, 564}, kAccent)) << "Working…";
    // Where the wizard shows its step 3, the dashboard under the dimming is empty.
    EXPECT_GT(brightest(first, {254, 790, 700, 880}), 400) << "the wizard's step 3";
    EXPECT_LT(brightest(progress, {254, 790, 700, 880}), 400) << "no wizard above it";
    EXPECT_LE(progress.distance(550, 615, kSurface[0], kSurface[1], kSurface[2]), 3);
    EXPECT_GT(progress.distance(550, 640, kSurface[0], kSurface[1], kSurface[2]), 10) << "the window ends under its bar";

    for (const fs::path& folder : {root_ / "work", root_ / "bin", root_ / "build"}) {
        EXPECT_EQ(read_file(folder / "rom.cfg"), home_disc().string() + "\n") << folder;
        EXPECT_EQ(read_file(folder / "disc.cfg"), home_disc().string() + "\n") << folder;
        EXPECT_EQ(read_file(folder / "bios.cfg"), fs::canonical(bios).string() + "\n") << folder;
    }
}

TEST_F(SetupWindow, the_wizards_actions_stay_in_view_while_its_texts_scroll_above_them)
{
    SKIP_WITHOUT_DISPLAY();
    uint32_t crc = 0;
    fill_home(5, &crc);
    test_host().bios_validated_crc = crc;
    // Forced setup with a disc chosen: the tallest page, with step 3 enabled.
    host_.setup_required = 1;
    host_.setup_forced = 1;
    test_host().generate.result = home_disc().string();
    const fs::path built = root_ / "build" / "skarnholt";
    fs::create_directories(built.parent_path());
    test_host().rebuild.result = built.string();

    struct Buttons {
        int width, count;
    };
    struct Case {
        const char* name;
        const char* size; // "" for the window's own
        bool toolchain;   // the toolchain page, offering an update
        std::vector<Buttons> actions; // the first is pressed
    };
    // Step 3's button, "Back" and "Quit"; "Update", "Skip for now" and "Quit".
    const Case cases[] = {
        {"default.png", "", false, {{240, 1}, {100, 2}}},
        {"short.png", "size:1100x560;", false, {{240, 1}, {100, 2}}},
        {"toolchain.png", "size:1100x480;", true, {{140, 2}, {100, 1}}},
    };
    for (const Case& c : cases) {
        test_host().update_answer = c.toolchain ? 1 : 0;
        test_host().installed_version = c.toolchain ? "v3" : "";
        test_host().latest_version = c.toolchain ? "v4" : "";
        const std::string look = park_pointer() + c.size + "wait:3;" + shot_arg(c.name) + ";quit";
        ASSERT_EQ(run(look, &settings_, home_disc().c_str()), kLauncherClosed) << c.name;
        const Picture p = read_png(shot(c.name));
        const int top = window_top(p);
        ASSERT_GT(top, 0) << c.name;
        EXPECT_TRUE(has_colour(p, {254, top + 66, 420, top + 84}, kAccent)) << c.name << ": the page's title";
        // Every action whole, inside the wizard (whose padding is 24 pixels)
        // and so inside the window.
        std::vector<PixelRect> first;
        for (const Buttons& kind : c.actions) {
            const std::vector<PixelRect> found = find_buttons(p, kind.width);
            ASSERT_EQ(found.size(), static_cast<size_t>(kind.count)) << c.name << ": buttons " << kind.width << " wide";
            for (const PixelRect& button : found) EXPECT_LT(button.y1, p.height - 24) << c.name;
            if (first.empty()) first = found;
        }

        // The first action is where the picture shows it.
        const PixelRect& action = first.front();
        const std::string press = park_pointer() + c.size + "wait:3;" +
                                  click((action.x0 + action.x1) / 2, (action.y0 + action.y1) / 2) +
                                  (c.toolchain ? ";wait:30" : ";wait:600");
        if (c.toolchain) {
            EXPECT_EQ(run(press, &settings_, home_disc().c_str()), kLauncherClosed) << c.name;
            auto lock = lock_test_host();
            EXPECT_EQ(test_host().toolchain.calls, 1) << c.name << ": Update started the toolchain job";
        } else {
            EXPECT_EQ(run(press, &settings_, home_disc().c_str()), kLauncherRelaunch) << c.name;
            EXPECT_EQ(g_last_relaunch_exe, built.string()) << c.name;
        }
    }
}

// A toolchain install, a generation or a rebuild that fails brings the
// wizard back, the host's reason in the warning colour just above its
// actions.
TEST_F(SetupWindow, a_failed_job_brings_the_wizard_back_with_the_reason_above_its_actions)
{
    SKIP_WITHOUT_DISPLAY();
    uint32_t crc = 0;
    fill_home(5, &crc);
    test_host().bios_validated_crc = crc;
    struct Case {
        const char* name;
        FakeJob TestHostState::*job; // the one that fails
        int action_width;            // the page's first action, pressed
    };
    const Case cases[] = {
        {"toolchain", &TestHostState::toolchain, 140},
        {"generate", &TestHostState::generate, 240},
        {"rebuild", &TestHostState::rebuild, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_test_host();
        test_host().bios_validated_crc = crc;
        const bool toolchain = c.job == &TestHostState::toolchain;
        test_host().toolchain_ready = toolchain ? 0 : 1;
        host_.setup_required = 1;
        host_.setup_forced = toolchain ? 0 : 1;
        test_host().generate.result = home_disc().string();
        (test_host().*c.job).answer = 0;
        (test_host().*c.job).error = "The host's reason: the tools answered 503.";

        const std::string before = std::string(c.name) + "_before.png";
        const std::string after = std::string(c.name) + "_failed.png";
        const std::string look = park_pointer() + "wait:3;" + shot_arg(before.c_str()) + ";quit";
        ASSERT_EQ(run(look, &settings_, home_disc().c_str()), kLauncherClosed);
        const Picture p = read_png(shot(before.c_str()));
        const std::vector<PixelRect> actions = find_buttons(p, c.action_width);
        ASSERT_EQ(actions.size(), 1u);
        const PixelRect& action = actions.front();
        const std::string press = park_pointer() + "wait:3;" +
                                  click((action.x0 + action.x1) / 2, (action.y0 + action.y1) / 2) + ";wait:30;" +
                                  park_pointer() + "wait:2;" + shot_arg(after.c_str()) + ";quit";
        EXPECT_EQ(run(press, &settings_, home_disc().c_str()), kLauncherClosed);
        {
            auto lock = lock_test_host();
            EXPECT_EQ((test_host().*c.job).calls, 1);
        }
        const Picture failed = read_png(shot(after.c_str()));
        const int top = window_top(failed);
        ASSERT_GT(top, 0) << "the wizard is back";
        EXPECT_TRUE(has_colour(failed, {254, top + 66, 420, top + 84}, kAccent)) << "the page's title";
        // The band above "Quit": empty before, the reason after.
        for (const Picture* shown : {&p, &failed}) {
            const std::vector<PixelRect> quits = find_buttons(*shown, 100);
            ASSERT_FALSE(quits.empty());
            const int row = quits.back().y0;
            EXPECT_EQ(has_colour(*shown, {254, row - 40, 850, row - 8}, kWarn), shown == &failed);
        }
    }
}

TEST_F(SetupWindow, each_disc_verdict_gets_its_headline_and_checklist)
{
    SKIP_WITHOUT_DISPLAY();
    // The host asks to confirm the choice: the wizard opens with the disc given.
    host_.setup_required = 1;
    const OrbelLauncherCNetplayCallbacks netplay{};
    host_.netplay_available = 1;
    host_.netplay = &netplay;
    const fs::path disc = make_disc("game.cue");
    struct Case {
        const char* name;
        int verdict; // -1: no disc
        int netplay_ok;
        const int (&headline)[3];
        const char* marks; // Serial, Region, ISO header, Tracks: c check, x cross, - none
    };
    const Case cases[] = {
        {"none.png", -1, 1, kMuted, "----"},    {"verified.png", 1, 1, kOk, "cccc"},
        {"warnings.png", 2, 0, kWarn, "cccx"},  {"failed.png", 3, 0, kFailedRed, "ccxx"},
        {"unknown.png", 0, 0, kWarn, "cccx"},
    };
    for (const Case& c : cases) {
        test_host().disc_verdict = c.verdict;
        test_host().disc_netplay_ok = c.netplay_ok;
        ASSERT_EQ(run(park_pointer() + "size:1100x1024;wait:3;" + shot_arg(c.name) + ";quit", &settings_,
                      c.verdict >= 0 ? disc.c_str() : nullptr),
                  kLauncherClosed);
        const Picture p = read_png(shot(c.name));
        ASSERT_EQ(p.height, 1024) << c.name;
        const int top = window_top(p);
        ASSERT_GT(top, 0) << c.name;
        EXPECT_TRUE(has_colour(p, {254, top + 532, 846, top + 548}, c.headline)) << c.name;
        for (int row = 0; row < 4; ++row) {
            const Rect cell = {812, top + 582 + 22 * row, 838, top + 600 + 22 * row};
            const char mark = c.marks[row];
            EXPECT_EQ(has_colour(p, cell, kOk), mark == 'c') << c.name << " row " << row;
            EXPECT_EQ(has_colour(p, cell, kWarn), mark == 'x') << c.name << " row " << row;
        }
    }
}

// Without netplay, a disc that fails its check says why under its verdict
// in the warning colour, in the first-run setup and on the dashboard; a
// failed check without a text of its own adds no line there.
TEST_F(SetupWindow, a_failed_disc_check_says_why_under_the_verdict_without_netplay)
{
    SKIP_WITHOUT_DISPLAY();
    const fs::path disc = make_disc("game.cue");
    const char* why = "Could not open the disc image or its CUE-referenced BIN file.";
    test_host().disc_verdict = 3;
    struct Case {
        const char* name;
        bool wizard;  // else the dashboard alone
        const char* error;
    };
    const Case cases[] = {
        {"wizard_said.png", true, why},
        {"wizard_unsaid.png", true, ""},
        {"dashboard_said.png", false, why},
        {"dashboard_unsaid.png", false, ""},
    };
    for (const Case& c : cases) {
        host_.setup_flow = c.wizard ? 1 : 0;
        host_.setup_required = c.wizard ? 1 : 0;
        test_host().disc_error = c.error;
        ASSERT_EQ(run(park_pointer() + "size:1100x1024;wait:3;" + shot_arg(c.name) + ";quit", &settings_, disc.c_str()),
                  kLauncherClosed);
        const Picture p = read_png(shot(c.name));
        ASSERT_EQ(p.height, 1024) << c.name;
        // The rows under the checklist: in the wizard (centred, so found by
        // its title bar) and in the dashboard's game panel.
        Rect below = {48, 660, 400, 700};
        if (c.wizard) {
            const int top = window_top(p);
            ASSERT_GT(top, 0) << c.name;
            EXPECT_TRUE(has_colour(p, {254, top + 400, 846, top + 560}, kFailedRed)) << c.name << ": the headline";
            below = {254, top + 660, 800, top + 688};
        } else {
            EXPECT_EQ(window_top(p), -1) << c.name << ": no window over the dashboard";
            EXPECT_TRUE(has_colour(p, {48, 525, 400, 550}, kFailedRed)) << c.name << ": the headline";
        }
        int warn = 0;
        for (int y = below.y0; y <= below.y1; ++y)
            for (int x = below.x0; x <= below.x1; ++x) warn += p.distance(x, y, kWarn[0], kWarn[1], kWarn[2]) <= 24;
        if (c.error[0])
            EXPECT_GT(warn, 200) << c.name << ": the reason is drawn in the warning colour";
        else
            EXPECT_EQ(warn, 0) << c.name;
    }
}

TEST_F(SetupWindow, the_toolchain_page_offers_the_update_again_after_skip_and_back_and_installs_a_picked_zip)
{
    SKIP_WITHOUT_DISPLAY();
    uint32_t crc = 0;
    fill_home(5, &crc);
    const fs::path zip = home() / "cmake-clang-v1-linux.zip";
    write_file(zip, "PK");
    host_.setup_required = 1;
    test_host().update_answer = 1;
    test_host().installed_version = "v3";
    test_host().latest_version = "v4";
    test_host().toolchain.gated = true;

    const GateAfterShot gate(shot("tc_progress.png"));
    const std::string script = park_pointer() + "wait:2;" + shot_arg("tc_update.png") + ";" + click(479, 639) +
                               ";wait:3;" + shot_arg("tc_skipped.png") + ";" + click(303, 787) + ";wait:3;" +
                               shot_arg("tc_again.png") + ";" + click(270, 575) + ";wait:3;" + click(323, 714) +
                               ";wait:2;" + shot_arg("tc_zip.png") + ";" + click(502, 649) + ";wait:3;" +
                               click(300, 385) + ";wait:1;" + click(303, 733) + ";wait:3;" + park_pointer() + "wait:2;" +
                               shot_arg("tc_picked.png") + ";" + click(323, 714) + ";wait:3;" +
                               shot_arg("tc_progress.png") + ";quit";
    EXPECT_EQ(run(script, &settings_), kLauncherClosed);
    EXPECT_TRUE(gate.seen());
    {
        auto lock = lock_test_host();
        EXPECT_EQ(test_host().toolchain.calls, 1);
        EXPECT_EQ(test_host().toolchain.mode, 0) << "installed from the zip";
        EXPECT_EQ(test_host().toolchain.zip_path, zip.string());
    }

    for (const char* name : {"tc_update.png", "tc_again.png"}) {
        const Picture p = read_png(shot(name));
        const int top = window_top(p);
        ASSERT_GT(top, 0) << name;
        EXPECT_TRUE(has_colour(p, {254, top + 66, 420, top + 84}, kAccent)) << name << ": Toolchain update";
        EXPECT_TRUE(has_colour(p, {254, top + 265, 420, top + 279}, kWarn)) << name << ": Installed: v3   Latest: v4";
    }
    const Picture skipped = read_png(shot("tc_skipped.png"));
    const int skipped_top = window_top(skipped);
    EXPECT_FALSE(has_colour(skipped, {254, skipped_top + 265, 420, skipped_top + 279}, kWarn)) << "no update line";
    EXPECT_TRUE(has_colour(skipped, {254, skipped_top + 672, 640, skipped_top + 688}, kOk))
        << "the BIOS and disc page, keeping the current toolchain";

    const Picture zip_page = read_png(shot("tc_zip.png"));
    const int zip_top = window_top(zip_page);
    EXPECT_TRUE(has_colour(zip_page, {254, zip_top + 518, 306, zip_top + 531}, kWarn)) << "the zip is Needed";
    EXPECT_LT(brightest(zip_page, {290, zip_top + 578, 356, zip_top + 598}), 550) << "Update is disabled";
    EXPECT_GT(brightest(zip_page, {340, zip_top + 600, 760, zip_top + 660}), kBrightText) << "and says why";
    const Picture picked = read_png(shot("tc_picked.png"));
    const int picked_top = window_top(picked);
    EXPECT_TRUE(has_colour(picked, {254, picked_top + 518, 277, picked_top + 531}, kOk)) << "the zip is OK";
    EXPECT_GT(brightest(picked, {290, picked_top + 578, 356, picked_top + 598}), kBrightText) << "Update is enabled";
    const Picture progress = read_png(shot("tc_progress.png"));
    const int progress_top = window_top(progress);
    EXPECT_GT(progress_top, 300) << "the short progress window replaced the wizard";
    EXPECT_TRUE(has_colour(progress, {334, progress_top + 66, 520, progress_top + 84}, kAccent))
        << "Updating build tools…";
}

TEST_F(SetupWindow, a_retail_bios_the_build_lacks_asks_to_switch_and_cancel_brings_the_wizard_back_with_openbios)
{
    SKIP_WITHOUT_DISPLAY();
    uint32_t crc = 0;
    fill_home(6, &crc);
    test_host().bios_rebuild_crc = crc;
    host_.setup_required = 1;
    const std::string script = park_pointer() + "wait:2;" + click(438, 338) + ";wait:3;" + click(289, 385) +
                               ";wait:1;" + click(303, 733) + ";wait:3;" + park_pointer() + "wait:2;" +
                               shot_arg("switch.png") + ";" + click(730, 570) + ";wait:3;" + shot_arg("back.png") +
                               ";quit";
    EXPECT_EQ(run(script, &settings_), kLauncherClosed);
    EXPECT_STREQ(settings_.bios_path, "") << "a closed launcher writes nothing back";

    const Picture ask = read_png(shot("switch.png"));
    const int top = window_top(ask);
    ASSERT_GT(top, 200) << "\"Switch BIOS?\" stands alone, without the wizard";
    EXPECT_TRUE(has_colour(ask, {319, top + 155, 400, top + 169}, kMuted)) << "Selected:";
    EXPECT_TRUE(has_colour(ask, {319, top + 221, 640, top + 235}, kWarn)) << "the BIOS check's message";
    EXPECT_LT(brightest(ask, {330, top + 272, 510, top + 292}), 550) << "no disc: Generate & rebuild is disabled";
    EXPECT_GT(brightest(ask, {545, top + 272, 655, top + 292}), kBrightText) << "Use OpenBIOS";

    const Picture back = read_png(shot("back.png"));
    const int wizard_top = window_top(back);
    EXPECT_LT(wizard_top, 100) << "the wizard is back";
    EXPECT_TRUE(has_colour(back, {254, wizard_top + 260, 277, wizard_top + 273}, kOk));
    EXPECT_TRUE(has_colour(back, {292, wizard_top + 260, 362, wizard_top + 273}, kMuted)) << "with OpenBIOS";
}

TEST_F(SetupWindow, play_with_a_retail_bios_the_build_lacks_opens_bios_not_ready_to_play)
{
    SKIP_WITHOUT_DISPLAY();
    uint32_t crc = 0;
    const fs::path bios = fill_home(7, &crc);
    test_host().bios_rebuild_crc = crc;
    std::snprintf(settings_.bios_path, sizeof settings_.bios_path, "%s", bios.c_str());
    const std::string play = click(971, 817);

    // "Use OpenBIOS" there, and Play plays.
    const std::string script = park_pointer() + "wait:2;" + play + ";wait:3;" + park_pointer() + "wait:2;" +
                               shot_arg("not_ready.png") + ";" + click(600, 553) + ";wait:3;" + play + ";wait:5";
    EXPECT_EQ(run(script, &settings_, home_disc().c_str()), kLauncherPlay);
    EXPECT_STREQ(settings_.bios_path, "");
    const Picture ask = read_png(shot("not_ready.png"));
    const int top = window_top(ask);
    ASSERT_GT(top, 200);
    EXPECT_TRUE(has_colour(ask, {319, top + 203, 640, top + 217}, kWarn)) << "the BIOS check's message";
    EXPECT_GT(brightest(ask, {330, top + 255, 510, top + 273}), kBrightText) << "Generate & rebuild is enabled";

    // Generate & rebuild there: the build with that BIOS relaunches.
    std::snprintf(settings_.bios_path, sizeof settings_.bios_path, "%s", bios.c_str());
    test_host().generate.result = home_disc().string();
    const fs::path built = root_ / "build" / "skarnholt";
    fs::create_directories(built.parent_path());
    test_host().rebuild.result = built.string();
    EXPECT_EQ(run(park_pointer() + "wait:2;" + play + ";wait:3;" + click(418, 553) + ";wait:600", &settings_,
                  home_disc().c_str()),
              kLauncherRelaunch);
    EXPECT_EQ(g_last_relaunch_exe, built.string());
    EXPECT_EQ(settings_.bios_path, bios.string());
    EXPECT_EQ(read_file(built.parent_path() / "bios.cfg"), bios.string() + "\n");
}

TEST_F(SetupWindow, the_fmv_windows_take_turns_and_start_training_runs_under_the_progress_window_to_the_relaunch)
{
    SKIP_WITHOUT_DISPLAY();
    write_file(home_disc(), std::string(2352 * 16, '\x01'));
    // Both asked at once: the second waits for the first. This host has no
    // FMV timing job, so its accept button leaves the window as it is.
    const std::string script = park_pointer() + "prompt:fmv_optimize;prompt:fmv_timing;wait:3;" +
                               shot_arg("fmv_optimize.png") + ";" + click(548, 567) + ";wait:3;" +
                               shot_arg("fmv_timing.png") + ";" + click(415, 558) + ";wait:3;" + park_pointer() +
                               "wait:2;" + shot_arg("fmv_timing_kept.png") + ";" + click(571, 558) + ";wait:3;" +
                               shot_arg("fmv_none.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, home_disc().c_str()), kLauncherClosed);
    const int optimize_top = window_top(read_png(shot("fmv_optimize.png")));
    const int timing_top = window_top(read_png(shot("fmv_timing.png")));
    EXPECT_GT(optimize_top, 200);
    EXPECT_GT(timing_top, optimize_top) << "the shorter timing window followed";
    EXPECT_EQ(window_top(read_png(shot("fmv_timing_kept.png"))), timing_top);
    EXPECT_EQ(window_top(read_png(shot("fmv_none.png"))), -1) << "Cancel closed it";
    EXPECT_TRUE(has_colour(read_png(shot("fmv_optimize.png")), {323, optimize_top + 155, 730, optimize_top + 185}, kWarn))
        << "how long it takes";

    test_host().pgo.gated = true;
    const fs::path built = root_ / "build" / "skarnholt-pgo";
    fs::create_directories(built.parent_path());
    test_host().pgo.result = built.string();
    const GateAfterShot gate(shot("pgo_progress.png"));
    EXPECT_EQ(run(park_pointer() + "prompt:fmv_optimize;wait:3;" + click(402, 567) + ";wait:3;" +
                      shot_arg("pgo_progress.png") + ";wait:600",
                  &settings_, home_disc().c_str()),
              kLauncherRelaunch);
    EXPECT_TRUE(gate.seen());
    EXPECT_EQ(g_last_relaunch_exe, built.string());
    const Picture progress = read_png(shot("pgo_progress.png"));
    const int top = window_top(progress);
    EXPECT_GT(top, 300);
    EXPECT_TRUE(has_colour(progress, {334, top + 66, 540, top + 84}, kAccent)) << "Optimize FMV Playback";
    auto lock = lock_test_host();
    EXPECT_EQ(test_host().pgo.input, home_disc().string());
}

// Training started from the settings page fails: no wizard comes back to show
// why, so the progress window stays with the host's reason until OK. The
// training is offered whatever the setup flow says, and so is its window.
TEST_F(SetupWindow, a_failed_fmv_training_keeps_its_window_with_the_reason_until_ok)
{
    SKIP_WITHOUT_DISPLAY();
    write_file(home_disc(), std::string(2352 * 16, '\x01'));
    for (const int flow : {1, 0}) {
        SCOPED_TRACE(flow ? "with the setup flow" : "without the setup flow");
        reset_test_host();
        host_.setup_flow = flow;
        test_host().pgo.answer = 0;
        test_host().pgo.error = "The intro FMV did not play.";
        const std::string script = park_pointer() + "prompt:fmv_optimize;wait:3;" + click(402, 567) + ";wait:30;" +
                                   shot_arg("pgo_failed.png") + ";" + click(393, 512) + ";wait:3;" +
                                   shot_arg("pgo_failed_ok.png") + ";" + click(971, 817) + ";wait:5";
        EXPECT_EQ(run(script, &settings_, home_disc().c_str()), kLauncherPlay) << "Play works again";
        {
            auto lock = lock_test_host();
            EXPECT_EQ(test_host().pgo.calls, 1);
        }
        const Picture failed = read_png(shot("pgo_failed.png"));
        const int top = window_top(failed);
        ASSERT_EQ(top, 329) << "the failure is shown over the page, its OK where the script clicks";
        EXPECT_TRUE(has_colour(failed, {334, top + 66, 540, top + 84}, kAccent)) << "Optimize FMV Playback";
        EXPECT_TRUE(has_colour(failed, {320, top + 90, 960, top + 200}, kWarn)) << "the host's reason";
        EXPECT_EQ(window_top(read_png(shot("pgo_failed_ok.png"))), -1) << "OK closed it";
    }
}

TEST_F(SetupWindow, the_browsers_pop_up_closes_with_cancel_and_a_file_used_there_becomes_the_game)
{
    SKIP_WITHOUT_DISPLAY();
    uint32_t crc = 0;
    fill_home(5, &crc);
    // Pages outside the setup road ask in the pop-up form; no wizard here.
    host_.setup_flow = 0;
    const std::string script = park_pointer() + "prompt:game_picker;wait:3;" + shot_arg("popup.png") + ";" +
                               click(464, 733) + ";wait:3;" + shot_arg("closed.png") +
                               ";prompt:game_picker;wait:3;" + click(270, 385) + ";wait:1;" + click(303, 733) +
                               ";wait:3;" + click(971, 817) + ";wait:5";
    EXPECT_EQ(run(script, &settings_), kLauncherPlay);
    EXPECT_EQ(game_out_, home_disc().string());

    const Picture popup = read_png(shot("popup.png"));
    const int top = window_top(popup);
    ASSERT_GT(top, 0) << "\"Select game file\" is open";
    EXPECT_TRUE(has_colour(popup, {214, top + 66, 330, top + 84}, kAccent)) << "its title";
    EXPECT_GT(brightest(popup, {238, top + 270, 340, top + 285}), kBrightText) << "game.cue is listed";
    EXPECT_GT(brightest(popup, {238, top + 296, 340, top + 311}), kBrightText) << "SCPH1001.BIN passes *.bin";
    EXPECT_LT(brightest(popup, {238, top + 322, 340, top + 337}), 200) << "notes.txt does not";
    const Picture closed = read_png(shot("closed.png"));
    EXPECT_EQ(window_top(closed), -1) << "Cancel closed the pop-up with the browser";
    EXPECT_LE(closed.distance(41, 817, kControl[0], kControl[1], kControl[2]), 4) << "the dashboard, not dimmed";
}

TEST_F(SetupWindow, a_double_click_on_a_folder_opens_that_folder_and_no_deeper)
{
    SKIP_WITHOUT_DISPLAY();
    // HOME holds one folder, a, which holds a folder b first and then one.cue.
    fs::create_directories(home() / "a" / "b");
    write_file(home() / "a" / "one.cue", "x");
    write_file(home() / "a" / "b" / "two.cue", "x");
    host_.setup_flow = 0;
    const std::string first_row = click(270, 385);
    const std::string second_row = click(270, 411);
    const std::string script = park_pointer() + "prompt:game_picker;wait:3;" + first_row + ";wait:1;" + first_row +
                               ";wait:3;" + shot_arg("opened.png") + ";" + second_row + ";wait:1;" + click(303, 733) +
                               ";wait:3;" + click(971, 817) + ";wait:5";
    EXPECT_EQ(run(script, &settings_), kLauncherPlay);
    EXPECT_EQ(game_out_, (home() / "a" / "one.cue").string()) << "one.cue was the second row of a";

    const Picture opened = read_png(shot("opened.png"));
    const int top = window_top(opened);
    ASSERT_GT(top, 0);
    EXPECT_GT(brightest(opened, {238, top + 270, 340, top + 285}), kBrightText) << "[Folder] b";
    EXPECT_GT(brightest(opened, {238, top + 296, 340, top + 311}), kBrightText) << "one.cue";
}

} // namespace
} // namespace launcher_test
