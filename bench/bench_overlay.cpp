// Overlay costs: a dispatch that hits a loaded, unchanged shard function and
// calls it (goal: under 200 ns), a repeated miss answered from the miss
// record, the CRC verification of a 16-range candidate after a store bumped
// one of its page generations, and the start-up scan of a cache whose one
// manifest lists 100,000 functions (goal: under 0.2 s).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "runtime/core/overlay/overlay.h"
#include "runtime/core/overlay/overlay_internal.h"
#include "runtime/core/psx_core.h"
#include "runtime/core/psx_hash.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFnA = 0x800A0000u;
constexpr uint32_t kFnB = 0x800A1000u;
constexpr uint32_t kReturn = 0x80020000u;
constexpr uint32_t kExtraBase = 0x800B0000u; // B's 15 further ranges, one page each

void put(uint32_t address, std::initializer_list<uint32_t> words)
{
    uint32_t off = address & 0x1FFFFFu;
    for (uint32_t w : words) {
        std::memcpy(ram + off, &w, 4);
        off += 4;
    }
}

// A cache tree with the test shard: A over 12 bytes, B over 16 ranges.
struct BenchCache {
    fs::path root;
    BenchCache()
    {
        char pattern[] = "/tmp/corvalith_bench_overlay_XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        root = pattern;
        mini_host_reset();
        g_stub.log_enabled = false;
        g_text_image_lo = 0x10000u;
        g_overlay_region_floor = 0x98000u;
        const uint32_t ja = 0x03E00008u; // jr ra
        put(kFnA, {0x24020055u, ja, 0x24030066u});
        put(kFnB, {0x24020077u, ja, 0x24030088u});
        std::string manifest = "P 1122334455667788\n";
        char line[64];
        std::snprintf(line, sizeof line, "F %08X %08X\nR %08X c\n", kFnA, psx_crc32(ram + 0xA0000, 12), kFnA);
        manifest += line;
        uint32_t crc = crc32_update(0xFFFFFFFFu, ram + 0xA1000, 12);
        for (uint32_t k = 0; k < 15; ++k) crc = crc32_update(crc, ram + 0xB0000 + k * 0x1000, 64);
        std::snprintf(line, sizeof line, "F %08X %08X\nR %08X c\n", kFnB, ~crc, kFnB);
        manifest += line;
        for (uint32_t k = 0; k < 15; ++k) {
            std::snprintf(line, sizeof line, "R %08X 40\n", kExtraBase + k * 0x1000);
            manifest += line;
        }
        const fs::path dir = root / "GAME" / "gcc" / "linux-x64" / "cg10_c5974900_gc00000000_f0";
        fs::create_directories(dir);
        fs::copy_file(OVERLAY_SHARD_OK, dir / "000A0000_00000001.so");
        std::ofstream(dir / "000A0000_00000001.ranges") << manifest;
        overlay_loader_reset();
        overlay_loader_init(root.c_str(), "GAME", 0);
    }
    ~BenchCache()
    {
        overlay_loader_reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

int dispatch(uint32_t pc)
{
    g_mini_cpu.gpr[31] = kReturn;
    g_mini_cpu.pc = 0;
    return overlay_loader_dispatch(&g_mini_cpu, pc);
}

} // namespace

static void BM_DispatchHit(benchmark::State& state)
{
    BenchCache cache;
    if (dispatch(kFnA) != 1) state.SkipWithError("the shard did not load");
    for (auto _ : state) benchmark::DoNotOptimize(dispatch(kFnA));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchHit);

static void BM_DispatchMiss(benchmark::State& state)
{
    BenchCache cache;
    put(0x800C0000u, {0x24020001u});
    dispatch(0x800C0000u); // the first miss tries the cache and records itself
    for (auto _ : state) benchmark::DoNotOptimize(dispatch(0x800C0000u));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchMiss);

static void BM_Verify16RangesAfterPageWrite(benchmark::State& state)
{
    BenchCache cache;
    if (dispatch(kFnB) != 1) state.SkipWithError("the shard did not load");
    int c = -1;
    for (int i = 0; i < s_cand_n; ++i) {
        if (s_cand[i].entry == (kFnB & 0x1FFFFFFFu)) c = i;
    }
    if (c < 0 || s_cand[c].nranges != 16) state.SkipWithError("no 16-range candidate");
    bool valid = true;
    for (auto _ : state) {
        ++overlay_page_gen[0xB7]; // a store into one range that left its bytes as they were
        valid = valid && ovl_cand_verify(c);
    }
    if (!valid) state.SkipWithError("verification failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify16RangesAfterPageWrite);

// A manifest of 100,000 functions, 8 bytes apart from 0x80010000, each also
// covering one word of a page they all share: that page's link list grows to
// the lazy index's full size, the case that made linking quadratic.
static void BM_ScanManifestOf100000Functions(benchmark::State& state)
{
    char pattern[] = "/tmp/corvalith_bench_scan_XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    const fs::path root = pattern;
    const fs::path dir = root / "GAME" / "gcc" / "linux-x64" / "cg10_c5974900_gc00000000_f0";
    fs::create_directories(dir);
    fs::copy_file(OVERLAY_SHARD_OK, dir / "00010000_00000001.so");
    std::string manifest;
    char line[96];
    for (uint32_t k = 0; k < 100000; ++k) {
        const uint32_t entry = 0x80010000u + 8 * k;
        std::snprintf(line, sizeof line, "F %08X 00000000\nR %08X 8\nR 801F0000 4\n", entry, entry);
        manifest += line;
    }
    std::ofstream(dir / "00010000_00000001.ranges") << manifest;
    mini_host_reset();
    g_stub.log_enabled = false;
    for (auto _ : state) {
        overlay_loader_reset();
        overlay_loader_init(root.c_str(), "GAME", 0);
    }
    if (s_cache_idx_count != 1 || s_cache_idx[0].nfuncs != 100000 || s_lazy_man_n != int(kOvlLazyCap)) {
        state.SkipWithError("the manifest was not indexed");
    }
    overlay_loader_reset();
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_ScanManifestOf100000Functions)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
