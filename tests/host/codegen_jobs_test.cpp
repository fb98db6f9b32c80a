// Generate & rebuild against the fake generator: the runner's progress calls
// and failure texts, the toolchain folder a result line names, the argument
// vectors of the three jobs, BIOS staging before generation, and generate
// followed by rebuild ending with the product the launcher relaunches into.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "host/codegen_jobs.h"
#include "host/host_process.h"
#include "host/retail_bios.h"
#include "host/startup.h"
#include "tests/host/codegen_fixtures.h"
#include "tests/host/host_sandbox.h"

namespace {

using host_test::GeneratorCall;
using host_test::HostSandbox;
using host_test::ProgressLog;
using host_test::read_file;
using host_test::write_file;
using host_test::write_generator_plan;
namespace fs = std::filesystem;

// Fixture shared by the tests below. A test puts a plan in the project, calls a host function that
// runs the fake generator as a child process, then compares the return value, the result and error
// buffers, the progress log and the recorded argument vectors. The host keeps its state in globals
// such as g_ready and g_exe_path, so tests that alter them act on the whole process.
class HostCodegenJobs : public HostSandbox {
protected:
    void SetUp() override
    {
        // The sandbox has to exist before anything else here, because the project, the work folder
        // and the disc are all made inside it.
        HostSandbox::SetUp();
        project_ = host_test::make_codegen_project(make_dir("project"));
        work_ = make_dir("work");
        // The working folder is kept apart from the project, so a path wrongly resolved against
        // the current folder shows up. The staged "bios/SCPH1001.BIN" further down, for instance,
        // must come out under the project and not under work.
        fs::current_path(work_);
        // Both variables are set before corvalith_codegen_host_apply, which derives the global
        // paths from the project root. A test that moves the project has to set the root and apply
        // again, as the long path case does.
        setenv("ZUBL_PROJECT_ROOT", project_.c_str(), 1);
        setenv("VANTREL_PYTHON", host_test::kPython, 1);
        OrbelLauncherCHostConfig host{};
        corvalith_codegen_host_apply(&host, &kZublCodegenConfig);
        ASSERT_TRUE(g_ready);
        // Whatever the umask: a build folder others can write to keeps its
        // product from being started (a case of its own below).
        fs::permissions(project_ / "build-release", fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        // Apply must arrive at this same path by itself; later checks compare results with
        // product_, so a mismatch ends the test here instead of confusing each of them.
        product_ = (project_ / "build-release/Skarnholt_Vorudozaze").string();
        ASSERT_EQ(std::string(g_exe_path), product_);
        disc_ = (root_ / "discs/Skarnholt (USA).bin").string();
        write_file(disc_, std::string(2352 * 4, '\1'));
    }

    // The runner on the fake generator's "generate" run; its answer.
    int run_generator(const char* label, ProgressLog* log, char* error, size_t error_size)
    {
        // Calls the runner directly, without the disc, BIOS and toolchain steps of
        // host_prepare_generate. The answer is 1 for success and 0 for failure. A null log also
        // passes a null callback, which lets a test show that failure texts do not depend on
        // progress reporting.
        const std::vector<std::string> argv = {host_test::kPython, (project_ / "corvalith/corvalith_cli.py").string(),
                                               "generate"};
        return run_cli_posix(argv, log ? ProgressLog::record : nullptr, log, error, error_size, label);
    }

    std::vector<GeneratorCall> calls() { return host_test::generator_calls(project_); }

    // A host of its own (a forked child) running Generate on a generator
    // that hangs; the host's pid, and the generator's once it has started.
    struct HungGenerate {
        // Both start values are dangerous to pass to kill: pid -1 addresses every process the
        // caller may signal, and pid 0 the caller's own group. Callers therefore assert host >= 0
        // and generator > 0 before they call kill_hung_generate.
        pid_t host = -1;
        pid_t generator = 0;
    };
    // The child blocks inside host_prepare_generate while the generator hangs, and the parent
    // learns the generator's pid from the file pids.txt. If the file does not appear in time,
    // generator stays 0.
    HungGenerate start_hung_generate()
    {
        write_generator_plan(project_, R"({"generate": {"hang": 60}})");
        const fs::path pids = project_ / "corvalith/pids.txt";
        // Flushed before the fork so the child starts with empty stdio buffers; text still pending
        // would be copied into it and could be printed twice.
        std::fflush(stdout);
        std::fflush(stderr);
        HungGenerate run;
        run.host = fork();
        if (run.host == 0) {
            char result[512] = "";
            char error[256] = "";
            // _exit and not exit: the child is a copy of the test process and must not run that
            // process's exit handlers or static destructors.
            _exit(host_prepare_generate(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr));
        }
        if (run.host < 0) return run;
        // Polls every 10 ms, at most 1000 times, so a generator that does not start costs about
        // ten seconds and not an endless wait.
        for (int i = 0; i < 1000 && !fs::exists(pids); ++i) usleep(10000);
        std::istringstream started(read_file(pids).value_or(""));
        started >> run.generator;
        return run;
    }
    // Kills the host without its exit handlers, and the generator's group.
    static void kill_hung_generate(const HungGenerate& run)
    {
        // The host goes first, so it cannot see its generator die and record how the run ended.
        // The negative pid then reaches the generator's whole process group, and the plain pid
        // covers a generator that leads no group. Only the host is waited for, since the generator
        // is the host's child and not this process's.
        kill(run.host, SIGKILL);
        kill(-run.generator, SIGKILL);
        kill(run.generator, SIGKILL);
        int status = 0;
        waitpid(run.host, &status, 0);
    }

    // The exact vector expected for a generate run. Tests compare whole vectors, so order counts:
    // --bios comes after the disc and before --json-progress. With an empty bios the option is
    // absent altogether, which is how OpenBIOS is asked for.
    std::vector<std::string> generate_args(const std::string& bios = "")
    {
        std::vector<std::string> args = {"generate", "--project-root", project_.string(), "--config",
                                         (project_ / "game.toml").string(), "--disc", disc_};
        if (!bios.empty()) {
            args.emplace_back("--bios");
            args.push_back(bios);
        }
        args.emplace_back("--json-progress");
        return args;
    }

    // The exact vector expected for a rebuild. An empty disc drops the --disc pair instead of
    // passing an empty value. The pgo flag swaps one pair of switches for another: the plain
    // rebuild prunes intermediates afterwards, the FMV run does not.
    std::vector<std::string> rebuild_args(const std::string& disc, bool pgo)
    {
        std::vector<std::string> args = {"rebuild", "--project-root", project_.string(), "--config",
                                         (project_ / "game.toml").string(), "--build-dir",
                                         (project_ / "build-release").string(), "--target", "psx-runtime",
                                         "--exe-basename", "Skarnholt_Vorudozaze"};
        if (!disc.empty()) args.insert(args.end(), {"--disc", disc});
        if (pgo)
            args.insert(args.end(), {"--force-pgo", "--pgo-video"});
        else
            args.insert(args.end(), {"--no-pgo", "--prune-after", "build-intermediates"});
        args.emplace_back("--json-progress");
        return args;
    }

    // A pack the rebuild's toolchain step finds ready: its tools are scripts
    // that succeed, so the health probe passes without compiling anything.
    void provide_toolchain()
    {
        const fs::path pack = host_test::make_stub_pack(root_ / "packs/cmake-clang", "1.0.14");
        setenv("VANTREL_TOOLCHAIN_DIR", pack.c_str(), 1);
    }

    // project_ is the root the host works on and work_ the current folder. product_ and disc_ are
    // kept as strings because the host functions take and return character buffers.
    fs::path project_, work_;
    std::string product_, disc_;
};

TEST_F(HostCodegenJobs, progress_lines_become_progress_calls_as_they_arrive)
{
    // Twelve output lines, eight expected calls. A phase reports its message, else its phase name,
    // else "(null)"; a pct that is absent, quoted or NaN becomes -1. Four lines give no call: the
    // one starting with a blank, the log event without a message, the unknown event and the line
    // on standard error.
    write_generator_plan(project_, R"({"generate": {"sources": false, "output": [
        {"json": {"event": "phase", "phase": "scan", "message": "Scanning disc", "pct": 0.25}},
        {"json": {"event": "phase", "phase": "emit", "pct": 0.5}},
        {"json": {"event": "phase"}},
        {"raw": "{\"event\":\"phase\",\"phase\":\"link\",\"pct\": \t0.75}"},
        {"raw": "{\"event\":\"phase\",\"phase\":\"quoted\",\"pct\":\"0.9\"}"},
        {"raw": "{\"event\":\"phase\",\"phase\":\"odd\",\"pct\":NaN}"},
        {"json": {"event": "log", "message": "say \"hi\" \\n then a\nb"}},
        {"raw": " {\"event\":\"log\",\"message\":\"a blank first: plain output\"}"},
        {"json": {"event": "error", "message": "sector 16 unreadable"}},
        {"json": {"event": "log"}},
        {"json": {"event": "other", "message": "ignored"}},
        {"stderr": "plain text on standard error"}
    ]}})");
    ProgressLog log;
    // Filled with a known text, because an empty buffer could not tell "left alone" from
    // "cleared".
    char error[256] = "untouched";
    ASSERT_EQ(run_generator("corvalith generate", &log, error, sizeof error), 1);
    EXPECT_STREQ(error, "untouched") << "the error buffer is written only on failure";
    const std::vector<std::pair<std::string, float>> expected = {
        {"Scanning disc", 0.25f}, {"emit", 0.5f},   {"(null)", -1.0f},
        {"link", 0.75f},          {"quoted", -1.0f}, {"odd", -1.0f},
        // A backslash takes the next character as it is: \" a quote, \\ one
        // backslash, \n (the line feed) the letter n.
        {"say \"hi\" \\n then anb", -1.0f},
        {"sector 16 unreadable", -1.0f},
    };
    EXPECT_EQ(log.calls, expected);
}

