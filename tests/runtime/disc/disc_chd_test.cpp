// The CHD road of the disc reader against images that chdman makes at test
// time: every sector of the CHD equals the cue/bin it was made from (user
// data, raw sectors with rebuilt sync and parity, byte order of CD audio,
// subchannel Q), track layouts from CHT2/CHTR metadata and pregaps, cooked
// tracks, and damaged files that must fail with a reason and never crash.
#include "runtime/disc/cd_sector.h"
#include "runtime/disc/chd_file.h"
#include "runtime/disc/disc.h"
#include "tests/runtime/disc/disc_image_suite.h"
#include "tests/support/resource_counts.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

namespace {

using namespace disc_fixture;

// Shares the fixture's images through s_set and its temporary directory through s_dir. Tests that
// need a changed image write it under a new name, so game.chd stays as chdman made it and the
// tests can run in any order.
class DiscChdImages : public DiscImageSuite {
protected:
    // A copy of game.chd with a patch applied, named so that no .sbi is beside it.
    static std::string patched_copy(const std::string& name, const std::function<void(std::vector<uint8_t>&)>& patch)
    {
        // The patch works on a copy in memory and may also shorten it. The size written is the
        // vector's size after the patch, which is how the truncation cases get their short files.
        std::vector<uint8_t> bytes = read_file(s_set->chd);
        patch(bytes);
        const fs::path out = s_dir->path() / name;
        write_file(out, bytes.data(), bytes.size());
        return out.string();
    }
};

// Reads a big-endian field: each step moves the value up by a byte and puts the next one below it,
// so seven zero bytes and 0x7C give 124. There is no range check, so the caller must have at + 8
// bytes in the vector.
uint64_t be64_at(const std::vector<uint8_t>& b, size_t at)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | b[at + size_t(i)];
    return v;
}

// Overwrites four bytes in place, most significant first, and never grows the vector. put_be32(b,
// 12, 4) leaves 00 00 00 04 at bytes 12 to 15, which turns the header's version into 4.
void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// Offsets of the metadata entries of a CHD image, in list order.
std::vector<size_t> metadata_entries(const std::vector<uint8_t>& b)
{
    // The header's field at 48 points to the first entry, and each entry keeps the offset of the
    // next one 8 bytes in, with 0 ending the list. The cap of 16 stops the walk on a list that
    // loops. The offsets are gathered before a caller changes anything, so retagging entries
    // cannot disturb the walk.
    std::vector<size_t> out;
    for (uint64_t at = be64_at(b, 48); at != 0 && out.size() < 16; at = be64_at(b, size_t(at) + 8))
        out.push_back(size_t(at));
    return out;
}

