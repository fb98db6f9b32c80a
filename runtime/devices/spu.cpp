// The SPU as a register file: guest writes to 0x1F801C00-0x1F801DFF are
// stored, decoded into what a voice mixer needs (key-on and key-off, volume
// sweeps, the transfer and interrupt addresses) and logged with their time in
// the event list; sound RAM is filled through the transfer FIFO and DMA
// channel 4; the SPU interrupt fires when a transfer touches the interrupt
// address. The CD-ROM drive's decoded audio goes into the CD-audio ring. The
// mixer, envelopes, reverb, noise, capture and audio output that consume all
// this are the game host's; their fields here are only cleared, saved and
// restored.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "runtime/core/timing/clock.h"
#include "runtime/core/timing/irq.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/devices_internal.h"

// ---- register offsets ----
namespace {

enum : uint32_t {
    kSpuBase = 0x1F801C00u,
    kSpuRegEnd = 0x1F801E00u,      // the stored register window ends here
    kSpuCurVolBase = 0x1F801E00u,  // current volumes of the voices, 4 bytes each
    kSpuCurVolEnd = 0x1F801E60u,
    kSpuVoiceRegEnd = 0x1F801D80u, // 24 voices x 16 bytes
    kRegMainVolL = 0x1F801D80u,
    kRegMainVolR = 0x1F801D82u,
    kRegKonLo = 0x1F801D88u,
    kRegKonHi = 0x1F801D8Au,
    kRegKoffLo = 0x1F801D8Cu,
    kRegKoffHi = 0x1F801D8Eu,
    kRegEndxLo = 0x1F801D9Cu,
    kRegEndxHi = 0x1F801D9Eu,
    kRegReverbBase = 0x1F801DA2u,
    kRegIrqAddr = 0x1F801DA4u,
    kRegTransferAddr = 0x1F801DA6u,
    kRegTransferFifo = 0x1F801DA8u,
    kRegSpucnt = 0x1F801DAAu,
    kRegSpustat = 0x1F801DAEu,
    kRegCurMainVolL = 0x1F801DB8u,
    kRegCurMainVolR = 0x1F801DBAu,
    // registers within a voice's 16 bytes, as halfword indices
    kVoiceVolL = 0,
    kVoiceVolR = 1,
    kVoiceStart = 3,
    kVoiceEnvelope = 6,
    kVoiceRepeat = 7,
};

// ---- register bit layouts ----
enum : uint32_t {
    kVolSweepMode = 1u << 15,
    kSpucntIrqEnable = 1u << 6,
    // The mask is one less than 512 KiB (0x80000 bytes), so ANDing with it wraps a byte address
    // back to the start of sound RAM.
    kSpuRamMask = 0x7FFFFu,
    kVoiceTraceRecords = 1048576u,
    kTapFrames = 4194304u,
};
enum : uint8_t { kTraceKeyOn = 1, kTraceKeyOff = 2, kTraceIrq = 5 };

// ---- host-only state (not saved) ----
// Diagnostic rings nobody in the system reads, allocated on first use.
struct VoiceTraceRecord {
    // Holds s_noted_frame at the time of the record, not an audio sample position.
    uint32_t frame;
    uint8_t kind;
    uint8_t voice;
    uint16_t pitch;
    uint32_t addr;
    uint16_t envelope;
    uint16_t vol_l;
    uint16_t vol_r;
};
VoiceTraceRecord* s_voice_trace = nullptr;
struct TapFrame {
    int16_t left;
    int16_t right;
};
TapFrame* s_tap_ring = nullptr;
// Counts every frame tapped and is reduced modulo kTapFrames only when the ring is indexed.
// spu_reset leaves it and the three statistics below alone.
uint64_t s_tap_seq = 0;
uint64_t s_tap_nonzero = 0;
uint64_t s_tap_loud = 0;
uint32_t s_tap_peak = 0;

// ---- saved state (section 9), beside the exported register file ----
uint32_t transfer_addr = 0; // bytes, 0..0x7FFFF
uint8_t irq_flag = 0;       // fired and not yet acknowledged through SPUCNT

} // namespace

