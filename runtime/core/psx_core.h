// The execution core's boundary: everything compiled code, the game host and
// the other areas of the runtime call in the core, gathered from its cluster
// headers. Include this one; the cluster headers stay beside it.
#pragma once

#include "runtime/core/bus.h"
#include "runtime/core/call_contract.h"
#include "runtime/core/clock.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/crash_report.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/fibers.h"
#include "runtime/core/game_host.h"
#include "runtime/core/hle_bios.h"
#include "runtime/core/interpreter.h"
#include "runtime/core/irq.h"
#include "runtime/core/mmio.h"
#include "runtime/core/pst_cursor.h"
#include "runtime/core/psx_hash.h"
#include "runtime/core/state_services.h"
#include "runtime/core/timers.h"
#include "runtime/core/timing.h"