// Writes a CHD whose hunks are all cdzs (which this chdman cannot make), from
// the decoded hunks of a chdman image: data frames lose sync and parity as a
// writer strips them, repeated hunks become copies of the first, and the map
// is Huffman-coded with a flat 4-bit code, unlike chdman's, its compressed
// lengths and copied-hunk indexes in fields of the given widths.
std::vector<uint8_t> rewrite_as_cdzs(const fs::path& source, int length_bits = 24, int self_bits = 16)
{
    // An image that cannot be opened or decoded gives an empty vector, which the calling test
    // checks for before it writes the file.
    std::FILE* f = std::fopen(source.c_str(), "rb");
    PS1::chd_file* in = nullptr;
    if (PS1::chd_open_stdio(f, &in, nullptr) != PS1::kChdOk) return {};
    const PS1::ChdHeader h = *PS1::chd_get_header(in);
    const uint32_t frames = h.hunk_bytes / PS1::kCdFrameBytes;

    // Room for the 124-byte header. It is filled in at the very end, because the map's offset is
    // known only after the metadata and the hunks have been appended.
    std::vector<uint8_t> out(124, 0);
    // Appends the low bytes of v, most significant first: put(300, 2) adds 01 2C. A value too
    // large for the width loses its high bytes without notice.
    auto put = [&](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
    };
    // Writes the same byte order as put, but over bytes that are already there. It serves the
    // fields whose value comes later: the header and the links between metadata entries.
    auto set = [&](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * (bytes - 1 - i)));
    };
    // Takes the track entries by index until the reader reports that there are no more. Only
    // entries with this one tag are carried over.
    std::vector<std::string> meta;
    for (uint32_t i = 0;; ++i) {
        std::string text;
        if (PS1::chd_get_metadata(in, PS1::kChdMetaTrack2, i, &text, 255) != PS1::kChdOk) break;
        meta.push_back(text);
    }
    set(48, out.size(), 8);
    // An entry is a 4-byte tag, 1 byte, a 3-byte length and the 8-byte offset of the next entry,
    // 16 bytes in all, and then its text. metadata_entries and meta_text rely on the same layout.
    for (size_t i = 0; i < meta.size(); ++i) {
        const size_t entry = out.size();
        put(PS1::kChdMetaTrack2, 4);
        put(0x01, 1);
        // The length counts the zero byte that is appended after the text.
        put(meta[i].size() + 1, 3);
        put(0, 8); // next, patched below
        out.insert(out.end(), meta[i].begin(), meta[i].end());
        out.push_back(0);
        // The next entry will start where the output ends now, so its offset can be stored
        // already. The last entry keeps its 0, which ends the list.
        if (i + 1 < meta.size()) set(entry + 8, out.size(), 8);
    }

    // One hunk of the map. Kind 0 is a compressed hunk, with its stored length, its offset in the
    // file and the CRC of its decoded bytes. Kind 5 is a copy: offset then holds the number of an
    // earlier hunk, not a file position, and length and crc stay 0.
    struct Entry {
        uint8_t kind;
        uint32_t length;
        uint64_t offset;
        uint16_t crc;
    };
    std::vector<Entry> map;
    // Keeps the decoded bytes of every hunk, repeated ones too, so that an index into it is also a
    // hunk number.
    std::vector<std::vector<uint8_t>> decoded;
    // The bit-coded map stores no offsets for compressed hunks, only lengths. A hunk's place
    // therefore follows from this start plus the lengths before it, and the hunks must be appended
    // in order with nothing between them.
    const uint64_t data_start = out.size();
    for (uint32_t hunk = 0; hunk < h.hunk_count; ++hunk) {
        std::vector<uint8_t> buf(h.hunk_bytes);
        if (PS1::chd_read(in, hunk, buf.data()) != PS1::kChdOk) return {};
        // CRC-16 with polynomial 0x1021, start value 0xFFFF and the high bit first. It is taken
        // over the whole decoded hunk, so it must be done before the loop below zeroes sync and
        // parity in buf.
        uint16_t crc = 0xFFFF;
        for (uint8_t byte : buf) {
            crc ^= uint16_t(byte << 8);
            for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
        }
        // Looks for the first earlier hunk with the same bytes. Without a match the search stops
        // at decoded.size(), which equals the current hunk number.
        size_t same = 0;
        while (same < decoded.size() && decoded[same] != buf) ++same;
        // Stored before buf is stripped, because later hunks are compared with the full decoded
        // bytes.
        decoded.push_back(buf);
        // For hunks A, B, A the third finds index 0, below 2, and becomes a copy of hunk 0; B
        // finds only its own number 1 and is compressed. As the first match is always taken, a
        // copy never points at another copy.
        if (same < hunk) {
            map.push_back({5, 0, same, 0});
            continue;
        }
        // One flag bit per frame, rounded up to whole bytes: 8 frames need 1 byte, 9 need 2.
        // Sector bytes and subcode bytes are gathered apart because each becomes a zstd stream of
        // its own.
        std::vector<uint8_t> flags((frames + 7) / 8, 0), sectors, subcode;
        for (uint32_t fr = 0; fr < frames; ++fr) {
            uint8_t* frame = &buf[size_t(fr) * PS1::kCdFrameBytes];
            // Only a frame whose sync and parity can be computed again may lose them. Audio and
            // sectors with wrong parity fail this check and are stored whole, or the reader could
            // not give their bytes back.
            if (std::memcmp(frame, PS1::kCdSyncPattern, 12) == 0 && PS1::cd_ecc_matches(frame)) {
                // The flag tells the reader to rebuild this frame. Bits count from the low end:
                // frame 10 is bit 2 of byte 1, value 0x04.
                flags[fr / 8] |= uint8_t(1 << (fr % 8));
                std::memset(frame, 0, 12);
                // The parity fills the sector from byte 2076 to its end, 276 of the 2,352 bytes.
                // Zeros in its place compress to almost nothing.
                std::memset(frame + 2076, 0, PS1::kCdRawSectorBytes - 2076);
            }
            sectors.insert(sectors.end(), frame, frame + PS1::kCdRawSectorBytes);
            subcode.insert(subcode.end(), frame + PS1::kCdRawSectorBytes, frame + PS1::kCdFrameBytes);
        }
        // ZSTD_compressBound gives a buffer large enough for the worst case. ZSTD_compress then
        // returns the length really used, and the resize cuts the buffer to it.
        std::vector<uint8_t> base(ZSTD_compressBound(sectors.size())), sub(ZSTD_compressBound(subcode.size()));
        base.resize(ZSTD_compress(base.data(), base.size(), sectors.data(), sectors.size(), 3));
        sub.resize(ZSTD_compress(sub.data(), sub.size(), subcode.data(), subcode.size(), 3));
        const uint64_t at = out.size();
        out.insert(out.end(), flags.begin(), flags.end());
        // Only the sector stream's length is stored, in two bytes, so it must stay below 65,536.
        // The subcode stream needs no length: it runs to the end of the hunk, whose total length
        // stands in the map.
        put(base.size(), 2);
        out.insert(out.end(), base.begin(), base.end());
        out.insert(out.end(), sub.begin(), sub.end());
        map.push_back({0, uint32_t(out.size() - at), at, crc});
    }
    PS1::chd_close(in);

    // Map: the code table (16 lengths of 4), the kinds, then each entry's fields.
    std::vector<uint8_t> bits;
    // The bits not yet written out: acc collects them from the high end of a byte and used counts
    // them. Both start again at 0 after every eighth bit.
    uint32_t acc = 0;
    int used = 0;
    // Appends the low n bits of v, highest first, across byte borders. emit(5, 4) adds 0101. As v
    // has 64 bits, fields of 32 bits pass through whole.
    auto emit = [&](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            acc = acc << 1 | uint32_t((v >> i) & 1);
            if (++used == 8) bits.push_back(uint8_t(acc)), acc = 0, used = 0;
        }
    };
    // With 16 symbols that all have 4-bit codes, the canonical code of a symbol is its own number.
    // That is why the kinds below can be emitted directly as 4-bit values.
    for (int i = 0; i < 16; ++i) emit(4, 4);
    for (const Entry& e : map) emit(e.kind, 4);
    // The plain form of the map, 12 bytes per hunk. It is not written to the file; it exists only
    // for the CRC that the reader compares with the map it has decoded.
    std::vector<uint8_t> raw_map;
    for (const Entry& e : map) {
        // A compressed hunk stores its length and CRC, a copy only the number of the hunk it
        // repeats. The widths must be able to hold the largest value: 16 bits are enough for
        // indexes up to 65,535.
        if (e.kind == 0)
            emit(e.length, length_bits), emit(e.crc, 16);
        else
            emit(e.offset, self_bits);
        // Kind in 1 byte, length in 3, offset in 6 and CRC in 2, all big-endian. The offset is
        // included here although the bit stream lacks it, so the CRC also covers the positions the
        // reader works out.
        const uint8_t r[12] = {e.kind, uint8_t(e.length >> 16), uint8_t(e.length >> 8), uint8_t(e.length),
                               uint8_t(e.offset >> 40), uint8_t(e.offset >> 32), uint8_t(e.offset >> 24),
                               uint8_t(e.offset >> 16), uint8_t(e.offset >> 8), uint8_t(e.offset), uint8_t(e.crc >> 8),
                               uint8_t(e.crc)};
        raw_map.insert(raw_map.end(), r, r + 12);
    }
    // Moves the last bits to the high end of their byte and fills the rest with zeros: three bits
    // 101 become 0xA0. Without this the last field would be read from the wrong bits.
    if (used) bits.push_back(uint8_t(acc << (8 - used)));
    uint16_t map_crc = 0xFFFF;
    for (uint8_t byte : raw_map) {
        map_crc ^= uint16_t(byte << 8);
        for (int k = 0; k < 8; ++k) map_crc = (map_crc & 0x8000) ? uint16_t((map_crc << 1) ^ 0x1021) : uint16_t(map_crc << 1);
    }
    // The map comes after the hunk data. Its own header takes 4 + 6 + 2 + 1 + 1 + 1 + 1 = 16
    // bytes, and the bit stream starts right behind it. The two widths are stored so that the
    // reader knows how many bits to take for each field.
    const uint64_t map_offset = out.size();
    put(bits.size(), 4);
    put(data_start, 6);
    put(map_crc, 2);
    put(uint64_t(length_bits), 1);
    put(uint64_t(self_bits), 1);
    put(0, 1);
    put(0, 1);
    out.insert(out.end(), bits.begin(), bits.end());

    // All offsets are known now, so the header can be completed. Fields not set here keep their
    // zeros from the start, among them the remaining codec slots and the hashes.
    std::memcpy(out.data(), "MComprHD", 8);
    set(8, 124, 4);
    set(12, 5, 4);
    set(16, 0x63647A73, 4); // cdzs
    set(32, h.logical_bytes, 8);
    set(40, map_offset, 8);
    set(56, h.hunk_bytes, 4);
    set(60, h.unit_bytes, 4);
    return out;
}

