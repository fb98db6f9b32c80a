// The run report, the freeze dump, the fatal halt and the crash and exit
// handlers. Every test runs in a temporary working directory, since that is
// where the reports land; the files are checked as JSON by /usr/bin/python3.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/core/bus.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/diag/crash_report.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/devices/sio.h"
#include "runtime/devices/sio_internal.h"
#include "tests/support/mini_host.h"

// POSIX leaves the declaration of environ to the program; posix_spawn gets it so that Python runs
// with the test's own environment.
extern "C" char** environ;
// glibc's lock over the list of open stdio streams, which fopen takes: held
// by another thread it makes any stdio-based handler hang.
extern "C" void _IO_list_lock(void);

namespace fs = std::filesystem;

namespace {

// A relative name, so it resolves inside the temporary directory the fixture has made current.
constexpr const char* kReport = "psx_last_run_report.json";

// Evaluates Python expressions over the parsed JSON file (bound to d) and
// returns one JSON-encoded line per expression; empty when the file does not
// parse.
std::vector<std::string> json_query(const std::string& path, const std::vector<std::string>& exprs)
{
    // d is passed as eval's globals, not locals, so that expressions with list comprehensions can
    // see it too. json.dumps keeps each result on one line, and strings come back with their
    // quotes and escapes, which is why callers compare against jstr().
    static const char* kScript =
        "import json,sys\n"
        "d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
        "for e in sys.argv[2:]:\n"
        "    print(json.dumps(eval(e,{'d':d})))\n";
    std::vector<std::string> args = {"/usr/bin/python3", "-c", kScript, path};
    args.insert(args.end(), exprs.begin(), exprs.end());
    // argv points into the strings of args, so args must not grow or change from here until the
    // spawn is done.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe's write end, and it drops the read end it
    // inherited.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its own write end, or the read loop below would never see end of
    // file after the child exits.
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    // A failed spawn leaves no child, so this returns before waitpid, with the pipe already
    // closed.
    if (rc != 0) return {};
    int status = 0;
    waitpid(pid, &status, 0);
    // A missing file, a parse error and an exception in one of the expressions all end Python with
    // a nonzero status. Partial output is thrown away, so callers first assert the number of
    // lines.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A file that cannot be opened reads as an empty string, so failure messages can print the
// contents without checking first.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lists the dumps in the current directory by bare name, in whatever order the directory gives
// them; the tests therefore depend on the count, or on there being a single entry.
std::vector<std::string> freeze_dumps()
{
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(".")) {
        const std::string name = e.path().filename().string();
        if (name.rfind("psx_freeze_dump_psx-runtime_", 0) == 0 && e.path().extension() == ".json") out.push_back(name);
    }
    return out;
}

// Only adds the quotes. Text containing quotes or backslashes must be escaped by the caller.
std::string jstr(const std::string& s)
{
    return "\"" + s + "\"";
}

// Gives each test an empty working directory of its own, so that a report or dump found there was
// written by that test or by its forked child.
class CrashReportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "fast"); // the child must inherit the working directory
        old_cwd_ = fs::current_path();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/corvalith-crash-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::current_path(dir_);
        mini_host_reset();
        psx_crash_report_reset(); // an earlier test's freeze dump or fatal reason is not this one's
    }
    void TearDown() override
    {
        // Leave the directory before deleting it. The error_code overload keeps a failed removal
        // from throwing out of TearDown.
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path old_cwd_;
    fs::path dir_;
};

// The expected top-level members in the order they appear in the report; the test compares order
// as well as presence, so a member added to the report has to be added here at the same place.
const char* const kReportMembers[] = {
    "reason", "exit_origin", "autocompile_degraded", "autocompile_degraded_reason", "build", "timestamp", "frame",
    "dispatch_depth", "last_func_addr", "last_store_pc", "interp_unsupported", "cpu", "ram_peeks", "overlay_loader",
    "recursion_func", "recent_fn", "stack_profile", "ce_profile", "dispatch_tail", "unknown_dispatch_tail",
    "dirty_block_tail",
};

