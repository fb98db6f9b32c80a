// Rollback netplay and rewind replay the machine from a saved state, and two
// peers let time pass in steps of different sizes (a register read, another
// device's event or a load makes a host service the devices at its own
// points). What the guest sees of a device must not depend on either. Each
// scenario here is a guest script of register writes, acknowledges and reads
// at fixed cycles, run with time passed in pieces of several sizes and with a
// machine image taken and loaded again at several points; the log of what the
// guest saw (interrupts as its interrupt check meets them, values read) must
// be the same every time.
//
// The guest model is a CPU that checks for interrupts after every piece and
// cuts a piece short where the clock says an unmasked event falls, as precise
// block slicing does.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/exceptions.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/timing/timers.h"
#include "runtime/devices/sio.h"
#include "runtime/devices/sio_internal.h"
#include "tests/runtime/devices/devices_fixture.h"
#include "tests/support/seeded_rng.h"

namespace {

using namespace devices_test;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kIstat = 0x1F801070u;
constexpr uint32_t kImask = 0x1F801074u;

// One guest action at a fixed cycle (counted from the script's start).
struct Act {
    enum Kind { kWrite, kRead, kRam } kind;
    uint64_t at;
    uint32_t address; // register, or RAM offset for kRam
    uint32_t value;   // written; for kRam the number of words summed
};

Act wr(uint64_t at, uint32_t address, uint32_t value) { return {Act::kWrite, at, address, value}; }
Act rd(uint64_t at, uint32_t address) { return {Act::kRead, at, address, 0}; }
Act ram_sum(uint64_t at, uint32_t offset, uint32_t words) { return {Act::kRam, at, offset, words}; }

using Rng = SeededRng;

// What the guest saw: (cycle from the start, what), "what" being the pending
// interrupts its check found or a value it read.
struct Seen {
    uint64_t cycle;
    char kind; // 'i' interrupts pending, 'r' register read, 'm' RAM sum
    uint32_t value;
    bool operator==(const Seen&) const = default;
};

std::string show(const std::vector<Seen>& log)
{
    std::string s;
    for (const Seen& e : log) {
        s += std::to_string(e.cycle) + e.kind + std::to_string(e.value) + " ";
    }
    return s;
}

// A whole-machine image of the parts these scenarios use, taken and loaded
// as the state code does: devices brought to the clock first, the clock and
// the interrupt sections, every device section, RAM; after a load the clock
// and exception delivery resynchronise.
struct Image {
    Bytes clock = Bytes(kPsxClockSectionBytes), irq = Bytes(kPsxIrqSectionBytes),
          timers_rec = Bytes(kTimersSectionBytes), dma = Bytes(kDmaSnapshotBytes),
          spu = Bytes(kSpuSnapshotBytes), spu_ram_copy = Bytes(kSpuRamSize), sio = Bytes(kSioRecordBytes), mdec,
          gpu, ram_copy = Bytes(kPsxRamSize);
};

Image take_image()
{
    psx_devices_sync_for_image();
    Image im;
    psx_clock_snapshot_write(im.clock.data());
    interrupts_snapshot_write(im.irq.data());
    timers_snapshot_write(im.timers_rec.data());
    dma_snapshot_write(im.dma.data());
    spu_snapshot_write(im.spu.data());
    std::memcpy(im.spu_ram_copy.data(), spu_ram, kSpuRamSize);
    sio_snapshot_write(im.sio.data());
    im.mdec.resize(mdec_snapshot_size());
    mdec_snapshot_write(im.mdec.data());
    pst_cursor measure{nullptr, nullptr, 0};
    gpu_snap_emit(&measure);
    im.gpu.resize(measure.count);
    gpu_snapshot_write(im.gpu.data());
    std::memcpy(im.ram_copy.data(), ram, kPsxRamSize);
    return im;
}

void load_image(const Image& im)
{
    ASSERT_EQ(psx_clock_snapshot_read(im.clock.data(), im.clock.size()), 1);
    ASSERT_EQ(interrupts_snapshot_read(im.irq.data(), im.irq.size()), 1);
    ASSERT_EQ(timers_snapshot_read(im.timers_rec.data(), im.timers_rec.size()), 1);
    ASSERT_EQ(dma_snapshot_read(im.dma.data(), uint32_t(im.dma.size())), 1);
    ASSERT_EQ(spu_snapshot_read(im.spu.data(), uint32_t(im.spu.size())), 1);
    std::memcpy(spu_ram, im.spu_ram_copy.data(), kSpuRamSize);
    ASSERT_EQ(sio_snapshot_read(im.sio.data(), uint32_t(im.sio.size())), 1);
    ASSERT_EQ(mdec_snapshot_read(im.mdec.data(), uint32_t(im.mdec.size())), 1);
    ASSERT_EQ(gpu_snapshot_read(im.gpu.data(), uint32_t(im.gpu.size())), 1);
    std::memcpy(ram, im.ram_copy.data(), kPsxRamSize);
    psx_cycles_resync_after_restore(&g_mini_cpu);
    interrupts_resync_after_restore();
}

// How time passes: pieces of `piece` cycles; at the cycles in `saves` (from
// the start) an image is taken, the machine runs `ahead` cycles on with
// acknowledges of everything, and the image is loaded again.
struct Steps {
    uint32_t piece;
    std::vector<uint64_t> saves;
    uint64_t ahead = 30011;
};

std::string describe(const Steps& s)
{
    std::string d = "pieces of " + std::to_string(s.piece);
    for (uint64_t at : s.saves) d += ", loaded at " + std::to_string(at);
    return d;
}

class StepSplit : public DevicesTest {
protected:
    uint64_t start_ = 0;
    uint32_t seen_pending_ = 0;
    std::vector<Seen> log_;

