// The root counters. Time reaches them only through timers_advance, called by
// the device service step with the cycles elapsed; the step asks
// timers_cycles_to_irq how far the next event is so that it can land on that
// cycle exactly. A counter counts its ticks off in spans that end at the
// target or at the wrap, so a long catch-up costs a few iterations, not one
// per tick. Of the synchronisation modes only counter 2's stop (modes 0 and
// 3) is modelled; counters 0 and 1 synchronise with blanking periods the fixed
// source ratios do not have, so their mode bits 0-2 are only stored.
#include "runtime/core/timing/timers.h"

#include <algorithm>

#include "runtime/core/diag/event_ring.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/pst_cursor.h"

// ---- register offsets within a counter's 16 bytes ----
enum : uint32_t {
    kTimerRegCounter = 0x0,
    kTimerRegMode = 0x4,
    kTimerRegTarget = 0x8,
    kTimerStride = 0x10,
};

// ---- clock sources: the mode bit that divides each counter's clock ----
struct TimerSource {
    uint32_t mode_bit;
    uint32_t cycles_per_tick;
};
static constexpr TimerSource kTimerSources[kTimerCount] = {
    {kTimerModeSourceLow, kTimerDotClockCycles},
    {kTimerModeSourceLow, kTimerHblankCycles},
    {kTimerModeSourceDiv8, kTimerDiv8Cycles},
};

static constexpr uint32_t kTimerSpan = 0x10000u; // ticks from 0 round to 0

extern "C" {

// ---- host-only state (statistics, never saved) ----
uint64_t g_timer_irq_fired[kTimerCount];

// ---- saved state (root-counter section) ----
PsxRootCounter timers[kTimerCount];
uint32_t timer_frac[kTimerCount];

} // extern "C"

// ---- helpers ----

// Cycles per tick of counter i under mode; 1 for the system clock.
static uint32_t timer_rate(uint32_t i, uint32_t mode)
{
    return (mode & kTimerSources[i].mode_bit) ? kTimerSources[i].cycles_per_tick : 1u;
}

static constexpr uint32_t kTimerNever = 0xFFFFFFFFu; // no such event ahead

// Reset on target: the counter counts up to and including the target, shows
// it for one tick and starts again at 0 on the next, so its period is
// target + 1 ticks. A target of 0 would hold it at 0 for good; there it
// counts the whole way round as without the reset.
static bool restarts_after_target(const PsxRootCounter& t)
{
    return (t.mode & kTimerModeResetOnTarget) && t.target != 0;
}

// Ticks until the counter next becomes its target: from the target itself,
// the restart and the count back up, or without the reset all the way round.
static uint32_t ticks_to_target(const PsxRootCounter& t)
{
    if (t.counter == t.target) return restarts_after_target(t) ? 1u + t.target : kTimerSpan;
    return (uint32_t(t.target) - t.counter) & 0xFFFFu;
}

// Ticks until the 0xFFFF event: the counter leaving 0xFFFF for 0; or, reset
// on a target of 0xFFFF, reaching it, which the console treats just like the
// plain wrap (its flag and interrupt follow). A counter that restarts at a
// lower target before it gets there never wraps.
static uint32_t ticks_to_wrap(const PsxRootCounter& t)
{
    if (restarts_after_target(t)) {
        if (t.target == 0xFFFFu) return t.counter == 0xFFFFu ? kTimerSpan : 0xFFFFu - t.counter;
        if (t.counter <= t.target) return kTimerNever;
    }
    return kTimerSpan - t.counter;
}

// Counter 2 with synchronisation on in mode 0 or 3 stands still for good;
// modes 1 and 2 run free.
static bool timer_stopped(uint32_t i, uint32_t mode)
{
    const uint32_t sync = (mode >> 1) & 3u;
    return i == 2 && (mode & kTimerModeSyncEnable) && (sync == 0 || sync == 3);
}

// Whether an event of t reaches the interrupt logic: its condition is
// enabled and, in one-shot mode, the interrupt has not been given yet.
static bool timer_armed(const PsxRootCounter& t, uint32_t condition)
{
    return (t.mode & condition) && !(t.irq_toggle & kTimerOneShotSpent);
}

static bool timer_decode(uint32_t address, uint32_t* index, uint32_t* offset)
{
    if (address < kTimersBase || address > kTimersEnd) return false;
    *index = (address - kTimersBase) / kTimerStride;
    *offset = (address - kTimersBase) % kTimerStride;
    return true;
}

