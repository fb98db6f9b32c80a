// GP0 command execution: which backend calls each command makes (size
// limits, drawing offset, visibility, quad splitting and the quads drawn as
// rectangles), the environment commands, the end of an upload with the
// translation patches, and a few whole streams drawn into VRAM.
#include "tests/runtime/gpu/gpu_front_fixture.h"

#include <atomic>
#include <mutex>

#include "runtime/core/game_host.h"
#include "runtime/core/timing/irq.h"

using namespace gpu_front_test;

// A translation hook of the test's own, so the test can see what the upload
// path hands it and whether the lock is held.
static std::mutex s_patch_mtx;
// The hook below holds pointers to this count and to the armed flag, so a test switches patching
// on or off by storing into them between uploads, without building another hook.
static std::atomic<int> s_patch_n{0};
static std::atomic<bool> s_patch_armed{false};
static std::vector<std::string> s_patch_calls;
// Holds the finding of the latest record_patch_call only. Nothing clears it between cases, so it
// tells something about a case only if that case made a call.
static bool s_patch_lock_held = false;
static int record_patch_call(int x, int y, int w, int h, bool force)
{
    s_patch_lock_held = !s_patch_mtx.try_lock();
    // A try_lock that succeeds has taken the mutex, so it is given back here; keeping it would
    // block the hook's own lock at the next upload.
    if (!s_patch_lock_held) s_patch_mtx.unlock();
    // The bool goes into the argument list as a number, so an unforced call ends in 0, as in
    // "patch(64,32,3,1,0)".
    s_patch_calls.push_back(fmt_call("patch", {x, y, w, h, force}));
    return 0;
}
// Static storage keeps the hook and the variables it points to alive for as long as the global
// hook pointer may refer to them. The two lambdas capture nothing and work on the same mutex that
// record_patch_call probes.
static const GpuVramPatchHook kRecordingPatchHook = {
    &s_patch_n, &s_patch_armed, [] { s_patch_mtx.lock(); }, [] { s_patch_mtx.unlock(); }, record_patch_call};

