// The netplay screens in the launcher's window under an X server, driven by
// scripts in LNG_SCRIPT against the test host and the scripted netplay
// table: the lobby page with its rows and status line, the name prompt of a
// player without a name, the footer's four buttons at 708 pixels, a locked
// row's password window, long reasons wrapped in the Join Direct window, on
// the page and in the room, and a host who creates a lobby, waits alone, sees a
// guest arrive and starts the match, ending the launcher with the lobby's
// launch record. Screenshots are checked at chosen pixels; without a display
// the tests skip.
#include "launcher/model/launcher_tools.h"
#include "launcher/widgets/launcher_ui.h"
#include "launcher/pages/netplay/netplay_ui.h"
#include "tests/launcher/fake_mod_provider.h"
#include "tests/launcher/fake_netplay.h"
#include "tests/launcher/window_test_support.h"

namespace launcher_test {
namespace {

constexpr int kFooterY = 817;

class NetplayWindow : public WindowSandbox {
protected:
    void SetUp() override
    {
        WindowSandbox::SetUp();
        host_.setup_flow = 0;
        install_fake_netplay(&host_, &table_, &settings_);
    }
    void TearDown() override
    {
        reset_fake_netplay();
        WindowSandbox::TearDown();
    }

    // The footer's NETPLAY button at a window width.
    static std::string netplay_at(int window_width) { return click(window_width - 24 - 210 - 12 - 85, kFooterY); }

