// The CD-ROM drive as the execution core's tests see it: its four entry
// points from the clock and the register dispatch, replaced at link time
// (-Wl,--wrap, set up by corvalith_cdrom_probe in this folder's CMakeLists)
// by probes that log each call into the stand-ins' log (pending_stubs.h) and
// answer with g_stub's values. So a test of the clock or the dispatch sees
// every service step and register access in order, and can put a drive event
// at any distance, without a drive behind them. Every other test program
// links the real drive.
#include <cstdint>

#include "tests/support/pending_stubs.h"

extern "C" {

uint8_t __wrap_cdrom_read(uint32_t address)
{
    stub_note("cdrom_read", address);
    return static_cast<uint8_t>(g_stub.read_value);
}

void __wrap_cdrom_write(uint32_t address, uint8_t value)
{
    stub_note("cdrom_write", address, value);
}

void __wrap_cdrom_advance(uint32_t cycles)
{
    stub_note("cdrom_advance", cycles);
}

uint32_t __wrap_cdrom_cycles_to_irq(uint32_t)
{
    return g_stub.cdrom_to_irq;
}

} // extern "C"
