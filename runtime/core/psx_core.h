// The execution core's boundary: everything compiled code, the game host and
// the other areas of the runtime call in the core, gathered from its cluster
// headers. Include this one; the cluster headers stay beside it.
#pragma once

#include "runtime/core/bus.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/game_host.h"
#include "runtime/core/irq.h"
#include "runtime/core/mmio.h"
#include "runtime/core/psx_hash.h"
#include "runtime/core/state_services.h"
