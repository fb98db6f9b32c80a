// The widescreen guest-code hooks: the compare hooks against the plain
// instructions, angles and bounds at margin 53, keep sites and site lists,
// the aspect cone with its hysteresis and render-queue check, backdrop X and
// values with the ring, sprite tags, and the automatic recognition of
// screen-X cull sites with its cache.
#include "tests/runtime/gpu/ws_fixture.h"

#include <cstring>
#include <vector>

#include "runtime/core/bus.h"

namespace {

using namespace ws_test;

// Adds to the shared widescreen fixture a margin-53 setup and raw writes into guest RAM. The base
// SetUp puts the widescreen globals back to their load values before each test, so a test switches
// on just what it needs.
class WsHooks : public WsTest {
protected:
    // Mode 1 at 3/4 (margin 53) with a 16:9 display aspect, which is what
    // the depth and plane hooks widen by.
    static void widen_53()
    {
        // Squashing by 3/4 lets 160 / (3/4) = 213 pixels fit on each side of the centre, hence a
        // margin of 213 - 160 = 53. The 16:9 aspect set next gives the same 4/3 ratio against 4:3,
        // so bounds scaled by it agree with the squash.
        squash_3_4();
        ws_cfg_num = 16;
        ws_cfg_den = 9;
    }
    // Copies straight into the RAM array and so bypasses the bus: unlike psx_write_word, it does
    // not move the code generation, which the cull-site cache test depends on. The mask drops the
    // segment bits, so 0x80009000 lands at offset 0x9000.
    static void put_word(uint32_t address, uint32_t value) { std::memcpy(ram + (address & 0x1FFFFFu), &value, 4); }
    static void put_half(uint32_t address, uint16_t value) { std::memcpy(ram + (address & 0x1FFFFFu), &value, 2); }
};

// Packs a MIPS immediate instruction. The immediate is cut to 16 bits so that a wide or negative
// value cannot spill into the register fields; slti(2, 4, 320) becomes 0x28820140.
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm)
{
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
// Packs a MIPS register instruction; the primary opcode and the shift amount stay 0, and funct
// selects the operation.
constexpr uint32_t r_type(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd)
{
    return rs << 21 | rt << 16 | rd << 11 | funct;
}
// The helpers take registers in assembly order, destination first, while i_type and r_type take
// the source first, so the arguments are swapped on the way through.
constexpr uint32_t slti(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(0x0A, rs, rt, imm); }
constexpr uint32_t sltiu(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(0x0B, rs, rt, imm); }
// bltz and bgez share primary opcode 1 and differ only in the rt field, 0 against 1. The branch
// distance of 4 is filler for these tests.
constexpr uint32_t bltz(uint32_t rs) { return i_type(0x01, rs, 0, 4); }
constexpr uint32_t bgez(uint32_t rs) { return i_type(0x01, rs, 1, 4); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(0x21, rs, rt, rd); }
constexpr uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(0x23, rs, rt, rd); }

TEST_F(WsHooks, at_margin_0_the_compare_hooks_are_the_plain_instructions)
{
    squash_3_4();
    // The override wins over the squash set just before, so the hooks run in mode 1 with a margin
    // of 0. The values below include both sides of the edges that margin 53 would move: -54 and
    // -53, 372 and 373.
    ws_margin_override = 0;
    for (int v : {-70000, -321, -54, -53, -1, 0, 1, 319, 320, 372, 373, 70000}) {
        SCOPED_TRACE(v);
        for (int imm : {0, 224, 320}) {
            EXPECT_EQ(psx_ws_cull_slti(v, imm), v < imm);
            // The expected result sign-extends the low 16 bits and then compares unsigned, so -1
            // becomes 0xFFFFFFFF and fails each of the bounds, as a negative X should.
            EXPECT_EQ(psx_ws_cull_sltiu(v, imm), uint32_t(int16_t(v)) < uint32_t(imm));
        }
        EXPECT_EQ(psx_ws_cull_bltz(v), v < 0);
        // The mask keeps the angle within 0..1023, the range that the widened hook also clamps to;
        // -1 turns into 1023.
        EXPECT_EQ(psx_ws_angle_widen(v & 0x3FF), v & 0x3FF);
        EXPECT_EQ(psx_ws_xclip_bound(v), v);
    }
}

