// Shared fixture of the CD-ROM drive's tests: a machine reset through the
// mini game host, the test discs made once per program (the disc tests' set:
// an ISO9660 image, the same data as a raw mode 2 track with two CD-DA tracks
// behind it in a cue sheet, a CHD of each; the raw mode 2 image of hand-built
// XA sectors of cdrom_images.h; a cooked image of 20,000 sectors), and
// helpers that reach the
// drive's registers through the bus as guest code does, let time pass through
// the clock and take a sector through DMA channel 3.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/bus.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/timing/irq.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/devices_internal.h"
#include "runtime/disc/cd_sector.h"
#include "runtime/disc/disc.h"
#include "tests/runtime/devices/cdrom_images.h"
#include "tests/runtime/disc/disc_fixtures.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace cdrom_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---- the drive's ports and commands ----
constexpr uint32_t kPort0 = 0x1F801800u;
enum : uint8_t {
    kGetStat = 0x01,
    kSetloc = 0x02,
    kPlay = 0x03,
    kReadN = 0x06,
    kMotorOn = 0x07,
    kStop = 0x08,
    kPause = 0x09,
    kInit = 0x0A,
    kMute = 0x0B,
    kDemute = 0x0C,
    kSetfilter = 0x0D,
    kSetmode = 0x0E,
    kGetparam = 0x0F,
    kGetlocL = 0x10,
    kGetlocP = 0x11,
    kGetTN = 0x13,
    kGetTD = 0x14,
    kSeekL = 0x15,
    kTest = 0x19,
    kGetID = 0x1A,
    kReadS = 0x1B,
    kReadTOC = 0x1E,
};
enum : uint8_t { kModeDouble = 0x80, kModeXa = 0x40, kModeWhole = 0x20, kModeFilter = 0x08, kModeReport = 0x04 };

struct Discs {
    disc_fixture::TempDir dir;
    disc_fixture::DiscSet set;
    fs::path xa;
    fs::path big_iso; // 20,000 cooked sectors, sparse
    Bytes iso_bytes;   // the cooked ISO
    Bytes track1;      // track01.bin, raw
    std::string error;
};

