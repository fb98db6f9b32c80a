// Shared fixture of the GPU front-end tests: a machine reset through the
// mini game host and GP1(00h), a cleared VRAM with the whole of it as the
// drawing area, and a recording backend that logs every drawing call in a
// readable form before forwarding it to the software rasteriser, so a test
// can assert both the calls the front end makes and the VRAM they produce.
// Also a helper for fatal halts: the report the halt leaves names the
// message, so death tests run in a temporary working directory and read it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/core/bus.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/sw_raster.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace gpu_front_test {

inline std::vector<std::string> g_calls;

inline std::string fmt_call(const char* name, std::initializer_list<long long> args)
{
    std::string s = name;
    s += '(';
    bool first = true;
    for (long long a : args) {
        if (!first) s += ',';
        s += std::to_string(a);
        first = false;
    }
    return s + ')';
}

#define GPU_FRONT_LOG(name, ...) g_calls.push_back(fmt_call(name, {__VA_ARGS__}))

inline void rec_set_semi(int e, int m) { GPU_FRONT_LOG("set_semi_transparency", e, m); sw_set_semi_transparency(e, m); }
inline void rec_set_mask(int s, int c) { GPU_FRONT_LOG("set_mask_bits", s, c); sw_set_mask_bits(s, c); }
inline void rec_set_tw(uint32_t w) { GPU_FRONT_LOG("set_texture_window", w); sw_set_texture_window(w); }
inline void rec_set_mod(int r, int g, int b, int raw) { GPU_FRONT_LOG("set_color_modulation", r, g, b, raw); sw_set_color_modulation(r, g, b, raw); }
inline void rec_precise(int v, int x0, int y0, int x1, int y1, int x2, int y2)
{
    GPU_FRONT_LOG("set_precise_triangle", v);
    sw_set_precise_triangle(v, x0, y0, x1, y1, x2, y2);
}
inline void rec_persp(int v, float a, float b, float c) { GPU_FRONT_LOG("set_perspective_triangle", v); sw_set_perspective_triangle(v, a, b, c); }
inline void rec_fill(int x, int y, int w, int h, uint16_t c) { GPU_FRONT_LOG("fill_rect", x, y, w, h, c); sw_fill_rect(x, y, w, h, c); }
inline void rec_copy(int sx, int sy, int dx, int dy, int w, int h) { GPU_FRONT_LOG("copy_rect", sx, sy, dx, dy, w, h); sw_copy_rect(sx, sy, dx, dy, w, h); }
inline void rec_flat_tri(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c)
{
    GPU_FRONT_LOG("draw_flat_triangle", x0, y0, x1, y1, x2, y2, c);
    sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, c);
}
inline void rec_gouraud_tri(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2)
{
    GPU_FRONT_LOG("draw_gouraud_triangle", x0, y0, c0, x1, y1, c1, x2, y2, c2);
    sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
}
inline void rec_tex_tri(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2, int v2,
                        uint16_t cx, uint16_t cy, uint16_t tp)
{
    GPU_FRONT_LOG("draw_textured_triangle", x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp);
    sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp);
}
inline void rec_shaded_tex_tri(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1, uint32_t c1,
                               int x2, int y2, int u2, int v2, uint32_t c2, uint16_t cx, uint16_t cy, uint16_t tp,
                               int raw)
{
    GPU_FRONT_LOG("draw_shaded_textured_triangle", x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy,
                  tp, raw);
    sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, tp, raw);
}
inline void rec_flat_rect(int x, int y, int w, int h, uint16_t c) { GPU_FRONT_LOG("draw_flat_rect", x, y, w, h, c); sw_draw_flat_rect(x, y, w, h, c); }
inline void rec_tex_rect(int x, int y, int w, int h, int u, int v, uint16_t cx, uint16_t cy, uint16_t tp)
{
    GPU_FRONT_LOG("draw_textured_rect", x, y, w, h, u, v, cx, cy, tp);
    sw_draw_textured_rect(x, y, w, h, u, v, cx, cy, tp);
}
inline void rec_tex_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t cx, uint16_t cy,
                                uint16_t tp)
{
    GPU_FRONT_LOG("draw_textured_rect_scaled", x, y, w, h, u0, v0, u1, v1, cx, cy, tp);
    sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, cx, cy, tp);
}
inline void rec_line(int x0, int y0, int x1, int y1, uint16_t c) { GPU_FRONT_LOG("draw_line", x0, y0, x1, y1, c); sw_draw_line(x0, y0, x1, y1, c); }
inline void rec_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1)
{
    GPU_FRONT_LOG("draw_shaded_line", x0, y0, c0, x1, y1, c1);
    sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
}
inline void rec_transfer_in(int x, int y, int w, int h, const uint16_t* src)
{
    GPU_FRONT_LOG("vram_transfer_in", x, y, w, h);
    sw_vram_transfer_in(x, y, w, h, src);
}
inline void rec_draw_area(int l, int t, int r, int b) { GPU_FRONT_LOG("set_draw_area", l, t, r, b); sw_set_draw_area(l, t, r, b); }
inline void rec_draw_offset(int x, int y) { GPU_FRONT_LOG("set_draw_offset", x, y); sw_set_draw_offset(x, y); }

