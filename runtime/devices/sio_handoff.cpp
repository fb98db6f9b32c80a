// Keeping the memory-card interrupt hand-off alive. The guest's card driver
// runs from its controller-port interrupt handler and can stall for good
// when a command is torn off after its first bytes, when an acknowledge
// arrives while the previous interrupt is still unacknowledged, or when the
// guest masks interrupt 7 while its driver still waits. Two rules for card
// acknowledges always apply; a switchable workaround (PSX_ZOR_CARD_UNSTICK,
// on unless it starts with "0") watches three fixed words of guest RAM,
// refuses a bounded number of I_MASK bit-7 clears while they show a stall and
// re-asserts interrupt 7 at a bounded rate. A small ring keeps the hand-off
// for post-mortem reading. What the workaround goes on from is part of the
// port's state record; the switch and the ring are the host's.
#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/timing/irq.h"
#include "runtime/devices/sio_internal.h"

namespace {

// The guest words that tell a stalled transfer: A (signed) at 0x800A6C10,
// B at 0x800B4E30, C at 0x800B4E38. A stall: A >= 0 and C = 0.
constexpr uint32_t kWordA = 0x800A6C10u;
constexpr uint32_t kWordB = 0x800B4E30u;
constexpr uint32_t kWordC = 0x800B4E38u;

constexpr int kAckRetryCycles = 16;         // a deferred card acknowledge tries again after
constexpr uint64_t kReassertSpacing = 17640; // cycles between two re-asserts
constexpr int kReassertLimit = 128;          // re-asserts in one pending period
constexpr int kHoldLimit = 32;               // I_MASK bit-7 clears refused in one stall
constexpr uint32_t kIrqSioBit = 1u << kIrqSio;

// Kinds of the hand-off ring's records.
enum : uint8_t {
    kRecTornRead = 1,
    kRecImaskSet = 2,
    kRecImaskCleared = 3,
    kRecCardByte = 4,
    kRecAckRaised = 5,
    kRecReassert = 6,
    kRecAckAtDeselect = 7,
    kRecAckDeferred = 8,
    kRecTornReassert = 9,
    kRecImaskClearRefused = 10,
};

struct HandoffRecord {
    uint8_t kind;
    uint8_t value;
    uint16_t imask;
    uint32_t store_pc;
    uint32_t func;
    uint32_t a, b, c;
    uint64_t cycle;
};
constexpr uint32_t kRingSize = 256;

struct GuestWords {
    int32_t a;
    uint32_t b, c;
};

// ---- host-only state (not saved) ----

int s_zor_unstick_env = -1;
HandoffRecord s_card_handoff[kRingSize];
uint32_t s_card_handoff_idx = 0;
uint32_t s_card_handoff_count = 0;

bool unstick_enabled(void)
{
    return psx_env_switch(&s_zor_unstick_env, "PSX_ZOR_CARD_UNSTICK", 1, 1) == 1;
}

GuestWords guest_words(void)
{
    return GuestWords{static_cast<int32_t>(psx_read_word(kWordA)), psx_read_word(kWordB), psx_read_word(kWordC)};
}

bool stalled(const GuestWords& w)
{
    return w.a >= 0 && w.c == 0;
}

void push(uint8_t kind, uint8_t value)
{
    if (!s_card_handoff_armed) return;
    const GuestWords w = guest_words();
    s_card_handoff[s_card_handoff_idx] = HandoffRecord{kind,
                                                       value,
                                                       static_cast<uint16_t>(i_mask & 0x7FFu),
                                                       g_debug_last_store_pc,
                                                       g_debug_current_func_addr,
                                                       static_cast<uint32_t>(w.a),
                                                       w.b,
                                                       w.c,
                                                       psx_current_time()};
    s_card_handoff_idx = (s_card_handoff_idx + 1) % kRingSize;
    ++s_card_handoff_count;
}

// Interrupt 7 enabled and pending again, as a device would raise it.
void reassert_irq7(void)
{
    i_mask |= kIrqSioBit;
    psx_irq_raise(kIrqSio, 0);
}

} // namespace

extern "C" {
// Saved in the port's record.
uint8_t s_zor_unstick_pending = 0;
uint8_t s_card_handoff_armed = 0;
uint8_t s_zor_torn_pulses = 0;
uint64_t s_zor_unstick_cool_cyc = 0;
int8_t s_hold_left = -1;
}

// ---- card acknowledges (always on) ----