    OrbelLauncherCNetplayCallbacks table_{};
};

bool near(const Picture& p, int x, int y, const ImVec4& c, int tolerance = 24)
{
    return p.distance(x, y, static_cast<int>(c.x * 255.0f + 0.5f), static_cast<int>(c.y * 255.0f + 0.5f),
                      static_cast<int>(c.z * 255.0f + 0.5f)) <= tolerance;
}

// Some pixel of the rectangle shows the colour.
bool any_near(const Picture& p, int x0, int y0, int x1, int y1, const ImVec4& c, int tolerance = 24)
{
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (near(p, x, y, c, tolerance)) return true;
    return false;
}

int brightness(const Picture& p, int x, int y)
{
    const uint8_t* c = p.at(x, y);
    return c[0] + c[1] + c[2];
}

const LauncherTheme kTheme = launcher_theme(kThemePsx);

// A fresh fake in a room where Ada hosts and Bo is her guest; the local
// player is Ada when host is set, else Bo.
FakeNetplay& room_of_ada_and_bo(bool host)
{
    reset_fake_netplay();
    FakeNetplay& f = fake_netplay();
    f.in_lobby = 1;
    f.is_host = host ? 1 : 0;
    f.members = {fake_member(0, "Ada", 1, host ? 1 : 0, 50), fake_member(1, "Bo", 0, host ? 0 : 1, 20)};
    return f;
}

TEST_F(NetplayWindow, the_page_lists_the_lobbies_reports_an_unreachable_server_and_a_locked_row_asks_for_a_password)
{
    SKIP_WITHOUT_DISPLAY();
    FakeNetplay& f = fake_netplay();
    f.lobbies = {fake_lobby("abc", "Zero", 1, 2, 0, 0), fake_lobby("lnk", "Linked", 2, 4, 0, -1, 1),
                 fake_lobby("def", "Locked", 1, 2, 1, 35)};
    const std::string locked_row = click(200, 345);
    const std::string script = park_pointer() + "wait:2;" + netplay_at(1100) + ";wait:3;" + shot_arg("page.png") +
                               ";" + locked_row + ";wait:1;" + locked_row + ";wait:3;" + shot_arg("password.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    EXPECT_EQ(f.count("connect"), 1) << "once, on the first frame of the visit";
    EXPECT_EQ(f.count("request_list"), 1);
    EXPECT_EQ(f.player_name, "Ada");
    EXPECT_GT(f.count("list_get"), 3) << "the list is read every frame";
    EXPECT_EQ(f.count("join"), 0) << "a locked row is not joined without its password";

    const Picture page = read_png(shot("page.png"));
    const Picture password = read_png(shot("password.png"));
    ASSERT_EQ(page.width, 1100);
    ASSERT_EQ(password.width, 1100);
    EXPECT_EQ(title_top(page), -1);
    EXPECT_TRUE(any_near(page, 24, 150, 220, 166, kTheme.warn)) << "Could not reach lobby server.";
    // Latency 0 reads "0 ms" in the text colour; -1 reads a muted dash.
    EXPECT_TRUE(any_near(page, 888, 236, 920, 250, kTheme.text, 12));
    EXPECT_FALSE(any_near(page, 888, 296, 920, 310, kTheme.text, 12));
    EXPECT_TRUE(any_near(page, 888, 296, 920, 310, kTheme.text_muted, 12));
    EXPECT_GT(title_top(password), 0) << "\"Join Lobby\"";
}

TEST_F(NetplayWindow, a_player_without_a_name_is_asked_for_one_and_cancel_returns_to_the_dashboard)
{
    SKIP_WITHOUT_DISPLAY();
    settings_.player_name[0] = '\0';
    const std::string script = park_pointer() + "wait:2;" + netplay_at(1100) + ";wait:3;" + shot_arg("asked.png") +
                               ";" + click(400, 480) + ";wait:3;" + shot_arg("back.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    EXPECT_STREQ(settings_.player_name, "");
    const Picture asked = read_png(shot("asked.png"));
    const Picture back = read_png(shot("back.png"));
    ASSERT_EQ(back.width, 1100);
    EXPECT_GT(title_top(asked), 0) << "\"Player Name\"";
    EXPECT_EQ(title_top(back), -1);
    int border = 0;
    for (int y = 130; y <= 740; ++y) border += near(back, 24, y, kTheme.border, 4) ? 1 : 0;
    EXPECT_GT(border, 500) << "the dashboard's game panel";
}

TEST_F(NetplayWindow, the_player_name_window_moves_back_inside_a_narrowed_window)
{
    SKIP_WITHOUT_DISPLAY();
    settings_.player_name[0] = '\0';
    // Asked in the wide window, then the window narrows under it to the
    // narrowest it gets, which cuts through the window where it was.
    const std::string asked = park_pointer() + "wait:2;" + netplay_at(1100) + ";wait:3;size:704x880;wait:4;";
    EXPECT_EQ(run(asked + shot_arg("narrow.png") + ";quit", &settings_, make_disc("game.cue").c_str()),
              kLauncherClosed);
    const Picture narrow = read_png(shot("narrow.png"));
    ASSERT_EQ(narrow.width, 704);
    const int top = title_top(narrow);
    ASSERT_GT(top, 0) << "\"Player Name\"";
    // Its title bar, above the title's letters, about as wide as the text
    // field (320) and the padding (2 x 24) less the rounded corners: whole.
    int bar = 0;
    for (int x = 0; x < narrow.width; ++x) bar += narrow.distance(x, top + 2, 41, 74, 122) <= 6 ? 1 : 0;
    EXPECT_GE(bar, 340);
    const std::vector<PixelRect> buttons = find_buttons(narrow, 120);
    ASSERT_EQ(buttons.size(), 1u) << "Cancel, whole (Save is disabled without a name)";
    const PixelRect& cancel = buttons[0];

    // Cancel is where the picture shows it: the dashboard comes back.
    const std::string cancelled = asked + click((cancel.x0 + cancel.x1) / 2, (cancel.y0 + cancel.y1) / 2) +
                                  ";wait:3;" + shot_arg("back.png") + ";quit";
    EXPECT_EQ(run(cancelled, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    EXPECT_STREQ(settings_.player_name, "");
    EXPECT_EQ(title_top(read_png(shot("back.png"))), -1) << "the window closed";
}

TEST_F(NetplayWindow, the_footer_shows_four_buttons_from_708_pixels_and_one_menu_below)
{
    SKIP_WITHOUT_DISPLAY();
    const std::string script = park_pointer() + "size:756x880;wait:4;" + netplay_at(756) + ";wait:2;" + click(400, 600) + ";wait:3;" +
                               shot_arg("wide.png") + ";size:755x880;wait:4;" + shot_arg("narrow.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    const Picture wide = read_png(shot("wide.png"));
    const Picture narrow = read_png(shot("narrow.png"));
    ASSERT_EQ(wide.width, 756);
    ASSERT_EQ(narrow.width, 755);
    // "Join Direct" ends at the right edge of a 708-pixel footer; one pixel
    // less leaves only "Actions" at the left.
    EXPECT_GT(brightness(wide, 722, 800), brightness(wide, 722, 760) + 20);
    EXPECT_LT(std::abs(brightness(narrow, 721, 800) - brightness(narrow, 721, 760)), 10);
    EXPECT_GT(brightness(narrow, 30, 800), brightness(narrow, 30, 760) + 20);
    EXPECT_LT(std::abs(brightness(narrow, 200, 800) - brightness(narrow, 200, 760)), 10) << "no Host Lobby";
    EXPECT_GT(brightness(wide, 200, 800), brightness(wide, 200, 760) + 20);
}

TEST_F(NetplayWindow, a_host_creates_a_lobby_waits_alone_and_starts_the_match_once_a_guest_arrives)
{
    SKIP_WITHOUT_DISPLAY();
    FakeNetplay& f = fake_netplay();
    OrbelLauncherCNetplayLocalAddress address{};
    std::snprintf(address.address, sizeof address.address, "%s", "192.168.1.4");
    f.addresses = {address};
    f.arriving = {fake_member(1, "Bo", 0, 0, 40)};
    f.arrive_after_pumps = 30;
    f.launch.valid = 1;
    f.launch.session_id = 4242;
    f.launch.input_delay = 3;
    const std::string script = park_pointer() + "wait:2;" + netplay_at(1100) + ";wait:3;" + click(118, kFooterY) +
                               ";wait:3;" + shot_arg("host.png") + ";" + click(545, 622) + ";wait:3;" +
                               shot_arg("alone.png") + ";wait:40;" + shot_arg("two.png") + ";" + click(448, 647) +
                               ";wait:3;" + shot_arg("settings.png") + ";" + click(489, 558) + ";wait:3;" +
                               click(770, 647) + ";wait:5";
    // The host takes the first free port from 7777: another program on the
    // machine may hold 7777 itself.
    const int port = launcher_udp_find_free_port(7777, 32);
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherPlay);
    EXPECT_EQ(f.create_name, "Ada's Lobby");
    EXPECT_EQ(f.create_endpoint, "192.168.1.4:" + std::to_string(port));
    EXPECT_EQ(f.create_lan_only, 0);
    EXPECT_EQ(f.create_slots, 2);
    EXPECT_EQ(f.count("request_start"), 1);
    EXPECT_EQ(f.delays_sent.back(), 3) << "40 ms with rollback";
    EXPECT_EQ(f.predictions_sent.back(), 7);
    EXPECT_EQ(settings_.netplay_launch.valid, 1);
    EXPECT_EQ(settings_.netplay_launch.session_id, 4242u);
    EXPECT_EQ(f.launch_pending, 0) << "the hand-off cleared it";

    const Picture host = read_png(shot("host.png"));
    const Picture alone = read_png(shot("alone.png"));
    const Picture two = read_png(shot("two.png"));
    const Picture settings = read_png(shot("settings.png"));
    ASSERT_EQ(settings.width, 1100);
    EXPECT_GT(title_top(host), 0) << "\"Host Lobby\"";
    EXPECT_GT(title_top(alone), 0) << "\"LOBBY\"";
    // Play is drawn disabled while the host is alone.
    EXPECT_TRUE(near(two, 712, 640, kTheme.ok, 6));
    EXPECT_FALSE(near(alone, 712, 640, kTheme.ok, 20));
    EXPECT_GT(brightness(two, 712, 640), brightness(alone, 712, 640) + 30);
    EXPECT_GT(title_top(settings), title_top(two)) << "\"Lobby Settings\" over the room";
}

TEST_F(NetplayWindow, network_settings_and_join_direct_open_from_the_footer)
{
    SKIP_WITHOUT_DISPLAY();
    FakeNetplay& f = fake_netplay();
    const std::string script = park_pointer() + "wait:2;" + netplay_at(1100) + ";wait:3;" + click(308, kFooterY) +
                               ";wait:3;" + shot_arg("network.png") + ";" + click(525, 495) + ";wait:3;" +
                               click(980, kFooterY) + ";wait:3;" + shot_arg("direct.png") + ";" + click(530, 599) +
                               ";wait:3;" + shot_arg("joined.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    EXPECT_EQ(f.lobby_url, "ws://lobby.test:8765") << "Save hands the URL over";
    EXPECT_EQ(read_file(kNpNetworkSettingsPath).value_or("").rfind("lobby_url=ws://lobby.test:8765\n", 0), 0u);
    EXPECT_EQ(f.join_id, "lan:127.0.0.1:7777");
    const Picture network = read_png(shot("network.png"));
    const Picture direct = read_png(shot("direct.png"));
    const Picture joined = read_png(shot("joined.png"));
    ASSERT_EQ(joined.width, 1100);
    EXPECT_GT(title_top(network), 0);
    EXPECT_GT(title_top(direct), 0);
    EXPECT_GT(title_top(joined), 0) << "the room of the joined lobby";
}

// The leftmost and rightmost pixels of the title bar of the topmost window
// (its first row of the focused title bar colour), or {-1, -1}.
std::pair<int, int> title_bar_span(const Picture& p)
{
    const Rgb bar{41, 74, 122};
    for (int y = 0; y < p.height; ++y) {
        int left = -1, right = -1;
        for (int x = 0; x < p.width; ++x)
            if (p.distance(x, y, bar.r, bar.g, bar.b) <= 6) {
                if (left < 0) left = x;
                right = x;
            }
        if (right - left > 100) return {left, right};
    }
    return {-1, -1};
}

// A direct join that fails says why in its window and on the page, wrapped:
// the long reason neither widens the window past the launcher's edge nor
// runs off the page, at the window's own size and at the narrowest.
TEST_F(NetplayWindow, a_failed_direct_join_says_why_wrapped_in_its_window_and_on_the_page)
{
    SKIP_WITHOUT_DISPLAY();
    struct Case {
        const char* name;
        int width;
        std::string open; // from the dashboard to the Join Direct window
        int join_x, join_y, cancel_x; // the window's buttons before it says why
    };
    const Case cases[] = {
        {"wide", 1100, netplay_at(1100) + ";wait:3;" + click(980, kFooterY), 530, 599, 384},
        {"narrow", 704,
         "size:704x600;wait:3;" + click(373, 537) + ";wait:3;" + click(104, 537) + ";wait:3;" + click(164, 492), 333,
         459, 187},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_fake_netplay();
        fake_netplay().join_answer = -3;
        const std::string script = park_pointer() + "wait:2;" + c.open + ";wait:3;" + click(c.join_x, c.join_y) +
                                   ";wait:3;" + park_pointer() + "wait:2;" + shot_arg("refused.png") + ";" +
                                   click(c.cancel_x, c.join_y + 18) + ";wait:3;" + shot_arg("page.png") + ";quit";
        EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
        EXPECT_EQ(fake_netplay().count("join"), 1);
        const Picture refused = read_png(shot("refused.png"));
        const Picture page = read_png(shot("page.png"));
        ASSERT_EQ(page.width, c.width);
        // The window stays centred, well inside, with the reason in it.
        const auto [left, right] = title_bar_span(refused);
        ASSERT_GT(left, 0);
        EXPECT_LE(std::abs(left + right - c.width), 4) << left << ".." << right;
        EXPECT_GT(left, 60);
        // The reason, over two lines above the buttons, which moved down a line.
        EXPECT_TRUE(any_near(refused, left, c.join_y - 40, right, c.join_y - 24, kTheme.warn)) << "the reason";
        EXPECT_TRUE(any_near(refused, left, c.join_y - 22, right, c.join_y - 6, kTheme.warn)) << "its second line";
        // The page's status: the reason over two lines at the narrow window,
        // one at the wide one, and the lobby table below it.
        EXPECT_TRUE(any_near(page, 24, 150, 220, 166, kTheme.warn));
        EXPECT_EQ(any_near(page, 24, 172, 220, 188, kTheme.warn), c.width < 1000) << "its second line";
    }
}

// The lobby server's reason in the room is wrapped inside the room's width,
// whole, above the seats.
TEST_F(NetplayWindow, a_lobby_error_in_the_room_is_wrapped_inside_it)
{
    SKIP_WITHOUT_DISPLAY();
    FakeNetplay& f = room_of_ada_and_bo(true);
    f.last_error = "connect_timeout_lan";
    const std::string script = park_pointer() + "wait:4;" + shot_arg("room.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    const Picture room = read_png(shot("room.png"));
    ASSERT_EQ(room.width, 1100);
    const int top = title_top(room);
    ASSERT_GT(top, 0);
    // "LAN connection timed out. Check the address, ..." over two lines.
    EXPECT_TRUE(any_near(room, 254, top + 150, 850, top + 166, kTheme.warn));
    EXPECT_TRUE(any_near(room, 254, top + 168, 850, top + 184, kTheme.warn)) << "its second line";
}

TEST_F(NetplayWindow, a_guest_sees_neither_settings_nor_play_and_a_host_without_kick_sees_inert_squares)
{
    SKIP_WITHOUT_DISPLAY();
    struct Case {
        const char* shot;
        bool host;
        bool kick;
    };
    const Case cases[] = {{"guest.png", false, true}, {"host.png", true, true}, {"nokick.png", true, false}};
    for (const Case& c : cases) {
        room_of_ada_and_bo(c.host);
        table_ = fake_netplay_table();
        if (!c.kick) table_.kick_member = nullptr;
        const std::string script = park_pointer() + "wait:4;" + shot_arg(c.shot) + ";quit";
        EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed) << c.shot;
    }
    const Picture guest = read_png(shot("guest.png"));
    const Picture host = read_png(shot("host.png"));
    const Picture nokick = read_png(shot("nokick.png"));
    ASSERT_EQ(nokick.width, 1100);
    EXPECT_GT(title_top(guest), 0) << "the room on the dashboard";
    EXPECT_TRUE(any_near(host, 700, 575, 840, 605, kTheme.ok, 6)) << "the host's Play";
    EXPECT_FALSE(any_near(guest, 700, 575, 840, 605, kTheme.ok, 30));
    EXPECT_TRUE(any_near(host, 425, 583, 470, 597, kTheme.text, 12)) << "the host's Settings";
    EXPECT_FALSE(any_near(guest, 425, 583, 470, 597, kTheme.text, 12));
    // The guest sees the host's latency and a dash for itself.
    EXPECT_TRUE(any_near(guest, 708, 436, 760, 450, kTheme.text, 12));
    EXPECT_FALSE(any_near(guest, 708, 482, 760, 496, kTheme.text, 12));
    // The guest's kick glyph in the text colour on a button; without
    // kick_member, and for the guest, an inert square with a dim glyph.
    EXPECT_TRUE(any_near(host, 808, 480, 826, 498, kTheme.text, 12));
    EXPECT_FALSE(any_near(nokick, 808, 480, 826, 498, kTheme.text, 12));
    EXPECT_FALSE(any_near(guest, 808, 480, 826, 498, kTheme.text, 12));
}

TEST_F(NetplayWindow, lobby_settings_lock_the_prediction_while_rollback_is_off)
{
    SKIP_WITHOUT_DISPLAY();
    for (int rollback : {1, 0}) {
        reset_fake_netplay();
        FakeNetplay& f = fake_netplay();
        f.in_lobby = f.is_host = 1;
        f.rollback = rollback;
        f.input_delay = 1;
        f.members = {fake_member(0, "Ada", 1, 1), fake_member(1, "Bo", 0, 0)};
        const std::string name = rollback ? "on.png" : "off.png";
        const std::string script = park_pointer() + "wait:3;" + click(448, 590) + ";wait:3;" + click(1095, 870) +
                                   ";wait:2;" + shot_arg(name.c_str()) + ";quit";
        EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed) << name;
    }
    const Picture on = read_png(shot("on.png"));
    const Picture off = read_png(shot("off.png"));
    ASSERT_EQ(off.width, 1100);
    EXPECT_TRUE(any_near(off, 436, 345, 458, 367, kTheme.accent, 30)) << "Disable Rollback ticked";
    EXPECT_FALSE(any_near(on, 436, 345, 458, 367, kTheme.accent, 30));
    // The prediction's check box is drawn disabled (faded) only without rollback.
    const auto box = [](const Picture& p, int y) {
        int sum = 0;
        for (int dy = -10; dy <= 10; ++dy)
            for (int dx = -10; dx <= 10; ++dx) sum += brightness(p, 447 + dx, y + dy);
        return sum;
    };
    EXPECT_GT(box(on, 508) - box(off, 508), 441 * 4);
    EXPECT_EQ(box(on, 432), box(off, 432)) << "the delay's check box stays editable";
}

TEST_F(NetplayWindow, the_host_window_offers_a_choice_of_addresses_only_when_there_are_two)
{
    SKIP_WITHOUT_DISPLAY();
    for (int count : {1, 2}) {
        install_fake_netplay(&host_, &table_, &settings_);
        OrbelLauncherCNetplayLocalAddress a{}, b{};
        std::snprintf(a.address, sizeof a.address, "%s", "192.168.1.4");
        std::snprintf(b.address, sizeof b.address, "%s", "10.0.0.2");
        fake_netplay().addresses = count == 1 ? std::vector{a} : std::vector{a, b};
        const std::string name = count == 1 ? "one.png" : "two.png";
        const std::string script = park_pointer() + "wait:2;" + netplay_at(1100) + ";wait:3;" +
                                   click(118, kFooterY) + ";wait:3;" + click(1095, 870) + ";wait:2;" +
                                   shot_arg(name.c_str()) + ";quit";
        EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed) << name;
    }
    const Picture one = read_png(shot("one.png"));
    const Picture two = read_png(shot("two.png"));
    ASSERT_EQ(two.width, 1100);
    // The combo's arrow at the right end of the address field.
    EXPECT_TRUE(any_near(two, 600, 495, 630, 510, kTheme.text, 30));
    EXPECT_FALSE(any_near(one, 600, 495, 630, 510, kTheme.text, 30));
}

TEST_F(NetplayWindow, a_four_seat_lobby_of_linked_consoles_shows_a_table_per_console)
{
    SKIP_WITHOUT_DISPLAY();
    struct Case {
        const char* shot;
        int kind;
        int link_available;
        bool built;
    };
    // The kind getter may answer 0 while the host offers linked consoles; a
    // table without those slots (this build's) shows one table.
    const Case cases[] = {{"kind.png", 1, 0, true},
                          {"offered.png", 0, 1, true},
                          {"standard.png", 0, 0, true},
                          {"unbuilt.png", 1, 1, false}};
    for (const Case& c : cases) {
        FakeNetplay& f = room_of_ada_and_bo(false);
        f.max_slots = 4;
        f.lobby_kind = c.kind;
        f.link_available = c.link_available;
        table_ = fake_netplay_table();
        if (!c.built) null_unbuilt_slots(&table_);
        const std::string script = park_pointer() + "wait:4;" + shot_arg(c.shot) + ";quit";
        EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed) << c.shot;
    }
    const Picture kind = read_png(shot("kind.png"));
    const Picture offered = read_png(shot("offered.png"));
    const Picture standard = read_png(shot("standard.png"));
    ASSERT_EQ(standard.width, 1100);
    const Picture unbuilt = read_png(shot("unbuilt.png"));
    // The room's own pixels (the dashboard behind it may still be moving). Two
    // runs under load have differed in a few pixels of what the clock drives;
    // another layout differs in thousands.
    int differing = 0;
    for (int y = 132; y < 745; ++y)
        for (int x = 232; x < 868; ++x) {
            const uint8_t* c = offered.at(x, y);
            differing += kind.distance(x, y, c[0], c[1], c[2]) != 0;
        }
    EXPECT_LE(differing, 64);
    EXPECT_EQ(title_top(unbuilt), title_top(standard));
    EXPECT_FALSE(any_near(unbuilt, 254, 284, 354, 297, kTheme.accent, 30));
    // Two tables make the room taller than one table of the same four seats.
    EXPECT_GT(title_top(kind), 0);
    EXPECT_LT(title_top(kind) + 40, title_top(standard));
    EXPECT_TRUE(any_near(kind, 254, 284, 354, 297, kTheme.accent, 12)) << "PSX-Link lobby";
    EXPECT_FALSE(any_near(standard, 254, 284, 354, 297, kTheme.accent, 30));
    // Console B's header row, and the note that it is empty.
    EXPECT_TRUE(any_near(kind, 290, 494, 330, 506, kTheme.text, 12)) << "Slot";
    EXPECT_TRUE(any_near(kind, 254, 614, 700, 627, kTheme.text_muted, 12)) << "Console B is empty";
}

TEST_F(NetplayWindow, seats_move_by_dragging_a_row_onto_another)
{
    SKIP_WITHOUT_DISPLAY();
    // Rows of the four-seat room: P1 to P4, the drag handle at the left.
    const int kRowY[4] = {397, 443, 489, 535};
    const auto drag = [&kRowY](int from, int to) {
        return "drag:268," + std::to_string(kRowY[from]) + ",268," + std::to_string(kRowY[to]);
    };
    struct Case {
        const char* shot;
        bool host;
        int from, to;
        std::vector<std::pair<int, int>> moves;
        std::vector<int> seat_requests, swap_requests;
    };
    const Case cases[] = {
        {"host_moves.png", true, 1, 3, {{1, 3}}, {}, {}},
        {"host_own_empty.png", true, 0, 2, {}, {2}, {}},
        {"host_own_taken.png", true, 0, 1, {}, {}, {1}},
        {"guest_other.png", false, 0, 2, {}, {}, {}},
        {"guest_own.png", false, 1, 3, {}, {3}, {}},
    };
    for (const Case& c : cases) {
        FakeNetplay& f = room_of_ada_and_bo(c.host);
        f.max_slots = 4;
        f.request_seat_answer = 1; // the host refuses
        const std::string script =
            park_pointer() + "wait:3;" + drag(c.from, c.to) + ";wait:2;" + shot_arg(c.shot) + ";quit";
        EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed) << c.shot;
        EXPECT_EQ(f.moves, c.moves) << c.shot;
        EXPECT_EQ(f.seat_requests, c.seat_requests) << c.shot;
        EXPECT_EQ(f.swap_requests, c.swap_requests) << c.shot;
    }
    const Picture other = read_png(shot("guest_other.png"));
    const Picture own = read_png(shot("guest_own.png"));
    ASSERT_EQ(own.width, 1100);
    // Only the guest's own row has a live handle.
    EXPECT_FALSE(any_near(other, 260, 393, 276, 401, kTheme.text_muted, 12)) << "P1";
    EXPECT_TRUE(any_near(other, 260, 439, 276, 447, kTheme.text_muted, 12)) << "P2";
    EXPECT_FALSE(any_near(other, 254, 320, 840, 360, kTheme.warn, 12)) << "nothing was asked";
    EXPECT_TRUE(any_near(own, 254, 337, 570, 351, kTheme.warn, 12)) << "Could not move to P4";
}

TEST_F(NetplayWindow, tooltips_say_why_a_control_waits_and_explain_the_match_settings)
{
    SKIP_WITHOUT_DISPLAY();
    struct Case {
        const char* shot;
        bool in_room, host, alone;
        const char* steps; // after the first frames
        int x0, y0, x1, y1; // where the tooltip's first line shows
    };
    const Case cases[] = {
        {"refresh.png", false, false, false, "click:463,817;wait:3", 540, 838, 820, 852},
        {"play.png", true, true, true, "click:770,590;wait:3", 820, 616, 1030, 630},
        {"kick.png", true, false, false, "click:817,443;wait:3", 866, 470, 1010, 484},
        {"bios.png", true, false, false, "click:620,489;wait:3", 668, 516, 900, 528},
        // Long explanations wait for the pointer to rest and wrap at 360 pixels.
        {"rollback.png", true, true, false, "click:448,590;wait:3;click:447,356;wait:40", 495, 383, 800, 395},
        // Create Lobby, disabled without an address of this machine to advertise.
        {"create.png", false, false, false, "click:118,817;wait:3;click:545,622;wait:3", 568, 640, 800, 660},
        // The public address of a LAN room.
        {"public.png", false, false, false, "click:980,817;wait:3;click:530,599;wait:3;click:719,387;wait:40", 743, 438,
         1020, 452},
    };
    for (const Case& c : cases) {
        FakeNetplay& f = room_of_ada_and_bo(c.host);
        f.in_lobby = c.in_room ? 1 : 0;
        if (c.alone) f.members.pop_back();
        f.members[0].bios_known = f.members[0].has_scph1001 = 1;
        if (!c.alone) f.members[1].bios_known = 1;
        const std::string start = c.in_room ? "wait:3;" : "wait:2;" + netplay_at(1100) + ";wait:3;";
        const std::string script = park_pointer() + start + c.steps + ";" + shot_arg(c.shot) + ";quit";
        EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed) << c.shot;
        const Picture p = read_png(shot(c.shot));
        ASSERT_EQ(p.width, 1100) << c.shot;
        EXPECT_TRUE(any_near(p, c.x0, c.y0, c.x1, c.y1, kTheme.text, 12)) << c.shot;
    }
    const Picture rollback = read_png(shot("rollback.png"));
    EXPECT_FALSE(any_near(rollback, 850, 380, 1090, 500, kTheme.text, 12)) << "wrapped";
}

TEST_F(NetplayWindow, a_host_offered_linked_consoles_picks_the_lobby_kind_and_its_seats_follow)
{
    SKIP_WITHOUT_DISPLAY();
    // Four seats for linked consoles, capped by the game's player count.
    for (int players : {4, 2}) {
        install_fake_netplay(&host_, &table_, &settings_);
        host_.player_count = players;
        FakeNetplay& f = fake_netplay();
        OrbelLauncherCNetplayLocalAddress address{};
        std::snprintf(address.address, sizeof address.address, "%s", "192.168.1.4");
        f.addresses = {address};
        f.link_available = 1;
        const std::string linked = "linked" + std::to_string(players) + ".png";
        const std::string script = park_pointer() + "wait:2;" + netplay_at(1100) + ";wait:3;" +
                                   click(118, kFooterY) + ";wait:3;" + shot_arg("standard.png") + ";" +
                                   click(445, 348) + ";wait:3;" + click(455, 424) + ";wait:3;" +
                                   shot_arg(linked.c_str()) + ";" + click(545, 660) + ";wait:3;quit";
        EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed) << players;
        EXPECT_EQ(f.kinds_set, std::vector<int>{1}) << players;
        EXPECT_EQ(f.create_slots, players) << players;
    }
    const Picture standard = read_png(shot("standard.png"));
    const Picture linked = read_png(shot("linked4.png"));
    ASSERT_EQ(linked.width, 1100);
    // "(one console seats 2)" beside the seats, "P1/P2 on console A, ..."
    // beside the kind once linked consoles are chosen.
    EXPECT_TRUE(any_near(standard, 490, 417, 620, 431, kTheme.text_muted, 12));
    EXPECT_FALSE(any_near(standard, 565, 341, 760, 355, kTheme.text_muted, 12));
    EXPECT_TRUE(any_near(linked, 565, 341, 760, 355, kTheme.text_muted, 12));
}

TEST_F(NetplayWindow, a_swap_request_from_another_player_is_answered_in_its_own_window)
{
    SKIP_WITHOUT_DISPLAY();
    struct Case {
        const char* shot;
        int x;
        int answer;
    };
    const Case cases[] = {{"swap.png", 471, 1}, {"keep.png", 617, 0}};
    for (const Case& c : cases) {
        FakeNetplay& f = room_of_ada_and_bo(false);
        f.swap_asker = "Ada";
        f.swap_asker_seat = 0;
        const std::string script = park_pointer() + "wait:4;" + shot_arg("asked.png") + ";" + click(c.x, 487) +
                                   ";wait:3;" + shot_arg(c.shot) + ";quit";
        EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed) << c.shot;
        EXPECT_EQ(f.swap_answers, std::vector<int>{c.answer}) << c.shot;
        const Picture asked = read_png(shot("asked.png"));
        const Picture answered = read_png(shot(c.shot));
        ASSERT_EQ(answered.width, 1100);
        EXPECT_GT(title_top(asked), 300) << "\"Swap seats?\" over the room";
        EXPECT_TRUE(any_near(asked, 412, 434, 660, 452, kTheme.text_muted, 12)) << "They are in P1";
        EXPECT_GT(title_top(answered), 0) << "the room alone, its title bar focused again";
        EXPECT_LT(title_top(answered), title_top(asked) - 50);
    }
}