TEST_F(HostCodegenJobs, a_failed_run_names_its_last_failure_line)
{
    // 605 characters, well past the 479 the runner keeps of a failure line.
    const std::string long_error = "rror " + std::string(600, 'x');
    // One failing run and the text it must give. The detail after the exit code is a line with a
    // marker such as "Error:", "fatal:" or "Traceback" if there was one, otherwise an error
    // event's message, otherwise the last line printed. With no output the text ends in a full
    // stop instead.
    struct Case {
        const char* name;
        std::string plan; // the "generate" entry
        const char* label;
        bool with_progress;
        std::string expected;
    };
    const Case cases[] = {
        {"marker line wins over later lines",
         R"({"output": [{"raw": "Error: bad sector 16"}, {"raw": "cleaning up"}], "exit": 1})", "corvalith generate",
         true, "corvalith generate failed (exit 1): Error: bad sector 16"},
        {"no marker: the last line", R"({"output": [{"raw": "one"}, {"stderr": "two"}], "exit": 2})",
         "corvalith generate", true, "corvalith generate failed (exit 2): two"},
        {"an error event's message without a marker, no progress callback",
         R"({"output": [{"json": {"event": "error", "message": "no marker here"}},
                        {"json": {"event": "log", "message": "afterwards"}}], "exit": 1})",
         "corvalith generate", false, "corvalith generate failed (exit 1): no marker here"},
        {"a later marker line replaces the error event",
         R"({"output": [{"json": {"event": "error", "message": "no marker here"}},
                        {"stderr": "fatal: out of memory"}], "exit": 1})",
         "corvalith generate", true, "corvalith generate failed (exit 1): fatal: out of memory"},
        {"nothing printed", R"({"exit": 4})", "corvalith generate", true, "corvalith generate failed (exit 4)."},
        {"exit 3 is the wrong dump whatever was printed",
         R"({"output": [{"raw": "Traceback (most recent call last):"}], "exit": 3})", "corvalith generate", true,
         "Disc verification failed (wrong dump)."},
        {"killed by a signal counts as exit 1",
         R"({"output": [{"raw": "Traceback (most recent call last):"}, {"raw": "  still going"}], "kill": true})",
         "corvalith rebuild", true, "corvalith rebuild failed (exit 1): Traceback (most recent call last):"},
        {"the detail keeps 479 characters",
         R"({"output": [{"raw": ")" + long_error + R"("}], "exit": 1})", "corvalith generate", true,
         "corvalith generate failed (exit 1): " + long_error.substr(0, 479)},
    };
    for (const Case& c : cases) {
        write_generator_plan(project_, R"({"generate": )" + c.plan + "}");
        ProgressLog log;
        // Larger than the longest text expected: the 36 characters up to and including the space
        // after the colon, plus 479 of detail, make 515. The cut seen in that case is thus the
        // runner's own limit and not the end of this buffer.
        char error[1024] = "";
        EXPECT_EQ(run_generator(c.label, c.with_progress ? &log : nullptr, error, sizeof error), 0) << c.name;
        EXPECT_EQ(std::string(error), c.expected) << c.name;
    }

    // The text is cut to the caller's buffer.
    char small[24];
    // The 24 bytes hold 23 characters and the terminator: "corvalith generate" takes 18, the space
    // 1 and "fail" 4.
    write_generator_plan(project_, R"({"generate": {"output": [{"raw": "Error: bad sector 16"}], "exit": 1}})");
    EXPECT_EQ(run_generator("corvalith generate", nullptr, small, sizeof small), 0);
    EXPECT_STREQ(small, "corvalith generate fail");
}

