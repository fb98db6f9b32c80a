// game.toml loading: every error message in its order of precedence (one
// fixture per fault), the defaults of an almost empty file, every key of a full
// file, the project-root probe, executable layout from a PS-X EXE header, and
// the recompiler block.
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/exe_header.h"
#include "config/game_config.h"
#include "config/recompiler_block.h"
#include "config/toml_read.h"
#include "tests/config/config_test_support.h"

namespace {

using CorvalithV4::GameConfig;
using CorvalithV4::load_game_config;
using config_test::kGameKeys;
using config_test::TempDir;
using config_test::write_file;
namespace fs = std::filesystem;

// Turns a load into a text that can be compared: the exception's message, or a fixed word in
// brackets when nothing was thrown. Exceptions not derived from std::exception pass through and
// fail the test.
std::string load_error(const fs::path& path)
{
    try {
        load_game_config(path);
    } catch (const std::exception& e) {
        // The return type makes a std::string copy here, while the exception that owns the text is
        // still alive.
        return e.what();
    }
    return "(loaded)";
}

// --- error fixtures -------------------------------------------------------------
// Each fixture's first line names what the load must report:
//   "# expect: <message>"          the whole message; {path} is the fixture's path
//   "# expect-prefix: <message>"   the message starts with this
//   "# expect-library: <text>"     the TOML library's own error, containing text

// Sub-folders hold the faults of one group of tables, numbered in their own
// order of precedence.
std::vector<std::string> error_fixture_names()
{
    // Runs when the parameterised tests are registered, before any test body. A missing folder
    // makes the iterator throw at that point.
    const fs::path folder = config_test::fixtures() / "errors";
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // The path relative to the folder keeps the sub-folder in the name, so equal file names in
        // two groups stay apart.
        if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(folder).string());
    }
    // Directory iteration has no fixed order; sorting gives the tests the same order on every
    // machine.
    std::sort(names.begin(), names.end());
    return names;
}

// The parameter is a fixture's path relative to the errors folder. Adding a fixture file there
// adds a test, with no change to this code.
class GameTomlErrorFixture : public testing::TestWithParam<std::string> {};

TEST_P(GameTomlErrorFixture, reports_the_first_broken_rule_word_for_word)
{
    const fs::path path = config_test::fixtures() / "errors" / GetParam();
    const std::string text = config_test::read_file(path);
    // Without a line feed, find returns npos and substr takes the whole text.
    const std::string first_line = text.substr(0, text.find('\n'));
    const size_t colon = first_line.find(": ");
    // The offsets below are computed from the colon, so a fixture without one has to stop here.
    ASSERT_NE(colon, std::string::npos) << "fixture lacks its expect line";
    // Skips the "# " at the start. In "# expect: text" the colon is at index 8, so the kind is the
    // 6 characters from index 2 and the message starts at index 10.
    const std::string kind = first_line.substr(2, colon - 2);
    std::string expected = first_line.substr(colon + 2);
    // Replaces each placeholder, 6 characters long, and searches again from the start until none
    // is left. The path itself must not contain the placeholder, or the loop would not end.
    for (size_t at; (at = expected.find("{path}")) != std::string::npos;) expected.replace(at, 6, path.string());

    const std::string message = load_error(path);
    if (kind == "expect") {
        EXPECT_EQ(message, expected);
    } else if (kind == "expect-prefix") {
        EXPECT_THAT(message, testing::StartsWith(expected));
        // A message equal to the prefix would pass the check above, so the length shows that some
        // detail was added.
        EXPECT_GT(message.size(), expected.size()) << "the library's message should follow";
    } else {
        // Also catches a misspelt kind, which would otherwise be taken for a library error.
        ASSERT_EQ(kind, "expect-library");
        EXPECT_THAT(message, testing::HasSubstr(expected));
    }
}

