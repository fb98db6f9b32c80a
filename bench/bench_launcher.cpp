// The launcher under the software OpenGL driver. The frame: the dashboard at
// 1100 x 880 drawn off-screen (an OpenGL context without a window and a
// framebuffer of the window's size) through the frame loop's own per-frame
// path, so whatever the dashboard draws is measured as it lands; each frame
// ends with glFinish so that the driver's work counts, as the CPU time of the
// whole process (the driver draws on threads of its own). The same frames in
// the real window with its swap, where an X server runs. The idle window: the
// real launcher window left alone after it has settled, without and with a
// pad attached, and the share of one core the process used over 20 s. After
// the runs one line each gives the frame against the 8 ms goal, the window
// frame, and the idle shares against the 5% goal. The built-in file browser
// over a folder of 20,000 files: the frame it adds (its part of the 8 ms),
// drawn without a window, and the visit (reading and sorting the folder,
// done once when the folder is shown).
#include <benchmark/benchmark.h>

#include <SDL.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <time.h>

#include "launcher/launcher_entry.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"
#include "launcher/launcher_ui.h"
#include "launcher/setup_ui.h"
#include "tests/launcher/offscreen_gl.h"

namespace {

constexpr int kWidth = 1100;
constexpr int kHeight = 880;
constexpr double kFrameGoalMs = 8.0;
constexpr double kIdleGoalPercent = 5.0;
// The idle window is measured after it has settled: start-up, the first
// frames and the quick frames after the last change are not idle. The span
// is the 20 s the idle goal is judged over, long enough that a timer firing
// every few seconds counts as often as it fires.
constexpr auto kIdleSettle = std::chrono::milliseconds(2500);
constexpr auto kIdleSpan = std::chrono::seconds(20);

std::vector<double> s_frame_ms;
double s_frame_cpu_ms = -1.0; // the process's CPU time per frame, the driver's threads included
double s_window_cpu_ms = -1.0;
double s_idle_percent[2] = {-1.0, -1.0}; // without and with a pad attached

// What this build's setup host shows on its dashboard, less the services.
OrbelLauncherCHostConfig bench_host()
{
    OrbelLauncherCHostConfig host{};
    host.game_title = "Benchmark Game";
    host.platform_name = "PlayStation";
    host.platform_id = "psx";
    host.player_count = 2;
    host.media_noun = "disc";
    return host;
}

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool have_display(benchmark::State& state)
{
    const char* display = std::getenv("DISPLAY");
    if (display && display[0]) return true;
    state.SkipWithError("DISPLAY is not set: the launcher window needs an X server");
    return false;
}

// The dashboard as this build's setup host opens it, set up by the loop's
// own begin on the current context; its first frame builds the fonts.
struct Dashboard {
    LauncherPlatform* platform;
    OrbelLauncherCHostConfig host = bench_host();
    std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
    LauncherTheme theme{};
    LauncherUiRun run;

    explicit Dashboard(LauncherPlatform* p) : platform(p)
    {
        launcher_model_init(model.get(), nullptr, &host, nullptr);
        theme = launcher_theme(launcher_theme_kind(host.platform_id));
        launcher_ui_begin(platform, model.get(), &theme, &run);
        frame();
    }
    ~Dashboard() { launcher_ui_end(model.get()); }
    Dashboard(const Dashboard&) = delete;
    Dashboard& operator=(const Dashboard&) = delete;

    void frame() { launcher_ui_frame(platform, model.get(), &theme, &run); }
};

// Runs the benchmark's frames (each with its finish: glFinish or the swap),
// keeping each one's time in *frame_ms when given; returns the process's
// CPU time per frame.
template <typename Finish>
double measure_frames(benchmark::State& state, Dashboard& dashboard, Finish finish, std::vector<double>* frame_ms)
{
    const double cpu0 = process_cpu_seconds();
    int64_t frames = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        dashboard.frame();
        finish();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        if (frame_ms) frame_ms->push_back(took.count());
        ++frames;
    }
    const double cpu_ms = frames > 0 ? 1000.0 * (process_cpu_seconds() - cpu0) / static_cast<double>(frames) : -1.0;
    state.counters["process_cpu_ms"] = cpu_ms;
    return cpu_ms;
}

