// The CD-ROM drive's register window, command set and interrupts: the four
// banked ports at 0x1F801800-0x1F801803, the parameter and response FIFOs,
// the command table with each command's first response and its second one
// after a fixed delay, commands queued while an interrupt is unacknowledged,
// and the interrupt's way to the interrupt controller 5,000 cycles after it
// was set. A command the drive does not know, one with the wrong number of
// parameters, and a track or test it does not have answer the console's
// error codes. The moving parts a read or play command starts (sector
// stream, XA and CD-DA audio) are cdrom_stream.cpp's; the state record and
// the diagnostic rings are cdrom_state.cpp's. The drive never changes disc
// on its own: only the game host sets iso_handle, and without a disc the
// status shows the shell open once GetStat or Init has looked, until a
// GetStat finds a disc again.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "runtime/core/timing/clock.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/timing/irq.h"
#include "runtime/devices/cdrom_internal.h"
#include "runtime/disc/cd_sector.h"

namespace Corvalith::Cdrom {

// ---- saved state (section 11) ----
uint8_t index_reg = 0;
uint8_t stat_reg = 0;
uint8_t irq_enable = 0;
uint8_t irq_flag = 0;
uint8_t param_fifo[kFifoBytes];
int32_t param_count = 0;
uint8_t response_fifo[kFifoBytes];
int32_t response_read = 0;
int32_t response_count = 0;
uint8_t filter_file = 0;
uint8_t filter_channel = 0;
uint8_t cd_muted = 0;
uint32_t cdrom_irq_generation = 0;
uint64_t cdrom_irq_present_due = 0;
int32_t cdrom_intc_request_latched = 0;
uint64_t cdrom_intc_latched_generation = 0;
CdPending pending;
CdQueued queued_cmd;
uint8_t seek_min = 0, seek_sec = 0, seek_sect = 0;
int32_t s_setloc_lba = -1;
int32_t setloc_pending = 0;
int32_t setloc_seek_far = 0;

// ---- not saved: the volume matrix keeps its value across a load, and the
// licence text is the drive's, not the game's ----
uint8_t cd_pending_vol[4] = {0x80, 0x00, 0x00, 0x80};
uint8_t cd_decode_vol[4] = {0x80, 0x00, 0x00, 0x80};
char disc_scex[4] = {'S', 'C', 'E', 'A'};

} // namespace Corvalith::Cdrom

extern "C" {
PS1::ISOReader* iso_handle = nullptr; // the game host's
uint8_t request_reg = 0;
uint32_t mode_reg = 0;
}

