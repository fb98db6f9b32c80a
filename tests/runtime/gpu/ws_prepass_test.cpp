// The display-list pre-pass and the UI transforms: ordering tables built in
// RAM (and in the mods' GPU window) give the candidates of their top layer,
// grouped by page, CLUT and band into anchors; DMA channel 2 runs the
// pre-pass and GP0 then squashes the candidates; tags and non-rectangular
// quads are left alone; and the native-wide HUD shift, full-screen widening,
// backdrop stretch, drawing-area bounds and backdrop classification.
#include "tests/runtime/gpu/ws_fixture.h"

#include <cstring>
#include <vector>

#include "tests/runtime/devices/devices_fixture.h"

namespace {

using namespace ws_test;
using Packet = std::vector<uint32_t>;
using Node = std::vector<Packet>; // empty: an empty ordering-table node

// CLUT attribute word with the row in the upper bits and x in steps of 16 below: row 480, x 512.
// The expected draw calls show the same pair as "512,480".
constexpr uint32_t kClut = (480u << 6) | (512u / 16);
// One row below kClut, so a sprite can differ from its neighbour in CLUT alone.
constexpr uint32_t kOtherClut = (481u << 6) | (512u / 16);
constexpr uint32_t kPage = 0x88;

// Packs a texture coordinate word: u in bits 0-7, v in bits 8-15, and the CLUT or page attribute
// in the upper half. Nothing is masked, so u and v must stay within 0..255 or they spill into the
// field above.
uint32_t uv(int u, int v, uint32_t attr = 0) { return attr << 16 | uint32_t(v) << 8 | uint32_t(u); }

// A variable-size textured rectangle: four words, the last holding height and width. Tests that
// index packet words or add up node lengths rely on that count.
Packet sprite(int x, int y, int w, int h, uint32_t clut = kClut)
{
    return {0x64808080u, vertex(x, y), uv(0, 0, clut), uint32_t(h) << 16 | uint32_t(w)};
}
// Command 0x7C implies the 16x16 size, so the packet has three words and no size word. The
// pre-pass has to take the width from the command itself.
Packet sprite16(int x, int y) { return {0x7C808080u, vertex(x, y), uv(0, 0, kClut)}; }
// Nine words: the command, then a position and a texture word per vertex. Vertices go top left,
// top right, bottom left, bottom right, so an upright rectangle has xs like {40, 56, 40, 56}. The
// CLUT travels with the first texture word and the page with the second.
Packet textured_quad(const int xs[4], const int ys[4])
{
    return {0x2C808080u, vertex(xs[0], ys[0]), uv(0, 0, kClut), vertex(xs[1], ys[1]), uv(8, 0, kPage),
            vertex(xs[2], ys[2]), uv(0, 8), vertex(xs[3], ys[3]), uv(8, 8)};
}

// Base for tests that write ordering tables by hand and walk them directly. The squash is set up
// as three quarters, so a width of 16 becomes 12, and the automatic UI squash is on, without which
// the walk collects nothing.
class WsPrepass : public WsTest {
protected:
    void SetUp() override
    {
        WsTest::SetUp();
        squash_3_4();
        ws_auto_ui_squash = 1;
    }

