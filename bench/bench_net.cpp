// onet throughput: a mix of the datagrams a running session and a state
// transfer send (an eight-frame INPUT, a full STATE_CHUNK, a STATE_ACK),
// encoded and decoded; the wall-clock time of an 8 MiB state transfer
// between two sessions on 127.0.0.1 through a relay that drops 0% or 10% of
// the datagrams (and, when lossy, duplicates and reorders a few more); and
// the same transfer without loss over an ICE agent pair against the plain
// UDP transport, as the median of runs that take turns (goal: the ICE pair
// within 3x of plain UDP).
#include "net/ice/ice.h"
#include "net/onet/onet.h"
#include "tests/net/ice_fixtures.h"
#include "tests/net/net_fixtures.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace {

using namespace net_test;

struct Mix {
    ONetInputFrame inputs[8];
    uint8_t chunk[kONetChunkBytes];
    Mix()
    {
        for (uint32_t i = 0; i < 8; ++i) inputs[i] = {100 + i, 8, {uint8_t(i)}, 1};
        for (uint32_t i = 0; i < kONetChunkBytes; ++i) chunk[i] = uint8_t(i * 13);
    }
    // Encodes datagram i of the mix; returns its length.
    int32_t encode(uint32_t i, uint8_t* buf) const
    {
        switch (i % 3) {
        case 0: return onet_proto_encode_input(buf, kONetMaxDatagram, kMagic, kWord, 1, 0, 99, inputs, 8);
        case 1:
            return onet_proto_encode_state_chunk(buf, kONetMaxDatagram, kMagic, kWord, 0, 1, i * 1120, chunk,
                                                 kONetChunkBytes);
        default: return onet_proto_encode_state_ack(buf, kONetMaxDatagram, kMagic, kWord, 1, 1, i * 1120);
        }
    }
};

