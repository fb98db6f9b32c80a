// The netplay screens' actions without a window, against the scripted fake
// table: lobby error texts and the launch hand-off, the automatic input delay
// and prediction and the host's Play, the network settings file, the local
// address list, hosting with its port checks, the three ways of joining,
// the seat table's drag rules and the player name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "launcher/model/launcher_texts.h"
#include "launcher/model/launcher_tools.h"
#include "launcher/pages/netplay/netplay_ui.h"
#include "tests/launcher/fake_netplay.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

// Calls the netplay actions straight on a launcher model and compares three things with expected
// values: the model's np_ fields, the status text, and the calls and arguments the fake table
// recorded. The fixture puts the fake into the host record before the model exists, start() then
// builds the model, and a test steers the answers by setting fields of fake_netplay(). That fake
// state lives outside the fixture and is shared by the tests, so it is reset after each of them.
// The plain TEST cases at the top need no model and check pure text and number functions. A few
// tests also use real UDP ports and real files in the working folder.
class NetplayRules : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        install_fake_netplay(&host_, &table_, &settings_);
    }
    // Runs in the reverse order of SetUp: the fake is reset while the sandbox it was installed in
    // still exists, and the base fixture goes last.
    void TearDown() override
    {
        reset_fake_netplay();
        LauncherSandbox::TearDown();
    }
    // A model with a disc that passes the netplay check; the calls made
    // while it was built are forgotten.
    void start()
    {
        init(make_disc("game.cue").c_str());
        // An ASSERT in a helper returns from the helper only, so a disc that fails the check marks
        // the test as failed while the calling test still runs its body. It also obliges start()
        // to return void.
        ASSERT_TRUE(launcher_model_netplay_disc_ok(&m()));
        fake_netplay().calls.clear();
    }

    // Tests hand this table directly to the functions that take a table instead of the model, and
    // copy it when they need one with some callbacks missing.
    OrbelLauncherCNetplayCallbacks table_{};
};

// A socket bound to a UDP port of the wildcard address, held until destroyed.
struct HeldPort {
    // Stays -1 unless the bind succeeded, so fd >= 0 means that this object holds the port.
    int fd = -1;
    explicit HeldPort(int port)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            // Failure is reported through fd rather than thrown; callers have to look at it. It
            // also keeps the destructor from closing the same descriptor a second time.
            fd = -1;
        }
    }
    ~HeldPort()
    {
        if (fd >= 0) close(fd);
    }
    // A copy would own the same descriptor, and the second destructor would close a number that
    // may by then belong to another file. Deleting the copies leaves no move either, which is why
    // the port list further down stores pointers.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
};

