// The rollback engine's episode record: sealing a span of input rows into
// the seal table, the light test of an episode begun here, extending the
// target within the 64-row table, re-signing one slot's rows, the "every
// peer's rows are confirmed" test, the export of this peer's rows in
// RB_SEAL_ROWS frames, and the session tick an engine sets.
#include <gtest/gtest.h>

#include "tests/net/net_fixtures.h"
#include "tests/state/rollback/rollback_host.h"

namespace rollback_test {
namespace {

class RollbackEpisodeTest : public RollbackTest {};

TEST_F(RollbackEpisodeTest, sealing_a_span_longer_than_the_table_shortens_the_target)
{
    struct Case {
        uint32_t capacity, first, last;
        uint32_t want_count, want_target;
    };
    const Case cases[] = {
        {64, 100, 200, 64, 163},
        {64, 100, 163, 64, 163},
        {64, 100, 100, 1, 100},
        {24, 500, 530, 24, 523},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + ":" + std::to_string(c.first) + ".." + std::to_string(c.last));
        bind(0, c.capacity);
        confirm_rows(c.first, c.want_target);
        onet_rb_seal_inputs(&episode, c.first, c.last);
        EXPECT_EQ(episode.seal_base, c.first);
        EXPECT_EQ(episode.sealed_count, c.want_count);
        EXPECT_EQ(episode.target, c.want_target);
        EXPECT_EQ(episode.sealed, 1);
        // Row r of the table is tick first + r, slot s at r * 8 + s.
        const RbInputRow& last = seal_table[(c.want_count - 1) * kRbSlots + 1];
        EXPECT_EQ(last.tick, c.want_target);
        EXPECT_EQ(last.buttons, uint16_t(0xFFFF ^ (c.want_target + 1)));
        const uint64_t all = c.want_count == 64 ? ~uint64_t(0) : (uint64_t(1) << c.want_count) - 1;
        EXPECT_EQ(episode.sealed_mask[1], all);
        EXPECT_EQ(episode.sealed_mask[0], 0u) << "this peer's rows need no confirmation";
    }
    onet_rb_seal_inputs(&episode, 10, 9); // an empty span changes nothing
    EXPECT_EQ(episode.seal_base, 500u);
}

TEST_F(RollbackEpisodeTest, an_episode_begun_here_is_light_when_nothing_unresolved_lies_below_its_load)
{
    struct Case {
        uint32_t load, target, resolved_through, light_span_max;
        uint8_t follower, flags;
        bool light;
    };
    const Case cases[] = {
        {500, 502, 0, 16, 0, 0, true},   // nothing resolved yet: a span of 2 is light
        {500, 503, 0, 16, 0, 0, false},
        {500, 510, 480, 16, 0, 0, true}, // past the peer's resolved tick, within the light span
        {500, 516, 480, 16, 0, 0, true},
        {500, 517, 480, 16, 0, 0, false},
        {500, 510, 501, 16, 0, 0, false}, // below the resolved tick
        {500, 502, 0, 1, 0, 0, false},    // longer than light_span_max
        {500, 499, 0, 16, 0, 0, false},   // target before load
        {500, 502, 0, 16, 1, 0, false},   // a follower takes the leader's flag only
        {500, 530, 0, 16, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.load) + ".." + std::to_string(c.target) + " resolved " +
                     std::to_string(c.resolved_through));
        bind(0);
        episode.light_span_max = c.light_span_max;
        episode.resolved_through = c.resolved_through;
        episode.sealed = 1;
        episode.sealed_count = 9;
        episode.sealed_mask[1] = 7;
        const RbBeginRecord begin{77, 501, c.load, c.target, 1, uint8_t(!c.follower), c.follower, c.flags, 0};
        onet_rb_begin_episode(&episode, &begin);
        EXPECT_EQ(episode.flags & 1, c.light ? 1 : 0);
        EXPECT_EQ(episode.phase, kRbPhaseSeal);
        EXPECT_EQ(episode.epoch, 77u);
        EXPECT_EQ(episode.edge_slot, 1);
        EXPECT_EQ(episode.sealed, 0);
        EXPECT_EQ(episode.sealed_count, 0u);
        EXPECT_EQ(episode.sealed_mask[1], 0u);
    }
}

