// The CD-ROM drive's state section: its size, a loaded drive running on as
// the saved one did, due cycles kept as distances, the saved sector slot,
// records refused whole before anything changes, what a load leaves alone,
// the clamp after a savestate load, the Setloc a load must not forget, the
// hold of a fast stream for a slow guest, every interrupt and CD-audio sector
// on its own cycle whatever the service steps and wherever rollback loads,
// and the netplay bisect log.
#include <algorithm>
#include <cstdlib>

#include "runtime/core/diag/event_ring.h"
#include "runtime/devices/cdrom_internal.h"
#include "tests/runtime/devices/cdrom_fixture.h"
#include "tests/support/seeded_rng.h"

namespace {

using namespace cdrom_test;

constexpr uint32_t kRecord = kCdromSnapshotBytes;

void wr32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

class CdromState : public CdromTest {
protected:
    // The record as the state file takes it: as long as the writer measures.
    static Bytes record()
    {
        pst_cursor measure{nullptr, nullptr, 0};
        cdrom_snap_emit(&measure);
        Bytes b(measure.count);
        cdrom_snapshot_write(b.data());
        return b;
    }
    // Loads a record at another time, as a state load does: the clock first.
    static int load_at(const Bytes& rec, uint64_t clock)
    {
        psx_cycle_count = clock;
        psx_cycles_resync_after_restore(nullptr);
        return cdrom_snapshot_read(rec.data(), uint32_t(rec.size()));
    }
    // A drive with something in every part: a stream in 2,340-byte mode with
    // a deferred data-ready, a queued command, a filter, a Setloc not yet
    // taken and a second response on its way.
    void busy_drive()
    {
        insert(discs().set.cue);
        enable_irqs(0x1F);
        answer(kGetStat);
        answer(kSetfilter, {0x01, 0x02});
        start_read(16, kModeDouble | kModeWhole);
        run(451584 + 225792); // sector 16 raises INT1, 17 is deferred
        command(kGetID);                       // queued behind INT1
        command(kSetloc, {0x00, 0x02, 0x40}); // queued instead
        run(1234);
    }
};

TEST_F(CdromState, a_drive_at_normal_speed_writes_4932_bytes_and_no_length_but_4932_and_4936_is_taken)
{
    pst_cursor measure{nullptr, nullptr, 0};
    cdrom_snap_emit(&measure);
    EXPECT_EQ(measure.count, 4932u);
    busy_drive();
    const Bytes before = record();
    Bytes longer = before;
    longer.push_back(0);
    for (uint32_t len : {0u, 4930u, 4931u, 4933u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(cdrom_snapshot_check(longer.data(), len), 0);
        EXPECT_EQ(cdrom_snapshot_read(longer.data(), len), 0);
    }
    EXPECT_EQ(cdrom_snapshot_check(nullptr, kRecord), 0);
    EXPECT_EQ(cdrom_snapshot_read(nullptr, kRecord), 0);
    EXPECT_EQ(record(), before) << "refusals change nothing";

    // A cursor that runs out of room stops without writing past it.
    Bytes small(100, 0xEE);
    pst_cursor c{small.data(), small.data() + 64, 0};
    cdrom_snap_emit(&c);
    EXPECT_LE(c.count, 64u);
    EXPECT_EQ(small[64], 0xEE);
}

// A fast stream holding a sector for a guest slow to acknowledge saves the
// cycles held so far after the record. A record without them, as every drive
// wrote before and one at normal speed still writes, loads with none held.
TEST_F(CdromState, the_cycles_a_fast_stream_held_follow_the_record_and_a_record_without_them_loads_with_none)
{
    insert(discs().set.cue);
    start_read(30, kModeDouble);
    run(451584 + 300000);
    ASSERT_EQ(irq_type(), 1);
    EXPECT_EQ(record().size(), kRecord) << "at normal speed a slow guest is never waited for";

    reset_machine();
    insert(discs().set.cue);
    g_disc_speed_divisor = 4;
    start_read(30, kModeDouble);
    run(112896);
    ASSERT_EQ(irq_type(), 1); // not acknowledged
    EXPECT_EQ(record().size(), kRecord) << "nothing held yet";
    run(100000);
    const uint64_t saved_at = psx_cycle_count;
    const Bytes held = record();
    ASSERT_EQ(held.size(), kCdromSnapshotHoldBytes);
    EXPECT_EQ(Bytes(held.begin() + kRecord, held.end()), (Bytes{0xA0, 0x86, 0x01, 0x00})) << "100,000 cycles";

    // Refused whole: a hold of 0 (written without it), one longer than a
    // normal-speed period, a negative one, and lengths of neither form.
    const struct {
        uint32_t hold;
        int taken;
    } holds[] = {{1, 1}, {451584, 1}, {0, 0}, {451585, 0}, {0xFFFFFFFFu, 0}};
    for (const auto [hold, taken] : holds) {
        SCOPED_TRACE(hold);
        Bytes rec = held;
        wr32(rec, kRecord, hold);
        EXPECT_EQ(cdrom_snapshot_check(rec.data(), kCdromSnapshotHoldBytes), taken);
    }
    Bytes longer = held;
    longer.push_back(0);
    for (uint32_t len : {kRecord + 1, kRecord + 3, kCdromSnapshotHoldBytes + 1}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(cdrom_snapshot_check(longer.data(), len), 0);
        EXPECT_EQ(cdrom_snapshot_read(longer.data(), len), 0);
    }
    Bytes bad = held;
    wr32(bad, kRecord, 451585);
    EXPECT_EQ(cdrom_snapshot_read(bad.data(), kCdromSnapshotHoldBytes), 0);
    EXPECT_EQ(record(), held) << "refusals change nothing";

    // The hold runs on to a normal period (225,792), then the sector comes a
    // period (56,448) later and is deferred behind the INT1 still set.
    const struct {
        const char* what;
        size_t length;
        uint64_t to_sector;
    } loads[] = {
        {"the whole record", kCdromSnapshotHoldBytes, 225792 - 100000 + 56448},
        {"the older record without the hold", kRecord, 225792 + 56448},
    };
    for (const auto& c : loads) {
        SCOPED_TRACE(c.what);
        const Bytes rec(held.begin(), held.begin() + ptrdiff_t(c.length));
        cdrom_reset();
        ASSERT_EQ(load_at(rec, saved_at), 1);
        EXPECT_EQ(record(), rec);
        run(c.to_sector - 1);
        EXPECT_EQ(drive().pending_dataready, 0);
        run(1);
        EXPECT_EQ(drive().pending_dataready, 1);
    }
}

TEST_F(CdromState, a_loaded_drive_runs_on_as_the_saved_one_did)
{
    busy_drive();
    const uint64_t saved_at = psx_cycle_count;
    const Bytes saved = record();
    ack(); // runs the queued Setloc
    ack();
    answer(kReadN); // takes it
    run(3000000);
    const Bytes ran_on = record();

    cdrom_reset();
    ASSERT_EQ(load_at(saved, saved_at), 1);
    EXPECT_EQ(record(), saved) << "what was read writes back the same";
    ack();
    ack();
    answer(kReadN);
    run(3000000);
    EXPECT_EQ(record(), ran_on);
}

TEST_F(CdromState, due_cycles_keep_their_distance_across_a_load_at_another_time)
{
    struct Case {
        const char* what;
        uint8_t cmd;
        uint8_t enable;      // before the save
        uint64_t run_before; // after the command, before the save
        bool acknowledge;    // the first answer before the save
        uint64_t after;      // from the load to the event
        bool presentation;   // the event: I_STAT bit 2, else the second interrupt
    } cases[] = {
        {"a presentation 3,000 cycles ahead", kGetStat, 0x1F, 2000, false, 3000, true},
        {"a second response 23,868 cycles ahead", kGetID, 0x00, 10000, true, 23868, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        insert(discs().set.cue);
        enable_irqs(c.enable);
        command(c.cmd);
        if (c.acknowledge) ack();
        run(c.run_before);
        const Bytes saved = record();
        ASSERT_EQ(load_at(saved, 987654321), 1);
        run(c.after - 1);
        if (c.presentation) {
            EXPECT_EQ(i_stat & 4u, 0u);
            run(1);
            EXPECT_EQ(i_stat & 4u, 4u);
        } else {
            EXPECT_EQ(irq_type(), 0);
            run(1);
            EXPECT_EQ(irq_type(), 2);
        }
    }

    // Saved after its time: presentable at once, when it is enabled.
    reset_machine();
    command(kGetStat);
    run(6000);
    const Bytes late = record();
    ASSERT_EQ(load_at(late, 5), 1);
    EXPECT_EQ(i_stat & 4u, 0u);
    enable_irqs(0x1F);
    EXPECT_EQ(i_stat & 4u, 4u);
}

TEST_F(CdromState, the_saved_sector_slot_keeps_its_read_position_and_a_count_no_sector_has_empties_it)
{
    insert(discs().set.cue);
    start_read(16, kModeDouble);
    run(451584);
    const Bytes base = record();
    const uint8_t* sector = discs().iso_bytes.data() + 16 * 2048;
    struct Case {
        const char* what;
        int32_t read_index, count;
        size_t readable; // bytes, from the read position on
        size_t from;
    } cases[] = {
        {"read 100 of 2,048", 100, 2048, 1948, 100},
        {"count 2,341", 0, 2341, 0, 0},
        {"a read position past the count starts over", 3000, 2048, 2048, 0},
        {"a negative read position starts over", -5, 2048, 2048, 0},
        {"a negative count", 0, -1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes rec = base;
        wr32(rec, 2405, uint32_t(c.read_index));
        wr32(rec, 2413, uint32_t(c.count));
        ASSERT_EQ(load_at(rec, psx_cycle_count), 1);
        request_data(true);
        Bytes got;
        while ((status() & 0x40) && got.size() < 4000) got.push_back(port_read(2));
        EXPECT_EQ(got.size(), c.readable);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), sector + c.from));
    }
}

TEST_F(CdromState, counts_and_indices_outside_their_buffers_are_refused_before_anything_changes)
{
    busy_drive();
    const Bytes good = record();
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        int width; // 1 or 4 bytes
    } cases[] = {
        {"index register 4", 0, 4, 1},
        {"interrupt flag with a bit no type has", 4, 0x08, 1},
        {"interrupt enable past its five bits", 3, 0x20, 1},
        {"17 parameters", 37, 17, 4},
        {"a negative parameter count", 37, 0xFFFFFFFFu, 4},
        {"17 responses", 61, 17, 4},
        {"a response read position past the count", 57, 16, 4},
        {"17 queued parameters", 4921, 17, 4},
        {"frame 166 of a second", 4815, 166, 4},
        {"second 166", 4811, 166, 4},
        {"a negative minute", 4807, 0xFFFFFFFFu, 4},
        {"track 100", 4832, 100, 4},
        {"a negative CD-DA position", 4836, 0xFFFFFFFFu, 4},
        {"an XA history beyond 16 bits", 4856, 40000, 4},
        {"a pending flag of 2", 4892, 2, 4},
        {"a Setloc flag of 2", 4931, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = good;
        if (c.width == 1) {
            bad[c.at] = uint8_t(c.value);
        } else {
            wr32(bad, c.at, c.value);
        }
        EXPECT_EQ(cdrom_snapshot_check(bad.data(), kRecord), 0);
        EXPECT_EQ(cdrom_snapshot_read(bad.data(), kRecord), 0);
        EXPECT_EQ(record(), good);
    }
    EXPECT_EQ(cdrom_snapshot_check(good.data(), kRecord), 1);
}

// Setloc takes its BCD bytes as they come: a stream can start at second 99
// or frame 165, and the drive's own record of it must load.
TEST_F(CdromState, a_stream_started_at_a_setloc_past_59_seconds_or_74_frames_saves_and_loads)
{
    const struct Case {
        const char* what;
        Bytes msf;
    } cases[] = {
        {"second and frame 99", {0x00, 0x99, 0x99}},
        {"every byte 0xFF", {0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        insert(discs().big_iso);
        answer(kSetmode, {kModeDouble});
        answer(kSetloc, c.msf);
        answer(kReadN);
        const uint64_t saved_at = psx_cycle_count;
        const Bytes saved = record();
        EXPECT_EQ(cdrom_snapshot_check(saved.data(), kRecord), 1);
        run(451584 + 225792);
        const Bytes ran_on = record();

        cdrom_reset();
        ASSERT_EQ(load_at(saved, saved_at), 1);
        EXPECT_EQ(record(), saved);
        run(451584 + 225792);
        EXPECT_EQ(record(), ran_on);
    }
}

// The state record and the netplay digests hold the slot the guest reads,
// bytes and all: a peer that loaded a state must write the same record as
// one that ran through, also when a new stream leaves that slot empty.
TEST_F(CdromState, a_new_stream_after_a_load_writes_the_record_of_the_drive_that_ran_through)
{
    insert(discs().set.cue);
    start_read(16, kModeDouble);
    run(451584);
    for (int i = 0; i < 3; ++i) {
        ack();
        run(225792);
    }
    ack(); // four sectors: the guest reads slot 4
    const uint64_t saved_at = psx_cycle_count;
    const Bytes saved = record();
    auto restart = [] {
        setloc(100);
        answer(kReadN);
        run(1000); // inside the new stream's first-sector delay
        return record();
    };
    const Bytes ran_through = restart();

    ASSERT_EQ(load_at(saved, saved_at), 1);
    EXPECT_EQ(restart(), ran_through);
}

TEST_F(CdromState, a_load_keeps_the_volume_matrix_the_drive_had)
{
    insert(discs().set.cue);
    set_cd_volume(0x80, 0x00, 0x00, 0x80);
    answer(kSetmode, {0x01});
    answer(kPlay, {0x02});
    const Bytes saved = record();
    set_cd_volume(0x00, 0x00, 0x00, 0x00); // silence
    ASSERT_EQ(load_at(saved, psx_cycle_count), 1);
    run(451584 * 4);
    ASSERT_EQ(cd_push_frames, 4u * 588);
    bool silent = true;
    for (uint32_t i = 0; i < 4 * 588 * 2; ++i) silent &= cd_ring[i] == 0;
    EXPECT_TRUE(silent) << "the matrix set after the save still applies";
}

TEST_F(CdromState, after_a_load_no_delay_lies_more_than_4096_cycles_ahead)
{
    struct Case {
        const char* what;
        uint8_t mode;
        uint8_t cmd;
        uint64_t run_before;
        uint8_t type; // the interrupt that comes 4,096 cycles after the load
    } cases[] = {
        {"a second response 1,000,000 cycles ahead", kModeDouble, kReadTOC, 29000000, 2},
        {"the first sector of a stream", 0, kReadN, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_machine();
        insert(discs().set.cue);
        answer(kSetmode, {c.mode});
        if (c.cmd == kReadN) setloc(16);
        answer(c.cmd);
        run(c.run_before);
        const Bytes saved = record();
        ASSERT_EQ(load_at(saved, 77777), 1);
        cdrom_accelerate_after_savestate();
        run(4095);
        EXPECT_EQ(irq_type(), 0);
        run(1);
        EXPECT_EQ(irq_type(), c.type);
    }

    // An XA stream keeps its pace: its audio must not run ahead.
    reset_machine();
    insert(discs().xa);
    start_read(kXaStereoLba, kModeDouble | kModeXa, kReadS);
    run(451584);
    ASSERT_EQ(cd_push_frames, 2352u);
    const Bytes xa = record();
    ASSERT_EQ(load_at(xa, 77777), 1);
    cdrom_accelerate_after_savestate();
    run(225791);
    EXPECT_EQ(cd_push_frames, 2352u);
    run(1);
    EXPECT_EQ(cd_push_frames, 2u * 2352);

    // With PSX_POST_LOAD_PROBE=1 the clamp says what it did.
    reset_machine();
    insert(discs().set.cue);
    answer(kReadTOC);
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    testing::internal::CaptureStderr();
    cdrom_accelerate_after_savestate();
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("PSX_POST_LOAD_PROBE");
    EXPECT_NE(log.find("cdrom: savestate clamped pending cmd=0x1E delay 30000000 -> 4096"), std::string::npos) << log;
    EXPECT_NE(log.find("cdrom: savestate boost armed for 180 vblanks (delay cap 4096)"), std::string::npos) << log;
}

TEST_F(CdromState, a_setloc_saved_before_the_read_that_takes_it_reads_the_new_target_after_the_load)
{
    insert(discs().set.cue);
    start_read(16, kModeDouble);
    run(451584 + 3 * 225792); // the stream is at sector 20
    ack();
    setloc(100);
    const uint64_t saved_at = psx_cycle_count;
    const Bytes saved = record();

    cdrom_reset();
    ASSERT_EQ(load_at(saved, saved_at), 1);
    answer(kReadN);
    EXPECT_GE(run_until_irq(451584, 64), 451584u - 64) << "a new stream starts with its first-sector delay";
    ASSERT_EQ(irq_type(), 1);
    ack();
    EXPECT_EQ(answer(kGetlocL)[2], 0x25) << "00:03:25 is LBA 100";
    request_data(true);
    Bytes got;
    for (int i = 0; i < 2048; ++i) got.push_back(port_read(2));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), discs().iso_bytes.data() + 100 * 2048));
}

// The deferred data-ready shows 500 cycles after the acknowledge: a state
// saved inside that wait and loaded, as rollback does, shows it on the same
// cycle as the drive that ran through.
TEST_F(CdromState, a_load_inside_the_wait_after_the_acknowledge_keeps_the_deferred_sector_on_its_cycle)
{
    for (uint64_t into : {1u, 100u, 499u}) {
        SCOPED_TRACE(into);
        reset_machine();
        insert(discs().set.cue);
        start_read(16, kModeDouble);
        run(451584 + 225792); // sector 16 raises INT1, 17 is deferred
        ASSERT_EQ(drive().pending_dataready, 1);
        ack();
        run(into);
        const uint64_t saved_at = psx_cycle_count;
        const Bytes saved = record();
        const uint64_t ran_through = run_until_irq(10000);
        cdrom_reset();
        ASSERT_EQ(load_at(saved, saved_at), 1);
        EXPECT_EQ(run_until_irq(10000), ran_through);
        EXPECT_EQ(ran_through, 500 - into);
    }
}

// A sector due while DMA channel 3 still takes the current one waits for the
// transfer; a load inside that wait (drive and DMA records) waits the same
// and brings the sector at the same cycle.
TEST_F(CdromState, a_load_while_a_sector_waits_for_a_running_transfer_brings_it_on_the_same_cycle)
{
    for (uint64_t into : {1u, 300u, 700u}) {
        SCOPED_TRACE(into);
        reset_machine();
        insert(discs().set.cue);
        start_read(16, kModeDouble);
        run(451584);
        ASSERT_EQ(irq_type(), 1);
        ack();
        request_data(true);
        run(225792 - 200); // sector 17 is due 200 cycles into the transfer
        psx_write_word(0x1F8010F0u, psx_read_word(0x1F8010F0u) | 0x8000u);
        psx_write_word(0x1F8010B0u, 0x10000);
        psx_write_word(0x1F8010B4u, 1024);
        psx_write_word(0x1F8010B8u, 0x11000000u);
        run(into);
        const uint64_t saved_at = psx_cycle_count;
        const Bytes saved = record();
        Bytes dma(kDmaSnapshotBytes);
        dma_snapshot_write(dma.data());
        const uint64_t ran_through = run_until_irq(10000);
        const Bytes ram_through(ram + 0x10000, ram + 0x10000 + 4096);
        EXPECT_EQ(ran_through, 1024 - into + 1) << "the sector comes at the step after the last word";

        cdrom_reset();
        dma_reset();
        std::memset(ram + 0x10000, 0xEE, 4096);
        ASSERT_EQ(load_at(saved, saved_at), 1);
        ASSERT_EQ(dma_snapshot_read(dma.data(), kDmaSnapshotBytes), 1);
        std::memcpy(ram + 0x10000, ram_through.data(), 4 * std::min<uint64_t>(into, 1024)); // what was moved
        EXPECT_EQ(run_until_irq(10000), ran_through);
        EXPECT_EQ(Bytes(ram + 0x10000, ram + 0x10000 + 4096), ram_through);
    }
}

// With fast loading a stream holds a sector for a guest slow to acknowledge,
// never longer than a normal-speed period. A guest acknowledging on a fixed
// schedule of cycles must get every INT1 on the same cycle and with the same
// bytes however the service steps split the time, and after a rollback load
// at any point as in the run that went through.
class CdromSlowGuest : public CdromState {
protected:
    struct Seen {
        std::vector<uint64_t> int1; // the cycles INT1 was raised on
        Bytes bytes;                // responses and sector bytes the guest read
    };
    struct Plan {
        int32_t divisor;
        uint32_t piece;       // time passes in pieces of this many cycles,
        uint64_t change_at;   // from this cycle on
        uint32_t piece_after; // in pieces of this many
        bool rollback;        // at change_at: save, run ahead, load
    };

