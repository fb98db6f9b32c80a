// What the commit does with the stock image: the file that holds a cue
// sheet's bytes, the check of the stock bytes under overlays that name their
// hash (on raw, cooked and CHD images, with the user offsets of a raw image
// mapped into its Mode 2 Form 1 sectors), and the derived disc built by
// Debian's xdelta3 from a patch that xdelta3 -e -s made, cached and reused.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mods/runtime_messages.h"
#include "tests/mods/runtime_test_support.h"

namespace {

using namespace runtime_test;
using Overlay = ModResolution::Overlay;

// The disc tests' image set, built once per program (genisoimage, chdman).
class StockImage : public RuntimeTest {
protected:
    // Runs before the suite's first test, so the slow outside tools are started one time for the
    // group. The folder has to exist before the images are built into it.
    static void SetUpTestSuite()
    {
        s_set_dir = new TempDir;
        s_set = new disc_fixture::DiscSet(disc_fixture::build_disc_set(s_set_dir->path()));
    }
    static void TearDownTestSuite()
    {
        // The set goes before the folder its files are in. Null pointers afterwards let a repeated
        // run of the suite start from the beginning.
        delete s_set;
        delete s_set_dir;
        s_set = nullptr;
        s_set_dir = nullptr;
    }
    void SetUp() override
    {
        RuntimeTest::SetUp();
        ASSERT_EQ(s_set->error, "");
    }

