// Widescreen at its load values (mode 0, 4:3, no squash): every guest-code
// hook answers what the plain instruction would, and GP0 streams, sent by the
// CPU or walked by DMA channel 2 as a linked list, draw exactly the VRAM they
// drew before the widescreen code existed. The pinned checksums were taken
// from the front end with identity transforms.
#include "tests/runtime/devices/devices_fixture.h"

#include <vector>

#include "runtime/core/psx_hash.h"
#include "runtime/gpu/ws.h"

namespace {

using namespace gpu_front_test;
using namespace devices_test;

uint32_t vram_crc() { return crc32_update(0xFFFFFFFFu, gpu_vram(), sizeof(uint16_t) * kVramWidth * kVramHeight) ^ 0xFFFFFFFFu; }

uint32_t uv(int u, int v, uint32_t attr = 0) { return attr << 16 | uint32_t(v) << 8 | uint32_t(u); }
constexpr uint32_t kClut = (480u << 6) | (512u / 16); // CLUT at (512, 480)
constexpr uint32_t kPage = 0x88;                      // 8-bit texels, page x 8 (VRAM x 512)

// A 32 x 32 texture of 8-bit texels at VRAM x 512 and a 256-colour CLUT
// below it, uploaded by GP0(A0h).
std::vector<uint32_t> texture_upload()
{
    std::vector<uint32_t> w{0xA0000000u, vertex(512, 0), (32u << 16) | 16u};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 16; x += 2) {
            const uint32_t a = uint32_t((x * 2 + y * 7) & 0xFF), b = uint32_t((x * 2 + 1 + y * 5) & 0xFF);
            const uint32_t c = uint32_t((x * 2 + 2 + y * 3) & 0xFF), d = uint32_t((x * 2 + 3 + y) & 0xFF);
            w.push_back(a | b << 8 | (c | d << 8) << 16);
        }
    w.insert(w.end(), {0xA0000000u, vertex(512, 480), (1u << 16) | 256u});
    for (uint32_t i = 0; i < 256; i += 2) {
        const uint32_t c0 = (i * 37u) & 0x7FFFu, c1 = (((i + 1) * 53u) & 0x7FFFu) | (i & 2 ? 0x8000u : 0);
        w.push_back(c0 | c1 << 16);
    }
    return w;
}

struct Stream {
    const char* name;
    std::vector<uint32_t> words;
    uint32_t crc; // VRAM after the stream
};

// Packets placed where widescreen code would look at them: HUD corners,
// full-screen backdrops, polygons past the 4:3 edges, sprites of each size.
std::vector<Stream> streams()
{
    const uint32_t offset_40_8 = 0xE5000000u | (8u << 11) | 40u;
    const uint32_t area_320 = 0xE4000000u | (239u << 10) | 319u;
    return {
        {"polygons inside and past the 4:3 edges",
         {area_320, 0x20102030u, vertex(-40, 10), vertex(60, 20), vertex(10, 90),
          0x28405060u, vertex(280, 100), vertex(400, 100), vertex(280, 180), vertex(400, 180),
          0x300000F8u, vertex(100, 100), 0x00F800u, vertex(200, 120), 0xF80000u, vertex(150, 220),
          0x380000F8u, vertex(-30, 0), 0x00F800u, vertex(350, 0), 0xF80000u, vertex(-30, 30), 0x0000F8u, vertex(350, 30),
          0x2A0000F8u, vertex(10, 200), vertex(60, 200), vertex(10, 230), vertex(60, 230)},
         0x8CDA3C67u},
        {"a full-screen backdrop quad and rectangle",
         {area_320, offset_40_8, 0x28203040u, vertex(0, 0), vertex(320, 0), vertex(0, 240), vertex(320, 240),
          0x60102010u, vertex(0, 0), (240u << 16) | 320u},
         0xFCC81DA4u},
        {"textured quads, sprites and HUD digits",
         {0x2C808080u, vertex(4, 4), uv(0, 0, kClut), vertex(36, 4), uv(31, 0, kPage), vertex(4, 36), uv(0, 31),
          vertex(36, 36), uv(31, 31),
          0x3C808080u, vertex(280, 10), uv(0, 0, kClut), 0x406080u, vertex(316, 12), uv(31, 0, kPage), 0x204060u,
          vertex(282, 40), uv(0, 31), 0x60A0C0u, vertex(314, 44), uv(31, 31),
          0x2E808080u, vertex(100, 60), uv(0, 0, kClut), vertex(132, 60), uv(16, 0, kPage), vertex(100, 76),
          uv(0, 16), vertex(132, 76), uv(16, 16),
          0x64808080u, vertex(8, 200), uv(0, 0, kClut), (16u << 16) | 24u,
          0x64808080u, vertex(28, 200), uv(8, 0, kClut), (16u << 16) | 24u,
          0x66606060u, vertex(290, 210), uv(4, 4, kClut), (8u << 16) | 20u,
          0x74808080u, vertex(160, 120), uv(0, 0, kClut), 0x7C808080u, vertex(300, 220), uv(8, 8, kClut),
          0x6C808080u, vertex(2, 230), uv(5, 5, kClut),
          0xE1003088u, 0x64808080u, vertex(200, 150), uv(10, 10, kClut), (12u << 16) | 12u},
         0x85760E9Du},
        {"rectangles, lines and polylines",
         {0x680000F8u, vertex(1, 1), 0x7000F800u, vertex(300, 4), 0x78F80000u, vertex(-8, 100),
          0x40FFFFFFu, vertex(-20, 50), vertex(340, 60), 0x5000F800u, vertex(0, 239), 0xF80000u, vertex(319, 0),
          0x48F8F800u, vertex(10, 10), vertex(50, 40), vertex(90, 10), 0x55555555u,
          0x5800F8F8u, vertex(200, 10), 0xF800F8u, vertex(250, 60), 0x00F8F8u, vertex(300, 10), 0x55555555u},
         0x9F4C6F9Du},
        {"fills, copies and the environment commands",
         {0x02102030u, vertex(16, 16), (32u << 16) | 48u, 0x80000000u, vertex(16, 16), vertex(600, 300),
          (20u << 16) | 30u, 0xE2000000u | (1u << 10) | 3u, 0xE6000001u,
          0x2C808080u, vertex(400, 300), uv(0, 0, kClut), vertex(440, 300), uv(31, 0, kPage), vertex(400, 340),
          uv(0, 31), vertex(440, 340), uv(31, 31),
          0xE6000002u, 0x28FFFFFFu, vertex(590, 290), vertex(660, 290), vertex(590, 330), vertex(660, 330)},
         0x68D92B2Du},
    };
}