extern "C" {
uint16_t spu_regs[256];
alignas(4096) uint8_t spu_ram[kSpuRamSize];
SpuVoice voices[kSpuVoices];
SpuSweep sweep_voice_env[kSpuVoices][2];
SpuSweep sweep_main_env[2];
// One bit per voice, bit n for voice n. key_on clears the bits of the voices it starts; reading
// the two ENDX registers leaves them as they are.
uint32_t endx_latch = 0;
uint16_t kon_latch[2];
uint16_t koff_latch[2];
uint32_t key_on_count = 0;
uint16_t noise_lfsr = 0;
int32_t noise_timer = 0;
uint32_t rev_cur = 0;
uint8_t rev_phase = 0;
int32_t rev_in_hold_l = 0, rev_in_hold_r = 0, rev_out_l = 0, rev_out_r = 0;
uint32_t capture_pos = 0;

// Not saved: the event list is the mixer's running log, the voice trace a
// diagnostic, and the CD-audio ring is emptied by the state code after a load.
SpuEvent s_events[kSpuEventRecords];
// The number of events appended since reset, not a slot index. The slot is this value modulo
// kSpuEventRecords, and each record keeps its own number in seq, which tells a current record from
// one left by an earlier lap.
uint64_t s_event_head = 0;
uint64_t s_taps = 0;
uint32_t s_noted_frame = 0;
uint64_t s_event_idx = 0; // voice trace index
uint64_t s_event_seq = 0; // voice trace sequence

int16_t cd_ring[kCdRingFrames * 2];
uint32_t cd_read_pos = 0;
uint32_t cd_write_pos = 0;
uint32_t cd_frame_count = 0;
uint64_t cd_push_frames = 0;
uint64_t cd_overflow_frames = 0;
uint64_t cd_underflow_frames = 0;
}

