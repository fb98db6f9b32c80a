// The VRAM translation patches at work: after the GPU front end finishes a
// CPU-to-VRAM upload it calls through its patch hook, and every loaded patch
// that lies wholly inside the uploaded rectangle and finds exactly its
// expected pixels is overwritten with its replacement. Pixels go through the
// active backend's vram_read and vram_write only, so a backend's own copies
// (an upscaled shadow, dirty rows) stay in step. Loading the patches is
// text_xlate.cpp's.
#include "config/text_xlate_internal.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_front.h"

namespace text_xlate {

namespace {

void lock_tables() { g_mtx.lock(); }
void unlock_tables() { g_mtx.unlock(); }

const GpuVramPatchHook kGpuHook = {&g_vram_patch_n, &g_apply_armed, lock_tables, unlock_tables,
                                   vram_patches_apply_locked};

bool inside(const VramPatch& p, int x, int y, int w, int h)
{
    return p.x >= x && p.y >= y && int64_t{p.x} + p.w <= int64_t{x} + w && int64_t{p.y} + p.h <= int64_t{y} + h;
}

bool matches(const VramPatch& p)
{
    for (int row = 0; row < p.h; ++row) {
        for (int col = 0; col < p.w; ++col) {
            if (g_b->vram_read(p.x + col, p.y + row) != p.expected[static_cast<size_t>(row * p.w + col)]) return false;
        }
    }
    return true;
}

} // namespace

int vram_patches_apply_locked(int x, int y, int w, int h, bool force)
{
    int written = 0;
    for (VramPatch& p : g_vram_patches) {
        if (!force && !inside(p, x, y, w, h)) continue;
        if (!matches(p)) continue;
        for (int row = 0; row < p.h; ++row) {
            for (int col = 0; col < p.w; ++col) {
                g_b->vram_write(p.x + col, p.y + row, p.replacement[static_cast<size_t>(row * p.w + col)]);
            }
        }
        ++p.applied;
        ++written;
    }
    return written;
}

void install_gpu_hook() { g_gpu_vram_patch_hook.store(&kGpuHook, std::memory_order_release); }

} // namespace text_xlate
