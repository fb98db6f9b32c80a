// Shared fixture of the hardware backend tests: each backend (OpenGL on
// Mesa's llvmpipe, Vulkan on lavapipe) behind one small table, so every
// behaviour the two must share is one test run against both. A machine
// without the graphics API skips that backend's tests with the reason.
#pragma once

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

extern const HwTarget kGlTarget;
extern const HwTarget kVkTarget;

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