    static void note_int1(Seen& seen, uint64_t from_seq)
    {
        for (uint64_t q = from_seq; q < event_ring_seq; ++q) {
            const EventRingEntry& e = event_ring[q & (kEventRingSize - 1)];
            if (e.kind == kEventDeviceFired && e.source == kEventSourceCdromIrq && e.value == 1)
                seen.int1.push_back(e.cycle);
        }
    }

    Seen slow_guest(const Plan& p)
    {
        // Gaps between the acknowledges, below and above a normal period.
        static const uint64_t kGaps[] = {50000,  240000, 30000, 400000, 10000, 150000, 600000,
                                         70000,  226000, 20000, 90000,  500000, 5000,  333333};
        reset_machine();
        insert(discs().set.cue);
        g_disc_speed_divisor = p.divisor;
        enable_irqs(0x1F);
        start_read(30, kModeDouble);
        Seen seen;
        uint64_t seq = event_ring_seq;
        bool changed = false;
        uint64_t t = psx_cycle_count + 60000;
        for (uint64_t gap : kGaps) {
            t += gap;
            while (psx_cycle_count < t) {
                if (!changed && psx_cycle_count >= p.change_at) {
                    changed = true;
                    if (p.rollback) {
                        note_int1(seen, seq);
                        const uint64_t saved_at = psx_cycle_count;
                        const Bytes saved = record();
                        ack(); // ahead: a guest that took the sector at once
                        for (int i = 0; i < 300; ++i) run(1009);
                        EXPECT_EQ(load_at(saved, saved_at), 1);
                        EXPECT_EQ(record(), saved);
                        seq = event_ring_seq;
                    }
                }
                const uint64_t until = changed ? t : std::min(t, p.change_at);
                run(std::min<uint64_t>(changed ? p.piece_after : p.piece, until - psx_cycle_count));
            }
            const Bytes r = response();
            seen.bytes.insert(seen.bytes.end(), r.begin(), r.end());
            request_data(true);
            for (int i = 0; i < 16; ++i) seen.bytes.push_back(port_read(2));
            ack();
        }
        note_int1(seen, seq);
        return seen;
    }
};

TEST_F(CdromSlowGuest, every_int1_comes_on_the_same_cycle_whatever_the_steps_and_wherever_a_rollback_loads)
{
    // The guest acknowledges at 110,000 and 350,000 first. The second INT1
    // comes a period after the acknowledge of the first, or a period after
    // the hold ran out a normal period (225,792) after the first INT1.
    const struct {
        int32_t divisor;
        uint64_t second_int1;
    } speeds[] = {
        {4, 112896 + 225792 + 56448}, // first INT1 at 112,896
        {2, 350000 + 112896},         // at 225,792
        {0, 110000 + 17640},          // at 17,640
    };
    for (const auto [divisor, second_int1] : speeds) {
        SCOPED_TRACE("divisor " + std::to_string(divisor));
        const Seen through = slow_guest({divisor, 1u << 30, 0, 1u << 30, false});
        ASSERT_GE(through.int1.size(), 8u);
        EXPECT_EQ(through.int1[1], second_int1);
        EXPECT_GT(drive().int1_pended, 0u) << "a hold ran out and a sector was deferred";
        const Plan plans[] = {
            {divisor, 1u << 30, 0, 4099, false},
            {divisor, 1u << 30, 0, 997, false},
            {divisor, 1u << 30, 0, 65536, false},
            {divisor, 4099, 150000, 997, true},   // inside the first hold
            {divisor, 997, 640000, 1u << 30, true},
            {divisor, 1u << 30, 1100000, 333, true},
            {divisor, 65536, 1700001, 4099, true},
            {divisor, 1u << 30, 2345678, 1u << 30, true},
        };
        for (const Plan& p : plans) {
            SCOPED_TRACE("pieces of " + std::to_string(p.piece) + ", then of " + std::to_string(p.piece_after) +
                         (p.rollback ? ", loaded at " : ", from ") + std::to_string(p.change_at));
            const Seen again = slow_guest(p);
            EXPECT_EQ(again.int1, through.int1);
            EXPECT_EQ(again.bytes, through.bytes);
        }
    }
}

// CD audio with position reports: a guest that reads and acknowledges on a
// fixed schedule of cycles, now and then asking GetlocP, must get every
// interrupt (the reports, the answers, the data end at the lead-out) on the
// same cycle and with the same bytes however the service steps split the
// time, and after a rollback load at any point as in the run that went
// through.
class CdromPlayingGuest : public CdromState {
protected:
    struct Seen {
        std::vector<std::pair<uint32_t, uint64_t>> irqs; // type and cycle of each interrupt set
        Bytes bytes;                                     // the responses the guest read
        std::vector<uint64_t> visits;                    // the cycles the guest acknowledged on
    };
    struct Plan {
        int32_t divisor;
        uint32_t piece;       // time passes in pieces of this many cycles,
        uint64_t change_at;   // from this cycle on
        uint32_t piece_after; // in pieces of this many
        bool rollback;        // at change_at: save, run ahead, load
    };

