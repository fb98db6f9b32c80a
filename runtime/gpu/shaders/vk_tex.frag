#version 450
#define EXACT precise
#include "vk_tex_push.glsl"
layout(set = 0, binding = 0) uniform usampler2D uVram;
#define VRAM_TEX uVram
#define TWIN pc.twin
#include "tri_raster.glsl"
#include "tex_fetch.glsl"
layout(location = 0) in vec2 vUVQ;
layout(location = 1) in float vQ;
layout(location = 2) in vec3 vModulation;
layout(location = 3) flat in int vRaw;
layout(location = 4) flat in ivec2 vClut;
layout(location = 5) flat in ivec2 vPage;
layout(location = 6) flat in int vDepth;
layout(location = 7) flat in ivec4 vLim;
layout(location = 8) in vec2 vPix;
layout(location = 9) flat in int vKind;
layout(location = 10) flat in uvec3 vTriXY;
layout(location = 11) flat in uvec3 vTriUVC;
layout(location = 12) flat in vec3 vTriQ;
layout(location = 0) out vec4 oColour;
void main()
{
    vec2 uv = vQ > 1e-12 ? vUVQ / vQ : vUVQ;
    vec3 modulation = vModulation;
    uint t;
    if (!fragment_texel(uv, vPix, vKind, vTriXY, vTriUVC, vTriQ, pc.scale, pc.filter_mode, vPage, vClut, vDepth,
                        vLim, modulation, t) || t == 0u)
        discard;
    bool flagged = (t & 0x8000u) != 0u;
    if (pc.pass_no == 1 && flagged) discard;
    if (pc.pass_no == 2 && !flagged) discard;
    vec3 c = texel_colour(t, modulation, vRaw != 0) * (8.0 / 255.0);
    oColour = vec4(c, (flagged || pc.maskset != 0) ? 1.0 : 0.0);
}
