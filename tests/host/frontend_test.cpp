// The host's frontend callbacks with the state area's notice and clock: the
// slot notice and the input guard, the presenter reset and VRAM re-upload
// after a savestate load, the movie-aware reset after a rollback load, the
// post-load probe, and the stack profile handed to the crash report.
#include <gtest/gtest.h>

#include <memory>

#include "host/frontend.h"
#include "host/host_process.h"
#include "runtime/core/timing/clock.h"
#include "runtime/core/diag/crash_report.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/devices_internal.h"
#include "runtime/gpu/gpu_front.h"
#include "state/state.h"
#include "tests/support/pending_stubs.h"

namespace {

// Calls the frontend callbacks directly and judges them by the global state they leave behind. The
// fixture puts those globals into a known start before and after a test, and replaces the clock
// service so that deadlines can be compared exactly. The load tests first fill the state with
// values the callback must overwrite, then load once and read the globals back. Two wrapped
// functions add their names to the stub log on the way to the real code, which lets a test check
// call order. The loops that load repeatedly must reset the state themselves between rounds.
int g_reuploads = 0;
// The fixture's clock lambda reads this, so a test moves time simply by writing here.
double g_now_ms = 0;

} // namespace

// The hardware renderers' re-upload, reached through a link-time wrap:
// counted and logged in call order, then run.
extern "C" void __real_gpu_hw_reupload_after_load(void);
// The linker's wrap option sends references to gpu_hw_reupload_after_load from other object files
// here, and binds the __real_ name to the original. A call from within the object file that
// defines the function would not be counted.
extern "C" void __wrap_gpu_hw_reupload_after_load(void)
{
    ++g_reuploads;
    stub_note("gpu_hw_reupload_after_load");
    __real_gpu_hw_reupload_after_load();
}

// The mod runtime's state-load hook, logged in the same order, then run.
extern "C" void __real_mod_runtime_on_savestate_loaded(void);
extern "C" void __wrap_mod_runtime_on_savestate_loaded(void)
{
    stub_note("mod_runtime_on_savestate_loaded");
    __real_mod_runtime_on_savestate_loaded();
}

namespace {

class Frontend : public testing::Test {
protected:
    void SetUp() override
    {
        stub_reset();
        // Must come before mono_ms is replaced, or TearDown would put the fake clock back as the
        // real one.
        saved_services_ = g_state_services;
        g_state_services.mono_ms = [] { return g_now_ms; };
        g_now_ms = 5000;
        reset_state();
        // A value inherited from the shell would arm the probe in the savestate load test, which
        // expects g_plp_cycle_diag to stay 0.
        unsetenv("PSX_POST_LOAD_PROBE");
    }
    void TearDown() override
    {
        reset_state();
        g_state_services = saved_services_;
        unsetenv("PSX_POST_LOAD_PROBE");
        stub_reset();
    }
    // Leaves g_now_ms, the environment, the stub log, g_sio_apply_n and the stack profile alone; a
    // test that changes those handles them itself.
    static void reset_state()
    {
        g_reuploads = 0;
        frontend_reset_switches();
        state_osd::s_msg[0] = '\0';
        state_osd::s_expire_ms = 0;
        state_osd::s_active = state_osd::s_needs_clear = state_osd::s_img_dirty = 0;
        s_dirty = 0;
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
        g_smooth_60_state = {};
        s_disabled_frame_presented = s_force_present_after_load = g_audio_cycle_resync = 0;
        s_d24_present_hold = s_d24_cutover_blank = s_d24_saw_gap = s_d24_prev_mdec = 0;
        // The start values here and below differ from what a load must write (0xFF, -1 and 8), so
        // a load that skips one of them fails the check.
        std::memset(s_present_dirty, 0, sizeof s_present_dirty);
        s_last_present_path = 0;
        s_force_present_remaining = s_hold_kind = 0;
        g_interp_capture = {};
        // One test points this at a mutex on its own stack; clearing it in TearDown keeps the dead
        // address from reaching the next test.
        s_interp_mutex = nullptr;
        g_plp_cycle_diag = 0;
        g_plp_svc_calls = 0;
        g_plp_adv_calls = g_plp_adv_max_chunk = g_plp_adv_sum = 0;
        s_probe_skip = s_probe_swap = s_probe_dirty_marks = 0;
        display_depth = 0;
        psx_cycle_count = 0;
        mdec_last_color_decode_cycle = 0;
        reading = xa_stream_active = 0;
        mode_reg = 0;
    }

