// The session pump: the HELLO / READY / START handshake and its timers on an
// injected clock, the delay a guest takes from the host, recovery from a lost
// START, keep-alive and DELAY_SYNC repetition, relay-fallback supervision of
// the ICE agent through its seam, and the statistics snapshot.
#include "net/onet/onet.h"
#include "tests/net/net_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace net_test;

// Resets a process-wide counter before and after each test. The count outlives any one session, so
// a refusal logged in one test would otherwise silence the message another test expects.
class OnetSession : public ::testing::Test {
protected:
    void SetUp() override { g_onet_delay_mismatch_logged = 0; }
    void TearDown() override { g_onet_delay_mismatch_logged = 0; }
};

Bytes hello(uint8_t slot, uint8_t slot_count, uint8_t delay)
{
    // Each triple gives offset, width and value: slot, slot count and delay sit in adjacent single
    // bytes at 10, 11 and 12 of an 18-byte frame.
    return frame_by_layout(ONET_HELLO, 18, {{10, 1, slot}, {11, 1, slot_count}, {12, 1, delay}});
}

Bytes ready(uint8_t slot)
{
    return frame_by_layout(ONET_READY, 18, {{10, 1, slot}});
}

Bytes start(uint32_t frame = 0)
{
    // The buffer starts at 20 bytes and is then cut to the length the encoder returns, so the
    // receiver sees exactly one encoded frame.
    Bytes b(20);
    b.resize(size_t(onet_proto_encode_start(b.data(), b.size(), kMagic, kWord, frame)));
    return b;
}

// Counts the frames of each type a link carries, per direction.
struct Tally {
    // Indexed by link direction: 0 holds what the host sends, 1 what the guest sends.
    std::map<uint16_t, int> sent[2];
    LinkPolicy policy()
    {
        // The observer keeps a pointer to this Tally, so the Tally must outlive the link that uses
        // the policy. The tests declare it before the pair, which makes it the last to be
        // destroyed.
        LinkPolicy p;
        p.observe = [this](int d, const uint8_t* data, size_t n) { ++sent[d][frame_type(data, n)]; };
        return p;
    }
};

TEST_F(OnetSession, udp_peers_connect_and_the_host_starts_once)
{
    Tally tally;
    UdpPair pair(tally.policy());
    ASSERT_TRUE(pair.connect());
    EXPECT_EQ(pair.host->current_frame, 0u);
    EXPECT_EQ(pair.guest->current_frame, 0u);
    for (int i = 0; i < 500; ++i) pair.step(); // half a second of running
    EXPECT_EQ(tally.sent[0][ONET_START], 1);
    EXPECT_EQ(tally.sent[1][ONET_START], 0);
    EXPECT_TRUE(pair.host->start_sent);
    EXPECT_FALSE(pair.guest->start_sent);
    // Adding both counters lets one check cover both ends: a foreign frame received on either side
    // makes the sum nonzero.
    EXPECT_EQ(pair.guest->transport.rx_foreign + pair.host->transport.rx_foreign, 0u);

    // Running and not paused: no HELLO or READY any more; inputs flow.
    const int hellos = tally.sent[0][ONET_HELLO] + tally.sent[1][ONET_HELLO];
    const int readies = tally.sent[0][ONET_READY] + tally.sent[1][ONET_READY];
    // 300 steps cover 300 ms, three times the 100 ms handshake interval, so a HELLO or READY that
    // still repeated would change the counts taken above.
    for (int i = 0; i < 300; ++i) pair.step();
    EXPECT_EQ(tally.sent[0][ONET_HELLO] + tally.sent[1][ONET_HELLO], hellos);
    EXPECT_EQ(tally.sent[0][ONET_READY] + tally.sent[1][ONET_READY], readies);
    EXPECT_GT(tally.sent[0][ONET_INPUT], 0);
    EXPECT_GT(tally.sent[1][ONET_INPUT], 0);
}

