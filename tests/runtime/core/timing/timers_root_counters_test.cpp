// The root counters: clock sources and their fractions, target and wrap
// handling, pulse, toggle and one-shot interrupts as I_STAT and CAUSE show
// them, the register block, the distance to the next interrupt (checked
// against one-cycle stepping and through the service step), and the
// 48-byte state section with its refusals.
#include "runtime/core/timing/timers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/core/timing/clock.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/timing/irq.h"
#include "tests/support/mini_host.h"

namespace {

constexpr uint32_t kReset = kTimerModeResetOnTarget;
constexpr uint32_t kOnTarget = kTimerModeIrqOnTarget;
constexpr uint32_t kOnWrap = kTimerModeIrqOnWrap;
constexpr uint32_t kRepeat = kTimerModeRepeat;
constexpr uint32_t kToggle = kTimerModeToggle;
constexpr uint32_t kSrc01 = kTimerModeSourceLow;
constexpr uint32_t kDiv8 = kTimerModeSourceDiv8;
constexpr uint32_t kFlags = kTimerModeReachedTarget | kTimerModeReachedWrap;
constexpr uint32_t kSyncEnable = 1u;
constexpr uint32_t kSync2Stop0 = kSyncEnable;              // sync mode 0
constexpr uint32_t kSync2Stop3 = kSyncEnable | (3u << 1);  // sync mode 3

uint32_t reg(uint32_t index, uint32_t offset)
{
    return kTimersBase + 0x10u * index + offset;
}

// Sets a counter up the way the guest does: mode (which zeroes the
// counter), then target, then the counter itself.
void setup_counter(uint32_t index, uint32_t mode, uint16_t target, uint16_t counter)
{
    timers_write(reg(index, 4), mode);
    timers_write(reg(index, 8), target);
    timers_write(reg(index, 0), counter);
}

uint32_t irq_bit(uint32_t index)
{
    return 1u << (4 + index);
}

const EventRingEntry& last_event()
{
    return event_ring[(event_ring_seq - 1) & (kEventRingSize - 1)];
}

class RootCounters : public ::testing::Test {
protected:
    void SetUp() override
    {
        mini_host_reset();
        timers_reset();
        i_stat = 0;
        i_mask = 0;
        std::memcpy(fired_before_, g_timer_irq_fired, sizeof(fired_before_));
    }

    uint64_t fired(uint32_t index) const { return g_timer_irq_fired[index] - fired_before_[index]; }

    uint64_t fired_before_[kTimerCount] = {};
};

// ---- clock sources ----

struct SourceCase {
    const char* name;
    uint32_t index;
    uint32_t mode;
    std::vector<uint32_t> advances;
    uint16_t counter;
    uint32_t frac;
};

TEST_F(RootCounters, each_clock_source_ticks_at_its_rate_and_keeps_the_remainder)
{
    const uint64_t big_total = 0xFFFFFFFFull + 2145u; // a full advance on top of a kept remainder
    const SourceCase cases[] = {
        {"counter 0 system clock", 0, 0, {1234}, 1234, 0},
        {"counter 0 dot clock", 0, kSrc01, {12}, 2, 2},
        {"counter 0 dot clock accumulates small steps", 0, kSrc01, {3, 3, 3, 3, 3}, 3, 0},
        {"counter 0 ignores the divide-by-8 bit", 0, kDiv8, {17}, 17, 0},
        {"counter 1 system clock", 1, 0, {3000}, 3000, 0},
        {"counter 1 hblank short of a line", 1, kSrc01, {2145}, 0, 2145},
        {"counter 1 hblank one more cycle ticks once", 1, kSrc01, {2145, 1}, 1, 0},
        {"counter 1 hblank several lines", 1, kSrc01, {2146 * 3 + 7}, 3, 7},
        {"counter 1 hblank remainder plus a full 32-bit advance", 1, kSrc01, {2145, 0xFFFFFFFFu},
         uint16_t(big_total / 2146), uint32_t(big_total % 2146)},
        {"counter 2 system clock", 2, 0, {100}, 100, 0},
        {"counter 2 system clock / 8", 2, kDiv8, {17}, 2, 1},
        {"counter 2 ignores the dot-clock bit", 2, kSrc01, {17}, 17, 0},
        {"advancing 0 changes nothing", 0, kSrc01, {0}, 0, 0},
        // Counter 2's synchronisation modes 0 and 3 stop it; 1 and 2 run free.
        {"counter 2 sync mode 0 stops it", 2, kSync2Stop0, {100}, 0, 0},
        {"counter 2 sync mode 3 stops it and its fraction", 2, kSync2Stop3 | kDiv8, {17}, 0, 0},
        {"counter 2 sync mode 1 runs free", 2, kSyncEnable | (1u << 1), {100}, 100, 0},
        {"counter 2 sync mode 2 runs free", 2, kSyncEnable | (2u << 1), {100}, 100, 0},
        {"counter 2 sync mode 3 without the enable bit runs", 2, 3u << 1, {100}, 100, 0},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.name);
        timers_reset();
        timers_write(reg(c.index, 8), 0xFFFF); // keep the target out of the way
        timers_write(reg(c.index, 4), c.mode);
        for (uint32_t n : c.advances) timers_advance(n);
        EXPECT_EQ(timers_read(reg(c.index, 0)), c.counter);
        EXPECT_EQ(timer_frac[c.index], c.frac);
    }
}

