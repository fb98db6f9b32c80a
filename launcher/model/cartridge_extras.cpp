// The model operations only cartridge consoles use: Transfer Pak cartridges
// and saves per controller slot, the HD texture pack folder, the game's save
// password (a record inside the battery save, or a plain text file), the
// patched-ROM cache that Play prepares from the verified ROM, and the MSU-1
// copy of the ROM beside the game. Files the user or the game can place are
// read only when they are regular files; every file written here is replaced
// whole through a temporary file, so a failed write keeps the old one (a
// battery save, a cache entry or a previous MSU-1 copy is never half-written).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "config/atomic_file.h"
#include "config/regular_file.h"
#include "launcher/model/launcher_model.h"
#include "launcher/model/launcher_texts.h"
#include "launcher/model/launcher_tools.h"
#include "runtime/core/psx_hash.h"

namespace {

// ---- save password record ----

constexpr size_t kPasswordRecordBytes = 22;
constexpr size_t kPasswordDigits = 12;
constexpr char kPasswordMagic[8] = {'Q', 'R', 'Z', 'P', 'A', 'S', 'S', '\0'};
constexpr uint8_t kPasswordVersion = 1;
// The check byte's constants are shared with the game's own reader of the
// record: changing them makes every stored password unreadable.
constexpr uint8_t kPasswordCheckSeed = 0x5A;
constexpr uint8_t kPasswordCheckMultiplier = 31;
constexpr int32_t kPasswordSaveDefaultBytes = 2048;
constexpr size_t kPasswordLineMax = 127;

// Offsets inside the record.
constexpr size_t kPasswordVersionAt = 8;
constexpr size_t kPasswordDigitsAt = 9;
constexpr size_t kPasswordCheckAt = 21;

constexpr size_t kPatchedPathMax = 511;
constexpr size_t kMsu1PathBytes = 600;

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t[], FreeDeleter>;

bool has_text(const char* text) { return text && text[0]; }

const char* file_name_of(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

// The extension of the path's file name from its last dot, or null when it
// has none or one too long to be an extension.
const char* own_extension(const char* path)
{
    const char* dot = std::strrchr(file_name_of(path), '.');
    return dot && std::strlen(dot) < 13 ? dot : nullptr;
}

uint8_t password_check(const uint8_t* digits)
{
    uint8_t check = kPasswordCheckSeed;
    for (size_t i = 0; i < kPasswordDigits; ++i)
        check = static_cast<uint8_t>(static_cast<uint8_t>(check * kPasswordCheckMultiplier) ^ digits[i]);
    return check;
}

size_t password_offset(const LauncherModel* m)
{
    return m->password_record_offset > 0 ? static_cast<size_t>(m->password_record_offset) : 0;
}

// The twelve digits of a password as the user typed it: separators skipped,
// anything else than 1..8 refused.
bool parse_password(const char* text, uint8_t digits[kPasswordDigits])
{
    if (!text) return false;
    size_t count = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-') continue;
        if (c < '1' || c > '8' || count == kPasswordDigits) return false;
        digits[count++] = static_cast<uint8_t>(c - '0');
    }
    return count == kPasswordDigits;
}

void format_password(const uint8_t* d, char* out, size_t size)
{
    std::snprintf(out, size, "%u%u%u%u-%u%u%u%u-%u%u%u%u", d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8],
                  d[9], d[10], d[11]);
}

