// The software backend's wide surfaces, as its rasterisers see them: the
// surface globals and the wide pass of one primitive (the selected surface
// as a drawing target, and how a primitive's x coordinates map into it).
// The wide operations themselves are declared in gpu.h with the other
// software backend slots. Internal to the software backend.
#pragma once

#include <cstdint>

#include "runtime/gpu/sw_raster.h"

extern "C" {

enum : int { kWideSurfaces = 4 };

extern int g_wide_w;   // display width + 2 x margin, before scaling
extern int g_wide_off; // margin on each side
extern uint16_t* g_wide_surf[kWideSurfaces];
extern int g_wide_base[kWideSurfaces]; // display base x, -1 free
extern uint16_t* g_wide_cur;           // selected surface; null = no wide pass
extern int g_wide_cur_base;

// The surface of base_x, created when there is none; null when the width is
// unset, all four are taken or memory runs out.
uint16_t* wide_surf_for(int base_x);
// Frees every surface and deselects (the scale changed); width and offset
// stay.
void sw_wide_release_surfaces(void);

} // extern "C"

namespace sw {

// The wide target of the primitive being drawn; false when no surface is
// selected.
bool wide_target(RasterTarget* t);

// A triangle's vertices in surface pixels (precise vertices when the
// triangle has them, the backdrop stretch when it applies); false when they
// lie too far out to rasterise.
bool wide_triangle(const int xs[3], const int ys[3], int out_x[3], int out_y[3]);

// A rectangle's columns in surface pixels. Mono rectangles that cover the
// whole frame fill the whole surface width; stretched says the backdrop
// stretch applied (a textured rectangle is then drawn scaled).
struct WideSpan {
    int64_t x, w;
    bool stretched;
};
WideSpan wide_rect(int x, int w, bool mono);

// One line point: its s x s block in the selected surface.
void wide_put_block(int x, int y, uint16_t colour);

} // namespace sw
