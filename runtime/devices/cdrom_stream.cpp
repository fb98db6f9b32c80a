// The CD-ROM drive's moving part: the ReadN/ReadS sector stream into the
// eight-slot sector ring with its data-ready interrupts (deferred while the
// guest has not acknowledged the previous one), XA-ADPCM sectors decoded to
// 44.1 kHz stereo for the SPU's CD-audio ring, CD-DA play with position
// reports and the data-end interrupt, the sector periods with the speed
// divisor, instant mode and warm routes of fast loading, and back-pressure
// towards a slow consumer. Every sector read for the guest or for CD audio
// passes through the mod runtime's disc patches first. Nothing here makes
// sound: the game host's mixer drains the CD-audio ring. Only 4-bit XA
// sound groups are decoded; 8-bit ones are traced and skipped.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/timing/clock.h"
#include "runtime/core/env_switch.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/game_host.h"
#include "runtime/devices/cdrom_internal.h"
#include "runtime/disc/cd_sector.h"

// ---- register offsets the stream reads of its neighbour, DMA channel 3 ----
namespace {
enum : uint32_t {
    kDmaCdromChcr = 0x1F8010B8u,
    kDmaDpcr = 0x1F8010F0u,
    kChcrStart = 1u << 24,
    kChcrToDevice = 1u << 0,
    kDpcrCdromEnable = 1u << 15,
};

// ---- host-only state (not saved) ----
int s_bisect_readn = -1; // PSX_RB_CD_BISECT; -1 = not yet read

} // namespace

// ---- saved state (section 11) and what the host sets ----
extern "C" {
CdSectorSlot s_sector_ring[kCdSectorRingSlots];
int32_t s_ring_read = 0;
int32_t s_ring_write = 0;
uint64_t s_ring_starved = 0;
int32_t reading = 0;
int32_t xa_stream_active = 0;
int32_t g_disc_speed_divisor = 1;
int32_t g_game_divisor = 1;
int32_t g_instant_max_per_frame = 32;
int32_t subq_replacements_active = 0;
CdWarmRoute s_warm_routes[kCdWarmRoutes];
int32_t s_warm_routes_count = 0;
int32_t s_warm_route_configured = 0;
int32_t s_warm_route_enabled = 0;
}