TEST_F(HostCodegenJobs, a_result_line_makes_its_toolchain_current_for_later_children_only)
{
    // The result line names the bin folder, while the variable handed to later children holds its
    // parent, reported/pack.
    const fs::path bin = make_dir("reported/pack/bin");
    // The folder is pasted into the JSON as it stands, so it must contain no quote or backslash.
    const auto plan_with = [&](const std::string& folder) {
        write_generator_plan(project_, R"({"generate": {"sources": false, "output": [
            {"json": {"event": "result", "toolchain_bin": ")" + folder + R"("}}]}})");
    };
    char error[256] = "";
    plan_with((root_ / "no/such/bin").string());
    ASSERT_EQ(run_generator("corvalith generate", nullptr, error, sizeof error), 1) << error;
    EXPECT_STREQ(g_cli_toolchain_bin, "") << "a folder that does not exist changes nothing";

    plan_with(bin.string());
    ASSERT_EQ(run_generator("corvalith generate", nullptr, error, sizeof error), 1) << error;
    EXPECT_EQ(std::string(g_cli_toolchain_bin), bin.string());
    std::string current;
    ASSERT_TRUE(host_env_get("CORVALITH_TOOLCHAIN_DIR", &current));
    EXPECT_EQ(current, (root_ / "reported/pack").string());
    // The job thread leaves the process environment alone: the UI thread and
    // SDL read it while a job runs.
    EXPECT_EQ(getenv("CORVALITH_TOOLCHAIN_DIR"), nullptr);

    // A third run on the same plan; only its start comes after the folder was reported, so it is
    // the one that can show what a later child is given.
    ASSERT_EQ(run_generator("corvalith generate", nullptr, error, sizeof error), 1) << error;
    const std::vector<GeneratorCall> runs = calls();
    ASSERT_EQ(runs.size(), 3u);
    // This is the run that reported the folder. It had already been started when its result line
    // was read, so it recorded "-" and no folder.
    EXPECT_EQ(runs[1].toolchain_dir, "-");
    EXPECT_EQ(runs[2].toolchain_dir, (root_ / "reported/pack").string()) << "the next child sees it";
}