TEST_F(NetplayWindow, a_withdrawn_swap_request_takes_its_window_along_and_leaves_the_settings_reachable)
{
    SKIP_WITHOUT_DISPLAY();
    FakeNetplay& f = room_of_ada_and_bo(true);
    f.swap_asker = "Bo";
    f.swap_asker_seat = 1;
    f.swap_withdrawn_after_pumps = 6;
    const std::string script = park_pointer() + "wait:2;" + shot_arg("asked.png") + ";wait:6;" +
                               shot_arg("withdrawn.png") + ";" + click(448, 590) + ";wait:3;" +
                               shot_arg("settings.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    EXPECT_TRUE(f.swap_answers.empty());
    const Picture asked = read_png(shot("asked.png"));
    const Picture withdrawn = read_png(shot("withdrawn.png"));
    const Picture settings = read_png(shot("settings.png"));
    ASSERT_EQ(settings.width, 1100);
    EXPECT_GT(title_top(asked), 300) << "\"Swap seats?\"";
    EXPECT_LT(title_top(withdrawn), 300) << "the room alone";
    EXPECT_GT(title_top(settings), title_top(withdrawn)) << "\"Lobby Settings\" over the room";
}

TEST_F(NetplayWindow, a_refused_swap_is_reported_until_acknowledged)
{
    SKIP_WITHOUT_DISPLAY();
    FakeNetplay& f = room_of_ada_and_bo(false);
    f.swap_result = -1;
    const std::string script = park_pointer() + "wait:4;" + shot_arg("kept.png") + ";" + click(473, 612) +
                               ";wait:3;" + shot_arg("cleared.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    EXPECT_EQ(f.count("seat_swap_clear"), 1);
    const Picture kept = read_png(shot("kept.png"));
    const Picture cleared = read_png(shot("cleared.png"));
    ASSERT_EQ(cleared.width, 1100);
    EXPECT_TRUE(any_near(kept, 254, 605, 430, 619, kTheme.warn, 12)) << "That player kept their seat.";
    EXPECT_GT(title_top(cleared), title_top(kept)) << "the line is gone and the room shorter";
}

// A mod provider with one feature, switched on.
int one_feature(void*) { return 1; }
int widescreen_feature(void*, int index, OrbelLauncherCModFeature* out)
{
    if (index != 0) return 0;
    std::snprintf(out->id, sizeof out->id, "%s", "wide");
    std::snprintf(out->package_id, sizeof out->package_id, "%s", "display");
    std::snprintf(out->name, sizeof out->name, "%s", "Widescreen");
    out->enabled = 1;
    return 1;
}

OrbelLauncherCNetplayLobbyMod plan_row(const char* name, int installed, const char* status)
{
    OrbelLauncherCNetplayLobbyMod row{};
    std::snprintf(row.name, sizeof row.name, "%s", name);
    std::snprintf(row.detail, sizeof row.detail, "%s", "1.0");
    std::snprintf(row.status, sizeof row.status, "%s", status);
    row.installed = installed;
    return row;
}

TEST_F(NetplayWindow, a_guest_missing_a_lobby_mod_sees_the_plan_and_starts_the_download)
{
    SKIP_WITHOUT_DISPLAY();
    OrbelLauncherCModProvider provider{};
    provider.feature_count = one_feature;
    provider.feature_get = widescreen_feature;
    host_.mod_provider = &provider;
    FakeNetplay& f = fake_netplay();
    f.in_lobby = 1;
    f.members = {fake_member(0, "Ada", 1, 0), fake_member(1, "Bo", 0, 1)};
    f.plan = {plan_row("Widescreen", 1, ""), plan_row("Faster loads", 0, "")};
    f.missing = 1;
    const std::string script = park_pointer() + "wait:3;" + shot_arg("room.png") + ";" + click(449, 590) +
                               ";wait:3;" + shot_arg("mods.png") + ";" + click(383, 458) + ";wait:2;quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    EXPECT_EQ(f.count("mod_download_start"), 1);
    const Picture room = read_png(shot("room.png"));
    const Picture mods = read_png(shot("mods.png"));
    ASSERT_EQ(mods.width, 1100);
    EXPECT_GT(title_top(room), 0);
    EXPECT_TRUE(any_near(room, 254, 353, 380, 367, kTheme.heading, 12)) << "Mods: Widescreen";
    EXPECT_TRUE(any_near(mods, 305, 121, 330, 135, kTheme.ok, 12)) << "OK before the installed mod";
    EXPECT_TRUE(any_near(mods, 305, 155, 320, 169, kTheme.warn, 12)) << "-- before the missing one";
    EXPECT_TRUE(any_near(mods, 283, 373, 670, 387, kTheme.warn, 12)) << "1 mod(s) unavailable.";
}

TEST_F(NetplayWindow, the_host_switches_the_lobbys_mod_features_and_edits_the_options_of_enabled_ones)
{
    SKIP_WITHOUT_DISPLAY();
    FakeModProvider mods;
    FakeModFeature wide = fake_feature("display", "wide", "Widescreen", "Video");
    wide.record.enabled = 1;
    wide.options = {fake_option("hud", "Stretch HUD", 0, "false"), fake_option("ratio", "Ratio", 2, "16")};
    wide.options[1].min = 10;
    wide.options[1].max = 21;
    wide.record.option_count = 2;
    FakeModFeature loads = fake_feature("speed", "loads", "Faster loads", "System");
    loads.options = {fake_option("skip", "Skip logos", 0, "true")};
    loads.record.option_count = 1;
    FakeModFeature secret = fake_feature("speed", "secret", "Secret mode", "System");
    secret.record.hidden_unless_enabled = 1;
    mods.features = {wide, loads, secret};
    OrbelLauncherCModProvider provider = mods.table();
    host_.mod_provider = &provider;
    FakeNetplay& f = fake_netplay();
    f.in_lobby = f.is_host = 1;
    f.members = {fake_member(0, "Ada", 1, 1), fake_member(1, "Bo", 0, 0)};
    // The second switch of a feature fails.
    mods.failures["feature_enable"] = FakeModFailure{"Package is locked", 2};
    const std::string script = park_pointer() + "wait:3;" + click(568, 590) + ";wait:3;" + shot_arg("mods.png") +
                               ";" + click(355, 382) + ";wait:2;" + click(762, 424) + ";wait:2;" + click(331, 474) +
                               ";wait:3;" + shot_arg("loads.png") + ";" + click(331, 340) + ";wait:3;" +
                               shot_arg("refused.png") + ";quit";
    EXPECT_EQ(run(script, &settings_, make_disc("game.cue").c_str()), kLauncherClosed);
    const std::vector<std::string> expected = {
        "feature_set_option display wide hud true", "feature_set_option display wide ratio 17",
        "feature_enable speed loads 1", "feature_enable display wide 0"};
    EXPECT_EQ(mods.calls, expected);
    EXPECT_EQ(f.count("lobby_mods_changed"), 1) << "only the switch that succeeded";

    const Picture listed = read_png(shot("mods.png"));
    const Picture switched = read_png(shot("loads.png"));
    const Picture refused = read_png(shot("refused.png"));
    ASSERT_EQ(refused.width, 1100);
    EXPECT_GT(title_top(listed), 0) << "\"Lobby Mods\"";
    // The enabled feature's options sit 24 pixels in; the disabled one shows
    // none until it is switched on; the hidden one is not listed.
    EXPECT_TRUE(any_near(listed, 376, 376, 460, 390, kTheme.text, 12)) << "Stretch HUD";
    EXPECT_FALSE(any_near(listed, 376, 510, 460, 524, kTheme.text, 12)) << "no Skip logos, no Secret mode";
    EXPECT_TRUE(any_near(switched, 300, 500, 460, 560, kTheme.text, 12)) << "Skip logos";
    EXPECT_FALSE(any_near(switched, 290, 600, 700, 620, kTheme.warn, 12));
    EXPECT_TRUE(any_near(refused, 290, 600, 700, 640, kTheme.warn, 12)) << "Package is locked";
}

} // namespace
} // namespace launcher_test