namespace {

// Packs a texture coordinate word: u in bits 0-7, v in bits 8-15, the attribute in the upper half.
// The attribute is the CLUT on a primitive's first vertex and the texture page on a polygon's
// second. For example uv(1, 2, kClut) is 0x78140201. Nothing is masked, so u and v must stay
// within 0-255 or they spill into the field above.
uint32_t uv(int u, int v, uint32_t attr = 0) { return attr << 16 | uint32_t(v) << 8 | uint32_t(u); }
// The x part counts in steps of 16 pixels, so 320 becomes 20 and the whole value is 0x7814. The
// backend calls show it decoded again, as the arguments 320,480.
constexpr uint32_t kClut = (480u << 6) | (320u / 16); // CLUT at (320, 480)
// Expected calls show this value in decimal, as a closing 133. The low four bits count 64-pixel
// steps, so page x 5 starts at VRAM column 320.
constexpr uint32_t kPage = 0x85;                      // 8-bit texels, page x 5

// One command stream and the draw calls it must cause, in order. An empty draws list means that
// the command is consumed but draws nothing.
struct ExecCase {
    const char* name;
    std::vector<uint32_t> setup; // environment words sent first
    std::vector<uint32_t> words;
    std::vector<std::string> draws;
};

TEST_F(GpuFront, commands_make_the_backend_calls_of_their_shape)
{
    // Top left (0,0) and bottom right (99,99); y sits above x, from bit 10 up.
    const uint32_t small_area[] = {0xE3000000u, 0xE4000000u | (99u << 10) | 99u};
    // The offset packs y from bit 11 up, not from bit 10 as the drawing area does. A vertex at
    // (10,0) therefore reaches the backend as (110,50).
    const uint32_t offset_100_50 = 0xE5000000u | (50u << 11) | 100u;
    // Flat colours arrive as 15-bit values: five bits are kept of each channel, red lowest, so
    // 0xF8 becomes 31, 0xF800 becomes 992 and 0xF80000 becomes 31744. Shaded textured triangles
    // keep 24 bits, so 0x102030 shows as 1056816. Size limits look at the difference between
    // coordinates: -1 to 1023 spans 1024 and is dropped, 0 to 1023 is drawn. Masks explain the
    // rectangle rows: 0x7D0 & 0x3FF is 976 and 0x201 & 0x1FF is 1. The fill's 0x3F1 plus 15, cut
    // to a multiple of 16, is 1024.
    const ExecCase cases[] = {
        {"a triangle spanning 1023 columns is drawn", {}, {0x200000F8u, vertex(0, 0), vertex(1023, 0), vertex(0, 10)},
         {"draw_flat_triangle(0,0,1023,0,0,10,31)"}},
        {"a triangle spanning 1024 columns is dropped", {}, {0x200000F8u, vertex(-1, 0), vertex(1023, 0), vertex(0, 10)}, {}},
        {"a triangle spanning 512 lines is dropped", {}, {0x200000F8u, vertex(0, -1), vertex(5, 511), vertex(0, 10)}, {}},
        {"the drawing offset is added after the size test", {offset_100_50},
         {0x200000F8u, vertex(0, 0), vertex(10, 0), vertex(0, 10)}, {"draw_flat_triangle(100,50,110,50,100,60,31)"}},
        {"a triangle outside the drawing area is dropped", {small_area[0], small_area[1]},
         {0x200000F8u, vertex(200, 200), vertex(210, 200), vertex(200, 210)}, {}},
        {"a quad with an oversized first half draws only its second",
         {},
         {0x280000F8u, vertex(-600, 0), vertex(500, 0), vertex(0, 10), vertex(10, 10)},
         {"draw_flat_triangle(0,10,500,0,10,10,31)"}},
        {"an opaque mono quad is two triangles", {}, {0x280000F8u, vertex(10, 10), vertex(20, 10), vertex(10, 30), vertex(20, 30)},
         {"draw_flat_triangle(10,10,20,10,10,30,31)", "draw_flat_triangle(10,30,20,10,20,30,31)"}},
        {"a semi-transparent axis-aligned mono quad is one rectangle", {},
         {0x2A0000F8u, vertex(20, 30), vertex(10, 10), vertex(20, 10), vertex(10, 30)}, {"draw_flat_rect(10,10,10,20,31)"}},
        {"a mono quad covering the display is one rectangle", {offset_100_50},
         {0x280000F8u, vertex(0, 0), vertex(256, 0), vertex(0, 240), vertex(256, 240)}, {"draw_flat_rect(100,50,256,240,31)"}},
        {"a shaded quad is two Gouraud triangles, the second 2-1-3", {},
         {0x380000F8u, vertex(0, 0), 0x00F800u, vertex(8, 0), 0xF80000u, vertex(0, 8), 0x0000F8u, vertex(8, 8)},
         {"draw_gouraud_triangle(0,0,31,8,0,992,0,8,31744)", "draw_gouraud_triangle(0,8,31744,8,0,992,8,8,31)"}},
        {"a textured triangle passes its texture attributes", {},
         {0x24808080u, vertex(0, 0), uv(1, 2, kClut), vertex(8, 0), uv(9, 2, kPage), vertex(0, 8), uv(1, 10)},
         {"draw_textured_triangle(0,0,1,2,8,0,9,2,0,8,1,10,320,480,133)"}},
        {"a shaded textured triangle passes 24-bit colours and the raw flag", {},
         {0x35102030u, vertex(0, 0), uv(0, 0, kClut), 0x405060u, vertex(8, 0), uv(8, 0, kPage), 0x708090u, vertex(0, 8),
          uv(0, 8)},
         {"draw_shaded_textured_triangle(0,0,0,0,1056816,8,0,8,0,4214880,0,8,0,8,7372944,320,480,133,1)"}},
        {"a textured sprite quad is one textured rectangle", {},
         {0x2C808080u, vertex(0, 0), uv(0, 0, kClut), vertex(16, 0), uv(16, 0, kPage), vertex(0, 16), uv(0, 16),
          vertex(16, 16), uv(16, 16)},
         {"draw_textured_rect(0,0,16,16,0,0,320,480,133)"}},
        {"a mirrored sprite quad is drawn scaled", {},
         {0x2C808080u, vertex(0, 0), uv(16, 0, kClut), vertex(16, 0), uv(0, 0, kPage), vertex(0, 16), uv(16, 16),
          vertex(16, 16), uv(0, 16)},
         {"draw_textured_rect_scaled(0,0,16,16,16,0,0,16,320,480,133)"}},
        {"a line spanning 1023 columns is drawn", {}, {0x400000F8u, vertex(0, 0), vertex(1023, 0)}, {"draw_line(0,0,1023,0,31)"}},
        {"a line spanning 1024 columns is dropped", {}, {0x400000F8u, vertex(-1, 0), vertex(1023, 0)}, {}},
        {"a shaded line takes both colours", {}, {0x500000F8u, vertex(0, 0), 0x00F800u, vertex(5, 5)},
         {"draw_shaded_line(0,0,31,5,5,992)"}},
        {"a mono rectangle with height 0 draws nothing", {}, {0x600000F8u, vertex(0, 0), 0x00000010u}, {}},
        // Rectangle sizes keep 10 bits of width and 9 of height, as the console reads them.
        {"a mono rectangle 2000 (0x7D0) wide is drawn 976 wide", {}, {0x600000F8u, vertex(0, 0), 0x000107D0u},
         {"draw_flat_rect(0,0,976,1,31)"}},
        {"a mono rectangle 0x400 wide draws nothing", {}, {0x600000F8u, vertex(0, 0), 0x00010400u}, {}},
        {"a mono rectangle 0x201 high is drawn 1 high", {}, {0x600000F8u, vertex(0, 0), 0x02010005u},
         {"draw_flat_rect(0,0,5,1,31)"}},
        {"a mono rectangle 0x200 high draws nothing", {}, {0x600000F8u, vertex(0, 0), 0x02000005u}, {}},
        {"a textured rectangle uses the current page", {0xE1000085u}, {0x64808080u, vertex(8, 8), uv(3, 4, kClut), 0x00040003u},
         {"draw_textured_rect(8,8,3,4,3,4,320,480,133)"}},
        {"a dot outside the drawing area is dropped", {small_area[0], small_area[1]}, {0x680000F8u, vertex(200, 200)}, {}},
        {"a dot inside the drawing area is drawn", {small_area[0], small_area[1]}, {0x680000F8u, vertex(5, 5)},
         {"draw_flat_rect(5,5,1,1,31)"}},
        {"an 8x8 block outside the drawing area is dropped", {small_area[0], small_area[1]}, {0x700000F8u, vertex(100, 0)}, {}},
        {"a 16x16 block outside the drawing area is still drawn", {small_area[0], small_area[1]},
         {0x780000F8u, vertex(200, 200)}, {"draw_flat_rect(200,200,16,16,31)"}},
        {"a textured 1x1 is drawn without the visibility test", {small_area[0], small_area[1]},
         {0x6C808080u, vertex(300, 5), uv(7, 7, kClut)}, {"draw_textured_rect(300,5,1,1,7,7,320,480,0)"}},
        {"a textured 8x8 and 16x16 are sprites of their size", {},
         {0x74808080u, vertex(1, 2), uv(0, 0, kClut), 0x7C808080u, vertex(3, 4), uv(16, 16, kClut)},
         {"draw_textured_rect(1,2,8,8,0,0,320,480,0)", "draw_textured_rect(3,4,16,16,16,16,320,480,0)"}},
        {"a fill aligns x down to 16 and rounds a 0x3F1 width up to 1024", {},
         {0x020000F8u, vertex(0x1F, 3), 0x000203F1u}, {"fill_rect(16,3,1024,2,31)"}},
        {"a fill ignores the drawing offset and area", {offset_100_50, small_area[0], small_area[1]},
         {0x020000F8u, vertex(512, 300), 0x00010010u}, {"fill_rect(512,300,16,1,31)"}},
        {"a VRAM copy of size 0 copies 1024 x 512", {}, {0x80000000u, vertex(1, 2), vertex(3, 4), 0},
         {"copy_rect(1,2,3,4,1024,512)"}},
    };
    for (const ExecCase& c : cases) {
        // The fixture sets up once per test, not once per row, so it is called by hand here;
        // otherwise a drawing area or offset from one row would still apply in the next.
        SetUp();
        for (uint32_t w : c.setup) gp0(w);
        // Setup words cause backend calls of their own, so the log is emptied before the command
        // under test is sent.
        g_calls.clear();
        for (uint32_t w : c.words) gp0(w);
        // Being idle again shows that the command took exactly the words of its row. One word too
        // few or too many would make the next word be read as the wrong thing.
        EXPECT_EQ(gp0_state, kGp0Idle) << c.name;
        EXPECT_EQ(calls(), c.draws) << c.name;
    }
}

// The page is state that outlives the polygon: a later textured rectangle has no page of its own
// and uses the current one. Skipping the page along with the drawing would therefore give later
// sprites the wrong texture.
TEST_F(GpuFront, a_dropped_textured_triangle_still_sets_the_texture_page)
{
    // Spans 1024 columns, one more than is drawn. The second vertex carries page 0x1FF, whose nine
    // bits are all set, so each of the status bits 0-8 is checked.
    gp0({0x24808080u, vertex(-1, 0), uv(0, 0, kClut), vertex(1023, 0), uv(0, 0, 0x1FF), vertex(0, 8), uv(0, 0)});
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(gpu_read_gpustat() & 0x1FFu, 0x1FFu);
}

// Compares the raw log, setters included, because their order is the point: modulation and blend
// once for the quad, then the one-shot perspective and precise data cleared ahead of each half.
TEST_F(GpuFront, every_primitive_sets_its_blend_and_textured_ones_their_modulation_first)
{
    // The last corner is (9,9) and not (8,8), which keeps the quad from being drawn as a single
    // rectangle. Red is the lowest byte, so colour 0x102030 gives modulation 48,32,16. The blend
    // mode comes from bits 5-6 of the page: 0x40 gives mode 2.
    gp0({0x2E102030u, vertex(0, 0), uv(0, 0, kClut), vertex(8, 0), uv(8, 0, 0x40), vertex(0, 8), uv(0, 8),
         vertex(9, 9), uv(9, 9)});
    EXPECT_EQ(g_calls, (std::vector<std::string>{
                           "set_color_modulation(48,32,16,0)", "set_semi_transparency(1,2)",
                           "set_perspective_triangle(0)", "set_precise_triangle(0)", "set_perspective_triangle(0)",
                           "draw_textured_triangle(0,0,0,0,8,0,8,0,0,8,0,8,320,480,64)",
                           "set_perspective_triangle(0)", "set_precise_triangle(0)", "set_perspective_triangle(0)",
                           "draw_textured_triangle(0,8,0,8,8,0,8,0,9,9,9,9,320,480,64)"}));
}

// The software backend's own table has its per-primitive setters run in
// place by the front end; a table of other slots gets them called. Both must
// leave the backend as the calls would, whatever an earlier direct call left
// in the one-shot slots, and draw the same pixels.
TEST_F(GpuFront, setters_run_in_place_leave_the_backend_as_the_slot_calls_do)
{
    // What one run leaves behind: the drawn pixels, and the backend's per-primitive state
    // flattened to ints so that two runs compare with a single equality.
    struct Outcome {
        std::vector<uint16_t> pixels;
        std::vector<int> env;
    };
    // Mixes textured, shaded textured, flat and shaded polygons, opaque and semi-transparent, so
    // that each setter sees changing values. Pages 0x78 and 0x98 both start at (512,256), where
    // the texture is written below, but read it as 4-bit and 8-bit texels.
    const std::vector<uint32_t> stream = {
        0x26603040u, vertex(10, 10), uv(0, 0, kClut), vertex(40, 12), uv(30, 2, 0x78), vertex(12, 40), uv(2, 30),
        0x34102030u, vertex(50, 10), uv(0, 0, kClut), 0x00405060u, vertex(80, 12), uv(30, 2, 0x98),
        0x00708090u, vertex(52, 40), uv(2, 30),
        0x22123456u, vertex(90, 10), vertex(120, 14), vertex(94, 40),
        0x38102030u, vertex(10, 50), 0x00405060u, vertex(40, 50), 0x00708090u, vertex(10, 80), 0x00203040u,
        vertex(40, 82),
    };
    const auto run = [&](const GPUBackend* table) {
        SetUp();
        // Both runs need the same non-trivial texture and palette, written after SetUp and before
        // any drawing. The 64x64 block lies at the page used by the stream, and the 256 palette
        // entries at the CLUT position (320,480).
        for (int i = 0; i < 64 * 64; ++i) gpu_vram()[(256 + i / 64) * kVramWidth + 512 + i % 64] = uint16_t(i * 37 + 1);
        for (int i = 0; i < 256; ++i) gpu_vram()[480 * kVramWidth + 320 + i] = uint16_t(i * 129 + 3);
        // What a precise triangle, a perspective one and a rectangle leave.
        sw_set_precise_triangle(1, 0x50000, 0x60000, 0x70000, 0x10000, 0x20000, 0x30000);
        sw_set_perspective_triangle(1, 0.5f, 0.25f, 1.0f);
        sw_set_color_modulation(8, 16, 24, 1);
        sw_set_semi_transparency(1, 3);
        // This counter is not part of what the run sets up, so the outcome holds how far it moved
        // rather than its value.
        const int perspective_before = g_perspective_triangles;
        // The table is put in place only after the stale values are stored, so the front end has
        // to replace them through the table under test.
        g_b = table;
        for (uint32_t w : stream) gp0(w);
        Outcome o;
        // The lowest vertex is at y 82, so the first 128 lines hold the whole drawing and leave
        // out the texture and palette further down.
        o.pixels.assign(gpu_vram(), gpu_vram() + 128 * kVramWidth);
        // Order matters: entries 0 and 7 are the two valid flags that the last check of the test
        // picks out. The perspective factors are scaled by 64 to survive the conversion to int;
        // the stale 0.5, 0.25 and 1.0 would show as 32, 16 and 64.
        o.env = {g_precise_valid,      g_precise_x16[0],     g_precise_x16[1],   g_precise_x16[2],
                 g_precise_y16[0],     g_precise_y16[1],     g_precise_y16[2],   g_perspective_valid,
                 g_perspective_triangles - perspective_before, int(g_perspective_q[0] * 64), int(g_perspective_q[1] * 64),
                 int(g_perspective_q[2] * 64), g_mod_r, g_mod_g, g_mod_b, g_raw_texture, g_semi_trans_enabled,
                 g_semi_trans_mode};
        return o;
    };
    const Outcome called = run(&kRecordingBackend);
    ASSERT_EQ(calls().size(), 5u) << "three triangles and a quad's two halves";
    const Outcome in_place = run(&SW_BACKEND);
    // The software table does not write to the log, so an empty log confirms that the second run
    // did not go through the recording one.
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(in_place.env, called.env);
    EXPECT_TRUE(in_place.pixels == called.pixels) << "the triangles are drawn alike";
    // The OR is zero only if both flags are. Equality alone would not notice both runs keeping the
    // stale data, since both start with the flags set to 1.
    EXPECT_EQ(called.env[0] | called.env[7], 0) << "no triangle kept the stale one-shot data";
}

TEST_F(GpuFront, environment_commands_update_the_front_end_and_the_backend)
{
    // Both fields are signed 11-bit numbers: the low one is 0 and the one from bit 11 up is 0x7FF,
    // which reads as -1.
    gp0(0xE5000000u | 0x3FF800u);
    EXPECT_EQ(draw_offset_x, 0);
    EXPECT_EQ(draw_offset_y, -1);
    // Setting only the top left corner already makes a backend call, with the bottom right still
    // at its reset value of 1023,511.
    gp0(0xE3000000u | (5u << 10) | 7u);
    gp0(0xE4000000u | (200u << 10) | 300u);
    // Only the low 20 bits are the window, so 0xFFFFFF is kept as 0xFFFFF, or 1048575.
    gp0(0xE2FFFFFFu);
    gp0(0xE6000002u);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"set_draw_offset(0,-1)", "set_draw_area(7,5,1023,511)",
                                                 "set_draw_area(7,5,300,200)", "set_texture_window(1048575)",
                                                 "set_mask_bits(0,1)"}));
    EXPECT_EQ(texture_window_value, 0xFFFFFu);
    EXPECT_EQ(g_doff_cnt_this, 1u);
    EXPECT_EQ(g_doff_min_this, -1);
}

