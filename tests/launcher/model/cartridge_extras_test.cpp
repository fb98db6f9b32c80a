// The cartridge extras of the launcher model, driven through test host
// records that claim cartridge consoles: the patched-ROM cache that Play
// prepares (names, digests, every refusal with the old entry kept), the MSU-1
// copy beside the game, the save password as a record in the battery save or
// a plain file, Transfer Pak slots, the HD pack folder and the file helpers.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/model/launcher_texts.h"
#include "launcher/model/launcher_tools.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/model/rom_patch_encoder.h"
#include "tests/support/file_size_limit.h"

namespace launcher_test {
namespace {

// Drives the launcher model's cartridge features in a sandbox folder and compares the model's
// fields, the files on disk and the calls a fake host function received. Fixtures fill host_ and
// settings_ first and run init afterwards, so a test changes those two before init and changes m()
// after it. The host record holds bare pointers, which is why the fixtures keep the strings behind
// them as members. Rows of a case table share one sandbox, so each removes or rewrites what the
// row before it left.
std::string pattern(size_t size, uint8_t seed)
{
    std::string text(size, '\0');
    // The value wraps at 256. Different seeds below 256 give different bytes at every position, so
    // pattern(4096, 8) never matches pattern(4096, 7) at the same offset.
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i * 29 + seed);
    return text;
}

std::string sha1_hex(const std::string& bytes)
{
    uint8_t digest[20];
    orbelui_sha1_compute(bytes.data(), bytes.size(), digest);
    // Twenty digest bytes make 40 hex digits, plus the terminator.
    char hex[41];
    psx_hex_lower(digest, sizeof digest, hex);
    return hex;
}

// Returns the names sorted, because directory order is unspecified. With the error_code a missing
// folder gives an empty list instead of throwing.
std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void set_text(char* field, size_t size, const std::string& text) { std::snprintf(field, size, "%s", text.c_str()); }

// A Super Nintendo host whose SHA-1 table knows the ROM in the sandbox, with
// ROM patches switched on and a cache folder.
class CartridgeExtras : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        host_.platform_name = "SUPER NINTENDO";
        host_.platform_id = "snes";
        // This ROM is the patch source in the tests below: 4096 bytes, so its last offset is 4095
        // and a record at 4096 appends to it.
        rom_ = pattern(4096, 7);
        rom_path_ = root_ / "roms" / "game.sfc";
        write_file(rom_path_, rom_);
        rom_sha1_ = sha1_hex(rom_);
        // The table entry points into rom_sha1_, so the digest has to be assigned before this line
        // and left unchanged while the host uses the table.
        sha1_table_[0] = rom_sha1_.c_str();
        host_.known_sha1 = sha1_table_;
        host_.known_sha1_count = 1;
        host_.rom_patch_supported = 1;
        cache_dir_ = (root_ / "cache").string();
        host_.rom_patch_cache_dir = cache_dir_.c_str();
        patch_path_ = root_ / "patches" / "fix.ips";
        settings_.rom_patch_enabled = 1;
        set_text(settings_.rom_patch_path, sizeof settings_.rom_patch_path, patch_path_.string());
    }

    void use_patch(const std::string& patch) { write_file(patch_path_, patch); }
    // Works out the expected entry name independently of the model: source digest, '-', patch
    // digest, then the game's extension. It depends on the patch file's bytes, not on the patched
    // result.
    fs::path cache_entry(const std::string& patch) const
    {
        return fs::path(cache_dir_) / (rom_sha1_ + "-" + sha1_hex(patch) + ".sfc");
    }
    void init_game() { init(rom_path_.c_str()); }

    std::string rom_;
    fs::path rom_path_;
    std::string rom_sha1_;
    const char* sha1_table_[1] = {};
    std::string cache_dir_;
    fs::path patch_path_;
};

// ---- patched-ROM cache ----

