// The serial port of the controllers and memory cards: its registers, the
// byte pacing (1,088 cycles to shift a byte, the acknowledge 170 cycles after
// the shift), the routing of each byte to the pad or the card of the selected
// port, and the acknowledge interrupt (I_STAT bit 7). The pad protocol is in
// pad.cpp, the card protocol in memcard.cpp, the card files in
// memcard_file.cpp, the hand-off workarounds for stalled card transfers in
// sio_handoff.cpp and the state section in sio_state.cpp. Left out: the
// second serial port (its registers read 0) and any multitap protocol.
#include "runtime/devices/sio_internal.h"

#include <algorithm>

#include "runtime/core/timing/clock.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/timing/irq.h"

namespace {

// Register offsets from kSioBase; the second port's (0x10-0x1F) read 0.
enum : uint32_t {
    kRegData = 0x0,
    kRegStat = 0x4,
    kRegMode = 0x8,
    kRegCtrl = 0xA,
    kRegBaud = 0xE,
};

constexpr uint16_t kStatIdle = kSioStatTxReady | kSioStatTxDone; // 0x0005
constexpr uint16_t kStatAnswered = kSioStatTxReady | kSioStatRxReady | kSioStatTxDone;
constexpr int kAckVisibleReads = 2; // STAT reads that still show an acknowledge
constexpr uint32_t kDebugPollInterval = 1024;

// ---- host-only state: diagnostics and the cached switch (not saved) ----

uint64_t s_access_count = 0;
int s_pad_sync_rx = -1; // PSX_SIO_PAD_SYNC_RX, read once

struct SioCounters {
    uint64_t writes_without_tx_enable;
    uint64_t buffered;
    uint64_t dropped;
    uint64_t acks_fired;
};
SioCounters s_counters;

} // namespace

extern "C" {

// ---- saved state (section 13, sio_state.cpp) ----

uint8_t sio_tx_data = 0;
uint8_t sio_rx_data = 0;
uint16_t sio_stat = kStatIdle;
uint16_t sio_mode = 0;
uint16_t sio_ctrl = 0;
uint16_t sio_baud = 0;
int sio_ack_visible_reads = 0;
int active_device = kSioDeviceNone;
uint32_t selected_slot = 0;
int g_sio_timing_active = 0;
int sio_shift_active = 0;
uint8_t sio_shift_byte = 0;
int sio_shift_remaining = 0;
int sio_shift_ack_irq_en = 0;
int sio_tx_buffered = 0;
uint8_t sio_tx_buffer = 0;
int sio_tx_buffer_ack_irq_en = 0;
int sio_pending_ack = 0;
int sio_ack_remaining = 0;
int sio_pending_ack_irq_en = 0;
int sio_bus_owner = kSioOwnerNone;
int sio_bus_byte_index = 0;
int sio_irq_pending = 0;
int sio_irq_countdown = 0;
uint8_t sio_irq_pending_source = 0;
uint8_t sio_irq_pending_slot = 0;
uint8_t sio_irq_pending_delay = 0;
uint8_t sio_irq_pending_mc_state = 0;
uint32_t sio_irq_pending_byte_seq = 0;

// Restored from sio_irq_pending_byte_seq by a state load.
uint32_t sio_trace_seq = 0;

// ---- counters the freeze dump reads; the host's multitap setting ----

uint64_t sio_tx_writes = 0;
uint32_t sio_mc_max_state = 0;
int sio_multitap_analog_hack = 0;

} // extern "C"

// ---- helpers ----

static bool pad_sync_rx(void)
{
    return psx_env_switch(&s_pad_sync_rx, "PSX_SIO_PAD_SYNC_RX", 0, 0) == 1;
}

static uint32_t ctrl_port(void)
{
    return (sio_ctrl & kSioCtrlPort2) ? 1u : 0u;
}

static void count_access(void)
{
    if (++s_access_count % kDebugPollInterval == 0) debug_server_poll();
}

static void pacing_clear(void)
{
    sio_shift_active = 0;
    sio_shift_byte = 0;
    sio_shift_remaining = 0;
    sio_shift_ack_irq_en = 0;
    sio_tx_buffered = 0;
    sio_tx_buffer = 0;
    sio_tx_buffer_ack_irq_en = 0;
    sio_pending_ack = 0;
    sio_ack_remaining = 0;
    sio_pending_ack_irq_en = 0;
    g_sio_timing_active = 0;
}

static void timing_settle(void)
{
    if (!sio_shift_active && !sio_tx_buffered && !sio_pending_ack) g_sio_timing_active = 0;
}

// A new pacing event may lie nearer than the service the clock planned
// before this access: let the clock plan again, so the interrupt comes on
// its cycle rather than at the next planned service.
static void replan_service(void)
{
    if (g_sio_timing_active && !psx_in_device_service) psx_devices_mmio_sync();
}

