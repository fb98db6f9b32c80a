// The disc reader on cue/bin and single images: raw and cooked geometry, the
// cooked image whose size also fits raw sectors, multi-file cue layouts, mode 1
// and mode 2 user data, subchannel Q (synthesised and from .sbi files), and
// the refusal of empty, non-regular and malformed inputs.
#include "runtime/disc/cd_sector.h"
#include "runtime/disc/disc.h"
#include "tests/config/config_test_support.h"
#include "tests/runtime/disc/disc_fixtures.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>

namespace {

using namespace disc_fixture;

// Bitwise CRC-16 (0x1021, from 0), written apart from the reader's table.
uint16_t reference_crc16(const uint8_t* p, size_t n)
{
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        // The polynomial is applied from the top bit down, so the next byte is XORed into the high
        // half of the register. The cast keeps the result at 16 bits, because the shift itself is
        // done in int.
        crc ^= uint16_t(p[i] << 8);
        // The top bit is tested before it is shifted out; when it was set, the polynomial is
        // subtracted by XOR. From 0x8000, for example, one step gives 0x1021.
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

// A user-data sector whose bytes tell which LBA it is; sector 16 is a volume descriptor.
std::vector<uint8_t> user_sector(uint32_t lba)
{
    std::vector<uint8_t> s(PS1::kCdUserDataBytes);
    // The sum wraps to one byte. As 7 is odd, two sectors start with the same byte only if their
    // LBAs differ by a multiple of 256, so in these small images a read from the wrong sector
    // shows up. Sector 33 starts with 231, sector 100 with 700 mod 256 = 188.
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(lba * 7 + i);
    // These are the ISO 9660 primary volume descriptor fields the reader is checked on; the
    // remaining bytes keep the pattern. An image of 16 sectors or fewer never reaches this sector
    // and so has no volume descriptor.
    if (lba == 16) {
        s[0] = 1;
        std::memcpy(&s[1], "CD001", 5);
        s[6] = 1;
        // The identifier field is 32 bytes padded with spaces. The space inside "VOL ID" is there
        // on purpose: the tests expect volume_id to come back as "VOLID".
        std::memset(&s[40], ' ', 32);
        std::memcpy(&s[40], "VOL ID", 6);
        // The root directory record starts at byte 156 of the descriptor, with its extent at
        // offset 2 and its length at offset 10, hence 158 and 166. Both are copied in host byte
        // order, which matches the little-endian half of these fields on a little-endian host.
        const uint32_t root_lba = 22, root_size = 2048;
        std::memcpy(&s[158], &root_lba, 4);
        std::memcpy(&s[166], &root_size, 4);
    }
    return s;
}

// Writes small images with predictable content into a temporary directory. The tests open them
// with PS1::ISOReader and compare what it returns with user_sector of the same LBA, so the
// builders and the checks must go on sharing that one pattern.
class DiscReaderFolder : public ::testing::Test {
protected:
    // Stores bare 2048-byte user data back to back from LBA 0, so sector n starts at byte n *
    // 2048. No sync, header or error correction is written.
    fs::path cooked_image(const std::string& name, uint32_t sectors)
    {
        std::vector<uint8_t> bytes;
        for (uint32_t lba = 0; lba < sectors; ++lba) {
            std::vector<uint8_t> s = user_sector(lba);
            bytes.insert(bytes.end(), s.begin(), s.end());
        }
        const fs::path p = tmp.path() / name;
        write_file(p, bytes.data(), bytes.size());
        return p;
    }
    // The same LBA goes into the sector builder and into the user data, while the file position
    // starts at 0 whatever first_lba is. Sector i of the file therefore carries the content of LBA
    // first_lba + i.
    fs::path raw_image(const std::string& name, uint32_t first_lba, uint32_t sectors)
    {
        std::vector<uint8_t> bytes(size_t(sectors) * PS1::kCdRawSectorBytes);
        for (uint32_t i = 0; i < sectors; ++i)
            make_mode2_sector(&bytes[size_t(i) * PS1::kCdRawSectorBytes], first_lba + i,
                              user_sector(first_lba + i).data(), false);
        const fs::path p = tmp.path() / name;
        write_file(p, bytes.data(), bytes.size());
        return p;
    }
    // GoogleTest constructs a new fixture object for each test, so names such as disc.bin and
    // prot.bin can be reused between tests.
    TempDir tmp;
};

TEST_F(DiscReaderFolder, raw_single_image_mounts_as_one_data_track)
{
    const fs::path img = raw_image("disc.bin", 0, 40);
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(img.string())) << r.last_error;
    ASSERT_EQ(r.tracks.size(), 1u);
    EXPECT_EQ(r.tracks[0].number, 1);
    EXPECT_EQ(r.tracks[0].audio, 0);
    EXPECT_EQ(r.tracks[0].start_lba, 0u);
    EXPECT_EQ(r.segments[0].raw, 1);
    // The sectors fill LBA 0 to 39, so 40 is both the lead-out and the first address that
    // ReadSector must refuse below.
    EXPECT_EQ(r.LeadOutLba(), 40u);
    EXPECT_EQ(r.volume_id, "VOLID");
    EXPECT_EQ(r.root_dir_lba, 22u);
    EXPECT_EQ(r.root_dir_size, 2048u);
    EXPECT_EQ(r.image_path, img.string());
    uint8_t user[PS1::kCdUserDataBytes], raw[PS1::kCdRawSectorBytes];
    ASSERT_TRUE(r.ReadSector(33, user));
    EXPECT_EQ(std::memcmp(user, user_sector(33).data(), sizeof user), 0);
    ASSERT_TRUE(r.ReadRawSector(33, raw));
    // Checks that the raw read returns the complete sector with its error correction bytes, beyond
    // the user data compared above.
    EXPECT_TRUE(PS1::cd_ecc_matches(raw));
    EXPECT_FALSE(r.ReadSector(40, user));
    EXPECT_FALSE(r.ReadSector(3, nullptr));
}

TEST_F(DiscReaderFolder, cooked_image_reads_user_data_but_no_raw_sectors)
{
    const fs::path img = cooked_image("disc.iso", 40);
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(img.string()));
    EXPECT_EQ(r.segments[0].raw, 0);
    EXPECT_EQ(r.volume_id, "VOLID");
    uint8_t user[PS1::kCdUserDataBytes], raw[PS1::kCdRawSectorBytes];
    ASSERT_TRUE(r.ReadSector(39, user));
    EXPECT_EQ(std::memcmp(user, user_sector(39).data(), sizeof user), 0);
    // A cooked file stores no sync, header or error correction, so the raw read has to fail even
    // though the same LBA has just been read as user data.
    EXPECT_FALSE(r.ReadRawSector(39, raw));
}