TEST_F(RootCounters, all_three_counters_advance_together)
{
    setup_counter(0, kSrc01, 0xFFFF, 0);
    setup_counter(1, 0, 0xFFFF, 0);
    setup_counter(2, kDiv8, 0xFFFF, 0);
    timers_advance(4000);
    EXPECT_EQ(timers_read(reg(0, 0)), 800u);
    EXPECT_EQ(timers_read(reg(1, 0)), 4000u);
    EXPECT_EQ(timers_read(reg(2, 0)), 500u);
}

// ---- target and wrap ----

struct CountCase {
    const char* name;
    uint32_t mode;
    uint16_t counter;
    uint16_t target;
    std::vector<uint32_t> advances;
    uint16_t expect_counter;
    uint32_t expect_flags; // mode bits 11 and 12 afterwards
    uint64_t expect_events;
};

TEST_F(RootCounters, target_and_wrap_set_flags_reset_and_fire_as_the_mode_says)
{
    const CountCase cases[] = {
        {"reset on target shows the target", kReset, 0, 100, {100}, 100, kTimerModeReachedTarget, 0},
        {"reset on target restarts on the next tick", kReset, 0, 100, {100, 1}, 0, kTimerModeReachedTarget, 0},
        {"no reset counts past the target", 0, 0, 100, {150}, 150, kTimerModeReachedTarget, 0},
        {"one short of the target", kReset | kOnTarget | kRepeat, 0, 100, {99}, 99, 0, 0},
        {"target 0 with reset goes round in 0x10000 ticks", kReset | kOnTarget | kRepeat, 0, 0, {0xFFFF}, 0xFFFF,
         0, 0},
        {"target 0 with reset reached on tick 0x10000", kReset | kOnTarget | kRepeat, 0, 0, {0xFFFF, 1}, 0,
         kFlags, 1},
        {"wrap without interrupt", 0, 0xFFF0, 0x8000, {0x20}, 0x10, kTimerModeReachedWrap, 0},
        {"wrap with interrupt", kOnWrap | kRepeat, 0xFFF0, 0x8000, {0x20}, 0x10, kTimerModeReachedWrap, 1},
        {"counter above target wraps before reaching it", kReset | kOnTarget | kRepeat, 200, 100,
         {0x10000 - 200 + 100}, 100, kFlags, 1},
        {"target reached repeatedly in one advance, every target + 1 ticks", kReset | kOnTarget | kRepeat, 0, 10,
         {35}, 2, kTimerModeReachedTarget, 3},
        {"a counter written onto its target restarts first", kReset | kOnTarget | kRepeat, 10, 10, {11}, 10,
         kTimerModeReachedTarget, 1},
        {"counter on its target goes all the way round", kOnTarget | kRepeat, 50, 50, {0xFFFF}, 49,
         kTimerModeReachedWrap, 0},
        {"counter on its target reaches it after 0x10000 ticks", kOnTarget | kRepeat, 50, 50, {0xFFFF, 1}, 50,
         kFlags, 1},
        {"target and wrap interrupts both fire", kOnTarget | kOnWrap | kRepeat, 0, 0x8000, {0x10000}, 0, kFlags,
         2},
        {"one long advance without reset fires every round", kOnTarget | kRepeat, 0, 5, {3 * 0x10000}, 0,
         kFlags, 3},
        // Reset on target 0xFFFF takes the counter from 0xFFFF to 0 as the wrap does: 0xFFFF is reached.
        {"reset on target 0xFFFF reaches 0xFFFF", kReset | kOnWrap | kRepeat, 0xFFF0, 0xFFFF, {0xF}, 0xFFFF, kFlags,
         1},
        {"reset on target 0xFFFF reaches it every 0x10000 ticks", kReset | kOnWrap | kRepeat, 0, 0xFFFF,
         {3 * 0x10000 - 1}, 0xFFFF, kFlags, 3},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setup_counter(0, c.mode, c.target, c.counter);
        for (uint32_t n : c.advances) timers_advance(n);
        EXPECT_EQ(timers_read(reg(0, 0)), c.expect_counter);
        EXPECT_EQ(timers_read(reg(0, 4)) & kFlags, c.expect_flags);
        EXPECT_EQ(fired(0), c.expect_events);
        EXPECT_EQ((i_stat & irq_bit(0)) != 0, c.expect_events > 0);
    }
}

