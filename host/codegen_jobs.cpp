// Generate & rebuild (see codegen_jobs.h): the generate, rebuild and FMV
// optimisation jobs, BIOS staging before generation, and the generator
// runner with its progress-line reader. There is no time-out and no
// cancellation: a job ends when the generator ends, or with the host, which
// takes the generator's process group with it.
#include "host/codegen_jobs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "host/codegen_host.h"
#include "host/host_files.h"
#include "host/job_texts.h"
#include "host/host_process.h"
#include "host/retail_bios.h"
#include "host/toolchain.h"
#include "host/toolchain_install.h"

namespace {

constexpr const char* kNotReadyText = "Local codegen tools are not available.";
constexpr const char* kNoDiscText = "No disc selected.";
constexpr const char* kNoPythonText =
    "No usable Python. Install the portable toolchain step (includes CPython under python/), or set VANTREL_PYTHON.";
constexpr const char* kStagedBiosMissingText = "Staged BIOS not found: %s";
constexpr const char* kNoBuildText = "CMake build environment is not available.";
constexpr const char* kSourcesMissingText =
    "Generated game C is missing — finish Generate & rebuild in the setup wizard first.";
constexpr const char* kNoFmvDiscText = "Select a playable disc image before optimizing FMV.";
constexpr const char* kNoSourcesText = "corvalith generate reported success but the generated sources are missing.";
constexpr const char* kProjectBusyText = "Another Generate or rebuild is running for this project.";
constexpr const char* kProductRefusedText = "Build succeeded but the product will not be started: %s.";
constexpr const char* kBinaryMissingText = "Build succeeded but binary missing: %s";
constexpr const char* kProductPathTooLongText =
    "Build succeeded, but its path is too long to restart into (%zu characters, at most %zu); start "
    "the setup again to run it: %s";
constexpr const char* kPipeFailedText = "pipe() failed: %s";
constexpr const char* kSpawnFailedText = "Failed to spawn %s: %s";
constexpr const char* kFdopenFailedText = "fdopen failed.";
constexpr const char* kWaitFailedText = "waitpid failed: %s";
constexpr const char* kWrongDumpText = "Disc verification failed (wrong dump).";
constexpr const char* kFailedDetailText = "%s failed (exit %ld): %s";
constexpr const char* kFailedText = "%s failed (exit %ld).";
constexpr const char* kLogPrefix = "corvalith-codegen: ";

// Substrings that make an output line the failure worth showing.
constexpr const char* kFailureMarkers[] = {"rror", "ailed", "FAILED", "Traceback", "fatal", "Fatal"};

constexpr size_t kLineBufferBytes = 16384;
constexpr size_t kKeptLineMax = 479;
constexpr size_t kProgressTextMax = 239;
constexpr size_t kEventMax = 63;
constexpr size_t kToolchainBinMax = 1399;
constexpr size_t kDiscArgumentMax = 1099;

struct JobTexts {
    const char* label;
    const char* start;
    float start_fraction;
    const char* done;
};
constexpr JobTexts kGenerateTexts = {"corvalith generate", "Starting corvalith generate…", 0.02f, "Generate complete"};
constexpr JobTexts kRebuildTexts = {"corvalith rebuild", "Starting rebuild (cmake)…", 0.05f, "Build complete"};
constexpr JobTexts kPgoTexts = {"corvalith PGO optimize", "Starting FMV PGO optimize…", 0.05f,
                                "FMV optimize complete"};

// Every text a job hands back is cut to the caller's buffer.
void set_text(char* buffer, size_t size, const std::string& text)
{
    if (buffer && size) std::snprintf(buffer, size, "%s", text.c_str());
}

bool has_failure_marker(const std::string& text)
{
    for (const char* marker : kFailureMarkers)
        if (text.find(marker) != std::string::npos) return true;
    return false;
}

std::string cut(const std::string& text, size_t limit)
{
    return text.size() > limit ? text.substr(0, limit) : text;
}

// A result line names the toolchain the generator built with; the search
// prefers it from then on.
void take_toolchain_bin(const char* line)
{
    const std::string bin = cli_progress_text(line, "toolchain_bin", kToolchainBinMax);
    if (bin.empty() || !host_is_dir(bin)) return;
    codegen_store(g_cli_toolchain_bin, sizeof g_cli_toolchain_bin, bin);
    host_env_set("CORVALITH_TOOLCHAIN_DIR", codegen_path_parent(bin));
}

// The interpreter that runs the generator; the toolchain step may install
// one. False with the error set (or left as the toolchain step wrote it).
bool find_generator_python(bool toolchain_first, char* error, size_t error_size, OrbelLauncherCProgressFn progress,
                           void* user)
{
    if (!toolchain_first) {
        activate_toolchain_path();
        if (find_python()) return true;
    }
    if (!host_ensure_toolchain_with_progress(1, nullptr, error, error_size, progress, user)) return false;
    activate_toolchain_path();
    if (find_python()) return true;
    host_job_fail(error, error_size, "%s", kNoPythonText);
    return false;
}

void write_bios_choice(const std::string& path)
{
    if (g_project_root[0]) host_write_sidecar(codegen_path_join(g_project_root, "bios.cfg"), path, kLogPrefix);
    host_write_sidecar("bios.cfg", path, kLogPrefix);
    if (g_exe_path[0]) write_sidecar_near_exe(g_exe_path, "bios.cfg", path.c_str());
}

// Settles g_wizard_bios before generation: an absolute BIOS file, or "" for
// OpenBIOS. False (error set) only when a staged file has gone.
bool stage_bios(char* error, size_t error_size)
{
    char absolute[1100];
    if (g_wizard_bios[0]) {
        if (!absolutize_existing_file(absolute, g_wizard_bios)) {
            host_job_fail(error, error_size, kStagedBiosMissingText, g_wizard_bios);
            return false;
        }
        codegen_store(g_wizard_bios, sizeof g_wizard_bios, absolute);
        return true;
    }
    if (g_wizard_bios_explicit) return true; // OpenBIOS was chosen in this run

    std::vector<std::string> remembered;
    if (g_project_root[0]) remembered.push_back(codegen_path_join(g_project_root, "bios.cfg"));
    if (g_exe_path[0]) remembered.push_back(codegen_path_join(codegen_path_parent(g_exe_path), "bios.cfg"));
    remembered.push_back("bios.cfg");
    for (const std::string& place : remembered) {
        const std::string line = host_first_line(place, 1099);
        if (!line.empty() && absolutize_existing_file(absolute, line.c_str())) {
            codegen_store(g_wizard_bios, sizeof g_wizard_bios, absolute);
            return true;
        }
    }
    // A bios.cfg without a usable line remembers OpenBIOS.
    for (const std::string& place : remembered)
        if (host_is_file(place)) return true;

    std::vector<std::string> starts;
    if (g_project_root[0]) starts.emplace_back(g_project_root);
    if (g_exe_path[0]) starts.push_back(codegen_path_parent(g_exe_path));
    const std::string found = discover_retail_bios_c(starts);
    if (found.empty()) return true;
    if (!absolutize_existing_file(absolute, found.c_str())) codegen_store(absolute, sizeof absolute, found);
    codegen_store(g_wizard_bios, sizeof g_wizard_bios, absolute);
    write_bios_choice(g_wizard_bios);
    std::fprintf(stderr, "%ssetup adopted retail BIOS %s\n", kLogPrefix, g_wizard_bios);
    return true;
}

// Held while a job runs the generator on the project: a second host on the
// same project (the launcher keeps one job per process) must not write the
// same sources and build folder at once. The lock is on the project folder
// itself, so nothing is added to it; a folder that cannot be opened gives no
// lock to take, and the run itself then says what is wrong.
HostFileLock project_job_lock()
{
    return HostFileLock(g_project_root, false, false);
}

std::vector<std::string> rebuild_vector(const char* disc, bool pgo)
{
    std::vector<std::string> argv = {g_python,      g_cli_path,       "rebuild",       "--project-root",
                                     g_project_root, "--config",      g_game_toml,     "--build-dir",
                                     g_build_dir,   "--target",       g_cmake_target,  "--exe-basename",
                                     g_exe_basename};
    if (disc && *disc) {
        argv.emplace_back("--disc");
        argv.push_back(cut(disc, kDiscArgumentMax));
    }
    if (pgo) {
        argv.emplace_back("--force-pgo");
        argv.emplace_back("--pgo-video");
    } else {
        argv.emplace_back("--no-pgo");
        argv.emplace_back("--prune-after");
        argv.emplace_back("build-intermediates");
    }
    argv.emplace_back("--json-progress");
    return argv;
}

} // namespace

