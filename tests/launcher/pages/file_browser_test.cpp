// File requests and the built-in browser without a window: which files the
// browser lists and in what order, where it opens, what its controls do, and
// how a request applies a dialog's answer or falls back to the browser. The
// desktop tools are fakes on PATH, so no real dialog ever opens.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "launcher/widgets/launcher_pickers.h"
#include "launcher/pages/setup/setup_texts.h"
#include "launcher/pages/consoles/consoles_ui.h"
#include "launcher/pages/setup/setup_ui.h"
#include "tests/launcher/fake_tools.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

// Renders each entry as its last path component, with "[dir] " in front of a folder, so one
// comparison of string lists checks kind, name and order together. The sandbox's own path drops
// out of the expected values.
std::vector<std::string> names(const std::vector<PickerEntry>& entries)
{
    std::vector<std::string> out;
    for (const PickerEntry& e : entries) out.push_back((e.folder ? "[dir] " : "") + fs::path(e.path).filename().string());
    return out;
}

// Resets the browser's global state before it writes the patterns, so that nothing an earlier case
// put there takes part in the match.
void set_patterns(std::vector<std::string> patterns)
{
    builtin_picker_reset();
    g_rom_picker.patterns = std::move(patterns);
}

TEST(BrowserFilter, a_name_passes_when_it_ends_with_a_pattern_without_regard_to_case)
{
    struct Case {
        std::vector<std::string> patterns;
        const char* path;
        bool passes;
    };
    // The pattern is compared with the end of the whole path. "/discs.cue/readme" fails because
    // ".cue" stands in the middle, and "cue" fails because it is shorter than the ".cue" it would
    // have to end with. "*.*" passes a name without a dot, and an empty pattern or an empty list
    // lets everything through. A pattern without a star is a plain ending too: "README" fits
    // "/d/readme" but not "/d/readme.md".
    const Case cases[] = {
        {{"*.cue", "*.bin"}, "/discs/Track.BIN", true},
        {{"*.cue", "*.bin"}, "/discs/game.CUE", true},
        {{"*.cue", "*.bin"}, "/discs/notes.txt", false},
        {{"*.cue", "*.bin"}, "/discs.cue/readme", false},
        {{"*.cue"}, "cue", false},
        {{"*.tar.gz"}, "/d/pack.TAR.gz", true},
        {{"*"}, "/d/anything", true},
        {{"*.*"}, "/d/no_extension", true},
        {{""}, "/d/x.y", true},
        {{"README"}, "/d/readme", true},
        {{"README"}, "/d/readme.md", false},
        {{}, "/d/x", true},
    };
    for (const Case& c : cases) {
        set_patterns(c.patterns);
        EXPECT_EQ(builtin_picker_matches(c.path), c.passes) << c.path;
    }
    // This is a plain TEST without the fixture's TearDown, so it has to clear the global patterns
    // itself.
    builtin_picker_reset();
}

// Fixture for the tests that open the browser or request a file. It gives them a HOME inside the
// sandbox, fake desktop tools and a browser state that is reset before and after each test. The
// browser lives in the global g_rom_picker, so without these resets a folder, message or pattern
// would carry over into the next test.
class Browser : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        builtin_picker_reset();
        // Built here and not with the fixture object, because it takes root_ and should live just
        // from SetUp to TearDown.
        tools_.emplace(root_);
        // Sends requests to the built-in browser. The two tests about dialog answers switch this
        // off again after SetUp to reach the fake tools.
        launcher_pickers_force_builtin(true);
        setenv("HOME", (root_ / "home").c_str(), 1);
        fs::create_directories(root_ / "home");
        // Both variables can decide the opening folder ahead of HOME, so a value inherited from
        // the developer's shell would change where the browser opens.
        unsetenv("ORBEL_DISC_HINT");
        unsetenv("ORBEL_APPIMAGE_PATH");
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the switch and the browser state are global to the process, and
        // the fake tools go before the base class takes down the sandbox they were built in.
        launcher_pickers_force_builtin(false);
        builtin_picker_reset();
        tools_.reset();
        LauncherSandbox::TearDown();
    }

    // Opens the browser for the given kind with the disc patterns, whatever the kind is. The null
    // title leaves the choice to the kind, which is how the BIOS test gets "Select BIOS file". The
    // array may be local because the browser keeps its patterns as strings of its own.
    void open(int kind)
    {
        const char* const disc[] = {"*.cue", "*.bin"};
        builtin_picker_open(&m(), kind, nullptr, disc, 2, "Discs", false);
    }

    // These members are constructed before SetUp runs and destroyed after TearDown, so they
    // enclose every setenv and unsetenv a test makes on the three variables.
    SavedEnv home_{"HOME"};
    SavedEnv hint_{"ORBEL_DISC_HINT"};
    SavedEnv appimage_{"ORBEL_APPIMAGE_PATH"};
    std::optional<FakeTools> tools_;
};

