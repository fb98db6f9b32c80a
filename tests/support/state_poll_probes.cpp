// Probes in place of the state subsystem for the runtime's own tests: the
// check point's polls log their calls into the stand-ins' log (pending_stubs.h)
// so a test of the execution core sees which polls ran, in which order and
// with which resume address, without a real save or load behind them. The
// self-check is idle and no good resume pc is known. Programs that test the
// state subsystem link the real one (corvalith_state) instead.
#include <cstdint>

#include "runtime/core/state_services.h"
#include "tests/support/pending_stubs.h"

extern "C" {

uint32_t g_last_good_bb_pc = 0;

void savestate_poll(CPUState*, uint32_t pc) { stub_note("savestate_poll", pc); }
void psx_selfcheck_poll(CPUState*, uint32_t pc) { stub_note("psx_selfcheck_poll", pc); }
void psx_rewind_poll(CPUState*, uint32_t pc) { stub_note("psx_rewind_poll", pc); }
int psx_selfcheck_phase(void) { return 0; }

} // extern "C"