    uint64_t now() const { return psx_current_time() - start_; }

    void observe()
    {
        const uint32_t pending = i_stat & i_mask & kIrqLiveBits;
        if (pending != seen_pending_) {
            seen_pending_ = pending;
            log_.push_back({now(), 'i', pending});
        }
    }

    // Lets time pass up to `until` in pieces, cut where the clock's answer
    // to "when is the next unmasked event" falls inside one.
    void pass(uint64_t until, uint32_t piece)
    {
        while (now() < until) {
            uint64_t n = std::min<uint64_t>(piece, until - now());
            const uint32_t due = cycles_to_next_event();
            if (due < n) n = std::max<uint32_t>(due, 1u);
            psx_cyc_charge(uint32_t(n));
            observe();
        }
    }

    void act(const Act& a)
    {
        switch (a.kind) {
        case Act::kWrite: psx_write_word(a.address, a.value); break;
        case Act::kRead: log_.push_back({now(), 'r', psx_read_word(a.address)}); break;
        case Act::kRam: {
            uint32_t sum = 0;
            for (uint32_t i = 0; i < a.value; ++i) sum = sum * 31u + ram_word(a.address + 4 * i);
            log_.push_back({now(), 'm', sum});
            break;
        }
        }
        observe();
    }

    // The script from a fresh machine (after `setup`), time passing as
    // `steps` says; ends `tail` cycles after the last action.
    std::vector<Seen> run(void (*setup)(), const std::vector<Act>& script, const Steps& steps, uint64_t tail)
    {
        mini_host_reset();
        gpu_write_gp1(0);
        setup();
        psx_devices_mmio_sync();
        start_ = psx_current_time();
        seen_pending_ = 0;
        log_.clear();
        size_t next_save = 0;
        const uint64_t end = script.empty() ? tail : script.back().at + tail;
        size_t i = 0;
        while (true) {
            uint64_t target = i < script.size() ? script[i].at : end;
            if (next_save < steps.saves.size()) target = std::min(target, steps.saves[next_save]);
            pass(target, steps.piece);
            if (next_save < steps.saves.size() && now() >= steps.saves[next_save]) {
                const Image im = take_image();
                const size_t kept = log_.size();
                const uint32_t pending = seen_pending_;
                // Ahead: the machine runs on and the guest acknowledges
                // everything, as a peer that predicted differently would.
                const uint64_t back = now() + steps.ahead;
                while (now() < back) {
                    pass(std::min(back, now() + 4099), 4099);
                    psx_write_word(kIstat, 0);
                    psx_write_word(kDicr, psx_read_word(kDicr));
                }
                load_image(im);
                log_.resize(kept);
                seen_pending_ = pending;
                ++next_save;
                continue;
            }
            if (i < script.size()) {
                act(script[i++]);
                continue;
            }
            if (now() >= end) break;
        }
        return log_;
    }

