// The boundary towards the compiled program around the CPU context record:
// the hook table pointer and kernel-body list the game host supplies, the
// marks compiled code writes before the operations they describe, and the CPU
// section of the machine state file (the record's first 131 words).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Set by the game host before guest code runs; the runtime never writes it.
// Defined by the game host, not by the runtime.
extern PsxBiosHooks* psx_bios_active;

extern PsxBiosKernelBody* psx_bios_kernel_bodies;
extern uint32_t psx_bios_kernel_body_count;

extern uint32_t g_debug_last_store_pc;     // pc of the store being executed
extern uint32_t g_debug_current_func_addr; // entry of the compiled function running
extern CPUState* debug_cpu_ptr;            // the current context, for diagnostics

// CPU section: exactly kCpuSectionBytes (524) bytes, u32 little-endian words
// gpr, pc, hi, lo, COP0, GTE data, GTE control. The reader refuses any other
// length and leaves the record untouched (result 0); the callbacks, busy-until
// and interlock fields are not part of it.
void psx_cpu_snapshot_write(const CPUState* ctx, uint8_t* out);
int psx_cpu_snapshot_read(CPUState* ctx, const uint8_t* data, size_t length);

} // extern "C"
