// Choosing the game file: its name and size texts, the checksums of a
// cartridge image against the host's tables (with copier and iNES headers
// skipped), the host's verdict on a disc image (or the built-in fallback), the
// memory-card summaries, and the two gates the pages read: may Play start, and
// is the disc acceptable for netplay. Records the host fills are read within
// their own bounds, whether or not the host terminated its texts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "config/regular_file.h"
#include "launcher/model/launcher_model.h"
#include "launcher/model/launcher_texts.h"
#include "launcher/model/launcher_tools.h"
#include "runtime/core/psx_hash.h"

namespace {

bool is_disc_profile(const LauncherModel* m) { return m->profile && m->profile->disc_media == 1; }

const char* file_name_of(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

// Compares a host SHA-1 text with our lower-case digest: exactly 40
// characters, letters of the host's text folded to lower case.
bool sha1_text_matches(const char* entry, const char* digest_hex)
{
    if (!entry || strnlen(entry, 41) != 40) return false;
    for (int i = 0; i < 40; ++i) {
        char c = entry[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != digest_hex[i]) return false;
    }
    return true;
}

void hash_cartridge(LauncherModel* m, FILE* file, long size)
{
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    if (!bytes) return;
    if (std::fseek(file, 0, SEEK_SET) != 0) return;
    if (std::fread(bytes.get(), 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) return;

    // Dumps made with a copier carry a 512-byte header; iNES images a 16-byte one.
    size_t skip = 0;
    if (size % 1024 == 512)
        skip = 512;
    else if (size > 16 && std::memcmp(bytes.get(), "NES\x1A", 4) == 0)
        skip = 16;
    const uint8_t* image = bytes.get() + skip;
    const size_t length = static_cast<size_t>(size) - skip;

    m->crc_match = m->has_expected_crc32 && orbelui_crc32_compute(image, length) == m->expected_crc32;

    uint8_t sha256[32];
    orbelui_sha256_compute(image, length, sha256);
    for (uint64_t i = 0; i < m->known_sha256_count && !m->sha256_match; ++i)
        m->sha256_match = std::memcmp(m->known_sha256[i], sha256, sizeof sha256) == 0;

    if (m->known_sha1_count > 0) {
        uint8_t sha1[20];
        orbelui_sha1_compute(image, length, sha1);
        psx_hex_lower(sha1, sizeof sha1, m->game_sha1_text);
        for (uint64_t i = 0; i < m->known_sha1_count && !m->sha1_match; ++i)
            m->sha1_match = sha1_text_matches(m->known_sha1[i], m->game_sha1_text);
    }
}

void clear_disc_verdict(LauncherModel* m)
{
    m->disc_serial[0] = '\0';
    m->disc_region[0] = '\0';
    m->disc_iso_ok = 0;
    m->disc_verdict = 0;
    m->disc_tracks = 0;
    m->disc_netplay_ok = 0;
    m->disc_fingerprint[0] = '\0';
    m->disc_message[0] = '\0';
}

void store_disc_verdict(LauncherModel* m, const OrbelLauncherCDiscVerify& v)
{
    safe_copy_field(m->disc_serial, sizeof m->disc_serial, v.serial);
    safe_copy_field(m->disc_region, sizeof m->disc_region, v.region);
    m->disc_iso_ok = v.iso_ok != 0;
    m->disc_verdict = v.verdict;
    m->disc_tracks = v.tracks;
    m->disc_netplay_ok = v.netplay_ok;
    safe_copy_field(m->disc_fingerprint, sizeof m->disc_fingerprint, v.fingerprint);
    safe_copy_field(m->disc_message, sizeof m->disc_message, v.message);
}

void judge_disc(LauncherModel* m)
{
    clear_disc_verdict(m);
    if (m->verify_disc && m->game_selected) {
        OrbelLauncherCDiscVerify verdict{};
        if (m->verify_disc(m->game_path, &verdict)) {
            store_disc_verdict(m, verdict);
            return;
        }
    }
    if (m->profile->identify_game) {
        OrbelLauncherCDiscVerify verdict{};
        if (m->profile->identify_game(m, &verdict)) {
            store_disc_verdict(m, verdict);
            return;
        }
    }
    if (!m->game_selected) return;
    // Without a judge the disc is taken for the game this build was made for.
    safe_copy(m->disc_serial, sizeof m->disc_serial, "SCUS-90577");
    safe_copy(m->disc_region, sizeof m->disc_region, m->game_region && m->game_region[0] ? m->game_region : "NTSC-U");
    m->disc_iso_ok = 1;
    m->disc_verdict = 1;
}

} // namespace

void launcher_model_set_rom(LauncherModel* model, const char* path)
{
    if (!model) return;
    LauncherModel* m = model;
    // A path cut to the field would name another file, or none: it is not taken.
    const bool fits = path && std::strlen(path) < sizeof m->game_path;
    safe_copy(m->game_path_message, sizeof m->game_path_message, path && path[0] && !fits ? kGamePathTooLongText : "");
    m->game_selected = fits && path[0];
    safe_copy(m->game_path, sizeof m->game_path, m->game_selected ? path : "");
    m->game_sha1_text[0] = '\0';
    m->patched_rom_path[0] = '\0';
    m->patched_rom_checksum[0] = '\0';
    m->game_size_text[0] = '\0';
    m->crc_match = m->sha256_match = m->sha1_match = 0;
    safe_copy(m->game_file_name, sizeof m->game_file_name, m->game_selected ? file_name_of(m->game_path) : "(none)");

    // Only a regular file is opened: the remembered game file may be a FIFO
    // or a device by now, which must neither hang the start nor feed the
    // hash without end.
    const int fd = m->game_selected ? CorvalithV4::open_regular_file(m->game_path) : -1;
    if (fd >= 0) {
        if (FILE* file = fdopen(fd, "rb")) {
            long size = 0;
            if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
            if (size > 0) {
                std::snprintf(m->game_size_text, sizeof m->game_size_text, "%.2f MB (%ld Mbit)",
                              static_cast<double>(size) / 1048576.0, size / 131072);
                if (!is_disc_profile(m)) hash_cartridge(m, file, size);
            }
            std::fclose(file);
        } else {
            close(fd);
        }
    }
    if (!m->game_size_text[0]) safe_copy(m->game_size_text, sizeof m->game_size_text, kUnreadableSizeText);

    if (is_disc_profile(m)) judge_disc(m);

    if (m->offer_msu1 && m->msu1_patch_path && m->game_selected && m->crc_match)
        m->msu1_patch_pending = !m->msu1_patch_applied;
    else
        m->msu1_patch_pending = 0;
}

void lm_inspect_memcard(LauncherModel* model, int slot)
{
    if (!model || slot < 0 || slot > 1) return;
    model->memcard_formatted[slot] = 0;
    model->memcard_inspected[slot] = 0;
    const char* path = model->settings.memcard_path[slot];
    // A missing file is a card still to be made; a folder or a FIFO is none.
    struct stat info {};
    const char* refusal = path[0] && ::stat(path, &info) == 0 && !S_ISREG(info.st_mode)
                              ? (S_ISDIR(info.st_mode) ? kCardIsFolderText : kCardNotAFileText)
                              : "";
    safe_copy(model->memcard_message[slot], sizeof model->memcard_message[slot], refusal);
    if (!model->inspect_memcard || !path[0]) return;
    OrbelLauncherCMemcard card{};
    if (!model->inspect_memcard(path, &card)) return;
    uint16_t mask = 0;
    for (int block = 0; block < 15; ++block)
        if (card.block_used[block]) mask = static_cast<uint16_t>(mask | (1u << block));
    model->memcard_used_mask[slot] = mask;
    model->memcard_formatted[slot] = card.formatted != 0;
    model->memcard_inspected[slot] = 1;
}

int launcher_model_can_launch(const LauncherModel* model)
{
    if (!model || !model->game_selected) return 0;
    const LauncherModel* m = model;
    if (std::strcmp(m->game_size_text, kUnreadableSizeText) == 0) return 0;
    if (m->rom_patch_supported && m->settings.rom_patch_enabled && !m->settings.rom_patch_path[0]) return 0;
    if (is_disc_profile(m)) {
        if (m->disc_verdict == 0 || m->disc_verdict == 3) return 0;
    } else {
        if (m->has_expected_crc32 && !m->crc_match) return 0;
        if (m->known_sha256_count > 0 && !m->sha256_match) return 0;
        if (m->known_sha1_count > 0 && !m->sha1_match) return 0;
    }
    if (m->offer[kOfferBios] && !m->bios_ok) return 0;
    return m->job_running ? 0 : 1;
}

bool launcher_model_netplay_disc_ok(const LauncherModel* model)
{
    if (!model || !model->netplay_enabled) return false;
    if (!is_disc_profile(model)) return true;
    return model->game_selected && model->disc_verdict == 1 && model->disc_netplay_ok && model->disc_fingerprint[0];
}