// Reset on target: the counter counts up to and including the target, shows
// it for one tick and starts again at 0 on the next, so an interrupt comes
// every target + 1 ticks. A target of 0 keeps counting the whole way round.
struct RestartCase {
    const char* name;
    uint32_t index;
    uint32_t mode; // reset on target, interrupt on target and repeat are added
    uint16_t target;
    uint32_t cycles_per_tick;
    std::vector<uint16_t> counters; // after each tick
    std::vector<uint64_t> events;   // events so far after each tick
};

TEST_F(RootCounters, a_counter_reset_on_its_target_shows_it_for_a_tick_then_restarts)
{
    const RestartCase cases[] = {
        {"system clock, target 2", 2, 0, 2, 1, {1, 2, 0, 1, 2, 0, 1}, {0, 1, 1, 1, 2, 2, 2}},
        {"target 1 fires every second tick", 0, 0, 1, 1, {1, 0, 1, 0, 1}, {1, 1, 2, 2, 3}},
        {"hblank, target 1: the target stays for a whole line", 1, kSrc01, 1, 2146, {1, 0, 1, 0}, {1, 1, 2, 2}},
        {"divide by 8, target 3", 2, kDiv8, 3, 8, {1, 2, 3, 0, 1, 2, 3}, {0, 0, 1, 1, 1, 1, 2}},
    };
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        setup_counter(c.index, c.mode | kReset | kOnTarget | kRepeat, c.target, 0);
        for (size_t n = 0; n < c.counters.size(); ++n) {
            SCOPED_TRACE(testing::Message() << "tick " << n + 1);
            if (c.cycles_per_tick > 1) {
                timers_advance(c.cycles_per_tick - 1);
                EXPECT_EQ(timers_read(reg(c.index, 0)), n == 0 ? 0u : c.counters[n - 1]) << "no tick yet";
            }
            // The distance to the next event is what stepping finds.
            const uint32_t to_irq = timers_cycles_to_irq(0xFFFFFFFFu);
            timers_advance(1);
            EXPECT_EQ(timers_read(reg(c.index, 0)), c.counters[n]);
            EXPECT_EQ(fired(c.index), c.events[n]);
            const bool fired_now = c.events[n] != (n == 0 ? 0u : c.events[n - 1]);
            EXPECT_EQ(to_irq == 1, fired_now) << "cycles to the interrupt " << to_irq;
        }
    }
}

// ---- pulse, toggle, one-shot ----

struct EventCase {
    const char* name;
    uint32_t index;
    uint32_t mode; // reset on target and interrupt on target are added
    std::array<bool, 6> raised;
    std::array<bool, 6> line_released; // mode bit 10 after each event
};

