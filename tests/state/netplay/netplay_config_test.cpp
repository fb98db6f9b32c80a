// The netplay start-up record and the switches configured with it: the
// defaults, the PSX_NET* environment overlay, the CD-command bisect window,
// the Start-button consumer log and the fork recovery's restart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "net/onet/onet.h"
#include "runtime/devices/cdrom_internal.h"
#include "state/rollback/rollback_engine.h"
#include "state/netplay/netplay_internal.h"
#include "tests/state/state_fixture.h"

namespace {

using namespace state_netplay;

// Holds the environment variables that the tests below set, so one loop can clear them before a
// test, after it and between the rows of a table. A test that sets a further variable has to add
// it here, or its value stays in the process for the tests that follow.
constexpr const char* kVariables[] = {
    "PSX_NETPLAY",   "PSX_NET_SLOT",       "PSX_NET_SLOTS", "PSX_NET_INPUT_PLAYER", "PSX_NET_DELAY",
    "PSX_NET_PREDICTION", "PSX_NET_SESSION_ID", "PSX_NET_BIND", "PSX_NET_PEER",   "PSX_NET_TRANSPORT",
    "PSX_NET_FORCE_TURN", "PSX_NET_MODE",   "PSX_RB_CD_BISECT", "PSX_RB_CD_BISECT_ARM", "PSX_START_CONSUMER",
};

class NetplayConfig_ : public ::testing::Test {
protected:
    // Clears here as well as in TearDown, because a variable exported in the shell that starts the
    // tests would otherwise reach the first case.
    void SetUp() override
    {
        for (const char* v : kVariables) unsetenv(v);
        netplay_reset();
    }
    void TearDown() override
    {
        // Some tests end with a variable still set, such as PSX_RB_CD_BISECT=10-20 after the
        // bisect test, so the environment is emptied here and not in each test.
        for (const char* v : kVariables) unsetenv(v);
        netplay_reset();
    }
};

TEST_F(NetplayConfig_, defaults_hold_two_slots_a_two_frame_delay_and_the_default_bind)
{
    const NetplayConfig c = netplay_config_defaults();
    EXPECT_EQ(c.enabled, 0);
    EXPECT_EQ(c.slot, 0);
    EXPECT_EQ(c.slots, 2);
    EXPECT_EQ(c.players, 0);
    EXPECT_EQ(c.slot_mask, 0u);
    EXPECT_EQ(c.input_player, -1);
    EXPECT_EQ(c.input_delay, 2);
    EXPECT_EQ(c.prediction, 4);
    EXPECT_EQ(c.transport, 0);
    EXPECT_EQ(c.mode, 0);
    EXPECT_EQ(c.session_id, 1u);
    EXPECT_STREQ(c.bind, "0.0.0.0:7777");
    EXPECT_STREQ(c.peer, "");
    psx_netplay_apply_env(nullptr); // a null record is left alone
}

TEST_F(NetplayConfig_, the_environment_overlays_only_what_is_set)
{
    // The expected text has 63 characters, so a value of 64 must lose its last one and still end
    // in a terminator. The string is named here because the table keeps only its c_str() pointer,
    // which has to stay valid through the loop.
    const std::string long_bind(64, 'b');
    // The check is a plain function pointer, so its lambda cannot capture and spells out the
    // expected value itself. The numeric rows fix how text is read: "3x" gives 3, and "junk" gives
    // 0 instead of keeping the default of 2 slots. The session id 4000000000 is above 2147483647,
    // so it must be read as unsigned.
    struct Case {
        const char* name;
        const char* value;
        void (*check)(const NetplayConfig&);
    } cases[] = {
        {"PSX_NETPLAY", "1", [](const NetplayConfig& c) { EXPECT_EQ(c.enabled, 1); }},
        {"PSX_NETPLAY", "0", [](const NetplayConfig& c) { EXPECT_EQ(c.enabled, 0); }},
        {"PSX_NETPLAY", "00", [](const NetplayConfig& c) { EXPECT_EQ(c.enabled, 0); }},
        {"PSX_NETPLAY", "", [](const NetplayConfig& c) { EXPECT_EQ(c.enabled, 0); }},
        {"PSX_NET_SLOT", "3x", [](const NetplayConfig& c) { EXPECT_EQ(c.slot, 3); }},
        {"PSX_NET_SLOTS", "junk", [](const NetplayConfig& c) { EXPECT_EQ(c.slots, 0); }},
        {"PSX_NET_INPUT_PLAYER", "-2", [](const NetplayConfig& c) { EXPECT_EQ(c.input_player, -2); }},
        {"PSX_NET_DELAY", "5", [](const NetplayConfig& c) { EXPECT_EQ(c.input_delay, 5); }},
        {"PSX_NET_PREDICTION", "7", [](const NetplayConfig& c) { EXPECT_EQ(c.prediction, 7); }},
        {"PSX_NET_SESSION_ID", "4000000000", [](const NetplayConfig& c) { EXPECT_EQ(c.session_id, 4000000000u); }},
        {"PSX_NET_BIND", long_bind.c_str(),
         [](const NetplayConfig& c) { EXPECT_EQ(std::string(c.bind), std::string(63, 'b')); }},
        {"PSX_NET_PEER", "10.0.0.2:9000", [](const NetplayConfig& c) { EXPECT_STREQ(c.peer, "10.0.0.2:9000"); }},
        {"PSX_NET_TRANSPORT", "ICE", [](const NetplayConfig& c) { EXPECT_EQ(c.transport, 1); }},
        {"PSX_NET_TRANSPORT", "lan", [](const NetplayConfig& c) { EXPECT_EQ(c.transport, 2); }},
        {"PSX_NET_TRANSPORT", "Ice", [](const NetplayConfig& c) { EXPECT_EQ(c.transport, 0); }},
        {"PSX_NET_FORCE_TURN", "yes", [](const NetplayConfig& c) { EXPECT_EQ(c.force_turn, 1); }},
        {"PSX_NET_FORCE_TURN", "0", [](const NetplayConfig& c) { EXPECT_EQ(c.force_turn, 0); }},
        {"PSX_NET_MODE", "rb", [](const NetplayConfig& c) { EXPECT_EQ(c.mode, 1); }},
        {"PSX_NET_MODE", "rollback", [](const NetplayConfig& c) { EXPECT_EQ(c.mode, 1); }},
        {"PSX_NET_MODE", "RB", [](const NetplayConfig& c) { EXPECT_EQ(c.mode, 0); }},
        {"PSX_NET_MODE", "Rollback", [](const NetplayConfig& c) { EXPECT_EQ(c.mode, 0); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name) + "=" + k.value);
        // Every row starts from an empty environment and a new default record, so a field can
        // differ from its default only through the row's own variable.
        for (const char* v : kVariables) unsetenv(v);
        setenv(k.name, k.value, 1);
        NetplayConfig c = netplay_config_defaults();
        psx_netplay_apply_env(&c);
        k.check(c);
    }

    // "delay" turns a rollback record back to delay mode; nothing turns
    // netplay off once it is on.
    for (const char* v : kVariables) unsetenv(v);
    NetplayConfig c = netplay_config_defaults();
    // Both fields start at 1, the opposite of what the variables ask for. The table rows for
    // PSX_NETPLAY=0 start from enabled 0 and cannot tell "writes 0" from "leaves it alone"; here
    // the mode must drop to 0 while enabled stays 1.
    c.mode = 1;
    c.enabled = 1;
    setenv("PSX_NET_MODE", "delay-sync", 1);
    setenv("PSX_NETPLAY", "0", 1);
    psx_netplay_apply_env(&c);
    EXPECT_EQ(c.mode, 0);
    EXPECT_EQ(c.enabled, 1);
    EXPECT_STREQ(c.bind, "0.0.0.0:7777") << "an unset variable leaves its field";
}

TEST_F(NetplayConfig_, the_cd_bisect_window_comes_from_the_switch_once_per_run)
{
    // A null value or arm means the variable stays unset. The rows show that a rejected window,
    // reversed as in "300-200" or malformed as in "-5", falls back to 150 to 250 but still turns
    // the switch on. A window of one number, "7-7", is accepted. For the arm span 4095 is taken,
    // while 0 and 4096 leave the default of 48.
    struct Case {
        const char* value;
        const char* arm;
        int enabled;
        uint32_t lo, hi, span;
    } cases[] = {
        {nullptr, nullptr, 0, 150, 250, 48},
        {"0", nullptr, 0, 150, 250, 48},
        {"1", nullptr, 1, 150, 250, 48},
        {"300-400", "100", 1, 300, 400, 100},
        {"300-200", nullptr, 1, 150, 250, 48},
        {"-5", "4096", 1, 150, 250, 48},
        {"7-7", "4095", 1, 7, 7, 4095},
        {"2", "0", 1, 150, 250, 48},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.value ? k.value : "(unset)");
        // The switch is read once and then kept, so without this reset each row after the first
        // would see the values of the row before it.
        netplay_reset();
        unsetenv("PSX_RB_CD_BISECT");
        unsetenv("PSX_RB_CD_BISECT_ARM");
        if (k.value) setenv("PSX_RB_CD_BISECT", k.value, 1);
        if (k.arm) setenv("PSX_RB_CD_BISECT_ARM", k.arm, 1);
        ::testing::internal::CaptureStderr();
        np_cd_bisect_init();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(s_cd_bisect_enabled, k.enabled);
        EXPECT_EQ(s_cd_bisect_lo, k.lo);
        EXPECT_EQ(s_cd_bisect_hi, k.hi);
        EXPECT_EQ(s_cd_bisect_arm_span, k.span);
        // Compares two truth values, so the row fails both when the line is missing with the
        // switch on and when it is printed with the switch off.
        EXPECT_EQ(err.find("corvalith: rb CD bisect ON sim=") != std::string::npos, k.enabled == 1) << err;
    }
    // Read once: a later change of the variable is not seen.
    setenv("PSX_RB_CD_BISECT", "10-20", 1);
    // No reset comes before this call. The last row left the window at 150 to 250, so a second
    // read of the variable would show up as a low end of 10.
    np_cd_bisect_init();
    EXPECT_EQ(s_cd_bisect_lo, 150u);
}

