// One in-memory machine image per frame, as rollback takes them: a save into
// the snapshot ring (a quarter of the RAM pages written and 240 VRAM rows
// drawn per frame, the ring's oldest image written over), a load of that
// image through the ring, and the core digest (CPU, clock, counters, RAM,
// dirty pages), each on its own; then the frame: the three one after the
// other, as a game host's tick digests its machine and the engine saves it.
// Beside it the frame where the engine digests a machine it has just saved
// with nothing run between (the rollback pin): the save gives the digest of
// what it saved, and as it compares every RAM page with its baseline anyway
// and keeps a CRC per page, only the pages it found changed are hashed
// again. A plain memcpy of an image's size is the reference; the ratios to
// it (the frame's goal is at most 2) and the frames' milliseconds against the
// 1 ms goal are printed after the runs, each from the median of five
// interleaved repetitions. Beside them the floor of a frame that copies
// whole images: a copy into a buffer as cold as the ring's (written eight
// frames before), a copy back, and the CRC of RAM. The ring save's telemetry
// line (every 64th save) goes to standard error, which is silenced while
// the benchmarks run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench/bench_times.h"
#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/psx_hash.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "state/state.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

constexpr uint32_t kBios = 0x1234ABCDu;
constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kRingSlots = 8; // an 8-frame rollback window
constexpr uint32_t kRowsPerFrame = 240;

RbeSnapEntry s_entries[kRingSlots];
RbeSnapRing s_ring{s_entries, kRingSlots, 0, 0};
uint32_t s_tick = 0;

void machine_setup()
{
    mini_host_reset();
    g_stub.log_enabled = false;
    g_b = &SW_BACKEND;
    gpu_write_gp1(0);
    uint32_t s = 1;
    for (size_t i = 0; i < sizeof ram; ++i) ram[i] = uint8_t((s = s * 1664525u + 1013904223u) >> 24);
    for (size_t i = 0; i < kVramWidth * kVramHeight; ++i) gpu_vram()[i] = uint16_t(i * 2654435761u >> 16);
    g_mini_cpu.pc = 0x80012340u;
    g_psx_vram_dirty_tracking = 1;
}

// What a frame leaves: a quarter of the RAM pages written, 240 VRAM rows
// marked since the last save.
void draw_frame()
{
    static uint32_t frame = 0;
    ++frame;
    for (uint32_t page = frame % 4; page < sizeof ram / 4096; page += 4) ram[page * 4096 + (frame & 0xFFF)] ^= 1;
    uint64_t* const mask = gpu_vram_dirty_rows();
    for (uint32_t r = 0; r < kRowsPerFrame; ++r) mask[r / 64] |= uint64_t{1} << (r % 64);
    s_all = true;
}

void save_one()
{
    draw_frame();
    if (!netplay_snap_ring_save(&s_ring, ++s_tick, &g_mini_cpu, kBios, kEntry)) std::abort();
}

uint32_t save_one_with_digest()
{
    draw_frame();
    CoreDigestParts p;
    if (!netplay_snap_ring_save_digest(&s_ring, ++s_tick, &g_mini_cpu, kBios, kEntry, &p)) std::abort();
    return p.core;
}

void load_newest()
{
    if (netplay_snap_ring_load(&s_ring, s_tick, kBios, kEntry, &g_mini_cpu, nullptr, nullptr) != kBootStateLoaded)
        std::abort();
}

uint32_t digest()
{
    CoreDigestParts p;
    netplay_core_digest_parts(&g_mini_cpu, &p);
    return p.core;
}

void BM_state_save(benchmark::State& st)
{
    machine_setup();
    save_one();
    for (auto _ : st) save_one();
}

void BM_state_load(benchmark::State& st)
{
    machine_setup();
    save_one();
    for (auto _ : st) load_newest();
}

void BM_state_digest_core(benchmark::State& st)
{
    machine_setup();
    for (auto _ : st) {
        draw_frame();
        benchmark::DoNotOptimize(digest());
    }
}

void BM_state_save_with_digest(benchmark::State& st)
{
    machine_setup();
    save_one();
    for (auto _ : st) benchmark::DoNotOptimize(save_one_with_digest());
}

void BM_state_frame(benchmark::State& st)
{
    machine_setup();
    save_one();
    for (auto _ : st) {
        save_one();
        load_newest();
        benchmark::DoNotOptimize(digest());
    }
}