// Builds the list the way json.dumps prints it, with ", " between items, so it can be compared
// directly with a line from json_query.
std::string expected_member_order()
{
    std::string s = "[";
    for (size_t i = 0; i < std::size(kReportMembers); ++i) s += (i ? ", " : "") + jstr(kReportMembers[i]);
    return s + "]";
}

TEST_F(CrashReportTest, fatal_halt_exits_with_status_one_leaving_the_report_and_one_freeze_dump)
{
    // The statement runs in a forked child, so its registers and atexit registration do not reach
    // this process; what comes back is the exit status and the files in the shared working
    // directory. The Sr value 0x401 sets bit 0 (IEc) and bit 10 (IM2), which is the [1, 1]
    // expected below.
    EXPECT_EXIT(
        {
            std::atexit(psx_atexit_handler);
            g_mini_cpu.pc = 0x80010000u;
            g_mini_cpu.gpr[31] = 0x80012345u;
            g_mini_cpu.cop0[kCop0Sr] = 0x401u;
            psx_fatal_halt("unknown GP0 command \"0xE7\"\nat 0x1F801810");
        },
        testing::ExitedWithCode(1), "");

    // The first expression filters four members out of the key list, so the order check covers the
    // remaining ones and holds whether or not those four are present.
    const std::vector<std::string> v =
        json_query(kReport, {"[k for k in d if k not in ('reentry_interp_8001A954', 'dispatch_8001A954', "
                             "'dispatch_80046264', 'xprobe')]",
                             "d['reason']", "d['cpu']['pc']", "d['cpu']['gpr'][31]",
                             "[d['cpu']['iec'], d['cpu']['im2']]", "d['exit_origin']", "d['autocompile_degraded']"});
    ASSERT_EQ(v.size(), 7u) << read_file(kReport);
    EXPECT_EQ(v[0], expected_member_order());
    // The quotes survive as JSON escapes, while the newline is dropped without a space in its
    // place, which joins the closing quote and "at".
    EXPECT_EQ(v[1], R"("unknown GP0 command \"0xE7\"at 0x1F801810")") << "a later atexit must not replace it";
    EXPECT_EQ(v[2], jstr("0x80010000"));
    EXPECT_EQ(v[3], jstr("0x80012345"));
    EXPECT_EQ(v[4], "[1, 1]");
    EXPECT_EQ(v[5], jstr("unknown"));
    EXPECT_EQ(v[6], "0");
    // Parsing hides the layout, so this one looks at the raw text.
    EXPECT_NE(read_file(kReport).find("{\n  \"reason\": \"unknown GP0"), std::string::npos)
        << "top-level members one per line, two-space indent";

    const std::vector<std::string> dumps = freeze_dumps();
    ASSERT_EQ(dumps.size(), 1u);
    const std::vector<std::string> f = json_query(
        dumps[0], {"d['backend']", "d['wedge_kind_name']", "d['cpu']['gpr'][31]", "len(d['scratchpad'])",
                   "d['caps']['dirty_block']", "d['dirty_block']", "list(d.keys())[-4:]"});
    ASSERT_EQ(f.size(), 7u) << read_file(dumps[0]);
    EXPECT_EQ(f[0], jstr("psx-runtime"));
    EXPECT_EQ(f[1], jstr("fatal"));
    EXPECT_EQ(f[2], jstr("0x80012345"));
    // The 1024 bytes of scratchpad as hex, two digits each.
    EXPECT_EQ(f[3], "2048");
    EXPECT_EQ(f[4], "262144");
    EXPECT_EQ(f[5], "[]");
    EXPECT_EQ(f[6], R"(["main_stack", "cpu", "scratchpad", "ram_peeks"])");
}