static void describe_pending_irq(uint8_t source)
{
    sio_irq_pending_source = source;
    sio_irq_pending_slot = static_cast<uint8_t>(selected_slot);
    sio_irq_pending_delay = static_cast<uint8_t>(kSioAckDelayCycles);
    sio_irq_pending_mc_state = static_cast<uint8_t>(mc_state);
    sio_irq_pending_byte_seq = sio_trace_seq;
}

extern "C" int sio_device_answer(uint8_t byte, int ack)
{
    sio_rx_data = byte;
    sio_stat |= kStatAnswered;
    if (ack) sio_stat |= kSioStatAck;
    return ack ? 1 : 0;
}

// Routes one byte to the device of the selection; 1 when it acknowledged.
static int process_byte(uint8_t b)
{
    ++sio_trace_seq;
    switch (active_device) {
    case kSioDevicePad:
        return pad_process_byte(b);
    case kSioDeviceCard:
        if (mc_state != 0 || b == 0x81) return mc_process_byte(b);
        // A finished command and another byte: the card's turn is over.
        active_device = kSioDeviceNone;
        selected_slot = ctrl_port();
        if (b == 0x01) {
            active_device = kSioDevicePad;
            return pad_process_byte(b);
        }
        return sio_device_answer(0xFF, 0);
    default:
        selected_slot = ctrl_port();
        if (b == 0x81) return mc_address_byte();
        if (b == 0x01) {
            mc_park_for_pad();
            active_device = kSioDevicePad;
            return pad_process_byte(b);
        }
        return mc_resume_byte(b);
    }
}

// The acknowledge reaches the guest: STAT bit 7 for two reads, and the
// interrupt when enabled (unless a card acknowledge has to wait).
static void fire_ack_irq(void)
{
    const bool card = sio_irq_pending_source == kSioSourceCard || active_device == kSioDeviceCard;
    const int raises = sio_pending_ack_irq_en || (sio_ctrl & kSioCtrlAckIrqEnable);
    const int deferred = card ? card_handoff_ack_rules(raises) : 0;
    sio_stat |= kSioStatAck;
    sio_ack_visible_reads = kAckVisibleReads;
    if (raises && !deferred) {
        sio_stat |= kSioStatAck | kSioStatIrq;
        psx_irq_raise(kIrqSio, 0);
        event_ring_record_aux(kEventDeviceFired, kEventSourceSio, 0);
        ++s_counters.acks_fired;
        if (card) card_handoff_note_raised();
    }
    timing_settle();
}

static void start_shift(uint8_t b, int ack_irq_en)
{
    sio_shift_active = 1;
    sio_shift_byte = b;
    sio_shift_remaining = static_cast<int>(kSioShiftCycles);
    sio_shift_ack_irq_en = ack_irq_en;
    g_sio_timing_active = 1;
}

static void handle_shift_complete(void)
{
    const int acked = process_byte(sio_shift_byte);
    sio_shift_active = 0;
    describe_pending_irq(active_device == kSioDeviceCard ? kSioSourceCard : kSioSourcePad);
    if (acked) {
        sio_pending_ack = 1;
        sio_ack_remaining = static_cast<int>(kSioAckDelayCycles);
        sio_pending_ack_irq_en = sio_shift_ack_irq_en;
    }
    // The acknowledge shows when it is presented, not with the answer.
    sio_stat &= static_cast<uint16_t>(~kSioStatAck);
    if (sio_tx_buffered) {
        sio_tx_buffered = 0;
        start_shift(sio_tx_buffer, sio_tx_buffer_ack_irq_en);
        ++sio_bus_byte_index;
        sio_stat |= kSioStatRxReady | kSioStatTxDone;
    } else {
        sio_stat |= kStatAnswered;
        if (!sio_pending_ack) g_sio_timing_active = 0;
    }
}

// Presents the shift end and the acknowledge that are due, the shift first:
// two events that fall on one cycle are both handled on it.
static void present_due_events(void)
{
    if (sio_shift_active && sio_shift_remaining <= 0) handle_shift_complete();
    if (sio_pending_ack && sio_ack_remaining <= 0) {
        sio_pending_ack = 0;
        fire_ack_irq();
    }
}