void BM_DashboardFrame(benchmark::State& state)
{
    OffscreenGl gl;
    const char* why = "";
    if (!gl.open(kWidth, kHeight, &why)) {
        state.SkipWithError(why);
        return;
    }
    SDL_Init(SDL_INIT_GAMECONTROLLER); // the frame polls the pads
    {
        LauncherPlatform platform{};
        platform.width = platform.pixel_width = kWidth;
        platform.height = platform.pixel_height = kHeight;
        platform.display_scale = 1.0f;
        Dashboard dashboard(&platform);
        glFinish();
        s_frame_cpu_ms = measure_frames(state, dashboard, [] { glFinish(); }, &s_frame_ms);
    }
    SDL_Quit();
}
BENCHMARK(BM_DashboardFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same frames in the real window with its swap, as the loop draws them
// while something moves: the driver's copy to the X server counts here.
void BM_WindowFrame(benchmark::State& state)
{
    if (!have_display(state)) return;
    LauncherPlatform platform;
    if (!launcher_platform_open(&platform, "Launcher benchmark", kWidth, kHeight)) {
        state.SkipWithError("the launcher window could not open");
        return;
    }
    {
        Dashboard dashboard(&platform);
        const auto swap = [&platform] {
            SDL_GL_SwapWindow(platform.window);
            SDL_Event event;
            while (SDL_PollEvent(&event)) {
            }
        };
        swap();
        s_window_cpu_ms = measure_frames(state, dashboard, swap, nullptr);
    }
    launcher_platform_close(&platform);
}
BENCHMARK(BM_WindowFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The real window, untouched: a watcher thread waits until it has settled,
// measures the process's CPU time over a span, and then closes it.
void BM_IdleWindow(benchmark::State& state)
{
    if (!have_display(state)) return;
    for (auto _ : state) {
        // A pad changes how SDL waits for events; the launcher's SDL_Quit
        // at its end detaches it.
        if (state.range(0) > 0) {
            SDL_Init(SDL_INIT_GAMECONTROLLER);
            SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
        }
        const OrbelLauncherCHostConfig host = bench_host();
        double percent = -1.0;
        std::thread watcher([&percent] {
            std::this_thread::sleep_for(kIdleSettle);
            const double cpu0 = process_cpu_seconds();
            const auto wall0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(kIdleSpan);
            const double cpu = process_cpu_seconds() - cpu0;
            const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall0;
            percent = 100.0 * cpu / wall.count();
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        });
        const int result = orbel_launcher_run_window("Launcher benchmark", nullptr, &host, nullptr, nullptr, nullptr, 0);
        watcher.join();
        if (result == kLauncherNoWindow) {
            state.SkipWithError("the launcher window could not open");
            return;
        }
        s_idle_percent[state.range(0)] = percent;
        state.counters["cpu_percent"] = percent;
    }
}
BENCHMARK(BM_IdleWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(1)->ArgName("pads");

constexpr int kBrowserFiles = 20000;
std::vector<double> s_browser_frame_ms;
std::vector<double> s_browser_visit_ms;

// A folder of kBrowserFiles disc files, removed with the object.
struct BigFolder {
    std::filesystem::path path;
    BigFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvalith-browser-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return;
        path = pattern;
        char name[32];
        for (int i = 0; i < kBrowserFiles; ++i) {
            std::snprintf(name, sizeof name, "Disc %05d.cue", (i * 7919) % kBrowserFiles);
            std::ofstream(path / name) << 'x';
        }
    }
    ~BigFolder()
    {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

constexpr const char* kDiscPatterns[] = {"*.cue", "*.bin"};

// One frame of the browser's pop-up contents on a headless Dear ImGui
// context, the folder already shown.
void BM_BrowserFrame(benchmark::State& state)
{
    const BigFolder folder;
    if (folder.path.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(static_cast<float>(kWidth), static_cast<float>(kHeight));
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int atlas_width = 0, atlas_height = 0;
    io.Fonts->AddFontDefault();
    io.Fonts->GetTexDataAsRGBA32(&pixels, &atlas_width, &atlas_height);
    const LauncherTheme theme = launcher_theme(kThemePsx);
    builtin_picker_open(nullptr, kPickerGameFile, nullptr, kDiscPatterns, 2, "Discs", false);
    builtin_picker_show_folder(folder.path.c_str());
    const auto frame = [&theme] {
        ImGui::NewFrame();
        ImGui::SetNextWindowSize(ImVec2(720.0f, 0.0f));
        ImGui::Begin("browser", nullptr, ImGuiWindowFlags_AlwaysAutoResize);
        draw_builtin_rom_picker_contents(nullptr, &theme, false);
        ImGui::End();
        ImGui::Render();
    };
    frame();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        frame();
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        s_browser_frame_ms.push_back(took.count());
    }
    state.counters["entries"] = static_cast<double>(builtin_picker_entries().size());
    builtin_picker_reset();
    ImGui::DestroyContext();
}
BENCHMARK(BM_BrowserFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Showing the folder: reading, filtering and sorting its entries.
void BM_BrowserVisit(benchmark::State& state)
{
    const BigFolder folder;
    if (folder.path.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    builtin_picker_open(nullptr, kPickerGameFile, nullptr, kDiscPatterns, 2, "Discs", false);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        bool readable = false;
        benchmark::DoNotOptimize(builtin_picker_list(folder.path.c_str(), &readable));
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        s_browser_visit_ms.push_back(took.count());
    }
    builtin_picker_reset();
}
BENCHMARK(BM_BrowserVisit)->Unit(benchmark::kMillisecond)->MinTime(1.0);

double median(std::vector<double> values)
{
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // The software driver, also on a machine with a graphics card: the goals
    // are set for it.
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("SDL_VIDEODRIVER", "x11", 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (!s_frame_ms.empty())
        std::printf("launcher dashboard frame at %dx%d: median %.2f ms, %.2f ms of CPU (all threads) over %zu "
                    "frames (goal <= %.0f ms)\n",
                    kWidth, kHeight, median(s_frame_ms), s_frame_cpu_ms, s_frame_ms.size(), kFrameGoalMs);
    if (s_window_cpu_ms >= 0.0)
        std::printf("launcher window frame with its swap: %.2f ms of CPU (all threads)\n", s_window_cpu_ms);
    for (int pads = 0; pads < 2; ++pads)
        if (s_idle_percent[pads] >= 0.0)
            std::printf("idle launcher window%s: %.1f%% of one core over %lld s (goal < %.0f%%)\n",
                        pads ? " with a pad attached" : "", s_idle_percent[pads],
                        static_cast<long long>(kIdleSpan.count()), kIdleGoalPercent);
    if (!s_browser_frame_ms.empty())
        std::printf("built-in browser frame over %d files: median %.3f ms (part of the %.0f ms frame)\n", kBrowserFiles,
                    median(s_browser_frame_ms), kFrameGoalMs);
    if (!s_browser_visit_ms.empty())
        std::printf("built-in browser reading a folder of %d files when shown: median %.1f ms\n", kBrowserFiles,
                    median(s_browser_visit_ms));
    benchmark::Shutdown();
    return 0;
}
