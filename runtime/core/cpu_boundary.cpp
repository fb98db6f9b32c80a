// The marks and hook globals of the compiled-code boundary and the CPU section
// writer and reader. The hook table pointer itself (`psx_bios_active`) is the
// game host's and is defined there; the record's timing fields are reset by
// the clock's resynchronisation after a load, not here.
#include "runtime/core/cpu_boundary.h"

#include <cstring>

extern "C" {

PsxBiosKernelBody* psx_bios_kernel_bodies = nullptr;
uint32_t psx_bios_kernel_body_count = 0;
uint32_t g_debug_last_store_pc = 0;
uint32_t g_debug_current_func_addr = 0;
CPUState* debug_cpu_ptr = nullptr;

void psx_cpu_snapshot_write(const CPUState* ctx, uint8_t* out)
{
    if (!ctx || !out) return;
    // The section words are the record's leading fields; copying them as a
    // word array keeps the field order in one place (the record itself).
    uint32_t words[kCpuSectionWords];
    std::memcpy(words, ctx, kCpuSectionBytes);
    for (size_t i = 0; i < kCpuSectionWords; ++i) {
        out[i * 4 + 0] = static_cast<uint8_t>(words[i]);
        out[i * 4 + 1] = static_cast<uint8_t>(words[i] >> 8);
        out[i * 4 + 2] = static_cast<uint8_t>(words[i] >> 16);
        out[i * 4 + 3] = static_cast<uint8_t>(words[i] >> 24);
    }
}

// What the emulation thread is executing: 0 compiled code, 1 the dirty-RAM
// interpreter or precise slicing, 2 a native shard function, 3 a call into the
// compiled program, 4 a GP0 word. Writers save and restore it on every way out.
int g_exec_phase = 0;

int psx_cpu_snapshot_read(CPUState* ctx, const uint8_t* data, size_t length)
{
    if (!ctx || !data || length != kCpuSectionBytes) return 0;
    uint32_t words[kCpuSectionWords];
    for (size_t i = 0; i < kCpuSectionWords; ++i) {
        words[i] = static_cast<uint32_t>(data[i * 4]) | static_cast<uint32_t>(data[i * 4 + 1]) << 8 |
                   static_cast<uint32_t>(data[i * 4 + 2]) << 16 | static_cast<uint32_t>(data[i * 4 + 3]) << 24;
    }
    std::memcpy(ctx, words, kCpuSectionBytes);
    return 1;
}

} // extern "C"
