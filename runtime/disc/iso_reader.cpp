// The disc-image reader: random access by LBA to the sectors of a CHD file, a
// cue sheet of BINARY track files, or one raw (2,352-byte) or cooked (2,048-byte)
// image, plus the track list, the ISO9660 primary volume descriptor and the
// .sbi subchannel replacements. A track file holds 2,352-, 2,048- or
// 2,336-byte sectors; the disc begins at the first track's INDEX 01, and gaps
// that no file holds (PREGAP, POSTGAP, a pregap the CHD does not store) read
// as zeros. Every read is checked against the mounted extent; nothing in an
// image file sizes a read or an allocation unchecked. Writing images and
// non-BINARY cue payloads are left out.
#include "runtime/disc/cd_sector.h"
#include "runtime/disc/chd_file.h"
#include "runtime/disc/disc.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "config/regular_file.h"

namespace PS1 {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kChdMetaTextBytes = 255;
constexpr int kMaxTracks = 99;
constexpr int64_t kMaxPregapFrames = 100 * 4500; // longer than any disc
// One past the last sector an MSF address can name (99:59:74).
constexpr uint64_t kMaxDiscSectors = 100 * 4500 - kCdPregapFrames;
constexpr size_t kSbiRecordBytes = 14;
constexpr size_t kMaxSbiBytes = 4 + kSbiRecordBytes * 100 * 4500; // a record for every sector of 100 minutes

struct ModeName {
    const char* text;
    CHDTrackMode mode;
};

constexpr ModeName kChdModes[] = {
    {"MODE1", CHD_MODE1},
    {"MODE1_RAW", CHD_MODE1_RAW},
    {"MODE2", CHD_MODE2},
    {"MODE2_FORM1", CHD_MODE2_FORM1},
    {"MODE2_FORM2", CHD_MODE2_FORM2},
    {"MODE2_FORM_MIX", CHD_MODE2_FORM_MIX},
    {"MODE2_RAW", CHD_MODE2_RAW},
    {"AUDIO", CHD_AUDIO},
};

bool has_descriptor_signature(const uint8_t* sector)
{
    return sector[0] == 1 && std::memcmp(sector + 1, "CD001", 5) == 0;
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int bcd_value(uint8_t bcd)
{
    if (bcd > 0x9F || (bcd & 0x0F) > 9) return -1;
    return (bcd >> 4) * 10 + (bcd & 0x0F);
}

bool begins_with_sync(std::ifstream& stream, uint64_t size)
{
    uint8_t sync[sizeof kCdSyncPattern];
    if (size < sizeof sync) return false;
    stream.clear();
    stream.seekg(0);
    const bool read = static_cast<bool>(stream.read(reinterpret_cast<char*>(sync), sizeof sync));
    stream.clear();
    return read && std::memcmp(sync, kCdSyncPattern, sizeof sync) == 0;
}

// A file whose size fits both sector sizes is raw unless it carries a volume
// descriptor where a cooked image has one and not where a raw image has one.
// A size that is no whole number of raw sectors is cooked, unless the file
// begins with a raw sector's sync pattern: a raw dump cut off inside its last
// sector, whose whole sectors must not be read at cooked offsets.
int detect_raw(std::ifstream& stream, uint64_t size)
{
    auto bytes_at = [&](uint64_t offset, uint8_t* probe, size_t length) {
        if (offset + length > size) return false;
        stream.clear();
        stream.seekg(static_cast<std::streamoff>(offset));
        bool ok = static_cast<bool>(stream.read(reinterpret_cast<char*>(probe), std::streamsize(length)));
        stream.clear();
        return ok;
    };
    if (size % kCdRawSectorBytes != 0) return begins_with_sync(stream, size) ? 1 : 0;
    if (size % kCdUserDataBytes != 0) return 1;
    auto signature_at = [&](uint64_t offset) {
        uint8_t probe[6] = {};
        return bytes_at(offset, probe, sizeof probe) && has_descriptor_signature(probe);
    };
    const bool cooked_header = signature_at(16ull * kCdUserDataBytes);
    const bool raw_header = signature_at(16ull * kCdRawSectorBytes + 24);
    return cooked_header && !raw_header ? 0 : 1;
}

// Every track file stays open for the mount, so a low limit on open
// descriptors shows here; the error says so rather than blame the file.
bool open_track_file(const std::string& file, std::ifstream& stream, std::string* error)
{
    errno = 0;
    stream.open(file, std::ios::binary | std::ios::ate);
    if (stream) return true;
    const int err = errno;
    *error = "cannot open \"" + file + "\"" + (err ? std::string(": ") + std::strerror(err) : "");
    if (err == EMFILE || err == ENFILE) *error += " (the limit on open file descriptors is reached)";
    return false;
}

} // namespace

void CHDFileCloser::operator()(chd_file* chd) const
{
    chd_close(chd);
}

ISOReader::~ISOReader()
{
    Close();
}

void ISOReader::Close()
{
    chd.reset();
    segments.clear();
    tracks.clear();
    sbi_q.clear();
    volume_id.clear();
    image_path.clear();
    root_dir_lba = 0;
    root_dir_size = 0;
    is_open = 0;
}

uint32_t ISOReader::LeadOutLba() const
{
    if (!is_open) return 0;
    if (chd) return chd->total_sectors;
    if (segments.empty()) return 0;
    const BinSegment& last = segments.back();
    return static_cast<uint32_t>(std::max<int64_t>(0, int64_t(last.first_lba) + last.sector_count));
}

bool ISOReader::Open(const std::string& path)
{
    Close();
    last_error.clear();
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        last_error = "\"" + path + "\" does not exist";
        return false;
    }
    if (!fs::is_regular_file(status)) {
        last_error = "\"" + path + "\" is not a regular file";
        return false;
    }
    bool ok = CorvalithV4::path_has_extension_ci(path, ".chd") ? OpenChd(path) : OpenFiles(path);
    if (!ok) {
        Close();
        return false;
    }
    if (!LoadSBICompanion(path)) {
        last_error = "the .sbi file next to \"" + path + "\" is malformed";
        Close();
        return false;
    }
    return true;
}