INSTANTIATE_TEST_SUITE_P(Config, GameTomlErrorFixture, testing::ValuesIn(error_fixture_names()),
                         [](const testing::TestParamInfo<std::string>& info) {
                             // Cuts the 5 characters of ".toml"; a fixture with another extension
                             // would lose part of its name.
                             std::string name = info.param.substr(0, info.param.size() - 5);
                             for (char& c : name) {
                                 // GoogleTest allows letters, digits and underscores in a test
                                 // name, so a/b-c.toml becomes a_b_c. Names that differ only in
                                 // punctuation would collide. The cast is needed because isalnum
                                 // is undefined for negative char values.
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST(ConfigGameConfigLoad, missing_file_names_the_absolute_path)
{
    TempDir dir;
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the folder is removed.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());
    // A relative path on purpose: the expected message has it joined to the working directory set
    // above.
    const std::string message = load_error("no/such/game.toml");
    fs::current_path(old_cwd);
    EXPECT_EQ(message, "game config not found: " + (dir.path() / "no/such/game.toml").string());
    // An empty path is not found either (it once escaped as a filesystem error).
    EXPECT_EQ(load_error(""), "game config not found: ");
}

TEST(ConfigGameConfigLoad, a_folder_named_game_toml_fails_with_the_open_error)
{
    TempDir dir;
    fs::create_directories(dir / "game.toml");
    // Only the library's phrase is checked; the words around it are left open.
    EXPECT_THAT(load_error(dir / "game.toml"), testing::HasSubstr("file open error"));
}

TEST(ConfigGameConfigLoad, an_id_with_single_dots_loads_as_written)
{
    // The refusals of a separator, ".." and a NUL are error fixtures.
    for (const char* id : {"SLUS-012.34", "a.b.c", "SLUS_01234."}) {
        // A new folder per id, so no load can read the file of the one before.
        TempDir dir;
        std::string text = kGameKeys;
        // Inserts after the first line, "[game]", at index 7. Appending to the text would put the
        // key in [recompiler] instead.
        text.insert(text.find('\n') + 1, std::string("id = \"") + id + "\"\n");
        write_file(dir / "game.toml", text);
        // The third id ends in a dot, which has to survive as well.
        EXPECT_EQ(load_game_config(dir / "game.toml").id, id);
    }
}

// --- defaults ---------------------------------------------------------------------

TEST(ConfigGameConfigLoad, absent_keys_take_their_defaults)
{
    TempDir dir;
    // A marker beside game.toml makes this folder the project root at once, so markers above the
    // temporary folder cannot affect the expected paths.
    write_file(dir / ".git/HEAD", "");
    // The text carries all four layout keys; SKAR.EXE does not exist in this folder and the load
    // still has to succeed.
    write_file(dir / "game.toml", kGameKeys);
    const GameConfig c = load_game_config(dir / "game.toml");

    EXPECT_EQ(c.config_path, dir / "game.toml");
    EXPECT_EQ(c.project_root, dir.path());
    EXPECT_EQ(c.id, "");
    EXPECT_EQ(c.region, "");
    EXPECT_EQ(c.players, 1);
    EXPECT_EQ(c.exe_path, dir / "SKAR.EXE");
    EXPECT_TRUE(c.disc_paths.empty());
    // The flag tells an absent checksum from a given one, as the value alone is 0 in the absent
    // case.
    EXPECT_FALSE(c.has_disc_crc);
    EXPECT_EQ(c.disc_crc, 0u);
    EXPECT_EQ(c.disc_sha1, "");
    EXPECT_FALSE(c.netplay_require_cue);
    EXPECT_EQ(c.netplay_required_tracks, 0);
    EXPECT_FALSE(c.netplay_has_required_leadout_lba);
    EXPECT_EQ(c.netplay_required_leadout_lba, 0u);
    EXPECT_EQ(c.netplay_required_disc_fp, "");
    EXPECT_EQ(c.netplay_local_viewport, "");
    EXPECT_EQ(c.netplay_local_viewport_aspect, "");
    EXPECT_EQ(c.seeds_path, dir / "seeds.toml");
    // An absent optional path stays empty. It is not joined to the project root, which would turn
    // it into the root folder itself.
    EXPECT_EQ(c.bios_thunks_path, fs::path());
    EXPECT_EQ(c.bios_config_path, fs::path());
    EXPECT_EQ(c.out_dir, dir / "generated");
    EXPECT_TRUE(c.strict);
    EXPECT_EQ(c.discovery, "whole-image");
    // Not a fixed default: it is derived from the exe name by dropping the suffix.
    EXPECT_EQ(c.out_stem, "SKAR");
    EXPECT_TRUE(c.patches.empty());
    EXPECT_TRUE(c.data_shard_funcs.empty());
    EXPECT_TRUE(c.mod_function_entry_funcs.empty());
    EXPECT_TRUE(c.hot_funcs.empty());
    EXPECT_FALSE(c.load_charge_batch);
    EXPECT_TRUE(c.load_charge_batch_funcs.empty());
    // The setting is stored twice, in the record and in its runtime block, and the two have to
    // agree.
    EXPECT_FALSE(c.offer_vulkan);
    EXPECT_FALSE(c.runtime.offer_vulkan);

    // Widescreen and load-acceleration members: the tables are absent.
    using Words = std::vector<uint32_t>;
    // Pointers to members let one loop check many fields of the same type. A field added to
    // GameConfig is covered only once it is named in one of these lists.
    for (const Words GameConfig::*list :
         {&GameConfig::ws_sprite_tag_funcs, &GameConfig::vsync_query_event_horizon_sites,
          &GameConfig::vsync_query_event_horizon_extra_sites, &GameConfig::ws_cull_bias_sites,
          &GameConfig::ws_cull_range_sites, &GameConfig::ws_cull_a1_sites, &GameConfig::ws_cull_screen_x_sites,
          &GameConfig::ws_cull_slti_sites, &GameConfig::ws_cull_slti_lower_sites, &GameConfig::ws_cull_bltz_sites,
          &GameConfig::ws_cull_negsub_sites, &GameConfig::ws_cull_vxrange_sites, &GameConfig::ws_cull_depth_sites,
          &GameConfig::ws_cull_plane_nx_sites, &GameConfig::ws_cull_xclip_load_sites,
          &GameConfig::ws_cull_nclip_keep_sites, &GameConfig::ws_cull_branch_keep_sites,
          &GameConfig::ws_backdrop_x_sites, &GameConfig::ws_backdrop_unsquash_funcs, &GameConfig::ws_dome_call_sites,
          &GameConfig::ws_gameplay_state_values}) {
        EXPECT_TRUE((c.*list).empty());
    }
    // The same scheme for single words, where 0 is the value of an absent key. Words with another
    // default are checked one by one further down.
    for (const uint32_t GameConfig::*word :
         {&GameConfig::ws_sprite_anchor_addr, &GameConfig::vsync_query_func, &GameConfig::vsync_query_counter_addr,
          &GameConfig::vsync_query_gpustat_ptr_addr, &GameConfig::vsync_query_timer1_ptr_addr,
          &GameConfig::vsync_query_timer1_cache_addr, &GameConfig::ws_aspect_cone_forward_addr,
          &GameConfig::ws_aspect_cone_object_type_offset, &GameConfig::ws_aspect_cone_object_reg,
          &GameConfig::ws_aspect_cone_x_reg, &GameConfig::ws_aspect_cone_z_reg, &GameConfig::ws_aspect_cone_y_reg,
          &GameConfig::ws_aspect_cone_hysteresis_pixels, &GameConfig::ws_aspect_cone_queue_reserve,
          &GameConfig::ws_gameplay_state_addr, &GameConfig::ws_nw_left_hud_packet_lo,
          &GameConfig::ws_nw_left_hud_packet_hi, &GameConfig::ws_bg2d_count_site, &GameConfig::ws_bg2d_startcol_site,
          &GameConfig::ws_bg2d_startx_site, &GameConfig::ws_bg2d_stream_left_site,
          &GameConfig::ws_bg2d_stream_right_site, &GameConfig::ws_bg2d_bufbase_site, &GameConfig::ws_bg2d_cap_site,
          &GameConfig::ws_bg2d_init_func}) {
        EXPECT_EQ(c.*word, 0u);
    }
    // Switches that are off by default. ws_native_wide and ws_offer are left out of this list
    // because they start as true.
    for (const bool GameConfig::*off :
         {&GameConfig::ws_hud_sprt_squash, &GameConfig::ws_auto_ui_squash, &GameConfig::vsync_query_event_horizon_any,
          &GameConfig::ws_cull_auto_screen_x, &GameConfig::ws_cull_auto_backdrop, &GameConfig::ws_full_2d,
          &GameConfig::ws_gte_game_mode, &GameConfig::ws_precise_nclip, &GameConfig::ws_nw_hud_corners,
          &GameConfig::ws_nw_backdrop, &GameConfig::ws_clear_reveal, &GameConfig::ws_nw_flat_backdrop,
          &GameConfig::ws_nw_phase_backdrop, &GameConfig::ws_nw_textured_edges, &GameConfig::ws_nw_full_mirror,
          &GameConfig::ws_adaptive_view, &GameConfig::ws_offer_ultrawide}) {
        EXPECT_FALSE(c.*off);
    }
    // Listed apart from the loop over lists, whose pointer type accepts only std::vector<uint32_t>
    // members.
    EXPECT_TRUE(c.ws_cull_keep_sites.empty());
    EXPECT_TRUE(c.ws_cull_angle_sites.empty());
    EXPECT_TRUE(c.ws_aspect_cone_sites.empty());
    EXPECT_TRUE(c.ws_signed_x_bound_sites.empty());
    EXPECT_EQ(c.ws_cull_guard_pixels, 0);
    EXPECT_EQ(c.ws_cull_activation_guard_pixels, 0);
    EXPECT_TRUE(c.ws_native_wide);
    EXPECT_TRUE(c.ws_offer);
    EXPECT_EQ(c.ws_nw_textured_edge_scale, 0);
    // These two lists are not empty without their keys, so code that reads them cannot take an
    // empty list as the sign of an absent table.
    EXPECT_EQ(c.ws_cull_screen_w_imms, (std::vector<uint32_t>{320, 321}));
    EXPECT_EQ(c.ws_cull_screen_h_imms, (std::vector<uint32_t>{224, 241}));
    EXPECT_EQ(c.ws_aspect_cone_queue_count_addrs, (std::array<uint32_t, 3>{0, 0, 0}));
    EXPECT_EQ(c.ws_aspect_cone_queue_capacities, (std::array<uint32_t, 3>{0, 0, 0}));
    EXPECT_EQ(c.ws_aspect_cone_queue_type_masks, (std::array<uint32_t, 3>{0, 0, 0}));
    // From here on the defaults are non-zero although the table is absent, unlike the ws_bg2d site
    // words checked above, which are 0.
    EXPECT_EQ(c.ws_bg2d_layer_base, 0x800971F8u);
    EXPECT_EQ(c.ws_bg2d_ring_base, 0x800A21B8u);
    EXPECT_EQ(c.ws_bg2d_map_size_addr, 0x800CD338u);
    EXPECT_EQ(c.ws_bg2d_layer_stride_addr, 0x8008EC10u);
    EXPECT_EQ(c.ws_bg2d_ring_cols, 64u);
    EXPECT_EQ(c.ws_bg2d_layer_count, 3u);
    EXPECT_EQ(c.ws_bg2d_layer_struct_stride, 84u);
    EXPECT_EQ(c.ws_bg2d_packet_cap, 1000u);
    EXPECT_EQ(c.ws_bg2d_init_func, 0u);
}

// --- every key of a full file -------------------------------------------------------

TEST(ConfigGameConfigLoad, every_key_of_a_full_file_reaches_its_member)
{
    // A fixture folder in the source tree, read in place. Relative paths in its game.toml are
    // expected below this folder.
    const fs::path root = config_test::fixtures() / "full_game";
    const GameConfig c = load_game_config(root / "game.toml");

    EXPECT_EQ(c.project_root, root);
    EXPECT_EQ(c.name, "Skarnholt");
    EXPECT_EQ(c.id, "SLUS-01234");
    EXPECT_EQ(c.region, "NTSC-U");
    EXPECT_EQ(c.players, 2);
    EXPECT_EQ(c.exe_path, root / "bin/SKAR.EXE") << "exe wins over rom";
    EXPECT_EQ(c.load_address, 0x80010000u);
    EXPECT_EQ(c.entry_pc, 0x80010010u);
    EXPECT_EQ(c.text_size, 0x2000u);
    EXPECT_EQ(c.stack_base, 0x801FFF00u);
    // The relative entry is joined to the root and the absolute one is left alone; the order of
    // the file is kept.
    EXPECT_EQ(c.disc_paths, (std::vector<fs::path>{root / "discs/skarnholt.cue", "/abs/disc2.cue"}));
    EXPECT_TRUE(c.has_disc_crc);
    EXPECT_EQ(c.disc_crc, 0xDEADBEEFu);
    EXPECT_EQ(c.disc_sha1, "abcdef0123");
    EXPECT_TRUE(c.netplay_require_cue);
    EXPECT_EQ(c.netplay_required_tracks, 3);
    // Together with the value this separates a given number from the default, which is 0 with the
    // flag off.
    EXPECT_TRUE(c.netplay_has_required_leadout_lba);
    EXPECT_EQ(c.netplay_required_leadout_lba, 123456u);
    EXPECT_EQ(c.netplay_required_disc_fp, "feedface");
    EXPECT_EQ(c.netplay_local_viewport, "vertical_split");
    EXPECT_EQ(c.netplay_local_viewport_aspect, "21:9");

    EXPECT_EQ(c.seeds_path, root / "seeds.toml");
    EXPECT_EQ(c.bios_thunks_path, root / "bios/thunks.toml");
    // Absolute, so unlike the thunks path above it does not get the root in front.
    EXPECT_EQ(c.bios_config_path, fs::path("/etc/bios.toml"));
    EXPECT_EQ(c.out_dir, root / "out");
    EXPECT_FALSE(c.strict);
    EXPECT_EQ(c.discovery, "reachable");
    EXPECT_EQ(c.out_stem, "SKAR");
    // The size has to hold before the elements are indexed below.
    ASSERT_EQ(c.patches.size(), 2u);
    EXPECT_EQ(c.patches[0].id, "skip_intro");
    EXPECT_EQ(c.patches[0].address, 0x80012344u);
    EXPECT_EQ(c.patches[0].expected, 0x0C004321u);
    // A replacement of 0 is an ordinary value and must not be read as a missing one.
    EXPECT_EQ(c.patches[0].replacement, 0u);
    EXPECT_EQ(c.patches[0].note, "the logo wait");
    EXPECT_EQ(c.patches[1].id, "next_word");
    EXPECT_EQ(c.patches[1].note, "");
    EXPECT_EQ(c.data_shard_funcs, (std::vector<uint32_t>{0x80050000}));
    // The same address appears twice, which shows that loading does not remove repeats from this
    // list.
    EXPECT_EQ(c.mod_function_entry_funcs, (std::vector<uint32_t>{0x80020000, 0x80020000}));
    EXPECT_EQ(c.hot_funcs, (std::vector<uint32_t>{0x80030000, 0x80030004}));
    EXPECT_TRUE(c.load_charge_batch);
    EXPECT_EQ(c.load_charge_batch_funcs, (std::vector<uint32_t>{0x80040000}));
    EXPECT_TRUE(c.offer_vulkan);
    // The second copy of the switch follows the key as well.
    EXPECT_TRUE(c.runtime.offer_vulkan);
    EXPECT_EQ(c.runtime.language, "es") << "the runtime block is part of the record";
}

// --- project-root probe ------------------------------------------------------------

struct RootCase {
    const char* what;
    int marker_depth; // folders above the config's folder; -1 = no marker
    const char* marker;
    bool as_directory;
    // When false, the config's own folder is expected as the root.
    bool found;
};

// The probe looks in the config's folder and in seven above it, eight in all. The cases put a
// marker at the near end, in the middle, on the last folder reached and one beyond it.
TEST(ConfigProjectRootProbe, finds_markers_up_to_seven_folders_above_and_no_further)
{
    const RootCase cases[] = {
        {".git folder beside game.toml", 0, ".git", true, true},
        {"CMakeLists.txt two folders up", 2, "CMakeLists.txt", false, true},
        {".gitignore seven folders up", 7, ".gitignore", false, true},
        {"marker eight folders up is out of reach", 8, ".git", true, false},
        {"no marker anywhere", -1, "", false, false},
    };
    for (const RootCase& rc : cases) {
        SCOPED_TRACE(rc.what);
        TempDir dir;
        // A chain d0/d1/.../d8 with the config in d8. Eight folders up from there end at d1, so
        // even the cases without a hit never look at folders outside the temporary one.
        fs::path folders[9];
        folders[0] = dir / "d0";
        for (int i = 1; i < 9; ++i) folders[i] = folders[i - 1] / ("d" + std::to_string(i));
        const fs::path config_folder = folders[8];
        fs::create_directories(config_folder);
        // The fallback when no marker is within reach; a case that finds one overwrites it below.
        fs::path expected_root = config_folder;
        if (rc.marker_depth >= 0) {
            // Depth counts upwards from d8: depth 7 gives d1, the last folder in reach, and depth
            // 8 gives d0, which is not.
            const fs::path holder = folders[8 - rc.marker_depth];
            // Markers exist both as folders and as plain files, and either form has to count.
            if (rc.as_directory) fs::create_directories(holder / rc.marker);
            else write_file(holder / rc.marker, "");
            if (rc.found) expected_root = holder;
        }
        write_file(config_folder / "game.toml", kGameKeys);
        const GameConfig c = load_game_config(config_folder / "game.toml");
        EXPECT_EQ(c.project_root, expected_root);
        // Shows that the probed root is really used for paths and not merely stored.
        EXPECT_EQ(c.exe_path, expected_root / "SKAR.EXE");
    }
}

TEST(ConfigProjectRootProbe, follows_symbolic_links_but_not_dangling_ones)
{
    TempDir dir;
    // The link's target is a valid marker in a folder of its own, so a probe that resolved the
    // link to find the root would answer "target".
    write_file(dir / "target/CMakeLists.txt", "");
    fs::create_directories(dir / "linked/inner");
    fs::create_symlink(dir / "target/CMakeLists.txt", dir / "linked/CMakeLists.txt");
    // The nearest candidate, but it points nowhere. If it counted, the root would be linked/inner
    // instead of the folder above.
    fs::create_symlink(dir / "nowhere", dir / "linked/inner/.git");
    EXPECT_EQ(CorvalithV4::find_project_root(dir / "linked/inner"), dir / "linked");
}

TEST(ConfigGameConfigLoad, relative_paths_resolve_against_the_project_root_whatever_the_working_directory)
{
    TempDir dir;
    // The root is two folders above the config and one above the working directory, so the three
    // possible bases give three different paths.
    write_file(dir / "proj/.gitignore", "");
    write_file(dir / "proj/config/game/game.toml",
               std::string(kGameKeys).replace(std::string(kGameKeys).find("SKAR.EXE"), 8, "bin/main.exe"));
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir / "proj/config");
    // Passed as a relative path; the record has to hold the absolute one.
    const GameConfig c = load_game_config("game/game.toml");
    fs::current_path(old_cwd);
    EXPECT_EQ(c.config_path, dir / "proj/config/game/game.toml");
    // Joined to proj. The config's folder would give proj/config/game/bin, and the working
    // directory proj/config/bin.
    EXPECT_EQ(c.exe_path, dir / "proj/bin/main.exe");
}

// --- executable layout from the PS-X EXE header -------------------------------------

// A hand-made executable: header words at their offsets, code_size bytes of code.
std::string make_exe(uint32_t load, uint32_t entry, uint32_t code_size, uint32_t saved_sp)
{
    // The zero fill leaves the header words not set below at 0, among them the BSS size, so no BSS
    // check applies.
    std::string bytes(2048 + code_size, '\0');
    std::memcpy(bytes.data(), "PS-X EXE", 8);
    // Stores a word low byte first at a file offset, the layout the header parser reads.
    auto put = [&](size_t offset, uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(v >> (8 * i));
    };
    put(0x10, entry);
    put(0x18, load);
    put(0x1C, code_size);
    // The word from which stack_base is taken when the key is missing.
    put(0x38, saved_sp);
    return bytes;
}

// Writes a game.toml with no layout keys and loads it. The caller's lines come before the
// [recompiler] header and so land in [game]; whatever is left out has to come from SKAR.EXE in dir
// or from a default.
GameConfig load_with_game_keys(const TempDir& dir, const std::string& game_keys)
{
    // Fixes the project root at dir, so that the exe name leads to the file the test has put
    // there.
    write_file(dir / ".git/HEAD", "");
    write_file(dir / "game.toml", "[game]\nname = \"Skarnholt\"\nexe = \"SKAR.EXE\"\n" + game_keys +
                                      "\n[recompiler]\nseeds = \"seeds.toml\"\n");
    return load_game_config(dir / "game.toml");
}

#ifdef CONFIG_GUEST_EXE
TEST(ConfigExeLayout, a_linked_guest_executable_fills_every_missing_key)
{
    TempDir dir;
    // Copied under the name that load_with_game_keys writes into the config.
    fs::copy_file(CONFIG_GUEST_EXE, dir / "SKAR.EXE");
    const GameConfig c = load_with_game_keys(dir, "");
    EXPECT_EQ(c.load_address, 0x80010000u);
    EXPECT_EQ(c.entry_pc, 0x80010010u);
    EXPECT_EQ(c.text_size, 0x1000u) << "0x70 bytes of code round up to one page";
    EXPECT_EQ(c.stack_base, 0x801FFF00u);
}

// The choice between key and header is made for each value on its own: two are given here and the
// other two still come from the executable.
TEST(ConfigExeLayout, given_keys_win_over_the_header)
{
    TempDir dir;
    fs::copy_file(CONFIG_GUEST_EXE, dir / "SKAR.EXE");
    const GameConfig c = load_with_game_keys(dir, "load_address = \"80020000\"\ntext_size = \"3000\"\n");
    EXPECT_EQ(c.load_address, 0x80020000u);
    EXPECT_EQ(c.text_size, 0x3000u);
    EXPECT_EQ(c.entry_pc, 0x80010010u) << "the missing key still comes from the header";
    EXPECT_EQ(c.stack_base, 0x801FFF00u);
}
#endif

TEST(ConfigExeLayout, header_values_round_and_default_as_the_loader_specifies)
{
    // The first two numbers go into the header and the last two are expected in the loaded config.
    struct Case {
        const char* what;
        uint32_t code_size;
        uint32_t saved_sp;
        uint32_t text_size;
        uint32_t stack_base;
    };
    const Case cases[] = {
        {"one byte past a page rounds up", 0x1001, 0x801FFF00, 0x2000, 0x801FFF00},
        {"an exact page stays", 0x1000, 0x801FFF00, 0x1000, 0x801FFF00},
        {"a zero stack word gives the default stack", 0x10, 0, 0x1000, 0x801FFFF0},
        {"a physical stack word is fixed up to KSEG0", 0x10, 0x001FFF00, 0x1000, 0x801FFF00},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        TempDir dir;
        // Load address and entry point are the same in all cases, as the rules under test concern
        // size and stack alone.
        write_file(dir / "SKAR.EXE", make_exe(0x80010000, 0x80010000, tc.code_size, tc.saved_sp));
        const GameConfig c = load_with_game_keys(dir, "");
        EXPECT_EQ(c.text_size, tc.text_size);
        EXPECT_EQ(c.stack_base, tc.stack_base);
    }
}

TEST(ConfigExeLayout, a_rejected_header_counts_as_unavailable)
{
    TempDir dir;
    std::string broken = make_exe(0x80010000, 0x80010000, 0x10, 0);
    // Breaks the magic, so the parser refuses a file that is otherwise well formed.
    broken[0] = 'X';
    write_file(dir / "SKAR.EXE", broken);
    // The two keys without a fallback are given, so the load succeeds even though the header
    // cannot be used.
    const GameConfig c = load_with_game_keys(dir, "load_address = \"80010000\"\ntext_size = \"1000\"\n");
    EXPECT_EQ(c.entry_pc, 0x80010000u) << "entry falls back to load_address";
    EXPECT_EQ(c.stack_base, 0x801FFFF0u);

    // A second folder with the same broken file, this time without text_size. No default exists
    // for the size, so the load has to throw.
    TempDir dir2;
    write_file(dir2 / "SKAR.EXE", broken);
    try {
        load_with_game_keys(dir2, "load_address = \"80010000\"\n");
        // FAIL records the failure and returns from the test; it is not an exception that the
        // handler below would take for the expected one.
        FAIL() << "loaded without text_size";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(),
                     "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");
    }
}