    // Runs the script once in one big step, then under every other plan, and
    // expects the same log each time; returns the first.
    std::vector<Seen> expect_same_everywhere(void (*setup)(), const std::vector<Act>& script, uint64_t tail,
                                             const std::vector<uint64_t>& save_points)
    {
        const std::vector<Seen> through = run(setup, script, Steps{1u << 30, {}}, tail);
        EXPECT_FALSE(through.empty());
        std::vector<Steps> plans = {{4099, {}}, {997, {}}, {64, {}}, {1, {}}};
        for (uint64_t at : save_points) {
            plans.push_back({1u << 30, {at}});
            plans.push_back({997, {at}});
        }
        plans.push_back({4099, save_points});
        for (const Steps& s : plans) {
            SCOPED_TRACE(describe(s));
            const std::vector<Seen> again = run(setup, script, s, tail);
            EXPECT_EQ(show(again), show(through));
        }
        return through;
    }
};

void no_setup() {}

// ---- root counters ----

// Counter 2 on the system clock / 8 with a target, counter 0 one-shot on the
// system clock, counter 1 on the horizontal blank wrapping: the guest
// programs them, acknowledges each interrupt at fixed cycles and reads the
// counters and the modes (whose reached flags clear on reading).
TEST_F(StepSplit, root_counter_interrupts_come_on_their_cycles_whatever_the_steps_and_loads)
{
    const uint32_t t0 = 0x1F801100u, t1 = 0x1F801110u, t2 = 0x1F801120u;
    const std::vector<Act> script = {
        wr(100, kImask, 0x70u),
        wr(200, t2 + 8, 1000),
        wr(210, t2 + 4, kTimerModeSourceDiv8 | kTimerModeResetOnTarget | kTimerModeIrqOnTarget | kTimerModeRepeat),
        wr(5000, t0 + 8, 7000),
        wr(5010, t0 + 4, kTimerModeIrqOnTarget),
        wr(9000, kIstat, ~0x40u),
        rd(9100, t2),
        rd(9200, t2 + 4),
        wr(15000, kIstat, ~0x10u),
        wr(16000, kIstat, ~0x40u),
        wr(20000, t1 + 0, 0xFFF0),
        wr(20010, t1 + 4, kTimerModeSourceLow | kTimerModeIrqOnWrap | kTimerModeRepeat | kTimerModeToggle),
        wr(20020, t1 + 0, 0xFFF8),
        rd(30000, t0),
        rd(30010, t0 + 4),
        wr(40000, kIstat, 0),
        rd(40100, t1 + 4),
        wr(60000, kIstat, 0),
        // Counter 2 stops; counter 0 gets a near target while no other
        // event is due for the rest of the frame.
        wr(70000, t2 + 4, 0),
        wr(70010, kIstat, 0),
        wr(80000, t0 + 8, 2500),
        wr(80010, t0 + 4, kTimerModeIrqOnTarget | kTimerModeResetOnTarget | kTimerModeRepeat),
        wr(85000, kIstat, ~0x10u),
        rd(85010, t0 + 4),
    };
    expect_same_everywhere(no_setup, script, 30000, {205, 5005, 5020, 12000, 20015, 30005, 80005, 80015});
}

// ---- DMA ----

// A GPU block of NOP words, an SPU block, an ordering-table clear and DICR
// acknowledges: completions interrupt on their cycles.
TEST_F(StepSplit, dma_completions_come_on_their_cycles_whatever_the_steps_and_loads)
{
    const std::vector<Act> script = {
        wr(10, kImask, 1u << kIrqDma),
        wr(20, kDpcr, kAllChannelsOn),
        wr(30, kDicr, 0x00FF0000u | (1u << 23)),
        wr(100, madr_of(2), 0x1000),
        wr(110, bcr_of(2), 0x00010000u | 300),
        wr(120, chcr_of(2), kStart | kBlock | kToDevice),
        wr(1000, kDicr, 0x00FF0000u | (1u << 23) | (1u << 26)),
        wr(1010, kIstat, 0),
        wr(2000, madr_of(4), 0x2000),
        wr(2010, bcr_of(4), 0x00020010u),
        wr(2020, chcr_of(4), kStart | kBlock | kToDevice),
        rd(2030, chcr_of(4)),
        wr(5000, madr_of(6), 0x3000 + 4 * 63),
        wr(5010, bcr_of(6), 64),
        wr(5020, chcr_of(6), kStart | 0x10000000u),
        ram_sum(5030, 0x3000, 64),
        rd(5040, kDicr),
        wr(5050, kDicr, 0x00FF0000u | (1u << 23) | 0x7F000000u),
        wr(5060, kIstat, 0),
        rd(5200, kDicr),
        wr(6000, kDicr, 0x00FF0000u | (1u << 23) | 0x7F000000u),
        wr(6010, kIstat, 0),
        wr(7000, chcr_of(2), kStart | kBlock | kToDevice),
        wr(7500, kDicr, 0x00FF0000u | (1u << 23) | 0x7F000000u),
        wr(7510, kIstat, 0),
    };
    expect_same_everywhere(no_setup, script, 30000, {125, 200, 2025, 3000, 7005});
}

// ---- MDEC through DMA ----

constexpr uint32_t kMdecData = 0x1F801820u;
constexpr uint32_t kMdecCtrl = 0x1F801824u;

// Monochrome decodes of 8 blocks: one the guest feeds word by word through
// the data port while channel 1 takes the output, one fed by channel 0 from
// RAM at 0x10000 into channel 1, and two fed by channel 0 whose output the
// guest reads from the data port, the second command waiting for the first's
// output to be read.
void mdec_setup()
{
    const std::vector<uint32_t> words = mono_decode_words(8);
    for (uint32_t i = 0; i < 2 * words.size(); ++i) put_ram_word(0x10000 + 4 * i, words[i % words.size()]);
}

TEST_F(StepSplit, mdec_transfers_finish_on_their_cycles_whatever_the_steps_and_loads)
{
    const std::vector<uint32_t> words = mono_decode_words(8);
    std::vector<Act> script = {
        wr(100, kDpcr, kAllChannelsOn),
        wr(110, kDicr, (1u << 23) | (3u << 16)),
        wr(120, kImask, 1u << kIrqDma),
        wr(130, kMdecCtrl, 0x60000000u),
        wr(200, madr_of(1), 0x40000),
        wr(210, bcr_of(1), (8u << 16) | 16u),
        wr(220, chcr_of(1), kStart | kBlock),
    };
    for (uint32_t i = 0; i < words.size(); ++i) script.push_back(wr(300 + 10 * i, kMdecData, words[i]));
    const std::vector<Act> rest = {
        rd(2900, kMdecCtrl),
        rd(2910, madr_of(1)),
        wr(3000, kDicr, (1u << 23) | (3u << 16) | 0x7F000000u),
        wr(3010, kIstat, 0),
        wr(3100, madr_of(1), 0x40800),
        wr(3110, bcr_of(1), (8u << 16) | 16u),
        wr(3120, chcr_of(1), kStart | kBlock),
        wr(3200, madr_of(0), 0x10000),
        wr(3210, bcr_of(0), uint32_t(words.size())),
        wr(3220, chcr_of(0), kStart | kToDevice),
        rd(3300, madr_of(0)),
        rd(3400, madr_of(1)),
        rd(3500, kMdecCtrl),
        wr(8000, kDicr, (1u << 23) | (3u << 16) | 0x7F000000u),
        wr(8010, kIstat, 0),
        ram_sum(8100, 0x40000, 256),
        ram_sum(8110, 0x40800, 256),
        wr(9000, madr_of(0), 0x10000),
        wr(9010, bcr_of(0), 2 * uint32_t(words.size())),
        wr(9020, chcr_of(0), kStart | kToDevice),
    };
    script.insert(script.end(), rest.begin(), rest.end());
    for (uint32_t i = 0; i < 8 * 16; ++i) script.push_back(rd(9100 + 20 * i, kMdecData));
    script.push_back(rd(12000, madr_of(0)));
    expect_same_everywhere(mdec_setup, script, 20000, {225, 350, 385, 1500, 3150, 3215, 3225, 4000, 9050, 11645});
}

// ---- controller port ----

constexpr uint32_t kSioData = 0x1F801040u;
constexpr uint32_t kSioStat = 0x1F801044u;
constexpr uint32_t kSioCtrl = 0x1F80104Au;

void pad_setup()
{
    mini_host_plug_pad(0, 0xFE7Fu);
}

// A digital pad read byte by byte, each byte sent a while after the previous
// acknowledge, with the acknowledges taken at fixed cycles; the second poll
// sends its bytes back to back, the next one written while a byte shifts.
TEST_F(StepSplit, pad_bytes_and_acknowledges_come_on_their_cycles_whatever_the_steps_and_loads)
{
    const uint8_t poll[] = {0x01, 0x42, 0x00, 0x00, 0x00};
    std::vector<Act> script = {wr(100, kImask, 1u << kIrqSio), wr(200, kSioCtrl, 0x1003u)};
    uint64_t t = 1000;
    for (uint8_t b : poll) {
        script.push_back(wr(t, kSioData, b));
        script.push_back(rd(t + 1500, kSioStat));
        script.push_back(wr(t + 1510, kIstat, ~0x80u));
        script.push_back(wr(t + 1520, kSioCtrl, 0x1013u));
        script.push_back(rd(t + 1530, kSioData));
        t += 2000;
    }
    script.push_back(wr(t, kSioCtrl, 0));
    t += 5000;
    script.push_back(wr(t, kSioCtrl, 0x1003u));
    for (int i = 0; i < 5; ++i) {
        script.push_back(wr(t + 10 + 600 * i, kSioData, poll[i]));
        script.push_back(rd(t + 20 + 600 * i, kSioStat));
        script.push_back(rd(t + 30 + 600 * i, kSioData));
        script.push_back(wr(t + 40 + 600 * i, kIstat, ~0x80u));
        script.push_back(wr(t + 50 + 600 * i, kSioCtrl, 0x1013u));
    }
    script.push_back(wr(t + 8000, kSioCtrl, 0));
    expect_same_everywhere(pad_setup, script, 10000, {1005, 2090, 2260, 3100, 9000, 16100, 16700, 17400});
}

// A card sector read, the guest late with some acknowledges of interrupt 7
// (so the card's acknowledge waits and tries again every 16 cycles) and
// sending some bytes before the previous one was acknowledged.
void card_setup()
{
    static std::vector<uint8_t> image(kMemcardBytes);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 13 + (i >> 7));
    mini_host_insert_card(0, image.data(), "");
}

