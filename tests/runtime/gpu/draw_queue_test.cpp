// The software backend's queue of textured triangles, seen from outside: for
// each way of looking at or changing VRAM and the drawing state, a partial run
// of queued triangles followed by that observer gives exactly what the same
// words give with every triangle drawn at once (a table that is a copy of the
// software backend's, which the front end never queues for).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/sw_raster.h"
#include "runtime/gpu/wide_surface.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

using Words = std::vector<uint32_t>;
using Seen = std::vector<uint32_t>;

uint32_t vertex(int x, int y) { return (uint32_t(y & 0x7FF) << 16) | uint32_t(x & 0x7FF); }

void gp0(const Words& words)
{
    for (uint32_t w : words) gpu_write_gp0(w);
}

// A 15-bit page at x = 640 and a 4-bit page at x = 704 with its CLUT at
// (0, 480): texels that differ by position, some semi-transparent.
void fill_textures()
{
    uint16_t* v = gpu_vram();
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            v[y * kVramWidth + 640 + x] = uint16_t((x * 997 + y * 131) & 0xFFFF) | 1;
            v[y * kVramWidth + 704 + x] = uint16_t(x * 0x1111 + y * 0x0101);
        }
    }
    for (int i = 0; i < 16; ++i) v[480 * kVramWidth + i] = uint16_t(0x0421 * i + (i & 1) * 0x8000 + 1);
}

// Flat-textured polygons over one another around (20..60, 20..60): quads and
// triangles, modulated and raw, opaque and semi-transparent, in both pages.
Words textured_polygons(int count)
{
    const uint32_t page15 = (10u | 2u << 7) << 16, page4 = (11u | 1u << 5) << 16, clut = (480u << 6) << 16;
    Words w;
    for (int i = 0; i < count; ++i) {
        const int x = 20 + 7 * (i % 5), y = 20 + 5 * (i % 7), s = 12 + i % 9;
        const uint32_t colour = 0x405060u + 0x0B0907u * uint32_t(i);
        const uint32_t page = i % 3 == 0 ? page4 : page15 | uint32_t(i & 3) << 21; // semi mode in bits 5-6
        const uint32_t uv = uint32_t(i * 3 & 31);
        if (i % 2 == 0) {
            const uint32_t op = (0x24u + uint32_t(i & 3)) << 24; // semi bit 25, raw bit 24
            w.insert(w.end(), {op | colour, vertex(x, y), clut | uv, vertex(x + s, y + 2), page | (uv + 20),
                               vertex(x + 3, y + s), (uv + 20) << 8 | uv});
        } else {
            const uint32_t op = (0x2Cu + uint32_t(i & 3)) << 24;
            w.insert(w.end(), {op | colour, vertex(x, y), clut | uv, vertex(x + s, y), page | (uv + 16),
                               vertex(x, y + s), (uv + 16) << 8 | uv, vertex(x + s + 2, y + s + 1),
                               (uv + 16) << 8 | (uv + 16)});
        }
    }
    return w;
}

Seen whole_vram()
{
    const uint16_t* v = gpu_vram();
    return Seen(v, v + kVramWidth * kVramHeight);
}

Seen gpuread_words(int x, int y, int w, int h)
{
    gp0({0xC0000000u, vertex(x, y), uint32_t(h) << 16 | uint32_t(w)});
    Seen out;
    for (int i = 0; i < (w * h + 1) / 2; ++i) out.push_back(gpu_read_gpuread());
    return out;
}

// Each observer acts right after the queued polygons and returns what it saw;
// the whole VRAM is added after it. A few need the machine set up before the
// polygons are sent.
struct Observer {
    const char* name;
    std::function<Seen()> act;
    void (*before)() = nullptr;
};

