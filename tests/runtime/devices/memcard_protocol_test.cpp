// The memory-card protocol through the port: byte transcripts of read, write
// and get ID, the FLAG byte each port keeps, checksums and sectors out of
// range, an absent card, two commands in one selection, and a command parked
// for pad traffic and resumed.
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
    const Bytes want = concat({{0xFF, 0x00, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x00},
                               sector0,
                               {checksum(0, 0, sector0), 0x47}});
    EXPECT_EQ(t.answers, want);
    EXPECT_EQ(t.acks, std::string(139, '1') + "0");
    EXPECT_EQ(sio_mc_max_state, 12u);
    EXPECT_EQ(mc_state, 0);
}

TEST_F(MemcardProtocol, get_id_answers_its_eight_bytes)
{
    const Transcript t = exchange({0x81, 'S', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(t.answers, (Bytes{0xFF, 0x00, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
    EXPECT_EQ(t.acks, "11111110");
}

// The FLAG byte answered to a command byte is the port's saved one, not the
// card's initial 0x08; an accepted command clears it and the deselect keeps it.
TEST_F(MemcardProtocol, the_flag_byte_is_the_ports_saved_one)
{
    mini_host_insert_card(1, img.data());
    mc_slots[1].flag = 0x08; // as a state saved before the port's first command holds it
    const Bytes get_id = {0x81, 'S', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(exchange(get_id).answers[1], 0x00u) << "port 1 after start-up";
    EXPECT_EQ(exchange(get_id, kCtrlPort2).answers[1], 0x08u);
    EXPECT_EQ(exchange(get_id, kCtrlPort2).answers[1], 0x00u) << "cleared by the accepted command";
    EXPECT_EQ(mc_slots[1].flag, 0x00u);
}

TEST_F(MemcardProtocol, writes_store_good_sectors_and_refuse_bad_ones)
{
    struct Case {
        const char* what;
        uint16_t sector;
        bool break_checksum;
        uint8_t end;
        bool stored;
    } cases[] = {
        {"good write", 200, false, 0x47, true},
        {"wrong checksum", 200, true, 0x4E, false},
        {"sector 1,024", 1024, false, 0xFF, false},
    };
    Bytes bytes(128);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0xC0 ^ i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mini_host_insert_card(0, img.data(), card_file.c_str());
        write_file(card_file, img);
        uint8_t check = checksum(uint8_t(c.sector >> 8), uint8_t(c.sector), bytes);
        if (c.break_checksum) check ^= 1;
        const Transcript t = exchange(write_command(c.sector, bytes, check));
        ASSERT_EQ(t.answers.size(), 138u);
        // The address bytes answered 00 and the high byte; the first data
        // byte answered with the low byte.
        EXPECT_EQ(Bytes(t.answers.begin() + 2, t.answers.begin() + 8),
                  (Bytes{0x5A, 0x5D, 0x00, uint8_t(c.sector >> 8), uint8_t(c.sector), 0x00}));
        EXPECT_EQ(Bytes(t.answers.end() - 4, t.answers.end()), (Bytes{0x00, 0x5C, 0x5D, c.end}));
        EXPECT_EQ(t.acks, std::string(137, '1') + "0");
        Bytes want = img;
        if (c.stored) std::copy(bytes.begin(), bytes.end(), want.begin() + 128 * c.sector);
        EXPECT_EQ(card_image(0), want);
        EXPECT_EQ(read_file(card_file), want) << "the file is the whole card, rewritten";
        EXPECT_EQ(cards[0].dirty, 0);
    }
}

TEST_F(MemcardProtocol, a_read_past_the_last_sector_answers_ff)
{
    const Transcript t = exchange(read_command(1024));
    ASSERT_EQ(t.answers.size(), 140u);
    EXPECT_EQ(Bytes(t.answers.begin() + 8, t.answers.begin() + 10), (Bytes{0x04, 0x00}));
    EXPECT_EQ(Bytes(t.answers.begin() + 10, t.answers.begin() + 138), Bytes(128, 0xFF));
    EXPECT_EQ(t.answers[138], checksum(0x04, 0x00, Bytes(128, 0xFF)));
    EXPECT_EQ(t.answers[139], 0xFFu);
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
    const Bytes get_id = {0x81, 'S', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Transcript t = exchange(concat({get_id, read_command(1)}));
    EXPECT_EQ(Bytes(t.answers.begin() + 8, t.answers.begin() + 12), (Bytes{0xFF, 0x00, 0x5A, 0x5D}));
    EXPECT_EQ(Bytes(t.answers.begin() + 18, t.answers.begin() + 146), sector_of(img, 1));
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
