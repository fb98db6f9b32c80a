// Shared fixture of the device tests: a machine reset through the mini game
// host with the GPU front end started from reset and a recording backend
// (so GPU-bound DMA can be observed as drawing calls), and helpers that reach
// the DMA controller's registers through the bus and let time pass through
// the clock, as guest code would see them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/core/psx_core.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/devices_internal.h"
#include "tests/runtime/gpu/gpu_front_fixture.h"

namespace devices_test {

constexpr uint32_t kDpcr = 0x1F8010F0u;
constexpr uint32_t kDicr = 0x1F8010F4u;
constexpr uint32_t kAllChannelsOn = 0x08888888u; // DPCR: bit 4n+3 for n = 0..6
constexpr uint32_t kStart = 1u << 24;
constexpr uint32_t kToDevice = 1u << 0;
constexpr uint32_t kStepBack = 1u << 1;
constexpr uint32_t kBlock = 1u << 9;
constexpr uint32_t kList = 2u << 9;

constexpr uint32_t madr_of(int ch) { return 0x1F801080u + 16u * uint32_t(ch); }
constexpr uint32_t bcr_of(int ch) { return madr_of(ch) + 4u; }
constexpr uint32_t chcr_of(int ch) { return madr_of(ch) + 8u; }

inline void reg_write(uint32_t address, uint32_t value) { psx_write_word(address, value); }
inline uint32_t reg_read(uint32_t address) { return psx_read_word(address); }

inline void start_channel(int ch, uint32_t madr, uint32_t bcr, uint32_t chcr)
{
    reg_write(madr_of(ch), madr);
    reg_write(bcr_of(ch), bcr);
    reg_write(chcr_of(ch), chcr | kStart);
}

inline bool busy(int ch) { return reg_read(chcr_of(ch)) & kStart; }

// Lets `cycles` pass and brings the devices to the clock.
inline void run(uint32_t cycles)
{
    psx_cyc_charge(cycles);
    psx_devices_mmio_sync();
}

inline uint32_t ram_word(uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, ram + offset, 4);
    return v;
}
inline void put_ram_word(uint32_t offset, uint32_t v) { std::memcpy(ram + offset, &v, 4); }

// Fills the CD-ROM ring's current slot as the drive would.
inline void fill_cd_slot(int32_t bytes, uint8_t seed)
{
    CdSectorSlot& s = s_sector_ring[s_ring_read];
    for (int i = 0; i < int(kCdSectorSlotBytes); ++i) s.data[i] = uint8_t(seed + i * 7);
    s.count = bytes;
    s.read_index = 0;
}

// A monochrome decode command whose blocks are DC-only with value 0: each
// block is one DC halfword and the end code. `blocks` words follow.
inline std::vector<uint32_t> mono_decode_words(uint32_t blocks)
{
    std::vector<uint32_t> w{0x28000000u | blocks};
    for (uint32_t i = 0; i < blocks; ++i) w.push_back(0xFE000000u);
    return w;
}

class DevicesTest : public gpu_front_test::GpuFront {
protected:
    void SetUp() override
    {
        GpuFront::SetUp();
        psx_devices_service_to_now();
        g_stub.calls.clear();
    }
};

} // namespace devices_test
