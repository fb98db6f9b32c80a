// The 48-byte push-constant block of the Vulkan upload blit: sample offset,
// scale, pass number (1 every pixel, 2 masked pixels only) and the VRAM
// rectangle (x1, y1, x2 + 1, y2 + 1).
layout(push_constant) uniform BlitPush {
    float offset;
    float scale;
    int pass_no;
    int pad0;
    ivec4 rect;
    ivec4 pad1;
} pc;
