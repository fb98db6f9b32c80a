// The picker layer (see launcher_pickers.h): zenity's file and folder
// dialogs and warning box, and xdg-open for links and folders, each run as a
// child process with an argument vector. A dialog blocks the frame loop until
// the user answers; an opener is left to run on its own and reaped by a small
// waiter thread.
//
// zenity answers 0 with the path on its output, 1 when the user cancelled;
// any other end (it could not open the display, it was killed) means the
// dialog could not be offered, so the caller's built-in browser takes over.
#include "launcher/widgets/launcher_pickers.h"

#include <fcntl.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "runtime/core/env_switch.h"

extern char** environ;

namespace {

constexpr size_t kMaxAnswer = 64 * 1024; // a path, with room to spare
constexpr int kExitCancelled = 1;

std::atomic<bool> s_force_builtin{false};

// Link openers still running, for tests that wait for them.
std::mutex s_openers_lock;
std::condition_variable s_openers_done;
int s_openers_running = 0;

// The executable of that name in a folder of PATH, or "".
std::string find_on_path(const char* name)
{
    const char* path = psx_env_text("PATH");
    if (!path) return "";
    const std::string folders = path;
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty()) {
            const std::string candidate = folder + "/" + name;
            struct stat st{};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return "";
}

bool display_available() { return psx_env_text("DISPLAY") || psx_env_text("WAYLAND_DISPLAY"); }

std::vector<char*> argv_pointers(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

bool names_utf8(const char* locale)
{
    if (!locale) return false;
    const std::string l = locale;
    for (const char* form : {"UTF-8", "utf-8", "UTF8", "utf8"})
        if (l.find(form) != std::string::npos) return true;
    return false;
}

// The first of LC_ALL, LC_CTYPE and LANG that is set and not empty decides
// the character set, as the C library does.
const char* ctype_locale(void)
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && value[0]) return value;
    }
    return nullptr;
}

// A child's environment in which its character set is UTF-8: zenity hands
// its answer over in the locale's character set, and under C or Latin-1 a
// name beyond ASCII would come back with '?' in it. Only the character set
// changes: a locale LC_ALL named still holds for the other categories
// (messages in the user's language). Empty when environ can be used as is.
std::vector<std::string> utf8_environment(void)
{
    if (names_utf8(ctype_locale())) return {};
    const char* all = std::getenv("LC_ALL");
    const bool all_set = all && all[0];
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "LC_ALL" || name == "LC_CTYPE") continue;
        // LC_ALL overrode every category: it becomes what they fall back to.
        if (all_set && (name == "LANG" || name.rfind("LC_", 0) == 0)) continue;
        env.push_back(entry);
    }
    if (all_set) env.push_back(std::string("LANG=") + all);
    env.push_back("LC_CTYPE=C.UTF-8");
    return env;
}

// Runs program with argv, its input and error output on /dev/null; with
// output, its standard output is collected (at most kMaxAnswer bytes kept).
// Returns the exit status, or -1 when it could not start or did not exit.
int run_and_wait(const std::string& program, const std::vector<std::string>& argv, std::string* output)
{
    int pipe_fds[2] = {-1, -1};
    if (output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output)
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args = argv_pointers(argv);
    const std::vector<std::string> env = utf8_environment();
    std::vector<char*> env_pointers = argv_pointers(env);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), env.empty() ? environ : env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (output) ::close(pipe_fds[1]);
    if (rc != 0) {
        if (output) ::close(pipe_fds[0]);
        return -1;
    }
    if (output) {
        char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            const size_t room = kMaxAnswer - std::min(kMaxAnswer, output->size());
            output->append(buffer, std::min(room, static_cast<size_t>(got)));
        }
        ::close(pipe_fds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// GTK's file filters match case-sensitively; the answer check does not, so
// the dialog must not hide Game.CUE from "*.cue".
std::string case_blind_pattern(const char* pattern)
{
    std::string out;
    for (const char* p = pattern; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isalpha(c)) {
            out += '[';
            out += static_cast<char>(std::tolower(c));
            out += static_cast<char>(std::toupper(c));
            out += ']';
        } else {
            out += *p;
        }
    }
    return out;
}

// zenity's filter: "description | pattern pattern"; a '|' inside the
// description would end it early.
std::string filter_argument(const char* description, const char* const* patterns, int count)
{
    std::string list;
    for (int i = 0; i < count; ++i) {
        if (!patterns[i] || !patterns[i][0]) continue;
        if (!list.empty()) list += ' ';
        list += case_blind_pattern(patterns[i]);
    }
    if (list.empty()) return "";
    std::string name = description ? description : "";
    for (char& c : name)
        if (c == '|') c = '/';
    return "--file-filter=" + (name.empty() ? list : name + " | " + list);
}

void show_warning(const std::string& zenity, const char* title, const char* text)
{
    run_and_wait(zenity,
                 {"zenity", "--warning", "--no-markup", std::string("--title=") + (title && title[0] ? title : "Select file"),
                  std::string("--text=") + text},
                 nullptr);
}

// The dialog's answer without its line end; -1, 0 or 1 as the pickers answer.
int ask_zenity(const std::string& zenity, const std::vector<std::string>& argv, std::string* answer)
{
    const int status = run_and_wait(zenity, argv, answer);
    if (status == kExitCancelled) return 0;
    if (status != 0) return -1;
    while (!answer->empty() && (answer->back() == '\n' || answer->back() == '\r')) answer->pop_back();
    return answer->empty() ? 0 : 1;
}

