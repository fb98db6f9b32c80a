// The three root counters at 0x1F801100, 0x1F801110 and 0x1F801120: 16-bit
// counters of the system clock or a fixed fraction of it (dot clock, horizontal
// blank, system clock / 8), compared against a target, raising interrupts 4-6.
// They never run on their own: the device service step advances them and asks
// how far their next interrupt is. Of the synchronisation modes (mode bits
// 0-2) only counter 2's stop has an effect; the others are stored and read
// back, and the dot clock and horizontal blank are fixed ratios whatever the
// GPU's display mode.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum : uint32_t {
    kTimerCount = 3,
    kTimersBase = 0x1F801100u, // counter n at base + 0x10 * n
    kTimersEnd = 0x1F80112Fu,  // last address of the block
    kTimersSectionBytes = 48u,
};

// Mode word bits.
enum : uint32_t {
    kTimerModeSync = 0x7u,              // counter 2: modes 0 and 3 stop it
    kTimerModeSyncEnable = 1u << 0,
    kTimerModeResetOnTarget = 1u << 3,  // the target shows for a tick, then 0: period target + 1
    kTimerModeIrqOnTarget = 1u << 4,
    kTimerModeIrqOnWrap = 1u << 5,
    kTimerModeRepeat = 1u << 6,         // clear: one event, then bits 4-6 clear
    kTimerModeToggle = 1u << 7,         // clear: pulse mode
    kTimerModeSourceLow = 1u << 8,      // counter 0 dot clock, counter 1 hblank
    kTimerModeSourceDiv8 = 1u << 9,     // counter 2 system clock / 8
    kTimerModeIrqLine = 1u << 10,       // 1 = not requesting
    kTimerModeReachedTarget = 1u << 11, // cleared by reading the mode
    kTimerModeReachedWrap = 1u << 12,   // cleared by reading the mode
    kTimerModeWritable = 0x3FFu,
    kTimerModeLive = 0x1FFFu, // no other bit is ever set
};

// Cycles per tick of the divided sources.
enum : uint32_t {
    kTimerDotClockCycles = 5u,
    kTimerHblankCycles = 2146u,
    kTimerDiv8Cycles = 8u,
};

// irq_toggle bits: the interrupt logic's own state, beside the mode word.
enum : uint32_t {
    kTimerLineLow = 1u << 0,       // toggle mode: the line is held low
    kTimerOneShotSpent = 1u << 1,  // one-shot mode: the interrupt was given
    kTimerToggleLive = kTimerLineLow | kTimerOneShotSpent,
};

struct PsxRootCounter {
    uint16_t counter;
    uint32_t mode;
    uint16_t target;
    uint32_t irq_toggle; // kTimerLineLow | kTimerOneShotSpent
};

extern PsxRootCounter timers[kTimerCount];
extern uint32_t timer_frac[kTimerCount];       // source cycles not yet a tick
extern uint64_t g_timer_irq_fired[kTimerCount]; // events that reached the interrupt logic

// Register access; addresses outside the block read 0 and write nothing.
uint32_t timers_read(uint32_t address);
void timers_write(uint32_t address, uint32_t value);

void timers_advance(uint32_t cycles);
// Cycles until the next event of a counter whose interrupt bit (0x10 << n)
// is in mask and which has an event enabled; 0xFFFFFFFF when none.
uint32_t timers_cycles_to_irq(uint32_t mask);
// One event of counter index: counted, then raised or released as the
// pulse/toggle bit says; in one-shot mode it spends the counter's interrupt
// until the next mode write (the mode bits themselves stay as written).
void timer_fire_irq(uint32_t index);

// Power-on state: every counter, mode, target, toggle and fraction zero.
void timers_reset(void);

// Root-counter section, exactly kTimersSectionBytes little-endian bytes:
// counters u16 x3, modes u32 x3, targets u16 x3, irq_toggle u32 x3,
// timer_frac u32 x3. The check refuses any other length and any value the
// counters can never hold (mode bits above 12, irq_toggle bits other than
// kTimerToggleLive, a fraction not below its source's divisor); the reader applies nothing unless
// the check passes.
void timers_snapshot_write(uint8_t* out);
int timers_snapshot_check(const uint8_t* data, size_t length);
int timers_snapshot_read(const uint8_t* data, size_t length);

} // extern "C"
