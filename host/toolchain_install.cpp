// Toolchain download, install, migration and repair (see toolchain_install.h).
// The readiness, note and update callbacks run on the launcher's UI thread
// while no job runs; the install job on its job thread. No locks: one of them
// works on the store and the codegen state at a time. Everything a job makes
// current goes into the host's environment overlay, never setenv.
#include "host/toolchain_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "config/regular_file.h"
#include "host/codegen_host.h"
#include "host/host_files.h"
#include "host/job_texts.h"
#include "host/host_process.h"
#include "host/toolchain.h"
#include "runtime/core/psx_hash.h"

#ifndef CORVALITH_TOOLCHAIN_API_BASE
#define CORVALITH_TOOLCHAIN_API_BASE "https://api.github.com"
#endif
#ifndef CORVALITH_TOOLCHAIN_WEB_BASE
#define CORVALITH_TOOLCHAIN_WEB_BASE "https://github.com"
#endif
#ifndef CORVALITH_TOOLCHAIN_REPOSITORY
#define CORVALITH_TOOLCHAIN_REPOSITORY "vantrel/cmake-clang-v1"
#endif
#ifndef CORVALITH_TOOLCHAIN_ASSET
#define CORVALITH_TOOLCHAIN_ASSET "cmake-clang-v1-linux-x64.zip"
#endif
#ifndef CORVALITH_TOOLCHAIN_SHA256
#define CORVALITH_TOOLCHAIN_SHA256 ""
#endif

ToolchainReleaseSettings g_toolchain_release = {CORVALITH_TOOLCHAIN_API_BASE, CORVALITH_TOOLCHAIN_WEB_BASE,
                                                CORVALITH_TOOLCHAIN_REPOSITORY, CORVALITH_TOOLCHAIN_ASSET,
                                                CORVALITH_TOOLCHAIN_SHA256, 60};

