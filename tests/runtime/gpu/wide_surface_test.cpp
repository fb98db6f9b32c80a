// Wide surfaces of the software backend: one per display buffer (four at
// most), each primitive's third pass mapped into the selected one, the
// backdrop stretch, clears and margins, read-outs, and re-creation at a new
// scale; then native-wide drawing through the front end.
#include "tests/runtime/gpu/ws_fixture.h"

#include <vector>

namespace {

using namespace ws_test;

class WideSurface : public WsTest {
protected:
    void SetUp() override
    {
        WsTest::SetUp();
        g_b = &SW_BACKEND;
        sw_renderer_init(gpu_vram());
        sw_set_semi_transparency(0, 0);
        sw_set_mask_bits(0, 0);
        sw_set_draw_area(0, 0, 1023, 511);
    }
    static uint16_t at(int x, int y) { return g_wide_cur[size_t(y) * size_t(g_scale * g_wide_w) + size_t(x)]; }
    // The surface columns of row y that hold colour c.
    static std::vector<int> columns(int y, uint16_t c)
    {
        std::vector<int> out;
        for (int x = 0; x < g_scale * g_wide_w; ++x)
            if (at(x, y) == c) out.push_back(x);
        return out;
    }
    static std::pair<int, int> span(int y, uint16_t c)
    {
        const std::vector<int> cols = columns(y, c);
        return cols.empty() ? std::pair<int, int>{-1, -1} : std::pair<int, int>{cols.front(), cols.back()};
    }
};

TEST_F(WideSurface, a_surface_holds_the_frame_between_two_margins)
{
    sw_wide_configure(416, 48);
    ASSERT_NE(sw_wide_set_target(0), nullptr);
    EXPECT_EQ(g_wide_base[0], 0);
    EXPECT_EQ(g_wide_cur, g_wide_surf[0]);
    EXPECT_EQ(g_wide_w, 416);
    sw_draw_flat_triangle(10, 5, 30, 5, 10, 25, 0x1F);
    EXPECT_EQ(span(5, 0x1F).first, 58) << "VRAM x 10 lands at surface x 58";
    EXPECT_EQ(gpu_vram()[5 * kVramWidth + 10], 0x1F) << "VRAM still gets its pass";

    // Columns beyond the 4:3 frame survive only in the surface.
    sw_draw_flat_rect(-40, 40, 30, 2, 0x3E0);
    EXPECT_EQ(span(40, 0x3E0), (std::pair<int, int>{8, 37}));
    sw_draw_line(-5, 60, 2, 60, 0x7C00);
    EXPECT_EQ(span(60, 0x7C00), (std::pair<int, int>{43, 50}));
    // A mono rectangle over the whole frame fills the whole surface width.
    sw_draw_flat_rect(0, 100, 320, 1, 0x1234);
    EXPECT_EQ(span(100, 0x1234), (std::pair<int, int>{0, 415}));
    sw_draw_flat_rect(0, 101, 319, 1, 0x1234);
    EXPECT_EQ(span(101, 0x1234), (std::pair<int, int>{48, 366})) << "one column short of the frame";
    // The selection survives a configuration with the same width.
    sw_wide_configure(416, 40);
    EXPECT_EQ(g_wide_cur, g_wide_surf[0]);
    sw_wide_configure(420, 40);
    EXPECT_EQ(g_wide_cur, nullptr) << "a new width frees every surface";
    EXPECT_EQ(g_wide_base[0], -1);
}

// Textured triangles take the same texels in the surface as in VRAM: the
// vectorised loop that draws affine ones serves every target.
TEST_F(WideSurface, textured_triangles_land_in_the_surface_texel_for_texel)
{
    // A 15-bit page at VRAM x 512: texel u of row v is (v << 5) | (u + 1).
    for (int v = 0; v < 32; ++v)
        for (int u = 0; u < 32; ++u) gpu_vram()[v * kVramWidth + 512 + u] = uint16_t((v << 5) | (u + 1));
    sw_wide_configure(416, 48);
    ASSERT_NE(sw_wide_set_target(0), nullptr);
    sw_draw_textured_triangle(10, 40, 0, 0, 41, 44, 31, 2, 13, 71, 3, 31, 0, 0, 0x108);
    int drawn = 0;
    for (int y = 40; y < 72; ++y) {
        for (int x = 0; x < 64; ++x) {
            const uint16_t p = gpu_vram()[y * kVramWidth + x];
            ASSERT_EQ(at(x + 48, y), p) << x << "," << y;
            drawn += p != 0;
        }
    }
    EXPECT_GT(drawn, 400);
}

TEST_F(WideSurface, the_drawing_area_clips_rows_but_not_columns)
{
    sw_wide_configure(416, 48);
    sw_wide_set_target(0);
    sw_set_draw_area(0, 10, 319, 20);
    sw_draw_flat_rect(-48, 0, 416, 40, 0x1F);
    EXPECT_EQ(columns(9, 0x1F).size(), 0u);
    EXPECT_EQ(span(10, 0x1F), (std::pair<int, int>{0, 415}));
    EXPECT_EQ(span(20, 0x1F), (std::pair<int, int>{0, 415}));
    EXPECT_EQ(columns(21, 0x1F).size(), 0u);
}

TEST_F(WideSurface, backdrops_stretch_over_the_whole_width)
{
    sw_wide_configure(416, 48);
    sw_wide_set_target(0);
    ws_mode = 2;
    ws_nw_phase_backdrop = 1; // every primitive before the first Gouraud polygon is backdrop
    // A full-frame textured-free quad as two triangles: x 0 -> 0, x 320 -> 416.
    sw_draw_flat_triangle(0, 0, 320, 0, 0, 100, 0x1F);
    EXPECT_EQ(span(0, 0x1F), (std::pair<int, int>{0, 415}));
    // A rectangle from 60 to 260 (centre 160): 1.3 times as wide.
    sw_draw_flat_rect(60, 150, 200, 1, 0x3E0);
    EXPECT_EQ(span(150, 0x3E0), (std::pair<int, int>{78, 337}));
    g_ws_bd_stretch_pct = 150;
    sw_draw_flat_rect(60, 151, 200, 1, 0x3E0);
    EXPECT_EQ(span(151, 0x3E0), (std::pair<int, int>{58, 357}));
    g_ws_bd_stretch_on = 0;
    sw_draw_flat_rect(60, 152, 200, 1, 0x3E0);
    EXPECT_EQ(span(152, 0x3E0), (std::pair<int, int>{108, 307}));
}

TEST_F(WideSurface, clears_margins_and_read_outs)
{
    sw_wide_configure(416, 48);
    sw_wide_clear(0, 0, 512, 0x7FFF);
    EXPECT_EQ(g_wide_base[0], 0) << "a clear creates the surface";
    sw_wide_clear_margins(0, 0, 512, 0, 3);
    sw_wide_set_target(0);
    for (int y : {0, 255, 511}) {
        EXPECT_EQ(columns(y, 0), (std::vector<int>{[] {
                      std::vector<int> v;
                      for (int x = 0; x < 48; ++x) v.push_back(x);
                      for (int x = 368; x < 416; ++x) v.push_back(x);
                      return v;
                  }()}))
            << y;
    }
    sw_wide_clear_margins(0, 0, 512, 0x1F, 2);
    EXPECT_EQ(at(47, 3), 0);
    EXPECT_EQ(at(368, 3), 0x1F);
    sw_wide_clear(0, 10, 2, 0x3E0);
    EXPECT_EQ(columns(11, 0x3E0).size(), 416u);
    EXPECT_EQ(columns(12, 0x3E0).size(), 0u);

    std::vector<uint32_t> out(416 * 4, 0);
    EXPECT_EQ(sw_render_wide_display(out.data(), 416 * 4, 0, 10, 3), 416 * 3);
    EXPECT_EQ(out[0], 0xFF00FF00u);
    EXPECT_EQ(out[2 * 416 + 200], 0xFFFFFFFFu);
    EXPECT_EQ(sw_render_wide_display(out.data(), 416 * 4, 320, 0, 3), 0) << "no surface for this base";
    EXPECT_EQ(g_wide_base[1], -1) << "a read-out creates nothing";

    std::vector<uint32_t> full(416 * 512);
    uint32_t w = 7, h = 7;
    EXPECT_EQ(sw_wide_dump_full(full.data(), 416 * 512 - 1, &w, &h, 0), 0);
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(sw_wide_dump_full(full.data(), 416 * 512, &w, &h, 0), 416 * 512);
    EXPECT_EQ(w, 416u);
    EXPECT_EQ(h, 512u);
    EXPECT_EQ(full[11 * 416 + 5], 0xFF00FF00u);
}

TEST_F(WideSurface, four_buffers_get_surfaces_and_a_fifth_none)
{
    sw_wide_configure(416, 48);
    for (int base : {0, 320, 640, 960}) EXPECT_NE(sw_wide_set_target(base), nullptr) << base;
    EXPECT_EQ(sw_wide_set_target(100), nullptr);
    EXPECT_EQ(g_wide_cur, nullptr);
    sw_draw_flat_rect(0, 0, 10, 10, 0x1F); // no wide pass, no crash
    EXPECT_EQ(sw_wide_set_target(640), g_wide_surf[2]) << "found again by its base";
    sw_wide_configure(0, 0);
    EXPECT_EQ(g_wide_w, 0);
    EXPECT_EQ(sw_wide_set_target(0), nullptr) << "no width, no surface";
}

TEST_F(WideSurface, a_new_scale_frees_the_surfaces_and_the_next_is_made_at_it)
{
    sw_wide_configure(416, 48);
    sw_wide_set_target(0);
    sw_renderer_set_scale(2);
    EXPECT_EQ(g_wide_cur, nullptr);
    EXPECT_EQ(g_wide_base[0], -1);
    ASSERT_NE(sw_wide_set_target(0), nullptr);
    sw_draw_flat_rect(10, 5, 1, 1, 0x1F);
    EXPECT_EQ(span(10, 0x1F), (std::pair<int, int>{116, 117}));
    EXPECT_EQ(span(11, 0x1F), (std::pair<int, int>{116, 117}));
    std::vector<uint32_t> full(832 * 1024);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(sw_wide_dump_full(full.data(), int(full.size()), &w, &h, 0), 832 * 1024);
    EXPECT_EQ(w, 832u);
    EXPECT_EQ(h, 1024u);
    sw_renderer_set_scale(1);
}

// Native-wide through the front end: the displayed buffer's surface gets the
// polygons a 4:3 frame cuts off, and GP1(03h) blackens its margins.
TEST_F(WideSurface, native_wide_frames_draw_past_the_4_3_edges)
{
    native_wide_16_9();
    ws_clear_reveal = 1;
    draw_area(0, 0, 319, 239);
    ASSERT_NE(g_wide_cur, nullptr);
    EXPECT_EQ(g_wide_w, 426);
    for (uint32_t w : {0x200000F8u, vertex(-50, 10), vertex(-10, 10), vertex(-50, 30)}) gpu_write_gp0(w);
    EXPECT_EQ(span(10, 0x1F), (std::pair<int, int>{3, 42}));
    EXPECT_EQ(gpu_vram()[10 * kVramWidth], 0) << "nothing in VRAM left of the frame";
    // A fill of the displayed buffer clears its surface too.
    for (uint32_t w : {0x02F80000u, vertex(0, 0), 240u << 16 | 320u}) gpu_write_gp0(w);
    EXPECT_EQ(columns(10, 0x1F).size(), 0u);
    EXPECT_EQ(columns(10, 0x1F << 10).size(), 426u);
    // Display off then on: the margins turn black.
    gpu_write_gp1(0x03000001u);
    gpu_write_gp1(0x03000000u);
    EXPECT_EQ(at(0, 10), 0);
    EXPECT_EQ(at(52, 10), 0);
    EXPECT_EQ(at(53, 10), 0x1F << 10);
    EXPECT_EQ(at(372, 10), 0x1F << 10);
    EXPECT_EQ(at(373, 10), 0);
}

} // namespace