TEST_F(CrashReportTest, a_fatal_error_during_the_exit_keeps_the_first_report_and_ends_cleanly)
{
    // The second halt runs from an exit handler, inside the exit that the first one started. It
    // must neither replace the report or add a dump nor change the exit status.
    EXPECT_EXIT(
        {
            std::atexit([] { psx_fatal_halt("second"); });
            psx_fatal_halt("first");
        },
        testing::ExitedWithCode(1), "");
    const std::vector<std::string> v = json_query(kReport, {"d['reason']"});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], jstr("first"));
    EXPECT_EQ(freeze_dumps().size(), 1u);
}

TEST_F(CrashReportTest, a_normal_exit_writes_the_atexit_report_and_no_freeze_dump)
{
    // With no CPU registered the report must still be valid JSON: cpu becomes null, the return
    // address peek falls back to address 0, and the call target is empty.
    EXPECT_EXIT(
        {
            debug_cpu_ptr = nullptr;
            std::atexit(psx_atexit_handler);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
    const std::vector<std::string> v = json_query(kReport, {"d['reason']", "d['cpu']", "d['ram_peeks']['ra']['addr']",
                                                            "d['ram_peeks']['jal_target']['len']"});
    ASSERT_EQ(v.size(), 4u) << read_file(kReport);
    EXPECT_EQ(v[0], jstr("atexit"));
    EXPECT_EQ(v[1], "null");
    EXPECT_EQ(v[2], jstr("0x00000000"));
    EXPECT_EQ(v[3], "0");
    EXPECT_TRUE(freeze_dumps().empty());
}

TEST_F(CrashReportTest, a_crash_signal_is_reported_and_the_process_dies_of_it)
{
    // The handler has to write its files and then let the signal kill the process, so that whoever
    // waits for it sees a death by SIGSEGV and not an ordinary exit. SIGSEGV is 11 on Linux, hence
    // the reason signal_11.
    EXPECT_EXIT(
        {
            std::signal(SIGSEGV, psx_signal_handler);
            std::raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV), "");
    const std::vector<std::string> v = json_query(kReport, {"d['reason']"});
    ASSERT_EQ(v.size(), 1u) << read_file(kReport);
    EXPECT_EQ(v[0], jstr("signal_11"));
    EXPECT_EQ(freeze_dumps().size(), 1u);
}

// A handler that used stdio or the allocator would block here for ever: the
// other thread holds the lock that fopen needs and never lets go. The alarm
// turns such a hang into a failure.
void hold_stdio_list_lock_in_another_thread()
{
    // Static because the detached thread goes on using it after this function has returned. It is
    // set in a death test's child, so the next forked child starts again with false.
    static std::atomic<bool> held{false};
    std::thread([] {
        _IO_list_lock();
        held = true;
        for (;;) pause();
    }).detach();
    while (!held) std::this_thread::yield();
    // SIGALRM's default action kills the process, which then matches neither of the endings the
    // callers expect.
    alarm(10);
}

TEST_F(CrashReportTest, handlers_finish_while_another_thread_holds_the_stdio_lock)
{
    EXPECT_EXIT(
        {
            std::signal(SIGSEGV, psx_signal_handler);
            hold_stdio_list_lock_in_another_thread();
            std::raise(SIGSEGV);
        },
        testing::KilledBySignal(SIGSEGV), "");
    std::vector<std::string> v = json_query(kReport, {"d['reason']"});
    ASSERT_EQ(v.size(), 1u) << read_file(kReport);
    EXPECT_EQ(v[0], jstr("signal_11"));
    EXPECT_EQ(freeze_dumps().size(), 1u);

    // Removed so that the report checked next can only come from the second child.
    fs::remove(kReport);
    // SIGTERM takes the soft way out: status 0, with the report written by the atexit handler,
    // hence the reason "atexit" and not a signal number.
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, psx_soft_exit_handler);
            std::atexit(psx_atexit_handler);
            hold_stdio_list_lock_in_another_thread();
            std::raise(SIGTERM);
        },
        testing::ExitedWithCode(0), "");
    v = json_query(kReport, {"d['reason']"});
    ASSERT_EQ(v.size(), 1u) << read_file(kReport);
    EXPECT_EQ(v[0], jstr("atexit"));
}