namespace {

// ---- texts ----
constexpr const char* kQuarantineNote = "Portable toolchain is installed but cannot compile/link (path or library "
                                        "error). Redownload the latest pack.";
constexpr const char* kHealNote = "Removed a broken portable toolchain cache (compiler/linker failed a smoke test). "
                                  "Download the latest pack to continue.";
constexpr const char* kUntestableNote = "The portable toolchain could not be tested: its test build cannot be "
                                        "written to the temporary folder (%s). Free some space, then try again.";
constexpr const char* kNoProjectText = "Project root is not available.";
constexpr const char* kNothingLocalText = "No portable toolchain found. Enable automatic download, pick a "
                                          "cmake-clang-v1 zip, or set VANTREL_TOOLCHAIN_DIR.";
constexpr const char* kZipNotReadyText = "Toolchain zip installed but cmake will not run%s. Try Unblock on the zip, or "
                                         "set VANTREL_TOOLCHAIN_DIR to a pack whose bin\\cmake.exe passes --version.";
constexpr const char* kDownloadNotReadyText =
    "Downloaded toolchain is present but cmake will not run%s. Check "
    "%%LOCALAPPDATA%%\\vantrel\\toolchains\\cmake-clang-v1\\<tag>\\bin\\cmake.exe --version, or set "
    "VANTREL_TOOLCHAIN_DIR.";
constexpr const char* kBelowMinimumSuffix = " (or is below VANTREL_TOOLCHAIN_MIN_VERSION)";
constexpr const char* kNoStoreText = "Cannot resolve shared toolchain directory.";
constexpr const char* kStagingTooLongText = "Staging path too long.";
constexpr const char* kZipMissingText = "Toolchain zip not found: %s";
constexpr const char* kBadExtractText = "Bad extract destination.";
constexpr const char* kNoFolderText = "Cannot create the toolchain folder %s: %s";
constexpr const char* kExtractFailedText = "Failed to extract toolchain zip.";
constexpr const char* kNoCmakeInZipText = "Toolchain zip missing bin/cmake.";
constexpr const char* kCmakeNotFoundText = "Extracted toolchain but cmake was not found.";
constexpr const char* kInstallTooLongText = "Install path too long.";
constexpr const char* kInstallInTheWayText =
    "Cannot install into %s: a folder this toolchain manager did not install is in the way.";
constexpr const char* kInstalledNoCmakeText = "Installed toolchain missing bin/cmake.";
constexpr const char* kLinkedPackText = "Toolchain zip refused: its pack folder is a symbolic link.";
constexpr const char* kSwapFailedText = "Cannot move the new toolchain into %s: %s";
constexpr const char* kWillNotRunText =
    "Extracted toolchain but cmake.exe is missing or will not run (bin\\cmake.exe --version failed).";
constexpr const char* kTempTooLongText = "Temp path too long.";
constexpr const char* kBadDownloadText = "Bad download destination.";
constexpr const char* kCurlFailedText = "Toolchain download failed (curl).";
constexpr const char* kCurlStalledText = "Toolchain download failed (curl): nothing arrived for too long.";
// curl's exit status for a time-out, the stall limit's included.
constexpr int kCurlTimedOut = 28;
constexpr const char* kNoDigestText = "This build has no SHA-256 for the toolchain download, so nothing is downloaded. "
                                      "Pick a cmake-clang-v1 zip, or set VANTREL_TOOLCHAIN_DIR.";
constexpr const char* kDigestMismatchText =
    "Downloaded toolchain does not match the SHA-256 this build expects; nothing was installed.";
constexpr const char* kLogPrefix = "corvalith-codegen: ";
constexpr const char* kUserAgent = "corvalith-codegen";
constexpr const char* kApiMediaType = "Accept: application/vnd.github+json";

constexpr size_t kPathMax = 1399;

// The store's entries besides the packs. An install extracts into the
// staging folder; a pack is put in place under a hidden name beside its
// install folder: the new pack as ".<name>.incoming" until it is whole, the
// old one leaving as ".<name>.outgoing", an older install on its way out as
// ".<name>.removed". Hidden names are never searched, so a half-moved or
// half-removed pack is never taken for one.
constexpr const char* kStagingName = ".staging-host";
constexpr const char* kIncoming = ".incoming";
constexpr const char* kOutgoing = ".outgoing";
constexpr const char* kRemoved = ".removed";
constexpr const char* kStoreLockName = ".lock";

std::string env_or_empty(const char* name)
{
    std::string value;
    host_env_get(name, &value);
    return value;
}

bool is_symlink(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Any kind of entry, a dangling link included.
bool entry_exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Removes what path names: a link as the link, a folder with its contents.
void remove_entry(const std::string& path)
{
    if (is_symlink(path)) {
        unlink(path.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// The hidden name beside an entry for one step of putting a pack in place.
std::string beside(const std::string& entry, const char* suffix)
{
    return codegen_path_join(codegen_path_parent(entry), "." + codegen_path_last_component(entry) + suffix);
}

// Held while an install changes the store, so that settling in another
// process never takes an install in progress for one that was killed.
HostFileLock store_lock(const std::string& store, bool wait)
{
    return HostFileLock(codegen_path_join(store, kStoreLockName), true, wait);
}

std::string real_path(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool same_place(const std::string& a, const std::string& b)
{
    const std::string ra = real_path(a);
    return !ra.empty() && ra == real_path(b);
}

// A real folder (not a link) holding the manager's marker: an install of ours.
bool installed_by_manager(const std::string& folder)
{
    struct stat st;
    return lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           host_is_file(codegen_path_join(folder, kToolchainInstallMarker));
}

// Removes a store entry the manager may remove: a link (only the link), or a
// folder it installed. Anything else stays; false then.
bool remove_managed_entry(const std::string& path)
{
    if (is_symlink(path)) return unlink(path.c_str()) == 0;
    if (!installed_by_manager(path)) return false;
    rmtree_path(path.c_str());
    return !entry_exists(path);
}

// The entry at path itself (its last component not followed) lies inside
// the store, below its top.
bool entry_inside_store(const std::string& path)
{
    const std::string store = real_path(toolchain_store_path());
    const std::string parent = real_path(codegen_path_parent(path));
    const std::string name = codegen_path_last_component(path);
    if (store.empty() || parent.empty() || name.empty() || name == "." || name == "..") return false;
    const std::string where = parent == "/" ? "/" + name : parent + "/" + name;
    const std::string top = store == "/" ? store : store + "/";
    return where.compare(0, top.size(), top) == 0 && where.size() > top.size();
}

void set_note(const char* text)
{
    codegen_store(g_tc_repair_note, sizeof g_tc_repair_note, text);
}

// The test build could not be written (a full disk, most likely): said as
// such, where a broken pack would be moved aside.
void note_untestable(const std::string& why)
{
    char note[320];
    std::snprintf(note, sizeof note, kUntestableNote, why.c_str());
    set_note(note);
}

void remove_project_stamp()
{
    if (!g_project_root[0]) return;
    unlink(codegen_path_join(codegen_path_join(g_project_root, "toolchain"), ".corvalith-bin").c_str());
}

void forget_current_pack()
{
    g_toolchain_bin[0] = '\0';
    g_cli_toolchain_bin[0] = '\0';
    g_cmake[0] = '\0';
}

std::string pack_root_of(const std::string& folder)
{
    char root[1400];
    return unwrap_toolchain_pack_root(folder.c_str(), root) ? std::string(root) : std::string();
}

// Moves src to dst: a rename where it can, else mv, else a copy keeping
// modes, times and links (the source then removed).
bool move_folder(const std::string& src, const std::string& dst)
{
    if (rename(src.c_str(), dst.c_str()) == 0) return true;
    if (host_run_tool({"mv", src, dst}, true) == 0) return true;
    if (host_run_tool({"cp", "-a", "-T", src, dst}, true) != 0) return false;
    rmtree_path(src.c_str());
    return true;
}

bool copy_folder(const std::string& src, const std::string& dst)
{
    return host_run_tool({"cp", "-a", "-T", src, dst}, true) == 0;
}

// A pack whose bin folder fails the health probe is moved out of the
// search's way, but only inside the store: a pack found elsewhere (a system
// prefix named by a generic variable) is the user's to repair.
void quarantine_pack(const std::string& bin)
{
    const std::string root = codegen_path_parent(bin);
    if (!entry_inside_store(root)) {
        std::fprintf(stderr, "%snot moving %s aside: it lies outside the toolchain store\n", kLogPrefix,
                     root.c_str());
        return;
    }
    if ((path_is_toolchain_latest_leaf(root.c_str()) || path_is_toolchain_latest_leaf(bin.c_str())) &&
        is_symlink(root)) {
        unlink(root.c_str());
        return;
    }
    if (!host_is_dir(root)) return;
    const std::string broken = root + ".broken";
    if (broken.size() > 1499) return;
    if (host_is_dir(broken)) rmtree_path(broken.c_str());
    rename(root.c_str(), broken.c_str()); // on failure the pack stays where it is
}

std::string release_address(const char* variable, const char* built_in)
{
    std::string value;
    if (host_env_get(variable, &value) && !value.empty()) return value;
    return built_in ? built_in : "";
}

std::string api_latest_url()
{
    return release_address("CORVALITH_TOOLCHAIN_API_BASE", g_toolchain_release.api_base) + "/repos/" +
           g_toolchain_release.repository + "/releases/latest";
}

std::string web_url(const std::string& tail)
{
    return release_address("CORVALITH_TOOLCHAIN_WEB_BASE", g_toolchain_release.web_base) + "/" +
           g_toolchain_release.repository + "/releases/latest" + tail;
}

// 64 hex digits in lower case, or "" when the text is no SHA-256.
std::string normalised_digest(const char* text)
{
    std::string digest;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return "";
        digest.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*p))));
    }
    return digest.size() == 64 ? digest : "";
}

std::string file_sha256(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return "";
    psx_sha256_ctx ctx;
    psx_sha256_init(&ctx);
    std::vector<unsigned char> buffer(1 << 16);
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) psx_sha256_update(&ctx, buffer.data(), n);
    const bool read_error = std::ferror(file) != 0;
    std::fclose(file);
    if (read_error) return "";
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    char hex[65];
    psx_hex_lower(digest, sizeof digest, hex);
    return hex;
}

