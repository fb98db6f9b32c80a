// The parts of the machine the bus, the clock and the register dispatch call
// or read, for the units that include this header rather than each owner's:
// every part now has its own header, gathered here. Internal to the runtime:
// compiled code never includes it. The owners: the GPU
// (runtime/gpu/gpu_front.h), the DMA controller, the MDEC, the SPU and the
// CD-ROM drive (runtime/devices/devices.h), the controller and memory-card
// port (runtime/devices/sio.h), exception delivery (exceptions.h), the
// interpreter (interpreter.h), dirty-RAM dispatch (dirty_ram.h), the game
// host (game_host.h), the overlay loader with its shadow comparison and
// capture (overlay.h), the execution traces (trace.h) and idle-loop skipping
// (idle_skip.h).
#pragma once

#include "runtime/core/timing/idle_skip.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/core/diag/trace.h"
#include "runtime/devices/devices.h"
