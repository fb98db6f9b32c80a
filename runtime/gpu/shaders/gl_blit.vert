#version 330 core
// Upload blit: two triangles over a rectangle in VRAM units.
#include "hw_position.glsl"
layout(location = 0) in vec2 aPos;
void main() { gl_Position = vram_to_clip(aPos, 0.0, 0.0, 1.0, 0.0); }
