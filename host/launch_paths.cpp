// Launch paths, side-car files and the launcher's disc and card checks (see
// launch_paths.h). Filesystem errors count as "does not exist"; the checks
// never fail once their arguments are valid: every problem of an image is a
// verdict and a text in the record.
#include "host/launch_paths.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "host/host_files.h"
#include "host/host_process.h"
#include "runtime/devices/sio.h"

namespace fs = std::filesystem;

extern "C" {
// An empty serial asks for no ID check in identify()'s fallback. ae_disc_verify also shows this
// text as the serial when the disc yields no boot serial.
char g_lnch_expected_serial[64];
uint32_t g_lnch_expected_crc;
bool g_lnch_has_crc;
bool g_lnch_netplay_available;
// Room for 64 characters and the terminator. ae_disc_verify rewrites it on each check with valid
// arguments, and empties it when netplay is not available.
char g_session_disc_fp[65];
}

CorvalithV4::NetplayDiscExpect g_netplay_disc_expect;

namespace {
HostDiscIdentity identify_with_disc_reader(const std::string& path, const std::string& expected_serial,
                                           uint32_t expected_crc, bool check_crc, bool compute_crc,
                                           bool with_netplay_expect)
{
    return CorvalithV4::identify_disc(path, expected_serial, expected_crc, check_crc, compute_crc,
                                      with_netplay_expect ? &g_netplay_disc_expect : nullptr);
}

// The card port's summary of a card file, in the checks' own record.
int summarise_with_card_port(const char* path, HostMemcardSummary* out)
{
    memcard_summary summary{};
    const int result = memcard_summary_path(path, &summary);
    out->formatted = summary.formatted;
    out->used_blocks = summary.used_blocks;
    // The memcpy below takes its length from the destination, so a source array of another size
    // would be over-read or only partly copied.
    static_assert(sizeof out->used == sizeof summary.used);
    std::memcpy(out->used, summary.used, sizeof out->used);
    return result;
}
} // namespace

// Replaceable hooks: the code below tests each pointer for null before calling it, so an entry may
// be left unset, as the lobby one is here at first.
HostLaunchCheckServices g_launch_check_services = {identify_with_disc_reader, summarise_with_card_port, nullptr};