TEST(ConfigExeLayout, all_four_keys_given_never_open_the_executable)
{
    TempDir dir;
    // The named executable is a folder: any attempt to parse it would fail.
    fs::create_directories(dir / "SKAR.EXE");
    const GameConfig c = load_with_game_keys(
        dir, "load_address = \"80010000\"\nentry_pc = \"80010008\"\ntext_size = \"1000\"\nstack_base = \"0\"\n");
    EXPECT_EQ(c.entry_pc, 0x80010008u);
    // A zero written in the file is kept. Only a zero in the header's stack word is replaced by
    // the default 0x801FFFF0.
    EXPECT_EQ(c.stack_base, 0u);
}

// --- hex rule -----------------------------------------------------------------------

TEST(ConfigHexRule, reads_as_the_standard_conversion_and_keeps_64_bits)
{
    // The reading stops at the first character that is not a hex digit, so "0x1Fzz" gives 0x1F. A
    // minus sign wraps around in 64 bits, which turns -1 into all ones.
    const std::pair<const char*, uint64_t> accepted[] = {
        {"1f", 0x1F}, {"0x1F", 0x1F}, {"0X1f", 0x1F}, {"  1f", 0x1F}, {"0x1Fzz", 0x1F},
        {"+10", 0x10}, {"-1", 0xFFFFFFFFFFFFFFFFull}, {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},
    };
    for (const auto& [text, value] : accepted) {
        EXPECT_EQ(CorvalithV4::parse_hex(text, "f"), value) << text;
    }
    // Texts with no digit at the start, and one with 17 digits: 1 followed by 16 zeros is 2 to the
    // power of 64, one more than fits.
    const char* refused[] = {"", "zz", "g0", "10000000000000000", " "};
    for (const char* text : refused) {
        EXPECT_THROW(CorvalithV4::parse_hex(text, "f"), std::runtime_error) << '"' << text << '"';
    }
}

