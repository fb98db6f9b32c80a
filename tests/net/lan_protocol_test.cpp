// The LAN lobby's text protocol without sockets: the exact text of every
// message a LAN lobby writes, and what each reader takes from well-formed,
// cut and malformed datagrams.
#include "tests/net/lan_fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using lan_test::address;

// Several tests write process-wide settings, such as the BIOS offer, the input delay and the
// session BIOS. The reset therefore runs on both sides of each test: before it, so that the
// defaults the texts assume are in force, and after it, so that nothing leaks into the next suite.
class LanProtocol : public ::testing::Test {
protected:
    void SetUp() override { lan_test::reset_all(); }
    void TearDown() override { lan_test::reset_all(); }
};

// Builds the two-seat lobby that the roster and beacon tests share. Seat count and host seat are
// left at their defaults, which come out as 2 and 0 in the texts expected below.
AeLanLobbyState two_seats()
{
    AeLanLobbyState st;
    st.lobby_name = "Room";
    st.endpoint = "192.168.1.5:7777";
    st.password = "pw";
    st.session_id = 4;
    st.member_names[0] = "Hana";
    st.member_ids[0] = "id-h";
    st.member_names[1] = "Gil";
    st.member_ids[1] = "id-g";
    // The separate host and guest names are derived from the seats, so this call must come after
    // the seats are filled.
    ae_np_lan_sync_legacy_names(&st);
    return st;
}

TEST_F(LanProtocol, fixed_messages_have_their_exact_texts)
{
    EXPECT_EQ(std::string(kLanPingText), "ZUBL1 PING\n");
    EXPECT_EQ(std::string(kLanPongText), "ZUBL1 PONG\n");
    EXPECT_EQ(std::string(kLanBrowseText), "ZUBL1 BROWSE\n");
    EXPECT_EQ(std::string(kLanKickText), "ZUBL1 KICK\n");
    EXPECT_EQ(std::string(kLanErrBadPasswordText), "ZUBL1 ERR\nbad_password\n");
    EXPECT_EQ(std::string(kLanErrFullText), "ZUBL1 ERR\nfull\n");
    EXPECT_TRUE(ae_np_lan_err_is_bad_password(kLanErrBadPasswordText));
    EXPECT_FALSE(ae_np_lan_err_is_bad_password(kLanErrFullText));
    // The reader wants the whole word: one letter short does not count, so a cut error text is not
    // taken for a refused password.
    EXPECT_FALSE(ae_np_lan_err_is_bad_password("ZUBL1 ERR\nbad_passwor"));
}

// Matching is by prefix, and the prefixes differ in whether they include the line end. PING, PONG
// and BROWSE match without it, so "ZUBL1 PINGanything" is still a ping. JOIN needs it, so "ZUBL3
// JOIN" alone is nothing.
TEST_F(LanProtocol, a_datagram_is_named_by_its_leading_bytes_in_table_order)
{
    struct Case {
        std::string text;
        LanMessage kind;
        // Offset of the first byte after the matched prefix. "ZUBL1 PING" is 10 characters, so its
        // line end belongs to the payload. "ZUBL3 JOIN\n" is 11, so its payload starts at the next
        // line. It is 0 when nothing matches.
        size_t payload;
    } cases[] = {
        {"ZUBL1 PING\n", LanMessage::ping, 10},
        {"ZUBL1 PINGanything", LanMessage::ping, 10},
        {"ZUBL1 PIN", LanMessage::none, 0},
        {"ZUBL1 BROWSE", LanMessage::browse, 12},
        {"ZUBL3 JOIN\nx", LanMessage::join, 11},
        {"ZUBL3 JOIN", LanMessage::none, 0},
        {"ZUBL1 JOIN\n", LanMessage::join_older, 11},
        {"ZUBL3 LEAVE\n", LanMessage::leave, 12},
        {"ZUBL1 LEAVE\nGil\n", LanMessage::leave_older, 12},
        {"ZUBL4 UPDATE\n", LanMessage::update4, 13},
        {"ZUBL3 UPDATE\n", LanMessage::update3, 13},
        {"ZUBL2 UPDATE\n", LanMessage::update2, 13},
        {"ZUBL1 UPDATE\n", LanMessage::update1, 13},
        {"ZUBL1 START\n7", LanMessage::start, 12},
        {"ZUBL1 KICK\n", LanMessage::kick, 11},
        {"ZUBL1 ERR\nfull\n", LanMessage::err, 10},
        {"ZUBL1 PONG", LanMessage::pong, 10},
        {"ZUBL1 BEACON\n", LanMessage::beacon, 13},
        {"ZUBL5 UPDATE\n", LanMessage::none, 0},
        {"zubl1 PING\n", LanMessage::none, 0},
        {"", LanMessage::none, 0},
    };
    for (const Case& c : cases) {
        // Starts as null so that the subtraction below also covers unmatched text: the function
        // must then still set the pointer, to the start of the text, which gives offset 0.
        const char* payload = nullptr;
        EXPECT_EQ(ae_np_lan_message(c.text.data(), c.text.size(), &payload), c.kind) << c.text;
        EXPECT_EQ(size_t(payload - c.text.data()), c.payload) << c.text;
    }
}

