// Link-time stand-ins for runtime entry points that are not written yet.
// Each one is named as a stand-in and is deleted when the real code lands;
// nothing here counts as done. Keep one section per area.
//
// The stand-ins log their calls into g_stub (pending_stubs.h) and answer
// with its values, so that tests of the bus, the clock and the register
// dispatch can observe ordering without the real devices.

#include "tests/support/pending_stubs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/core/clock.h"
#include "runtime/core/crash_report.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interp_links.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/state_services.h"
#include "runtime/core/timers.h"
#include "runtime/devices/cdrom_internal.h"
#include "runtime/devices/sio.h"
#include "state/state_links.h"

StubControls g_stub;

void stub_reset()
{
    g_stub = StubControls{};
    s_cd_bisect_enabled = 0;
    s_cd_bisect_lo = 150;
    s_cd_bisect_hi = 250;
    s_cd_bisect_arm_until = 0;
}

std::vector<std::string> stub_call_names(const std::vector<std::string>& only)
{
    std::vector<std::string> out;
    for (const StubCall& c : g_stub.calls) {
        if (only.empty() || std::find(only.begin(), only.end(), c.what) != only.end()) out.push_back(c.what);
    }
    return out;
}

int stub_count(const std::string& what)
{
    return static_cast<int>(std::count_if(g_stub.calls.begin(), g_stub.calls.end(),
                                          [&](const StubCall& c) { return c.what == what; }));
}

static void stub_log(const char* what, uint32_t arg0 = 0, uint32_t arg1 = 0)
{
    if (!g_stub.log_enabled) return;
    g_stub.calls.push_back(
        StubCall{what, arg0, arg1, psx_cycle_count, cycles_since_vblank, timers[0].counter, sio_trace_seq});
}

void stub_note(const char* what, uint32_t arg0, uint32_t arg1)
{
    stub_log(what, arg0, arg1);
}

extern "C" {

// ---- mod runtime ----

// Records every sector the CD-ROM drive hands over and lets a test patch it.
int mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, uint32_t size) // stand-in: mod runtime
{
    g_stub.disc_patches.push_back(StubDiscPatch{lba, raw, size});
    if (g_stub.disc_patch && buffer && size) g_stub.disc_patch(lba, raw, buffer, size);
    return 0;
}

int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* buffer,
                         uint32_t size) // stand-in: mod runtime
{
    const std::string key = std::string(package_id) + "/" + feature_id + "/" + option_id;
    const auto it = g_stub.mod_options.find(key);
    if (it == g_stub.mod_options.end() || it->second.empty() || it->second.size() >= size) return 0;
    std::memcpy(buffer, it->second.c_str(), it->second.size() + 1);
    return 1;
}

// ---- what the host's frontend callbacks call ----

void mod_runtime_on_savestate_loaded(void) { stub_log("mod_runtime_on_savestate_loaded"); } // stand-in: mod runtime

} // extern "C"