TEST_F(CartridgeExtras, play_writes_the_patched_rom_under_the_source_and_patch_digests)
{
    std::string patched = rom_;
    patched.replace(16, 4, "FIX!");
    const std::string grown = rom_ + "MORE";
    struct Case {
        const char* what;
        std::string patch;
        std::string result;
    };
    // The IPS32 record starts at 4096, right behind the last source byte, so the result grows to
    // 4100 bytes. The BPS patch covers its target in three steps: 16 bytes read from the source, 4
    // new bytes, then 4076 copied from source offset 20, and 16 + 4 + 4076 = 4096.
    const Case cases[] = {
        {"IPS", IpsPatch().record(16, "FIX!").with_end(), patched},
        {"IPS32", IpsPatch(true).record(4096, "MORE").with_end(), grown},
        {"BPS", BpsPatch(rom_.size(), patched.size()).source_read(16).target_read("FIX!").source_copy(20, 4076)
                    .finish(rom_, patched),
         patched},
    };
    for (const Case& c : cases) {
        use_patch(c.patch);
        init_game();
        ASSERT_EQ(launcher_model_prepare_rom_patch(&m()), 1) << c.what << ": " << m().rom_patch_message;
        const fs::path entry = cache_entry(c.patch);
        EXPECT_EQ(read_file(entry), c.result) << c.what;
        EXPECT_EQ(m().patched_rom_path, entry.string()) << c.what;
        EXPECT_EQ(m().patched_rom_checksum, sha1_hex(c.result)) << c.what;
        EXPECT_EQ(m().settings.rom_patch_checksum, sha1_hex(c.result)) << c.what;
        char crc[9];
        // Eight zero-padded digits and the terminator fill the nine bytes, so a small CRC still
        // compares at full width.
        std::snprintf(crc, sizeof crc, "%08x", psx_crc32(c.result.data(), c.result.size()));
        EXPECT_STREQ(m().settings.rom_patch_crc, crc) << c.what;
        EXPECT_EQ(m().settings.rom_patch_source_path, rom_path_.string()) << c.what;
        EXPECT_STREQ(m().rom_patch_message, kRomPatchPreparedText) << c.what;
        EXPECT_EQ(names_in(cache_dir_), std::vector<std::string>{entry.filename().string()})
            << c.what << ": nothing but the entry is left in the cache";
        // The next row has another patch digest and so another file name. Left in place, this
        // entry would be a second name in the folder and fail the listing check above.
        fs::remove(entry);
    }
}

TEST_F(CartridgeExtras, a_cache_folder_ending_in_a_separator_gets_no_second_one)
{
    const std::string patch = IpsPatch().record(0, "x").with_end();
    use_patch(patch);
    cache_dir_ += "/";
    // Appending may move the string's buffer, so the host's pointer is taken again after the
    // change.
    host_.rom_patch_cache_dir = cache_dir_.c_str();
    init_game();
    ASSERT_EQ(launcher_model_prepare_rom_patch(&m()), 1) << m().rom_patch_message;
    // Compared as plain text, since a path comparison could treat a doubled separator as equal and
    // miss it.
    EXPECT_EQ(m().patched_rom_path, cache_dir_ + rom_sha1_ + "-" + sha1_hex(patch) + ".sfc");
}

// Each row plants a file at the very path a successful preparation would write, applies one
// change, and then looks at the return value, the message and that file together. One row is meant
// to succeed, which proves that the planted file can be replaced.
TEST_F(CartridgeExtras, a_refused_preparation_keeps_the_old_cache_entry_and_says_why)
{
    const std::string good = IpsPatch().record(16, "FIX!").with_end();
    std::string patched = rom_;
    patched.replace(16, 4, "FIX!");
    struct Case {
        const char* what;
        std::string patch;
        std::function<void()> arrange;
        const char* message; // null: prepared
    };
    // The second row's BPS patch is well formed, but it was finished against pattern seed 8 while
    // the ROM uses seed 7. BPS stores a CRC-32 of its source, so the mismatch is detectable even
    // though the sizes agree.
    const Case cases[] = {
        {"invalid patch data", IpsPatch().raw("\x01\x02\x03").without_end(), nullptr, kRomPatchRejectedText},
        {"a BPS made for another source", BpsPatch(4096, 4).source_read(4).finish(pattern(4096, 8), rom_.substr(0, 4)),
         nullptr, kRomPatchRejectedText},
        {"a result another than the host expects", good,
         [this] { host_.rom_patch_expected_sha1 = "0123456789abcdef0123456789abcdef01234567"; },
         kRomPatchWrongReleaseText},
        {"the expected result written in upper case", good,
         [&] {
             // Static, because the host keeps only the c_str pointer, which has to stay valid
             // after this lambda has returned.
             static std::string upper;
             upper = sha1_hex(patched);
             for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             host_.rom_patch_expected_sha1 = upper.c_str();
         },
         nullptr},
        {"a source the host's table does not know", good,
         [this] { sha1_table_[0] = "0000000000000000000000000000000000000000"; },
         kRomPatchNeedsVerifiedSourceText},
        {"a host that names no digests", good, [this] { host_.known_sha1_count = 0; },
         kRomPatchNeedsVerifiedSourceText},
        {"no cache folder", good, [this] { host_.rom_patch_cache_dir = ""; },
         kRomPatchFilesMissingText},
        {"a patch file that is gone", good,
         [this] { set_text(settings_.rom_patch_path, 512, (root_ / "gone.ips").string()); },
         kRomPatchReadFailedText},
        {"a patch path naming a folder", good,
         [this] { set_text(settings_.rom_patch_path, 512, root_.string()); },
         kRomPatchReadFailedText},
    };
    for (const Case& c : cases) {
        use_patch(c.patch);
        // Named from the fixture's ROM and this row's patch whatever arrange does later, so the
        // path stays right for rows whose digest table or patch path is changed.
        const fs::path entry = cache_entry(c.patch);
        write_file(entry, "old entry");
        // Cleared at the start of each row, since an expected digest left over from an earlier row
        // would refuse a later good patch. The other changed fields are put back at the end of the
        // loop.
        host_.rom_patch_expected_sha1 = nullptr;
        if (c.arrange) c.arrange();
        init_game();
        // Planted after init and before the call, so an empty field afterwards can only come from
        // the preparation itself having cleared it.
        std::snprintf(m().patched_rom_path, sizeof m().patched_rom_path, "%s", "stale.sfc");
        const int ok = launcher_model_prepare_rom_patch(&m());
        if (!c.message) {
            EXPECT_EQ(ok, 1) << c.what << ": " << m().rom_patch_message;
            EXPECT_EQ(read_file(entry), patched) << c.what;
        } else {
            EXPECT_EQ(ok, 0) << c.what;
            EXPECT_STREQ(m().rom_patch_message, c.message) << c.what;
            EXPECT_EQ(read_file(entry), "old entry") << c.what;
            EXPECT_STREQ(m().patched_rom_path, "") << c.what << ": no earlier copy is handed on";
        }
        // Back to the fixture's host and settings for the next row.
        sha1_table_[0] = rom_sha1_.c_str();
        host_.known_sha1_count = 1;
        host_.rom_patch_cache_dir = cache_dir_.c_str();
        set_text(settings_.rom_patch_path, sizeof settings_.rom_patch_path, patch_path_.string());
        // Also removes the entry of the row that succeeded; several rows share one patch and
        // therefore one file name.
        fs::remove(entry);
    }
}