// ---- the fixture ----
class CdromTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_discs = new Discs;
        Discs& d = *s_discs;
        d.set = disc_fixture::build_disc_set(d.dir.path());
        d.error = d.set.error;
        if (!d.error.empty()) return;
        d.xa = build_xa_image(d.dir.path());
        d.big_iso = d.dir.path() / "big.iso";
        disc_fixture::write_file(d.big_iso, "", 0);
        fs::resize_file(d.big_iso, uint64_t(20000) * PS1::kCdUserDataBytes);
        d.iso_bytes = disc_fixture::read_file(d.set.iso);
        d.track1 = disc_fixture::read_file(d.set.data_bin);
    }
    static void TearDownTestSuite()
    {
        delete s_discs;
        s_discs = nullptr;
    }

    void SetUp() override
    {
        ASSERT_EQ(s_discs->error, "");
        reset_machine();
    }
    // Power-on machine without a disc, normal speed, no warm routes.
    void reset_machine()
    {
        iso_handle = nullptr;
        m_disc.reset();
        g_disc_speed_divisor = 1;
        g_game_divisor = 1;
        g_instant_max_per_frame = 32;
        subq_replacements_active = 0;
        std::memset(s_warm_routes, 0, sizeof s_warm_routes);
        s_warm_routes_count = 0;
        s_warm_route_configured = 0;
        s_warm_route_enabled = 0;
        mini_host_reset();
        g_stub.log_enabled = false;
        psx_devices_service_to_now();
    }
    void TearDown() override
    {
        iso_handle = nullptr;
        m_disc.reset();
    }

    // Opens an image as the disc in the drive.
    void insert(const fs::path& path)
    {
        m_disc = std::make_unique<PS1::ISOReader>();
        ASSERT_TRUE(m_disc->Open(path.string())) << m_disc->last_error;
        iso_handle = m_disc.get();
    }
    const Discs& discs() const { return *s_discs; }

    // ---- the register window, through the bus ----
    static void port_write(uint32_t port, uint8_t v) { psx_write_byte(kPort0 + port, v); }
    static uint8_t port_read(uint32_t port) { return psx_read_byte(kPort0 + port); }
    static uint8_t status() { return port_read(0); }

    // The four volume registers as the guest writes them; the apply bit
    // makes them the matrix the audio goes through.
    static void set_cd_volume(uint8_t ll, uint8_t lr, uint8_t rl, uint8_t rr, bool apply = true)
    {
        port_write(0, 2);
        port_write(2, ll);
        port_write(3, lr);
        port_write(0, 3);
        port_write(1, rr);
        port_write(2, rl);
        if (apply) port_write(3, 0x20);
        port_write(0, 0);
    }

    static void command(uint8_t cmd, const Bytes& params = {})
    {
        port_write(0, 0);
        for (uint8_t p : params) port_write(2, p);
        port_write(1, cmd);
    }
    // The interrupt type waiting to be acknowledged (0: none).
    static uint8_t irq_type()
    {
        port_write(0, 1);
        return port_read(3) & 0x07;
    }
    static void ack(uint8_t bits = 0x1F)
    {
        port_write(0, 1);
        port_write(3, bits);
    }
    static void enable_irqs(uint8_t mask)
    {
        port_write(0, 1);
        port_write(2, mask);
    }
    // Everything in the response FIFO.
    static Bytes response()
    {
        Bytes out;
        while ((status() & 0x20) && out.size() < 32) out.push_back(port_read(1));
        return out;
    }
    // A command's first answer: its response, then the acknowledge.
    static Bytes answer(uint8_t cmd, const Bytes& params = {}, uint8_t* type = nullptr)
    {
        command(cmd, params);
        if (type) *type = irq_type();
        Bytes r = response();
        ack();
        return r;
    }
    static void setloc(uint32_t lba)
    {
        uint8_t m[3];
        PS1::cd_lba_to_bcd_msf(lba, m);
        answer(kSetloc, {m[0], m[1], m[2]});
    }
    // Setmode, Setloc and a read command, each acknowledged.
    static void start_read(uint32_t lba, uint8_t mode, uint8_t cmd = kReadN)
    {
        answer(kSetmode, {mode});
        setloc(lba);
        answer(cmd);
    }
    static void request_data(bool on)
    {
        port_write(0, 0);
        port_write(3, on ? 0x80 : 0x00);
    }

    // ---- time ----
    static void run(uint64_t cycles)
    {
        while (cycles > 0) {
            const uint32_t n = uint32_t(std::min<uint64_t>(cycles, 1u << 30));
            psx_cyc_charge(n);
            psx_devices_mmio_sync();
            cycles -= n;
        }
    }
    // Lets time pass until the drive sets an interrupt (at most `limit`
    // cycles, in steps of `step`); returns the cycles that passed.
    static uint64_t run_until_irq(uint64_t limit, uint32_t step = 1)
    {
        uint64_t passed = 0;
        while (passed < limit && irq_type() == 0) {
            run(step);
            passed += step;
        }
        return passed;
    }

    // ---- DMA channel 3 ----
    // Moves `words` words of the current sector to RAM at `offset` and lets
    // the paced transfer finish.
    static Bytes dma_sector(uint32_t offset, uint32_t words)
    {
        psx_write_word(0x1F8010F0u, psx_read_word(0x1F8010F0u) | 0x8000u);
        psx_write_word(0x1F8010B0u, offset);
        psx_write_word(0x1F8010B4u, words);
        psx_write_word(0x1F8010B8u, 0x11000000u); // to RAM, start, trigger
        for (int i = 0; i < 64 && (psx_read_word(0x1F8010B8u) & 0x01000000u); ++i) run(words + 16);
        return Bytes(ram + offset, ram + offset + 4 * words);
    }

    static cdrom_debug_record drive()
    {
        cdrom_debug_record r;
        cdrom_debug_snapshot(&r);
        return r;
    }

    inline static Discs* s_discs = nullptr;
    std::unique_ptr<PS1::ISOReader> m_disc;
};

} // namespace cdrom_test
