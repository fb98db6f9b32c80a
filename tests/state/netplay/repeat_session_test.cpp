// Starting and stopping netplay sessions many times in one process, as a
// player who goes back and forth between the lobby and a match does: every
// round must give back its socket, its ICE agent's threads and its memory.
#include <gtest/gtest.h>

#include "tests/state/netplay/netplay_fixture.h"
#include "tests/support/resource_counts.h"

namespace {

using namespace netplay_test;

using RepeatSession = NetplayTest;

TEST_F(RepeatSession, starting_and_stopping_a_session_many_times_holds_nothing_back)
{
    struct Case {
        const char* what;
        int transport;
        int slot;
        int rounds;
    } cases[] = {
        {"udp host", kNetplayTransportDefault, 0, 500},
        {"udp guest", kNetplayTransportDefault, 1, 500},
        {"ice host", kNetplayTransportIce, 0, 40},
        {"ice guest", kNetplayTransportIce, 1, 40},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        g_netplay_lobby_links = NetplayLobbyLinks{};
        NetplayConfig c = config(k.slot);
        c.transport = k.transport;
        if (k.slot != 0) std::snprintf(c.peer, sizeof c.peer, "127.0.0.1:9");
        char why[256] = "";
        // One round first: libraries that set themselves up once per process
        // (GLib's worker threads, the resolver) do it here, not in the count.
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(psx_netplay_session_start(&c, why, sizeof why), 1) << why;
        psx_netplay_pump();
        psx_netplay_session_stop();
        ::testing::internal::GetCapturedStderr();
        const int fds = resource_test::open_fds();
        const long threads = resource_test::threads();
        const long rss = resource_test::rss_kib();
        for (int i = 0; i < k.rounds; ++i) {
            ::testing::internal::CaptureStderr();
            const int started = psx_netplay_session_start(&c, why, sizeof why);
            psx_netplay_pump();
            psx_netplay_session_stop();
            ::testing::internal::GetCapturedStderr();
            ASSERT_EQ(started, 1) << "round " << i << ": " << why;
            ASSERT_EQ(g_np.session, nullptr);
        }
        EXPECT_EQ(resource_test::open_fds(), fds);
        EXPECT_LE(resource_test::threads(), threads);
        EXPECT_LT(resource_test::rss_kib() - rss, 8 * 1024) << "KiB grown over " << k.rounds << " rounds";
    }
}

// Whole matches, one after another: a host or a guest reaches the running
// state with its peer (the host exchanging memory cards when asked), plays a
// little and stops; the peer's socket goes with each match too.
TEST_F(RepeatSession, matches_played_one_after_another_hold_nothing_back)
{
    auto match = [&](int i) {
        const int local = i % 2;
        ::testing::internal::CaptureStderr();
        const bool running = start_pair(local, i % 3 == 0 ? 1 : 0, local == 0 && i % 4 == 0);
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(running) << "match " << i;
        for (int frame = 0; frame < 30; ++frame) step();
        delete peer;
        peer = nullptr;
        psx_netplay_session_stop();
        ASSERT_EQ(g_np.session, nullptr);
    };
    out_of([&] { match(0); });
    const int fds = resource_test::open_fds();
    const long threads = resource_test::threads();
    const long rss = resource_test::rss_kib();
    out_of([&] {
        for (int i = 1; i <= 60; ++i) match(i);
    });
    EXPECT_EQ(resource_test::open_fds(), fds);
    EXPECT_LE(resource_test::threads(), threads);
    EXPECT_LT(resource_test::rss_kib() - rss, 8 * 1024) << "KiB grown over 60 matches";
}

} // namespace
