// mods/state.toml: what the reader accepts and refuses (each message after the
// file's path), the writer's fixed layout, round trips of values that TOML must
// escape, and the whole-file replacement.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/mods/mods_test_support.h"

namespace {

using namespace CorvalithV4;
using namespace mods_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives load_state and save_state of one manager through a real state.toml in a temporary folder.
// load() puts the given text in place and hands back the bare message, save() writes the current
// selections and hands back the file's text; both work on store_.selections, which the tests also
// read and fill directly. A load replaces the map instead of merging into it, so a table of cases
// can run on one store. The two tests that scan the fixture packages do so because what is written
// for a package depends on its installed version.
class ModsState : public ::testing::Test {
protected:
    void SetUp() override { store_.root = dir_.path() / "mods"; }

    // Worked out from root on every call, because two tests point root elsewhere.
    fs::path state_path() const { return store_.root / "state.toml"; }

    // Loads text as state.toml; returns the error after "<path>: ", or "" on success.
    std::string load(const std::string& text)
    {
        write_file(state_path(), text);
        std::string error;
        if (store_.load_state(&error)) return "";
        // Messages start with the file's path, which differs from run to run; cutting it off lets
        // the tables hold plain text.
        const std::string prefix = state_path().string() + ": ";
        EXPECT_THAT(error, StartsWith(prefix));
        // substr throws when the start lies past the end, so the cut is limited to the error's
        // length. A shorter error has already failed the check above.
        return error.substr(std::min(prefix.size(), error.size()));
    }

    void scan_fixture_packages()
    {
        fs::create_directories(store_.root);
        fs::copy(fixture_mods() / "packages", store_.root / "packages", fs::copy_options::recursive);
        ASSERT_TRUE(store_.scan(nullptr));
    }

    std::string save()
    {
        std::string error;
        EXPECT_TRUE(store_.save_state(&error)) << error;
        return read_file(state_path());
    }

