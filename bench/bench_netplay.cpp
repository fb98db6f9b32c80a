// The netplay session's per-step cost: one ordinary session step of a
// running host in rollback mode with no episode open (transport, wire
// reconciliation, the rollback pump, the barrier), and one rollback pump
// while an episode replays, both against a guest on 127.0.0.1. The guest's
// own pump is kept out of the timing. Goal: under 0.2 ms each on one core.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>

#include "state/netplay/netplay_internal.h"
#include "state/rollback/rollback_engine.h"
#include "tests/net/net_fixtures.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

// A host started through the session entry point and a bare guest session,
// both running.
struct Pair {
    net_test::Session guest{[] {
        net_test::SessionConfig c;
        c.local_slot = 1;
        return c;
    }()};
    bool ok = false;

    explicit Pair(benchmark::State& state)
    {
        mini_host_reset();
        g_stub.log_enabled = false;
        state_netplay::netplay_reset();
        NetplayConfig c = netplay_config_defaults();
        c.enabled = 1;
        c.mode = 1;
        std::snprintf(c.bind, sizeof c.bind, "127.0.0.1:0");
        char why[256];
        if (!psx_netplay_session_start(&c, why, sizeof why)) return;
        g_np.mc_synced = 1;
        ONetSession* s = g_np.session;
        guest->magic = s->magic;
        guest->session_word = s->session_word;
        guest.use_udp();
        sockaddr_in host{};
        socklen_t len = sizeof host;
        getsockname(s->transport.sock, reinterpret_cast<sockaddr*>(&host), &len);
        host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        guest.set_peer(host);
        for (int i = 0; i < 20000 && !(s->state == 3 && guest->state == 3); ++i) {
            psx_netplay_pump();
            onet_session_pump(guest.get());
        }
        ok = s->state == 3 && guest->state == 3;
        if (!ok) state.SkipWithError("the pair did not connect");
    }
    // The guest's step, outside the timing.
    void guest_step(benchmark::State& state)
    {
        state.PauseTiming();
        onet_session_pump(guest.get());
        state.ResumeTiming();
    }
    ~Pair()
    {
        psx_netplay_rb_unbind();
        psx_netplay_session_stop();
        state_netplay::netplay_reset();
    }
};

void BM_session_step_no_episode(benchmark::State& state)
{
    Pair pair(state);
    if (!pair.ok) return;
    for (auto _ : state) {
        psx_netplay_pump();
        pair.guest_step(state);
    }
}

void BM_rb_pump_during_replay(benchmark::State& state)
{
    Pair pair(state);
    if (!pair.ok) return;
    static RbeSnapEntry entries[64];
    static RbInputRow seal_rows[64 * kRbSlots];
    RbeSnapRing ring{entries, 64, 0, 0};
    ONetRbEpisode episode{};
    episode.row_capacity = 64;
    episode.slot_count = 2;
    episode.seal_rows = seal_rows;
    episode.edge_slot = -1;
    CPUState* cpu = &g_mini_cpu;
    uint32_t bios = 1, entry = 0x80010000u, local = 0;
    int32_t slots = 2, window = 12;
    const RbBinding b{&g_np.session, &cpu, &g_np.contract, &g_np.hash_confirm, &bios, &entry, &slots, &local, &window,
                      nullptr, nullptr};
    psx_netplay_rb_bind(&b, &ring, &episode);
    const RbBeginRecord begin{8, 41, 40, 50, 1, 1, 0, 0, 0};
    onet_rb_begin_episode(&episode, &begin);
    onet_rb_seal_inputs(&episode, 40, 50);
    episode.phase = kRbPhaseReplay;
    g_np.session->current_frame = 45;
    for (auto _ : state) {
        state_rollback::g_replay_progress_ms = state_rollback::rb_now_ms();
        psx_netplay_rb_pump();
        pair.guest_step(state);
    }
    if (episode.phase != kRbPhaseReplay) state.SkipWithError("the episode left the replay");
}

} // namespace

BENCHMARK(BM_session_step_no_episode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_rb_pump_during_replay)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