bool ISOReader::OpenChd(const std::string& path)
{
    const int fd = CorvalithV4::open_regular_file(path, &last_error);
    std::FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!file) {
        if (fd >= 0) close(fd);
        if (last_error.empty()) last_error = "cannot open \"" + path + "\"";
        return false;
    }
    chd_file* raw_handle = nullptr;
    if (chd_open_stdio(file, &raw_handle, &last_error) != kChdOk) return false;
    auto state = std::make_unique<CHDState>();
    state->file.reset(raw_handle);
    const ChdHeader* header = chd_get_header(raw_handle);
    if (header->hunk_bytes == 0 || header->hunk_bytes % kCdFrameBytes != 0) {
        last_error = "CHD hunk size is not a whole number of CD frames";
        return false;
    }
    state->hunk_bytes = header->hunk_bytes;
    state->frames_per_hunk = header->hunk_bytes / kCdFrameBytes;
    state->hunk_buffer.assign(header->hunk_bytes, 0);
    state->cached_hunk = -1;
    const uint64_t stored_frames = uint64_t(header->hunk_count) * state->frames_per_hunk;

    std::vector<CDTrack> found;
    uint64_t lba = 0;
    uint64_t frame = 0;
    for (int i = 0; i < kMaxTracks;) {
        std::string text;
        int track = 0, frames = 0, pregap = 0, postgap = 0;
        char type[64] = {}, subtype[64] = {}, pgtype[64] = {}, pgsub[64] = {};
        bool cht2 = false;
        ChdError rc = chd_get_metadata(raw_handle, kChdMetaTrack2, uint32_t(i), &text, kChdMetaTextBytes);
        if (rc == kChdOk) {
            cht2 = true;
            if (std::sscanf(text.c_str(),
                            "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s POSTGAP:%d",
                            &track, type, subtype, &frames, &pregap, pgtype, pgsub, &postgap) != 8) {
                last_error = "CHD track metadata \"" + text + "\" is malformed";
                return false;
            }
        } else {
            rc = chd_get_metadata(raw_handle, kChdMetaTrack, uint32_t(i), &text, kChdMetaTextBytes);
            if (rc == kChdMetadataNotFound) break;
            if (rc != kChdOk) {
                last_error = chd_last_error(raw_handle);
                return false;
            }
            if (std::sscanf(text.c_str(), "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &track, type, subtype,
                            &frames) != 4) {
                last_error = "CHD track metadata \"" + text + "\" is malformed";
                return false;
            }
        }
        const std::string which = "CHD track " + std::to_string(i + 1);
        if (track != i + 1 || frames < 1) {
            last_error = which + " metadata has a wrong number or no frames";
            return false;
        }
        const ModeName* mode = nullptr;
        for (const ModeName& m : kChdModes)
            if (std::strcmp(m.text, type) == 0) mode = &m;
        if (!mode) {
            last_error = which + " has an unknown type \"" + type + "\"";
            return false;
        }
        if (pregap < 0 || pregap > kMaxPregapFrames || postgap < 0 || postgap > kMaxPregapFrames) {
            last_error = which + " has an impossible pregap or postgap";
            return false;
        }
        // The data a track claims must be stored: its frames may not run past the
        // last hunk.
        if (frame + uint64_t(frames) > stored_frames) {
            last_error = which + " runs past the end of the CHD data";
            return false;
        }
        uint64_t start = lba;
        uint32_t in_data = 0;
        uint32_t skipped = 0;
        const bool stored_pregap = cht2 && pregap >= 1 && (pgtype[0] == 'V' || pgtype[0] == 'v');
        if (i == 0) {
            // The disc begins at the first track's INDEX 01: its pregap lies
            // before LBA 0, where no read reaches, stored or not.
            if (stored_pregap) skipped = static_cast<uint32_t>(std::min(frames, pregap));
        } else if (stored_pregap) {
            in_data = static_cast<uint32_t>(std::min(frames, pregap));
        } else if (pregap >= 1) {
            state->spans.push_back({uint32_t(lba), uint32_t(pregap), 0, mode->mode, 0});
            start = lba + uint64_t(pregap);
        }
        state->spans.push_back({uint32_t(start), uint32_t(frames) - skipped, frame + skipped, mode->mode, 1});
        found.push_back({track, uint8_t(mode->mode == CHD_AUDIO ? 1 : 0), uint32_t(start + in_data), uint32_t(lba)});
        frame += (uint64_t(frames) + 3) / 4 * 4; // every track is padded to four frames
        lba = start + uint64_t(frames - skipped);
        // A postgap, like a pregap the image does not store, is sectors of
        // the disc that read as zeros.
        if (postgap >= 1) {
            state->spans.push_back({uint32_t(lba), uint32_t(postgap), 0, mode->mode, 0});
            lba += uint64_t(postgap);
        }
        // Pregaps take no room in the file, so only this bounds the disc a
        // few bytes of metadata can describe (and a whole-disc read of it).
        if (lba > kMaxDiscSectors) {
            last_error = which + " ends past the longest disc (99:59:74)";
            return false;
        }
        i = track;
    }
    if (found.empty()) {
        last_error = "CHD has no CD track metadata";
        return false;
    }
    state->total_sectors = static_cast<uint32_t>(lba);
    image_path = path;
    tracks = std::move(found);
    chd = std::move(state);
    is_open = 1;
    if (!ParseVolumeDescriptor()) {
        volume_id.clear();
        root_dir_lba = 0;
        root_dir_size = 0;
    }
    return true;
}

