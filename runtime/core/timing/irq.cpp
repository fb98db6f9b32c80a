// Interrupt controller registers and the vertical-blank schedule. The
// register accesses themselves (acknowledge, mask writes) are in the device
// register dispatch; the resynchronisation after a state load, which clears
// mostly exception-delivery state, is left to exception delivery.
#include "runtime/core/timing/irq.h"

#include <ctime>

#include "runtime/core/timing/clock.h"
#include "runtime/core/diag/event_ring.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/pst_cursor.h"
#include "runtime/devices/sio.h"
#include "runtime/gpu/gpu_front.h"

extern "C" {

uint32_t i_stat = 0;
uint32_t i_mask = 0;
uint32_t* s_cause_ptr = nullptr;
uint64_t g_vblank_raise_count = 0;
uint32_t dispatch_count = 0;
uint32_t last_sio_seq_seen = 0;
uint64_t last_sio_progress_cycle = 0;
void (*s_midframe_audio_pump)(void) = nullptr;

void psx_irq_cause_update(void)
{
    if (!s_cause_ptr) return;
    if (i_stat & i_mask & kIrqLiveBits) {
        *s_cause_ptr |= 1u << 10;
    } else {
        *s_cause_ptr &= ~(1u << 10);
    }
}

void psx_irq_raise(uint32_t bit, uint32_t /*value*/)
{
    i_stat |= 1u << bit;
    psx_irq_cause_update();
}

void interrupts_service_scheduled_events(void)
{
    if (sio_trace_seq != last_sio_seq_seen) {
        last_sio_seq_seen = sio_trace_seq;
        last_sio_progress_cycle = psx_current_time();
    }
    // The vblank waits for a running handler to return: raising it inside the
    // handler would be delivered as a nested interrupt the BIOS never expects.
    if (cycles_since_vblank < kPsxCyclesPerFrame || in_exception) return;
    while (cycles_since_vblank >= kPsxCyclesPerFrame) {
        // A card transfer in progress must not see the frame interrupt until
        // it finishes, unless the port stopped making progress altogether.
        if (mc_transfer_in_flight() && psx_current_time() - last_sio_progress_cycle < kPsxCardHoldCycles) return;
        cycles_since_vblank -= kPsxCyclesPerFrame;
        dispatch_count = 0;
        const uint32_t now = static_cast<uint32_t>(psx_current_time());
        event_ring_record_aux(kEventDeviceFired, kEventSourceVblank, now);
        event_ring_record_aux(kEventDeviceScheduled, kEventSourceVblank, now + kPsxCyclesPerFrame);
        i_stat |= 1u << kIrqVblank;
        psx_irq_cause_update();
        ++g_vblank_raise_count;
        event_ring_record_aux(kEventIrqSet, kIrqVblank, 0);
        gpu_vblank_tick();
        if (s_midframe_audio_pump) s_midframe_audio_pump();
    }
}

uint64_t psx_host_mono_ms(void)
{
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
        return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    }
    return static_cast<uint64_t>(time(nullptr)) * 1000u;
}

void interrupts_snapshot_write(uint8_t* out)
{
    if (!out) return;
    pst_cursor c{out, out + kPsxIrqSectionBytes, 0};
    pst_w_i32(&c, i_stat);
    pst_w_i32(&c, i_mask);
    pst_w_i32(&c, cycles_since_vblank);
}

// The older 8-byte image ends before the vblank count, which then starts at 0.
int interrupts_snapshot_read(const uint8_t* data, size_t length)
{
    if (!data || (length != kPsxIrqSectionBytes && length != kPsxIrqSectionOldBytes)) return 0;
    pst_reader r{data, data + length};
    pst_r_i32(&r, &i_stat);
    pst_r_i32(&r, &i_mask);
    pst_r_i32(&r, &cycles_since_vblank);
    psx_irq_cause_update();
    return 1;
}

} // extern "C"
