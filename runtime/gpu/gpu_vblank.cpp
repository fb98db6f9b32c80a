// The GPU's vertical-blank tick and the hand-off of each finished frame to
// the game host's presenter (`vblank_callback`). During a live netplay
// session the present only becomes pending and is flushed later from the
// interrupt check point, held back while memory-card traffic is in flight or
// the guest sits at one of two known resume points. What the presenter shows
// belongs to the game host.
#include <cstdint>

#include "runtime/core/timing/clock.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/state_services.h"
#include "runtime/devices/sio.h"
#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/gpu_front.h"
#include "runtime/gpu/gpu_front_links.h"

extern "C" {

void (*vblank_callback)(void) = nullptr;
bool s_present_pending = false;
bool s_flushing_present = false;
int32_t g_doff_min_last = 2147483647, g_doff_max_last = -2147483647;
uint32_t g_doff_cnt_last = 0;
bool s_hold_armed = false;
uint32_t s_hold_seq = 0;
uint64_t s_hold_progress_cyc = 0;

} // extern "C"

namespace {

// Guest resume points at which a frame must not be shown yet: the game is
// between drawing and swapping its buffers there.
constexpr uint32_t kPresentHoldPcs[] = {0x8006CD54u, 0x800768C8u};

void roll_split_trace()
{
    if (split_trace_this.display_w != 0 && (split_trace_this.display_w != split_recent_display_w ||
                                            split_trace_this.display_h != split_recent_display_h)) {
        split_recent_display_w = split_trace_this.display_w;
        split_recent_display_h = split_trace_this.display_h;
        split_recent_left_age = split_recent_right_age = 255;
    }
    const auto age = [](uint8_t a, uint8_t seen) { return seen ? uint8_t{0} : a < 255 ? uint8_t(a + 1) : a; };
    split_recent_left_age = age(split_recent_left_age, split_trace_this.left_seen);
    split_recent_right_age = age(split_recent_right_age, split_trace_this.right_seen);
    split_trace_this.left_seen = split_trace_this.right_seen = 0;
}

// True while a memory-card transaction is in flight and the port has made
// progress within the last ten frames.
bool card_holds_present()
{
    if (!mc_transfer_in_flight()) {
        s_hold_armed = false;
        return false;
    }
    const uint64_t now = psx_current_time();
    if (s_hold_armed && sio_trace_seq == s_hold_seq) return now - s_hold_progress_cyc < kPsxCardHoldCycles;
    s_hold_seq = sio_trace_seq;
    s_hold_progress_cyc = now;
    s_hold_armed = true;
    return true;
}

bool is_hold_pc(uint32_t pc)
{
    for (uint32_t hold : kPresentHoldPcs) {
        if (pc == hold) return true;
    }
    return false;
}

bool resume_point_holds_present()
{
    const uint32_t pc = s_compiled_interrupt_resume_pc ? s_compiled_interrupt_resume_pc : s_last_interrupt_check_pc;
    if (pc != 0) return is_hold_pc(pc);
    return is_hold_pc(g_last_good_bb_pc);
}

} // namespace

extern "C" {

void gpu_vblank_tick(void)
{
    gpu_draws_settle(); // the frame is drawn before anyone presents it
    const int before = lcf;
    lcf ^= 1;
    if (vertical_interlace) interlace_field = before;

    if (g_doff_cnt_this != 0) {
        g_doff_min_last = g_doff_min_this;
        g_doff_max_last = g_doff_max_this;
        g_doff_cnt_last = g_doff_cnt_this;
    }
    g_doff_min_this = 2147483647;
    g_doff_max_this = -2147483647;
    g_doff_cnt_this = 0;

    roll_split_trace();
    gpustat_poll_count = 0;
    mod_runtime_on_vblank();
    if (s_zor_unstick_pending == 1) zor_card_unstick_maybe();

    i_stat |= 1u << kIrqVblank;
    psx_irq_cause_update();

    if (!vblank_callback) return;
    if (psx_netplay_session_live()) {
        s_present_pending = true; // two ticks before a flush still present once
        return;
    }
    vblank_callback();
}

void gpu_vblank_flush_present(void)
{
    gpu_draws_settle();
    if (s_flushing_present || !s_present_pending || in_exception) return;
    if (psx_netplay_session_live()) {
        if (card_holds_present()) return;
        if (resume_point_holds_present()) return;
    }
    s_flushing_present = true;
    do {
        s_present_pending = false;
        if (!vblank_callback) break;
        vblank_callback();
    } while (s_present_pending && vblank_callback);
    s_flushing_present = false;
}

} // extern "C"
