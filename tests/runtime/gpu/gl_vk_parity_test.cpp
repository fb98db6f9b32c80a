// Sequences of GP0 commands through each hardware backend whose batches must
// end up as the software rasteriser draws them, at scales 1 and 2: texture
// windows, 15-bit direct texels with bit 15, semi-transparency under the
// mask bits, a CLUT changed between batched sprites by an upload, a fill, a
// copy and a primitive, VRAM copies out of, into and over what batches draw
// (above 1x from detail only the card holds), flipped and wrapping sprites,
// lines and polylines, and drawing areas changed between batches. Each card
// is compared with the software backend's own image at the same scale.
#include <cstring>
#include <functional>

#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/gl_backend.h"
#include "runtime/gpu/sw_raster.h"

#include "tests/runtime/gpu/gl_vk_fixture.h"

namespace hwtest {
namespace {

// Each case is a fixed list of GP0 writes replayed twice from identical VRAM, first on the
// software backend to record a reference image and then on the card under test. start() rebuilds
// the machine before each replay, software_area() saves the reference, and differences() reads the
// card back and compares every scaled pixel. The software run has to come first, because the next
// start() overwrites its VRAM and because TearDown expects the card to be the selected backend.
const HwTarget* const kTargets[] = {&kGlTarget, &kVkTarget};

// The low four bits give the page's x in steps of 64, so 8 is x 512, and bits 7-8 give the texel
// depth. The same value fits the 0xE1 command and the page half of a polygon's second texture
// word. An 8-bit page is 128 VRAM pixels wide, so texels from u 128 on come out of the 15-bit
// page's data.
constexpr uint32_t kPage4 = 8;              // x 512, 4-bit
constexpr uint32_t kPage8 = 9 | 1u << 7;    // x 576, 8-bit
constexpr uint32_t kPage15 = 10 | 2u << 7;  // x 640, 15-bit
constexpr int kClutY = 480;

// CLUT x is counted in units of 16, so a remainder in x is dropped. Row 480 at x 0 gives 480 << 6
// = 0x7800.
uint32_t clut_word(int x, int y) { return uint32_t(y) << 6 | uint32_t(x / 16); }

// Coordinates are VRAM pixels at 1x. The readers multiply them by the scale, so at scale 2 the
// CLUT row is compared as 512 x 2 pixels starting at row 960.
struct Area {
    const char* what;
    int x, y, w, h;
};
// Where the cases draw, and the textures they draw from.
constexpr Area kAreas[] = {{"drawing", 0, 0, 256, 128}, {"CLUT row", 0, kClutY, 256, 1}, {"pages", 512, 0, 192, 256}};

// Adds to the fixture a repeatable starting state and an exact comparison with a recorded image.
// t() stays the card under test even while start() has the software backend selected.
class HwParity : public HwBackend {
protected:
    // Textures every case draws from: a 4-bit and an 8-bit page over one
    // CLUT row (entry 0 transparent, every fourth entry flagged), a 15-bit
    // page of noise with transparent, flagged and flagged-black texels, and
    // a background whose pixels carry the mask bit in stripes.
    static void textures()
    {
        // All of VRAM is zeroed first, since both replays use the same VRAM and the first one's
        // leftovers outside the uploads could change the second.
        std::vector<uint16_t> clear(size_t(kVramWidth) * kVramHeight, 0);
        g_b->vram_transfer_in(0, 0, kVramWidth, kVramHeight, clear.data());
        std::vector<uint16_t> clut(256);
        // The three channels step differently, so a wrong index shows as a wrong colour. Entry 2
        // has red 10, green 29 and blue 6, which is 0x1BAA. The pattern repeats after 32 entries,
        // except that entries 0 and 1 are replaced below.
        for (int i = 0; i < 256; ++i) clut[i] = uint16_t((i * 5 & 31) | (31 - (i & 31)) << 5 | (i * 3 & 31) << 10);
        for (int i = 0; i < 256; i += 4) clut[i] |= 0x8000;
        clut[0] = 0;
        clut[1] = 0x8000;
        upload(0, kClutY, 256, 1, clut);
        upload(512, 0, 64, 256, noise(64 * 256, 41));
        upload(576, 0, 64, 256, noise(64 * 256, 42));
        std::vector<uint16_t> direct = noise(64 * 256, 43);
        // Where both loops hit the same texel, as at index 14, the second wins and the texel ends
        // up flagged black instead of transparent.
        for (size_t i = 0; i < direct.size(); i += 7) direct[i] = 0;
        for (size_t i = 3; i < direct.size(); i += 11) direct[i] = 0x8000;
        upload(640, 0, 64, 256, direct);
        std::vector<uint16_t> bg = noise(256 * 256, 44);
        // Three pixels without the mask bit alternate with three that have it. The count runs on
        // across rows, and 256 is not a multiple of 6, so the stripes shift from one row to the
        // next.
        for (size_t i = 0; i < bg.size(); ++i) bg[i] = uint16_t((bg[i] & 0x7FFF) | ((i / 3) % 2 ? 0x8000 : 0));
        upload(0, 0, 256, 256, bg);
    }