// ---- the end after a fatal error ----

// What another thread holds for good when the fatal error comes.
enum class Held { kNothing, kStdoutAndStderr, kStreamList };

// Also goes into the note expected on standard error, so the test can tell that the right reason
// was printed.
constexpr const char* kHaltReason = "GPU wedged";
constexpr uint32_t kSavedSector = 5;
constexpr uint8_t kSavedByte = 0x5A;

// Stands in for the card's file writer and reports failure, which leaves the card dirty.
int refuse_card_write(const char*, const uint8_t*, size_t)
{
    return 0;
}

// The host's state at a fatal error, in a child: the exit's report handler
// registered at start, then a save the card file refused (so the card's
// write at exit is registered) with the file taking writes again, and
// another thread holding what the case names. Standard error goes to
// stderr.txt in the case's folder.
[[noreturn]] void halt_in_child(const fs::path& folder, Held held)
{
    // Setup failures leave through _exit with codes of their own, so they cannot pass for the
    // status 1 of a fatal halt and no exit handlers run: 3 for the folder or stderr, 4 for loading
    // the card, 5 for a card that is not dirty after the refused save.
    if (chdir(folder.c_str()) != 0) _exit(3);
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || dup2(err, 2) != 2) _exit(3);
    // Exit handlers run in reverse order of registration, so the card's write, registered later by
    // the refused save, comes before this report handler.
    std::atexit(psx_atexit_handler);

    const std::string blank(kMemcardBytes, '\0');
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream("card.mcd", std::ios::binary) << blank;
    if (memcard_load_file(0, "card.mcd") != 0) _exit(4);
    // The order matters: refuse writes, change one sector, try to save, then put the real writer
    // back. Without the refusal the sector would reach the file here, and the test would say
    // nothing about the write at exit.
    g_memcard_files.replace_file = refuse_card_write;
    std::memset(cards[0].data + kMemcardSectorBytes * kSavedSector, kSavedByte, kMemcardSectorBytes);
    cards[0].dirty = 1;
    memcard_rewrite_file(0);
    if (cards[0].dirty != 1) _exit(5);
    g_memcard_files = kMemcardAtomicFiles;

    static std::atomic<bool> locked{false};
    // The two kinds of lock block different things: flockfile stops other threads from using
    // stdout and stderr, while the list lock stops operations on the set of open streams, such as
    // fopen. The thread sleeps for good, so neither is released.
    if (held != Held::kNothing) {
        std::thread([held] {
            if (held == Held::kStreamList) {
                _IO_list_lock();
            } else {
                flockfile(stdout);
                flockfile(stderr);
            }
            locked = true;
            for (;;) pause();
        }).detach();
        while (!locked) std::this_thread::yield();
    }
    psx_fatal_halt(kHaltReason);
}