TEST_F(WsHooks, at_margin_53_tests_angles_and_bounds_widen)
{
    widen_53();
    // Every number in the table below is derived from this margin, so a wrong one stops the test
    // here instead of failing row after row.
    ASSERT_EQ(psx_ws_x_margin(), 53);
    // The hooks are called while the array is being initialised, before the loop compares
    // anything. With the ratio 4/3, a depth bound of 300 grows to 400, a plane normal of 400
    // shrinks to 300 and a player bound of 160 gives 213.3, cut to 213. Angle 512 is 45 degrees at
    // 4096 units a turn; the arctangent of 4/3 is about 53.13 degrees or 604.5 units, and 604 is
    // expected.
    struct Case {
        const char* name;
        int got, want;
    } cases[] = {
        {"slti keeps x up to 320 + 52", psx_ws_cull_slti(372, 320), 1},
        {"slti culls x = 320 + 53", psx_ws_cull_slti(373, 320), 0},
        {"slti lower: -53 - 1 passes a bound of 0", psx_ws_cull_slti_lower(-54, 0), 1},
        {"slti lower: -53 does not", psx_ws_cull_slti_lower(-53, 0), 0},
        {"sltiu: -53 is inside the widened range", psx_ws_cull_sltiu(-53, 320), 1},
        {"sltiu: 320 + 53 is outside", psx_ws_cull_sltiu(373, 320), 0},
        {"vxrange: -53 is inside", psx_ws_cull_vxrange(-53, 320), 1},
        {"vxrange: -54 is outside", psx_ws_cull_vxrange(-54, 320), 0},
        {"bltz: -53 is not left of the widened edge", psx_ws_cull_bltz(-53), 0},
        {"bltz: -54 is", psx_ws_cull_bltz(-54), 1},
        {"angle 512 (45 degrees)", psx_ws_angle_widen(512), 604},
        {"angle 0", psx_ws_angle_widen(0), 0},
        {"angle 1", psx_ws_angle_widen(1), 1},
        {"angle 1024", psx_ws_angle_widen(1024), 1023},
        {"angle 4000", psx_ws_angle_widen(4000), 1023},
        {"depth bound 300 at 16:9", psx_ws_depth_bound(300), 400},
        {"depth bound -300", psx_ws_depth_bound(-300), -400},
        {"depth bound 1 rounds half away", psx_ws_depth_bound(1), 1},
        {"plane normal 400", psx_ws_plane_nx(400), 300},
        {"plane normal -400", psx_ws_plane_nx(-400), -300},
        {"player bound 160 truncates", psx_ws_player_x_bound(160), 213},
        {"player bound -160", psx_ws_player_x_bound(-160), -213},
        {"x clip bound", psx_ws_xclip_bound(320), 0x7FFFFFFF},
        {"keep result while widened", psx_ws_cull_keep_result(0, 1), 1},
        {"activation margin", psx_ws_activation_margin(), 53},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    // The recorded maxima cover all five angle calls of the table: 4000 is the largest input, 1023
    // the largest output after the clamp.
    EXPECT_EQ(ws_angle_max_vanilla, 4000u);
    EXPECT_EQ(ws_angle_max_widened, 1023u);
}

TEST_F(WsHooks, keep_sites_and_site_lists_match_masked_addresses)
{
    widen_53();
    const uint32_t word = slti(2, 4, 320);
    // The site is stored as a physical address, while the queries below use the 0x80000000 and
    // 0xA0000000 segments; all must reach the same entry.
    ws_cull_keep_sites[0] = WsCullKeepSite{0x00012340u, word, 1};
    ws_cull_keep_n = 1;
    int out = -1;
    // The return value only says whether the site matched; the compare result to use comes back
    // through the last argument. The plain result passed in is 0, so an out of 1 can only come
    // from the configured entry.
    EXPECT_EQ(psx_ws_cull_keep_site(0x80012340u, word, 0, &out), 1);
    EXPECT_EQ(out, 1) << "the configured result while widened";
    EXPECT_EQ(psx_ws_cull_keep_site(0x80012340u, word + 1, 0, &out), 0) << "another word";
    ws_margin_override = 0;
    // The site still matches at margin 0, but hands back the plain result, so a configured keep
    // has no effect on an unwidened frame.
    EXPECT_EQ(psx_ws_cull_keep_site(0xA0012340u, word, 0, &out), 1);
    EXPECT_EQ(out, 0) << "the plain result when not widened";

    using IsSite = int (*)(uint32_t);
    // Ties a site array and its count to the predicate that searches it, so that one loop checks
    // every list the same way. The loop fills two entries, so a list added here needs room for at
    // least two.
    struct List {
        uint32_t* sites;
        int* count;
        IsSite is_site;
    } lists[] = {
        {ws_explicit_bias_sites, &ws_explicit_bias_n, psx_ws_is_cull_bias_site},
        {ws_explicit_slti_sites, &ws_explicit_slti_n, psx_ws_is_cull_slti_site},
        {ws_explicit_slti_lower_sites, &ws_explicit_slti_lower_n, psx_ws_is_cull_slti_lower_site},
        {ws_explicit_negsub_sites, &ws_explicit_negsub_n, psx_ws_is_cull_negsub_site},
        {ws_explicit_vxrange_sites, &ws_explicit_vxrange_n, psx_ws_is_cull_vxrange_site},
        {ws_explicit_depth_sites, &ws_explicit_depth_n, psx_ws_is_cull_depth_site},
        {ws_explicit_range_sites, &ws_explicit_range_n, psx_ws_is_cull_range_site},
        {ws_explicit_plane_nx_sites, &ws_explicit_plane_nx_n, psx_ws_is_cull_plane_nx_site},
        {ws_explicit_xclip_load_sites, &ws_explicit_xclip_load_n, psx_ws_is_cull_xclip_load_site},
        {ws_backdrop_sites, &ws_backdrop_site_n, psx_ws_is_backdrop_site},
    };
    for (const List& l : lists) {
        l.sites[0] = 0x00011110u;
        l.sites[1] = 0x00022220u;
        *l.count = 2;
        EXPECT_EQ(l.is_site(0x80022220u), 1);
        EXPECT_EQ(l.is_site(0x00011110u), 1);
        EXPECT_EQ(l.is_site(0x80033330u), 0);
        *l.count = 1;
        // The second address is still in the array; lowering the count alone has to hide it.
        EXPECT_EQ(l.is_site(0x80022220u), 0) << "beyond the count";
        *l.count = -1;
        EXPECT_EQ(l.is_site(0x80011110u), 0) << "a negative count is an empty list";
    }
}

// The object lies 160 units ahead; a cosine threshold of 724/1024 (about 45
// degrees) gives a half width of 160, so the game culls beyond |x| = 160.
// With margin 61 (53 + 8 guard pixels): visible up to 213, guard band up
// to 221, hysteresis (10 pixels) up to 231.
class WsCone : public WsHooks {
protected:
    static constexpr uint32_t kSite = 0x80015000u;
    static constexpr uint32_t kForward = 0x80002000u;
    static constexpr uint32_t kObject = 0x80003000u;
    static constexpr uint32_t kQueueCount = 0x80003100u;
    // Encodes slti $2, $8, 100. Register 8 is also the one that install() names as the X source,
    // and the word is what the site is expected to hold.
    static constexpr uint32_t kInsn = i_type(0x0A, 8, 2, 100);

    void SetUp() override
    {
        WsHooks::SetUp();
        widen_53();
        ws_cull_guard_pixels = 8;
        // The viewer's forward vector is three half-words in the order the cone takes its
        // coordinates, x, z, y. The middle one is 4096, which is 1.0 in fixed point with 12
        // fraction bits, so the view runs along z.
        put_half(kForward, 0);
        put_half(kForward + 2, 4096);
        put_half(kForward + 4, 0);
        ram[(kObject + 0x10) & 0x1FFFFF] = 5; // object type 5
        put_half(kQueueCount, 0);
        install(1);
    }
    // Installs a single cone site that reads the object address from register 4 and x, z, y from
    // registers 8, 9 and 10. The first queue holds 20 entries and takes type 5 only; the other two
    // have a mask of 0 and take no type. The trailing numbers are the type byte's offset 0x10, the
    // 10 pixels of hysteresis and the 4 entries kept in reserve.
    static void install(uint8_t queue_check)
    {
        const uint32_t addresses[] = {kSite}, expected[] = {kInsn};
        const int32_t thresholds[] = {724};
        const uint8_t object[] = {4}, x[] = {8}, z[] = {9}, y[] = {10}, queue[] = {queue_check};
        const uint32_t counts[3] = {kQueueCount, 0, 0}, capacities[3] = {20, 0, 0}, masks[3] = {1u << 5, 0, 0};
        gpu_ws_set_aspect_cone(addresses, expected, thresholds, object, x, z, y, queue, 1, kForward, 0x10, 10, 4,
                               counts, capacities, masks);
    }
    // Loads the registers named by install() and runs the site as the guest would, with z fixed at
    // 160 and y at 0. The result follows the game's compare: 1 rejects the object and 0 keeps it.
    // The plain argument is the answer the game itself reached.
    int cone(int x, int plain = 1, uint32_t object = kObject)
    {
        CPUState& c = g_mini_cpu;
        c.gpr[4] = object;
        c.gpr[8] = uint32_t(x);
        c.gpr[9] = 160;
        c.gpr[10] = 0;
        int out = -1;
        EXPECT_EQ(psx_ws_aspect_cone_site(&c, kSite, kInsn, plain, &out), 1);
        return out;
    }
};

// Here 1 means inside, the opposite sense of cone(). The threshold 724/1024 is the cosine of about
// 45 degrees, so at z = 160 the lateral limit is 160, and a margin of 53 moves it to 213.
TEST_F(WsCone, the_contains_test_widens_the_lateral_limit_by_the_margin)
{
    EXPECT_EQ(psx_ws_aspect_cone_contains(160, 160, 0, 0, 4096, 0, 724, 0), 1);
    EXPECT_EQ(psx_ws_aspect_cone_contains(161, 160, 0, 0, 4096, 0, 724, 0), 0);
    EXPECT_EQ(psx_ws_aspect_cone_contains(213, 160, 0, 0, 4096, 0, 724, 53), 1);
    EXPECT_EQ(psx_ws_aspect_cone_contains(214, 160, 0, 0, 4096, 0, 724, 53), 0);
    EXPECT_EQ(psx_ws_aspect_cone_contains(0, -10, 0, 0, 4096, 0, 724, 53), 0) << "behind the viewer";
    // With y = 161 the point is rejected even at margin 53: the margin widens the lateral limit
    // only, and the vertical one stays at 160.
    EXPECT_EQ(psx_ws_aspect_cone_contains(0, 160, 161, 0, 4096, 0, 724, 53), 0) << "above the cone";
    EXPECT_EQ(psx_ws_aspect_cone_contains(0, 160, 0, 0, 4096, 0, 1024, 53), 0) << "threshold out of range";
    EXPECT_EQ(psx_ws_aspect_cone_contains(0, 160, 0, 0, 4096, 0, 724, -1), 0) << "negative margin";
}

TEST_F(WsCone, an_object_stays_kept_inside_its_hysteresis_band_until_it_leaves_it)
{
    // The steps share the site's memory, so their order matters: x = 225 is rejected, kept and
    // rejected again depending on what came before it.
    struct Step {
        const char* name;
        int x, plain, want;
    } steps[] = {
        {"first seen in the hysteresis band: never inside", 225, 1, 1},
        {"guard band", 215, 1, 0},
        {"hysteresis band after being inside", 225, 1, 0},
        {"outside the band", 240, 1, 1},
        {"back in the band but no longer inside", 225, 1, 1},
        {"visible", 200, 1, 0},
        {"hysteresis again", 230, 1, 0},
        {"kept by the game itself", 300, 0, 0},
    };
    for (const Step& s : steps) EXPECT_EQ(cone(s.x, s.plain), s.want) << s.name;
    const WsAspectConeSite& site = ws_aspect_cone_sites[0];
    // Each step lands in exactly one outcome counter: 1 kept by the game, 3 rejected outside, 1
    // guard, 2 hysteresis and 1 visible add up to the 8 calls.
    EXPECT_EQ(site.counters[kWsConeCalls], 8u);
    EXPECT_EQ(site.counters[kWsConeVanillaKeep], 1u);
    EXPECT_EQ(site.counters[kWsConeOutsideReject], 3u);
    EXPECT_EQ(site.counters[kWsConeGuardKeep], 1u);
    EXPECT_EQ(site.counters[kWsConeHysteresisKeep], 2u);
    EXPECT_EQ(site.counters[kWsConeVisibleKeep], 1u);
    EXPECT_EQ(ws_aspect_cone_calls, 8u);

    // Not widened: the plain result, and the table is forgotten once.
    ws_margin_override = 0;
    EXPECT_EQ(cone(200, 1), 1);
    EXPECT_EQ(ws_aspect_cone_wide_latched, 0);
    ws_margin_override = -1;
    // 225 lies between the guard limit 221 and the hysteresis limit 231, so only a remembered
    // inside state could keep it. The rejection shows that the call at margin 0 dropped that
    // state.
    EXPECT_EQ(cone(225, 1), 1) << "inside was forgotten";
}

// Most calls use x = 215, in the guard band between 213 and 221, where the object is kept only if
// its render queue has room.
TEST_F(WsCone, the_render_queue_check_rejects_null_objects_and_full_queues)
{
    EXPECT_EQ(cone(215, 1, 0), 1) << "object address 0";
    put_half(kQueueCount, 15);
    // An object is refused once the count plus the reserve reaches the capacity: 15 + 4 = 19 still
    // fits in 20, while 16 + 4 = 20 does not.
    EXPECT_EQ(cone(215), 0) << "15 of 20 with 4 in reserve";
    put_half(kQueueCount, 16);
    EXPECT_EQ(cone(215), 1) << "16 of 20 with 4 in reserve";
    EXPECT_EQ(cone(200), 0) << "a visible object is not checked";
    EXPECT_EQ(ws_aspect_cone_queue_highwater[0], 16u);
    // The queue count stays at 16 from here on, so type 5 would still be refused. Type 6 has no
    // bit in any mask and type 40 lies beyond a 32-bit mask, so neither is held back by the queue.
    ram[(kObject + 0x10) & 0x1FFFFF] = 6; // a type no queue takes
    EXPECT_EQ(cone(215), 0);
    ram[(kObject + 0x10) & 0x1FFFFF] = 40; // not an object type
    EXPECT_EQ(cone(215), 0);
    install(0);
    EXPECT_EQ(cone(215, 1, 0), 0) << "no queue check at this site";
    // The site's word must match; 0 matches any.
    int out = -1;
    // A return of 0 means that the site did not apply.
    EXPECT_EQ(psx_ws_aspect_cone_site(&g_mini_cpu, kSite, kInsn + 1, 1, &out), 0);
    EXPECT_EQ(psx_ws_aspect_cone_site(&g_mini_cpu, kSite, 0, 1, &out), 1);
}

// Mode 1 pulls X towards the centre by 3/4: 0 gives 160 - 120 = 40, and -1 gives 160 - 120.75,
// rounded to 39. Mode 2 stretches the 320 pixels over the 426 of the wide surface, so an edge 160
// from the centre ends up 213 away, at -53 or 373.
TEST_F(WsHooks, backdrop_x_stretches_in_native_wide_and_squashes_in_mode_1)
{
    struct Case {
        const char* name;
        int mode, x, want;
    } cases[] = {
        {"mode 1: the left edge", 1, 0, 40},
        {"mode 1: the centre stays", 1, 160, 160},
        {"mode 1: -1 rounds half away", 1, 0xFFFF, 39},
        {"mode 1: the right edge", 1, 320, 280},
        {"mode 2: the left edge", 2, 0, -53},
        {"mode 2: the right edge", 2, 320, 373},
        {"mode 2: only the low 16 bits count", 2, 0x10000 + 320, 373},
    };
    for (const Case& c : cases) {
        // Both helpers set only their own mode's parameters, so without the reset a row would
        // inherit those of the row before.
        ws_reset();
        if (c.mode == 1) squash_3_4();
        else native_wide_16_9();
        EXPECT_EQ(psx_ws_backdrop_x(c.x), c.want) << c.name;
    }
    ws_full_2d = 0; // plain 4:3
    EXPECT_EQ(psx_ws_backdrop_x(0), 0);
}

// Side 1 is moved up by the margin and side 0 down, so 100 at margin 12 gives 112 or 88. A margin
// of -1 opens the bound completely, to 0x7FFF or 0.
TEST_F(WsHooks, backdrop_values_move_by_the_margin_and_compiled_calls_are_recorded)
{
    native_wide_16_9();
    ws_auto_backdrop_on_cfg = 1;
    struct Case {
        int margin, value, side, want;
    } cases[] = {
        {-1, 100, 1, 0x7FFF}, {-1, 100, 0, 0}, {0, 100, 1, 100}, {12, 100, 1, 112}, {12, 100, 0, 88},
    };
    for (const Case& c : cases) {
        g_ws_bd_margin = c.margin;
        // The sequence number is read before the call because it keeps counting and is reduced
        // modulo the ring size only to find the record just written.
        const uint32_t seq = s_bd_ring_seq;
        EXPECT_EQ(psx_ws_backdrop_value(c.value, c.side, -7), c.want);
        ASSERT_EQ(s_bd_ring_seq, seq + 1);
        const WsBdRingRecord& r = s_bd_ring[seq % kWsBdRingRecords];
        EXPECT_EQ(r.pc, 0u);
        EXPECT_EQ(r.value_in, c.value);
        EXPECT_EQ(r.value_out, c.want);
        // The ring stores the side as 1 or 2 instead of 0 or 1, and the magnitude without its
        // sign, so the -7 passed in is recorded as 7.
        EXPECT_EQ(r.side, c.side ? 2u : 1u);
        EXPECT_EQ(r.magnitude, 7u);
        EXPECT_EQ(r.frame, uint32_t(kFrame));
    }
    // The interpreter's flag: the value still moves, the ring is left to it.
    g_ws_bd_from_interp = 1;
    const uint32_t seq = s_bd_ring_seq;
    // The margin is still 12 from the last table row. The call also clears the interpreter flag,
    // so the flag covers one call only and must be set again for the next.
    EXPECT_EQ(psx_ws_backdrop_value(100, 1, 7), 112);
    EXPECT_EQ(s_bd_ring_seq, seq);
    EXPECT_EQ(g_ws_bd_from_interp, 0);
    ws_auto_backdrop_on_cfg = 0;
    EXPECT_EQ(psx_ws_backdrop_value(100, 1, 7), 100);
}

// A tag is keyed by the masked address in register 4 and holds the signed low half of the anchor
// word, so 0xFFF0 reads as -16. Address 0x80010008 gives key 0x10008 and slot (0x80010008 >> 2) &
// 0xFFF = 2.
TEST_F(WsHooks, sprite_tags_record_the_anchor_for_three_frames)
{
    ws_mode = 1;
    ws_anchor_addr = 0x80004000u;
    put_word(ws_anchor_addr, 0x1234FFF0u); // low half -16
    CPUState& c = g_mini_cpu;
    c.gpr[4] = 0x80010008u;
    psx_ws_sprite_tag(&c);
    EXPECT_EQ(ws_last_tag_stamp, int(kFrame));
    gp0_cmd_source_addr = 0x1000Cu; // the packet after the node header at 0x10008
    // A packet matches through its own address or the one 4 bytes before it, so the tag at 0x10008
    // covers 0x10008 and 0x1000C but not 0x10010.
    EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
    gp0_cmd_source_addr = 0x10008u;
    EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
    gp0_cmd_source_addr = 0x10010u;
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0);
    const WsTag& t = ws_tags[(0x80010008u >> 2) & 0xFFF];
    EXPECT_EQ(t.key, 0x10008u);
    EXPECT_EQ(t.value, -16);
    gp0_cmd_source_addr = 0x10008u;
    s_frame_count = kFrame + 2;
    EXPECT_EQ(psx_ws_prim_is_tagged(), 1);
    s_frame_count = kFrame + 3;
    EXPECT_EQ(psx_ws_prim_is_tagged(), 0) << "three frames old";

    // Emptying the table first makes any stored key stand out. Key 0 marks a free slot, so an
    // address that masks to 0 must leave no entry.
    std::memset(ws_tags, 0, sizeof ws_tags);
    c.gpr[4] = 0x80000000u; // key 0
    psx_ws_sprite_tag(&c);
    for (const WsTag& e : ws_tags) EXPECT_EQ(e.key, 0u);
    ws_anchor_addr = 0;
    c.gpr[4] = 0x80010008u;
    psx_ws_sprite_tag(&c);
    EXPECT_EQ(ws_tags[(0x80010008u >> 2) & 0xFFF].key, 0u) << "no anchor word configured";
}

