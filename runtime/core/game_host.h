// What the game host that comes with the compiled program supplies to the
// runtime, and the registrations it makes. The host owns the CPU context and
// the run loop; the names declared extern here without a runtime definition
// (`psx_bios_active`, `g_scheduler_jmpbuf`, `s_frame_count`) are defined by
// the host, never by the runtime.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "runtime/core/cpu_state.h"

inline constexpr int kHorizonSiteMax = 48; // entries of each event-horizon site table

extern "C" {

// The run loop's jump buffer: thread switches and resumes after a state load
// long-jump here. Each time setjmp returns nonzero the run loop calls
// overlay_loader_unwind_native_calls() (overlay.h) before it runs guest code
// again: the jump abandoned any shard call that was on the host stack.
extern jmp_buf g_scheduler_jmpbuf;
extern uint64_t s_frame_count; // video frames, advanced once per frame by the host

// The word and byte stores, CPUState::write32 and write8: a host that needs
// nothing of its own there installs psx_write_word and psx_write_byte (bus.h)
// themselves, not wrappers, so that the interpreter can store to RAM without
// the call (it does what those do).

// The half-word store, CPUState::write16. The bus has no half-word store and
// the register dispatch no 16-bit write, so the host's write16 routes it:
// - RAM, scratchpad, BIOS, the mod windows and expansion regions: two byte
//   stores through psx_write_byte, low byte first (the same bytes and code
//   marks a half-word store leaves).
// - Device registers (physical 0x1F801000-0x1F803FFF below KSEG2, SR's
//   isolate-cache bit clear): never as two bytes, which a 16-bit device such
//   as the SPU does not take at all and which a register would see as two
//   writes. Call psx_devices_mmio_sync() first, then hand the half-word to
//   its device in the lane it occupies:
//     serial ports   sio_write(phys, value)
//     I_STAT         acknowledge the lane's zeros, ones in the other lane
//     I_MASK         interrupt_write_mask_masked(value << lane, 0xFFFF << lane, 16)
//     DMA            dma_write_masked(phys & ~3, value << lane, 0xFFFF << lane)
//     root counters  timers_write(phys, value) for the low lane; the high lane
//                    of a 16-bit counter register holds nothing
//     CD-ROM         cdrom_write(phys, low byte): an 8-bit device
//     SPU            spu_write(phys, value)
//   Registers of other devices (memory control, GPU, MDEC) take the two
//   byte stores as above.
// lane = (phys & 2) * 8.
// A host whose write16 routes exactly so registers it with
// psx_host_register_write16: while it is the context's callback, the
// interpreter makes the two byte stores into RAM itself (bus.h,
// psx_ram_store_half_direct) and calls it only for everything else.

// Registers the current context's CAUSE and SR words. Until registered, CAUSE
// updates and the isolate-cache test are skipped; null unregisters.
void psx_host_register_cause(uint32_t* cause);
void psx_host_register_sr(uint32_t* sr);
// Both words of ctx and debug_cpu_ptr at once (null unregisters all three).
void psx_host_register_cpu(CPUState* ctx);
// The host's write16 when it routes half-word stores as described above;
// null (the default) when it does not.
void psx_host_register_write16(void (*write16)(uint32_t address, uint16_t value));
extern void (*g_psx_host_write16)(uint32_t address, uint16_t value);

// Filled by the setup's start-up from the configuration it chose: the
// configuration file's path (null when there is none) and the vertical-blank
// query's event-horizon sites ([load_accel.vsync_query], each table holding
// distinct non-zero addresses, at most kHorizonSiteMax).
extern const char* g_active_config_path;
extern uint32_t s_horizon_sites[kHorizonSiteMax];
extern int s_horizon_sites_n;
extern uint32_t s_extra_horizon_sites[kHorizonSiteMax];
extern int s_extra_horizon_sites_n;

} // extern "C"
