// Names of the neighbours the state area calls or reads that have no header
// of their own yet: the state record of the CD-ROM drive, the precise-geometry
// and GTE caches a load invalidates, and the host's frontend callbacks. Each is declared here with the type its owner
// gives it; when the owner's header lands, this list shrinks to an include.
// The DMA controller, the MDEC and the SPU with its CD audio ring come from
// the devices' header, the serial port from its own. Internal to the state
// area.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/overlay.h"
#include "runtime/core/pst_cursor.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/sio.h"

extern "C" {

// ---- device state records ----
// Fixed record sizes (the CD-ROM record is measured).
enum : uint32_t {
    kDmaRecordBytes = kDmaSnapshotBytes,
    kSpuRecordBytes = kSpuSnapshotBytes,
    kMdecRecordFixedBytes = kMdecSnapshotFixedBytes,
};

// Writers fill a buffer of the record's size; readers apply a record and
// answer 1, or 0 for a record they refuse. Checks answer whether the reader
// would accept the record (its length and every index inside it) and change
// nothing: a load asks every section's check before it applies any section.
void cdrom_snap_emit(pst_cursor* c);
void cdrom_snapshot_write(void* buf);
int cdrom_snapshot_read(const void* buf, uint32_t len);
int cdrom_snapshot_check(const void* buf, uint32_t len);
void cdrom_accelerate_after_savestate(void);

// ---- precise geometry and the GTE's screen cache ----
void gte_cpu_canonicalize_backing(CPUState* cpu);
extern int s_suppress;            // precise tracking suppressed
extern int s_deferred_invalidate; // full invalidation deferred
extern uint32_t s_gen;            // generation of the precise records, 0 never valid
extern uint8_t* s_ram;            // 0xA00000 bytes when allocated
extern uint8_t s_scratch[5120];
extern uint8_t s_gpr[680];
extern uint8_t s_gte[640];

// The shard loader's caches and diagnostics a load resets come from
// runtime/core/overlay.h.

// ---- the host's frontend callbacks ----
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);
void psx_frontend_on_savestate_loaded(void);
void psx_frontend_on_rb_snap_loaded(void);

} // extern "C"

namespace Corvalith::GTE {
extern int s_speculative_depth;
extern bool s_speculative_timeline_invalidated;
extern uint32_t s_geom_generation;
extern uint8_t* s_geom_cache; // 0x4000000 bytes when allocated
} // namespace Corvalith::GTE
