// placeholder
#include "runtime/gpu/gpu.h"
namespace vk { void reupload_after_load(void) {} }
extern "C" const GPUBackend VK_BACKEND = SW_BACKEND;