const char* minimum_suffix()
{
    return toolchain_min_version(nullptr) ? kBelowMinimumSuffix : "";
}

// The pack root two levels below staging, when the archive put it there.
bool pack_lies_deeper(const std::string& staging)
{
    DIR* dir = opendir(staging.c_str());
    if (!dir) return false;
    bool found = false;
    while (struct dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string sub = codegen_path_join(staging, entry->d_name);
        if (host_is_dir(sub) && !pack_root_of(sub).empty()) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// The pack root is, or lies inside, a link of the extracted archive: it
// would put a link to a folder elsewhere into the store, and the manager's
// marker into that folder.
bool reached_through_link(const std::string& staging, const std::string& root)
{
    for (std::string at = root; at.size() > staging.size(); at = codegen_path_parent(at))
        if (is_symlink(at)) return true;
    return false;
}

// Puts the whole pack at incoming in install's place by renames only: a
// crash leaves the old pack or the new one whole under install's name, or
// both whole beside it (settle_store finishes that). The old pack is deleted
// once it is out of the way. False with errno when a rename failed; the old
// pack is back then.
bool swap_into_place(const std::string& incoming, const std::string& install)
{
    const std::string outgoing = beside(install, kOutgoing);
    remove_entry(outgoing);
    const bool had_old = entry_exists(install);
    if (had_old && rename(install.c_str(), outgoing.c_str()) != 0) return false;
    if (rename(incoming.c_str(), install.c_str()) != 0) {
        const int failure = errno;
        if (had_old) rename(outgoing.c_str(), install.c_str());
        errno = failure;
        return false;
    }
    remove_entry(outgoing);
    return true;
}

// Removes a folder the manager installed without ever leaving half of it
// under its own name.
void discard_install(const std::string& path)
{
    const std::string removed = beside(path, kRemoved);
    remove_entry(removed);
    remove_entry(rename(path.c_str(), removed.c_str()) == 0 ? removed : path);
}

// What an install killed part way left in the store, settled: a whole new
// pack whose old one had already left takes its place, else the old pack
// goes back; every other leftover (the staging folder, half-moved and
// half-removed packs) is removed. Only while no install runs (lock held).
void settle_store(const std::string& store)
{
    DIR* dir = opendir(store.c_str());
    if (!dir) return;
    std::vector<std::string> incoming, outgoing, leftovers;
    const auto ends_with = [](const std::string& name, const char* suffix) {
        const size_t n = std::strlen(suffix);
        return name.size() > n + 1 && name.compare(name.size() - n, n, suffix) == 0;
    };
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] != '.') continue;
        if (ends_with(name, kIncoming))
            incoming.push_back(name);
        else if (ends_with(name, kOutgoing))
            outgoing.push_back(name);
        else if (name == kStagingName || ends_with(name, kRemoved))
            leftovers.push_back(name);
    }
    closedir(dir);
    // ".<name><suffix>" names the install folder <name>.
    const auto put_back = [&store](const std::string& name, const char* suffix, bool whole) {
        const std::string path = codegen_path_join(store, name);
        const std::string install =
            codegen_path_join(store, name.substr(1, name.size() - 1 - std::strlen(suffix)));
        if (whole && !entry_exists(install)) rename(path.c_str(), install.c_str());
        if (entry_exists(path)) remove_entry(path);
    };
    // The marker is written only once the new pack is whole.
    for (const std::string& name : incoming)
        put_back(name, kIncoming, installed_by_manager(codegen_path_join(store, name)));
    for (const std::string& name : outgoing) put_back(name, kOutgoing, true);
    for (const std::string& name : leftovers) remove_entry(codegen_path_join(store, name));
}

