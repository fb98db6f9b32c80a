// The picker layer against fake desktop tools: what the native file check
// lets through, the argument vectors zenity and xdg-open receive (texts a
// mod manifest could supply arrive as single arguments, never through a
// shell), the warning for a refused file, cancelling, and when no dialog can
// be offered so that the built-in browser takes over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/widgets/launcher_pickers.h"
#include "tests/launcher/fake_tools.h"
#include "tests/support/resource_counts.h"

namespace launcher_test {
namespace {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// Calls the real picker and opener functions while FakeTools stands in for the desktop programs. A
// test sets the fake dialog's answer and exit code through environment variables, asks for a file,
// folder or link, and then checks the result, the output buffer and the recorded argument vectors.
// Pickers return 1 for an accepted answer, 0 for a cancelled or refused one and -1 when the
// built-in browser has to take over. Links and folders open in the background, so
// launcher_open_url_wait_idle has to come before the record of their calls is read.
TEST(PickerPatterns, only_the_text_from_the_last_dot_is_the_extension_and_case_does_not_matter)
{
    const char* const disc[] = {"*.cue", "*.bin"};
    const char* const any[] = {"*"};
    // Null and empty entries are passed over; "*.*" then accepts even a name without a dot.
    const char* const any_dot[] = {nullptr, "", "*.*"};
    // This cannot match: the extension of archive.tar.gz is ".gz", not ".tar.gz".
    const char* const tar[] = {"*.tar.gz"};
    // None of these is "*." followed by an extension, so none of them lets game.cue through.
    const char* const odd[] = {"*.", "cue", "*cue", ".cue", nullptr};
    struct Case {
        const char* path;
        const char* const* patterns;
        int count;
        bool passes;
    };
    const Case cases[] = {
        {"/games/Game.CUE", disc, 2, true},
        {"/games/track 02.Bin", disc, 2, true},
        {"/games/game.iso", disc, 2, false},
        {"/games/game.cue.iso", disc, 2, false},
        {"/games/game", disc, 2, false},
        {"/games.cue/game", disc, 2, false},
        {"/games/game", any, 1, true},
        {"/games/game", any_dot, 3, true},
        {"/games/notes.txt", any_dot, 3, true},
        {"/games/archive.tar.gz", tar, 1, false},
        {"/games/game.cue", odd, 5, false},
        {"/games/game.cue", disc, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(launcher_file_matches_patterns(c.path, c.patterns, c.count), c.passes) << c.path;
    EXPECT_FALSE(launcher_file_matches_patterns(nullptr, disc, 2));
    // The check itself refuses when it has no patterns. A picker called without patterns accepts
    // the answer all the same, as a later test shows.
    EXPECT_FALSE(launcher_file_matches_patterns("/games/game.cue", nullptr, 2));
}

class Pickers : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "corvalith-pickers-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and
        // pattern holds the real folder name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // FakeTools needs the folder, which exists from here on; the optional delays its
        // construction until then.
        tools_.emplace(root_);
        // The switch outlives a test, so it is put back both here and in TearDown.
        launcher_pickers_force_builtin(false);
    }
    void TearDown() override
    {
        // An opener may still be running in the background. It has to end before its tools and
        // their folder are taken away.
        EXPECT_TRUE(launcher_open_url_wait_idle(5000));
        launcher_pickers_force_builtin(false);
        tools_.reset();
        // With an error code, a failed removal does not throw out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Sets up the fake zenity and asks for a .cue or .bin file. A null answer means that the
    // dialog prints nothing. The variables stay set after the call, so later direct calls in the
    // same test meet the same answer and exit code.
    int pick(const char* answer, int exit_code = 0, char* out = nullptr, size_t size = 0)
    {
        if (answer)
            setenv("FAKE_ZENITY_ANSWER", answer, 1);
        else
            unsetenv("FAKE_ZENITY_ANSWER");
        setenv("FAKE_ZENITY_EXIT", std::to_string(exit_code).c_str(), 1);
        const char* const patterns[] = {"*.cue", "*.bin"};
        return launcher_try_pick_file("Select Disc", patterns, 2, "PlayStation disc", out ? out : out_,
                                      out ? size : sizeof out_);
    }

    fs::path root_;
    std::optional<FakeTools> tools_;
    // Starts with text so that a test can tell a buffer that was emptied from one that was not
    // touched.
    char out_[512] = "stale";
};

TEST_F(Pickers, a_matching_file_is_answered_and_the_dialog_filters_by_the_patterns_whatever_their_case)
{
    EXPECT_EQ(pick("/games/Game.CUE"), 1);
    EXPECT_STREQ(out_, "/games/Game.CUE");
    // Each letter becomes a pair in brackets, "cue" turning into "[cC][uU][eE]", so the dialog
    // also lists files such as Game.CUE, which the check afterwards accepts.
    EXPECT_EQ(tools_->calls(),
              (std::vector<Args>{{"--file-selection", "--title=Select Disc",
                                  "--file-filter=PlayStation disc | *.[cC][uU][eE] *.[bB][iI][nN]"}}));

    // Without a description the patterns name the filter; without patterns there is none.
    tools_->clear_calls();
    setenv("FAKE_ZENITY_ANSWER", "/downloads/tools.ZIP", 1);
    const char* const patterns[] = {"*.zip", nullptr};
    // A null title gets the default text, while the empty title in the next call is passed on as
    // it is. The null pattern is left out of the filter.
    EXPECT_EQ(launcher_try_pick_file(nullptr, patterns, 2, nullptr, out_, sizeof out_), 1);
    EXPECT_EQ(launcher_try_pick_file("", nullptr, 3, "ignored", out_, sizeof out_), 1);
    EXPECT_EQ(tools_->calls(),
              (std::vector<Args>{{"--file-selection", "--title=Select file", "--file-filter=*.[zZ][iI][pP]"},
                                 {"--file-selection", "--title="}}));
}

// zenity hands its answer over in the locale's character set: under a C or
// Latin-1 locale a name beyond ASCII would come back with '?' in it and name
// another file. The dialog runs with UTF-8 characters whatever the locale.
TEST_F(Pickers, a_name_beyond_ascii_comes_back_whole_whatever_the_locale)
{
    SavedEnv all{"LC_ALL"}, ctype{"LC_CTYPE"}, lang{"LANG"};
    // LC_ALL outranks LC_CTYPE, which outranks LANG, and an empty value counts as unset. The
    // second case therefore runs under C despite its UTF-8 LANG, and the one with two empty
    // strings falls through to LANG.
    struct Case {
        const char* lc_all;
        const char* lc_ctype;
        const char* lang;
    } const cases[] = {
        {nullptr, nullptr, nullptr},
        {"C", nullptr, "en_US.UTF-8"},
        {"POSIX", nullptr, nullptr},
        {nullptr, "C", nullptr},
        {nullptr, nullptr, "de_DE.ISO-8859-1"},
        {"", "", "C"},
        {nullptr, nullptr, "en_US.UTF-8"},
        {"C.utf8", nullptr, nullptr},
    };
    // Holds UTF-8 characters of several bytes and a lone \xe9, which is not valid UTF-8. The path
    // has to come back byte for byte, so it must be neither converted nor checked for validity.
    const char* const answer = "/games/Caf\xc3\xa9 \xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88/disc\xe9.cue";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("LC_ALL=") + (c.lc_all ? c.lc_all : "(unset)") + " LC_CTYPE=" +
                     (c.lc_ctype ? c.lc_ctype : "(unset)") + " LANG=" + (c.lang ? c.lang : "(unset)"));
        // Null removes the variable, which is a different case from setting it to an empty string.
        const auto put = [](const char* name, const char* value) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        };
        put("LC_ALL", c.lc_all);
        put("LC_CTYPE", c.lc_ctype);
        put("LANG", c.lang);
        // Otherwise the right answer of the previous round could pass for this one's.
        std::strcpy(out_, "stale");
        EXPECT_EQ(pick(answer), 1);
        EXPECT_STREQ(out_, answer);
        // The launcher's own locale is left as it was.
        EXPECT_STREQ(std::getenv("LC_ALL"), c.lc_all);
        // EXPECT_STREQ takes two nulls as equal, so this also holds where the variable was unset.
        EXPECT_STREQ(std::getenv("LANG"), c.lang);
    }
}