// --- document checks before the TOML library --------------------------------------

// The four layout keys, so that no executable is needed.
constexpr const char* kLayoutKeys =
    "load_address = \"80010000\"\nentry_pc = \"80010000\"\ntext_size = \"1000\"\nstack_base = \"0\"\n";

// Builds the deep and long documents below; zero repeats give an empty string.
std::string repeat(const std::string& text, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
}

TEST(ConfigDocumentCheck, nesting_too_deep_for_the_parser_is_a_syntax_error_not_a_crash)
{
    // Each of these once overflowed the stack inside the TOML library.
    const std::pair<const char*, std::string> deep[] = {
        {"arrays", "deep = " + repeat("[", 100000) + repeat("]", 100000) + "\n"},
        {"inline tables", "deep = " + repeat("{a = ", 100000) + "1" + repeat("}", 100000) + "\n"},
        {"dotted key", "a" + repeat(".a", 100000) + " = 1\n"},
        {"table header", "[t" + repeat(".t", 100000) + "]\n"},
        {"arrays of inline tables", "deep = " + repeat("[{a = ", 40) + "1" + repeat("}]", 40) + "\n"},
    };
    for (const auto& [what, text] : deep) {
        TempDir dir;
        write_file(dir / "game.toml", text);
        const std::string message = load_error(dir / "game.toml");
        // Matched as a prefix because the column differs from case to case.
        EXPECT_THAT(message, testing::StartsWith("TOML syntax error in " + (dir / "game.toml").string() +
                                                 ": nested deeper than 64 levels at line 1, column "))
            << what;
    }
    // Nesting up to the limit is an ordinary document.
    TempDir dir;
    // The array becomes a key of [game] that no setting reads, and the document still has to load
    // with its 62 nested arrays.
    const GameConfig c = load_with_game_keys(dir, kLayoutKeys + std::string("notes = ") + repeat("[", 62) + repeat("]", 62) + "\n");
    EXPECT_EQ(c.name, "Skarnholt");
}

