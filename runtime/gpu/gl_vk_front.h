// The half of the OpenGL and Vulkan backends that is the same for both: the
// renderer backend operations as templates over a backend's HwOps table.
//
// A hardware backend keeps two images of VRAM. The CPU copy is the front
// end's `vram` array, drawn by the software rasteriser exactly as the
// software backend draws it, so that everything the machine reads back
// (GPUREAD, texels, state saves, netplay digests) is bit-exact whichever
// backend runs. The card holds VRAM at the internal scale: primitives are
// batched and drawn there by the card, and every change the CPU copy gets
// that is not a primitive (fills, copies, uploads, single pixels) is queued
// as a rectangle and uploaded; above 1x, plain copies are made on the card
// instead, so that they keep its detail. Textured draws on the card sample a raw copy
// of the CPU VRAM that is refreshed before each textured batch, and a batch
// is drawn before anything overwrites the texels it samples. Triangles reach
// the card placed where the rasteriser samples and carrying their corners,
// so that the card covers the rasteriser's pixels and its fragments work out
// the rasteriser's colours and texels. Presenting and hi-res read-out read
// the card; the 1x read-out reads the CPU copy.
// Internal to the GPU area.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "runtime/gpu/gl_vk_shared.h"
#include "runtime/gpu/sw_raster.h"