TEST_F(DiscChdImages, every_sector_of_the_chd_equals_the_cue_bin_it_was_made_from)
{
    PS1::ISOReader bin, chd;
    ASSERT_TRUE(bin.Open(s_set->cue.string())) << bin.last_error;
    ASSERT_TRUE(chd.Open(s_set->chd.string())) << chd.last_error;
    ASSERT_EQ(chd.LeadOutLba(), s_set->lead_out);
    ASSERT_EQ(bin.LeadOutLba(), s_set->lead_out);
    ASSERT_EQ(chd.tracks.size(), 3u);
    // The layouts are compared first: a track at a wrong position would otherwise show only as a
    // large count of differing sectors.
    for (size_t i = 0; i < bin.tracks.size(); ++i) {
        EXPECT_EQ(chd.tracks[i].number, bin.tracks[i].number);
        EXPECT_EQ(chd.tracks[i].audio, bin.tracks[i].audio);
        EXPECT_EQ(chd.tracks[i].start_lba, bin.tracks[i].start_lba) << "track " << i + 1;
        EXPECT_EQ(chd.tracks[i].pregap_lba, bin.tracks[i].pregap_lba) << "track " << i + 1;
    }
    EXPECT_EQ(chd.volume_id, "SKARNHOLT");
    EXPECT_EQ(chd.root_dir_lba, bin.root_dir_lba);
    EXPECT_EQ(chd.sbi_q.size(), 3u);

    // Differences are counted, not reported one by one, so a fault that touches the whole disc
    // gives three numbers and not thousands of messages. A read that fails still stops the test at
    // its sector.
    uint32_t raw_mismatch = 0, user_mismatch = 0, q_mismatch = 0;
    for (uint32_t lba = 0; lba < s_set->lead_out; ++lba) {
        uint8_t a[PS1::kCdRawSectorBytes], b[PS1::kCdRawSectorBytes];
        ASSERT_TRUE(bin.ReadRawSector(lba, a));
        ASSERT_TRUE(chd.ReadRawSector(lba, b)) << "lba " << lba;
        raw_mismatch += std::memcmp(a, b, sizeof a) != 0;
        ASSERT_TRUE(bin.ReadSector(lba, a));
        ASSERT_TRUE(chd.ReadSector(lba, b));
        // ReadSector fills only the 2,048 user bytes of these larger buffers. The bytes behind
        // them are left from the raw read, so the comparison must stop there.
        user_mismatch += std::memcmp(a, b, PS1::kCdUserDataBytes) != 0;
        uint8_t qa[12], qb[12], fa = 9, fb = 9;
        ASSERT_TRUE(bin.ReadSubChannelQ(lba, qa, &fa));
        ASSERT_TRUE(chd.ReadSubChannelQ(lba, qb, &fb));
        q_mismatch += std::memcmp(qa, qb, sizeof qa) != 0 || fa != fb;
    }
    EXPECT_EQ(raw_mismatch, 0u);
    EXPECT_EQ(user_mismatch, 0u);
    EXPECT_EQ(q_mismatch, 0u);
    // The lead-out is the first LBA past the disc. With a null buffer the refusal has to come
    // before anything is written.
    EXPECT_FALSE(chd.ReadRawSector(s_set->lead_out, nullptr));
    uint8_t past[PS1::kCdRawSectorBytes];
    EXPECT_FALSE(chd.ReadRawSector(s_set->lead_out, past));
}

TEST_F(DiscChdImages, stripped_data_sectors_come_back_with_sync_and_valid_parity)
{
    // The fixture's data sectors carry correct EDC/ECC, so chdman drops their
    // sync and parity; the reader must rebuild both.
    PS1::ISOReader chd;
    ASSERT_TRUE(chd.Open(s_set->chd.string()));
    // The first sector, the volume descriptor at 16 and the last one before the form 2 sectors
    // that close the data track. Form 2 sectors carry no parity, so the check would not fit them.
    for (uint32_t lba : {0u, 16u, s_set->data_sectors - kForm2Sectors - 1}) {
        uint8_t raw[PS1::kCdRawSectorBytes];
        ASSERT_TRUE(chd.ReadRawSector(lba, raw));
        EXPECT_EQ(std::memcmp(raw, PS1::kCdSyncPattern, 12), 0) << lba;
        EXPECT_TRUE(PS1::cd_ecc_matches(raw)) << lba;
    }
}

TEST_F(DiscChdImages, audio_sectors_are_little_endian_while_the_chd_stores_them_swapped)
{
    PS1::ISOReader chd;
    ASSERT_TRUE(chd.Open(s_set->chd.string()));
    const uint32_t lba = chd.tracks[2].start_lba;
    uint8_t sector[PS1::kCdRawSectorBytes];
    ASSERT_TRUE(chd.ReadRawSector(lba, sector));
    // The frame count, tone and last argument must be those the fixture used for track 3, or the
    // samples differ. Only the first sector of the result is compared.
    const std::vector<uint8_t> expected = audio_frames(kTrack3Frames, 523.25, 9);
    EXPECT_EQ(std::memcmp(sector, expected.data(), sizeof sector), 0);

    // Reads the same sector through the CHD layer, below the place where the reader puts the bytes
    // in disc order.
    std::FILE* f = std::fopen(s_set->chd.c_str(), "rb");
    PS1::chd_file* file = nullptr;
    ASSERT_EQ(PS1::chd_open_stdio(f, &file, nullptr), PS1::kChdOk);
    const uint32_t frames_per_hunk = PS1::chd_get_header(file)->hunk_bytes / PS1::kCdFrameBytes;
    // Track 3's first frame: tracks 1 and 2 padded to four frames each.
    const uint32_t first_frame = (s_set->data_sectors + 3) / 4 * 4 + (kTrack2PregapFrames + kTrack2Frames + 3) / 4 * 4;
    std::vector<uint8_t> hunk(PS1::chd_get_header(file)->hunk_bytes);
    // The quotient selects the hunk and the remainder the frame inside it. With 8 frames per hunk,
    // frame 21 is slot 5 of hunk 2.
    ASSERT_EQ(PS1::chd_read(file, first_frame / frames_per_hunk, hunk.data()), PS1::kChdOk);
    const uint8_t* stored = &hunk[(first_frame % frames_per_hunk) * PS1::kCdFrameBytes];
    // Goes through 32 samples of 16 bits. The two bytes of each are exchanged in the file: stored
    // byte 0 is expected byte 1, and the other way round.
    for (int i = 0; i < 64; i += 2) {
        EXPECT_EQ(stored[i], expected[size_t(i) + 1]);
        EXPECT_EQ(stored[i + 1], expected[size_t(i)]);
    }
    PS1::chd_close(file);
}

