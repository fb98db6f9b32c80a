// The straight-line run entered with the instruction cache model on, which
// compares every fetch's tag (see RunState::learn_cached).
#include "runtime/core/interp/interp_run.h"

namespace psx_interp {

uint32_t run_steps_cached(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps, PsxInterpRun* out,
                          bool through)
{
    return run_steps<true, false>(ctx, pc, stop_pc, max_steps, out, through);
}

} // namespace psx_interp
