// What the commit does with the stock image (the disc as the user chose it):
// finds the file that holds its bytes, checks the stock bytes under every
// overlay that names their SHA-256 where the drive reads them, and builds
// the plan's derived disc with the trusted xdelta3 decoder into the cache
// under the mods folder, or takes the file a previous launch of the same
// plan left there. A cache file comes into being only by renaming a decoder
// output whose size and hash were checked, so a later launch trusts a file
// of the right size. The decoder may write one byte more than the plan
// promises and no further, and it dies with the process that runs it; the
// output of a build whose process is gone is removed by the next build.
// Nothing here writes to the stock image, and nothing removes older cache
// files.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "config/atomic_file.h"
#include "config/regular_file.h"
#include "mods/runtime_messages.h"
#include "mods/runtime_state.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/psx_hash.h"
#include "runtime/disc/disc.h"

namespace CorvalithV4 {

namespace fs = std::filesystem;

namespace {

bool fail(std::string& error, const std::string& message)
{
    error = message;
    return false;
}

std::string owner(const ModResolution::Overlay& overlay)
{
    return overlay.package + "/" + overlay.feature;
}

// The stock bytes of [position, position + size) as a cooked image's file
// holds them. Such an image has no raw sectors, so a raw range covers its
// bytes as they lie in the file.
bool hash_plain_range(const fs::path& image, uint64_t position, uint64_t remaining, psx_sha256_ctx& ctx,
                      std::string& error)
{
    const int fd = open_regular_file(image);
    if (fd < 0) return fail(error, kMsgCannotOpenStockImage + image.string());
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
        ::close(fd);
        return fail(error, kMsgCannotSizeStockImage + image.string());
    }
    const uint64_t size = static_cast<uint64_t>(end);
    uint8_t buffer[kUserSectorBytes];
    bool ok = true;
    while (ok && remaining > 0) {
        const uint64_t count = std::min(remaining, kUserSectorBytes);
        if (position > size || count > size - position) {
            ok = fail(error, kMsgRangeExceedsImage);
            break;
        }
        size_t done = 0;
        while (done < count) {
            const ssize_t got = ::pread(fd, buffer + done, count - done, static_cast<off_t>(position + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<size_t>(got);
        }
        if (done != count) {
            ok = fail(error, kMsgCannotReadStockRange);
            break;
        }
        psx_sha256_update(&ctx, buffer, count);
        position += count;
        remaining -= count;
    }
    ::close(fd);
    return ok;
}

// The texts of a range check, which name the kind of image.
struct RangeTexts {
    const char* exceeds;
    const char* unreadable;
};

// The stock bytes under an overlay as the drive reads them: sector by sector
// from the disc's start at track 1's INDEX 01, through every file of a cue
// sheet, whatever the first file keeps before that start. A user offset lies
// in a sector's user data: at byte 24 of a Mode 2 sector, 16 of a Mode 1 one.
bool hash_sector_range(PS1::ISOReader& reader, const ModResolution::Overlay& overlay, const RangeTexts& texts,
                       psx_sha256_ctx& ctx, std::string& error)
{
    const bool raw = overlay.target == ModPatchTarget::disc_raw;
    const uint64_t unit = raw ? kRawSectorBytes : kUserSectorBytes;
    const uint64_t count = reader.LeadOutLba();
    uint8_t sector[kRawSectorBytes];
    uint64_t position = overlay.offset;
    uint64_t remaining = overlay.payload.size();
    while (remaining > 0) {
        const uint64_t lba = position / unit;
        const uint64_t within = position % unit;
        if (lba >= count) return fail(error, texts.exceeds);
        const bool read = raw ? reader.ReadRawSector(static_cast<uint32_t>(lba), sector)
                              : reader.ReadSector(static_cast<uint32_t>(lba), sector);
        if (!read) return fail(error, texts.unreadable);
        const uint64_t take = std::min(unit - within, remaining);
        psx_sha256_update(&ctx, sector + within, static_cast<size_t>(take));
        position += take;
        remaining -= take;
    }
    return true;
}

bool hash_chd_range(const ModResolution::Overlay& overlay, const fs::path& disc_path, psx_sha256_ctx& ctx,
                    std::string& error)
{
    PS1::ISOReader reader;
    if (!reader.Open(disc_path.string())) return fail(error, kMsgCannotOpenStockChd + disc_path.string());
    return hash_sector_range(reader, overlay, {kMsgRangeExceedsChd, kMsgCannotDecodeChdRange}, ctx, error);
}

bool hash_file_range(const ModResolution::Overlay& overlay, const fs::path& disc_path, psx_sha256_ctx& ctx,
                     std::string& error)
{
    const fs::path image = raw_image_path(disc_path, error);
    if (image.empty()) return false;
    // The image the drive mounts: a raw image's own cue sheet, when it has one.
    PS1::ISOReader reader;
    if (!reader.Open(resolve_disc_path(disc_path.string()).mount_path))
        return fail(error, kMsgCannotOpenStockImage + image.string());
    const bool cooked = std::none_of(reader.segments.begin(), reader.segments.end(),
                                     [](const PS1::BinSegment& segment) { return segment.raw != 0; });
    if (overlay.target == ModPatchTarget::disc_raw && cooked)
        return hash_plain_range(image, overlay.offset, overlay.payload.size(), ctx, error);
    return hash_sector_range(reader, overlay, {kMsgRangeExceedsImage, kMsgCannotReadStockRange}, ctx, error);
}

void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

bool regular_file_of_size(const fs::path& path, uint64_t size)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
    const uintmax_t actual = fs::file_size(path, ec);
    return !ec && actual == size;
}

bool file_larger_than(const fs::path& path, uint64_t size)
{
    std::error_code ec;
    const uintmax_t actual = fs::file_size(path, ec);
    return !ec && actual > size;
}

// The builder's pid when name is a decoder output of the cache
// (fingerprint + ".tmp." + pid), else 0.
pid_t cache_temporary_pid(std::string_view name)
{
    constexpr size_t kFingerprintDigits = 64;
    constexpr std::string_view kMark = ".tmp.";
    if (name.size() <= kFingerprintDigits + kMark.size() || name.substr(kFingerprintDigits, kMark.size()) != kMark)
        return 0;
    for (const char c : name.substr(0, kFingerprintDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    const char* const end = name.data() + name.size();
    pid_t pid = 0;
    const auto [after, err] = std::from_chars(name.data() + kFingerprintDigits + kMark.size(), end, pid);
    return err == std::errc() && after == end && pid > 0 ? pid : 0;
}

} // namespace

fs::path raw_image_path(const fs::path& disc_path, std::string& error)
{
    if (disc_path.empty()) {
        fail(error, kMsgNoStockImage);
        return {};
    }
    if (!path_has_extension_ci(disc_path.string(), ".cue")) return disc_path;
    // The drive's own cue reader, so the checks read the file the drive mounts.
    const CueSheet sheet = parse_cue_sheet(disc_path.string());
    if (!sheet.ok) {
        fail(error, kMsgCannotOpenCue + disc_path.string());
        return {};
    }
    if (sheet.files.empty()) {
        fail(error, kMsgCueNoSource + disc_path.string());
        return {};
    }
    const CueFileRef& first = sheet.files.front();
    if (first.escapes) {
        fail(error, kMsgCueSourceOutside + first.name);
        return {};
    }
    return fs::path(first.path).lexically_normal();
}

bool verify_stock_overlay_ranges(const ModResolution& plan, const fs::path& disc_path, std::string& error)
{
    const bool chd = path_has_extension_ci(disc_path.string(), ".chd");
    for (const ModResolution::Overlay& overlay : plan.overlays) {
        if (overlay.expected_sha256.empty()) continue;
        psx_sha256_ctx ctx;
        psx_sha256_init(&ctx);
        const bool hashed = chd ? hash_chd_range(overlay, disc_path, ctx, error)
                                : hash_file_range(overlay, disc_path, ctx, error);
        if (!hashed) return false;
        if (sha256_digest_text(ctx) != overlay.expected_sha256) return fail(error, owner(overlay) + kMsgStockRangeChecksum);
    }
    return true;
}

bool valid_cached_disc(const fs::path& path, const ModResolution::DerivedDisc& disc)
{
    return disc.output_size > 0 && regular_file_of_size(path, static_cast<uint64_t>(disc.output_size));
}

bool run_xdelta_decode(const fs::path& decoder, const fs::path& source, const fs::path& patch, const fs::path& output,
                       uint64_t output_limit, std::string& error)
{
    // Everything the child needs is made before the fork: between fork and
    // exec a process with other threads may only make async-signal-safe calls.
    const std::string program = decoder.string();
    const std::string source_text = source.string();
    const std::string patch_text = patch.string();
    const std::string output_text = output.string();
    const char* argv[] = {program.c_str(), "-f", "-n", "-d", "-s", source_text.c_str(), patch_text.c_str(),
                          output_text.c_str(), nullptr};
    // A patch of a few kilobytes can describe gigabytes: past the limit the
    // kernel stops the decoder's write with SIGXFSZ, which ends it without
    // a core file.
    const rlimit size_limit{static_cast<rlim_t>(output_limit), static_cast<rlim_t>(output_limit)};
    const rlimit no_core{0, 0};
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return fail(error, kMsgCannotStartDecoder);
    if (pid == 0) {
        // The decoder ends with the process that waits for it; a parent
        // killed before the request took effect has already left.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
        if (::setrlimit(RLIMIT_FSIZE, &size_limit) != 0 || ::setrlimit(RLIMIT_CORE, &no_core) != 0) ::_exit(127);
        ::sigaction(SIGXFSZ, &default_action, nullptr);
        ::execv(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(error, kMsgDecoderFailed);
    return true;
}

bool prepare_derived_disc(const ModResolution& plan, const fs::path& mods_folder, const fs::path& disc_path,
                          fs::path& cache_file, std::string& error)
{
    const ModResolution::DerivedDisc& disc = plan.derived_discs.front();
    std::string patch_sha;
    if (!sha256_plain_file(disc.patch, patch_sha, nullptr) || patch_sha != disc.patch_sha256) {
        return fail(error, disc.package + kMsgDerivedPatchChecksum);
    }
    const fs::path cache = mods_folder / "cache";
    const fs::path target = cache / (plan.fingerprint + ".bin");
    if (valid_cached_disc(target, disc)) {
        cache_file = target;
        return true;
    }
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) return fail(error, kMsgCannotCreateCache + ec.message());

    const char* configured = psx_env_text("CORVALITH_XDELTA3");
    const fs::path decoder = configured ? fs::path(configured) : mods_folder.parent_path() / "xdelta3";
    if (!fs::is_regular_file(decoder, ec) || ec) return fail(error, kMsgDecoderMissing + decoder.string());
    const fs::path source = raw_image_path(disc_path, error);
    if (source.empty()) return false;
    // The decoder would wait for ever on a FIFO, or read a device without end.
    std::string unreadable;
    const int source_fd = open_regular_file(source, &unreadable);
    if (source_fd < 0) return fail(error, kMsgStockSourceUnreadable + unreadable);
    ::close(source_fd);

    remove_stale_temporaries(cache, cache_temporary_pid);
    const fs::path temporary = cache / (plan.fingerprint + ".tmp." + std::to_string(::getpid()));
    remove_quietly(temporary);
    // The lock, held while the decoder writes into the file, shows that its
    // builder is alive to a sweep that cannot see the builder's pid.
    const int lock_fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lock_fd >= 0) ::flock(lock_fd, LOCK_EX | LOCK_NB);
    std::printf(kLineBuildingDerivedDisc, disc.package.c_str());
    std::fflush(stdout);
    const uint64_t output_size = static_cast<uint64_t>(disc.output_size);
    const bool decoded = run_xdelta_decode(decoder, source, disc.patch, temporary, output_size + 1, error);
    if (lock_fd >= 0) ::close(lock_fd);
    // A decoder stopped at the limit was making another disc than promised.
    if (!decoded && !file_larger_than(temporary, output_size)) {
        remove_quietly(temporary);
        return false;
    }
    if (!valid_cached_disc(temporary, disc)) {
        remove_quietly(temporary);
        return fail(error, disc.package + kMsgDerivedWrongSize);
    }
    std::string output_sha;
    if (!sha256_plain_file(temporary, output_sha, nullptr) || output_sha != disc.output_sha256) {
        remove_quietly(temporary);
        return fail(error, disc.package + kMsgDerivedChecksum);
    }
    fs::rename(temporary, target, ec);
    if (ec) {
        remove_quietly(target);
        ec.clear();
        fs::rename(temporary, target, ec);
        if (ec) {
            remove_quietly(temporary);
            return fail(error, kMsgCannotPublishCache + ec.message());
        }
    }
    std::printf(kLineCachedDerivedDisc, target.string().c_str());
    std::fflush(stdout);
    cache_file = target;
    return true;
}

} // namespace CorvalithV4