namespace hw {

// Where the card's batches must not be overtaken: the VRAM area the pending
// textured batch samples, and the area the CPU copy got primitives in since
// the raw texture was last refreshed.
struct Hazards {
    Rect tex_src;
    bool tex_src_valid;
    Rect raw_stale;
    bool raw_stale_valid;
};

inline void grow(Rect& r, bool& valid, const Rect& add)
{
    if (!valid) {
        r = add;
        valid = true;
        return;
    }
    r.x1 = std::min(r.x1, add.x1);
    r.y1 = std::min(r.y1, add.y1);
    r.x2 = std::max(r.x2, add.x2);
    r.y2 = std::max(r.y2, add.y2);
}

inline bool overlaps(const Rect& a, const Rect& b)
{
    return a.x1 <= b.x2 && b.x1 <= a.x2 && a.y1 <= b.y2 && b.y1 <= a.y2;
}

// What the shared operations need of a backend.
struct HwOps {
    Hazards* hazards;
    // Brings the card up on the first reset (context, images, programs);
    // false while the backend cannot draw.
    bool (*start)(void);
    bool (*ready)(void);
    void (*up_add)(int x1, int y1, int x2, int y2);
    bool (*uploads_queued)(void);
    void (*flush_upload)(void);
    void (*flush_batches)(void);
    bool (*tex_batch_pending)(void);
    void (*push_flat)(const FlatVertex* v, int n, const FlatKey& key);
    void (*push_tex)(const TexVertex* v, int n, const TexKey& key);
    void (*set_draw_area)(int left, int top, int right, int bottom);
    void (*set_scale)(int scale);
    int (*scale)(void);
    // The card's RGBA8 image over a VRAM rectangle (w * scale x h * scale),
    // after every pending batch and upload.
    void (*read_image)(int x, int y, int w, int h, uint32_t* rgba, uint8_t* stencil);
    int (*wide_width)(void); // the configured native-wide width, 0 = none
    // The wide surface of base_x, never created here: its size in pixels,
    // and with rgba its whole RGBA8 image; false when it does not exist.
    bool (*wide_image)(int base_x, uint32_t* rgba, int* w, int* h);
    const char* (*start_error)(void); // why start() failed
    // Draws the batches, then brings the raw copy the textured draws sample
    // level with the CPU copy over the area primitives drew in.
    void (*refresh_raw)(void);
    // Copies a VRAM rectangle to another that does not overlap it on the
    // card at its scale, colour and mask bit; both lie inside VRAM and
    // every batch and upload before it has reached the card.
    void (*copy)(int src_x, int src_y, int dst_x, int dst_y, int w, int h);
};

// The VRAM pieces of a block that may wrap past the right or bottom edge.
template <typename Fn>
void for_each_piece(int x, int y, int w, int h, Fn fn)
{
    if (w <= 0 || h <= 0) return;
    if (w > kVramWidth) w = kVramWidth;
    if (h > kVramHeight) h = kVramHeight;
    x &= kVramWidth - 1;
    y &= kVramHeight - 1;
    const int w1 = std::min(w, kVramWidth - x), h1 = std::min(h, kVramHeight - y);
    fn(Rect{x, y, x + w1 - 1, y + h1 - 1});
    if (w1 < w) fn(Rect{0, y, w - w1 - 1, y + h1 - 1});
    if (h1 < h) fn(Rect{x, 0, x + w1 - 1, h - h1 - 1});
    if (w1 < w && h1 < h) fn(Rect{0, 0, w - w1 - 1, h - h1 - 1});
}

// The drawing area cut down to a primitive's bounds; false when empty.
inline bool clip_to_area(Rect& r)
{
    r.x1 = std::max(r.x1, g_clip_x1);
    r.y1 = std::max(r.y1, g_clip_y1);
    r.x2 = std::min(r.x2, g_clip_x2);
    r.y2 = std::min(r.y2, g_clip_y2);
    return r.x1 <= r.x2 && r.y1 <= r.y2;
}

// Before the CPU copy changes inside r: a textured batch that samples r is
// drawn first, with the texels it was queued with.
inline void before_cpu_write(const HwOps& o, const Rect& r)
{
    if (o.hazards->tex_src_valid && o.tex_batch_pending() && overlaps(o.hazards->tex_src, r))
        o.flush_batches();
}

// A primitive is about to be batched over [r]: changes queued for upload
// must reach the card first, and the texels under r must not be sampled by a
// batch still waiting.
inline void before_primitive(const HwOps& o, const Rect& r)
{
    before_cpu_write(o, r);
    if (o.uploads_queued()) o.flush_upload();
}

// A textured primitive is about to sample [src]: texels primitives drew
// there reach the card's raw copy now, while the CPU copy holds exactly what
// this primitive samples. Refreshing when its batch is drawn would be too
// late: an upload's stream may have overwritten them by then.
inline void before_sampling(const HwOps& o, const Rect& src)
{
    if (o.hazards->raw_stale_valid && overlaps(o.hazards->raw_stale, src)) o.refresh_raw();
}

inline void after_primitive(const HwOps& o, const Rect& r)
{
    grow(o.hazards->raw_stale, o.hazards->raw_stale_valid, r);
}

inline FlatKey flat_key()
{
    return FlatKey{g_semi_trans_enabled ? (g_semi_trans_mode & 3) : -2, g_mask_set_bit != 0,
                   g_mask_check_bit != 0};
}

// Colour of a 15-bit VRAM colour as a vertex colour, the mask-set bit in alpha.
inline void put_colour(FlatVertex& v, uint16_t c)
{
    v.r = float(c & 0x1F) * (8.0f / 255.0f);
    v.g = float((c >> 5) & 0x1F) * (8.0f / 255.0f);
    v.b = float((c >> 10) & 0x1F) * (8.0f / 255.0f);
    v.a = g_mask_set_bit ? 1.0f : 0.0f;
}

inline Rect bounds_of(const float* xs, const float* ys, int n)
{
    float x1 = xs[0], x2 = xs[0], y1 = ys[0], y2 = ys[0];
    for (int i = 1; i < n; ++i) {
        x1 = std::min(x1, xs[i]);
        x2 = std::max(x2, xs[i]);
        y1 = std::min(y1, ys[i]);
        y2 = std::max(y2, ys[i]);
    }
    auto clampi = [](float v) { return int(std::max(-4096.0f, std::min(4096.0f, v))); };
    return Rect{clampi(std::floor(x1)), clampi(std::floor(y1)), clampi(std::ceil(x2)) - 1,
                clampi(std::ceil(y2)) - 1};
}

// A triangle placed for the card: its corners on the target's pixel grid,
// and the positions the card rasterises.
struct PlacedTriangle {
    float x[3], y[3]; // VRAM units
    Rect bounds;      // the VRAM pixels it may touch
    Corners tri;      // positions only; the caller adds texture coordinates and colours
};

inline uint32_t pack_xy(int x, int y)
{
    const auto half = [](int v) { return uint32_t(uint16_t(int16_t(std::clamp(v, -32768, 32767)))); };
    return half(x) | half(y) << 16;
}

inline uint32_t pack_uvc(int u, int v, int r, int g, int b)
{
    return uint32_t(u & 0xFF) | uint32_t(v & 0xFF) << 8 | uint32_t(r & 0x1F) << 16 | uint32_t(g & 0x1F) << 21 |
           uint32_t(b & 0x1F) << 26;
}

// The corners where the software rasteriser puts them at this scale: the
// VRAM vertices at 1x, the precise ones (when the front end gave them for
// this triangle) rounded to the scaled grid above. The rasteriser samples a
// pixel at its top-left corner and the card at its centre, so the card gets
// every corner half a target pixel further on: both then test the same
// points, and the card's top-left rule keeps the same edge pixels as the
// rasteriser's left-in, right-out, bottom-out rule.
inline PlacedTriangle place_triangle(const int* xs, const int* ys, int scale)
{
    PlacedTriangle t{};
    float gx[3], gy[3];
    const float half = 0.5f / float(scale);
    for (int i = 0; i < 3; ++i) {
        const bool precise = g_precise_valid && scale > 1;
        const int x = precise ? int(sw::scale_precise(scale, g_precise_x16[i])) : xs[i] * scale;
        const int y = precise ? int(sw::scale_precise(scale, g_precise_y16[i])) : ys[i] * scale;
        gx[i] = float(x) / float(scale);
        gy[i] = float(y) / float(scale);
        t.x[i] = gx[i] + half;
        t.y[i] = gy[i] + half;
        t.tri.xy[i] = pack_xy(x, y);
    }
    t.bounds = bounds_of(gx, gy, 3);
    return t;
}

// VRAM a textured primitive reads: its page and its CLUT row.
inline Rect texture_sources(uint16_t texpage, uint16_t clut_x, uint16_t clut_y)
{
    const int depth = (texpage >> 7) & 3;
    const int page_x = (texpage & 0xF) * 64, page_y = (texpage & 0x10) * 16;
    const int width = depth == 0 ? 64 : depth == 1 ? 128 : 256;
    Rect r{page_x, page_y, page_x + width - 1, page_y + 255};
    if (r.x2 > kVramWidth - 1) r.x1 = 0, r.x2 = kVramWidth - 1; // the page wraps
    if (depth < 2) {
        const int n = depth == 0 ? 16 : 256;
        bool valid = true;
        Rect clut{clut_x, clut_y & 0x1FF, clut_x + n - 1, clut_y & 0x1FF};
        if (clut.x2 > kVramWidth - 1) clut.x1 = 0, clut.x2 = kVramWidth - 1;
        grow(r, valid, clut);
    }
    return r;
}

inline void fill_tex_common(TexVertex& v, uint16_t clut_x, uint16_t clut_y, uint16_t texpage)
{
    v.clut_x = float(clut_x & 0x3FF);
    v.clut_y = float(clut_y & 0x1FF);
    v.page_x = float((texpage & 0xF) * 64);
    v.page_y = float((texpage & 0x10) * 16);
    const int depth = (texpage >> 7) & 3;
    v.depth = float(depth > 2 ? 2 : depth);
    for (int k = 0; k < 4; ++k) v.lim[k] = float(g_uv_lim[k]);
}

inline TexKey tex_key(int gate)
{
    return TexKey{g_semi_trans_enabled ? (g_semi_trans_mode & 3) : -2, g_mask_set_bit != 0,
                  g_mask_check_bit != 0, uint32_t(g_tw_mask_x) | uint32_t(g_tw_mask_y) << 5 |
                                             uint32_t(g_tw_off_x) << 10 | uint32_t(g_tw_off_y) << 15,
                  g_texture_filter, gate};
}

// Backdrop classification of the current command for the native-wide draw;
// asked only when a backdrop stretch could apply.
int backdrop_gate(int wide_w);

inline void push_tex_primitive(const HwOps& o, TexVertex* v, int n, uint16_t clut_x, uint16_t clut_y,
                               uint16_t texpage, const Rect& dst)
{
    Rect src = texture_sources(texpage, clut_x, clut_y);
    grow(o.hazards->tex_src, o.hazards->tex_src_valid, src);
    o.push_tex(v, n, tex_key(backdrop_gate(o.wide_width())));
    after_primitive(o, dst);
}

// ---- the operations ----

// The run goes on with the software backend at the card's scale, so that
// the hi-res read-out and the native-wide surfaces stay; its shadow starts
// from VRAM, which may hold what the game drew before.
inline void hand_over_to_software(int scale)
{
    g_b = &SW_BACKEND;
    sw_renderer_set_scale(scale);
    if (sw_renderer_scale() < 2) return;
    const uint16_t* vram = gpu_vram();
    const std::vector<uint16_t> whole(vram, vram + size_t(kVramWidth) * kVramHeight);
    sw_vram_transfer_in(0, 0, kVramWidth, kVramHeight, whole.data());
}

// A card that cannot come up hands the run to the software backend; the
// user is told why.
template <const HwOps& O>
void fall_back_to_software(void)
{
    std::printf("corvalith: the %s renderer could not start (%s); drawing with the software renderer\n",
                g_b->name, O.start_error());
    std::fflush(stdout);
    hand_over_to_software(O.scale());
}

template <const HwOps& O>
void op_init(uint16_t* vram_array)
{
    sw_renderer_init(vram_array);
    if (!O.start()) {
        fall_back_to_software<O>();
        return;
    }
    O.set_draw_area(0, 0, kVramWidth - 1, kVramHeight - 1);
    // The card starts without VRAM; a reset keeps VRAM, so the whole of it
    // goes up once.
    O.up_add(0, 0, kVramWidth - 1, kVramHeight - 1);
    O.flush_upload();
}

template <const HwOps& O>
void op_set_scale(int scale)
{
    O.set_scale(scale);
}

template <const HwOps& O>
int op_scale(void)
{
    return O.scale();
}

template <const HwOps& O>
void op_fill_rect(int x, int y, int w, int h, uint16_t colour)
{
    for_each_piece(x, y, w, h, [](const Rect& r) { before_cpu_write(O, r); });
    sw_fill_rect(x, y, w, h, colour);
    for_each_piece(x, y, w, h, [](const Rect& r) { O.up_add(r.x1, r.y1, r.x2, r.y2); });
}

// Above 1x a copy is made on the card, so that it keeps the detail the card
// drew at its scale, as the software renderer's copy keeps its shadow's. A
// copy that wraps, overlaps itself or meets the mask bits goes up from the
// CPU copy instead, at 1x.
inline bool copies_on_card(int sx, int sy, int dx, int dy, int w, int h)
{
    if (g_mask_set_bit || g_mask_check_bit || w <= 0 || h <= 0) return false;
    sx &= kVramWidth - 1, dx &= kVramWidth - 1, sy &= kVramHeight - 1, dy &= kVramHeight - 1;
    if (sx + w > kVramWidth || dx + w > kVramWidth || sy + h > kVramHeight || dy + h > kVramHeight) return false;
    return !overlaps(Rect{sx, sy, sx + w - 1, sy + h - 1}, Rect{dx, dy, dx + w - 1, dy + h - 1});
}

template <const HwOps& O>
void op_copy_rect(int sx, int sy, int dx, int dy, int w, int h)
{
    for_each_piece(dx, dy, w, h, [](const Rect& r) { before_cpu_write(O, r); });
    const bool on_card = O.ready() && O.scale() > 1 && copies_on_card(sx, sy, dx, dy, w, h);
    if (on_card) {
        O.flush_batches();
        O.flush_upload();
    }
    sw_copy_rect(sx, sy, dx, dy, w, h);
    if (!on_card) {
        for_each_piece(dx, dy, w, h, [](const Rect& r) { O.up_add(r.x1, r.y1, r.x2, r.y2); });
        return;
    }
    sx &= kVramWidth - 1, dx &= kVramWidth - 1, sy &= kVramHeight - 1, dy &= kVramHeight - 1;
    O.copy(sx, sy, dx, dy, w, h);
    // Textured draws sample the raw copy, which takes the pixels from VRAM.
    after_primitive(O, Rect{dx, dy, dx + w - 1, dy + h - 1});
}

template <const HwOps& O>
void flat_triangle(const int* xs, const int* ys, const uint16_t* cs, bool gouraud)
{
    const PlacedTriangle t = place_triangle(xs, ys, O.scale());
    Rect dst = t.bounds;
    const bool visible = clip_to_area(dst) && O.ready();
    if (visible) before_primitive(O, dst);
    FlatVertex v[3]{};
    for (int i = 0; i < 3; ++i) {
        v[i].x = t.x[i];
        v[i].y = t.y[i];
        put_colour(v[i], cs[i]);
        if (!gouraud) continue;
        v[i].tri = t.tri;
        v[i].gouraud = 1;
        for (int k = 0; k < 3; ++k) v[i].tri.uvc[k] = pack_uvc(0, 0, cs[k], cs[k] >> 5, cs[k] >> 10);
    }
    const FlatKey key = flat_key();
    if (!gouraud)
        sw_draw_flat_triangle(xs[0], ys[0], xs[1], ys[1], xs[2], ys[2], cs[0]);
    else
        sw_draw_gouraud_triangle(xs[0], ys[0], cs[0], xs[1], ys[1], cs[1], xs[2], ys[2], cs[2]);
    if (!visible) return;
    O.push_flat(v, 3, key);
    after_primitive(O, dst);
}

template <const HwOps& O>
void op_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint16_t c)
{
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const uint16_t cs[3] = {c, c, c};
    flat_triangle<O>(xs, ys, cs, false);
}