TEST_F(LanProtocol, endpoints_give_their_port_and_a_dotted_address)
{
    struct Case {
        std::string endpoint;
        int port;
        const char* address; // null: nothing may be sent there
    } cases[] = {
        {"192.168.1.5:7800", 7800, "192.168.1.5"}, {"192.168.1.5", 7777, "192.168.1.5"},
        {"192.168.1.5:0", 7777, "192.168.1.5"},    {"192.168.1.5:65536", 7777, "192.168.1.5"},
        {"10.0.0.1:x", 7777, "10.0.0.1"},          {":7777", 7777, nullptr},
        {"host.lan:7777", 7777, nullptr},          {"1.2.3:7777", 7777, nullptr},
        {"a:b:10.0.0.1:9", 9, nullptr},            {"", 7777, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ae_np_lan_endpoint_port(c.endpoint), c.port) << c.endpoint;
        sockaddr_in a{};
        EXPECT_EQ(ae_np_lan_endpoint_address(c.endpoint, &a), c.address != nullptr) << c.endpoint;
        // The socket address is compared only when the conversion succeeded. Its text includes the
        // port, so this also shows that the fallback 7777 reaches the address and not just the
        // port reader.
        if (c.address) {
            EXPECT_EQ(ae_np_lan_address_text(a), std::string(c.address) + ":" + std::to_string(c.port));
        }
    }
    // A host of 64 characters is refused, and the call returns false even with a null output
    // pointer.
    EXPECT_FALSE(ae_np_lan_endpoint_address(std::string(64, '1') + ":7777", nullptr));
}

// The older join text has no id line, so the id is built from the sender's address and port. The
// same source thus gets the same id on a repeated join.
TEST_F(LanProtocol, the_older_join_id_is_made_from_the_source)
{
    // Each address byte becomes two hex digits in reading order: 192, 168, 1, 5 give c0, a8, 01,
    // 05. Port 50000 is c350. The zero padding in the next case keeps the width fixed, so port 7
    // becomes 0007.
    EXPECT_EQ(ae_np_lan_older_join_id(address("192.168.1.5", 50000)), "zubl1-c0a80105-c350");
    EXPECT_EQ(ae_np_lan_older_join_id(address("10.0.0.1", 7)), "zubl1-0a000001-0007");
}

