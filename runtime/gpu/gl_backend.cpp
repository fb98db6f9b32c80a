// The OpenGL backend's table: the shared hardware operations (gl_vk_front.h)
// bound to this backend's paths, and its native-wide surface operations.
// Until the card is up (first GPU reset) and whenever this machine has no
// OpenGL, it draws exactly what the software backend draws, into VRAM only.
#include <cstring>
#include <vector>

#include "runtime/gpu/gl_backend.h"

namespace gl {

static bool ready(void) { return s_raster_ok; }
static bool uploads_queued(void) { return s_up_nrects > 0; }
static bool tex_batch_pending(void) { return s_tb_n > 0; }
static int scale(void) { return s_scale; }
static int wide_width(void) { return g_wide_w; }

static bool start_card(void)
{
    if (!start()) return false;
    make_current();
    return true;
}

constinit const hw::HwOps kOps = {
    &s_hazards,      start_card,     ready,   up_add,      uploads_queued, flush_cpu_upload,
    flush_batches,   tex_batch_pending, push_flat, push_tex, set_draw_area, set_scale,
    scale,           read_scaled,    wide_width,
};

// ---- native-wide surfaces ----

static void wide_configure(int width, int offset)
{
    flush_batches();
    if (width < 1) {
        wide_free_all();
        g_wide_w = g_wide_off = 0;
        return;
    }
    if (width != g_wide_w) wide_free_all();
    g_wide_w = width;
    g_wide_off = offset;
}

// A hardware surface has no pixels in memory, so the result is always null;
// callers ignore it.
static uint16_t* wide_set_target(int base_x)
{
    flush_batches();
    const WideSurface* s = wide_surface(base_x, true);
    g_wide_cur = s ? s->fbo : 0;
    g_wide_cur_base = base_x;
    return nullptr;
}

static void wide_disable_target(void)
{
    flush_batches();
    g_wide_cur = 0;
}

// Rows y .. y + h - 1 of the surface (scaled), columns x1 .. x2 - 1 scaled.
static void wide_fill(int base_x, int y, int h, uint16_t colour, int x1, int x2)
{
    const WideSurface* s = wide_surface(base_x, true);
    if (!s || h <= 0 || x2 <= x1) return;
    flush_batches();
    const int sc = s->scale;
    const int top = y * sc < 0 ? 0 : y * sc;
    const int bottom = (y + h) * sc > kVramHeight * sc ? kVramHeight * sc : (y + h) * sc;
    if (bottom <= top) return;
    p_glBindFramebuffer(GL_FRAMEBUFFER, s->fbo);
    glEnable(GL_SCISSOR_TEST);
    glScissor(x1 * sc, top, (x2 - x1) * sc, bottom - top);
    glClearColor(float(colour & 0x1F) * 8 / 255.0f, float((colour >> 5) & 0x1F) * 8 / 255.0f,
                 float((colour >> 10) & 0x1F) * 8 / 255.0f, 0.0f);
    glClearStencil(0);
    glStencilMask(1);
    glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

static void wide_clear(int base_x, int y, int h, uint16_t colour)
{
    if (!s_raster_ok) return;
    make_current();
    wide_fill(base_x, y, h, colour, 0, g_wide_w);
}

static void wide_clear_margins(int base_x, int y, int h, uint16_t colour, int sides)
{
    if (!s_raster_ok || g_wide_off <= 0 || 2 * g_wide_off >= g_wide_w) return;
    make_current();
    if (sides & 1) wide_fill(base_x, y, h, colour, 0, g_wide_off);
    if (sides & 2) wide_fill(base_x, y, h, colour, g_wide_w - g_wide_off, g_wide_w);
}

static uint32_t to_argb(uint32_t rgba)
{
    const uint32_t r = (rgba & 0xFF) >> 3, g = ((rgba >> 8) & 0xFF) >> 3, b = ((rgba >> 16) & 0xFF) >> 3;
    return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
}

static int render_wide_display(uint32_t* out, int pitch_bytes, int base_x, int y, int h)
{
    if (!s_raster_ok || !out || h <= 0) return 0;
    make_current();
    const WideSurface* s = wide_surface(base_x, false);
    if (!s) return 0;
    const int sc = s->scale, w = g_wide_w * sc;
    std::vector<uint32_t> all(size_t(w) * kVramHeight * sc);
    wide_read(*s, 0, kVramHeight, all.data());
    for (int i = 0; i < h * sc; ++i) {
        int row = y * sc + i;
        row = row < 0 ? 0 : row > kVramHeight * sc - 1 ? kVramHeight * sc - 1 : row;
        uint32_t* line = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(out) + size_t(i) * pitch_bytes);
        for (int j = 0; j < w; ++j) line[j] = to_argb(all[size_t(row) * w + j]);
    }
    return h * g_wide_w * sc * sc;
}

static int wide_dump_full(uint32_t* out, int capacity_pixels, uint32_t* out_w, uint32_t* out_h, int base_x)
{
    if (!s_raster_ok || !out || g_wide_w < 1) return 0;
    make_current();
    const WideSurface* s = wide_surface(base_x, false);
    if (!s) return 0;
    const int w = g_wide_w * s->scale, h = kVramHeight * s->scale;
    if (capacity_pixels < w * h) return 0;
    wide_read(*s, 0, kVramHeight, out);
    for (int i = 0; i < w * h; ++i) out[i] = to_argb(out[i]);
    if (out_w) *out_w = uint32_t(w);
    if (out_h) *out_h = uint32_t(h);
    return w * h;
}

} // namespace gl

extern "C" {

const GPUBackend GL_BACKEND = {
    "opengl",
    hw::op_init<gl::kOps>,
    hw::op_set_scale<gl::kOps>,
    hw::op_scale<gl::kOps>,
    sw_set_texture_filter,
    sw_texture_filter,
    sw_set_semi_transparency,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_set_precise_triangle,
    sw_set_perspective_triangle,
    hw::op_fill_rect<gl::kOps>,
    hw::op_copy_rect<gl::kOps>,
    hw::op_draw_flat_triangle<gl::kOps>,
    hw::op_draw_gouraud_triangle<gl::kOps>,
    hw::op_draw_textured_triangle<gl::kOps>,
    hw::op_draw_shaded_textured_triangle<gl::kOps>,
    hw::op_draw_flat_rect<gl::kOps>,
    hw::op_draw_textured_rect<gl::kOps>,
    hw::op_draw_textured_rect_scaled<gl::kOps>,
    hw::op_draw_line<gl::kOps>,
    hw::op_draw_shaded_line<gl::kOps>,
    sw_render_display,
    hw::op_render_display_hires<gl::kOps>,
    hw::op_vram_write<gl::kOps>,
    sw_vram_read,
    hw::op_vram_transfer_in<gl::kOps>,
    sw_vram_transfer_out,
    hw::op_set_draw_area<gl::kOps>,
    sw_get_draw_area,
    sw_set_draw_offset,
    gl::wide_configure,
    gl::wide_set_target,
    gl::wide_disable_target,
    gl::wide_clear,
    gl::wide_clear_margins,
    gl::render_wide_display,
    gl::wide_dump_full,
    nullptr,
};

} // extern "C"
