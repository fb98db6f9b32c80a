// What the three files of the CD-ROM drive share: the register file and the
// interrupt presentation (cdrom_commands.cpp), the sector stream with its
// XA and CD-DA audio (cdrom_stream.cpp), and the state section with the
// diagnostic rings (cdrom_state.cpp). The drive's globals keep the names the
// rest of the system knows them by, inside a namespace so that generic ones
// (`pending`, `irq_flag`) meet no other device's. What DMA channel 3 reads
// is in devices_internal.h, what the host and the state code use in
// devices.h. Internal to the devices area.
#pragma once

#include <cstdint>

#include "runtime/devices/devices.h"
#include "runtime/devices/devices_internal.h"
#include "runtime/disc/disc.h"

// ---- neighbours the drive calls ----
extern "C" {
// The mod runtime: patches a sector buffer in place with the active plan's
// disc writes (raw: the whole 2,352-byte sector, else the 2,048 user bytes).
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t size);
// DMA channel 3: 1 while a transfer to RAM is taking the current slot's
// sector or the zeros past its end, moving a word every cycle.
int dma_cdrom_taking_sector(void);
// The rollback engine's CD bisect switches: read once by np_cd_bisect_init;
// the log prints inside [lo, hi] or before the arm limit (simulation ticks).
void np_cd_bisect_init(void);
extern int s_cd_bisect_enabled;
extern uint32_t s_cd_bisect_lo;
extern uint32_t s_cd_bisect_hi;
extern uint32_t s_cd_bisect_arm_until;
}

