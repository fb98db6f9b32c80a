// The card interrupt hand-off: the two rules for card acknowledges (a stale
// SPU request cleared, an acknowledge waiting while interrupt 7 is still
// pending) and the switchable unstick workaround (I_MASK bit-7 clears refused
// during a stall, re-asserts at a bounded rate, a torn read re-asserted).
#include "tests/runtime/devices/sio_fixture.h"

#include "runtime/core/exceptions.h"

using namespace sio_test;

namespace {

// The guest's card driver words: A (signed) and C show a stall when A >= 0
// and C = 0; B != 0 asks for a re-assert.
constexpr uint32_t kWordA = 0x800A6C10u;
constexpr uint32_t kWordB = 0x800B4E30u;
constexpr uint32_t kWordC = 0x800B4E38u;

class SioHandoff : public SioTest {
protected:
    Bytes img = formatted_card();

    void SetUp() override
    {
        SioTest::SetUp();
        mini_host_insert_card(0, img.data());
    }

    // A card acknowledge 1,258 cycles ahead: the address byte is sent and
    // shifted, the acknowledge waits its 170 cycles.
    static void card_address_byte()
    {
        ctrl(kCtrlPort1);
        data(0x81);
        run(kSioShiftCycles);
        ASSERT_EQ(sio_pending_ack, 1);
    }