    // A fresh machine on `renderer` at `scale` with the textures in VRAM.
    void start(const char* renderer, int scale)
    {
        ASSERT_EQ(gpu_select_renderer(renderer), 1);
        gpu_write_gp1(0x00000000u);
        g_b->set_scale(scale);
        // The card's reset works on g_b as well as on its own batches, so it runs only once that
        // card is the selected backend. It also turns the wide surface off, which means a test
        // must set up its own after start().
        if (g_b != &SW_BACKEND) t().reset();
        gp0(0xE3000000u);
        gp0(0xE4000000u | (511u << 10) | 1023u);
        gp0(0xE5000000u);
        // Mask setting and checking go off before textures(), since they also apply to uploads and
        // would change the flags being written.
        gp0(0xE6000000u);
        g_b->set_texture_filter(0);
        textures();
    }

    // The software backend's image of the area at `scale`: VRAM at 1x, its
    // hi-res shadow above.
    static std::vector<uint16_t> software_area(const Area& a, int scale)
    {
        gpu_draws_settle();
        std::vector<uint16_t> out(size_t(a.w) * scale * size_t(a.h) * scale);
        // Both sources hold 16-bit pixels, and only base and pitch differ. At scale 2 the drawing
        // area is copied as 256 rows of 512 pixels.
        const uint16_t* src = scale == 1 ? gpu_vram() : g_hr;
        const int pitch = scale == 1 ? kVramWidth : g_hr_w;
        for (int j = 0; j < a.h * scale; ++j)
            std::memcpy(&out[size_t(j) * a.w * scale], src + size_t(a.y * scale + j) * pitch + size_t(a.x) * scale,
                        sizeof(uint16_t) * size_t(a.w) * scale);
        return out;
    }