// The limit is that of a signed 64-bit integer, so 2 to the power of 63 is refused in decimal, hex
// and octal, while the largest and smallest values load.
TEST(ConfigDocumentCheck, integers_beyond_64_bits_are_refused_and_the_extremes_load)
{
    struct Case {
        const char* value;
        bool refused;
        // The key is stored in 32 bits: 9223372036854775807 ends in 32 one bits and reads as -1,
        // and -9223372036854775808 ends in 32 zero bits and reads as 0.
        int32_t players; // low 32 bits when loaded
    };
    const Case cases[] = {
        {"99999999999999999999", true, 0},
        {"9223372036854775808", true, 0},
        {"-9223372036854775809", true, 0},
        {"0x8000000000000000", true, 0},
        {"0o1000000000000000000000", true, 0},
        {"0b" "111111111111111111111111111111111111111111111111111111111111111", true, 0}, // 63 digits
        {"9223372036854775807", false, -1},
        {"-9223372036854775808", false, 0},
        {"9_223_372_036_854_775_807", false, -1},
        {"0x7FFFFFFFFFFFFFFF", false, -1},
        {"0o777777777777777777777", false, -1},
        {"0b" "11111111111111111111111111111111111111111111111111111111111111", false, -1}, // 62 digits
        {"7", false, 7},
    };
    for (const Case& tc : cases) {
        TempDir dir;
        // The refused text lacks the name, the layout keys and the [recompiler] table. That the
        // integer is reported shows that this check comes before those for missing keys.
        if (tc.refused) {
            write_file(dir / ".git/HEAD", "");
            write_file(dir / "game.toml", std::string("[game]\nplayers = ") + tc.value + "\n");
            // The message quotes the number as it was written. "players = " is 10 characters long,
            // so the value starts at column 11 of the second line.
            EXPECT_EQ(load_error(dir / "game.toml"), "TOML syntax error in " + (dir / "game.toml").string() +
                                                         ": integer " + tc.value +
                                                         " at line 2, column 11 does not fit in 64 bits");
        } else {
            // Needs a complete config, as this document passes the check and has to load to the
            // end.
            const GameConfig c = load_with_game_keys(dir, kLayoutKeys + std::string("players = ") + tc.value + "\n");
            EXPECT_EQ(c.players, tc.players) << tc.value;
        }
    }
}