class WsDefaults : public GpuFront {
protected:
    void SetUp() override
    {
        GpuFront::SetUp();
        g_b = &SW_BACKEND;
        // Display enabled, 320 x 240 at (0, 0), as a game shows its frame.
        gpu_write_gp1(0x03000000u);
        gpu_write_gp1(0x08000001u);
        gpu_write_gp1(0x05000000u);
        mdec_last_color_decode_cycle = -100000000;
        for (uint32_t w : texture_upload()) gp0(w);
    }
};

TEST_F(WsDefaults, every_hook_answers_the_plain_instruction)
{
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    EXPECT_EQ(psx_ws_x_margin(), 0);
    EXPECT_EQ(psx_ws_activation_margin(), 0);
    for (int v : {-32768, -321, -1, 0, 1, 159, 320, 321, 32767, 0x12345678}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(psx_ws_angle_widen(v), v);
        EXPECT_EQ(psx_ws_player_x_bound(v), v);
        EXPECT_EQ(psx_ws_depth_bound(v), v);
        EXPECT_EQ(psx_ws_plane_nx(v), v);
        EXPECT_EQ(psx_ws_xclip_bound(v), v);
        EXPECT_EQ(psx_ws_backdrop_x(v), int(int16_t(v)));
        EXPECT_EQ(psx_ws_backdrop_value(v, 1, 7), v);
        EXPECT_EQ(psx_ws_cull_keep_result(v & 1, 1), v & 1);
        EXPECT_EQ(psx_ws_cull_bltz(v), v < 0);
        for (int imm : {0, 1, 224, 320, 0x7FFF}) {
            EXPECT_EQ(psx_ws_cull_slti(v, imm), v < imm);
            EXPECT_EQ(psx_ws_cull_slti_lower(v, imm), v < int16_t(imm));
        }
        EXPECT_EQ(psx_ws_aspect_cone_result(0x1000, v & 1, 0x80010000, 10, 20, 30), v & 1);
    }
    int x = 20, w = 30;
    ws_expand_fullscreen_rect(&x, 0, &w, 240);
    EXPECT_EQ(x, 20);
    EXPECT_EQ(w, 30);
    EXPECT_EQ(ws_nw_hud_shift(300, 10), 0);
    EXPECT_EQ(ws_sprt_fixed_transform(&x, 0, 16), 0);
    EXPECT_EQ(x, 20);
}

TEST_F(WsDefaults, gp0_streams_draw_the_same_vram_as_before)
{
    for (const Stream& s : streams()) {
        SetUp();
        for (uint32_t w : s.words) gp0(w);
        EXPECT_EQ(gp0_state, kGp0Idle) << s.name;
        EXPECT_EQ(vram_crc(), s.crc) << s.name << std::hex << " 0x" << vram_crc();
    }
}

// The same packets as one ordering table in RAM: each stream's packets hang
// from their own layer, with empty nodes between, and channel 2 walks it.
TEST_F(WsDefaults, a_linked_list_walked_by_dma_draws_the_same_vram_as_before)
{
    uint32_t at = 0x10000;
    const uint32_t first = at;
    for (const Stream& s : streams()) {
        // Split the stream into packets of at most 16 words at command
        // boundaries (GP0 collects them the same either way).
        size_t i = 0;
        while (i < s.words.size()) {
            size_t n = std::min<size_t>(16, s.words.size() - i);
            put_ram_word(at, at + 4);
            at += 4;
            put_ram_word(at, (uint32_t(n) << 24) | (at + 4 + 4 * uint32_t(n)));
            for (size_t k = 0; k < n; ++k) put_ram_word(at + 4 + 4 * uint32_t(k), s.words[i + k]);
            at += 4 + 4 * uint32_t(n);
            i += n;
        }
    }
    put_ram_word(at, 0x00FFFFFFu);
    reg_write(kDpcr, kAllChannelsOn);
    start_channel(2, 0x80000000u | first, 0, kToDevice | kList);
    run(2000000);
    EXPECT_EQ(gp0_state, kGp0Idle);
    EXPECT_EQ(vram_crc(), 0xCC1A8D8Du) << std::hex << " 0x" << vram_crc();
}

} // namespace
