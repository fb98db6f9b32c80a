// The GPU front end's storage that the renderer backends draw into: the VRAM
// array, its dirty-row mask and the active backend pointer. The front end's
// command state, its state section and the dirty-row queries are kept with
// the command code, not here.
#include "runtime/gpu/draw_queue.h"
#include "runtime/gpu/gpu.h"

extern "C" {

alignas(4096) uint16_t vram[kVramWidth * kVramHeight];

int g_psx_vram_dirty_tracking = 0;
uint64_t s_mask[8];
bool s_all = false;

const GPUBackend* g_b = &SW_BACKEND;

} // extern "C"
