// What the OpenGL and Vulkan backends share beyond the header-only rules:
// the 24-bit scan-out band from the display geometry, and the backdrop
// classification the native-wide draw asks of the widescreen code (ws.h).
#include <cstring>

#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/gl_vk_front.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/ws.h"

namespace hw {

bool depth24_band(Rect* out)
{
    if (!display_depth) return false;
    GPUDisplayInfo info{};
    gpu_get_display_info(&info);
    const int x = info.x & 0x3FF, y = info.y & 0x1FF;
    int span = (3 * info.width + 1) / 2;
    if (span < 8) span = 8;
    const int lines = info.height < 1 ? 1 : info.height;
    Rect b{x, y, x + span - 1, y + lines - 1};
    if (b.x2 > kVramWidth - 1) b.x2 = kVramWidth - 1;
    if (b.y2 > kVramHeight - 1) b.y2 = kVramHeight - 1;
    if (b.x2 < b.x1 || b.y2 < b.y1) return false;
    *out = b;
    return true;
}

int backdrop_gate(int wide_w)
{
    // Asked only while a wide surface is configured and the stretch is on,
    // as the software backend asks it.
    if (!g_ws_bd_stretch_on || wide_w <= 0) return 0;
    return psx_ws_prim_in_backdrop();
}

} // namespace hw

namespace gl {
void reupload_after_load(void);
}
namespace vk {
void reupload_after_load(void);
}

extern "C" {

int gpu_select_renderer(const char* name)
{
    if (!name) return 0;
    gpu_draws_settle(); // the other backends read the CPU copy
    struct Choice {
        const char* name;
        const GPUBackend* backend;
    };
    const Choice choices[] = {{"software", &SW_BACKEND}, {"opengl", &GL_BACKEND}, {"vulkan", &VK_BACKEND}};
    for (const Choice& c : choices) {
        if (std::strcmp(name, c.name) != 0) continue;
        // The hardware backends keep VRAM at scale on the card; the software
        // rasteriser draws their 1x copy without a shadow of its own.
        if (c.backend != &SW_BACKEND) sw_renderer_set_scale(1);
        const bool other = g_b != c.backend;
        g_b = c.backend;
        // A card that is up missed what the other backend drew meanwhile.
        if (other) gpu_hw_reupload_after_load();
        return 1;
    }
    return 0;
}

void gpu_hw_reupload_after_load(void)
{
    if (g_b == &GL_BACKEND) gl::reupload_after_load();
    if (g_b == &VK_BACKEND) vk::reupload_after_load();
}

} // extern "C"