namespace Corvalith::Cdrom {

// ---- register window ----
enum : uint32_t {
    kRegStatus = 0x1F801800u, // index; reads the status
    kRegCommand = 0x1F801801u,
    kRegParameter = 0x1F801802u,
    kRegRequest = 0x1F801803u,
};

// ---- register and status bits ----
enum : uint8_t {
    kStatError = 0x01,
    kStatMotor = 0x02,
    kStatIdError = 0x08,
    kStatShellOpen = 0x10,
    kStatRead = 0x20,
    kStatSeek = 0x40,
    kStatPlay = 0x80,
    kRequestData = 0x80,
    kIrqTypeMask = 0x07,
    kIrqAllMask = 0x1F,
};
enum : uint32_t {
    kModeCdda = 1u << 0,
    kModeAutoPause = 1u << 1,
    kModeReport = 1u << 2,
    kModeXaFilter = 1u << 3,
    kModeWholeSector = 1u << 5,
    kModeXaAdpcm = 1u << 6,
    kModeDoubleSpeed = 1u << 7,
    kModeUnaccelerated = kModeXaFilter | kModeWholeSector | kModeXaAdpcm,
};
// Interrupt types in irq_flag.
enum : uint8_t { kIntDataReady = 1, kIntComplete = 2, kIntAcknowledge = 3, kIntDataEnd = 4, kIntError = 5 };

// ---- timing, in master-clock cycles ----
enum : int64_t {
    kSectorSingle = 451584, // one seventy-fifth of a second
    kSectorDouble = 225792,
    kFirstSectorSingle = 903168,
    kFirstSectorDouble = 451584,
    kCddaSectorCycles = 451584,
    kFrameCycles = 564480,
    kAccelFloor = 500,
    kIrqPresentDelay = 5000,
    kDeferredAckDelay = 500,
    kShortDelay = 30000,
    kSeekFarDelay = 1806336,
    kSeekNearDelay = 2048,
    kSeekFarSectors = 16,
    kInitDelay = 131072,
    kGetIdDelay = 33868,
    kReadTocDelay = 30000000,
    kPauseIdleDelay = 5000,
    kPauseBase = 1124584,
    kPausePerMinute = 42596, // per 4,500 sectors
    kPostLoadCap = 4096,
    kPostLoadBoostVblanks = 180,
};
enum : int32_t {
    kFifoBytes = 16,
    kSlotBytes = int32_t(kCdSectorSlotBytes),
    kUserBytes = 2048,
    kRawBytes = 2352,
    kMadeUpSectorBytes = 2060, // made-up header and user data
    kCddaFramesPerSector = 588,
    kXaMaxFrames = 9408,
    kCddaSectorsPerStep = 16,
    kDefaultInstantPerFrame = 32,
};
enum : uint8_t { kAccessNone = 0, kAccessRead = 1, kAccessWrite = 2 };

// ---- register file (cdrom_commands.cpp) ----
extern uint8_t index_reg;
extern uint8_t stat_reg;
extern uint8_t irq_enable;
extern uint8_t irq_flag;
extern uint8_t param_fifo[kFifoBytes];
extern int32_t param_count;
extern uint8_t response_fifo[kFifoBytes];
extern int32_t response_read;
extern int32_t response_count;
extern uint8_t cd_pending_vol[4]; // left-to-left, left-to-right, right-to-left, right-to-right
extern uint8_t cd_decode_vol[4];
extern uint8_t filter_file;
extern uint8_t filter_channel;
extern uint8_t cd_muted;
extern char disc_scex[4];

// Interrupt presentation.
extern uint32_t cdrom_irq_generation;
extern uint64_t cdrom_irq_present_due; // 0: at once
extern int32_t cdrom_intc_request_latched;
extern uint64_t cdrom_intc_latched_generation;

// A command awaiting its second response, and one written while an
// interrupt was unacknowledged.
struct CdPending {
    uint8_t cmd; // kept after its answer: GetStat asks whether Stop came last
    int32_t active;
    int32_t second; // set with active, never cleared; only saved
    uint64_t due;
};
struct CdQueued {
    uint8_t cmd;
    uint8_t params[kFifoBytes];
    int32_t count;
    int32_t busy;
};
extern CdPending pending;
extern CdQueued queued_cmd;

// The last Setloc.
extern uint8_t seek_min, seek_sec, seek_sect; // binary
extern int32_t s_setloc_lba;                  // -1 before the first
extern int32_t setloc_pending;                // not yet taken by a read or seek
extern int32_t setloc_seek_far;

// ---- sector stream and audio (cdrom_stream.cpp) ----
extern uint8_t read_cmd;
extern int32_t read_min, read_sec, read_sect; // next sector, binary
extern int64_t read_delay;                    // a signed 32-bit count
extern uint64_t s_cd_timing_next_due;
extern int32_t s_accel_block_accum;

extern uint8_t pending_dataready;
extern uint8_t pending_dataready_stat;
extern int32_t pending_dataready_slot;
extern uint64_t pending_present_due;

extern uint8_t last_sector_buffer[kSlotBytes];
extern int32_t last_sector_lba;
extern int32_t last_sector_size;
extern int32_t last_sector_frame;
extern uint8_t last_sector_mode;
extern uint8_t last_sector_have_raw;
extern uint8_t last_sector_raw_mode, last_sector_xa_file, last_sector_xa_channel, last_sector_xa_submode,
    last_sector_xa_coding;
extern uint8_t last_valid_subq[12];
extern int32_t last_valid_subq_available;

extern int32_t xa_hist_l[2];
extern int32_t xa_hist_r[2];
extern uint8_t xa_stream_file, xa_stream_channel, xa_stream_coding;

extern int32_t cdda_playing, cdda_track, cdda_lba, cdda_delay, cdda_data_end_pending;
extern uint64_t cdda_sectors_played;

extern int32_t s_warm_route_armed, s_warm_route_armed_lba, s_warm_route_active, s_warm_route_active_index,
    s_warm_route_next, s_warm_route_last_lba;
extern uint64_t s_warm_route_matches, s_warm_route_mismatches, s_warm_route_sectors, s_warm_route_consumer_waits,
    s_warm_route_consumer_wait_cycles;

extern uint64_t s_int1_pended, s_int1_lost, s_ring_dropped, s_accel_consumer_waits, s_accel_consumer_wait_cycles,
    s_dataready_fires;
extern uint64_t s_cd_probe_read_start_count, s_cd_probe_read_start_cycles, s_cd_probe_seek_count,
    s_cd_probe_seek_cycles, s_cd_probe_pause_count, s_cd_probe_pause_cycles, s_cd_probe_motor_count,
    s_cd_probe_motor_cycles, s_cd_probe_stop_count, s_cd_probe_stop_cycles;

// ---- shared helpers ----
uint64_t now(void);
inline int64_t msf_to_lba(int64_t min, int64_t sec, int64_t frame)
{
    return min * 4500 + sec * 75 + frame - 150;
}
inline CdSectorSlot& current_slot(void)
{
    return s_sector_ring[uint32_t(s_ring_read) % kCdSectorRingSlots];
}
inline bool slot_has_unread(const CdSectorSlot& s)
{
    return s.count >= 1 && s.read_index < s.count;
}
// Cycles from now until `due` (0 when unset or passed), at most 0x7FFFFFFF.
int32_t delta_until(uint64_t due);
bool has_disc(void);

// Responses and interrupts.
void response_clear(void);
void response_push(uint8_t byte);
void set_irq(uint8_t type);
void present_cdrom_irq(void);
void exec_command(uint8_t cmd);
void process_pending(void);
void schedule_second(uint8_t cmd, int64_t delay);
// The LBA GetTD answers for its parameter (0 or 0xAA: the lead-out); -1
// without a disc or for a track the disc does not have.
int64_t gettd_lba(uint8_t param);

// The stream's side of the commands.
void start_read_stream(uint8_t cmd);
void stop_read_stream(void);
void stop_cd_audio(void);
void start_cd_audio(int32_t track, int32_t lba);
void reset_xa(void);
void empty_cd_audio_ring(void);
int32_t read_sector_at(int32_t min, int32_t sec, int32_t frame);
void advance_read_position(void);
int64_t read_position_lba(void);
// Where the head is when nothing streams: the read position, moved by a seek
// and left where stopped CD audio was.
void set_read_position(int64_t lba);
void park_head_after_cd_audio(void);
bool consumer_ready(void);
void deliver_deferred_dataready(void);
void stream_step(uint32_t n);
void cd_audio_step(uint32_t n);
void deliver_cdda_data_end(void);
void warm_route_on_setloc(int32_t target);
bool warm_route_active(void);
int32_t instant_per_frame(void);
int64_t accelerated(int64_t base);
void stream_reset(void);
const PS1::CDTrack* track_by_number(int32_t number);
int32_t track_count(void);

// Diagnostics (cdrom_state.cpp).
void record_command_history(uint8_t tag, uint8_t cmd, const uint8_t* params, int32_t count);
void cd_bisect_cmd_log(const char* label, uint8_t cmd, const uint8_t* params, int32_t count);
void timing_append(int64_t lba);
void timing_mark(uint8_t flags);        // on the record of the sector read last
void timing_link_pending(void);          // the deferred data-ready is the sector read last
void timing_link_pending_clear(void);
void timing_mark_pending(uint8_t flags); // on the deferred data-ready's record
void timing_pending_becomes_irq(void);   // the deferred one was raised
void timing_irq_raised_now(void);        // the sector read last was raised now
void timing_irq_presented(void);
// A delivered sector, with the sectors-per-frame budget and divisor in force.
void burst_note_sector(uint32_t budget, int32_t divisor);
void sector_history_append(int64_t lba, int32_t length, uint8_t delivered, uint8_t decoded, uint8_t missing,
                           const uint8_t* data);
void diag_reset(void);

} // namespace Corvalith::Cdrom
