// The CD-ROM drive's state section, the clamp of long delays after a load,
// the debug snapshot and the diagnostic rings. The section is one field list
// (cdrom_fields) that the writer and the reader share; due cycles travel as
// cycles remaining, so a loaded state keeps its timing at any clock. Of the
// sector ring only the slot the guest reads is saved. The cycles a fast
// stream has held a sector for a slow consumer follow the record only while
// such a hold runs, so a drive at normal speed writes the record it always
// has, and a record without them loads as one with none. A record is taken
// apart into a staging copy and checked whole (every count and index against
// its buffer) before the drive changes. The rings (register trace, command
// and sector histories, stream timing, bursts) are written as the drive runs
// and read only by debugging tools and crash dumps; they are never saved.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/game_host.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/state_services.h"
#include "runtime/devices/cdrom_internal.h"

namespace Corvalith::Cdrom {
namespace {

// ---- register offsets and layouts of the rings ----
enum : uint32_t {
    // Each ring is indexed by its running sequence number modulo its size, so the oldest record is
    // overwritten once the ring is full: trace record 65536 lands on slot 0 again.
    kTraceRecords = 65536u,
    kCommandHistoryRecords = 8192u,
    kSectorHistoryRecords = 8192u,
    kSectorHistoryBytes = 128u,
    kTimingRecords = 4096u,
    kBurstRecords = 128u,
    // A sector at most this many frames after the previous one extends the same burst; a gap of 31
    // frames opens a new one.
    kBurstGapFrames = 30u,
};
// Bits of CdTimingRecord::flags. They are ORed into the same byte as the flags handed to
// timing_mark and timing_mark_pending, so a caller's own flags have to stay clear of 16 and 32.
enum : uint8_t { kTimingIrqRaised = 16, kTimingIrqPresented = 32 };

// A copy of the register state at the moment of one trace call. trace_cdrom assigns the fields one
// by one without clearing the slot first, so a field added here must be assigned there too or it
// shows the value of an overwritten record.
struct CdTraceRecord {
    uint64_t seq;
    int32_t address; // register accesses, else 0
    int32_t value;
    uint32_t current_func, last_store_pc, frame, i_stat;
    uint8_t tag, access;
    uint8_t index_reg, stat_reg, irq_enable, irq_flag, param_count, response_read, response_count, slot_unread;
    uint8_t request_reg, mode_reg, pending_cmd, pending_active, reading, read_cmd;
    int32_t slot_read_index, slot_count, pending_delta, read_delay;
};

// Just the first count bytes of params come from the command; the rest are zero because the record
// is cleared before it is filled.
struct CommandHistoryRecord {
    uint64_t seq, cycle;
    uint32_t frame, current_func, last_store_pc, i_stat;
    uint8_t tag, cmd, count, params[kFifoBytes];
    uint8_t stat_reg, request_reg, irq_enable, irq_flag, mode_reg, seek_min, seek_sec, seek_sect;
    uint8_t read_min, read_sec, read_sect, read_cmd, reading, pending_cmd, pending_active, queued_cmd, queued_busy;
};

// length is the size the caller reported, while data holds a fixed 128-byte prefix, so the two
// need not agree.
struct SectorHistoryRecord {
    uint64_t seq;
    int32_t lba, length, frame;
    uint8_t mode_reg, have_raw, raw_mode, xa_file, xa_channel, xa_submode, xa_coding;
    uint8_t delivered, decoded, missing, bytes_kept;
    uint8_t data[kSectorHistoryBytes];
};

// The times are absolute cycles. A zero irq_raised_at or irq_presented_at means that step has not
// been reached; the matching flag bit tells it apart from a real time of zero.
struct CdTimingRecord {
    uint64_t seq, due, read_at, irq_raised_at, irq_presented_at;
    uint32_t frame;
    int32_t lba;
    uint8_t flags;
};

// A run of sectors with no long pause between them. budget and divisor are those in force at the
// first sector and are not updated as the run goes on.
struct CdBurst {
    uint32_t first_frame, last_frame;
    uint64_t first_ms, last_ms;
    uint32_t sectors, budget;
    int32_t divisor; // 0 while a warm route is active
};

// ---- host-only state (not saved): the diagnostic rings ----
CdTraceRecord cdrom_trace[kTraceRecords];
// This and the other totals count records ever written since the last reset. A total is the next
// sequence number, and the newest record sits at (total - 1) modulo the ring size.
uint64_t cdrom_trace_seq = 0;
CommandHistoryRecord command_history[kCommandHistoryRecords];
uint64_t command_history_seq = 0;
SectorHistoryRecord sector_history[kSectorHistoryRecords];
uint64_t sector_history_seq = 0;
CdTimingRecord s_cd_timing[kTimingRecords];
uint64_t s_cd_timing_total = 0;
// The links to timing records are sequence numbers, not pointers, so that timing_record can tell
// when the ring has since reused the slot. -1 means no link.
int64_t s_cd_timing_pending_seq = -1;
int64_t s_cd_timing_irq_seq = -1;
CdBurst s_bursts[kBurstRecords];
uint64_t s_burst_count = 0;
int s_post_load_probe = -1; // PSX_POST_LOAD_PROBE; -1 = not yet read

// ---- the state record (section 11) ----
struct CdromSaved {
    uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag;
    int32_t intc_latched;
    // Both generations are saved, so the relation between the current interrupt and the one last
    // latched survives a load.
    uint32_t generation, latched_generation;
    // The wait of the interrupt set; with none set, the wait of a deferred
    // data-ready after its acknowledge (a load inside it, as rollback does,
    // shows the sector on the cycle the drive that ran through did).
    int32_t present_delta;
    uint8_t param_fifo[kFifoBytes];
    int32_t param_count;
    uint8_t response_fifo[kFifoBytes];
    int32_t response_read, response_count;
    uint8_t slot_data[kSlotBytes];
    // slot_unread is written for the record's sake, but the load does not use it: the restored
    // slot takes its bytes, count and read index alone.
    int32_t slot_read_index, slot_unread, slot_count;
    uint8_t last_sector_buffer[kSlotBytes];
    int32_t last_sector_lba, last_sector_size;
    uint8_t last_valid_subq[12];
    int32_t last_valid_subq_available;
    int32_t last_sector_frame; // written as 0
    uint8_t last_sector_mode, last_sector_have_raw, raw_mode, xa_file, xa_channel, xa_submode, xa_coding;
    uint8_t seek_min, seek_sec, seek_sect;
    int32_t setloc_lba, setloc_seek_far, reading, read_min, read_sec, read_sect;
    uint8_t mode, read_cmd;
    int32_t read_delay;
    uint8_t filter_file, filter_channel, muted;
    int32_t cdda_playing, cdda_track, cdda_lba, cdda_delay, cdda_data_end_pending;
    uint64_t cdda_sectors_played;
    int32_t hist_l[2], hist_r[2];
    uint8_t xa_file_stream, xa_channel_stream, xa_coding_stream;
    int32_t xa_active;
    int32_t divisor, game_divisor, instant_per_frame;
    uint8_t pending_cmd;
    // pending_delta counts cycles from the moment of saving. It has meaning only with
    // pending_active set, since the load drops the due cycle otherwise.
    int32_t pending_active, pending_delta, pending_second;
    uint8_t queued_cmd;
    uint8_t queued_params[kFifoBytes];
    int32_t queued_count, queued_busy;
    uint8_t pending_dataready, pending_dataready_stat;
    uint8_t setloc_pending;
    int32_t accel_hold; // after the record, while nonzero
};

// The order and the field types here are the byte layout of the record. Moving, adding or resizing
// a field changes what older records mean, and a new size no longer matches the length cdrom_parse
// expects. Going field by field also keeps struct padding out of the record.
template <class Io>
void cdrom_fields(Io& io, CdromSaved& s)
{
    io.field(s.index_reg);
    io.field(s.stat_reg);
    io.field(s.request_reg);
    io.field(s.irq_enable);
    io.field(s.irq_flag);
    io.field(s.intc_latched);
    io.field(s.generation);
    io.field(s.latched_generation);
    io.field(s.present_delta);
    // The buffers travel whole, whatever their counts say, so the record has a fixed length that
    // can be checked before anything is read.
    io.bytes(s.param_fifo, sizeof s.param_fifo);
    io.field(s.param_count);
    io.bytes(s.response_fifo, sizeof s.response_fifo);
    io.field(s.response_read);
    io.field(s.response_count);
    io.bytes(s.slot_data, sizeof s.slot_data);
    io.field(s.slot_read_index);
    io.field(s.slot_unread);
    io.field(s.slot_count);
    io.bytes(s.last_sector_buffer, sizeof s.last_sector_buffer);
    io.field(s.last_sector_lba);
    io.field(s.last_sector_size);
    io.bytes(s.last_valid_subq, sizeof s.last_valid_subq);
    io.field(s.last_valid_subq_available);
    io.field(s.last_sector_frame);
    io.field(s.last_sector_mode);
    io.field(s.last_sector_have_raw);
    io.field(s.raw_mode);
    io.field(s.xa_file);
    io.field(s.xa_channel);
    io.field(s.xa_submode);
    io.field(s.xa_coding);
    io.field(s.seek_min);
    io.field(s.seek_sec);
    io.field(s.seek_sect);
    io.field(s.setloc_lba);
    io.field(s.setloc_seek_far);
    io.field(s.reading);
    io.field(s.read_min);
    io.field(s.read_sec);
    io.field(s.read_sect);
    io.field(s.mode);
    io.field(s.read_cmd);
    io.field(s.read_delay);
    io.field(s.filter_file);
    io.field(s.filter_channel);
    io.field(s.muted);
    io.field(s.cdda_playing);
    io.field(s.cdda_track);
    io.field(s.cdda_lba);
    io.field(s.cdda_delay);
    io.field(s.cdda_data_end_pending);
    io.field(s.cdda_sectors_played);
    io.field(s.hist_l);
    io.field(s.hist_r);
    io.field(s.xa_file_stream);
    io.field(s.xa_channel_stream);
    io.field(s.xa_coding_stream);
    io.field(s.xa_active);
    io.field(s.divisor);
    io.field(s.game_divisor);
    io.field(s.instant_per_frame);
    io.field(s.pending_cmd);
    io.field(s.pending_active);
    io.field(s.pending_delta);
    io.field(s.pending_second);
    io.field(s.queued_cmd);
    io.bytes(s.queued_params, sizeof s.queued_params);
    io.field(s.queued_count);
    io.field(s.queued_busy);
    io.field(s.pending_dataready);
    io.field(s.pending_dataready_stat);
    // A load between a Setloc and the read that takes it must still read
    // the new target (rollback loads land in that window).
    io.field(s.setloc_pending);
}

// The hold of a fast stream for its consumer: a load inside it (as rollback
// does) lets the sector come on the cycle the drive that ran through did.
template <class Io>
void cdrom_hold_field(Io& io, CdromSaved& s)
{
    // This must come after cdrom_fields in both directions, because the shorter record ends where
    // this field would begin.
    io.field(s.accel_hold);
}

// Whether the record's presentation wait is a deferred data-ready's: no
// interrupt is set to wait for.
bool deferred_wait_saved(uint8_t flag, uint8_t deferred)
{
    // The writer and the loader both ask this, so present_delta goes back to the due cycle it was
    // taken from. With irq_flag 0 and a deferred data-ready of 1 it is the deferred wait; once an
    // interrupt bit is set it is that interrupt's wait.
    return (flag & kIrqAllMask) == 0 && deferred;
}

// Cycles from t until due, 0 when unset or passed, at most 0x7FFFFFFF.
int32_t remaining(uint64_t due, uint64_t t)
{
    // Due 1500 at cycle 1000 gives 500. Due 1000 at cycle 1000 gives 0, the same as unset, so a
    // reader that must tell these apart needs a separate flag, as pending has in its active field.
    // The upper limit keeps a distant due from turning negative in int32_t.
    return (due == 0 || due <= t) ? 0 : int32_t(std::min<uint64_t>(due - t, 0x7FFFFFFFu));
}

// Copies the live drive into a record without changing it. t is the base that due cycles are
// measured from, and cdrom_apply adds its own t back.
CdromSaved cdrom_gather(uint64_t t)
{
    CdromSaved s{};
    s.index_reg = index_reg;
    s.stat_reg = stat_reg;
    s.request_reg = request_reg;
    s.irq_enable = irq_enable;
    s.irq_flag = irq_flag;
    s.intc_latched = cdrom_intc_request_latched;
    s.generation = cdrom_irq_generation;
    s.latched_generation = uint32_t(cdrom_intc_latched_generation);
    // One field serves two waits: with no interrupt set and a data-ready deferred it measures
    // pending_present_due, in other cases the presentation time of the current interrupt.
    s.present_delta = remaining(deferred_wait_saved(irq_flag, pending_dataready) ? pending_present_due
                                                                                   : cdrom_irq_present_due,
                                t);
    std::memcpy(s.param_fifo, param_fifo, sizeof s.param_fifo);
    s.param_count = param_count;
    std::memcpy(s.response_fifo, response_fifo, sizeof s.response_fifo);
    s.response_read = response_read;
    s.response_count = response_count;
    const CdSectorSlot& slot = current_slot();
    std::memcpy(s.slot_data, slot.data, sizeof s.slot_data);
    s.slot_read_index = slot.read_index;
    s.slot_unread = slot_has_unread(slot) ? 1 : 0;
    s.slot_count = slot.count;
    std::memcpy(s.last_sector_buffer, last_sector_buffer, sizeof s.last_sector_buffer);
    s.last_sector_lba = last_sector_lba;
    s.last_sector_size = last_sector_size;
    std::memcpy(s.last_valid_subq, last_valid_subq, sizeof s.last_valid_subq);
    s.last_valid_subq_available = last_valid_subq_available;
    // The live value is left out of the record and a load sets last_sector_frame to this zero, so
    // two saves do not differ by it.
    s.last_sector_frame = 0;
    s.last_sector_mode = last_sector_mode;
    s.last_sector_have_raw = last_sector_have_raw;
    s.raw_mode = last_sector_raw_mode;
    s.xa_file = last_sector_xa_file;
    s.xa_channel = last_sector_xa_channel;
    s.xa_submode = last_sector_xa_submode;
    s.xa_coding = last_sector_xa_coding;
    s.seek_min = seek_min;
    s.seek_sec = seek_sec;
    s.seek_sect = seek_sect;
    s.setloc_lba = s_setloc_lba;
    s.setloc_seek_far = setloc_seek_far;
    s.reading = reading;
    s.read_min = read_min;
    s.read_sec = read_sec;
    s.read_sect = read_sect;
    s.mode = uint8_t(mode_reg);
    s.read_cmd = read_cmd;
    // read_delay is a countdown, not a due cycle, so t is not subtracted. The casts keep its low
    // 32 bits with the sign intact: -5 becomes 0xFFFFFFFB and then -5 again.
    s.read_delay = int32_t(uint32_t(uint64_t(read_delay)));
    s.filter_file = filter_file;
    s.filter_channel = filter_channel;
    s.muted = cd_muted;
    s.cdda_playing = cdda_playing;
    s.cdda_track = cdda_track;
    s.cdda_lba = cdda_lba;
    s.cdda_delay = cdda_delay;
    s.cdda_data_end_pending = cdda_data_end_pending;
    s.cdda_sectors_played = cdda_sectors_played;
    std::memcpy(s.hist_l, xa_hist_l, sizeof s.hist_l);
    std::memcpy(s.hist_r, xa_hist_r, sizeof s.hist_r);
    s.xa_file_stream = xa_stream_file;
    s.xa_channel_stream = xa_stream_channel;
    s.xa_coding_stream = xa_stream_coding;
    s.xa_active = xa_stream_active;
    s.divisor = g_disc_speed_divisor;
    s.game_divisor = g_game_divisor;
    s.instant_per_frame = g_instant_max_per_frame;
    s.pending_cmd = pending.cmd;
    s.pending_active = pending.active;
    s.pending_delta = remaining(pending.due, t);
    s.pending_second = pending.second;
    s.queued_cmd = queued_cmd.cmd;
    std::memcpy(s.queued_params, queued_cmd.params, sizeof s.queued_params);
    s.queued_count = queued_cmd.count;
    s.queued_busy = queued_cmd.busy;
    s.pending_dataready = pending_dataready;
    s.pending_dataready_stat = pending_dataready_stat;
    s.setloc_pending = uint8_t(setloc_pending);
    // Gathered even when zero; cdrom_snap_emit decides by this value whether the field is written.
    s.accel_hold = s_accel_block_accum;
    return s;
}

// Accepts exactly 0 and 1. Values such as 2 or -1 are refused rather than normalised, so a record
// that loads writes back the same flag.
bool flag(int32_t v)
{
    return v == 0 || v == 1;
}

// The decoder histories are kept in int32_t but must lie within 16-bit samples, -32768 to 32767,
// so that the arithmetic fed by them stays in its expected range.
bool sample(int32_t v)
{
    return v >= INT16_MIN && v <= INT16_MAX;
}

// Everything in a record that indexes a buffer, drives a loop or feeds
// arithmetic that must not overflow holds a value the drive can produce.
bool cdrom_saved_valid(const CdromSaved& s)
{
    // Only a type (1-5) is ever set and acknowledges only clear bits: a high
    // bit could never be cleared and would hold every later command queued.
    if (s.index_reg > 3 || s.irq_flag > 7 || s.irq_enable > 0x1F || !flag(s.intc_latched)) return false;
    // A count equal to kFifoBytes is a full FIFO and valid; one more would index past the buffer.
    if (s.param_count < 0 || s.param_count > kFifoBytes) return false;
    if (s.response_count < 0 || s.response_count > kFifoBytes) return false;
    // This relies on the line before: with response_count already within the buffer, a read
    // position no greater than it is in bounds too. Equal values mean the response has been read
    // to its end.
    if (s.response_read < 0 || s.response_read > s.response_count) return false;
    if (s.queued_count < 0 || s.queued_count > kFifoBytes || !flag(s.queued_busy)) return false;
    if (!flag(s.pending_active) || !flag(s.pending_dataready) || !flag(s.setloc_pending)) return false;
    if (!flag(s.reading) || !flag(s.setloc_seek_far) || !flag(s.last_valid_subq_available)) return false;
    // Setloc converts whatever BCD bytes it is given, so a stream may start
    // at second or frame 165 (0xFF) and only comes back in range as it runs.
    constexpr int32_t kMostFromBcd = 0xFF - 6 * (0xFF / 16);
    // A byte b converts from BCD as b - 6 * (b / 16), so 0xFF gives 255 - 6 * 15 = 165, the
    // largest second or frame a record may hold. Minutes get a far wider limit of 1048576.
    if (s.read_min < 0 || s.read_min > (1 << 20) || s.read_sec < 0 || s.read_sec > kMostFromBcd ||
        s.read_sect < 0 || s.read_sect > kMostFromBcd)
        return false;
    // The upper limit of 1 << 30 leaves a playing position ample room to advance before int32_t
    // would overflow.
    if (!flag(s.cdda_playing) || !flag(s.cdda_data_end_pending) || s.cdda_track < 0 || s.cdda_track > 99 ||
        s.cdda_lba < 0 || s.cdda_lba > (1 << 30))
        return false;
    if (!sample(s.hist_l[0]) || !sample(s.hist_l[1]) || !sample(s.hist_r[0]) || !sample(s.hist_r[1]) ||
        !flag(s.xa_active))
        return false;
    // A hold never passes a normal-speed sector period.
    if (s.accel_hold < 0 || s.accel_hold > kSectorSingle) return false;
    return true;
}

// The length selects the form: the plain record, or the one with the hold appended. s is written
// to even when the result is false, so a caller must not use it after a failure. The live drive is
// not touched.
bool cdrom_parse(const void* data, uint32_t length, CdromSaved& s)
{
    if (!data || (length != kCdromSnapshotBytes && length != kCdromSnapshotHoldBytes)) return false;
    SectionReader rd(static_cast<const uint8_t*>(data), length);
    // The callers pass an uninitialised record. Clearing it here is what makes accel_hold zero
    // when the shorter form, which lacks that field, is read.
    s = CdromSaved{};
    cdrom_fields(rd, s);
    if (length == kCdromSnapshotHoldBytes) {
        cdrom_hold_field(rd, s);
        // Written only while a hold runs: a record has one form.
        if (s.accel_hold == 0) return false;
    }
    // The reader must have succeeded and used up the data before the values are judged. A layout
    // that disagrees with the expected length therefore fails here instead of loading shifted
    // fields.
    return rd.ok() && rd.remaining() == 0 && cdrom_saved_valid(s);
}

// Overwrites the live drive and has no way to fail or undo, so it must be given a record that
// cdrom_parse accepted. t is the current cycle, to which the saved remaining cycles are added.
void cdrom_apply(const CdromSaved& s, uint64_t t)
{
    index_reg = s.index_reg;
    stat_reg = s.stat_reg;
    request_reg = s.request_reg;
    irq_enable = s.irq_enable;
    irq_flag = s.irq_flag;
    cdrom_intc_request_latched = s.intc_latched;
    cdrom_irq_generation = s.generation;
    cdrom_intc_latched_generation = s.latched_generation;
    // 500 cycles remaining at cycle 20000 becomes due at 20500. Zero or less means no wait, and
    // the due cycle is then 0, the value for unset.
    const uint64_t present_due = s.present_delta >= 1 ? t + uint64_t(s.present_delta) : 0;
    const bool deferred_wait = deferred_wait_saved(s.irq_flag, s.pending_dataready);
    // Exactly one of the two waits can receive the saved time, and the other is cleared
    // (pending_present_due is set further down). Otherwise a wait from before the load could still
    // fire.
    cdrom_irq_present_due = deferred_wait ? 0 : present_due;
    std::memcpy(param_fifo, s.param_fifo, sizeof param_fifo);
    param_count = s.param_count;
    std::memcpy(response_fifo, s.response_fifo, sizeof response_fifo);
    response_read = s.response_read;
    response_count = s.response_count;

    // The saved slot becomes slot 0; a count or position no sector has is
    // an empty slot.
    std::memset(s_sector_ring, 0, sizeof s_sector_ring);
    // The rest of the ring was just cleared, so sectors buffered by the drive before the load
    // cannot reach the guest.
    CdSectorSlot& slot = s_sector_ring[0];
    std::memcpy(slot.data, s.slot_data, sizeof slot.data);
    // Slot counts are repaired here instead of being refused by cdrom_saved_valid. A count of
    // exactly kSlotBytes is a full slot and is kept.
    slot.count = (s.slot_count < 0 || s.slot_count > kSlotBytes) ? 0 : s.slot_count;
    // Compared with the corrected count, not the saved one: if the count fell back to 0, a saved
    // index of 12 falls back to 0 as well.
    slot.read_index = (s.slot_read_index < 0 || s.slot_read_index > slot.count) ? 0 : s.slot_read_index;
    // Both ring positions and the deferred data-ready's slot number must name slot 0, since that
    // is where the saved sector now lies.
    s_ring_read = s_ring_write = 0;
    pending_dataready_slot = 0;
    pending_present_due = deferred_wait ? present_due : 0;

    std::memcpy(last_sector_buffer, s.last_sector_buffer, sizeof last_sector_buffer);
    last_sector_lba = s.last_sector_lba;
    last_sector_size = s.last_sector_size;
    std::memcpy(last_valid_subq, s.last_valid_subq, sizeof last_valid_subq);
    last_valid_subq_available = s.last_valid_subq_available;
    last_sector_frame = s.last_sector_frame;
    last_sector_mode = s.last_sector_mode;
    last_sector_have_raw = s.last_sector_have_raw;
    last_sector_raw_mode = s.raw_mode;
    last_sector_xa_file = s.xa_file;
    last_sector_xa_channel = s.xa_channel;
    last_sector_xa_submode = s.xa_submode;
    last_sector_xa_coding = s.xa_coding;
    seek_min = s.seek_min;
    seek_sec = s.seek_sec;
    seek_sect = s.seek_sect;
    s_setloc_lba = s.setloc_lba;
    setloc_seek_far = s.setloc_seek_far;
    setloc_pending = s.setloc_pending;
    reading = s.reading;
    read_min = s.read_min;
    read_sec = s.read_sec;
    read_sect = s.read_sect;
    mode_reg = s.mode;
    read_cmd = s.read_cmd;
    read_delay = s.read_delay;
    filter_file = s.filter_file;
    filter_channel = s.filter_channel;
    cd_muted = s.muted;
    cdda_playing = s.cdda_playing;
    cdda_track = s.cdda_track;
    cdda_lba = s.cdda_lba;
    cdda_delay = s.cdda_delay;
    cdda_data_end_pending = s.cdda_data_end_pending;
    cdda_sectors_played = s.cdda_sectors_played;
    std::memcpy(xa_hist_l, s.hist_l, sizeof xa_hist_l);
    std::memcpy(xa_hist_r, s.hist_r, sizeof xa_hist_r);
    xa_stream_file = s.xa_file_stream;
    xa_stream_channel = s.xa_channel_stream;
    xa_stream_coding = s.xa_coding_stream;
    xa_stream_active = s.xa_active;
    g_disc_speed_divisor = s.divisor;
    g_game_divisor = s.game_divisor;
    g_instant_max_per_frame = s.instant_per_frame;
    pending.cmd = s.pending_cmd;
    pending.active = s.pending_active;
    // The active flag, not the delta, says whether a command is waiting: an active one with 0
    // cycles left is due at t itself. max keeps a negative delta from becoming a huge unsigned due
    // cycle.
    pending.due = s.pending_active ? t + uint64_t(std::max(s.pending_delta, 0)) : 0;
    pending.second = s.pending_second;
    queued_cmd.cmd = s.queued_cmd;
    std::memcpy(queued_cmd.params, s.queued_params, sizeof queued_cmd.params);
    queued_cmd.count = s.queued_count;
    queued_cmd.busy = s.queued_busy;
    pending_dataready = s.pending_dataready;
    pending_dataready_stat = s.pending_dataready_stat;
    s_accel_block_accum = s.accel_hold;
    // The cycle at which the next sector is expected is not part of the record. It is worked out
    // from the countdown for timing_append: a delay of 3000 at cycle 10000 gives 13000, and a
    // drive that is not reading expects none.
    if (!reading) {
        s_cd_timing_next_due = 0;
    } else if (read_delay > 0) {
        s_cd_timing_next_due = t + uint64_t(read_delay);
    }
}

// Finds a timing record by sequence number, or returns null when there is no such record: a link
// of -1, a number not yet written, or one already overwritten. With 5000 records written, 904 is
// the oldest still held (5000 - 904 = 4096) and 903 is gone. The mark functions depend on this to
// do nothing for a stale link.
CdTimingRecord* timing_record(int64_t seq)
{
    if (seq < 0 || uint64_t(seq) >= s_cd_timing_total || s_cd_timing_total - uint64_t(seq) > kTimingRecords)
        return nullptr;
    return &s_cd_timing[uint64_t(seq) % kTimingRecords];
}

// Gives -1 while the ring is empty, which timing_record turns into null, so callers need no
// separate check.
int64_t timing_last(void)
{
    return int64_t(s_cd_timing_total) - 1;
}

// Bytes as two-digit hex joined by commas, "-" when there are none; bytes
// are added while the text is shorter than 49 characters.
void hex_list(char* out, size_t size, const uint8_t* bytes, int32_t n)
{
    // Both a null pointer and an empty list print as a dash, so the log line keeps its columns.
    if (!bytes || n <= 0) {
        std::snprintf(out, size, "-");
        return;
    }
    size_t len = 0;
    out[0] = '\0';
    // The first byte takes two characters and each later one three, so 16 bytes make 47 characters
    // and a 17th makes 50, which ends the loop. With the terminator that fits the 64-byte buffers
    // used by cd_bisect_cmd_log.
    for (int32_t i = 0; i < n && len < 49; ++i) {
        const int w = std::snprintf(out + len, size - len, i ? ",%02x" : "%02x", bytes[i]);
        // Stops on a failed or cut-off write before len is advanced, so size - len cannot wrap
        // around.
        if (w < 0 || size_t(w) >= size - len) break;
        len += size_t(w);
    }
}

} // namespace

// ---- diagnostics the other drive files write ----

void record_command_history(uint8_t tag, uint8_t cmd, const uint8_t* params, int32_t count)
{
    // Record number 8200 goes to slot 8 (8200 modulo 8192). Clearing the slot first removes the
    // parameters of the command that held it before.
    CommandHistoryRecord& r = command_history[command_history_seq % kCommandHistoryRecords];
    r = CommandHistoryRecord{};
    r.seq = command_history_seq++;
    r.cycle = now();
    r.frame = uint32_t(s_frame_count);
    r.current_func = g_debug_current_func_addr;
    r.last_store_pc = g_debug_last_store_pc;
    r.i_stat = i_stat;
    r.tag = tag;
    r.cmd = cmd;
    // Clamped before the copy, because count is also the copy length into the fixed params array.
    // With null params the count is still kept and the bytes stay zero.
    r.count = uint8_t(std::clamp<int32_t>(count, 0, kFifoBytes));
    if (params) std::memcpy(r.params, params, r.count);
    r.stat_reg = stat_reg;
    r.request_reg = request_reg;
    r.irq_enable = irq_enable;
    r.irq_flag = irq_flag;
    r.mode_reg = uint8_t(mode_reg);
    r.seek_min = seek_min;
    r.seek_sec = seek_sec;
    r.seek_sect = seek_sect;
    r.read_min = uint8_t(read_min);
    r.read_sec = uint8_t(read_sec);
    r.read_sect = uint8_t(read_sect);
    r.read_cmd = read_cmd;
    r.reading = uint8_t(reading);
    r.pending_cmd = pending.cmd;
    r.pending_active = uint8_t(pending.active);
    r.queued_cmd = queued_cmd.cmd;
    r.queued_busy = uint8_t(queued_cmd.busy);
}

// Prints one line to stderr with the command, its parameters, the response FIFO and the drive's
// position, when the log is enabled and the current tick is in its window.
void cd_bisect_cmd_log(const char* label, uint8_t cmd, const uint8_t* params, int32_t count)
{
    np_cd_bisect_init();
    if (!s_cd_bisect_enabled) return;
    // Without a live netplay session the tick is 0, so lines then appear only if the window starts
    // at 0 or s_cd_bisect_arm_until is above 0.
    const uint32_t tick = psx_netplay_session_live() ? psx_netplay_sim_tick() : 0;
    if (!((tick >= s_cd_bisect_lo && tick <= s_cd_bisect_hi) || tick < s_cd_bisect_arm_until)) return;
    char param_text[64], resp_text[64];
    hex_list(param_text, sizeof param_text, params, count);
    // The byte dump is clamped to the FIFO, while the printed rn value is the raw count, so an odd
    // count still shows in the log.
    hex_list(resp_text, sizeof resp_text, response_fifo, std::clamp<int32_t>(response_count, 0, kFifoBytes));
    // The track count is looked up for command 0x13 alone and the track start for 0x14 alone;
    // other commands print the placeholders 0 and -1. params[0] is read only after checking that a
    // parameter exists.
    const int tracks = cmd == 0x13 ? track_count() : 0;
    const long long td_lba = (cmd == 0x14 && params && count >= 1) ? gettd_lba(params[0]) : -1;
    std::fprintf(stderr,
                 "corvalith: rb cd-cmd %s sim=%u cyc=%llu csv=%u cmd=%02x n=%d params=%s stat=%02x rn=%d resp=%s "
                 "irq_f=%02x mode=%02x reading=%d pend=%d/%d pend_cmd=%02x seek=%02d:%02d:%02d lba=%d "
                 "rMSF=%02d:%02d:%02d tracks=%d td_lba=%d resim=%d\n",
                 label, tick, static_cast<unsigned long long>(now()), cycles_since_vblank, cmd, int(count), param_text,
                 stat_reg, int(response_count), resp_text, irq_flag, unsigned(mode_reg & 0xFF), int(reading),
                 int(pending.active), pending.active ? delta_until(pending.due) : 0,
                 pending.active ? pending.cmd : 0, seek_min, seek_sec, seek_sect, int(s_setloc_lba), int(read_min),
                 int(read_sec), int(read_sect), tracks, int(td_lba), psx_rollback_resimulating() ? 1 : 0);
}

// Opens the record of a sector as it is read; the other timing functions fill in the rest later.
// It captures the expected cycle next to the actual one, so a sector due at 10000 and read at
// 10250 shows as 250 cycles late.
void timing_append(int64_t lba)
{
    CdTimingRecord& r = s_cd_timing[s_cd_timing_total % kTimingRecords];
    r = CdTimingRecord{};
    r.seq = s_cd_timing_total++;
    r.due = s_cd_timing_next_due;
    r.read_at = now();
    r.frame = uint32_t(s_frame_count);
    r.lba = int32_t(lba);
}

// Adds flags to the newest sector's record, so it has to be called before the next timing_append.
// With an empty ring it does nothing.
void timing_mark(uint8_t flags)
{
    if (CdTimingRecord* r = timing_record(timing_last())) r->flags |= flags;
}

// Remembers the newest record as the one whose interrupt is still waiting. The link holds while
// further sectors are appended, until timing_pending_becomes_irq or timing_link_pending_clear
// takes it away.
void timing_link_pending(void)
{
    s_cd_timing_pending_seq = timing_last();
}

void timing_link_pending_clear(void)
{
    s_cd_timing_pending_seq = -1;
}

void timing_mark_pending(uint8_t flags)
{
    if (CdTimingRecord* r = timing_record(s_cd_timing_pending_seq)) r->flags |= flags;
}

// Hands the waiting sector's link over to the interrupt and stamps the time it was raised. With no
// sector waiting the interrupt link becomes -1, so a later timing_irq_presented does not mark an
// unrelated record.
void timing_pending_becomes_irq(void)
{
    s_cd_timing_irq_seq = s_cd_timing_pending_seq;
    s_cd_timing_pending_seq = -1;
    if (CdTimingRecord* r = timing_record(s_cd_timing_irq_seq)) {
        r->irq_raised_at = now();
        r->flags |= kTimingIrqRaised;
    }
}

// The direct path, for an interrupt raised without waiting: it belongs to the newest sector, and a
// pending link is left as it is.
void timing_irq_raised_now(void)
{
    s_cd_timing_irq_seq = timing_last();
    if (CdTimingRecord* r = timing_record(s_cd_timing_irq_seq)) {
        r->irq_raised_at = now();
        r->flags |= kTimingIrqRaised;
    }
}

// Completes the record linked by whichever of the two raise functions ran last. The link is kept,
// so a second call replaces the presented time with a later one.
void timing_irq_presented(void)
{
    if (CdTimingRecord* r = timing_record(s_cd_timing_irq_seq)) {
        r->irq_presented_at = now();
        r->flags |= kTimingIrqPresented;
    }
}

// Extends the latest burst or opens a new one. Frames decide where a burst ends, while the host's
// milliseconds are stored beside them so the real speed can be worked out.
void burst_note_sector(uint32_t budget, int32_t divisor)
{
    const uint32_t frame = uint32_t(s_frame_count);
    const uint64_t ms = psx_host_mono_ms();
    if (s_burst_count > 0) {
        CdBurst& b = s_bursts[(s_burst_count - 1) % kBurstRecords];
        // The subtraction is unsigned, so it survives a wrap of the frame counter. If the counter
        // has gone back, say from 120 to 100, the difference is huge and a new burst begins.
        if (frame - b.last_frame <= kBurstGapFrames) {
            b.last_frame = frame;
            b.last_ms = ms;
            ++b.sectors;
            return;
        }
    }
    s_bursts[s_burst_count++ % kBurstRecords] = CdBurst{frame, frame, ms, ms, 1, budget, divisor};
}

// data must point to at least 128 readable bytes whatever length says, because that many are
// copied. The mode and XA details come from the last_sector_ state, which must already describe
// this sector when this is called.
void sector_history_append(int64_t lba, int32_t length, uint8_t delivered, uint8_t decoded, uint8_t missing,
                           const uint8_t* data)
{
    SectorHistoryRecord& r = sector_history[sector_history_seq % kSectorHistoryRecords];
    r.seq = sector_history_seq++;
    r.lba = int32_t(lba);
    r.length = length;
    r.frame = int32_t(s_frame_count);
    r.mode_reg = uint8_t(mode_reg);
    r.have_raw = last_sector_have_raw;
    r.raw_mode = last_sector_raw_mode;
    r.xa_file = last_sector_xa_file;
    r.xa_channel = last_sector_xa_channel;
    r.xa_submode = last_sector_xa_submode;
    r.xa_coding = last_sector_xa_coding;
    r.delivered = delivered;
    r.decoded = decoded;
    r.missing = missing;
    r.bytes_kept = kSectorHistoryBytes;
    std::memcpy(r.data, data, kSectorHistoryBytes);
}

// Setting the totals to zero is enough to empty the rings: old records stay in memory, but
// timing_record refuses them and new ones overwrite them from slot 0. Both links have to go too,
// or they would match new records that get the same numbers.
void diag_reset(void)
{
    cdrom_trace_seq = 0;
    command_history_seq = 0;
    sector_history_seq = 0;
    s_cd_timing_total = 0;
    s_cd_timing_pending_seq = s_cd_timing_irq_seq = -1;
    s_burst_count = 0;
    // Back to not yet read, so the environment switch is looked up again at the next use.
    s_post_load_probe = -1;
}

} // namespace Corvalith::Cdrom

