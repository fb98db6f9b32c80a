#version 450
// Flat and shaded primitives of the Vulkan backend (52-byte vertex; see
// gl_geo.vert).
#include "hw_position.glsl"
layout(location = 0) in vec2 aPos;
layout(location = 1) in vec4 aColour;
layout(location = 2) in uvec3 aTriXY;
layout(location = 3) in uvec3 aTriUVC;
layout(location = 4) in uint aGouraud;
layout(push_constant) uniform Wide {
    float xoff, xhalf, xscale, xcenter, scale;
} pc;
layout(location = 0) out vec4 vColour;
layout(location = 1) out vec2 vPix;
layout(location = 2) flat out uvec3 vTriXY;
layout(location = 3) flat out uvec3 vTriUVC;
layout(location = 4) flat out uint vGouraud;
void main()
{
    gl_Position = vram_to_clip(aPos, pc.xoff, pc.xhalf, pc.xscale, pc.xcenter);
    vColour = aColour;
    vPix = aPos * pc.scale;
    vTriXY = aTriXY;
    vTriUVC = aTriUVC;
    vGouraud = aGouraud;
}