TEST_F(HostCodegenJobs, a_generator_that_cannot_start_is_named)
{
    char error[256] = "";
    // One program is an absolute path and the other a bare name looked up on PATH. Both must come
    // back as a failure to spawn with the system's reason, and not as a generator that ran and
    // ended with some exit code.
    for (const char* program : {"/nonexistent/python3", "corvalith-no-such-interpreter"}) {
        EXPECT_EQ(run_cli_posix({program, "script.py"}, nullptr, nullptr, error, sizeof error, "corvalith generate"), 0);
        EXPECT_STREQ(error, "Failed to spawn corvalith generate: No such file or directory") << program;
    }
}

// Whether pid names a process that still runs (a zombie has ended).
bool process_runs(pid_t pid)
{
    // Without a stat file the process has ended and been reaped, which counts as not running.
    const std::optional<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    // The command name stands in parentheses and may itself contain a closing one, so the last is
    // searched for. The state letter follows after one space: in "42 (a) b) S 1" the last
    // parenthesis is at index 8 and the S at index 10.
    const size_t after_name = stat->rfind(')');
    return after_name != std::string::npos && after_name + 2 < stat->size() && (*stat)[after_name + 2] != 'Z';
}

TEST_F(HostCodegenJobs, a_host_that_ends_mid_run_takes_its_children_and_their_helpers_with_it)
{
    // The launcher closed while a job ran: the host returns from main with
    // the job thread still waiting on its child. Left running, a generator
    // would go on writing into the project beside the next start's, a
    // download or an extraction into the store.
    write_generator_plan(project_, R"({"generate": {"hang": 60}})");
    const fs::path pids = project_ / "corvalith/pids.txt";
    const std::vector<std::string> argv = {host_test::kPython, (project_ / "corvalith/corvalith_cli.py").string(),
                                           "generate"};
    // Has its own error buffer, since it runs on a detached thread in the forked host and its
    // answer is of no interest there.
    const auto generator = [&argv] {
        char error[256] = "";
        run_cli_posix(argv, nullptr, nullptr, error, sizeof error, "corvalith generate");
    };
    // What the host is busy with and how it ends. The two ways of starting a child, run_cli_posix
    // and host_run_tool, are both tried with a normal end; the two signals are tried on the
    // generator runner.
    struct Case {
        const char* name;
        std::function<void()> run;
        int crash_signal; // 0: the host returns from main
    };
    const Case cases[] = {
        {"the generator runner", generator, 0},
        {"a tool of the toolchain step", [&argv] { host_run_tool(argv, true); }, 0},
        {"a crash", generator, SIGSEGV},
        {"an abort", generator, SIGABRT},
    };
    for (const Case& c : cases) {
        // The file of the previous case would end the child's wait at once, before the new
        // generator had started, and would hand the old pids to the checks below.
        fs::remove(pids);
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t host = fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            // Installed in the forked child, so the test process keeps its own signal handling.
            host_install_handlers();
            // Detached, because the thread is stuck waiting on a generator that hangs; joining it
            // would keep the host from ending in the middle of the job.
            std::thread(c.run).detach();
            for (int i = 0; i < 1000 && !fs::exists(pids); ++i) usleep(10000);
            // The handler has to clear up the children and still let the signal end the process.
            // The parent checks below that the host died of this very signal and did not turn it
            // into an ordinary exit.
            if (c.crash_signal) raise(c.crash_signal);
            // std::exit runs the exit handlers just as a return from main would. With _exit, as in
            // start_hung_generate, they would be skipped and there would be nothing to test.
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(host, &status, 0), host) << c.name;
        if (c.crash_signal)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.crash_signal) << c.name;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
        std::istringstream started(read_file(pids).value_or(""));
        // The file lists the generator first and then the helper it started. Both must be above 0
        // before they reach kill below, where 0 would mean this test's own process group.
        pid_t child = 0, helper = 0;
        started >> child >> helper;
        ASSERT_GT(child, 0) << c.name;
        ASSERT_GT(helper, 0) << c.name;
        // Neither process is a child of this one, so waitpid cannot be used and their state is
        // polled instead, for up to 500 times 10 ms, about five seconds. A killed process may need
        // a moment to disappear.
        for (int i = 0; i < 500 && (process_runs(child) || process_runs(helper)); ++i) usleep(10000);
        EXPECT_FALSE(process_runs(child)) << c.name;
        EXPECT_FALSE(process_runs(helper)) << c.name;
        // Whatever the outcome, nothing of this test outlives it.
        kill(child, SIGKILL);
        kill(helper, SIGKILL);
    }
}

TEST_F(HostCodegenJobs, generate_refuses_without_the_tools_or_a_disc)
{
    char result[512] = "";
    char error[256] = "";
    // A null disc and an empty one must be refused alike.
    for (const char* disc : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(host_prepare_generate(disc, result, sizeof result, error, sizeof error, nullptr, nullptr), 0);
        EXPECT_STREQ(error, "No disc selected.");
    }
    // The disc is valid this time, so the refusal comes from the tools alone.
    g_ready = false;
    EXPECT_EQ(host_prepare_generate(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr), 0);
    EXPECT_STREQ(error, "Local codegen tools are not available.");
    EXPECT_TRUE(calls().empty());
    EXPECT_STREQ(result, "");
}

