// The memory-card protocol: the byte-wise state machine behind each
// controller port that answers read sector ('R'), write sector ('W') and get
// ID ('S') on 1,024 sectors of 128 bytes, the park and resume of a command
// interrupted by pad traffic, the FLAG byte each port keeps between
// transactions, and the transaction record the hand-off workarounds inspect.
// The card images and their files are in memcard_file.cpp. Left out: the
// card's own timing (the port paces every byte) and any other command.
#include <cstring>

#include "runtime/core/bus_pad_watch.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/devices/sio_internal.h"

namespace {

enum : uint8_t {
    kCardAddress = 0x81,
    kCmdRead = 'R',
    kCmdWrite = 'W',
    kCmdId = 'S',
    kEndGood = 'G',
    kEndBadChecksum = 'N',
    kEndBadSector = 0xFF,
    kAddressRefused = 0xFF, // both confirmed address bytes of a read past the end
};

// FLAG bit 3: the card is new to the guest (power-on, inserted) and has not
// taken a write since. The BIOS tells a changed card by it.
constexpr uint8_t kFlagFresh = 0x08;

// Protocol states: the command byte, two ID bytes, the address, then the
// read (6-12), write (13-18) or get-ID (23, 24, then 19-22) stream. Get ID's
// two acknowledge bytes came last so that saved states keep their meaning.
enum : uint32_t {
    kMcIdle = 0,
    kMcCommand = 1,
    kMcId1 = 2,
    kMcId2 = 3,
    kMcAddrHigh = 4,
    kMcAddrLow = 5,
    kMcReadAck1 = 6,
    kMcReadAck2 = 7,
    kMcReadAddrHigh = 8,
    kMcReadAddrLow = 9,
    kMcReadData = 10,
    kMcReadChecksum = 11,
    kMcReadEnd = 12,
    kMcWriteFirst = 13,
    kMcWriteData = 14,
    kMcWriteChecksum = 15,
    kMcWriteAck1 = 16,
    kMcWriteAck2 = 17,
    kMcWriteEnd = 18,
    kMcId3 = 19,
    kMcId4 = 20,
    kMcId5 = 21,
    kMcId6 = 22,
    kMcIdAck1 = 23,
    kMcIdAck2 = 24,
};
static_assert(uint32_t(kMcIdAck2) == uint32_t(kMcStateLast), "the state section checks states against the last one");

// Where the transaction record was closed from (diagnostics).
enum : uint32_t {
    kCloseByProtocol = 1,
    kCloseAtAddress = 2,
    kCloseAtReset = 3,
    kCloseAtResume = 4,
    kCloseAtDeselect = 6,
};

// ---- host-only state: diagnostics (not saved) ----

struct McCounters {
    uint64_t addresses;
    uint64_t acks;
    uint64_t commands;
    uint64_t reads;
    uint64_t reads_completed;
    uint64_t aborts;
    uint32_t last_abort_state;
    uint16_t last_abort_ctrl;
};
McCounters s_counters;

// Closed transactions, newest last.
struct McTxnArchived {
    uint64_t cycle;
    uint32_t func;
    uint32_t caller;
    uint32_t bytes;
    uint16_t sector;
    uint8_t cmd;
    uint8_t reason;
    uint8_t state;
};
constexpr uint32_t kArchiveSize = 65536;
McTxnArchived s_archive[kArchiveSize];
uint32_t s_archive_seq = 0;

// ---- host-only: the card each port's command was begun on (the slot's load
// count at its address byte); a load restores it from the slots ----
uint32_t s_command_card[2];

} // namespace

extern "C" {

// ---- saved state (section 13): the current command and both ports' records ----

int mc_state = kMcIdle;
uint32_t mc_slot = 0;
uint8_t mc_cmd = 0;
uint16_t mc_sector = 0;
uint8_t mc_sector_msb = 0;
uint8_t mc_sector_lsb = 0;
uint8_t mc_data[kMemcardSectorBytes] = {};
int mc_data_idx = 0;
uint8_t mc_checksum = 0;
uint8_t mc_flag = kFlagFresh;
McCommand mc_slots[2] = {};

// ---- host-only: the open transaction record (diagnostics and the hand-off
// checks; a state load leaves the hand-off state as it was) ----

McTxn s_mc_txn = {};

} // extern "C"

// ---- helpers ----

static uint8_t sector_checksum(void)
{
    uint8_t sum = mc_sector_msb ^ mc_sector_lsb;
    for (uint8_t b : mc_data) sum ^= b;
    return sum;
}