    static void note_irqs(Seen& seen, uint64_t& seq)
    {
        for (; seq < event_ring_seq; ++seq) {
            const EventRingEntry& e = event_ring[seq & (kEventRingSize - 1)];
            if (e.kind == kEventDeviceFired && e.source == kEventSourceCdromIrq)
                seen.irqs.emplace_back(e.value, e.cycle);
        }
    }

    Seen playing_guest(const Plan& p)
    {
        // Gaps between the guest's visits, below and above the 4,515,840
        // cycles between two reports.
        static const uint64_t kGaps[] = {3000000, 5200000, 700000,  9100000, 4515840,
                                         2000000, 6100000, 123457, 4515839, 7777777};
        const uint32_t track3 =
            discs().set.data_sectors + disc_fixture::kTrack2PregapFrames + discs().set.track2_frames;
        reset_machine();
        insert(discs().set.cue);
        g_disc_speed_divisor = p.divisor;
        enable_irqs(0x1F);
        answer(kSetmode, {kModeReport | 0x01});
        setloc(track3 - 100); // through the end of track 2 and track 3 to the lead-out
        answer(kPlay);
        Seen seen;
        uint64_t seq = event_ring_seq;
        bool changed = false;
        uint64_t t = psx_cycle_count;
        for (int visit = 0; visit < 24; ++visit) {
            t += kGaps[visit % std::size(kGaps)];
            while (psx_cycle_count < t) {
                if (!changed && psx_cycle_count >= p.change_at) {
                    changed = true;
                    if (p.rollback) {
                        note_irqs(seen, seq);
                        const uint64_t saved_at = psx_cycle_count;
                        const Bytes saved = record();
                        ack(); // ahead: a guest that took the report at once
                        for (int i = 0; i < 40; ++i) run(100003);
                        EXPECT_EQ(load_at(saved, saved_at), 1);
                        EXPECT_EQ(record(), saved);
                        seq = event_ring_seq;
                    }
                }
                const uint64_t until = changed ? t : std::min(t, p.change_at);
                run(std::min<uint64_t>(changed ? p.piece_after : p.piece, until - psx_cycle_count));
            }
            note_irqs(seen, seq);
            seen.bytes.push_back(irq_type());
            const Bytes r = response();
            seen.bytes.insert(seen.bytes.end(), r.begin(), r.end());
            seen.visits.push_back(psx_cycle_count);
            ack();
            if (visit % 3 == 2) command(kGetlocP);
        }
        note_irqs(seen, seq);
        return seen;
    }
};

TEST_F(CdromPlayingGuest, every_report_comes_on_its_own_cycle_whatever_the_steps_and_wherever_a_rollback_loads)
{
    for (int32_t divisor : {1, 2, 0}) {
        SCOPED_TRACE("divisor " + std::to_string(divisor));
        const Seen through = playing_guest({divisor, 1u << 30, 0, 1u << 30, false});
        // The first report: the first sector on a tenth frame of a second,
        // a sector period after it began to play.
        const uint32_t from = discs().set.data_sectors + disc_fixture::kTrack2PregapFrames +
                              discs().set.track2_frames - 100;
        uint32_t k = 0;
        while ((from + k + 150) % 75 % 10 != 0) ++k;
        const uint64_t first_report = uint64_t(k + 1) * 451584;
        ASSERT_FALSE(through.irqs.empty());
        EXPECT_EQ(through.irqs.front(), (std::pair<uint32_t, uint64_t>{1, first_report}));
        size_t reports = 0, data_ends = 0;
        uint64_t data_end = 0;
        for (const auto& [type, cycle] : through.irqs) {
            reports += type == 1;
            data_ends += type == 4;
            if (type == 4) data_end = cycle;
        }
        EXPECT_GE(reports, 8u);
        EXPECT_EQ(data_ends, 1u) << "play ends at the lead-out";
        // The last sector ends play 177 periods in while the guest has not
        // yet acknowledged a report: the data end comes a cycle after it does.
        const uint64_t play_end = uint64_t(100 + disc_fixture::kTrack3Frames) * 451584;
        const auto ack_after = std::upper_bound(through.visits.begin(), through.visits.end(), play_end);
        ASSERT_NE(ack_after, through.visits.end());
        EXPECT_EQ(data_end, *ack_after + 1);
        const Plan plans[] = {
            {divisor, 1u << 30, 0, 4099, false},
            {divisor, 1u << 30, 0, 997, false},
            {divisor, 1u << 30, 0, 65536, false},
            {divisor, 4099, 20000000, 997, true},
            {divisor, 997, 45000001, 1u << 30, true},
            {divisor, 1u << 30, 60000000, 333, true},
            {divisor, 65536, 75000000, 4099, true},
        };
        for (const Plan& p : plans) {
            SCOPED_TRACE("pieces of " + std::to_string(p.piece) + ", then of " + std::to_string(p.piece_after) +
                         (p.rollback ? ", loaded at " : ", from ") + std::to_string(p.change_at));
            const Seen again = playing_guest(p);
            EXPECT_EQ(again.irqs, through.irqs);
            EXPECT_EQ(again.bytes, through.bytes);
        }
    }
}

// Every other timed event of the drive (the second answers of seeks, Stop,
// MotorOn, Pause, GetID, Init and ReadTOC, the sectors of a stream, XA
// sectors decoded to the CD-audio ring, CD audio without reports) comes on
// its own cycle however the service steps split the time.
class CdromTimedEvents : public CdromState {
protected:
    struct Cmd {
        uint8_t cmd;
        Bytes params;
    };
    struct Seen {
        std::vector<std::pair<uint32_t, uint64_t>> irqs; // type and cycle of each interrupt set
        std::vector<uint32_t> audio;                      // the cycles audio reached the CD-audio ring
        Bytes bytes;                                      // the responses the guest read
    };

