// The load-acceleration probe and the widescreen tables of game.toml: every key
// of a full file reaching its member, the instruction forms each kind of site
// record accepts, and the ranges of the numbers. The messages of every broken
// rule, in their order of precedence, are the error fixtures under
// fixtures/errors/widescreen (game_config_test.cpp runs them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/game_config.h"
#include "tests/config/config_test_support.h"

namespace {

using CorvalithV4::GameConfig;
using CorvalithV4::load_game_config;
using config_test::kGameKeys;
using config_test::TempDir;
using config_test::write_file;
namespace fs = std::filesystem;
using Words = std::vector<uint32_t>;

// Loads game.toml made of the [game] and [recompiler] keys and `tables`; the
// message of the first fault, or "" when it loads.
std::string load_message(const std::string& tables, GameConfig* out = nullptr)
{
    // The folder is made outside the try block because the handler needs its path as well, to cut
    // it out of the message.
    TempDir dir;
    write_file(dir / "game.toml", std::string(kGameKeys) + tables);
    try {
        GameConfig c = load_game_config(dir / "game.toml");
        // The caller's record is changed only after a load that succeeded; on a fault it keeps
        // what it held before.
        if (out) *out = std::move(c);
        return "";
    } catch (const std::exception& e) {
        const std::string prefix = (dir / "game.toml").string() + ": ";
        std::string m = e.what();
        // The folder is different for each call, so its path is replaced by a fixed word that the
        // expected messages can contain. A message that does not start with the path is returned
        // unchanged, such as "widescreen.bg2d.ring_cols must be a power of two".
        if (m.rfind(prefix, 0) == 0) m.replace(0, prefix.size(), "{path}: ");
        return m;
    }
}

GameConfig load_tables(const std::string& tables)
{
    // For tables that must load. A fault is reported with its message but does not stop the
    // caller, which then goes on with a default record.
    GameConfig c;
    const std::string message = load_message(tables, &c);
    EXPECT_EQ(message, "");
    return c;
}

TEST(ConfigWidescreen, every_key_of_a_full_file_reaches_its_member)
{
    const GameConfig c = load_game_config(config_test::fixtures() / "widescreen_game/game.toml");

    EXPECT_EQ(c.vsync_query_func, 0x80011000u);
    EXPECT_EQ(c.vsync_query_counter_addr, 0x800A0000u);
    EXPECT_EQ(c.vsync_query_gpustat_ptr_addr, 0x800A0004u);
    EXPECT_EQ(c.vsync_query_timer1_ptr_addr, 0x800A0008u);
    EXPECT_EQ(c.vsync_query_timer1_cache_addr, 0x800A000Cu);
    EXPECT_EQ(c.vsync_query_event_horizon_sites, (Words{0x80012000, 0x80012000, 0x80012010})) << "repeats kept";
    EXPECT_EQ(c.vsync_query_event_horizon_extra_sites, (Words{0x80013000}));
    EXPECT_TRUE(c.vsync_query_event_horizon_any);

    EXPECT_EQ(c.ws_sprite_tag_funcs, (Words{0x80014000, 0x80014100}));
    EXPECT_EQ(c.ws_sprite_anchor_addr, 0x800E0000u);
    EXPECT_EQ(c.ws_gameplay_state_addr, 0x800C0000u);
    EXPECT_EQ(c.ws_gameplay_state_values, (Words{3, 7}));
    EXPECT_EQ(c.ws_nw_left_hud_packet_lo, 0x800D0000u);
    EXPECT_EQ(c.ws_nw_left_hud_packet_hi, 0x800D0004u);
    EXPECT_EQ(c.ws_nw_textured_edge_scale, 150);
    // Going through pointers to members keeps one check for all the switches that the fixture
    // turns on. A new switch needs its key in the fixture and its member in this list.
    for (bool GameConfig::*on :
         {&GameConfig::ws_hud_sprt_squash, &GameConfig::ws_auto_ui_squash, &GameConfig::ws_full_2d,
          &GameConfig::ws_gte_game_mode, &GameConfig::ws_precise_nclip, &GameConfig::ws_nw_hud_corners,
          &GameConfig::ws_nw_backdrop, &GameConfig::ws_clear_reveal, &GameConfig::ws_nw_flat_backdrop,
          &GameConfig::ws_nw_phase_backdrop, &GameConfig::ws_nw_textured_edges, &GameConfig::ws_nw_full_mirror,
          &GameConfig::ws_offer_ultrawide, &GameConfig::ws_adaptive_view, &GameConfig::ws_cull_auto_screen_x,
          &GameConfig::ws_cull_auto_backdrop}) {
        EXPECT_TRUE(c.*on);
    }
    // These two are on by default, so the fixture turns them off: only a false value shows that
    // their keys were read.
    EXPECT_FALSE(c.ws_native_wide);
    EXPECT_FALSE(c.ws_offer);
    // The size is checked with an assertion that ends the test, because indexing a shorter vector
    // would be undefined behaviour. The same goes for the other site lists below.
    ASSERT_EQ(c.ws_signed_x_bound_sites.size(), 2u);
    // The address is no multiple of four and still arrives as it was written; the loader does not
    // round it.
    EXPECT_EQ(c.ws_signed_x_bound_sites[0].address, 0x80015002u);
    EXPECT_EQ(c.ws_signed_x_bound_sites[0].expected, 0x3C028001u);
    EXPECT_EQ(c.ws_signed_x_bound_sites[1].address, 0xA0015100u) << "kept as written";

    // Each member has a value that no other row uses, so a key that ends up in the wrong list is
    // noticed. Where an address is listed twice, the repeat has to survive as well.
    const std::pair<const Words GameConfig::*, Words> lists[] = {
        {&GameConfig::ws_cull_bias_sites, {0x80020000}},
        {&GameConfig::ws_cull_range_sites, {0x80020004}},
        {&GameConfig::ws_cull_a1_sites, {0x80020008}},
        {&GameConfig::ws_cull_screen_x_sites, {0x8002000C}},
        {&GameConfig::ws_cull_slti_sites, {0x80020010, 0x80020010}},
        {&GameConfig::ws_cull_slti_lower_sites, {0x80020014}},
        {&GameConfig::ws_cull_bltz_sites, {0x80020018}},
        {&GameConfig::ws_cull_negsub_sites, {0x8002001C}},
        {&GameConfig::ws_cull_vxrange_sites, {0x80020020}},
        {&GameConfig::ws_cull_depth_sites, {0x80020024}},
        {&GameConfig::ws_cull_plane_nx_sites, {0x80020028}},
        {&GameConfig::ws_cull_xclip_load_sites, {0x8002002C}},
        {&GameConfig::ws_cull_nclip_keep_sites, {0x80020030}},
        {&GameConfig::ws_cull_branch_keep_sites, {0x80020034}},
        {&GameConfig::ws_cull_screen_w_imms, {320, 321}},
        {&GameConfig::ws_cull_screen_h_imms, {0x320}},
        {&GameConfig::ws_backdrop_x_sites, {0x80070000, 0x80070000}},
        {&GameConfig::ws_backdrop_unsquash_funcs, {0x80071000}},
        {&GameConfig::ws_dome_call_sites, {0x80072000, 0x80072008}},
    };
    for (const auto& [member, words] : lists) EXPECT_EQ(c.*member, words);
    EXPECT_EQ(c.ws_cull_guard_pixels, 256);
    EXPECT_EQ(c.ws_cull_activation_guard_pixels, 16);

    ASSERT_EQ(c.ws_cull_keep_sites.size(), 2u);
    EXPECT_EQ(c.ws_cull_keep_sites[0].address, 0x80030002u);
    EXPECT_EQ(c.ws_cull_keep_sites[0].expected, 0x0085102Bu);
    EXPECT_EQ(c.ws_cull_keep_sites[0].result, 1u);
    EXPECT_EQ(c.ws_cull_keep_sites[1].result, 0u);
    ASSERT_EQ(c.ws_cull_angle_sites.size(), 1u);
    EXPECT_EQ(c.ws_cull_angle_sites[0].expected, 0x24040200u);

    EXPECT_EQ(c.ws_aspect_cone_forward_addr, 0x800B0000u);
    EXPECT_EQ(c.ws_aspect_cone_object_type_offset, 65535u);
    EXPECT_EQ(c.ws_aspect_cone_hysteresis_pixels, 0u) << "a text counts as absent";
    EXPECT_EQ(c.ws_aspect_cone_queue_reserve, 4u);
    EXPECT_EQ(c.ws_aspect_cone_queue_count_addrs, (std::array<uint32_t, 3>{0x800B1000, 0x800B1002, 0x800B1004}));
    // The three arrays belong together by index: entry 0 of the addresses, the capacities and the
    // type masks describes the same queue.
    EXPECT_EQ(c.ws_aspect_cone_queue_capacities, (std::array<uint32_t, 3>{64, 32767, 5}));
    EXPECT_EQ(c.ws_aspect_cone_queue_type_masks, (std::array<uint32_t, 3>{1, 6, 0xF0}));
    ASSERT_EQ(c.ws_aspect_cone_sites.size(), 3u);
    const auto& slti = c.ws_aspect_cone_sites[0];
    EXPECT_EQ(slti.cosine_threshold, 0x100u) << "an SLTI's immediate is its default threshold";
    EXPECT_EQ((std::array{slti.object_reg, slti.x_reg, slti.z_reg, slti.y_reg}), (std::array<uint32_t, 4>{4, 5, 6, 7}))
        << "registers default to the table's";
    EXPECT_TRUE(slti.queue_guard);
    const auto& slt = c.ws_aspect_cone_sites[1];
    // An SLT compares two registers and has no immediate to take a threshold from, so this site
    // has to give its own, here the largest one allowed.
    EXPECT_EQ(slt.cosine_threshold, 1023u);
    EXPECT_EQ(slt.x_reg, 31u);
    EXPECT_FALSE(slt.queue_guard);
    EXPECT_EQ(c.ws_aspect_cone_sites[2].cosine_threshold, 0x10u) << "a text threshold counts as absent";
    EXPECT_TRUE(c.ws_aspect_cone_sites[2].queue_guard) << "a text switch counts as absent";

    // Pairs each value with the one the fixture gives it. The ring_cols value 0x80000000 is the
    // largest power of two that fits in 32 bits, and packet_cap is the largest 32-bit number, so a
    // detour through a signed 32-bit type would show here.
    const std::pair<uint32_t, uint32_t> bg2d[] = {
        {c.ws_bg2d_count_site, 0x80050000},        {c.ws_bg2d_startcol_site, 0x80050004},
        {c.ws_bg2d_startx_site, 0x80050008},       {c.ws_bg2d_stream_left_site, 0x8005000C},
        {c.ws_bg2d_stream_right_site, 0x80050010}, {c.ws_bg2d_bufbase_site, 0x80050014},
        {c.ws_bg2d_cap_site, 0x80050018},          {c.ws_bg2d_layer_base, 0x80060000},
        {c.ws_bg2d_ring_base, 0x80061000},         {c.ws_bg2d_map_size_addr, 0x80062000},
        {c.ws_bg2d_layer_stride_addr, 0x80063000}, {c.ws_bg2d_ring_cols, 0x80000000},
        {c.ws_bg2d_layer_count, 1},                {c.ws_bg2d_layer_struct_stride, 96},
        {c.ws_bg2d_packet_cap, 0xFFFFFFFF},        {c.ws_bg2d_init_func, 0x80064000},
    };
    for (const auto& [got, want] : bg2d) EXPECT_EQ(got, want);
}

// One [[...]] site entry of each kind with the instruction word under test.
struct FormCase {
    const char* what;
    std::string entry;    // the TOML of the site; {w} stands for the word
    const char* word;
    const char* message;  // "" = loads
};

// The entry is taken by value, so the shared template keeps its placeholder for the next case. The
// template has to contain {w}: if it is not found, replace throws. Only the first one is filled
// in.
std::string with_word(std::string entry, const char* word)
{
    entry.replace(entry.find("{w}"), 3, word);
    return entry;
}

// The templates are complete except for the instruction word, so the word alone decides whether
// the file loads.
constexpr const char* kKeep = "[[widescreen.cull.keep]]\naddress = \"80030000\"\nexpected = \"{w}\"\nresult = 1\n";
constexpr const char* kAngle = "[[widescreen.cull.angle]]\naddress = \"80031000\"\nexpected = \"{w}\"\n";
// A cone site is valid only together with the table above it, so the shared table text comes
// first. The site gives no cosine_threshold on purpose: it has to come from the instruction, or
// its absence has to be reported.
const std::string kCone = std::string(config_test::kAspectConeTable) +
                          "\n[[widescreen.cull.aspect_cone.sites]]\naddress = \"80040000\"\nexpected = \"{w}\"\n";
constexpr const char* kBound = "[[widescreen.signed_x_bound]]\naddress = \"80015000\"\nexpected = \"{w}\"\n";

TEST(ConfigWidescreen, each_site_record_accepts_exactly_its_instruction_forms)
{
    // These strings have to outlive the table below, which keeps only pointers into them.
    const std::string keep_form = "{path}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU";
    const std::string angle_form =
        "{path}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]";
    const std::string cone_form = "{path}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT";
    const std::string cone_cosine =
        "{path}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for SLT)";
    const std::string lui = "{path}: [[widescreen.signed_x_bound]] expected must be LUI";
    // The top six bits of a MIPS word are the opcode; for register forms that is 0 and the low six
    // bits select the function. 0085102A is SLT with function 0x2A, and 0085106A differs only in a
    // shift amount of 1, which keep ignores and cone refuses. In 24040200 the source register is
    // zero and the immediate 0x200 is 512, while 24A40200 reads register 5 and is refused.
    // Immediates are signed: 28A2FFF0 has -16, which is no valid threshold.
    const FormCase cases[] = {
        {"keep SLT", kKeep, "0085102A", ""},
        {"keep SLTU", kKeep, "0085102B", ""},
        {"keep SLTI", kKeep, "28A20010", ""},
        {"keep SLTIU", kKeep, "2CA2FFFF", ""},
        {"keep SLT with a shift amount", kKeep, "0085106A", ""},
        {"keep R-type function 0x2C", kKeep, "0085102C", keep_form.c_str()},
        {"keep R-type function 0x28", kKeep, "00851028", keep_form.c_str()},
        {"keep ADDIU", kKeep, "24040200", keep_form.c_str()},
        {"angle ADDIU a0, zero, 512", kAngle, "24040200", ""},
        {"angle ADDI v1, zero, 1", kAngle, "20030001", ""},
        {"angle immediate 1023", kAngle, "240403FF", ""},
        {"angle immediate 0", kAngle, "24040000", angle_form.c_str()},
        {"angle immediate 1024", kAngle, "24040400", angle_form.c_str()},
        {"angle immediate -1", kAngle, "2404FFFF", angle_form.c_str()},
        {"angle source register a1", kAngle, "24A40200", angle_form.c_str()},
        {"angle ORI", kAngle, "34040200", angle_form.c_str()},
        {"cone SLTI immediate 0x100", kCone, "28A20100", ""},
        {"cone SLTI immediate 0xFFF0", kCone, "28A2FFF0", cone_cosine.c_str()},
        {"cone SLT without a threshold", kCone, "0085102A", cone_cosine.c_str()},
        {"cone SLTU", kCone, "0085102B", cone_form.c_str()},
        {"cone SLTIU", kCone, "2CA20100", cone_form.c_str()},
        {"cone SLT with a shift amount", kCone, "0085106A", cone_form.c_str()},
        {"bound LUI", kBound, "3C028001", ""},
        {"bound LUI with any operands", kBound, "3FFFFFFF", ""},
        {"bound ADDIU", kBound, "24040200", lui.c_str()},
    };
    for (const FormCase& fc : cases) {
        // The expected text is turned into a string for the comparison, so the contents are
        // compared and not the pointers. An empty one means that the file has to load.
        EXPECT_EQ(load_message(with_word(fc.entry, fc.word)), fc.message) << fc.what;
    }
}

TEST(ConfigWidescreen, numbers_are_refused_outside_their_ranges_never_clamped)
{
    const std::string scale = "{path}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]";
    const std::string positive = "widescreen.bg2d.ring_cols must be a positive 32-bit integer";
    const std::string power = "widescreen.bg2d.ring_cols must be a power of two";
    // Each row is a complete table text with the message it must give. The two kinds of number
    // treat large values differently: the edge scale and the guard pixels are judged by their low
    // 32 bits, so 4294967396, which is 2^32 + 100, passes as 100. The value of ring_cols is
    // checked in full, so 4294967296 is refused and not taken for 0. Zero is also reported as not
    // positive before the power of two is looked at, while 48 gets that far and fails.
    struct Case {
        std::string tables;
        std::string message;
    } cases[] = {
        {"[widescreen]\nnw_textured_edge_scale = 0\n", ""},
        {"[widescreen]\nnw_textured_edge_scale = 100\n", ""},
        {"[widescreen]\nnw_textured_edge_scale = 400\n", ""},
        {"[widescreen]\nnw_textured_edge_scale = 99\n", scale},
        {"[widescreen]\nnw_textured_edge_scale = 401\n", scale},
        {"[widescreen]\nnw_textured_edge_scale = -100\n", scale},
        {"[widescreen]\nnw_textured_edge_scale = 4294967396\n", ""}, // low 32 bits: 100
        {"[widescreen.bg2d]\nring_cols = 1\n", ""},
        {"[widescreen.bg2d]\nring_cols = 2147483648\n", ""},
        {"[widescreen.bg2d]\nring_cols = 48\n", power},
        {"[widescreen.bg2d]\nring_cols = 0\n", positive},
        {"[widescreen.bg2d]\nring_cols = 4294967296\n", positive},
        {"[widescreen.bg2d]\nring_cols = -64\n", positive},
        {"[widescreen.bg2d]\npacket_cap = 4294967295\n", ""},
        {"[widescreen.cull]\nguard_pixels = 0\nactivation_guard_pixels = 256\n", ""},
        {"[widescreen.cull]\nguard_pixels = 4294967296\n", ""}, // low 32 bits: 0
        {"[widescreen.cull]\nguard_pixels = -1\n", "{path}: [widescreen.cull] guard_pixels must be in [0, 256]"},
    };
    for (const Case& c : cases) EXPECT_EQ(load_message(c.tables), c.message) << c.tables;
}

TEST(ConfigLoadAccel, the_site_lists_count_only_with_all_five_addresses)
{
    // Without the addresses the block is absent: its other keys are not even
    // type-checked.
    GameConfig c = load_tables("[load_accel.vsync_query]\nevent_horizon_sites = [1, 2]\nevent_horizon_any = \"yes\"\n");
    // The lists in the text are not empty, and "yes" is not even a boolean, yet the load reports
    // no fault and the members stay at their defaults.
    EXPECT_TRUE(c.vsync_query_event_horizon_sites.empty());
    EXPECT_FALSE(c.vsync_query_event_horizon_any);
    EXPECT_EQ(c.vsync_query_func, 0u);

    // With all five addresses the block counts even without any list: the lists stay empty and the
    // switch is now read. Each load starts from a new record, so nothing is left over from the one
    // before.
    c = load_tables(R"([load_accel.vsync_query]
func = "80011000"
counter_addr = "800A0000"
gpustat_ptr_addr = "800A0004"
timer1_ptr_addr = "800A0008"
timer1_cache_addr = "800A000C"
event_horizon_any = true
)");
    EXPECT_EQ(c.vsync_query_timer1_cache_addr, 0x800A000Cu);
    EXPECT_TRUE(c.vsync_query_event_horizon_sites.empty());
    EXPECT_TRUE(c.vsync_query_event_horizon_extra_sites.empty());
    EXPECT_TRUE(c.vsync_query_event_horizon_any);

    // A key that the loader does not know inside load_accel is no fault, and it does not make the
    // block count as present.
    c = load_tables("[load_accel]\nother = 1\n");
    EXPECT_EQ(c.vsync_query_counter_addr, 0u);
}

TEST(ConfigWidescreen, absent_and_empty_tables_keep_the_defaults)
{
    // An aspect_cone with an explicit empty sites array is complete.
    GameConfig c = load_tables(std::string(config_test::kAspectConeTable) + "sites = []\n");
    EXPECT_TRUE(c.ws_aspect_cone_sites.empty());
    EXPECT_EQ(c.ws_aspect_cone_object_reg, 4u);

    c = load_tables("[widescreen]\nsprite_tag_funcs = []\n[widescreen.cull]\nscreen_w_imms = []\n");
    EXPECT_TRUE(c.ws_sprite_tag_funcs.empty()) << "an empty list needs no anchor";
    EXPECT_TRUE(c.ws_cull_screen_w_imms.empty()) << "a present list replaces the default";
    // Its key is absent, so this list keeps the default, while the width list next to it was
    // replaced by an empty one. Each key is handled by itself.
    EXPECT_EQ(c.ws_cull_screen_h_imms, (Words{224, 241}));
    EXPECT_TRUE(c.ws_native_wide);
    EXPECT_TRUE(c.ws_offer);
}

} // namespace