static void load_saved(uint32_t port)
{
    const McCommand& s = mc_slots[port];
    mc_state = static_cast<int>(s.state);
    mc_cmd = s.cmd;
    mc_sector = s.sector;
    mc_sector_msb = s.sector_msb;
    mc_sector_lsb = s.sector_lsb;
    std::memcpy(mc_data, s.data, sizeof mc_data);
    mc_data_idx = static_cast<int>(s.data_idx);
    mc_checksum = s.checksum;
    mc_flag = s.flag;
}

static void park(uint32_t port)
{
    McCommand& s = mc_slots[port];
    s.state = static_cast<uint32_t>(mc_state);
    s.cmd = mc_cmd;
    s.sector = mc_sector;
    s.sector_msb = mc_sector_msb;
    s.sector_lsb = mc_sector_lsb;
    std::memcpy(s.data, mc_data, sizeof s.data);
    s.data_idx = static_cast<uint32_t>(mc_data_idx);
    s.checksum = mc_checksum;
    s.flag = mc_flag;
}

static void count_abort(void)
{
    ++s_counters.aborts;
    s_counters.last_abort_state = static_cast<uint32_t>(mc_state);
    s_counters.last_abort_ctrl = sio_ctrl;
}

static bool sector_exists(void)
{
    return mc_sector < kMemcardSectors;
}

// The sector asked for, as the card reads it; an absent card leaves what the
// buffer held.
static void prepare_read(void)
{
    memcard_read_sector(mc_slot, mc_sector, mc_data);
    mc_checksum = sector_checksum();
    mc_data_idx = 0;
    ++s_counters.reads;
}

// The checksum byte of a write: store the sector when it matches.
static void finish_write(uint8_t checksum)
{
    if (checksum != sector_checksum() || !sector_exists()) {
        mc_checksum = sector_exists() ? kEndBadChecksum : kEndBadSector;
        return;
    }
    MemcardSlot& card = cards[mc_slot]; // present: card_step checked
    std::memcpy(card.data + kMemcardSectorBytes * mc_sector, mc_data, kMemcardSectorBytes);
    card.dirty = 1;
    memcard_rewrite_file(mc_slot);
    // The guest is told the sector is stored even when the file write failed:
    // the image holds it, and the file takes it at the next card access or at
    // exit (memcard_retry_dirty).
    mc_checksum = kEndGood;
    mc_flag &= static_cast<uint8_t>(~kFlagFresh);
}

// While it takes a sector the card answers each byte with the one sent before
// it: the first data byte gets the address low byte, the checksum byte the
// last data byte.
static uint8_t previous_write_byte(void)
{
    return mc_data_idx >= 1 && mc_data_idx <= static_cast<int>(kMemcardSectorBytes) ? mc_data[mc_data_idx - 1]
                                                                                     : mc_sector_lsb;
}

static void store_data_byte(uint8_t b)
{
    if (mc_data_idx >= 0 && mc_data_idx < static_cast<int>(kMemcardSectorBytes)) mc_data[mc_data_idx++] = b;
}

static uint8_t next_data_byte(void)
{
    if (mc_data_idx < 0 || mc_data_idx >= static_cast<int>(kMemcardSectorBytes)) return 0xFF;
    return mc_data[mc_data_idx++];
}

static bool sector_done(void)
{
    return mc_data_idx >= static_cast<int>(kMemcardSectorBytes);
}

// The reason a transaction closes with when the protocol returns to idle.
static uint8_t close_reason(uint32_t from)
{
    if (from == kMcReadEnd || from == kMcWriteEnd || from == kMcId6) return kTxnCompleted;
    if (from == kMcCommand || from == kMcReadAddrLow) return kTxnRefused;
    return kTxnEndedEarly;
}

// The card that heard the command's address byte is still in the slot.
static bool command_card_present(void)
{
    return mc_slot <= 1 && cards[mc_slot].loaded && s_command_card[mc_slot] == g_memcard_generation[mc_slot];
}

