// The devices beside the CPU, the GPU and the disc media: the DMA controller
// (seven channels between RAM and the devices, with their pacing and the
// completion interrupt), the MDEC video decoder, the SPU register file with
// sound RAM and the CD-audio ring, and the CD-ROM drive (its register window,
// commands and interrupts, the sector stream with XA and CD-DA audio, its
// state section and diagnostics). What the execution core, the state
// subsystem, the game host and compiled code call or read is declared here;
// the records the devices share among themselves are in devices_internal.h.
// The SPU's voice mixer and the audio output are the game host's: this area
// only keeps the state they consume.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/pst_cursor.h"

namespace PS1 {
class ISOReader;
}

extern "C" {

// ---- DMA controller ----
enum : uint32_t {
    kDmaChannels = 7u,
    kDmaSnapshotBytes = 209u,
    kDmaMaxTransferWords = 0x80000u, // 2 MiB: anything longer is a corrupt transfer
    kDmaMdecOutCyclesPerWord = 14u,
    kDmaSpuCyclesPerWord = 48u,
    kDmaListNodeLimit = 0x40001u, // a GPU linked list is walked for at most this many nodes
};

// Register window 0x1F801080-0x1F8010F4, as the register dispatch reaches it.
uint32_t dma_read(uint32_t address);
// Writes the bits of `mask` (byte lanes of the word-aligned address).
void dma_write_masked(uint32_t address, uint32_t value, uint32_t mask);
// Advances the paced transfers and the delayed completions.
void dma_advance(uint32_t cycles);
// Cycles until the controller next needs an advance step (0xFFFFFFFF: none).
uint32_t dma_cycles_to_internal_event(void);
// Lower bounds of the cycles until the next completion (0xFFFFFFFF: none or
// I_MASK bit 3 clear); the second counts only channels DICR lets interrupt.
uint32_t dma_cycles_to_irq(uint32_t i_mask_value);
uint32_t dma_cycles_to_deliverable_irq(uint32_t i_mask_value);
// State section: kDmaSnapshotBytes little-endian bytes. The check answers
// whether the reader would take a record (its length and every count in it)
// and changes nothing; the reader applies a record the check takes (1) and
// leaves the controller as it was otherwise (0).
void dma_snapshot_write(void* out);
int dma_snapshot_check(const void* data, uint32_t length);
int dma_snapshot_read(const void* data, uint32_t length);
// Power-on state: every register and record zero.
void dma_reset(void);
// Whether a GPU linked list ends at this next-node address (its header's low 24 bits).
bool dma_gpu_list_ends_at(uint32_t next);

// The transfer in progress, read by the bus to attribute stores.
extern int g_dma_exec_depth; // non-zero while a transfer or an advance step runs
extern int g_dma_cur_ch;     // -1: none
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;
extern uint32_t g_dma_initiator_pc;    // pc the transfer's stores are attributed to
extern uint32_t s_dma_ch_initiator_pc[kDmaChannels];

// ---- MDEC ----
enum : uint32_t {
    kMdecSnapshotFixedBytes = 340u,
    kMdecSnapshotVersion = 1u,
};

uint32_t mdec_read(uint32_t address);
void mdec_write(uint32_t address, uint32_t value);
// One command or parameter word (the data port and DMA channel 0 word by word).
void write_data(uint32_t word);
// DMA channel 0's bulk path: takes words while the decoder can accept them
// and returns how many it took.
uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count);
// State section of 340 + 2 x received parameter halfwords + pending output
// bytes: mdec_snapshot_counts gives the two counts, mdec_snapshot_size the
// size (0 when it does not fit in 32 bits). Check and read as for DMA.
void mdec_snapshot_counts(uint32_t* param_received, uint32_t* out_len);
uint32_t mdec_snapshot_size(void);
void mdec_snapshot_write(void* out);
int mdec_snapshot_check(const void* data, uint32_t length);
int mdec_snapshot_read(const void* data, uint32_t length);
// Power-on state: idle, tables cleared, buffers kept.
void mdec_reset(void);

// psx_cycle_count at the end of the last colour decode; a recent one means a
// video is playing.
extern int64_t mdec_last_color_decode_cycle;
extern uint64_t g_mdec_decode_count;

// ---- SPU register file, sound RAM and CD-audio ring ----
enum : uint32_t {
    kSpuVoices = 24u,
    kSpuRamSize = 524288u,
    kSpuSnapshotBytes = 3120u,
    kSpuEventRecords = 524288u,
    kCdRingFrames = 352800u, // 8 seconds at 44,100 Hz
};