TEST_F(DiscReaderFolder, cooked_image_whose_size_also_fits_raw_sectors_stays_cooked)
{
    // 147 cooked sectors are exactly 128 raw sectors long.
    const fs::path img = cooked_image("odd.iso", 147);
    // Guards the premise of the test: 147 * 2048 = 301056 = 128 * 2352. If the sector count were
    // changed, the size would no longer be ambiguous and the checks below would prove nothing.
    ASSERT_EQ(fs::file_size(img) % PS1::kCdRawSectorBytes, 0u);
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(img.string()));
    EXPECT_EQ(r.segments[0].raw, 0);
    EXPECT_EQ(r.LeadOutLba(), 147u);
    EXPECT_EQ(r.volume_id, "VOLID");
    uint8_t user[PS1::kCdUserDataBytes];
    ASSERT_TRUE(r.ReadSector(100, user));
    EXPECT_EQ(std::memcmp(user, user_sector(100).data(), sizeof user), 0);

    // A raw image of the same length without a descriptor stays raw.
    std::vector<uint8_t> noise(147 * 2048, 0x33);
    write_file(tmp.path() / "audio.bin", noise.data(), noise.size());
    PS1::ISOReader a;
    ASSERT_TRUE(a.Open((tmp.path() / "audio.bin").string()));
    EXPECT_EQ(a.segments[0].raw, 1);
    // The same 301056 bytes now count as 128 sectors instead of 147, so the length alone does not
    // settle the geometry; the volume descriptor makes the difference.
    EXPECT_EQ(a.LeadOutLba(), 128u);
}