// One byte through the state machine; 1 when the card acknowledges.
static int card_step(uint8_t b)
{
    const uint32_t from = static_cast<uint32_t>(mc_state);
    if (from > sio_mc_max_state) sio_mc_max_state = from;
    if (from != kMcIdle && !command_card_present()) {
        // Pulled out or replaced mid-command: the slot holds no card that
        // heard it, so nothing answers and the guest sees the transfer fail
        // (a write is never reported stored).
        count_abort();
        mc_state = kMcIdle;
        txn_note_byte(b, 0xFF);
        txn_close(kTxnEndedEarly, static_cast<uint8_t>(from), kCloseByProtocol);
        return sio_device_answer(0xFF, 0);
    }
    uint8_t out = 0xFF;
    int ack = 1;
    uint32_t next = kMcIdle;
    switch (from) {
    case kMcIdle:
        ++s_counters.addresses;
        if (mc_slot <= 1) s_command_card[mc_slot] = g_memcard_generation[mc_slot];
        ack = mc_slot <= 1 && cards[mc_slot].loaded;
        next = ack ? kMcCommand : kMcIdle;
        break;
    case kMcCommand:
        if (b == kCmdRead || b == kCmdWrite || b == kCmdId) {
            mc_cmd = b;
            out = mc_flag;
            next = kMcId1;
            ++s_counters.commands;
        } else {
            ack = 0;
        }
        break;
    case kMcId1: out = 0x5A; next = kMcId2; break;
    case kMcId2: out = 0x5D; next = mc_cmd == kCmdId ? kMcIdAck1 : kMcAddrHigh; break;
    case kMcAddrHigh:
        mc_sector_msb = b;
        out = 0x00;
        next = kMcAddrLow;
        break;
    case kMcAddrLow:
        mc_sector_lsb = b;
        mc_sector = static_cast<uint16_t>(mc_sector_msb << 8 | b);
        if (mc_cmd == kCmdWrite) {
            mc_data_idx = 0;
            out = mc_sector_msb;
            next = kMcWriteFirst;
        } else if (mc_cmd == kCmdRead) {
            if (sector_exists()) prepare_read();
            out = 0x00;
            next = kMcReadAck1;
        } else {
            ack = 0;
        }
        break;
    case kMcReadAck1: out = 0x5C; next = kMcReadAck2; break;
    case kMcReadAck2: out = 0x5D; next = kMcReadAddrHigh; break;
    // A sector past the end is confirmed as FFFF and the read ends there.
    case kMcReadAddrHigh:
        out = sector_exists() ? mc_sector_msb : uint8_t(kAddressRefused);
        next = kMcReadAddrLow;
        break;
    case kMcReadAddrLow:
        if (sector_exists()) {
            out = mc_sector_lsb;
            next = kMcReadData;
        } else {
            out = kAddressRefused;
            ack = 0;
        }
        break;
    case kMcReadData:
        out = next_data_byte();
        next = sector_done() ? kMcReadChecksum : kMcReadData;
        break;
    case kMcReadChecksum: out = mc_checksum; next = kMcReadEnd; break;
    case kMcReadEnd:
        out = sector_exists() ? kEndGood : kEndBadSector; // a read restored from an older state
        ack = 0;
        ++s_counters.reads_completed;
        break;
    case kMcWriteFirst:
        out = previous_write_byte();
        store_data_byte(b);
        next = sector_done() ? kMcWriteChecksum : kMcWriteData;
        break;
    case kMcWriteData:
        out = previous_write_byte();
        store_data_byte(b);
        next = sector_done() ? kMcWriteChecksum : kMcWriteData;
        break;
    case kMcWriteChecksum:
        out = previous_write_byte();
        finish_write(b);
        next = kMcWriteAck1;
        break;
    case kMcWriteAck1: out = 0x5C; next = kMcWriteAck2; break;
    case kMcWriteAck2: out = 0x5D; next = kMcWriteEnd; break;
    case kMcWriteEnd:
        out = mc_checksum;
        ack = 0;
        break;
    case kMcIdAck1: out = 0x5C; next = kMcIdAck2; break;
    case kMcIdAck2: out = 0x5D; next = kMcId3; break;
    case kMcId3: out = 0x04; next = kMcId4; break;
    case kMcId4: out = 0x00; next = kMcId5; break;
    case kMcId5: out = 0x00; next = kMcId6; break;
    case kMcId6: out = 0x80; ack = 0; break;
    default: ack = 0; break;
    }
    mc_state = static_cast<int>(next);
    if (ack) ++s_counters.acks;
    txn_note_byte(b, out);
    if (next == kMcIdle) txn_close(close_reason(from), static_cast<uint8_t>(from), kCloseByProtocol);
    return sio_device_answer(out, ack);
}

// ---- routing entry points (sio.cpp) ----

extern "C" int mc_address_byte(void)
{
    memcard_retry_dirty();
    const uint32_t port = selected_slot;
    if (port <= 1 && g_memcard_inserted[port]) { // the card is new to the guest
        g_memcard_inserted[port] = 0;
        mc_slots[port].flag |= kFlagFresh;
    }
    load_saved(port);
    if (mc_state != kMcIdle) { // a parked command is given up
        count_abort();
        txn_close(kTxnParkedAtAddress, static_cast<uint8_t>(mc_state), kCloseAtAddress);
        mc_state = kMcIdle;
    }
    active_device = kSioDeviceCard;
    mc_slot = port;
    if (!s_mc_txn.open) txn_open();
    return card_step(kCardAddress);
}

