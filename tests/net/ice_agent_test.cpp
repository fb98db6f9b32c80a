// The ICE agent: the relay-only stripping, candidate classification and path
// rules as tables; the rings fed through the ICE layer callbacks; the
// once-only relay-only restart and the adoption of a peer's restart; two
// agents on 127.0.0.1 that connect through relayed signals and carry
// datagrams both ways; and, with coturn on 127.0.0.1, relay-only agents that
// select a relayed pair.
#include "net/ice/ice.h"
#include "net/ice/ice_internal.h"
#include "tests/net/ice_fixtures.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace ice_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// ---- tables ----

TEST(IceTables, relay_only_stripping_keeps_relay_candidates_and_every_other_line)
{
    // One relay line, used as both input and expected output, so a kept candidate must come
    // through unchanged. Its raddr holds a private address, which must not count against it,
    // because the type alone decides.
    const std::string relay = "a=candidate:3 1 UDP 505414655 203.0.113.5 60361 typ relay raddr 10.0.0.2 rport 36406";
    // CR LF, CR and LF each end a line and come out as LF, and a last line without an ending gains
    // one. In "x\r\ra=" the second CR closes an empty line, which is kept. The size cases sit on
    // both sides of the limit: 4,092 characters plus LF make 4,093 bytes and fit, while "keep"
    // plus LF (5) and 4,088 plus LF (4,089) make 4,094. That returns -1 and leaves the lines
    // already written.
    struct Case {
        const char* name;
        std::string in;
        int32_t rc;
        std::string out;
    } cases[] = {
        {"host and relay, CR LF",
         "a=ice-ufrag:abcd\r\na=ice-pwd:p\r\na=candidate:1 1 UDP 2015364095 10.0.0.2 36406 typ host\r\n" + relay +
             "\r\n",
         0, "a=ice-ufrag:abcd\na=ice-pwd:p\n" + relay + "\n"},
        {"bare CR and LF endings, empty lines kept",
         "x\r\ra=candidate:1 1 UDP 1 10.0.0.2 1 typ srflx\n" + relay + "\ny", 0, "x\n\n" + relay + "\ny\n"},
        {"indented and without a=",
         "  \tcandidate:1 1 UDP 1 10.0.0.2 1 typ host\n\tcandidate:2 1 UDP 1 1.2.3.4 1 typ relay\n", 0,
         "\tcandidate:2 1 UDP 1 1.2.3.4 1 typ relay\n"},
        {"other lines mentioning host stay", "a=mid:typ host\n", 0, "a=mid:typ host\n"},
        {"empty text", "", 0, ""},
        {"output of exactly 4,093 bytes", std::string(4092, 'x'), 0, std::string(4092, 'x') + "\n"},
        {"a line past 4,093 bytes", "keep\n" + std::string(4088, 'x') + "\n", -1, "keep\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char out[kONetIceSdpBytes];
        // Filling with a non-zero byte exposes a missing terminator, since the comparison would
        // then run on into the Z bytes. It also makes the empty-text case fail if nothing is
        // written at all.
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(ice_sdp_strip_non_relay(c.in.c_str(), out), c.rc);
        EXPECT_EQ(std::string(out), c.out);
    }
    // Null text counts as empty text: the result is 0 and the old contents are replaced by an
    // empty string. A null output buffer is an error even for text that would fit.
    char out[kONetIceSdpBytes] = "stale";
    EXPECT_EQ(ice_sdp_strip_non_relay(nullptr, out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(ice_sdp_strip_non_relay("x", nullptr), -1);
}

TEST(IceTables, a_candidate_is_public_by_its_fifth_field)
{
    struct Case {
        const char* line;
        bool is_public;
    } cases[] = {
        {"a=candidate:1 1 UDP 2015364095 192.168.1.20 7777 typ host", false},
        {"a=candidate:1 1 UDP 2015364095 100.64.0.7 7777 typ host", true},
        {"candidate:1 1 UDP 2015364095 203.0.113.9 7777 typ srflx raddr 10.0.0.1 rport 1", true},
        {"1 1 UDP 2015364095 198.51.100.4 7777 typ host", true},
        {"a=candidate:1\t1  UDP\t2015364095   203.0.113.9 7777 typ host", true},
        {"a=candidate:1 1 UDP 2015364095 10.1.2.3 7777 typ host", false},
        {"a=candidate:1 1 UDP 2015364095 127.0.0.1 7777 typ host", false},
        {"a=candidate:1 1 UDP 2015364095 169.254.3.4 7777 typ host", false},
        {"a=candidate:1 1 UDP 2015364095 172.16.0.1 7777 typ host", false},
        {"a=candidate:1 1 UDP 2015364095 172.31.255.1 7777 typ host", false},
        {"a=candidate:1 1 UDP 2015364095 172.32.0.1 7777 typ host", true},
        {"a=candidate:1 1 UDP 2015364095 host.example 7777 typ host", false},
        {"a=candidate:1 1 UDP 2015364095 2001:db8::1 7777 typ host", false},
        {"a=candidate:1 1 UDP 2015364095 203.0.113.256 7777 typ host", false},
        {"a=candidate:1 1 UDP 2015364095 203.0.113 7777 typ host", false},
        {"a=candidate:1 1 UDP 2015364095", false},
    };
    for (const Case& c : cases) EXPECT_EQ(onet_ice::candidate_is_public(c.line), c.is_public) << c.line;
}

TEST(IceTables, the_selected_path_is_relay_when_either_side_is)
{
    // With no relay on either side, the remote type is reported: a local host with a remote prflx
    // gives "prflx", and a local srflx with a remote host gives "host". The local type is the
    // fallback when the remote line has no readable type, as with "garbage", and two empty lines
    // give "unknown".
    struct Case {
        const char* local;
        const char* remote;
        const char* kind;
    } cases[] = {
        {"a=candidate:3 1 UDP 5 1.2.3.4 1 typ relay", "a=candidate:1 1 UDP 5 1.2.3.5 1 typ host", "relay"},
        {"a=candidate:1 1 UDP 5 1.2.3.4 1 typ host", "a=candidate:3 1 UDP 5 1.2.3.5 1 typ relay", "relay"},
        {"a=candidate:1 1 UDP 5 1.2.3.4 1 typ host", "a=candidate:2 1 UDP 5 1.2.3.5 1 typ prflx", "prflx"},
        {"a=candidate:2 1 UDP 5 1.2.3.4 1 typ srflx", "garbage", "srflx"},
        {"a=candidate:2 1 UDP 5 1.2.3.4 1 typ srflx", "a=candidate:1 1 UDP 5 1.2.3.5 1 typ host", "host"},
        {"", "", "unknown"},
    };
    for (const Case& c : cases) EXPECT_STREQ(onet_ice::selected_path_kind(c.local, c.remote), c.kind) << c.local << " / " << c.remote;
}

// ---- one agent, no peer ----

// A TURN server that is never there: 127.0.0.1 on the discard port. Enough for
// the agent to count as TURN-capable; relayed candidates never arrive.
ONetIceConfig dead_turn_config(bool controlling, bool force_relay = false)
{
    ONetIceConfig c = loopback_config(controlling);
    // These fields are plain pointers. String literals last for the whole program, so the returned
    // copy of the config stays valid after this function ends.
    c.turn_host = "127.0.0.1";
    c.turn_port = 9;
    c.turn_user = "u";
    c.turn_password = "p";
    c.force_relay = force_relay ? 1 : 0;
    return c;
}

// Owns agents made in a test and destroys them at the end.
class IceAgent : public ::testing::Test {
protected:
    // The fixture runs this even when an ASSERT leaves the test body early, so agents are
    // destroyed on that path as well.
    void TearDown() override
    {
        for (ONetIceAgent* a : agents_) onet_ice_agent_destroy(a);
    }
    // The End is passed as the callback's user pointer, so signals raised during creation are
    // already recorded. end->agent is filled in afterwards, which is soon enough because on_signal
    // does not read it and only deliver() does. Without an End the agent gets no callback.
    ONetIceAgent* make(const ONetIceConfig& c, End* end = nullptr)
    {
        ONetIceAgent* a = onet_ice_agent_create(&c, end ? End::on_signal : nullptr, end);
        if (a) agents_.push_back(a);
        if (end) end->agent = a;
        return a;
    }
    // Holds the agents that were really created. A failed create returns null to the test and is
    // not stored.
    std::vector<ONetIceAgent*> agents_;
};

// Builds the smallest description a test needs. ICE asks for a ufrag of at least four characters
// and a password of at least 22, and this password has exactly 22. Only the ufrag and the
// candidates vary, so two descriptions can differ in their ufrag alone.
std::string description(const char* ufrag, const std::string& candidates = "")
{
    return std::string("a=ice-ufrag:") + ufrag + "\r\na=ice-pwd:0123456789abcdefghijkl\r\n" + candidates;
}

// The fields that are not set here are zero. Text longer than the signal's buffer is cut and still
// terminated by snprintf.
ONetSignal signal_of(uint32_t type, const std::string& text, uint8_t flag = 0)
{
    ONetSignal s{};
    s.type = type;
    s.flag = flag;
    snprintf(s.text, sizeof s.text, "%s", text.c_str());
    return s;
}

// The callbacks are called directly from the test thread, so the contents of the rings are exact
// and do not depend on network timing.
TEST_F(IceAgent, rings_keep_the_newest_entries_and_skip_what_does_not_fit)
{
    End end;
    ONetIceAgent* a = make(loopback_config(true), &end);
    ASSERT_NE(a, nullptr);

    const int entries = int(kONetIceRxEntries);
    // The bound is inclusive, so one datagram more than the ring holds goes in. Number 0 is pushed
    // out and number 1 becomes the oldest.
    for (int i = 0; i <= entries; ++i) {
        const std::string d = "datagram " + std::to_string(i);
        onet_ice::on_recv(nullptr, d.data(), d.size(), a);
    }
    // One byte over the largest datagram the ring takes; a 2,048-byte one is accepted further
    // down.
    const std::string big(2049, 'b');
    onet_ice::on_recv(nullptr, big.data(), big.size(), a);
    onet_ice::on_recv(nullptr, big.data(), 0, a);
    EXPECT_EQ(a->rx_count, kONetIceRxEntries) << "one more pushed out the oldest; 2,049 and 0 bytes are never queued";
    char buf[kONetIceRxBytes];
    size_t length = 0;
    ASSERT_EQ(onet_ice_agent_take_datagram(a, buf, sizeof buf, &length), 1);
    EXPECT_EQ(std::string(buf, length), "datagram 1");
    // Starts at 2 because number 1 has just been taken. After the last round the buffer holds the
    // newest entry, which shows that the order was kept up to the end.
    for (int i = 2; i <= entries; ++i) ASSERT_EQ(onet_ice_agent_take_datagram(a, buf, sizeof buf, &length), 1);
    EXPECT_EQ(std::string(buf, length), "datagram " + std::to_string(entries));
    EXPECT_EQ(onet_ice_agent_take_datagram(a, buf, sizeof buf, &length), 0);
    // An empty ring also sets the length to 0, so a caller does not see the size of the datagram
    // before.
    EXPECT_EQ(length, 0u);
    onet_ice::on_recv(nullptr, big.data(), 2048, a);
    ASSERT_EQ(onet_ice_agent_take_datagram(a, buf, 100, &length), 1);
    EXPECT_EQ(length, 100u) << "a datagram longer than the caller's buffer is cut to it";

    // The candidate ring holds 32 entries, so the 33rd pushes out "cand 0". The empty and null
    // candidates that follow must not take a slot, or "cand 1" would be lost too.
    for (int i = 0; i < 33; ++i) onet_ice::on_candidate(nullptr, ("cand " + std::to_string(i)).c_str(), a);
    onet_ice::on_candidate(nullptr, "", a);
    onet_ice::on_candidate(nullptr, nullptr, a);
    onet_ice::on_gathering_done(nullptr, a);
    // The callbacks only queue, and the signals come out in the poll. Clearing here leaves just
    // that poll's output: 32 candidates and one end marker, 33 in all.
    end.emitted.clear();
    onet_ice_agent_poll(a);
    const std::vector<std::string> lines = end.emitted_texts(kONetSignalLocalCandidate);
    ASSERT_EQ(lines.size(), 32u);
    EXPECT_EQ(lines.front(), "cand 1");
    EXPECT_EQ(lines.back(), "cand 32");
    ASSERT_EQ(end.emitted.size(), 33u);
    EXPECT_EQ(end.emitted.back().type, uint32_t(kONetSignalEndOfCandidates)) << "after the candidates";
    end.emitted.clear();
    onet_ice_agent_poll(a);
    EXPECT_TRUE(end.emitted.empty()) << "the end of gathering is reported once";

    // An overlong candidate is cut to 279 characters and still signalled, not dropped. It comes
    // alone, without another end marker.
    onet_ice::on_candidate(nullptr, std::string(400, 'c').c_str(), a);
    onet_ice_agent_poll(a);
    ASSERT_EQ(end.emitted.size(), 1u);
    EXPECT_EQ(std::string(end.emitted[0].text), std::string(279, 'c'));
}

// Between two drains of a session's pump a state-transfer sender may put its
// whole window on the pair (262,144 bytes: 235 chunks) and, after going back
// to a gap, send it again; an entry pushed out is a chunk lost.
TEST_F(IceAgent, the_receive_ring_holds_a_transfer_window_sent_twice)
{
    ONetIceAgent* a = make(loopback_config(true));
    ASSERT_NE(a, nullptr);
    // Rounds up, so that a last, partly filled chunk is counted as a datagram too.
    const int window = (262144 + int(kONetChunkBytes) - 1) / int(kONetChunkBytes);
    std::string chunk(kONetChunkBytes + 30, 'c');
    for (int i = 0; i < 2 * window; ++i) {
        // Adding the index to 10000000 keeps the number at eight digits, so the replacement never
        // changes the datagram's length. With 235 chunks to a window the numbers run from 10000000
        // to 10000469.
        chunk.replace(0, 8, std::to_string(10000000 + i));
        onet_ice::on_recv(nullptr, chunk.data(), chunk.size(), a);
    }
    char buf[kONetIceRxBytes];
    size_t length = 0;
    for (int i = 0; i < 2 * window; ++i) {
        // ASSERT stops at the first gap. After one lost entry the numbers that follow would all be
        // off, and the failures would repeat for the rest of the loop.
        ASSERT_EQ(onet_ice_agent_take_datagram(a, buf, sizeof buf, &length), 1) << "datagram " << i;
        ASSERT_EQ(std::string(buf, 8), std::to_string(10000000 + i)) << "kept in order, none pushed out";
        ASSERT_EQ(length, chunk.size());
    }
    EXPECT_EQ(onet_ice_agent_take_datagram(a, buf, sizeof buf, &length), 0);
}

TEST_F(IceAgent, relay_only_agents_take_and_queue_relay_candidates_only)
{
    End end;
    // The message is printed while the agent is created, so the capture has to start before
    // make().
    CaptureStderr();
    ONetIceAgent* a = make(dead_turn_config(true, true), &end);
    const std::string log = GetCapturedStderr();
    ASSERT_NE(a, nullptr);
    EXPECT_NE(log.find("onet_ice: force_relay — strip non-relay from SDP/trickle"), std::string::npos) << log;

    // Local candidates are filtered on their way to the peer: both go through the callback, and
    // the poll hands out the relayed one alone.
    onet_ice::on_candidate(nullptr, "a=candidate:1 1 UDP 9 10.0.0.2 5 typ host", a);
    onet_ice::on_candidate(nullptr, "a=candidate:3 1 UDP 9 127.0.0.1 5 typ relay raddr 10.0.0.2 rport 5", a);
    onet_ice_agent_poll(a);
    ASSERT_EQ(end.emitted_texts(kONetSignalLocalCandidate).size(), 1u);
    EXPECT_NE(end.emitted_texts(kONetSignalLocalCandidate)[0].find("typ relay"), std::string::npos);

    const ONetSignal host = signal_of(kONetSignalRemoteCandidate, "a=candidate:1 1 UDP 9 203.0.113.9 5 typ host");
    const ONetSignal relay =
        signal_of(kONetSignalRemoteCandidate, "a=candidate:3 1 UDP 9 127.0.0.1 5 typ relay raddr 1.2.3.4 rport 5");
    onet_ice_agent_push_signal(a, &host);
    onet_ice_agent_push_signal(a, &relay);
    EXPECT_EQ(a->remote_candidates, 1u) << "a non-relay remote candidate is not taken";
    EXPECT_EQ(a->remote_public_candidates, 0u);

    // Without a TURN server the agent says so and still works on host candidates.
    ONetIceConfig no_password = dead_turn_config(true, true);
    // A TURN server without a password does not count, so turn_count stays 0 even though host,
    // port and user are given. The agent is still created and gathering still succeeds.
    no_password.turn_password = nullptr;
    CaptureStderr();
    ONetIceAgent* bare = make(no_password);
    EXPECT_NE(GetCapturedStderr().find("onet_ice: force_relay set but no TURN server in ONetIceConfig"),
              std::string::npos);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->turn_count, 0);
    EXPECT_EQ(ice_gather_now(bare), 0);
}

TEST_F(IceAgent, remote_candidates_are_counted_and_classified)
{
    ONetIceAgent* a = make(loopback_config(false)); // never gathers: nothing is sent anywhere
    ASSERT_NE(a, nullptr);
    const char* lines[] = {
        "a=candidate:1 1 UDP 2015364095 192.168.1.20 7777 typ host",
        "candidate:2 1 UDP 1694498815 203.0.113.9 7777 typ srflx raddr 192.168.1.20 rport 7777",
        "a=candidate:3 1 UDP 2015364095 host.example 7777 typ host",
        "a=candidate:4 1 UDP 2015364095 100.64.0.7 7777 typ host",
    };
    for (const char* line : lines) {
        const ONetSignal s = signal_of(kONetSignalRemoteCandidate, line);
        onet_ice_agent_push_signal(a, &s);
    }
    EXPECT_EQ(a->remote_candidates, 4u);
    EXPECT_EQ(a->remote_public_candidates, 2u);

    // Types the owner never pushes, empty texts and null arguments change nothing.
    for (const ONetSignal& s : {signal_of(kONetSignalRemoteCandidate, ""), signal_of(kONetSignalLocalCandidate, lines[1]),
                                signal_of(kONetSignalLocalDescription, description("zzzz")), signal_of(99, lines[1]),
                                signal_of(kONetSignalRemoteDescription, "")})
        onet_ice_agent_push_signal(a, &s);
    onet_ice_agent_push_signal(a, nullptr);
    // This description would be valid for a real agent, so the null agent is the only reason it
    // has no effect.
    const ONetSignal any = signal_of(kONetSignalRemoteDescription, description("yyyy"));
    onet_ice_agent_push_signal(nullptr, &any);
    EXPECT_EQ(a->remote_candidates, 4u);
    // This agent would gather on a description, so one taken by mistake would show in
    // remote_described or in gathered.
    EXPECT_EQ(a->remote_described, 0u);
    EXPECT_EQ(a->gathered, 0u);
}

TEST_F(IceAgent, the_relay_only_restart_happens_once_and_only_with_a_turn_server)
{
    ONetIceConfig no_turn = loopback_config(true);
    ONetIceConfig no_password = dead_turn_config(true);
    no_password.turn_password = "";
    // An empty password is refused just like a missing server. The refusal must leave both flags
    // clear, so that the agent is not marked as relay-only or as having used its one restart.
    for (const ONetIceConfig* c : {&no_turn, &no_password}) {
        ONetIceAgent* a = make(*c);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(onet_ice_agent_restart_force_relay(a), -1);
        EXPECT_EQ(a->force_relay, 0u);
        EXPECT_EQ(a->relay_fallback_done, 0u);
    }
    EXPECT_EQ(onet_ice_agent_restart_force_relay(nullptr), -1);

    for (const bool controlling : {true, false}) {
        SCOPED_TRACE(controlling ? "may gather" : "waits for the peer");
        End end;
        ONetIceAgent* a = make(dead_turn_config(controlling), &end);
        ASSERT_NE(a, nullptr);
        if (controlling) {
            // The agent that may gather does so first, so the restart replaces a running gather.
            // The other one is restarted before it has gathered.
            ASSERT_EQ(ice_gather_now(a), 0);
        }
        // Gives the old session something to leave behind: a received datagram, a queued candidate
        // and a count of the peer's candidates. The count is set by hand, so no real candidates
        // are needed.
        onet_ice::on_recv(nullptr, "x", 1, a);
        onet_ice::on_candidate(nullptr, "a=candidate:1 1 UDP 9 10.0.0.2 5 typ relay", a);
        a->remote_candidates = 3;
        // Drops the signals of the first gather, so the descriptions counted below come from the
        // restart itself.
        end.emitted.clear();

        CaptureStderr();
        EXPECT_EQ(onet_ice_agent_restart_force_relay(a), 0);
        EXPECT_NE(GetCapturedStderr().find("onet_ice: auto TURN fallback — restarting ICE with force_relay"),
                  std::string::npos);
        EXPECT_EQ(a->force_relay, 1u);
        EXPECT_EQ(a->relay_fallback_done, 1u);
        EXPECT_NE(a->juice_agent, nullptr);
        EXPECT_EQ(a->rx_count, 0u);
        EXPECT_EQ(a->remote_candidates, 0u);
        // An agent with permission gathers again within the restart call. One without it marks the
        // gather as deferred and sends no description yet, because it waits for the peer's.
        EXPECT_EQ(a->gathered, controlling ? 1u : 0u);
        EXPECT_EQ(a->gather_deferred, controlling ? 0u : 1u);
        // No poll has run since the restart, so the description must have been signalled during
        // the call.
        const std::vector<std::string> descriptions = end.emitted_texts(kONetSignalLocalDescription);
        ASSERT_EQ(descriptions.size(), controlling ? 1u : 0u);
        if (controlling) {
            EXPECT_EQ(descriptions[0].find("typ host"), std::string::npos) << descriptions[0];
        }

        // The first restart set relay_fallback_done, and that refuses this one although the TURN
        // server is still configured.
        EXPECT_EQ(onet_ice_agent_restart_force_relay(a), -1) << "only once";
    }
}

TEST_F(IceAgent, a_second_remote_description_adopts_the_peers_relay_only_restart)
{
    const std::string host = "a=candidate:1 1 UDP 2015364095 127.0.0.1 9 typ host\r\n";
    for (const bool with_turn : {true, false}) {
        SCOPED_TRACE(with_turn ? "TURN-capable" : "no TURN server");
        End end;
        ONetIceAgent* a = make(with_turn ? dead_turn_config(false) : loopback_config(false), &end);
        ASSERT_NE(a, nullptr);
        // Taken as the start of the session: the agent stores it, gathers and answers with its own
        // description.
        const ONetSignal first = signal_of(kONetSignalRemoteDescription, description("aaaa", host));
        onet_ice_agent_push_signal(a, &first);
        EXPECT_EQ(a->remote_described, 1u);
        EXPECT_EQ(a->gathered, 1u) << "an agent that waits for the peer gathers on its description";
        ASSERT_EQ(end.emitted_texts(kONetSignalLocalDescription).size(), 1u);

        CaptureStderr();
        // Carries the same candidate and password under another ufrag, which is how the agent can
        // tell a restarted peer.
        const ONetSignal second = signal_of(kONetSignalRemoteDescription, description("bbbb", host));
        onet_ice_agent_push_signal(a, &second);
        const std::string log = GetCapturedStderr();
        // Compares two booleans, so the test also fails if the message appears for the agent
        // without a TURN server.
        EXPECT_EQ(log.find("onet_ice: peer ICE restart — adopting force_relay") != std::string::npos, with_turn) << log;
        EXPECT_EQ(a->force_relay, with_turn ? 1u : 0u);
        EXPECT_EQ(a->relay_fallback_done, with_turn ? 1u : 0u);
        // Still set after the restart, because the description that caused it is applied to the
        // new session. Without that the agent would wait for a description the peer has already
        // sent.
        EXPECT_EQ(a->remote_described, 1u);
        const std::vector<std::string> descriptions = end.emitted_texts(kONetSignalLocalDescription);
        ASSERT_EQ(descriptions.size(), 2u) << "the restarted agent answers with a new description";
        // The prefix "a=ice-ufrag:" is 12 characters long, so the first 20 reach into the ufrag. A
        // restarted session must have a new one.
        EXPECT_NE(descriptions[1].substr(0, 20), descriptions[0].substr(0, 20)) << "the agent restarts either way";
        EXPECT_EQ(descriptions[1].find("typ host") == std::string::npos, with_turn);
        // Refused for two reasons: with TURN the adopted restart has used up the one fallback, and
        // without TURN there is no server to fall back to.
        EXPECT_EQ(onet_ice_agent_restart_force_relay(a), -1);
    }
}

TEST_F(IceAgent, gathering_waits_for_permission_or_the_peers_description)
{
    End end;
    ONetIceAgent* a = make(loopback_config(false), &end);
    ASSERT_NE(a, nullptr);
    // Marks a gather as waiting, so that the permission signal has something to release.
    a->gather_deferred = 1;
    // The flag carries the answer: 0 leaves the gather waiting and 1 starts it at once, within the
    // push.
    const ONetSignal deny = signal_of(kONetSignalGatherPermission, "", 0);
    onet_ice_agent_push_signal(a, &deny);
    EXPECT_EQ(a->gathered, 0u);
    const ONetSignal allow = signal_of(kONetSignalGatherPermission, "", 1);
    onet_ice_agent_push_signal(a, &allow);
    EXPECT_EQ(a->gather_allowed, 1u);
    EXPECT_EQ(a->gathered, 1u);
    EXPECT_EQ(a->gather_deferred, 0u);
    ASSERT_EQ(end.emitted_texts(kONetSignalLocalDescription).size(), 1u);
    const std::string text = end.emitted_texts(kONetSignalLocalDescription)[0];
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // check.
    EXPECT_EQ(text.rfind("a=ice-ufrag:", 0), 0u) << text;
    EXPECT_NE(text.find("\r\na=candidate:1 1 UDP "), std::string::npos) << text;
    EXPECT_NE(text.find(" 127.0.0.1 "), std::string::npos) << "the bound address is the host candidate";
    EXPECT_EQ(ice_gather_now(a), 0) << "a second gather does nothing";
    EXPECT_EQ(end.emitted_texts(kONetSignalLocalDescription).size(), 1u);
}

// ---- two agents ----

// Polls both agents and relays what they signalled, as a lobby would.
void exchange(Link& link)
{
    // Polling comes first, so signals it produces are delivered in the same round. What a answers
    // while it takes its inbox also reaches b in this round, while b's answers wait in a's inbox
    // for the next one.
    onet_ice_agent_poll(link.a.agent);
    onet_ice_agent_poll(link.b.agent);
    link.a.deliver();
    link.b.deliver();
}

// Both sides are checked because one agent can reach state 4 while the other is still working. The
// tests read the selected pair and send data after this holds.
bool both_completed(const Link& link)
{
    return onet_ice::agent_state(link.a.agent) == 4 && onet_ice::agent_state(link.b.agent) == 4;
}

// Sends `text` from one agent until the other has it (the first datagrams may
// go before the far side has its pair).
bool carry(ONetIceAgent* from, ONetIceAgent* to, const std::string& text)
{
    // Stays true once set. Each step sends again, so copies of the text may remain for a later
    // call; they do no harm there, since a datagram counts only if it equals the text being sent.
    bool got = false;
    return run_until(
        [&] {
            onet_ice_transport_send(from, text.data(), text.size());
            char buf[kONetIceRxBytes];
            size_t length = 0;
            while (onet_ice_agent_take_datagram(to, buf, sizeof buf, &length))
                if (std::string(buf, length) == text) got = true;
        },
        [&] { return got; }, 3000);
}

// The receive and send buffer sizes of this process's UDP socket bound to
// "a.b.c.d:port"; false when there is none.
bool socket_buffers(const std::string& address, int* receive, int* send)
{
    sockaddr_in want{};
    // Splits at the last colon. Text without one, or with an address part that is not dotted IPv4,
    // gives false.
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || inet_pton(AF_INET, address.substr(0, colon).c_str(), &want.sin_addr) != 1)
        return false;
    want.sin_port = htons(uint16_t(atoi(address.c_str() + colon + 1)));
    // The cap keeps the scan short where the process may open a very large number of descriptors.
    const long open_max = std::min(sysconf(_SC_OPEN_MAX), 65536L);
    // The socket belongs to the ICE layer and its descriptor is not at hand, so each possible
    // number is tried. getsockname fails on closed descriptors and on files, which skips them.
    for (int fd = 0; fd < open_max; ++fd) {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        // The type is checked as well because a TCP socket can be bound to the same address and
        // port as a UDP one.
        int type = 0;
        socklen_t type_len = sizeof type;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
            a.sin_port != want.sin_port || a.sin_addr.s_addr != want.sin_addr.s_addr ||
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM)
            continue;
        socklen_t size_len = sizeof(int);
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, receive, &size_len);
        // getsockopt writes the result's size back into this variable, so it is set again before
        // the second call.
        size_len = sizeof(int);
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, send, &size_len);
        return true;
    }
    return false;
}