void reload_password_text_file(LauncherModel* m)
{
    std::string line;
    if (!CorvalithV4::read_regular_file_head(m->password_text_path, kPasswordLineMax, &line)) return;
    const size_t end_of_line = line.find('\n');
    if (end_of_line != std::string::npos) line.resize(end_of_line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    safe_copy(m->password_text, sizeof m->password_text, line.c_str());
}

void reload_password_record(LauncherModel* m)
{
    const int fd = CorvalithV4::open_regular_file(m->password_save_path);
    if (fd < 0) return;
    uint8_t record[kPasswordRecordBytes];
    size_t got = 0;
    const off_t at = static_cast<off_t>(password_offset(m));
    while (got < sizeof record) {
        const ssize_t n = ::pread(fd, record + got, sizeof record - got, at + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != sizeof record) return;
    if (std::memcmp(record, kPasswordMagic, sizeof kPasswordMagic) != 0) return;
    if (record[kPasswordVersionAt] != kPasswordVersion) return;
    const uint8_t* digits = record + kPasswordDigitsAt;
    for (size_t i = 0; i < kPasswordDigits; ++i)
        if (digits[i] < 1 || digits[i] > 8) return;
    if (password_check(digits) != record[kPasswordCheckAt]) return;
    format_password(digits, m->password_text, sizeof m->password_text);
}

// Puts the record into the battery save: the file keeps its other bytes and
// grows with zeros to the host's save size (2,048 bytes when it names none)
// or to the end of the record, whichever is larger.
bool write_password_record(const LauncherModel* m, const uint8_t* digits)
{
    std::string save;
    std::error_code ec;
    if (std::filesystem::exists(m->password_save_path, ec) &&
        !CorvalithV4::read_regular_file(m->password_save_path, kRomPatchMaxBytes, &save))
        return false;
    const size_t offset = password_offset(m);
    const size_t size = m->password_save_size < 1 ? kPasswordSaveDefaultBytes
                                                  : static_cast<size_t>(m->password_save_size);
    const size_t required = std::max(size, offset + kPasswordRecordBytes);
    if (save.size() < required) save.resize(required, '\0');

    uint8_t record[kPasswordRecordBytes] = {};
    std::memcpy(record, kPasswordMagic, sizeof kPasswordMagic);
    record[kPasswordVersionAt] = kPasswordVersion;
    std::memcpy(record + kPasswordDigitsAt, digits, kPasswordDigits);
    record[kPasswordCheckAt] = password_check(digits);
    std::memcpy(save.data() + offset, record, sizeof record);
    return CorvalithV4::write_file_atomic(m->password_save_path, save);
}

// ---- patched-ROM cache ----

bool source_verified(const LauncherModel* m)
{
    if (!m->game_selected) return false;
    const bool crc_given = m->has_expected_crc32;
    const bool sha256_given = m->known_sha256_count > 0;
    const bool sha1_given = m->known_sha1_count > 0;
    if (!crc_given && !sha256_given && !sha1_given) return false;
    if ((crc_given && !m->crc_match) || (sha256_given && !m->sha256_match) || (sha1_given && !m->sha1_match))
        return false;
    return m->game_sha1_text[0] != '\0';
}

void sha1_hex(const uint8_t* bytes, size_t length, char out[41])
{
    uint8_t digest[20];
    orbelui_sha1_compute(bytes, length, digest);
    psx_hex_lower(digest, sizeof digest, out);
}

int refuse_patch(LauncherModel* m, const char* message)
{
    safe_copy(m->rom_patch_message, sizeof m->rom_patch_message, message);
    return 0;
}

std::string_view bytes_of(const Buffer& buffer, size_t length)
{
    return {reinterpret_cast<const char*>(buffer.get()), length};
}

bool read_whole(const char* path, Buffer* out, size_t* length)
{
    uint8_t* bytes = nullptr;
    if (!lm_read_whole_file(path, &bytes, length)) return false;
    out->reset(bytes);
    return true;
}

} // namespace

// ---- Transfer Pak ----

void lm_verify_tpak_slot(LauncherModel* model, int slot)
{
    if (!model || slot < 0 || slot > 3) return;
    std::memset(model->tpak_verdict[slot], 0, sizeof model->tpak_verdict[slot]);
    model->tpak_verified[slot] = 0;
    const char* rom = model->settings.tpak_rom_path[slot];
    if (!model->verify_tpak || !rom[0]) return;
    const char* save = model->settings.tpak_save_path[slot];
    uint8_t verdict[kTpakVerdictSize] = {};
    if (model->verify_tpak(rom, save[0] ? save : nullptr, verdict)) {
        std::memcpy(model->tpak_verdict[slot], verdict, sizeof verdict);
        model->tpak_verified[slot] = 1;
    }
}

void launcher_model_set_tpak_rom(LauncherModel* model, int slot, const char* path)
{
    if (!model || slot < 0 || slot >= model->tpak_slots) return;
    safe_copy(model->settings.tpak_rom_path[slot], sizeof model->settings.tpak_rom_path[slot], path);
    if (has_text(path)) model->settings.tpak_inserted[slot] = 1;
    lm_verify_tpak_slot(model, slot);
}

void launcher_model_set_tpak_save(LauncherModel* model, int slot, const char* path)
{
    if (!model || slot < 0 || slot >= model->tpak_slots) return;
    safe_copy(model->settings.tpak_save_path[slot], sizeof model->settings.tpak_save_path[slot], path);
    lm_verify_tpak_slot(model, slot);
}

// ---- HD texture pack ----

void launcher_model_set_hdpack_dir(LauncherModel* model, const char* folder)
{
    if (!model) return;
    safe_copy(model->settings.hdpack_dir, sizeof model->settings.hdpack_dir, folder);
}

// ---- save password ----

void launcher_model_password_reload(LauncherModel* model)
{
    if (!model) return;
    model->password_text[0] = '\0';
    if (has_text(model->password_save_path))
        reload_password_record(model);
    else if (has_text(model->password_text_path))
        reload_password_text_file(model);
}

int launcher_model_password_commit(LauncherModel* model, const char* text)
{
    if (!model) return 0;
    int written = 0;
    if (!has_text(model->password_save_path)) {
        if (!has_text(model->password_text_path)) return 0;
        written = CorvalithV4::write_file_atomic(model->password_text_path, std::string(text ? text : "") + "\n");
    } else {
        uint8_t digits[kPasswordDigits];
        if (!parse_password(text, digits)) return 0;
        written = write_password_record(model, digits);
    }
    launcher_model_password_reload(model);
    return written;
}

// ---- patched-ROM cache ----

int launcher_model_prepare_rom_patch(LauncherModel* model)
{
    if (!model) return 0;
    LauncherModel* m = model;
    OrbelLauncherCSettings& s = m->settings;
    // A copy prepared earlier is never handed on once a new preparation fails.
    m->patched_rom_path[0] = '\0';
    m->patched_rom_checksum[0] = '\0';
    if (!m->rom_patch_supported || !s.rom_patch_enabled) {
        safe_copy(s.rom_patch_source_path, sizeof s.rom_patch_source_path, m->game_path);
        s.rom_patch_checksum[0] = '\0';
        s.rom_patch_crc[0] = '\0';
        return 1;
    }
    if (!source_verified(m)) return refuse_patch(m, kRomPatchNeedsVerifiedSourceText);
    if (!s.rom_patch_path[0] || !has_text(m->rom_patch_cache_dir)) return refuse_patch(m, kRomPatchFilesMissingText);

    Buffer source, patch;
    size_t source_length = 0, patch_length = 0;
    if (!read_whole(m->game_path, &source, &source_length) || !read_whole(s.rom_patch_path, &patch, &patch_length))
        return refuse_patch(m, kRomPatchReadFailedText);

    uint8_t* patched = nullptr;
    size_t patched_length = 0;
    if (!rom_patch_apply(source.get(), source_length, patch.get(), patch_length, &patched, &patched_length))
        return refuse_patch(m, kRomPatchRejectedText);
    const Buffer result(patched);
    source.reset();

    char patch_sha1[41];
    char result_sha1[41];
    sha1_hex(patch.get(), patch_length, patch_sha1);
    sha1_hex(result.get(), patched_length, result_sha1);
    // Hosts may write the expected digest in upper case.
    if (has_text(m->rom_patch_expected_sha1) && !lps_streq_ci(result_sha1, m->rom_patch_expected_sha1))
        return refuse_patch(m, kRomPatchWrongReleaseText);

    const char* folder = m->rom_patch_cache_dir;
    const size_t folder_length = std::strlen(folder);
    const bool has_separator = folder[folder_length - 1] == '/' || folder[folder_length - 1] == '\\';
    char cache_path[kPatchedPathMax + 1];
    const int length = std::snprintf(cache_path, sizeof cache_path, "%s%s%s-%s%s", folder, has_separator ? "" : "/",
                                     m->game_sha1_text, patch_sha1, lm_path_extension(m->game_path));
    if (length < 0 || static_cast<size_t>(length) > kPatchedPathMax)
        return refuse_patch(m, kRomPatchCachePathTooLongText);

    // The host names the cache folder; on a first run it may not exist yet.
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!CorvalithV4::write_file_atomic(cache_path, bytes_of(result, patched_length)))
        return refuse_patch(m, kRomPatchCacheWriteFailedText);

    safe_copy(m->patched_rom_path, sizeof m->patched_rom_path, cache_path);
    safe_copy(m->patched_rom_checksum, sizeof m->patched_rom_checksum, result_sha1);
    safe_copy(s.rom_patch_checksum, sizeof s.rom_patch_checksum, result_sha1);
    std::snprintf(s.rom_patch_crc, sizeof s.rom_patch_crc, "%08x", orbelui_crc32_compute(result.get(), patched_length));
    safe_copy(s.rom_patch_source_path, sizeof s.rom_patch_source_path, m->game_path);
    safe_copy(m->rom_patch_message, sizeof m->rom_patch_message, kRomPatchPreparedText);
    return 1;
}