inline GPUBackend make_recording_backend()
{
    GPUBackend b = SW_BACKEND;
    b.name = "recording";
    b.set_semi_transparency = rec_set_semi;
    b.set_mask_bits = rec_set_mask;
    b.set_texture_window = rec_set_tw;
    b.set_color_modulation = rec_set_mod;
    b.set_precise_triangle = rec_precise;
    b.set_perspective_triangle = rec_persp;
    b.fill_rect = rec_fill;
    b.copy_rect = rec_copy;
    b.draw_flat_triangle = rec_flat_tri;
    b.draw_gouraud_triangle = rec_gouraud_tri;
    b.draw_textured_triangle = rec_tex_tri;
    b.draw_shaded_textured_triangle = rec_shaded_tex_tri;
    b.draw_flat_rect = rec_flat_rect;
    b.draw_textured_rect = rec_tex_rect;
    b.draw_textured_rect_scaled = rec_tex_rect_scaled;
    b.draw_line = rec_line;
    b.draw_shaded_line = rec_shaded_line;
    b.vram_transfer_in = rec_transfer_in;
    b.set_draw_area = rec_draw_area;
    b.set_draw_offset = rec_draw_offset;
    return b;
}
inline const GPUBackend kRecordingBackend = make_recording_backend();

#undef GPU_FRONT_LOG

// Words of the drawing-area commands covering all of VRAM.
constexpr uint32_t kAreaTopLeft = 0xE3000000u;
constexpr uint32_t kAreaBottomRight = 0xE4000000u | (511u << 10) | 1023u;

inline uint32_t vertex(int x, int y) { return (uint32_t(y & 0x7FF) << 16) | uint32_t(x & 0x7FF); }
inline uint16_t px(int x, int y) { return gpu_vram()[y * kVramWidth + x]; }

class GpuFront : public ::testing::Test {
protected:
    void SetUp() override
    {
        mini_host_reset();
        g_b = &SW_BACKEND;
        sw_renderer_set_scale(1);
        gpu_write_gp1(0x00000000u);
        std::memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
        g_psx_vram_dirty_tracking = 0;
        std::memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
        s_all = false;
        vblank_callback = nullptr;
        s_present_pending = false;
        s_flushing_present = false;
        ws_fb_n = 0;
        // Per-frame statistics are only rolled by the vertical blank.
        g_doff_min_this = g_doff_min_last = 2147483647;
        g_doff_max_this = g_doff_max_last = -2147483647;
        g_doff_cnt_this = g_doff_cnt_last = 0;
        gp0(kAreaTopLeft);
        gp0(kAreaBottomRight);
        g_b = &kRecordingBackend;
        g_calls.clear();
    }
    void TearDown() override { g_b = &SW_BACKEND; }

    static void gp0(uint32_t w) { gpu_write_gp0(w); }
    static void gp0(std::initializer_list<uint32_t> words)
    {
        for (uint32_t w : words) gpu_write_gp0(w);
    }

    // The logged calls whose names start with one of the prefixes.
    static std::vector<std::string> calls(std::initializer_list<const char*> prefixes = {"draw_", "fill_", "copy_"})
    {
        std::vector<std::string> out;
        for (const std::string& c : g_calls) {
            for (const char* p : prefixes) {
                if (c.rfind(p, 0) == 0) {
                    out.push_back(c);
                    break;
                }
            }
        }
        return out;
    }
};

// Runs `body` in a child process inside a fresh temporary folder and returns
// the "reason" line of the run report the fatal halt left there ("" when the
// child did not end with status 1 or left no report).
template <typename Body>
std::string fatal_reason_of(Body body)
{
    namespace fs = std::filesystem;
    const fs::path old = fs::current_path();
    char tmpl[] = "/tmp/gpu_front_fatal_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) return "";
    fs::current_path(dir);
    // Forked in place: a re-executed child would make its own folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(1), "");
    std::ifstream in("psx_last_run_report.json");
    std::string line, reason;
    while (std::getline(in, line)) {
        const size_t at = line.find("\"reason\": ");
        if (at != std::string::npos) {
            reason = line.substr(at + 10);
            break;
        }
    }
    fs::current_path(old);
    fs::remove_all(dir);
    return reason;
}

} // namespace gpu_front_test
