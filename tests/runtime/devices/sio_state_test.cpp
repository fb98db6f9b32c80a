// The port's state section: the record's layout byte for byte, a state taken
// between any two bytes of a card command continuing the same, a stalled
// card transfer holding the vblank as long after a load, the older records
// without the hand-off or the rumble tail, and records with a state or index
// out of range refused whole.
#include "tests/runtime/devices/sio_fixture.h"
#include "tests/support/sio_record.h"

using namespace sio_test;

namespace {

using SioState = SioTest;
namespace rec = sio_record;

// Offsets of the hand-off tail.
enum : uint32_t {
    kHandoffArmed = 557,
    kHandoffPending = 558,
    kHandoffHoldLeft = 559,
    kHandoffPulses = 560,
    kHandoffCoolCycle = 561,
    kProgressCycle = 569,
    kProgressLag = 577,
};

// A random record with nothing outstanding in its pacing part or hand-off.
Bytes quiet_record(uint32_t seed)
{
    Bytes r = rec::random_record(seed);
    std::fill(r.begin() + rec::kTimingActive, r.begin() + 533, 0);
    std::fill(r.begin() + kHandoffArmed, r.begin() + kProgressCycle, 0);
    r[kHandoffHoldLeft] = 0xFF;
    return r;
}

Bytes saved(void)
{
    pst_cursor measure{nullptr, nullptr, 0};
    sio_snap_emit(&measure);
    Bytes out(measure.count);
    sio_snapshot_write(out.data());
    return out;
}

TEST_F(SioState, the_record_is_581_bytes_at_fixed_offsets)
{
    mini_host_plug_pad(1);
    ctrl(kCtrlPort2);
    data(0x01);
    run(kSioShiftCycles + 10); // answered; the acknowledge 160 cycles away
    pad_type_req[0] = -1;
    pad_type_req[1] = 1;
    pad_rumble_map[1][5] = 0x01;
    pad_rumble_large[1] = 0x9C;
    mc_slots[1].data_idx = 77;
    mc_slots[1].flag = 0x08;
    s_card_handoff_armed = 1;
    s_zor_unstick_pending = 1;
    s_hold_left = 7;
    s_zor_torn_pulses = 128;
    s_zor_unstick_cool_cyc = 0x0102030405060708ull;
    last_sio_progress_cycle = 0x1122334455ull;
    last_sio_seq_seen = sio_trace_seq - 2; // two bytes the timer has yet to see

    const Bytes r = saved();
    ASSERT_EQ(r.size(), kSioRecordBytes);
    struct Field {
        const char* what;
        uint32_t offset;
        Bytes bytes;
    } fields[] = {
        {"tx data", 0, {0x01}},
        {"rx data", 1, {0xFF}},
        {"stat", rec::kStat, {0x07, 0x00}},
        {"ctrl", rec::kCtrl, {0x03, 0x30}},
        {"pad connected", rec::kPadConnected, {0x02}},
        {"pad state", rec::kPadState, {1, 0, 0, 0}},
        {"selected slot", rec::kSelectedSlot, {1, 0, 0, 0}},
        {"type requests, sign-extended", rec::kPadTypeReq, {0xFF, 0xFF, 0x01, 0x00}},
        {"card flag", rec::kMcFlag, {0x08}},
        {"port 2's saved index", rec::kSaved + rec::kSavedBytes + rec::kSavedDataIdx, {77, 0, 0, 0}},
        {"port 2's saved flag", rec::kSaved + rec::kSavedBytes + rec::kSavedFlag, {0x08}},
        {"active device: pad", rec::kActiveDevice, {1, 0, 0, 0}},
        {"timing active", rec::kTimingActive, {1, 0, 0, 0}},
        {"acknowledge pending", 501, {1, 0, 0, 0}},
        {"acknowledge remaining", 505, {160, 0, 0, 0}},
        {"bus owner: pad", rec::kBusOwner, {2, 0, 0, 0}},
        {"pending source: pad, port 2, delay 170", 533, {2, 1, 170, 0}},
        {"byte sequence", rec::kIrqPendingByteSeq, {1, 0, 0, 0}},
        {"port 2's rumble map", rec::kRumbleMap + 6, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"large motors", rec::kRumbleLarge, {0x00, 0x9C}},
        {"hand-off armed, pending, 7 clears to refuse, 128 re-asserts", kHandoffArmed, {1, 1, 7, 128}},
        {"no re-assert before", kHandoffCoolCycle, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"last progress", kProgressCycle, {0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0}},
        {"bytes since", kProgressLag, {2, 0, 0, 0}},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(Bytes(r.begin() + f.offset, r.begin() + f.offset + f.bytes.size()), f.bytes);
    }
    uint32_t ends[5];
    sio_snapshot_section_ends(ends);
    EXPECT_EQ(std::vector<uint32_t>(ends, ends + 5), (std::vector<uint32_t>{10, 38, 475, 533, 581}));
}

// A state taken between any two bytes of a card read (the acknowledge of the
// byte still on its way) continues exactly as the machine it was taken from.
TEST_F(SioState, a_state_taken_mid_command_continues_the_same)
{
    const Bytes img = formatted_card({1});
    mini_host_insert_card(0, img.data());
    const Bytes cmd = read_command(1);
    for (size_t cut : {size_t(3), size_t(9), size_t(70), size_t(138)}) {
        SCOPED_TRACE(cut);
        sio_reset();
        ctrl(kCtrlPort1);
        for (size_t i = 0; i < cut; ++i) {
            data(cmd[i]);
            run(kByteCycles);
            acknowledge(kCtrlPort1);
        }
        data(cmd[cut]);
        run(kSioShiftCycles + 50);
        const Bytes state = saved();
        const uint64_t clock = psx_cycle_count;
        const uint32_t istat = i_stat;
        const Bytes rest(cmd.begin() + long(cut) + 1, cmd.end());
        run(kSioAckDelayCycles - 50);
        acknowledge(kCtrlPort1);
        const Transcript first = exchange(rest);

        sio_reset();
        psx_cycle_count = clock;
        psx_cycles_resync_after_restore(&g_mini_cpu);
        i_stat = istat;
        ASSERT_EQ(sio_snapshot_read(state.data(), uint32_t(state.size())), 1);
        EXPECT_EQ(saved(), state);
        run(kSioAckDelayCycles - 50);
        acknowledge(kCtrlPort1);
        EXPECT_EQ(exchange(rest).answers, first.answers);
        EXPECT_EQ(first.answers.back(), 0x47u);
    }
}

TEST_F(SioState, random_records_round_trip_byte_for_byte)
{
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        const Bytes r = rec::random_record(seed);
        ASSERT_EQ(sio_snapshot_check(r.data(), uint32_t(r.size())), 1);
        ASSERT_EQ(sio_snapshot_read(r.data(), uint32_t(r.size())), 1);
        EXPECT_EQ(saved(), r);
        EXPECT_EQ(sio_trace_seq, rec::rd32(r, rec::kIrqPendingByteSeq));
        EXPECT_EQ(pad_active_logical, int(rec::rd32(r, rec::kSelectedSlot)));
    }
}