TEST_F(RootCounters, pulse_toggle_and_one_shot_raise_on_the_right_events)
{
    const EventCase cases[] = {
        {"pulse repeat, counter 0", 0, kRepeat, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
        {"pulse repeat, counter 1", 1, kRepeat, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
        {"pulse repeat, counter 2", 2, kRepeat, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
        {"toggle repeat raises on events 1, 3, 5", 0, kRepeat | kToggle, {1, 0, 1, 0, 1, 0}, {0, 1, 0, 1, 0, 1}},
        {"pulse one-shot raises once", 1, 0, {1, 0, 0, 0, 0, 0}, {1, 1, 1, 1, 1, 1}},
        {"toggle one-shot raises once and holds the line", 2, kToggle, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
    };
    constexpr uint16_t kTarget = 7;
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Written onto its target, the counter restarts first: every event is
        // target + 1 ticks after the one before.
        setup_counter(c.index, c.mode | kReset | kOnTarget, kTarget, kTarget);
        EXPECT_NE(timers[c.index].mode & kTimerModeIrqLine, 0u) << "a mode write releases the line";
        for (int e = 0; e < 6; ++e) {
            SCOPED_TRACE(e + 1);
            i_stat = 0;
            timers_advance(kTarget);
            EXPECT_EQ(i_stat, 0u) << "nothing before the target";
            timers_advance(1);
            EXPECT_EQ((i_stat & irq_bit(c.index)) != 0, c.raised[e]);
            EXPECT_EQ(i_stat & ~irq_bit(c.index), 0u) << "no other interrupt";
            const uint32_t mode = timers_read(reg(c.index, 4));
            EXPECT_NE(mode & kTimerModeReachedTarget, 0u) << "the target is reached even when nothing fires";
            EXPECT_EQ((mode & kTimerModeIrqLine) != 0, c.line_released[e]);
        }
        const bool one_shot = !(c.mode & kRepeat);
        EXPECT_EQ(fired(c.index), one_shot ? 1u : 6u);
        EXPECT_EQ(timers_read(reg(c.index, 4)) & (kOnTarget | kOnWrap | kRepeat), (c.mode & kRepeat) | kOnTarget)
            << "the interrupt bits read back as written, spent one-shot or not";
    }
}

// One-shot mode suppresses the interrupt after the first event without
// touching the mode bits; only a mode write arms it again, and a state image
// taken after the event keeps it spent.
TEST_F(RootCounters, a_spent_one_shot_stays_silent_until_the_mode_is_written)
{
    constexpr uint32_t kMode = kOnTarget | kOnWrap; // one-shot, both events enabled
    setup_counter(0, kMode, 0x10, 0xFFF0);
    timers_advance(0x10); // wraps first
    EXPECT_NE(i_stat & irq_bit(0), 0u);
    EXPECT_EQ(fired(0), 1u);

    uint8_t image[kTimersSectionBytes];
    timers_snapshot_write(image);

    i_stat = 0;
    timers_advance(0x10); // reaches the target: the other condition, still silent
    EXPECT_EQ(i_stat, 0u) << "one-shot mode triggers only the first of the two conditions";
    EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu) << "no event is left to wait for";
    EXPECT_EQ(timers_read(reg(0, 4)) & 0x3FFu, kMode) << "mode bits as written";

    ASSERT_EQ(timers_snapshot_read(image, sizeof image), 1);
    timers_advance(0x10);
    EXPECT_EQ(i_stat, 0u) << "a loaded image keeps the one-shot spent";
    EXPECT_EQ(timers_read(reg(0, 4)) & 0x3FFu, kMode);

    timers_write(reg(0, 4), kMode); // re-arms; the counter restarts at 0
    timers_advance(0x10);
    EXPECT_NE(i_stat & irq_bit(0), 0u) << "a mode write arms the one-shot again";
    EXPECT_EQ(fired(0), 2u);
}

TEST_F(RootCounters, cause_bit_10_follows_the_raised_counter_and_the_mask)
{
    setup_counter(1, kReset | kOnTarget | kRepeat, 3, 0);
    i_mask = 0;
    timers_advance(3);
    EXPECT_NE(i_stat & irq_bit(1), 0u);
    EXPECT_EQ(g_mini_cpu.cop0[kCop0Cause] & kCauseIp2, 0u) << "masked: no pending interrupt";

    i_stat = 0;
    i_mask = irq_bit(1);
    timers_advance(4); // the restart, then the target again
    EXPECT_NE(g_mini_cpu.cop0[kCop0Cause] & kCauseIp2, 0u);
}

// ---- registers ----

TEST_F(RootCounters, mode_read_reports_reached_flags_once)
{
    setup_counter(2, kOnTarget | kOnWrap | kRepeat, 0x10, 0xFFF0);
    timers_advance(0x20); // wraps, then reaches the target
    EXPECT_EQ(timers_read(reg(2, 4)) & kFlags, kFlags);
    EXPECT_EQ(timers_read(reg(2, 4)) & kFlags, 0u);
    EXPECT_EQ(timers_read(reg(2, 0)), 0x10u) << "reading the mode leaves the counter alone";
}

TEST_F(RootCounters, mode_write_keeps_writable_bits_releases_the_line_and_restarts)
{
    setup_counter(1, kSrc01 | kToggle | kOnTarget | kRepeat, 1, 0);
    timers_advance(2146 + 100); // one event with the line pulled low, a fraction kept
    ASSERT_EQ(timers[1].irq_toggle, 1u);
    ASSERT_NE(timer_frac[1], 0u);
    timers_write(reg(1, 8), 0x1234);

    timers_write(reg(1, 4), 0xFFFFFFFFu);
    EXPECT_EQ(timers[1].mode, 0x3FFu | kTimerModeIrqLine) << "flags and high bits are not writable";
    EXPECT_EQ(timers[1].counter, 0u);
    EXPECT_EQ(timers[1].irq_toggle, 0u);
    EXPECT_EQ(timer_frac[1], 0u);
    EXPECT_EQ(timers[1].target, 0x1234u) << "the target survives a mode write";
    EXPECT_EQ(last_event().kind, kEventDeviceScheduled);
    EXPECT_EQ(last_event().source, kEventSourceTimer0 + 1);
    EXPECT_EQ(last_event().value, 0x1234u);
}

TEST_F(RootCounters, register_block_maps_offsets_and_ignores_everything_else)
{
    for (uint32_t i = 0; i < kTimerCount; ++i) setup_counter(i, kRepeat, uint16_t(0x100 + i), uint16_t(0x10 + i));
    timers_write(reg(0, 0), 0xABCD1234u); // only the low 16 bits count
    timers_write(reg(0, 8), 0x55558765u);

    struct ReadCase {
        uint32_t address;
        uint32_t value;
    };
    const ReadCase reads[] = {
        {reg(0, 0), 0x1234},
        {reg(0, 8), 0x8765},
        {reg(1, 0), 0x11},
        {reg(1, 8), 0x101},
        {reg(2, 0), 0x12},
        {reg(2, 4), kRepeat | kTimerModeIrqLine},
        {reg(2, 8), 0x102},
        {reg(1, 2), 0},         // upper half of the counter word
        {reg(1, 0xC), 0},       // no register
        {kTimersBase - 4, 0},   // below the block
        {kTimersEnd + 1, 0},    // above the block
        {0x1F801000u, 0},
    };
    for (const ReadCase& r : reads) EXPECT_EQ(timers_read(r.address), r.value) << std::hex << r.address;

    // Writes to offsets without a register or outside the block change nothing.
    uint8_t before[kTimersSectionBytes], after[kTimersSectionBytes];
    timers_snapshot_write(before);
    for (uint32_t a : {reg(0, 2), reg(1, 0xC), reg(2, 6), kTimersBase - 4, kTimersEnd + 1, 0x1F801130u}) {
        timers_write(a, 0xFFFFFFFFu);
    }
    timers_snapshot_write(after);
    EXPECT_EQ(std::memcmp(before, after, sizeof(before)), 0);
}

TEST_F(RootCounters, an_event_is_logged_with_its_counter_value)
{
    setup_counter(2, kOnTarget | kRepeat, 40, 0);
    const uint64_t seq = event_ring_seq;
    timers_advance(40);
    ASSERT_EQ(event_ring_seq, seq + 1);
    EXPECT_EQ(last_event().kind, kEventDeviceFired);
    EXPECT_EQ(last_event().source, kEventSourceTimer0 + 2);
    EXPECT_EQ(last_event().value, 40u);
    EXPECT_NE(last_event().i_stat & irq_bit(2), 0u) << "logged after the interrupt was raised";
}

// ---- distance to the next interrupt ----

struct DistanceCase {
    const char* name;
    uint32_t index;
    uint32_t mode;
    uint16_t counter;
    uint16_t target;
    uint32_t pre_advance; // builds up a fraction
    uint32_t mask;
    uint32_t expect;
};

TEST_F(RootCounters, cycles_to_irq_covers_masked_counters_with_an_event_enabled)
{
    const DistanceCase cases[] = {
        {"target", 0, kOnTarget, 0, 100, 0, 0xFFFFFFFFu, 100},
        {"no event enabled", 0, kReset, 0, 100, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"counter not in the mask", 0, kOnTarget, 0, 100, 0, 0x60, 0xFFFFFFFFu},
        {"mask 0x20 takes counter 1", 1, kOnTarget, 0, 100, 0, 0x20, 100},
        {"wrap only", 2, kOnWrap, 0xFF00, 0x10, 0, 0x40, 0x100},
        {"wrap before target", 2, kOnTarget | kOnWrap, 0xFF00, 0x10, 0, 0x40, 0x100},
        {"target before wrap", 2, kOnTarget | kOnWrap, 0xFF00, 0xFF08, 0, 0x40, 8},
        {"counter on its target", 0, kOnTarget, 9, 9, 0, 0x10, 0x10000},
        {"dot clock", 0, kSrc01 | kOnTarget, 0, 10, 0, 0x10, 50},
        {"dot clock with a fraction", 0, kSrc01 | kOnTarget, 0, 10, 3, 0x10, 47},
        {"hblank with a fraction", 1, kSrc01 | kOnTarget, 0, 2, 2000, 0x20, 2 * 2146 - 2000},
        {"system clock / 8", 2, kDiv8 | kOnTarget, 0, 4, 0, 0x40, 32},
        {"hblank round trip fits 32 bits", 1, kSrc01 | kOnWrap, 0, 0, 0, 0x20, 0x10000u * 2146u},
        {"counter 2 stopped by its sync mode", 2, kSync2Stop0 | kOnTarget | kOnWrap, 0, 4, 0, 0x40, 0xFFFFFFFFu},
        {"counter 2 sync mode 1 runs", 2, kSyncEnable | (1u << 1) | kOnTarget, 0, 4, 0, 0x40, 4},
        {"reset on target 0xFFFF reaches 0xFFFF there", 0, kReset | kOnWrap, 0xFF00, 0xFFFF, 0, 0x10, 0xFF},
        {"reset on target 0xFFFF showing it: the restart, then 0xFFFF again", 0, kReset | kOnWrap, 0xFFFF, 0xFFFF, 0,
         0x10, 0x10000},
        {"reset, counter showing its target: the restart, then the target", 0, kReset | kOnTarget, 9, 9, 0, 0x10, 10},
        {"reset below 0xFFFF never wraps", 2, kReset | kOnWrap, 0x10, 0x100, 0, 0x40, 0xFFFFFFFFu},
    };
    for (const DistanceCase& c : cases) {
        SCOPED_TRACE(c.name);
        timers_reset();
        setup_counter(c.index, c.mode | kRepeat, c.target, c.counter);
        timers_advance(c.pre_advance);
        EXPECT_EQ(timers_cycles_to_irq(c.mask), c.expect);
    }
}

TEST_F(RootCounters, cycles_to_irq_is_the_minimum_over_counters)
{
    setup_counter(0, kOnTarget | kRepeat, 300, 0);
    setup_counter(1, kOnTarget | kRepeat, 200, 0);
    setup_counter(2, kOnTarget | kRepeat, 500, 0);
    EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFFu), 200u);
    EXPECT_EQ(timers_cycles_to_irq(0x50), 300u);
    EXPECT_EQ(timers_cycles_to_irq(0x0F), 0xFFFFFFFFu);
}