// Walks the boundary on both sides: a folder of 425 characters gives a path of 425 + 86 = 511 and
// is accepted, one more character gives 512 and is refused. The long folder does not exist
// beforehand, so the accepted row also shows that the preparation creates nested folders.
TEST_F(CartridgeExtras, cache_paths_that_are_too_long_or_unwritable_are_refused)
{
    use_patch(IpsPatch().record(0, "x").with_end());
    // The separator, two digests, '-' and ".sfc" (86 characters) follow the
    // folder; the path may have 511. Folders of at most 100 characters.
    std::string longest = root_.string();
    while (longest.size() < 511 - 86) {
        // Each turn adds a separator and a name, and the last turn uses up exactly what is left.
        // With 400 left the turns leave 299, 198 and 97, and the final name has 96 characters. At
        // 102 a full name would leave 1, room for a separator but no name, so 99 characters are
        // used and 2 remain for "/c".
        const size_t left = 511 - 86 - longest.size();
        longest += "/" + std::string(left <= 101 ? left - 1 : (left == 102 ? 99 : 100), 'c');
    }
    const std::string too_long = longest + "c";
    // A regular file where the folder should be makes the write fail for root too, which
    // permission bits would not.
    const std::string a_file = (root_ / "plain-file").string();
    write_file(a_file, "not a folder");
    struct Case {
        std::string folder;
        const char* message;
    };
    const Case cases[] = {
        {longest, kRomPatchPreparedText},
        {too_long, kRomPatchCachePathTooLongText},
        {a_file, kRomPatchCacheWriteFailedText},
    };
    for (const Case& c : cases) {
        host_.rom_patch_cache_dir = c.folder.c_str();
        init_game();
        launcher_model_prepare_rom_patch(&m());
        EXPECT_STREQ(m().rom_patch_message, c.message) << c.folder.size();
    }
    // The model still holds the last row's outcome, the failed write, so no path may be handed on;
    // the file in the folder's place is unchanged as well.
    EXPECT_EQ(std::strlen(m().patched_rom_path), 0u);
    EXPECT_EQ(read_file(a_file), "not a folder");
}