namespace {

constexpr size_t kMaxSidecarLine = 4096; // PATH_MAX

bool path_exists(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// Any file type, a dangling link included.
bool entry_exists(const fs::path& path)
{
    std::error_code ec;
    // symlink_status looks at the link itself instead of following it. A failed lookup gives a
    // status that exists() counts as absent.
    return fs::exists(fs::symlink_status(path, ec));
}

// The path need not exist. On failure the input comes back unchanged with *ok false, so callers
// that ignore the flag still hold a usable value.
fs::path make_absolute(const fs::path& path, bool* ok)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    *ok = !ec;
    // Normalising is purely textual: "/a/link/../b" becomes "/a/b" even where link points to
    // another tree.
    return ec ? path : absolute.lexically_normal();
}

// Cuts the text to fit and always terminates it: 70 characters into a 65-byte buffer keep the
// first 64. The size must be at least 1, because size - 1 would wrap at 0.
void copy_text(char* out, size_t size, const std::string& text)
{
    size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

std::string upper(std::string text)
{
    // The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
    // which a plain char above 127 can be.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

HostDiscIdentity identify(const std::string& path, const std::string& expected_serial, uint32_t crc, bool check_crc,
                          bool compute_crc, bool with_netplay_expect)
{
    // Without a reader the requests are still recorded, so the caller can tell an ID or CRC check
    // that was asked for from one that was not.
    if (!g_launch_check_services.identify_disc) {
        HostDiscIdentity unopened;
        unopened.id_check_requested = !expected_serial.empty();
        unopened.crc_check_requested = check_crc;
        return unopened;
    }
    return g_launch_check_services.identify_disc(path, expected_serial, crc, check_crc, compute_crc,
                                                 with_netplay_expect);
}

// The lobby only takes a well-formed fingerprint; anything else is sent as none.
std::string lobby_fingerprint(const std::string& fingerprint)
{
    if (fingerprint.size() != 64) return "";
    std::string lower;
    for (char c : fingerprint) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return lower;
}

// The folder of PATH through which the shell started this very program by
// its bare name; empty when no folder holds it under that name (or /proc
// cannot tell which file runs).
fs::path path_folder_of_self(const std::string& name)
{
    struct stat self;
    std::string search;
    // stat follows the /proc link to the running file. Its device and inode are then compared with
    // each candidate's, so a symlink in a PATH folder matches too, and the folder returned is the
    // link's, not the target's.
    if (::stat("/proc/self/exe", &self) != 0 || !host_env_get("PATH", &search)) return {};
    // "/usr/bin::/opt" is tried as "/usr/bin", then the working folder, then "/opt"; finding no
    // further colon marks the last entry.
    for (size_t start = 0;;) {
        const size_t end = search.find(':', start);
        const std::string folder = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry is the working folder, as for the shell.
        const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino) {
            bool ok = false;
            const fs::path absolute = make_absolute(candidate, &ok);
            if (ok) return absolute.parent_path();
        }
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

} // namespace

fs::path exe_dir_from_argv(const char* argv0)
{
    std::string appimage;
    // Inside an AppImage the program runs from a temporary mount, so the folder of the image file
    // named by APPIMAGE takes precedence over argv0.
    if (host_env_get("APPIMAGE", &appimage) && !appimage.empty()) {
        bool ok = false;
        fs::path absolute = make_absolute(appimage, &ok);
        if (ok) return absolute.parent_path();
    }
    if (argv0 && *argv0) {
        // A name without a slash was found by the shell through PATH, so resolving it against the
        // working folder would usually give the wrong place. That is only the fallback when the
        // PATH search finds nothing.
        if (!std::strchr(argv0, '/')) {
            const fs::path found = path_folder_of_self(argv0);
            if (!found.empty()) return found;
        }
        bool ok = false;
        fs::path absolute = make_absolute(argv0, &ok);
        if (ok) return absolute.parent_path();
    }
    return ".";
}

// Returns the folder that holds the relative path, not the joined path. From /a/b with "data/x" it
// tests /a/b/data/x, /a/data/x and /data/x, and gives an empty path if none exists.
fs::path find_upward(const fs::path& start, const fs::path& relative)
{
    bool ok = false;
    fs::path folder = make_absolute(start, &ok);
    if (!ok) {
        std::error_code ec;
        folder = fs::current_path(ec);
        if (ec) return {};
    }
    std::error_code ec;
    // A start that is a file, or does not exist, is replaced by its parent before the climb.
    if (!fs::is_directory(folder, ec)) folder = folder.parent_path();
    for (;;) {
        if (entry_exists(folder / relative)) return folder;
        fs::path parent = folder.parent_path();
        // The root is its own parent, so this comparison is what ends the loop there.
        if (parent.empty() || parent == folder) return {};
        folder = parent;
    }
}

// Tries the path as given (relative to the working folder), then beside the program, then in each
// folder above it. The first hit wins, and an empty result means not found.
fs::path resolve_existing_runtime_path(const std::string& path, const char* argv0)
{
    if (path.empty()) return {};
    bool ok = false;
    if (path_exists(path)) return make_absolute(path, &ok);
    // Joining an absolute path onto a folder discards the folder, so the later steps would only
    // test the same missing path again.
    if (fs::path(path).is_absolute()) return {};
    fs::path exe_dir = exe_dir_from_argv(argv0);
    fs::path beside = exe_dir / path;
    if (path_exists(beside)) return make_absolute(beside, &ok);
    fs::path found = find_upward(exe_dir, path);
    if (!found.empty()) return make_absolute(found / path, &ok);
    return {};
}

// Swaps a cue sheet for the image of the same stem: "game.Cue" gives "game.bin" or else
// "game.BIN". The sheet is not read, and it is returned itself when neither image exists.
fs::path normalize_disc_path_for_launch(const fs::path& path)
{
    bool ok = false;
    fs::path absolute = make_absolute(path, &ok);
    if (upper(absolute.extension().string()) != ".CUE") return absolute;
    for (const char* extension : {".bin", ".BIN"}) {
        fs::path image = absolute;
        image.replace_extension(extension);
        if (path_exists(image)) return make_absolute(image, &ok);
    }
    return absolute;
}

fs::path sidecar_cfg_path(const char* argv0, const char* name)
{
    return exe_dir_from_argv(argv0) / (name ? name : "");
}

std::string read_cached_path(const char* argv0, const char* name)
{
    // One path and a line feed: more than a path can hold is not read.
    return host_first_line(sidecar_cfg_path(argv0, name).string(), kMaxSidecarLine, "\r\n");
}

// Read back by read_cached_path, which needs the same name and the same program folder to reach
// this file.
void write_cached_path(const char* argv0, const char* name, const std::string& path)
{
    host_write_sidecar(sidecar_cfg_path(argv0, name).string(), path, "corvalith: ");
}

namespace {

// Why a disc whose header reads was refused when the identity gave no reason.
std::string missing_id_text(const std::string& expected_id)
{
    return "The disc header is readable, but it does not contain the expected game ID " + upper(expected_id) +
           " in the early disc metadata.";
}

} // namespace

DiscImageCheck validate_disc_image(const std::string& path, const std::string& expected_id)
{
    // Only the header and ID matter here, so no CRC is compared or computed and no netplay
    // expectation is passed.
    HostDiscIdentity identity = identify(path, expected_id, 0, false, false, false);
    DiscImageCheck check;
    check.opened = identity.opened;
    check.iso_header = identity.iso_header;
    // With no expected ID there is nothing to miss, so the check passes even if the image could
    // not be opened; callers must look at opened and iso_header as well.
    check.id_ok = expected_id.empty() ? true : identity.expected_id_found;
    check.error = identity.message;
    if (check.opened && check.iso_header && !check.id_ok && check.error.empty()) check.error = missing_id_text(expected_id);
    return check;
}

// Returns 0 only for unusable arguments. Otherwise the outcome is in verdict: 3 for a refused
// disc, 2 for a CRC or netplay mismatch, 1 for a pass.
extern "C" int ae_disc_verify(const char* path, OrbelLauncherCDiscVerify* out)
{
    if (!path || !*path || !out) return 0;
    std::memset(out, 0, sizeof(*out));

    const std::string expected_serial = g_lnch_expected_serial;
    // g_lnch_has_crc drives both the comparison and the computation, so the CRC is requested only
    // when there is a value to compare it with.
    HostDiscIdentity identity = identify(path, expected_serial, g_lnch_expected_crc, g_lnch_has_crc, g_lnch_has_crc,
                                         g_lnch_netplay_available);

    copy_text(out->serial, sizeof(out->serial), identity.boot_serial.empty() ? expected_serial : identity.boot_serial);
    copy_text(out->region, sizeof(out->region), identity.region);
    out->iso_ok = identity.iso_header ? 1 : 0;

    if (g_lnch_netplay_available) {
        out->tracks = identity.track_count;
        out->netplay_ok = identity.netplay_ok ? 1 : 0;
        copy_text(out->fingerprint, sizeof(out->fingerprint), identity.toc_fingerprint);
        copy_text(out->message, sizeof(out->message), identity.netplay_message);
        // The session keeps the fingerprint as the reader gave it, while the lobby gets the
        // lower-case form, or an empty text if it is malformed.
        copy_text(g_session_disc_fp, sizeof(g_session_disc_fp), identity.toc_fingerprint);
        if (g_launch_check_services.set_lobby_disc_fp)
            g_launch_check_services.set_lobby_disc_fp(lobby_fingerprint(identity.toc_fingerprint).c_str());
    } else {
        // Netplay that is not available must not count against the disc, so it reports as fine,
        // and clearing the session text drops any fingerprint from an earlier check.
        out->netplay_ok = 1;
        g_session_disc_fp[0] = '\0';
    }

    bool id_missing = identity.id_check_requested && !identity.expected_id_found;
    // A CRC that was requested but not computed is not a mismatch; without the crc_computed test
    // such a disc would drop from verdict 1 to 2.
    bool crc_mismatch = identity.crc_check_requested && identity.crc_computed && !identity.crc_matched;
    bool netplay_failed = g_lnch_netplay_available && !identity.netplay_ok;
    // Tested before the mismatches, so a disc with both a missing ID and a wrong CRC gets 3, not
    // 2.
    if (!identity.opened || !identity.iso_header || id_missing) {
        out->verdict = 3;
        // The launcher shows the message under the verdict: why the disc was
        // refused comes before anything netplay had to say, netplay or not.
        const std::string why = identity.message.empty() && id_missing ? missing_id_text(expected_serial) : identity.message;
        if (!why.empty()) copy_text(out->message, sizeof(out->message), why);
    } else if (crc_mismatch || netplay_failed)
        out->verdict = 2;
    else
        out->verdict = 1;
    return 1;
}

extern "C" int ae_memcard_inspect(const char* path, OrbelLauncherCMemcard* out)
{
    if (!path || !*path || !out) return 0;
    std::memset(out, 0, sizeof(*out));
    HostMemcardSummary summary;
    // The hook's result is not used: whatever it left in the summary is reported, and the function
    // still returns 1.
    if (g_launch_check_services.memcard_summary) g_launch_check_services.memcard_summary(path, &summary);
    out->formatted = summary.formatted;
    out->blocks_used = summary.used_blocks;
    std::memcpy(out->block_used, summary.used, sizeof(out->block_used));
    return 1;
}