// ---- helpers ----
namespace {

// Maps a guest address to its halfword. 0x1F801DAA is offset 0x1AA, so index 0xD5. The mask keeps
// the index within the 256 entries but does not reject foreign addresses, so callers check the
// range first. Voice n starts at index n * 8.
inline uint16_t& reg(uint32_t address)
{
    return spu_regs[((address - kSpuBase) >> 1) & 0xFFu];
}

// A voice number of kSpuVoices or more means the record belongs to no voice; irq_test passes 0xFF
// and the record then carries the transfer address. If the ring cannot be allocated the record is
// dropped and the next call tries again.
void voice_trace(uint8_t kind, uint32_t voice)
{
    if (!s_voice_trace) {
        s_voice_trace = static_cast<VoiceTraceRecord*>(std::calloc(kVoiceTraceRecords, sizeof(VoiceTraceRecord)));
        if (!s_voice_trace) return;
    }
    VoiceTraceRecord& r = s_voice_trace[s_event_idx++ % kVoiceTraceRecords];
    ++s_event_seq;
    r.frame = s_noted_frame;
    r.kind = kind;
    r.voice = uint8_t(voice);
    if (voice < kSpuVoices) {
        const uint16_t* v = &spu_regs[voice * 8u];
        r.pitch = v[2];
        r.addr = voices[voice].current_addr;
        r.envelope = uint16_t(voices[voice].envelope_level);
        r.vol_l = v[kVoiceVolL];
        r.vol_r = v[kVoiceVolR];
    } else {
        r.pitch = 0;
        r.addr = transfer_addr;
        r.envelope = r.vol_l = r.vol_r = 0;
    }
}

// A fixed volume (bit 15 clear) sets the level at once; either way the sweep
// starts over.
void set_volume(SpuSweep& s, uint16_t value)
{
    // Doubling moves bit 14 into the sign bit, so the 15-bit register value becomes a signed
    // 16-bit level: 0x3FFF gives 0x7FFE, and 0x4000 gives 0x8000, which is -32768. In sweep mode
    // the level is left alone, so the sweep continues from the volume already reached.
    if (!(value & kVolSweepMode)) s.level = int16_t(uint16_t(value * 2u));
    s.counter = 0;
}

// The current volume: the sweep's level in sweep mode, else the register x 2.
uint16_t current_volume(uint16_t reg_value, const SpuSweep& s)
{
    return (reg_value & kVolSweepMode) ? uint16_t(s.level) : uint16_t(reg_value * 2u);
}

// The interrupt fires when a transfer touches the 8-byte unit the interrupt
// address names, once until SPUCNT acknowledges it.
void irq_test(uint32_t p, uint32_t n)
{
    if (!(reg(kRegSpucnt) & kSpucntIrqEnable)) return;
    // Both ends of the n bytes are turned into 8-byte units, the unit the interrupt address
    // register counts in. Four bytes at 0x1006 run to 0x1009 and so touch units 0x200 and 0x201;
    // either one as target fires. n must be at least 1, or the subtraction gives a wrong end.
    const uint32_t first = (p & kSpuRamMask) / 8u, last = ((p & kSpuRamMask) + n - 1u) / 8u;
    const uint32_t target = reg(kRegIrqAddr);
    if (target < first || target > last) return;
    // While the flag is set, further hits raise nothing. It drops when SPUCNT is written with the
    // enable bit clear.
    if (irq_flag) return;
    irq_flag = 1;
    psx_irq_raise(kIrqSpu, 0);
    voice_trace(kTraceIrq, 0xFFu);
}

void key_off(uint32_t mask)
{
    for (uint32_t n = 0; n < kSpuVoices; ++n) {
        // Voices that are not sounding are skipped, as are mask bits above the last voice. state
        // is not changed here, so a second key-off for the same voice sets the release fields
        // again.
        if (!(mask & (1u << n)) || voices[n].state == 0) continue;
        voice_trace(kTraceKeyOff, n);
        voices[n].release_flag = 3;
        voices[n].release_counter = 0;
    }
}

void tap_frames(const int16_t* frames, uint32_t count)
{
    if (!s_tap_ring) {
        s_tap_ring = static_cast<TapFrame*>(std::calloc(kTapFrames, sizeof(TapFrame)));
        if (!s_tap_ring) return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const int16_t l = frames[2 * i], r = frames[2 * i + 1];
        s_tap_ring[s_tap_seq++ % kTapFrames] = {l, r};
        // The louder channel decides the frame's magnitude. It is taken as int because the
        // magnitude of -32768 is 32768, which does not fit in an int16_t.
        const uint32_t m = uint32_t(std::max(std::abs(int(l)), std::abs(int(r))));
        s_tap_nonzero += m != 0;
        s_tap_loud += m > 256;
        s_tap_peak = std::max(s_tap_peak, m);
    }
}

// The section's fields, listed once for the writer and the reader.
struct SpuSaved {
    uint16_t regs[256];
    SpuVoice voices[kSpuVoices];
    SpuSweep voice_env[kSpuVoices][2];
    uint32_t transfer_addr, key_on_count, endx_latch;
    uint16_t kon_latch[2], koff_latch[2];
    uint8_t irq_flag;
    uint16_t noise_lfsr;
    int32_t noise_timer;
    uint32_t rev_cur;
    uint8_t rev_phase;
    int32_t rev_hold[4];
    uint32_t capture_pos;
    SpuSweep main_env[2];
};

// The order of these calls is the section's format, and writer and reader share it so that they
// cannot drift apart. Adding, removing or moving a field changes the format for existing sections,
// and kSpuSnapshotBytes has to agree with the total.
template <class Io>
void spu_fields(Io& io, SpuSaved& s)
{
    io.field(s.regs);
    for (uint32_t n = 0; n < kSpuVoices; ++n) {
        SpuVoice& v = s.voices[n];
        io.field(v.state);
        io.field(v.current_addr);
        io.field(v.repeat_addr);
        io.field(v.sample_buf);
        io.field(v.mixer_s16);
        io.field(v.buffer_pos);
        io.field(v.mixer_i32);
        io.field(v.mixer_s16_b);
        io.field(v.mixer_u8);
        io.field(v.envelope_level);
        io.field(v.release_counter);
        io.field(v.release_flag);
        // In the section each voice's two sweeps follow that voice's fields, although the struct
        // holds them in a separate array.
        for (SpuSweep& e : s.voice_env[n]) {
            io.field(e.level);
            io.field(e.counter);
        }
    }
    io.field(s.transfer_addr);
    io.field(s.key_on_count);
    io.field(s.endx_latch);
    io.field(s.kon_latch);
    io.field(s.koff_latch);
    io.field(s.irq_flag);
    io.field(s.noise_lfsr);
    io.field(s.noise_timer);
    io.field(s.rev_cur);
    io.field(s.rev_phase);
    io.field(s.rev_hold);
    io.field(s.capture_pos);
    for (SpuSweep& e : s.main_env) {
        io.field(e.level);
        io.field(e.counter);
    }
}

SpuSaved spu_gather(void)
{
    SpuSaved s;
    std::memcpy(s.regs, spu_regs, sizeof s.regs);
    std::copy(std::begin(voices), std::end(voices), s.voices);
    std::memcpy(s.voice_env, sweep_voice_env, sizeof s.voice_env);
    s.transfer_addr = transfer_addr;
    s.key_on_count = key_on_count;
    s.endx_latch = endx_latch;
    std::memcpy(s.kon_latch, kon_latch, sizeof s.kon_latch);
    std::memcpy(s.koff_latch, koff_latch, sizeof s.koff_latch);
    s.irq_flag = irq_flag;
    s.noise_lfsr = noise_lfsr;
    s.noise_timer = noise_timer;
    s.rev_cur = rev_cur;
    s.rev_phase = rev_phase;
    // The four reverb values share one array in the order input left, input right, output left,
    // output right. spu_apply must unpack them in the same order.
    s.rev_hold[0] = rev_in_hold_l;
    s.rev_hold[1] = rev_in_hold_r;
    s.rev_hold[2] = rev_out_l;
    s.rev_hold[3] = rev_out_r;
    s.capture_pos = capture_pos;
    std::memcpy(s.main_env, sweep_main_env, sizeof s.main_env);
    return s;
}

// Copies straight into the globals, without logging events or raising an interrupt. It checks
// nothing itself, so the data must have passed spu_saved_valid. The event list and the CD-audio
// ring stay as they were.
void spu_apply(const SpuSaved& s)
{
    std::memcpy(spu_regs, s.regs, sizeof s.regs);
    std::copy(std::begin(s.voices), std::end(s.voices), voices);
    std::memcpy(sweep_voice_env, s.voice_env, sizeof s.voice_env);
    transfer_addr = s.transfer_addr;
    key_on_count = s.key_on_count;
    endx_latch = s.endx_latch;
    std::memcpy(kon_latch, s.kon_latch, sizeof s.kon_latch);
    std::memcpy(koff_latch, s.koff_latch, sizeof s.koff_latch);
    irq_flag = s.irq_flag;
    noise_lfsr = s.noise_lfsr;
    noise_timer = s.noise_timer;
    rev_cur = s.rev_cur;
    rev_phase = s.rev_phase;
    rev_in_hold_l = s.rev_hold[0];
    rev_in_hold_r = s.rev_hold[1];
    rev_out_l = s.rev_hold[2];
    rev_out_r = s.rev_hold[3];
    capture_pos = s.capture_pos;
    std::memcpy(sweep_main_env, s.main_env, sizeof s.main_env);
}

// Sound-RAM addresses the mixer will index with, and the sample buffer
// position, must stay inside what the register file can produce.
bool spu_saved_valid(const SpuSaved& s)
{
    // The upper bound matters because the transfer code indexes spu_ram with transfer_addr without
    // masking it first. The register writes themselves reach at most 0xFFFF * 8 = 0x7FFF8.
    if (s.transfer_addr > kSpuRamMask || s.rev_cur > kSpuRamMask || s.irq_flag > 1) return false;
    for (const SpuVoice& v : s.voices) {
        // 28 is a legal position as well as 0 to 27, since key_on starts a voice there.
        if (v.current_addr > kSpuRamMask || v.repeat_addr > kSpuRamMask || v.buffer_pos < 0 || v.buffer_pos > 28)
            return false;
    }
    return true;
}

// Fills s from a section of exactly kSpuSnapshotBytes. On false, s may be untouched or partly
// filled and must not be applied.
bool spu_parse(const void* data, uint32_t length, SpuSaved& s)
{
    if (!data || length != kSpuSnapshotBytes) return false;
    SectionReader rd(static_cast<const uint8_t*>(data), length);
    s = SpuSaved{};
    spu_fields(rd, s);
    return rd.ok() && spu_saved_valid(s);
}

} // namespace