    // The guest visits on a fixed schedule: reads what it is shown,
    // acknowledges, and sends the next command.
    Seen visits(bool xa, int32_t divisor, const std::vector<Cmd>& cmds, uint32_t piece)
    {
        static const uint64_t kGaps[] = {170001, 900001, 2000003, 33333, 450000, 1234567};
        reset_machine();
        insert(xa ? discs().xa : discs().set.cue);
        g_disc_speed_divisor = divisor;
        enable_irqs(0x1F);
        Seen seen;
        uint64_t seq = event_ring_seq, spu = s_event_head;
        uint64_t t = psx_cycle_count;
        for (size_t visit = 0; visit < cmds.size() + 8; ++visit) {
            t += kGaps[visit % std::size(kGaps)];
            while (psx_cycle_count < t) run(std::min<uint64_t>(piece, t - psx_cycle_count));
            seen.bytes.push_back(irq_type());
            const Bytes r = response();
            seen.bytes.insert(seen.bytes.end(), r.begin(), r.end());
            ack();
            if (visit < cmds.size()) command(cmds[visit].cmd, cmds[visit].params);
            for (; seq < event_ring_seq; ++seq) {
                const EventRingEntry& e = event_ring[seq & (kEventRingSize - 1)];
                if (e.kind == kEventDeviceFired && e.source == kEventSourceCdromIrq)
                    seen.irqs.emplace_back(e.value, e.cycle);
            }
            for (; spu < s_event_head; ++spu) {
                const SpuEvent& e = s_events[spu % kSpuEventRecords];
                if (e.kind == kSpuEventCdAudio) seen.audio.push_back(e.a);
            }
        }
        return seen;
    }
};

TEST_F(CdromTimedEvents, every_second_answer_sector_and_audio_comes_on_its_own_cycle_whatever_the_steps)
{
    auto at = [](uint32_t lba) {
        uint8_t m[3];
        PS1::cd_lba_to_bcd_msf(lba, m);
        return Bytes{m[0], m[1], m[2]};
    };
    const struct Case {
        const char* what;
        bool xa;
        std::vector<Cmd> cmds;
        bool audio; // the CD-audio ring is fed
    } cases[] = {
        {"seeks far and near, then a read",
         false,
         {{kSetloc, at(300)}, {kSeekL, {}}, {kSetloc, at(303)}, {kSeekL, {}}, {kSetmode, {kModeDouble}},
          {kReadN, {}}, {kGetStat, {}}, {kSetloc, at(20)}, {kReadS, {}}, {kPause, {}}},
         false},
        {"Stop, MotorOn, GetID, Init, ReadTOC",
         false,
         {{kStop, {}}, {kMotorOn, {}}, {kGetID, {}}, {kInit, {}}, {kReadTOC, {}}, {kGetStat, {}}},
         false},
        {"an XA stream decoded, then paused",
         true,
         {{kSetmode, {kModeDouble | kModeXa}}, {kSetloc, at(kXaStereoLba)}, {kReadS, {}}, {kGetlocL, {}},
          {kGetStat, {}}, {kPause, {}}, {kMotorOn, {}}},
         true},
        {"CD audio without reports, paused and played on",
         false,
         {{kSetmode, {0x01}}, {kPlay, {0x02}}, {kGetlocP, {}}, {kGetStat, {}}, {kPause, {}}, {kPlay, {}},
          {kStop, {}}},
         true},
    };
    for (const Case& c : cases) {
        for (int32_t divisor : {1, 2, 0}) {
            SCOPED_TRACE(std::string(c.what) + ", divisor " + std::to_string(divisor));
            const Seen through = visits(c.xa, divisor, c.cmds, 1u << 30);
            EXPECT_GE(through.irqs.size(), c.cmds.size()) << "each command answered";
            EXPECT_EQ(through.audio.empty(), !c.audio);
            for (uint32_t piece : {997u, 4099u, 65536u}) {
                SCOPED_TRACE("pieces of " + std::to_string(piece));
                const Seen again = visits(c.xa, divisor, c.cmds, piece);
                EXPECT_EQ(again.irqs, through.irqs);
                EXPECT_EQ(again.audio, through.audio);
                EXPECT_EQ(again.bytes, through.bytes);
            }
        }
    }
}

// A game's random life with the drive: commands with right and wrong
// parameters, acknowledges whole and in pieces, data-port reads and time.
// Rollback loads the state saved at some step after the drive has run on
// beyond it; from the load on, the guest must see what it saw the first
// time, answer for answer and cycle for cycle, and the record must end alike.
class CdromRandomLife : public CdromState {
protected:
    using Rng = SeededRng;