TEST_F(GpuFront, commands_are_counted_by_kind)
{
    // The counters keep running from test to test, so the checks look at differences.
    const uint64_t before[] = {gp0_nop_count, gp0_fill_count, gp0_draw_count, gp0_copy_count, gp0_env_count};
    // The zero words after the fill and the readback command are parameters; a decoder that lost
    // its place would count them as no-ops.
    gp0({0x00000000u, 0x01000000u, 0x02000000u, 0, 0x00010010u, 0x68000000u, vertex(0, 0), 0xE1000000u,
         0xE7000000u, 0xC0000000u, 0, 0x00010001u});
    EXPECT_EQ(gp0_nop_count - before[0], 2u);
    EXPECT_EQ(gp0_fill_count - before[1], 1u);
    EXPECT_EQ(gp0_draw_count - before[2], 1u);
    EXPECT_EQ(gp0_copy_count - before[3], 1u);
    EXPECT_EQ(gp0_env_count - before[4], 1u) << "E7h is not an environment command";
}

// A polygon reaching more than 24 pixels past the display's width counts
// as overhang. The width comes from the display mode and range, which GP1
// may change between any two polygons; each polygon must see the current one.
TEST_F(GpuFront, the_overhang_count_follows_every_display_width_change)
{
    struct Step {
        const char* name;
        uint32_t gp1; // sent before the polygon; 0 = none
        bool counted;
    };
    // The range counts video clocks, not pixels: 1512 - 512 is 1000 clocks. At 640 wide a pixel
    // takes 4 clocks, giving 250 pixels; at 368 wide it takes 7, giving about 142.
    const uint32_t range_1000 = 0x06000000u | (1512u << 12) | 512u;
    const uint32_t range_2560 = 0x06000000u | (3072u << 12) | 512u;
    // The polygon reaches x = 300 and counts when that is beyond the width plus 24. The limit is
    // 280 at 256 wide and 274 for the 250-pixel range, so both count. At 640 it is 664, and the
    // full range at 368 gives 2560 / 7, about 365, plus 24, so neither counts.
    const Step steps[] = {
        {"256 wide after the reset", 0, true},
        {"640 wide", 0x08000003u, false},
        {"a range of 250 pixels at 640", range_1000, true},
        {"the same range at 368", 0x08000040u, true},
        {"the full range at 368", range_2560, false},
        {"256 wide again", 0x08000000u, true},
    };
    const int frame = int(s_frame_count);
    // A frame number of -1 matches no real frame, so nothing counted earlier is taken for the
    // current frame's count.
    ws_ovh_frame = -1;
    ws_ovh_count = 0;
    int before = 0;
    for (const Step& s : steps) {
        if (s.gp1) gpu_write_gp1(s.gp1);
        gp0({0x200000F8u, vertex(0, 0), vertex(300, 0), vertex(0, 10)}); // reaches x = 300
        // The count belongs to the frame stored beside it. Until a polygon has been counted in
        // this frame, the stored number is stale and is read as 0.
        const int counted = ws_ovh_frame == frame ? ws_ovh_count : 0;
        EXPECT_EQ(counted - before, s.counted ? 1 : 0) << s.name;
        before = counted;
    }
    // These are globals outside the test, so they are put back to the empty state for whatever
    // runs next.
    ws_ovh_frame = -1;
    ws_ovh_count = ws_ovh_prev = 0;
}

