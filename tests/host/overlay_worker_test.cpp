// The overlay set-up worker: the key=value parser, where the capture store
// lands for each source of its setting, which key=value files may be read at
// all, the native blocklist, the autocompile switches, and the autocompile
// command kept as words so that no shell ever sees it.
#include <gtest/gtest.h>

#include "host/overlay_worker.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/core/overlay/overlay_internal.h"
#include "tests/host/host_sandbox.h"

namespace {

using host_test::HostSandbox;
using host_test::write_file;
namespace fs = std::filesystem;

// Drives the overlay set-up worker inside a throwaway folder tree and checks what it leaves in
// process-wide state (the capture store path, the autocompile settings, the native block table)
// and what it prints. A fixture test takes the baseline from inputs(), switches on the settings it
// is about, and hands the result to run(), or to the thread functions where a failure has to
// travel back through a join. Since the results are globals, a test that runs the worker again
// must call reset() in between, or the second check could pass on values from the first. The two
// parser tables touch no globals and use plain TEST.
class OverlayWorker : public HostSandbox {
protected:
    void SetUp() override
    {
        HostSandbox::SetUp();
        reset();
        // The executable sits several folders deep so that tests can put key=value files at
        // different heights above it. The configuration folder is outside that chain, so a
        // resulting path shows which of the two places decided.
        exe_dir_ = make_dir("a/b/c/app");
        config_dir_ = make_dir("project");
    }
    void TearDown() override
    {
        // Comes before the sandbox is torn down, because the capture writer has to be joined while
        // the folders it works in still belong to the test.
        reset();
        HostSandbox::TearDown();
    }
    static void reset()
    {
        overlay_capture_reset(); // joins the capture writer the worker started
        overlay_loader_reset();
        g_overlay_capture_store.clear();
        g_overlay_autocompile = OverlayAutocompile{};
    }

    // A baseline with no environment setting, backend or command, so a plain run(inputs()) depends
    // on key=value files and defaults alone. The game id matters for paths: it becomes a folder
    // below a capture root, though not below a store named directly.
    OverlayWorkerInputs inputs() const
    {
        OverlayWorkerInputs in;
        in.exe_dir = exe_dir_;
        in.config_dir = config_dir_;
        in.config_path = config_dir_ / "game.toml";
        in.game_id = "SLUS_905.01";
        return in;
    }

    // Runs the worker and returns what it printed on standard output.
    std::string run(const OverlayWorkerInputs& in)
    {
        testing::internal::CaptureStdout();
        pre_overlay_worker(in);
        return testing::internal::GetCapturedStdout();
    }

    fs::path exe_dir_;
    fs::path config_dir_;
};

TEST(OverlayEnvParse, keys_values_quotes_and_comments)
{
    struct Case {
        const char* text;
        // Tells a key that is present but empty from one that is absent: the last two rows both
        // expect an empty string, yet "PSX_OVERLAY_CAPTURES=" sets the flag and the lower-case key
        // does not. The other rows fix that only a matching pair of quotes is stripped, that the
        // first equals sign splits the line, and that a later line replaces an earlier one.
        bool has_captures;
        const char* captures;
        bool has_root;
        const char* root;
    } cases[] = {
        {"PSX_OVERLAY_CAPTURES=caps.json\n", true, "caps.json", false, ""},
        {"  PSX_OVERLAY_CAPTURE_ROOT  =  \"my root\"  \r\n", false, "", true, "my root"},
        {"PSX_OVERLAY_CAPTURES='single'", true, "single", false, ""},
        {"PSX_OVERLAY_CAPTURES=\"mismatched'", true, "\"mismatched'", false, ""},
        {"PSX_OVERLAY_CAPTURES=\"", true, "\"", false, ""},
        {"# PSX_OVERLAY_CAPTURES=commented\n\nOTHER=1\nno equals sign\n", false, "", false, ""},
        {"PSX_OVERLAY_CAPTURES=a=b", true, "a=b", false, ""},
        {"PSX_OVERLAY_CAPTURES=first\nPSX_OVERLAY_CAPTURES=second\n", true, "second", false, ""},
        {"PSX_OVERLAY_CAPTURES=\n", true, "", false, ""},
        {"psx_overlay_captures=lower", false, "", false, ""},
    };
    for (const Case& c : cases) {
        const OverlayEnvSettings s = overlay_env_parse(c.text);
        EXPECT_EQ(s.has_captures, c.has_captures) << c.text;
        EXPECT_EQ(s.captures, c.captures) << c.text;
        EXPECT_EQ(s.has_capture_root, c.has_root) << c.text;
        EXPECT_EQ(s.capture_root, c.root) << c.text;
    }
}

TEST(OverlayCommand, words_are_split_as_typed_and_nothing_is_expanded)
{
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::string> words;
    } cases[] = {
        {"python3 compile.py --out cache", true, {"python3", "compile.py", "--out", "cache"}},
        {"\"/opt/my tools/py\" 'a b' c\\ d", true, {"/opt/my tools/py", "a b", "c d"}},
        {"run \"$(touch pwned)\" `id` $HOME;rm", true, {"run", "$(touch pwned)", "`id`", "$HOME;rm"}},
        {"say \"a \\\"quoted\\\" word\" ''", true, {"say", "a \"quoted\" word", ""}},
        {"  ", true, {}},
        {"broken \"quote", false, {}},
        {"broken 'quote", false, {}},
    };
    for (const Case& c : cases) {
        // The leftover word proves that the output is replaced and not appended to, and that a
        // failed split also leaves it empty.
        std::vector<std::string> words{"stale"};
        EXPECT_EQ(overlay_split_command(c.text, &words), c.ok) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
    }
}

