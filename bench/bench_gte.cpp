// GTE throughput: RTPT (three projections) and NCDT (three lit, depth-cued
// colours) over 4,096 varied input sets, each command preceded by the six
// register words of its vertices or normals as a game's LWC2s leave them.
// With precise geometry on, every RTPT also captures its three precise
// positions and writes the screen cache. Reports commands per second; the
// goal is 4 million of each per second on one core (10,000 in 2.5 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/core/cpu_state.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/pgxp.h"
#include "tests/support/mini_host.h"

namespace {

constexpr size_t kSets = 4096;

struct InputSet {
    uint32_t words[6]; // VXY0, VZ0, VXY1, VZ1, VXY2, VZ2
};

uint32_t xy(int x, int y) { return uint32_t(uint16_t(x)) | uint32_t(uint16_t(y)) << 16; }

// Model-space vertices around the camera (RTPT) or unit normals (NCDT).
std::vector<InputSet> make_sets(bool normals)
{
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> pos(-2000, 2000), depth(300, 8000), unit(-0x1000, 0x1000);
    std::vector<InputSet> sets(kSets);
    for (InputSet& s : sets) {
        for (int k = 0; k < 3; ++k) {
            s.words[2 * k] = normals ? xy(unit(rng), unit(rng)) : xy(pos(rng), pos(rng));
            s.words[2 * k + 1] = uint32_t(int32_t(normals ? unit(rng) : depth(rng)));
        }
    }
    return sets;
}

// A camera a little rotated, a light matrix, colours and depth cueing.
void setup(CPUState& cpu)
{
    std::memset(cpu.cop2_data, 0, sizeof cpu.cop2_data);
    std::memset(cpu.cop2_ctrl, 0, sizeof cpu.cop2_ctrl);
    const uint32_t ctrl[32] = {
        0x00000FB1, 0x00000000, 0x00001000, 0x00000000, 0x00000FB1, // RT: rotation about Y
        0, 0, 2000,                                                  // TR
        0x0800F000, 0x00000800, 0x0B500000, 0x0B50F4B0, 0x00000B50, // L
        0x40, 0x40, 0x40,                                            // BK
        0x00000C00, 0x00000400, 0x00000800, 0x00000800, 0x00000A00, // LC
        0xFF0, 0x800, 0x400,                                         // FC
        160 << 16, 120 << 16, 400, uint32_t(-0x40), 0x1400000, 0x155, 0x100, 0};
    for (uint32_t r = 0; r < 32; ++r) gte_write_ctrl(&cpu, r, ctrl[r]);
    gte_write_data(&cpu, kGteRgbc, 0x30808080);
    gte_write_data(&cpu, kGteIr0, 0x800);
}

void reset_precise(bool on)
{
    std::free(s_ram);
    s_ram = nullptr;
    std::free(Corvalith::GTE::s_geom_cache);
    Corvalith::GTE::s_geom_cache = nullptr;
    Corvalith::GTE::s_geom_enabled = 0;
    g_pgxp_active = 0;
    if (on) builtin_pgxp_activate();
}

void run_command(benchmark::State& state, uint32_t command, bool normals, bool precise)
{
    mini_host_reset();
    reset_precise(precise);
    CPUState& cpu = g_mini_cpu;
    setup(cpu);
    const std::vector<InputSet> sets = make_sets(normals);
    size_t i = 0;
    for (auto _ : state) {
        std::memcpy(cpu.cop2_data, sets[i].words, sizeof sets[i].words);
        gte_execute(&cpu, command);
        benchmark::DoNotOptimize(cpu.cop2_data[22]);
        i = (i + 1) & (kSets - 1);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["goal_Mcmd_per_s"] = 4.0;
    reset_precise(false);
}

void BM_Rtpt(benchmark::State& state) { run_command(state, 0x0280030, false, state.range(0) != 0); }
void BM_Ncdt(benchmark::State& state) { run_command(state, 0x0280416, true, state.range(0) != 0); }

BENCHMARK(BM_Rtpt)->ArgName("pgxp")->Arg(0)->Arg(1);
BENCHMARK(BM_Ncdt)->ArgName("pgxp")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
