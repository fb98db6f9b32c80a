// Device register dispatch: the catch-up of every device before any register
// access, routing with byte and half-word lanes, open bus, and the interrupt
// controller's I_STAT and I_MASK.
#include <gtest/gtest.h>

#include "runtime/core/machine_links.h"
#include "runtime/core/psx_core.h"
#include "runtime/core/timing/timers.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/sio.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

// Channel 2 sends 17 NOP words from RAM and completes 17 cycles later, with
// its DICR interrupt and the master enable on.
uint32_t arm_gpu_completion(void)
{
    dma_write_masked(0x1F8010F4u, 0x00840000u, 0xFFFFFFFFu); // DICR: channel 2, master
    dma_write_masked(0x1F8010F0u, 1u << 11, 0xFFFFFFFFu);   // DPCR: channel 2 on
    dma_write_masked(0x1F8010A4u, 0x00010011u, 0xFFFFFFFFu); // BCR: 17 words x 1
    dma_write_masked(0x1F8010A8u, 0x01000201u, 0xFFFFFFFFu); // CHCR: block, to GPU, start
    return 17;
}

// A monochrome decode of one DC-only block leaves 64 bytes, which channel 1
// drains at 14 cycles a word.
uint32_t arm_mdec_drain(void)
{
    write_data(0x28000001u); // decode, 8-bit monochrome, one parameter word
    write_data(0xFE000000u); // DC 0, end of block
    dma_write_masked(0x1F8010F0u, 1u << 7, 0xFFFFFFFFu);    // DPCR: channel 1 on
    dma_write_masked(0x1F801094u, 16u, 0xFFFFFFFFu);        // BCR: 16 words
    dma_write_masked(0x1F801098u, 0x01000000u, 0xFFFFFFFFu); // CHCR: to RAM, start
    return 16 * 14;
}

class MmioTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mini_host_reset();
        gpu_write_gp1(0x00000000u); // the GPU front end is real: start it from reset
        psx_devices_service_to_now();
        g_stub.read_value = 0x87654321u;
        g_stub.calls.clear();
        g_io_openbus_reads = g_io_openbus_writes = 0;
    }
};

// W16 is the game host's half-word store (the mini host's write16): the bus
// has none of its own.
enum Op { R32, R16, R8, W32, W16, W8 };

uint32_t access(Op op, uint32_t address, uint32_t value = 0)
{
    switch (op) {
    case R32: return psx_read_word(address);
    case R16: return psx_read_half(address);
    case R8: return psx_read_byte(address);
    case W32: psx_write_word(address, value); return 0;
    case W16: g_mini_cpu.write16(address, static_cast<uint16_t>(value)); return 0;
    case W8: psx_write_byte(address, static_cast<uint8_t>(value)); return 0;
    }
    return 0;
}