TEST_F(StepSplit, a_card_read_with_late_acknowledges_sees_the_same_whatever_the_steps_and_loads)
{
    std::vector<Act> script = {wr(10, kImask, 1u << kIrqSio), wr(20, kSioCtrl, 0x1003u)};
    std::vector<uint8_t> bytes = {0x81, 'R', 0x00, 0x00, 0x00, 0x05};
    bytes.resize(bytes.size() + 4 + 128 + 2, 0x00);
    uint64_t t = 100;
    Rng r{77};
    for (size_t i = 0; i < bytes.size(); ++i) {
        script.push_back(wr(t, kSioData, bytes[i]));
        const uint64_t answered = t + 1100 + r.below(900);
        script.push_back(rd(answered, kSioStat));
        script.push_back(rd(answered + 5, kSioData));
        if (r.below(3) != 0) {
            script.push_back(wr(answered + 10, kSioCtrl, 0x1013u));
            script.push_back(wr(answered + 15, kIstat, ~0x80u));
        }
        t = answered + 20 + r.below(300);
    }
    script.push_back(wr(t + 3000, kSioCtrl, 0));
    script.push_back(wr(t + 3010, kIstat, 0));
    expect_same_everywhere(card_setup, script, 10000, {3000, 20011, 61234, 150007, t / 2 + 3});
}

