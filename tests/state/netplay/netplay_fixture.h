// Shared fixture of the netplay session tests: the state fixture's machine
// with savestates in its temporary folder, g_np's session started through
// the real entry point on 127.0.0.1, and the other peer played by the test
// as a bare onet session over UDP on loopback (the test answers its probes
// and starts its transfers by hand, so each answer the driver gives can be
// checked). Standard output (the barrier's lines) is captured per step.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <string>

#include "state/netplay/netplay_internal.h"
#include "tests/net/net_fixtures.h"
#include "tests/state/state_fixture.h"

namespace netplay_test {

using namespace state_test;
using namespace state_netplay;

constexpr const char* kNetplayVariables[] = {"PSX_NET_DIAG",      "PSX_NET_DIAG_HZ", "PSX_RB_PAD_LOG",
                                             "PSX_RB_PAD_TRACE",  "PSX_START_CONSUMER", "PSX_RB_HC_SILENT",
                                             "RBE_RB_ZERO_DELAY", "PSX_RB_ZERO_DELAY", "RBE_RB_TIMESYNC",
                                             "PSX_RB_TIMESYNC"};

inline uint16_t port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

class NetplayTest : public StateTest {
protected:
    net_test::Session* peer = nullptr;

    void SetUp() override
    {
        StateTest::SetUp();
        for (const char* v : kNetplayVariables) unsetenv(v);
        netplay_reset();
        ASSERT_EQ(savestate_configure(dir.c_str(), kEntry, kBios), 1);
        for (MemcardSlot& c : cards) c = MemcardSlot{};
    }

    void TearDown() override
    {
        delete peer;
        peer = nullptr;
        psx_netplay_session_stop();
        netplay_reset();
        for (MemcardSlot& c : cards) c = MemcardSlot{};
        for (const char* v : kNetplayVariables) unsetenv(v);
        StateTest::TearDown();
    }

    static NetplayConfig config(int slot)
    {
        NetplayConfig c = netplay_config_defaults();
        c.enabled = 1;
        c.slot = slot;
        std::snprintf(c.bind, sizeof c.bind, "127.0.0.1:0");
        return c;
    }

    // g_np's session as local_slot, the test's peer as the other slot, both
    // on loopback; true once both run.
    // Unless asked, the host takes the memory cards as exchanged, so that
    // its card probe stays out of the way.
    bool start_pair(int local_slot, int mode = 0, bool exchange_cards = false)
    {
        net_test::SessionConfig pc;
        pc.local_slot = uint8_t(1 - local_slot);
        peer = new net_test::Session(pc);
        const sockaddr_in peer_addr = peer->use_udp();
        NetplayConfig c = config(local_slot);
        c.mode = mode;
        if (local_slot != 0) std::snprintf(c.peer, sizeof c.peer, "127.0.0.1:%u", unsigned(ntohs(peer_addr.sin_port)));
        char why[256];
        if (!psx_netplay_session_start(&c, why, sizeof why)) {
            ADD_FAILURE() << why;
            return false;
        }
        ONetSession* s = g_np.session;
        if (local_slot == 0 && !exchange_cards) g_np.mc_synced = 1;
        (*peer)->magic = s->magic;
        (*peer)->session_word = s->session_word;
        if (local_slot == 0) {
            sockaddr_in host{};
            host.sin_family = AF_INET;
            host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            host.sin_port = htons(port_of(s->transport.sock));
            peer->set_peer(host);
        } else {
            (*peer)->transport.learn_peer = 1;
        }
        return run_until([&] { return s->state == 3 && (*peer)->state == 3; });
    }

    // One step of both peers: the driver's tick, then the peer's pump.
    void step()
    {
        psx_netplay_pump();
        onet_session_pump(peer->get());
    }
    template <typename Done>
    bool run_until(Done&& done, int max_steps = 20000)
    {
        for (int i = 0; i < max_steps; ++i) {
            if (done()) return true;
            step();
        }
        return done();
    }

    // What the driver printed on standard output while fn ran.
    template <typename Fn>
    static std::string out_of(Fn&& fn)
    {
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        fn();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    // The peer's probe answered by g_np: its match.
    bool peer_probe_answered()
    {
        return (*peer)->probe_active && (*peer)->probe_sent && (*peer)->probe_replied;
    }
    bool peer_probe_due() { return (*peer)->probe_active && !(*peer)->probe_sent && (*peer)->probe_reply_due; }
};

} // namespace netplay_test
