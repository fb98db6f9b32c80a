// The diagnostic event ring's stamping and wrap-around, and the data-shard
// read recorder fed by the bus.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/core/machine_links.h"
#include "runtime/core/psx_core.h"
#include "runtime/devices/devices.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

// Sets machine globals or issues bus accesses, then checks what the event ring and the read
// recorder kept of them. The ring tests fill the globals a record copies, make records directly or
// through a due vblank, and find the entries by sequence number masked to a slot. The recorder
// tests arm a recording over three buffers, read and write guest memory, and inspect the buffers,
// the byte count and the poison state. These globals outlive a test body, so tests that point one
// at a local or raise a depth put it back themselves.
class EventRingTest : public ::testing::Test {
protected:
    void SetUp() override { mini_host_reset(); }
};

TEST_F(EventRingTest, records_are_stamped_with_the_precise_time_and_the_machine_state)
{
    // The precise time is a sum of three parts: 1000 folded cycles, 5 in the batch and 3 in the
    // local accumulator make the 1008 expected below.
    psx_cycle_count = 1000;
    g_psx_cyc_batch = 5;
    uint32_t acc = 3;
    g_psx_cyc_local_acc = &acc;
    i_stat = 0x5;
    i_mask = 0x4;
    g_debug_last_store_pc = 0x80011111u;
    g_debug_current_func_addr = 0x80022222u;
    const uint64_t seq = event_ring_seq;
    const EventRingEntry* e = event_ring_record_aux(kEventDeviceScheduled, kEventSourceCdromCommand, 0x1B);
    // The accumulator is a local of this test, so the global pointer must be dropped before the
    // function returns.
    g_psx_cyc_local_acc = nullptr;
    g_psx_cyc_batch = 0;
    EXPECT_EQ(e->seq, seq);
    EXPECT_EQ(e->cycle, 1008u);
    EXPECT_EQ(psx_cycle_count, 1000u); // stamping folds nothing
    EXPECT_EQ(e->last_store_pc, 0x80011111u);
    EXPECT_EQ(e->current_func, 0x80022222u);
    EXPECT_EQ(e->i_stat, 0x5u);
    EXPECT_EQ(e->i_mask, 0x4u);
    EXPECT_EQ(e->value, 0x1Bu);
    EXPECT_EQ(e->kind, kEventDeviceScheduled);
    EXPECT_EQ(e->source, kEventSourceCdromCommand);
    EXPECT_EQ(e->exec_ctx, kExecCtxCompiled);
    g_debug_last_store_pc = g_debug_current_func_addr = 0;
}

TEST_F(EventRingTest, execution_context_prefers_a_running_shard_over_the_interpreter)
{
    // The third row proves the order: both flags are set, and the nonzero shard address wins over
    // the interpreter flag.
    struct Case {
        uint32_t native;
        int interp;
        uint8_t expected;
    } cases[] = {{0, 0, kExecCtxCompiled}, {0, 1, kExecCtxInterpreter}, {0x80040000u, 1, kExecCtxNative}};
    for (const Case& c : cases) {
        s_native_inprogress = c.native;
        g_dirty_interp_active = c.interp;
        event_ring_record(kEventIrqDelivered, 0);
        // The sequence already points past the new record, hence seq - 1; the mask works as a
        // modulo because the ring size is a power of two.
        EXPECT_EQ(event_ring[(event_ring_seq - 1) & (kEventRingSize - 1)].exec_ctx, c.expected);
        EXPECT_EQ(event_ring[(event_ring_seq - 1) & (kEventRingSize - 1)].native_pc, c.native);
    }
    s_native_inprogress = 0;
    g_dirty_interp_active = 0;
}

TEST_F(EventRingTest, the_65537th_record_overwrites_the_first)
{
    // Starting at 0 makes slot and sequence number equal, so 65,536 records fill the ring exactly
    // and slot 0 still holds value 0.
    event_ring_seq = 0;
    for (uint32_t i = 0; i < kEventRingSize; ++i) event_ring_record_aux(kEventIrqSet, 0, i);
    EXPECT_EQ(event_ring[0].value, 0u);
    event_ring_record_aux(kEventIrqSet, 2, 0xABCDu);
    EXPECT_EQ(event_ring[0].seq, 65536u);
    EXPECT_EQ(event_ring[0].value, 0xABCDu);
    EXPECT_EQ(event_ring[1].seq, 1u);
}