TEST_F(LanProtocol, a_join_carries_the_local_bios_offer_as_its_tail)
{
    char buf[kLanJoinBuffer];
    ae_np_lan_format_join(buf, sizeof buf, "id-1", "Ann", "pw");
    EXPECT_STREQ(buf, "ZUBL3 JOIN\nid-1\nAnn\npw\nopenbios\n1\n0\n") << "no offer yet";
    g_lc.bios_offer = LobbyBiosOffer{1, 0, 1, 0};
    // An empty name is sent as "Player", and a null password becomes an empty line. Both lines
    // must stay in the text because the reader finds fields by line position.
    const int length = ae_np_lan_format_join(buf, sizeof buf, "id-1", "", nullptr);
    EXPECT_EQ(length, int(strlen(buf)));
    EXPECT_STREQ(buf, "ZUBL3 JOIN\nid-1\nPlayer\n\nscph1001\n0\n1\n");
    // Refreshing replaces the offer set by hand above, so the tail returns to openbios, 1, 0.
    ae_np_refresh_bios_offer(nullptr);
    ae_np_lan_format_join(buf, sizeof buf, "id-1", "Ann", "");
    EXPECT_STREQ(buf, "ZUBL3 JOIN\nid-1\nAnn\n\nopenbios\n1\n0\n");

    // The tail is cut to what remains, and left out when the join text
    // itself does not fit.
    const std::string long_id(415, 'i');
    // The join part is 11 + 415 + 1 + 4 + 3 = 434 characters and the tail is 13, so the whole
    // message of 447 still goes out uncut.
    ae_np_lan_format_join(buf, sizeof buf, long_id, "Ann", "pw");
    EXPECT_EQ(std::string(buf), "ZUBL3 JOIN\n" + long_id + "\nAnn\npw\nopenbios\n1\n0\n");
    const std::string longer_id(420, 'i');
    // Five more id characters make the join part 439, which leaves room for 8 of the tail's 13
    // characters: exactly "openbios". The join reader treats such a stump as an unknown BIOS and
    // still accepts the join.
    ae_np_lan_format_join(buf, sizeof buf, longer_id, "Ann", "pw");
    EXPECT_EQ(std::string(buf), "ZUBL3 JOIN\n" + longer_id + "\nAnn\npw\nopenbios");
    // Here the join part alone needs 459 characters. It is cut at the end of the buffer, still
    // terminated, and no tail is added.
    ae_np_lan_format_join(buf, sizeof buf, std::string(440, 'i'), "Ann", "pw");
    EXPECT_EQ(strlen(buf), sizeof buf - 1);
    EXPECT_EQ(std::string(buf).find("openbios"), std::string::npos);
}

// Id and name must each end with a line end, or the join is refused. The password may be cut short
// or empty, and a tail that does not read leaves the BIOS unknown without refusing the player. The
// older form has only name and password, and takes its id from the source address.
TEST_F(LanProtocol, the_join_reader_takes_id_name_password_and_a_tail_that_reads)
{
    struct Case {
        std::string text;
        bool read;
        const char* id;
        const char* name;
        const char* password;
        // In order: known, prefers openbios, can run openbios, can run scph1001. A tail of
        // "openbios", 0, 0 reads as {1, 1, 1, 0}: when neither BIOS is claimed, openbios is
        // counted as runnable.
        LanSlotBios bios;
    } cases[] = {
        {"ZUBL3 JOIN\nid\nAnn\npw\nscph1001\n0\n1\n", true, "id", "Ann", "pw", {1, 0, 0, 1}},
        {"ZUBL3 JOIN\nid\nAnn\npw\nopenbios\n0\n0", true, "id", "Ann", "pw", {1, 1, 1, 0}},
        {"ZUBL3 JOIN\nid\nAnn\npw\n", true, "id", "Ann", "pw", kLanSlotBiosUnknown},
        {"ZUBL3 JOIN\nid\nAnn\npw", true, "id", "Ann", "pw", kLanSlotBiosUnknown},
        {"ZUBL3 JOIN\nid\nAnn\n", true, "id", "Ann", "", kLanSlotBiosUnknown},
        {"ZUBL3 JOIN\nid\nAnn\npw\nopenbios\n1\n", true, "id", "Ann", "pw", kLanSlotBiosUnknown},
        {"ZUBL3 JOIN\nid\nAnn\npw\nopenbios\n1", true, "id", "Ann", "pw", kLanSlotBiosUnknown},
        {"ZUBL3 JOIN\nid\nAnn\npw\nOpenBIOS\n1\n0\n", true, "id", "Ann", "pw", kLanSlotBiosUnknown},
        {"ZUBL3 JOIN\nid\nAnn", false, "", "", "", kLanSlotBiosUnknown},
        {"ZUBL3 JOIN\nid", false, "", "", "", kLanSlotBiosUnknown},
        {"ZUBL1 JOIN\nFay\npw\n", true, "zubl1-c0a80105-c350", "Fay", "pw", kLanSlotBiosUnknown},
        {"ZUBL1 JOIN\nFay", false, "", "", "", kLanSlotBiosUnknown},
        {"ZUBL1 PING\n", false, "", "", "", kLanSlotBiosUnknown},
    };
    for (const Case& c : cases) {
        LanJoinRequest r;
        ASSERT_EQ(ae_np_lan_read_join(c.text.c_str(), address("192.168.1.5", 50000), &r), c.read) << c.text;
        // After a refused join the request's fields carry no promise, so they are not compared.
        if (!c.read) continue;
        EXPECT_EQ(r.id, c.id) << c.text;
        EXPECT_EQ(r.name, c.name) << c.text;
        EXPECT_EQ(r.password, c.password) << c.text;
        EXPECT_EQ(r.bios.known, c.bios.known) << c.text;
        EXPECT_EQ(r.bios.prefer_openbios, c.bios.prefer_openbios) << c.text;
        EXPECT_EQ(r.bios.can_openbios, c.bios.can_openbios) << c.text;
        EXPECT_EQ(r.bios.can_scph1001, c.bios.can_scph1001) << c.text;
    }
}

