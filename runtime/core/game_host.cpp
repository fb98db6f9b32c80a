// The registrations the game host makes with the runtime, and the globals
// the setup's start-up fills. Everything else of the host's side (the hook
// table, the run loop, the frame counter, the presenter) is the host's own
// and is not defined in the runtime.
#include "runtime/core/game_host.h"

#include "runtime/core/bus.h"
#include "runtime/core/cpu_boundary.h"
#include "runtime/core/timing/irq.h"

extern "C" {

void (*g_psx_host_write16)(uint32_t, uint16_t) = nullptr;

const char* g_active_config_path = nullptr;
uint32_t s_horizon_sites[kHorizonSiteMax];
int s_horizon_sites_n = 0;
uint32_t s_extra_horizon_sites[kHorizonSiteMax];
int s_extra_horizon_sites_n = 0;

void psx_host_register_write16(void (*write16)(uint32_t address, uint16_t value))
{
    g_psx_host_write16 = write16;
}

void psx_host_register_cause(uint32_t* cause)
{
    s_cause_ptr = cause;
    psx_irq_cause_update();
}

void psx_host_register_sr(uint32_t* sr)
{
    sr_ptr = sr;
}

void psx_host_register_cpu(CPUState* ctx)
{
    psx_host_register_cause(ctx ? &ctx->cop0[kCop0Cause] : nullptr);
    psx_host_register_sr(ctx ? &ctx->cop0[kCop0Sr] : nullptr);
    debug_cpu_ptr = ctx;
}

} // extern "C"
