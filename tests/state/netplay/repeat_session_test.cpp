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

} // namespace