// The reader returns the first payload line for both generations without saying which it was. For
// the newer text that is an id, for the older one a display name, so the caller must look at the
// message kind before it searches the seats.
TEST_F(LanProtocol, a_leave_names_an_id_or_a_display_name_up_to_its_line_end)
{
    EXPECT_EQ(ae_np_lan_read_leave("ZUBL3 LEAVE\nid-g\nrest"), "id-g");
    EXPECT_EQ(ae_np_lan_read_leave("ZUBL3 LEAVE\nid-g"), "id-g");
    EXPECT_EQ(ae_np_lan_read_leave("ZUBL3 LEAVE\n"), "");
    EXPECT_EQ(ae_np_lan_read_leave("ZUBL1 LEAVE\nGil\n"), "Gil");
    char buf[kLanLeaveBuffer];
    // The returned length excludes the terminator: 12 for the prefix, 4 for the id, 1 for the line
    // end.
    EXPECT_EQ(ae_np_lan_format_leave(buf, sizeof buf, "id-g"), 17);
    EXPECT_STREQ(buf, "ZUBL3 LEAVE\nid-g\n");
}

// Both generations start with seat count, host seat, started flag and session number. Generation
// three then has two lines per seat, id and name. Generation four adds four BIOS lines per seat,
// in the field order of LanSlotBios. The password is in neither text.
TEST_F(LanProtocol, rosters_of_generations_three_and_four_read_back_what_they_carry)
{
    AeLanLobbyState st = two_seats();
    st.started = true;
    char text3[kLanUpdate3Buffer], text4[kLanUpdate4Buffer];
    ae_np_lan_format_update3(st, text3, sizeof text3);
    EXPECT_STREQ(text3, "ZUBL3 UPDATE\n2\n0\n1\n4\nid-h\nHana\nid-g\nGil\n");
    LanSlotBios bios[kLanMaxSeats] = {{1, 1, 1, 0}, {1, 0, 1, 1}};
    // The initializer sets the first two entries. The rest are marked unknown explicitly, though
    // only as many seats as the lobby has are written.
    for (int i = 2; i < kLanMaxSeats; ++i) bios[i] = kLanSlotBiosUnknown;
    ae_np_lan_format_update4(st, bios, text4, sizeof text4);
    EXPECT_STREQ(text4, "ZUBL4 UPDATE\n2\n0\n1\n4\nid-h\nHana\n1\n1\n1\n0\nid-g\nGil\n1\n0\n1\n1\n");

    AeLanLobbyState roster;
    // A roster text has no endpoint line, so a receiver's own endpoint must survive the parse.
    roster.endpoint = "kept:1";
    ASSERT_TRUE(ae_np_lan_parse_zubl3_update(text3, &roster));
    EXPECT_EQ(roster.endpoint, "kept:1") << "what the roster does not carry stays";
    EXPECT_EQ(roster.member_ids[1], "id-g");
    // The guest name is not sent as such. The parser derives it from the seats after reading them.
    EXPECT_EQ(roster.guest_name, "Gil");
    EXPECT_TRUE(roster.started);
    EXPECT_EQ(roster.session_id, 4u);

    LanSlotBios read[kLanMaxSeats];
    AeLanLobbyState roster4;
    ASSERT_TRUE(ae_np_lan_parse_zubl4_update(text4, &roster4, read));
    EXPECT_EQ(roster4.member_names[0], "Hana");
    EXPECT_EQ(read[1].can_scph1001, 1);
    EXPECT_EQ(read[1].prefer_openbios, 0);
    // Seats beyond the two in the text are set to unknown, so the caller's array needs no
    // preparation.
    EXPECT_EQ(read[2].known, 0);
}

