// Device state sections as a state file or a netplay peer hands them over:
// the DMA, SPU and MDEC records. The first byte picks the reader. A device's
// check and its reader must agree on every record; a record they take must
// write back as it came (the MDEC's two ignored words and its time since the
// last colour decode aside), and the device then runs on it for a while, so
// that a record that should have been refused shows up as a fault.
#include <cstring>
#include <vector>

#include "runtime/core/psx_core.h"
#include "runtime/devices/devices.h"
#include "tests/support/mini_host.h"
#include "tests/support/pending_stubs.h"

namespace {

void check_dma(const uint8_t* rec, size_t n)
{
    const int taken = dma_snapshot_check(rec, uint32_t(n));
    if (dma_snapshot_read(rec, uint32_t(n)) != taken) __builtin_trap();
    if (!taken) return;
    uint8_t back[kDmaSnapshotBytes];
    dma_snapshot_write(back);
    if (std::memcmp(back, rec, kDmaSnapshotBytes) != 0) __builtin_trap();
    dma_write_masked(0x1F8010F0u, 0x08888888u, 0x0000FFFFu); // keep what the record enables, add a few
    for (int i = 0; i < 64; ++i) {
        (void)dma_cycles_to_internal_event();
        (void)dma_cycles_to_irq(8);
        (void)dma_cycles_to_deliverable_irq(8);
        dma_advance(1u + uint32_t(i) * 97u);
    }
}

void check_spu(const uint8_t* rec, size_t n)
{
    const int taken = spu_snapshot_check(rec, uint32_t(n));
    if (spu_snapshot_read(rec, uint32_t(n)) != taken) __builtin_trap();
    if (!taken) return;
    std::vector<uint8_t> back(kSpuSnapshotBytes);
    spu_snapshot_write(back.data());
    if (std::memcmp(back.data(), rec, kSpuSnapshotBytes) != 0) __builtin_trap();
    for (uint32_t a = 0x1F801C00u; a < 0x1F801E80u; a += 2) (void)spu_read(a);
    for (int i = 0; i < 8; ++i) {
        spu_dma_write(0x01020304u);
        (void)spu_dma_read();
        spu_write(0x1F801DA8u, 0x5A5A);
    }
    key_on(0xFFFFFFu);
    spu_write(0x1F801D8Cu, 0xFFFF);
}

void check_mdec(const uint8_t* rec, size_t n)
{
    const int taken = mdec_snapshot_check(rec, uint32_t(n));
    if (mdec_snapshot_read(rec, uint32_t(n)) != taken) __builtin_trap();
    if (!taken) return;
    std::vector<uint8_t> back(mdec_snapshot_size());
    if (back.size() != n) __builtin_trap();
    mdec_snapshot_write(back.data());
    // Two words at 52 are written as 0 and ignored on reading; the time since
    // the last colour decode at 332 is measured from the clock.
    if (std::memcmp(back.data(), rec, 52) != 0 || std::memcmp(back.data() + 60, rec + 60, 332 - 60) != 0 ||
        std::memcmp(back.data() + 340, rec + 340, n - 340) != 0) {
        __builtin_trap();
    }
    (void)mdec_read(0x1F801824u);
    for (int i = 0; i < 4096 && !(mdec_read(0x1F801824u) >> 31); ++i) (void)mdec_read(0x1F801820u);
    for (uint32_t w : {0xFE00FE00u, 0x00010002u, 0x30000004u, 0x12345678u, 0xFE000400u, 0x0000FE00u, 0x87654321u}) {
        write_data(w);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    mini_host_reset();
    g_stub.log_enabled = false;
    const uint8_t* rec = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 3) {
    case 0: check_dma(rec, n); break;
    case 1: check_spu(rec, n); break;
    default: check_mdec(rec, n); break;
    }
    return 0;
}