// Each run of 100 brackets would exceed the limit of 64 if it were counted, and the 20-digit
// number would be refused as a value. They stand where TOML gives them no such meaning.
TEST(ConfigDocumentCheck, brackets_and_digits_in_strings_comments_and_keys_are_not_checked)
{
    TempDir dir;
    // Covers the places in turn: a basic string with an escaped quote, a comment, a literal
    // string, a multi-line string, a bare key made of digits, a quoted key with dots, and a
    // comment inside an array. The date and the float must not be taken for integers.
    const GameConfig c = load_with_game_keys(
        dir, kLayoutKeys + std::string("region = \"") + repeat("[", 100) + "\\\"" + repeat("{", 100) + "\"  # " + repeat("[", 100) + "\n" +
                 "id = '" + repeat("[", 100) + "'\n" +
                 "disc_sha1 = \"\"\"\n" + repeat("[", 100) + "\n99999999999999999999\"\"\"\"\"\n" +
                 "99999999999999999999 = 1\n" +
                 "\"x.y.z\" = [1, 2, # " + repeat("{", 100) + "\n 3]\n" +
                 "when = 1979-05-27T07:32:00Z\n" +
                 "ratio = 6.5e300\n");
    // The escaped quote does not end the string, so the braces after it still belong to the text.
    EXPECT_EQ(c.region, repeat("[", 100) + "\"" + repeat("{", 100));
    EXPECT_EQ(c.id, repeat("[", 100));
    // TOML drops the line feed right after the opening quotes. Of the five quotes at the end, the
    // last three close the string and the first two belong to it.
    EXPECT_EQ(c.disc_sha1, repeat("[", 100) + "\n99999999999999999999\"\"");
}