// A stdio lock another thread never gives back must not keep the process
// from ending after a fatal error: the card's write at exit still reaches
// its file, and the process ends with status 1 within the grace, saying why
// it cut the exit short. Without such a lock the exit finishes by itself.
// The cases run side by side, so the test waits for the grace once.
TEST_F(CrashReportTest, the_fatal_end_always_ends_and_keeps_the_cards_last_save)
{
    // pid is above 0 while the child runs and is set to 0 once it has been reaped; seconds counts
    // from the common start, before the forks.
    struct Case {
        const char* name;
        Held held;
        pid_t pid;
        int status;
        double seconds;
    } cases[] = {
        {"nothing held", Held::kNothing, 0, 0, 0},
        {"stdout and stderr held", Held::kStdoutAndStderr, 0, 0, 0},
        {"stream list held", Held::kStreamList, 0, 0, 0},
    };
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::fflush(nullptr); // the children must not write the parent's buffered output again
    for (Case& c : cases) {
        const fs::path folder = dir_ / c.name;
        fs::create_directory(folder);
        c.pid = fork();
        ASSERT_GE(c.pid, 0);
        // The child does not return from here. Otherwise it would go on forking the remaining
        // cases and run TearDown, deleting the folder the parent still needs.
        if (c.pid == 0) halt_in_child(folder, c.held);
    }
    // Ten seconds beyond the grace leave room for a slow machine before a child counts as hung.
    const Clock::time_point deadline = start + std::chrono::seconds(kPsxFatalExitGraceSeconds + 10);
    // Polls with WNOHANG instead of blocking, so that one hung child cannot stop the test and each
    // child's end is timed to within about one sleep of 20 ms.
    for (bool waiting = true; waiting && Clock::now() < deadline;) {
        waiting = false;
        for (Case& c : cases) {
            // Reaped children must be skipped: waitpid with pid 0 would wait for any child of the
            // process group.
            if (c.pid <= 0) continue;
            if (waitpid(c.pid, &c.status, WNOHANG) == c.pid) {
                c.pid = 0;
                c.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            } else {
                waiting = true;
            }
        }
        if (waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // The expected card is blank except for the one sector filled before the halt; a card left as
    // it was loaded would be zero there too.
    std::string saved(kMemcardBytes, '\0');
    saved.replace(kMemcardSectorBytes * kSavedSector, kMemcardSectorBytes, kMemcardSectorBytes,
                  static_cast<char>(kSavedByte));
    char note[512];
    // Uses the runtime's own format string, so the check follows changes of its wording as long as
    // the arguments stay the grace and the reason.
    std::snprintf(note, sizeof note, kPsxFatalExitCutNote, unsigned(kPsxFatalExitGraceSeconds), kHaltReason);
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pid > 0) {
            // A child past the deadline is killed and reaped so that it does not outlive the test,
            // and its status is not judged any further.
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &c.status, 0);
            ADD_FAILURE() << "still running " << kPsxFatalExitGraceSeconds + 10 << " s after the fatal error";
            continue;
        }
        ASSERT_TRUE(WIFEXITED(c.status)) << "status " << c.status;
        EXPECT_EQ(WEXITSTATUS(c.status), 1);
        const fs::path folder = dir_ / c.name;
        EXPECT_EQ(read_file((folder / "card.mcd").string()), saved) << "the card's last save, written at exit";
        const std::string err = read_file((folder / "stderr.txt").string());
        // The free case must end before the grace without the note; the blocked cases must show
        // it, which proves that the exit was cut short and did not finish by luck.
        if (c.held == Held::kNothing) {
            EXPECT_LT(c.seconds, kPsxFatalExitGraceSeconds) << "the exit finished by itself";
            EXPECT_EQ(err.find(note), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find(note), std::string::npos) << err;
        }
    }
}

TEST_F(CrashReportTest, reasons_are_escaped_stripped_of_control_characters_and_bounded)
{
    // The limit of 383 applies to the escaped text. A plain letter takes one character, so 383 of
    // 500 remain; a quote takes two, so 191 fit in 382 characters and the last place stays empty
    // instead of holding a lone backslash.
    struct {
        std::string in;
        std::string expected; // decoded JSON value
    } const cases[] = {
        {"", "(unknown)"},
        {"tab\there\r\nnext", "tabherenext"},
        {"back\\slash \"q\"", "back\\slash \"q\""},
        {std::string(500, 'a'), std::string(383, 'a')},
        {std::string(300, '"'), std::string(191, '"')}, // an escape is never split
    };
    for (const auto& c : cases) {
        psx_crash_trace_dump(c.in.c_str());
        const std::vector<std::string> v = json_query(kReport, {"d['reason']"});
        ASSERT_EQ(v.size(), 1u) << read_file(kReport);
        std::string expected_json;
        // Puts back the escapes json.dumps adds. Quote and backslash are enough, because the
        // expected values hold no control or non-ASCII characters.
        for (char ch : c.expected) expected_json += (ch == '"' || ch == '\\') ? std::string("\\") + ch : std::string(1, ch);
        EXPECT_EQ(v[0], jstr(expected_json)) << c.in.substr(0, 40);
    }
    // A null reason is treated like an empty one.
    psx_crash_trace_dump(nullptr);
    EXPECT_EQ(json_query(kReport, {"d['reason']"}).at(0), jstr("(unknown)"));
}