TEST(NetplayTexts, lobby_error_codes_read_as_sentences_and_unknown_codes_carry_the_code)
{
    struct Case {
        const char* code;
        const char* text;
    };
    // The last three rows pin the match as exact: a capital letter or a trailing space already
    // makes a code unknown, and an unknown code is shown unchanged after "Lobby error: ".
    const Case cases[] = {
        {"need_players", "Need two players before starting."},
        {"not_host", "Only the host can start the match."},
        {"game_mismatch", "This lobby is for a different game."},
        {"disc_mismatch", "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
        {"connection_lost", "The connection to the lobby server was lost."},
        {"bad_url", "The lobby server address is not usable: it takes a host name or IPv4 address, no user name, and a port "
                    "(if any) from 1 to 65535."},
        {"Need_Players", "Lobby error: Need_Players"},
        {"need_players ", "Lobby error: need_players "},
        {"room_full", "Lobby error: room_full"},
    };
    for (const Case& c : cases) {
        // Has to hold the longest sentence, the one for bad_url at roughly 130 characters, because
        // a cut text would fail the comparison.
        char text[160];
        np_lobby_error_text(c.code, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.code;
    }
}

TEST(NetplayAutoSync, the_delay_follows_the_highest_latency_and_the_prediction_follows_the_delay)
{
    struct Case {
        int latency;
        bool rollback, turn;
        int delay;
    };
    // Neighbouring latencies sit on both sides of a step: 49 and 50 ms give 3 and 4, 79 and 80
    // give 4 and 6, and without rollback 33 and 34 give 4 and 5. With rollback, TURN raises the
    // result, 7 already at 0 ms. The ends are covered too: 600 ms gives 20, and a negative latency
    // gives the same 4 as zero.
    const Case cases[] = {
        {49, true, false, 3},  {50, true, false, 4},  {79, true, false, 4},  {80, true, false, 6},
        {159, true, false, 7}, {260, true, false, 10}, {0, true, true, 7},   {200, true, true, 9},
        {0, false, false, 4},  {1, false, false, 4},  {33, false, false, 4}, {34, false, false, 5},
        {600, false, false, 20}, {-5, false, false, 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(np_auto_input_delay(c.latency, c.rollback, c.turn), c.delay)
            << c.latency << " ms, rollback " << c.rollback << ", TURN " << c.turn;
    // The four pairs fit delay plus 4 with a ceiling of 16: 2 gives 6, 3 gives 7, 12 just reaches
    // 16, and 20 would be 24 but is held at 16.
    EXPECT_EQ(np_auto_input_prediction(2), 6);
    EXPECT_EQ(np_auto_input_prediction(3), 7);
    EXPECT_EQ(np_auto_input_prediction(12), 16);
    EXPECT_EQ(np_auto_input_prediction(20), 16);
}

TEST_F(NetplayRules, an_all_null_table_shows_an_empty_list_and_its_actions_call_nothing)
{
    // Value-initialised, so each callback is null and an action that calls a slot without testing
    // it first crashes here. It replaces the fake before start(), so the model is already built
    // with the empty table.
    OrbelLauncherCNetplayCallbacks empty{};
    host_.netplay = &empty;
    start();
    np_refresh_action(&m());
    np_host_action(&m());
    np_join_selected(&m());
    np_try_launch(&m());
    np_ingest_last_error(&m(), &empty);
    np_refresh_host_ip(&m());
    EXPECT_TRUE(m().np_open_host) << "the modal still opens";
    // This placeholder is stored in the address field itself, and Create Lobby has to treat it as
    // no address; that is why the button is off in the next check.
    EXPECT_STREQ(m().np_host_ip, "Unavailable");
    EXPECT_FALSE(np_host_create_enabled(&m()));
    EXPECT_TRUE(fake_netplay().calls.empty());
}

TEST_F(NetplayRules, an_error_code_is_shown_once_and_an_empty_one_is_not_cleared)
{
    start();
    fake_netplay().last_error = "";
    // A marker text: if an empty code were written out as a message, "kept" would be gone.
    safe_copy(m().np_status, sizeof m().np_status, "kept");
    np_ingest_last_error(&m(), &table_);
    EXPECT_STREQ(m().np_status, "kept");
    EXPECT_EQ(fake_netplay().count("clear_last_error"), 0);

    fake_netplay().last_error = "need_players";
    np_ingest_last_error(&m(), &table_);
    EXPECT_STREQ(m().np_status, "Need two players before starting.");
    // Clearing the code at its source is what makes it a one-time message; otherwise the next
    // ingest would write the same sentence over whatever status came later.
    EXPECT_EQ(fake_netplay().count("clear_last_error"), 1);
    EXPECT_TRUE(fake_netplay().last_error.empty());
}

// The provider's callbacks are plain function pointers that cannot capture a test's locals, so
// their answers and counter live at file level. They outlast a test, so whoever uses them sets
// them first.
int s_commit_answer = 1;
int s_commit_calls = 0;
// Empty means the provider gives no reason, and the status then falls back to a general sentence.
const char* s_mod_error = "";
// Counts each attempt, refused ones included. Zero refuses the commit and non-zero accepts it, the
// opposite of the lobby callbacks, where 0 is success.
int fake_commit_netplay(void*, const char*)
{
    ++s_commit_calls;
    return s_commit_answer;
}
const char* fake_mod_error(void*) { return s_mod_error; }

// np_try_launch goes through pending, valid and mod commit in turn; only after all three is the
// record copied into the settings, the pending flag taken down and the run result set to play.
// Stopping at an earlier stage must leave the launch pending, so that a later call can still take
// it.
TEST_F(NetplayRules, a_launch_is_handed_over_only_when_valid_and_the_mods_commit)
{
    OrbelLauncherCModProvider provider{};
    provider.error = fake_mod_error;
    host_.mod_provider = &provider;
    s_commit_calls = 0;
    start();
    FakeNetplay& f = fake_netplay();
    f.launch_pending = 1;
    f.launch.valid = 0;
    f.launch.session_id = 77;
    np_try_launch(&m());
    EXPECT_EQ(m().run_result, kRunResultRunning) << "a record that is not valid changes nothing";
    EXPECT_EQ(f.launch_pending, 1);
    EXPECT_EQ(m().settings.netplay_launch.session_id, 0u);

    // Without commit_netplay the provider never blocks.
    f.launch.valid = 1;
    np_try_launch(&m());
    EXPECT_EQ(m().run_result, kRunResultPlay);
    EXPECT_EQ(m().settings.netplay_launch.session_id, 77u);
    EXPECT_EQ(f.launch_pending, 0);

    // A refused commit keeps the launch pending and is tried again.
    m().run_result = kRunResultRunning;
    // Wipes the copy left by the first launch, so that finding session 77 again at the end proves
    // a second hand-over.
    std::memset(&m().settings.netplay_launch, 0, sizeof m().settings.netplay_launch);
    f.launch_pending = 1;
    // The provider is changed after the model was built, so the callback takes effect only because
    // the model reaches the provider through its pointer.
    provider.commit_netplay = fake_commit_netplay;
    s_commit_answer = 0;
    s_mod_error = "";
    np_try_launch(&m());
    EXPECT_STREQ(m().np_status, "Cannot start: The mod operation failed.");
    s_mod_error = "pack.zip is missing";
    np_try_launch(&m());
    EXPECT_STREQ(m().np_status, "Cannot start: pack.zip is missing");
    EXPECT_EQ(m().run_result, kRunResultRunning);
    EXPECT_EQ(f.launch_pending, 1);
    s_commit_answer = 1;
    np_try_launch(&m());
    // Three attempts: refused without a reason, refused with one, accepted. The launch before them
    // ran while commit_netplay was still null and is not counted.
    EXPECT_EQ(s_commit_calls, 3);
    EXPECT_EQ(m().run_result, kRunResultPlay);
    EXPECT_EQ(m().settings.netplay_launch.session_id, 77u);
    s_mod_error = "";
}

TEST_F(NetplayRules, play_sends_the_automatic_delay_and_prediction_unless_they_are_manual)
{
    start();
    FakeNetplay& f = fake_netplay();
    f.in_lobby = f.is_host = 1;
    // The host's own row carries 500 ms and the guest's 90 ms. Only the guest's may count: 90 ms
    // with rollback gives a delay of 6, and 6 + 4 a prediction of 10, whereas 500 would give a
    // much larger delay.
    f.members = {fake_member(0, "Ada", 1, 1, 500), fake_member(1, "Bo", 0, 0, 90)};
    // The start is accepted but no launch becomes ready, so the "Starting match" status can be
    // seen before the launcher ends.
    f.start_launches = false;
    np_play(&m());
    EXPECT_EQ(m().np_input_delay, 6) << "90 ms with rollback; the local latency does not count";
    EXPECT_EQ(m().np_input_prediction, 10);
    EXPECT_STREQ(m().np_status, "Starting match…");

    // A manual delay still moves the prediction along.
    m().np_manual_input_delay = 1;
    m().np_input_delay = 12;
    np_play(&m());
    EXPECT_EQ(f.delays_sent.back(), 6) << "no delay sent this time";
    EXPECT_EQ(f.delays_sent.size(), 1u);
    // The prediction is worked out from the manual delay: 12 + 4 = 16.
    EXPECT_EQ(m().np_input_prediction, 16);
    m().np_manual_input_prediction = 1;
    m().np_input_prediction = 9;
    np_play(&m());
    EXPECT_EQ(m().np_input_prediction, 9);
    // The first two presses sent a prediction, and the third, with the prediction manual, sent
    // none.
    EXPECT_EQ(f.predictions_sent.size(), 2u);

    // A non-zero answer from the lobby's start is a refusal.
    f.start_answer = 1;
    np_play(&m());
    EXPECT_STREQ(m().np_status, "Could not start lobby (need at least two players, or server rejected start).");

    // A start the lobby accepts with the launch ready ends the launcher at once.
    f.start_answer = 0;
    f.start_launches = true;
    f.launch.valid = 1;
    np_play(&m());
    EXPECT_EQ(m().run_result, kRunResultPlay);
}

TEST_F(NetplayRules, lobby_settings_keep_the_delay_and_prediction_in_range_and_send_them)
{
    start();
    const std::pair<int, int> delays[] = {{1, 2}, {25, 20}, {7, 7}};
    // The delay is held to 2..20: 1 becomes 2, 25 becomes 20 and 7 stays. The value sent to the
    // lobby must be the corrected one, not the typed one, or the players would run with a
    // different delay from the one shown.
    for (auto [typed, kept] : delays) {
        np_set_input_delay(&m(), typed);
        EXPECT_EQ(m().np_input_delay, kept);
        EXPECT_EQ(fake_netplay().delays_sent.back(), kept);
    }
    // The prediction has its own range, 2..16, with the same upper end as the automatic value.
    np_set_input_prediction(&m(), 1);
    EXPECT_EQ(m().np_input_prediction, 2);
    np_set_input_prediction(&m(), 40);
    EXPECT_EQ(m().np_input_prediction, 16);
}

TEST_F(NetplayRules, the_network_settings_file_takes_the_last_value_and_keeps_the_seed_for_empty_ones)
{
    start();
    fs::create_directories("saves/netplay");
    write_file(kNpNetworkSettingsPath, "lobby_url=ws://first\r\nlobby_url=\npreferred_ip=10.0.0.5\r\n"
                                       "preferred_port =9000\nno equals sign\npreferred_port=7790\r\n"
                                       "preferred_ip=10.0.0.9\n");
    np_read_network_settings(&m());
    EXPECT_STREQ(m().np_lobby_url, "ws://first") << "an empty value keeps the one before";
    EXPECT_STREQ(m().np_host_ip, "10.0.0.9");
    EXPECT_STREQ(m().np_preferred_ip, "10.0.0.9");
    EXPECT_STREQ(m().np_host_port, "7790") << "\"preferred_port \" is another key";
    EXPECT_EQ(fake_netplay().lobby_url, "ws://first");

    // Only an empty URL line: the URL seeded at start-up goes to the host.
    write_file(kNpNetworkSettingsPath, "lobby_url=\n");
    safe_copy(m().np_lobby_url, sizeof m().np_lobby_url, "ws://lobby.test:8765");
    np_read_network_settings(&m());
    EXPECT_EQ(fake_netplay().lobby_url, "ws://lobby.test:8765");

    // With no preferred address remembered, the save takes the one being advertised, 192.168.1.4.
    // The port 7790 is still the one from the first read.
    m().np_preferred_ip[0] = '\0';
    safe_copy(m().np_host_ip, sizeof m().np_host_ip, "192.168.1.4");
    np_save_network_settings(&m());
    EXPECT_EQ(read_file(kNpNetworkSettingsPath),
              "lobby_url=ws://lobby.test:8765\npreferred_ip=192.168.1.4\npreferred_port=7790\n");
}

// Saved values that did not reach the disk are back to their old ones at the
// next start: the lobby page says so until a later save succeeds.
TEST_F(NetplayRules, network_settings_that_cannot_be_saved_are_said_on_the_lobby_page)
{
    start();
    // A plain file named "saves" makes creating the folder of that name impossible whatever rights
    // the user has, so the save fails the same way on each machine.
    write_file(fs::current_path() / "saves", "a file where the folder belongs");
    safe_copy(m().np_lobby_url, sizeof m().np_lobby_url, "ws://mine.test:9000");
    np_save_network_settings(&m());
    EXPECT_STREQ(m().np_settings_message, kNetworkSettingsNotSavedText);
    EXPECT_EQ(read_file("saves"), "a file where the folder belongs");
    EXPECT_STREQ(m().np_lobby_url, "ws://mine.test:9000") << "the value stays for this run";

    fs::remove("saves");
    // Nothing in this test creates the folder, so the save has to make it. Success also has to
    // empty the message left by the failed attempt.
    np_save_network_settings(&m());
    EXPECT_STREQ(m().np_settings_message, "");
    EXPECT_EQ(read_file(kNpNetworkSettingsPath).value_or("").rfind("lobby_url=ws://mine.test:9000\n", 0), 0u);
}

TEST_F(NetplayRules, local_addresses_are_listed_once_and_the_preferred_one_is_advertised)
{
    start();
    FakeNetplay& f = fake_netplay();
    OrbelLauncherCNetplayLocalAddress a{}, b{}, none{};
    safe_copy(a.address, sizeof a.address, "192.168.1.4");
    safe_copy(a.label, sizeof a.label, "eth0");
    safe_copy(b.address, sizeof b.address, "10.0.0.2");
    f.addresses = {a, none, a, b};
    safe_copy(m().np_preferred_ip, sizeof m().np_preferred_ip, "10.0.0.2");
    np_refresh_host_ip(&m());
    ASSERT_EQ(m().np_local_address_count, 2);
    EXPECT_STREQ(m().np_host_ip, "10.0.0.2");

    // np_host_ip is what is advertised now and np_preferred_ip is what is remembered. When the
    // remembered one is not in the list, both move to the first entry.
    safe_copy(m().np_preferred_ip, sizeof m().np_preferred_ip, "172.16.0.1");
    np_refresh_host_ip(&m());
    EXPECT_STREQ(m().np_host_ip, "192.168.1.4") << "an address no longer present gives way to the first";
    EXPECT_STREQ(m().np_preferred_ip, "192.168.1.4");

    // With no list, the single address from local_ip stands in as the only entry and gets a
    // general label.
    f.addresses.clear();
    f.local_ip = "192.168.7.7";
    np_refresh_host_ip(&m());
    ASSERT_EQ(m().np_local_address_count, 1);
    EXPECT_STREQ(m().np_local_addresses[0].label, "Local network");
    f.local_ip.clear();
    np_refresh_host_ip(&m());
    EXPECT_STREQ(m().np_host_ip, "Unavailable");
    // "Unavailable" goes into the advertised field only; writing it to the remembered one would
    // save the placeholder as a preference.
    EXPECT_STREQ(m().np_preferred_ip, "192.168.7.7") << "kept for the next run";
}

TEST_F(NetplayRules, create_lobby_needs_a_port_of_1_to_65535_and_a_usable_address_and_says_which_is_missing)
{
    start();
    safe_copy(m().np_host_ip, sizeof m().np_host_ip, "192.168.1.4");
    struct Case {
        const char* port;
        bool enabled;
    };
    // Both ends of the range are tried with their neighbours. "7a" shows that the whole text must
    // be a number, and the row of nines, larger than 32 bits can hold, must not wrap round into
    // the range.
    for (const Case c : {Case{"0", false}, Case{"65536", false}, Case{"7a", false}, Case{"", false},
                         Case{"65535", true}, Case{"1", true}, Case{"99999999999", false}}) {
        safe_copy(m().np_host_port, sizeof m().np_host_port, c.port);
        EXPECT_EQ(np_host_create_enabled(&m()), c.enabled) << '"' << c.port << '"';
        EXPECT_STREQ(np_host_create_refusal(&m()), c.enabled ? "" : "The port must be a number from 1 to 65535.")
            << '"' << c.port << '"';
    }
    // A disabled Create Lobby says why.
    safe_copy(m().np_host_port, sizeof m().np_host_port, "7777");
    struct IpCase {
        const char* ip;
        const char* why;
    };
    // The address field also holds the two placeholder texts, so these have to be told apart from
    // a real address, and a search still running gets a different reason from one that found
    // nothing.
    for (const IpCase c : {IpCase{"", "No network address of this machine was found to advertise."},
                           IpCase{"Unavailable", "No network address of this machine was found to advertise."},
                           IpCase{"Detecting...", "Still looking for this machine's network address."}}) {
        safe_copy(m().np_host_ip, sizeof m().np_host_ip, c.ip);
        EXPECT_FALSE(np_host_create_enabled(&m())) << c.ip;
        EXPECT_STREQ(np_host_create_refusal(&m()), c.why) << c.ip;
    }
}

TEST_F(NetplayRules, an_endpoint_rewritten_by_create_shows_in_the_port_field_and_is_saved)
{
    start();
    FakeNetplay& f = fake_netplay();
    // The fake's create answers with this port in place of the requested one: 7788 goes out in the
    // endpoint, and 7791 has to come back into the port field, the LAN endpoint and the saved
    // file. Keeping 7788 would show guests an address where the lobby is not.
    f.create_port = "7791";
    safe_copy(m().np_host_ip, sizeof m().np_host_ip, "192.168.1.4");
    safe_copy(m().np_host_port, sizeof m().np_host_port, "7788");
    m().np_host_lan_only = 1;
    m().np_open_host = 1;
    // An empty lobby name is sent as "Netplay Lobby".
    m().np_lobby_name[0] = '\0';
    // Starts with old text to show that a successful create empties the status.
    char status[160] = "old";
    np_create_lobby(&m(), status, sizeof status);
    EXPECT_STREQ(status, "");
    EXPECT_EQ(f.create_name, "Netplay Lobby");
    EXPECT_EQ(f.create_endpoint, "192.168.1.4:7788");
    EXPECT_EQ(f.create_lan_only, 1);
    EXPECT_EQ(f.create_slots, 2);
    EXPECT_EQ(f.count("request_list"), 0) << "a LAN lobby does not ask the server";
    EXPECT_STREQ(m().np_host_port, "7791");
    EXPECT_STREQ(m().np_lan_endpoint, "192.168.1.4:7791");
    EXPECT_TRUE(m().np_room_is_lan);
    EXPECT_FALSE(m().np_open_host);
    EXPECT_EQ(read_file(kNpNetworkSettingsPath),
              "lobby_url=ws://lobby.test:8765\npreferred_ip=192.168.1.4\npreferred_port=7791\n");

    // A refused create keeps the window open with its message.
    m().np_open_host = 1;
    // Each refusal has its own sentence: -1 is the general one, -4 means no UDP port was found
    // near the one in the field, and -5 that the LAN lobby file could not be written. The last is
    // tried with LAN only on, the case that has such a file.
    f.create_answer = -1;
    np_create_lobby(&m(), status, sizeof status);
    EXPECT_STREQ(status, "Could not create lobby.");
    f.create_answer = -4;
    m().np_host_lan_only = 0;
    np_create_lobby(&m(), status, sizeof status);
    EXPECT_STREQ(status, "No free UDP port near 7791. Try again.");
    EXPECT_TRUE(m().np_open_host);
    f.create_answer = -5;
    m().np_host_lan_only = 1;
    np_create_lobby(&m(), status, sizeof status);
    EXPECT_STREQ(status, "Could not create lobby: its LAN lobby file could not be written in the working folder.");
    EXPECT_TRUE(m().np_open_host);
}

TEST_F(NetplayRules, a_lan_lobby_on_a_port_in_use_is_refused_before_create)
{
    start();
    // Looks for a port that is free right now instead of fixing one, so the test does not depend
    // on what else runs on the machine; HeldPort then takes it.
    const int port = launcher_udp_find_free_port(20000, 32);
    ASSERT_GT(port, 0);
    HeldPort held(port);
    ASSERT_GE(held.fd, 0);
    safe_copy(m().np_host_ip, sizeof m().np_host_ip, "127.0.0.1");
    std::snprintf(m().np_host_port, sizeof m().np_host_port, "%d", port);
    m().np_host_lan_only = 1;
    char status[160] = {};
    np_create_lobby(&m(), status, sizeof status);
    EXPECT_EQ(std::string(status),
              "Port " + std::to_string(port) + " is already in use. Choose a different port for this LAN lobby.");
    // The port is tested before the table is called, so the lobby never hears of the attempt.
    EXPECT_EQ(fake_netplay().count("create"), 0);
}

TEST_F(NetplayRules, with_every_guest_port_taken_no_way_of_joining_calls_join)
{
    start();
    // The sockets stay open until the end of the test, through all three ways of joining, and are
    // closed together when the vector goes.
    std::vector<std::unique_ptr<HeldPort>> held;
    for (int port = 7778; port <= 7809; ++port) held.push_back(std::make_unique<HeldPort>(port));
    // A port this test could not bind belongs to someone else and might be released halfway
    // through, which would let a join succeed; the test skips instead.
    for (const auto& h : held)
        if (h->fd < 0) GTEST_SKIP() << "another program holds a port of 7778..7809";
    FakeNetplay& f = fake_netplay();
    f.lobbies = {fake_lobby("abc", "Open", 1, 2), fake_lobby("def", "Locked", 1, 2, 1)};
    m().np_selected_lobby = 0;
    np_join_selected(&m());
    EXPECT_STREQ(m().np_status, "No free UDP port near 7778. Try again.");
    // Emptied before each next way, so that the message found afterwards comes from that call and
    // not from the one before.
    m().np_status[0] = '\0';
    m().np_selected_lobby = 1;
    EXPECT_FALSE(np_join_with_password(&m()));
    EXPECT_STREQ(m().np_status, "No free UDP port near 7778. Try again.");
    m().np_status[0] = '\0';
    EXPECT_FALSE(np_join_direct(&m()));
    EXPECT_STREQ(m().np_status, "No free UDP port near 7778. Try again.");
    EXPECT_EQ(f.count("join"), 0);
}

TEST_F(NetplayRules, joining_a_row_records_a_lan_room_or_an_online_one_and_a_locked_row_asks_for_the_password)
{
    start();
    FakeNetplay& f = fake_netplay();
    // The "lan:" prefix of the id is what makes a room a LAN room, and the rest of the id is its
    // endpoint. The second lobby reports a single seat, to reach the fallback to two.
    f.lobbies = {fake_lobby("lan:192.168.1.4:7777", "LAN - Den", 1, 4), fake_lobby("abc", "Online", 1, 1),
                 fake_lobby("def", "Locked", 1, 2, 1)};
    m().np_selected_lobby = -1;
    np_join_selected(&m());
    EXPECT_STREQ(m().np_status, "Select a lobby from the server list.");

    m().np_selected_lobby = 0;
    np_join_selected(&m());
    EXPECT_EQ(f.join_id, "lan:192.168.1.4:7777");
    EXPECT_EQ(f.join_password, "");
    // Only the address part is compared, because the port is whichever guest port was free.
    EXPECT_EQ(f.join_bind.rfind("0.0.0.0:", 0), 0u) << f.join_bind;
    EXPECT_TRUE(m().np_room_is_lan);
    EXPECT_STREQ(m().np_lan_endpoint, "192.168.1.4:7777");
    EXPECT_EQ(m().np_room_slots, 4);

    m().np_selected_lobby = 1;
    np_join_selected(&m());
    EXPECT_FALSE(m().np_room_is_lan);
    EXPECT_STREQ(m().np_lan_endpoint, "");
    EXPECT_EQ(m().np_room_slots, 2) << "one seat reported: the game's player count";

    const int joins = f.count("join");
    // Left over from an earlier prompt: choosing a locked row has to empty the field and open the
    // prompt without joining yet.
    safe_copy(m().np_join_password, sizeof m().np_join_password, "stale");
    m().np_selected_lobby = 2;
    np_join_selected(&m());
    EXPECT_TRUE(m().np_open_join_password);
    EXPECT_STREQ(m().np_join_password, "");
    EXPECT_EQ(f.count("join"), joins);

    // The answer -2 means a wrong password, and 0 lets the join through, which also closes the
    // prompt.
    f.join_answer = -2;
    EXPECT_FALSE(np_join_with_password(&m()));
    EXPECT_STREQ(m().np_status, "Incorrect password.");
    f.join_answer = 0;
    safe_copy(m().np_join_password, sizeof m().np_join_password, "pw");
    EXPECT_TRUE(np_join_with_password(&m()));
    EXPECT_EQ(f.join_password, "pw");
    EXPECT_FALSE(m().np_open_join_password);

    // Index 0 is still selected but the list is empty, so the row has to be checked against the
    // current list before it is read.
    f.lobbies.clear();
    m().np_selected_lobby = 0;
    np_join_selected(&m());
    EXPECT_STREQ(m().np_status, "Selected lobby is no longer available.");
    f.lobbies = {fake_lobby("abc", "Online", 1, 2)};
    f.join_answer = -3;
    np_join_selected(&m());
    EXPECT_STREQ(m().np_status,
                 "No LAN/Direct IP lobby at that address. If the host is online, join from the server list.");
}

// The list is read again on every frame while the password is typed: the
// password goes to the locked lobby that asked for it, wherever its row is
// now, and a lobby that has left says so.
TEST_F(NetplayRules, the_password_goes_to_the_lobby_that_asked_for_it_after_the_list_changed)
{
    start();
    FakeNetplay& f = fake_netplay();
    f.lobbies = {fake_lobby("abc", "Open", 1, 2), fake_lobby("def", "Locked", 1, 2, 1),
                 fake_lobby("ghi", "Other locked", 1, 2, 1)};
    m().np_selected_lobby = 1;
    np_join_selected(&m());
    ASSERT_TRUE(m().np_open_join_password);
    safe_copy(m().np_join_password, sizeof m().np_join_password, "pw");

    f.lobbies.erase(f.lobbies.begin()); // "Open" closed: "def" is row 0, "ghi" row 1
    // The prompt was opened for row 1, which is now "ghi"; going by the old row number would send
    // the password to the wrong lobby, so the join has to find "def" by its id.
    EXPECT_TRUE(np_join_with_password(&m()));
    EXPECT_EQ(f.join_id, "def");
    EXPECT_EQ(f.join_password, "pw");

    f.join_id.clear();
    m().np_selected_lobby = 1;
    np_join_selected(&m());
    ASSERT_TRUE(m().np_open_join_password);
    // Only "def" is left. The password must not go to it, even though it is locked too.
    f.lobbies.pop_back(); // "ghi" left
    const int joins = f.count("join");
    EXPECT_FALSE(np_join_with_password(&m()));
    EXPECT_STREQ(m().np_status, "Selected lobby is no longer available.");
    EXPECT_EQ(f.count("join"), joins);
    EXPECT_TRUE(m().np_open_join_password) << "the password stays for another try";
}

TEST_F(NetplayRules, join_direct_builds_a_lan_id_and_needs_a_host_and_a_valid_port)
{
    start();
    struct Case {
        const char* host;
        const char* port;
        bool enabled;
    };
    for (const Case c : {Case{"10.0.0.3", "0", false}, Case{"10.0.0.3", "65536", false}, Case{"10.0.0.3", "77a", false},
                         Case{"", "7777", false}, Case{"10.0.0.3", "7777", true}}) {
        safe_copy(m().np_direct_host, sizeof m().np_direct_host, c.host);
        safe_copy(m().np_direct_port, sizeof m().np_direct_port, c.port);
        EXPECT_EQ(np_join_direct_enabled(&m()), c.enabled) << c.host << ':' << c.port;
    }
    FakeNetplay& f = fake_netplay();
    f.join_answer = -3;
    m().np_open_join_direct = 1;
    EXPECT_FALSE(np_join_direct(&m()));
    // Compares the opening words only, so the advice after them can be reworded without touching
    // this test.
    EXPECT_EQ(std::string(m().np_status).rfind("No response from that IP:port.", 0), 0u);
    f.join_answer = -1;
    EXPECT_FALSE(np_join_direct(&m()));
    EXPECT_STREQ(m().np_status, "Could not join (lobby full, already started, or game/version mismatch).");
    f.join_answer = 0;
    EXPECT_TRUE(np_join_direct(&m()));
    // The id has the same form as that of a LAN row in the server list, "lan:" followed by host
    // and port, so both ways lead to the same kind of room.
    EXPECT_EQ(f.join_id, "lan:10.0.0.3:7777");
    EXPECT_STREQ(m().np_lan_endpoint, "10.0.0.3:7777");
    EXPECT_TRUE(m().np_room_is_lan);
    EXPECT_FALSE(m().np_open_join_direct);
    EXPECT_STREQ(m().np_status, "");
}

TEST_F(NetplayRules, seats_are_dragged_by_the_host_or_requested_by_their_owner)
{
    start();
    FakeNetplay& f = fake_netplay();
    // Seats 0, 1 and 3 are taken and seat 2 is empty, which gives each drag both an occupied and a
    // free target.
    f.members = {fake_member(0, "Ada", 1, 1), fake_member(1, "Bo", 0, 0), fake_member(3, "Cy", 0, 0)};
    NpSeats seats;
    // The seats are a snapshot of the table's members, so they must be filled again after each
    // change to f.members.
    np_fill_seats(&table_, &seats);
    EXPECT_EQ(seats.local_seat, 0);
    EXPECT_TRUE(seats.occupied[3]);
    EXPECT_FALSE(seats.occupied[2]);

    // The host moves guests; its own row takes the request path.
    EXPECT_TRUE(np_row_draggable(&table_, seats, true, 1));
    EXPECT_FALSE(np_row_draggable(&table_, seats, true, 2)) << "an empty seat";
    // Three drags with three outcomes: guest 1 to seat 2 is a direct move, the host's own row to
    // occupied seat 3 asks for a swap, and the same row to empty seat 2 asks for the seat.
    np_drop_member(&m(), seats, true, 1, 2);
    np_drop_member(&m(), seats, true, 0, 3);
    np_drop_member(&m(), seats, true, 0, 2);
    ASSERT_EQ(f.moves.size(), 1u);
    EXPECT_EQ(f.moves[0], std::make_pair(1, 2));
    EXPECT_EQ(f.swap_requests, std::vector<int>{3});
    EXPECT_EQ(f.seat_requests, std::vector<int>{2});

    // A guest drags only its own row.
    f.members = {fake_member(0, "Ada", 1, 0), fake_member(1, "Bo", 0, 1), fake_member(3, "Cy", 0, 0)};
    np_fill_seats(&table_, &seats);
    EXPECT_FALSE(np_row_draggable(&table_, seats, false, 3));
    EXPECT_TRUE(np_row_draggable(&table_, seats, false, 1));
    np_drop_member(&m(), seats, false, 3, 2);
    // Still the three calls from the host's part, one of each kind: a guest dragging another
    // player's row adds none.
    EXPECT_EQ(f.count("request_seat") + f.count("request_seat_swap") + f.count("move_member"), 3);
    // A non-zero answer is a refusal. The sentence names the player in the target seat, here Cy in
    // seat 3.
    f.request_swap_answer = 1;
    np_drop_member(&m(), seats, false, 1, 3);
    EXPECT_STREQ(m().np_status, "Could not ask Cy to swap seats.");
    f.request_seat_answer = 1;
    np_drop_member(&m(), seats, false, 1, 2);
    // Seats count from 0 in the code but from 1 on the screen, so seat 2 reads P3.
    EXPECT_STREQ(m().np_status, "Could not move to P3 (seat refused by the host).");

    // Without the request slots the host's own row stays put.
    OrbelLauncherCNetplayCallbacks no_requests = table_;
    no_requests.request_seat = nullptr;
    no_requests.request_seat_swap = nullptr;
    // Without move_member the host cannot drag a guest's row either, so no row offers a drag that
    // nothing could carry out.
    no_requests.move_member = nullptr;
    f.members = {fake_member(0, "Ada", 1, 1), fake_member(1, "Bo", 0, 0)};
    np_fill_seats(&no_requests, &seats);
    EXPECT_FALSE(np_row_draggable(&no_requests, seats, true, 0));
    EXPECT_FALSE(np_row_draggable(&no_requests, seats, true, 1));
}

TEST_F(NetplayRules, the_player_name_commits_and_carries_a_derived_lobby_name_along)
{
    start();
    EXPECT_STREQ(m().np_lobby_name, "Ada's Lobby");
    safe_copy(m().np_player_name, sizeof m().np_player_name, "Bea");
    // The lobby name follows only while it is still the one built from the old player name: "Ada's
    // Lobby" becomes "Bea's Lobby", but "Friday night" below matches no such name and is kept.
    np_player_name_save(&m());
    EXPECT_STREQ(m().settings.player_name, "Bea");
    EXPECT_STREQ(m().np_lobby_name, "Bea's Lobby");
    EXPECT_EQ(fake_netplay().player_name, "Bea");

    safe_copy(m().np_lobby_name, sizeof m().np_lobby_name, "Friday night");
    safe_copy(m().np_player_name, sizeof m().np_player_name, "Cal");
    np_player_name_save(&m());
    EXPECT_STREQ(m().np_lobby_name, "Friday night") << "a typed lobby name stays";

    // Cancelling with no name at all leaves the page.
    m().settings.player_name[0] = '\0';
    m().page = 3;
    // All three flags are set by hand so that the checks below can see the cancel clear them.
    m().np_open_player_name = m().np_name_prompt_auto = m().np_connect_started = 1;
    safe_copy(m().np_player_name, sizeof m().np_player_name, "typed");
    np_player_name_cancel(&m());
    EXPECT_EQ(m().page, 0);
    // The field goes back to the saved name, which is empty here, so the typed text is dropped.
    EXPECT_STREQ(m().np_player_name, "");
    EXPECT_FALSE(m().np_open_player_name);
    EXPECT_FALSE(m().np_name_prompt_auto);
    EXPECT_FALSE(m().np_connect_started);
}

TEST_F(NetplayRules, hosting_asks_for_a_name_or_says_why_the_disc_cannot_host)
{
    start();
    m().settings.player_name[0] = '\0';
    // The disc is fine at this point, so the missing name alone turns hosting into the name
    // prompt.
    np_host_action(&m());
    EXPECT_TRUE(m().np_open_player_name);
    EXPECT_FALSE(m().np_open_host);

    safe_copy(m().settings.player_name, sizeof m().settings.player_name, "Ada");
    // Leftovers from an earlier visit: opening the host window must reset both, or a new lobby
    // could be LAN only or locked without the player having chosen it.
    m().np_host_lan_only = 1;
    safe_copy(m().np_host_password, sizeof m().np_host_password, "pw");
    np_host_action(&m());
    EXPECT_TRUE(m().np_open_host);
    EXPECT_FALSE(m().np_host_lan_only);
    EXPECT_STREQ(m().np_host_password, "");
    EXPECT_STREQ(m().np_lobby_name, "Ada's Lobby");
    EXPECT_EQ(fake_netplay().count("connect"), 1);
    EXPECT_STREQ(m().np_status, "Connecting to lobby server…");

    m().np_open_host = 0;
    m().disc_netplay_ok = 0;
    // With no message of the disc's own, the status falls back to the general sentence about
    // mounting a dump.
    m().disc_message[0] = '\0';
    np_host_action(&m());
    EXPECT_FALSE(m().np_open_host);
    EXPECT_STREQ(m().np_status, "Mount the supported .cue dump before hosting.");
}

} // namespace
} // namespace launcher_test
