#version 450
// Textured primitives of the Vulkan backend (112-byte vertex; see
// gl_tex.vert).
#include "hw_position.glsl"
#include "vk_tex_push.glsl"
layout(location = 0) in vec2 aPos;
layout(location = 1) in vec2 aUVQ;
layout(location = 2) in vec4 aColour;
layout(location = 3) in vec2 aClut;
layout(location = 4) in vec2 aPage;
layout(location = 5) in float aDepth;
layout(location = 6) in float aKind;
layout(location = 7) in vec4 aLim;
layout(location = 8) in float aQ;
layout(location = 9) in uvec3 aTriXY;
layout(location = 10) in uvec3 aTriUVC;
layout(location = 11) in vec3 aTriQ;
layout(location = 0) out vec2 vUVQ;
layout(location = 1) out float vQ;
layout(location = 2) out vec3 vModulation;
layout(location = 3) flat out int vRaw;
layout(location = 4) flat out ivec2 vClut;
layout(location = 5) flat out ivec2 vPage;
layout(location = 6) flat out int vDepth;
layout(location = 7) flat out ivec4 vLim;
layout(location = 8) out vec2 vPix;
layout(location = 9) flat out int vKind;
layout(location = 10) flat out uvec3 vTriXY;
layout(location = 11) flat out uvec3 vTriUVC;
layout(location = 12) flat out vec3 vTriQ;
void main()
{
    gl_Position = vram_to_clip(aPos, pc.xoff, pc.xhalf, pc.xscale, pc.xcenter);
    vUVQ = aUVQ;
    vQ = aQ;
    vModulation = aColour.rgb;
    vRaw = aColour.a > 0.5 ? 1 : 0;
    vClut = ivec2(aClut);
    vPage = ivec2(aPage);
    vDepth = int(aDepth);
    vLim = ivec4(aLim);
    vPix = aPos * pc.scale;
    vKind = int(aKind);
    vTriXY = aTriXY;
    vTriUVC = aTriUVC;
    vTriQ = aTriQ;
}