// The most a program may ask the kernel for (it books twice what it grants).
long system_cap(const char* name)
{
    std::ifstream in(std::string("/proc/sys/net/core/") + name);
    // Stays 0 if the file cannot be read. The expected minimum is then 0 too, and the buffer check
    // passes for any size.
    long value = 0;
    in >> value;
    return 2 * value;
}

TEST_F(IceAgent, two_agents_on_loopback_connect_and_carry_datagrams_both_ways)
{
    Link link;
    ASSERT_NE(make(loopback_config(true), &link.a), nullptr);
    ASSERT_NE(make(loopback_config(false), &link.b), nullptr);
    char kind[16];
    onet_ice_agent_selected_info(link.a.agent, kind, sizeof kind, nullptr, 0, nullptr, 0);
    EXPECT_STREQ(kind, "unknown") << "no pair yet";
    EXPECT_EQ(onet_ice_transport_send(link.a.agent, "x", 1), -1) << "nothing to send on yet";

    // Only a is told to gather. b has no permission and starts when a's description reaches it
    // through exchange().
    ASSERT_EQ(ice_gather_now(link.a.agent), 0);
    ASSERT_TRUE(run_until([&] { exchange(link); }, [&] { return both_completed(link); }))
        << "states " << link.a.agent->state << " " << link.b.agent->state;

    ASSERT_FALSE(link.a.emitted.empty());
    EXPECT_EQ(link.a.emitted.front().type, uint32_t(kONetSignalLocalDescription));
    EXPECT_FALSE(link.b.emitted_texts(kONetSignalLocalDescription).empty()) << "the answer to the description";

    char local[96], remote[96], peer_local[96], peer_remote[96];
    onet_ice_agent_selected_info(link.a.agent, kind, sizeof kind, local, sizeof local, remote, sizeof remote);
    EXPECT_STREQ(kind, "host");
    onet_ice_agent_selected_info(link.b.agent, nullptr, 0, peer_local, sizeof peer_local, peer_remote,
                                 sizeof peer_remote);
    EXPECT_EQ(std::string(local).rfind("127.0.0.1:", 0), 0u) << local;
    // Each side's local address must be the other's remote one, which shows that both selected the
    // same pair.
    EXPECT_STREQ(local, peer_remote);
    EXPECT_STREQ(remote, peer_local);

    // A state-transfer window arrives in one burst: the selected socket takes
    // two of them (2 MiB), or as much as the system lets a program have.
    for (const char* address : {local, remote}) {
        SCOPED_TRACE(address);
        int receive = 0, send = 0;
        ASSERT_TRUE(socket_buffers(address, &receive, &send));
        // The smaller value is the one required. With an rmem_max of 212,992, for example, the cap
        // is 425,984 bytes and that is enough; the full 2,097,152 is required where the system
        // allows it.
        EXPECT_GE(receive, std::min(system_cap("rmem_max"), 2L << 20));
        EXPECT_GE(send, std::min(system_cap("wmem_max"), 2L << 20));
    }

    EXPECT_TRUE(carry(link.a.agent, link.b.agent, "from a"));
    EXPECT_TRUE(carry(link.b.agent, link.a.agent, "from b"));
    const std::string largest(kONetMaxDatagram, 's');
    EXPECT_TRUE(carry(link.a.agent, link.b.agent, largest)) << "a whole session datagram";
}

