// The devices beside the CPU, the GPU and the disc media: the DMA controller
// (seven channels between RAM and the devices, with their pacing and the
// completion interrupt), the MDEC video decoder, and the SPU register file
// with sound RAM and the CD-audio ring. What the execution core, the state
// subsystem, the game host and compiled code call or read is declared here;
// the records the devices share among themselves are in devices_internal.h.
// The SPU's voice mixer and the audio output are the game host's: this area
// only keeps the state they consume.
#pragma once

#include <cstddef>
#include <cstdint>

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

} // extern "C"

// The fatal message of an oversized transfer: channel, word count, MADR, BCR
// and CHCR (without the trigger bit).
inline constexpr const char kDmaInsaneLengthFormat[] =
    "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)";
