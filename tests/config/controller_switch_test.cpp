// The [controller] line edit of game.toml: where the line goes, which lines
// count as the table and as the key, what happens to line ends, and that the
// hand-edited file is replaced whole rather than rewritten in place.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/controller_switch.h"
#include "tests/config/config_test_support.h"

namespace {

using CorvalithV4::upsert_game_toml_controller_bool;
using config_test::read_file;
using config_test::TempDir;
using config_test::write_file;

// Every row holds the whole file before and after the call, so a change outside the edited line
// fails the test just as a wrong edit does.
TEST(ConfigControllerSwitch, edits_one_line_of_the_controller_table_and_keeps_the_rest)
{
    const struct {
        // Printed when an expectation fails, since the loop sets no trace of its own.
        const char* what;
        const char* before;
        bool value;
        const char* after;
    } cases[] = {
        {"no table and no final line feed", "[game]\nname = \"x\"", true,
         "[game]\nname = \"x\"\n\n[controller]\nmultitap_analog = true\n"},
        {"indented line with a comment is replaced whole", "[controller]\n  multitap_analog = false # pads\nx = 1\n",
         true, "[controller]\nmultitap_analog = true\nx = 1\n"},
        {"after the last non-blank line of the table", "[controller]\nmultitap = true\n\n\n[video]\nx = 1\n", false,
         "[controller]\nmultitap = true\nmultitap_analog = false\n\n\n[video]\nx = 1\n"},
        {"header on the last line without a line feed", "[game]\n[controller]", true,
         "[game]\n[controller]\nmultitap_analog = true"},
        {"carriage returns dropped when the table exists", "[controller]\r\nmultitap = 1\r\n", true,
         "[controller]\nmultitap = 1\nmultitap_analog = true\n"},
        {"carriage returns kept when the table is appended", "[game]\r\nx = 1\r\n", true,
         "[game]\r\nx = 1\r\n\n[controller]\nmultitap_analog = true\n"},
        {"a longer key is another key", "[controller]\nmultitap_analog_x = false\n", true,
         "[controller]\nmultitap_analog_x = false\nmultitap_analog = true\n"},
        {"a sub-table is not the table", "[controller.x]\nmultitap_analog = false\n", true,
         "[controller.x]\nmultitap_analog = false\n\n[controller]\nmultitap_analog = true\n"},
        {"an array of tables is not the table", "[[controller]]\nmultitap_analog = false\n", true,
         "[[controller]]\nmultitap_analog = false\n\n[controller]\nmultitap_analog = true\n"},
        // TOML reads these headers and keys as the plain ones: a second table
        // or key beside them would make every later start refuse game.toml.
        {"blanks inside the brackets", "[ controller ]\nmultitap = true\n", true,
         "[ controller ]\nmultitap = true\nmultitap_analog = true\n"},
        {"a quoted table name and key", "[\t\"controller\" ]\n'multitap_analog' = true\n[video]\n", false,
         "[\t\"controller\" ]\nmultitap_analog = false\n[video]\n"},
        {"a quoted key", "['controller']\n\"multitap_analog\"= false\nx = 1\n", true,
         "['controller']\nmultitap_analog = true\nx = 1\n"},
        {"a header with a comment", "[controller] # pads\nmultitap_analog=false\n", true,
         "[controller] # pads\nmultitap_analog = true\n"},
        {"comment lines are skipped but count as content", "[controller]\n# multitap_analog = false\n\n", true,
         "[controller]\n# multitap_analog = false\nmultitap_analog = true\n\n"},
        {"the table ends at an array-of-tables header", "[controller]\nx = 1\n[[mods]]\nmultitap_analog = false\n",
         true, "[controller]\nx = 1\nmultitap_analog = true\n[[mods]]\nmultitap_analog = false\n"},
        {"an empty table gets the line after its header", "[controller]\n\n[video]\n", true,
         "[controller]\nmultitap_analog = true\n\n[video]\n"},
        {"only the first matching line is replaced", "[controller]\nmultitap_analog = false\nmultitap_analog=false\n",
         true, "[controller]\nmultitap_analog = true\nmultitap_analog=false\n"},
        // Any blanks before "=": adding a second line instead would define the
        // key twice, and every later start would refuse game.toml.
        {"two spaces before the equals sign", "[controller]\nmultitap_analog  = false\n", true,
         "[controller]\nmultitap_analog = true\n"},
        {"a tab before the equals sign", "[controller]\n\tmultitap_analog\t=false\n", true,
         "[controller]\nmultitap_analog = true\n"},
        {"an empty file", "", true, "\n[controller]\nmultitap_analog = true\n"},
    };
    for (const auto& c : cases) {
        // A fresh folder per row keeps one row's result from becoming the next row's input; it is
        // removed at the end of the iteration.
        TempDir dir;
        write_file(dir / "game.toml", c.before);
        // The key is the same in all rows and the value varies. EXPECT rather than ASSERT lets the
        // remaining rows run after a failure.
        EXPECT_TRUE(upsert_game_toml_controller_bool(dir / "game.toml", "multitap_analog", c.value)) << c.what;
        // read_file opens in binary mode, so carriage returns and a missing final line feed are
        // compared as they stand on disk.
        EXPECT_EQ(read_file(dir / "game.toml"), c.after) << c.what;
    }
}

// The first call leaves a known text behind; the refused calls after it are then checked against
// that text and against a path that does not exist.
TEST(ConfigControllerSwitch, creates_a_missing_file_and_touches_nothing_without_a_key)
{
    TempDir dir;
    EXPECT_TRUE(upsert_game_toml_controller_bool(dir / "game.toml", "multitap_analog", false));
    // These are the same bytes as in the row for an empty file, leading blank line included: a
    // missing file is edited as if it were empty.
    EXPECT_EQ(read_file(dir / "game.toml"), "\n[controller]\nmultitap_analog = false\n");

    // The cast gives both list elements the type const char*; a bare nullptr beside a string
    // literal would leave the loop no single element type to deduce.
    for (const char* key : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_FALSE(upsert_game_toml_controller_bool(dir / "game.toml", key, true));
    }
    // A refused key must be noticed before anything is written, or this call would leave a new
    // file behind.
    EXPECT_FALSE(upsert_game_toml_controller_bool(dir / "absent.toml", "", true));
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.toml"));
    // The refused calls asked for true, so the value false shows that neither of them reached the
    // file.
    EXPECT_EQ(read_file(dir / "game.toml"), "\n[controller]\nmultitap_analog = false\n");
}

// A hard link gives the old file a second name. Replacing game.toml by a new file leaves that name
// on the old bytes, while writing in place would show through both.
TEST(ConfigControllerSwitch, replaces_the_file_whole_so_the_old_bytes_are_never_overwritten)
{
    TempDir dir;
    // The trailing comment sits on a line the edit does not target, so it has to survive in the
    // new file.
    const std::string old_text = "[game]\nname = \"x\" # hand-edited\n[controller]\nmultitap_analog = false\n";
    write_file(dir / "game.toml", old_text);
    // A second name for the old file: an in-place rewrite would change it too.
    ASSERT_EQ(link((dir / "game.toml").c_str(), (dir / "before.toml").c_str()), 0);
    ASSERT_TRUE(upsert_game_toml_controller_bool(dir / "game.toml", "multitap_analog", true));
    EXPECT_EQ(read_file(dir / "game.toml"), "[game]\nname = \"x\" # hand-edited\n[controller]\nmultitap_analog = true\n");
    // Read through the second name, this is the file that was there before the call.
    EXPECT_EQ(read_file(dir / "before.toml"), old_text);
    // The two entries are game.toml and before.toml; a leftover temporary file would make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "no temporary file left";
}

TEST(ConfigControllerSwitch, leaves_alone_a_file_it_cannot_read)
{
    TempDir dir;
    // Not a regular file: it is neither waited on nor replaced.
    ASSERT_EQ(mkfifo((dir / "game.toml").c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, and none exists here. The call has
    // to return false without such a wait, as it runs in the test process with no deadline around
    // it.
    EXPECT_FALSE(upsert_game_toml_controller_bool(dir / "game.toml", "multitap_analog", true));
    // Renaming a new file over the path would also have avoided the wait, so the type of the entry
    // is checked as well.
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "game.toml"));
}

} // namespace