bool ISOReader::OpenFiles(const std::string& path)
{
    std::vector<std::string> files;
    CorvalithV4::CueSheet sheet;
    const bool cue = CorvalithV4::path_has_extension_ci(path, ".cue");
    if (cue) {
        sheet = CorvalithV4::parse_cue_sheet(path);
        if (!sheet.error.empty()) {
            last_error = "the cue sheet \"" + path + "\" cannot be used: " + sheet.error;
            return false;
        }
        if (!sheet.ok || sheet.files.empty()) {
            last_error = "the cue sheet \"" + path + "\" is unreadable or names no FILE";
            return false;
        }
        for (const CorvalithV4::CueFileRef& f : sheet.files) {
            if (!f.binary) {
                last_error = "the cue sheet names a non-BINARY file \"" + f.name + "\"";
                return false;
            }
            if (f.escapes) {
                last_error = "the cue sheet names a file outside its folder: \"" + f.name + "\"";
                return false;
            }
            if (!f.present) {
                last_error = "the cue sheet names a missing or non-regular file \"" + f.name + "\"";
                return false;
            }
            files.push_back(f.path);
        }
    } else {
        files.push_back(path);
    }

    // The sector size the sheet's tracks name for each file. Only what the
    // file's size cannot tell overrides it: an audio file is never cooked,
    // and a 2,336-byte file holds no sync to be recognised by.
    // A sheet whose types disagree with its files (MODE1/2048 over a raw
    // file, say) is common and reads by the file; so a file follows its
    // types only when all of its tracks name the same size.
    std::vector<int32_t> declared(files.size(), -1);
    std::vector<bool> all_audio(files.size(), true);
    for (const CorvalithV4::CueTrackRef& t : sheet.tracks) {
        if (t.file_index < 0 || size_t(t.file_index) >= files.size()) continue;
        const size_t f = size_t(t.file_index);
        all_audio[f] = all_audio[f] && t.audio;
        if (t.sector_bytes != 0 && t.sector_bytes != 2352 && t.sector_bytes != 2336 && t.sector_bytes != 2048) {
            last_error = "track " + std::to_string(t.track) + " of the cue sheet has " +
                         std::to_string(t.sector_bytes) + "-byte sectors, which a track file cannot be read in";
            return false;
        }
        declared[f] = declared[f] == -1 || declared[f] == t.sector_bytes ? t.sector_bytes : 0;
    }

    uint64_t next_lba = 0;
    for (size_t f = 0; f < files.size(); ++f) {
        const std::string& file = files[f];
        BinSegment seg;
        seg.path = file;
        if (!open_track_file(file, seg.stream, &last_error)) return false;
        const std::streamoff end = static_cast<std::streamoff>(seg.stream.tellg());
        if (end < 1) {
            last_error = "\"" + file + "\" is empty";
            return false;
        }
        const uint64_t size = static_cast<uint64_t>(end);
        seg.raw = detect_raw(seg.stream, size);
        seg.sector_bytes = seg.raw ? kCdRawSectorBytes : kCdUserDataBytes;
        if (declared[f] == int32_t(kCdRawSectorBytes) && all_audio[f]) {
            seg.raw = 1;
            seg.sector_bytes = kCdRawSectorBytes;
        } else if (declared[f] == int32_t(kCdMode2SectorBytes) && !begins_with_sync(seg.stream, size)) {
            // (A file that begins with a sync pattern is raw whatever the sheet says.)
            seg.raw = 1;
            seg.sector_bytes = kCdMode2SectorBytes;
        }
        seg.sector_count = static_cast<uint32_t>(size / seg.sector_bytes);
        seg.first_lba = static_cast<int32_t>(next_lba);
        next_lba += seg.sector_count;
        if (next_lba > INT32_MAX) {
            last_error = "the disc image is too large";
            return false;
        }
        segments.push_back(std::move(seg));
    }

    std::vector<const CorvalithV4::CueTrackRef*> placed;
    for (const CorvalithV4::CueTrackRef& t : sheet.tracks) {
        if (t.file_index < 0 || size_t(t.file_index) >= segments.size()) continue;
        const BinSegment& seg = segments[size_t(t.file_index)];
        // A track must start inside its file; anywhere else would put it on
        // another file's sectors or past the lead-out.
        for (const auto& [which, position, present] :
             {std::tuple{"01", t.index01, true}, std::tuple{"00", t.index00, t.has_index00}}) {
            if (present && (position < 0 || uint32_t(position) >= seg.sector_count)) {
                last_error = "track " + std::to_string(t.track) + ": INDEX " + which + " at sector " +
                             std::to_string(position) + " lies beyond the end of \"" + seg.path + "\" (" +
                             std::to_string(seg.sector_count) + " sectors)";
                return false;
            }
        }
        placed.push_back(&t);
    }

    // Where the files' sectors lie on the disc. Until here a sector's place
    // is its position in all files one after another. The disc begins at the
    // first track's INDEX 01: what its file holds before that (the pregap of
    // a dump that kept it) lies before LBA 0. PREGAP and POSTGAP add sectors
    // that no file holds; a gap inside a file cuts it in two segments.
    std::vector<int64_t> file_first, file_end;
    for (const BinSegment& seg : segments) {
        file_first.push_back(seg.first_lba);
        file_end.push_back(int64_t(seg.first_lba) + seg.sector_count);
    }
    auto stored = [&](const CorvalithV4::CueTrackRef& t, int32_t position) {
        return file_first[size_t(t.file_index)] + position;
    };
    auto gap_point = [&](const CorvalithV4::CueTrackRef& t) {
        return stored(t, t.has_index00 ? t.index00 : t.index01);
    };
    struct Gap {
        int64_t at; // the gap comes before this stored sector
        int64_t frames;
    };
    std::vector<Gap> gaps;
    const int64_t lead = placed.empty() ? 0 : stored(*placed.front(), placed.front()->index01);
    for (size_t k = 0; k < placed.size(); ++k) {
        const CorvalithV4::CueTrackRef& t = *placed[k];
        if (k > 0 && t.pregap > 0 && gap_point(t) > lead) gaps.push_back({gap_point(t), t.pregap});
        if (t.postgap > 0) {
            const bool next_in_file = k + 1 < placed.size() && placed[k + 1]->file_index == t.file_index;
            const int64_t at = next_in_file ? gap_point(*placed[k + 1]) : file_end[size_t(t.file_index)];
            if (at > lead) gaps.push_back({at, t.postgap});
        }
    }
    std::stable_sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.at < b.at; });
    auto disc_lba = [&](int64_t at) {
        int64_t lba = at - lead;
        for (const Gap& g : gaps)
            if (g.at <= at) lba += g.frames;
        return lba;
    };

    // Gaps take no room in the files, so only this bounds the disc a few
    // lines of a sheet can describe.
    if (!gaps.empty()) {
        int64_t total = (file_end.empty() ? 0 : file_end.back()) - lead;
        for (const Gap& g : gaps) total += g.frames;
        if (total > int64_t(kMaxDiscSectors)) {
            last_error = "the cue sheet's gaps make the disc longer than the longest disc (99:59:74)";
            return false;
        }
    }

    std::vector<BinSegment> laid;
    size_t next_gap = 0;
    int64_t shift = -lead;
    auto add_gaps_before = [&](int64_t at) {
        for (; next_gap < gaps.size() && gaps[next_gap].at <= at; ++next_gap) {
            BinSegment gap;
            gap.gap = 1;
            gap.raw = 1;
            gap.sector_bytes = kCdRawSectorBytes;
            gap.first_lba = static_cast<int32_t>(gaps[next_gap].at + shift);
            gap.sector_count = static_cast<uint32_t>(gaps[next_gap].frames);
            shift += gaps[next_gap].frames;
            laid.push_back(std::move(gap));
        }
    };
    for (BinSegment& seg : segments) {
        const int64_t first = seg.first_lba, end = first + seg.sector_count;
        const std::string path = seg.path;
        const int32_t raw = seg.raw;
        const uint32_t sector_bytes = seg.sector_bytes;
        for (int64_t at = first; at < end || at == first;) {
            add_gaps_before(at);
            const int64_t piece_end = next_gap < gaps.size() && gaps[next_gap].at < end ? gaps[next_gap].at : end;
            BinSegment piece;
            if (at == first) {
                piece = std::move(seg);
            } else {
                piece.path = path;
                piece.raw = raw;
                piece.sector_bytes = sector_bytes;
                if (!open_track_file(path, piece.stream, &last_error)) return false;
            }
            piece.file_sector = static_cast<uint32_t>(at - first);
            piece.first_lba = static_cast<int32_t>(at + shift);
            piece.sector_count = static_cast<uint32_t>(piece_end - at);
            laid.push_back(std::move(piece));
            at = piece_end;
            if (at == first) break; // an empty file: none is mounted, but keep the loop finite
        }
    }
    add_gaps_before(INT64_MAX);
    segments = std::move(laid);

    for (size_t k = 0; k < placed.size(); ++k) {
        const CorvalithV4::CueTrackRef& t = *placed[k];
        CDTrack track;
        track.number = t.track;
        track.audio = t.audio ? 1 : 0;
        track.start_lba = static_cast<uint32_t>(std::max<int64_t>(0, disc_lba(stored(t, t.index01))));
        const int64_t pregap = k > 0 && gap_point(t) > lead ? t.pregap : 0;
        track.pregap_lba = t.has_index00 || pregap > 0
                               ? static_cast<uint32_t>(std::max<int64_t>(0, disc_lba(gap_point(t)) - pregap))
                               : track.start_lba;
        tracks.push_back(track);
    }
    if (tracks.empty()) tracks.push_back({1, 0, 0, 0});
    image_path = segments.front().path;
    is_open = 1;

    uint8_t descriptor[kCdUserDataBytes];
    if (ReadSector(16, descriptor) && has_descriptor_signature(descriptor)) {
        ReadVolumeFields(descriptor);
    } else {
        volume_id.clear();
        root_dir_lba = 0;
        root_dir_size = 0;
    }
    return true;
}