TEST_F(GpuFront, an_upload_applies_the_translation_patches_only_when_loaded_and_armed)
{
    // Patches loaded but not armed, and armed but none loaded, must both leave the upload alone;
    // only the last row meets both conditions.
    struct Case {
        int patches;
        bool armed;
        bool applied;
    } cases[] = {{0, true, false}, {2, false, false}, {2, true, true}};
    g_gpu_vram_patch_hook = &kRecordingPatchHook;
    for (const Case& c : cases) {
        s_patch_calls.clear();
        s_patch_n = c.patches;
        s_patch_armed = c.armed;
        // Three pixels need two data words, since each word carries two; the upper half of the
        // last word is padding. The patch call gets the rectangle of the upload, 3 by 1, not the
        // padded size.
        gp0({0xA0000000u, vertex(64, 32), 0x00010003u, 0x00020001u, 0x00000003u});
        EXPECT_EQ(s_patch_calls, c.applied ? std::vector<std::string>{"patch(64,32,3,1,0)"} : std::vector<std::string>{})
            << c.patches << " " << c.armed;
        // Without a call in this case the lock flag has no meaning, so it is looked at only where
        // one is expected.
        if (c.applied) {
            EXPECT_TRUE(s_patch_lock_held) << "patches are applied under the translation mutex";
        }
    }
    // The hook pointer is global, so leaving it set would send later tests' uploads into this
    // recorder.
    s_patch_n = 0;
    s_patch_armed = false;
    g_gpu_vram_patch_hook = nullptr;
}

