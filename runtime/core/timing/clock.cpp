// The master clock and device servicing. Devices never run on their own: the
// service step advances them, in a fixed order (serial port, CD-ROM, DMA, root
// counters, vertical-blank counter, scheduled events), in steps bounded by the
// nearest device event, and plans the next service at most 16,384 cycles
// ahead; register accesses first catch the devices up. Exception delivery and
// the idle-loop skipper use this clock but live elsewhere.
#include "runtime/core/timing/clock.h"

#include <algorithm>

#include "runtime/core/interp/dirty_ram.h"
#include "runtime/core/interp/interpreter.h"
#include "runtime/core/timing/irq.h"
#include "runtime/core/timing/idle_skip.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/overlay/overlay.h"
#include "runtime/core/pst_cursor.h"
#include "runtime/core/state_services.h"
#include "runtime/core/timing/timers.h"
#include "runtime/devices/devices.h"
#include "runtime/devices/sio.h"

extern "C" {

uint64_t psx_cycle_count = 0;
uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
uint32_t* g_psx_cyc_local_acc = nullptr;
int g_psx_cyc_bb_defer = 0;
uint64_t psx_next_service_cycle = 0;
int psx_in_device_service = 0;
int g_event_step_conservative = 0;
uint64_t g_psx_cycle_fast_limit = 0;
int g_idle_note_suppress = 0;
int g_plp_cycle_diag = 0;
uint64_t g_plp_svc_calls = 0;
uint32_t cycles_since_vblank = 0;
uint64_t s_sio_advance_called = 0;
uint64_t s_sio_advance_with_work = 0;

} // extern "C"

static uint64_t s_devices_synced_cycle = 0;
static uint64_t s_next_watchdog = 0;
// Set while a machine image is being taken: the netplay pump waits for the
// next service (an image is also taken from inside the pump).
static int s_pump_held = 0;
static uint32_t s_net_pump_throttle = 0;

static uint32_t vblank_distance(void)
{
    return cycles_since_vblank >= kPsxCyclesPerFrame ? 0u : kPsxCyclesPerFrame - cycles_since_vblank;
}

// The serial port counts its pending interrupt, acknowledge and shift in
// cycles of its own; each outstanding one bounds the step. An acknowledge or
// shift already due (a record saved on such a cycle) is due now: the next
// step presents it and must not run past the event after it.
static uint32_t sio_horizon(uint32_t h)
{
    if (sio_irq_pending && sio_irq_countdown > 0) h = std::min(h, static_cast<uint32_t>(sio_irq_countdown));
    if (g_sio_timing_active) {
        if (sio_pending_ack) h = std::min(h, static_cast<uint32_t>(std::max(sio_ack_remaining, 0)));
        if (sio_shift_active) h = std::min(h, static_cast<uint32_t>(std::max(sio_shift_remaining, 0)));
    }
    return h;
}

extern "C" uint32_t psx_device_horizon(void)
{
    // 0xFFFFFFFF as the mask: every device event bounds the step, whatever
    // the guest has masked, because devices change state at their events.
    uint32_t h = vblank_distance();
    h = std::min(h, timers_cycles_to_irq(0xFFFFFFFFu));
    h = std::min(h, cdrom_cycles_to_irq(0xFFFFFFFFu));
    h = std::min(h, dma_cycles_to_internal_event());
    h = sio_horizon(h);
    return std::max(h, 1u);
}

// One device step of `step` cycles, in the fixed order.
static void devices_advance(uint32_t step)
{
    psx_cycle_count += step;
    ++s_sio_advance_called;
    if (g_sio_timing_active) {
        ++s_sio_advance_with_work;
        sio_pace_walk(static_cast<int>(step));
    }
    cdrom_advance(step);
    dma_advance(step);
    timers_advance(step);
    cycles_since_vblank += step;
    interrupts_service_scheduled_events();
}

static void plan_next_service(void)
{
    psx_next_service_cycle = psx_cycle_count + std::min<uint32_t>(psx_device_horizon(), kPsxServiceHorizonMax);
}

