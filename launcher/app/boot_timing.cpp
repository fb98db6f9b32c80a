// Boot-timing marks: one line per stage of the way from process entry to the
// launcher's first drawn frame, with the time since the previous and since
// the first mark, when an environment switch asks for it. The decision and
// both times are taken once per process (the host's first mark comes before
// the launcher's); a failed clock read drops a line, or turns timing off when
// it happens at the first mark.
#include <cstdio>
#include <ctime>

#include "launcher/launcher_entry.h"
#include "launcher/model/launcher_tools.h"
#include "runtime/core/env_switch.h"

namespace {

enum class Timing { Undecided, On, Off };

Timing s_timing = Timing::Undecided;
timespec s_first_mark;
timespec s_previous_mark;

double milliseconds_between(const timespec& from, const timespec& to)
{
    return static_cast<double>(to.tv_sec - from.tv_sec) * 1000.0 +
           static_cast<double>(to.tv_nsec - from.tv_nsec) / 1000000.0;
}

bool timing_wanted()
{
    const char* value = psx_env_text("PSX_LAUNCHER_BOOT_TIMING");
    if (!value) value = psx_env_text("LNG_BOOT_TIMING");
    // Unset stays off; any value not starting with "0" turns it on.
    return psx_env_switch_value(value, 0, 1) != 0;
}

} // namespace

extern "C" void launcher_boot_timing_mark(const char* label)
{
    if (s_timing == Timing::Undecided) {
        s_timing = Timing::Off;
        if (timing_wanted() && clock_gettime(CLOCK_MONOTONIC, &s_first_mark) == 0) {
            s_previous_mark = s_first_mark;
            s_timing = Timing::On;
        }
    }
    if (s_timing != Timing::On) return;
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return;
    std::fprintf(stderr, "[boot-timing] +%7.1f ms  total %7.1f ms  %s\n", milliseconds_between(s_previous_mark, now),
                 milliseconds_between(s_first_mark, now), label && label[0] ? label : "?");
    s_previous_mark = now;
    std::fflush(stderr);
}

void launcher_boot_timing_reset() { s_timing = Timing::Undecided; }
