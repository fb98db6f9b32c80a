/* Guest side of the interpreter benchmark: the workload, many rounds. */
#include "interp_guest_workload.h"

int main(void)
{
    volatile uint32_t* out = (volatile uint32_t*)IGW_RESULTS_ADDR;
    uint32_t results[IGW_RESULT_COUNT];
    igw_run(results, IGW_BENCH_ROUNDS);
    out[0] = results[0];
    return (int)results[0];
}