    // The presenter state that no load may leave as it was.
    void expect_reuploaded_and_represented() const
    {
        // Holds only for a single load since the last reset_state, which zeroes the counter.
        EXPECT_EQ(g_reuploads, 1);
        // The assertion leaves this helper at the first wrong byte instead of reporting the whole
        // array; the calling test still goes on.
        for (uint8_t b : s_present_dirty) ASSERT_EQ(b, 0xFF);
        EXPECT_EQ(s_last_present_path, -1);
        EXPECT_EQ(s_force_present_remaining, 8);
        EXPECT_EQ(s_hold_kind, 0);
        EXPECT_EQ(g_interp_capture.valid, 0);
        EXPECT_EQ(g_interp_capture.duration_ms, 1u);
        EXPECT_EQ(g_interp_capture.source_path, -1);
    }

    StateServices saved_services_{};
};

TEST_F(Frontend, the_slot_notice_counts_from_one_and_a_load_guards_the_input)
{
    struct Case {
        int is_load;
        int slot;
        int ok;
        const char* text;
        bool guarded;
    } cases[] = {
        {0, 0, 1, "Saved slot 1", false},
        {1, 2, 1, "Loaded slot 3", true},
        {1, 0, 0, "Load failed slot 1", false},
        {0, 11, 0, "Save failed slot 12", false},
    };
    for (const Case& c : cases) {
        // Each case gets its own time, so an expiry left by the case before cannot pass: the first
        // runs at 6000 and expires at 8000, the second at 7000 and expires at 9000.
        g_now_ms += 1000;
        s_dirty = 1;
        // 7 marks the guard as untouched; saves and failed loads must leave it so.
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 7;
        psx_frontend_on_savestate_notify(c.is_load, c.slot, c.ok);
        const uint32_t now = static_cast<uint32_t>(g_now_ms);
        EXPECT_STREQ(state_osd::s_msg, c.text);
        EXPECT_EQ(state_osd::s_expire_ms, now + 2000) << c.text;
        EXPECT_EQ(state_osd::s_active, 1);
        // Only a successful save clears the flag; a load, or a save that failed, keeps it at 1.
        EXPECT_EQ(s_dirty, c.ok && !c.is_load ? 0 : 1) << c.text;
        // For the load at 7000 the guard runs from 7090 at the earliest to 7700 at the latest.
        EXPECT_EQ(g_savestate_input_guard_min_until, c.guarded ? now + 90 : 7u) << c.text;
        EXPECT_EQ(g_savestate_input_guard_max_until, c.guarded ? now + 700 : 7u) << c.text;
    }
}

TEST_F(Frontend, a_savestate_load_resets_the_presenter_and_uploads_all_of_vram_again)
{
    display_depth = 1;
    // The anchor differs from last so that the check below can tell that last is taken from the
    // anchor, not zeroed.
    g_smooth_60_state.anchor = 111;
    g_smooth_60_state.last = 222;
    std::memset(g_smooth_60_state.history, 0x33, sizeof g_smooth_60_state.history);
    g_smooth_60_state.phase = 9;
    s_d24_present_hold = s_d24_cutover_blank = s_d24_saw_gap = 1;
    s_disabled_frame_presented = 1;
    g_interp_capture = {1, 640, 480, 10, 20, 30, 2};
    // The other load tests leave the pointer null, so the callbacks have to work both with and
    // without a lock.
    std::mutex lock;
    s_interp_mutex = &lock;

    psx_frontend_on_savestate_loaded();
    // Comparing the whole list checks the order too: the mod hook runs before the upload.
    EXPECT_EQ(stub_call_names({"mod_runtime_on_savestate_loaded", "gpu_hw_reupload_after_load"}),
              (std::vector<std::string>{"mod_runtime_on_savestate_loaded", "gpu_hw_reupload_after_load"}));
    EXPECT_EQ(s_disabled_frame_presented, 0);
    EXPECT_EQ(s_force_present_after_load, 1);
    EXPECT_EQ(g_smooth_60_state.last, 111u);
    for (uint8_t b : g_smooth_60_state.history) EXPECT_EQ(b, 0);
    EXPECT_EQ(g_smooth_60_state.phase, 0);
    EXPECT_EQ(g_audio_cycle_resync, 1);
    EXPECT_EQ(s_d24_present_hold + s_d24_cutover_blank + s_d24_saw_gap, 0);
    EXPECT_EQ(s_d24_prev_mdec, 1) << "the 24-bit display carries on";
    EXPECT_EQ(g_interp_capture.width, 0);
    EXPECT_EQ(g_interp_capture.height, 0);
    EXPECT_TRUE(lock.try_lock()) << "the interpolation lock is released again";
    lock.unlock();
    expect_reuploaded_and_represented();
    EXPECT_EQ(g_plp_cycle_diag, 0);
}

TEST_F(Frontend, a_rollback_load_keeps_a_playing_movie_presented_as_a_movie)
{
    constexpr int64_t kWindow = kMovieDecodeWindowCycles;
    struct Case {
        const char* what;
        int depth;
        uint64_t now;
        // Signed, unlike the clock. With the clock at 5 and the decode at 100 the difference is
        // -95, which is below the window but must not count as a recent decode.
        int64_t last_decode;
        int xa;
        int reading;
        // The last two rows differ only here: while reading, 0x20 counts as a movie and 0x80 does
        // not.
        uint32_t mode;
        bool reset;
        // 1 when the display is 24-bit or a decode lies less than kWindow cycles back; 0 when only
        // XA or streaming caused the reset. An age of kWindow - 1 is still recent, an age of
        // exactly kWindow is not.
        int prev_mdec; // -1: left alone
    } cases[] = {
        {"24-bit display", 1, 0, 0, 0, 0, 0, true, 1},
        {"decoded just now", 0, 10'000'000, 10'000'000 - kWindow + 1, 0, 0, 0, true, 1},
        {"decoded a window ago", 0, 10'000'000, 10'000'000 - kWindow, 0, 0, 0, false, -1},
        {"old decode, XA playing", 0, 10'000'000, 1, 1, 0, 0, true, 0},
        {"clock behind the decode, XA playing", 0, 5, 100, 1, 0, 0, true, 0},
        {"clock behind the decode, silent", 0, 5, 100, 0, 0, 0, false, -1},
        {"streaming with a movie mode", 0, 10'000'000, 1, 0, 1, 0x20, true, 0},
        {"streaming data", 0, 10'000'000, 1, 0, 1, 0x80, false, -1},
    };
    for (const Case& c : cases) {
        // Both resets are needed in each round, since the checks expect exactly one upload in the
        // counter and one in the log.
        reset_state();
        stub_reset();
        display_depth = c.depth;
        psx_cycle_count = c.now;
        mdec_last_color_decode_cycle = c.last_decode;
        xa_stream_active = c.xa;
        reading = c.reading;
        mode_reg = c.mode;
        // Neither 0 nor 1, so a value left alone can be told from one that was written.
        s_d24_prev_mdec = 7;
        s_d24_saw_gap = 1;
        s_disabled_frame_presented = 1;
        g_sio_apply_n = 9;
        psx_frontend_on_rb_snap_loaded();
        EXPECT_EQ(s_force_present_after_load, c.reset ? 1 : 0) << c.what;
        EXPECT_EQ(s_disabled_frame_presented, c.reset ? 0 : 1) << c.what;
        EXPECT_EQ(s_d24_prev_mdec, c.prev_mdec < 0 ? 7 : c.prev_mdec) << c.what;
        EXPECT_EQ(s_d24_saw_gap, c.reset ? 0 : 1) << c.what;
        // The audio resync and the upload below are expected in every row, even where the movie
        // reset is not.
        EXPECT_EQ(g_audio_cycle_resync, 1) << c.what;
        expect_reuploaded_and_represented();
        EXPECT_EQ(stub_call_names({"gpu_hw_reupload_after_load"}),
                  (std::vector<std::string>{"gpu_hw_reupload_after_load"}))
            << c.what;
        EXPECT_EQ(g_sio_apply_n, 0u) << "the netplay session keeps the pad continuous: " << c.what;
    }
}

TEST_F(Frontend, the_post_load_probe_is_armed_only_by_a_leading_one)
{
    // "10" arms the probe as well, because only the first character counts.
    for (const char* value : {"1", "10", "0", "yes"}) {
        reset_state();
        setenv("PSX_POST_LOAD_PROBE", value, 1);
        // Three counters at 5 add up to 15 when left alone and to 0 when arming clears them.
        g_plp_svc_calls = g_plp_adv_sum = s_probe_swap = 5;
        testing::internal::CaptureStderr();
        psx_frontend_on_savestate_loaded();
        const std::string said = testing::internal::GetCapturedStderr();
        const bool armed = value[0] == '1';
        EXPECT_EQ(g_plp_cycle_diag, armed ? 1 : 0) << value;
        EXPECT_EQ(g_plp_svc_calls + g_plp_adv_sum + s_probe_swap, armed ? 0u : 15u) << value;
        EXPECT_EQ(said, armed ? "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; "
                                "live_pc/ci/adv diag on)\n"
                              : "")
            << value;
    }
}

TEST_F(Frontend, the_stack_profile_is_json_and_stays_inside_small_buffers)
{
    // The fixture does not reset the profile, so this test restores the sequence number itself.
    const uint32_t saved_seq = g_stack_prof_seq;
    g_stack_prof_seq = 0;
    g_stack_frame_now = 3;
    char whole[256];
    const int n = stack_profile_json(whole, sizeof whole);
    // When the text fits, the result is its length without the terminator.
    EXPECT_EQ(n, static_cast<int>(std::strlen(whole)));
    // A real parser judges the text. Python also exits with 1 when json.loads throws, so malformed
    // JSON and wrong content both fail the check.
    const int checked = host_run_tool({"/usr/bin/python3", "-c", "import json,sys; d=json.loads(sys.argv[1]); "
                                                                "sys.exit(0 if d['samples']==[] and d['count']==0 else 1)",
                                       whole},
                                      true);
    EXPECT_EQ(checked, 0) << whole;

    for (int i = 0; i < 40; ++i) g_stack_prof[i] = {static_cast<uint32_t>(i), 100u + i};
    g_stack_prof_seq = 40;
    for (int size : {16, 60}) {
        // Exactly sized heap buffers: the sanitizer build catches a byte written past them.
        std::unique_ptr<char[]> buf(new char[static_cast<size_t>(size)]);
        const int total = stack_profile_json(buf.get(), size);
        const std::string text(buf.get());
        // Strictly less, because the terminator needs a byte too: a 16-byte buffer holds at most
        // 15 characters.
        EXPECT_LT(text.size(), static_cast<size_t>(size)) << size;
        // The result may exceed what was stored, so a caller must not use it as an index into the
        // buffer.
        EXPECT_GE(total, static_cast<int>(text.size())) << size;
    }
    g_stack_prof_seq = saved_seq;
    g_stack_frame_now = 0;
}

} // namespace