TEST_F(Pickers, a_refused_file_brings_the_warning_and_leaves_the_answer_empty)
{
    EXPECT_EQ(pick("/games/game.iso"), 0);
    EXPECT_STREQ(out_, "");
    const auto calls = tools_->calls();
    // ASSERT, because calls[1] is read next.
    ASSERT_EQ(calls.size(), 2u);
    // Without --no-markup zenity would read the text as Pango markup.
    EXPECT_EQ(calls[1], (Args{"--warning", "--no-markup", "--title=Select Disc", std::string("--text=") +
                                                                                     kPickerWrongTypeText}));
    EXPECT_NE(std::string(kPickerWrongTypeText).find(".\nPlease choose"), std::string::npos);

    // The warning's title falls back when the dialog had none.
    tools_->clear_calls();
    const char* const patterns[] = {"*.cue"};
    EXPECT_EQ(launcher_try_pick_file(nullptr, patterns, 1, "Disc", out_, sizeof out_), 0);
    ASSERT_EQ(tools_->calls().size(), 2u);
    // Index 2 is the title, after --warning and --no-markup.
    EXPECT_EQ(tools_->calls()[1][2], "--title=Select file");
}

TEST_F(Pickers, titles_and_filters_from_a_manifest_reach_zenity_as_single_arguments)
{
    // Quotes, a semicolon and two forms of command substitution. If a shell read this, it would
    // create a file named pwned in the working folder, which the last check looks for.
    const std::string title = "Mod \"Best\" pick $(touch pwned) `touch pwned` ; rm -rf x 'q'";
    const std::string description = "Saves | \"all\" $(x)";
    const char* const patterns[] = {"*.s$(x)v"};
    setenv("FAKE_ZENITY_ANSWER", "/saves/a.s$(x)v", 1);
    EXPECT_EQ(launcher_try_pick_file(title.c_str(), patterns, 1, description.c_str(), out_, sizeof out_), 1);
    EXPECT_STREQ(out_, "/saves/a.s$(x)v");
    // zenity splits a filter into name and patterns at "|", so the one in the description becomes
    // "/". In the pattern just the letters get brackets; "$(" and ")" go through unchanged.
    EXPECT_EQ(tools_->calls(), (std::vector<Args>{{"--file-selection", "--title=" + title,
                                                   "--file-filter=Saves / \"all\" $(x) | *.[sS]$([xX])[vV]"}}));
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(Pickers, cancelling_answers_0_without_a_warning_and_a_failed_dialog_hands_over_to_the_browser)
{
    EXPECT_EQ(pick(nullptr, 1), 0) << "cancelled";
    EXPECT_STREQ(out_, "");
    EXPECT_EQ(pick(nullptr, 0), 0) << "closed with no answer";
    // Exit code 0 or 1 means that the dialog ran. With other codes the printed answer is ignored,
    // though it would have passed the check.
    EXPECT_EQ(pick("/games/game.cue", 255), -1) << "zenity could not show its dialog";
    EXPECT_EQ(pick("/games/game.cue", 5), -1);
    for (const auto& call : tools_->calls()) EXPECT_EQ(call[0], "--file-selection") << "no warning box";
}

TEST_F(Pickers, no_dialog_is_offered_without_zenity_a_display_an_output_or_when_a_test_asks)
{
    setenv("FAKE_ZENITY_ANSWER", "/games/game.cue", 1);
    char small[4];
    // Without a usable buffer the call ends before a dialog starts; the count at the end of this
    // test includes no call for it.
    EXPECT_EQ(launcher_try_pick_file("t", nullptr, 0, nullptr, nullptr, 10), -1);
    EXPECT_EQ(launcher_try_pick_file("t", nullptr, 0, nullptr, small, 0), -1);

    launcher_pickers_force_builtin(true);
    EXPECT_EQ(pick("/games/game.cue"), -1);
    // The buffer is emptied even when no dialog is tried.
    EXPECT_STREQ(out_, "");
    launcher_pickers_force_builtin(false);

    unsetenv("DISPLAY");
    EXPECT_EQ(pick("/games/game.cue"), -1);
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    EXPECT_EQ(pick("/games/game.cue"), 1) << "a Wayland session has dialogs too";
    unsetenv("WAYLAND_DISPLAY");
    // Puts the display back, so that the last refusal comes from the missing zenity alone.
    setenv("DISPLAY", ":fake", 1);

    tools_->remove("zenity");
    EXPECT_EQ(pick("/games/game.cue"), -1);
    EXPECT_EQ(tools_->calls().size(), 1u) << "only the Wayland call reached a dialog";
}

// Stands outside the test so that the lambdas below can use it without a capture; a lambda with a
// capture would not convert to the plain function pointer in Case.
constexpr const char* kAny[] = {"*"};

TEST_F(Pickers, an_answer_longer_than_the_output_buffer_is_refused_with_a_warning_never_cut)
{
    // A cut path names another file: a new memory card would be written there.
    struct Case {
        const char* what; // also the dialog's title
        int (*ask)(char* out, size_t size);
    };
    const Case cases[] = {
        {"Open", [](char* out, size_t size) { return launcher_try_pick_file("Open", kAny, 1, nullptr, out, size); }},
        {"Save", [](char* out, size_t size) { return launcher_pick_save_file("Save", kAny, 1, nullptr, out, size); }},
        {"Folder", [](char* out, size_t size) { return launcher_pick_folder("Folder", out, size); }},
    };
    for (const Case& c : cases) {
        // "/a/b/c/d/e.cue" is 14 bytes and fills the 15 together with its terminating zero.
        // "/a/b/c/d/ef.cue" is one byte longer and would need 16.
        char out[15] = "stale";
        tools_->clear_calls();
        setenv("FAKE_ZENITY_ANSWER", "/a/b/c/d/e.cue", 1);
        EXPECT_EQ(c.ask(out, sizeof out), 1) << c.what << ": fourteen bytes and the end fit";
        EXPECT_STREQ(out, "/a/b/c/d/e.cue") << c.what;
        EXPECT_EQ(tools_->calls().size(), 1u) << c.what;

        tools_->clear_calls();
        setenv("FAKE_ZENITY_ANSWER", "/a/b/c/d/ef.cue", 1);
        // Refused counts as 0, like a cancelled dialog, so the caller does not open the built-in
        // browser on top of the warning.
        EXPECT_EQ(c.ask(out, sizeof out), 0) << c.what;
        EXPECT_STREQ(out, "") << c.what;
        const auto calls = tools_->calls();
        ASSERT_EQ(calls.size(), 2u) << c.what;
        EXPECT_EQ(calls[1], (Args{"--warning", "--no-markup", std::string("--title=") + c.what,
                                  std::string("--text=") + kPickerPathTooLongText}))
            << c.what;
    }
}

// A folder is picked (1), or the user cancelled (0), or no dialog could be
// offered (-1), which the caller answers with the built-in browser.
TEST_F(Pickers, a_folder_is_picked_cancelled_or_no_dialog_can_be_offered)
{
    char out[64] = "stale";
    setenv("FAKE_ZENITY_ANSWER", "/home/me/saves", 1);
    // A null title becomes "Select folder" here, not the "Select file" of the file dialog.
    EXPECT_EQ(launcher_pick_folder(nullptr, out, sizeof out), 1);
    EXPECT_STREQ(out, "/home/me/saves");
    EXPECT_EQ(tools_->calls(), (std::vector<Args>{{"--file-selection", "--directory", "--title=Select folder"}}));

    setenv("FAKE_ZENITY_EXIT", "1", 1);
    // The fake still has its answer set; the exit code 1 decides.
    EXPECT_EQ(launcher_pick_folder("Pick", out, sizeof out), 0) << "cancelled";
    EXPECT_STREQ(out, "");
    EXPECT_EQ(launcher_pick_folder("Pick", nullptr, 64), 0);
    setenv("FAKE_ZENITY_EXIT", "5", 1);
    EXPECT_EQ(launcher_pick_folder("Pick", out, sizeof out), -1) << "zenity could not show its dialog";
    // Clears the failing exit code, so that the -1 results below come from the missing dialog and
    // not from the fake.
    unsetenv("FAKE_ZENITY_EXIT");

    launcher_pickers_force_builtin(true);
    EXPECT_EQ(launcher_pick_folder("Pick", out, sizeof out), -1);
    launcher_pickers_force_builtin(false);
    unsetenv("DISPLAY");
    EXPECT_EQ(launcher_pick_folder("Pick", out, sizeof out), -1);
    setenv("DISPLAY", ":fake", 1);
    tools_->remove("zenity");
    // Filled again to show that the buffer is emptied even without zenity.
    std::strcpy(out, "stale");
    EXPECT_EQ(launcher_pick_folder("Pick", out, sizeof out), -1);
    EXPECT_STREQ(out, "");
}

TEST_F(Pickers, links_open_web_pages_only_each_address_one_argument)
{
    // Spaces, quotes, "&" and a command substitution have to reach xdg-open unchanged in one
    // argument.
    const std::string page = "https://example.org/a b?q=$(touch pwned)&x='1'";
    EXPECT_TRUE(launcher_open_url(page.c_str()));
    ASSERT_TRUE(launcher_open_url_wait_idle(5000)) << "one opener at a time keeps the log in order";
    // The scheme is matched without regard to case, yet the address is passed on as written.
    EXPECT_TRUE(launcher_open_url("HTTP://example.org/"));
    // Among the refused are other schemes, a single slash after the colon, a leading dash that a
    // program could read as an option, a leading space and a line break within the address.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "https:/example.org", "-https://x",
                                " https://example.org", "https://example.org/\n--help", "ftp://example.org", ""})
        EXPECT_FALSE(launcher_open_url(refused)) << refused;
    EXPECT_FALSE(launcher_open_url(nullptr));
    ASSERT_TRUE(launcher_open_url_wait_idle(5000));
    EXPECT_EQ(tools_->calls(), (std::vector<Args>{{page}, {"HTTP://example.org/"}}));
    EXPECT_FALSE(fs::exists("pwned"));

    tools_->remove("xdg-open");
    // A missing opener is reported by the call itself, not later in the background.
    EXPECT_FALSE(launcher_open_url("https://example.org/"));
}

