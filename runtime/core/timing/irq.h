// The interrupt controller's registers I_STAT and I_MASK, the raise operation
// every device uses, the CAUSE mirror of a pending interrupt, and the
// vertical-blank schedule (one every 564,480 cycles, held back while a memory
// card transfer is in flight or an exception handler runs). Delivering the
// interrupt to the guest is exception delivery's.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum : uint32_t {
    kIrqVblank = 0,
    kIrqGpu = 1,
    kIrqCdrom = 2,
    kIrqDma = 3,
    kIrqTimer0 = 4,
    kIrqSio = 7,
    kIrqSpu = 9,
    kIrqLiveBits = 0x7FFu, // only bits 0-10 take part in the pending test
    kPsxCardHoldCycles = 5644800u, // ten frames without serial-port progress
    kPsxIrqSectionBytes = 12u,
    kPsxIrqSectionOldBytes = 8u,
};

extern uint32_t i_stat;
extern uint32_t i_mask;
extern uint32_t* s_cause_ptr; // CAUSE of the current context; null = not registered
extern uint64_t g_vblank_raise_count;
extern uint32_t dispatch_count; // checks that reached the polls this frame
extern uint32_t last_sio_seq_seen;
extern uint64_t last_sio_progress_cycle;
extern void (*s_midframe_audio_pump)(void); // optional, after each vblank

// CAUSE bit 10 = whether I_STAT & I_MASK has a live bit.
void psx_irq_cause_update(void);
void psx_irq_raise(uint32_t bit, uint32_t value);
void interrupts_service_scheduled_events(void);
uint64_t psx_host_mono_ms(void);

// Interrupt section: I_STAT, I_MASK and cycles since the vblank, u32 LE.
// The older 8-byte form without the vblank count is accepted (count 0).
void interrupts_snapshot_write(uint8_t* out);
int interrupts_snapshot_read(const uint8_t* data, size_t length);

} // extern "C"
