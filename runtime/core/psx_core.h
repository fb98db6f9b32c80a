// The execution core's boundary: everything compiled code, the game host and
// the other areas of the runtime call in the core, gathered from its cluster
// headers. Include this one; the cluster headers stay beside it.
#pragma once

#include "runtime/core/bus.h"
#include "runtime/core/interp/call_contract.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/diag/crash_report.h"
#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fibers.h"
#include "runtime/core/game_host.h"
#include "runtime/core/hle_bios.h"
#include "runtime/core/interp/interpreter.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/mmio.h"
#include "runtime/core/pst_cursor.h"
#include "runtime/core/psx_hash.h"
#include "runtime/core/state_services.h"
#include "runtime/core/timing/timers.h"
#include "runtime/core/timing/timing.h"