void ISOReader::ReadVolumeFields(const uint8_t* descriptor)
{
    volume_id.clear();
    for (int i = 40; i < 72; ++i)
        if (descriptor[i] != 0 && descriptor[i] != ' ') volume_id += static_cast<char>(descriptor[i]);
    root_dir_lba = le32(descriptor + 158);
    root_dir_size = le32(descriptor + 166);
}

bool ISOReader::ParseVolumeDescriptor()
{
    uint8_t descriptor[kCdUserDataBytes];
    if (!ReadSector(16, descriptor) || !has_descriptor_signature(descriptor)) return false;
    ReadVolumeFields(descriptor);
    return true;
}

BinSegment* ISOReader::SegmentFor(uint32_t lba)
{
    for (BinSegment& seg : segments) {
        const int64_t first = seg.first_lba;
        if (int64_t(lba) >= first && int64_t(lba) < first + int64_t(seg.sector_count)) return &seg;
    }
    return nullptr;
}

namespace {

// Where a track of each mode keeps a sector inside its CHD frame. Cooked
// tracks store only their user part, from the start of the frame; the rest of
// the raw sector is derived (sync, header, EDC, ECC), so that a raw read of a
// cooked track gives the sector the disc carries rather than a shifted one.
struct StoredLayout {
    uint32_t raw_offset; // where the stored bytes belong in the raw sector
    uint32_t bytes;      // how many bytes the frame stores
    uint8_t data_mode;   // 1 or 2 for cooked data tracks, 0 when stored raw
    uint8_t form2;       // cooked mode 2 form 2
};

constexpr StoredLayout kStoredLayouts[] = {
    /* CHD_MODE1          */ {16, 2048, 1, 0},
    /* CHD_MODE1_RAW      */ {0, 2352, 0, 0},
    /* CHD_MODE2          */ {16, 2336, 2, 0},
    /* CHD_MODE2_FORM1    */ {24, 2048, 2, 0},
    /* CHD_MODE2_FORM2    */ {24, 2324, 2, 1},
    /* CHD_MODE2_FORM_MIX */ {16, 2336, 2, 0},
    /* CHD_MODE2_RAW      */ {0, 2352, 0, 0},
    /* CHD_AUDIO          */ {0, 2352, 0, 0},
};

// The whole raw sector of a stored frame: cooked tracks get the sync, header,
// EDC and ECC that the frame lacks, so that it equals the sector on the disc.
void frame_to_raw(CHDTrackMode mode, const uint8_t* frame, uint32_t lba, uint8_t* out)
{
    const StoredLayout& layout = kStoredLayouts[mode];
    if (mode == CHD_AUDIO) {
        // The image keeps CD audio as big-endian samples; callers get little-endian.
        // Four samples a step.
        constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
        for (uint32_t i = 0; i < kCdRawSectorBytes; i += 8) {
            uint64_t samples;
            std::memcpy(&samples, frame + i, 8);
            samples = (samples >> 8 & kLowBytes) | (samples & kLowBytes) << 8;
            std::memcpy(out + i, &samples, 8);
        }
        return;
    }
    if (layout.data_mode == 0) {
        std::memcpy(out, frame, kCdRawSectorBytes);
        return;
    }
    std::memset(out, 0, kCdRawSectorBytes);
    std::memcpy(out + layout.raw_offset, frame, layout.bytes);
    if (layout.form2) {
        out[18] = out[22] = 0x20; // the subheader was not stored; mark form 2
    }
    if (layout.data_mode == 1) {
        cd_sector_finish_mode1(out, lba);
    } else if (layout.bytes == 2336) {
        // Subheader, data, EDC and parity are all stored; only sync and header are missing.
        std::memcpy(out, kCdSyncPattern, sizeof kCdSyncPattern);
        cd_lba_to_bcd_msf(lba, out + 12);
        out[15] = 2;
    } else {
        cd_sector_finish_mode2(out, lba);
    }
}

// The stored frame of a sector, decoding its hunk unless it is the cached
// one, and the track mode of its span. *frame is null for a pregap that the
// image does not store.
bool chd_sector_frame(CHDState& chd, uint32_t lba, const uint8_t** frame, CHDTrackMode* mode)
{
    const CHDSpan* span = nullptr;
    for (const CHDSpan& s : chd.spans) {
        if (lba >= s.first_lba && uint64_t(lba) < uint64_t(s.first_lba) + s.sector_count) {
            span = &s;
            break;
        }
    }
    if (!span) return false;
    *mode = span->mode;
    *frame = nullptr;
    if (!span->has_data) return true;
    const uint64_t index = span->first_frame + (lba - span->first_lba);
    const uint64_t hunk = index / chd.frames_per_hunk;
    const size_t offset = size_t(index % chd.frames_per_hunk) * kCdFrameBytes;
    if (chd.hunk_buffer.size() < offset + kCdRawSectorBytes) return false;
    if (int64_t(hunk) != chd.cached_hunk) {
        const ChdHeader* header = chd_get_header(chd.file.get());
        if (hunk >= header->hunk_count ||
            chd_read(chd.file.get(), uint32_t(hunk), chd.hunk_buffer.data()) != kChdOk) {
            chd.cached_hunk = -1;
            return false;
        }
        chd.cached_hunk = static_cast<int32_t>(hunk);
    }
    *frame = chd.hunk_buffer.data() + offset;
    return true;
}

// One whole raw sector of a CHD, with the track mode of its span.
bool read_chd_raw(CHDState& chd, uint32_t lba, uint8_t* out, CHDTrackMode* mode)
{
    const uint8_t* frame = nullptr;
    CHDTrackMode span_mode = CHD_MODE1;
    if (!chd_sector_frame(chd, lba, &frame, &span_mode)) return false;
    if (mode) *mode = span_mode;
    if (frame)
        frame_to_raw(span_mode, frame, lba, out);
    else
        std::memset(out, 0, kCdRawSectorBytes);
    return true;
}

// The 2,048 user-data bytes of a CHD sector, taken from the stored frame: a
// user-data read needs none of the EDC and ECC that a raw read rebuilds.
bool read_chd_user_data(CHDState& chd, uint32_t lba, uint8_t* out)
{
    const uint8_t* frame = nullptr;
    CHDTrackMode mode = CHD_MODE1;
    if (!chd_sector_frame(chd, lba, &frame, &mode)) return false;
    if (!frame) {
        std::memset(out, 0, kCdUserDataBytes);
        return true;
    }
    // The sector's own header decides where its user data starts, as it does
    // for the .bin the image was made from (a mode 1 sector inside a
    // MODE2/2352 track, say); the track's type only covers cooked tracks,
    // whose frames carry no header.
    const StoredLayout& layout = kStoredLayouts[mode];
    const uint32_t by_track = (mode == CHD_MODE1 || mode == CHD_MODE1_RAW) ? 16 : 24;
    if (mode == CHD_AUDIO) {
        uint8_t raw[kCdRawSectorBytes];
        frame_to_raw(mode, frame, lba, raw);
        std::memcpy(out, raw + cd_user_data_offset(raw, by_track), kCdUserDataBytes);
    } else if (layout.data_mode == 0) {
        std::memcpy(out, frame + cd_user_data_offset(frame, by_track), kCdUserDataBytes);
    } else {
        std::memcpy(out, frame + (by_track - layout.raw_offset), kCdUserDataBytes);
    }
    return true;
}

} // namespace