// Counts ticks off counter i in spans that end at the target or the wrap,
// whichever comes first, handling each as it is reached; a counter showing
// the target it restarts after spends its next tick going back to 0.
static void timer_count(uint32_t i, uint64_t ticks)
{
    PsxRootCounter& t = timers[i];
    while (ticks > 0) {
        if (t.counter == t.target && restarts_after_target(t)) {
            t.counter = 0;
            --ticks;
            continue;
        }
        const uint32_t distance = ticks_to_target(t);
        const uint32_t wrap = ticks_to_wrap(t);
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(ticks, std::min(distance, wrap)));
        t.counter = static_cast<uint16_t>(t.counter + step);
        ticks -= step;
        if (step == distance) {
            t.mode |= kTimerModeReachedTarget;
            if (timer_armed(t, kTimerModeIrqOnTarget)) timer_fire_irq(i);
        }
        if (step == wrap) {
            t.mode |= kTimerModeReachedWrap;
            if (timer_armed(t, kTimerModeIrqOnWrap)) timer_fire_irq(i);
        }
    }
}

// The section's fields, decoded apart from the live counters so that a
// refused image changes nothing.
struct TimersImage {
    PsxRootCounter records[kTimerCount];
    uint32_t frac[kTimerCount];
};


// Values the counters can hold: mode bits up to 12, the two irq_toggle bits, and
// a fraction below the divisor of the selected source (0 on the system clock:
// only the divided sources keep one, and a mode write clears it). A larger
// fraction would hand out ticks that were never counted.
static bool timers_image_valid(const TimersImage& img)
{
    for (uint32_t i = 0; i < kTimerCount; ++i) {
        const PsxRootCounter& r = img.records[i];
        if (r.mode & ~kTimerModeLive) return false;
        if (r.irq_toggle & ~kTimerToggleLive) return false;
        if (img.frac[i] >= timer_rate(i, r.mode)) return false;
    }
    return true;
}

// The section's writer and reader: each field for all three counters, then
// the next field.
static int timers_snap_emit(pst_cursor* c)
{
    int ok = 1;
    for (const PsxRootCounter& t : timers) ok &= pst_w_u16(c, t.counter);
    for (const PsxRootCounter& t : timers) ok &= pst_w_i32(c, t.mode);
    for (const PsxRootCounter& t : timers) ok &= pst_w_u16(c, t.target);
    for (const PsxRootCounter& t : timers) ok &= pst_w_i32(c, t.irq_toggle);
    for (uint32_t f : timer_frac) ok &= pst_w_i32(c, f);
    return ok;
}

static int timers_snap_absorb(pst_reader* r, TimersImage* img)
{
    int ok = 1;
    for (PsxRootCounter& t : img->records) ok &= pst_r_u16(r, &t.counter);
    for (PsxRootCounter& t : img->records) ok &= pst_r_i32(r, &t.mode);
    for (PsxRootCounter& t : img->records) ok &= pst_r_u16(r, &t.target);
    for (PsxRootCounter& t : img->records) ok &= pst_r_i32(r, &t.irq_toggle);
    for (uint32_t& f : img->frac) ok &= pst_r_i32(r, &f);
    return ok;
}

// The image, decoded and checked apart from the live counters, so that a
// refused image changes nothing.
static int timers_image_read(const uint8_t* data, size_t length, TimersImage* img)
{
    if (!data || length != kTimersSectionBytes) return 0;
    pst_reader r{data, data + length};
    return timers_snap_absorb(&r, img) && timers_image_valid(*img) ? 1 : 0;
}

