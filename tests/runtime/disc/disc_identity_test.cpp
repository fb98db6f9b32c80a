// Disc identity on cue/bin, ISO and CHD images: TOC fingerprint (checked
// against an independent SHA-256 of the TOC text), ISO9660 header, boot serial
// and region, CRC-32 (against zlib), and the netplay verdict, which CHD images
// are held to as well.
#include "runtime/disc/disc.h"
#include "runtime/disc/disc_messages.h"
#include "tests/runtime/disc/disc_image_suite.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace {

using namespace disc_fixture;
using CorvalithV4::DiscIdentity;
using CorvalithV4::identify_disc;
using CorvalithV4::NetplayDiscExpect;
namespace text = CorvalithV4::disc_text;

// Lower-case hex of the SHA-256 of a string's bytes, computed by OpenSSL so that the expected
// fingerprint does not come from the code under test. Each of the 32 digest bytes gives exactly
// two digits (0x0a becomes "0a"), so the result always has 64 characters.
std::string sha256_hex(const std::string& s)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
    std::string hex;
    // Two digits and the terminating NUL that snprintf writes.
    char b[3];
    for (unsigned char c : digest) {
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex;
}

// CRC-32 of a whole buffer in one zlib call, starting from zero. The length is narrowed to uInt,
// so a buffer must stay below 4 GiB.
uint32_t zlib_crc(const std::vector<uint8_t>& bytes)
{
    return uint32_t(crc32(0L, bytes.data(), uInt(bytes.size())));
}

class DiscIdentityImages : public DiscImageSuite {
protected:
    // The TOC text whose SHA-256 the fingerprint must equal, so field order, commas and the final
    // newline all count. With 1000 data sectors it reads leadout=1528, track 2 start=1150 and
    // pregap=1000, and track 3 start=1451 and pregap=1451, since track 3 has no pregap of its own.
    // It uses kTrack2Frames directly and therefore fits only a set built at scale 1.
    static std::string three_track_toc()
    {
        const uint32_t d = s_set->data_sectors;
        return "corvalith-toc-v1\ntracks=3\nleadout=" + std::to_string(s_set->lead_out) +
               "\nt=1,a=0,start=0,pregap=0\nt=2,a=1,start=" + std::to_string(d + kTrack2PregapFrames) +
               ",pregap=" + std::to_string(d) + "\nt=3,a=1,start=" +
               std::to_string(d + kTrack2PregapFrames + kTrack2Frames) + ",pregap=" +
               std::to_string(d + kTrack2PregapFrames + kTrack2Frames) + "\n";
    }
};

TEST_F(DiscIdentityImages, cue_bin_is_identified_with_fingerprint_serial_and_crc)
{
    // For a cue sheet the CRC covers the data track's file alone; the CHD test below needs the
    // bytes of all three tracks.
    const std::vector<uint8_t> data = read_file(s_set->data_bin);
    // The expected id is given in lower case with a dash, while the disc spells it ABCD_012.34, so
    // the match has to ignore case and punctuation.
    const DiscIdentity id = identify_disc(s_set->cue.string(), "abcd-01234", zlib_crc(data), true, true, nullptr);
    EXPECT_TRUE(id.opened);
    EXPECT_TRUE(id.toc_opened);
    EXPECT_TRUE(id.via_cue);
    EXPECT_TRUE(id.iso_header);
    EXPECT_EQ(id.volume_id, "SKARNHOLT");
    EXPECT_EQ(id.boot_serial, "ABCD-01234");
    EXPECT_TRUE(id.id_check_requested);
    EXPECT_TRUE(id.expected_id_found);
    // The serial is read correctly, but ABCD is no prefix that stands for a region, so the region
    // stays empty.
    EXPECT_EQ(id.region, "");
    EXPECT_EQ(id.track_count, 3);
    EXPECT_EQ(id.lead_out_lba, s_set->lead_out);
    EXPECT_EQ(id.toc_fingerprint, sha256_hex(three_track_toc()));
    EXPECT_TRUE(id.crc_computed);
    EXPECT_EQ(id.crc32, zlib_crc(data));
    EXPECT_TRUE(id.crc_matched);
    // No expectation was passed, and a disc whose TOC opened is then accepted. The CHD that does
    // not open, further down, shows the opposite result.
    EXPECT_TRUE(id.netplay_ok);
    EXPECT_EQ(id.message, "");
}

