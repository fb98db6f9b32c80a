// Stand-in for the launcher library's relaunch buffer, which the host reads
// after the launcher asks for a relaunch. Delete this file when the launcher
// library (which defines g_last_relaunch_exe) is linked into the host.
#include "host/codegen_host.h"

extern "C" {
char g_last_relaunch_exe[512];
}
