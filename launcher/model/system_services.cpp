// The few operating-system services the launcher model needs, behind a
// table so tests can point the executable's path into a temporary folder and
// make thread creation fail: the path of the running executable (the procfs
// link) and starting a detached thread.
#include <unistd.h>

#include <thread>

#include "launcher/model/launcher_model.h"

namespace {

int real_self_exe_path(char* out, size_t size)
{
    if (!out || size < 2) return 0;
    const ssize_t length = readlink("/proc/self/exe", out, size - 1);
    if (length <= 0 || static_cast<size_t>(length) >= size - 1) {
        out[0] = '\0';
        return 0;
    }
    out[length] = '\0';
    return 1;
}

int real_start_thread(void (*body)(void*), void* arg)
{
    try {
        std::thread(body, arg).detach();
        return 1;
    } catch (...) {
        return 0;
    }
}

} // namespace

LauncherSystemServices g_launcher_services = {real_self_exe_path, real_start_thread};

void launcher_services_reset() { g_launcher_services = {real_self_exe_path, real_start_thread}; }
