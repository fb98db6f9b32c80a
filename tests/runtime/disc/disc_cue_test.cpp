// Cue sheets and disc path resolution: the cue grammar, which file is mounted
// for a picked path (whole cue, redirect from a track file, fall-back to a
// same-named image), the texts that explain it, and the refusal of track files
// outside the sheet's folder or that are not regular files.
#include "runtime/disc/disc.h"
#include "runtime/disc/disc_messages.h"
#include "tests/config/config_test_support.h"
#include "tests/runtime/disc/disc_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace disc_fixture;
using CorvalithV4::parse_cue_sheet;
using CorvalithV4::resolve_disc_path;

// Every test gets a fresh fixture object, and with it a TempDir of its own, so sheets and images
// from one test can't be picked up by the folder searches of another. Both helpers write under
// that folder and return the full path, which the tests then compare with what the resolver
// reports.
class DiscCueFolder : public ::testing::Test {
protected:
    // The content is all zeros, because these tests depend on a file's name, kind and size, not on
    // its data. The default of 2352 bytes is one raw sector, the size a MODE2/2352 or AUDIO track
    // uses, so a track file holds one whole sector unless a test asks for more.
    fs::path file(const std::string& name, size_t bytes = 2352)
    {
        const fs::path p = tmp.path() / name;
        // Needed for names with a folder part, such as "tracks/t1.bin"; for a plain name the
        // folder already exists and the call changes nothing.
        fs::create_directories(p.parent_path());
        std::vector<uint8_t> zeros(bytes, 0);
        write_file(p, zeros.data(), zeros.size());
        return p;
    }
    // Unlike file(), this creates no folders, so the name must lie directly in the temporary
    // folder. Loops that reuse one name, such as "sub.cue", count on the new text replacing the
    // old.
    fs::path cue(const std::string& name, const std::string& text)
    {
        const fs::path p = tmp.path() / name;
        write_text(p, text);
        return p;
    }
    TempDir tmp;
};

