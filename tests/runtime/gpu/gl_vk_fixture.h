// Shared fixture of the hardware backend tests: each backend (OpenGL on
// Mesa's llvmpipe, Vulkan on lavapipe) behind one small table, so every
// behaviour the two must share is one test run against both. A machine
// without the graphics API skips that backend's tests with the reason. Each
// test program that includes it takes both cards down after its last test.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/gpu/gl_backend.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/vk_backend.h"
#include "tests/support/mini_host.h"

namespace hwtest {

struct HwTarget {
    const char* name;
    const GPUBackend* backend;
    bool (*up)(void);
    const char* (*why)(void);
    // The card's image over a VRAM rectangle: RGBA8 and stencil, w * s x h * s.
    void (*read)(int x, int y, int w, int h, uint32_t* rgba, uint8_t* stencil);
    int (*scale)(void);
    // Empties queue, batches, wide surfaces and band; full drawing area.
    void (*reset)(void);
    // Draws a flat rectangle on the card only (the CPU copy keeps VRAM).
    void (*scribble)(int x, int y, int w, int h, uint16_t colour);
    int (*queued)(void);
    void (*mark_band)(hw::Rect* out);
    // Reads the wide surface of base_x (RGBA8, whole surface); false if none.
    bool (*read_wide)(int base_x, std::vector<uint32_t>& rgba, int* w, int* h);
    // Errors the API's validation reported so far (0 without validation).
    int (*api_errors)(void);
    // The native-wide draw leaves out batches inside the 4:3 part (OpenGL);
    // Vulkan draws every batch there again.
    bool wide_skips_inside_frame;
};

// A flat rectangle batched and drawn by one backend's own paths.
inline void scribble_through(void (*push_flat)(const hw::FlatVertex*, int, const hw::FlatKey&), void (*flush)(void),
                             int x, int y, int w, int h, uint16_t colour)
{
    hw::FlatVertex proto{};
    hw::put_colour(proto, colour);
    hw::FlatVertex v[6];
    hw::quad(v, proto, float(x), float(y), float(x + w), float(y + h));
    push_flat(v, 6, hw::FlatKey{-2, 0, 0});
    flush();
}

// The 24-bit band one backend marks into its emptied skip rectangle.
template <typename Skip>
hw::Rect band_through(Skip& skip, void (*mark)(void))
{
    skip = Skip{0, 0, 0, 0, 0};
    mark();
    return skip.valid ? hw::Rect{skip.x1, skip.y1, skip.x2, skip.y2} : hw::Rect{0, 0, -1, -1};
}

// ---- the OpenGL target ----

inline bool gl_up(void) { return gl::s_raster_ok; }
inline const char* gl_why(void) { return gl::start_error(); }
inline int gl_scale(void) { return gl::s_scale; }
inline void gl_reset(void)
{
    gl::flush_batches();
    gl::s_up_nrects = 0;
    g_b->wide_configure(0, 0);
    gl::s_d24_skip_fb = gl::SkipRect{0, 0, 0, 0, 0};
    gl::s_depth24_skip_up = false;
    gl::s_wide_fast = 1;
    gl::s_hazards = hw::Hazards{};
}
inline void gl_scribble(int x, int y, int w, int h, uint16_t colour)
{
    scribble_through(gl::push_flat, gl::flush_batches, x, y, w, h, colour);
}
inline int gl_queued(void) { return gl::s_up_nrects; }
inline void gl_mark_band(hw::Rect* out)
{
    *out = band_through(gl::s_d24_skip_fb, gl::depth24_mark_scanout_band);
}
inline bool gl_read_wide(int base_x, std::vector<uint32_t>& rgba, int* w, int* h)
{
    const gl::WideSurface* s = gl::wide_surface(base_x, false);
    if (!s) return false;
    *w = gl::g_wide_w * s->scale;
    *h = kVramHeight * s->scale;
    rgba.assign(size_t(*w) * *h, 0);
    gl::wide_read(*s, 0, kVramHeight, rgba.data());
    return true;
}

inline int gl_errors(void) { return 0; }

inline const HwTarget kGlTarget = {"opengl", &GL_BACKEND, gl_up, gl_why, gl::read_image, gl_scale, gl_reset,
                                   gl_scribble, gl_queued, gl_mark_band, gl_read_wide, gl_errors, true};

// ---- the Vulkan target ----

inline bool vk_up(void) { return vk::s_ready; }
inline const char* vk_why(void) { return vk::start_error(); }
inline int vk_scale(void) { return vk::s_scale; }
inline void vk_reset(void)
{
    vk::flush_batches();
    vk::s_up_nrects = 0;
    g_b->wide_configure(0, 0);
    vk::s_d24_skip_fb = vk::SkipRect{0, 0, 0, 0, 0};
    vk::s_depth24_skip_up = false;
    vk::s_hazards = hw::Hazards{};
    vk::vk_gpu_sync_internal();
}
inline void vk_scribble(int x, int y, int w, int h, uint16_t colour)
{
    scribble_through(vk::push_flat, vk::flush_batches, x, y, w, h, colour);
}
inline int vk_queued(void) { return vk::s_up_nrects; }
inline void vk_mark_band(hw::Rect* out)
{
    *out = band_through(vk::s_d24_skip_fb, vk::depth24_mark_scanout_band);
}
inline bool vk_read_wide(int base_x, std::vector<uint32_t>& rgba, int* w, int* h)
{
    const int i = vk::wide_surface(base_x, false);
    if (i < 0) return false;
    *w = vk::s_wide_w * vk::s_scale;
    *h = kVramHeight * vk::s_scale;
    rgba.assign(size_t(*w) * *h, 0);
    vk::wide_read(i, rgba.data());
    return true;
}
inline int vk_errors(void) { return vk::s_validation_errors; }

inline const HwTarget kVkTarget = {"vulkan", &VK_BACKEND, vk_up, vk_why, vk::read_image, vk_scale, vk_reset,
                                   vk_scribble, vk_queued, vk_mark_band, vk_read_wide, vk_errors, false};

// gcc says it builds with the address sanitizer by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__)
#define CORVALITH_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVALITH_TEST_ASAN 1
#endif
#endif
#ifndef CORVALITH_TEST_ASAN
#define CORVALITH_TEST_ASAN 0
#endif

// Both cards are taken down once every test has run, so that the drivers
// give back what the backends made (and the shutdown paths run).
//
// Mesa's EGL vendor library, its software DRI driver and the lavapipe ICD
// keep some allocations only in their own globals; when the loaders unload
// them at shutdown, the leak checker finds those blocks unreferenced and
// reports them from an unknown module (so no suppression could name them).
// Under the sanitizers these three stay loaded, which keeps their blocks
// reachable; nothing of ours is exempted.
class ShutDownCards : public ::testing::Environment {
public:
    void SetUp() override
    {
#if CORVALITH_TEST_ASAN
        for (const char* lib : {"libEGL_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "libvulkan_lvp.so"})
            dlopen(lib, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
#endif
    }
    void TearDown() override
    {
        gl::shutdown();
        vk::shutdown();
    }
};
inline const auto* const kShutDown = ::testing::AddGlobalTestEnvironment(new ShutDownCards);

inline std::string target_name(const ::testing::TestParamInfo<const HwTarget*>& info)
{
    return info.param->name;
}

inline uint32_t vertex(int x, int y) { return (uint32_t(y & 0x7FF) << 16) | uint32_t(x & 0x7FF); }

class HwBackend : public ::testing::TestWithParam<const HwTarget*> {
protected:
    const HwTarget& t() const { return *GetParam(); }

    void SetUp() override
    {
        mini_host_reset();
        std::memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
        ASSERT_EQ(gpu_select_renderer(t().name), 1);
        gpu_write_gp1(0x00000000u); // GPU reset: the backend brings its card up
        if (!t().up()) {
            g_b = &SW_BACKEND;
            GTEST_SKIP() << t().name << " backend unavailable on this machine: " << t().why();
        }
        g_b->set_scale(1);
        t().reset();
        gp0(0xE3000000u);
        gp0(0xE4000000u | (511u << 10) | 1023u);
        gp0(0xE5000000u);
    }
    void TearDown() override
    {
        if (t().up()) {
            EXPECT_EQ(t().api_errors(), 0) << "validation errors (printed above)";
            g_b->set_scale(1);
            t().reset();
        }
        g_b = &SW_BACKEND;
        gpu_write_gp1(0x00000000u);
    }

    static void gp0(uint32_t w) { gpu_write_gp0(w); }
    static void gp0(std::initializer_list<uint32_t> words)
    {
        for (uint32_t w : words) gpu_write_gp0(w);
    }

    // A CPU-to-VRAM transfer of w x h pixels (w * h even).
    static void upload(int x, int y, int w, int h, const std::vector<uint16_t>& pixels)
    {
        gp0({0xA0000000u, vertex(x, y), uint32_t(h) << 16 | uint32_t(w)});
        for (size_t i = 0; i + 1 < pixels.size(); i += 2) gp0(uint32_t(pixels[i]) | uint32_t(pixels[i + 1]) << 16);
    }

    static std::vector<uint16_t> noise(size_t n, uint32_t seed)
    {
        std::mt19937 rng(seed);
        std::vector<uint16_t> v(n);
        for (uint16_t& p : v) p = uint16_t(rng());
        return v;
    }

    // Pixels of the card over (x, y, w, h) whose colour is more than `slack`
    // 5-bit steps from VRAM on some channel, or whose stencil differs from
    // the mask bit; every scaled pixel of a VRAM pixel is compared.
    int mismatches(int x, int y, int w, int h, int slack = 0, std::string* first = nullptr) const
    {
        const int s = t().scale();
        std::vector<uint32_t> rgba(size_t(w) * s * size_t(h) * s);
        std::vector<uint8_t> st(rgba.size());
        t().read(x, y, w, h, rgba.data(), st.data());
        int bad = 0;
        for (int j = 0; j < h * s; ++j) {
            for (int i = 0; i < w * s; ++i) {
                const uint16_t p = gpu_vram()[(y + j / s) * kVramWidth + x + i / s];
                const uint32_t c = rgba[size_t(j) * w * s + i];
                bool ok = (st[size_t(j) * w * s + i] & 1) == ((p >> 15) & 1);
                for (int ch = 0; ch < 3; ++ch) {
                    const int want = (p >> (5 * ch)) & 0x1F, got = int((c >> (8 * ch)) & 0xFF) >> 3;
                    ok &= std::abs(want - got) <= slack;
                }
                if (!ok && bad++ == 0 && first) {
                    char msg[128];
                    std::snprintf(msg, sizeof msg, "first at (%d,%d) scaled (%d,%d): vram %04x card %08x stencil %d",
                                  x + i / s, y + j / s, i, j, p, c, st[size_t(j) * w * s + i]);
                    *first = msg;
                }
            }
        }
        return bad;
    }
};

} // namespace hwtest