TEST_F(LanProtocol, a_generation_three_roster_stops_adding_seats_past_1407_characters)
{
    AeLanLobbyState st;
    st.slot_count = 8;
    for (int i = 0; i < 8; ++i) {
        st.member_ids[i] = "id-" + std::to_string(i);
        st.member_names[i] = std::string(300, char('a' + i));
    }
    char text[kLanUpdate3Buffer];
    // The header takes 13 + 4 x 2 = 21 characters and each full seat 5 + 301 = 306, so four seats
    // end at 21 + 1224 = 1245. That is still within the limit when it is checked, so a fifth seat
    // is begun although it cannot fit.
    ae_np_lan_format_update3(st, text, sizeof text);
    const std::string t = text;
    // The fifth seat starts at 1,245 characters and is cut at the buffer's
    // end; the text is past 1,407 then, so no sixth follows.
    EXPECT_EQ(t.size(), size_t(kLanUpdate3Buffer - 1));
    EXPECT_NE(t.find("\nid-4\neee"), std::string::npos);
    EXPECT_EQ(t.find("id-5"), std::string::npos);
    AeLanLobbyState roster;
    EXPECT_FALSE(ae_np_lan_parse_zubl3_update(text, &roster)) << "a missing id line drops the cut roster";
    EXPECT_EQ(roster.member_names[0], "") << "a dropped roster changes nothing";
}

// Odd header numbers are repaired, not refused. Seat counts are held to 2 through 8, a host seat
// outside the count becomes 0, and session 0 becomes 1. A missing seat line, by contrast, drops
// the whole roster.
TEST_F(LanProtocol, roster_headers_are_clamped_and_a_short_roster_is_dropped)
{
    std::string seats;
    // Eight full seats follow each header, whatever count it gives. With a count of 4 the parser
    // must stop after the fourth and ignore the rest.
    for (int i = 0; i < 8; ++i) seats += "id-" + std::to_string(i) + "\nP" + std::to_string(i) + "\n1\n0\n1\n1\n";
    struct Case {
        std::string header; // after "ZUBL4 UPDATE\n"
        int slot_count;
        int host_slot;
        uint32_t session;
    } cases[] = {
        {"12\n0\n1\n0\n", 8, 0, 1},
        {"4\n9\n0\n1\n", 4, 0, 1},
        {"4\n3\n0\n7\n", 4, 3, 7},
        {"1\n1\n0\n2\n", 2, 1, 2},
        {"x\n-1\n0\n4294967295\n", 2, 0, 4294967295u},
    };
    for (const Case& c : cases) {
        AeLanLobbyState roster;
        LanSlotBios bios[kLanMaxSeats];
        const std::string text = "ZUBL4 UPDATE\n" + c.header + seats;
        ASSERT_TRUE(ae_np_lan_parse_zubl4_update(text.c_str(), &roster, bios)) << c.header;
        EXPECT_EQ(roster.slot_count, c.slot_count) << c.header;
        EXPECT_EQ(roster.host_slot, c.host_slot) << c.header;
        EXPECT_EQ(roster.session_id, c.session) << c.header;
        // The last counted seat is checked because it comes out right only if every seat before it
        // took exactly six lines.
        EXPECT_EQ(roster.member_names[c.slot_count - 1], "P" + std::to_string(c.slot_count - 1)) << c.header;
        EXPECT_EQ(bios[c.slot_count - 1].can_scph1001, 1) << c.header;
    }

    AeLanLobbyState roster = two_seats();
    LanSlotBios bios[kLanMaxSeats] = {{1, 0, 0, 1}};
    // The second seat has three of its four BIOS lines. One missing line at the very end is enough
    // to refuse the roster.
    EXPECT_FALSE(ae_np_lan_parse_zubl4_update("ZUBL4 UPDATE\n2\n0\n0\n1\nid-0\nP0\n1\n0\n1\n1\nid-1\nP1\n1\n0\n1\n",
                                              &roster, bios));
    EXPECT_EQ(roster.member_names[1], "Gil") << "the receiver's roster is not replaced";
    // This entry was known before the call. A failed parse keeps the roster but clears the BIOS
    // array, so the two must not be assumed to stay in step after a false result.
    EXPECT_EQ(bios[0].known, 0) << "the BIOS entries are unknown";
    EXPECT_FALSE(ae_np_lan_parse_zubl3_update("ZUBL3 UPDATE\n2\n0\n0\n1", &roster));
    EXPECT_FALSE(ae_np_lan_parse_zubl2_update("ZUBL2 UPDATE\n2\n0\n", &roster));
}