TEST_F(DiscReaderFolder, image_cut_off_inside_its_last_sector_keeps_its_geometry)
{
    // A dump cut short (an interrupted copy or download) ends inside a
    // sector. Its whole sectors must still read as what they are: a raw
    // image read as cooked would give every sector from the wrong bytes.
    struct Case {
        const char* name;
        bool raw;
        // None of the kept lengths is a multiple of either sector size. For cut.bin it is 39 *
        // 2352 + 1000 = 92728, which leaves 1000 over in raw sectors and 568 in cooked ones. The
        // case cut_sync.bin keeps just the 12 sync bytes of its last sector.
        size_t keep; // bytes kept of 40 sectors
        uint32_t whole_sectors;
    } cases[] = {
        {"cut.bin", true, 39 * PS1::kCdRawSectorBytes + 1000, 39},
        {"cut_sync.bin", true, 39 * PS1::kCdRawSectorBytes + 12, 39},
        {"cut.iso", false, 39 * PS1::kCdUserDataBytes + 1000, 39},
    };
    for (const Case& c : cases) {
        const fs::path img = c.raw ? raw_image(c.name, 0, 40) : cooked_image(c.name, 40);
        // The image is first built whole with 40 sectors and then shortened, so the sectors before
        // the cut are the same as in an undamaged image.
        fs::resize_file(img, c.keep);
        PS1::ISOReader r;
        ASSERT_TRUE(r.Open(img.string())) << c.name << ": " << r.last_error;
        EXPECT_EQ(r.segments[0].raw, c.raw ? 1 : 0) << c.name;
        EXPECT_EQ(r.LeadOutLba(), c.whole_sectors) << c.name;
        EXPECT_EQ(r.volume_id, "VOLID") << c.name;
        uint8_t user[PS1::kCdUserDataBytes], raw[PS1::kCdRawSectorBytes];
        // Takes the first sector, the one right after the volume descriptor, and 38, the last
        // whole one. A wrong sector size would shift the later two by a growing distance even if
        // sector 0 happened to match.
        for (uint32_t lba : {0u, 17u, c.whole_sectors - 1}) {
            ASSERT_TRUE(r.ReadSector(lba, user)) << c.name << " " << lba;
            EXPECT_EQ(std::memcmp(user, user_sector(lba).data(), sizeof user), 0) << c.name << " " << lba;
            // Compares the result with the geometry instead of expecting success: raw images must
            // deliver the sector, the cooked one must refuse it.
            EXPECT_EQ(r.ReadRawSector(lba, raw), c.raw) << c.name << " " << lba;
        }
        // The partial sector is not handed out as a whole one.
        EXPECT_FALSE(r.ReadSector(c.whole_sectors, user)) << c.name;
        EXPECT_FALSE(r.ReadRawSector(c.whole_sectors, raw)) << c.name;
    }
}

TEST_F(DiscReaderFolder, mode1_raw_sectors_give_user_data_after_the_header)
{
    std::vector<uint8_t> bytes(20 * PS1::kCdRawSectorBytes);
    for (uint32_t lba = 0; lba < 20; ++lba) {
        uint8_t* s = &bytes[size_t(lba) * PS1::kCdRawSectorBytes];
        // In mode 1 the user data follows 12 sync bytes and 4 header bytes. Mode 2 form 1 has 8
        // subheader bytes more and starts its data at 24, so the reader cannot use one fixed
        // offset for both.
        std::memcpy(s + 16, user_sector(lba).data(), PS1::kCdUserDataBytes);
        // Comes after the copy because the checksum and error correction fields of a mode 1 sector
        // are computed over its user data.
        PS1::cd_sector_finish_mode1(s, lba);
    }
    write_file(tmp.path() / "m1.bin", bytes.data(), bytes.size());
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open((tmp.path() / "m1.bin").string()));
    // Finding the volume name already depends on the offset of 16: read from 24, the descriptor
    // would lose its first 8 bytes, "CD001" among them.
    EXPECT_EQ(r.volume_id, "VOLID");
    uint8_t user[PS1::kCdUserDataBytes];
    ASSERT_TRUE(r.ReadSector(5, user));
    EXPECT_EQ(std::memcmp(user, user_sector(5).data(), sizeof user), 0);
}