template <const HwOps& O>
void op_draw_gouraud_triangle(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2,
                              uint16_t c2)
{
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const uint16_t cs[3] = {c0, c1, c2};
    flat_triangle<O>(xs, ys, cs, true);
}

// Textured triangles, shaded or not. colours: 24-bit words, or null for the
// current modulation.
template <const HwOps& O>
void tex_triangle(const int* xs, const int* ys, const int* us, const int* vs, const uint32_t* colours,
                  uint16_t clut_x, uint16_t clut_y, uint16_t texpage, int raw)
{
    const PlacedTriangle t = place_triangle(xs, ys, O.scale());
    const bool perspective = g_perspective_valid != 0;
    float q[3] = {1.0f, 1.0f, 1.0f};
    if (perspective)
        for (int i = 0; i < 3; ++i) q[i] = g_perspective_q[i];
    const int64_t area = int64_t(xs[1] - xs[0]) * (ys[2] - ys[0]) - int64_t(xs[2] - xs[0]) * (ys[1] - ys[0]);
    Rect dst = t.bounds;
    const bool visible = area != 0 && clip_to_area(dst) && O.ready();
    if (visible) {
        before_primitive(O, dst);
        before_sampling(O, texture_sources(texpage, clut_x, clut_y));
    }
    if (colours)
        sw_draw_shaded_textured_triangle(xs[0], ys[0], us[0], vs[0], colours[0], xs[1], ys[1], us[1], vs[1],
                                         colours[1], xs[2], ys[2], us[2], vs[2], colours[2], clut_x, clut_y,
                                         texpage, raw);
    else
        sw_draw_textured_triangle(xs[0], ys[0], us[0], vs[0], xs[1], ys[1], us[1], vs[1], xs[2], ys[2], us[2],
                                  vs[2], clut_x, clut_y, texpage);
    if (!visible) return;
    Corners tri = t.tri;
    for (int k = 0; k < 3; ++k) {
        const uint32_t c = colours ? colours[k] : 0;
        tri.uvc[k] = pack_uvc(us[k], vs[k], int(c >> 3), int(c >> 11), int(c >> 19));
    }
    TexVertex v[3]{};
    for (int i = 0; i < 3; ++i) {
        v[i].x = t.x[i];
        v[i].y = t.y[i];
        v[i].uq = float(us[i]) * q[i];
        v[i].vq = float(vs[i]) * q[i];
        v[i].q = q[i];
        if (colours) {
            v[i].r = float((colours[i] >> 3) & 0x1F);
            v[i].g = float((colours[i] >> 11) & 0x1F);
            v[i].b = float((colours[i] >> 19) & 0x1F);
            v[i].raw = raw ? 1.0f : 0.0f;
        } else {
            v[i].r = g_mod_r, v[i].g = g_mod_g, v[i].b = g_mod_b;
            v[i].raw = g_raw_texture ? 1.0f : 0.0f;
        }
        fill_tex_common(v[i], clut_x, clut_y, texpage);
        v[i].kind = float(kTexTriangle | (perspective ? kTexPerspective : 0) | (colours ? kTexShaded : 0));
        v[i].tri = tri;
        for (int k = 0; k < 3; ++k) v[i].tri_q[k] = q[k];
    }
    push_tex_primitive(O, v, 3, clut_x, clut_y, texpage, dst);
}

