// The rollback engine's load-tick choice on a hand-filled snapshot ring and
// hash-confirm window: the safe walk and its acceptance rules, the base and
// its raise, the clamps, the fallback, and the upkeep that keeps the agreed
// watermark loadable (bootstrap, heal with its advertisement, force).
#include <gtest/gtest.h>

#include <optional>

#include "tests/net/net_fixtures.h"
#include "tests/state/rollback/rollback_host.h"

namespace rollback_test {
namespace {

// Sets the engine's globals and the bound ring and window directly, asks for a load tick, then
// compares the returned tick, the agreed watermark, the sent messages and the log. A table test
// covers the choice and its side effects, a second test pins the upkeep's exact log text, and a
// third steps the fake clock through the wait for the peer. The fixture routes the session into a
// mailbox so that advertisements can be read back. Inputs have to be set after the reset and bind,
// and before the call under test.
class RollbackLoadTickTest : public RollbackTest {
protected:
    net_test::Mailbox mail;

    void SetUp() override
    {
        // The base set-up allocates the session, so it has to run before the magic and the mailbox
        // are put on it.
        RollbackTest::SetUp();
        session->magic = net_test::kMagic;
        mail.attach(session);
    }

    // The ticks the agreed watermark advertised to the peer, one per
    // advertisement (each goes out in three copies).
    std::vector<uint32_t> advertised() const
    {
        std::vector<uint32_t> ticks;
        for (const ONetMsg& m : mail.sent_of(ONET_RB_RESOLVED)) ticks.push_back(m.resolved_tick);
        EXPECT_EQ(ticks.size() % 3, 0u);
        std::vector<uint32_t> once;
        // Takes the messages at indexes 0, 3, 6 and so on, so six messages become two
        // advertisements.
        for (size_t i = 0; i < ticks.size(); i += 3) once.push_back(ticks[i]);
        return once;
    }
};

struct Agreed {
    uint32_t lo, through;
};

// Both ends are included: ticks(64, 128, 8) gives nine ticks, 64, 72 and on to 128. A step of 0
// would never end.
std::vector<uint32_t> ticks(uint32_t first, uint32_t last, uint32_t step = 1)
{
    std::vector<uint32_t> out;
    for (uint32_t t = first; t <= last; t += step) out.push_back(t);
    return out;
}

TEST_F(RollbackLoadTickTest, the_load_tick_is_one_both_peers_can_trust)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> ring;
        std::optional<Agreed> agreed;
        std::optional<uint32_t> hc; // confirmed through, active window
        uint32_t peer_resolved;
        bool holdoff; // a commit through the tip hold just happened
        uint32_t mismatch;
        std::optional<uint32_t> want; // none: no snapshot may be loaded
        // When empty, the watermark is not checked at all; an empty want_advertised, by contrast,
        // demands that nothing was sent.
        std::optional<uint32_t> want_agreed;
        std::vector<uint32_t> want_advertised;
    };
    // The last two rows differ only in the peer's tick: 959 - 704 = 255 still loads 704, while 960
    // - 704 = 256 finds nothing.
    const Case cases[] = {
        {"a safe walk from 40 takes the interval tick", ticks(32, 40), {}, {}, 40, false, 41, 32, 32, {}},
        {"the agreed watermark", {96, 100}, Agreed{96, 96}, {}, 0, false, 101, 96, 96, {}},
        {"the window's newest interval snapshot", {32, 48, 50}, {}, 50, 0, false, 51, 48, {}, {}},
        {"raised to the peer's RESOLVED tick", {32, 48, 50}, {}, 50, 50, false, 51, 50, {}, {}},
        {"no raise in the hold-off after a commit", {32, 48, 50}, {}, 50, 50, true, 51, 48, {}, {}},
        {"an aged-out watermark heals to a confirmed snapshot", ticks(64, 128, 8), Agreed{16, 16}, 100, 0, false,
         129, 96, 96, {96}},
        {"without a window it is forced to the newest", ticks(64, 128, 8), Agreed{16, 16}, {}, 0, false, 129,
         128, 128, {}},
        {"a first watermark is bootstrapped", {16, 32, 40}, {}, {}, 0, false, 41, 32, 32, {}},
        {"mismatch 0 takes tick 0", {0, 16}, {}, {}, 0, false, 0, 0, 16, {}},
        {"mismatch 0 without tick 0 fails", {16}, {}, {}, 0, false, 0, {}, 16, {}},
        {"an empty ring fails", {}, {}, {}, 0, false, 50, {}, {}, {}},
        {"the walk reaches 255 ticks down", {704, 1000}, Agreed{704, 704}, {}, 959, false, 1001, 704, 704, {}},
        {"and no further", {704, 1000}, Agreed{704, 704}, {}, 960, false, 1001, {}, 704, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Engine state outlives a loop pass, so each case resets it. clear_ring refills the bound
        // ring in place, which keeps the pointer given to bind good.
        rollback_reset();
        bind(0);
        clear_ring();
        for (uint32_t t : c.ring) hold(t);
        if (c.agreed) {
            g_agreed_valid = 1;
            g_agreed_span_lo = c.agreed->lo;
            g_agreed_through = c.agreed->through;
        }
        hc = RbeHashConfirm{};
        // A zeroed record would name tick 0 as confirmed, so cases without a window get the
        // no-tick value instead.
        hc.confirmed_through = kRbNoTick;
        if (c.hc) rbe_hc_reset(&hc, *c.hc);
        g_peer_resolved_through = c.peer_resolved;
        // Dates the commit 100 ms back on the fake clock; with it the choice stays at 48 instead
        // of rising to 50.
        if (c.holdoff) g_post_tip_hold_holdoff_t0_ms = uint64_t(g_fake_ms) - 100;
        // advertised() reads the whole mailbox, so messages of earlier cases have to go first.
        mail.sent.clear();

        testing::internal::CaptureStderr();
        // No case wants this value, so a success that leaves load unwritten is caught.
        uint32_t load = 0xDEAD;
        const int ok = choose_load_tick_inner(c.mismatch, &load);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.want ? 1 : 0) << log;
        if (c.want) {
            EXPECT_EQ(load, *c.want) << log;
        }
        if (c.want_agreed) {
            EXPECT_EQ(g_agreed_valid, 1);
            EXPECT_EQ(g_agreed_through, *c.want_agreed);
            // After upkeep the span is a single tick, its low end equal to its top.
            EXPECT_EQ(g_agreed_span_lo, *c.want_agreed);
        }
        EXPECT_EQ(advertised(), c.want_advertised);
        EXPECT_EQ(g_local_advertised_through, c.want_advertised.empty() ? 0u : c.want_advertised.back());
    }
}

