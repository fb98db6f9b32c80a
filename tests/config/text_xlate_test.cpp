// The text translation tables and their VRAM patches: the rows each table
// keeps or drops, the load report, the languages that load text entries only,
// PSX_LANG and PSX_XLATE_CAPTURE, the reload rules of a language switch and
// the report of a broken table after start-up; then the patches at work
// through real CPU-to-VRAM uploads on the software backend, and the upload
// path leaving the table lock alone while there is nothing to apply.
#include <cstdlib>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/text_xlate.h"
#include "config/text_xlate_internal.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "tests/config/config_test_support.h"
#include "tests/support/mini_host.h"

namespace {

namespace fs = std::filesystem;
namespace tx = text_xlate;
using config_test::TempDir;
using config_test::write_file;

// The project root, not the table folder: text_xlate_init takes this path, and the tests expect
// the tables in "translations" below it.
const fs::path kProject = config_test::fixtures() / "xlate";

// What every load of the fixture project prints before its report.
const std::string kBrokenSkipped = "[xlate] table file skipped: " + (kProject / "translations/broken.toml").string() +
                                   ": line 2: an invalid key appeared.\n";

// Goes through the module's own source_hash, so a test can find a row in g_table or a record in
// g_inv by the source bytes written in the TOML file.
uint64_t hash_of(std::initializer_list<uint8_t> bytes) { return tx::source_hash(std::vector<uint8_t>(bytes)); }

// The module keeps its state in globals, so a test would otherwise start with whatever the one
// before it loaded. The fixture resets before and after each test; the second reset also keeps
// tables and the GPU hook from reaching other suites in the same process.
class TextXlate : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    // The two environment variables are cleared along with the globals, because a value exported
    // in the developer's shell would override the languages and the capture state that the tests
    // set up.
    static void reset()
    {
        unsetenv("PSX_LANG");
        unsetenv("PSX_XLATE_CAPTURE");
        tx::g_lang = "en";
        tx::g_dir.clear();
        tx::g_table.clear();
        tx::g_inv.clear();
        tx::g_glyph_labels.clear();
        tx::g_vram_patches.clear();
        tx::g_msg_inplace.clear();
        tx::g_msg_seps.clear();
        tx::g_capture_on = false;
        // The flag and the counters below are stored apart from the vectors cleared above.
        // Clearing one group without the other would leave, for instance, a patch count of 2 over
        // an empty patch list.
        tx::g_apply_armed = false;
        tx::g_vram_patch_n = 0;
        tx::g_glyph_pending = 0;
        tx::g_msg_inplace_pending = 0;
        tx::g_msg_sep_pending = 0;
        g_gpu_vram_patch_hook = nullptr;
    }

    // Runs body and returns what it printed on standard error.
    template <typename Body>
    static std::string stderr_of(Body body)
    {
        // GoogleTest allows one stderr capture at a time, so calls to this helper must not be
        // nested, and body must not start a capture of its own.
        testing::internal::CaptureStderr();
        try {
            body();
        } catch (...) {
            // Ends the capture before the exception goes on. Without this, the next CaptureStderr
            // in the process would abort, and the start-up test that expects a throw goes on to
            // call this helper again.
            testing::internal::GetCapturedStderr();
            throw;
        }
        return testing::internal::GetCapturedStderr();
    }

    // Builds the closing line of a load from the expected counts, so a comparison with it checks
    // all of them at once. [[msg_sep]] rows have no count in this line; tests that load them look
    // at g_msg_sep_pending instead.
    static std::string report(size_t entries, size_t glyphs, size_t patches, size_t inplace, size_t files,
                              const fs::path& root, const char* lang, const char* apply)
    {
        // A line longer than the buffer is cut by snprintf, which would show up as a failed
        // comparison and not as an overrun.
        char line[1024];
        std::snprintf(line, sizeof line,
                      "[xlate] loaded %zu entries + %zu glyph-labels + %zu vram-patches + %zu msg-inplace from %zu "
                      "file(s) in %s (lang=%s apply=%s)\n",
                      entries, glyphs, patches, inplace, files, (root / "translations").c_str(), lang, apply);
        return line;
    }
};

