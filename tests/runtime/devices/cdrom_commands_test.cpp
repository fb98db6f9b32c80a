// The CD-ROM drive's register window and command set through the bus: each
// command's answers byte for byte with their interrupt types and the delay of
// the second one, the error answers with their codes (no such command, a
// wrong parameter count, no such track or test, no disc, the door open),
// commands queued while an interrupt is unacknowledged, the
// parameter and response FIFOs at their ends, Setloc targets with the far
// seek, the pause delay far out on the disc, and an interrupt's way to I_STAT.
#include "tests/runtime/devices/cdrom_fixture.h"

namespace {

using namespace cdrom_test;

// Drives the CD-ROM unit as a game would: a command goes in through the ports, the interrupt type
// and response bytes are read back, and the acknowledge makes room for the next one. Delays are
// pinned from both sides by running to one cycle before the due time, expecting nothing, and then
// running one more. Tables of cases reset the machine for each row, because the status bits, the
// mode and the head position carry over from one command to the next. The queueing and FIFO tests
// write some ports directly, to reach states between two commands.
class CdromCommands : public CdromTest {};

// What is in the drive: nothing, a cue sheet with three tracks of which the first is data, or a
// single image of 20,000 sectors. The image's lead-out is at 20,000 + 150 = 20,150 frames, and at
// 75 frames a second that is 268 whole seconds, or 04:28.
enum class Disc { None, Cue, BigIso };

TEST_F(CdromCommands, commands_answer_byte_for_byte_with_their_interrupt_types_and_delays)
{
    uint8_t track2[3];
    // Track 2's INDEX 01 lies after the data sectors and its own pregap. The expected GetTD answer
    // uses the minutes and seconds of this BCD time; the frames are not part of the answer.
    PS1::cd_lba_to_bcd_msf(discs().set.data_sectors + disc_fixture::kTrack2PregapFrames, track2);
    struct Prior {
        uint8_t cmd;
        Bytes params;
    };
    struct Case {
        const char* what;
        Disc disc;
        // A GetStat here changes the status byte that later answers begin with: from 0x00 to 0x02
        // with a disc, and from 0x00 to 0x10 without one. Rows with an empty list therefore expect
        // 0x00 where their neighbours expect 0x02.
        std::vector<Prior> before; // answered and acknowledged first
        uint8_t cmd;
        Bytes params;
        // Most answers start with the status byte. When the first answer is an error, bit 0 is set
        // in it, so 0x02 becomes 0x03 and 0x10 becomes 0x11, and an error code usually follows,
        // such as 0x20 for a wrong parameter count.
        Bytes first;
        // Type 3 accepts the command and type 5 reports an error; a second answer comes as type 2
        // when the work is complete, or as type 5 for GetID without a disc.
        uint8_t first_type;
        Bytes second; // empty: none
        uint8_t second_type;
        // Counted in cycles. The wait below starts from the full value less one, so sending the
        // command, reading the answer and acknowledging it must take no time of their own.
        uint64_t delay; // from the command to the second interrupt
    } cases[] = {
        {"GetStat without a disc", Disc::None, {}, kGetStat, {}, {0x10}, 3, {}, 0, 0},
        {"the shell bit stays in later answers", Disc::None, {{kGetStat, {}}}, kTest, {0x04}, {0x10}, 3, {}, 0, 0},
        {"GetStat with a disc", Disc::Cue, {}, kGetStat, {}, {0x02}, 3, {}, 0, 0},
        {"Test 0x20 answers a date", Disc::None, {}, kTest, {0x20}, {0x94, 0x09, 0x19, 0xC0}, 3, {}, 0, 0},
        {"GetID with a disc", Disc::Cue, {{kGetStat, {}}}, kGetID, {}, {0x02}, 3,
         {0x02, 0x00, 0x20, 0x00, 'S', 'C', 'E', 'A'}, 2, 33868},
        {"GetID with the lid closed and no disc", Disc::None, {}, kGetID, {}, {0x00}, 3,
         {0x08, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 5, 33868},
        {"GetID with the door open: an error at once", Disc::None, {{kGetStat, {}}}, kGetID, {}, {0x11, 0x80}, 5, {},
         0, 0},
        {"GetTN counts the cue's tracks", Disc::Cue, {{kGetStat, {}}}, kGetTN, {}, {0x02, 0x01, 0x03}, 3, {}, 0, 0},
        {"GetTN without a disc names one track", Disc::None, {}, kGetTN, {}, {0x00, 0x01, 0x01}, 3, {}, 0, 0},
        {"GetTD 0xAA of 20,000 sectors is 04:28", Disc::BigIso, {{kGetStat, {}}}, kGetTD, {0xAA}, {0x02, 0x04, 0x28},
         3, {}, 0, 0},
        {"GetTD 0x00 is the lead-out", Disc::BigIso, {}, kGetTD, {0x00}, {0x00, 0x04, 0x28}, 3, {}, 0, 0},
        {"GetTD of track 2 is its INDEX 01", Disc::Cue, {}, kGetTD, {0x02}, {0x00, track2[0], track2[1]}, 3, {}, 0, 0},
        {"GetTD of track 9 on a 3-track disc", Disc::Cue, {{kGetStat, {}}}, kGetTD, {0x09}, {0x03, 0x10}, 5, {}, 0,
         0},
        {"GetTD of track 99 on a 3-track disc", Disc::Cue, {}, kGetTD, {0x99}, {0x01, 0x10}, 5, {}, 0, 0},
        {"GetTD of 0x1A on a 3-track disc", Disc::Cue, {}, kGetTD, {0x1A}, {0x01, 0x10}, 5, {}, 0, 0},
        {"GetTD without a disc", Disc::None, {}, kGetTD, {0x01}, {0x01, 0x80}, 5, {}, 0, 0},
        {"code 0x00 is no command", Disc::Cue, {{kGetStat, {}}}, 0x00, {}, {0x03, 0x40}, 5, {}, 0, 0},
        {"code 0x17 is no command", Disc::Cue, {}, 0x17, {}, {0x01, 0x40}, 5, {}, 0, 0},
        {"code 0x1F is no command", Disc::Cue, {}, 0x1F, {}, {0x01, 0x40}, 5, {}, 0, 0},
        {"code 0x50 is no command", Disc::None, {{kGetStat, {}}}, 0x50, {}, {0x11, 0x40}, 5, {}, 0, 0},
        {"code 0x5A is no command", Disc::Cue, {}, 0x5A, {}, {0x01, 0x40}, 5, {}, 0, 0},
        {"Setloc with two parameters", Disc::Cue, {}, kSetloc, {0x00, 0x02}, {0x01, 0x20}, 5, {}, 0, 0},
        {"GetStat with a parameter", Disc::Cue, {}, kGetStat, {0x00}, {0x01, 0x20}, 5, {}, 0, 0},
        {"GetTD without a parameter", Disc::BigIso, {}, kGetTD, {}, {0x01, 0x20}, 5, {}, 0, 0},
        {"Setmode without a parameter", Disc::Cue, {{kGetStat, {}}}, kSetmode, {}, {0x03, 0x20}, 5, {}, 0, 0},
        {"Setfilter with one parameter", Disc::Cue, {}, kSetfilter, {0x01}, {0x01, 0x20}, 5, {}, 0, 0},
        {"Test without a sub-command", Disc::Cue, {}, kTest, {}, {0x01, 0x20}, 5, {}, 0, 0},
        {"Test 0x05 reads the SCEx counters Test 0x04 reset", Disc::Cue, {{kTest, {0x04}}}, kTest, {0x05},
         {0x00, 0x00}, 3, {}, 0, 0},
        {"Test 0x22 names the region", Disc::Cue, {}, kTest, {0x22}, {'f', 'o', 'r', ' ', 'U', '/', 'C'}, 3, {}, 0, 0},
        {"Test 0x03 answers the status", Disc::Cue, {{kGetStat, {}}}, kTest, {0x03}, {0x02}, 3, {}, 0, 0},
        {"Test with an unknown sub-command", Disc::Cue, {{kGetStat, {}}}, kTest, {0x0F}, {0x03, 0x10}, 5, {}, 0, 0},
        {"Test 0xFF is no sub-command", Disc::None, {}, kTest, {0xFF}, {0x01, 0x10}, 5, {}, 0, 0},
        {"MotorOn with the motor running", Disc::Cue, {{kGetStat, {}}}, kMotorOn, {}, {0x03, 0x20}, 5, {}, 0, 0},
        {"MotorOn starts the motor after the short delay", Disc::Cue, {}, kMotorOn, {}, {0x00}, 3, {0x02}, 2, 30000},
        {"Stop spins down after the short delay", Disc::Cue, {{kGetStat, {}}}, kStop, {}, {0x02}, 3, {0x00}, 2, 30000},
        {"GetStat after Stop finds the motor still off", Disc::Cue, {{kGetStat, {}}, {kStop, {}}}, kGetStat, {}, {0x00},
         3, {}, 0, 0},
        {"MotorOn after Stop and GetStat spins up", Disc::Cue, {{kGetStat, {}}, {kStop, {}}, {kGetStat, {}}}, kMotorOn,
         {}, {0x00}, 3, {0x02}, 2, 30000},
        {"Pause of an idle drive", Disc::Cue, {{kGetStat, {}}}, kPause, {}, {0x02}, 3, {0x02}, 2, 5000},
        {"Init", Disc::Cue, {}, kInit, {}, {0x02}, 3, {0x02}, 2, 131072},
        {"Init without a disc", Disc::None, {}, kInit, {}, {0x10}, 3, {0x10}, 2, 131072},
        {"Init sets the mode to 0x20", Disc::Cue, {{kSetmode, {0x80}}, {kInit, {}}}, kGetparam, {},
         {0x02, 0x20, 0x00, 0x00, 0x00}, 3, {}, 0, 0},
        {"ReadTOC", Disc::Cue, {{kGetStat, {}}}, kReadTOC, {}, {0x02}, 3, {0x02}, 2, 30000000},
        {"Getparam shows the mode and the filter", Disc::Cue, {{kSetmode, {0xA0}}, {kSetfilter, {0x01, 0x02}}},
         kGetparam, {}, {0x00, 0xA0, 0x00, 0x01, 0x02}, 3, {}, 0, 0},
        {"Mute", Disc::Cue, {{kGetStat, {}}}, kMute, {}, {0x02}, 3, {}, 0, 0},
        {"SeekL without a disc", Disc::None, {}, kSeekL, {}, {0x05}, 5, {}, 0, 0},
        {"ReadN without a disc", Disc::None, {}, kReadN, {}, {0x01}, 5, {}, 0, 0},
        {"Play without a disc", Disc::None, {}, kPlay, {}, {0x01}, 5, {}, 0, 0},
        {"Play of a data track", Disc::Cue, {}, kPlay, {0x01}, {0x01, 0x10}, 5, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        if (c.disc == Disc::Cue) insert(discs().set.cue);
        if (c.disc == Disc::BigIso) insert(discs().big_iso);
        for (const Prior& p : c.before) {
            answer(p.cmd, p.params);
            // Commands such as Stop answer twice. Running exactly the time left brings the second
            // interrupt, which must be read and acknowledged here, or the command under test would
            // be queued behind it instead of run.
            if (drive().pending_active) { // its second answer too
                run(uint64_t(drive().pending_delta));
                response();
                ack();
            }
        }
        command(c.cmd, c.params);
        EXPECT_EQ(irq_type(), c.first_type);
        EXPECT_EQ(response(), c.first);
        // Clears the first interrupt, so that a type of 0 below really means that no second one
        // has come.
        ack();
        if (c.second.empty()) {
            // Longer than the largest delay in the table, ReadTOC's 30,000,000 cycles, so a late
            // second answer would still be caught.
            run(40000000);
            EXPECT_EQ(irq_type(), 0) << "no second response";
            continue;
        }
        run(c.delay - 1);
        EXPECT_EQ(irq_type(), 0) << "one cycle early";
        run(1);
        EXPECT_EQ(irq_type(), c.second_type);
        EXPECT_EQ(response(), c.second);
    }
}

// The shell bit says the lid is or was open: the first GetStat after a disc
// is in still shows it, and clears it for every later answer. A game that
// waits for the lid to close after a disc change sees it close.
TEST_F(CdromCommands, a_disc_put_in_after_the_drive_saw_none_clears_the_shell_bit_after_one_getstat)
{
    EXPECT_EQ(answer(kGetStat), (Bytes{0x10}));
    EXPECT_EQ(answer(kGetStat), (Bytes{0x10})) << "no disc: still open";
    insert(discs().set.cue);
    // 0x12 is the shell bit 0x10 together with the motor bit 0x02. This answer reports the old lid
    // state and clears it, so the next one is 0x02 alone.
    EXPECT_EQ(answer(kGetStat), (Bytes{0x12})) << "it was open";
    EXPECT_EQ(answer(kGetStat), (Bytes{0x02}));
    // Test 0x04 answers with the status as well, which shows that the bit is gone for other
    // commands and not just for GetStat.
    EXPECT_EQ(answer(kTest, {0x04}), (Bytes{0x02}));
}

// Stop spins the motor down until a command spins it up again: GetStat only
// looks. A read spins it up without a second answer of its own.
TEST_F(CdromCommands, after_stop_only_a_command_that_spins_up_turns_the_motor_bit_on)
{
    insert(discs().set.cue);
    EXPECT_EQ(answer(kGetStat), (Bytes{0x02}));
    EXPECT_EQ(answer(kStop), (Bytes{0x02}));
    // Stop's second answer is due after exactly this delay. It has to be acknowledged before the
    // next command, which would otherwise wait in the queue.
    run(30000);
    EXPECT_EQ(irq_type(), 2);
    EXPECT_EQ(response(), (Bytes{0x00}));
    ack();
    EXPECT_EQ(answer(kGetStat), (Bytes{0x00}));
    EXPECT_EQ(answer(kGetStat), (Bytes{0x00})) << "still off";
    // ReadN's own answer already has the reading bit 0x20 but not yet the motor bit. The GetStat
    // after it shows both, 0x22, and Pause drops the reading bit in its first answer.
    EXPECT_EQ(answer(kReadN), (Bytes{0x20}));
    EXPECT_EQ(answer(kGetStat), (Bytes{0x22})) << "spinning for the read";
    EXPECT_EQ(answer(kPause), (Bytes{0x02}));
}

TEST_F(CdromCommands, a_command_written_before_the_acknowledge_runs_on_it_with_its_own_parameters)
{
    insert(discs().set.cue);
    // Left unacknowledged on purpose: its pending interrupt is what makes the following commands
    // wait.
    command(kGetStat);
    ASSERT_EQ(irq_type(), 3);
    EXPECT_EQ(status() & 0x80, 0) << "nothing queued yet";

    command(kSetmode, {0x80});
    // There is room for one waiting command, so the mode must end up as 0x20 and not 0x80.
    // Getparam at the end tells the two apart.
    command(kSetmode, {0x20}); // replaces the queued one
    EXPECT_EQ(status() & 0x80, 0x80) << "busy while a command waits";
    // The waiting Setmode already holds its parameter. If this byte were added to it, the count
    // would be wrong and the answer an error of type 5.
    port_write(2, 0x55); // belongs to whatever is written next
    // Time alone must not start the waiting command, however long it is; only the acknowledge
    // does.
    run(1000000);
    EXPECT_EQ(irq_type(), 3);
    EXPECT_EQ(response(), (Bytes{0x02})) << "still GetStat's answer";

    // The queued Setmode runs within the acknowledge itself, with no cycles run in between, and
    // raises its own interrupt of type 3. That one needs a second acknowledge.
    ack();
    EXPECT_EQ(status() & 0x80, 0) << "the acknowledge ran it";
    EXPECT_EQ(irq_type(), 3);
    EXPECT_EQ(response(), (Bytes{0x02}));
    ack();
    EXPECT_EQ(answer(kGetparam), (Bytes{0x02, 0x20, 0x00, 0x00, 0x00}));
}

TEST_F(CdromCommands, the_fifos_keep_sixteen_parameters_and_read_zero_past_the_last_response)
{
    // Test takes a sub-function and up to 15 bytes of its own: 0x22 answers
    // the region; a 17th byte in the first place would ask for the date.
    port_write(0, 0);
    // Bit 3 of the status port means that the parameter FIFO is empty and bit 4 that it has room.
    // Bit 5, used further down, means that response bytes are waiting.
    EXPECT_EQ(status() & 0x18, 0x18) << "parameters empty and not full";
    port_write(2, 0x22);
    for (int i = 0; i < 15; ++i) port_write(2, 0x99);
    port_write(2, 0x20); // the 17th is dropped
    // Neither bit is set: the FIFO is not empty and has no room left. The count stays at 16
    // although 17 bytes were written.
    EXPECT_EQ(status() & 0x18, 0x00) << "full";
    EXPECT_EQ(drive().param_count, 16);
    // Written straight to the command port, so that the bytes placed in the FIFO by hand are what
    // Test receives.
    port_write(1, kTest);
    EXPECT_EQ(status() & 0x08, 0x08) << "the command took the parameters";
    EXPECT_EQ(irq_type(), 3);
    EXPECT_EQ(response(), (Bytes{'f', 'o', 'r', ' ', 'U', '/', 'C'})) << "the first sixteen were kept";
    // Reading the seven bytes of the region has emptied the response FIFO; a further read gives 0
    // and not an old byte.
    EXPECT_EQ(status() & 0x20, 0);
    EXPECT_EQ(port_read(1), 0) << "past the last byte";
    ack();

    port_write(0, 0);
    for (uint8_t b : {1, 2, 3}) port_write(2, b);
    EXPECT_EQ(status() & 0x08, 0);
    // No command has taken the three bytes, so the empty bit can only come back through this
    // write.
    ack(0x40); // bit 6 empties the parameter FIFO
    EXPECT_EQ(status() & 0x08, 0x08);
}

TEST_F(CdromCommands, setloc_converts_bcd_and_a_target_more_than_16_sectors_away_takes_the_far_seek)
{
    insert(discs().set.cue);
    setloc(0);
    // The answer holds the track, the index, the time within the track and the time on the disc.
    // Disc time runs 150 frames ahead of the LBA, so LBA 0 is two seconds in.
    EXPECT_EQ(answer(kGetlocP), (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00})) << "00:02:00 is LBA 0";

    struct Case {
        const char* what;
        // Sector the second Setloc names. As the first one names sector 0, it is also the
        // distance: 16 still counts as near.
        uint32_t to;
        // Divides the seek time: 1,806,336 / 4 = 451,584 for a far seek and 2,048 / 4 = 512 for a
        // near one. 0 selects instant mode, where the next field decides.
        int32_t divisor;
        // Used by instant mode only. 17,640 cycles at 32 per frame is 564,480 for the whole frame;
        // shared among 2,000 that would be 282 each, so the lower limit of 500 applies.
        int32_t per_frame;
        uint64_t seek;
    } cases[] = {
        {"10 sectors: near", 10, 1, 32, 2048},
        {"16 sectors: near", 16, 1, 32, 2048},
        {"20 sectors: far", 20, 1, 32, 1806336},
        {"far at divisor 4", 20, 4, 32, 451584},
        {"near at divisor 4", 10, 4, 32, 512},
        {"far in instant mode", 20, 0, 32, 17640},
        {"instant mode never goes below 500", 20, 0, 2000, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        insert(discs().set.cue);
        g_disc_speed_divisor = c.divisor;
        g_instant_max_per_frame = c.per_frame;
        setloc(0);
        setloc(c.to);
        uint8_t type = 0;
        // The first answer shows the seeking bit 0x40, and the second, 0x00, shows that it is
        // cleared on arrival. The motor bit is missing from both because no GetStat came before.
        EXPECT_EQ(answer(kSeekL, {}, &type), (Bytes{0x40}));
        EXPECT_EQ(type, 3);
        run(c.seek - 1);
        EXPECT_EQ(irq_type(), 0);
        run(1);
        EXPECT_EQ(irq_type(), 2);
        EXPECT_EQ(response(), (Bytes{0x00}));
    }
}

TEST_F(CdromCommands, an_interrupt_reaches_i_stat_once_enabled_and_5000_cycles_after_it_was_set)
{
    struct Case {
        const char* what;
        // The bits are matched against the type number itself. GetStat raises type 3, binary 011,
        // so 0x04 shares no bit with it and the interrupt never gets through.
        uint8_t enable;
        uint64_t enable_at; // cycles after the command
        // The 5,000 cycles run from the moment the interrupt is set, not from the enabling.
        // Enabling at 2,000 leaves 3,000 to wait, while enabling at 9,000 leaves nothing.
        uint64_t presented; // cycles after the command; 0: never
    } cases[] = {
        {"enabled before it was set", 0x1F, 0, 5000},
        {"enabled 2,000 cycles after", 0x1F, 2000, 5000},
        {"enabled 9,000 cycles after: at once", 0x1F, 9000, 9000},
        {"never enabled", 0x00, 0, 0},
        {"enable bits that miss its type", 0x04, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        // 0 in the table means that the bits are written before the command, so that they are in
        // place when the interrupt is set.
        if (c.enable_at == 0) enable_irqs(c.enable);
        command(kGetStat);
        if (c.enable_at != 0) {
            run(c.enable_at);
            EXPECT_EQ(i_stat & 4u, 0u);
            enable_irqs(c.enable);
            // The 5,000 cycles have already passed, so I_STAT bit 2 must be up straight after the
            // enabling write, without running a cycle.
            if (c.presented == c.enable_at) {
                EXPECT_EQ(i_stat & 4u, 4u);
                continue;
            }
        }
        if (c.presented == 0) {
            run(1000000);
            EXPECT_EQ(i_stat & 4u, 0u);
            EXPECT_EQ(irq_type(), 3) << "the interrupt stays set";
            continue;
        }
        run(c.presented - c.enable_at - 1);
        EXPECT_EQ(i_stat & 4u, 0u);
        run(1);
        EXPECT_EQ(i_stat & 4u, 4u);
        // Only I_STAT is cleared here; the drive's own interrupt stays unacknowledged. It must not
        // set the bit a second time, or a game would take one answer for two.
        i_stat = 0;
        run(100000);
        EXPECT_EQ(i_stat & 4u, 0u) << "raised once until acknowledged";
    }
}

TEST_F(CdromCommands, the_pause_delay_grows_with_the_head_position_without_overflowing)
{
    struct Case {
        const char* what;
        uint32_t lba;
        uint8_t mode;
        // At double speed this is lba * 42596 / 4500 + 1124584, with the division rounded down;
        // single speed doubles the finished sum. For LBA 1,000 that is 9,465 + 1,124,584 =
        // 1,134,049. At LBA 200,000 the product is 8,519,200,000, more than 32 bits hold, so it
        // needs 64-bit arithmetic to come out as 3,017,739.
        uint64_t delay;
    } cases[] = {
        {"LBA 1,000 at double speed", 1000, kModeDouble, 1000ull * 42596 / 4500 + 1124584},
        {"LBA 1,000 at single speed", 1000, 0, 2 * (1000ull * 42596 / 4500 + 1124584)},
        {"LBA 200,000 at double speed", 200000, kModeDouble, 3017739},
        {"LBA 200,000 at single speed", 200000, 0, 6035478},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        insert(discs().big_iso);
        // The drive has to be reading for this delay to apply; pausing an idle drive takes just
        // 5,000 cycles.
        start_read(c.lba, c.mode);
        uint8_t type = 0;
        answer(kPause, {}, &type);
        EXPECT_EQ(type, 3);
        run(c.delay - 1);
        EXPECT_EQ(irq_type(), 0);
        run(1);
        EXPECT_EQ(irq_type(), 2);
    }
}

} // namespace