TEST_F(DiscChdImages, cooked_mode1_track_reads_user_data_from_the_frame_start_and_raw_sectors_are_rebuilt)
{
    PS1::ISOReader iso, chd;
    ASSERT_TRUE(iso.Open(s_set->iso.string()));
    ASSERT_TRUE(chd.Open(s_set->iso_chd.string())) << chd.last_error;
    ASSERT_EQ(chd.LeadOutLba(), iso.LeadOutLba());
    EXPECT_EQ(chd.volume_id, "SKARNHOLT");
    EXPECT_EQ(chd.root_dir_lba, iso.root_dir_lba);
    for (uint32_t lba = 0; lba < iso.LeadOutLba(); ++lba) {
        uint8_t a[PS1::kCdUserDataBytes], b[PS1::kCdUserDataBytes];
        ASSERT_TRUE(iso.ReadSector(lba, a));
        ASSERT_TRUE(chd.ReadSector(lba, b));
        ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << "lba " << lba;
    }
    uint8_t raw[PS1::kCdRawSectorBytes], user[PS1::kCdUserDataBytes];
    ASSERT_TRUE(chd.ReadRawSector(16, raw));
    ASSERT_TRUE(iso.ReadSector(16, user));
    EXPECT_EQ(std::memcmp(raw, PS1::kCdSyncPattern, 12), 0);
    // The header's time counts from 150 frames before LBA 0: 16 + 150 = 166 frames, which is 2
    // seconds and 16 frames, in BCD.
    const uint8_t header[4] = {0x00, 0x02, 0x16, 0x01}; // 00:02:16, mode 1
    EXPECT_EQ(std::memcmp(raw + 12, header, 4), 0);
    EXPECT_EQ(std::memcmp(raw + 16, user, sizeof user), 0);
    // The EDC of a mode 1 sector covers bytes 0 to 2063 and follows them in little-endian order.
    // The top byte is widened before its shift because 24 places could reach the sign bit of an
    // int.
    EXPECT_EQ(PS1::cd_edc_compute(raw, 2064), uint32_t(raw[2064] | raw[2065] << 8 | raw[2066] << 16 | uint32_t(raw[2067]) << 24));
    EXPECT_TRUE(PS1::cd_ecc_matches(raw));
}

TEST_F(DiscChdImages, track_metadata_only_in_chtr_form_gives_tracks_without_pregaps)
{
    // Only the 4-byte tag of each entry changes. The texts and the links stay, so the list is as
    // long as before.
    const std::string path = patched_copy("chtr.chd", [](std::vector<uint8_t>& b) {
        for (size_t at : metadata_entries(b)) put_be32(b, at, PS1::kChdMetaTrack);
    });
    PS1::ISOReader chd;
    ASSERT_TRUE(chd.Open(path)) << chd.last_error;
    ASSERT_EQ(chd.tracks.size(), 3u);
    // Track 2's stored pregap is now plain track data: it starts where track 1 ends.
    EXPECT_EQ(chd.tracks[1].start_lba, s_set->data_sectors);
    EXPECT_EQ(chd.tracks[1].pregap_lba, s_set->data_sectors);
    // The lead-out does not move: the pregap frames are still on the disc and only count as part
    // of track 2 now.
    EXPECT_EQ(chd.LeadOutLba(), s_set->lead_out);
}

TEST_F(DiscChdImages, pregap_not_stored_in_the_chd_reads_as_zeros_and_shifts_the_track)
{
    // A PREGAP command is metadata only: chdman stores no frames for it.
    const fs::path cue = s_dir->path() / "pregap.cue";
    write_text(cue, "FILE \"track01.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                    "FILE \"track03.bin\" BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 01 00:00:00\n");
    const fs::path out = s_dir->path() / "pregap.chd";
    ASSERT_EQ(run_tool({"chdman", "createcd", "-i", cue.string(), "-o", out.string()}), 0);
    PS1::ISOReader chd;
    ASSERT_TRUE(chd.Open(out.string())) << chd.last_error;
    ASSERT_EQ(chd.tracks.size(), 2u);
    const uint32_t gap = s_set->data_sectors;
    // The pregap begins where track 1 ends. 00:02:00 is 2 x 75 = 150 sectors, so INDEX 01 lies 150
    // later and the lead-out moves by the same amount.
    EXPECT_EQ(chd.tracks[1].pregap_lba, gap);
    EXPECT_EQ(chd.tracks[1].start_lba, gap + 150);
    EXPECT_EQ(chd.LeadOutLba(), gap + 150 + kTrack3Frames);
    uint8_t sector[PS1::kCdRawSectorBytes];
    // A sector from the middle of the gap, for which the file has no frame.
    ASSERT_TRUE(chd.ReadRawSector(gap + 75, sector));
    EXPECT_TRUE(std::all_of(sector, sector + sizeof sector, [](uint8_t v) { return v == 0; }));
    // The first sector after the gap must be the first one of the track's file. A reader that
    // forgot to subtract the gap would return the audio from 150 sectors further on.
    ASSERT_TRUE(chd.ReadRawSector(gap + 150, sector));
    const std::vector<uint8_t> expected = audio_frames(kTrack3Frames, 523.25, 9);
    EXPECT_EQ(std::memcmp(sector, expected.data(), sizeof sector), 0);
}