namespace Corvalith::Cdrom {

uint8_t read_cmd = 0;
int32_t read_min = 0, read_sec = 0, read_sect = 0;
int64_t read_delay = 0;
uint64_t s_cd_timing_next_due = 0;
int32_t s_accel_block_accum = 0;

uint8_t pending_dataready = 0;
uint8_t pending_dataready_stat = 0;
int32_t pending_dataready_slot = 0;
uint64_t pending_present_due = 0;

uint8_t last_sector_buffer[kSlotBytes];
int32_t last_sector_lba = -1;
int32_t last_sector_size = 0;
int32_t last_sector_frame = 0;
uint8_t last_sector_mode = 0;
uint8_t last_sector_have_raw = 0;
uint8_t last_sector_raw_mode = 0, last_sector_xa_file = 0, last_sector_xa_channel = 0, last_sector_xa_submode = 0,
        last_sector_xa_coding = 0;
uint8_t last_valid_subq[12];
int32_t last_valid_subq_available = 0;

int32_t xa_hist_l[2];
int32_t xa_hist_r[2];
uint8_t xa_stream_file = 0xFF, xa_stream_channel = 0xFF, xa_stream_coding = 0xFF;

int32_t cdda_playing = 0, cdda_track = 0, cdda_lba = 0, cdda_delay = 0, cdda_data_end_pending = 0;
uint64_t cdda_sectors_played = 0;

// Not saved: the warm-route matcher, the counters.
int32_t s_warm_route_armed = 0, s_warm_route_armed_lba = -1, s_warm_route_active = 0, s_warm_route_active_index = -1,
        s_warm_route_next = 0, s_warm_route_last_lba = -1;
uint64_t s_warm_route_matches = 0, s_warm_route_mismatches = 0, s_warm_route_sectors = 0,
         s_warm_route_consumer_waits = 0, s_warm_route_consumer_wait_cycles = 0;
uint64_t s_int1_pended = 0, s_int1_lost = 0, s_ring_dropped = 0, s_accel_consumer_waits = 0,
         s_accel_consumer_wait_cycles = 0, s_dataready_fires = 0;
uint64_t s_cd_probe_read_start_count = 0, s_cd_probe_read_start_cycles = 0, s_cd_probe_seek_count = 0,
         s_cd_probe_seek_cycles = 0, s_cd_probe_pause_count = 0, s_cd_probe_pause_cycles = 0,
         s_cd_probe_motor_count = 0, s_cd_probe_motor_cycles = 0, s_cd_probe_stop_count = 0,
         s_cd_probe_stop_cycles = 0;

// ---- helpers ----
namespace {

// Sub-header bits of a mode 2 sector.
enum : uint8_t { kSubmodeAudio = 0x04, kSubmodeRealTime = 0x40 };
// XA coding byte: bit 0 stereo, bit 2 half rate, bits 3-5 must be 0 for the
// 4-bit sound groups decoded here.
enum : uint8_t { kCodingStereo = 0x01, kCodingHalfRate = 0x04, kCodingUndecodable = 0x38 };

constexpr int32_t kOutputRate = 44100;
constexpr int32_t kXaGroups = 18;
constexpr int32_t kXaGroupBytes = 128;
constexpr int32_t kXaUnitSamples = 28;
constexpr int32_t kXaSourceSamples = kXaGroups * 8 * kXaUnitSamples; // 4,032
constexpr int32_t kSilenceRun = 63;
constexpr int32_t kK0[4] = {0, 60, 115, 98};
constexpr int32_t kK1[4] = {0, 0, -52, -55};

// Timing record flags.
enum : uint8_t { kTimingDelivered = 1, kTimingDmaDrained = 2, kTimingDeferred = 4, kTimingLost = 8 };

int16_t clamp16(int64_t v)
{
    return int16_t(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}

bool cd_dma_to_ram_in_flight(void)
{
    const uint32_t chcr = dma_read(kDmaCdromChcr);
    return (chcr & kChcrStart) && !(chcr & kChcrToDevice) && (dma_read(kDmaDpcr) & kDpcrCdromEnable);
}

int32_t active_route_per_frame(void)
{
    const int32_t i = s_warm_route_active_index;
    if (i < 0 || i >= std::min<int32_t>(s_warm_routes_count, kCdWarmRoutes)) return kDefaultInstantPerFrame;
    const int32_t v = s_warm_routes[i].instant_max_per_frame;
    return v > 0 ? v : kDefaultInstantPerFrame;
}

// The volume matrix, skipped at the identity setting.
void apply_volume(int16_t* frames, int32_t count)
{
    const uint8_t* v = cd_decode_vol;
    if (v[0] == 0x80 && v[1] == 0 && v[2] == 0 && v[3] == 0x80) return;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t l = frames[2 * i], r = frames[2 * i + 1];
        frames[2 * i] = clamp16(((v[0] * l) >> 7) + ((v[2] * r) >> 7));
        frames[2 * i + 1] = clamp16(((v[1] * l) >> 7) + ((v[3] * r) >> 7));
    }
}

// Runs of more than 63 silent frames go to the SPU's event list.
void note_silence(int64_t lba, const int16_t* frames, int32_t count, bool after_volume)
{
    int32_t start = 0, run = 0;
    auto flush = [&] {
        if (run > kSilenceRun) {
            spu_event_append(kSpuEventCdSilence, uint32_t(lba),
                             uint32_t(std::min(run, 16383)) | uint32_t(start) << 14 | (after_volume ? 1u << 28 : 0u));
        }
        run = 0;
    };
    for (int32_t i = 0; i < count; ++i) {
        if (frames[2 * i] == 0 && frames[2 * i + 1] == 0) {
            if (run == 0) start = i;
            ++run;
        } else {
            flush();
        }
    }
    flush();
}

int16_t xa_sample(uint8_t nibble, int32_t shift, int32_t filter, int32_t hist[2])
{
    const int32_t n = int32_t(int8_t(uint8_t(nibble << 4)) >> 4); // sign-extended
    const int32_t s = clamp16(int64_t(n << shift) + ((hist[0] * kK0[filter] + hist[1] * kK1[filter] + 32) >> 6));
    hist[1] = hist[0];
    hist[0] = s;
    return int16_t(s);
}

// The 18 sound groups of a sector (raw bytes 24 on) into interleaved stereo
// source frames; returns their number (mono samples are duplicated).
int32_t xa_decode(const uint8_t* sound, bool stereo, int16_t* src)
{
    for (int32_t g = 0; g < kXaGroups; ++g) {
        const uint8_t* grp = sound + g * kXaGroupBytes;
        for (int32_t u = 0; u < 8; ++u) {
            const uint8_t param = grp[4 + u];
            const int32_t shift = std::max(0, 12 - (param & 0x0F)), filter = (param >> 4) & 3;
            int32_t* hist = (stereo && (u & 1)) ? xa_hist_r : xa_hist_l;
            for (int32_t i = 0; i < kXaUnitSamples; ++i) {
                const uint8_t b = grp[16 + i * 4 + (u >> 1)];
                const int16_t s = xa_sample((u & 1) ? uint8_t(b >> 4) : uint8_t(b & 0x0F), shift, filter, hist);
                if (stereo) {
                    src[2 * (g * 112 + (u >> 1) * kXaUnitSamples + i) + (u & 1)] = s;
                } else {
                    const int32_t k = g * 224 + u * kXaUnitSamples + i;
                    src[2 * k] = src[2 * k + 1] = s;
                }
            }
        }
    }
    return stereo ? kXaSourceSamples / 2 : kXaSourceSamples;
}

// Linear interpolation to 44,100 Hz, phase from 0 for each sector.
int32_t resample(const int16_t* src, int32_t frames, int32_t rate, int16_t* out)
{
    int32_t produced = 0, m = 0, phase = 0;
    while (m < frames && produced < kXaMaxFrames) {
        for (int32_t c = 0; c < 2; ++c) {
            const int64_t a = src[2 * m + c], b = m + 1 < frames ? src[2 * (m + 1) + c] : a;
            out[2 * produced + c] = int16_t(a + (b - a) * phase / kOutputRate);
        }
        ++produced;
        phase += rate;
        if (phase >= kOutputRate) {
            ++m;
            phase -= kOutputRate;
        }
    }
    return produced;
}

void play_xa_sector(int64_t lba, const uint8_t* raw, uint8_t file, uint8_t channel, uint8_t coding)
{
    if (!xa_stream_active || file != xa_stream_file || channel != xa_stream_channel || coding != xa_stream_coding) {
        xa_hist_l[0] = xa_hist_l[1] = xa_hist_r[0] = xa_hist_r[1] = 0;
        xa_stream_file = file;
        xa_stream_channel = channel;
        xa_stream_coding = coding;
        xa_stream_active = 1;
    }
    int16_t src[kXaSourceSamples * 2];
    int16_t out[kXaMaxFrames * 2];
    const int32_t frames = xa_decode(raw + 24, coding & kCodingStereo, src);
    note_silence(lba, src, frames, false);
    const int32_t produced = resample(src, frames, (coding & kCodingHalfRate) ? 18900 : 37800, out);
    if (cd_muted) std::memset(out, 0, sizeof(int16_t) * 2 * size_t(produced));
    apply_volume(out, produced);
    note_silence(lba, out, produced, true);
    spu_cd_audio_push(out, produced);
    trace_cdrom('A', uint32_t(file) << 16 | uint32_t(channel) << 8 | coding, uint32_t(produced / 32), kAccessNone);
}

// An audio sector that does not reach the ring leaves only its user data.
void swallow(int64_t lba, const uint8_t* user)
{
    std::memcpy(last_sector_buffer, user, kUserBytes);
    std::memset(last_sector_buffer + kUserBytes, 0, kSlotBytes - kUserBytes);
    last_sector_lba = int32_t(lba);
}

int32_t deliver(int64_t lba, const uint8_t* raw, bool have_raw, const uint8_t* user)
{
    const int32_t index = (s_ring_write + 1) & int32_t(kCdSectorRingSlots - 1);
    CdSectorSlot& slot = s_sector_ring[index];
    if (slot_has_unread(slot)) ++s_ring_dropped;
    std::memset(slot.data, 0, sizeof slot.data);
    if (!(mode_reg & kModeWholeSector)) {
        std::memcpy(slot.data, user, kUserBytes);
        slot.count = kUserBytes;
    } else if (have_raw) {
        std::memcpy(slot.data, raw + 12, kSlotBytes);
        slot.count = kSlotBytes;
    } else {
        // A cooked image has no header: make one up.
        PS1::cd_lba_to_bcd_msf(uint32_t(lba), slot.data);
        slot.data[3] = 0x02;
        std::memcpy(slot.data + 12, user, kUserBytes);
        slot.count = kMadeUpSectorBytes;
    }
    slot.read_index = 0;
    s_ring_write = index;
    std::memcpy(last_sector_buffer, slot.data, kSlotBytes);
    last_sector_lba = int32_t(lba);
    if (warm_route_active()) ++s_warm_route_sectors;
    burst_note_sector(uint32_t(warm_route_active() ? active_route_per_frame() : g_instant_max_per_frame),
                      warm_route_active() ? 0 : g_disc_speed_divisor);
    return 1;
}

void stream_bisect_log(void)
{
    if (!psx_env_switch(&s_bisect_readn, "PSX_RB_CD_BISECT", 0, 1)) return;
    std::fprintf(stderr,
                 "corvalith: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
                 "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
                 static_cast<unsigned long long>(now()), cycles_since_vblank, int(read_delay),
                 unsigned(mode_reg & 0xFF), g_disc_speed_divisor, read_cmd, int(msf_to_lba(seek_min, seek_sec, seek_sect)),
                 seek_min, seek_sec, seek_sect, irq_flag, delta_until(cdrom_irq_present_due));
}

int32_t cd_report_peak(const int16_t* frames)
{
    int32_t peak = 0;
    for (int32_t i = 0; i < kCddaFramesPerSector; ++i) peak = std::max(peak, std::abs(int32_t(frames[2 * i])));
    return std::min(peak, 0x7FFF);
}

// A position report at frames 0, 10, ... 70 of each second: absolute time at
// even tens, time within the track at odd tens (second with bit 7 set).
void cd_report(const int16_t* frames)
{
    const int64_t abs_frames = int64_t(cdda_lba) + 150;
    const int64_t f = abs_frames % 75;
    if (f % 10 != 0 || irq_flag != 0) return;
    const PS1::CDTrack* t = track_by_number(cdda_track);
    const int64_t start = t ? t->start_lba : 0;
    uint8_t msf[3];
    if ((f / 10) & 1) {
        const int64_t rel = cdda_lba >= start ? cdda_lba - start : start - cdda_lba;
        msf[0] = PS1::cd_to_bcd(uint32_t(rel / 4500));
        msf[1] = uint8_t(PS1::cd_to_bcd(uint32_t((rel / 75) % 60)) | 0x80);
        msf[2] = PS1::cd_to_bcd(uint32_t(rel % 75));
    } else {
        PS1::cd_lba_to_bcd_msf(uint32_t(std::max<int64_t>(cdda_lba, 0)), msf);
    }
    const int32_t peak = cd_report_peak(frames);
    response_clear();
    for (uint8_t b : {stat_reg, PS1::cd_to_bcd(uint32_t(std::max(cdda_track, 0))), uint8_t(cdda_lba >= start ? 1 : 0),
                      msf[0], msf[1], msf[2], uint8_t(peak), uint8_t(peak >> 8)})
        response_push(b);
    set_irq(kIntDataReady);
}

// Whether play has passed the end of its track: the next track's pregap, or
// the lead-out for the last one.
void cd_track_boundary(void)
{
    const int32_t t = cdda_track, n = track_count();
    const PS1::CDTrack* next = (t >= 1 && t < n) ? track_by_number(t + 1) : nullptr;
    int64_t end = 0;
    if (t >= 1 && t < n) {
        end = next ? next->pregap_lba : 0;
    } else if (has_disc()) {
        end = iso_handle->LeadOutLba();
    }
    if (end == 0 || cdda_lba < end) return;
    if (next && !(mode_reg & kModeAutoPause) && next->audio) {
        cdda_track = t + 1;
        return;
    }
    park_head_after_cd_audio();
    cdda_playing = cdda_track = cdda_delay = 0;
    stat_reg &= uint8_t(~kStatPlay);
    cdda_data_end_pending = 1;
    deliver_cdda_data_end();
}

void warm_route_reset(void)
{
    s_warm_route_armed = 0;
    s_warm_route_armed_lba = -1;
    s_warm_route_active = 0;
    s_warm_route_active_index = -1;
    s_warm_route_next = 0;
    s_warm_route_last_lba = -1;
}

int32_t warm_routes_in_table(void)
{
    return std::clamp<int32_t>(s_warm_routes_count, 0, kCdWarmRoutes);
}

} // namespace

// ---- shared with the other drive files ----

int32_t instant_per_frame(void)
{
    return g_instant_max_per_frame > 0 ? g_instant_max_per_frame : kDefaultInstantPerFrame;
}

bool warm_route_active(void)
{
    return s_warm_route_active == 1;
}

int64_t accelerated(int64_t base)
{
    if (xa_stream_active || (mode_reg & kModeUnaccelerated)) return base;
    int64_t v;
    if (warm_route_active()) {
        v = kFrameCycles / active_route_per_frame();
    } else if (g_disc_speed_divisor > 0) {
        v = base / g_disc_speed_divisor;
    } else {
        v = kFrameCycles / instant_per_frame();
    }
    return std::max<int64_t>(v, kAccelFloor);
}

int32_t track_count(void)
{
    return has_disc() ? int32_t(iso_handle->tracks.size()) : 0;
}

const PS1::CDTrack* track_by_number(int32_t number)
{
    if (!has_disc()) return nullptr;
    for (const PS1::CDTrack& t : iso_handle->tracks) {
        if (t.number == number) return &t;
    }
    return nullptr;
}

int64_t read_position_lba(void)
{
    return msf_to_lba(read_min, read_sec, read_sect);
}

void set_read_position(int64_t lba)
{
    const int64_t f = std::max<int64_t>(lba + 150, 0);
    read_min = int32_t(std::min<int64_t>(f / 4500, 1 << 20));
    read_sec = int32_t(f / 75 % 60);
    read_sect = int32_t(f % 75);
}

void park_head_after_cd_audio(void)
{
    if (cdda_playing) set_read_position(cdda_lba);
}

void advance_read_position(void)
{
    if (++read_sect < 75) return;
    read_sect = 0;
    if (++read_sec < 60) return;
    read_sec = 0;
    ++read_min;
}

bool consumer_ready(void)
{
    return !pending_dataready && (irq_flag == 0 || cd_dma_to_ram_in_flight());
}

void reset_xa(void)
{
    xa_hist_l[0] = xa_hist_l[1] = xa_hist_r[0] = xa_hist_r[1] = 0;
    xa_stream_file = xa_stream_channel = xa_stream_coding = 0xFF;
    xa_stream_active = 0;
}

// The consumer (the host's mixer) sees an empty ring.
void empty_cd_audio_ring(void)
{
    cd_read_pos = cd_write_pos = 0;
    cd_frame_count = 0;
}

void stop_read_stream(void)
{
    reading = 0;
    s_cd_timing_next_due = 0;
    s_accel_block_accum = 0;
}

void stop_cd_audio(void)
{
    cdda_playing = cdda_track = cdda_delay = cdda_data_end_pending = 0;
}

void start_cd_audio(int32_t track, int32_t lba)
{
    stop_read_stream();
    pending_dataready = 0;
    pending_dataready_stat = 0;
    pending_present_due = 0;
    timing_link_pending_clear();
    empty_cd_audio_ring();
    cdda_data_end_pending = 0;
    cdda_playing = 1;
    cdda_track = track;
    cdda_lba = lba;
    cdda_delay = int32_t(kCddaSectorCycles);
}

void start_read_stream(uint8_t cmd)
{
    park_head_after_cd_audio();
    stop_cd_audio();
    // The status shows one of reading, seeking and playing at a time: a read
    // sent during a seek takes the head over.
    stat_reg &= uint8_t(~(kStatPlay | kStatSeek));
    // Emptied bytes and all: the slot the guest reads until the first sector
    // comes is saved and digested, and a drive loaded from a state has no
    // older sectors left in it.
    std::memset(s_sector_ring, 0, sizeof s_sector_ring);
    request_reg &= uint8_t(~kRequestData);
    s_ring_read = s_ring_write = 0;
    pending_dataready = 0;
    pending_dataready_stat = 0;
    pending_present_due = 0;
    timing_link_pending_clear();
    if (mode_reg & kModeXaAdpcm) {
        reset_xa();
        empty_cd_audio_ring();
    }
    // Without a Setloc since the last read, play or seek, the stream goes
    // on from the head: a read resumed after a pause takes the next sector.
    if (setloc_pending) {
        read_min = seek_min;
        read_sec = seek_sec;
        read_sect = seek_sect;
    }
    setloc_pending = 0;
    read_cmd = cmd;
    read_delay = accelerated((mode_reg & kModeDoubleSpeed) ? kFirstSectorDouble : kFirstSectorSingle);
    s_cd_timing_next_due = now() + uint64_t(read_delay);
    reading = 1;
    stat_reg |= kStatRead;
    ++s_cd_probe_read_start_count;
    s_cd_probe_read_start_cycles += uint64_t(read_delay);
    event_ring_record_aux(kEventDeviceScheduled, kEventSourceCdromRead, uint32_t(read_delay));
    stream_bisect_log();
}

int32_t read_sector_at(int32_t min, int32_t sec, int32_t frame)
{
    const int64_t lba = msf_to_lba(min, sec, frame);
    uint8_t raw[kRawBytes];
    uint8_t cooked[kUserBytes];
    const uint8_t* user = cooked;
    bool have_raw = false;
    std::memset(cooked, 0, sizeof cooked);
    const bool addressable = has_disc() && lba >= 0 && lba <= int64_t(UINT32_MAX);
    if (addressable && iso_handle->ReadRawSector(uint32_t(lba), raw)) {
        have_raw = true;
        mod_runtime_patch_disc_sector(uint32_t(lba), 1, raw, kRawBytes);
        // User data follows the sub-header in mode 2 and the header in mode 1
        // (an ISO converted to a CHD reads back as mode 1 sectors).
        user = raw + (raw[15] == 1 ? 16 : 24);
    } else if (addressable && iso_handle->ReadSector(uint32_t(lba), cooked)) {
        mod_runtime_patch_disc_sector(uint32_t(lba), 0, cooked, kUserBytes);
    }
    if (subq_replacements_active && addressable) {
        uint8_t q[12], synthesised = 0;
        if (iso_handle->ReadSubChannelQ(uint32_t(lba), q, &synthesised) && synthesised) {
            std::memcpy(last_valid_subq, q, sizeof q);
            last_valid_subq_available = 1;
        }
    }
    const uint8_t mode = have_raw ? raw[15] : 0;
    uint8_t file = 0, channel = 0, submode = 0, coding = 0;
    if (mode == 2) {
        file = raw[16];
        channel = raw[17];
        submode = raw[18];
        coding = raw[19];
    }

    const bool realtime_audio = mode == 2 && (submode & (kSubmodeAudio | kSubmodeRealTime)) ==
                                                 (kSubmodeAudio | kSubmodeRealTime);
    bool decoded = false, delivered = false, audio_taken = false;
    // Mute silences the decoder's output (play_xa_sector); the sectors are
    // still the decoder's.
    if (realtime_audio && (mode_reg & kModeXaAdpcm)) {
        if (!(mode_reg & kModeXaFilter) || (file == filter_file && channel == filter_channel)) {
            if (coding & kCodingUndecodable) {
                trace_cdrom('X', uint32_t(lba), coding, kAccessNone);
            } else {
                play_xa_sector(lba, raw, file, channel, coding);
                decoded = true;
            }
            audio_taken = true; // an audio sector never reaches the data path while ADPCM is on
        } else {
            trace_cdrom('a', uint32_t(lba), uint32_t(file) << 8 | channel, kAccessNone);
        }
    }
    if (audio_taken || (realtime_audio && (mode_reg & kModeXaFilter))) {
        swallow(lba, user);
    } else {
        delivered = deliver(lba, raw, have_raw, user) != 0;
    }

    const CdSectorSlot& slot = s_sector_ring[s_ring_write & int32_t(kCdSectorRingSlots - 1)];
    last_sector_size = delivered ? slot.count : kUserBytes;
    last_sector_frame = int32_t(s_frame_count);
    last_sector_have_raw = have_raw;
    last_sector_mode = uint8_t(mode_reg);
    last_sector_raw_mode = mode;
    last_sector_xa_file = file;
    last_sector_xa_channel = channel;
    last_sector_xa_submode = submode;
    last_sector_xa_coding = coding;
    sector_history_append(lba, last_sector_size, delivered, decoded, !have_raw,
                          delivered ? slot.data : last_sector_buffer);
    trace_cdrom('S', 0, uint32_t(lba), kAccessNone);
    if (!have_raw) trace_cdrom('s', 0, uint32_t(lba), kAccessNone);
    return delivered ? 1 : 0;
}

void deliver_deferred_dataready(void)
{
    if (pending_present_due) {
        if (now() < pending_present_due) return;
        pending_present_due = 0;
    }
    if (!pending_dataready || irq_flag != 0) return;
    pending_dataready = 0;
    response_clear();
    response_push(pending_dataready_stat);
    pending_dataready_stat = 0;
    s_ring_read = pending_dataready_slot & int32_t(kCdSectorRingSlots - 1);
    set_irq(kIntDataReady);
    ++s_dataready_fires;
    timing_pending_becomes_irq();
}

void stream_step(uint32_t n)
{
    if (!reading) return;
    const bool ready = consumer_ready();
    if (warm_route_active() && !ready) {
        ++s_warm_route_consumer_waits;
        s_warm_route_consumer_wait_cycles += n;
        return;
    }
    const int64_t normal = (mode_reg & kModeDoubleSpeed) ? kSectorDouble : kSectorSingle;
    // An accelerated stream waits for a slow consumer, but never longer than
    // a sector would take at normal speed. The step's cycles past that wait
    // count towards the sector, so the sector comes on the same cycle however
    // the service splits the time.
    int64_t passed = n;
    if (!xa_stream_active && !(mode_reg & kModeUnaccelerated) && g_disc_speed_divisor != 1 && !ready &&
        s_accel_block_accum < normal) {
        const int64_t held = std::min<int64_t>(passed, normal - s_accel_block_accum);
        s_accel_block_accum = int32_t(s_accel_block_accum + held);
        ++s_accel_consumer_waits;
        s_accel_consumer_wait_cycles += uint64_t(held);
        passed -= held;
        if (passed == 0) return;
    }
    read_delay -= passed;
    if (read_delay > 0) return;
    // A sector due while DMA channel 3 still takes the current one (or the
    // zeros past its end) waits for the transfer, which moves a word a
    // cycle: the transfer never takes bytes of a sector the guest was not
    // told of, and the new sector keeps its data-ready and its first byte.
    if (dma_cdrom_taking_sector()) {
        read_delay = 1;
        s_cd_timing_next_due = now() + 1;
        return;
    }

    timing_append(read_position_lba());
    // A data-ready still deferred (waiting for its time after the
    // acknowledge) holds the way as an unacknowledged interrupt does: a newer
    // sector replaces it rather than overtaking it, so sectors never reach the
    // guest out of order.
    if (irq_flag != 0 || pending_dataready) {
        const int32_t delivered = read_sector_at(read_min, read_sec, read_sect);
        advance_read_position();
        if (delivered) {
            timing_mark(kTimingDelivered);
            s_ring_read = s_ring_write;
            if (cd_dma_to_ram_in_flight()) {
                timing_mark(kTimingDmaDrained); // the transfer goes on with the new sector
            } else {
                if (pending_dataready) {
                    ++s_int1_lost;
                    trace_cdrom('P', 0, uint32_t(pending_dataready_slot), kAccessNone);
                    timing_mark_pending(kTimingLost);
                }
                pending_dataready = 1;
                pending_dataready_stat = stat_reg;
                pending_dataready_slot = s_ring_write;
                ++s_int1_pended;
                timing_mark(kTimingDeferred);
                timing_link_pending();
            }
        }
    } else {
        if (slot_has_unread(current_slot())) trace_cdrom('O', 0, uint32_t(s_ring_read), kAccessNone);
        const int32_t delivered = read_sector_at(read_min, read_sec, read_sect);
        advance_read_position();
        if (delivered) {
            timing_mark(kTimingDelivered);
            response_clear();
            response_push(stat_reg);
            s_ring_read = s_ring_write;
            set_irq(kIntDataReady);
            ++s_dataready_fires;
            timing_irq_raised_now();
        }
    }

    s_accel_block_accum = 0;
    const int64_t period = accelerated(normal);
    int64_t sum = read_delay + period;
    // A late step shortens the next period; a sum of 0 or one past 32 bits
    // starts over from the period.
    if (sum == 0 || sum > INT32_MAX || sum < INT32_MIN) sum = period;
    read_delay = sum;
    const int64_t due = int64_t(now()) + read_delay;
    s_cd_timing_next_due = due > 0 ? uint64_t(due) : 0;
}

void cd_audio_step(uint32_t n)
{
    if (!cdda_playing) return;
    cdda_delay = int32_t(std::max<int64_t>(int64_t(cdda_delay) - n, INT32_MIN));
    if (cdda_delay > 0) return;
    for (int32_t k = 0; k < kCddaSectorsPerStep && cdda_playing && cdda_delay <= 0; ++k) {
        uint8_t raw[kRawBytes];
        int16_t frames[kCddaFramesPerSector * 2];
        if (has_disc() && cdda_lba >= 0 && iso_handle->ReadRawSector(uint32_t(cdda_lba), raw)) {
            mod_runtime_patch_disc_sector(uint32_t(cdda_lba), 1, raw, kRawBytes);
            for (int32_t i = 0; i < kCddaFramesPerSector * 2; ++i)
                frames[i] = int16_t(uint16_t(raw[2 * i] | raw[2 * i + 1] << 8));
        } else {
            std::memset(frames, 0, sizeof frames);
        }
        if (mode_reg & kModeReport) cd_report(frames);
        if (cd_muted) std::memset(frames, 0, sizeof frames);
        apply_volume(frames, kCddaFramesPerSector);
        spu_cd_audio_push(frames, kCddaFramesPerSector);
        ++cdda_sectors_played;
        trace_cdrom('a', 0, uint32_t(cdda_lba), kAccessNone);
        ++cdda_lba;
        cdda_delay = int32_t(int64_t(cdda_delay) + kCddaSectorCycles);
        cd_track_boundary();
    }
    // Play never runs more than 16 sectors behind: the backlog is dropped.
    if (cdda_playing && cdda_delay <= 0) cdda_delay = int32_t(kCddaSectorCycles);
}

void deliver_cdda_data_end(void)
{
    if (!cdda_data_end_pending || irq_flag != 0) return;
    cdda_data_end_pending = 0;
    response_clear();
    response_push(stat_reg);
    set_irq(kIntDataEnd);
}

void warm_route_on_setloc(int32_t target)
{
    if (s_warm_route_configured != 1 || !s_warm_route_enabled) return;
    const int32_t routes = warm_routes_in_table();
    for (int32_t i = 0; i < routes; ++i) {
        if (s_warm_routes[i].arm_lba != target) continue;
        warm_route_reset();
        s_warm_route_armed = 1;
        s_warm_route_armed_lba = target;
        s_warm_route_last_lba = target;
        return;
    }
    if (warm_route_active() && target != s_warm_route_last_lba) {
        const int32_t i = s_warm_route_active_index;
        const CdWarmRoute* r = (i >= 0 && i < routes) ? &s_warm_routes[i] : nullptr;
        const int32_t count = r ? std::clamp<int32_t>(r->lba_count, 0, kCdWarmRouteLbas) : 0;
        if (!r || s_warm_route_next >= count || s_warm_route_next < 0 || target != r->lbas[s_warm_route_next]) {
            warm_route_reset();
            ++s_warm_route_mismatches;
        } else {
            s_warm_route_last_lba = target;
            ++s_warm_route_next;
        }
        return;
    }
    if (!s_warm_route_armed) return;
    for (int32_t i = 0; i < routes; ++i) {
        const CdWarmRoute& r = s_warm_routes[i];
        if (r.arm_lba != s_warm_route_armed_lba || r.lba_count < 1 || r.lbas[0] != target) continue;
        s_warm_route_active = 1;
        s_warm_route_active_index = i;
        s_warm_route_next = 1;
        s_warm_route_last_lba = target;
        s_warm_route_armed = 0;
        s_warm_route_armed_lba = -1;
        ++s_warm_route_matches;
        return;
    }
    s_warm_route_armed = 0;
    s_warm_route_armed_lba = -1;
    ++s_warm_route_mismatches;
}

void stream_reset(void)
{
    std::memset(s_sector_ring, 0, sizeof s_sector_ring);
    s_ring_read = s_ring_write = 0;
    s_ring_starved = 0;
    reading = 0;
    read_cmd = 0;
    read_min = read_sec = read_sect = 0;
    read_delay = 0;
    s_cd_timing_next_due = 0;
    s_accel_block_accum = 0;
    pending_dataready = pending_dataready_stat = 0;
    pending_dataready_slot = 0;
    pending_present_due = 0;
    std::memset(last_sector_buffer, 0, sizeof last_sector_buffer);
    last_sector_lba = -1;
    last_sector_size = last_sector_frame = 0;
    last_sector_mode = last_sector_have_raw = 0;
    last_sector_raw_mode = last_sector_xa_file = last_sector_xa_channel = last_sector_xa_submode =
        last_sector_xa_coding = 0;
    std::memset(last_valid_subq, 0, sizeof last_valid_subq);
    last_valid_subq_available = 0;
    reset_xa();
    stop_cd_audio();
    cdda_lba = 0;
    cdda_sectors_played = 0;
    warm_route_reset();
    s_warm_route_matches = s_warm_route_mismatches = s_warm_route_sectors = 0;
    s_warm_route_consumer_waits = s_warm_route_consumer_wait_cycles = 0;
    s_int1_pended = s_int1_lost = s_ring_dropped = s_accel_consumer_waits = s_accel_consumer_wait_cycles = 0;
    s_dataready_fires = 0;
    s_cd_probe_read_start_count = s_cd_probe_read_start_cycles = s_cd_probe_seek_count = s_cd_probe_seek_cycles = 0;
    s_cd_probe_pause_count = s_cd_probe_pause_cycles = s_cd_probe_motor_count = s_cd_probe_motor_cycles = 0;
    s_cd_probe_stop_count = s_cd_probe_stop_cycles = 0;
    s_bisect_readn = -1;
}

} // namespace Corvalith::Cdrom
