// The call log and the answers of the test doubles: the probes that tests
// link in place of the CD-ROM drive's entry points, the state subsystem and
// the mod runtime (cdrom_probe.cpp, state_poll_probes.cpp,
// mod_runtime_probes.cpp, runtime_call_probes.cpp) log their calls into
// g_stub (pending_stubs.h) and answer with its values, so that tests of the
// bus, the clock and the register dispatch can observe ordering without the
// real devices behind them.

#include "tests/support/pending_stubs.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/core/timing/clock.h"
#include "runtime/core/diag/crash_report.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interp/interp_links.h"
#include "runtime/core/machine_links.h"
#include "runtime/core/state_services.h"
#include "runtime/core/timing/timers.h"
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

