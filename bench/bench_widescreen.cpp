// The widescreen display-list pre-pass with the UI grouping, once per frame
// over a 2,000-packet ordering table in RAM (1,024 layers), as DMA channel 2
// runs it before each linked-list transfer while the view is squashed:
// - a game-like frame: 1,700 polygons spread over the layers and 300 HUD
//   sprites in the top layer, grouped by page, CLUT, band and gap;
// - the worst case: 2,000 sprites all in the top layer, every one a
//   candidate and grouped (not dense, as in gameplay).
// Reports the time per frame; the goal is under 0.2 ms on one core.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/core/bus.h"
#include "runtime/core/game_host.h"
#include "runtime/devices/devices.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/ws.h"
#include "tests/support/mini_host.h"

namespace {

constexpr uint32_t kList = 0x40000;
constexpr int kLayers = 1024;
constexpr int kPackets = 2000;

uint32_t vertex(int x, int y) { return uint32_t(y & 0x7FF) << 16 | uint32_t(x & 0x7FF); }

void put(uint32_t address, uint32_t value) { std::memcpy(ram + (address & 0x1FFFFCu), &value, 4); }

// packets_of[layer] holds the packet words hung from that layer's node.
uint32_t write_table(const std::vector<std::vector<std::vector<uint32_t>>>& packets_of)
{
    uint32_t at = kList;
    for (size_t layer = 0; layer < packets_of.size(); ++layer) {
        // The empty node that opens the layer, then one node per packet.
        put(at, at + 4);
        at += 4;
        const auto& packets = packets_of[layer];
        for (size_t k = 0; k < packets.size(); ++k) {
            const uint32_t n = uint32_t(packets[k].size());
            const bool last = layer + 1 == packets_of.size() && k + 1 == packets.size();
            put(at, n << 24 | (last ? 0xFFFFFFu : at + 4 + 4 * n));
            for (uint32_t i = 0; i < n; ++i) put(at + 4 + 4 * i, packets[k][i]);
            at += 4 + 4 * n;
        }
    }
    return at - kList;
}

std::vector<uint32_t> sprite(std::mt19937& rng)
{
    std::uniform_int_distribution<int> x(0, 300), y(0, 220), clut(0, 15);
    return {0x64808080u, vertex(x(rng), y(rng)), uint32_t((480 + clut(rng)) << 6 | 32) << 16, 8u << 16 | 8u};
}

std::vector<uint32_t> polygon(std::mt19937& rng)
{
    std::uniform_int_distribution<int> x(-100, 400), y(-50, 300);
    return {0x30808080u, vertex(x(rng), y(rng)), 0x404040u, vertex(x(rng), y(rng)), 0x202020u, vertex(x(rng), y(rng))};
}

void setup_machine()
{
    mini_host_reset();
    gpu_write_gp1(0x00000000u);
    gpu_write_gp1(0x03000000u);
    gpu_write_gp1(0x08000001u);
    mdec_last_color_decode_cycle = -100000000;
    s_frame_count = 1000;
    ws_mode = 1;
    ws_xnum = 3;
    ws_xden = 4;
    ws_full_2d = 1;
    ws_auto_ui_squash = 1;
    ws_gte_game_mode_cfg = 1; // gameplay: the candidates are grouped, not made dense
    ws_last_gte_stamp = 1000;
}

void run_frames(benchmark::State& state, int hud_sprites)
{
    setup_machine();
    std::mt19937 rng(99);
    std::vector<std::vector<std::vector<uint32_t>>> layers(kLayers);
    for (int i = 0; i < kPackets - hud_sprites; ++i) layers[size_t(rng() % (kLayers - 1))].push_back(polygon(rng));
    for (int i = 0; i < hud_sprites; ++i) layers[kLayers - 1].push_back(sprite(rng));
    const uint32_t bytes = write_table(layers);
    for (auto _ : state) {
        gpu_ws_prepass_linked_list(kList);
        benchmark::DoNotOptimize(ws_ui_prepass_count);
    }
    if (ws_ui_prepass_count != std::min(hud_sprites, int(kWsUiPrepassCapacity)))
        state.SkipWithError("the pre-pass did not see every HUD sprite");
    state.counters["candidates"] = ws_ui_prepass_count;
    state.SetLabel("time per frame; goal < 200 us");
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_PrepassGameFrame(benchmark::State& state) { run_frames(state, 300); }
void BM_PrepassAllSprites(benchmark::State& state) { run_frames(state, kPackets); }

BENCHMARK(BM_PrepassGameFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrepassAllSprites)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
