// The SPU register file: volumes and their current values, key-on and
// key-off, sound-RAM transfers with the interrupt address, the CD-audio
// ring, the event list and the state section.
#include "tests/runtime/devices/devices_fixture.h"

namespace {

using namespace devices_test;

// Voice registers are 16 bytes apart from 0x1F801C00, so voice 3 is at +0x30 and voice 23 at
// 0x1F801D70. Within a voice the tests use +6 for the start address, +12 for the envelope level
// and +14 for the repeat address.
constexpr uint32_t kVoice3 = 0x1F801C30u;
// The low register holds voices 0 to 15 and the high one voices 16 to 23, so voice 23 is bit 7 of
// the high one. ENDX is split the same way.
constexpr uint32_t kKonLo = 0x1F801D88u, kKonHi = 0x1F801D8Au, kKoffLo = 0x1F801D8Cu;
constexpr uint32_t kEndxLo = 0x1F801D9Cu, kEndxHi = 0x1F801D9Eu;
// Both addresses count units of 8 bytes: 0x0100 is byte 0x800 of sound RAM.
constexpr uint32_t kIrqAddr = 0x1F801DA4u, kTransferAddr = 0x1F801DA6u, kFifo = 0x1F801DA8u;
constexpr uint32_t kSpucnt = 0x1F801DAAu, kSpustat = 0x1F801DAEu;

class SpuTest : public DevicesTest {};

TEST_F(SpuTest, volumes_read_back_their_current_level)
{
    struct Case {
        const char* name;
        uint32_t reg;     // volume register written
        uint16_t value;
        // Four bytes per voice from 0x1F801E00, left then right: voice 3 left is at +0x0C, voice
        // 23 right at +0x5E.
        uint32_t current; // its current-volume register
        uint16_t reg_reads, current_reads;
    } cases[] = {
        {"a fixed voice volume is doubled", kVoice3, 0x4000, 0x1F801E0Cu, 0x4000, 0x8000},
        {"the right side of voice 23", 0x1F801D72u, 0x1234, 0x1F801E5Eu, 0x1234, 0x2468},
        {"a fixed main volume", 0x1F801D80u, 0x3FFF, 0x1F801DB8u, 0x3FFF, 0x7FFE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spu_write(c.reg, c.value);
        EXPECT_EQ(spu_read(c.reg), c.reg_reads);
        EXPECT_EQ(spu_read(c.current), c.current_reads);
    }
    // The level is a signed 16-bit value, so 0x4000 doubled to 0x8000 is stored as -32768.
    EXPECT_EQ(sweep_voice_env[3][0].level, -32768);

    // In sweep mode the level stays where the mixer left it; both the
    // register and the current volume show it.
    sweep_voice_env[3][0].level = 0x1357;
    // Bit 15 selects sweep mode. The write restarts the sweep counter but must not touch the
    // level.
    spu_write(kVoice3, 0x8000u | 0x10);
    EXPECT_EQ(sweep_voice_env[3][0].counter, 0);
    EXPECT_EQ(spu_read(kVoice3), 0x1357u);
    EXPECT_EQ(spu_read(0x1F801E0Cu), 0x1357u);
    EXPECT_EQ(spu_read(0x1F801E60u), 0u) << "past the last voice";
}

TEST_F(SpuTest, key_on_sets_the_addresses_and_clears_endx_and_key_off_releases)
{
    spu_write(kVoice3 + 6, 0x1235);  // start address (bit 0 is dropped)
    spu_write(kVoice3 + 14, 0x0401); // repeat address
    spu_write(0x1F801D70u + 6, 0x0010); // voice 23's start
    // All 24 bits start set, so each key-on shows as one cleared bit: 0xFFF7 for voice 3, and 0x7F
    // in the high half for voice 23.
    endx_latch = 0x00FFFFFFu;
    voices[3].envelope_level = 77;
    spu_write(kKonLo, 1u << 3);
    EXPECT_EQ(voices[3].state, 1u);
    EXPECT_EQ(voices[3].current_addr, 0x1234u * 8u);
    EXPECT_EQ(voices[3].repeat_addr, 0x0400u * 8u);
    // One past the last decoded sample (sample_buf ends at index 27), so the buffer counts as used
    // up and nothing left from an earlier sound is played.
    EXPECT_EQ(voices[3].buffer_pos, 28);
    EXPECT_EQ(spu_read(kVoice3 + 12), 0u) << "envelope restarts";
    EXPECT_EQ(spu_read(kEndxLo), 0xFFF7u);
    spu_write(kKonHi, 1u << 7);
    EXPECT_EQ(voices[23].current_addr, 0x80u);
    EXPECT_EQ(spu_read(kEndxHi), 0x7Fu);
    EXPECT_EQ(key_on_count, 2u);
    EXPECT_EQ(spu_read(kKonHi), 1u << 7);

    // A stale count, so that the reset to 0 by key-off can be seen.
    voices[3].release_counter = 5;
    spu_write(kKoffLo, (1u << 3) | (1u << 4)); // voice 4 never keyed on: untouched
    EXPECT_EQ(voices[3].release_flag, 3);
    EXPECT_EQ(voices[3].release_counter, 0);
    EXPECT_EQ(voices[3].state, 1u) << "key-off keeps the state";
    EXPECT_EQ(voices[4].release_flag, 0);
}

TEST_F(SpuTest, the_interrupt_fires_once_when_a_transfer_touches_its_address)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each touch sets
        // the transfer address itself, so it can be repeated.
        void (*touch)(); // the access that reaches unit 0x0100 (byte 0x800)
    } cases[] = {
        {"transfer address equal to the interrupt address", [] { spu_write(kTransferAddr, 0x0100); }},
        {"a FIFO write onto the unit", [] {
             spu_write(kTransferAddr, 0x00FF);
             for (int i = 0; i < 5; ++i) spu_write(kFifo, 0xAAAA); // bytes 0x7F8-0x801
         }},
        {"a DMA word onto the unit", [] {
             // Starts one unit early, at byte 0x7F8. The words land at 0x7F8, 0x7FC and 0x800, so
             // the third one reaches the unit.
             spu_write(kTransferAddr, 0x00FF);
             spu_dma_write(0);
             spu_dma_write(0);
             spu_dma_write(0);
         }},
        {"a DMA read of the unit", [] {
             spu_write(kTransferAddr, 0x0100);
             (void)spu_dma_read();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spu_reset();
        spu_write(kIrqAddr, 0x0100);
        spu_write(kSpucnt, 0x0040);
        // Keeps the transfer address away from the unit until touch() moves it there.
        spu_write(kTransferAddr, 0x0000);
        i_stat = 0;
        c.touch();
        EXPECT_EQ(i_stat, 1u << 9);
        EXPECT_EQ(spu_read(kSpustat) & 0x40u, 0x40u);
        // Clears only the interrupt controller's bit. The SPU's own flag in SPUSTAT stays set, and
        // that is what keeps the second touch silent.
        i_stat = 0;
        c.touch(); // not acknowledged yet: nothing
        EXPECT_EQ(i_stat, 0u);
        // Clearing SPUCNT bit 6 drops the flag. The bit has to be set again before another
        // interrupt can come.
        spu_write(kSpucnt, 0x0000); // acknowledge
        EXPECT_EQ(spu_read(kSpustat) & 0x40u, 0u);
        spu_write(kTransferAddr, 0x0000);
        spu_write(kSpucnt, 0x0040);
        c.touch();
        EXPECT_EQ(i_stat, 1u << 9);
    }

    // Without SPUCNT bit 6 nothing fires.
    spu_reset();
    spu_write(kIrqAddr, 0x0100);
    i_stat = 0;
    spu_write(kTransferAddr, 0x0100);
    EXPECT_EQ(i_stat, 0u);
}

TEST_F(SpuTest, transfers_fill_sound_ram_and_drop_words_that_would_cross_its_end)
{
    // Unit 0x0010 is byte 0x80. FIFO and DMA writes share one advancing address: the halfword
    // fills 0x80-0x81 and the word 0x82-0x85, low byte first.
    spu_write(kTransferAddr, 0x0010);
    spu_write(kFifo, 0xBEEF);
    EXPECT_EQ(spu_ram[0x80], 0xEF);
    EXPECT_EQ(spu_ram[0x81], 0xBE);
    spu_dma_write(0x44332211u);
    EXPECT_EQ(spu_ram[0x82], 0x11);
    EXPECT_EQ(spu_ram[0x85], 0x44);

    // The last 8 bytes: an aligned word lands, an unaligned one is dropped
    // and the address wraps.
    spu_write(kTransferAddr, 0xFFFF); // byte 0x7FFF8
    spu_dma_write(0x01020304u);
    spu_write(kFifo, 0x0506);
    // The dropped word still advances the address by 4: 0x7FFFE becomes 0x80002, which wraps to 2.
    spu_dma_write(0x0708090Au); // 0x7FFFE-0x80001: dropped
    EXPECT_EQ(spu_ram[0x7FFF8], 0x04);
    EXPECT_EQ(spu_ram[0x7FFFC], 0x06);
    EXPECT_EQ(spu_ram[0x7FFFE], 0x00);
    spu_dma_write(0xA1B2C3D4u);
    EXPECT_EQ(spu_ram[2], 0xD4) << "the address wrapped to byte 2";
}

TEST_F(SpuTest, the_cd_audio_ring_keeps_the_newest_frames_and_counts_what_it_drops)
{
    struct Case {
        const char* name;
        std::vector<int32_t> pushes; // frame counts
        uint32_t buffered;
        // Counts lost frames of both kinds: those of an oversized push that never enter the ring,
        // and older ones overwritten by a later push. The ring holds 352,800 frames, so 400,000
        // lose 47,200 either way; only the pushed count tells the cases apart.
        uint64_t overflow;
        uint64_t pushed; // frames that went into the ring
    } cases[] = {
        {"400,000 frames into an empty ring", {400000}, 352800, 47200, 352800},
        {"two pushes that overflow", {300000, 100000}, 352800, 47200, 400000},
        {"nothing for a count of 0 or less", {0, -5}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        spu_reset();
        int32_t next = 0;
        for (int32_t n : c.pushes) {
            // The count is clamped because a negative one converted to size_t would ask for an
            // enormous vector.
            std::vector<int16_t> frames(2 * size_t(std::max(n, 0)));
            for (int32_t i = 0; i < n; ++i) {
                // Left carries the running frame number and right its negative, both cut to 16
                // bits, so a frame can be recognised by its value. The checks apply the same cut:
                // of 400,000 frames the oldest kept is 47,200, stored as -18,336.
                frames[2 * size_t(i)] = int16_t(next + i);
                frames[2 * size_t(i) + 1] = int16_t(-(next + i));
            }
            spu_cd_audio_push(frames.data(), n);
            next += std::max(n, 0);
        }
        EXPECT_EQ(cd_frame_count, c.buffered);
        EXPECT_EQ(cd_overflow_frames, c.overflow);
        EXPECT_EQ(cd_push_frames, c.pushed);
        if (c.buffered) {
            // The oldest kept frame sits at the read position; the newest
            // just before the write position.
            EXPECT_EQ(cd_ring[2 * cd_read_pos], int16_t(next - int32_t(c.buffered)));
            // The write position is the next free slot. Adding the ring size less one steps back a
            // frame and stays in range when that position is 0.
            const int16_t* last = &cd_ring[2 * ((cd_write_pos + kCdRingFrames - 1) % kCdRingFrames)];
            EXPECT_EQ(last[0], int16_t(next - 1));
            EXPECT_EQ(last[1], int16_t(-(next - 1)));
            const SpuEvent& e = s_events[(s_event_head - 1) % kSpuEventRecords];
            EXPECT_EQ(e.kind, kSpuEventCdAudio);
            EXPECT_EQ(e.b, c.buffered);
        }
    }
    spu_cd_audio_push(nullptr, 10);
    // The last case reset the counters and pushed nothing, so 0 means the null buffer was ignored.
    EXPECT_EQ(cd_push_frames, 0u);
}

TEST_F(SpuTest, register_writes_are_logged_with_the_mixer_marks)
{
    s_taps = 4410;
    s_noted_frame = 12;
    // The head is a running count that is reduced only when indexing, so its value before the
    // write names the record the write will fill.
    const uint64_t head = s_event_head;
    spu_write(0x1F801D84u, 0x3000);
    const SpuEvent& e = s_events[head % kSpuEventRecords];
    EXPECT_EQ(s_event_head, head + 1);
    EXPECT_EQ(e.kind, kSpuEventRegisterWrite);
    EXPECT_EQ(e.a, 0x1F801D84u);
    EXPECT_EQ(e.b, 0x3000u);
    EXPECT_EQ(e.audio_pos, 4410u);
    EXPECT_EQ(e.frame_mark, 12u);
    spu_write(0x1F801E00u, 1); // outside the register window: not a register
    EXPECT_EQ(s_event_head, head + 1);
}

TEST_F(SpuTest, the_state_section_round_trips_and_refuses_what_it_cannot_hold)
{
    spu_write(kVoice3 + 6, 0x1235);
    spu_write(kKonLo, 1u << 3);
    spu_write(kVoice3, 0x4000);
    spu_write(kIrqAddr, 0x0100);
    spu_write(kSpucnt, 0x0040);
    // With the interrupt address and SPUCNT already set, this write raises the interrupt flag, so
    // the saved record holds a set flag at byte 3076. The order of the three writes matters.
    spu_write(kTransferAddr, 0x0100);
    spu_write(0x1F801DA2u, 0x0200);
    voices[3].sample_buf[27] = -5;
    noise_lfsr = 0xACE1;
    rev_out_r = -123456;
    capture_pos = 0x200;
    sweep_main_env[1] = {-7, 99};
    uint8_t saved[kSpuSnapshotBytes];
    spu_snapshot_write(saved);
    EXPECT_EQ(saved[3076], 1) << "the interrupt flag";
    EXPECT_EQ(saved[3114 + 2], 99);

    spu_reset();
    EXPECT_EQ(spu_snapshot_check(saved, kSpuSnapshotBytes), 1);
    EXPECT_EQ(voices[3].state, 0u) << "a check changes nothing";
    ASSERT_EQ(spu_snapshot_read(saved, kSpuSnapshotBytes), 1);
    uint8_t again[kSpuSnapshotBytes];
    spu_snapshot_write(again);
    EXPECT_EQ(std::memcmp(saved, again, sizeof saved), 0);
    // Bit 6 is the restored interrupt flag. Bit 11 marks the second half of the capture buffer,
    // where capture_pos 0x200 lies.
    EXPECT_EQ(spu_read(kSpustat), 0x0840u);
    EXPECT_EQ(voices[3].current_addr, 0x1234u * 8u);

    struct Bad {
        const char* name;
        uint32_t length;
        // SIZE_MAX leaves the bytes intact, so that only the length is wrong. The offsets ending
        // in + 2 hit the third byte of a little-endian address, where 0x08 means 0x80000, the
        // first byte past sound RAM.
        size_t offset;
        // A buffer position of 28 is valid, since key-on sets it, so 29 is the smallest one to
        // refuse.
        uint8_t value;
    } bad[] = {
        {"3,119 bytes", 3119, SIZE_MAX, 0},
        {"3,121 bytes", 3121, SIZE_MAX, 0},
        {"transfer address past sound RAM", kSpuSnapshotBytes, 3056 + 2, 0x08},
        {"a voice address past sound RAM", kSpuSnapshotBytes, 512 + 4 + 2, 0x08},
        {"a buffer position past the buffer", kSpuSnapshotBytes, 512 + 74, 29},
        {"interrupt flag 2", kSpuSnapshotBytes, 3076, 2},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        // One byte longer than a record, so the length of 3,121 still describes memory that
        // exists.
        uint8_t record[kSpuSnapshotBytes + 1] = {};
        std::memcpy(record, saved, kSpuSnapshotBytes);
        if (b.offset != SIZE_MAX) record[b.offset] = b.value;
        spu_reset();
        EXPECT_EQ(spu_snapshot_check(record, b.length), 0);
        EXPECT_EQ(spu_snapshot_read(record, b.length), 0);
        // Taken after both refusals and compared with the state of a new reset. The two match only
        // if the refused read left the reset state as it was.
        spu_snapshot_write(again);
        uint8_t fresh[kSpuSnapshotBytes];
        spu_reset();
        spu_snapshot_write(fresh);
        EXPECT_EQ(std::memcmp(again, fresh, sizeof fresh), 0) << "nothing was applied";
    }
}

} // namespace
