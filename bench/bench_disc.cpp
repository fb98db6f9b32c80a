// Reading speed of the disc reader beside chdman extractcd decoding the same
// CHD, both producing the same bytes: the CHD made from the cue sheet (a mode 2
// data track whose sync and parity chdman stripped, and CD audio; cdlz, cdzl
// and cdfl hunks) read as raw sectors, which is what chdman writes for it, and
// the CHD made from the ISO (one MODE1 track) read as user data, which is what
// chdman writes for a MODE1 track. Before a read is timed, the CRC-32 of all it
// gives is checked against chdman's output file. Also timed: raw sectors of the
// MODE1 image (sync, header, EDC and ECC rebuilt for every sector) and the
// cue/bin. chdman runs as a child process, timed around it.
//
// Throughput counts raw sectors (sectors x 2,352 bytes) on every side, so a
// ratio compares sectors per second. Every side runs several times, the
// repetitions interleaved at random so that load from elsewhere on the machine
// falls on both sides alike, and the ratios are of the medians.
#include "bench/bench_ratio.h"
#include "bench/bench_times.h"
#include "runtime/core/psx_hash.h"
#include "runtime/disc/disc.h"
#include "tests/runtime/disc/disc_fixtures.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace disc_fixture;

constexpr uint32_t kScale = 60; // about 64 MB of raw sectors in the cue-made CHD

// The CRC-32 of the .bin that chdman extractcd writes for a CHD; 0 with
// *error set when it fails.
uint32_t chdman_output_crc(const fs::path& chd, const fs::path& dir, std::string* error)
{
    const fs::path cue = dir / "reference.cue", bin = dir / "reference.bin";
    if (run_tool({"chdman", "extractcd", "-f", "-i", chd.string(), "-o", cue.string(), "-ob", bin.string()}) != 0) {
        *error = "chdman extractcd failed on " + chd.filename().string();
        return 0;
    }
    const std::vector<uint8_t> bytes = read_file(bin);
    fs::remove(bin);
    fs::remove(cue);
    return ~crc32_update(0xFFFFFFFFu, bytes.data(), bytes.size());
}

struct BenchDisc {
    TempDir dir;
    DiscSet set;
    uint32_t game_crc = 0; // chdman's output for set.chd: raw sectors
    uint32_t iso_crc = 0;  // and for set.iso_chd: user data
    std::string error;
    BenchDisc() : set(build_disc_set(dir.path(), true, kScale))
    {
        error = set.error;
        if (error.empty()) game_crc = chdman_output_crc(set.chd, dir.path(), &error);
        if (error.empty()) iso_crc = chdman_output_crc(set.iso_chd, dir.path(), &error);
    }
};

BenchDisc& bench_disc()
{
    static BenchDisc disc;
    return disc;
}

enum class Read { Raw, UserData };

// One pass over every sector; false when a read fails. Gives the CRC-32 of
// what was read when crc is not null.
bool read_every_sector(PS1::ISOReader& reader, Read read, uint32_t* crc)
{
    uint8_t sector[PS1::kCdRawSectorBytes];
    uint32_t running = 0xFFFFFFFFu;
    const uint32_t lead_out = reader.LeadOutLba();
    for (uint32_t lba = 0; lba < lead_out; ++lba) {
        const bool ok = read == Read::Raw ? reader.ReadRawSector(lba, sector) : reader.ReadSector(lba, sector);
        if (!ok) return false;
        if (crc) running = crc32_update(running, sector, read == Read::Raw ? sizeof sector : PS1::kCdUserDataBytes);
        benchmark::DoNotOptimize(sector[0]);
    }
    if (crc) *crc = ~running;
    return true;
}

// False, with the benchmark skipped, when the images or this one cannot be had.
bool open_image(benchmark::State& state, const fs::path& image, PS1::ISOReader& reader)
{
    const std::string& error = bench_disc().error;
    if (!error.empty()) {
        state.SkipWithError(error.c_str());
        return false;
    }
    if (!reader.Open(image.string())) {
        state.SkipWithError(reader.last_error.c_str());
        return false;
    }
    return true;
}

// expected_crc null: no reference output to compare with.
void time_reads(benchmark::State& state, const fs::path& image, Read read, const uint32_t* expected_crc)
{
    PS1::ISOReader reader;
    if (!open_image(state, image, reader)) return;
    uint32_t crc = 0;
    if (!read_every_sector(reader, read, &crc)) {
        state.SkipWithError("sector read failed");
        return;
    }
    if (expected_crc && crc != *expected_crc) {
        state.SkipWithError("the bytes read differ from chdman's output");
        return;
    }
    for (auto _ : state) {
        if (!read_every_sector(reader, read, nullptr)) {
            state.SkipWithError("sector read failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * reader.LeadOutLba() * PS1::kCdRawSectorBytes);
}

void time_chdman(benchmark::State& state, const fs::path& image)
{
    PS1::ISOReader reader; // for the sector count
    if (!open_image(state, image, reader)) return;
    const fs::path cue = bench_disc().dir.path() / "extract.cue";
    const fs::path bin = bench_disc().dir.path() / "extract.bin";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc =
            run_tool({"chdman", "extractcd", "-f", "-i", image.string(), "-o", cue.string(), "-ob", bin.string()});
        const auto stop = std::chrono::steady_clock::now();
        if (rc != 0) {
            state.SkipWithError("chdman extractcd failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * reader.LeadOutLba() * PS1::kCdRawSectorBytes);
}

void BM_ReadChdRawSectors(benchmark::State& state)
{
    time_reads(state, bench_disc().set.chd, Read::Raw, &bench_disc().game_crc);
}

void BM_ChdmanExtractcd(benchmark::State& state)
{
    time_chdman(state, bench_disc().set.chd);
}

void BM_ReadMode1ChdUserData(benchmark::State& state)
{
    time_reads(state, bench_disc().set.iso_chd, Read::UserData, &bench_disc().iso_crc);
}

void BM_ReadMode1ChdRawSectors(benchmark::State& state)
{
    time_reads(state, bench_disc().set.iso_chd, Read::Raw, nullptr);
}

void BM_ChdmanExtractcdMode1(benchmark::State& state)
{
    time_chdman(state, bench_disc().set.iso_chd);
}

void BM_ReadCueBinRawSectors(benchmark::State& state)
{
    time_reads(state, bench_disc().set.cue, Read::Raw, &bench_disc().game_crc);
}

BENCHMARK(BM_ReadChdRawSectors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChdmanExtractcd)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMode1ChdUserData)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadMode1ChdRawSectors)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChdmanExtractcdMode1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCueBinRawSectors)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Five interleaved repetitions unless the command line says otherwise (a
    // later flag wins).
    bench_initialize_interleaved(argc, argv, 5);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.print_ratio("CHD raw sectors (mode 2 data and audio) vs chdman extractcd",
                         "BM_ReadChdRawSectors/real_time", "BM_ChdmanExtractcd/manual_time");
    reporter.print_ratio("MODE1 CHD user data vs chdman extractcd", "BM_ReadMode1ChdUserData/real_time",
                         "BM_ChdmanExtractcdMode1/manual_time");
    reporter.print_ratio("MODE1 CHD raw sectors (EDC and ECC rebuilt) vs chdman extractcd (user data)",
                         "BM_ReadMode1ChdRawSectors/real_time", "BM_ChdmanExtractcdMode1/manual_time");
    return 0;
}
