// Device register dispatch for physical 0x1F801000-0x1F803FFF: every access
// first catches the devices up to the current cycle, then goes to the owner
// of the register through one address table. The registers without a device
// of their own live here: memory control, RAM size, I_STAT and I_MASK.
#pragma once

#include <cstdint>

extern "C" {

enum : uint32_t {
    kMmioBase = 0x1F801000u,
    kMmioEnd = 0x1F803FFFu,
    kImaskTraceSize = 4096u,
};

uint32_t mmio_read32(uint32_t phys);
uint16_t mmio_read16(uint32_t phys);
uint8_t mmio_read8(uint32_t phys);
void mmio_write32(uint32_t phys, uint32_t value);
void mmio_write8(uint32_t phys, uint8_t value);

// The I_MASK write: lane_mask selects the bytes the guest wrote, width_bits
// is the access width recorded in the trace.
void interrupt_write_mask_masked(uint32_t value, uint32_t lane_mask, uint32_t width_bits);

extern uint32_t mem_ctrl[16];
extern uint32_t ram_size_reg;

extern uint64_t g_mmio_access_count;
extern uint64_t g_shadow_mmio_hits;
extern int g_shadow_mmio_watch;
extern uint64_t g_io_openbus_reads;
extern uint64_t g_io_openbus_writes;
extern uint64_t g_vblank_ack_count;

struct ImaskTraceRecord {
    uint32_t old_mask;
    uint32_t new_mask;
    uint32_t func;
    uint32_t store_pc;
    uint8_t width_bits;
    uint8_t bit7_on;
    uint8_t bit7_off;
    uint8_t in_exception;
};
extern ImaskTraceRecord imask_trace[kImaskTraceSize];
extern uint32_t imask_trace_idx;
extern uint32_t imask_trace_count;
extern uint32_t imask_bit7_set_count;
extern uint32_t imask_bit7_clear_count;

} // extern "C"