TEST(DiscCueExtension, extension_test_ignores_case_and_needs_equal_length)
{
    // The near misses differ by one character in either direction: ".cue2" is longer than ".cue"
    // and ".cu" is shorter. The last two rows settle the empty extension: it matches a path that
    // has none and doesn't match "game.bin", so a plain "ends with" check would fail here.
    struct Case {
        const char* path;
        const char* ext;
        bool match;
    } cases[] = {
        {"/a/Game.CHD", ".chd", true}, {"/a/game.cue", ".CUE", true}, {"/a/game.cue2", ".cue", false},
        {"/a/game.cu", ".cue", false}, {"/a/game", "", true},         {"/a/game.bin", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CorvalithV4::path_has_extension_ci(c.path, c.ext), c.match) << c.path << " " << c.ext;
}

TEST_F(DiscCueFolder, file_lines_quoted_unquoted_and_malformed)
{
    file("Game (Track 1).bin");
    file("game.bin");
    // Five FILE lines yield three entries. The line with the unclosed quote and the one with an
    // empty name are dropped without making the parse fail, while the WAVE line is kept and marked
    // as not binary. Keyword and type are accepted in lower case, and CRLF and LF endings may be
    // mixed.
    const fs::path sheet = cue("a.cue", "FILE \"Game (Track 1).bin\" BINARY\r\n"
                                        "file game.bin binary\n"
                                        "FILE \"unterminated.bin BINARY\n"
                                        "FILE \"\" BINARY\n"
                                        "FILE \"music.wav\" WAVE\n");
    const CorvalithV4::CueSheet s = parse_cue_sheet(sheet.string());
    ASSERT_TRUE(s.ok);
    // ASSERT rather than EXPECT, since the lines below index the vector and would read past its
    // end if it were shorter.
    ASSERT_EQ(s.files.size(), 3u);
    EXPECT_EQ(s.files[0].name, "Game (Track 1).bin");
    EXPECT_TRUE(s.files[0].binary);
    EXPECT_TRUE(s.files[0].present);
    EXPECT_EQ(s.files[1].name, "game.bin");
    EXPECT_TRUE(s.files[1].binary);
    // The name keeps the sheet's spelling, while the path is that name resolved against the folder
    // of the sheet.
    EXPECT_EQ(fs::path(s.files[1].path), tmp.path() / "game.bin");
    EXPECT_FALSE(s.files[2].binary);
    // Nothing wrote music.wav, so the entry stays in the list with present false; a missing file
    // doesn't drop its line.
    EXPECT_FALSE(s.files[2].present);
}

TEST_F(DiscCueFolder, track_and_index_lines_build_track_references)
{
    file("d.bin");
    file("a.bin");
    const fs::path sheet = cue("t.cue", "INDEX 01 00:00:00\n"               // before any FILE: ignored
                                        "FILE \"d.bin\" BINARY\n"
                                        "  INDEX 01 00:00:00\n"             // outside a TRACK: ignored
                                        "  TRACK 01 MODE2/2352\n"
                                        "    INDEX 01 00:00:00\n"
                                        "FILE \"a.bin\" BINARY\n"
                                        "  TRACK 02 AUDIO\n"
                                        "    INDEX 00 00:00:00\n"
                                        "    INDEX 01 00:02:00\n"
                                        "  TRACK 03 AUDIO\n"
                                        "    INDEX 01 01:00:10\n"
                                        "  TRACK 04 AUDIO\n"
                                        "TITLE \"PROFILE\"\n"               // not a FILE line: track 4 goes on
                                        "    INDEX 01 02:00:00\n");
    const CorvalithV4::CueSheet s = parse_cue_sheet(sheet.string());
    ASSERT_EQ(s.files.size(), 2u);
    ASSERT_EQ(s.tracks.size(), 4u);
    EXPECT_EQ(s.tracks[0].track, 1);
    EXPECT_FALSE(s.tracks[0].audio);
    // file_index is a zero-based position in s.files, unlike the track number, which is taken from
    // the sheet and starts at 1.
    EXPECT_EQ(s.tracks[0].file_index, 0);
    EXPECT_EQ(s.tracks[1].track, 2);
    EXPECT_TRUE(s.tracks[1].audio);
    EXPECT_EQ(s.tracks[1].file_index, 1);
    EXPECT_TRUE(s.tracks[1].has_index00);
    EXPECT_EQ(s.tracks[1].index00, 0);
    // Positions are counted in frames, 75 to the second and 4500 to the minute: 00:02:00 gives 2 *
    // 75 = 150, and 01:00:10 below gives 4500 + 10.
    EXPECT_EQ(s.tracks[1].index01, 150);
    EXPECT_EQ(s.tracks[2].index01, 4500 + 10);
    EXPECT_FALSE(s.tracks[2].has_index00);
    EXPECT_EQ(s.tracks[3].track, 4);
    // Tracks 2 to 4 share the second FILE line, so the index stays at 1 until another FILE line
    // appears.
    EXPECT_EQ(s.tracks[3].file_index, 1);
    EXPECT_EQ(s.tracks[3].index01, 2 * 4500);
}

TEST_F(DiscCueFolder, only_a_line_that_begins_with_file_names_a_track_file)
{
    // Sheets as ripping tools write them: a byte order mark, CRLF, comments,
    // titles and codes whose text holds the word "file". Read as file names,
    // they made a whole dump unusable or dropped the track in progress.
    file("Game (Track 1).bin", 2352 * 4);
    // Both files hold four sectors, because the start of track 2 on the disc, checked at the end
    // of the loop, depends on the length of the first file.
    file("Game (Track 2).bin", 2352 * 4);
    // The traps sit where a mistake would show. "REM file boundary" has the keyword as its second
    // word, while "Profile" and "Filed" stand between TRACK 02 and its INDEX lines; taking one of
    // them for a FILE line would end the track before its positions were read.
    const std::string tracks = "FILE \"Game (Track 1).bin\" BINARY\r\n"
                               "  TRACK 01 MODE2/2352\r\n"
                               "    FLAGS DCP\r\n"
                               "    INDEX 01 00:00:00\r\n"
                               "REM file boundary\r\n"
                               "FILE \"Game (Track 2).bin\" BINARY\r\n"
                               "  TRACK 02 AUDIO\r\n"
                               "    TITLE \"Profile\"\r\n"
                               "    PERFORMER Filed\r\n"
                               "    ISRC USABC0000001\r\n"
                               "    INDEX 00 00:00:00\r\n"
                               "    INDEX 01 00:00:02\r\n";
    const std::string header = "REM Cue file written by a ripper 2.5\r\n"
                               "CATALOG 0000000000000\r\n"
                               "PERFORMER \"Profile Studios\"\r\n"
                               "TITLE \"Filed Away\"\r\n";
    // The UTF-8 byte order mark. In the third variant it stands directly before the first FILE
    // keyword, so unless it is skipped that line isn't recognised and track 1 has no file to
    // belong to.
    const std::string bom = "\xEF\xBB\xBF";
    for (const std::string& text : {header + tracks, bom + header + tracks, bom + tracks}) {
        const fs::path sheet = cue("game.cue", text);
        const CorvalithV4::CueSheet s = parse_cue_sheet(sheet.string());
        ASSERT_EQ(s.files.size(), 2u) << text;
        EXPECT_EQ(s.files[0].name, "Game (Track 1).bin");
        EXPECT_EQ(s.files[1].name, "Game (Track 2).bin");
        ASSERT_EQ(s.tracks.size(), 2u) << text;
        EXPECT_EQ(s.tracks[0].file_index, 0);
        EXPECT_FALSE(s.tracks[0].audio);
        EXPECT_EQ(s.tracks[1].file_index, 1);
        EXPECT_TRUE(s.tracks[1].audio);
        EXPECT_TRUE(s.tracks[1].has_index00);
        EXPECT_EQ(s.tracks[1].index01, 2);
        const CorvalithV4::DiscPathResolution r = resolve_disc_path(sheet.string());
        EXPECT_TRUE(r.via_cue) << r.message;
        EXPECT_EQ(r.message, "");
        PS1::ISOReader reader;
        ASSERT_TRUE(reader.Open(sheet.string())) << reader.last_error;
        ASSERT_EQ(reader.tracks.size(), 2u);
        // Positions in the sheet count from the start of a file, but start_lba counts across the
        // files: four sectors of the first file plus the INDEX 01 offset of 2 in the second give
        // 6.
        EXPECT_EQ(reader.tracks[1].start_lba, 4u + 2u);
    }
}

TEST_F(DiscCueFolder, unreadable_sheet_is_empty)
{
    // ok is false only when the sheet itself can't be read. A sheet that was read but rejected
    // keeps ok true and carries its reason in error, as the test of refused sheets below checks.
    const CorvalithV4::CueSheet s = parse_cue_sheet((tmp.path() / "none.cue").string());
    EXPECT_FALSE(s.ok);
    EXPECT_TRUE(s.files.empty());
    EXPECT_TRUE(s.tracks.empty());
}

TEST_F(DiscCueFolder, file_name_differing_only_in_case_finds_the_existing_file)
{
    const fs::path real = file("game.bin");
    const fs::path sheet = cue("game.cue", "FILE \"Game.BIN\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    const CorvalithV4::CueSheet s = parse_cue_sheet(sheet.string());
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_TRUE(s.files[0].present);
    // The path carries the spelling found on disk, not the one in the sheet, so it can be opened
    // where file names are case-sensitive.
    EXPECT_EQ(fs::path(s.files[0].path), real);
}

TEST_F(DiscCueFolder, complete_cue_mounts_itself_with_its_data_file)
{
    file("audio.bin");
    const fs::path data = file("data.bin");
    // The audio file comes first on purpose: data_path has to follow the data track, and taking
    // the first FILE would return audio.bin.
    const fs::path sheet = cue("g.cue", "FILE \"audio.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                        "FILE \"data.bin\" BINARY\n  TRACK 02 MODE2/2352\n    INDEX 01 00:00:00\n");
    const CorvalithV4::DiscPathResolution r = resolve_disc_path(sheet.string());
    EXPECT_TRUE(r.via_cue);
    EXPECT_FALSE(r.fell_back_to_image);
    EXPECT_EQ(r.mount_path, sheet.string());
    EXPECT_EQ(fs::path(r.data_path), data);
    EXPECT_EQ(r.message, "");
}

TEST_F(DiscCueFolder, bare_track_file_is_redirected_to_its_cue_with_a_note_for_several_tracks)
{
    const fs::path t1 = file("game (track 1).bin");
    file("game (track 2).bin");
    // The sheet's name differs from the track's, so the link between them comes from the FILE
    // lines. The picked track 1 is also the data file, which is why data_path equals it although
    // the mount path changes.
    const fs::path sheet = cue("game.cue", "FILE \"game (track 1).bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                                           "FILE \"game (track 2).bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n");
    const CorvalithV4::DiscPathResolution r = resolve_disc_path(t1.string());
    EXPECT_TRUE(r.redirected_to_cue);
    EXPECT_TRUE(r.via_cue);
    EXPECT_EQ(r.mount_path, sheet.string());
    EXPECT_EQ(fs::path(r.data_path), t1);
    EXPECT_EQ(r.message, "Mounting \"game.cue\" instead of \"game (track 1).bin\" so the disc's 2 tracks (including CD "
                         "audio) are available.");

    const fs::path single = file("solo.bin");
    // The sheet shares no part of its name with solo.bin, and game.cue from the first half is
    // still in the folder, so the owner must be found by reading what each sheet names. With a
    // single track the switch loses or adds nothing worth telling, and the message stays empty.
    cue("other-name.cue", "FILE \"solo.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    const CorvalithV4::DiscPathResolution one = resolve_disc_path(single.string());
    EXPECT_TRUE(one.redirected_to_cue);
    EXPECT_EQ(fs::path(one.mount_path), tmp.path() / "other-name.cue");
    EXPECT_EQ(one.message, "");
}

TEST_F(DiscCueFolder, image_without_an_owning_cue_and_chd_paths_are_unchanged)
{
    const fs::path lone = file("lone.iso", 2048);
    const CorvalithV4::DiscPathResolution r = resolve_disc_path(lone.string());
    EXPECT_EQ(r.mount_path, lone.string());
    EXPECT_FALSE(r.via_cue);
    // No file of this name exists, yet the path comes back unchanged and without a message:
    // resolving doesn't report a missing CHD.
    const CorvalithV4::DiscPathResolution chd = resolve_disc_path((tmp.path() / "absent.CHD").string());
    EXPECT_EQ(chd.mount_path, (tmp.path() / "absent.CHD").string());
    EXPECT_EQ(chd.message, "");
}

TEST_F(DiscCueFolder, cue_with_missing_file_falls_back_to_a_same_named_image)
{
    const fs::path image = file("dump.bin");
    // The sheet names "dump (track 1).bin", which is absent, while dump.bin shares the sheet's
    // stem. That makes the image a substitute rather than a file the sheet refers to, so via_cue
    // is false and the message warns about the lost audio tracks.
    const fs::path sheet = cue("dump.cue", "FILE \"dump (track 1).bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    const CorvalithV4::DiscPathResolution r = resolve_disc_path(sheet.string());
    EXPECT_TRUE(r.fell_back_to_image);
    EXPECT_FALSE(r.via_cue);
    EXPECT_EQ(fs::path(r.mount_path), image);
    EXPECT_EQ(r.message, "The cue sheet \"dump.cue\" does not resolve to a usable BINARY payload; falling back to "
                         "\"dump.bin\". CD audio tracks described by the cue will not be available.");
}

TEST_F(DiscCueFolder, cue_that_cannot_be_mounted_explains_why)
{
    fs::create_directories(tmp.path() / "sub");
    fs::create_directories(tmp.path() / "outside");
    // The file really exists, so the sheets that point to it are refused for where it lies and not
    // because it is missing.
    file("outside/secret.bin");
    // The link's name looks like an ordinary neighbour of the sheet. Only following it shows that
    // the target lies outside the folder, so comparing the text of the name isn't enough.
    fs::create_symlink(tmp.path() / "outside" / "secret.bin", tmp.path() / "sub" / "link.bin");
    fs::create_directories(tmp.path() / "sub" / "folder.bin");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // kind of file must therefore be known before it is opened, or this test would hang.
    ASSERT_EQ(mkfifo((tmp.path() / "sub" / "pipe.bin").c_str(), 0600), 0);
    const std::string track = "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"noname.cue", "REM nothing here\n", "The cue sheet \"noname.cue\" names no FILE."},
        {"missing.cue", "FILE \"a.bin\" BINARY\n" + track + "FILE \"b.bin\" BINARY\n",
         "The cue sheet \"missing.cue\" references files that are not next to it: \"a.bin\", \"b.bin\"."},
        {"wave.cue", "FILE \"a.wav\" WAVE\n" + track,
         "The cue sheet \"wave.cue\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector "
         "geometry and cannot be mounted."},
        {"dotdot.cue", "FILE \"../outside/secret.bin\" BINARY\n" + track,
         "The cue sheet \"dotdot.cue\" references files outside its folder, which are refused: "
         "\"../outside/secret.bin\"."},
        {"absolute.cue", "FILE \"" + (tmp.path() / "outside" / "secret.bin").string() + "\" BINARY\n" + track,
         "The cue sheet \"absolute.cue\" references files outside its folder, which are refused: \"" +
             (tmp.path() / "outside" / "secret.bin").string() + "\"."},
        {"backslash.cue", "FILE \"..\\outside\\secret.bin\" BINARY\n" + track,
         "The cue sheet \"backslash.cue\" references files outside its folder, which are refused: "
         "\"..\\outside\\secret.bin\"."},
        {"linked.cue", "FILE \"link.bin\" BINARY\n" + track,
         "The cue sheet \"linked.cue\" references files outside its folder, which are refused: \"link.bin\"."},
        {"special.cue", "FILE \"pipe.bin\" BINARY\n" + track + "FILE \"folder.bin\" BINARY\n",
         "The cue sheet \"special.cue\" references files that are not regular files: \"pipe.bin\", \"folder.bin\"."},
    };
    // No sheet in the table has the stem of an image in "sub", so no same-named image can step in
    // and each message is the final answer. Where several files are at fault, as in missing.cue
    // and special.cue, all are listed in sheet order.
    for (const Case& c : cases) {
        const fs::path sheet = tmp.path() / "sub" / c.name;
        write_text(sheet, c.text);
        const CorvalithV4::DiscPathResolution r = resolve_disc_path(sheet.string());
        EXPECT_EQ(r.message, c.message) << c.name;
        EXPECT_EQ(r.mount_path, sheet.string()) << c.name;
        EXPECT_FALSE(r.via_cue) << c.name;
        EXPECT_FALSE(r.fell_back_to_image) << c.name;
        PS1::ISOReader reader; // the reader refuses the same sheets without touching the files
        EXPECT_FALSE(reader.Open(sheet.string())) << c.name;
        EXPECT_FALSE(reader.last_error.empty()) << c.name;
    }
    // This sheet was never written, which gives a different text from one that is readable but
    // names no FILE.
    const CorvalithV4::DiscPathResolution unreadable = resolve_disc_path((tmp.path() / "sub" / "gone.cue").string());
    EXPECT_EQ(unreadable.message, "The cue sheet \"gone.cue\" could not be read.");
}

TEST_F(DiscCueFolder, sheets_no_disc_can_have_are_refused_with_the_reason)
{
    // The track file is present, regular and inside the folder, so each refusal below can come
    // only from the text of the sheet.
    file("d.bin", 2352 * 4);
    const std::string file_line = "FILE \"d.bin\" BINARY\n";
    std::string hundred_tracks = file_line, hundred_files;
    for (int t = 1; t <= 100; ++t) {
        // The numbers run from 1 to 99 and then start again at 1, so the hundredth track has a
        // valid number and the sheet breaks only the limit on the count.
        hundred_tracks += "  TRACK " + std::to_string((t - 1) % 99 + 1) + " MODE2/2352\n    INDEX 01 00:00:00\n";
        hundred_files += file_line;
    }
    struct Case {
        const char* name;
        std::string text;
        std::string reason;
    } cases[] = {
        {"overflow.cue", file_line + "  TRACK 01 MODE2/2352\n    INDEX 01 999999:00:00\n",
         "line 3: INDEX 01 999999:00:00 is out of range (minutes 0-99, seconds 0-59, frames 0-74)"},
        {"negative.cue", file_line + "  TRACK 01 MODE2/2352\n    INDEX 01 -1:00:00\n",
         "line 3: INDEX 01 -1:00:00 is out of range (minutes 0-99, seconds 0-59, frames 0-74)"},
        {"seconds.cue", file_line + "  TRACK 01 MODE2/2352\n    INDEX 00 00:60:00\n",
         "line 3: INDEX 00 00:60:00 is out of range (minutes 0-99, seconds 0-59, frames 0-74)"},
        {"frames.cue", file_line + "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:75\n",
         "line 3: INDEX 01 00:00:75 is out of range (minutes 0-99, seconds 0-59, frames 0-74)"},
        {"gap.cue", file_line + "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    PREGAP 00:99:00\n",
         "line 5: PREGAP 00:99:00 is out of range (minutes 0-99, seconds 0-59, frames 0-74)"},
        {"wrapping.cue", file_line + "  TRACK 4294967297 MODE2/2352\n    INDEX 01 00:00:00\n",
         "line 2: TRACK 4294967297 is not a track number from 1 to 99"},
        {"tracks.cue", hundred_tracks, "it has more than 99 tracks"},
        {"files.cue", hundred_files, "it names more than 99 files"},
        {"huge.cue", file_line + std::string(300 * 1024, 'x'), "it is larger than 262144 bytes"},
        {"longline.cue", file_line + "REM " + std::string(9000, 'x') + "\n", "line 2 is longer than 8192 bytes"},
        {"lines.cue", file_line + std::string(10000, '\n'), "it has more than 10000 lines"},
    };
    for (const Case& c : cases) {
        const fs::path sheet = cue(c.name, c.text);
        const CorvalithV4::CueSheet parsed = parse_cue_sheet(sheet.string());
        // The sheet could be read, so ok stays true; callers have to look at error as well before
        // using the result.
        EXPECT_TRUE(parsed.ok) << c.name;
        EXPECT_EQ(parsed.error, c.reason) << c.name;
        // Reported as it is, not replaced by the same-named image beside it.
        file(fs::path(c.name).replace_extension(".bin").string());
        const CorvalithV4::DiscPathResolution r = resolve_disc_path(sheet.string());
        EXPECT_EQ(r.message, "The cue sheet \"" + std::string(c.name) + "\" cannot be used: " + c.reason + ".")
            << c.name;
        EXPECT_FALSE(r.via_cue) << c.name;
        EXPECT_FALSE(r.fell_back_to_image) << c.name;
        EXPECT_EQ(r.mount_path, sheet.string()) << c.name;
        PS1::ISOReader reader;
        EXPECT_FALSE(reader.Open(sheet.string())) << c.name;
        // The reader gives the same reason as the parser but names the sheet by its full path and
        // adds no full stop, whereas the resolver's message uses the bare file name.
        EXPECT_EQ(reader.last_error, "the cue sheet \"" + sheet.string() + "\" cannot be used: " + c.reason)
            << c.name;
    }
    // The largest positions a disc can have are taken as written.
    const fs::path edge = cue("edge.cue", file_line + "  TRACK 99 AUDIO\n    INDEX 00 99:59:74\n    INDEX 01 99:59:74\n");
    const CorvalithV4::CueSheet parsed = parse_cue_sheet(edge.string());
    EXPECT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.tracks.size(), 1u);
    // 445500 + 4425 + 74 = 449999 frames. The parser accepts this although d.bin holds only four
    // sectors, so it doesn't check positions against the length of the file. An INDEX 00 equal to
    // INDEX 01 is accepted too.
    EXPECT_EQ(parsed.tracks[0].index01, 99 * 4500 + 59 * 75 + 74);
}

TEST_F(DiscCueFolder, a_sheet_that_is_a_fifo_is_unreadable_at_once)
{
    ASSERT_EQ(mkfifo((tmp.path() / "pipe.cue").c_str(), 0600), 0);
    const std::string path = (tmp.path() / "pipe.cue").string();
    // Resolver, parser and reader each get the FIFO, since one blocking open in any of them would
    // wait for a writer that never comes. The time limit is meant to turn such a hang into a
    // failed expectation.
    EXPECT_TRUE(config_test::finishes_within(5, [&] {
        const CorvalithV4::DiscPathResolution r = resolve_disc_path(path);
        PS1::ISOReader reader;
        return !parse_cue_sheet(path).ok && r.message == "The cue sheet \"pipe.cue\" could not be read." &&
               !reader.Open(path);
    }));
}

TEST_F(DiscCueFolder, track_file_in_a_subfolder_of_the_sheet_is_accepted)
{
    // Sheets written on systems whose file names ignore case name folders
    // and files in any case; the folder's case once made the file missing.
    file("tracks/t1.bin");
    // The accented letters and the quotation marks have the same form here and in the sheet; only
    // ASCII letters differ in case. The lookup must carry the other bytes through unchanged, but
    // needs no Unicode case rules to pass.
    file("Disc 1/Ünïcode «Game» (Track 1).bin");
    // Backslashes count as folder separators, which is also what lets the refusal test above
    // recognise "..\outside" as leaving the folder. The second field is the spelling on disk that
    // data_path must report.
    const struct {
        const char* name;
        fs::path found;
    } cases[] = {
        {"tracks\\t1.bin", tmp.path() / "tracks" / "t1.bin"},
        {"TRACKS/T1.BIN", tmp.path() / "tracks" / "t1.bin"},
        {"Tracks\\T1.bin", tmp.path() / "tracks" / "t1.bin"},
        {"DISC 1\\Ünïcode «GAME» (track 1).bin", tmp.path() / "Disc 1" / "Ünïcode «Game» (Track 1).bin"},
    };
    for (const auto& c : cases) {
        const fs::path sheet =
            cue("sub.cue", "FILE \"" + std::string(c.name) + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
        const CorvalithV4::DiscPathResolution r = resolve_disc_path(sheet.string());
        EXPECT_TRUE(r.via_cue) << c.name << ": " << r.message;
        EXPECT_EQ(fs::path(r.data_path), c.found) << c.name;
        PS1::ISOReader reader;
        // Resolving and opening are checked separately because the reader is given the sheet, not
        // the resolved data path, and so has to find the track file by itself.
        EXPECT_TRUE(reader.Open(sheet.string())) << c.name << ": " << reader.last_error;
    }
}

} // namespace
