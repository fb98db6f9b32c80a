// The software backend's queue of textured triangles, and the VRAM array
// itself. While the active table is SW_BACKEND, the GP0 front end hands each
// flat-modulated textured triangle to this queue instead of drawing it, and
// the queue draws them in order in runs: the rasteriser then keeps its caches
// and branch history for a run of triangles, rather than sharing them with
// the front end one triangle at a time.
//
// The contract that keeps this invisible: every entry captures the per-
// triangle state it is drawn with (modulation, raw texture, semi-
// transparency, whether rows are marked dirty), a triangle with precise
// vertices or perspective weights is not queued, and everything else that a
// queued draw depends on or that looks at VRAM drains the queue first.
// Outside the GPU area VRAM and its dirty rows are reached only through
// gpu_vram() and gpu_vram_dirty_rows() (gpu.h), which drain it; inside, every
// software backend slot but the per-triangle setters drains it, as do the
// GP0 intake for any command that is not queued, GP1, GPUREAD, the vertical
// blank, the GPU state section and the renderer switch. The queue changes no
// timing: nothing the front end counts or records comes from a draw's
// result. Internal to the GPU area.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/sw_setters.h"
#include "runtime/gpu/wide_surface.h"

extern "C" {

// The front end's VRAM. Only the GPU area names it; everyone else calls
// gpu_vram(), so that no reader forgets to drain the queue.
extern uint16_t vram[kVramWidth * kVramHeight];

enum : int {
    kGpuDrawQueueCapacity = 64,
    kGpuDrawRunDefault = 48,
};

struct QueuedTexturedTriangle {
    int x[3], y[3], u[3], v[3];
    uint16_t clut_x, clut_y, texpage;
    uint8_t mod_r, mod_g, mod_b;
    int raw_texture, semi_enabled, semi_mode, dirty_tracking;
};

extern QueuedTexturedTriangle g_gpu_draw_queue[kGpuDrawQueueCapacity];
extern int g_gpu_draw_queued;
// Triangles per run, 1 to kGpuDrawQueueCapacity: the queue is drawn once it
// holds this many.
extern int g_gpu_draw_run;

// Draws the queued triangles in order and empties the queue; the per-triangle
// state the front end has set meanwhile is left as it found it.
void gpu_draw_queue_replay(void);
// The replay's loop: count queued triangles through the software backend's
// slot, each with the state it was sent with (sw_triangle.cpp, where the slot
// is drawn without a call).
void sw_draw_queued_textured_triangles(const QueuedTexturedTriangle* queue, int count);

} // extern "C"

// Whether a textured triangle drawn now may wait in the queue: only for the
// software backend's own table, not while a wide surface is selected (its
// pass reads the widescreen state of the primitive being sent), and not with
// precise vertices or perspective weights (rare; the queue has no room for
// them).
[[gnu::always_inline]] inline bool gpu_draw_queue_takes()
{
    return g_b == &SW_BACKEND && g_wide_cur == nullptr && !g_precise_valid && !g_perspective_valid;
}

// Drains the queue if it holds anything: the first line of every observer.
[[gnu::always_inline]] inline void gpu_draws_settle()
{
    if (g_gpu_draw_queued != 0) [[unlikely]] gpu_draw_queue_replay();
}

// Queues one textured triangle with the per-triangle state as set now.
[[gnu::always_inline]] inline void gpu_queue_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1,
                                                               int u1, int v1, int x2, int y2, int u2, int v2,
                                                               uint16_t clut_x, uint16_t clut_y, uint16_t texpage)
{
    const int n = g_gpu_draw_queued;
    QueuedTexturedTriangle& e = g_gpu_draw_queue[n];
    e.x[0] = x0;
    e.x[1] = x1;
    e.x[2] = x2;
    e.y[0] = y0;
    e.y[1] = y1;
    e.y[2] = y2;
    e.u[0] = u0;
    e.u[1] = u1;
    e.u[2] = u2;
    e.v[0] = v0;
    e.v[1] = v1;
    e.v[2] = v2;
    e.clut_x = clut_x;
    e.clut_y = clut_y;
    e.texpage = texpage;
    e.mod_r = g_mod_r;
    e.mod_g = g_mod_g;
    e.mod_b = g_mod_b;
    e.raw_texture = g_raw_texture;
    e.semi_enabled = g_semi_trans_enabled;
    e.semi_mode = g_semi_trans_mode;
    e.dirty_tracking = g_psx_vram_dirty_tracking;
    g_gpu_draw_queued = n + 1;
    if (n + 1 >= g_gpu_draw_run) gpu_draw_queue_replay();
}
