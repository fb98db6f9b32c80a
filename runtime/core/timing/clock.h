// The master clock: one unsigned 64-bit count of CPU cycles (33,868,800 per
// second, 564,480 per NTSC frame), the batching of small charges, the device
// service step with its horizon and fixed device order, the catch-up before
// every device register access, the conservative one-cycle path and the
// resynchronisation after a state load.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

enum : uint32_t {
    kPsxCyclesPerSecond = 33868800u,
    kPsxCyclesPerFrame = 564480u,
    kPsxServiceHorizonMax = 16384u, // the service step never plans further ahead
    kPsxNetplayPumpInterval = 65536u,
    kPsxClockSectionBytes = 8u,
};

extern uint64_t psx_cycle_count;
extern uint32_t g_psx_cyc_batch;
extern uint32_t g_psx_cyc_batch_limit; // 0: the batch may not grow without psx_cyc_charge
extern uint32_t* g_psx_cyc_local_acc;  // running compiled block's accumulator, or null
extern int g_psx_cyc_bb_defer;
extern uint64_t psx_next_service_cycle; // 0: service at the next charge
extern int psx_in_device_service;
extern int g_event_step_conservative;
extern uint64_t g_psx_cycle_fast_limit;
extern int g_idle_note_suppress;
extern int g_plp_cycle_diag;
extern uint64_t g_plp_svc_calls;
extern uint32_t cycles_since_vblank;
extern uint64_t s_sio_advance_called;
extern uint64_t s_sio_advance_with_work;

extern int g_ls_replay_active; // a load/store replay runs: time is rewound, not advanced

void psx_cyc_charge(uint32_t n);
void psx_devices_service_to_now(void);
// Folds the running block's published cycles and the batch into the clock,
// so whoever reads the time next sees the present.
void psx_cycles_fold_pending(void);
void psx_devices_mmio_sync(void);
// psx_devices_mmio_sync for a machine image, which holds the clock's present
// and so must hold the devices there too (the netplay pump waits for the
// next service).
void psx_devices_sync_for_image(void);
void psx_advance_cycles_slow(uint32_t n);
void psx_cycles_resync_after_restore(CPUState* ctx);
uint32_t cycles_to_next_event(void);
// Distance to the nearest device event, at least 1.
uint32_t psx_device_horizon(void);

// Cycle section: the clock with everything pending folded in.
void psx_clock_snapshot_write(uint8_t* out);
int psx_clock_snapshot_read(const uint8_t* data, size_t length);

} // extern "C"

// The precise current time: the clock plus batched and block-local cycles.
static inline uint64_t psx_current_time(void)
{
    return psx_cycle_count + g_psx_cyc_batch + (g_psx_cyc_local_acc ? *g_psx_cyc_local_acc : 0u);
}

// Adds n to the clock and services the devices when the service point is due.
static inline void psx_cycles_add_and_service(uint32_t n)
{
    psx_cycle_count += n;
    if (!psx_in_device_service &&
        (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle)) {
        psx_devices_service_to_now();
    }
}

// Steps 2-3 of the advance rule: conservative or replayed time takes the slow
// path; otherwise add and service when due.
static inline void psx_advance_cycles_unbatched(uint32_t n)
{
    if (g_event_step_conservative || g_ls_replay_active) {
        psx_advance_cycles_slow(n);
        return;
    }
    psx_cycles_add_and_service(n);
}

// Charges n cycles at once, folding any batched cycles with them. Inline on
// purpose: every unit that charges has its own copy.
static inline void psx_advance_cycles(uint32_t n)
{
    uint32_t b = g_psx_cyc_batch;
    if (b != 0) {
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        uint32_t sum = b + n;
        if (sum < b) {
            psx_cycles_add_and_service(b);
        } else {
            n = sum;
        }
    } else if (n == 0) {
        return;
    }
    psx_advance_cycles_unbatched(n);
}
