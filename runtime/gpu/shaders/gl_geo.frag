#version 330 core
#include "gl_precise.glsl"
#include "tri_raster.glsl"
in vec4 vColour;
in vec2 vPix;
flat in uvec3 vTriXY;
flat in uvec3 vTriUVC;
flat in uint vGouraud;
out vec4 oColour;
void main()
{
    vec4 c = vColour;
    if (!geo_colour(vPix, vGouraud, vTriXY, vTriUVC, c)) discard;
    oColour = c;
}