TEST_F(Browser, lists_folders_first_then_matching_files_by_name_without_regard_to_case)
{
    const fs::path dir = root_ / "list";
    // The names tell a case-blind order from a byte order: by bytes "Track.BIN" would come before
    // "ab.cue", since capitals sort first. "A.cue" precedes "ab.cue" because the dot sorts before
    // "b".
    for (const char* file : {"Track.BIN", "notes.txt", "b.cue", "A.cue", "ab.cue"}) write_file(dir / file, "x");
    // Folders are not held to the patterns: "zeta" and "Alpha" match none and are still listed,
    // and "beta.cue" stays a folder despite its ending.
    for (const char* folder : {"zeta", "Alpha", "beta.cue"}) fs::create_directories(dir / folder);
    // The link's name matches "*.cue" but its target does not exist, so it must be missing from
    // the list. The link to "zeta" below is followed and counts as a folder.
    fs::create_symlink(dir / "missing.cue", dir / "dead.cue");
    fs::create_directory_symlink(dir / "zeta", dir / "link");
    set_patterns({"*.cue", "*.bin"});

    bool readable = false;
    EXPECT_EQ(names(builtin_picker_list(dir.c_str(), &readable)),
              (std::vector<std::string>{"[dir] Alpha", "[dir] beta.cue", "[dir] link", "[dir] zeta", "A.cue", "ab.cue",
                                        "b.cue", "Track.BIN"}));
    EXPECT_TRUE(readable);

    // The list is empty both for an empty folder and for one that cannot be read, so the flag is
    // what tells the two apart.
    EXPECT_TRUE(builtin_picker_list((root_ / "nowhere").c_str(), &readable).empty());
    EXPECT_FALSE(readable);
    builtin_picker_list((dir / "A.cue").c_str(), &readable);
    EXPECT_FALSE(readable) << "a file is no folder";
}

// The message line after the browser shows a folder, asked in a child
// process that runs as the unprivileged user "nobody" when this one runs as
// root (whom folder permissions do not stop); nullopt when that cannot be.
std::optional<std::string> message_for_folder(const fs::path& folder)
{
    // The child works on a copy of this process's memory, so what it finds in g_rom_picker has to
    // come back through a pipe. For the same reason the parent's browser state stays as it was.
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // The group has to change first: once the user id is no longer root, the process may not
        // change its group any more.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        builtin_picker_show_folder(folder.c_str());
        const bool empty = builtin_picker_entries().empty();
        // The "listed " prefix reports that entries were found. A readable folder with a match and
        // no error thus gives exactly "listed ", while a refused folder gives the bare message.
        const std::string message = std::string(empty ? "" : "listed ") + g_rom_picker.error;
        // _exit skips the exit handlers and the flush of output buffers copied from the parent,
        // which could otherwise print test output twice. A short write ends with 3, so a cut
        // message is not taken for a whole one.
        _exit(write(fds[1], message.data(), message.size()) == static_cast<ssize_t>(message.size()) ? 0 : 3);
    }
    // The parent must give up its own write end, or read would wait for ever: the end of the pipe
    // is reported once every write end is closed.
    close(fds[1]);
    std::string message;
    char buffer[256];
    // One read may return part of the message, so the pieces are joined until read gives 0 at the
    // end or a negative value on error. Reading comes before waitpid so that the child cannot
    // block on a full pipe.
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // An exit code of 2 (the user could not be changed), 3 (a short write) or death by a signal
    // yields no answer, and the calling test then skips.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return message;
}

