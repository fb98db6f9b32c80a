// The master clock: batching, the device service step (order, horizon,
// catch-up splitting, the 16,384-cycle planning limit), the netplay pump
// cadence, the conservative path and the resynchronisation after a load.
#include <gtest/gtest.h>

#include <random>

#include "runtime/core/machine_links.h"
#include "runtime/core/psx_core.h"
#include "runtime/core/timing/timers.h"
#include "runtime/devices/devices_internal.h"
#include "runtime/devices/sio.h"
#include "runtime/gpu/gpu_front.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { mini_host_reset(); }
    void TearDown() override
    {
        g_sio_timing_active = 0;
        g_event_step_conservative = 0;
        in_exception = 0;
        vblank_callback = nullptr;
    }

    // Installed as the GPU's presenter: the vblank tick hands over its frame
    // last, so this entry marks where the tick ran among the device steps.
    static void note_present() { stub_note("vblank_callback"); }

    // A CD-ROM DMA transfer that moves one word on every device step: its
    // stores show where DMA ran among the stand-ins' calls.
    static void start_cd_dma(uint32_t words)
    {
        s_sector_ring[0].count = int32_t(4 * words);
        s_sector_ring[0].read_index = 0;
        request_reg = 0x80u;
        dma_write_masked(0x1F8010F0u, 1u << 15, 0xFFFFFFFFu);                 // DPCR: channel 3 on
        dma_write_masked(0x1F8010B0u, 0x1000u, 0xFFFFFFFFu);                 // MADR
        dma_write_masked(0x1F8010B4u, words, 0xFFFFFFFFu);                   // BCR
        dma_write_masked(0x1F8010B8u, 0x01000000u, 0xFFFFFFFFu);             // CHCR: to RAM, start
    }

    // A GPU transfer of `cycles` NOP words completes that many cycles after
    // its start; ~0 leaves the controller idle.
    static void arm_dma_completion(uint32_t cycles)
    {
        dma_reset();
        if (cycles == ~0u) return;
        dma_write_masked(0x1F8010F0u, 1u << 11, 0xFFFFFFFFu);                 // DPCR: channel 2 on
        dma_write_masked(0x1F8010A4u, 0x10000u | cycles, 0xFFFFFFFFu);       // BCR: 1 block
        dma_write_masked(0x1F8010A8u, 0x01000201u, 0xFFFFFFFFu);             // CHCR: block, to GPU, start
    }

    // The device steps the stand-ins saw, as cycle counts of cdrom_advance.
    static std::vector<uint32_t> steps()
    {
        std::vector<uint32_t> out;
        for (const StubCall& c : g_stub.calls) {
            if (c.what == "cdrom_advance") out.push_back(c.arg0);
        }
        return out;
    }
};