namespace Corvalith::Cdrom {

// ---- helpers ----

uint64_t now(void)
{
    return psx_current_time();
}

int32_t delta_until(uint64_t due)
{
    const uint64_t t = now();
    if (due == 0 || due <= t) return 0;
    return int32_t(std::min<uint64_t>(due - t, 0x7FFFFFFFu));
}

bool has_disc(void)
{
    return iso_handle != nullptr;
}

namespace {

inline uint8_t from_bcd(uint8_t b)
{
    return uint8_t(b - 6 * (b / 16));
}

// BCD minute, second and frame of an absolute frame count (negative: 0).
void bcd_msf(int64_t frames, uint8_t out[3])
{
    const uint64_t f = frames < 0 ? 0 : uint64_t(frames);
    out[0] = PS1::cd_to_bcd(uint32_t(f / 4500));
    out[1] = PS1::cd_to_bcd(uint32_t((f / 75) % 60));
    out[2] = PS1::cd_to_bcd(uint32_t(f % 75));
}

void reply(std::initializer_list<uint8_t> bytes, uint8_t type)
{
    for (uint8_t b : bytes) response_push(b);
    set_irq(type);
}

void reply_stat(uint8_t type = kIntAcknowledge)
{
    reply({stat_reg}, type);
}

// The console's error answer: the status with its error bit, then the code.
enum : uint8_t {
    kErrBadValue = 0x10, // no such track, no such test
    kErrParamCount = 0x20,
    kErrBadCommand = 0x40,
    kErrNotReady = 0x80, // no disc, the door open
};
void reply_error(uint8_t code)
{
    reply({uint8_t(stat_reg | kStatError), code}, kIntError);
}

// Without a disc the drive answers the status byte with its error bit.
void reply_no_disc(void)
{
    reply({uint8_t(stat_reg | kStatError)}, kIntError);
}

// The drive has looked and found the shell open: without a disc only.
bool door_open(void)
{
    return !has_disc() && (stat_reg & kStatShellOpen);
}

// ---- delays of second responses ----

// MotorOn and Stop.
int64_t short_delay(void)
{
    if (xa_stream_active) return kShortDelay;
    const int64_t d =
        g_disc_speed_divisor > 0 ? kShortDelay / g_disc_speed_divisor : kFrameCycles / instant_per_frame();
    return std::max<int64_t>(d, kAccelFloor);
}

// Where the head is, as a pause's spin-down sees it; the product passes 32
// bits from about 100,000 sectors on.
int64_t pause_delay(void)
{
    int64_t p;
    if (reading) {
        p = read_position_lba();
    } else if (stat_reg & (kStatRead | kStatPlay)) {
        p = last_sector_lba;
    } else {
        return kPauseIdleDelay;
    }
    const int64_t d = std::max<int64_t>(p, 0) * kPausePerMinute / 4500 + kPauseBase;
    return (mode_reg & kModeDoubleSpeed) ? d : 2 * d;
}

int64_t seek_delay(void)
{
    int64_t d = setloc_seek_far ? kSeekFarDelay : kSeekNearDelay;
    if (!xa_stream_active) d = g_disc_speed_divisor > 0 ? d / g_disc_speed_divisor : kFrameCycles / instant_per_frame();
    return std::max<int64_t>(d, kAccelFloor);
}

void count_probe(uint64_t& count, uint64_t& cycles, int64_t delay)
{
    ++count;
    cycles += uint64_t(delay);
}

// ---- first responses ----
// Each takes the command byte and the parameters the guest wrote before it.

using Params = const uint8_t*;

// Stop's motor, spun down and left so: the last command with a second
// answer (`pending` keeps it after the answer) was Stop, and the drive has
// not been sent reading, seeking or playing since.
bool stopped_by_stop(void)
{
    constexpr uint8_t kCmdStop = 0x08;
    return pending.cmd == kCmdStop && !pending.active && !(stat_reg & (kStatRead | kStatSeek | kStatPlay));
}

// The shell bit means "is or was open": this answer still shows it, and
// with a disc in it is cleared for the answers after it. A disc spins the
// motor up by itself, except after Stop: then only a command that spins it
// up (MotorOn, Init, a read, seek or play) turns it on again.
void cmd_getstat(uint8_t, Params, int32_t)
{
    if (!has_disc()) {
        stat_reg |= kStatShellOpen;
    } else if (!stopped_by_stop()) {
        stat_reg |= kStatMotor;
    }
    reply_stat();
    if (has_disc()) stat_reg &= uint8_t(~kStatShellOpen);
}

void cmd_setloc(uint8_t, Params p, int32_t)
{
    const uint8_t m = from_bcd(p[0]), s = from_bcd(p[1]), f = from_bcd(p[2]);
    const int64_t target = msf_to_lba(m, s, f);
    const int64_t from = last_sector_lba >= 0 ? last_sector_lba : s_setloc_lba;
    seek_min = m;
    seek_sec = s;
    seek_sect = f;
    setloc_seek_far = (from > target ? from - target : target - from) > kSeekFarSectors;
    s_setloc_lba = int32_t(target);
    setloc_pending = 1;
    warm_route_on_setloc(int32_t(target));
    reply_stat();
}

void cmd_play(uint8_t, Params p, int32_t n)
{
    if (!has_disc()) return reply_no_disc();
    const PS1::CDTrack* track = nullptr;
    int64_t start = 0;
    const bool named = n >= 1 && p[0] != 0;
    if (named) {
        track = track_by_number(from_bcd(p[0]));
        if (track) start = track->start_lba;
    } else {
        // Play starts at a Setloc target no read, play or seek has taken
        // yet; else it goes on from where play is or the head was left (a
        // game resuming its music after Pause).
        if (setloc_pending) {
            start = std::max<int32_t>(s_setloc_lba, 0);
            setloc_pending = 0;
        } else if (cdda_playing) {
            start = cdda_lba;
        } else {
            start = std::max<int64_t>(read_position_lba(), 0);
        }
        // The track holding the start.
        for (const PS1::CDTrack& t : iso_handle->tracks) {
            if (int64_t(t.pregap_lba) <= start) track = &t;
        }
    }
    if (!track || !track->audio) {
        if (named) return reply_error(kErrBadValue);
        stop_read_stream();
    } else {
        start_cd_audio(track->number, int32_t(start));
    }
    stat_reg = uint8_t((stat_reg & 0x1D) | kStatPlay | kStatMotor);
    reply_stat();
}

void cmd_read(uint8_t cmd, Params, int32_t)
{
    if (!has_disc()) return reply_no_disc();
    if (reading && (!setloc_pending || read_position_lba() == msf_to_lba(seek_min, seek_sec, seek_sect))) {
        setloc_pending = 0; // the running stream goes on
    } else {
        start_read_stream(cmd);
    }
    reply_stat();
}

void cmd_motor_on(uint8_t cmd, Params, int32_t)
{
    if (stat_reg & kStatMotor) return reply({uint8_t(stat_reg | kStatError), 0x20}, kIntError);
    reply_stat();
    const int64_t d = short_delay();
    schedule_second(cmd, d);
    count_probe(s_cd_probe_motor_count, s_cd_probe_motor_cycles, d);
}

void halt_drive(void)
{
    park_head_after_cd_audio();
    stop_read_stream();
    stop_cd_audio();
    reset_xa();
    empty_cd_audio_ring();
}

void cmd_stop(uint8_t cmd, Params, int32_t)
{
    halt_drive();
    stat_reg &= 0x1F;
    reply_stat();
    const int64_t d = short_delay();
    schedule_second(cmd, d);
    count_probe(s_cd_probe_stop_count, s_cd_probe_stop_cycles, d);
}

void cmd_pause(uint8_t cmd, Params, int32_t)
{
    const int64_t d = pause_delay(); // from where the head was
    halt_drive();
    stat_reg &= 0x5F;
    reply_stat();
    schedule_second(cmd, d);
    count_probe(s_cd_probe_pause_count, s_cd_probe_pause_cycles, d);
}

void cmd_init(uint8_t cmd, Params, int32_t)
{
    halt_drive();
    mode_reg = kModeWholeSector; // the mode the console's Init leaves
    stat_reg = has_disc() ? kStatMotor : kStatShellOpen;
    reply_stat();
    schedule_second(cmd, kInitDelay);
}

void cmd_mute(uint8_t, Params, int32_t)
{
    cd_muted = 1;
    reply_stat();
}

void cmd_demute(uint8_t, Params, int32_t)
{
    cd_muted = 0;
    reply_stat();
}

void cmd_setfilter(uint8_t, Params p, int32_t)
{
    filter_file = p[0];
    filter_channel = p[1];
    reset_xa();
    reply_stat();
}

void cmd_setmode(uint8_t, Params p, int32_t)
{
    mode_reg = p[0];
    if (!(mode_reg & kModeXaAdpcm)) {
        reset_xa();
        empty_cd_audio_ring();
    }
    reply_stat();
}

void cmd_getparam(uint8_t, Params, int32_t)
{
    reply({stat_reg, uint8_t(mode_reg), 0, filter_file, filter_channel}, kIntAcknowledge);
}

void cmd_getlocl(uint8_t, Params, int32_t)
{
    const int64_t lba = last_sector_lba >= 0 ? last_sector_lba : read_position_lba();
    uint8_t msf[3];
    bcd_msf(lba + 150, msf);
    reply({msf[0], msf[1], msf[2], uint8_t(last_sector_raw_mode ? last_sector_raw_mode : 2), last_sector_xa_file,
           last_sector_xa_channel, last_sector_xa_submode, last_sector_xa_coding},
          kIntAcknowledge);
}

void cmd_getlocp(uint8_t, Params, int32_t)
{
    int64_t p, s = 0;
    int32_t t = 1;
    if (cdda_playing) {
        p = cdda_lba;
        t = cdda_track;
        if (const PS1::CDTrack* tr = track_by_number(t)) s = tr->start_lba;
    } else if (reading) {
        p = read_position_lba();
    } else {
        // A paused read leaves the head just past its last sector, which is
        // reported; paused CD audio and a seek leave it where they stopped,
        // in whatever track that is (a game keeps it to resume its music).
        const int64_t head = read_position_lba();
        const bool moved = head >= 0 && head != int64_t(last_sector_lba) + 1;
        p = moved ? head : last_sector_lba >= 0 ? last_sector_lba : s_setloc_lba;
        if (moved && has_disc()) {
            for (const PS1::CDTrack& tr : iso_handle->tracks) {
                if (int64_t(tr.pregap_lba) > p) continue;
                t = tr.number;
                s = tr.start_lba;
            }
        }
    }
    if (subq_replacements_active && has_disc() && p >= 0) {
        uint8_t q[12], synthesised = 0;
        // A replaced record carries a broken CRC: the drive keeps reporting
        // the last good one, as protected discs expect.
        if (iso_handle->ReadSubChannelQ(uint32_t(p), q, &synthesised) && synthesised) {
            std::memcpy(last_valid_subq, q, sizeof q);
            last_valid_subq_available = 1;
        }
    }
    if (subq_replacements_active && last_valid_subq_available) {
        for (int i = 1; i <= 8; ++i) response_push(last_valid_subq[i]);
        set_irq(kIntAcknowledge);
        return;
    }
    uint8_t rel[3], abs[3];
    bcd_msf(std::max<int64_t>(p - s, 0), rel);
    bcd_msf(p + 150, abs);
    reply({PS1::cd_to_bcd(uint32_t(std::max(t, 0))), 0x01, rel[0], rel[1], rel[2], abs[0], abs[1], abs[2]},
          kIntAcknowledge);
}

void cmd_gettn(uint8_t, Params, int32_t)
{
    const int32_t count = has_disc() ? std::max(track_count(), 1) : 1;
    reply({stat_reg, 0x01, PS1::cd_to_bcd(uint32_t(count))}, kIntAcknowledge);
}

void cmd_gettd(uint8_t, Params p, int32_t)
{
    if (!has_disc()) return reply_error(kErrNotReady);
    const int64_t lba = gettd_lba(p[0]);
    if (lba < 0) return reply_error(kErrBadValue);
    uint8_t msf[3];
    bcd_msf(lba + 150, msf);
    reply({stat_reg, msf[0], msf[1]}, kIntAcknowledge);
}

void cmd_seek(uint8_t cmd, Params, int32_t)
{
    if (!has_disc()) return reply({uint8_t(stat_reg | kStatError | 0x04)}, kIntError);
    // The head leaves the sectors a read was taking: the read ends, and the
    // next one starts at the target.
    halt_drive();
    set_read_position(msf_to_lba(seek_min, seek_sec, seek_sect));
    stat_reg = uint8_t((stat_reg & 0x1F) | kStatSeek);
    reply_stat();
    const int64_t d = seek_delay();
    schedule_second(cmd, d);
    count_probe(s_cd_probe_seek_count, s_cd_probe_seek_cycles, d);
}

// The sub-functions the console's drive controllers know. Of those not
// answered below, most move the motor or the lens or adjust the servo and
// answer the status; the few that read the controller's own switches, chips
// or memory answer it here as well, having nothing of their own to show.
bool known_test(uint8_t sub)
{
    return sub <= 0x08 || (sub >= 0x10 && sub <= 0x1A) || (sub >= 0x20 && sub <= 0x25) || sub == 0x30 ||
           sub == 0x31 || (sub >= 0x40 && sub <= 0x4F) || sub == 0x50 || sub == 0x51 || sub == 0x60 ||
           (sub >= 0x71 && sub <= 0x76);
}

// The region the drive was made for, as its licence text names it.
void reply_region(void)
{
    const char* text = disc_scex[3] == 'E' ? "for Europe" : disc_scex[3] == 'I' ? "for Japan" : "for U/C";
    for (const char* c = text; *c; ++c) response_push(uint8_t(*c));
    set_irq(kIntAcknowledge);
}

void cmd_test(uint8_t, Params p, int32_t)
{
    switch (p[0]) {
    // The SCEx counters: 0x04 resets them and 0x05 reads the strings
    // received and those that matched. No licence signal is modelled under
    // the emulated disc, so both stay 0.
    case 0x04: return reply_stat();
    case 0x05: return reply({0x00, 0x00}, kIntAcknowledge);
    case 0x20: return reply({0x94, 0x09, 0x19, 0xC0}, kIntAcknowledge); // controller date and version
    case 0x22: return reply_region();
    default: return known_test(p[0]) ? reply_stat() : reply_error(kErrBadValue);
    }
}

void cmd_getid(uint8_t cmd, Params, int32_t)
{
    if (door_open()) return reply_error(kErrNotReady);
    reply_stat();
    schedule_second(cmd, kGetIdDelay);
}

void cmd_readtoc(uint8_t cmd, Params, int32_t)
{
    reply_stat();
    schedule_second(cmd, kReadTocDelay);
}

// ---- second responses ----

void done_stat(void)
{
    reply_stat(kIntComplete);
}

void done_read(void)
{
    // Only a loaded state holds a read as pending.
    if (!reading) return;
    const int32_t delivered = read_sector_at(read_min, read_sec, read_sect);
    advance_read_position();
    if (!delivered) return;
    s_ring_read = s_ring_write;
    reply_stat(kIntDataReady);
}

void done_motor_on(void)
{
    stat_reg |= kStatMotor;
    done_stat();
}

// A read or play sent before the second answer of Stop or Pause has taken
// the drive over: the late answer leaves its bits alone.
bool taken_over(void)
{
    return reading || cdda_playing;
}

void done_stop(void)
{
    if (!taken_over()) stat_reg &= 0x1D;
    done_stat();
}

void done_pause(void)
{
    if (!taken_over()) stat_reg &= 0xDF;
    done_stat();
}

void done_seek(void)
{
    stat_reg &= 0xBF;
    setloc_seek_far = 0;
    setloc_pending = 0;
    done_stat();
}

void done_getid(void)
{
    // The lid is closed but nothing spins up: no disc, and no licence text.
    if (!has_disc()) return reply({uint8_t(stat_reg | kStatIdError), 0x40, 0, 0, 0, 0, 0, 0}, kIntError);
    reply({stat_reg, 0x00, 0x20, 0x00, uint8_t(disc_scex[0]), uint8_t(disc_scex[1]), uint8_t(disc_scex[2]),
           uint8_t(disc_scex[3])},
          kIntComplete);
}

// ---- the command table ----
// A command runs only with a parameter count it takes; any other count is
// refused before it changes anything.
struct CommandRow {
    void (*first)(uint8_t cmd, Params p, int32_t n); // null: not a command
    void (*second)(void);                           // null: none
    uint8_t min_params, max_params;
};
constexpr uint32_t kCommandCodes = 0x20;
constexpr CommandRow kCommands[kCommandCodes] = {
    /* 00 */ {nullptr, nullptr, 0, 0},
    /* 01 GetStat */ {cmd_getstat, nullptr, 0, 0},
    /* 02 Setloc */ {cmd_setloc, nullptr, 3, 3},
    /* 03 Play */ {cmd_play, nullptr, 0, 1},
    /* 04 */ {nullptr, nullptr, 0, 0},
    /* 05 */ {nullptr, nullptr, 0, 0},
    /* 06 ReadN */ {cmd_read, done_read, 0, 0},
    /* 07 MotorOn */ {cmd_motor_on, done_motor_on, 0, 0},
    /* 08 Stop */ {cmd_stop, done_stop, 0, 0},
    /* 09 Pause */ {cmd_pause, done_pause, 0, 0},
    /* 0A Init */ {cmd_init, done_stat, 0, 0},
    /* 0B Mute */ {cmd_mute, nullptr, 0, 0},
    /* 0C Demute */ {cmd_demute, nullptr, 0, 0},
    /* 0D Setfilter */ {cmd_setfilter, nullptr, 2, 2},
    /* 0E Setmode */ {cmd_setmode, nullptr, 1, 1},
    /* 0F Getparam */ {cmd_getparam, nullptr, 0, 0},
    /* 10 GetlocL */ {cmd_getlocl, nullptr, 0, 0},
    /* 11 GetlocP */ {cmd_getlocp, nullptr, 0, 0},
    /* 12 */ {nullptr, nullptr, 0, 0},
    /* 13 GetTN */ {cmd_gettn, nullptr, 0, 0},
    /* 14 GetTD */ {cmd_gettd, nullptr, 1, 1},
    /* 15 SeekL */ {cmd_seek, done_seek, 0, 0},
    /* 16 SeekP */ {cmd_seek, done_seek, 0, 0},
    /* 17 */ {nullptr, nullptr, 0, 0},
    /* 18 */ {nullptr, nullptr, 0, 0},
    /* 19 Test */ {cmd_test, nullptr, 1, kFifoBytes}, // a sub-function, then its own
    /* 1A GetID */ {cmd_getid, done_getid, 0, 0},
    /* 1B ReadS */ {cmd_read, done_read, 0, 0},
    /* 1C */ {nullptr, nullptr, 0, 0},
    /* 1D */ {nullptr, nullptr, 0, 0},
    /* 1E ReadTOC */ {cmd_readtoc, done_stat, 0, 0},
    /* 1F */ {nullptr, nullptr, 0, 0},
};

constexpr CommandRow kNoCommand = {nullptr, nullptr, 0, 0};

const CommandRow& command_row(uint8_t cmd)
{
    return cmd < kCommandCodes ? kCommands[cmd] : kNoCommand;
}

// A queued command runs once nothing is left to acknowledge, with the
// parameters written before it.
void run_queued_if_free(void)
{
    if (!queued_cmd.busy || irq_flag != 0) return;
    const CdQueued q = queued_cmd;
    queued_cmd = CdQueued{};
    const int32_t n = std::clamp<int32_t>(q.count, 0, kFifoBytes);
    std::memcpy(param_fifo, q.params, size_t(n));
    param_count = n;
    exec_command(q.cmd);
}

void queue_command(uint8_t cmd)
{
    const int32_t n = std::clamp<int32_t>(param_count, 0, kFifoBytes);
    queued_cmd = CdQueued{};
    queued_cmd.cmd = cmd;
    std::memcpy(queued_cmd.params, param_fifo, size_t(n));
    queued_cmd.count = n;
    queued_cmd.busy = 1;
    param_count = 0;
    trace_cdrom('Q', kRegCommand, cmd, kAccessNone);
    record_command_history('Q', cmd, queued_cmd.params, n);
    cd_bisect_cmd_log("QUEUE", cmd, queued_cmd.params, n);
}

void acknowledge(uint8_t value)
{
    const uint8_t before = irq_flag;
    irq_flag = uint8_t(irq_flag & (uint8_t(~value) | 0xE0));
    if ((before & kIrqAllMask) && !(irq_flag & kIrqAllMask)) cdrom_intc_request_latched = 0;
    if (value & 0x40) param_count = 0;
    if (pending_dataready && pending_present_due == 0) pending_present_due = now() + kDeferredAckDelay;
    process_pending();
    run_queued_if_free();
}

// ---- the register window ----

uint8_t read_status(void)
{
    const CdSectorSlot& slot = current_slot();
    uint8_t v = uint8_t(index_reg & 3);
    if (param_count == 0) v |= 0x08;
    if (param_count < kFifoBytes) v |= 0x10;
    if (response_read < response_count) v |= 0x20;
    if ((request_reg & kRequestData) && slot_has_unread(slot)) v |= 0x40;
    if (queued_cmd.busy) v |= 0x80;
    return v;
}

uint8_t read_data(void)
{
    if (!(request_reg & kRequestData)) return 0;
    CdSectorSlot& slot = current_slot();
    if (!slot_has_unread(slot) || slot.read_index < 0) return 0;
    return slot.data[slot.read_index++];
}

// A consumer that finds its slot read dry while the drive has written a
// newer one is too slow for the stream.
void note_starvation(void)
{
    if ((request_reg & kRequestData) && !slot_has_unread(current_slot()) && s_ring_write != s_ring_read)
        ++s_ring_starved;
}

} // namespace

// ---- shared with the other drive files ----

void response_clear(void)
{
    response_read = 0;
    response_count = 0;
}

void response_push(uint8_t byte)
{
    if (response_count >= 0 && response_count < kFifoBytes) response_fifo[response_count++] = byte;
}

void set_irq(uint8_t type)
{
    ++cdrom_irq_generation;
    irq_flag = type;
    cdrom_intc_request_latched = 0;
    cdrom_irq_present_due = now() + kIrqPresentDelay;
    event_ring_record_aux(kEventDeviceFired, kEventSourceCdromIrq, type);
    trace_cdrom((type & irq_enable & kIrqTypeMask) ? 'I' : 'f', 0, type, kAccessNone);
}

void present_cdrom_irq(void)
{
    if (cdrom_irq_present_due != 0 && now() < cdrom_irq_present_due) return;
    if (!(irq_flag & irq_enable & kIrqTypeMask) || cdrom_intc_request_latched) return;
    psx_irq_raise(kIrqCdrom, irq_flag);
    cdrom_intc_request_latched = 1;
    cdrom_intc_latched_generation = cdrom_irq_generation;
    event_ring_record(kEventIrqSet, kIrqCdrom);
    trace_cdrom('F', 0, irq_flag, kAccessNone);
    if ((irq_flag & kIrqTypeMask) == kIntDataReady) timing_irq_presented();
}

void schedule_second(uint8_t cmd, int64_t delay)
{
    pending.cmd = cmd;
    pending.active = 1;
    pending.second = 1;
    pending.due = now() + uint64_t(std::max<int64_t>(delay, 0));
}

void exec_command(uint8_t cmd)
{
    event_ring_record_aux(kEventDeviceScheduled, kEventSourceCdromCommand, cmd);
    uint8_t params[kFifoBytes];
    const int32_t n = std::clamp<int32_t>(param_count, 0, kFifoBytes);
    std::memcpy(params, param_fifo, size_t(n));
    response_clear();
    const CommandRow& row = command_row(cmd);
    if (!row.first) {
        reply_error(kErrBadCommand);
    } else if (n < row.min_params || n > row.max_params) {
        reply_error(kErrParamCount);
    } else {
        row.first(cmd, params, n);
    }
    param_count = 0;
    present_cdrom_irq();
    trace_cdrom('C', kRegCommand, cmd, kAccessNone);
    record_command_history('C', cmd, params, n);
    cd_bisect_cmd_log("ISSUE", cmd, params, n);
}

void process_pending(void)
{
    if (!pending.active || now() < pending.due || irq_flag != 0) return;
    pending.active = 0;
    pending.due = 0;
    response_clear();
    const CommandRow& row = command_row(pending.cmd);
    if (row.second) row.second();
    present_cdrom_irq();
    cd_bisect_cmd_log("DONE", pending.cmd, nullptr, 0);
}

int64_t gettd_lba(uint8_t param)
{
    if (!has_disc()) return -1;
    if (param == 0 || param == 0xAA) return iso_handle->LeadOutLba();
    const PS1::CDTrack* t = track_by_number(from_bcd(param));
    return t ? int64_t(t->start_lba) : -1;
}

} // namespace Corvalith::Cdrom