TEST_F(DiscChdImages, pregap_and_postgap_commands_place_the_tracks_of_a_cue_as_in_the_chd_made_from_it)
{
    // PREGAP and POSTGAP name sectors the disc has and the files do not
    // hold. The cue road ignored them: every later track came early, unlike
    // the CHD of the same dump and the disc it was read from. The same disc
    // as one file per track (and its CHD), and as one file for all tracks.
    const fs::path dir = s_dir->path() / "gaps";
    fs::create_directories(dir);
    const uint32_t d = s_set->data_sectors;
    const std::vector<uint8_t> data = read_file(s_set->data_bin);
    // Each track has its own length and tone, so a sector taken from the wrong track or position
    // does not match.
    const std::vector<uint8_t> a = audio_frames(100, 330, 11), b = audio_frames(80, 660, 12), c = audio_frames(60, 990, 13);
    // The tracks without gaps, as one.bin holds them: data from 0, then audio from d, d + 100 and
    // d + 180. disc_sector reads its expected bytes from here.
    std::vector<uint8_t> all = data;
    for (const std::vector<uint8_t>* part : {&a, &b, &c}) all.insert(all.end(), part->begin(), part->end());
    write_file(dir / "t1.bin", data.data(), data.size());
    write_file(dir / "t2.bin", a.data(), a.size());
    write_file(dir / "t3.bin", b.data(), b.size());
    write_file(dir / "t4.bin", c.data(), c.size());
    write_file(dir / "one.bin", all.data(), all.size());
    // Turns a sector count into cue time, with 75 frames to a second and 4,500 to a minute: 180
    // becomes 00:02:30.
    auto msf = [](uint32_t frames) {
        char text[16];
        std::snprintf(text, sizeof text, "%02u:%02u:%02u", frames / 4500, frames / 75 % 60, frames % 75);
        return std::string(text);
    };
    write_text(dir / "split.cue", "FILE \"t1.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                  "FILE \"t2.bin\" BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 01 00:00:00\n"
                                  "FILE \"t3.bin\" BINARY\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n    POSTGAP 00:00:30\n"
                                  "FILE \"t4.bin\" BINARY\n  TRACK 04 AUDIO\n    PREGAP 00:01:00\n    INDEX 01 00:00:00\n");
    // INDEX times in a cue are positions in the file, so they leave the gaps out. Track 3 is
    // written as d + 100 although it starts at d + 250 on the disc.
    write_text(dir / "one.cue", "FILE \"one.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                "  TRACK 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 01 " + msf(d) + "\n"
                                "  TRACK 03 AUDIO\n    INDEX 01 " + msf(d + 100) + "\n    POSTGAP 00:00:30\n"
                                "  TRACK 04 AUDIO\n    PREGAP 00:01:00\n    INDEX 01 " + msf(d + 180) + "\n");
    ASSERT_EQ(run_tool({"chdman", "createcd", "-i", (dir / "split.cue").string(), "-o", (dir / "split.chd").string()}),
              0);

    struct Track {
        uint32_t pregap_lba, start_lba;
    };
    // Track 2 has a gap of 150 and 100 sectors, up to d + 250. Track 3 has 80 and a postgap of 30,
    // up to d + 360. Track 4 has a gap of 75, starts at d + 435 and ends 60 later at d + 495, the
    // lead-out.
    const Track expected[] = {{0, 0}, {d, d + 150}, {d + 250, d + 250}, {d + 360, d + 435}};
    const uint32_t lead_out = d + 495;
    const std::vector<uint8_t> zeros(PS1::kCdRawSectorBytes, 0);
    // Gives the bytes a disc LBA must hold by taking off the gaps before it: 150 in tracks 2 and
    // 3, and 150 + 30 + 75 = 255 in track 4. LBA d + 435 thus maps to d + 180 in the joined file,
    // where track 4 begins.
    auto disc_sector = [&](uint32_t lba) -> const uint8_t* {
        if (lba < d) return &all[size_t(lba) * PS1::kCdRawSectorBytes];
        if (lba >= d + 150 && lba < d + 330) return &all[size_t(lba - 150) * PS1::kCdRawSectorBytes];
        if (lba >= d + 435) return &all[size_t(lba - 255) * PS1::kCdRawSectorBytes];
        return zeros.data(); // the gaps
    };
    for (const char* name : {"split.cue", "split.chd", "one.cue"}) {
        SCOPED_TRACE(name);
        PS1::ISOReader r;
        ASSERT_TRUE(r.Open((dir / name).string())) << r.last_error;
        ASSERT_EQ(r.tracks.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(r.tracks[i].pregap_lba, expected[i].pregap_lba) << "track " << i + 1;
            EXPECT_EQ(r.tracks[i].start_lba, expected[i].start_lba) << "track " << i + 1;
        }
        EXPECT_EQ(r.LeadOutLba(), lead_out);
        EXPECT_EQ(r.volume_id, "SKARNHOLT");
        uint32_t mismatch = 0;
        for (uint32_t lba = 0; lba < lead_out; ++lba) {
            uint8_t x[PS1::kCdRawSectorBytes];
            ASSERT_TRUE(r.ReadRawSector(lba, x)) << lba;
            mismatch += std::memcmp(x, disc_sector(lba), sizeof x) != 0;
        }
        EXPECT_EQ(mismatch, 0u);
        uint8_t past[PS1::kCdRawSectorBytes];
        EXPECT_FALSE(r.ReadRawSector(lead_out, past));
    }
}

// Kinds of sector a track can hold. The bare forms carry no subheader beyond
// the form bit, as a cooked track that stores only user bytes reads back.
enum class SectorKind { Mode1, Form1, Form1Bare, Form2, Form2NoEdc, Form2Bare, Form1BadEcc, Audio };

// Builds one full 2,352-byte sector with random contents. The generator is passed in and moves on
// with every byte, so the same seed and the same order of calls give the same track again.
std::vector<uint8_t> make_sector(SectorKind kind, uint32_t lba, std::mt19937& rng)
{
    std::vector<uint8_t> s(PS1::kCdRawSectorBytes, 0);
    if (kind == SectorKind::Audio) {
        for (uint8_t& b : s) b = uint8_t(rng());
        return s;
    }
    // The contents go in first, because the finish functions compute the check bytes over them.
    // The last four bytes stay zero here.
    for (size_t i = 16; i < 2348; ++i) s[i] = uint8_t(rng());
    if (kind == SectorKind::Mode1) {
        PS1::cd_sector_finish_mode1(s.data(), lba);
        return s;
    }
    // The third byte holds the form bit, 0x20: 0x08 lacks it and means form 1, while 0x64 and 0x20
    // have it and mean form 2.
    uint8_t sub[4] = {0x01, 0x02, 0x08, 0x00};
    if (kind == SectorKind::Form2 || kind == SectorKind::Form2NoEdc) sub[2] = 0x64;
    if (kind == SectorKind::Form1Bare) sub[0] = sub[1] = sub[2] = 0;
    if (kind == SectorKind::Form2Bare) sub[0] = sub[1] = 0, sub[2] = 0x20;
    // The subheader stands twice in a mode 2 sector, at 16 and at 20. Both copies must be in place
    // before the finish call, as the EDC covers them.
    std::memcpy(&s[16], sub, 4);
    std::memcpy(&s[20], sub, 4);
    PS1::cd_sector_finish_mode2(s.data(), lba);
    if (kind == SectorKind::Form2NoEdc) std::memset(&s[2348], 0, 4); // form 2 EDC is optional
    // Byte 2300 lies in the parity, so the user data is untouched but the sector no longer
    // verifies. It must come after the finish call, which would otherwise write correct parity
    // over it.
    if (kind == SectorKind::Form1BadEcc) s[2300] ^= 0x40;            // not stripped: kept as it is
    return s;
}

