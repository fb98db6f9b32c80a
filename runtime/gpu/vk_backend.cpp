// The Vulkan backend's table: the shared hardware operations (gl_vk_front.h)
// bound to this backend's paths, and its native-wide surface operations.
// Until the device is up (first GPU reset) and whenever this machine has no
// Vulkan device, it draws exactly what the software backend draws, into VRAM
// only.
#include <vector>

#include "runtime/gpu/vk_backend.h"

namespace vk {

static bool ready(void) { return s_ready; }
static bool uploads_queued(void) { return s_up_nrects > 0; }
static bool tex_batch_pending(void) { return s_tcount > 0; }
static int scale(void) { return s_scale; }
static int wide_width(void) { return s_wide_w; }

constinit const hw::HwOps kOps = {
    &s_hazards,    start,          ready,        up_add,   uploads_queued, flush_cpu_upload,
    flush_batches, tex_batch_pending, push_flat, push_tex, set_draw_area,  set_scale,
    scale,         read_scaled,    wide_width,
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

static uint32_t to_argb(uint32_t rgba)
{
    const uint32_t r = (rgba & 0xFF) >> 3, g = ((rgba >> 8) & 0xFF) >> 3, b = ((rgba >> 16) & 0xFF) >> 3;
    return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((g << 3 | g >> 2) << 8) | (b << 3 | b >> 2);
}

static int render_wide_display(uint32_t* out, int pitch_bytes, int base_x, int y, int h)
{
    if (!s_ready || !out || h <= 0) return 0;
    const int i = wide_surface(base_x, false);
    if (i < 0) return 0;
    const int sc = s_scale, w = s_wide_w * sc;
    std::vector<uint32_t> all(size_t(w) * kVramHeight * sc);
    wide_read(i, all.data());
    for (int r = 0; r < h * sc; ++r) {
        int row = y * sc + r;
        row = row < 0 ? 0 : row > kVramHeight * sc - 1 ? kVramHeight * sc - 1 : row;
        uint32_t* line = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(out) + size_t(r) * pitch_bytes);
        for (int j = 0; j < w; ++j) line[j] = to_argb(all[size_t(row) * w + j]);
    }
    return h * s_wide_w * sc * sc;
}

static int wide_dump_full(uint32_t* out, int capacity_pixels, uint32_t* out_w, uint32_t* out_h, int base_x)
{
    if (!s_ready || !out || s_wide_w < 1) return 0;
    const int i = wide_surface(base_x, false);
    if (i < 0) return 0;
    const int w = s_wide_w * s_scale, h = kVramHeight * s_scale;
    if (capacity_pixels < w * h) return 0;
    wide_read(i, out);
    for (int k = 0; k < w * h; ++k) out[k] = to_argb(out[k]);
    if (out_w) *out_w = uint32_t(w);
    if (out_h) *out_h = uint32_t(h);
    return w * h;
}

} // namespace vk

extern "C" {

const GPUBackend VK_BACKEND = {
    "vulkan",
    hw::op_init<vk::kOps>,
    hw::op_set_scale<vk::kOps>,
    hw::op_scale<vk::kOps>,
    sw_set_texture_filter,
    sw_texture_filter,
    sw_set_semi_transparency,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_set_precise_triangle,
    sw_set_perspective_triangle,
    hw::op_fill_rect<vk::kOps>,
    hw::op_copy_rect<vk::kOps>,
    hw::op_draw_flat_triangle<vk::kOps>,
    hw::op_draw_gouraud_triangle<vk::kOps>,
    hw::op_draw_textured_triangle<vk::kOps>,
    hw::op_draw_shaded_textured_triangle<vk::kOps>,
    hw::op_draw_flat_rect<vk::kOps>,
    hw::op_draw_textured_rect<vk::kOps>,
    hw::op_draw_textured_rect_scaled<vk::kOps>,
    hw::op_draw_line<vk::kOps>,
    hw::op_draw_shaded_line<vk::kOps>,
    sw_render_display,
    hw::op_render_display_hires<vk::kOps>,
    hw::op_vram_write<vk::kOps>,
    sw_vram_read,
    hw::op_vram_transfer_in<vk::kOps>,
    sw_vram_transfer_out,
    hw::op_set_draw_area<vk::kOps>,
    sw_get_draw_area,
    sw_set_draw_offset,
    vk::wide_configure,
    vk::wide_set_target,
    vk::wide_disable_target,
    vk::wide_clear,
    vk::wide_clear_margins,
    vk::render_wide_display,
    vk::wide_dump_full,
    nullptr,
};

} // extern "C"