    TempDir dir_;
    ModPackageManager store_;
};

TEST_F(ModsState, no_file_means_no_selections)
{
    // The entry stands for leftovers of an earlier load: a missing file counts as success and
    // still empties the map.
    store_.selections["stale"].enabled = true;
    std::string error;
    EXPECT_TRUE(store_.load_state(&error));
    EXPECT_TRUE(store_.selections.empty());
}

TEST_F(ModsState, each_broken_rule_gives_its_message)
{
    const std::string v2 = "format_version = 2\n";
    std::string long_array = "1";
    for (int i = 1; i < 100000; ++i) long_array += ",1";
    // When library is set the message is only looked for inside the error. That covers the TOML
    // library's own wording, which has more text around it, and the two size limits at the end of
    // the table.
    struct Case {
        std::string text;
        const char* message;
        bool library;
    };
    // The id cases are an upper-case letter, a dot at either end and 97 bytes, one more than the
    // accepted length. The bad byte is at column 9 because x = and the quote take five columns and
    // caf three more. The last text is a comment line of valid TOML: 19 bytes of header, 1,048,576
    // letters and 3 more bytes put it 22 over the limit.
    const Case cases[] = {
        {"format_version = 3\n", "unsupported state format_version", false},
        {"format_version = \"2\"\n", "bad_cast to integer", true},
        {"", "key \"format_version\" not found", true},
        {"format_version = 2\npackage = 1\n", "bad_cast to array", true},
        {v2 + "[[package]]\nid = \"Hud\"\n", "invalid state package id", false},
        {v2 + "[[package]]\nid = \".hud\"\n", "invalid state package id", false},
        {v2 + "[[package]]\nid = \"hud.\"\n", "invalid state package id", false},
        {v2 + "[[package]]\nid = \"" + std::string(97, 'h') + "\"\n", "invalid state package id", false},
        {v2 + "[[package]]\nenabled = true\n", "key \"id\" not found", true},
        {v2 + "[[package]]\nid = \"hud\"\nvalues = {scale = 1.5}\n", "state option values must be scalar", false},
        {v2 + "[[package]]\nid = \"hud\"\nvalues = {scale = [1]}\n", "state option values must be scalar", false},
        {v2 + "[[package]]\nid = \"hud\"\nvalues = 3\n", "bad_cast to table", true},
        {v2 + "[[feature]]\npackage_id = \"hud\"\nid = \"view\"\n", "key \"enabled\" not found", true},
        {v2 + "[[feature]]\npackage_id = \"Hud\"\nid = \"view\"\nenabled = true\n", "invalid state feature identity",
         false},
        {v2 + "[[feature]]\npackage_id = \"hud\"\nid = \"view.\"\nenabled = true\n", "invalid state feature identity",
         false},
        {v2 + "[[feature]]\npackage_id = \"hud\"\nid = \"view\"\nenabled = \"yes\"\n", "bad_cast to boolean", true},
        {v2 + "[[feature]]\npackage_id = \"hud\"\nid = \"view\"\nenabled = true\nvalues = {a = 1979-05-27}\n",
         "state feature option values must be scalar", false},
        {v2 + "[[feature]]\npackage_id = \"hud\"\nid = \"view\"\nenabled = true\nresources = {Art = \"/a\"}\n",
         "invalid state feature resource id", false},
        {v2 + "[[feature]]\npackage_id = \"hud\"\nid = \"view\"\nenabled = true\nresources = {art = 1}\n",
         "state feature resource paths must be strings", false},
        {"format_version = 2\nx = \"caf\xe9\"\n", "TOML syntax error: invalid UTF-8 byte at line 2, column 9", false},
        // The TOML library is slow on long arrays and large files: neither reaches it.
        {v2 + "x = [" + long_array + "]\n", "more than 256 array and inline table elements on one line, at line 2",
         true},
        {v2 + "# " + std::string(1048576, 'x') + "\n", "is larger than 1048576 bytes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string error = load(c.text);
        if (c.library) {
            EXPECT_THAT(error, HasSubstr(c.message));
        } else {
            EXPECT_EQ(error, c.message);
        }
    }
}

TEST_F(ModsState, accepted_files_and_what_they_select)
{
    // 40 + 3 + 53 bytes make exactly 96, the longest id accepted, and the dots inside are allowed
    // where those at the ends are not.
    const std::string id96 = std::string(40, 'h') + ".x." + std::string(53, 'h');
    struct Case {
        const char* name;
        std::string text;
        // The map is passed as const, so the checks have to use at(), which throws for a missing
        // entry instead of adding one.
        std::function<void(const std::map<std::string, ModSelection>&)> check;
    };
    const std::vector<Case> cases = {
        {"format 1 ignores [[feature]]",
         "format_version = 1\n[[feature]]\npackage_id = \"Bad\"\nid = \"x\"\n",
         [](auto& s) { EXPECT_TRUE(s.empty()); }},
        {"scalars become value texts",
         "format_version = 2\n[[package]]\nid = \"hud\"\nvalues = {n = 2, m = -7, b = true, s = \"text\"}\n",
         [](auto& s) {
             EXPECT_EQ(s.at("hud").option_values,
                       (std::map<std::string, std::string>{{"n", "2"}, {"m", "-7"}, {"b", "true"}, {"s", "text"}}));
         }},
        {"enabled and version of another type take their defaults",
         "format_version = 2\n[[package]]\nid = \"hud\"\nenabled = \"true\"\nversion = 1\n",
         [](auto& s) {
             // A string for enabled and a number for version are passed over without an error. In
             // a feature table the same kind of mistake in enabled is refused.
             EXPECT_FALSE(s.at("hud").enabled);
             EXPECT_EQ(s.at("hud").version, "");
         }},
        {"an id of 96 bytes with inner dots",
         "format_version = 2\n[[package]]\nid = \"" + id96 + "\"\nenabled = true\n",
         [id96](auto& s) { EXPECT_TRUE(s.at(id96).enabled); }},
        {"a later table of the same id replaces the earlier one",
         "format_version = 2\n[[package]]\nid = \"hud\"\nenabled = true\nversion = \"1.0.0\"\n"
         "[[package]]\nid = \"hud\"\nvalues = {a = 1}\n",
         [](auto& s) {
             EXPECT_FALSE(s.at("hud").enabled);
             EXPECT_EQ(s.at("hud").version, "");
             EXPECT_EQ(s.at("hud").option_values.at("a"), "1");
         }},
        {"a feature of a package without a [[package]] table",
         "format_version = 2\n[[feature]]\npackage_id = \"wide\"\nid = \"view\"\nenabled = false\n"
         "values = {\"a.b\" = \"1\"}\nresources = {art = \"/a\"}\n",
         [](auto& s) {
             const ModSelection& wide = s.at("wide");
             EXPECT_FALSE(wide.enabled);
             EXPECT_EQ(wide.version, "");
             const ModFeatureSelection& view = wide.features.at("view");
             EXPECT_FALSE(view.enabled);
             EXPECT_TRUE(view.enabled_set); // read from the file counts as chosen
             // The quoted key is one key with a dot in it, not a table a holding b.
             EXPECT_EQ(view.option_values.at("a.b"), "1");
             EXPECT_EQ(view.resource_paths.at("art"), "/a");
         }},
        {"feature tables are read after the package tables",
         "format_version = 2\n[[feature]]\npackage_id = \"hud\"\nid = \"f\"\nenabled = true\n"
         "[[package]]\nid = \"hud\"\nenabled = true\n",
         [](auto& s) {
             // A package table replaces the whole entry, so reading this file from top to bottom
             // would lose the feature f.
             EXPECT_TRUE(s.at("hud").enabled);
             EXPECT_TRUE(s.at("hud").features.at("f").enabled);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.text), "");
        c.check(store_.selections);
    }
}

TEST_F(ModsState, the_first_failing_table_ends_the_load_and_keeps_what_came_before)
{
    EXPECT_EQ(load("format_version = 2\n[[package]]\nid = \"a\"\nenabled = true\n[[package]]\nid = \"B\"\n"
                   "[[package]]\nid = \"c\"\n"),
              "invalid state package id");
    // No rollback takes place: a failed load leaves a in the map, but neither B nor c.
    EXPECT_EQ(store_.selections.size(), 1u);
    EXPECT_TRUE(store_.selections.at("a").enabled);
}

TEST_F(ModsState, the_writer_uses_its_fixed_layout_and_writes_package_switches_of_legacy_or_missing_versions)
{
    scan_fixture_packages();
    ModSelection& hud = store_.selections["hud"];
    hud.enabled = true;
    hud.option_values = {{"scale", "3"}, {"a.b", "x"}};
    ModSelection& wide = store_.selections["widescreen"];
    wide.version = "1.2.0";
    wide.enabled = true;                  // not a legacy package: not written
    wide.option_values = {{"fov", "5"}};  // neither
    wide.features["view"].option_values = {{"fov", "5"}}; // untouched: written with its default, on
    wide.features["hud"] = {false, true, {}, {{"artwork", "/art"}}};
    wide.features["gone"] = {true, false, {}, {}}; // not declared: the recorded flag
    ModSelection& missing = store_.selections["zz-missing"];
    missing.version = "9.9.9";
    missing.enabled = true; // not installed now: kept for when it comes back
    missing.option_values = {{"a", "b"}};
    store_.selections["zz-missing-default"]; // nothing chosen: id only

    EXPECT_EQ(save(), read_file(fixtures() / "state/state.toml"));

    // What the layout leaves out comes back as defaults; untouched features come back as chosen.
    std::string error;
    ASSERT_TRUE(store_.load_state(&error)) << error;
    EXPECT_TRUE(store_.selections.at("hud").enabled);
    EXPECT_FALSE(store_.selections.at("widescreen").enabled);
    EXPECT_TRUE(store_.selections.at("widescreen").option_values.empty());
    EXPECT_TRUE(store_.selections.at("widescreen").features.at("view").enabled_set);
    EXPECT_TRUE(store_.selections.at("zz-missing").enabled);
    EXPECT_EQ(store_.selections.at("zz-missing").option_values, (std::map<std::string, std::string>{{"a", "b"}}));
}

TEST_F(ModsState, any_value_survives_a_save_and_a_load)
{
    scan_fixture_packages();
    // Constructing with a length keeps the NUL: 4 + 1 + 5 bytes make the 10 given, where the plain
    // constructor would stop after the first four.
    const std::vector<std::string> nasty = {
        "quote \" and backslash \\",
        "line\nfeed and carriage\rreturn",
        "tab\there",
        std::string("nul \0 byte", 10),
        "controls \x01\x1b\x1f and delete \x7f",
        "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae",
        "\\u0041 stays as written",
        "",
    };
    // Only the last of these could be written as a bare key; the others, the empty one among them,
    // need quotes.
    const std::vector<std::string> keys = {"a.b", "a b", "a\"b", "x=y", "", "tab\tkey", "ctl\x02", "plain_key-1"};
    ModSelection& hud = store_.selections["hud"];
    hud.enabled = true;
    ModFeatureSelection& view = store_.selections["widescreen"].features["view"];
    view.enabled_set = true;
    // With eight keys and eight values the first map pairs equal indices and the second is shifted
    // by one, so key 7 gets value 0 there. A key thus meets two different values.
    for (size_t i = 0; i < keys.size(); ++i) {
        hud.option_values[keys[i]] = nasty[i % nasty.size()];
        view.option_values[keys[i]] = nasty[(i + 1) % nasty.size()];
    }
    for (size_t i = 0; i < nasty.size(); ++i) view.resource_paths["r" + std::to_string(i)] = nasty[i];
    const auto before = store_.selections;

    save();
    std::string error;
    ASSERT_TRUE(store_.load_state(&error)) << error;
    EXPECT_EQ(store_.selections.at("hud").option_values, before.at("hud").option_values);
    // Looked up anew after the load, since hud and view referred to entries of the replaced map.
    const ModFeatureSelection& loaded = store_.selections.at("widescreen").features.at("view");
    const ModFeatureSelection& saved = before.at("widescreen").features.at("view");
    EXPECT_EQ(loaded.option_values, saved.option_values);
    EXPECT_EQ(loaded.resource_paths, saved.resource_paths);
}

TEST_F(ModsState, a_resource_path_that_is_not_utf8_survives_a_save_and_a_load)
{
    // A file name is a byte string: a path with a Latin-1 byte (or a
    // character the escapes themselves use) comes back as it was, and the
    // file stays readable TOML. Such a path read back as U+FFFD named no file.
    const std::vector<std::string> paths = {
        "/pics/caf\xe9.png",
        "/pics/\xff\xfe raw bytes \xc3",
        "/pics/private \xee\xbe\x80 use \xee\xbd\xbf chars \xee\xbf\xbf.png",
        "/pics/caf\xc3\xa9.png",
    };
    // The second path ends in a lead byte with nothing after it, which also checks the end of the
    // text.
    for (const std::string& path : paths) {
        store_.selections["wide"].features["view"] = {true, true, {}, {{"art", path}}};
        save();
        std::string error;
        ASSERT_TRUE(store_.load_state(&error)) << error;
        EXPECT_EQ(store_.selections.at("wide").features.at("view").resource_paths.at("art"), path);
    }
}

TEST(ModsQuoteToml, escapes_what_a_basic_string_may_not_hold)
{
    struct Case {
        std::string text;
        const char* quoted;
    };
    // A tab may stand as it is in a basic string; line feed and carriage return get their short
    // escapes and other controls four hex digits in capitals. Each byte that is not valid UTF-8
    // becomes one U+FFFD, so two bad bytes give two. That loses the bytes, which is why resource
    // paths need something more than this function.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\n\r", "\"\\n\\r\""},
        {"\t", "\"\t\""},
        {std::string("\0\x1f\x7f", 3), "\"\\u0000\\u001F\\u007F\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xff\xc3", "\"\\uFFFD\\uFFFD\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quote_toml(c.text), c.quoted);
}

TEST_F(ModsState, a_save_creates_the_folder_and_replaces_the_file_whole)
{
    // Neither missing nor mods exists, so the save has to make two levels.
    store_.root = dir_.path() / "missing/mods";
    store_.selections["a"].enabled = true;
    save();
    EXPECT_TRUE(fs::is_regular_file(state_path()));

    write_file(state_path(), "format_version = 1\n# older\n");
    store_.selections["b"].version = "1.0.0";
    const std::string text = save();
    EXPECT_THAT(text, HasSubstr("id = \"b\""));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("older")));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store_.root)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"state.toml"})); // no temporary file left behind
}

TEST_F(ModsState, a_failed_save_reports_why_and_leaves_what_was_there)
{
    store_.selections["a"].enabled = true;
    // A regular file where the folder should be makes creating the folder fail, before state.toml
    // comes into play.
    write_file(dir_.path() / "file", "x");
    store_.root = dir_.path() / "file";
    std::string error;
    EXPECT_FALSE(store_.save_state(&error));
    EXPECT_THAT(error, StartsWith("cannot create mods directory: "));

    store_.root = dir_.path() / "mods";
    // A folder with something in it stands at the file's own path and cannot be replaced by a
    // file, so this save gets past the folder step and fails later.
    fs::create_directories(state_path() / "in-the-way");
    EXPECT_FALSE(store_.save_state(&error));
    EXPECT_THAT(error, HasSubstr(state_path().string()));
    EXPECT_TRUE(fs::is_directory(state_path() / "in-the-way"));
    // One entry means the failed save left no temporary file beside the blocked path.
    EXPECT_EQ(std::distance(fs::directory_iterator(store_.root), fs::directory_iterator()), 1);
}

} // namespace