    inline static TempDir* s_set_dir = nullptr;
    inline static disc_fixture::DiscSet* s_set = nullptr;
};

// The payload is filler: its length sets the range, and its bytes are not what the check compares.
// The hash of stock says what the image must hold there, and p and f come back as p/f at the start
// of a mismatch message.
Overlay checked_overlay(ModPatchTarget target, uint64_t offset, size_t size, const std::string& stock)
{
    Overlay overlay;
    overlay.target = target;
    overlay.offset = offset;
    overlay.payload.assign(size, 0xEE);
    overlay.expected_sha256 = fingerprint_text(stock);
    overlay.package = "p";
    overlay.feature = "f";
    return overlay;
}

std::string verify(const Overlay& overlay, const fs::path& disc)
{
    ModResolution plan;
    plan.overlays = {overlay};
    std::string error;
    return verify_stock_overlay_ranges(plan, disc, error) ? "ok" : error;
}

TEST_F(StockImage, a_cue_sheet_names_its_stock_file_in_its_first_file_line)
{
    const fs::path folder = dir_.path() / "cues";
    // The sheets are written but the images they name are not: naming the stock file does not
    // require it to exist.
    struct Case {
        const char* what;
        std::string file_name;
        std::string sheet;
        std::string image;
        std::string error;
    } cases[] = {
        {"an upper-case extension", "Disc.CUE", "FILE \"disc.bin\" BINARY\n", "disc.bin", ""},
        {"a quoted name with a blank", "a.cue", "  FILE \"my disc.bin\" BINARY\n", "my disc.bin", ""},
        {"an unquoted name ends at its blank", "b.cue", "\tFILE track.bin BINARY\n", "track.bin", ""},
        {"the keyword in any case, the first line only", "c.cue",
         "REM x\nfile \"one.bin\" BINARY\nFILE \"two.bin\" BINARY\n", "one.bin", ""},
        {"no closing quote", "d.cue", "FILE \"disc.bin BINARY\n", "", kMsgCueNoSource},
        {"a name that climbs out of the folder", "e.cue", "FILE \"../disc.bin\" BINARY\n", "",
         std::string(kMsgCueSourceOutside) + "../disc.bin"},
        {"an absolute name", "f.cue", "FILE \"/etc/passwd\" BINARY\n", "",
         std::string(kMsgCueSourceOutside) + "/etc/passwd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path cue = folder / c.file_name;
        write_file(cue, c.sheet);
        std::string error;
        const fs::path image = raw_image_path(cue, error);
        if (c.error.empty()) {
            EXPECT_EQ(image, folder / c.image);
            EXPECT_EQ(error, "");
        } else {
            EXPECT_EQ(image, fs::path());
            // The message for a sheet without a source ends with the sheet's own path, which is
            // added here rather than in the table.
            EXPECT_EQ(error, c.error == kMsgCueNoSource ? c.error + cue.string() : c.error);
        }
    }
    std::string error;
    EXPECT_EQ(raw_image_path(bin_, error), bin_) << "any other image is its own file";
    EXPECT_EQ(raw_image_path(folder / "missing.cue", error), fs::path());
    EXPECT_EQ(error, kMsgCannotOpenCue + (folder / "missing.cue").string());
}

TEST_F(StockImage, the_stock_bytes_under_an_overlay_are_checked_where_the_image_keeps_them)
{
    const std::string raw = read_file(bin_);
    const fs::path cooked = dir_.path() / "cooked.iso";
    // Five sectors of 2,048 bytes give a file of 10,240. The case past the end starts at 10,236
    // and asks for 8 bytes, 4 more than are left.
    const std::string cooked_bytes = read_file(s_set->iso).substr(0, 5 * kUserSectorBytes);
    write_file(cooked, cooked_bytes);
    const std::string iso = read_file(s_set->iso);
    const std::string track1 = read_file(s_set->data_bin);
    // The lead-out counts the sectors of the whole disc, so the CHD case starts 4 bytes before the
    // end and runs 4 past it.
    const uint64_t chd_sectors = s_set->lead_out;
    auto user = ModPatchTarget::disc_user;
    auto raw_target = ModPatchTarget::disc_raw;
    // A raw sector has 2,352 bytes, of which 24 come before the user data. User offset 2,040 is
    // therefore byte 2,064 of the file, and after 8 bytes the sector's 2,048 are used up; the next
    // 8 lie at 2,352 + 24 = 2,376. The second case hashes file bytes 2,040 to 2,055 instead and
    // has to be refused. On a cooked image no such mapping applies, and user and raw offsets are
    // both plain file offsets.
    struct Case {
        const char* what;
        Overlay overlay;
        fs::path disc;
        std::string result;
    } cases[] = {
        {"a user range of a raw image: 8 bytes at 2,064 and 8 at 2,376",
         checked_overlay(user, 2040, 16, raw.substr(2064, 8) + raw.substr(2376, 8)), cue_, "ok"},
        {"the same range read as plain file bytes is not the stock",
         checked_overlay(user, 2040, 16, raw.substr(2040, 16)), cue_, "p/f" + std::string(kMsgStockRangeChecksum)},
        {"a user range of a cooked image is read where it lies",
         checked_overlay(user, 100, 3000, cooked_bytes.substr(100, 3000)), cooked, "ok"},
        {"a raw range of a cooked image covers its file bytes",
         checked_overlay(raw_target, 5000, 100, cooked_bytes.substr(5000, 100)), cooked, "ok"},
        {"a user range past a cooked image's end",
         checked_overlay(user, cooked_bytes.size() - 4, 8, "x"), cooked, kMsgRangeExceedsImage},
        {"a raw range that ends at the end of the file", checked_overlay(raw_target, raw.size() - 10, 10, raw.substr(raw.size() - 10)),
         cue_, "ok"},
        {"one byte further", checked_overlay(raw_target, raw.size() - 10, 11, raw.substr(raw.size() - 10) + "x"), cue_,
         kMsgRangeExceedsImage},
        {"a CHD's raw sectors", checked_overlay(raw_target, 16 * kRawSectorBytes + 2000, 1000, track1.substr(16 * kRawSectorBytes + 2000, 1000)),
         s_set->chd, "ok"},
        {"a CHD's user data", checked_overlay(user, 16 * kUserSectorBytes + 2000, 100, iso.substr(16 * kUserSectorBytes + 2000, 100)),
         s_set->chd, "ok"},
        {"a CHD range past its last sector", checked_overlay(raw_target, chd_sectors * kRawSectorBytes - 4, 8, "x"),
         s_set->chd, kMsgRangeExceedsChd},
        {"a CHD that does not open", checked_overlay(raw_target, 0, 8, "x"), dir_.path() / "missing.chd",
         kMsgCannotOpenStockChd + (dir_.path() / "missing.chd").string()},
        {"an image that is missing", checked_overlay(raw_target, 0, 8, "x"), dir_.path() / "missing.bin",
         kMsgCannotOpenStockImage + (dir_.path() / "missing.bin").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verify(c.overlay, c.disc), c.result);
    }
    // The range starts at four times the file's size, which would fail if it were looked up.
    Overlay unchecked = checked_overlay(raw_target, raw.size() * 4, 8, "");
    unchecked.expected_sha256.clear();
    EXPECT_EQ(verify(unchecked, cue_), "ok") << "an overlay without a stock hash is not looked at";
}

TEST_F(StockImage, the_stock_bytes_are_those_the_drive_reads_at_each_sector)
{
    // A dump that keeps track 1's two-second pregap in its file starts the
    // disc 150 sectors into the file, and a sheet of several files carries
    // its later tracks in files of their own: the drive reads by sector from
    // track 1's INDEX 01, so overlays are checked there. Taken as offsets in
    // the first file, the check saw the pregap's zeros and refused a mod
    // written for the disc, or ran off the first file's end.
    const fs::path lead = dir_.path() / "lead";
    fs::create_directories(lead);
    const std::string stock = read_file(bin_);
    // 150 sectors of 2,352 bytes put 352,800 zero bytes before the real content. The sheet says
    // the same in its own units: 00:02:00 is two seconds at 75 sectors each.
    write_file(lead / "lead.bin", std::string(150 * kRawSectorBytes, '\0') + stock);
    write_file(lead / "lead.cue", "FILE \"lead.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 00 00:00:00\n"
                                  "    INDEX 01 00:02:00\n");
    ASSERT_EQ(disc_fixture::run_tool({"chdman", "createcd", "-i", (lead / "lead.cue").string(), "-o",
                                      (lead / "lead.chd").string()}),
              0);
    const std::string track1 = read_file(s_set->data_bin);
    const std::string track2 = read_file(s_set->dir / "track02.bin");
    // Where track 2 begins on the disc, counted in bytes as if the track files lay end to end. The
    // cast comes before the multiplication so that the product has 64 bits.
    const uint64_t track2_start = uint64_t(s_set->data_sectors) * kRawSectorBytes;
    auto user = ModPatchTarget::disc_user;
    auto raw = ModPatchTarget::disc_raw;
    // User data of a sector in the file without the pregap. Sector 4 from byte 2,040 on is 4 *
    // 2,352 + 24 + 2,040 = 11,472, and sector 5 from its start is 11,784.
    const auto user_bytes = [&](uint32_t lba, size_t at, size_t count) {
        return stock.substr(lba * kRawSectorBytes + kForm1UserOffset + at, count);
    };
    // Offsets count from INDEX 01, so the same numbers hold for the dump with a pregap and for
    // stock without one. The disc ends where stock ends: one byte further is refused, although
    // lead.bin goes on for far longer than that offset. The range across two track files takes 8
    // bytes from the end of one and 8 from the start of the next.
    struct Case {
        const char* what;
        Overlay overlay;
        fs::path disc;
        std::string result;
    } cases[] = {
        {"raw bytes of sector 3 past the pregap", checked_overlay(raw, 3 * kRawSectorBytes + 500, 300, stock.substr(3 * kRawSectorBytes + 500, 300)),
         lead / "lead.cue", "ok"},
        {"user data across sectors 4 and 5 past the pregap",
         checked_overlay(user, 4 * kUserSectorBytes + 2040, 16, user_bytes(4, 2040, 8) + user_bytes(5, 0, 8)),
         lead / "lead.cue", "ok"},
        {"the last sector of the disc", checked_overlay(raw, stock.size() - 10, 10, stock.substr(stock.size() - 10)),
         lead / "lead.cue", "ok"},
        {"the pregap is no part of the disc", checked_overlay(raw, stock.size() - 10, 11, stock.substr(stock.size() - 10) + "x"),
         lead / "lead.cue", kMsgRangeExceedsImage},
        {"the CHD made of that dump", checked_overlay(raw, 3 * kRawSectorBytes + 500, 300, stock.substr(3 * kRawSectorBytes + 500, 300)),
         lead / "lead.chd", "ok"},
        {"from track 1's file into track 2's",
         checked_overlay(raw, track2_start - 8, 16, track1.substr(track1.size() - 8) + track2.substr(0, 8)), s_set->cue,
         "ok"},
        {"inside track 2's audio", checked_overlay(raw, track2_start + 200 * kRawSectorBytes + 7, 3000,
                                                   track2.substr(200 * kRawSectorBytes + 7, 3000)),
         s_set->cue, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verify(c.overlay, c.disc), c.result);
    }
}

TEST_F(StockImage, a_commit_refuses_an_overlay_whose_stock_bytes_differ)
{
    const std::string payload = "0123456789";
    // The hash covers bytes 5,000 to 5,009 of the untouched disc, the ten bytes the payload will
    // stand over.
    const std::string stock_hash = fingerprint_text(read_file(bin_).substr(5000, 10));
    add("q", disc_manifest("q", feature("f") + overlay("f", "disc_raw", 5000, "o.bin", payload,
                                                       "expected_sha256 = \"" + stock_hash + "\"\n")),
        "1.0.0", {{"q", "o.bin", payload}});
    initialize();
    ASSERT_EQ(commit(), "ok");
    const ModResolution committed = state().active;
    // Removed so that a state file found at the end could only come from the refused commit.
    fs::remove(mods() / "state.toml");

    // The same path keeps its fingerprint, so only the stock check sees the change.
    std::string changed = read_file(bin_);
    // One flipped bit at 5,003 lies inside the range and leaves the size alone.
    changed[5003] ^= 1;
    write_file(bin_, changed);
    EXPECT_EQ(commit(), "q/f" + std::string(kMsgStockRangeChecksum));
    EXPECT_EQ(state().active, committed);
    EXPECT_FALSE(fs::exists(mods() / "state.toml"));
}

// ---- derived discs ----

// A legacy package "d" whose derived disc xdelta3 makes from this test's
// disc; the decoder is a wrapper around Debian's that records its arguments.
class DerivedDisc : public RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        target_ = read_file(bin_);
        // Every seventh byte from 3,000 to 8,999 is changed, 858 in total, and 5,000 bytes are
        // added at the end. The patch thus has real work in the middle, and the built disc differs
        // from the source in size as well as content.
        for (size_t i = 3000; i < 9000; i += 7) target_[i] = static_cast<char>(target_[i] + 1);
        target_ += std::string(5000, 'z');
        const fs::path target_file = dir_.path() / "target.bin";
        write_file(target_file, target_);
        patch_file_ = dir_.path() / "made.vcdiff";
        ASSERT_EQ(disc_fixture::run_tool({"xdelta3", "-e", "-s", bin_.string(), target_file.string(),
                                          patch_file_.string()}),
                  0);
        patch_ = read_file(patch_file_);
        wrapper_ = dir_.path() / "decoder.sh";
        // One line per run is written down before exec hands over to the real decoder with the
        // same arguments.
        write_script(wrapper_, "printf '%s\\n' \"$*\" >> '" + calls().string() + "'\nexec xdelta3 \"$@\"\n");
        setenv("CORVALITH_XDELTA3", wrapper_.c_str(), 1);
    }