TEST_F(OnetSession, hello_and_ready_repeat_every_100_ms_until_the_peer_answers)
{
    FakeClock clock;
    Session host({}, &clock);
    Mailbox box;
    box.attach(host.get());
    // The first pump sends at once and later ones wait for the interval. The loop ends with the
    // clock at 1400 but without a pump at that time, which is why the next pump sends the fifth
    // HELLO and READY.
    for (clock.now = 1000; clock.now < 1400; clock.now += 10) onet_session_pump(host.get());
    EXPECT_EQ(box.sent_of(ONET_HELLO).size(), 4u); // 1000, 1100, 1200, 1300
    EXPECT_EQ(box.sent_of(ONET_READY).size(), 4u);
    EXPECT_EQ(host->state, 1u);
    EXPECT_TRUE(host->ready_announced);

    box.inbox.push_back(hello(1, 3, 2)); // another slot count: ignored
    onet_session_pump(host.get());       // (and the HELLO of 1400 goes out)
    EXPECT_EQ(host->state, 1u);
    // The slot count now matches the session's two slots, so this HELLO is accepted and moves the
    // host from state 1 to 2.
    box.inbox.push_back(hello(1, 2, 2));
    onet_session_pump(host.get());
    EXPECT_EQ(host->state, 2u);
    // Starts again at 1400, where both frames have already gone out. Only the READY of 1500 is
    // added, making six, while HELLO stays at five because state 2 no longer sends it.
    for (clock.now = 1400; clock.now < 1600; clock.now += 10) onet_session_pump(host.get());
    EXPECT_EQ(box.sent_of(ONET_HELLO).size(), 5u) << "HELLO only in hello";
    EXPECT_EQ(box.sent_of(ONET_READY).size(), 6u);
    EXPECT_TRUE(box.sent_of(ONET_START).empty()) << "slot 1 is not ready yet";

    box.inbox.push_back(ready(1));
    onet_session_pump(host.get());
    EXPECT_EQ(host->state, 3u);
    EXPECT_EQ(box.sent_of(ONET_START).size(), 1u);
    EXPECT_EQ(box.sent_of(ONET_START)[0].start_frame, 0u);
}

TEST_F(OnetSession, slots_outside_the_mask_never_block_start)
{
    FakeClock clock;
    SessionConfig c;
    c.slot_count = 3;
    // Slot 2 is within the slot count but its mask bit is clear, so the host has only slot 1 to
    // wait for.
    c.slot_mask = 0b011;
    Session host(c, &clock);
    Mailbox box;
    box.attach(host.get());
    onet_session_pump(host.get());
    EXPECT_EQ(host->state, 1u);
    // No HELLO precedes this READY. It alone takes the host from state 1 to 3, and START goes out
    // within the same pump.
    box.inbox.push_back(ready(1));
    onet_session_pump(host.get());
    EXPECT_EQ(host->state, 3u);
    // Slot 2 sent nothing. It reads as ready because the mask leaves it out, so the start
    // condition can look at the slots alike.
    EXPECT_TRUE(host->ready[2]);
    EXPECT_EQ(box.sent_of(ONET_START).size(), 1u);
}