TEST_F(TextXlate, hex_text_decodes_in_pairs_first_digit_high)
{
    // A last digit without a partner is dropped unread, so "abc" gives AB and "12x" gives 12. A
    // bad character inside a pair empties the whole result: "12 4" splits into "12" and " 4" and
    // yields nothing, not 12. "+1" is there because the usual number parsers would accept the
    // sign.
    const struct {
        const char* text;
        std::vector<uint8_t> bytes;
    } bytes[] = {
        {"abc", {0xAB}},         {"1f7C", {0x1F, 0x7C}}, {"12x", {0x12}}, {"a", {}}, {"", {}},
        {"0g12", {}},            {"12 4", {}},           {"+1", {}},      {"00ff", {0x00, 0xFF}},
    };
    for (const auto& c : bytes) EXPECT_EQ(tx::hex_to_bytes(c.text), c.bytes) << c.text;

    // Two bytes make one pixel, low byte first: "1f7c" is 0x7C1F and "0080" is 0x8000. Unlike a
    // lone digit above, a lone byte is not dropped quietly: "1f7c00" gives no pixels at all.
    const struct {
        const char* text;
        std::vector<uint16_t> pixels;
    } halfwords[] = {
        {"1f7c", {0x7C1F}}, {"1f7c0080", {0x7C1F, 0x8000}}, {"1f7c00", {}}, {"1f", {}}, {"", {}}, {"1f7z", {}},
    };
    for (const auto& c : halfwords) EXPECT_EQ(tx::hex_to_halfwords(c.text), c.pixels) << c.text;
}

TEST_F(TextXlate, loads_the_rows_each_table_keeps_and_reports_the_counts)
{
    const std::string printed = stderr_of([] { text_xlate_init(kProject.c_str(), "fr"); });
    const std::string patches = "[xlate] " + (kProject / "translations/text.toml").string() + ": vram_patch ";
    const std::string other = "[xlate] " + (kProject / "translations/other.toml").string() +
                              ": glyph_label is not an array of [[glyph_label]] rows: passed over\n";
    // The messages come in file name order: broken.toml, other.toml, text.toml. Dropped patches
    // are numbered by their place in the file counting from 1, with the dropped ones included, so
    // rows 3, 4 and 5 are named although two patches load.
    EXPECT_EQ(printed, kBrokenSkipped + other + patches +
                           "3 dropped: the rectangle at (1023, 0), 2 x 1, reaches past the 1024 x 512 VRAM\n" +
                           patches + "4 dropped: fr_hex holds 1 pixel(s) for 2 x 1\n" + patches +
                           "5 dropped: x and y must be 0 or more, got -1, -1\n" +
                           report(5, 2, 2, 1, 2, kProject, "fr", "on"));

    // One less than the 5 entries in the report: the report counts rows, while the table is keyed
    // by source, and two rows share the source 81 40.
    ASSERT_EQ(tx::g_table.size(), 4u);
    EXPECT_EQ(tx::g_table.at(hash_of({0x81, 0x40})).text, "Salut") << "the later row with one source wins";
    EXPECT_EQ(tx::g_table.at(hash_of({0x81, 0x40})).term, tx::kTermNul) << "an unknown word";
    EXPECT_EQ(tx::g_table.at(hash_of({0x81, 0x41})).text, "Yes") << "English without a French text";
    EXPECT_EQ(tx::g_table.at(hash_of({0x81, 0x41})).term, tx::kTermFfff);
    EXPECT_EQ(tx::g_table.at(hash_of({0xAB})).term, tx::kTermNul) << "a term that is not a text";
    EXPECT_EQ(tx::g_table.at(hash_of({0x90, 0x00})).text, "Other");
    EXPECT_EQ(tx::g_table.count(hash_of({0x81, 0x42})), 0u) << "an empty French text drops the row";

    // This row carries the same source, text and terminator as the table entry for 81 41, with the
    // RAM address added, so the language fallback has to reach both places.
    ASSERT_EQ(tx::g_msg_inplace.size(), 1u);
    EXPECT_EQ(tx::g_msg_inplace[0].ram_addr, 0x80100000u);
    EXPECT_EQ(tx::g_msg_inplace[0].src, (std::vector<uint8_t>{0x81, 0x41}));
    EXPECT_EQ(tx::g_msg_inplace[0].text, "Yes");
    EXPECT_EQ(tx::g_msg_inplace[0].term, tx::kTermFfff);

    ASSERT_EQ(tx::g_glyph_labels.size(), 2u);
    EXPECT_EQ(tx::g_glyph_labels[0].width, 4u);
    EXPECT_EQ(tx::g_glyph_labels[0].text, "Bonjour");
    EXPECT_EQ(tx::g_glyph_labels[1].addr, 0x80110010u);
    EXPECT_EQ(tx::g_glyph_labels[1].width, 3u) << "the width defaults to the source length";

    ASSERT_EQ(tx::g_vram_patches.size(), 2u);
    const tx::VramPatch& first = tx::g_vram_patches[0];
    EXPECT_EQ((std::array{first.x, first.y, first.w, first.h}), (std::array<int32_t, 4>{16, 8, 2, 1}));
    EXPECT_EQ(first.expected, (std::vector<uint16_t>{0x7C1F, 0x0000}));
    EXPECT_EQ(first.replacement, (std::vector<uint16_t>{0xFFFF, 0x8000}));
    EXPECT_EQ(tx::g_vram_patches[1].replacement, (std::vector<uint16_t>{0x0002})) << "English pixels";

    ASSERT_EQ(tx::g_msg_seps.size(), 1u);
    EXPECT_EQ(tx::g_msg_seps[0].addr, 0x80120000u);
    // After a load each counter equals the size of its list. The patch count matters most, since
    // the GPU hook points at it and not at the vector.
    EXPECT_EQ(tx::g_vram_patch_n, 2);
    EXPECT_EQ(tx::g_glyph_pending, 2);
    EXPECT_EQ(tx::g_msg_inplace_pending, 1);
    EXPECT_EQ(tx::g_msg_sep_pending, 1);
    EXPECT_TRUE(tx::g_apply_armed);
}