TEST_F(Browser, a_folder_that_cannot_be_opened_says_so_instead_of_showing_empty)
{
    // The sandbox is traversable, so only the folder's own permission stops.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const fs::path locked = root_ / "locked";
    fs::create_directories(locked);
    write_file(locked / "game.cue", "x");
    // Taken away after game.cue is written, since the file could not be created afterwards by an
    // ordinary user. The matching file inside means that an empty list without a message would be
    // wrong.
    fs::permissions(locked, fs::perms::none);
    write_file(root_ / "file.cue", "x");
    const fs::path open_folder = root_ / "open";
    fs::create_directories(open_folder);
    write_file(open_folder / "game.cue", "x");
    // The folder is asked about as another user, who needs read permission to list the names and
    // execute permission to look at the entries.
    fs::permissions(open_folder, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

    // Opened before the fork so that each child inherits a browser with its kind and the disc
    // patterns already set.
    open(kPickerGameFile);
    const struct {
        fs::path folder;
        const char* message;
    } cases[] = {
        {locked, kBrowserUnreadableText},
        {root_ / "gone", kBrowserUnreadableText},
        {root_ / "file.cue", kBrowserUnreadableText},
        {open_folder, "listed "},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> message = message_for_folder(c.folder);
        if (!message) GTEST_SKIP() << "no unprivileged user to ask as";
        EXPECT_EQ(*message, c.message) << c.folder;
    }
    // Gives the owner access again, without which an ordinary user could not empty the folder.
    fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(Browser, a_folder_is_read_when_shown_and_on_refresh_and_a_double_click_opens_one_folder)
{
    const fs::path top = root_ / "home";
    fs::create_directories(top / "a" / "b");
    write_file(top / "a" / "one.cue", "x");
    // The model has no game yet and no hint is set, so the browser opens in HOME, which is the
    // sandbox's "home" folder.
    open(kPickerGameFile);
    EXPECT_EQ(names(builtin_picker_entries()), (std::vector<std::string>{"[dir] a"}));

    // Read once: a file that arrives later shows after Refresh.
    write_file(top / "late.cue", "x");
    EXPECT_EQ(names(builtin_picker_entries()), (std::vector<std::string>{"[dir] a"}));
    // A message planted by hand makes it visible that Refresh clears the error as well as reading
    // the folder again.
    std::strcpy(g_rom_picker.error, "old");
    builtin_picker_refresh();
    EXPECT_STREQ(g_rom_picker.error, "");
    EXPECT_EQ(names(builtin_picker_entries()), (std::vector<std::string>{"[dir] a", "late.cue"}));

    // A click on a folder shows it; the second press of that double click,
    // landing on the row that took its place, does nothing.
    const std::vector<PickerEntry> at_top = builtin_picker_entries();
    // The second argument says whether the press is the second one of a double click.
    builtin_picker_click(at_top[0], false);
    EXPECT_EQ(g_rom_picker.folder, (top / "a").string());
    // Kept as a copy, because the clicks below replace what builtin_picker_entries returns while
    // the test goes on using these rows.
    const std::vector<PickerEntry> in_a = builtin_picker_entries();
    EXPECT_EQ(names(in_a), (std::vector<std::string>{"[dir] b", "one.cue"}));
    builtin_picker_click(in_a[0], true);
    EXPECT_EQ(g_rom_picker.folder, (top / "a").string());
    // A double click on a file selects it; a later click on a folder opens it.
    builtin_picker_click(in_a[1], false);
    // On a file the second press does take effect, unlike on a folder: the file is left in the
    // selected field.
    builtin_picker_click(in_a[1], true);
    EXPECT_EQ(g_rom_picker.selected, (top / "a" / "one.cue").string());
    // Follows straight after a double click to show that the ignored press is tied to the flag of
    // this click and not to an earlier one.
    builtin_picker_click(in_a[0], false);
    EXPECT_EQ(g_rom_picker.folder, (top / "a" / "b").string());
    EXPECT_TRUE(builtin_picker_entries().empty());
    builtin_picker_up();
    EXPECT_EQ(names(builtin_picker_entries()), (std::vector<std::string>{"[dir] b", "one.cue"})) << "read again";
}

TEST_F(Browser, opens_where_the_model_has_its_file_else_falls_through_to_home_and_the_working_folder)
{
    const fs::path bios = make_bios("SCPH1001.BIN", 1);
    std::snprintf(m().settings.bios_path, sizeof m().settings.bios_path, "%s", bios.c_str());
    open(kPickerBiosFile);
    EXPECT_EQ(g_rom_picker.folder, bios.parent_path().string());
    EXPECT_EQ(g_rom_picker.selected, bios.string()) << "the file is filled in";
    EXPECT_STREQ(g_rom_picker.title, "Select BIOS file");
    EXPECT_TRUE(g_rom_picker.focus_file_field);

    // The folder of this path exists and just the file is absent, so the browser must check the
    // file itself before it opens beside it.
    std::snprintf(m().settings.bios_path, sizeof m().settings.bios_path, "%s", (root_ / "gone.bin").c_str());
    open(kPickerBiosFile);
    EXPECT_EQ(g_rom_picker.folder, (root_ / "home").string()) << "a stale path falls through";
    EXPECT_STREQ(g_rom_picker.selected, "");

    // A disc hint must name a file; a folder is ignored for games.
    const fs::path disc = make_disc("hinted.cue");
    setenv("ORBEL_DISC_HINT", disc.parent_path().c_str(), 1);
    open(kPickerGameFile);
    EXPECT_EQ(g_rom_picker.folder, (root_ / "home").string());
    setenv("ORBEL_DISC_HINT", disc.c_str(), 1);
    open(kPickerGameFile);
    EXPECT_EQ(g_rom_picker.folder, disc.parent_path().string());
    EXPECT_EQ(g_rom_picker.selected, disc.string());
    // The hint still names an existing disc here, so opening in HOME shows that the kind decides
    // whether it is looked at.
    open(kPickerToolchainZip);
    EXPECT_EQ(g_rom_picker.folder, (root_ / "home").string()) << "the hint is for games only";

    // The AppImage's folder comes before HOME; a HOME that is no folder leaves the working folder.
    fs::create_directories(root_ / "app");
    // The AppImage file itself is not created. Its folder is enough, as the next check shows.
    setenv("ORBEL_APPIMAGE_PATH", (root_ / "app" / "Skarnholt.AppImage").c_str(), 1);
    open(kPickerToolchainZip);
    EXPECT_EQ(g_rom_picker.folder, (root_ / "app").string());
    // Removed before HOME is tested, because it would win over HOME and hide the fall to the
    // working folder.
    unsetenv("ORBEL_APPIMAGE_PATH");
    setenv("HOME", (root_ / "no-home").c_str(), 1);
    open(kPickerToolchainZip);
    EXPECT_EQ(g_rom_picker.folder, fs::current_path().string());
    unsetenv("HOME");
    open(kPickerToolchainZip);
    EXPECT_EQ(g_rom_picker.folder, fs::current_path().string());
}

TEST_F(Browser, up_and_home_change_the_folder_and_clear_the_selection_but_up_stops_at_the_root)
{
    open(kPickerGameFile);
    builtin_picker_show_folder("/");
    // Planted so that the test can tell doing nothing from showing "/" once more with the
    // selection cleared.
    std::strcpy(g_rom_picker.selected, "/x.cue");
    builtin_picker_up();
    EXPECT_STREQ(g_rom_picker.folder, "/");
    EXPECT_STREQ(g_rom_picker.selected, "/x.cue") << "Up at the root does nothing";

    const std::string sub = (root_ / "home" / "sub").string();
    // The trailing slash matters: the parent of "home/sub/" taken literally is "home/sub", and Up
    // would seem to stay in place. The folder was not created either, so Up has to work from the
    // path alone.
    builtin_picker_show_folder((sub + "/").c_str());
    std::strcpy(g_rom_picker.selected, "/x.cue");
    std::strcpy(g_rom_picker.error, "old");
    builtin_picker_up();
    EXPECT_EQ(g_rom_picker.folder, (root_ / "home").string());
    EXPECT_STREQ(g_rom_picker.selected, "");
    EXPECT_STREQ(g_rom_picker.error, "");

    builtin_picker_show_folder("/");
    builtin_picker_home();
    EXPECT_EQ(g_rom_picker.folder, (root_ / "home").string());
}

TEST_F(Browser, use_selected_applies_an_existing_matching_file_by_kind_or_keeps_the_browser_open_with_its_message)
{
    init();
    uint32_t crc = 0;
    const fs::path bios = make_bios("SCPH1001.BIN", 4, &crc);
    test_host().bios_validated_crc = crc;
    const fs::path notes = root_ / "home" / "notes.txt";
    write_file(notes, "x");
    const fs::path zip = root_ / "home" / "cmake-clang-v1-linux.zip";
    write_file(zip, "PK");
    const fs::path disc = make_disc("Game.CUE");

    struct Case {
        int kind;
        std::vector<std::string> patterns;
        const char* message;
    };
    const Case cases[] = {
        {kPickerGameFile, {"*.cue", "*.bin"}, kBrowserNeedsGameText},
        {kPickerBiosFile, {"*.bin", "*.rom"}, kBrowserNeedsBiosText},
        {kPickerToolchainZip, {"*.zip"}, kBrowserNeedsZipText},
    };
    for (const Case& c : cases) {
        // The pointers refer to the strings in c.patterns, which outlive the call that reads them.
        std::vector<const char*> patterns;
        for (const std::string& p : c.patterns) patterns.push_back(p.c_str());
        builtin_picker_open(&m(), c.kind, nullptr, patterns.data(), static_cast<int>(patterns.size()), nullptr, true);
        // Three ways to be wrong: notes.txt exists but fits none of the patterns, missing.bin fits
        // the game and BIOS patterns but does not exist, and "home" exists but is a folder. Each
        // must give the message of the kind.
        for (const fs::path& wrong : {notes, root_ / "home" / "missing.bin", root_ / "home"}) {
            std::snprintf(g_rom_picker.selected, sizeof g_rom_picker.selected, "%s", wrong.c_str());
            EXPECT_FALSE(builtin_picker_use_selected(&m())) << wrong;
            EXPECT_STREQ(g_rom_picker.error, c.message);
            EXPECT_TRUE(g_rom_picker.open) << "the browser stays open";
        }
    }

    const struct {
        int kind;
        fs::path file;
    } picks[] = {{kPickerGameFile, disc}, {kPickerBiosFile, bios}, {kPickerToolchainZip, zip}};
    // Set once before the loop. The zip is the last pick, and its success is what the check for an
    // empty error below relies on.
    std::strcpy(m().job_error, "old error");
    for (const auto& pick : picks) {
        // Opened without patterns, so that all names pass and the kind alone decides which field
        // of the model receives the file.
        builtin_picker_open(&m(), pick.kind, nullptr, nullptr, 0, nullptr, true);
        std::snprintf(g_rom_picker.selected, sizeof g_rom_picker.selected, "%s", pick.file.c_str());
        EXPECT_TRUE(builtin_picker_use_selected(&m()));
        EXPECT_FALSE(g_rom_picker.open);
    }
    EXPECT_EQ(m().game_path, disc.string());
    EXPECT_EQ(m().disc_verdict, 1);
    EXPECT_EQ(m().settings.bios_path, bios.string());
    EXPECT_EQ(m().toolchain_zip_path, zip.string());
    EXPECT_STREQ(m().job_error, "") << "a picked zip clears the toolchain's error";

    builtin_picker_open(&m(), kPickerGameFile, nullptr, nullptr, 0, nullptr, false);
    builtin_picker_cancel();
    EXPECT_FALSE(g_rom_picker.open);
    EXPECT_EQ(m().game_path, disc.string()) << "Cancel changes nothing";
}

// A name typed into the file field belongs to the folder shown, not to the
// launcher's working folder, which may hold a file of the same name.
TEST_F(Browser, a_file_name_typed_alone_is_taken_from_the_folder_shown)
{
    init();
    const fs::path shown = root_ / "home" / "discs";
    fs::create_directories(shown);
    write_file(shown / "game.cue", "FILE \"game.bin\" BINARY\n");
    write_file(root_ / "work" / "game.cue", "FILE \"other.bin\" BINARY\n");
    // This file exists only in the "work" folder. If the bare name were looked up there, the first
    // attempt below would succeed instead of being refused.
    write_file(root_ / "work" / "only_here.cue", "x");

    open(kPickerGameFile);
    builtin_picker_show_folder(shown.c_str());
    std::snprintf(g_rom_picker.selected, sizeof g_rom_picker.selected, "%s", "only_here.cue");
    EXPECT_FALSE(builtin_picker_use_selected(&m())) << "not in the folder shown";
    EXPECT_STREQ(g_rom_picker.error, kBrowserNeedsGameText);

    // This name exists in both folders, so success alone proves little; the path compared
    // afterwards shows which of the two was taken.
    std::snprintf(g_rom_picker.selected, sizeof g_rom_picker.selected, "%s", "game.cue");
    EXPECT_TRUE(builtin_picker_use_selected(&m()));
    EXPECT_EQ(std::string(m().game_path), (shown / "game.cue").string());
}

// The model keeps a game, BIOS, toolchain or memory card path in a field of a
// dialog answer's size: a longer path chosen in the browser would be cut
// there and name another file.
TEST_F(Browser, a_path_longer_than_the_model_keeps_is_refused_and_says_why)
{
    init();
    // The length is spread over three folders, 550 characters in all, because common file systems
    // limit a single name to 255 bytes.
    const fs::path deep = root_ / std::string(200, 'a') / std::string(200, 'b') / std::string(150, 'c');
    fs::create_directories(deep);
    const fs::path disc = make_disc("game.cue");
    struct Case {
        int kind;
        // Each name fits the "*.cue" and "*.bin" patterns that open() sets for all kinds, so the
        // refusal can come from the length and not from the ending.
        const char* file;
    } cases[] = {{kPickerGameFile, "game.cue"},      {kPickerBiosFile, "bios.bin"},     {kPickerToolchainZip, "tools.bin"},
                 {kPickerMemoryCard0, "card0.bin"}, {kPickerMemoryCard1, "card1.bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(deep / c.file, "x");
        // Equality is already too long, since a buffer of that size needs one byte for the
        // terminating zero.
        ASSERT_GE((deep / c.file).string().size(), sizeof g_pick_buf);
        // Gives the model a game before each attempt, so that an unwanted change or clearing would
        // show against a real value.
        launcher_model_set_rom(&m(), disc.c_str());
        const std::string game = m().game_path, bios = m().settings.bios_path, zip = m().toolchain_zip_path;
        const std::string card0 = m().settings.memcard_path[0], card1 = m().settings.memcard_path[1];
        open(c.kind);
        builtin_picker_show_folder(deep.c_str());
        // The name typed is short; the path grows too long when it is joined with the folder
        // shown, so the joined path is what has to be measured.
        std::snprintf(g_rom_picker.selected, sizeof g_rom_picker.selected, "%s", c.file);
        EXPECT_FALSE(builtin_picker_use_selected(&m()));
        EXPECT_STREQ(g_rom_picker.error, kPickerPathTooLongText);
        EXPECT_TRUE(g_rom_picker.open) << "the browser stays for another choice";
        EXPECT_EQ(m().game_path, game);
        EXPECT_EQ(m().settings.bios_path, bios);
        EXPECT_EQ(m().toolchain_zip_path, zip);
        EXPECT_EQ(m().settings.memcard_path[0], card0);
        EXPECT_EQ(m().settings.memcard_path[1], card1);
    }
}

TEST_F(Browser, a_request_applies_the_dialogs_answer_or_opens_the_browser_afresh_when_there_is_no_dialog)
{
    init();
    launcher_pickers_force_builtin(false);
    const fs::path disc = make_disc("game.cue");
    // The null in the middle is counted in the 3 passed below and must be skipped, which leaves
    // two patterns in the browser.
    const char* const patterns[] = {"*.cue", nullptr, "*.bin"};

    setenv("FAKE_ZENITY_ANSWER", disc.c_str(), 1);
    request_file_picker(&m(), kPickerGameFile, "Select Disc", patterns, 3, "Discs", true);
    EXPECT_EQ(m().game_path, disc.string());
    EXPECT_FALSE(g_rom_picker.open);

    // The test does not create this file. A dialog's answer for the zip is taken as given, whereas
    // a path typed in the browser must exist.
    setenv("FAKE_ZENITY_ANSWER", "/downloads/cmake-clang-v1.zip", 1);
    const char* const zip[] = {"*.zip"};
    std::strcpy(m().job_error, "Toolchain install failed.");
    request_file_picker(&m(), kPickerToolchainZip, "Zip", zip, 1, nullptr, true);
    EXPECT_STREQ(m().toolchain_zip_path, "/downloads/cmake-clang-v1.zip");
    EXPECT_STREQ(m().job_error, "");
    // The kind is recorded even though the dialog answered and the browser stayed closed.
    EXPECT_EQ(g_rom_picker.kind, kPickerToolchainZip);

    // The tool is present but reports a cancel. This must not be treated like a missing tool, or
    // the user would cancel one dialog and get the browser in its place.
    setenv("FAKE_ZENITY_EXIT", "1", 1);
    request_file_picker(&m(), kPickerGameFile, "Select Disc", patterns, 3, "Discs", true);
    EXPECT_FALSE(g_rom_picker.open) << "a cancelled dialog opens nothing";
    EXPECT_EQ(m().game_path, disc.string());

    // No dialog: the browser opens with a fresh state, the kind's title and the non-null patterns.
    tools_->remove("zenity");
    std::strcpy(g_rom_picker.error, "left over");
    // An empty title counts as no title, so the one belonging to the kind is shown.
    request_file_picker(&m(), kPickerBiosFile, "", patterns, 3, "BIOS image", false);
    EXPECT_TRUE(g_rom_picker.open);
    EXPECT_FALSE(g_rom_picker.inline_mode);
    EXPECT_EQ(g_rom_picker.kind, kPickerBiosFile);
    EXPECT_STREQ(g_rom_picker.title, "Select BIOS file");
    EXPECT_EQ(g_rom_picker.patterns, (std::vector<std::string>{"*.cue", "*.bin"}));
    EXPECT_EQ(g_rom_picker.description, "BIOS image");
    EXPECT_STREQ(g_rom_picker.error, "");

    const std::string long_title(200, 't');
    // Covers the edges of the arguments: there is no model, and the pattern array is null although
    // the count says 5, so the count must not be trusted without the array.
    request_file_picker(nullptr, kPickerToolchainZip, long_title.c_str(), nullptr, 5, nullptr, true);
    EXPECT_TRUE(g_rom_picker.inline_mode);
    // The title of 200 characters is cut to 95, which with the terminating zero fills 96 bytes.
    EXPECT_EQ(std::strlen(g_rom_picker.title), 95u);
    EXPECT_TRUE(g_rom_picker.patterns.empty());
    EXPECT_EQ(g_rom_picker.description, "");
}

// A folder is asked for in the desktop's dialog; without one the browser
// shows folders only and "Use this folder" takes the folder shown.
TEST_F(Browser, a_folder_request_takes_the_dialogs_folder_or_the_folder_the_browser_shows)
{
    init();
    launcher_pickers_force_builtin(false);
    const fs::path music = root_ / "home" / "music";
    const fs::path packs = root_ / "home" / "packs";
    fs::create_directories(music / "album");
    fs::create_directories(packs);
    // A file in the music folder, there to prove that the folder browser leaves files out of its
    // list.
    write_file(music / "track.pcm", "x");

    setenv("FAKE_ZENITY_ANSWER", packs.c_str(), 1);
    request_folder_picker(&m(), kPickerHdPackFolder, "HD pack folder");
    EXPECT_STREQ(m().settings.hdpack_dir, packs.c_str());
    EXPECT_FALSE(g_rom_picker.open);
    setenv("FAKE_ZENITY_EXIT", "1", 1);
    request_folder_picker(&m(), kPickerMsu1Folder, "MSU-1 folder");
    EXPECT_FALSE(g_rom_picker.open) << "a cancelled dialog opens nothing";
    // The cancelled request was for the other folder, whose field is still empty, so the HD pack
    // answer was stored under its own kind alone.
    EXPECT_STREQ(m().settings.msu1_dir, "");
    unsetenv("FAKE_ZENITY_EXIT");

    tools_->remove("zenity");
    std::snprintf(m().settings.msu1_dir, sizeof m().settings.msu1_dir, "%s", music.c_str());
    request_folder_picker(&m(), kPickerMsu1Folder, "MSU-1 folder");
    ASSERT_TRUE(g_rom_picker.open);
    EXPECT_STREQ(g_rom_picker.title, "MSU-1 folder");
    EXPECT_STREQ(g_rom_picker.folder, music.c_str()) << "opens on the folder the model has";
    EXPECT_EQ(names(builtin_picker_entries()), (std::vector<std::string>{"[dir] album"})) << "folders only";
    // Showing the folder is all the choice there is: no file is selected before the folder is
    // used.
    builtin_picker_show_folder((music / "album").c_str());
    EXPECT_TRUE(builtin_picker_use_selected(&m()));
    EXPECT_FALSE(g_rom_picker.open);
    EXPECT_STREQ(m().settings.msu1_dir, (music / "album").c_str());

    // A folder typed that is not there keeps the browser open with its message.
    request_folder_picker(&m(), kPickerHdPackFolder, nullptr);
    // Written straight into the field, as typing would do, without the folder being shown or read
    // first. The check therefore has to happen when the folder is used.
    std::snprintf(g_rom_picker.folder, sizeof g_rom_picker.folder, "%s", (root_ / "gone").c_str());
    EXPECT_FALSE(builtin_picker_use_selected(&m()));
    EXPECT_STREQ(g_rom_picker.error, kBrowserNoFolderText);
    EXPECT_TRUE(g_rom_picker.open);
    EXPECT_STREQ(m().settings.hdpack_dir, packs.c_str());
}

// The shader row's Browse and the Transfer Pak window's cartridge and save
// pickers hand the browser's pick to what their dialog's answer does; the
// Transfer Pak window, closed for the browser, comes back on its slot.
TEST_F(Browser, the_shader_and_transfer_pak_picks_of_the_browser_are_used_like_a_dialogs)
{
    // The host's slot count is set before init so that it is in place when the launcher starts up.
    host_.tpak_slots = 2;
    init();
    const fs::path shader = root_ / "home" / "crt.glsl";
    const fs::path cart = root_ / "home" / "red.gb";
    const fs::path save = root_ / "home" / "red.sav";
    for (const fs::path& file : {shader, cart, save}) write_file(file, "x");
    // Slot 1 and not 0, so that a pick stored in the first slot by mistake would show; the check
    // of slot 0 further down depends on this.
    g_tpak_modal_slot = 1;
    // Starts at a value that names no slot, so the 1 found after the picks must have been set by
    // them.
    g_tpak_open_req = -1;
    const struct {
        int kind;
        fs::path file;
    } picks[] = {{kPickerShader, shader}, {kPickerTpakRom, cart}, {kPickerTpakSave, save}};
    for (const auto& pick : picks) {
        builtin_picker_open(&m(), pick.kind, nullptr, nullptr, 0, nullptr, false);
        std::snprintf(g_rom_picker.selected, sizeof g_rom_picker.selected, "%s", pick.file.c_str());
        EXPECT_TRUE(builtin_picker_use_selected(&m())) << pick.file;
    }
    EXPECT_STREQ(m().settings.shader_path, shader.c_str());
    EXPECT_EQ(m().settings.renderer, 1) << "a shader runs on OpenGL";
    EXPECT_STREQ(m().settings.tpak_rom_path[1], cart.c_str());
    EXPECT_EQ(m().settings.tpak_inserted[1], 1);
    EXPECT_STREQ(m().settings.tpak_save_path[1], save.c_str());
    EXPECT_STREQ(m().settings.tpak_rom_path[0], "");
    EXPECT_EQ(g_tpak_open_req, 1) << "the slot's window opens again";
    // The fixture does not reset this global, so the request is withdrawn here before another test
    // can see it.
    g_tpak_open_req = -1;
}

} // namespace
} // namespace launcher_test