template <const HwOps& O>
void op_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, uint16_t clut_x, uint16_t clut_y, uint16_t texpage)
{
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    tex_triangle<O>(xs, ys, us, vs, nullptr, clut_x, clut_y, texpage, 0);
}

template <const HwOps& O>
void op_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1,
                                      int v1, uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2,
                                      uint16_t clut_x, uint16_t clut_y, uint16_t texpage, int raw)
{
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    const uint32_t cs[3] = {c0, c1, c2};
    tex_triangle<O>(xs, ys, us, vs, cs, clut_x, clut_y, texpage, raw);
}

// Two triangles over [x1, x2) x [y1, y2).
template <typename V>
void quad(V* out, const V& proto, float x1, float y1, float x2, float y2)
{
    const float xs[6] = {x1, x2, x1, x2, x2, x1}, ys[6] = {y1, y1, y2, y1, y2, y2};
    for (int i = 0; i < 6; ++i) {
        out[i] = proto;
        out[i].x = xs[i];
        out[i].y = ys[i];
    }
}

template <const HwOps& O>
void op_draw_flat_rect(int x, int y, int w, int h, uint16_t colour)
{
    Rect dst{x, y, x + w - 1, y + h - 1};
    const bool visible = w > 0 && h > 0 && clip_to_area(dst) && O.ready();
    if (visible) before_primitive(O, dst);
    const FlatKey key = flat_key();
    FlatVertex proto{};
    put_colour(proto, colour);
    sw_draw_flat_rect(x, y, w, h, colour);
    if (!visible) return;
    FlatVertex v[6];
    quad(v, proto, float(x), float(y), float(x + w), float(y + h));
    O.push_flat(v, 6, key);
    after_primitive(O, dst);
}