TEST_F(MmioTest, every_register_access_first_brings_the_devices_to_the_current_cycle)
{
    struct Case {
        const char* device;
        Op op;
        uint32_t address;
        const char* entry; // the device entry point the access reaches
    } cases[] = {
        {"CD-ROM", R8, 0x1F801801u, "cdrom_read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        g_stub.calls.clear();
        const uint64_t before = psx_cycle_count;
        psx_cyc_charge(10); // batched: the devices have not seen these cycles
        uint32_t acc = 7;
        g_psx_cyc_local_acc = &acc; // nor the running block's own
        access(c.op, c.address, 0x5A);
        g_psx_cyc_local_acc = nullptr;
        ASSERT_FALSE(g_stub.calls.empty());
        uint64_t advanced = 0;
        size_t i = 0;
        for (; i < g_stub.calls.size() && g_stub.calls[i].what == "cdrom_advance"; ++i) {
            advanced += g_stub.calls[i].arg0;
        }
        EXPECT_EQ(advanced, 17u);
        // The first call after the catch-up is the register access itself.
        ASSERT_LT(i, g_stub.calls.size());
        EXPECT_EQ(g_stub.calls[i].what, c.entry);
        EXPECT_EQ(g_stub.calls[i].clock, before + 17);
    }

    // DMA and MDEC are real: each case puts a transfer's event on the last
    // pending cycle, so only an access made after the whole catch-up sees it.
    // (The SPU has no state that moves with time, whatever the store width.)
    struct DeviceCase {
        const char* register_name;
        Op op;
        uint32_t address;
        uint32_t value;
        uint32_t (*arm)(void); // sets up the event; returns the cycles to it
        bool (*saw_the_event)(uint32_t got);
    } device_cases[] = {
        // A GPU block of 17 NOP words completes 17 cycles after its start
        // and flags channel 2 in DICR, which raises the master flag.
        {"DICR", R32, 0x1F8010F4u, 0, arm_gpu_completion, [](uint32_t got) { return got == 0x84840000u; }},
        // Writing the flag's bit acknowledges it only when it is set by then.
        {"DICR flag byte", W8, 0x1F8010F7u, 0x04u, arm_gpu_completion,
         [](uint32_t) { return dma_read(0x1F8010F4u) == 0x00840000u; }},
        // MDEC output drained by channel 1 at 14 cycles a word: the status
        // reads "output empty" once the last of 16 words has gone.
        {"MDEC status", R32, 0x1F801824u, 0, arm_mdec_drain, [](uint32_t got) { return (got >> 31) == 1u; }},
    };
    for (const DeviceCase& c : device_cases) {
        SCOPED_TRACE(c.register_name);
        mini_host_reset();
        gpu_write_gp1(0x00000000u);
        psx_devices_service_to_now();
        const uint32_t due = c.arm();
        const uint64_t before = psx_cycle_count;
        psx_cyc_charge(10);
        uint32_t acc = due - 10;
        g_psx_cyc_local_acc = &acc;
        const uint32_t got = access(c.op, c.address, c.value);
        g_psx_cyc_local_acc = nullptr;
        EXPECT_TRUE(c.saw_the_event(got));
        EXPECT_EQ(psx_cycle_count, before + due);
    }

    // The GPU front end is real and logs nothing, so a vertical blank is put
    // on the last pending cycle: only an access made after the whole
    // catch-up (block cycles included) sees the tick, which flips `lcf` from
    // 1 to 0 and starts a new frame of drawing-offset statistics.
    struct GpuCase {
        const char* port;
        Op op;
        uint32_t address;
        uint32_t value;
        bool (*saw_the_tick)(uint32_t got);
    } gpu_cases[] = {
        {"GPUSTAT", R32, 0x1F801814u, 0, [](uint32_t got) { return (got >> 31) == 0u; }},
        // GP1(00h) clears lcf: a tick after the reset would set it again.
        {"GP1", W32, 0x1F801814u, 0x00000000u, [](uint32_t) { return lcf == 0; }},
        // An E5h after the tick counts in the new frame, one before it in the old.
        {"GP0", W32, 0x1F801810u, 0xE5000000u, [](uint32_t) { return g_doff_cnt_this == 1u; }},
    };
    for (const GpuCase& c : gpu_cases) {
        SCOPED_TRACE(c.port);
        lcf = 1;
        cycles_since_vblank = kPsxCyclesPerFrame - 17;
        g_stub.calls.clear();
        const uint64_t before = psx_cycle_count;
        const uint64_t raised = g_vblank_raise_count;
        psx_cyc_charge(10);
        uint32_t acc = 7;
        g_psx_cyc_local_acc = &acc;
        const uint32_t got = access(c.op, c.address, c.value);
        g_psx_cyc_local_acc = nullptr;
        EXPECT_EQ(g_vblank_raise_count, raised + 1);
        EXPECT_TRUE(c.saw_the_tick(got));
        EXPECT_EQ(psx_cycle_count, before + 17);
        uint64_t advanced = 0;
        for (const StubCall& call : g_stub.calls) {
            if (call.what == "cdrom_advance") advanced += call.arg0;
        }
        EXPECT_EQ(advanced, 17u);
    }

    // The serial port is real as well: a byte whose shift ends on the last
    // pending cycle (block cycles included) shows only to an access made
    // after the whole catch-up.
    struct SioCase {
        const char* port;
        Op op;
        uint32_t address;
        uint32_t value;
        bool (*saw_the_end)(uint32_t got);
    } sio_cases[] = {
        {"STAT", R16, 0x1F801044u, 0, [](uint32_t got) { return (got & kSioStatTxDone) != 0; }},
        // A DATA store after the shift starts a new one instead of waiting behind it.
        {"DATA store", W8, 0x1F801040u, 0x42, [](uint32_t) { return sio_shift_remaining == int(kSioShiftCycles); }},
        // The I_STAT read ticks the port; the acknowledge lies 170 cycles on.
        {"I_STAT", R32, 0x1F801070u, 0, [](uint32_t) { return sio_pending_ack == 1; }},
    };
    for (const SioCase& c : sio_cases) {
        SCOPED_TRACE(c.port);
        sio_reset();
        mini_host_plug_pad(0);
        sio_write(0x1F80104Au, 0x1003u); // select, transmit and interrupt enable
        sio_write(0x1F801040u, 0x01u);
        sio_shift_remaining = 17;
        psx_devices_mmio_sync();
        psx_cyc_charge(10);
        uint32_t acc = 7;
        g_psx_cyc_local_acc = &acc;
        const uint32_t got = access(c.op, c.address, c.value);
        g_psx_cyc_local_acc = nullptr;
        EXPECT_TRUE(c.saw_the_end(got));
    }
}

TEST_F(MmioTest, root_counters_read_through_the_bus_include_batched_cycles)
{
    timers_write(0x1F801104u, 0);
    psx_cyc_charge(30);
    EXPECT_EQ(psx_read_half(0x1F801100u), 30u);
}

TEST_F(MmioTest, registers_route_with_their_lanes_and_open_bus)
{
    struct Case {
        const char* name;
        Op op;
        uint32_t address;
        uint32_t value;
        uint32_t expected;       // for reads
        const char* entry;       // device entry point reached, or "" for none
        uint32_t entry_arg0;     // its address argument
        uint32_t entry_arg1;     // its value argument (writes)
        uint64_t openbus_reads;  // counted open-bus reads
        uint64_t openbus_writes; // counted open-bus writes
    } cases[] = {
        {"dma channel word misaligned", R32, 0x1F801082u, 0, 0, "", 0, 0, 1, 0},
        {"dma past DICR", R32, 0x1F8010F8u, 0, 0, "", 0, 0, 1, 0},
        {"cdrom word", R32, 0x1F801802u, 0, 0x21u, "cdrom_read", 0x1F801802u, 0, 0, 0},
        // Only the data port answers half-word reads (tested with the drive).
        {"cdrom half off the data port is open bus", R16, 0x1F801800u, 0, 0, "", 0, 0, 1, 0},
        {"cdrom byte store", W8, 0x1F801803u, 0x1F, 0, "cdrom_write", 0x1F801803u, 0x1F, 0, 0},
        {"mdec word off register", R32, 0x1F801828u, 0, 0, "", 0, 0, 1, 0},
        {"mdec word store off register", W32, 0x1F801822u, 5, 0, "", 0, 0, 0, 1},
        {"spu byte is open bus", R8, 0x1F801C04u, 0, 0, "", 0, 0, 1, 0},
        {"expansion 2 word, uncounted", R32, 0x1F802000u, 0, 0, "", 0, 0, 0, 0},
        {"expansion 2 half is open bus", R16, 0x1F802000u, 0, 0, "", 0, 0, 1, 0},
        {"expansion 2 store, uncounted", W32, 0x1F802041u, 1, 0, "", 0, 0, 0, 0},
        {"hole between devices", R32, 0x1F801200u, 0, 0, "", 0, 0, 1, 0},
        {"hole store", W8, 0x1F803000u, 1, 0, "", 0, 0, 0, 1},
        {"timer byte read is open bus", R8, 0x1F801100u, 0, 0, "", 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_stub.calls.clear();
        g_io_openbus_reads = g_io_openbus_writes = 0;
        const uint32_t got = access(c.op, c.address, c.value);
        if (c.op == R32 || c.op == R16 || c.op == R8) {
            EXPECT_EQ(got, c.expected);
        }
        std::vector<StubCall> device;
        for (const StubCall& s : g_stub.calls) {
            if (s.what != "cdrom_advance" && s.what != "dma_advance") device.push_back(s);
        }
        if (c.entry[0] == '\0') {
            EXPECT_TRUE(device.empty()) << device.front().what;
        } else {
            ASSERT_EQ(device.size(), 1u);
            EXPECT_EQ(device[0].what, c.entry);
            EXPECT_EQ(device[0].arg0, c.entry_arg0);
            EXPECT_EQ(device[0].arg1, c.entry_arg1);
        }
        EXPECT_EQ(g_io_openbus_reads, c.openbus_reads);
        EXPECT_EQ(g_io_openbus_writes, c.openbus_writes);
    }

    // The serial port is real: its registers hold MODE 0x4D21, CTRL 0x2000 and
    // the STAT of a port at rest.
    struct SioCase {
        const char* name;
        Op op;
        uint32_t address;
        uint32_t value;
        uint32_t expected; // for reads; for the store, MODE afterwards
        uint64_t openbus_reads;
    } sio_cases[] = {
        {"sio word", R32, 0x1F801044u, 0, 0x0005u, 0},
        {"sio half", R16, 0x1F80104Au, 0, 0x2000u, 0},
        {"sio byte, MODE low", R8, 0x1F801048u, 0, 0x21u, 0},
        {"sio byte, MODE high", R8, 0x1F801049u, 0, 0x4Du, 0},
        {"sio byte, CTRL high", R8, 0x1F80104Bu, 0, 0x20u, 0},
        {"sio byte, STAT bits 8-15", R8, 0x1F801045u, 0, 0x00u, 0},
        {"sio byte, second port", R8, 0x1F801050u, 0, 0, 1},
        {"sio word, second port", R32, 0x1F801054u, 0, 0, 0},
        {"sio byte store to MODE", W8, 0x1F801048u, 0xAB, 0x00ABu, 0},
        {"sio byte store to MODE's high byte", W8, 0x1F801049u, 0xAB, 0xAB00u, 0},
        {"sio byte store to CTRL leaves MODE", W8, 0x1F80104Au, 0xAB, 0x4D21u, 0},
    };
    for (const SioCase& c : sio_cases) {
        SCOPED_TRACE(c.name);
        sio_reset();
        sio_write(0x1F801048u, 0x4D21u);
        sio_write(0x1F80104Au, 0x2000u);
        g_io_openbus_reads = g_io_openbus_writes = 0;
        const uint32_t got = access(c.op, c.address, c.value);
        EXPECT_EQ(c.op == W8 ? sio_read(0x1F801048u) : got, c.expected);
        EXPECT_EQ(g_io_openbus_reads, c.openbus_reads);
        EXPECT_EQ(g_io_openbus_writes, 0u);
    }

    // The GPU front end is real: what reached it shows in its own state. Each
    // case starts from a reset GPU with a two-pixel VRAM-to-CPU transfer
    // armed, so a GPUREAD that was reached shows in the transfer and a GP1
    // byte 01h routed as a word would reset it. GPUSTAT after reset with the
    // transfer armed: display off (23), ready bits 26 and 28, transfer 27,
    // and the field bit 13, which reads 1 without interlacing.
    constexpr uint32_t kArmed = 0x1C802000u;
    struct GpuCase {
        const char* name;
        Op op;
        uint32_t address;
        uint32_t value;
        uint32_t expected;       // for reads
        uint64_t gp0_words;      // words the GP0 port took
        uint32_t status_reads;   // GPUSTAT reads the front end counted
        uint32_t status_after;   // GPUSTAT afterwards
        uint64_t openbus_reads;
        uint64_t openbus_writes;
    } gpu_cases[] = {
        {"gpuread word streams the transfer", R32, 0x1F801810u, 0, 0x56781234u, 0, 0, kArmed & ~(1u << 27), 0, 0},
        {"gpuread half is open bus", R16, 0x1F801810u, 0, 0, 0, 0, kArmed, 1, 0},
        {"gpuread byte is open bus", R8, 0x1F801810u, 0, 0, 0, 0, kArmed, 1, 0},
        {"gpustat word", R32, 0x1F801814u, 0, kArmed, 0, 1, kArmed, 0, 0},
        {"gpustat half is open bus", R16, 0x1F801814u, 0, 0, 0, 0, kArmed, 1, 0},
        {"gp0 word store", W32, 0x1F801810u, 0xE1000005u, 0, 1, 0, kArmed | 0x5u, 0, 0},
        {"gp0 byte store is open bus", W8, 0x1F801810u, 1, 0, 0, 0, kArmed, 0, 1},
        {"gp1 word store", W32, 0x1F801814u, 0x03000000u, 0, 0, 0, kArmed & ~(1u << 23), 0, 0},
        {"gp1 byte store is open bus", W8, 0x1F801814u, 1, 0, 0, 0, kArmed, 0, 1},
    };
    for (const GpuCase& c : gpu_cases) {
        SCOPED_TRACE(c.name);
        gpu_write_gp1(0x00000000u);
        gpu_vram()[0] = 0x1234u;
        gpu_vram()[1] = 0x5678u;
        for (uint32_t w : {0xC0000000u, 0x00000000u, 0x00010002u}) gpu_write_gp0(w); // 2 x 1 at (0, 0)
        const uint64_t gp0_words = gp0_write_count;
        const uint32_t status_reads = gpustat_poll_count;
        g_stub.calls.clear();
        g_io_openbus_reads = g_io_openbus_writes = 0;
        const uint32_t got = access(c.op, c.address, c.value);
        if (c.op == R32 || c.op == R16 || c.op == R8) {
            EXPECT_EQ(got, c.expected);
        }
        EXPECT_EQ(gp0_write_count - gp0_words, c.gp0_words);
        EXPECT_EQ(gpustat_poll_count - status_reads, c.status_reads);
        EXPECT_EQ(gpu_read_gpustat(), c.status_after);
        EXPECT_EQ(stub_call_names(), std::vector<std::string>{}); // no stand-in device reached
        EXPECT_EQ(g_io_openbus_reads, c.openbus_reads);
        EXPECT_EQ(g_io_openbus_writes, c.openbus_writes);
    }

    // DMA, MDEC and SPU are real too. Each case starts from these registers:
    // channel 0's CHCR 0x87654321 (its start bit waits: DPCR is 0), DICR
    // 0x00650021 (what sticks of 0x00654321), the MDEC after a control reset
    // with input requests on (status 0x90040000) and voice 0's pitch 0x4321.
    struct DeviceCase {
        const char* name;
        Op op;
        uint32_t address;
        uint32_t value;
        uint32_t expected;         // for reads
        uint32_t dicr_after;
    } device_cases[] = {
        {"dma channel register", R32, 0x1F801088u, 0, 0x87654321u, 0x00650021u},
        {"dma channel 0 register 3 reads 0", R32, 0x1F80108Cu, 0, 0, 0x00650021u},
        {"dma byte lane", R8, 0x1F8010F6u, 0, 0x65u, 0x00650021u},
        {"dma half", R16, 0x1F8010F6u, 0, 0x0065u, 0x00650021u},
        {"dma byte store replaces the enables byte", W8, 0x1F8010F6u, 0x80, 0, 0x00800021u},
        {"mdec status lane", R8, 0x1F801826u, 0, 0x04u, 0x00650021u},
        {"mdec status half", R16, 0x1F801826u, 0, 0x9004u, 0x00650021u},
        {"spu word: both halves", R32, 0x1F801C04u, 0, 0x56784321u, 0x00650021u},
        {"spu half", R16, 0x1F801C04u, 0, 0x4321u, 0x00650021u},
    };
    for (const DeviceCase& c : device_cases) {
        SCOPED_TRACE(c.name);
        dma_reset();
        dma_write_masked(0x1F801088u, 0x87654321u, 0xFFFFFFFFu);
        dma_write_masked(0x1F8010F4u, 0x00654321u, 0xFFFFFFFFu);
        mdec_write(0x1F801824u, 0xC0000000u);
        spu_write(0x1F801C04u, 0x4321u);
        spu_write(0x1F801C06u, 0x5678u);
        g_io_openbus_reads = g_io_openbus_writes = 0;
        const uint32_t got = access(c.op, c.address, c.value);
        if (c.op == R32 || c.op == R16 || c.op == R8) {
            EXPECT_EQ(got, c.expected);
        }
        EXPECT_EQ(dma_read(0x1F8010F4u), c.dicr_after);
        EXPECT_EQ(dma_read(0x1F801088u), 0x87654321u) << "nothing started";
        EXPECT_EQ(g_io_openbus_reads + g_io_openbus_writes, 0u);
    }
}

// The sound processor sits on a 16-bit bus: a word access is two half-word
// accesses, the low half at the address and the high half two bytes on: a
// word store to a volume pair sets both sides, one to the key-on pair keys
// the upper voices too.
TEST_F(MmioTest, a_word_access_to_the_sound_processor_is_two_half_word_accesses)
{
    access(W32, 0x1F801C00u, 0x3FFF1234u); // voice 0 volume left and right
    EXPECT_EQ(spu_read(0x1F801C00u), 0x1234u);
    EXPECT_EQ(spu_read(0x1F801C02u), 0x3FFFu);
    EXPECT_EQ(access(R32, 0x1F801C00u), 0x3FFF1234u);

    access(W32, 0x1F801D88u, 0x00800001u); // key on voices 0 and 23
    EXPECT_EQ(spu_read(0x1F801D88u), 0x0001u);
    EXPECT_EQ(spu_read(0x1F801D8Au), 0x0080u);

    EXPECT_EQ(g_io_openbus_reads + g_io_openbus_writes, 0u);
}

// A half-word store reaches a device register in one piece, in its lane: as
// two byte stores an SPU register would see nothing and a 16-bit register
// two writes.
TEST_F(MmioTest, half_word_stores_reach_their_device_in_one_piece)
{
    struct Case {
        const char* name;
        uint32_t address;
        uint16_t value;
        const char* entry;
        uint32_t entry_arg0, entry_arg1;
    } const cases[] = {
        {"CD-ROM takes the low byte", 0x1F801802u, 0x0155u, "cdrom_write", 0x1F801802u, 0x55u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_stub.calls.clear();
        g_io_openbus_writes = 0;
        access(W16, c.address, c.value);
        const std::vector<std::string> devices = stub_call_names({"cdrom_write"});
        ASSERT_EQ(devices, std::vector<std::string>{c.entry}) << "one store, one call";
        const StubCall& call = g_stub.calls[g_stub.calls.size() - 1];
        EXPECT_EQ(call.arg0, c.entry_arg0);
        EXPECT_EQ(call.arg1, c.entry_arg1);
        EXPECT_EQ(g_io_openbus_writes, 0u);
    }

    // The serial port's CTRL in one piece: as bytes, the low one would land
    // in MODE (byte stores reach the register of the word's first lane).
    access(W16, 0x1F80104Au, 0x2001u);
    EXPECT_EQ(sio_ctrl, 0x2001u) << "serial control";
    EXPECT_EQ(sio_read(0x1F801048u), 0u) << "serial mode untouched";

    // The SPU logs every register write it takes: one store, one entry.
    struct SpuCase {
        const char* name;
        uint32_t address;
        uint16_t value;
        uint32_t reg; // physical register address
    } const spu_cases[] = {
        {"SPU register", 0x1F801C02u, 0x1234u, 0x1F801C02u},
        {"SPU through KSEG1", 0xBF801D80u, 0xC000u, 0x1F801D80u},
    };
    for (const SpuCase& c : spu_cases) {
        SCOPED_TRACE(c.name);
        const uint64_t head = s_event_head;
        access(W16, c.address, c.value);
        ASSERT_EQ(s_event_head, head + 1) << "one store, one register write";
        const SpuEvent& e = s_events[head % kSpuEventRecords];
        EXPECT_EQ(e.a, c.reg);
        EXPECT_EQ(e.b, c.value);
        EXPECT_EQ(spu_regs[(c.reg - 0x1F801C00u) / 2], c.value);
    }
    // DMA takes the half-word in its lane: 0x0080 at 0x1F8010F6 is DICR's
    // master enable.
    access(W16, 0x1F8010F6u, 0x0080u);
    EXPECT_EQ(dma_read(0x1F8010F4u), 0x00800000u);

    // The core's own registers.
    timers_write(0x1F801118u, 0);
    access(W16, 0x1F801118u, 0x1234u);
    EXPECT_EQ(timers[1].target, 0x1234u) << "root counter 1 target";
    i_stat = 0x0Fu;
    access(W16, 0x1F801070u, 0xFFFEu);
    EXPECT_EQ(i_stat, 0x0Eu) << "I_STAT: the zero acknowledges";
    access(W16, 0x1F801072u, 0x0000u);
    EXPECT_EQ(i_stat, 0x0Eu) << "I_STAT: the upper lane holds no line";
    access(W16, 0x1F801074u, 0x0405u);
    EXPECT_EQ(i_mask, 0x0405u);
    EXPECT_EQ(imask_trace[(imask_trace_idx + kImaskTraceSize - 1) % kImaskTraceSize].width_bits, 16u);

    // Anything else is still two byte stores.
    access(W16, 0x80000100u, 0xBEEFu);
    EXPECT_EQ(ram[0x100], 0xEFu);
    EXPECT_EQ(ram[0x101], 0xBEu);
}

TEST_F(MmioTest, memory_control_and_ram_size_are_stored_and_read_back_by_lane)
{
    psx_write_word(0x1F801008u, 0x11223344u);
    psx_write_byte(0x1F801009u, 0xAA);
    EXPECT_EQ(psx_read_word(0x1F801008u), 0x1122AA44u);
    EXPECT_EQ(psx_read_half(0x1F80100Au), 0x1122u);
    EXPECT_EQ(psx_read_byte(0x1F80100Bu), 0x11u);
    psx_write_word(0x1F801060u, 0x00000B88u);
    psx_write_byte(0x1F801063u, 0x01);
    EXPECT_EQ(psx_read_word(0x1F801060u), 0x01000B88u);
    EXPECT_EQ(g_io_openbus_reads, 0u);
}

TEST_F(MmioTest, interrupt_controller_acknowledges_masks_and_mirrors_cause)
{
    struct Case {
        const char* name;
        uint32_t stat_before, mask_before;
        Op op;
        uint32_t address, value;
        uint32_t stat_after, mask_after;
        uint32_t read_expected;    // for reads
        uint64_t vblank_acks;      // counted vblank acknowledges
        bool cause_ip2;            // CAUSE bit 10 afterwards
        uint8_t trace_width;       // I_MASK writes: width recorded, else 0
    } cases[] = {
        {"word ack clears only the zero bits", 0x0Du, 0, W32, 0x1F801070u, 0xFFFFFFFEu, 0x0Cu, 0, 0, 1, false, 0},
        {"all ones acknowledges nothing", 0x0Du, 0, W32, 0x1F801070u, 0xFFFFFFFFu, 0x0Du, 0, 0, 0, false, 0},
        {"bits above 10 are never cleared", 0xFFFFF801u, 0, W32, 0x1F801070u, 0, 0xFFFFF800u, 0, 0, 1, false, 0},
        {"byte 1 ack clears bits 8-10 only", 0x7FFu, 0, W8, 0x1F801071u, 0x00, 0xFFu, 0, 0, 0, false, 0},
        {"byte 0 ack of vblank", 0x05u, 0x04u, W8, 0x1F801070u, 0xFE, 0x04u, 0x04u, 0, 1, true, 0},
        {"ack leaves cause clear", 0x04u, 0x04u, W32, 0x1F801070u, 0xFFFFFFFBu, 0, 0x04u, 0, 0, false, 0},
        {"stat word read", 0x1234u, 0, R32, 0x1F801070u, 0, 0x1234u, 0, 0x1234u, 0, false, 0},
        {"stat byte read lane", 0x1234u, 0, R8, 0x1F801071u, 0, 0x1234u, 0, 0x12u, 0, false, 0},
        {"mask word write keeps 11 bits", 0x4u, 0, W32, 0x1F801074u, 0xFFFFFFFFu, 0x4u, 0x7FFu, 0, 0, true, 32},
        {"mask byte write changes bits 8-10 only", 0, 0x0FFu, W8, 0x1F801075u, 0x07, 0, 0x7FFu, 0, 0, false, 8},
        {"mask half read lane", 0, 0x7FFu, R16, 0x1F801076u, 0, 0, 0x7FFu, 0, 0, false, 0},
        {"mask byte read lane", 0, 0x3FFu, R8, 0x1F801075u, 0, 0, 0x3FFu, 0x03u, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        i_stat = c.stat_before;
        i_mask = c.mask_before;
        psx_irq_cause_update();
        const uint64_t acks = g_vblank_ack_count;
        const uint32_t trace_count = imask_trace_count;
        const uint32_t got = access(c.op, c.address, c.value);
        if (c.op == R32 || c.op == R16 || c.op == R8) {
            EXPECT_EQ(got, c.read_expected);
        }
        EXPECT_EQ(i_stat, c.stat_after);
        EXPECT_EQ(i_mask, c.mask_after);
        EXPECT_EQ(g_vblank_ack_count - acks, c.vblank_acks);
        EXPECT_EQ((g_mini_cpu.cop0[kCop0Cause] & kCauseIp2) != 0, c.cause_ip2);
        if (c.trace_width) {
            ASSERT_EQ(imask_trace_count, trace_count + 1);
            const ImaskTraceRecord& r = imask_trace[(imask_trace_idx + kImaskTraceSize - 1) % kImaskTraceSize];
            EXPECT_EQ(r.width_bits, c.trace_width);
            EXPECT_EQ(r.old_mask, c.mask_before);
            EXPECT_EQ(r.new_mask, c.mask_after);
        } else {
            EXPECT_EQ(imask_trace_count, trace_count);
        }
        EXPECT_EQ(g_io_openbus_reads + g_io_openbus_writes, 0u);
    }
}

TEST_F(MmioTest, reading_istat_lets_the_serial_port_tick_first)
{
    // An interrupt the port counts in accesses: the second I_STAT read ticks
    // it to zero and already shows it; I_MASK reads do not tick.
    sio_irq_pending = 1;
    sio_irq_countdown = 2;
    EXPECT_EQ(psx_read_word(0x1F801070u) & 0x80u, 0u);
    psx_read_word(0x1F801074u);
    EXPECT_EQ(sio_irq_countdown, 1);
    EXPECT_EQ(psx_read_byte(0x1F801070u) & 0x80u, 0x80u);
    EXPECT_EQ(sio_irq_pending, 0);
}

TEST_F(MmioTest, card_port_can_hold_imask_bit7_and_raise_it)
{
    // A card command byte armed the port's hand-off watch, and the guest's
    // card driver words (all zero) show a stalled transfer.
    sio_write(0x1F80104Au, 0x0003u);
    sio_write(0x1F801040u, 0x81u);
    i_mask = 0x80u;
    i_stat = 0;
    psx_write_word(0x1F801074u, 0x01u);
    EXPECT_EQ(i_mask, 0x81u);
    EXPECT_EQ(i_stat, 0x80u);
    EXPECT_TRUE(g_mini_cpu.cop0[kCop0Cause] & kCauseIp2);
    // Once the driver's completion word is set the stall is over.
    psx_write_word(0x800B4E38u, 1);
    const uint32_t cleared = imask_bit7_clear_count;
    psx_write_word(0x1F801074u, 0x01u);
    EXPECT_EQ(i_mask, 0x01u);
    EXPECT_EQ(imask_bit7_clear_count, cleared + 1);
}

TEST_F(MmioTest, gp0_store_names_its_source_address)
{
    // The intake stamps each command it starts with the address named for
    // its word, so a command's source shows the address was set before the
    // word reached the GPU.
    const uint64_t words = gp0_write_count;
    psx_write_word(0x1F801810u, 0xE1000000u);
    EXPECT_EQ(gp0_next_source_addr, 0x1F801810u);
    EXPECT_EQ(gp0_cmd_source_addr, 0x1F801810u);
    // The BIOS copy loop stores the word it read from a0 - 4.
    g_debug_last_store_pc = 0xBFC38B1Cu;
    g_mini_cpu.gpr[4] = 0x80012344u;
    psx_write_word(0x1F801810u, 0xE2000000u);
    EXPECT_EQ(gp0_next_source_addr, 0x12340u);
    EXPECT_EQ(gp0_cmd_source_addr, 0x12340u);
    g_debug_last_store_pc = 0;
    EXPECT_EQ(gp0_write_count, words + 2);
}

TEST_F(MmioTest, every_access_is_counted)
{
    const uint64_t before = g_mmio_access_count;
    g_shadow_mmio_watch = 2;
    const uint64_t hits = g_shadow_mmio_hits;
    psx_read_word(0x1F802000u);
    psx_write_byte(0x1F801200u, 0);
    g_shadow_mmio_watch = 0;
    EXPECT_EQ(g_mmio_access_count, before + 2);
    EXPECT_EQ(g_shadow_mmio_hits, hits + 4);
}

} // namespace
