// The OpenGL backend's table: the shared hardware operations (gl_vk_front.h)
// bound to this backend's paths, and its native-wide surface operations.
// Until the card is up (first GPU reset) it draws exactly what the software
// backend draws, into VRAM only; when this machine has no OpenGL, that reset
// hands the run to the software backend.
#include <cstring>
#include <vector>

#include "runtime/gpu/gl_backend.h"

namespace gl {

static bool ready(void) { return s_raster_ok; }
static bool uploads_queued(void) { return s_up_nrects > 0; }
static bool tex_batch_pending(void) { return s_tb_n > 0; }
static int scale(void) { return s_scale; }
static int wide_width(void) { return g_wide_w; }

static bool wide_image(int base_x, uint32_t* rgba, int* w, int* h)
{
    if (!s_raster_ok) return false;
    make_current();
    const WideSurface* s = wide_surface(base_x, false);
    if (!s) return false;
    *w = g_wide_w * s->scale;
    *h = kVramHeight * s->scale;
    if (rgba) wide_read(*s, 0, kVramHeight, rgba);
    return true;
}

static bool start_card(void)
{
    if (!start()) return false;
    make_current();
    return true;
}

constinit const hw::HwOps kOps = {
    &s_hazards,      start_card,     ready,   up_add,      uploads_queued, flush_cpu_upload,
    flush_batches,   tex_batch_pending, push_flat, push_tex, set_draw_area, set_scale,
    scale,           read_image,     wide_width,     wide_image, start_error, refresh_raw_texture,
    copy_on_card,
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

} // namespace gl

extern "C" {

constinit const GPUBackend GL_BACKEND =
    hw::backend_table<gl::kOps>("opengl", gl::wide_configure, gl::wide_set_target, gl::wide_disable_target,
                                  gl::wide_clear, gl::wide_clear_margins);

} // extern "C"