TEST_F(GpuFront, a_wide_upload_in_24_bit_mode_raises_the_upload_edge)
{
    gpu_write_gp1(0x08000010u); // 24-bit display
    // 256 pixels from column 900 would end at 1156, which is past the last column.
    gp0({0xA0000000u, vertex(900, 0), 0x00010100u});
    // 256 pixels at two per word take exactly 128 words; the upload ends with the last of them.
    for (int i = 0; i < 128; ++i) gp0(0u);
    EXPECT_EQ(s_d24_upload_x1, 1024) << "the edge is capped at the VRAM width";
}

TEST_F(GpuFront, an_uploaded_texture_is_drawn_by_a_raw_textured_rectangle)
{
    g_b = &SW_BACKEND;
    // The lower half of each word is the left pixel, so the four texels are 0x03E0, 0x7C1F, 0x0421
    // and 0.
    gp0({0xA0000000u, vertex(640, 0), 0x00010004u, 0x7C1F03E0u, 0x00000421u});
    gp0(0xE100010Au); // 15-bit texels, page x 640
    // Opcode 0x65 is the raw form: texels are not multiplied by the command's colour, so a colour
    // of 0 does not blacken them.
    gp0({0x65000000u, vertex(10, 20), uv(0, 0), 0x00010004u});
    EXPECT_EQ(px(10, 20), 0x03E0);
    EXPECT_EQ(px(11, 20), 0x7C1F);
    EXPECT_EQ(px(12, 20), 0x0421);
    EXPECT_EQ(px(13, 20), 0x0000) << "texel 0 is transparent";
}

