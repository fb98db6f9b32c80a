// Generate & rebuild: the three job callbacks the launcher runs on its job
// thread (generate the BIOS and game sources, rebuild the product, rebuild
// with FMV profile-guided optimisation), the BIOS staging that goes before
// generation, and the runner that starts the framework's generator as a child
// process and turns its JSON progress lines into progress calls and its last
// failure line into the job's error text.
//
// The generator lies outside this system: only its argument vectors, its
// progress lines and its exit status (0 success, 3 wrong disc dump, anything
// else or a signal a failure) are relied on. A job never changes the process
// environment: what a result line asks for goes into the host's overlay
// (host_process.h), because the UI thread and SDL read the environment while
// a job runs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "launcher/orbel_launcher.h"

// ---- the job callbacks (OrbelLauncherCJobFn) ----

int host_prepare_generate(const char* disc, char* result, size_t result_size, char* error, size_t error_size,
                          OrbelLauncherCProgressFn progress, void* user);
int host_rebuild_game(const char* disc, char* result, size_t result_size, char* error, size_t error_size,
                      OrbelLauncherCProgressFn progress, void* user);
int host_pgo_optimize(const char* disc, char* result, size_t result_size, char* error, size_t error_size,
                      OrbelLauncherCProgressFn progress, void* user);
// The rebuild (pgo 0) and the FMV optimisation (pgo 1).
int host_rebuild_game_ex(const char* disc, int pgo, char* result, size_t result_size, char* error,
                         size_t error_size, OrbelLauncherCProgressFn progress, void* user);

// ---- the generator runner ----

// Runs argv (argv[0] a path, or a bare name found on the host's PATH) with
// standard output and standard error on one pipe and the host's child
// environment, reading its lines as they come, and waits for it. 1 when it
// exited with status 0; else 0 with the failure in error (label names the
// run in the text, e.g. "corvalith rebuild"). killed (when given) tells
// whether it ended by a signal, stopped wherever it was.
int run_cli_posix(const std::vector<std::string>& argv, OrbelLauncherCProgressFn progress, void* user, char* error,
                  size_t error_size, const char* label, bool* killed = nullptr);

// What the runner keeps of the generator's output: the last line and the
// last line that looks like a failure (each at most 479 characters).
struct CliOutputState {
    std::string last_line;
    std::string last_error;
};

// Handles one output line, its line ending already removed: a line starting
// with "{" is a progress line (progress calls when progress is set, the
// toolchain folder of a result line, the failure tracking), any other line
// is plain output.
void cli_take_output_line(const char* line, CliOutputState* state, OrbelLauncherCProgressFn progress, void* user);

// The text value of a member of a progress line, written as "name":"value"
// with no blanks between; a backslash takes the next character literally.
// At most limit characters are kept; "" when the member is absent.
std::string cli_progress_text(const char* line, const char* name, size_t limit);
// The number after "pct": (blanks allowed before it); -1 when there is none.
float cli_progress_pct(const char* line);

// ---- BIOS staging ----

// The first validated retail BIOS found from each start folder and up to five
// of its ancestors, start folders in order; "" when there is none.
std::string discover_retail_bios_c(const std::vector<std::string>& starts);