template <const HwOps& O>
void tex_rect(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x, uint16_t clut_y,
              uint16_t texpage, bool scaled)
{
    Rect dst{x, y, x + w - 1, y + h - 1};
    const bool visible = w > 0 && h > 0 && clip_to_area(dst) && O.ready();
    if (visible) {
        before_primitive(O, dst);
        before_sampling(O, texture_sources(texpage, clut_x, clut_y));
    }
    if (scaled)
        sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
    else
        sw_draw_textured_rect(x, y, w, h, u0, v0, clut_x, clut_y, texpage);
    if (!visible) return;
    TexVertex proto{};
    proto.r = g_mod_r, proto.g = g_mod_g, proto.b = g_mod_b;
    proto.raw = g_raw_texture ? 1.0f : 0.0f;
    proto.q = 1.0f;
    fill_tex_common(proto, clut_x, clut_y, texpage);
    TexVertex v[6];
    quad(v, proto, float(x), float(y), float(x + w), float(y + h));
    for (TexVertex& t : v) {
        t.uq = t.x == float(x) ? float(u0) : float(u1);
        t.vq = t.y == float(y) ? float(v0) : float(v1);
    }
    push_tex_primitive(O, v, 6, clut_x, clut_y, texpage, dst);
}

template <const HwOps& O>
void op_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint16_t clut_x, uint16_t clut_y,
                           uint16_t texpage)
{
    tex_rect<O>(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, texpage, false);
}