TEST(ConfigDocumentCheck, only_regular_files_are_read_so_a_fifo_never_blocks_the_load)
{
    // game.toml itself, or the executable whose header fills missing keys,
    // being a FIFO once blocked the load until a writer came along.
    EXPECT_TRUE(config_test::finishes_within(5, [] {
        // Created in the child process; the lambda's return removes the folder before the child
        // exits.
        TempDir dir;
        // A failed set-up counts as a failed test, not as a load that did not block.
        if (mkfifo((dir / "game.toml").c_str(), 0600) != 0) return false;
        return load_error(dir / "game.toml").find("file open error") != std::string::npos;
    }));
    // Here game.toml is an ordinary file, and the FIFO is met only when the loader turns to the
    // executable for the missing keys.
    EXPECT_TRUE(config_test::finishes_within(5, [] {
        TempDir dir;
        if (mkfifo((dir / "SKAR.EXE").c_str(), 0600) != 0) return false;
        try {
            // Without text_size the loader has to consult the header.
            load_with_game_keys(dir, "load_address = \"80010000\"\n");
        } catch (const std::exception& e) {
            // The same message as for a header that was read and rejected: a file that cannot be
            // read counts as unavailable too.
            return std::string(e.what()) ==
                   "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header";
        }
        // Reached if the load succeeds, which it must not do without a size.
        return false;
    }));
}