TEST_F(HostCodegenJobs, generate_stages_the_bios_and_passes_it_only_for_a_file)
{
    const fs::path retail = project_ / "bios/SCPH1001.BIN";
    const fs::path other = root_ / "mine/other.bin";
    // A second image with its own path, which shows a choice read from a bios.cfg apart from the
    // retail image the search would find.
    write_file(other, "bios");
    const std::string beside_product = (project_ / "build-release/bios.cfg").string();
    // The three places where a choice is kept. After a run with a BIOS file they must all hold its
    // path and a line feed; after one with OpenBIOS none of them may exist.
    const std::vector<fs::path> copies = {project_ / "bios.cfg", work_ / "bios.cfg", beside_product};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string bios;   // the --bios argument ("" none)
        bool adopted;       // the retail search adopted the image
    };
    // The cases follow the order of precedence: a choice made in this run, then a remembered
    // bios.cfg, then the search. The retail image is present in all of them, so adopted being
    // false shows that an earlier choice kept the search from deciding. The first case ends with
    // the same path as the last but got there by staging. The remembered path also carries a
    // trailing blank and CR LF, which must be trimmed.
    const Case cases[] = {
        {"a staged file is made absolute", [&] { std::strcpy(g_wizard_bios, "bios/SCPH1001.BIN"); }, retail.string(),
         false},
        {"OpenBIOS chosen in this run reads nothing and searches nothing",
         [&] {
             g_wizard_bios_explicit = true;
             write_file(project_ / "bios.cfg", other.string() + "\n");
         },
         "", false},
        {"an empty bios.cfg under the project remembers OpenBIOS", [&] { write_file(project_ / "bios.cfg", ""); }, "",
         false},
        {"a remembered choice in the working folder", [&] { write_file(work_ / "bios.cfg", other.string() + " \r\n"); },
         other.string(), false},
        {"a validated image beside the project is adopted", [] {}, retail.string(), true},
    };
    for (const Case& c : cases) {
        // A successful run may write these files, so a leftover copy would decide the next case.
        // The call record is removed for a similar reason: exactly one run is expected per case.
        for (const fs::path& copy : copies) fs::remove(copy);
        fs::remove(project_ / "corvalith/calls.txt");
        // Gives the image the length and checksum that the retail search accepts, so the last case
        // can adopt it.
        host_test::forge_crc_file(retail, kBiosImageBytes, kValidatedBiosCrc);
        g_wizard_bios[0] = '\0';
        g_wizard_bios_explicit = false;
        c.arrange();

        ProgressLog log;
        char result[512] = "";
        char error[256] = "";
        int ok = 0;
        // The log lines go to standard error, so the call is made inside the capture. Its return
        // value comes out through ok.
        const std::string said = host_test::stderr_of([&] {
            ok = host_prepare_generate(disc_.c_str(), result, sizeof result, error, sizeof error,
                                       ProgressLog::record, &log);
        });
        ASSERT_EQ(ok, 1) << c.name << ": " << error;
        EXPECT_EQ(std::string(result), disc_) << c.name;
        const std::vector<GeneratorCall> runs = calls();
        ASSERT_EQ(runs.size(), 1u) << c.name;
        EXPECT_EQ(runs[0].args, generate_args(c.bios)) << c.name;
        EXPECT_NE(said.find("corvalith-codegen: generate disc=" + disc_ + " bios=" +
                            (c.bios.empty() ? std::string("(OpenBIOS)") : c.bios) + "\n"),
                  std::string::npos)
            << c.name << ": " << said;
        const bool adopted = said.find("corvalith-codegen: setup adopted retail BIOS " + retail.string() + "\n") !=
                             std::string::npos;
        EXPECT_EQ(adopted, c.adopted) << c.name << ": " << said;
        // The choice is what the next run reads, in every place it looks.
        for (const fs::path& copy : copies)
            EXPECT_EQ(read_file(copy).value_or("(none)"), c.bios.empty() ? "(none)" : c.bios + "\n")
                << c.name << ": " << copy;
        // The disc is remembered as well, as its path and a line feed.
        EXPECT_EQ(read_file(project_ / "disc.cfg"), disc_ + "\n") << c.name;
        ASSERT_FALSE(log.calls.empty()) << c.name;
        EXPECT_EQ(log.calls.front(), std::make_pair(std::string("Starting corvalith generate…"), 0.02f)) << c.name;
        EXPECT_EQ(log.calls.back(), std::make_pair(std::string("Generate complete"), 1.0f)) << c.name;
    }
}