bool ISOReader::ReadSector(uint32_t lba, uint8_t* out)
{
    if (!out || !is_open) return false;
    if (chd) return read_chd_user_data(*chd, lba, out);
    BinSegment* seg = SegmentFor(lba);
    if (!seg) return false;
    if (seg->gap) {
        std::memset(out, 0, kCdUserDataBytes);
        return true;
    }
    const uint64_t index = uint64_t(lba - uint32_t(seg->first_lba)) + seg->file_sector;
    seg->stream.clear();
    if (!seg->raw) {
        seg->stream.seekg(static_cast<std::streamoff>(index * seg->sector_bytes));
        if (!seg->stream) {
            seg->stream.clear();
            return false;
        }
        seg->stream.read(reinterpret_cast<char*>(out), kCdUserDataBytes);
        const bool ok = seg->stream.gcount() == std::streamsize(kCdUserDataBytes);
        seg->stream.clear();
        return ok;
    }
    // A raw sector's user data starts after its subheader in mode 2 and right
    // after the header in mode 1.
    uint8_t raw[kCdRawSectorBytes];
    if (!ReadRawSector(lba, raw)) return false;
    std::memcpy(out, raw + cd_user_data_offset(raw, 24), kCdUserDataBytes);
    return true;
}

bool ISOReader::ReadRawSector(uint32_t lba, uint8_t* out)
{
    if (!out || !is_open) return false;
    if (chd) return read_chd_raw(*chd, lba, out, nullptr);
    BinSegment* seg = SegmentFor(lba);
    if (!seg || !seg->raw) return false;
    if (seg->gap) {
        std::memset(out, 0, kCdRawSectorBytes);
        return true;
    }
    const uint64_t index = uint64_t(lba - uint32_t(seg->first_lba)) + seg->file_sector;
    // A 2,336-byte sector is a raw one from its subheader on.
    const uint32_t skip = kCdRawSectorBytes - seg->sector_bytes;
    seg->stream.clear();
    seg->stream.seekg(static_cast<std::streamoff>(index * seg->sector_bytes));
    if (!seg->stream) {
        seg->stream.clear();
        return false;
    }
    seg->stream.read(reinterpret_cast<char*>(out + skip), seg->sector_bytes);
    const bool ok = seg->stream.gcount() == std::streamsize(seg->sector_bytes);
    seg->stream.clear();
    if (ok && skip != 0) {
        std::memcpy(out, kCdSyncPattern, sizeof kCdSyncPattern);
        cd_lba_to_bcd_msf(lba, out + 12);
        out[15] = 2;
    }
    return ok;
}

