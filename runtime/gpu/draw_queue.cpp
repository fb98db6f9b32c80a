// The software backend's queue of textured triangles (see draw_queue.h) and
// the VRAM accessor that drains it for every reader outside the GPU area.
#include "runtime/gpu/draw_queue.h"

extern "C" {

QueuedTexturedTriangle g_gpu_draw_queue[kGpuDrawQueueCapacity];
int g_gpu_draw_queued = 0;
int g_gpu_draw_run = kGpuDrawRunDefault;

void gpu_draw_queue_replay(void)
{
    const int n = g_gpu_draw_queued;
    g_gpu_draw_queued = 0; // the slot the replay draws through finds nothing to drain
    // The per-triangle state the front end holds now, for the triangle it
    // may be preparing; the queued ones bring their own, and none has
    // precise vertices or perspective weights.
    const uint8_t mod_r = g_mod_r, mod_g = g_mod_g, mod_b = g_mod_b;
    const int raw_texture = g_raw_texture, semi_enabled = g_semi_trans_enabled, semi_mode = g_semi_trans_mode;
    const int dirty_tracking = g_psx_vram_dirty_tracking;
    const int precise_valid = g_precise_valid, perspective_valid = g_perspective_valid;
    g_precise_valid = 0;
    g_perspective_valid = 0;
    sw_draw_queued_textured_triangles(g_gpu_draw_queue, n);
    g_mod_r = mod_r;
    g_mod_g = mod_g;
    g_mod_b = mod_b;
    g_raw_texture = raw_texture;
    g_semi_trans_enabled = semi_enabled;
    g_semi_trans_mode = semi_mode;
    g_psx_vram_dirty_tracking = dirty_tracking;
    g_precise_valid = precise_valid;
    g_perspective_valid = perspective_valid;
}

uint16_t* gpu_vram(void)
{
    gpu_draws_settle();
    return vram;
}

uint64_t* gpu_vram_dirty_rows(void)
{
    gpu_draws_settle();
    return s_mask;
}

void gpu_flush_draws(void) { gpu_draws_settle(); }

} // extern "C"
