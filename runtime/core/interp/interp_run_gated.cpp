// exec_run_gated: the straight-line run that hands each transfer it would go
// on through to its caller's gate first; this unit's instance tests the hook
// switches at every step, and takes the runs that find one on.
#include "runtime/core/interp/interp_run.h"

using namespace psx_interp;

extern "C" uint32_t exec_run_gated(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps,
                                      PsxInterpRun* out, PsxRunGate gate, void* gate_arg)
{
    GatedRun run{{}, gate, gate_arg};
    const uint32_t result = hooks_off() ? run_steps_gated_plain(ctx, pc, stop_pc, max_steps, &run.out)
                                        : run_steps<true, true>(ctx, pc, stop_pc, max_steps, &run.out, false);
    *out = run.out;
    return result;
}