TEST_F(WsHooks, a_full_probe_run_evicts_the_last_old_slot_else_the_home_slot)
{
    ws_mode = 1;
    ws_anchor_addr = 0x80004000u;
    CPUState& c = g_mini_cpu;
    // The slot comes from address bits 2 to 13, and a step of 0x4000 changes only higher bits. The
    // eight keys therefore compete for slot 0 and spill over into slots 0 to 7, the whole probe
    // run.
    const uint32_t home = 0x10000u, stride = 0x4000u; // keys 0x4000 apart share a home slot
    for (uint32_t k = 0; k < 8; ++k) {
        c.gpr[4] = home + k * stride;
        psx_ws_sprite_tag(&c);
    }
    const uint32_t h = (home >> 2) & 0xFFF;
    c.gpr[4] = home + 8 * stride;
    psx_ws_sprite_tag(&c);
    EXPECT_EQ(ws_tags[h].key, home + 8 * stride) << "all fresh: the home slot";
    // Three frames on, all eight entries have expired. The next tag takes slot 7, not slot 0,
    // because the search settles on the last expired slot it passes.
    s_frame_count = kFrame + 3;
    c.gpr[4] = home + 9 * stride;
    psx_ws_sprite_tag(&c);
    EXPECT_EQ(ws_tags[(h + 7) & 0xFFF].key, home + 9 * stride) << "the last old slot of the run";
}