TEST_F(ClockTest, small_charges_batch_until_the_service_point_then_fold_at_once)
{
    psx_cycle_count = 1000;
    psx_devices_service_to_now(); // devices synced at 1,000
    psx_next_service_cycle = 1030;
    g_stub.calls.clear();
    psx_cyc_charge(10);
    psx_cyc_charge(10);
    EXPECT_EQ(psx_cycle_count, 1000u);
    EXPECT_EQ(g_psx_cyc_batch, 20u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 30u);
    EXPECT_EQ(psx_current_time(), 1020u);
    EXPECT_TRUE(g_stub.calls.empty());
    psx_cyc_charge(10);
    EXPECT_EQ(psx_cycle_count, 1030u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    EXPECT_EQ(steps(), std::vector<uint32_t>{30});
}

TEST_F(ClockTest, a_published_block_accumulator_takes_charges_and_is_folded_by_register_access)
{
    uint32_t acc = 0;
    g_psx_cyc_local_acc = &acc;
    psx_cyc_charge(7);
    psx_cyc_charge(5);
    EXPECT_EQ(acc, 12u);
    EXPECT_EQ(psx_current_time(), 12u);
    psx_devices_mmio_sync();
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(g_psx_cyc_local_acc, &acc);
    EXPECT_EQ(psx_cycle_count, 12u);
    g_psx_cyc_local_acc = nullptr;
}

TEST_F(ClockTest, a_device_event_inside_a_catch_up_is_reached_on_a_cycle_of_its_own)
{
    psx_devices_service_to_now();
    g_stub.cdrom_to_irq = 500;
    g_stub.calls.clear();
    psx_cycle_count += 2000;
    psx_devices_service_to_now();
    // 499 + 1 reach the event; then the horizon is 500 again.
    EXPECT_EQ(steps(), (std::vector<uint32_t>{499, 1, 499, 1, 499, 1, 499, 1}));
    EXPECT_EQ(psx_cycle_count, 2000u);
}

TEST_F(ClockTest, devices_advance_in_the_fixed_order)
{
    timers_write(0x1F801104u, 0); // counter 0 counts the system clock
    psx_devices_service_to_now();
    // The serial port finishes shifting a byte on the frame's last cycle: the
    // port's progress count the CD-ROM sees in that step shows the port ran
    // first.
    mini_host_plug_pad(0);
    sio_write(0x1F80104Au, 0x0003u); // select, transmit enable
    sio_write(0x1F801040u, 0x01u);
    sio_shift_remaining = 2;
    cycles_since_vblank = kPsxCyclesPerFrame - 2;
    vblank_callback = note_present;
    const int lcf_before = lcf;
    start_cd_dma(8); // DMA stores one word per step: its stores mark its place
    g_stub.calls.clear();
    psx_cycle_count += 2;
    psx_devices_service_to_now();
    const std::vector<std::string> order =
        stub_call_names({"cdrom_advance", "parity_trace_note_write", "vblank_callback"});
    EXPECT_EQ(order, (std::vector<std::string>{"cdrom_advance", "parity_trace_note_write", "cdrom_advance",
                                               "parity_trace_note_write", "vblank_callback"}));
    EXPECT_EQ(steps(), (std::vector<uint32_t>{1, 1}));
    std::vector<uint32_t> seen_by_cdrom;
    for (const StubCall& c : g_stub.calls) {
        if (c.what == "cdrom_advance") seen_by_cdrom.push_back(c.sio_seq);
    }
    EXPECT_EQ(seen_by_cdrom, (std::vector<uint32_t>{0, 1})) << "the port answered the byte before the CD-ROM's step";
    // The root counters advance after DMA and before the scheduled events:
    // DMA sees the counter of the previous step, the vblank tick this step's.
    const std::vector<std::string> all = stub_call_names();
    const size_t dma2 = all.size() - 2;
    ASSERT_EQ(all[dma2], "parity_trace_note_write");
    EXPECT_EQ(g_stub.calls[dma2].timer0, 1u);
    EXPECT_EQ(g_stub.calls.back().what, "vblank_callback");
    EXPECT_EQ(g_stub.calls.back().timer0, 2u);
    EXPECT_EQ(g_stub.calls.back().since_vblank, 0u);
    EXPECT_EQ(i_stat & 1u, 1u);
    EXPECT_EQ(gpu_read_gpustat() >> 31, uint32_t(lcf_before ^ 1)); // the GPU ticked once
}

TEST_F(ClockTest, horizon_is_the_nearest_device_event_and_never_zero)
{
    struct Case {
        const char* name;
        uint32_t since_vblank, cdrom, dma;
        int sio_pending, sio_countdown, timing, ack, ack_left, shift, shift_left;
        uint32_t expected;
    } cases[] = {
        {"vblank only", 0, ~0u, ~0u, 0, 0, 0, 0, 0, 0, 0, kPsxCyclesPerFrame},
        {"vblank due now", kPsxCyclesPerFrame, ~0u, ~0u, 0, 0, 0, 0, 0, 0, 0, 1},
        {"cdrom nearer", 0, 300, ~0u, 0, 0, 0, 0, 0, 0, 0, 300},
        {"dma nearer", 0, 300, 200, 0, 0, 0, 0, 0, 0, 0, 200},
        {"sio irq countdown", 0, ~0u, ~0u, 1, 50, 0, 0, 0, 0, 0, 50},
        {"sio ack ignored without timing", 0, ~0u, ~0u, 0, 0, 0, 1, 40, 0, 0, kPsxCyclesPerFrame},
        {"sio ack with timing", 0, ~0u, ~0u, 0, 0, 1, 1, 40, 1, 90, 40},
        {"sio shift with timing", 0, ~0u, ~0u, 0, 0, 1, 0, 40, 1, 90, 90},
        {"device at zero", 0, 0, ~0u, 0, 0, 0, 0, 0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cycles_since_vblank = c.since_vblank;
        g_stub.cdrom_to_irq = c.cdrom;
        arm_dma_completion(c.dma);
        sio_irq_pending = c.sio_pending;
        sio_irq_countdown = c.sio_countdown;
        g_sio_timing_active = c.timing;
        sio_pending_ack = c.ack;
        sio_ack_remaining = c.ack_left;
        sio_shift_active = c.shift;
        sio_shift_remaining = c.shift_left;
        EXPECT_EQ(psx_device_horizon(), c.expected);
    }
    sio_irq_pending = sio_irq_countdown = sio_pending_ack = sio_ack_remaining = 0;
    sio_shift_active = sio_shift_remaining = 0;
    dma_reset();
}

TEST_F(ClockTest, the_next_service_is_planned_at_most_16384_cycles_ahead)
{
    psx_cycle_count = 5000;
    psx_devices_service_to_now();
    EXPECT_EQ(psx_next_service_cycle, 5000u + kPsxServiceHorizonMax);
    g_stub.cdrom_to_irq = 700;
    psx_devices_mmio_sync();
    EXPECT_EQ(psx_next_service_cycle, 5700u);
}

TEST_F(ClockTest, a_long_run_of_charges_services_devices_every_16384_cycles)
{
    psx_devices_service_to_now();
    g_stub.calls.clear();
    for (int i = 0; i < 16384 * 3; ++i) psx_cyc_charge(1);
    psx_devices_mmio_sync();
    uint64_t advanced = 0;
    for (uint32_t s : steps()) {
        EXPECT_LE(s, kPsxServiceHorizonMax);
        advanced += s;
    }
    EXPECT_EQ(advanced, 16384u * 3);
    EXPECT_EQ(steps().size(), 3u);
}

TEST_F(ClockTest, netplay_is_pumped_every_65536_serviced_cycles_only_while_live)
{
    psx_devices_service_to_now(); // first watchdog at 65,536
    g_stub.netplay_live = 1;
    g_stub.calls.clear();
    for (int i = 0; i < 10; ++i) {
        psx_cycle_count += 16384;
        psx_devices_service_to_now();
    }
    // Services at 16,384 steps: the pump runs at 65,536 and 131,072.
    EXPECT_EQ(stub_count("psx_netplay_pump"), 2);
    g_stub.netplay_live = 0;
    for (int i = 0; i < 8; ++i) {
        psx_cycle_count += 16384;
        psx_devices_service_to_now();
    }
    EXPECT_EQ(stub_count("psx_netplay_pump"), 2);
}

TEST_F(ClockTest, a_service_step_called_from_inside_a_device_step_returns_at_once)
{
    psx_in_device_service = 1;
    psx_cycle_count += 100;
    psx_devices_service_to_now();
    EXPECT_TRUE(g_stub.calls.empty());
    psx_in_device_service = 0;
    // Charges made inside a service step only move the clock.
    psx_in_device_service = 1;
    psx_cyc_charge(5);
    EXPECT_EQ(psx_cycle_count, 105u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    psx_in_device_service = 0;
}

TEST_F(ClockTest, conservative_stepping_advances_every_device_one_cycle_at_a_time)
{
    psx_devices_service_to_now();
    g_event_step_conservative = 1;
    start_cd_dma(8); // one word per DMA step
    g_stub.calls.clear();
    psx_cyc_charge(3);
    EXPECT_EQ(steps(), (std::vector<uint32_t>{1, 1, 1}));
    EXPECT_EQ(stub_count("parity_trace_note_write"), 3);
    EXPECT_EQ(psx_cycle_count, 3u);
    EXPECT_EQ(psx_next_service_cycle, 0u);
}

// Conservative stepping may begin while fast charges have left the devices
// behind the clock (the service point lies up to 16,384 cycles ahead): the
// devices must still end up having moved exactly as far as the clock.
TEST_F(ClockTest, devices_keep_pace_with_the_clock_across_fast_and_conservative_charges)
{
    // The plain case first: 10,000 fast cycles, then one conservative one.
    psx_devices_service_to_now();
    psx_cyc_charge(10000);
    g_event_step_conservative = 1;
    psx_cyc_charge(1);
    EXPECT_EQ(psx_cycle_count, 10001u);
    EXPECT_EQ(timers[0].counter, 10001u);
    EXPECT_EQ(cycles_since_vblank, 10001u);

    std::mt19937 rng(12);
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        mini_host_reset();
        psx_devices_service_to_now();
        // Under 60,000 cycles in all: no vertical blank, no counter wrap.
        for (int i = 0; i < 20; ++i) {
            g_event_step_conservative = rng() % 2;
            psx_cyc_charge(g_event_step_conservative ? 1 + rng() % 4 : rng() % 2900);
        }
        g_event_step_conservative = 0;
        psx_devices_mmio_sync();
        uint64_t stepped = 0;
        for (uint32_t s : steps()) stepped += s;
        ASSERT_EQ(stepped, psx_cycle_count);
        ASSERT_EQ(timers[0].counter, psx_cycle_count);
        ASSERT_EQ(cycles_since_vblank, psx_cycle_count);
    }
}

TEST_F(ClockTest, the_conservative_path_pumps_netplay_every_65536_charged_cycles)
{
    g_event_step_conservative = 1;
    g_stub.log_enabled = false;
    psx_advance_cycles_slow(65536); // whatever was charged before, the count restarts here
    g_stub.netplay_live = 1;
    psx_advance_cycles_slow(65535);
    EXPECT_EQ(g_stub.netplay_pumps, 0);
    psx_advance_cycles_slow(1);
    EXPECT_EQ(g_stub.netplay_pumps, 1);
}

// A machine image is also taken from inside the netplay pump: bringing the
// devices up to the clock for it leaves the pump to the next service.
TEST_F(ClockTest, the_sync_for_an_image_catches_the_devices_up_and_leaves_the_pump_to_the_next_service)
{
    g_stub.log_enabled = false;
    psx_devices_mmio_sync();
    const uint32_t counter = timers[0].counter; // counting the system clock, wrapping at 0x10000
    g_stub.netplay_live = 1;
    psx_cycle_count += 2 * kPsxNetplayPumpInterval + 1000; // past the pump's time, the devices behind
    psx_devices_sync_for_image();
    EXPECT_EQ(g_stub.netplay_pumps, 0);
    EXPECT_EQ(timers[0].counter, (counter + 1000) & 0xFFFF) << "the devices are at the clock";
    psx_cycle_count += 1;
    psx_devices_mmio_sync();
    EXPECT_EQ(g_stub.netplay_pumps, 1) << "the next service runs it";
}

TEST_F(ClockTest, after_a_load_the_next_single_cycle_charge_services_the_devices)
{
    uint32_t acc = 9;
    g_psx_cyc_local_acc = &acc;
    g_psx_cyc_batch = 4;
    g_mini_cpu.interlock_countdown[5] = 3;
    g_mini_cpu.interlock_last = 5;
    g_mini_cpu.pending_load_reg = 7;
    g_mini_cpu.pending_load_cycles = 6;
    uint8_t section[kPsxClockSectionBytes] = {0x40, 0x42, 0x0F, 0, 0, 0, 0, 0}; // 1,000,000
    ASSERT_EQ(psx_clock_snapshot_read(section, sizeof(section)), 1);
    g_stub.calls.clear();
    psx_cycles_resync_after_restore(&g_mini_cpu);
    EXPECT_EQ(g_psx_cyc_local_acc, nullptr);
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_next_service_cycle, 0u);
    EXPECT_EQ(g_mini_cpu.muldiv_busy_until, 1000000u);
    EXPECT_EQ(g_mini_cpu.gte_busy_until, 1000000u);
    EXPECT_EQ(g_mini_cpu.interlock_countdown[5], 0u);
    EXPECT_EQ(g_mini_cpu.interlock_last, 32u);
    EXPECT_EQ(g_mini_cpu.pending_load_reg, 32u);
    EXPECT_EQ(g_mini_cpu.pending_load_cycles, 0u);
    EXPECT_EQ(stub_count("psx_idle_detector_reset"), 1);
    psx_cyc_charge(1);
    EXPECT_EQ(steps(), std::vector<uint32_t>{1});
}

TEST_F(ClockTest, the_cycle_section_holds_the_clock_with_pending_cycles_folded_in)
{
    psx_cycle_count = 0x0102030405060708ull;
    g_psx_cyc_batch = 2;
    uint8_t out[kPsxClockSectionBytes];
    psx_clock_snapshot_write(out);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[7], 0x01);
    g_psx_cyc_batch = 0;
    EXPECT_EQ(psx_clock_snapshot_read(out, 7), 0);
    EXPECT_EQ(psx_clock_snapshot_read(out, 9), 0);
    EXPECT_EQ(psx_cycle_count, 0x0102030405060708ull);
}

