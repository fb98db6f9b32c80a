// Rewind: its settings from the preferences and the environment, captures
// into the ring with thumbnails, loading an entry and dropping what is newer,
// and the pause during netplay.
#include "net/onet/onet.h"
#include "tests/state/state_fixture.h"
#include "tests/support/resource_counts.h"

using namespace state_test;
using namespace state_rewind;

namespace {

constexpr uint32_t kRingSlots = 4;

class Rewind : public StateTest {
protected:
    std::vector<RbeSnapEntry> entries = std::vector<RbeSnapEntry>(kRingSlots);
    RbeSnapRing ring{nullptr, kRingSlots, 0, 0};
    std::vector<RewindThumb> thumbs;
    std::vector<uint32_t> ticks;

    void SetUp() override
    {
        StateTest::SetUp();
        ring.entries = entries.data();
        ASSERT_EQ(rewind_wanted(), 1);
        thumbs.resize(size_t(s_depth) + 1);
        ticks.resize(size_t(s_depth) + 1);
        psx_rewind_setup(&ring, thumbs.data(), ticks.data(), kBios, kEntry);
    }
    void TearDown() override
    {
        for (RbeSnapEntry& e : entries) std::free(e.data);
        StateTest::TearDown();
    }
    void capture_at(uint32_t frame)
    {
        s_frame = frame;
        s_capture_due = 1;
        psx_rewind_poll(&g_mini_cpu, kResumePc);
        ASSERT_EQ(s_capture_due, 0) << "captured at " << frame;
    }
    std::vector<uint32_t> thumb_ticks() const { return std::vector<uint32_t>(ticks.begin(), ticks.begin() + s_count); }
};

TEST_F(Rewind, settings_snap_to_the_offered_steps)
{
    struct Case {
        const char* var;
        const char* value;
        int32_t* field;
        int want;
    } cases[] = {
        {"PSX_REWIND_INTERVAL", "10", &s_interval, 8},   {"PSX_REWIND_INTERVAL", "6", &s_interval, 4},
        {"PSX_REWIND_INTERVAL", "14", &s_interval, 15},  {"PSX_REWIND_INTERVAL", "100", &s_interval, 15},
        {"PSX_REWIND_INTERVAL", "0", &s_interval, 1},    {"PSX_REWIND_INTERVAL", "-3", &s_interval, 15},
        {"PSX_REWIND_DEPTH", "3", &s_depth, 50},         {"PSX_REWIND_DEPTH", "125", &s_depth, 100},
        {"PSX_REWIND_DEPTH", "175", &s_depth, 150},      {"PSX_REWIND_DEPTH", "1000", &s_depth, 200},
        {"PSX_REWIND_FMV_INTERVAL", "0", &s_fmv_interval, 1}, {"PSX_REWIND_FMV_INTERVAL", "40", &s_fmv_interval, 16},
        {"PSX_REWIND_FMV_INTERVAL", "", &s_fmv_interval, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.value);
        rewind_reset();
        setenv(c.var, c.value, 1);
        EXPECT_EQ(rewind_wanted(), 1);
        EXPECT_EQ(*c.field, c.want);
        unsetenv(c.var);
    }
    // Preferences count when the environment is silent; the environment wins.
    rewind_reset();
    s_interval_pref = 12;
    s_depth_pref = 150;
    rewind_wanted();
    EXPECT_EQ(s_interval, 12);
    EXPECT_EQ(s_depth, 150);
    rewind_reset();
    s_depth_pref = 150;
    setenv("PSX_REWIND_DEPTH", "60", 1);
    rewind_wanted();
    EXPECT_EQ(s_depth, 50);
}

TEST_F(Rewind, only_a_leading_zero_turns_rewind_off)
{
    for (const char* v : {"0", "1", "", "yes"}) {
        rewind_reset();
        setenv("PSX_REWIND", v, 1);
        EXPECT_EQ(rewind_wanted(), v[0] == '0' ? 0 : 1) << v;
    }
    // Off: a due capture is not taken.
    rewind_reset();
    setenv("PSX_REWIND", "0", 1);
    psx_rewind_setup(&ring, thumbs.data(), ticks.data(), kBios, kEntry);
    s_capture_due = 1;
    psx_rewind_poll(&g_mini_cpu, kResumePc);
    EXPECT_EQ(s_capture_due, 1);
    EXPECT_EQ(ring.count, 0u);
}

TEST_F(Rewind, loading_an_entry_resumes_there_and_drops_what_is_newer)
{
    std::vector<Bytes> states;
    for (uint32_t t : {10u, 20u, 30u, 40u}) {
        fill_machine(t);
        states.push_back(memory_image());
        capture_at(t);
    }
    EXPECT_EQ(thumb_ticks(), (std::vector<uint32_t>{10, 20, 30, 40}));
    EXPECT_EQ(s_sel, 3);
    fill_machine(99);

    s_open = 1;
    s_load_tick = 20;
    s_load_pending = 1;
    EXPECT_EQ(run_poll(psx_rewind_poll, kResumePc), 1);
    EXPECT_EQ(first_difference(memory_image(), states[1]), "");
    EXPECT_EQ(thumb_ticks(), (std::vector<uint32_t>{10, 20}));
    EXPECT_EQ(s_sel, 1);
    EXPECT_EQ(s_open, 0);
    EXPECT_EQ(s_anim_dir, -1);
    EXPECT_EQ(s_frame, 20u);
    EXPECT_EQ(s_last_capture_frame, 20u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(&ring), 20u);
    EXPECT_EQ(ring.count, 2u);
    EXPECT_STREQ(state_osd::s_msg, "Rewind loaded");
    EXPECT_EQ(stub_count("mod_runtime_on_savestate_loaded"), 1);

    // A tick the ring does not hold consumes the request and changes nothing.
    const Fingerprint before = fingerprint();
    s_load_tick = 30;
    s_load_pending = 1;
    EXPECT_EQ(run_poll(psx_rewind_poll, kResumePc), 0);
    EXPECT_EQ(s_load_pending, 0);
    EXPECT_TRUE(fingerprint() == before);
}

TEST_F(Rewind, thumbnails_follow_the_captures)
{
    // Ticks 10..60 with the selection on the last; loading 40 keeps four.
    for (uint32_t t = 10; t <= 60; t += 10) capture_at(t);
    EXPECT_EQ(thumb_ticks(), (std::vector<uint32_t>{10, 20, 30, 40, 50, 60}));
    EXPECT_EQ(s_sel, 5);
    // The ring only holds four, so 10 and 20 are gone from it: load 40.
    s_load_tick = 40;
    s_load_pending = 1;
    EXPECT_EQ(run_poll(psx_rewind_poll, kResumePc), 1);
    EXPECT_EQ(thumb_ticks(), (std::vector<uint32_t>{10, 20, 30, 40}));
    EXPECT_EQ(s_sel, 3);

    // A capture at a tick already shown replaces its picture only.
    gpu_write_gp1(0x03000001u); // display off: a black picture
    s_sel = 1;
    capture_at(30);
    EXPECT_EQ(s_count, 4u);
    EXPECT_EQ(s_sel, 1);
    EXPECT_EQ(thumbs[2].px[500], 0u);
    EXPECT_EQ(thumbs[2].tick, 30u);
}

TEST_F(Rewind, a_full_strip_drops_its_oldest_thumbnail)
{
    const uint32_t depth = uint32_t(s_depth);
    for (uint32_t t = 1; t <= depth + 1; ++t) capture_at(t);
    EXPECT_EQ(s_count, depth);
    EXPECT_EQ(ticks[0], 2u);
    EXPECT_EQ(ticks[depth - 1], depth + 1);
    EXPECT_EQ(thumbs[depth - 1].tick, depth + 1);
    EXPECT_EQ(s_sel, int32_t(depth - 1));
}

TEST_F(Rewind, no_capture_while_a_netplay_session_runs_or_the_menu_is_open)
{
    s_capture_due = 1;
    ONetSession* session = static_cast<ONetSession*>(std::calloc(1, sizeof(ONetSession)));
    g_np.session = session;
    g_np.active = 1;
    psx_rewind_poll(&g_mini_cpu, kResumePc);
    EXPECT_EQ(s_capture_due, 1);
    g_np.session = nullptr;
    g_np.active = 0;
    std::free(session);
    s_open = 1;
    psx_rewind_poll(&g_mini_cpu, kResumePc);
    EXPECT_EQ(s_capture_due, 1);
    s_open = 0;
    // Without any safe pc the capture stays due.
    g_mini_cpu.pc = 0;
    g_mini_cpu.gpr[31] = 0;
    psx_rewind_poll(&g_mini_cpu, 0x80000080u);
    EXPECT_EQ(s_capture_due, 1);
    EXPECT_EQ(ring.count, 0u);
    psx_rewind_poll(&g_mini_cpu, kResumePc);
    EXPECT_EQ(s_capture_due, 0);
    EXPECT_EQ(ring.count, 1u);
}

TEST_F(Rewind, a_load_that_cannot_be_made_tells_the_user_and_changes_nothing)
{
    capture_at(10);
    capture_at(20);
    fill_machine(98);
    const Fingerprint before = fingerprint();
    // A session's machine must stay in step with its peers: a rewind there
    // would leave this player alone in the past.
    ONetSession* session = static_cast<ONetSession*>(std::calloc(1, sizeof(ONetSession)));
    g_np.session = session;
    g_np.active = 1;
    s_open = 1;
    s_load_tick = 10;
    s_load_pending = 1;
    EXPECT_EQ(run_poll(psx_rewind_poll, kResumePc), 0);
    g_np.session = nullptr;
    g_np.active = 0;
    std::free(session);
    EXPECT_EQ(s_load_pending, 0);
    EXPECT_EQ(s_open, 0);
    EXPECT_STREQ(state_osd::s_msg, "Rewind is off during netplay");
    EXPECT_TRUE(fingerprint() == before);
    EXPECT_EQ(ring.count, 2u) << "nothing dropped";
    EXPECT_EQ(thumb_ticks(), (std::vector<uint32_t>{10, 20}));

    // An entry the ring no longer holds, and one whose image is refused.
    state_osd::s_msg[0] = '\0';
    s_load_tick = 15;
    s_load_pending = 1;
    EXPECT_EQ(run_poll(psx_rewind_poll, kResumePc), 0);
    EXPECT_STREQ(state_osd::s_msg, "Rewind failed");
    state_osd::s_msg[0] = '\0';
    s_entry = kEntry + 4; // the images are another game's now
    s_load_tick = 20;
    s_load_pending = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_poll(psx_rewind_poll, kResumePc), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(state_osd::s_msg, "Rewind failed");
    EXPECT_TRUE(fingerprint() == before);
    EXPECT_EQ(ring.count, 2u);
}

TEST_F(Rewind, a_load_needs_the_hle_scheduler)
{
    capture_at(5);
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    psx_hle_reset();
    s_load_tick = 5;
    s_load_pending = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_poll(psx_rewind_poll, kResumePc), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("corvalith: rewind load needs HLE scheduler"),
              std::string::npos);
    EXPECT_EQ(s_load_pending, 0);
}

} // namespace

