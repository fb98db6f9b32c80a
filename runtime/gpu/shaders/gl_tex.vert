#version 330 core
// Textured primitives of the OpenGL backend (116-byte vertex: the 112 bytes
// the Vulkan backend uses, then padding), with the position on the target's
// pixel grid for triangles' fragments.
#include "hw_position.glsl"
layout(location = 0) in vec2 aPos;
layout(location = 1) in vec2 aUVQ;    // u * q, v * q
layout(location = 2) in vec4 aColour; // modulation r, g, b in 5-bit units; raw flag
layout(location = 3) in vec2 aClut;
layout(location = 4) in vec2 aPage;   // first column and row of the texture page
layout(location = 5) in float aDepth;
layout(location = 6) in float aKind;  // hw::TexVertex::kind
layout(location = 7) in vec4 aLim;
layout(location = 8) in float aQ;
layout(location = 9) in uvec3 aTriXY; // hw::Corners
layout(location = 10) in uvec3 aTriUVC;
layout(location = 11) in vec3 aTriQ;
uniform float uXoff;
uniform float uXhalf;
uniform float uXscale;
uniform float uXcenter;
uniform float uScale;
out vec2 vUVQ;
out float vQ;
out vec3 vModulation;
out vec2 vPix;
flat out int vRaw;
flat out ivec2 vClut;
flat out ivec2 vPage;
flat out int vDepth;
flat out ivec4 vLim;
flat out int vKind;
flat out uvec3 vTriXY;
flat out uvec3 vTriUVC;
flat out vec3 vTriQ;
void main()
{
    gl_Position = vram_to_clip(aPos, uXoff, uXhalf, uXscale, uXcenter);
    vUVQ = aUVQ;
    vQ = aQ;
    vModulation = aColour.rgb;
    vPix = aPos * uScale;
    vRaw = aColour.a > 0.5 ? 1 : 0;
    vClut = ivec2(aClut);
    vPage = ivec2(aPage);
    vDepth = int(aDepth);
    vLim = ivec4(aLim);
    vKind = int(aKind);
    vTriXY = aTriXY;
    vTriUVC = aTriUVC;
    vTriQ = aTriQ;
}