TEST_F(RootCounters, cycles_to_irq_equals_one_cycle_steps_until_the_event_over_random_modes)
{
    std::mt19937 rng(20240611);
    constexpr uint32_t kMaxCycles = 200000;
    int checked = 0;
    for (int round = 0; checked < 400 && round < 20000; ++round) {
        SetUp();
        for (uint32_t i = 0; i < kTimerCount; ++i) {
            uint32_t mode = rng() & (kReset | kOnTarget | kOnWrap | kRepeat | kToggle | kSrc01 | kDiv8);
            // One in eight on 0xFFFF, where a reset on target is also the wrap.
            const uint16_t target = rng() % 8 == 0 ? 0xFFFFu : static_cast<uint16_t>(rng());
            uint16_t counter;
            switch (rng() % 4) {
            case 0: counter = static_cast<uint16_t>(target - rng() % 40); break;
            case 1: counter = static_cast<uint16_t>(0xFFFF - rng() % 40); break;
            case 2: counter = target; break;
            default: counter = static_cast<uint16_t>(rng()); break;
            }
            setup_counter(i, mode, target, counter);
            timer_frac[i] = rng() % (i == 0 ? 5 : i == 1 ? 2146 : 8);
            if (!(mode & (i == 2 ? kDiv8 : kSrc01))) timer_frac[i] = 0;
            timers[i].irq_toggle = rng() & 1;
        }
        const uint32_t mask = (rng() & 0x70) | (rng() & ~0x70u);
        const uint32_t predicted = timers_cycles_to_irq(mask);
        if (predicted != 0xFFFFFFFFu && predicted > kMaxCycles) continue; // keep the stepping short

        uint32_t toggles[kTimerCount];
        for (uint32_t i = 0; i < kTimerCount; ++i) toggles[i] = timers[i].irq_toggle;
        const uint32_t limit = predicted == 0xFFFFFFFFu ? 70000u : predicted;
        uint32_t first = 0;
        uint32_t fired_counters = 0;
        i_stat = 0;
        for (uint32_t n = 1; n <= limit && !first; ++n) {
            timers_advance(1);
            for (uint32_t i = 0; i < kTimerCount; ++i) {
                if ((mask & irq_bit(i)) && fired(i) > 0) {
                    first = n;
                    fired_counters |= 1u << i;
                }
            }
        }
        SCOPED_TRACE(testing::Message() << "round " << round << " mask 0x" << std::hex << mask << " predicted 0x"
                                        << predicted);
        if (predicted == 0xFFFFFFFFu) {
            EXPECT_EQ(first, 0u) << "an event came although none was predicted";
        } else {
            ASSERT_EQ(first, predicted);
            // The counter that fired raised its interrupt unless its line was
            // low (toggle mode releases it then).
            for (uint32_t i = 0; i < kTimerCount; ++i) {
                if (!(fired_counters & (1u << i))) continue;
                // Two events in one tick (target 0 and the wrap) pull a toggled line low either way.
                const bool raises = !(timers[i].mode & kToggle) || toggles[i] == 0 || fired(i) >= 2;
                EXPECT_EQ((i_stat & irq_bit(i)) != 0, raises) << "counter " << i;
            }
        }
        ++checked;
    }
    EXPECT_EQ(checked, 400) << "too few random cases fitted the stepping bound";
}

