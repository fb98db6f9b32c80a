#version 330 core
// Flat and shaded primitives of the OpenGL backend: VRAM position, colour
// in 0..1 (5-bit channels times 8 over 255, so the 8-bit image holds c << 3)
// and the mask bit in alpha.
#include "hw_position.glsl"
layout(location = 0) in vec2 aPos;
layout(location = 1) in vec4 aColour;
uniform float uXoff;
uniform float uXhalf;
uniform float uXscale;
uniform float uXcenter;
out vec4 vColour;
void main()
{
    gl_Position = vram_to_clip(aPos, uXoff, uXhalf, uXscale, uXcenter);
    vColour = aColour;
}
