// The Vulkan backend's table: the shared hardware operations (gl_vk_front.h)
// bound to this backend's paths, and its native-wide surface operations.
// Until the device is up (first GPU reset) it draws exactly what the software
// backend draws, into VRAM only; when this machine has no Vulkan device, that
// reset hands the run to the software backend.
#include <vector>

#include "runtime/gpu/vk_backend.h"

namespace vk {

static bool ready(void) { return s_ready; }
static bool uploads_queued(void) { return s_up_nrects > 0; }
static bool tex_batch_pending(void) { return s_tcount > 0; }
static int scale(void) { return s_scale; }
static int wide_width(void) { return s_wide_w; }

static bool wide_image(int base_x, uint32_t* rgba, int* w, int* h)
{
    const int i = wide_surface(base_x, false);
    if (i < 0) return false;
    *w = s_wide_w * s_scale;
    *h = kVramHeight * s_scale;
    if (rgba) wide_read(i, rgba);
    return true;
}

constinit const hw::HwOps kOps = {
    &s_hazards,    start,          ready,        up_add,   uploads_queued, flush_cpu_upload,
    flush_batches, tex_batch_pending, push_flat, push_tex, set_draw_area,  set_scale,
    scale,         read_image,     wide_width,     wide_image, start_error, refresh_raw_image,
    copy_on_card,
};

// ---- native-wide surfaces ----

static void wide_configure(int width, int offset)
{
    flush_batches();
    if (width < 1) {
        wide_free_all();
        s_wide_w = s_wide_off = 0;
        return;
    }
    if (width != s_wide_w) wide_free_all();
    s_wide_w = width;
    s_wide_off = offset;
}

// A device surface has no pixels in memory, so the result is always null;
// callers ignore it.
static uint16_t* wide_set_target(int base_x)
{
    flush_batches();
    s_wide_cur = wide_surface(base_x, true);
    s_wide_cur_base = base_x;
    return nullptr;
}

static void wide_disable_target(void)
{
    flush_batches();
    s_wide_cur = -1;
}

static void wide_clear(int base_x, int y, int h, uint16_t colour)
{
    if (!s_ready) return;
    wide_fill(wide_surface(base_x, true), y, h, colour, 0, s_wide_w);
}

static void wide_clear_margins(int base_x, int y, int h, uint16_t colour, int sides)
{
    if (!s_ready || s_wide_off <= 0 || 2 * s_wide_off >= s_wide_w) return;
    const int i = wide_surface(base_x, true);
    if (sides & 1) wide_fill(i, y, h, colour, 0, s_wide_off);
    if (sides & 2) wide_fill(i, y, h, colour, s_wide_w - s_wide_off, s_wide_w);
}

} // namespace vk

extern "C" {

constinit const GPUBackend VK_BACKEND =
    hw::backend_table<vk::kOps>("vulkan", vk::wide_configure, vk::wide_set_target, vk::wide_disable_target,
                                  vk::wide_clear, vk::wide_clear_margins);

} // extern "C"