// Two shapes count as a screen-X test: a bltz followed by a compare with a screen width, or a sum
// tested by bltz whose matching difference, a subu of the same registers in the same order, is
// then compared with the width. The near misses each break one condition. The index selects the
// bltz, and any index or look-ahead outside the words must give 0.
TEST_F(WsHooks, screen_x_bltz_patterns)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> w;
        int index, want;
    } cases[] = {
        {"bltz then a width compare", {bltz(4), slti(2, 5, 320)}, 0, 1},
        {"bltz then another compare", {bltz(4), slti(2, 5, 100)}, 0, 0},
        {"bgez is not the test", {bgez(4), slti(2, 5, 320)}, 0, 0},
        {"addu, bltz, subu, compare", {addu(2, 4, 5), bltz(2), 0, subu(3, 4, 5), sltiu(3, 3, 321)}, 1, 1},
        {"the compare two words after the subu", {addu(2, 4, 5), bltz(2), subu(3, 4, 5), 0, slti(3, 3, 320)}, 1, 1},
        {"the compare three words after the subu", {addu(2, 4, 5), bltz(2), subu(3, 4, 5), 0, 0, slti(3, 3, 320)}, 1, 0},
        {"the addu feeds another register", {addu(6, 4, 5), bltz(2), subu(3, 4, 5), slti(3, 3, 320)}, 1, 0},
        {"the subu swaps the operands", {addu(2, 4, 5), bltz(2), subu(3, 5, 4), slti(3, 3, 320)}, 1, 0},
        {"the subu five words on", {addu(2, 4, 5), bltz(2), 0, 0, 0, 0, subu(3, 4, 5), slti(3, 3, 320)}, 1, 0},
        {"index past the words", {bltz(4), slti(2, 5, 320)}, 2, 0},
        {"negative index", {bltz(4), slti(2, 5, 320)}, -1, 0},
        {"the compare would lie past the words", {bltz(4)}, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(psx_ws_cull_bltz_at(c.w.data(), int(c.w.size()), c.index), c.want) << c.name;
}

TEST_F(WsHooks, cull_sites_are_recognised_once_and_again_when_the_code_changes)
{
    // Kernel-area code: a guest store there moves the code generation.
    constexpr uint32_t kPc = 0x80009000u;
    // Builds a window that qualifies: a bltz followed by a width compare of 320, and 100 words
    // further on a height compare of 224. The height compare is the part the rest of the test
    // removes and restores.
    put_word(kPc - 8, addu(2, 4, 5));
    put_word(kPc - 4, 0);
    put_word(kPc, bltz(2));
    put_word(kPc + 4, slti(3, 2, 320));
    put_word(kPc + 400, sltiu(3, 7, 224));
    EXPECT_EQ(ws_cull_site(kPc), 1);
    EXPECT_EQ(ws_cull_bltz_site(kPc), 1);
    EXPECT_EQ(ws_cull_bltz_site(kPc - 8), 0) << "not a bltz";
    // ws_cull_site answers for the code around the address, so the addu qualifies too, whereas
    // ws_cull_bltz_site also needs a bltz at the address itself.
    EXPECT_EQ(ws_cull_site(kPc - 8), 1) << "the same window";

    // A changed word near the site without a new generation: still cached.
    put_word(kPc + 400, 0);
    EXPECT_EQ(ws_cull_site(kPc), 1);
    // A guest store moves the generation: classified again.
    const uint32_t gen = g_dirty_ram_code_gen;
    // The store goes through the bus to a word that plays no part in the pattern; it serves only
    // to move the generation. The new classification then finds the height compare gone.
    psx_write_word(kPc + 404, 0);
    ASSERT_NE(g_dirty_ram_code_gen, gen);
    EXPECT_EQ(ws_cull_site(kPc), 0);
    EXPECT_EQ(ws_cull_bltz_site(kPc), 0);

    // A changed word at the site itself is seen without a new generation.
    put_word(kPc + 400, slti(3, 7, 241));
    EXPECT_EQ(ws_cull_site(kPc), 0) << "cached";
    // The new register does not matter to the pattern, since the width compare still follows; the
    // changed word is what discards the cached 0 and lets the restored height compare count.
    put_word(kPc, bltz(3));
    EXPECT_EQ(ws_cull_site(kPc), 1);
    // Without height immediates nothing qualifies.
    ws_cull_h_n = 0;
    // Going back to the earlier register changes the site's word again, so the cached 1 is not
    // reused and the empty height list takes effect.
    put_word(kPc, bltz(2));
    EXPECT_EQ(ws_cull_site(kPc), 0);
}

} // namespace
