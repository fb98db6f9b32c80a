/* Guest side of the interpreter's whole-program check: runs the shared
   workload and leaves its results where the host reads them. */
#include "interp_guest_workload.h"

int main(void)
{
    volatile uint32_t* out = (volatile uint32_t*)IGW_RESULTS_ADDR;
    uint32_t results[IGW_RESULT_COUNT];
    igw_run(results, 1);
    for (int i = 0; i < IGW_RESULT_COUNT; ++i) out[i] = results[i];
    return (int)results[0];
}