// Generation two has the same four header lines but one name per seat. A missing name leaves that
// seat empty instead of dropping the roster, so three seats with two names still read.
TEST_F(LanProtocol, the_oldest_rosters_carry_names_only)
{
    AeLanLobbyState roster;
    ASSERT_TRUE(ae_np_lan_parse_zubl2_update("ZUBL2 UPDATE\n3\n1\n0\n5\nAnn\nBo", &roster));
    EXPECT_EQ(roster.slot_count, 3);
    // Host seat 1 makes the second name the host's. The guest is then Ann, from seat 0.
    EXPECT_EQ(roster.host_name, "Bo");
    EXPECT_EQ(roster.guest_name, "Ann");
    EXPECT_EQ(roster.member_names[2], "");
    EXPECT_EQ(roster.member_ids[0], "");

    AeLanLobbyState old;
    // A leftover id must be cleared by the oldest roster, which has no ids. Otherwise the old id
    // would stay attached to whoever now sits there.
    old.member_ids[0] = "gone";
    // Both numbers after the names are required, so this text with just one of them is refused.
    EXPECT_FALSE(ae_np_lan_apply_zubl1_update("ZUBL1 UPDATE\nHana\nGil\n1", &old));
    ASSERT_TRUE(ae_np_lan_apply_zubl1_update("ZUBL1 UPDATE\nHana\nGil\n1\n1", &old));
    EXPECT_EQ(old.host_slot, 1);
    // This form lists the host's name first whatever the seat. With the host in seat 1, Hana goes
    // to seat 1 and Gil to seat 0.
    EXPECT_EQ(old.member_names[1], "Hana");
    EXPECT_EQ(old.member_names[0], "Gil");
    EXPECT_EQ(old.member_ids[0], "");
    EXPECT_TRUE(old.started);
    // The record still has host seat 1 from the previous text, so this also shows that the seat is
    // set anew and not merely left alone.
    ASSERT_TRUE(ae_np_lan_apply_zubl1_update("ZUBL1 UPDATE\nHana\nGil\n2\n0\n", &old));
    EXPECT_EQ(old.host_slot, 0) << "only the number 1 puts the host in seat 1";
}