// ---- lifecycle ----
using namespace Corvalith::Cdrom;

extern "C" {

void cdrom_reset(void)
{
    index_reg = stat_reg = irq_enable = irq_flag = 0;
    std::memset(param_fifo, 0, sizeof param_fifo);
    std::memset(response_fifo, 0, sizeof response_fifo);
    param_count = response_read = response_count = 0;
    filter_file = filter_channel = cd_muted = 0;
    cdrom_irq_generation = 0;
    cdrom_irq_present_due = 0;
    cdrom_intc_request_latched = 0;
    cdrom_intc_latched_generation = 0;
    pending = CdPending{};
    queued_cmd = CdQueued{};
    seek_min = seek_sec = seek_sect = 0;
    s_setloc_lba = -1;
    setloc_pending = setloc_seek_far = 0;
    const uint8_t identity[4] = {0x80, 0x00, 0x00, 0x80};
    std::memcpy(cd_pending_vol, identity, 4);
    std::memcpy(cd_decode_vol, identity, 4);
    std::memcpy(disc_scex, "SCEA", 4);
    request_reg = 0;
    mode_reg = 0;
    stream_reset();
    diag_reset();
}

uint8_t cdrom_read(uint32_t address)
{
    uint8_t v = 0;
    switch (address) {
    case kRegStatus:
        note_starvation();
        v = read_status();
        break;
    case kRegCommand:
        if (response_read >= 0 && response_read < response_count && response_read < kFifoBytes)
            v = response_fifo[response_read++];
        break;
    case kRegParameter:
        note_starvation();
        v = read_data();
        break;
    case kRegRequest: v = (index_reg & 1) ? uint8_t(irq_flag | 0xE0) : irq_enable; break;
    default: break;
    }
    trace_cdrom('R', address, v, kAccessRead);
    return v;
}

void cdrom_write(uint32_t address, uint8_t value)
{
    trace_cdrom('W', address, value, kAccessWrite);
    const uint32_t index = index_reg & 3u;
    switch (address) {
    case kRegStatus: index_reg = value & 3u; break;
    case kRegCommand:
        if (index == 0) {
            if (irq_flag == 0) {
                exec_command(value);
            } else {
                queue_command(value);
            }
        } else if (index == 3) {
            cd_pending_vol[3] = value;
        }
        break;
    case kRegParameter:
        if (index == 0) {
            if (param_count < kFifoBytes) param_fifo[param_count++] = value;
        } else if (index == 1) {
            irq_enable = value & kIrqAllMask;
            present_cdrom_irq(); // a set interrupt whose time has come shows at once
        } else {
            cd_pending_vol[index == 2 ? 0 : 2] = value;
        }
        break;
    case kRegRequest:
        if (index == 0) {
            request_reg = value;
            if (!(value & kRequestData)) current_slot().read_index = 0;
        } else if (index == 1) {
            acknowledge(value);
        } else if (index == 2) {
            cd_pending_vol[1] = value;
        } else if (value & 0x20) {
            std::memcpy(cd_decode_vol, cd_pending_vol, 4);
        }
        break;
    default: break;
    }
    // The write may have brought the drive's next event nearer than the
    // service the clock has planned: plan again at the next charge.
    psx_next_service_cycle = 0;
}

void cdrom_advance(uint32_t cycles)
{
    present_cdrom_irq();
    process_pending();
    run_queued_if_free();
    deliver_deferred_dataready();
    stream_step(cycles);
    cd_audio_step(cycles);
    deliver_cdda_data_end();
    present_cdrom_irq();
}

uint32_t cdrom_cycles_to_irq(uint32_t mask)
{
    if (!(mask & (1u << kIrqCdrom))) return 0xFFFFFFFFu;
    const uint64_t t = now();
    auto until = [t](uint64_t due) { return due > t ? uint32_t(std::min<uint64_t>(due - t, 0x7FFFFFFFu)) : 0u; };
    uint32_t r = 0xFFFFFFFFu;
    // A presented interrupt has nothing left to wait for until the guest
    // acknowledges it.
    if ((irq_flag & irq_enable & kIrqTypeMask) && !cdrom_intc_request_latched)
        r = cdrom_irq_present_due ? until(cdrom_irq_present_due) : 0u;
    if (pending.active) {
        if (t < pending.due) {
            r = std::min(r, until(pending.due));
        } else if (irq_flag == 0) {
            r = 0;
        }
    }
    if (pending_present_due) r = std::min(r, until(pending_present_due));
    // CD audio plays each sector on its own cycle, and with it may come a
    // position report or the data end: a step must not run past it.
    if (cdda_playing) r = std::min(r, cdda_delay > 0 ? uint32_t(cdda_delay) : 0u);
    // A data end that waited for the acknowledge comes at the next step.
    if (cdda_data_end_pending && irq_flag == 0) r = 0;
    if (reading && read_delay > 0 && uint64_t(read_delay) < r && !(warm_route_active() && !consumer_ready()))
        r = uint32_t(read_delay);
    return r;
}

} // extern "C"