// Texel (u, v) of the 15-bit page at x = 640 (page x 10): non-zero and unique.
uint16_t page_texel(int u, int v) { return uint16_t((v << 6) | (u + 1)); }

// Flips come from the draw mode command and apply to rectangles, whose start texel stays the same
// while the direction of the step is reversed.
TEST_F(GpuFront, the_draw_mode_flip_bits_run_textured_rectangles_backwards)
{
    constexpr uint32_t kDirect640 = 0x10Au; // 15-bit texels, page x 10
    struct FlipCase {
        const char* name;
        uint32_t flips; // E1h bits 12-13
        std::vector<uint32_t> words;
        int x, y;       // pixel looked at
        int u, v;       // texel expected there
    };
    // Expected texels are the start plus or minus the pixel's distance from the corner. Pixel
    // (103,101) is 3 right of and 1 below (100,100), so from (10,5) it shows (13,6) unflipped and
    // (7,6) with x flipped. The last column of the 8x8 sprite shows u = 20 - 7 = 13, and the far
    // corner of the 16x16 one shows 20 - 15 = 5 on both axes.
    const FlipCase cases[] = {
        {"unflipped", 0, {0x65000000u, vertex(100, 100), uv(10, 5), 0x00020004u}, 103, 101, 13, 6},
        {"x flip: u runs down from its start", 1, {0x65000000u, vertex(100, 100), uv(10, 5), 0x00020004u}, 103, 101, 7, 6},
        {"y flip: v runs down from its start", 2, {0x65000000u, vertex(100, 100), uv(10, 5), 0x00020004u}, 103, 101, 13, 4},
        {"both flips", 3, {0x65000000u, vertex(100, 100), uv(10, 5), 0x00020004u}, 101, 101, 9, 4},
        {"8x8, x flip", 1, {0x75000000u, vertex(200, 100), uv(20, 20)}, 207, 100, 13, 20},
        {"16x16, both flips", 3, {0x7D000000u, vertex(300, 100), uv(20, 20)}, 315, 115, 5, 5},
        {"a textured quad is a polygon and is never flipped", 3,
         {0x2D000000u, vertex(400, 100), uv(10, 5), vertex(404, 100), uv(14, 5, kDirect640), vertex(400, 102), uv(10, 7),
          vertex(404, 102), uv(14, 7)},
         403, 101, 13, 6},
    };
    for (const FlipCase& c : cases) {
        SetUp();
        for (int v = 0; v < 32; ++v) {
            // With u below 32, u + 1 stays inside the six bits under v, so two texels never share
            // a value, and texel (0,0) is 1 rather than the transparent 0.
            for (int u = 0; u < 32; ++u) gpu_vram()[v * kVramWidth + 640 + u] = page_texel(u, v);
        }
        // The flips and the page travel in the same word. The rectangles rely on this page, while
        // the quad names it again in its second vertex.
        gp0(0xE1000000u | c.flips << 12 | kDirect640);
        for (uint32_t w : c.words) gp0(w);
        EXPECT_EQ(px(c.x, c.y), page_texel(c.u, c.v)) << c.name;
    }
    // The last case left both flips set, so finding them at zero shows that the reset cleared
    // them.
    gpu_write_gp1(0x00000000u);
    EXPECT_EQ(texrect_flip_x | texrect_flip_y, 0) << "a reset clears the flips";
}

