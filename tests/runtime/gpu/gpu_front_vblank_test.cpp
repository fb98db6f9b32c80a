// The vertical-blank tick and the present: the per-frame state it advances,
// the interrupt it raises, the direct present through the game host's
// presenter and the deferred present of a netplay session with its holds
// (exception handler, memory-card traffic, two guest resume points).
#include "tests/runtime/gpu/gpu_front_fixture.h"

#include "runtime/core/timing/clock.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/machine_links.h"
#include "runtime/devices/sio.h"
#include "runtime/gpu/gpu_front_links.h"

using namespace gpu_front_test;

namespace {

int s_presents = 0;
void count_present() { ++s_presents; }

// Adds to the base fixture the state that can hold back a present: the exception flag, the three
// resume addresses, the card progress counter and the armed hold. A value left from an earlier
// test would otherwise delay a present that the next test expects at once.
class GpuVblank : public GpuFront {
protected:
    void SetUp() override
    {
        GpuFront::SetUp();
        s_presents = 0;
        in_exception = 0;
        s_compiled_interrupt_resume_pc = 0;
        s_last_interrupt_check_pc = 0;
        g_last_good_bb_pc = 0;
        sio_trace_seq = 0;
        s_hold_armed = false;
    }
    void TearDown() override
    {
        in_exception = 0;
        GpuFront::TearDown();
    }
};

TEST_F(GpuVblank, a_tick_without_a_presenter_still_advances_the_frame_and_raises_vblank)
{
    const uint32_t stat = gpu_read_gpustat();
    gpu_vblank_tick();
    // XOR leaves only the bits that changed, so the test passes whichever value bit 31 had before
    // the tick.
    EXPECT_EQ((gpu_read_gpustat() ^ stat) >> 31, 1u) << "the line flag toggles";
    EXPECT_EQ(i_stat & 1u, 1u);
    EXPECT_FALSE(s_present_pending);
}

TEST_F(GpuVblank, the_vblank_interrupt_reaches_cause_when_unmasked)
{
    i_mask = 1;
    // Cause is cleared first, so bit 10, the CPU's line for the interrupt controller, can only
    // have been set by the tick.
    g_mini_cpu.cop0[kCop0Cause] = 0;
    gpu_vblank_tick();
    EXPECT_EQ(g_mini_cpu.cop0[kCop0Cause] & (1u << 10), 1u << 10);
}

TEST_F(GpuVblank, each_tick_presents_once_outside_netplay)
{
    vblank_callback = count_present;
    gpu_vblank_tick();
    gpu_vblank_tick();
    EXPECT_EQ(s_presents, 2);
    EXPECT_FALSE(s_present_pending);
}

TEST_F(GpuVblank, the_clock_ticks_the_gpu_once_per_frame)
{
    vblank_callback = count_present;
    // The extra 100 cycles carry the clock past the third frame boundary but nowhere near a
    // fourth. All three ticks are delivered by a single service call and must not be merged into
    // one.
    psx_advance_cycles(kPsxCyclesPerFrame * 3 + 100);
    psx_devices_service_to_now();
    EXPECT_EQ(s_presents, 3);
}

TEST_F(GpuVblank, interlaced_fields_follow_the_line_flag)
{
    gpu_write_gp1(0x08000024u); // interlaced 480 lines
    const int before = lcf;
    gpu_vblank_tick();
    // The field takes the line flag's value from before the tick toggles it, so the first tick
    // yields the old flag and the second its opposite.
    EXPECT_EQ(interlace_field, before);
    gpu_vblank_tick();
    EXPECT_EQ(interlace_field, before ^ 1);
}

TEST_F(GpuVblank, offset_statistics_roll_only_from_frames_that_set_an_offset)
{
    // The y offset is an 11-bit signed field starting at bit 11. -8 is sent as 0x7F8 and must come
    // back as -8, which shows the sign being extended before the minimum is taken.
    gp0(0xE5000000u | (uint32_t(-8 & 0x7FF) << 11));
    gp0(0xE5000000u | (20u << 11));
    gpu_vblank_tick();
    EXPECT_EQ(g_doff_min_last, -8);
    EXPECT_EQ(g_doff_max_last, 20);
    EXPECT_EQ(g_doff_cnt_last, 2u);
    EXPECT_EQ(g_doff_cnt_this, 0u);
    gpu_vblank_tick(); // a frame without E5h keeps the last values
    EXPECT_EQ(g_doff_min_last, -8);
    EXPECT_EQ(g_doff_cnt_last, 2u);
}

TEST_F(GpuVblank, two_netplay_ticks_before_a_flush_present_once)
{
    g_stub.netplay_live = 1;
    vblank_callback = count_present;
    gpu_vblank_tick();
    gpu_vblank_tick();
    EXPECT_EQ(s_presents, 0);
    // The pending present is a flag and not a count, so the second tick adds nothing and one flush
    // uses it up. The extra flush further down then finds no work.
    EXPECT_TRUE(s_present_pending);
    gpu_vblank_flush_present();
    EXPECT_EQ(s_presents, 1);
    EXPECT_FALSE(s_present_pending);
    gpu_vblank_flush_present();
    EXPECT_EQ(s_presents, 1);
}

TEST_F(GpuVblank, a_pending_present_waits_out_a_running_exception_handler)
{
    g_stub.netplay_live = 1;
    vblank_callback = count_present;
    gpu_vblank_tick();
    in_exception = 1;
    // A held flush returns with the flag still set, so the present is delayed and not lost; the
    // next flush after the handler ends delivers it.
    gpu_vblank_flush_present();
    EXPECT_EQ(s_presents, 0);
    EXPECT_TRUE(s_present_pending);
    in_exception = 0;
    gpu_vblank_flush_present();
    EXPECT_EQ(s_presents, 1);
}

TEST_F(GpuVblank, presents_wait_at_the_two_guest_resume_points)
{
    // The first non-zero address of compiled, last check and last good decides, in that order. In
    // the fourth case 0x80010000 is taken and the held address behind it is ignored, so the
    // present goes ahead. With all three at zero nothing is held.
    struct Case {
        uint32_t compiled, last_check, last_good;
        bool held;
    } cases[] = {
        {0x8006CD54u, 0, 0, true},           {0, 0x800768C8u, 0, true},  {0, 0, 0x8006CD54u, true},
        {0x80010000u, 0x8006CD54u, 0, false}, {0, 0x80010000u, 0x800768C8u, false}, {0, 0, 0, false},
    };
    g_stub.netplay_live = 1;
    vblank_callback = count_present;
    for (const Case& c : cases) {
        s_presents = 0;
        // Set again for each case, because a case that presents clears the flag and would leave
        // the next one with nothing to hold.
        s_present_pending = true;
        s_compiled_interrupt_resume_pc = c.compiled;
        s_last_interrupt_check_pc = c.last_check;
        g_last_good_bb_pc = c.last_good;
        gpu_vblank_flush_present();
        EXPECT_EQ(s_presents, c.held ? 0 : 1) << std::hex << c.compiled << " " << c.last_check << " " << c.last_good;
    }
}

TEST_F(GpuVblank, card_traffic_holds_the_present_until_ten_frames_pass_without_progress)
{
    g_stub.netplay_live = 1;
    mc_slots[1].state = 7; // a card command parked for pad traffic is in flight too
    vblank_callback = count_present;
    s_present_pending = true;
    psx_cycle_count = 1000;
    gpu_vblank_flush_present(); // arms the hold
    EXPECT_EQ(s_presents, 0);
    psx_cycle_count = 1000 + kPsxCardHoldCycles - 1;
    gpu_vblank_flush_present();
    EXPECT_EQ(s_presents, 0);
    // Without this change the present would be released at 1000 + kPsxCardHoldCycles. The new
    // sequence number moves the start of the wait to that moment, so release comes one full period
    // later, at 1000 + 2 * kPsxCardHoldCycles.
    sio_trace_seq = 1; // progress restarts the wait
    psx_cycle_count = 1000 + kPsxCardHoldCycles;
    gpu_vblank_flush_present();
    EXPECT_EQ(s_presents, 0);
    psx_cycle_count = 1000 + 2 * kPsxCardHoldCycles;
    gpu_vblank_flush_present();
    EXPECT_EQ(s_presents, 1) << "exactly 5,644,800 cycles without progress release it";

    s_present_pending = true;
    // With no command in flight the next flush presents without any wait and also disarms the
    // hold, so later traffic starts a full period of its own.
    mc_slots[1].state = 0;
    gpu_vblank_flush_present();
    EXPECT_EQ(s_presents, 2);
    EXPECT_FALSE(s_hold_armed);
}

TEST_F(GpuVblank, a_presenter_that_rearms_the_present_is_called_again_in_the_same_flush)
{
    g_stub.netplay_live = 1;
    // Being static lets the lambda use it without a capture, which it needs to convert to a plain
    // function pointer. The value is assigned separately so that a repeated run starts from 2
    // again. Calls one and two set the flag again and the third does not, giving three presents.
    static int rearms;
    rearms = 2;
    vblank_callback = [] {
        ++s_presents;
        if (rearms-- > 0) s_present_pending = true;
    };
    s_present_pending = true;
    gpu_vblank_flush_present();
    EXPECT_EQ(s_presents, 3);
    EXPECT_FALSE(s_present_pending);
    // The guard has to be down again afterwards, or later flushes would still look like nested
    // ones.
    EXPECT_FALSE(s_flushing_present);
}

} // namespace