TEST_F(NetplayConfig_, the_start_consumer_logs_each_start_edge_once_per_tick)
{
    setenv("PSX_START_CONSUMER", "11", 1);
    ::testing::internal::CaptureStderr();
    // Buttons are active low: 0xFFF7 is 0xFFFF with bit 3 cleared, which the log reports as
    // start=1. The note therefore carries a press, and the silence comes from the value "11"
    // alone.
    psx_start_consumer_note(0, 5, 0xFFF7);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "only exactly \"1\" turns the log on";

    // Starts the second half from fresh state, so nothing kept from the note above can affect the
    // lines numbered from n=1.
    netplay_reset();
    setenv("PSX_START_CONSUMER", "1", 1);
    ::testing::internal::CaptureStderr();
    psx_start_consumer_note(0, 5, 0xFFFF); // first note, released
    psx_start_consumer_note(0, 5, 0xFFFF); // same tick and state: nothing
    psx_start_consumer_note(0, 6, 0xFFF7); // pressed
    psx_start_consumer_note(0, 7, 0xFFFF); // released
    psx_start_consumer_note(2, 7, 0xFFF7); // no port of its own: nothing
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("corvalith: start-consumer ON (PSX_START_CONSUMER=1"), std::string::npos);
    // The first note of a slot is logged even though nothing changed, with "-" as its edge. The
    // two later lines carry the arrows for press and release.
    EXPECT_NE(err.find("n=1 mode=offline sim=5 slot=0 start=0 edge=- buttons=ffff"), std::string::npos) << err;
    EXPECT_NE(err.find("n=2 mode=offline sim=6 slot=0 start=1 edge=↓ buttons=fff7"), std::string::npos) << err;
    EXPECT_NE(err.find("n=3 mode=offline sim=7 slot=0 start=0 edge=↑ buttons=ffff"), std::string::npos) << err;
    // Five notes give three lines. The repeated note at tick 5 and the one for slot 2 must not use
    // up a number either, or the n values checked above would shift.
    EXPECT_EQ(err.find("n=4"), std::string::npos) << err;
}

TEST_F(NetplayConfig_, the_fork_recovery_restarts_from_the_session_frame)
{
    EXPECT_EQ(psx_netplay_hc_fork_recovery_restart(), 0) << "no session";
    // A zeroed block stands in for a started session, so no socket is opened; the test fills in
    // just the frame number that the restart is expected to pick up.
    auto* session = static_cast<ONetSession*>(std::calloc(1, sizeof(ONetSession)));
    session->current_frame = 321;
    g_np.session = session;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(psx_netplay_hc_fork_recovery_restart(), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "corvalith: rb hc-fork recovery restart (sim=321 — fresh persist)\n");
    // Both marks take the session's current frame, 321, the same number as in the printed line.
    EXPECT_EQ(s_fork_first_sim, 321u);
    EXPECT_EQ(s_fork_last_attempt_sim, 321u);
    // The pointer is cleared before the block is freed, so that netplay_reset in TearDown cannot
    // find a session that no longer exists.
    g_np.session = nullptr;
    std::free(session);
}

} // namespace