    // One step of the guest; what it sees goes into `seen`.
    void step(Rng& r, Bytes& seen, uint32_t lead_out)
    {
        static const uint8_t kModes[] = {0x80, 0x00, 0xC0, 0xC8, 0xA0, 0x01, 0x05, 0x03, 0x81, 0x84};
        static const uint8_t kTests[] = {0x20, 0x04, 0x05, 0x22, 0x03, 0x0F};
        // Mostly what a game streaming data and music sends; now and then
        // any code at all.
        static const uint8_t kUsual[] = {kGetStat, kSetloc, kSetloc, kReadN, kReadS, kPlay, kSetmode, kGetlocL,
                                         kGetlocP, kGetparam, kMute, kDemute, kSetfilter, kGetTN, kGetTD, kTest};
        // A game with music (re)starts it now and then, with position
        // reports, and acknowledges what it is shown.
        if (m_music && r.below(10) == 0) {
            for (const Bytes& b : {answer(kSetmode, {uint8_t(r.below(2) ? 0x05 : 0x85)}),
                                   answer(kPlay, {uint8_t(2 + r.below(2))})})
                seen.insert(seen.end(), b.begin(), b.end());
        }
        if (m_music && r.below(3) == 0) {
            for (uint8_t b : response()) seen.push_back(b);
            ack();
        }
        switch (r.below(12)) {
        case 0:
        case 1: {
            Bytes p;
            const uint8_t cmd = r.below(4) ? kUsual[r.below(sizeof kUsual)] : uint8_t(1 + r.below(0x1F));
            switch (cmd) {
            case kSetloc: {
                uint8_t m[3];
                PS1::cd_lba_to_bcd_msf(r.below(lead_out + 20), m);
                p = {m[0], m[1], m[2]};
                break;
            }
            case kPlay:
                if (r.below(2)) p = {uint8_t(r.below(4))};
                break;
            case kSetfilter: p = {1, uint8_t(1 + r.below(3))}; break;
            case kSetmode: p = {kModes[r.below(sizeof kModes)]}; break;
            case kGetTD: p = {r.below(5) == 4 ? uint8_t(0xAA) : uint8_t(r.below(4))}; break;
            case kTest: p = {kTests[r.below(sizeof kTests)]}; break;
            default: break;
            }
            if (r.below(16) == 0) p.push_back(uint8_t(r.next())); // one too many
            command(cmd, p);
            break;
        }
        case 2: ack(); break;
        case 3: ack(uint8_t(r.below(0x80))); break; // in pieces, or the FIFO bit alone
        case 4:
            for (uint32_t n = r.below(10); n > 0; --n) seen.push_back(port_read(1));
            break;
        case 5: request_data(r.below(3) != 0); break;
        case 6:
            for (uint32_t n = r.below(600); n > 0; --n) seen.push_back(port_read(2));
            break;
        case 7: enable_irqs(r.below(4) ? 0x1F : uint8_t(r.below(0x20))); break;
        case 8:
        case 9: pass(r.below(300000)); break;
        default: run_until_irq(3000000, 1 + r.below(4096)); break;
        }
        seen.push_back(status());
        seen.push_back(irq_type());
        port_write(0, 0);
        // The interrupts the drive set, each with its type and cycle.
        for (; m_irq_seq < event_ring_seq; ++m_irq_seq) {
            const EventRingEntry& e = event_ring[m_irq_seq & (kEventRingSize - 1)];
            if (e.kind != kEventDeviceFired || e.source != kEventSourceCdromIrq) continue;
            seen.push_back(uint8_t(e.value));
            for (int i = 0; i < 8; ++i) seen.push_back(uint8_t(e.cycle >> (8 * i)));
        }
    }