bool ISOReader::ReadSubChannelQ(uint32_t lba, uint8_t* out, uint8_t* synthesised) const
{
    if (!out || !is_open) return false;
    auto it = sbi_q.find(lba);
    if (it != sbi_q.end()) {
        std::memcpy(out, it->second.data(), 12);
        if (synthesised) *synthesised = 0;
        return true;
    }
    int32_t number = 1;
    for (const CDTrack& t : tracks)
        if (t.start_lba <= lba) number = t.number;
    const CDTrack* track = nullptr;
    for (const CDTrack& t : tracks)
        if (t.number == number) track = &t;
    const uint32_t start = track ? track->start_lba : 0;
    out[0] = (track && track->audio) ? 0x01 : 0x41;
    out[1] = cd_to_bcd(static_cast<uint32_t>(number));
    out[2] = 0x01;
    const uint32_t relative = lba > start ? lba - start : 0;
    out[3] = cd_to_bcd(relative / 4500);
    out[4] = cd_to_bcd((relative / 75) % 60);
    out[5] = cd_to_bcd(relative % 75);
    cd_lba_to_bcd_msf(lba, out + 6);
    out[9] = 0;
    const uint16_t crc = static_cast<uint16_t>(~cd_crc16(out, 10));
    out[10] = uint8_t(crc);
    out[11] = uint8_t(crc >> 8);
    if (synthesised) *synthesised = 1;
    return true;
}