// --- recompiler block ---------------------------------------------------------------

TEST(ConfigRecompilerBlock, out_stem_drops_a_bin_or_exe_suffix_of_any_case)
{
    // Folders are removed as well as the suffix. A name that is nothing but ".exe" leaves an empty
    // stem, while "bin" has no dot and is kept whole.
    const std::pair<const char*, const char*> cases[] = {
        {"MAIN.EXE", "MAIN"}, {"boot.Bin", "boot"}, {"image.iso", "image.iso"}, {"prog.binx", "prog.binx"},
        {".exe", ""},         {"bin", "bin"},       {"dir/sub/GAME.exe", "GAME"}, {"noext", "noext"},
    };
    for (const auto& [exe, stem] : cases) EXPECT_EQ(CorvalithV4::default_out_stem(exe), stem) << exe;
}

// Gives all four layout keys, so no executable is needed. It sets neither exe nor rom, which the
// caller supplies in game_extra; recompiler_extra comes last and may open tables of its own.
GameConfig load_recompiler(const TempDir& dir, const std::string& game_extra, const std::string& recompiler_extra)
{
    write_file(dir / ".git/HEAD", "");
    // The line feed before [recompiler] ends the caller's text, so that text need not end in one.
    write_file(dir / "game.toml",
               "[game]\nname = \"S\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\ntext_size = "
               "\"1000\"\nstack_base = \"801FFFF0\"\n" +
                   game_extra + "\n[recompiler]\nseeds = \"seeds.toml\"\n" + recompiler_extra);
    return load_game_config(dir / "game.toml");
}

TEST(ConfigRecompilerBlock, out_stem_comes_from_rom_when_exe_is_absent)
{
    TempDir dir;
    // The suffix rule works on the rom's file name in the same way, and the path is joined to the
    // root with its folder.
    const GameConfig c = load_recompiler(dir, "rom = \"disc/IMAGE.BIN\"\n", "");
    EXPECT_EQ(c.out_stem, "IMAGE");
    EXPECT_EQ(c.exe_path, dir / "disc/IMAGE.BIN");
}

TEST(ConfigRecompilerBlock, patches_four_bytes_apart_are_both_kept_in_file_order)
{
    TempDir dir;
    const GameConfig c = load_recompiler(dir, "exe = \"A.EXE\"\n",
                                         "[[recompiler.patch]]\nid = \"b\"\naddress = \"80012348\"\nexpected = "
                                         "\"1\"\nreplacement = \"2\"\n[[recompiler.patch]]\nid = \"a\"\naddress = "
                                         "\"00012344\"\nexpected = \"3\"\nreplacement = \"4\"\n");
    // Needed before the two elements are read. The addresses end in 12348 and 12344, so the
    // patched words touch without overlapping.
    ASSERT_EQ(c.patches.size(), 2u);
    // The patch with the higher address comes first in the file and stays first: the list is not
    // sorted.
    EXPECT_EQ(c.patches[0].id, "b");
    EXPECT_EQ(c.patches[1].address, 0x00012344u) << "the address is kept as written";
}

// load_charge_batch_funcs is filled from hot_funcs if the switch is on and the list has no
// entries. An empty list in the file is treated like an absent one.
TEST(ConfigRecompilerBlock, load_charge_batch_copies_hot_funcs_only_when_on_and_empty)
{
    struct Case {
        const char* what;
        const char* keys;
        // The repeated address in the first case has to appear twice, so the copy is made entry by
        // entry and not as a set.
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"on, list absent: copy with repeats", "hot_funcs = [\"80010000\", \"80010000\"]\nload_charge_batch = true\n",
         {0x80010000, 0x80010000}},
        {"on, list empty: copy", "hot_funcs = [\"80010000\"]\nload_charge_batch = true\nload_charge_batch_funcs = []\n",
         {0x80010000}},
        {"off: stays empty", "hot_funcs = [\"80010000\"]\n", {}},
        {"on, list given: kept", "hot_funcs = [\"80010000\"]\nload_charge_batch = true\nload_charge_batch_funcs = [\"1\"]\n",
         {1}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        TempDir dir;
        // Every case gets its own folder, since load_recompiler writes game.toml anew under the
        // same name.
        EXPECT_EQ(load_recompiler(dir, "exe = \"A.EXE\"\n", tc.keys).load_charge_batch_funcs, tc.expected);
    }
}

TEST(ConfigRecompilerBlock, an_absolute_out_dir_is_used_unchanged)
{
    TempDir dir;
    // A relative out_dir is joined to the project root, as the full file shows; this one must come
    // back without that prefix.
    EXPECT_EQ(load_recompiler(dir, "exe = \"A.EXE\"\n", "out_dir = \"/srv/out\"\n").out_dir, fs::path("/srv/out"));
}

} // namespace
