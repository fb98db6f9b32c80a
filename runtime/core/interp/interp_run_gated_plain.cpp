// The gated run made for every hook switch off (see run_steps), which
// exec_run_gated takes while they are: its steps test none of them.
#include "runtime/core/interp/interp_run.h"

namespace psx_interp {

uint32_t run_steps_gated_plain(CPUState* ctx, uint32_t pc, uint32_t stop_pc, uint64_t max_steps, PsxInterpRun* out)
{
    return run_steps<true, true, true>(ctx, pc, stop_pc, max_steps, out, false);
}

} // namespace psx_interp