TEST_F(DiscIdentityImages, chd_matches_its_cue_and_its_crc_covers_every_raw_sector)
{
    // The three files are joined in disc order, including the 150 silent pregap sectors at the
    // start of track02.bin. The CHD's CRC can equal this only if its audio sectors come back in
    // the byte order of the .bin files.
    std::vector<uint8_t> all = read_file(s_set->data_bin);
    for (const char* name : {"track02.bin", "track03.bin"}) {
        const std::vector<uint8_t> part = read_file(s_set->dir / name);
        all.insert(all.end(), part.begin(), part.end());
    }
    const DiscIdentity cue = identify_disc(s_set->cue.string(), "", 0, false, false, nullptr);
    const DiscIdentity chd = identify_disc(s_set->chd.string(), "ABCD_012.34", zlib_crc(all), true, true, nullptr);
    EXPECT_TRUE(chd.opened);
    EXPECT_TRUE(chd.iso_header);
    EXPECT_FALSE(chd.via_cue);
    EXPECT_EQ(chd.volume_id, "SKARNHOLT");
    EXPECT_EQ(chd.boot_serial, "ABCD-01234");
    EXPECT_TRUE(chd.expected_id_found);
    EXPECT_EQ(chd.toc_fingerprint, cue.toc_fingerprint);
    EXPECT_EQ(chd.crc32, zlib_crc(all));
    EXPECT_TRUE(chd.crc_matched);
    EXPECT_EQ(chd.message, "");
}