std::string cli_progress_text(const char* line, const char* name, size_t limit)
{
    if (!line || !name) return "";
    const std::string pattern = std::string("\"") + name + "\":\"";
    const char* at = std::strstr(line, pattern.c_str());
    if (!at) return "";
    std::string value;
    for (const char* p = at + pattern.size(); *p && *p != '"'; ++p) {
        char c = *p;
        if (c == '\\' && p[1]) c = *++p; // a backslash at the very end stays
        if (value.size() < limit) value.push_back(c);
    }
    return value;
}

float cli_progress_pct(const char* line)
{
    if (!line) return -1.0f;
    const char* at = std::strstr(line, "\"pct\":");
    if (!at) return -1.0f;
    const char* p = at + 6;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '+') ++p;
    // Decimal numbers only: NaN, Infinity or a quoted text are no fraction.
    const char* digits = *p == '-' ? p + 1 : p;
    if (!std::isdigit(static_cast<unsigned char>(*digits)) &&
        !(*digits == '.' && std::isdigit(static_cast<unsigned char>(digits[1]))))
        return -1.0f;
    float value = -1.0f;
    const auto [end, ec] = std::from_chars(p, p + std::strlen(p), value);
    (void)end;
    return ec == std::errc() ? value : -1.0f;
}

void cli_take_output_line(const char* line, CliOutputState* state, OrbelLauncherCProgressFn progress, void* user)
{
    if (!line || !state) return;
    if (line[0] != '{') {
        const std::string text = line;
        state->last_line = cut(text, kKeptLineMax);
        if (has_failure_marker(text)) state->last_error = state->last_line;
        return;
    }

    const std::string event = cli_progress_text(line, "event", kEventMax);
    if (event == "result") take_toolchain_bin(line);
    if (progress) {
        if (event == "phase") {
            const std::string message = cli_progress_text(line, "message", kProgressTextMax);
            const std::string phase = cli_progress_text(line, "phase", kEventMax);
            const char* text = !message.empty() ? message.c_str() : !phase.empty() ? phase.c_str() : nullptr;
            progress(user, text, cli_progress_pct(line));
        } else if (event == "log" || event == "error") {
            const std::string message = cli_progress_text(line, "message", kProgressTextMax);
            if (!message.empty()) progress(user, message.c_str(), -1.0f);
        }
    }

    const bool error_event = std::strstr(line, "\"event\":\"error\"") != nullptr;
    const std::string message = cli_progress_text(line, "message", kKeptLineMax);
    if (message.empty()) return;
    state->last_line = message;
    if (error_event || has_failure_marker(message)) state->last_error = message;
}

