// The serial port seen from the guest: the byte pacing against the clock, the
// buffer of one byte, the acknowledge with its interrupt and its two visible
// STAT reads, deselect, CTRL's acknowledge and reset bits, transmit enable,
// the synchronous pad mode and the distance to the next port event.
#include "tests/runtime/devices/sio_fixture.h"

using namespace sio_test;

namespace {

using SioPort = SioTest;

// Two delays follow each other here: the shift, after which the answer is in the receiver, and
// then the acknowledge delay of 170 cycles, after which the interrupt is raised. Each edge is
// pinned by running to one cycle short of it, checking, and running one more.
TEST_F(SioPort, a_pad_byte_answers_after_the_shift_and_interrupts_170_cycles_later)
{
    mini_host_plug_pad(0);
    ctrl(kCtrlPort1);
    data(0x01);
    run(kSioShiftCycles - 1);
    EXPECT_EQ(stat() & 0x7u, 0u) << "still shifting";
    run(1);
    EXPECT_EQ(stat() & 0x7u, 0x7u);
    EXPECT_EQ(rx(), 0xFFu);
    EXPECT_EQ(stat() & kSioStatRxReady, 0u) << "reading DATA empties the receiver";
    run(kSioAckDelayCycles - 1);
    EXPECT_EQ(i_stat & 0x80u, 0u);
    EXPECT_EQ(sio_stat & 0x280u, 0u);
    run(1);
    EXPECT_EQ(i_stat & 0x80u, 0x80u) << "raised on its cycle, before any register read";
    // The braces evaluate left to right, so these are three register reads in order. Bit 7 (0x80)
    // is gone on the third while bit 9 (0x200) stays latched. The checks above look at sio_stat
    // itself, because register reads use up the two visible ones.
    const uint16_t reads[3] = {stat(), stat(), stat()};
    EXPECT_EQ(reads[0] & 0x280u, 0x280u);
    EXPECT_EQ(reads[1] & 0x280u, 0x280u);
    EXPECT_EQ(reads[2] & 0x280u, 0x200u) << "the acknowledge shows for two reads";
}

TEST_F(SioPort, a_byte_written_during_a_shift_is_buffered_and_a_third_is_dropped)
{
    mini_host_plug_pad(0);
    ctrl(kCtrlPort1);
    data(0x01);
    run(100);
    data(0x42);
    EXPECT_EQ(stat() & kSioStatTxDone, 0u);
    data(0x00); // nowhere to go
    // 100 cycles of the first shift have already run, so this ends exactly on its last cycle.
    run(kSioShiftCycles - 100);
    EXPECT_EQ(rx(), 0xFFu);
    // The second shift starts on the cycle the first one ends and does not wait for the first
    // byte's acknowledge, so its answer is due one full shift later.
    run(kSioShiftCycles - 1);
    EXPECT_EQ(sio_trace_seq, 1u);
    run(1);
    EXPECT_EQ(rx(), 0x41u) << "the buffered byte shifts right after the first";
    run(4 * kSioShiftCycles);
    EXPECT_EQ(sio_trace_seq, 2u) << "the third byte never reached the pad";
    // The counter takes in each write to DATA, the dropped one included, while sio_trace_seq
    // counts the bytes that were answered.
    EXPECT_EQ(sio_tx_writes, 3u);
}

// Select dropped while a card's acknowledge is on its way: it is presented at
// once. Dropping transmit enable in the same write drops it first, and a
// pad's acknowledge goes with its selection.
TEST_F(SioPort, deselecting_presents_a_pending_card_acknowledge_at_once)
{
    struct Case {
        const char* what;
        bool card;
        // 0x1001 clears the select bit but keeps transmit enable (bit 0); 0x0000 clears both.
        uint16_t deselect; // the CTRL written
        bool raised;       // I_STAT bit 7 right after it
    } cases[] = {
        {"card: presented at once", true, 0x1001u, true},
        {"card, transmit enable dropped as well", true, 0x0000u, false},
        {"pad: dropped with the selection", false, 0x1001u, false},
    };
    const Bytes img = formatted_card();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sio_reset();
        i_stat = 0;
        if (c.card) {
            mini_host_insert_card(0, img.data());
        } else {
            mini_host_plug_pad(0);
        }
        ctrl(kCtrlPort1);
        // The first byte picks the device: 0x81 addresses the card and 0x01 the pad, so it decides
        // whose acknowledge is pending at the deselect.
        data(c.card ? 0x81 : 0x01);
        run(kSioShiftCycles);
        ASSERT_EQ(sio_pending_ack, 1);
        ASSERT_EQ(i_stat & 0x80u, 0u);
        ctrl(c.deselect);
        EXPECT_EQ((i_stat & 0x80u) != 0, c.raised);
        EXPECT_EQ((sio_stat & 0x280u) == 0x280u, c.raised);
        // Long enough for an acknowledge still scheduled to arrive. In the two dropped cases it
        // would set the bit here; in the first the bit stays set because nothing has acknowledged
        // I_STAT.
        run(kSioAckDelayCycles);
        EXPECT_EQ((i_stat & 0x80u) != 0, c.raised) << "nothing comes later";
        EXPECT_EQ(g_sio_timing_active, 0);
        EXPECT_EQ(mc_state, 0);
        EXPECT_EQ(active_device, kSioDeviceNone);
    }
}

