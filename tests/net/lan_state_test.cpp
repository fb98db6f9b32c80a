// The LAN lobby's record and its state file in a temporary working folder:
// the file's text both ways (the older nine-line form included), the rules
// that keep a record consistent, seating and display names, the local player
// id, a network guest's roster that never touches the file, and the file
// shared with another process: never seen half-written, no change lost, and
// readable by its owner only.
#include "tests/net/lan_fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

namespace {

using lan_test::WorkingFolder;
namespace fs = std::filesystem;

// Gives each test clean global settings and its own folder, so a state file left by one test
// cannot be read by another.
class LanState : public ::testing::Test {
protected:
    void SetUp() override
    {
        lan_test::reset_all();
        folder_ = std::make_unique<WorkingFolder>("state");
    }
    void TearDown() override
    {
        lan_test::reset_all();
        folder_.reset();
    }
    // Writes raw text past the module's own writer, so that tests can plant old, short or
    // malformed files that the writer would not produce. The temporary stream is flushed and
    // closed at the end of the statement.
    void put(const std::string& text)
    {
        std::ofstream(folder_->state_file(), std::ios::binary) << text;
    }
    // Returns the file byte for byte. A missing file gives an empty string, so tests that care
    // about existence check it separately.
    std::string text()
    {
        std::ifstream in(folder_->state_file(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Compares two records through their file text, so a difference in a field that is not written
    // goes unnoticed.
    static bool same(const AeLanLobbyState& a, const AeLanLobbyState& b)
    {
        return ae_np_lan_state_text(a) == ae_np_lan_state_text(b);
    }

    // Held by pointer so that SetUp can create it after the reset and a derived fixture can choose
    // another location.
    std::unique_ptr<WorkingFolder> folder_;
};

// Each seat's name repeats its own letter, so a mix-up of seats shows in the text. The session
// number is left at its default of 1, which the counting test below relies on.
AeLanLobbyState lobby(int seats, size_t name_length)
{
    AeLanLobbyState st;
    st.lobby_name = "Room";
    st.endpoint = "10.0.0.1:7777";
    st.slot_count = seats;
    for (int i = 0; i < seats; ++i) {
        st.member_names[i] = std::string(name_length, char('a' + i));
        st.member_ids[i] = "id-" + std::to_string(i);
    }
    ae_np_lan_sync_legacy_names(&st);
    return st;
}

TEST_F(LanState, a_nine_line_file_reads_as_two_seats_and_is_written_back_whole)
{
    put("Room\nQuest\n10.0.0.1:7777\nHana\nGil\n0\n1\npw\n5\n");
    AeLanLobbyState st;
    ASSERT_TRUE(ae_np_read_lan_state(&st));
    EXPECT_EQ(st.slot_count, 2);
    EXPECT_EQ(st.host_slot, 1);
    EXPECT_EQ(st.member_names[1], "Hana");
    EXPECT_EQ(st.member_names[0], "Gil");
    EXPECT_EQ(st.session_id, 5u);
    EXPECT_EQ(st.password, "pw");
    ASSERT_TRUE(ae_np_write_lan_state(st));
    // The first nine lines stay as they were. Appended are the seat count, the names in seat order
    // and then one id line per seat, empty here because the old form had no ids.
    EXPECT_EQ(text(), "Room\nQuest\n10.0.0.1:7777\nHana\nGil\n0\n1\npw\n5\n2\nGil\nHana\n\n\n");
}

// Bad values do not refuse the file. Started is true just for 1 here, a host seat outside the
// seats becomes 0, and session 0 or text becomes 1. A seat count of 9 falls back to 2, unlike a
// network roster, where 12 is lowered to 8.
TEST_F(LanState, the_reader_falls_back_on_its_defaults_line_by_line)
{
    struct Case {
        std::string lines_6_to_10; // started, host seat, password, session, seat count
        std::string seats;
        bool started;
        int host_slot;
        uint32_t session;
        int slot_count;
    } cases[] = {
        {"1\n0\n\n3\n3\n", "A\nB\nC\nid-a\nid-b\nid-c\n", true, 0, 3, 3},
        {"true\n-3\n\n0\n9\n", "A\nB\n", false, 0, 1, 2},
        {"0\n5\n\n\n2\n", "A\nB\n", false, 0, 1, 2},
        {"0\n2\n\nx\n4\n", "A\nB\nC\nD\n", false, 2, 1, 4},
        {"0\n1\n\n7\n1\n", "A\nB\n", false, 1, 7, 2},
        {"0\n0\n\n4294967295\n2\n", "A", false, 0, 4294967295u, 2},
    };
    for (const Case& c : cases) {
        put("Room\nQuest\n10.0.0.1:7777\nHost\n\n" + c.lines_6_to_10 + c.seats);
        AeLanLobbyState st;
        ASSERT_TRUE(ae_np_read_lan_state(&st)) << c.lines_6_to_10;
        EXPECT_EQ(st.started, c.started) << c.lines_6_to_10;
        EXPECT_EQ(st.host_slot, c.host_slot) << c.lines_6_to_10;
        EXPECT_EQ(st.session_id, c.session) << c.lines_6_to_10;
        EXPECT_EQ(st.slot_count, c.slot_count) << c.lines_6_to_10;
        EXPECT_EQ(st.member_names[0], "A") << c.lines_6_to_10;
        EXPECT_EQ(st.host_name, st.member_names[st.host_slot]) << c.lines_6_to_10;
    }
    put("Room\nQuest\n\nHost\n");
    AeLanLobbyState st;
    EXPECT_FALSE(ae_np_read_lan_state(&st)) << "a lobby without an endpoint is no lobby";
    // The record has been partly filled although the read failed, so a caller must go by the
    // result and not by whether the record changed.
    EXPECT_EQ(st.lobby_name, "Room");
}

TEST_F(LanState, what_is_not_a_readable_file_reads_as_no_lobby)
{
    AeLanLobbyState st;
    st.lobby_name = "untouched";
    EXPECT_FALSE(ae_np_read_lan_state(&st));
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
    // check the file type first would hang here.
    ASSERT_EQ(mkfifo(folder_->state_file().c_str(), 0600), 0);
    EXPECT_FALSE(ae_np_read_lan_state(&st)) << "a FIFO is never opened for reading";
    EXPECT_EQ(st.lobby_name, "untouched");
    EXPECT_FALSE(ae_np_read_lan_state(nullptr));

    // The FIFO must go first, since the folder is to take its name.
    fs::remove(folder_->state_file());
    fs::create_directory(folder_->state_file());
    EXPECT_FALSE(ae_np_write_lan_state(lobby(2, 3))) << "a folder in the file's place cannot be replaced";
    EXPECT_TRUE(fs::is_directory(folder_->state_file()));
}

TEST_F(LanState, the_legacy_names_follow_the_seats)
{
    AeLanLobbyState st;
    // Both numbers start out of range: 12 seats become 8 and host seat -1 becomes 0.
    st.slot_count = 12;
    st.host_slot = -1;
    st.host_name = "Hana";
    st.member_names[3] = "Gil";
    st.member_names[5] = "Ann";
    ae_np_lan_sync_legacy_names(&st);
    EXPECT_EQ(st.slot_count, 8);
    EXPECT_EQ(st.host_slot, 0);
    EXPECT_EQ(st.member_names[0], "Hana") << "the host's name takes its empty seat";
    // The guest name is that of the first occupied seat other than the host's, so seat 3 comes
    // before seat 5.
    EXPECT_EQ(st.guest_name, "Gil");
    // With the host's seat occupied, the copy runs the other way: the seat's name replaces the
    // stored host name.
    st.member_names[0] = "Hanako";
    st.member_names[3].clear();
    st.member_names[5].clear();
    ae_np_lan_sync_legacy_names(&st);
    EXPECT_EQ(st.host_name, "Hanako");
    EXPECT_EQ(st.guest_name, "");
    st.slot_count = 0;
    ae_np_lan_sync_legacy_names(&st);
    EXPECT_EQ(st.slot_count, 2);
}

TEST_F(LanState, seating_numbers_equal_names_and_refuses_a_full_lobby_or_the_hosts_id)
{
    AeLanLobbyState st;
    st.slot_count = 4;
    st.member_names[0] = "Hana";
    st.member_ids[0] = "id-h";
    EXPECT_EQ(ae_np_lan_seat_guest(&st, "id-a", "Hana"), 1);
    // Equal names get the lowest free number starting from 2, so the host stays plain and later
    // arrivals become (2) and (3).
    EXPECT_EQ(st.member_names[1], "Hana (2)");
    EXPECT_EQ(ae_np_lan_seat_guest(&st, "id-b", "Hana"), 2);
    EXPECT_EQ(st.member_names[2], "Hana (3)");
    // The player's own seat must be left out of the comparison. Otherwise its present "Hana (2)"
    // would count as taken and each repeated join would raise the number.
    EXPECT_EQ(ae_np_lan_seat_guest(&st, "id-a", "Hana"), 1) << "a repeated join keeps its seat";
    EXPECT_EQ(st.member_names[1], "Hana (2)");
    EXPECT_EQ(ae_np_lan_seat_guest(&st, "id-b", "Bo"), 2) << "and may rename";
    EXPECT_EQ(st.member_names[2], "Bo");
    EXPECT_EQ(ae_np_lan_seat_guest(&st, "id-c", ""), 3);
    EXPECT_EQ(st.member_names[3], "Player");
    EXPECT_EQ(ae_np_lan_seat_guest(&st, "id-d", "Di"), -1) << "full";
    // The host's id does have a seat, so a plain lookup by id would return 0 and let a guest take
    // over the host's place.
    EXPECT_EQ(ae_np_lan_seat_guest(&st, "id-h", "Hana"), -1) << "the host's id";
    EXPECT_EQ(ae_np_lan_seat_guest(&st, "", "Hana"), -1);
    EXPECT_EQ(ae_np_lan_find_slot_by_id(st, "id-c"), 3);
    // Empty seats have empty ids, so an empty id must not match or it would find a vacant seat.
    EXPECT_EQ(ae_np_lan_find_slot_by_id(st, ""), -1);
    EXPECT_EQ(ae_np_lan_find_guest_slot_by_name(st, "Hana"), -1) << "the host's seat is not a guest's";
    EXPECT_EQ(ae_np_lan_find_guest_slot_by_name(st, "Bo"), 2);
}

TEST_F(LanState, long_equal_names_still_get_distinct_numbers)
{
    AeLanLobbyState st;
    st.slot_count = 4;
    const std::string name(100, 'n');
    st.member_names[0] = name;
    st.member_ids[0] = "id-h";
    ASSERT_EQ(ae_np_lan_seat_guest(&st, "id-a", name.c_str()), 1);
    ASSERT_EQ(ae_np_lan_seat_guest(&st, "id-b", name.c_str()), 2);
    ASSERT_EQ(ae_np_lan_seat_guest(&st, "id-c", name.c_str()), 3);
    // The name is shortened before the number is added: 91 characters plus " (2)" make 95. Adding
    // the number first and cutting afterwards would remove it and leave the names equal.
    EXPECT_EQ(st.member_names[1], std::string(91, 'n') + " (2)");
    EXPECT_EQ(st.member_names[3], std::string(91, 'n') + " (4)");
}

// The groups of 8, 4, 4, 4 and 12 hex digits make 32, and four hyphens bring the id to 36.
TEST_F(LanState, the_player_id_is_36_characters_of_hex_groups_with_or_without_urandom)
{
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    const std::string first = ae_np_lan_local_player_id();
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_EQ(ae_np_lan_local_player_id(), first) << "kept for the process";

    // The id is cached in this variable, so it must be emptied before another source can be tried.
    g_lnch_lan_player_id.clear();
    // A path that cannot be opened forces the fallback, which must give the same form and a
    // different id.
    g_lan_urandom_path = "/nonexistent/urandom";
    const std::string made = ae_np_lan_local_player_id();
    EXPECT_TRUE(std::regex_match(made, form)) << made;
    EXPECT_NE(made, first);

    g_lnch_lan_player_id.clear();
    strcpy(g_lc.player_id, "p7");
    EXPECT_EQ(ae_np_lan_local_player_id(), "p7") << "the lobby server's id comes first";
}

TEST_F(LanState, a_network_guest_never_creates_or_reads_the_file)
{
    put("Other\nQuest\n10.9.9.9:7777\nX\n\n0\n0\n\n1\n");
    // The file is moved away so that the write below would have to create one, which the existence
    // check would then reveal.
    fs::rename(folder_->state_file(), folder_->path() / "aside");
    // This flag redirects both reading and writing of the record to g_lnch_remote_lan_state in
    // memory.
    g_lnch_remote_lan = true;
    const AeLanLobbyState st = lobby(2, 3);
    EXPECT_TRUE(ae_np_write_lan_state(st));
    EXPECT_FALSE(fs::exists(folder_->state_file()));
    EXPECT_TRUE(same(g_lnch_remote_lan_state, st));

    // With a different lobby back in the file's place, the read shows which source is used, and
    // the last check shows that the file was left unchanged.
    fs::rename(folder_->path() / "aside", folder_->state_file());
    AeLanLobbyState read;
    ASSERT_TRUE(ae_np_read_lan_state(&read));
    EXPECT_EQ(read.endpoint, "10.0.0.1:7777") << "the guest's roster, not the file";
    EXPECT_EQ(text(), "Other\nQuest\n10.9.9.9:7777\nX\n\n0\n0\n\n1\n");
}

TEST_F(LanState, the_local_seat_takes_the_local_offer)
{
    EXPECT_EQ(ae_np_lan_known_bios(0, 0, 0).can_openbios, 1) << "a member can always run the bundled BIOS";
    ASSERT_TRUE(ae_np_write_lan_state(lobby(2, 3)));
    // Hosting makes the host's seat, 0 here, the local one. The sync takes no arguments, so the
    // lobby must be written and this flag set beforehand.
    g_lnch_hosting_lan = true;
    ae_np_lan_sync_local_slot_bios();
    // The reset left no offer, so the sync must have made one itself before copying it to the
    // seat.
    EXPECT_EQ(g_lc.bios_offer.present, 1);
    const LanSlotBios& b = g_lnch_lan_slot_bios[0];
    EXPECT_EQ(b.known, 1);
    EXPECT_EQ(b.prefer_openbios, 1);
    EXPECT_EQ(b.can_openbios, 1);
    EXPECT_EQ(b.can_scph1001, 0);
    EXPECT_EQ(g_lnch_lan_slot_bios[1].known, 0);
}

// ---- mends: a file shared with other processes ----

// Two processes race on the file many times over; in memory, each write's
// flush to disk costs nothing.
class SharedLanState : public LanState {
protected:
    // Repeats the reset instead of calling the base version, which would first create a folder
    // that is not wanted here. Where /dev/shm does not exist, the null path leaves the choice of
    // location to WorkingFolder.
    void SetUp() override
    {
        lan_test::reset_all();
        const bool shm = fs::is_directory("/dev/shm");
        folder_ = std::make_unique<WorkingFolder>("shared", true, shm ? "/dev/shm" : nullptr);
    }
};

// Runs body in a child process and in this one at once; false when the
// child could not be made.
bool in_two_processes(const std::function<void()>& body)
{
    // The pipe is a starting gate: the child waits on it until the parent is ready, so that both
    // run the body at about the same time.
    int go[2];
    if (pipe(go) != 0) return false;
    // A forked child inherits a copy of unflushed output, which could then be written twice.
    fflush(nullptr);
    const pid_t other = fork();
    if (other < 0) return false;
    if (other == 0) {
        char byte;
        // The child must give up its copy of the writing end. Otherwise its read could not see the
        // end of the pipe if the parent closed without sending, and it would wait forever.
        close(go[1]);
        if (read(go[0], &byte, 1) == 1) body();
        // Leaves without running destructors or exit handlers, so the child does not remove the
        // folder the parent is still using or go on to run further tests.
        _exit(0);
    }
    close(go[0]);
    const bool started = write(go[1], "g", 1) == 1;
    close(go[1]);
    body();
    int status = 0;
    // Waits for the child, so both sets of changes are finished when the caller reads the file.
    waitpid(other, &status, 0);
    return started;
}

TEST_F(SharedLanState, a_reader_never_sees_half_a_file_while_another_process_rewrites_it)
{
    const AeLanLobbyState small = lobby(2, 4);
    // Eight names of 3000 characters make about 24,000 against a few dozen in the small record, so
    // a partly written or mixed file would match neither.
    const AeLanLobbyState large = lobby(8, 3000);
    ASSERT_TRUE(ae_np_write_lan_state(small));
    fflush(nullptr);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // The writer takes no lock, and neither does the reader, so whole files must come from the
        // way the file is replaced.
        for (int i = 0; i < 300; ++i) ae_np_write_lan_state(i % 2 ? small : large);
        _exit(0);
    }
    int reads = 0, torn = 0;
    int status = 0;
    // With WNOHANG the call returns 0 while the child is still running, so reading goes on for
    // exactly as long as the writing does.
    while (waitpid(writer, &status, WNOHANG) == 0) {
        AeLanLobbyState st;
        // A failed read counts as torn too: a valid file existed before the fork, so there must be
        // no moment without one.
        if (!ae_np_read_lan_state(&st) || !(same(st, small) || same(st, large))) ++torn;
        ++reads;
    }
    // Guards against an empty pass, in case the writer ended before the first read.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

TEST_F(SharedLanState, changes_made_by_two_processes_under_the_lock_are_all_kept)
{
    ASSERT_TRUE(ae_np_write_lan_state(lobby(2, 3)));
    constexpr int kEach = 100;
    ASSERT_TRUE(in_two_processes([] {
        for (int i = 0; i < kEach; ++i) {
            // Declared inside the loop so that it is released after each round, also on continue,
            // and the other process gets its turn. It must cover both the read and the write: if
            // both processes read 5 and both wrote 6, one change would be lost.
            LanStateLock lock;
            AeLanLobbyState st;
            if (!ae_np_read_lan_state(&st)) continue;
            ++st.session_id;
            usleep(100); // the other process's change would fall in here
            ae_np_write_lan_state(st);
        }
    }));
    AeLanLobbyState st;
    ASSERT_TRUE(ae_np_read_lan_state(&st));
    // The session starts at 1 and each process adds 100, so 201 is expected. A skipped round or a
    // lost change would leave it lower.
    EXPECT_EQ(st.session_id, 1u + 2 * kEach);
}

TEST_F(LanState, the_file_holding_the_password_is_readable_by_its_owner_only)
{
    ASSERT_TRUE(ae_np_write_lan_state(lobby(2, 3)));
    struct stat s{};
    ASSERT_EQ(stat(folder_->state_file().c_str(), &s), 0);
    // The mask removes the file type bits, leaving the permissions to compare.
    EXPECT_EQ(s.st_mode & 0777, 0600u);

    // Opens the file to others first, so the next write must set the permissions itself and not
    // carry over those it finds.
    chmod(folder_->state_file().c_str(), 0644);
    ASSERT_TRUE(ae_np_write_lan_state(lobby(2, 3)));
    ASSERT_EQ(stat(folder_->state_file().c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u) << "an older file open to others is closed on the next write";
}

} // namespace
