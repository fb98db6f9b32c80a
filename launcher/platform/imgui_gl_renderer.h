// Dear ImGui's OpenGL 3.3 side for the launcher: the font atlas texture and
// the rendering of a frame's draw data into the bound framebuffer. Unlike the
// stock OpenGL 3 backend of ImGui 1.86 it draws large flat shapes (fills,
// gradients: whatever samples only the atlas's white pixel) with a program
// that reads no texture, and the opaque ones among them without blending.
// Under a software OpenGL driver the texture fetch and the blend are most of
// a pixel's cost, and the launcher's background and panels are large flat
// shapes, mostly opaque. The pixels come out the same: the white pixel
// multiplies by one, and blending an opaque pixel gives the pixel. One
// context, UI thread only.
#pragma once

#include <imgui.h>

#include <cstdint>

// Programs, vertex array and buffers on the current context; false when the
// driver refuses a program.
bool ui_renderer_init();
void ui_renderer_shutdown();
// Uploads ImGui's font atlas as a new texture (the old one is deleted) and
// hands its name to the atlas.
void ui_renderer_build_fonts();
// Renders the draw data with alpha blending and clipping, from the
// framebuffer's origin at its display size times its framebuffer scale.
void ui_renderer_render(const ImDrawData* data);

// How a run of a draw command's triangles is drawn.
enum class UiRunKind : uint8_t {
    Textured,   // ImGui's own way: colour times texel, blended
    Flat,       // colour, blended
    FlatOpaque, // colour, not blended
};

// One stretch of a draw command's indices drawn one way.
struct UiDrawRun {
    unsigned first; // the run's first index, counted from the command's first
    unsigned count; // indices
    UiRunKind kind;
};

// Splits a command into runs of whole triangles. A triangle is flat when its
// three vertices sample the white pixel, and opaque when they are also fully
// opaque. A stretch of flat (or opaque) triangles becomes a run of its own
// only when it covers at least min_area square pixels (a smaller one costs
// more as a draw of its own than it saves); otherwise it is drawn textured.
// Neighbours of one kind are merged. A command on another texture than the
// font atlas is one textured run.
void ui_split_draw_runs(const ImDrawList* list, const ImDrawCmd& command, ImTextureID font_texture, ImVec2 white_uv,
                        float min_area, ImVector<UiDrawRun>* runs);
