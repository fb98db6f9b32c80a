// The ICE round-trip probe: its path texts, the probe datagrams it takes
// (round-trip times from PONGs, everything malformed ignored), the single
// relay-only restart after 3.5 s on an injected clock, a failed agent, two
// probes on 127.0.0.1 that answer each other's pings before pinging
// themselves, and, with coturn on 127.0.0.1, relay-only probes that report
// "relay" and a round-trip time.
#include "net/ice/ice.h"
#include "net/ice/ice_internal.h"
#include "tests/net/ice_fixtures.h"
#include "tests/net/net_fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace ice_test;
using net_test::FakeClock;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Owns the probes a test opens.
class IceRtt : public ::testing::Test {
protected:
    // onet_ice_rtt_close takes the address of the pointer, so the loop variable is a reference to
    // the stored element.
    void TearDown() override
    {
        for (ONetIceRttProbe*& p : probes_) onet_ice_rtt_close(&p);
    }
    // A probe that may gather signals during the open call itself. Those signals wait in the
    // peer's inbox until deliver() runs, so the peer may be opened later. end->agent is the agent
    // inside the probe, which is where deliver() pushes.
    ONetIceRttProbe* open(const ONetIceConfig& c, End* end = nullptr)
    {
        ONetIceRttProbe* p = nullptr;
        if (onet_ice_rtt_open(&p, &c, end ? End::on_signal : nullptr, end) != 0) return nullptr;
        if (end) end->agent = p->agent;
        probes_.push_back(p);
        return p;
    }
    std::vector<ONetIceRttProbe*> probes_;
};

std::string path_of(const ONetIceRttProbe* p)
{
    // Starts with other text, so a call that writes nothing shows up as "stale".
    char text[16] = "stale";
    onet_ice_rtt_selected_path(p, text, sizeof text);
    return text;
}