    // Pixels of the card over the area whose colour or mask bit differs from
    // the software image; with the first of them.
    int differences(const Area& a, const std::vector<uint16_t>& want, int scale, std::string* first) const
    {
        // The buffers take their size from the reference image, so the card must be running at the
        // scale that image was recorded at, or read() would fill a different number of pixels.
        std::vector<uint32_t> rgba(want.size());
        std::vector<uint8_t> st(want.size());
        t().read(a.x, a.y, a.w, a.h, rgba.data(), st.data());
        int bad = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            const uint16_t p = want[i];
            bool ok = (st[i] & 1) == ((p >> 15) & 1);
            // The card's 8-bit channels are cut to their top five bits and must match exactly, so
            // 0xF8 and 0xFF both count as 31. No slack is given here.
            for (int ch = 0; ch < 3; ++ch) ok &= int((p >> (5 * ch)) & 0x1F) == int((rgba[i] >> (8 * ch)) & 0xFF) >> 3;
            // The counter is only reached for a differing pixel, so each one is counted but only
            // the first goes on to be formatted.
            if (ok || bad++ > 0) continue;
            const int w = a.w * scale;
            char msg[128];
            std::snprintf(msg, sizeof msg, "first at scaled (%d,%d): software %04x card %08x stencil %d",
                          a.x * scale + int(i % size_t(w)), a.y * scale + int(i / size_t(w)), p, rgba[i], st[i]);
            *first = msg;
        }
        return bad;
    }
};

// The function runs once per backend at each scale, so it must issue the same commands every time
// and put back any filter it sets on g_b.
struct Case {
    const char* what;
    std::function<void()> draw;
};

// sprite() is not a member of the fixture and cannot call its protected gp0, hence these free
// versions.
void gp0w(uint32_t w) { gpu_write_gp0(w); }
void gp0l(std::initializer_list<uint32_t> ws)
{
    for (uint32_t w : ws) gpu_write_gp0(w);
}
// Sends the four words of a variable-size textured rectangle: opcode with colour, position, CLUT
// with texture coordinates, and size. It suits opcodes 0x64 to 0x67 only, as the fixed-size
// sprites carry no size word. clut_x must be a multiple of 16, and u and v must stay within 0 to
// 255.
void sprite(uint32_t op, int x, int y, int u, int v, int clut_x, int w, int h)
{
    gp0l({op, vertex(x, y), clut_word(clut_x, kClutY) << 16 | uint32_t(v) << 8 | uint32_t(u),
          uint32_t(h) << 16 | uint32_t(w)});
}

// Runs every case at both scales. An area outside the drawing region is compared too, so a card
// that draws correctly but leaves the CLUT row or the texture pages different still fails.
TEST_P(HwParity, sprites_under_windows_mask_bits_and_blend_modes_agree_with_the_software_backend)
{
    for (int scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        const Case cases[] = {
            {"texture window on a 4-bit and a 15-bit sprite",
             [] {
                 // Window fields count in steps of 8 texels: masked coordinate bits are replaced
                 // by those of the offset. Here u 5 becomes 13 and v 20 becomes 4.
                 gp0w(0xE2000000u | 3u | 2u << 5 | 1u << 10 | 1u << 15);
                 gp0w(0xE1000000u | kPage4);
                 sprite(0x65808080u, 0, 0, 5, 9, 0, 64, 32);
                 // With all five x mask bits set and offset 7, each u becomes 56 plus its low
                 // three bits, so the sprite repeats texel columns 56 to 63 eight times.
                 gp0w(0xE2000000u | 0x1Fu | 7u << 10);
                 gp0w(0xE1000000u | kPage15);
                 sprite(0x65808080u, 64, 0, 0, 0, 0, 64, 32);
                 gp0w(0xE2000000u);
             }},
            {"15-bit texels with bit 15, semi-transparent modes 0-3",
             [] {
                 for (uint32_t m = 0; m < 4; ++m) {
                     // Bits 5-6 select the blend mode. Within a semi-transparent textured sprite
                     // only texels with bit 15 blend, so each sprite mixes blended, opaque and
                     // transparent pixels.
                     gp0w(0xE1000000u | kPage15 | m << 5);
                     sprite(0x66808080u, int(m) * 32, 0, int(m) * 13, 20, 0, 32, 32);
                 }
             }},
            {"mask set and check with semi-transparent 4-bit and 8-bit sprites",
             [] {
                 for (uint32_t m = 0; m < 4; ++m) {
                     // The check is on in all four rounds and setting only in the odd ones, while
                     // the page changes after two, so each depth is drawn with and without
                     // setting.
                     gp0w(0xE6000000u | (m & 1 ? 1u : 0u) | 2u);
                     gp0w(0xE1000000u | (m & 2 ? kPage8 : kPage4) | m << 5);
                     sprite(0x66808080u, int(m) * 32, 0, int(m) * 11, 3, 0, 32, 32);
                 }
                 gp0w(0xE6000000u);
             }},
            {"mask set, no check, semi-transparent and opaque 15-bit sprites",
             [] {
                 gp0w(0xE6000001u);
                 for (uint32_t m = 0; m < 4; ++m) {
                     gp0w(0xE1000000u | kPage15 | m << 5);
                     sprite(0x66808080u, int(m) * 32, 0, int(m) * 7, 40, 0, 32, 32);
                 }
                 // Opaque and modulated: 0x80 leaves red as it is, while 0x60 and 0x40 scale green
                 // to three quarters and blue to half.
                 sprite(0x64406080u, 0, 32, 3, 3, 0, 64, 16);
                 gp0w(0xE6000000u);
             }},
            {"mask check with flat semi-transparent rectangles, lines and triangles",
             [] {
                 gp0w(0xE6000002u);
                 for (uint32_t m = 0; m < 4; ++m) {
                     gp0w(0xE1000000u | m << 5);
                     // Untextured primitives have no texel flag, so every pixel the mask check
                     // lets through is blended.
                     gp0l({0x62000000u | 0x80F040u, vertex(int(m) * 32, 0), (16u << 16) | 32u});
                     gp0l({0x42F0F0F0u, vertex(int(m) * 32, 20), vertex(int(m) * 32 + 30, 28)});
                     gp0l({0x3200F000u, vertex(int(m) * 32, 30), 0x0000F0u, vertex(int(m) * 32 + 31, 30), 0xF00000u,
                           vertex(int(m) * 32, 62)});
                 }
                 gp0w(0xE6000000u);
             }},
            {"a CLUT uploaded, filled, copied and drawn on between batched sprites",
             [] {
                 gp0w(0xE1000000u | kPage4);
                 // All five sprites use the same 16 CLUT entries, and each must show them as they
                 // stood when it was issued. A batch that sampled the CLUT late would give an
                 // earlier sprite a later palette.
                 sprite(0x65808080u, 0, 0, 0, 0, 0, 32, 16);
                 std::vector<uint16_t> other(16);
                 for (int i = 0; i < 16; ++i) other[i] = uint16_t(0x7C00 | i);
                 upload(0, kClutY, 16, 1, other);
                 sprite(0x65808080u, 32, 0, 0, 0, 0, 32, 16);
                 gp0l({0x020000F8u, vertex(0, kClutY), (1u << 16) | 16u}); // fill over it
                 sprite(0x65808080u, 64, 0, 0, 0, 0, 32, 16);
                 gp0l({0x80000000u, vertex(16, kClutY), vertex(0, kClutY), (1u << 16) | 16u}); // copy over it
                 sprite(0x65808080u, 96, 0, 0, 0, 0, 32, 16);
                 // Entries 0-7 turn green while 8-15 keep the colours copied from entries 24-31,
                 // so the last sprite shows both.
                 gp0l({0x6000F800u, vertex(0, kClutY), (1u << 16) | 8u}); // drawn over half of it
                 sprite(0x65808080u, 128, 0, 0, 0, 0, 32, 16);
             }},
            {"copies out of, into and over what batches draw",
             [] {
                 gp0l({0x6000F800u, vertex(0, 0), (16u << 16) | 16u});
                 // The source starts inside the rectangle and runs past it: 12 of its 16 columns
                 // are green and the last 4 are background, so the rectangle must be drawn before
                 // the copy reads.
                 gp0l({0x80000000u, vertex(4, 4), vertex(40, 0), (16u << 16) | 16u}); // out of a waiting rect
                 gp0w(0xE1000000u | kPage15);
                 sprite(0x65808080u, 0, 20, 0, 0, 0, 16, 16);
                 // Overwrites the texels the previous sprite read. That sprite must keep the old
                 // ones and the next must show the new.
                 gp0l({0x80000000u, vertex(0, 40), vertex(640, 0), (16u << 16) | 16u}); // into a waiting page
                 sprite(0x65808080u, 16, 20, 0, 0, 0, 16, 16);
                 // The source overlaps its destination, first moving right and down, then left and
                 // up, so a fixed copy direction or a direct copy within one image would go wrong
                 // in at least one of them.
                 gp0l({0x80000000u, vertex(0, 20), vertex(8, 24), (16u << 16) | 32u}); // overlapping itself
                 gp0l({0x80000000u, vertex(10, 24), vertex(2, 20), (16u << 16) | 32u});
             }},
            {"copies of a triangle and a flipped sprite, and copies under the mask bits",
             [] {
                 gp0l({0x30F80000u, vertex(2, 2), 0x0000F8u, vertex(60, 10), 0x00F800u, vertex(10, 60)});
                 gp0w(0xE1000000u | kPage15 | 1u << 12);
                 sprite(0x65808080u, 64, 0, 40, 10, 0, 32, 32);
                 // At scale 2 the slanted edges have steps that 1x VRAM cannot hold, so the copy
                 // has to take the scaled pixels to match.
                 gp0l({0x80000000u, vertex(0, 0), vertex(128, 0), (64u << 16) | 64u});
                 gp0l({0x80000000u, vertex(60, 0), vertex(192, 0), (64u << 16) | 40u}); // straight after
                 gp0w(0xE6000003u); // pixels VRAM holds at 1x only
                 gp0l({0x80000000u, vertex(192, 100), vertex(0, 64), (28u << 16) | 64u});
                 gp0l({0x80000000u, vertex(200, 80), vertex(64, 80), (40u << 16) | 40u});
                 gp0w(0xE6000000u);
                 gp0w(0xE1000000u);
             }},
            {"flipped sprites, nearest and bilinear",
             [] {
                 // Bit 12 flips in x and bit 13 in y, so u runs downwards from 40 here.
                 gp0w(0xE1000000u | kPage15 | 1u << 12);
                 sprite(0x65808080u, 0, 0, 40, 10, 0, 32, 32);
                 gp0w(0xE1000000u | kPage4 | 1u << 13);
                 sprite(0x65808080u, 32, 0, 40, 60, 0, 32, 32);
                 gp0w(0xE1000000u | kPage8 | 3u << 12);
                 sprite(0x64608040u, 64, 0, 20, 40, 0, 32, 32);
                 // The filter belongs to the backend and no GP0 word changes it, so it is switched
                 // directly and set back at the end.
                 g_b->set_texture_filter(1);
                 gp0w(0xE1000000u | kPage15 | 1u << 12);
                 sprite(0x65808080u, 96, 0, 40, 10, 0, 32, 32);
                 gp0w(0xE1000000u | kPage15);
                 sprite(0x65808080u, 128, 0, 40, 10, 0, 32, 32);
                 g_b->set_texture_filter(0);
                 gp0w(0xE1000000u);
             }},
            {"textured triangles under a window and semi-transparent under the mask check",
             [] {
                 gp0w(0xE2000000u | 3u | 3u << 5 | 2u << 10 | 1u << 15);
                 // A polygon brings its own page in the upper half of the second texture word, so
                 // no 0xE1 is needed. The 15-bit triangle below passes CLUT 0, as direct texels
                 // use none.
                 gp0l({0x24808080u, vertex(0, 0), clut_word(0, kClutY) << 16 | 0x0000u, vertex(60, 4),
                       kPage4 << 16 | 0x0040u, vertex(8, 60), 0x4000u});
                 gp0w(0xE2000000u);
                 gp0w(0xE6000003u);
                 gp0l({0x36808080u, vertex(64, 0), clut_word(0, kClutY) << 16 | 0x0000u, 0x406080u, vertex(124, 4),
                       (kPage8 | 1u << 5) << 16 | 0x0040u, 0x8080FFu, vertex(70, 60), 0x4000u});
                 gp0l({0x26808080u, vertex(128, 0), 0u, vertex(190, 10), (kPage15 | 3u << 5) << 16 | 0x0030u,
                       vertex(140, 62), 0x3000u});
                 gp0w(0xE6000000u);
             }},
            {"shaded lines and polylines, a bilinear sprite under a window, 8 x 8 and 16 x 16 sprites, a Gouraud quad under the mask check",
             [] {
                 gp0l({0x50F80000u, vertex(0, 0), 0x0000F8u, vertex(100, 37)});
                 gp0w(0xE1000000u | 2u << 5);
                 // The terminator stands where the next vertex would begin: in place of a colour
                 // in this shaded polyline, and of a position in the flat one below.
                 gp0l({0x5AF80000u, vertex(0, 40), 0x00F800u, vertex(60, 50), 0x0000F8u, vertex(10, 90), 0x55555555u});
                 gp0l({0x4A80F080u, vertex(120, 5), vertex(200, 100), vertex(130, 120), 0x55555555u});
                 g_b->set_texture_filter(1);
                 gp0w(0xE2000000u | 3u | 2u << 5 | 1u << 10 | 1u << 15);
                 gp0w(0xE1000000u | kPage15);
                 sprite(0x65808080u, 100, 0, 5, 9, 0, 40, 30);
                 gp0w(0xE2000000u);
                 g_b->set_texture_filter(0);
                 gp0w(0xE1000000u | kPage4);
                 gp0l({0x75808080u, vertex(150, 50), clut_word(0, kClutY) << 16 | 0x0304u});
                 gp0l({0x7E808080u, vertex(170, 50), clut_word(0, kClutY) << 16 | 0x0506u});
                 gp0w(0xE6000002u);
                 gp0l({0x3A808080u, vertex(200, 0), 0x0000F8u, vertex(250, 10), 0xF80000u, vertex(205, 60), 0x00F800u,
                       vertex(255, 70)});
                 gp0w(0xE6000000u);
                 gp0w(0xE1000000u);
             }},
            {"sprites running past texel 255 under a negative drawing offset, textured quads nearest and "
             "bilinear",
             [] {
                 // Offsets are 11-bit two's complement, so -20 is sent as 0x7EC. The first sprite
                 // lands at (-20, -8), which leaves 40 x 32 of its 60 x 40 pixels on screen.
                 gp0w(0xE5000000u | (uint32_t(-20) & 0x7FF) | (uint32_t(-8) & 0x7FF) << 11);
                 gp0w(0xE1000000u | kPage8 | 1u << 12);
                 sprite(0x65808080u, 0, 0, 230, 240, 0, 60, 40);
                 gp0w(0xE1000000u | kPage15 | 1u << 5);
                 // Both coordinates pass 255 after six texels and continue from 0, back in the
                 // uploaded part of the page.
                 sprite(0x66808080u, 100, 30, 250, 250, 0, 30, 30);
                 gp0w(0xE5000000u);
                 gp0w(0xE1000000u | kPage4);
                 // Unlike a sprite, the quad interpolates between its corner values, so u goes
                 // down from 240 to 16 instead of wrapping past 255.
                 gp0l({0x2C808080u, vertex(150, 60), clut_word(0, kClutY) << 16 | 0x00F0u, vertex(190, 60),
                       kPage4 << 16 | 0x0010u, vertex(150, 100), 0x20F0u, vertex(190, 100), 0x2010u});
                 g_b->set_texture_filter(1);
                 gp0l({0x2C808080u, vertex(200, 60), clut_word(0, kClutY) << 16 | 0x0000u, vertex(250, 62),
                       (kPage15) << 16 | 0x0020u, vertex(198, 120), 0x4000u, vertex(252, 118), 0x4020u});
                 g_b->set_texture_filter(0);
                 gp0w(0xE1000000u);
             }},
            {"drawing areas changed between batched sprites and rectangles",
             [] {
                 gp0w(0xE1000000u | kPage15);
                 // Both corners are inclusive: (4,4) to (40,20) leaves 37 x 17 pixels of the
                 // sprite. It must be clipped to the area in force when it was issued, even if it
                 // is drawn after the area has moved.
                 gp0w(0xE3000000u | 4u << 10 | 4u);
                 gp0w(0xE4000000u | 20u << 10 | 40u);
                 sprite(0x65808080u, 0, 0, 0, 0, 0, 64, 32);
                 gp0w(0xE3000000u | 8u << 10 | 50u);
                 gp0w(0xE4000000u | 30u << 10 | 100u);
                 sprite(0x65808080u, 30, 0, 9, 9, 0, 64, 32);
                 // Larger than the second area, so it fills all of it and hides the second sprite,
                 // while the first sprite's pixels outside that area must survive.
                 gp0l({0x6000F800u, vertex(0, 0), (64u << 16) | 128u});
                 gp0w(0xE3000000u);
                 gp0w(0xE4000000u | (511u << 10) | 1023u);
             }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            start("software", scale);
            c.draw();
            std::vector<std::vector<uint16_t>> want;
            for (const Area& a : kAreas) want.push_back(software_area(a, scale));
            start(t().name, scale);
            c.draw();
            for (size_t i = 0; i < std::size(kAreas); ++i) {
                std::string first;
                EXPECT_EQ(differences(kAreas[i], want[i], scale, &first), 0) << kAreas[i].what << ": " << first;
            }
        }
    }
}

// The native-wide surface of display base 0 (416 wide, a 48-pixel margin)
// after primitives inside the frame and beyond both of its edges, each card
// against the software backend's surface, as read-out pixels.
TEST_P(HwParity, native_wide_surfaces_agree_with_the_software_backend)
{
    for (int scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        std::vector<uint32_t> want;
        // The software backend goes first and fills the reference; an empty reference marks its
        // turn.
        for (const char* renderer : {"software", t().name}) {
            start(renderer, scale);
            // Must follow start(), since the OpenGL reset sets this back to 1.
            gl::s_wide_fast = 0; // OpenGL draws every batch there too
            // 416 is the 320-pixel frame plus 48 on each side, so frame x -30 lands in surface
            // column 18.
            g_b->wide_configure(416, 48);
            g_b->wide_set_target(0);
            gp0l({0x60F80000u, vertex(-30, 10), (20u << 16) | 80u});
            gp0l({0x30F80000u, vertex(-40, 40), 0x0000F8u, vertex(60, 50), 0x00F800u, vertex(-10, 120)});
            gp0w(0xE1000000u | kPage15 | 1u << 5);
            // Spans x 290 to 349 and so crosses the frame's right edge at 320, as the quad and the
            // line below also do.
            sprite(0x66808080u, 290, 60, 3, 3, 0, 60, 40);
            gp0w(0xE1000000u | kPage4);
            gp0l({0x2C808080u, vertex(300, 120), clut_word(0, kClutY) << 16 | 0x0000u, vertex(360, 122),
                  kPage4 << 16 | 0x0040u, vertex(298, 180), 0x4000u, vertex(362, 178), 0x4040u});
            gp0l({0x50F8F8F8u, vertex(-20, 200), 0x0000F8u, vertex(350, 230)});
            gp0w(0xE1000000u);
            g_b->wide_disable_target();
            std::vector<uint32_t> got(size_t(416) * scale * 512 * scale);
            uint32_t w = 0, h = 0;
            // The dump must fill the buffer exactly: 416 x 512 pixels at scale 1 and 832 x 1024 at
            // scale 2.
            ASSERT_EQ(g_b->wide_dump_full(got.data(), int(got.size()), &w, &h, 0), int(got.size())) << renderer;
            g_b->wide_configure(0, 0);
            gl::s_wide_fast = 1;
            // One pixel of the reference is checked for the rectangle's blue, because two blank
            // surfaces would otherwise compare as equal.
            if (want.empty()) {
                want = got;
                // The rectangle beyond the frame's left edge is there.
                ASSERT_EQ(want[size_t(15 * scale) * w + size_t(48 - 30 + 5) * scale], 0xFF0000FFu);
                continue;
            }
            int bad = 0;
            std::string first;
            for (size_t i = 0; i < got.size(); ++i) {
                if (got[i] == want[i] || bad++ > 0) continue;
                first = "first at (" + std::to_string(i % w) + "," + std::to_string(i / w) + ")";
            }
            EXPECT_EQ(bad, 0) << first;
        }
    }
}

// Each test runs once per card under that card's name, and a card that cannot start is skipped in
// SetUp without affecting the other.
INSTANTIATE_TEST_SUITE_P(Backends, HwParity, ::testing::ValuesIn(kTargets), target_name);

} // namespace
} // namespace hwtest
