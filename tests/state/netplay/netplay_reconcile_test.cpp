// Wire reconciliation: the input contract's stick decision as a pure
// function, the peer's frame commits advancing the confirmed watermark and
// healing a stale gap, and the host's fork recovery that waits for a core
// divergence to persist before it asks for an episode, and backs off
// between attempts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "net/onet/onet.h"
#include "state/netplay/netplay_internal.h"
#include "state/rollback/rollback_engine.h"

namespace {

using namespace state_netplay;

RbInputRow row(uint16_t buttons, int8_t x, int8_t y = 0, bool predicted = true, uint32_t tick = 10)
{
    RbInputRow r{};
    r.tick = tick;
    r.buttons = buttons;
    r.axis_x = x;
    r.axis_y = y;
    r.predicted = predicted ? 1 : 0;
    r.valid = 1;
    r.analog = 1;
    return r;
}

bool yes(void*, const RbInputRow*, const RbInputRow*) { return true; }
bool delta_yes(void*, uint32_t, uint32_t, int32_t, uint8_t) { return true; }
bool gate_yes(void*) { return true; }
bool gate_no(void*) { return false; }

TEST(NetplayStickDecision, every_result_comes_from_its_own_rule)
{
    OnetInputContractCallbacks veto{}, equal{}, delta{}, gate_open{}, gate_shut{}, uncompleted{};
    veto.same_row_veto = yes;
    equal.equal_buttons_accept = yes;
    delta.delta_accept = delta_yes;
    gate_open.promote_gate = gate_yes;
    gate_shut.promote_gate = gate_no;
    uncompleted.uncompleted_accept = yes;
    struct Case {
        const char* what;
        RbInputRow p, w;
        bool completed;
        const OnetInputContractCallbacks* cb;
        int result;
    } cases[] = {
        {"identical, vetoed", row(0xFFFF, 40), row(0xFFFF, 40), true, &veto, 1},
        {"identical", row(0xFFFF, 40), row(0xFFFF, 40), true, nullptr, 2},
        {"equal buttons accepted", row(0xFFFF, 40), row(0xFFFF, 70), true, &equal, 3},
        {"delta accepted", row(0xFFFF, 40, 0, true), row(0xFFFF, 50), true, &delta, 4},
        {"known row, tight delta", row(0xFFFF, 40, 0, false), row(0xFFFF, 43), true, nullptr, 5},
        {"known row, loose delta", row(0xFFFF, 40, 0, false), row(0xFFFF, 52), true, nullptr, 6},
        {"known row, past loose", row(0xFFFF, 40, 0, false), row(0xFFFF, 53), true, nullptr, 0},
        {"predicted, gate open", row(0xFFFF, 40), row(0xFFFF, 52), true, &gate_open, 7},
        {"predicted, gate shut", row(0xFFFF, 40), row(0xFFFF, 52), true, &gate_shut, 0},
        {"predicted, no gate", row(0xFFFF, 40), row(0xFFFF, 41), true, nullptr, 0},
        {"uncompleted accepted", row(0xFFFF, 40), row(0xFFFF, -40), false, &uncompleted, 8},
        {"uncompleted, near", row(0xFFFF, 20), row(0xFFFF, 30), false, nullptr, 9},
        {"uncompleted, signs within sign zone", row(0xFFFF, 3), row(0xFFFF, -3), false, nullptr, 9},
        {"uncompleted, signs apart", row(0xFFFF, 10), row(0xFFFF, -10), false, nullptr, 0},
        {"uncompleted, difference 13", row(0xFFFF, 20), row(0xFFFF, 33), false, nullptr, 0},
        {"uncompleted, other buttons", row(0xFFF7, 20), row(0xFFFF, 20), false, nullptr, 0},
        {"uncompleted, centred prediction, pushed wire", row(0xFFFF, 0), row(0xFFFF, 13), false, nullptr, 0},
        {"completed, other buttons", row(0xFFF7, 40), row(0xFFFF, 40), true, &gate_open, 0},
        {"completed, opposite directions", row(0xFFFF, 40), row(0xFFFF, -40), true, &gate_open, 0},
        {"completed, on the dash value", row(0xFFFF, 85), row(0xFFFF, 80), true, &gate_open, 0},
        {"completed, across the dash gate", row(0xFFFF, 50), row(0xFFFF, 60), true, &gate_open, 0},
        {"completed, centred", row(0xFFFF, 5), row(0xFFFF, 10), true, &gate_open, 0},
        {"pushed prediction, centred wire", row(0xFFFF, 40), row(0xFFFF, 10), true, &gate_open, 0},
        {"pushed prediction, wire too short", row(0xFFFF, 60), row(0xFFFF, 47), false, nullptr, 0},
    };
    for (const Case& k : cases) {
        const OnetStickDecision d =
            onet_input_contract_stick_replace_decide(&k.p, &k.w, k.completed, &kNpContractConfig, k.cb);
        EXPECT_EQ(int(d.result), k.result) << k.what;
    }
}

TEST(NetplayStickDecision, the_same_intent_and_dash_gate_tests_look_at_direction_and_reach)
{
    struct Intent {
        RbInputRow p, w;
        bool same;
    } intents[] = {
        {row(0xFFFF, 40, 20), row(0xFFFF, 50, 30), true},
        {row(0xFFFF, 40), row(0xFFFF, -40), false},
        {row(0xFFFF, 40, 7), row(0xFFFF, 40, -20), true},  // y below the intent zone on one side
        {row(0xFFFF, 40, 20), row(0xFFFF, 40, -20), false},
        {row(0xFFFF, 12), row(0xFFFF, 40), false},         // the prediction is not pushed
        {row(0xFFFF, -85), row(0xFFFF, -40), false},       // on the dash value
        {row(0xFFFF, 7, 40), row(0xFFFF, -30, 40), true},  // x below the intent zone on one side
    };
    for (const Intent& k : intents)
        EXPECT_EQ(onet_input_contract_stick_same_analog_intent(&k.p, &k.w, &kNpContractConfig), k.same)
            << int(k.p.axis_x) << "," << int(k.p.axis_y) << " vs " << int(k.w.axis_x) << "," << int(k.w.axis_y);

    struct Gate {
        int8_t px, wx;
        int32_t gate;
        bool disagree;
    } gates[] = {
        {50, 60, 56, true}, {60, 70, 56, false}, {60, -70, 56, true}, {10, -20, 56, false},
        {50, 60, 0, false}, {-56, -57, 56, false},
    };
    for (const Gate& k : gates) {
        const RbInputRow p = row(0xFFFF, k.px), w = row(0xFFFF, k.wx);
        EXPECT_EQ(onet_input_contract_stick_dash_gate_disagree_x(&p, &w, k.gate), k.disagree)
            << int(k.px) << " vs " << int(k.wx) << " gate " << k.gate;
    }
}

// g_np with a bare session (no route) whose commit queue the test fills.
class NetplayCommits : public ::testing::Test {
protected:
    ONetSession* s = nullptr;

