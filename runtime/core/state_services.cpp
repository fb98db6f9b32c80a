// The call site of the state and rollback polls. Check points (interrupt
// delivery, the interpreter, the shard loader) run them through this one
// function so their order is written down once: savestate, then rollback
// (only while a netplay session with rollback is live), then the self-check,
// then rewind. The polls themselves belong to the state subsystem.
#include "runtime/core/state_services.h"

extern "C" void psx_state_polls_run(CPUState* ctx, uint32_t pc)
{
    savestate_poll(ctx, pc);
    if (psx_netplay_session_live() && psx_netplay_rollback_enabled()) {
        psx_netplay_rb_poll(ctx, pc);
        psx_netplay_rb_flush_resume();
    }
    psx_selfcheck_poll(ctx, pc);
    psx_rewind_poll(ctx, pc);
}