// The first preparation has to succeed so that the path and digest fields are filled; only then
// does switching the patch off show that they are cleared. The source path is the exception and
// still names the game.
TEST_F(CartridgeExtras, without_a_patch_switched_on_play_goes_on_with_the_game_itself)
{
    use_patch(IpsPatch().record(0, "x").with_end());
    init_game();
    ASSERT_EQ(launcher_model_prepare_rom_patch(&m()), 1);
    ASSERT_NE(m().patched_rom_path[0], '\0');
    m().settings.rom_patch_enabled = 0;
    EXPECT_EQ(launcher_model_prepare_rom_patch(&m()), 1);
    EXPECT_STREQ(m().patched_rom_path, "");
    EXPECT_STREQ(m().patched_rom_checksum, "");
    EXPECT_STREQ(m().settings.rom_patch_checksum, "");
    EXPECT_STREQ(m().settings.rom_patch_crc, "");
    EXPECT_EQ(m().settings.rom_patch_source_path, rom_path_.string());

    // settings_ still has the patch enabled, because only the model's copy was switched off. After
    // this init it is the host's missing support alone that skips the patch.
    host_.rom_patch_supported = 0;
    init_game();
    EXPECT_EQ(launcher_model_prepare_rom_patch(&m()), 1) << "a host without patches";
    EXPECT_STREQ(m().patched_rom_path, "");
}

// ---- MSU-1 copy ----

class Msu1Patch : public CartridgeExtras {
protected:
    void SetUp() override
    {
        CartridgeExtras::SetUp();
        host_.offer_msu1 = 1;
        msu1_path_ = (root_ / "msu1.ips").string();
        host_.msu1_patch_path = msu1_path_.c_str();
        // Matches the sandbox ROM's real CRC, which is what opens the offer; a test below flips
        // one bit of it to keep the offer closed.
        host_.expected_crc32 = psx_crc32(rom_.data(), rom_.size());
        host_.has_expected_crc32 = 1;
        target_ = root_ / "roms" / "game.msu1.sfc";
    }

    std::string msu1_path_;
    fs::path target_;
};

// The order of the state matters to callers: the offer has to be pending before the call, and
// afterwards it is closed, marked applied, and the selected game is the copy rather than the
// original.
TEST_F(Msu1Patch, the_patched_copy_is_written_beside_the_game_and_selected)
{
    write_file(msu1_path_, IpsPatch().record(8, "MSU1").with_end());
    init_game();
    ASSERT_EQ(m().msu1_patch_pending, 1);
    testing::internal::CaptureStderr();
    launcher_model_apply_msu1_patch(&m());
    const std::string log = testing::internal::GetCapturedStderr();
    std::string expected = rom_;
    expected.replace(8, 4, "MSU1");
    EXPECT_EQ(read_file(target_), expected);
    EXPECT_EQ(log, "launcher: wrote MSU-1 patched ROM: " + target_.string() + "\n");
    EXPECT_EQ(m().msu1_patch_applied, 1);
    EXPECT_EQ(m().msu1_patch_pending, 0);
    EXPECT_EQ(m().game_path, target_.string());
    EXPECT_EQ(read_file(rom_path_), rom_) << "the original is never modified";
}

TEST_F(Msu1Patch, a_failed_patch_or_write_neither_marks_nor_selects_a_copy)
{
    // One IPS record can hold up to 65,535 bytes, so 60,000 fit. Written at offset 0 it grows the
    // 4096-byte ROM to 60,000 bytes, far past the 8192-byte file limit used in the last row.
    const std::string big_patch = IpsPatch().record(0, pattern(60000, 3)).with_end();
    struct Case {
        const char* what;
        std::string patch;
        bool old_copy;     // an earlier copy lies beside the game
        rlim_t file_limit; // 0: none
        std::string log;
    };
    const Case cases[] = {
        {"invalid IPS data", "PATCH\x01", false, 0, "launcher: IPS patch failed (" + msu1_path_ + ")\n"},
        {"a BPS patch is not taken", BpsPatch(4096, 1).source_read(1).finish(rom_, rom_.substr(0, 1)), false, 0,
         "launcher: IPS patch failed (" + msu1_path_ + ")\n"},
        {"a short write", big_patch, true, 8192, "launcher: cannot write " + target_.string() + "\n"},
    };
    for (const Case& c : cases) {
        write_file(msu1_path_, c.patch);
        if (c.old_copy) write_file(target_, "earlier copy");
        init_game();
        ASSERT_EQ(m().msu1_patch_pending, 1) << c.what;
        testing::internal::CaptureStderr();
        {
            // The inner block destroys the limit before the checks, so it covers only the call
            // under test and not the files written for later rows.
            std::optional<FileSizeLimit> limit;
            if (c.file_limit) limit.emplace(c.file_limit);
            launcher_model_apply_msu1_patch(&m());
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.what;
        EXPECT_EQ(m().msu1_patch_applied, 0) << c.what;
        // The offer stays open after a failure, so the user can try again.
        EXPECT_EQ(m().msu1_patch_pending, 1) << c.what;
        EXPECT_EQ(m().game_path, rom_path_.string()) << c.what;
        // An empty optional stands for no file at all. With an earlier copy the text must be
        // untouched, so a short write must not have gone into the target directly.
        EXPECT_EQ(read_file(target_), c.old_copy ? std::optional<std::string>("earlier copy") : std::nullopt) << c.what;
        EXPECT_EQ(names_in(rom_path_.parent_path()).size(), c.old_copy ? 2u : 1u) << c.what << ": no temporary left";
        fs::remove(target_);
    }
}

TEST_F(Msu1Patch, nothing_happens_without_an_open_offer)
{
    write_file(msu1_path_, IpsPatch().record(8, "MSU1").with_end());
    // Flipping the lowest bit is enough to make the ROM's CRC differ from the expected one.
    host_.expected_crc32 ^= 1; // the game does not verify: no offer
    init_game();
    ASSERT_EQ(m().msu1_patch_pending, 0);
    launcher_model_apply_msu1_patch(&m());
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_EQ(m().game_path, rom_path_.string());
}

// ---- save password ----

class SavePassword : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        host_.platform_name = "NINTENDO ENTERTAINMENT SYSTEM";
        host_.platform_id = "nes";
        fs::create_directories(root_ / "saves");
        save_path_ = (root_ / "saves" / "game.sav").string();
        text_path_ = (root_ / "saves" / "password.txt").string();
    }

    // Selects the battery-save form of the password. A size of 0 leaves the choice to the
    // launcher, which then uses 2048 bytes. Takes effect at the next init.
    void use_record(int32_t offset, int32_t size)
    {
        host_.password_save_path = save_path_.c_str();
        host_.password_record_offset = offset;
        host_.password_save_size = size;
    }

    std::string save_path_;
    std::string text_path_;
};