    void SetUp() override
    {
        netplay_reset();
        state_rollback::rollback_reset();
        s = static_cast<ONetSession*>(std::calloc(1, sizeof(ONetSession)));
        s->slot_count = 2;
        s->state = 3;
        s->transport.sock = -1;
        g_np.session = s;
        g_np.active = 1;
        g_np.slot_count = 2;
        g_np.contract.slot_count = 2;
    }
    void TearDown() override
    {
        g_np.session = nullptr;
        std::free(s);
        netplay_reset();
        state_rollback::rollback_reset();
    }

    void local(uint32_t tick, uint32_t digest)
    {
        RbeHashConfirm& hc = g_np.hash_confirm;
        const uint32_t i = tick % kRbWindowTicks;
        hc.local_tick[i] = tick;
        hc.local_hash[i] = digest;
        hc.local_valid[i] = 1;
    }
    void peer_commits(uint32_t tick, uint32_t digest)
    {
        s->commit_queue[s->commit_head] = ONetCommitEntry{tick, digest};
        s->commit_head = (s->commit_head + 1) % 64;
        ++s->commit_count;
    }
    std::string drain()
    {
        ::testing::internal::CaptureStderr();
        np_drain_peer_frame_commits();
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(NetplayCommits, the_watermark_follows_matching_digests_and_a_stale_gap_heals_to_what_both_hold)
{
    for (uint32_t t = 0; t <= 3; ++t) {
        local(t, 100 + t);
        peer_commits(t, 100 + t);
    }
    drain();
    EXPECT_EQ(g_np.hash_confirm.active, 1);
    EXPECT_EQ(g_np.hash_confirm.confirmed_through, 3u);

    // Tick 4 never reached either window; 5 and 6 are on both sides.
    for (uint32_t t = 5; t <= 6; ++t) {
        local(t, 100 + t);
        peer_commits(t, 100 + t);
    }
    const std::string err = drain();
    EXPECT_EQ(g_np.hash_confirm.confirmed_through, 6u);
    EXPECT_NE(err.find("corvalith: rb hash_confirm heal stale gap → resolved=6"), std::string::npos) << err;
}

TEST_F(NetplayCommits, a_stale_gap_with_a_divergent_tick_beyond_it_stays_open_and_that_tick_is_the_fork)
{
    g_np.rollback = 1;
    for (uint32_t t = 0; t <= 3; ++t) {
        local(t, 100 + t);
        peer_commits(t, 100 + t);
    }
    local(5, 105);
    peer_commits(5, 105);
    local(6, 106);
    peer_commits(6, 999);
    local(7, 107);
    peer_commits(7, 998);
    // Tick 4 is on neither side, so it can never be compared: the fork is
    // looked for past it, and recovery starts once it persisted.
    for (const auto& [frame, attempt] : std::vector<std::pair<uint32_t, bool>>{{100, false}, {116, true}}) {
        s->current_frame = frame;
        const std::string err = drain();
        EXPECT_EQ(g_np.hash_confirm.confirmed_through, 3u);
        EXPECT_EQ(s_fork_tick, 6u);
        EXPECT_EQ(err.find("corvalith: rb hc-fork recovery begin t=6 ") != std::string::npos, attempt)
            << frame << ": " << err;
    }

    // Tick 4 on one side only: 5, which both agree on, shows the machines the
    // same there, and the fork at 6 stands.
    local(4, 104);
    s->current_frame = 140;
    drain();
    EXPECT_EQ(g_np.hash_confirm.confirmed_through, 5u);
    EXPECT_EQ(s_fork_tick, 6u);
}

// The peer sends each digest a few times, but at 30% loss some are lost for
// good, and one missing tick held the watermark (and the fork check at the
// tick after it) until this peer's digest of it left the window, 128 ticks
// on: every begin waiting on the peer's RESOLVED and every fork found that
// late had left the inputs' reach by then. A later tick both machines agree
// on proves them the same there: the watermark moves up to the last such
// tick below the first they disagree on, and that tick is the fork.
TEST_F(NetplayCommits, a_digest_lost_for_good_holds_the_watermark_only_until_a_later_tick_agrees)
{
    g_np.rollback = 1;
    s->current_frame = 100;
    for (uint32_t t = 0; t <= 12; ++t) {
        local(t, 100 + t);
        if (t != 4) peer_commits(t, t < 11 ? 100 + t : 900 + t); // 4 lost; 11 on forked
    }
    const std::string err = drain();
    EXPECT_EQ(g_np.hash_confirm.confirmed_through, 10u) << err;
    EXPECT_NE(err.find("corvalith: rb hash_confirm heal stale gap → resolved=10"), std::string::npos) << err;
    EXPECT_EQ(s_fork_tick, 11u) << err;

    // Nothing both sides hold agrees past the gap: it stays.
    netplay_reset();
    g_np.session = s;
    g_np.rollback = 1;
    for (uint32_t t = 0; t <= 6; ++t) {
        local(t, 100 + t);
        if (t != 4) peer_commits(t, t < 5 ? 100 + t : 900 + t);
    }
    drain();
    EXPECT_EQ(g_np.hash_confirm.confirmed_through, 3u);
}

TEST_F(NetplayCommits, a_core_divergence_must_persist_sixteen_frames_and_retries_back_off)
{
    g_np.rollback = 1;
    local(0, 1);
    peer_commits(0, 1);
    local(1, 2);
    peer_commits(1, 3); // tick 1 diverges
    struct Step {
        uint32_t frame;
        bool attempt;
    };
    auto run = [&](const std::vector<Step>& steps) {
        for (const Step& k : steps) {
            s->current_frame = k.frame;
            const std::string err = drain();
            EXPECT_EQ(err.find("corvalith: rb hc-fork recovery begin t=1") != std::string::npos, k.attempt)
                << "frame " << k.frame << ": " << err;
        }
    };
    run({{100, false}, {115, false}, {116, true}, {130, false}, {147, false}, {148, true}});
    EXPECT_EQ(s_fork_tick, 1u);
    EXPECT_EQ(s_fork_first_sim, 100u);

    // A realign moved the tick back below where the fork was first seen: it
    // counts from there again.
    run({{90, false}, {105, false}, {106, true}});
    EXPECT_EQ(s_fork_first_sim, 90u);

    // Under the fork cap attempts come 256 frames apart.
    state_rollback::g_bl_fork_cap = 1;
    run({{300, false}, {361, false}, {362, true}});
    EXPECT_EQ(s_fork_last_attempt_sim, 362u);

    // A guest never starts the recovery.
    netplay_reset();
    g_np.session = s;
    g_np.local_slot = 1;
    g_np.rollback = 1;
    s->current_frame = 1000;
    local(0, 1);
    local(1, 2);
    peer_commits(0, 1);
    peer_commits(1, 3);
    drain();
    s->current_frame = 2000;
    const std::string err = drain();
    EXPECT_EQ(err.find("hc-fork recovery begin"), std::string::npos) << err;
}

} // namespace