namespace {

// A long game with rewind turned off and on and entries loaded now and then:
// the ring keeps its four images, and memory stays where the first full ring
// put it, however many captures pass through.
TEST_F(Rewind, captures_loads_and_toggles_over_a_long_game_keep_memory_bounded)
{
    uint32_t tick = 0;
    auto pass = [&](int captures) {
        for (int i = 0; i < captures; ++i) {
            tick += 10;
            fill_machine(tick);
            capture_at(tick);
            ASSERT_LE(ring.count, kRingSlots);
            if (i % 7 == 6) {
                s_load_tick = tick - 20;
                s_load_pending = 1;
                ASSERT_EQ(run_poll(psx_rewind_poll, kResumePc), 1) << "tick " << tick;
                tick -= 20;
            }
            if (i % 11 == 10) {
                // Off for a while, then on again with its ring as it was left.
                s_enabled = 0;
                s_capture_due = 1;
                psx_rewind_poll(&g_mini_cpu, kResumePc);
                ASSERT_EQ(s_capture_due, 1) << "no capture while rewind is off";
                s_enabled = 1;
                psx_rewind_setup(&ring, thumbs.data(), ticks.data(), kBios, kEntry);
            }
        }
    };
    ::testing::internal::CaptureStderr();
    pass(40);
    const long rss = resource_test::rss_kib();
    pass(400);
    ::testing::internal::GetCapturedStderr();
    EXPECT_LT(resource_test::rss_kib() - rss, 16 * 1024) << "KiB grown over 400 captures";
    EXPECT_GE(ring.count, 2u);
}

} // namespace
