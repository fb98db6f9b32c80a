// The software backend's per-primitive setters as inline bodies: its table
// slots run them (sw_backend.cpp), and the GP0 front end runs them in place
// while the active table's slot is the setter itself (gpu_front_links.h),
// which spares every triangle several indirect calls. Internal to the GPU
// area; the other setters stay in sw_backend.cpp.
#pragma once

#include <cstdint>

extern "C" {

// The part of the drawing environment they set (the rest is in sw_raster.h),
// reached directly as the rest is.
#pragma GCC visibility push(hidden)
extern int g_semi_trans_enabled;
extern int g_semi_trans_mode; // 0-3
extern uint8_t g_mod_r, g_mod_g, g_mod_b; // 0-31, 16 leaves texels unchanged
extern int g_raw_texture;
// One-shot data for the next triangle only.
extern int g_precise_valid;
extern int g_precise_x16[3], g_precise_y16[3];
extern int g_perspective_valid;
extern float g_perspective_q[3];
extern int g_perspective_triangles;
#pragma GCC visibility pop

} // extern "C"

inline void sw_semi_transparency_body(int enabled, int mode)
{
    g_semi_trans_enabled = enabled;
    g_semi_trans_mode = mode & 3;
}

inline void sw_color_modulation_body(int r, int g, int b, int raw_texture)
{
    g_mod_r = uint8_t((r >> 3) & 0x1F);
    g_mod_g = uint8_t((g >> 3) & 0x1F);
    g_mod_b = uint8_t((b >> 3) & 0x1F);
    g_raw_texture = raw_texture;
}

inline void sw_precise_triangle_body(int valid, int x0, int y0, int x1, int y1, int x2, int y2)
{
    g_precise_valid = valid != 0;
    g_precise_x16[0] = x0;
    g_precise_y16[0] = y0;
    g_precise_x16[1] = x1;
    g_precise_y16[1] = y1;
    g_precise_x16[2] = x2;
    g_precise_y16[2] = y2;
}

inline void sw_perspective_triangle_body(int valid, float q0, float q1, float q2)
{
    // Written as positive tests so that a NaN weight fails them.
    g_perspective_valid = valid != 0 && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f;
    g_perspective_q[0] = q0;
    g_perspective_q[1] = q1;
    g_perspective_q[2] = q2;
    if (g_perspective_valid) ++g_perspective_triangles;
}