    static void write_script(const fs::path& path, const std::string& body)
    {
        write_file(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
    }

    fs::path calls() const { return dir_.path() / "calls.txt"; }
    std::vector<std::string> decoder_runs() const
    {
        std::vector<std::string> lines;
        // Without a run there is no file, which counts as no lines instead of an error.
        std::istringstream in(fs::exists(calls()) ? read_file(calls()) : "");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The package with a derived disc of this output size and hash.
    void add_package(int64_t output_size, const std::string& output_sha)
    {
        add("d",
            disc_manifest("d", "[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" + fingerprint_text(patch_) +
                                   "\"\noutput_size = " + std::to_string(output_size) + "\noutput_sha256 = \"" +
                                   output_sha + "\"\n"),
            "1.0.0", {{"d", "disc.vcdiff", patch_}});
        initialize();
        selection("d").enabled = true;
    }
    void add_package() { add_package(static_cast<int64_t>(target_.size()), fingerprint_text(target_)); }

    std::vector<fs::path> cache_files() const
    {
        std::vector<fs::path> files;
        std::error_code ec;
        // The calls with an error code turn a cache folder that does not exist into an empty list
        // instead of an exception.
        for (fs::directory_iterator it(mods() / "cache", ec), end; !ec && it != end; it.increment(ec))
            files.push_back(it->path().filename());
        return files;
    }

    // The disc the decoder must produce, byte for byte, and below it the patch that leads there
    // from the test's disc.
    std::string target_;
    std::string patch_;
    fs::path patch_file_;
    fs::path wrapper_;
};

TEST_F(DerivedDisc, is_built_once_by_the_decoder_and_taken_from_the_cache_afterwards)
{
    add_package();
    testing::internal::CaptureStdout();
    EXPECT_EQ(commit(), "ok");
    const std::string out = testing::internal::GetCapturedStdout();
    const fs::path cached = mods() / "cache" / (state().active.fingerprint + ".bin");
    EXPECT_EQ(out, "corvalith: building derived disc for d...\ncorvalith: cached derived disc " + cached.string() + "\n");
    EXPECT_EQ(state().derived_disc_path, cached);
    EXPECT_EQ(read_file(cached), target_);
    ASSERT_EQ(decoder_runs().size(), 1u);
    // The temporary name ends in a part that varies from process to process, so the comparison
    // stops before it.
    const std::string temporary = (mods() / "cache" / (state().active.fingerprint + ".tmp.")).string();
    // These arguments in this order put the output at the seventh place: four options, the source,
    // the patch, then the output. The scripts further down write to $7 for that reason.
    EXPECT_THAT(decoder_runs()[0], ::testing::StartsWith("-f -n -d -s " + bin_.string() + " " +
                                                         (state().manager.packages["d"]["1.0.0"].directory /
                                                          "disc.vcdiff")
                                                             .string() +
                                                         " " + temporary));
    EXPECT_EQ(cache_files(), (std::vector<fs::path>{cached.filename()}));

    testing::internal::CaptureStdout();
    EXPECT_EQ(commit(), "ok");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(decoder_runs().size(), 1u) << "the cache file of the right size is taken as it is";
    EXPECT_EQ(state().derived_disc_path, cached);

    fs::resize_file(cached, 10);
    testing::internal::CaptureStdout();
    EXPECT_EQ(commit(), "ok");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(decoder_runs().size(), 2u) << "a cache file of the wrong size is built again";
    EXPECT_EQ(read_file(cached), target_);

    selection("d").enabled = false;
    EXPECT_EQ(commit(), "ok");
    EXPECT_TRUE(state().derived_disc_path.empty());
}

TEST_F(DerivedDisc, an_empty_decoder_variable_means_the_xdelta3_beside_the_mods_folder)
{
    add_package();
    // Empty is not the same as pointing nowhere: the commit falls back to the file xdelta3 next to
    // mods. That file is missing at first, so the first commit names it in its message.
    setenv("CORVALITH_XDELTA3", "", 1);
    EXPECT_EQ(commit(), kMsgDecoderMissing + (dir_.path() / "xdelta3").string());
    fs::copy_file(wrapper_, dir_.path() / "xdelta3");
    testing::internal::CaptureStdout();
    EXPECT_EQ(commit(), "ok");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(decoder_runs().size(), 1u);
}

TEST_F(DerivedDisc, a_disc_that_cannot_be_built_fails_the_commit_and_leaves_no_file)
{
    // Zero and the empty string stand for the right value, so a case sets just what is to go
    // wrong.
    struct Case {
        const char* what;
        std::string decoder; // script body; empty: the recording wrapper
        int64_t output_size;  // 0: the right one
        std::string output_sha; // empty: the right one
        bool patch_changed;
        std::string error;
    } cases[] = {
        {"a decoder that fails", "exit 1\n", 0, "", false, kMsgDecoderFailed},
        {"a decoder that writes nothing", "exit 0\n", 0, "", false, std::string("d") + kMsgDerivedWrongSize},
        {"the wrong output size", "", 12345, "", false, std::string("d") + kMsgDerivedWrongSize},
        {"the wrong output hash", "", 0, fingerprint_text("other"), false, std::string("d") + kMsgDerivedChecksum},
        {"a patch changed after installation", "", 0, "", true, std::string("d") + kMsgDerivedPatchChecksum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The runtime and the mods folder start anew, or a package or cache file of one case would
        // be found by the next.
        reset_runtime();
        start_over(dir_.path());
        fs::remove_all(mods());
        if (!c.decoder.empty()) {
            write_script(dir_.path() / "failing.sh", c.decoder);
            setenv("CORVALITH_XDELTA3", (dir_.path() / "failing.sh").c_str(), 1);
        } else {
            setenv("CORVALITH_XDELTA3", wrapper_.c_str(), 1);
        }
        add_package(c.output_size ? c.output_size : static_cast<int64_t>(target_.size()),
                    c.output_sha.empty() ? fingerprint_text(target_) : c.output_sha);
        if (c.patch_changed) write_file(folder("d") / "disc.vcdiff", patch_ + "x");
        testing::internal::CaptureStdout();
        EXPECT_EQ(commit(), c.error);
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(state().active.ok);
        EXPECT_TRUE(state().derived_disc_path.empty());
        EXPECT_THAT(cache_files(), ::testing::IsEmpty());
        EXPECT_FALSE(fs::exists(mods() / "state.toml"));
    }
}

TEST_F(DerivedDisc, a_decoder_that_writes_past_the_promised_size_is_stopped_one_byte_beyond_it)
{
    // Far more than the package promises, whether the writer goes on after
    // the cut or fails there.
    const fs::path written = dir_.path() / "written";
    const std::string write = "head -c 20000000 /dev/zero > \"$7\"; status=$?; stat -c %s \"$7\" > '" +
                              written.string() + "'\n";
    // The first ending hides the failed write behind a success, the second passes it on; both must
    // give the message about size, not the one about a failing decoder.
    for (const std::string ending : {"exit 0\n", "exit $status\n"}) {
        SCOPED_TRACE(ending);
        reset_runtime();
        start_over(dir_.path());
        fs::remove_all(mods());
        fs::remove(written);
        write_script(dir_.path() / "flood.sh", write + ending);
        setenv("CORVALITH_XDELTA3", (dir_.path() / "flood.sh").c_str(), 1);
        add_package();
        testing::internal::CaptureStdout();
        EXPECT_EQ(commit(), "d" + std::string(kMsgDerivedWrongSize));
        testing::internal::GetCapturedStdout();
        // The single byte beyond the promise is what tells an output that is too long from one
        // that fits exactly.
        EXPECT_EQ(read_file(written), std::to_string(target_.size() + 1) + "\n");
        EXPECT_THAT(cache_files(), ::testing::IsEmpty());
        EXPECT_FALSE(state().active.ok);
    }
}

TEST_F(DerivedDisc, a_stock_file_that_is_not_a_regular_file_never_reaches_the_decoder)
{
    // The data track (which the fingerprint reads) is the test's disc; the
    // first FILE line, which the decoder would read, names a FIFO.
    const fs::path fifo = dir_.path() / "intro.bin";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path sheet = dir_.path() / "fifo.cue";
    write_file(sheet, "FILE \"intro.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                      "FILE \"disc.bin\" BINARY\n  TRACK 02 MODE2/2352\n    INDEX 01 00:00:00\n");
    add_package();
    // Should the decoder open the FIFO after all, a writer that comes and
    // goes at once gives it an empty source instead of a wait without end.
    std::atomic<bool> done{false};
    std::thread unblock([&] {
        while (!done) {
            // Opening a FIFO for writing without blocking fails until somebody has it open for
            // reading, so success means the decoder, or the commit, opened it.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    testing::internal::CaptureStdout();
    // The result is stored and checked after the join, since leaving the test with the thread
    // still running would end the program.
    const std::string result = commit(sheet);
    testing::internal::GetCapturedStdout();
    // Ends the loop when no reader ever came; without it the join would not return.
    done = true;
    unblock.join();
    EXPECT_EQ(result, kMsgStockSourceUnreadable + fifo.string() + " is not a regular file");
    EXPECT_TRUE(decoder_runs().empty());
    EXPECT_THAT(cache_files(), ::testing::IsEmpty());
}

// Waits for a child of this process to end (at most about ten seconds, then
// it is killed); its wait status, or -1 when it had to be killed.
int wait_ended(pid_t pid)
{
    for (int tries = 0; tries < 2000; ++tries) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return status;
        // waitpid failed, for instance because the pid is no child of this process. Like the value
        // after a kill, -2 is negative, so it cannot be taken for a wait status.
        if (got < 0) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST_F(DerivedDisc, a_killed_commit_takes_its_decoder_along_and_the_next_build_removes_its_output)
{
    add_package();
    // The decoder tells its pid, starts its output and waits.
    const fs::path told = dir_.path() / "decoder.pid";
    // The pid is written under another name and then moved, so the test cannot read half a number.
    // exec keeps the pid, so the number stays right once the shell has become sleep; 300 seconds
    // is far more than the test waits.
    write_script(dir_.path() / "slow.sh", "echo $$ > '" + told.string() + ".part'\nmv '" + told.string() + ".part' '" +
                                              told.string() + "'\nprintf x > \"$7\"\nexec sleep 300\n");
    setenv("CORVALITH_XDELTA3", (dir_.path() / "slow.sh").c_str(), 1);
    // The decoder, orphaned when its parent dies, comes to this process
    // (for this test only).
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Resets the setting whichever way the test is left, a failed ASSERT included.
    struct Subreaper {
        ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } subreaper;
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    const pid_t committer = ::fork();
    ASSERT_GE(committer, 0);
    // The child is meant to be killed inside the commit. Should the commit return, _exit skips
    // destructors, which would otherwise remove the folder the parent is using.
    if (committer == 0) {
        std::string error;
        mod_runtime_commit(cue_, &error);
        ::_exit(0);
    }
    std::string decoder_pid;
    // At most about ten seconds, and the kill below follows in either case, so that no committer
    // is left behind.
    for (int tries = 0; tries < 2000 && !fs::exists(told); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fs::exists(told)) decoder_pid = read_file(told);
    ::kill(committer, SIGKILL);
    // The wait status of a process ended by a signal without a core dump is the signal's number,
    // so it can be compared directly.
    EXPECT_EQ(wait_ended(committer), SIGKILL);
    ASSERT_FALSE(decoder_pid.empty()) << "the decoder never started";
    // The decoder has to be dead by SIGKILL without help: had wait_ended killed it, -1 would come
    // back and the check below would fail.
    const int decoder_status = wait_ended(static_cast<pid_t>(std::stol(decoder_pid)));
    EXPECT_TRUE(decoder_status >= 0 && WIFSIGNALED(decoder_status) && WTERMSIG(decoder_status) == SIGKILL)
        << "the decoder outlived the commit: " << decoder_status;

    // Its output stays behind; a temporary of a live writer (pid 1) and
    // files of other names are not touched by the next build.
    const std::string fingerprint = state().manager.resolve(kGame, state().exe_sha256, disc_sha_).fingerprint;
    const fs::path left = mods() / "cache" / (fingerprint + ".tmp." + std::to_string(committer));
    EXPECT_TRUE(fs::exists(left));
    const fs::path live = mods() / "cache" / (std::string(64, 'a') + ".tmp.1");
    // The x makes the rest no pid, so the name does not have the form of a temporary.
    const fs::path other = mods() / "cache" / (std::string(64, 'a') + ".tmp.x" + std::to_string(committer));
    write_file(live, "x");
    write_file(other, "x");
    setenv("CORVALITH_XDELTA3", wrapper_.c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(commit(), "ok");
    testing::internal::GetCapturedStdout();
    const fs::path cached = fs::path(fingerprint + ".bin");
    // The leftover is gone: its writer has been waited for above, so that pid no longer belongs to
    // a running process.
    EXPECT_THAT(cache_files(), ::testing::UnorderedElementsAre(cached, live.filename(), other.filename()));
}

} // namespace
