// BIOS resolution and verification (see bios.h). Files are opened only when
// they are regular files, so a FIFO or device under a BIOS name never blocks
// start-up; filesystem errors count as a missing file.
#include "host/bios.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

#include "host/host_files.h"
#include "host/launch_paths.h"
#include "host/retail_bios.h"

namespace fs = std::filesystem;

// Turns a requested BIOS name into a file path and then into a verdict, in two separable steps.
// resolve_bios_path does the search, leaning on resolve_bios_rom for files of the same model, and
// both signal "nothing found" by handing back their input, so callers compare the result with what
// they passed in. ae_bios_verify runs that search with g_lnch_argv0, measures the result and fills
// the launcher's record. The two globals are its only shared state and must be set before the
// launcher calls it.
bool s_openbios_allowed = true;
extern "C" {
const char* g_lnch_argv0 = nullptr;
}

namespace {

constexpr const char* kOpenBiosOk =
    "OpenBIOS will be emitted on Generate & rebuild (optional: pick SCPH1001). Play uses build-release/ after rebuild.";
constexpr const char* kOpenBiosRefused = "PlayStation BIOS required (SCPH1001.BIN).";
constexpr const char* kNotFound = "BIOS file not found.";
// The %lld needs a long long, so the caller casts the measured size before formatting.
constexpr const char* kWrongSize = "BIOS must be exactly 512 KiB (got %lld). Use SCPH1001.BIN.";
constexpr const char* kShortRead = "Failed to read BIOS file.";
constexpr const char* kCrcOk = "SCPH1001.BIN (CRC OK).";
constexpr const char* kCrcOther = "CRC32 %08X (validated dump is SCPH1001 CRC32 37157331).";
constexpr const char* kCheckFailed = "BIOS check failed: %s";
constexpr const char* kCheckFailedBare = "BIOS check failed.";
constexpr const char* kMismatchTitle = "BIOS Mismatch";
// Takes three arguments in this order: the size as unsigned long long, the CRC, and the list of
// accepted images.
constexpr const char* kMismatchText =
    "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\nThis build accepts: "
    "%s\n\nThe compiled-in code would execute against mismatched data and crash.";
constexpr const char* kAcceptedImages = "(this build ships its own BIOS)";

bool path_exists(const fs::path& path)
{
    // The error_code overload turns a filesystem error, such as an unreadable parent folder, into
    // false instead of an exception.
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

bool path_is_dir(const fs::path& path)
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

fs::path absolute_or_same(const fs::path& path)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute;
}

std::string upper(std::string text)
{
    // toupper is undefined for negative values, so bytes above 127 go through unsigned char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

void copy_text(char* out, size_t size, const std::string& text)
{
    std::snprintf(out, size, "%s", text.c_str());
}

// The first file of the model in folder, in directory order.
fs::path first_match_in(const fs::path& folder, const std::string& token)
{
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return {};
    fs::directory_iterator it(folder, ec);
    // A failing increment sets ec, which ends the loop like the end of the folder does. Directory
    // order is unspecified, so with several matching files the pick may differ between systems.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& entry = it->path();
        if (host_is_file(entry.string()) && CorvalithV4::bios_name_matches(entry, token)) return entry;
    }
    return {};
}

} // namespace

namespace CorvalithV4 {

std::string bios_model_token(const fs::path& path)
{
    std::string stem = path.filename().stem().string();
    const size_t dash = stem.rfind('-');
    // Only the part after the last dash counts: "scph-1001-b.bin" gives "B". A stem ending in a
    // dash gives an empty token, which bios_name_matches rejects.
    if (dash != std::string::npos) stem = stem.substr(dash + 1);
    return upper(stem);
}

bool bios_name_matches(const fs::path& path, const std::string& token)
{
    if (token.empty()) return false;
    const std::string extension = upper(path.extension().string());
    if (extension != ".BIN" && extension != ".ROM") return false;
    // The comparison is exact, so a file whose token is 1001 does not match a request whose token
    // is SCPH1001.
    return bios_model_token(path) == token;
}

fs::path resolve_bios_rom(const fs::path& request)
{
    if (request.empty()) return request;
    // A folder under the requested name does not count as the BIOS; the search for the same model
    // goes on.
    if (path_exists(request) && !path_is_dir(request)) return request;
    const std::string token = bios_model_token(request);
    fs::path parent = request.parent_path();
    // A bare file name has an empty parent, which could not be listed as a folder; "." stands for
    // the working folder.
    if (parent.empty()) parent = ".";
    if (path_is_dir(parent)) {
        fs::path found = first_match_in(parent, token);
        if (!found.empty()) return found;
    }
    fs::path found = first_match_in(parent / "bios", token);
    return found.empty() ? request : found;
}

} // namespace CorvalithV4