int run_cli_posix(const std::vector<std::string>& argv, OrbelLauncherCProgressFn progress, void* user, char* error,
                  size_t error_size, const char* label, bool* killed)
{
    if (killed) *killed = false;
    if (!label) label = "corvalith";
    int fds[2];
    // Close-on-exec, so that a child another thread starts meanwhile cannot
    // hold the write end open and keep this read from ending.
    if (pipe2(fds, O_CLOEXEC) != 0) return host_job_fail(error, error_size, kPipeFailedText, std::strerror(errno));

    // The interpreter may be a bare name: it is looked up on PATH as the
    // host sees it, which the toolchain activation changed.
    std::string program = argv.empty() ? std::string() : argv[0];
    int spawn_error = 0;
    if (program.empty() || (program.find('/') == std::string::npos && !host_find_on_path(argv[0].c_str(), &program)))
        spawn_error = ENOENT;
    pid_t pid = -1;
    if (!spawn_error) {
        std::vector<std::string> env = host_child_environment();
        std::vector<char*> argv_ptrs;
        for (const std::string& arg : argv) argv_ptrs.push_back(const_cast<char*>(arg.c_str()));
        argv_ptrs.push_back(nullptr);
        std::vector<char*> env_ptrs;
        for (const std::string& entry : env) env_ptrs.push_back(const_cast<char*>(entry.c_str()));
        env_ptrs.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        host_spawn_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        posix_spawnattr_t attributes;
        host_spawn_attributes_init(&attributes);
        spawn_error =
            host_spawn_tracked(&pid, program.c_str(), &actions, &attributes, argv_ptrs.data(), env_ptrs.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    close(fds[1]);
    if (spawn_error) {
        close(fds[0]);
        return host_job_fail(error, error_size, kSpawnFailedText, label, std::strerror(spawn_error));
    }

    FILE* stream = fdopen(fds[0], "r");
    int status = 0;
    if (!stream) {
        close(fds[0]);
        host_wait_child_group(pid, &status);
        return host_job_fail(error, error_size, "%s", kFdopenFailedText);
    }
    CliOutputState state;
    std::vector<char> line(kLineBufferBytes);
    while (std::fgets(line.data(), static_cast<int>(line.size()), stream)) {
        size_t length = std::strlen(line.data());
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
        if (length == 0) continue;
        cli_take_output_line(line.data(), &state, progress, user);
    }
    std::fclose(stream);
    if (!host_wait_child_group(pid, &status))
        return host_job_fail(error, error_size, kWaitFailedText, std::strerror(errno));

    if (killed) *killed = WIFSIGNALED(status);
    const long code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (code == 0) return 1;
    if (code == 3) return host_job_fail(error, error_size, "%s", kWrongDumpText);
    const std::string& detail = !state.last_error.empty() ? state.last_error : state.last_line;
    if (!detail.empty()) return host_job_fail(error, error_size, kFailedDetailText, label, code, detail.c_str());
    return host_job_fail(error, error_size, kFailedText, label, code);
}

std::string discover_retail_bios_c(const std::vector<std::string>& starts)
{
    for (const std::string& start : starts) {
        if (start.empty()) continue;
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(start, ec);
        const std::filesystem::path found = find_retail_bios_upward(ec ? std::filesystem::path(start) : absolute, 6);
        if (!found.empty()) return found.string();
    }
    return "";
}

int host_prepare_generate(const char* disc, char* result, size_t result_size, char* error, size_t error_size,
                          OrbelLauncherCProgressFn progress, void* user)
{
    if (!g_ready) return host_job_fail(error, error_size, "%s", kNotReadyText);
    if (!disc || !*disc) return host_job_fail(error, error_size, "%s", kNoDiscText);
    if (!find_generator_python(false, error, error_size, progress, user)) return 0;
    host_job_report(progress, user, kGenerateTexts.start, kGenerateTexts.start_fraction);
    // Before the choices are written: a refused run changes nothing.
    const HostFileLock lock = project_job_lock();
    if (lock.busy()) return host_job_fail(error, error_size, "%s", kProjectBusyText);

    if (!stage_bios(error, error_size)) return 0;
    const std::string staged = g_wizard_bios;
    host_persist_setup(nullptr, disc, staged.c_str());

    char bios[1100] = "";
    const bool with_bios = g_wizard_bios[0] && absolutize_existing_file(bios, g_wizard_bios);
    std::fprintf(stderr, "%sgenerate disc=%s bios=%s\n", kLogPrefix, disc, with_bios ? bios : "(OpenBIOS)");

    std::vector<std::string> argv = {g_python,    g_cli_path, "generate", "--project-root", g_project_root,
                                     "--config",  g_game_toml, "--disc",  disc};
    if (with_bios) {
        argv.emplace_back("--bios");
        argv.emplace_back(bios);
    }
    argv.emplace_back("--json-progress");
    // A run that ends, well or not, is reported; a failed one leaves the
    // sources as trusted as they were before it. One killed by a signal
    // (with this host as the launcher closes, or by the system) stopped
    // wherever it was, maybe half way through a file: not finished either.
    const std::string unfinished = codegen_path_join(g_project_root, kGenerateUnfinishedMarker);
    const bool unfinished_before = host_is_file(unfinished);
    host_write_sidecar(unfinished, "Generate has not finished", kLogPrefix);
    bool killed = false;
    const bool generated = run_cli_posix(argv, progress, user, error, error_size, kGenerateTexts.label, &killed) != 0;
    if (generated || (!unfinished_before && !killed)) unlink(unfinished.c_str());
    if (!generated) return 0;
    if (corvalith_codegen_host_sources_missing(g_cfg)) return host_job_fail(error, error_size, "%s", kNoSourcesText);

    set_text(result, result_size, disc);
    host_job_report(progress, user, kGenerateTexts.done, 1.0f);
    return 1;
}

int host_rebuild_game_ex(const char* disc, int pgo, char* result, size_t result_size, char* error,
                         size_t error_size, OrbelLauncherCProgressFn progress, void* user)
{
    if (!g_ready || !g_build_dir[0]) return host_job_fail(error, error_size, "%s", kNoBuildText);
    if (pgo) {
        if (corvalith_codegen_host_sources_missing(g_cfg)) return host_job_fail(error, error_size, "%s", kSourcesMissingText);
        if (!disc || !*disc || !host_is_file(disc)) return host_job_fail(error, error_size, "%s", kNoFmvDiscText);
    }
    if (!find_generator_python(true, error, error_size, progress, user)) return 0;

    const JobTexts& texts = pgo ? kPgoTexts : kRebuildTexts;
    host_job_report(progress, user, texts.start, texts.start_fraction);
    const HostFileLock lock = project_job_lock();
    if (lock.busy()) return host_job_fail(error, error_size, "%s", kProjectBusyText);
    if (!run_cli_posix(rebuild_vector(disc, pgo != 0), progress, user, error, error_size, texts.label)) return 0;
    if (!host_is_file(g_exe_path)) return host_job_fail(error, error_size, kBinaryMissingText, g_exe_path);
    // The relaunch would refuse it after the launcher has closed, where only
    // standard error could say so.
    std::string why;
    if (!codegen_may_execute(g_exe_path, &why)) return host_job_fail(error, error_size, kProductRefusedText, why.c_str());
    // Cut to the launcher's buffer, the path would name another file or none.
    const size_t length = std::strlen(g_exe_path);
    if (result && length >= result_size)
        return host_job_fail(error, error_size, kProductPathTooLongText, length, result_size ? result_size - 1 : 0,
                             g_exe_path);

    set_text(result, result_size, g_exe_path);
    host_job_report(progress, user, texts.done, 1.0f);
    return 1;
}

int host_rebuild_game(const char* disc, char* result, size_t result_size, char* error, size_t error_size,
                      OrbelLauncherCProgressFn progress, void* user)
{
    return host_rebuild_game_ex(disc, 0, result, result_size, error, error_size, progress, user);
}

int host_pgo_optimize(const char* disc, char* result, size_t result_size, char* error, size_t error_size,
                      OrbelLauncherCProgressFn progress, void* user)
{
    return host_rebuild_game_ex(disc, 1, result, result_size, error, error_size, progress, user);
}