// Copies a chosen path into out, or, when it does not fit, says so under
// the dialog's title and empties out: a path cut short names another file.
bool take_answer(const std::string& zenity, const char* title, const std::string& answer, char* out, size_t out_size)
{
    if (answer.size() < out_size) {
        safe_copy(out, out_size, answer.c_str());
        return true;
    }
    out[0] = '\0';
    show_warning(zenity, title, kPickerPathTooLongText);
    return false;
}

bool ends_with_ci(const std::string& text, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) !=
            std::tolower(static_cast<unsigned char>(suffix[i])))
            return false;
    return true;
}

// A file dialog of zenity with the given mode arguments, title and filter:
// -1 when none can be offered, 0 when nothing was chosen, 1 with the answer
// in out (cut to out_size). zenity's path is left in zenity_path.
int ask_for_file(std::vector<std::string> mode, const char* title, const char* const* patterns, int pattern_count,
                 const char* filter_description, char* out, size_t out_size, std::string* zenity_path)
{
    if (!out || out_size == 0) return -1;
    out[0] = '\0';
    if (s_force_builtin || !display_available()) return -1;
    const std::string zenity = find_on_path("zenity");
    if (zenity.empty()) return -1;
    if (zenity_path) *zenity_path = zenity;

    std::vector<std::string> argv = {"zenity"};
    argv.insert(argv.end(), mode.begin(), mode.end());
    argv.push_back(std::string("--title=") + title);
    const int count = patterns ? pattern_count : 0;
    const std::string filter = count > 0 ? filter_argument(filter_description, patterns, count) : "";
    if (!filter.empty()) argv.push_back(filter);

    std::string answer;
    const int asked = ask_zenity(zenity, argv, &answer);
    if (asked == 1 && !take_answer(zenity, title, answer, out, out_size)) return 0;
    return asked;
}

} // namespace

bool launcher_file_matches_patterns(const char* path, const char* const* patterns, int pattern_count)
{
    if (!path || !patterns) return false;
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    const char* dot = std::strrchr(name, '.');
    const std::string extension = dot ? dot : "";
    for (int i = 0; i < pattern_count; ++i) {
        const char* pattern = patterns[i];
        if (!pattern || !pattern[0]) continue;
        if (std::strcmp(pattern, "*") == 0 || std::strcmp(pattern, "*.*") == 0) return true;
        if (extension.empty()) continue;
        // "*." and at least one character; the rest must be the whole extension.
        if (pattern[0] != '*' || pattern[1] != '.' || !pattern[2]) continue;
        if (std::strlen(pattern + 1) == extension.size() && ends_with_ci(extension, pattern + 1)) return true;
    }
    return false;
}

void launcher_pickers_force_builtin(bool on) { s_force_builtin = on; }

int launcher_try_pick_file(const char* title, const char* const* patterns, int pattern_count,
                           const char* filter_description, char* out, size_t out_size)
{
    std::string zenity;
    const int asked = ask_for_file({"--file-selection"}, title ? title : "Select file", patterns, pattern_count,
                                   filter_description, out, out_size, &zenity);
    const int count = patterns ? pattern_count : 0;
    if (asked != 1 || count < 1 || launcher_file_matches_patterns(out, patterns, count)) return asked;
    show_warning(zenity, title, kPickerWrongTypeText);
    out[0] = '\0';
    return 0;
}

int launcher_pick_save_file(const char* title, const char* const* patterns, int pattern_count,
                            const char* filter_description, char* out, size_t out_size)
{
    return ask_for_file({"--file-selection", "--save", "--confirm-overwrite"}, title ? title : "Save file", patterns,
                        pattern_count, filter_description, out, out_size, nullptr);
}

int launcher_pick_folder(const char* title, char* out, size_t out_size)
{
    if (!out || out_size == 0) return 0;
    out[0] = '\0';
    if (s_force_builtin || !display_available()) return -1;
    const std::string zenity = find_on_path("zenity");
    if (zenity.empty()) return -1;
    std::string answer;
    if (!title) title = "Select folder";
    const std::vector<std::string> argv = {"zenity", "--file-selection", "--directory",
                                           std::string("--title=") + title};
    const int asked = ask_zenity(zenity, argv, &answer);
    if (asked != 1) return asked;
    return take_answer(zenity, title, answer, out, out_size) ? 1 : 0;
}

namespace {

// Starts xdg-open on one argument without waiting for it; a small thread
// reaps it. False when no opener could be started.
bool spawn_opener(const std::string& target)
{
    const std::string opener = find_on_path("xdg-open");
    if (opener.empty()) return false;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv = {"xdg-open", target};
    std::vector<char*> args = argv_pointers(argv);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, opener.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    {
        std::lock_guard<std::mutex> lock(s_openers_lock);
        ++s_openers_running;
    }
    // Some openers stay until the browser closes: never wait on the UI thread.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(s_openers_lock);
        --s_openers_running;
        s_openers_done.notify_all();
    }).detach();
    return true;
}

} // namespace

bool launcher_open_url(const char* address)
{
    // Addresses can come from manifests: only web pages are opened, so a
    // "file:" or a made-up scheme never reaches a desktop handler.
    if (!address || !(strncasecmp(address, "http://", 7) == 0 || strncasecmp(address, "https://", 8) == 0))
        return false;
    for (const char* p = address; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
    return spawn_opener(address);
}

bool launcher_open_folder(const char* path)
{
    // An absolute path, so the opener never reads it as an option or an address.
    struct stat info {};
    if (!path || path[0] != '/' || ::stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    return spawn_opener(path);
}

bool launcher_open_url_wait_idle(int timeout_ms)
{
    std::unique_lock<std::mutex> lock(s_openers_lock);
    return s_openers_done.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                                   [] { return s_openers_running == 0; });
}
