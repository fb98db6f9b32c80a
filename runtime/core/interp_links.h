// What the interpreter calls or reads of the parts not built yet: the
// overlay loader's call path. Its owner will define its names and declare
// them in its own header; until then this header declares them with the
// types their owner gives them, and the test support supplies stand-ins.
// Internal to the interpreter.
//
// Owners still to come, whose names move out of here as each lands: the
// overlay loader. Names whose owner exists are declared by that owner:
// exception delivery (exceptions.h), the call contract (call_contract.h),
// dirty-RAM dispatch and precise slicing (dirty_ram.h), the BIOS traps
// (hle_bios.h), backdrop-site recognition (backdrop_sites.h), the GTE
// (runtime/gpu/gte.h), the precise-geometry hooks (runtime/gpu/pgxp.h) and
// the widescreen configuration and site hooks (runtime/gpu/ws.h).
#pragma once

#include <cstdint>

#include "runtime/core/backdrop_sites.h"
#include "runtime/core/cpu_state.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/pgxp.h"
#include "runtime/gpu/ws.h"

extern "C" {

// ---- overlay loader ----
int overlay_loader_call_native(CPUState* ctx, uint32_t target);

} // extern "C"