// A byte's shift ends on the very cycle an earlier acknowledge is due (as
// when a deferred card acknowledge, retried every 16 cycles, meets it), with
// the next byte already buffered: the acknowledge comes on that cycle, and
// the step after it must not take the following byte's cycles with it,
// whatever its size. The same from a record saved on that cycle before,
// which holds the acknowledge still due.
void shifting_with_next_buffered()
{
    mini_host_plug_pad(0, 0xFE7Fu);
    sio_write(kSioCtrl, 0x1003u);
    sio_write(kSioData, 0x00u); // shifts for 1,088 cycles; nothing acknowledges it
    sio_write(kSioData, 0x00u); // buffered behind it
    sio_pending_ack_irq_en = 1;
    sio_pending_ack = 1;
}

void ack_due_with_the_shift_end()
{
    shifting_with_next_buffered();
    sio_ack_remaining = int(kSioShiftCycles);
}

void ack_left_due_by_an_older_record()
{
    shifting_with_next_buffered();
    sio_ack_remaining = 0;
}

TEST_F(StepSplit, two_port_events_on_one_cycle_leave_the_next_byte_on_its_cycle)
{
    std::vector<Act> script = {wr(0, kImask, 1u << kIrqSio)};
    for (uint64_t t = 1000; t < 4000; t += 150) {
        script.push_back(rd(t, kSioStat));
        script.push_back(wr(t + 10, kIstat, ~0x80u));
        script.push_back(wr(t + 20, kSioCtrl, 0x1013u));
    }
    const struct {
        void (*setup)();
        const char* name;
        uint64_t irq_at;
    } cases[] = {
        {ack_due_with_the_shift_end, "due with the shift end", kSioShiftCycles},
        {ack_left_due_by_an_older_record, "left due by a record", 1}, // the first step presents it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Seen> seen = expect_same_everywhere(c.setup, script, 3000, {500, 1088, 1089, 1200});
        std::vector<Seen> irqs;
        for (const Seen& e : seen) {
            if (e.kind == 'i') irqs.push_back(e);
        }
        ASSERT_FALSE(irqs.empty());
        EXPECT_EQ(show({irqs.front()}), show({Seen{c.irq_at, 'i', 1u << kIrqSio}}));
    }
}