TEST_F(TextXlate, the_game_language_and_off_load_text_entries_only)
{
    for (const char* lang : {"jp", "off", ""}) {
        SCOPED_TRACE(lang);
        tx::g_lang = "en"; // so that every language below is a change
        // Set by hand because no init has run in this test, and a language switch takes its table
        // folder from g_dir.
        tx::g_dir = (kProject / "translations").string();
        const std::string printed = stderr_of([&] { text_xlate_set_language(lang); });
        // One entry more than in French: the row for 81 42 was dropped there for its empty French
        // text and is kept here. Patches, glyph labels and separators are not loaded at all, hence
        // the zeros.
        EXPECT_EQ(printed, kBrokenSkipped + report(6, 0, 0, 2, 2, kProject, lang, "off"));
        EXPECT_FALSE(tx::g_apply_armed);
        EXPECT_TRUE(tx::g_glyph_labels.empty() && tx::g_vram_patches.empty() && tx::g_msg_seps.empty());
        EXPECT_EQ(tx::g_vram_patch_n, 0);
        EXPECT_EQ(tx::g_table.at(hash_of({0x81, 0x42})).text, "No");
        // "jp" picks the row's own Japanese text, while "off" and the empty language fall back to
        // the English one.
        EXPECT_EQ(tx::g_table.at(hash_of({0x90, 0x00})).text, std::string(lang) == "jp" ? "Sono ta" : "Other");
    }
}

TEST_F(TextXlate, psx_lang_overrides_the_language_of_both_entry_points)
{
    setenv("PSX_LANG", "fr", 1);
    // The argument "de" loses to the variable, and the French text in the table shows that the
    // override took effect before the rows were chosen, not just in g_lang.
    stderr_of([] { text_xlate_init(kProject.c_str(), "de"); });
    EXPECT_EQ(tx::g_lang, "fr");
    EXPECT_EQ(tx::g_table.at(hash_of({0x81, 0x40})).text, "Salut");
    // A switch to "de" is a switch to "fr" again: nothing changes.
    EXPECT_EQ(stderr_of([] { text_xlate_set_language("de"); }), "");
    EXPECT_EQ(tx::g_lang, "fr");

    setenv("PSX_LANG", "", 1); // empty counts as unset
    // With the override gone the argument counts again. The current language is still "fr", so
    // "jp" is a change and the full report is printed.
    EXPECT_EQ(stderr_of([] { text_xlate_set_language("jp"); }),
              kBrokenSkipped + report(6, 0, 0, 2, 2, kProject, "jp", "off"));
}

TEST_F(TextXlate, setting_the_current_language_again_keeps_the_tables_and_prints_nothing)
{
    stderr_of([] { text_xlate_init(kProject.c_str(), "fr"); });
    tx::g_vram_patches[0].applied = 7; // a reload would start from zero
    EXPECT_EQ(stderr_of([] { text_xlate_set_language("fr"); }), "");
    EXPECT_EQ(tx::g_vram_patches[0].applied, 7u);
    // Element 0 is read again after the switch, so this relies on the fixture project having at
    // least one patch that loads in English.
    EXPECT_NE(stderr_of([] { text_xlate_set_language("en"); }), "");
    EXPECT_EQ(tx::g_vram_patches[0].applied, 0u);
}

TEST_F(TextXlate, init_keeps_language_and_folder_it_is_not_given)
{
    stderr_of([] { text_xlate_init(kProject.c_str(), "fr"); });
    // A null root and an empty language both mean "keep what is set". The later tests that pass
    // null rely on this.
    stderr_of([] { text_xlate_init(nullptr, ""); });
    EXPECT_EQ(tx::g_lang, "fr");
    EXPECT_EQ(tx::g_dir, (kProject / "translations").string());
}

TEST_F(TextXlate, a_project_without_a_translations_folder_loads_nothing_silently)
{
    TempDir dir;
    // Set by hand so that the load has something to clear: finding no folder must still disarm, or
    // the upload path would go on as if tables were in place.
    tx::g_apply_armed = true; // left from an earlier load
    EXPECT_EQ(stderr_of([&] { text_xlate_init(dir.path().c_str(), "fr"); }), "");
    EXPECT_FALSE(tx::g_apply_armed);
    EXPECT_TRUE(tx::g_table.empty());
    EXPECT_EQ(stderr_of([] { text_xlate_init(nullptr, "de"); }), "") << "no project root given";
}