extern "C" int card_handoff_ack_rules(int raises)
{
    // A stale SPU request must not sit in front of the card's interrupt.
    i_stat &= ~(1u << kIrqSpu);
    psx_irq_cause_update();
    if (!raises || !(i_stat & kIrqSioBit)) return 0;
    // The guest has not acknowledged the previous interrupt 7: a second one
    // now would merge with it and the driver would miss a byte.
    sio_pending_ack = 1;
    sio_ack_remaining = kAckRetryCycles;
    sio_pending_ack_irq_en = 1;
    g_sio_timing_active = 1;
    push(kRecAckDeferred, 0);
    return 1;
}

extern "C" void card_handoff_note_raised(void)
{
    push(kRecAckRaised, 0);
}

extern "C" void card_handoff_push(void)
{
    push(kRecAckAtDeselect, 0);
}

extern "C" void card_handoff_note_data(uint8_t byte, uint16_t ctrl)
{
    if (byte == 0x81 && (ctrl & kSioCtrlSelect)) {
        s_card_handoff_armed = 1;
        push(kRecCardByte, byte);
    } else if (byte == 0x52 || byte == 0x53 || byte == 0x57 || byte == 0x81) {
        push(kRecCardByte, byte);
    }
}

// ---- I_MASK writes ----

extern "C" int sio_card_should_hold_imask_bit7(void)
{
    if (!unstick_enabled()) {
        s_hold_left = -1;
        return 0;
    }
    if (s_card_handoff_armed || s_zor_unstick_pending) {
        const GuestWords w = guest_words();
        if (stalled(w)) {
            if (s_hold_left < 0) s_hold_left = static_cast<int8_t>(kHoldLimit);
            if (s_hold_left == 0) return 0;
            --s_hold_left;
            push(kRecImaskClearRefused, static_cast<uint8_t>(w.a));
            return 1;
        }
    }
    s_hold_left = -1;
    return 0;
}

extern "C" void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask)
{
    if (!s_card_handoff_armed) return;
    const bool was = old_mask & kIrqSioBit, now = new_mask & kIrqSioBit;
    if (!was && now) push(kRecImaskSet, 0);
    if (was && !now) {
        push(kRecImaskCleared, 0);
        zor_card_unstick_maybe();
    }
}

// ---- closed card transactions and the unstick check ----

extern "C" void card_handoff_on_txn_close(uint8_t reason, const McTxn* txn)
{
    // A read torn off right after its command byte: the driver waits for an
    // interrupt that will never come.
    if (reason == kTxnEndedEarly && txn->n == 3 && txn->tx[0] == 0x81 && txn->tx[1] == 'R') {
        s_card_handoff_armed = 1;
        s_zor_torn_pulses = 0;
        push(kRecTornRead, 'R');
        if (unstick_enabled()) {
            const GuestWords w = guest_words();
            if (stalled(w)) {
                reassert_irq7();
                push(kRecTornReassert, static_cast<uint8_t>(w.a));
            }
        }
    }
    if (unstick_enabled()) {
        if (!s_zor_unstick_pending) s_zor_torn_pulses = 0; // a new pending period
        s_zor_unstick_pending = 1;
    }
}

extern "C" void zor_card_unstick_maybe(void)
{
    if (!unstick_enabled() || !s_zor_unstick_pending || s_mc_txn.open) return;
    const uint64_t now = psx_current_time();
    if (now < s_zor_unstick_cool_cyc) return;
    const GuestWords w = guest_words();
    if (!stalled(w)) {
        s_zor_unstick_pending = 0;
        s_zor_torn_pulses = 0;
        return;
    }
    if (w.b == 0) {
        s_zor_unstick_pending = 0;
        return;
    }
    reassert_irq7();
    s_zor_unstick_cool_cyc = now + kReassertSpacing;
    push(kRecReassert, static_cast<uint8_t>(w.a));
    if (++s_zor_torn_pulses >= kReassertLimit) s_zor_unstick_pending = 0;
}

extern "C" void card_handoff_quiet(void)
{
    s_card_handoff_armed = 0;
    s_zor_unstick_pending = 0;
    s_zor_torn_pulses = 0;
    s_zor_unstick_cool_cyc = 0;
    s_hold_left = -1;
}

extern "C" void card_handoff_reset(void)
{
    s_zor_unstick_env = -1;
    card_handoff_quiet();
    s_card_handoff_idx = 0;
    s_card_handoff_count = 0;
}