// "latest" names the new pack: kept when it already does, else replaced by
// a link in one rename, so that it never goes missing (a copy where links
// cannot be made). A folder there that the manager did not install is left
// alone.
std::string point_latest_at(const std::string& store, const std::string& pack)
{
    const std::string latest = codegen_path_join(store, "latest");
    if (pack_root_has_cmake_direct(latest.c_str()) && (same_place(latest, pack) || latest == pack)) return latest;
    if (entry_exists(latest) && !is_symlink(latest) && !remove_managed_entry(latest)) {
        std::fprintf(stderr, "%sleaving %s alone: this toolchain manager did not install it\n", kLogPrefix,
                     latest.c_str());
        return latest;
    }
    const std::string fresh = beside(latest, kIncoming);
    remove_entry(fresh);
    if (symlink(pack.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), latest.c_str()) == 0) return latest;
    remove_entry(fresh);
    remove_managed_entry(latest);
    copy_folder(pack, latest);
    return latest;
}

void link_project_toolchain(const std::string& pack)
{
    if (g_project_root[0]) {
        const std::string entry = codegen_path_join(g_project_root, "toolchain");
        if (pack_root_of(entry).empty() && !host_is_dir(entry)) {
            if (is_symlink(entry)) unlink(entry.c_str());
            if (symlink(pack.c_str(), entry.c_str()) != 0)
                std::fprintf(stderr, "%scannot link %s to %s: %s\n", kLogPrefix, entry.c_str(), pack.c_str(),
                             std::strerror(errno));
        }
    }
    write_project_toolchain_stamp(codegen_path_join(pack, "bin").c_str());
}