TEST_F(DiscIdentityImages, a_first_track_that_keeps_its_pregap_in_the_file_starts_the_disc_at_index_01)
{
    // Some dumps keep track 1's two-second pregap in its file (INDEX 00 at
    // 00:00:00, INDEX 01 at 00:02:00), and chdman stores it in the CHD. The
    // disc begins at INDEX 01: taken from the start of the file, every sector
    // was 150 early, the volume descriptor was not found and the disc did not
    // load.
    const fs::path dir = s_dir->path() / "lead";
    fs::create_directories(dir);
    const std::vector<uint8_t> data = read_file(s_set->data_bin);
    // Two seconds at 75 sectors each make 150 zeroed sectors ahead of the data. The headers in the
    // copied sectors still count from LBA 0 at INDEX 01, which is why the raw comparison below can
    // use the original track unchanged.
    std::vector<uint8_t> bin(size_t(150) * PS1::kCdRawSectorBytes, 0);
    bin.insert(bin.end(), data.begin(), data.end());
    write_file(dir / "lead.bin", bin.data(), bin.size());
    write_text(dir / "lead.cue", "FILE \"lead.bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n"
                                 "    INDEX 00 00:00:00\r\n    INDEX 01 00:02:00\r\n");
    ASSERT_EQ(run_tool({"chdman", "createcd", "-i", (dir / "lead.cue").string(), "-o", (dir / "lead.chd").string()}), 0);
    // The same data track as MODE2/2336: sectors without sync and header.
    std::vector<uint8_t> stripped;
    // Drops the 12 sync bytes and the 4 header bytes of each sector, leaving 2352 - 16 = 2336
    // bytes from the subheader on.
    for (size_t at = 0; at < data.size(); at += PS1::kCdRawSectorBytes)
        stripped.insert(stripped.end(), data.begin() + long(at) + 16, data.begin() + long(at + PS1::kCdRawSectorBytes));
    write_file(dir / "m2336.bin", stripped.data(), stripped.size());
    write_text(dir / "m2336.cue", "FILE \"m2336.bin\" BINARY\n  TRACK 01 MODE2/2336\n    INDEX 01 00:00:00\n");
    // The reference sheet lies in the shared folder because it names track01.bin there. It
    // describes the same single track without a pregap, so its fingerprint is what all three
    // variants must reproduce.
    write_text(s_set->dir / "plain.cue", "FILE \"track01.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    const DiscIdentity plain = identify_disc((s_set->dir / "plain.cue").string(), "", 0, false, false, nullptr);
    ASSERT_TRUE(plain.iso_header) << plain.message;

    for (const char* name : {"lead.cue", "lead.chd", "m2336.cue"}) {
        SCOPED_TRACE(name);
        const std::string path = (dir / name).string();
        PS1::ISOReader reader;
        ASSERT_TRUE(reader.Open(path)) << reader.last_error;
        EXPECT_EQ(reader.volume_id, "SKARNHOLT");
        ASSERT_EQ(reader.tracks.size(), 1u);
        // Both positions are zero even where the file holds a pregap: the stored lead-in shifts
        // where sectors are read from, not where the disc starts.
        EXPECT_EQ(reader.tracks[0].start_lba, 0u);
        EXPECT_EQ(reader.tracks[0].pregap_lba, 0u);
        EXPECT_EQ(reader.LeadOutLba(), s_set->data_sectors);
        // The first sector, the volume descriptor and the last sector, which is form 2. For
        // m2336.cue the reader has to put back sync and header with the right address, or the
        // comparison fails in the first 16 bytes.
        for (uint32_t lba : {0u, 16u, s_set->data_sectors - 1}) {
            uint8_t raw[PS1::kCdRawSectorBytes];
            ASSERT_TRUE(reader.ReadRawSector(lba, raw)) << lba;
            EXPECT_EQ(std::memcmp(raw, &data[size_t(lba) * PS1::kCdRawSectorBytes], sizeof raw), 0) << lba;
        }
        const DiscIdentity id = identify_disc(path, "ABCD-01234", 0, false, false, nullptr);
        EXPECT_TRUE(id.iso_header) << id.message;
        EXPECT_EQ(id.volume_id, "SKARNHOLT");
        EXPECT_EQ(id.boot_serial, "ABCD-01234");
        EXPECT_TRUE(id.expected_id_found);
        EXPECT_EQ(id.toc_fingerprint, plain.toc_fingerprint);
        EXPECT_EQ(id.message, "");
    }
}

// The cooked ISO and the CHD made from it must agree on TOC, serial and fingerprint. Only the CHD
// call asks for a CRC, and without an expected value to compare, so only crc_computed is checked.
TEST_F(DiscIdentityImages, cooked_iso_and_its_chd_are_identified)
{
    const DiscIdentity iso = identify_disc(s_set->iso.string(), "", 0, false, false, nullptr);
    const DiscIdentity chd = identify_disc(s_set->iso_chd.string(), "", 0, false, true, nullptr);
    for (const DiscIdentity* id : {&iso, &chd}) {
        EXPECT_TRUE(id->iso_header) << id->message;
        EXPECT_EQ(id->boot_serial, "ABCD-01234");
        EXPECT_EQ(id->track_count, 1);
        EXPECT_EQ(id->toc_fingerprint, iso.toc_fingerprint);
    }
    // The lead-out is taken from the result itself, so this checks the layout of the hashed text
    // and not the sector count. The ISO has no form 2 sectors, which makes its lead-out shorter
    // than track 1 of the cue.
    const std::string one_track = "corvalith-toc-v1\ntracks=1\nleadout=" + std::to_string(iso.lead_out_lba) +
                                  "\nt=1,a=0,start=0,pregap=0\n";
    EXPECT_EQ(iso.toc_fingerprint, sha256_hex(one_track));
    EXPECT_TRUE(chd.crc_computed);
}

TEST_F(DiscIdentityImages, cooked_iso_padded_to_a_raw_multiple_is_still_cooked)
{
    std::vector<uint8_t> bytes = read_file(s_set->iso);
    // Rounds the sector count up to a multiple of 147, because 147 * 2048 = 128 * 2352 and such a
    // size divides evenly both ways. For example, 200 sectors become (200 + 146) / 147 * 147 =
    // 294, and 294 * 2048 bytes are also exactly 256 raw sectors.
    const size_t sectors = (bytes.size() / 2048 + 146) / 147 * 147;
    bytes.resize(sectors * 2048, 0);
    const fs::path padded = s_set->dir / "padded.iso";
    write_file(padded, bytes.data(), bytes.size());
    const DiscIdentity id = identify_disc(padded.string(), "", 0, false, false, nullptr);
    // An image mistaken for raw would give a smaller count here, 256 instead of 294 in the example
    // above.
    EXPECT_EQ(id.lead_out_lba, sectors);
    EXPECT_EQ(id.volume_id, "SKARNHOLT");
    EXPECT_EQ(id.boot_serial, "ABCD-01234");
}

// The data track alone has one track, an earlier lead-out and a single t= line. All of these are
// part of the hashed text, so its fingerprint cannot pass for that of the whole disc.
TEST_F(DiscIdentityImages, two_track_dump_and_its_data_track_alone_differ_in_fingerprint)
{
    const DiscIdentity whole = identify_disc(s_set->cue.string(), "", 0, false, false, nullptr);
    const fs::path alone = s_dir->path() / "alone";
    fs::create_directories(alone);
    fs::copy_file(s_set->data_bin, alone / "track01.bin");
    const DiscIdentity data = identify_disc((alone / "track01.bin").string(), "", 0, false, false, nullptr);
    EXPECT_EQ(data.track_count, 1);
    EXPECT_NE(data.toc_fingerprint, whole.toc_fingerprint);
}

TEST_F(DiscIdentityImages, chd_is_held_to_the_netplay_expectation)
{
    // The cue supplies the fingerprint that the CHD is held to, so the check also needs both
    // formats to yield the same TOC.
    const DiscIdentity reference = identify_disc(s_set->cue.string(), "", 0, false, false, nullptr);
    NetplayDiscExpect good;
    // A CHD has via_cue false, yet it must satisfy this requirement, because it carries the full
    // track list itself.
    good.require_full_cue = true;
    good.track_count = 3;
    good.check_lead_out = true;
    good.lead_out_lba = s_set->lead_out;
    good.toc_fingerprint = reference.toc_fingerprint;
    const DiscIdentity ok = identify_disc(s_set->chd.string(), "", 0, false, false, &good);
    EXPECT_TRUE(ok.netplay_ok) << ok.netplay_message;

    NetplayDiscExpect wrong_count = good;
    wrong_count.track_count = 1;
    const DiscIdentity bad = identify_disc(s_set->chd.string(), "", 0, false, false, &wrong_count);
    EXPECT_FALSE(bad.netplay_ok);
    EXPECT_EQ(bad.netplay_message,
              "Disc has 3 track(s); netplay requires 1 (use the supported multi-track .cue dump).");

    // Still asks for three tracks, so the one-track CHD is turned down for its count before the
    // fingerprint is looked at.
    NetplayDiscExpect wrong_fp = good;
    wrong_fp.toc_fingerprint = std::string(64, '0');
    EXPECT_EQ(identify_disc(s_set->iso_chd.string(), "", 0, false, false, &wrong_fp).netplay_message,
              "Disc has 1 track(s); netplay requires 3 (use the supported multi-track .cue dump).");
    // A count of zero switches the track check off, as -1 does in the table at the end. With the
    // lead-out check off as well, the fingerprint is the first thing left that can fail.
    wrong_fp.track_count = 0;
    wrong_fp.check_lead_out = false;
    EXPECT_EQ(identify_disc(s_set->iso_chd.string(), "", 0, false, false, &wrong_fp).netplay_message,
              text::kNetFingerprint);

    // A CHD that does not open fails the check instead of passing it unexamined.
    std::vector<uint8_t> broken = read_file(s_set->chd);
    // The first third keeps the header, but the map that the header points to lies behind the cut,
    // which is what the message below reports.
    broken.resize(broken.size() / 3);
    const fs::path cut = s_dir->path() / "cut.chd";
    write_file(cut, broken.data(), broken.size());
    const DiscIdentity none = identify_disc(cut.string(), "", 0, false, false, &good);
    EXPECT_EQ(none.message, std::string(text::kChdOpenFailed) + " CHD map offset lies outside the file.");
    EXPECT_FALSE(none.netplay_ok);
    EXPECT_EQ(none.netplay_message, text::kNetTocClosed);
    // With no expectation at all, an image whose TOC did not open is still not accepted for
    // netplay.
    EXPECT_FALSE(identify_disc(cut.string(), "", 0, false, false, nullptr).netplay_ok);
}

TEST_F(DiscIdentityImages, fallen_back_cue_fails_a_full_cue_requirement)
{
    const fs::path dir = s_dir->path() / "fallback";
    fs::create_directories(dir);
    fs::copy_file(s_set->data_bin, dir / "game.bin");
    // The sheet names a file that does not exist, while game.bin, with the sheet's own base name,
    // lies beside it and is opened instead. Everything can be read from it, but its track layout
    // is not the sheet's, so a full-cue requirement must refuse it.
    write_text(dir / "game.cue", "FILE \"game (track 1).bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    NetplayDiscExpect expect;
    expect.require_full_cue = true;
    const DiscIdentity id = identify_disc((dir / "game.cue").string(), "", 0, false, false, &expect);
    EXPECT_TRUE(id.fell_back_to_image);
    EXPECT_TRUE(id.toc_opened);
    EXPECT_EQ(id.boot_serial, "ABCD-01234");
    EXPECT_FALSE(id.netplay_ok);
    EXPECT_EQ(id.netplay_message, text::kNetNeedFullCue);
}

TEST_F(DiscIdentityImages, cue_that_resolves_to_no_track_file_reports_why_not_a_missing_header)
{
    // The sheet itself is no disc image: what the user must hear is what is
    // wrong with it, as path resolution found it, not that the text of the
    // sheet has no ISO9660 header.
    const fs::path dir = s_dir->path() / "unresolved";
    fs::create_directories(dir);
    const std::string track = "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    // A damaged sheet is reported even with a good image of its name beside it.
    fs::copy_file(s_set->data_bin, dir / "damaged.bin");
    // In order: a track file that is absent, a file type other than BINARY, a sheet with no FILE
    // line, and an INDEX time whose seconds are 60 where 59 is the highest.
    const std::pair<const char*, std::string> sheets[] = {
        {"missing.cue", "FILE \"track01.bin\" BINARY\n" + track},
        {"wave.cue", "FILE \"music.wav\" WAVE\n" + track},
        {"nofile.cue", "REM no files\n"},
        {"damaged.cue", "FILE \"track01.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:60:00\n"},
    };
    const NetplayDiscExpect expect;
    const NetplayDiscExpect* const expectations[] = {nullptr, &expect};
    for (const auto& [name, content] : sheets) {
        const fs::path cue = dir / name;
        write_text(cue, content);
        // The reason is taken from path resolution instead of being spelled out, so the test holds
        // identification to passing that text on unchanged, whatever its wording.
        const std::string reason = CorvalithV4::resolve_disc_path(cue.string()).message;
        ASSERT_FALSE(reason.empty()) << name;
        for (const NetplayDiscExpect* netplay : expectations) {
            // An expected serial and a CRC are requested on purpose: neither may lead to work on
            // the sheet's own text or replace the reason in the message.
            const DiscIdentity id = identify_disc(cue.string(), "SLUS-00002", 0, true, true, netplay);
            EXPECT_EQ(id.message, reason) << name;
            EXPECT_FALSE(id.opened) << name;
            EXPECT_FALSE(id.iso_header) << name;
            EXPECT_FALSE(id.toc_opened) << name;
            EXPECT_FALSE(id.crc_computed) << name;
            EXPECT_FALSE(id.netplay_ok) << name;
            // The netplay message is filled in only when an expectation was given, although
            // netplay_ok is false in both cases.
            EXPECT_EQ(id.netplay_message, netplay ? text::kNetTocClosed : "") << name;
        }
    }
}

TEST_F(DiscIdentityImages, an_image_that_does_not_mount_says_why)
{
    // The fixed texts only name the kind of failure; the reader knows which
    // file and what in it, and that is what the user can act on.
    const fs::path dir = s_dir->path() / "unmountable";
    fs::create_directories(dir);
    for (const char* name : {"track01.bin", "track02.bin", "track03.bin"})
        fs::copy_file(s_set->dir / name, dir / name);
    // The four magic bytes with no record after them. The file shares its base name with sbi.cue,
    // which is how it comes to be read with that sheet.
    const std::vector<uint8_t> magic_only = {'S', 'B', 'I', 0};
    write_file(dir / "sbi.sbi", magic_only.data(), magic_only.size());
    write_text(dir / "sbi.cue", "FILE \"track01.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    // INDEX 01 at 10:00:00 is 10 * 60 * 75 = 45000 sectors, far beyond the few hundred that
    // track01.bin holds.
    write_text(dir / "index.cue", "FILE \"track03.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                  "FILE \"track01.bin\" BINARY\n  TRACK 02 MODE2/2352\n    INDEX 01 10:00:00\n");
    write_file(dir / "empty.bin", "", 0);
    write_text(dir / "empty.cue", "FILE \"empty.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    // The sheet names itself as its track file. Its text is shorter than one 2352-byte sector, so
    // it counts as zero sectors and even INDEX 01 at 0 lies past the end.
    write_text(dir / "itself.cue", "FILE \"itself.cue\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    std::vector<uint8_t> chd = read_file(s_set->chd);
    chd[110] = 1; // a parent's checksum: the image needs a parent
    write_file(dir / "child.chd", chd.data(), chd.size());
    fs::create_directories(dir / "folder.bin");

    const std::string toc = text::kTocMountFailed;
    const std::string open = text::kFileOpenFailed;
    // Each expected message is a fixed text for the kind of failure, one space, and the reader's
    // detail with the full path. Comparing whole strings also catches a detail that is missing or
    // appended twice.
    const std::pair<std::string, std::string> cases[] = {
        {"sbi.cue", toc + " The .sbi file next to \"" + (dir / "sbi.cue").string() + "\" is malformed."},
        {"index.cue", toc + " Track 2: INDEX 01 at sector 45000 lies beyond the end of \"" +
                          (dir / "track01.bin").string() + "\" (" + std::to_string(s_set->data_sectors) +
                          " sectors)."},
        {"child.chd", std::string(text::kChdOpenFailed) + " CHD depends on a parent image, which is not supported."},
        // Where nothing could be scanned either, the reason the mount gave
        // is the one to show, not only that no header was found.
        {"empty.cue", toc + " \"" + (dir / "empty.bin").string() + "\" is empty."},
        {"empty.bin", toc + " \"" + (dir / "empty.bin").string() + "\" is empty."},
        {"itself.cue", toc + " Track 1: INDEX 01 at sector 0 lies beyond the end of \"" + (dir / "itself.cue").string() +
                           "\" (0 sectors)."},
        // A file that is not there, or is no file, cannot be opened for the
        // header either: which of the two it is the user can act on.
        {"gone.bin", open + " \"" + (dir / "gone.bin").string() + "\" does not exist."},
        {"folder.bin", open + " \"" + (dir / "folder.bin").string() + "\" is not a regular file."},
    };
    for (const auto& [name, message] : cases) {
        const DiscIdentity id = identify_disc((dir / name).string(), "", 0, false, false, nullptr);
        EXPECT_FALSE(id.toc_opened) << name;
        EXPECT_EQ(id.message, message) << name;
    }
}

TEST_F(DiscIdentityImages, chd_whose_data_does_not_decode_says_so)
{
    // A CHD that opens but whose hunks fail to decode is damaged; that is
    // what the user must hear, not only that no header was found.
    auto be64 = [](const std::vector<uint8_t>& b, size_t at) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | b[at + size_t(i)];
        return v;
    };
    const std::vector<uint8_t> good = read_file(s_set->chd);
    const size_t map = size_t(be64(good, 40));
    // Reads eight bytes at map + 4 and shifts out the lowest 16 bits, which belong to the next
    // field. For example, 0x000000001234ABCD gives the offset 0x1234.
    const size_t data_start = size_t(be64(good, map + 4) >> 16); // 48-bit field
    // The damage starts either at the first compressed data or 2000 bytes before the map, which
    // follows the hunks. Damaged first hunks hide the volume descriptor, so no header is found.
    // Damaged last hunks leave it readable, and the failure appears later, in the scan or, when a
    // CRC is asked for, in the raw read.
    struct Case {
        const char* name;
        size_t from, to; // bytes made garbage: the first hunks, or the last
        bool crc;
        const char* message; // followed by the hunk and what is wrong with it
        bool iso_header;
    } cases[] = {
        {"first.chd", data_start, data_start + 4000, false, text::kChdNoHeader, false},
        {"last.chd", map - 2000, map, false, text::kChdScanFailed, true},
        {"last_crc.chd", map - 2000, map, true, text::kChdRawFailed, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        // XOR with a nonzero value changes every byte in the range, so no part of it can stay
        // valid by chance.
        for (size_t i = c.from; i < c.to; ++i) bytes[i] ^= 0xA5;
        const fs::path path = s_dir->path() / c.name;
        write_file(path, bytes.data(), bytes.size());
        const DiscIdentity id = identify_disc(path.string(), "", 0, false, c.crc, nullptr);
        EXPECT_TRUE(id.opened) << c.name;
        EXPECT_EQ(id.iso_header, c.iso_header) << c.name;
        const std::string head = std::string(c.message) + " CHD hunk ";
        // rfind with position 0 tests for a prefix. The hunk number and the decoder's reason after
        // it are left open.
        EXPECT_EQ(id.message.rfind(head, 0), 0u) << c.name << ": " << id.message;
        // Asks for more than four characters after "CHD hunk ", so a bare short number without a
        // reason does not pass.
        EXPECT_GT(id.message.size(), head.size() + 4) << id.message;
        EXPECT_EQ(id.message.back(), '.') << id.message;
        EXPECT_FALSE(id.crc_computed) << c.name;
    }
}

// A small cooked image: a volume descriptor at sector 16 and the given text in sector 17.
fs::path serial_image(const fs::path& dir, const std::string& name, const std::string& boot_text)
{
    // Twenty zeroed sectors, with the descriptor at byte 32768 and the text at byte 34816. The
    // text must fit in the three sectors from 17 to the end.
    std::vector<uint8_t> bytes(20 * 2048, 0);
    uint8_t* pvd = &bytes[16 * 2048];
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    // The volume id field is 32 bytes padded with blanks. The tab after GAME makes every test that
    // expects "GAME" depend on tabs being trimmed too.
    std::memset(pvd + 40, ' ', 32);
    std::memcpy(pvd + 40, "GAME\t", 5);
    std::memcpy(&bytes[17 * 2048], boot_text.data(), boot_text.size());
    const fs::path p = dir / name;
    write_file(p, bytes.data(), bytes.size());
    return p;
}

TEST(DiscIdentitySerials, boot_serial_region_and_expected_id_from_the_boot_line)
{
    TempDir tmp;
    // The region comes from the serial that was read and from the expected one only when none was:
    // WXYZ-12345 leaves it empty despite the expected SCES-00001, while the text without a boot
    // line takes NTSC-U from SCUS-00001. The expected id may also be found anywhere in the text,
    // as in the last row, without giving a boot serial.
    struct Case {
        const char* boot;
        const char* expected;
        const char* serial;
        const char* region;
        bool found;
    } cases[] = {
        {"BOOT = cdrom:\\ABCD_012.34;1\r\n", "abcd-01234", "ABCD-01234", "", true},
        {"BOOT=cdrom:\\EXE\\SLPM_123.45;1\r\n", "", "SLPM-12345", "NTSC-J", false},
        {"BOOT = cdrom:\\AB_1.2;1\nBOOT = CDROM:SLED_000.01;1", "SLED-00001", "SLED-00001", "PAL", true},
        {"BOOT = cdrom://LSP9_999.99", "LSP9-99999", "", "NTSC-U", true}, // the serial needs four letters
        {"BOOT = cdrom:\\WXYZ_123.45;1", "SCES-00001", "WXYZ-12345", "", false},
        {"boot\t=\tcdrom:\\\\slus_007.56;1\r\n", "", "SLUS-00756", "NTSC-U", false}, // lower case, tabs, two backslashes
        {"BOOT=cdrom:SCES_123.45\nTCB=4\n", "", "SCES-12345", "PAL", false},               // no ";1", no backslash
        {"BOOT = cdrom:\\PSX.EXE;1\r\nBOOT = cdrom:SLPS_017.22", "", "SLPS-01722", "NTSC-J", false},
        {"no boot line here", "SCUS-00001", "", "NTSC-U", false},
        {"id SCES_555.55 in text", "sces-55555", "", "PAL", true},
    };
    for (const Case& c : cases) {
        const fs::path img = serial_image(tmp.path(), "s.iso", c.boot);
        const DiscIdentity id = identify_disc(img.string(), c.expected, 0, false, false, nullptr);
        EXPECT_TRUE(id.iso_header) << c.boot;
        EXPECT_EQ(id.volume_id, "GAME") << c.boot;
        EXPECT_EQ(id.boot_serial, c.serial) << c.boot;
        EXPECT_EQ(id.region, c.region) << c.boot;
        EXPECT_EQ(id.expected_id_found, c.found) << c.boot;
    }
}

TEST(DiscIdentitySerials, volume_id_loses_trailing_blanks_tabs_and_nul_padding_only)
{
    TempDir tmp;
    // Every field must be exactly 32 bytes, since that many are copied below. The explicit lengths
    // 9 and 6 keep the NULs inside the literals, which would otherwise end the string. The last
    // case shows that a leading blank and an inner NUL are kept.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("GAME") + std::string(28, '\0'), "GAME"},
        {std::string("GAME \0\t\0 ", 9) + std::string(23, '\0'), "GAME"},
        {"MY GAME" + std::string(25, ' '), "MY GAME"},
        {std::string(" GA\0ME", 6) + std::string(26, ' '), std::string(" GA\0ME", 6)},
    };
    for (const auto& [field, expected] : cases) {
        const fs::path img = serial_image(tmp.path(), "v.iso", "");
        std::vector<uint8_t> bytes = read_file(img);
        std::memcpy(&bytes[16 * 2048 + 40], field.data(), 32);
        write_file(img, bytes.data(), bytes.size());
        EXPECT_EQ(identify_disc(img.string(), "", 0, false, false, nullptr).volume_id, expected);
    }
}

TEST(DiscIdentitySerials, image_without_a_volume_descriptor_takes_region_from_the_expected_serial)
{
    TempDir tmp;
    // Forty sectors of 0x11 contain neither a descriptor nor a serial, so the file opens but has
    // nothing to identify it.
    std::vector<uint8_t> bytes(40 * 2048, 0x11);
    write_file(tmp.path() / "plain.iso", bytes.data(), bytes.size());
    const DiscIdentity id = identify_disc((tmp.path() / "plain.iso").string(), "SLUS-00002", 0, false, true, nullptr);
    EXPECT_TRUE(id.opened);
    EXPECT_FALSE(id.iso_header);
    EXPECT_EQ(id.message, text::kFileNoHeader);
    EXPECT_EQ(id.region, "NTSC-U");
    // The CRC was requested, but it is not computed for an image without an ISO9660 header.
    EXPECT_FALSE(id.crc_computed);

    const DiscIdentity missing = identify_disc((tmp.path() / "nothing.bin").string(), "", 0, false, false, nullptr);
    EXPECT_FALSE(missing.opened);
    EXPECT_FALSE(missing.toc_opened);
    EXPECT_EQ(missing.message,
              std::string(text::kFileOpenFailed) + " \"" + (tmp.path() / "nothing.bin").string() + "\" does not exist.");
    EXPECT_FALSE(missing.netplay_ok);
}

TEST(DiscIdentityNetplay, verdicts_in_order_of_the_checks)
{
    // Meets every requirement set in the loop below, so each row that is refused owes its message
    // to its own edit.
    DiscIdentity base;
    base.toc_opened = true;
    base.via_cue = true;
    base.track_count = 2;
    base.lead_out_lba = 1000;
    base.toc_fingerprint = "abc";
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each may change
        // the identity, the expectation or neither.
        void (*edit)(DiscIdentity&, NetplayDiscExpect&);
        const char* message; // empty: accepted
    } cases[] = {
        {"accepts", [](DiscIdentity&, NetplayDiscExpect&) {}, ""},
        {"toc_closed", [](DiscIdentity& d, NetplayDiscExpect&) { d.toc_opened = false; }, text::kNetTocClosed},
        {"bare_bin", [](DiscIdentity& d, NetplayDiscExpect&) { d.via_cue = false; }, text::kNetNeedFullCue},
        {"fell_back", [](DiscIdentity& d, NetplayDiscExpect&) { d.fell_back_to_image = true; }, text::kNetNeedFullCue},
        {"any_count", [](DiscIdentity&, NetplayDiscExpect& e) { e.track_count = -1; }, ""},
        {"count", [](DiscIdentity&, NetplayDiscExpect& e) { e.track_count = 3; },
         "Disc has 2 track(s); netplay requires 3 (use the supported multi-track .cue dump)."},
        {"lead_out", [](DiscIdentity&, NetplayDiscExpect& e) { e.lead_out_lba = 999; },
         "Disc lead-out LBA 1000 != required 999."},
        {"lead_out_unchecked", [](DiscIdentity&, NetplayDiscExpect& e) { e.check_lead_out = false; e.lead_out_lba = 1; }, ""},
        {"fingerprint", [](DiscIdentity&, NetplayDiscExpect& e) { e.toc_fingerprint = "abd"; }, text::kNetFingerprint},
        {"any_fingerprint", [](DiscIdentity&, NetplayDiscExpect& e) { e.toc_fingerprint.clear(); }, ""},
    };
    for (const Case& c : cases) {
        DiscIdentity id = base;
        // Starts from a refusal with an old message, so the accepting rows pass only if the call
        // sets both fields itself and clears the text.
        id.netplay_ok = false;
        id.netplay_message = "stale";
        NetplayDiscExpect e;
        e.require_full_cue = true;
        e.track_count = 2;
        e.check_lead_out = true;
        e.lead_out_lba = 1000;
        e.toc_fingerprint = "abc";
        // Runs after the defaults are filled in; any earlier and they would overwrite the row's
        // change to the expectation.
        c.edit(id, e);
        CorvalithV4::apply_netplay_disc_expect(id, e);
        EXPECT_EQ(id.netplay_ok, std::string(c.message).empty()) << c.name;
        EXPECT_EQ(id.netplay_message, c.message) << c.name;
    }
}

} // namespace