// Spaces, tabs, dashes and line ends are dropped before counting, so 12 digits must remain. Digits
// 0 and 9, a letter, or 11 or 13 digits refuse the whole text, and then no save file may appear.
TEST_F(SavePassword, twelve_digits_from_one_to_eight_are_stored_and_anything_else_writes_nothing)
{
    use_record(0, 0);
    struct Case {
        const char* text;
        const char* stored; // null: refused
    };
    const Case cases[] = {
        {"1234-5678-1234", "1234-5678-1234"},
        {" 8765 4321\t1111\r\n", "8765-4321-1111"},
        {"888888888888", "8888-8888-8888"},
        {"1234-5678-1239", nullptr},
        {"1234-5678-1230", nullptr},
        {"1234-5678-123", nullptr},
        {"1234-5678-12341", nullptr},
        {"1234-5678-123a", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        // Without this the init below would read back the password of the row before, and a
        // refused row would find a save file that it did not write.
        fs::remove(save_path_);
        init();
        ASSERT_STREQ(m().password_text, "") << c.text;
        const int written = launcher_model_password_commit(&m(), c.text);
        EXPECT_EQ(written, c.stored ? 1 : 0) << c.text;
        EXPECT_STREQ(m().password_text, c.stored ? c.stored : "") << c.text;
        EXPECT_EQ(fs::exists(save_path_), c.stored != nullptr) << c.text;
        if (!c.stored) continue;
        const std::string save = read_file(save_path_).value_or("");
        ASSERT_EQ(save.size(), 2048u) << c.text;
        // The explicit length keeps the zero byte inside the literal. The record begins with seven
        // letters and a terminator, then version 1 at byte 8.
        EXPECT_EQ(save.substr(0, 9), std::string("QRZPASS\0\x01", 9)) << c.text;
        // Digits are stored as values 1 to 8, not characters, from byte 9 on. i + i / 4 skips the
        // dashes of the shown text: digit 4 is at index 5 and digit 8 at index 10.
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(save[9 + i] + '0', c.stored[i + i / 4]) << c.text << " digit " << i;
        // A fresh run reads the same password back from the save.
        init();
        EXPECT_STREQ(m().password_text, c.stored) << c.text;
    }
    EXPECT_EQ(launcher_model_password_commit(&m(), nullptr), 0);
}

// The final size is the largest of the existing size, the requested or default size, and the end
// of the record. An offset of 4000 with a 22-byte record gives 4022, above the default 2048, while
// an existing 3000 bytes are not cut down.
TEST_F(SavePassword, the_save_grows_to_its_size_before_the_record_and_keeps_its_bytes)
{
    struct Case {
        const char* what;
        size_t existing;
        int32_t offset;
        int32_t size;
        size_t grown;
    };
    const Case cases[] = {
        {"100 bytes grow to the default 2,048", 100, 0, 0, 2048},
        {"to the host's size", 100, 16, 512, 512},
        {"to the end of a record past the size", 100, 4000, 0, 4022},
        {"a larger save keeps its size", 3000, 10, 0, 3000},
        {"a missing save is made", 0, 64, 128, 128},
    };
    for (const Case& c : cases) {
        const std::string old = pattern(c.existing, 9);
        fs::remove(save_path_);
        if (c.existing) write_file(save_path_, old);
        use_record(c.offset, c.size);
        init();
        ASSERT_EQ(launcher_model_password_commit(&m(), "1111-2222-3333"), 1) << c.what;
        const std::string save = read_file(save_path_).value_or("");
        ASSERT_EQ(save.size(), c.grown) << c.what;
        // Magic and terminator take 8 bytes, the version 1, the digits 12 and the check byte 1,
        // which makes 22.
        const size_t record_end = static_cast<size_t>(c.offset) + 22;
        for (size_t i = 0; i < save.size(); ++i) {
            if (i >= static_cast<size_t>(c.offset) && i < record_end) continue;
            // Outside the record, old bytes keep their values and bytes added by growing the save
            // are zero.
            const char expected = i < old.size() ? old[i] : '\0';
            ASSERT_EQ(save[i], expected) << c.what << " byte " << i;
        }
        EXPECT_EQ(save.substr(static_cast<size_t>(c.offset), 7), "QRZPASS") << c.what;
        EXPECT_STREQ(m().password_text, "1111-2222-3333") << c.what;
    }
}

TEST_F(SavePassword, a_damaged_record_reads_as_no_password)
{
    use_record(32, 0);
    init();
    ASSERT_EQ(launcher_model_password_commit(&m(), "1234-5678-8765"), 1);
    const std::string good = read_file(save_path_).value_or("");
    // Builds a damage step that overwrites one record byte. The inner lambda captures by copy,
    // because it runs after this call's arguments are gone.
    auto set = [](size_t at, char value) { return [=](std::string& record) { record[at] = value; }; };
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage; // of the 22 record bytes
    };
    // Offsets count from the start of the record: digits lie at 9 to 20 and the check byte at 21.
    // The swap turns 1, 2 into 2, 1, which are both valid digits, so only a check that depends on
    // order can notice it.
    const Case cases[] = {
        {"magic", set(2, 'X')},
        {"magic terminator", set(7, '!')},
        {"version", set(8, 2)},
        {"a digit 9", set(12, 9)},
        {"a digit 0", set(20, 0)},
        {"check byte", set(21, 0)},
        {"two digits swapped", [](std::string& record) { std::swap(record[9], record[10]); }},
    };
    for (const Case& c : cases) {
        std::string record = good.substr(32, 22);
        c.damage(record);
        // Built from the intact save each time, so damage does not add up over the rows. The
        // record spans bytes 32 to 53 and the rest of the file resumes at 54.
        write_file(save_path_, good.substr(0, 32) + record + good.substr(54));
        launcher_model_password_reload(&m());
        EXPECT_STREQ(m().password_text, "") << c.what;
    }
    // Keeps 53 bytes, one short of the record's end, so just the check byte is missing.
    write_file(save_path_, good.substr(0, 32 + 21));
    launcher_model_password_reload(&m());
    EXPECT_STREQ(m().password_text, "") << "a save that ends inside the record";
    // With the intact bytes back, a reload finds the password again, so the failures above left
    // nothing behind in the model.
    write_file(save_path_, good);
    launcher_model_password_reload(&m());
    EXPECT_STREQ(m().password_text, "1234-5678-8765");
}