template <const HwOps& O>
void op_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t clut_x,
                                  uint16_t clut_y, uint16_t texpage)
{
    tex_rect<O>(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage, true);
}

// Lines: the rasteriser's walk, each point a one-pixel quad (an s x s block
// at scale s, as the hi-res shadow plots it).
template <const HwOps& O>
void line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, bool shaded)
{
    Rect dst{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
    const bool visible = clip_to_area(dst) && O.ready();
    if (visible) before_primitive(O, dst);
    const FlatKey key = flat_key();
    const bool mask_set = g_mask_set_bit != 0;
    if (shaded)
        sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
    else
        sw_draw_line(x0, y0, x1, y1, c0);
    if (!visible) return;
    constexpr int kPointsPerPush = 256;
    FlatVertex v[kPointsPerPush * 6];
    int nv = 0;
    const int dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    const int steps = std::max(std::max(dx, dy), 1);
    int err = dx - dy, x = x0, y = y0;
    for (int k = 0;; ++k) {
        uint16_t c = c0;
        if (shaded) {
            int out = 0;
            for (int shift = 0; shift < 15; shift += 5) {
                const int a = (c0 >> shift) & 0x1F, b = (c1 >> shift) & 0x1F;
                out |= (a + (k * (b - a)) / steps) << shift;
            }
            c = uint16_t(out);
        }
        FlatVertex proto{};
        put_colour(proto, c);
        proto.a = mask_set ? 1.0f : 0.0f;
        quad(v + nv, proto, float(x), float(y), float(x + 1), float(y + 1));
        nv += 6;
        if (nv == kPointsPerPush * 6) {
            O.push_flat(v, nv, key);
            nv = 0;
        }
        if (x == x1 && y == y1) break;
        const int e2 = 2 * err;
        if (e2 >= -dy) err -= dy, x += sx;
        if (e2 <= dx) err += dx, y += sy;
    }
    if (nv) O.push_flat(v, nv, key);
    after_primitive(O, dst);
}

template <const HwOps& O>
void op_draw_line(int x0, int y0, int x1, int y1, uint16_t colour)
{
    line<O>(x0, y0, colour, x1, y1, colour, false);
}

template <const HwOps& O>
void op_draw_shaded_line(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1)
{
    line<O>(x0, y0, c0, x1, y1, c1, true);
}

// The scaled image as read-out pixels; wrapping read-outs and a card that is
// not up give the 1x read-out.
template <const HwOps& O>
int op_render_display_hires(uint32_t* out, int pitch_bytes, int x, int y, int w, int h)
{
    if (!O.ready() || x < 0 || y < 0 || x + w > kVramWidth || y + h > kVramHeight)
        return sw_render_display(out, pitch_bytes, x, y, w, h);
    if (w < 1 || h < 1 || !out) return 0;
    const int s = O.scale();
    std::vector<uint32_t> rows(size_t(w) * s * size_t(h) * s);
    O.read_image(x, y, w, h, rows.data(), nullptr);
    // A card lost on the way hands the run over; the renderer now in
    // charge shows the frame.
    if (!O.ready()) return g_b->render_display_hires(out, pitch_bytes, x, y, w, h);
    for (int i = 0; i < h * s; ++i) {
        uint32_t* line = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(out) + size_t(i) * pitch_bytes);
        for (int j = 0; j < w * s; ++j) line[j] = card_to_argb(rows[size_t(i) * w * s + j]);
    }
    return w * h * s * s;
}

