#version 450
// Two triangles over the push-constant rectangle, without vertex input.
#include "hw_position.glsl"
#include "vk_blit_push.glsl"
void main()
{
    const ivec2 corner[6] = ivec2[6](ivec2(0, 0), ivec2(1, 0), ivec2(0, 1), ivec2(1, 0), ivec2(1, 1), ivec2(0, 1));
    ivec2 c = corner[gl_VertexIndex % 6];
    vec2 p = vec2(c.x == 0 ? pc.rect.x : pc.rect.z, c.y == 0 ? pc.rect.y : pc.rect.w);
    gl_Position = vram_to_clip(p, 0.0, 0.0, 1.0, 0.0);
}
