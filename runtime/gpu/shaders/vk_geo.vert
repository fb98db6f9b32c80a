#version 450
// Flat and shaded primitives of the Vulkan backend (24-byte vertex).
#include "hw_position.glsl"
layout(location = 0) in vec2 aPos;
layout(location = 1) in vec4 aColour;
layout(push_constant) uniform Wide {
    float xoff, xhalf, xscale, xcenter;
} pc;
layout(location = 0) out vec4 vColour;
void main()
{
    gl_Position = vram_to_clip(aPos, pc.xoff, pc.xhalf, pc.xscale, pc.xcenter);
    vColour = aColour;
}
