// Card files: a failed rewrite keeps the previous card whole and is retried
// at the next card access and at exit while the user is told, the netplay
// guest's imported card never reaches the user's file, the launcher's card
// summary, the sector read and the loader for raw card files.
#include <csignal>
#include <sys/stat.h>
#include <sys/resource.h>

#include "tests/runtime/devices/sio_fixture.h"
#include "tests/support/resource_counts.h"

using namespace sio_test;

namespace {

class MemcardFile : public SioTest {
protected:
    Bytes img;
    std::filesystem::path card_file;

    void SetUp() override
    {
        SioTest::SetUp();
        img = formatted_card({1, 2});
        card_file = dir / "card1.mcd";
        write_file(card_file, img);
        ASSERT_EQ(memcard_load_file(0, card_file.c_str()), 0);
    }

    // A guest save of one sector through the port; the end status.
    static uint8_t save_sector(uint16_t sector, uint8_t fill)
    {
        const Bytes bytes(128, fill);
        return exchange(write_command(sector, bytes, checksum(uint8_t(sector >> 8), uint8_t(sector), bytes)))
            .answers.back();
    }
};

// The file layer wrapped to make its N-th write run out of space halfway:
// the file-size limit stops the write after 64 KiB, as a full disk would.
int s_writes = 0;
int s_fail_at = 0;
int write_failing_at_n(const char* path, const uint8_t* bytes, size_t n)
{
    if (++s_writes != s_fail_at) return kMemcardAtomicFiles.replace_file(path, bytes, n);
    rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 65536;
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &small);
    const int ok = kMemcardAtomicFiles.replace_file(path, bytes, n);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    return ok;
}

TEST_F(MemcardFile, a_rewrite_that_fails_halfway_keeps_the_previous_card_and_stays_dirty)
{
    s_writes = 0;
    s_fail_at = 2;
    g_memcard_files.replace_file = write_failing_at_n;

    EXPECT_EQ(save_sector(100, 0x11), 0x47u);
    Bytes after_first = img;
    std::fill(after_first.begin() + 128 * 100, after_first.begin() + 128 * 101, 0x11);
    ASSERT_EQ(read_file(card_file), after_first);

    EXPECT_EQ(save_sector(600, 0x22), 0x47u) << "the guest is told the sector is stored: the image holds it";
    EXPECT_EQ(read_file(card_file), after_first) << "the previous card, whole";
    EXPECT_EQ(cards[0].dirty, 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}), 1)
        << "no temporary file left behind";

    // The next successful write brings the file up to the image.
    EXPECT_EQ(save_sector(700, 0x33), 0x47u);
    EXPECT_EQ(cards[0].dirty, 0);
    EXPECT_EQ(read_file(card_file), card_image(0));
    EXPECT_EQ(card_image(0)[128 * 600], 0x22u);
}

int s_replaces = 0;
int replace_fails(const char*, const uint8_t*, size_t)
{
    ++s_replaces;
    return 0;
}
int replace_counted(const char* path, const uint8_t* bytes, size_t n)
{
    ++s_replaces;
    return kMemcardAtomicFiles.replace_file(path, bytes, n);
}

// A card whose file could not take a save stays dirty, is written again at
// the next card access on either port, and the user is told each time it
// still cannot be written.
TEST_F(MemcardFile, a_card_the_file_refused_is_written_at_the_next_card_access_and_the_user_is_told)
{
    const std::filesystem::path card2_file = dir / "card2.mcd";
    write_file(card2_file, img);
    ASSERT_EQ(memcard_load_file(1, card2_file.c_str()), 0);
    const Bytes get_id = {0x81, 'S', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        int port;
        uint16_t ctrl;
        uint16_t other_ctrl;
        std::filesystem::path file;
    } cases[] = {{0, kCtrlPort1, kCtrlPort2, card_file}, {1, kCtrlPort2, kCtrlPort1, card2_file}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        g_card_notes.clear();
        const std::string note = card_note(kMemcardNoteUnwritable, unsigned(c.port + 1));
        g_memcard_files.replace_file = replace_fails;
        const Bytes bytes(128, uint8_t(0x60 + c.port));
        EXPECT_EQ(exchange(write_command(300, bytes, checksum(1, 44, bytes)), c.ctrl).answers.back(), 0x47u);
        EXPECT_EQ(cards[c.port].dirty, 1);
        EXPECT_EQ(read_file(c.file), img);
        EXPECT_EQ(g_card_notes, std::vector<std::string>{note});

        exchange(get_id, c.other_ctrl);
        EXPECT_EQ(g_card_notes, (std::vector<std::string>{note, note})) << "retried and told again";
        EXPECT_EQ(read_file(c.file), img);

        s_replaces = 0;
        g_memcard_files.replace_file = replace_counted;
        const Transcript t = exchange(read_command(300), c.other_ctrl);
        EXPECT_EQ(t.answers.back(), 0x47u);
        EXPECT_EQ(s_replaces, 1);
        EXPECT_EQ(cards[c.port].dirty, 0);
        EXPECT_EQ(read_file(c.file), card_image(c.port));
        EXPECT_EQ(card_image(c.port)[128 * 300], bytes[0]);

        exchange(get_id, c.ctrl);
        EXPECT_EQ(s_replaces, 1) << "a clean card is not written again";
        EXPECT_EQ(g_card_notes.size(), 2u);
    }
}