TEST_F(DiscReaderFolder, two_file_cue_places_the_second_file_after_the_first)
{
    raw_image("t1.bin", 0, 30);
    std::vector<uint8_t> audio = audio_frames(200, 440, 3);
    write_file(tmp.path() / "t2.bin", audio.data(), audio.size());
    // Index times count from the start of their own file. INDEX 00 of track 2 is therefore disc
    // LBA 30 + 0 and INDEX 01, one second or 75 sectors in, is LBA 105. With 200 sectors in the
    // second file the lead-out is 30 + 200 = 230.
    write_text(tmp.path() / "two.cue", "FILE \"t1.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                                       "FILE \"t2.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 00 00:00:00\n"
                                       "  INDEX 01 00:01:00\n");
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open((tmp.path() / "two.cue").string())) << r.last_error;
    ASSERT_EQ(r.segments.size(), 2u);
    EXPECT_EQ(r.segments[1].first_lba, 30);
    ASSERT_EQ(r.tracks.size(), 2u);
    EXPECT_EQ(r.tracks[1].audio, 1);
    EXPECT_EQ(r.tracks[1].pregap_lba, 30u);
    EXPECT_EQ(r.tracks[1].start_lba, 30u + 75u);
    EXPECT_EQ(r.LeadOutLba(), 230u);
    // For a cue sheet image_path names the first track file, not the sheet that was opened.
    EXPECT_EQ(r.image_path, (tmp.path() / "t1.bin").string());
    uint8_t raw[PS1::kCdRawSectorBytes];
    // LBA 31 is one sector into the second file, so it must equal the audio data from byte 2352
    // on. An error in the segment's first LBA would show here.
    ASSERT_TRUE(r.ReadRawSector(31, raw));
    EXPECT_EQ(std::memcmp(raw, audio.data() + PS1::kCdRawSectorBytes, sizeof raw), 0);

    // Q of a sector in track 2: audio control, track 02, relative time from INDEX 01.
    uint8_t q[12], synth = 0;
    // LBA 185 lies 80 sectors after INDEX 01, which is 00:01:05 in minutes, seconds and frames of
    // 1/75 second. The absolute time adds the 150 sectors that precede LBA 0: 335 sectors, or
    // 00:04:35. The digits are BCD.
    ASSERT_TRUE(r.ReadSubChannelQ(30 + 75 + 80, q, &synth));
    const uint8_t expected[10] = {0x01, 0x02, 0x01, 0x00, 0x01, 0x05, 0x00, 0x04, 0x35, 0x00};
    EXPECT_EQ(std::memcmp(q, expected, 10), 0);
    EXPECT_EQ(synth, 1);
}

