// VRAM pixel coordinates to clip space, shared by every draw of both hardware
// backends. Image row r holds VRAM row r / scale in both APIs. For the
// native-wide surface, xoff moves VRAM x into the surface and xhalf is half
// its width (0: the 1024-wide VRAM image); xscale and xcenter stretch a
// backdrop about the frame centre (a negative factor marks a textured edge,
// stretched by its magnitude).
vec4 vram_to_clip(vec2 p, float xoff, float xhalf, float xscale, float xcenter)
{
    float x = p.x;
    if (xscale != 1.0 && xscale != 0.0) x = (x - xcenter) * abs(xscale) + xcenter;
    x += xoff;
    float half_w = xhalf > 0.0 ? xhalf : 512.0;
    return vec4(x / half_w - 1.0, p.y / 256.0 - 1.0, 0.0, 1.0);
}
