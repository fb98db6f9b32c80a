// The memory-card protocol through the port: byte transcripts of read, write
// and get ID, the FLAG byte each port keeps (bit 3 until a good write),
// checksums and sectors out of range, an absent card, two commands in one
// selection, and a command parked for pad traffic and resumed.
#include "tests/runtime/devices/sio_fixture.h"

using namespace sio_test;

namespace {

class MemcardProtocol : public SioTest {
protected:
    Bytes img;
    std::filesystem::path card_file;

    void SetUp() override
    {
        SioTest::SetUp();
        img = formatted_card({1});
        card_file = dir / "card1.mcd";
        write_file(card_file, img);
        mini_host_insert_card(0, img.data(), card_file.c_str());
    }
};

TEST_F(MemcardProtocol, reading_sector_0_answers_the_whole_transcript)
{
    const Bytes sector0 = sector_of(img, 0);
    ASSERT_EQ(sector0[0], 'M');
    const Transcript t = exchange(read_command(0));
    const Bytes want = concat({{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x00},
                               sector0,
                               {checksum(0, 0, sector0), 0x47}});
    EXPECT_EQ(t.answers, want);
    EXPECT_EQ(t.acks, std::string(139, '1') + "0");
    EXPECT_EQ(sio_mc_max_state, 12u);
    EXPECT_EQ(mc_state, 0);
}

const Bytes kGetId = {0x81, 'S', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST_F(MemcardProtocol, get_id_answers_its_ten_bytes)
{
    const Transcript t = exchange(kGetId);
    EXPECT_EQ(t.answers, (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x5C, 0x5D, 0x04, 0x00, 0x00, 0x80}));
    EXPECT_EQ(t.acks, "1111111110");
    EXPECT_EQ(mc_state, 0);
}

// FLAG bit 3 tells the BIOS a card is new to it: set at power-on and when a
// card is inserted, kept through reads and refused writes, cleared by a write
// that stores its sector. Each port keeps its own.
TEST_F(MemcardProtocol, flag_bit_3_is_set_until_a_successful_write)
{
    mini_host_insert_card(1, img.data());
    const Bytes bytes(128, 0x3C);
    const uint8_t good = checksum(0, 200, bytes);
    struct Step {
        const char* what;
        void (*before)(const char* card_file); // may be null
        uint16_t ctrl;
        Bytes send;
        uint8_t flag; // the answer to the command byte
    } steps[] = {
        {"get ID after power-on", nullptr, kCtrlPort1, kGetId, 0x08},
        {"get ID again", nullptr, kCtrlPort1, kGetId, 0x08},
        {"a read", nullptr, kCtrlPort1, read_command(1), 0x08},
        {"a write with a wrong checksum", nullptr, kCtrlPort1, write_command(200, bytes, uint8_t(good ^ 1)), 0x08},
        {"a write to sector 1,024", nullptr, kCtrlPort1, write_command(1024, bytes, checksum(4, 0, bytes)), 0x08},
        {"a write torn off after its address", nullptr, kCtrlPort1, {0x81, 'W', 0x00, 0x00, 0x00, 200}, 0x08},
        {"a good write", nullptr, kCtrlPort1, write_command(200, bytes, good), 0x08},
        {"get ID after the write", nullptr, kCtrlPort1, kGetId, 0x00},
        {"a read after the write", nullptr, kCtrlPort1, read_command(1), 0x00},
        {"port 2 keeps its own", nullptr, kCtrlPort2, kGetId, 0x08},
        {"a card inserted", [](const char* file) { ASSERT_EQ(memcard_load_file(0, file), 0); }, kCtrlPort1, kGetId,
         0x08},
        {"a good write to the inserted card", nullptr, kCtrlPort1, write_command(200, bytes, good), 0x08},
        {"get ID after it", nullptr, kCtrlPort1, kGetId, 0x00},
        {"port 2 unchanged", nullptr, kCtrlPort2, kGetId, 0x08},
        {"power-on again", [](const char*) { sio_reset(); }, kCtrlPort1, kGetId, 0x08},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.before) s.before(card_file.c_str());
        const Transcript t = exchange(s.send, s.ctrl);
        ASSERT_GE(t.answers.size(), 2u);
        EXPECT_EQ(t.answers[1], s.flag);
        EXPECT_EQ(t.acks.substr(0, 2), "11");
    }
}

