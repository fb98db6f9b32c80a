// The port's state section (section 13 of the machine state file): one
// little-endian packed record of 581 bytes in five parts (registers, pads,
// memory cards, pacing, pending-interrupt meta with the rumble and hand-off
// tails), written and read through one field table so both sides keep the
// same order. Records of 557 bytes, from before the hand-off tail, and of 541,
// from before the rumble tail too, are still read. A record from
// disk or from a peer is checked whole before any field is applied: a state,
// port or index out of range would let the next card byte write outside the
// sector buffer or the next pad byte read outside the response. The card
// images, the pad buttons and sticks and the pad settings are not part of it.
#include "runtime/core/timing/clock.h"
#include "runtime/core/timing/irq.h"
#include "runtime/devices/sio_internal.h"

namespace {

enum FieldKind : uint8_t {
    kU8,
    kU16,
    kU32,
    kU64,
    kBytes,
    kI8As16, // an i8 sign-extended to 16 bits
};

struct Field {
    void* p;
    FieldKind kind;
    uint16_t n; // bytes, for kBytes
};

constexpr uint32_t field_size(const Field& f)
{
    switch (f.kind) {
    case kU8: return 1u;
    case kU16:
    case kI8As16: return 2u;
    case kU32: return 4u;
    case kU64: return 8u;
    case kBytes: break;
    }
    return f.n;
}

#define SIO_SAVED_COMMAND(s)                                                                                 \
    {&mc_slots[s].state, kU32, 0}, {&mc_slots[s].cmd, kU8, 0}, {&mc_slots[s].sector, kU16, 0},             \
        {&mc_slots[s].sector_msb, kU8, 0}, {&mc_slots[s].sector_lsb, kU8, 0},                              \
        {mc_slots[s].data, kBytes, kMemcardSectorBytes}, {&mc_slots[s].data_idx, kU32, 0},                 \
        {&mc_slots[s].checksum, kU8, 0}, { &mc_slots[s].flag, kU8, 0 }

// Port bytes since the card-hold timer last noted progress: a load must not
// lose a byte the timer has yet to see. Emitted from, read into.
uint32_t s_progress_lag = 0;

// The record, field by field. Part ends: 10, 38, 475, 533, 581.
constexpr Field kRecord[] = {
    // registers
    {&sio_tx_data, kU8, 0},
    {&sio_rx_data, kU8, 0},
    {&sio_stat, kU16, 0},
    {&sio_mode, kU16, 0},
    {&sio_ctrl, kU16, 0},
    {&sio_baud, kU16, 0},
    // pads
    {pad_analog, kBytes, 2},
    {&pad_connected, kU8, 0},
    {&pad_state, kU32, 0},
    {&selected_slot, kU32, 0},
    {pad_response, kBytes, 8},
    {&pad_response_len, kU8, 0},
    {&pad_response_idx, kU8, 0},
    {&pad_current_cmd, kU8, 0},
    {pad_in_config, kBytes, 2},
    {&pad_type_req[0], kI8As16, 0},
    {&pad_type_req[1], kI8As16, 0},
    // memory cards: the current command, both ports' records, the active device
    {&mc_state, kU32, 0},
    {&mc_slot, kU32, 0},
    {&mc_cmd, kU8, 0},
    {&mc_sector, kU16, 0},
    {&mc_sector_msb, kU8, 0},
    {&mc_sector_lsb, kU8, 0},
    {mc_data, kBytes, kMemcardSectorBytes},
    {&mc_data_idx, kU32, 0},
    {&mc_checksum, kU8, 0},
    {&mc_flag, kU8, 0},
    SIO_SAVED_COMMAND(0),
    SIO_SAVED_COMMAND(1),
    {&active_device, kU32, 0},
    // pacing
    {&g_sio_timing_active, kU32, 0},
    {&sio_shift_active, kU32, 0},
    {&sio_shift_byte, kU8, 0},
    {&sio_shift_remaining, kU32, 0},
    {&sio_tx_buffered, kU32, 0},
    {&sio_tx_buffer, kU8, 0},
    {&sio_shift_ack_irq_en, kU32, 0},
    {&sio_tx_buffer_ack_irq_en, kU32, 0},
    {&sio_pending_ack, kU32, 0},
    {&sio_ack_remaining, kU32, 0},
    {&sio_pending_ack_irq_en, kU32, 0},
    {&sio_bus_owner, kU32, 0},
    {&sio_bus_byte_index, kU32, 0},
    {&sio_irq_pending, kU32, 0},
    {&sio_irq_countdown, kU32, 0},
    {&sio_ack_visible_reads, kU32, 0},
    // pending-interrupt meta
    {&sio_irq_pending_source, kU8, 0},
    {&sio_irq_pending_slot, kU8, 0},
    {&sio_irq_pending_delay, kU8, 0},
    {&sio_irq_pending_mc_state, kU8, 0},
    {&sio_irq_pending_byte_seq, kU32, 0},
    // rumble tail
    {pad_rumble_map, kBytes, 12},
    {pad_rumble_small, kBytes, 2},
    {pad_rumble_large, kBytes, 2},
    // hand-off tail: the card workaround and the card-hold timer, so that a
    // replay pulses, re-asserts and holds the vertical blank as the run it
    // replays did
    {&s_card_handoff_armed, kU8, 0},
    {&s_zor_unstick_pending, kU8, 0},
    {&s_hold_left, kU8, 0}, // -1 (none counted) as 0xFF
    {&s_zor_torn_pulses, kU8, 0},
    {&s_zor_unstick_cool_cyc, kU64, 0},
    {&last_sio_progress_cycle, kU64, 0},
    {&s_progress_lag, kU32, 0},
};
#undef SIO_SAVED_COMMAND

constexpr uint32_t record_size(void)
{
    uint32_t n = 0;
    for (const Field& f : kRecord) n += field_size(f);
    return n;
}
static_assert(record_size() == kSioRecordBytes, "the record is 581 bytes");

constexpr uint32_t kPartEnds[5] = {10, 38, 475, 533, kSioRecordBytes};

// Offsets of what the check bounds.
enum : uint32_t {
    kOffPadState = 13,
    kOffSelectedSlot = 17,
    kOffPadResponseIdx = 30,
    kOffMcState = 38,
    kOffMcSlot = 42,
    kOffMcDataIdx = 179,
    kOffSavedCommands = 185,
    kSavedCommandBytes = 143,
    kSavedDataIdx = 137, // within a saved command
    kOffActiveDevice = 471,
    kOffBusOwner = 513,
};

// Everything the protocols index with or switch on, within what the port
// itself ever produces.
struct Bound {
    uint32_t off, max;
};
constexpr Bound kBounds[] = {
    {kOffPadState, 2},
    {kOffSelectedSlot, 1},
    {kOffMcState, kMcStateLast},
    {kOffMcSlot, 1},
    {kOffMcDataIdx, kMemcardSectorBytes},
    {kOffSavedCommands, kMcStateLast},
    {kOffSavedCommands + kSavedDataIdx, kMemcardSectorBytes},
    {kOffSavedCommands + kSavedCommandBytes, kMcStateLast},
    {kOffSavedCommands + kSavedCommandBytes + kSavedDataIdx, kMemcardSectorBytes},
    {kOffActiveDevice, kSioDeviceCard},
    {kOffBusOwner, kSioOwnerOther},
};

// A record from before the rumble tail: the first two parameter bytes of the
// read command drove the small and the large motor.
constexpr uint8_t kOldRumbleMap[6] = {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};

bool record_in_range(const uint8_t* p)
{
    for (const Bound& b : kBounds) {
        pst_reader r{p + b.off, p + b.off + 4};
        uint32_t v = 0;
        if (!pst_r_i32(&r, &v) || v > b.max) return false;
    }
    return p[kOffPadResponseIdx] <= sizeof pad_response;
}

void write_field(pst_cursor* c, const Field& f)
{
    switch (f.kind) {
    case kU8: pst_w_u8(c, *static_cast<const uint8_t*>(f.p)); break;
    case kU16: pst_w_u16(c, *static_cast<const uint16_t*>(f.p)); break;
    case kU32: pst_w_i32(c, *static_cast<const uint32_t*>(f.p)); break;
    case kU64: pst_w_u64(c, *static_cast<const uint64_t*>(f.p)); break;
    case kBytes: pst_w_bytes(c, f.p, f.n); break;
    case kI8As16: pst_w_u16(c, static_cast<uint16_t>(static_cast<int16_t>(*static_cast<const int8_t*>(f.p)))); break;
    }
}

void read_field(pst_reader* r, const Field& f)
{
    switch (f.kind) {
    case kU8: pst_r_u8(r, static_cast<uint8_t*>(f.p)); break;
    case kU16: pst_r_u16(r, static_cast<uint16_t*>(f.p)); break;
    case kU32: pst_r_i32(r, static_cast<uint32_t*>(f.p)); break;
    case kU64: pst_r_u64(r, static_cast<uint64_t*>(f.p)); break;
    case kBytes: pst_r_bytes(r, f.p, f.n); break;
    case kI8As16: {
        uint16_t v = 0;
        pst_r_u16(r, &v);
        *static_cast<int8_t*>(f.p) = static_cast<int8_t>(v & 0xFFu);
        break;
    }
    }
}

} // namespace