extern "C" void psx_devices_service_to_now(void)
{
    if (psx_in_device_service) return;
    if (g_plp_cycle_diag) ++g_plp_svc_calls;
    g_psx_cycle_fast_limit = 0;
    psx_in_device_service = 1;

    const uint64_t target = psx_cycle_count;
    if (s_devices_synced_cycle < target) {
        psx_cycle_count = s_devices_synced_cycle;
        for (;;) {
            interrupts_service_scheduled_events();
            if (psx_cycle_count >= target) break;
            const uint32_t h = psx_device_horizon();
            uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(h, target - psx_cycle_count));
            if (step >= 2 && step == h) {
                // The event falls inside this catch-up: reach it on a cycle of
                // its own so that it is observed at its exact time.
                devices_advance(step - 1);
                interrupts_service_scheduled_events();
                step = 1;
            }
            devices_advance(step);
        }
        s_devices_synced_cycle = target;
    }
    plan_next_service();
    psx_in_device_service = 0;

    if (target >= s_next_watchdog && !s_pump_held) {
        s_next_watchdog = target + kPsxNetplayPumpInterval;
        if (psx_netplay_session_live()) psx_netplay_pump();
    }
}

extern "C" void psx_cyc_charge(uint32_t n)
{
    if (g_event_step_conservative || g_ls_replay_active) {
        psx_advance_cycles(n);
        return;
    }
    if (psx_in_device_service) {
        psx_cycle_count += n;
        return;
    }
    if (uint32_t* acc = g_psx_cyc_local_acc) {
        const uint32_t v = *acc;
        const uint32_t s = v + n;
        if (s < v || s > 0x0FFFFFFFu) {
            g_psx_cyc_local_acc = nullptr;
            *acc = 0;
            psx_advance_cycles(v);
            g_psx_cyc_local_acc = acc;
            *acc = n;
        } else {
            *acc = s;
        }
        return;
    }
    const uint32_t b = g_psx_cyc_batch;
    const uint32_t s = b + n;
    if (s < b) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_cycles_add_and_service(b);
        psx_advance_cycles_unbatched(n);
        return;
    }
    if (g_psx_cyc_bb_defer >= 1) {
        g_psx_cyc_batch = s;
        return;
    }
    if (b == 0) {
        // The limit keeps a batch from ever passing the service point.
        g_psx_cyc_batch_limit =
            psx_next_service_cycle > psx_cycle_count
                ? static_cast<uint32_t>(std::min<uint64_t>(psx_next_service_cycle - psx_cycle_count, 64))
                : 1u;
        if (s < g_psx_cyc_batch_limit) {
            g_psx_cyc_batch = s;
        } else {
            psx_advance_cycles_unbatched(n);
        }
        return;
    }
    if (s < g_psx_cyc_batch_limit) {
        g_psx_cyc_batch = s;
    } else {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_advance_cycles_unbatched(s);
    }
}

extern "C" void psx_cycles_fold_pending(void)
{
    if (uint32_t* acc = g_psx_cyc_local_acc) {
        if (const uint32_t v = *acc) {
            g_psx_cyc_local_acc = nullptr;
            *acc = 0;
            psx_advance_cycles(v);
            g_psx_cyc_local_acc = acc;
        }
    }
    if (const uint32_t b = g_psx_cyc_batch) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        psx_advance_cycles_unbatched(b);
    }
}

extern "C" void psx_devices_mmio_sync(void)
{
    psx_cycles_fold_pending();
    if (s_devices_synced_cycle != psx_cycle_count) {
        psx_devices_service_to_now();
    } else {
        plan_next_service();
    }
}

extern "C" void psx_devices_sync_for_image(void)
{
    s_pump_held = 1;
    psx_devices_mmio_sync();
    s_pump_held = 0;
}