void BM_state_frame_fused(benchmark::State& st)
{
    machine_setup();
    save_one();
    for (auto _ : st) {
        benchmark::DoNotOptimize(save_one_with_digest());
        load_newest();
    }
}

void BM_memcpy_image_size(benchmark::State& st)
{
    machine_setup();
    save_one();
    uint64_t size = 0;
    const void* img = rbe_snap_ring_peek(&s_ring, s_tick, &size);
    std::vector<uint8_t> dst(size);
    for (auto _ : st) {
        std::memcpy(dst.data(), img, size);
        benchmark::ClobberMemory();
    }
}

// What a frame that copies whole images cannot do without: the image copied
// into one of as many buffers as the ring has slots, in turn (each last
// written that many frames before and gone from the cache, as the ring image
// a save writes over is), and copied back out of it, as a load copies it.
void BM_memcpy_image_into_ring_buffer_and_back(benchmark::State& st)
{
    machine_setup();
    save_one();
    uint64_t size = 0;
    const void* img = rbe_snap_ring_peek(&s_ring, s_tick, &size);
    std::vector<std::vector<uint8_t>> ring(kRingSlots, std::vector<uint8_t>(size));
    std::vector<uint8_t> back(size);
    uint32_t next = 0;
    for (auto _ : st) {
        std::memcpy(ring[next].data(), img, size);
        std::memcpy(back.data(), ring[next].data(), size);
        next = (next + 1) % kRingSlots;
        benchmark::ClobberMemory();
    }
}

void BM_crc_ram(benchmark::State& st)
{
    machine_setup();
    for (auto _ : st) benchmark::DoNotOptimize(psx_crc32(ram, sizeof ram));
}

BENCHMARK(BM_state_save)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_state_load)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_state_digest_core)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_state_save_with_digest)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_state_frame)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_state_frame_fused)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_memcpy_image_size)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_memcpy_image_into_ring_buffer_and_back)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_crc_ram)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The machine is shared and memory bandwidth varies from run to run.
    bench_initialize_interleaved(argc, argv, 5);
    const int saved_err = dup(2);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 2);
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (saved_err >= 0) dup2(saved_err, 2);
    for (RbeSnapEntry& e : s_entries) std::free(e.data);

    // The benchmarks report microseconds; the lines below are in ms.
    const auto get = [&](const char* name) {
        const auto it = reporter.times.find(std::string(name) + "/real_time");
        return it == reporter.times.end() ? -1.0 : it->second / 1000.0;
    };
    const double save = get("BM_state_save"), load = get("BM_state_load"), dig = get("BM_state_digest_core");
    const double frame = get("BM_state_frame"), copy = get("BM_memcpy_image_size");
    const double round_trip = get("BM_memcpy_image_into_ring_buffer_and_back"), crc = get("BM_crc_ram");
    if (save > 0 && copy > 0) std::printf("save vs memcpy of the image: %.2f ratio of the reference's time\n", save / copy);
    if (load > 0 && copy > 0) std::printf("load vs memcpy of the image: %.2f ratio of the reference's time\n", load / copy);
    const double fused = get("BM_state_save_with_digest"), frame_fused = get("BM_state_frame_fused");
    if (frame > 0 && copy > 0)
        std::printf("frame vs memcpy of the image: %.2f ratio of the reference's time (goal at most 2)\n", frame / copy);
    if (frame_fused > 0 && copy > 0)
        std::printf("frame with the save giving its digest vs memcpy of the image: %.2f ratio of the reference's "
                    "time\n",
                    frame_fused / copy);
    if (frame > 0)
        std::printf("per frame: save %.3f ms + load %.3f ms + digest %.3f ms; together %.3f ms (goal under 1 ms)\n", save,
                    load, dig, frame);
    if (frame_fused > 0)
        std::printf("per frame, the save giving its digest: %.3f ms + the load; together %.3f ms\n", fused,
                    frame_fused);
    if (round_trip > 0 && copy > 0 && crc > 0)
        std::printf("floor of a frame that copies whole images (into a ring buffer and back %.2f + the CRC of RAM "
                    "%.2f): %.2f ratio of the reference's time\n",
                    round_trip / copy, crc / copy, (round_trip + crc) / copy);
    return 0;
}
