// The hardware backends' CPU side of an upload: converting VRAM pixels into
// the card's RGBA8 form (both backends' formulas) and, per frame, queuing a
// whole-VRAM upload plus 200 small rectangles and filling the staging the
// Vulkan backend hands the card (raw halfwords and RGBA8). No card is
// involved: these are the costs the emulation thread pays before the driver.
// A memcpy of the bytes a whole-VRAM conversion writes is the reference; the
// time ratio of conversion to memcpy is printed after the runs, with the
// goal of a whole-VRAM conversion under 1 ms on one core. The conversion
// writes 2 MiB: its throughput counts those bytes, as the memcpy's does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "runtime/gpu/gl_backend.h"
#include "runtime/gpu/vk_backend.h"

namespace {

constexpr size_t kPixels = size_t(kVramWidth) * kVramHeight;

void fill_vram(void)
{
    std::mt19937 rng(1);
    for (size_t i = 0; i < kPixels; ++i) gpu_vram()[i] = uint16_t(rng());
}

void BM_ConvertWholeVramGl(benchmark::State& state)
{
    fill_vram();
    std::vector<uint32_t> out(kPixels);
    const gl::UpRect whole{0, 0, kVramWidth - 1, kVramHeight - 1, 1};
    gl::s_vram = gpu_vram();
    for (auto _ : state) {
        gl::convert_rect(whole, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * sizeof(uint32_t)));
}

void BM_ConvertWholeVramVk(benchmark::State& state)
{
    fill_vram();
    std::vector<uint32_t> out(kPixels);
    const uint16_t* const vram = gpu_vram();
    for (auto _ : state) {
        for (int y = 0; y < kVramHeight; ++y)
            hw::convert_row_vk(vram + size_t(y) * kVramWidth, out.data() + size_t(y) * kVramWidth, kVramWidth);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * sizeof(uint32_t)));
}

// The reference: copying the 2 MiB a whole-VRAM conversion writes.
void BM_MemcpyWholeVramBytes(benchmark::State& state)
{
    std::vector<uint32_t> src(kPixels, 0x12345678u), out(kPixels);
    for (auto _ : state) {
        std::memcpy(out.data(), src.data(), kPixels * sizeof(uint32_t));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPixels * sizeof(uint32_t)));
}

// One frame: the whole VRAM and 200 scattered 16 x 8 rectangles go through
// the 64-entry queue; each full queue (and the frame's end) fills staging.
std::vector<uint16_t> g_raw(kPixels + 4096);
std::vector<uint32_t> g_rgba(kPixels + 4096);
uint64_t g_staged_pixels = 0;

void stage_queue(void)
{
    size_t offsets[vk::kUpRects];
    const size_t pixels = hw::staging_pixels(vk::s_up_rects, vk::s_up_nrects, offsets);
    if (pixels > g_raw.size()) {
        g_raw.resize(pixels);
        g_rgba.resize(pixels);
    }
    vk::fill_staging(vk::s_up_rects, vk::s_up_nrects, offsets, g_raw.data(), g_rgba.data());
    g_staged_pixels += pixels;
    vk::s_up_nrects = 0;
}

void BM_UploadFrameQueueAndStage(benchmark::State& state)
{
    fill_vram();
    vk::s_vram = gpu_vram();
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> x(0, kVramWidth - 16), y(0, kVramHeight - 8);
    std::vector<hw::Rect> small(200);
    for (hw::Rect& r : small) {
        r.x1 = x(rng) & ~15;
        r.y1 = y(rng) & ~7;
        r.x2 = r.x1 + 15;
        r.y2 = r.y1 + 7;
    }
    g_staged_pixels = 0;
    for (auto _ : state) {
        vk::s_up_nrects = 0;
        hw::queue_add(vk::s_up_rects, vk::s_up_nrects, 0, 0, kVramWidth - 1, kVramHeight - 1, true, stage_queue);
        stage_queue();
        for (const hw::Rect& r : small)
            hw::queue_add(vk::s_up_rects, vk::s_up_nrects, r.x1, r.y1, r.x2, r.y2, true, stage_queue);
        stage_queue();
        benchmark::ClobberMemory();
    }
    state.counters["staged px/frame"] = double(g_staged_pixels) / double(state.iterations());
    vk::s_up_nrects = 0;
}

BENCHMARK(BM_ConvertWholeVramGl)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertWholeVramVk)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyWholeVramBytes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UploadFrameQueueAndStage)->Unit(benchmark::kMicrosecond);

// The shared ratio reporter, also keeping each run's time for the goal.
class TimedRatioReporter : public RatioReporter {
public:
    std::map<std::string, double> us;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        RatioReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (r.iterations > 0) us[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimedRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const char* name : {"BM_ConvertWholeVramGl", "BM_ConvertWholeVramVk"}) {
        const auto it = reporter.us.find(name);
        if (it != reporter.us.end())
            std::printf("%s: whole-VRAM conversion %.3f ms (goal under 1 ms on one core)\n", name, it->second / 1000.0);
    }
    reporter.print_ratio("whole-VRAM conversion (OpenGL formula) vs memcpy of the same bytes", "BM_ConvertWholeVramGl",
                         "BM_MemcpyWholeVramBytes");
    reporter.print_ratio("whole-VRAM conversion (Vulkan formula) vs memcpy of the same bytes", "BM_ConvertWholeVramVk",
                         "BM_MemcpyWholeVramBytes");
    const auto frame = reporter.us.find("BM_UploadFrameQueueAndStage");
    if (frame != reporter.us.end())
        std::printf("upload frame (whole VRAM + 200 rectangles: queue, conversion, staging): %.3f ms CPU\n",
                    frame->second / 1000.0);
    return 0;
}