TEST_F(OnetSession, a_guest_takes_the_host_s_delay_while_it_can)
{
    struct Case {
        const char* name;
        uint32_t state;
        uint32_t current_frame;
        uint8_t hello_slot;
        uint8_t hello_delay;
        uint8_t expect_delay;
        bool expect_seeded; // local frames up to the new delay marked present
    };
    // The guest begins with delay 2, so an expected 2 means the HELLO was refused. The accepted
    // delay is 6; 1 and 21 lie just outside the range. Once state 3 is reached, a delay is still
    // taken at frame 0 but not at frame 10, and at frame 0 no local frames are marked.
    const Case cases[] = {
        {"before running", 1, 0, 0, 6, 6, true},
        {"delay 1 is out of range", 1, 0, 0, 1, 2, false},
        {"delay 21 is out of range", 1, 0, 0, 21, 2, false},
        {"only the host's HELLO counts", 1, 0, 2, 6, 2, false},
        {"running at frame 0", 3, 0, 0, 6, 6, false},
        {"running past frame 0", 3, 10, 0, 6, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        SessionConfig config = guest_config();
        config.slot_count = 3;
        Session guest(config, &clock);
        Mailbox box;
        box.attach(guest.get());
        // State and frame are written directly, so each row tests one moment of the session
        // without playing the handshake up to it.
        guest->state = c.state;
        guest->current_frame = c.current_frame;
        guest->inputs_paused = 1; // keeps bundles out of the way
        box.inbox.push_back(hello(c.hello_slot, 3, c.hello_delay));
        testing::internal::CaptureStderr();
        onet_session_pump(guest.get());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(guest->delay, c.expect_delay);
        EXPECT_EQ(guest->input_delay, c.expect_delay);
        // Six is the delay on offer, so frames 0 to 5 are the ones to be marked. Where no marking
        // is expected, all six must be unmarked, including frames 0 and 1, which the old delay of
        // 2 would cover.
        for (uint32_t f = 0; f < 6; ++f)
            EXPECT_EQ(guest->local_inputs[f].present && guest->local_inputs[f].frame == f, c.expect_seeded) << f;
        if (c.state == 3 && c.current_frame > 0) {
            EXPECT_EQ(err, "orbel-net: HELLO delay mismatch local=2 peer=6 after RUNNING — not adopting\n");
        }
    }
    // Of the six rows only the last reaches the refusal that is logged. Out-of-range delays and a
    // HELLO from slot 2 are dropped without counting.
    EXPECT_EQ(g_onet_delay_mismatch_logged, 1);

    // Only the first refusal of the process is written.
    FakeClock clock;
    // A new session with a different delay on offer, 7 instead of 6, still writes nothing, because
    // the count belongs to the process and not to the session.
    Session guest(guest_config(), &clock);
    Mailbox box;
    box.attach(guest.get());
    guest->state = 3;
    guest->current_frame = 5;
    box.inbox.push_back(hello(0, 2, 7));
    testing::internal::CaptureStderr();
    onet_session_pump(guest.get());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A host never takes a delay.
    Session host({}, &clock);
    Mailbox host_box;
    host_box.attach(host.get());
    // Delay 9 would suit a guest that is not yet running, so the host's unchanged 2 comes from its
    // role and not from the range check.
    host_box.inbox.push_back(hello(1, 2, 9));
    onet_session_pump(host.get());
    EXPECT_EQ(host->delay, 2);
}

TEST_F(OnetSession, a_guest_whose_start_was_lost_still_starts)
{
    Tally tally;
    LinkPolicy policy = tally.policy();
    int starts_dropped = 0;
    // Drops the first two STARTs on the host's side of the link. The lambda holds references to
    // locals, so the counter has to be declared before the pair and outlive it.
    policy.drop_if = [&](int d, const uint8_t* data, size_t n) {
        if (d == 0 && frame_type(data, n) == ONET_START && starts_dropped < 2) {
            ++starts_dropped;
            return true;
        }
        return false;
    };
    UdpPair pair(policy);
    ASSERT_TRUE(pair.run_until([&] { return pair.host->state == 3; }, 1000));
    // The guest has heard the host but no START, so for a while the two sides disagree: the host
    // runs while the guest still repeats READY.
    EXPECT_EQ(pair.guest->state, 2u);
    ASSERT_TRUE(pair.connect(1000)) << "the guest's READY brings another START";
    EXPECT_EQ(starts_dropped, 2);
    // The tally also counts frames the link then drops: two lost STARTs and the one that arrived
    // make three.
    EXPECT_EQ(tally.sent[0][ONET_START], 3);
    EXPECT_EQ(pair.guest->current_frame, 0u);
    for (int i = 0; i < 500; ++i) pair.step();
    EXPECT_EQ(tally.sent[0][ONET_START], 3) << "no START once the guest runs";
}

TEST_F(OnetSession, the_host_answers_ready_with_start_at_most_every_100_ms)
{
    FakeClock clock;
    Session host({}, &clock);
    Mailbox box;
    box.attach(host.get());
    box.inbox.push_back(ready(1));
    onet_session_pump(host.get());
    ASSERT_EQ(host->state, 3u);
    ASSERT_EQ(box.sent_of(ONET_START).size(), 1u);
    // The first START went out before the loop. Twenty steps of 10 ms allow one more after 100 ms
    // and one after 200 ms, which gives three in spite of twenty READYs from slot 1.
    for (int i = 0; i < 20; ++i) { // a READY every 10 ms for 200 ms
        clock.now += 10;
        box.inbox.push_back(ready(1));
        box.inbox.push_back(ready(0)); // our own slot: not a peer waiting
        onet_session_pump(host.get());
    }
    EXPECT_EQ(box.sent_of(ONET_START).size(), 3u);

    // A guest never answers READY with START, running or not.
    Session guest(guest_config(), &clock);
    Mailbox guest_box;
    guest_box.attach(guest.get());
    // START alone brings the guest to state 3, without a HELLO or READY from the host before it.
    guest_box.inbox.push_back(start());
    onet_session_pump(guest.get());
    ASSERT_EQ(guest->state, 3u);
    guest_box.inbox.push_back(ready(0));
    // Goes well past the 100 ms limit, so the missing START can't be put down to rate limiting.
    clock.now += 200;
    onet_session_pump(guest.get());
    EXPECT_TRUE(guest_box.sent_of(ONET_START).empty());
}

// The host is the start authority: a START it hears came from someone else
// and must not start the game while a slot has not joined.
TEST_F(OnetSession, start_counts_only_from_the_start_authority)
{
    FakeClock clock;
    SessionConfig c;
    c.slot_count = 3;
    Session host(c, &clock);
    Mailbox box;
    box.attach(host.get());
    box.inbox.push_back(hello(1, 3, 2));
    box.inbox.push_back(ready(1));
    // Frame 40 differs from the host's own 0, so taking over this START would show in
    // current_frame as well as in the state. All three frames are handled in one pump, and the
    // HELLO and READY of slot 1 bring the host no further than state 2.
    box.inbox.push_back(start(40));
    onet_session_pump(host.get());
    EXPECT_EQ(host->state, 2u) << "slot 2 never joined";
    EXPECT_EQ(host->current_frame, 0u);
    EXPECT_TRUE(box.sent_of(ONET_START).empty());
    EXPECT_TRUE(box.sent_of(ONET_INPUT).empty());

    box.inbox.push_back(ready(2));
    onet_session_pump(host.get());
    EXPECT_EQ(host->state, 3u) << "every slot ready: the host starts itself";
    EXPECT_EQ(box.sent_of(ONET_START).size(), 1u);
}

// A guest in a two-slot session has one peer, slot 0. A BYE bearing its own slot or one beyond the
// session must not mark that peer as gone.
TEST_F(OnetSession, bye_counts_only_from_a_slot_of_the_session)
{
    FakeClock clock;
    Session guest(guest_config(), &clock);
    Mailbox box;
    box.attach(guest.get());
    auto bye = [](uint8_t slot) { return frame_by_layout(ONET_BYE, 18, {{10, 1, slot}}); };
    for (uint8_t slot : {1, 2, 5, 200}) box.inbox.push_back(bye(slot)); // ours, then outside a two-slot session
    onet_session_pump(guest.get());
    EXPECT_FALSE(guest->peer_gone);
    box.inbox.push_back(bye(0));
    onet_session_pump(guest.get());
    EXPECT_TRUE(guest->peer_gone);
}

TEST_F(OnetSession, keep_alive_and_delay_sync_repeat_while_needed)
{
    FakeClock clock;
    Session host({}, &clock);
    Mailbox box;
    box.attach(host.get());
    box.inbox.push_back(ready(1));
    onet_session_pump(host.get());
    ASSERT_EQ(host->state, 3u);
    const size_t hellos = box.sent_of(ONET_HELLO).size();

    host->inputs_paused = 1;
    // The pause keeps HELLO going as a keep-alive in state 3: 100 pumps of 10 ms make 1000 ms,
    // which is four intervals of 250 ms.
    for (int i = 0; i < 100; ++i) { // one second
        clock.now += 10;
        onet_session_pump(host.get());
    }
    EXPECT_EQ(box.sent_of(ONET_HELLO).size() - hellos, 4u); // every 250 ms
    // Clearing the pause first leaves resync_pending as the only reason to send. The next 250 ms
    // must then bring exactly one HELLO more, five in all.
    host->inputs_paused = 0;
    host->resync_pending = 1;
    for (int i = 0; i < 25; ++i) {
        clock.now += 10;
        onet_session_pump(host.get());
    }
    EXPECT_EQ(box.sent_of(ONET_HELLO).size() - hellos, 5u);
    // Ends the HELLO repetition before the delay change is set up, so each kind of repeat is
    // tested on its own.
    host->resync_pending = 0;

    // The pump reads the pending delay and its frame from the session and repeats them while the
    // flag is set. Twenty pumps span 200 ms, hence four frames at 50 ms intervals.
    host->delay_change_pending = 1;
    host->pending_delay = 4;
    host->pending_delay_frame = 90;
    for (int i = 0; i < 20; ++i) { // 200 ms
        clock.now += 10;
        onet_session_pump(host.get());
    }
    const auto syncs = box.sent_of(ONET_DELAY_SYNC);
    ASSERT_EQ(syncs.size(), 4u); // every 50 ms
    EXPECT_EQ(syncs[0].new_delay, 4);
    EXPECT_EQ(syncs[0].delay_frame, 90u);
}

// ---- the ICE seam ----

// A stand-in agent that is also its session's callback route, as a real
// agent is: the pump points the route's user pointer at the agent after a
// relay restart.
struct FakeIce : Mailbox {
    ONetIceFacts facts{};
    std::string kind = "host";
    int polls = 0;
    int restarts = 0;

    // The handle is really the address of the Mailbox base and is never used as an ONetIceAgent.
    // The pump copies this handle into the route's user pointer after a restart, so it must be the
    // same address the mailbox callbacks expect.
    ONetIceAgent* agent() { return reinterpret_cast<ONetIceAgent*>(static_cast<Mailbox*>(this)); }
    void attach_to(ONetSession* s)
    {
        attach(s);
        s->ice = agent();
    }
};

// Undoes agent() in reverse order: first back to the Mailbox base, then down to FakeIce. Skipping
// the base step would be wrong if the two addresses differed.
FakeIce* fake(ONetIceAgent* a)
{
    return static_cast<FakeIce*>(reinterpret_cast<Mailbox*>(a));
}

// The entries are positional and must follow the field order of ONetIceOps: read the facts, poll,
// restart through a relay, describe the chosen path. None of the lambdas captures anything, which
// lets them convert to plain function pointers.
const ONetIceOps kFakeOps = {
    [](ONetIceAgent* a, ONetIceFacts* out) { *out = fake(a)->facts; },
    [](ONetIceAgent* a) { ++fake(a)->polls; },
    [](ONetIceAgent* a) -> int32_t {
        // Besides counting, the restart changes the facts the next pump reads: relay forced,
        // fallback done, state back to 0. Returning 0 reports success.
        ++fake(a)->restarts;
        fake(a)->facts.force_relay = 1;
        fake(a)->facts.relay_fallback_done = 1;
        fake(a)->facts.state = 0;
        return 0;
    },
    [](ONetIceAgent* a, char* kind, size_t kcap, char* local, size_t lcap, char* remote, size_t rcap) {
        // Each output is optional: a null buffer or zero capacity skips it. snprintf cuts long
        // text to fit and still terminates it.
        if (kind && kcap) snprintf(kind, kcap, "%s", fake(a)->kind.c_str());
        if (local && lcap) snprintf(local, lcap, "10.0.0.1:7777");
        if (remote && rcap) snprintf(remote, rcap, "10.0.0.2:7777");
    },
};

const char* const kRelayVariables[] = {"ONET_ICE_NO_RELAY_FALLBACK", "ONET_ICE_RELAY_FALLBACK_MS",
                                       "ONET_ICE_RELAY_PRIVATE_MS", "ONET_ICE_RELAY_DEAD_MS"};

// The ops table and the environment belong to the whole process. Clearing the variables beforehand
// keeps settings from the calling shell out of the limits, and clearing both afterwards keeps the
// fake away from other tests.
class OnetIceSeam : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* v : kRelayVariables) unsetenv(v);
        g_onet_ice_ops = &kFakeOps;
    }
    void TearDown() override
    {
        for (const char* v : kRelayVariables) unsetenv(v);
        g_onet_ice_ops = nullptr;
    }
};

