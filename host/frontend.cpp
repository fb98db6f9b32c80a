// The host's frontend callbacks (see frontend.h). After any load the
// presenter must not show what it still holds from before: the whole VRAM
// goes to the card again, every tile is marked for re-present, and the frame
// interpolation forgets its capture. After a rollback load a movie that is
// playing keeps its 24-bit presentation state, so the picture does not blink.
#include "host/frontend.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mods/mod_runtime.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/env_switch.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/devices_internal.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"
#include "state/state.h"

extern "C" {

[[gnu::weak]] uint8_t s_dirty = 0;
[[gnu::weak]] uint32_t g_savestate_input_guard_min_until = 0;
[[gnu::weak]] uint32_t g_savestate_input_guard_max_until = 0;

[[gnu::weak]] Smooth60State g_smooth_60_state = {};
[[gnu::weak]] int s_disabled_frame_presented = 0;
[[gnu::weak]] int s_force_present_after_load = 0;
[[gnu::weak]] int g_audio_cycle_resync = 0;
[[gnu::weak]] int s_d24_cutover_blank = 0;
[[gnu::weak]] int s_d24_saw_gap = 0;
[[gnu::weak]] int s_d24_prev_mdec = 0;
[[gnu::weak]] uint8_t s_present_dirty[256] = {};
// -1 stands for no path; every load puts it back.
[[gnu::weak]] int s_last_present_path = -1;
[[gnu::weak]] int s_force_present_remaining = 0;
[[gnu::weak]] int s_hold_kind = 0;
[[gnu::weak]] InterpCaptureState g_interp_capture = {};
// While this is null there is nothing to lock, and after_any_load writes the capture directly.
[[gnu::weak]] std::mutex* s_interp_mutex = nullptr;

[[gnu::weak]] uint64_t g_plp_adv_calls = 0;
[[gnu::weak]] uint64_t g_plp_adv_max_chunk = 0;
[[gnu::weak]] uint64_t g_plp_adv_sum = 0;
[[gnu::weak]] uint64_t s_probe_skip = 0;
[[gnu::weak]] uint64_t s_probe_swap = 0;
[[gnu::weak]] uint64_t s_probe_dirty_marks = 0;

} // extern "C"