const Observer kObservers[] = {
    {"GPUREAD of the drawn area", [] { return gpuread_words(16, 16, 64, 64); }},
    {"VRAM-to-VRAM copy of the drawn area",
     [] {
         gp0({0x80000000u, vertex(16, 16), vertex(300, 100), (64u << 16) | 64u});
         return gpuread_words(300, 100, 64, 64);
     }},
    {"fill over the drawn area", [] { gp0({0x02123456u, vertex(32, 32), (16u << 16) | 16u}); return Seen{}; }},
    {"upload over the texture the queued polygons read",
     [] {
         gp0({0xA0000000u, vertex(640, 0), (8u << 16) | 64u});
         for (int i = 0; i < 8 * 64 / 2; ++i) gpu_write_gp0(0x7FFF0000u | uint32_t(i));
         return Seen{};
     }},
    {"semi-transparent rectangle over the drawn area",
     [] { gp0({0x62102030u, vertex(30, 30), (20u << 16) | 24u}); return Seen{}; }},
    {"shaded textured triangle over the drawn area",
     [] {
         gp0({0x36806040u, vertex(25, 25), (480u << 6) << 16 | 3u, 0x00204060u, vertex(60, 30),
              (10u | 1u << 5) << 16 | 40u, 0x00604020u, vertex(30, 60), 40u << 8});
         return Seen{};
     }},
    {"textured rectangle reading the drawn area",
     [] {
         gp0({0xE1000100u}); // 15-bit page 0: the drawn area is its texture
         gp0({0x64808080u, vertex(4, 4), 24u << 8 | 24u, (16u << 16) | 16u});
         return Seen{};
     }},
    {"line over the drawn area", [] { gp0({0x42FFFFFFu, vertex(10, 40), vertex(70, 45)}); return Seen{}; }},
    {"drawing area narrowed", [] { gp0({0xE3000000u | (30u << 10) | 30u, 0xE4000000u | (40u << 10) | 40u}); return Seen{}; }},
    {"mask bits set and checked", [] { gp0({0xE6000003u, 0x60FF00FFu, vertex(20, 20), (30u << 16) | 30u}); return Seen{}; }},
    {"texture window changed", [] { gp0({0xE2000000u | 0x1Fu | 0x1Fu << 5}); return Seen{}; }},
    {"GP1 reset", [] { gpu_write_gp1(0x00000000u); return Seen{}; }},
    {"display read-out",
     [] {
         GPUDisplayInfo info{};
         gpu_get_display_info(&info);
         info.x = 0;
         info.y = 0;
         info.is_24bit = 0;
         Seen out;
         for (int y = 16; y < 80; ++y) {
             for (int x = 16; x < 80; ++x) {
                 uint8_t r = 0, g = 0, b = 0;
                 gpu_display_pixel_rgb(&info, x, y, &r, &g, &b);
                 out.push_back(uint32_t(r) << 16 | uint32_t(g) << 8 | b);
             }
         }
         return out;
     }},
    {"software display rendering",
     [] {
         Seen out(size_t(64) * 64);
         g_b->render_display(out.data(), 64 * 4, 16, 16, 64, 64);
         return out;
     }},
    {"GPU state section saved and loaded",
     [] {
         uint8_t record[kGpuSnapshotBytes];
         gpu_snapshot_write(record);
         Seen out(record, record + sizeof record);
         gp0({0xE3000000u | (50u << 10) | 50u}); // what the load puts back
         EXPECT_EQ(gpu_snapshot_read(record, sizeof record), 1);
         return out;
     }},
    {"dirty rows counted",
     [] {
         g_psx_vram_dirty_tracking = 1; // for what is sent from here on
         s_all = true;
         std::memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
         gp0(textured_polygons(2));
         Seen out{uint32_t(gpu_vram_dirty_row_count())};
         const uint64_t* const mask = gpu_vram_dirty_rows();
         for (int i = 0; i < 8; ++i) out.insert(out.end(), {uint32_t(mask[i]), uint32_t(mask[i] >> 32)});
         return out;
     }},
    {"wide surface selected",
     [] {
         EXPECT_NE(sw_wide_set_target(0), nullptr);
         gp0(textured_polygons(3));
         Seen out(size_t(416) * 512);
         uint32_t w = 0, h = 0;
         sw_wide_dump_full(out.data(), int(out.size()), &w, &h, 0);
         out.push_back(w);
         out.push_back(h);
         return out;
     },
     [] { sw_wide_configure(416, 48); }},
    {"renderer switched",
     [] {
         EXPECT_EQ(gpu_select_renderer("opengl"), 1);
         gp0({0x62203040u, vertex(28, 28), (20u << 16) | 24u});
         EXPECT_EQ(gpu_select_renderer("software"), 1);
         return Seen{};
     }},
    {"vertical blank presenting",
     [] {
         static Seen shown;
         shown.assign(size_t(64) * 64, 0);
         vblank_callback = [] { g_b->render_display(shown.data(), 64 * 4, 16, 16, 64, 64); };
         gpu_vblank_tick();
         vblank_callback = nullptr;
         return shown;
     }},
};