// This form applies no digit rule: letters and spaces are stored as given with a newline added.
// Reading stops at the first line end and drops a carriage return too.
TEST_F(SavePassword, a_plain_password_file_holds_the_text_on_its_first_line)
{
    host_.password_text_path = text_path_.c_str();
    init();
    EXPECT_STREQ(m().password_text, "") << "no file yet";
    EXPECT_EQ(launcher_model_password_commit(&m(), "WORLD 9-9 any text"), 1);
    EXPECT_EQ(read_file(text_path_), "WORLD 9-9 any text\n");
    EXPECT_STREQ(m().password_text, "WORLD 9-9 any text");

    write_file(text_path_, "first line\r\nsecond line\n");
    launcher_model_password_reload(&m());
    EXPECT_STREQ(m().password_text, "first line");
    // Two hundred characters without a line end are cut to 127, which leaves room for the
    // terminator.
    write_file(text_path_, std::string(200, 'p'));
    launcher_model_password_reload(&m());
    EXPECT_EQ(std::string(m().password_text), std::string(127, 'p'));
}

// ---- Transfer Pak and HD pack ----

struct TpakCall {
    std::string rom;
    std::string save; // "(null)" for a null pointer
};
// Global because the host's callback receives no context pointer. The fixture clears it around
// every test.
std::vector<TpakCall> s_tpak_calls;

