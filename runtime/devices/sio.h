// The controller and memory-card port's boundary: the serial port at
// 0x1F801040-0x1F80104F (registers, byte timing, routing to the pad or the
// card of the selected port), the two pads with the inputs the game host fills,
// the two memory cards with their files, the interrupt hand-off workarounds for
// stalled card transfers, and the port's state section. The second serial port
// (0x1F801050-0x1F80105F) has no device behind it: its registers read 0. There
// is no multitap protocol; sio_multitap_analog_hack is only stored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/pst_cursor.h"

extern "C" {

enum : uint32_t {
    kSioBase = 0x1F801040u,
    kSioShiftCycles = 1088u,   // one byte shifted out and in
    kSioAckDelayCycles = 170u, // from the end of the shift to the acknowledge
    kSioSyncAckCycles = 1258u, // the same, counted from the write in the synchronous mode
    kSioRecordBytes = 581u,       // section 13 of the machine state file
    kSioRecordRumbleBytes = 557u, // the same without the 24-byte hand-off tail
    kSioRecordOldBytes = 541u,    // and without the 16-byte rumble tail
    kMemcardBytes = 131072u,
    kMemcardSectorBytes = 128u,
    kMemcardSectors = 1024u,
    kMemcardPathBytes = 512u,
    kMemcardDirBlocks = 15u,
};

// STAT bits.
enum : uint16_t {
    kSioStatTxReady = 1u << 0,
    kSioStatRxReady = 1u << 1,
    kSioStatTxDone = 1u << 2,
    kSioStatAck = 1u << 7,
    kSioStatIrq = 1u << 9,
};

// CTRL bits.
enum : uint16_t {
    kSioCtrlTxEnable = 1u << 0,
    kSioCtrlSelect = 1u << 1,
    kSioCtrlAck = 1u << 4,
    kSioCtrlReset = 1u << 6,
    kSioCtrlAckIrqEnable = 1u << 12,
    kSioCtrlPort2 = 1u << 13,
};

// ---- the port: register access and timing ----

uint32_t sio_read(uint32_t address);
void sio_write(uint32_t address, uint32_t value);
// Called with 0 by every port access and by the dispatch's I_STAT reads.
void sio_tick(int cycles);
// Advances the byte pacing by at most one event; the device service step
// calls it while g_sio_timing_active is set, never past the next event.
void sio_pace_walk(int cycles);
// Cycles to the next port event the guest can take with this I_MASK.
uint32_t sio_cycles_to_irq(uint32_t i_mask);
// Puts the port, the pads (inputs and settings included), the card protocol
// and the hand-off workarounds to power-on, ends any import session without
// writing (the slot holds the user's own card again) and forgets the
// environment switches read so far. Otherwise the card slots `cards` belong
// to the game host and are left alone; a host that resets the
// port applies its pad settings (sio_set_legacy_cfg, the multitap switch) and
// inputs after it.
void sio_reset(void);

extern uint16_t sio_stat;
extern uint16_t sio_ctrl;
extern uint64_t sio_tx_writes;    // DATA writes
extern uint32_t sio_mc_max_state; // highest card protocol state reached
// Advances with every byte a device processes: progress of the port.
extern uint32_t sio_trace_seq;

// The pacing the clock's horizon reads.
extern int g_sio_timing_active; // a shift, buffered byte or acknowledge is outstanding
extern int sio_shift_active;
extern int sio_shift_remaining;
extern int sio_pending_ack;
extern int sio_ack_remaining;
extern int sio_irq_pending; // an interrupt counted in port accesses (only a state load sets it)
extern int sio_irq_countdown;

// Stored for the game host's multitap setting; nothing here reads it.
extern int sio_multitap_analog_hack;

// ---- pads (inputs written by the game host on the emulation thread) ----

extern uint8_t pad_connected;      // bit p: port p has a pad
extern uint16_t pad_buttons[2];    // active low, sent low byte first
extern uint8_t pad_stick[2][4];    // left X, left Y, right X, right Y
extern int8_t pad_type_req[2];     // 0 digital, 1 analog, -1 none: applied at the next transaction
extern uint8_t pad_analog[2];      // 1 analog mode (ID 0x73), 0 digital (0x41)
extern uint8_t pad_supports_config[2];
extern uint8_t pad_rumble_small[2]; // motor values last received, for force feedback
extern uint8_t pad_rumble_large[2];

// Selects the fixed reply set for the configuration commands and leaves
// configuration mode on both ports.
void sio_set_legacy_cfg(int flag);
// Both ports' pads into the one state every peer of a netplay session starts
// from: idle, digital, centred, released, connected, no rumble.
void sio_netplay_canonicalize_session_pads(void);

// ---- memory cards ----

struct MemcardSlot {
    uint8_t data[kMemcardBytes]; // raw image, sector n at 128 * n
    char path[kMemcardPathBytes]; // the card file; empty = none
    int32_t loaded;               // a card is present on this port
    int32_t dirty;                // the image has changes not yet in the file
};
extern MemcardSlot cards[2];

// A card command in progress or parked: state, command, sector as received,
// the sector's bytes with the next index, checksum (or end status) and the
// port's FLAG byte.
struct McCommand {
    uint32_t state;
    uint8_t cmd;
    uint16_t sector;
    uint8_t sector_msb;
    uint8_t sector_lsb;
    uint8_t data[kMemcardSectorBytes];
    uint32_t data_idx;
    uint8_t checksum;
    uint8_t flag;
};
extern int mc_state;          // card protocol state, 0 idle
extern McCommand mc_slots[2]; // saved command and FLAG byte of each port
// Nonzero while a card transfer is in flight: the protocol state or the saved
// command of either port is not idle.
int mc_transfer_in_flight(void);

// Copies 128 bytes of sector `sector` of a loaded card; -1 for a port above 1,
// a sector above 1,023, an absent card or a null out; 0 otherwise.
int memcard_read_sector(uint32_t port, uint32_t sector, uint8_t* out);
// The netplay guest takes the host's card image for the session: the image
// replaces the slot's contents in memory and sector writes stay in memory
// until memcard_import_end_session, so the user's own card file is never
// written with a peer's bytes. -1 for a port above 1, a null image or a slot
// without a path; 0 otherwise.
int memcard_import_raw(uint32_t port, const uint8_t* image);
// Ends the session cards: each imported slot gets the user's own image, path
// and flags back as they were before the import (an image with changes not
// yet in its file is written now).
void memcard_import_end_session(void);
// Loads a raw card file into a slot: 0 when the file holds exactly 131,072
// bytes (the slot is then present and clean, with this path, and the port's
// FLAG reads as a newly inserted card's); -1 for a port
// above 1, a null, empty or over-long path, a file that cannot be read or
// has another size, which leave the slot absent without a path (the user is
// told, kMemcardNoteNotACard, unless nothing is there at all). Either way
// the card the slot held first has its saves not yet in its file written
// (the user's own card when a session card had the slot); when that fails
// the user is told they are lost. A file the other slot holds (by any name
// that leads to it) leaves that slot, its saves written first, and the user
// is told (kMemcardNoteMoved).
int memcard_load_file(uint32_t port, const char* path);

struct memcard_summary {
    int32_t exists;
    int32_t formatted;
    int32_t used_blocks;
    uint32_t total_blocks;
    uint8_t used[kMemcardDirBlocks];
    uint64_t file_size;
    uint64_t bytes_read;
};
// Summarises a card file for the launcher: -1 for a null out, else 0 with the
// record filled (zero but total_blocks 15 when the file cannot be opened).
// Only a file memcard_load_file would take and that begins "MC" is formatted.
// Touches no machine state: safe on any thread.
int memcard_summary_path(const char* path, memcard_summary* out);

// The file layer card writes go through: replace_file puts exactly n bytes
// in place of the file at path, or leaves the old file as it was, and answers
// 1 or 0; note tells the user a one-line text (null: nobody). Tests wrap them
// to fail a chosen write and to see what the user is told.
struct MemcardFileLayer {
    int (*replace_file)(const char* path, const uint8_t* bytes, size_t n);
    void (*note)(const char* text);
};
extern MemcardFileLayer g_memcard_files;
// The default layer: a temporary file beside the target, then a rename.
extern const MemcardFileLayer kMemcardAtomicFiles;

// ---- interrupt hand-off workarounds for stalled card transfers ----

// The I_MASK write path asks these (see the register dispatch).
int sio_card_should_hold_imask_bit7(void);
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
// The unstick check; the vblank tick and the interrupt checker call it while
// s_zor_unstick_pending is 1.
extern uint8_t s_zor_unstick_pending;
void zor_card_unstick_maybe(void);

// ---- state section 13 ----

// Emits the 581-byte record through the cursor (measure, then write).
void sio_snap_emit(pst_cursor* c);
void sio_snapshot_write(void* buf);
// Accepts 581 bytes, the 557 of records without the hand-off tail or the 541
// of records without the rumble tail too; checks every state, port and index
// first and applies nothing from a record it refuses (0).
int sio_snapshot_read(const void* buf, uint32_t len);
// The same check without applying anything: 1 when the reader would accept.
int sio_snapshot_check(const void* buf, uint32_t len);
// End offsets of the record's register, pad, card, pacing and meta parts.
void sio_snapshot_section_ends(uint32_t ends[5]);

} // extern "C"
