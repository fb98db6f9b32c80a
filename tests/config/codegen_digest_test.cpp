// The codegen configuration digest, from game.toml files as the code generator
// reads them: the format's four reference values, and which edits of the file
// change the digest (what shapes compiled code) and which do not (the order of
// entries, repeats in a named list, members outside the digest).
#include <gtest/gtest.h>

#include "config/codegen_digest.h"
#include "config/game_config.h"
#include "tests/config/config_test_support.h"

namespace {

using CorvalithV4::overlay_codegen_config_hash;
using config_test::kGameKeys;
using config_test::TempDir;
using config_test::write_file;

// The digest of game.toml holding the [game] keys, then `recompiler` inside
// [recompiler] (after seeds), then `tables`.
uint32_t digest_of(const std::string& recompiler, const std::string& tables = "")
{
    // Each call writes into a directory of its own, so two digests compared in one expression come
    // from separate files.
    TempDir dir;
    // The text is joined in TOML order: bare keys in `recompiler` must come before any
    // [[recompiler.patch]] header, since a header ends the [recompiler] table and later keys would
    // belong to the patch. For the same reason `tables` has to open with a header of its own.
    write_file(dir / "game.toml", std::string(kGameKeys) + recompiler + "\n" + tables);
    return overlay_codegen_config_hash(CorvalithV4::load_game_config(dir / "game.toml"));
}

// One [[recompiler.patch]] entry as TOML text. Addresses and words are quoted strings of hex
// digits without a prefix, and the note is written even when empty. Whatever follows the returned
// text still belongs to this patch until the next header.
std::string patch(const char* id, const char* address, const char* expected, const char* replacement,
                  const char* note = "")
{
    return std::string("[[recompiler.patch]]\nid = \"") + id + "\"\naddress = \"" + address + "\"\nexpected = \"" +
           expected + "\"\nreplacement = \"" + replacement + "\"\nnote = \"" + note + "\"\n";
}

TEST(ConfigCodegenDigest, matches_the_reference_values_of_the_format)
{
    // These constants pin the digest itself. The other tests only compare digests with one
    // another, so a change to the algorithm that treated every input alike would pass them and
    // fail here.
    EXPECT_EQ(overlay_codegen_config_hash(CorvalithV4::GameConfig{}), 0x7399B41Bu);
    EXPECT_EQ(digest_of(""), 0x7399B41Bu) << "a file without [widescreen] and patches";
    EXPECT_EQ(digest_of(patch("p", "80012344", "0C004321", "0")), 0xBBB1AB0Au);
    EXPECT_EQ(digest_of(patch("p", "00012344", "0C004321", "0")), 0xBBB1AB0Au) << "patches fold their physical address";
    EXPECT_EQ(digest_of("", "[widescreen.cull]\nslti_sites = [\"80020010\", \"80020000\", \"80020010\"]\n"),
              0x7EAA590Du);
    // The same set as the list above once that is sorted and its second 80020010 dropped, hence
    // the same value.
    EXPECT_EQ(digest_of("", "[widescreen.cull]\nslti_sites = [\"80020000\", \"80020010\"]\n"), 0x7EAA590Du);
    // An empty list is not the same as a missing key: leaving screen_w_imms out gives it default
    // entries, while writing [] leaves it with none, so the value differs from that of the empty
    // file.
    EXPECT_EQ(digest_of("", "[widescreen.cull]\nscreen_w_imms = []\n"), 0x707E8460u);
}

// A configuration that fills every section of the digest; `reversed` writes
// every list and array of tables in the opposite order.
std::string every_section(bool reversed)
{
    // Swaps one pair of entries. Each list item carries its own trailing comma, which TOML allows
    // before the closing bracket, so both orders parse; each table entry carries its header and
    // all its keys, so a swap never moves a key into another entry.
    auto both = [&](const std::string& a, const std::string& b) { return reversed ? b + a : a + b; };
    // Headers and keys must keep this order, because a bare key belongs to the last header above
    // it: hysteresis_pixels and queue_reserve, for example, land in the table that
    // kAspectConeTable leaves open. Only the pairs passed to `both` may change places.
    return "[widescreen]\nsprite_tag_funcs = [" + both("\"80014000\", ", "\"80014100\", ") + "]\n" +
           "sprite_anchor_addr = \"800E0000\"\n" +
           both("[[widescreen.signed_x_bound]]\naddress = \"80015000\"\nexpected = \"3C028001\"\n",
                "[[widescreen.signed_x_bound]]\naddress = \"80015100\"\nexpected = \"3C038001\"\n") +
           "[widescreen.cull]\nbias_sites = [" + both("\"80020000\", ", "\"80020004\", ") + "]\n" +
           "screen_h_imms = [" + both("\"F1\", ", "\"E0\", ") + "]\nguard_pixels = 7\nauto_backdrop = true\n" +
           both("[[widescreen.cull.keep]]\naddress = \"80030000\"\nexpected = \"0085102A\"\nresult = 1\n",
                "[[widescreen.cull.keep]]\naddress = \"80030100\"\nexpected = \"28A20010\"\nresult = 0\n") +
           both("[[widescreen.cull.angle]]\naddress = \"80031000\"\nexpected = \"24040200\"\n",
                "[[widescreen.cull.angle]]\naddress = \"80031008\"\nexpected = \"24050100\"\n") +
           config_test::kAspectConeTable + "hysteresis_pixels = 3\nqueue_reserve = 2\n" +
           both("[[widescreen.cull.aspect_cone.sites]]\naddress = \"80040000\"\nexpected = \"28A20100\"\n",
                "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80040010\"\nexpected = \"0085102A\"\n"
                "cosine_threshold = 9\nqueue_guard = false\n") +
           "[widescreen.bg2d]\ninit_func = \"80064000\"\n[widescreen.backdrop]\nx_sites = [\"80070000\"]\n";
}

TEST(ConfigCodegenDigest, ignores_the_order_of_entries_and_repeats_in_named_lists)
{
    const std::string patches_ab = patch("a", "80012344", "0C004321", "0") + patch("b", "80012348", "1", "2");
    const std::string patches_ba = patch("b", "80012348", "1", "2") + patch("a", "80012344", "0C004321", "0");
    const std::string lists = "mod_function_entry_funcs = [\"80020000\", \"80010000\"]\n"
                              "load_charge_batch = true\nload_charge_batch_funcs = [\"80040004\", \"80040000\"]\n";
    // Reversed, and with 80010000 listed twice in mod_function_entry_funcs. The
    // load_charge_batch_funcs list is only reordered, since a repeat there would change the
    // digest.
    const std::string lists_reversed = "mod_function_entry_funcs = [\"80010000\", \"80020000\", \"80010000\"]\n"
                                       "load_charge_batch = true\nload_charge_batch_funcs = [\"80040000\", \"80040004\"]\n";
    const std::string forward = every_section(false), backward = every_section(true);
    // Guards the test against itself: if `reversed` had no effect, the final comparison would hold
    // without showing anything about order.
    ASSERT_NE(forward, backward);
    const uint32_t base = digest_of(lists + patches_ab, forward);
    // Rules out the other empty success, in which the sections are not read at all and both orders
    // hash like an empty file.
    EXPECT_NE(base, digest_of("")) << "the sections are filled";
    EXPECT_EQ(digest_of(lists_reversed + patches_ba, backward), base);
}

// Each case is a whole configuration that differs from one base by a single kind of edit, and the
// table says whether the digest must move. Cases marked false matter as much as the others: they
// fail if a member outside the digest starts to count.
TEST(ConfigCodegenDigest, changes_exactly_with_what_shapes_compiled_code)
{
    const std::string base_patch = patch("skip", "80012344", "0C004321", "0", "the logo wait");
    const std::string base_tables = "[widescreen.cull]\nslti_sites = [\"80020000\"]\n";
    const uint32_t base = digest_of(base_patch, base_tables);
    // Some cases work as pairs. A patch at A0012344 equals one at 80012344, as both reduce to
    // physical 00012344, yet a cull site written 00020000 instead of 80020000 counts as different.
    // Likewise hot_funcs alone changes nothing, but together with load_charge_batch it does.
    struct Case {
        const char* what;
        std::string recompiler, tables;
        bool changes;
    } cases[] = {
        {"patch id and note", patch("other", "80012344", "0C004321", "0", "another note"), base_tables, false},
        {"patch in KSEG1 form", patch("skip", "A0012344", "0C004321", "0", "the logo wait"), base_tables, false},
        {"dome call site, gameplay state, native_wide",
         base_patch,
         "[widescreen]\nnative_wide = false\ngameplay_state_addr = \"800C0000\"\ngameplay_state_values = [\"1\"]\n"
         "[widescreen.cull]\nslti_sites = [\"80020000\"]\n[widescreen.dome]\ncall_sites = [\"80072000\"]\n",
         false},
        {"bg2d keys other than init_func", base_patch,
         base_tables + "[widescreen.bg2d]\nring_cols = 128\npacket_cap = 5\ncount_site = \"80050000\"\n", false},
        {"vsync query and hot functions", "hot_funcs = [\"80030000\"]\n" + base_patch,
         base_tables + "[load_accel.vsync_query]\nfunc = \"1\"\ncounter_addr = \"2\"\ngpustat_ptr_addr = \"4\"\n"
                       "timer1_ptr_addr = \"6\"\ntimer1_cache_addr = \"8\"\n",
         false},
        {"screen_w_imms written as their defaults", base_patch,
         "[widescreen.cull]\nslti_sites = [\"80020000\"]\nscreen_w_imms = [\"140\", \"141\"]\n", false},
        {"a site in another segment form", base_patch, "[widescreen.cull]\nslti_sites = [\"00020000\"]\n", true},
        {"a patch's replacement word", patch("skip", "80012344", "0C004321", "1", "the logo wait"), base_tables,
         true},
        {"bg2d init_func", base_patch, base_tables + "[widescreen.bg2d]\ninit_func = \"80064000\"\n", true},
        {"the load_charge_batch switch with its function taken from hot_funcs",
         "load_charge_batch = true\nhot_funcs = [\"80030000\"]\n" + base_patch, base_tables, true},
        {"auto_screen_x", base_patch, base_tables + "auto_screen_x = true\n", true},
    };
    for (const Case& c : cases) {
        // Compares the outcome of the inequality with the expected flag, so one line checks both
        // directions.
        EXPECT_EQ(digest_of(c.recompiler, c.tables) != base, c.changes) << c.what;
    }
    // Unlike the named lists, the load-charge batch keeps its repeats.
    EXPECT_NE(digest_of("load_charge_batch_funcs = [\"80040000\", \"80040000\"]\n"),
              digest_of("load_charge_batch_funcs = [\"80040000\"]\n"));
    // The same address repeated in the same way as above, so only the choice of list explains the
    // opposite result.
    EXPECT_EQ(digest_of("mod_function_entry_funcs = [\"80040000\", \"80040000\"]\n"),
              digest_of("mod_function_entry_funcs = [\"80040000\"]\n"));
}

} // namespace