extern "C" void sio_pace_walk(int n)
{
    // Anything still due (a record loaded so) comes before the step and
    // leaves the step's cycles to the events that follow.
    present_due_events();
    if (n <= 0) return;
    int step = n;
    bool shift_ends = false;
    if (sio_shift_active && sio_shift_remaining <= n) {
        step = sio_shift_remaining;
        shift_ends = true;
    }
    bool ack_ends = false;
    if (sio_pending_ack && (sio_ack_remaining < step || (sio_ack_remaining == step && !shift_ends))) {
        step = sio_ack_remaining;
        ack_ends = true;
        shift_ends = false;
    }
    if (sio_shift_active) sio_shift_remaining -= step;
    if (sio_pending_ack) sio_ack_remaining -= step;
    if (ack_ends) {
        sio_pending_ack = 0;
        fire_ack_irq();
    } else if (shift_ends) {
        handle_shift_complete();
    }
    // An acknowledge due on the shift's last cycle that the byte's own
    // answer did not replace: on this cycle too, not at the next step,
    // which would also take that step's cycles from the next shift.
    present_due_events();
}

extern "C" void sio_tick(int n)
{
    if (n > 0) sio_pace_walk(n);
    if (sio_irq_pending && sio_irq_countdown > 0 && --sio_irq_countdown == 0) {
        sio_irq_pending = 0;
        sio_stat |= kSioStatTxReady | kSioStatTxDone | kSioStatAck | kSioStatIrq;
        sio_ack_visible_reads = kAckVisibleReads;
        psx_irq_raise(kIrqSio, 0);
        event_ring_record_aux(kEventDeviceFired, kEventSourceSio, 1);
    }
    if (s_zor_unstick_pending) zor_card_unstick_maybe();
}

extern "C" uint32_t sio_cycles_to_irq(uint32_t mask)
{
    if (!(mask & (1u << kIrqSio))) return 0xFFFFFFFFu;
    uint32_t r = (sio_irq_pending && sio_irq_countdown > 0) ? static_cast<uint32_t>(sio_irq_countdown) : 0xFFFFFFFFu;
    if (g_sio_timing_active) {
        // Due already: presented by the next step.
        if (sio_pending_ack) r = std::min(r, static_cast<uint32_t>(std::max(sio_ack_remaining, 0)));
        if (sio_shift_active) r = std::min(r, static_cast<uint32_t>(std::max(sio_shift_remaining, 0)));
    }
    return r;
}

// ---- register writes ----

static void data_write(uint8_t b)
{
    ++sio_tx_writes;
    sio_tx_data = b;
    card_handoff_note_data(b, sio_ctrl);
    if (!(sio_ctrl & kSioCtrlTxEnable)) {
        ++s_counters.writes_without_tx_enable;
        return;
    }
    if (pad_sync_rx() && active_device != kSioDeviceCard &&
        (b == 0x01 || active_device == kSioDevicePad || sio_bus_owner == kSioOwnerPad)) {
        // The answer at once, the acknowledge the whole byte time later.
        pacing_clear();
        ++sio_bus_byte_index;
        sio_bus_owner = kSioOwnerPad;
        const int acked = process_byte(b);
        if (acked && (sio_ctrl & kSioCtrlAckIrqEnable)) {
            sio_stat &= static_cast<uint16_t>(~(kSioStatTxReady | kSioStatTxDone | kSioStatAck));
            sio_pending_ack = 1;
            sio_ack_remaining = static_cast<int>(kSioSyncAckCycles);
            sio_pending_ack_irq_en = 1;
            g_sio_timing_active = 1;
            event_ring_record_aux(kEventDeviceScheduled, kEventSourceSio, kSioSyncAckCycles);
            describe_pending_irq(kSioSourcePad);
        } else {
            sio_stat |= kStatIdle;
        }
        return;
    }
    if (sio_bus_byte_index == 0) {
        sio_bus_owner = b == 0x81 ? kSioOwnerCard : b == 0x01 ? kSioOwnerPad : kSioOwnerOther;
    }
    ++sio_bus_byte_index;
    if (sio_shift_active) {
        if (sio_tx_buffered) {
            ++s_counters.dropped;
        } else {
            sio_tx_buffered = 1;
            sio_tx_buffer = b;
            sio_tx_buffer_ack_irq_en = (sio_ctrl & kSioCtrlAckIrqEnable) ? 1 : 0;
            sio_stat &= static_cast<uint16_t>(~kSioStatTxDone);
            ++s_counters.buffered;
        }
        return;
    }
    start_shift(b, (sio_ctrl & kSioCtrlAckIrqEnable) ? 1 : 0);
    sio_stat &= static_cast<uint16_t>(~(kSioStatTxReady | kSioStatTxDone));
}

// CTRL bit 6: the port and both protocols back to idle.
static void port_reset(void)
{
    mc_port_reset();
    zor_card_unstick_maybe();
    sio_stat = kStatIdle;
    sio_mode = sio_ctrl = sio_baud = 0;
    pad_idle();
    active_device = kSioDeviceNone;
    pacing_clear();
    sio_bus_owner = kSioOwnerNone;
    sio_bus_byte_index = 0;
    sio_irq_pending = 0;
    sio_irq_countdown = 0;
    sio_ack_visible_reads = 0;
}