// Takes an offset into RAM, not a guest address, and checks no bounds; callers mask addresses down
// to the 2 MB first.
void put_word(uint32_t ram_offset, uint32_t word)
{
    std::memcpy(ram + ram_offset, &word, 4);
}

TEST_F(CrashReportTest, ram_peeks_show_the_target_of_the_call_before_the_return_address)
{
    // The target 0x80034560 lies at RAM offset 0x34560. Its 64 bytes run from a0 to df, all
    // different, so a shifted peek would show.
    for (uint32_t i = 0; i < 64; ++i) ram[0x34560 + i] = static_cast<uint8_t>(0xA0 + i);
    std::string target_hex;
    for (uint32_t i = 0; i < 64; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", 0xA0 + i);
        target_hex += b;
    }
    // Opcode 3 is JAL and 2 is J, in the top six bits. The low 26 bits hold bits 27 to 2 of the
    // target: 0x00034560 >> 2 is 0xD158, so the JAL word is 0x0C00D158.
    const uint32_t jal = (3u << 26) | ((0x80034560u & 0x0FFFFFFFu) >> 2);
    const uint32_t j = (2u << 26) | ((0x80034560u & 0x0FFFFFFFu) >> 2);

    struct {
        const char* what;
        // A MIPS call returns past its delay slot, so the call sits 8 bytes before the return
        // address: 0x80012008 gives 0x80012000. 0x8001200A is first rounded down to the same word.
        // The ra peek starts 32 bytes earlier, at 0x80011FE8, except for the address too low to
        // step back from.
        uint32_t r31;
        uint32_t call_word; // stored at (r31 & ~3) - 8 when r31 > 7
        const char* jal_addr;
        int jal_len;
        const char* ra_addr;
    } const cases[] = {
        {"JAL before the return address", 0x80012008u, jal, "0x80034560", 64, "0x80011FE8"},
        {"J counts as a call", 0x8001200Au, j, "0x80034560", 64, "0x80011FE8"},
        {"not a call", 0x80012008u, 0x00000000u, "0x00000000", 0, "0x80011FE8"},
        {"return address too low", 4u, jal, "0x00000000", 0, "0x00000004"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.r31 > 7) put_word(((c.r31 & ~3u) - 8) & 0x1FFFFF, c.call_word);
        g_mini_cpu.gpr[31] = c.r31;
        g_mini_cpu.gpr[16] = 0x1F800020u;
        psx_crash_trace_dump("peek");
        const std::vector<std::string> v =
            json_query(kReport, {"d['ram_peeks']['jal_target']['addr']", "d['ram_peeks']['jal_target']['len']",
                                 "d['ram_peeks']['jal_target']['hex']", "d['ram_peeks']['ra']['addr']",
                                 "d['ram_peeks']['ra']['len']", "d['ram_peeks']['s0']['addr']",
                                 "d['ram_peeks']['s0']['len']"});
        ASSERT_EQ(v.size(), 7u) << read_file(kReport);
        EXPECT_EQ(v[0], jstr(c.jal_addr));
        EXPECT_EQ(v[1], std::to_string(c.jal_len));
        EXPECT_EQ(v[2], jstr(c.jal_len ? target_hex : ""));
        EXPECT_EQ(v[3], jstr(c.ra_addr));
        EXPECT_EQ(v[4], "64");
        EXPECT_EQ(v[5], jstr("0x1F800010")) << "s0 peeks the scratchpad 16 bytes below r16";
        EXPECT_EQ(v[6], "48");
    }
}