// Removes the older installs once the new pack is current. Only folders the
// manager installed go; hidden entries, "latest", links and anything placed
// by hand stay.
void clean_store(const std::string& pack)
{
    const std::string store = toolchain_store_path();
    if (!host_is_dir(store)) return;
    if (!path_is_under_dir(pack.c_str(), store.c_str()) && !same_place(pack, store)) return;
    DIR* dir = opendir(store.c_str());
    if (!dir) return;
    std::vector<std::string> doomed;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name[0] == '.' || name == "latest") continue;
        const std::string path = codegen_path_join(store, name);
        if (path_is_under_dir(pack.c_str(), path.c_str()) || same_place(pack, path) ||
            path_is_under_dir(path.c_str(), pack.c_str()))
            continue;
        if (installed_by_manager(path)) doomed.push_back(path);
    }
    closedir(dir);
    for (const std::string& path : doomed) discard_install(path);
}

bool write_install_marker(const std::string& folder)
{
    return host_write_sidecar(codegen_path_join(folder, kToolchainInstallMarker), "installed by corvalith-codegen",
                              kLogPrefix);
}

} // namespace

void settle_interrupted_toolchain_install()
{
    const std::string store = toolchain_store_path();
    if (!host_is_dir(store)) return;
    const HostFileLock lock = store_lock(store, false);
    if (lock.held()) settle_store(store);
}

std::string toolchain_store_path()
{
    char bases[6][1400];
    const int count = collect_toolchain_cache_bases(bases);
    for (int i = 0; i < count; ++i)
        if (std::strstr(bases[i], "vantrel")) return bases[i];
    return count > 0 ? std::string(bases[0]) : std::string();
}

int path_is_toolchain_latest_leaf(const char* path)
{
    if (!path || !*path) return 0;
    const std::string last = codegen_path_last_component(path);
    if (last == "latest") return 1;
    if (last != "bin") return 0;
    return codegen_path_last_component(codegen_path_parent(path)) == "latest" ? 1 : 0;
}

std::string toolchain_version_tag(const std::string& version)
{
    std::string tag;
    for (char c : version) {
        if (tag.size() == 79) break;
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        tag.push_back(kept ? c : '_');
    }
    for (char& c : tag) {
        if (c != '.') break;
        c = '_';
    }
    if (tag.empty() || tag == "latest") return "offline";
    return tag;
}

std::string toolchain_release_tag(const std::string& answer)
{
    size_t at = answer.find("\"tag_name\"");
    if (at != std::string::npos) {
        const size_t open = answer.find('"', at + 10);
        if (open == std::string::npos) return "";
        const size_t close = answer.find('"', open + 1);
        if (close == std::string::npos) return "";
        return answer.substr(open + 1, close - open - 1);
    }
    at = answer.find("/releases/tag/");
    if (at == std::string::npos) return "";
    const size_t start = at + 14;
    const size_t end = answer.find_first_of("\n\r \"#'?", start);
    return answer.substr(start, (end == std::string::npos ? answer.size() : end) - start);
}

