// How the setup host's launcher callbacks (the codegen jobs, the toolchain
// step, the disc converter) hand texts back: a failure formats its message
// into the caller's error buffer, cut to its size, and a progress report
// goes to the callback only when the launcher gave one.
#pragma once

#include <cstddef>
#include <cstdio>

#include "launcher/orbel_launcher.h"

// Writes the message (when the buffer is usable) and returns 0, the job's
// failure result.
template <typename... Args>
int host_job_fail(char* error, size_t size, const char* format, Args... args)
{
    if (error && size) std::snprintf(error, size, format, args...);
    return 0;
}

inline void host_job_report(OrbelLauncherCProgressFn progress, void* user, const char* text, float fraction)
{
    if (progress) progress(user, text, fraction);
}