template <const HwOps& O>
void op_vram_write(int x, int y, uint16_t pixel)
{
    const Rect r{x & (kVramWidth - 1), y & (kVramHeight - 1), x & (kVramWidth - 1), y & (kVramHeight - 1)};
    before_cpu_write(O, r);
    sw_vram_write(x, y, pixel);
    O.up_add(r.x1, r.y1, r.x2, r.y2);
}

template <const HwOps& O>
void op_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src)
{
    if (!src) return;
    for_each_piece(x, y, w, h, [](const Rect& r) { before_cpu_write(O, r); });
    sw_vram_transfer_in(x, y, w, h, src);
    for_each_piece(x, y, w, h, [](const Rect& r) { O.up_add(r.x1, r.y1, r.x2, r.y2); });
}

template <const HwOps& O>
void op_set_draw_area(int left, int top, int right, int bottom)
{
    sw_set_draw_area(left, top, right, bottom);
    O.set_draw_area(g_clip_x1, g_clip_y1, g_clip_x2, g_clip_y2);
}

template <const HwOps& O>
int op_render_wide_display(uint32_t* out, int pitch_bytes, int base_x, int y, int h)
{
    int w = 0, full_h = 0;
    if (!O.ready() || !out || h <= 0 || !O.wide_image(base_x, nullptr, &w, &full_h)) return 0;
    std::vector<uint32_t> all(size_t(w) * size_t(full_h));
    O.wide_image(base_x, all.data(), &w, &full_h);
    if (!O.ready()) return g_b->render_wide_display(out, pitch_bytes, base_x, y, h); // lost on the way
    const int s = full_h / kVramHeight;
    for (int i = 0; i < h * s; ++i) {
        const int row = std::clamp(y * s + i, 0, full_h - 1);
        uint32_t* line = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(out) + size_t(i) * pitch_bytes);
        for (int j = 0; j < w; ++j) line[j] = card_to_argb(all[size_t(row) * w + j]);
    }
    return h * w * s;
}