TEST_F(DiscChdImages, every_kind_of_sector_reads_back_raw_as_on_the_disc_and_cooked_as_its_user_data)
{
    // One track per cue type, its sectors cut to what the type stores. chdman
    // strips sync and parity of the raw ones that verify and keeps the cooked
    // ones' user part only; a raw read must give back every byte of the
    // sector all the same, a user-data read the 2,048 bytes after its header.
    using K = SectorKind;
    // stored_from and stored_bytes cut out the part of a full sector that the cue type keeps. For
    // MODE2/2336 that is byte 16 to the end, since 16 + 2336 = 2352.
    struct Row {
        const char* type;
        uint32_t stored_from, stored_bytes;
        std::vector<SectorKind> kinds; // repeated over the track
    };
    const Row rows[] = {
        {"MODE2/2352", 0, 2352, {K::Mode1, K::Form1, K::Form2, K::Form2NoEdc, K::Form1BadEcc}},
        {"MODE1/2352", 0, 2352, {K::Mode1}},
        {"MODE1/2048", 16, 2048, {K::Mode1}},
        {"MODE2/2048", 24, 2048, {K::Form1Bare}},
        {"MODE2/2324", 24, 2324, {K::Form2Bare}},
        {"MODE2/2336", 16, 2336, {K::Form1, K::Form2, K::Form2NoEdc}},
        {"AUDIO", 0, 2352, {K::Audio}},
    };
    constexpr uint32_t kSectors = 120; // chdman cannot read back its own images of a few hunks
    std::mt19937 rng(5);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        std::vector<std::vector<uint8_t>> sectors;
        std::vector<uint8_t> bin;
        for (uint32_t lba = 0; lba < kSectors; ++lba) {
            // The kinds take turns: the five of MODE2/2352 give 24 sectors each over the 120.
            // Neighbouring sectors of different kinds also make the reader decide sector by
            // sector.
            sectors.push_back(make_sector(row.kinds[lba % row.kinds.size()], lba, rng));
            const uint8_t* stored = sectors.back().data() + row.stored_from;
            bin.insert(bin.end(), stored, stored + row.stored_bytes);
        }
        // A slash would make the type a path of two directories.
        std::string name = row.type;
        std::replace(name.begin(), name.end(), '/', '_');
        const fs::path dir = s_dir->path() / ("kinds_" + name);
        fs::create_directories(dir);
        write_file(dir / "track.bin", bin.data(), bin.size());
        write_text(dir / "track.cue",
                   "FILE \"track.bin\" BINARY\n  TRACK 01 " + std::string(row.type) + "\n    INDEX 01 00:00:00\n");
        ASSERT_EQ(run_tool({"chdman", "createcd", "-i", (dir / "track.cue").string(), "-o", (dir / "track.chd").string()}),
                  0);
        PS1::ISOReader chd;
        ASSERT_TRUE(chd.Open((dir / "track.chd").string())) << chd.last_error;
        ASSERT_EQ(chd.LeadOutLba(), kSectors);
        for (uint32_t lba = 0; lba < kSectors; ++lba) {
            const std::vector<uint8_t>& expected = sectors[lba];
            // Byte 15 is the mode: user data starts at 16 in mode 1 and at 24 in mode 2. Audio is
            // excluded because its bytes are random and byte 15 may happen to be 1; there the test
            // expects 24.
            const uint32_t user_from = expected[15] == 1 && row.kinds[0] != K::Audio ? 16 : 24;
            uint8_t raw[PS1::kCdRawSectorBytes], user[PS1::kCdUserDataBytes];
            ASSERT_TRUE(chd.ReadRawSector(lba, raw)) << lba;
            ASSERT_EQ(std::memcmp(raw, expected.data(), sizeof raw), 0) << "raw sector " << lba;
            ASSERT_TRUE(chd.ReadSector(lba, user)) << lba;
            ASSERT_EQ(std::memcmp(user, &expected[user_from], sizeof user), 0) << "user data of " << lba;
        }
    }
}

TEST_F(DiscChdImages, zstd_coded_chd_with_copied_hunks_reads_like_the_cue_bin)
{
    // Map fields up to 32 bits wide are legal; wide ones once shifted the
    // map's bit reader by a negative amount (a fuzzing finding).
    for (const auto& [length_bits, self_bits] : {std::pair{24, 16}, std::pair{32, 32}, std::pair{25, 31}}) {
        SCOPED_TRACE(std::to_string(length_bits) + "/" + std::to_string(self_bits));
        const std::vector<uint8_t> bytes = rewrite_as_cdzs(s_set->chd, length_bits, self_bits);
        ASSERT_FALSE(bytes.empty());
        // The three length widths differ, so each pass writes a file of its own.
        const fs::path path = s_dir->path() / ("zstd" + std::to_string(length_bits) + ".chd");
        write_file(path, bytes.data(), bytes.size());
        PS1::ISOReader bin, chd;
        ASSERT_TRUE(bin.Open(s_set->cue.string()));
        ASSERT_TRUE(chd.Open(path.string())) << chd.last_error;
        ASSERT_EQ(chd.LeadOutLba(), bin.LeadOutLba());
        uint32_t mismatch = 0;
        for (uint32_t lba = 0; lba < bin.LeadOutLba(); ++lba) {
            uint8_t a[PS1::kCdRawSectorBytes], b[PS1::kCdRawSectorBytes];
            ASSERT_TRUE(bin.ReadRawSector(lba, a));
            // On failure the message names the hunk held in the cache, which helps to tell a bad
            // copied hunk from a bad compressed one.
            ASSERT_TRUE(chd.ReadRawSector(lba, b)) << chd.chd->cached_hunk << " lba " << lba;
            mismatch += std::memcmp(a, b, sizeof a) != 0;
        }
        EXPECT_EQ(mismatch, 0u);
    }
}

// One way to damage an image. The patch gets a fresh copy of game.chd, so cases do not add up, and
// reason must occur somewhere in the reader's last_error.
struct Corruption {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> patch;
    const char* reason; // part of the error text
};

