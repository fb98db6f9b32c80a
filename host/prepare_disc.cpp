// Disc preparation callback (see prepare_disc.h). Every call runs the
// converter again. It writes into a staging folder inside the output folder;
// only a run that succeeds and leaves an image there replaces the earlier
// outputs, by renaming, so a failed or interrupted run leaves nothing
// half-written under the names a launch would take, and no earlier output,
// nor a file an output name links to, is ever opened for writing.
#include "host/prepare_disc.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
constexpr const char* kStagingFolder = ".converting";
constexpr const char* kLockName = ".converting.lock";
constexpr const char* kOwnOutputText = "That file is the converter's own output; choose the original 2448-byte dump.";
constexpr const char* kCannotCreateText = "Cannot create %s: %s.";
constexpr const char* kCannotWriteText = "Cannot write in %s: %s.";
constexpr const char* kBusyText = "Another conversion into %s is running.";
constexpr const char* kNoRoomText =
    "Not enough free space in %s for the converted disc (%llu MB needed, %llu MB free).";
constexpr const char* kCannotMoveText = "Cannot move the converted disc into %s: %s.";
constexpr const char* kPathTooLongText = "The converted disc's path is too long: %s";
constexpr uint64_t kRawSector = 2448;
constexpr uint64_t kImageSector = 2352;

// The dump is the very file an output name holds (an output name that is a
// link is replaced, never written through, so only the name itself counts).
bool is_output(const fs::path& dump, const fs::path& output)
{
    struct stat d{};
    struct stat o{};
    return ::stat(dump.c_str(), &d) == 0 && ::lstat(output.c_str(), &o) == 0 && d.st_dev == o.st_dev &&
           d.st_ino == o.st_ino;
}

// An empty staging folder; false with errno's text in why.
bool fresh_staging(const fs::path& staging, std::string* why)
{
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (::mkdir(staging.c_str(), 0755) == 0) return true;
    *why = std::strerror(errno);
    return false;
}

// Runs the converter (python3, then python) into staging; its exit status.
int run_converter(const std::string& script, const fs::path& dump, const fs::path& staging)
{
    // An argument vector: a dump path with blanks or quotes stays one
    // argument, and being absolute it never begins with a dash.
    std::vector<std::string> argv = {"python3", script, dump.string(), "--out-dir", staging.string()};
    if (host_run_tool(argv, false) == 0) return 0;
    std::string ignored;
    if (!fresh_staging(staging, &ignored)) return 1;
    argv[0] = "python";
    const int status = host_run_tool(argv, false);
    return status < 0 ? 127 : status;
}

// Puts the outputs of a successful run in place: the image first, then the
// cue sheet naming it, then anything else the converter wrote. An output
// name this run did not write loses its earlier file, which described
// another conversion.
bool install_outputs(const fs::path& staging, const fs::path& output, std::string* why)
{
    std::vector<std::string> names = {kBinName, kCueName};
    std::error_code ec;
    for (fs::directory_iterator it(staging, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != kBinName && name != kCueName) names.push_back(name);
    }
    for (const std::string& name : names) {
        const fs::path from = staging / name;
        const fs::path to = output / name;
        struct stat st{};
        if (::lstat(from.c_str(), &st) != 0) {
            fs::remove(to, ec);
            continue;
        }
        if (::rename(from.c_str(), to.c_str()) != 0) {
            *why = std::strerror(errno);
            return false;
        }
    }
    return true;
}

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
    fs::create_directories(output, ec);
    if (!host_is_dir(output.string()))
        return host_job_fail(error, error_size, kCannotCreateText, output.c_str(),
                             ec ? ec.message().c_str() : "it is not a folder");

    const fs::path source = fs::absolute(dump, ec);
    if (ec) return host_job_fail(error, error_size, "%s", kNoDumpText);
    const fs::path staging = output / kStagingFolder;
    std::error_code canon;
    const fs::path real_source = fs::weakly_canonical(source, canon);
    bool own = !canon && real_source.parent_path() == fs::weakly_canonical(staging, canon) && !canon;
    for (const char* name : {kBinName, kCueName}) own = own || is_output(source, output / name);
    if (own) return host_job_fail(error, error_size, "%s", kOwnOutputText);

    // One conversion at a time per output folder (a second launcher).
    HostFileLock lock((output / kLockName).string(), true, false);
    if (lock.busy()) return host_job_fail(error, error_size, kBusyText, output.c_str());
    std::string why_not;
    if (!fresh_staging(staging, &why_not))
        return host_job_fail(error, error_size, kCannotWriteText, output.c_str(), why_not.c_str());

    struct stat st{};
    struct statvfs room{};
    if (::stat(source.c_str(), &st) == 0 && ::statvfs(staging.c_str(), &room) == 0) {
        const uint64_t needed = static_cast<uint64_t>(st.st_size) / kRawSector * kImageSector;
        const uint64_t free_bytes = static_cast<uint64_t>(room.f_bavail) * room.f_frsize;
        if (needed > free_bytes) {
            fs::remove_all(staging, ec);
            constexpr uint64_t kMB = 1024 * 1024;
            return host_job_fail(error, error_size, kNoRoomText, output.c_str(),
                                 static_cast<unsigned long long>((needed + kMB - 1) / kMB),
                                 static_cast<unsigned long long>(free_bytes / kMB));
        }
    }

    const int status = run_converter(script, source, staging);
    if (status != 0) {
        fs::remove_all(staging, ec);
        return host_job_fail(error, error_size, kFailedText, status);
    }
    if (!host_is_file((staging / kCueName).string()) && !host_is_file((staging / kBinName).string())) {
        fs::remove_all(staging, ec);
        return host_job_fail(error, error_size, "%s", kNoOutputText);
    }
    const bool installed = install_outputs(staging, output, &why_not);
    fs::remove_all(staging, ec);
    if (!installed) return host_job_fail(error, error_size, kCannotMoveText, output.c_str(), why_not.c_str());

    fs::path chosen = output / kCueName;
    if (!host_is_file(chosen.string())) chosen = output / kBinName;
    if (!host_is_file(chosen.string())) return host_job_fail(error, error_size, "%s", kNoOutputText);
    const std::string answer = normalize_disc_path_for_launch(chosen).string();
    // A path cut to fit would name another file.
    if (answer.size() >= result_size) return host_job_fail(error, error_size, kPathTooLongText, answer.c_str());
    std::snprintf(result, result_size, "%s", answer.c_str());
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