TEST_F(SioPort, ctrl_acknowledge_clears_stat_bits_7_and_9_only)
{
    mini_host_plug_pad(0);
    ctrl(kCtrlPort1);
    data(0x01);
    run(kByteCycles);
    ASSERT_EQ(sio_stat & 0x280u, 0x280u);
    // The whole register is kept, so the comparison also shows that the other bits, such as
    // receiver ready, survive the acknowledge.
    const uint16_t before = sio_stat;
    ctrl(kCtrlPort1 | kSioCtrlAck);
    EXPECT_EQ(sio_stat, before & ~0x280u);
    EXPECT_EQ(i_stat & 0x80u, 0x80u) << "the interrupt controller is the guest's to acknowledge";
    EXPECT_EQ(stat() & 0x80u, 0u);
}

TEST_F(SioPort, transmit_enable_gates_and_drops_the_traffic)
{
    mini_host_plug_pad(0);
    // Without transmit enable a byte goes nowhere.
    ctrl(kCtrlPort1 & ~kSioCtrlTxEnable);
    data(0x01);
    EXPECT_EQ(g_sio_timing_active, 0);
    // The write is counted even though the byte is not sent.
    EXPECT_EQ(sio_tx_writes, 1u);
    // Dropping transmit enable mid-shift drops the shift and the buffered byte.
    ctrl(kCtrlPort1);
    data(0x01);
    data(0x42);
    run(500);
    ctrl(kCtrlPort1 & ~kSioCtrlTxEnable);
    EXPECT_EQ(g_sio_timing_active, 0);
    EXPECT_EQ(stat() & kStatIdleBits, kStatIdleBits);
    // More than the shift and the buffered byte would have needed together, so a sequence still at
    // 0 means neither reached the pad.
    run(4 * kSioShiftCycles);
    EXPECT_EQ(sio_trace_seq, 0u);
    EXPECT_EQ(i_stat & 0x80u, 0u);
}

TEST_F(SioPort, ctrl_reset_returns_the_port_and_both_protocols_to_idle)
{
    mini_host_plug_pad(0);
    // MODE and the register at 0x1F80104E get values other than zero so that their clearing by the
    // reset can be seen.
    psx_write_word(kMode, 0x004Du);
    g_mini_cpu.write16(0x1F80104Eu, 0x0088u);
    ctrl(kCtrlPort1);
    // Two acknowledged bytes bring the pad to state 2, and a third is then left shifting. The
    // reset thus meets set registers, a running shift and a half-finished command at once.
    for (uint8_t b : {0x01, 0x42}) {
        data(b);
        run(kByteCycles);
        acknowledge(kCtrlPort1);
    }
    ASSERT_EQ(pad_state, 2u);
    data(0x00);
    ctrl(kSioCtrlReset);
    EXPECT_EQ(stat(), 0x0005u);
    EXPECT_EQ(psx_read_half(kMode), 0u);
    EXPECT_EQ(psx_read_half(kCtrl), 0u);
    EXPECT_EQ(psx_read_half(0x1F80104Eu), 0u);
    EXPECT_EQ(g_sio_timing_active, 0);
    EXPECT_EQ(pad_state, 0u);
    // Time enough for the third byte's shift and acknowledge, had either outlived the reset.
    run(2 * kByteCycles);
    EXPECT_EQ(i_stat & 0x80u, 0u);
}