extern "C" void mc_park_for_pad(void)
{
    if (mc_state == kMcIdle) return;
    if (mc_slot <= 1) park(mc_slot);
    mc_state = kMcIdle;
}

extern "C" int mc_resume_byte(uint8_t b)
{
    const uint32_t port = selected_slot;
    load_saved(port);
    if (mc_state != kMcIdle && port == mc_slot) {
        mc_slots[port].state = kMcIdle; // the command is current again, no longer parked
        active_device = kSioDeviceCard;
        if (!s_mc_txn.open) txn_open();
        return card_step(b);
    }
    if (mc_state != kMcIdle) txn_close(kTxnOtherPort, static_cast<uint8_t>(mc_state), kCloseAtResume);
    mc_state = kMcIdle;
    return sio_device_answer(0xFF, 0);
}

extern "C" int mc_process_byte(uint8_t b)
{
    if (mc_state == kMcIdle && !s_mc_txn.open) txn_open(); // another command in the same selection
    return card_step(b);
}

extern "C" void mc_deselect(void)
{
    if (mc_state != kMcIdle) {
        count_abort();
        txn_close(kTxnEndedEarly, static_cast<uint8_t>(mc_state), kCloseAtDeselect);
    }
    if (mc_slot <= 1) mc_slots[mc_slot].flag = mc_flag;
    mc_idle();
}

extern "C" void mc_port_reset(void)
{
    if (mc_state != kMcIdle) count_abort();
    txn_close(kTxnPortReset, static_cast<uint8_t>(mc_state), kCloseAtReset);
    mc_idle();
}

extern "C" void mc_note_data_read(uint8_t byte)
{
    if (mc_cmd != kCmdRead || mc_state < static_cast<int>(kMcReadData) || mc_state > static_cast<int>(kMcReadEnd)) return;
    s_armed = 1;
    s_armed_value = byte;
    s_armed_state = static_cast<uint16_t>(mc_state);
    s_armed_idx = static_cast<uint8_t>(mc_data_idx);
    s_armed_slot = static_cast<uint8_t>(mc_slot);
}

extern "C" void mc_idle(void)
{
    mc_state = kMcIdle;
    mc_slots[0].state = mc_slots[1].state = kMcIdle;
}

extern "C" int mc_transfer_in_flight(void)
{
    return mc_state != kMcIdle || mc_slots[0].state != kMcIdle || mc_slots[1].state != kMcIdle;
}

extern "C" void mc_adopt_cards(void)
{
    s_command_card[0] = g_memcard_generation[0];
    s_command_card[1] = g_memcard_generation[1];
}

extern "C" void mc_reset(void)
{
    mc_adopt_cards();
    mc_state = kMcIdle;
    mc_slot = 0;
    mc_cmd = 0;
    mc_sector = 0;
    mc_sector_msb = mc_sector_lsb = 0;
    std::memset(mc_data, 0, sizeof mc_data);
    mc_data_idx = 0;
    mc_checksum = 0;
    mc_flag = kFlagFresh;
    std::memset(mc_slots, 0, sizeof mc_slots);
    mc_slots[0].flag = mc_slots[1].flag = kFlagFresh;
    s_mc_txn = McTxn{};
    s_counters = McCounters{};
    s_archive_seq = 0;
}

// ---- the transaction record ----

extern "C" void txn_open(void)
{
    s_mc_txn = McTxn{};
    s_mc_txn.open = 1;
    s_mc_txn.func = g_debug_current_func_addr;
    s_mc_txn.open_cycle = psx_current_time();
}

extern "C" void txn_note_byte(uint8_t written, uint8_t answered)
{
    if (!s_mc_txn.open) return;
    if (s_mc_txn.n < sizeof s_mc_txn.tx) {
        s_mc_txn.tx[s_mc_txn.n] = written;
        s_mc_txn.rx[s_mc_txn.n] = answered;
    }
    ++s_mc_txn.n;
}

extern "C" void txn_close(uint8_t reason, uint8_t state, uint32_t caller)
{
    if (!s_mc_txn.open) return;
    s_mc_txn.cmd = mc_cmd;
    s_mc_txn.sector = mc_sector;
    card_handoff_on_txn_close(reason, &s_mc_txn);
    McTxnArchived& a = s_archive[s_archive_seq++ % kArchiveSize];
    a = McTxnArchived{psx_current_time(), s_mc_txn.func, caller, s_mc_txn.n, s_mc_txn.sector, s_mc_txn.cmd,
                      reason, state};
    s_mc_txn.open = 0;
    zor_card_unstick_maybe();
}