void BM_encode_datagrams(benchmark::State& state)
{
    const Mix mix;
    uint8_t buf[kONetMaxDatagram];
    uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(mix.encode(i++, buf));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_decode_datagrams(benchmark::State& state)
{
    const Mix mix;
    std::vector<Bytes> frames;
    for (uint32_t i = 0; i < 3; ++i) {
        Bytes b(kONetMaxDatagram);
        b.resize(size_t(mix.encode(i, b.data())));
        frames.push_back(b);
    }
    ONetMsg msg;
    uint32_t i = 0;
    for (auto _ : state) {
        const Bytes& f = frames[i++ % 3];
        benchmark::DoNotOptimize(onet_proto_decode(f.data(), f.size(), kMagic, &msg));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The session prints a progress line per acknowledged step; keep them out of
// the report but pay for writing them.
struct QuietStderr {
    int saved = dup(2);
    QuietStderr()
    {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~QuietStderr()
    {
        dup2(saved, 2);
        close(saved);
    }
};

void BM_state_transfer_8MiB(benchmark::State& state)
{
    const double loss = double(state.range(0)) / 100.0;
    Bytes data(kONetMaxStateBytes);
    std::mt19937 rng(5);
    for (auto& b : data) b = uint8_t(rng());
    uint32_t seed = 1;
    for (auto _ : state) {
        LinkPolicy p;
        p.drop = loss;
        p.duplicate = loss / 2;
        p.reorder = loss / 2;
        p.seed = seed++;
        UdpPair pair(p, {}, guest_config(), true);
        QuietStderr quiet;
        if (!pair.connect(1000000)) {
            state.SkipWithError("peers did not connect");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        onet_session_state_begin(pair.host.get(), 1, 0, data.data(), uint32_t(data.size()));
        const bool done =
            pair.run_until([&] { return pair.host->xfer_complete && pair.guest->xfer_complete; }, 100000000);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!done || memcmp(pair.guest->xfer_buffer, data.data(), data.size()) != 0) {
            state.SkipWithError("transfer did not complete intact");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// Runs one 8 MiB transfer from host to guest, stepping both until both
// hold it complete (at most a minute); false unless the guest's copy matches.
bool timed_transfer(ONetSession* host, ONetSession* guest, const Bytes& data, const std::function<void()>& step,
                    double* seconds)
{
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(60);
    if (onet_session_state_begin(host, 1, 0, data.data(), uint32_t(data.size())) != 0) return false;
    while (!(host->xfer_complete && guest->xfer_complete) && std::chrono::steady_clock::now() < until) step();
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return host->xfer_complete && guest->xfer_complete && memcmp(guest->xfer_buffer, data.data(), data.size()) == 0;
}

// The session's plain UDP transport: host and guest sockets face each other.
bool udp_transfer(const Bytes& data, double* seconds)
{
    Session host({}), guest(guest_config());
    const sockaddr_in h = host.use_udp(), g = guest.use_udp();
    host.set_peer(g);
    guest.set_peer(h);
    const std::function<void()> step = [&] {
        onet_session_pump(host.get());
        onet_session_pump(guest.get());
    };
    return ice_test::run_until(step, [&] { return host->state == 3 && guest->state == 3; }) &&
           timed_transfer(host.get(), guest.get(), data, step, seconds);
}

// Two sessions over a pair of ICE agents on 127.0.0.1 that connected through
// relayed signals (the selected pair is host to host).
bool ice_transfer(const Bytes& data, double* seconds)
{
    ice_test::Link link;
    const ONetIceConfig host_config = ice_test::loopback_config(true), guest_config_ = ice_test::loopback_config(false);
    link.a.agent = onet_ice_agent_create(&host_config, ice_test::End::on_signal, &link.a);
    link.b.agent = onet_ice_agent_create(&guest_config_, ice_test::End::on_signal, &link.b);
    bool done = false;
    {
        Session host({}), guest(guest_config());
        const std::function<void()> step = [&] {
            onet_session_pump(host.get());
            onet_session_pump(guest.get());
            link.a.deliver();
            link.b.deliver();
        };
        done = link.a.agent && link.b.agent && onet_ice_session_attach(host.get(), link.a.agent) == 0 &&
               onet_ice_session_attach(guest.get(), link.b.agent) == 0 && ice_gather_now(link.a.agent) == 0 &&
               ice_test::run_until(step, [&] { return host->state == 3 && guest->state == 3; }) &&
               timed_transfer(host.get(), guest.get(), data, step, seconds);
    }
    onet_ice_agent_destroy(link.a.agent);
    onet_ice_agent_destroy(link.b.agent);
    g_onet_ice_ops = nullptr;
    return done;
}

// Seconds per run of each route, kept for the goal line.
std::vector<double> g_udp_runs, g_ice_runs;

// Each iteration moves the blob over plain UDP and then over ICE with fresh
// sessions and agents, so both routes see the same machine load and the ICE
// window starts as a session's first transfer starts it. The reported time
// is the ICE run's.
void BM_state_transfer_ice_vs_udp(benchmark::State& state)
{
    Bytes data(kONetMaxStateBytes);
    std::mt19937 rng(7);
    for (auto& b : data) b = uint8_t(rng());
    for (auto _ : state) {
        QuietStderr quiet;
        double udp = 0, ice = 0;
        if (!udp_transfer(data, &udp) || !ice_transfer(data, &ice)) {
            state.SkipWithError("a transfer did not complete intact");
            break;
        }
        g_udp_runs.push_back(udp);
        g_ice_runs.push_back(ice);
        state.SetIterationTime(ice);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

BENCHMARK(BM_encode_datagrams);
BENCHMARK(BM_decode_datagrams);
BENCHMARK(BM_state_transfer_8MiB)->Arg(0)->Arg(10)->ArgName("loss_pct")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_state_transfer_ice_vs_udp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

// Console output as usual, and the transfer times kept for the goal line.
class TransferReporter : public benchmark::ConsoleReporter {
public:
    std::vector<std::pair<std::string, double>> transfers; // name, ms per transfer
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (r.benchmark_name().find("state_transfer") != std::string::npos && r.iterations > 0 && !r.error_occurred)
                transfers.emplace_back(r.benchmark_name(), r.GetAdjustedRealTime());
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    TransferReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& [name, ms] : reporter.transfers)
        if (name.find("loss_pct:10/") != std::string::npos)
            std::printf("8 MiB state transfer at 10%% loss: %.0f ms (goal: under 2000 ms) %s\n", ms,
                        ms < 2000 ? "met" : "NOT MET");
    if (!g_ice_runs.empty()) {
        const double ice = median(g_ice_runs) * 1000, udp = median(g_udp_runs) * 1000;
        std::printf("8 MiB state transfer without loss, median of %zu runs: ICE pair %.0f ms, plain UDP %.0f ms, "
                    "ratio %.2f (goal: at most 3) %s\n",
                    g_ice_runs.size(), ice, udp, ice / udp, ice <= 3 * udp ? "met" : "NOT MET");
    }
    return 0;
}