    // Time the guest lets pass, in pieces of m_piece cycles when that is set.
    void pass(uint64_t cycles)
    {
        for (uint64_t left = cycles; left > 0;) {
            const uint64_t n = m_piece ? std::min<uint64_t>(left, m_piece) : left;
            run(n);
            left -= n;
        }
    }

    struct Life {
        uint64_t seed;
        bool xa;    // the XA disc, else the one with CD audio tracks
        bool music; // the guest plays CD audio with reports
        int32_t divisor;
        int from; // the step the rollback loads at
        int steps;
        uint32_t piece; // after the load, time passes in pieces of this many cycles (0: whole)
    };
    // The guest's view from step `from` on, and the record at the end; with
    // `rollback`, the drive runs 40 other steps past `from` first and then
    // loads the state saved at `from`.
    std::pair<Bytes, Bytes> life(const Life& l, bool rollback)
    {
        const auto [seed, xa, music, divisor, from, steps, piece] = l;
        m_piece = 0;
        m_music = music;
        reset_machine();
        g_disc_speed_divisor = divisor;
        insert(xa ? discs().xa : discs().set.cue);
        const uint32_t lead_out = xa ? kXaSectors : discs().set.lead_out;
        Rng r{seed};
        Bytes seen, ignored;
        m_irq_seq = event_ring_seq;
        for (int i = 0; i < from; ++i) step(r, ignored, lead_out);
        if (rollback) {
            const uint64_t saved_at = psx_cycle_count;
            const Bytes saved = record();
            Rng ahead{seed ^ 0x5DEECE66Dull};
            for (int i = 0; i < 40; ++i) step(ahead, ignored, lead_out);
            EXPECT_EQ(load_at(saved, saved_at), 1);
            EXPECT_EQ(record(), saved);
            m_irq_seq = event_ring_seq;
            m_piece = piece;
        }
        for (int i = from; i < steps; ++i) step(r, seen, lead_out);
        return {seen, record()};
    }