TEST_F(OnetIceSeam, a_completed_agent_moves_the_session_to_hello)
{
    FakeClock clock;
    Session s({}, &clock);
    FakeIce ice;
    ice.attach_to(s.get());
    s->state = 0;
    // Starts the stall clock now, so the 30 ms that pass below stay far from the relay limit and
    // the agent is left alone.
    s->ice_start_ms = clock.now;
    ice.facts.state = 2;
    onet_session_pump(s.get());
    EXPECT_EQ(s->state, 0u);
    EXPECT_TRUE(ice.sent.empty()) << "nothing is sent while connecting";
    // State 4 is the completed agent. One pump polls it, moves the session from 0 to 1, stamps
    // hello_start_ms and already sends the first HELLO.
    ice.facts.state = 4;
    clock.now += 30;
    onet_session_pump(s.get());
    EXPECT_EQ(s->state, 1u);
    EXPECT_EQ(s->hello_start_ms, clock.now);
    EXPECT_EQ(ice.polls, 2);
    EXPECT_EQ(ice.sent_of(ONET_HELLO).size(), 1u);
}

TEST_F(OnetIceSeam, relay_fallback_follows_the_agent_state_and_the_environment)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        uint32_t ice_state;
        uint32_t remote, remote_public;
        uint64_t elapsed; // since ice_start_ms
        bool restarts;
    };
    // The stall limit is 5000 ms unless the variable holds a valid value: 3000 is used, 1000 and
    // "30s" are ignored. With remote candidates but no public one, a shorter limit applies and
    // 2500 ms is enough, yet it can't exceed the stall limit: set to 9000, it still fires at 5000.
    // State 5 needs no waiting.
    const Case cases[] = {
        {"stall limit not yet", {}, 2, 0, 0, 4999, false},
        {"stall limit", {}, 2, 0, 0, 5000, true},
        {"own stall limit", {{"ONET_ICE_RELAY_FALLBACK_MS", "3000"}}, 1, 0, 0, 3000, true},
        {"stall limit out of range", {{"ONET_ICE_RELAY_FALLBACK_MS", "1000"}}, 1, 0, 0, 4000, false},
        {"stall limit not a number", {{"ONET_ICE_RELAY_FALLBACK_MS", "30s"}}, 1, 0, 0, 4000, false},
        {"private-only early limit", {}, 2, 2, 0, 2500, true},
        {"a public candidate waits for the stall", {}, 2, 2, 1, 2500, false},
        {"early limit capped by the stall", {{"ONET_ICE_RELAY_PRIVATE_MS", "9000"}}, 2, 2, 0, 4999, false},
        {"early limit capped by the stall, reached", {{"ONET_ICE_RELAY_PRIVATE_MS", "9000"}}, 2, 2, 0, 5000, true},
        {"failed at once", {}, 5, 0, 0, 0, true},
        {"switched off", {{"ONET_ICE_NO_RELAY_FALLBACK", "yes"}}, 5, 0, 0, 0, false},
        {"0 keeps it on", {{"ONET_ICE_NO_RELAY_FALLBACK", "0"}}, 5, 0, 0, 0, true},
        {"empty keeps it on", {{"ONET_ICE_NO_RELAY_FALLBACK", ""}}, 5, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row set, since the rows share one process and a leftover limit
        // would change the next result.
        for (const char* v : kRelayVariables) unsetenv(v);
        for (const auto& [name, value] : c.env) setenv(name, value, 1);
        FakeClock clock;
        Session s({}, &clock);
        FakeIce ice;
        ice.facts = {c.ice_state, 0, 0, 1, c.remote, c.remote_public};
        ice.attach_to(s.get());
        s->state = 0;
        s->ice_start_ms = clock.now;
        clock.now += c.elapsed;
        testing::internal::CaptureStderr();
        onet_session_pump(s.get());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ice.restarts, c.restarts ? 1 : 0);
        if (c.restarts) {
            // The restarted agent gets a fresh stall clock, and the route's user pointer must name
            // the agent the session holds.
            EXPECT_EQ(s->ice_start_ms, clock.now);
            EXPECT_EQ(s->transport.cb_user, static_cast<void*>(s->ice));
            // The candidates choose the wording, not the limit that ran out. The capped row with
            // two private candidates fires at 5000 ms and still reports "RFC1918-only", while a
            // failed agent without candidates reports the stall.
            EXPECT_NE(err.find(c.remote && !c.remote_public ? "RFC1918-only" : "after host/STUN stall"),
                      std::string::npos)
                << err;
            // A minute is far beyond each limit in the table, so a second restart would show here
            // if time alone could cause one.
            clock.now += 60000;
            onet_session_pump(s.get());
            EXPECT_EQ(ice.restarts, 1) << "once per agent";
        }
    }
}