TEST_F(RootCounters, service_step_lands_a_counter_event_on_its_exact_cycle)
{
    // Counter 1 on the horizontal blank with a target three lines away: one
    // large charge must still stamp the event at 3 * 2,146 cycles.
    i_mask = irq_bit(1);
    setup_counter(1, kSrc01 | kReset | kOnTarget | kRepeat, 3, 0);
    setup_counter(2, kDiv8 | kReset | kOnTarget | kRepeat, 1000, 0);
    const uint64_t start = psx_cycle_count;
    psx_advance_cycles(24000);
    psx_devices_mmio_sync();

    // Each period after the first is target + 1 ticks: lines 3, 7 and 11, and
    // system-clock/8 ticks 1,000 and 2,001.
    ASSERT_EQ(fired(1), 3u);
    ASSERT_EQ(fired(2), 2u);
    std::vector<uint64_t> stamps1, stamps2;
    for (uint64_t s = event_ring_seq - 5; s < event_ring_seq; ++s) {
        const EventRingEntry& e = event_ring[s & (kEventRingSize - 1)];
        ASSERT_EQ(e.kind, kEventDeviceFired);
        (e.source == kEventSourceTimer0 + 1 ? stamps1 : stamps2).push_back(e.cycle - start);
    }
    EXPECT_EQ(stamps1, (std::vector<uint64_t>{6438, 15022, 23606}));
    EXPECT_EQ(stamps2, (std::vector<uint64_t>{8000, 16008}));
    EXPECT_NE(i_stat & irq_bit(1), 0u);
    EXPECT_NE(g_mini_cpu.cop0[kCop0Cause] & kCauseIp2, 0u);
    EXPECT_EQ(timers_read(reg(1, 0)), 3u) << "the target shows until the next line";
    EXPECT_EQ(timer_frac[1], 24000u - 23606u);
}