TEST_F(CrashReportTest, peeks_are_cut_at_the_end_of_their_region)
{
    // The very last scratchpad byte, so the final two hex digits show that the full 1024 bytes
    // were dumped.
    scratchpad[1023] = 0x5A;
    g_mini_cpu.gpr[16] = 0x1F8003F8u; // peek from 0x1F8003E8, 24 bytes left
    g_mini_cpu.gpr[31] = 0x801FFFF0u; // peek from 0x801FFFD0, 48 bytes left
    psx_crash_trace_dump("cut");
    // Away from an edge these peeks are 48 bytes for s0 and 64 for ra; here each stops where its
    // region ends, with no wrap to the start.
    const std::vector<std::string> v =
        json_query(kReport, {"d['ram_peeks']['s0']['len']", "d['ram_peeks']['ra']['len']",
                             "d['ram_peeks']['scratchpad']['len']", "d['ram_peeks']['scratchpad']['hex'][-2:]",
                             "d['ram_peeks']['overlay_80165000']['addr']"});
    ASSERT_EQ(v.size(), 5u) << read_file(kReport);
    EXPECT_EQ(v[0], "24");
    EXPECT_EQ(v[1], "48");
    EXPECT_EQ(v[2], "1024");
    EXPECT_EQ(v[3], jstr("5a"));
    EXPECT_EQ(v[4], jstr("0x80165000"));
}

TEST_F(CrashReportTest, dispatch_tails_list_the_newest_records_oldest_first)
{
    // 70 records get sequence numbers 0 to 69, and the tail keeps the newest 50, so it runs from
    // 20 to 69.
    for (uint32_t i = 0; i < 70; ++i) psx_unknown_dispatch_record(0x80100000u + 4 * i, 0x100000u + 4 * i, 0, 0, 0);
    // The counter is the running total, not a slot. With 66 entries in a ring of 64, the list
    // starts at slot 66 % 64 = 2, wraps, and ends with the newest in slot 65 % 64 = 1.
    g_psx_recent_fn_i = 66;
    for (uint32_t i = 0; i < kPsxRecentFnRing; ++i) g_psx_recent_fn[i] = 0x80000000u + i;
    psx_crash_trace_dump("tails");
    const std::vector<std::string> v = json_query(
        kReport, {"d['unknown_dispatch_tail']['count']", "[e['seq'] for e in d['unknown_dispatch_tail']['entries']][0]",
                  "[e['seq'] for e in d['unknown_dispatch_tail']['entries']][-1]", "d['recent_fn']['count']",
                  "d['recent_fn']['addrs'][0]", "d['recent_fn']['addrs'][-1]", "d['dirty_block_tail']"});
    ASSERT_EQ(v.size(), 7u) << read_file(kReport);
    EXPECT_EQ(v[0], "50");
    EXPECT_EQ(v[1], "20");
    EXPECT_EQ(v[2], "69");
    EXPECT_EQ(v[3], "64");
    EXPECT_EQ(v[4], jstr("0x80000002")) << "total 66: the oldest kept entry is number 2";
    EXPECT_EQ(v[5], jstr("0x80000001"));
    EXPECT_EQ(v[6], R"({"total": 0, "count": 0, "entries": []})");
}

TEST_F(CrashReportTest, the_freeze_dump_is_written_once_per_process)
{
    freeze_heartbeat_fatal_dump("one");
    ASSERT_EQ(freeze_dumps().size(), 1u);
    // Deleting the first dump shows that the limit is remembered in the process and does not
    // depend on finding a file.
    fs::remove(freeze_dumps()[0]);
    freeze_heartbeat_fatal_dump("two");
    EXPECT_TRUE(freeze_dumps().empty());
}

