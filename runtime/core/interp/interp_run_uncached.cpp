// The straight-line run entered with the instruction cache model off.
#include "runtime/core/interp/interp_run.h"

namespace psx_interp {

uint32_t run_steps_uncached(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps, PsxInterpRun* out,
                            bool through)
{
    return run_steps<false, false>(ctx, pc, stop_pc, max_steps, out, through);
}

} // namespace psx_interp