// ---- state section ----

// A machine with every field away from its default.
void build_busy_state()
{
    setup_counter(0, kSrc01 | kOnTarget | kRepeat | kToggle | 0x5, 0x1111, 0);
    setup_counter(1, kSrc01 | kOnWrap | kRepeat, 0x2222, 0xFFFE);
    setup_counter(2, kDiv8 | kReset | kOnTarget, 0x0010, 0);
    timers_advance(3 * 2146 + 13); // wraps counter 1, fires counter 2 once (one-shot), leaves fractions
    timers_advance(0x1111 * 5);    // counter 0 reaches its target: toggle goes to 1
}

TEST_F(RootCounters, state_section_round_trips_every_field_including_fractions)
{
    build_busy_state();
    ASSERT_EQ(timers[0].irq_toggle, 1u);
    ASSERT_NE(timer_frac[1], 0u);
    uint8_t saved[kTimersSectionBytes];
    timers_snapshot_write(saved);
    const std::vector<PsxRootCounter> records(timers, timers + kTimerCount);
    const std::vector<uint32_t> fracs(timer_frac, timer_frac + kTimerCount);

    timers_reset();
    timers_advance(999);
    ASSERT_EQ(timers_snapshot_read(saved, sizeof(saved)), 1);
    for (uint32_t i = 0; i < kTimerCount; ++i) {
        EXPECT_EQ(timers[i].counter, records[i].counter);
        EXPECT_EQ(timers[i].mode, records[i].mode);
        EXPECT_EQ(timers[i].target, records[i].target);
        EXPECT_EQ(timers[i].irq_toggle, records[i].irq_toggle);
        EXPECT_EQ(timer_frac[i], fracs[i]);
    }
    uint8_t again[kTimersSectionBytes];
    timers_snapshot_write(again);
    EXPECT_EQ(std::memcmp(saved, again, sizeof(saved)), 0);
}

