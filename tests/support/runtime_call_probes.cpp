// Probes on real runtime entry points that tests of other areas watch for
// order and arguments: the bus's parity-trace note and overlay write check,
// the RAM-restore invalidation, the idle detector's reset after a load, and
// the DMA's two overlay-capture calls. The runtime's own tests link with
// --wrap for these names (tests/support/CMakeLists.txt), so every call is
// logged into the stand-ins' log (pending_stubs.h) and then reaches the real
// function unchanged.
#include <cstdint>

#include "runtime/core/diag/trace.h"
#include "tests/support/pending_stubs.h"

extern "C" {

void __real_parity_trace_note_write(uint32_t address, uint32_t length, uint32_t writer_pc);
int __real_overlay_loader_active_write_check(uint32_t phys, uint32_t size);
void __real_overlay_candidates_invalidate_gensums(void);
void __real_psx_idle_detector_reset(void);
void __real_overlay_capture_before_dma(uint32_t address, uint32_t length);
void __real_overlay_capture_on_dma(uint32_t destination, uint32_t length, const uint8_t* source);

void __wrap_parity_trace_note_write(uint32_t address, uint32_t length, uint32_t writer_pc)
{
    // Every RAM store passes here: with the log off (benchmarks) it costs a test.
    if (g_stub.log_enabled) stub_note("parity_trace_note_write", address, writer_pc);
    __real_parity_trace_note_write(address, length, writer_pc);
}

int __wrap_overlay_loader_active_write_check(uint32_t phys, uint32_t size)
{
    stub_note("overlay_loader_active_write_check", phys, size);
    return __real_overlay_loader_active_write_check(phys, size);
}

void __wrap_overlay_candidates_invalidate_gensums(void)
{
    stub_note("overlay_candidates_invalidate_gensums");
    __real_overlay_candidates_invalidate_gensums();
}

void __wrap_psx_idle_detector_reset(void)
{
    stub_note("psx_idle_detector_reset");
    __real_psx_idle_detector_reset();
}

void __wrap_overlay_capture_before_dma(uint32_t address, uint32_t length)
{
    stub_note("overlay_capture_before_dma", address, length);
    __real_overlay_capture_before_dma(address, length);
}

void __wrap_overlay_capture_on_dma(uint32_t destination, uint32_t length, const uint8_t* source)
{
    // The bytes handed over must be the RAM just written.
    stub_note("overlay_capture_on_dma", destination, length);
    if (g_stub.log_enabled) g_stub.captured.assign(source, source + length);
    __real_overlay_capture_on_dma(destination, length, source);
}

} // extern "C"

namespace {
// The bus leaves the note out of stores it finds plain while the trace cannot
// record them; the log wants every note while it is on.
[[maybe_unused]] const bool* const s_note_probe = g_parity_note_probe = &g_stub.log_enabled;
} // namespace
