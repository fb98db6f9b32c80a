#version 330 core
// Copies uploaded VRAM (RGBA8, alpha = the mask bit) into the scaled image.
// Pass 1 writes every pixel (the stencil is cleared with it), pass 2 only the
// pixels whose mask bit is set (the stencil is set with it), so the stencil
// ends up equal to each pixel's mask bit.
uniform sampler2D uBlitSrc;
uniform int uBlitPass;
uniform int uBlitMaskset;
uniform int uBlitSrcDiv;
uniform ivec2 uBlitSrcOff;
out vec4 oColour;
void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy) / max(uBlitSrcDiv, 1) + uBlitSrcOff;
    vec4 c = texelFetch(uBlitSrc, p, 0);
    bool masked = c.a > 0.5 || uBlitMaskset != 0;
    if (uBlitPass == 2 && !masked) discard;
    oColour = vec4(c.rgb, masked ? 1.0 : 0.0);
}
