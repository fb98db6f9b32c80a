// onet throughput: a mix of the datagrams a running session and a state
// transfer send (an eight-frame INPUT, a full STATE_CHUNK, a STATE_ACK),
// encoded and decoded; and the wall-clock time of an 8 MiB state transfer
// between two sessions on 127.0.0.1 through a relay that drops 0% or 10% of
// the datagrams (and, when lossy, duplicates and reorders a few more).
#include "net/onet/onet.h"
#include "tests/net/net_fixtures.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

BENCHMARK(BM_encode_datagrams);
BENCHMARK(BM_decode_datagrams);
BENCHMARK(BM_state_transfer_8MiB)->Arg(0)->Arg(10)->ArgName("loss_pct")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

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
    return 0;
}