TEST_F(OverlayWorker, a_relative_store_from_the_environment_lands_in_the_configuration_folder)
{
    OverlayWorkerInputs in = inputs();
    in.has_env_captures = true;
    in.env_captures = "caps/store.json";
    // A key=value file that would say otherwise is not consulted.
    write_file(config_dir_ / ".corvalith.env", "PSX_OVERLAY_CAPTURES=/elsewhere.json\n");
    const std::string out = run(in);
    EXPECT_EQ(g_overlay_capture_store.string(), (config_dir_ / "caps/store.json").string());
    // Nothing in the test makes this folder, so the worker must have created the store's parent.
    EXPECT_TRUE(fs::is_directory(config_dir_ / "caps"));
    EXPECT_NE(out.find("corvalith: additive overlay capture store = " + (config_dir_ / "caps/store.json").string() +
                       " (+ .d history)\n"),
              std::string::npos)
        << out;

    reset();
    in.has_env_captures = false;
    in.has_env_capture_root = true;
    // Puts the leading slash back on the sandbox path to give an absolute root, which is used as
    // it stands and not joined to the configuration folder. The game id and the fixed file name
    // are then appended. The key=value file from the first half is still there and still loses.
    in.env_capture_root = "/" + root_.relative_path().string() + "/roots";
    run(in);
    EXPECT_EQ(g_overlay_capture_store.string(), (root_ / "roots/SLUS_905.01/overlay_captures.json").string());
}

TEST_F(OverlayWorker, a_key_value_file_above_the_executable_names_the_store_relative_to_itself)
{
    // The value is relative and the file lies two folders above the executable's, so the expected
    // path shows that it is resolved against the folder holding the file. Blanks around the equals
    // sign and the quotes are dropped, the blank inside the name is kept.
    write_file(root_ / "a/b/.corvalith.env", "# capture settings\nPSX_OVERLAY_CAPTURE_ROOT = \"caps dir\"\n");
    run(inputs());
    EXPECT_EQ(g_overlay_capture_store.string(), (root_ / "a/b/caps dir/SLUS_905.01/overlay_captures.json").string());

    // The configuration folder's files come first, ".env" after ".corvalith.env".
    reset();
    write_file(config_dir_ / ".env", "PSX_OVERLAY_CAPTURES=from-dotenv.json\n");
    run(inputs());
    EXPECT_EQ(g_overlay_capture_store.string(), (config_dir_ / "from-dotenv.json").string());

    // A file without either key does not end the search.
    reset();
    // This name is tried before ".env", so the run passes only if the lookup moves on to the next
    // name in the same folder after a file that says nothing useful.
    write_file(config_dir_ / ".corvalith.env", "OTHER=1\n");
    run(inputs());
    EXPECT_EQ(g_overlay_capture_store.string(), (config_dir_ / "from-dotenv.json").string());

    // Without any setting the store lies beside the executable.
    reset();
    // The configuration folder's ".corvalith.env" with its unrelated key stays behind, so the
    // default is reached with a readable file present. The default has no game id folder in its
    // path.
    fs::remove(config_dir_ / ".env");
    fs::remove(root_ / "a/b/.corvalith.env");
    run(inputs());
    EXPECT_EQ(g_overlay_capture_store.string(), (exe_dir_ / "overlay_captures.json").string());
}

