// Inflating one 64 MiB entry of a package archive with our inflater beside
// zlib's inflate on the same DEFLATE stream, in MB/s of output. The entry
// mixes what packages carry, in 64 KiB pieces: text, 16-bit sound samples
// and bytes that compress no further (pictures and sound already
// compressed), deflated at zip's default level. The goal is at least a third
// of zlib's throughput.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "mods/package_archive.h"

namespace {

// Builds one mixed entry in memory, deflates it once, and times two decoders on that same stream
// through a shared harness. The entry is made on first use and then shared, so its construction
// stays out of the timed loops. The harness checks a decoder's output once before timing it, and
// the byte rates it records are what the closing ratio line is computed from.
constexpr size_t kEntrySize = size_t{64} << 20;
constexpr size_t kPieceSize = size_t{64} << 10;

struct Entry {
    std::vector<uint8_t> data;
    std::vector<uint8_t> stream;
    std::string error;
};

std::vector<uint8_t> entry_data()
{
    static const char* kWords[] = {"overlay ", "patch ",   "feature ", "sector ", "0x80010000 ", "\n",
                                   "texture ", "palette ", "= ",       "true ",   "dialogue ",   "scene "};
    // The fixed seed gives the same entry on every run, which keeps results comparable.
    std::mt19937 rng(5);
    std::vector<uint8_t> data;
    data.reserve(kEntrySize);
    for (size_t piece = 0; data.size() < kEntrySize; ++piece) {
        // Measured from the current size, because a text piece can run a few bytes past its end
        // when the last word doesn't fit exactly.
        const size_t end = data.size() + kPieceSize;
        switch (piece % 3) {
        case 0:
            while (data.size() < end) {
                const char* word = kWords[rng() % 12];
                data.insert(data.end(), word, word + std::strlen(word));
            }
            break;
        case 1:
            // Starting at the piece number gives each sound piece its own phase. Noise of -32 to
            // 31 on an amplitude of 8000 stays well within int16_t.
            for (double t = static_cast<double>(piece); data.size() < end; t += 0.01) {
                const auto sample = static_cast<int16_t>(8000 * std::sin(t) + static_cast<int>(rng() % 64) - 32);
                data.push_back(static_cast<uint8_t>(sample));
                data.push_back(static_cast<uint8_t>(sample >> 8));
            }
            break;
        default:
            while (data.size() < end) data.push_back(static_cast<uint8_t>(rng()));
        }
    }
    // Cuts off what the text pieces overshot, so the entry is exactly 64 MiB.
    data.resize(kEntrySize);
    return data;
}

const Entry& entry()
{
    static const Entry made = [] {
        Entry e;
        e.data = entry_data();
        z_stream z{};
        // Negative window bits mean raw DEFLATE with a 32 KiB window and no zlib header or
        // checksum; the inflateInit2 call below has to match.
        if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            e.error = "deflateInit2 failed";
            return e;
        }
        // Room for the worst case lets a single Z_FINISH call complete the stream.
        e.stream.resize(deflateBound(&z, e.data.size()));
        z.next_in = e.data.data();
        z.avail_in = static_cast<uInt>(e.data.size());
        z.next_out = e.stream.data();
        z.avail_out = static_cast<uInt>(e.stream.size());
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) e.error = "deflate failed";
        e.stream.resize(z.total_out);
        deflateEnd(&z);
        return e;
    }();
    return made;
}

template <typename Inflate>
void run(benchmark::State& state, Inflate inflate)
{
    const Entry& e = entry();
    if (!e.error.empty()) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    std::vector<uint8_t> out(e.data.size());
    // Compares the full output before timing; the loop below doesn't look at the result again.
    if (!inflate(e.stream, out) || out != e.data) {
        state.SkipWithError("the entry did not inflate to its bytes");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(inflate(e.stream, out));
        benchmark::ClobberMemory();
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(out.size());
    // Sets the bytes_per_second counter that RatioReporter collects; without it no ratio is
    // printed.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MB"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void BM_InflateEntryOurs(benchmark::State& state)
{
    run(state, [](const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
        return CorvalithV4::inflate_exact(stream, out.data(), out.size());
    });
}

void BM_InflateEntryZlib(benchmark::State& state)
{
    run(state, [](const std::vector<uint8_t>& stream, std::vector<uint8_t>& out) {
        z_stream z{};
        // Set up and torn down per call, so zlib's state allocation counts in its time.
        if (inflateInit2(&z, -15) != Z_OK) return false;
        z.next_in = const_cast<uint8_t*>(stream.data());
        z.avail_in = static_cast<uInt>(stream.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const bool ok = inflate(&z, Z_FINISH) == Z_STREAM_END && z.total_out == out.size();
        inflateEnd(&z);
        return ok;
    });
}

BENCHMARK(BM_InflateEntryOurs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateEntryZlib)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Returns the entry already built, or builds it now if a filter left out both benchmarks.
    const Entry& e = entry();
    if (e.error.empty()) {
        std::printf("a 64 MiB entry deflated to %.1f MiB\n", static_cast<double>(e.stream.size()) / (1 << 20));
    }
    // The /real_time suffix comes from UseRealTime, and the names must match the reported ones
    // exactly.
    reporter.print_ratio("inflating a 64 MiB entry vs zlib (goal at least 0.33)", "BM_InflateEntryOurs/real_time",
                         "BM_InflateEntryZlib/real_time");
    return 0;
}