bool ISOReader::LoadSBICompanion(const std::string& path)
{
    const std::string companion = fs::path(path).replace_extension(".sbi").string();
    std::error_code ec;
    if (!fs::exists(companion, ec) || ec) return true;
    // A FIFO or device in its place, or a file larger than a disc's worth of
    // records, is a malformed companion.
    std::string bytes;
    if (!CorvalithV4::read_regular_file(companion, kMaxSbiBytes, &bytes)) return false;
    if (bytes.size() < 4 || std::memcmp(bytes.data(), "SBI\0", 4) != 0) return false;
    if ((bytes.size() - 4) % kSbiRecordBytes != 0) return false; // a short record at the end
    std::unordered_map<uint32_t, std::array<uint8_t, 12>> loaded;
    for (size_t at = 4; at < bytes.size(); at += kSbiRecordBytes) {
        const auto* record = reinterpret_cast<const uint8_t*>(bytes.data() + at);
        if (record[3] != 1) return false;
        const int m = bcd_value(record[0]), s = bcd_value(record[1]), f = bcd_value(record[2]);
        if (m < 0 || s < 0 || f < 0) return false;
        const int frames = m * 4500 + s * 75 + f;
        if (frames < int(kCdPregapFrames)) return false;
        std::array<uint8_t, 12> q{};
        std::memcpy(q.data(), record + 4, 10);
        const uint16_t crc = cd_crc16(q.data(), 10);
        q[10] = uint8_t(crc);
        q[11] = uint8_t(crc >> 8);
        if (!loaded.emplace(uint32_t(frames) - kCdPregapFrames, q).second) return false;
    }
    if (loaded.empty()) return false;
    sbi_q = std::move(loaded);
    return true;
}

} // namespace PS1
