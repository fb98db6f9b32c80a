// What the interpreter calls or reads of its neighbours, for the units that
// include this header rather than each owner's: every owner now declares its
// names in its own header, gathered here. Internal to the interpreter. The
// owners: exception delivery (exceptions.h), the call contract
// (call_contract.h), dirty-RAM dispatch and precise slicing (dirty_ram.h),
// the BIOS traps (hle_bios.h), the overlay loader's call path (overlay.h),
// backdrop-site recognition (backdrop_sites.h), the GTE (runtime/gpu/gte.h),
// the precise-geometry hooks (runtime/gpu/pgxp.h) and the widescreen
// configuration and site hooks (runtime/gpu/ws.h).
#pragma once

#include <cstdint>

#include "runtime/core/interp/backdrop_sites.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/pgxp.h"
#include "runtime/gpu/ws.h"
