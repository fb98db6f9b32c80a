// Names of the neighbours the state area calls or reads that have no header
// of their own yet: the host's frontend callbacks. Each is declared here with
// the type its owner gives it; when the owner's header lands, this list
// shrinks to an include. The DMA controller, the MDEC, the SPU with its CD
// audio ring and the CD-ROM drive come from the devices' header, the serial
// port from its own, the precise-geometry and GTE caches a load invalidates
// from the GTE's and the tracker's headers, and the shard loader's caches
// from runtime/core/overlay.h. Internal to the state area.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/core/pst_cursor.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/sio.h"
#include "runtime/gpu/gte.h"
#include "runtime/gpu/pgxp.h"

extern "C" {

// ---- device state records ----
// Fixed record sizes (the CD-ROM record is measured).
enum : uint32_t {
    kDmaRecordBytes = kDmaSnapshotBytes,
    kSpuRecordBytes = kSpuSnapshotBytes,
    kMdecRecordFixedBytes = kMdecSnapshotFixedBytes,
};


// ---- the host's frontend callbacks ----
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);
void psx_frontend_on_savestate_loaded(void);
void psx_frontend_on_rb_snap_loaded(void);

} // extern "C"