    // The guest clears I_MASK bit 7 the way its driver does.
    static void guest_masks_irq7() { psx_write_word(kIMask, i_mask & ~0x80u); }
};

TEST_F(SioHandoff, a_card_acknowledge_waits_while_interrupt_7_is_pending_and_raises_at_the_next_attempt)
{
    card_address_byte();
    i_stat |= 0x80u; // the previous interrupt 7, not yet acknowledged
    run(kSioAckDelayCycles);
    EXPECT_EQ(sio_pending_ack, 1) << "deferred";
    EXPECT_EQ(sio_stat & 0x280u, 0x080u) << "STAT shows the acknowledge, no interrupt request";
    run(40);
    psx_write_word(kIStat, ~0x80u); // the guest acknowledges 40 cycles after the first attempt
    EXPECT_EQ(i_stat & 0x80u, 0u);
    run(7);
    EXPECT_EQ(i_stat & 0x80u, 0u);
    run(1);
    EXPECT_EQ(i_stat & 0x80u, 0x80u) << "raised at the attempt 48 cycles after the first";
    EXPECT_EQ(sio_stat & 0x280u, 0x280u);
    EXPECT_EQ(sio_pending_ack, 0);
}

TEST_F(SioHandoff, a_card_acknowledge_clears_a_pending_spu_request_and_a_pad_acknowledge_does_not)
{
    struct Case {
        const char* what;
        bool card;
        uint32_t bit9_after;
    } cases[] = {{"card", true, 0}, {"pad", false, 0x200u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sio_reset();
        mini_host_plug_pad(0);
        ctrl(kCtrlPort1);
        data(c.card ? 0x81 : 0x01);
        run(kSioShiftCycles);
        i_stat = 0x200u;
        run(kSioAckDelayCycles);
        EXPECT_EQ(i_stat, 0x80u | c.bit9_after);
        ctrl(0);
        i_stat = 0;
    }
}

// With the watch armed by a card command byte and the driver's words showing
// a stall, 33 clears of I_MASK bit 7 in a row: the first 32 are refused.
TEST_F(SioHandoff, of_33_imask_clears_during_a_stall_the_first_32_are_refused)
{
    struct Case {
        const char* what;
        const char* env;
        int refused;
    } cases[] = {{"switch on", nullptr, 32}, {"switch off", "0", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.env) setenv("PSX_ZOR_CARD_UNSTICK", c.env, 1);
        sio_reset();
        ctrl(kCtrlPort1);
        data(0x81); // arms the watch
        ctrl(0);
        int refused = 0;
        for (int i = 0; i < 33; ++i) {
            i_mask = 0x81u;
            i_stat = 0;
            guest_masks_irq7();
            if (i_mask & 0x80u) {
                ++refused;
                EXPECT_EQ(i_stat & 0x80u, 0x80u) << "a refused clear makes the interrupt visible";
            }
        }
        EXPECT_EQ(refused, c.refused);
        unsetenv("PSX_ZOR_CARD_UNSTICK");
    }
    // No stall, no refusal: the driver's completion word is set.
    sio_reset();
    psx_write_word(kWordC, 1);
    ctrl(kCtrlPort1);
    data(0x81);
    ctrl(0);
    i_mask = 0x81u;
    guest_masks_irq7();
    EXPECT_EQ(i_mask, 0x01u);
}

// A closed card transaction leaves the check pending; while the words show a
// stall and B asks for it, interrupt 7 is re-asserted at most every 17,640
// cycles and at most 128 times. The port's own accesses run the check.
TEST_F(SioHandoff, re_asserts_come_at_least_17640_cycles_apart_and_stop_after_128)
{
    constexpr uint32_t kStep = 441; // a fortieth of the spacing
    psx_write_word(kWordB, 1);
    exchange({0x81, 'S', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); // its close re-asserts once
    ASSERT_EQ(s_zor_unstick_pending, 1u);
    in_exception = 1; // no vertical blank runs the check meanwhile
    int reasserts = 1;
    uint64_t last = 0;
    i_mask = i_stat = 0;
    for (int i = 0; i < 140 * 40; ++i) {
        run(kStep);
        stat();
        if (!(i_stat & 0x80u)) continue;
        EXPECT_EQ(i_mask & 0x80u, 0x80u);
        const uint64_t now = psx_current_time();
        if (last) {
            EXPECT_GE(now - last, 17640u);
            EXPECT_LT(now - last, 17640u + kStep);
        }
        last = now;
        ++reasserts;
        i_mask = i_stat = 0;
    }
    in_exception = 0;
    EXPECT_EQ(reasserts, 128);
    EXPECT_EQ(s_zor_unstick_pending, 0u);
}

TEST_F(SioHandoff, a_resolved_transfer_ends_the_check_without_a_re_assert)
{
    psx_write_word(kWordB, 1);
    psx_write_word(kWordA, 0xFFFFFFFFu); // A < 0: the driver is done
    exchange({0x81, 'S', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    i_mask = i_stat = 0;
    zor_card_unstick_maybe();
    EXPECT_EQ(s_zor_unstick_pending, 0u);
    EXPECT_EQ(i_stat & 0x80u, 0u);
}

// A read torn off after its command byte: the driver waits for an interrupt
// that never comes, so it is raised (and I_MASK bit 7 enabled) at once.
TEST_F(SioHandoff, a_torn_read_is_re_asserted_at_once_unless_the_switch_is_off)
{
    struct Case {
        const char* env;
        bool reasserted;
    } cases[] = {{nullptr, true}, {"0", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "unset");
        if (c.env) setenv("PSX_ZOR_CARD_UNSTICK", c.env, 1);
        sio_reset();
        exchange({0x81, 'R', 0x00}, kCtrlPort1, false);
        i_mask = i_stat = 0;
        ctrl(0); // torn off
        EXPECT_EQ((i_stat & 0x80u) != 0, c.reasserted);
        EXPECT_EQ((i_mask & 0x80u) != 0, c.reasserted);
        unsetenv("PSX_ZOR_CARD_UNSTICK");
    }
}

// A rollback or a rewind replays the workaround from a saved state: a torn
// read's pulse, the re-asserts of its pending period, the refused I_MASK
// clears, saved and loaded in the first hold and cool-down, later cool-downs
// and near the re-assert limit, after running far enough ahead that the
// workaround's counts and cool-down have moved on.
TEST_F(SioHandoff, a_loaded_state_replays_the_workaround_as_the_straight_run)
{
    constexpr uint32_t kStep = 441; // a fortieth of the re-assert spacing
    const auto restart = [] {
        restart_port_and_clock();
        psx_write_word(kWordB, 1);
    };
    const auto step = [](int i, std::vector<std::string>& log) {
        std::string seen;
        if (i == 0) {
            exchange({0x81, 'R', 0x00}, kCtrlPort1, false);
            i_mask = i_stat = 0;
            ctrl(0); // torn off: pulsed at once, the check pending
        } else {
            run(kStep);
            stat(); // the port's own access runs the check
        }
        seen += (i_stat & 0x80u) ? "7" : "-";
        psx_write_word(kIStat, ~0x80u);
        i_mask = 0x81u;
        guest_masks_irq7(); // refused while the stall is held
        seen += (i_mask & 0x80u) ? "h" : "-";
        i_mask = 0;
        psx_write_word(kIStat, ~0x80u);
        log.push_back(seen + "@" + std::to_string(psx_current_time()));
    };
    expect_replay_unchanged(5300, {1, 10, 31, 45, 1000, 5050}, 200, restart, step);
    expect_replay_unchanged(5300, {20, 2500}, 2000, restart, step);
}

} // namespace