// ---- vertical blank, GPU status, SPU ----

// Three frames with the vertical blank acknowledged at fixed cycles, the GPU
// status (its odd-frame bit) and counter 1 on the horizontal blank read
// around each blank, and the SPU's transfer interrupt from the FIFO and from
// DMA channel 4.
TEST_F(StepSplit, frames_gpu_status_and_spu_interrupts_come_on_their_cycles_whatever_the_steps_and_loads)
{
    constexpr uint32_t kGpustat = 0x1F801814u;
    constexpr uint32_t kSpuIrqAddr = 0x1F801DA4u, kSpuTransferAddr = 0x1F801DA6u, kSpuFifo = 0x1F801DA8u,
                       kSpuCnt = 0x1F801DAAu, kSpuStat = 0x1F801DAEu;
    std::vector<Act> script = {
        wr(10, kImask, (1u << kIrqVblank) | (1u << kIrqSpu) | (1u << kIrqDma) | 0x20u),
        wr(20, 0x1F801114u, kTimerModeSourceLow | kTimerModeIrqOnTarget | kTimerModeRepeat),
        wr(30, 0x1F801118u, 100),
        wr(40, kDpcr, kAllChannelsOn),
        wr(50, kDicr, (1u << 23) | (1u << 20)),
        wr(1000, kSpuIrqAddr, 0x40),
        wr(1010, kSpuCnt, 0x0040),
        wr(1020, kSpuTransferAddr, 0x3E),
        wr(1030, kSpuFifo, 0x1234),
        wr(1040, kSpuFifo, 0x5678),
        rd(1050, kSpuStat),
        wr(2000, kSpuCnt, 0),
        wr(2010, kIstat, ~(1u << kIrqSpu)),
        wr(2020, kSpuCnt, 0x0040),
        wr(2030, kSpuIrqAddr, 0x100),
        wr(2040, kSpuTransferAddr, 0xF0),
        wr(2050, madr_of(4), 0x8000),
        wr(2060, bcr_of(4), 0x00040010u),
        wr(2070, chcr_of(4), kStart | kBlock | kToDevice),
        rd(2080, kSpuStat),
    };
    for (uint64_t frame = 1; frame <= 3; ++frame) {
        const uint64_t v = frame * kPsxCyclesPerFrame;
        script.push_back(rd(v - 5, kGpustat));
        script.push_back(rd(v - 4, 0x1F801110u));
        script.push_back(rd(v + 300, kGpustat));
        script.push_back(wr(v + 310, kIstat, 0));
        script.push_back(rd(v + 320, 0x1F801110u));
        script.push_back(wr(v + 330, kDicr, (1u << 23) | (1u << 20) | 0x7F000000u));
    }
    expect_same_everywhere(no_setup, script, 5000,
                           {1035, 2075, kPsxCyclesPerFrame - 1, kPsxCyclesPerFrame + 305, 2 * kPsxCyclesPerFrame});
}

