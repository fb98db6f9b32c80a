// How long the launcher loop waits for events after each frame: the frame
// rate while anything moves, a settling time after the last change, then a
// one-second sleep that the next change cuts short again; and when netplay
// needs the frame rate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "launcher/app/frame_loop.h"
#include "launcher/model/launcher_model.h"
#include "launcher/widgets/launcher_ui.h"

namespace {

constexpr double kFrame = 1.0 / 60.0;

struct Step {
    LauncherActivity activity;
    double frame_seconds;
    int wait_ms;
};

LauncherActivity quiet() { return LauncherActivity{}; }

// Runs the steps through one wait state and checks every answer.
void expect_waits(const char* name, const std::vector<Step>& steps)
{
    LauncherWaitState state;
    for (size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(launcher_event_wait_ms(&state, steps[i].activity, steps[i].frame_seconds), steps[i].wait_ms)
            << name << ", step " << i;
}

TEST(FrameWait, each_kind_of_movement_keeps_the_frame_rate_and_quiet_frames_settle_into_the_idle_wait)
{
    struct Mover {
        const char* name;
        LauncherActivity activity;
    };
    const Mover movers[] = {
        {"events", {true, false, false, false, false, false}},
        {"held input", {false, true, false, false, false, false}},
        {"job", {false, false, true, false, false, false}},
        {"netplay", {false, false, false, true, false, false}},
        {"capture", {false, false, false, false, true, false}},
        {"script", {false, false, false, false, false, true}},
    };
    for (const Mover& m : movers) {
        std::vector<Step> steps;
        // Long after the start and long between frames: movement still
        // keeps the short wait, frame after frame.
        for (int i = 0; i < 4; ++i) steps.push_back({m.activity, 2.0, kLauncherFrameWaitMs});
        // Quiet frames: the short wait until half a second has passed.
        double quiet_time = 0.0;
        while (quiet_time + kFrame < kLauncherSettleSeconds) {
            steps.push_back({quiet(), kFrame, kLauncherFrameWaitMs});
            quiet_time += kFrame;
        }
        steps.push_back({quiet(), kFrame, kLauncherIdleWaitMs});
        steps.push_back({quiet(), 1.0, kLauncherIdleWaitMs});
        // The same movement wakes it at once, and it settles again.
        steps.push_back({m.activity, 0.3, kLauncherFrameWaitMs});
        steps.push_back({quiet(), kFrame, kLauncherFrameWaitMs});
        expect_waits(m.name, steps);
    }
}

TEST(FrameWait, the_settling_needs_both_a_few_frames_and_half_a_second)
{
    // Frames an idle wait apart: half a second passes at the first quiet
    // frame, but the pop-up a request opens still gets its frames.
    std::vector<Step> slow;
    for (int i = 1; i < kLauncherSettleFrames; ++i) slow.push_back({quiet(), 1.0, kLauncherFrameWaitMs});
    slow.push_back({quiet(), 1.0, kLauncherIdleWaitMs});
    expect_waits("frames a second apart", slow);

    // Fast frames: the count is reached long before the time.
    std::vector<Step> fast;
    for (int i = 0; i < 3 * kLauncherSettleFrames; ++i) fast.push_back({quiet(), 0.01, kLauncherFrameWaitMs});
    expect_waits("frames 10 ms apart", fast);
    // A clock that stood still or ran backwards adds nothing.
    std::vector<Step> stuck;
    for (int i = 0; i < 3 * kLauncherSettleFrames; ++i) stuck.push_back({quiet(), i % 2 ? 0.0 : -5.0, kLauncherFrameWaitMs});
    expect_waits("clock not moving", stuck);
}

TEST(FrameWait, a_new_run_starts_at_the_frame_rate)
{
    LauncherWaitState state;
    EXPECT_EQ(launcher_event_wait_ms(&state, quiet(), kFrame), kLauncherFrameWaitMs);
}

// A netplay table whose only slot is the lobby query.
struct FakeLobby {
    static int in_lobby(void* ctx) { return *static_cast<int*>(ctx); }
};

TEST(FrameWait, netplay_wants_the_frame_rate_on_the_lobby_page_and_in_a_lobby_only)
{
    int joined = 0;
    OrbelLauncherCNetplayCallbacks table{};
    table.ctx = &joined;
    table.in_lobby = FakeLobby::in_lobby;
    OrbelLauncherCNetplayCallbacks no_query{};

    struct Case {
        const char* name;
        uint8_t enabled;
        const OrbelLauncherCNetplayCallbacks* table;
        int32_t page;
        uint8_t connect_started;
        int joined;
        bool wants;
    };
    const Case cases[] = {
        {"dashboard, no lobby", 1, &table, 0, 0, 0, false},
        {"dashboard, lobby joined", 1, &table, 0, 0, 1, true},
        {"settings, lobby joined", 1, &table, 1, 0, 1, true},
        {"lobby page", 1, &table, 3, 0, 0, true},
        {"lobby visit started", 1, &table, 0, 1, 0, true},
        {"table without a lobby query", 1, &no_query, 0, 0, 1, false},
        {"netplay not offered", 0, &table, 3, 1, 1, false},
        {"no table", 1, nullptr, 3, 1, 1, false},
    };
    for (const Case& c : cases) {
        const auto model = std::make_unique<LauncherModel>();
        model->netplay_enabled = c.enabled;
        model->netplay = c.table;
        model->page = c.page;
        model->np_connect_started = c.connect_started;
        joined = c.joined;
        EXPECT_EQ(launcher_netplay_wants_frames(model.get()), c.wants) << c.name;
    }
    EXPECT_FALSE(launcher_netplay_wants_frames(nullptr));
}

} // namespace