TEST_F(LanProtocol, start_texts_set_what_they_carry)
{
    char buf[kLanStartBuffer];
    // The lines are session, input delay, prediction, rollback and BIOS. An empty BIOS name is
    // sent as "openbios".
    ae_np_lan_format_start(buf, sizeof buf, 9, 3, 5, 0, "");
    EXPECT_STREQ(buf, "ZUBL1 START\n9\n3\n5\n0\nopenbios\n");

    // Missing or empty numbers take the defaults 2, 4 and 1. Delay 30 is lowered to 20 and
    // prediction 1 is raised to 2. A bare session number without a line end leaves the session
    // BIOS alone, while a line end with nothing after it selects openbios. An unrecognized BIOS
    // name leaves the setting empty.
    struct Case {
        const char* text;
        uint32_t session;
        const char* bios; // after the start; the session BIOS was "scph1001" before
        int delay, prediction, rollback;
    } cases[] = {
        {"ZUBL1 START\n7", 7, "scph1001", 2, 4, 1},
        {"ZUBL1 START\n7\n", 7, "openbios", 2, 4, 1},
        {"ZUBL1 START\n7\n30\n1\n0\nopenbios\n", 7, "openbios", 20, 2, 0},
        {"ZUBL1 START\n7\n5\n\n1\n", 7, "openbios", 5, 4, 1},
        {"ZUBL1 START\n7\n5\n6\n0\nretail\n", 7, "", 5, 6, 0},
        {"ZUBL1 START\n0\n", 1, "openbios", 2, 4, 1},
        {"ZUBL1 START\n\n3\n", 1, "openbios", 3, 4, 1},
    };
    for (const Case& c : cases) {
        // Each case changes the global settings, so they are reset per case. Without this, a delay
        // left by one case could pass for the next one's default.
        lan_test::reset_all();
        // A value other than openbios makes it possible to tell a BIOS left alone from one set to
        // the fallback.
        lobby_copy(g_lnch_session_bios, sizeof g_lnch_session_bios, "scph1001");
        AeLanLobbyState roster;
        ae_np_lan_apply_start(c.text, &roster);
        EXPECT_TRUE(roster.started) << c.text;
        EXPECT_EQ(roster.session_id, c.session) << c.text;
        EXPECT_STREQ(g_lnch_session_bios, c.bios) << c.text;
        EXPECT_EQ(g_lnch_lobby_input_delay, c.delay) << c.text;
        EXPECT_EQ(g_lnch_lobby_input_prediction, c.prediction) << c.text;
        EXPECT_EQ(g_lnch_rollback, c.rollback) << c.text;
    }
}