TEST_F(OverlayWorker, key_value_files_others_can_change_are_skipped_with_a_reason)
{
    // Another user's file, and one anybody may write, would decide where
    // capture files are created and renamed onto: neither is read.
    // Only root can give a file away; elsewhere the shared file alone shows it.
    const bool as_root = geteuid() == 0;
    // Three files lie on the climb from the executable, nearest first: this one in c (only as
    // root), the shared one in b, and an acceptable one in a. The store can end up as a/mine.json
    // only if the search skips the refused files and keeps climbing.
    const fs::path foreign = root_ / "a/b/c/.corvalith.env";
    if (as_root) {
        write_file(foreign, "PSX_OVERLAY_CAPTURES=/tmp/foreign.json\n");
        ASSERT_EQ(chown(foreign.c_str(), host_test::kUnprivilegedId, host_test::kUnprivilegedId), 0);
    }
    const fs::path shared = root_ / "a/b/.corvalith.env";
    write_file(shared, "PSX_OVERLAY_CAPTURES=/tmp/shared.json\n");
    // Set after writing, since the umask would normally strip the write bits from a newly created
    // file.
    fs::permissions(shared, fs::perms(0666));
    write_file(root_ / "a/.corvalith.env", "PSX_OVERLAY_CAPTURES=mine.json\n");

    std::string why;
    if (as_root) {
        EXPECT_FALSE(overlay_env_file_trusted(foreign, &why));
        EXPECT_NE(why.find("another user"), std::string::npos) << why;
    }
    EXPECT_FALSE(overlay_env_file_trusted(shared, &why));
    EXPECT_NE(why.find("other users can write"), std::string::npos) << why;

    const std::string said = host_test::stderr_of([&] { run(inputs()); });
    EXPECT_EQ(g_overlay_capture_store.string(), (root_ / "a/mine.json").string());
    if (as_root) {
        EXPECT_NE(said.find("corvalith: ignoring " + foreign.string() + ": it belongs to another user"),
                  std::string::npos)
            << said;
    }
    EXPECT_NE(said.find("corvalith: ignoring " + shared.string() + ": other users can write to it"), std::string::npos)
        << said;
}

TEST_F(OverlayWorker, the_search_stops_after_eight_folders)
{
    // exe_dir is root_/a/b/c/app: eight folders reach root_'s parent's parent
    // only when root_ is deep enough, so count from the executable instead.
    const fs::path deep = make_dir("1/2/3/4/5/6/7/8/9");
    write_file(root_ / "1/.corvalith.env", "PSX_OVERLAY_CAPTURES=/nine-up.json\n");
    write_file(root_ / "1/2/.corvalith.env", "PSX_OVERLAY_CAPTURES=eight-up.json\n");
    OverlayEnvSettings settings;
    fs::path folder;
    ASSERT_TRUE(overlay_env_lookup("", deep, &settings, &folder));
    EXPECT_EQ(folder, root_ / "1/2");
    fs::remove(root_ / "1/2/.corvalith.env");
    // Only the return value counts here; settings and folder were already filled by the successful
    // lookup above.
    EXPECT_FALSE(overlay_env_lookup("", deep, &settings, &folder)) << "the ninth folder up is not read";
}

TEST_F(OverlayWorker, the_blocklist_seeds_each_physical_address_once)
{
    OverlayWorkerInputs in = inputs();
    // The first two are one physical address seen through different segments, both 0x00012340, and
    // the third becomes 0x00020000. Three inputs thus leave two stored entries, while the printed
    // message counts the inputs.
    in.native_block = {0x80012340u, 0x00012340u, 0xA0020000u};
    const std::string out = run(in);
    ASSERT_EQ(s_native_block_n, 2);
    EXPECT_EQ(s_native_block[0], 0x00012340u);
    EXPECT_EQ(s_native_block[1], 0x00020000u);
    EXPECT_NE(out.find("corvalith: overlay native blocklist seeded with 3 entries\n"), std::string::npos) << out;

    reset();
    in.native_block = {0x80000010u};
    EXPECT_NE(run(in).find("seeded with 1 entry\n"), std::string::npos);
}

