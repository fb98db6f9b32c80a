// The records of the savestate, rewind and self-check modules. The game host
// drives these modules by setting and reading their records (a save or load
// request, the rewind cadence and menu, the self-check's boundary step), and
// the netplay save/load barrier stages its saves here too; everything else
// goes through state.h. Each module's reset puts its record back to its
// initial values. Internal to the state area and its tests.
#pragma once

#include <cstdint>

#include "state/state.h"

namespace state_savestate {
extern uint8_t s_configured;
extern char s_dir[520];
extern uint32_t s_entry_pc;
extern uint32_t s_bios_checksum;
extern int32_t s_save_pending;
extern int32_t s_load_pending;
extern int32_t s_save_defer_slot;
extern double s_save_defer_t0;
extern uint8_t* s_load_blob;
extern uint64_t s_load_blob_len;
extern uint8_t s_save_failed;
extern uint32_t s_last_save_pc;
extern uint8_t s_load_failed;
extern uint8_t s_load_completed;
extern uint8_t s_status_pending;
extern int32_t s_status_last_ok;
extern uint8_t s_status_last_load;
extern int32_t s_status_last_slot;
extern uint32_t s_status_generation;
} // namespace state_savestate

namespace state_rewind {
extern int32_t s_enabled;
extern int32_t s_interval_pref;
extern int32_t s_interval;
extern int32_t s_fmv_interval;
extern int32_t s_depth_pref;
extern int32_t s_depth;
extern uint8_t s_configured;
extern uint32_t s_bios;
extern uint32_t s_entry;
extern RbeSnapRing* s_ring;
extern RewindThumb* s_thumbs;
extern uint32_t* s_ticks;
extern uint32_t s_count;
extern int32_t s_sel;
extern uint8_t s_open;
extern int32_t s_anim_dir;
extern uint8_t s_load_pending;
extern uint32_t s_load_tick;
extern uint8_t s_capture_due;
extern uint32_t s_frame;
extern uint32_t s_last_capture_frame;
extern uint8_t s_panel_dirty;
} // namespace state_rewind

namespace state_selfcheck {
extern int32_t s_phase; // 0 off, 1 waiting, 2 snapshot due, 3 window, 4 reload due, 5 replaying
extern uint32_t s_interval;
extern uint32_t s_span;
extern uint32_t s_boundary;
extern uint32_t s_next_window;
extern uint32_t s_window_no;
extern uint32_t s_bios_checksum;
extern uint32_t s_entry_pc;
extern uint8_t* s_blob;
extern uint64_t s_blob_len;
extern uint32_t s_snap_boundary;
extern uint32_t s_snap_csv;
extern uint64_t s_snap_host_frame;
extern uint8_t s_load_after_present;
extern int32_t s_warming;
extern uint32_t s_pass;
extern uint32_t s_replay_idx;
extern CPUState* s_cpu;
extern uint32_t s_mismatches;
extern uint32_t s_first_bad_idx;
extern uint32_t s_cold_mismatches;
extern uint32_t s_cold_first_idx;
extern uint32_t s_drift;
extern uint32_t s_drift_first_idx;
extern uint8_t s_drift_parts;
extern SelfcheckDigestRecord s_post_load_r1;
extern uint8_t s_post_load_r1_valid;
extern uint32_t s_post_load_r1_gpr[32];
extern uint32_t s_post_load_r1_pc;
extern uint64_t s_post_load_r1_cyc;
extern uint64_t s_post_load_r1_host_frame;
} // namespace state_selfcheck

// Back to the initial values (staged images freed; the rewind ring and
// thumbnails stay their owner's).
void savestate_reset(void);
void rewind_reset(void);
void selfcheck_reset(void);
// The digest scratch buffers' cached switch is read again, and the way RAM
// is hashed is decided again.
void state_digest_reset(void);
// How the RAM digest runs: 1 by pages against a copy, 0 in one run, -1 as
// suits the CPU (the default). The value is the same either way.
void state_digest_ram_by_pages(int by_pages);

// After an in-memory load (self-check, rollback): the shard loader's lookup
// caches start over, and the CD audio queued before the load is dropped.
void state_refresh_loader_caches(void);
void state_empty_cd_audio_ring(void);