TEST_F(HostCodegenJobs, a_staged_bios_that_has_gone_stops_generation)
{
    // A BIOS that was named but is missing is an error in itself. Falling back to OpenBIOS or to
    // the retail search would build something the user did not choose, so the generator must not
    // be called.
    const std::string gone = (root_ / "gone/SCPH1001.BIN").string();
    std::strcpy(g_wizard_bios, gone.c_str());
    char result[512] = "";
    char error[256] = "";
    EXPECT_EQ(host_prepare_generate(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(error), "Staged BIOS not found: " + gone);
    EXPECT_TRUE(calls().empty());
}

TEST_F(HostCodegenJobs, without_python_the_toolchain_step_speaks)
{
    // The interpreter can come from this variable or from PATH, so both are taken away; PATH names
    // an empty folder. No stub pack is provided either, which leaves the toolchain step to fail.
    // Only the start of its message is compared.
    unsetenv("VANTREL_PYTHON");
    setenv("PATH", make_dir("empty-path").c_str(), 1);
    char result[512] = "";
    char error[256] = "";
    EXPECT_EQ(host_prepare_generate(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr), 0);
    // Nothing to install from here: the toolchain step's own text stands.
    EXPECT_EQ(std::string(error).rfind("This build has no SHA-256 for the toolchain download", 0), 0u) << error;
    EXPECT_TRUE(calls().empty());
}

TEST_F(HostCodegenJobs, rebuild_and_fmv_optimisation_run_their_vectors_and_answer_the_product)
{
    provide_toolchain();
    struct Case {
        const char* name;
        std::string disc;
        bool pgo;
        const char* start;
        const char* done;
    };
    const Case cases[] = {
        {"rebuild with a disc", disc_, false, "Starting rebuild (cmake)…", "Build complete"},
        {"rebuild without a disc", "", false, "Starting rebuild (cmake)…", "Build complete"},
        {"FMV optimisation", disc_, true, "Starting FMV PGO optimize…", "FMV optimize complete"},
    };
    // The FMV run refuses to start unless both generated files exist; empty ones are enough for
    // that test.
    write_file(project_ / "generated/SLUS_905.01_dispatch.c", "");
    write_file(project_ / "corvalith/generated/OpenBIOS_dispatch.c", "");
    for (const Case& c : cases) {
        fs::remove(project_ / "corvalith/calls.txt");
        // Removes the product of the previous case, so that a result naming it means this rebuild
        // has made it.
        fs::remove(product_);
        ProgressLog log;
        char result[512] = "";
        char error[256] = "";
        const int ok = c.pgo ? host_pgo_optimize(c.disc.c_str(), result, sizeof result, error, sizeof error,
                                                 ProgressLog::record, &log)
                             : host_rebuild_game(c.disc.c_str(), result, sizeof result, error, sizeof error,
                                                 ProgressLog::record, &log);
        ASSERT_EQ(ok, 1) << c.name << ": " << error;
        EXPECT_EQ(std::string(result), product_) << c.name;
        const std::vector<GeneratorCall> runs = calls();
        ASSERT_EQ(runs.size(), 1u) << c.name;
        EXPECT_EQ(runs[0].args, rebuild_args(c.disc, c.pgo)) << c.name;
        // A ready pack: the toolchain step ends at its readiness test, silently.
        const std::vector<std::pair<std::string, float>> expected = {{c.start, 0.05f}, {c.done, 1.0f}};
        EXPECT_EQ(log.calls, expected) << c.name;
    }

    // The generator now exits well but writes no product. The old one is deleted first, as it
    // would otherwise be taken for the new, and the result must stay empty so that there is
    // nothing to relaunch.
    write_generator_plan(project_, R"({"rebuild": {"product": false}})");
    fs::remove(product_);
    char result[512] = "";
    char error[256] = "";
    EXPECT_EQ(host_rebuild_game(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(error), "Build succeeded but binary missing: " + product_);
    EXPECT_STREQ(result, "");
}

TEST_F(HostCodegenJobs, rebuild_and_fmv_optimisation_refuse_before_any_toolchain_work)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool pgo;
        std::string disc;
        const char* expected;
    };
    // Order matters here. The second case asks for FMV while the sources are missing too, and
    // shows that the build environment is tested first. The third needs those sources absent, so
    // it must precede the fourth, which creates them and does not remove them. The fourth passes a
    // folder that exists, so mere existence of the path is not enough.
    const Case cases[] = {
        {"not ready", [] { g_ready = false; }, false, disc_, "CMake build environment is not available."},
        {"no build folder", [] { g_build_dir[0] = '\0'; }, true, disc_, "CMake build environment is not available."},
        {"FMV without generated sources", [] {}, true, disc_,
         "Generated game C is missing — finish Generate & rebuild in the setup wizard first."},
        {"FMV without a disc file",
         [&] {
             write_file(project_ / "generated/SLUS_905.01_dispatch.c", "");
             write_file(project_ / "corvalith/generated/OpenBIOS_dispatch.c", "");
         },
         true, (root_ / "discs").string(), "Select a playable disc image before optimizing FMV."},
    };
    // A copy, since one case empties the global; each round starts by putting the folder and
    // g_ready back.
    const std::string build = g_build_dir;
    for (const Case& c : cases) {
        g_ready = true;
        std::strcpy(g_build_dir, build.c_str());
        c.arrange();
        ProgressLog log;
        char result[512] = "";
        char error[256] = "";
        EXPECT_EQ(host_rebuild_game_ex(c.disc.c_str(), c.pgo ? 1 : 0, result, sizeof result, error, sizeof error,
                                       ProgressLog::record, &log),
                  0)
            << c.name;
        EXPECT_STREQ(error, c.expected) << c.name;
        // No progress call means the refusal came before the job announced its start.
        EXPECT_TRUE(log.calls.empty()) << c.name;
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(HostCodegenJobs, a_generator_that_ends_well_without_the_sources_fails_generate)
{
    // Success would chain a rebuild of sources that are not there, or tell
    // the user of a manual build that the sources are ready.
    write_generator_plan(project_, R"({"generate": {"sources": false, "output": [
        {"json": {"event": "phase", "phase": "emit", "pct": 1.0}}]}})");
    char result[512] = "";
    char error[256] = "";
    // The generator reports 100 percent and exits with 0, yet the job must look for the files
    // themselves and answer 0.
    EXPECT_EQ(host_prepare_generate(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr), 0);
    EXPECT_STREQ(error, "corvalith generate reported success but the generated sources are missing.");
    EXPECT_STREQ(result, "");
    EXPECT_EQ(corvalith_codegen_host_sources_missing(&kZublCodegenConfig), 1);
}

