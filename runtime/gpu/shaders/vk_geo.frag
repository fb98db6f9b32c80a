#version 450
#define EXACT precise
#include "tri_raster.glsl"
layout(location = 0) in vec4 vColour;
layout(location = 1) in vec2 vPix;
layout(location = 2) flat in uvec3 vTriXY;
layout(location = 3) flat in uvec3 vTriUVC;
layout(location = 4) flat in uint vGouraud;
layout(location = 0) out vec4 oColour;
void main()
{
    vec4 c = vColour;
    if (!geo_colour(vPix, vGouraud, vTriXY, vTriUVC, c)) discard;
    oColour = c;
}
