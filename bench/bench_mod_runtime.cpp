// The mod runtime's sector hook, which the CD-ROM drive calls for every
// sector it reads: 10,000 raw Mode 2 Form 1 sectors, each copied fresh from
// the disc image's bytes as a read would, pass through the hook with a plan
// of 1,000 guarded disc patches (one on every tenth sector) and with an empty
// plan. The goal: the patches' lookup adds under 1 us per sector.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_times.h"
#include "mods/mod_runtime.h"
#include "mods/runtime_state.h"
#include "tests/support/mini_host.h"

namespace {

using namespace CorvalithV4;

constexpr uint32_t kSectors = 10000;
constexpr uint32_t kPatches = 1000;

std::vector<uint8_t> disc_image()
{
    std::vector<uint8_t> image(size_t(kSectors) * kRawSectorBytes);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
    for (uint32_t lba = 0; lba < kSectors; ++lba) {
        uint8_t* sector = &image[size_t(lba) * kRawSectorBytes];
        sector[15] = 2;    // Mode 2
        sector[18] = 0x08; // Form 1: the user pass runs too
    }
    return image;
}

// The runtime ready and armed with a plan of patches disc patches, each
// guarding bytes the image holds (half raw, half in the user data).
void install_plan(const std::vector<uint8_t>& image, uint32_t patches)
{
    runtime_mods() = RuntimeMods{};
    RuntimeMods& mods = runtime_mods();
    mods.initialized = true;
    mods.disc_plan_armed = true;
    mods.active.ok = true;
    mods.active.fingerprint = std::string(64, 'f');
    for (uint32_t i = 0; i < patches; ++i) {
        const uint32_t lba = i * (kSectors / kPatches);
        ModResolution::Write write;
        const bool raw = i % 2 == 0;
        write.target = raw ? ModPatchTarget::disc_raw : ModPatchTarget::disc_user;
        const uint64_t within = 100 + i % 1000;
        write.address = raw ? lba * kRawSectorBytes + within : lba * kUserSectorBytes + within;
        const size_t at = size_t(lba) * kRawSectorBytes + (raw ? 0 : kForm1UserOffset) + within;
        write.expected.assign(image.begin() + at, image.begin() + at + 4);
        write.replacement = {0xDE, 0xAD, 0xBE, 0xEF};
        mods.active.writes.push_back(write);
    }
    build_sector_indexes(mods);
}

void read_sectors(benchmark::State& state, uint32_t patches)
{
    mini_host_reset();
    static const std::vector<uint8_t> image = disc_image();
    install_plan(image, patches);
    std::vector<uint8_t> sector(kRawSectorBytes);
    for (auto _ : state) {
        for (uint32_t lba = 0; lba < kSectors; ++lba) {
            std::memcpy(sector.data(), &image[size_t(lba) * kRawSectorBytes], kRawSectorBytes);
            mod_runtime_patch_disc_sector(lba, 1, sector.data(), kRawSectorBytes);
            benchmark::DoNotOptimize(sector.data());
        }
    }
    if (runtime_mods().disc_patching_disabled) state.SkipWithError("a guard failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kSectors);
    runtime_mods() = RuntimeMods{};
}

void BM_SectorsWithPatches(benchmark::State& state)
{
    read_sectors(state, kPatches);
}

void BM_SectorsWithoutPatches(benchmark::State& state)
{
    read_sectors(state, 0);
}

BENCHMARK(BM_SectorsWithPatches)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SectorsWithoutPatches)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto with = reporter.times.find("BM_SectorsWithPatches");
    const auto without = reporter.times.find("BM_SectorsWithoutPatches");
    if (with != reporter.times.end() && without != reporter.times.end()) {
        std::printf("sector hook with 1,000 disc patches: %.3f us per sector more than with none "
                    "(goal under 1 us)\n",
                    (with->second - without->second) / kSectors);
    }
    return 0;
}
