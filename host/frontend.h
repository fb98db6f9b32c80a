// The host's frontend callbacks: the state code tells the host when a
// savestate was saved or loaded and when rollback or the self-check restored
// a snapshot, and the host makes the on-screen notice and the presenter follow
// the new machine state (full VRAM re-upload, forced re-present, frame
// interpolation reset, the 24-bit movie trackers). All run on the emulation
// thread. The presenter itself belongs to the game host; the presenter state
// it shares with these callbacks is defined here as plain storage, weak so a
// game host that owns it wins. The stack profile for the crash report is the
// crash report's own (runtime/core/diag/crash_report.h).
#pragma once

#include <cstdint>
#include <mutex>

extern "C" {

// The state code's three callbacks.
void psx_frontend_on_savestate_notify(int is_load, int slot, int ok);
void psx_frontend_on_savestate_loaded(void);
void psx_frontend_on_rb_snap_loaded(void);

// ---- the savestate notice and input guard (ms of the state clock) ----
extern uint8_t s_dirty; // unsaved changes since the last successful save
extern uint32_t g_savestate_input_guard_min_until;
extern uint32_t g_savestate_input_guard_max_until;

// ---- presenter state reset after a load ----
struct Smooth60State {
    uint64_t anchor;       // first word
    uint64_t last;         // second word: takes the first after a load
    uint8_t history[16];
    uint16_t phase;
};
extern Smooth60State g_smooth_60_state;
extern int s_disabled_frame_presented;
extern int s_force_present_after_load;
extern int g_audio_cycle_resync;
extern int s_d24_cutover_blank;
extern int s_d24_saw_gap;
extern int s_d24_prev_mdec;
extern uint8_t s_present_dirty[256];
extern int s_last_present_path;
extern int s_force_present_remaining;
extern int s_hold_kind;

// The frame-interpolation capture, guarded by s_interp_mutex once the
// presenter made it.
struct InterpCaptureState {
    int valid;
    int width;
    int height;
    uint64_t last_capture_ms;
    uint64_t start_ms;
    uint64_t duration_ms;
    int source_path;
};
extern InterpCaptureState g_interp_capture;
extern std::mutex* s_interp_mutex;

// ---- post-load probe counters ----
extern uint64_t g_plp_adv_calls;
extern uint64_t g_plp_adv_max_chunk;
extern uint64_t g_plp_adv_sum;
extern uint64_t s_probe_skip;
extern uint64_t s_probe_swap;
extern uint64_t s_probe_dirty_marks;

} // extern "C"

// A movie counts as playing for this many cycles after its last colour decode.
inline constexpr int64_t kMovieDecodeWindowCycles = 2878849;

// Forgets the cached PSX_POST_LOAD_PROBE decision (tests).
void frontend_reset_switches();