TEST_F(DiscReaderFolder, track_files_are_read_in_the_sector_size_their_track_type_names)
{
    // What a file's size alone cannot tell: an audio track cut inside its
    // last sector was read as 2,048-byte sectors (noise, and a wrong
    // lead-out), and a MODE2/2336 file (sectors without sync and header)
    // as a cooked image of garbage.
    raw_image("t1.bin", 0, 30);
    std::vector<uint8_t> audio = audio_frames(200, 440, 3);
    // Adds 1000 bytes of a 201st sector. They must neither count towards the lead-out nor change
    // the sector size the file is read in.
    audio.resize(audio.size() + 1000, 0x55);
    write_file(tmp.path() / "cut.bin", audio.data(), audio.size());
    std::vector<uint8_t> full, stripped;
    for (uint32_t lba = 0; lba < 40; ++lba) {
        uint8_t sector[PS1::kCdRawSectorBytes];
        make_mode2_sector(sector, lba, user_sector(lba).data(), false);
        full.insert(full.end(), sector, sector + sizeof sector);
        // Leaves out the 12 sync and 4 header bytes, so 2336 of the 2352 bytes remain. The whole
        // sectors are kept in full for comparison with what the reader rebuilds.
        stripped.insert(stripped.end(), sector + 16, sector + sizeof sector);
    }
    write_file(tmp.path() / "m2336.bin", stripped.data(), stripped.size());
    const std::string data_track = "FILE \"t1.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n";
    write_text(tmp.path() / "cut.cue", data_track + "FILE \"cut.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n");
    write_text(tmp.path() / "m2336.cue", "FILE \"m2336.bin\" BINARY\n TRACK 01 MODE2/2336\n  INDEX 01 00:00:00\n");

    PS1::ISOReader cut;
    ASSERT_TRUE(cut.Open((tmp.path() / "cut.cue").string())) << cut.last_error;
    EXPECT_EQ(cut.segments[1].raw, 1);
    EXPECT_EQ(cut.LeadOutLba(), 230u);
    uint8_t raw[PS1::kCdRawSectorBytes];
    ASSERT_TRUE(cut.ReadRawSector(30 + 199, raw));
    // Reads the last whole audio sector, file sector 199, where a wrong sector size would have
    // added up to the largest offset.
    EXPECT_EQ(std::memcmp(raw, &audio[199 * PS1::kCdRawSectorBytes], sizeof raw), 0);
    EXPECT_FALSE(cut.ReadRawSector(230, raw));

    PS1::ISOReader m2;
    ASSERT_TRUE(m2.Open((tmp.path() / "m2336.cue").string())) << m2.last_error;
    EXPECT_EQ(m2.volume_id, "VOLID");
    EXPECT_EQ(m2.LeadOutLba(), 40u);
    for (uint32_t lba : {0u, 16u, 39u}) {
        uint8_t user[PS1::kCdUserDataBytes];
        ASSERT_TRUE(m2.ReadSector(lba, user)) << lba;
        EXPECT_EQ(std::memcmp(user, user_sector(lba).data(), sizeof user), 0) << lba;
        ASSERT_TRUE(m2.ReadRawSector(lba, raw)) << lba;
        // The file holds no sync or header, so the reader has to supply both for the right LBA
        // before the result can equal the full sector.
        EXPECT_EQ(std::memcmp(raw, &full[size_t(lba) * PS1::kCdRawSectorBytes], sizeof raw), 0) << lba;
    }
    EXPECT_FALSE(m2.ReadSector(40, raw));

    // A gap inside such a file: the part after it keeps the file's geometry.
    write_text(tmp.path() / "m2336gap.cue", "FILE \"m2336.bin\" BINARY\n TRACK 01 MODE2/2336\n  INDEX 01 00:00:00\n"
                                            " TRACK 02 MODE2/2336\n  PREGAP 00:00:10\n  INDEX 01 00:00:20\n"
                                            "  POSTGAP 00:00:05\n");
    PS1::ISOReader gap;
    ASSERT_TRUE(gap.Open((tmp.path() / "m2336gap.cue").string())) << gap.last_error;
    EXPECT_EQ(gap.LeadOutLba(), 55u);
    ASSERT_EQ(gap.tracks.size(), 2u);
    EXPECT_EQ(gap.tracks[1].pregap_lba, 20u);
    EXPECT_EQ(gap.tracks[1].start_lba, 30u);
    // Takes the LBAs on both sides of each boundary, where an error of one sector in the layout
    // would show.
    for (uint32_t lba : {19u, 20u, 29u, 30u, 49u, 50u, 54u}) {
        uint8_t user[PS1::kCdUserDataBytes];
        ASSERT_TRUE(gap.ReadSector(lba, user)) << lba;
        // Gap sectors read as zeros. After the pregap, file positions lag the disc by its 10
        // sectors, so LBA 30 must give file sector 20 and LBA 49 file sector 39.
        const std::vector<uint8_t> expected = lba < 20 ? user_sector(lba)
                                              : lba < 30 || lba >= 50 ? std::vector<uint8_t>(sizeof user, 0)
                                                                      : user_sector(lba - 10);
        EXPECT_EQ(std::memcmp(user, expected.data(), sizeof user), 0) << lba;
    }

    // A size no track file is read in is refused with the reason rather than
    // read as noise.
    write_text(tmp.path() / "form2.cue", "FILE \"m2336.bin\" BINARY\n TRACK 01 MODE2/2324\n  INDEX 01 00:00:00\n");
    PS1::ISOReader form2;
    EXPECT_FALSE(form2.Open((tmp.path() / "form2.cue").string()));
    EXPECT_EQ(form2.last_error, "track 1 of the cue sheet has 2324-byte sectors, which a track file cannot be read in");

    // A sheet that misnames its data track still reads by the file.
    write_text(tmp.path() / "misnamed.cue", "FILE \"t1.bin\" BINARY\n TRACK 01 MODE1/2048\n  INDEX 01 00:00:00\n"
                                            " TRACK 02 AUDIO\n  INDEX 01 00:00:20\n");
    PS1::ISOReader misnamed;
    ASSERT_TRUE(misnamed.Open((tmp.path() / "misnamed.cue").string())) << misnamed.last_error;
    EXPECT_EQ(misnamed.segments[0].raw, 1);
    EXPECT_EQ(misnamed.volume_id, "VOLID");
    EXPECT_EQ(misnamed.LeadOutLba(), 30u);
}