TEST_F(EventRingTest, the_vblank_leaves_its_three_records)
{
    psx_cycle_count = 600000;
    // A whole frame has already elapsed, so the vblank is due at the service call without
    // advancing the clock.
    cycles_since_vblank = kPsxCyclesPerFrame;
    const uint64_t seq = event_ring_seq;
    interrupts_service_scheduled_events();
    ASSERT_EQ(event_ring_seq, seq + 3);
    const EventRingEntry& fired = event_ring[seq & (kEventRingSize - 1)];
    const EventRingEntry& next = event_ring[(seq + 1) & (kEventRingSize - 1)];
    const EventRingEntry& set = event_ring[(seq + 2) & (kEventRingSize - 1)];
    EXPECT_EQ(fired.kind, kEventDeviceFired);
    EXPECT_EQ(fired.source, kEventSourceVblank);
    EXPECT_EQ(fired.value, 600000u);
    EXPECT_EQ(next.kind, kEventDeviceScheduled);
    EXPECT_EQ(next.value, 600000u + kPsxCyclesPerFrame);
    EXPECT_EQ(set.kind, kEventIrqSet);
    EXPECT_EQ(set.source, 0u);
    // The record is made after the bit enters I_STAT, so its copy already shows bit 0.
    EXPECT_EQ(set.i_stat & 1u, 1u);
}

// Owns the recorder's buffers, which are indexed by RAM offset with the scratchpad from
// kDsScratchBase on. TearDown disarms before the members are destroyed, so the recorder is not
// left with freed pointers.
class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mini_host_reset();
        wr.reset(new uint8_t[kDsOffsetSpace]);
        rd.reset(new uint8_t[kDsOffsetSpace]);
        orig.reset(new uint8_t[kDsOffsetSpace]);
        // Four distinct bytes, which a little-endian word read turns into 0x44332211.
        ram[0x1000] = 0x11;
        ram[0x1001] = 0x22;
        ram[0x1002] = 0x33;
        ram[0x1003] = 0x44;
        scratchpad[8] = 0x99;
        ds_recorder_arm(42, wr.get(), rd.get(), orig.get());
    }
    void TearDown() override { ds_recorder_disarm(); }
    std::unique_ptr<uint8_t[]> wr, rd, orig;
};

TEST_F(RecorderTest, a_word_read_twice_records_its_bytes_once_with_the_first_value)
{
    EXPECT_EQ(psx_read_word(0x80001000u), 0x44332211u);
    ram[0x1000] = 0x55; // changed behind the bus: the first value stays recorded
    psx_read_word(0x80001000u);
    EXPECT_EQ(ds_recorder_bytes_touched(), 4u);
    EXPECT_EQ(orig[0x1000], 0x11);
    EXPECT_EQ(rd[0x1003], 1);
    uint32_t n = 0;
    const uint32_t* pages = ds_recorder_pages(&n);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(pages[0], 1u);
}

TEST_F(RecorderTest, bytes_written_before_they_are_read_are_not_inputs)
{
    psx_write_word(0x80002000u, 0x01020304u);
    psx_read_word(0x80002000u);
    EXPECT_EQ(rd[0x2000], 0);
    EXPECT_EQ(wr[0x2000], 1);
    EXPECT_EQ(ds_recorder_bytes_touched(), 4u); // the writes
}

TEST_F(RecorderTest, scratchpad_reads_map_after_ram_and_bytes_are_not_recorded)
{
    psx_read_half(0x1F800008u);
    EXPECT_EQ(rd[kDsScratchBase + 8], 1);
    EXPECT_EQ(orig[kDsScratchBase + 8], 0x99);
    psx_read_byte(0x80003000u); // byte reads are not reported by the bus
    EXPECT_EQ(rd[0x3000], 0);
    uint32_t n = 0;
    // The scratchpad follows 2 MiB of RAM, and 0x200000 / 4096 is page 512.
    EXPECT_EQ(ds_recorder_pages(&n)[0], 512u);
}

TEST_F(RecorderTest, io_reads_poison_the_recording_and_bios_reads_do_not)
{
    // Comparing with the earlier count keeps poisonings from other tests out of the result.
    const uint64_t before = ds_recorder_stats()->by_reason[kDsPoisonOutside];
    psx_read_word(0xBFC00000u);
    EXPECT_EQ(ds_recorder_poisoned(), 0);
    psx_read_word(0x1F801070u);
    EXPECT_EQ(ds_recorder_poisoned(), 1);
    EXPECT_EQ(ds_recorder_stats()->by_reason[kDsPoisonOutside], before + 1);
    EXPECT_EQ(ds_recorder_stats()->last_poison_key, 42u);
    psx_read_word(0x80001000u); // nothing more once poisoned
    EXPECT_EQ(ds_recorder_bytes_touched(), 0u);
}

TEST_F(RecorderTest, stores_during_dma_poison_and_reads_during_dma_are_ignored)
{
    g_dma_exec_depth = 1;
    // The read has to come before the store: a poisoned recording also counts 0 bytes, which would
    // hide whether the read itself was ignored.
    psx_read_word(0x80001000u);
    EXPECT_EQ(ds_recorder_bytes_touched(), 0u);
    psx_write_word(0x80001000u, 0);
    g_dma_exec_depth = 0;
    EXPECT_EQ(ds_recorder_poisoned(), 1);
}

} // namespace
