// Reading speed of the disc reader: every raw sector of a CHD (cdlz, cdzl and
// cdfl hunks, made by chdman) and of the cue/bin it was made from, and, for
// comparison in the same run, chdman extractcd decoding the same CHD (run as a
// child process and timed around it). Throughput is in bytes of raw sectors;
// after the runs the CHD reading is given as a ratio to chdman's.
#include "bench/bench_ratio.h"
#include "runtime/disc/disc.h"
#include "tests/runtime/disc/disc_fixtures.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

using namespace disc_fixture;

constexpr uint32_t kScale = 60; // about 55 MB of sectors

struct BenchDisc {
    TempDir dir;
    DiscSet set;
    BenchDisc() : set(build_disc_set(dir.path(), true, kScale)) {}
};

BenchDisc& bench_disc()
{
    static BenchDisc disc;
    return disc;
}

void read_every_sector(benchmark::State& state, const fs::path& image)
{
    BenchDisc& disc = bench_disc();
    if (!disc.set.error.empty()) {
        state.SkipWithError(disc.set.error.c_str());
        return;
    }
    PS1::ISOReader reader;
    if (!reader.Open(image.string())) {
        state.SkipWithError(reader.last_error.c_str());
        return;
    }
    const uint32_t lead_out = reader.LeadOutLba();
    uint8_t sector[PS1::kCdRawSectorBytes];
    for (auto _ : state) {
        for (uint32_t lba = 0; lba < lead_out; ++lba) {
            if (!reader.ReadRawSector(lba, sector)) {
                state.SkipWithError("sector read failed");
                return;
            }
            benchmark::DoNotOptimize(sector[0]);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * lead_out * PS1::kCdRawSectorBytes);
}

void BM_ReadChdEverySector(benchmark::State& state)
{
    read_every_sector(state, bench_disc().set.chd);
}

void BM_ReadCueBinEverySector(benchmark::State& state)
{
    read_every_sector(state, bench_disc().set.cue);
}

void BM_ChdmanExtractcd(benchmark::State& state)
{
    BenchDisc& disc = bench_disc();
    if (!disc.set.error.empty()) {
        state.SkipWithError(disc.set.error.c_str());
        return;
    }
    const fs::path cue = disc.dir.path() / "extract.cue";
    const fs::path bin = disc.dir.path() / "extract.bin";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = run_tool({"chdman", "extractcd", "-f", "-i", disc.set.chd.string(), "-o", cue.string(), "-ob",
                                 bin.string()});
        const auto stop = std::chrono::steady_clock::now();
        if (rc != 0) {
            state.SkipWithError("chdman extractcd failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * disc.set.lead_out * PS1::kCdRawSectorBytes);
}

BENCHMARK(BM_ReadChdEverySector)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadCueBinEverySector)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChdmanExtractcd)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.print_ratio("CHD read vs chdman extractcd", "BM_ReadChdEverySector/real_time",
                         "BM_ChdmanExtractcd/manual_time");
    return 0;
}
