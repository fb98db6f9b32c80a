// Names of the parts of the machine not built yet that the bus, the clock
// and the register dispatch call or read. Each owner will define its names
// and declare them in its own header; until then this header declares them
// with the types their owners give them, and the test support supplies
// stand-ins. Internal to the runtime: compiled code never includes it.
//
// Owners still to come, whose names move out of here as each lands: the
// CD-ROM drive. Names whose owner exists are declared by that owner: the GPU
// (runtime/gpu/gpu_front.h), the DMA controller, the MDEC and the SPU
// (runtime/devices/devices.h), the controller and memory-card port
// (runtime/devices/sio.h), exception delivery (exceptions.h), the interpreter
// (interpreter.h), dirty-RAM dispatch (dirty_ram.h), the game host
// (game_host.h), the overlay loader with its shadow comparison and capture
// (overlay.h), the execution traces (trace.h), idle-loop skipping
// (idle_skip.h).
#pragma once

#include <cstdint>

extern "C" {

// ---- CD-ROM drive ----
uint8_t cdrom_read(uint32_t address);
void cdrom_write(uint32_t address, uint8_t value);
void cdrom_advance(uint32_t cycles);
uint32_t cdrom_cycles_to_irq(uint32_t mask);
// The disc speed in effect and the game's own, which takes effect at the
// game-start mark.
extern int32_t g_disc_speed_divisor;
extern int32_t g_game_divisor;

} // extern "C"
