// The mod runtime as the machine's own tests see it: probes in place of the
// hooks the drive, the GPU, precise geometry and the frontend callbacks call
// by name, driven through g_stub (pending_stubs.h). A sector the drive hands
// over is recorded and may be patched by the test, option values come from
// g_stub.mod_options, and a state load is logged. Programs that link the real
// mod runtime (mods/mod_runtime.h) link the test machine without these.
#include <cstring>
#include <string>

#include "mods/mod_runtime.h"
#include "tests/support/pending_stubs.h"

extern "C" {

void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t size)
{
    g_stub.disc_patches.push_back(StubDiscPatch{lba, raw, size});
    if (g_stub.disc_patch && buffer && size) g_stub.disc_patch(lba, raw, buffer, size);
}

int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* buffer,
                         int size)
{
    const std::string key = std::string(package_id) + "/" + feature_id + "/" + option_id;
    const auto it = g_stub.mod_options.find(key);
    if (it == g_stub.mod_options.end() || it->second.empty() || it->second.size() >= size_t(size)) return 0;
    std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    return 1;
}

void mod_runtime_on_savestate_loaded(void)
{
    stub_note("mod_runtime_on_savestate_loaded");
}

void mod_runtime_on_vblank(void) {}

} // extern "C"
