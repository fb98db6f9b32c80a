// Disc identity: one call that resolves the picked path, mounts the image, and
// records its TOC fingerprint, ISO9660 header, boot serial, region, optional
// CRC-32 and the netplay verdict. It never prints; every finding goes into the
// record. The scans are bounded (8,192 sectors of a CHD, 16 MiB of a file);
// only the optional CRC reads a whole image.
#include "runtime/core/psx_hash.h"
#include "runtime/disc/cd_sector.h"
#include "runtime/disc/chd_file.h"
#include "runtime/disc/disc.h"
#include "runtime/disc/disc_messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace CorvalithV4 {

namespace {

constexpr uint32_t kChdScanSectors = 8192;
constexpr uint64_t kFileScanBytes = 16ull << 20;
constexpr size_t kCrcPieceBytes = 1u << 20;
constexpr uint64_t kRawHeaderOffset = 16ull * 2352 + 24;
constexpr uint64_t kCookedHeaderOffset = 16ull * 2048;

struct RegionPrefix {
    const char* prefix;
    const char* region;
};

constexpr RegionPrefix kRegionPrefixes[] = {
    {"SCUS", "NTSC-U"}, {"SLUS", "NTSC-U"}, {"LSP9", "NTSC-U"}, {"SCES", "PAL"},    {"SLES", "PAL"},
    {"SCED", "PAL"},    {"SLED", "PAL"},    {"SCPS", "NTSC-J"}, {"SLPS", "NTSC-J"}, {"SLPM", "NTSC-J"},
    {"SCPM", "NTSC-J"}, {"ESPM", "NTSC-J"},
};

char ascii_upper(uint8_t c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : char(c);
}

bool is_primary_descriptor(const uint8_t* sector)
{
    return sector[0] == 1 && std::memcmp(sector + 1, "CD001", 5) == 0 && sector[6] == 1;
}

// Bytes 40-71 without trailing blanks and tabs, and without trailing NUL
// bytes too: the field is meant to be padded with blanks, but images made by
// some tools pad it with NULs, and an identifier that carried them would
// differ from the same name padded with blanks and be cut at the first NUL
// wherever it is copied into a C string.
std::string volume_id_of(const uint8_t* descriptor)
{
    std::string id(reinterpret_cast<const char*>(descriptor + 40), 32);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t' || id.back() == '\0')) id.pop_back();
    return id;
}

// Whether needle (upper-case ASCII) occurs in the bytes, ignoring ASCII case.
bool contains_ascii_ci(const std::vector<uint8_t>& bytes, const std::string& needle)
{
    if (needle.empty() || bytes.size() < needle.size()) return false;
    const size_t last = bytes.size() - needle.size();
    for (size_t i = 0; i <= last; ++i) {
        size_t k = 0;
        while (k < needle.size() && bytes[i + k] < 0x80 && ascii_upper(bytes[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

std::string scan_boot_serial(const std::vector<uint8_t>& bytes)
{
    static const char kMarker[] = "CDROM:";
    const size_t n = bytes.size();
    if (n < 7) return {};
    for (size_t at = 0; at + 6 < n; ++at) {
        size_t k = 0;
        while (k < 6 && bytes[at + k] < 0x80 && ascii_upper(bytes[at + k]) == kMarker[k]) ++k;
        if (k != 6) continue;
        size_t pos = at + 6;
        while (pos < n && (bytes[pos] == '/' || bytes[pos] == '\\')) ++pos;
        std::string collected;
        while (pos < n && collected.size() < 33) {
            const uint8_t c = bytes[pos];
            if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
            collected += char(c);
            ++pos;
        }
        const size_t slash = collected.find_last_of("/\\");
        if (slash != std::string::npos) collected.erase(0, slash + 1);
        std::string kept;
        for (char c : collected)
            if (std::isalnum(static_cast<unsigned char>(c))) kept += ascii_upper(uint8_t(c));
        if (kept.size() >= 9 &&
            std::all_of(kept.begin(), kept.begin() + 4, [](char c) { return std::isalpha((unsigned char)c); }) &&
            std::all_of(kept.begin() + 4, kept.begin() + 9, [](char c) { return std::isdigit((unsigned char)c); }))
            return kept.substr(0, 4) + "-" + kept.substr(4, 5);
    }
    return {};
}

std::string region_from_serial(const std::string& serial)
{
    if (serial.size() < 4) return {};
    std::string prefix;
    for (int i = 0; i < 4; ++i) prefix += ascii_upper(uint8_t(serial[size_t(i)]));
    for (const RegionPrefix& r : kRegionPrefixes)
        if (prefix == r.prefix) return r.region;
    return {};
}

bool expected_id_found(const std::vector<uint8_t>& bytes, const std::string& expected, const std::string& boot_serial)
{
    std::string e;
    for (char c : expected) e += ascii_upper(uint8_t(c));
    std::string a = e;
    if (e.size() == 10 && e[4] == '-') a = e.substr(0, 4) + "_" + e.substr(5, 3) + "." + e.substr(8, 2);
    return contains_ascii_ci(bytes, e) || contains_ascii_ci(bytes, a) || (!boot_serial.empty() && boot_serial == e);
}

// The boot serial, the expected-id search and the region from the scanned
// start of the disc; a failed scan leaves its message and the region falls
// back to the expected id.
void apply_boot_scan(DiscIdentity& id, bool scanned, const std::vector<uint8_t>& scan, const std::string& expected,
                     const std::string& failure)
{
    if (!scanned) {
        id.message = failure;
    } else {
        id.boot_serial = scan_boot_serial(scan);
        if (id.id_check_requested) id.expected_id_found = expected_id_found(scan, expected, id.boot_serial);
    }
    id.region = region_from_serial(!id.boot_serial.empty() ? id.boot_serial : expected);
}

std::string toc_fingerprint(const PS1::ISOReader& reader, int32_t track_count, uint32_t lead_out)
{
    std::string text = "corvalith-toc-v1\ntracks=" + std::to_string(track_count) + "\nleadout=" +
                       std::to_string(lead_out) + "\n";
    for (int32_t i = 1; i <= track_count; ++i) {
        const PS1::CDTrack* track = nullptr;
        for (const PS1::CDTrack& t : reader.tracks)
            if (t.number == i) {
                track = &t;
                break;
            }
        text += "t=" + std::to_string(i) + ",a=" + (track && track->audio ? "1" : "0") +
                ",start=" + std::to_string(track ? track->start_lba : 0u) +
                ",pregap=" + std::to_string(track ? track->pregap_lba : 0u) + "\n";
    }
    char hex[65];
    psx_sha256_hex(text.data(), text.size(), hex);
    return hex;
}

// A fixed failure text followed by the reader's reason, made a sentence: the
// text names the kind of failure, the reason the file and what is wrong in it.
std::string with_reason(const char* text, const std::string& reason)
{
    if (reason.empty()) return text;
    std::string sentence = reason;
    sentence[0] = ascii_upper(uint8_t(sentence[0]));
    if (sentence.back() != '.') sentence += '.';
    return std::string(text) + " " + sentence;
}

// Why the last sector read of a mounted CHD failed: what the CHD layer found
// wrong in the hunk (a checksum, data that does not decode, a short file).
std::string chd_read_error(const PS1::ISOReader& reader)
{
    return reader.chd ? PS1::chd_last_error(reader.chd->file.get()) : std::string();
}

// The netplay step at an exit: with an expectation the verdict is evaluated;
// without one only a failed open counts against it.
void netplay_step(DiscIdentity& id, const NetplayDiscExpect* netplay, bool open_failed)
{
    if (netplay)
        apply_netplay_disc_expect(id, *netplay);
    else if (open_failed && !id.toc_opened)
        id.netplay_ok = false;
}

void identify_chd(DiscIdentity& id, const DiscPathResolution& res, const std::string& expected,
                  uint32_t expected_crc, bool compute_crc, const NetplayDiscExpect* requested)
{
    using namespace disc_text;
    // A CHD carries the whole table of contents of the dump it was made from,
    // so the full-cue demand (aimed at bare track files) is met; track count,
    // lead-out and fingerprint still have to match.
    NetplayDiscExpect chd_expect;
    const NetplayDiscExpect* netplay = nullptr;
    if (requested) {
        chd_expect = *requested;
        chd_expect.require_full_cue = false;
        netplay = &chd_expect;
    }
    PS1::ISOReader reader;
    if (!reader.Open(res.mount_path)) {
        id.message = with_reason(kChdOpenFailed, reader.last_error);
        netplay_step(id, netplay, true);
        return;
    }
    id.opened = true;
    uint8_t sector[PS1::kCdUserDataBytes];
    const bool header_read = reader.ReadSector(16, sector);
    if (!header_read || !is_primary_descriptor(sector)) {
        id.message = header_read ? kChdNoHeader : with_reason(kChdNoHeader, chd_read_error(reader));
        id.region = region_from_serial(expected);
        netplay_step(id, netplay, false);
        return;
    }
    id.iso_header = true;
    id.volume_id = volume_id_of(sector);

    const uint32_t lead_out = reader.LeadOutLba();
    const uint32_t count = std::min(lead_out, kChdScanSectors);
    std::vector<uint8_t> scan(size_t(count) * PS1::kCdUserDataBytes);
    bool scanned = true;
    for (uint32_t lba = 0; lba < count && scanned; ++lba)
        scanned = reader.ReadSector(lba, scan.data() + size_t(lba) * PS1::kCdUserDataBytes);
    apply_boot_scan(id, scanned, scan, expected, scanned ? "" : with_reason(kChdScanFailed, chd_read_error(reader)));

    if (compute_crc) {
        uint32_t crc = 0xFFFFFFFFu;
        uint8_t raw[PS1::kCdRawSectorBytes];
        for (uint32_t lba = 0; lba < lead_out; ++lba) {
            if (!reader.ReadRawSector(lba, raw)) {
                id.message = with_reason(kChdRawFailed, chd_read_error(reader));
                netplay_step(id, netplay, false);
                return;
            }
            crc = crc32_update(crc, raw, sizeof raw);
        }
        id.crc32 = lead_out == 0 ? 0 : ~crc;
        id.crc_computed = true;
        if (id.crc_check_requested) id.crc_matched = id.crc32 == expected_crc;
    }
    netplay_step(id, netplay, false);
}

// Where the disc's first data sector lies in the data file (past a first
// track's pregap that the file keeps) and the bytes of a sector there, as
// the mount found them; zeros when the mount says nothing.
struct DataLayout {
    uint64_t start_sector = 0;
    uint32_t sector_bytes = 0;
};

DataLayout data_layout_in_file(const PS1::ISOReader& reader, const std::string& data_path)
{
    for (const PS1::CDTrack& t : reader.tracks) {
        if (t.audio) continue;
        for (const PS1::BinSegment& seg : reader.segments) {
            const int64_t at = int64_t(t.start_lba) - seg.first_lba;
            if (at >= 0 && at < int64_t(seg.sector_count))
                return seg.path == data_path ? DataLayout{uint64_t(at), seg.sector_bytes} : DataLayout{};
        }
        return {};
    }
    return {};
}

// mount_error: why the reader could not mount the image ("" when it did).
void identify_file(DiscIdentity& id, const DiscPathResolution& res, const std::string& expected,
                   uint32_t expected_crc, bool compute_crc, const NetplayDiscExpect* netplay, const DataLayout& layout,
                   const std::string& mount_error)
{
    using namespace disc_text;
    // A cue sheet that resolved to no track file holds no disc data itself:
    // read as an image it would only lack a header, and the reason the
    // resolution found (missing or refused files, a damaged sheet) would be lost.
    const bool unresolved_cue =
        !res.via_cue && !res.fell_back_to_image && path_has_extension_ci(res.data_path, ".cue");
    std::error_code ec;
    std::ifstream in;
    if (!unresolved_cue && std::filesystem::is_regular_file(res.data_path, ec) && !ec)
        in.open(res.data_path, std::ios::binary | std::ios::ate);
    if (!in.is_open() || !in) {
        // The mount failed on the same file: its reason says which file and
        // why (not there, no regular file, unreadable).
        id.message = !res.message.empty() ? res.message : with_reason(kFileOpenFailed, mount_error);
        netplay_step(id, netplay, true);
        return;
    }
    id.opened = true;
    const uint64_t size = static_cast<uint64_t>(std::max<std::streamoff>(0, in.tellg()));

    auto read_at = [&](uint64_t offset, uint8_t* out, size_t length) {
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        if (!in) return false;
        in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(length));
        return in.gcount() == static_cast<std::streamsize>(length);
    };
    uint8_t sector[PS1::kCdUserDataBytes];
    auto header_at = [&](uint64_t offset) {
        return size >= offset + sizeof sector && read_at(offset, sector, sizeof sector) &&
               is_primary_descriptor(sector);
    };
    const uint64_t first = layout.start_sector;
    // A 2,336-byte sector holds its user data after the 8-byte subheader.
    bool header = layout.sector_bytes == PS1::kCdMode2SectorBytes &&
                  header_at((first + 16) * PS1::kCdMode2SectorBytes + 8);
    if (!header) header = header_at(kRawHeaderOffset + first * PS1::kCdRawSectorBytes);
    if (!header) header = header_at(kCookedHeaderOffset + first * PS1::kCdUserDataBytes);
    if (!header) {
        // Where the image neither mounts nor shows a header, the reason the
        // mount gave (an empty or short file, a bad .sbi) says most.
        if (id.toc_opened || id.message.empty()) id.message = kFileNoHeader;
        id.region = region_from_serial(expected);
        netplay_step(id, netplay, false);
        return;
    }
    id.iso_header = true;
    id.volume_id = volume_id_of(sector);

    std::vector<uint8_t> scan(static_cast<size_t>(std::min(size, kFileScanBytes)));
    apply_boot_scan(id, read_at(0, scan.data(), scan.size()), scan, expected, kFileScanFailed);

    if (compute_crc) {
        uint32_t crc = 0xFFFFFFFFu;
        std::vector<uint8_t> piece(kCrcPieceBytes);
        in.clear();
        in.seekg(0);
        while (in) {
            in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
            const std::streamsize got = in.gcount();
            if (got <= 0) break;
            crc = crc32_update(crc, piece.data(), static_cast<size_t>(got));
        }
        id.crc32 = ~crc;
        id.crc_computed = true;
        if (id.crc_check_requested) id.crc_matched = id.crc32 == expected_crc;
    }
    netplay_step(id, netplay, false);
}

} // namespace

void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& expect)
{
    using namespace disc_text;
    id.netplay_ok = true;
    id.netplay_message.clear();
    char text[160];
    if (!id.toc_opened) {
        id.netplay_ok = false;
        id.netplay_message = kNetTocClosed;
    } else if (expect.require_full_cue && (id.fell_back_to_image || !id.via_cue)) {
        id.netplay_ok = false;
        id.netplay_message = kNetNeedFullCue;
    } else if (expect.track_count >= 1 && expect.track_count != id.track_count) {
        std::snprintf(text, sizeof text, kNetTrackCountFormat, id.track_count, expect.track_count);
        id.netplay_ok = false;
        id.netplay_message = text;
    } else if (expect.check_lead_out && expect.lead_out_lba != id.lead_out_lba) {
        std::snprintf(text, sizeof text, kNetLeadOutFormat, id.lead_out_lba, expect.lead_out_lba);
        id.netplay_ok = false;
        id.netplay_message = text;
    } else if (!expect.toc_fingerprint.empty() && expect.toc_fingerprint != id.toc_fingerprint) {
        id.netplay_ok = false;
        id.netplay_message = kNetFingerprint;
    }
}

DiscIdentity identify_disc(const std::string& path, const std::string& expected_serial, uint32_t expected_crc32,
                           bool check_crc, bool compute_crc, const NetplayDiscExpect* netplay)
{
    DiscIdentity id;
    id.id_check_requested = !expected_serial.empty();
    id.crc_check_requested = check_crc;
    const DiscPathResolution res = resolve_disc_path(path);
    id.via_cue = res.via_cue;
    id.fell_back_to_image = res.fell_back_to_image;
    id.redirected_to_cue = res.redirected_to_cue;
    DataLayout layout;
    std::string mount_error;
    {
        PS1::ISOReader reader;
        if (reader.Open(res.mount_path)) {
            id.toc_opened = true;
            id.track_count = std::max<int32_t>(1, static_cast<int32_t>(reader.tracks.size()));
            id.lead_out_lba = reader.LeadOutLba();
            id.toc_fingerprint = toc_fingerprint(reader, id.track_count, id.lead_out_lba);
            layout = data_layout_in_file(reader, res.data_path);
        } else {
            mount_error = reader.last_error;
            id.message = with_reason(disc_text::kTocMountFailed, mount_error);
        }
    }
    if (path_has_extension_ci(res.mount_path, ".chd"))
        identify_chd(id, res, expected_serial, expected_crc32, compute_crc, netplay);
    else
        identify_file(id, res, expected_serial, expected_crc32, compute_crc, netplay, layout, mount_error);
    return id;
}

} // namespace CorvalithV4
