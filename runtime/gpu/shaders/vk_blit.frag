#version 450
// Copies uploaded VRAM (RGBA8, alpha = the mask bit) into the scaled image;
// pass 2 keeps only masked pixels, so the stencil written with it equals
// each pixel's mask bit.
#include "vk_blit_push.glsl"
layout(set = 0, binding = 0) uniform sampler2D uSrc;
layout(location = 0) out vec4 oColour;
void main()
{
    ivec2 p = ivec2(floor(gl_FragCoord.xy / max(pc.scale, 1.0) + pc.offset));
    vec4 c = texelFetch(uSrc, p, 0);
    bool masked = c.a > 0.5;
    if (pc.pass_no == 2 && !masked) discard;
    oColour = vec4(c.rgb, masked ? 1.0 : 0.0);
}