extern "C" void sio_snap_emit(pst_cursor* c)
{
    if (!c) return;
    s_progress_lag = sio_trace_seq - last_sio_seq_seen;
    for (const Field& f : kRecord) write_field(c, f);
}

extern "C" void sio_snapshot_write(void* buf)
{
    if (!buf) return;
    uint8_t* out = static_cast<uint8_t*>(buf);
    pst_cursor c{out, out + kSioRecordBytes, 0};
    sio_snap_emit(&c);
}

extern "C" int sio_snapshot_check(const void* buf, uint32_t len)
{
    if (!buf || (len != kSioRecordBytes && len != kSioRecordRumbleBytes && len != kSioRecordOldBytes)) return 0;
    return record_in_range(static_cast<const uint8_t*>(buf)) ? 1 : 0;
}

extern "C" int sio_snapshot_read(const void* buf, uint32_t len)
{
    if (!sio_snapshot_check(buf, len)) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    pst_reader r{p, p + len};
    for (const Field& f : kRecord) {
        if (r.pos == r.end) break; // an older record ends before a tail
        read_field(&r, f);
    }
    pad_active_logical = static_cast<int>(selected_slot);
    if (pad_response_len > sizeof pad_response) pad_idle();
    mc_adopt_cards();
    sio_trace_seq = sio_irq_pending_byte_seq;
    if (len == kSioRecordBytes) {
        last_sio_seq_seen = sio_trace_seq - s_progress_lag;
    } else {
        // From before the hand-off tail: the workaround starts as at power-on
        // and the card-hold timer at the load (the clock is loaded first).
        card_handoff_quiet();
        last_sio_seq_seen = sio_trace_seq;
        last_sio_progress_cycle = psx_cycle_count;
    }
    if (len == kSioRecordOldBytes) {
        for (int port = 0; port < 2; ++port) {
            for (int i = 0; i < 6; ++i) pad_rumble_map[port][i] = kOldRumbleMap[i];
            pad_rumble_small[port] = pad_rumble_large[port] = 0;
        }
    }
    return 1;
}

extern "C" void sio_snapshot_section_ends(uint32_t ends[5])
{
    if (!ends) return;
    for (int i = 0; i < 5; ++i) ends[i] = kPartEnds[i];
}
