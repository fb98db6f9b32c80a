// Interpreter throughput: the guest workload (integer C compiled for the
// R3000: ALU, loads and stores, multiply/divide, calls, jump tables) run from
// its entry until it returns, through the same step loop the tests use.
// Reports guest instructions per host second and how many times faster than
// the real machine that is, both by instructions (one per cycle at best on
// the console) and by the guest cycles the timing model charged.
#include <benchmark/benchmark.h>

#include "interp_guest_bench_program.h"
#include "runtime/core/clock.h"
#include "tests/support/pending_stubs.h"
#include "tests/runtime/core/guest/interp_harness.h"

namespace {

constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kReturnSentinel = 0x80000F00u;

void BM_InterpGuestWorkload(benchmark::State& state)
{
    uint64_t insns = 0, cycles = 0;
    for (auto _ : state) {
        state.PauseTiming();
        interp_reset_machine();
        g_stub.log_enabled = false; // the stand-in devices' call log is for tests
        g_psx_icache_active = state.range(0);
        interp_load_image(kEntry, interp_guest_bench_program, interp_guest_bench_program_size);
        g_mini_cpu.gpr[31] = kReturnSentinel;
        uint64_t clock_before = psx_current_time();
        state.ResumeTiming();
        InterpRunResult run = interp_run(&g_mini_cpu, kEntry, kReturnSentinel, 1ull << 40);
        state.PauseTiming();
        if (!run.reached) state.SkipWithError("the guest program did not return");
        insns += g_dirty_ram_insns_run;
        cycles += psx_current_time() - clock_before;
        state.ResumeTiming();
    }
    state.counters["guest_insns_per_s"] = benchmark::Counter((double)insns, benchmark::Counter::kIsRate);
    state.counters["guest_cycles_per_s"] = benchmark::Counter((double)cycles, benchmark::Counter::kIsRate);
    state.counters["x_real_by_insns"] =
        benchmark::Counter((double)insns / (double)kPsxCyclesPerSecond, benchmark::Counter::kIsRate);
    state.counters["x_real_by_cycles"] =
        benchmark::Counter((double)cycles / (double)kPsxCyclesPerSecond, benchmark::Counter::kIsRate);
    state.counters["insns_per_run"] = (double)insns / (double)state.iterations();
}
// Argument: the instruction-cache model off (0) or on (1).
BENCHMARK(BM_InterpGuestWorkload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