TEST_F(IceRtt, path_texts_and_refused_opens)
{
    EXPECT_EQ(path_of(nullptr), "none");
    ONetIceRttProbe* p = open(loopback_config(false));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(path_of(p), "pending");
    EXPECT_EQ(p->rtt_ms, -1);
    EXPECT_EQ(p->agent->gather_deferred, 1u) << "a probe that may not gather waits for the peer";
    // Four bytes hold "pen" and the terminator, while the result is the full length of "pending",
    // 7. A caller can tell from a result not below its buffer size that the text was cut.
    char small[4] = "xyz";
    EXPECT_EQ(onet_ice_rtt_selected_path(p, small, sizeof small), 7) << "formatted-print length";
    EXPECT_STREQ(small, "pen");
    EXPECT_EQ(onet_ice_rtt_selected_path(p, small, 0), 0);
    EXPECT_EQ(onet_ice_rtt_selected_path(p, nullptr, 8), 0);

    // An invalid non-null value shows that a refused open resets the caller's pointer to null and
    // does not leave it as it was.
    ONetIceRttProbe* out = reinterpret_cast<ONetIceRttProbe*>(1);
    EXPECT_EQ(onet_ice_rtt_open(&out, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(out, nullptr);
    ONetIceConfig unbindable = loopback_config(true);
    unbindable.bind_address = "lan-host"; // refused, never looked up
    out = reinterpret_cast<ONetIceRttProbe*>(1);
    EXPECT_EQ(onet_ice_rtt_open(&out, &unbindable, nullptr, nullptr), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(onet_ice_rtt_open(nullptr, &unbindable, nullptr, nullptr), -1);
    onet_ice_rtt_pump(nullptr);
    onet_ice_rtt_close(nullptr);
}

TEST_F(IceRtt, pongs_give_the_clamped_round_trip_time_and_malformed_datagrams_change_nothing)
{
    ONetIceRttProbe* p = open(loopback_config(false));
    ASSERT_NE(p, nullptr);
    // The time is now minus the number in the PONG: 1042 - 1000 gives 42, and 71000 - 1000 gives
    // 70000, which is clamped to 60000. A number later than now is ignored, not clamped to 0. The
    // padded case is 18 + 142 = 160 bytes long.
    struct Case {
        const char* name;
        std::string datagram;
        uint64_t now;
        int32_t rtt;
    } cases[] = {
        {"42 ms old", "ONETIR1\nPONG\n1000\n", 1042, 42},
        {"no final line feed", "ONETIR1\nPONG\n1000", 1050, 50},
        {"70 s old", "ONETIR1\nPONG\n1000\n", 71000, 60000},
        {"from the future", "ONETIR1\nPONG\n5000\n", 1042, -1},
        {"magic differs", "ONETIR2\nPONG\n1000\n", 1042, -1},
        {"two lines only", "ONETIR1\nPONG", 1042, -1},
        {"not a number", "ONETIR1\nPONG\nsoon\n", 1042, -1},
        {"another verb", "ONETIR1\nPANG\n1000\n", 1042, -1},
        {"160 bytes", "ONETIR1\nPONG\n1000\n" + std::string(142, ' '), 1042, -1},
        {"a PING when not connected", "ONETIR1\nPING\n1000\n", 1042, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, so that -1 afterwards means the datagram was ignored and not that
        // an earlier result happened to match.
        p->rtt_ms = -1;
        onet_ice::ice_rtt_take(p, reinterpret_cast<const uint8_t*>(c.datagram.data()), c.datagram.size(), c.now);
        EXPECT_EQ(p->rtt_ms, c.rtt);
    }
}

TEST_F(IceRtt, an_unconnected_probe_restarts_relay_only_once_after_3500_ms)
{
    for (const bool with_turn : {true, false}) {
        SCOPED_TRACE(with_turn ? "TURN-capable" : "no TURN server");
        End end;
        ONetIceConfig c = loopback_config(true);
        if (with_turn) {
            c.turn_host = "127.0.0.1"; // never answers: the probe stays unconnected
            c.turn_port = 9;
            c.turn_user = "u";
            c.turn_password = "p";
        }
        ONetIceRttProbe* p = open(c, &end);
        ASSERT_NE(p, nullptr);
        FakeClock clock;
        p->clock_fn = FakeClock::read;
        p->clock_user = &clock;
        // The probe was opened on its own clock. The start has to be moved to the injected one, or
        // the 3,500 ms would be measured between two unrelated clocks.
        p->start_ms = clock.now;
        EXPECT_EQ(end.emitted_texts(kONetSignalLocalDescription).size(), 1u) << "a controlling probe gathers at once";

        // Stops 1 ms short of the limit, and the next step lands exactly on it, so the restart
        // must come at 3,500 ms and not after it.
        clock.now += 3499;
        onet_ice_rtt_pump(p);
        EXPECT_EQ(p->fallback_tried, 0u);
        p->rtt_ms = 5; // a stale measurement the restart forgets
        clock.now += 1;
        CaptureStderr();
        onet_ice_rtt_pump(p);
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(p->fallback_tried, with_turn ? 1u : 0u);
        EXPECT_EQ(p->agent->force_relay, with_turn ? 1u : 0u);
        EXPECT_EQ(log.find("auto TURN fallback") != std::string::npos, with_turn);
        EXPECT_EQ(path_of(p), "pending");
        if (with_turn) {
            // The restarted agent gets a fresh start time. Without a TURN server nothing is
            // restarted and the probe stays pending.
            EXPECT_EQ(p->start_ms, clock.now);
            EXPECT_EQ(p->rtt_ms, -1);
            const std::vector<std::string> descriptions = end.emitted_texts(kONetSignalLocalDescription);
            ASSERT_EQ(descriptions.size(), 2u) << "the restarted agent describes itself again";
            EXPECT_EQ(descriptions[1].find("typ host"), std::string::npos);
        }
        // Far beyond another 3,500 ms, so a second restart would be due if fallback_tried did not
        // prevent it. The bound is 2 because the probe without TURN has sent one description.
        clock.now += 60000;
        onet_ice_rtt_pump(p);
        EXPECT_LE(end.emitted_texts(kONetSignalLocalDescription).size(), 2u) << "never a second restart";
        EXPECT_EQ(path_of(p), "pending");
    }
}

TEST_F(IceRtt, a_failed_agent_reports_failed)
{
    ONetIceRttProbe* p = open(loopback_config(false));
    ASSERT_NE(p, nullptr);
    CaptureStderr();
    // Reports state 5 through the agent's own callback, so the failure needs no network and no
    // waiting. The probe takes it up at the next pump.
    onet_ice::on_state_changed(p->agent->juice_agent, 5, p->agent);
    EXPECT_NE(GetCapturedStderr().find("onet_ice: state=FAILED (check STUN/TURN / NAT path)"), std::string::npos);
    onet_ice_rtt_pump(p);
    EXPECT_EQ(path_of(p), "failed");
    EXPECT_EQ(p->rtt_ms, -1);
}

void exchange(Link& link, ONetIceRttProbe* a, ONetIceRttProbe* b)
{
    // The pumps take the place of the agent polls and come before the deliveries, so new signals
    // cross in the same round.
    onet_ice_rtt_pump(a);
    onet_ice_rtt_pump(b);
    link.a.deliver();
    link.b.deliver();
}

TEST_F(IceRtt, probes_on_loopback_answer_pings_before_pinging_themselves)
{
    Link link;
    ONetIceRttProbe* a = open(loopback_config(true), &link.a);
    ONetIceRttProbe* b = open(loopback_config(false), &link.b);
    ASSERT_TRUE(a && b);
    // With the next ping put at the end of time, a sends none. A round-trip time on b can then
    // only come from a answering b's pings.
    a->next_ping_ms = UINT64_MAX; // a only answers
    ASSERT_TRUE(run_until([&] { exchange(link, a, b); }, [&] { return b->rtt_ms >= 0; }))
        << "paths " << path_of(a) << " " << path_of(b);
    EXPECT_EQ(a->rtt_ms, -1) << "a never pinged, yet b was answered";
    EXPECT_EQ(path_of(a), "host");
    EXPECT_EQ(path_of(b), "host");
    EXPECT_LT(b->rtt_ms, 1000);
    EXPECT_GT(b->next_ping_ms, 0u) << "the next ping is two seconds away";

    // Zero makes the ping due at the next pump, so a now measures its own time over the pair that
    // is already selected.
    a->next_ping_ms = 0;
    ASSERT_TRUE(run_until([&] { exchange(link, a, b); }, [&] { return a->rtt_ms >= 0; }));
}

TEST_F(IceRtt, relay_only_probes_report_relay_and_a_round_trip_time)
{
    const Turn turn = test_turn();
    if (!turn.available) GTEST_SKIP() << turn.why;
    Link link;
    ONetIceRttProbe* a = open(relay_config(turn, true), &link.a);
    ONetIceRttProbe* b = open(relay_config(turn, false), &link.b);
    ASSERT_TRUE(a && b);
    // Asking for relay only does not change the text before a pair exists.
    EXPECT_EQ(path_of(a), "pending");
    ASSERT_TRUE(run_until([&] { exchange(link, a, b); }, [&] { return a->rtt_ms >= 0 && b->rtt_ms >= 0; }, 8000))
        << "paths " << path_of(a) << " " << path_of(b);
    EXPECT_EQ(path_of(a), "relay");
    EXPECT_EQ(path_of(b), "relay");
    // The wait may last longer than 3,500 ms, yet no fallback is expected, because these probes
    // are relay-only from the start.
    EXPECT_EQ(a->fallback_tried, 0u);
}

} // namespace
