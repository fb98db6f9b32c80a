// The marks and hook globals of the compiled-code boundary and the CPU section
// writer and reader. The hook table pointer itself (`psx_bios_active`) is the
// game host's and is defined there; the record's timing fields are reset by
// the clock's resynchronisation after a load, not here.
#include "runtime/core/cpu_boundary.h"

#include <cstring>

#include "runtime/core/pst_cursor.h"

extern "C" {

PsxBiosKernelBody* psx_bios_kernel_bodies = nullptr;
uint32_t psx_bios_kernel_body_count = 0;
uint32_t g_debug_last_store_pc = 0;
uint32_t g_debug_current_func_addr = 0;
CPUState* debug_cpu_ptr = nullptr;

// The section words are the record's leading fields; taking them as a word
// array keeps the field order in one place (the record itself).
void psx_cpu_snapshot_write(const CPUState* ctx, uint8_t* out)
{
    if (!ctx || !out) return;
    uint32_t words[kCpuSectionWords];
    std::memcpy(words, ctx, kCpuSectionBytes);
    pst_cursor c{out, out + kCpuSectionBytes, 0};
    pst_w_words(&c, words, kCpuSectionWords);
}

int psx_cpu_snapshot_read(CPUState* ctx, const uint8_t* data, size_t length)
{
    if (!ctx || !data || length != kCpuSectionBytes) return 0;
    uint32_t words[kCpuSectionWords];
    pst_reader r{data, data + length};
    pst_r_words(&r, words, kCpuSectionWords);
    std::memcpy(ctx, words, kCpuSectionBytes);
    return 1;
}

// What the emulation thread is executing: 0 compiled code, 1 the dirty-RAM
// interpreter or precise slicing, 2 a native shard function, 3 a call into the
// compiled program, 4 a GP0 word. Writers save and restore it on every way out.
int g_exec_phase = 0;


} // extern "C"