TEST_F(HostCodegenJobs, a_second_host_on_the_project_waits_for_the_first_ones_job)
{
    // Two generators or builds on one project would write the same files.
    provide_toolchain();
    // With the toolchain and the sources in place, the rebuild attempted below has what it needs
    // apart from a free project.
    write_file(project_ / "generated/SLUS_905.01_dispatch.c", "");
    write_file(project_ / "corvalith/generated/OpenBIOS_dispatch.c", "");
    const HungGenerate first = start_hung_generate();
    ASSERT_GE(first.host, 0);
    ASSERT_GT(first.generator, 0);

    constexpr const char* kBusy = "Another Generate or rebuild is running for this project.";
    char result[512] = "";
    char error[256] = "";
    // The choice on record while the first host works. The second host names a different disc, so
    // recording it despite the refusal would change this file.
    const std::optional<std::string> chosen = read_file(project_ / "disc.cfg");
    ASSERT_TRUE(chosen.has_value());
    const std::string other = (root_ / "discs/other.bin").string();
    write_file(other, std::string(2352 * 4, '\2'));
    EXPECT_EQ(host_prepare_generate(other.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr), 0);
    EXPECT_STREQ(error, kBusy);
    EXPECT_EQ(read_file(project_ / "disc.cfg"), chosen) << "a refused run records no choice";
    // Emptied so the next comparison cannot pass on the text left by the refused generate.
    error[0] = '\0';
    EXPECT_EQ(host_rebuild_game(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr), 0);
    EXPECT_STREQ(error, kBusy);
    EXPECT_EQ(calls().size(), 1u) << "only the first host's generator ran";

    // The first host and its generator gone, a retry runs.
    kill_hung_generate(first);
    // Replaces the hanging plan before the retry. The first host was killed outright and could
    // release nothing itself, so success here shows that its claim on the project ended with the
    // processes.
    write_generator_plan(project_, "{}");
    EXPECT_EQ(host_prepare_generate(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr), 1)
        << error;
    EXPECT_EQ(host_rebuild_game(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr), 1)
        << error;
    // The hung generate, the generate that was retried and the rebuild; the two refused attempts
    // left no trace.
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(HostCodegenJobs, a_product_the_relaunch_would_refuse_fails_the_rebuild_in_the_launcher)
{
    // The relaunch runs after the launcher has closed: refused there, it
    // could only tell standard error. The job says it while the user looks.
    provide_toolchain();
    write_file(project_ / "generated/SLUS_905.01_dispatch.c", "");
    write_file(project_ / "corvalith/generated/OpenBIOS_dispatch.c", "");
    const fs::path build = project_ / "build-release";
    // SetUp took this permission away. Group write alone is enough for the product to be refused.
    fs::permissions(build, fs::perms::group_write, fs::perm_options::add);
    char result[512] = "";
    char error[256] = "";
    EXPECT_EQ(host_rebuild_game(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(error),
              "Build succeeded but the product will not be started: " + build.string() + ": other users can write to it.");
    EXPECT_STREQ(result, "");

    fs::permissions(build, fs::perms::group_write, fs::perm_options::remove);
    // The same rebuild with the permission removed again, which shows that the folder's mode was
    // the only obstacle.
    EXPECT_EQ(host_rebuild_game(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr), 1)
        << error;
    EXPECT_EQ(std::string(result), product_);

    // A product that may not be run (no execute bit; a folder mounted
    // without execution says the same).
    write_generator_plan(project_, R"({"rebuild": {"product_mode": 420}})");
    // The result still holds the path from the successful rebuild, so it is cleared before being
    // checked for emptiness.
    result[0] = error[0] = '\0';
    EXPECT_EQ(host_rebuild_game(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(error), "Build succeeded but the product will not be started: " + product_ +
                                      ": it may not be run (Permission denied).");
    EXPECT_STREQ(result, "");
    // Restores an executable product, so that in the next part the length of the path is the only
    // thing left to object to.
    write_generator_plan(project_, "{}");

    // A product path longer than the launcher's buffer would come back cut:
    // the relaunch would refuse it, or start another file.
    const fs::path deep = root_ / std::string(240, 'd') / std::string(240, 'e') / "project";
    fs::create_directories(deep.parent_path());
    // The plan moves along with the project. From here on project_ and product_ name paths that no
    // longer exist, so the rest works with deep.
    fs::rename(project_, deep);
    setenv("ZUBL_PROJECT_ROOT", deep.c_str(), 1);
    OrbelLauncherCHostConfig host{};
    corvalith_codegen_host_apply(&host, &kZublCodegenConfig);
    const std::string long_product = (deep / "build-release/Skarnholt_Vorudozaze").string();
    ASSERT_EQ(std::string(g_exe_path), long_product);
    ASSERT_GE(long_product.size(), sizeof result);
    result[0] = error[0] = '\0';
    EXPECT_EQ(host_rebuild_game(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr), 0);
    // The limit of 511 is the 512 byte buffer less its terminator. The message contains the long
    // path and so outgrows the 256 byte error buffer; the comparison takes the first 255
    // characters.
    const std::string said = "Build succeeded, but its path is too long to restart into (" +
                             std::to_string(long_product.size()) +
                             " characters, at most 511); start the setup again to run it: " + long_product;
    EXPECT_EQ(std::string(error), said.substr(0, sizeof error - 1));
    EXPECT_STREQ(result, "");
}

TEST_F(HostCodegenJobs, sources_of_a_generate_the_host_did_not_see_end_are_not_trusted)
{
    // Sources of an earlier run, then a Generate whose host dies with it
    // (killed, or the launcher closed): the generator may have replaced
    // some files and not others. The next start must not build or forward
    // on them; a Generate that ends, well or not, settles it.
    write_file(project_ / "generated/SLUS_905.01_dispatch.c", "/* earlier */\n");
    write_file(project_ / "corvalith/generated/OpenBIOS_dispatch.c", "/* earlier */\n");
    ASSERT_EQ(corvalith_codegen_host_sources_missing(&kZublCodegenConfig), 0);
    const HungGenerate interrupted = start_hung_generate();
    ASSERT_GE(interrupted.host, 0);
    ASSERT_GT(interrupted.generator, 0);
    kill_hung_generate(interrupted);

    // Both files are still there with their earlier content. The answer is 1 because the
    // interrupted run is remembered, not because a file is absent.
    EXPECT_EQ(corvalith_codegen_host_sources_missing(&kZublCodegenConfig), 1);
    OrbelLauncherCHostConfig offered{};
    corvalith_codegen_host_apply(&offered, &kZublCodegenConfig);
    EXPECT_EQ(offered.setup_forced, 1);

    // A run that fails says so and leaves the sources as trusted as they
    // were: not after the interrupted run, again after one that ended well.
    struct Case {
        const char* name;
        const char* plan;
        int ok;
        int missing;
    };
    // The cases form one sequence, each starting from the state the last one left, so they cannot
    // be reordered. The state starts at missing and then goes 1, 0, 0, 1, 0: an ordinary failure
    // keeps what was there, a good run clears it and a killed run sets it. The final 0 is also
    // what the closing part below relies on.
    const Case cases[] = {
        {"a failed run after the interrupted one", R"({"generate": {"sources": false, "exit": 1}})", 0, 1},
        {"a run that ends well", "{}", 1, 0},
        {"a failed run after that", R"({"generate": {"sources": false, "exit": 1}})", 0, 0},
        // Killed part way (with the host as the launcher closes, or by the
        // system): the files it was writing may be half written.
        {"a run killed part way", R"({"generate": {"kill": true}})", 0, 1},
        {"a run that ends well again", "{}", 1, 0},
    };
    for (const Case& c : cases) {
        write_generator_plan(project_, c.plan);
        char result[512] = "";
        char error[256] = "";
        EXPECT_EQ(host_prepare_generate(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr),
                  c.ok)
            << c.name << ": " << error;
        EXPECT_EQ(corvalith_codegen_host_sources_missing(&kZublCodegenConfig), c.missing) << c.name;
    }

    // The launcher closed mid-run: the host ends normally while its job
    // thread waits on the generator; its exit handlers kill the generator,
    // and the job thread sees it die before the host is gone.
    write_generator_plan(project_, R"({"generate": {"hang": 60}})");
    const fs::path pids = project_ / "corvalith/pids.txt";
    // Earlier runs may have left this file, and the child would then exit before its own generator
    // had started.
    fs::remove(pids);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        // The thread works on the forked child's copy of the fixture. It is detached so that the
        // main thread can exit while it still waits.
        std::thread([this] {
            char result[512] = "";
            char error[256] = "";
            host_prepare_generate(disc_.c_str(), result, sizeof result, error, sizeof error, nullptr, nullptr);
        }).detach();
        for (int i = 0; i < 1000 && !fs::exists(pids); ++i) usleep(10000);
        std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(pids)) << "the generator ran";
    usleep(100000); // time for a job thread that outlived its host to do harm
    // The job thread may notice the generator's death during exit. It must not book that as a run
    // that failed in the ordinary way, which would leave the sources trusted as they were after
    // the last good run.
    EXPECT_EQ(corvalith_codegen_host_sources_missing(&kZublCodegenConfig), 1) << "after the launcher closed";
}

TEST_F(HostCodegenJobs, generate_then_rebuild_ends_with_the_product_to_relaunch)
{
    provide_toolchain();
    // Generate answers with the disc path, and that buffer is the rebuild's input below. The
    // product therefore gets a buffer of its own.
    char generated[512] = "";
    char error[256] = "";
    ASSERT_EQ(host_prepare_generate(disc_.c_str(), generated, sizeof generated, error, sizeof error, nullptr, nullptr),
              1)
        << error;
    EXPECT_EQ(corvalith_codegen_host_sources_missing(&kZublCodegenConfig), 0) << "the generator wrote the sources";
    char product[512] = "";
    // Passes on the answer of the first job rather than disc_, as a chain of the two jobs would.
    // The vector checked at the end shows that the disc arrived unchanged.
    ASSERT_EQ(host_rebuild_game(generated, product, sizeof product, error, sizeof error, nullptr, nullptr), 1) << error;
    EXPECT_EQ(std::string(product), product_);
    const std::vector<GeneratorCall> runs = calls();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].args, rebuild_args(disc_, false));
}

} // namespace