TEST_F(SioPort, the_synchronous_pad_mode_answers_at_once_and_acknowledges_a_byte_time_later)
{
    struct Case {
        const char* env;
        bool answered_at_once;
    } cases[] = {{"1", true}, {nullptr, false}, {"0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "unset");
        if (c.env) {
            setenv("PSX_SIO_PAD_SYNC_RX", c.env, 1);
        } else {
            unsetenv("PSX_SIO_PAD_SYNC_RX");
        }
        sio_reset(); // the switch is read again
        i_stat = 0;
        mini_host_plug_pad(0);
        ctrl(kCtrlPort1);
        data(0x01);
        // No cycle has run since the write, so a sequence of 1 here means the pad answered within
        // the write itself.
        EXPECT_EQ(sio_trace_seq == 1u, c.answered_at_once);
        // Both delays count from the write to DATA. Without the mode it is the shift plus the
        // acknowledge delay; with it there is no shift to wait for. "0" behaves like unset.
        const uint32_t ack_at = c.answered_at_once ? kSioSyncAckCycles : kByteCycles;
        run(ack_at - 1);
        EXPECT_EQ(i_stat & 0x80u, 0u);
        run(1);
        EXPECT_EQ(i_stat & 0x80u, 0x80u);
        EXPECT_EQ(rx(), 0xFFu);
    }
}

TEST_F(SioPort, the_next_port_event_is_the_nearest_unmasked_one)
{
    // The port's variables are set by hand, which allows combinations that are awkward to reach
    // through the registers. The result is the smallest count among the sources that are active:
    // 30, 40 and 90 give 30, and without the first, 40. 0xFFFFFFFF stands for no event.
    struct Case {
        const char* what;
        // The port's interrupt is bit 7, so 0x7F enables each lower source but not this one.
        uint32_t mask;
        int irq_pending, countdown, timing, ack, ack_left, shift, shift_left;
        uint32_t expected;
    } cases[] = {
        {"masked", 0x7Fu, 1, 5, 1, 1, 40, 1, 90, 0xFFFFFFFFu},
        {"nothing outstanding", 0x80u, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFFu},
        {"counted interrupt", 0x80u, 1, 5, 0, 0, 0, 0, 0, 5},
        {"acknowledge", 0x80u, 0, 0, 1, 1, 40, 1, 90, 40},
        {"shift", 0x80u, 0, 0, 1, 0, 0, 1, 90, 90},
        {"pacing ignored without timing", 0x80u, 0, 0, 0, 1, 40, 1, 90, 0xFFFFFFFFu},
        {"the least of all", 0x80u, 1, 30, 1, 1, 40, 1, 90, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sio_irq_pending = c.irq_pending;
        sio_irq_countdown = c.countdown;
        g_sio_timing_active = c.timing;
        sio_pending_ack = c.ack;
        sio_ack_remaining = c.ack_left;
        sio_shift_active = c.shift;
        sio_shift_remaining = c.shift_left;
        EXPECT_EQ(sio_cycles_to_irq(c.mask), c.expected);
    }
}

TEST_F(SioPort, registers_store_what_is_written_and_the_rest_reads_zero)
{
    psx_write_word(kMode, 0x1234004Du);
    g_mini_cpu.write16(0x1F80104Eu, 0x0088u);
    // Neither transmit enable, select nor reset is set in this value, so it is stored without
    // starting or clearing anything.
    ctrl(0x2000u);
    EXPECT_EQ(psx_read_half(kMode), 0x004Du);
    EXPECT_EQ(psx_read_half(kCtrl), 0x2000u);
    EXPECT_EQ(psx_read_half(0x1F80104Eu), 0x0088u);
    EXPECT_EQ(psx_read_half(0x1F80104Cu), 0u);
    EXPECT_EQ(psx_read_word(0x1F801058u), 0u) << "the second port has no device";
    EXPECT_EQ(stat(), 0x0005u);
}

} // namespace