void migrate_legacy_corvalith_toolchain()
{
    const std::string xdg = env_or_empty("XDG_DATA_HOME");
    const std::string home = env_or_empty("HOME");
    std::string legacy;
    if (!xdg.empty())
        legacy = codegen_path_join(xdg, "corvalith/toolchains/cmake-clang-v1/latest");
    else if (!home.empty())
        legacy = codegen_path_join(home, ".local/share/corvalith/toolchains/cmake-clang-v1/latest");
    if (legacy.empty() || pack_root_of(legacy).empty()) return;

    const std::string store = toolchain_store_path();
    if (store.empty()) return;
    const std::string target = codegen_path_join(store, "latest");
    if (!pack_root_of(target).empty()) return;
    mkdir_p(store.c_str());
    struct stat st;
    if (lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(target.c_str());
    if (symlink(legacy.c_str(), target.c_str()) == 0 && !pack_root_of(target).empty()) return;
    copy_folder(legacy, target);
}

void heal_broken_toolchain_pointers()
{
    char bases[6][1400];
    const int count = collect_toolchain_cache_bases(bases);
    bool removed = false;
    for (int i = 0; i < count; ++i) {
        const std::string entry = codegen_path_join(bases[i], "latest");
        if (!entry_exists(entry)) continue;
        const std::string root = pack_root_of(entry);
        std::string untestable;
        const bool broken =
            root.empty() || !toolchain_bin_is_healthy(codegen_path_join(root, "bin").c_str(), &untestable);
        if (!broken) continue;
        if (!untestable.empty()) {
            note_untestable(untestable);
            continue;
        }
        if (remove_managed_entry(entry))
            removed = true;
        else
            std::fprintf(stderr, "%sleaving broken %s alone: this toolchain manager did not install it\n",
                         kLogPrefix, entry.c_str());
    }
    if (!removed) return;
    remove_project_stamp();
    forget_current_pack();
    set_note(kHealNote);
}

int host_toolchain_is_ready()
{
    if (!g_project_root[0]) return 0;
    g_tc_repair_note[0] = '\0';
    settle_interrupted_toolchain_install();
    migrate_legacy_corvalith_toolchain();
    heal_broken_toolchain_pointers();
    for (int attempt = 0; attempt < 3; ++attempt) {
        activate_toolchain_path();
        if (host_portable_cmake_ready()) return 1;
        if (!g_toolchain_bin[0]) return 0;
        // A healthy pack only fails the version rule or cmake's own test:
        // nothing to move aside. Nor is one that could not be tested here.
        std::string untestable;
        if (toolchain_bin_is_healthy(g_toolchain_bin, &untestable)) continue;
        if (!untestable.empty()) {
            note_untestable(untestable);
            return 0;
        }
        quarantine_pack(g_toolchain_bin);
        remove_project_stamp();
        forget_current_pack();
        if (!g_tc_repair_note[0]) set_note(kQuarantineNote);
    }
    return 0;
}

const char* host_toolchain_repair_note()
{
    return g_tc_repair_note[0] ? g_tc_repair_note : nullptr;
}

int host_toolchain_update_available(char* current, size_t current_size, char* latest, size_t latest_size)
{
    if (current && current_size) current[0] = '\0';
    if (latest && latest_size) latest[0] = '\0';
    if (host_env_truthy("VANTREL_TOOLCHAIN_SKIP_UPDATE") || !g_project_root[0]) return 0;
    settle_interrupted_toolchain_install();
    migrate_legacy_corvalith_toolchain();

    if (current && current_size) {
        activate_toolchain_path();
        std::string bin = g_toolchain_bin;
        char searched[1400];
        if (bin.empty() && resolve_toolchain_bin(searched, sizeof searched)) bin = searched;
        if (!bin.empty()) read_pack_version(codegen_path_parent(bin).c_str(), current, current_size);
    }
    if (!latest || latest_size < 2) return 0;

    std::string dir;
    if (!make_private_temp_dir("corvalith-tc-", &dir)) return 0;
    const std::string answer_file = codegen_path_join(dir, "latest-release");
    const std::vector<std::string> timeouts = {"--connect-timeout", "5", "--max-time", "15", "-A", kUserAgent};
    std::vector<std::string> api = {"curl", "-s", "-f", "-L", "-H", kApiMediaType, "-o", answer_file};
    api.insert(api.end(), timeouts.begin(), timeouts.end());
    api.push_back(api_latest_url());
    bool answered = host_run_tool(api, true) == 0 && host_is_file(answer_file);
    if (!answered) {
        // The API refuses (rate limit, no such resource): the web page's
        // redirect still names the newest tag.
        unlink(answer_file.c_str());
        std::vector<std::string> web = {"curl", "-s", "-I", "-L", "-o", "/dev/null", "-w", "%{url_effective}"};
        web.insert(web.end(), timeouts.begin(), timeouts.end());
        web.push_back(web_url(""));
        answered = host_run_tool_capturing(web, answer_file) == 0 && host_is_file(answer_file);
    }
    std::string answer;
    if (answered) CorvalithV4::read_regular_file_head(answer_file, 8191, &answer);
    rmtree_path(dir.c_str());

    const std::string tag = toolchain_release_tag(answer);
    if (tag.empty()) return 0;
    std::snprintf(latest, latest_size, "%s", tag.c_str());
    return current && current[0] && version_cmp(current, latest) < 0 ? 1 : 0;
}

int activate_installed_pack_root(const char* folder)
{
    const std::string root = folder ? pack_root_of(folder) : std::string();
    if (root.empty()) return 0;
    const std::string bin = codegen_path_join(root, "bin");
    if (bin.size() > kPathMax) return 0;
    codegen_store(g_cli_toolchain_bin, sizeof g_cli_toolchain_bin, bin);
    host_env_set("VANTREL_TOOLCHAIN_DIR", root);
    host_env_set("CORVALITH_TOOLCHAIN_DIR", root);
    write_project_toolchain_stamp(bin.c_str());
    activate_toolchain_path();
    if (!find_cmake() || !host_is_file(g_cmake) || host_run_tool({g_cmake, "--version"}, true) != 0) return 0;
    return toolchain_bin_is_healthy(bin.c_str());
}

int host_install_toolchain_from_zip(const char* archive, OrbelLauncherCProgressFn progress, void* user,
                                    char* error, size_t error_size)
{
    const std::string store = toolchain_store_path();
    if (store.empty()) return host_job_fail(error, error_size, "%s", kNoStoreText);
    mkdir_p(store.c_str());
    const std::string staging = codegen_path_join(store, kStagingName);
    if (staging.size() > kPathMax) return host_job_fail(error, error_size, "%s", kStagingTooLongText);
    host_job_report(progress, user, "Extracting portable cmake/clang…", 0.45f);
    if (!archive || !host_is_file(archive)) return host_job_fail(error, error_size, kZipMissingText, archive ? archive : "");

    const std::string staging_parent = codegen_path_parent(staging);
    if (staging_parent.size() > kPathMax) return host_job_fail(error, error_size, "%s", kBadExtractText);
    mkdir_p(staging_parent.c_str());
    const HostFileLock lock = store_lock(store, true);
    settle_store(store); // the staging folder of an earlier run goes too
    // Else the extractor fails there, and the archive would take the blame.
    if (!mkdir_p(staging.c_str()) || access(staging.c_str(), W_OK) != 0) {
        const std::string why = std::strerror(errno);
        return host_job_fail(error, error_size, kNoFolderText, staging.c_str(), why.c_str());
    }
    // A refused archive leaves nothing of itself in the store.
    const auto refused = [&staging](int result) {
        remove_entry(staging);
        return result;
    };
    // -o: an archive naming one file twice must not stop at a question.
    if (host_run_tool({"unzip", "-q", "-o", archive, "-d", staging}, true) != 0 &&
        host_run_tool({"tar", "-xf", archive, "-C", staging}, true) != 0)
        return refused(host_job_fail(error, error_size, "%s", kExtractFailedText));

    const std::string root = pack_root_of(staging);
    if (root.empty())
        return refused(
            host_job_fail(error, error_size, "%s", pack_lies_deeper(staging) ? kCmakeNotFoundText : kNoCmakeInZipText));
    if (reached_through_link(staging, root)) return refused(host_job_fail(error, error_size, "%s", kLinkedPackText));

    char version[64];
    read_pack_version_head(root.c_str(), 2047, version, sizeof version);
    const std::string install = codegen_path_join(store, toolchain_version_tag(version));
    const std::string incoming = beside(install, kIncoming);
    if (incoming.size() > kPathMax) return refused(host_job_fail(error, error_size, "%s", kInstallTooLongText));
    host_job_report(progress, user, "Installing into shared toolchain cache…", 0.70f);
    if (entry_exists(install) && !is_symlink(install) && !installed_by_manager(install))
        return refused(host_job_fail(error, error_size, kInstallInTheWayText, install.c_str()));
    // A pack whose tools will not run here (built for another system, or
    // damaged) must not take the place of the pack that works.
    std::string untestable;
    if (!toolchain_bin_is_healthy(codegen_path_join(root, "bin").c_str(), &untestable)) {
        if (!untestable.empty()) return refused(host_job_fail(error, error_size, kUntestableNote, untestable.c_str()));
        return refused(host_job_fail(error, error_size, "%s", kWillNotRunText));
    }

    // The new pack is moved in beside the old one and marked once it is
    // whole; an archive's own marker must not make half of it look whole.
    unlink(codegen_path_join(root, kToolchainInstallMarker).c_str());
    remove_entry(incoming);
    const bool moved = move_folder(root, incoming);
    remove_entry(staging);
    if (!moved) {
        remove_entry(incoming);
        return host_job_fail(error, error_size, "%s", kInstalledNoCmakeText);
    }
    write_install_marker(incoming);
    if (!swap_into_place(incoming, install)) {
        const std::string why = std::strerror(errno);
        remove_entry(incoming);
        return host_job_fail(error, error_size, kSwapFailedText, install.c_str(), why.c_str());
    }

    const std::string pack = pack_root_of(install);
    if (pack.empty()) return host_job_fail(error, error_size, "%s", kInstalledNoCmakeText);
    const std::string latest = point_latest_at(store, pack);

    host_job_report(progress, user, "Activating toolchain…", 0.85f);
    link_project_toolchain(pack);
    if (!activate_installed_pack_root(pack.c_str()) && !activate_installed_pack_root(latest.c_str()))
        return host_job_fail(error, error_size, "%s", kWillNotRunText);

    host_job_report(progress, user, "Removing older toolchain installs…", 0.92f);
    clean_store(pack);
    return 1;
}

int host_download_and_install_toolchain(OrbelLauncherCProgressFn progress, void* user, char* error,
                                        size_t error_size)
{
    // Downloaded code is extracted and run: without the digest this build
    // expects there is nothing to check it against, so nothing is fetched.
    const std::string expected = normalised_digest(g_toolchain_release.asset_sha256);
    if (expected.empty()) return host_job_fail(error, error_size, "%s", kNoDigestText);

    std::string dir;
    if (!make_private_temp_dir("corvalith-tc-", &dir)) return host_job_fail(error, error_size, "%s", kBadDownloadText);
    const std::string archive = codegen_path_join(dir, g_toolchain_release.asset_name);
    auto finish = [&dir](int result) {
        rmtree_path(dir.c_str());
        return result;
    };
    if (archive.size() > kPathMax) return finish(host_job_fail(error, error_size, "%s", kTempTooLongText));
    host_job_report(progress, user, "Downloading portable cmake/clang…", 0.1f);
    if (dir.size() > kPathMax) return finish(host_job_fail(error, error_size, "%s", kBadDownloadText));
    unlink(archive.c_str());

    // A server that stops sending would otherwise hold the job, and every
    // job after it, for good: a transfer that receives nothing for the stall
    // time fails (and is retried like other transient failures).
    const std::string stall = std::to_string(g_toolchain_release.stall_seconds > 0 ? g_toolchain_release.stall_seconds
                                                                                   : 60);
    const std::vector<std::string> curl = {"curl", "-f", "-L", "-s", "--retry", "3", "--retry-delay", "2",
                                           "--connect-timeout", stall, "--speed-limit", "1", "--speed-time", stall,
                                           "-A", kUserAgent, "-o", archive,
                                           web_url(std::string("/download/") + g_toolchain_release.asset_name)};
    const int fetched = host_run_tool(curl, true);
    if (fetched == kCurlTimedOut) return finish(host_job_fail(error, error_size, "%s", kCurlStalledText));
    if (fetched != 0) return finish(host_job_fail(error, error_size, "%s", kCurlFailedText));
    // Nothing written: the launcher shows its own text.
    if (!host_is_file(archive)) return finish(0);
    if (file_sha256(archive) != expected) return finish(host_job_fail(error, error_size, "%s", kDigestMismatchText));
    return finish(host_install_toolchain_from_zip(archive.c_str(), progress, user, error, error_size));
}

int host_ensure_toolchain_with_progress(int mode, const char* archive, char* error, size_t error_size,
                                        OrbelLauncherCProgressFn progress, void* user)
{
    if (!g_project_root[0]) return host_job_fail(error, error_size, "%s", kNoProjectText);
    settle_interrupted_toolchain_install();
    migrate_legacy_corvalith_toolchain();
    activate_toolchain_path();
    if (mode != 2 && host_portable_cmake_ready()) return 1;

    host_job_report(progress, user, mode == 2 ? "Preparing toolchain update…" : "Repairing broken toolchain cache if needed…",
           0.03f);
    heal_broken_toolchain_pointers();
    remove_project_stamp();
    forget_current_pack();
    activate_toolchain_path();
    if (mode != 2 && host_portable_cmake_ready()) return 1;

    if (archive && *archive) {
        host_job_report(progress, user, "Installing toolchain from zip…", 0.05f);
        if (!host_install_toolchain_from_zip(archive, progress, user, error, error_size)) return 0;
        if (host_portable_cmake_ready()) return 1;
        return host_job_fail(error, error_size, kZipNotReadyText, minimum_suffix());
    }
    if (mode == 0) return host_job_fail(error, error_size, "%s", kNothingLocalText);

    host_job_report(progress, user, mode == 2 ? "Downloading toolchain update…" : "Downloading latest portable cmake/clang…",
           0.05f);
    if (!host_download_and_install_toolchain(progress, user, error, error_size)) return 0;
    if (host_portable_cmake_ready()) return 1;
    return host_job_fail(error, error_size, kDownloadNotReadyText, minimum_suffix());
}
