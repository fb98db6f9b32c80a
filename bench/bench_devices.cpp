// The MDEC decoding one 320 x 240 frame of full-motion video in 24-bit colour
// (300 macroblocks of typical intra-coded content): delivered by DMA channel 0
// through the clock's service steps (the goal: under 2 ms a frame, so that
// video never holds a frame back), the same with channel 1 draining the
// pixels into RAM, and the decoder alone on the same stream. Reports
// macroblocks and frames per second; the time column is per frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/core/psx_core.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/devices_internal.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

constexpr uint32_t kMacroblocks = 300;   // 20 x 15 of 16 x 16 pixels
constexpr uint32_t kOutWords = kMacroblocks * 768 / 4;
constexpr uint32_t kStreamAddr = 0x10000;
constexpr uint32_t kOutAddr = 0x80000;

std::vector<uint32_t> pack(std::vector<uint16_t> h)
{
    if (h.size() & 1) h.push_back(0xFE00);
    std::vector<uint32_t> w;
    for (size_t i = 0; i < h.size(); i += 2) w.push_back(uint32_t(h[i]) | uint32_t(h[i + 1]) << 16);
    return w;
}

// The tables a game uploads: an intra quantisation matrix for both and the
// cosine table, row a holding 32768 c(a) cos((2b + 1) a pi / 16).
std::vector<uint32_t> table_commands()
{
    static constexpr uint8_t kIntra[64] = {
        2,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
        34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
        35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83,
    };
    std::vector<uint16_t> q;
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 64; i += 2) q.push_back(uint16_t(kIntra[i] | kIntra[i + 1] << 8));
    }
    std::vector<uint32_t> out{0x40000001u};
    for (uint32_t w : pack(q)) out.push_back(w);
    std::vector<uint16_t> g;
    for (int a = 0; a < 8; ++a) {
        for (int b = 0; b < 8; ++b) {
            const double c = (a == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * b + 1) * a * M_PI / 16.0);
            g.push_back(uint16_t(int16_t(std::lround(32767.0 * c))));
        }
    }
    out.push_back(0x60000000u);
    for (uint32_t w : pack(g)) out.push_back(w);
    return out;
}

// A decode command and its codes: per block a DC code and a few AC codes with
// short runs, more for luminance than for chrominance, then the end code.
std::vector<uint32_t> frame_stream()
{
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> dc(-300, 300), ac(-24, 24), gap(0, 3), luma_codes(3, 14), chroma_codes(0, 5);
    std::vector<uint16_t> h;
    for (uint32_t mb = 0; mb < kMacroblocks; ++mb) {
        for (int b = 0; b < 6; ++b) {
            h.push_back(uint16_t(8 << 10 | (dc(rng) & 0x3FF)));
            int index = 0;
            for (int k = b < 2 ? chroma_codes(rng) : luma_codes(rng); k > 0; --k) {
                const int run = gap(rng);
                if (index + run + 1 > 63) break;
                index += run + 1;
                int v = ac(rng);
                if (v == 0) v = 1;
                h.push_back(uint16_t(run << 10 | (v & 0x3FF)));
            }
            h.push_back(0xFE00);
        }
    }
    std::vector<uint32_t> params = pack(h);
    std::vector<uint32_t> out{0x30000000u | uint32_t(params.size())}; // decode, 24-bit
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

void load_tables()
{
    for (uint32_t w : table_commands()) write_data(w);
}

void report(benchmark::State& state)
{
    const double frames = double(state.iterations());
    state.counters["macroblocks/s"] = benchmark::Counter(frames * kMacroblocks, benchmark::Counter::kIsRate);
    state.counters["frames/s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
}

void dma_reg(uint32_t address, uint32_t value)
{
    dma_write_masked(address, value, 0xFFFFFFFFu);
}

struct Machine {
    std::vector<uint32_t> stream;
    Machine()
    {
        mini_host_reset();
        g_stub.log_enabled = false;
        load_tables();
        stream = frame_stream();
        std::memcpy(ram + kStreamAddr, stream.data(), stream.size() * 4);
        dma_reg(0x1F8010F0u, 0x08888888u);
    }
    // Channel 0 hands the stream over at a word per cycle, paced by the
    // clock's service steps; the decoder runs when the last word arrives.
    void start_input() const
    {
        dma_reg(0x1F801080u, kStreamAddr);
        dma_reg(0x1F801084u, uint32_t(stream.size()));
        dma_reg(0x1F801088u, 0x01000001u);
    }
    // Channel 1 drains the pixels into RAM at a word per 14 cycles.
    static void start_output()
    {
        dma_reg(0x1F801090u, kOutAddr);
        dma_reg(0x1F801094u, (kOutWords / 32u) << 16 | 32u);
        dma_reg(0x1F801098u, 0x01000200u);
    }
    static void run(uint32_t cycles)
    {
        psx_cyc_charge(cycles);
        psx_devices_mmio_sync();
    }
};

// The goal: a frame delivered by DMA and decoded; its pixels wait in the
// decoder.
void BM_MdecFrameDeliveredByDma(benchmark::State& state)
{
    Machine m;
    for (auto _ : state) {
        mdec_write(0x1F801824u, 0x80000000u);
        mdec_write(0x1F801824u, 0x60000000u);
        m.start_input();
        m.run(uint32_t(m.stream.size()));
        if ((dma_read(0x1F801088u) & (1u << 24)) || mdec.out_len != kMacroblocks * 768u) {
            state.SkipWithError("the frame was not delivered and decoded");
            break;
        }
    }
    report(state);
}
BENCHMARK(BM_MdecFrameDeliveredByDma)->Unit(benchmark::kMillisecond);

// The whole road as a game drives it: the pixels also go back to RAM by
// channel 1, one service step per 14-cycle word.
void BM_MdecFrameDmaBothWays(benchmark::State& state)
{
    Machine m;
    for (auto _ : state) {
        mdec_write(0x1F801824u, 0x60000000u);
        m.start_output();
        m.start_input();
        m.run(uint32_t(m.stream.size()) + kOutWords * kDmaMdecOutCyclesPerWord);
        if ((dma_read(0x1F801088u) | dma_read(0x1F801098u)) & (1u << 24)) {
            state.SkipWithError("the transfers did not finish");
            break;
        }
    }
    report(state);
}
BENCHMARK(BM_MdecFrameDmaBothWays)->Unit(benchmark::kMillisecond);

// The decoder alone: the stream handed over in one run, the pixels left in
// the output buffer.
void BM_MdecFrameDecodeOnly(benchmark::State& state)
{
    Machine m;
    for (auto _ : state) {
        mdec_write(0x1F801824u, 0x80000000u);
        const uint32_t taken = mdec_dma_write_words(m.stream.data(), uint32_t(m.stream.size()));
        if (taken != m.stream.size() || mdec.out_len != kMacroblocks * 768u) {
            state.SkipWithError("the decoder did not take the whole frame");
            break;
        }
        benchmark::DoNotOptimize(mdec.out_buf[mdec.out_len - 1]);
    }
    report(state);
}
BENCHMARK(BM_MdecFrameDecodeOnly)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
