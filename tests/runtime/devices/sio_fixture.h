// Shared by the controller and memory-card port tests: a fixture that puts
// the machine and the port to power-on, the guest's side of the port (its
// registers through the bus, with the clock run as compiled code charges it),
// byte exchanges the way a guest driver makes them, and small card images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/core/bus.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/pst_cursor.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/timing/irq.h"
#include "runtime/devices/sio.h"
#include "runtime/devices/sio_internal.h"
#include "tests/support/mini_host.h"

namespace sio_test {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kData = 0x1F801040u;
constexpr uint32_t kStat = 0x1F801044u;
constexpr uint32_t kMode = 0x1F801048u;
constexpr uint32_t kCtrl = 0x1F80104Au;
constexpr uint32_t kIStat = 0x1F801070u;
constexpr uint32_t kIMask = 0x1F801074u;
constexpr uint16_t kCtrlPort1 = 0x1003u; // select, transmit enable, acknowledge interrupt
constexpr uint16_t kCtrlPort2 = 0x3003u;
constexpr uint32_t kByteCycles = kSioShiftCycles + kSioAckDelayCycles;
constexpr uint16_t kStatIdleBits = kSioStatTxReady | kSioStatTxDone;

// ---- the guest's side ----

inline void ctrl(uint16_t v) { g_mini_cpu.write16(kCtrl, v); }
inline void data(uint8_t b) { psx_write_byte(kData, b); }
inline uint8_t rx() { return psx_read_byte(kData); }
inline uint16_t stat() { return psx_read_half(kStat); }
inline void run(uint32_t cycles) { psx_advance_cycles(cycles); }
// The guest's interrupt handler: acknowledge the port and interrupt 7.
inline void acknowledge(uint16_t ctrl_value)
{
    ctrl(static_cast<uint16_t>(ctrl_value | kSioCtrlAck));
    psx_write_word(kIStat, ~0x80u);
}

// What a device answered to each byte, and which bytes it acknowledged ('1')
// or not ('0'), as seen through I_STAT bit 7 after the whole byte time.
struct Transcript {
    Bytes answers;
    std::string acks;
};

// Sends bytes inside one selection of the given CTRL value (select and
// interrupt enable set), waiting out each byte and acknowledging it as the
// BIOS does. The selection stays open unless `deselect` is set.
inline Transcript exchange(const Bytes& bytes, uint16_t ctrl_value = kCtrlPort1, bool deselect = true)
{
    Transcript t;
    ctrl(ctrl_value);
    for (uint8_t b : bytes) {
        data(b);
        run(kByteCycles);
        t.answers.push_back(rx());
        const bool acked = (i_stat & 0x80u) != 0;
        t.acks.push_back(acked ? '1' : '0');
        if (acked) acknowledge(ctrl_value);
    }
    if (deselect) ctrl(0);
    return t;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }

// ---- card images ----

// A formatted card: frame 0 "MC" with its checksum, directory frames 1-15
// free (0xA0) unless listed in `used` (0x51), every frame's last byte the XOR
// of its other bytes; then a recognisable pattern in the data blocks.
inline Bytes formatted_card(std::initializer_list<int> used = {})
{
    Bytes img(kMemcardBytes, 0);
    auto seal = [&img](uint32_t sector) {
        uint8_t x = 0;
        for (uint32_t i = 0; i < kMemcardSectorBytes - 1; ++i) x ^= img[sector * kMemcardSectorBytes + i];
        img[sector * kMemcardSectorBytes + kMemcardSectorBytes - 1] = x;
    };
    img[0] = 'M';
    img[1] = 'C';
    seal(0);
    for (uint32_t k = 1; k <= kMemcardDirBlocks; ++k) {
        img[k * kMemcardSectorBytes] = 0xA0;
        img[k * kMemcardSectorBytes + 8] = img[k * kMemcardSectorBytes + 9] = 0xFF;
    }
    for (int k : used) img[uint32_t(k) * kMemcardSectorBytes] = 0x51;
    for (uint32_t k = 1; k <= kMemcardDirBlocks; ++k) seal(k);
    for (uint32_t i = 64 * kMemcardSectorBytes; i < kMemcardBytes; ++i) img[i] = uint8_t(i * 7 + (i >> 7));
    return img;
}

inline Bytes sector_of(const Bytes& img, uint32_t sector)
{
    return Bytes(img.begin() + sector * kMemcardSectorBytes, img.begin() + (sector + 1) * kMemcardSectorBytes);
}

inline uint8_t checksum(uint8_t msb, uint8_t lsb, const Bytes& sector)
{
    uint8_t x = msb ^ lsb;
    for (uint8_t b : sector) x ^= b;
    return x;
}

// The bytes a guest sends to read or write a sector, with the card's answers.
inline Bytes read_command(uint16_t sector)
{
    return concat({{0x81, 'R', 0x00, 0x00, uint8_t(sector >> 8), uint8_t(sector)}, repeat(0x00, 4 + 128 + 2)});
}
inline Bytes write_command(uint16_t sector, const Bytes& bytes, uint8_t check)
{
    return concat({{0x81, 'W', 0x00, 0x00, uint8_t(sector >> 8), uint8_t(sector)}, bytes, {check, 0x00, 0x00, 0x00}});
}

inline Bytes read_file(const std::filesystem::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const Bytes& b)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline Bytes card_image(int port)
{
    return Bytes(cards[port].data, cards[port].data + kMemcardBytes);
}

// ---- replay from a saved state ----

// What a rollback or a rewind saves of the machine these scenarios touch:
// the clock, the interrupt controller and the port's record, taken and
// loaded as the state code does (devices brought to the clock first; after a
// load the clock and exception delivery resynchronise).
struct PortImage {
    Bytes clock = Bytes(kPsxClockSectionBytes), irq = Bytes(kPsxIrqSectionBytes), sio;
};

inline Bytes port_record()
{
    pst_cursor measure{nullptr, nullptr, 0};
    sio_snap_emit(&measure);
    Bytes out(measure.count);
    sio_snapshot_write(out.data());
    return out;
}

inline PortImage take_port_image()
{
    psx_devices_sync_for_image();
    PortImage im;
    psx_clock_snapshot_write(im.clock.data());
    interrupts_snapshot_write(im.irq.data());
    im.sio = port_record();
    return im;
}

inline void load_port_image(const PortImage& im)
{
    ASSERT_EQ(psx_clock_snapshot_read(im.clock.data(), im.clock.size()), 1);
    ASSERT_EQ(interrupts_snapshot_read(im.irq.data(), im.irq.size()), 1);
    ASSERT_EQ(sio_snapshot_read(im.sio.data(), uint32_t(im.sio.size())), 1);
    psx_cycles_resync_after_restore(&g_mini_cpu);
    interrupts_resync_after_restore();
}

// The port and the clock back to power-on, with nothing pending.
inline void restart_port_and_clock()
{
    sio_reset();
    i_mask = i_stat = 0;
    cycles_since_vblank = 0;
    psx_cycle_count = 0;
    last_sio_seq_seen = 0;
    last_sio_progress_cycle = 0;
    psx_cycles_resync_after_restore(&g_mini_cpu);
    psx_devices_service_to_now();
}

// Runs a guest script of `steps` steps straight through, then once for each
// save point: up to the point, an image taken there, `ahead` steps further,
// the image loaded, and on to the end. Each step appends what the guest saw
// to the log; the script keeps nothing of its own between steps, so a run
// that loaded must log exactly what the straight run did, and end with the
// same port record. `restart` puts the machine back to where the script
// begins.
template <typename Restart, typename Step>
void expect_replay_unchanged(int steps, std::initializer_list<int> saves, int ahead, Restart restart, Step step)
{
    std::vector<std::string> straight;
    restart();
    for (int i = 0; i < steps; ++i) step(i, straight);
    const Bytes end = port_record();
    for (int at : saves) {
        SCOPED_TRACE("saved and loaded at step " + std::to_string(at));
        std::vector<std::string> log;
        restart();
        for (int i = 0; i < at; ++i) step(i, log);
        const PortImage im = take_port_image();
        for (int i = at; i < at + ahead && i < steps; ++i) step(i, log);
        load_port_image(im);
        log.resize(size_t(at)); // what the steps after the save logged never happened
        for (int i = at; i < steps; ++i) step(i, log);
        ASSERT_EQ(log.size(), straight.size());
        size_t first = 0;
        while (first < log.size() && log[first] == straight[first]) ++first;
        if (first < log.size()) {
            ADD_FAILURE() << "step " << first << ": " << log[first] << " where the straight run saw "
                          << straight[first];
            continue;
        }
        EXPECT_EQ(port_record(), end);
    }
}

// ---- the fixture ----

// What the card files told the user, oldest first.
inline std::vector<std::string> g_card_notes;
inline void capture_card_note(const char* text) { g_card_notes.emplace_back(text); }
inline std::string card_note(const char* format, unsigned port_number)
{
    char text[64];
    std::snprintf(text, sizeof text, format, port_number);
    return text;
}

class SioTest : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override
    {
        unsetenv("PSX_SIO_PAD_SYNC_RX");
        unsetenv("PSX_ZOR_CARD_UNSTICK");
        mini_host_reset();
        psx_devices_service_to_now();
        g_card_notes.clear();
        g_memcard_files.note = capture_card_note;
        std::string pattern = (std::filesystem::temp_directory_path() / "corvalith-sio-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        unsetenv("PSX_SIO_PAD_SYNC_RX");
        unsetenv("PSX_ZOR_CARD_UNSTICK");
        sio_reset();
        g_memcard_files = kMemcardAtomicFiles;
        std::memset(cards, 0, sizeof cards); // nothing left dirty for the exit's retry
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

} // namespace sio_test