// The same machine each time: reset, textures, and a drawing area that cuts
// the polygons under test (so that a change of area shows).
class DrawQueue : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override
    {
        g_gpu_draw_run = kGpuDrawRunDefault;
        g_b = &SW_BACKEND;
        gpu_select_renderer("software");
        sw_wide_configure(0, 0);
        g_psx_vram_dirty_tracking = 0;
        vblank_callback = nullptr;
    }

    static void reset()
    {
        mini_host_reset();
        g_b = &SW_BACKEND;
        gpu_select_renderer("software");
        sw_renderer_set_scale(1);
        sw_wide_configure(0, 0);
        gpu_write_gp1(0x00000000u);
        std::memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
        g_psx_vram_dirty_tracking = 0;
        std::memset(gpu_vram_dirty_rows(), 0, sizeof(uint64_t) * 8);
        s_all = false;
        vblank_callback = nullptr;
        fill_textures();
        gp0({0xE3000000u | (2u << 10) | 2u, 0xE4000000u | (50u << 10) | 50u});
    }

    // What the observer sees after `polygons` sent with the table given, and
    // the whole VRAM after it.
    static Seen run(const GPUBackend* table, int run_length, int polygons, const Observer& o)
    {
        reset();
        g_b = table;
        g_gpu_draw_run = run_length;
        if (o.before) o.before();
        gp0(textured_polygons(polygons));
        Seen seen = o.act();
        const Seen all = whole_vram();
        seen.insert(seen.end(), all.begin(), all.end());
        g_b = &SW_BACKEND;
        return seen;
    }
};

TEST_F(DrawQueue, every_observer_sees_what_drawing_at_once_leaves)
{
    static const GPUBackend kAtOnce = SW_BACKEND; // same slots, another table: never queued
    struct Runs {
        int run_length, polygons;
    };
    // One at a time; a part of a run left queued; whole runs and a part.
    const Runs kRuns[] = {{1, 6}, {kGpuDrawRunDefault, 6}, {4, 9}, {kGpuDrawQueueCapacity, 40}};
    for (const Observer& o : kObservers) {
        const Seen expected = run(&kAtOnce, kGpuDrawRunDefault, 6, o);
        for (const Runs& r : kRuns) {
            const Seen expected_here = r.polygons == 6 ? expected : run(&kAtOnce, r.run_length, r.polygons, o);
            const Seen seen = run(&SW_BACKEND, r.run_length, r.polygons, o);
            ASSERT_EQ(seen.size(), expected_here.size()) << o.name;
            EXPECT_TRUE(seen == expected_here)
                << o.name << ", runs of " << r.run_length << ", " << r.polygons << " polygons";
        }
    }
}

// The queue holds what was sent, and the queued triangles are not yet in
// VRAM: the rows above compare against something the queue really defers.
TEST_F(DrawQueue, a_partial_run_stays_queued_until_vram_is_asked_for)
{
    gp0(textured_polygons(5));
    EXPECT_GT(g_gpu_draw_queued, 0);
    const uint16_t* v = gpu_vram();
    EXPECT_EQ(g_gpu_draw_queued, 0);
    int drawn = 0;
    for (int y = 20; y < 60; ++y)
        for (int x = 20; x < 60; ++x) drawn += v[y * kVramWidth + x] != 0;
    EXPECT_GT(drawn, 200);
}

// Tables other than the software backend's own get every triangle at once,
// and a triangle sent to one after queued ones comes after them.
TEST_F(DrawQueue, another_table_gets_its_triangles_at_once_and_after_the_queued_ones)
{
    static int s_calls;
    static int s_queued_then;
    GPUBackend spy = SW_BACKEND;
    spy.draw_textured_triangle = [](int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                                    int u2, int v2, uint16_t cx, uint16_t cy, uint16_t tp) {
        ++s_calls;
        s_queued_then = g_gpu_draw_queued;
        sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp);
    };
    s_calls = 0;
    gp0(textured_polygons(3)); // queued for the software table
    ASSERT_GT(g_gpu_draw_queued, 0);
    g_b = &spy;
    gp0(textured_polygons(1));
    EXPECT_EQ(s_calls, 1);
    EXPECT_EQ(s_queued_then, 0);
}

} // namespace