TEST_F(IceAgent, relay_only_agents_select_a_relayed_pair_through_turn)
{
    // relay_config stores pointers into these strings, so the Turn has to outlive the configs made
    // from it.
    const Turn turn = test_turn();
    if (!turn.available) GTEST_SKIP() << turn.why;
    Link link;
    ASSERT_NE(make(relay_config(turn, true), &link.a), nullptr);
    ASSERT_NE(make(relay_config(turn, false), &link.b), nullptr);
    ASSERT_EQ(ice_gather_now(link.a.agent), 0);
    // Allows 8 seconds in place of the default 5, as the agents must first obtain their relayed
    // addresses from the server.
    ASSERT_TRUE(run_until([&] { exchange(link); }, [&] { return both_completed(link); }, 8000))
        << "states " << link.a.agent->state << " " << link.b.agent->state;

    char kind[16];
    onet_ice_agent_selected_info(link.a.agent, kind, sizeof kind, nullptr, 0, nullptr, 0);
    EXPECT_STREQ(kind, "relay");
    // Looks at what was signalled and not just at the chosen pair, since a host address could leak
    // to the peer even when the relayed pair wins.
    for (const End* end : {&link.a, &link.b}) {
        for (const ONetSignal& s : end->emitted) {
            if (s.type != kONetSignalLocalDescription && s.type != kONetSignalLocalCandidate) continue;
            EXPECT_EQ(std::string(s.text).find("typ host"), std::string::npos) << "signalled: " << s.text;
        }
        EXPECT_FALSE(end->emitted_texts(kONetSignalLocalCandidate).empty()) << "the relayed candidate is trickled";
    }
    EXPECT_TRUE(carry(link.a.agent, link.b.agent, "through the relay"));
    EXPECT_TRUE(carry(link.b.agent, link.a.agent, "and back"));
}

} // namespace