TEST_F(DiscChdImages, damaged_chd_files_fail_to_open_with_a_reason)
{
    // Changes text inside one metadata entry, starting behind its 16-byte header. Both strings
    // must be equally long so that no length or offset has to move; the pregap case below shortens
    // PGTYPE and PGSUB to make room for 449999, with 32 characters on both sides.
    auto meta_text = [](std::vector<uint8_t>& b, size_t entry, const std::string& from, const std::string& to) {
        const size_t at = metadata_entries(b)[entry] + 16;
        std::string text(reinterpret_cast<const char*>(&b[at]), 80);
        const size_t pos = text.find(from);
        ASSERT_NE(pos, std::string::npos);
        ASSERT_EQ(from.size(), to.size());
        std::memcpy(&b[at + pos], to.data(), to.size());
    };
    // The patches use these header offsets: version 12, codec 16, logical size 32, map 40,
    // metadata 48, hunk size 56 and unit size 60. A case should break one rule only: 2448 * 8 + 16
    // = 19,600 is no multiple of a CD frame, and with the unit set to 16 it is still a whole
    // number of units, 1,225.
    const Corruption cases[] = {
        {"not_a_chd", [](auto& b) { b[0] = 'X'; }, "signature"},
        {"old_version", [](auto& b) { put_be32(b, 12, 4); }, "version 4"},
        {"truncated_header", [](auto& b) { b.resize(100); }, "truncated"},
        {"truncated_file", [](auto& b) { b.resize(b.size() / 2); }, "outside the file"},
        {"hunk_size_zero", [](auto& b) { put_be32(b, 56, 0); }, "hunk size"},
        {"hunk_size_huge", [](auto& b) { put_be32(b, 56, 0x7FFFFFF0); }, "hunk size"},
        {"hunk_size_not_frames", [](auto& b) { put_be32(b, 56, 2448 * 8 + 16); put_be32(b, 60, 16); }, "CD frames"},
        {"logical_size_huge", [](auto& b) { for (int i = 32; i < 40; ++i) b[size_t(i)] = 0x7F; }, "logical size"},
        {"unknown_codec", [](auto& b) { std::memcpy(&b[16], "avhu", 4); }, "avhu"},
        {"parent_required", [](auto& b) { b[110] = 1; }, "parent"},
        {"map_offset_outside", [](auto& b) { for (int i = 40; i < 48; ++i) b[size_t(i)] = 0x10; }, "map offset"},
        {"map_bit_flipped", [](auto& b) { b[size_t(be64_at(b, 40)) + 16 + 20] ^= 0x5A; }, "map"},
        {"map_length_huge", [](auto& b) { put_be32(b, size_t(be64_at(b, 40)), 0x7FFFFFFF); }, "map"},
        {"metadata_offset_outside", [](auto& b) { for (int i = 48; i < 56; ++i) b[size_t(i)] = 0x10; }, "metadata"},
        {"metadata_list_loops", [](auto& b) {
             // The last entry, retagged, points at itself: the walk for a fourth track never ends.
             const size_t last = metadata_entries(b).back();
             // Under a foreign tag the entry no longer matches the search for a track, so the
             // search has to follow its link, which leads back to the same entry.
             std::memcpy(&b[last], "XXXX", 4);
             for (int i = 0; i < 8; ++i) b[last + 8 + size_t(i)] = uint8_t(uint64_t(last) >> (56 - 8 * i));
         }, "does not end"},
        {"truncated_tail", [](auto& b) { b.resize(b.size() - 10); }, "past the end"},
        {"track_number_wrong", [&](auto& b) { meta_text(b, 1, "TRACK:2", "TRACK:7"); }, "track 2"},
        {"track_type_unknown", [&](auto& b) { meta_text(b, 0, "MODE2_RAW", "MODE9_RAW"); }, "MODE9_RAW"},
        {"track_frames_beyond_data", [&](auto& b) { meta_text(b, 2, "FRAMES:77", "FRAMES:99"); }, "past the end"},
        {"track_frames_garbled", [&](auto& b) { meta_text(b, 0, "FRAMES:", "FRAMEZ:"); }, "malformed"},
        {"pregaps_past_the_longest_disc", [&](auto& b) {
             // Pregaps take no room in the file: a few bytes of metadata could
             // otherwise claim a disc of millions of sectors. (The first
             // track's pregap lies before LBA 0 and takes no room on the disc.)
             meta_text(b, 2, "PREGAP:0 PGTYPE:MODE1 PGSUB:NONE", "PREGAP:449999 PGTYPE:X PGSUB:NON");
         }, "CHD track 3 ends past the longest disc (99:59:74)"},
    };
    // A failed open must leave the reader as if nothing were mounted: not open and with a lead-out
    // of 0.
    for (const Corruption& c : cases) {
        const std::string path = patched_copy(std::string(c.name) + ".chd", c.patch);
        PS1::ISOReader reader;
        EXPECT_FALSE(reader.Open(path)) << c.name;
        EXPECT_NE(reader.last_error.find(c.reason), std::string::npos) << c.name << ": " << reader.last_error;
        EXPECT_EQ(reader.is_open, 0) << c.name;
        EXPECT_EQ(reader.LeadOutLba(), 0u) << c.name;
    }
}

TEST(DiscChdHeader, a_map_larger_than_the_file_is_refused_before_it_is_allocated)
{
    // 124 header bytes and 64 map bytes that claim 2^31 bytes of disc: with
    // one-byte hunks the map alone would need 8 GiB.
    TempDir tmp;
    // Sizes of 1, 16 and 2,448 bytes give very different hunk counts for the same claimed disc,
    // and in each case the count alone has to lead to the refusal.
    for (uint32_t hunk_bytes : {1u, 16u, PS1::kCdFrameBytes}) {
        std::vector<uint8_t> b(188, 0);
        std::memcpy(b.data(), "MComprHD", 8);
        put_be32(b, 8, 124);
        put_be32(b, 12, 5);
        // Byte 36 is the fifth of the eight, with a weight of 2^24, and 0x80 times that is 2^31.
        b[36] = 0x80;                  // logical size 2^31 (bytes 32-39, big-endian)
        b[47] = 124;                   // map right after the header
        put_be32(b, 56, hunk_bytes);
        put_be32(b, 60, hunk_bytes);   // unit size
        const fs::path path = tmp.path() / ("tiny" + std::to_string(hunk_bytes) + ".chd");
        write_file(path, b.data(), b.size());
        PS1::ISOReader reader;
        EXPECT_FALSE(reader.Open(path.string())) << hunk_bytes;
        // The count is rounded up for a last partial hunk: 2^31 / 2448 is 877,240 with 128 bytes
        // left, so the message must say 877,241.
        EXPECT_NE(reader.last_error.find("hunk map of " + std::to_string((2ull << 30) / hunk_bytes +
                                                                        ((2ull << 30) % hunk_bytes != 0)) +
                                         " hunks is larger than the file"),
                  std::string::npos)
            << reader.last_error;
    }
}