// ---- the host's stack profile ----

TEST(StackProfile, newest_samples_oldest_first_and_a_closed_list_when_cut)
{
    char buf[24 * 1024];
    // This test has no fixture to reset the profile, so it sets the frame and the sequence number
    // itself.
    g_stack_frame_now = 7;
    g_stack_prof_seq = 0;
    stack_profile_json(buf, sizeof buf);
    EXPECT_STREQ(buf, R"({"now":{"f":7,"kb":0},"max_kb":0,"stride":128,"count":0,"samples":[]})");

    // Each sample's kb is twice its frame, so mixed-up pairs would show. Of 600 samples the newest
    // 512 are listed: the first is 600 - 512 = 88 with 176 kb, the last 599 with 1198.
    for (uint32_t i = 0; i < 600; ++i) g_stack_prof[i % kPsxStackProfRing] = {i, i * 2};
    g_stack_prof_seq = 600;
    const int n = stack_profile_json(buf, sizeof buf);
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    const std::string text = buf;
    EXPECT_NE(text.find(R"("count":512,"samples":[{"f":88,"kb":176},{"f":89,)"), std::string::npos);
    EXPECT_NE(text.find(R"({"f":599,"kb":1198}]})"), std::string::npos);

    // Far too small for 512 samples. Those that do not fit are dropped from the newest end, the
    // brackets are still closed, and the return value is the length written, not the length wanted
    // as with snprintf.
    char small[200];
    const int m = stack_profile_json(small, sizeof small);
    const std::string cut = small;
    EXPECT_EQ(m, static_cast<int>(cut.size()));
    EXPECT_EQ(cut.substr(cut.size() - 2), "]}");
    EXPECT_EQ(cut.find(R"({"f":599)"), std::string::npos) << "the list ends early";
    EXPECT_LE(cut.size(), sizeof small - 1);
    // Leaves the global profile empty for tests that run later in the same process.
    g_stack_prof_seq = 0;
}

// ---- formatting without stdio ----

TEST(ReportFormat, agrees_with_snprintf_on_the_forms_reports_use)
{
    char mine[64], libc[64];
// A macro, so that both formatters get exactly the same arguments and a failure prints them as
// written. The return value is compared as well as the text.
#define CHECK_FORMAT(...)                                                                                              \
    do {                                                                                                               \
        const int a = psx_report_format(mine, sizeof mine, __VA_ARGS__);                                               \
        const int b = std::snprintf(libc, sizeof libc, __VA_ARGS__);                                                   \
        EXPECT_EQ(a, b) << #__VA_ARGS__;                                                                               \
        EXPECT_STREQ(mine, libc) << #__VA_ARGS__;                                                                      \
    } while (0)
    CHECK_FORMAT("0x%08X", 0xBFC00180u);
    CHECK_FORMAT("0x%04X", 0x1Fu);
    // The smallest int is written as a subtraction because 2147483648 does not fit in an int; the
    // long long below does the same.
    CHECK_FORMAT("%u/%d/%d", 4294967295u, -2147483647 - 1, 0);
    CHECK_FORMAT("%llu %lld", 18446744073709551615ull, -9223372036854775807ll - 1);
    CHECK_FORMAT("%zu %x %lu", static_cast<size_t>(12345), 0xabcdu, 7ul);
    CHECK_FORMAT("%02u:%02lld %5d|%s|%c%%", 7u, 5ll, 42, "text", 'z');
    const std::string long_text(100, 'x');
    // 100 characters do not fit in 64 bytes: both must keep 63 plus the terminator and still
    // return 100.
    CHECK_FORMAT("%s", long_text.c_str());
#undef CHECK_FORMAT
    // 123456 has six digits, and nothing may be written through the null pointer.
    EXPECT_EQ(psx_report_format(nullptr, 0, "%u", 123456u), 6) << "measuring without a buffer";
}

} // namespace