TEST_F(RollbackEpisodeTest, the_target_grows_only_within_sixty_four_rows_and_the_table)
{
    struct Case {
        uint32_t capacity;
        int32_t phase;
        uint32_t tick;
        bool can, extended;
        uint32_t want_target;
        int32_t want_phase;
    };
    const Case cases[] = {
        {64, kRbPhaseReplay, 163, true, true, 163, kRbPhaseReplay},   // row 64 of the table
        {64, kRbPhaseReplay, 164, false, false, 110, kRbPhaseReplay}, // row 65
        {64, kRbPhaseVerify, 120, true, true, 120, kRbPhaseReplay},   // a raise re-opens the replay
        {64, kRbPhaseVerify, 105, true, true, 110, kRbPhaseReplay},   // at or below the target: accepted as it is
        {32, kRbPhaseReplay, 131, true, true, 131, kRbPhaseReplay},
        {32, kRbPhaseReplay, 132, false, false, 110, kRbPhaseReplay}, // past the table
        {64, kRbPhaseLive, 105, false, false, 110, kRbPhaseLive},
        {64, 6, 105, false, false, 110, 6},
        {64, 7, 105, false, false, 110, 7},
        {64, kRbPhaseTipHold, 99, true, true, 110, kRbPhaseTipHold}, // below the base, not past the target
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " phase " + std::to_string(c.phase) + " tick " +
                     std::to_string(c.tick));
        bind(0, c.capacity);
        confirm_rows(100, 170);
        onet_rb_seal_inputs(&episode, 100, 110);
        episode.phase = c.phase;
        EXPECT_EQ(onet_rb_can_extend_target(&episode, c.tick), c.can);
        EXPECT_EQ(onet_rb_extend_target(&episode, c.tick), c.extended);
        EXPECT_EQ(episode.target, c.want_target);
        EXPECT_EQ(episode.phase, c.want_phase);
        EXPECT_EQ(episode.sealed_count, c.want_target - 100 + 1);
        // The rows added on the way are sealed like the first ones.
        const uint32_t r = c.want_target - 100;
        EXPECT_EQ(seal_table[r * kRbSlots + 1].tick, c.want_target);
        EXPECT_TRUE(episode.sealed_mask[1] >> r & 1);
    }
    bind(0);
    EXPECT_FALSE(onet_rb_can_extend_target(&episode, 1)) << "an unsealed episode cannot extend";
    EXPECT_FALSE(onet_rb_extend_target(nullptr, 1));
}

TEST_F(RollbackEpisodeTest, peers_are_complete_when_every_other_slot_confirms_all_sixty_four_rows)
{
    slot_count = 3;
    bind(1);
    confirm_rows(1000, 1063);
    set_row(2, 1063, 0x1234, true); // the last row of slot 2 is only a prediction
    onet_rb_seal_inputs(&episode, 1000, 1063);
    ASSERT_EQ(episode.sealed_count, 64u);
    EXPECT_EQ(episode.sealed_mask[0], ~uint64_t(0));
    EXPECT_FALSE(onet_rb_all_peer_seal_rows_complete(&episode));
    EXPECT_EQ(seal_table[63 * kRbSlots + 2].valid, 0) << "a predicted peer row is not sealed";

    // A newer prediction is stored when re-signed, but confirms nothing.
    set_row(2, 1063, 0x1111, true);
    EXPECT_TRUE(onet_rb_resign_slot_range(&episode, 2, 1063, 1063));
    EXPECT_EQ(seal_table[63 * kRbSlots + 2].buttons, 0x1111);
    EXPECT_EQ(seal_table[63 * kRbSlots + 2].predicted, 1);
    EXPECT_FALSE(onet_rb_all_peer_seal_rows_complete(&episode));

    // The real input arrives: re-signing the slot's rows confirms it.
    set_row(2, 1063, 0x4321);
    EXPECT_TRUE(onet_rb_resign_slot_range(&episode, 2, 1060, 5000));
    EXPECT_TRUE(onet_rb_all_peer_seal_rows_complete(&episode));
    EXPECT_EQ(seal_table[63 * kRbSlots + 2].buttons, 0x4321);
    EXPECT_EQ(seal_table[63 * kRbSlots + 2].predicted, 0);

    // A sealed row is never turned back into a guess: a prediction (or no
    // row at all) found later leaves the confirmed one and its bit.
    set_row(2, 1063, 0x0F0F, true);
    contract.rows[2][1062 % kRbWindowTicks] = RbInputRow{};
    EXPECT_TRUE(onet_rb_resign_slot_range(&episode, 2, 1062, 1063));
    EXPECT_EQ(seal_table[63 * kRbSlots + 2].buttons, 0x4321);
    EXPECT_EQ(seal_table[63 * kRbSlots + 2].predicted, 0);
    EXPECT_EQ(seal_table[62 * kRbSlots + 2].valid, 1);
    EXPECT_TRUE(onet_rb_all_peer_seal_rows_complete(&episode));

    // This peer's own rows never hold the answer up, even unknown.
    contract.rows[1][1010 % kRbWindowTicks] = RbInputRow{};
    onet_rb_seal_inputs(&episode, 1000, 1063);
    EXPECT_TRUE(onet_rb_all_peer_seal_rows_complete(&episode));
    EXPECT_FALSE(onet_rb_resign_slot_range(&episode, 8, 1000, 1000));
    EXPECT_FALSE(onet_rb_resign_slot_range(&episode, 0, 1001, 1000));
}

