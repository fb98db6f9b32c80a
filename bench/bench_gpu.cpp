// The software rasteriser drawing a frame of the kind a 3D game sends at
// 320 x 240: textured quads (as triangle pairs) from 4- and 8-bit CLUT pages,
// some Gouraud and flat geometry, shaded textured triangles and 16 x 16
// sprites. Reports triangles per second and megapixels per second (pixels
// covered, counting the hi-res pass at scale 2). Beside it, a scaled frame's
// upload and display read-out.
//
// The GP0 road: a frame of 3,000 textured triangles, each with its own page
// (4-, 8- and 15-bit mixed), CLUT and modulation, one in ten
// semi-transparent, sent as command words through gpu_write_gp0, beside the
// same primitives handed to the backend directly. The two roads alternate
// run by run; the time ratio of their medians (the front end's cost on top of
// the rasteriser's) and the GP0 frame's own time (min/median/max over its
// runs) are printed after the runs, with a check that the GP0 frame still
// draws the picture recorded before the rasteriser's speed work. The first
// GP0 frames of a process, while the command rings are new, are timed one by
// one against frames of the same process once the rings have gone round, in
// five processes of their own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "runtime/core/psx_hash.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "tests/support/mini_host.h"

namespace {

enum class Prim { Flat, Gouraud, Textured, ShadedTextured, Sprite };

struct Command {
    Prim kind;
    int x[3], y[3], u[3], v[3];
    uint16_t colour[3];
    uint32_t colour24[3];
    uint16_t texpage, clut_x, clut_y;
};

struct Frame {
    std::vector<Command> commands;
    int triangles = 0;
    double pixels = 0; // covered pixels at scale 1
};

constexpr uint16_t kPage4 = 10 | (0 << 7);  // 4-bit page at x = 640
constexpr uint16_t kPage8 = 12 | (1 << 7);  // 8-bit page at x = 768

// One quad of side 4..16 pixels, rotated, as two triangles.
void add_quad(Frame& f, std::mt19937& rng, Prim kind) {
    std::uniform_real_distribution<float> pos_x(0, 320), pos_y(0, 240), side(4, 16),
        angle(0, 6.2831853f);
    std::uniform_int_distribution<int> colour(0, 0x7FFF), page(0, 1), tex(0, 200);
    const float cx = pos_x(rng), cy = pos_y(rng), s = side(rng), a = angle(rng);
    const float ca = std::cos(a) * s / 2, sa = std::sin(a) * s / 2;
    const int qx[4] = {int(cx - ca + sa), int(cx + ca + sa), int(cx - ca - sa), int(cx + ca - sa)};
    const int qy[4] = {int(cy - sa - ca), int(cy + sa - ca), int(cy - sa + ca), int(cy + sa + ca)};
    const int u0 = tex(rng), v0 = tex(rng), ts = int(s);
    const int qu[4] = {u0, u0 + ts, u0, u0 + ts}, qv[4] = {v0, v0, v0 + ts, v0 + ts};
    const uint16_t texpage = page(rng) ? kPage4 : kPage8;
    const int halves[2][3] = {{0, 1, 2}, {2, 1, 3}};
    for (const auto& h : halves) {
        Command c{};
        c.kind = kind;
        for (int i = 0; i < 3; ++i) {
            c.x[i] = qx[h[i]];
            c.y[i] = qy[h[i]];
            c.u[i] = qu[h[i]];
            c.v[i] = qv[h[i]];
            c.colour[i] = uint16_t(colour(rng));
            c.colour24[i] = 0x606060u + uint32_t(colour(rng) & 0x3F3F3F);
        }
        c.texpage = texpage;
        c.clut_x = 0;
        c.clut_y = uint16_t(480 + page(rng));
        f.commands.push_back(c);
        f.triangles += 1;
        f.pixels += std::abs(double(c.x[1] - c.x[0]) * (c.y[2] - c.y[0]) -
                             double(c.x[2] - c.x[0]) * (c.y[1] - c.y[0])) / 2;
    }
}

Frame build_frame(int textured_triangles) {
    std::mt19937 rng(1234);
    Frame f;
    const int quads = textured_triangles / 2;
    for (int i = 0; i < quads; ++i) add_quad(f, rng, Prim::Textured);
    for (int i = 0; i < quads / 6; ++i) add_quad(f, rng, Prim::Gouraud);
    for (int i = 0; i < quads / 6; ++i) add_quad(f, rng, Prim::ShadedTextured);
    for (int i = 0; i < quads / 12; ++i) add_quad(f, rng, Prim::Flat);
    std::uniform_int_distribution<int> sx(0, 304), sy(0, 224), st(0, 240);
    for (int i = 0; i < 100; ++i) {
        Command c{};
        c.kind = Prim::Sprite;
        c.x[0] = sx(rng);
        c.y[0] = sy(rng);
        c.u[0] = st(rng);
        c.v[0] = st(rng);
        c.texpage = kPage4;
        c.clut_y = 480;
        f.commands.push_back(c);
        f.pixels += 256;
    }
    return f;
}

void prepare_vram() {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> pixel(0, 0xFFFF);
    for (int y = 0; y < 512; ++y)
        for (int x = 640; x < 1024; ++x) gpu_vram()[y * kVramWidth + x] = uint16_t(pixel(rng));
    for (int y = 480; y < 482; ++y)
        for (int x = 0; x < 256; ++x) gpu_vram()[y * kVramWidth + x] = uint16_t(pixel(rng) | 1);
    gpu_vram()[480 * kVramWidth] = 0; // one transparent CLUT entry
}

void draw_frame(const Frame& f) {
    const GPUBackend* b = g_b;
    b->fill_rect(0, 0, 320, 240, 0);
    for (const Command& c : f.commands) {
        switch (c.kind) {
        case Prim::Flat:
            b->draw_flat_triangle(c.x[0], c.y[0], c.x[1], c.y[1], c.x[2], c.y[2], c.colour[0]);
            break;
        case Prim::Gouraud:
            b->draw_gouraud_triangle(c.x[0], c.y[0], c.colour[0], c.x[1], c.y[1], c.colour[1],
                                     c.x[2], c.y[2], c.colour[2]);
            break;
        case Prim::Textured:
            b->set_color_modulation(128, 128, 128, 0);
            b->draw_textured_triangle(c.x[0], c.y[0], c.u[0], c.v[0], c.x[1], c.y[1], c.u[1],
                                      c.v[1], c.x[2], c.y[2], c.u[2], c.v[2], c.clut_x, c.clut_y,
                                      c.texpage);
            break;
        case Prim::ShadedTextured:
            b->draw_shaded_textured_triangle(c.x[0], c.y[0], c.u[0], c.v[0], c.colour24[0], c.x[1],
                                             c.y[1], c.u[1], c.v[1], c.colour24[1], c.x[2], c.y[2],
                                             c.u[2], c.v[2], c.colour24[2], c.clut_x, c.clut_y,
                                             c.texpage, 0);
            break;
        case Prim::Sprite:
            b->draw_textured_rect(c.x[0], c.y[0], 16, 16, c.u[0], c.v[0], c.clut_x, c.clut_y,
                                  c.texpage);
            break;
        }
    }
}

void run_frames(benchmark::State& state, const Frame& f) {
    const int scale = int(state.range(0));
    prepare_vram();
    g_b->init(gpu_vram());
    g_b->set_scale(scale);
    g_b->set_draw_area(0, 0, 319, 239);
    for (auto _ : state) draw_frame(f);
    const double frames = double(state.iterations());
    const double pixels_per_frame = f.pixels * (scale > 1 ? 1.0 + scale * scale : 1.0);
    state.counters["tri/s"] = benchmark::Counter(frames * f.triangles, benchmark::Counter::kIsRate);
    state.counters["Mpix/s"] =
        benchmark::Counter(frames * pixels_per_frame / 1e6, benchmark::Counter::kIsRate);
    state.counters["tris/frame"] = f.triangles;
    g_b->set_scale(1);
}

// 3,000 textured triangles and nothing else: the frame the time goal names.
void BM_TexturedFrame3000(benchmark::State& state) {
    static Frame frame;
    if (frame.commands.empty()) {
        std::mt19937 rng(42);
        for (int i = 0; i < 1500; ++i) add_quad(frame, rng, Prim::Textured);
    }
    run_frames(state, frame);
}
BENCHMARK(BM_TexturedFrame3000)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A mixed frame: 3,000 textured, 500 Gouraud, 500 shaded textured and 250
// flat triangles, plus 100 sprites.
void BM_MixedFrame(benchmark::State& state) {
    static Frame frame = build_frame(3000);
    run_frames(state, frame);
}
BENCHMARK(BM_MixedFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// What a scaled frame costs besides drawing: a 320 x 240 upload (a movie
// frame, say) written through to the hi-res shadow, and the display read out
// of the shadow at the scale. Reports VRAM pixels per second.
void BM_ScaledUploadAndReadOut(benchmark::State& state) {
    const int scale = int(state.range(0));
    prepare_vram();
    g_b->init(gpu_vram());
    g_b->set_scale(scale);
    std::vector<uint16_t> picture(320 * 240);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = uint16_t(i * 2654435761u >> 17);
    std::vector<uint32_t> shown(size_t(320) * scale * 240 * scale);
    for (auto _ : state) {
        g_b->vram_transfer_in(0, 0, 320, 240, picture.data());
        g_b->render_display_hires(shown.data(), 320 * scale * 4, 0, 0, 320, 240);
        benchmark::DoNotOptimize(shown.data());
    }
    state.counters["Mpix/s"] = benchmark::Counter(double(state.iterations()) * 320 * 240 / 1e6,
                                                  benchmark::Counter::kIsRate);
    g_b->set_scale(1);
}
BENCHMARK(BM_ScaledUploadAndReadOut)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);

// ---- the GP0 road ----

struct RoadTriangle {
    int x[3], y[3], u[3], v[3];
    uint32_t colour; // command colour: modulation, and the raw bit
    bool semi;
    uint16_t clut_x, clut_y, texpage;
};

struct RoadFrame {
    std::vector<RoadTriangle> triangles;
    std::vector<uint32_t> words; // the same frame as GP0 words, fill first
};

constexpr uint32_t kRoadFill[] = {0x02000000u, 0x00000000u, (240u << 16) | 320u};

uint32_t road_vertex(int x, int y) { return uint32_t(y & 0x7FF) << 16 | uint32_t(x & 0x7FF); }

RoadFrame build_road_frame() {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> pos_x(0, 320), pos_y(0, 240), side(4, 16),
        angle(0, 6.2831853f);
    std::uniform_int_distribution<int> depth(0, 2), page_pick(0, 1), clut_x(0, 15), clut_y(0, 15),
        tex(0, 200), blend(0, 3), tenth(0, 9), channel(0x50, 0xB0);
    RoadFrame f;
    // Pages in the lower half of VRAM, away from the 320 x 240 picture: 4-bit
    // at x = 640 and 704, 8-bit at 768 and 832, 15-bit at 896 and 960.
    while (f.triangles.size() < 3000) {
        const float cx = pos_x(rng), cy = pos_y(rng), s = side(rng), a = angle(rng);
        const float ca = std::cos(a) * s / 2, sa = std::sin(a) * s / 2;
        const int qx[4] = {int(cx - ca + sa), int(cx + ca + sa), int(cx - ca - sa), int(cx + ca - sa)};
        const int qy[4] = {int(cy - sa - ca), int(cy + sa - ca), int(cy - sa + ca), int(cy + sa + ca)};
        const int u0 = tex(rng), v0 = tex(rng), ts = int(s);
        const int qu[4] = {u0, u0 + ts, u0, u0 + ts}, qv[4] = {v0, v0, v0 + ts, v0 + ts};
        const int halves[2][3] = {{0, 1, 2}, {2, 1, 3}};
        for (const auto& h : halves) {
            RoadTriangle t{};
            for (int i = 0; i < 3; ++i) {
                t.x[i] = qx[h[i]];
                t.y[i] = qy[h[i]];
                t.u[i] = qu[h[i]];
                t.v[i] = qv[h[i]];
            }
            const int d = depth(rng);
            t.texpage = uint16_t((10 + 2 * d + page_pick(rng)) | 1 << 4 | blend(rng) << 5 | d << 7);
            t.clut_x = uint16_t(16 * clut_x(rng));
            t.clut_y = uint16_t(480 + clut_y(rng));
            t.semi = tenth(rng) == 0;
            t.colour = uint32_t(channel(rng)) | uint32_t(channel(rng)) << 8 | uint32_t(channel(rng)) << 16;
            f.triangles.push_back(t);
        }
    }
    f.words.assign(std::begin(kRoadFill), std::end(kRoadFill));
    for (const RoadTriangle& t : f.triangles) {
        const uint32_t clut = uint32_t(t.clut_y) << 6 | uint32_t(t.clut_x >> 4);
        f.words.push_back((t.semi ? 0x26000000u : 0x24000000u) | t.colour);
        for (int i = 0; i < 3; ++i) {
            f.words.push_back(road_vertex(t.x[i], t.y[i]));
            const uint32_t attr = i == 0 ? clut : i == 1 ? t.texpage : 0;
            f.words.push_back(attr << 16 | uint32_t(t.v[i] & 0xFF) << 8 | uint32_t(t.u[i] & 0xFF));
        }
    }
    return f;
}

const RoadFrame& road_frame() {
    static const RoadFrame frame = build_road_frame();
    return frame;
}

// A machine after the GPU reset, drawing into 320 x 240 at the origin, with
// the texture pages and CLUTs filled.
void prepare_road(int scale) {
    mini_host_reset();
    gpu_write_gp1(0x00000000u);
    for (uint32_t w : {0xE3000000u, 0xE4000000u | (239u << 10) | 319u, 0xE5000000u}) gpu_write_gp0(w);
    prepare_vram();
    for (int y = 480; y < 496; ++y)
        for (int x = 0; x < 256; ++x)
            gpu_vram()[y * kVramWidth + x] = uint16_t(gpu_vram()[y * kVramWidth + x] | 1);
    g_b->set_scale(scale);
}

[[gnu::noinline]] void draw_gp0_frame(const RoadFrame& f) {
    for (uint32_t w : f.words) gpu_write_gp0(w);
    gpu_flush_draws(); // the frame is not drawn until its last triangle is
}

// The backend calls the front end makes for the same frame, in its order
// (precise geometry off: the precise and perspective slots are told so
// before every triangle).
[[gnu::noinline]] void draw_backend_frame(const RoadFrame& f) {
    const GPUBackend* b = g_b;
    b->fill_rect(0, 0, 320, 240, 0);
    for (const RoadTriangle& t : f.triangles) {
        b->set_color_modulation(int(t.colour & 0xFF), int((t.colour >> 8) & 0xFF),
                                int((t.colour >> 16) & 0xFF), 0);
        b->set_semi_transparency(t.semi, (t.texpage >> 5) & 3);
        b->set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
        b->set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
        b->set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
        b->draw_textured_triangle(t.x[0], t.y[0], t.u[0] & 0xFF, t.v[0] & 0xFF, t.x[1], t.y[1],
                                  t.u[1] & 0xFF, t.v[1] & 0xFF, t.x[2], t.y[2], t.u[2] & 0xFF,
                                  t.v[2] & 0xFF, t.clut_x, t.clut_y, t.texpage);
    }
}

void road_counters(benchmark::State& state, const RoadFrame& f) {
    state.counters["tri/s"] = benchmark::Counter(double(state.iterations()) * double(f.triangles.size()),
                                                 benchmark::Counter::kIsRate);
}

bool rings_gone_round() { return gp0_ring_seq >= kGp0RingRecords && ws_census_seq >= kGp0CensusRecords; }

void BM_Gp0RoadFrame(benchmark::State& state) {
    const RoadFrame& f = road_frame();
    prepare_road(int(state.range(0)));
    // The frames timed are those of a long session, after both inspection
    // rings have gone round.
    while (!rings_gone_round()) draw_gp0_frame(f);
    for (auto _ : state) draw_gp0_frame(f);
    road_counters(state, f);
    g_b->set_scale(1);
}

// The first frames of a process, one by one, then as many once the rings
// have gone round, in processes of their own forked before anything here drew
// through GP0: one process's figure is at the mercy of whatever else the
// machine did during its first 35 ms, so several are taken.
constexpr int kFirstFrames = 50;
constexpr int kFirstFrameProcesses = 5;
struct FirstFrames {
    std::vector<double> first_us, steady_us; // one process's
};
std::vector<FirstFrames> s_first_frames;

double frame_us(const RoadFrame& f) {
    const auto t0 = std::chrono::steady_clock::now();
    draw_gp0_frame(f);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// Runs the first frames in a child process; false when it could not be run.
bool first_frames_in_a_process(const RoadFrame& f, FirstFrames* out) {
    double times[2 * kFirstFrames];
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        close(fds[0]);
        prepare_road(1);
        for (int i = 0; i < kFirstFrames; ++i) times[i] = frame_us(f);
        while (!rings_gone_round()) draw_gp0_frame(f);
        for (int i = 0; i < kFirstFrames; ++i) times[kFirstFrames + i] = frame_us(f);
        const bool sent = write(fds[1], times, sizeof times) == ssize_t(sizeof times);
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(times);
    for (ssize_t n; got < sizeof times && (n = read(fds[0], bytes + got, sizeof times - got)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got += size_t(n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != sizeof times || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    out->first_us.assign(times, times + kFirstFrames);
    out->steady_us.assign(times + kFirstFrames, times + 2 * kFirstFrames);
    return true;
}

void BM_Gp0FirstFrames(benchmark::State& state) {
    if (gp0_ring_seq > 0) {
        state.SkipWithError("GP0 frames were drawn before: the first frames need processes of their own");
        return;
    }
    const RoadFrame& f = road_frame();
    for (auto _ : state) {
        for (int p = 0; p < kFirstFrameProcesses; ++p) {
            FirstFrames ff;
            if (!first_frames_in_a_process(f, &ff)) {
                state.SkipWithError("a process for the first frames could not be run");
                return;
            }
            s_first_frames.push_back(std::move(ff));
        }
    }
}
// Registered before the roads, which main adds after every benchmark named
// here: nothing before it draws through GP0.
BENCHMARK(BM_Gp0FirstFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BackendRoadFrame(benchmark::State& state) {
    const RoadFrame& f = road_frame();
    prepare_road(int(state.range(0)));
    for (auto _ : state) draw_backend_frame(f);
    road_counters(state, f);
    g_b->set_scale(1);
}

// The two roads alternate, each run kRoadRuns times, so that a busy machine
// disturbs both alike; the ratio is taken of the medians. Registered in this
// order after the benchmarks above (Google Benchmark's own repetitions would
// run all of one road's before the other's).
constexpr int kRoadRuns = 5;
void register_roads() {
    for (const int scale : {1, 2})
        for (int run = 0; run < kRoadRuns; ++run) {
            benchmark::RegisterBenchmark("BM_Gp0RoadFrame", BM_Gp0RoadFrame)->Arg(scale)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark("BM_BackendRoadFrame", BM_BackendRoadFrame)
                ->Arg(scale)
                ->Unit(benchmark::kMicrosecond);
        }
}

// Console output as usual; every run's time per frame kept by name and
// argument.
class FrameTimeReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> frame_us;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
                frame_us[r.run_name.function_name + "/" + r.run_name.args].push_back(r.GetAdjustedRealTime());
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// CRC-32 of the 320 x 240 picture in VRAM.
uint32_t picture_crc() {
    uint32_t crc = 0;
    for (int y = 0; y < 240; ++y) crc = crc32_update(crc, gpu_vram() + y * kVramWidth, 320 * sizeof(uint16_t));
    return crc;
}

// The GP0 road frame's picture at scale 1, as the rasteriser draws it
// (and the backend-only road), each pixel the plane of its mapping.
constexpr uint32_t kRoadPictureCrc = 0xc6f122c1u;

// Whether the GP0 road still draws the recorded picture, and the backend
// road the same one; says so either way.
bool check_road_picture() {
    const RoadFrame& f = road_frame();
    prepare_road(1);
    draw_gp0_frame(f);
    const uint32_t gp0 = picture_crc();
    prepare_road(1);
    draw_backend_frame(f);
    gpu_flush_draws();
    const uint32_t backend = picture_crc();
    const bool same = gp0 == kRoadPictureCrc && backend == kRoadPictureCrc;
    std::printf("GP0 road frame picture: crc %08x, backend road %08x, recorded %08x: %s\n", gp0, backend,
                kRoadPictureCrc, same ? "unchanged" : "CHANGED");
    return same;
}

void print_first_frames() {
    if (s_first_frames.empty()) return;
    std::vector<double> ratios, slowest, firsts, steadies;
    for (const FirstFrames& ff : s_first_frames) {
        double total = 0;
        for (const double t : ff.first_us) total += t;
        const double mean = total / double(ff.first_us.size());
        const double steady = median(ff.steady_us);
        ratios.push_back(mean / steady);
        slowest.push_back(*std::max_element(ff.first_us.begin(), ff.first_us.end()) / steady);
        firsts.push_back(mean);
        steadies.push_back(steady);
    }
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("first %d GP0 frames of a process, in %zu processes: mean %.0f us against %.0f us once the rings went "
                "round (medians); first frames' mean / steady median min/median/max %.2f/%.2f/%.2f (goal at most "
                "1.5), slowest / steady median (median) %.2f\n",
                kFirstFrames, s_first_frames.size(), median(firsts), median(steadies), *lo, median(ratios), *hi,
                median(slowest));
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_roads();
    FrameTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_first_frames();
    for (const char* scale : {"1", "2"}) {
        const auto a = reporter.frame_us.find(std::string("BM_Gp0RoadFrame/") + scale);
        const auto b = reporter.frame_us.find(std::string("BM_BackendRoadFrame/") + scale);
        if (a != reporter.frame_us.end() && b != reporter.frame_us.end())
            std::printf("GP0 road vs backend-only frame at scale %s: time ratio %.2f of the medians of %zu and %zu "
                        "alternating runs (goal at most 1.15)\n",
                        scale, median(a->second) / median(b->second), a->second.size(), b->second.size());
    }
    const auto frame = reporter.frame_us.find("BM_Gp0RoadFrame/1");
    if (frame != reporter.frame_us.end()) {
        const std::vector<double>& t = frame->second;
        std::printf("GP0 road frame at scale 1: min %.0f / median %.0f / max %.0f us over %zu runs (goal: median "
                    "under 800)\n",
                    *std::min_element(t.begin(), t.end()), median(t), *std::max_element(t.begin(), t.end()),
                    t.size());
        if (!check_road_picture()) return 1;
    }
    return 0;
}