// While the card takes a sector it answers each byte with the one sent
// before it: the address high byte, the low byte, the data bytes, and the
// last data byte to the checksum.
TEST_F(MemcardProtocol, writes_echo_the_previous_byte_and_store_good_sectors_only)
{
    struct Case {
        const char* what;
        uint16_t sector;
        bool break_checksum;
        uint8_t end;
        bool stored;
    } cases[] = {
        {"good write", 200, false, 0x47, true},
        {"good write, sector 1,023", 1023, false, 0x47, true},
        {"wrong checksum", 200, true, 0x4E, false},
        {"sector 1,024", 1024, false, 0xFF, false},
    };
    Bytes bytes(128);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0xC0 ^ i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(card_file, img);
        ASSERT_EQ(memcard_load_file(0, card_file.c_str()), 0); // a new card: FLAG 08
        const uint8_t msb = uint8_t(c.sector >> 8);
        const uint8_t lsb = uint8_t(c.sector);
        uint8_t check = checksum(msb, lsb, bytes);
        if (c.break_checksum) check ^= 1;
        const Transcript t = exchange(write_command(c.sector, bytes, check));
        const Bytes echoed = concat({{msb, lsb}, Bytes(bytes.begin(), bytes.end() - 1)});
        const Bytes want = concat({{0xFF, 0x08, 0x5A, 0x5D, 0x00}, echoed, {bytes.back(), 0x5C, 0x5D, c.end}});
        EXPECT_EQ(t.answers, want);
        EXPECT_EQ(t.acks, std::string(137, '1') + "0");
        Bytes image = img;
        if (c.stored) std::copy(bytes.begin(), bytes.end(), image.begin() + 128 * c.sector);
        EXPECT_EQ(card_image(0), image);
        EXPECT_EQ(read_file(card_file), image) << "the file is the whole card, rewritten";
        EXPECT_EQ(cards[0].dirty, 0);
    }
}

// A read past the last sector confirms address FFFF and ends there: no data,
// checksum or end byte, and the bytes after it are nobody's.
TEST_F(MemcardProtocol, a_read_past_the_last_sector_confirms_ffff_and_aborts)
{
    for (uint16_t sector : {uint16_t(1024), uint16_t(0x0401), uint16_t(0xFFFF)}) {
        SCOPED_TRACE(sector);
        const Transcript t = exchange(read_command(sector));
        ASSERT_EQ(t.answers.size(), 140u);
        EXPECT_EQ(t.answers, concat({{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0xFF, 0xFF}, Bytes(130, 0xFF)}));
        EXPECT_EQ(t.acks, std::string(9, '1') + std::string(131, '0'));
        EXPECT_EQ(mc_state, 0);
    }
    const Transcript next = exchange(read_command(1));
    EXPECT_EQ(Bytes(next.answers.begin() + 10, next.answers.begin() + 138), sector_of(img, 1))
        << "the card answers the next command";
}

// A card pulled out or replaced while a sector goes to it never hears the
// rest of the command: nothing acknowledges, so the guest sees the save fail
// as it would on the console, and neither card nor file takes the sector.
TEST_F(MemcardProtocol, a_card_pulled_or_swapped_mid_write_fails_the_write_and_stores_nothing)
{
    const Bytes other = formatted_card({2, 3});
    const std::filesystem::path other_file = dir / "other.mcd";
    struct Case {
        const char* what;
        const char* load; // what the slot gets mid-write: "" (none) or the other card
        bool present_after;
    } cases[] = {
        {"pulled out", "", false},
        {"swapped for another card", "other", true},
        {"the same file put in again", "same", true},
    };
    const Bytes bytes(128, 0x5E);
    const Bytes command = write_command(300, bytes, checksum(1, 44, bytes));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(card_file, img);
        write_file(other_file, other);
        ASSERT_EQ(memcard_load_file(0, card_file.c_str()), 0);
        const Transcript head = exchange(Bytes(command.begin(), command.begin() + 70), kCtrlPort1, false);
        EXPECT_EQ(head.acks, std::string(70, '1'));
        const std::string load = c.load == std::string("other") ? other_file.string()
                                 : c.load == std::string("same") ? card_file.string()
                                                                 : std::string();
        EXPECT_EQ(memcard_load_file(0, load.c_str()), c.present_after ? 0 : -1);
        const Transcript rest = exchange(Bytes(command.begin() + 70, command.end()), kCtrlPort1);
        EXPECT_EQ(rest.answers, Bytes(command.size() - 70, 0xFF));
        EXPECT_EQ(rest.acks, std::string(command.size() - 70, '0'));
        EXPECT_EQ(mc_state, 0);
        EXPECT_EQ(read_file(card_file), img);
        EXPECT_EQ(read_file(other_file), other);
        if (c.present_after) {
            EXPECT_EQ(card_image(0), c.load == std::string("other") ? other : img);
            EXPECT_EQ(cards[0].dirty, 0);
            // The card in the slot answers the next command as a new card.
            const Transcript next = exchange(read_command(300));
            EXPECT_EQ(Bytes(next.answers.begin(), next.answers.begin() + 2), (Bytes{0xFF, 0x08}));
            EXPECT_EQ(next.acks, std::string(139, '1') + "0");
        }
    }

    // A state taken mid-write and loaded after the cards were loaded again
    // (a new run) finishes the write on the card now in the slot.
    write_file(card_file, img);
    ASSERT_EQ(memcard_load_file(0, card_file.c_str()), 0);
    EXPECT_EQ(exchange(Bytes(command.begin(), command.begin() + 70), kCtrlPort1, false).acks, std::string(70, '1'));
    std::vector<uint8_t> state(kSioRecordBytes);
    sio_snapshot_write(state.data());
    ASSERT_EQ(memcard_load_file(0, card_file.c_str()), 0);
    ASSERT_EQ(sio_snapshot_read(state.data(), kSioRecordBytes), 1);
    const Transcript rest = exchange(Bytes(command.begin() + 70, command.end()), kCtrlPort1);
    EXPECT_EQ(rest.acks, std::string(command.size() - 71, '1') + "0");
    EXPECT_EQ(rest.answers.back(), 0x47u);
    Bytes stored = img;
    std::copy(bytes.begin(), bytes.end(), stored.begin() + 128 * 300);
    EXPECT_EQ(read_file(card_file), stored);
}