    uint64_t m_irq_seq = 0;
    uint32_t m_piece = 0;
    bool m_music = false;
};

// At normal speed and with fast loading (sector periods halved, and instant
// mode), where the stream holds sectors for a guest slow to acknowledge; the
// last lives play music with position reports.
TEST_F(CdromRandomLife, a_rollback_load_at_any_step_lets_the_guest_see_what_it_saw_the_first_time)
{
    static const uint32_t kPieces[] = {0, 997, 4099, 65536};
    for (int32_t divisor : {1, 2, 0}) {
        for (uint64_t seed = 1; seed <= 60; ++seed) {
            const bool music = seed > 40;
            const Life l{seed, !music && seed % 3 == 0, music, divisor, int(seed * 37 % 200) + 1, 300,
                         kPieces[seed % 4]};
            SCOPED_TRACE("divisor " + std::to_string(divisor) + ", seed " + std::to_string(seed) +
                         (l.xa ? " (XA disc)" : "") + (music ? " (music)" : "") + ", loaded at step " +
                         std::to_string(l.from) + ", then in pieces of " + std::to_string(l.piece));
            const auto [seen, end] = life(l, false);
            const auto [seen_again, end_again] = life(l, true);
            size_t at = 0;
            while (at < seen.size() && at < seen_again.size() && seen[at] == seen_again[at]) ++at;
            EXPECT_EQ(at, seen.size()) << "first difference at byte " << at << " of " << seen.size();
            EXPECT_EQ(seen_again.size(), seen.size());
            EXPECT_TRUE(end == end_again) << "the records differ";
        }
    }
}

TEST_F(CdromState, the_bisect_log_prints_commands_inside_its_window)
{
    insert(discs().set.cue);
    s_cd_bisect_enabled = 1;
    s_cd_bisect_lo = 0;
    s_cd_bisect_hi = 10;
    testing::internal::CaptureStderr();
    answer(kGetTN);
    command(kGetTD, {0x02});
    command(kSetmode, {0x80}); // queued
    ack();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("corvalith: rb cd-cmd ISSUE sim=0 cyc=0 csv=0 cmd=13 n=0 params=- stat=00 rn=3 resp=00,01,03 "
                       "irq_f=03 mode=00 reading=0 pend=0/0 pend_cmd=00 seek=00:00:00 lba=-1 rMSF=00:00:00 tracks=3 "
                       "td_lba=-1 resim=0"),
              std::string::npos)
        << log;
    const uint32_t td = discs().set.data_sectors + disc_fixture::kTrack2PregapFrames;
    EXPECT_NE(log.find("cmd=14 n=1 params=02 "), std::string::npos) << log;
    EXPECT_NE(log.find("td_lba=" + std::to_string(td)), std::string::npos) << log;
    EXPECT_NE(log.find("rb cd-cmd QUEUE sim=0 cyc=0 csv=0 cmd=0e n=1 params=80 "), std::string::npos) << log;

    // Outside the window nothing is printed.
    g_stub.netplay_live = 1;
    g_stub.netplay_sim_tick = 11;
    testing::internal::CaptureStderr();
    answer(kGetStat);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // A stream start prints its own line while PSX_RB_CD_BISECT is set.
    setenv("PSX_RB_CD_BISECT", "1", 1);
    reset_machine();
    insert(discs().set.cue);
    answer(kSetmode, {kModeDouble});
    setloc(16);
    testing::internal::CaptureStderr();
    answer(kReadN);
    const std::string arm = testing::internal::GetCapturedStderr();
    unsetenv("PSX_RB_CD_BISECT");
    EXPECT_NE(arm.find("corvalith: rb cd-bisect ReadN-arm cyc=0 csv=0 rd0=451584 mode=80 div=1 cmd=06 lba=16 "
                       "seek=00:02:16 irq_f=00 present_d=5000\n"),
              std::string::npos)
        << arm;
}

} // namespace