TEST_F(TextXlate, table_files_that_cannot_be_examined_are_skipped_silently)
{
    // A symbolic-link loop once made the walk throw, which ended start-up.
    TempDir dir;
    write_file(dir / "translations/good.toml", "[[msg_sep]]\naddr = 0x80120000\n");
    // The link points at itself, so asking for its file status is an error and not a plain "no".
    // The second link has a target that does not exist, which is a different answer from the file
    // system.
    fs::create_symlink("loop.toml", dir / "translations/loop.toml");
    fs::create_symlink("missing.toml", dir / "translations/gone.toml");
    std::string printed;
    EXPECT_NO_THROW(printed = stderr_of([&] { text_xlate_init(dir.path().c_str(), "fr"); }));
    // The file count is 1: neither link is counted, and neither gets a "skipped" line as a file
    // with bad TOML does.
    EXPECT_EQ(printed, report(0, 0, 0, 0, 1, dir.path(), "fr", "on"));
    EXPECT_EQ(tx::g_msg_sep_pending, 1);

    // The folder itself a loop: no tables, as without the folder.
    TempDir looped;
    fs::create_symlink("translations", looped / "translations");
    EXPECT_NO_THROW(printed = stderr_of([&] { text_xlate_init(looped.path().c_str(), "fr"); }));
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(tx::g_apply_armed);
    EXPECT_TRUE(tx::g_msg_seps.empty());
}