// ---- MSU-1 copy ----

void launcher_model_apply_msu1_patch(LauncherModel* model)
{
    if (!model || !model->msu1_patch_pending || !model->game_selected) return;
    LauncherModel* m = model;
    Buffer game, patch;
    size_t game_length = 0, patch_length = 0;
    if (!read_whole(m->game_path, &game, &game_length) || !read_whole(m->msu1_patch_path, &patch, &patch_length))
        return;
    uint8_t* patched = nullptr;
    size_t patched_length = 0;
    // A failed patch or write leaves the offer open and the original game
    // selected: a partial ROM must never become the game.
    if (!ips_apply(game.get(), game_length, patch.get(), patch_length, &patched, &patched_length)) {
        std::fprintf(stderr, "launcher: IPS patch failed (%s)\n", m->msu1_patch_path);
        return;
    }
    const Buffer result(patched);
    char target[kMsu1PathBytes];
    if (!lm_msu1_target_path(m->game_path, target) ||
        !CorvalithV4::write_file_atomic(target, bytes_of(result, patched_length))) {
        std::fprintf(stderr, "launcher: cannot write %s\n", target);
        return;
    }
    std::fprintf(stderr, "launcher: wrote MSU-1 patched ROM: %s\n", target);
    m->msu1_patch_applied = 1;
    launcher_model_set_rom(m, target);
}