TEST_F(RollbackLoadTickTest, the_upkeep_prints_what_it_did_to_the_watermark)
{
    for (uint32_t t = 64; t <= 128; t += 8) hold(t);
    g_agreed_valid = 1;
    g_agreed_span_lo = g_agreed_through = 16;
    rbe_hc_reset(&hc, 100);
    testing::internal::CaptureStderr();
    heal_agreed_watermark_if_aged_out();
    // Of the held ticks 64, 72 and on to 128, 96 is the highest not above the confirmed 100.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvalith: rb agreed HEAL 16→96 (aged out of ring; hc=100 oldest=64)\n");

    // The first heal left a loadable 96, so the watermark is put back to 16, below the oldest held
    // tick, to trigger upkeep again.
    g_agreed_span_lo = g_agreed_through = 16;
    // Only the active flag is dropped, and the newest snapshot, 128, is then taken although it
    // lies above 100.
    hc.active = 0;
    testing::internal::CaptureStderr();
    heal_agreed_watermark_if_aged_out();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "corvalith: rb agreed HEAL-FORCE 16→128 (hc=0 oldest=64)\n");

    // A loadable watermark is left alone.
    testing::internal::CaptureStderr();
    heal_agreed_watermark_if_aged_out();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_agreed_through, 128u);
}

TEST_F(RollbackLoadTickTest, the_choice_stays_at_the_peers_resolved_tick_for_at_most_half_a_second)
{
    for (uint32_t t : {96u, 112u, 128u}) hold(t);
    g_agreed_valid = 1;
    g_agreed_span_lo = g_agreed_through = 128;
    g_peer_resolved_through = 100;
    uint32_t load = 0;
    testing::internal::CaptureStderr();
    ASSERT_EQ(choose_load_tick_inner(129, &load), 1);
    EXPECT_EQ(load, 96u) << "the newest interval snapshot the peer has resolved";
    // The first call started the wait, so 499 ms is the last moment at which it still holds; one
    // more makes 500.
    g_fake_ms += 499;
    ASSERT_EQ(choose_load_tick_inner(129, &load), 1);
    EXPECT_EQ(load, 96u);
    g_fake_ms += 1;
    ASSERT_EQ(choose_load_tick_inner(129, &load), 1);
    EXPECT_EQ(load, 128u) << "the wait has expired";
    const std::string log = testing::internal::GetCapturedStderr();
    // The capture spans all three calls, so the two clamped ones together print a single clamp
    // line.
    EXPECT_EQ(count_containing(log, "corvalith: rb choose_load clamp 128→100 (peer RESOLVED; hc_iv=0)"), 1) << log;
    EXPECT_EQ(count_containing(log, "corvalith: rb peer RESOLVED stall force — waited 500 ms want=128 peer=100"), 1)
        << log;
    EXPECT_EQ(g_peer_resolved_gate_expired, 1);
}

} // namespace
} // namespace rollback_test