TEST_F(TextXlate, a_table_file_that_does_not_read_is_named_with_its_reason_and_the_others_load)
{
    // The TOML library's time grows with the square of a line's elements: a
    // 140 KB table written as one line of 5,000 inline rows took two minutes.
    std::string one_line = "entry = [";
    // A row with its separator takes 31 columns after the 9 of "entry = [", so the 86th row opens
    // at column 10 + 85 * 31 = 2645. Counting each table and its two keys as elements, 85 rows
    // make 255, that table is the 256th, and its first key at column 2646 is the first one over
    // the limit.
    for (int i = 0; i < 100; ++i) one_line += (i ? ", " : "") + std::string("{src_hex = \"8140\", en = \"Hi\"}");
    one_line += "]\n";
    const struct {
        const char* what;
        std::string bytes;
        const char* reason; // after "<path>: "
    } cases[] = {
        {"a header left open", "[[entry]\nsrc_hex = \"8140\"\nen = \"Hi\"\n", "line 1: "},
        {"a key twice in one row", "[[entry]]\nsrc_hex = \"8140\"\nen = \"Hi\"\nen = \"Ho\"\n", "line 4: "},
        {"saved in Latin-1", "[[entry]]\nsrc_hex = \"8140\"\nen = \"Caf\xE9\"\n",
         "invalid UTF-8 byte at line 3, column 10"},
        {"100 rows on one line", one_line,
         "more than 256 array and inline table elements on one line, at line 1, column 2646"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Sorts after bad.toml, so it is read after the failure and shows that the load carries on
        // past a file it had to skip.
        write_file(dir / "translations/good.toml", "[[msg_sep]]\naddr = 0x80120000\n");
        const fs::path bad = dir / "translations/bad.toml";
        write_file(bad, c.bytes);
        const std::string printed = stderr_of([&] { text_xlate_init(dir.path().c_str(), "fr"); });
        const std::string skipped = "[xlate] table file skipped: " + bad.string() + ": " + c.reason;
        // Compares just the start of the line, because some reasons are given only up to the line
        // number; the wording after it belongs to the TOML library.
        EXPECT_EQ(printed.substr(0, skipped.size()), skipped) << printed;
        const size_t line_end = printed.find('\n');
        ASSERT_NE(line_end, std::string::npos);
        // Everything after the first line break must be the report alone, so a reason that spread
        // over several lines would fail here.
        EXPECT_EQ(printed.substr(line_end + 1), report(0, 0, 0, 0, 1, dir.path(), "fr", "on"));
        EXPECT_EQ(tx::g_msg_sep_pending, 1);
    }
}

TEST_F(TextXlate, rows_written_as_a_single_table_are_passed_over_with_a_word)
{
    // [entry] for [[entry]] is an easy slip: the rows are not read, and the
    // translator is told so.
    TempDir dir;
    const fs::path file = dir / "translations/slip.toml";
    // The [[msg_sep]] row at the end is well formed and must still load. vram_patch comes first in
    // the file but second in the output, so the messages follow a fixed order of row kinds and not
    // the order of the file.
    write_file(file, "vram_patch = 5\n\n[entry]\nsrc_hex = \"8140\"\nen = \"Hi\"\n\n[[msg_sep]]\naddr = 1\n");
    const std::string head = "[xlate] " + file.string() + ": ";
    EXPECT_EQ(stderr_of([&] { text_xlate_init(dir.path().c_str(), "fr"); }),
              head + "entry is not an array of [[entry]] rows: passed over\n" + head +
                  "vram_patch is not an array of [[vram_patch]] rows: passed over\n" +
                  report(0, 0, 0, 0, 1, dir.path(), "fr", "on"));
    EXPECT_EQ(tx::g_msg_sep_pending, 1);
}

TEST_F(TextXlate, a_vram_patch_that_cannot_apply_is_dropped_with_its_reason)
{
    // The second row of the file is the one under test; the first always loads.
    const struct {
        // Some rows have two faults and so fix the order of the checks: 1 x 13 at y = 500 also has
        // too few pixels, yet the rectangle (500 + 13 = 513) is what gets reported. "fits" ends
        // exactly on the limits, 1022 + 2 = 1024 and 510 + 2 = 512. Near the 32-bit limit, 1 +
        // 0x7FFFFFFF would wrap to a negative number in 32-bit arithmetic and pass a plain
        // comparison with 1024.
        const char* what;
        const char* row;
        const char* reason; // "" when the row loads or is passed over quietly
    } cases[] = {
        {"fits", "x = 1022\ny = 510\nw = 2\nh = 2\nsrc_hex = \"0100010001000100\"\nfr_hex = \"0200020002000200\"", ""},
        {"no position", "w = 1\nh = 1\nsrc_hex = \"0100\"\nfr_hex = \"0200\"", "x and y must be 0 or more, got -1, -1"},
        {"a negative y", "x = 0\ny = -2\nw = 1\nh = 1\nsrc_hex = \"0100\"\nfr_hex = \"0200\"",
         "x and y must be 0 or more, got 0, -2"},
        {"no size", "x = 0\ny = 0\nsrc_hex = \"0100\"\nfr_hex = \"0200\"", "w and h must be above 0, got 0 x 0"},
        {"past the right edge", "x = 1023\ny = 0\nw = 2\nh = 1\nsrc_hex = \"01000200\"\nfr_hex = \"03000400\"",
         "the rectangle at (1023, 0), 2 x 1, reaches past the 1024 x 512 VRAM"},
        {"past the bottom edge", "x = 0\ny = 500\nw = 1\nh = 13\nsrc_hex = \"0100\"\nfr_hex = \"0200\"",
         "the rectangle at (0, 500), 1 x 13, reaches past the 1024 x 512 VRAM"},
        {"a size near the 32-bit limit", "x = 1\ny = 0\nw = 0x7FFFFFFF\nh = 1\nsrc_hex = \"0100\"\nfr_hex = \"0200\"",
         "the rectangle at (1, 0), 2147483647 x 1, reaches past the 1024 x 512 VRAM"},
        {"too few expected pixels", "x = 0\ny = 0\nw = 2\nh = 1\nsrc_hex = \"0100\"\nfr_hex = \"02000300\"",
         "src_hex holds 1 pixel(s) for 2 x 1"},
        {"24-bit replacement", "x = 0\ny = 0\nw = 2\nh = 1\nsrc_hex = \"01000200\"\nfr_hex = \"020202030303\"",
         "fr_hex holds 3 pixel(s) for 2 x 1"},
        {"English replacement of the wrong size",
         "x = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0100\"\nen_hex = \"02000300\"",
         "en_hex holds 2 pixel(s) for 1 x 1"},
        {"no expected pixels", "x = 0\ny = 0\nw = 1\nh = 1\nfr_hex = \"0200\"",
         "needs src_hex, the pixels to find in VRAM"},
        {"expected pixels not hex", "x = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"01 0\"\nfr_hex = \"0200\"",
         "src_hex holds 0 pixel(s) for 1 x 1"},
        {"no replacement in this language", "x = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0100\"\nde_hex = \"0200\"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path file = dir / "translations/patches.toml";
        const std::string first = "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0700\"\nfr_hex = \"0800\"\n";
        write_file(file, first + "\n[[vram_patch]]\n" + c.row + "\n");
        const std::string printed = stderr_of([&] { text_xlate_init(dir.path().c_str(), "fr"); });
        // Decided by the case's label, since an empty reason does not mean the row loaded: a patch
        // without pixels for the current language is passed over without a message. Renaming the
        // "fits" case means changing this line too.
        const bool loads = std::string(c.what) == "fits";
        std::string expected = report(0, 0, loads ? 2 : 1, 0, 1, dir.path(), "fr", "on");
        if (*c.reason) expected = "[xlate] " + file.string() + ": vram_patch 2 dropped: " + c.reason + "\n" + expected;
        EXPECT_EQ(printed, expected);
        EXPECT_EQ(tx::g_vram_patch_n, loads ? 2 : 1);
    }
}

TEST_F(TextXlate, table_files_load_in_name_order_so_later_names_win_on_every_machine)
{
    // A base table and files that override it: which row wins, and the order
    // in which overlapping patches are tried, must not depend on the order in
    // which the file system happens to list the folder. Written last to first.
    TempDir dir;
    for (int i = 9; i >= 0; --i) {
        const std::string name = "0" + std::to_string(i);
        // The name serves as the low byte of the replacement pixel: "0900" reads as 0x0009, so
        // each patch tells which file it came from. This works for 0 to 9; a file named "10" would
        // give 0x0010, not 10.
        write_file(dir / ("translations/" + name + ".toml"),
                   "[[entry]]\nsrc_hex = \"8140\"\nen = \"" + name + "\"\n\n" +
                       "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0100\"\nen_hex = \"" + name + "00\"\n");
    }
    stderr_of([&] { text_xlate_init(dir.path().c_str(), "en"); });
    EXPECT_EQ(tx::g_table.at(hash_of({0x81, 0x40})).text, "09");
    ASSERT_EQ(tx::g_vram_patches.size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(tx::g_vram_patches[i].replacement[0], i) << "patch " << i;
}

TEST_F(TextXlate, capture_switch_follows_its_first_character)
{
    const struct {
        // A leading '1' turns capture on and a leading '0' turns it off. An unset variable or any
        // other text leaves the switch as it was, which is why "x" is tried from both states.
        const char* value; // null: unset
        bool before, after;
    } cases[] = {
        {nullptr, true, true}, {"1", false, true}, {"10", false, true},
        {"0", true, false},    {"x", true, true},  {"x", false, false},
    };
    for (const auto& c : cases) {
        if (c.value) setenv("PSX_XLATE_CAPTURE", c.value, 1);
        else unsetenv("PSX_XLATE_CAPTURE");
        tx::g_capture_on = c.before;
        // Null for both arguments and an empty g_dir after the reset: no tables are involved, so
        // the capture switch is all this call is tested for.
        text_xlate_init(nullptr, nullptr);
        EXPECT_EQ(tx::g_capture_on, c.after) << (c.value ? c.value : "(unset)") << " from " << c.before;
    }
}

TEST_F(TextXlate, capture_records_learn_whether_their_source_is_translated)
{
    // Each record starts with the opposite of the right answer for French, so a load that left the
    // flags alone would fail both checks.
    tx::g_inv[hash_of({0x81, 0x42})] = tx::CapRec{true};
    tx::g_inv[hash_of({0x90, 0x00})] = tx::CapRec{false};
    stderr_of([] { text_xlate_init(kProject.c_str(), "fr"); });
    EXPECT_FALSE(tx::g_inv.at(hash_of({0x81, 0x42})).has_translation) << "dropped for French";
    EXPECT_TRUE(tx::g_inv.at(hash_of({0x90, 0x00})).has_translation);
    stderr_of([] { text_xlate_set_language("jp"); });
    EXPECT_TRUE(tx::g_inv.at(hash_of({0x81, 0x42})).has_translation);
}

TEST_F(TextXlate, a_broken_table_fails_start_up_and_is_reported_after_it)
{
    TempDir dir;
    const fs::path good = dir / "translations/good.toml";
    write_file(good, "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0100\"\nen_hex = \"0200\"\n");
    // A good load comes first so that there is an armed patch for the failing load to take down;
    // otherwise the zero and the false below would prove nothing.
    stderr_of([&] { text_xlate_init(dir.path().c_str(), "en"); });
    ASSERT_TRUE(tx::g_apply_armed);
    ASSERT_EQ(tx::g_vram_patch_n, 1);

    // An array element that is not a table: the library's type error. At
    // start-up it reaches the caller, which ends the run.
    write_file(dir / "translations/bad.toml", "entry = [1, 2]\n");
    // The language is "en" as before, yet the files are read again: unlike
    // text_xlate_set_language, init does not stop at an unchanged language. The exception gets
    // here because stderr_of passes it on.
    EXPECT_ANY_THROW(stderr_of([&] { text_xlate_init(dir.path().c_str(), "en"); }));
    EXPECT_FALSE(tx::g_apply_armed);
    EXPECT_EQ(tx::g_vram_patch_n, 0);

    // After start-up a language switch has nobody to raise to: it reports the
    // fault and leaves translation off instead of ending the process.
    fs::remove(dir / "translations/bad.toml");
    stderr_of([&] { text_xlate_init(dir.path().c_str(), "en"); });
    ASSERT_TRUE(tx::g_apply_armed);
    write_file(dir / "translations/bad.toml", "msg_sep = [\"not a table\"]\n");
    std::string printed;
    EXPECT_NO_THROW(printed = stderr_of([] { text_xlate_set_language("fr"); }));
    EXPECT_THAT(printed, testing::StartsWith("[xlate] language fr not loaded, translation off: "));
    EXPECT_FALSE(tx::g_apply_armed);
    EXPECT_EQ(tx::g_vram_patch_n, 0);
    // The language that failed to load is still recorded as the current one.
    EXPECT_EQ(tx::g_lang, "fr");
}

// ---- the patches at work -----------------------------------------------------

class VramPatches : public TextXlate {
protected:
    // The base SetUp has to be called by hand, as this override replaces it. GP1(00h) resets the
    // GPU and empties its command buffer, so an upload left half finished by another test cannot
    // swallow the first words of this one. VRAM is zeroed last, to give the pixel checks a known
    // background.
    void SetUp() override
    {
        TextXlate::SetUp();
        mini_host_reset();
        g_b = &SW_BACKEND;
        sw_renderer_set_scale(1);
        gpu_write_gp1(0x00000000u);
        std::memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
    }
    void TearDown() override
    {
        TextXlate::TearDown();
        std::memset(gpu_vram(), 0, sizeof(uint16_t) * kVramWidth * kVramHeight);
    }

    // Loads the patches (TOML rows) as the only table file, in English.
    void load(const std::string& rows)
    {
        // Overwrites the same file on each call, so rows from an earlier load do not add up with
        // the new ones.
        write_file(dir_ / "translations/patches.toml", rows);
        stderr_of([&] { text_xlate_init(dir_.path().c_str(), "en"); });
    }

    // A CPU-to-VRAM upload through GP0(A0h), pixels row by row.
    static void upload(int x, int y, int w, int h, const std::vector<uint16_t>& pixels)
    {
        // The words are the command, the position (y high, x low), the size (h high, w low), then
        // two pixels per word with the first in the low half. The caller must pass exactly w * h
        // pixels: with fewer, the GPU would take the next command for pixel data.
        gpu_write_gp0(0xA0000000u);
        gpu_write_gp0(uint32_t(y) << 16 | uint32_t(x));
        gpu_write_gp0(uint32_t(h) << 16 | uint32_t(w));
        for (size_t i = 0; i < pixels.size(); i += 2) {
            // An odd number of pixels still ends on a full word, padded with 0: a 1 x 1 upload
            // sends one data word, and a 3 x 3 upload sends 5 words for 9 pixels.
            const uint32_t hi = i + 1 < pixels.size() ? pixels[i + 1] : 0;
            gpu_write_gp0(hi << 16 | pixels[i]);
        }
    }

    // Reads VRAM directly, with no GPU command that could disturb the state under test.
    // Coordinates do not wrap, so the rectangle must lie inside VRAM.
    static std::vector<uint16_t> pixels_at(int x, int y, int w, int h)
    {
        std::vector<uint16_t> out;
        for (int row = 0; row < h; ++row) {
            for (int col = 0; col < w; ++col) out.push_back(gpu_vram()[(y + row) * kVramWidth + x + col]);
        }
        return out;
    }

    // Runs the patch pass over a rectangle without a new upload. The function expects g_mtx to be
    // held already, which the hook's lock callback does on the real path.
    static int apply_again(int x, int y, int w, int h)
    {
        std::lock_guard<std::mutex> lock(tx::g_mtx);
        return tx::vram_patches_apply_locked(x, y, w, h, false);
    }

    TempDir dir_;
};

// A 3 x 2 patch at (100, 50): pixels 1..6 become 0x7C00 | 1..6.
constexpr const char* kPatch = R"([[vram_patch]]
x = 100
y = 50
w = 3
h = 2
src_hex = "010002000300040005000600"
en_hex = "017c027c037c047c057c067c"
)";
// The values behind kPatch's hex, low byte first: "0100" is 1 and "017c" is 0x7C01. These lists
// and the TOML text must be changed together.
const std::vector<uint16_t> kExpected = {1, 2, 3, 4, 5, 6};
const std::vector<uint16_t> kReplaced = {0x7C01, 0x7C02, 0x7C03, 0x7C04, 0x7C05, 0x7C06};

TEST_F(VramPatches, an_upload_of_the_expected_pixels_gets_the_replacement_once_per_upload)
{
    load(kPatch);
    upload(100, 50, 3, 2, kExpected);
    EXPECT_EQ(pixels_at(100, 50, 3, 2), kReplaced);
    EXPECT_EQ(tx::g_vram_patches[0].applied, 1u);

    EXPECT_EQ(apply_again(100, 50, 3, 2), 0) << "VRAM holds the replacement now";
    EXPECT_EQ(tx::g_vram_patches[0].applied, 1u);

    // The patch begins 4 columns and 2 rows into this 8 x 4 block, so its pixels land at indices
    // 20 to 22 and 28 to 30. The filler 0x1111 around them shows whether the replacement stays
    // inside its rectangle.
    upload(96, 48, 8, 4, [] {
        std::vector<uint16_t> block(32, 0x1111);
        for (int i = 0; i < 6; ++i) block[(2 + i / 3) * 8 + 4 + i % 3] = kExpected[i];
        return block;
    }());
    EXPECT_EQ(pixels_at(100, 50, 3, 2), kReplaced) << "a larger upload around the patch applies it again";
    EXPECT_EQ(pixels_at(96, 48, 1, 1), std::vector<uint16_t>{0x1111});
    EXPECT_EQ(tx::g_vram_patches[0].applied, 2u);
}

TEST_F(VramPatches, a_differing_pixel_or_a_partial_cover_leaves_vram_as_uploaded)
{
    load(kPatch);
    std::vector<uint16_t> last_differs = kExpected;
    // The first five pixels match and the last does not, so a pass that replaced pixels while
    // still comparing would leave a half-changed rectangle.
    last_differs[5] = 7;
    upload(100, 50, 3, 2, last_differs);
    EXPECT_EQ(pixels_at(100, 50, 3, 2), last_differs);

    // The right column already holds its expected pixels; the upload covers
    // the other two columns only.
    upload(100, 50, 3, 2, std::vector<uint16_t>(6, 0)); // clear
    // Written straight into VRAM and not uploaded, so no patch pass runs on these two pixels.
    gpu_vram()[50 * kVramWidth + 102] = 3;
    gpu_vram()[51 * kVramWidth + 102] = 6;
    // After this upload all six pixels hold their expected values, so nothing but the coverage
    // rule keeps the patch from applying.
    upload(100, 50, 2, 2, {1, 2, 4, 5});
    EXPECT_EQ(pixels_at(100, 50, 3, 2), kExpected) << "a patch the upload covers only partly is not tried";
    // Covers columns 101 to 103 and rows 49 to 51, which misses column 100. That column still
    // holds 1 and 4, so the whole rectangle matches again and coverage alone decides once more.
    upload(101, 49, 3, 3, {0, 0, 0, 2, 3, 0, 5, 6, 0}); // one column and one row too far
    EXPECT_EQ(tx::g_vram_patches[0].applied, 0u);
}

TEST_F(VramPatches, overlapping_patches_are_tried_in_load_order)
{
    // The second patch sees what the first wrote; the third expects a pixel
    // the first has already replaced, so it finds no match.
    load(std::string(kPatch) + R"([[vram_patch]]
x = 101
y = 50
w = 1
h = 1
src_hex = "027c"
en_hex = "ff7f"

[[vram_patch]]
x = 100
y = 51
w = 1
h = 1
src_hex = "0400"
en_hex = "0000"
)");
    // The pixel at (101, 50) goes from 2 to 0x7C02 to 0x7FFF. If the third patch were tried first,
    // it would turn the 4 at (100, 51) into 0, and the first patch would no longer match.
    upload(100, 50, 3, 2, kExpected);
    EXPECT_EQ(pixels_at(100, 50, 3, 2), (std::vector<uint16_t>{0x7C01, 0x7FFF, 0x7C03, 0x7C04, 0x7C05, 0x7C06}));
    EXPECT_EQ(tx::g_vram_patches[1].applied, 1u);
    EXPECT_EQ(tx::g_vram_patches[2].applied, 0u);
}

// The module's own hook with its lock counted on the way to g_mtx.
int g_locks = 0;
// Uses the module's own count, flag and apply function, so the upload path decides just as it does
// with the real hook; the lock callback is the one thing that differs.
const GpuVramPatchHook kCountingHook = {&tx::g_vram_patch_n, &tx::g_apply_armed,
                                        [] {
                                            ++g_locks;
                                            tx::g_mtx.lock();
                                        },
                                        [] { tx::g_mtx.unlock(); }, tx::vram_patches_apply_locked};

TEST_F(VramPatches, the_upload_path_takes_the_table_lock_only_with_patches_armed)
{
    load(kPatch);
    const GpuVramPatchHook* installed = g_gpu_vram_patch_hook.load();
    ASSERT_NE(installed, nullptr) << "loading installs the module's hook";
    EXPECT_EQ(installed->patch_count, &tx::g_vram_patch_n);
    EXPECT_EQ(installed->armed, &tx::g_apply_armed);

    const struct {
        const char* what;
        const char* lang;
        const char* rows;
        // Locks taken per upload, not per case.
        int locks;
    } cases[] = {
        {"patches loaded, English", "en", kPatch, 1},
        {"translation off", "off", kPatch, 0},
        {"no patches, English text", "en", "[[entry]]\nsrc_hex = \"8140\"\nen = \"Hello\"\n", 0},
    };
    for (const auto& c : cases) {
        write_file(dir_ / "translations/patches.toml", c.rows);
        // No case uses this language, so each switch below is a change and reads the new file.
        // Without it the first case would be "en" after "en" and keep the old tables.
        tx::g_lang = "none";
        stderr_of([&] { text_xlate_set_language(c.lang); });
        g_gpu_vram_patch_hook = &kCountingHook; // every load installs the module's own
        g_locks = 0;
        upload(100, 50, 3, 2, kExpected);
        // This pixel is far from the patch, yet the lock is expected for it too: whether to lock
        // depends on patches being loaded and armed, not on where the upload lands. Hence twice
        // the per-upload number below.
        upload(0, 0, 1, 1, {0});
        EXPECT_EQ(g_locks, 2 * c.locks) << c.what;
    }
}

} // namespace
