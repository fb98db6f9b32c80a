// Disc preparation callback (see prepare_disc.h). Every call runs the
// converter again; it overwrites its earlier outputs.
#include "host/prepare_disc.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "host/bios.h"
#include "host/host_files.h"
#include "host/job_texts.h"
#include "host/host_process.h"
#include "host/launch_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kScript = "tools/prepare_disc.py";
constexpr const char* kOutputFolder = "zubl";
constexpr const char* kCueName = "Skarnholt (USA).cue";
constexpr const char* kBinName = "Skarnholt (USA).bin";
constexpr const char* kLabel = "Convert 2448-byte dump…";
constexpr const char* kTooltip = "If you have a 2448-byte/sector Zubl ISO dump, convert it to a MODE2/2352 .bin/.cue "
                                 "under zubl/ (same as tools/prepare_disc.py).";
constexpr const char* kNoDumpText = "Source dump not found.";
constexpr const char* kNoScriptText = "tools/prepare_disc.py not found near the executable.";
constexpr const char* kUntrustedText = "Not running %s: %s.";
constexpr const char* kFailedText = "prepare_disc.py failed (exit %d). Check the dump is 2448 bytes/sector.";
constexpr const char* kNoOutputText = "prepare_disc finished but no .cue/.bin was written.";

} // namespace

std::string find_prepare_disc_root(std::string* why)
{
    if (why) why->clear();
    const fs::path root = find_upward(exe_dir_from_argv(g_lnch_argv0 ? g_lnch_argv0 : ""), kScript);
    if (root.empty()) return "";
    const fs::path script = root / kScript;
    std::string reason;
    if (!host_is_file(script.string())) {
        reason = "it is not a regular file";
    } else {
        for (const fs::path& path : {script.parent_path(), script})
            if (!host_path_is_trusted(path.string(), &reason)) break;
    }
    if (why) *why = reason;
    return root.string();
}

extern "C" int ae_prepare_disc(const char* dump, char* result, size_t result_size, char* error, size_t error_size)
{
    if (!dump || !*dump || !result || result_size == 0) return 0;
    result[0] = '\0';
    if (error && error_size) error[0] = '\0';
    if (!host_is_file(dump)) return host_job_fail(error, error_size, "%s", kNoDumpText);

    std::string why;
    const std::string root = find_prepare_disc_root(&why);
    if (root.empty()) return host_job_fail(error, error_size, "%s", kNoScriptText);
    const std::string script = (fs::path(root) / kScript).string();
    if (!why.empty()) {
        std::fprintf(stderr, "corvalith: not running %s: %s\n", script.c_str(), why.c_str());
        return host_job_fail(error, error_size, kUntrustedText, script.c_str(), why.c_str());
    }
    const fs::path output = fs::path(root) / kOutputFolder;
    std::error_code ec;
    fs::create_directories(output, ec); // the converter says it when it cannot write there

    // An argument vector: a dump path with blanks or quotes stays one argument.
    std::vector<std::string> argv = {"python3", script, dump, "--out-dir", output.string()};
    if (host_run_tool(argv, false) != 0) {
        argv[0] = "python";
        const int status = host_run_tool(argv, false);
        if (status != 0) return host_job_fail(error, error_size, kFailedText, status < 0 ? 127 : status);
    }

    fs::path chosen = output / kCueName;
    if (!host_is_file(chosen.string())) chosen = output / kBinName;
    if (!host_is_file(chosen.string())) return host_job_fail(error, error_size, "%s", kNoOutputText);
    std::snprintf(result, result_size, "%s", normalize_disc_path_for_launch(chosen).c_str());
    return 1;
}

void host_offer_prepare_disc(OrbelLauncherCHostConfig* host)
{
    if (!host) return;
    std::string why;
    const std::string root = find_prepare_disc_root(&why);
    if (root.empty() || !why.empty()) return;
    host->prepare_disc = ae_prepare_disc;
    host->prepare_label = kLabel;
    host->prepare_tooltip = kTooltip;
}
