// What the port's own files share beside the public header (sio.h): the
// port's routing and pacing state that the pad, the card and the state
// section read or restore, the pad and card protocol state, the device entry
// points the routing calls, and the card transaction record the hand-off
// workarounds inspect. Internal to runtime/devices/sio*, pad*, memcard*.
#pragma once

#include <cstdint>

#include "runtime/devices/sio.h"

extern "C" {

// ---- port ----

enum : int {
    kSioDeviceNone = 0,
    kSioDevicePad = 1,
    kSioDeviceCard = 2,
};
// The first byte of a selection names the bus owner.
enum : int {
    kSioOwnerNone = 0,
    kSioOwnerCard = 1,
    kSioOwnerPad = 2,
    kSioOwnerOther = 3,
};
// Source of a pending interrupt.
enum : uint8_t {
    kSioSourceCard = 1,
    kSioSourcePad = 2,
};

extern uint8_t sio_tx_data;
extern uint8_t sio_rx_data;
extern uint16_t sio_mode;
extern uint16_t sio_baud;
extern int sio_ack_visible_reads;
extern int active_device;
extern uint32_t selected_slot;
extern uint8_t sio_shift_byte;
extern int sio_shift_ack_irq_en;
extern int sio_tx_buffered;
extern uint8_t sio_tx_buffer;
extern int sio_tx_buffer_ack_irq_en;
extern int sio_pending_ack_irq_en;
extern int sio_bus_owner;
extern int sio_bus_byte_index;
extern uint8_t sio_irq_pending_source;
extern uint8_t sio_irq_pending_slot;
extern uint8_t sio_irq_pending_delay;
extern uint8_t sio_irq_pending_mc_state;
extern uint32_t sio_irq_pending_byte_seq;

// A device's answer to one byte: the byte goes to DATA, STAT bits 0-2 are
// set, and bit 7 too when the device acknowledges (the result, 1 or 0).
int sio_device_answer(uint8_t byte, int ack);

// ---- pad ----

extern uint8_t pad_in_config[2];
extern uint8_t analog_mode_locked[2];
extern uint8_t pad_rumble_map[2][6];
extern int g_pad_legacy_cfg;
extern uint32_t pad_state; // 0 address byte, 1 command byte, 2 response
extern int pad_active_logical;
extern uint8_t pad_current_cmd;
extern uint8_t pad_response[8];
extern uint8_t pad_response_len;
extern uint8_t pad_response_idx;

// One byte routed to the pad; 1 when it acknowledged.
int pad_process_byte(uint8_t byte);
// The pad protocol back to waiting for an address byte.
void pad_idle(void);
void pad_reset(void);

// ---- memory card ----

enum : uint32_t { kMcStateLast = 24 };

extern uint32_t mc_slot;
extern uint8_t mc_cmd;
extern uint16_t mc_sector;
extern uint8_t mc_sector_msb;
extern uint8_t mc_sector_lsb;
extern uint8_t mc_data[kMemcardSectorBytes];
extern int mc_data_idx;
extern uint8_t mc_checksum;
extern uint8_t mc_flag;

// Bytes while no device is active in the selection (1 = acknowledged): the
// card's address byte 0x81; the pad's 0x01, before which a card command in
// progress is parked in its port's record; any other byte, which resumes the
// command parked for this port or is answered 0xFF.
int mc_address_byte(void);
void mc_park_for_pad(void);
int mc_resume_byte(uint8_t byte);
// A byte while the card is the active device and a command is in progress,
// or 0x81 starting another command after a finished one.
int mc_process_byte(uint8_t byte);
// At deselect of an active card: a command torn off is closed as ended early,
// the FLAG byte goes to the port's saved record, then mc_idle.
void mc_deselect(void);
// The current and both saved command states to idle; the FLAG bytes stay.
void mc_idle(void);
// CTRL's reset bit: an open transaction closes as reset (a command in
// progress counts as aborted), then mc_idle.
void mc_port_reset(void);
// A DATA read while a card streams a sector out arms the bus's watch for the
// guest store of the byte read (diagnostics).
void mc_note_data_read(uint8_t byte);
void mc_reset(void);
// Writes the slot's image to its file (nothing for a slot without a path or
// in an import session); clears dirty when it reached the file. A file that
// refuses it leaves the card dirty, tells the user (kMemcardNoteUnwritable)
// and makes sure the card is tried once more at exit.
void memcard_rewrite_file(uint32_t port);
// Every dirty card to its file again: the card port calls it at each card
// access, so a save the file refused is written as soon as it can be.
void memcard_retry_dirty(void);
// Host-only: a card was loaded into the port's slot since the port last
// addressed it; the next address byte sets the port's FLAG bit 3 from it, so
// that the file functions never reach into the protocol's state.
extern uint8_t g_memcard_inserted[2];
// Host-only: advances with every load into the port's slot (a card put in,
// replaced or pulled out), so that a command begun on one card is never
// finished on another.
extern uint32_t g_memcard_generation[2];
void memcard_files_reset(void);
// The commands in flight (a state load restored them) belong to the cards
// now in the slots.
void mc_adopt_cards(void);

// Card transaction reasons.
enum : uint8_t {
    kTxnCompleted = 1,
    kTxnParkedAtAddress = 2,
    kTxnPortReset = 3,
    kTxnOtherPort = 4,
    kTxnRefused = 5,
    kTxnEndedEarly = 6,
};
// The open card transaction record: the bytes exchanged (written, answered).
struct McTxn {
    int open;
    uint32_t n;          // pairs exchanged (also past the 256 kept)
    uint8_t tx[256];
    uint8_t rx[256];
    uint8_t cmd;
    uint16_t sector;
    uint32_t func;       // guest function that opened it
    uint64_t open_cycle;
};
extern McTxn s_mc_txn;
void txn_open(void);
void txn_note_byte(uint8_t written, uint8_t answered);
// Closes the open record (nothing when none is open) and runs the hand-off
// checks.
void txn_close(uint8_t reason, uint8_t state, uint32_t caller);

// ---- hand-off workarounds ----

// A DATA byte as the guest wrote it (the watch arms on 0x81 with select set).
void card_handoff_note_data(uint8_t byte, uint16_t ctrl);
// The rules for a card acknowledge about to be presented: clears I_STAT bit 9;
// when it would raise its interrupt (`raises`) while I_STAT bit 7 is still set
// it is rescheduled 16 cycles ahead instead, and the answer is 1.
int card_handoff_ack_rules(int raises);
void card_handoff_note_raised(void);
// Appends the record of an acknowledge presented at deselect.
void card_handoff_push(void);
// The torn-read and unstick checks of a closed transaction.
void card_handoff_on_txn_close(uint8_t reason, const McTxn* txn);
void card_handoff_reset(void);
// What the workaround goes on from, beside s_zor_unstick_pending: a replay
// from a saved state must pulse, re-assert and refuse exactly as the run it
// replays, so the port's record carries these.
extern uint8_t s_card_handoff_armed;
extern uint8_t s_zor_torn_pulses;        // re-asserts in this pending period
extern uint64_t s_zor_unstick_cool_cyc;  // no re-assert before this cycle
extern int8_t s_hold_left;               // I_MASK clears still to refuse in this stall; -1 none counted
// The workaround as at power-on (a record from before it was saved).
void card_handoff_quiet(void);

} // extern "C"

// What the user is told while a card's file cannot be written (the port + 1).
inline constexpr char kMemcardNoteUnwritable[] = "Memory card %u: cannot write its file; retrying";
// What the user is told when a card leaves its slot with saves its file never
// took (the port + 1).
inline constexpr char kMemcardNoteLost[] = "Memory card %u: cannot write its file; last saves lost";
// What the user is told when a card's file is loaded into the other slot and
// leaves this one (the port + 1).
inline constexpr char kMemcardNoteMoved[] = "Memory card %u: its file went to the other slot";
// What the user is told when a card's file is there but holds no card (not a
// regular file of exactly 131,072 bytes, or unreadable): the slot stays empty.
inline constexpr char kMemcardNoteNotACard[] = "Memory card %u: its file is not a card; the slot is empty";
