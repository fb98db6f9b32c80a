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
    g_gpu_draw_queued = 0; // nothing a draw calls comes back here
    // The per-triangle state the front end holds now, for the triangle it
    // may be preparing.
    const uint8_t mod_r = g_mod_r, mod_g = g_mod_g, mod_b = g_mod_b;
    const int raw_texture = g_raw_texture, semi_enabled = g_semi_trans_enabled, semi_mode = g_semi_trans_mode;
    const int precise_valid = g_precise_valid, perspective_valid = g_perspective_valid;
    const int dirty_tracking = g_psx_vram_dirty_tracking;
    int precise_x16[3], precise_y16[3];
    float perspective_q[3];
    for (int k = 0; k < 3; ++k) {
        precise_x16[k] = g_precise_x16[k];
        precise_y16[k] = g_precise_y16[k];
        perspective_q[k] = g_perspective_q[k];
    }
    for (int i = 0; i < n; ++i) {
        const QueuedTexturedTriangle& e = g_gpu_draw_queue[i];
        g_mod_r = e.mod_r;
        g_mod_g = e.mod_g;
        g_mod_b = e.mod_b;
        g_raw_texture = e.raw_texture;
        g_semi_trans_enabled = e.semi_enabled;
        g_semi_trans_mode = e.semi_mode;
        g_psx_vram_dirty_tracking = e.dirty_tracking;
        g_precise_valid = e.precise_valid;
        if (e.precise_valid) {
            for (int k = 0; k < 3; ++k) {
                g_precise_x16[k] = e.precise_x16[k];
                g_precise_y16[k] = e.precise_y16[k];
            }
        }
        g_perspective_valid = e.perspective_valid;
        if (e.perspective_valid) {
            for (int k = 0; k < 3; ++k) g_perspective_q[k] = e.perspective_q[k];
        }
        sw_draw_textured_triangle_now(e.x[0], e.y[0], e.u[0], e.v[0], e.x[1], e.y[1], e.u[1], e.v[1], e.x[2], e.y[2],
                                      e.u[2], e.v[2], e.clut_x, e.clut_y, e.texpage);
    }
    g_mod_r = mod_r;
    g_mod_g = mod_g;
    g_mod_b = mod_b;
    g_raw_texture = raw_texture;
    g_semi_trans_enabled = semi_enabled;
    g_semi_trans_mode = semi_mode;
    g_psx_vram_dirty_tracking = dirty_tracking;
    g_precise_valid = precise_valid;
    g_perspective_valid = perspective_valid;
    for (int k = 0; k < 3; ++k) {
        g_precise_x16[k] = precise_x16[k];
        g_precise_y16[k] = precise_y16[k];
        g_perspective_q[k] = perspective_q[k];
    }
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