// An older record reads what it holds; the rumble map of one without the
// rumble tail is the one the port had then, and without the hand-off tail the
// workaround starts as at power-on and the card-hold timer at the load.
TEST_F(SioState, an_older_record_is_read_with_the_defaults_of_its_missing_tails)
{
    const Bytes old_rumble{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
    const Bytes quiet_handoff{0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (uint32_t length : {uint32_t(kSioRecordOldBytes), uint32_t(kSioRecordRumbleBytes)}) {
        SCOPED_TRACE(length);
        Bytes r = rec::random_record(5);
        r.resize(length);
        pad_rumble_small[0] = pad_rumble_large[1] = 0x55;
        s_card_handoff_armed = s_zor_unstick_pending = 1;
        s_hold_left = 3;
        s_zor_torn_pulses = 9;
        s_zor_unstick_cool_cyc = 99999;
        last_sio_progress_cycle = 10;
        last_sio_seq_seen = 12345;
        psx_cycle_count = 4000000;
        ASSERT_EQ(sio_snapshot_read(r.data(), uint32_t(r.size())), 1);
        const Bytes full = saved();
        EXPECT_EQ(Bytes(full.begin(), full.begin() + length), r);
        if (length == kSioRecordOldBytes) {
            EXPECT_EQ(Bytes(full.begin() + rec::kRumbleMap, full.begin() + kHandoffArmed), old_rumble);
        }
        EXPECT_EQ(Bytes(full.begin() + kHandoffArmed, full.begin() + kProgressCycle), quiet_handoff);
        EXPECT_EQ(last_sio_progress_cycle, 4000000u);
        EXPECT_EQ(last_sio_seq_seen, sio_trace_seq);
    }
}

TEST_F(SioState, records_of_other_lengths_or_out_of_range_are_refused_and_change_nothing)
{
    const Bytes good = rec::random_record(9);
    struct Case {
        const char* what;
        uint32_t length;
        uint32_t offset; // a u32 field set to value (ignored when length differs)
        uint32_t value;
    } cases[] = {
        {"580 bytes", 580, 0, 0},
        {"582 bytes", 582, 0, 0},
        {"556 bytes", 556, 0, 0},
        {"558 bytes", 558, 0, 0},
        {"540 bytes", 540, 0, 0},
        {"empty", 0, 0, 0},
        {"card data index 1,000", 581, rec::kMcDataIdx, 1000},
        {"card data index 129", 581, rec::kMcDataIdx, 129},
        {"card state 25", 581, rec::kMcState, 25},
        {"card port 2", 581, rec::kMcSlot, 2},
        {"saved state of port 1 at 25", 581, rec::kSaved, 25},
        {"saved index of port 2 at 129", 581, rec::kSaved + rec::kSavedBytes + rec::kSavedDataIdx, 129},
        {"pad state 3", 581, rec::kPadState, 3},
        {"selected port 2", 581, rec::kSelectedSlot, 2},
        {"active device 3", 581, rec::kActiveDevice, 3},
        {"bus owner 4", 581, rec::kBusOwner, 4},
        {"pad response position 9", 581, rec::kPadResponseIdx, 9},
        {"an old record with a card index of 1,000", 541, rec::kMcDataIdx, 1000},
        {"a record without the hand-off tail with a card state of 25", 557, rec::kMcState, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sio_snapshot_read(good.data(), uint32_t(good.size())), 1);
        const Bytes before = saved();
        Bytes bad = good;
        bad.resize(std::max<size_t>(c.length, 1));
        if (c.offset) {
            if (c.offset == rec::kPadResponseIdx) {
                bad[c.offset] = uint8_t(c.value);
            } else {
                rec::wr32(bad, c.offset, c.value);
            }
        }
        EXPECT_EQ(sio_snapshot_check(bad.data(), c.length), 0);
        EXPECT_EQ(sio_snapshot_read(bad.data(), c.length), 0);
        EXPECT_EQ(saved(), before);
    }
    EXPECT_EQ(sio_snapshot_read(nullptr, kSioRecordBytes), 0);
    EXPECT_EQ(sio_snapshot_check(nullptr, kSioRecordBytes), 0);
}

// The card's last data positions stay inside the sector buffer whatever
// byte follows a load (a card in the slot: without one the command ends).
TEST_F(SioState, a_record_at_the_end_of_a_sector_stays_inside_it)
{
    const Bytes img = formatted_card();
    mini_host_insert_card(0, img.data(), "");
    for (uint32_t state : {10u, 13u, 14u}) {
        SCOPED_TRACE(state);
        Bytes r = quiet_record(3);
        rec::wr32(r, rec::kMcState, state);
        rec::wr32(r, rec::kMcDataIdx, kMemcardSectorBytes);
        rec::wr32(r, rec::kActiveDevice, kSioDeviceCard);
        rec::wr32(r, rec::kMcSlot, 0);
        ASSERT_EQ(sio_snapshot_read(r.data(), uint32_t(r.size())), 1);
        const Transcript t = exchange({0x12, 0x34, 0x56});
        EXPECT_EQ(mc_data_idx, int(kMemcardSectorBytes));
        EXPECT_EQ(t.answers.size(), 3u);
    }
}

TEST_F(SioState, a_long_pad_response_returns_the_pad_to_idle_and_a_counted_interrupt_comes_by_access)
{
    Bytes r = quiet_record(4);
    r[rec::kPadResponseLen] = 9;
    r[rec::kPadResponseIdx] = 2;
    rec::wr32(r, rec::kPadState, 2);
    rec::wr32(r, 521, 1); // an interrupt counted in port accesses
    rec::wr32(r, 525, 3);
    ASSERT_EQ(sio_snapshot_read(r.data(), uint32_t(r.size())), 1);
    EXPECT_EQ(pad_state, 0u);
    EXPECT_EQ(pad_response_len, 0u);
    i_stat = 0;
    stat();
    stat();
    EXPECT_EQ(i_stat & 0x80u, 0u);
    stat();
    EXPECT_EQ(i_stat & 0x80u, 0x80u);
    EXPECT_EQ(sio_stat & 0x285u, 0x285u);
    EXPECT_EQ(sio_irq_pending, 0);
}

// A card transfer stalled for nearly ten frames holds the vertical blank
// until ten frames after its last byte, whether or not a state was saved and
// loaded meanwhile: the loads come mid-transfer, early in the stall, and
// half a frame before the hold gives way, each after running ahead.
TEST_F(SioState, a_loaded_state_holds_the_vblank_for_a_stalled_transfer_as_the_straight_run)
{
    const Bytes img = formatted_card({1});
    mini_host_insert_card(0, img.data());
    const Bytes cmd = read_command(1);
    constexpr int kBytesSent = 20;
    constexpr uint32_t kStep = kPsxCyclesPerFrame / 8;
    const auto restart = [] {
        restart_port_and_clock();
    };
    const auto step = [&cmd](int i, std::vector<std::string>& log) {
        if (i < kBytesSent) {
            if (i == 0) ctrl(kCtrlPort1);
            data(cmd[size_t(i)]);
            run(kByteCycles);
            acknowledge(kCtrlPort1);
            run(kStep - kByteCycles);
        } else {
            run(kStep); // the driver has stopped sending: the transfer stalls
        }
        log.push_back(std::string(i_stat & 1u ? "v" : "-") + "@" + std::to_string(psx_current_time()) + " " +
                      std::to_string(mc_transfer_in_flight()));
        psx_write_word(kIStat, ~1u);
    };
    expect_replay_unchanged(kBytesSent + 8 * 13, {5, kBytesSent + 8, kBytesSent + 76}, 6, restart, step);
    expect_replay_unchanged(kBytesSent + 8 * 13, {kBytesSent + 70}, 30, restart, step);
}

} // namespace