TEST_F(DiscReaderFolder, unusable_images_do_not_open)
{
    write_file(tmp.path() / "empty.bin", "", 0);
    write_text(tmp.path() / "wave.cue", "FILE \"x.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n");
    write_text(tmp.path() / "missing.cue", "FILE \"x.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    write_text(tmp.path() / "nofile.cue", "TRACK 01 MODE2/2352\n");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A reader that opened it the plain way would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((tmp.path() / "pipe.bin").c_str(), 0600), 0);
    fs::create_directories(tmp.path() / "dir.bin");
    // The last name, absent.iso, is never created. Each failure must also leave a reason in
    // last_error and the reader closed.
    for (const char* name : {"empty.bin", "wave.cue", "missing.cue", "nofile.cue", "pipe.bin", "dir.bin", "absent.iso"}) {
        PS1::ISOReader r;
        EXPECT_FALSE(r.Open((tmp.path() / name).string())) << name;
        EXPECT_FALSE(r.last_error.empty()) << name;
        EXPECT_EQ(r.is_open, 0) << name;
    }
}

TEST_F(DiscReaderFolder, close_and_reopen_leave_no_trace_of_the_previous_image)
{
    const fs::path img = raw_image("disc.bin", 0, 20);
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(img.string()));
    r.Close();
    EXPECT_EQ(r.is_open, 0);
    EXPECT_EQ(r.volume_id, "");
    EXPECT_EQ(r.image_path, "");
    EXPECT_TRUE(r.tracks.empty());
    EXPECT_TRUE(r.segments.empty());
    EXPECT_EQ(r.root_dir_lba, 0u);
    EXPECT_EQ(r.LeadOutLba(), 0u);
    uint8_t q[12];
    // The segments are gone, so even LBA 0 has no Q to return. The flag pointer is null in this
    // call.
    EXPECT_FALSE(r.ReadSubChannelQ(0, q, nullptr));
    // Closing a reader that is already closed must do no harm, and the failed Open that follows
    // must not mark it as open.
    r.Close();
    EXPECT_FALSE(r.Open((tmp.path() / "none.bin").string()));
    EXPECT_EQ(r.is_open, 0);
}

TEST_F(DiscReaderFolder, synthesised_q_of_lba_0_on_a_data_disc)
{
    const fs::path img = raw_image("disc.bin", 0, 20);
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(img.string()));
    uint8_t q[12], synth = 0;
    // LBA 0 is absolute time 00:02:00 because of the 150 sectors before it. The first byte, 0x41,
    // has the data track bit in its high half, where the audio track in the two-file test gives
    // 0x01.
    ASSERT_TRUE(r.ReadSubChannelQ(0, q, &synth));
    const uint8_t head[10] = {0x41, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(q, head, 10), 0);
    // A synthesised Q carries the complement of the CRC over its first ten bytes. It is checked
    // against the bitwise version so that an error in the reader's table cannot cancel itself out.
    const uint16_t crc = uint16_t(~reference_crc16(head, 10));
    EXPECT_EQ(q[10], uint8_t(crc));
    EXPECT_EQ(q[11], uint8_t(crc >> 8));
    EXPECT_EQ(synth, 1);
}

