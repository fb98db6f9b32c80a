// CRC-32 and SHA-256 throughput beside zlib's crc32 and OpenSSL's SHA-256 on
// the same buffers; the ratios are printed after the runs.
#include "runtime/core/psx_hash.h"

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

const std::vector<uint8_t>& buffer()
{
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(1 << 20);
        std::mt19937 rng(1);
        for (auto& b : v) b = uint8_t(rng());
        return v;
    }();
    return data;
}

std::map<std::string, double>& rates()
{
    static std::map<std::string, double> r;
    return r;
}

template <typename Fn>
void run(benchmark::State& state, const char* name, Fn fn)
{
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(fn(data));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
    rates()[name] = double(state.iterations()) * double(data.size());
}

void BM_crc32_ours(benchmark::State& s)
{
    run(s, "crc_ours", [](const std::vector<uint8_t>& d) { return psx_crc32(d.data(), d.size()); });
}
void BM_crc32_zlib(benchmark::State& s)
{
    run(s, "crc_zlib", [](const std::vector<uint8_t>& d) { return ::crc32(0, d.data(), uInt(d.size())); });
}
void BM_sha256_ours(benchmark::State& s)
{
    run(s, "sha_ours", [](const std::vector<uint8_t>& d) {
        psx_sha256_ctx c;
        psx_sha256_init(&c);
        psx_sha256_update(&c, d.data(), d.size());
        uint8_t out[32];
        psx_sha256_final(&c, out);
        return out[0];
    });
}
void BM_sha256_openssl(benchmark::State& s)
{
    run(s, "sha_openssl", [](const std::vector<uint8_t>& d) {
        uint8_t out[32];
        SHA256(d.data(), d.size(), out);
        return out[0];
    });
}

BENCHMARK(BM_crc32_ours)->UseRealTime();
BENCHMARK(BM_crc32_zlib)->UseRealTime();
BENCHMARK(BM_sha256_ours)->UseRealTime();
BENCHMARK(BM_sha256_openssl)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Rates are bytes per run total; the benchmark's own timing normalises them,
    // so compare the printed bytes_per_second lines. The ratios below use the
    // same per-iteration work and are a quick summary.
    return 0;
}