extern "C" void psx_advance_cycles_slow(uint32_t n)
{
    if (g_ls_replay_active) {
        // A replayed run does not own time; only the shadow comparison's
        // rewound clock moves.
        if (s_cycle_replay_active == 1) psx_cycle_count += n;
        return;
    }
    if (n == 0) return;
    if (g_event_step_conservative) {
        // Fast charges made before conservative stepping began may have left
        // the devices behind the clock; they reach it first, or the gap is
        // lost when the loop below marks them synced.
        if (s_devices_synced_cycle != psx_cycle_count) psx_devices_service_to_now();
        interrupts_service_scheduled_events();
        uint32_t left = n;
        while (left > 0) {
            uint32_t step = 1;
            if (!g_event_step_conservative) {
                // An event handler turned conservative stepping off: go on in
                // steps that still stop at the next vertical blank.
                const uint32_t v = vblank_distance();
                step = v == 0 ? left : std::min(left, v);
            }
            devices_advance(step);
            interrupts_service_scheduled_events();
            left -= step;
        }
        s_devices_synced_cycle = psx_cycle_count;
        psx_next_service_cycle = 0;
    } else {
        psx_cycles_add_and_service(n);
    }
    s_net_pump_throttle += n;
    if (s_net_pump_throttle >= kPsxNetplayPumpInterval) {
        s_net_pump_throttle = 0;
        if (psx_netplay_session_live()) psx_netplay_pump();
    }
}

extern "C" void psx_cycles_resync_after_restore(CPUState* ctx)
{
    if (g_psx_cyc_local_acc) {
        *g_psx_cyc_local_acc = 0;
        g_psx_cyc_local_acc = nullptr;
    }
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
    s_devices_synced_cycle = psx_cycle_count;
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    // A load may move the clock back; the netplay pump must not then wait
    // until the clock regains the time it had before the load.
    if (s_next_watchdog > psx_cycle_count + kPsxNetplayPumpInterval) {
        s_next_watchdog = psx_cycle_count + kPsxNetplayPumpInterval;
    }
    psx_idle_detector_reset();
    if (ctx) {
        // The loaded clock is "now" for both units: the first MFHI or GTE
        // access after a load charges no stall.
        ctx->muldiv_busy_until = psx_cycle_count;
        ctx->gte_busy_until = psx_cycle_count;
        for (uint8_t& c : ctx->interlock_countdown) c = 0;
        ctx->interlock_reg = 0;
        ctx->interlock_last = 32;
        ctx->pending_load_reg = 32;
        ctx->pending_load_cycles = 0;
    }
    psx_interp_pending_load_clear();
    dirty_ram_dispatch_pump_reanchor();
}

extern "C" uint32_t cycles_to_next_event(void)
{
    const uint32_t m = i_mask;
    uint32_t r = (m & 1u) ? vblank_distance() : 0xFFFFFFFFu;
    r = std::min(r, timers_cycles_to_irq(m));
    r = std::min(r, cdrom_cycles_to_irq(m));
    r = std::min(r, dma_cycles_to_irq(m));
    if (m & 0x80u) r = sio_horizon(r);
    if (r == 0xFFFFFFFFu || psx_in_device_service) return r;
    // The devices answer from the cycle they were last serviced at; the
    // cycles charged since then have already brought the event nearer. (A
    // replay that rewound the clock is not behind them.)
    const uint64_t now = psx_current_time();
    const uint64_t behind = now > s_devices_synced_cycle ? now - s_devices_synced_cycle : 0u;
    return behind >= r ? 0u : r - static_cast<uint32_t>(behind);
}

extern "C" void psx_clock_snapshot_write(uint8_t* out)
{
    if (!out) return;
    pst_cursor c{out, out + kPsxClockSectionBytes, 0};
    pst_w_u64(&c, psx_current_time());
}

extern "C" int psx_clock_snapshot_read(const uint8_t* data, size_t length)
{
    if (!data || length != kPsxClockSectionBytes) return 0;
    pst_reader r{data, data + length};
    if (!pst_r_u64(&r, &psx_cycle_count)) return 0;
    // An image holds the devices at its clock (see psx_devices_sync_for_image).
    s_devices_synced_cycle = psx_cycle_count;
    return 1;
}