    // Writes the nodes as a linked list from base (RAM, or the mods' GPU
    // window at 0xF00000) and returns the address of each packet's command.
    std::vector<uint32_t> build(uint32_t base, const std::vector<Node>& nodes, uint32_t end = 0xFFFFFFu)
    {
        std::vector<uint32_t> packets;
        uint32_t at = base;
        for (size_t i = 0; i < nodes.size(); ++i) {
            uint32_t n = 0;
            for (const Packet& p : nodes[i]) n += uint32_t(p.size());
            // Nodes lie back to back, so the next header follows this node's words: a node at
            // 0x10004 holding one four-word sprite links to 0x10018. The last node links to the
            // end marker instead.
            const uint32_t next = i + 1 < nodes.size() ? at + 4 + 4 * n : end;
            // The word count has only the top byte of the header, so one node can hold at most 255
            // words. The 32 sprites of the dense test take 128.
            put(at, n << 24 | (next & 0xFFFFFFu));
            uint32_t w = at + 4;
            for (const Packet& p : nodes[i]) {
                // Records carry addresses cut to 21 bits and word-aligned, also for lists in the
                // mods' window: a command at 0xF00108 is returned as 0x100108. Tests compare these
                // values with packet_addr and use them as source addresses.
                packets.push_back(w & 0x1FFFFCu);
                for (uint32_t word : p) put(w, word), w += 4;
            }
            at = w;
        }
        return packets;
    }
    // Stores one word where the walk will look for it. Addresses from 0xF00000 up go to the mods'
    // window, the rest to main RAM, folded into 2 MiB.
    static void put(uint32_t address, uint32_t value)
    {
        const uint32_t a = address & 0xFFFFFCu;
        if (a >= 0xF00000u) {
            std::memcpy(mod_gpu_dma_memory + (a - 0xF00000u), &value, 4);
            // Raises the used size to cover this word and does not lower it. Addresses at or past
            // that size are not read from the window, so a list written without this would not be
            // found.
            mod_gpu_dma_memory_used = std::max(mod_gpu_dma_memory_used, a - 0xF00000u + 4);
        } else {
            std::memcpy(ram + (a & 0x1FFFFFu), &value, 4);
        }
    }
    // The anchors in record order, which the tests expect to be the order of the packets in the
    // list.
    static std::vector<int> anchors()
    {
        std::vector<int> out;
        for (int i = 0; i < ws_ui_prepass_count; ++i) out.push_back(ws_ui_prepass[i].anchor);
        return out;
    }
    static std::vector<Node> empties(int n) { return std::vector<Node>(size_t(n)); }
};

// Joins node lists so that a table can be written as runs of empty nodes with filled ones between.
// The left side is taken by value, so the caller's list stays as it was.
std::vector<Node> operator+(std::vector<Node> a, const std::vector<Node>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Layers are counted from the first empty node, and 0xFFFF is the rank when no layer holds a
// candidate. This is why most later tests start their list with an empty node: without it their
// sprites would be ignored.
TEST_F(WsPrepass, packets_before_the_first_empty_node_yield_nothing)
{
    build(0x10000, {{sprite(10, 10, 8, 8)}, {sprite(20, 10, 8, 8)}, {}});
    gpu_ws_prepass_linked_list(0x10000);
    EXPECT_EQ(ws_ui_prepass_count, 0);
    EXPECT_EQ(ws_ui_prepass_rank, 0xFFFF);
}

// Nodes later in the list are drawn later and so lie on top. The last node comes after eight empty
// ones, which counted from zero gives layer 7; the sprite after the first four is in a lower layer
// and is dropped.
TEST_F(WsPrepass, only_the_top_layer_is_kept)
{
    const auto packets = build(0x10000, empties(4) + std::vector<Node>{{sprite(10, 10, 8, 8)}} + empties(4) +
                                            std::vector<Node>{{sprite(200, 10, 8, 8), sprite16(40, 100)}});
    gpu_ws_prepass_linked_list(0x10000);
    EXPECT_EQ(ws_ui_prepass_rank, 7);
    ASSERT_EQ(ws_ui_prepass_count, 2);
    EXPECT_EQ(ws_ui_prepass[0].packet_addr, packets[1]);
    EXPECT_EQ(ws_ui_prepass[1].packet_addr, packets[2]);
    EXPECT_EQ(ws_ui_prepass[0].layer, 7);
    EXPECT_EQ(ws_ui_prepass[1].x, 40);
    EXPECT_EQ(ws_ui_prepass[1].width, 16);
}

// The anchor is 0, 160 or 320 according to the third of the screen that holds the middle of the
// whole group. Sprites at 100..108 and 128..136 have a gap of 20 and join; their span 100..136 has
// its middle at 118, so both get 160, though the first alone, with its middle at 104, would get 0.
// In the CLUT and band cases the gap is just 12, so the differing attribute is what keeps the two
// apart.
TEST_F(WsPrepass, neighbours_with_the_same_page_clut_and_band_share_an_anchor)
{
    struct Case {
        const char* name;
        std::vector<Packet> sprites;
        // The expected anchor of each sprite, in the order of the sprites and not of the groups.
        std::vector<int> anchors;
    } cases[] = {
        {"digits 20 apart: one group about the middle", {sprite(100, 200, 8, 8), sprite(128, 200, 8, 8)}, {160, 160}},
        {"30 apart: the left one alone in the left third", {sprite(90, 200, 8, 8), sprite(128, 200, 8, 8)}, {0, 160}},
        {"a chain of three joins transitively",
         {sprite(240, 200, 8, 8), sprite(60, 200, 8, 8), sprite(80, 200, 8, 8), sprite(100, 200, 8, 8)},
         {320, 0, 0, 0}},
        {"another CLUT is another group", {sprite(90, 200, 8, 8), sprite(110, 200, 8, 8, kOtherClut)}, {0, 160}},
        {"another band of lines is another group", {sprite(90, 200, 8, 8), sprite(110, 150, 8, 8)}, {0, 160}},
        {"the right third", {sprite(280, 10, 16, 16)}, {320}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        build(0x10000, {{}, c.sprites});
        gpu_ws_prepass_linked_list(0x10000);
        EXPECT_EQ(anchors(), c.anchors);
        EXPECT_EQ(ws_auto_ui_dense, 0);
    }
}

// In a dense frame all candidates share the centre anchor 160, so a full page of text or icons
// shrinks as one piece instead of splitting into thirds. The limit is exactly 32.
TEST_F(WsPrepass, thirty_two_candidates_make_the_frame_dense)
{
    std::vector<Packet> many;
    // Steps of 9 keep the last sprite at x 279, inside the 320-pixel frame, and the rows spread
    // over four heights.
    for (int i = 0; i < 32; ++i) many.push_back(sprite(i * 9, 10 + (i % 4) * 30, 8, 8));
    build(0x10000, {{}, many});
    gpu_ws_prepass_linked_list(0x10000);
    EXPECT_EQ(ws_auto_ui_dense, 1);
    EXPECT_EQ(anchors(), std::vector<int>(32, 160));
    ws_gte_game_mode_cfg = 1; // gameplay frames are never dense
    // The game-mode setting alone is not what the test relies on: the GTE stamp is also set to the
    // current frame, so that it counts as gameplay. The first sprite then returns to its own left
    // anchor.
    ws_last_gte_stamp = int(kFrame);
    gpu_ws_prepass_linked_list(0x10000);
    EXPECT_EQ(ws_auto_ui_dense, 0);
    EXPECT_EQ(ws_ui_prepass[0].anchor, 0);
    many.pop_back();
    // The game mode is switched off again so that the count of 31 alone decides the result.
    ws_gte_game_mode_cfg = 0;
    build(0x10000, {{}, many});
    gpu_ws_prepass_linked_list(0x10000);
    EXPECT_EQ(ws_auto_ui_dense, 0) << "31 candidates";

    // Settings and VRAM reads between the sprites are not candidates: a
    // lone HUD sprite among them keeps its left anchor.
    std::vector<Packet> settings{sprite(10, 200, 8, 8)};
    // Sixteen rounds add 32 packets that are not candidates. Were they counted, the frame would
    // reach the dense limit and the lone sprite would move to anchor 160.
    for (int i = 0; i < 16; ++i) {
        settings.push_back(Packet{0xE1000208u});
        settings.push_back(Packet{0xC0000000u, vertex(10, 10), 0x00100010u});
    }
    build(0x10000, {{}, settings});
    gpu_ws_prepass_linked_list(0x10000);
    EXPECT_EQ(ws_auto_ui_dense, 0);
    EXPECT_EQ(anchors(), std::vector<int>{0});
}

// Each packet is walked alone after one empty node, so the count is 1 or 0 for that packet by
// itself. The panel is 200 by 100, past both half of 320 and a quarter of 240, so it is taken for
// a background and not a HUD element. The skewed quad has one x of 41 instead of 40, which is
// enough to refuse it.
TEST_F(WsPrepass, what_counts_as_a_candidate)
{
    const int square_x[4] = {40, 56, 40, 56}, square_y[4] = {10, 10, 26, 26};
    const int skew_x[4] = {40, 56, 41, 56};
    const int panel_x[4] = {0, 200, 0, 200}, panel_y[4] = {0, 0, 100, 100};
    struct Case {
        const char* name;
        Packet packet;
        int count;
    } cases[] = {
        {"a textured rectangle", sprite(10, 10, 8, 8), 1},
        {"an axis-aligned textured quad", textured_quad(square_x, square_y), 1},
        {"a quad with one vertex off its corner", textured_quad(skew_x, square_y), 0},
        {"a panel wider than half and taller than a quarter", textured_quad(panel_x, panel_y), 0},
        {"a full-screen rectangle", sprite(0, 0, 320, 240), 0},
        {"a rectangle of width 0", sprite(0, 0, 0, 8), 0},
        {"an 8x8 sprite", Packet{0x74808080u, vertex(4, 4), uv(0, 0, kClut)}, 1},
        {"a flat triangle", Packet{0x20FFFFFFu, vertex(0, 0), vertex(8, 0), vertex(0, 8)}, 0},
        {"a VRAM copy", Packet{0x80000000u, vertex(10, 10), vertex(100, 10), 0x00100010u}, 0},
        {"a VRAM read", Packet{0xC0000000u, vertex(10, 10), 0x00100010u}, 0},
        {"a draw-mode word", Packet{0xE1000208u}, 0},
    };
    for (const Case& c : cases) {
        build(0x10000, {{}, {c.packet}});
        gpu_ws_prepass_linked_list(0x10000);
        EXPECT_EQ(ws_ui_prepass_count, c.count) << c.name;
    }
}

TEST_F(WsPrepass, the_walk_stops_at_uploads_and_odd_packets_and_gives_up_on_endless_lists)
{
    // An upload ends the node's packets; the candidate after it is not seen.
    build(0x10000, {{}, {sprite(10, 10, 8, 8), {0xA0000000u, 0, 0x00010001u}, sprite(30, 10, 8, 8)}});
    // The sprite before the upload stays collected: stopping at an upload ends the node's packets
    // but does not discard what was found.
    gpu_ws_prepass_linked_list(0x10000);
    EXPECT_EQ(ws_ui_prepass_count, 1);

    // A node that points back at itself never ends.
    put(0x20000, 0x00000000u | 0x20004u);
    // The link goes back to the empty node at 0x20000, so the two nodes form a loop and each lap
    // meets the sprite again. When the walk gives up it drops its candidates, hence the count of 0
    // and not a partial result.
    put(0x20004, 4u << 24 | 0x20000u);
    for (uint32_t k = 0; k < 4; ++k) put(0x20008 + 4 * k, sprite(10, 10, 8, 8)[k]);
    gpu_ws_prepass_linked_list(0x20000);
    EXPECT_EQ(ws_ui_prepass_count, 0);
}

TEST_F(WsPrepass, the_walk_ends_where_channel_two_does_at_any_end_marker)
{
    // The channel ends a list at any next address with bit 23 set; a walk
    // that went on from RAM's start met no end and dropped what it found.
    for (const uint32_t end : {0xFFFFFFu, 0x800000u, 0xFF0000u}) {
        build(0x10000, {{}, {sprite(10, 10, 8, 8)}}, end);
        gpu_ws_prepass_linked_list(0x10000);
        EXPECT_EQ(ws_ui_prepass_count, 1) << std::hex << end;
    }
}

// Addresses in the window have bit 23 set, like an end marker, yet the links between these nodes
// must be followed. The walk therefore has to tell used window addresses from end markers, and the
// used size is what separates them.
TEST_F(WsPrepass, lists_in_the_mods_gpu_window_are_read_there)
{
    const auto packets = build(0xF00100, {{}, {sprite(280, 10, 16, 16)}});
    gpu_ws_prepass_linked_list(0xF00100);
    ASSERT_EQ(ws_ui_prepass_count, 1);
    EXPECT_EQ(ws_ui_prepass[0].packet_addr, packets[0]);
    EXPECT_EQ(ws_ui_prepass[0].anchor, 320);
    // Past the window's used size the same address is main RAM (empty here).
    mod_gpu_dma_memory_used = 0x100;
    gpu_ws_prepass_linked_list(0xF00100);
    EXPECT_EQ(ws_ui_prepass_count, 0);
}

TEST_F(WsPrepass, nothing_is_collected_unless_the_view_is_squashed)
{
    struct Case {
        const char* name;
        void (*change)();
    } cases[] = {
        {"automatic UI squash off", [] { ws_auto_ui_squash = 0; }},
        {"no squash factor", [] { ws_xnum = ws_xden; }},
        {"a plain 4:3 frame", [] { ws_full_2d = 0; }},
    };
    for (const Case& c : cases) {
        // Run again for each case to undo the setting the case before it changed.
        SetUp();
        build(0x10000, {{}, {sprite(10, 10, 8, 8)}});
        gpu_ws_prepass_linked_list(0x10000);
        // A control: the same list gives a candidate before the change. The 0 afterwards then
        // shows both that the walk declines and that the earlier record is cleared.
        EXPECT_EQ(ws_ui_prepass_count, 1);
        c.change();
        gpu_ws_prepass_linked_list(0x10000);
        EXPECT_EQ(ws_ui_prepass_count, 0) << c.name;
    }
}

// Through DMA channel 2: the pre-pass sees the list before GP0 draws it.
class WsPrepassDma : public WsPrepass {
protected:
    void SetUp() override
    {
        // The channels must be enabled before a test starts one, or the list would not be
        // transferred.
        WsPrepass::SetUp();
        devices_test::reg_write(devices_test::kDpcr, devices_test::kAllChannelsOn);
    }
    // Sends a list that build() has already written through channel 2 and lets the devices run
    // long enough to draw it. The call log is cleared first, so that it holds the draws of this
    // list alone.
    void send(uint32_t list)
    {
        gpu_front_test::g_calls.clear();
        devices_test::start_channel(2, 0x80000000u | list, 0, devices_test::kToDevice | devices_test::kList);
        devices_test::run(100000);
    }
};

// Each x moves to three quarters of its distance from the anchor. 280 about 320 is 320 - 30 = 290;
// 10 about 0 is 7.5, drawn at 8; 150 about 160 is 160 - 7.5, drawn at 152, so halves round away
// from the anchor. The sprite of width 1 keeps its width and is drawn unscaled, yet still counts
// as transformed.
TEST_F(WsPrepassDma, hud_sprites_are_squashed_about_their_anchor)
{
    build(0x10000, {{}, {sprite(280, 10, 16, 16), sprite(10, 40, 1, 4), sprite(150, 100, 20, 8)}});
    send(0x10000);
    EXPECT_EQ(calls({"draw_"}), (std::vector<std::string>{
                                    "draw_textured_rect_scaled(290,10,12,16,0,0,16,16,512,480,0)",
                                    "draw_textured_rect(8,40,1,4,0,0,512,480,0)",
                                    "draw_textured_rect_scaled(152,100,15,8,0,0,20,8,512,480,0)",
                                }));
    EXPECT_EQ(ws_auto_ui_candidate_count, 3u);
    EXPECT_EQ(ws_auto_ui_transform_count, 3u);
}

TEST_F(WsPrepassDma, a_tagged_packet_is_left_to_its_tag)
{
    const auto packets = build(0x10000, {{}, {sprite(280, 10, 16, 16)}});
    // The game's sprite routine tags the packet with anchor 280 (its own x).
    ws_anchor_addr = 0x80004000u;
    const uint32_t anchor = 280;
    std::memcpy(ram + 0x4000, &anchor, 4);
    g_mini_cpu.gpr[4] = 0x80000000u | packets[0];
    psx_ws_sprite_tag(&g_mini_cpu);
    send(0x10000);
    // About its own x of 280 the sprite stays in place and just narrows to 12. The automatic
    // anchor 320 would have put it at 290, so the result tells which of the two rules ran.
    EXPECT_EQ(calls({"draw_"}),
              (std::vector<std::string>{"draw_textured_rect_scaled(280,10,12,16,0,0,16,16,512,480,0)"}));
    EXPECT_EQ(ws_auto_ui_transform_count, 0u);

    // The automatic transforms themselves decline a tagged packet.
    gp0_cmd_source_addr = packets[0];
    int x = 280, w = 16;
    EXPECT_EQ(ws_auto_ui_transform_rect(&x, 10, &w, 16), 0);
    EXPECT_EQ(x, 280);
    int xs[4] = {280, 296, 280, 296};
    const int ys[4] = {10, 10, 26, 26};
    ws_auto_ui_transform_quad(xs, ys);
    EXPECT_EQ(xs[0], 280);
}

// A squash factor with a zero denominator (a broken setting) squashes
// nothing, tagged or not, instead of dividing by it.
TEST_F(WsPrepassDma, a_zero_squash_denominator_leaves_every_packet_alone)
{
    ws_xden = 0;
    // The first sprite gets a tag and the second does not, so both paths to the squash are covered
    // by one list.
    const auto packets = build(0x10000, {{}, {sprite(280, 10, 16, 16), sprite(150, 100, 20, 8)}});
    ws_anchor_addr = 0x80004000u;
    const uint32_t anchor = 280;
    std::memcpy(ram + 0x4000, &anchor, 4);
    g_mini_cpu.gpr[4] = 0x80000000u | packets[0];
    psx_ws_sprite_tag(&g_mini_cpu);
    send(0x10000);
    EXPECT_EQ(calls({"draw_"}), (std::vector<std::string>{
                                    "draw_textured_rect(280,10,16,16,0,0,512,480,0)",
                                    "draw_textured_rect(150,100,20,8,0,0,512,480,0)",
                                }));
    EXPECT_EQ(ws_ui_prepass_count, 0);
    gp0_cmd_source_addr = packets[0];
    int x = 280;
    EXPECT_EQ(ws_sprt_fixed_transform(&x, 10, 16), 0);
    EXPECT_EQ(x, 280);
}

TEST_F(WsPrepass, the_automatic_transforms_need_a_record_and_a_rectangular_shape)
{
    const auto packets = build(0x10000, {{}, {sprite(280, 10, 16, 16), sprite(8, 30, 1, 1)}});
    gpu_ws_prepass_linked_list(0x10000);
    // The source address selects the record, which supplies the anchor; the shape comes from the
    // arguments. That is why a quad can be tried here against the record of a rectangle: 280
    // becomes 290, and 296 becomes 320 - 18 = 302.
    gp0_cmd_source_addr = packets[0];
    int xs[4] = {280, 296, 280, 296};
    const int ys[4] = {10, 10, 26, 26};
    ws_auto_ui_transform_quad(xs, ys);
    EXPECT_EQ(std::vector<int>(xs, xs + 4), (std::vector<int>{290, 302, 290, 302}));
    int skew[4] = {280, 296, 281, 296};
    ws_auto_ui_transform_quad(skew, ys);
    EXPECT_EQ(skew[2], 281) << "not axis-aligned";
    gp0_cmd_source_addr = packets[1];
    int x = 8, w = 1;
    EXPECT_EQ(ws_auto_ui_transform_rect(&x, 30, &w, 1), 1);
    EXPECT_EQ(x, 6);
    EXPECT_EQ(w, 1) << "a width of 1 stays 1";
    gp0_cmd_source_addr = 0x30000;
    x = 8;
    EXPECT_EQ(ws_auto_ui_transform_rect(&x, 30, &w, 1), 0) << "no record";
    gp0_cmd_source_addr = 0xFFFFFFFFu;
    EXPECT_EQ(ws_auto_ui_transform_rect(&x, 30, &w, 1), 0) << "unknown source";
}

// The return value is the new width, or 0 when the sprite is left alone, in which case x must not
// change either. With the pivot rule on, 300 about 320 gives 320 - 15 = 305 and the width 16 gives
// 12.
TEST_F(WsPrepass, fixed_size_sprites_fall_back_to_the_hud_pivot)
{
    gp0_cmd_source_addr = 0x30000;
    int x = 300;
    EXPECT_EQ(ws_sprt_fixed_transform(&x, 10, 16), 0) << "no record, no pivot rule";
    ws_hud_sprt = 1;
    EXPECT_EQ(ws_sprt_fixed_transform(&x, 10, 16), 12);
    EXPECT_EQ(x, 305) << "about the right edge";
    struct Pivot {
        int x, w, pivot;
    } pivots[] = {{0, 16, 0}, {90, 16, 0}, {100, 16, 160}, {200, 16, 160}, {210, 16, 320}};
    for (const Pivot& p : pivots) EXPECT_EQ(ws_hud_pivot(p.x, p.w), p.pivot) << p.x;
}

class WsNativeWide : public WsTest {
protected:
    void SetUp() override
    {
        WsTest::SetUp();
        native_wide_16_9();
    }
};

// A 16:9 view adds 53 pixels on each side of the 320-pixel frame, and HUD elements move by that
// amount without being scaled. Left and right ones go outwards and central ones stay. A packet
// qualifies through the corners setting or by its address lying in the left-HUD range, which
// includes its low end and not its high end.
TEST_F(WsNativeWide, hud_elements_move_to_the_new_edges)
{
    ws_nw_hud_corners = 1;
    gp0_cmd_source_addr = 0x10000;
    EXPECT_EQ(ws_nw_hud_shift(10, 20), -53);
    EXPECT_EQ(ws_nw_hud_shift(150, 20), 0);
    EXPECT_EQ(ws_nw_hud_shift(300, 20), 53);
    ws_nw_hud_corners = 0;
    EXPECT_EQ(ws_nw_hud_shift(10, 20), 0) << "not a HUD packet";
    ws_nw_left_hud_packet_lo = 0x10000;
    ws_nw_left_hud_packet_hi = 0x10100;
    EXPECT_EQ(ws_nw_hud_shift(10, 20), -53);
    gp0_cmd_source_addr = 0x10100;
    EXPECT_EQ(ws_nw_hud_shift(10, 20), 0) << "the range excludes its end";
    gp0_cmd_source_addr = 0xFFFFFFFFu;
    EXPECT_EQ(ws_nw_hud_shift(10, 20), 0) << "unknown source";

    // A tagged packet shifts only when tagged rectangles are asked for.
    ws_nw_hud_corners = 1;
    ws_anchor_addr = 0x80004000u;
    g_mini_cpu.gpr[4] = 0x80010000u;
    psx_ws_sprite_tag(&g_mini_cpu);
    // The tag was set for 0x10000 and the command being drawn is at 0x10004, one word on; it must
    // still count as tagged.
    gp0_cmd_source_addr = 0x10004;
    EXPECT_EQ(ws_nw_hud_shift(10, 20), 0);
    ws_nw_hud_tag_rects = 1;
    EXPECT_EQ(ws_nw_hud_shift(10, 20), -53);

    // Through GP0: a 16x16 sprite at the right edge.
    ws_anchor_addr = 0;
    gpu_front_test::g_calls.clear();
    for (uint32_t w : {0x7C808080u, vertex(300, 10), uv(0, 0, kClut)}) gpu_write_gp0(w);
    EXPECT_EQ(calls({"draw_"}), (std::vector<std::string>{"draw_textured_rect(353,10,16,16,0,0,512,480,0)"}));
}

// Widening is about x 160 by 426/320. Edges at 0 and 320 go to -53 and 373; the band from 20 to
// 300 lies 140 to either side, which becomes 186, giving -26 and 346. So a backdrop may stop up to
// 20 pixels short of an edge, while one ending at 295 is left alone.
TEST_F(WsNativeWide, full_screen_rectangles_and_backdrops_widen)
{
    int x = 0, w = 320;
    ws_expand_fullscreen_rect(&x, 0, &w, 240);
    EXPECT_EQ(x, -53);
    EXPECT_EQ(w, 426);
    x = 0;
    w = 300;
    ws_expand_fullscreen_rect(&x, 0, &w, 240);
    EXPECT_EQ(w, 300) << "not full-screen";

    ws_nw_backdrop = 1;
    struct Case {
        const char* name;
        int xs[4], ys[4];
        int want[4];
    } cases[] = {
        {"a full-screen quad", {0, 320, 0, 320}, {0, 0, 240, 240}, {-53, 373, -53, 373}},
        {"a band 64 lines tall reaching both edges", {20, 300, 20, 300}, {100, 100, 164, 164}, {-26, 346, -26, 346}},
        {"63 lines", {0, 320, 0, 320}, {100, 100, 163, 163}, {0, 320, 0, 320}},
        {"short of the right edge", {0, 295, 0, 295}, {0, 0, 240, 240}, {0, 295, 0, 295}},
        {"a vertex in the middle", {0, 320, 160, 320}, {0, 0, 240, 240}, {0, 320, 160, 320}},
    };
    for (const Case& c : cases) {
        int xs[4];
        // The stretch changes the coordinates in place, so it works on a copy of the constant
        // case.
        std::copy(c.xs, c.xs + 4, xs);
        ws_nw_backdrop_stretch_quad(xs, c.ys);
        EXPECT_EQ(std::vector<int>(xs, xs + 4), std::vector<int>(c.want, c.want + 4)) << c.name;
    }
}

// The function gives the right bound as its return value too: 319 + 53 = 372. An area that belongs
// to no displayed frame keeps its own bounds, so drawing into off-screen buffers is not widened.
TEST_F(WsNativeWide, the_drawing_area_of_the_displayed_frame_widens)
{
    draw_area(0, 0, 319, 239);
    int left = 0, right = 0;
    EXPECT_EQ(draw_area_host_x_bounds(&left, &right), 372);
    EXPECT_EQ(left, -53);
    draw_area(640, 0, 959, 239); // not shown, not remembered
    EXPECT_EQ(draw_area_host_x_bounds(&left, &right), 959);
    EXPECT_EQ(left, 640);
    // A triangle just left of the 4:3 frame is drawn (into the wide pass).
    draw_area(0, 0, 319, 239);
    gpu_front_test::g_calls.clear();
    for (uint32_t w : {0x20FFFFFFu, vertex(-40, 10), vertex(-10, 10), vertex(-40, 30)}) gpu_write_gp0(w);
    EXPECT_EQ(calls({"draw_"}), (std::vector<std::string>{"draw_flat_triangle(-40,10,-10,10,-40,30,32767)"}));
}

// The result is 0 for an ordinary primitive, 1 for backdrop and 2 for a textured primitive under
// the textured-edges setting. The phase rule depends on what has been drawn so far in the frame,
// so the order of the steps matters.
TEST_F(WsNativeWide, the_backdrop_classifier)
{
    gp0_cmd_buf[0] = 0x2C808080u; // a textured quad
    gp0_cmd_source_addr = 0x10004;
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "not tagged";
    EXPECT_EQ(g_bdg_src_lo, 0x10004u);
    ws_nw_textured_edges = 1;
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 2);
    ws_nw_textured_edges = 0;
    ws_nw_phase_backdrop = 1;
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << "before the first Gouraud polygon";
    for (uint32_t w : {0x30FFFFFFu, vertex(0, 0), 0xFFu, vertex(4, 0), 0xFFu, vertex(0, 4)}) gpu_write_gp0(w);
    // Sending the Gouraud triangle through GP0 overwrote the command buffer, so the textured quad
    // has to be put back before asking again.
    gp0_cmd_buf[0] = 0x2C808080u;
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "after it";
    next_frame();
    EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << "a new frame";

    struct Dbg {
        int mode;
        int want;
    } dbg[] = {{1, 1}, {2, 1}, {6, 1}, {7, 1}, {8, 0}, {4, 0}, {9, 0}};
    gp0_cmd_source_addr = 0x10004;
    g_dbg_lo = 0x10000;
    g_dbg_hi = 0x10010;
    g_dbg_clut = kClut;
    // Word 2 of a textured polygon carries the CLUT of the primitive, which is set here to the one
    // the filter looks for.
    gp0_cmd_buf[2] = uv(0, 0, kClut);
    // The phase rule is still on and would answer 1, so the modes that expect 0 show that a debug
    // filter takes its place. Four of the seven modes match, and the match counter adds up over
    // the whole loop.
    for (const Dbg& d : dbg) {
        g_dbg_mode = d.mode;
        EXPECT_EQ(psx_ws_prim_in_backdrop(), d.want) << "filter " << d.mode;
    }
    EXPECT_EQ(s_dbg_match_n, 4u);
}

} // namespace
