// The mod runtime's state and its three entry points: initialisation on the
// mods folder, the commit that turns the selection into the active plan with
// its sector indexes, and the clearing before a netplay session; with the
// image fingerprints they resolve against. A failing commit changes nothing
// but the preview plan, the committed disc path with its fingerprint and the
// last error text. Applying the active plan while the game runs is
// runtime_hooks.cpp; the stock-image checks and the derived-disc cache are
// stock_image.cpp.
#include "mods/mod_runtime.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/regular_file.h"
#include "mods/runtime_messages.h"
#include "mods/runtime_state.h"
#include "runtime/core/psx_hash.h"
#include "runtime/disc/disc.h"

namespace CorvalithV4 {

namespace fs = std::filesystem;

namespace {

constexpr size_t kFingerprintChunk = 1u << 20;

bool fail(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

bool sha256_chd(const std::string& image, std::string& out, std::string* error)
{
    PS1::ISOReader reader;
    if (!reader.Open(image)) return fail(error, kMsgCannotDecodeFingerprint + image);
    psx_sha256_ctx ctx;
    psx_sha256_init(&ctx);
    uint8_t sector[kRawSectorBytes];
    const uint32_t count = reader.LeadOutLba();
    for (uint32_t lba = 0; lba < count; ++lba) {
        if (!reader.ReadRawSector(lba, sector)) return fail(error, kMsgCannotFinishDecodingFingerprint + image);
        psx_sha256_update(&ctx, sector, sizeof sector);
    }
    out = sha256_digest_text(ctx);
    return true;
}

bool sha256_file_bytes(const fs::path& path, std::string& out, std::string* error)
{
    out.clear();
    const int fd = open_regular_file(path);
    if (fd < 0) return fail(error, kMsgCannotFingerprint + path.string());
    psx_sha256_ctx ctx;
    psx_sha256_init(&ctx);
    std::vector<uint8_t> chunk(kFingerprintChunk);
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return fail(error, kMsgCannotFinishFingerprint + path.string());
        }
        psx_sha256_update(&ctx, chunk.data(), static_cast<size_t>(got));
    }
    ::close(fd);
    out = sha256_digest_text(ctx);
    return true;
}

// A commit that fails hands the caller the runtime's last error text.
bool commit_failed(RuntimeMods& mods, std::string* error)
{
    return fail(error, mods.last_error);
}

void index_range(SectorIndex& index, uint64_t first, uint64_t last, size_t position)
{
    for (uint64_t sector = first; sector <= last; ++sector) index[static_cast<uint32_t>(sector)].push_back(position);
}

} // namespace

std::string sha256_digest_text(psx_sha256_ctx& ctx)
{
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    char hex[65];
    psx_hex_lower(digest, sizeof digest, hex);
    return hex;
}

RuntimeMods& runtime_mods()
{
    static RuntimeMods mods;
    return mods;
}

bool sha256_plain_file(const fs::path& path, std::string& out, std::string* error)
{
    return sha256_file_bytes(path, out, error);
}

bool sha256_file(const fs::path& image, std::string& out, std::string* error)
{
    out.clear();
    if (image.empty()) return true;
    const DiscPathResolution resolved = resolve_disc_path(image.string());
    // A cue sheet whose image is not there leaves only the sheet's own text,
    // which is no disc.
    if (path_has_extension_ci(resolved.requested_path, ".cue") && !resolved.via_cue && !resolved.fell_back_to_image)
        return fail(error, kMsgCannotFingerprint + image.string());
    if (path_has_extension_ci(resolved.mount_path, ".chd")) return sha256_chd(resolved.mount_path, out, error);
    return sha256_file_bytes(resolved.data_path, out, error);
}