// ---- file utilities ----

int lm_copy_file(const char* from, const char* to)
{
    if (!has_text(to)) return 0;
    Buffer bytes;
    size_t length = 0;
    if (!read_whole(from, &bytes, &length)) return 0;
    return CorvalithV4::write_file_atomic(to, bytes_of(bytes, length)) ? 1 : 0;
}

int lm_read_whole_file(const char* path, uint8_t** out, size_t* out_size)
{
    if (!out || !out_size) return 0;
    *out = nullptr;
    *out_size = 0;
    if (!has_text(path)) return 0;
    const int fd = CorvalithV4::open_regular_file(path);
    if (fd < 0) return 0;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || static_cast<uint64_t>(info.st_size) > kRomPatchMaxBytes) {
        ::close(fd);
        return 0;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    Buffer bytes(static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1)));
    size_t got = 0;
    bool failed = !bytes;
    while (!failed && got < size) {
        const ssize_t n = ::read(fd, bytes.get() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = true;
            break;
        }
        got += static_cast<size_t>(n);
    }
    // A file that changed size under the read is not the file that was sized.
    uint8_t probe = 0;
    ssize_t extra = 0;
    while (!failed && (extra = ::read(fd, &probe, 1)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (failed || extra != 0) return 0;
    *out = bytes.release();
    *out_size = size;
    return 1;
}

const char* lm_path_extension(const char* path)
{
    const char* extension = path ? own_extension(path) : nullptr;
    return extension ? extension : ".rom";
}

int lm_msu1_target_path(const char* game_path, char* out)
{
    if (!out) return 0;
    out[0] = '\0';
    if (!game_path) return 0;
    const char* name = file_name_of(game_path);
    // A name without a usable extension is kept whole and the copy gets ".rom".
    const char* extension = own_extension(game_path);
    const size_t base_length = extension ? static_cast<size_t>(extension - name) : std::strlen(name);
    const int length = std::snprintf(out, kMsu1PathBytes, "%.*s%.*s.msu1%s", static_cast<int>(name - game_path),
                                     game_path, static_cast<int>(base_length), name, lm_path_extension(game_path));
    return length >= 0 && static_cast<size_t>(length) < kMsu1PathBytes;
}
