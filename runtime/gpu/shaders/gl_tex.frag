#version 330 core
// uSemipass 0 draws every texel, 1 only texels without bit 15 (the opaque
// part of a semi-transparent primitive), 2 only texels with bit 15. The
// second output feeds dual-source blending (mode 4): texels with bit 15 come
// out halved with a destination weight of one half, the rest replace.
#include "gl_precise.glsl"
uniform usampler2D uVram;
uniform ivec4 uTwin;
uniform int uSemipass;
uniform int uSemimode;
uniform int uMaskset;
uniform int uFilter;
uniform float uScale;
#define VRAM_TEX uVram
#define TWIN uTwin
#include "tri_raster.glsl"
#include "tex_fetch.glsl"
in vec2 vUVQ;
in float vQ;
in vec3 vModulation;
flat in int vRaw;
flat in ivec2 vClut;
flat in ivec2 vPage;
flat in int vDepth;
flat in ivec4 vLim;
in vec2 vPix;
flat in int vKind;
flat in uvec3 vTriXY;
flat in uvec3 vTriUVC;
flat in vec3 vTriQ;
layout(location = 0, index = 0) out vec4 oColour;
layout(location = 0, index = 1) out vec4 oBlend;
void main()
{
    vec2 uv = vQ > 1e-12 ? vUVQ / vQ : vUVQ;
    vec3 modulation = vModulation;
    uint t;
    if (!fragment_texel(uv, vPix, vKind, vTriXY, vTriUVC, vTriQ, uScale, uFilter, vPage, vClut, vDepth, vLim,
                        modulation, t) || t == 0u)
        discard;
    bool flagged = (t & 0x8000u) != 0u;
    if (uSemipass == 1 && flagged) discard;
    if (uSemipass == 2 && !flagged) discard;
    vec3 c = texel_colour(t, modulation, vRaw != 0) * (8.0 / 255.0);
    float mask = (flagged || uMaskset != 0) ? 1.0 : 0.0;
    bool halve = uSemimode == 4 && flagged;
    oColour = vec4(halve ? c * 0.5 : c, mask);
    oBlend = vec4(0.0, 0.0, 0.0, halve ? 0.5 : 0.0);
}