// floor(a / b) for b > 0.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// A sprite-shaped textured quad is drawn as one rectangle, but it must show
// the texels its polygon samples: at pixel j of n, the texel
// floor(start + j * (end - start) / n) of each axis, mirrored or not.
TEST_F(GpuFront, a_sprite_shaped_quad_samples_the_texels_of_its_polygon)
{
    constexpr uint32_t kDirect640 = 0x10Au; // 15-bit texels, page x 10
    struct SpriteCase {
        const char* name;
        int w, h;         // quad size at (100, 100)
        int u_l, u_r;     // u at the left and right edges
        int v_t, v_b;     // v at the top and bottom edges
    };
    // The end coordinate belongs to the edge just past the last pixel. Going 15 to 0 over 16
    // pixels, pixel 1 is at 15 - 15/16, which floors to 14, and pixel 15 at 0.94, which floors to
    // 0. Going 16 to 0 steps by exactly one, from 16 to 1. Shrunk to 8 pixels, pixel 1 is at
    // 13.125 and shows texel 13.
    const SpriteCase cases[] = {
        {"mirrored, 15 down to 0 over 16", 16, 4, 15, 0, 0, 4},
        {"mirrored, 16 down to 0 over 16", 16, 4, 16, 0, 0, 4},
        {"mirrored and stretched", 32, 4, 15, 0, 0, 4},
        {"mirrored and shrunk", 8, 4, 15, 0, 0, 4},
        {"upside down, 15 down to 0 over 16", 4, 16, 0, 4, 15, 0},
        {"shrunk, not mirrored", 16, 4, 0, 31, 0, 4},
    };
    for (const SpriteCase& c : cases) {
        SetUp();
        g_b = &SW_BACKEND;
        for (int v = 0; v < 32; ++v) {
            for (int u = 0; u < 32; ++u) gpu_vram()[v * kVramWidth + 640 + u] = page_texel(u, v);
        }
        const int x0 = 100, x1 = 100 + c.w, y0 = 100, y1 = 100 + c.h;
        // Corners go top left, top right, bottom left, bottom right. The page is given with the
        // second corner, so no draw mode command is needed.
        gp0({0x2D000000u, vertex(x0, y0), uv(c.u_l, c.v_t), vertex(x1, y0), uv(c.u_r, c.v_t, kDirect640),
             vertex(x0, y1), uv(c.u_l, c.v_b), vertex(x1, y1), uv(c.u_r, c.v_b)});
        // Runs over the inside of the quad only; its right column and bottom line are not drawn by
        // a polygon.
        for (int i = 0; i < c.h; ++i) {
            for (int j = 0; j < c.w; ++j) {
                // The product is negative for a mirrored axis, where plain division would round
                // towards zero: -15 / 16 would give 0 and keep pixel 1 at texel 15 instead of 14.
                const int u = c.u_l + floor_div(j * (c.u_r - c.u_l), c.w);
                const int v = c.v_t + floor_div(i * (c.v_b - c.v_t), c.h);
                EXPECT_EQ(px(x0 + j, y0 + i), page_texel(u, v)) << c.name << " at " << j << "," << i;
            }
        }
    }
}