// Accepts a cartridge whose path contains "good" and records the call either way. On refusal it
// leaves the verdict buffer untouched, so a verdict found empty afterwards was cleared by the
// model, not by the host.
int fake_verify_tpak(const char* rom, const char* save, void* verdict)
{
    s_tpak_calls.push_back({rom, save ? save : "(null)"});
    if (!std::strstr(rom, "good")) return 0;
    auto* bytes = static_cast<uint8_t*>(verdict);
    // Fifteen bytes are the 14 letters and the terminator, which verdict_title relies on to find
    // the end.
    std::memcpy(bytes + 4, "POCKET TRAINER", 15);
    bytes[148] = 3;
    return 1;
}

class TransferPak : public LauncherSandbox {
protected:
    void SetUp() override
    {
        LauncherSandbox::SetUp();
        s_tpak_calls.clear();
        host_.platform_name = "NINTENDO 64";
        host_.platform_id = "n64";
        host_.tpak_slots = 2;
        host_.verify_tpak = fake_verify_tpak;
        init();
        // Forgets whatever init asked, so the tests count only calls caused by their own steps.
        s_tpak_calls.clear();
    }
    void TearDown() override
    {
        s_tpak_calls.clear();
        LauncherSandbox::TearDown();
    }

    std::string verdict_title(int slot) const
    {
        return reinterpret_cast<const char*>(model_->tpak_verdict[slot] + 4);
    }
};

// Three calls for four changes: the cartridge, its save, and the second cartridge each cause one,
// while a save in the empty slot 1 causes none. The save counts because the host is given both
// paths at once.
TEST_F(TransferPak, setting_a_cartridge_or_save_asks_the_host_again)
{
    launcher_model_set_tpak_rom(&m(), 0, "/carts/good.gb");
    EXPECT_STREQ(m().settings.tpak_rom_path[0], "/carts/good.gb");
    EXPECT_EQ(m().settings.tpak_inserted[0], 1);
    EXPECT_EQ(m().tpak_verified[0], 1);
    EXPECT_EQ(verdict_title(0), "POCKET TRAINER");
    EXPECT_EQ(m().tpak_verdict[0][148], 3);

    launcher_model_set_tpak_save(&m(), 0, "/saves/red.sav");
    EXPECT_STREQ(m().settings.tpak_save_path[0], "/saves/red.sav");
    EXPECT_EQ(m().tpak_verified[0], 1);

    launcher_model_set_tpak_rom(&m(), 0, "/carts/bad.gb");
    EXPECT_EQ(m().tpak_verified[0], 0);
    EXPECT_EQ(verdict_title(0), "") << "the old verdict is cleared";
    EXPECT_EQ(m().tpak_verdict[0][148], 0);

    launcher_model_set_tpak_save(&m(), 1, "/saves/blue.sav");
    EXPECT_EQ(m().tpak_verified[1], 0) << "no cartridge: nothing to ask";
    EXPECT_EQ(m().settings.tpak_inserted[1], 0);

    ASSERT_EQ(s_tpak_calls.size(), 3u);
    EXPECT_EQ(s_tpak_calls[0].rom, "/carts/good.gb");
    EXPECT_EQ(s_tpak_calls[0].save, "(null)");
    EXPECT_EQ(s_tpak_calls[1].save, "/saves/red.sav");
    EXPECT_EQ(s_tpak_calls[2].rom, "/carts/bad.gb");
}

TEST_F(TransferPak, slots_beyond_the_hosts_count_are_ignored)
{
    // The host offers two slots, so 0 and 1 are valid and these are one below and two above.
    for (int slot : {-1, 2, 3}) {
        launcher_model_set_tpak_rom(&m(), slot, "/carts/good.gb");
        launcher_model_set_tpak_save(&m(), slot, "/saves/x.sav");
    }
    // Reads all four slots of the settings, since a write to slot 2 or 3 would land in a real
    // field and go unnoticed otherwise.
    for (int slot = 0; slot < 4; ++slot) {
        EXPECT_STREQ(m().settings.tpak_rom_path[slot], "") << slot;
        EXPECT_EQ(m().settings.tpak_inserted[slot], 0) << slot;
    }
    EXPECT_TRUE(s_tpak_calls.empty());
    launcher_model_set_tpak_rom(&m(), 1, nullptr);
    EXPECT_EQ(m().settings.tpak_inserted[1], 0) << "an empty path inserts nothing";
}