TEST_F(DiscChdImages, a_sector_reads_its_user_data_where_its_own_header_says_in_either_container)
{
    // Mode 1 sectors in a track the cue calls MODE2/2352: the .bin and the
    // CHD made of it must both give the user data after the mode 1 header.
    const std::vector<uint8_t> cooked = read_file(s_set->iso);
    const uint32_t sectors = uint32_t(cooked.size() / PS1::kCdUserDataBytes);
    // Builds raw sectors from the .iso: the user data goes to byte 16 first, then the finish call
    // adds what surrounds it, since the check bytes depend on the data.
    std::vector<uint8_t> raw(size_t(sectors) * PS1::kCdRawSectorBytes, 0);
    for (uint32_t lba = 0; lba < sectors; ++lba) {
        uint8_t* sector = &raw[size_t(lba) * PS1::kCdRawSectorBytes];
        std::memcpy(sector + 16, &cooked[size_t(lba) * PS1::kCdUserDataBytes], PS1::kCdUserDataBytes);
        PS1::cd_sector_finish_mode1(sector, lba);
    }
    const fs::path dir = s_dir->path() / "mode1_in_mode2";
    fs::create_directories(dir);
    write_file(dir / "data.bin", raw.data(), raw.size());
    write_text(dir / "data.cue", "FILE \"data.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    ASSERT_EQ(run_tool({"chdman", "createcd", "-i", (dir / "data.cue").string(), "-o", (dir / "data.chd").string()}), 0);

    PS1::ISOReader bin, chd;
    ASSERT_TRUE(bin.Open((dir / "data.cue").string())) << bin.last_error;
    ASSERT_TRUE(chd.Open((dir / "data.chd").string())) << chd.last_error;
    EXPECT_EQ(chd.volume_id, "SKARNHOLT");
    uint32_t bin_mismatch = 0, chd_mismatch = 0;
    for (uint32_t lba = 0; lba < sectors; ++lba) {
        uint8_t a[PS1::kCdUserDataBytes], b[PS1::kCdUserDataBytes];
        ASSERT_TRUE(bin.ReadSector(lba, a));
        ASSERT_TRUE(chd.ReadSector(lba, b));
        // Both containers are compared with the .iso they come from and not with each other, so an
        // error common to both roads is still seen. Data taken from byte 24 instead of 16 would be
        // shifted by 8 bytes.
        bin_mismatch += std::memcmp(a, &cooked[size_t(lba) * PS1::kCdUserDataBytes], sizeof a) != 0;
        chd_mismatch += std::memcmp(b, &cooked[size_t(lba) * PS1::kCdUserDataBytes], sizeof b) != 0;
    }
    EXPECT_EQ(bin_mismatch, 0u);
    EXPECT_EQ(chd_mismatch, 0u);
}

TEST_F(DiscChdImages, damaged_hunk_data_fails_the_read_and_is_retried_not_cached)
{
    // Overwrite the stored bytes after the map: the map still decodes, the hunks do not.
    const std::string path = patched_copy("bad_hunks.chd", [](std::vector<uint8_t>& b) {
        const size_t map = size_t(be64_at(b, 40));
        // The 6-byte field starts 4 bytes into the map header. Reading 8 bytes also picks up the
        // 2-byte CRC behind it, which the shift by 16 removes.
        const uint64_t data_start = be64_at(b, map + 4) >> 16; // 48-bit field
        // XOR with a value other than zero changes every byte it touches. The range starts with
        // the first stored hunk and ends after 40,000 bytes or at the end of the file.
        for (size_t i = size_t(data_start); i < size_t(data_start) + 40000 && i < b.size(); ++i) b[i] ^= 0xA5;
    });
    PS1::ISOReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.last_error; // the map and metadata are intact
    uint8_t sector[PS1::kCdRawSectorBytes];
    EXPECT_FALSE(reader.ReadRawSector(0, sector));
    // If the number of the failed hunk stayed here, the next read would take the half-decoded
    // buffer for a valid hunk and succeed.
    EXPECT_EQ(reader.chd->cached_hunk, -1);
    EXPECT_FALSE(reader.ReadSector(0, sector));
    // Open succeeded although the volume descriptor could not be read, so the name is simply
    // empty.
    EXPECT_EQ(reader.volume_id, "");
}

TEST_F(DiscChdImages, chd_layer_reports_hunks_and_metadata_out_of_range)
{
    std::FILE* f = std::fopen(s_set->chd.c_str(), "rb");
    PS1::chd_file* file = nullptr;
    ASSERT_EQ(PS1::chd_open_stdio(f, &file, nullptr), PS1::kChdOk);
    const PS1::ChdHeader* h = PS1::chd_get_header(file);
    std::vector<uint8_t> hunk(h->hunk_bytes);
    // Hunks count from 0, so hunk_count itself is the first number out of range.
    EXPECT_EQ(PS1::chd_read(file, h->hunk_count, hunk.data()), PS1::kChdHunkOutOfRange);
    std::string text;
    // Index 3 asks for a fourth track where there are three. The loop in rewrite_as_cdzs depends
    // on this result to end its list.
    EXPECT_EQ(PS1::chd_get_metadata(file, PS1::kChdMetaTrack2, 3, &text, 255), PS1::kChdMetadataNotFound);
    EXPECT_EQ(PS1::chd_get_metadata(file, PS1::kChdMetaTrack2, 0, &text, 255), PS1::kChdOk);
    // rfind with position 0 can match only at the start, so this tests that the text begins with
    // these words.
    EXPECT_EQ(text.rfind("TRACK:1 TYPE:MODE2_RAW", 0), 0u);
    PS1::chd_close(file);
}

// Mounting, reading and unmounting every kind of image many times on one
// reader, and swapping between them, as disc changes over a long session
// do: every round gives back its descriptors and the memory of its image,
// and an image that fails to open holds nothing either.
TEST_F(DiscChdImages, mounting_and_swapping_images_many_times_holds_no_descriptor_or_memory)
{
    const std::string damaged = patched_copy("damaged_repeat.chd", [](auto& b) { b.resize(b.size() / 2); });
    // opens says whether the mount must succeed. The damaged and the absent image are in the list
    // because a failed open has to release what the image before it held, too.
    const struct {
        std::string path;
        bool opens;
    } images[] = {
        {s_set->cue.string(), true},     {s_set->chd.string(), true}, {s_set->iso.string(), true},
        {s_set->iso_chd.string(), true}, {damaged, false},            {(s_dir->path() / "absent.cue").string(), false},
    };
    PS1::ISOReader reader;
    std::vector<uint8_t> sector(PS1::kCdUserDataBytes);
    // There is no Close between the images, so each Open has to give up the one mounted before. A
    // failed ASSERT leaves only this lambda, and the rounds after it still run.
    auto round = [&](int i) {
        for (const auto& image : images) {
            SCOPED_TRACE(image.path);
            ASSERT_EQ(reader.Open(image.path), image.opens) << "round " << i << ": " << reader.last_error;
            if (image.opens) {
                ASSERT_TRUE(reader.ReadSector(16, sector.data()));
            }
        }
        reader.Close();
    };
    // Allocations made once and kept must happen before the baseline is taken, or they would count
    // as growth.
    round(-1); // the codecs' first allocations
    const int fds = resource_test::open_fds();
    const long rss = resource_test::rss_kib();
    for (int i = 0; i < 200; ++i) round(i);
    EXPECT_EQ(resource_test::open_fds(), fds);
    // Descriptors must match exactly, but resident memory varies with the allocator, so 16 MiB are
    // allowed. Over 200 rounds that is about 82 KiB a round, and a steady loss above it fails the
    // test.
    EXPECT_LT(resource_test::rss_kib() - rss, 16 * 1024) << "KiB grown over 200 rounds";
}

} // namespace