// ---- random lives ----

// A guest that programs the counters at random (any mode, near and far
// targets, counter values near the wrap), starts DMA transfers, changes
// I_MASK and acknowledges at random cycles, reading registers in between.
std::vector<Act> random_life(uint64_t seed)
{
    Rng r{seed};
    std::vector<Act> script = {wr(0, kDpcr, kAllChannelsOn), wr(1, kDicr, 0x00FF0000u | (1u << 23))};
    uint64_t t = 10;
    for (int i = 0; i < 80; ++i) {
        t += 1 + (r.below(4) == 0 ? r.below(40000) : r.below(2000));
        const uint32_t counter = 0x1F801100u + 0x10u * r.below(3);
        switch (r.below(10)) {
        case 0: script.push_back(wr(t, counter + 4, r.below(0x400))); break;
        case 1: script.push_back(wr(t, counter + 8, r.below(2) ? r.below(3000) : r.next() & 0xFFFFu)); break;
        case 2: script.push_back(wr(t, counter, r.below(2) ? 0xFFFFu - r.below(2000) : r.below(3000))); break;
        case 3: script.push_back(rd(t, counter + r.below(3) * 4)); break;
        case 4: script.push_back(wr(t, kImask, r.next() & 0x7FFu)); break;
        case 5: script.push_back(wr(t, kIstat, r.next())); break;
        case 6: {
            const int ch = r.below(2) ? 2 : 4;
            script.push_back(wr(t, madr_of(ch), 0x1000u + 4 * r.below(0x100)));
            script.push_back(wr(t + 1, bcr_of(ch), 0x00010000u | (1 + r.below(600))));
            script.push_back(wr(t + 2, chcr_of(ch), kStart | kBlock | kToDevice));
            t += 2;
            break;
        }
        case 7: script.push_back(wr(t, kDicr, 0x00FF0000u | (1u << 23) | (r.next() & 0x7F000000u))); break;
        case 8: script.push_back(rd(t, kDicr)); break;
        default: script.push_back(rd(t, kIstat)); break;
        }
    }
    return script;
}

TEST_F(StepSplit, random_counter_and_dma_lives_see_the_same_whatever_the_steps_and_loads)
{
    for (uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::vector<Act> script = random_life(seed);
        const uint64_t end = script.back().at;
        expect_same_everywhere(no_setup, script, 20000, {end / 7, end / 3 + 1, end / 2 + 13, end * 5 / 6});
    }
}

} // namespace
