// Names of neighbours that the GPU front end and the GTE call or read: the
// widescreen transforms and their configuration (declared by their owner in
// ws.h), the precise-vertex hand-off, the mod runtime's per-frame hook and the
// state subsystem's last safe resume pc (the text translation patches come
// through a hook table, see gpu_front.h). Each owner defines its names. Also
// the front end's own helpers shared between its files. Internal to the GPU
// area.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/pgxp.h"
#include "runtime/gpu/sw_setters.h"
#include "runtime/gpu/ws.h"

extern "C" {

// ---- precise vertices (precise_vertices.cpp) ----
// What prepare_precise_triangle and prepare_texture_triangle below do once
// precise geometry, or texture correction, is on.
void prepare_precise_triangle_tracked(int i0, int i1, int i2, const int xs[3], const int ys[3]);
void prepare_texture_triangle_corrected(int i0, int i1, int i2);

// ---- mod runtime and state subsystem ----
void mod_runtime_on_vblank(void);
extern uint32_t g_last_good_bb_pc;

// ---- the front end's own shared helpers ----
// Inspection hooks of the transfers and the census (gp0_inspect.cpp).
void gp0_inspect_census(int opcode, int min_x, int max_x);
void gp0_inspect_a0_open(void);
void gp0_inspect_a0_word(uint32_t word);
void gp0_inspect_c0_open(void);
void gp0_inspect_c0_word(uint32_t word, int transfer_done);
// Clears the front end's command and display state as GP1(00h) does.
void gpu_front_reset_state(void);

} // extern "C"

// The executor of each opcode's complete command in gp0_cmd_buf
// (gp0_exec.cpp), for the intake to call without a detour.
using Gp0CommandExecutor = void (*)(uint32_t opcode);
extern const std::array<Gp0CommandExecutor, 256> kGp0CommandExecutors;

// The decodings shared by every command.
inline int gpu_sext11(uint32_t v) { return static_cast<int32_t>(v << 21) >> 21; }
inline int gpu_vertex_x(uint32_t w) { return gpu_sext11(w & 0x7FFu); }
inline int gpu_vertex_y(uint32_t w) { return gpu_sext11((w >> 16) & 0x7FFu); }
inline uint16_t gpu_colour15(uint32_t w)
{
    return static_cast<uint16_t>(((w >> 3) & 0x1Fu) | ((w >> 6) & 0x3E0u) | ((w >> 9) & 0x7C00u));
}

// The backend's per-primitive setters. While the active table's slot is the
// software backend's own setter, its body runs here in place: the same
// stores, without an indirect call (several per triangle). Any other table,
// such as a test's recording one, gets the call.
[[gnu::always_inline]] inline void backend_set_semi_transparency(int enabled, int mode)
{
    if (g_b->set_semi_transparency == sw_set_semi_transparency) [[likely]] {
        sw_semi_transparency_body(enabled, mode);
    } else {
        g_b->set_semi_transparency(enabled, mode);
    }
}

[[gnu::always_inline]] inline void backend_set_color_modulation(int r, int g, int b, int raw_texture)
{
    if (g_b->set_color_modulation == sw_set_color_modulation) [[likely]] {
        sw_color_modulation_body(r, g, b, raw_texture);
    } else {
        g_b->set_color_modulation(r, g, b, raw_texture);
    }
}

// The two optional per-triangle slots told "none"; an absent slot is skipped.
[[gnu::always_inline]] inline void backend_clear_perspective_triangle()
{
    if (g_b->set_perspective_triangle == sw_set_perspective_triangle) [[likely]] {
        sw_perspective_triangle_body(0, 0.0f, 0.0f, 0.0f);
    } else if (g_b->set_perspective_triangle) {
        g_b->set_perspective_triangle(0, 0.0f, 0.0f, 0.0f);
    }
}

[[gnu::always_inline]] inline void backend_clear_precise_triangle()
{
    if (g_b->set_precise_triangle == sw_set_precise_triangle) [[likely]] {
        sw_precise_triangle_body(0, 0, 0, 0, 0, 0, 0);
    } else if (g_b->set_precise_triangle) {
        g_b->set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
    }
}

// Before each triangle: the backend's per-triangle precise positions, reset
// and then filled in from the vertices' gp0_cmd_buf indices where precise
// geometry knows them (xs, ys: the vertices as drawn).
inline void prepare_precise_triangle(int i0, int i1, int i2, const int xs[3], const int ys[3])
{
    backend_clear_perspective_triangle();
    if (Corvalith::GTE::s_geom_enabled) {
        prepare_precise_triangle_tracked(i0, i1, i2, xs, ys);
        return;
    }
    backend_clear_precise_triangle();
}

// Before each textured triangle: the perspective weights, reset and then
// filled in where texture correction knows the vertices' depths.
inline void prepare_texture_triangle(int i0, int i1, int i2)
{
    if (!g_b->set_perspective_triangle) return;
    backend_clear_perspective_triangle();
    if (s_texture_correction_enabled) prepare_texture_triangle_corrected(i0, i1, i2);
}

// Whether the slots before a triangle (textured: whether it is one) are
// only told "none", by the software backend's own setters: precise geometry
// and texture correction are off and the table is that backend's. Then
// reset_triangle_slots_in_place is all there is to do.
template <bool Textured>
[[gnu::always_inline]] inline bool triangle_slots_reset_in_place()
{
    return !Corvalith::GTE::s_geom_enabled && !(Textured && s_texture_correction_enabled) &&
           g_b->set_precise_triangle == sw_set_precise_triangle &&
           g_b->set_perspective_triangle == sw_set_perspective_triangle;
}

[[gnu::always_inline]] inline void reset_triangle_slots_in_place()
{
    sw_perspective_triangle_body(0, 0.0f, 0.0f, 0.0f);
    sw_precise_triangle_body(0, 0, 0, 0, 0, 0, 0);
}

// Both before a triangle: two bodies' worth of stores where that is all.
template <bool Textured>
[[gnu::always_inline]] inline void prepare_triangle_slots(int i0, int i1, int i2, const int xs[3], const int ys[3])
{
    if (triangle_slots_reset_in_place<Textured>()) [[likely]] {
        reset_triangle_slots_in_place();
        return;
    }
    prepare_precise_triangle(i0, i1, i2, xs, ys);
    if constexpr (Textured) prepare_texture_triangle(i0, i1, i2);
}