void build_sector_indexes(RuntimeMods& mods)
{
    mods.raw_write_index.clear();
    mods.user_write_index.clear();
    mods.raw_overlay_index.clear();
    mods.user_overlay_index.clear();
    const ModResolution& plan = mods.active;
    // A disc write never crosses a sector (the manifest reader refuses one
    // that does), so the sector of its first byte holds all of it.
    for (size_t i = 0; i < plan.writes.size(); ++i) {
        const ModResolution::Write& write = plan.writes[i];
        if (write.target == ModPatchTarget::disc_raw) {
            mods.raw_write_index[static_cast<uint32_t>(write.address / kRawSectorBytes)].push_back(i);
        } else if (write.target == ModPatchTarget::disc_user) {
            mods.user_write_index[static_cast<uint32_t>(write.address / kUserSectorBytes)].push_back(i);
        }
    }
    // An overlay is listed under every sector it touches; payloads are never empty.
    for (size_t i = 0; i < plan.overlays.size(); ++i) {
        const ModResolution::Overlay& overlay = plan.overlays[i];
        const bool raw = overlay.target == ModPatchTarget::disc_raw;
        const uint64_t unit = raw ? kRawSectorBytes : kUserSectorBytes;
        const uint64_t last_byte = overlay.offset + overlay.payload.size() - 1;
        index_range(raw ? mods.raw_overlay_index : mods.user_overlay_index, overlay.offset / unit, last_byte / unit,
                    i);
    }
}

bool mod_runtime_initialize(const fs::path& mods_folder, const std::string& game_id, uint32_t entry_address,
                            const fs::path& exe_image, std::string* error)
{
    RuntimeMods& mods = runtime_mods();
    mods = RuntimeMods{};
    mods.manager.root = mods_folder;
    mods.game_id = game_id;
    mods.entry_address = entry_address & 0x1FFFFFFFu;
    const bool scanned = mods.manager.scan(&mods.last_error);
    // The launcher shows them on its Mods page; without it the terminal does.
    for (const std::string& note : mods.manager.skipped) std::fprintf(stderr, kLineStoreNote, note.c_str());
    if (!scanned || !mods.manager.load_state(&mods.last_error)) {
        // Nothing is offered that could not be kept: the selection file that
        // did not read is the user's, and a commit would replace it.
        mods.unavailable = mods.last_error;
        mods.manager.packages.clear();
        mods.manager.selections.clear();
        return fail(error, mods.last_error);
    }
    // An executable that cannot be read only matches no package that names its hash.
    if (!sha256_file(exe_image, mods.exe_sha256, &mods.last_error)) {
        mods.exe_sha256.clear();
        mods.last_error.clear();
    }
    mods.initialized = true;
    return true;
}

bool mod_runtime_clear_for_netplay(std::string* error)
{
    if (error) error->clear();
    RuntimeMods& mods = runtime_mods();
    if (!mods.initialized) return true;
    mods.active = empty_plan();
    mods.preview = empty_plan();
    build_sector_indexes(mods);
    mods.derived_disc_path.clear();
    mods.main_plan_applied = false;
    mods.disc_plan_armed = false;
    mods.disc_patching_disabled = false;
    mods.last_error.clear();
    std::fputs(kLineClearedForNetplay, stdout);
    std::fflush(stdout);
    return true;
}

bool mod_runtime_commit(const fs::path& disc_path, std::string* error)
{
    RuntimeMods& mods = runtime_mods();
    if (!mods.initialized) return true;

    // Fingerprinting reads the whole image: only a new path is read again,
    // or one whose image could not be read last time (a fingerprint is
    // empty only then), so that a disc that became readable is matched.
    if (disc_path != mods.disc_path || (mods.disc_sha256.empty() && !disc_path.empty())) {
        std::string sha;
        if (!sha256_file(disc_path, sha, nullptr)) sha.clear();
        mods.disc_path = disc_path;
        mods.disc_sha256 = sha;
    }

    ModResolution plan = mods.manager.resolve(mods.game_id, mods.exe_sha256, mods.disc_sha256);
    // The launcher shows what the last attempt found, also when it fails.
    mods.preview = plan;
    if (!plan.ok) {
        mods.last_error.clear();
        for (size_t i = 0; i < plan.messages.size(); ++i) {
            if (i) mods.last_error += '\n';
            mods.last_error += plan.messages[i];
        }
        return commit_failed(mods, error);
    }
    if (!verify_stock_overlay_ranges(plan, mods.disc_path, mods.last_error)) return commit_failed(mods, error);
    fs::path derived;
    if (!plan.derived_discs.empty() &&
        !prepare_derived_disc(plan, mods.manager.root, mods.disc_path, derived, mods.last_error)) {
        return commit_failed(mods, error);
    }
    // The selection is kept only once everything it needs is in place.
    if (!mods.manager.save_state(&mods.last_error)) return commit_failed(mods, error);

    mods.active = std::move(plan);
    build_sector_indexes(mods);
    mods.derived_disc_path = derived;
    mods.main_plan_applied = false;
    mods.last_error.clear();
    return true;
}

} // namespace CorvalithV4
