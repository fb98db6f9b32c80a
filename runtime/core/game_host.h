// What the game host that comes with the compiled program supplies to the
// runtime, and the registrations it makes. The host owns the CPU context and
// the run loop; the names declared extern here without a runtime definition
// (`psx_bios_active`, `g_scheduler_jmpbuf`, `s_frame_count`) are defined by
// the host, never by the runtime.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// The run loop's jump buffer: thread switches and resumes after a state load
// long-jump here.
extern jmp_buf g_scheduler_jmpbuf;
extern uint64_t s_frame_count; // video frames, advanced once per frame by the host

// Registers the current context's CAUSE and SR words. Until registered, CAUSE
// updates and the isolate-cache test are skipped; null unregisters.
void psx_host_register_cause(uint32_t* cause);
void psx_host_register_sr(uint32_t* sr);
// Both words of ctx and debug_cpu_ptr at once (null unregisters all three).
void psx_host_register_cpu(CPUState* ctx);

} // extern "C"