// The last chance is the exit: a card still dirty then is written, so a save
// the file could not take during the run is not lost when it can at the end;
// also when a netplay session's card has the slot.
TEST_F(MemcardFile, a_card_still_dirty_at_exit_is_written_then)
{
    Bytes want = img;
    std::fill(want.begin() + 128 * 500, want.begin() + 128 * 501, 0x77);
    for (bool in_session : {false, true}) {
        SCOPED_TRACE(in_session ? "in a session" : "no session");
        write_file(card_file, img);
        ASSERT_EQ(memcard_load_file(0, card_file.c_str()), 0);
        EXPECT_EXIT(
            {
                g_memcard_files.replace_file = replace_fails;
                if (save_sector(500, 0x77) != 0x47 || cards[0].dirty != 1) std::_Exit(3);
                g_memcard_files = kMemcardAtomicFiles;
                const Bytes peer = formatted_card({4});
                if (in_session && memcard_import_raw(0, peer.data()) != 0) std::_Exit(4);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(read_file(card_file), want);
    }
}

TEST_F(MemcardFile, an_imported_session_card_never_reaches_the_users_file)
{
    Bytes peer = formatted_card({5});
    peer[128 * 300] = 0xEE;
    EXPECT_EQ(memcard_import_raw(0, peer.data()), 0);
    EXPECT_EQ(card_image(0), peer);
    EXPECT_EQ(cards[0].loaded, 1);

    EXPECT_EQ(save_sector(40, 0x44), 0x47u);
    EXPECT_EQ(card_image(0)[128 * 40], 0x44u) << "the session's card takes the write";
    EXPECT_EQ(read_file(card_file), img) << "the user's file is untouched during the session";
    EXPECT_EQ(memcard_import_raw(0, peer.data()), 0) << "a second import keeps the user's card aside";

    memcard_import_end_session();
    EXPECT_EQ(read_file(card_file), img);
    EXPECT_EQ(card_image(0), img);
    EXPECT_EQ(cards[0].dirty, 0);
    EXPECT_EQ(save_sector(41, 0x55), 0x47u);
    EXPECT_EQ(read_file(card_file)[128 * 41], 0x55u) << "after the session the user's card saves again";
}

TEST_F(MemcardFile, a_session_ends_by_saving_what_the_users_card_had_not_saved)
{
    g_memcard_files.replace_file = [](const char*, const uint8_t*, size_t) { return 0; };
    EXPECT_EQ(save_sector(50, 0x66), 0x47u);
    ASSERT_EQ(cards[0].dirty, 1);
    g_memcard_files = kMemcardAtomicFiles;
    const Bytes own = card_image(0);
    const Bytes peer = formatted_card();
    ASSERT_EQ(memcard_import_raw(0, peer.data()), 0);
    memcard_import_end_session();
    EXPECT_EQ(card_image(0), own);
    EXPECT_EQ(read_file(card_file), own);
    EXPECT_EQ(cards[0].dirty, 0);
}

// Another card loaded into a slot (or the same file again) takes the slot's
// image away: saves its file could not take yet are written first, to the
// user's own card also when a session card has the slot, and when even that
// write fails the user is told they are lost.
TEST_F(MemcardFile, loading_a_card_first_writes_the_saves_the_old_one_still_holds)
{
    const std::filesystem::path other_file = dir / "other.mcd";
    const Bytes other = formatted_card({7});
    write_file(other_file, other);
    const std::string lost = card_note(kMemcardNoteLost, 1);
    struct Case {
        const char* what;
        bool in_session;
        bool file_writable;
    } cases[] = {
        {"no session", false, true},
        {"in a session", true, true},
        {"the file still refuses", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(card_file, img);
        ASSERT_EQ(memcard_load_file(0, card_file.c_str()), 0);
        g_memcard_files.replace_file = replace_fails;
        EXPECT_EQ(save_sector(500, 0x77), 0x47u);
        ASSERT_EQ(cards[0].dirty, 1);
        const Bytes saved = card_image(0);
        if (c.file_writable) g_memcard_files = kMemcardAtomicFiles;
        g_memcard_files.note = capture_card_note;
        if (c.in_session) {
            const Bytes peer = formatted_card({4});
            ASSERT_EQ(memcard_import_raw(0, peer.data()), 0);
        }
        g_card_notes.clear();

        ASSERT_EQ(memcard_load_file(0, other_file.c_str()), 0);
        EXPECT_EQ(read_file(card_file), c.file_writable ? saved : img);
        EXPECT_EQ(g_card_notes, c.file_writable ? std::vector<std::string>{} : std::vector<std::string>{lost});
        EXPECT_EQ(card_image(0), other);
        EXPECT_EQ(cards[0].dirty, 0);
        g_memcard_files = kMemcardAtomicFiles;
        g_memcard_files.note = capture_card_note;
    }
}

// One file is one card: loading it into the second slot (by its name or a
// symbolic link) takes it out of the first, after the first slot's
// saves are in it, and the user is told. Two images of one file would each
// write back whole and undo the other's saves. Swapping two cards between
// the slots, one load after the other, ends with both in place.
TEST_F(MemcardFile, one_file_is_in_one_slot_at_a_time)
{
    const std::filesystem::path soft = dir / "soft.mcd";
    std::filesystem::create_symlink(card_file, soft);
    const std::string moved = card_note(kMemcardNoteMoved, 1);
    for (const std::filesystem::path& second : {card_file, soft}) {
        SCOPED_TRACE(second);
        write_file(card_file, img);
        ASSERT_EQ(memcard_load_file(0, card_file.c_str()), 0);
        g_memcard_files.replace_file = replace_fails;
        EXPECT_EQ(save_sector(500, 0x77), 0x47u); // held in the image only
        g_memcard_files.replace_file = kMemcardAtomicFiles.replace_file;
        Bytes saved = img;
        std::fill(saved.begin() + 128 * 500, saved.begin() + 128 * 501, 0x77);
        g_card_notes.clear();

        ASSERT_EQ(memcard_load_file(1, second.c_str()), 0);
        EXPECT_EQ(card_image(1), saved) << "the first slot's saves went to the file first";
        EXPECT_EQ(cards[0].loaded, 0);
        EXPECT_EQ(std::string(cards[0].path), "");
        EXPECT_EQ(g_card_notes, std::vector<std::string>{moved});
        EXPECT_EQ(exchange(read_command(0), kCtrlPort1).acks, std::string(140, '0')) << "slot 1 is empty";

        const Bytes bytes(128, 0x99);
        EXPECT_EQ(exchange(write_command(600, bytes, checksum(2, 88, bytes)), kCtrlPort2).answers.back(), 0x47u);
        std::fill(saved.begin() + 128 * 600, saved.begin() + 128 * 601, 0x99);
        EXPECT_EQ(read_file(card_file), saved);
        ASSERT_EQ(memcard_load_file(1, ""), -1);
    }

    // Swapping: slot 1 gets slot 2's card, then slot 2 gets slot 1's.
    const std::filesystem::path card2_file = dir / "card2.mcd";
    const Bytes img2 = formatted_card({5});
    write_file(card_file, img);
    write_file(card2_file, img2);
    ASSERT_EQ(memcard_load_file(0, card_file.c_str()), 0);
    ASSERT_EQ(memcard_load_file(1, card2_file.c_str()), 0);
    ASSERT_EQ(memcard_load_file(0, card2_file.c_str()), 0);
    ASSERT_EQ(memcard_load_file(1, card_file.c_str()), 0);
    EXPECT_EQ(card_image(0), img2);
    EXPECT_EQ(card_image(1), img);
    EXPECT_EQ(cards[0].loaded + cards[1].loaded, 2);
}

// Resetting the port ends a session without writing: the slot holds the
// user's own card again, so a later save never puts the peer's card into the
// user's file.
TEST_F(MemcardFile, a_port_reset_during_a_session_gives_the_slot_the_users_own_card_back)
{
    const Bytes peer = formatted_card({4});
    ASSERT_EQ(memcard_import_raw(0, peer.data()), 0);
    EXPECT_EQ(save_sector(40, 0x44), 0x47u);
    sio_reset();
    EXPECT_EQ(card_image(0), img);
    EXPECT_EQ(read_file(card_file), img);

    EXPECT_EQ(save_sector(41, 0x55), 0x47u);
    Bytes want = img;
    std::fill(want.begin() + 128 * 41, want.begin() + 128 * 42, 0x55);
    EXPECT_EQ(read_file(card_file), want);
}

TEST_F(MemcardFile, import_refuses_what_it_cannot_place_and_changes_nothing)
{
    const Bytes peer = formatted_card({3});
    cards[1] = MemcardSlot{};
    EXPECT_EQ(memcard_import_raw(1, peer.data()), -1) << "slot without a path";
    EXPECT_EQ(cards[1].loaded, 0);
    EXPECT_EQ(memcard_import_raw(0, nullptr), -1);
    EXPECT_EQ(memcard_import_raw(2, peer.data()), -1);
    EXPECT_EQ(card_image(0), img);
    memcard_import_end_session();
    EXPECT_EQ(card_image(0), img);
}

// A file is summarised as formatted only when the loader would take it.
TEST_F(MemcardFile, the_summary_counts_used_directory_blocks_of_a_formatted_card)
{
    Bytes unformatted = img;
    unformatted[0] = 'X';
    write_file(dir / "unformatted.mcd", unformatted);
    write_file(dir / "short.mcd", Bytes(1000, 0x51));
    // Files that begin like a card but that the loader refuses for their size.
    for (uint64_t size : {kMemcardBytes + 1ull, 134976ull, 2ull * kMemcardBytes}) {
        Bytes long_card = img;
        long_card.resize(size, 0);
        write_file(dir / (std::to_string(size) + ".mcd"), long_card);
    }
    struct Case {
        const char* what;
        std::string path;
        int exists, formatted, used_blocks;
        uint64_t file_size, bytes_read;
    } cases[] = {
        {"two used blocks", card_file.string(), 1, 1, 2, kMemcardBytes, kMemcardBytes},
        {"not formatted", (dir / "unformatted.mcd").string(), 1, 0, 0, kMemcardBytes, kMemcardBytes},
        {"short file", (dir / "short.mcd").string(), 1, 0, 0, 1000, 1000},
        {"one byte long", (dir / "131073.mcd").string(), 1, 0, 0, kMemcardBytes + 1, kMemcardBytes},
        {"a card with a 3,904-byte header's size", (dir / "134976.mcd").string(), 1, 0, 0, 134976, kMemcardBytes},
        {"two cards' size", (dir / "262144.mcd").string(), 1, 0, 0, 2 * kMemcardBytes, kMemcardBytes},
        {"missing file", (dir / "none.mcd").string(), 0, 0, 0, 0, 0},
        {"a folder", dir.string(), 0, 0, 0, 0, 0},
        {"empty path", "", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        memcard_summary s;
        std::memset(&s, 0xAB, sizeof s);
        ASSERT_EQ(memcard_summary_path(c.path.c_str(), &s), 0);
        EXPECT_EQ(s.exists, c.exists);
        EXPECT_EQ(s.formatted, c.formatted);
        EXPECT_EQ(s.used_blocks, c.used_blocks);
        EXPECT_EQ(s.total_blocks, 15u);
        EXPECT_EQ(s.file_size, c.file_size);
        EXPECT_EQ(s.bytes_read, c.bytes_read);
        Bytes used(15, 0);
        if (c.used_blocks) used[0] = used[1] = 1;
        EXPECT_EQ(Bytes(s.used, s.used + 15), used);
    }
    EXPECT_EQ(memcard_summary_path(card_file.c_str(), nullptr), -1);
    memcard_summary s;
    EXPECT_EQ(memcard_summary_path(nullptr, &s), 0);
    EXPECT_EQ(s.exists, 0);
}

TEST_F(MemcardFile, sector_reads_check_port_sector_and_card)
{
    uint8_t out[128];
    EXPECT_EQ(memcard_read_sector(0, 1023, out), 0);
    EXPECT_EQ(Bytes(out, out + 128), sector_of(img, 1023));
    EXPECT_EQ(memcard_read_sector(0, 1024, out), -1);
    EXPECT_EQ(memcard_read_sector(2, 0, out), -1);
    EXPECT_EQ(memcard_read_sector(1, 0, out), -1) << "no card in slot 2";
    EXPECT_EQ(memcard_read_sector(0, 0, nullptr), -1);
}

TEST_F(MemcardFile, the_loader_takes_raw_cards_of_the_exact_size_only)
{
    write_file(dir / "short.mcd", Bytes(img.begin(), img.end() - 1));
    Bytes long_card = img;
    long_card.push_back(0);
    write_file(dir / "long.mcd", long_card);
    ASSERT_EQ(mkfifo((dir / "fifo.mcd").c_str(), 0600), 0);
    const std::string too_long(kMemcardPathBytes, 'a');
    // A file that is there but is no card leaves the slot empty, and the user
    // is told why the game finds no card; a missing file is simply no card.
    const std::vector<std::string> told = {card_note(kMemcardNoteNotACard, 2)};
    struct Case {
        const char* what;
        std::string path;
        int result;
        bool user_told;
    } cases[] = {
        {"a raw card", card_file.string(), 0, false},
        {"one byte short", (dir / "short.mcd").string(), -1, true},
        {"one byte long", (dir / "long.mcd").string(), -1, true},
        {"missing", (dir / "none.mcd").string(), -1, false},
        {"a folder", dir.string(), -1, true},
        {"a FIFO", (dir / "fifo.mcd").string(), -1, true},
        {"a path longer than the slot holds", too_long, -1, true},
        {"empty", "", -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(cards[1].path, 'x', sizeof cards[1].path);
        cards[1].loaded = cards[1].dirty = 1;
        cards[0] = MemcardSlot{};
        g_card_notes.clear();
        EXPECT_EQ(memcard_load_file(1, c.path.c_str()), c.result);
        EXPECT_EQ(g_card_notes, c.user_told ? told : std::vector<std::string>{});
        EXPECT_EQ(cards[1].loaded, c.result == 0);
        EXPECT_EQ(cards[1].dirty, 0);
        EXPECT_EQ(std::string(cards[1].path), c.result == 0 ? c.path : "");
        if (c.result == 0) {
            EXPECT_EQ(card_image(1), img);
        }
        memcard_summary summary;
        ASSERT_EQ(memcard_summary_path(c.path.c_str(), &summary), 0);
        EXPECT_EQ(summary.formatted, c.result == 0) << "the summary and the loader agree";
    }
    EXPECT_EQ(memcard_load_file(2, card_file.c_str()), -1);
    EXPECT_EQ(memcard_load_file(1, nullptr), -1);
}

// Inserting and removing cards many times, with a save on each, as a player
// who swaps cards often does: every round gives back its descriptors and
// leaves no temporary file beside the cards.
TEST_F(MemcardFile, swapping_cards_many_times_holds_no_descriptor_and_leaves_no_temporary_file)
{
    const std::filesystem::path other_file = dir / "other.mcd";
    write_file(other_file, formatted_card({7}));
    const int fds = resource_test::open_fds();
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        const std::filesystem::path& file = i % 2 ? other_file : card_file;
        ASSERT_EQ(memcard_load_file(0, file.c_str()), 0);
        const uint8_t fill = uint8_t(i);
        ASSERT_EQ(save_sector(uint16_t(500 + i % 8), fill), 0x47u);
        ASSERT_EQ(memcard_load_file(0, nullptr), -1);
        EXPECT_EQ(cards[0].loaded, 0);
        ASSERT_EQ(read_file(file)[(500 + i % 8) * 128], fill);
    }
    EXPECT_EQ(resource_test::open_fds(), fds);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"card1.mcd", "other.mcd"}));
}

} // namespace