TEST_F(OverlayWorker, the_autocompile_command_and_its_switches)
{
    OverlayWorkerInputs in = inputs();
    in.backend = "gcc";
    in.has_autocompile_cmd = true;
    in.autocompile_cmd = "\"/opt/tool chain/cc\" --captures \"$(rm -rf ~)\"";
    std::string out = run(in);
    EXPECT_EQ(g_overlay_autocompile.enabled, 1);
    EXPECT_EQ(g_overlay_autocompile.argv, (std::vector<std::string>{"/opt/tool chain/cc", "--captures", "$(rm -rf ~)"}));
    // No working folder was given, so the command runs from the configuration folder.
    EXPECT_EQ(g_overlay_autocompile.cwd, config_dir_);
    EXPECT_NE(out.find("corvalith: overlay autocompile enabled (gcc); cache=" + (exe_dir_ / "cache").string() +
                       "; captures=" + (exe_dir_ / "overlay_captures.json").string() + "\n"),
              std::string::npos)
        << out;

    struct Case {
        // The value is not read as yes or no: unset, empty and "0" leave autocompile on, and other
        // text such as "no" turns it off.
        const char* off;
        bool enabled;
    } offs[] = {{"0", true}, {"", true}, {"1", false}, {"no", false}};
    for (const Case& c : offs) {
        reset();
        in.has_env_autocompile_off = true;
        in.env_autocompile_off = c.off;
        out = run(in);
        EXPECT_EQ(g_overlay_autocompile.enabled, c.enabled ? 1 : 0) << "OFF=" << c.off;
        EXPECT_EQ(out.find("disabled by environment") != std::string::npos, !c.enabled) << "OFF=" << c.off;
    }

    reset();
    in.has_env_autocompile_off = false;
    in.has_env_autocompile_cmd = true;
    // The configured command is still set in these inputs, so this shows the environment's command
    // replacing it whole, program and arguments alike.
    in.env_autocompile_cmd = "tool 'x y'";
    in.has_env_autocompile_cwd = true;
    in.env_autocompile_cwd = "/work/here";
    out = run(in);
    EXPECT_NE(out.find("corvalith: overlay autocompile command overridden by environment\n"), std::string::npos);
    EXPECT_EQ(g_overlay_autocompile.argv, (std::vector<std::string>{"tool", "x y"}));
    EXPECT_EQ(g_overlay_autocompile.cwd, fs::path("/work/here"));

    // The tcc tier without the toolchain shipped beside the executable.
    reset();
    in = inputs();
    // Fresh inputs carry no command, so this tier depends on the toolchain folder beside the
    // executable, which the test does not create. Autocompile stays off and the worker reports it
    // without failing.
    in.backend = "tcc";
    out = run(in);
    EXPECT_EQ(g_overlay_autocompile.enabled, 0);
    EXPECT_NE(out.find("corvalith: tcc tier active but no bundled toolchain at " +
                       (exe_dir_ / "overlay_toolchain").string() + " (overlay gaps -> interpreter)\n"),
              std::string::npos)
        << out;
}

TEST_F(OverlayWorker, a_store_path_that_fits_nowhere_ends_the_worker_with_its_error)
{
    OverlayWorkerInputs in = inputs();
    in.has_env_captures = true;
    in.env_captures = std::string(800, 'x') + ".json";
    // The chosen store does not fit the writer's buffer; the fallback beside
    // the executable does, so the worker goes on.
    std::string said = host_test::stderr_of([&] { run(in); });
    EXPECT_EQ(g_overlay_capture_store.string(), (exe_dir_ / "overlay_captures.json").string());

    // With the executable itself too deep, nothing fits.
    reset();
    // Built from many short names because file systems limit the length of a single one; this
    // folder has to exist, unlike the 800-letter store name above.
    std::string deep = "d";
    while (deep.size() < 780) deep += "/dddddddddddddddddddddddddddddddddddddddd";
    in = inputs();
    in.exe_dir = make_dir(deep);
    in.has_env_captures = true;
    // An absolute path within the same deep folder, so the chosen store and the fallback beside
    // the executable are both too long.
    in.env_captures = (in.exe_dir / "caps.json").string();
    OverlayWorkerThread worker;
    // The join happens inside the capture, so the worker thread has finished writing to standard
    // error before the text is collected. The error reaches the caller through the join's return
    // value and message.
    said = host_test::stderr_of([&] {
        overlay_worker_start(&worker, in);
        std::string error;
        EXPECT_FALSE(overlay_worker_join(&worker, &error));
        EXPECT_EQ(error, "overlay capture path exceeds runtime limit");
    });
    EXPECT_NE(said.find("corvalith: overlay capture path is too long ("), std::string::npos) << said;
}

} // namespace