template <const HwOps& O>
int op_wide_dump_full(uint32_t* out, int capacity_pixels, uint32_t* out_w, uint32_t* out_h, int base_x)
{
    int w = 0, h = 0;
    if (!O.ready() || !out || !O.wide_image(base_x, nullptr, &w, &h) || capacity_pixels < w * h) return 0;
    O.wide_image(base_x, out, &w, &h);
    if (!O.ready()) return g_b->wide_dump_full(out, capacity_pixels, out_w, out_h, base_x); // lost on the way
    for (int i = 0; i < w * h; ++i) out[i] = card_to_argb(out[i]);
    if (out_w) *out_w = uint32_t(w);
    if (out_h) *out_h = uint32_t(h);
    return w * h;
}

// The table of a hardware backend: the shared operations over O, the
// software backend's setters and 1x reads, and the backend's own wide-surface
// operations.
template <const HwOps& O>
constexpr GPUBackend backend_table(const char* name, void (*wide_configure)(int, int),
                                   uint16_t* (*wide_set_target)(int), void (*wide_disable_target)(void),
                                   void (*wide_clear)(int, int, int, uint16_t),
                                   void (*wide_clear_margins)(int, int, int, uint16_t, int))
{
    return GPUBackend{
        name,
        op_init<O>,
        op_set_scale<O>,
        op_scale<O>,
        sw_set_texture_filter,
        sw_texture_filter,
        sw_set_semi_transparency,
        sw_set_mask_bits,
        sw_set_texture_window,
        sw_set_color_modulation,
        sw_set_precise_triangle,
        sw_set_perspective_triangle,
        op_fill_rect<O>,
        op_copy_rect<O>,
        op_draw_flat_triangle<O>,
        op_draw_gouraud_triangle<O>,
        op_draw_textured_triangle<O>,
        op_draw_shaded_textured_triangle<O>,
        op_draw_flat_rect<O>,
        op_draw_textured_rect<O>,
        op_draw_textured_rect_scaled<O>,
        op_draw_line<O>,
        op_draw_shaded_line<O>,
        sw_render_display,
        op_render_display_hires<O>,
        op_vram_write<O>,
        sw_vram_read,
        op_vram_transfer_in<O>,
        sw_vram_transfer_out,
        op_set_draw_area<O>,
        sw_get_draw_area,
        sw_set_draw_offset,
        wide_configure,
        wide_set_target,
        wide_disable_target,
        wide_clear,
        wide_clear_margins,
        op_render_wide_display<O>,
        op_wide_dump_full<O>,
        nullptr,
    };
}

} // namespace hw
