// The 48-byte push-constant block of the Vulkan textured draws: pass number
// (0 every texel, 1 texels without bit 15, 2 texels with bit 15), filter,
// mask-set flag, scale, texture window, and the native-wide x mapping.
layout(push_constant) uniform TexPush {
    int pass_no;
    int filter_mode;
    int maskset;
    float scale;
    ivec4 twin;
    float xoff, xhalf, xscale, xcenter;
} pc;