TEST_F(TransferPak, the_hd_pack_folder_is_stored_cut_to_its_field)
{
    launcher_model_set_hdpack_dir(&m(), "/packs/hires");
    EXPECT_STREQ(m().settings.hdpack_dir, "/packs/hires");
    // The 600 characters are cut to 511 plus the terminator; a null path empties the field.
    launcher_model_set_hdpack_dir(&m(), std::string(600, 'd').c_str());
    EXPECT_EQ(std::string(m().settings.hdpack_dir), std::string(511, 'd'));
    launcher_model_set_hdpack_dir(&m(), nullptr);
    EXPECT_STREQ(m().settings.hdpack_dir, "");
}

// ---- file helpers ----

TEST(CartridgeFiles, extensions_come_from_the_file_name_only)
{
    struct Case {
        const char* path;
        const char* extension;
    };
    // Both '/' and '\\' end a folder name, so the dot in "dir.v2" does not count. An extension may
    // have 12 characters with its dot; with 13, or with none at all, ".rom" is used.
    const Case cases[] = {
        {"game.sfc", ".sfc"},
        {"/roms/dir.v2/game", ".rom"},
        {"C:\\roms\\dir.v2\\game", ".rom"},
        {"/roms/a.b/game.smc", ".smc"},
        {"game.tar.gz", ".gz"},
        {"game.abcdefghijk", ".abcdefghijk"},
        {"game.abcdefghijkl", ".rom"},
        {"", ".rom"},
        {nullptr, ".rom"},
    };
    for (const Case& c : cases) EXPECT_STREQ(lm_path_extension(c.path), c.extension) << (c.path ? c.path : "null");
}

TEST(CartridgeFiles, the_msu1_copy_sits_beside_the_game)
{
    struct Case {
        const char* game;
        const char* copy; // null: too long
    };
    // The path has 1 + 590 + 4 = 595 characters. Adding ".msu1" makes 600, and the terminator no
    // longer fits the 600-byte buffer, so this is the shortest path that is refused.
    const std::string long_path = "/" + std::string(590, 'r') + ".sfc";
    const Case cases[] = {
        {"game.sfc", "game.msu1.sfc"},
        {"/roms/dir.v2/Quest (USA).smc", "/roms/dir.v2/Quest (USA).msu1.smc"},
        {"/roms/dir.v2/game", "/roms/dir.v2/game.msu1.rom"},
        {long_path.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        char out[600];
        const int ok = lm_msu1_target_path(c.game, out);
        EXPECT_EQ(ok, c.copy ? 1 : 0) << c.game;
        if (c.copy) {
            EXPECT_STREQ(out, c.copy);
        }
    }
}

TEST_F(CartridgeExtras, whole_files_are_read_only_from_regular_files)
{
    const fs::path empty = root_ / "empty.bin";
    write_file(empty, "");
    const fs::path fifo = root_ / "pipe";
    // Nobody ever writes to this pipe, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    uint8_t* bytes = nullptr;
    // Starts at a value no file here has, so the 0 expected for the empty file must have been
    // stored by the call.
    size_t size = 99;
    ASSERT_EQ(lm_read_whole_file(empty.c_str(), &bytes, &size), 1);
    // An empty file still yields a buffer, so a null pointer means failure and nothing else. The
    // caller frees the buffer with free, also when the size is 0.
    EXPECT_NE(bytes, nullptr);
    EXPECT_EQ(size, 0u);
    std::free(bytes);
    ASSERT_EQ(lm_read_whole_file(rom_path_.c_str(), &bytes, &size), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), rom_);
    std::free(bytes);
    // bytes still holds the address freed above, so the null check shows that a refused read
    // resets the pointer and a caller cannot free it twice.
    for (const fs::path& refused : {root_ / "missing", root_, fifo}) {
        EXPECT_EQ(lm_read_whole_file(refused.c_str(), &bytes, &size), 0) << refused;
        EXPECT_EQ(bytes, nullptr) << refused;
    }

    const fs::path copy = root_ / "saves" / "game.sav.bak";
    // Gives the target earlier contents, so the failed copy has something to lose and the later
    // good copy something to replace.
    write_file(copy, "previous backup");
    EXPECT_EQ(lm_copy_file((root_ / "missing").c_str(), copy.c_str()), 0);
    EXPECT_EQ(read_file(copy), "previous backup") << "a source that cannot be read leaves the target";
    EXPECT_EQ(lm_copy_file(rom_path_.c_str(), copy.c_str()), 1);
    EXPECT_EQ(read_file(copy), rom_);
}

} // namespace
} // namespace launcher_test
