// Disc media: the disc-image reader (cue/bin, single raw or cooked images and
// CHD files, with .sbi subchannel replacements), cue sheets and the choice of
// what to mount for a path the user picked, and the identity of a disc (TOC
// fingerprint, ISO9660 header, boot serial, region, CRC, netplay check).
// Nothing here prints; failures are false results or texts in the records.
// The CD-ROM drive that streams these sectors to the guest lives elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace PS1 {

struct chd_file;

struct CDTrack {
    int32_t number = 0;
    uint8_t audio = 0;
    uint32_t start_lba = 0;  // INDEX 01
    uint32_t pregap_lba = 0; // where the pregap begins; start_lba without one
};

struct BinSegment {
    std::string path;
    std::ifstream stream; // open for the life of the mount
    int32_t first_lba = 0;
    uint32_t sector_count = 0;
    int32_t raw = 0; // 1: whole raw sectors can be read, 0: 2,048-byte sectors
    // Bytes a sector takes in the file: 2,352, 2,048, or 2,336 (a raw mode 2
    // sector without its sync and header, which a raw read puts back).
    uint32_t sector_bytes = 0;
    uint32_t file_sector = 0; // the file's sector at first_lba: a gap cuts a file in two segments
    // A gap the disc has and no file holds (PREGAP, POSTGAP): no stream, reads as zeros.
    uint8_t gap = 0;

    BinSegment() = default;
    BinSegment(BinSegment&&) = default;
    BinSegment& operator=(BinSegment&&) = default;
    BinSegment(const BinSegment&) = delete;
    BinSegment& operator=(const BinSegment&) = delete;
};

enum CHDTrackMode : int32_t {
    CHD_MODE1 = 0,
    CHD_MODE1_RAW = 1,
    CHD_MODE2 = 2,
    CHD_MODE2_FORM1 = 3,
    CHD_MODE2_FORM2 = 4,
    CHD_MODE2_FORM_MIX = 5,
    CHD_MODE2_RAW = 6,
    CHD_AUDIO = 7,
};

struct CHDSpan {
    uint32_t first_lba = 0;
    uint32_t sector_count = 0;
    uint64_t first_frame = 0;
    CHDTrackMode mode = CHD_MODE1;
    uint8_t has_data = 0; // 0: a pregap the image does not store, read as zeros
};

struct CHDFileCloser {
    void operator()(chd_file* chd) const;
};

struct CHDState {
    std::unique_ptr<chd_file, CHDFileCloser> file;
    uint32_t hunk_bytes = 0;
    uint32_t frames_per_hunk = 0;
    int32_t cached_hunk = -1;
    uint32_t total_sectors = 0;
    std::vector<uint8_t> hunk_buffer;
    std::vector<CHDSpan> spans;
};

class ISOReader {
public:
    ISOReader() = default;
    ~ISOReader();
    ISOReader(const ISOReader&) = delete;
    ISOReader& operator=(const ISOReader&) = delete;

    bool Open(const std::string& path);
    void Close();

    bool ReadSector(uint32_t lba, uint8_t* out);    // 2,048 user-data bytes
    bool ReadRawSector(uint32_t lba, uint8_t* out); // 2,352 bytes
    bool ReadSubChannelQ(uint32_t lba, uint8_t* out, uint8_t* synthesised) const; // 12 bytes
    bool ParseVolumeDescriptor();
    bool LoadSBICompanion(const std::string& image_path);

    // One past the last sector of the disc; 0 when closed.
    uint32_t LeadOutLba() const;

    uint8_t is_open = 0;
    std::string volume_id;
    std::string image_path;
    uint32_t root_dir_lba = 0;
    uint32_t root_dir_size = 0;
    std::vector<CDTrack> tracks;
    std::vector<BinSegment> segments;
    std::unique_ptr<CHDState> chd;
    std::unordered_map<uint32_t, std::array<uint8_t, 12>> sbi_q;

    // Why the last Open failed, for the user; empty after a success.
    std::string last_error;

private:
    bool OpenChd(const std::string& path);
    bool OpenFiles(const std::string& path);
    void ReadVolumeFields(const uint8_t* descriptor);
    BinSegment* SegmentFor(uint32_t lba);
};

} // namespace PS1

namespace CorvalithV4 {

struct CueFileRef {
    std::string name;     // as written in the sheet
    std::string path;     // resolved
    bool binary = false;  // FILE type BINARY
    bool present = false; // a regular file inside the sheet's folder
    bool escapes = false; // absolute, "..", or a link that leaves the sheet's folder: refused
};

struct CueTrackRef {
    int32_t track = 0;
    bool audio = false;
    int64_t file_index = -1;
    int32_t index01 = 0;
    int32_t index00 = 0;
    bool has_index00 = false;
    // Bytes a sector of the track takes in its file, as the TRACK type names
    // them (AUDIO: 2,352); 0 when the type names none.
    int32_t sector_bytes = 0;
    // PREGAP and POSTGAP: sectors the disc has before and after the track
    // that its file does not hold.
    int32_t pregap = 0;
    int32_t postgap = 0;
};

struct CueSheet {
    bool ok = false;
    std::vector<CueFileRef> files;
    std::vector<CueTrackRef> tracks;
    // Why the sheet cannot be used although it was read (too large, too many
    // lines, tracks or files, a position out of range); empty when usable.
    std::string error;
};

struct DiscPathResolution {
    std::string requested_path;
    std::string mount_path;
    std::string data_path;
    bool via_cue = false;
    bool redirected_to_cue = false;
    bool fell_back_to_image = false;
    std::string message;
};

CueSheet parse_cue_sheet(const std::string& cue_path);
bool path_has_extension_ci(const std::string& path, const std::string& extension);
DiscPathResolution resolve_disc_path(const std::string& path);

struct DiscIdentity {
    bool opened = false;
    bool iso_header = false;
    std::string volume_id;
    std::string boot_serial;
    std::string region;
    bool id_check_requested = false;
    bool expected_id_found = false;
    bool crc_computed = false;
    uint32_t crc32 = 0;
    bool crc_check_requested = false;
    bool crc_matched = false;
    bool via_cue = false;
    bool fell_back_to_image = false;
    bool redirected_to_cue = false;
    bool toc_opened = false;
    int32_t track_count = 0;
    uint32_t lead_out_lba = 0;
    std::string toc_fingerprint;
    bool netplay_ok = true;
    std::string netplay_message;
    std::string message;
};

struct NetplayDiscExpect {
    bool require_full_cue = false;
    int32_t track_count = 0;
    bool check_lead_out = false;
    uint32_t lead_out_lba = 0;
    std::string toc_fingerprint;
};

DiscIdentity identify_disc(const std::string& path, const std::string& expected_serial, uint32_t expected_crc32,
                           bool check_crc, bool compute_crc, const NetplayDiscExpect* netplay);
void apply_netplay_disc_expect(DiscIdentity& identity, const NetplayDiscExpect& expect);

} // namespace CorvalithV4
