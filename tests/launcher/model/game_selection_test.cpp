// Choosing the game: cartridge images hashed against the host's CRC-32,
// SHA-256 and SHA-1 tables (copier and iNES headers skipped), size texts,
// the host's verdict on disc images and the built-in fallback, the memory-card
// summaries, and the gates for Play and for netplay.
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <string>

#include "launcher/model/launcher_texts.h"
#include "launcher/model/launcher_tools.h"
#include "launcher/pages/setup/setup_ui.h"
#include "tests/launcher/launcher_test_support.h"

namespace launcher_test {
namespace {

using GameSelection = LauncherSandbox;

// Byte i is (i * 31 + seed) mod 256, so seed 3 gives 3, 34, 65 and so on. The bytes are the same
// on every run, and a different seed gives a file with different bytes and so different hashes.
// Since 31 is odd, a run of 256 bytes holds each value once before the pattern repeats.
std::string pattern_bytes(size_t size, uint8_t seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return bytes;
}

// Computes the digest with the launcher's own SHA-1 and writes it as 40 hex digits, in lower case
// unless upper is set. The tests use it both to fill the host's tables and to check the text the
// model shows.
std::string sha1_hex(const std::string& bytes, bool upper = false)
{
    uint8_t digest[20];
    orbelui_sha1_compute(bytes.data(), bytes.size(), digest);
    // Two digits for each of the 20 digest bytes, plus the terminator that the string built from
    // this array relies on.
    char hex[41];
    psx_hex_lower(digest, sizeof digest, hex);
    std::string text = hex;
    if (upper)
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Each case writes the whole file, header included, but builds the host's tables from the bytes
// after the header. The three matches can therefore only come out as 1 if the model leaves out the
// same number of bytes.
TEST_F(GameSelection, cartridge_images_are_hashed_without_their_copier_or_ines_header)
{
    struct Case {
        const char* what;
        std::string file;
        size_t header; // bytes the hashes must leave out
    };
    // 48 bytes make a 16-byte header and 32 bytes of image. The magic is written over the pattern,
    // so the rest of the header keeps its pattern bytes.
    std::string ines = pattern_bytes(48, 3);
    std::memcpy(ines.data(), "NES\x1A", 4);
    // Sixteen bytes are the header and nothing more. Skipping it would leave an empty image, so
    // the expected header length is 0 and the hashes cover the whole file.
    std::string tiny_ines = pattern_bytes(16, 4);
    std::memcpy(tiny_ines.data(), "NES\x1A", 4);
    const Case cases[] = {
        {"copier header (size mod 1024 is 512)", pattern_bytes(2048 + 512, 1), 512},
        {"plain image", pattern_bytes(2048, 2), 0},
        {"iNES image", ines, 16},
        {"a 16-byte iNES file is all header and hashed whole", tiny_ines, 0},
    };
    for (const Case& c : cases) {
        const std::string image = c.file.substr(c.header);
        uint8_t sha256[32];
        orbelui_sha256_compute(image.data(), image.size(), sha256);
        // The right digest sits in the second row behind one that cannot match, so the search has
        // to go on past a first miss.
        uint8_t table[2][32] = {{1}, {}};
        std::memcpy(table[1], sha256, 32);
        const std::string upper = sha1_hex(image, true);
        // The null entry has to be passed over without being read, and the entry after it is in
        // upper case, so the comparison must ignore case. The model's own text is still expected
        // in lower case below.
        const char* const sha1_table[] = {nullptr, upper.c_str()};

        // The host holds bare pointers to table, sha1_table and upper. All of them are locals of
        // this round, and so outlive the calls made on the model before the next round sets it up
        // again.
        OrbelLauncherCHostConfig host{};
        host.platform_name = "SUPER NINTENDO";
        host.expected_crc32 = orbelui_crc32_compute(image.data(), image.size());
        host.has_expected_crc32 = 1;
        host.known_sha256 = table;
        host.known_sha256_count = 2;
        host.known_sha1 = sha1_table;
        host.known_sha1_count = 2;
        const fs::path rom = root_ / "game.sfc";
        write_file(rom, c.file);
        launcher_model_init(model_.get(), &settings_, &host, rom.c_str());
        EXPECT_EQ(m().crc_match, 1) << c.what;
        EXPECT_EQ(m().sha256_match, 1) << c.what;
        EXPECT_EQ(m().sha1_match, 1) << c.what;
        EXPECT_EQ(m().game_sha1_text, sha1_hex(image)) << c.what;
        EXPECT_EQ(launcher_model_can_launch(model_.get()), 1) << c.what;
    }
}

// Two misses are tried one at a time: first a SHA-1 table without the digest and no CRC given,
// then the right SHA-1 with a wrong CRC. The second shows that a match in one table does not make
// up for a miss in another.
TEST_F(GameSelection, a_cartridge_that_misses_any_given_table_cannot_launch)
{
    const std::string bytes = pattern_bytes(4096, 9);
    const fs::path rom = root_ / "game.sfc";
    write_file(rom, bytes);
    const std::string good = sha1_hex(bytes);
    // The first 40 characters are the correct digest, so a comparison that stopped after 40 would
    // wrongly accept this entry.
    const std::string too_long = good + "0";
    const char* const wrong_length[] = {too_long.c_str()};
    const char* const right[] = {good.c_str()};

    OrbelLauncherCHostConfig host{};
    host.platform_name = "SUPER NINTENDO";
    host.known_sha1 = wrong_length;
    host.known_sha1_count = 1;
    launcher_model_init(model_.get(), &settings_, &host, rom.c_str());
    EXPECT_EQ(m().sha1_match, 0) << "a 41-character entry matches nothing";
    EXPECT_EQ(launcher_model_can_launch(model_.get()), 0);

    host.known_sha1 = right;
    host.expected_crc32 = 0x12345678;
    host.has_expected_crc32 = 1;
    // The same host record is used again with other tables, and the model is set up anew so that
    // the file is judged against them.
    launcher_model_init(model_.get(), &settings_, &host, rom.c_str());
    EXPECT_EQ(m().sha1_match, 1);
    EXPECT_EQ(m().crc_match, 0);
    EXPECT_EQ(launcher_model_can_launch(model_.get()), 0);

    // Without tables there is nothing to miss; the SHA-1 is not even computed.
    launcher_model_init(model_.get(), &settings_, nullptr, rom.c_str());
    EXPECT_STREQ(m().game_sha1_text, "");
    EXPECT_EQ(launcher_model_can_launch(model_.get()), 1);
}

TEST_F(GameSelection, size_text_names_megabytes_and_megabits_or_two_hyphens)
{
    // 2621440 bytes are 2.5 times 1048576, hence 2.50 MB, and eight times as many bits, hence 20
    // Mbit.
    write_file(root_ / "big.cue", std::string(2621440, '\0'));
    write_file(root_ / "empty.cue", "");
    fs::create_directories(root_ / "folder.cue");
    struct Case {
        const char* name;
        const char* expected;
    };
    for (const Case& c : {Case{"big.cue", "2.50 MB (20 Mbit)"}, Case{"empty.cue", "--"}, Case{"missing.cue", "--"},
                          Case{"folder.cue", "--"}}) {
        launcher_model_set_rom(model_.get(), (root_ / c.name).c_str());
        EXPECT_STREQ(m().game_size_text, c.expected) << c.name;
        // The name comes from the path alone: it is shown even for the missing file and the
        // folder, which have no size to show.
        EXPECT_STREQ(m().game_file_name, c.name);
    }
    init((root_ / "empty.cue").c_str());
    EXPECT_EQ(launcher_model_can_launch(model_.get()), 0) << "an empty game file cannot be played";
}

// Opening a FIFO for reading normally blocks until something opens it for writing, and /dev/zero
// never reaches an end. Either would hang a launcher that simply opened the path and read it
// through, so the model has to turn them down first.
TEST_F(GameSelection, a_fifo_or_device_as_the_game_file_is_unreadable_and_never_waited_on)
{
    const fs::path fifo = root_ / "game.cue";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        const char* platform;
        std::string path;
    };
    for (const Case& c : {Case{"disc image, FIFO", "PLAYSTATION", fifo.string()},
                          Case{"cartridge image, FIFO", "SUPER NINTENDO", fifo.string()},
                          Case{"cartridge image, device", "SUPER NINTENDO", "/dev/zero"}}) {
        // The platform name decides whether the path is handled as a disc or as a cartridge image,
        // so the FIFO is tried on both ways in.
        host_.platform_name = c.platform;
        EXPECT_TRUE(returns_without_a_writer(fifo, [&] { init(c.path.c_str()); })) << c.what;
        EXPECT_STREQ(m().game_size_text, "--") << c.what;
        EXPECT_EQ(launcher_model_can_launch(model_.get()), 0) << c.what;
    }
}

// The steps build on each other: the host's verdict is taken first, then the host declines to
// judge, then it has no check at all, and at last the game is deselected. Each step also shows
// that nothing of the earlier result is left behind.
TEST_F(GameSelection, disc_images_get_the_hosts_verdict_or_the_fallback)
{
    const std::string disc = make_disc("Skarnholt (USA).cue").string();
    test_host().disc_verdict = 2;
    test_host().disc_serial = "SLUS-01234";
    init(disc.c_str());
    // Setting up the model with a disc asks the host once, not once for each field that is filled
    // in.
    EXPECT_EQ(test_host().disc_calls, 1);
    EXPECT_EQ(m().disc_verdict, 2);
    EXPECT_STREQ(m().disc_serial, "SLUS-01234");
    EXPECT_STREQ(m().disc_region, "NTSC-U");
    EXPECT_EQ(m().disc_iso_ok, 1);
    EXPECT_EQ(std::string(m().disc_fingerprint), std::string(64, 'a'));
    EXPECT_STREQ(m().game_file_name, "Skarnholt (USA).cue");

    // A check that cannot judge the image leaves it to the fallback verdict.
    test_host().disc_answer = 0;
    launcher_model_set_rom(model_.get(), disc.c_str());
    // The fallback replaces the whole record: verdict 2 becomes 1, the serial is no longer the one
    // the host's check gave, and the fingerprint is emptied because nobody computed one.
    EXPECT_EQ(m().disc_verdict, 1);
    EXPECT_STREQ(m().disc_serial, "SCUS-90577");
    EXPECT_STREQ(m().disc_region, "(USA)");
    EXPECT_STREQ(m().disc_fingerprint, "");

    // With no region text from the host either, the fallback names the region itself.
    host_.game_region = nullptr;
    host_.verify_disc = nullptr;
    init(disc.c_str());
    EXPECT_STREQ(m().disc_region, "NTSC-U");

    // An empty path means no game: the verdict goes back to 0, the serial is cleared and the file
    // name reads "(none)".
    launcher_model_set_rom(model_.get(), "");
    EXPECT_EQ(m().game_selected, 0);
    EXPECT_EQ(m().disc_verdict, 0);
    EXPECT_STREQ(m().disc_serial, "");
    EXPECT_STREQ(m().game_file_name, "(none)");
}

// A remembered game file whose path does not fit the launcher's field is not
// taken cut short: that names another file or none, and the check of it would
// say something untrue. Nothing is selected, and the verdict block says why.
TEST_F(GameSelection, a_game_path_too_long_for_the_launcher_is_refused_with_the_reason)
{
    // The folders and the file name come to 526 characters before the sandbox root is added. The
    // length is spread over three parts because file systems commonly limit a single name to 255
    // bytes.
    const std::string folders = std::string(200, 'a') + "/" + std::string(200, 'b') + "/";
    const std::string disc = make_disc(folders + std::string(120, 'c') + ".cue").string();
    // A path exactly as long as the field is already too long, since the terminator needs a place
    // as well. The assertion stops the test if the field ever grows enough to hold this path.
    ASSERT_GE(disc.size(), sizeof m().game_path);
    init(disc.c_str());
    EXPECT_EQ(m().game_selected, 0);
    EXPECT_STREQ(m().game_path, "");
    EXPECT_STREQ(m().game_file_name, "(none)");
    EXPECT_EQ(test_host().disc_calls, 0) << "no cut path is checked";
    EXPECT_EQ(launcher_model_can_launch(model_.get()), 0);
    EXPECT_STREQ(m().game_path_message, kGamePathTooLongText);
    EXPECT_EQ(verdict_message(model_.get()), kGamePathTooLongText);

    // A path that fits is taken and clears the reason.
    const std::string fits = make_disc("game.cue").string();
    launcher_model_set_rom(model_.get(), fits.c_str());
    EXPECT_EQ(m().game_selected, 1);
    EXPECT_STREQ(m().game_path, fits.c_str());
    EXPECT_STREQ(m().game_path_message, "");
    EXPECT_EQ(verdict_message(model_.get()), "");
}

// Stands in for a host's disc check that fills its text fields to the last byte. The numbers are
// set after the fill, which would otherwise overwrite them, and returning 1 says that the image
// was judged.
int unterminated_verdict(const char*, OrbelLauncherCDiscVerify* out)
{
    std::memset(out, 'Q', sizeof *out);
    out->iso_ok = 1;
    out->verdict = 1;
    out->netplay_ok = 1;
    return 1;
}

TEST_F(GameSelection, a_verdict_record_without_terminators_is_read_within_its_fields)
{
    host_.verify_disc = unterminated_verdict;
    init(make_disc("game.cue").c_str());
    // Each text ends within its own field. Without a bound, the serial would run on into the Q's
    // of the fields that follow it in the record.
    EXPECT_EQ(std::string(m().disc_serial), std::string(15, 'Q'));
    EXPECT_EQ(std::string(m().disc_region), std::string(7, 'Q'));
    EXPECT_EQ(std::string(m().disc_fingerprint), std::string(64, 'Q'));
    EXPECT_EQ(std::string(m().disc_message), std::string(159, 'Q'));
}

// The first row is the playable baseline, and the rows after it change the verdict, the BIOS or
// the job. Verdicts 1 and 2 allow play, while 0 and 3 do not.
TEST_F(GameSelection, play_needs_a_readable_judged_game_a_usable_bios_and_no_job)
{
    uint32_t crc = 0;
    const std::string bios = make_bios("scph.bin", 5, &crc).string();
    const std::string disc = make_disc("game.cue").string();
    struct Case {
        const char* what;
        int verdict;
        const char* bios;
        bool job;
        int expected;
    };
    // The cases keep only the c_str() pointers, so this string and bios have to be named variables
    // that outlive the table.
    const std::string missing = (root_ / "nope.bin").string();
    const Case cases[] = {
        {"verified disc", 1, bios.c_str(), false, 1},
        {"disc with warnings", 2, bios.c_str(), false, 1},
        {"bad disc", 3, bios.c_str(), false, 0},
        {"unjudged disc", 0, bios.c_str(), false, 0},
        {"BIOS unusable", 1, missing.c_str(), false, 0},
        {"OpenBIOS", 1, "", false, 1},
        {"a job runs", 1, bios.c_str(), true, 0},
    };
    for (const Case& c : cases) {
        test_host().disc_verdict = c.verdict;
        // The host is told to accept the checksum of the BIOS made above, so that file counts as
        // usable. The path must be in the settings before init, which reads them.
        test_host().bios_validated_crc = crc;
        std::snprintf(settings_.bios_path, sizeof settings_.bios_path, "%s", c.bios);
        init(disc.c_str());
        // Set straight in the model after init: the gate looks at the job each time it is asked,
        // with no new setup needed.
        m().job_running = c.job;
        EXPECT_EQ(launcher_model_can_launch(model_.get()), c.expected) << c.what;
    }
    init("");
    EXPECT_EQ(launcher_model_can_launch(model_.get()), 0) << "no game";
}

// Netplay is stricter than Play. Verdict 2 is enough to play alone but not here, and the host's
// netplay flag and a fingerprint that is not empty are needed too; each failing row breaks one of
// the three conditions.
TEST_F(GameSelection, netplay_needs_a_verified_disc_with_a_fingerprint)
{
    OrbelLauncherCNetplayCallbacks table{};
    host_.netplay = &table;
    host_.netplay_available = 1;
    const std::string disc = make_disc("game.cue").string();
    struct Case {
        int verdict;
        int netplay_ok;
        std::string fingerprint;
        bool expected;
    };
    const Case cases[] = {
        {1, 1, std::string(64, 'b'), true},
        {2, 1, std::string(64, 'b'), false},
        {1, 0, std::string(64, 'b'), false},
        {1, 1, "", false},
    };
    for (const Case& c : cases) {
        test_host().disc_verdict = c.verdict;
        test_host().disc_netplay_ok = c.netplay_ok;
        test_host().disc_fingerprint = c.fingerprint;
        init(disc.c_str());
        EXPECT_EQ(launcher_model_netplay_disc_ok(model_.get()), c.expected)
            << c.verdict << " " << c.netplay_ok << " " << c.fingerprint.size();
    }
    launcher_model_set_rom(model_.get(), nullptr);
    EXPECT_FALSE(launcher_model_netplay_disc_ok(model_.get()));

    host_.netplay_available = 0;
    init(disc.c_str());
    EXPECT_FALSE(launcher_model_netplay_disc_ok(model_.get())) << "netplay is off";
}

// The card is 131072 bytes, 16 blocks of 8192. Block 0 begins with the "MC" mark and holds the
// directory, in which the 128-byte entry at 128 * n starts with the state of block n.
TEST_F(GameSelection, memory_cards_are_summarised_from_the_hosts_reading)
{
    std::string card(131072, '\0');
    card[0] = 'M';
    card[1] = 'C';
    card[128 * 1] = '\x51';  // block 1 in use
    card[128 * 3] = '\x52';  // block 3 in use
    card[128 * 15] = '\x53'; // block 15 in use
    card[128 * 2] = '\xA0';  // block 2 free
    write_file(root_ / "cards" / "card1.mcd", card);
    std::snprintf(settings_.memcard_path[0], sizeof settings_.memcard_path[0], "%s",
                  (root_ / "cards" / "card1.mcd").c_str());
    std::snprintf(settings_.memcard_path[1], sizeof settings_.memcard_path[1], "%s",
                  (root_ / "cards" / "short.mcd").c_str());
    // The mark is right but the file is only two bytes long, so the second slot stays uninspected
    // while the first is still read.
    write_file(root_ / "cards" / "short.mcd", "MC");
    init();
    EXPECT_EQ(m().memcard_inspected[0], 1);
    EXPECT_EQ(m().memcard_formatted[0], 1);
    // Block n sets bit n - 1, since block 0 holds no saves: blocks 1, 3 and 15 give 1 + 4 + 16384
    // = 0x4005. Block 2 is marked free and leaves its bit clear.
    EXPECT_EQ(m().memcard_used_mask[0], (1u << 0) | (1u << 2) | (1u << 14));
    EXPECT_EQ(m().memcard_inspected[1], 0) << "a card the host cannot read";

    // Without the host's reader the same good card counts as not inspected.
    host_.inspect_memcard = nullptr;
    init();
    EXPECT_EQ(m().memcard_inspected[0], 0);
}

// The game finds no card behind a card path that names a folder or a FIFO:
// the tile says so before Play, whatever the host's summary made of it.
TEST_F(GameSelection, a_card_path_that_names_no_file_says_so_on_its_tile)
{
    fs::create_directories(root_ / "cards" / "card1.mcd");
    ASSERT_EQ(mkfifo((root_ / "cards" / "card2.mcd").c_str(), 0600), 0);
    for (int slot = 0; slot < 2; ++slot)
        std::snprintf(settings_.memcard_path[slot], sizeof settings_.memcard_path[slot], "%s",
                      (root_ / "cards" / ("card" + std::to_string(slot + 1) + ".mcd")).c_str());
    // The round with the host's reader has to come first, because the second round clears the
    // callback and nothing puts it back. Both must give the same messages, so the check of the
    // path cannot depend on the reader.
    for (const bool host_reads : {true, false}) {
        SCOPED_TRACE(host_reads ? "with the host's summary" : "without one");
        if (!host_reads) host_.inspect_memcard = nullptr;
        init();
        EXPECT_STREQ(m().memcard_message[0], kCardIsFolderText);
        EXPECT_STREQ(m().memcard_message[1], kCardNotAFileText);
    }

    // A card file, present or still to be made, is no failure.
    fs::remove(root_ / "cards" / "card1.mcd");
    // The folder had to go before a file could take its name. The second card is only removed, so
    // its slot now names a path where nothing exists yet, and that must leave the message empty
    // too.
    write_file(root_ / "cards" / "card1.mcd", std::string(131072, '\0'));
    fs::remove(root_ / "cards" / "card2.mcd");
    init();
    EXPECT_STREQ(m().memcard_message[0], "");
    EXPECT_STREQ(m().memcard_message[1], "");
}

} // namespace
} // namespace launcher_test