// ---- lifecycle: the state section ----
using namespace Corvalith::Cdrom;

extern "C" {

// Appends one record to the register trace. It shows the drive as it stands at the call, so
// whether that is before or after an access takes effect depends on where the caller places it.
void trace_cdrom(uint8_t tag, uint32_t address, uint32_t value, uint8_t access_flag)
{
    CdTraceRecord& r = cdrom_trace[cdrom_trace_seq % kTraceRecords];
    const CdSectorSlot& slot = current_slot();
    r.seq = cdrom_trace_seq++;
    r.address = int32_t(address);
    r.value = int32_t(value);
    r.current_func = g_debug_current_func_addr;
    r.last_store_pc = g_debug_last_store_pc;
    r.frame = uint32_t(s_frame_count);
    r.i_stat = i_stat;
    r.tag = tag;
    r.access = access_flag;
    r.index_reg = index_reg;
    r.stat_reg = stat_reg;
    r.irq_enable = irq_enable;
    r.irq_flag = irq_flag;
    r.param_count = uint8_t(param_count);
    r.response_read = uint8_t(response_read);
    r.response_count = uint8_t(response_count);
    r.slot_unread = slot_has_unread(slot) ? 1 : 0;
    r.request_reg = request_reg;
    r.mode_reg = uint8_t(mode_reg);
    r.pending_cmd = pending.cmd;
    r.pending_active = uint8_t(pending.active);
    r.reading = uint8_t(reading);
    r.read_cmd = read_cmd;
    r.slot_read_index = slot.read_index;
    r.slot_count = slot.count;
    // Stored as a distance from now, not as a due cycle, so a record can be read without knowing
    // the clock at that moment.
    r.pending_delta = delta_until(pending.due);
    r.read_delay = int32_t(uint32_t(uint64_t(read_delay)));
}

// Writes the record through the cursor. cdrom_snapshot_write runs it twice, once to measure and
// once to write.
void cdrom_snap_emit(pst_cursor* c)
{
    if (!c) return;
    CdromSaved s = cdrom_gather(psx_current_time());
    SectionWriter w(c);
    cdrom_fields(w, s);
    // The same condition gives the record its length, and cdrom_parse recognises the form by that
    // length, so the two must change together.
    if (s.accel_hold != 0) cdrom_hold_field(w, s);
}

// The caller passes no size, so buf must have room for the longer form, kCdromSnapshotHoldBytes.
void cdrom_snapshot_write(void* buf)
{
    if (!buf) return;
    // The first pass has no buffer and just counts the bytes; that count then sets the end of the
    // real cursor. The drive must not run between the passes, since a hold starting there would
    // make the second record longer than the first.
    pst_cursor measure{nullptr, nullptr, 0};
    cdrom_snap_emit(&measure);
    pst_cursor c{static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + measure.count, 0};
    cdrom_snap_emit(&c);
}

// Runs the same checks as cdrom_snapshot_read but stops before applying, so a caller can test this
// section before committing to a load.
int cdrom_snapshot_check(const void* buf, uint32_t len)
{
    CdromSaved s;
    return cdrom_parse(buf, len, s) ? 1 : 0;
}

// Returns 0 and leaves the drive as it was when the record is refused, 1 once it has been applied.
int cdrom_snapshot_read(const void* buf, uint32_t len)
{
    CdromSaved s;
    if (!cdrom_parse(buf, len, s)) return 0;
    // Due cycles are rebuilt on psx_cycle_count, so the clock must already hold the value the
    // guest will continue from; setting it afterwards would shift the waits.
    cdrom_apply(s, psx_cycle_count);
    return 1;
}

// Shortens waits that end more than kPostLoadCap cycles from now and leaves shorter ones alone, so
// a second call at the same cycle changes nothing. It works on the live drive and therefore
// belongs after the load.
void cdrom_apply_savestate_delay_caps(int log)
{
    const uint64_t t = psx_cycle_count, cap = t + uint64_t(kPostLoadCap);
    if (pending.active && pending.due > cap) {
        if (log) {
            std::fprintf(stderr, "cdrom: savestate clamped pending cmd=0x%02X delay %d -> %d\n", pending.cmd,
                         remaining(pending.due, t), int(kPostLoadCap));
        }
        pending.due = cap;
    }
    // A read that feeds an active XA stream keeps its saved delay; other reads are cut to the cap.
    if (reading && !xa_stream_active && read_delay > kPostLoadCap) {
        if (log) {
            std::fprintf(stderr, "cdrom: savestate clamped read_delay %d -> %d\n", int(read_delay),
                         int(kPostLoadCap));
        }
        read_delay = kPostLoadCap;
        // Moved along with the delay, or the timing ring would report the sector as far too early.
        s_cd_timing_next_due = cap;
    }
    // An unset due cycle of 0 is never above the cap, so no wait is created here.
    if (cdrom_irq_present_due > cap) cdrom_irq_present_due = cap;
    if (log) {
        std::fprintf(stderr, "cdrom: savestate boost armed for %d vblanks (delay cap %d)\n",
                     int(kPostLoadBoostVblanks), int(kPostLoadCap));
    }
}

// The environment switch controls just the messages; the delays are capped either way.
void cdrom_accelerate_after_savestate(void)
{
    cdrom_apply_savestate_delay_caps(psx_env_switch(&s_post_load_probe, "PSX_POST_LOAD_PROBE", 0, 0));
}

// Fills a plain record for tools without changing the drive. The whole of it is zeroed first, so
// padding and any field not set below read as zero.
void cdrom_debug_snapshot(cdrom_debug_record* out)
{
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    const CdSectorSlot& slot = current_slot();
    // Lets a reader find the newest trace entry, at (trace_seq - 1) modulo the ring size; 0 means
    // nothing has been traced since the last reset.
    out->trace_seq = cdrom_trace_seq;
    out->index_reg = index_reg;
    out->stat_reg = stat_reg;
    out->request_reg = request_reg;
    out->irq_enable = irq_enable;
    out->irq_flag = irq_flag;
    out->mode_reg = uint8_t(mode_reg);
    out->seek_min = seek_min;
    out->seek_sec = seek_sec;
    out->seek_sect = seek_sect;
    out->pending_cmd = pending.cmd;
    out->queued_cmd = queued_cmd.cmd;
    out->queued_busy = uint8_t(queued_cmd.busy);
    out->queued_count = uint8_t(queued_cmd.count);
    out->disc_present = has_disc() ? 1 : 0;
    out->param_count = param_count;
    out->response_read = response_read;
    out->response_count = response_count;
    out->slot_read_index = slot.read_index;
    out->slot_unread = slot_has_unread(slot) ? 1 : 0;
    out->slot_count = slot.count;
    out->reading = reading;
    out->read_min = read_min;
    out->read_sec = read_sec;
    out->read_sect = read_sect;
    out->read_cmd = read_cmd;
    out->filter_file = filter_file;
    out->filter_channel = filter_channel;
    out->cd_muted = cd_muted;
    out->read_delay = int32_t(uint32_t(uint64_t(read_delay)));
    // The waits are given as distances from now, in contrast to the absolute due cycles the drive
    // keeps.
    out->irq_present_delta = delta_until(cdrom_irq_present_due);
    out->pending_active = pending.active;
    out->pending_delta = delta_until(pending.due);
    out->pending_second = pending.second;
    out->disc_speed_divisor = g_disc_speed_divisor;
    out->i_stat = i_stat;
    out->last_sector_lba = last_sector_lba;
    out->last_sector_size = last_sector_size;
    out->last_sector_frame = last_sector_frame;
    out->last_sector_mode = last_sector_mode;
    out->last_sector_have_raw = last_sector_have_raw;
    // The counters from here to accel_consumer_wait_cycles are not in the saved record and
    // cdrom_apply does not touch them, so they run on across a load.
    out->int1_pended = s_int1_pended;
    out->int1_lost = s_int1_lost;
    out->ring_starved = s_ring_starved;
    out->ring_dropped = s_ring_dropped;
    out->accel_consumer_waits = s_accel_consumer_waits;
    out->accel_consumer_wait_cycles = s_accel_consumer_wait_cycles;
    out->pending_dataready = pending_dataready;
}

} // extern "C"