// ---- lifecycle ----
extern "C" {

// Only the event counter goes back to zero; the old records stay in s_events until they are
// overwritten. The voice trace and the tap ring with their counters carry on across a reset.
void spu_reset(void)
{
    std::memset(spu_regs, 0, sizeof spu_regs);
    std::memset(spu_ram, 0, sizeof spu_ram);
    std::fill(std::begin(voices), std::end(voices), SpuVoice{});
    std::memset(sweep_voice_env, 0, sizeof sweep_voice_env);
    std::memset(sweep_main_env, 0, sizeof sweep_main_env);
    transfer_addr = 0;
    irq_flag = 0;
    endx_latch = 0;
    kon_latch[0] = kon_latch[1] = koff_latch[0] = koff_latch[1] = 0;
    key_on_count = 0;
    noise_lfsr = 0;
    noise_timer = 0;
    rev_cur = 0;
    rev_phase = 0;
    rev_in_hold_l = rev_in_hold_r = rev_out_l = rev_out_r = 0;
    capture_pos = 0;
    s_event_head = 0;
    s_taps = 0;
    s_noted_frame = 0;
    std::memset(cd_ring, 0, sizeof cd_ring);
    cd_read_pos = cd_write_pos = cd_frame_count = 0;
    cd_push_frames = cd_overflow_frames = cd_underflow_frames = 0;
}

void spu_event_append(uint32_t kind, uint32_t a, uint32_t b)
{
    // The slot is chosen before the counter moves, so seq modulo the list size is the record's own
    // slot. When the list is full the oldest record is overwritten.
    SpuEvent& e = s_events[s_event_head % kSpuEventRecords];
    e.seq = s_event_head++;
    e.audio_pos = s_taps;
    e.frame_mark = s_noted_frame;
    e.kind = kind;
    e.a = a;
    e.b = b;
}

void key_on(uint32_t voice_mask)
{
    for (uint32_t n = 0; n < kSpuVoices; ++n) {
        if (!(voice_mask & (1u << n))) continue;
        const uint16_t* r = &spu_regs[n * 8u];
        SpuVoice& v = voices[n];
        // Replacing the whole voice discards its decoding and envelope state, so keying on a voice
        // that is already sounding restarts it from the beginning.
        v = SpuVoice{};
        v.state = 1;
        // The registers count in 8-byte units and ADPCM blocks are 16 bytes, so the lowest bit is
        // dropped: 0x1235 becomes 0x1234, byte address 0x91A0. The largest result, 0x7FFF0, is
        // still inside sound RAM.
        v.current_addr = (r[kVoiceStart] & 0xFFFEu) * 8u;
        v.repeat_addr = (r[kVoiceRepeat] & 0xFFFEu) * 8u;
        // An ADPCM block decodes to 28 samples, so position 28 is just past the last one and the
        // cleared buffer holds nothing left to play.
        v.buffer_pos = 28;
        ++key_on_count;
        endx_latch &= ~(1u << n);
        // Traced after the setup so that the record shows the new start address.
        voice_trace(kTraceKeyOn, n);
    }
}

void spu_write(uint32_t address, uint16_t value)
{
    if (address < kSpuBase || address >= kSpuRegEnd) return;
    address &= ~1u;
    // Logged with the aligned address, before the write takes effect, and for every register in
    // the window, including those that are only stored.
    spu_event_append(kSpuEventRegisterWrite, address, value);
    // The value must be stored before it is decoded, because the cases below read it back through
    // reg(): irq_test needs the new enable bit after a SPUCNT write and the new target after an
    // interrupt address write.
    reg(address) = value;
    if (address < kSpuVoiceRegEnd) {
        // Sixteen bytes a voice: 0x1F801C2E is offset 0x2E, so voice 2, halfword 7, its repeat
        // address.
        const uint32_t voice = (address - kSpuBase) >> 4, r = ((address - kSpuBase) >> 1) & 7u;
        // The halfword indices 0 and 1 double as the left and right index of the sweep pair.
        if (r == kVoiceVolL || r == kVoiceVolR) set_volume(sweep_voice_env[voice][r], value);
        // Takes effect on the voice at once, without waiting for a key-on. The mask rounds down to
        // 16 bytes just as key_on does.
        if (r == kVoiceRepeat) voices[voice].repeat_addr = (uint32_t(value) * 8u) & 0x7FFF0u;
        return;
    }
    switch (address) {
    case kRegMainVolL: set_volume(sweep_main_env[0], value); break;
    case kRegMainVolR: set_volume(sweep_main_env[1], value); break;
    case kRegKonLo:
        kon_latch[0] = value;
        key_on(value);
        break;
    case kRegKonHi:
        kon_latch[1] = value;
        // The high register carries voices 16 and up, so its bit 0 becomes mask bit 16.
        key_on(uint32_t(value) << 16);
        break;
    case kRegKoffLo:
        koff_latch[0] = value;
        key_off(value);
        break;
    case kRegKoffHi:
        koff_latch[1] = value;
        key_off(uint32_t(value) << 16);
        break;
    // Writing the base also restarts the current reverb position there, as a byte address.
    case kRegReverbBase: rev_cur = uint32_t(value) * 8u; break;
    // Moving the interrupt address onto the unit of the next transfer halfword fires at once,
    // without waiting for a transfer.
    case kRegIrqAddr: irq_test(transfer_addr, 2); break;
    case kRegTransferAddr:
        transfer_addr = uint32_t(value) * 8u;
        // The new address is the first byte of unit value, so comparing the two registers gives
        // the same answer as irq_test would.
        if ((reg(kRegSpucnt) & kSpucntIrqEnable) && !irq_flag && value == reg(kRegIrqAddr)) {
            irq_flag = 1;
            psx_irq_raise(kIrqSpu, 0);
            voice_trace(kTraceIrq, 0xFFu);
        }
        break;
    case kRegTransferFifo:
        // Tested before the address advances, so the test covers the halfword about to be stored.
        irq_test(transfer_addr, 2);
        if (transfer_addr + 1u < kSpuRamSize) {
            spu_ram[transfer_addr] = uint8_t(value);
            spu_ram[transfer_addr + 1u] = uint8_t(value >> 8);
        }
        // The address wraps at the end of sound RAM: 0x7FFFE + 2 becomes 0.
        transfer_addr = (transfer_addr + 2u) & kSpuRamMask;
        break;
    case kRegSpucnt:
        if (value & kSpucntIrqEnable) {
            // Setting the enable bit can fire at once if the transfer address already lies in the
            // target unit. Writing SPUCNT with the bit still set does not acknowledge an earlier
            // interrupt.
            irq_test(transfer_addr, 2);
        } else {
            irq_flag = 0;
        }
        break;
    default: break;
    }
}

uint16_t spu_read(uint32_t address)
{
    address &= ~1u;
    // This window lies beyond the stored registers, so it has to be handled before the range check
    // below, which would answer 0.
    if (address >= kSpuCurVolBase && address < kSpuCurVolEnd) {
        // Four bytes a voice, left then right: 0x1F801E0A is offset 0x0A, so voice 2, right side.
        const uint32_t voice = (address - kSpuCurVolBase) >> 2, side = (address >> 1) & 1u;
        return current_volume(spu_regs[voice * 8u + side], sweep_voice_env[voice][side]);
    }
    if (address < kSpuBase || address >= kSpuRegEnd) return 0;
    const uint16_t stored = reg(address);
    if (address < kSpuVoiceRegEnd) {
        const uint32_t voice = (address - kSpuBase) >> 4, r = ((address - kSpuBase) >> 1) & 7u;
        // In fixed mode the register reads back as written, while the current-volume window gives
        // it doubled: 0x3FFF here, 0x7FFE there.
        if ((r == kVoiceVolL || r == kVoiceVolR) && (stored & kVolSweepMode)) {
            return uint16_t(sweep_voice_env[voice][r].level);
        }
        if (r == kVoiceEnvelope) return uint16_t(voices[voice].envelope_level);
        return stored;
    }
    switch (address) {
    case kRegMainVolL:
    case kRegMainVolR: {
        const SpuSweep& s = sweep_main_env[(address - kRegMainVolL) >> 1];
        return (stored & kVolSweepMode) ? uint16_t(s.level) : stored;
    }
    case kRegCurMainVolL: return current_volume(reg(kRegMainVolL), sweep_main_env[0]);
    case kRegCurMainVolR: return current_volume(reg(kRegMainVolR), sweep_main_env[1]);
    case kRegEndxLo: return uint16_t(endx_latch);
    case kRegEndxHi: return uint16_t((endx_latch >> 16) & 0xFFu);
    case kRegSpustat: {
        const uint16_t cnt = reg(kRegSpucnt);
        // Built on each read, never taken from the stored halfword. The low six bits mirror
        // SPUCNT, bit 6 is the interrupt flag, SPUCNT bit 5 is repeated in bit 7, and bit 11
        // changes every 512 steps of capture_pos. SPUCNT 0x0060 with the flag set and capture_pos
        // 0 reads 0x00E0.
        return uint16_t((cnt & 0x3Fu) | (irq_flag ? 0x40u : 0u) | ((cnt & 0x20u) << 2) |
                        (((capture_pos >> 9) & 1u) << 11));
    }
    default: return stored;
    }
}

void spu_dma_write(uint32_t word)
{
    irq_test(transfer_addr, 4);
    if (transfer_addr + 3u < kSpuRamSize) {
        // Lowest byte first, the order in which spu_dma_read puts the word together again.
        for (uint32_t i = 0; i < 4; ++i) spu_ram[transfer_addr + i] = uint8_t(word >> (8 * i));
    }
    transfer_addr = (transfer_addr + 4u) & kSpuRamMask;
}

// Reads use and advance the same transfer_addr as writes, and can fire the interrupt in the same
// way.
uint32_t spu_dma_read(void)
{
    irq_test(transfer_addr, 4);
    uint32_t word = 0;
    if (transfer_addr + 3u < kSpuRamSize) {
        for (uint32_t i = 0; i < 4; ++i) word |= uint32_t(spu_ram[transfer_addr + i]) << (8 * i);
    }
    transfer_addr = (transfer_addr + 4u) & kSpuRamMask;
    return word;
}

void spu_cd_audio_push(const int16_t* frames, int32_t count)
{
    if (!frames || count <= 0) return;
    uint32_t n = uint32_t(count);
    if (n > kCdRingFrames) {
        // Only the newest ring-full can be kept.
        cd_overflow_frames += n - kCdRingFrames;
        // A frame is two samples, so the pointer moves by twice the frames skipped.
        frames += 2u * (n - kCdRingFrames);
        n = kCdRingFrames;
    }
    // Room is made by dropping the oldest frames: with space for 10 and 16 arriving, the read
    // position moves on by 6. This must come before the copy, which overwrites those slots.
    if (cd_frame_count + n > kCdRingFrames) {
        const uint32_t drop = cd_frame_count + n - kCdRingFrames;
        cd_read_pos = (cd_read_pos + drop) % kCdRingFrames;
        cd_frame_count -= drop;
        cd_overflow_frames += drop;
    }
    for (uint32_t i = 0; i < n; ++i) {
        cd_ring[2 * cd_write_pos] = frames[2 * i];
        cd_ring[2 * cd_write_pos + 1] = frames[2 * i + 1];
        cd_write_pos = cd_write_pos + 1u == kCdRingFrames ? 0u : cd_write_pos + 1u;
    }
    // Counts frames actually stored; those cut from an oversized push appear only in
    // cd_overflow_frames.
    cd_push_frames += n;
    cd_frame_count += n;
    // The event carries the low 32 bits of the current time and the ring's fill after this push.
    spu_event_append(kSpuEventCdAudio, uint32_t(psx_current_time()), cd_frame_count);
    tap_frames(frames, n);
}

// out must have room for kSpuSnapshotBytes.
void spu_snapshot_write(void* out)
{
    if (!out) return;
    SpuSaved s = spu_gather();
    SectionWriter w(static_cast<uint8_t*>(out), kSpuSnapshotBytes);
    spu_fields(w, s);
}

// Runs the full parse into a local copy and changes no live state, so a section can be checked
// before anything is loaded.
int spu_snapshot_check(const void* data, uint32_t length)
{
    SpuSaved s;
    return spu_parse(data, length, s);
}

int spu_snapshot_read(const void* data, uint32_t length)
{
    SpuSaved s;
    // Parsing into a local first means that a rejected section leaves the running SPU as it was.
    if (!spu_parse(data, length, s)) return 0;
    spu_apply(s);
    return 1;
}

} // extern "C"