// Two separate flags are involved: the GPU's own, seen as status bit 24, and the interrupt
// controller's bit. The controller is told only when the GPU's flag goes from clear to set.
TEST_F(GpuFront, gp0_1Fh_requests_the_gpu_interrupt_until_gp1_02h_acknowledges_it)
{
    gp0(0x1F000042u);
    EXPECT_EQ(gp0_state, kGp0Idle);
    EXPECT_EQ(gpu_read_gpustat() & (1u << 24), 1u << 24);
    EXPECT_EQ(i_stat, 1u << kIrqGpu);
    i_stat = 0; // the guest acknowledges the controller only
    gp0(0x1F000000u);
    EXPECT_EQ(i_stat, 0u) << "no new edge while the GPU's flag is still set";
    gpu_write_gp1(0x02000000u);
    EXPECT_EQ(gpu_read_gpustat() & (1u << 24), 0u);
    // The GPU's flag was cleared just before, so this request is a new edge and reaches the
    // controller again.
    gp0(0x1F000000u);
    EXPECT_EQ(i_stat, 1u << kIrqGpu);
}

TEST_F(GpuFront, vram_to_cpu_reads_back_what_a_fill_drew)
{
    g_b = &SW_BACKEND;
    // Fills 16 pixels from column 32 with full green, which is stored as 0x03E0.
    gp0({0x0200F800u, vertex(32, 8), 0x00010010u});
    // Starts at the odd column 33 to show that a readback, unlike a fill, does not align x. Its
    // two pixels come back together in one word.
    gp0({0xC0000000u, vertex(33, 8), 0x00010002u});
    EXPECT_EQ(gpu_read_gpuread(), 0x03E003E0u);
}

} // namespace