TEST_F(OnetIceSeam, a_connected_direct_path_that_stays_silent_restarts_relayed)
{
    for (const char* kind : {"host", "relay", ""}) {
        SCOPED_TRACE(kind);
        FakeClock clock;
        Session s({}, &clock);
        FakeIce ice;
        ice.kind = kind;
        // The agent is connected in state 4 while the session stays in state 1 with no answer from
        // a peer.
        ice.facts = {4, 0, 0, 1, 0, 0};
        ice.attach_to(s.get());
        s->state = 1;
        s->hello_start_ms = clock.now;
        s->ice_start_ms = clock.now;
        // One millisecond short of the 6000 ms limit. The next step reaches it exactly, and only
        // the "host" path restarts: one already relayed, or one whose kind is unknown, is left
        // alone.
        clock.now += 5999;
        onet_session_pump(s.get());
        EXPECT_EQ(ice.restarts, 0);
        clock.now += 1;
        testing::internal::CaptureStderr();
        onet_session_pump(s.get());
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(ice.restarts, std::string(kind) == "host" ? 1 : 0);
    }
}

TEST_F(OnetIceSeam, statistics_report_the_path)
{
    FakeClock clock;
    Session s({}, &clock);
    ONetSessionStats st;
    onet_session_get_stats(s.get(), &st);
    // Without an agent the path is reported as "lan".
    EXPECT_STREQ(st.ice_path, "lan");

    FakeIce ice;
    ice.attach_to(s.get());
    struct Case {
        uint32_t state;
        const char* kind;
        const char* path;
    };
    // A known kind is reported as it is, even in state 2, but state 5 overrides it: "host" becomes
    // "failed". With an empty kind, state 2 gives "pending" and state 3 an empty string.
    for (const Case& c : {Case{4, "relay", "relay"}, Case{3, "", ""}, Case{2, "", "pending"},
                          Case{2, "srflx", "srflx"}, Case{5, "host", "failed"}}) {
        ice.facts.state = c.state;
        ice.kind = c.kind;
        onet_session_get_stats(s.get(), &st);
        EXPECT_STREQ(st.ice_path, c.path);
        EXPECT_EQ(st.ice_state, c.state);
    }
    EXPECT_STREQ(st.ice_local, "10.0.0.1:7777");

    // The fake still holds state 5 and kind "host" from the last row. Without the ops table
    // neither can be read, so the answer is "pending" and not "failed".
    g_onet_ice_ops = nullptr;
    onet_session_get_stats(s.get(), &st);
    EXPECT_STREQ(st.ice_path, "pending") << "an agent without the ICE area";
}