extern "C" {

// ---- events ----

void timer_fire_irq(uint32_t index)
{
    if (index >= kTimerCount) return;
    PsxRootCounter& t = timers[index];
    ++g_timer_irq_fired[index];
    if (t.mode & kTimerModeToggle) {
        // The line alternates: one event pulls it low (an interrupt), the
        // next releases it.
        const uint32_t was_low = t.irq_toggle & kTimerLineLow;
        t.irq_toggle ^= kTimerLineLow;
        if (was_low) {
            t.mode |= kTimerModeIrqLine;
        } else {
            t.mode &= ~kTimerModeIrqLine;
            psx_irq_raise(kIrqTimer0 + index, t.counter);
        }
    } else {
        t.mode &= ~kTimerModeIrqLine;
        psx_irq_raise(kIrqTimer0 + index, t.counter);
        t.mode |= kTimerModeIrqLine;
    }
    // One-shot: no further interrupt, from either condition, until the mode
    // is written again; the mode still reads back as the guest wrote it.
    if (!(t.mode & kTimerModeRepeat)) t.irq_toggle |= kTimerOneShotSpent;
    event_ring_record_aux(kEventDeviceFired, kEventSourceTimer0 + index, t.counter);
}

void timers_advance(uint32_t cycles)
{
    if (cycles == 0) return;
    for (uint32_t i = 0; i < kTimerCount; ++i) {
        if (timer_stopped(i, timers[i].mode)) continue;
        const uint32_t rate = timer_rate(i, timers[i].mode);
        uint64_t ticks = cycles;
        if (rate != 1) {
            // 64-bit: the remainder added to a full 32-bit advance must not wrap.
            const uint64_t total = uint64_t(cycles) + timer_frac[i];
            ticks = total / rate;
            timer_frac[i] = static_cast<uint32_t>(total % rate);
        }
        if (ticks > 0) timer_count(i, ticks);
    }
}

uint32_t timers_cycles_to_irq(uint32_t mask)
{
    uint64_t best = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < kTimerCount; ++i) {
        const PsxRootCounter& t = timers[i];
        if (!(mask & (1u << (kIrqTimer0 + i)))) continue;
        if (!timer_armed(t, kTimerModeIrqOnTarget | kTimerModeIrqOnWrap) || timer_stopped(i, t.mode)) continue;
        uint32_t ticks = ticks_to_wrap(t);
        if (t.mode & kTimerModeIrqOnTarget) {
            const uint32_t distance = ticks_to_target(t);
            if (!(t.mode & kTimerModeIrqOnWrap) || distance < ticks) ticks = distance;
        }
        if (ticks == kTimerNever) continue;
        // The fraction already counted brings the first tick closer.
        const uint64_t need = uint64_t(ticks) * timer_rate(i, t.mode);
        best = std::min(best, need > timer_frac[i] ? need - timer_frac[i] : 0u);
    }
    return static_cast<uint32_t>(best);
}

// ---- lifecycle ----

void timers_reset(void)
{
    for (uint32_t i = 0; i < kTimerCount; ++i) {
        timers[i] = PsxRootCounter{};
        timer_frac[i] = 0;
    }
}

void timers_snapshot_write(uint8_t* out)
{
    if (!out) return;
    pst_cursor c{out, out + kTimersSectionBytes, 0};
    timers_snap_emit(&c);
}

int timers_snapshot_check(const uint8_t* data, size_t length)
{
    TimersImage img;
    return timers_image_read(data, length, &img);
}

int timers_snapshot_read(const uint8_t* data, size_t length)
{
    TimersImage img;
    if (!timers_image_read(data, length, &img)) return 0;
    for (uint32_t i = 0; i < kTimerCount; ++i) {
        timers[i] = img.records[i];
        timer_frac[i] = img.frac[i];
    }
    return 1;
}

// ---- registers ----

uint32_t timers_read(uint32_t address)
{
    uint32_t i, offset;
    if (!timer_decode(address, &i, &offset)) return 0;
    PsxRootCounter& t = timers[i];
    switch (offset) {
    case kTimerRegCounter:
        return t.counter;
    case kTimerRegMode: {
        // The reached flags report each event once.
        const uint32_t mode = t.mode;
        t.mode &= ~(kTimerModeReachedTarget | kTimerModeReachedWrap);
        return mode;
    }
    case kTimerRegTarget:
        return t.target;
    default:
        return 0;
    }
}

void timers_write(uint32_t address, uint32_t value)
{
    uint32_t i, offset;
    if (!timer_decode(address, &i, &offset)) return;
    PsxRootCounter& t = timers[i];
    switch (offset) {
    case kTimerRegCounter:
        t.counter = static_cast<uint16_t>(value);
        break;
    case kTimerRegMode:
        // A mode write restarts the counter from 0 with the line released.
        t.mode = (value & kTimerModeWritable) | kTimerModeIrqLine;
        t.counter = 0;
        t.irq_toggle = 0;
        timer_frac[i] = 0;
        event_ring_record_aux(kEventDeviceScheduled, kEventSourceTimer0 + i, t.target);
        break;
    case kTimerRegTarget:
        t.target = static_cast<uint16_t>(value);
        break;
    default:
        return;
    }
    // The counter's next event may now lie nearer than the service the clock
    // planned before this write: plan again at the next charge, or the
    // interrupt waits for that service (and comes on time only after a load).
    psx_next_service_cycle = 0;
}

} // extern "C"