uint16_t spu_read(uint32_t address);
void spu_write(uint32_t address, uint16_t value);
// One word of DMA channel 4 into or out of sound RAM at the transfer address.
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read(void);
void key_on(uint32_t voice_mask);
// Appends interleaved stereo frames (left, right), dropping the oldest frames
// when the ring is full.
void spu_cd_audio_push(const int16_t* frames, int32_t count);
// State section: kSpuSnapshotBytes bytes; check and read as for DMA. Sound
// RAM is a section of its own, a plain copy of spu_ram.
void spu_snapshot_write(void* out);
int spu_snapshot_check(const void* data, uint32_t length);
int spu_snapshot_read(const void* data, uint32_t length);
// Power-on state: registers, sound RAM, voices, event list and ring cleared.
void spu_reset(void);

extern uint16_t spu_regs[256];
extern uint8_t spu_ram[kSpuRamSize];

// What the register file decides for each voice; the mixer-owned fields are
// only cleared, saved and restored here.
struct SpuVoice {
    uint32_t state;            // 1 after key-on, kept by key-off
    uint32_t current_addr;     // bytes
    uint32_t repeat_addr;      // bytes
    int16_t sample_buf[28];
    int16_t mixer_s16[3];
    int32_t buffer_pos;        // 28 after key-on
    int32_t mixer_i32;
    int16_t mixer_s16_b[2];
    uint8_t mixer_u8;
    int16_t envelope_level;    // read back through voice register 6
    int32_t release_counter;   // cleared by key-off
    uint8_t release_flag;      // 3 after key-off, 0 after key-on
};
struct SpuSweep {
    int16_t level;
    int32_t counter;
};
extern SpuVoice voices[kSpuVoices];
extern SpuSweep sweep_voice_env[kSpuVoices][2];
extern SpuSweep sweep_main_env[2];
extern uint32_t endx_latch;
extern uint16_t kon_latch[2];
extern uint16_t koff_latch[2];
extern uint32_t key_on_count;
// Mixer state saved with the section.
extern uint16_t noise_lfsr;
extern int32_t noise_timer;
extern uint32_t rev_cur;
extern uint8_t rev_phase;
extern int32_t rev_in_hold_l, rev_in_hold_r, rev_out_l, rev_out_r;
extern uint32_t capture_pos;

// The register event list the mixer replays: index = s_event_head mod size.
struct SpuEvent {
    uint64_t seq;
    uint64_t audio_pos;  // from s_taps
    uint32_t frame_mark; // from s_noted_frame
    uint32_t kind;
    uint32_t a;
    uint32_t b;
};
enum : uint32_t {
    kSpuEventRegisterWrite = 1u,
    kSpuEventCdAudio = 7u,
    kSpuEventDmaIn = 8u,
    kSpuEventCdSilence = 9u,
    kSpuEventDmaOut = 11u,
};
extern SpuEvent s_events[kSpuEventRecords];
extern uint64_t s_event_head;
extern uint64_t s_taps;         // audio output position, written by the game host's mixer
extern uint32_t s_noted_frame;  // frame mark, written by the game host's mixer
void spu_event_append(uint32_t kind, uint32_t a, uint32_t b);

// The CD-audio ring of interleaved stereo frames (left, right). No lock: a
// consumer on another thread synchronises with the push itself. It takes
// frames at cd_read_pos, decrements cd_frame_count and adds what it lacked
// to cd_underflow_frames.
extern int16_t cd_ring[kCdRingFrames * 2];
extern uint32_t cd_read_pos;
extern uint32_t cd_write_pos;
extern uint32_t cd_frame_count;
extern uint64_t cd_push_frames;
extern uint64_t cd_overflow_frames;
extern uint64_t cd_underflow_frames;

// ---- CD-ROM drive ----
enum : uint32_t {
    // The drive's state section: the record of 4,931 bytes the drive has
    // always saved, then one byte for a Setloc not yet taken by a read; while
    // a fast stream holds a sector for a slow guest, four more for the
    // cycles held so far (a drive at normal speed never holds one).
    kCdromSnapshotBytes = 4932u,
    kCdromSnapshotHoldBytes = 4936u,
    kCdWarmRoutes = 16u,
    kCdWarmRouteLbas = 64u,
};