TEST_F(OnetSession, statistics_snapshot)
{
    FakeClock clock;
    SessionConfig c;
    c.slot_count = 3;
    Session s(c, &clock);
    s->state = 3;
    s->current_frame = 40;
    s->last_rx_ms = clock.now - 25;
    s->stall_reason = 6;
    s->stall_start_ms = clock.now - 70;
    s->stall_max_ms = 50;
    // Inputs live in a ring of 128 entries indexed by frame modulo 128. The newest present frame
    // over the remote slots counts: slot 1 offers 44 and slot 2 offers 47, while 48 lacks its
    // present mark. The lead is therefore 47 - 40 = 7.
    s->remote_inputs[1][44 % 128] = {44, 0, {}, 1};
    s->remote_inputs[2][47 % 128] = {47, 0, {}, 1};
    s->remote_inputs[2][48 % 128] = {48, 0, {}, 0}; // not present
    s->probe_active = 1;
    s->probe_op = 3;
    ONetSessionStats st;
    onet_session_get_stats(s.get(), &st);
    EXPECT_EQ(st.running, 1u);
    EXPECT_EQ(st.sim_tick, 40u);
    EXPECT_EQ(st.peer_rx_age_ms, 25u);
    EXPECT_EQ(st.remote_wire, 47u);
    EXPECT_EQ(st.remote_lead, 7);
    EXPECT_EQ(st.stall, 6u);
    EXPECT_EQ(st.stall_ms, 70u);
    // The stall still in progress counts towards the maximum: 70 ms so far beats the stored 50.
    EXPECT_EQ(st.stall_max_ms, 70u);
    EXPECT_EQ(st.state_busy, 1u);
    EXPECT_EQ(st.state_op, 3);

    // With only slot 0 in the mask there is nobody to compare with, so the lead is 0 and not 0 -
    // 40.
    s->slot_mask = 0b001; // no remote slot takes part
    onet_session_get_stats(s.get(), &st);
    EXPECT_EQ(st.remote_wire, 0u);
    EXPECT_EQ(st.remote_lead, 0);

    // A mask of 0 does not exclude everyone: the remote slots take part again. With the ring
    // emptied, the newest remote frame counts as 0, giving a lead of -40, so the field has to be
    // signed.
    s->slot_mask = 0;
    memset(s->remote_inputs, 0, sizeof s->remote_inputs);
    onet_session_get_stats(s.get(), &st);
    EXPECT_EQ(st.remote_lead, -40) << "no remote input yet";

    // Fills the struct with a nonzero pattern, so the zero read afterwards proves that a null
    // session still has its output written.
    memset(&st, 0x5A, sizeof st);
    onet_session_get_stats(nullptr, &st);
    EXPECT_EQ(st.sim_tick, 0u);
    // A null output must be tolerated as well. There is no result to compare, so returning
    // normally is the whole check.
    onet_session_get_stats(s.get(), nullptr);
}

} // namespace