// A folder opens by its absolute path alone; a relative path, a file or a
// missing folder is refused, as is every folder without an opener.
TEST_F(Pickers, folders_open_by_absolute_path_only)
{
    // The space in the name shows that the path stays one argument.
    const fs::path folder = root_ / "presets dir";
    fs::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file exists when it is
    // offered as a folder below.
    std::ofstream(folder / "a.glsl") << "";
    EXPECT_TRUE(launcher_open_folder(folder.c_str()));
    for (const std::string& refused : {std::string("presets dir"), (folder / "a.glsl").string(),
                                       (folder / "missing").string(), std::string("")})
        EXPECT_FALSE(launcher_open_folder(refused.c_str())) << refused;
    EXPECT_FALSE(launcher_open_folder(nullptr));
    ASSERT_TRUE(launcher_open_url_wait_idle(5000));
    EXPECT_EQ(tools_->calls(), (std::vector<Args>{{folder.string()}}));

    tools_->remove("xdg-open");
    EXPECT_FALSE(launcher_open_folder(folder.c_str()));
}

// Dialogs and link openers asked for many times, as a user browsing for
// files and following links does: every child is waited for and every pipe
// closed, so no descriptor, thread or ended child is left behind.
TEST_F(Pickers, many_dialogs_and_links_leave_no_child_descriptor_or_thread_behind)
{
    // Counted before the first dialog, so that what the loop leaves behind shows up as a
    // difference.
    const int fds = resource_test::open_fds();
    const long threads = resource_test::threads();
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        const std::string answer = "/games/disc" + std::to_string(i) + ".cue";
        ASSERT_EQ(pick(answer.c_str()), 1);
        // Compared as std::string; two char pointers would be compared by address.
        ASSERT_EQ(std::string(out_), answer);
        ASSERT_EQ(pick(nullptr, 1), 0);
        ASSERT_EQ(pick("/games/notes.txt"), 0) << "the wrong type brings the warning, another child";
        const std::string page = "https://example.org/" + std::to_string(i);
        ASSERT_TRUE(launcher_open_url(page.c_str()));
    }
    // Links are not waited for inside the loop, so up to 50 openers may still be running here.
    ASSERT_TRUE(launcher_open_url_wait_idle(10000));
    // Five calls a round: the accepted pick, the cancelled one, the wrong type with its warning,
    // and the link. 50 * 5 = 250.
    EXPECT_EQ(tools_->calls().size(), 250u);
    EXPECT_EQ(resource_test::zombie_children(), 0);
    EXPECT_EQ(resource_test::open_fds(), fds);
    // The waiter threads end right after they tell that their child ended.
    for (int wait = 0; wait < 200 && resource_test::threads() > threads; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above gives the threads up to 200 * 5 ms, one second, to end. Fewer threads than at
    // the start is fine, hence LE.
    EXPECT_LE(resource_test::threads(), threads);
}

} // namespace
} // namespace launcher_test