// Joins the four-byte signature and the records in the given order, without checking them, so that
// malformed files can be built too. With magic false the file starts directly with the first
// record.
std::vector<uint8_t> sbi_bytes(const std::vector<std::vector<uint8_t>>& records, bool magic = true)
{
    std::vector<uint8_t> out;
    if (magic) out = {'S', 'B', 'I', 0};
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

TEST_F(DiscReaderFolder, sbi_companion_replaces_q_of_listed_sectors)
{
    const fs::path img = raw_image("prot.bin", 0, 20);
    const std::vector<uint8_t> rec = sbi_record(12, 0x01);
    const std::vector<uint8_t> file = sbi_bytes({rec, sbi_record(13, 0x01)});
    // The companion is found by the image's name with the extension replaced, prot.bin to
    // prot.sbi, and is loaded during Open, so it has to exist before that call.
    write_file(tmp.path() / "prot.sbi", file.data(), file.size());
    PS1::ISOReader r;
    ASSERT_TRUE(r.Open(img.string())) << r.last_error;
    EXPECT_EQ(r.sbi_q.size(), 2u);
    // Starts at 9, a value that is neither of the two expected results, so a call that leaves the
    // flag untouched fails the check.
    uint8_t q[12], synth = 9;
    ASSERT_TRUE(r.ReadSubChannelQ(12, q, &synth));
    EXPECT_EQ(synth, 0);
    // The ten Q bytes start at offset 4 of a record, after three bytes of BCD time and one type
    // byte.
    EXPECT_EQ(std::memcmp(q, rec.data() + 4, 10), 0);
    // The CRC is expected as computed here, without the complement that synthesised Q gets, so the
    // two sources cannot share one checksum rule.
    const uint16_t crc = reference_crc16(rec.data() + 4, 10);
    EXPECT_EQ(q[10], uint8_t(crc));
    EXPECT_EQ(q[11], uint8_t(crc >> 8));
    // Sector 14 has no record, so it falls back to synthesised Q although a companion is loaded.
    ASSERT_TRUE(r.ReadSubChannelQ(14, q, &synth));
    EXPECT_EQ(synth, 1);
}

TEST_F(DiscReaderFolder, malformed_sbi_companion_makes_open_fail)
{
    const fs::path img = raw_image("prot.bin", 0, 20);
    std::vector<uint8_t> type2 = sbi_record(12, 1);
    // Byte 3 is the record type. The rest of the record stays valid, so the type alone must cause
    // the refusal.
    type2[3] = 2;
    std::vector<uint8_t> early = sbi_record(0, 1);
    // 00:01:74 is 75 + 74 = 149 sectors, and 149 - 150 gives LBA -1, which must be refused and not
    // wrap to a huge unsigned address.
    early[0] = 0x00, early[1] = 0x01, early[2] = 0x74; // 00:01:74 lies before LBA 0
    std::vector<uint8_t> not_bcd = sbi_record(12, 1);
    // The low half of 0x1A is 10, which is not a decimal digit.
    not_bcd[2] = 0x1A;
    std::vector<uint8_t> short_rec = sbi_record(12, 1);
    // Nine bytes hold the time, the type and five of the ten Q bytes. In the case below a valid
    // record comes first, so the file ends in the middle of its second one.
    short_rec.resize(9);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"magic_only", sbi_bytes({})},
        {"bad_magic", sbi_bytes({sbi_record(12, 1)}, false)},
        {"type_2", sbi_bytes({type2})},
        {"before_lba_0", sbi_bytes({early})},
        {"not_bcd", sbi_bytes({not_bcd})},
        {"repeated_msf", sbi_bytes({sbi_record(12, 1), sbi_record(12, 1)})},
        {"short_record", sbi_bytes({sbi_record(11, 1), short_rec})},
    };
    for (const auto& c : cases) {
        // The cases take turns under the one name that belongs to prot.bin. The image itself is
        // valid throughout, so a failed Open is due to the companion.
        write_file(tmp.path() / "prot.sbi", c.bytes.data(), c.bytes.size());
        PS1::ISOReader r;
        EXPECT_FALSE(r.Open(img.string())) << c.name;
        EXPECT_EQ(r.is_open, 0) << c.name;
        // Records accepted before the bad one must not remain: short_record and repeated_msf both
        // begin with a valid record.
        EXPECT_TRUE(r.sbi_q.empty()) << c.name;
    }
}

