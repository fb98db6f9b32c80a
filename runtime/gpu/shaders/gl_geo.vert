#version 330 core
// Flat and shaded primitives of the OpenGL backend: VRAM position, colour
// in 0..1 (5-bit channels times 8 over 255, so the 8-bit image holds c << 3)
// and the mask bit in alpha; a Gouraud triangle's corners (hw::Corners) for
// its fragments, with the position on the target's pixel grid.
#include "hw_position.glsl"
layout(location = 0) in vec2 aPos;
layout(location = 1) in vec4 aColour;
layout(location = 2) in uvec3 aTriXY;
layout(location = 3) in uvec3 aTriUVC;
layout(location = 4) in uint aGouraud;
uniform float uXoff;
uniform float uXhalf;
uniform float uXscale;
uniform float uXcenter;
uniform float uScale;
out vec4 vColour;
out vec2 vPix;
flat out uvec3 vTriXY;
flat out uvec3 vTriUVC;
flat out uint vGouraud;
void main()
{
    gl_Position = vram_to_clip(aPos, uXoff, uXhalf, uXscale, uXcenter);
    vColour = aColour;
    vPix = aPos * uScale;
    vTriXY = aTriXY;
    vTriUVC = aTriUVC;
    vGouraud = aGouraud;
}