TEST_F(ClockTest, next_interrupt_distance_counts_only_unmasked_sources)
{
    cycles_since_vblank = kPsxCyclesPerFrame - 100;
    i_mask = 0;
    g_stub.cdrom_to_irq = 0xFFFFFFFFu; // the stand-in answers as a masked drive would
    EXPECT_EQ(cycles_to_next_event(), 0xFFFFFFFFu);
    i_mask = 1;
    EXPECT_EQ(cycles_to_next_event(), 100u);
}

// Precise slicing asks before each block whether an event falls inside it:
// the answer counts from now, also when the cycles charged since the last
// service have not reached the devices yet.
TEST_F(ClockTest, next_interrupt_distance_counts_from_now_not_from_the_last_service)
{
    i_mask = 1;
    psx_devices_service_to_now();
    cycles_since_vblank = kPsxCyclesPerFrame - 100;
    psx_next_service_cycle = psx_cycle_count + 1000; // planned before the event became near
    psx_cyc_charge(30);
    EXPECT_EQ(cycles_since_vblank, kPsxCyclesPerFrame - 100) << "no service ran";
    EXPECT_EQ(cycles_to_next_event(), 70u);
    psx_cyc_charge(70);
    EXPECT_EQ(cycles_to_next_event(), 0u) << "due now";
    psx_cyc_charge(50);
    EXPECT_EQ(cycles_to_next_event(), 0u) << "overdue is due";
}