// Select dropped: the end of a device transaction.
static void deselect(void)
{
    bool keep_ack = false;
    int kept_remaining = 0;
    if (active_device == kSioDeviceCard) {
        if (sio_shift_active && sio_shift_remaining <= 0) handle_shift_complete();
        if (sio_pending_ack) {
            card_handoff_push();
            sio_pending_ack = 0;
            fire_ack_irq();
            if (sio_pending_ack) { // deferred again: it survives the deselect
                keep_ack = true;
                kept_remaining = sio_ack_remaining;
            }
        }
        mc_deselect();
    } else {
        mc_idle();
    }
    pad_idle();
    active_device = kSioDeviceNone;
    pacing_clear();
    if (keep_ack) {
        sio_pending_ack = 1;
        sio_ack_remaining = kept_remaining > 0 ? kept_remaining : 16;
        sio_pending_ack_irq_en = 1;
        sio_irq_pending_source = kSioSourceCard;
        g_sio_timing_active = 1;
    }
    sio_stat |= kStatIdle;
    zor_card_unstick_maybe();
}

static void ctrl_write(uint16_t v)
{
    const uint16_t o = sio_ctrl;
    sio_ctrl = v;
    if (v & kSioCtrlAck) {
        sio_stat &= static_cast<uint16_t>(~(kSioStatAck | kSioStatIrq));
        sio_ack_visible_reads = 0;
    }
    if (v & kSioCtrlReset) port_reset();
    if ((v & kSioCtrlSelect) && !(o & kSioCtrlSelect)) {
        sio_bus_owner = kSioOwnerNone;
        sio_bus_byte_index = 0;
    }
    if ((o & kSioCtrlTxEnable) && !(v & kSioCtrlTxEnable) && (sio_shift_active || sio_tx_buffered || sio_pending_ack)) {
        pacing_clear();
        if (!(v & kSioCtrlSelect)) {
            sio_bus_owner = kSioOwnerNone;
            sio_bus_byte_index = 0;
        }
        sio_stat |= kStatIdle;
    }
    if ((o & kSioCtrlSelect) && !(v & kSioCtrlSelect)) deselect();
}

// ---- register access ----

extern "C" uint32_t sio_read(uint32_t address)
{
    count_access();
    sio_tick(0);
    switch ((address & 0x1FFFFFFFu) - kSioBase) {
    case kRegData:
        sio_stat &= static_cast<uint16_t>(~kSioStatRxReady);
        if (active_device == kSioDeviceCard) mc_note_data_read(sio_rx_data);
        return sio_rx_data;
    case kRegStat: {
        const uint16_t v = sio_stat;
        if (sio_ack_visible_reads > 0 && --sio_ack_visible_reads == 0) {
            sio_stat &= static_cast<uint16_t>(~kSioStatAck);
        }
        return v;
    }
    case kRegMode: return sio_mode;
    case kRegCtrl: return sio_ctrl;
    case kRegBaud: return sio_baud;
    default: return 0;
    }
}

extern "C" void sio_write(uint32_t address, uint32_t value)
{
    count_access();
    switch ((address & 0x1FFFFFFFu) - kSioBase) {
    case kRegData: data_write(static_cast<uint8_t>(value)); break;
    case kRegMode: sio_mode = static_cast<uint16_t>(value); break;
    case kRegCtrl: ctrl_write(static_cast<uint16_t>(value)); break;
    case kRegBaud: sio_baud = static_cast<uint16_t>(value); break;
    default: break;
    }
    sio_tick(0);
    replan_service();
}

// ---- lifecycle ----

extern "C" void sio_reset(void)
{
    sio_tx_data = sio_rx_data = 0;
    sio_stat = kStatIdle;
    sio_mode = sio_ctrl = sio_baud = 0;
    sio_ack_visible_reads = 0;
    active_device = kSioDeviceNone;
    selected_slot = 0;
    pacing_clear();
    sio_bus_owner = kSioOwnerNone;
    sio_bus_byte_index = 0;
    sio_irq_pending = sio_irq_countdown = 0;
    sio_irq_pending_source = sio_irq_pending_slot = sio_irq_pending_delay = sio_irq_pending_mc_state = 0;
    sio_irq_pending_byte_seq = 0;
    sio_trace_seq = 0;
    sio_tx_writes = 0;
    sio_mc_max_state = 0;
    sio_multitap_analog_hack = 0;
    s_access_count = 0;
    s_pad_sync_rx = -1;
    s_counters = SioCounters{};
    pad_reset();
    mc_reset();
    memcard_files_reset();
    card_handoff_reset();
}