namespace {

constexpr uint32_t kInputGuardMinMs = 90;
constexpr uint32_t kInputGuardMaxMs = 700;
constexpr int kForcePresentFrames = 8;

// -1 means not read yet; frontend_reset_switches puts it back so that the environment is read
// again.
int s_post_load_probe = -1; // PSX_POST_LOAD_PROBE, read once

// Cut to 32 bits, the clock wraps after about 49.7 days, so a deadline built on it can be smaller
// than the present time.
uint32_t now_ms()
{
    return static_cast<uint32_t>(static_cast<uint64_t>(g_state_services.mono_ms()));
}

// s_d24_prev_mdec is left out on purpose of the callers: each sets it next, to a value that
// depends on the kind of load.
void reset_movie_trackers()
{
    g_audio_cycle_resync = 1;
    s_d24_present_hold = 0;
    s_d24_cutover_blank = 0;
    s_d24_saw_gap = 0;
}

// Steps shared by every load: the card gets the whole VRAM again, every tile
// is re-presented, the interpolation forgets its capture, and the post-load
// probe is armed when asked for.
void after_any_load()
{
    gpu_hw_reupload_after_load();
    std::memset(s_present_dirty, 0xFF, sizeof s_present_dirty);
    s_last_present_path = -1;
    s_force_present_remaining = kForcePresentFrames;
    s_hold_kind = 0;

    // The capture is replaced under the presenter's lock, so a thread holding that lock never sees
    // it half written.
    if (std::mutex* lock = s_interp_mutex) {
        std::lock_guard<std::mutex> guard(*lock);
        // Values follow the field order: not valid, no size, no times, a duration of 1 ms and no
        // source path.
        g_interp_capture = InterpCaptureState{0, 0, 0, 0, 0, 1, -1};
    } else {
        g_interp_capture = InterpCaptureState{0, 0, 0, 0, 0, 1, -1};
    }

    // With the probe off, only the diagnostic flag is cleared; the counters keep their values.
    if (!psx_env_switch(&s_post_load_probe, "PSX_POST_LOAD_PROBE", 0, 0)) {
        g_plp_cycle_diag = 0;
        return;
    }
    g_plp_cycle_diag = 1;
    // Zeroed at each load, so the counts cover only what follows the latest one.
    g_plp_adv_calls = g_plp_adv_max_chunk = g_plp_adv_sum = g_plp_svc_calls = 0;
    s_probe_skip = s_probe_swap = s_probe_dirty_marks = 0;
    std::fprintf(stderr, "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

} // namespace

void frontend_reset_switches()
{
    s_post_load_probe = -1;
}

// A failure changes nothing but the notice: only a good save clears s_dirty, and only a good load
// starts the input guard. A load at 1000 ms sets its limits to 1090 and 1700.
extern "C" void psx_frontend_on_savestate_notify(int is_load, int slot, int ok)
{
    const char* format = nullptr;
    if (ok && !is_load) {
        s_dirty = 0;
        format = "Saved slot %d";
    } else if (ok) {
        const uint32_t now = now_ms();
        g_savestate_input_guard_min_until = now + kInputGuardMinMs;
        g_savestate_input_guard_max_until = now + kInputGuardMaxMs;
        format = "Loaded slot %d";
    } else {
        format = is_load ? "Load failed slot %d" : "Save failed slot %d";
    }
    char text[64];
    // Slots count from zero here and from one on screen: slot 0 reads "Saved slot 1".
    std::snprintf(text, sizeof text, format, slot + 1);
    host_osd_push(text, kOsdNoteMs);
}

extern "C" void psx_frontend_on_savestate_loaded(void)
{
    mod_runtime_on_savestate_loaded();

    s_disabled_frame_presented = 0;
    s_force_present_after_load = 1;
    g_smooth_60_state.last = g_smooth_60_state.anchor;
    std::memset(g_smooth_60_state.history, 0, sizeof g_smooth_60_state.history);
    g_smooth_60_state.phase = 0;
    reset_movie_trackers();
    // Taken from the depth the load restored, so this must run after the machine state is in
    // place.
    s_d24_prev_mdec = display_depth;

    after_any_load();
}

// Decides from the restored state whether a movie is in progress and how much presentation state
// to reset. Whatever the branch, the shared load steps run, and netplay is told last, when the
// presenter state is settled.
extern "C" void psx_frontend_on_rb_snap_loaded(void)
{
    bool reset = true;
    if (display_depth) {
        reset_movie_trackers();
        s_d24_prev_mdec = 1;
    } else {
        // A rollback can land before the last colour decode, which makes the age negative; behind
        // keeps that from passing as recent. With a decode at 10,000,000, a restored count of
        // 12,000,000 has age 2,000,000, inside the 2,878,849 window, while 9,000,000 is behind.
        const bool behind = static_cast<int64_t>(psx_cycle_count) < mdec_last_color_decode_cycle;
        const int64_t age = static_cast<int64_t>(psx_cycle_count) - mdec_last_color_decode_cycle;
        const bool recent = !behind && age < kMovieDecodeWindowCycles;
        // Being behind rules out recent, so an active XA stream is then the only sign of a movie,
        // and s_d24_prev_mdec becomes 0.
        if ((behind && xa_stream_active) || (!behind && (recent || xa_stream_active))) {
            reset_movie_trackers();
            s_d24_prev_mdec = recent ? 1 : 0;
        } else if (reading && (mode_reg & 0x68u)) {
            reset_movie_trackers();
            s_d24_prev_mdec = 0;
        } else {
            // With no sign of a movie, s_d24_saw_gap and s_d24_prev_mdec keep their values, and
            // the block below that forces a present is skipped.
            reset = false;
            g_audio_cycle_resync = 1;
            s_d24_present_hold = 0;
            s_d24_cutover_blank = 0;
        }
    }
    if (reset) {
        s_disabled_frame_presented = 0;
        s_force_present_after_load = 1;
    }
    after_any_load();
    psx_netplay_on_rb_snap_loaded();
}