TEST_F(DiscReaderFolder, an_sbi_companion_that_is_a_fifo_or_device_fails_the_open_without_waiting)
{
    const fs::path img = raw_image("prot.bin", 0, 20);
    ASSERT_EQ(mkfifo((tmp.path() / "prot.sbi").c_str(), 0600), 0);
    const fs::path dev = raw_image("dev.bin", 0, 20);
    // /dev/zero never reaches an end, so a reader that loads the companion until end of file would
    // not return.
    fs::create_symlink("/dev/zero", tmp.path() / "dev.sbi");
    // Both opens run under a time limit, because the failure to catch here is a hang. The lambda
    // returns true only if both images are refused; the second is tried once the first has failed.
    EXPECT_TRUE(config_test::finishes_within(5, [&] {
        PS1::ISOReader a, b;
        return !a.Open(img.string()) && !b.Open(dev.string());
    }));
}

TEST_F(DiscReaderFolder, an_index_beyond_the_end_of_its_file_is_refused)
{
    raw_image("t1.bin", 0, 30); // 30 sectors: positions 00:00:00 to 00:00:29
    const std::string track = "FILE \"t1.bin\" BINARY\n TRACK 01 MODE2/2352\n";
    struct Case {
        // The limit is exclusive: with 30 sectors, 29 is accepted and 30 is not. The far case is
        // 99 * 60 * 75 = 445500. In the pregap case INDEX 01 at sector 10 is in range, and INDEX
        // 00 at sector 75 alone causes the error.
        const char* name;
        std::string text;
        std::string error; // empty: opens
    } cases[] = {
        {"last.cue", track + "  INDEX 01 00:00:29\n", ""},
        {"past.cue", track + "  INDEX 01 00:00:30\n",
         "track 1: INDEX 01 at sector 30 lies beyond the end of \"" + (tmp.path() / "t1.bin").string() +
             "\" (30 sectors)"},
        {"far.cue", track + "  INDEX 01 99:00:00\n",
         "track 1: INDEX 01 at sector 445500 lies beyond the end of \"" + (tmp.path() / "t1.bin").string() +
             "\" (30 sectors)"},
        {"pregap.cue", track + "  INDEX 00 00:01:00\n  INDEX 01 00:00:10\n",
         "track 1: INDEX 00 at sector 75 lies beyond the end of \"" + (tmp.path() / "t1.bin").string() +
             "\" (30 sectors)"},
    };
    for (const Case& c : cases) {
        write_text(tmp.path() / c.name, c.text);
        PS1::ISOReader r;
        EXPECT_EQ(r.Open((tmp.path() / c.name).string()), c.error.empty()) << c.name;
        // Also covers the case that opens, where last_error must be empty.
        EXPECT_EQ(r.last_error, c.error) << c.name;
        if (c.error.empty()) {
            EXPECT_LT(r.tracks[0].start_lba, r.LeadOutLba()) << c.name;
        }
    }
}

TEST_F(DiscReaderFolder, running_out_of_file_descriptors_is_reported_as_such)
{
    // Every track file stays open while the disc is mounted.
    std::string sheet;
    for (int t = 1; t <= 12; ++t) {
        const std::string name = "t" + std::to_string(t) + ".bin";
        raw_image(name, 0, 2);
        sheet += "FILE \"" + name + "\" BINARY\n TRACK " + std::to_string(t) + " MODE2/2352\n  INDEX 01 00:00:00\n";
    }
    write_text(tmp.path() / "many.cue", sheet);
    size_t open_now = 0;
    // The count includes the descriptor the directory iterator itself holds, which is released
    // after the loop.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
    rlimit low = old_limit;
    // Leaves room for about five more descriptors, fewer than the twelve track files need, so Open
    // runs out partway through the sheet. Only the soft limit is lowered, which lets the process
    // raise it again.
    low.rlim_cur = open_now + 4;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    PS1::ISOReader r;
    const bool opened = r.Open((tmp.path() / "many.cue").string());
    // The message is copied before Close, so the check does not depend on what Close does to
    // last_error.
    const std::string error = r.last_error;
    r.Close();
    // Restored before the expectations run, so that neither a failed check nor a later test in
    // this process has to work under the lowered limit.
    setrlimit(RLIMIT_NOFILE, &old_limit);
    EXPECT_FALSE(opened);
    EXPECT_NE(error.find("Too many open files (the limit on open file descriptors is reached)"), std::string::npos)
        << error;
}

} // namespace
