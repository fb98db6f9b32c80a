// Guest RAM word loads and stores through the bus (items per second) and the
// cost of one device service step.
#include <benchmark/benchmark.h>

#include "runtime/core/psx_core.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

static void BM_RamWordLoad(benchmark::State& state)
{
    mini_host_reset();
    uint32_t address = 0x80010000u;
    uint32_t sum = 0;
    for (auto _ : state) {
        sum += psx_read_word(address);
        address = 0x80010000u + ((address + 4u) & 0xFFFFu);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RamWordLoad);

static void BM_RamWordStore(benchmark::State& state)
{
    mini_host_reset();
    g_stub.log_enabled = false; // the stand-ins' call log is not the bus's cost
    uint32_t address = 0x80010000u;
    uint32_t value = 0;
    for (auto _ : state) {
        psx_write_word(address, value++);
        address = 0x80010000u + ((address + 4u) & 0xFFFFu);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RamWordStore);

// One service step over 1,000 cycles with stand-in devices and the real root
// counters: the fixed cost of catching the devices up.
static void BM_DeviceServiceStep(benchmark::State& state)
{
    mini_host_reset();
    g_stub.log_enabled = false;
    for (auto _ : state) {
        psx_cycle_count += 1000;
        psx_devices_service_to_now();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeviceServiceStep);

BENCHMARK_MAIN();
