// Resolving a mods folder of 20 packages with 2,000 patches (literal,
// option-encoded and sparse) and 10 overlays of 1 MiB each, the size of a
// heavily modded game. The launcher resolves a preview after every change the
// user makes, which reads and hashes every overlay payload again: the goal is
// one resolution in under 50 ms. The payloads need 10 MiB of new memory each
// time, which the allocator usually hands back to the system in between; a
// second run keeps it in the allocator, so that the two figures part the
// resolver's own work from the cost of fresh pages on the machine at hand.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "bench/bench_times.h"
#include "mods/mods.h"

namespace {

namespace fs = std::filesystem;
using namespace CorvalithV4;

constexpr int kPackages = 20;
constexpr int kPatchesPerPackage = 100;
constexpr int kOverlayPackages = 10;
constexpr size_t kPayloadSize = 1 << 20;

const std::string kGame = "SLUS_905.01";
const std::string kExe(64, 'e');
const std::string kDisc(64, 'd');

void write_file(const fs::path& path, const std::string& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// Package index: 100 patches on its own guest addresses (80 literal, 10 from
// an option, 10 sparse) and, for the first ten, a 1 MiB overlay of its own
// disc range.
std::string package_manifest(int index, const std::string& payload)
{
    const std::string id = "pkg-" + std::to_string(index);
    std::string text = "format_version = 5\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id +
                       "\"\n[[target]]\ngame_id = \"" + kGame + "\"\ndisc_sha256 = \"" + kDisc +
                       "\"\n[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n"
                       "[[option]]\nfeature = \"main\"\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\n"
                       "min = 0\nmax = 255\ndefault = 7\n";
    for (int i = 0; i < kPatchesPerPackage; ++i) {
        const uint32_t address = 0x80010000u + static_cast<uint32_t>(index * kPatchesPerPackage + i) * 8;
        text += "[[patch]]\nfeature = \"main\"\ntarget = \"main_exe\"\naddress = " + std::to_string(address) +
                "\nexpected = \"" + hex32(address) + "\"\n";
        if (i % 10 == 8) {
            text += "replace_from = { option = \"speed\", encoding = \"u8\", offset = 1 }\n";
        } else if (i % 10 == 9) {
            text += "[[patch.fields]]\noffset = 0\nreplace = \"ff\"\n[[patch.fields]]\noffset = 2\noption = "
                    "\"speed\"\nencoding = \"u16le\"\n";
        } else {
            text += "replace = \"" + hex32(~address) + "\"\n";
        }
    }
    if (!payload.empty()) {
        text += "[[overlay]]\nfeature = \"main\"\ntarget = \"disc_raw\"\noffset = " +
                std::to_string(static_cast<uint64_t>(index) * 2 * kPayloadSize) +
                "\nfile = \"payload.bin\"\nsha256 = \"" + fingerprint_text(payload) + "\"\n";
    }
    return text;
}

struct BenchStore {
    fs::path folder;
    ModPackageManager store;
    std::string error;

    BenchStore()
    {
        std::string pattern = (fs::temp_directory_path() / "corvalith-bench-mods-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            error = "mkdtemp failed";
            return;
        }
        folder = pattern;
        store.root = folder / "mods";
        std::mt19937 rng(1);
        for (int index = 0; index < kPackages; ++index) {
            std::string payload;
            if (index < kOverlayPackages) {
                payload.resize(kPayloadSize);
                for (char& c : payload) c = static_cast<char>(rng());
            }
            const fs::path version = store.root / "packages" / ("pkg-" + std::to_string(index)) / "1.0.0";
            if (!payload.empty()) write_file(version / "payload.bin", payload);
            write_file(version / "manifest.toml", package_manifest(index, payload));
        }
        if (!store.scan(&error)) return;
        if (store.packages.size() != kPackages) error = "a bench manifest did not read";
    }
    ~BenchStore()
    {
        std::error_code ec;
        if (!folder.empty()) fs::remove_all(folder, ec);
    }
};

BenchStore& bench_store()
{
    static BenchStore bench;
    return bench;
}

void BM_ResolveModsFolder(benchmark::State& state)
{
    const BenchStore& bench = bench_store();
    if (!bench.error.empty()) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    const ModResolution check = bench.store.resolve(kGame, kExe, kDisc);
    if (!check.ok || check.writes.size() != kPackages * kPatchesPerPackage ||
        check.overlays.size() != kOverlayPackages) {
        state.SkipWithError(check.messages.empty() ? "unexpected plan" : check.messages[0].c_str());
        return;
    }
    // As the launcher does: the new preview replaces the one before it.
    ModResolution preview;
    for (auto _ : state) {
        preview = bench.store.resolve(kGame, kExe, kDisc);
        benchmark::DoNotOptimize(preview);
    }
}

// The same with freed memory kept by the allocator from now on (the setting
// holds for the rest of the program, so this runs last).
void BM_ResolveModsFolderMemoryKept(benchmark::State& state)
{
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    BM_ResolveModsFolder(state);
}

BENCHMARK(BM_ResolveModsFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveModsFolderMemoryKept)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto fresh = reporter.times.find("BM_ResolveModsFolder");
    if (fresh != reporter.times.end()) {
        std::printf("resolve of 20 packages, 2,000 patches, 10 overlays of 1 MiB: %.2f ms (goal under 50 ms)\n",
                    fresh->second);
    }
    const auto kept = reporter.times.find("BM_ResolveModsFolderMemoryKept");
    if (kept != reporter.times.end()) {
        std::printf("the same with the payloads' memory kept by the allocator: %.2f ms\n", kept->second);
    }
    return 0;
}