TEST_F(MemcardProtocol, an_absent_card_never_acknowledges_and_leaves_the_port_to_the_pad)
{
    cards[0].loaded = 0;
    mini_host_plug_pad(0, 0x1234u);
    const Transcript t = exchange({0x81, 0x01, 0x42, 0x00, 0x00, 0x00});
    EXPECT_EQ(t.answers, (Bytes{0xFF, 0xFF, 0x41, 0x5A, 0x34, 0x12}));
    EXPECT_EQ(t.acks, "011110");
    EXPECT_EQ(exchange({0x81, 'R'}).acks, "00");
}

TEST_F(MemcardProtocol, a_finished_command_can_be_followed_by_another_in_the_same_selection)
{
    const Transcript t = exchange(concat({kGetId, read_command(1)}));
    EXPECT_EQ(Bytes(t.answers.begin() + 10, t.answers.begin() + 14), (Bytes{0xFF, 0x08, 0x5A, 0x5D}));
    EXPECT_EQ(Bytes(t.answers.begin() + 20, t.answers.begin() + 148), sector_of(img, 1));
    EXPECT_EQ(t.answers.back(), 0x47u);
    // A command byte other than R, W or S is refused after the address.
    EXPECT_EQ(exchange({0x81, 'X', 0x00}).acks, "100");
}

// A card command the pad interrupted is parked in its port's record, and a
// byte that is neither an address resumes it on the same port only.
TEST_F(MemcardProtocol, a_command_parked_for_pad_traffic_resumes_on_its_own_port)
{
    mini_host_plug_pad(0);
    ctrl(kCtrlPort1);
    // A read of sector 1 halfway through its data when the selection ended
    // with the card inactive (as a state taken at that point restores it).
    for (uint8_t b : read_command(1)) {
        data(b);
        run(kByteCycles);
        acknowledge(kCtrlPort1);
        if (mc_data_idx == 64) break;
    }
    ASSERT_EQ(mc_state, 10);
    active_device = kSioDeviceNone;

    const Transcript pad = exchange({0x01, 0x42, 0x00, 0x00, 0x00}, kCtrlPort1, false);
    EXPECT_EQ(pad.answers[1], 0x41u);
    EXPECT_EQ(mc_state, 0);
    EXPECT_EQ(mc_slots[0].state, 10u);
    EXPECT_EQ(mc_slots[0].data_idx, 64u);

    active_device = kSioDeviceNone; // the pad's transaction is over
    const Transcript resumed = exchange(repeat(0x00, 66), kCtrlPort1, false);
    const Bytes sector1 = sector_of(img, 1);
    EXPECT_EQ(Bytes(resumed.answers.begin(), resumed.answers.begin() + 64), Bytes(sector1.begin() + 64, sector1.end()));
    EXPECT_EQ(resumed.answers[64], checksum(0, 1, sector1));
    EXPECT_EQ(resumed.answers[65], 0x47u);

    EXPECT_EQ(mc_transfer_in_flight(), 0) << "resumed, the command is no longer parked";

    // Parked on port 1, a byte on port 2 does not resume it.
    mc_slots[1].state = 10;
    mc_slot = 0;
    active_device = kSioDeviceNone;
    const Transcript other = exchange({0x00, 0x00}, kCtrlPort2, false);
    EXPECT_EQ(other.answers, (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(other.acks, "00");
    EXPECT_EQ(mc_state, 0);
    ctrl(0);
}

} // namespace