// Register window 0x1F801800-0x1F801803, as the register dispatch reaches it
// after bringing the devices to the current cycle.
uint8_t cdrom_read(uint32_t address);
void cdrom_write(uint32_t address, uint8_t value);
// One device service step of `cycles`, and the cycles until the drive next
// needs one (0xFFFFFFFF: none, or I_MASK bit 2 clear in `mask`).
void cdrom_advance(uint32_t cycles);
uint32_t cdrom_cycles_to_irq(uint32_t mask);
// Power-on state: registers 0, volume matrix identity, no stream, no audio,
// diagnostic rings and counters cleared. The disc (iso_handle), the speed
// settings and the warm-route table are the game host's and stay.
void cdrom_reset(void);

// State section: kCdromSnapshotBytes little-endian bytes through the snapshot
// cursor, kCdromSnapshotHoldBytes while a hold runs (a counting cursor
// measures which; cdrom_snapshot_write fills a buffer of the measured size).
// The reader takes either length: the shorter one holds nothing. The check
// answers whether the reader would take a record (its length and every count
// and index in it) and changes nothing; the reader applies a record the check
// takes (1) and leaves the drive as it was otherwise (0).
void cdrom_snap_emit(pst_cursor* c);
void cdrom_snapshot_write(void* buf);
int cdrom_snapshot_check(const void* buf, uint32_t len);
int cdrom_snapshot_read(const void* buf, uint32_t len);
// After a savestate or rewind load: brings every drive delay further than
// 4,096 cycles ahead to 4,096 cycles ahead (PSX_POST_LOAD_PROBE=1 logs it).
void cdrom_accelerate_after_savestate(void);
void cdrom_apply_savestate_delay_caps(int log);

// The drive as DMA traces and rollback diagnostics take it.
struct cdrom_debug_record {
    uint64_t trace_seq;
    uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t seek_min, seek_sec, seek_sect;
    uint8_t pending_cmd, queued_cmd, queued_busy, queued_count;
    int32_t disc_present, param_count, response_read, response_count;
    int32_t slot_read_index, slot_unread, slot_count;
    int32_t reading, read_min, read_sec, read_sect;
    uint8_t read_cmd, filter_file, filter_channel, cd_muted;
    int32_t read_delay, irq_present_delta, pending_active, pending_delta, pending_second;
    int32_t disc_speed_divisor;
    uint32_t i_stat;
    int32_t last_sector_lba, last_sector_size, last_sector_frame;
    uint8_t last_sector_mode, last_sector_have_raw;
    uint64_t reserved[2]; // stay 0
    uint64_t int1_pended, int1_lost, ring_starved, ring_dropped;
    uint64_t accel_consumer_waits, accel_consumer_wait_cycles;
    uint8_t pending_dataready;
};
void cdrom_debug_snapshot(cdrom_debug_record* out);

// The open disc; the game host sets it, null means no disc.
extern PS1::ISOReader* iso_handle;
// Read by the game host's frontend.
extern int32_t reading;          // a ReadN/ReadS stream runs
extern int32_t xa_stream_active; // XA audio is being decoded
// Fast loading: 1 normal speed, n > 1 sector periods divided by n, 0 instant
// mode at g_instant_max_per_frame sectors per video frame. g_game_divisor is
// what the host wants once the game runs.
extern int32_t g_disc_speed_divisor;
extern int32_t g_game_divisor;
extern int32_t g_instant_max_per_frame;
// Set by the game host when the disc carries .sbi subchannel replacements.
extern int32_t subq_replacements_active;

// Warm routes: known loading sequences (a Setloc to arm_lba, then Setlocs to
// lbas[0..lba_count-1] in order) streamed at their own sectors per frame.
// The game host fills the table from the game configuration.
struct CdWarmRoute {
    int32_t arm_lba;
    int32_t lbas[kCdWarmRouteLbas];
    int32_t lba_count;
    int32_t instant_max_per_frame;
};
extern CdWarmRoute s_warm_routes[kCdWarmRoutes];
extern int32_t s_warm_routes_count;
extern int32_t s_warm_route_configured; // 1: the table is valid
extern int32_t s_warm_route_enabled;

} // extern "C"

// The fatal message of an oversized transfer: channel, word count, MADR, BCR
// and CHCR (without the trigger bit).
inline constexpr const char kDmaInsaneLengthFormat[] =
    "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)";