TEST_F(RootCounters, state_section_has_the_fixed_little_endian_layout)
{
    std::array<uint8_t, kTimersSectionBytes> img{};
    auto put16 = [&](size_t at, uint16_t v) { img[at] = uint8_t(v), img[at + 1] = uint8_t(v >> 8); };
    auto put32 = [&](size_t at, uint32_t v) {
        for (int b = 0; b < 4; ++b) img[at + b] = uint8_t(v >> (8 * b));
    };
    put16(0, 0x0102), put16(2, 0x0304), put16(4, 0x0506);
    put32(6, kSrc01 | kOnTarget), put32(10, kSrc01 | kTimerModeReachedWrap), put32(14, kDiv8 | kToggle);
    put16(18, 0x1112), put16(20, 0x1314), put16(22, 0x1516);
    put32(24, 0), put32(28, 0), put32(32, 1);
    put32(36, 4), put32(40, 2145), put32(44, 7);
    ASSERT_EQ(timers_snapshot_read(img.data(), img.size()), 1);
    EXPECT_EQ(timers[0].counter, 0x0102u);
    EXPECT_EQ(timers[2].counter, 0x0506u);
    EXPECT_EQ(timers[1].mode, kSrc01 | kTimerModeReachedWrap);
    EXPECT_EQ(timers[2].mode, kDiv8 | kToggle);
    EXPECT_EQ(timers[1].target, 0x1314u);
    EXPECT_EQ(timers[2].irq_toggle, 1u);
    EXPECT_EQ(timer_frac[1], 2145u);

    // The restored fraction counts: one more cycle completes a line.
    timers_advance(1);
    EXPECT_EQ(timers[1].counter, 0x0305u);
    EXPECT_EQ(timer_frac[1], 0u);

    std::array<uint8_t, kTimersSectionBytes> out{};
    ASSERT_EQ(timers_snapshot_read(img.data(), img.size()), 1);
    timers_snapshot_write(out.data());
    EXPECT_EQ(out, img);
}

void put_le(uint8_t* img, size_t at, uint32_t value, int width)
{
    for (int b = 0; b < width; ++b) img[at + b] = uint8_t(value >> (8 * b));
}

// A valid image with counters 0 and 1 on their divided sources, counter 2 on
// the given mode and every fraction 0, for the fraction cases.
void divided_sources(uint8_t* img, uint32_t mode2)
{
    put_le(img, 6, kSrc01, 4);
    put_le(img, 10, kSrc01, 4);
    put_le(img, 14, mode2, 4);
    for (int i = 0; i < 3; ++i) put_le(img, 36 + 4 * i, 0, 4);
}

TEST_F(RootCounters, state_section_refuses_bad_images_and_leaves_the_counters_as_they_were)
{
    build_busy_state();
    uint8_t good[kTimersSectionBytes];
    timers_snapshot_write(good);

    struct Refusal {
        const char* name;
        size_t length;
        uint32_t mode2; // counter 2's mode for the fraction cases, else kKeep
        size_t at;      // field to spoil, or kNone
        uint32_t value;
    };
    constexpr uint32_t kKeep = ~0u;
    constexpr size_t kNone = ~size_t(0);
    const Refusal cases[] = {
        {"47 bytes", 47, kKeep, kNone, 0},
        {"49 bytes", 49, kKeep, kNone, 0},
        {"empty", 0, kKeep, kNone, 0},
        {"mode bit 13", 48, kKeep, 6, kTimerModeLive + 1},
        {"mode high bits", 48, kKeep, 14, 0x80000000u},
        {"irq_toggle bit 2", 48, kKeep, 28, 4},
        {"dot-clock fraction of 5", 48, kDiv8, 36, 5},
        {"hblank fraction of 2146", 48, kDiv8, 40, 2146},
        {"divide-by-8 fraction of 8", 48, kDiv8, 44, 8},
        {"fraction on the system clock", 48, 0, 44, 1},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> img(std::max<size_t>(c.length, kTimersSectionBytes), 0);
        std::memcpy(img.data(), good, sizeof(good));
        if (c.mode2 != kKeep) divided_sources(img.data(), c.mode2);
        if (c.length == kTimersSectionBytes) {
            ASSERT_EQ(timers_snapshot_check(img.data(), c.length), 1) << "the unspoilt image is valid";
        }
        if (c.at != kNone) put_le(img.data(), c.at, c.value, 4);
        timers_reset();
        build_busy_state();
        EXPECT_EQ(timers_snapshot_check(img.data(), c.length), 0);
        EXPECT_EQ(timers_snapshot_read(img.data(), c.length), 0);
        uint8_t now[kTimersSectionBytes];
        timers_snapshot_write(now);
        EXPECT_EQ(std::memcmp(now, good, sizeof(good)), 0) << "a refused image changed the counters";
    }
    EXPECT_EQ(timers_snapshot_read(nullptr, kTimersSectionBytes), 0);

    // The largest fraction each source can hold is accepted.
    uint8_t edge[kTimersSectionBytes];
    std::memcpy(edge, good, sizeof(edge));
    divided_sources(edge, kDiv8);
    put_le(edge, 36, 4, 4);
    put_le(edge, 40, 2145, 4);
    put_le(edge, 44, 7, 4);
    EXPECT_EQ(timers_snapshot_read(edge, sizeof(edge)), 1);
    EXPECT_EQ(timer_frac[1], 2145u);
}

} // namespace