TEST_F(RollbackEpisodeTest, this_peers_rows_go_out_in_frames_of_twenty_four_rows)
{
    net_test::Mailbox mail;
    route_to(mail);
    bind(1);
    confirm_rows(300, 363);
    for (uint32_t t = 300; t <= 363; ++t) {
        RbInputRow& r = contract.rows[1][t % kRbWindowTicks];
        r.axis_x = int8_t(t % 50);
        r.axis_y = -3;
        r.analog = t % 2 ? 5 : 0; // any nonzero analog byte goes out as 1
    }
    contract.rows[1][310 % kRbWindowTicks].valid = 0; // one row this peer does not know
    const RbBeginRecord begin{0x29, 300, 300, 363, 0, 1, 0, 0, 0};
    onet_rb_begin_episode(&episode, &begin);
    onet_rb_seal_inputs(&episode, 300, 363);

    testing::internal::CaptureStderr();
    export_local_seals();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("corvalith: rb seal export slot=1 rows=64 valid=63 span=64"), std::string::npos) << log;

    const std::vector<ONetMsg> frames = mail.sent_of(ONET_RB_SEAL_ROWS);
    ASSERT_EQ(frames.size(), 3u);
    const uint32_t firsts[] = {0, 24, 48}, counts[] = {24, 24, 16};
    for (size_t i = 0; i < 3; ++i) {
        const ONetMsg& m = frames[i];
        EXPECT_EQ(m.slot, 1);
        EXPECT_EQ(m.seal_slot, 1);
        EXPECT_EQ(m.rb_epoch, 0x29u);
        EXPECT_EQ(m.rb_mismatch, 300u) << "the seal base";
        EXPECT_EQ(m.rb_target, 363u);
        EXPECT_EQ(m.seal_first_row, firsts[i]);
        ASSERT_EQ(m.seal_count, counts[i]);
        for (uint32_t k = 0; k < counts[i]; ++k) {
            const uint32_t t = 300 + firsts[i] + k;
            const uint8_t* w = m.seal_rows[k];
            SCOPED_TRACE(t);
            if (t == 310) {
                EXPECT_EQ(w[6], 0) << "unknown rows go out as not valid";
                continue;
            }
            EXPECT_EQ(uint16_t(w[0] | w[1] << 8), uint16_t(0xFFFF ^ (t + 1)));
            EXPECT_EQ(int8_t(w[2]), int8_t(t % 50));
            EXPECT_EQ(int8_t(w[3]), -3);
            EXPECT_EQ(w[4], t % 2 ? 1 : 0);
            EXPECT_EQ(w[5], 0);
            EXPECT_EQ(w[6], 1);
        }
    }

    // The line comes once per episode, and nothing goes out unless the
    // session runs.
    mail.sent.clear();
    session->state = 2;
    testing::internal::CaptureStderr();
    export_local_seals();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(mail.sent.empty());
}

TEST_F(RollbackEpisodeTest, a_span_of_forty_eight_rows_ends_after_two_full_frames)
{
    net_test::Mailbox mail;
    route_to(mail);
    confirm_rows(0, 47);
    onet_rb_seal_inputs(&episode, 0, 47);
    export_local_seals();
    const std::vector<ONetMsg> frames = mail.sent_of(ONET_RB_SEAL_ROWS);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].seal_first_row, 24u);
    EXPECT_EQ(frames[1].seal_count, 24);
}

TEST_F(RollbackEpisodeTest, the_engine_re_simulates_from_awaiting_baseline_to_verify)
{
    const std::pair<int32_t, int> cases[] = {{kRbPhaseLive, 0}, {kRbPhaseSeal, 0}, {kRbPhaseAwaitingBaseline, 1},
                                             {kRbPhaseReplay, 1}, {kRbPhaseVerify, 1}, {kRbPhaseTipHold, 0}};
    for (const auto& [phase, resimulating] : cases) {
        episode.phase = phase;
        EXPECT_EQ(psx_rollback_resimulating(), resimulating) << phase;
    }
    psx_netplay_rb_unbind();
    EXPECT_EQ(psx_rollback_resimulating(), 0);
}

TEST_F(RollbackEpisodeTest, setting_the_session_tick_applies_an_input_delay_change_that_came_due)
{
    session->delay = session->input_delay = 2;
    session->delay_change_pending = 1;
    session->pending_delay = 5;
    session->pending_delay_frame = 50;
    rb_set_sim_tick(49);
    EXPECT_EQ(session->current_frame, 49u);
    EXPECT_EQ(session->delay, 2);
    rb_set_sim_tick(50);
    EXPECT_EQ(session->delay, 5);
    EXPECT_EQ(session->input_delay, 5);
    EXPECT_EQ(session->delay_change_pending, 0u);
}

} // namespace
} // namespace rollback_test