TEST_F(ClockTest, state_polls_run_in_their_fixed_order)
{
    psx_state_polls_run(&g_mini_cpu, 0x80012340u);
    EXPECT_EQ(stub_call_names(), (std::vector<std::string>{"savestate_poll", "psx_selfcheck_poll", "psx_rewind_poll"}));
    g_stub.calls.clear();
    g_stub.netplay_live = 1;
    g_stub.netplay_rollback = 1;
    psx_state_polls_run(&g_mini_cpu, 0x80012340u);
    EXPECT_EQ(stub_call_names(),
              (std::vector<std::string>{"savestate_poll", "psx_netplay_rb_poll", "psx_netplay_rb_flush_resume",
                                        "psx_selfcheck_poll", "psx_rewind_poll"}));
    EXPECT_EQ(g_stub.calls[0].arg0, 0x80012340u);
}

TEST_F(ClockTest, vblank_waits_for_a_running_handler_and_for_a_card_transfer)
{
    vblank_callback = note_present;
    const uint64_t raised = g_vblank_raise_count;
    cycles_since_vblank = kPsxCyclesPerFrame * 2;
    in_exception = 1;
    interrupts_service_scheduled_events();
    EXPECT_EQ(i_stat & 1u, 0u);
    EXPECT_EQ(stub_count("vblank_callback"), 0);
    in_exception = 0;
    interrupts_service_scheduled_events();
    EXPECT_EQ(stub_count("vblank_callback"), 2);
    EXPECT_EQ(cycles_since_vblank, 0u);
    EXPECT_EQ(g_vblank_raise_count, raised + 2);

    // A card transfer holds the vblank until ten frames pass without progress.
    mc_state = 1;
    i_stat = 0;
    psx_cycle_count = 1000;
    sio_trace_seq += 1;
    interrupts_service_scheduled_events(); // notes progress at 1,000
    cycles_since_vblank = kPsxCyclesPerFrame;
    psx_cycle_count = 1000 + kPsxCardHoldCycles - 1;
    interrupts_service_scheduled_events();
    EXPECT_EQ(i_stat & 1u, 0u);
    EXPECT_EQ(stub_count("vblank_callback"), 2);
    psx_cycle_count += 1;
    interrupts_service_scheduled_events();
    EXPECT_EQ(i_stat & 1u, 1u);
    EXPECT_EQ(stub_count("vblank_callback"), 3);
}

} // namespace