fs::path resolve_bios_path(const char* request, const char* argv0)
{
    if (!request || !*request) return {};
    const fs::path wanted = request;
    if (path_exists(wanted)) return absolute_or_same(wanted);

    const fs::path same_model = CorvalithV4::resolve_bios_rom(wanted);
    if (same_model != wanted) return absolute_or_same(same_model);
    // Joining a folder with an absolute path yields just the absolute path, so the upward searches
    // below could add nothing.
    if (wanted.is_absolute()) return wanted;

    const fs::path exe_dir = exe_dir_from_argv(argv0);
    const fs::path holder = find_upward(exe_dir, wanted);
    if (!holder.empty()) return holder / wanted;

    // Climbs from the executable's folder to the root, looking for a same-model file at each
    // level: /opt/game/bin, /opt/game, /opt, then /. The root is its own parent, which ends the
    // loop. A result equal to joined means no match there.
    for (fs::path folder = absolute_or_same(exe_dir);;) {
        const fs::path joined = folder / wanted;
        const fs::path found = CorvalithV4::resolve_bios_rom(joined);
        if (found != joined && path_exists(found)) return found;
        const fs::path parent = folder.parent_path();
        if (parent.empty() || parent == folder) break;
        folder = parent;
    }

    const fs::path framework = find_upward(exe_dir, fs::path("corvalith-v4") / wanted);
    if (!framework.empty()) return framework / "corvalith-v4" / wanted;
    return wanted;
}

fs::path discover_retail_bios_near(const char* argv0)
{
    const fs::path dir = exe_dir_from_argv(argv0);
    if (dir.empty()) return {};
    const fs::path found = find_retail_bios_upward(absolute_or_same(dir), 0);
    if (found.empty()) return {};
    std::error_code ec;
    // Resolves links and ".." where it can; if that fails, the plain absolute path is still
    // usable.
    fs::path canonical = fs::weakly_canonical(found, ec);
    return ec ? absolute_or_same(found) : canonical;
}

void bios_backend_for_file(const fs::path& path, uint32_t* crc, uint64_t* size)
{
    const HostFileMeasure m = host_measure_file(path, -1);
    // A negative size means there is no measurement, so both outputs keep the caller's values;
    // callers must initialise them.
    if (m.size < 0) return;
    if (size) *size = static_cast<uint64_t>(m.size);
    if (m.complete && crc) *crc = m.crc;
}

void validate_bios_for_launch(const fs::path& path)
{
    // The zeros are what the notice shows when the file cannot be measured: 0 bytes, CRC32
    // 00000000.
    uint32_t crc = 0;
    uint64_t size = 0;
    bios_backend_for_file(path, &crc, &size);
    char text[512];
    std::snprintf(text, sizeof text, kMismatchText, static_cast<unsigned long long>(size), crc, kAcceptedImages);
    std::fprintf(stderr, "%s: %s\n", kMismatchTitle, text);
}

extern "C" int ae_bios_verify(const char* path, OrbelLauncherCBiosVerify* out)
{
    if (!out) return 0;
    // A zeroed record already means "not ok, no warning", so the failing branches below only add a
    // message.
    std::memset(out, 0, sizeof(*out));
    if (!path || !*path) {
        out->ok = s_openbios_allowed ? 1 : 0;
        copy_text(out->message, sizeof out->message, s_openbios_allowed ? kOpenBiosOk : kOpenBiosRefused);
        return 1;
    }
    try {
        fs::path resolved = resolve_bios_path(path, g_lnch_argv0 ? g_lnch_argv0 : "");
        if (resolved.empty()) resolved = path;
        const HostFileMeasure m = host_measure_file(resolved, static_cast<int64_t>(kBiosImageBytes));
        char message[sizeof out->message];
        // The order matters: a missing file, then a wrong size, then an incomplete read, and only
        // then the CRC, which means something only for a complete image. A file one byte short of
        // 512 KiB gets the size message and never reaches the CRC.
        if (m.size < 0) {
            copy_text(out->message, sizeof out->message, kNotFound);
        } else if (m.size != static_cast<int64_t>(kBiosImageBytes)) {
            std::snprintf(message, sizeof message, kWrongSize, static_cast<long long>(m.size));
            copy_text(out->message, sizeof out->message, message);
        } else if (!m.complete) {
            copy_text(out->message, sizeof out->message, kShortRead);
        } else {
            // An unknown CRC still counts as ok and only adds the warning.
            out->ok = 1;
            if (m.crc == kValidatedBiosCrc) {
                copy_text(out->message, sizeof out->message, kCrcOk);
            } else {
                out->warn = 1;
                std::snprintf(message, sizeof message, kCrcOther, m.crc);
                copy_text(out->message, sizeof out->message, message);
            }
        }
    } catch (const std::exception& e) {
        // An exception may come after ok or warn was set, so the record is cleared again before
        // the failure text goes in.
        std::memset(out, 0, sizeof(*out));
        char message[sizeof out->message];
        if (*e.what())
            std::snprintf(message, sizeof message, kCheckFailed, e.what());
        else
            std::snprintf(message, sizeof message, "%s", kCheckFailedBare);
        copy_text(out->message, sizeof out->message, message);
    }
    return 1;
}