TEST_F(LanProtocol, a_beacon_announces_the_lobby_and_reads_back_keyed_by_its_source)
{
    AeLanLobbyState st = two_seats();
    st.endpoint = "10.0.0.9:7800";
    // Above the upper limit on purpose: the beacon must announce 20, not 30.
    g_lnch_lobby_input_delay = 30;
    g_lnch_lobby_input_prediction = 6;
    g_lnch_rollback = 0;
    char beacon[kLanBeaconBuffer];
    EXPECT_EQ(ae_np_lan_format_beacon(&st, nullptr, 0), -1);
    ae_np_lan_format_beacon(&st, beacon, sizeof beacon);
    // The password goes out as the flag 1 after the two counts. Its text is not broadcast.
    EXPECT_STREQ(beacon, "ZUBL1 BEACON\nRoom\nPSX\n10.0.0.9:7800\n2\n2\n1\n4\n20\n6\n0\n");

    const sockaddr_in source = address("192.168.1.20", 40000);
    LanDiscoveredLobby e;
    ASSERT_TRUE(ae_np_lan_read_beacon(beacon, &source, &e));
    EXPECT_STREQ(e.endpoint, "192.168.1.20:7800");
    EXPECT_STREQ(e.lobby_name, "Room");
    EXPECT_STREQ(e.game_name, "PSX");
    EXPECT_EQ(e.member_count, 2);
    EXPECT_EQ(e.slot_count, 2);
    EXPECT_EQ(e.has_password, 1);
    EXPECT_EQ(e.session_id, 4);
    EXPECT_EQ(e.input_delay, 20);
    EXPECT_EQ(e.input_prediction, 6);
    EXPECT_EQ(e.rollback, 0);
    ASSERT_TRUE(ae_np_lan_read_beacon(beacon, nullptr, &e));
    EXPECT_STREQ(e.endpoint, "10.0.0.9:7800") << "no source: line 3 as it stands";

    // The session line is required, but the three settings after it are optional and default to 2,
    // 4 and 1. In the third case 12 seats become 8, delay 1 becomes 2 and prediction 40 becomes
    // 16. A text that ends at the password flag is refused.
    struct Case {
        std::string payload;
        bool read;
        int slots, session, delay, prediction, rollback;
    } cases[] = {
        {"R\nG\n1.2.3.4:0\n1\n2\n0\n0", true, 2, 1, 2, 4, 1},
        {"R\nG\n1.2.3.4:0\n1\n2\n0\n5\n", true, 2, 5, 2, 4, 1},
        {"R\nG\n1.2.3.4:0\n1\n12\n7\n5\n1\n40", true, 8, 5, 2, 16, 1},
        {"R\nG\n1.2.3.4:0\n1\n1\n0\n1\n9\n3\n", true, 2, 1, 9, 3, 1},
        {"R\nG\n1.2.3.4:0\n1\n2\n0", false, 0, 0, 0, 0, 0},
        {"R\nG\n1.2.3.4:0\n1\n2", false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string text = "ZUBL1 BEACON\n" + c.payload;
        LanDiscoveredLobby d{};
        ASSERT_EQ(ae_np_lan_read_beacon(text.c_str(), &source, &d), c.read) << c.payload;
        if (!c.read) continue;
        EXPECT_STREQ(d.endpoint, "192.168.1.20:7777") << "port 0 keys as 7777";
        EXPECT_EQ(d.slot_count, c.slots) << c.payload;
        EXPECT_EQ(d.session_id, c.session) << c.payload;
        EXPECT_EQ(d.input_delay, c.delay) << c.payload;
        EXPECT_EQ(d.input_prediction, c.prediction) << c.payload;
        EXPECT_EQ(d.rollback, c.rollback) << c.payload;
        // The record starts zeroed, so -1 must come from the reader. It keeps a lobby without a
        // measured latency apart from one that answers in 0 ms.
        EXPECT_EQ(d.latency_ms, -1) << c.payload;
    }
    const std::string long_name = "ZUBL1 BEACON\n" + std::string(100, 'n') + "\nG\n:1\n1\n2\n0\n1\n";
    // An overlong name is cut to 63 characters but consumed up to its line end, so the lines after
    // it are still read in their places.
    ASSERT_TRUE(ae_np_lan_read_beacon(long_name.c_str(), &source, &e));
    EXPECT_EQ(std::string(e.lobby_name), std::string(63, 'n'));
}

// All three lines must be present, though the last may lack its line end. The first must be one of
// the two known names exactly. When both ability lines are 0, openbios is still recorded as
// runnable, so a member is not left without any BIOS.
TEST_F(LanProtocol, the_bios_tail_reads_three_lines)
{
    struct Case {
        const char* tail;
        bool read;
        LanSlotBios bios;
    } cases[] = {
        {"openbios\n1\n0\n", true, {1, 1, 1, 0}},
        {"scph1001\n0\n1", true, {1, 0, 0, 1}},
        {"scph1001\n0\n0\n", true, {1, 0, 1, 0}},
        {"openbios\n1\n", false, {}},
        {"openbios\n1", false, {}},
        {"openbios", false, {}},
        {"", false, {}},
        {"scph1002\n1\n1\n", false, {}},
    };
    for (const Case& c : cases) {
        LanSlotBios b{};
        ASSERT_EQ(ae_np_parse_lan_bios_tail(c.tail, &b), c.read) << c.tail;
        if (!c.read) continue;
        EXPECT_EQ(b.known, c.bios.known) << c.tail;
        EXPECT_EQ(b.prefer_openbios, c.bios.prefer_openbios) << c.tail;
        EXPECT_EQ(b.can_openbios, c.bios.can_openbios) << c.tail;
        EXPECT_EQ(b.can_scph1001, c.bios.can_scph1001) << c.tail;
    }
}

} // namespace
