// CRC-32 and SHA-256 throughput beside zlib's crc32 and OpenSSL's SHA-256 on
// the same buffers; the ratios are printed after the runs.
#include "bench/bench_ratio.h"
#include "runtime/core/psx_hash.h"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t>& buffer()
{
    // Filled once, on the first call, and shared by the four benchmarks. The fixed seed gives the
    // same 1 MiB (1 << 20 bytes) in every process, each byte the low eight bits of one generator
    // output.
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(1 << 20);
        std::mt19937 rng(1);
        for (auto& b : v) b = uint8_t(rng());
        return v;
    }();
    return data;
}

template <typename Fn>
void run(benchmark::State& state, Fn fn)
{
    // Fetched before the loop so that the first benchmark's timing leaves out filling the buffer.
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(fn(data));
    // Each iteration hashes the whole buffer, so 100 iterations count as 104,857,600 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_crc32_ours(benchmark::State& s)
{
    run(s, [](const std::vector<uint8_t>& d) { return psx_crc32(d.data(), d.size()); });
}
void BM_crc32_zlib(benchmark::State& s)
{
    // zlib takes a uInt length, which 1 MiB fits; 0 is the CRC's starting value.
    run(s, [](const std::vector<uint8_t>& d) { return ::crc32(0, d.data(), uInt(d.size())); });
}
void BM_sha256_ours(benchmark::State& s)
{
    run(s, [](const std::vector<uint8_t>& d) {
        psx_sha256_ctx c;
        psx_sha256_init(&c);
        psx_sha256_update(&c, d.data(), d.size());
        uint8_t out[32];
        psx_sha256_final(&c, out);
        // One digest byte is enough to hand DoNotOptimize a result that depends on the hash.
        return out[0];
    });
}
void BM_sha256_openssl(benchmark::State& s)
{
    run(s, [](const std::vector<uint8_t>& d) {
        uint8_t out[32];
        SHA256(d.data(), d.size(), out);
        return out[0];
    });
}

// UseRealTime appends "/real_time" to the reported name, so the names given to print_ratio in main
// must carry that suffix.
BENCHMARK(BM_crc32_ours)->UseRealTime();
BENCHMARK(BM_crc32_zlib)->UseRealTime();
BENCHMARK(BM_sha256_ours)->UseRealTime();
BENCHMARK(BM_sha256_openssl)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.print_ratio("CRC-32 vs zlib", "BM_crc32_ours/real_time", "BM_crc32_zlib/real_time");
    reporter.print_ratio("SHA-256 vs OpenSSL", "BM_sha256_ours/real_time", "BM_sha256_openssl/real_time");
    return 0;
}
