// The launcher's relaunch path, which the codegen host reads after a run.
// The launcher's window entry defines it; this build has no window.
extern "C" {
char g_last_relaunch_exe[512];
}
